// A small RandomX Stratum miner for tests, the local demo and load runs: logs in, takes jobs, turns the job's
// target text into a 64-bit value, hashes nonces (in light mode or on the shared dataset) and
// submits results.
#pragma once

#include "support/dataset_hasher.h"
#include "support/light_hasher.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorix {
namespace test {

class StratumTestMiner
{
public:
	struct Job
	{
		std::vector<uint8_t> blob;
		std::string job_id;
		std::string target_text;
		uint64_t target = 0;
		uint64_t height = 0;
		hash seed_hash;
		size_t nonce_offset = 0;
	};

	StratumTestMiner() = default;
	~StratumTestMiner();

	bool connect(const char* ip, int port, const char* source_ip = nullptr);
	void disconnect();

	// Sends the login and reads the reply's first job; the raw reply line is kept in last_line().
	bool login(const std::string& name, Job& job, int timeout_ms = 5000);
	// Waits for the next "job" notification.
	bool next_job(Job& job, int timeout_ms = 5000);
	// A "job" notification line into a job; false for any other line.
	bool job_from_line(const std::string& line, Job& job);
	// The next whole line received ("" on timeout), whatever it holds.
	std::string read_line(int timeout_ms);

	// The nonce written little-endian at the job's nonce offset, hashed with RandomX: light mode, or the process's
	// shared dataset once hash_with_dataset() was called (light mode still for a seed it is not for).
	bool hash_nonce(const Job& job, uint32_t nonce, hash& result);
	// Tries nonces from first on; true with the first whose hash meets the target.
	bool mine(const Job& job, uint32_t first, uint32_t count, uint32_t& nonce, hash& result);
	// A submit request line (with its newline) under the next request id, not sent: for batches of submits.
	std::string submit_request(const Job& job, uint32_t nonce, const hash& result);
	// Sends a submit and returns the reply line ("" on timeout).
	std::string submit(const Job& job, uint32_t nonce, const hash& result, int timeout_ms = 5000);

	// 8 hex digits: bytes 4..7 of the target (lower half taken as 0); 16: all 8 bytes; little-endian.
	static bool parse_target(const std::string& text, uint64_t& target);
	// A hash meets a target when its bytes 24..31, read little-endian, are below it.
	static bool meets_target(const hash& h, uint64_t target);
	// Offset of the nonce in a Monero hashing blob: after the three header varints and the previous id.
	static bool nonce_offset(const std::vector<uint8_t>& blob, size_t& offset);

	const std::string& client_id() const { return m_clientId; }
	const std::string& last_line() const { return m_lastLine; }
	int fd() const { return m_fd; }
	LightHasher& hasher() { return m_hasher; }
	void hash_with_dataset() { m_dataset.reset(new DatasetHasher()); }

private:
	bool parse_job(const void* job_value, Job& job);

	int m_fd = -1;
	uint32_t m_nextId = 1;
	std::string m_clientId;
	std::string m_lastLine;
	std::string m_pending;
	LightHasher m_hasher;
	std::unique_ptr<DatasetHasher> m_dataset;
};

} // namespace test
} // namespace quorix

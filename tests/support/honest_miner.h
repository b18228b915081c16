// Shared by the whole-program Stratum load suites: an honest miner in the test's process (one connection,
// its own hashing threads, every share's find and reply time), when the node's log says it sent each nonce on, and
// the test process's descriptor limit.
#pragma once

#include "support/program_network.h"
#include "support/load_client.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <rapidjson/document.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

inline int64_t wall_now_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The UTC time of a log line ("NOTICE  2026-12-13 17:41:41.7504 ..."), in milliseconds; -1 when it has none.
inline int64_t log_line_ms(const std::string& line)
{
	tm t{};
	int frac = 0;
	if ((line.size() < 32) || (sscanf(line.c_str() + 8, "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
		&t.tm_min, &t.tm_sec, &frac) != 7)) {
		return -1;
	}
	t.tm_year -= 1900;
	t.tm_mon -= 1;
	return static_cast<int64_t>(timegm(&t)) * 1000 + frac / 10;
}

// A miner on the process's shared RandomX dataset: one connection (from `source`, 127.0.0.1 when null), hashed for by
// `threads` threads of their own. Submits every share found and notes when it was found and what the node answered.
class HonestMiner
{
public:
	struct Share
	{
		uint32_t nonce;
		int64_t found_ms;
		std::string reply;
		int64_t reply_ms;
		hash result;
		// The job's hashing blob: its template and extra nonce.
		std::string job_blob;
	};

	// source_ip: the loopback address it connects from (the default one when null).
	HonestMiner(int port, const std::string& user, uint32_t first_nonce, uint32_t threads = 1, const char* source_ip = nullptr)
		: m_port(port), m_user(user), m_source(source_ip ? source_ip : ""), m_nonce(first_nonce)
	{
		for (uint32_t i = 0; i < threads; ++i) {
			m_hashers.emplace_back(new ClientThread([this](const std::atomic<bool>& stop) { hash_for_connection(stop); }));
		}
		m_thread.reset(new ClientThread([this](const std::atomic<bool>& stop) { run(stop); }));
	}
	~HonestMiner() { stop(); }

	void stop()
	{
		m_thread->stop();
		for (auto& t : m_hashers) t->stop();
	}
	// Stops hashing and sending, and stops for good once every share it sent was answered (or a scaled 10 s passed):
	// a stop with a share in flight would lose that share's answer, which the node did send.
	void finish()
	{
		for (auto& t : m_hashers) t->stop();
		m_finishing = true;
		const int64_t deadline_ms = wall_now_ms() + test_time::scaled_ms(10000) + 1000;
		while (!m_finished && (wall_now_ms() < deadline_ms)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		stop();
	}

	// Stops hashing but keeps the connection, and waits until every share found was sent and answered (or a scaled
	// 10 s passed): from then on the node's figures hold still while the rig stays logged in.
	bool pause()
	{
		for (auto& t : m_hashers) t->stop();
		const int64_t deadline_ms = wall_now_ms() + test_time::scaled_ms(10000) + 1000;
		for (;;) {
			{
				std::lock_guard<std::mutex> l(m_lock);
				bool answered = m_found.empty();
				for (const Share& s : m_shares) answered = answered && !s.reply.empty();
				if (answered) return true;
			}
			if (wall_now_ms() >= deadline_ms) return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}

	std::vector<Share> shares()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_shares;
	}
	uint64_t hashes() const { return m_hashes.load(); }
	// Drops the connection and connects again at once, as a rig whose link went down.
	void reconnect() { m_reconnect = true; }
	uint64_t connections()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_connection;
	}

private:
	struct Found
	{
		StratumTestMiner::Job job;
		uint32_t nonce;
		hash result;
		int64_t found_ms;
	};

	// The connection: logs in, hands the latest job to the hashers, sends what they found and notes the replies.
	void run(const std::atomic<bool>& stop)
	{
		while (!stop && !m_finishing) {
			StratumTestMiner m;
			StratumTestMiner::Job job;
			if (!m.connect("127.0.0.1", m_port, m_source.empty() ? nullptr : m_source.c_str()) || !m.login(m_user, job, 5000)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
				continue;
			}
			{
				std::lock_guard<std::mutex> l(m_lock);
				m_job = job;
				m_hasJob = true;
				++m_connection;
				m_found.clear();
			}
			// Request ids of this connection's submits (the login took 1) -> index in m_shares.
			std::map<uint32_t, size_t> sent;
			uint32_t next_id = 2;
			// A rig told to reconnect sends nothing more and leaves once every share it sent was answered (a rig
			// that dropped its connection with a share in flight would lose that answer, not the node).
			bool leaving = false;
			int64_t leave_by_ms = 0;
			while (!stop && (m.fd() >= 0)) {
				if (!leaving && (m_finishing || m_reconnect.exchange(false))) {
					leaving = true;
					leave_by_ms = wall_now_ms() + test_time::scaled_ms(10000);
				}
				if (leaving && (sent.empty() || (wall_now_ms() >= leave_by_ms))) {
					break;
				}
				std::vector<Found> found;
				if (!leaving) {
					std::lock_guard<std::mutex> l(m_lock);
					found.swap(m_found);
				}
				for (const Found& f : found) {
					if (raw_send(m.fd(), m.submit_request(f.job, f.nonce, f.result))) {
						std::lock_guard<std::mutex> l(m_lock);
						sent[next_id] = m_shares.size();
						m_shares.push_back({ f.nonce, f.found_ms, std::string(), 0, f.result, std::string(f.job.blob.begin(), f.job.blob.end()) });
					}
					++next_id;
				}
				for (std::string line = m.read_line(20); !line.empty(); line = m.read_line(0)) {
					StratumTestMiner::Job newer;
					if (m.job_from_line(line, newer)) {
						std::lock_guard<std::mutex> l(m_lock);
						m_job = newer;
						continue;
					}
					unsigned id = 0;
					auto it = (sscanf(line.c_str(), "{\"id\":%u", &id) == 1) ? sent.find(id) : sent.end();
					if (it != sent.end()) {
						std::lock_guard<std::mutex> l(m_lock);
						m_shares[it->second].reply = line;
						m_shares[it->second].reply_ms = wall_now_ms();
						sent.erase(it);
					}
				}
			}
			std::lock_guard<std::mutex> l(m_lock);
			m_hasJob = false;
		}
		m_finished = true;
	}

	// Four nonces at a time of the latest job, each nonce hashed once whichever thread takes it.
	void hash_for_connection(const std::atomic<bool>& stop)
	{
		StratumTestMiner hasher;
		hasher.hash_with_dataset();
		while (!stop) {
			StratumTestMiner::Job job;
			uint64_t connection;
			{
				std::lock_guard<std::mutex> l(m_lock);
				job = m_job;
				connection = m_connection;
				if (!m_hasJob) {
					job.blob.clear();
				}
			}
			if (job.blob.empty()) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
				continue;
			}
			uint32_t nonce;
			hash result;
			const bool found = hasher.mine(job, m_nonce.fetch_add(4), 4, nonce, result);
			m_hashes += 4;
			if (found) {
				std::lock_guard<std::mutex> l(m_lock);
				if (connection == m_connection) {
					m_found.push_back({ job, nonce, result, wall_now_ms() });
				}
			}
		}
	}

	const int m_port;
	const std::string m_user;
	const std::string m_source;
	std::atomic<uint32_t> m_nonce;
	std::atomic<bool> m_reconnect{ false };
	std::atomic<bool> m_finishing{ false };
	std::atomic<bool> m_finished{ false };
	std::atomic<uint64_t> m_hashes{ 0 };
	std::mutex m_lock;
	StratumTestMiner::Job m_job;
	bool m_hasJob = false;
	uint64_t m_connection = 0;
	std::vector<Found> m_found;
	std::vector<Share> m_shares;
	std::vector<std::unique_ptr<ClientThread>> m_hashers;
	std::unique_ptr<ClientThread> m_thread;
};

// Hashes one nonce of the job and submits it as request 2 (the first after the login); the node's answer to it,
// past any job notification that comes first, or what came last when none did.
inline std::string first_share_answer(StratumTestMiner& m, const StratumTestMiner::Job& job, uint32_t nonce)
{
	hash result;
	if (!m.hash_nonce(job, nonce, result)) {
		return std::string();
	}
	std::string answer = m.submit(job, nonce, result, test_time::scaled_ms(10000));
	for (int i = 0; (i < 16) && !answer.empty() && (answer.find("\"id\":2,") == std::string::npos); ++i) {
		answer = m.read_line(test_time::scaled_ms(10000));
	}
	return answer;
}

// Idle connections, each from the address source(i): each logs in and then sends nothing. Counts the logins
// answered OK and the connections the node closed instead.
class IdleFlood
{
public:
	using Source = std::function<std::string(uint32_t)>;

	IdleFlood(int port, Source source, uint32_t count) : m_port(port), m_source(std::move(source)), m_count(count),
		m_thread([this](const std::atomic<bool>& stop) { run(stop); }) {}
	// All from one address.
	IdleFlood(int port, const char* source, uint32_t count) : IdleFlood(port, [s = std::string(source)](uint32_t) { return s; }, count) {}
	~IdleFlood() { stop(); }

	void stop()
	{
		m_thread.stop();
		for (int fd : m_open) raw_close(fd);
		m_open.clear();
	}
	bool done() const { return m_done.load(); }
	uint32_t logged_in() const { return m_loggedIn.load(); }
	uint32_t refused() const { return m_refused.load(); }
	// The connections kept open (once done()).
	const std::vector<int>& open() const { return m_open; }

private:
	void run(const std::atomic<bool>& stop)
	{
		for (uint32_t i = 0; !stop && (i < m_count); ++i) {
			const std::string source = m_source(i);
			const int fd = raw_connect("127.0.0.1", m_port, source.c_str());
			if (fd < 0) {
				++m_refused;
				continue;
			}
			const timeval send_limit{ 1, 0 };
			setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
			const std::string login = "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"idle" + std::to_string(i) + "\"}}\n";
			if (raw_send(fd, login) && (recv_line(fd, test_time::scaled_ms(5000)).find("\"status\":\"OK\"") != std::string::npos)) {
				++m_loggedIn;
				m_open.push_back(fd);
			}
			else {
				++m_refused;
				raw_close(fd);
			}
		}
		m_done = true;
	}

	const int m_port;
	const Source m_source;
	const uint32_t m_count;
	std::vector<int> m_open;
	std::atomic<uint32_t> m_loggedIn{ 0 };
	std::atomic<uint32_t> m_refused{ 0 };
	std::atomic<bool> m_done{ false };
	ClientThread m_thread;
};

// When the node logged each nonce first on lines holding text: "submit_block: height = " (a block sent to the
// daemon) or "submit_sidechain_block: " (a share handed to the side chain after its check).
inline std::map<uint32_t, int64_t> nonce_log_times(ProgramNode& node, const std::string& text)
{
	std::map<uint32_t, int64_t> sent;
	for (const std::string& line : node.log_lines(text)) {
		const size_t p = line.find(", nonce = ");
		if (p == std::string::npos) continue;
		const uint32_t nonce = static_cast<uint32_t>(std::stoul(line.substr(p + 10)));
		sent.emplace(nonce, log_line_ms(line));
	}
	return sent;
}

inline std::map<uint32_t, int64_t> submitted_blocks(ProgramNode& node) { return nonce_log_times(node, "submit_block: height = "); }

// Nonces of shares the side chain refused as a block it already had: the same template and extra nonce as an
// earlier share of the rig's (one job, two shares found), which the node answers "Submit failed".
inline std::set<uint32_t> repeated_share_nonces(ProgramNode& node)
{
	std::set<uint32_t> nonces;
	for (const std::string& line : node.log_lines("new block id = ")) {
		const size_t p = line.find(", nonce = ");
		if (p != std::string::npos) {
			nonces.insert(static_cast<uint32_t>(std::stoul(line.substr(p + 10))));
		}
	}
	return nonces;
}

// Where no latency is promised, what became of a found block: the height the node sent each nonce at, and the heights
// at which the daemon accepted a block ("BLOCK ACCEPTED at height H").
inline std::map<uint32_t, uint64_t> submitted_heights(ProgramNode& node)
{
	std::map<uint32_t, uint64_t> out;
	const std::string height_key = "submit_block: height = ";
	for (const std::string& line : node.log_lines(height_key)) {
		const size_t h = line.find(height_key);
		const size_t p = line.find(", nonce = ");
		if (p == std::string::npos) continue;
		out.emplace(static_cast<uint32_t>(std::stoul(line.substr(p + 10))), std::stoull(line.substr(h + height_key.size())));
	}
	return out;
}

inline std::set<uint64_t> accepted_heights(ProgramNode& node)
{
	std::set<uint64_t> out;
	const std::string key = "BLOCK ACCEPTED at height ";
	for (const std::string& line : node.log_lines(key)) {
		out.insert(std::stoull(line.substr(line.find(key) + key.size())));
	}
	return out;
}

// The nonce in the header of the daemon's block at a height; false when it has none there or did not answer.
inline bool daemon_nonce_at(const MonerodProcess& daemon, uint64_t height, uint32_t& nonce)
{
	const std::string reply = daemon.json_rpc("get_block_header_by_height", "{\"height\":" + std::to_string(height) + "}", 5000);
	rapidjson::Document d;
	if (d.Parse(reply.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("result") || !d["result"].IsObject()) return false;
	const rapidjson::Value& r = d["result"];
	if (!r.HasMember("block_header") || !r["block_header"].IsObject() || !r["block_header"].HasMember("nonce") ||
		!r["block_header"]["nonce"].IsUint()) {
		return false;
	}
	nonce = r["block_header"]["nonce"].GetUint();
	return true;
}

// A found block's fate: empty when it reached the daemon and the daemon took a block at its height (within max_ms of
// being found where latency bounds hold), else what went wrong. Taken: the node logged the daemon's acceptance at that
// height, or (asked when it did not) the daemon's block at that height is this one. A request whose answer came too
// late for the node is sent again, as the node is built to do, and the daemon refuses the copy of a block it took
// meanwhile: its chain, not the node's log, then tells that the block got there.
inline std::string block_fault(uint32_t nonce, int64_t found_ms, const std::map<uint32_t, int64_t>& sent_ms,
	const std::map<uint32_t, uint64_t>& sent_heights, const std::set<uint64_t>& accepted, int64_t max_ms,
	const MonerodProcess* daemon = nullptr)
{
	auto sent = sent_ms.find(nonce);
	if (sent == sent_ms.end()) return "never sent to the daemon";
	const int64_t delay = sent->second - found_ms;
	if (test_time::LATENCY_BOUNDS && (delay > max_ms)) return "sent to the daemon after " + std::to_string(delay) + " ms";
	auto height = sent_heights.find(nonce);
	if (height == sent_heights.end()) return "not accepted by the daemon";
	uint32_t held = 0;
	if (!accepted.count(height->second) && !(daemon && daemon_nonce_at(*daemon, height->second, held) && (held == nonce))) {
		return "not accepted by the daemon";
	}
	return std::string();
}

// The node's lines about daemon requests that failed for another reason than their time running out. A request that
// timed out on a loaded machine is tried again (that is the node's design, and the outcome a test judges is the
// block at the daemon); one that failed at once, for want of a descriptor say, is a fault of the node's.
inline std::vector<std::string> rpc_failures_but_timeouts(ProgramNode& node)
{
	std::vector<std::string> out;
	for (const std::string& line : node.log_lines("RPC request failed")) {
		if (line.find("Timeout was reached") == std::string::npos) out.push_back(line);
	}
	return out;
}

// The soft limit of descriptors at `wanted` at least (the hard one too when it is lower: root may raise it), for
// this process and the children it starts from now on. The soft limit now.
inline rlim_t raise_fd_limit(rlim_t wanted)
{
	rlimit r{};
	getrlimit(RLIMIT_NOFILE, &r);
	if (r.rlim_max < wanted) {
		r.rlim_max = wanted;
	}
	r.rlim_cur = r.rlim_max;
	if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
		getrlimit(RLIMIT_NOFILE, &r);
		r.rlim_cur = r.rlim_max;
		setrlimit(RLIMIT_NOFILE, &r);
	}
	getrlimit(RLIMIT_NOFILE, &r);
	return r.rlim_cur;
}

} // namespace test
} // namespace quorix

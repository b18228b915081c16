// Merge-mining client that talks to its chain's server over JSON-RPC (plain HTTP), on an event loop and thread of
// its own ("MM JSON RPC"): it learns the chain id, polls for the aux job every 500 ms and submits solutions.
#pragma once

#include "json_rpc_request.h"
#include "merge_mining_client.h"

#include <uv.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorix {

class MergeMiningClientJSON_RPC : public MergeMiningClientShared
{
public:
	// host: "address", "address:port" or "[IPv6]:port" (port 80 when none is given). Throws std::exception when the
	// host or the wallet is not usable or the loop thread cannot be started.
	MergeMiningClientJSON_RPC(SideChainHost* node, const std::string& host, const std::string& wallet,
		const std::string& fingerprint, const hash& sidechain_consensus_id);
	~MergeMiningClientJSON_RPC() override;

	bool get_job(MergeMiningJob& job) const override;
	void submit_solution(const std::vector<uint8_t>& coinbase_merkle_proof,
		const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
		const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path) override;
	bool accepts_solutions() const override;
	void print_status() const override;
	void api_status(log::Stream& s) const override;
	const char* log_category() const override;

	// Solution requests that may be in flight to the chain's server at once, and how many more may wait for a
	// slot; the newest beyond that is dropped, so a flood of claims can neither flood the server nor use up the
	// node's descriptors.
	static constexpr size_t MAX_SUBMITS_IN_FLIGHT = 2;
	static constexpr size_t MAX_QUEUED_SUBMITS = 8;

	// Solution requests in flight or waiting for a slot.
	size_t pending_submissions() const;

	const std::string& host() const { return m_host; }
	uint32_t port() const { return m_port; }

	// ------------------------------------------------------------------------------------------------------------
	// The wire format, pure and separately testable.

	// Splits the host text into address and port. False when it names no address or the port is outside 1..65535;
	// tls is set for an "https://" host (not supported).
	static bool parse_host(const std::string& text, std::string& host, uint32_t& port, bool& tls);

	static std::string chain_id_request();
	static std::string aux_block_request(const std::string& wallet, const hash& aux_hash, uint64_t height, const hash& prev_id);
	static std::string submit_solution_request(const std::vector<uint8_t>& aux_blob, const hash& aux_hash,
		const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t path, const hash& seed_hash);

	struct ChainIdReply
	{
		hash chain_id;
		std::optional<std::string> ticker;
		// As sent; the client keeps it only when it is a power of ten.
		std::optional<uint64_t> denomination;
	};
	// False with the failure's reason.
	static bool parse_chain_id_reply(const char* data, size_t size, ChainIdReply& out, std::string& reason);

	struct AuxBlockReply
	{
		hash aux_hash;
		std::vector<uint8_t> aux_blob;
		uint64_t aux_diff = 0;
		std::optional<uint64_t> aux_height;
		std::optional<uint64_t> aux_reward;
		std::optional<uint64_t> aux_fees;
	};
	enum class AuxBlockResult { Failed, Unchanged, Changed };
	// current_aux_hash: the job the client has; an equal "aux_hash" (or none) changes nothing.
	static AuxBlockResult parse_aux_block_reply(const char* data, size_t size, const hash& current_aux_hash,
		AuxBlockReply& out, std::string& reason);

	// True with the status text ("accepted" for an empty one), false with the failure's reason.
	static bool parse_submit_solution_reply(const char* data, size_t size, std::string& status_or_reason);

	static bool is_valid_denomination(uint64_t denomination);
	// An amount in coin units when a denomination above 9 is known, else in atomic units; the ticker follows.
	static void write_amount(log::Stream& s, const std::optional<uint64_t>& amount,
		const std::optional<uint64_t>& denomination, const std::optional<std::string>& ticker);

	// Delay before the n-th retry (n from 0) of a chain-id request that failed to reach the server.
	static uint64_t chain_id_retry_delay_ms(uint32_t failures);

	// Scales every chain-id retry delay (the back-off and the one-second retry) by num/den; only tests change it.
	static void set_retry_delay_scale_for_tests(uint32_t num, uint32_t den);
	// Poll interval in milliseconds for clients created afterwards (0: the normal 500 ms); only tests change it.
	static void set_poll_interval_for_tests(uint64_t ms);

protected:
	void submit_solution_for(const hash& aux_hash, const std::vector<uint8_t>& coinbase_merkle_proof,
		const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
		const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path) override;

private:
	static void run_loop(void* data);
	static void on_wakeup(uv_async_t* handle);

	void merge_mining_get_chain_id();
	void on_chain_id_reply(const char* data, size_t size, double elapsed_ms);
	void schedule_chain_id_retry(uint64_t delay_ms);
	void on_timer();
	void merge_mining_get_aux_block(uint64_t height, const hash& prev_id, const hash& aux_hash);
	void on_aux_block_reply(const char* data, size_t size);
	void send_submit_request(std::string&& request);
	void post_submit_request(uint64_t id, const std::string& request);
	void on_submit_request_done(uint64_t id);

	// Guarded by m_lock
	std::optional<std::string> m_chainTicker;
	std::optional<uint64_t> m_chainDenomination;
	std::optional<uint64_t> m_auxHeight;
	std::optional<uint64_t> m_auxReward;
	std::optional<uint64_t> m_auxFees;
	std::vector<uint8_t> m_previousAuxBlobs[RING_SIZE];

	std::string m_host;
	// TLS is not supported: a "https://" host is refused at construction.
	bool m_hostTLS = false;
	std::string m_fingerprint;
	uint32_t m_port = 80;

	uv_loop_t m_loop;
	uv_thread_t m_loopThread;
	uv_timer_t m_timer;
	uv_timer_t m_retryTimer;
	uv_async_t m_wakeup;

	// Solution requests: those in flight (by id) and those waiting for a slot, oldest first. Callers' threads add
	// them, the loop thread's completions free the slots and send the next; closed when the loop shuts down.
	struct SubmitRequest
	{
		uint64_t id;
		std::string body;
	};
	mutable std::mutex m_submitLock;
	std::vector<SubmitRequest> m_submitsInFlight;
	std::deque<std::string> m_submitQueue;
	uint64_t m_lastSubmitId = 0;
	bool m_submitClosed = false;

	// Loop thread only
	bool m_getJobRunning = false;
	bool m_shuttingDown = false;
	uint32_t m_chainIdFailures = 0;
};

} // namespace quorix

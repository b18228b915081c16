// A merge-mined chain's JSON-RPC server on loopback for the merge-mining tests: it speaks
// merge_mining_get_chain_id, merge_mining_get_aux_block and merge_mining_submit_solution, keeps every request body,
// counts requests per method (and how many are open at once) and can answer with errors, delays, held answers or a
// closed connection.
#pragma once

#include "util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

class MergeMiningTestServer
{
public:
	static constexpr char GET_CHAIN_ID[] = "merge_mining_get_chain_id";
	static constexpr char GET_AUX_BLOCK[] = "merge_mining_get_aux_block";
	static constexpr char SUBMIT_SOLUTION[] = "merge_mining_submit_solution";

	struct Reply
	{
		std::string body;
		// Held this long before answering (at most 10 s).
		int delay_ms = 0;
		// Close the connection without an answer.
		bool close = false;
	};

	// Binds a free loopback port at once; connections are refused until start().
	explicit MergeMiningTestServer(bool start_now = true);
	~MergeMiningTestServer();

	void start();
	int port() const { return m_port; }
	std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

	// {"jsonrpc":"2.0","id":"0","result":<result_json>}
	static std::string result(const std::string& result_json);

	// The standing answer of a method (default: the chain id below, the job below, status "accepted").
	void set_reply(const std::string& method, const std::string& body);
	// Answers used once each, in order, before the standing answer.
	void queue_reply(const std::string& method, const Reply& reply);

	// Standing answers made from values.
	void set_chain_id(const hash& id, const std::string& extra_members = std::string());
	void set_job(const hash& aux_hash, const std::vector<uint8_t>& aux_blob, uint64_t aux_diff,
		const std::string& extra_members = std::string());

	size_t count(const std::string& method);
	std::vector<std::string> bodies(const std::string& method);
	// Waits (bounded) until the method was asked at least n times.
	bool wait_count(const std::string& method, size_t n, int timeout_ms = 10000);
	// Steady-clock times at which the requests of a method arrived.
	std::vector<std::chrono::steady_clock::time_point> times(const std::string& method);

	// While held, the answers of a method wait (at most 10 s) until it is released.
	void hold(const std::string& method, bool on);
	// The most requests of a method that were open at once: received and not answered yet.
	size_t max_open(const std::string& method);

private:
	void accept_loop();
	void serve(int fd);

	int m_fd = -1;
	int m_port = 0;
	bool m_listening = false;
	std::atomic<bool> m_stop{ false };
	std::thread m_thread;
	std::vector<std::thread> m_connections;

	std::mutex m_lock;
	std::condition_variable m_cond;
	std::map<std::string, std::string> m_replies;
	std::map<std::string, std::deque<Reply>> m_queued;
	std::map<std::string, std::vector<std::string>> m_bodies;
	std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> m_times;
	std::map<std::string, bool> m_held;
	std::map<std::string, size_t> m_open;
	std::map<std::string, size_t> m_maxOpen;
};

} // namespace test
} // namespace quorix

// An HTTP forwarder on loopback in front of a regtest monerod: every request goes to the daemon unchanged, and
// get_info replies (/get_info, /getinfo, or a /json_rpc "get_info" call) come back with "mainnet": true, since
// regtest reports no network and the node refuses that. Used by tests (and reusable by a local demo) as a library.
//
//     test::GetInfoShim shim(daemon.rpc_port());
//     ASSERT_TRUE(shim.start());        // then point the node's --rpc-port at shim.port()
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

class GetInfoShim
{
public:
	explicit GetInfoShim(int upstream_port);
	~GetInfoShim();

	GetInfoShim(const GetInfoShim&) = delete;
	GetInfoShim& operator=(const GetInfoShim&) = delete;

	// Listens on a free port of 127.0.0.1; false when no socket could be had.
	bool start();
	void stop();

	int port() const { return m_port; }
	// While held, requests are taken in (and get_info ones recorded) but not forwarded, as if the daemon had
	// stopped answering; releasing forwards them.
	void hold(bool on);
	// The same for the /json_rpc requests of one method only (empty: none), for example to stop a run of the
	// node's start-up chain at a chosen step.
	void hold_method(const std::string& method);
	// get_info replies rewritten so far.
	int rewritten() const { return m_rewritten.load(); }
	// When each get_info request arrived, answered or not (the daemon may be down).
	std::vector<std::chrono::steady_clock::time_point> get_info_times();

	// The rewrite itself: "mainnet": false becomes "mainnet": true (other text unchanged).
	static std::string set_mainnet(const std::string& body);

private:
	void accept_loop();
	void serve(int fd);

	int m_upstreamPort;
	int m_port = 0;
	int m_listenFd = -1;
	int m_wakeFds[2] = { -1, -1 };
	std::atomic<bool> m_stop{ false };
	std::atomic<int> m_rewritten{ 0 };
	std::thread m_acceptThread;
	std::mutex m_lock;
	std::condition_variable m_released;
	bool m_held = false;
	std::string m_heldMethod;
	std::vector<int> m_clientFds;
	std::vector<std::thread> m_clients;
	std::vector<std::chrono::steady_clock::time_point> m_getInfoTimes;
};

} // namespace test
} // namespace quorix

// Helpers shared by the P2P server suites: a server that runs work on its loop thread and lists its connections,
// IPv4 addresses in the node's 16-byte form, and a bounded wait for a condition.
#pragma once

#include "p2p_server.h"
#include "support/raw_ip_text.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "util.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix::test {

struct P2PTestServer : public P2PServer
{
	// A server without a data directory gets a fresh one, so that its peer file neither comes from nor goes to the
	// working directory shared by the tests.
	// Its loop thread starts only once this object is complete: the thread calls the server's virtual functions,
	// and this class's part of the object (its vtable pointer) is written after the server's constructor returned.
	P2PTestServer(SideChain& side_chain, const Params& params, SideChainHost* node = nullptr)
		: P2PServer(side_chain, without_listening(with_data_dir(params)), node)
	{
		if (!params.m_p2pAddresses.empty()) {
			start_listening(params.m_p2pAddresses);
		}
	}

	static Params without_listening(Params p)
	{
		p.m_p2pAddresses.clear();
		return p;
	}

	static Params with_data_dir(const Params& params)
	{
		Params p = params;
		if (p.m_dataDir.empty()) {
			static std::vector<std::unique_ptr<TempDir>> dirs;
			static std::mutex lock;
			std::lock_guard<std::mutex> guard(lock);
			dirs.emplace_back(new TempDir("p2p-data"));
			p.set_data_dir(dirs.back()->path());
		}
		return p;
	}

	// Stop the loop before this class's part goes: the loop thread calls virtual hooks until then. A class that
	// derives from this one does the same in its own destructor.
	~P2PTestServer() override { shutdown(); }

	using TCPServer::m_connectedClients;

	// Runs f on the loop thread and waits for it (bounded).
	bool on_loop(std::function<void()> f, int timeout_seconds = 20)
	{
		return test::run_on_loop_and_wait(get_loop(), std::move(f), timeout_seconds);
	}

	// The incoming-slot judgement of the connection from this source address ("a.b.c.d", the address text before
	// its port): protected at all, or for this kind of work. False when there is no such connection.
	bool slot_protected(const std::string& source) { return slot_judgement(source, [this](const P2PClient* c) { return m_eviction.is_protected(c); }); }
	bool slot_protected_for(const std::string& source, P2PEviction::Work work)
	{
		return slot_judgement(source, [this, work](const P2PClient* c) { return m_eviction.is_protected_for(c, work); });
	}

	// Loop thread.
	std::vector<P2PClient*> clients()
	{
		std::vector<P2PClient*> v;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			v.push_back(static_cast<P2PClient*>(c));
		}
		return v;
	}

private:
	template<typename F>
	bool slot_judgement(const std::string& source, F&& judge)
	{
		bool result = false;
		on_loop([&]() {
			for (const P2PClient* c : clients()) {
				if (std::string(c->m_addrString).rfind(source + ':', 0) == 0) {
					result = judge(c);
				}
			}
		});
		return result;
	}
};

// A fresh data directory (inside the process's temporary root, which goes at exit), so that a server's peer file
// never lands in the working directory nor is shared with another server.
inline std::string fresh_data_dir()
{
	std::string path = temp_root() + "/p2p-XXXXXX";
	if (!mkdtemp(&path[0])) {
		return temp_root() + "/";
	}
	return path + "/";
}

template<typename F>
bool wait_until(F&& pred, int timeout_ms = 60000)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	while (!pred()) {
		if (wall_ms() >= deadline) {
			return false;
		}
		usleep(5000);
	}
	return true;
}

} // namespace quorix::test

// One timer tick of the missing-share download while a node catches up: the side chain's index holds a full PPLNS
// window of shares that wait for relatives. "Chain": the shares are linked and only the lowest one's parent is
// missing (the usual walk down from a peer's tip: one request a tick). "Scattered": every share misses its parent
// and four uncles (of which two count), so the tick hands out as many requests as the peers' 25-request limits
// allow. The requests go over real loopback sockets to ready peers, drained by a thread of their own; between
// ticks the pending requests are forgotten (untimed), so every tick is the worst one.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

struct DownloadServer : public P2PServer
{
	using P2PServer::P2PServer;
	~DownloadServer() override { shutdown(); }

	template<typename F>
	void on_loop(F&& f)
	{
		std::promise<void> done;
		CallOnLoop(get_loop(), [&]() { f(); done.set_value(); });
		done.get_future().wait();
	}

	// Loop thread: forgets what a tick left behind, so that the next one starts from the same place; returns the
	// number of requests the tick wrote.
	size_t forget_requests()
	{
		size_t n = 0;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			m_download.on_connection_gone(static_cast<P2PClient*>(c)->m_downloadToken);
		}
		m_checkMissingBlocks = true;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			P2PClient* p = static_cast<P2PClient*>(c);
			n += p->m_pendingBlockRequests.size();
			p->m_pendingBlockRequests.clear();
		}
		return n;
	}

	size_t ready_peers()
	{
		size_t n = 0;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			const P2PClient* p = static_cast<const P2PClient*>(c);
			n += (p->m_handshakeDone && (p->m_remoteListenPort >= 0)) ? 1 : 0;
		}
		return n;
	}
};

// A side chain whose index holds `shares` unverified shares, linked or each with missing relatives of its own.
std::unique_ptr<TestSideChain> waiting_shares(size_t shares, bool scattered)
{
	log::GLOBAL_LOG_LEVEL = 0;
	std::unique_ptr<TestSideChain> t(new TestSideChain("{\"name\":\"bench-download\",\"pplns_window\":2160,\"block_time\":10}"));
	RawBlock r;
	r.timestamp = 1700000000;
	PoolBlock* prev = nullptr;
	for (size_t i = 0; i < shares; ++i) {
		r.height = 1000 + i;
		r.parent = scattered ? nullptr : prev;
		r.timestamp += 10;
		PoolBlock* b = add_raw_block(*t->chain, r);
		if (scattered || !prev) {
			b->m_parent = unique_test_id();
		}
		if (scattered) {
			for (int u = 0; u < 4; ++u) {
				b->m_uncles.push_back(unique_test_id());
			}
		}
		b->m_verified = false;
		prev = b;
	}
	return t;
}

void run(benchmark::State& state, bool scattered)
{
	const size_t shares = static_cast<size_t>(state.range(0));
	const size_t n = static_cast<size_t>(state.range(1));
	std::unique_ptr<TestSideChain> t = waiting_shares(shares, scattered);

	Params params;
	params.m_blockCache = false;
	params.m_maxIncomingLocalhostPeers = 450;
	params.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	params.m_dataDir = "/nonexistent-quorix-bench/";
	DownloadServer server(*t->chain, params);
	// The loop thread started inside the base constructor: order the rest of the construction before it serves.
	server.on_loop([]() {});

	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (size_t i = 0; i < n; ++i) {
		peers.emplace_back(new P2PTestPeer(server.consensus_id(), 0x7000 + i));
		if (!peers.back()->connect(server.listen_port()) || !peers.back()->handshake() || !peers.back()->send(p2p_listen_port_message(1000))) {
			state.SkipWithError("peer handshake failed");
			return;
		}
	}
	size_t ready = 0;
	for (int tries = 0; (tries < 2000) && (ready < n); ++tries) {
		server.on_loop([&]() { ready = server.ready_peers(); });
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (ready < n) {
		state.SkipWithError("peers not ready");
		return;
	}

	std::atomic<uint64_t> received{ 0 };
	std::atomic<bool> stop{ false };
	std::thread drain([&]() {
		std::vector<pollfd> fds;
		for (const auto& p : peers) {
			fds.push_back({ p->fd(), POLLIN, 0 });
		}
		uint8_t buf[65536];
		while (!stop.load()) {
			if (fds.empty() || (poll(fds.data(), fds.size(), 50) <= 0)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				continue;
			}
			for (pollfd& f : fds) {
				if (f.revents & POLLIN) {
					const ssize_t k = recv(f.fd, buf, sizeof(buf), MSG_DONTWAIT);
					if (k > 0) {
						received += static_cast<uint64_t>(k);
					}
				}
			}
		}
	});

	size_t requests = 0;
	for (auto _ : state) {
		double seconds = 0;
		server.on_loop([&]() {
			const auto t0 = std::chrono::steady_clock::now();
			server.download_missing_blocks();
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			requests = server.forget_requests();
		});
		state.SetIterationTime(seconds);
	}
	stop = true;
	drain.join();
	state.counters["requests_per_tick"] = static_cast<double>(requests);
	state.counters["waiting_shares"] = static_cast<double>(shares);
	peers.clear();
}

void BM_DownloadTickChain(benchmark::State& state) { run(state, false); }
void BM_DownloadTickScattered(benchmark::State& state) { run(state, true); }

} // namespace

BENCHMARK(BM_DownloadTickChain)->Args({ 2160, 0 })->Args({ 2160, 10 })->Args({ 4320, 10 })->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DownloadTickScattered)->Args({ 2160, 0 })->Args({ 2160, 10 })->Args({ 4320, 10 })->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

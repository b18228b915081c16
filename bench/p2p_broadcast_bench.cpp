// Share broadcasts: building the four forms of a typical share (with the bytes of each form as counters), and the
// loop thread's time to process one share and relay it to 10, 50 and 200 ready loopback peers of protocol 1.2 that
// hold its parent (so they get the compact form; each send records a gift in the peer's ring). The peers' sockets are
// drained by a thread of their own. And what telling echoes costs on the path of every copy: recording a gift,
// judging a copy (against the connection's gifts and the node's own shares), and the kernel's round trip, which is
// asked only for a copy that came after a gift.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "platform.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/ports.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

const char CHAIN_CONFIG[] = "{\"name\":\"bench-broadcast\",\"pplns_window\":60,\"block_time\":10}";

hash tx_id(uint32_t n)
{
	hash h;
	memcpy(h.h, &n, sizeof(n));
	h.h[31] = 0x77;
	return h;
}

// A parent and a share on a window of 30 wallets, each with 60 transactions of which the share shares 50 with the
// parent: about what a busy main chain gives.
struct Shares
{
	Shares() : config(CHAIN_CONFIG)
	{
		log::GLOBAL_LOG_LEVEL = 0;
		host.m_params.m_sidechainConfig = config.path();
		host.m_params.m_blockCache = false;
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
		ShareFactory f(*chain, host);
		const std::vector<PoolBlock*> built = f.build_chain(60, 30);
		parent = *built[built.size() - 2];
		share = *built.back();
		set_transactions(parent, 0);
		set_transactions(share, 10);
	}

	void set_transactions(PoolBlock& b, uint32_t first)
	{
		b.m_transactions.assign(1, hash());
		for (uint32_t i = first; i < first + 60; ++i) {
			b.m_transactions.push_back(tx_id(i));
		}
		b.m_sidechainId = b.calculate_sidechain_id(chain->consensus_id().data(), chain->consensus_id().size());
		b.m_mergeMiningRoot = b.m_sidechainId;
	}

	TestHost host;
	TempConfigFile config;
	std::unique_ptr<SideChain> chain;
	PoolBlock parent;
	PoolBlock share;
};

Shares& shares()
{
	static Shares* s = new Shares();
	return *s;
}

void BM_BroadcastForms(benchmark::State& state)
{
	Shares& s = shares();
	std::shared_ptr<P2PServer::Broadcast> b;
	for (auto _ : state) {
		b = P2PServer::make_broadcast(s.share, &s.parent);
		benchmark::DoNotOptimize(b);
	}
	state.counters["full_bytes"] = static_cast<double>(b->blob.size());
	state.counters["pruned_bytes"] = static_cast<double>(b->pruned_blob.size());
	state.counters["compact_bytes"] = static_cast<double>(b->compact_blob.size());
	state.counters["compact_unpruned_bytes"] = static_cast<double>(b->compact_unpruned_blob.size());
}
BENCHMARK(BM_BroadcastForms)->Unit(benchmark::kMicrosecond);

struct RelayServer : public P2PServer
{
	using P2PServer::P2PServer;
	~RelayServer() override { shutdown(); }

	template<typename F>
	void on_loop(F&& f)
	{
		std::promise<void> done;
		CallOnLoop(get_loop(), [&]() { f(); done.set_value(); });
		done.get_future().wait();
	}

	std::vector<P2PClient*> clients()
	{
		std::vector<P2PClient*> v;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			v.push_back(static_cast<P2PClient*>(c));
		}
		return v;
	}
};

void BM_RelayToPeers(benchmark::State& state)
{
	Shares& s = shares();
	const size_t n = static_cast<size_t>(state.range(0));

	Params params;
	params.m_blockCache = false;
	params.m_maxIncomingLocalhostPeers = 450;
	params.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	params.m_dataDir = "/nonexistent-quorix-bench/";
	RelayServer server(*s.chain, params);

	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (size_t i = 0; i < n; ++i) {
		peers.emplace_back(new P2PTestPeer(server.consensus_id(), 0x5000 + i));
		if (!peers.back()->connect(server.listen_port()) || !peers.back()->handshake() || !peers.back()->send(p2p_listen_port_message(1000))) {
			state.SkipWithError("peer handshake failed");
			return;
		}
	}
	size_t ready = 0;
	for (int tries = 0; (tries < 2000) && (ready < n); ++tries) {
		ready = 0;
		server.on_loop([&]() {
			for (P2PServer::P2PClient* c : server.clients()) {
				if (c->m_remoteListenPort == 1000) {
					c->m_remoteProtocolVersion = 0x00010002;
					c->record_block_id(s.share.m_parent);
					++ready;
				}
			}
		});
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
			if (poll(fds.data(), fds.size(), 50) <= 0) {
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

	uint64_t per_share = 0;
	for (auto _ : state) {
		const uint64_t before = received.load();
		double seconds = 0;
		server.on_loop([&]() {
			const auto t0 = std::chrono::steady_clock::now();
			server.broadcast(s.share, &s.parent);
			server.on_broadcast();
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		});
		state.SetIterationTime(seconds);

		// Every peer has the share before the next one goes out (the first round tells how many bytes that is).
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		if (per_share == 0) {
			uint64_t last = before;
			for (;;) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
				const uint64_t now = received.load();
				if (((now == last) && (now > before)) || (std::chrono::steady_clock::now() > deadline)) {
					break;
				}
				last = now;
			}
			per_share = received.load() - before;
		}
		while ((received.load() < before + per_share) && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::yield();
		}
	}
	stop = true;
	drain.join();
	state.counters["bytes_per_peer"] = static_cast<double>(per_share) / static_cast<double>(n);
	peers.clear();
}
BENCHMARK(BM_RelayToPeers)->Arg(10)->Arg(50)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// A gift into a full ring of other shares' gifts: the lookup that keeps a repeated gift's first time, and the write.
void BM_GiftNote(benchmark::State& state)
{
	P2PGifts gifts;
	uint64_t key = 0x9E3779B97F4A7C15ULL;
	uint64_t now = 1;
	for (size_t i = 0; i < P2PGifts::SIZE; ++i) {
		++now;
		gifts.note(key * now, now);
	}
	for (auto _ : state) {
		++now;
		gifts.note(key * now, now);
	}
	benchmark::DoNotOptimize(gifts);
}
BENCHMARK(BM_GiftNote);

// One copy judged against a full ring of gifts and the node's 64 own shares kept: 0, a share the node did not give the
// peer (a relay's copy: both lookups); 1, an echo of a gift (the window from the tests' hook: the kernel's call is
// measured below).
void BM_CopyJudgement(benchmark::State& state)
{
	Shares& s = shares();
	Params params;
	params.m_blockCache = false;
	params.m_dataDir = "/nonexistent-quorix-bench/";
	RelayServer server(*s.chain, params);
	for (uint32_t i = 0; i < OwnShareWatch::OWN_SHARES_KEPT; ++i) {
		PoolBlock own;
		own.m_sidechainId = tx_id(1000000 + i);
		server.note_own_share(own);
	}
	std::unique_ptr<P2PServer::P2PClient> client(static_cast<P2PServer::P2PClient*>(P2PServer::create_client()));
	client->m_owner = &server;
	client->m_crossingWindowUsForTests = 0;
	for (uint32_t i = 0; i < P2PGifts::SIZE; ++i) {
		client->note_gift(tx_id(2000000 + i), 1000 + i);
	}
	const hash copy = (state.range(0) == 0) ? s.share.m_sidechainId : tx_id(2000000 + P2PGifts::SIZE - 1);
	uint64_t read_at = 1000000;
	bool earns = false;
	for (auto _ : state) {
		earns = client->copy_may_earn(copy, ++read_at);
		benchmark::DoNotOptimize(earns);
	}
	state.counters["earns"] = earns ? 1 : 0;
	client->m_owner = nullptr;
}
BENCHMARK(BM_CopyJudgement)->Arg(0)->Arg(1);

// The kernel's smallest round trip of a loopback connection (getsockopt TCP_INFO).
void BM_KernelRoundTrip(benchmark::State& state)
{
	const int port = free_port();
	const int listener = raw_listen("127.0.0.1", port);
	const int client = raw_connect("127.0.0.1", port);
	const int server = (listener >= 0) ? accept(listener, nullptr, nullptr) : -1;
	if ((client < 0) || (server < 0) || !raw_send(client, "ping", 4) || (raw_recv(server, 4) != "ping")) {
		state.SkipWithError("no loopback connection");
	}
	else {
		uint64_t rtt = 0;
		for (auto _ : state) {
			rtt = platform::tcp_min_round_trip_us(client);
			benchmark::DoNotOptimize(rtt);
		}
		state.counters["min_rtt_us"] = static_cast<double>(rtt);
	}
	for (int fd : { client, server, listener }) {
		if (fd >= 0) {
			close(fd);
		}
	}
}
BENCHMARK(BM_KernelRoundTrip);

} // namespace

BENCHMARK_MAIN();

// P2P handshake costs: the proof-of-work search alone, a whole outgoing handshake of our server (connect, search,
// the peer's answer, LISTEN_PORT and the tip request), and incoming connections accepted per second, each one
// handshaken by a test peer (whose own search is part of the time). Share exchange: the time from a BLOCK_BROADCAST
// to the share held by the side chain, and how fast a late node catches up over loopback compared with the side
// chain adding the same shares itself.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "support/p2p_test_peer.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <memory>
#include <random>

using namespace quorix;
using namespace quorix::test;

namespace {

SideChain& chain()
{
	static SideChain* c = [] {
		log::GLOBAL_LOG_LEVEL = 0;
		return new SideChain(nullptr, NetworkType::Mainnet);
	}();
	return *c;
}

std::unique_ptr<P2PServer> make_server()
{
	static Params params;
	params.m_blockCache = false;
	params.m_maxIncomingLocalhostPeers = 450;
	params.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	return std::unique_ptr<P2PServer>(new P2PServer(chain(), params));
}

void BM_HandshakeSearch(benchmark::State& state)
{
	const hash cid = chain().consensus_hash();
	std::mt19937_64 rng(12345);
	uint64_t hashes = 0;
	for (auto _ : state) {
		const uint64_t challenge = rng();
		uint64_t salt = rng();
		hash h;
		for (;; ++salt) {
			++hashes;
			P2PServer::handshake_hash(challenge, cid, salt, h);
			if (P2PServer::handshake_has_pow(h)) {
				break;
			}
		}
		benchmark::DoNotOptimize(h);
	}
	state.counters["hashes_per_search"] = static_cast<double>(hashes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandshakeSearch)->Unit(benchmark::kMillisecond);

// Our server dials a peer that listens here and answers at once; the time ends when our LISTEN_PORT and tip
// request arrive, which our server sends only once its own solution (with the work) is written.
void BM_OutgoingHandshake(benchmark::State& state)
{
	auto server = make_server();
	const hash cid = chain().consensus_hash();

	const int lfd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
	listen(lfd, 16);
	getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
	const int port = ntohs(a.sin_port);

	uint64_t peer_id = 1;
	for (auto _ : state) {
		std::promise<void> started;
		CallOnLoop(server->get_loop(), [&]() {
			server->connect_to_peer(false, "127.0.0.1", port);
			started.set_value();
		});
		started.get_future().wait();

		const int fd = accept(lfd, nullptr, nullptr);
		const std::string c = raw_recv(fd, 17);
		if (c.size() != 17) {
			state.SkipWithError("no challenge");
			break;
		}
		uint64_t their_challenge;
		memcpy(&their_challenge, c.data() + 1, 8);

		++peer_id;
		std::vector<uint8_t> out = p2p_challenge_message(peer_id * 31, peer_id);
		const std::vector<uint8_t> sol = p2p_solution_message(their_challenge, cid, 0);
		out.insert(out.end(), sol.begin(), sol.end());
		raw_send(fd, out.data(), out.size());

		if (raw_recv(fd, 79).size() != 79) {
			state.SkipWithError("no solution");
			break;
		}
		close(fd);
	}
	close(lfd);
}
BENCHMARK(BM_OutgoingHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect, full handshake (the test peer searches for its solution), close: one accepted connection per iteration.
void BM_AcceptedConnections(benchmark::State& state)
{
	auto server = make_server();
	const int port = server->listen_port();
	uint64_t peer_id = 1000;
	for (auto _ : state) {
		++peer_id;
		P2PTestPeer peer(chain().consensus_hash(), peer_id, peer_id * 7);
		if (!peer.connect(port) || !peer.handshake()) {
			state.SkipWithError("handshake failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------------------------------
// Share exchange

class EasyHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void*, size_t, uint64_t, const hash&, hash& result, bool, uint32_t) override
	{
		result = hash();
		result.h[0] = 1;
		return true;
	}
};

class EasyHost : public TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<EasyHasher*>(&m_easy); }
	EasyHasher m_easy;
};

std::string chain_config(int64_t window)
{
	return "{\"name\":\"p2p-bench\",\"pplns_window\":" + std::to_string(window) + ",\"block_time\":10}";
}

// A side chain with its own fake node; the server is started on demand.
struct BenchNode
{
	BenchNode(const std::string& config_json, const TestHost* records)
	{
		config.reset(new TempConfigFile(config_json));
		host.m_params.m_sidechainConfig = config->path();
		host.m_params.m_blockCache = false;
		host.m_params.m_maxIncomingLocalhostPeers = 450;
		if (records) {
			std::lock_guard<std::mutex> lock(records->m_lock);
			host.m_byHeight = records->m_byHeight;
			host.m_minerData = records->m_minerData;
		}
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
	}
	~BenchNode() { server.reset(); }

	void start()
	{
		Params p = host.m_params;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		server.reset(new P2PServer(*chain, p, &host));
	}

	hash tip_id() const
	{
		const PoolBlock* t = chain->chain_tip();
		return t ? t->m_sidechainId : hash();
	}

	EasyHost host;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<P2PServer> server;
};

// n shares on a source chain, miners cycling through `wallets` wallets, `spacing` seconds apart and ending now.
std::vector<PoolBlock> build_shares(BenchNode& src, size_t n, uint32_t wallets, uint64_t spacing = 10)
{
	ShareFactory f(*src.chain, src.host);
	const uint64_t start = static_cast<uint64_t>(wall_seconds()) - spacing * (n + 5);
	f.m_startTimestamp = start;
	std::vector<PoolBlock> out;
	out.reserve(n);
	const PoolBlock* parent = nullptr;
	for (size_t i = 0; i < n; ++i) {
		ShareFactory::Options o;
		o.miner = &f.wallet(static_cast<uint32_t>(i % wallets));
		o.timestamp = start + spacing * i;
		out.push_back(f.make_share(parent, o));
		src.chain->add_block(out.back());
		parent = src.chain->block_by_id(out.back().m_sidechainId);
	}
	std::lock_guard<std::mutex> lock(src.host.m_lock);
	src.host.m_minerData.height = out.back().m_mainchainHeight;
	src.host.m_minerData.prev_id = out.back().m_prevId;
	return out;
}

std::vector<uint8_t> broadcast_message(const PoolBlock& b)
{
	std::vector<uint8_t> blob = b.serialize_main_part();
	const std::vector<uint8_t> side = b.serialize_side_part();
	blob.insert(blob.end(), side.begin(), side.end());
	std::vector<uint8_t> m(5 + blob.size());
	m[0] = 5;
	const uint32_t n = static_cast<uint32_t>(blob.size());
	memcpy(m.data() + 1, &n, 4);
	memcpy(m.data() + 5, blob.data(), blob.size());
	return m;
}

LogCapture* g_debugLog = nullptr;

// One broadcast per iteration, from 40 peers in turn (each stays inside its rate windows); the time ends when the
// side chain holds the share.
void BM_BroadcastToShareAdded(benchmark::State& state)
{
	const size_t iterations = 360;
	if (getenv("P2P_BENCH_DEBUG")) g_debugLog = new LogCapture(); else log::GLOBAL_LOG_LEVEL = 0;
	BenchNode src(chain_config(60), nullptr);
	// Broadcasts older than 30 minutes are dropped: four seconds apart keeps all of them recent.
	const std::vector<PoolBlock> shares = build_shares(src, iterations + 1, 20, 4);

	BenchNode dst(chain_config(60), &src.host);
	// The first share is held already, so every broadcast share has its parent and is verified at once.
	{
		std::vector<hash> missing;
		PoolBlock first = shares[0];
		dst.chain->add_external_block(first, missing);
	}
	dst.start();

	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (int i = 0; i < 40; ++i) {
		const std::string ip = "127.0.0." + std::to_string(2 + i);
		peers.emplace_back(new P2PTestPeer(dst.server->consensus_id(), 5000 + i));
		if (!peers.back()->connect(dst.server->listen_port(), ip.c_str()) || !peers.back()->handshake()) {
			state.SkipWithError("handshake failed");
			return;
		}
	}

	size_t next = 1;
	for (auto _ : state) {
		if (next >= shares.size()) {
			state.SkipWithError("out of shares");
			break;
		}
		const PoolBlock& b = shares[next];
		peers[next % peers.size()]->send(broadcast_message(b));
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!dst.chain->block_by_id(b.m_sidechainId)) {
			if (std::chrono::steady_clock::now() > deadline) {
				if (getenv("P2P_BENCH_DEBUG")) { fprintf(stderr, "%s\n", g_debugLog->text().c_str()); }
				state.SkipWithError("share not added");
				return;
			}
			std::this_thread::yield();
		}
		++next;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastToShareAdded)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(360);

// A late node catches up from a node holding `n` shares (window and wallets from the arguments): shares fetched
// per second over loopback, against the side chain's own add speed for the same shares (add_external_block in
// chain order into a fresh side chain).
void BM_CatchUp(benchmark::State& state)
{
	log::GLOBAL_LOG_LEVEL = 0;
	const int64_t window = state.range(0);
	const uint32_t wallets = static_cast<uint32_t>(state.range(1));
	const size_t n = static_cast<size_t>(window) * 2 + 40;

	BenchNode src(chain_config(window), nullptr);
	const std::vector<PoolBlock> shares = build_shares(src, n, wallets);
	src.start();

	double fetched = 0, net_seconds = 0, local_seconds = 0, reverse_seconds = 0;
	for (auto _ : state) {
		BenchNode late(chain_config(window), &src.host);
		late.start();
		const auto t0 = std::chrono::steady_clock::now();
		CallOnLoop(late.server->get_loop(), [&]() { late.server->connect_to_peer(false, "127.0.0.1", src.server->listen_port()); });
		const auto deadline = t0 + std::chrono::seconds(600);
		while (late.tip_id() != src.tip_id()) {
			if (std::chrono::steady_clock::now() > deadline) {
				state.SkipWithError("no catch-up");
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		net_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		size_t held;
		{
			ReadLock lock(*late.chain->index_lock());
			held = late.chain->blocks_by_id().size();
		}
		fetched += static_cast<double>(held);

		// The same number of newest shares, added by the side chain itself in chain order.
		BenchNode local(chain_config(window), &src.host);
		const auto t1 = std::chrono::steady_clock::now();
		for (size_t i = shares.size() - held; i < shares.size(); ++i) {
			PoolBlock b = shares[i];
			std::vector<hash> missing;
			local.chain->add_external_block(b, missing);
		}
		local_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

		// Newest first, as a catch-up receives them: the side chain's own cost of that order.
		BenchNode reverse(chain_config(window), &src.host);
		const auto t2 = std::chrono::steady_clock::now();
		for (size_t i = shares.size(); i-- > shares.size() - held;) {
			PoolBlock b = shares[i];
			std::vector<hash> missing;
			reverse.chain->add_external_block(b, missing);
		}
		reverse_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
	}
	state.counters["shares"] = fetched / static_cast<double>(state.iterations());
	state.counters["catchup_shares_per_s"] = fetched / net_seconds;
	state.counters["local_add_shares_per_s"] = fetched / local_seconds;
	state.counters["local_newest_first_shares_per_s"] = fetched / reverse_seconds;
	state.counters["ratio"] = (fetched / local_seconds) / (fetched / net_seconds);
}
BENCHMARK(BM_CatchUp)->Args({ 60, 60 })->Args({ 360, 360 })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();

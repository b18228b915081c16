// Monero block relay: how long a complete Monero block sent by a peer takes from its arrival to the submit_block
// request at the daemon (receipt checks, the 90 % proof-of-work check with real RandomX on VM slot 2, the submit
// queue), in light mode and, with QUORIX_BENCH_FULL=1 (2 GiB dataset built first), in full mode; and a burst of
// blocks from one peer: the time until the last one reaches the daemon, how many waited in the check queue at
// most and how many were turned away.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/hex.h"
#include "support/merge_mining_server.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using Clock = std::chrono::steady_clock;

// Block 300 of a regtest chain as monerod's get_block returned it: a 43-byte header (nonce in its last 4 bytes), an
// 87-byte miner transaction unlocking at 360, no other transactions.
const char BLOCK_300[] =
	"1010bb91f6d8066cdc8ce1528d453c51c6255eb07c2d35e1140eccc5c3c8e595a012841b1603aa0000000002e80201ffac02018594dd92b5ff"
	"07035cf16e5b95b1bb6f3900351bb6dcf9215b3d249ac17dd0669f34e477550ffd7741240136b7c7153bcfe199fc13d4c6e9f554043b400aa"
	"2a9d36377b667eca05d7122780201000000";
constexpr uint32_t HEADER_SIZE = 43;
constexpr uint32_t MINER_TX_SIZE = 87;

const char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

// The whole MONERO_BLOCK_BROADCAST message of block 300 with another nonce, so that every block sent is new to the
// server (its key is a hash of the block).
std::vector<uint8_t> broadcast_message(uint32_t nonce)
{
	std::vector<uint8_t> block = from_hex_vec(BLOCK_300);
	memcpy(block.data() + HEADER_SIZE - 4, &nonce, 4);

	const uint32_t payload_size = static_cast<uint32_t>(block.size()) + 8;
	std::vector<uint8_t> m{ static_cast<uint8_t>(MessageId::MONERO_BLOCK_BROADCAST) };
	const uint32_t words[3] = { payload_size, HEADER_SIZE, MINER_TX_SIZE };
	const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
	m.insert(m.end(), w, w + sizeof(words));
	m.insert(m.end(), block.begin(), block.end());
	return m;
}

class RelayHost : public TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return m_rx.get(); }
	std::unique_ptr<RandomX_Hasher> m_rx;
};

struct RelayServer : public P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	~RelayServer() override { shutdown(); }

	size_t pending_checks()
	{
		size_t n = 0;
		on_loop([&]() { n = monero_checks_pending(); });
		return n;
	}
};

// A node at Monero height 300 whose record there says difficulty 1 (so every real hash meets 90 % of it), seed
// block 0 known and keyed into a real RandomX hasher, a P2P server, a fake daemon and one ready peer on 127.0.0.2.
struct Relay
{
	explicit Relay(bool light)
	{
		config.reset(new TempConfigFile(CHAIN_CONFIG));
		host.m_params.m_sidechainConfig = config->path();
		host.m_params.m_blockCache = false;
		host.m_params.m_lightMode = light;
		host.m_params.m_hosts.resize(1);
		host.m_params.m_hosts[0].m_address = "127.0.0.1";
		host.m_params.m_hosts[0].m_rpcPort = static_cast<uint32_t>(daemon.port());
		host.m_minerData.height = 300;
		host.m_minerData.difficulty = difficulty_type(1, 0);
		host.add_chain_main(0, difficulty_type(1, 0));
		host.add_chain_main(300, difficulty_type(1, 0));
		daemon.set_reply("submit_block", MergeMiningTestServer::result("{\"status\":\"OK\"}"));

		ChainMain seed;
		host.get_chain_main_by_height(0, seed);
		host.m_rx.reset(new RandomX_Hasher(&host));
		if (light) {
			host.m_rx->set_seed(seed.id);
		}
		else {
			// The dataset is built once the previous seed is known.
			std::thread t([&]() { host.m_rx->set_seed(seed.id); });
			while (host.m_rx->seed_counter() == 0) {
				std::this_thread::yield();
			}
			hash old = seed.id;
			old.h[0] ^= 1;
			host.m_rx->set_old_seed(old);
			t.join();
		}

		chain.reset(new SideChain(&host, NetworkType::Mainnet));
		Params p = host.m_params;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		p.set_data_dir(fresh_data_dir());
		server.reset(new RelayServer(*chain, p, &host));

		peer.reset(new P2PTestPeer(server->consensus_id(), 1));
		ok = ready(*peer);
	}

	~Relay()
	{
		peer.reset();
		server.reset();
		chain.reset();
		host.m_rx.reset();
	}

	// Handshake, an empty tip answer, a 1.4 version entry and a listen port, as a peer that may receive relays.
	bool ready(P2PTestPeer& p)
	{
		if (!p.connect(server->listen_port(), "127.0.0.2") || !p.handshake()) return false;
		if (!p.send({ 4, 0, 0, 0, 0 })) return false;
		if (p.recv(1) != std::string(1, '\x06')) return false;
		std::vector<uint8_t> answer{ 7, 1, 0 };
		const uint32_t words[4] = { P2PServer::PROTOCOL_VERSION, P2PServer::SOFTWARE_VERSION, 0, 0xFFFFFFFF };
		const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
		answer.insert(answer.end(), w, w + 16);
		answer.push_back(0xFF);
		answer.push_back(0xFF);
		return p.send(answer) && p.send(p2p_listen_port_message(37889));
	}

	// Mean time of one real hash on the relay's VM slot, for comparison with the whole path.
	double hash_ms(uint32_t n)
	{
		const std::vector<uint8_t> blob(76, 0x5A);
		ChainMain seed;
		host.get_chain_main_by_height(0, seed);
		hash result;
		const Clock::time_point t0 = Clock::now();
		for (uint32_t i = 0; i < n; ++i) {
			host.m_rx->calculate(blob.data(), blob.size(), 300, seed.id, result, false, 2);
		}
		return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
	}

	RelayHost host;
	MergeMiningTestServer daemon;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<RelayServer> server;
	std::unique_ptr<P2PTestPeer> peer;
	bool ok = false;
	uint32_t nonce = 0;
};

Relay* relay(bool light)
{
	log::GLOBAL_LOG_LEVEL.store(0);
	if (light) {
		static Relay* r = new Relay(true);
		return r;
	}
	const char* e = getenv("QUORIX_BENCH_FULL");
	if (!e || (e[0] != '1')) {
		return nullptr;
	}
	static Relay* r = new Relay(false);
	return r->host.m_rx->dataset() ? r : nullptr;
}

// Arg: 1 light mode, 0 full mode. One block per iteration, from the peer's send to the daemon's receipt of it.
void BM_RelayedBlockCheck(benchmark::State& state)
{
	Relay* r = relay(state.range(0) != 0);
	if (!r) {
		state.SkipWithError("full mode needs QUORIX_BENCH_FULL=1 and 2 GiB for the dataset");
		return;
	}
	if (!r->ok) {
		state.SkipWithError("the peer did not get ready");
		return;
	}

	for (auto _ : state) {
		const std::vector<uint8_t> m = broadcast_message(++r->nonce);
		const size_t before = r->daemon.count("submit_block");
		const Clock::time_point t0 = Clock::now();
		if (!r->peer->send(m) || !r->daemon.wait_count("submit_block", before + 1, 60000)) {
			state.SkipWithError("the block did not reach the daemon");
			break;
		}
		const Clock::time_point t1 = r->daemon.times("submit_block")[before];
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.counters["hash_ms"] = r->hash_ms(20);
}

// Arg 0: light (1) or full (0) mode; arg 1: blocks in the burst, all written at once by one peer. The time runs until
// the last accepted block reaches the daemon.
void BM_RelayedBlockBurst(benchmark::State& state)
{
	Relay* r = relay(state.range(0) != 0);
	if (!r) {
		state.SkipWithError("full mode needs QUORIX_BENCH_FULL=1 and 2 GiB for the dataset");
		return;
	}
	if (!r->ok) {
		state.SkipWithError("the peer did not get ready");
		return;
	}
	const uint32_t burst = static_cast<uint32_t>(state.range(1));

	size_t peak = 0;
	size_t accepted = 0;
	double seconds = 0;
	for (auto _ : state) {
		std::vector<uint8_t> all;
		for (uint32_t i = 0; i < burst; ++i) {
			const std::vector<uint8_t> m = broadcast_message(++r->nonce);
			all.insert(all.end(), m.begin(), m.end());
		}
		const size_t before = r->daemon.count("submit_block");
		const size_t seen_before = r->server->monero_seen_count();
		const Clock::time_point t0 = Clock::now();
		if (!r->peer->send(all)) {
			state.SkipWithError("send failed");
			break;
		}
		// Every block is read before the first check ends (a light hash takes milliseconds), so the keys recorded
		// say how many were queued; the rest were turned away.
		if (!wait_until([&]() { return r->server->monero_seen_count() - seen_before >= std::min<size_t>(burst, P2PServer::MAX_MONERO_CHECKS); }, 60000)) {
			state.SkipWithError("the burst was not read");
			break;
		}
		const size_t queued = r->server->monero_seen_count() - seen_before;
		while (r->daemon.count("submit_block") < before + queued) {
			peak = std::max(peak, r->server->pending_checks());
			if (std::chrono::duration<double>(Clock::now() - t0).count() > 120) {
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		if (r->daemon.count("submit_block") < before + queued) {
			state.SkipWithError("the queued blocks did not all reach the daemon");
			break;
		}
		accepted = queued;
		const Clock::time_point t1 = r->daemon.times("submit_block")[before + queued - 1];
		seconds += std::chrono::duration<double>(t1 - t0).count();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.counters["queued"] = static_cast<double>(accepted);
	state.counters["turned_away"] = static_cast<double>(burst - accepted);
	state.counters["peak_pending"] = static_cast<double>(peak);
	if (accepted) {
		state.counters["per_block_ms"] = seconds * 1e3 / (static_cast<double>(accepted) * static_cast<double>(state.iterations()));
	}
}

} // namespace

BENCHMARK(BM_RelayedBlockCheck)->ArgName("light")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_RelayedBlockBurst)->ArgNames({ "light", "blocks" })->Args({ 1, 60 })->Args({ 1, 64 })->Args({ 0, 60 })->Args({ 0, 64 })
	->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();

// A new node catching up with a peer over a link with a round trip of 0, 50 and 200 ms: node A holds a chain of 600
// shares (window 200, so a new node fetches the ~420 its side chain keeps); node B starts empty and dials A through a
// relay that delays each direction by half the round trip. Measured at the relay: the time from the dial until B's
// tip is A's (B holds and has verified the chain), the shares per round trip once the walk is under way (from the
// 20th share to the last), B's block requests per share and the bytes A sent per byte of the shares themselves.
// "Quorix": A speaks protocol 1.5; "1.4 peer": A announces 1.4 and answers as a node without it does. The shares'
// proofs of work pass at once, or (second argument 1) after a real light-mode RandomX hash each on B's own hasher,
// as a light-mode node checks them. "Two Quorix peers": a second node holding the same shares serves too.
#include "log.h"
#include "p2p_server.h"
#include "support/p2p_relay.h"
#include "support/p2p_share_nodes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace quorix;
using namespace quorix::test;

namespace {

constexpr char CATCH_UP_CONFIG[] = "{\"name\":\"bench-catch-up\",\"pplns_window\":200,\"block_time\":10}";
constexpr size_t CHAIN_LENGTH = 600;

struct Source
{
	Source() : node(nullptr, CATCH_UP_CONFIG), builder(node) { grow_recent_chain(node, builder, CHAIN_LENGTH); }

	Node node;
	ChainBuilder builder;
};

Source& source()
{
	static Source* s = [] {
		Source* p = new Source();
		p->node.start();
		return p;
	}();
	return *s;
}

// A second node with a copy of every share the first holds, lowest first.
Node& second_source()
{
	static Node* n = [] {
		Source& a = source();
		Node* b = new Node(&a.node.host, CATCH_UP_CONFIG);
		std::vector<PoolBlock> shares;
		{
			ReadLock lock(*a.node.chain->index_lock());
			for (const auto& it : a.node.chain->blocks_by_id()) shares.push_back(*it.second);
		}
		std::sort(shares.begin(), shares.end(), [](const PoolBlock& x, const PoolBlock& y) { return x.m_sidechainHeight < y.m_sidechainHeight; });
		for (const PoolBlock& share : shares) b->chain->add_block(share);
		b->start();
		return b;
	}();
	return *n;
}

// A light-mode hasher as the node has, keyed once.
RandomX_Hasher& light_hasher()
{
	static TestHost* host = [] {
		TestHost* h = new TestHost();
		h->m_params.m_lightMode = true;
		return h;
	}();
	static RandomX_Hasher* hasher = [] {
		RandomX_Hasher* r = new RandomX_Hasher(host);
		hash seed;
		seed.h[0] = 7;
		r->set_seed(seed);
		return r;
	}();
	return *hasher;
}

void catch_up(benchmark::State& state, uint32_t protocol_version, bool two_peers = false)
{
	const uint32_t rtt = static_cast<uint32_t>(state.range(0));
	const bool light_pow = state.range(1) != 0;
	Source& a = source();
	a.node.server->on_loop([&]() { a.node.server->set_protocol_version_for_tests(protocol_version); });
	Node* a2 = two_peers ? &second_source() : nullptr;
	if (a2 && (a2->tip_id() != a.node.tip_id())) {
		state.SkipWithError("the second node does not hold the chain");
		return;
	}

	double seconds = 0;
	P2PRelay::Counts counts;
	uint64_t ancestor_requests = 0;
	uint64_t started = 0;
	for (auto _ : state) {
		Node b(&a.node.host, CATCH_UP_CONFIG);
		if (light_pow) {
			b.host.m_easy.m_cost = &light_hasher();
			b.host.m_easy.m_costSeed.h[0] = 7;
		}
		b.start();
		P2PRelay relay(a.node.port(), rtt / 2);
		std::unique_ptr<P2PRelay> relay2(a2 ? new P2PRelay(a2->port(), rtt / 2) : nullptr);
		started = P2PRelay::now_ms();
		if (!b.server->connect_to("127.0.0.1", relay.port()) || (relay2 && !b.server->connect_to("127.0.0.1", relay2->port()))) {
			state.SkipWithError("dial failed");
			return;
		}
		const hash tip = a.node.tip_id();
		if (!wait_until([&]() { return b.tip_id() == tip; }, 600000)) {
			state.SkipWithError("B did not catch up");
			return;
		}
		seconds = static_cast<double>(P2PRelay::now_ms() - started) / 1e3;
		state.SetIterationTime(seconds);
		// What is still on its way (the last requests below the chain B keeps) is counted too.
		std::this_thread::sleep_for(std::chrono::milliseconds(rtt + 100));
		counts = relay.counts();
		if (relay2) {
			// Both links as one: requests and bytes add up, each share counted once, the times merged.
			const P2PRelay::Counts c2 = relay2->counts();
			for (int i = 0; i < 256; ++i) {
				counts.from_dialer.messages[i] += c2.from_dialer.messages[i];
			}
			P2PRelay::Direction& d = counts.to_dialer;
			d.bytes += c2.to_dialer.bytes;
			d.empty_answers += c2.to_dialer.empty_answers;
			for (const hash& h : c2.to_dialer.answered) {
				if (d.answered.insert(h).second) {
					d.distinct_share_bytes += c2.to_dialer.distinct_share_bytes / std::max<size_t>(c2.to_dialer.answered.size(), 1);
				}
			}
			d.share_times.insert(d.share_times.end(), c2.to_dialer.share_times.begin(), c2.to_dialer.share_times.end());
			std::sort(d.share_times.begin(), d.share_times.end());
			state.counters["second_peer_shares"] = static_cast<double>(c2.to_dialer.answered.size());
		}
		ancestor_requests = b.server->ancestor_requests_sent();
		b.server.reset();
	}

	const P2PRelay::Direction& up = counts.from_dialer;
	const P2PRelay::Direction& down = counts.to_dialer;
	const double shares = static_cast<double>(down.answered.size());
	const double requests = static_cast<double>(up.messages[static_cast<uint8_t>(MessageId::BLOCK_REQUEST)]);
	state.counters["shares"] = shares;
	state.counters["requests_per_share"] = requests / std::max(shares, 1.0);
	state.counters["empty_answers"] = static_cast<double>(down.empty_answers);
	state.counters["bytes_per_share_byte"] = static_cast<double>(down.bytes) / std::max(static_cast<double>(down.distinct_share_bytes), 1.0);
	state.counters["share_bytes_avg"] = static_cast<double>(down.distinct_share_bytes) / std::max(shares, 1.0);
	state.counters["ancestor_requests"] = static_cast<double>(ancestor_requests);
	const std::vector<uint64_t>& t = down.share_times;
	if ((rtt > 0) && (t.size() > 40)) {
		const double span = static_cast<double>(t.back() - t[19]);
		state.counters["shares_per_rtt"] = static_cast<double>(t.size() - 20) * rtt / std::max(span, 1.0);
		state.counters["first_20_s"] = static_cast<double>(t[19] - started) / 1e3;
	}
}

void BM_CatchUp_Quorix(benchmark::State& state) { catch_up(state, P2PServer::PROTOCOL_VERSION); }
void BM_CatchUp_Peer14(benchmark::State& state) { catch_up(state, P2PServer::MONERO_BLOCK_PROTOCOL_VERSION); }
void BM_CatchUp_TwoQuorixPeers(benchmark::State& state) { catch_up(state, P2PServer::PROTOCOL_VERSION, true); }

} // namespace

BENCHMARK(BM_CatchUp_Quorix)->Args({ 0, 0 })->Args({ 50, 0 })->Args({ 200, 0 })->Args({ 0, 1 })->Args({ 50, 1 })->Args({ 200, 1 })
	->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUp_TwoQuorixPeers)->Args({ 200, 0 })->Args({ 200, 1 })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUp_Peer14)->Args({ 0, 0 })->Args({ 50, 0 })->Args({ 200, 0 })->Args({ 0, 1 })->Args({ 200, 1 })
	->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	// As the node sizes it: the shares are checked on libuv's workers.
	setenv("UV_THREADPOOL_SIZE", "8", 0);
	log::GLOBAL_LOG_LEVEL.store(0);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

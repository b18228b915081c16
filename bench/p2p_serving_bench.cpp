// What the serving budgets cost the P2P loop: the check and the payment of one request with n sources known; the same
// for an earning source past the spent budget of all peers; a request that waits in its peer's queue and is answered
// at the tick; a new source's first answer when the table is full of sources that all owe (the worst case: a flood
// from ever new addresses); and the timer's estimate of the chain's bytes over a main-chain side chain (4,337 shares).
#include "p2p_server_serving.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace quorix;

namespace {

P2PServing::Source source(uint32_t i)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = 10;
	memcpy(ip.data + 13, &i, 3);
	return P2PServing::address_source(ip);
}

// A request of each of n sources in turn: checked, then paid.
void check_and_pay(benchmark::State& state, P2PServing& s, uint32_t n)
{
	uint64_t now = 0;
	uint32_t next = 0;
	for (auto _ : state) {
		const P2PServing::Source src = source(next++ % n);
		now += 10;
		benchmark::DoNotOptimize(s.check(src, now));
		s.pay(src, 450, now);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ServingRequest(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	for (uint32_t i = 0; i < n; ++i) {
		s.pay(source(i), 1000, 0);
	}
	check_and_pay(state, s, n);
}

// Past the server's budget: the earned table is asked, and the answer paid into the earners' budget too.
void BM_ServingEarnedRequest(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	s.pay(source(n), s.server_budget() * 1000, 0);
	for (uint32_t i = 0; i < n; ++i) {
		s.note_earned(source(i), 0);
		s.pay(source(i), 1000, 0);
	}
	check_and_pay(state, s, n);
}

// A BLOCK_REQUEST into its peer's queue, and out of it with the check that lets it go.
void BM_ServingQueuedRequest(benchmark::State& state)
{
	P2PServing s;
	// Room for any run: every request is let go.
	s.set_chain_bytes(UINT64_C(1) << 40);
	P2PServing::RequestQueue queue;
	uint8_t id[32] = {};
	uint64_t now = 0;
	for (auto _ : state) {
		++id[0];
		queue.push(3, id, sizeof(id));
		now += 10;
		if (s.check(source(0), now) == P2PServing::Verdict::Serve) {
			const P2PServing::RequestQueue::Request r = queue.front();
			queue.pop();
			benchmark::DoNotOptimize(r.payload[0]);
			s.pay(source(0), 450, now);
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ServingNewSourceAtAFullTable(benchmark::State& state)
{
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	uint32_t next = 0;
	for (; next < P2PServing::MAX_SOURCES; ++next) {
		s.pay(source(next), 1000000 + next, 0);
	}
	for (auto _ : state) {
		s.pay(source(next), 1000000 + next, 0);
		++next;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.counters["sources"] = static_cast<double>(s.sources());
}

// The side chain of the main chain as the node keeps it: its prune depth in shares (outputs left out: the estimate
// reads their count only).
void BM_ChainBytesEachTick(benchmark::State& state)
{
	test::TestSideChain sc;
	test::ShareFactory f(*sc.chain, sc.host);
	const std::vector<PoolBlock*> chain = f.build_chain(static_cast<size_t>(state.range(0)), 1, false);
	for (auto _ : state) {
		uint64_t bytes = 0;
		{
			ReadLock lock(*sc.chain->index_lock());
			for (const auto& it : sc.chain->blocks_by_id()) {
				bytes += P2PServing::estimated_share_bytes(*it.second);
			}
		}
		benchmark::DoNotOptimize(bytes);
	}
	state.counters["shares"] = static_cast<double>(chain.size());
}

} // namespace

BENCHMARK(BM_ServingRequest)->Arg(1)->Arg(450)->Arg(4096);
BENCHMARK(BM_ServingEarnedRequest)->Arg(1)->Arg(60)->Arg(static_cast<int64_t>(P2PServing::MAX_EARNED_SOURCES));
BENCHMARK(BM_ServingQueuedRequest);
BENCHMARK(BM_ServingNewSourceAtAFullTable);
BENCHMARK(BM_ChainBytesEachTick)->Arg(4337)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

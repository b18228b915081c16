// How fast a node catches up with the side chain: verifying one share whose miner transaction pays a 2,000-wallet
// window (with an empty and with a warm key-derivation cache), adding a whole 2,160-share chain from scratch, and
// a late node catching up a full window of 1,000-wallet shares on 1, 2 and 8 cores.
#include "key_cache.h"
#include "log.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "thread_pool.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

// Reproduces a built-in consensus-ID input (window 2160): no RandomX cache is needed to start the side chain.
const char BUILTIN_CONFIG[] = "{\"name\":\"default\",\"min_diff\":100000}";

// 1,999 shares by distinct wallets, then one share (held unverified) that pays all 2,000 of them.
struct WideWindow
{
	WideWindow() : t(BUILTIN_CONFIG), f(*t.chain, t.host)
	{
		const PoolBlock* parent = nullptr;
		for (uint32_t i = 0; i < 1999; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(i);
			o.compute_outputs = false;
			parent = f.insert(f.make_share(parent, o));
		}
		ShareFactory::Options o;
		o.miner = &f.wallet(1999);
		PoolBlock b = f.make_share(parent, o);
		PoolBlock* copy = new PoolBlock(b);
		t.chain->insert_block_for_tests(copy);
		target = t.chain->block_by_id(b.m_sidechainId);
	}

	TestSideChain t;
	ShareFactory f;
	PoolBlock* target = nullptr;
};

WideWindow& wide_window()
{
	static WideWindow* w = new WideWindow();
	return *w;
}

void verify_once(WideWindow& w, benchmark::State& state)
{
	w.target->m_verified = false;
	w.target->m_invalid = false;
	{
		WriteLock lock(*w.t.chain->index_lock());
		w.t.chain->verify(w.target);
	}
	if (!w.target->m_verified || w.target->m_invalid) {
		state.SkipWithError("the share did not verify");
	}
}

void BM_VerifyShare2000Outputs_ColdCache(benchmark::State& state)
{
	create_key_derivation_cache();
	WideWindow& w = wide_window();
	if (w.target->m_outputKeys.size() != 2000) {
		state.SkipWithError("unexpected window size");
		return;
	}
	for (auto _ : state) {
		state.PauseTiming();
		g_keyDerivationCache->clear(0);
		state.ResumeTiming();
		verify_once(w, state);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_VerifyShare2000Outputs_WarmCache(benchmark::State& state)
{
	create_key_derivation_cache();
	WideWindow& w = wide_window();
	verify_once(w, state);
	for (auto _ : state) {
		verify_once(w, state);
	}
	state.SetItemsProcessed(state.iterations());
}

// A 2,160-share chain mined by 30 wallets, added in order to a new side chain each iteration.
void BM_AddChain2160FromScratch(benchmark::State& state)
{
	create_key_derivation_cache();
	static std::vector<PoolBlock>* made = [] {
		auto* v = new std::vector<PoolBlock>();
		TestSideChain a(BUILTIN_CONFIG);
		ShareFactory f(*a.chain, a.host);
		const PoolBlock* parent = nullptr;
		for (uint32_t i = 0; i < 2160; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(i % 30);
			v->push_back(f.make_share(parent, o));
			a.chain->add_block(v->back());
			parent = a.chain->block_by_id(v->back().m_sidechainId);
		}
		return v;
	}();

	for (auto _ : state) {
		state.PauseTiming();
		g_keyDerivationCache->clear(0);
		auto t = std::make_unique<TestSideChain>(BUILTIN_CONFIG);
		// Every share of the chain is mined on the same Monero height: one record covers its PPLNS weight limit.
		const uint64_t h = made->front().m_mainchainHeight;
		t->host.add_chain_main((h <= 64) ? 0 : ((h - 65) & ~static_cast<uint64_t>(2047)), difficulty_type(1000000000000ULL, 0));
		state.ResumeTiming();

		for (const PoolBlock& b : *made) {
			t->chain->add_block(b);
		}

		state.PauseTiming();
		if (!t->chain->chain_tip() || (t->chain->chain_tip()->m_sidechainId != made->back().m_sidechainId)) {
			state.SkipWithError("the chain did not end on its last share");
		}
		t.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(made->size()));
}

// A late node catching up: the chain arrives newest first, as the P2P path asks for each missing parent, and is
// verified when the share deep enough to anchor it arrives. The top 2,160 shares (one PPLNS window, the ones whose
// payouts are checked) each pay 1,000 distinct wallets and sit on their own Monero block, so no two of them share a
// transaction key: every output is derived from a cold cache. Below them lie 2,166 shares without outputs, whose
// payouts the rules no longer check.
constexpr uint64_t CATCH_UP_WINDOW = 2160;
constexpr uint32_t CATCH_UP_WALLETS = 1000;

const std::vector<PoolBlock>& catch_up_chain()
{
	static std::vector<PoolBlock>* made = [] {
		auto* v = new std::vector<PoolBlock>();
		TestSideChain a(BUILTIN_CONFIG);
		ShareFactory f(*a.chain, a.host);
		const uint64_t n = CATCH_UP_WINDOW * 2 + 6;
		v->reserve(n);
		const PoolBlock* parent = nullptr;
		for (uint64_t i = 0; i < n; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(static_cast<uint32_t>(i % CATCH_UP_WALLETS));
			o.mainchain_height = f.m_startMainchainHeight + i;
			o.compute_outputs = (i + CATCH_UP_WINDOW >= n);
			v->push_back(f.make_share(parent, o));
			parent = f.insert(v->back());
		}
		return v;
	}();
	return *made;
}

// Pins the calling thread, and so every thread it starts from now on, to the first n cores it may run on.
bool pin_to_cores(uint32_t n, cpu_set_t& saved)
{
	if (sched_getaffinity(0, sizeof(saved), &saved) != 0) {
		return false;
	}
	cpu_set_t set;
	CPU_ZERO(&set);
	uint32_t k = 0;
	for (int cpu = 0; (cpu < CPU_SETSIZE) && (k < n); ++cpu) {
		if (CPU_ISSET(cpu, &saved)) {
			CPU_SET(cpu, &set);
			++k;
		}
	}
	return (k == n) && (sched_setaffinity(0, sizeof(set), &set) == 0);
}

// Processor seconds of every thread of the process so far.
double process_cpu_seconds()
{
	rusage u;
	getrusage(RUSAGE_SELF, &u);
	return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Arg: threads; the process's new threads run on as many cores. Counter cpu_s: processor seconds all threads
// spent in the timed part, which a shared machine disturbs less than the wall-clock time; longest_add_s: the
// longest single add_block, the one whose share is deep enough to anchor the chain and so verifies the window
// (less what the pre-calculation derived while the shares arrived).
void BM_CatchUp2160Window(benchmark::State& state)
{
	const uint32_t threads = static_cast<uint32_t>(state.range(0));
	create_key_derivation_cache();
	const std::vector<PoolBlock>& made = catch_up_chain();

	cpu_set_t saved;
	if (!pin_to_cores(threads, saved)) {
		state.SkipWithError("not enough cores to pin to");
		return;
	}

	double cpu_seconds = 0;
	double longest_seconds = 0;
	for (auto _ : state) {
		state.PauseTiming();
		g_keyDerivationCache->clear(0);
		// The pool outlives the side chain, whose pre-calculation thread uses it.
		auto pool = std::make_unique<ThreadPool>();
		auto t = std::make_unique<TestSideChain>(BUILTIN_CONFIG);
		t->chain->set_batch_threads(pool.get(), threads);
		for (const PoolBlock& b : made) {
			ChainMain data;
			const uint64_t seed_height = randomx_seed_height(b.m_mainchainHeight);
			if (!t->host.get_chain_main_by_height(seed_height, data)) {
				t->host.add_chain_main(seed_height, difficulty_type(1000000000000ULL, 0));
			}
		}
		const double cpu0 = process_cpu_seconds();
		state.ResumeTiming();

		double longest = 0;
		for (size_t i = made.size(); i-- > 0;) {
			const auto t0 = std::chrono::steady_clock::now();
			t->chain->add_block(made[i]);
			longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		}
		longest_seconds += longest;

		state.PauseTiming();
		cpu_seconds += process_cpu_seconds() - cpu0;
		if (!t->chain->chain_tip() || (t->chain->chain_tip()->m_sidechainId != made.back().m_sidechainId)) {
			state.SkipWithError("the chain did not end on its last share");
		}
		t.reset();
		pool.reset();
		state.ResumeTiming();
	}

	sched_setaffinity(0, sizeof(saved), &saved);
	state.counters["cpu_s"] = benchmark::Counter(cpu_seconds, benchmark::Counter::kAvgIterations);
	state.counters["longest_add_s"] = benchmark::Counter(longest_seconds, benchmark::Counter::kAvgIterations);
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(CATCH_UP_WINDOW));
}

} // namespace

BENCHMARK(BM_CatchUp2160Window)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_VerifyShare2000Outputs_ColdCache)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VerifyShare2000Outputs_WarmCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddChain2160FromScratch)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
	log::GLOBAL_LOG_LEVEL.store(0);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

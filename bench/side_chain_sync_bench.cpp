// How fast a node catches up with the side chain: verifying one share whose miner transaction pays a 2,000-wallet
// window (with an empty and with a warm key-derivation cache), and adding a whole 2,160-share chain from scratch.
#include "key_cache.h"
#include "log.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "util.h"

#include <benchmark/benchmark.h>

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

} // namespace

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

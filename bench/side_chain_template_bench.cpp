// Side data of a new block template on a full 2,160-share window with uncle candidates: runs for every template
// update (each new tip and each new Monero block), under the side chain's index lock.
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

// Reproduces a built-in consensus-ID input (window 2160): no RandomX cache is needed to start the side chain.
const char BUILTIN_CONFIG[] = "{\"name\":\"default\",\"min_diff\":100000}";

struct FullWindow
{
	FullWindow() : t(BUILTIN_CONFIG), f(*t.chain, t.host)
	{
		const PoolBlock* parent = nullptr;
		const PoolBlock* grandparent = nullptr;
		for (uint32_t i = 0; i < 2160; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(i % 100);
			o.compute_outputs = false;
			grandparent = parent;
			parent = f.insert(f.make_share(parent, o));
		}
		// Three siblings of the tip: uncle candidates for the next share.
		for (uint32_t i = 0; i < 3; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(200 + i);
			o.compute_outputs = false;
			f.insert(f.make_share(grandparent, o));
		}
		// The window's weight limit comes from the Monero difficulty at the seed height.
		const uint64_t h = parent->m_mainchainHeight;
		t.host.add_chain_main((h - 65) & ~static_cast<uint64_t>(2047), f.m_mainchainDifficulty);
		t.chain->set_chain_tip_for_tests(const_cast<PoolBlock*>(parent));
		tip = parent;
	}

	TestSideChain t;
	ShareFactory f;
	const PoolBlock* tip = nullptr;
};

void BM_FillTemplateSideData(benchmark::State& state)
{
	static FullWindow* w = new FullWindow();

	PoolBlock b;
	b.m_minerWallet = w->f.wallet(0).wallet;
	b.m_prevId = w->tip->m_prevId;
	b.m_mainchainHeight = w->tip->m_mainchainHeight;
	b.m_transactions.assign(1, hash());

	std::vector<PplnsShare> shares;
	for (auto _ : state) {
		if (!w->t.chain->fill_template_side_data(b, shares)) {
			state.SkipWithError("fill_template_side_data failed");
			break;
		}
		benchmark::DoNotOptimize(shares.data());
	}
	state.counters["uncles"] = static_cast<double>(b.m_uncles.size());
	state.counters["window"] = static_cast<double>(shares.size());
}
BENCHMARK(BM_FillTemplateSideData)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

// PPLNS window, reward split and next difficulty over a full main-chain window (2160 shares plus uncles).
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace quorix {
namespace {

// Builds a synthetic share chain in memory and times three calculations on it: collecting the
// window's shares, splitting a reward and computing the next difficulty. BenchHost stands in for
// the node with fixed answers and empty actions, and BenchChain fills a SideChain with blocks.
// bench_chain() keeps one chain per wallet count, so repeated runs of a benchmark function skip
// the setup. Calls that read or change a chain's blocks during a benchmark hold its index lock.
class BenchHost : public SideChainHost
{
public:
	const Params& params() const override { return m_params; }
	RandomX_Hasher_Base* hasher() const override { return nullptr; }
	bool get_chain_main_by_hash(const hash&, ChainMain&) const override { return false; }
	// Succeeds for any height with the same difficulty, whereas lookups by hash fail.
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override
	{
		data = ChainMain();
		data.height = height;
		data.difficulty = difficulty_type(300000000000ULL, 0);
		return true;
	}
	MinerData get_miner_data() const override { return MinerData(); }
	void submit_block_async(std::vector<uint8_t>&&, const BlockSource&) override {}
	void update_block_template_async(bool) override {}
	void api_update_block_found(const ChainMain*, const PoolBlock*, bool) override {}
	bool stopped() const override { return false; }

	Params m_params;
};

hash make_id(uint64_t tag, uint64_t n)
{
	hash h;
	memcpy(h.h, &tag, 8);
	memcpy(h.h + 8, &n, 8);
	h.h[31] = 0x5A;
	return h;
}

// The built-in main chain (window 2160) with 2400 parent-line shares, an uncle every 7th height and `wallets`
// distinct miners.
struct BenchChain
{
	explicit BenchChain(uint32_t wallets)
	{
		chain.reset(new SideChain(&host, NetworkType::Mainnet));

		std::vector<Wallet> w(wallets);
		for (uint32_t i = 0; i < wallets; ++i) {
			w[i].m_spendKey = make_id(1, i);
			w[i].m_viewKey = make_id(2, i);
		}

		uint64_t cumulative = 0;
		const PoolBlock* parent = nullptr;
		const PoolBlock* pending_uncle = nullptr;
		for (uint64_t height = 0; height < 2400; ++height) {
			PoolBlock* b = new PoolBlock();
			b->m_sidechainId = make_id(3, height);
			b->m_sidechainHeight = height;
			b->m_parent = parent ? parent->m_sidechainId : hash();
			b->m_difficulty = difficulty_type(100000000 + (height * 7919) % 1000000, 0);
			cumulative += b->m_difficulty.lo;
			// The added offset cycles through 0, 3, 6, 2, 5, 1, 4, so timestamps still rise with
			// height, by 13 or 6 a step.
			b->m_timestamp = 1700000000 + height * 10 + (height * 31) % 7;
			b->m_mainchainHeight = 3000000 + height / 12;
			// The multiplier shares no factor with 100, 1000 or 2160, the counts used below, so
			// that many consecutive heights visit each wallet once. With 100 wallets, heights 0, 1
			// and 2 pick 0, 61 and 22.
			b->m_minerWallet = w[(height * 2654435761u) % wallets];
			b->m_txKeySeed = make_id(4, height);
			if (pending_uncle) {
				b->m_uncles.push_back(pending_uncle->m_sidechainId);
				// An uncle's difficulty counts in the block that names it: height 4 adds its own
				// 100031676 and the 100023757 of the uncle from height 3.
				cumulative += pending_uncle->m_difficulty.lo;
				pending_uncle = nullptr;
			}
			b->m_cumulativeDifficulty = difficulty_type(cumulative, 0);
			chain->insert_block_for_tests(b);

			// The uncle is a copy of the share at this height with its own id and miner pick. The
			// last is made at 2397 and named at 2398, so none is left over.
			if (height % 7 == 3) {
				PoolBlock* u = new PoolBlock(*b);
				u->m_sidechainId = make_id(5, height);
				u->m_minerWallet = w[(height * 40503u + 1) % wallets];
				u->m_uncles.clear();
				chain->insert_block_for_tests(u);
				pending_uncle = u;
			}
			parent = b;
		}
		tip = chain->block_by_id(make_id(3, 2399));
	}

	// Declared before chain, which is given its address, so that it is destroyed after it.
	BenchHost host;
	std::unique_ptr<SideChain> chain;
	PoolBlock* tip = nullptr;
};

BenchChain& bench_chain(uint32_t wallets)
{
	static std::map<uint32_t, std::unique_ptr<BenchChain>> chains;
	auto& c = chains[wallets];
	if (!c) {
		c.reset(new BenchChain(wallets));
	}
	return *c;
}

void BM_GetShares(benchmark::State& state)
{
	BenchChain& c = bench_chain(static_cast<uint32_t>(state.range(0)));
	std::vector<PplnsShare> shares;
	for (auto _ : state) {
		ReadLock lock(*c.chain->index_lock());
		const bool ok = c.chain->get_shares(c.tip, shares, nullptr, true);
		benchmark::DoNotOptimize(ok);
	}
	state.counters["wallets"] = static_cast<double>(shares.size());
}
BENCHMARK(BM_GetShares)->Arg(100)->Arg(1000)->Arg(2160)->Unit(benchmark::kMicrosecond);

void BM_SplitReward(benchmark::State& state)
{
	BenchChain& c = bench_chain(static_cast<uint32_t>(state.range(0)));
	std::vector<PplnsShare> shares;
	{
		// Collected once under a lock released before the loop, so only split_reward() is timed.
		ReadLock lock(*c.chain->index_lock());
		c.chain->get_shares(c.tip, shares, nullptr, true);
	}
	std::vector<uint64_t> rewards;
	for (auto _ : state) {
		const bool ok = split_reward(600123456789ULL, shares, rewards);
		benchmark::DoNotOptimize(ok);
	}
	state.counters["wallets"] = static_cast<double>(shares.size());
}
BENCHMARK(BM_SplitReward)->Arg(100)->Arg(1000)->Arg(2160)->Unit(benchmark::kMicrosecond);

void BM_GetDifficulty(benchmark::State& state)
{
	BenchChain& c = bench_chain(1000);
	difficulty_type result;
	for (auto _ : state) {
		// A write lock, because the loop clears a field of the shared tip so that no call starts
		// with a value left from an earlier one.
		WriteLock lock(*c.chain->index_lock());
		c.tip->m_nextDifficulty = difficulty_type();
		const int r = c.chain->get_difficulty(c.tip, result);
		benchmark::DoNotOptimize(r);
	}
}
BENCHMARK(BM_GetDifficulty)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

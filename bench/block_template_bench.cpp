// Block template update on a full 2,160-share window (2,160 distinct wallets, so 2,160 outputs) with a 65,536-
// transaction mempool of which only a few hundred fit. The update holds the template's write lock, and share checks
// wait on it: the goal is the whole update under 10 ms once the key cache is warm. Its pieces are timed apart:
// key warm-up (cold and warm), candidate selection, the transaction choice with its miner-transaction runs, the
// miner-transaction runs alone, and a floor for preparing the per-job hashing state (blob writing and one hash).
#include "block_template.h"
#include "keccak.h"
#include "key_cache.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

// Reproduces a built-in consensus-ID input (window 2160): no RandomX cache is needed to start the side chain.
const char BUILTIN_CONFIG[] = "{\"name\":\"default\",\"min_diff\":100000}";

constexpr uint32_t WINDOW = 2160;
constexpr uint32_t BACKLOG = 65536;

struct Setup
{
	Setup() : t(BUILTIN_CONFIG), f(*t.chain, t.host)
	{
		create_key_derivation_cache();

		const PoolBlock* parent = nullptr;
		for (uint32_t i = 0; i < WINDOW; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(i);
			o.compute_outputs = false;
			parent = f.insert(f.make_share(parent, o));
		}
		const uint64_t h = parent->m_mainchainHeight;
		t.host.add_chain_main(randomx_seed_height(h), f.m_mainchainDifficulty);
		t.chain->set_chain_tip_for_tests(const_cast<PoolBlock*>(parent));
		t.chain->set_difficulty_for_tests(t.chain->min_diff());

		data.major_version = 16;
		data.height = h;
		data.prev_id = parent->m_prevId;
		data.seed_hash = parent->m_seedHash;
		data.difficulty = f.m_mainchainDifficulty;
		data.median_weight = 300000;
		data.already_generated_coins = 18400000000000000000ULL;

		// Typical transactions: 1.5 to 50 kB weight at a spread of fee rates.
		std::mt19937_64 rng(12345);
		std::vector<TxMempoolData> backlog(BACKLOG);
		for (uint32_t i = 0; i < BACKLOG; ++i) {
			TxMempoolData& tx = backlog[i];
			for (int k = 0; k < 4; ++k) {
				const uint64_t w = rng();
				memcpy(tx.id.h + k * 8, &w, 8);
			}
			tx.weight = 1500 + rng() % 48500;
			tx.fee = tx.weight * (20000 + rng() % 200000);
		}
		mempool.swap_backlog(backlog, 0);

		tpl.reset(new BlockTemplate(t.chain.get(), &t.host.m_hasher));
		tpl->update(data, mempool, t.host.m_params);
	}

	TestSideChain t;
	ShareFactory f;
	MinerData data;
	Mempool mempool;
	std::unique_ptr<BlockTemplate> tpl;
};

Setup& setup()
{
	static Setup* s = new Setup();
	return *s;
}

void key_warmup(Setup& s)
{
	const std::vector<PplnsShare>& shares = s.tpl->shares();
	std::vector<std::pair<hash, uint64_t>> pairs;
	pairs.reserve(shares.size());
	for (size_t i = 0; i < shares.size(); ++i) {
		pairs.emplace_back(shares[i].m_wallet->view_public_key(), i);
	}
	std::vector<std::pair<hash, int>> derivations;
	g_keyDerivationCache->batch_derivations(pairs, s.tpl->pool_block().m_txSecretKey, derivations);
	std::vector<batch_public_key_input> inputs;
	for (size_t i = 0; i < shares.size(); ++i) {
		inputs.push_back(batch_public_key_input{ derivations[i].first, i, shares[i].m_wallet->spend_public_key() });
	}
	std::vector<std::pair<hash, bool>> keys;
	g_keyDerivationCache->batch_public_keys(inputs, keys);
}

void BM_WholeUpdateWarmKeys(benchmark::State& state)
{
	Setup& s = setup();
	for (auto _ : state) {
		s.tpl->update(s.data, s.mempool, s.t.host.m_params);
	}
	ReadLock lock(s.tpl->lock());
	state.counters["outputs"] = static_cast<double>(s.tpl->pool_block().m_outputKeys.size());
	state.counters["txs"] = static_cast<double>(s.tpl->tx_count());
	state.counters["blob_kB"] = static_cast<double>(s.tpl->template_blob().size()) / 1000.0;
}
BENCHMARK(BM_WholeUpdateWarmKeys)->Unit(benchmark::kMillisecond);

void BM_KeyWarmupCold(benchmark::State& state)
{
	Setup& s = setup();
	for (auto _ : state) {
		state.PauseTiming();
		g_keyDerivationCache->clear(0);
		state.ResumeTiming();
		key_warmup(s);
	}
	key_warmup(s);
}
BENCHMARK(BM_KeyWarmupCold)->Unit(benchmark::kMillisecond);

void BM_KeyWarmupWarm(benchmark::State& state)
{
	Setup& s = setup();
	for (auto _ : state) {
		key_warmup(s);
	}
}
BENCHMARK(BM_KeyWarmupWarm)->Unit(benchmark::kMillisecond);

void BM_SelectCandidates(benchmark::State& state)
{
	Setup& s = setup();
	for (auto _ : state) {
		s.tpl->select_mempool_transactions(s.mempool);
	}
	state.counters["candidates"] = static_cast<double>(s.tpl->candidates().size());
}
BENCHMARK(BM_SelectCandidates)->Unit(benchmark::kMillisecond);

void BM_ChooseTransactions(benchmark::State& state)
{
	Setup& s = setup();
	s.tpl->select_mempool_transactions(s.mempool);
	const std::vector<TxMempoolData> candidates = s.tpl->candidates();
	const uint64_t base = BlockTemplate::base_reward(s.data.already_generated_coins);
	uint64_t reward = 0, weight = 0;
	for (auto _ : state) {
		state.PauseTiming();
		s.tpl->candidates() = candidates;
		state.ResumeTiming();
		if (!s.tpl->choose_transactions(s.data, base, reward, weight)) {
			state.SkipWithError("choose_transactions failed");
			break;
		}
	}
	state.counters["picked"] = static_cast<double>(s.tpl->tx_order().size());
	state.counters["weight"] = static_cast<double>(weight);
}
BENCHMARK(BM_ChooseTransactions)->Unit(benchmark::kMillisecond);

void BM_MinerTxRuns(benchmark::State& state)
{
	Setup& s = setup();
	const uint64_t base = BlockTemplate::base_reward(s.data.already_generated_coins);
	split_reward(base, s.tpl->shares(), s.tpl->rewards());
	uint64_t bytes = 0;
	for (uint64_t r : s.tpl->rewards()) {
		bytes += varint_size(r);
	}
	const bool dry = (state.range(0) != 0);
	for (auto _ : state) {
		if (s.tpl->create_miner_tx(s.data, s.tpl->shares(), bytes, dry) != BlockTemplate::MINER_TX_OK) {
			state.SkipWithError("create_miner_tx failed");
			break;
		}
	}
	state.SetLabel(dry ? "dry run" : "real run, warm keys");
	state.counters["bytes"] = static_cast<double>(s.tpl->miner_tx().size());
}
BENCHMARK(BM_MinerTxRuns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What preparing the per-job hashing state costs at least: the share's side-chain blob (main part, side part,
// consensus id) written once and hashed once, the template blob hashed once.
void BM_HashingStatePreparationFloor(benchmark::State& state)
{
	Setup& s = setup();
	ReadLock lock(s.tpl->lock());
	const PoolBlock& b = s.tpl->pool_block();
	const std::vector<uint8_t>& cid = s.t.chain->consensus_id();
	size_t blob_size = 0;
	for (auto _ : state) {
		std::vector<uint8_t> blob = b.serialize_main_part();
		const std::vector<uint8_t> side = b.serialize_side_part();
		blob.insert(blob.end(), side.begin(), side.end());
		blob.insert(blob.end(), cid.begin(), cid.end());
		benchmark::DoNotOptimize(keccak_256(blob.data(), blob.size()));
		benchmark::DoNotOptimize(keccak_256(s.tpl->template_blob().data(), s.tpl->template_blob().size()));
		blob_size = blob.size();
	}
	state.counters["sidechain_blob_kB"] = static_cast<double>(blob_size) / 1000.0;
}
BENCHMARK(BM_HashingStatePreparationFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

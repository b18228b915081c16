// Block template update on a full 2,160-share window (2,160 distinct wallets, so 2,160 outputs) with a 65,536-
// transaction mempool of which only a few hundred fit. The update holds the template's write lock, and share checks
// wait on it: the goal is the whole update under 10 ms once the key cache is warm. Its pieces are timed apart:
// key warm-up (cold and warm), candidate selection, the transaction choice with its miner-transaction runs, the
// miner-transaction runs alone, and a floor for preparing the per-job hashing state (blob writing and one hash).
// Hashing blobs: the Stratum server asks for one blob per connection at every new template, all under the template's
// read lock; the goal is 10,000 blobs under 50 ms on 8 cores. Timed for 1 to 10,000 blobs, 1 to 4,000 transactions,
// a one-output and a 2,160-output miner transaction, and on 1 to 8 threads. The machine may be shared: repetitions
// report their minimum beside mean and median.
#include "block_template.h"
#include "keccak.h"
#include "key_cache.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "thread_pool.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

// The main chain's defaults (window 2160): its consensus ID is built in, so no RandomX cache is needed to start it.
const char BUILTIN_CONFIG[] = "{}";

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
		mempool.swap_backlog(backlog);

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

// A template whose mempool holds `txs` light transactions that all fit (a median weight far above their sum), over
// the one-share window of an empty side chain (small miner transaction) or the 2,160-wallet window (large one).
struct HashingSetup
{
	HashingSetup(uint32_t txs, bool large)
	{
		SideChain* chain;
		const Params* params;
		RandomX_Hasher_Base* hasher;
		if (large) {
			Setup& s = setup();
			chain = s.t.chain.get();
			params = &s.t.host.m_params;
			hasher = &s.t.host.m_hasher;
			data = s.data;
		}
		else {
			own.reset(new TestSideChain(BUILTIN_CONFIG));
			chain = own->chain.get();
			params = &own->host.m_params;
			hasher = &own->host.m_hasher;
			data.major_version = 16;
			data.height = 3000000;
			data.difficulty = difficulty_type(300000000000ULL, 0);
			data.already_generated_coins = 18400000000000000000ULL;
		}
		data.median_weight = 100000000;

		std::vector<TxMempoolData> backlog(txs);
		for (uint32_t i = 0; i < txs; ++i) {
			TxMempoolData& tx = backlog[i];
			const uint64_t k = 0x9E3779B97F4A7C15ULL * (i + 1);
			memcpy(tx.id.h, &k, 8);
			memcpy(tx.id.h + 8, &i, 4);
			tx.weight = 1500;
			tx.fee = 30000000 + i;
		}
		mempool.swap_backlog(backlog);

		tpl.reset(new BlockTemplate(chain, hasher));
		tpl->update(data, mempool, *params);
	}

	std::unique_ptr<TestSideChain> own;
	MinerData data;
	Mempool mempool;
	std::unique_ptr<BlockTemplate> tpl;
};

HashingSetup& hashing_setup(uint32_t txs, bool large)
{
	static std::map<std::pair<uint32_t, bool>, std::unique_ptr<HashingSetup>> setups;
	std::unique_ptr<HashingSetup>& p = setups[{ txs, large }];
	if (!p) {
		p.reset(new HashingSetup(txs, large));
	}
	return *p;
}

// Arguments: blob count, mempool transactions, large miner transaction (0/1), threads (0: all hardware threads).
void BM_HashingBlobs(benchmark::State& state)
{
	const uint32_t count = static_cast<uint32_t>(state.range(0));
	HashingSetup& s = hashing_setup(static_cast<uint32_t>(state.range(1)), state.range(2) != 0);
	const uint32_t threads = static_cast<uint32_t>(state.range(3));

	std::vector<uint8_t> blobs;
	uint64_t height = 0, nonce_offset = 0;
	difficulty_type diff, aux_diff, side_diff;
	hash seed;
	uint32_t id = 0;
	uint32_t size = 0;
	for (auto _ : state) {
		size = s.tpl->get_hashing_blobs(1000, count, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id, threads);
		benchmark::DoNotOptimize(blobs.data());
	}
	ReadLock lock(s.tpl->lock());
	state.counters["blobs/s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
	state.counters["txs"] = static_cast<double>(s.tpl->tx_count());
	state.counters["miner_tx_B"] = static_cast<double>(s.tpl->miner_tx_size());
	state.counters["blob_B"] = static_cast<double>(size);
	state.counters["threads"] = static_cast<double>(threads ? threads : hardware_thread_count());
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void hashing_args(benchmark::internal::Benchmark* b)
{
	for (int large : { 0, 1 }) {
		for (int txs : { 1, 100, 4000 }) {
			for (int count : { 1, 64, 1000, 10000 }) {
				b->Args({ count, txs, large, 0 });
			}
		}
	}
}
BENCHMARK(BM_HashingBlobs)->Apply(hashing_args)->Repetitions(5)->ReportAggregatesOnly(true)
	->ComputeStatistics("min", min_of)->MinTime(0.05)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Speed-up with threads: 10,000 blobs of the heaviest template.
void threads_args(benchmark::internal::Benchmark* b)
{
	for (int threads : { 1, 2, 4, 8 }) {
		b->Args({ 10000, 4000, 0, threads });
		b->Args({ 10000, 4000, 1, threads });
	}
}
BENCHMARK(BM_HashingBlobs)->Name("BM_HashingBlobsThreads")->Apply(threads_args)->Repetitions(5)->ReportAggregatesOnly(true)
	->ComputeStatistics("min", min_of)->MinTime(0.05)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// The built-in miner's hashes per second on one worker beside a plain librandomx loop (hash_first / hash_next, a
// nonce per hash) on the same light cache, both at idle priority in the same run; and the cost of a job switch.
#include "miner.h"

#include "block_template.h"
#include "mempool.h"
#include "pow_hash.h"
#include "side_chain_fixture.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>
#include <randomx.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace quorix;

namespace {

constexpr uint64_t HASHES_PER_ITERATION = 8;

class CacheHasher : public RandomX_Hasher_Base
{
public:
	CacheHasher()
	{
		hash seed;
		seed.h[0] = 42;
		m_cache = randomx_alloc_cache(randomx_get_flags());
		if (m_cache) randomx_init_cache(m_cache, seed.h, HASH_SIZE);
	}
	~CacheHasher() override { if (m_cache) randomx_release_cache(m_cache); }
	randomx_cache* cache() const override { return m_cache; }
	uint32_t seed_counter() const override { return 1; }
	bool calculate(const void*, size_t, uint64_t, const hash&, hash&, bool, uint32_t) override { return false; }

	randomx_cache* m_cache = nullptr;
};

// A node that refuses nothing and records nothing; the template's difficulties are far above any hash here.
class Node : public MinerHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return &m_hasher; }
	bool stopped() const override { return false; }
	void submit_block_async(uint32_t, uint32_t, uint32_t, const BlockSource&) override {}
	void submit_aux_block_async(const std::vector<AuxBlockSolution>&) override {}
	bool submit_sidechain_block(uint32_t, uint32_t, uint32_t) override { return true; }
	double tip_reward_share() const override { return 0.0; }
	bool local_api_enabled() const override { return false; }
	void set_local_api(const char*, const std::string&) override {}

	mutable CacheHasher m_hasher;
};

struct Setup
{
	Setup()
	{
		MinerData d;
		d.major_version = 16;
		d.height = 3000000;
		d.prev_id = test::test_hash(1);
		d.seed_hash = test::test_hash(2);
		d.difficulty = difficulty_type(std::numeric_limits<uint64_t>::max(), 0);
		d.median_weight = 300000;
		d.already_generated_coins = std::numeric_limits<uint64_t>::max();
		tpl.update(d, mempool, sc.host.m_params);
	}

	test::TestSideChain sc;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	Node node;
};

Setup& setup()
{
	static Setup s;
	return s;
}

uint32_t hashes_done(const Miner& miner)
{
	return 0xFFFFFFFFU - static_cast<uint32_t>(miner.nonce_counter());
}

void BM_Miner_Light(benchmark::State& state)
{
	Setup& s = setup();
	// The worker sets its own idle priority; this thread only watches the counter and must wake on time.
	Miner miner(&s.node, s.tpl, 1);
	// Past the VM set-up.
	while (hashes_done(miner) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

	// Counted over whole windows with one wake-up each: a watcher that polls often takes the worker's processor.
	uint64_t hashes = 0;
	double seconds = 0.0;
	for (auto _ : state) {
		const uint32_t start = hashes_done(miner);
		const auto t0 = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		const uint32_t n = hashes_done(miner) - start;
		const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		hashes += n;
		seconds += dt;
		// Time per hash, comparable with the plain loop's.
		state.SetIterationTime(n ? (dt / n * HASHES_PER_ITERATION) : dt);
	}
	state.counters["H/s"] = benchmark::Counter(seconds > 0.0 ? hashes / seconds : 0.0);
}

void BM_PlainRandomX_Light(benchmark::State& state)
{
	Setup& s = setup();
	Miner::set_idle_priority();
	randomx_vm* vm = randomx_create_vm(randomx_get_flags(), s.node.m_hasher.m_cache, nullptr);
	if (!vm) {
		state.SkipWithError("no VM");
		return;
	}
	std::shared_ptr<const Miner::Job> job;
	{
		Miner miner(&s.node, s.tpl, 0);
		job = miner.current_job();
	}
	uint8_t blob[128];
	memcpy(blob, job->blob, job->blob_size);
	uint32_t nonce = 0xFFFFFFFFU;
	memcpy(blob + job->nonce_offset, &nonce, 4);
	randomx_calculate_hash_first(vm, blob, job->blob_size);
	hash result;

	for (auto _ : state) {
		const auto t0 = std::chrono::steady_clock::now();
		for (uint64_t i = 0; i < HASHES_PER_ITERATION; ++i) {
			--nonce;
			memcpy(blob + job->nonce_offset, &nonce, 4);
			randomx_calculate_hash_next(vm, blob, job->blob_size, result.h);
			benchmark::DoNotOptimize(result);
		}
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
	state.counters["H/s"] = benchmark::Counter(static_cast<double>(state.iterations() * HASHES_PER_ITERATION), benchmark::Counter::kIsRate);
	randomx_destroy_vm(vm);
}

// A new template's job: hashing blob, aux chains, publication.
void BM_JobSwitch_OnBlock(benchmark::State& state)
{
	Setup& s = setup();
	Miner miner(&s.node, s.tpl, 0);
	for (auto _ : state) {
		miner.on_block(s.tpl);
	}
}

// Publication of a ready job until a worker's next copy holds it.
void BM_JobSwitch_PublishAndPickUp(benchmark::State& state)
{
	Setup& s = setup();
	Miner miner(&s.node, s.tpl, 0);
	Miner::JobReader reader(miner);
	Miner::WorkerJob w;
	std::shared_ptr<const Miner::Job> base = miner.current_job();
	for (auto _ : state) {
		state.PauseTiming();
		std::shared_ptr<Miner::Job> job = std::make_shared<Miner::Job>();
		memcpy(job->blob, base->blob, base->blob_size);
		job->blob_size = base->blob_size;
		job->nonce_offset = base->nonce_offset;
		state.ResumeTiming();
		miner.publish_job(std::move(job));
		reader.prepare(w);
		benchmark::DoNotOptimize(w.nonce_value);
	}
}

} // namespace

BENCHMARK(BM_Miner_Light)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRandomX_Light)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobSwitch_OnBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JobSwitch_PublishAndPickUp)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Latency of one RandomX hash through the node's hasher (locks, slot VMs) beside a plain librandomx VM on the
// same cache or dataset, in light mode and, with QUORIX_BENCH_FULL=1 (2 GiB, a dataset build first), full mode.
// PoolBlockChecks_Light: shares a second checked by 1, 2, 4 and 8 threads at once on the pool-block slot (its lanes).
#include "pow_hash.h"

#include "support/share_factory.h"

#include <benchmark/benchmark.h>
#include <randomx.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace quorix;

namespace {

// A Monero hashing blob's size.
std::vector<uint8_t> blob()
{
	std::vector<uint8_t> v(76);
	for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
	return v;
}

hash seed()
{
	hash h;
	h.h[0] = 42;
	return h;
}

struct Hashers
{
	explicit Hashers(bool light)
	{
		host.m_params.m_lightMode = light;
		hasher.reset(new RandomX_Hasher(&host));
		if (light) {
			hasher->set_seed(seed());
			return;
		}
		// The dataset is built once the previous seed is known.
		std::thread t([this]() { hasher->set_seed(seed()); });
		hash old;
		old.h[0] = 41;
		while (hasher->seed_counter() == 0) std::this_thread::yield();
		hasher->set_old_seed(old);
		t.join();
	}

	test::TestHost host;
	std::unique_ptr<RandomX_Hasher> hasher;
};

Hashers& light_hashers()
{
	static Hashers h(true);
	return h;
}

Hashers* full_hashers()
{
	const char* e = getenv("QUORIX_BENCH_FULL");
	if (!e || (e[0] != '1')) {
		return nullptr;
	}
	static Hashers h(false);
	return h.hasher->dataset() ? &h : nullptr;
}

void calculate_with(benchmark::State& state, RandomX_Hasher& hasher, bool force_light, uint32_t slot = 0)
{
	const std::vector<uint8_t> data = blob();
	const hash s = seed();
	hash result;
	for (auto _ : state) {
		if (!hasher.calculate(data.data(), data.size(), 0, s, result, force_light, slot)) {
			state.SkipWithError("calculate failed");
			return;
		}
		benchmark::DoNotOptimize(result);
	}
}

void plain_with(benchmark::State& state, randomx_cache* cache, randomx_dataset* dataset)
{
	randomx_flags flags = randomx_get_flags();
	if (dataset) flags |= RANDOMX_FLAG_FULL_MEM;
	randomx_vm* vm = randomx_create_vm(flags, dataset ? nullptr : cache, dataset);
	if (!vm) {
		state.SkipWithError("no VM");
		return;
	}
	const std::vector<uint8_t> data = blob();
	hash result;
	for (auto _ : state) {
		randomx_calculate_hash(vm, data.data(), data.size(), result.h);
		benchmark::DoNotOptimize(result);
	}
	randomx_destroy_vm(vm);
}

void BM_Calculate_Light(benchmark::State& state) { calculate_with(state, *light_hashers().hasher, true); }
void BM_PlainRandomX_Light(benchmark::State& state) { plain_with(state, light_hashers().hasher->cache(), nullptr); }

void BM_PoolBlockChecks_Light(benchmark::State& state)
{
	calculate_with(state, *light_hashers().hasher, true, RandomX_Hasher::POOL_BLOCK_SLOT);
	state.SetItemsProcessed(state.iterations());
}

void BM_Calculate_Full(benchmark::State& state)
{
	Hashers* h = full_hashers();
	if (!h) {
		state.SkipWithError("set QUORIX_BENCH_FULL=1 for full mode");
		return;
	}
	calculate_with(state, *h->hasher, false);
}

void BM_PlainRandomX_Full(benchmark::State& state)
{
	Hashers* h = full_hashers();
	if (!h) {
		state.SkipWithError("set QUORIX_BENCH_FULL=1 for full mode");
		return;
	}
	plain_with(state, nullptr, h->hasher->dataset());
}

} // namespace

BENCHMARK(BM_Calculate_Light)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRandomX_Light)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolBlockChecks_Light)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Calculate_Full)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRandomX_Full)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

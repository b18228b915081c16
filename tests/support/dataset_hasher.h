// RandomX with the full dataset for the tests' miners: one 2 GiB dataset per process, built once on the cores the
// process may use and shared by every hashing thread. It hashes about eight times as fast as light mode (some 130
// against 16 hashes a second a thread on a busy machine), for about 50 s of building on two busy cores: a test that
// waits for several shares of a thousand hashes each waits for seconds instead of luck over minutes.
#pragma once

#include "pow_hash.h"

#include <randomx.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

// The process's dataset, for the first seed asked for; null where it could not be allocated or for another seed
// (the tests' chains stay below the first seed change).
class SharedDataset
{
public:
	static SharedDataset& instance()
	{
		static SharedDataset d;
		return d;
	}

	// Blocks while the dataset is built; every later call returns at once.
	randomx_dataset* get(const hash& seed)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (!m_tried) {
			m_tried = true;
			m_seed = seed;
			build();
		}
		return (seed == m_seed) ? m_dataset : nullptr;
	}

	randomx_flags flags() const { return randomx_get_flags() | RANDOMX_FLAG_FULL_MEM; }

private:
	SharedDataset() = default;
	// Released at exit: VMs that still use it are gone with their threads by then.
	~SharedDataset()
	{
		if (m_dataset) randomx_release_dataset(m_dataset);
	}

	void build()
	{
		randomx_cache* cache = randomx_alloc_cache(randomx_get_flags());
		if (!cache) return;
		randomx_init_cache(cache, m_seed.h, HASH_SIZE);
		m_dataset = randomx_alloc_dataset(flags());
		if (m_dataset) {
			cpu_set_t cpus;
			const unsigned n = (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
			const unsigned threads = std::max(1u, std::min(n, 8u));
			const unsigned long items = randomx_dataset_item_count();
			std::vector<std::thread> workers;
			for (unsigned i = 0; i < threads; ++i) {
				const unsigned long first = items * i / threads, end = items * (i + 1) / threads;
				workers.emplace_back([this, cache, first, end] { randomx_init_dataset(m_dataset, cache, first, end - first); });
			}
			for (std::thread& t : workers) t.join();
		}
		else {
			fprintf(stderr, "RandomX dataset not allocated: the test miners hash in light mode\n");
		}
		randomx_release_cache(cache);
	}

	std::mutex m_lock;
	bool m_tried = false;
	hash m_seed;
	randomx_dataset* m_dataset = nullptr;
};

// A thread's VM on the shared dataset. calculate() is false for a seed the dataset is not for: the caller hashes in
// light mode then.
class DatasetHasher : public RandomX_Hasher_Base
{
public:
	~DatasetHasher() override
	{
		if (m_vm) randomx_destroy_vm(m_vm);
	}

	bool calculate(const void* data, size_t size, uint64_t, const hash& seed_hash, hash& result, bool, uint32_t) override
	{
		if (!m_vm || (seed_hash != m_seed)) {
			randomx_dataset* dataset = SharedDataset::instance().get(seed_hash);
			if (!dataset) return false;
			if (!m_vm) m_vm = randomx_create_vm(SharedDataset::instance().flags(), nullptr, dataset);
			if (!m_vm) return false;
			m_seed = seed_hash;
		}
		randomx_calculate_hash(m_vm, data, size, result.h);
		return true;
	}

private:
	randomx_vm* m_vm = nullptr;
	hash m_seed;
};

} // namespace test
} // namespace quorix

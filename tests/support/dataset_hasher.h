// RandomX with the full dataset for the tests' miners: one 2 GiB dataset per process, shared by every hashing
// thread, on huge pages where the kernel gives them. It hashes some 150 hashes a second a thread against 20 in light
// mode (40 on 4 KiB pages, where nearly every dataset read misses the TLB): a test that waits for several shares of
// a thousand hashes each waits for seconds instead of luck over minutes. Building it takes about 50 s on two busy cores; it depends only on its seed, so the first process saves it
// in the checkout's build folder (QUORIX_TEST_DATASET_DIR), for every build tree, and the later ones read it back in
// a second or two.
#pragma once

#include "platform.h"
#include "pow_hash.h"
#include "util.h"

#include <fcntl.h>
#include <randomx.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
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
	// Kept until the process is gone, never freed: freeing a 2 GiB block took 10-20 s of processor time at every
	// exit of a ThreadSanitizer process (its free checks every 8 bytes of the block's metadata).
	~SharedDataset() = default;

	void build()
	{
		randomx_cache* cache = randomx_alloc_cache(randomx_get_flags());
		if (!cache) return;
		advise_cache_huge_pages(cache);
		randomx_init_cache(cache, m_seed.h, HASH_SIZE);
		m_dataset = randomx_alloc_dataset(flags());
		if (m_dataset) {
			// Before the first touch: the miners hash three to four times as fast on huge pages.
			platform::advise_huge_pages(randomx_get_dataset_memory(m_dataset), bytes());
			if (!load(cache)) {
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
				save();
			}
		}
		else {
			fprintf(stderr, "RandomX dataset not allocated: the test miners hash in light mode\n");
		}
		randomx_release_cache(cache);
	}

	static size_t bytes() { return static_cast<size_t>(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE; }

	std::string path() const
	{
#ifdef QUORIX_TEST_DATASET_DIR
		return QUORIX_TEST_DATASET_DIR "/randomx-dataset-" + to_hex(m_seed);
#else
		return std::string();
#endif
	}

	// The saved dataset of this seed, if there is one of the right size that hashes as light mode does.
	bool load(randomx_cache* cache)
	{
		const std::string file = path();
		if (file.empty()) return false;
		const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) return false;
		struct stat st;
		bool ok = (fstat(fd, &st) == 0) && (static_cast<uint64_t>(st.st_size) == bytes());
		uint8_t* mem = static_cast<uint8_t*>(randomx_get_dataset_memory(m_dataset));
		for (size_t done = 0; ok && (done < bytes());) {
			// The raw system call: a sanitizer's read() would touch its shadow of all 2 GiB (8 GiB more under
			// ThreadSanitizer, and as many seconds of page faults) for memory only RandomX's own code reads.
			const ssize_t k = syscall(SYS_read, fd, mem + done, std::min<size_t>(bytes() - done, 1U << 26));
			if (k > 0) done += static_cast<size_t>(k);
			else if ((k < 0) && (errno == EINTR)) continue;
			else ok = false;
		}
		close(fd);
		if (ok && !hashes_as_light_mode(cache)) {
			fprintf(stderr, "%s: saved RandomX dataset hashes wrong, building it again\n", file.c_str());
			ok = false;
		}
		return ok;
	}

	// A hash touches 16,384 random items of the dataset: a few of them find a damaged or stale file.
	bool hashes_as_light_mode(randomx_cache* cache)
	{
		randomx_vm* light = randomx_create_vm(randomx_get_flags(), cache, nullptr);
		randomx_vm* full = randomx_create_vm(flags(), nullptr, m_dataset);
		bool ok = light && full;
		for (uint32_t i = 0; ok && (i < 4); ++i) {
			uint8_t input[76] = {};
			memcpy(input, &i, sizeof(i));
			hash a, b;
			randomx_calculate_hash(light, input, sizeof(input), a.h);
			randomx_calculate_hash(full, input, sizeof(input), b.h);
			ok = (a == b);
		}
		if (light) randomx_destroy_vm(light);
		if (full) randomx_destroy_vm(full);
		return ok;
	}

	// Renamed into place whole: a reader never sees a part of it.
	void save()
	{
		const std::string file = path();
		if (!file.empty()) {
			platform::write_file_atomically(file, randomx_get_dataset_memory(m_dataset), bytes());
		}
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

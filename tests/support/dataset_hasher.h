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
#include <sys/mman.h>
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
		// From the process's pool: given back, not freed (see ~SharedDataset).
		randomx_cache* cache = alloc_randomx_cache(randomx_get_flags());
		if (!cache) return;
		randomx_init_cache(cache, m_seed.h, HASH_SIZE);
		if (map(cache)) {
			release_randomx_cache(cache);
			return;
		}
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
		release_randomx_cache(cache);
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

	// The saved dataset mapped shared and read-only, where the page cache holds it on huge pages: every process of
	// the run then reads the same 2 GiB, where each one zeroed and filled its own (seconds of kernel time a process
	// on a busy machine), and hashes as fast. False (nothing mapped) where the kernel maps the file on 4 KiB pages
	// only, which would make the miners three times as slow: load() reads it into huge pages of the process then.
	bool map(randomx_cache* cache)
	{
		const std::string file = path();
		if (file.empty() || (access(small_pages_note().c_str(), F_OK) == 0)) return false;
		const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) return false;
		struct stat st;
		if ((fstat(fd, &st) != 0) || (static_cast<uint64_t>(st.st_size) != bytes())) {
			close(fd);
			return false;
		}
		// A huge page maps only a 2 MiB-aligned range: an aligned place in a reservation.
		constexpr size_t HUGE = size_t(2) << 20;
		void* area = mmap(nullptr, bytes() + HUGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (area == MAP_FAILED) {
			close(fd);
			return false;
		}
		uint8_t* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(area) + HUGE - 1) & ~(HUGE - 1));
		bool mapped = false;
		for (int attempt = 0; (attempt < 2) && !mapped; ++attempt) {
			if (mmap(at, bytes(), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) break;
			madvise(at, bytes(), MADV_HUGEPAGE);
			madvise(at, bytes(), MADV_POPULATE_READ);
			const size_t huge = pmd_mapped_bytes(at);
			mapped = (huge >= bytes() / 10 * 9);
			if (mapped) break;
			mmap(at, bytes(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
			if (attempt == 0) {
				// The page cache holds the file in small pages (read or written before): dropped, so that the
				// faults read it again in huge ones.
				posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
			}
			else if (huge == 0) {
				// Not one huge page even so: this kernel or file system maps files on small pages only. Noted
				// beside the file, so that later processes read it at once instead of dropping it again.
				const int note = open(small_pages_note().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
				if (note >= 0) close(note);
			}
		}
		close(fd);
		if (mapped) {
			// RandomX's dataset record begins with the pointer to its memory (as its caches do, pow_hash.h); one of
			// our own points at the mapping. It is never released.
			m_mapped.memory = at;
			m_dataset = reinterpret_cast<randomx_dataset*>(&m_mapped);
			mapped = (randomx_get_dataset_memory(m_dataset) == at) && hashes_as_light_mode(cache);
			if (!mapped) {
				fprintf(stderr, "%s: mapped RandomX dataset hashes wrong, reading it instead\n", file.c_str());
				m_dataset = nullptr;
			}
		}
		if (!mapped) munmap(area, bytes() + HUGE);
		return mapped;
	}

	std::string small_pages_note() const { return path() + ".small-pages"; }

	// FilePmdMapped of the mapping that begins at `at`, from /proc/self/smaps.
	static size_t pmd_mapped_bytes(const void* at)
	{
		FILE* f = fopen("/proc/self/smaps", "re");
		if (!f) return 0;
		char start[32];
		snprintf(start, sizeof(start), "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)));
		size_t kib = 0;
		bool in = false;
		char line[512];
		while (fgets(line, sizeof(line), f)) {
			if (!in) {
				in = (strncmp(line, start, strlen(start)) == 0);
			}
			else if (sscanf(line, "FilePmdMapped: %zu kB", &kib) == 1) {
				break;
			}
		}
		fclose(f);
		return kib * 1024;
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
			if (platform::write_file_atomically(file, randomx_get_dataset_memory(m_dataset), bytes()) == 0) {
				// Written and synced: out of the page cache, so that the next process maps it on huge pages (map()).
				const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
				if (fd >= 0) {
					posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
					close(fd);
				}
			}
		}
	}

	std::mutex m_lock;
	bool m_tried = false;
	hash m_seed;
	randomx_dataset* m_dataset = nullptr;
	// Laid out as RandomX's own record; dealloc is never called.
	struct { uint8_t* memory = nullptr; void* dealloc = nullptr; } m_mapped;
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

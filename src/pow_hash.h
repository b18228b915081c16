// The proof-of-work hashers: the interface every checker of shares and blocks uses, and the local RandomX
// implementation with two caches (current and previous seed) and an optional full dataset.
#pragma once

#include "util.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Declared as RandomX declares them, so users of this header need not include <randomx.h>.
extern "C" {
typedef struct randomx_cache randomx_cache;
typedef struct randomx_dataset randomx_dataset;
typedef struct randomx_vm randomx_vm;
}

namespace quorix {

class SideChainHost;

// The memory of a RandomX cache (256 MiB). randomx_cache is opaque; in RandomX 1.1.x, which the build requires, its
// first member is the pointer to that memory. Null where the record does not look so (a library whose layout moved).
uint8_t* randomx_cache_memory(randomx_cache* cache);

// Asks for huge pages for a RandomX cache's memory (see platform::advise_huge_pages) right after it was allocated
// without large pages, before randomx_init_cache writes it: Argon2 fills 256 MiB and light-mode hashing reads it at
// random. Filling it took three times as long on 4 KiB pages.
bool advise_cache_huge_pages(randomx_cache* cache);

// A RandomX cache (flags as randomx_flags) on large pages, or else on memory advised as above; logs the fallback.
// A cache given back with release_randomx_cache and the same flags is taken first. Null when none could be had.
randomx_cache* alloc_randomx_cache(int flags);

// Gives back a cache from alloc_randomx_cache (any other is released at once). Up to MAX_IDLE_RANDOMX_CACHES of each
// set of flags stay allocated for the next caller instead: the consensus ID's cache becomes the hasher's, and a
// process ends without freeing 256 MiB blocks, which is slow where every free is checked (a second each under
// ThreadSanitizer). A cache taken again holds what it held: RandomX fills it again only for another key.
void release_randomx_cache(randomx_cache* cache);
constexpr size_t MAX_IDLE_RANDOMX_CACHES = 2;
size_t idle_randomx_caches(int flags);

// A RandomX dataset (2 GiB) on large pages, or else on memory advised for transparent huge pages; logs the fallback.
// The dataset given back last with release_randomx_dataset is taken first. Null when none could be had.
randomx_dataset* alloc_randomx_dataset();

// Gives back a dataset from alloc_randomx_dataset. One stays allocated for the next hasher instead of being freed,
// as caches do above: a full-mode node then ends without freeing 2 GiB (over ten seconds under ThreadSanitizer).
// What it holds is stale; the hasher builds it for its seed before any VM reads it.
void release_randomx_dataset(randomx_dataset* dataset);
bool idle_randomx_dataset();

// Height of the Monero block whose id seeds RandomX for a block at this height: changes every 2048 blocks,
// 64 blocks late.
// Whether RandomX virtual machines are first tried on large pages. Not under ThreadSanitizer: its munmap interceptor
// crashes (SEGV in its shadow bookkeeping) when RandomX frees a VM whose large-page allocation failed.
#if defined(__SANITIZE_THREAD__)
constexpr bool RANDOMX_VM_LARGE_PAGES = false;
#else
constexpr bool RANDOMX_VM_LARGE_PAGES = true;
#endif

inline uint64_t randomx_seed_height(uint64_t height)
{
	return (height <= 64) ? 0 : ((height - 65) & ~static_cast<uint64_t>(2047));
}

// The node's RandomX hasher: a local implementation and one that asks the daemon derive from it. The defaults
// are those of a hasher that holds no RandomX memory.
class RandomX_Hasher_Base
{
public:
	virtual ~RandomX_Hasher_Base() = default;

	// New current seed (the miner data's); returns at once, the work runs on the thread pool.
	virtual void set_seed_async(const hash& seed) { (void)seed; }
	// The seed before the current one, so that work under it still verifies.
	virtual void set_old_seed(const hash& seed) { (void)seed; }

	// Plain reads for the miner's own VMs; null when there is none. The dataset appears or goes only inside a seed
	// change, after the seed counter has moved, so the miner looks at both again only when the counter moves.
	virtual randomx_cache* cache() const { return nullptr; }
	virtual randomx_dataset* dataset() const { return nullptr; }
	// Moves at every seed change; the miner re-points its VMs (or moves them to the dataset) when it sees it move.
	virtual uint32_t seed_counter() const { return 0; }
	// Returns when no seed change is running.
	virtual void sync_wait() {}

	// RandomX hash of data under seed_hash with the virtual machines of slot vm_index (0..2); force_light_mode
	// uses a light machine over the cache holding the seed. False, with result untouched, when no cache holds
	// the seed.
	virtual bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) = 0;
};

// Items [start, start + count) of the dataset that one builder initialises.
struct DatasetRange
{
	uint64_t start;
	uint64_t count;
};

// How the dataset build is split: half the hardware threads (all of them when there is only one), each taking
// an equal contiguous share. One range means the calling thread builds everything itself.
uint32_t dataset_init_threads(uint32_t hardware_threads);
std::vector<DatasetRange> dataset_init_ranges(uint64_t item_count, uint32_t hardware_threads);

// RandomX computed here. Cache 0 and cache 1 hold the current and the previous seed (the index says which is
// current); the dataset, unless in light mode, is built for the current seed. Each of the three VM slots has
// its own light VMs (one per cache) and full VM, so share checks, block checks and relayed-block checks never
// wait for each other's machines. The pool-block slot has several lanes of them: the shares of a catch-up arrive
// far faster than one light VM checks them (about 45 ms a share), and each lane hashes on its own.
//
// Lock order: the dataset lock before the cache lock; a VM mutex only inside one of them.
class RandomX_Hasher : public RandomX_Hasher_Base, public nocopy_nomove
{
public:
	// Allocates the caches (and the dataset unless in light mode); computes nothing yet.
	explicit RandomX_Hasher(SideChainHost* node);
	~RandomX_Hasher() override;

	void set_seed_async(const hash& seed) override;
	void set_old_seed(const hash& seed) override;

	randomx_cache* cache() const override;
	randomx_dataset* dataset() const override;
	uint32_t seed_counter() const override { return m_seedCounter.load(); }
	void sync_wait() override;

	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) override;

	// The work behind set_seed_async, on the calling thread: re-keys the other cache, then rebuilds the dataset
	// (once the previous seed is known).
	void set_seed(const hash& seed);

	static constexpr uint32_t VM_SLOTS = 3;
	// Lanes of the pool-block slot (1). A lane's VMs share the caches and the dataset and cost only their own
	// scratchpads (about 2 MiB each); the first lane of every slot gets its VMs with each seed as before, the other
	// lanes when they are first needed, so only as many exist as checks ever ran at once.
	static constexpr uint32_t POOL_BLOCK_SLOT = 1;
	static constexpr uint32_t POOL_BLOCK_LANES = 8;
	static constexpr uint32_t LANES = VM_SLOTS - 1 + POOL_BLOCK_LANES;
	// VMs made so far (any thread), for tests.
	uint32_t vm_count() const;

private:
	struct VM
	{
		uv_mutex_t mutex;
		randomx_vm* vm = nullptr;
	};

	bool stopping() const;
	// Waits until the counter leaves zero; false when the hasher or the node stops first.
	bool wait_for_counter(const std::atomic<uint32_t>& counter);
	void update_light_vms(uint32_t cache_index);
	// Lanes [first, first + count) of a slot.
	static void slot_lanes(uint32_t slot, uint32_t& first, uint32_t& count);
	// Entry e of a free lane of the slot, locked (the next lane in turn, waited for, when all are busy).
	VM& lock_lane(uint32_t first, uint32_t count, uint32_t e);
	// A light VM on cache[cache_index] or a full VM on the dataset; false when it could not be made.
	bool make_light_vm(VM& entry, uint32_t cache_index);
	bool make_full_vm(VM& entry);
	bool hash_with(randomx_vm* vm, const void* data, size_t size, hash& result);

protected:
	// RandomX is keyed with the first m_keySize bytes of a seed: the whole hash in the node. Tests set it before
	// the first seed to key caches with the short keys of published vectors.
	size_t m_keySize = HASH_SIZE;

	SideChainHost* m_node;
	std::atomic<uint32_t> m_stop{ 0 };

	// Over the two caches, the two seeds, the index and the light VMs.
	uv_rwlock_t m_cacheLock;
	randomx_cache* m_cache[2] = {};

	// Over the dataset and the full VMs; held for writing through a whole rebuild.
	uv_rwlock_t m_datasetLock;
	randomx_dataset* m_dataset = nullptr;
	// The dataset was completely built from the current seed (false during a rebuild and after one that shutdown
	// cut short): full VMs hash only then.
	std::atomic<bool> m_datasetReady{ false };

	// [lane][0, 1: light VM of that cache; 2: full VM]
	VM m_lanes[LANES][3];
	std::atomic<uint32_t> m_nextLane{ 0 };

	hash m_seed[2];
	std::atomic<uint32_t> m_index{ 0 };

	std::atomic<uint32_t> m_seedCounter{ 0 };
	std::atomic<uint32_t> m_oldSeedCounter{ 0 };

	// The start-up handshake between set_seed and set_old_seed waits here; stopping wakes it.
	std::mutex m_handshakeLock;
	std::condition_variable m_handshake;
};

} // namespace quorix

/*
 * Computes RandomX hashes for callers that name a seed, and keeps two caches and an optional
 * dataset keyed for them. Seed changes come in through set_seed_async, run set_seed on a worker
 * thread, fill the cache not in use, make it current and then rebuild the dataset. The calculate
 * method takes a full VM when the dataset is ready for the wanted seed, and otherwise a light VM
 * on whichever cache holds it. At start-up set_seed and set_old_seed wait for each other through
 * two counters. Large allocations go through process-wide pools, so a later hasher can take over
 * what an earlier one gave back.
 */
#include "pow_hash.h"

#include "log.h"
#include "params.h"
#include "platform.h"
#include "quorix.h"

#include <randomx.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorix {

static constexpr char log_category_prefix[] = "RandomX_Hasher ";

static constexpr uint64_t CACHE_BYTES = 268435456;
static constexpr uint64_t MIB = 1048576;
static constexpr char SET_SEED_JOB[] = "RandomX_Hasher::set_seed_async";

// Reads the first pointer-sized bytes of the opaque record with memcpy, then accepts the value
// only if it is non-null, aligned to 64 bytes and different from the record's own address. Null
// means that the caller must do without the address.
uint8_t* randomx_cache_memory(randomx_cache* cache)
{
	if (!cache) return nullptr;
	uint8_t* memory;
	memcpy(&memory, cache, sizeof(memory));
	if (!memory || (reinterpret_cast<uintptr_t>(memory) % 64) || (reinterpret_cast<void*>(memory) == reinterpret_cast<void*>(cache))) {
		return nullptr;
	}
	return memory;
}

bool advise_cache_huge_pages(randomx_cache* cache)
{
	uint8_t* memory = randomx_cache_memory(cache);
	return memory && platform::advise_huge_pages(memory, static_cast<size_t>(CACHE_BYTES));
}

namespace {

// Caches handed out (with the flags asked for) and those given back for reuse. Never destroyed: the idle caches
// stay reachable until the process is gone.
struct RandomXCachePool
{
	std::mutex lock;
	std::unordered_map<randomx_cache*, int> flags;
	std::vector<randomx_cache*> idle;
};

RandomXCachePool& cache_pool()
{
	static RandomXCachePool* pool = new RandomXCachePool;
	return *pool;
}

// The caller must already hold pool.lock: std::mutex is not recursive, so locking here would
// deadlock release_randomx_cache. Each idle cache still has its entry in flags, so the lookup adds
// nothing to the map.
size_t idle_count(RandomXCachePool& pool, int flags)
{
	return static_cast<size_t>(std::count_if(pool.idle.begin(), pool.idle.end(), [&pool, flags](randomx_cache* c) { return pool.flags[c] == flags; }));
}

} // namespace

randomx_cache* alloc_randomx_cache(int flags)
{
	RandomXCachePool& pool = cache_pool();
	{
		std::lock_guard<std::mutex> lock(pool.lock);
		for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
			if (pool.flags[*it] == flags) {
				randomx_cache* cache = *it;
				// Taken off the idle list under the lock, so two callers can't get the same cache.
				// Its flags entry stays, because release_randomx_cache needs it later.
				pool.idle.erase(it);
				return cache;
			}
		}
	}

	// Allocated outside the lock, so a slow allocation holds up no other user of the pool.
	randomx_cache* cache = randomx_alloc_cache(static_cast<randomx_flags>(flags | RANDOMX_FLAG_LARGE_PAGES));
	if (!cache) {
		LOGWARN(1, "couldn't allocate RandomX cache using large pages");
		cache = randomx_alloc_cache(static_cast<randomx_flags>(flags));
		// A failed second allocation needs no check here: randomx_cache_memory returns null for a
		// null cache, and no advice is given.
		advise_cache_huge_pages(cache);
	}
	if (cache) {
		std::lock_guard<std::mutex> lock(pool.lock);
		// Records the flags asked for, without the large-page flag, so a later request matches
		// whichever way the memory was obtained.
		pool.flags[cache] = flags;
	}
	return cache;
}

void release_randomx_cache(randomx_cache* cache)
{
	if (!cache) {
		return;
	}
	RandomXCachePool& pool = cache_pool();
	{
		std::lock_guard<std::mutex> lock(pool.lock);
		auto it = pool.flags.find(cache);
		if ((it != pool.flags.end()) && (idle_count(pool, it->second) < MAX_IDLE_RANDOMX_CACHES)) {
			pool.idle.push_back(cache);
			return;
		}
		if (it != pool.flags.end()) {
			// The entry goes before the memory does: a later cache at the same address must not be
			// taken for one of the pool's.
			pool.flags.erase(it);
		}
	}
	randomx_release_cache(cache);
}

size_t idle_randomx_caches(int flags)
{
	RandomXCachePool& pool = cache_pool();
	std::lock_guard<std::mutex> lock(pool.lock);
	return idle_count(pool, flags);
}

namespace {

// The dataset given back last, if any. Never freed: it stays reachable until the process is gone.
struct RandomXDatasetSlot
{
	std::mutex lock;
	randomx_dataset* idle = nullptr;
};

RandomXDatasetSlot& dataset_slot()
{
	static RandomXDatasetSlot* slot = new RandomXDatasetSlot;
	return *slot;
}

} // namespace

randomx_dataset* alloc_randomx_dataset()
{
	RandomXDatasetSlot& slot = dataset_slot();
	{
		std::lock_guard<std::mutex> lock(slot.lock);
		if (slot.idle) {
			// Empties the slot in the same step, under the lock, so a dataset has one owner at a
			// time.
			return std::exchange(slot.idle, nullptr);
		}
	}

	randomx_dataset* dataset = randomx_alloc_dataset(RANDOMX_FLAG_LARGE_PAGES);
	if (!dataset) {
		LOGWARN(1, "couldn't allocate RandomX dataset using large pages");
		dataset = randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT);
		if (dataset && platform::advise_huge_pages(randomx_get_dataset_memory(dataset),
			static_cast<size_t>(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE)) {
			LOGINFO(1, "RandomX dataset uses transparent huge pages");
		}
	}
	return dataset;
}

void release_randomx_dataset(randomx_dataset* dataset)
{
	if (!dataset) {
		return;
	}
	RandomXDatasetSlot& slot = dataset_slot();
	{
		std::lock_guard<std::mutex> lock(slot.lock);
		// The slot holds a single dataset; when it is taken, the one given back is freed below,
		// outside the lock.
		if (!slot.idle) {
			slot.idle = dataset;
			return;
		}
	}
	randomx_release_dataset(dataset);
}

bool idle_randomx_dataset()
{
	RandomXDatasetSlot& slot = dataset_slot();
	std::lock_guard<std::mutex> lock(slot.lock);
	return slot.idle != nullptr;
}

// Entry 2 of every VM slot is the full VM; entries 0 and 1 are the light VMs of caches 0 and 1.
static constexpr uint32_t FULL_VM = 2;

// Half the hardware threads, rounded down: 9 gives 4, and 1 stays 1. hardware_concurrency may
// report 0 when it can't tell, which also gives 1, so the division in dataset_init_ranges never
// sees zero.
uint32_t dataset_init_threads(uint32_t hardware_threads)
{
	const uint32_t n = (hardware_threads > 1) ? (hardware_threads / 2) : hardware_threads;
	return (n > 0) ? n : 1;
}

std::vector<DatasetRange> dataset_init_ranges(uint64_t item_count, uint32_t hardware_threads)
{
	const uint64_t n = dataset_init_threads(hardware_threads);
	std::vector<DatasetRange> ranges;
	ranges.reserve(n);
	for (uint64_t i = 0; i < n; ++i) {
		// Each range ends where the next one starts, as both come from the same formula, so
		// rounding leaves no gap or overlap. With 10 items and 6 hardware threads, n is 3 and the
		// ranges start at 0, 3 and 6 with 3, 3 and 4 items.
		const uint64_t start = (i * item_count) / n;
		const uint64_t end = ((i + 1) * item_count) / n;
		ranges.push_back({ start, end - start });
	}
	return ranges;
}

RandomX_Hasher::RandomX_Hasher(SideChainHost* node)
	: m_node(node)
{
	uint64_t dataset_bytes = 0;

	if (!m_node->params().m_lightMode) {
		m_dataset = alloc_randomx_dataset();
		if (!m_dataset) {
			// Not fatal, unlike a missing cache below: with no dataset set_seed stops after the
			// cache, and calculate stays with light VMs.
			LOGERR(1, "couldn't allocate RandomX dataset");
		}
		else {
			dataset_bytes = static_cast<uint64_t>(randomx_dataset_item_count()) * RANDOMX_DATASET_ITEM_SIZE;
		}
	}

	const randomx_flags flags = randomx_get_flags();
	for (randomx_cache*& cache : m_cache) {
		cache = alloc_randomx_cache(flags);
		if (!cache) {
			LOGERR(1, "couldn't allocate RandomX cache, aborting");
			panic();
		}
	}

	uv_rwlock_init_checked(&m_cacheLock);
	uv_rwlock_init_checked(&m_datasetLock);
	for (auto& lane : m_lanes) {
		for (VM& entry : lane) {
			uv_mutex_init_checked(&entry.mutex);
		}
	}

	// Adding MIB - 1 rounds the sum up to whole MiB; without a dataset it is 512.
	LOGINFO(1, "allocated " << (dataset_bytes + CACHE_BYTES * 2 + MIB - 1) / MIB << " MiB");
}

RandomX_Hasher::~RandomX_Hasher()
{
	// Set before the locks are taken below: calls that get a lock later see the flag and return.
	// Notifying under m_handshakeLock means a waiter has either not yet checked the flag or is
	// already asleep and gets woken.
	m_stop = 1;
	{
		std::lock_guard<std::mutex> lock(m_handshakeLock);
		m_handshake.notify_all();
	}

	// Waits out a running seed change.
	uv_rwlock_wrlock(&m_datasetLock);
	// Also waits out set_old_seed and light hashing, which hold only this lock. Taken after the
	// dataset lock, in the same order as in set_seed.
	uv_rwlock_wrlock(&m_cacheLock);
	uv_rwlock_wrunlock(&m_cacheLock);
	uv_rwlock_wrunlock(&m_datasetLock);
	uv_rwlock_destroy(&m_cacheLock);
	uv_rwlock_destroy(&m_datasetLock);

	for (auto& lane : m_lanes) {
		for (VM& entry : lane) {
			uv_mutex_lock(&entry.mutex);
			if (entry.vm) {
				randomx_destroy_vm(entry.vm);
				entry.vm = nullptr;
			}
			uv_mutex_unlock(&entry.mutex);
			uv_mutex_destroy(&entry.mutex);
		}
	}

	// Only after every VM is destroyed, since the VMs point into this memory.
	release_randomx_dataset(m_dataset);
	release_randomx_cache(m_cache[0]);
	release_randomx_cache(m_cache[1]);

	LOGINFO(1, "stopped");
}

bool RandomX_Hasher::stopping() const
{
	return (m_stop.load() != 0) || m_node->stopped();
}

// The counter is checked before the stop flags, so a counter that has already moved gives true
// even during shutdown. The loop also covers spurious wake-ups.
bool RandomX_Hasher::wait_for_counter(const std::atomic<uint32_t>& counter)
{
	std::unique_lock<std::mutex> lock(m_handshakeLock);
	for (;;) {
		if (counter.load() != 0) {
			return true;
		}
		if (stopping()) {
			return false;
		}
		// The node's stop flag wakes nobody, so it is looked at again after a short wait.
		m_handshake.wait_for(lock, std::chrono::milliseconds(100));
	}
}

void RandomX_Hasher::set_seed_async(const hash& seed)
{
	// A seed change that holds the cache lock is queued anyway: set_seed drops a repeat itself.
	if (uv_rwlock_tryrdlock(&m_cacheLock) == 0) {
		const bool same = (seed == m_seed[m_index.load()]);
		uv_rwlock_rdunlock(&m_cacheLock);
		if (same) {
			return;
		}
	}

	struct Work
	{
		uv_work_t req;
		RandomX_Hasher* hasher;
		SideChainHost* node;
		hash seed;
	};

	// The request lives inside the record, so the record must outlive the queued work; the
	// completion callback deletes it.
	Work* work = new Work{ {}, this, m_node, seed };
	work->req.data = work;

	const int err = uv_queue_work(uv_default_loop_checked(), &work->req,
		[](uv_work_t* req)
		{
			Work* w = static_cast<Work*>(req->data);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start(SET_SEED_JOB);
			}
			if (!w->node->stopped()) {
				w->hasher->set_seed(w->seed);
			}
		},
		[](uv_work_t* req, int /*status*/)
		{
			delete static_cast<Work*>(req->data);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop(SET_SEED_JOB);
			}
		});

	// Nothing was queued, so neither callback will run: the seed is set on the calling thread,
	// which blocks for the whole change, and the record is deleted here.
	if (err) {
		LOGERR(1, "uv_queue_work failed, error " << uv_err_name(err));
		if (!m_node->stopped()) {
			set_seed(seed);
		}
		delete work;
	}
}

// Maps slots to lanes without overlap: slot 0 is lane 0, slot 1 is lanes 1 to 8, and slot 2 is
// lane 2 - 1 + 8 = 9.
void RandomX_Hasher::slot_lanes(uint32_t slot, uint32_t& first, uint32_t& count)
{
	first = (slot <= POOL_BLOCK_SLOT) ? slot : (slot - 1 + POOL_BLOCK_LANES);
	count = (slot == POOL_BLOCK_SLOT) ? POOL_BLOCK_LANES : 1;
}

RandomX_Hasher::VM& RandomX_Hasher::lock_lane(uint32_t first, uint32_t count, uint32_t e)
{
	// The lowest free lane: only as many lanes get machines as checks run at once.
	for (uint32_t i = 0; (count > 1) && (i < count); ++i) {
		VM& entry = m_lanes[first + i][e];
		if (uv_mutex_trylock(&entry.mutex) == 0) {
			return entry;
		}
	}
	// Reached when all lanes are busy, or at once for a slot with one lane, where the remainder is
	// always 0. The running counter spreads waiting callers over the lanes. The caller must unlock
	// the returned entry's mutex.
	VM& entry = m_lanes[first + (m_nextLane.fetch_add(1) % count)][e];
	uv_mutex_lock(&entry.mutex);
	return entry;
}

// The caller holds the entry's mutex and has seen that vm is null; an existing VM would be lost.
// The pointer may still be null afterwards, so a later call can try again.
bool RandomX_Hasher::make_light_vm(VM& entry, uint32_t cache_index)
{
	const randomx_flags flags = randomx_get_flags();
	entry.vm = RANDOMX_VM_LARGE_PAGES ? randomx_create_vm(flags | RANDOMX_FLAG_LARGE_PAGES, m_cache[cache_index], nullptr) : nullptr;
	if (!entry.vm) {
		if (RANDOMX_VM_LARGE_PAGES) {
			LOGWARN(1, "couldn't allocate RandomX light VM using large pages");
		}
		entry.vm = randomx_create_vm(flags, m_cache[cache_index], nullptr);
	}
	return entry.vm != nullptr;
}

// Same preconditions as make_light_vm. The cache argument is null because a VM with
// RANDOMX_FLAG_FULL_MEM reads the dataset instead.
bool RandomX_Hasher::make_full_vm(VM& entry)
{
	const randomx_flags flags = randomx_get_flags();
	entry.vm = RANDOMX_VM_LARGE_PAGES ? randomx_create_vm(flags | RANDOMX_FLAG_LARGE_PAGES | RANDOMX_FLAG_FULL_MEM, nullptr, m_dataset) : nullptr;
	if (!entry.vm) {
		if (RANDOMX_VM_LARGE_PAGES) {
			LOGWARN(1, "couldn't allocate RandomX VM using large pages");
		}
		entry.vm = randomx_create_vm(flags | RANDOMX_FLAG_FULL_MEM, nullptr, m_dataset);
	}
	return entry.vm != nullptr;
}

// Locks one entry at a time, so VMs made meanwhile may or may not be counted. The const_cast is
// there because locking changes the mutex.
uint32_t RandomX_Hasher::vm_count() const
{
	uint32_t n = 0;
	for (auto& lane : m_lanes) {
		for (const VM& entry : lane) {
			VM& e = const_cast<VM&>(entry);
			MutexLock lock(e.mutex);
			n += e.vm ? 1 : 0;
		}
	}
	return n;
}

// The caller holds the cache lock for writing and has just filled this cache. Every existing VM on
// it is attached again, in all lanes, because a VM may keep state derived from the old key.
void RandomX_Hasher::update_light_vms(uint32_t cache_index)
{
	for (uint32_t slot = 0; slot < VM_SLOTS; ++slot) {
		uint32_t first, count;
		slot_lanes(slot, first, count);
		for (uint32_t lane = first; lane < first + count; ++lane) {
			VM& entry = m_lanes[lane][cache_index];
			MutexLock lock(entry.mutex);
			if (entry.vm) {
				randomx_vm_set_cache(entry.vm, m_cache[cache_index]);
			}
			// The other lanes get theirs when first needed.
			else if ((lane == first) && !make_light_vm(entry, cache_index)) {
				LOGERR(1, "couldn't allocate RandomX light VM, aborting");
				panic();
			}
		}
	}
}

void RandomX_Hasher::set_seed(const hash& seed)
{
	if (m_stop.load()) {
		return;
	}

	WriteLock dataset_lock(m_datasetLock);
	uint32_t index;
	{
		WriteLock cache_lock(m_cacheLock);

		// Moves even when the seed turns out to be a repeat, and while the cache lock is held:
		// set_old_seed may wake now, but it can't touch a cache until this block ends.
		++m_seedCounter;
		{
			std::lock_guard<std::mutex> lock(m_handshakeLock);
			m_handshake.notify_all();
		}

		index = m_index.load();
		if ((seed == m_seed[index]) || m_stop.load()) {
			return;
		}

		// Flips between 0 and 1. If cache 0 was current, the new seed goes into cache 1 and cache
		// 0 keeps the former seed, so work under that seed still verifies without refilling
		// anything.
		index ^= 1;
		m_index = index;
		m_seed[index] = seed;
		// The dataset still holds the seed before: full VMs stay idle until it is rebuilt.
		m_datasetReady = false;

		LOGINFO(1, "new seed " << log::LightBlue << seed << log::NoColor);

		randomx_init_cache(m_cache[index], seed.h, m_keySize);
		update_light_vms(index);
	}
	LOGINFO(1, "cache updated");

	// From here the cache lock is free while the dataset lock stays held. set_old_seed needs the
	// former to move its counter, so waiting below with it held would deadlock.
	if (!m_dataset) {
		return;
	}

	const uint64_t item_count = randomx_dataset_item_count();
	const std::vector<DatasetRange> ranges = dataset_init_ranges(item_count, std::thread::hardware_concurrency());

	// The first dataset waits until the previous seed is known too, so that start-up gets both caches first.
	if (!wait_for_counter(m_oldSeedCounter)) {
		LOGINFO(1, "shutting down: dataset not updated for seed " << seed);
		return;
	}

	LOGINFO(1, "running " << ranges.size() << " threads to update dataset");

	// Shared, so light VMs keep hashing during the long build, while set_old_seed can't refill a
	// cache. The index is still right: only set_seed changes it, and another one is shut out by
	// the dataset lock.
	ReadLock cache_lock(m_cacheLock);
	randomx_cache* cache = m_cache[index];

	if (ranges.size() > 1) {
		std::vector<std::thread> threads;
		threads.reserve(ranges.size());
		for (const DatasetRange& r : ranges) {
			// The ranges are disjoint, so the threads write without locking each other out. All
			// are joined before m_datasetReady is set.
			threads.emplace_back([this, cache, r]() {
				set_thread_name("Dataset init");
				randomx_init_dataset(m_dataset, cache, static_cast<unsigned long>(r.start), static_cast<unsigned long>(r.count));
			});
		}
		for (std::thread& t : threads) {
			t.join();
		}
	}
	else {
		randomx_init_dataset(m_dataset, cache, 0, static_cast<unsigned long>(item_count));
	}

	// Built in place: an existing full VM already points at it. The first lane of each slot gets one now.
	for (uint32_t slot = 0; slot < VM_SLOTS; ++slot) {
		uint32_t first, count;
		slot_lanes(slot, first, count);
		VM& entry = m_lanes[first][FULL_VM];
		MutexLock lock(entry.mutex);
		if (!entry.vm && !make_full_vm(entry)) {
			// Not fatal: calculate finds no full VM in this slot's first lane and uses a light
			// one.
			LOGERR(1, "couldn't allocate RandomX VM");
		}
	}

	m_datasetReady = true;
	LOGINFO(1, "dataset updated");
}

void RandomX_Hasher::set_old_seed(const hash& seed)
{
	// The first set_seed must have begun, or the previous cache would be overwritten by it.
	if (!wait_for_counter(m_seedCounter)) {
		LOGINFO(1, "shutting down: old seed " << seed << " not set");
		return;
	}

	LOGINFO(1, "old seed " << log::LightBlue << seed << log::NoColor);
	{
		WriteLock cache_lock(m_cacheLock);
		{
			std::lock_guard<std::mutex> lock(m_handshakeLock);
			// Raised with the cache lock held for writing: a waiting set_seed wakes, but its read
			// lock is granted only once this cache is filled. This method must not take the
			// dataset lock, which set_seed holds while it waits.
			++m_oldSeedCounter;
			m_handshake.notify_all();
		}

		// The cache that is not current. set_seed has flipped the index by now, as it raised its
		// counter and changed the index under one hold of the cache lock.
		const uint32_t index = m_index.load() ^ 1;
		m_seed[index] = seed;
		randomx_init_cache(m_cache[index], seed.h, m_keySize);
		update_light_vms(index);
	}
	LOGINFO(1, "old cache updated");
}

randomx_cache* RandomX_Hasher::cache() const
{
	return m_cache[m_index.load()];
}

randomx_dataset* RandomX_Hasher::dataset() const
{
	return m_datasetReady.load() ? m_dataset : nullptr;
}

// Getting both read locks means no writer is at work; they are dropped on return, so a new seed
// change may start right after.
void RandomX_Hasher::sync_wait()
{
	ReadLock dataset_lock(m_datasetLock);
	ReadLock cache_lock(m_cacheLock);
}

bool RandomX_Hasher::hash_with(randomx_vm* vm, const void* data, size_t size, hash& result)
{
	// Tries a second time after an exception, since a fault of unstable hardware may not repeat.
	// Each failure is logged with the input, and two of them give false.
	for (int attempt = 0; attempt < 2; ++attempt) {
		const char* what = "unknown";
		try {
			randomx_calculate_hash(vm, data, size, result.h);
			return true;
		}
		catch (const std::exception& e) {
			what = e.what();
		}
		catch (...) {
		}
		LOGERR(0, "Failed to calculate RandomX hash: exception \"" << what << "\". Is your CPU/RAM unstable?\n"
			"Failed RandomX hash input: " << log::HexBuf{ static_cast<const uint8_t*>(data), size });
	}
	return false;
}

// Tries the full VM first, then the light VMs. False also comes back for a slot out of range,
// during shutdown and when hashing failed twice.
bool RandomX_Hasher::calculate(const void* data, size_t size, uint64_t /*height*/, const hash& seed_hash, hash& result,
	bool force_light_mode, uint32_t vm_index)
{
	if (vm_index >= VM_SLOTS) {
		return false;
	}
	uint32_t first, count;
	slot_lanes(vm_index, first, count);

	// A writer holds the dataset lock only while the seed changes: light mode then, rather than waiting seconds.
	if (!force_light_mode && (uv_rwlock_tryrdlock(&m_datasetLock) == 0)) {
		if (m_stop.load()) {
			uv_rwlock_rdunlock(&m_datasetLock);
			return false;
		}
		// The first lane's full VM exists once a dataset was built (it is made under the dataset write lock): the
		// other lanes may make theirs then.
		if (m_lanes[first][FULL_VM].vm && m_datasetReady.load() && (seed_hash == m_seed[m_index.load()])) {
			VM& entry = lock_lane(first, count, FULL_VM);
			if (entry.vm || make_full_vm(entry)) {
				const bool ok = hash_with(entry.vm, data, size, result);
				uv_mutex_unlock(&entry.mutex);
				uv_rwlock_rdunlock(&m_datasetLock);
				return ok;
			}
			uv_mutex_unlock(&entry.mutex);
		}
		// Dropped before the light path, which then depends on the cache lock alone and doesn't
		// hold up a dataset rebuild.
		uv_rwlock_rdunlock(&m_datasetLock);
	}

	ReadLock cache_lock(m_cacheLock);
	if (m_stop.load()) {
		return false;
	}

	const uint32_t index = m_index.load();
	// The current cache first, then the previous one: with index 1 the order is 1, 0.
	for (const uint32_t i : { index, index ^ 1 }) {
		// Keyed once the first lane has its VM on the cache (both change only under the cache write lock).
		if ((seed_hash != m_seed[i]) || !m_lanes[first][i].vm) {
			continue;
		}
		VM* entry = &lock_lane(first, count, i);
		if (!entry->vm && !make_light_vm(*entry, i)) {
			// No memory for another lane: wait for the first one.
			uv_mutex_unlock(&entry->mutex);
			// This VM is known to exist: the check above saw it under the cache lock, which is
			// still held. The other lane was unlocked first, so only one VM mutex is held at a
			// time.
			entry = &m_lanes[first][i];
			uv_mutex_lock(&entry->mutex);
		}
		const bool ok = hash_with(entry->vm, data, size, result);
		uv_mutex_unlock(&entry->mutex);
		return ok;
	}
	return false;
}

} // namespace quorix

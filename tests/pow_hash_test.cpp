// The local RandomX hasher in light mode (two caches, no dataset): RandomX's published vectors through calculate,
// seed changes with the previous seed still usable, VM slots, the start-up handshake and its end at shutdown,
// and the split of the dataset build.
#include "pow_hash.h"

#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <randomx.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::H;

// A node whose stop flag the test sets.
class HasherHost : public test::TestHost
{
public:
	explicit HasherHost(bool light_mode) { m_params.m_lightMode = light_mode; }
	bool stopped() const override { return m_stop.load(); }
	std::atomic<bool> m_stop{ false };
};

// RandomX's own test vectors use short text keys; the node's seeds are 32-byte hashes. This hasher keys its
// caches with the first 12 bytes of a seed, so a seed made from "test key 000" gives the published answers.
class KeyedHasher : public RandomX_Hasher
{
public:
	explicit KeyedHasher(SideChainHost* node) : RandomX_Hasher(node) { m_keySize = 12; }

	using RandomX_Hasher::m_cacheLock;
	using RandomX_Hasher::m_datasetLock;
};

hash key(const char* text)
{
	hash h;
	memcpy(h.h, text, strlen(text));
	return h;
}

// Polls a state that no event announces; false after the deadline.
template<typename F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = 20s)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

struct Vector
{
	const char* key;
	const char* input;
	const char* expected;
};

// RandomX's published reference hashes.
const Vector VECTORS[] = {
	{ "test key 000", "This is a test", "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f" },
	{ "test key 000", "Lorem ipsum dolor sit amet", "300a0adb47603dedb42228ccb2b211104f4da45af709cd7547cd049e9489c969" },
	{ "test key 000", "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua", "c36d4ed4191e617309867ed66a443be4075014e2b061bcdaf9ce7b721d2b77a8" },
	{ "test key 001", "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua", "e9ff4503201c0c2cca26d285c93ae883f9b1d30c9eb240b820756f2d5a7905fc" },
};

bool calc(RandomX_Hasher_Base& hasher, const char* seed_key, const char* input, hash& out, bool force_light = false, uint32_t slot = 0)
{
	return hasher.calculate(input, strlen(input), 0, key(seed_key), out, force_light, slot);
}

// Every vector of that key, on every VM slot, with and without forced light mode.
void expect_vectors(RandomX_Hasher_Base& hasher, const char* seed_key)
{
	for (const Vector& v : VECTORS) {
		if (strcmp(v.key, seed_key) != 0) continue;
		for (uint32_t slot = 0; slot < RandomX_Hasher::VM_SLOTS; ++slot) {
			for (bool light : { false, true }) {
				hash h;
				ASSERT_TRUE(calc(hasher, v.key, v.input, h, light, slot)) << v.input << " slot " << slot;
				EXPECT_EQ(to_hex(h), v.expected) << v.key << " / " << v.input << " slot " << slot << " light " << light;
			}
		}
	}
}

// A cache given back is taken again before a new one is made, a few of each set of flags stay, and one taken again
// for the key it held hashes as a fresh one does (RandomX does not fill it again for that key).
TEST(RandomXCachePool, CachesGivenBackAreTakenAgainAndAFewStay)
{
	const int flags = RANDOMX_FLAG_DEFAULT; // no other test of this process asks for these
	ASSERT_EQ(idle_randomx_caches(flags), 0u);

	randomx_cache* c[MAX_IDLE_RANDOMX_CACHES + 1];
	for (randomx_cache*& x : c) {
		x = alloc_randomx_cache(flags);
		ASSERT_NE(x, nullptr);
	}
	const char k[] = "test key 000";
	randomx_init_cache(c[0], k, sizeof(k) - 1);
	for (randomx_cache* x : c) {
		release_randomx_cache(x);
	}
	EXPECT_EQ(idle_randomx_caches(flags), MAX_IDLE_RANDOMX_CACHES);

	// Other flags take none of them.
	randomx_cache* other = alloc_randomx_cache(flags | RANDOMX_FLAG_SECURE);
	ASSERT_NE(other, nullptr);
	EXPECT_NE(other, c[0]);
	EXPECT_NE(other, c[1]);
	EXPECT_EQ(idle_randomx_caches(flags), MAX_IDLE_RANDOMX_CACHES);
	release_randomx_cache(other);

	randomx_cache* again = alloc_randomx_cache(flags);
	ASSERT_EQ(again, c[0]);
	EXPECT_EQ(idle_randomx_caches(flags), MAX_IDLE_RANDOMX_CACHES - 1);
	randomx_init_cache(again, k, sizeof(k) - 1);
	randomx_vm* vm = randomx_create_vm(static_cast<randomx_flags>(flags), again, nullptr);
	ASSERT_NE(vm, nullptr);
	hash h;
	randomx_calculate_hash(vm, VECTORS[0].input, strlen(VECTORS[0].input), h.h);
	randomx_destroy_vm(vm);
	EXPECT_EQ(to_hex(h), VECTORS[0].expected);
	release_randomx_cache(again);
}

// One dataset given back waits for the next caller (a stopped hasher's serves the next one, and none is freed at
// exit); what it held is stale, and the hasher builds it before use (below).
TEST(RandomXDatasetSlot, ADatasetGivenBackServesTheNextCaller)
{
	randomx_dataset* d = alloc_randomx_dataset();
	ASSERT_NE(d, nullptr);
	EXPECT_FALSE(idle_randomx_dataset());
	release_randomx_dataset(d);
	EXPECT_TRUE(idle_randomx_dataset());
	EXPECT_EQ(alloc_randomx_dataset(), d);
	EXPECT_FALSE(idle_randomx_dataset());
	release_randomx_dataset(d);
	EXPECT_TRUE(idle_randomx_dataset());
}

TEST(RandomXHasher, LightModeGivesPublishedHashesAndAllocatesOnlyTheCaches)
{
	HasherHost host(true);
	std::unique_ptr<KeyedHasher> hasher;
	const auto lines = test::logged_lines(3, [&]() {
		hasher.reset(new KeyedHasher(&host));

		// Nothing is keyed yet: every seed is refused, including the all-zero one the seeds start as.
		hash h;
		EXPECT_FALSE(calc(*hasher, "test key 000", "This is a test", h));
		EXPECT_FALSE(hasher->calculate("x", 1, 0, hash(), h, false, 0));

		hasher->set_seed(key("test key 000"));
		expect_vectors(*hasher, "test key 000");
		EXPECT_EQ(hasher->dataset(), nullptr);
		EXPECT_NE(hasher->cache(), nullptr);
	});
	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher allocated 512 MiB"), 1u);
	EXPECT_EQ(test::count_containing(lines, "new seed"), 1u);
	EXPECT_EQ(test::count_containing(lines, "cache updated"), 1u);
	// The handshake and the dataset belong to the full mode only.
	EXPECT_EQ(test::count_containing(lines, "dataset"), 0u);
}

TEST(RandomXHasher, SeedChangeKeepsThePreviousSeedAndDropsTheOneBefore)
{
	HasherHost host(true);
	KeyedHasher hasher(&host);
	hash h, h2;

	hasher.set_seed(key("test key 000"));
	hasher.set_old_seed(key("old seed"));
	EXPECT_EQ(hasher.seed_counter(), 1u);
	ASSERT_TRUE(calc(hasher, "old seed", "This is a test", h, false, 2)) << "previous seed after set_old_seed";
	randomx_cache* cache_000 = hasher.cache();

	hasher.set_seed(key("test key 001"));
	EXPECT_EQ(hasher.seed_counter(), 2u);
	EXPECT_NE(hasher.cache(), cache_000) << "the new seed goes to the other cache";
	expect_vectors(hasher, "test key 001");
	expect_vectors(hasher, "test key 000");
	EXPECT_FALSE(calc(hasher, "old seed", "This is a test", h)) << "the seed before the previous one";
	EXPECT_FALSE(calc(hasher, "test key 002", "This is a test", h)) << "a seed never set";

	// The current seed again: counted (the miner re-points its VMs), nothing else moves.
	randomx_cache* cache_001 = hasher.cache();
	hasher.set_seed(key("test key 001"));
	EXPECT_EQ(hasher.seed_counter(), 3u);
	EXPECT_EQ(hasher.cache(), cache_001);
	ASSERT_TRUE(calc(hasher, "test key 000", "This is a test", h2)) << "the previous seed survives a repeat";
	EXPECT_EQ(to_hex(h2), VECTORS[0].expected);
	expect_vectors(hasher, "test key 001");
}

// Pool-block checks from several threads at once run on lanes of their own (a catch-up's shares are checked in
// parallel), each lane's machines made on first use over the shared caches; every result is the published one, also
// after a seed change has re-keyed the lanes.
TEST(RandomXHasher, PoolBlockChecksRunOnSeveralMachinesAtOnce)
{
	HasherHost host(true);
	KeyedHasher hasher(&host);
	hasher.set_seed(key("test key 000"));
	hasher.set_old_seed(key("test key 001"));
	// One light machine per cache in every slot.
	EXPECT_EQ(hasher.vm_count(), 2 * RandomX_Hasher::VM_SLOTS);

	constexpr int THREADS = 6;
	std::atomic<int> waiting{ THREADS };
	std::atomic<int> wrong{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; ++t) {
		threads.emplace_back([&, t]() {
			--waiting;
			while (waiting.load() > 0) std::this_thread::yield();
			for (int i = 0; i < 3; ++i) {
				const Vector& v = VECTORS[(t + i) % 4];
				hash h;
				if (!calc(hasher, v.key, v.input, h, false, RandomX_Hasher::POOL_BLOCK_SLOT) || (to_hex(h) != v.expected)) ++wrong;
			}
		});
	}
	for (std::thread& t : threads) t.join();
	EXPECT_EQ(wrong.load(), 0);
	const uint32_t made = hasher.vm_count();
	EXPECT_GT(made, 2 * RandomX_Hasher::VM_SLOTS) << "the checks waited for one machine";
	EXPECT_LE(made, 2 * RandomX_Hasher::VM_SLOTS + 2 * (RandomX_Hasher::POOL_BLOCK_LANES - 1));

	// A new seed re-keys every lane: the extra machines hash under it too.
	hasher.set_seed(key("test key 002"));
	hasher.set_seed(key("test key 001"));
	threads.clear();
	waiting = THREADS;
	for (int t = 0; t < THREADS; ++t) {
		threads.emplace_back([&]() {
			--waiting;
			while (waiting.load() > 0) std::this_thread::yield();
			hash h;
			if (!calc(hasher, VECTORS[3].key, VECTORS[3].input, h, false, RandomX_Hasher::POOL_BLOCK_SLOT) || (to_hex(h) != VECTORS[3].expected)) ++wrong;
		});
	}
	for (std::thread& t : threads) t.join();
	EXPECT_EQ(wrong.load(), 0);
	// A lane makes at most one light machine per cache, whatever the seeds.
	EXPECT_GE(hasher.vm_count(), made);
	EXPECT_LE(hasher.vm_count(), 2 * RandomX_Hasher::VM_SLOTS + 2 * (RandomX_Hasher::POOL_BLOCK_LANES - 1));
}

TEST(RandomXHasher, SlotAboveTwoIsRefusedWithoutTakingALock)
{
	HasherHost host(true);
	KeyedHasher hasher(&host);
	hasher.set_seed(key("test key 000"));

	// Both locks held for writing, as during a seed change.
	uv_rwlock_wrlock(&hasher.m_datasetLock);
	uv_rwlock_wrlock(&hasher.m_cacheLock);

	auto bad_slot = std::async(std::launch::async, [&]() {
		hash h;
		return calc(hasher, "test key 000", "This is a test", h, false, 3);
	});
	const bool bad_slot_done = (bad_slot.wait_for(10s) == std::future_status::ready);

	// A good slot waits for the cache lock: the check above would notice a lock taken.
	std::atomic<bool> good_done{ false };
	hash good;
	std::thread good_slot([&]() {
		EXPECT_TRUE(calc(hasher, "test key 000", "This is a test", good, false, 0));
		good_done = true;
	});
	std::this_thread::sleep_for(100ms);
	const bool good_waited = !good_done.load();

	uv_rwlock_wrunlock(&hasher.m_cacheLock);
	uv_rwlock_wrunlock(&hasher.m_datasetLock);
	good_slot.join();

	ASSERT_TRUE(bad_slot_done) << "slot 3 waited for a lock";
	EXPECT_FALSE(bad_slot.get());
	EXPECT_TRUE(good_waited);
	EXPECT_EQ(to_hex(good), VECTORS[0].expected);
}

TEST(RandomXHasher, SetSeedAsyncRunsOnTheThreadPoolAndSkipsTheCurrentSeed)
{
	set_main_thread();
	HasherHost host(true);
	KeyedHasher hasher(&host);
	uv_loop_t* loop = uv_default_loop();

	hasher.set_seed_async(key("test key 000"));
	EXPECT_NE(uv_loop_alive(loop), 0) << "nothing was queued";
	uv_run(loop, UV_RUN_DEFAULT);
	EXPECT_EQ(hasher.seed_counter(), 1u);
	expect_vectors(hasher, "test key 000");

	hasher.set_seed_async(key("test key 000"));
	EXPECT_EQ(uv_loop_alive(loop), 0) << "the current seed was queued again";
	EXPECT_EQ(hasher.seed_counter(), 1u);

	// A stopping node leaves the queued work undone.
	host.m_stop = true;
	hasher.set_seed_async(key("test key 001"));
	uv_run(loop, UV_RUN_DEFAULT);
	EXPECT_EQ(hasher.seed_counter(), 1u);
}

// The previous seed may only be set once the first seed change has begun; a shutdown before that must end the
// wait instead of spinning for ever.
TEST(RandomXHasher, OldSeedWaitForTheFirstSeedEndsAtShutdown)
{
	HasherHost host(true);
	KeyedHasher hasher(&host);

	const auto lines = test::logged_lines(3, [&]() {
		auto old_seed = std::async(std::launch::async, [&]() { hasher.set_old_seed(key("test key 000")); });
		EXPECT_EQ(old_seed.wait_for(200ms), std::future_status::timeout) << "set_old_seed did not wait for set_seed";
		host.m_stop = true;
		EXPECT_EQ(old_seed.wait_for(10s), std::future_status::ready) << "the wait ignored the shutdown";
	});

	hash h;
	EXPECT_FALSE(calc(hasher, "test key 000", "This is a test", h)) << "the old seed was set after shutdown";
	EXPECT_EQ(test::count_containing(lines, "shutting down: old seed"), 1u);
}

// With a dataset (allocated, never built here) the first seed change waits for the previous seed before the
// build. A shutdown while it waits leaves the dataset unbuilt, says so, and hashing goes on in light mode.
TEST(RandomXHasher, DatasetBuildWaitingForTheOldSeedEndsAtShutdown)
{
	HasherHost host(false);
	std::unique_ptr<KeyedHasher> hasher;
	const auto lines = test::logged_lines(3, [&]() {
		hasher.reset(new KeyedHasher(&host));

		auto seed = std::async(std::launch::async, [&]() { hasher->set_seed(key("test key 000")); });

		// Once the change has begun, light mode works for the new seed as soon as its cache is keyed (calculate
		// waits for that), while the build still waits.
		ASSERT_TRUE(wait_until([&]() { return hasher->seed_counter() != 0; }));
		expect_vectors(*hasher, "test key 000");
		EXPECT_EQ(seed.wait_for(200ms), std::future_status::timeout) << "the build did not wait for the old seed";

		host.m_stop = true;
		EXPECT_EQ(seed.wait_for(10s), std::future_status::ready) << "the wait ignored the shutdown";
		hasher->sync_wait();
	});

	EXPECT_EQ(hasher->dataset(), nullptr) << "an unbuilt dataset was handed out";
	expect_vectors(*hasher, "test key 000");
	hasher.reset();
	EXPECT_TRUE(idle_randomx_dataset()) << "the stopped hasher freed its dataset instead of giving it back";

	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher allocated 2592 MiB"), 1u);
	EXPECT_EQ(test::count_containing(lines, "shutting down: dataset not updated"), 1u);
	EXPECT_EQ(test::count_containing(lines, "dataset updated"), 0u);
	EXPECT_EQ(test::count_containing(lines, "threads to update dataset"), 0u);
}

TEST(RandomXHasher, DatasetBuildIsSplitOverHalfTheHardwareThreads)
{
	const uint64_t items = 34078719;
	ASSERT_EQ(randomx_dataset_item_count(), items);

	struct Case { uint32_t hardware_threads; std::vector<DatasetRange> ranges; };
	const Case cases[] = {
		{ 0, { { 0, items } } },
		{ 1, { { 0, items } } },
		{ 2, { { 0, items } } },
		{ 3, { { 0, items } } },
		// The first quarter is one item shorter.
		{ 8, { { 0, 8519679 }, { 8519679, 8519680 }, { 17039359, 8519680 }, { 25559039, 8519680 } } },
	};
	for (const Case& c : cases) {
		const std::vector<DatasetRange> r = dataset_init_ranges(items, c.hardware_threads);
		ASSERT_EQ(r.size(), c.ranges.size()) << c.hardware_threads << " hardware threads";
		for (size_t i = 0; i < r.size(); ++i) {
			EXPECT_EQ(r[i].start, c.ranges[i].start) << c.hardware_threads << " threads, range " << i;
			EXPECT_EQ(r[i].count, c.ranges[i].count) << c.hardware_threads << " threads, range " << i;
		}
	}

	// Any thread count: contiguous ranges that cover every item once.
	for (uint32_t t = 1; t <= 64; ++t) {
		const std::vector<DatasetRange> r = dataset_init_ranges(items, t);
		EXPECT_EQ(r.size(), dataset_init_threads(t));
		uint64_t next = 0;
		for (const DatasetRange& x : r) {
			EXPECT_EQ(x.start, next) << t;
			next = x.start + x.count;
		}
		EXPECT_EQ(next, items) << t;
	}
}

} // namespace
} // namespace quorix

/*
 * Exercises the thread pool and the calls that split work over it: how many parts a call makes,
 * that they overlap in time, and when the pool grows or reuses workers. Most cases build their own
 * ThreadPool, so worker counts start from zero. Parts meet at a spinning barrier, which keeps each
 * thread busy until the rest have arrived and so makes thread and worker counts exact. Waits on
 * other threads carry a 20 s deadline, so a scheduling fault fails a test instead of hanging it.
 */
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace quorix;

namespace {

// Spins until `count` parties have arrived or a deadline passes; parts of one call must all run at once,
// so a pool that queued one part behind another would time out here instead of passing.
bool arrive_and_wait(std::atomic<int>& arrived, int count)
{
	arrived.fetch_add(1);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (arrived.load() < count) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::yield();
	}
	return true;
}

// Compares two separate reads, so the answer holds only while no other thread hands the pool work.
// A pool without workers passes at once (0 == 0).
bool wait_until_idle(ThreadPool& pool)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (pool.num_idle_workers() != pool.num_workers()) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::yield();
	}
	return true;
}

} // namespace

TEST(ParallelRun, PartCountFollowsHardwareThreads)
{
	struct Row { uint32_t hw; uint32_t parts; };
	// Zero hardware threads still gives one part, and the count is capped at 16: 16 and 17 both
	// give 16.
	const Row rows[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 8, 8 }, { 16, 16 }, { 17, 16 }, { 32, 16 }, { 256, 16 } };
	for (const Row& r : rows) {
		EXPECT_EQ(parallel_run_parts(r.hw), r.parts) << "hardware threads " << r.hw;
	}
}

TEST(ParallelRun, SingleThreadRunsInlineWithoutWorkers)
{
	ThreadPool pool;
	const std::thread::id caller = std::this_thread::get_id();
	// A plain int is enough because the single part runs on the calling thread.
	int calls = 0;
	parallel_run_on(pool, 1, [&](uint32_t index, uint32_t count) {
		++calls;
		EXPECT_EQ(index, 0u);
		EXPECT_EQ(count, 1u);
		EXPECT_EQ(std::this_thread::get_id(), caller);
	});
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(pool.num_workers(), 0u);
}

TEST(ParallelRun, AllPartsRunAtOnceEachIndexOnce)
{
	// One value below the cap and one above it: 8 gives 8 parts, 32 gives 16.
	for (uint32_t hw : { 8u, 32u }) {
		ThreadPool pool;
		const uint32_t parts = parallel_run_parts(hw);
		std::atomic<int> arrived{ 0 };
		std::atomic<int> timeouts{ 0 };
		std::mutex m;
		// A multiset keeps duplicates, so an index handed out twice shows as a count of 2 where a
		// set would hide it.
		std::multiset<uint32_t> seen;
		std::set<std::thread::id> threads;

		parallel_run_on(pool, hw, [&](uint32_t index, uint32_t count) {
			EXPECT_EQ(count, parts);
			if (!arrive_and_wait(arrived, static_cast<int>(parts))) timeouts.fetch_add(1);
			std::lock_guard<std::mutex> lock(m);
			seen.insert(index);
			threads.insert(std::this_thread::get_id());
		});

		EXPECT_EQ(timeouts.load(), 0) << "parts of one call did not run at the same time";
		ASSERT_EQ(seen.size(), parts);
		for (uint32_t i = 0; i < parts; ++i) EXPECT_EQ(seen.count(i), 1u) << "index " << i;
		EXPECT_EQ(threads.size(), parts);
		// The caller runs one part itself: 16 parts need 15 workers.
		EXPECT_EQ(pool.num_workers(), parts - 1);
	}
}

TEST(ParallelRun, ConcurrentCallsGrowPoolOnceThenReuseIdleWorkers)
{
	ThreadPool pool;
	std::atomic<int> arrived{ 0 };
	std::atomic<int> timeouts{ 0 };
	// Both calls' 16 parts wait for each other, so neither call can borrow the other's workers.
	auto work = [&](uint32_t, uint32_t) {
		if (!arrive_and_wait(arrived, 16)) timeouts.fetch_add(1);
	};
	std::thread a([&]() { parallel_run_on(pool, 8, work); });
	std::thread b([&]() { parallel_run_on(pool, 8, work); });
	a.join();
	b.join();
	EXPECT_EQ(timeouts.load(), 0);
	// Two overlapping calls of 8 parts each need 7 workers besides their callers: 2 x 7 = 14.
	EXPECT_EQ(pool.num_workers(), 14u);

	// A worker not yet idle could make the next call start another, and the count would pass 14.
	ASSERT_TRUE(wait_until_idle(pool));
	std::atomic<int> calls{ 0 };
	parallel_run_on(pool, 8, [&](uint32_t, uint32_t) { calls.fetch_add(1); });
	EXPECT_EQ(calls.load(), 8);
	EXPECT_EQ(pool.num_workers(), 14u);
}

TEST(ParallelRun, ArgumentlessFormPullsItemsFromSharedCounter)
{
	ThreadPool pool;
	constexpr int ITEMS = 1000;
	std::atomic<int> next{ 0 };
	std::vector<std::atomic<int>> done(ITEMS);
	std::atomic<int> copies{ 0 };
	parallel_run_on(pool, 4, [&]() {
		copies.fetch_add(1);
		// Each fetch_add hands out a different index, so no item is done twice. Every copy takes
		// one value past the end before stopping, leaving next at 1004.
		for (int i; (i = next.fetch_add(1)) < ITEMS;) done[i].fetch_add(1);
	});
	EXPECT_EQ(copies.load(), 4);
	for (int i = 0; i < ITEMS; ++i) ASSERT_EQ(done[i].load(), 1) << "item " << i;
}

TEST(ParallelRun, NoWaitStillRunsEveryPart)
{
	ThreadPool pool;
	// Held by shared_ptr and captured by value, since parts of a call that does not wait may still
	// run after this test's locals are gone.
	auto counter = std::make_shared<std::atomic<int>>(0);
	parallel_run_on(pool, 4, [counter](uint32_t, uint32_t) { counter->fetch_add(1); }, false);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (counter->load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
	EXPECT_EQ(counter->load(), 4);
}

TEST(ThreadPool, WorkersAreNamedInStartOrder)
{
	ThreadPool pool;
	std::mutex m;
	std::set<std::string> names;
	std::atomic<int> arrived{ 0 };
	const std::thread::id caller = std::this_thread::get_id();
	parallel_run_on(pool, 4, [&](uint32_t, uint32_t) {
		// The barrier keeps one worker from taking two parts, which would leave fewer than three
		// names.
		arrive_and_wait(arrived, 4);
		if (std::this_thread::get_id() == caller) return;
		// Linux limits a thread name to 16 bytes with its terminator, so the 11-character prefix
		// leaves room for four digits.
		char name[16] = {};
		pthread_getname_np(pthread_self(), name, sizeof(name));
		std::lock_guard<std::mutex> lock(m);
		names.insert(name);
	});
	ASSERT_EQ(names.size(), 3u);
	std::set<int> numbers;
	for (const std::string& n : names) {
		ASSERT_EQ(n.compare(0, 11, "ThreadPool "), 0) << n;
		numbers.insert(std::stoi(n.substr(11)));
	}
	// Numbering continues across the pools of a process, so only the spread is fixed: three
	// different numbers such as 14, 15 and 16 span 2.
	EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), 2);
	// Alone in its process (as ctest runs it) this test starts the first workers ever.
	if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
		EXPECT_EQ(numbers, (std::set<int>{ 0, 1, 2 }));
	}
}

TEST(ThreadPool, FallbackPoolServesParallelRun)
{
	std::atomic<int> calls{ 0 };
	parallel_run([&](uint32_t, uint32_t count) { calls.fetch_add(1); EXPECT_EQ(count, parallel_run_parts(hardware_thread_count())); });
	EXPECT_EQ(calls.load(), static_cast<int>(parallel_run_parts(hardware_thread_count())));
}

TEST(ThreadPool, HardwareThreadCountFollowsTheCpuAffinity)
{
	cpu_set_t saved;
	CPU_ZERO(&saved);
	ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
	// Takes the lowest CPU this thread may use, as CPU 0 can be outside the allowed set and
	// pinning to it would then fail.
	int cpu = 0;
	while (!CPU_ISSET(cpu, &saved)) ++cpu;

	// Pinned to one CPU (as taskset -c N would), the count is 1 whatever the machine has.
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	const uint32_t pinned = hardware_thread_count();
	// Restored before the result is checked, so a wrong count cannot leave later tests pinned to
	// one CPU.
	ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);

	EXPECT_EQ(pinned, 1u);
	// Also shows that the count is read afresh: a remembered 1 would fail here on a mask of
	// several CPUs.
	EXPECT_EQ(hardware_thread_count(), static_cast<uint32_t>(CPU_COUNT(&saved)));
}

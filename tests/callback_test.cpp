#include "util.h"
#include "log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quorix;

namespace {

// Counts destructions so tests can tell "deleted" from "leaked" and "deleted twice".
struct LifeCounter
{
	explicit LifeCounter(std::atomic<int>* d) : m_destroyed(d) {}
	LifeCounter(LifeCounter&& o) noexcept : m_destroyed(o.m_destroyed) { o.m_destroyed = nullptr; }
	LifeCounter(const LifeCounter&) = delete;
	~LifeCounter() { if (m_destroyed) m_destroyed->fetch_add(1); }
	std::atomic<int>* m_destroyed;
};

struct TestLoop
{
	TestLoop()
	{
		EXPECT_EQ(uv_loop_init(&m_loop), 0);
		EXPECT_NE(get_loop_user_data(&m_loop, true), nullptr);
	}

	~TestLoop()
	{
		delete_loop_user_data(&m_loop);
		uv_run(&m_loop, UV_RUN_DEFAULT);
		EXPECT_EQ(uv_loop_close(&m_loop), 0);
	}

	uv_loop_t m_loop{};
};

int count_open_handles(uv_loop_t* loop)
{
	int n = 0;
	uv_walk(loop, [](uv_handle_t* h, void* arg) { if (!uv_is_closing(h)) ++*static_cast<int*>(arg); }, &n);
	return n;
}

} // namespace

TEST(Callback, HeapCallbackOwnsItsCaptures)
{
	std::atomic<int> destroyed{ 0 };
	int calls = 0;
	Callback<int, int, int>::Base* cb = Callback<int, int, int>::create([&calls, c = LifeCounter(&destroyed)](int a, int b) { ++calls; return a * b; });
	EXPECT_EQ((*cb)(6, 7), 42);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(destroyed.load(), 0);
	delete cb;
	EXPECT_EQ(destroyed.load(), 1);

	// A stack callback passed by reference, as the send-buffer fillers are.
	auto fill = [](uint8_t* buf, uint64_t size) -> uint64_t { memset(buf, 'x', size); return size; };
	Callback<uint64_t, uint8_t*, uint64_t>::Derived<decltype(fill)> filler(fill);
	Callback<uint64_t, uint8_t*, uint64_t>::Base& base = filler;
	uint8_t buf[4];
	EXPECT_EQ(base(buf, sizeof(buf)), 4u);
	EXPECT_EQ(buf[3], 'x');
}

TEST(LoopCallbacks, ManyPostersEachCallbackRunsOnceOnLoopThreadInOrder)
{
	constexpr int POSTERS = 4;
	constexpr int POSTS = 3000;

	TestLoop t;
	uv_loop_t* loop = &t.m_loop;

	std::atomic<bool> loop_started{ false };
	std::thread::id loop_thread_id;
	std::thread loop_thread([&]() {
		loop_thread_id = std::this_thread::get_id();
		loop_started = true;
		uv_run(loop, UV_RUN_DEFAULT);
	});
	while (!loop_started) std::this_thread::yield();

	// Touched only on the loop thread.
	std::vector<int> last_seq(POSTERS, -1);
	int out_of_order = 0, off_thread = 0, ran = 0;
	std::atomic<int> destroyed{ 0 };

	std::vector<std::thread> posters;
	for (int p = 0; p < POSTERS; ++p) {
		posters.emplace_back([&, p]() {
			for (int i = 0; i < POSTS; ++i) {
				const bool ok = CallOnLoop(loop, [&, p, i, c = LifeCounter(&destroyed)]() {
					if (std::this_thread::get_id() != loop_thread_id) ++off_thread;
					if (last_seq[p] != i - 1) ++out_of_order;
					last_seq[p] = i;
					++ran;
				});
				ASSERT_TRUE(ok);
			}
		});
	}
	for (std::thread& th : posters) th.join();

	ASSERT_TRUE(CallOnLoop(loop, [loop]() { uv_stop(loop); }));
	loop_thread.join();

	EXPECT_EQ(ran, POSTERS * POSTS);
	EXPECT_EQ(out_of_order, 0);
	EXPECT_EQ(off_thread, 0);
	for (int p = 0; p < POSTERS; ++p) EXPECT_EQ(last_seq[p], POSTS - 1);
	// Each lambda was moved once into its heap callback; the moved-from temporaries count nothing.
	EXPECT_EQ(destroyed.load(), POSTERS * POSTS);
}

TEST(LoopCallbacks, CallbackPostedFromCallbackRunsOnLaterPass)
{
	TestLoop t;
	uv_loop_t* loop = &t.m_loop;
	std::string order;

	ASSERT_TRUE(CallOnLoop(loop, [&]() {
		order += 'A';
		ASSERT_TRUE(CallOnLoop(loop, [&]() { order += 'C'; }));
	}));
	ASSERT_TRUE(CallOnLoop(loop, [&]() { order += 'B'; }));

	uv_run(loop, UV_RUN_NOWAIT);
	EXPECT_EQ(order, "AB");
	uv_run(loop, UV_RUN_NOWAIT);
	EXPECT_EQ(order, "ABC");
}

TEST(LoopCallbacks, DeletedRecordDropsQueuedCallbacksAndRefusesNewOnes)
{
	uv_loop_t loop{};
	ASSERT_EQ(uv_loop_init(&loop), 0);
	ASSERT_NE(get_loop_user_data(&loop, true), nullptr);

	std::atomic<int> destroyed{ 0 };
	bool ran = false;
	ASSERT_TRUE(CallOnLoop(&loop, [&ran, c = LifeCounter(&destroyed)]() { ran = true; }));

	delete_loop_user_data(&loop);
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_EQ(get_loop_user_data(&loop, false), nullptr);

	EXPECT_EQ(CallOnLoopEx(&loop, [&ran, c = LifeCounter(&destroyed)]() { ran = true; }), CallOnLoopResult::NotQueued);
	EXPECT_EQ(destroyed.load(), 2);

	uv_run(&loop, UV_RUN_DEFAULT);
	EXPECT_FALSE(ran);
	EXPECT_EQ(uv_loop_close(&loop), 0);

	// A second delete is harmless.
	delete_loop_user_data(&loop);
}

// The owner may shut its loop's queue down from inside a callback: the rest of the taken batch still runs,
// later posts are refused, and nothing touches the freed record.
TEST(LoopCallbacks, CallbackMayDeleteItsOwnLoopRecord)
{
	uv_loop_t loop{};
	ASSERT_EQ(uv_loop_init(&loop), 0);
	ASSERT_NE(get_loop_user_data(&loop, true), nullptr);

	std::string order;
	ASSERT_TRUE(CallOnLoop(&loop, [&]() { order += 'A'; delete_loop_user_data(&loop); }));
	ASSERT_TRUE(CallOnLoop(&loop, [&]() {
		order += 'B';
		EXPECT_FALSE(CallOnLoop(&loop, [&]() { order += 'C'; }));
	}));
	uv_run(&loop, UV_RUN_DEFAULT);
	EXPECT_EQ(order, "AB");
	EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(LoopCallbacks, LoopWithoutRecordRefusesCallbacks)
{
	uv_loop_t loop{};
	ASSERT_EQ(uv_loop_init(&loop), 0);
	std::atomic<int> destroyed{ 0 };
	EXPECT_FALSE(CallOnLoop(&loop, [c = LifeCounter(&destroyed)]() {}));
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_EQ(uv_loop_close(&loop), 0);
}

// A failed wake must never leave a callback both queued and handed back to the caller.
TEST(LoopCallbacks, FailedWakeReportsWhetherTheLoopTookTheCallback)
{
	struct WakeRestore { ~WakeRestore() { detail::g_loopWake = uv_async_send; } } restore;

	TestLoop t;
	uv_loop_t* loop = &t.m_loop;
	std::atomic<int> destroyed{ 0 };
	int ran = 0;

	// The wake fails before the loop saw the callback: it is taken back and destroyed, never run.
	detail::g_loopWake = [](uv_async_t*) -> int { return UV_EINVAL; };
	EXPECT_EQ(CallOnLoopEx(loop, [&ran, c = LifeCounter(&destroyed)]() { ++ran; }), CallOnLoopResult::NotQueued);
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_EQ(ran, 0);

	// The loop takes and runs the batch before the failure is seen: the callback ran exactly once and
	// the caller is told it was queued, so it will not clean up a second time.
	detail::g_loopWake = [](uv_async_t* async) -> int { process_loop_callbacks(async); return UV_EINVAL; };
	EXPECT_EQ(CallOnLoopEx(loop, [&ran, c = LifeCounter(&destroyed)]() { ++ran; }), CallOnLoopResult::QueuedWakeFailed);
	EXPECT_EQ(ran, 1);
	EXPECT_EQ(destroyed.load(), 2);
	EXPECT_TRUE(CallOnLoop(loop, [&ran]() { ++ran; }));
	EXPECT_EQ(ran, 2);

	detail::g_loopWake = uv_async_send;
	uv_run(loop, UV_RUN_NOWAIT);
	EXPECT_EQ(ran, 2);
}

TEST(LoopCallbacks, ConcurrentCreatorsShareOneRecordAndOneHandle)
{
	for (int round = 0; round < 20; ++round) {
		uv_loop_t loop{};
		ASSERT_EQ(uv_loop_init(&loop), 0);

		std::atomic<int> ready{ 0 };
		LoopUserData* got[4] = {};
		std::vector<std::thread> threads;
		for (int i = 0; i < 4; ++i) {
			threads.emplace_back([&, i]() {
				ready.fetch_add(1);
				while (ready.load() < 4) {}
				got[i] = get_loop_user_data(&loop, true);
			});
		}
		for (std::thread& th : threads) th.join();

		for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i], got[0]);
		uv_run(&loop, UV_RUN_NOWAIT);
		EXPECT_EQ(count_open_handles(&loop), 1);

		delete_loop_user_data(&loop);
		uv_run(&loop, UV_RUN_DEFAULT);
		EXPECT_EQ(uv_loop_close(&loop), 0);
	}
}

TEST(DefaultLoop, WorkerThreadStillGetsTheDefaultLoop)
{
	set_main_thread();
	uv_loop_t* main_loop = uv_default_loop_checked();
	uv_loop_t* other = nullptr;
	bool other_is_main = true;
	std::thread th([&]() { other_is_main = is_main_thread(); other = uv_default_loop_checked(); });
	th.join();
	EXPECT_FALSE(other_is_main);
	EXPECT_EQ(other, main_loop);
	EXPECT_EQ(main_loop, uv_default_loop());
}

TEST(DefaultLoop, WrongThreadLogsOneErrorPerCall)
{
	const test::TempDir dir("loop");
	const std::string path = dir.file("quorix.log");
	log::start(false, true, path);
	std::thread th([]() { uv_default_loop_checked(); uv_default_loop_checked(); });
	th.join();
	set_main_thread();
	uv_default_loop_checked();
	log::stop();

	std::ifstream f(path);
	int errors = 0;
	for (std::string line; std::getline(f, line);) {
		if (line.find("ERROR   ") == 0 && line.find(" Util uv_default_loop() can only be used by the main thread. Fix the code!") != std::string::npos) ++errors;
	}
	EXPECT_EQ(errors, 2);
}

TEST(PanicDeathTest, WritesLocationAndAborts)
{
	EXPECT_DEATH(panic_at("src/side_chain:42"), "Quorix can't continue execution: panic at src/side_chain:42\n");
	EXPECT_DEATH(panic(), "panic at .*callback_test\\.cpp:[0-9]+");
}

namespace {
void init_async_without_descriptors()
{
	// A closed loop has given back its wake-up descriptor, so the handle must create a new one.
	uv_loop_t loop{};
	uv_loop_init(&loop);
	uv_loop_close(&loop);
	rlimit lim{ 0, 0 };
	getrlimit(RLIMIT_NOFILE, &lim);
	lim.rlim_cur = 0;
	setrlimit(RLIMIT_NOFILE, &lim);
	uv_async_t async;
	uv_async_init_checked(&loop, &async, [](uv_async_t*) {});
}
} // namespace

// A checked wrapper that fails reports its caller's location: here uv_async_init cannot get a descriptor.
TEST(PanicDeathTest, CheckedWrapperPanicsWithCallerLocation)
{
	EXPECT_DEATH(init_async_without_descriptors(), "panic at .*callback_test\\.cpp:[0-9]+");
}

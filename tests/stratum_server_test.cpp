#include "stratum_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorix {
namespace {

// Runs the loop until the count reaches want or a bounded number of turns passed.
void run_until(uv_loop_t* loop, const StratumServer& s, uint64_t want)
{
	for (int i = 0; (i < 200) && (s.share_counter_resets() < want); ++i) {
		uv_run(loop, UV_RUN_NOWAIT);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

TEST(StratumServerSeam, ResetRequestedFromOtherThreadsRunsOnTheLoop)
{
	uv_loop_t loop;
	ASSERT_EQ(uv_loop_init(&loop), 0);
	{
		StratumServer server(&loop);

		std::thread t([&server]() { server.reset_share_counters_async(); });
		t.join();
		run_until(&loop, server, 1);
		EXPECT_EQ(server.share_counter_resets(), 1u);

		// Once shutdown closed the handle, requests are dropped instead of signalling a closed handle.
		server.on_shutdown();
		server.reset_share_counters_async();
		server.on_shutdown();
		uv_run(&loop, UV_RUN_DEFAULT);
		EXPECT_EQ(server.share_counter_resets(), 1u);
	}
	EXPECT_EQ(uv_loop_close(&loop), 0);
}

} // namespace
} // namespace quorix

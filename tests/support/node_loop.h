// Runs the default loop for a node object in the test's own process until a condition holds: a watcher thread
// polls the condition and then stops the node, whose stop path ends the loop once its last request has finished.
// A deadline stops it too (reported as a failure).
#pragma once

#include "quorix.h"
#include "util.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorix {
namespace test {

// The requests' callback queue on the default loop, as the program entry sets it up before the node's first
// request; a node's stop path deletes it, and run_node_until sets it up again.
inline void prepare_default_loop()
{
	ASSERT_NE(get_loop_user_data(uv_default_loop(), true), nullptr);
}

// Main thread only. `until` runs on the watcher thread, every 20 ms.
template<typename Until>
void run_node_until(quorix& node, Until&& until, int deadline_s = 60)
{
	prepare_default_loop();

	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	bool timed_out = false;
	std::thread watcher([&] {
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
		std::unique_lock<std::mutex> l(m);
		while (!done && !until()) {
			if (std::chrono::steady_clock::now() >= deadline) {
				timed_out = true;
				break;
			}
			cv.wait_for(l, std::chrono::milliseconds(20));
		}
		node.stop();
	});
	uv_run(uv_default_loop(), UV_RUN_DEFAULT);
	{
		std::lock_guard<std::mutex> l(m);
		done = true;
	}
	cv.notify_all();
	watcher.join();
	prepare_default_loop();
	EXPECT_FALSE(timed_out) << "the node did not get there within " << deadline_s << " s";
}

} // namespace test
} // namespace quorix

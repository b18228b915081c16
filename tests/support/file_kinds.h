// What a test puts in the place of a file the node reads at start: a FIFO, a directory or a device, and a way to run
// a reader of it that cannot hang the test. A reader that opened a FIFO as a plain file would wait for a writer for
// good; run through ends_in_time, it is let go at a deadline and the test fails at once instead of at ctest's timeout.
#pragma once

#include "support/test_time.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorix {
namespace test {

struct NotARegularFile
{
	const char* kind;    // as the node names it: "not a regular file (<kind>)"
	bool (*make)(const std::string& path);
};

// A FIFO, a directory, and a character device (a link to /dev/null: no test can make a device node).
inline const NotARegularFile NOT_REGULAR_FILES[] = {
	{ "a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; } },
	{ "a directory", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; } },
	{ "a character device", [](const std::string& path) { return symlink("/dev/null", path.c_str()) == 0; } },
};

// Runs reader on a thread of its own; false when it has not ended within the deadline. Past the deadline the write end
// of the FIFO at `path` (if that is one) is opened and closed until the reader ends: a reader waiting in open() goes
// on and reads an empty file, so it ends and the test goes on to report what it got. A reader that still runs a
// deadline later (one reading a device without end) cannot be stopped: the test process ends with a message.
inline bool ends_in_time(const std::string& path, const std::function<void()>& reader, int64_t seconds = 3)
{
	std::mutex lock;
	std::condition_variable cond;
	bool done = false;
	std::thread t([&]() {
		reader();
		std::lock_guard<std::mutex> l(lock);
		done = true;
		cond.notify_all();
	});
	std::unique_lock<std::mutex> l(lock);
	const auto deadline = std::chrono::seconds(test_time::scaled_s(seconds));
	const bool in_time = cond.wait_for(l, deadline, [&]() { return done; });
	const auto last = std::chrono::steady_clock::now() + deadline;
	while (!done) {
		if (std::chrono::steady_clock::now() > last) {
			fprintf(stderr, "a reader of %s still runs past its deadline and cannot be stopped: the test process ends\n", path.c_str());
			fflush(stderr);
			std::_Exit(1);
		}
		l.unlock();
		const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0) {
			close(fd);
		}
		l.lock();
		cond.wait_for(l, std::chrono::milliseconds(20), [&]() { return done; });
	}
	l.unlock();
	t.join();
	return in_time;
}

} // namespace test
} // namespace quorix

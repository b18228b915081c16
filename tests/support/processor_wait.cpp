#include "support/processor_wait.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quorix {
namespace test {

namespace {

// The second figure of a schedstat file: nanoseconds spent in the run queue. False when it cannot be read.
bool run_queue_ns(const std::string& path, uint64_t& waiting)
{
	std::ifstream f(path);
	uint64_t running = 0;
	return static_cast<bool>(f >> running >> waiting);
}

} // namespace

uint64_t processor_wait_ns()
{
	uint64_t waiting = 0;
	if (!run_queue_ns("/proc/thread-self/schedstat", waiting)) waiting = 0;
	uint64_t steal_ticks = 0;
	{
		std::ifstream f("/proc/stat");
		std::string cpu;
		uint64_t v[8] = {};
		if ((f >> cpu) && (cpu == "cpu") && (f >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7])) {
			steal_ticks = v[7];
		}
	}
	static const long ticks_per_second = sysconf(_SC_CLK_TCK);
	return waiting + ((ticks_per_second > 0) ? steal_ticks * (1000000000u / static_cast<uint64_t>(ticks_per_second)) : 0);
}

std::map<pid_t, uint64_t> thread_waits_ns(pid_t pid)
{
	std::map<pid_t, uint64_t> waits;
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (!d) {
		return waits;
	}
	while (const dirent* e = readdir(d)) {
		char* end = nullptr;
		const long tid = strtol(e->d_name, &end, 10);
		uint64_t waiting = 0;
		// A thread that ended between the listing and the read is left out.
		if ((tid > 0) && end && (*end == '\0') && run_queue_ns(dir + "/" + e->d_name + "/schedstat", waiting)) {
			waits[static_cast<pid_t>(tid)] = waiting;
		}
	}
	closedir(d);
	return waits;
}

uint64_t longest_wait_ns(const std::map<pid_t, uint64_t>& before, const std::map<pid_t, uint64_t>& after)
{
	uint64_t longest = 0;
	for (const auto& t : after) {
		const auto it = before.find(t.first);
		const uint64_t start = (it != before.end()) ? it->second : 0;
		if (t.second > start) longest = std::max(longest, t.second - start);
	}
	return longest;
}

} // namespace test
} // namespace quorix

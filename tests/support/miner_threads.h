// Miner workers run at idle priority by design, so a loaded test machine gives them no time at all: a test that
// waits for their hashes moves them to normal scheduling first.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace quorix {
namespace test {

// Waits (bounded) until `count` worker threads ("Miner i/n") have set their idle priority, and moves each to normal
// scheduling. False when not all of them were found or moved.
inline bool miner_workers_at_normal_priority(size_t count, int timeout_ms = 10000)
{
	std::set<long> moved;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (moved.size() < count) {
		if (DIR* dir = opendir("/proc/self/task")) {
			while (dirent* e = readdir(dir)) {
				const long tid = std::atol(e->d_name);
				if ((tid <= 0) || moved.count(tid)) continue;
				std::string name;
				std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
				if (name.rfind("Miner ", 0) != 0) continue;
				const pid_t t = static_cast<pid_t>(tid);
				if (sched_getscheduler(t) == SCHED_IDLE) {
					sched_param param{};
					if (sched_setscheduler(t, SCHED_OTHER, &param) == 0) moved.insert(tid);
				}
				else if (getpriority(PRIO_PROCESS, static_cast<id_t>(t)) == 19) {
					// Where SCHED_IDLE was refused the worker took nice 19.
					if (setpriority(PRIO_PROCESS, static_cast<id_t>(t), 0) == 0) moved.insert(tid);
				}
			}
			closedir(dir);
		}
		if (moved.size() >= count) break;
		if (std::chrono::steady_clock::now() >= deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

} // namespace test
} // namespace quorix

// A harness node (tests/tools/harness_node.cpp) in a process of its own: its status file and its stop.
#pragma once

#include "support/monerod_process.h"
#include "support/p2p_test_server.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quorix {
namespace test {

// The one line of DIR/status.
struct ChildStatus
{
	std::string tip;
	uint64_t height = 0;
	uint32_t shares = 0;
	size_t cached = 0;
	size_t loaded_peers = 0;
	uint32_t connections = 0;
};

inline bool read_child_status(const std::string& dir, ChildStatus& s)
{
	std::ifstream f(dir + "/status");
	return static_cast<bool>(f >> s.tip >> s.height >> s.shares >> s.cached >> s.loaded_peers >> s.connections);
}

// SIGTERM and the exit status of a normal exit (a sanitizer's report makes it non-zero); -1 for a signal or when the
// child did not leave in time (then it gets SIGKILL).
inline int stop_child(pid_t pid)
{
	kill(pid, SIGTERM);
	int status = 0;
	if (!wait_until([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, 60000)) {
		stop_process(pid, 1000);
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test
} // namespace quorix

// What the whole-program load tests share: a client thread that stops and joins on its own, the side chain they run
// on, and how they read the node process's use of memory and descriptors.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace quorix {
namespace test {

// A thread running body(stop) until stop is set. Declare it as the owner's last member: it stops and joins before the
// members its body uses are destroyed.
class ClientThread
{
public:
	explicit ClientThread(std::function<void(const std::atomic<bool>& stop)> body)
		: m_thread([this, body = std::move(body)] { body(m_stop); })
	{
	}
	~ClientThread() { stop(); }

	void stop()
	{
		m_stop = true;
		if (m_thread.joinable()) m_thread.join();
	}

private:
	std::atomic<bool> m_stop{ false };
	std::thread m_thread;
};

// The calling thread at the lowest priority: the node is what a flood is to load, not the honest miners' share of
// a small machine.
inline void lowest_thread_priority()
{
	setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
}

// AddressSanitizer keeps 256 MiB of freed memory from reuse, which the short-lived allocations of a flood fill: the
// node's memory would grow by that much whatever it keeps. Child processes started after this get a small quarantine.
inline void small_asan_quarantine()
{
	const char* asan = getenv("ASAN_OPTIONS");
	setenv("ASAN_OPTIONS", ((asan && *asan) ? std::string(asan) + ":" : std::string()).append("quarantine_size_mb=8").c_str(), 1);
}

// A private side chain of its own name (1 s blocks, difficulty floor min_diff, window 60).
inline std::string load_test_sidechain_json(const char* name, uint64_t min_diff = 1000)
{
	std::ostringstream s;
	s << "{\"name\":\"" << name << '-' << getpid() << '-' << std::chrono::steady_clock::now().time_since_epoch().count()
	  << "\",\"password\":\"\",\"block_time\":1,\"min_diff\":" << min_diff << ",\"pplns_window\":60,\"uncle_penalty\":20}";
	return s.str();
}

// Resident memory of a process in KiB; 0 when it is gone.
inline uint64_t process_rss_kib(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmRSS:", 0) == 0) {
			return std::stoull(line.substr(6));
		}
	}
	return 0;
}

// Resident memory in KiB and open descriptors of a process; false when it is gone.
inline bool process_use(pid_t pid, uint64_t& rss_kib, size_t& fds)
{
	rss_kib = process_rss_kib(pid);
	DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!dir) {
		return false;
	}
	fds = 0;
	while (const dirent* e = readdir(dir)) {
		fds += (e->d_name[0] != '.') ? 1 : 0;
	}
	closedir(dir);
	return rss_kib > 0;
}

} // namespace test
} // namespace quorix

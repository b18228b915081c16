// Runs the quorix program as a child process in a folder of its own, with its standard output and error in
// files, and waits for it with a deadline. The child is killed by its PID when the deadline passes.
#pragma once

#include "support/ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace test {

inline std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// --stratum and --p2p on free loopback ports. The program checks at start that it can listen on its ports, so
// runs side by side must not all ask for the default ones.
inline std::vector<std::string> free_listen_options()
{
	return { "--stratum", "127.0.0.1:" + std::to_string(free_port()), "--p2p", "127.0.0.1:" + std::to_string(free_port()) };
}

class ProgramRun
{
public:
	// Starts `program args...` with `dir` as its working directory.
	ProgramRun(const std::string& program, const std::vector<std::string>& args, const std::string& dir)
		: m_dir(dir)
	{
		// librandomx keeps one small allocation when a large-page cache cannot be had; it is not ours to report.
		const std::string supp = dir + "/.lsan.supp";
		std::ofstream(supp) << "leak:randomx_alloc_cache\n";

		std::vector<std::string> argv_s{ program };
		argv_s.insert(argv_s.end(), args.begin(), args.end());

		m_pid = fork();
		if (m_pid == 0) {
			if (chdir(dir.c_str()) != 0) _exit(126);
			const int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
			const int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
			const int in = open("/dev/null", O_RDONLY);
			if ((out < 0) || (err < 0) || (in < 0)) _exit(126);
			dup2(in, 0);
			dup2(out, 1);
			dup2(err, 2);
			setenv("LSAN_OPTIONS", ("suppressions=" + supp).c_str(), 1);
			// A low soft limit of descriptors, as many systems start with: the program must raise it itself.
			struct rlimit limit;
			if ((getrlimit(RLIMIT_NOFILE, &limit) == 0) && (limit.rlim_max > 1024)) {
				limit.rlim_cur = 1024;
				setrlimit(RLIMIT_NOFILE, &limit);
			}
			std::vector<char*> argv;
			for (std::string& a : argv_s) argv.push_back(&a[0]);
			argv.push_back(nullptr);
			execv(program.c_str(), argv.data());
			_exit(127);
		}
		EXPECT_GT(m_pid, 0);
	}

	~ProgramRun()
	{
		if (m_pid > 0) {
			kill(m_pid, SIGKILL);
			int status;
			waitpid(m_pid, &status, 0);
		}
	}

	pid_t pid() const { return m_pid; }

	// Waits until the process ended; false (and the process killed) at the deadline.
	bool wait(int seconds, int& status)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < deadline) {
			const pid_t r = waitpid(m_pid, &status, WNOHANG);
			if (r == m_pid) {
				m_pid = -1;
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

	// Exit status of a normal exit; -1 for a signal or a timeout (reported as a failure).
	int exit_code(int seconds = 120)
	{
		int status = 0;
		if (!wait(seconds, status)) {
			ADD_FAILURE() << "the program did not end within " << seconds << " s";
			return -1;
		}
		if (!WIFEXITED(status)) {
			ADD_FAILURE() << "the program ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
			return -1;
		}
		return WEXITSTATUS(status);
	}

	// A line of /proc/<pid>/status, e.g. "SigCgt"; empty when the process is gone.
	std::string proc_status(const std::string& key) const
	{
		std::ifstream f("/proc/" + std::to_string(m_pid) + "/status");
		for (std::string line; std::getline(f, line);) {
			if (line.rfind(key + ":", 0) == 0) {
				return line.substr(key.size() + 1);
			}
		}
		return std::string();
	}

	// True once the signal's bit is set in the status line's mask (SigCgt: caught, SigIgn: ignored).
	bool signal_in_mask(const std::string& key, int signum) const
	{
		const std::string mask = proc_status(key);
		return !mask.empty() && ((std::stoull(mask, nullptr, 16) >> (signum - 1)) & 1);
	}

	// Waits until the process catches the signal (its handler is installed); false at the deadline.
	bool wait_until_caught(int signum, int seconds)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < deadline) {
			if (signal_in_mask("SigCgt", signum)) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

	std::string out() const { return read_file(m_dir + "/.stdout"); }
	std::string err() const { return read_file(m_dir + "/.stderr"); }

private:
	std::string m_dir;
	pid_t m_pid = -1;
};

} // namespace test
} // namespace quorix

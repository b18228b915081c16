// The local demo pool script as a user runs it: two demos side by side, each on the ports it picked, and the ways a
// demo ends when the user stops it (Ctrl+C in its terminal, also when its output went through a pipe whose reader is
// gone, SIGTERM to the script, or the node stopped on its own), each of which must stop everything the demo started
// and remove its folder.
#include "support/monerod_process.h"
#include "support/p2p_test_server.h"
#include "support/program_network.h"
#include "support/program_run.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorix {
namespace {

// Every process with this entry in its environment, by PID. A demo's programs run in sessions of their own, so
// they are found through the TMPDIR they all inherit from the script.
std::vector<pid_t> processes_with_env(const std::string& entry)
{
	std::vector<pid_t> pids;
	DIR* proc = opendir("/proc");
	if (!proc) return pids;
	while (const dirent* e = readdir(proc)) {
		const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
		if (pid <= 0) continue;
		const std::string env = test::read_file("/proc/" + std::string(e->d_name) + "/environ");
		const std::string nul(1, '\0');
		if ((nul + env).find(nul + entry + nul) != std::string::npos) {
			pids.push_back(pid);
		}
	}
	closedir(proc);
	return pids;
}

std::string exe_name(pid_t pid)
{
	char buf[4096];
	const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof(buf) - 1);
	if (n <= 0) return std::string();
	const std::string path(buf, static_cast<size_t>(n));
	return path.substr(path.rfind('/') + 1);
}

bool listening(int port)
{
	const int fd = test::raw_connect("127.0.0.1", port);
	if (fd < 0) return false;
	test::raw_close(fd);
	return true;
}

// The script's first line of a field in its banner, e.g. "node P2P" gives "127.0.0.1:PORT".
std::string banner_field(const std::string& out, const std::string& name)
{
	const size_t at = out.find("\n  " + name + " ");
	if (at == std::string::npos) return std::string();
	const size_t start = out.find_first_not_of(' ', at + 3 + name.size());
	const size_t end = out.find('\n', start);
	return (start == std::string::npos) ? std::string() : out.substr(start, end - start);
}

// In the child: a process group of its own, and standard output into the pipe whose write end *arg is, when given
// (standard error stays in the file).
int setpgid_self(const void* arg)
{
	const int* pipe_write = static_cast<const int*>(arg);
	if (pipe_write && (dup2(*pipe_write, 1) < 0)) return 126;
	return (setpgid(0, 0) == 0) ? 0 : 126;
}

// scripts/demo.sh in a process group of its own, as a terminal's foreground job is, with its temporary folder in a
// folder of the test. Its output goes to a file, or to a pipe that the test reads (as `demo.sh | tee log` does) until
// close_pipe(). Whatever it leaves running when the test ends is killed.
class Demo
{
public:
	enum class Output { File, Pipe };

	explicit Demo(Output output = Output::File) : m_tmp("demo")
	{
		std::ofstream(m_tmp.file("lsan.supp")) << "leak:randomx_alloc_cache\n";
		m_env = "TMPDIR=" + m_tmp.path();
		int fds[2] = { -1, -1 };
		if ((output == Output::Pipe) && (pipe2(fds, O_CLOEXEC) != 0)) {
			ADD_FAILURE() << "pipe2 failed";
			return;
		}
		m_pipe = fds[0];
		m_pid = test::spawn_process({ "/bin/bash", QUORIX_DEMO_SCRIPT, QUORIX_DEMO_BUILD_DIR },
			{ m_env, "LSAN_OPTIONS=suppressions=" + m_tmp.file("lsan.supp") }, m_tmp.file("out.txt"), setpgid_self,
			(fds[1] >= 0) ? &fds[1] : nullptr);
		if (fds[1] >= 0) {
			close(fds[1]);
			fcntl(m_pipe, F_SETFL, O_NONBLOCK);
		}
	}

	~Demo()
	{
		close_pipe();
		if (m_pid > 0) {
			kill(-m_pid, SIGKILL);
			waitpid(m_pid, nullptr, 0);
		}
		for (pid_t pid : leftovers()) kill(pid, SIGKILL);
	}

	// What the script wrote so far: standard error, and standard output unless it goes to the pipe.
	std::string out() const { return test::read_file(m_tmp.file("out.txt")); }

	// Standard output read from the pipe so far.
	const std::string& piped()
	{
		char buf[4096];
		ssize_t n;
		while ((m_pipe >= 0) && ((n = read(m_pipe, buf, sizeof(buf))) > 0)) {
			m_piped.append(buf, static_cast<size_t>(n));
		}
		return m_piped;
	}

	// The pipe's reader goes away, as tee does at the Ctrl+C that reaches the whole pipeline.
	void close_pipe()
	{
		if (m_pipe >= 0) {
			close(m_pipe);
			m_pipe = -1;
		}
	}

	pid_t pid() const { return m_pid; }

	// For a failure's message: the last of the node's log, its own output and the daemon's, from the folder the banner
	// names.
	std::string node_logs()
	{
		const std::string text = (m_pipe >= 0) ? piped() : out();
		const std::string log_path = banner_field(text, "node log");
		if (log_path.empty()) return "(no banner)\n";
		const std::string log = test::read_file(log_path);
		const std::string node_dir = log_path.substr(0, log_path.rfind('/') + 1);
		const std::string stdout_log = test::read_file(node_dir + "stdout.log");
		const std::string daemon_log = test::read_file(node_dir + "../monerod/stdout.log");
		return "node log:\n" + test::text_tail(log, 8000) + "\nnode output:\n" + test::text_tail(stdout_log, 8000) +
			"\ndaemon output:\n" + test::text_tail(daemon_log, 8000);
	}

	// The node's P2P port once the banner is out and the node's P2P server listens on it; 0 when that does not happen
	// in time. The server's own log line tells, not a connection alone: the node's start-up check of its ports
	// listens on them for a moment, long before the servers do.
	int wait_node_listening()
	{
		int port = 0;
		test::wait_until([&]() {
			const std::string& text = (m_pipe >= 0) ? piped() : out();
			const std::string field = banner_field(text, "node P2P");
			port = (field.rfind("127.0.0.1:", 0) == 0) ? atoi(field.c_str() + 10) : 0;
			const std::string log = test::read_file(banner_field(text, "node log"));
			return (port > 0) && (log.find("listening on 127.0.0.1:" + std::to_string(port) + "\n") != std::string::npos);
		}, 180000);
		return (port > 0) && listening(port) ? port : 0;
	}

	pid_t node_pid() const
	{
		for (pid_t pid : leftovers()) {
			if (exe_name(pid) == "quorix") return pid;
		}
		return -1;
	}

	// The script's exit code, or -1 when it was not done within the bound or ended by a signal.
	int wait_exit(int timeout_ms)
	{
		int status = 0;
		if (!test::wait_until([&]() { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout_ms)) return -1;
		m_pid = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	std::vector<pid_t> leftovers() const { return processes_with_env(m_env); }

	// Folders the script left in its TMPDIR.
	std::vector<std::string> demo_folders() const
	{
		std::vector<std::string> names;
		if (DIR* d = opendir(m_tmp.path().c_str())) {
			while (const dirent* e = readdir(d)) {
				if (std::string(e->d_name).rfind("quorix-demo.", 0) == 0) names.push_back(e->d_name);
			}
			closedir(d);
		}
		return names;
	}

private:
	test::TempDir m_tmp;
	std::string m_env;
	pid_t m_pid = -1;
	int m_pipe = -1;
	std::string m_piped;
};

// Each demo uses only ports it picked (before, the node's P2P server took the fixed default port, so a second demo
// lost its node). Ctrl+C reaches the whole foreground process group: that demo stops everything and removes its
// folder while the other runs on. A node that the user's Ctrl+C reached first ends the demo the same way.
TEST(Demo, SideBySideOnItsOwnPortsAndCleansUpHoweverStopped)
{
	Demo a;
	ASSERT_GT(a.pid(), 0);
	const int a_port = a.wait_node_listening();
	ASSERT_GT(a_port, 0) << a.out() << a.node_logs();

	Demo b;
	ASSERT_GT(b.pid(), 0);
	const int b_port = b.wait_node_listening();
	ASSERT_GT(b_port, 0) << b.out() << b.node_logs();
	EXPECT_NE(a_port, b_port);
	EXPECT_EQ(banner_field(a.out(), "node P2P"), "127.0.0.1:" + std::to_string(a_port));

	// Ctrl+C in A's terminal.
	ASSERT_EQ(kill(-a.pid(), SIGINT), 0);
	EXPECT_EQ(a.wait_exit(120000), 130) << a.out();
	EXPECT_NE(a.out().find("stopping the demo"), std::string::npos) << a.out();
	EXPECT_TRUE(a.leftovers().empty()) << a.out();
	EXPECT_TRUE(a.demo_folders().empty()) << a.out();

	EXPECT_TRUE(listening(b_port)) << b.out() << b.node_logs();
	EXPECT_EQ(b.wait_exit(0), -1) << "B ended with A:\n" << b.out();

	// The node of B stopped by a SIGINT of its own, as when a terminal's Ctrl+C reached it before the script.
	const pid_t node = b.node_pid();
	ASSERT_GT(node, 0);
	ASSERT_EQ(kill(node, SIGINT), 0);
	EXPECT_EQ(b.wait_exit(120000), 0) << b.out();
	EXPECT_NE(b.out().find("the node stopped"), std::string::npos) << b.out();
	EXPECT_TRUE(b.leftovers().empty()) << b.out();
	EXPECT_TRUE(b.demo_folders().empty()) << b.out();
}

// The stop must run to its end whatever became of the script's output. Ctrl+C to `demo.sh | tee log` ends tee at
// once, and SIGTERM may come after the reader went away (`demo.sh | head`): every message of the stop then meets a
// pipe without a reader. Before, the first one killed the script by SIGPIPE and left everything running.
TEST(Demo, StopsEverythingWhenItsOutputPipeIsGone)
{
	Demo interrupted(Demo::Output::Pipe);
	ASSERT_GT(interrupted.pid(), 0);
	ASSERT_GT(interrupted.wait_node_listening(), 0) << interrupted.piped() << interrupted.out() << interrupted.node_logs();

	Demo terminated(Demo::Output::Pipe);
	ASSERT_GT(terminated.pid(), 0);
	ASSERT_GT(terminated.wait_node_listening(), 0) << terminated.piped() << terminated.out() << terminated.node_logs();

	interrupted.close_pipe();
	terminated.close_pipe();
	ASSERT_EQ(kill(-interrupted.pid(), SIGINT), 0);
	ASSERT_EQ(kill(terminated.pid(), SIGTERM), 0);

	struct Case { const char* name; Demo& demo; int status; };
	for (const Case& c : { Case{ "Ctrl+C to the group", interrupted, 130 }, Case{ "SIGTERM to the script", terminated, 143 } }) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.demo.wait_exit(120000), c.status) << c.demo.out();
		EXPECT_TRUE(c.demo.leftovers().empty()) << c.demo.out();
		EXPECT_TRUE(c.demo.demo_folders().empty()) << c.demo.out();
	}
}

} // namespace
} // namespace quorix

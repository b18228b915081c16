// Stratum server under load: 10,000 miners from several loopback source addresses kept open and answered, the
// memory each costs, and 10,000 connect/close cycles through reused client objects.
#include "stratum_server.h"

#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

constexpr int NUM_CLIENTS = 10000;
constexpr int NUM_SOURCES = 8;
constexpr int BATCH = 100;

void raise_fd_limit()
{
	rlimit r{};
	if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
		r.rlim_cur = r.rlim_max;
		setrlimit(RLIMIT_NOFILE, &r);
	}
}

rlim_t fd_limit()
{
	rlimit r{};
	getrlimit(RLIMIT_NOFILE, &r);
	return r.rlim_cur;
}

uint64_t rss_bytes()
{
	FILE* f = fopen("/proc/self/statm", "r");
	if (!f) {
		return 0;
	}
	unsigned long long size = 0, resident = 0;
	const int n = fscanf(f, "%llu %llu", &size, &resident);
	fclose(f);
	return (n == 2) ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Request with the given id; the stand-in login answer carries the id back.
int format_login(char* buf, size_t size, uint32_t id)
{
	return snprintf(buf, size, "{\"id\":%u,\"method\":\"login\",\"params\":{\"login\":\"w\"}}\n", id);
}

int format_reply(char* buf, size_t size, uint32_t id)
{
	return snprintf(buf, size, "{\"id\":%u,\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"Login is not available yet\"}}\n", id);
}

// Reads exactly n bytes within the deadline; syscalls only (runs in a forked child too).
bool read_exact(int fd, char* buf, int n, int timeout_ms)
{
	int got = 0;
	while (got < n) {
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, timeout_ms) <= 0) {
			return false;
		}
		const ssize_t k = read(fd, buf + got, static_cast<size_t>(n - got));
		if (k <= 0) {
			return false;
		}
		got += static_cast<int>(k);
	}
	return true;
}

bool ask(int fd, uint32_t id)
{
	char req[128], want[160], got[160];
	const int n = format_login(req, sizeof(req), id);
	const int m = format_reply(want, sizeof(want), id);
	if (write(fd, req, static_cast<size_t>(n)) != n) {
		return false;
	}
	return read_exact(fd, got, m, 20000) && (memcmp(got, want, static_cast<size_t>(m)) == 0);
}

// The miners' side in a child process, so that neither side runs out of descriptors. Protocol on the pipes:
// the child writes 'R' when every connection was answered (or 'F'), waits for a byte, asks every connection
// once more and exits 0 when all answered.
[[noreturn]] void run_miners(int port, int to_parent, int from_parent)
{
	raise_fd_limit();
	static int fds[NUM_CLIENTS];
	char source[32];
	bool ok = true;

	for (int i = 0; ok && (i < NUM_CLIENTS); i += BATCH) {
		for (int j = i; j < i + BATCH; ++j) {
			snprintf(source, sizeof(source), "127.0.0.%d", 1 + (j % NUM_SOURCES));
			fds[j] = test::raw_connect("127.0.0.1", port, source);
			ok = ok && (fds[j] >= 0);
		}
		for (int j = i; ok && (j < i + BATCH); ++j) {
			ok = ask(fds[j], static_cast<uint32_t>(j));
		}
	}

	const char status = ok ? 'R' : 'F';
	if (write(to_parent, &status, 1) != 1) {
		_exit(3);
	}
	char go;
	if (read(from_parent, &go, 1) != 1) {
		_exit(4);
	}
	for (int j = 0; ok && (j < NUM_CLIENTS); ++j) {
		ok = ask(fds[j], static_cast<uint32_t>(j) + 1000000);
	}
	_exit(ok ? 0 : 1);
}

TEST(StratumServerLoad, TenThousandMinersKeptOpenAndAnswered)
{
	raise_fd_limit();
	ASSERT_GE(fd_limit(), static_cast<rlim_t>(NUM_CLIENTS + 256)) << "descriptor limit too low for this test";

	const int port = test::free_port();
	StratumServer::Config cfg;
	cfg.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
	StratumServer server(nullptr, nullptr, cfg);

	const uint64_t rss_before = rss_bytes();

	int up[2], down[2];
	ASSERT_EQ(pipe(up), 0);
	ASSERT_EQ(pipe(down), 0);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(up[0]);
		close(down[1]);
		run_miners(port, up[1], down[0]);
	}
	close(up[1]);
	close(down[0]);

	const auto t0 = std::chrono::steady_clock::now();
	pollfd p{ up[0], POLLIN, 0 };
	char status = 0;
	const bool answered = (poll(&p, 1, 240000) == 1) && (read(up[0], &status, 1) == 1) && (status == 'R');
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

	if (answered) {
		EXPECT_EQ(server.num_connections(), static_cast<uint32_t>(NUM_CLIENTS));
		const uint64_t rss_after = rss_bytes();
		const double per_connection = (rss_after > rss_before) ? static_cast<double>(rss_after - rss_before) / NUM_CLIENTS : 0.0;
		printf("%d connections from %d source addresses in %.2f s; server RSS %.1f MiB -> %.1f MiB, %.0f bytes per connection\n",
			NUM_CLIENTS, NUM_SOURCES, secs, rss_before / 1048576.0, rss_after / 1048576.0, per_connection);
		RecordProperty("rss_bytes_per_connection", static_cast<int>(per_connection));
	}
	EXPECT_TRUE(answered) << "miners' status " << status;

	const char go = 'G';
	EXPECT_EQ(write(down[1], &go, 1), 1);

	int wstatus = 0;
	pid_t done = 0;
	for (int i = 0; (i < 2400) && (done == 0); ++i) {
		done = waitpid(pid, &wstatus, WNOHANG);
		if (done == 0) {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}
	if (done == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &wstatus, 0);
	}
	EXPECT_TRUE(WIFEXITED(wstatus) && (WEXITSTATUS(wstatus) == 0)) << "every connection answered a second time";
	close(up[0]);
	close(down[1]);
}

TEST(StratumServerLoad, ConnectCloseCyclesLeaveNoStaleState)
{
	const int port = test::free_port();
	StratumServer::Config cfg;
	cfg.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
	StratumServer server(nullptr, nullptr, cfg);

	char source[32];
	int failures = 0;
	for (uint32_t i = 0; (i < NUM_CLIENTS) && (failures == 0); ++i) {
		snprintf(source, sizeof(source), "127.0.0.%u", 1 + (i % NUM_SOURCES));
		const int fd = test::raw_connect("127.0.0.1", port, source);
		if (fd < 0) {
			++failures;
			break;
		}
		// Only this connection's own reply may come back; then leave half a request behind in the object.
		if (!ask(fd, i)) {
			++failures;
		}
		const char partial[] = "{\"id\":99,\"method\":";
		test::raw_send(fd, partial, sizeof(partial) - 1);
		test::raw_close(fd);
	}
	EXPECT_EQ(failures, 0);

	for (int i = 0; (i < 1000) && (server.num_connections() > 0); ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(server.num_connections(), 0u);
}

} // namespace
} // namespace quorix

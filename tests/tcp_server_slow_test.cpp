// Load on loopback: thousands of concurrent clients, each exchanging lines with an echoing server.
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

using namespace quorix;
using namespace quorix::test;

namespace {

constexpr int NUM_CLIENTS = 5000;
constexpr int LINES_PER_CLIENT = 4;
// Bounds the whole test; every wait below gives up at this deadline.
constexpr uint64_t TIME_LIMIT_MS = 120000;

struct Peer
{
	int fd = -1;
	bool connected = false;
	std::string expected;
	std::string received;
};

// Three ways through: the soft limit is already high enough, it can be raised within the hard
// limit, or both limits must go up to `wanted`. The kernel allows the last only to a privileged
// process; otherwise setrlimit fails and the caller gets false.
bool raise_fd_limit(rlim_t wanted)
{
	rlimit r{};
	if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
	if (r.rlim_cur >= wanted) return true;
	r.rlim_cur = std::min<rlim_t>(wanted, r.rlim_max);
	if (r.rlim_cur < wanted) {
		r.rlim_max = wanted;
		r.rlim_cur = wanted;
	}
	return (setrlimit(RLIMIT_NOFILE, &r) == 0);
}

// Looks at `pred` before the clock, so a condition that already holds succeeds even when the
// deadline has passed.
template<typename F>
bool wait_until(F&& pred, uint64_t deadline)
{
	while (!pred()) {
		if (wall_ms() >= deadline) return false;
		usleep(5000);
	}
	return true;
}

// One round: connect all, wait until the server holds them all, exchange lines, close all.
// Returns the connections per second while accepting.
double run_round(TestServer& server, int port, int round, size_t& peak_heap, uint64_t deadline)
{
	std::vector<Peer> peers(NUM_CLIENTS);
	const int ep = epoll_create1(0);
	EXPECT_GE(ep, 0);

	const uint64_t t0 = wall_ms();
	for (int i = 0; i < NUM_CLIENTS; ++i) {
		// Distinct source addresses 127.0.0.2 .. 127.0.0.201.
		char src[32];
		// 5000 clients over 200 addresses put 25 on each: client 0 and client 200 both come from
		// 127.0.0.2.
		snprintf(src, sizeof(src), "127.0.0.%d", 2 + (i % 200));
		peers[i].fd = raw_connect_nonblocking(src, port);
		EXPECT_GE(peers[i].fd, 0) << i;
		if (peers[i].fd < 0) return 0;
		epoll_event ev{};
		// A non-blocking connect reports its end, good or bad, as writability; SO_ERROR, read
		// below, tells which it was.
		ev.events = EPOLLOUT;
		ev.data.u32 = static_cast<uint32_t>(i);
		epoll_ctl(ep, EPOLL_CTL_ADD, peers[i].fd, &ev);
	}

	int connected = 0;
	std::vector<epoll_event> events(1024);
	while ((connected < NUM_CLIENTS) && (wall_ms() < deadline)) {
		const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
		for (int k = 0; k < n; ++k) {
			Peer& p = peers[events[k].data.u32];
			if (p.connected) continue;
			int err = 0;
			socklen_t len = sizeof(err);
			getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
			EXPECT_EQ(err, 0);
			p.connected = true;
			++connected;
			// From here on only input matters. A connected socket is writable nearly all the time,
			// so a level-triggered EPOLLOUT left in place would wake every later wait at once.
			epoll_event ev{};
			ev.events = EPOLLIN;
			ev.data.u32 = events[k].data.u32;
			epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
		}
	}
	EXPECT_EQ(connected, NUM_CLIENTS);
	// The kernel completes handshakes before the server accepts them, so the server's own count is
	// awaited before the accept time is taken.
	EXPECT_TRUE(wait_until([&] { return server.num_connections() == static_cast<uint32_t>(NUM_CLIENTS); }, deadline))
		<< server.num_connections();
	const uint64_t t_accepted = wall_ms();
	peak_heap = std::max(peak_heap, heap_in_use());

	// Every client sends its lines in one go; the server echoes each whole line back.
	for (int i = 0; i < NUM_CLIENTS; ++i) {
		std::string msg;
		for (int j = 0; j < LINES_PER_CLIENT; ++j) {
			char line[64];
			snprintf(line, sizeof(line), "round %d client %d line %d\n", round, i, j);
			msg += line;
		}
		peers[i].expected = msg;
		EXPECT_TRUE(raw_send(peers[i].fd, msg));
	}

	size_t complete = 0;
	while ((complete < peers.size()) && (wall_ms() < deadline)) {
		const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
		for (int k = 0; k < n; ++k) {
			Peer& p = peers[events[k].data.u32];
			char buf[4096];
			const ssize_t r = recv(p.fd, buf, sizeof(buf), 0);
			if (r <= 0) continue;
			// Counts the step from incomplete to complete, so surplus bytes cannot count a client
			// twice; the exact comparison below still notices them.
			const bool was_complete = (p.received.size() >= p.expected.size());
			p.received.append(buf, static_cast<size_t>(r));
			if (!was_complete && (p.received.size() >= p.expected.size())) ++complete;
		}
	}
	peak_heap = std::max(peak_heap, heap_in_use());

	size_t intact = 0;
	for (const Peer& p : peers) {
		if (p.received == p.expected) ++intact;
	}
	EXPECT_EQ(intact, peers.size());

	for (Peer& p : peers) {
		close(p.fd);
	}
	close(ep);
	EXPECT_TRUE(wait_until([&] { return server.num_connections() == 0; }, deadline)) << server.num_connections();
	EXPECT_EQ(server.num_incoming_connections(), 0u);

	// At least 1 ms, so that the division is defined. 5000 clients accepted in 2000 ms give 2500
	// connections per second.
	const uint64_t ms = std::max<uint64_t>(t_accepted - t0, 1);
	return NUM_CLIENTS * 1000.0 / static_cast<double>(ms);
}

} // namespace

TEST(TCPServerSlowTest, FiveThousandConcurrentClientsEchoingLines)
{
	// Both ends of each connection live in this process, so a client takes two descriptors: 2 *
	// 5000 + 1024 = 11024.
	ASSERT_TRUE(raise_fd_limit(2 * NUM_CLIENTS + 1024));
	const uint64_t deadline = wall_ms() + TIME_LIMIT_MS;

	const size_t heap_start = heap_in_use();
	size_t peak_heap = heap_start;
	size_t heap_after_first = 0, heap_after_second = 0;
	double rate1 = 0, rate2 = 0;
	{
		TestServer server(4096);
		server.m_echoLines = true;
		server.m_recordData = false;
		const int port = server.start_on_loopback();

		// Adds up the idle write buffers, each with its header and data capacity. The walk runs on
		// the loop thread so that it cannot meet a list which that thread is changing.
		auto pooled_write_bytes = [&server]() {
			uint64_t n = 0;
			server.run_on_loop([&]() {
				for (TCPServer::WriteBuf* head : server.m_writeBufferPool) {
					for (TCPServer::WriteBuf* b = head; b; b = b->m_next) n += sizeof(*b) + b->m_dataCapacity;
				}
			});
			return n;
		};

		rate1 = run_round(server, port, 1, peak_heap, deadline);
		heap_after_first = heap_in_use() - pooled_write_bytes();
		const size_t clients_after_first = server.pool_size();
		rate2 = run_round(server, port, 2, peak_heap, deadline);
		heap_after_second = heap_in_use() - pooled_write_bytes();
		// The same size after both rounds means that the second one added no client objects to the
		// pool.
		EXPECT_EQ(server.pool_size(), clients_after_first);
		printf("[ perf ] pooled clients %zu, pooled write buffers %llu bytes\n", server.pool_size(), static_cast<unsigned long long>(pooled_write_bytes()));

		// The counters run over both rounds: 10000 clients became ready and 10000 went away.
		EXPECT_EQ(server.m_events.ready, 2 * NUM_CLIENTS);
		EXPECT_EQ(server.m_events.disconnected, 2 * NUM_CLIENTS);
	}
	// Taken after the block above has destroyed the server, so what is left is what the server did
	// not give back.
	const size_t heap_end = heap_in_use();

	rusage ru{};
	getrusage(RUSAGE_SELF, &ru);
	printf("[ perf ] %d clients: %.0f connections/s (first round), %.0f connections/s (second round)\n", NUM_CLIENTS, rate1, rate2);
	printf("[ perf ] heap: start %zu, peak %zu, after round 1 %zu, after round 2 %zu (without pooled write buffers), after shutdown %zu bytes; max RSS %ld KiB\n",
		heap_start, peak_heap, heap_after_first, heap_after_second, heap_end, ru.ru_maxrss);

	// Closed clients wait in the pool for reuse, and write buffers are kept for as many sends as were ever in
	// flight at once. Beyond those two pools a second round of the same size needs no more memory.
	EXPECT_LE(heap_after_second, heap_after_first + 64 * 1024);
	// Everything the server held is released with it.
	EXPECT_LE(heap_end, heap_start + 256 * 1024);
}

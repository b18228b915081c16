// The whole node under slow logins: the quorix program on a regtest monerod, nobody mining, so that no new job has
// to go out. Hundreds of connections from several addresses each send half a login line and then trickle a byte
// every few seconds. Each must be closed as a connection without a login at its deadline, counted from its own
// opening (10 s, plus the once-a-second tick and this build's slowness), and meanwhile a miner from another address
// logs in and has its share answered.

#include "support/honest_miner.h"
#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {
namespace test {
namespace {

constexpr uint64_t NODE_FD_LIMIT = 1024;
constexpr uint32_t SLOW_ADDRESSES = 5;
constexpr uint32_t SLOW_PER_ADDRESS = 60;
// The connections open in waves, so that one moment (a job going out, say) cannot close them all at their deadline.
constexpr uint32_t WAVES = 6;
constexpr int64_t WAVE_GAP_MS = 500;
constexpr int64_t TRICKLE_MS = 3000;
constexpr int64_t LOGIN_DEADLINE_MS = 10000;
// The tick runs once a second; the rest is the node's and this test's own delay.
constexpr int64_t LATEST_CLOSE_MS = LOGIN_DEADLINE_MS + test_time::scaled_ms(2000);

// Connections that send half a login line and then one byte every TRICKLE_MS; each one's opening (taken before its
// connect) and the moment the node closed it.
class SlowLogins
{
public:
	struct Conn
	{
		int fd;
		int64_t opened_ms;
		int64_t closed_ms;
		int64_t sent_ms;
	};

	explicit SlowLogins(int port) : m_port(port), m_thread([this](const std::atomic<bool>& stop) { run(stop); }) {}
	~SlowLogins() { stop(); }

	void stop()
	{
		m_thread.stop();
		for (Conn& c : m_conns) {
			if (c.fd >= 0) raw_close(c.fd);
			c.fd = -1;
		}
	}
	bool opened() const { return m_opened.load(); }
	bool done() const { return m_done.load(); }
	uint32_t failed() const { return m_failed.load(); }
	// After done() or stop().
	const std::vector<Conn>& conns() const { return m_conns; }

private:
	void open_wave(uint32_t wave)
	{
		for (uint32_t a = 0; a < SLOW_ADDRESSES; ++a) {
			const std::string source = "127.0.40." + std::to_string(a + 1);
			for (uint32_t i = wave; i < SLOW_PER_ADDRESS; i += WAVES) {
				const int64_t now = wall_now_ms();
				const int fd = raw_connect("127.0.0.1", m_port, source.c_str());
				if ((fd < 0) || !raw_send(fd, "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"slow")) {
					++m_failed;
					if (fd >= 0) raw_close(fd);
					continue;
				}
				m_conns.push_back({ fd, now, 0, now });
			}
		}
	}

	// Sees the closes (end of stream or reset) and trickles a byte on each open connection that is due.
	void watch()
	{
		std::vector<pollfd> fds;
		std::vector<size_t> index;
		for (size_t i = 0; i < m_conns.size(); ++i) {
			if (m_conns[i].closed_ms == 0) {
				fds.push_back({ m_conns[i].fd, POLLIN, 0 });
				index.push_back(i);
			}
		}
		if (fds.empty()) return;
		poll(fds.data(), fds.size(), 20);
		const int64_t now = wall_now_ms();
		for (size_t k = 0; k < fds.size(); ++k) {
			Conn& c = m_conns[index[k]];
			if (fds[k].revents) {
				char buf[256];
				const ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
				if ((n == 0) || ((n < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK))) {
					c.closed_ms = now;
					continue;
				}
			}
			if (now >= c.sent_ms + TRICKLE_MS) {
				send(c.fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
				c.sent_ms = now;
			}
		}
	}

	void run(const std::atomic<bool>& stop)
	{
		const int64_t start = wall_now_ms();
		for (uint32_t wave = 0; (wave < WAVES) && !stop; ++wave) {
			open_wave(wave);
			while (!stop && (wall_now_ms() < start + (wave + 1) * WAVE_GAP_MS)) {
				watch();
			}
		}
		m_opened = true;
		const int64_t end = wall_now_ms() + LATEST_CLOSE_MS + 5000;
		while (!stop && (wall_now_ms() < end) &&
			std::any_of(m_conns.begin(), m_conns.end(), [](const Conn& c) { return c.closed_ms == 0; })) {
			watch();
		}
		m_done = true;
	}

	const int m_port;
	std::vector<Conn> m_conns;
	std::atomic<uint32_t> m_failed{ 0 };
	std::atomic<bool> m_opened{ false };
	std::atomic<bool> m_done{ false };
	ClientThread m_thread;
};

TEST(StratumLogins, SlowLoginsAreClosedAtTheirDeadlineWithoutAJobAndAMinerGetsIn)
{
	ASSERT_GE(raise_fd_limit(SLOW_ADDRESSES * SLOW_PER_ADDRESS + 256), SLOW_ADDRESSES * SLOW_PER_ADDRESS + 256);

	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("logins"));
	MonerodOptions options;
	options.fixed_difficulty = 1000;
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	ProgramNodeSpec spec{ { 0 }, 1, {}, { "--in-peers", "10" } };
	spec.fd_limit = NODE_FD_LIMIT;
	const uint32_t n = net.add_node(spec, 4);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	const int port = node.stratum_port();
	const size_t jobs_before = node.log_count("sent new job to");

	SlowLogins slow(port);
	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(30), [&] { return slow.opened(); })) << net.describe();

	// A miner from another address logs in among them, takes its job and has its share answered.
	StratumTestMiner miner;
	StratumTestMiner::Job job;
	const int64_t login_start = wall_now_ms();
	ASSERT_TRUE(miner.connect("127.0.0.1", port, "127.0.0.9"));
	ASSERT_TRUE(miner.login("miner", job, static_cast<int>(test_time::scaled_ms(5000)))) << miner.last_line() << "\n" << net.describe();
	RecordProperty("miner_login_ms", std::to_string(wall_now_ms() - login_start));
	hash result;
	ASSERT_TRUE(miner.hash_nonce(job, 1, result));
	std::string answer = miner.submit(job, 1, result, static_cast<int>(test_time::scaled_ms(5000)));
	for (int i = 0; (i < 16) && !answer.empty() && (answer.find("\"id\":2,") == std::string::npos); ++i) {
		answer = miner.read_line(static_cast<int>(test_time::scaled_ms(5000)));
	}
	EXPECT_NE(answer.find("\"id\":2,"), std::string::npos) << "the miner's share was not answered: " << answer;

	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(60), [&] { return slow.done(); })) << net.describe();
	slow.stop();

	// Every slow connection lived its ten seconds and not much more.
	EXPECT_EQ(slow.failed(), 0u);
	EXPECT_EQ(slow.conns().size(), SLOW_ADDRESSES * SLOW_PER_ADDRESS);
	int64_t shortest = INT64_MAX, longest = 0;
	uint32_t open = 0;
	for (const SlowLogins::Conn& c : slow.conns()) {
		if (c.closed_ms == 0) {
			++open;
			continue;
		}
		shortest = std::min(shortest, c.closed_ms - c.opened_ms);
		longest = std::max(longest, c.closed_ms - c.opened_ms);
	}
	RecordProperty("lifetime_ms", std::to_string(shortest) + ".." + std::to_string(longest));
	RecordProperty("jobs_sent_meanwhile", std::to_string(node.log_count("sent new job to") - jobs_before));
	EXPECT_EQ(open, 0u) << "connections without a login outlived their deadline by more than " << (LATEST_CLOSE_MS + 5000) << " ms";
	EXPECT_GE(shortest, LOGIN_DEADLINE_MS - 100) << "a slow connection was closed before its deadline";
	EXPECT_LE(longest, LATEST_CLOSE_MS) << "a slow connection outlived its deadline";
	EXPECT_TRUE(node.wait_log_count("didn't send login data", SLOW_ADDRESSES * SLOW_PER_ADDRESS, test_time::scaled_s(10)))
		<< node.log_count("didn't send login data");

	// The miner stays.
	EXPECT_FALSE(raw_wait_closed(miner.fd(), 100));
	EXPECT_EQ(net.stop_node(n), 0) << net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

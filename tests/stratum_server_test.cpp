// Stratum server: the HTTP probe, line framing, the request envelope and bans, statistics, the status block, the
// workers table and the local "stratum" file.
#include "stratum_server.h"

#include "log.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's hook interface (its header ships with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
	void (*free_hook)(const volatile void*));
// Defined only in builds with the address or thread sanitizer; elsewhere there is no such hook
// function to link against, and the allocation test at the end skips itself.
#define QUORIX_TEST_MALLOC_HOOKS 1
#endif

namespace quorix {

// Gives the tests a way to the server's internal counters. It sits in quorix itself, because a
// class in the unnamed namespace would be a different type from one that another header can name.
class StratumServerTestAccess
{
public:
	static uint64_t head(const StratumServer& s) { return s.m_hashrateDataHead; }
	// Takes the write lock because the server's loop runs on another thread while a test changes
	// the count.
	static void set_failed(StratumServer& s, uint32_t n) { WriteLock l(s.m_hashrateDataLock); s.m_totalFailedShares = n; }
	static uint64_t effort_base(const StratumServer& s) { return s.m_cumulativeHashesAtLastShare; }
	// A client built by a test never connected, so the test counts it by hand. Otherwise reset()
	// of a client with m_rx2Support below 0 would take one off a count that never included it.
	static void add_client_without_rx2(StratumServer& s) { s.m_clientsWithoutRx2.fetch_add(1); }
};

namespace {

using test::LogCapture;
using test::raw_close;
using test::raw_connect;
using test::raw_recv;
using test::raw_send;
using test::raw_stays_open;
using test::raw_wait_closed;

// A fixed steady clock for the statistics; the constructor stamps the ring's first entry with it.
constexpr int64_t T0 = 1000000;
// T0 is in seconds and the override returns microseconds, so the server reads second 1,000,000
// from 1,000,000,000,000. The value never moves; the tests advance time through the second
// argument of update_hashrate_data.
int64_t fixed_clock() { return T0 * 1000000; }

// Declare it before the server. The server's constructor already reads the clock, and since locals
// die in reverse order the override then stays in place until the server is gone.
struct FixedClock
{
	FixedClock() { set_steady_clock_override(&fixed_clock); }
	~FixedClock() { set_steady_clock_override(nullptr); }
};

StratumServer::Config loopback_config(int port, bool http = true)
{
	StratumServer::Config c;
	c.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
	c.m_enableStratumHTTP = http;
	// Set here so that the ban tests do not depend on the default ban time.
	c.m_stratumBanTime = 600;
	return c;
}

// A client object outside any connection, for driving the framing directly.
struct DetachedClient
{
	explicit DetachedClient(StratumServer& s, const char* ip = "127.0.0.2")
	{
		c.m_owner = &s;
		const std::string a = std::string("::ffff:") + ip;
		uint8_t v4[4];
		sscanf(ip, "%hhu.%hhu.%hhu.%hhu", &v4[0], &v4[1], &v4[2], &v4[3]);
		c.m_addr.data[10] = 0xFF;
		c.m_addr.data[11] = 0xFF;
		memcpy(c.m_addr.data + 12, v4, 4);
		snprintf(c.m_addrString, sizeof(c.m_addrString), "%s:1234", ip);
	}
	// This body runs before the destructor of c, so c is destroyed with no owner to reach.
	~DetachedClient() { c.m_owner = nullptr; }

	// One call stands for one read from the socket, and false means that the connection has to be
	// dropped. Bytes after the last newline stay in c for the next call, so the chunks of one
	// stream must go to the same object. No ban is looked up here, so a client can be fed even
	// when its address is banned.
	bool feed(const std::string& chunk)
	{
		return c.process_request(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()));
	}

	StratumServer::StratumClient c;
};

// A valid request of 66 characters that gets no reply. The line end is left off so that the tests
// can split the text, pad it or end it in their own way.
const std::string KEEPALIVE = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"1\"}}";

TEST(StratumServerSeam, ResetRequestedFromOtherThreadsRunsOnTheLoop)
{
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	std::thread t([&server]() { server.reset_share_counters_async(); });
	t.join();
	// join() only proves that the request was made; the loop carries it out later. The wait gives
	// up after 2,000 steps of 5 ms, about 10 seconds.
	for (int i = 0; (i < 2000) && (server.share_counter_resets() < 1); ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	EXPECT_EQ(server.share_counter_resets(), 1u);

	// Once shutdown closed the handle, requests are dropped instead of signalling a closed handle.
	server.shutdown();
	server.reset_share_counters_async();
	server.show_workers_async();
	EXPECT_EQ(server.share_counter_resets(), 1u);
}

TEST(StratumServerClients, ResetClearsSessionState)
{
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	// A negative value marks a client that is included in clients_without_rx2(), so reset() must
	// lower that count for -1 and leave it alone for 0 and 1.
	for (const int32_t rx2 : { -1, 0, 1 }) {
		StratumServer::StratumClient c;
		c.m_owner = &server;
		StratumServerTestAccess::add_client_without_rx2(server);
		const uint32_t before = server.clients_without_rx2();

		// Each field gets a value other than its reset value, except m_rx2Support in the round for
		// 0, so a field that reset() forgets shows up below.
		c.m_rx2Support = rx2;
		c.m_clientId = 5;
		c.m_jobCounter = 7;
		c.m_connectTime = 99;
		c.m_jobs[2].m_id = 3;
		c.m_customDiff = difficulty_type(5000, 0);
		c.m_autoDiff = difficulty_type(6000, 0);
		strcpy(c.m_customUser, "rig");
		c.m_lastJobTarget = 1234;
		c.m_score = -10;
		c.m_numSharesSubmitted = 4;
		c.m_numSharesFound = 2;
		c.m_requestBufLen = 17;
		// This counter goes up instead of being cleared: a copy taken before the reset no longer
		// matches afterwards.
		const uint32_t counter = c.m_resetCounter.load();

		c.reset();

		EXPECT_EQ(server.clients_without_rx2(), before - ((rx2 < 0) ? 1 : 0)) << rx2;
		EXPECT_EQ(c.m_resetCounter.load(), counter + 1);
		EXPECT_EQ(c.m_clientId, 0u);
		EXPECT_EQ(c.m_jobCounter, 0u);
		EXPECT_EQ(c.m_connectTime, 0u);
		EXPECT_EQ(c.m_jobs[2].m_id, 0u);
		EXPECT_TRUE(c.m_customDiff.empty());
		EXPECT_TRUE(c.m_autoDiff.empty());
		EXPECT_EQ(c.m_customUser[0], '\0');
		EXPECT_EQ(c.m_lastJobTarget, 0u);
		EXPECT_EQ(c.m_score, 0);
		EXPECT_EQ(c.m_numSharesSubmitted, 0u);
		EXPECT_EQ(c.m_numSharesFound, 0u);
		// The value after a reset is 0 and not negative, so a second reset would not lower the
		// count of clients without rx/2 again.
		EXPECT_EQ(c.m_rx2Support, 0);
		EXPECT_EQ(c.m_requestBufLen, 0u);
		EXPECT_EQ(c.m_port, -1);
	}
}

TEST(StratumServerHttp, ProbeRepliesAndCloses)
{
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port));

	// A real HTTP client first.
	const std::string cmd = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/";
	FILE* p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	char buf[256] = {};
	const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
	pclose(p);
	EXPECT_EQ(std::string(buf, n), "Quorix Stratum online");

	const std::string full = StratumServer::HTTP_REPLY;
	// The 106 bytes are 85 of headers and the 21 of "Quorix Stratum online". The HEAD row below
	// cuts at 85, so a change in the length of the reply stops the test here first.
	ASSERT_EQ(full.size(), 106u);
	struct Row { std::string request; std::string reply; };
	const Row rows[] = {
		{ "GET / HTTP/1.1\r\nHost: x\r\n\r\n", full },
		{ "HEAD / HTTP/1.1\r\n\r\n", full.substr(0, 85) },
		// A probe after a valid request on the same connection is still answered.
		{ KEEPALIVE + "\nGET /\n", full },
	};
	for (const Row& r : rows) {
		const int fd = raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(raw_send(fd, r.request));
		// Asks for 200 bytes, more than the longest reply, so extra bytes after the expected ones
		// would make the comparison fail as well.
		EXPECT_EQ(raw_recv(fd, 200, 5000), r.reply) << r.request;
		EXPECT_TRUE(raw_wait_closed(fd)) << r.request;
		raw_close(fd);
	}

	// "GET" and a newline is no probe: a parse error, closed (no ban from 127.0.0.1).
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, std::string("GET\n")));
	EXPECT_EQ(raw_recv(fd, 200, 5000), "");
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
}

TEST(StratumServerHttp, DisabledProbeIsABadRequestAndBans)
{
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, false));

	for (const char* line : { "GET / HTTP/1.1\n", "HEAD / HTTP/1.1\n" }) {
		DetachedClient d(server, "127.0.0.3");
		EXPECT_FALSE(d.feed(line)) << line;
	}
	raw_ip ip;
	ip.data[10] = ip.data[11] = 0xFF;
	ip.data[12] = 127; ip.data[15] = 3;
	EXPECT_TRUE(server.is_banned(false, ip));

	const int fd = raw_connect("127.0.0.1", port, "127.0.0.4");
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, std::string("GET / HTTP/1.1\r\n\r\n")));
	EXPECT_EQ(raw_recv(fd, 200, 5000), "");
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	ip.data[15] = 4;
	EXPECT_TRUE(server.is_banned(false, ip));
}

TEST(StratumServerRequests, Framing)
{
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	// With this padding the row for a completed line brings in 900 + 67 + 60 = 1,027 bytes in
	// total. That is over 1,024, yet it must pass, because the finished line no longer counts
	// against the limit.
	const std::string pad900 = std::string(900, ' ');
	// 957 spaces and the 66 characters of the request make 1,023, so the newline is byte 1,024.
	// Leading spaces are valid JSON whitespace, so only the length is being tested.
	const std::string max_line = std::string(1023 - KEEPALIVE.size(), ' ') + KEEPALIVE;
	std::string burst;
	// 40 lines of 67 bytes are 2,680 bytes in a single chunk, well over the limit for one line.
	for (int i = 0; i < 40; ++i) {
		burst += KEEPALIVE + "\n";
	}
	burst += std::string(10, ' ');
	// results[i] is the expected return value for chunks[i], so the two lists must have the same
	// length.
	struct Row
	{
		const char* name;
		std::vector<std::string> chunks;
		std::vector<bool> results;
		uint32_t pending_after;
	};
	const Row rows[] = {
		{ "two requests in one read", { KEEPALIVE + "\n" + KEEPALIVE + "\n" }, { true }, 0 },
		{ "the second of two in one read is handled", { KEEPALIVE + "\n{bad\n" }, { false }, 0 },
		{ "split over two reads", { KEEPALIVE.substr(0, 10), KEEPALIVE.substr(10) + "\n" }, { true, true }, 0 },
		{ "incomplete tail kept", { KEEPALIVE + "\n{\"id\":" }, { true }, 6 },
		{ "1,024 pending bytes kept", { std::string(1024, ' ') }, { true }, 1024 },
		{ "one more byte disconnects", { std::string(1024, ' '), " " }, { true, false }, 0 },
		// The limit is one line's: a complete line frees its bytes, whatever else the chunk holds.
		{ "a line completed next to pending bytes", { pad900, KEEPALIVE + "\n" + std::string(60, ' ') }, { true, true }, 60 },
		{ "a burst of lines in one read", { burst }, { true }, 10 },
		{ "a line of 1,023 characters and its newline", { max_line.substr(0, 500), max_line.substr(500) + "\n" }, { true, true }, 0 },
		{ "a line of 1,024 characters and its newline", { " " + max_line + "\n" }, { false }, 0 },
		{ "a too long line after good ones in one read", { KEEPALIVE + "\n" + std::string(1025, ' ') }, { false }, 0 },
		{ "CR before LF", { KEEPALIVE + "\r\n" }, { true }, 0 },
		{ "empty line", { "\n" }, { false }, 0 },
	};
	for (const Row& r : rows) {
		// A new client for each row, so that pending bytes from one row cannot reach the next.
		DetachedClient d(server);
		for (size_t i = 0; i < r.chunks.size(); ++i) {
			EXPECT_EQ(d.feed(r.chunks[i]), r.results[i]) << r.name << ", chunk " << i;
		}
		// The pending length is checked only if the last chunk was accepted; after a refusal the
		// connection ends and the buffer no longer matters.
		if (r.results.back()) {
			EXPECT_EQ(d.c.m_requestBufLen, r.pending_after) << r.name;
		}
	}
}

TEST(StratumServerRequests, Envelope)
{
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	struct Row { const char* line; bool ok; };
	// The id has to be an unsigned 32-bit integer: 4294967295 is the largest that passes and
	// 4294967296 is refused. In the second row the valid first id counts and the repeated one, a
	// string, does no harm. Method names are case-sensitive, and params may be missing.
	const Row rows[] = {
		{ "{\"id\":4294967295,\"method\":\"keepalived\"}", true },
		{ "{\"id\":0,\"method\":\"keepalived\",\"id\":\"x\"}", true },
		{ "{\"id\":\"5\",\"method\":\"keepalived\"}", false },
		{ "{\"id\":-1,\"method\":\"keepalived\"}", false },
		{ "{\"id\":4294967296,\"method\":\"keepalived\"}", false },
		{ "{\"id\":1.5,\"method\":\"keepalived\"}", false },
		{ "{\"method\":\"keepalived\"}", false },
		{ "{\"id\":1}", false },
		{ "{\"id\":1,\"method\":5}", false },
		{ "{\"id\":1,\"method\":\"Keepalived\"}", false },
		{ "{\"id\":1,\"method\":\"mining.subscribe\"}", false },
		{ "[1,2]", false },
		{ "", false },
		{ "{\"id\":1,", false },
	};
	for (const Row& r : rows) {
		DetachedClient d(server, "127.0.0.1");
		EXPECT_EQ(d.feed(std::string(r.line) + "\n"), r.ok) << r.line;
	}
	// Local peers are never banned.
	raw_ip local;
	local.data[10] = local.data[11] = 0xFF;
	local.data[12] = 127; local.data[15] = 1;
	EXPECT_FALSE(server.is_banned(false, local));
}

TEST(StratumServerRequests, BansOverTheNetwork)
{
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port));

	// keepalived: no reply, connection kept.
	int fd = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, KEEPALIVE + "\n"));
	EXPECT_TRUE(raw_stays_open(fd, 300));
	raw_close(fd);

	// A bad line from 127.0.0.1: closed, no ban.
	fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, std::string("{bad\n")));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	// A second connection from the same address shows that the bad line closed just its own
	// connection.
	fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, KEEPALIVE + "\n"));
	EXPECT_TRUE(raw_stays_open(fd, 300));
	raw_close(fd);

	// The same from 127.0.0.2: banned, and the next connection from there is refused.
	fd = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, std::string("{bad\n")));
	// Seeing the close first means that the server has handled the bad line before is_banned() is
	// asked.
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	raw_ip banned;
	banned.data[10] = banned.data[11] = 0xFF;
	banned.data[12] = 127; banned.data[15] = 2;
	EXPECT_TRUE(server.is_banned(false, banned));
	fd = raw_connect("127.0.0.1", port, "127.0.0.2");
	// The kernel can complete the TCP handshake before the server looks at the address, so a
	// refusal shows either as a failed connect or as a connection that is closed at once.
	if (fd >= 0) {
		EXPECT_TRUE(raw_wait_closed(fd));
		raw_close(fd);
	}

	// The stand-in answers of login and submit keep the connection.
	fd = raw_connect("127.0.0.1", port, "127.0.0.5");
	ASSERT_GE(fd, 0);
	const std::string expected = "{\"id\":7,\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"Login is not available yet\"}}\n";
	ASSERT_TRUE(raw_send(fd, std::string("{\"id\":7,\"method\":\"login\",\"params\":{\"login\":\"x\"}}\n")));
	EXPECT_EQ(raw_recv(fd, expected.size()), expected);
	EXPECT_TRUE(raw_stays_open(fd, 200));
	raw_close(fd);
}

TEST(StratumServerStats, HashrateRingAndWindows)
{
	FixedClock clock;
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	StratumServer::Stats st = server.get_stats();
	EXPECT_EQ(st.hashrate_15m, 0u);
	EXPECT_EQ(st.hashrate_1h, 0u);
	EXPECT_EQ(st.hashrate_24h, 0u);

	// Two updates in one second make one ring entry holding the later total.
	server.update_hashrate_data(1000, T0 + 10);
	server.update_hashrate_data(2000, T0 + 10);
	// The head starts at 0 and moves once per new second, so two updates at T0 + 10 leave it at 1.
	EXPECT_EQ(StratumServerTestAccess::head(server), 1u);
	st = server.get_stats();
	EXPECT_EQ(st.total_hashes, 3000u);
	EXPECT_EQ(st.total_stratum_shares, 2u);
	// 3,000 hashes over the 10 seconds since the entry stamped T0 in the constructor.
	EXPECT_EQ(st.hashrate_15m, 300u);

	// 1,200 s of silence: the 15-minute window holds nothing, the longer ones still hold the shares.
	server.update_hashrate_data(0, T0 + 1210);
	st = server.get_stats();
	EXPECT_EQ(st.hashrate_15m, 0u);
	// Integer division: 3,000 / 1,210 gives 2. The shares came 1,200 seconds before the newest
	// entry, outside the 900 seconds of the short window but inside the longer ones.
	EXPECT_EQ(st.hashrate_1h, 3000u / 1210u);
	EXPECT_EQ(st.hashrate_24h, 3000u / 1210u);
	// An update with 0 hashes moves time on without counting as a share.
	EXPECT_EQ(st.total_stratum_shares, 2u);
}

TEST(StratumServerStats, ResetKeepsTotalsAndEffortRestarts)
{
	FixedClock clock;
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	server.update_hashrate_data(2000000, T0 + 1);
	// 3,000,000 hashes since the last found share at difficulty 1,000,000 is an effort of 300 %.
	EXPECT_DOUBLE_EQ(server.record_found_share(1000000, 1000000.0, 1700000000), 300.0);
	StratumServer::Stats st = server.get_stats();
	EXPECT_EQ(st.shares_found, 1u);
	EXPECT_EQ(st.last_share_found_time, 1700000000);
	EXPECT_DOUBLE_EQ(st.average_effort, 300.0);

	// Moves the total on after the found share, so the last check can tell an effort base set by
	// the reset from one left at the find.
	server.update_hashrate_data(500, T0 + 2);
	StratumServerTestAccess::set_failed(server, 2);
	server.reset_share_counters_async();
	for (int i = 0; (i < 2000) && (server.share_counter_resets() < 1); ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	st = server.get_stats();
	EXPECT_EQ(st.shares_found, 0u);
	EXPECT_EQ(st.shares_failed, 0u);
	EXPECT_EQ(st.last_share_found_time, 0);
	// 2,000,000 + 500. The 1,000,000 hashes handed to record_found_share count towards the effort
	// but not towards this total.
	EXPECT_EQ(st.total_hashes, 2000500u);
	EXPECT_EQ(st.total_stratum_shares, 2u);
	EXPECT_EQ(StratumServerTestAccess::effort_base(server), 2000500u);
}

// 64 shares at a 24-hour rate of `rate` H/s: 63 in the first second, the 64th a second later measures the rate
// before it.
void shares_at_rate(StratumServer& server, uint64_t rate)
{
	for (int i = 0; i < 62; ++i) {
		server.update_hashrate_data(1, T0 + 1);
	}
	// The 63rd share brings the sum for this second to exactly `rate`, as 62 are already in. The
	// rate must be at least 62, or the unsigned subtraction wraps around.
	server.update_hashrate_data(rate - 62, T0 + 1);
	server.update_hashrate_data(1, T0 + 2);
	// The 65th share comes after the measurement; the callers expect one advice line at most, so
	// it must not add another.
	server.update_hashrate_data(1, T0 + 3);
}

TEST(StratumServerStats, NanoAdviceAboveThirtyThousand)
{
	// The limit itself gives no advice; one hash per second more does, and it prints as 30.001
	// kH/s.
	for (const uint64_t rate : { 30000u, 30001u }) {
		FixedClock clock;
		LogCapture log;
		StratumServer server(nullptr, nullptr, StratumServer::Config());
		server.set_nano_chain(true);
		shares_at_rate(server, rate);
		log.stop();
		const std::string advice = "Your hashrate is 30.001 kH/s. Please switch from Quorix-nano to Quorix-mini or Quorix-main. "
			"Quorix-nano is recommended only for small-scale miners.";
		EXPECT_EQ(log.count("Your hashrate is"), (rate > 30000) ? 1u : 0u) << rate;
		if (rate > 30000) {
			EXPECT_EQ(log.count(advice), 1u);
		}
	}
}

// The server knows the nano chain by its built-in consensus ID, computing nothing.
TEST(StratumServerStats, NanoAdviceOnlyOnTheNanoChain)
{
	test::TestSideChain nano("{\"name\":\"kavinth-nano\",\"block_time\":30,\"uncle_penalty\":10}");
	test::TestSideChain mini("{\"name\":\"kavinth-mini\"}");
	for (test::TestSideChain* chain : { &nano, &mini }) {
		FixedClock clock;
		LogCapture log;
		// The server gets a plain pointer, so the chains live outside the loop and outlast it.
		// set_nano_chain() is not called here: the server has to recognise the chain from what it
		// is given.
		StratumServer server(nullptr, chain->chain.get(), StratumServer::Config());
		shares_at_rate(server, 30001);
		log.stop();
		EXPECT_EQ(log.count("Your hashrate is"), (chain == &nano) ? 1u : 0u) << chain->chain->name();
	}
}

TEST(StratumServerStats, StatusBlock)
{
	for (const uint32_t failed : { 0u, 1u }) {
		FixedClock clock;
		LogCapture log;
		StratumServer server(nullptr, nullptr, StratumServer::Config());
		// 2,700 hashes in the 3 seconds since T0 make 900 H/s. All windows are longer than that,
		// so they agree.
		server.update_hashrate_data(2700, T0 + 3);
		StratumServerTestAccess::set_failed(server, failed);
		server.print_stratum_status();
		log.stop();

		const std::string expected = std::string("status"
			"\nHashrate (15m est)   = 900 H/s"
			"\nHashrate (1h  est)   = 900 H/s"
			"\nHashrate (24h est)   = 900 H/s"
			"\nStratum hashes       = 2700"
			"\nStratum shares       = 1"
			"\nQuorix shares found  = 0") +
			(failed ? "\nQuorix shares failed = 1" : "") +
			"\nAverage effort       = 0.000%"
			"\nCurrent effort       = 0.000%"
			"\nConnections          = 0 (0 incoming)";
		// The block is compared as one string, which also fixes the order of the lines and their
		// spacing. The line for failed shares appears only when the count is not 0.
		EXPECT_EQ(log.count(expected), 1u) << log.text();
		EXPECT_EQ(log.count("shares failed"), failed);
	}
}

// With --subaddress the node mines to a main address built from the subaddress's spend key for the payouts; the
// user never typed it, so the local file shows the subaddress text the user gave.
TEST(StratumServerStats, LocalFileShowsTheWalletAsTheUserGaveIt)
{
	test::TestHost host;
	// The options keep the text as typed; the writer copies it, whatever it is.
	const std::string typed = "subaddress-as-typed";
	ASSERT_TRUE(host.m_params.m_wallet.assign(test::make_test_wallet(1).wallet.spend_public_key(),
		test::make_test_wallet(2).wallet.view_public_key(), NetworkType::Mainnet));
	host.m_params.m_walletText = typed;

	// The callback given to the server uses these two by reference, so they are declared before
	// the server and outlive it.
	std::mutex lock;
	std::vector<std::string> files;
	StratumServer::Config cfg = loopback_config(test::free_port());
	cfg.m_localStats = true;
	// Takes the place of the real file output: it runs the writer on a local buffer and keeps
	// "name|content". The text is copied into a string before the buffer goes out of scope.
	StratumServer server(&host, nullptr, cfg, [&](const char* name, const std::function<void(log::Stream&)>& writer) {
		char buf[4096];
		log::Stream s(buf);
		writer(s);
		std::lock_guard<std::mutex> l(lock);
		files.push_back(std::string(name) + "|" + s.str());
	});
	ASSERT_TRUE(server.try_api_update_local_stats(static_cast<uint64_t>(steady_seconds())));
	for (int i = 0; i < 1000; ++i) {
		{
			// The lock is held for the look only. Keeping it during the sleep would block the
			// callback that adds the file.
			std::lock_guard<std::mutex> l(lock);
			if (!files.empty()) break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	std::lock_guard<std::mutex> l(lock);
	ASSERT_EQ(files.size(), 1u);
	EXPECT_NE(files[0].find(",\"wallet\":\"" + typed + "\","), std::string::npos) << files[0];
	// The payout address must not appear in any member of the file, not just in "wallet".
	EXPECT_EQ(files[0].find(host.m_params.m_wallet.encode()), std::string::npos) << files[0];
}

TEST(StratumServerStats, WorkersTableAndLocalFile)
{
	const int port = test::free_port();
	std::mutex lock;
	std::vector<std::string> files;

	StratumServer::Config cfg = loopback_config(port);
	cfg.m_localStats = true;
	LogCapture log;
	StratumServer server(nullptr, nullptr, cfg, [&](const char* name, const std::function<void(log::Stream&)>& writer) {
		char buf[4096];
		log::Stream s(buf);
		writer(s);
		std::lock_guard<std::mutex> l(lock);
		files.push_back(std::string(name) + "|" + s.str());
	});

	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, KEEPALIVE + "\n"));
	// Once this line is logged the server has accepted the connection, so the table requested
	// below has a worker to show.
	ASSERT_TRUE(log.wait_for("incoming keepalive"));

	std::string addr;
	{
		std::vector<std::string> a;
		// The address text as the server keeps it, from the keepalive line.
		const std::string t = log.text();
		const size_t pos = t.find("incoming keepalive from ");
		ASSERT_NE(pos, std::string::npos);
		// 24 is the length of "incoming keepalive from ". What follows up to the line end includes
		// the client's port, which the system picked, so the test cannot know it in advance.
		addr = t.substr(pos + 24, t.find('\n', pos) - pos - 24);
	}

	server.show_workers_async();
	ASSERT_TRUE(log.wait_for("Total: 1 workers"));
	const int w = static_cast<int>(addr.size()) + 8;
	// Pads with spaces on the right and never cuts: a text longer than the width stays whole.
	auto padded = [](std::string s, int width) { s.resize(std::max<size_t>(s.size(), width), ' '); return s; };
	const std::string header = padded("IP:port", w) + "TLS    rx/2   " + padded("uptime", 20) + padded("difficulty", 20) +
		padded("hashrate", 15) + padded("shares", 12) + "name";
	EXPECT_EQ(log.count(header), 1u) << log.text();
	// No job yet and no side chain: difficulty 0; no auto difficulty: a blank hashrate column.
	const std::string row_tail = padded("0", 20) + std::string(15, ' ') + padded("0/0", 12) + "not logged in";
	// The row is checked in two pieces because the uptime between them depends on how fast the
	// test runs.
	EXPECT_EQ(log.count(padded(addr, w) + "no     no     "), 1u) << log.text();
	EXPECT_EQ(log.count(row_tail), 1u) << log.text();

	// At most one file per 20 s; members in order.
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	// The time is passed in, so the 20-second limit is tested without waiting: 19 seconds later is
	// refused, and 20 seconds later is accepted at the end.
	EXPECT_TRUE(server.try_api_update_local_stats(now));
	EXPECT_FALSE(server.try_api_update_local_stats(now + 19));
	for (int i = 0; i < 1000; ++i) {
		{
			std::lock_guard<std::mutex> l(lock);
			if (files.size() == 1) break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	{
		std::lock_guard<std::mutex> l(lock);
		ASSERT_EQ(files.size(), 1u);
		const std::string prefix = "stratum|{\"hashrate_15m\":0,\"hashrate_1h\":0,\"hashrate_24h\":0,\"total_hashes\":0,"
			"\"total_stratum_shares\":0,\"last_share_found_time\":0,\"shares_found\":0,\"shares_failed\":0,"
			"\"average_effort\":0.000,\"current_effort\":0.000,\"connections\":1,\"incoming_connections\":1,"
			"\"block_reward_share_percent\":0.000,\"wallet\":\"\",\"workers\":[\"" + addr + ",";
		// Only the start and the last 21 characters are compared; the part between them holds the
		// uptime, which varies.
		EXPECT_EQ(files[0].compare(0, prefix.size(), prefix), 0) << files[0];
		EXPECT_EQ(files[0].substr(files[0].size() - 21), ",0,0,not logged in\"]}") << files[0];
	}
	EXPECT_TRUE(server.try_api_update_local_stats(now + 20));
	raw_close(fd);
}

#ifdef QUORIX_TEST_MALLOC_HOOKS
// The hooks see allocations from the whole process, the server's loop thread included. A flag per
// thread limits the count to the thread that feeds the client.
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocations{ 0 };

// Must not allocate itself, or it would call itself again through the hook.
void count_malloc(const volatile void*, size_t)
{
	if (t_counting) {
		g_allocations.fetch_add(1);
	}
}
void ignore_free(const volatile void*) {}
#endif

TEST(StratumServerRequests, NoAllocationsOnTheSteadyPath)
{
#ifndef QUORIX_TEST_MALLOC_HOOKS
	GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
	StratumServer server(nullptr, nullptr, StratumServer::Config());
	DetachedClient d(server);
	// One whole line and the first 20 characters of the next; `rest` completes it with CR LF. Each
	// round therefore covers a full line, a kept tail and the joining of the two.
	const std::string two = KEEPALIVE + "\n" + KEEPALIVE.substr(0, 20);
	const std::string rest = KEEPALIVE.substr(20) + "\r\n";
	// The first pass runs before counting starts, so allocations made once on first use are left
	// out.
	ASSERT_TRUE(d.feed(two));
	ASSERT_TRUE(d.feed(rest));

	// The runtime keeps a few hook slots only: install once per process (tests may repeat).
	static const int installed = __sanitizer_install_malloc_and_free_hooks(&count_malloc, &ignore_free);
	ASSERT_NE(installed, 0);

	// The hook sees this thread's allocations at all.
	g_allocations.store(0);
	t_counting = true;
	// 100 characters are too many for a string's internal buffer, so the text needs heap memory
	// too. If this were not counted, the zero at the end would prove nothing.
	std::string* probe = new std::string(100, 'x');
	t_counting = false;
	delete probe;
	ASSERT_GE(g_allocations.load(), 1u);
	g_allocations.store(0);
	t_counting = true;
	// The return values are not checked here, because test macros inside the counted stretch could
	// allocate on their own account.
	for (int i = 0; i < 1000; ++i) {
		d.feed(two);
		d.feed(rest);
	}
	t_counting = false;
	EXPECT_EQ(g_allocations.load(), 0u);
	EXPECT_EQ(d.c.m_requestBufLen, 0u);
#endif
}

} // namespace
} // namespace quorix

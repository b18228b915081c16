// The hasher that asks the daemon: the calc_pow request it sends, the replies it accepts and refuses (with their
// warnings), a daemon that is down, and callers served one at a time. The daemon is a loopback HTTP server of
// this test that answers with a set reply and counts the requests it holds at once.
#include "pow_hash_rpc.h"

#include "json_rpc_request.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::from_hex_vec;
using test::H;

// A daemon on 127.0.0.1 that answers every POST with the reply set at the time, after holding it for a while
// so that a second request would overlap it.
class FakeDaemon
{
public:
	// Zeroing the address leaves the port at 0, so the kernel picks a free one, and getsockname
	// reads it back into the same struct for port(). The accept thread starts last, when the
	// socket is listening and m_port is set.
	FakeDaemon()
	{
		m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const int one = 1;
		setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
		EXPECT_EQ(listen(m_fd, 64), 0);
		socklen_t len = sizeof(a);
		getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
		m_port = ntohs(a.sin_port);
		m_thread = std::thread([this]() { accept_loop(); });
	}

	// The order matters: the flag makes accept_loop return after its current poll, about 20 ms at
	// most, and joining that thread first means m_connections can no longer grow while its threads
	// are joined. The listening socket is closed last, once no thread polls it.
	~FakeDaemon()
	{
		m_stop = true;
		m_thread.join();
		for (std::thread& t : m_connections) t.join();
		close(m_fd);
	}

	int port() const { return m_port; }

	void set_reply(const std::string& body, int status = 200)
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_reply = body;
		m_status = status;
	}

	std::vector<std::string> bodies()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_bodies;
	}

	// Entry i here belongs to entry i of bodies(), because serve appends both under the same lock.
	// The result is a copy, as connection threads may still append.
	std::vector<std::string> heads()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_heads;
	}

	int max_in_flight() const { return m_maxInFlight; }

	// Not guarded by the lock: set it before the first request, since connection threads read it
	// without synchronization.
	std::chrono::milliseconds m_hold{ 0 };

private:
	void accept_loop()
	{
		while (!m_stop) {
			pollfd p = { m_fd, POLLIN, 0 };
			// The timeout lets the loop look at m_stop again even when no client connects; a
			// blocking accept would leave the destructor waiting in join.
			if (poll(&p, 1, 20) <= 0) continue;
			const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (c >= 0) m_connections.emplace_back([this, c]() { serve(c); });
		}
	}

	// Reads one request (headers and a Content-Length body); false when the peer or the test gave up.
	bool read_request(int fd, std::string& head, std::string& body)
	{
		std::string data;
		char buf[4096];
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		for (;;) {
			// A request may arrive in pieces, so the whole buffer is searched again after each
			// recv. Without a Content-Length header the length stays 0 and the body is empty. With
			// the blank line found at offset 150 and a length of 300, the request is complete at
			// 150 + 4 + 300 = 454 bytes.
			const size_t end = data.find("\r\n\r\n");
			if (end != std::string::npos) {
				head = data.substr(0, end + 4);
				size_t length = 0;
				const size_t cl = head.find("Content-Length: ");
				if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
				if (data.size() >= end + 4 + length) {
					body = data.substr(end + 4, length);
					return true;
				}
			}
			if (m_stop || (std::chrono::steady_clock::now() > deadline)) return false;
			pollfd p = { fd, POLLIN, 0 };
			if (poll(&p, 1, 20) <= 0) continue;
			const ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0) return false;
			data.append(buf, static_cast<size_t>(n));
		}
	}

	void serve(int fd)
	{
		std::string head, body;
		if (read_request(fd, head, body)) {
			// Raises the recorded peak to this request's count. A failed exchange reloads seen, so
			// the loop ends once the peak is at least now: if one thread has stored 2, a thread
			// holding 1 finds 1 > 2 false and leaves the 2 alone.
			const int now = ++m_inFlight;
			int seen = m_maxInFlight.load();
			while ((now > seen) && !m_maxInFlight.compare_exchange_weak(seen, now)) {}

			std::string reply;
			int status;
			{
				std::lock_guard<std::mutex> l(m_lock);
				m_heads.push_back(head);
				m_bodies.push_back(body);
				reply = m_reply;
				status = m_status;
			}
			// The hold comes after the lock is released, so a second request can be counted and
			// recorded during it. The count drops before the reply goes out; otherwise a client
			// that sends its next request as soon as it has the answer could be counted as
			// overlapping.
			std::this_thread::sleep_for(m_hold);
			--m_inFlight;

			// The declared length is taken from the reply, so an empty reply still gives a
			// well-formed response, with length 0. The close header matches serve, which handles
			// one request per connection.
			const std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: application/json\r\n"
				"Content-Length: " + std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
			test::raw_send(fd, out);
		}
		close(fd);
	}

	int m_fd = -1;
	int m_port = 0;
	std::atomic<bool> m_stop{ false };
	std::thread m_thread;
	std::vector<std::thread> m_connections;

	std::mutex m_lock;
	std::string m_reply;
	int m_status = 200;
	std::vector<std::string> m_heads;
	std::vector<std::string> m_bodies;

	std::atomic<int> m_inFlight{ 0 };
	std::atomic<int> m_maxInFlight{ 0 };
};

class RpcHost : public test::TestHost
{
public:
	explicit RpcHost(int port)
	{
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(port);
		m_params.m_hosts.push_back(h);
	}
};

// A hashing blob (major version 16) and a seed; the fake daemon hashes nothing, it only answers.
const char BLOB[] = "1010f4f0a8ab06418013d6ce4a4a5b1e7f2c2a0e4e3c1f4e5dc0cb5b7f3bbbe3c3b1d1cd8e6b5a000000002f5b"
	"d9c76c1a9a5ad8c5b3a9c4a3c2c8c0ef0d1a4a8f3b2c1d0e9f8a7b6c5d4e01";
const char SEED[] = "418013d6ce4a4a5b1e7f2c2a0e4e3c1f4e5dc0cb5b7f3bbbe3c3b1d1cd8e6b5a";
// The result a regtest daemon returned for a block at height 300.
const char POW[] = "d268d63125a36d7c883af74eb6bc6822f02f5babcd6e8ca878b6b90450bae96b";

// Calls calculate once on another thread (never the hasher's loop thread, as any caller).
bool calculate_blob(RandomX_Hasher_RPC& hasher, hash& out, uint64_t height = 300)
{
	const std::vector<uint8_t> blob = from_hex_vec(BLOB);
	return hasher.calculate(blob.data(), blob.size(), height, H(SEED), out, false, 0);
}

class RandomXHasherRPC : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
	static void TearDownTestSuite() { curl_global_cleanup(); }
};

TEST_F(RandomXHasherRPC, RequestIsOneCompactCalcPowCall)
{
	const std::vector<uint8_t> blob = from_hex_vec(BLOB);
	const std::string expected = std::string("{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"calc_pow\",\"params\":{"
		"\"major_version\":16,\"height\":300,\"block_blob\":\"") + BLOB + "\",\"seed_hash\":\"" + SEED + "\"}}";

	std::string text;
	ASSERT_TRUE(RandomX_Hasher_RPC::calc_pow_request(blob.data(), blob.size(), 300, H(SEED), text));
	EXPECT_EQ(text, expected);

	// Lower-case digits; the first byte is the major version whatever it is; heights up to 2^64 - 1.
	const uint8_t odd[] = { 0xFF, 0xAB };
	ASSERT_TRUE(RandomX_Hasher_RPC::calc_pow_request(odd, sizeof(odd), UINT64_MAX, hash(), text));
	EXPECT_NE(text.find("\"major_version\":255,\"height\":18446744073709551615,\"block_blob\":\"ffab\""), std::string::npos) << text;

	// No byte to read the version from, or more than the request buffer holds: no request.
	EXPECT_FALSE(RandomX_Hasher_RPC::calc_pow_request(odd, 0, 1, hash(), text));
	const std::vector<uint8_t> huge(600, 1);
	EXPECT_FALSE(RandomX_Hasher_RPC::calc_pow_request(huge.data(), huge.size(), 1, hash(), text));

	// And that text, POSTed as JSON to /json_rpc, is what the daemon receives.
	FakeDaemon daemon;
	daemon.set_reply(std::string("{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":\"") + POW + "\"}");
	RpcHost host(daemon.port());
	RandomX_Hasher_RPC hasher(&host);
	hash h;
	ASSERT_TRUE(calculate_blob(hasher, h));
	EXPECT_EQ(to_hex(h), POW);
	ASSERT_EQ(daemon.bodies().size(), 1u);
	EXPECT_EQ(daemon.bodies()[0], expected);
	// rfind with position 0 matches at the very start or not at all, so this is a prefix test.
	EXPECT_EQ(daemon.heads()[0].rfind("POST /json_rpc ", 0), 0u) << daemon.heads()[0];
	EXPECT_NE(daemon.heads()[0].find("Content-Type: application/json\r\n"), std::string::npos) << daemon.heads()[0];
}

TEST_F(RandomXHasherRPC, RepliesWithoutA64DigitResultFail)
{
	struct Case { const char* name; std::string reply; bool ok; };
	const std::string upper = [] { std::string s = POW; std::transform(s.begin(), s.end(), s.begin(), ::toupper); return s; }();
	// The "g" after 63 digits restores the length of 64, so that case fails on the digit and not
	// on the length. The upper-case reply must parse to the same bytes, which to_hex prints in
	// lower case.
	const Case cases[] = {
		// As a regtest daemon printed it.
		{ "daemon's reply", std::string("{\n  \"id\": \"0\",\n  \"jsonrpc\": \"2.0\",\n  \"result\": \"") + POW + "\"\n}", true },
		{ "upper case", "{\"result\":\"" + upper + "\"}", true },
		{ "63 digits", "{\"result\":\"" + std::string(POW, 63) + "\"}", false },
		{ "65 digits", "{\"result\":\"" + std::string(POW) + "0\"}", false },
		{ "not hex", "{\"result\":\"" + std::string(POW, 63) + "g\"}", false },
		{ "error member", "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-6,\"message\":\"Wrong block blob\"}}", false },
		{ "number", "{\"result\":12}", false },
		{ "array", "[\"" + std::string(POW) + "\"]", false },
		{ "not JSON", "<html>busy</html>", false },
		{ "cut short", "{\"result\":\"" + std::string(POW), false },
	};

	FakeDaemon daemon;
	RpcHost host(daemon.port());
	RandomX_Hasher_RPC hasher(&host);

	for (const Case& c : cases) {
		daemon.set_reply(c.reply);
		hash h;
		// A marker that differs from POW's first byte, d2: a refused reply must leave it in place,
		// an accepted one overwrites it.
		h.h[0] = 0x55;
		bool ok = false;
		const auto lines = test::logged_lines(3, [&]() { ok = calculate_blob(hasher, h); });
		EXPECT_EQ(ok, c.ok) << c.name;
		const size_t warnings = test::count_containing(lines, "RandomX_Hasher RPC calc_pow: invalid JSON response (parse error)");
		if (c.ok) {
			EXPECT_EQ(to_hex(h), POW) << c.name;
			EXPECT_EQ(warnings, 0u) << c.name;
		}
		else {
			EXPECT_EQ(h.h[0], 0x55) << c.name << ": the result was written";
			EXPECT_EQ(warnings, 1u) << c.name;
		}
	}

	// The warning belongs to verbosity 3.
	daemon.set_reply("{}");
	hash h;
	// The call must still fail; what changes is the log. The search text is shorter than above, so
	// it would also catch a calc_pow message with another wording.
	const auto quiet = test::logged_lines(2, [&]() { EXPECT_FALSE(calculate_blob(hasher, h)); });
	EXPECT_EQ(test::count_containing(quiet, "RPC calc_pow"), 0u);
}

TEST_F(RandomXHasherRPC, FailedRequestsReportTheClientsError)
{
	struct Case { const char* name; int status; const char* error; };
	const Case cases[] = {
		{ "HTTP status", 500, "RandomX_Hasher RPC calc_pow: server returned error HTTP error 500" },
		{ "empty body", 200, "RandomX_Hasher RPC calc_pow: server returned error empty response" },
	};
	FakeDaemon daemon;
	RpcHost host(daemon.port());
	RandomX_Hasher_RPC hasher(&host);
	for (const Case& c : cases) {
		// The 500 reply carries a non-empty body, so its error must come from the status; the 200
		// reply has no body, so its error must come from the emptiness.
		daemon.set_reply((c.status == 200) ? "" : "{}", c.status);
		hash h;
		const auto lines = test::logged_lines(3, [&]() { EXPECT_FALSE(calculate_blob(hasher, h)) << c.name; });
		EXPECT_EQ(test::count_containing(lines, c.error), 1u) << c.name;
	}

	// A daemon that is down: the connection error, and false.
	RpcHost down(test::free_port());
	RandomX_Hasher_RPC hasher_down(&down);
	hash h;
	const auto lines = test::logged_lines(3, [&]() { EXPECT_FALSE(calculate_blob(hasher_down, h)); });
	// The prefix stops before the client's own error text, which this test does not fix. A
	// transport failure must be logged once and not go on to the JSON check.
	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher RPC calc_pow: server returned error "), 1u);
	EXPECT_EQ(test::count_containing(lines, "invalid JSON response"), 0u);
}

TEST_F(RandomXHasherRPC, ConcurrentCallersAreServedOneAtATime)
{
	FakeDaemon daemon;
	// Set before any caller starts. If the hasher let two requests out together, they would meet
	// inside these 100 ms and the peak would reach 2; served in turn, the four take at least 400
	// ms.
	daemon.m_hold = 100ms;
	daemon.set_reply(std::string("{\"result\":\"") + POW + "\"}");
	RpcHost host(daemon.port());
	RandomX_Hasher_RPC hasher(&host);

	constexpr int CALLERS = 4;
	std::atomic<int> ok{ 0 };
	std::vector<std::thread> callers;
	for (int i = 0; i < CALLERS; ++i) {
		callers.emplace_back([&]() {
			hash h;
			if (calculate_blob(hasher, h) && (to_hex(h) == POW)) ++ok;
		});
	}
	for (std::thread& t : callers) t.join();

	EXPECT_EQ(ok.load(), CALLERS);
	EXPECT_EQ(daemon.bodies().size(), static_cast<size_t>(CALLERS));
	EXPECT_EQ(daemon.max_in_flight(), 1) << "a second calc_pow was sent before the first had ended";
}

TEST_F(RandomXHasherRPC, HoldsNoRandomXMemoryAndNeverWaitsForSeeds)
{
	FakeDaemon daemon;
	RpcHost host(daemon.port());
	std::unique_ptr<RandomX_Hasher_RPC> hasher;
	const auto lines = test::logged_lines(3, [&]() {
		// Built and destroyed inside the lambda so that the event loop's start and stop messages
		// are both captured.
		hasher.reset(new RandomX_Hasher_RPC(&host));
		RandomX_Hasher_Base& base = *hasher;
		// The old seed comes first, with no set_seed before it. The local hasher waits in that
		// order until a first seed arrives or the node stops; this one must return without either.
		// The seeds must leave the counter at 0 and send the daemon no request.
		base.set_old_seed(H(SEED));
		base.set_seed_async(H(SEED));
		base.sync_wait();
		EXPECT_EQ(base.cache(), nullptr);
		EXPECT_EQ(base.dataset(), nullptr);
		EXPECT_EQ(base.seed_counter(), 0u);
		hasher.reset();
	});
	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher event loop started"), 1u);
	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher event loop stopped"), 1u);
	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher stopped"), 1u);
	EXPECT_TRUE(daemon.bodies().empty());
}

} // namespace
} // namespace quorix

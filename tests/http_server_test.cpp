// The read-only HTTP server: request heads as RFC 9112 gives them (its own examples among the cases), path tricks,
// and the bounds a server on the open network needs (connections, head size, slow senders, idle connections,
// request rate, bans), each met by a 4xx answer or a closed connection while the server goes on answering others;
// the operator's places and bucket, also on a node's own server with the limits it runs with. Also the status page's
// sample file and the Prometheus text writer.
#include "http_server.h"
#include "quorix.h"
#include "quorix_http.h"
#include "status_history.h"

#include "support/http_oracles.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/raw_ip_text.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using Result = HttpRequestParser::Result;

struct ParseCase
{
	const char* what;
	std::string head;
	Result result;
	int status;          // for errors
	const char* path;    // for complete requests
	HttpRequest::Method method;
	bool keep_alive;
};

TEST(HttpRequestParser, HeadsAsRfc9112ReadsThem)
{
	const std::string big(HttpRequestParser::MAX_HEAD, 'a');
	std::string lines63;
	for (int i = 0; i < 63; ++i) lines63 += "X: y\r\n";
	const ParseCase cases[] = {
		// RFC 9112 3.2.1 and RFC 9110 15.2 examples.
		{ "origin form", "GET /pub/WWW/TheProject.html HTTP/1.1\r\nHost: www.example.org\r\n\r\n", Result::Complete, 0, "/pub/WWW/TheProject.html", HttpRequest::Method::Get, true },
		{ "absolute form", "GET http://www.example.org/pub/WWW/TheProject.html HTTP/1.1\r\nHost: www.example.org\r\n\r\n", Result::Complete, 0, "/pub/WWW/TheProject.html", HttpRequest::Method::Get, true },
		{ "headers with lists", "GET /hello.txt HTTP/1.1\r\nUser-Agent: curl/7.64.1\r\nHost: www.example.com\r\nAccept-Language: en, mi\r\n\r\n", Result::Complete, 0, "/hello.txt", HttpRequest::Method::Get, true },
		{ "HEAD, query apart", "HEAD /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", Result::Complete, 0, "/metrics", HttpRequest::Method::Head, true },
		{ "bare LF line ends and empty lines first", "\r\n\nGET / HTTP/1.1\nHost: a\n\n", Result::Complete, 0, "/", HttpRequest::Method::Get, true },
		{ "Connection: close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", Result::Complete, 0, "/", HttpRequest::Method::Get, false },
		{ "HTTP/1.0 needs no Host and closes", "GET / HTTP/1.0\r\n\r\n", Result::Complete, 0, "/", HttpRequest::Method::Get, false },
		{ "a later 1.x is read as 1.1", "GET / HTTP/1.7\r\nHost: a\r\n\r\n", Result::Complete, 0, "/", HttpRequest::Method::Get, true },
		{ "another method is parsed (and refused by the server)", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", Result::Complete, 0, "/x", HttpRequest::Method::Other, true },
		{ "decoded path", "GET /api/pool%2Dstats HTTP/1.1\r\nHost: a\r\n\r\n", Result::Complete, 0, "/api/pool-stats", HttpRequest::Method::Get, true },

		{ "no line end yet", "GET / HTTP/1.1\r\nHost: a\r\n", Result::Incomplete, 0, "", HttpRequest::Method::Get, true },
		{ "half a request line", "GET /met", Result::Incomplete, 0, "", HttpRequest::Method::Get, true },

		{ "no Host", "GET / HTTP/1.1\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "white space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		// RFC 9112 5.1: a server MUST reject these, or a proxy in front that reads the name differently is smuggled past.
		{ "a blank before the colon of a framing header", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "a tab before the colon", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length\t: 5\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "obsolete line folding", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "a header without a colon", "GET / HTTP/1.1\r\nHost: a\r\nbroken\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "control character in a value", std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"), Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Result::Error, 505, "", HttpRequest::Method::Get, true },
		{ "not a version", "GET / HTTX/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "a blank in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "two blanks", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "a body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", Result::Error, 413, "", HttpRequest::Method::Get, true },
		{ "a length that is no number", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "chunked body", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", Result::Error, 501, "", HttpRequest::Method::Get, true },
		{ "64 header lines", "GET / HTTP/1.1\r\nHost: a\r\n" + lines63 + "\r\n", Result::Complete, 0, "/", HttpRequest::Method::Get, true },
		{ "65 header lines", "GET / HTTP/1.1\r\nHost: a\r\n" + lines63 + "X: y\r\n\r\n", Result::Error, 431, "", HttpRequest::Method::Get, true },
		{ "head over the bound", "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", Result::Error, 431, "", HttpRequest::Method::Get, true },
		{ "an unfinished head over the bound", "GET / HTTP/1.1\r\nX: " + big, Result::Error, 431, "", HttpRequest::Method::Get, true },
		{ "request line over its bound", "GET /" + big, Result::Error, 414, "", HttpRequest::Method::Get, true },
		// Paths that climb or hide a separator are never looked up.
		{ "dot-dot", "GET /../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "encoded dot-dot", "GET /api/%2e%2E/quorix.log HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "dot segment", "GET /api/./pool/stats HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "encoded slash", "GET /api/pool%2Fstats HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "encoded backslash", "GET /api/..%5c..%5cx HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "backslash", "GET /api\\pool HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "encoded NUL", "GET /metrics%00.html HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "broken escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "escape cut short", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
		{ "not a path", "GET metrics HTTP/1.1\r\nHost: a\r\n\r\n", Result::Error, 400, "", HttpRequest::Method::Get, true },
	};
	for (const ParseCase& c : cases) {
		HttpRequest r;
		size_t consumed = 0;
		int status = 0;
		const Result got = HttpRequestParser::parse(c.head.data(), c.head.size(), r, consumed, status);
		EXPECT_EQ(got, c.result) << c.what;
		if (got != c.result) continue;
		if (c.result == Result::Error) {
			EXPECT_EQ(status, c.status) << c.what;
		}
		if (c.result == Result::Complete) {
			EXPECT_EQ(r.path, c.path) << c.what;
			EXPECT_EQ(r.method, c.method) << c.what;
			EXPECT_EQ(r.keep_alive, c.keep_alive) << c.what;
			// A request has no body here: what follows the head is the next request.
			EXPECT_EQ(c.head.substr(consumed), (c.what == std::string("a body")) ? "hello" : "") << c.what;
		}
	}

	// Pipelined requests are taken one at a time.
	const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b?q HTTP/1.1\r\nHost: x\r\n\r\n";
	HttpRequest r;
	size_t consumed = 0;
	int status = 0;
	ASSERT_EQ(HttpRequestParser::parse(two.data(), two.size(), r, consumed, status), Result::Complete);
	EXPECT_EQ(r.path, "/a");
	ASSERT_EQ(HttpRequestParser::parse(two.data() + consumed, two.size() - consumed, r, consumed, status), Result::Complete);
	EXPECT_EQ(r.path, "/b");
	EXPECT_EQ(r.query, "q");
}

TEST(HttpRequestParser, DatesInTheImfFixdateForm)
{
	// RFC 9110 5.6.7's example.
	EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
	EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// ---------------------------------------------------------------------------------------------------------------------
// The server under bad and many clients

class HttpServerBounds : public ::testing::Test
{
protected:
	void SetUp() override
	{
		limits.max_connections = 6;
		limits.max_per_address = 3;
		limits.operator_connections = 1;
		limits.head_timeout_ms = 400;
		limits.idle_timeout_ms = 600;
		limits.requests_per_second = 5;
		limits.burst = 8;
		limits.ban_seconds = 60;
		limits.tick_ms = 50;
		port = test::free_port();
		server.reset(new HTTPServer("127.0.0.1:" + std::to_string(port), [](const HttpRequest& req, HttpResponse& resp) {
			if (req.path == "/big") {
				resp.body.assign(200000, 'x');
				return;
			}
			if (req.path != "/" && req.path != "/echo") {
				resp.status = 404;
				resp.body = "Not Found\n";
				return;
			}
			resp.body = "path=" + req.path + "\n";
		}, limits));
	}

	void TearDown() override { server.reset(); }

	int connect_from(const char* source = nullptr) { return test::raw_connect("127.0.0.1", port, source); }

	// A whole request from this address gets no answer: the connection is closed as soon as it is made (a ban), not
	// at the head's deadline.
	bool refused_unanswered(const char* source)
	{
		const int fd = connect_from(source);
		if (fd < 0) return true;
		test::raw_send(fd, "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
		const test::HttpReply r = test::read_http_reply(fd, false, static_cast<int>(3000 * test_time::TIME_FACTOR));
		test::raw_close(fd);
		return (r.status == 0) && r.closed;
	}

	// A fresh client from a loopback address of its own answers normally.
	bool still_answers(const char* source)
	{
		const int fd = connect_from(source);
		if (fd < 0) return false;
		test::raw_send(fd, "GET /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
		const test::HttpReply r = test::read_http_reply(fd);
		test::raw_close(fd);
		return (r.status == 200) && (r.body == "path=/echo\n");
	}

	HttpLimits limits;
	int port = 0;
	std::unique_ptr<HTTPServer> server;
};

TEST_F(HttpServerBounds, KeepAlivePipeliningHeadAndMethods)
{
	const int fd = connect_from();
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD /echo HTTP/1.1\r\nHost: a\r\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
	test::HttpReply r = test::read_http_reply(fd);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "path=/\n");
	EXPECT_EQ(r.header("Connection"), "keep-alive");
	EXPECT_FALSE(r.header("Date").empty());
	EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
	// HEAD gives the length of what GET would send, and no body: the next bytes are the next reply.
	r = test::read_http_reply(fd, true);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.header("Content-Length"), "11");
	r = test::read_http_reply(fd);
	EXPECT_EQ(r.status, 404);

	// A response larger than one send goes whole.
	ASSERT_TRUE(test::raw_send(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
	r = test::read_http_reply(fd);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body.size(), 200000u);

	ASSERT_TRUE(test::raw_send(fd, "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n"));
	r = test::read_http_reply(fd);
	EXPECT_EQ(r.status, 405);
	EXPECT_EQ(r.header("Allow"), "GET, HEAD");
	EXPECT_TRUE(test::raw_wait_closed(fd, static_cast<int>(2000 * test_time::TIME_FACTOR)));
	test::raw_close(fd);
}

TEST_F(HttpServerBounds, MalformedHugeSlowAndIdleClientsAreCutOff)
{
	struct Case
	{
		const char* what;
		std::string sent;
		int status;  // 0: closed without an answer
		const char* source;
	};
	test::LogCapture log;
	const Case cases[] = {
		{ "garbage", "\x16\x03\x01 not http\r\n\r\n", 400, "127.0.0.10" },
		{ "garbage from the operator", "\x16\x03\x01 not http\r\n\r\n", 400, nullptr },
		{ "path trick", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 400, "127.0.0.11" },
		{ "huge head", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(8300, 'y') + "\r\n\r\n", 431, "127.0.0.12" },
		{ "slow sender", "GET / HTTP/1.1\r\nHo", 0, nullptr },
		{ "idle after nothing", "", 0, nullptr },
	};
	for (const Case& c : cases) {
		const int fd = connect_from(c.source);
		ASSERT_GE(fd, 0) << c.what;
		const auto start = std::chrono::steady_clock::now();
		if (!c.sent.empty()) {
			test::raw_send(fd, c.sent);
		}
		if (c.status) {
			const test::HttpReply r = test::read_http_reply(fd);
			EXPECT_EQ(r.status, c.status) << c.what;
		}
		EXPECT_TRUE(test::raw_wait_closed(fd, static_cast<int>(3000 * test_time::TIME_FACTOR))) << c.what;
		if (!c.status) {
			// Closed by the head's deadline, not at once.
			EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limits.head_timeout_ms - 50)) << c.what;
		}
		test::raw_close(fd);
	}

	// A keep-alive connection that sends nothing more closes after the idle time.
	const int fd = connect_from();
	test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(test::read_http_reply(fd).status, 200);
	EXPECT_TRUE(test::raw_stays_open(fd, static_cast<int>(limits.head_timeout_ms)));
	EXPECT_TRUE(test::raw_wait_closed(fd, static_cast<int>(3000 * test_time::TIME_FACTOR)));
	test::raw_close(fd);

	// The senders of malformed heads are banned: a whole request from there is not answered. 127.0.0.1 never is,
	// and the log says so; everyone else is still served.
	for (const char* source : { "127.0.0.10", "127.0.0.11", "127.0.0.12" }) {
		EXPECT_TRUE(refused_unanswered(source)) << source;
		EXPECT_TRUE(server->is_banned(false, ipv4(source))) << source;
	}
	EXPECT_TRUE(still_answers(nullptr));
	EXPECT_TRUE(still_answers("127.0.0.20"));
	EXPECT_EQ(server->refused_malformed(), 4u);
	EXPECT_EQ(log.count(" banned for 60 seconds"), 3u) << log.text();
}

TEST_F(HttpServerBounds, ConnectionAndRateBounds)
{
	// One address holds at most max_per_address connections; the next one is told and closed.
	std::vector<int> held;
	for (uint32_t i = 0; i < limits.max_per_address; ++i) {
		held.push_back(connect_from("127.0.0.30"));
		ASSERT_GE(held.back(), 0);
	}
	// Connections are accepted in order: the last held one is in before the extra one is judged.
	test::raw_send(held.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(test::read_http_reply(held.back()).status, 200);
	int extra = connect_from("127.0.0.30");
	test::HttpReply r = test::read_http_reply(extra);
	EXPECT_EQ(r.status, 503);
	EXPECT_TRUE(test::raw_wait_closed(extra, 3000));
	test::raw_close(extra);

	// Other addresses than the operator's together hold at most max_connections less the operator's places.
	for (uint32_t i = limits.max_per_address; i < limits.max_connections - limits.operator_connections; ++i) {
		held.push_back(connect_from(("127.0.0." + std::to_string(31 + i)).c_str()));
		test::raw_send(held.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
		EXPECT_EQ(test::read_http_reply(held.back()).status, 200);
	}
	extra = connect_from("127.0.0.60");
	EXPECT_EQ(test::read_http_reply(extra).status, 503);
	test::raw_close(extra);
	for (int fd : held) test::raw_close(fd);
	EXPECT_GE(server->refused_connections(), 2u);
	const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(5 * test_time::TIME_FACTOR);
	while ((server->num_connections() > 0) && (std::chrono::steady_clock::now() < closed_by)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}

	// An address that asks faster than its rate gets 429 past its burst, and is closed.
	const int fd = connect_from("127.0.0.61");
	std::string burst;
	for (uint32_t i = 0; i < limits.burst + 4; ++i) burst += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	test::raw_send(fd, burst);
	uint32_t ok = 0;
	int last = 0;
	for (uint32_t i = 0; i < limits.burst + 4; ++i) {
		const test::HttpReply x = test::read_http_reply(fd, false, 3000);
		if (!x.status) break;
		last = x.status;
		ok += (x.status == 200);
	}
	EXPECT_GE(ok, limits.burst);
	EXPECT_LE(ok, limits.burst + 1);
	EXPECT_EQ(last, 429);
	EXPECT_TRUE(test::raw_wait_closed(fd, 3000));
	test::raw_close(fd);
	// And is banned: the next connection from there is closed unanswered.
	EXPECT_TRUE(refused_unanswered("127.0.0.61"));

	// The server goes on: once the held connections are gone, others are served at once.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 * test_time::TIME_FACTOR);
	bool served = false;
	while (!served && (std::chrono::steady_clock::now() < deadline)) {
		served = still_answers("127.0.0.62");
		if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	EXPECT_TRUE(served);
}

// The rate table holds an address while it has connections or a bucket still filling up again; then it goes.
TEST_F(HttpServerBounds, IdleAddressesLeaveTheRateTable)
{
	std::vector<int> fds;
	for (const char* source : { "127.0.0.80", "127.0.0.81", "127.0.0.82" }) {
		fds.push_back(connect_from(source));
		test::raw_send(fds.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
		EXPECT_EQ(test::read_http_reply(fds.back()).status, 200) << source;
	}
	EXPECT_EQ(server->address_table_size(), 3u);
	for (int fd : fds) test::raw_close(fd);

	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 * test_time::TIME_FACTOR);
	while ((server->address_table_size() > 0) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(server->address_table_size(), 0u);
}

// A connection whose answer said "close" gives its place back as soon as the client has read it and closed, not at
// the server's next tick (an hour here): one address asks more times in a row than it may hold connections, and a
// request pipelined behind the closing one is not answered.
TEST(HttpServerClose, AConnectionAnsweredCloseLeavesWhenTheClientDoes)
{
	HttpLimits limits;
	limits.max_per_address = 2;
	limits.tick_ms = 3600 * 1000;
	const int port = test::free_port();
	HTTPServer server("127.0.0.1:" + std::to_string(port), [](const HttpRequest&, HttpResponse& r) { r.body = "page\n"; }, limits);

	for (uint32_t i = 0; i <= limits.max_per_address; ++i) {
		const int fd = test::raw_connect("127.0.0.1", port, "127.0.0.60");
		ASSERT_GE(fd, 0);
		test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
		const test::HttpReply r = test::read_http_reply(fd);
		EXPECT_EQ(r.status, 200) << "request " << i;
		EXPECT_EQ(r.header("Connection"), "close");
		EXPECT_TRUE(test::raw_stays_open(fd, 100)) << "an answer to the pipelined request";
		test::raw_close(fd);
		const auto left_by = std::chrono::steady_clock::now() + std::chrono::seconds(2 * test_time::TIME_FACTOR);
		while ((server.num_connections() > 0) && (std::chrono::steady_clock::now() < left_by)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		EXPECT_EQ(server.num_connections(), 0u) << "request " << i;
	}
	EXPECT_EQ(server.responses_sent(), limits.max_per_address + 1);
}

// A client that reads nothing holds at most its write queue (1 MiB): asked for ten answers of a megabyte each, it is
// dropped once the kernel's buffers are full and the queue passes the bound, long before its idle time-out.
TEST(HttpServerWriteQueue, AClientThatReadsNothingIsDroppedAtItsQueueBound)
{
	HttpLimits limits;
	ASSERT_EQ(limits.max_write_queue, 1024u * 1024u);
	limits.idle_timeout_ms = 60000;
	limits.tick_ms = 50;
	const int port = test::free_port();
	std::atomic<int> asked{ 0 };
	HTTPServer server("127.0.0.1:" + std::to_string(port), [&asked](const HttpRequest&, HttpResponse& r) {
		++asked;
		r.body.assign(1000000, 'x');
	}, limits);

	test::LogCapture log;
	const int fd = test::raw_connect("127.0.0.1", port, "127.0.0.90", 4096);
	ASSERT_GE(fd, 0);
	std::string ten;
	for (int i = 0; i < 10; ++i) ten += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	ASSERT_TRUE(test::raw_send(fd, ten));

	// Once the server has the requests, the connection ends by itself.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * test_time::TIME_FACTOR);
	while (((asked.load() == 0) || (server.num_connections() > 0)) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_GT(asked.load(), 0);
	EXPECT_EQ(server.num_connections(), 0u);
	EXPECT_TRUE(log.wait_for("client 127.0.0.90:"));
	EXPECT_TRUE(log.wait_for(" doesn't read its data ("));
	test::raw_close(fd);
}

TEST(HttpServerTotalRate, AFloodFromManyAddressesIsBoundedAsAWhole)
{
	HttpLimits limits;
	limits.requests_per_second = 1000;
	limits.burst = 1000;
	limits.total_requests_per_second = 5;
	limits.total_burst = 6;
	limits.tick_ms = 50;
	const int port = test::free_port();
	HTTPServer server("127.0.0.1:" + std::to_string(port), [](const HttpRequest&, HttpResponse& r) { r.body = "ok\n"; }, limits);

	// Three addresses, four requests each, at once: six are answered, the rest get 503 and their connection ends.
	std::string four;
	for (int i = 0; i < 4; ++i) four += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	uint32_t ok = 0, busy = 0;
	for (const char* source : { "127.0.0.70", "127.0.0.71", "127.0.0.72" }) {
		const int fd = test::raw_connect("127.0.0.1", port, source);
		ASSERT_GE(fd, 0);
		test::raw_send(fd, four);
		for (int i = 0; i < 4; ++i) {
			const test::HttpReply r = test::read_http_reply(fd, false, 3000);
			if (r.status == 200) ++ok;
			if (r.status == 503) { ++busy; break; }
			if (!r.status) break;
		}
		test::raw_close(fd);
	}
	EXPECT_GE(ok, 6u);
	EXPECT_LE(ok, 8u) << "a few more may come in as the bucket refills";
	EXPECT_GE(busy, 1u);
	EXPECT_EQ(server.refused_busy(), busy);
	// Nobody was banned for it: a second later the same address is served.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	const int fd = test::raw_connect("127.0.0.1", port, "127.0.0.72");
	test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(test::read_http_reply(fd).status, 200);
	test::raw_close(fd);
}

// ---------------------------------------------------------------------------------------------------------------------
// The operator's page under attack

// Slow-head attackers: from each source address, `per_source` connections that send the start of a head and wait; a
// connection the server ends (at the head's deadline, or with a 503) is made again at once. One thread polls them all.
class SlowHeadAttack
{
public:
	SlowHeadAttack(int port, const std::vector<std::string>& sources, int per_source) : m_port(port)
	{
		for (const std::string& source : sources) {
			for (int i = 0; i < per_source; ++i) m_slots.push_back(Slot{ source, -1, false });
		}
		m_thread = std::thread([this] { run(); });
	}

	~SlowHeadAttack()
	{
		m_stop = true;
		m_thread.join();
		for (Slot& s : m_slots) {
			if (s.fd >= 0) test::raw_close(s.fd);
		}
	}

private:
	struct Slot
	{
		std::string source;
		int fd;
		bool connecting;
	};

	void open(Slot& s)
	{
		s.fd = test::raw_connect_nonblocking(s.source.c_str(), m_port);
		s.connecting = (s.fd >= 0);
	}

	void run()
	{
		std::vector<pollfd> p(m_slots.size());
		while (!m_stop) {
			for (size_t i = 0; i < m_slots.size(); ++i) {
				if (m_slots[i].fd < 0) open(m_slots[i]);
				p[i] = pollfd{ m_slots[i].fd, static_cast<short>(m_slots[i].connecting ? POLLOUT : POLLIN), 0 };
			}
			if (poll(p.data(), p.size(), 20) <= 0) continue;
			for (size_t i = 0; i < m_slots.size(); ++i) {
				Slot& s = m_slots[i];
				if ((s.fd < 0) || !p[i].revents) continue;
				if (s.connecting && !(p[i].revents & (POLLERR | POLLHUP))) {
					int err = 0;
					socklen_t len = sizeof(err);
					getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
					if (!err && test::raw_send(s.fd, "GET / HTTP/1.1\r\nHo")) {
						s.connecting = false;
						continue;
					}
				}
				// Answered or closed: made again at once.
				test::raw_close(s.fd);
				s.fd = -1;
				open(s);
			}
		}
	}

	const int m_port;
	std::vector<Slot> m_slots;
	std::atomic<bool> m_stop{ false };
	std::thread m_thread;
};

// Five addresses hold eight slow heads each and make a new one as soon as one ends: more than the server's places. The
// operator on 127.0.0.1 (loopback as the socket sees it; the attackers' 127.0.0.x are not) still gets its answers.
// (Before the operator had places of its own, it got 1 to 30 of the 60.)
TEST(HttpServerOperator, ASlowHeadAttackLeavesTheOperatorThePage)
{
	HttpLimits limits;
	limits.head_timeout_ms = 500;
	limits.tick_ms = 50;
	const int port = test::free_port();
	HTTPServer server("127.0.0.1:" + std::to_string(port), [](const HttpRequest&, HttpResponse& r) { r.body = "page\n"; }, limits);

	SlowHeadAttack attack(port, { "127.0.0.101", "127.0.0.102", "127.0.0.103", "127.0.0.104", "127.0.0.105" }, 8);
	// The attack holds every place it may take, and is refused more, before the operator asks.
	const uint32_t others = limits.max_connections - limits.operator_connections;
	const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(10 * test_time::TIME_FACTOR);
	while (((server.num_connections() < others) || (server.refused_connections() == 0)) && (std::chrono::steady_clock::now() < full_by)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_GE(server.num_connections(), others);
	const uint64_t refused_before = server.refused_connections();

	constexpr int ASKED = 60;
	int answered = 0;
	for (int i = 0; i < ASKED; ++i) {
		const int fd = test::raw_connect("127.0.0.1", port);
		if (fd >= 0) {
			test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
			answered += (test::read_http_reply(fd, false, static_cast<int>(2000 * test_time::TIME_FACTOR)).status == 200);
			test::raw_close(fd);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	printf("[ info ] the operator got %d of %d answers; %llu attacking connections refused meanwhile\n", answered, ASKED,
		static_cast<unsigned long long>(server.refused_connections() - refused_before));
	EXPECT_GE(answered * 10, ASKED * 9);
	// The attack went on throughout: more came than the server let in.
	EXPECT_GT(server.refused_connections(), refused_before);
}

// Each of the operator's rules alone: places others never take, the place of a slow head when those are full, and
// requests the bucket of all addresses together does not count.
TEST(HttpServerOperator, PlacesAndABucketOfItsOwn)
{
	HttpLimits limits;
	limits.max_connections = 6;
	limits.max_per_address = 4;
	limits.operator_connections = 2;
	limits.total_requests_per_second = 0;
	limits.total_burst = 3;
	limits.tick_ms = 50;
	const int port = test::free_port();
	HTTPServer server("127.0.0.1:" + std::to_string(port), [](const HttpRequest&, HttpResponse& r) { r.body = "page\n"; }, limits);

	const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	auto served = [&](const char* source) {
		const int fd = test::raw_connect("127.0.0.1", port, source);
		EXPECT_GE(fd, 0) << (source ? source : "127.0.0.1");
		test::raw_send(fd, get);
		return std::make_pair(fd, test::read_http_reply(fd).status);
	};
	auto close_all = [](std::vector<int>& fds) { for (int fd : fds) test::raw_close(fd); };

	// Others take the places that are not the operator's: three served (which empties the bucket of all of them) and
	// a slow head, then one more is refused although two places are free.
	std::vector<int> held;
	for (const char* source : { "127.0.0.40", "127.0.0.40", "127.0.0.41" }) {
		const auto r = served(source);
		held.push_back(r.first);
		EXPECT_EQ(r.second, 200) << source;
	}
	const int slow = test::raw_connect("127.0.0.1", port, "127.0.0.41");
	test::raw_send(slow, "GET / HTTP/1.1\r\nHo");
	auto r = served("127.0.0.42");
	held.push_back(r.first);
	EXPECT_EQ(r.second, 503);

	// The operator is served in its own two places, though the bucket of all addresses is empty.
	for (int i = 0; i < 2; ++i) {
		r = served(nullptr);
		held.push_back(r.first);
		EXPECT_EQ(r.second, 200);
	}
	EXPECT_EQ(server.displaced(), 0u);

	// Every place is taken: the operator's next connection takes the slow head's, and the one after is refused
	// (the others have all completed a request).
	r = served(nullptr);
	held.push_back(r.first);
	EXPECT_EQ(r.second, 200);
	EXPECT_EQ(server.displaced(), 1u);
	EXPECT_TRUE(test::raw_wait_closed(slow, 3000));
	r = served(nullptr);
	held.push_back(r.first);
	EXPECT_EQ(r.second, 503);

	// The others' bucket is still empty.
	test::raw_send(held[0], get);
	EXPECT_EQ(test::read_http_reply(held[0]).status, 503);
	EXPECT_EQ(server.refused_busy(), 1u);
	test::raw_close(slow);
	close_all(held);
}

// Requests from a thousand other addresses, as fast as they are answered, each address asked by one thread in its
// turn (a few requests a second each at most).
class RequestFlood
{
public:
	explicit RequestFlood(int port)
	{
		for (uint32_t t = 0; t < THREADS; ++t) {
			m_threads.emplace_back([this, port, t] { run(port, t); });
		}
	}
	~RequestFlood()
	{
		m_stop = true;
		for (std::thread& t : m_threads) t.join();
	}

private:
	static constexpr uint32_t THREADS = 2;
	static constexpr uint32_t ADDRESSES = 1000;

	void run(int port, uint32_t first)
	{
		for (uint32_t n = first; !m_stop; n += THREADS) {
			const uint32_t a = n % ADDRESSES;
			const std::string source = "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250);
			const int fd = test::raw_connect("127.0.0.1", port, source.c_str());
			if (fd < 0) continue;
			// Keep asking while answered: a 503 ends the connection.
			for (int i = 0; (i < 4) && !m_stop; ++i) {
				if (!test::raw_send(fd, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")) break;
				const test::HttpReply r = test::read_http_reply(fd, false, 2000);
				if ((r.status != 404) || r.closed) break;
			}
			test::raw_close(fd);
		}
	}

	std::atomic<bool> m_stop{ false };
	std::vector<std::thread> m_threads;
};

// The operator's rules under the limits the node runs with: a node started with --http-api alone, its HTTP server made
// as the program makes it. The other addresses are loopback ones too: only 127.0.0.1 and ::1 are the operator.
class NodeHttpLimits : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		params.m_wallet = test::make_test_wallet(0).wallet;
		params.m_lightMode = true;
		params.m_blockCache = false;
		params.m_dataDir = dir.path() + "/";
		port = test::free_port();
		params.m_httpApi = "127.0.0.1:" + std::to_string(port);
		node.reset(new quorix(params));
		ASSERT_NE(node->http(), nullptr);
		server = node->http()->server();
		ASSERT_NE(server, nullptr);
	}

	void TearDown() override
	{
		if (node) node->delete_servers();
		node.reset();
	}

	// The page on a new connection of the operator's.
	int operator_page()
	{
		const int fd = test::raw_connect("127.0.0.1", port);
		if (fd < 0) return 0;
		test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
		const int status = test::read_http_reply(fd, false, static_cast<int>(5000 * test_time::TIME_FACTOR)).status;
		test::raw_close(fd);
		return status;
	}

	test::TempDir dir{ "http-limits" };
	Params params;
	int port = 0;
	std::unique_ptr<quorix> node;
	HTTPServer* server = nullptr;
};

// Slow heads of other addresses ask for every place there is: those kept for the operator are refused to them. The
// operator's connections then fill its own places without closing anyone's, and the one after those takes the place
// of the oldest slow head.
TEST_F(NodeHttpLimits, SlowHeadsInEveryPlaceOthersMayTakeLeaveTheOperatorThePage)
{
	const HttpLimits& limits = server->limits();
	const uint32_t others = limits.max_connections - limits.operator_connections;
	ASSERT_GT(limits.operator_connections, 0u);
	ASSERT_LT(limits.operator_connections, limits.max_per_address);

	// Made one after another, so the server takes them in this order; all must be in within the head's time-out.
	std::vector<int> slow;
	for (uint32_t i = 0; i < limits.max_connections; ++i) {
		const std::string source = "127.0.0." + std::to_string(11 + i / limits.max_per_address);
		const int fd = test::raw_connect("127.0.0.1", port, source.c_str());
		ASSERT_GE(fd, 0) << source;
		test::raw_send(fd, "GET / HTTP/1.1\r\nHo");
		slow.push_back(fd);
	}
	for (uint32_t i = others; i < limits.max_connections; ++i) {
		EXPECT_EQ(test::read_http_reply(slow[i], false, static_cast<int>(3000 * test_time::TIME_FACTOR)).status, 503)
			<< "another address took place " << i << ", one of the operator's";
	}

	std::vector<int> kept;
	for (uint32_t i = 0; i < limits.operator_connections; ++i) {
		const int fd = test::raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		test::raw_send(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
		EXPECT_EQ(test::read_http_reply(fd).status, 200) << "the operator's connection " << i;
		kept.push_back(fd);
	}
	EXPECT_EQ(server->displaced(), 0u);

	// Every place is taken now, the operator's by its own open connections.
	EXPECT_EQ(operator_page(), 200);
	EXPECT_EQ(server->displaced(), 1u);
	EXPECT_TRUE(test::raw_wait_closed(slow[0], static_cast<int>(3000 * test_time::TIME_FACTOR))) << "the oldest slow head";

	for (int fd : slow) test::raw_close(fd);
	for (int fd : kept) test::raw_close(fd);
}

// Other addresses ask as fast as they are answered, until the bucket of all of them is spent and stays so (each
// address well within its own bucket): the operator's requests meanwhile are all answered.
TEST_F(NodeHttpLimits, AFloodThatSpendsTheBucketOfAllLeavesTheOperatorThePage)
{
	RequestFlood flood(port);
	const auto spent_by = std::chrono::steady_clock::now() + std::chrono::seconds(10 * test_time::TIME_FACTOR);
	while ((server->refused_busy() == 0) && (std::chrono::steady_clock::now() < spent_by)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_GT(server->refused_busy(), 0u) << "the flood never spent the bucket of all addresses";
	const uint64_t busy_before = server->refused_busy();

	// Fewer than the operator's own burst.
	constexpr int ASKED = 20;
	int answered = 0;
	for (int i = 0; i < ASKED; ++i) {
		answered += (operator_page() == 200);
	}
	EXPECT_EQ(answered, ASKED);
	EXPECT_GT(server->refused_busy(), busy_before) << "the bucket of all others filled again while the operator asked";
	EXPECT_EQ(server->refused_rate(), 0u) << "a flooding address went over its own bucket";
}

// ---------------------------------------------------------------------------------------------------------------------
// The chart samples and their file

TEST(StatusHistory, KeepsADayAndReadsBackWhatItWrote)
{
	StatusHistory h;
	const int64_t t0 = 1700000000;
	for (int64_t i = 0; i < 1600; ++i) {
		EXPECT_TRUE(h.add({ t0 + i * 60, static_cast<uint64_t>(i), 1000 + static_cast<uint64_t>(i), static_cast<uint64_t>(i % 3), 2, 10 }));
	}
	// A day's worth at one a minute (and one more: both ends count).
	EXPECT_EQ(h.samples().size(), 1441u);
	EXPECT_EQ(h.samples().front().time, t0 + (1600 - 1441) * 60);
	// Not later than the last one (the clock went back a little): dropped.
	EXPECT_FALSE(h.add({ h.samples().back().time - 60, 1, 1, 1, 1, 1 }));
	EXPECT_EQ(h.samples().size(), 1441u);
	for (uint64_t i = 0; i < StatusHistory::MAX_PAYOUTS + 5; ++i) h.add_payout({ 100 + i, i * 1000 });
	h.add_payout({ 110, 7 });
	EXPECT_EQ(h.payouts().size(), StatusHistory::MAX_PAYOUTS);

	const std::string text = h.serialize();
	EXPECT_LE(text.size(), StatusHistory::MAX_FILE_SIZE);
	StatusHistory again;
	std::string error;
	ASSERT_TRUE(again.parse(text.data(), text.size(), h.samples().back().time, error)) << error;
	EXPECT_EQ(again.samples(), h.samples());
	EXPECT_EQ(again.payouts(), h.payouts());

	// Read a day later, only what is still within the day is kept.
	ASSERT_TRUE(again.parse(text.data(), text.size(), h.samples().back().time + 12 * 3600, error)) << error;
	EXPECT_LT(again.samples().size(), h.samples().size());
	EXPECT_GT(again.samples().size(), 700u);
}

TEST(StatusHistory, DamagedFilesAreIgnoredWithOneLine)
{
	const std::string header = std::string(StatusHistory::FILE_HEADER) + "\n";
	struct Case { const char* what; std::string text; };
	const Case cases[] = {
		{ "empty", "" },
		{ "another file", "quorix stratum standing 1\n" },
		{ "no line feed at the end", header + "s 1 2 3 4 5 6" },
		{ "a field missing", header + "s 1 2 3 4 5\n" },
		{ "a field too many", header + "s 1 2 3 4 5 6 7\n" },
		{ "a negative time", header + "s -1 2 3 4 5 6\n" },
		{ "two blanks", header + "s 1  2 3 4 5 6\n" },
		{ "peers beyond 32 bits", header + "s 1 2 3 4 4294967296 6\n" },
		{ "a number beyond 19 digits", header + "s 1 12345678901234567890 3 4 5 6\n" },
		{ "times that do not grow", header + "s 5 1 1 1 1 1\ns 5 1 1 1 1 1\n" },
		{ "an unknown line", header + "x 1\n" },
		{ "a payout height twice", header + "p 7 1\np 7 2\n" },
		{ "a line too long", header + "s 1 2 3 4 5 " + std::string(200, '6') + "\n" },
	};
	for (const Case& c : cases) {
		StatusHistory h;
		h.add({ 1, 1, 1, 1, 1, 1 });
		std::string error;
		EXPECT_FALSE(h.parse(c.text.data(), c.text.size(), 10, error)) << c.what;
		EXPECT_FALSE(error.empty()) << c.what;
		EXPECT_TRUE(h.samples().empty() && h.payouts().empty()) << c.what;
	}

	// Through the file: one warning naming it, and the record starts empty; a FIFO in its place blocks nothing.
	const test::TempDir dir("history");
	const std::string path = dir.file(StatusHistory::FILE_NAME);
	std::ofstream(path) << header << "s 1 2 3\n";
	StatusHistory h;
	const auto lines = test::logged_lines(1, [&] { h.load(path, 100); });
	EXPECT_EQ(test::count_containing(lines, path + " is damaged (line 2: not a sample)"), 1u);
	EXPECT_TRUE(h.samples().empty());

	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const auto fifo_lines = test::logged_lines(1, [&] { h.load(fifo, 100); });
	EXPECT_EQ(test::count_containing(fifo_lines, "not a regular file"), 1u);

	// Saved whole and read back.
	h.add({ 50, 1, 2, 3, 4, 5 });
	ASSERT_TRUE(h.save(path));
	StatusHistory back;
	back.load(path, 100);
	EXPECT_EQ(back.samples(), h.samples());
}

// A sample from a clock that ran ahead, read from the file: dropped with one line, so the charts go on at once and
// the next save leaves it out. One within the skew stays.
TEST(StatusHistory, ASampleFromTheFutureIsDroppedWhenTheFileIsRead)
{
	const int64_t now = 1700000000;
	const test::TempDir dir("history");
	const std::string path = dir.file(StatusHistory::FILE_NAME);
	std::ofstream(path) << StatusHistory::FILE_HEADER << "\n"
		<< "s " << now - 120 << " 1 1 1 1 1\n"
		<< "s " << now - 60 << " 2 2 2 2 2\n"
		<< "s " << now + StatusHistory::FUTURE_SKEW_SECONDS << " 3 3 3 3 3\n"
		<< "s " << now + 86400 << " 4 4 4 4 4\n"
		<< "s " << now + 5 * 86400 << " 5 5 5 5 5\n"
		<< "p 9 9\n";
	StatusHistory h;
	const auto lines = test::logged_lines(1, [&] { h.load(path, now); });
	EXPECT_EQ(test::count_containing(lines, path + " has 2 chart samples dated more than 120 s after now"), 1u);
	ASSERT_EQ(h.samples().size(), 3u);
	EXPECT_EQ(h.samples().back().time, now + StatusHistory::FUTURE_SKEW_SECONDS);
	EXPECT_EQ(h.payouts().size(), 1u);

	// The next sample after the one within the skew is taken, and the file no longer has the ones beyond it.
	EXPECT_TRUE(h.add({ now + StatusHistory::FUTURE_SKEW_SECONDS + 1, 6, 6, 6, 6, 6 }));
	ASSERT_TRUE(h.save(path));
	StatusHistory back;
	back.load(path, now + 60);
	EXPECT_EQ(back.from_future(), 0u);
	EXPECT_EQ(back.samples(), h.samples());
}

// A clock stepped back by less than the skew: the charts wait until it passes their last sample. By an hour, on the
// node's sampler: the samples dated after the new now go (one line) and the charts go on at once.
TEST(StatusHistory, AClockSteppedBackStopsTheChartsForAtMostTheSkew)
{
	const int64_t t0 = 1700000000;
	StatusHistory h;
	for (int64_t i = 0; i < 10; ++i) EXPECT_TRUE(h.add({ t0 + i * 60, 1, 1, 1, 1, 1 }));
	// Back by 100 s, from t0 + 600 to t0 + 500: not taken; a minute later the clock has passed the last one.
	EXPECT_FALSE(h.add({ t0 + 500, 2, 2, 2, 2, 2 }));
	EXPECT_TRUE(h.add({ t0 + 560, 3, 3, 3, 3, 3 }));
	EXPECT_EQ(h.samples().size(), 11u);

	static std::atomic<int64_t> clock{ t0 };
	struct WallClock
	{
		WallClock() { set_wall_clock_override([]() -> int64_t { return clock.load(); }); }
		~WallClock() { set_wall_clock_override(nullptr); }
	} wall;
	const test::TempDir dir("history");
	const std::string path = dir.file(StatusHistory::FILE_NAME);
	const auto lines = test::logged_lines(1, [&] {
		NodeHttp http(nullptr, "127.0.0.1:" + std::to_string(test::free_port()), path);
		for (int i = 0; i < 10; ++i) {
			http.sample_now();
			clock += 60;
		}
		clock -= 3600;
		http.sample_now();
	});
	EXPECT_EQ(test::count_containing(lines, "the clock went back: dropped 10 chart samples dated more than 120 s after now"), 1u);
	StatusHistory saved;
	saved.load(path, clock.load());
	ASSERT_EQ(saved.samples().size(), 1u);
	EXPECT_EQ(saved.samples().back().time, clock.load());
}

// ---------------------------------------------------------------------------------------------------------------------
// The Prometheus text writer

TEST(MetricsWriter, EscapesAndValuesAsTheTextFormatAsks)
{
	using http_content::MetricsWriter;
	MetricsWriter m;
	ASSERT_TRUE(m.family("quorix_test_total", MetricsWriter::Type::Counter, "A help text with a \\ backslash\nand a line feed"));
	// The exposition format's own example of a label value: C:\DIR\ with a newline and a quote.
	m.sample(1.5, { { "path", "C:\\DIR\\" }, { "text", "say \"hi\"\n" } });
	m.sample_u64(18446744073709551615ull);
	EXPECT_FALSE(m.family("0bad", MetricsWriter::Type::Gauge, "x"));
	m.sample(1);  // no family: nothing written
	ASSERT_TRUE(m.family("quorix_values", MetricsWriter::Type::Gauge, "v"));
	m.sample(std::nan(""));
	m.sample(-std::numeric_limits<double>::infinity());
	m.sample(9007199254740992.0 * 4);
	m.sample(0.1);
	EXPECT_EQ(m.text(),
		"# HELP quorix_test_total A help text with a \\\\ backslash\\nand a line feed\n"
		"# TYPE quorix_test_total counter\n"
		"quorix_test_total{path=\"C:\\\\DIR\\\\\",text=\"say \\\"hi\\\"\\n\"} 1.5\n"
		"quorix_test_total 18446744073709551615\n"
		"# HELP quorix_values v\n"
		"# TYPE quorix_values gauge\n"
		"quorix_values NaN\n"
		"quorix_values -Inf\n"
		"quorix_values 36028797018963968\n"
		"quorix_values 0.10000000000000001\n");

	// What Prometheus's own parser reads from it.
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
	std::string why;
	ASSERT_TRUE(test::parse_prometheus_text(m.text(), samples, types, why)) << why;
	EXPECT_EQ(types["quorix_test"], "counter");
	EXPECT_EQ(samples["quorix_test_total{path=\"C:\\DIR\\\",text=\"say \"hi\"\\n\"}"], 1.5);
	EXPECT_EQ(samples["quorix_values"], 0.1);
}

TEST(MetricsWriter, JsonStringsCannotCloseTheirElement)
{
	EXPECT_EQ(http_content::json_string("a\"b\\c\n</script><b>&x"), "\"a\\\"b\\\\c\\n\\u003c/script\\u003e\\u003cb\\u003e\\u0026x\"");
	EXPECT_EQ(http_content::json_string(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
}

} // namespace
} // namespace quorix

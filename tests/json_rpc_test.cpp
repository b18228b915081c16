/*
 * Tests JSONRPCRequest against small servers on loopback, without a daemon. A test starts a
 * TestHttpServer with a handler that produces the raw reply, runs a LoopThread, posts through
 * call() and waits on an Outcome that both callbacks fill from the loop's thread. The rule checked
 * throughout is that a request ends with exactly one close callback, preceded by a response
 * callback only on success. Objects that callbacks refer to must outlive the request, so tests
 * wait for the close before they leave scope.
 */
#include "json_rpc_request.h"
#include "log.h"
#include "util.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <uv.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace quorix;

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------------------
// An event loop with a callback queue, run on its own thread.

class LoopThread
{
public:
	// Returns only once the thread is running, so that thread_id() is valid from then on.
	LoopThread()
	{
		// uv_loop_init keeps the data pointer, where the callback queue lives.
		m_loop.data = nullptr;
		uv_loop_init(&m_loop);
		get_loop_user_data(&m_loop, true);
		m_thread = std::thread([this]() {
			// Stored before m_started is set. The constructor waits for that atomic flag, so other
			// threads can read the id without a lock.
			m_threadId = std::this_thread::get_id();
			m_started = true;
			uv_run(&m_loop, UV_RUN_DEFAULT);
		});
		while (!m_started) std::this_thread::yield();
	}

	// Stops the loop from its own thread, joins, drops the queue, then runs the loop once more so
	// that closing handles can finish. uv_loop_close fails if a request left a handle behind.
	~LoopThread()
	{
		CallOnLoop(&m_loop, [this]() { uv_stop(&m_loop); });
		m_thread.join();
		delete_loop_user_data(&m_loop);
		uv_run(&m_loop, UV_RUN_DEFAULT);
		EXPECT_EQ(uv_loop_close(&m_loop), 0) << "a handle is still open on the loop";
	}

	uv_loop_t* loop() { return &m_loop; }
	std::thread::id thread_id() const { return m_threadId; }

private:
	uv_loop_t m_loop;
	std::thread m_thread;
	std::thread::id m_threadId;
	std::atomic<bool> m_started{ false };
};

// ---------------------------------------------------------------------------------------------------------------------
// What a request's callbacks saw.

struct Outcome
{
	// Guards the fields below while callbacks may still run. Tests read them without it after
	// wait() has returned true, since the close callback is the last to write.
	std::mutex lock;
	std::condition_variable cv;
	int responses = 0;
	int closes = 0;
	bool response_before_close = true;
	JSONRPCRequest::CallbackData response_data;
	JSONRPCRequest::CallbackData close_data;
	std::thread::id response_thread;
	std::thread::id close_thread;

	// Uses the close data, which also carries the body of a failed transfer, when no response
	// callback runs.
	std::string body() const { return std::string(close_data.response.begin(), close_data.response.end()); }

	// Returns false if no close came in time. The default of 20 s is longer than the 10 s a whole
	// exchange normally gets, so a request that times out is still seen.
	bool wait(int timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> l(lock);
		return cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [this]() { return closes > 0; });
	}
};

// Takes out by reference, so the Outcome has to live until the close callback has run.
void call(const std::string& address, int port, const std::string& req, Outcome& out, uv_loop_t* loop,
	const std::string& auth = std::string(), const std::string& proxy = std::string(), bool ssl = false)
{
	JSONRPCRequest::Call(address, port, req, auth, proxy, ssl, std::string(),
		[&out](const JSONRPCRequest::CallbackData& data) {
			std::lock_guard<std::mutex> l(out.lock);
			++out.responses;
			// The flag starts true and can only be cleared, by a response that arrives after a
			// close.
			if (out.closes > 0) out.response_before_close = false;
			out.response_data = data;
			out.response_thread = std::this_thread::get_id();
		},
		[&out](const JSONRPCRequest::CallbackData& data) {
			std::lock_guard<std::mutex> l(out.lock);
			++out.closes;
			out.close_data = data;
			out.close_thread = std::this_thread::get_id();
			// Notified with the lock held: the waiter cannot return from wait() and destroy the
			// condition variable before this callback releases the lock.
			out.cv.notify_all();
		},
		loop);
}

// ---------------------------------------------------------------------------------------------------------------------
// A small HTTP server on loopback. The handler returns the raw reply; an empty reply means "never answer"
// (the connection is held until the client gives up or the server stops); "close" closes without a reply.

struct HttpRequest
{
	std::string method;
	std::string path;
	// Holds the request line too, and keeps the line break of the last header, so has_header() can
	// match that one as well.
	std::string headers;
	std::string body;
	std::string peer;

	bool has_header(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

// Each extra header must bring its own line break. The one added after them is the blank line that
// ends the header block.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = std::string())
{
	return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
		"\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// One thread accepts, and each connection gets a thread of its own, so a reply that is held back
// or slow does not block other clients. Requests are recorded under m_lock for the test to
// inspect.
class TestHttpServer
{
public:
	using Handler = std::function<std::string(const HttpRequest&)>;

	// Both sockets listen before the constructor returns, so a client can connect at once and
	// waits in the backlog until the accept thread gets to it.
	explicit TestHttpServer(Handler handler, bool with_ipv6 = false) : m_handler(std::move(handler))
	{
		m_fd4 = listen_on(AF_INET, 0);
		if (with_ipv6) {
			// Port 0 above let the system choose. Its choice is reused here, so one port number
			// reaches the server over both families.
			m_fd6 = listen_on(AF_INET6, m_port);
		}
		m_thread = std::thread([this]() { accept_loop(); });
	}

	~TestHttpServer()
	{
		m_stop = true;
		// The accept thread is joined first: after that nobody adds to m_connections and the loop
		// below can walk it without a lock. Waits are cut into 50 ms steps, so the threads notice
		// m_stop soon.
		m_thread.join();
		for (std::thread& t : m_connections) t.join();
		close(m_fd4);
		if (m_fd6 >= 0) close(m_fd6);
	}

	int port() const { return m_port; }
	// Counts accepted connections, including those that never sent a full request, so zero proves
	// that a client did not even connect.
	int connections() const { return m_connectionCount; }

	// Returns a copy, because connection threads may still be appending.
	std::vector<HttpRequest> requests()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_requests;
	}

private:
	int listen_on(int family, int port)
	{
		const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		EXPECT_GE(fd, 0);
		const int one = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_storage ss{};
		socklen_t len;
		if (family == AF_INET) {
			auto* a = reinterpret_cast<sockaddr_in*>(&ss);
			a->sin_family = AF_INET;
			a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			a->sin_port = htons(static_cast<uint16_t>(port));
			len = sizeof(sockaddr_in);
		}
		else {
			auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
			a->sin6_family = AF_INET6;
			a->sin6_addr = in6addr_loopback;
			a->sin6_port = htons(static_cast<uint16_t>(port));
			setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
			len = sizeof(sockaddr_in6);
		}
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
		EXPECT_EQ(listen(fd, 256), 0);
		// Reads back the port the system assigned when 0 was asked for.
		getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
		m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
		return fd;
	}

	void accept_loop()
	{
		while (!m_stop) {
			pollfd p[2] = { { m_fd4, POLLIN, 0 }, { m_fd6, POLLIN, 0 } };
			// Without IPv6 just the first entry is polled, and the loop below skips the second for
			// its negative descriptor. The 50 ms limit lets the loop check m_stop.
			if (poll(p, (m_fd6 >= 0) ? 2 : 1, 50) <= 0) continue;
			for (const pollfd& q : p) {
				if ((q.fd < 0) || !(q.revents & POLLIN)) continue;
				sockaddr_storage ss;
				socklen_t len = sizeof(ss);
				const int c = accept4(q.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
				if (c < 0) continue;
				char peer[64] = {};
				if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, peer, sizeof(peer));
				else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, peer, sizeof(peer));
				++m_connectionCount;
				m_connections.emplace_back([this, c, p = std::string(peer)]() { serve(c, p); });
			}
		}
	}

	// Waits for readable data; false on timeout/stop/hang-up.
	bool wait_readable(int fd)
	{
		while (!m_stop) {
			pollfd p = { fd, POLLIN, 0 };
			const int r = poll(&p, 1, 50);
			// A connection closed by the client counts as readable too. The recv that follows then
			// returns 0 or less, and the caller gives up.
			if (r > 0) return true;
			if (r < 0) return false;
		}
		return false;
	}

	// Handles a single request: reads the header, then the body up to Content-Length, records it,
	// asks the handler and sends the reply. The descriptor is closed on each way out.
	void serve(int fd, std::string peer)
	{
		std::string data;
		char buf[4096];
		size_t header_end;
		// Data may arrive in pieces of any size, so the end of the header is searched again after
		// each read. Bytes past it already belong to the body.
		while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
			if (!wait_readable(fd)) { close(fd); return; }
			const ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0) { close(fd); return; }
			data.append(buf, static_cast<size_t>(n));
		}

		HttpRequest req;
		req.peer = peer;
		// The 2 keeps the line break of the last header and drops the blank line.
		req.headers = data.substr(0, header_end + 2);
		const size_t sp1 = data.find(' ');
		const size_t sp2 = data.find(' ', sp1 + 1);
		req.method = data.substr(0, sp1);
		// For "POST /json_rpc HTTP/1.1" the spaces are at 4 and 14, so this takes 14 - 4 - 1 = 9
		// characters from position 5.
		req.path = data.substr(sp1 + 1, sp2 - sp1 - 1);

		size_t content_length = 0;
		const size_t cl = req.headers.find("Content-Length: ");
		// 16 is the length of "Content-Length: ". stoul stops at the line break after the digits.
		if (cl != std::string::npos) content_length = std::stoul(req.headers.substr(cl + 16));
		req.body = data.substr(header_end + 4);
		while (req.body.size() < content_length) {
			if (!wait_readable(fd)) { close(fd); return; }
			const ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0) { close(fd); return; }
			req.body.append(buf, static_cast<size_t>(n));
		}

		{
			std::lock_guard<std::mutex> l(m_lock);
			// Recorded before the handler runs, so a request that is never answered still shows up
			// in requests().
			m_requests.push_back(req);
		}

		// Called without the lock, on the connection's thread, so a handler can run for several
		// clients at once.
		const std::string reply = m_handler(req);
		if (reply.empty()) {
			// Never answer: hold the connection until the client closes it or the server stops.
			while (wait_readable(fd) && (recv(fd, buf, sizeof(buf), 0) > 0)) {}
		}
		else if (reply != "close") {
			size_t sent = 0;
			while (sent < reply.size()) {
				// MSG_NOSIGNAL: a client that hangs up early, as one does when a reply exceeds its
				// size cap, must give an error here and not a SIGPIPE that ends the test program.
				const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
				if (n <= 0) break;
				sent += static_cast<size_t>(n);
			}
			// Ends only the sending side. Closing outright with unread input could reset the
			// connection and lose the tail of the reply.
			shutdown(fd, SHUT_WR);
			// Let the client read everything before the socket goes away.
			while (wait_readable(fd) && (recv(fd, buf, sizeof(buf), 0) > 0)) {}
		}
		close(fd);
	}

	Handler m_handler;
	int m_fd4 = -1;
	int m_fd6 = -1;
	int m_port = 0;
	std::atomic<bool> m_stop{ false };
	std::atomic<int> m_connectionCount{ 0 };
	std::thread m_thread;
	// Touched by the accept thread alone until the destructor has joined it, so it needs no lock.
	std::vector<std::thread> m_connections;
	std::mutex m_lock;
	std::vector<HttpRequest> m_requests;
};

// Binds to port 0 to get a free number, then gives it up. With nobody listening there, a
// connection is refused.
int unused_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
	getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

// Debian's microsocks on a free loopback port; outgoing connections leave from bind_out, so the server can tell
// proxied connections from direct ones.
class Microsocks
{
public:
	// Starts the proxy and polls its port for up to 10 s. If it is not installed, the child exits
	// with 127, the polling runs out and ready() stays false.
	explicit Microsocks(const char* bind_out) : m_port(unused_port())
	{
		const std::string port = std::to_string(m_port);
		const char* argv[] = { "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port.c_str(), "-b", bind_out, nullptr };
		// Taken before the fork. The death signal covers a parent that dies after prctl; comparing
		// the parent id catches one that died before it.
		const pid_t parent = getpid();
		m_pid = fork();
		if (m_pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent) _exit(127);
			const int null_fd = open("/dev/null", O_RDWR);
			dup2(null_fd, 0);
			dup2(null_fd, 1);
			dup2(null_fd, 2);
			execv(argv[0], const_cast<char**>(argv));
			// Reached only if execv failed. _exit leaves without running exit handlers or flushing
			// buffers copied from the test program.
			_exit(127);
		}
		// Ready when it accepts a connection.
		const auto deadline = Clock::now() + std::chrono::seconds(10);
		while (Clock::now() < deadline) {
			const int fd = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in a{};
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			a.sin_port = htons(static_cast<uint16_t>(m_port));
			const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
			close(fd);
			if (ok) { m_ready = true; break; }
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}

	~Microsocks()
	{
		// After a failed fork m_pid is -1, and kill with -1 would signal every process the user
		// may signal.
		if (m_pid <= 0) return;
		kill(m_pid, SIGTERM);
		// Asks politely and polls for 5 s, then kills. Both ways the child is waited for, so no
		// zombie is left.
		const auto deadline = Clock::now() + std::chrono::seconds(5);
		while (Clock::now() < deadline) {
			if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}

	bool ready() const { return m_ready; }
	std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
	int m_port;
	pid_t m_pid = -1;
	bool m_ready = false;
};

using test::count_containing;
using test::logged_lines;

// Jobs are counted by name; a name that is not listed means none are running. Needs
// g_backgroundJobTracker to be set.
int32_t curl_jobs()
{
	for (const auto& job : g_backgroundJobTracker->running_jobs()) {
		if (job.first == "CurlContext") return job.second;
	}
	return 0;
}

class JsonRpcTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
	static void TearDownTestSuite() { curl_global_cleanup(); }

	void SetUp() override { g_backgroundJobTracker = &m_tracker; }

	void TearDown() override
	{
		// Every request has left the tracker by the time its close callback returned... almost: the count drops
		// right after the callback, on the loop thread.
		const auto deadline = Clock::now() + std::chrono::seconds(5);
		while ((curl_jobs() != 0) && (Clock::now() < deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(curl_jobs(), 0);
		// Cleared only after the wait above, because a request on the loop thread still uses the
		// tracker until its count drops.
		g_backgroundJobTracker = nullptr;
		// Keeps times set by one test from carrying over into the next.
		JSONRPCRequest::set_timeouts_for_tests(0, 0);
	}

	BackgroundJobTracker m_tracker;
};

const char GET_INFO[] = R"({"jsonrpc":"2.0","id":"0","method":"get_info"})";

} // namespace

TEST_F(JsonRpcTest, PostsToJsonRpcAndGetsPaths)
{
	// Echoes the path, so the body the client reports shows which URL it asked for.
	TestHttpServer server([](const HttpRequest& r) { return http_reply(200, "{\"path\":\"" + r.path + "\"}"); });
	LoopThread loop;

	Outcome post;
	call("127.0.0.1", server.port(), GET_INFO, post, loop.loop());
	ASSERT_TRUE(post.wait());
	EXPECT_EQ(post.responses, 1);
	EXPECT_EQ(post.closes, 1);
	EXPECT_TRUE(post.response_before_close);
	EXPECT_EQ(post.close_data.error, "");
	EXPECT_EQ(post.body(), "{\"path\":\"/json_rpc\"}");
	// Both callbacks are given the same body.
	EXPECT_EQ(post.response_data.response, post.close_data.response);
	EXPECT_GT(post.response_data.elapsed_ms, 0.0);
	EXPECT_LT(post.response_data.elapsed_ms, 5000.0);
	// Callbacks run on the loop's thread, not on the one that made the call.
	EXPECT_EQ(post.response_thread, loop.thread_id());
	EXPECT_EQ(post.close_thread, loop.thread_id());

	Outcome get;
	call("127.0.0.1", server.port(), "/get_peer_list", get, loop.loop());
	ASSERT_TRUE(get.wait());
	EXPECT_EQ(get.responses, 1);
	EXPECT_EQ(get.close_data.error, "");
	EXPECT_EQ(get.body(), "{\"path\":\"/get_peer_list\"}");

	const std::vector<HttpRequest> reqs = server.requests();
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[0].method, "POST");
	EXPECT_EQ(reqs[0].path, "/json_rpc");
	EXPECT_EQ(reqs[0].body, GET_INFO);
	EXPECT_TRUE(reqs[0].has_header("Content-Type: application/json")) << reqs[0].headers;
	EXPECT_TRUE(reqs[0].has_header("Host: 127.0.0.1:" + std::to_string(server.port()))) << reqs[0].headers;
	EXPECT_EQ(reqs[1].method, "GET");
	EXPECT_EQ(reqs[1].path, "/get_peer_list");
	EXPECT_EQ(reqs[1].body, "");
	EXPECT_TRUE(reqs[1].has_header("Content-Type: application/json")) << reqs[1].headers;
	// Without a login no Authorization header may be sent.
	EXPECT_EQ(reqs[1].headers.find("Authorization"), std::string::npos);
}

TEST_F(JsonRpcTest, IPv6AddressIsBracketed)
{
	// The second argument also opens the listener on ::1.
	TestHttpServer server([](const HttpRequest&) { return http_reply(200, "ok"); }, true);
	LoopThread loop;

	Outcome out;
	call("::1", server.port(), GET_INFO, out, loop.loop());
	ASSERT_TRUE(out.wait());
	EXPECT_EQ(out.close_data.error, "");
	const std::vector<HttpRequest> reqs = server.requests();
	ASSERT_EQ(reqs.size(), 1u);
	EXPECT_EQ(reqs[0].peer, "::1");
	EXPECT_EQ(reqs[0].path, "/json_rpc");
	// Without brackets the colons of the address could not be told from the one before the port.
	EXPECT_TRUE(reqs[0].has_header("Host: [::1]:" + std::to_string(server.port()))) << reqs[0].headers;
}

TEST_F(JsonRpcTest, TransferOutcomes)
{
	struct Case { std::string reply; std::string error; std::string body; };
	// Whatever the failure, a body that did arrive is passed on next to the error. Where none
	// arrived, " (empty response)" is added to the error, except for a 200 without a body, where
	// "empty response" is the whole error.
	const Case cases[] = {
		{ http_reply(200, ""), "empty response", "" },
		{ http_reply(500, ""), "HTTP error 500 (empty response)", "" },
		{ http_reply(500, "{\"error\":\"boom\"}"), "HTTP error 500", "{\"error\":\"boom\"}" },
		{ http_reply(404, "not found"), "HTTP error 404", "not found" },
		{ "close", "Server returned nothing (no headers, no data) (empty response)", "" },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial",
			"Transferred a partial file", "partial" },
	};
	LoopThread loop;
	for (const Case& c : cases) {
		// A new server for each case; it refers to the case, which outlives it.
		TestHttpServer server([&c](const HttpRequest&) { return c.reply; });
		Outcome out;
		call("127.0.0.1", server.port(), GET_INFO, out, loop.loop());
		ASSERT_TRUE(out.wait());
		EXPECT_EQ(out.responses, 0) << c.error;
		EXPECT_EQ(out.closes, 1);
		EXPECT_EQ(out.close_data.error, c.error);
		EXPECT_EQ(out.body(), c.body) << c.error;
		// A failed transfer reports no time.
		EXPECT_EQ(out.close_data.elapsed_ms, 0.0);
	}

	// Nobody listening: the refusal is the transfer's error, and the socket error behind it (which libuv reports
	// to the poll as EBADF) is not logged as a fault of its own.
	Outcome refused;
	const std::vector<std::string> lines = logged_lines(6, [&]() {
		call("127.0.0.1", unused_port(), GET_INFO, refused, loop.loop());
		ASSERT_TRUE(refused.wait());
	});
	EXPECT_EQ(refused.responses, 0);
	EXPECT_EQ(refused.close_data.error, "Couldn't connect to server (empty response)");
	EXPECT_EQ(test::count_containing(lines, "uv_poll_start returned error"), 0u);
	EXPECT_EQ(test::count_containing(lines, "EBADF"), 0u);
}

TEST_F(JsonRpcTest, ResponseIsCappedAt32MiB)
{
	// 32 MiB through sanitizers on a busy machine can take longer than the normal 10 s.
	JSONRPCRequest::set_timeouts_for_tests(60000, 60000);
	// 100000 bytes over the cap. The client keeps what fits and then refuses more, which curl
	// reports as a write error, so the stored body is exactly as long as the cap.
	const size_t size = JSONRPCRequest::MAX_RESPONSE_SIZE + 100000;
	TestHttpServer server([size](const HttpRequest&) { return http_reply(200, std::string(size, 'x')); });
	LoopThread loop;

	Outcome out;
	call("127.0.0.1", server.port(), GET_INFO, out, loop.loop());
	ASSERT_TRUE(out.wait(60000));
	EXPECT_EQ(out.responses, 0);
	EXPECT_EQ(out.close_data.error, curl_easy_strerror(CURLE_WRITE_ERROR));
	EXPECT_EQ(out.close_data.response.size(), JSONRPCRequest::MAX_RESPONSE_SIZE);

	// Exactly at the cap is still a success.
	TestHttpServer exact([](const HttpRequest&) { return http_reply(200, std::string(JSONRPCRequest::MAX_RESPONSE_SIZE, 'y')); });
	Outcome ok;
	call("127.0.0.1", exact.port(), GET_INFO, ok, loop.loop());
	ASSERT_TRUE(ok.wait(60000));
	EXPECT_EQ(ok.close_data.error, "");
	EXPECT_EQ(ok.responses, 1);
	EXPECT_EQ(ok.close_data.response.size(), JSONRPCRequest::MAX_RESPONSE_SIZE);
}

TEST_F(JsonRpcTest, ServerThatNeverAnswersTimesOut)
{
	// The whole exchange gets ten times the connect time-out: 10 s normally, 1 s here.
	JSONRPCRequest::set_timeouts_for_tests(100, 500);
	TestHttpServer server([](const HttpRequest&) { return std::string(); });
	LoopThread loop;

	Outcome out;
	// The connect time-out of 100 ms gives the exchange 1 s. The lower bound of 0.9 leaves room
	// for timer rounding, and the wide upper one for a slow machine.
	const auto t0 = Clock::now();
	call("127.0.0.1", server.port(), GET_INFO, out, loop.loop());
	ASSERT_TRUE(out.wait());
	const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
	EXPECT_EQ(out.responses, 0);
	EXPECT_EQ(out.close_data.error, "Timeout was reached (empty response)");
	EXPECT_GE(seconds, 0.9);
	EXPECT_LT(seconds, 20.0);
	// The request did reach the server, so it was the limit on the whole exchange that ended it,
	// not the one on connecting.
	EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(JsonRpcTest, RefusedBeforeSending)
{
	TestHttpServer server([](const HttpRequest&) { return http_reply(200, "ok"); });
	LoopThread loop;

	// TLS asked for: never sent in plain text.
	Outcome tls;
	call("127.0.0.1", server.port(), GET_INFO, tls, loop.loop(), "user:secret", std::string(), true);
	ASSERT_TRUE(tls.wait());
	EXPECT_EQ(tls.responses, 0);
	EXPECT_EQ(tls.closes, 1);
	EXPECT_EQ(tls.close_data.error, "TLS is not supported");
	// This refusal is made on the loop, unlike a failure to post the task, which is reported on
	// the caller's thread.
	EXPECT_EQ(tls.close_thread, loop.thread_id());

	// URLs longer than 1023 characters are refused, never cut. "http://127.0.0.1:PORT" is 21 or 22 characters.
	const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
	// With a five-digit port the base has 22 characters, so this is a slash and 1000 letters: 22 +
	// 1001 = 1023, exactly the limit. One more letter is refused below.
	const std::string longest = "/" + std::string(JSONRPCRequest::MAX_URL_LENGTH - base.size() - 1, 'a');
	Outcome too_long;
	call("127.0.0.1", server.port(), longest + "a", too_long, loop.loop());
	ASSERT_TRUE(too_long.wait());
	EXPECT_EQ(too_long.close_data.error, "URL is too long");

	Outcome long_host;
	call(std::string(1100, 'a'), server.port(), GET_INFO, long_host, loop.loop());
	ASSERT_TRUE(long_host.wait());
	EXPECT_EQ(long_host.close_data.error, "URL is too long");

	// Addresses that would change the URL's host or path.
	for (const char* address : { "127.0.0.1/x", "user@127.0.0.1", "127.0.0.1#", "", "a b", "[::1]" }) {
		// "[::1]" is refused as well, because the request adds the brackets itself and expects the
		// bare address.
		Outcome bad;
		call(address, server.port(), GET_INFO, bad, loop.loop());
		ASSERT_TRUE(bad.wait());
		EXPECT_EQ(bad.close_data.error, "invalid host address") << address;
	}

	// Checked before the last request goes out: none of the refused ones opened a connection.
	EXPECT_EQ(server.connections(), 0);

	// The longest URL that fits still goes out.
	Outcome fits;
	call("127.0.0.1", server.port(), longest, fits, loop.loop());
	ASSERT_TRUE(fits.wait());
	EXPECT_EQ(fits.close_data.error, "");
	ASSERT_EQ(server.requests().size(), 1u);
	EXPECT_EQ(server.requests()[0].path, longest);
}

TEST_F(JsonRpcTest, DigestOnlyNeverSendsBasicCredentials)
{
	// Offers nothing but Basic. The client has no digest challenge to answer, so it must end with
	// the 401 instead of sending the password.
	TestHttpServer server([](const HttpRequest&) {
		return http_reply(401, "unauthorized", "WWW-Authenticate: Basic realm=\"test\"\r\n");
	});
	LoopThread loop;

	Outcome out;
	call("127.0.0.1", server.port(), GET_INFO, out, loop.loop(), "user:secret");
	ASSERT_TRUE(out.wait());
	EXPECT_EQ(out.responses, 0);
	EXPECT_EQ(out.close_data.error, "HTTP error 401");
	EXPECT_EQ(out.close_data.error.find("secret"), std::string::npos);
	for (const HttpRequest& r : server.requests()) {
		EXPECT_EQ(r.headers.find("Authorization"), std::string::npos) << r.headers;
	}
}

TEST_F(JsonRpcTest, LoopWithoutQueueFailsOnCallersThread)
{
	uv_loop_t loop;
	// The data pointer stays null and no queue is created, so the task cannot be posted.
	loop.data = nullptr;
	uv_loop_init(&loop);

	// Both callbacks hold a copy. The count is back at 1 only when both have been destroyed, which
	// shows they are neither leaked nor kept.
	auto guard = std::make_shared<int>(0);
	int responses = 0, closes = 0;
	std::string error;
	std::thread::id close_thread;
	JSONRPCRequest::Call("127.0.0.1", 1, GET_INFO, "", "", false, "",
		[&responses, guard](const JSONRPCRequest::CallbackData&) { ++responses; },
		[&, guard](const JSONRPCRequest::CallbackData& d) { ++closes; error = d.error; close_thread = std::this_thread::get_id(); },
		&loop);

	EXPECT_EQ(responses, 0);
	// Checked right after the call without waiting: the close callback ran inside Call.
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(error, "CallOnLoop failed");
	EXPECT_EQ(close_thread, std::this_thread::get_id());
	EXPECT_EQ(guard.use_count(), 1) << "both callbacks must be deleted";
	EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(JsonRpcTest, QueueDroppedWithTaskStillCompletesOnce)
{
	// A loop that never runs: the task waits in its queue until the owner drops the queue.
	uv_loop_t loop;
	loop.data = nullptr;
	uv_loop_init(&loop);
	get_loop_user_data(&loop, true);

	auto guard = std::make_shared<int>(0);
	int closes = 0;
	std::string error;
	JSONRPCRequest::Call("127.0.0.1", 1, GET_INFO, "", "", false, "",
		[guard](const JSONRPCRequest::CallbackData&) { ADD_FAILURE(); },
		[&, guard](const JSONRPCRequest::CallbackData& d) { ++closes; error = d.error; },
		&loop);
	// The task is queued but nothing has run it, so no callback may have fired yet.
	EXPECT_EQ(closes, 0);

	// Dropping the queue destroys the waiting task, and that has to complete the request with an
	// error instead of losing it silently.
	delete_loop_user_data(&loop);
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(error, "CallOnLoop failed");
	EXPECT_EQ(guard.use_count(), 1);
	uv_run(&loop, UV_RUN_DEFAULT);
	EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(JsonRpcTest, DefaultLoopWhenNoneGiven)
{
	set_main_thread();
	uv_loop_t* loop = uv_default_loop();
	get_loop_user_data(loop, true);

	TestHttpServer server([](const HttpRequest&) { return http_reply(200, "ok"); });
	// Differs from the empty string expected below, so the test also fails if the close callback
	// never runs.
	std::string error = "not called";
	// With nullptr the request goes to the default loop, which this thread runs itself. The close
	// callback stops it, as the open queue would otherwise keep uv_run from returning.
	JSONRPCRequest::Call("127.0.0.1", server.port(), GET_INFO, "", "", false, "",
		[](const JSONRPCRequest::CallbackData&) {},
		[&](const JSONRPCRequest::CallbackData& d) { error = d.error; uv_stop(loop); },
		nullptr);
	uv_run(loop, UV_RUN_DEFAULT);
	EXPECT_EQ(error, "");

	// The default loop is shared by the whole program, so its queue is taken down and the loop
	// closed before the test ends.
	delete_loop_user_data(loop);
	uv_run(loop, UV_RUN_DEFAULT);
	EXPECT_EQ(uv_loop_close(loop), 0);
}

TEST_F(JsonRpcTest, ThrowingCallbacksDoNotStopTheRequest)
{
	TestHttpServer server([](const HttpRequest&) { return http_reply(200, "ok"); });
	LoopThread loop;

	Outcome out;
	// The exception from the response callback must neither skip the close callback nor turn the
	// result into an error.
	JSONRPCRequest::Call("127.0.0.1", server.port(), GET_INFO, "", "", false, "",
		[](const JSONRPCRequest::CallbackData&) { throw std::runtime_error("response"); },
		[&out](const JSONRPCRequest::CallbackData& d) {
			{
				std::lock_guard<std::mutex> l(out.lock);
				++out.closes;
				out.close_data = d;
				// The result is stored and the waiter notified before the throw, so the test goes
				// on even though this callback fails.
				out.cv.notify_all();
			}
			throw std::runtime_error("close");
		},
		loop.loop());
	ASSERT_TRUE(out.wait());
	EXPECT_EQ(out.close_data.error, "");
	EXPECT_EQ(out.body(), "ok");

	// A throwing close callback after a failed construction is swallowed too.
	Outcome refused;
	std::atomic<int> closes{ 0 };
	// Asking for TLS makes the request fail before anything is sent, which leads to the close
	// callback by another path.
	JSONRPCRequest::Call("127.0.0.1", server.port(), GET_INFO, "", "", true, "",
		[](const JSONRPCRequest::CallbackData&) {},
		[&closes](const JSONRPCRequest::CallbackData&) { ++closes; throw std::runtime_error("close"); },
		loop.loop());
	const auto deadline = Clock::now() + std::chrono::seconds(10);
	while ((closes == 0) && (Clock::now() < deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(closes, 1);
}

TEST_F(JsonRpcTest, ManyRequestsFromManyThreadsOnManyLoops)
{
	// Echoes the body with its id, so a reply handed to the wrong request would be noticed.
	TestHttpServer server([](const HttpRequest& r) { return http_reply(200, r.body); });

	constexpr int LOOPS = 3;
	constexpr int POSTERS = 4;
	constexpr int PER_POSTER = 15;
	constexpr int TOTAL = POSTERS * PER_POSTER;

	std::vector<std::unique_ptr<LoopThread>> loops;
	for (int i = 0; i < LOOPS; ++i) loops.emplace_back(new LoopThread());

	std::mutex lock;
	std::condition_variable cv;
	std::vector<int> responses(TOTAL), closes(TOTAL);
	std::vector<std::string> bodies(TOTAL), errors(TOTAL);
	// Neighbouring entries of a vector<bool> share storage, so writes for different ids need the
	// lock too.
	std::vector<bool> right_thread(TOTAL, true);
	int done = 0;

	std::vector<std::thread> posters;
	for (int p = 0; p < POSTERS; ++p) {
		posters.emplace_back([&, p]() {
			for (int i = 0; i < PER_POSTER; ++i) {
				// Ids run from 0 to 59 without repeats: poster 2 with i = 3 gets 2 * 15 + 3 = 33,
				// which goes to loop 33 % 3 = 0.
				const int id = p * PER_POSTER + i;
				LoopThread* lt = loops[id % LOOPS].get();
				const std::string body = "{\"id\":" + std::to_string(id) + "}";
				JSONRPCRequest::Call("127.0.0.1", server.port(), body, "", "", false, "",
					[&, id, lt](const JSONRPCRequest::CallbackData& d) {
						std::lock_guard<std::mutex> l(lock);
						++responses[id];
						bodies[id].assign(d.response.begin(), d.response.end());
						if (std::this_thread::get_id() != lt->thread_id()) right_thread[id] = false;
					},
					[&, id, lt](const JSONRPCRequest::CallbackData& d) {
						std::lock_guard<std::mutex> l(lock);
						++closes[id];
						errors[id] = d.error;
						if (std::this_thread::get_id() != lt->thread_id()) right_thread[id] = false;
						// Counted on close, not on response, since every request ends with a
						// close.
						++done;
						cv.notify_all();
					},
					lt->loop());
			}
		});
	}
	// Joining the posters only proves that the requests were handed over. Their completion is
	// awaited below.
	for (std::thread& t : posters) t.join();

	{
		std::unique_lock<std::mutex> l(lock);
		ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&]() { return done == TOTAL; })) << done << " of " << TOTAL;
	}
	// Nothing completes twice after the last one.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	std::lock_guard<std::mutex> l(lock);
	for (int id = 0; id < TOTAL; ++id) {
		EXPECT_EQ(responses[id], 1) << id;
		EXPECT_EQ(closes[id], 1) << id;
		EXPECT_EQ(errors[id], "") << id;
		EXPECT_EQ(bodies[id], "{\"id\":" + std::to_string(id) + "}");
		EXPECT_TRUE(right_thread[id]) << id;
	}
	// One connection for each of the 60 requests.
	EXPECT_EQ(server.connections(), TOTAL);
}

TEST_F(JsonRpcTest, Socks5ProxyForRemoteNamesOnly)
{
	// Replies with the address the connection came from, which tells a proxied request from a
	// direct one.
	TestHttpServer server([](const HttpRequest& r) { return http_reply(200, r.peer); }, true);
	Microsocks proxy("127.0.0.2");
	ASSERT_TRUE(proxy.ready());
	LoopThread loop;

	// Not a local name by our rules (upper case), so it goes through the proxy, which resolves it from the hosts
	// file to loopback and connects from 127.0.0.2.
	Outcome remote;
	call("LOCALHOST", server.port(), GET_INFO, remote, loop.loop(), "", proxy.address());
	ASSERT_TRUE(remote.wait());
	EXPECT_EQ(remote.close_data.error, "");
	EXPECT_EQ(remote.body(), "127.0.0.2");

	// Local addresses bypass the proxy.
	for (const char* local : { "127.0.0.1", "localhost", "::1" }) {
		Outcome out;
		call(local, server.port(), GET_INFO, out, loop.loop(), "", proxy.address());
		ASSERT_TRUE(out.wait());
		EXPECT_EQ(out.close_data.error, "") << local;
		// "localhost" may resolve to either family, so the check excludes the proxy's address
		// instead of naming the expected one.
		EXPECT_NE(out.body(), "127.0.0.2") << local;
	}

	// A proxy that is not there: remote names fail, local ones still work.
	const std::string dead = "127.0.0.1:" + std::to_string(unused_port());
	Outcome remote_dead;
	call("LOCALHOST", server.port(), GET_INFO, remote_dead, loop.loop(), "", dead);
	ASSERT_TRUE(remote_dead.wait());
	// There is no fallback to a direct connection when the proxy is down, as that would bypass it.
	EXPECT_EQ(remote_dead.close_data.error, "Couldn't connect to server (empty response)");

	Outcome local_dead;
	call("127.0.0.1", server.port(), GET_INFO, local_dead, loop.loop(), "", dead);
	ASSERT_TRUE(local_dead.wait());
	EXPECT_EQ(local_dead.close_data.error, "");
	EXPECT_EQ(local_dead.body(), "127.0.0.1");
}

TEST_F(JsonRpcTest, ElapsedTimeWithAndWithoutProxy)
{
	// The server answers after 600 ms. Without a proxy the time runs to the first sign of the server (the
	// connection becoming writable); with a proxy text, even an unused one, it runs to the end of the transfer.
	TestHttpServer server([](const HttpRequest&) {
		std::this_thread::sleep_for(std::chrono::milliseconds(600));
		return http_reply(200, "ok");
	});
	LoopThread loop;

	Outcome direct;
	call("127.0.0.1", server.port(), GET_INFO, direct, loop.loop());
	ASSERT_TRUE(direct.wait());
	ASSERT_EQ(direct.responses, 1);
	// The reply takes at least 600 ms, so less than 500 shows that the server's delay is not
	// counted.
	EXPECT_LT(direct.response_data.elapsed_ms, 500.0);

	Outcome bypassed;
	// Nothing needs to listen on this proxy port, because localhost is reached directly. Merely
	// naming a proxy changes how the time is measured.
	call("localhost", server.port(), GET_INFO, bypassed, loop.loop(), "", "127.0.0.1:1");
	ASSERT_TRUE(bypassed.wait());
	ASSERT_EQ(bypassed.responses, 1);
	EXPECT_GE(bypassed.response_data.elapsed_ms, 600.0);
	EXPECT_EQ(bypassed.close_data.elapsed_ms, bypassed.response_data.elapsed_ms);
}

TEST_F(JsonRpcTest, FailedWakeCompletesExactlyOnce)
{
	TestHttpServer server([](const HttpRequest&) { return http_reply(200, "ok"); });
	LoopThread loop;
	// Puts the real wake function back on any exit, an early ASSERT included. Declared after loop,
	// so it is destroyed first: the destructor of loop posts its stop through the same hook and
	// needs it to work.
	struct WakeGuard { ~WakeGuard() { detail::g_loopWake = uv_async_send; } } wake_guard;

	// The wake fails and the task is taken back: the request fails at once, on this thread.
	detail::g_loopWake = [](uv_async_t*) -> int { return UV_EIO; };
	std::atomic<int> closes{ 0 };
	std::string error;
	std::thread::id close_thread;
	JSONRPCRequest::Call("127.0.0.1", server.port(), GET_INFO, "", "", false, "",
		[](const JSONRPCRequest::CallbackData&) { ADD_FAILURE() << "no response expected"; },
		[&](const JSONRPCRequest::CallbackData& d) { ++closes; error = d.error; close_thread = std::this_thread::get_id(); },
		loop.loop());
	// No waiting: the failure is reported before Call returns.
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(error, "CallOnLoop failed");
	EXPECT_EQ(close_thread, std::this_thread::get_id());

	// The wake reports failure after the loop already took the task: the request still runs there, and the
	// caller must not fail it a second time.
	detail::g_loopWake = [](uv_async_t* async) -> int {
		// Wakes the loop for real, waits until the queue is empty, which means the loop has taken
		// the task, and then claims failure.
		uv_async_send(async);
		LoopUserData* data = static_cast<LoopUserData*>(async->data);
		const auto deadline = Clock::now() + std::chrono::seconds(10);
		while (Clock::now() < deadline) {
			{
				// Held for the check alone. The loop needs the same lock to take the task, so it
				// must be free during the sleep.
				MutexLock lock(data->m_callbacksLock);
				if (data->m_callbacks.empty()) break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return UV_EIO;
	};
	Outcome out;
	call("127.0.0.1", server.port(), GET_INFO, out, loop.loop());
	detail::g_loopWake = uv_async_send;
	ASSERT_TRUE(out.wait());
	// Gives a wrong second completion time to show up before the counts are checked.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(out.closes, 1);
	EXPECT_EQ(out.responses, 1);
	EXPECT_EQ(out.close_data.error, "");
	EXPECT_EQ(out.close_thread, loop.thread_id());
}

TEST_F(JsonRpcTest, LogLinesNeverHoldTheLogin)
{
	// The first request carries no Authorization and gets a digest challenge. The client's answer
	// is then denied, so the login is used and the transfer still fails.
	TestHttpServer server([](const HttpRequest& r) {
		return (r.headers.find("Authorization") == std::string::npos)
			? http_reply(401, "", "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc\", qop=\"auth\"\r\n")
			: http_reply(401, "denied");
	});

	std::vector<std::string> lines = logged_lines(6, [&]() {
		// Lives inside the callable, so its thread has ended before the collected lines are
		// returned.
		LoopThread loop;

		Outcome refused;
		call("127.0.0.1", server.port(), GET_INFO, refused, loop.loop(), "user:s3cr3t-pw", "", true);
		ASSERT_TRUE(refused.wait());

		Outcome denied;
		// Naming a proxy for a local address also produces the "not using proxy" line checked
		// below.
		call("127.0.0.1", server.port(), GET_INFO, denied, loop.loop(), "user:s3cr3t-pw", "127.0.0.1:1");
		ASSERT_TRUE(denied.wait());
		EXPECT_EQ(denied.close_data.error, "HTTP error 401");

		uv_loop_t no_queue;
		no_queue.data = nullptr;
		uv_loop_init(&no_queue);
		Outcome failed;
		// Fails inside the call for want of a queue, so there is nothing to wait for.
		call("127.0.0.1", server.port(), GET_INFO, failed, &no_queue, "user:s3cr3t-pw");
		uv_loop_close(&no_queue);
	});

	// Searches for part of the password, so a shortened copy would be found as well.
	EXPECT_EQ(count_containing(lines, "s3cr3t"), 0u);
	// These three counts also prove that the lines were captured; with an empty list the check
	// above would mean nothing.
	EXPECT_EQ(count_containing(lines, "JSONRPCRequest TLS is not supported"), 1u);
	EXPECT_EQ(count_containing(lines, "JSONRPCRequest not using proxy to connect to 127.0.0.1"), 1u);
	EXPECT_EQ(count_containing(lines, "JSONRPCRequest CallOnLoop failed"), 1u);

	// The digest exchange itself did carry the login (as a digest, not in clear).
	bool saw_digest = false;
	for (const HttpRequest& r : server.requests()) {
		EXPECT_EQ(r.headers.find("s3cr3t"), std::string::npos);
		if (r.headers.find("Authorization: Digest username=\"user\"") != std::string::npos) saw_digest = true;
	}
	EXPECT_TRUE(saw_digest);
}

/*
 * Answers HTTP JSON-RPC requests on a loopback socket with prepared replies. One thread accepts
 * connections and gives each its own thread, which reads a single request, files it under its JSON
 * "method", picks a queued or standing reply, waits out its delay and any hold, then answers and
 * closes. The test's thread and the connection threads share the maps under m_lock; m_cond
 * announces new requests and changed holds. m_stop ends the loops, so the destructor can join the
 * threads.
 */
#include "support/merge_mining_server.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorix {
namespace test {

namespace {

// Caps a reply's own delay and a hold alike: a delay_ms of 60000 waits 10000, and a hold that is
// not released ends by itself.
constexpr int MAX_DELAY_MS = 10000;
constexpr auto READ_DEADLINE = std::chrono::seconds(10);

// send() may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that has gone away into an error return, where SIGPIPE would end the test
// process.
bool send_all(int fd, const std::string& s)
{
	size_t sent = 0;
	while (sent < s.size()) {
		const ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
		if (n <= 0) return false;
		sent += static_cast<size_t>(n);
	}
	return true;
}

} // namespace

MergeMiningTestServer::MergeMiningTestServer(bool start_now)
{
	m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	EXPECT_GE(m_fd, 0);
	const int one = 1;
	setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
	// The address was bound with port 0, which lets the kernel choose; getsockname() reads back
	// its choice.
	socklen_t len = sizeof(a);
	getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
	m_port = ntohs(a.sin_port);

	hash id;
	from_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", id);
	set_chain_id(id);
	// There is no default for GET_AUX_BLOCK: until set_job() or another reply is given, it is
	// answered with an empty body.
	set_reply(SUBMIT_SOLUTION, result("{\"status\":\"accepted\"}"));

	if (start_now) {
		start();
	}
}

MergeMiningTestServer::~MergeMiningTestServer()
{
	// The order matters: the accept thread appends to m_connections and polls m_fd, so it has to
	// be joined before the vector is walked and the descriptor closed.
	m_stop = true;
	if (m_thread.joinable()) m_thread.join();
	for (std::thread& t : m_connections) t.join();
	close(m_fd);
}

void MergeMiningTestServer::start()
{
	// A repeated call does nothing. The flag is a plain bool, so calls belong on one thread.
	if (m_listening) return;
	m_listening = true;
	EXPECT_EQ(listen(m_fd, 64), 0);
	m_thread = std::thread([this]() { accept_loop(); });
}

std::string MergeMiningTestServer::result(const std::string& result_json)
{
	// result_json is pasted in unescaped and has to be valid JSON itself.
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"result\":" + result_json + "}";
}

void MergeMiningTestServer::set_reply(const std::string& method, const std::string& body)
{
	std::lock_guard<std::mutex> l(m_lock);
	m_replies[method] = body;
}

void MergeMiningTestServer::queue_reply(const std::string& method, const Reply& reply)
{
	std::lock_guard<std::mutex> l(m_lock);
	m_queued[method].push_back(reply);
}

void MergeMiningTestServer::set_chain_id(const hash& id, const std::string& extra_members)
{
	// extra_members follows the last member directly, so it has to start with a comma, as in
	// ,"x":1.
	set_reply(GET_CHAIN_ID, result("{\"chain_id\":\"" + to_hex(id) + "\"" + extra_members + "}"));
}

void MergeMiningTestServer::set_job(const hash& aux_hash, const std::vector<uint8_t>& aux_blob, uint64_t aux_diff,
	const std::string& extra_members)
{
	set_reply(GET_AUX_BLOCK, result("{\"aux_hash\":\"" + to_hex(aux_hash) + "\",\"aux_blob\":\"" +
		to_hex(aux_blob.data(), aux_blob.size()) + "\",\"aux_diff\":" + std::to_string(aux_diff) + extra_members + "}"));
}

size_t MergeMiningTestServer::count(const std::string& method)
{
	std::lock_guard<std::mutex> l(m_lock);
	// operator[] creates an empty entry for a method not asked yet, so the count is 0.
	return m_bodies[method].size();
}

std::vector<std::string> MergeMiningTestServer::bodies(const std::string& method)
{
	std::lock_guard<std::mutex> l(m_lock);
	return m_bodies[method];
}

std::vector<std::chrono::steady_clock::time_point> MergeMiningTestServer::times(const std::string& method)
{
	std::lock_guard<std::mutex> l(m_lock);
	return m_times[method];
}

void MergeMiningTestServer::hold(const std::string& method, bool on)
{
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_held[method] = on;
	}
	m_cond.notify_all();
}

size_t MergeMiningTestServer::max_open(const std::string& method)
{
	std::lock_guard<std::mutex> l(m_lock);
	return m_maxOpen[method];
}

bool MergeMiningTestServer::wait_count(const std::string& method, size_t n, int timeout_ms)
{
	std::unique_lock<std::mutex> l(m_lock);
	// serve() notifies after filing a request. Counts are not reset, so n is a total since
	// construction, not a number of further requests.
	return m_cond.wait_for(l, std::chrono::milliseconds(timeout_ms), [&]() { return m_bodies[method].size() >= n; });
}

void MergeMiningTestServer::accept_loop()
{
	while (!m_stop) {
		pollfd p = { m_fd, POLLIN, 0 };
		// The short timeout lets the loop see m_stop within about 20 ms while no client connects.
		if (poll(&p, 1, 20) <= 0) continue;
		const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (c >= 0) m_connections.emplace_back([this, c]() { serve(c); });
	}
}

void MergeMiningTestServer::serve(int fd)
{
	std::string data;
	std::string body;
	char buf[4096];
	const auto deadline = std::chrono::steady_clock::now() + READ_DEADLINE;
	for (;;) {
		const size_t end = data.find("\r\n\r\n");
		if (end != std::string::npos) {
			size_t length = 0;
			const size_t cl = data.find("Content-Length: ");
			// The 16 skips "Content-Length: ", matched with exactly this spelling and only inside
			// the headers; without it the body counts as empty. With the blank line found at 100
			// and a length of 20, reading goes on until 124 bytes have arrived.
			if ((cl != std::string::npos) && (cl < end)) length = std::stoul(data.substr(cl + 16));
			if (data.size() >= end + 4 + length) {
				body = data.substr(end + 4, length);
				break;
			}
		}
		if (m_stop || (std::chrono::steady_clock::now() > deadline)) {
			close(fd);
			return;
		}
		pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 20) <= 0) continue;
		const ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			close(fd);
			return;
		}
		data.append(buf, static_cast<size_t>(n));
	}

	std::string method;
	{
		rapidjson::Document doc;
		doc.Parse(body.data(), body.size());
		// A body without a readable method is still recorded and answered, under the empty name.
		if (!doc.HasParseError() && doc.IsObject() && doc.HasMember("method") && doc["method"].IsString()) {
			method = doc["method"].GetString();
		}
	}

	Reply reply;
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_bodies[method].push_back(body);
		m_times[method].push_back(std::chrono::steady_clock::now());
		// The peak is taken while the lock is held: with one request open, a second raises it to
		// 2, and it stays 2 after both are answered.
		m_maxOpen[method] = std::max(m_maxOpen[method], ++m_open[method]);
		std::deque<Reply>& q = m_queued[method];
		if (!q.empty()) {
			reply = q.front();
			q.pop_front();
		}
		else {
			reply.body = m_replies[method];
		}
	}
	m_cond.notify_all();

	const auto start = std::chrono::steady_clock::now();
	const auto until = start + std::chrono::milliseconds(std::min(reply.delay_ms, MAX_DELAY_MS));
	const auto held_until = start + std::chrono::milliseconds(MAX_DELAY_MS);
	{
		std::unique_lock<std::mutex> l(m_lock);
		for (;;) {
			const auto now = std::chrono::steady_clock::now();
			// Delay and hold run side by side from the same start: with a delay of 200 ms and a
			// release after 50 ms, the answer goes out at about 200 ms. m_stop cuts both short.
			if (m_stop || ((now >= until) && (!m_held[method] || (now >= held_until)))) break;
			m_cond.wait_for(l, std::chrono::milliseconds(5));
		}
		// Counted as answered before the answer goes out: the client cannot send its next request earlier.
		--m_open[method];
	}

	if (!reply.close) {
		send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
			std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
	}
	close(fd);
}

} // namespace test
} // namespace quorix

/*
 * Accepts HTTP connections on loopback, forwards each request to the upstream port and edits
 * get_info replies on the way back. start() opens the socket and launches the accept thread, which
 * gives each client connection a thread in serve(). That thread reads a request, waits while a
 * hold covers it, makes a fresh upstream connection and sends the reply back. m_lock guards the
 * hold state, the recorded times and the client lists; m_released wakes waiting threads when a
 * hold changes or the shim stops. stop() must end the accept thread before it joins the client
 * threads, since the former adds to the latter's list.
 */
#include "support/getinfo_shim.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorix {
namespace test {

namespace {

bool send_all(int fd, const std::string& data)
{
	size_t off = 0;
	while (off < data.size()) {
		// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
		// has gone into an error return; SIGPIPE would end the whole test process.
		const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
		if (n <= 0) return false;
		off += static_cast<size_t>(n);
	}
	return true;
}

std::string lower(std::string s)
{
	// tolower() is undefined for negative values, which a plain char above 127 can be.
	for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return s;
}

// One HTTP message (headers and a Content-Length body) from buf, reading more from fd as needed. False at EOF or
// on a malformed message.
bool read_message(int fd, std::string& buf, std::string& head, std::string& body, bool until_eof)
{
	char tmp[65536];
	size_t end;
	// buf outlives the call: bytes read past one message stay in it and begin the next.
	while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
		const ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
		if (n <= 0) return false;
		buf.append(tmp, static_cast<size_t>(n));
		if (buf.size() > (1u << 20)) return false;
	}
	head = buf.substr(0, end + 4);
	buf.erase(0, end + 4);

	const std::string h = lower(head);
	const size_t cl = h.find("\r\ncontent-length:");
	// Without a length a request counts as having no body, while an upstream reply (until_eof)
	// runs until the connection closes.
	if (cl == std::string::npos) {
		if (until_eof) {
			for (ssize_t n; (n = recv(fd, tmp, sizeof(tmp), 0)) > 0;) buf.append(tmp, static_cast<size_t>(n));
		}
		body = until_eof ? buf : std::string();
		if (until_eof) buf.clear();
		return true;
	}
	// Lowercasing keeps offsets, so cl fits both texts; 17 is the length of "\r\ncontent-length:",
	// and strtoull skips the space after it.
	const size_t len = strtoull(h.c_str() + cl + 17, nullptr, 10);
	if (len > (64u << 20)) return false;
	while (buf.size() < len) {
		const ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
		if (n <= 0) return false;
		buf.append(tmp, static_cast<size_t>(n));
	}
	body = buf.substr(0, len);
	buf.erase(0, len);
	return true;
}

// Replaces the Content-Length header (or adds one) and the connection handling.
std::string with_headers(const std::string& head, size_t length, const char* connection)
{
	std::string out;
	size_t pos = 0;
	bool first = true;
	while (pos < head.size()) {
		const size_t eol = head.find("\r\n", pos);
		if (eol == std::string::npos || eol == pos) break;
		const std::string line = head.substr(pos, eol - pos);
		pos = eol + 2;
		const std::string l = lower(line);
		// The request or status line is kept whatever it says. The old length must go because the
		// rewrite changes it: "false" to "true" makes a body one byte shorter, and a client told
		// the old length would wait for that byte.
		if (!first && ((l.rfind("content-length:", 0) == 0) || (l.rfind("connection:", 0) == 0))) continue;
		out += line + "\r\n";
		first = false;
	}
	out += "Content-Length: " + std::to_string(length) + "\r\nConnection: " + connection + "\r\n\r\n";
	return out;
}

std::string request_path(const std::string& head)
{
	const size_t sp = head.find(' ');
	const size_t sp2 = head.find(' ', sp + 1);
	return (sp == std::string::npos || sp2 == std::string::npos) ? std::string() : head.substr(sp + 1, sp2 - sp - 1);
}

// The method of a /json_rpc request (empty for any other request).
std::string json_rpc_method(const std::string& head, const std::string& body)
{
	if (request_path(head) != "/json_rpc") return std::string();
	const size_t m = body.find("\"method\"");
	if (m == std::string::npos) return std::string();
	// A text search, not a JSON parse: in {"method":"get_info"} the colon is at 9, q at 10 and e
	// at 19, so the 8 characters from 11 are returned.
	const size_t q = body.find('"', body.find(':', m) + 1);
	const size_t e = (q == std::string::npos) ? std::string::npos : body.find('"', q + 1);
	return (e == std::string::npos) ? std::string() : body.substr(q + 1, e - q - 1);
}

bool is_get_info(const std::string& head, const std::string& body)
{
	const std::string path = request_path(head);
	return (path == "/get_info") || (path == "/getinfo") || (json_rpc_method(head, body) == "get_info");
}

} // namespace

GetInfoShim::GetInfoShim(int upstream_port) : m_upstreamPort(upstream_port) {}

// The threads use this object, and destroying a joinable std::thread would terminate the process.
GetInfoShim::~GetInfoShim() { stop(); }

std::vector<std::chrono::steady_clock::time_point> GetInfoShim::get_info_times()
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_getInfoTimes;
}

void GetInfoShim::hold(bool on)
{
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_held = on;
	}
	m_released.notify_all();
}

void GetInfoShim::hold_method(const std::string& method)
{
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_heldMethod = method;
	}
	m_released.notify_all();
}

std::string GetInfoShim::set_mainnet(const std::string& body)
{
	std::string out = body;
	for (const char* from : { "\"mainnet\": false", "\"mainnet\":false" }) {
		const size_t p = out.find(from);
		if (p != std::string::npos) {
			// Index 10 is the character after the colon, so the reply keeps its own spacing.
			out.replace(p, strlen(from), (from[10] == ' ') ? "\"mainnet\": true" : "\"mainnet\":true");
		}
	}
	return out;
}

bool GetInfoShim::start()
{
	m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (m_listenFd < 0) return false;
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	// The port in addr is 0, so the kernel picks a free one and getsockname() reads it back.
	// pipe() comes last: a failure at any step leaves only the socket to close.
	if ((bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) || (listen(m_listenFd, 64) != 0) ||
		(getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) || (pipe(m_wakeFds) != 0)) {
		close(m_listenFd);
		m_listenFd = -1;
		return false;
	}
	m_port = ntohs(addr.sin_port);
	m_acceptThread = std::thread([this] { accept_loop(); });
	return true;
}

void GetInfoShim::stop()
{
	// Not started, or stopped already: the destructor may call this after an explicit stop().
	if (m_listenFd < 0) return;
	{
		std::lock_guard<std::mutex> lock(m_lock);
		// Set under the lock so that a thread between testing its wait condition and going to
		// sleep can't miss the notification.
		m_stop = true;
	}
	m_released.notify_all();
	if (write(m_wakeFds[1], "x", 1) < 0) {}
	m_acceptThread.join();
	{
		std::lock_guard<std::mutex> lock(m_lock);
		// Wakes threads blocked reading from their client. Entries of -1 are connections already
		// closed.
		for (int fd : m_clientFds) shutdown(fd, SHUT_RDWR);
	}
	// Joined without m_lock, which serve() takes on its way out.
	for (std::thread& t : m_clients) t.join();
	m_clients.clear();
	close(m_listenFd);
	close(m_wakeFds[0]);
	close(m_wakeFds[1]);
	m_listenFd = -1;
}

void GetInfoShim::accept_loop()
{
	while (!m_stop) {
		pollfd p[2] = { { m_listenFd, POLLIN, 0 }, { m_wakeFds[0], POLLIN, 0 } };
		if (poll(p, 2, -1) < 0) continue;
		if (p[1].revents) break;
		const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) continue;
		std::lock_guard<std::mutex> lock(m_lock);
		// Listed before its thread starts, so that serve() finds the entry to clear when it ends.
		m_clientFds.push_back(fd);
		m_clients.emplace_back([this, fd] { serve(fd); });
	}
}

void GetInfoShim::serve(int fd)
{
	std::string buf, head, body;
	while (!m_stop && read_message(fd, buf, head, body, false)) {
		const bool get_info = is_get_info(head, body);
		const std::string method = json_rpc_method(head, body);
		{
			std::unique_lock<std::mutex> lock(m_lock);
			if (get_info) {
				m_getInfoTimes.push_back(std::chrono::steady_clock::now());
			}
			// Both holds must let the request pass, so lifting one leaves the other in force;
			// stopping overrides both.
			m_released.wait(lock, [&] { return (!m_held && (m_heldMethod.empty() || (method != m_heldMethod))) || m_stop; });
		}
		if (m_stop) break;
		const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = htons(static_cast<uint16_t>(m_upstreamPort));
		std::string ubuf, uhead, ubody;
		// Not "Connection: close": monerod then cuts a large reply short at about 128 KiB (a third of the
		// 1000-header ranges a starting node asks for came back so, and the node asked again a second later).
		// The reply is read by its Content-Length and the connection closed here.
		const bool ok = (up >= 0) && (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) &&
			send_all(up, with_headers(head, body.size(), "keep-alive") + body) && read_message(up, ubuf, uhead, ubody, true);
		if (up >= 0) close(up);
		// The client gets no error reply, just a closed connection.
		if (!ok) break;

		if (get_info) {
			const std::string changed = set_mainnet(ubody);
			if (changed != ubody) ++m_rewritten;
			ubody = changed;
		}
		if (!send_all(fd, with_headers(uhead, ubody.size(), "keep-alive") + ubody)) break;
	}
	std::lock_guard<std::mutex> lock(m_lock);
	// Closing and clearing the entry under one lock keeps stop() from shutting down a descriptor
	// number that has since been reused.
	shutdown(fd, SHUT_RDWR);
	close(fd);
	for (int& f : m_clientFds) if (f == fd) f = -1;
}

} // namespace test
} // namespace quorix

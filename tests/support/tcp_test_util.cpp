/*
 * Provides both ends of a TCP connection for tests: a server and client that record their hooks,
 * and plain sockets that play the peer. The hooks update TcpEvents under its lock and then notify,
 * so a test thread can sleep until its condition holds. State that belongs to the server's loop is
 * read by queueing a function there and waiting for it. Socket and log waits measure their time
 * with wall_ms. Child processes and log capture are tied to objects whose destructors end them.
 */
#include "support/tcp_test_util.h"

#include "log.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIX_TEST_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros, while the block above asks Clang through
// __has_feature.
#define QUORIX_TEST_SANITIZER 1
#endif

#ifdef QUORIX_TEST_SANITIZER
// This symbol exists only in the sanitizer runtime, so both the declaration and its use in
// heap_in_use depend on the macro; a plain build would not link.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quorix {
namespace test {

// ---------------------------------------------------------------------------------------------------------------------
// TestClient

TestClient::TestClient(uint32_t buf_size) : Client(new uint8_t[buf_size], buf_size), m_buf(m_readBuf)
{
}

TestClient::~TestClient()
{
	// m_buf holds the array that the constructor made with new[], hence delete[].
	delete[] m_buf;
}

TCPServer::Client* TestClient::create_1024() { return new TestClient(1024); }
TCPServer::Client* TestClient::create_64() { return new TestClient(64); }
TCPServer::Client* TestClient::create_200() { return new TestClient(200); }

TestServer* TestClient::server() const
{
	// The cast is unchecked: a TestClient may only belong to a TestServer, and its hooks depend on
	// that.
	return static_cast<TestServer*>(m_owner);
}

bool TestClient::on_connect()
{
	TestServer* s = server();
	std::lock_guard<std::mutex> l(s->m_events.lock);
	++s->m_events.created;
	s->m_events.notify();
	return true;
}

bool TestClient::on_connection_ready()
{
	TestServer* s = server();
	if (s->m_readyDelayUs > 0) {
		// Sleeps before taking the lock, so that a test can still examine the events during the
		// delay.
		std::this_thread::sleep_for(std::chrono::microseconds(s->m_readyDelayUs));
	}
	std::lock_guard<std::mutex> l(s->m_events.lock);
	++s->m_events.ready;
	if (s->m_recordData) {
		s->m_events.ready_addresses.emplace_back(m_addrString);
	}
	s->m_events.notify();
	if (s->m_closeInReady) {
		close();
	}
	return s->m_readyResult;
}

bool TestClient::on_read(const uint8_t* data, uint32_t size)
{
	TestServer* s = server();
	{
		std::lock_guard<std::mutex> l(s->m_events.lock);
		if (s->m_recordData) {
			s->m_events.reads.emplace_back(reinterpret_cast<const char*>(data), size);
			s->m_events.received.append(reinterpret_cast<const char*>(data), size);
			// Taken before size is added, so it records how many bytes of an unfinished line were
			// waiting when this read came in.
			s->m_events.bytes_read_at_read.push_back(m_bytesRead);
		}
		s->m_events.notify();
	}

	// New bytes must follow directly after the kept ones, because the line scan below treats the
	// buffer as one continuous run.
	if (data != m_readBuf + m_bytesRead) {
		return false;
	}
	m_bytesRead += size;

	// Hand whole lines back, keep a partial one at the front.
	uint32_t start = 0;
	// For "ab\ncd" the newline at i = 2 ends a line of 3 bytes and start becomes 3. The 2 bytes
	// "cd" then move to the front and m_bytesRead becomes 2, so the next read is expected at
	// offset 2.
	for (uint32_t i = 0; i < m_bytesRead; ++i) {
		if (m_readBuf[i] != '\n') {
			continue;
		}
		if (s->m_echoLines) {
			const uint8_t* line = m_readBuf + start;
			const uint32_t len = i + 1 - start;
			if (!s->send(this, [line, len](uint8_t* buf, uint64_t cap) -> uint64_t {
				if (len > cap) return 0;
				memcpy(buf, line, len);
				return len;
			})) {
				return false;
			}
		}
		start = i + 1;
	}
	// The remainder can overlap its new place, which memmove permits and memcpy does not.
	memmove(m_readBuf, m_readBuf + start, m_bytesRead - start);
	m_bytesRead -= start;
	return true;
}

void TestClient::on_connect_error(int)
{
	TestServer* s = server();
	std::lock_guard<std::mutex> l(s->m_events.lock);
	++s->m_events.connect_errors;
	s->m_events.notify();
}

void TestClient::on_read_failed(int)
{
	TestServer* s = server();
	std::lock_guard<std::mutex> l(s->m_events.lock);
	++s->m_events.read_failed;
	s->m_events.notify();
}

void TestClient::on_disconnected()
{
	TestServer* s = server();
	std::lock_guard<std::mutex> l(s->m_events.lock);
	++s->m_events.disconnected;
	s->m_events.notify();
}

// ---------------------------------------------------------------------------------------------------------------------
// TestServer

TestServer::TestServer(int backlog, const std::string& proxy, bool proxy_protocol, size_t callback_buf_size, allocate_client_callback factory, const char* category)
	: TCPServer(backlog, factory, proxy, proxy.empty() ? NO_PROXY : Params::ProxyType::Plain, proxy_protocol)
	, m_category(category)
{
	m_callbackBuf.resize(callback_buf_size);
}

TestServer::~TestServer()
{
	// Has to happen in this destructor: once the base destructor runs, virtual calls no longer
	// reach the overrides here, and m_events is already destroyed.
	shutdown();
}

void TestServer::on_connect_failed(bool, const raw_ip&, int)
{
	std::lock_guard<std::mutex> l(m_events.lock);
	++m_events.connect_failed;
	m_events.notify();
}

void TestServer::on_shutdown()
{
	if (m_onShutdown) {
		m_onShutdown();
	}
}

bool TestServer::is_proxy_peer_trusted(bool is_v6, const raw_ip& ip) const
{
	// The flag can only withdraw trust; when it is set, the base class still decides.
	return m_trustProxyPeers && TCPServer::is_proxy_peer_trusted(is_v6, ip);
}

// Must not be called from the loop's own thread, which would then wait for work that only it can
// run. After a timeout f may still run later, so whatever it refers to has to exist until then.
bool run_on_loop_and_wait(uv_loop_t* loop, std::function<void()> f, int timeout_seconds)
{
	// Shared with the queued function, so that a late run can still set the promise after this
	// call has given up.
	auto done = std::make_shared<std::promise<void>>();
	std::future<void> fut = done->get_future();
	if (!CallOnLoop(loop, [f, done]() { f(); done->set_value(); })) {
		return false;
	}
	return fut.wait_for(std::chrono::seconds(timeout_seconds)) == std::future_status::ready;
}

bool TestServer::run_on_loop(std::function<void()> f)
{
	return run_on_loop_and_wait(&m_loop, std::move(f));
}

int TestServer::start_on_loopback()
{
	const int port = free_port();
	start_listening("127.0.0.1:" + std::to_string(port));
	return port;
}

std::vector<TCPServer::Client*> TestServer::connected_clients()
{
	std::vector<Client*> result;
	run_on_loop([this, &result]() {
		// The list is a ring with m_connectedClients as its head, so the walk ends on coming back
		// to it. The pointers are a snapshot: the loop continues and may drop these clients
		// afterwards.
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			result.push_back(c);
		}
	});
	return result;
}

size_t TestServer::pool_size()
{
	// Zero is also the answer when the function could not be run on the loop.
	size_t n = 0;
	run_on_loop([this, &n]() { n = m_clientPool.size(); });
	return n;
}

// ---------------------------------------------------------------------------------------------------------------------
// Sockets

int raw_listen(const char* ip, int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0) {
		return -1;
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	// inet_pton returns 1 only for valid IPv4 text, so a host name or an IPv6 address also ends in
	// -1. The short-circuit order makes sure that the address is filled in before bind.
	if ((inet_pton(AF_INET, ip, &a.sin_addr) != 1) || (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) || (listen(fd, 1) != 0)) {
		::close(fd);
		return -1;
	}
	return fd;
}

int raw_connect(const char* ip, int port, const char* source_ip, int rcvbuf)
{
	const bool v6 = strchr(ip, ':') != nullptr;
	const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
	if (fd < 0) {
		return -1;
	}
	const int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	if (rcvbuf > 0) {
		// Set before connecting, because TCP agrees on window scaling during the handshake.
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	}

	if (source_ip && !v6) {
		// Leaves the choice of port to connect, which knows the destination. Otherwise bind would
		// reserve a local port for each socket, and many connections from one source address would
		// run out sooner.
		setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
		sockaddr_in s{};
		s.sin_family = AF_INET;
		inet_pton(AF_INET, source_ip, &s.sin_addr);
		if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) {
			::close(fd);
			return -1;
		}
	}

	sockaddr_storage addr{};
	socklen_t len;
	if (v6) {
		sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
		a->sin6_family = AF_INET6;
		inet_pton(AF_INET6, ip, &a->sin6_addr);
		a->sin6_port = htons(static_cast<uint16_t>(port));
		len = sizeof(sockaddr_in6);
	}
	else {
		sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&addr);
		a->sin_family = AF_INET;
		inet_pton(AF_INET, ip, &a->sin_addr);
		a->sin_port = htons(static_cast<uint16_t>(port));
		len = sizeof(sockaddr_in);
	}

	// On Linux the send timeout also limits a blocking connect, here to 5 seconds. It stays in
	// force for later sends on this socket.
	timeval tv{ 5, 0 };
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

int raw_connect_nonblocking(const char* source_ip, int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	if (fd < 0) return -1;
	const int one = 1;
	setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
	sockaddr_in s{};
	s.sin_family = AF_INET;
	inet_pton(AF_INET, source_ip, &s.sin_addr);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	// EINPROGRESS is the normal outcome for a non-blocking connect. When the socket later turns
	// writable the attempt has ended, and SO_ERROR tells whether it succeeded.
	if ((bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) ||
		((connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) && (errno != EINPROGRESS))) {
		::close(fd);
		return -1;
	}
	return fd;
}

bool raw_send(int fd, const void* data, size_t size)
{
	const char* p = static_cast<const char*>(data);
	while (size > 0) {
		// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
		// into an error return; without it SIGPIPE could end the whole test process.
		const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
		if (n <= 0) {
			if ((n < 0) && (errno == EINTR)) continue;
			return false;
		}
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

std::string recv_line(int fd, int timeout_ms)
{
	std::string line;
	for (;;) {
		// Reading single bytes leaves everything after the newline in the socket for the next
		// call. The timeout starts anew for each byte, so a slowly arriving line can take longer
		// than timeout_ms in total.
		const std::string c = raw_recv(fd, 1, timeout_ms);
		if (c.empty()) {
			return line;
		}
		line += c;
		if (c[0] == '\n') {
			return line;
		}
	}
}

std::string raw_recv(int fd, size_t n, int timeout_ms)
{
	std::string result;
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	while (result.size() < n) {
		const uint64_t now = wall_ms();
		// A zero timeout returns nothing even when data is waiting, unlike
		// StratumTestMiner::read_line.
		if (now >= deadline) break;
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
		char buf[65536];
		// The limit keeps bytes beyond n in the socket for a later read.
		const ssize_t k = recv(fd, buf, std::min(sizeof(buf), n - result.size()), 0);
		if (k <= 0) break;
		result.append(buf, static_cast<size_t>(k));
	}
	return result;
}

bool raw_wait_closed(int fd, int timeout_ms)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	for (;;) {
		const uint64_t now = wall_ms();
		if (now >= deadline) return false;
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) return false;
		char buf[4096];
		const ssize_t k = recv(fd, buf, sizeof(buf), 0);
		// Data that arrives before the close is discarded; zero is an orderly end and a negative
		// result, such as a reset, counts as closed too.
		if (k <= 0) return true;
	}
}

bool raw_stays_open(int fd, int timeout_ms)
{
	pollfd p{ fd, POLLIN, 0 };
	// Incoming data, end of stream and a reset all wake poll, so only a full, quiet timeout gives
	// 0.
	return poll(&p, 1, timeout_ms) == 0;
}

void raw_close(int fd)
{
	if (fd >= 0) {
		::close(fd);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Child processes

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
	// Built before the fork, because a child of a threaded process should not allocate memory
	// before exec. The pointers borrow the strings in argv, whose first element must be the
	// program's path, as execv does not search PATH.
	std::vector<char*> args;
	for (const std::string& s : argv) {
		args.push_back(const_cast<char*>(s.c_str()));
	}
	args.push_back(nullptr);

	m_pid = fork();
	if (m_pid == 0) {
		const int null_fd = open("/dev/null", O_RDWR);
		dup2(null_fd, 0);
		dup2(null_fd, 1);
		dup2(null_fd, 2);
		execv(args[0], args.data());
		// Reached only when execv fails. _exit skips the exit handlers and buffered output
		// inherited from the parent.
		_exit(127);
	}
}

ChildProcess::~ChildProcess()
{
	stop();
}

void ChildProcess::stop()
{
	// Guards against a failed fork too: its pid is -1, and kill(-1) would signal every process it
	// is allowed to reach. waitpid then removes the zombie, and resetting the pid makes a second
	// call harmless.
	if (m_pid > 0) {
		kill(m_pid, SIGKILL);
		int status;
		waitpid(m_pid, &status, 0);
		m_pid = -1;
	}
}

bool wait_port_open(const char* ip, int port, int timeout_ms)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	while (wall_ms() < deadline) {
		// Each probe is a real connection that the listener sees and that closes at once, so it
		// can show up in connection counts.
		const int fd = raw_connect(ip, port);
		if (fd >= 0) {
			::close(fd);
			return true;
		}
		usleep(20000);
	}
	return false;
}

LogCapture::LogCapture()
{
	m_path = make_temp_file("tcp-log");
	m_savedLevel = log::GLOBAL_LOG_LEVEL.load();
	// Raised before the logger starts, so that its first lines are captured as well.
	log::GLOBAL_LOG_LEVEL.store(6);
	log::start(false, true, m_path);
	m_running = true;
}

LogCapture::~LogCapture()
{
	// The logger is stopped before its file is removed and the earlier level comes back.
	stop();
	log::GLOBAL_LOG_LEVEL.store(m_savedLevel);
	unlink(m_path.c_str());
}

void LogCapture::stop()
{
	if (m_running) {
		log::stop();
		m_running = false;
	}
}

std::string LogCapture::text() const
{
	// The logger writes on its own thread: what was logged before this call is read too.
	log::flush();
	std::string result;
	const int fd = open(m_path.c_str(), O_RDONLY);
	if (fd < 0) {
		return result;
	}
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		result.append(buf, static_cast<size_t>(n));
	}
	::close(fd);
	return result;
}

bool LogCapture::wait_for(const std::string& s, int timeout_ms) const
{
	return wait_for_count(s, 1, timeout_ms);
}

bool LogCapture::wait_for_count(const std::string& s, size_t n, int timeout_ms) const
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	for (;;) {
		// Checked before the clock, so a zero timeout still looks at the log once. Each round
		// reads the whole file again.
		if (count(s) >= n) {
			return true;
		}
		if (wall_ms() >= deadline) {
			return false;
		}
		usleep(10000);
	}
}

size_t LogCapture::count(const std::string& s) const
{
	const std::string t = text();
	size_t n = 0;
	// Advancing by one position counts overlapping matches: "aa" occurs twice in "aaa".
	for (size_t pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) {
		++n;
	}
	return n;
}

size_t heap_in_use()
{
#ifdef QUORIX_TEST_SANITIZER
	return __sanitizer_get_current_allocated_bytes();
#else
	// glibc counts blocks in its arenas here and leaves out large ones that it maps separately.
	// Sanitizers replace the allocator, which is why they need their own counter.
	return mallinfo2().uordblks;
#endif
}

uint64_t wall_ms()
{
	// Uses the steady clock, so deadlines do not shift when the system time is changed. Only
	// differences between two values have meaning; it is not a calendar time.
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace test
} // namespace quorix

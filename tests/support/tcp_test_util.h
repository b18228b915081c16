// Helpers for the TCP server suites: a recording client and server, blocking loopback sockets, child processes.
#pragma once

#include "tcp_server.h"
#include "support/ports.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {
namespace test {

// What the clients of one server saw; guarded by its lock, waited on through its condition.
struct TcpEvents
{
	std::mutex lock;
	std::condition_variable cond;

	int created = 0;
	int ready = 0;
	int disconnected = 0;
	int read_failed = 0;
	int connect_errors = 0;
	int connect_failed = 0;
	std::vector<std::string> ready_addresses;
	std::vector<std::string> reads;
	std::string received;
	std::vector<uint32_t> bytes_read_at_read;

	template<typename F>
	bool wait(F&& pred, int timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> l(lock);
		return cond.wait_for(l, std::chrono::milliseconds(timeout_ms), pred);
	}

	void notify() { cond.notify_all(); }
};

class TestServer;

// Records its hooks in its server's events; optionally echoes every newline-terminated line.
struct TestClient : public TCPServer::Client
{
	explicit TestClient(uint32_t buf_size);
	~TestClient() override;

	uint64_t size() const override { return sizeof(*this) + m_readBufSize; }
	bool on_connect() override;
	bool on_connection_ready() override;
	bool on_read(const uint8_t* data, uint32_t size) override;
	void on_connect_error(int status) override;
	void on_read_failed(int err) override;
	void on_disconnected() override;

	TestServer* server() const;

	static TCPServer::Client* create_1024();
	static TCPServer::Client* create_64();
	static TCPServer::Client* create_200();

	uint8_t* m_buf;
};

class TestServer : public TCPServer
{
public:
	explicit TestServer(int backlog = 16, const std::string& proxy = std::string(), bool proxy_protocol = false,
		size_t callback_buf_size = 16384, allocate_client_callback factory = &TestClient::create_1024,
		const char* category = "TestServer ");
	~TestServer() override;

	const char* get_log_category() const override { return m_category; }
	void on_connect_failed(bool is_v6, const raw_ip& ip, int port) override;
	void on_shutdown() override;
	bool is_proxy_peer_trusted(bool is_v6, const raw_ip& ip) const override;

	// Runs f on the loop thread and waits for it (at most 10 s).
	bool run_on_loop(std::function<void()> f);

	// Listens on 127.0.0.1 with a free port and starts the loop; returns the port.
	int start_on_loopback();

	using TCPServer::m_clientPool;
	using TCPServer::m_connectedClients;
	using TCPServer::m_writeBufferPool;
	using TCPServer::m_writeBufAllocations;
	using TCPServer::m_callbackBuf;
	using TCPServer::m_listenSocketsV4;
	using TCPServer::m_listenSocketsV6;
	using TCPServer::m_listenPort;
	using TCPServer::m_loop;
	using TCPServer::m_shutdownSeconds;
	using TCPServer::m_maxWriteQueue;
	using TCPServer::m_pendingConnections;
	using TCPServer::m_connectingClients;
	using TCPServer::m_bans;
	using TCPServer::m_socks5ProxyIP;
	using TCPServer::m_socks5ProxyPort;
	using TCPServer::m_socks5ProxyV6;
	using TCPServer::m_loopThreadCreated;
	using TCPServer::m_dropConnectionsHook;
	using TCPServer::m_housekeepingIntervalMs;
	using TCPServer::m_proxyHeaderTimeoutMs;
	using TCPServer::m_pooledWriteBytes;
	using TCPServer::m_writeBufPoolReserve;
	using TCPServer::m_closingWriteBytes;
	using TCPServer::start_loop_thread;
	using TCPServer::close_sockets;

	// Connected clients, read on the loop thread.
	std::vector<Client*> connected_clients();
	size_t pool_size();

	TcpEvents m_events;
	const char* m_category;
	bool m_echoLines = false;
	// Off for load tests: count events without keeping addresses and data.
	bool m_recordData = true;
	bool m_readyResult = true;
	// The loop's time for each new connection (a busy node's work on it), in microseconds.
	int m_readyDelayUs = 0;
	// The client closes itself inside on_connection_ready and still answers m_readyResult.
	bool m_closeInReady = false;
	bool m_trustProxyPeers = true;
	std::function<void()> m_onShutdown;
};

// Blocking loopback sockets for the peer side of the tests.
// Connects with a timeout; binds to source_ip first when given. Returns the descriptor or -1.
int raw_connect(const char* ip, int port, const char* source_ip = nullptr, int rcvbuf = 0);
// Starts a connection from source_ip (IPv4 loopback) to 127.0.0.1:port without waiting for it (a non-blocking socket,
// done when it turns writable); -1 when the attempt failed at once.
int raw_connect_nonblocking(const char* source_ip, int port);
bool raw_send(int fd, const void* data, size_t size);
inline bool raw_send(int fd, const std::string& s) { return raw_send(fd, s.data(), s.size()); }
// Reads until n bytes arrived, the peer closed, or the timeout passed.
std::string raw_recv(int fd, size_t n, int timeout_ms = 5000);
// Reads one newline-terminated line (with the newline), or what came before the timeout.
std::string recv_line(int fd, int timeout_ms = 10000);
// True when the peer closed the connection (end of stream or reset) within the timeout.
bool raw_wait_closed(int fd, int timeout_ms = 5000);
// True when nothing arrives and the connection stays open for the whole time.
bool raw_stays_open(int fd, int timeout_ms);
void raw_close(int fd);
// A listening IPv4 socket on ip:port (another program holding the port), or -1.
int raw_listen(const char* ip, int port);

// A child process, killed by its pid when the object goes away.
class ChildProcess
{
public:
	explicit ChildProcess(const std::vector<std::string>& argv);
	~ChildProcess();
	pid_t pid() const { return m_pid; }
	void stop();

private:
	pid_t m_pid = -1;
};

// Runs f on the thread of `loop` and waits for it; false when it could not be queued or did not finish in time.
bool run_on_loop_and_wait(uv_loop_t* loop, std::function<void()> f, int timeout_seconds = 10);

// Waits until something accepts connections on ip:port.
bool wait_port_open(const char* ip, int port, int timeout_ms = 5000);

// Starts the logger with file output to a temporary file (all levels) and reads back what it wrote.
class LogCapture
{
public:
	LogCapture();
	~LogCapture();
	// The log with every line logged before the call (text and count wait for the logger to write them).
	std::string text() const;
	// Waits until the log holds the text.
	bool wait_for(const std::string& s, int timeout_ms = 5000) const;
	// Waits until the log holds the text at least n times: the logger writes on its own thread, after the event.
	bool wait_for_count(const std::string& s, size_t n, int timeout_ms = 5000) const;
	size_t count(const std::string& s) const;
	// Writes everything queued so far and stops the logger.
	void stop();

private:
	std::string m_path;
	bool m_running = false;
	int m_savedLevel;
};

// Bytes currently allocated on the heap (the sanitizer's count when it runs).
size_t heap_in_use();

uint64_t wall_ms();

} // namespace test
} // namespace quorix

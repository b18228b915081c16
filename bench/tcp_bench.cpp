// TCP server hot paths: ban lookups (every accept, and worker threads) and sending through the write-buffer pool.
#include "tcp_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace quorix;

namespace {

struct BenchClient : public TCPServer::Client
{
	BenchClient() : Client(m_buf, sizeof(m_buf)) {}
	uint64_t size() const override { return sizeof(*this); }
	bool on_connection_ready() override { return true; }
	bool on_read(const uint8_t*, uint32_t size) override { m_bytesRead = 0; (void)size; return true; }
	static Client* create() { return new BenchClient(); }
	alignas(8) uint8_t m_buf[1024];
};

class BenchServer : public TCPServer
{
public:
	BenchServer() : TCPServer(4, &BenchClient::create, "", NO_PROXY, false) { m_callbackBuf.resize(16384); }
	~BenchServer() override { shutdown(); }
	const char* get_log_category() const override { return "BenchServer "; }

	// Binds a temporary socket with port 0 so that the kernel picks a free loopback port, and
	// reads the number back with getsockname. The temporary socket is closed before
	// start_listening, because the server has to bind the same port itself.
	int start()
	{
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
		close(fd);
		const int port = ntohs(a.sin_port);
		start_listening("127.0.0.1:" + std::to_string(port));
		return port;
	}

	// Posts f to the event loop and blocks the caller until it has run, so lambdas passed in may
	// capture the caller's locals by reference. Calling it from the loop thread would wait on work
	// that this same thread has to do. The promise is held by shared_ptr because std::promise
	// cannot be copied, and so that it outlives set_value even if the caller has already woken.
	template<typename F>
	void run_on_loop(F&& f)
	{
		auto done = std::make_shared<std::promise<void>>();
		std::future<void> fut = done->get_future();
		CallOnLoop(&m_loop, [f, done]() mutable { f(); done->set_value(); });
		fut.wait();
	}

	static size_t write_queue_size(Client* c) { return uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&c->m_socket)); }

	// The client list is circular: a head whose m_next is itself means no connection yet. A peer's
	// connect() can return before the loop has accepted it, so this asks again until a client
	// appears; with no peer it does not return.
	Client* first_client()
	{
		Client* c = nullptr;
		while (!c) {
			run_on_loop([this, &c]() { c = (m_connectedClients->m_next != m_connectedClients) ? m_connectedClients->m_next : nullptr; });
		}
		return c;
	}
};

// Builds the IPv4-mapped form of 10.x.y.z from the low 24 bits of i: 70000 gives 10.1.17.112.
raw_ip make_ip(uint32_t i)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = 10;
	ip.data[13] = static_cast<uint8_t>(i >> 16);
	ip.data[14] = static_cast<uint8_t>(i >> 8);
	ip.data[15] = static_cast<uint8_t>(i);
	return ip;
}

void BM_IsBanned(benchmark::State& state)
{
	BenchServer server;
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	for (uint32_t i = 0; i < n; ++i) {
		server.ban(false, make_ip(i), 600);
	}
	// The second argument picks the case: 1 cycles through the n banned addresses, 0 starts just
	// past them at index n.
	const bool hit = state.range(1) != 0;
	uint32_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(server.is_banned(false, make_ip(hit ? (i % n) : (n + i))));
		++i;
	}
}
BENCHMARK(BM_IsBanned)->Args({ 1000, 1 })->Args({ 1000, 0 })->Args({ 100000, 1 })->Args({ 100000, 0 });

void BM_WriteBufClass(benchmark::State& state)
{
	uint64_t n = 1;
	for (auto _ : state) {
		uint64_t cap;
		benchmark::DoNotOptimize(TCPServer::write_buf_class(n, &cap));
		benchmark::DoNotOptimize(cap);
		// Varies the size between iterations (1, 20, 153, 1084, ...) within 17 bits; the next line
		// turns 0 into 1, so sizes stay in 1 to 131071.
		n = (n * 7 + 13) & 131071;
		n += (n == 0);
	}
}
BENCHMARK(BM_WriteBufClass);

// Messages of the given size sent on the loop thread in batches of 256 to a loopback peer that drains them,
// through the write-buffer pool (pooled:1) and with one allocation per message (pooled:0).
void send_batches(benchmark::State& state, bool manual_time)
{
	BenchServer server;
	const int port = server.start();

	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
		state.SkipWithError("connect failed");
		return;
	}
	std::atomic<bool> stop{ false };
	std::thread drain([fd, &stop]() {
		char buf[65536];
		while (!stop) {
			pollfd p{ fd, POLLIN, 0 };
			// The 50 ms timeout lets the thread notice stop when no data arrives; a bare recv
			// could block forever and hang the join.
			if (poll(&p, 1, 50) > 0 && recv(fd, buf, sizeof(buf), 0) <= 0) break;
		}
	});

	TCPServer::Client* client = server.first_client();
	const uint64_t size = static_cast<uint64_t>(state.range(0));
	constexpr int BATCH = 256;

	const bool pooled = (state.range(1) != 0);

	for (auto _ : state) {
		std::chrono::steady_clock::time_point t0, t1;
		server.run_on_loop([&]() {
			t0 = std::chrono::steady_clock::now();
			for (int i = 0; i < BATCH; ++i) {
				if (pooled) {
					server.send(client, [size](uint8_t* buf, uint64_t) { memset(buf, 'x', size); return size; });
				}
				else {
					// The plain way for comparison: one heap block per message, freed when written.
					uint8_t* block = static_cast<uint8_t*>(malloc(sizeof(uv_write_t) + size));
					// Request and payload share one block, so the single free in the write
					// callback releases both. libuv does not copy the payload, so the block must
					// live until then.
					uv_write_t* req = reinterpret_cast<uv_write_t*>(block);
					memset(block + sizeof(uv_write_t), 'x', size);
					uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(block + sizeof(uv_write_t)), static_cast<unsigned>(size));
					uv_write(req, reinterpret_cast<uv_stream_t*>(&client->m_socket), &b, 1, [](uv_write_t* r, int) { free(r); });
				}
			}
			t1 = std::chrono::steady_clock::now();
		});
		// Until the kernel took it all: the figure is end-to-end throughput, not queueing speed.
		for (size_t queued = 1; queued > 0;) {
			server.run_on_loop([&]() { queued = server.write_queue_size(client); });
		}
		if (manual_time) {
			state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
		}
	}
	state.SetItemsProcessed(state.iterations() * BATCH);
	// With size 16384, one iteration counts 256 * 16384 = 4,194,304 bytes.
	state.SetBytesProcessed(state.iterations() * BATCH * static_cast<int64_t>(size));

	stop = true;
	// Joined before the close, so the thread never polls a closed descriptor.
	drain.join();
	close(fd);
}
void BM_SendThroughPool(benchmark::State& state)
{
	send_batches(state, false);
}
// Wall time is used because the sending happens on the loop thread, which this thread's CPU time
// would not include.
BENCHMARK(BM_SendThroughPool)->ArgsProduct({ { 100, 1500, 16384 }, { 1, 0 } })->ArgNames({ "size", "pooled" })->UseRealTime();

// The same batches, timing only the loop thread's sending (the filler, the pool, the copy and the write start):
// what a busy server pays per message, without the kernel's share.
void BM_SendCost(benchmark::State& state)
{
	send_batches(state, true);
}
BENCHMARK(BM_SendCost)->ArgsProduct({ { 100, 1500, 16384 }, { 1, 0 } })->ArgNames({ "size", "pooled" })->UseManualTime();

} // namespace

BENCHMARK_MAIN();

// Data-API writer: the cost of set() on the callers' threads (mostly unchanged texts, so mostly the lock, the
// lookup and the comparison), and how many file writes the main loop starts per turn while 4 threads set at 1 kHz.
#include "quorix_api.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorix::quorix_api;

std::string make_dir()
{
	const char* tmp = getenv("TMPDIR");
	std::string t = std::string((tmp && *tmp) ? tmp : "/tmp") + "/quorix_api_bench_XXXXXX";
	if (!mkdtemp(&t[0])) abort();
	return t;
}

// Runs the default loop until every file operation finished.
void settle()
{
	uv_loop_t* loop = uv_default_loop();
	uv_run(loop, UV_RUN_NOWAIT);
	while (loop->active_reqs.count > 0) uv_run(loop, UV_RUN_ONCE);
}

quorix_api* g_api = nullptr;
std::string g_dir;

const char* const NAMES[] = { "stratum", "p2p", "miner", "console" };

void setup(const benchmark::State& state)
{
	quorix::set_main_thread();
	g_dir = make_dir();
	g_api = new quorix_api(g_dir, true);
	(void)state;
}

void teardown(const benchmark::State& state)
{
	settle();
	delete g_api;
	g_api = nullptr;
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	std::error_code ec;
	std::filesystem::remove_all(g_dir, ec);
	(void)state;
}

// A rendered JSON text of about 300 bytes; unchanged on every call here.
void render(quorix::log::Stream& s, uint64_t v)
{
	s << "{\"hashrate_15m\":" << v << ",\"hashrate_1h\":" << v << ",\"hashrate_24h\":" << v
		<< ",\"total_hashes\":123456789012,\"shares_found\":1234,\"shares_failed\":5,\"average_effort\":101.5"
		<< ",\"current_effort\":42.25,\"connections\":17,\"incoming_connections\":9,\"block_reward_share_percent\":0.125"
		<< ",\"workers\":[\"127.0.0.1:51234,1000,2000,3000,rig1\",\"127.0.0.1:51235,1000,2000,3000,rig2\"]}";
}

// set(): render plus the stored-text check. Threads contend for the lock.
void BM_SetUnchanged(benchmark::State& state)
{
	const char* name = NAMES[state.thread_index() % 4];
	for (auto _ : state) {
		g_api->set(quorix_api::Category::LOCAL, name, [](quorix::log::Stream& s) { render(s, 1000); });
	}
}
BENCHMARK(BM_SetUnchanged)->Setup(setup)->Teardown(teardown)->Threads(1)->Threads(4)->UseRealTime();

// The part under the lock alone: an already rendered, unchanged text.
void BM_SetTextUnchanged(benchmark::State& state)
{
	const char* name = NAMES[state.thread_index() % 4];
	char buf[1024];
	quorix::log::Stream s(buf);
	render(s, 1000);
	const std::string text = s.str();
	for (auto _ : state) {
		std::string t = text;
		g_api->set_text(quorix_api::Category::LOCAL, name, std::move(t));
	}
}
BENCHMARK(BM_SetTextUnchanged)->Setup(setup)->Teardown(teardown)->Threads(1)->Threads(4)->UseRealTime();

// 4 threads set their file at 1 kHz for 250 ms, changing the text every 10th call; the main loop writes. Counters:
// writes started per loop turn that wrote anything (at most one per file, so at most 4).
void BM_LoopWritesPerTurn(benchmark::State& state)
{
	setup(state);
	uint64_t turns = 0, writes = 0, sets = 0;
	for (auto _ : state) {
		std::atomic<bool> done{ false };
		std::atomic<uint64_t> calls{ 0 };
		std::vector<std::thread> threads;
		for (int i = 0; i < 4; ++i) {
			threads.emplace_back([&, i] {
				auto next = std::chrono::steady_clock::now();
				for (uint64_t n = 0; !done.load(); ++n) {
					g_api->set(quorix_api::Category::LOCAL, NAMES[i], [n](quorix::log::Stream& s) { render(s, n / 10); });
					++calls;
					next += std::chrono::milliseconds(1);
					std::this_thread::sleep_until(next);
				}
			});
		}
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
		uv_loop_t* loop = uv_default_loop();
		while (std::chrono::steady_clock::now() < end) {
			const uint64_t before = g_api->counter();
			uv_run(loop, UV_RUN_NOWAIT);
			const uint64_t started = g_api->counter() - before;
			if (started > 0) {
				++turns;
				writes += started;
				if (started > 4) state.SkipWithError("more than one write per file in one loop turn");
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		done = true;
		for (std::thread& t : threads) t.join();
		settle();
		sets += calls.load();
	}
	state.counters["sets"] = benchmark::Counter(static_cast<double>(sets));
	state.counters["writes"] = benchmark::Counter(static_cast<double>(writes));
	state.counters["writes_per_turn"] = benchmark::Counter(turns ? static_cast<double>(writes) / turns : 0.0);
	teardown(state);
}
BENCHMARK(BM_LoopWritesPerTurn)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// Cost of a log line on the writer's side: formatting in log::Stream (beside snprintf and std::ostringstream
// doing the same text) and the hand-over of finished lines to the logger's ring from several threads.
#include "log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>

namespace quorix {
static constexpr char log_category_prefix[] = "Bench ";
} // namespace quorix

using namespace quorix;

namespace {

hash sample_hash()
{
	hash h;
	for (int i = 0; i < 32; ++i) h.h[i] = static_cast<uint8_t>(i * 37);
	return h;
}

void BM_StreamFormat(benchmark::State& state)
{
	const hash h = sample_hash();
	uint64_t height = 3141592;
	char buf[1024];
	for (auto _ : state) {
		log::Stream s(buf);
		s << "new share at height " << height << ", id " << h << ", reward " << log::Amount{ 600000000000ULL + height } << ", " << log::Hashrate{ 123456789 };
		benchmark::DoNotOptimize(s.m_pos);
		++height;
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfFormat(benchmark::State& state)
{
	const hash h = sample_hash();
	uint64_t height = 3141592;
	char buf[1024];
	char hex[65];
	for (auto _ : state) {
		for (int i = 0; i < 32; ++i) snprintf(hex + i * 2, 3, "%02x", h.h[i]);
		const uint64_t amount = 600000000000ULL + height;
		const int n = snprintf(buf, sizeof(buf), "new share at height %llu, id %s, reward %llu.%012llu KAV, %.3f MH/s",
			static_cast<unsigned long long>(height), hex, static_cast<unsigned long long>(amount / 1000000000000ULL),
			static_cast<unsigned long long>(amount % 1000000000000ULL), 123456789 / 1e6);
		benchmark::DoNotOptimize(n);
		++height;
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_OstringstreamFormat(benchmark::State& state)
{
	const hash h = sample_hash();
	uint64_t height = 3141592;
	for (auto _ : state) {
		std::ostringstream s;
		s << "new share at height " << height << ", id " << to_hex(h) << ", reward " << (600000000000ULL + height) << ", " << 123456789;
		benchmark::DoNotOptimize(s.tellp());
		++height;
	}
	state.SetItemsProcessed(state.iterations());
}

// Whole log lines (header, timestamp, colours, message) into the ring of a running logger writing to
// /dev/null. Lines that find the ring full go nowhere (console off), as they would in production.
void BM_LogLineToRing(benchmark::State& state)
{
	if (state.thread_index() == 0) {
		log::start(false, true, "/dev/null");
	}
	const hash h = sample_hash();
	uint64_t height = 3141592;
	for (auto _ : state) {
		LOGINFO(1, "new share at height " << height << ", id " << h << ", reward " << log::Amount{ 600000000000ULL + height });
		++height;
	}
	state.SetItemsProcessed(state.iterations());
	if (state.thread_index() == 0) {
		log::stop();
	}
}

void BM_LogLineBelowVerbosity(benchmark::State& state)
{
	const hash h = sample_hash();
	for (auto _ : state) {
		LOGINFO(5, "detail " << h);
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_StreamFormat);
BENCHMARK(BM_SnprintfFormat);
BENCHMARK(BM_OstringstreamFormat);
BENCHMARK(BM_LogLineToRing)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogLineBelowVerbosity);

BENCHMARK_MAIN();

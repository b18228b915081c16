// The queue of waiting share checks, which every queued check passes through on the Stratum loop:
//   BM_CheckQueuePushPop/addresses: 4,096 checks spread over that many addresses pushed, then all popped (the lanes'
//   turns and per-address lists), beside BM_DequePushPop, a plain first-come deque of the same pointers: the
//   "vs_deque" counter is the queue's cost per check over the deque's.
//   BM_CheckQueueRankedPushPop: the same 4,096 checks through a lane of connections that have shown work (ordered by
//   rank), every rank a different one; BM_CheckQueueRankedPushOut: a full such lane giving up its lowest check for
//   one of higher rank, again and again (a spray from connections with a little work).
//   BM_CheckQueueLeave/addresses: one connection leaving while the lane is full: its address's checks taken out.
#include "stratum_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace quorix {
namespace {

using Queue = StratumServer::CheckQueue;
using Check = StratumServer::ShareCheck;

constexpr size_t CHECKS = 4096;

std::vector<std::unique_ptr<Check>> make_checks(size_t addresses)
{
	std::vector<std::unique_ptr<Check>> checks;
	for (size_t i = 0; i < CHECKS; ++i) {
		checks.emplace_back(new Check{});
		raw_ip& ip = checks.back()->m_rawIP;
		ip.data[10] = ip.data[11] = 0xFF;
		const uint32_t a = static_cast<uint32_t>(i % addresses);
		ip.data[12] = 10;
		ip.data[13] = static_cast<uint8_t>(a >> 16);
		ip.data[14] = static_cast<uint8_t>(a >> 8);
		ip.data[15] = static_cast<uint8_t>(a);
	}
	return checks;
}

double g_dequeNsPerCheck = 0.0;

void BM_DequePushPop(benchmark::State& state)
{
	const auto checks = make_checks(1);
	const auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		std::deque<Check*> q;
		for (const auto& c : checks) q.push_back(c.get());
		while (!q.empty()) {
			benchmark::DoNotOptimize(q.front());
			q.pop_front();
		}
	}
	const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
	g_dequeNsPerCheck = ns / static_cast<double>(state.iterations() * CHECKS);
	state.SetItemsProcessed(state.iterations() * CHECKS);
}
BENCHMARK(BM_DequePushPop);

void BM_CheckQueuePushPop(benchmark::State& state)
{
	const auto checks = make_checks(static_cast<size_t>(state.range(0)));
	const auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		Queue q;
		for (const auto& c : checks) {
			if (q.push(c.get(), Queue::SHARES)) {
				state.SkipWithError("refused");
				return;
			}
		}
		while (Check* c = q.pop()) {
			benchmark::DoNotOptimize(c);
		}
	}
	const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
		static_cast<double>(state.iterations() * CHECKS);
	state.SetItemsProcessed(state.iterations() * CHECKS);
	if (g_dequeNsPerCheck > 0.0) {
		state.counters["vs_deque"] = ns / g_dequeNsPerCheck;
	}
}
// 4,096 addresses is the lane's bound with one check each (a spray); 8 is a few busy addresses at their bound.
BENCHMARK(BM_CheckQueuePushPop)->Arg(8)->Arg(256)->Arg(4096);

void BM_CheckQueueRankedPushPop(benchmark::State& state)
{
	const auto checks = make_checks(CHECKS);
	for (size_t i = 0; i < CHECKS; ++i) {
		checks[i]->m_rank = (i * 2654435761u) % 1000003;
	}
	const auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		Queue q;
		for (const auto& c : checks) {
			if (q.push(c.get(), Queue::WORKED_CLAIMS)) {
				state.SkipWithError("refused");
				return;
			}
		}
		while (Check* c = q.pop()) {
			benchmark::DoNotOptimize(c);
		}
	}
	const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
		static_cast<double>(state.iterations() * CHECKS);
	state.SetItemsProcessed(state.iterations() * CHECKS);
	if (g_dequeNsPerCheck > 0.0) {
		state.counters["vs_deque"] = ns / g_dequeNsPerCheck;
	}
}
BENCHMARK(BM_CheckQueueRankedPushPop);

void BM_CheckQueueRankedPushOut(benchmark::State& state)
{
	auto checks = make_checks(CHECKS);
	Queue q;
	for (const auto& c : checks) {
		c->m_rank = 1000;
		q.push(c.get(), Queue::WORKED_CLAIMS);
	}
	Check extra{};
	Check* in = &extra;
	uint64_t rank = 1000;
	for (auto _ : state) {
		in->m_rank = ++rank;
		in = q.push(in, Queue::WORKED_CLAIMS);
		benchmark::DoNotOptimize(in);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckQueueRankedPushOut);

void BM_CheckQueueLeave(benchmark::State& state)
{
	const auto checks = make_checks(static_cast<size_t>(state.range(0)));
	Queue q;
	for (const auto& c : checks) q.push(c.get(), Queue::SHARES);
	const raw_ip key = Queue::address_key(checks[0]->m_rawIP);
	const Check* own = checks[0].get();
	for (auto _ : state) {
		// Takes one check and puts it back: the address stays in the queue, the lane stays full.
		std::vector<Check*> taken = q.take_if(&key, Queue::SHARES, [own](const Check& c) { return &c == own; });
		for (Check* c : taken) q.push(c, Queue::SHARES);
		benchmark::DoNotOptimize(taken.data());
	}
}
BENCHMARK(BM_CheckQueueLeave)->Arg(8)->Arg(4096);

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

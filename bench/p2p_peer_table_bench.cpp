// The peer table at its fullest: what one told address costs (a peer-list answer brings 16, the peer file
// thousands at start), what the upkeep's pick of a full outgoing set costs on every 2-second tick, and the proven
// pick alone, drawn by weight (a sort of the proven part).
#include "p2p_server_peer_table.h"

#include <benchmark/benchmark.h>

#include <random>
#include <unordered_set>

using namespace quorix;

namespace {

raw_ip address(uint32_t i)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = static_cast<uint8_t>(1 + (i % 200));
	ip.data[13] = static_cast<uint8_t>(i >> 3);
	ip.data[14] = static_cast<uint8_t>(i >> 11);
	ip.data[15] = static_cast<uint8_t>(i >> 19);
	return ip;
}

// Fills the table from many sources until it takes no more, with a proven part.
void fill(P2PPeerTable& table)
{
	PeerListEntry e;
	e.port = 37889;
	for (uint32_t i = 0; i < 200000; ++i) {
		e.addr = address(i);
		table.add(e, address(i * 7919 + 13), 0);
	}
	// Weights from 1 to the maximum, as a long run leaves them.
	for (uint32_t i = 200000; i < 201000; ++i) {
		table.add_proven(false, address(i), 37889, 1 + (i * 2654435761u) % P2PPeerTable::PROVEN_WEIGHT_MAX, 0);
	}
}

void BM_PeerTableInsertIntoFull(benchmark::State& state)
{
	P2PPeerTable table(1, 2);
	fill(table);
	PeerListEntry e;
	e.port = 37889;
	uint32_t i = 300000;
	for (auto _ : state) {
		e.addr = address(i);
		benchmark::DoNotOptimize(table.add(e, address(i * 31 + 5), 0));
		++i;
	}
	state.counters["entries"] = static_cast<double>(table.size());
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PeerTablePickFromFull(benchmark::State& state)
{
	P2PPeerTable table(1, 2);
	fill(table);
	std::mt19937_64 rng(1);
	for (auto _ : state) {
		// The upkeep's two picks: the proven part, then every group the table can give.
		std::unordered_set<uint64_t> groups;
		benchmark::DoNotOptimize(table.pick(SIZE_MAX, true, groups, rng, [](const PeerListEntry&) { return true; }));
		groups.clear();
		benchmark::DoNotOptimize(table.pick(SIZE_MAX, false, groups, rng, [](const PeerListEntry&) { return true; }));
	}
	state.counters["entries"] = static_cast<double>(table.size());
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PeerTableWeightedProvenPick(benchmark::State& state)
{
	P2PPeerTable table(1, 2);
	fill(table);
	std::mt19937_64 rng(1);
	for (auto _ : state) {
		// After a restart: the first few proven dials, by weight.
		std::unordered_set<uint64_t> groups;
		benchmark::DoNotOptimize(table.pick(5, true, groups, rng, [](const PeerListEntry&) { return true; }));
	}
	state.counters["proven"] = static_cast<double>(table.proven_count());
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_PeerTableInsertIntoFull);
BENCHMARK(BM_PeerTablePickFromFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerTableWeightedProvenPick)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

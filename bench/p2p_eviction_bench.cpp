// What one new connection costs at a full P2P server: it is tracked, the connection that gives way is chosen and
// removed. The full server holds n incoming connections from a flood over 64 network groups, a quarter of them past
// their handshake and one in eight with a new share; the cost per newcomer should grow with log n, not n.
#include "p2p_server_eviction.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace quorix;

namespace {

raw_ip flood_address(uint32_t i)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = 10;
	ip.data[13] = static_cast<uint8_t>(i % 64);
	ip.data[14] = static_cast<uint8_t>(i >> 8);
	ip.data[15] = static_cast<uint8_t>(i);
	return ip;
}

void BM_NewcomerAtAFullServer(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	// Ids are only compared: slots of one array stand for the connection objects.
	std::vector<char> slots(n + 1);
	P2PEviction ev;
	for (uint32_t i = 0; i < n; ++i) {
		ev.add(&slots[i], flood_address(i), 0);
		if ((i % 4) == 0) ev.on_handshake_done(&slots[i]);
		if ((i % 8) == 0) ev.on_useful(&slots[i], P2PEviction::Work::Share, 0);
	}

	// The newcomer takes the object of whoever gave way (maybe its own), so the server stays full.
	P2PEviction::Id free_id = &slots[n];
	uint32_t next = n;
	for (auto _ : state) {
		const P2PEviction::Id newcomer = free_id;
		ev.add(newcomer, flood_address(next++), 0);
		free_id = ev.choose_victim(newcomer);
		ev.remove(free_id, 0);
		benchmark::DoNotOptimize(free_id);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_NewcomerAtAFullServer)->Arg(450)->Arg(4500)->Arg(45000);

BENCHMARK_MAIN();

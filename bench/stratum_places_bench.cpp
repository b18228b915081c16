// Admission to the Stratum server's places, which every new connection passes through on the Stratum loop:
//   BM_PlacesNewcomerDuringAFlood/places: every place held by a flood from many addresses of one /16; each newcomer
//   from another network takes the place of one of them (admit, the giver removed, the newcomer added), and leaves
//   again. Its time per admission should stay flat from 1,024 places to 65,536 (the rules run in O(log n)).
//   BM_PlacesFarmComesBack/places: the same full server; a farm's rig comes back on its address's standing and
//   takes a protected place, then leaves.
//   BM_SetInsertErase/places: a std::set of that many keys, one key in and out: the "vs_set" counter of the two
//   above is their cost per admission over this.
#include "stratum_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

namespace quorix {
namespace {

raw_ip v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	raw_ip ip;
	ip.data[10] = ip.data[11] = 0xFF;
	ip.data[12] = a;
	ip.data[13] = b;
	ip.data[14] = c;
	ip.data[15] = d;
	return ip;
}

struct FullServer
{
	explicit FullServer(uint32_t n) : places(n)
	{
		for (uint32_t i = 0; i < n; ++i) {
			clients.emplace_back(new StratumServer::StratumClient());
			// A /16 holds 65,536 addresses: the flood's whole network is one group.
			clients.back()->m_addr = v4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
			places.add(clients.back()->m_addr, clients.back().get(), 1000);
		}
	}
	StratumPlaces places;
	std::vector<std::unique_ptr<StratumServer::StratumClient>> clients;
};

double g_setNsPerOp = 0;

void BM_SetInsertErase(benchmark::State& state)
{
	std::set<std::pair<uint32_t, raw_ip>> s;
	for (int64_t i = 0; i < state.range(0); ++i) s.insert({ 1, v4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)) });
	const raw_ip key = v4(10, 9, 9, 9);
	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		s.insert({ 1, key });
		s.erase({ 1, key });
	}
	g_setNsPerOp = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
}

template<bool farm>
void admissions(benchmark::State& state)
{
	FullServer s(static_cast<uint32_t>(state.range(0)));
	StratumServer::StratumClient newcomer;
	newcomer.m_addr = v4(10, 2, 0, 1);
	const StratumPlaces::Standing standing{ farm ? 1u : 0u, farm ? 1u << 30 : 0u };
	uint32_t next = 0;
	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		const StratumPlaces::Verdict v = s.places.admit(newcomer.m_addr, 1100, standing);
		if (!v.take || !v.evict) {
			state.SkipWithError("no place given");
			break;
		}
		s.places.remove(v.evict);
		s.places.add(newcomer.m_addr, &newcomer, 1100, v.protect_until);
		s.places.remove(&newcomer);
		// The giver comes back under another address of the flood's network, so the server stays full.
		v.evict->m_addr = v4(10, 1, 255, static_cast<uint8_t>(next++));
		s.places.add(v.evict->m_addr, v.evict, 1000);
	}
	const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
	if (g_setNsPerOp > 0) {
		state.counters["vs_set"] = ns / g_setNsPerOp;
	}
}

void BM_PlacesNewcomerDuringAFlood(benchmark::State& state) { admissions<false>(state); }
void BM_PlacesFarmComesBack(benchmark::State& state) { admissions<true>(state); }

BENCHMARK(BM_SetInsertErase)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_PlacesNewcomerDuringAFlood)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_PlacesFarmComesBack)->Arg(1024)->Arg(16384)->Arg(65536);

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

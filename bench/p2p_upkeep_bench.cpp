// The connection upkeep that runs on every 2-second tick of the P2P loop: copying the peer list, ageing it on the
// 30th tick and drawing candidates. "refused" makes every attempt fail to start (banned or pending addresses), so
// the tick walks the whole candidate list: the worst case; "accepted" stops after the out-peers budget of 10.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace quorix;

namespace {

SideChain& chain()
{
	static SideChain* c = [] {
		log::GLOBAL_LOG_LEVEL = 0;
		return new SideChain(nullptr, NetworkType::Mainnet);
	}();
	return *c;
}

// No listen address, so no loop thread: the benchmark's thread is the loop thread. Attempts are not dialled.
struct UpkeepServer : public P2PServer
{
	UpkeepServer(const Params& params, bool accept) : P2PServer(chain(), params), m_accept(accept) {}

	bool start_upkeep_connection(bool, const raw_ip&, int) override { return m_accept; }
	bool start_upkeep_connection(const std::string&, int) override { return m_accept; }

	void fill(size_t n)
	{
		MutexLock lock(m_peerListLock);
		m_peerTable.clear();
		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		for (size_t i = 0; i < n; ++i) {
			PeerListEntry e;
			e.addr.data[10] = 0xFF;
			e.addr.data[11] = 0xFF;
			e.addr.data[12] = 5;
			// Spread over 256 network groups, so that the table takes them in.
			e.addr.data[13] = static_cast<uint8_t>(i);
			e.addr.data[14] = static_cast<uint8_t>(i >> 8);
			e.addr.data[15] = static_cast<uint8_t>(i >> 16);
			e.port = 37889;
			e.last_seen = now;
			m_peerTable.add(e, e.addr, now);
		}
	}

	void tick(uint64_t t)
	{
		m_timerTicks = t;
		update_peer_connections();
	}

	bool m_accept;
};

void run(benchmark::State& state, bool accept)
{
	Params params;
	params.m_blockCache = false;
	params.m_dataDir = "/nonexistent-quorix-bench/";
	UpkeepServer server(params, accept);
	server.fill(static_cast<size_t>(state.range(0)));

	uint64_t t = 2;
	for (auto _ : state) {
		// Tick 1 of every 30 ages the list; the others only copy it. 10 is the isolated-node tick: skipped.
		if ((t % 10) == 0) {
			++t;
		}
		server.tick(t++);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_UpkeepTickRefused(benchmark::State& state) { run(state, false); }
void BM_UpkeepTickAccepted(benchmark::State& state) { run(state, true); }

} // namespace

BENCHMARK(BM_UpkeepTickRefused)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpkeepTickAccepted)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// The connection upkeep that runs on every 2-second tick of the P2P loop: copying the peer list, ageing it on the
// 30th tick and drawing candidates. "refused" makes every attempt fail to start (banned or pending addresses), so
// the tick walks the whole candidate list: the worst case; "accepted" stops after the out-peers budget of 10.
// "linked": the ten outgoing links are up, their addresses proven with records of this run, so the tick ranks the
// kept links by their addresses' records and dials nothing.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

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

	// Ten outgoing links up, handshaken, their addresses proven with a record of this run.
	void link(size_t n)
	{
		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		for (size_t i = 0; i < n; ++i) {
			m_links.emplace_back(static_cast<P2PClient*>(create_client()));
			P2PClient* c = m_links.back().get();
			c->m_owner = this;
			c->m_addr.data[10] = 0xFF;
			c->m_addr.data[11] = 0xFF;
			c->m_addr.data[12] = 6;
			c->m_addr.data[13] = static_cast<uint8_t>(i + 1);
			c->m_port = 37889;
			c->m_handshakeDone = true;
			c->m_remoteListenPort = 37889;
			c->m_connectedAt = now;
			c->m_prev = m_connectedClients;
			c->m_next = m_connectedClients->m_next;
			m_connectedClients->m_next->m_prev = c;
			m_connectedClients->m_next = c;
			MutexLock lock(m_peerListLock);
			for (uint64_t m = 0; m <= i; ++m) {
				m_peerTable.mark_proven(false, c->m_addr, c->m_port, now - 60 * (m + 1));
			}
		}
		m_numConnections += static_cast<uint32_t>(n);
	}

	~UpkeepServer() override
	{
		for (const std::unique_ptr<P2PClient>& c : m_links) {
			c->m_prev->m_next = c->m_next;
			c->m_next->m_prev = c->m_prev;
			c->m_owner = nullptr;
		}
		m_numConnections -= static_cast<uint32_t>(m_links.size());
	}

	bool m_accept;
	std::vector<std::unique_ptr<P2PClient>> m_links;
};

void run(benchmark::State& state, bool accept, size_t links = 0)
{
	Params params;
	params.m_blockCache = false;
	params.m_dataDir = "/nonexistent-quorix-bench/";
	UpkeepServer server(params, accept);
	server.fill(static_cast<size_t>(state.range(0)));
	server.link(links);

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
void BM_UpkeepTickLinked(benchmark::State& state) { run(state, true, 10); }

} // namespace

BENCHMARK(BM_UpkeepTickRefused)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpkeepTickAccepted)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpkeepTickLinked)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

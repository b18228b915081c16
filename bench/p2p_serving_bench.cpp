// What the serving budgets cost the P2P loop: the check and the payment of one request with n sources known; the same
// for an earning source past the spent budget of all peers; a request that waits in its peer's queue and is answered
// at the tick; a new source's first answer when the table is full of sources that all owe (the worst case: a flood
// from ever new addresses); the timer's estimate of the chain's bytes over a main-chain side chain (4,337 shares); a
// serve pass over 64, 256 and 460 waiting peers (the line built from their levels, and one answer); and, in simulated
// time on the real budgets and order, what a newcomer's catch-up gets beside a crowd of askers of one /16, one IPv6
// /48 or as many /16s as it has addresses (counters: the seconds its catch-up took, the part of it done, its part of
// what was served meanwhile); and the same with real nodes on loopback: an empty node syncs from a node whose server
// budget a crowd of 64 or 256 askers keeps spent.
#include "log.h"
#include "p2p_server.h"
#include "p2p_server_serving.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/p2p_share_nodes.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;

namespace {

P2PServing::Source source(uint32_t i)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = 10;
	memcpy(ip.data + 13, &i, 3);
	return P2PServing::address_source(ip);
}

// A request of each of n sources in turn: checked, then paid.
void check_and_pay(benchmark::State& state, P2PServing& s, uint32_t n)
{
	uint64_t now = 0;
	uint32_t next = 0;
	for (auto _ : state) {
		const P2PServing::Source src = source(next++ % n);
		now += 10;
		benchmark::DoNotOptimize(s.check(src, now));
		s.pay(src, 450, now);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ServingRequest(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	for (uint32_t i = 0; i < n; ++i) {
		s.pay(source(i), 1000, 0);
	}
	check_and_pay(state, s, n);
}

// Past the server's budget: the earned table is asked, and the answer paid into the earners' budget too.
void BM_ServingEarnedRequest(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	s.pay(source(n), s.server_budget() * 1000, 0);
	for (uint32_t i = 0; i < n; ++i) {
		s.note_earned(source(i), 0);
		s.pay(source(i), 1000, 0);
	}
	check_and_pay(state, s, n);
}

// A BLOCK_REQUEST into its peer's queue, and out of it with the check that lets it go.
void BM_ServingQueuedRequest(benchmark::State& state)
{
	P2PServing s;
	// Room for any run: every request is let go.
	s.set_chain_bytes(UINT64_C(1) << 40);
	P2PServing::RequestQueue queue;
	uint8_t id[32] = {};
	uint64_t now = 0;
	for (auto _ : state) {
		++id[0];
		queue.push(3, id, sizeof(id));
		now += 10;
		if (s.check(source(0), now) == P2PServing::Verdict::Serve) {
			const P2PServing::RequestQueue::Request r = queue.front();
			queue.pop();
			benchmark::DoNotOptimize(r.payload[0]);
			s.pay(source(0), 450, now);
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ServingNewSourceAtAFullTable(benchmark::State& state)
{
	P2PServing s;
	s.set_chain_bytes(200 * 1000 * 1000);
	uint32_t next = 0;
	for (; next < P2PServing::MAX_SOURCES; ++next) {
		s.pay(source(next), 1000000 + next, 0);
	}
	for (auto _ : state) {
		s.pay(source(next), 1000000 + next, 0);
		++next;
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.counters["sources"] = static_cast<double>(s.sources());
}

// The side chain of the main chain as the node keeps it: its prune depth in shares (outputs left out: the estimate
// reads their count only).
void BM_ChainBytesEachTick(benchmark::State& state)
{
	test::TestSideChain sc;
	test::ShareFactory f(*sc.chain, sc.host);
	const std::vector<PoolBlock*> chain = f.build_chain(static_cast<size_t>(state.range(0)), 1, false);
	for (auto _ : state) {
		uint64_t bytes = 0;
		{
			ReadLock lock(*sc.chain->index_lock());
			for (const auto& it : sc.chain->blocks_by_id()) {
				bytes += P2PServing::estimated_share_bytes(*it.second);
			}
		}
		benchmark::DoNotOptimize(bytes);
	}
	state.counters["shares"] = static_cast<double>(chain.size());
}

// n peers wait (sources of 256 /16s, each took something); the server's budget has room for one answer: the line is
// built from their levels and the least taken one is answered, as a pass does when a request comes in with room.
void BM_ServingPass(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	// Room for any run.
	s.set_chain_bytes(UINT64_C(1) << 40);
	for (uint32_t i = 0; i < n; ++i) {
		s.pay(source(i), 100000 + i, 0);
	}
	std::vector<int> peers(n);
	P2PServing::WaitLine<int> line;
	line.reserve(n);
	uint64_t now = 0;
	for (auto _ : state) {
		now += 10;
		line.clear();
		for (uint32_t i = 0; i < n; ++i) {
			line.add(s, &peers[i], source(i), i, now);
		}
		const size_t i = line.next(s, now);
		const uint32_t who = static_cast<uint32_t>(line[i].peer - peers.data());
		s.pay(source(who), 450, now);
		line.paid(s, i, 450, now);
		benchmark::DoNotOptimize(line[i].source_taken);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each further answer of a pass once its line is built (the next one picked, the levels of the answered one raised).
void BM_ServingPassAnswer(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	P2PServing s;
	s.set_chain_bytes(UINT64_C(1) << 40);
	std::vector<int> peers(n);
	P2PServing::WaitLine<int> line;
	for (uint32_t i = 0; i < n; ++i) {
		s.pay(source(i), 100000 + i, 0);
		line.add(s, &peers[i], source(i), i, 0);
	}
	for (auto _ : state) {
		const size_t i = line.next(s, 0);
		const uint32_t who = static_cast<uint32_t>(line[i].peer - peers.data());
		s.pay(source(who), 450, 0);
		line.paid(s, i, 450, 0);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A crowd of askers, each with a request always waiting (BLOCK_ANCESTORS of 512 ids, 16,419 bytes), takes the
// server's budget from t = 0; at 600 s an empty node arrives and catches up the chain (its ancestors, 512 ids an
// answer, then every share), its next request waiting as soon as the last is answered. A pass every 100 ms of
// simulated time serves the waiting requests in the node's order on the real budgets.
enum CrowdKind { ONE_16, ONE_48, MANY_16 };

P2PServing::Source crowd_source(CrowdKind kind, uint32_t i)
{
	raw_ip ip;
	if (kind == ONE_48) {
		// 2001:db8:5:i::1
		ip.data[0] = 0x20;
		ip.data[1] = 0x01;
		ip.data[2] = 0x0d;
		ip.data[3] = 0xb8;
		ip.data[5] = 5;
		ip.data[6] = static_cast<uint8_t>(i >> 8);
		ip.data[7] = static_cast<uint8_t>(i);
		ip.data[15] = 1;
		return P2PServing::address_source(ip);
	}
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = (kind == ONE_16) ? 10 : static_cast<uint8_t>(1 + i / 256);
	ip.data[13] = (kind == ONE_16) ? 1 : static_cast<uint8_t>(i);
	ip.data[14] = (kind == ONE_16) ? static_cast<uint8_t>(i >> 8) : 0;
	ip.data[15] = (kind == ONE_16) ? static_cast<uint8_t>(i) : 1;
	return P2PServing::address_source(ip);
}

struct CatchUp
{
	double seconds = 0;
	// What the newcomer got, and all peers, from its arrival to the end of its catch-up (or of the hour).
	uint64_t got = 0;
	uint64_t all = 0;
	uint64_t need = 0;
};

CatchUp newcomer_beside_a_crowd(CrowdKind kind, uint32_t n, uint64_t shares, uint64_t share_bytes, bool crowd_earns)
{
	constexpr uint64_t S = 1000000;
	constexpr uint64_t STEP = 100000;
	constexpr uint64_t ARRIVAL = 600 * S;
	constexpr uint64_t LIMIT = 3600 * S;
	constexpr uint64_t CROWD_ANSWER = 35 + 32 * 512;

	P2PServing s;
	s.set_chain_bytes(shares * share_bytes);
	std::vector<P2PServing::Source> sources;
	for (uint32_t i = 0; i < n; ++i) {
		sources.push_back(crowd_source(kind, i));
	}
	raw_ip fresh;
	fresh.data[10] = 0xFF;
	fresh.data[11] = 0xFF;
	fresh.data[12] = 192;
	fresh.data[14] = 2;
	fresh.data[15] = 1;
	sources.push_back(P2PServing::address_source(fresh));

	// The newcomer's answers: the parent line's ids, 512 an answer, then the shares (5 bytes of header each).
	std::vector<uint64_t> answers;
	for (uint64_t left = shares; left > 0;) {
		const uint64_t k = std::min<uint64_t>(left, 512);
		answers.push_back(35 + 32 * k);
		left -= k;
	}
	answers.insert(answers.end(), shares, share_bytes + 5);
	CatchUp r;
	for (uint64_t a : answers) {
		r.need += a;
	}

	std::vector<int> peers(sources.size());
	P2PServing::WaitLine<int> line;
	line.reserve(sources.size());
	size_t next_answer = 0;
	const uint64_t t0 = 1000 * S;
	for (uint64_t t = t0; t < t0 + ARRIVAL + LIMIT; t += STEP) {
		const bool arrived = t >= t0 + ARRIVAL;
		const bool waits = arrived && (next_answer < answers.size());
		if (arrived && !waits) {
			break;
		}
		line.clear();
		for (uint32_t i = 0; i < n; ++i) {
			// Relaying the pool's shares, which any relay does.
			if (crowd_earns) {
				s.note_earned(sources[i], t);
			}
			line.add(s, &peers[i], sources[i], i, t);
		}
		if (waits) {
			line.add(s, &peers[n], sources[n], n, t);
		}
		for (size_t i; (i = line.next(s, t)) < line.size();) {
			const size_t who = static_cast<size_t>(line[i].peer - peers.data());
			const uint64_t bytes = (who == n) ? answers[next_answer] : CROWD_ANSWER;
			s.pay(sources[who], bytes, t);
			line.paid(s, i, bytes, t);
			r.all += arrived ? bytes : 0;
			if (who == n) {
				r.got += bytes;
				if (++next_answer == answers.size()) {
					r.seconds = static_cast<double>(t - t0 - ARRIVAL) / S;
					line.remove(i);
				}
			}
		}
	}
	if (next_answer < answers.size()) {
		r.seconds = static_cast<double>(LIMIT) / S;
	}
	return r;
}

// Args: the crowd's kind (0: one /16, 1: one IPv6 /48, 2: a /16 each), its addresses, the chain (0: 450 shares of
// 329 bytes, 0.15 MB as in the flood runs; 1: a full main-chain window, 4,337 shares of 40 KB), whether the crowd
// earns (relays shares: served past the server's budget within the earners'). Counters: the seconds the catch-up
// took (3,600: not done in the hour), the part of it done, the newcomer's part of all that was served meanwhile.
void BM_NewcomerBesideACrowd(benchmark::State& state)
{
	const CrowdKind kind = static_cast<CrowdKind>(state.range(0));
	const uint32_t n = static_cast<uint32_t>(state.range(1));
	const bool main_chain = state.range(2) != 0;
	CatchUp r;
	for (auto _ : state) {
		r = newcomer_beside_a_crowd(kind, n, main_chain ? 4337 : 450, main_chain ? 40000 : 329, state.range(3) != 0);
	}
	state.counters["catch_up_s"] = r.seconds;
	state.counters["done"] = static_cast<double>(r.got) / static_cast<double>(r.need);
	state.counters["its_part"] = static_cast<double>(r.got) / static_cast<double>(r.all);
}

// Node A holds 600 shares (window 200, about 450 bytes a share: 0.27 MB); a crowd of askers past their handshake, from
// 127.0.x.y (one /16) or 127.i.0.2 (a /16 each), each asks for the tip's 512 ancestors 8 at a time, the next 8 once
// the last are answered, from the start on. Once the crowd has spent A's server budget, an empty node B dials A and
// catches up the ~460 shares its side chain keeps. B dials from 127.0.0.1, where A takes it for a hidden service: a
// source of its own in the group of hidden peers, which it has to itself here, as a newcomer from a network of its
// own is. Counters: the seconds from the dial until B's tip is A's (120: not within two minutes), the shares B holds
// then, the bytes the crowd got meanwhile.
constexpr char CROWD_CONFIG[] = "{\"name\":\"bench-crowd\",\"pplns_window\":200,\"block_time\":10}";

class Crowd
{
public:
	Crowd(test::Node& node, uint32_t n, bool own_16s, const hash& tip) : m_tip(tip)
	{
		for (uint32_t i = 0; i < n; ++i) {
			const std::string source = own_16s ? ("127." + std::to_string(i) + ".0.2") : ("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200));
			std::unique_ptr<test::P2PTestPeer> peer(new test::P2PTestPeer(node.server->consensus_id(), 50000 + i));
			if (test::ready_peer(*peer, node.port(), source.c_str(), P2PServer::PROTOCOL_VERSION)) {
				m_peers.push_back(std::move(peer));
			}
		}
		m_in.resize(m_peers.size());
		m_pending.assign(m_peers.size(), 0);
		m_thread = std::thread([this]() { run(); });
	}
	~Crowd()
	{
		m_stop = true;
		m_thread.join();
	}
	size_t size() const { return m_peers.size(); }
	uint64_t bytes() const { return m_bytes.load(); }

private:
	void run()
	{
		std::vector<pollfd> fds(m_peers.size());
		while (!m_stop.load()) {
			for (size_t i = 0; i < m_peers.size(); ++i) {
				if (m_pending[i] == 0) {
					std::vector<uint8_t> out;
					for (int k = 0; k < 8; ++k) {
						out.push_back(12);
						out.insert(out.end(), m_tip.h, m_tip.h + HASH_SIZE);
						out.push_back(0);
						out.push_back(2);
					}
					if (m_peers[i]->send(out)) {
						m_pending[i] = 8;
					}
				}
				fds[i] = pollfd{ m_peers[i]->fd(), POLLIN, 0 };
			}
			if (poll(fds.data(), fds.size(), 50) <= 0) {
				continue;
			}
			for (size_t i = 0; i < m_peers.size(); ++i) {
				if (!(fds[i].revents & POLLIN)) {
					continue;
				}
				char buf[65536];
				const ssize_t k = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
				if (k <= 0) {
					continue;
				}
				m_bytes += static_cast<uint64_t>(k);
				std::string& in = m_in[i];
				in.append(buf, static_cast<size_t>(k));
				size_t at = 0;
				for (size_t m; (at < in.size()) && ((m = test::p2p_message_size(reinterpret_cast<const uint8_t*>(in.data()) + at, in.size() - at)) != 0) && (m != SIZE_MAX); at += m) {
					if ((in[at] == 13) && m_pending[i]) {
						--m_pending[i];
					}
				}
				in.erase(0, at);
			}
		}
	}

	hash m_tip;
	std::vector<std::unique_ptr<test::P2PTestPeer>> m_peers;
	std::vector<std::string> m_in;
	std::vector<uint32_t> m_pending;
	std::thread m_thread;
	std::atomic<bool> m_stop{ false };
	std::atomic<uint64_t> m_bytes{ 0 };
};

void BM_NodeCatchUpBesideACrowd(benchmark::State& state)
{
	const uint32_t n = static_cast<uint32_t>(state.range(0));
	const bool own_16s = state.range(1) != 0;
	log::GLOBAL_LOG_LEVEL = 0;
	double seconds = 0;
	size_t shares = 0, crowd = 0;
	uint64_t crowd_bytes = 0;
	for (auto _ : state) {
		test::Node a(nullptr, CROWD_CONFIG);
		test::ChainBuilder builder(a);
		test::grow_recent_chain(a, builder, 600);
		a.start();
		Crowd c(a, n, own_16s, a.tip_id());
		crowd = c.size();
		auto spent = [&]() {
			bool s = false;
			a.server->on_loop([&]() { s = a.server->serving().server_room(static_cast<uint64_t>(steady_microseconds())) <= 0; });
			return s;
		};
		test::wait_until(spent, 60000);

		test::Node b(&a.host, CROWD_CONFIG);
		b.start();
		const uint64_t before = c.bytes();
		const uint64_t started = test::wall_ms();
		b.server->connect_to("127.0.0.1", a.port());
		const bool synced = test::wait_until([&]() { return b.tip_id() == a.tip_id(); }, 120000);
		seconds = synced ? static_cast<double>(test::wall_ms() - started) / 1000 : 120;
		crowd_bytes = c.bytes() - before;
		ReadLock lock(*b.chain->index_lock());
		shares = b.chain->blocks_by_id().size();
	}
	state.counters["catch_up_s"] = seconds;
	state.counters["shares"] = static_cast<double>(shares);
	state.counters["crowd"] = static_cast<double>(crowd);
	state.counters["crowd_MB_meanwhile"] = static_cast<double>(crowd_bytes) / 1e6;
}

} // namespace

BENCHMARK(BM_ServingRequest)->Arg(1)->Arg(450)->Arg(4096);
BENCHMARK(BM_ServingEarnedRequest)->Arg(1)->Arg(60)->Arg(static_cast<int64_t>(P2PServing::MAX_EARNED_SOURCES));
BENCHMARK(BM_ServingQueuedRequest);
BENCHMARK(BM_ServingNewSourceAtAFullTable);
BENCHMARK(BM_ChainBytesEachTick)->Arg(4337)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServingPass)->Arg(64)->Arg(256)->Arg(460);
BENCHMARK(BM_ServingPassAnswer)->Arg(64)->Arg(256)->Arg(460);
BENCHMARK(BM_NewcomerBesideACrowd)
	->ArgsProduct({ { ONE_16, ONE_48, MANY_16 }, { 64, 256 }, { 0, 1 }, { 0 } })
	->Args({ ONE_16, 64, 0, 1 })
	->Args({ ONE_16, 256, 0, 1 })
	->Args({ ONE_16, 256, 1, 1 })
	->Iterations(1)
	->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeCatchUpBesideACrowd)->ArgsProduct({ { 64, 256 }, { 0, 1 } })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();

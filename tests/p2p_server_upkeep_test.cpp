// Connection upkeep: the outgoing budgets (clear net, onion, I2P), idle and silent peers, ageing of the peer list,
// the isolated-node warning, the daemon's peer list, and connections to given addresses over real loopback sockets.
#include "p2p_server.h"
#include "onion_address.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;

const char CHAIN_CONFIG[] = "{\"name\":\"upkeep-test\",\"pplns_window\":60,\"block_time\":10}";

using Chain = TestSideChain;

Chain& chain()
{
	static Chain* c = new Chain(CHAIN_CONFIG);
	return *c;
}

// The steady clock stands still at a chosen second while a test needs exact ages.
std::atomic<int64_t> g_frozenSeconds{ 0 };
int64_t frozen_clock() { return g_frozenSeconds.load() * 1000000; }

struct FrozenClock
{
	explicit FrozenClock(int64_t seconds) { set(seconds); set_steady_clock_override(frozen_clock); }
	~FrozenClock() { set_steady_clock_override(nullptr); }
	void set(int64_t seconds) { g_frozenSeconds = seconds; }
};

struct UpkeepServer : public P2PTestServer
{
	// The test runs the upkeep itself, at the ticks it chooses: the server's own timer is stopped.
	UpkeepServer(SideChain& side_chain, const Params& params, SideChainHost* node = nullptr) : P2PTestServer(side_chain, params, node)
	{
		on_loop([this]() { uv_timer_stop(&m_timer); });
	}
	~UpkeepServer() override { shutdown(); }

	using P2PServer::m_timerTicks;
	using P2PServer::m_onionSeedKeys;
	using P2PServer::m_i2pSeedKeys;
	using P2PServer::m_monerodPeerList;
	using P2PServer::m_hadGoodPeer;
	using P2PServer::m_poolNetworkReached;
	using P2PServer::m_peerlessSince;
	using P2PServer::m_operatorPeers;
	using P2PServer::m_lostPeers;
	using P2PServer::LostPeer;
	using P2PServer::m_lastStaleAttemptAt;
	using P2PServer::longest_record_links;
	using P2PServer::m_lastPeerShareAt;
	using P2PServer::m_rotatedOut;
	using P2PServer::m_lastRunAnchors;
	using P2PServer::m_peerTable;
	using P2PServer::m_peerListLock;
	using P2PServer::remember_lost_peer;
	using P2PServer::quietest_outgoing;
	using P2PServer::m_reachedBackAt;
	using P2PServer::redial_lost_peers;
	using P2PServer::watch_own_shares;
	using TCPServer::m_numConnections;
	using TCPServer::m_numIncomingConnections;
	using TCPServer::m_connectingClients;
	using TCPServer::m_connectedClients;

	// While set, attempts are recorded ("ip:port" or "host:port") instead of dialled; with m_dialToo as well, they
	// are dialled and those that started are recorded. A dial to an address in m_failAtOnce fails at once (no route,
	// a firewall's reject), recorded in m_failedAtOnce.
	bool m_record = false;
	bool m_dialToo = false;
	std::vector<std::string> m_attempts;
	std::set<std::string> m_failAtOnce;
	std::vector<std::string> m_failedAtOnce;

	bool start_upkeep_connection(bool is_v6, const raw_ip& addr, int port) override
	{
		if (!m_record) {
			return P2PServer::start_upkeep_connection(is_v6, addr, port);
		}
		char ip[64] = {};
		inet_ntop(is_v6 ? AF_INET6 : AF_INET, is_v6 ? addr.data : addr.data + 12, ip, sizeof(ip));
		const std::string text = std::string(ip) + ':' + std::to_string(port);
		if (m_failAtOnce.count(text)) {
			m_failedAtOnce.push_back(text);
			return false;
		}
		if (m_dialToo && !P2PServer::start_upkeep_connection(is_v6, addr, port)) {
			return false;
		}
		m_attempts.push_back(text);
		return true;
	}

	bool start_upkeep_connection(const std::string& host, int port) override
	{
		if (!m_record) {
			return P2PServer::start_upkeep_connection(host, port);
		}
		m_attempts.push_back(host + ':' + std::to_string(port));
		return true;
	}

	void set_peer_list(const std::vector<PeerListEntry>& list)
	{
		MutexLock lock(m_peerListLock);
		m_peerTable.clear();
		for (const PeerListEntry& e : list) {
			EXPECT_EQ(m_peerTable.add(e, e.addr, e.last_seen), P2PPeerTable::Added::New);
		}
	}

	// One upkeep at the clock's second with this many outgoing links standing in as up (the rest of the limit free).
	void run_with_outgoing_up(uint32_t up)
	{
		ASSERT_TRUE(on_loop([this, up]() {
			const uint32_t saved = m_numConnections.load();
			m_numConnections = m_numIncomingConnections.load() + up;
			m_timerTicks = 2;
			update_peer_connections();
			m_numConnections = saved;
		}));
	}

	// One upkeep run on the loop thread at the given tick.
	void run(uint64_t tick)
	{
		ASSERT_TRUE(on_loop([this, tick]() {
			m_timerTicks = tick;
			update_peer_connections();
		}));
	}
};

// Every server listens (its loop runs the test's work) and has an empty data directory of its own.
Params upkeep_params()
{
	static std::vector<std::unique_ptr<TempDir>> dirs;
	dirs.emplace_back(new TempDir("upkeep"));
	Params p;
	p.m_blockCache = false;
	p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	p.set_data_dir(dirs.back()->path());
	return p;
}

PeerListEntry entry(const char* ip, int port, uint64_t last_seen = 0)
{
	PeerListEntry e;
	e.addr = ipv4(ip);
	e.port = port;
	e.last_seen = last_seen;
	return e;
}

// n addresses of n /16s (60.i.0.1) at the chain's default port: what the picks may take a free place with.
std::vector<PeerListEntry> table_of(int n, uint64_t last_seen)
{
	std::vector<PeerListEntry> v;
	for (int i = 0; i < n; ++i) {
		v.push_back(entry(("60." + std::to_string(i) + ".0.1").c_str(), 37889, last_seen));
	}
	return v;
}

std::vector<PeerListEntry> public_entries(size_t n, uint64_t last_seen)
{
	std::vector<PeerListEntry> v;
	for (size_t i = 0; i < n; ++i) {
		// One a network group: the upkeep dials at most one of each.
		v.push_back(entry(("5." + std::to_string(i + 1) + ".7.1").c_str(), 1000 + static_cast<int>(i), last_seen));
	}
	return v;
}

hash key(uint8_t i)
{
	hash h;
	h.h[0] = i;
	h.h[31] = 0x5A;
	return h;
}

size_t count_ending(const std::vector<std::string>& v, const std::string& suffix)
{
	return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&suffix](const std::string& s) {
		return (s.size() >= suffix.size()) && (s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0);
	}));
}

} // namespace

// A loopback listener whose accept queue is full and never taken from: a dial to it stays on its way (its SYNs are
// dropped) for as long as a test runs, as a dial to an address that does not answer does. The listener and the
// connections that fill its queue are closed with the object.
struct Blackhole
{
	explicit Blackhole(const char* ip)
	{
		m_listen = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		inet_pton(AF_INET, ip, &a.sin_addr);
		if ((bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) || (listen(m_listen, 0) != 0)) {
			return;
		}
		socklen_t len = sizeof(a);
		getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
		m_port = ntohs(a.sin_port);
		// The queue fills with the first connections; the last ones stay on their way.
		for (int i = 0; i < 3; ++i) {
			const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
			connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
			m_fill.push_back(fd);
		}
	}
	~Blackhole()
	{
		for (int fd : m_fill) ::close(fd);
		::close(m_listen);
	}
	int m_listen = -1;
	int m_port = 0;
	std::vector<int> m_fill;
};

// Dials on their way count against the outgoing limit as links that are up do: a dial to an address that does not
// answer takes longer than a tick, and counting only the links that are up would dial the whole budget again at
// every tick and hold more links than the limit once they connect.
TEST(P2PUpkeep, DialsOnTheirWayCountAgainstTheLimit)
{
	Params p = upkeep_params();
	p.m_maxOutgoingPeers = 10;
	UpkeepServer server(*chain().chain, p);
	server.set_peer_list(public_entries(30, static_cast<uint64_t>(steady_seconds())));
	const char* ips[] = { "127.0.0.21", "127.0.0.22", "127.0.0.23" };
	std::vector<std::unique_ptr<Blackhole>> holes;
	for (const char* ip : ips) {
		holes.emplace_back(new Blackhole(ip));
		ASSERT_GT(holes.back()->m_port, 0);
		const int port = holes.back()->m_port;
		ASSERT_TRUE(server.on_loop([&]() { ASSERT_TRUE(server.connect_to_peer(false, ip, port)); }));
	}
	size_t pending = 0;
	ASSERT_TRUE(server.on_loop([&]() { pending = server.m_connectingClients.size(); }));
	ASSERT_EQ(pending, 3u);

	server.m_record = true;
	server.run(2);
	EXPECT_EQ(server.m_attempts.size(), 7u);
	// They were still on their way when the tick counted them.
	ASSERT_TRUE(server.on_loop([&]() { pending = server.m_connectingClients.size(); }));
	EXPECT_EQ(pending, 3u);
}

// How many attempts one tick starts: established outgoing connections use up the clear-net budget, incoming ones
// do not; a Tor or I2P proxy takes half of it for hidden peers (which count against the clear net of the same tick),
// and without clear net the whole of it.
TEST(P2PUpkeep, OutgoingBudgets)
{
	struct Row
	{
		const char* proxy;
		bool no_clearnet;
		uint32_t out_peers;
		uint32_t connections;
		uint32_t incoming;
		size_t onion_keys;
		size_t i2p_keys;
		size_t hidden;
		size_t clear;
	};
	const Row rows[] = {
		{ "", false, 10, 0, 0, 0, 0, 0, 10 },
		{ "", false, 10, 5, 2, 0, 0, 0, 7 },
		{ "", false, 5, 0, 0, 0, 0, 0, 10 },
		{ "", true, 10, 0, 0, 0, 0, 0, 0 },
		{ "127.0.0.1:9050", false, 10, 0, 0, 8, 0, 5, 5 },
		{ "127.0.0.1:9050", true, 10, 0, 0, 12, 0, 10, 0 },
		{ "127.0.0.1:9050", true, 10, 0, 0, 3, 0, 3, 0 },
		{ "127.0.0.1:4447", true, 10, 0, 0, 0, 12, 10, 0 },
		{ "127.0.0.1:4447", false, 20, 0, 0, 0, 3, 3, 17 },
		{ "127.0.0.1:1080", false, 10, 0, 0, 8, 8, 0, 10 },
	};

	for (const Row& r : rows) {
		SCOPED_TRACE(std::string(r.proxy) + " no_clearnet=" + std::to_string(r.no_clearnet) + " out=" + std::to_string(r.out_peers) +
			" connections=" + std::to_string(r.connections));
		Params p = upkeep_params();
		p.m_socks5Proxy = r.proxy;
		p.m_noClearnetP2P = r.no_clearnet;
		p.m_maxOutgoingPeers = r.out_peers;
		UpkeepServer server(*chain().chain, p);
		server.m_record = true;
		server.set_peer_list(public_entries(30, static_cast<uint64_t>(steady_seconds())));
		for (size_t i = 0; i < r.onion_keys; ++i) {
			server.m_onionSeedKeys.push_back(key(static_cast<uint8_t>(i)));
		}
		for (size_t i = 0; i < r.i2p_keys; ++i) {
			server.m_i2pSeedKeys.push_back(key(static_cast<uint8_t>(100 + i)));
		}

		ASSERT_TRUE(server.on_loop([&]() {
			const uint32_t saved = server.m_numConnections.load();
			const uint32_t saved_incoming = server.m_numIncomingConnections.load();
			server.m_numConnections = r.connections;
			server.m_numIncomingConnections = r.incoming;
			server.m_timerTicks = 2;
			server.update_peer_connections();
			server.m_numConnections = saved;
			server.m_numIncomingConnections = saved_incoming;
		}));

		const size_t onion = count_ending(server.m_attempts, ".onion:27889");
		const size_t i2p = count_ending(server.m_attempts, ".b32.i2p:27889");
		EXPECT_EQ(onion + i2p, r.hidden);
		EXPECT_EQ(server.m_attempts.size() - onion - i2p, r.clear);
		// Each address is tried once per tick.
		std::vector<std::string> sorted = server.m_attempts;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
		if (r.onion_keys && (r.onion_keys == r.hidden)) {
			EXPECT_NE(std::find(server.m_attempts.begin(), server.m_attempts.end(), make_onion_address(key(0)) + ":27889"), server.m_attempts.end()) << "all keys tried";
		}
	}
}

// Without a good peer the daemon's list is scanned 25 addresses a tick, most recently seen first, and the budget
// becomes the whole candidate list. The isolated-node check comes every 10th tick (this process is mainnet); a node
// with no peers configured is alone by design and gets one warning for good, never the error.
TEST(P2PUpkeep, IsolatedNodeScansTheDaemonList)
{
	UpkeepServer server(*chain().chain, upkeep_params());
	server.m_record = true;
	for (int i = 0; i < 30; ++i) {
		server.m_monerodPeerList.push_back(entry(("8.8.4." + std::to_string(i + 1)).c_str(), 27889, 100 + i));
	}

	LogCapture log;
	server.run(11);
	EXPECT_TRUE(log.wait_for("Scanning monerod peers, 30 left"));
	EXPECT_EQ(server.m_attempts.size(), 25u);
	ASSERT_EQ(server.m_monerodPeerList.size(), 5u);
	EXPECT_EQ(server.m_monerodPeerList.back().last_seen, 104u);
	EXPECT_NE(std::find(server.m_attempts.begin(), server.m_attempts.end(), "8.8.4.30:27889"), server.m_attempts.end());

	server.run(12);
	EXPECT_TRUE(log.wait_for("Scanning monerod peers, 5 left"));
	EXPECT_EQ(server.m_attempts.size(), 30u);
	EXPECT_TRUE(server.m_monerodPeerList.empty());

	server.run(20);
	EXPECT_TRUE(log.wait_for("no connections to other quorix nodes: none are configured"));
	for (uint64_t tick : { 21, 29, 30, 40, 50 }) {
		server.run(tick);
	}
	log.stop();
	EXPECT_EQ(log.count("no connections to other quorix nodes"), 1u);
	EXPECT_EQ(log.count("ERROR"), 0u) << log.text();
	EXPECT_FALSE(server.had_good_peer());
}

// A node with peers to reach that reaches none gets the error once, not on every check.
TEST(P2PUpkeep, IsolatedNodeWithPeersLogsTheErrorOnce)
{
	UpkeepServer server(*chain().chain, upkeep_params());
	server.m_record = true;
	server.set_peer_list({ entry("5.6.7.8", 1000) });

	LogCapture log;
	for (uint64_t tick : { 10, 20, 30, 40 }) {
		server.run(tick);
	}
	log.stop();
	EXPECT_EQ(log.count("no connections to other quorix nodes, check your monerod/quorix/network/firewall setup!!!"), 1u) << log.text();
	EXPECT_EQ(log.count("no connections to other quorix nodes"), 1u);
}

// Every 30th tick (remainder 1) entries older than 3600 seconds go; other ticks only copy the list.
TEST(P2PUpkeep, PeerListAgeing)
{
	FrozenClock clock(100000);
	UpkeepServer server(*chain().chain, upkeep_params());
	server.m_record = true;
	server.set_peer_list({ entry("5.6.7.1", 1, 100000 - 3601), entry("5.7.7.2", 2, 100000 - 3600), entry("5.8.7.3", 3, 100000) });

	server.run(32);
	EXPECT_EQ(server.peer_list().size(), 3u);
	EXPECT_EQ(server.m_attempts.size(), 3u);

	server.run(31);
	const std::vector<PeerListEntry> list = server.peer_list();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].port, 2);
	EXPECT_EQ(list[1].port, 3);
}

// A node dials its peer-list entries, and the connections count from then on: a connected address is not dialled
// again, its entry is kept alive by the ageing, the fastest good peer is noted and the newer-version count is of
// the outgoing peers that run this software.
TEST(P2PUpkeep, DialsPeersAndWatchesThem)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	UpkeepServer a(*chain().chain, upkeep_params());

	const uint64_t old = static_cast<uint64_t>(t0) - 4000;
	a.set_peer_list({ entry("127.0.0.1", b.listen_port(), old) });
	a.run(2);
	ASSERT_TRUE(wait_until([&]() {
		bool good = false;
		a.on_loop([&]() {
			for (P2PClient* cl : a.clients()) {
				good = good || (cl->m_handshakeDone && (cl->m_remoteListenPort >= 0));
			}
		});
		return good;
	}));

	size_t clients = 0;
	a.run(31);
	a.on_loop([&]() { clients = a.clients().size(); });
	EXPECT_EQ(clients, 1u);
	EXPECT_TRUE(a.had_good_peer());
	EXPECT_FALSE(a.pool_network_reached()) << "a peer from the list that gave nothing is no proof of a pool network";
	// The connected address refreshed its entry, which is past its hour otherwise.
	EXPECT_EQ(a.peer_list().size(), 1u);

	// Ping, software and version of the one outgoing peer.
	struct Case
	{
		int64_t ping;
		uint32_t id;
		uint32_t version;
		bool lowest;
		bool newer;
	};
	const Case cases[] = {
		{ -1, 0, 0, false, false },
		{ 20, 0, P2PServer::SOFTWARE_VERSION, true, false },
		{ 20, 0, P2PServer::SOFTWARE_VERSION + 1, true, true },
		{ 20, SOFTWARE_ID_TALLYSCOPE, P2PServer::SOFTWARE_VERSION + 1, true, false },
	};
	for (const Case& k : cases) {
		const P2PClient* lowest = nullptr;
		const P2PClient* peer = nullptr;
		a.on_loop([&]() {
			P2PClient* cl = a.clients().front();
			cl->m_pingMs = k.ping;
			cl->m_remoteSoftwareId = k.id;
			cl->m_remoteSoftwareVersion = k.version;
			a.m_timerTicks = 40;
			a.update_peer_connections();
			lowest = a.lowest_ping_peer();
			peer = cl;
		});
		EXPECT_EQ(lowest == peer, k.lowest) << k.ping;
		EXPECT_EQ(a.newer_version_majority(), k.newer) << k.version;
	}
}

// Idle connections: 300 seconds after the handshake, 10 seconds before it. A peer whose last share broadcast is 900
// seconds older than the tip is dropped, banned and forgotten, but only 10 seconds after both the tip's arrival and
// its own last request.
TEST(P2PUpkeep, IdleAndSilentPeers)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer server(*chain().chain, upkeep_params());
	const hash cid = server.consensus_id();

	P2PTestPeer silent(cid, 0x1111);
	ASSERT_TRUE(silent.connect(server.listen_port(), "127.0.0.2"));
	ASSERT_TRUE(silent.handshake());
	ASSERT_TRUE(silent.send(p2p_listen_port_message(4321)));
	P2PTestPeer idle(cid, 0x3333);
	ASSERT_TRUE(idle.connect(server.listen_port(), "127.0.0.4"));
	ASSERT_TRUE(idle.handshake());
	ASSERT_TRUE(idle.send(p2p_listen_port_message(4322)));
	P2PTestPeer waiting(cid, 0x2222);
	ASSERT_TRUE(waiting.connect(server.listen_port(), "127.0.0.3"));

	auto find = [&server](const char* prefix) -> P2PClient* {
		for (P2PClient* cl : server.clients()) {
			if (strncmp(cl->m_addrString, prefix, strlen(prefix)) == 0) {
				return cl;
			}
		}
		return nullptr;
	};
	ASSERT_TRUE(wait_until([&]() {
		int ready = 0;
		server.on_loop([&]() {
			for (P2PClient* cl : server.clients()) {
				ready += (cl->m_remoteListenPort > 0) ? 1 : 0;
			}
		});
		return ready == 2;
	}));
	server.set_peer_list({ entry("127.0.0.2", 4321, t0), entry("127.0.0.4", 4322, t0) });

	auto run_at = [&](int64_t now, const std::function<void()>& f) {
		clock.set(now);
		server.on_loop([&]() {
			f();
			server.m_timerTicks = 2;
			server.update_peer_connections();
		});
	};

	// Before the handshake 9 seconds of silence are fine, 10 are not; after it 299 and 300.
	bool closing = true;
	run_at(t0, [&]() { find("127.0.0.3")->m_lastMessageAt = t0 - 9; find("127.0.0.4")->m_lastMessageAt = t0 - 299; });
	server.on_loop([&]() {
		const P2PClient* w = find("127.0.0.3");
		const P2PClient* i = find("127.0.0.4");
		closing = !w || !i || w->m_isClosing || i->m_isClosing;
	});
	EXPECT_FALSE(closing);
	LogCapture log;
	run_at(t0 + 1, [&]() {});
	EXPECT_TRUE(waiting.wait_closed());
	EXPECT_TRUE(idle.wait_closed());
	EXPECT_TRUE(log.wait_for("peer 127.0.0.4:"));
	EXPECT_TRUE(log.wait_for(" has been idle for 300 seconds, disconnecting"));
	EXPECT_TRUE(log.wait_for(" has been idle for 10 seconds, disconnecting"));
	// Idle peers are only disconnected: no ban, the entry stays.
	EXPECT_FALSE(server.is_banned(false, ipv4("127.0.0.4")));

	// The silent-peer rule against a tip that arrived at T.
	const uint64_t T = static_cast<uint64_t>(t0) + 5000;
	PoolBlock tip;
	tip.m_localTimestamp = T;
	chain().chain->set_chain_tip_for_tests(&tip);

	struct Row
	{
		uint64_t broadcast_at;
		uint64_t request_at;
		uint64_t now;
		bool dropped;
	};
	const Row rows[] = {
		{ T - 899, 0, T + 10, false },
		{ T - 900, 0, T + 9, false },
		{ T - 900, T + 5, T + 14, false },
		{ 0, 0, T + 1000, false },
		{ T - 900, T + 5, T + 15, true },
	};
	for (const Row& r : rows) {
		run_at(static_cast<int64_t>(r.now), [&]() {
			P2PClient* cl = find("127.0.0.2");
			ASSERT_NE(cl, nullptr);
			cl->m_lastMessageAt = r.now;
			cl->m_lastBlockBroadcastAt = r.broadcast_at;
			cl->m_lastBlockRequestAt = r.request_at;
		});
		server.on_loop([&]() {
			const P2PClient* cl = find("127.0.0.2");
			closing = !cl || cl->m_isClosing;
		});
		EXPECT_EQ(closing, r.dropped) << r.broadcast_at << ' ' << r.request_at << ' ' << r.now;
	}
	chain().chain->set_chain_tip_for_tests(nullptr);

	EXPECT_TRUE(silent.wait_closed());
	EXPECT_TRUE(log.wait_for("peer 127.0.0.2:"));
	EXPECT_TRUE(log.wait_for(" is not broadcasting blocks (last update 900 seconds ago)"));
	EXPECT_TRUE(server.is_banned(false, ipv4("127.0.0.2")));
	const std::vector<PeerListEntry> list = server.peer_list();
	ASSERT_EQ(list.size(), 1u);
	EXPECT_EQ(list[0].port, 4322);
}

// A peer says where it listens in the write that ends its handshake. One that has not ten seconds after both sides
// were through it is closed and its address banned: it gets no broadcast and is in no peer list, so the rotation and
// the stale rule pass it over, and it held a place none of them could close while it earned by copying onto it what
// the node gave its other links. Until then it is in the console's table and the data API's peer list, as every
// connection is.
TEST(P2PUpkeep, APeerThatNeverSaysWhereItListensIsClosedSoonAfterItsHandshake)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer server(*chain().chain, upkeep_params());
	const hash cid = server.consensus_id();

	P2PTestPeer mute(cid, 0x4444);
	ASSERT_TRUE(mute.connect(server.listen_port(), "127.0.0.6"));
	ASSERT_TRUE(mute.handshake());
	P2PTestPeer said(cid, 0x5555);
	ASSERT_TRUE(said.connect(server.listen_port(), "127.0.0.7"));
	ASSERT_TRUE(said.handshake());
	ASSERT_TRUE(said.send(p2p_listen_port_message(4323)));
	ASSERT_TRUE(wait_until([&]() {
		int peers = 0;
		int listening = 0;
		server.on_loop([&]() {
			for (P2PClient* cl : server.clients()) {
				peers += cl->m_countedAsPeer ? 1 : 0;
				listening += (cl->m_remoteListenPort > 0) ? 1 : 0;
			}
		});
		return (peers == 2) && (listening == 1);
	}));

	auto open = [&](const char* prefix) {
		bool found = false;
		server.on_loop([&]() {
			for (P2PClient* cl : server.clients()) {
				found = found || ((strncmp(cl->m_addrString, prefix, strlen(prefix)) == 0) && !cl->m_isClosing);
			}
		});
		return found;
	};
	auto run_at = [&](int64_t now) {
		clock.set(now);
		server.on_loop([&]() {
			server.m_timerTicks = 2;
			server.update_peer_connections();
		});
	};

	std::string stats;
	server.on_loop([&]() { stats = server.local_stats_text(); });
	EXPECT_NE(stats.find("127.0.0.6:"), std::string::npos) << stats;
	EXPECT_NE(stats.find("127.0.0.7:"), std::string::npos) << stats;

	run_at(t0 + static_cast<int64_t>(P2PServer::LISTEN_PORT_SECONDS) - 1);
	EXPECT_TRUE(open("127.0.0.6:"));
	LogCapture log;
	run_at(t0 + static_cast<int64_t>(P2PServer::LISTEN_PORT_SECONDS));
	EXPECT_TRUE(mute.wait_closed());
	EXPECT_TRUE(log.wait_for(" did not say where it listens 10 seconds after its handshake, disconnecting"));
	EXPECT_TRUE(server.is_banned(false, ipv4("127.0.0.6")));
	EXPECT_TRUE(open("127.0.0.7:")) << "a peer that said where it listens stays";
	EXPECT_EQ(server.lost_peer_count(), 0u) << "no lost link to dial again";
}

// Given addresses: numeric ones are dialled (also from another thread), a host name is a failed connection when
// DNS is off and there is no proxy, and nothing is dialled without clear net.
TEST(P2PUpkeep, ConnectToGivenPeers)
{
	UpkeepServer b(*chain().chain, upkeep_params());

	Params p = upkeep_params();
	p.m_dns = false;
	UpkeepServer a(*chain().chain, p);

	LogCapture log;
	a.on_loop([&]() { a.connect_to_peers("no-such-host.invalid:1234"); });
	EXPECT_TRUE(log.wait_for("connect_to_peers: failed to connect to no-such-host.invalid"));

	a.connect_to_peers_async("127.0.0.1:" + std::to_string(b.listen_port()));
	EXPECT_TRUE(wait_until([&]() {
		bool done = false;
		a.on_loop([&]() {
			for (P2PClient* cl : a.clients()) {
				done = done || cl->m_handshakeDone;
			}
		});
		return done;
	}));
	// Both the option's and the console's addresses are kept for dialling again, the one that failed too.
	size_t kept = 0;
	ASSERT_TRUE(a.on_loop([&]() { kept = a.operator_peer_count(); }));
	EXPECT_EQ(kept, 2u);
	// A peer the operator named vouches for the pool network once through its handshake (both sides' solutions
	// sent, noted by the upkeep).
	EXPECT_TRUE(wait_until([&]() { return a.num_peers() == 1; }));
	EXPECT_FALSE(a.pool_network_reached());
	a.run(2);
	EXPECT_TRUE(a.pool_network_reached());

	Params q = upkeep_params();
	q.m_noClearnetP2P = true;
	UpkeepServer c(*chain().chain, q);
	size_t attempts = 1;
	c.on_loop([&]() {
		c.connect_to_peers("127.0.0.1:" + std::to_string(b.listen_port()));
		attempts = c.m_connectingClients.size() + c.clients().size();
	});
	EXPECT_EQ(attempts, 0u);
}

// The daemon's /get_peer_list answer: the four refusals with their warnings (the first is what a regtest daemon
// without peers sends), then a list whose bad, local, banned and repeated elements are skipped; the rest on the
// chain's default port, sorted by last_seen.
TEST(P2PUpkeep, DaemonPeerList)
{
	UpkeepServer server(*chain().chain, upkeep_params());
	server.ban(false, ipv4("9.9.9.9"), 600);

	struct Bad
	{
		const char* reply;
		const char* warning;
	};
	const Bad bad[] = {
		{ "{\n  \"status\": \"OK\",\n  \"untrusted\": false\n}", "('white_list' not found)" },
		{ "{\"white_list\":", "(parse error)" },
		{ "[1,2]", "(not an object)" },
		{ "{\"white_list\":{}}", "('white_list' is not an array)" },
	};
	server.on_loop([&]() { server.m_monerodPeerList.push_back(entry("1.1.1.1", 1)); });
	for (const Bad& b : bad) {
		LogCapture log;
		server.on_loop([&]() { server.on_monerod_peer_list(b.reply, strlen(b.reply)); });
		EXPECT_TRUE(log.wait_for(std::string("/get_peer_list RPC request returned invalid JSON ") + b.warning)) << b.reply;
		EXPECT_EQ(server.m_monerodPeerList.size(), 1u);
	}

	const char reply[] = R"({"white_list":[
		{"host":"5.6.7.8","last_seen":300},
		{"host":"2a00:1450::2","last_seen":100},
		{"host":"1.2.3.4"},
		{"host":"1.2.3.5","last_seen":-1},
		{"host":"1.2.3.6","last_seen":1.5},
		{"host":7,"last_seen":1},
		{"host":"192.168.1.1","last_seen":1},
		{"host":"9.9.9.9","last_seen":1},
		{"host":"5.6.7.8","last_seen":5},
		{"host":"not an address","last_seen":1},
		{"host":"67305985","last_seen":200},
		"x"
	],"status":"OK"})";
	LogCapture log;
	server.on_loop([&]() { server.on_monerod_peer_list(reply, strlen(reply)); });
	EXPECT_TRUE(log.wait_for("monerod peer list loaded (3 peers)"));

	const std::vector<PeerListEntry>& list = server.m_monerodPeerList;
	ASSERT_EQ(list.size(), 3u);
	EXPECT_TRUE(list[0].is_v6);
	EXPECT_EQ(list[0].last_seen, 100u);
	// 67305985 = 0x04030201: the first byte in network order is the lowest.
	EXPECT_EQ(list[1].addr, ipv4("1.2.3.4"));
	EXPECT_EQ(list[2].addr, ipv4("5.6.7.8"));
	for (const PeerListEntry& e : list) {
		EXPECT_EQ(e.port, 27889);
	}
}

// "Connected to the pool network" is one judgement for the miners' close and the login refusal alike
// (pool_network_lost). A handshake does not make it: a node that mines alone keeps its miners and takes logins when a
// peer that gave it nothing comes and goes. A node that reached the network (a peer gave it a new share, or the
// operator named the peer) and lost every peer keeps both for the grace of 20 seconds, then closes and refuses them.
TEST(P2PUpkeep, MinersStayUnlessARealPoolNetworkIsLost)
{
	StratumServer::Config config;
	const int stratum_port = free_port();
	config.m_stratumAddresses = "127.0.0.1:" + std::to_string(stratum_port);
	StratumServer stratum(nullptr, nullptr, config);

	struct Host : public TestHost
	{
		StratumServer* server = nullptr;
		StratumServer* stratum_server() const override { return server; }
	} host;
	host.server = &stratum;

	UpkeepServer server(*chain().chain, upkeep_params(), &host);
	const int fd = raw_connect("127.0.0.1", stratum_port);
	ASSERT_GE(fd, 0);

	server.run(2);
	EXPECT_TRUE(raw_stays_open(fd, 300));

	// A peer through its handshake, seen by the upkeep as a good peer, that leaves: still a node alone.
	{
		P2PTestPeer fake(server.consensus_id(), 0x4444);
		ASSERT_TRUE(fake.connect(server.listen_port(), "127.0.0.5"));
		ASSERT_TRUE(fake.handshake());
		ASSERT_TRUE(fake.send(p2p_listen_port_message(4444)));
		ASSERT_TRUE(wait_until([&]() {
			bool good = false;
			server.on_loop([&]() { for (P2PClient* c : server.clients()) good = good || (c->m_remoteListenPort == 4444); });
			return good;
		}));
		server.run(3);
		EXPECT_TRUE(server.had_good_peer());
	}
	ASSERT_TRUE(wait_until([&]() { return (server.num_peers() == 0) && (server.m_peerlessSince.load() != 0); }));

	// Time passes for the judgement alone (a moved clock would close the miner's connection for want of a login).
	auto peerless_for = [&server](uint64_t seconds) {
		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		ASSERT_TRUE(server.on_loop([&]() { server.m_peerlessSince = now - seconds; }));
	};
	peerless_for(60);
	EXPECT_TRUE(server.network_lost());
	EXPECT_FALSE(server.pool_network_lost()) << "logins are refused by this judgement";
	server.run(4);
	EXPECT_TRUE(raw_stays_open(fd, 300)) << "a fake peer coming and going sent the miners away";

	// Reached (as a new share from a peer makes it), then every peer gone: logins and miners stay for the grace.
	ASSERT_TRUE(server.on_loop([&]() { server.m_poolNetworkReached = true; }));
	struct Row
	{
		uint64_t after;
		bool lost;
	};
	for (const Row& r : { Row{ 0, false }, Row{ 18, false }, Row{ 20, true } }) {
		peerless_for(r.after);
		EXPECT_EQ(server.pool_network_lost(), r.lost) << r.after << " s without a peer";
		if (!r.lost) {
			server.run(5);
			EXPECT_TRUE(raw_stays_open(fd, 300)) << r.after;
		}
	}
	server.run(5);
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	server.shutdown();
	stratum.shutdown();
}

namespace {

// A connection of the given address (text) that ended after its handshake, for remember_lost_peer: an outgoing one
// dialled at port, or an incoming one that announced it. useful: it fed the node at now; fed_before: it is a link back
// in the place kept for it, whose lost link last fed the node then (0: none).
std::unique_ptr<P2PClient> lost_client(P2PServer& server, const std::string& ip, int port, uint64_t now, bool incoming, bool useful, uint64_t fed_before)
{
	std::unique_ptr<P2PClient> c(static_cast<P2PClient*>(P2PServer::create_client()));
	c->m_owner = &server;
	c->m_addr = ip_of(ip);
	c->m_addressKind = c->m_addr.is_ipv4_mapped() ? 0 : 1;
	c->m_isIncoming = incoming;
	c->m_port = incoming ? 50000 : port;
	c->m_remoteListenPort = incoming ? port : -1;
	c->m_handshakeDone = true;
	c->m_lastUsefulWorkAt = useful ? now : 0;
	c->m_fedBefore = fed_before;
	return c;
}

void lose(UpkeepServer& server, const std::string& ip, int port, uint64_t now, bool incoming = false, bool useful = false, uint64_t fed_before = 0)
{
	std::unique_ptr<P2PClient> c = lost_client(server, ip, port, now, incoming, useful, fed_before);
	server.remember_lost_peer(c.get(), now);
	c->m_owner = nullptr;
}

// Lost peers due now, dialled with no budget or group to hold them.
void redial_all(UpkeepServer& server, uint64_t now)
{
	auto dial = [&server](const PeerListEntry& e) { return server.start_upkeep_connection(e.is_v6, e.addr, e.port); };
	server.redial_lost_peers(now, true, dial, nullptr);
	server.redial_lost_peers(now, false, dial, nullptr);
}

std::vector<std::string> lost_peers(UpkeepServer& server)
{
	std::vector<std::string> v;
	for (const auto& p : server.m_lostPeers) {
		char ip[64] = {};
		inet_ntop(p.is_v6 ? AF_INET6 : AF_INET, p.is_v6 ? p.addr.data : p.addr.data + 12, ip, sizeof(ip));
		v.push_back(std::string(ip) + ':' + std::to_string(p.port));
	}
	std::sort(v.begin(), v.end());
	return v;
}

} // namespace

// The address this outgoing link dialled brought the chain in each of the given number of minutes before now: its
// record in the peer table (loop thread).
void give_record(UpkeepServer& server, const P2PClient* link, int minutes, uint64_t now)
{
	MutexLock lock(server.m_peerListLock);
	for (int m = minutes; m > 0; --m) {
		server.m_peerTable.mark_proven(!link->m_addr.is_ipv4_mapped(), link->m_addr, link->m_port, now - 60 * static_cast<uint64_t>(m));
	}
}

// Stand-in outgoing links in a server's list of connections, handshaken and dialled at port 37889, for the work of
// one call on the loop thread: they leave the list with this object.
struct StandInLinks
{
	explicit StandInLinks(UpkeepServer& s) : server(s) {}
	~StandInLinks()
	{
		while (!links.empty()) {
			drop(links.back().get());
		}
	}
	P2PClient* add(const char* ip, uint64_t now)
	{
		links.emplace_back(static_cast<P2PClient*>(P2PServer::create_client()));
		P2PClient* c = links.back().get();
		c->m_owner = &server;
		c->m_addr = ipv4(ip);
		c->m_port = 37889;
		snprintf(c->m_addrString, sizeof(c->m_addrString), "%s:37889", ip);
		c->m_handshakeDone = true;
		c->m_remoteListenPort = 37889;
		c->m_connectedAt = now;
		c->m_lastMessageAt = now;
		TCPServer::Client* head = server.m_connectedClients;
		c->m_prev = head;
		c->m_next = head->m_next;
		head->m_next->m_prev = c;
		head->m_next = c;
		return c;
	}
	// Its connection ends (a restart of its peer): out of the list, no lost link.
	void drop(P2PClient* c)
	{
		c->m_prev->m_next = c->m_next;
		c->m_next->m_prev = c->m_prev;
		c->m_owner = nullptr;
		links.erase(std::find_if(links.begin(), links.end(), [c](const std::unique_ptr<P2PClient>& l) { return l.get() == c; }));
	}
	std::vector<std::string> kept()
	{
		std::vector<std::string> v;
		for (const P2PClient* c : server.longest_record_links({})) {
			v.push_back(c->m_addrString);
		}
		return v;
	}
	UpkeepServer& server;
	std::vector<std::unique_ptr<P2PClient>> links;
};

// A lost peer is dialled again 1 s after it went, then 2, 4 ... seconds after each attempt, at most 60 s apart, and
// given up 600 s after it went.
TEST(P2PUpkeep, LostPeerBackOffAndLimit)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	server.m_record = true;

	std::vector<uint64_t> at;
	size_t left = 1;
	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "5.6.7.8", 37889, t0);
		for (uint64_t now = t0; now <= t0 + 700; ++now) {
			const size_t before = server.m_attempts.size();
			redial_all(server, now);
			if (server.m_attempts.size() != before) {
				at.push_back(now - t0);
			}
		}
		left = server.lost_peer_count();
	}));
	EXPECT_EQ(at, (std::vector<uint64_t>{ 1, 3, 7, 15, 31, 63, 123, 183, 243, 303, 363, 423, 483, 543 }));
	EXPECT_EQ(server.m_attempts.size(), at.size());
	EXPECT_EQ(count_ending(server.m_attempts, "5.6.7.8:37889"), at.size());
	EXPECT_EQ(left, 0u);
}

// Lost links come back within the outgoing budget and one link per network group, like any outgoing link: peers that
// dialled in, then drop their links while listening where they said, cannot make the node hold outgoing links past
// its limit (an attacker's 64 incoming links made a node hold 19 outgoing against 10). One left out waits for room,
// its back-off unchanged.
TEST(P2PUpkeep, LostPeersComeBackWithinTheOutgoingBudget)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	Params p = upkeep_params();
	p.m_maxOutgoingPeers = 10;
	UpkeepServer server(*chain().chain, p);
	server.m_record = true;

	// Thirteen peers that had dialled in, two of them from one /16 (31.1/16), the others from eleven more.
	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "31.1.2.2", 37889, t0 - 5, true, true);
		for (int i = 0; i < 12; ++i) {
			lose(server, std::to_string(31 + i) + ".1.1.1", 37889, t0 - 5, true, true);
		}
	}));
	ASSERT_EQ(lost_peers(server).size(), 13u);

	auto tick = [&](uint32_t outgoing) {
		server.m_attempts.clear();
		ASSERT_TRUE(server.on_loop([&]() {
			const uint32_t saved = server.m_numConnections.load();
			const uint32_t saved_incoming = server.m_numIncomingConnections.load();
			server.m_numConnections = saved_incoming + outgoing;
			server.m_timerTicks = 2;
			server.update_peer_connections();
			server.m_numConnections = saved;
		}));
	};

	// Eight outgoing links: room for two, one a network group.
	tick(8);
	EXPECT_EQ(server.m_attempts, (std::vector<std::string>{ "31.1.2.2:37889", "32.1.1.1:37889" }));
	// A full budget: none.
	clock.set(static_cast<int64_t>(t0 + 1));
	tick(10);
	EXPECT_EQ(server.m_attempts.size(), 0u);
	// Room for ten: the eleven that waited are due at once, not at a next back-off step, and ten go.
	tick(0);
	EXPECT_EQ(server.m_attempts.size(), 10u);
	EXPECT_EQ(count_ending(server.m_attempts, "31.1.1.1:37889"), 1u);
	EXPECT_EQ(count_ending(server.m_attempts, "32.1.1.1:37889"), 0u) << "dialled a second ago, its next attempt is later";
}

// A lost outgoing link that fed the node comes back at its steps however many addresses the table holds to fill its
// place: it is dialled every few seconds while its place is kept (until the rotation would have found it quiet, ten
// minutes after it last fed the node), and the picks leave its place free meanwhile. With one place free at each 2-s
// tick and thirty addresses of thirty /16s to pick from, a relay that restarts and listens again 42 s after it went
// is dialled at 44 s (before the places were kept, at 1, 3, 7, 15, 31 and 63 s, and its place went to a pick after
// its first minute). Once the keep ends the picks take the place. A peer that had dialled in gets no place before
// the picks whatever it sent (one echoed share made such peers the node's first dials), nor does a link that fed
// nothing.
TEST(P2PUpkeep, ALostLinkThatFedTheNodeComesBackWhateverTheTableHolds)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	Params p = upkeep_params();
	p.m_maxOutgoingPeers = 10;
	UpkeepServer server(*chain().chain, p);
	server.set_peer_list(table_of(30, t0));
	server.m_record = true;

	// Its steps at 2-s ticks: 1 s after it went (the tick at 2), 2 s later, then every 4 s while its place is kept.
	std::vector<uint64_t> kept_steps = { 2, 4 };
	for (uint64_t t = 8; t < P2PServer::LOST_LINK_KEEP_SECONDS; t += 4) {
		kept_steps.push_back(t);
	}

	struct Row
	{
		const char* rule;
		bool incoming;
		bool fed;
		std::vector<uint64_t> redials;
	};
	const Row rows[] = {
		{ "the node's own link that fed it: dialled every few seconds, its place kept", false, true, kept_steps },
		{ "a peer that dialled in and brought the chain: the picks take the place first", true, true, {} },
		{ "the node's own link that fed nothing: the picks take the place first", false, false, {} },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		ASSERT_TRUE(server.on_loop([&]() {
			server.m_lostPeers.clear();
			lose(server, "31.1.1.1", 37889, t0, r.incoming, r.fed);
		}));
		std::vector<uint64_t> redials;
		size_t picks_while_kept = 0;
		size_t picks_later = 0;
		for (uint64_t now = t0; now <= t0 + 700; now += 2) {
			clock.set(static_cast<int64_t>(now));
			server.m_attempts.clear();
			// Nine of ten outgoing links up at every tick: one place free.
			server.run_with_outgoing_up(9);
			ASSERT_LE(server.m_attempts.size(), 1u) << "one place, one dial";
			if (count_ending(server.m_attempts, "31.1.1.1:37889")) {
				redials.push_back(now - t0);
			}
			else if (!server.m_attempts.empty()) {
				++((now < t0 + P2PServer::LOST_LINK_KEEP_SECONDS) ? picks_while_kept : picks_later);
			}
		}
		EXPECT_EQ(redials, r.redials);
		const auto back = std::lower_bound(redials.begin(), redials.end(), 42u);
		if (r.fed && !r.incoming) {
			ASSERT_NE(back, redials.end());
			EXPECT_EQ(*back, 44u) << "a relay listening again 42 s after it went";
		}
		EXPECT_EQ(picks_while_kept, (r.fed && !r.incoming) ? 0u : 300u) << "the place of the node's own link that fed it is kept";
		EXPECT_EQ(picks_later, 51u) << "later, the picks take it";
	}
}

// A lost link that fed the node, gone dark in an outage of 180 s (a listener that drops every SYN, as an address
// that does not answer): each dial to it is abandoned after the connect time-out as a failed connection and the
// address dialled again at once, so that once the outage ends the relay is dialled within 10 s and linked (before,
// the first dial held the address until the kernel gave up, and the node was back on its honest links 81 s and 98 s
// after such an outage). The link, once up, ends after 30 s of unacknowledged data, on both sides.
TEST(P2PUpkeep, ALinkBackFromAnOutageIsDialledWithinSecondsOfItsEnd)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	std::unique_ptr<Blackhole> hole(new Blackhole("127.0.0.5"));
	const int port = hole->m_port;
	ASSERT_GT(port, 0);
	const std::string relay = "127.0.0.5:" + std::to_string(port);
	UpkeepServer a(*chain().chain, upkeep_params());
	a.m_record = true;
	a.m_dialToo = true;
	// Lost 30 s into the outage, when its unacknowledged data ended it; the outage ends 150 s later.
	ASSERT_TRUE(a.on_loop([&]() {
		UpkeepServer::LostPeer p;
		p.addr = ipv4("127.0.0.5");
		p.port = port;
		p.fed_at = static_cast<uint64_t>(t0) - 30;
		p.outgoing = true;
		p.lost_at = static_cast<uint64_t>(t0);
		p.next_attempt = static_cast<uint64_t>(t0) + P2PServer::REDIAL_FIRST_SECONDS;
		p.retry = P2PServer::REDIAL_FIRST_SECONDS;
		a.m_lostPeers.push_back(p);
	}));
	const int64_t end = t0 + 150;

	auto link_up = [&](bool handshake) {
		bool up = false;
		a.on_loop([&]() {
			for (P2PClient* cl : a.clients()) {
				up = up || (!cl->m_isIncoming && !cl->m_isClosing && (cl->m_addrString == relay) && (!handshake || cl->m_handshakeDone));
			}
		});
		return up;
	};
	// One tick at now (the timer's 2-s steps); true when it started a dial to the relay.
	auto tick = [&](int64_t now) {
		clock.set(now);
		a.m_attempts.clear();
		a.on_loop([&]() {
			a.m_timerTicks = 2;
			a.update_peer_connections();
		});
		return count_ending(a.m_attempts, relay) > 0;
	};

	std::vector<int64_t> dials;
	uint32_t on_their_way = 0;
	for (int64_t now = t0; now < end; now += 2) {
		if (tick(now)) {
			dials.push_back(now - t0);
		}
	}
	ASSERT_FALSE(dials.empty());
	EXPECT_EQ(dials.front(), 2);
	for (size_t i = 1; i < dials.size(); ++i) {
		EXPECT_EQ(dials[i] - dials[i - 1], static_cast<int64_t>(P2PServer::CONNECT_TIMEOUT_SECONDS)) << "abandoned after the time-out, dialled again at once";
	}
	EXPECT_EQ(dials.size(), 15u);
	a.on_loop([&]() { on_their_way = static_cast<uint32_t>(a.m_connectingClients.size()); });
	EXPECT_EQ(on_their_way, 1u) << "one dial on its way at a time";

	// The relay listens again at its address. The dial on its way may still get through when the kernel sends its
	// SYN again; else the next one does, within the time-out.
	hole.reset();
	Params relay_params = upkeep_params();
	relay_params.m_p2pAddresses = relay;
	UpkeepServer b(*chain().chain, relay_params);
	int64_t back_at = -1;
	for (int64_t now = end; (now <= end + 20) && (back_at < 0); now += 2) {
		if (tick(now) || link_up(false)) {
			back_at = now - end;
		}
	}
	EXPECT_GE(back_at, 0);
	EXPECT_LE(back_at, static_cast<int64_t>(P2PServer::CONNECT_TIMEOUT_SECONDS));
	ASSERT_TRUE(wait_until([&]() { return link_up(true); }));

	// Unacknowledged data ends the link after 30 s, on both sides; a link with nothing to send is probed after 15 s
	// without traffic, every 5 s, so that it ends in an outage too, and at the first probe after one when its peer
	// closed it meanwhile.
	std::vector<std::vector<int>> options;
	for (UpkeepServer* s : { &a, &b }) {
		s->on_loop([&]() {
			for (P2PClient* cl : s->clients()) {
				uv_os_fd_t fd;
				if (uv_fileno(reinterpret_cast<uv_handle_t*>(&cl->m_socket), &fd) != 0) {
					continue;
				}
				std::vector<int> v;
				for (const std::pair<int, int> opt : { std::pair<int, int>(IPPROTO_TCP, TCP_USER_TIMEOUT), std::pair<int, int>(SOL_SOCKET, SO_KEEPALIVE),
					std::pair<int, int>(IPPROTO_TCP, TCP_KEEPIDLE), std::pair<int, int>(IPPROTO_TCP, TCP_KEEPINTVL) }) {
					int x = -1;
					socklen_t len = sizeof(x);
					getsockopt(fd, opt.first, opt.second, &x, &len);
					v.push_back(x);
				}
				options.push_back(v);
			}
		});
	}
	EXPECT_EQ(options, (std::vector<std::vector<int>>{ { 30000, 1, 15, 5 }, { 30000, 1, 15, 5 } }));
	tick(end + 22);
	EXPECT_EQ(a.lost_peer_count(), 0u) << "back";
}

// An outage in which the node's dials to its relays fail at once (a policy rule's EACCES, no route, a firewall's
// reject): each kept place stays kept for its whole keep whatever its dials return and whoever else wants it, and is
// dialled at its steps while every other place is full, so the relay is linked within seconds of the outage's end.
// Beside the two relays: the attacker's links fill every other place, two of its own links that fed the node were
// lost by its churn (they keep their own places, not the relays'), and five of its peers that dialled in and fed the
// node were lost too; thirty table addresses wait for a place. Before, a due redial whose dial failed was neither
// rescheduled nor counted as kept: in the same tick the picks dialled two attacker addresses into the relays' places,
// and kept redials, which ran only while a place was free, never dialled the relays again.
TEST(P2PUpkeep, AKeptPlaceStaysKeptWhateverItsDialsReturn)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	server.set_max_outgoing_peers(6);
	server.set_peer_list(table_of(30, t0));
	server.m_record = true;
	const std::vector<std::string> relays = { "31.1.1.1:37889", "32.1.1.1:37889" };
	server.m_failAtOnce = { relays.begin(), relays.end() };

	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "31.1.1.1", 37889, t0, false, true);
		lose(server, "32.1.1.1", 37889, t0, false, true);
		lose(server, "41.1.1.1", 37889, t0, false, true);
		lose(server, "42.1.1.1", 37889, t0, false, true);
		for (int i = 0; i < 5; ++i) {
			lose(server, std::to_string(50 + i) + ".1.1.1", 37889, t0, true, true);
		}
	}));

	// The outage ends 420 s after the relays' links went: their dials fail at once until then.
	const uint64_t end = t0 + 420;
	std::map<std::string, std::vector<uint64_t>> tried;
	size_t others = 0;
	uint64_t relinked = 0;
	for (uint64_t now = t0; (now <= end + 10) && !relinked; now += 2) {
		clock.set(static_cast<int64_t>(now));
		if (now >= end) {
			server.m_failAtOnce.clear();
		}
		server.m_attempts.clear();
		server.m_failedAtOnce.clear();
		// Of six places, the attacker's links hold four, two of them those its churn closed (dialled again at their
		// own steps), and two are kept for the relays.
		server.run_with_outgoing_up(2);
		for (const std::vector<std::string>* v : { &server.m_attempts, &server.m_failedAtOnce }) {
			for (const std::string& a : *v) {
				if (std::find(relays.begin(), relays.end(), a) != relays.end()) {
					tried[a].push_back(now - t0);
				}
				else if ((a != "41.1.1.1:37889") && (a != "42.1.1.1:37889")) {
					++others;
				}
			}
		}
		if ((now >= end) && (count_ending(server.m_attempts, relays[0]) + count_ending(server.m_attempts, relays[1]) == 2)) {
			relinked = now;
		}
	}
	std::vector<uint64_t> steps = { 2, 4 };
	for (uint64_t t = 8; t <= end - t0; t += 4) {
		steps.push_back(t);
	}
	for (const std::string& r : relays) {
		EXPECT_EQ(tried[r], steps) << r << ": dialled at its steps through the whole outage";
	}
	EXPECT_EQ(others, 0u) << "no pick, no other lost peer took a relay's place";
	ASSERT_NE(relinked, 0u);
	EXPECT_LE(relinked - end, P2PServer::KEPT_LINK_REDIAL_SECONDS) << "both relays dialled within seconds of the outage's end";
}

// A place is kept for a link that fed the node lately, not for an address that once did: a peer that brought the
// chain once and then nothing cannot hold its outgoing place by dropping before the rotation and coming back. Its
// link back in the kept place goes on with the lost link's clock: quiet since it last fed the node, and kept no
// more once that is the rotation's quiet time ago. Before, any record of the run kept the place: such a peer took
// the 1-s redial and started again, for the whole run.
TEST(P2PUpkeep, AQuietLinkWithAnOldRecordKeepsNoPlace)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	server.set_max_outgoing_peers(1);
	server.set_peer_list(table_of(10, t0));
	server.m_record = true;
	const std::string peer = "31.1.1.1:37889";

	// One upkeep at now with the given links up; what it dialled.
	auto tick = [&](uint64_t now, uint32_t up) {
		clock.set(static_cast<int64_t>(now));
		server.m_attempts.clear();
		server.run_with_outgoing_up(up);
		return server.m_attempts;
	};

	StandInLinks links(server);
	P2PClient* link = nullptr;
	ASSERT_TRUE(server.on_loop([&]() {
		link = links.add("31.1.1.1", t0);
		link->m_lastChainShareAt = t0;
		MutexLock lock(server.m_peerListLock);
		server.m_peerTable.mark_proven(false, link->m_addr, link->m_port, t0);
	}));

	// It drops 590 s after its one share: it fed the node lately, its place is kept and it is dialled back.
	server.on_loop([&]() {
		server.remember_lost_peer(link, t0 + 590);
		links.drop(link);
	});
	EXPECT_EQ(tick(t0 + 592, 0), (std::vector<std::string>{ peer }));
	// Back in its place, it goes on with the lost link's clock.
	uint64_t fed_before = 0;
	uint64_t quiet_since = 0;
	server.on_loop([&]() { link = links.add("31.1.1.1", t0 + 593); });
	tick(t0 + 594, 1);
	server.on_loop([&]() {
		fed_before = link->m_fedBefore;
		server.quietest_outgoing({}, quiet_since);
	});
	EXPECT_EQ(fed_before, t0);
	EXPECT_EQ(quiet_since, t0) << "quiet since its one share, not since it came back";

	// It drops again, before the rotation: its one share is the quiet time ago now, so its place is kept no more. A
	// kept place is dialled however full the rest is; this one, with the place taken meanwhile, is not. (With the
	// place free it is one more lost peer after the picks, and the table may pick its address too.)
	server.on_loop([&]() {
		server.remember_lost_peer(link, t0 + 600);
		links.drop(link);
	});
	EXPECT_EQ(tick(t0 + 602, 1), std::vector<std::string>{}) << "its place is not kept";
	EXPECT_EQ(tick(t0 + 610, 1), std::vector<std::string>{}) << "nor dialled at a kept place's steps";
}

// The addresses a peer may make the node dial back: none that is local, private or reserved (any local service may
// sit at the port a peer announces); and one address, or one network group, holds only a small share of the list,
// so that junk handshakes only push out their own. A peer that did useful work is never pushed out by one that did not.
TEST(P2PUpkeep, LostPeersAreFewPerAddressAndNeverLocal)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	server.m_record = true;

	ASSERT_TRUE(server.on_loop([&]() {
		for (const char* ip : { "127.0.0.1", "127.1.2.3", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "0.1.2.3", "224.0.0.1",
				 "255.255.255.255", "::1", "::", "fe80::1", "fc00::1", "2001:db8::1", "ff02::1", "::102:304" }) {
			lose(server, ip, 28722, t0, true);
			lose(server, ip, 37889, t0, false);
		}
	}));
	EXPECT_EQ(lost_peers(server), std::vector<std::string>()) << "a local address was taken";

	// A real peer, then 32 junk handshakes from one address on ports 41000-41031: the address keeps one entry.
	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "5.6.7.8", 37889, t0);
		for (int i = 0; i < 32; ++i) {
			lose(server, "9.9.9.9", 41000 + i, t0 + 1 + static_cast<uint64_t>(i), true);
		}
	}));
	EXPECT_EQ(lost_peers(server), (std::vector<std::string>{ "5.6.7.8:37889", "9.9.9.9:41031" }));
	ASSERT_TRUE(server.on_loop([&]() { redial_all(server, t0 + 40); }));
	EXPECT_EQ(count_ending(server.m_attempts, "5.6.7.8:37889"), 1u) << "the real lost peer is dialled";

	// One IPv6 /64 is one address; one /16 holds at most four entries.
	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "2a01:4f8:1:2::1", 37889, t0 + 41);
		lose(server, "2a01:4f8:1:2::2", 37889, t0 + 42);
		for (int i = 1; i <= 10; ++i) {
			lose(server, "9.9.0." + std::to_string(i), 37889, t0 + 50 + static_cast<uint64_t>(i));
		}
	}));
	EXPECT_EQ(lost_peers(server), (std::vector<std::string>{ "2a01:4f8:1:2::2:37889", "5.6.7.8:37889", "9.9.0.10:37889", "9.9.0.7:37889", "9.9.0.8:37889",
		"9.9.0.9:37889" }));

	// A full list: a peer that did useful work is kept through any number of others, and takes the place of the
	// oldest that did none.
	ASSERT_TRUE(server.on_loop([&]() {
		server.m_lostPeers.clear();
		lose(server, "5.6.7.8", 37889, t0 + 100, false, true);
		for (int i = 0; i < 64; ++i) {
			lose(server, std::to_string(20 + i) + ".1.1.1", 37889, t0 + 101 + static_cast<uint64_t>(i));
		}
	}));
	std::vector<std::string> full = lost_peers(server);
	EXPECT_EQ(full.size(), P2PServer::LOST_PEERS_MAX);
	EXPECT_NE(std::find(full.begin(), full.end(), "5.6.7.8:37889"), full.end()) << "junk pushed out a peer that did work";
	EXPECT_EQ(std::find(full.begin(), full.end(), "20.1.1.1:37889"), full.end()) << "the oldest went first";
	ASSERT_TRUE(server.on_loop([&]() {
		lose(server, "6.6.6.6", 37889, t0 + 200, false, true);
		// Nor does one from its own address that did none.
		lose(server, "6.6.6.6", 41000, t0 + 201, true);
	}));
	full = lost_peers(server);
	EXPECT_NE(std::find(full.begin(), full.end(), "6.6.6.6:37889"), full.end());
	EXPECT_NE(std::find(full.begin(), full.end(), "5.6.7.8:37889"), full.end());
	EXPECT_EQ(std::find(full.begin(), full.end(), "53.1.1.1:37889"), full.end()) << "the oldest that did no work made room";
}

// Which lost peers are the node's own links that fed it lately (their places kept, the last to leave a full list):
// one it dialled whose link brought the chain, or a link back in the place kept for it whose lost link fed the node
// within the rotation's quiet time (a relay linked again after a restart that drops before its new link brings a
// share); not one whose address has a record of this run but whose link fed nothing (a peer that relayed for a
// minute held an outgoing place for the run so, dropping before the rotation and coming back), nor one whose kept
// place's clock ran out; never one that dialled in, whatever it sent. Peers that dialled in, echoed a share and
// dropped, from 64 networks, do not push such a link out of the list, nor does one of its own that fed nothing.
TEST(P2PUpkeep, TheNodesOwnLostLinksThatFedItRankFirst)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	auto kept = [&server, t0]() {
		std::vector<std::string> v;
		for (const auto& p : server.m_lostPeers) {
			if (p.kept(t0)) {
				v.push_back(std::to_string(p.addr.data[12]) + "." + std::to_string(p.addr.data[13]));
			}
		}
		std::sort(v.begin(), v.end());
		return v;
	};
	std::vector<std::string> first, full;
	size_t size = 0;
	ASSERT_TRUE(server.on_loop([&]() {
		{
			MutexLock lock(server.m_peerListLock);
			for (const char* ip : { "31.1.1.1", "34.1.1.1" }) {
				server.m_peerTable.mark_proven(false, ipv4(ip), 37889, t0 - 60);
			}
		}
		lose(server, "31.1.1.1", 37889, t0, false, false);   // its address's record, a link that fed nothing
		lose(server, "32.1.1.1", 37889, t0, false, true);    // its link brought the chain
		lose(server, "33.1.1.1", 37889, t0, false, false);   // fed nothing
		lose(server, "34.1.1.1", 37889, t0, true, true);     // dialled in and brought the chain
		lose(server, "35.1.1.1", 37889, t0, false, false, t0 - 60);    // back in its kept place, fed a minute ago
		lose(server, "36.1.1.1", 37889, t0, false, false, t0 - P2PServer::LOST_LINK_KEEP_SECONDS);    // ... ten minutes ago
		first = kept();

		server.m_lostPeers.clear();
		lose(server, "32.1.1.1", 37889, t0, false, true);
		for (int i = 0; i < 64; ++i) {
			lose(server, std::to_string(100 + i) + ".1.1.1", 37889, t0 + 1 + static_cast<uint64_t>(i), true, true);
		}
		lose(server, "33.1.1.1", 37889, t0 + 100, false, false);
		full = kept();
		size = server.lost_peer_count();
	}));
	EXPECT_EQ(first, (std::vector<std::string>{ "32.1", "35.1" }));
	EXPECT_EQ(size, P2PServer::LOST_PEERS_MAX);
	EXPECT_EQ(full, (std::vector<std::string>{ "32.1" }));
}

// An address the operator gave is dialled again while unconnected 1 s after it was given, then 2, 4 ... seconds
// after each attempt, at most 60 s apart, for as long as it stays unconnected.
TEST(P2PUpkeep, OperatorPeerBackOff)
{
	const uint64_t t0 = static_cast<uint64_t>(steady_seconds()) + 100000;
	FrozenClock clock(static_cast<int64_t>(t0));
	UpkeepServer server(*chain().chain, upkeep_params());
	const int closed = free_port();

	std::vector<uint64_t> at;
	ASSERT_TRUE(server.on_loop([&]() {
		server.connect_to_peers("127.0.0.1:" + std::to_string(closed));
		ASSERT_EQ(server.m_operatorPeers.size(), 1u);
		for (uint64_t now = t0 + 1; now <= t0 + 400; ++now) {
			server.redial_operator_peers(now);
			if (server.m_operatorPeers[0].last_attempt == now) {
				at.push_back(now - t0);
			}
		}
	}));
	EXPECT_EQ(at, (std::vector<uint64_t>{ 1, 3, 7, 15, 31, 63, 123, 183, 243, 303, 363 }));
}

// The outgoing pick: never two links into one network group, and half of the budget to proven addresses first
// when any are known; after a restart the proven addresses of the last run are dialled first.
TEST(P2PUpkeep, OutgoingPickSpreadsAndPrefersProvenPeers)
{
	auto group_of = [](const std::string& attempt) { return attempt.substr(0, attempt.find('.', 2)); };

	{
		SCOPED_TRACE("ten addresses of one /16 and one each of two more: three attempts");
		UpkeepServer server(*chain().chain, upkeep_params());
		server.m_record = true;
		std::vector<PeerListEntry> list;
		for (int i = 1; i <= 10; ++i) {
			list.push_back(entry(("5.1.0." + std::to_string(i)).c_str(), 1000 + i));
		}
		list.push_back(entry("5.2.0.1", 2000));
		list.push_back(entry("5.3.0.1", 3000));
		server.set_peer_list(list);
		server.run(2);
		ASSERT_EQ(server.m_attempts.size(), 3u);
		std::set<std::string> groups;
		for (const std::string& a : server.m_attempts) {
			groups.insert(group_of(a));
		}
		EXPECT_EQ(groups.size(), 3u);
	}

	for (bool restart : { false, true }) {
		SCOPED_TRACE(restart ? "after a restart, from the peer files" : "twenty networks, eight of them proven");
		Params params = upkeep_params();
		std::string proven_text;
		std::string text;
		for (int i = 1; i <= 20; ++i) {
			// Two proven peers fed the last run all day; six brought a share or two (or come from an older file).
			const char* weight = (i <= 2) ? " w1440" : (i <= 4) ? " w1" : "";
			((i <= 8) ? proven_text : text) += "5." + std::to_string(i) + ".0.1:" + std::to_string(1000 + i) + ((i <= 8) ? weight : "") + "\n";
		}
		if (restart) {
			std::ofstream(params.m_dataDir + P2PServer::PROVEN_PEER_FILE_NAME) << proven_text;
			std::ofstream(params.m_dataDir + P2PServer::PEER_FILE_NAME) << text;
		}
		UpkeepServer server(*chain().chain, params);
		server.m_record = true;
		if (!restart) {
			size_t damaged = 0;
			ASSERT_EQ(server.add_peers_from_file_text(text, false, damaged), 12u);
			ASSERT_EQ(server.add_peers_from_file_text(proven_text, true, damaged), 8u);
		}
		ASSERT_EQ(server.proven_peer_count(), 8u);
		server.run(2);
		ASSERT_EQ(server.m_attempts.size(), 10u);
		for (size_t i = 0; i < 5; ++i) {
			const int n = std::stoi(server.m_attempts[i].substr(2));
			EXPECT_LE(n, 8) << server.m_attempts[i] << " is not proven";
		}
		// The proven dials follow the weight: the two that fed the last run are dialled (one draw in 10^9 misses one).
		const std::vector<std::string> proven_dials(server.m_attempts.begin(), server.m_attempts.begin() + 5);
		EXPECT_NE(std::find(proven_dials.begin(), proven_dials.end(), "5.1.0.1:1001"), proven_dials.end());
		EXPECT_NE(std::find(proven_dials.begin(), proven_dials.end(), "5.2.0.1:1002"), proven_dials.end());
	}
}

// One outgoing link per network group, whatever brings two addresses of one group together: a link to the group
// already being dialled, a proven address and a told one of one group (two picks), or a 6to4 and a Teredo address
// carrying an IPv4 address of the group. One tick dials each group once.
TEST(P2PUpkeep, OneOutgoingLinkPerNetworkGroup)
{
	struct Row
	{
		const char* rule;
		const char* linked;         // an outgoing link into the group, or null
		bool connected;             // the link is up (else being dialled)
		const char* proven;         // the proven file's text
		const char* told;           // the peer file's text
		std::vector<std::string> dialled;
	};
	const Row rows[] = {
		{ "a link into 5.1 is up: no other address of 5.1", "5.1.0.9", true, "", "5.1.0.1:1000\n5.2.0.1:2000\n", { "5.2.0.1:2000" } },
		{ "a link into 5.1 is being dialled: no other address of 5.1", "5.1.0.9", false, "", "5.1.0.1:1000\n5.2.0.1:2000\n", { "5.2.0.1:2000" } },
		{ "a proven address and a told one in 5.1: one of them", nullptr, false, "5.1.0.1:1000\n", "5.1.0.2:1001\n5.2.0.1:2000\n",
			{ "5.1.0.1:1000", "5.2.0.1:2000" } },
		{ "5.1 and its 6to4 and Teredo addresses: one of them", nullptr, false, "",
			"[2002:501:7::1]:1000\n[2001:0:4136:e378:8000:63bf:fafe:f6f6]:1000\n5.1.0.1:1000\n", { "*" } },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		Params params = upkeep_params();
		std::ofstream(params.m_dataDir + P2PServer::PROVEN_PEER_FILE_NAME) << r.proven;
		std::ofstream(params.m_dataDir + P2PServer::PEER_FILE_NAME) << r.told;
		UpkeepServer server(*chain().chain, params);
		server.m_record = true;
		ASSERT_TRUE(server.on_loop([&]() {
			// A stand-in for the link, in the server's lists for this one upkeep only.
			std::unique_ptr<P2PClient> link;
			TCPServer::Client* head = server.m_connectedClients;
			if (r.linked) {
				link.reset(static_cast<P2PClient*>(P2PServer::create_client()));
				link->m_addr = ipv4(r.linked);
				if (r.connected) {
					link->m_prev = head;
					link->m_next = head->m_next;
					head->m_next->m_prev = link.get();
					head->m_next = link.get();
				}
				else {
					server.m_connectingClients.insert(link.get());
				}
			}
			server.m_timerTicks = 2;
			server.update_peer_connections();
			if (link && r.connected) {
				link->m_next->m_prev = head;
				head->m_next = link->m_next;
			}
			else if (link) {
				server.m_connectingClients.erase(link.get());
			}
		}));
		std::set<uint64_t> groups;
		for (const std::string& a : server.m_attempts) {
			EXPECT_TRUE(groups.insert(P2PPeerTable::network_group(ip_of(a.substr(0, a.rfind(':'))))).second) << a << " is a second link into its group";
		}
		if (r.dialled == std::vector<std::string>{ "*" }) {
			EXPECT_EQ(server.m_attempts.size(), 1u);
		}
		else {
			EXPECT_EQ(server.m_attempts, r.dialled);
		}
	}
}

// The patient attacker, against the node's own saved files: for seven minutes two honest nodes the
// victim dialled bring two shares in three, and the attacker, with a third of the hashrate, hands each of its shares
// first over another of its addresses the victim dialled. Its 14 addresses are proven (one share each), yet after a
// restart, whatever the victim's own address, both honest nodes are among the anchors dialled first, and the proven
// picks favour them by weight.
TEST(P2PUpkeep, APatientAttackerDoesNotOwnTheRestart)
{
	// At the start of a minute: seven minutes are seven weight intervals.
	const int64_t t0 = (steady_seconds() + 100000) / 60 * 60;
	FrozenClock clock(t0);
	const Params params = upkeep_params();
	{
		UpkeepServer victim(*chain().chain, params);
		const char* honest[2] = { "80.1.0.1", "81.1.0.1" };
		uint32_t attacker = 0;
		for (int i = 0; i < 42; ++i) {
			clock.set(t0 + 10 * i);
			std::unique_ptr<P2PClient> link(static_cast<P2PClient*>(P2PServer::create_client()));
			if (i % 3 == 2) {
				link->m_addr = ipv4(("11." + std::to_string(++attacker) + ".0.1").c_str());
			}
			else {
				link->m_addr = ipv4(honest[(i / 3 + i) % 2]);
			}
			link->m_port = 37889;
			ASSERT_TRUE(victim.on_loop([&]() { victim.mark_proven(link.get()); }));
		}
		ASSERT_EQ(attacker, 14u);
		ASSERT_EQ(victim.proven_peer_count(), 16u);
		victim.save_peer_list();
	}

	UpkeepServer victim(*chain().chain, params);
	ASSERT_EQ(victim.proven_peer_count(), 16u);
	uint32_t honest_weight = 0;
	for (const PeerListEntry& e : victim.peer_list()) {
		honest_weight += (e.addr.data[12] >= 80) ? e.weight : 0;
		if (e.addr.data[12] == 11) {
			EXPECT_EQ(e.weight, 1u);
		}
	}
	EXPECT_EQ(honest_weight, 14u) << "seven minutes each";
	const std::vector<PeerListEntry> anchors = victim.anchor_peers();
	ASSERT_EQ(anchors.size(), 4u);
	victim.m_record = true;
	victim.run(2);
	ASSERT_GE(victim.m_attempts.size(), 4u);
	const std::vector<std::string> first(victim.m_attempts.begin(), victim.m_attempts.begin() + 4);
	EXPECT_NE(std::find(first.begin(), first.end(), "80.1.0.1:37889"), first.end());
	EXPECT_NE(std::find(first.begin(), first.end(), "81.1.0.1:37889"), first.end());
}

// After a restart the anchors of the last run are dialled before any other, in their order, once each; a proven
// address of an anchor's group is not dialled beside it.
TEST(P2PUpkeep, AnchorsAreDialledFirstAfterARestart)
{
	Params params = upkeep_params();
	std::ofstream(params.m_dataDir + P2PServer::ANCHOR_PEER_FILE_NAME) << "7.2.0.1:1002\n7.1.0.1:1001\n";
	std::string proven_text = "7.1.0.9:1009 w1440\n";
	for (int i = 1; i <= 8; ++i) {
		proven_text += "5." + std::to_string(i) + ".0.1:" + std::to_string(1000 + i) + " w1440\n";
	}
	std::ofstream(params.m_dataDir + P2PServer::PROVEN_PEER_FILE_NAME) << proven_text;

	LogCapture log;
	UpkeepServer server(*chain().chain, params);
	EXPECT_TRUE(log.wait_for("anchor peers loaded (2 peers), dialling them before any other")) << log.text();
	ASSERT_EQ(server.anchor_peers().size(), 2u);
	server.m_record = true;
	server.run(2);
	ASSERT_GE(server.m_attempts.size(), 7u);
	EXPECT_EQ(server.m_attempts[0], "7.2.0.1:1002");
	EXPECT_EQ(server.m_attempts[1], "7.1.0.1:1001");
	EXPECT_EQ(std::count(server.m_attempts.begin(), server.m_attempts.end(), "7.1.0.9:1009"), 0);
	EXPECT_TRUE(server.anchor_peers().empty()) << "an anchor is dialled once";
}

// The anchors are dialled within the outgoing limit, as any link: a file of four anchors at a limit of two gives two
// dials and keeps nothing for the picks.
TEST(P2PUpkeep, AnchorsAreDialledWithinTheOutgoingLimit)
{
	Params params = upkeep_params();
	std::ofstream(params.m_dataDir + P2PServer::ANCHOR_PEER_FILE_NAME) << "7.1.0.1:1001\n7.2.0.1:1002\n7.3.0.1:1003\n7.4.0.1:1004\n";
	std::ofstream(params.m_dataDir + P2PServer::PEER_FILE_NAME) << "5.1.0.1:1001\n5.2.0.1:1002\n";

	UpkeepServer server(*chain().chain, params);
	server.set_max_outgoing_peers(2);
	ASSERT_EQ(server.anchor_peers().size(), 4u);
	server.m_record = true;
	server.run(2);
	EXPECT_EQ(server.m_attempts, (std::vector<std::string>{ "7.1.0.1:1001", "7.2.0.1:1002" }));
}

// A's outgoing link once its handshake is done (nullptr when none came in time); from then on A records its dials,
// and its table holds one more address to dial, 127.0.0.2:1.
P2PClient* outgoing_link_with_another_address(UpkeepServer& a, int64_t t0)
{
	P2PClient* link = nullptr;
	if (!wait_until([&]() {
		a.on_loop([&]() {
			for (P2PClient* cl : a.clients()) {
				if (cl->m_handshakeDone && (cl->m_remoteListenPort >= 0)) link = cl;
			}
		});
		return link != nullptr;
	})) {
		return nullptr;
	}
	a.m_record = true;
	a.on_loop([&]() {
		MutexLock lock(a.m_peerListLock);
		a.m_peerTable.add(entry("127.0.0.2", 1), ipv4("127.0.0.2"), static_cast<uint64_t>(t0));
	});
	return link;
}

// A with room for one outgoing link, linked to b: that link, once up, with a second address in A's table.
P2PClient* one_outgoing_link(UpkeepServer& a, UpkeepServer& b, int64_t t0)
{
	a.set_max_outgoing_peers(1);
	a.set_peer_list({ entry("127.0.0.1", b.listen_port(), static_cast<uint64_t>(t0)) });
	a.run(2);
	return outgoing_link_with_another_address(a, t0);
}

// A stale turn of the upkeep at now, on the loop: the link still talks but brings no share, no peer's share came
// since t0, and A's dials of the turn are recorded afresh.
void prepare_stale_turn(UpkeepServer& a, P2PClient* link, int64_t now, int64_t t0)
{
	link->m_lastMessageAt = static_cast<uint64_t>(now);
	link->m_lastBlockBroadcastAt = 0;
	a.m_lastPeerShareAt = static_cast<uint64_t>(t0);
	a.m_attempts.clear();
	a.m_timerTicks = 2;
}

// An outgoing link that gave no new share for ten minutes while another peer did is closed and another address
// dialled; it is no lost link, and its address is left out of the pick for as long.
TEST(P2PUpkeep, QuietOutgoingLinksAreReplaced)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	UpkeepServer a(*chain().chain, upkeep_params());
	a.set_peer_list({ entry("127.0.0.1", b.listen_port(), static_cast<uint64_t>(t0)) });
	a.run(2);
	P2PClient* link = outgoing_link_with_another_address(a, t0);
	ASSERT_NE(link, nullptr);

	struct Row
	{
		const char* rule;
		int64_t now;
		int64_t others_gave_at;
		bool closed;
	};
	const Row rows[] = {
		{ "quiet for 599 s: kept", t0 + 599, t0 + 590, false },
		{ "quiet for 700 s, but so were all others: kept", t0 + 700, t0 + 90, false },
		{ "quiet for 700 s while another peer gave 50 s ago: replaced", t0 + 700, t0 + 650, true },
	};
	LogCapture log;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		clock.set(r.now);
		bool closing = false;
		a.on_loop([&]() {
			link->m_lastMessageAt = static_cast<uint64_t>(r.now);
			a.m_lastPeerShareAt = static_cast<uint64_t>(r.others_gave_at);
			a.m_timerTicks = 2;
			a.update_peer_connections();
			closing = link->m_isClosing;
		});
		EXPECT_EQ(closing, r.closed);
	}
	EXPECT_TRUE(log.wait_for("brought nothing of the pool's chain while others did, trying another peer"));
	EXPECT_TRUE(std::find(a.m_attempts.begin(), a.m_attempts.end(), "127.0.0.2:1") != a.m_attempts.end());
	ASSERT_TRUE(wait_until([&]() { return a.num_connections() == 0; }));
	a.on_loop([&]() {
		a.m_attempts.clear();
		a.m_timerTicks = 2;
		a.update_peer_connections();
	});
	EXPECT_EQ(a.lost_peer_count(), 0u);
	EXPECT_EQ(std::count(a.m_attempts.begin(), a.m_attempts.end(), "127.0.0.1:" + std::to_string(b.listen_port())), 0);
}

// A's outgoing links to b (127.0.0.1) and c (127.0.0.3), both through their handshake, with the steady clock frozen
// at t0; from then on A records its dials, and its table holds one more address to dial, 127.0.0.2:1.
struct TwoLinks
{
	TwoLinks() : clock(t0), b(*chain().chain, upkeep_params()), c(*chain().chain, params_c()), a(*chain().chain, upkeep_params())
	{
		a.set_peer_list({ entry("127.0.0.1", b.listen_port(), static_cast<uint64_t>(t0)), entry("127.0.0.3", c.listen_port(), static_cast<uint64_t>(t0)) });
		a.run(2);
		up = wait_until([&]() {
			size_t n = 0;
			a.on_loop([&]() { n = open_links().size(); });
			return n == 2;
		});
		a.m_record = true;
		a.on_loop([&]() {
			MutexLock lock(a.m_peerListLock);
			a.m_peerTable.add(entry("127.0.0.2", 1), ipv4("127.0.0.2"), static_cast<uint64_t>(t0));
		});
	}
	static Params params_c()
	{
		Params p = upkeep_params();
		p.m_p2pAddresses = "127.0.0.3:" + std::to_string(free_port());
		return p;
	}
	// Loop thread.
	std::vector<P2PClient*> open_links()
	{
		std::vector<P2PClient*> links;
		for (P2PClient* cl : a.clients()) {
			if (!cl->m_isIncoming && !cl->m_isClosing && cl->m_handshakeDone && (cl->m_remoteListenPort >= 0)) links.push_back(cl);
		}
		return links;
	}

	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock;
	UpkeepServer b;
	UpkeepServer c;
	UpkeepServer a;
	bool up = false;
};

// Two outgoing links quiet for ten minutes while another peer gave: one is replaced at once, the other only a
// minute later, however often the upkeep runs in between.
TEST(P2PUpkeep, AtMostOneQuietLinkIsReplacedAMinute)
{
	TwoLinks x;
	ASSERT_TRUE(x.up);
	const int64_t t0 = x.t0;
	UpkeepServer& a = x.a;
	FrozenClock& clock = x.clock;
	auto open_links = [&x]() { return x.open_links(); };

	struct Row
	{
		int64_t now;
		size_t open;
	};
	for (const Row& r : { Row{ t0 + 700, 1 }, Row{ t0 + 700, 1 }, Row{ t0 + 759, 1 }, Row{ t0 + 760, 0 } }) {
		clock.set(r.now);
		size_t open = 0;
		a.on_loop([&]() {
			for (P2PClient* link : open_links()) {
				link->m_lastMessageAt = static_cast<uint64_t>(r.now);
			}
			a.m_lastPeerShareAt = static_cast<uint64_t>(r.now - 50);
			a.m_timerTicks = 2;
			a.update_peer_connections();
			open = open_links().size();
		});
		EXPECT_EQ(open, r.open) << "at " << (r.now - t0) << " s";
	}
}

// No new share from any peer for 60 block times (10 min here): one warning that names the cause, and one extra link
// beyond the limit to a network the node has no link to.
TEST(P2PUpkeep, StaleSharesOpenAnExtraLinkToAnotherNetwork)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	UpkeepServer a(*chain().chain, upkeep_params());
	P2PClient* link = one_outgoing_link(a, b, t0);
	ASSERT_NE(link, nullptr);
	ASSERT_EQ(a.stale_share_seconds(), 600u);

	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);

	LogCapture log;
	for (int64_t quiet : { 599, 600 }) {
		clock.set(t0 + quiet);
		a.on_loop([&]() {
			link->m_lastMessageAt = static_cast<uint64_t>(t0 + quiet);
			link->m_lastBlockBroadcastAt = 0;
			a.m_lastPeerShareAt = static_cast<uint64_t>(t0);
			a.m_timerTicks = 2;
			a.update_peer_connections();
		});
		EXPECT_EQ(a.m_attempts.size(), (quiet < 600) ? 0u : 1u) << quiet;
	}
	chain().chain->set_chain_tip_for_tests(nullptr);
	ASSERT_EQ(a.m_attempts.size(), 1u);
	EXPECT_EQ(a.m_attempts[0], "127.0.0.2:1");
	EXPECT_TRUE(log.wait_for("no peer has sent a new share for 600 seconds (one is expected every 10 seconds): this node's peers may be "
		"hiding the pool network from it, opening an extra outgoing connection to a peer that brought it the chain before or to another "
		"network; if this goes on, add a node of the pool that you know")) << log.text();
}

// A link is quiet only when it brings nothing of the pool's chain, never for being a moment behind another; and the
// links with the longest record of bringing it stay even through a quiet spell: rotation passes them over. Here b's
// link has the longer record and c's brought the chain 50 s ago (as a relay that checks shares before it passes them
// on, never first): both stay; once c brought nothing for 660 s it is replaced, while b, quiet for longer, stays.
TEST(P2PUpkeep, TheLinksThatBringTheChainLongestStay)
{
	TwoLinks x;
	ASSERT_TRUE(x.up);
	const int64_t t0 = x.t0;
	UpkeepServer& a = x.a;
	FrozenClock& clock = x.clock;
	P2PClient* to_b = nullptr;
	P2PClient* to_c = nullptr;
	a.on_loop([&]() {
		for (P2PClient* cl : x.open_links()) {
			(std::string(cl->m_addrString).rfind("127.0.0.3:", 0) == 0 ? to_c : to_b) = cl;
		}
		// b's address has the record; c's none (with at most four links of a record, every one is kept).
		give_record(a, to_b, 10, static_cast<uint64_t>(t0));
	});

	struct Row
	{
		const char* rule;
		int64_t now;
		int64_t c_brought_chain_at;
		bool b_open;
		bool c_open;
	};
	const Row rows[] = {
		{ "c brought the chain 50 s ago: both stay", t0 + 700, t0 + 650, true, true },
		{ "c brought nothing for 660 s: replaced", t0 + 760, t0 + 100, true, false },
		{ "b quiet for 820 s with the longest record: stays", t0 + 820, t0 + 100, true, false },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		clock.set(r.now);
		bool b_open = false;
		bool c_open = false;
		a.on_loop([&]() {
			auto open = [&a](P2PClient* link) {
				const std::vector<P2PClient*> v = a.clients();
				return (std::find(v.begin(), v.end(), link) != v.end()) && !link->m_isClosing && link->m_handshakeDone;
			};
			for (P2PClient* link : { to_b, to_c }) {
				if (open(link)) link->m_lastMessageAt = static_cast<uint64_t>(r.now);
			}
			if (open(to_c)) to_c->m_lastChainShareAt = static_cast<uint64_t>(r.c_brought_chain_at);
			a.m_lastPeerShareAt = static_cast<uint64_t>(r.now - 50);
			a.m_timerTicks = 2;
			a.update_peer_connections();
			b_open = open(to_b);
			c_open = open(to_c);
		});
		EXPECT_EQ(b_open, r.b_open);
		EXPECT_EQ(c_open, r.c_open);
	}
}

// The links kept whatever else happens (rotation, the stale rule's extra link) are at most four and one of a network
// group: the second link into 5.1, with a longer record than three of the others, gives way to them.
TEST(P2PUpkeep, TheKeptLinksAreOnePerNetworkGroup)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer server(*chain().chain, upkeep_params());
	std::vector<std::string> kept;
	ASSERT_TRUE(server.on_loop([&]() {
		StandInLinks links(server);
		const std::pair<const char*, int> records[] = { { "5.1.0.1", 10 }, { "5.1.0.2", 9 }, { "5.2.0.1", 8 }, { "5.3.0.1", 7 }, { "5.4.0.1", 6 }, { "5.5.0.1", 5 } };
		for (const auto& r : records) {
			give_record(server, links.add(r.first, static_cast<uint64_t>(t0)), r.second, static_cast<uint64_t>(t0));
		}
		kept = links.kept();
	}));
	EXPECT_EQ(kept, (std::vector<std::string>{ "5.1.0.1:37889", "5.2.0.1:37889", "5.3.0.1:37889", "5.4.0.1:37889" }));
}

// The record of bringing the chain is the dialled address's, and a full one (ten minutes) ranks by who brought the
// chain first: an honest relay the node dialled first restarts now and then (down two minutes here, then linked
// again on a new connection that has brought nothing yet), while four attacker links that came a minute after it
// never drop and bring every share. The relay keeps its kept place and heads the anchors. Before, the records were the
// connections': its new link had none, and the attacker's uninterrupted links held all four places.
TEST(P2PUpkeep, ARelayThatRestartsKeepsItsKeptPlaceAndItsAnchor)
{
	const int64_t t0 = (steady_seconds() + 100000) / 60 * 60;
	FrozenClock clock(t0);
	UpkeepServer server(*chain().chain, upkeep_params());
	std::vector<std::string> kept;
	std::vector<std::string> anchors;
	ASSERT_TRUE(server.on_loop([&]() {
		StandInLinks links(server);
		P2PClient* relay = links.add("80.1.0.1", static_cast<uint64_t>(t0));
		std::vector<P2PClient*> attackers;
		for (int minute = 0; minute <= 14; ++minute) {
			const uint64_t now = static_cast<uint64_t>(t0 + 60 * minute);
			clock.set(static_cast<int64_t>(now));
			if (minute == 1) {
				for (int i = 1; i <= 4; ++i) {
					attackers.push_back(links.add(("11." + std::to_string(i) + ".0.1").c_str(), now));
				}
			}
			if (minute == 12) {
				links.drop(relay);
				relay = nullptr;
			}
			if (minute == 14) {
				relay = links.add("80.1.0.1", now);
				break;
			}
			for (P2PClient* c : attackers) {
				c->on_chain_share(false);
			}
			if (relay) {
				relay->on_chain_share(false);
			}
		}
		kept = links.kept();
		MutexLock lock(server.m_peerListLock);
		for (const PeerListEntry& e : server.m_peerTable.anchors(P2PServer::ANCHOR_PEERS)) {
			anchors.push_back(std::to_string(e.addr.data[12]) + "." + std::to_string(e.addr.data[13]));
		}
	}));
	ASSERT_EQ(kept.size(), 4u);
	EXPECT_EQ(kept[0], "80.1.0.1:37889");
	ASSERT_EQ(anchors.size(), 4u);
	EXPECT_EQ(anchors[0], "80.1");
}

// The reach back goes only into a network group where the node has no outgoing link: the heaviest proven address
// shares its /16 with a link up, so the next one is dialled.
TEST(P2PUpkeep, TheReachBackGoesOnlyIntoANetworkWithoutALink)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0 + 600);
	UpkeepServer server(*chain().chain, upkeep_params());
	server.set_max_outgoing_peers(1);
	server.m_record = true;
	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);
	ASSERT_TRUE(server.on_loop([&]() {
		{
			MutexLock lock(server.m_peerListLock);
			server.m_peerTable.add_proven(false, ipv4("5.2.0.1"), 1002, 50, static_cast<uint64_t>(t0));
			server.m_peerTable.add_proven(false, ipv4("5.1.0.1"), 1001, 5, static_cast<uint64_t>(t0));
		}
		StandInLinks links(server);
		links.add("5.2.0.9", static_cast<uint64_t>(t0 + 600));
		// The link up is the one outgoing place: no pick, only the stale rule's extra link.
		const uint32_t saved = server.m_numConnections.load();
		server.m_numConnections = saved + 1;
		server.m_lastPeerShareAt = static_cast<uint64_t>(t0);
		server.m_timerTicks = 2;
		server.update_peer_connections();
		server.m_numConnections = saved;
	}));
	chain().chain->set_chain_tip_for_tests(nullptr);
	EXPECT_EQ(server.m_attempts, (std::vector<std::string>{ "5.1.0.1:1001" }));
}

// The reach back tries the node's own lost relays first, and one whose dial fails at once (an outage's EACCES, no
// route) is passed over only this time: the next address is dialled as the extra link, and the relays stay first for
// the next turn. Before, the reach back dialled the heaviest proven address, a relay in the outage, barred it for ten
// minutes when its dial failed, and opened its next extra links to the attacker's proven addresses.
TEST(P2PUpkeep, TheReachBackPassesOverNoRelayWhoseDialFailedAtOnce)
{
	const int64_t t0 = steady_seconds() + 100000;
	const int64_t now = t0 + 600;
	FrozenClock clock(now);
	UpkeepServer server(*chain().chain, upkeep_params());
	server.set_max_outgoing_peers(3);
	server.m_record = true;
	server.m_failAtOnce = { "31.1.1.1:37889", "32.1.1.1:37889" };
	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);
	ASSERT_TRUE(server.on_loop([&]() {
		{
			MutexLock lock(server.m_peerListLock);
			// The relays are the heaviest proven addresses; the attacker's proven one weighs less.
			server.m_peerTable.add_proven(false, ipv4("31.1.1.1"), 37889, 100, static_cast<uint64_t>(t0));
			server.m_peerTable.add_proven(false, ipv4("32.1.1.1"), 37889, 90, static_cast<uint64_t>(t0));
			server.m_peerTable.add_proven(false, ipv4("5.2.0.1"), 1002, 50, static_cast<uint64_t>(t0));
		}
		// Both relays fed the node until the outage took their links a minute ago.
		lose(server, "31.1.1.1", 37889, static_cast<uint64_t>(now - 60), false, true);
		lose(server, "32.1.1.1", 37889, static_cast<uint64_t>(now - 61), false, true);
		StandInLinks links(server);
		links.add("5.9.0.9", static_cast<uint64_t>(now));
		const uint32_t saved = server.m_numConnections.load();
		server.m_numConnections = saved + 1;
		server.m_lastPeerShareAt = static_cast<uint64_t>(t0);
		server.m_timerTicks = 2;
		server.update_peer_connections();
		server.m_numConnections = saved;
	}));
	chain().chain->set_chain_tip_for_tests(nullptr);
	// The kept redials fail first, then the reach back's tries of the same relays, most recent feeder first.
	EXPECT_EQ(server.m_failedAtOnce, (std::vector<std::string>{ "31.1.1.1:37889", "32.1.1.1:37889", "31.1.1.1:37889", "32.1.1.1:37889" }));
	EXPECT_EQ(server.m_attempts, (std::vector<std::string>{ "5.2.0.1:1002" })) << "the extra link";
	std::vector<std::string> barred;
	server.on_loop([&]() {
		for (const auto& b : server.m_reachedBackAt) {
			barred.push_back(std::to_string(b.first.data[12]) + "." + std::to_string(b.first.data[13]));
		}
	});
	EXPECT_EQ(barred, (std::vector<std::string>{ "5.2" })) << "no relay is held back for its failed dial";
}

// A node that finds itself cut off reaches back first to the addresses that brought it the chain before: its proven
// addresses, heaviest first, then the last run's anchors, one at each of the stale rule's turns, and only then to a
// fresh draw from the table (which an attacker may have filled). One tried so is tried again only ten minutes later.
TEST(P2PUpkeep, ACutOffNodeReachesBackToThePeersWithARecord)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	UpkeepServer a(*chain().chain, upkeep_params());
	P2PClient* link = one_outgoing_link(a, b, t0);
	ASSERT_NE(link, nullptr);
	a.remove_peer_from_list(ipv4("127.0.0.2"));
	a.on_loop([&]() {
		MutexLock lock(a.m_peerListLock);
		a.m_peerTable.add_proven(false, ipv4("5.1.0.1"), 1001, 5, static_cast<uint64_t>(t0));
		a.m_peerTable.add_proven(false, ipv4("5.2.0.1"), 1002, 50, static_cast<uint64_t>(t0));
		// Twenty fresh addresses, as a flooded table holds: a draw would find a proven one now and then.
		for (int i = 1; i <= 20; ++i) {
			const std::string ip = "6." + std::to_string(i) + ".0.1";
			a.m_peerTable.add(entry(ip.c_str(), 1000), ipv4(ip.c_str()), static_cast<uint64_t>(t0));
		}
		a.m_lastRunAnchors = { entry("7.1.0.1", 1001) };
	});

	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);
	std::vector<std::string> dials;
	for (int64_t turn = 0; turn < 6; ++turn) {
		const int64_t now = t0 + 600 + turn * static_cast<int64_t>(P2PServer::STALE_RETRY_SECONDS);
		clock.set(now);
		a.on_loop([&]() {
			prepare_stale_turn(a, link, now, t0);
			a.update_peer_connections();
			dials.insert(dials.end(), a.m_attempts.begin(), a.m_attempts.end());
		});
	}
	chain().chain->set_chain_tip_for_tests(nullptr);
	ASSERT_EQ(dials.size(), 6u);
	EXPECT_EQ(std::vector<std::string>(dials.begin(), dials.begin() + 3), (std::vector<std::string>{ "5.2.0.1:1002", "5.1.0.1:1001", "7.1.0.1:1001" }));
	EXPECT_EQ(dials[3].rfind("6.", 0), 0u) << "then a fresh draw: " << dials[3];
	EXPECT_EQ(dials[4].rfind("6.", 0), 0u) << "the first reached back to only ten minutes later: " << dials[4];
	EXPECT_EQ(dials[5], "5.2.0.1:1002");
}

// Over the limit with its extra link, the stale rule closes the quietest link that is not one of the longest records
// before it opens the next; when every link is kept, it opens none: its own link with the record stays, and the extra
// links do not pile up at each turn.
TEST(P2PUpkeep, TheStaleRuleKeepsTheLongestRecordsAndOneExtraLinkAtMost)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	UpkeepServer a(*chain().chain, upkeep_params());
	P2PClient* link = one_outgoing_link(a, b, t0);
	ASSERT_NE(link, nullptr);
	a.on_loop([&]() {
		MutexLock lock(a.m_peerListLock);
		a.m_peerTable.add(entry("5.1.0.1", 1000), ipv4("5.1.0.1"), static_cast<uint64_t>(t0));
	});
	give_record(a, link, 10, static_cast<uint64_t>(t0));

	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);
	std::vector<std::string> dials;
	bool open = false;
	for (int64_t turn = 0; turn < 3; ++turn) {
		const int64_t now = t0 + 600 + turn * static_cast<int64_t>(P2PServer::STALE_RETRY_SECONDS);
		clock.set(now);
		a.on_loop([&]() {
			prepare_stale_turn(a, link, now, t0);
			// From the second turn on, the first extra link is up: one more outgoing link than the limit.
			const uint32_t saved = a.m_numConnections.load();
			a.m_numConnections = saved + ((turn > 0) ? 1 : 0);
			a.update_peer_connections();
			a.m_numConnections = saved;
			dials.insert(dials.end(), a.m_attempts.begin(), a.m_attempts.end());
			open = !link->m_isClosing;
		});
		EXPECT_TRUE(open) << "turn " << turn;
	}
	chain().chain->set_chain_tip_for_tests(nullptr);
	EXPECT_EQ(dials.size(), 1u) << "one extra link while every link up is kept";
}

// The stale rule's extra link goes only into a network group the node has no link to at all, in either direction:
// while the only address left to try shares its /16 with a peer that dialled in (through a balancer's PROXY header),
// no extra link is opened; an address of a new group then gets it.
TEST(P2PUpkeep, StaleExtraLinkGoesOnlyToANetworkWithoutAnyLink)
{
	const int64_t t0 = steady_seconds() + 100000;
	FrozenClock clock(t0);
	UpkeepServer b(*chain().chain, upkeep_params());
	Params params_a = upkeep_params();
	params_a.m_p2pProxyProtocol = true;
	UpkeepServer a(*chain().chain, params_a);
	P2PClient* link = one_outgoing_link(a, b, t0);
	ASSERT_NE(link, nullptr);
	a.remove_peer_from_list(ipv4("127.0.0.2"));

	const int fd = raw_connect("127.0.0.1", a.listen_port());
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, "PROXY TCP4 5.1.0.1 127.0.0.1 40000 " + std::to_string(a.listen_port()) + "\r\n"));
	auto incoming = [&a]() -> P2PClient* {
		for (P2PClient* cl : a.clients()) {
			if (cl->m_isIncoming && !cl->m_isClosing && (std::string(cl->m_addrString).rfind("5.1.0.1:", 0) == 0)) return cl;
		}
		return nullptr;
	};
	ASSERT_TRUE(wait_until([&]() {
		bool in = false;
		a.on_loop([&]() { in = incoming() != nullptr; });
		return in;
	}));

	PoolBlock tip;
	tip.m_localTimestamp = static_cast<uint64_t>(t0);
	chain().chain->set_chain_tip_for_tests(&tip);

	struct Row
	{
		const char* table_gets;
		int64_t now;
		std::vector<std::string> attempts;
	};
	const Row rows[] = {
		{ "5.1.0.2", t0 + 600, {} },
		{ "5.2.0.1", t0 + 600 + static_cast<int64_t>(P2PServer::STALE_RETRY_SECONDS), { "5.2.0.1:1000" } },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.table_gets);
		clock.set(r.now);
		a.on_loop([&]() {
			{
				MutexLock lock(a.m_peerListLock);
				a.m_peerTable.add(entry(r.table_gets, 1000), ipv4(r.table_gets), static_cast<uint64_t>(t0));
			}
			prepare_stale_turn(a, link, r.now, t0);
			incoming()->m_lastMessageAt = static_cast<uint64_t>(r.now);
			a.update_peer_connections();
		});
		EXPECT_EQ(a.m_attempts, r.attempts);
	}
	chain().chain->set_chain_tip_for_tests(nullptr);
	raw_close(fd);
}

// The node's own shares left out of the chain its peers bring, five in a row with others' shares in their place:
// one warning that says what the node sees and what to do, its addpeers node dialled again at once (its back-off
// had not run out), and at once an extra link to a network it has no link to (the stale rule's turn had not come). The warning comes again after ten minutes
// while the shares stay out. A node whose shares get in does none of it.
TEST(P2PUpkeep, OwnSharesLeftOutOfTheChainOpenLinksToOtherNetworks)
{
	for (bool eclipsed : { true, false }) {
		SCOPED_TRACE(eclipsed ? "shares left out" : "shares get in");
		const int64_t t0 = steady_seconds() + 100000;
		FrozenClock clock(t0);
		Chain own_chain(CHAIN_CONFIG);
		UpkeepServer b(*own_chain.chain, upkeep_params());
		UpkeepServer a(*own_chain.chain, upkeep_params());
		P2PClient* link = one_outgoing_link(a, b, t0);
		ASSERT_NE(link, nullptr);

		// Others' shares, and five of the node's own at heights of their own: left out, or on the parent line.
		const PoolBlock* tip = nullptr;
		auto add = [&own_chain, &tip](bool make_tip) {
			RawBlock r;
			r.parent = tip;
			r.height = tip ? (tip->m_sidechainHeight + 1) : 0;
			const PoolBlock* b = add_raw_block(*own_chain.chain, r);
			if (make_tip) {
				tip = b;
				own_chain.chain->set_chain_tip_for_tests(const_cast<PoolBlock*>(b));
			}
			return b;
		};
		add(true);
		for (int i = 0; i < 5; ++i) {
			a.note_own_share(*add(!eclipsed));
			if (eclipsed) {
				add(true);
			}
		}
		for (int i = 0; i < 6; ++i) {
			add(true);
		}

		// The addpeers node is down at first, then listens again (and never answers) while the back-off runs.
		const int operator_port = free_port();
		const int64_t t1 = t0 + 100;
		ASSERT_TRUE(a.on_loop([&]() { a.connect_to_peers("127.0.0.1:" + std::to_string(operator_port)); }));
		ASSERT_TRUE(wait_until([&]() {
			bool refused = false;
			a.on_loop([&]() { refused = a.m_connectingClients.empty(); });
			return refused;
		}));
		const int listener = raw_listen("127.0.0.1", operator_port);
		ASSERT_GE(listener, 0);
		ASSERT_TRUE(a.on_loop([&]() {
			a.m_operatorPeers[0].last_attempt = static_cast<uint64_t>(t1 - 1);
			a.m_operatorPeers[0].retry = 60;
			// The stale rule's last extra link went out 10 s before: the warning reaches back at once all the same.
			a.m_lastStaleAttemptAt = static_cast<uint64_t>(t1 - 10);
		}));
		auto operator_linked = [&]() {
			bool linked = false;
			a.on_loop([&]() {
				for (P2PClient* cl : a.clients()) {
					linked = linked || (!cl->m_isIncoming && (cl->m_port == operator_port));
				}
			});
			return linked;
		};

		LogCapture log;
		for (int64_t after : { 0, 120, 240, 360, 480, 599, 600 }) {
			const int64_t now = t1 + after;
			clock.set(now);
			uint64_t operator_dialled_at = 0;
			a.on_loop([&]() {
				link->m_lastMessageAt = static_cast<uint64_t>(now);
				link->m_lastChainShareAt = static_cast<uint64_t>(now);
				a.m_lastPeerShareAt = static_cast<uint64_t>(now);
				a.m_attempts.clear();
				a.watch_own_shares(static_cast<uint64_t>(now));
				a.m_timerTicks = 2;
				a.update_peer_connections();
				operator_dialled_at = a.m_operatorPeers[0].last_attempt;
			});
			if (after == 0) {
				EXPECT_EQ(operator_dialled_at, static_cast<uint64_t>(eclipsed ? t1 : t1 - 1));
				EXPECT_EQ(a.m_attempts, eclipsed ? std::vector<std::string>{ "127.0.0.2:1" } : std::vector<std::string>{});
				if (eclipsed) {
					EXPECT_TRUE(wait_until(operator_linked)) << "the addpeers node was not dialled";
				}
			}
		}
		raw_close(listener);
		EXPECT_EQ(a.own_share_watch().shares_left_out(), eclipsed);
		EXPECT_EQ(log.count("none of this node's last 5 shares made it into the pool's chain that its peers bring: they may be hiding the "
			"pool network from it. Connecting again to the addpeers and seed nodes and to the peers that brought it the chain before; if "
			"this goes on, add a node of the pool that you know (your own other node, or one you trust) with --addpeers IP:PORT (the P2P "
			"port, 27889 by default on this chain), or with the console's addpeers command"), eclipsed ? 2u : 0u) << log.text();
	}
}

// A share that earns (see P2PPipeline.OnlyAnUnaskedNewShareAtTheTipEarns) proves the address and port this node
// dialled; a peer that dialled in proves nothing (its address is its own choice, a new one for each share costs it
// nothing), a Monero block, which anyone running a daemon can relay, proves nothing, and neither does a peer on a
// local address. A share still earns an incoming peer the rest: the pool network is reached.
TEST(P2PUpkeep, OnlyANewShareProvesAPeer)
{
	UpkeepServer server(*chain().chain, upkeep_params());
	struct Row
	{
		const char* addr;
		bool incoming;
		P2PEviction::Work work;
		bool proven;
	};
	const Row rows[] = {
		{ "5.9.9.9", false, P2PEviction::Work::MoneroBlock, false },
		{ "5.9.9.8", true, P2PEviction::Work::Share, false },
		{ "5.9.9.9", false, P2PEviction::Work::Share, true },
		{ "5.9.9.10", false, P2PEviction::Work::Share, true },
		{ "127.0.0.5", false, P2PEviction::Work::Share, false },
		{ "192.168.7.7", false, P2PEviction::Work::Share, false },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(std::string(r.addr) + (r.work == P2PEviction::Work::Share ? " share" : " block"));
		std::unique_ptr<P2PClient> client(static_cast<P2PClient*>(P2PServer::create_client()));
		client->m_owner = &server;
		client->m_addr = ipv4(r.addr);
		client->m_isIncoming = r.incoming;
		client->m_port = 5555;
		client->m_remoteListenPort = 4444;
		client->m_handshakeDone = true;
		server.on_loop([&]() {
			if (r.work == P2PEviction::Work::Share) {
				client->on_chain_share(true);
			}
			else {
				client->on_useful_work(r.work);
			}
		});
		bool proven = false;
		int port = 0;
		for (const PeerListEntry& e : server.peer_list()) {
			if (e.addr == client->m_addr) {
				proven = e.proven;
				port = e.port;
			}
		}
		EXPECT_EQ(proven, r.proven);
		if (r.proven) {
			EXPECT_EQ(port, 5555) << "the port this node dialled";
		}
		if (r.work == P2PEviction::Work::Share) {
			EXPECT_TRUE(server.pool_network_reached());
		}
		client->m_owner = nullptr;
	}
	EXPECT_EQ(server.proven_peer_count(), 2u);
}

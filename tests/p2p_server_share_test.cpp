// Peer lists, share exchange and the incoming share pipeline over real loopback sockets: P2P servers with their own
// side chains and fake nodes, and test peers (support/p2p_test_peer) bound to 127.0.0.2 and up, since 127.0.0.1 is
// localhost and never banned.
#include "p2p_server.h"
#include "support/p2p_test_server.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/share_factory.h"
#include "support/p2p_share_nodes.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "block_cache.h"
#include "support/monerod_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;
using TestP2PServer = ShareNodeServer;

raw_ip ipv6(const char* text)
{
	raw_ip ip;
	inet_pton(AF_INET6, text, ip.data);
	return ip;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Three nodes in a line

// A holds a long chain before anyone connects; B catches up from A, C (started late) from B, walking down the parent
// line each peer names and asking for the uncles of the shares that come. Then shares made on A travel A -> B -> C as
// broadcasts.
TEST(P2PShareNodes, LineOfThreeCatchesUpAndRelays)
{
	Node a;
	ChainBuilder builder(a);
	// The stretch a late node must fetch is two PPLNS windows; the rest of A's chain is history it skips.
	const size_t n = 2000;
	// The newest shares are as old as a broadcast may be; the share clock runs 10 s a share up to now.
	builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 5);
	builder.grow(n);
	ASSERT_NE(a.chain->chain_tip(), nullptr);
	{
		std::lock_guard<std::mutex> lock(a.host.m_lock);
		a.host.m_minerData.height = a.chain->chain_tip()->m_mainchainHeight;
		a.host.m_minerData.prev_id = a.chain->chain_tip()->m_prevId;
		a.host.m_minerData.mark_received();
	}

	Node b(&a.host), c(&a.host);
	a.start();
	b.start();

	LogCapture log;
	ASSERT_TRUE(b.server->connect_to("127.0.0.1", a.port()));
	ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); })) << log.text().substr(0, 20000);

	c.start();
	ASSERT_TRUE(c.server->connect_to("127.0.0.1", b.port()));
	ASSERT_TRUE(wait_until([&]() { return c.tip_id() == a.tip_id(); }));
	EXPECT_GT(log.count("[download_parent_line] sending BLOCK_REQUEST for id = "), 2 * 60u);
	// All of it was asked for (the tip request of the handshake too): serving a catch-up earns nothing.
	EXPECT_FALSE(b.server->pool_network_reached());
	EXPECT_FALSE(c.server->pool_network_reached());

	// Uncles were fetched too: C holds the uncle of a share in its window.
	{
		ReadLock lock(*a.chain->index_lock());
		const PoolBlock* tip = a.chain->chain_tip();
		size_t uncles_checked = 0;
		for (const PoolBlock* p = tip; p && (tip->m_sidechainHeight - p->m_sidechainHeight < 60);) {
			for (const hash& u : p->m_uncles) {
				EXPECT_NE(c.chain->block_by_id(u), nullptr);
				++uncles_checked;
			}
			auto it = a.chain->blocks_by_id().find(p->m_parent);
			p = (it != a.chain->blocks_by_id().end()) ? it->second : nullptr;
		}
		EXPECT_GT(uncles_checked, 0u);
	}

	// Live shares: made on A with the broadcast flag, they reach C through B.
	for (int i = 0; i < 3; ++i) {
		builder.grow(1, false, true);
		const hash id = a.tip_id();
		ASSERT_TRUE(wait_until([&]() { return c.tip_id() == id; }, 20000)) << i << log.text().substr(log.text().size() > 30000 ? log.text().size() - 30000 : 0);
	}
	EXPECT_EQ(b.tip_id(), a.tip_id());
	// Broadcast shares new at the tip do.
	EXPECT_TRUE(b.server->pool_network_reached());
	EXPECT_TRUE(c.server->pool_network_reached());

	const auto wa = window_of(*a.chain);
	EXPECT_FALSE(wa.empty());
	EXPECT_EQ(window_of(*b.chain), wa);
	EXPECT_EQ(window_of(*c.chain), wa);
	EXPECT_EQ(log.count(" banned for "), 0u);
}

// An invalid share (built on a known Monero block but claiming another height) from 127.0.0.5 bans that address
// and drops its peer-list entry; the share is not added. From this machine's loopback, which is never banned, the
// peer is closed and the log says so instead of naming a ban.
TEST(P2PShareNodes, InvalidShareBansAndForgetsThePeer)
{
	for (const bool loopback : { false, true }) {
		const char* source = loopback ? "127.0.0.1" : "127.0.0.5";
		SCOPED_TRACE(source);
		Node a;
		ShareFactory f(*a.chain, a.host);
		f.m_startTimestamp = static_cast<uint64_t>(wall_seconds());
		a.host.add_chain_main(2999990, difficulty_type(1000, 0));
		ChainMain known;
		ASSERT_TRUE(a.host.get_chain_main_by_height(2999990, known));

		ShareFactory::Options o;
		o.prev_id = known.id;
		o.mainchain_height = 3000000; // the known block's child would be 2999991
		const PoolBlock bad = f.make_share(nullptr, o);
		a.host.m_minerData.prev_id = bad.m_prevId;
		a.host.m_minerData.height = bad.m_mainchainHeight;
		a.start();

		a.server->add_peer(ipv4(source), 12345);

		LogCapture log;
		P2PTestPeer peer(a.server->consensus_id(), 777);
		ASSERT_TRUE(ready_peer(peer, a.port(), source, 0));
		ASSERT_TRUE(peer.send(block_message(5, full_blob(bad))));

		EXPECT_TRUE(peer.wait_closed());
		const std::string who = std::string("peer ") + source + ":";
		if (loopback) {
			EXPECT_TRUE(log.wait_for(" sent an invalid share, closed (not banned: this machine's loopback never is)")) << log.text();
			EXPECT_EQ(log.count(" banned for "), 0u) << log.text();
			EXPECT_FALSE(a.server->is_banned(false, ipv4(source)));
		}
		else {
			EXPECT_TRUE(log.wait_for(" sent an invalid share, banned for 600 seconds")) << log.text();
			EXPECT_TRUE(log.text().find(who) != std::string::npos) << log.text();
			EXPECT_TRUE(wait_until([&]() { return a.server->is_banned(false, ipv4(source)); }));
		}
		EXPECT_FALSE(a.server->has_peer(ipv4(source)));
		EXPECT_EQ(a.chain->block_by_id(bad.m_sidechainId), nullptr);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// BLOCK_REQUEST answers

// A share with a parent, two uncles and a grandparent held: a 1.2 or 1.4 peer gets four NOTIFYs (parent, uncle 1,
// uncle 2, grandparent) and the RESPONSE in one write; a 1.1 peer only the RESPONSE, and so does a 1.5 peer (it asks
// for the parent line itself); an unknown id an empty one.
TEST(P2PShareExchange, BlockRequestAnnouncesRelatives)
{
	Node a;
	ShareFactory f(*a.chain, a.host);
	PoolBlock* g = f.insert(f.make_share(nullptr));
	ShareFactory::Options o;
	PoolBlock* parent = f.insert(f.make_share(g, o));
	o.miner = &f.wallet(1);
	PoolBlock* u1 = f.insert(f.make_share(g, o));
	o.miner = &f.wallet(2);
	PoolBlock* u2 = f.insert(f.make_share(g, o));
	ShareFactory::Options so;
	so.uncles = { u1, u2 };
	if (!(u1->m_sidechainId < u2->m_sidechainId)) std::swap(so.uncles[0], so.uncles[1]);
	const PoolBlock share = f.make_share(parent, so);
	PoolBlock* s = f.insert(share);
	a.start();

	const std::vector<uint8_t> blob = full_blob(*s);
	std::vector<uint8_t> request(33, 0);
	request[0] = 3;
	memcpy(request.data() + 1, s->m_sidechainId.h, 32);

	struct Row { const char* name; uint32_t version; std::vector<hash> notified; };
	const std::vector<Row> rows = {
		{ "1.2", 0x00010002, { parent->m_sidechainId, so.uncles[0]->m_sidechainId, so.uncles[1]->m_sidechainId, g->m_sidechainId } },
		{ "1.1", 0x00010001, {} },
		{ "1.4", 0x00010004, { parent->m_sidechainId, so.uncles[0]->m_sidechainId, so.uncles[1]->m_sidechainId, g->m_sidechainId } },
		{ "1.5", 0x00010005, {} },
	};
	int k = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		P2PTestPeer peer(a.server->consensus_id(), 900 + k);
		const std::string source = "127.0.0." + std::to_string(20 + k++);
		ASSERT_TRUE(ready_peer(peer, a.port(), source.c_str(), r.version));
		ASSERT_TRUE(wait_until([&]() {
			uint32_t v = 0;
			a.server->on_loop([&]() { for (P2PClient* c : a.server->clients()) v = c->m_remoteProtocolVersion; });
			return v == r.version;
		}));
		ASSERT_TRUE(peer.send(request));
		const std::string got = peer.recv(33 * r.notified.size() + 5 + blob.size());
		ASSERT_EQ(got.size(), 33 * r.notified.size() + 5 + blob.size());
		for (size_t i = 0; i < r.notified.size(); ++i) {
			EXPECT_EQ(got[33 * i], 9);
			EXPECT_EQ(memcmp(got.data() + 33 * i + 1, r.notified[i].h, 32), 0) << i;
		}
		const size_t off = 33 * r.notified.size();
		EXPECT_EQ(got[off], 4);
		EXPECT_EQ(memcmp(got.data() + off + 5, blob.data(), blob.size()), 0);
		EXPECT_TRUE(raw_stays_open(peer.fd(), 50));

		// An id nobody holds gets an empty answer.
		std::vector<uint8_t> unknown(33, 0x55);
		unknown[0] = 3;
		ASSERT_TRUE(peer.send(unknown));
		EXPECT_EQ(peer.recv(5), std::string("\x04\0\0\0\0", 5));
	}
}

// Answers are matched to requests by order: a valid share that is not the oldest one requested bans.
TEST(P2PShareExchange, WrongBlockInResponseBans)
{
	Node a;
	ShareFactory f(*a.chain, a.host);
	const PoolBlock s1 = f.make_share(nullptr);
	a.start();

	LogCapture log;
	P2PTestPeer peer(a.server->consensus_id(), 4242);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.6", 0x00010004));

	hash wanted;
	wanted.h[0] = 0xAB;
	ASSERT_TRUE(a.server->on_loop([&]() {
		for (P2PClient* c : a.server->clients()) c->m_pendingBlockRequests.push_back(block_request_key(wanted));
	}));
	ASSERT_TRUE(peer.send(block_message(4, full_blob(s1))));
	EXPECT_TRUE(peer.wait_closed());
	EXPECT_TRUE(log.wait_for(" sent a wrong block: expected ")) << log.text();
	EXPECT_TRUE(a.server->is_banned(false, ipv4("127.0.0.6")));
}

// ---------------------------------------------------------------------------------------------------------------------
// Peer lists

// The first answer carries the 19-byte version entry; an answer within 60 s of it is empty.
TEST(P2PPeerList, FirstAnswerIsTheVersionEntry)
{
	Node a;
	a.start();
	P2PTestPeer peer(a.server->consensus_id(), 31337);
	ASSERT_TRUE(peer.connect(a.port(), "127.0.0.7"));
	ASSERT_TRUE(peer.handshake());
	ASSERT_TRUE(peer.send({ 6 }));
	const std::string expected("\x07\x01\x00\x05\x00\x01\x00\x01\x12\x04\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 21);
	EXPECT_EQ(peer.recv(21), expected);
	ASSERT_TRUE(peer.send({ 6 }));
	EXPECT_EQ(peer.recv(2), std::string("\x07\x00", 2));
}

// What a peer's answer may add to the list, and what the version entry does to the protocol version.
TEST(P2PPeerList, MergeRules)
{
	Node a;
	a.start();
	a.server->add_peer(ipv4("8.8.4.4"), 1000);
	a.server->ban(false, ipv4("9.9.9.9"), 600);

	struct Entry { uint8_t is_v6; raw_ip ip; uint16_t port; };
	auto v4e = [](const char* t, uint16_t port, uint8_t is_v6 = 0) { return Entry{ is_v6, ipv4(t), port }; };
	auto v6e = [](const char* t, uint16_t port) { return Entry{ 1, ipv6(t), port }; };

	raw_ip no_prefix = ipv4("1.2.3.4");
	no_prefix.data[10] = 0;
	no_prefix.data[3] = 7;

	struct Row { const char* name; Entry e; bool added; raw_ip stored; };
	const std::vector<Row> rows = {
		{ "public IPv4", v4e("1.1.1.1", 18080), true, ipv4("1.1.1.1") },
		{ "IPv4 with another prefix", Entry{ 0, no_prefix, 18080 }, true, ipv4("1.2.3.4") },
		{ "IPv4-mapped sent as v6", v4e("5.5.5.5", 18080, 1), true, ipv4("5.5.5.5") },
		{ "public IPv6", v6e("2a01:4f8::1", 18080), true, ipv6("2a01:4f8::1") },
		{ "port 0", v4e("2.2.2.2", 0), false, ipv4("2.2.2.2") },
		{ "private IPv4", v4e("192.168.1.1", 18080), false, ipv4("192.168.1.1") },
		{ "multicast IPv4", v4e("224.0.0.1", 18080), false, ipv4("224.0.0.1") },
		{ "0/8", v4e("0.1.2.3", 18080), false, ipv4("0.1.2.3") },
		{ "broadcast, port not 65535", v4e("255.255.255.255", 18080), false, ipv4("255.255.255.255") },
		{ "banned", v4e("9.9.9.9", 18080), false, ipv4("9.9.9.9") },
		{ "IPv6 unspecified", v6e("::", 18080), false, ipv6("::") },
		{ "IPv6 IPv4-compatible", v6e("::8.8.8.8", 18080), false, ipv6("::8.8.8.8") },
		{ "IPv6 multicast", v6e("ff02::1", 18080), false, ipv6("ff02::1") },
		{ "IPv6 documentation", v6e("2001:db8::1", 18080), false, ipv6("2001:db8::1") },
		{ "IPv6 documentation 3fff::/20", v6e("3fff:0fff::1", 18080), false, ipv6("3fff:0fff::1") },
		{ "IPv6 unique local", v6e("fd00::1", 18080), false, ipv6("fd00::1") },
		{ "known address, other port", v4e("8.8.4.4", 2000), true, ipv4("8.8.4.4") },
	};

	P2PTestPeer peer(a.server->consensus_id(), 5150);
	ASSERT_TRUE(peer.connect(a.port(), "127.0.0.8"));
	ASSERT_TRUE(peer.handshake());
	ASSERT_TRUE(peer.send({ 4, 0, 0, 0, 0 }));
	ASSERT_EQ(peer.recv(1), std::string(1, '\x06'));

	std::vector<uint8_t> answer{ 7, static_cast<uint8_t>(rows.size() - 1) };
	for (size_t i = 0; i + 1 < rows.size(); ++i) {
		const Entry& e = rows[i].e;
		answer.push_back(e.is_v6);
		answer.insert(answer.end(), e.ip.data, e.ip.data + 16);
		answer.push_back(static_cast<uint8_t>(e.port));
		answer.push_back(static_cast<uint8_t>(e.port >> 8));
	}
	ASSERT_LE(rows.size() - 1, 16u);
	ASSERT_TRUE(peer.send(answer));
	ASSERT_TRUE(wait_until([&]() { return a.server->has_peer(ipv4("1.1.1.1")); }, 10000));

	// The last row goes in a second answer: a known address keeps its port.
	const std::vector<PeerListEntry> list = a.server->peer_list();
	for (size_t i = 0; i + 1 < rows.size(); ++i) {
		SCOPED_TRACE(rows[i].name);
		bool found = false;
		for (const PeerListEntry& e : list) {
			if (e.addr == rows[i].stored) {
				found = true;
				EXPECT_EQ(e.is_v6, !rows[i].stored.is_ipv4_mapped());
			}
		}
		EXPECT_EQ(found, rows[i].added);
	}
	for (const PeerListEntry& e : list) {
		if (e.addr == ipv4("8.8.4.4")) {
			EXPECT_EQ(e.port, 1000);
		}
	}

	// Version entries: 2.0 is taken as 1.0, 1.9 as 1.5 (this node's own), and 1.2 after 1.5 stays 1.5.
	auto version_answer = [&](uint32_t v) {
		ASSERT_TRUE(a.server->on_loop([&]() {
			for (P2PClient* c : a.server->clients()) c->m_pendingPeerListRequests = 1;
		}));
		std::vector<uint8_t> m{ 7, 1, 0 };
		const uint32_t words[4] = { v, 0x00041201, 0, 0xFFFFFFFF };
		const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
		m.insert(m.end(), w, w + 16);
		m.push_back(0xFF);
		m.push_back(0xFF);
		ASSERT_TRUE(peer.send(m));
	};
	auto version = [&]() {
		uint32_t v = 0;
		a.server->on_loop([&]() { for (P2PClient* c : a.server->clients()) v = c->m_remoteProtocolVersion; });
		return v;
	};
	version_answer(0x00020000);
	EXPECT_TRUE(wait_until([&]() { return version() == 0x00010000; }, 5000));
	version_answer(0x00010009);
	EXPECT_TRUE(wait_until([&]() { return version() == 0x00010005; }, 5000));
	version_answer(0x00010002);
	usleep(100000);
	EXPECT_EQ(version(), 0x00010005u);
}

// Where a peer's announcements have no room left (the place its network may fill is taken), a new address is
// dropped while a known one is still refreshed.
TEST(P2PPeerList, FullPlaceKeepsRefreshing)
{
	Node a;
	a.start();
	// What this peer announced before fills the one bucket of its network and theirs.
	const raw_ip source = ipv4("127.0.0.9");
	const uint64_t seen = static_cast<uint64_t>(steady_seconds()) - 10;
	size_t added = 0;
	for (uint32_t i = 1; i <= 100; ++i) {
		raw_ip ip = ipv4("11.0.0.0");
		ip.data[15] = static_cast<uint8_t>(i);
		added += a.server->add_peer(ip, 1000, false, &source, seen) ? 1 : 0;
	}
	ASSERT_EQ(added, P2PPeerTable::BUCKET_SIZE);
	const size_t full = a.server->peer_list_size();
	raw_ip known;
	for (const PeerListEntry& e : a.server->peer_list()) {
		known = e.addr;
	}
	P2PTestPeer peer(a.server->consensus_id(), 6160);
	ASSERT_TRUE(peer.connect(a.port(), "127.0.0.9"));
	ASSERT_TRUE(peer.handshake());
	ASSERT_TRUE(peer.send({ 4, 0, 0, 0, 0 }));
	ASSERT_EQ(peer.recv(1), std::string(1, '\x06'));

	const int64_t before = steady_seconds();
	std::vector<uint8_t> m{ 7, 2 };
	for (const raw_ip& ip : { known, ipv4("11.0.0.200") }) {
		m.push_back(0);
		m.insert(m.end(), ip.data, ip.data + 16);
		m.push_back(0x10);
		m.push_back(0x27);
	}
	// The entries were added 10 s ago: a refresh makes it now.
	ASSERT_TRUE(peer.send(m));
	ASSERT_TRUE(wait_until([&]() {
		for (const PeerListEntry& e : a.server->peer_list()) {
			if ((e.addr == known) && (static_cast<int64_t>(e.last_seen) >= before)) return true;
		}
		return false;
	}, 10000));
	EXPECT_EQ(a.server->peer_list_size(), full);
	EXPECT_FALSE(a.server->has_peer(ipv4("11.0.0.200")));
}

// ---------------------------------------------------------------------------------------------------------------------
// Broadcast rules without sockets

// Block time 10 s: 10 broadcasts within a second pass, the 11th fails; the 61st within 60 s fails.
TEST(P2PShareRules, RateWindows)
{
	Node a;
	a.start();
	TestP2PServer& s = *a.server;
	hash src;
	src.h[0] = 1;

	uint32_t count = 0;
	double seconds = 0.0;
	ASSERT_TRUE(s.on_loop([&]() {
		const uint64_t t0 = 1000000000;
		for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.check_broadcast_rate(src, t0 + i * 1000, count, seconds)) << i;
		EXPECT_FALSE(s.check_broadcast_rate(src, t0 + 10000, count, seconds));
		EXPECT_EQ(count, 11u);

		// A fresh source, 1 broadcast every 0.5 s: 60 pass (two per short window), the 61st is within 60 s.
		hash src2;
		src2.h[0] = 2;
		const uint64_t t1 = 5000000000;
		for (int i = 0; i < 60; ++i) EXPECT_TRUE(s.check_broadcast_rate(src2, t1 + i * 500000, count, seconds)) << i;
		EXPECT_FALSE(s.check_broadcast_rate(src2, t1 + 60 * 500000, count, seconds));
		EXPECT_EQ(count, 61u);
	}));
}

// Source keys: one IPv6 /64 is one source, IPv4 addresses never share one; localhost peers by peer id.
TEST(P2PShareRules, SourceKeys)
{
	auto key = [](int kind, const raw_ip& ip, uint64_t peer_id = 0) {
		std::unique_ptr<P2PClient> c(new P2PClient());
		c->m_addressKind = kind;
		c->m_addr = ip;
		c->m_remotePeerId = peer_id;
		return P2PServer::broadcast_source_key(c.get());
	};
	EXPECT_EQ(key(1, ipv6("2a01:4f8:1:2::1")), key(1, ipv6("2a01:4f8:1:2:ffff::7")));
	EXPECT_NE(key(1, ipv6("2a01:4f8:1:2::1")), key(1, ipv6("2a01:4f8:1:3::1")));
	EXPECT_NE(key(0, ipv4("1.2.3.4")), key(0, ipv4("1.2.3.5")));
	EXPECT_EQ(key(0, ipv4("1.2.3.4")), key(0, ipv4("1.2.3.4")));
}

// Stale and ahead rules against the miner data at height 100.
TEST(P2PShareRules, StaleAndAheadTable)
{
	Node a;
	a.start();
	P2PClient client;
	strcpy(client.m_addrString, "1.2.3.4:5");

	MinerData md;
	md.height = 100;
	md.prev_id.h[0] = 1;
	const int64_t received = 1700000000LL * 1000000000LL;
	md.time_received = static_cast<uint64_t>(received);

	using H = P2PServer::BroadcastHeight;
	struct Row { const char* name; uint64_t height; bool same_prev; int64_t after_ms; H result; const char* log; };
	const std::vector<Row> rows = {
		{ "same previous id", 95, true, 0, H::Accept, nullptr },
		{ "one behind at 5 s", 99, false, 5000, H::Accept, nullptr },
		{ "one behind at 11 s", 99, false, 11000, H::Ignore, " broadcasted a stale block (11000 ms late, mainchain height 99, expected >= 100), ignoring it" },
		{ "four behind", 96, false, 0, H::Ignore, " broadcasted a stale block (" },
		{ "five behind", 95, false, 0, H::Ban, " broadcasted an unreasonably stale block (mainchain height 95, expected >= 100)" },
		{ "same height", 100, false, 0, H::Accept, " is mining on an alternative mainchain tip (height 100)" },
		{ "one ahead", 101, false, 0, H::Accept, nullptr },
		{ "two ahead", 102, false, 0, H::Accept, " is ahead on mainchain (height 102, your height 100). Is your monerod stuck or lagging?" },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		LogCapture log;
		PoolBlock b;
		b.m_mainchainHeight = r.height;
		if (r.same_prev) b.m_prevId = md.prev_id;
		EXPECT_EQ(a.server->check_broadcast_height(&client, b, md, received + r.after_ms * 1000000), r.result);
		log.stop();
		if (r.log) {
			EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
		}
		else {
			EXPECT_EQ(log.text().find("peer 1.2.3.4:5"), std::string::npos) << log.text();
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// The incoming share pipeline

namespace {

std::atomic<int64_t> g_wallNow{ 0 };

// The process's job tracker for one test: a share's job is counted from before its work until its outcome is judged.
// Declared before the servers, since their threads read the pointer until they are gone.
struct TrackedJobs
{
	TrackedJobs() { g_backgroundJobTracker = &tracker; }
	~TrackedJobs() { g_backgroundJobTracker = nullptr; }
	BackgroundJobTracker tracker;
};

struct PipelineFixture
{
	PipelineFixture()
	{
		f.reset(new ShareFactory(*a.chain, a.host));
		g_wallNow = 1800000000;
		set_wall_clock_override([]() -> int64_t { return g_wallNow.load(); });
		a.start();
	}
	~PipelineFixture()
	{
		a.server.reset();
		set_wall_clock_override(nullptr);
	}

	// A genesis share with the given timestamp (each timestamp gives another id).
	PoolBlock share(uint64_t timestamp)
	{
		ShareFactory::Options o;
		o.timestamp = timestamp;
		return f->make_share(nullptr, o);
	}

	P2PClient* client()
	{
		P2PClient* c = nullptr;
		a.server->on_loop([&]() { auto v = a.server->clients(); if (!v.empty()) c = v[0]; });
		return c;
	}

	// unasked: as a broadcast would hand it over (else as an answer to a request).
	bool handle(P2PClient* c, const PoolBlock& b, uint64_t window, bool unasked = false)
	{
		bool r = false;
		EXPECT_TRUE(a.server->on_loop([&]() { r = c->handle_incoming_block_async(&b, window, false, unasked); }));
		return r;
	}

	// A test peer from source, through its handshake and saying where it listens, and its connection here (null when
	// it did not come).
	P2PClient* peer(P2PTestPeer& p, const char* source)
	{
		if (!p.connect(a.port(), source) || !p.handshake() || !p.send(p2p_listen_port_message(30000))) {
			return nullptr;
		}
		const std::string prefix = std::string(source) + ":";
		P2PClient* found = nullptr;
		wait_until([&]() {
			a.server->on_loop([&]() {
				for (P2PClient* c : a.server->clients()) {
					if (c->m_handshakeDone && (c->m_remoteListenPort > 0) && (strncmp(c->m_addrString, prefix.c_str(), prefix.size()) == 0)) found = c;
				}
			});
			return found != nullptr;
		}, 10000);
		return found;
	}

	Node a;
	std::unique_ptr<ShareFactory> f;
};

} // namespace

// 1,801 s behind with an 1,800-s window is dropped without blame; 1,800 s passes and is added. A window of 0 and a
// share already held skip the check.
TEST(P2PPipeline, TimestampWindow)
{
	PipelineFixture x;
	P2PTestPeer peer(x.a.server->consensus_id(), 71);
	ASSERT_TRUE(peer.connect(x.a.port(), "127.0.0.30"));
	ASSERT_TRUE(peer.handshake());
	P2PClient* c = x.client();
	ASSERT_NE(c, nullptr);

	const int64_t now = g_wallNow.load();
	const PoolBlock late = x.share(now - 1801);
	const PoolBlock ok = x.share(now - 1800);

	LogCapture log;
	EXPECT_TRUE(x.handle(c, late, 1800));
	EXPECT_TRUE(x.handle(c, ok, 1800));
	EXPECT_TRUE(wait_until([&]() { return x.a.chain->block_by_id(ok.m_sidechainId) != nullptr; }, 20000));
	EXPECT_EQ(x.a.chain->block_by_id(late.m_sidechainId), nullptr);
	EXPECT_EQ(x.a.server->timestamp_reject_history(), 2u); // rejected, then accepted
	EXPECT_TRUE(log.wait_for(" with an invalid timestamp " + std::to_string(now - 1801) + " (1801 seconds behind)"));
	EXPECT_TRUE(raw_stays_open(peer.fd(), 50));

	// Window 0: no check at all.
	const PoolBlock old = x.share(now - 100000);
	EXPECT_TRUE(x.handle(c, old, 0));
	EXPECT_TRUE(wait_until([&]() { return x.a.chain->block_by_id(old.m_sidechainId) != nullptr; }, 20000));
	EXPECT_EQ(x.a.server->timestamp_reject_history(), 2u);
}

// One out-of-window share from five peers changes the history once and warns once; 61 rejected among the last 64
// bring the clock warning with the next timestamp warning (one a minute).
TEST(P2PPipeline, RejectHistoryAndClockWarning)
{
	PipelineFixture x;
	P2PTestPeer peer(x.a.server->consensus_id(), 72);
	ASSERT_TRUE(peer.connect(x.a.port(), "127.0.0.31"));
	ASSERT_TRUE(peer.handshake());
	P2PClient* c = x.client();
	ASSERT_NE(c, nullptr);

	const int64_t now = g_wallNow.load();
	LogCapture log;
	const PoolBlock late = x.share(now - 5000);
	for (int i = 0; i < 5; ++i) {
		EXPECT_TRUE(x.handle(c, late, 1800));
	}
	EXPECT_EQ(x.a.server->timestamp_reject_history(), 1u);

	for (int i = 1; i < 61; ++i) {
		EXPECT_TRUE(x.handle(c, x.share(now - 5000 - i), 1800));
	}
	EXPECT_EQ(__builtin_popcountll(x.a.server->timestamp_reject_history()), 61);
	g_wallNow += 60;
	EXPECT_TRUE(x.handle(c, x.share(now - 9000), 1800));
	log.stop();
	EXPECT_EQ(log.count(" with an invalid timestamp "), 2u);
	EXPECT_EQ(log.count("Your system clock might be invalid, or someone might be broadcasting invalid blocks: 62 of 64 last blocks were rejected due to high timestamp diff"), 1u) << log.text();
}

// The same (id, nonce, extra nonce) is queued once; a share whose peer was banned while it waited is not processed
// and is unregistered, so another peer's copy gets through.
TEST(P2PPipeline, SeenFilterAndAbandonedShares)
{
	PipelineFixture x;
	P2PTestPeer p1(x.a.server->consensus_id(), 73), p2(x.a.server->consensus_id(), 74);
	ASSERT_TRUE(p1.connect(x.a.port(), "127.0.0.32"));
	ASSERT_TRUE(p1.handshake());
	P2PClient* c1 = x.client();
	ASSERT_TRUE(p2.connect(x.a.port(), "127.0.0.33"));
	ASSERT_TRUE(p2.handshake());
	P2PClient* c2 = nullptr;
	x.a.server->on_loop([&]() { for (P2PClient* c : x.a.server->clients()) if (c != c1) c2 = c; });
	ASSERT_NE(c2, nullptr);

	const int64_t now = g_wallNow.load();
	LogCapture log;
	const PoolBlock s = x.share(now);
	EXPECT_TRUE(x.handle(c1, s, 1800));
	EXPECT_TRUE(x.handle(c1, s, 1800));
	EXPECT_TRUE(wait_until([&]() { return x.a.chain->block_by_id(s.m_sidechainId) != nullptr; }, 20000));
	EXPECT_TRUE(log.wait_for(") was received before, skipping it"));
	// The logger writes on its own thread: the block can be in the chain before its line is in the file.
	const std::string added = "add_external_block: height = 0, id = " + to_hex(s.m_sidechainId);
	EXPECT_TRUE(log.wait_for(added));
	EXPECT_EQ(log.count(added), 1u);

	// Banned before its work ran: dropped and forgotten; the second peer's copy is then processed.
	const PoolBlock t = x.share(now + 1);
	x.a.server->ban(false, ipv4("127.0.0.32"), 600);
	EXPECT_TRUE(x.handle(c1, t, 1800));
	EXPECT_TRUE(log.wait_for(" from 127.0.0.32 was not processed because the peer is banned"));
	EXPECT_EQ(x.a.chain->block_by_id(t.m_sidechainId), nullptr);
	EXPECT_TRUE(x.handle(c2, t, 1800));
	EXPECT_TRUE(wait_until([&]() { return x.a.chain->block_by_id(t.m_sidechainId) != nullptr; }, 20000));
}

// A slot is earned by work the node did not have: the share new to the side chain (each share here handed over
// unasked, as a broadcast) earns its incoming peer the protection for shares and makes the pool network reached; the
// same share again (asked back and replayed once the seen filter forgot it) and a share whose proof of work could not
// be checked earn nothing. Finishing the handshake alone makes a connection one of the longest connected (protected
// while they are few), never a giver of work.
TEST(P2PPipeline, OnlyNewCheckedSharesEarnASlot)
{
	TrackedJobs jobs;
	PipelineFixture x;
	using Work = P2PEviction::Work;
	P2PTestPeer giver(x.a.server->consensus_id(), 81), replayer(x.a.server->consensus_id(), 82), unchecked(x.a.server->consensus_id(), 83);

	ASSERT_TRUE(giver.connect(x.a.port(), "127.0.0.41"));
	ASSERT_TRUE(wait_until([&]() { return x.a.server->num_connections() == 1; }));
	EXPECT_FALSE(x.a.server->slot_protected("127.0.0.41")) << "a connection still in its handshake has earned nothing";
	ASSERT_TRUE(giver.handshake());
	ASSERT_TRUE(giver.send(p2p_listen_port_message(30000)));
	EXPECT_TRUE(wait_until([&]() { return x.a.server->slot_protected("127.0.0.41"); }, 10000)) << "one of the longest connected";
	EXPECT_FALSE(x.a.server->slot_protected_for("127.0.0.41", Work::Share));
	EXPECT_FALSE(x.a.server->pool_network_reached()) << "a handshake is no proof of a pool network";
	P2PClient* c_giver = x.client();
	ASSERT_NE(c_giver, nullptr);
	ASSERT_TRUE(wait_until([&]() {
		int32_t port = -1;
		x.a.server->on_loop([&]() { port = c_giver->m_remoteListenPort; });
		return port > 0;
	}, 10000));

	ASSERT_TRUE(replayer.connect(x.a.port(), "127.0.0.42"));
	ASSERT_TRUE(replayer.handshake());
	ASSERT_TRUE(replayer.send(p2p_listen_port_message(30000)));
	ASSERT_TRUE(unchecked.connect(x.a.port(), "127.0.0.43"));
	ASSERT_TRUE(unchecked.handshake());
	ASSERT_TRUE(unchecked.send(p2p_listen_port_message(30000)));
	P2PClient* c_replayer = nullptr;
	P2PClient* c_unchecked = nullptr;
	ASSERT_TRUE(wait_until([&]() {
		x.a.server->on_loop([&]() {
			for (P2PClient* c : x.a.server->clients()) {
				if (!c->m_handshakeDone || (c->m_remoteListenPort < 0)) continue;
				if (strncmp(c->m_addrString, "127.0.0.42:", 11) == 0) c_replayer = c;
				if (strncmp(c->m_addrString, "127.0.0.43:", 11) == 0) c_unchecked = c;
			}
		});
		return c_replayer && c_unchecked;
	}, 10000));

	LogCapture log;
	const int64_t now = g_wallNow.load();
	const PoolBlock s = x.share(now);
	EXPECT_TRUE(x.handle(c_giver, s, 1800, true));
	EXPECT_TRUE(wait_until([&]() { return x.a.server->slot_protected_for("127.0.0.41", Work::Share); }, 20000));
	EXPECT_TRUE(x.a.server->pool_network_reached());

	// The seen filter turns the replay away at once; once it forgot the share, the chain holds it.
	EXPECT_TRUE(x.handle(c_replayer, s, 1800, true));
	EXPECT_TRUE(log.wait_for(") was received before, skipping it"));
	x.a.chain->unregister_incoming(s);
	EXPECT_TRUE(x.handle(c_replayer, s, 1800, true));
	EXPECT_TRUE(log.wait_for("add_external_block: block " + to_hex(s.m_sidechainId) + " is already added"));

	x.a.host.m_easy.m_fail = true;
	const PoolBlock t = x.share(now + 1);
	EXPECT_TRUE(x.handle(c_unchecked, t, 1800, true));
	EXPECT_TRUE(log.wait_for("add_external_block: couldn't get PoW hash for height = 0"));
	x.a.host.m_easy.m_fail = false;

	// Each share's job is counted from before its work until after the loop's step that follows it.
	EXPECT_TRUE(wait_until([&]() { return jobs.tracker.running_jobs().empty(); }, 20000));
	EXPECT_EQ(x.a.chain->block_by_id(t.m_sidechainId), nullptr);
	EXPECT_FALSE(x.a.server->slot_protected_for("127.0.0.42", Work::Share)) << "a share the chain held earns nothing";
	EXPECT_FALSE(x.a.server->slot_protected_for("127.0.0.43", Work::Share)) << "a share whose work was not checked earns nothing";
	EXPECT_TRUE(raw_stays_open(replayer.fd(), 50)) << "and costs nothing either";
	EXPECT_TRUE(raw_stays_open(unchecked.fd(), 50));
}

// What earns a peer anything (its slot's protection, "pool network reached", the stale-share clock, proof) is a share
// it handed over unasked that is new to the side chain and, once added, verified at the tip. A share the node asked
// for (here as a BLOCK_RESPONSE would bring it) earns nothing, even at the tip: anyone can serve the honest chain. Nor
// does a broadcast share below the tip, or one whose parent is missing (nothing verified it).
TEST(P2PPipeline, OnlyAnUnaskedNewShareAtTheTipEarns)
{
	TrackedJobs jobs;
	PipelineFixture x;
	using Work = P2PEviction::Work;
	const int64_t now = g_wallNow.load();
	PoolBlock s1, s2, below, orphan;
	ShareFactory::Options o;

	// The orphan's parent lives in another node's chain only.
	{
		Node other(&x.a.host);
		ShareFactory f(*other.chain, other.host);
		o.timestamp = static_cast<uint64_t>(now + 3);
		const PoolBlock parent = *f.insert(f.make_share(nullptr, o));
		o.timestamp = static_cast<uint64_t>(now + 4);
		orphan = f.make_share(&parent, o);
		for (const auto& record : other.host.m_byHeight) {
			x.a.host.add_chain_main(record.second);
		}
	}

	struct Row
	{
		const char* rule;
		const char* source;
		const PoolBlock* share;
		bool unasked;
		bool earns;
	};
	const Row rows[] = {
		{ "asked for, new, at the tip: nothing", "127.0.0.51", &s1, false, false },
		{ "unasked, new, at the tip: earns", "127.0.0.52", &s2, true, true },
		{ "unasked, new, below the tip: nothing", "127.0.0.53", &below, true, false },
		{ "unasked, new, its parent missing: nothing", "127.0.0.54", &orphan, true, false },
	};
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		// Each share made once the one before it is in the chain (a child needs its parent there).
		if (r.share == &s1) {
			s1 = x.share(now);
		}
		else if (r.share == &s2) {
			o.timestamp = static_cast<uint64_t>(now + 1);
			s2 = x.f->make_share(x.a.chain->block_by_id(s1.m_sidechainId), o);
		}
		else if (r.share == &below) {
			below = x.share(now + 2);
		}
		peers.emplace_back(new P2PTestPeer(x.a.server->consensus_id(), 5000 + peers.size()));
		P2PClient* c = x.peer(*peers.back(), r.source);
		ASSERT_NE(c, nullptr);
		const bool reached_before = x.a.server->pool_network_reached();
		EXPECT_TRUE(x.handle(c, *r.share, 1800, r.unasked));
		ASSERT_TRUE(wait_until([&]() { return x.a.chain->block_by_id(r.share->m_sidechainId) != nullptr; }, 20000));
		ASSERT_TRUE(wait_until([&]() { return jobs.tracker.running_jobs().empty(); }, 20000));
		EXPECT_EQ(x.a.server->slot_protected_for(r.source, Work::Share), r.earns);
		EXPECT_EQ(x.a.server->pool_network_reached(), reached_before || r.earns);
		if (r.share == &below) {
			ReadLock lock(*x.a.chain->index_lock());
			const PoolBlock* b = x.a.chain->block_by_id(below.m_sidechainId);
			ASSERT_TRUE(b && b->m_verified && !b->m_invalid) << "the share below the tip must be a good one for the row to mean anything";
			ASSERT_EQ(x.a.chain->chain_tip()->m_sidechainId, s2.m_sidechainId);
		}
		if (r.share == &orphan) {
			ReadLock lock(*x.a.chain->index_lock());
			const PoolBlock* b = x.a.chain->block_by_id(orphan.m_sidechainId);
			ASSERT_TRUE(b && !b->m_verified && (b->m_sidechainHeight == s2.m_sidechainHeight)) << "at the tip's height, yet unverified";
		}
	}
	EXPECT_TRUE(x.a.server->pool_network_reached());
}

// Being first earns nothing more: every peer that passes on, unasked, a share the node holds verified near its tip
// brings the pool's chain alike (its record, proof and the serving exemption), whether it was the first copy, a copy a
// moment later, an announcement of the id, or a copy that came while the first was still being checked. Only the
// first copy of a new share at the tip is fresh work (a slot's protection). A copy the node asked for, or of a share
// more than three heights below the tip, brings nothing: a relay that forwards unchecked shares first would otherwise
// win every status from the relays that check them before they pass them on.
TEST(P2PPipeline, EveryRelayOfTheChainEarnsAlikeNotJustTheFirst)
{
	TrackedJobs jobs;
	PipelineFixture x;
	using Work = P2PEviction::Work;
	const int64_t now = g_wallNow.load();
	enum { RACER, RELAY, ANNOUNCER, LATE, ASKER, OLD, PEERS };
	const char* sources[PEERS] = { "127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64", "127.0.0.65", "127.0.0.66" };
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* c[PEERS] = {};
	for (int i = 0; i < PEERS; ++i) {
		peers.emplace_back(new P2PTestPeer(x.a.server->consensus_id(), 6100 + static_cast<uint64_t>(i)));
		c[i] = x.peer(*peers.back(), sources[i]);
		ASSERT_NE(c[i], nullptr) << sources[i];
	}
	// The share is the tip and every copy's check has ended (a job counts only once a worker runs it, so an empty
	// list alone says nothing).
	auto settle = [&](const PoolBlock& tip) {
		ASSERT_TRUE(wait_until([&]() {
			size_t pending = 1;
			x.a.server->on_loop([&]() { pending = x.a.server->m_earning.pending(); });
			ReadLock lock(*x.a.chain->index_lock());
			const PoolBlock* t = x.a.chain->chain_tip();
			return t && (t->m_sidechainId == tip.m_sidechainId) && (pending == 0) && jobs.tracker.running_jobs().empty();
		}, 20000));
	};
	auto brought = [&](int i) {
		bool b = false;
		x.a.server->on_loop([&]() { b = c[i]->brought_chain(); });
		return b;
	};

	// The racer's first copy of s1, then the relay's a moment later, then the announcer's id.
	const PoolBlock s1 = x.share(static_cast<uint64_t>(now));
	EXPECT_TRUE(x.handle(c[RACER], s1, 1800, true));
	settle(s1);
	EXPECT_TRUE(x.handle(c[RELAY], s1, 1800, true));
	x.a.server->on_loop([&]() { c[ANNOUNCER]->on_block_notify(s1.m_sidechainId.h); });
	// The asker's copy answers a request: nothing.
	EXPECT_TRUE(x.handle(c[ASKER], s1, 1800, false));

	// s2 is checked slowly: the late peer's copy comes while the racer's is checked, and is credited when it passes.
	ShareFactory::Options o;
	o.timestamp = static_cast<uint64_t>(now + 1);
	const PoolBlock s2 = x.f->make_share(x.a.chain->block_by_id(s1.m_sidechainId), o);
	x.a.host.m_easy.m_delayUs = 300000;
	x.a.server->on_loop([&]() {
		c[RACER]->handle_incoming_block_async(&s2, 1800, false, true);
		c[LATE]->handle_incoming_block_async(&s2, 1800, false, true);
	});
	settle(s2);
	x.a.host.m_easy.m_delayUs = 0;

	EXPECT_TRUE(brought(RACER));
	EXPECT_TRUE(brought(RELAY)) << "a copy a moment after the first";
	EXPECT_TRUE(brought(ANNOUNCER)) << "an announcement of a share the node holds";
	EXPECT_TRUE(brought(LATE)) << "a copy that came while the first was being checked";
	EXPECT_FALSE(brought(ASKER)) << "a copy the node asked for";
	EXPECT_TRUE(x.a.server->slot_protected_for(sources[RACER], Work::Share)) << "the first copy of a new share is fresh work";
	for (int i : { RELAY, ANNOUNCER, LATE }) {
		EXPECT_FALSE(x.a.server->slot_protected_for(sources[i], Work::Share)) << sources[i] << ": only the first copy is fresh work";
	}

	// Four heights later s1 is history: a copy of it brings nothing.
	const PoolBlock* parent = x.a.chain->block_by_id(s2.m_sidechainId);
	for (int k = 0; k < 3; ++k) {
		o.timestamp = static_cast<uint64_t>(now + 2 + k);
		const PoolBlock next = x.f->make_share(parent, o);
		EXPECT_TRUE(x.handle(c[RACER], next, 1800, true));
		settle(next);
		parent = x.a.chain->block_by_id(next.m_sidechainId);
	}
	x.a.chain->unregister_incoming(s1);
	LogCapture log;
	EXPECT_TRUE(x.handle(c[OLD], s1, 1800, true));
	EXPECT_TRUE(log.wait_for("add_external_block: block " + to_hex(s1.m_sidechainId) + " is already added"));
	x.a.server->on_loop([&]() { c[OLD]->on_block_notify(s1.m_sidechainId.h); });
	ASSERT_TRUE(wait_until([&]() { return jobs.tracker.running_jobs().empty(); }, 20000));
	EXPECT_FALSE(brought(OLD)) << "a share four heights below the tip is no longer the chain's news";
}

// The squatters' siege: ten peers from ten networks fill the ten incoming slots, finish the handshake and send back a
// share the node already holds, over and over. None of that earns a slot: a new peer from another network is let in
// at once, and one squatter gives way.
TEST(P2PPipeline, SquattersReplayingHeldSharesKeepNoNewcomerOut)
{
	TrackedJobs jobs;
	Node a;
	a.host.m_params.m_maxIncomingPeers = 10;
	ShareFactory f(*a.chain, a.host);
	f.m_startTimestamp = static_cast<uint64_t>(wall_seconds());
	const PoolBlock held = *f.insert(f.make_share(nullptr));
	a.start();

	std::vector<std::unique_ptr<P2PTestPeer>> squatters;
	for (int i = 0; i < 10; ++i) {
		squatters.emplace_back(new P2PTestPeer(a.server->consensus_id(), 9000 + static_cast<uint64_t>(i)));
		const std::string source = "127." + std::to_string(10 + i) + ".0.1";
		ASSERT_TRUE(squatters.back()->connect(a.port(), source.c_str())) << source;
		ASSERT_TRUE(squatters.back()->handshake()) << source;
	}
	ASSERT_TRUE(wait_until([&]() { return a.server->num_peers() == 10; }));
	LogCapture replays;
	for (int round = 0; round < 3; ++round) {
		ASSERT_TRUE(a.server->on_loop([&]() {
			for (P2PClient* c : a.server->clients()) {
				c->handle_incoming_block_async(&held, 1800);
			}
		}));
		a.chain->unregister_incoming(held);
	}
	// One copy a round got past the seen filter to the chain; its job is counted until its outcome is judged.
	const std::string held_line = "add_external_block: block " + to_hex(held.m_sidechainId) + " is already added";
	ASSERT_TRUE(wait_until([&]() { return replays.count(held_line) == 3; }, 20000)) << replays.text();
	ASSERT_TRUE(wait_until([&]() { return jobs.tracker.running_jobs().empty(); }, 20000));
	replays.stop();
	for (int i = 0; i < 10; ++i) {
		EXPECT_FALSE(a.server->slot_protected_for("127." + std::to_string(10 + i) + ".0.1", P2PEviction::Work::Share)) << i;
	}

	LogCapture log;
	P2PTestPeer newcomer(a.server->consensus_id(), 9100);
	ASSERT_TRUE(newcomer.connect(a.port(), "127.30.0.1")) << log.text();
	EXPECT_TRUE(newcomer.handshake());
	EXPECT_TRUE(log.wait_for(" gives its slot to 127.30.0.1:"));
	EXPECT_TRUE(wait_until([&]() { return a.server->num_incoming_connections() == 10; }));
	EXPECT_EQ(log.count("rejected (incoming connections limit was reached)"), 0u);
}

// Sample sizes by connection count: 1 for 7 connections, 2 for 8, 16 from 64 on; a new sample only 60 s after
// the last one with entries. Every reported address is another peer's, with the port it announced.
TEST(P2PPeerList, SampleSizes)
{
	Node a;
	a.start();
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	auto add_peers = [&](size_t total) {
		while (peers.size() < total) {
			const size_t i = peers.size();
			peers.emplace_back(new P2PTestPeer(a.server->consensus_id(), 20000 + i));
			const std::string ip = "127.0.0." + std::to_string(100 + i);
			ASSERT_TRUE(peers.back()->connect(a.port(), ip.c_str()));
			ASSERT_TRUE(peers.back()->handshake());
			ASSERT_TRUE(peers.back()->send(p2p_listen_port_message(static_cast<int32_t>(30000 + i))));
		}
		ASSERT_TRUE(wait_until([&]() {
			size_t ready = 0;
			a.server->on_loop([&]() { for (P2PClient* c : a.server->clients()) ready += (c->m_remoteListenPort > 0); });
			return ready == total;
		}, 30000));
	};

	struct Row { size_t connections; size_t entries; };
	for (const Row& r : { Row{ 7, 1 }, Row{ 8, 2 }, Row{ 64, 16 } }) {
		SCOPED_TRACE(r.connections);
		add_peers(r.connections);
		P2PTestPeer& asker = *peers[0];
		// As if the last answer with entries went out a minute ago. The server's own timer asks each new peer for
		// its list once (a lone 06 byte): none from now on, and one already sent is skipped below.
		ASSERT_TRUE(a.server->on_loop([&]() {
			for (P2PClient* c : a.server->clients()) {
				c->m_peerListSentAt = static_cast<uint64_t>(steady_seconds()) - 60;
				c->m_nextPeerListRequestAt = static_cast<uint64_t>(steady_seconds()) + 3600;
			}
		}));
		auto answer = [&](size_t size) {
			std::string s = asker.recv(1);
			while (s == std::string(1, '\x06')) {
				s = asker.recv(1);
			}
			return s + asker.recv(size - 1);
		};
		ASSERT_TRUE(asker.send({ 6 }));
		const std::string got = answer(2 + 19 * r.entries);
		ASSERT_EQ(got.size(), 2 + 19 * r.entries);
		EXPECT_EQ(static_cast<uint8_t>(got[1]), r.entries);
		for (size_t i = 0; i < r.entries; ++i) {
			const uint8_t* e = reinterpret_cast<const uint8_t*>(got.data()) + 2 + 19 * i;
			EXPECT_EQ(e[0], 0);
			EXPECT_EQ(e[13], 127);
			EXPECT_EQ(e[14], 0);
			const uint16_t port = static_cast<uint16_t>(e[17] | (e[18] << 8));
			EXPECT_EQ(port, 30000 + e[16] - 100);
			EXPECT_NE(e[16], 100); // never the asker itself
		}
		// Within 60 s of that answer: empty.
		ASSERT_TRUE(asker.send({ 6 }));
		EXPECT_EQ(answer(2), std::string("\x07\x00", 2));
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Missing-share download

namespace {

// Puts a share into the node's index as one that waits for its relatives.
void insert_unverified(Node& n, const PoolBlock& b)
{
	ShareFactory f(*n.chain, n.host);
	PoolBlock* held = f.insert(b);
	WriteLock lock(*n.chain->index_lock());
	held->m_verified = false;
}

void set_verified(Node& n, const hash& id)
{
	WriteLock lock(*n.chain->index_lock());
	n.chain->blocks_by_id().at(id)->m_verified = true;
}

// The ids of the BLOCK_REQUESTs a peer reads until it has count of them.
std::set<hash> read_requests(P2PTestPeer& peer, size_t count)
{
	std::set<hash> ids;
	for (size_t i = 0; i < count; ++i) {
		const std::string m = peer.recv(P2PServer::BLOCK_REQUEST_SIZE);
		if ((m.size() != P2PServer::BLOCK_REQUEST_SIZE) || (m[0] != 3)) {
			break;
		}
		hash id;
		memcpy(id.h, m.data() + 1, HASH_SIZE);
		ids.insert(id);
	}
	return ids;
}

} // namespace

// Unverified shares missing a parent they share and four uncles: one request each for the parent and the first two
// uncles; not again while they are on their way; nothing while the peer has 25 requests pending; a tick with nothing
// missing clears the flag but forgets no request on its way (that goes with an answer, a timeout or the peer).
TEST(P2PDownload, ParentAndTwoUnclesOncePerPeer)
{
	Node src;
	ShareFactory sf(*src.chain, src.host);
	const PoolBlock* g = sf.insert(sf.make_share(nullptr));
	ShareFactory::Options o;
	for (uint32_t i = 1; i <= 4; ++i) {
		// The nonce is not part of a share's id; the extra nonce is.
		ShareFactory::Options u;
		u.extra_nonce = i;
		o.uncles.push_back(sf.insert(sf.make_share(g, u)));
	}
	const PoolBlock s1 = sf.make_share(g, o);
	ShareFactory::Options o2;
	o2.extra_nonce = 100;
	const PoolBlock s2 = sf.make_share(g, o2);
	ASSERT_EQ(s1.m_uncles.size(), 4u);

	Node a;
	a.start();
	insert_unverified(a, s1);
	insert_unverified(a, s2);

	P2PTestPeer peer(a.server->consensus_id(), 777);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.2", 0));
	ASSERT_TRUE(wait_until([&]() {
		bool ready = false;
		a.server->on_loop([&]() { auto v = a.server->clients(); ready = (v.size() == 1) && (v[0]->m_remoteListenPort >= 0); });
		return ready;
	}));
	uint64_t token = 0;
	a.server->on_loop([&]() { token = a.server->clients()[0]->m_downloadToken; });
	auto requested_from_peer = [&](const hash& id) {
		bool r = false;
		a.server->on_loop([&]() { r = a.server->download_book().requested_from(block_request_key(id), token); });
		return r;
	};

	a.server->m_checkMissingBlocks = true;
	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	const std::set<hash> expected{ s1.m_parent, s1.m_uncles[0], s1.m_uncles[1] };
	ASSERT_EQ(expected.size(), 3u);
	EXPECT_EQ(read_requests(peer, 3), expected);
	for (const hash& id : expected) EXPECT_TRUE(requested_from_peer(id));

	// Pending with this peer already: nothing new.
	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	EXPECT_EQ(peer.recv(1, 300), "");

	// A new missing parent while 25 requests are pending: skipped until the peer has room.
	ShareFactory::Options o3;
	o3.extra_nonce = 200;
	const PoolBlock other_root = sf.make_share(nullptr, o3);
	const PoolBlock s3 = sf.make_share(sf.insert(other_root), ShareFactory::Options());
	// Full first: the timer's own ticks run the same download.
	a.server->on_loop([&]() { a.server->clients()[0]->m_pendingBlockRequests.resize(25); });
	insert_unverified(a, s3);
	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	EXPECT_EQ(peer.recv(1, 300), "");
	a.server->on_loop([&]() { a.server->clients()[0]->m_pendingBlockRequests.resize(24); });
	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	EXPECT_EQ(read_requests(peer, 1), std::set<hash>{ other_root.m_sidechainId });

	// Nothing missing any more: the flag is cleared, the requests stay on their way. The peer leaves: they go.
	for (const PoolBlock* b : { &s1, &s2, &s3 }) set_verified(a, b->m_sidechainId);
	a.server->m_checkMissingBlocks = true;
	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	EXPECT_FALSE(a.server->check_missing_blocks());
	EXPECT_TRUE(requested_from_peer(s1.m_parent));
	peer.close();
	EXPECT_TRUE(wait_until([&]() { return !requested_from_peer(s1.m_parent); }, 5000));
	size_t entries = 1;
	a.server->on_loop([&]() { entries = a.server->download_book().entries(); });
	EXPECT_EQ(entries, 0u);
}

// A node restarted with its cache file: a missing parent held in the cache goes through the pipeline without a
// BLOCK_REQUEST; an invalid cached share is dropped and charges the peer it went through with nothing.
TEST(P2PDownload, CachedSharesWithoutBlame)
{
	Node src;
	ShareFactory sf(*src.chain, src.host);
	sf.m_startTimestamp = static_cast<uint64_t>(wall_seconds());
	const PoolBlock good = sf.make_share(nullptr);
	const PoolBlock* held = sf.insert(good);
	const PoolBlock child = sf.make_share(held);

	// On a known Monero block with the wrong height: parses, but the side chain refuses it.
	src.host.add_chain_main(2999990, difficulty_type(1000, 0));
	ChainMain known;
	ASSERT_TRUE(src.host.get_chain_main_by_height(2999990, known));
	ShareFactory::Options bo;
	bo.prev_id = known.id;
	bo.mainchain_height = 3000000;
	bo.extra_nonce = 9;
	const PoolBlock bad = sf.make_share(nullptr, bo);
	const PoolBlock* bad_held = sf.insert(bad);
	const PoolBlock bad_child = sf.make_share(bad_held);

	const TempDir dir("p2p-cache");
	{
		BlockCache cache(ensure_trailing_slash(dir.path()));
		cache.store(good);
		cache.store(bad);
		cache.flush();
	}

	Node a(&src.host);
	a.host.m_params.m_blockCache = true;
	a.host.m_params.set_data_dir(dir.path());
	a.host.m_minerData.prev_id = good.m_prevId;
	a.host.m_minerData.height = good.m_mainchainHeight;
	a.start();
	ASSERT_EQ(a.server->cached_block_count(), 2u);

	// After construction the map takes nothing more.
	a.server->add_cached_block(child);
	EXPECT_EQ(a.server->cached_block_count(), 2u);

	insert_unverified(a, child);
	insert_unverified(a, bad_child);

	LogCapture log;
	P2PTestPeer peer(a.server->consensus_id(), 777);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.3", 0));
	ASSERT_TRUE(wait_until([&]() {
		bool ready = false;
		a.server->on_loop([&]() { auto v = a.server->clients(); ready = (v.size() == 1) && (v[0]->m_remoteListenPort >= 0); });
		return ready;
	}));

	ASSERT_TRUE(a.server->on_loop([&]() { a.server->download_missing_blocks(); }));
	EXPECT_TRUE(log.wait_for("using cached block for id = " + to_hex(good.m_sidechainId))) << log.text();
	EXPECT_TRUE(log.wait_for("using cached block for id = " + to_hex(bad.m_sidechainId)));
	EXPECT_TRUE(wait_until([&]() { return a.chain->block_by_id(good.m_sidechainId) != nullptr; }));
	EXPECT_TRUE(log.wait_for("cached block " + to_hex(bad.m_sidechainId)));
	EXPECT_EQ(a.chain->block_by_id(bad.m_sidechainId), nullptr);
	EXPECT_EQ(log.count("[download_missing_blocks] sending BLOCK_REQUEST"), 0u);
	EXPECT_EQ(log.count("banned for"), 0u);
	EXPECT_FALSE(a.server->is_banned(false, ipv4("127.0.0.3")));
}

// A share a 1.2 peer broadcast comes back to that peer as a 33-byte NOTIFY; a 1.1 peer that sent the same share
// gets it back as a block broadcast.
TEST(P2PBroadcastSend, NotifyBackToTheSender)
{
	Node a;
	ShareFactory f(*a.chain, a.host);
	f.m_startTimestamp = static_cast<uint64_t>(wall_seconds());
	const PoolBlock share = f.make_share(nullptr);
	a.host.m_minerData.prev_id = share.m_prevId;
	a.host.m_minerData.height = share.m_mainchainHeight;
	a.start();

	P2PTestPeer p12(a.server->consensus_id(), 777);
	P2PTestPeer p11(a.server->consensus_id(), 778);
	ASSERT_TRUE(ready_peer(p12, a.port(), "127.0.0.2", 0x00010002));
	ASSERT_TRUE(ready_peer(p11, a.port(), "127.0.0.3", 0x00010001));
	ASSERT_TRUE(wait_until([&]() {
		size_t ready = 0;
		a.server->on_loop([&]() {
			for (P2PClient* c : a.server->clients()) ready += (c->m_remoteListenPort >= 0) && (c->m_remoteProtocolVersion != 0x00010000) ? 1 : 0;
		});
		return ready == 2;
	}));

	// Both announce the share first, so each holds it in its ring; then the 1.2 peer broadcasts it.
	std::vector<uint8_t> notify{ 9 };
	notify.insert(notify.end(), share.m_sidechainId.h, share.m_sidechainId.h + HASH_SIZE);
	ASSERT_TRUE(p11.send(notify));
	EXPECT_EQ(p11.recv(P2PServer::BLOCK_REQUEST_SIZE)[0], 3);
	ASSERT_TRUE(p12.send(block_message(5, full_blob(share))));

	EXPECT_EQ(p12.recv(P2PServer::BLOCK_REQUEST_SIZE), std::string(notify.begin(), notify.end()));
	EXPECT_EQ(p11.recv(1), std::string(1, '\x05'));
	EXPECT_TRUE(wait_until([&]() { return a.chain->block_by_id(share.m_sidechainId) != nullptr; }));
}

// ---------------------------------------------------------------------------------------------------------------------
// Relay in the compact forms, and a middle node that comes back from its block cache

namespace {

// Share k of the live phase carries transactions k .. k+19, so each holds 19 of its parent's 20.
std::vector<hash> live_transactions(uint32_t k)
{
	std::vector<hash> v;
	for (uint32_t i = k; i < k + 20; ++i) {
		hash h;
		memcpy(h.h, &i, sizeof(i));
		h.h[31] = 0x5A;
		v.push_back(h);
	}
	return v;
}

// Whether the node's connection to the peer that listens on peer_port knows the id (the peer sent or announced it)
// and speaks protocol 1.2 or later, so that the next broadcast to it is chosen by what it holds.
bool peer_announced(Node& n, int peer_port, const hash& id)
{
	bool found = false;
	n.server->on_loop([&]() {
		for (P2PClient* c : n.server->clients()) {
			if ((c->m_remoteListenPort == peer_port) && (c->m_remoteProtocolVersion >= 0x00010002) && c->has_recent_block_id(id)) {
				found = true;
			}
		}
	});
	return found;
}

struct FormSizes
{
	size_t compact = 0, compact_unpruned = 0, pruned = 0, full = 0;
};

// The four sizes of every "Broadcasting block <id>" line for the id.
std::vector<FormSizes> broadcast_sizes(const std::string& log, const hash& id)
{
	std::vector<FormSizes> result;
	const std::string key = "Broadcasting block " + to_hex(id) + " (height ";
	for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
		const size_t colon = log.find("): ", pos);
		FormSizes s;
		char tail[64] = {};
		if ((colon != std::string::npos) &&
			(sscanf(log.c_str() + colon + 3, "%zu/%zu/%zu/%zu %63s", &s.compact, &s.compact_unpruned, &s.pruned, &s.full, tail) == 5)) {
			result.push_back(s);
		}
	}
	return result;
}

// The 64-digit ids that follow each occurrence of the marker in the log.
std::vector<std::string> ids_after(const std::string& log, const std::string& marker)
{
	std::vector<std::string> ids;
	for (size_t pos = log.find(marker); pos != std::string::npos; pos = log.find(marker, pos + 1)) {
		ids.push_back(log.substr(pos + marker.size(), 64));
	}
	return ids;
}

std::string broadcast_line(const char* label)
{
	return std::string("sending BLOCK_BROADCAST ") + label + " to ";
}

} // namespace

// A line A - B - C in step with each other. Shares made on A with transactions that their parents hold go to B and
// on to C in the compact form: each peer announced the parent (it sent it back as a notify), and the compact form
// is the smallest. Every node logs the same four sizes for a share. The first share's parent has no transactions,
// so it has no compact forms at all.
TEST(P2PShareNodes, LineOfThreeRelaysInCompactForm)
{
	Node a;
	ChainBuilder builder(a);
	const size_t n = 150;
	builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 10);
	builder.grow(n);
	{
		std::lock_guard<std::mutex> lock(a.host.m_lock);
		a.host.m_minerData.height = a.chain->chain_tip()->m_mainchainHeight;
		a.host.m_minerData.prev_id = a.chain->chain_tip()->m_prevId;
		a.host.m_minerData.mark_received();
	}

	Node b(&a.host), c(&a.host);
	a.start();
	b.start();
	c.start();
	{
		LogCapture catch_up;
		ASSERT_TRUE(b.server->connect_to("127.0.0.1", a.port()));
		ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); }));
		// B's history ends where its catch-up could skip the verification of deep shares. A share just above that
		// depth that reaches C before its child waits for its parent until three more shares are on top, and on a
		// still chain none come: a few live shares first put B's history deeper than what C will need.
		builder.grow(5, false, true);
		ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); }));
		ASSERT_TRUE(c.server->connect_to("127.0.0.1", b.port()));
		ASSERT_TRUE(wait_until([&]() { return c.tip_id() == a.tip_id(); }));
		// Each new tip is broadcast, the last ones of the catch-up too: these have all gone out once both
		// receivers announced the tip back (the connections keep their order).
		const hash tip = a.tip_id();
		ASSERT_TRUE(wait_until([&]() { return peer_announced(a, b.port(), tip) && peer_announced(b, c.port(), tip); }, 20000));
	}

	LogCapture log;
	const uint32_t shares = 4;
	std::vector<hash> ids;
	for (uint32_t k = 0; k < shares; ++k) {
		const PoolBlock* parent = a.chain->chain_tip();
		ShareFactory::Options o;
		o.miner = &builder.f.wallet(k % 3);
		o.timestamp = parent->m_timestamp + 10;
		o.transactions = live_transactions(k);
		const hash id = builder.add(parent, o, true).m_sidechainId;
		ids.push_back(id);
		ASSERT_TRUE(wait_until([&]() { return c.tip_id() == id; }, 20000)) << k;
		// The next share goes out only once both receivers sent this one back as a notify.
		ASSERT_TRUE(wait_until([&]() { return peer_announced(a, b.port(), id) && peer_announced(b, c.port(), id); }, 20000)) << k;
	}
	log.stop();
	const std::string text = log.text();

	std::string sends;
	for (size_t pos = text.find("P2PServer "); pos != std::string::npos; pos = text.find("P2PServer ", pos + 1)) {
		const std::string line = text.substr(pos, text.find('\n', pos) - pos);
		if ((line.find("BLOCK_BROADCAST") != std::string::npos) || (line.find("Broadcasting") != std::string::npos) ||
			(line.find("NOTIFY") != std::string::npos)) {
			sends += line + '\n';
		}
	}
	EXPECT_EQ(log.count(broadcast_line("(compact)         ")), 2 * (shares - 1)) << sends;
	EXPECT_EQ(log.count(broadcast_line("(compact unpruned)")), 0u) << sends;
	EXPECT_EQ(log.count(broadcast_line("(full)            ")) + log.count(broadcast_line("(pruned)          ")), 2u) << sends;
	EXPECT_EQ(log.count("sending BLOCK_NOTIFY to "), 2 * shares);
	EXPECT_EQ(log.count("compact blob: 19/20 transactions were found in the parent block"), 3 * (shares - 1));

	for (uint32_t k = 0; k < shares; ++k) {
		const std::vector<FormSizes> sizes = broadcast_sizes(text, ids[k]);
		ASSERT_EQ(sizes.size(), 3u) << k;
		for (const FormSizes& s : sizes) {
			EXPECT_EQ(s.full, sizes[0].full);
			EXPECT_EQ(s.pruned, sizes[0].pruned);
			EXPECT_EQ(s.compact, sizes[0].compact);
			EXPECT_EQ(s.compact_unpruned, sizes[0].compact_unpruned);
		}
		const FormSizes& s = sizes[0];
		EXPECT_LT(s.pruned, s.full) << k;
		if (k == 0) {
			EXPECT_EQ(s.compact, 0u);
			EXPECT_EQ(s.compact_unpruned, 0u);
		}
		else {
			// 20 ids of 32 bytes become 19 one-byte indices and one 00 + id.
			EXPECT_EQ(s.pruned - s.compact, 20u * 32u - (19u + 33u)) << k;
			EXPECT_EQ(s.full - s.compact_unpruned, 20u * 32u - (19u + 33u)) << k;
		}
	}

	EXPECT_EQ(b.tip_id(), a.tip_id());
	const auto wa = window_of(*a.chain);
	EXPECT_EQ(window_of(*b.chain), wa);
	EXPECT_EQ(window_of(*c.chain), wa);
	{
		ReadLock lock(*c.chain->index_lock());
		EXPECT_EQ(c.chain->chain_tip()->m_transactions.size(), 21u);
		EXPECT_EQ(c.chain->chain_tip()->m_transactions[20], live_transactions(shares - 1).back());
	}
	EXPECT_EQ(log.count(" banned for "), 0u);
}

namespace {

// Main-chain records and miner data of a fake node, as text: what a node in another process needs to accept the
// same shares.
void write_records(const TestHost& host, const std::string& path)
{
	std::lock_guard<std::mutex> lock(host.m_lock);
	std::ofstream f(path);
	f << host.m_minerData.height << ' ' << to_hex(host.m_minerData.prev_id) << ' ' << host.m_minerData.time_received << '\n';
	for (const auto& it : host.m_byHeight) {
		const ChainMain& c = it.second;
		f << c.height << ' ' << c.difficulty.lo << ' ' << c.difficulty.hi << ' ' << c.timestamp << ' ' << to_hex(c.id) << '\n';
	}
}

bool read_records(const std::string& path, TestHost& host)
{
	std::ifstream f(path);
	std::string prev;
	if (!(f >> host.m_minerData.height >> prev >> host.m_minerData.time_received) || !from_hex(prev, host.m_minerData.prev_id)) {
		return false;
	}
	ChainMain c;
	std::string id;
	while (f >> c.height >> c.difficulty.lo >> c.difficulty.hi >> c.timestamp >> id) {
		if (!from_hex(id, c.id)) {
			return false;
		}
		host.m_byHeight[c.height] = c;
	}
	return true;
}

// The middle node B in a process of its own, for the kill test: this test binary again, run with
// QUORIX_CACHING_NODE = "peer_port dir tip" (main below takes that role instead of running tests, so no test list
// shows it). It loads the records from <dir>/records, keeps its block cache in <dir>/b, catches up from the peer to
// the tip, flushes the cache and writes the ids of its verified shares to <dir>/flushed (renamed into place), then
// waits to be killed (it leaves by itself after two minutes). A failure is one line on standard error and exit 1.
int run_caching_node(const char* spec)
{
	auto fail = [](const std::string& why) {
		fprintf(stderr, "caching node: %s\n", why.c_str());
		return 1;
	};
	std::istringstream in(spec);
	int peer_port = 0;
	std::string dir, tip;
	in >> peer_port >> dir >> tip;
	if (!in) return fail(std::string("bad QUORIX_CACHING_NODE: ") + spec);

	TestHost records;
	if (!read_records(dir + "/records", records)) return fail("can't read " + dir + "/records");
	Node b(&records);
	b.host.m_params.m_blockCache = true;
	b.host.m_params.set_data_dir(dir + "/b/");
	b.start();
	if (!b.server->cache()) return fail("no block cache");
	LogCapture log;
	if (!b.server->connect_to("127.0.0.1", peer_port)) return fail("can't connect to the peer");
	if (!wait_until([&]() { return to_hex(b.tip_id()) == tip; }, 90000)) {
		const std::string text = log.text();
		return fail("no catch-up; log:\n" + text.substr(text.size() > 20000 ? text.size() - 20000 : 0));
	}
	log.stop();

	// The node's own flush job, then one more in place: once that one ran, the queued one has finished as well.
	bool queued = false;
	if (!b.server->on_loop([&]() { queued = b.server->flush_cache(); }) || !queued) return fail("no flush job");
	if (!wait_until([&]() { return b.server->cache()->flush(); }, 30000)) return fail("the cache did not flush");

	{
		std::ofstream f(dir + "/flushed.tmp");
		ReadLock lock(*b.chain->index_lock());
		for (const auto& it : b.chain->blocks_by_id()) {
			if (it.second->m_verified && !it.second->m_invalid) {
				f << to_hex(it.first) << '\n';
			}
		}
	}
	if (rename((dir + "/flushed.tmp").c_str(), (dir + "/flushed").c_str()) != 0) return fail("can't write flushed");
	std::this_thread::sleep_for(std::chrono::seconds(120));
	return 0;
}

} // namespace

// B catches up from A, flushes its cache and is killed with SIGKILL. A goes on without it. The restarted B has
// every flushed share in its cached map, and catching up again it takes each missing parent or uncle it held
// before from the cache, without a BLOCK_REQUEST.
TEST(P2PShareNodes, MiddleNodeKilledAfterFlushComesBackFromItsCache)
{
	// The folder outlives the node: its removal lists directories, which ThreadSanitizer cannot tell from a
	// descriptor the node's loop just closed (a redial of the killed peer) unless the loop has stopped.
	const TempDir dir("caching-node");
	Node a;
	ChainBuilder builder(a);
	const size_t n = 200;
	builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 10);
	builder.grow(n);
	{
		std::lock_guard<std::mutex> lock(a.host.m_lock);
		a.host.m_minerData.height = a.chain->chain_tip()->m_mainchainHeight;
		a.host.m_minerData.prev_id = a.chain->chain_tip()->m_prevId;
		a.host.m_minerData.mark_received();
	}
	a.start();

	write_records(a.host, dir.file("records"));
	ASSERT_EQ(mkdir(dir.file("b").c_str(), 0700), 0);
	const std::string spec = std::to_string(a.port()) + ' ' + dir.path() + ' ' + to_hex(a.tip_id());
	const pid_t pid = spawn_process({ "/proc/self/exe" }, { "QUORIX_CACHING_NODE=" + spec }, dir.file("child.txt"));
	ASSERT_GT(pid, 0);
	auto child_output = [&]() {
		std::ifstream f(dir.file("child.txt"));
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	};

	const bool flushed = wait_until([&]() { return access(dir.file("flushed").c_str(), F_OK) == 0; }, 120000);
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(flushed) << child_output();
	EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL));

	std::set<std::string> flushed_ids;
	{
		std::ifstream f(dir.file("flushed"));
		for (std::string id; f >> id;) {
			flushed_ids.insert(id);
		}
	}
	ASSERT_GT(flushed_ids.size(), 120u);

	// Shares made while B is gone.
	builder.grow(3, false);

	Node b(&a.host);
	b.host.m_params.m_blockCache = true;
	b.host.m_params.set_data_dir(dir.path() + "/b/");
	LogCapture log;
	b.start();
	EXPECT_EQ(b.server->cached_block_count(), flushed_ids.size());
	for (const std::string& id : flushed_ids) {
		PoolBlock copy;
		hash h;
		ASSERT_TRUE(from_hex(id, h));
		EXPECT_TRUE(b.server->get_cached_block(h, copy)) << id;
	}

	ASSERT_TRUE(b.server->connect_to("127.0.0.1", a.port()));
	ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); }));
	b.server.reset();
	log.stop();
	const std::string text = log.text();

	const std::vector<std::string> from_cache = ids_after(text, "using cached block for id = ");
	EXPECT_GT(from_cache.size(), 100u);
	for (const std::string& id : from_cache) {
		EXPECT_EQ(flushed_ids.count(id), 1u) << id;
	}
	// Relatives that A announces along with each answer are still asked for (a notify never looks at the cache);
	// a missing parent or uncle never is.
	for (const char* tag : { "[post_handle_incoming_block]", "[download_missing_blocks]" }) {
		for (const std::string& id : ids_after(text, std::string(tag) + " sending BLOCK_REQUEST for id = ")) {
			EXPECT_EQ(flushed_ids.count(id), 0u) << tag << " asked for a cached share: " << id;
		}
	}
	EXPECT_EQ(log.count(" banned for "), 0u);
	EXPECT_EQ(log.count("is invalid or outdated, dropped"), 0u);
}

int main(int argc, char** argv)
{
	if (const char* spec = getenv("QUORIX_CACHING_NODE")) {
		return run_caching_node(spec);
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

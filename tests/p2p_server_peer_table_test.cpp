// The peer table: what a few sources can fill, what proven addresses keep, and how the outgoing pick spreads.
#include "p2p_server_eviction.h"
#include "p2p_server_peer_table.h"
#include "support/raw_ip_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorix {
namespace test {
namespace {

PeerListEntry entry(const raw_ip& addr, int port = 37889)
{
	PeerListEntry e;
	e.is_v6 = !addr.is_ipv4_mapped();
	e.addr = addr;
	e.port = port;
	return e;
}

// 11.a.b.c: an address of the attacker's, each in its own /16 from 11.0 on (as many /16s as the attack wants).
raw_ip attacker_address(uint32_t i)
{
	raw_ip ip = ipv4("11.0.0.1");
	ip.data[12] = static_cast<uint8_t>(11 + ((i >> 16) & 0x3F));
	ip.data[13] = static_cast<uint8_t>(i >> 8);
	ip.data[14] = static_cast<uint8_t>(i);
	return ip;
}

// Honest nodes: 80.0.0.1 .. 80.255.0.1 and so on, one a /16.
raw_ip honest_address(uint32_t i)
{
	raw_ip ip = ipv4("80.0.0.1");
	ip.data[12] = static_cast<uint8_t>(80 + i / 256);
	ip.data[13] = static_cast<uint8_t>(i);
	return ip;
}

// The attack played live: eight /16s and one IPv6 /32 of sources, each announcing as many addresses as the
// protocol lets it (16 an answer, answer after answer, new addresses every time and old ones again to keep them
// fresh). They hold at most a quarter of the table, push out nothing that came before them, and no proven address
// moves, even when they announce it.
TEST(P2PPeerTable, AFewSourcesFillOnlyTheirShare)
{
	P2PPeerTable table(11, 22);
	uint64_t now = 1000;

	// What the node knew before: 300 addresses from 60 honest sources, and 40 proven ones.
	for (uint32_t i = 0; i < 300; ++i) {
		table.add(entry(honest_address(i)), honest_address(1000 + i % 60), now);
	}
	std::vector<raw_ip> proven;
	for (uint32_t i = 300; i < 340; ++i) {
		if (table.mark_proven(false, honest_address(i), 37889, now)) {
			proven.push_back(honest_address(i));
		}
	}
	ASSERT_GT(proven.size(), 20u);
	const std::vector<PeerListEntry> before = table.entries();

	const raw_ip sources[9] = { ipv4("12.1.0.9"), ipv4("12.2.0.9"), ipv4("12.3.0.9"), ipv4("12.4.0.9"), ipv4("12.5.0.9"),
		ipv4("12.6.0.9"), ipv4("12.7.0.9"), ipv4("12.8.0.9"), ip_of("2a01:4f8:abc:1::9") };
	uint32_t next = 0;
	for (int round = 0; round < 1000; ++round) {
		++now;
		for (const raw_ip& source : sources) {
			for (int k = 0; k < 16; ++k) {
				// Every fourth entry announces one already sent again, or a proven address.
				const raw_ip addr = (k % 4 == 3) ? ((k == 15) ? proven[round % proven.size()] : attacker_address(next / 2)) : attacker_address(next++);
				table.add(entry(addr, 40000 + k), source, now);
			}
		}
	}
	ASSERT_GT(next, 100000u);

	size_t attacker = 0;
	for (const PeerListEntry& e : table.entries()) {
		attacker += (e.addr.data[12] >= 11) && (e.addr.data[12] < 80) ? 1 : 0;
	}
	EXPECT_LE(attacker, P2PPeerTable::CAPACITY / 4);
	EXPECT_GT(attacker, 0u);

	for (const PeerListEntry& e : before) {
		EXPECT_TRUE(table.contains(e.addr));
		EXPECT_EQ(table.is_proven(e.addr), e.proven);
	}
	for (const PeerListEntry& e : table.proven_entries()) {
		EXPECT_EQ(e.port, 37889);
	}
	EXPECT_EQ(table.proven_count(), proven.size());
}

// One network group holds only a few addresses of what the node was told, from however many sources.
TEST(P2PPeerTable, OneAddressGroupHoldsFew)
{
	P2PPeerTable table;
	for (uint32_t i = 0; i < 5000; ++i) {
		raw_ip addr = ipv4("90.9.0.0");
		addr.data[14] = static_cast<uint8_t>(i >> 8);
		addr.data[15] = static_cast<uint8_t>(i);
		table.add(entry(addr), honest_address(i % 2000), 100);
	}
	EXPECT_EQ(table.size(), P2PPeerTable::NEW_PER_ADDRESS_GROUP);
}

// Only this node knows where an address goes: two tables with different keys put the same addresses in different
// buckets, so nobody can pick addresses that land where they want.
TEST(P2PPeerTable, BucketsFollowTheNodesSecret)
{
	const P2PPeerTable a(1, 2);
	const P2PPeerTable b(3, 4);
	const P2PPeerTable a2(1, 2);
	size_t same = 0;
	for (uint32_t i = 0; i < 200; ++i) {
		const raw_ip addr = attacker_address(i * 977);
		const raw_ip source = honest_address(i);
		same += (a.new_bucket(addr, source) == b.new_bucket(addr, source)) ? 1 : 0;
		EXPECT_EQ(a.new_bucket(addr, source), a2.new_bucket(addr, source));
		EXPECT_EQ(a.proven_bucket(addr), a2.proven_bucket(addr));
	}
	EXPECT_LT(same, 10u);
}

// A slot that is taken keeps its address against a newcomer unless that one fails or went stale; a proven slot
// keeps its address for an hour after its last proof against another proven one, which then goes back to "new".
TEST(P2PPeerTable, WhoKeepsATakenSlot)
{
	// Addresses of one group told by one source all go to one bucket of 16 slots.
	auto same_bucket = [](uint32_t i) {
		raw_ip addr = ipv4("90.9.0.0");
		addr.data[15] = static_cast<uint8_t>(i);
		return addr;
	};
	const raw_ip source = ipv4("70.7.0.1");

	struct Row
	{
		const char* rule;
		uint32_t failures;
		uint64_t later;
		bool newcomers_get_in;
	};
	const Row rows[] = {
		{ "held by working, fresh addresses: the newcomers stay out", 0, 10, false },
		{ "held by addresses that failed twice: still theirs", 2, 10, false },
		{ "held by failing addresses: the newcomers take them", 3, 10, true },
		{ "held by addresses unseen for over an hour: the newcomers take them", 0, 3601, true },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		P2PPeerTable table(3, 4);
		for (uint32_t i = 0; i < 30; ++i) {
			table.add(entry(same_bucket(i)), source, 100);
		}
		const std::vector<PeerListEntry> held = table.entries();
		ASSERT_LE(held.size(), P2PPeerTable::BUCKET_SIZE);
		for (const PeerListEntry& e : held) {
			for (uint32_t k = 0; k < r.failures; ++k) {
				table.on_connect_failed(e.is_v6, e.addr, e.port);
			}
		}
		for (uint32_t i = 30; i < 200; ++i) {
			table.add(entry(same_bucket(i)), source, 100 + r.later);
		}
		size_t still = 0;
		for (const PeerListEntry& e : held) {
			still += table.contains(e.addr) ? 1 : 0;
		}
		EXPECT_EQ(still < held.size(), r.newcomers_get_in);
		EXPECT_EQ(still == held.size(), !r.newcomers_get_in);
	}

	// 200 proven addresses of one group reach only its few proven buckets; the first keep theirs within the hour.
	P2PPeerTable table(5, 6);
	for (uint32_t i = 0; i < 200; ++i) {
		table.mark_proven(false, same_bucket(i), 1000, 100);
	}
	const std::vector<PeerListEntry> first = table.proven_entries();
	ASSERT_LE(first.size(), P2PPeerTable::PROVEN_BUCKETS_PER_GROUP * P2PPeerTable::BUCKET_SIZE);
	for (uint32_t i = 200; i < 256; ++i) {
		table.mark_proven(false, same_bucket(i), 1000, 100 + 3599);
	}
	for (const PeerListEntry& e : first) {
		EXPECT_TRUE(table.is_proven(e.addr));
	}
	// An hour on, the newly proven take over, and the addresses they displace are "new" again.
	size_t displaced = 0;
	for (uint32_t i = 200; i < 256; ++i) {
		table.mark_proven(false, same_bucket(i), 1000, 100 + 3600);
	}
	size_t back_in_new = 0;
	for (const PeerListEntry& e : first) {
		displaced += table.is_proven(e.addr) ? 0 : 1;
		back_in_new += (!table.is_proven(e.addr) && table.contains(e.addr)) ? 1 : 0;
	}
	EXPECT_GT(displaced, 0u);
	EXPECT_GT(back_in_new, 0u);
	EXPECT_GE(table.proven_count(), first.size());
}

// Removal, failures, ageing and announcements, on one small table.
TEST(P2PPeerTable, EntriesComeAndGo)
{
	P2PPeerTable table(7, 8);
	const raw_ip a = ipv4("81.1.0.1");
	const raw_ip b = ipv4("82.1.0.1");
	const raw_ip c = ip_of("2a02:1::5");
	const raw_ip p = ipv4("83.1.0.1");
	ASSERT_EQ(table.add(entry(a, 1000), a, 0), P2PPeerTable::Added::New);
	ASSERT_EQ(table.add(entry(b, 1000), b, 0), P2PPeerTable::Added::New);
	ASSERT_EQ(table.add(entry(c, 1000), c, 0), P2PPeerTable::Added::New);
	ASSERT_TRUE(table.mark_proven(false, p, 2000, 0));

	// A known address told again is only seen again, whatever the port.
	EXPECT_EQ(table.add(entry(a, 1111), b, 50), P2PPeerTable::Added::Refreshed);
	EXPECT_EQ(table.entries()[1].port, 1000);
	// Announced by the peer itself: the port is its, and the failures go.
	table.on_connect_failed(false, a, 1000);
	EXPECT_EQ(table.announce(entry(a, 1111), 60), P2PPeerTable::Added::Refreshed);
	EXPECT_EQ(table.entries()[1].port, 1111);
	EXPECT_EQ(table.entries()[1].num_failed_connections, 0u);

	// Ten failed attempts remove an address, proven or not; a failure at another port counts nothing. A proven
	// address's count one a minute at most: a lost link that fed the node is dialled every few seconds, and a relay
	// that restarts must not be forgotten for the dials that found it down.
	for (uint64_t i = 0; i < 9; ++i) {
		table.on_connect_failed(false, b, 1000, 1000 + i);
		table.on_connect_failed(false, b, 1001, 1000 + i);
		for (uint64_t s = 0; s < 60; s += 4) {
			table.on_connect_failed(false, p, 2000, 1000 + 60 * i + s);
		}
	}
	EXPECT_TRUE(table.contains(b));
	EXPECT_TRUE(table.contains(p));
	table.on_connect_failed(false, b, 1000, 1009);
	table.on_connect_failed(false, p, 2000, 1000 + 60 * 9);
	EXPECT_FALSE(table.contains(b));
	EXPECT_FALSE(table.contains(p));

	// Proven entries first; removal by address and port only when both match.
	ASSERT_TRUE(table.mark_proven(false, p, 2000, 100));
	ASSERT_EQ(table.entries().front().addr, p);
	EXPECT_FALSE(table.remove(true, c, 999));
	EXPECT_TRUE(table.remove(true, c, 1000));
	EXPECT_FALSE(table.contains(c));

	// Ageing: connected addresses are seen now; "new" goes after an hour unseen, proven after a week.
	ASSERT_EQ(table.add(entry(b, 1000), b, 100), P2PPeerTable::Added::New);
	table.age(3000, { a });
	table.age(3701, {});
	EXPECT_TRUE(table.contains(a));
	EXPECT_TRUE(table.contains(p));
	EXPECT_FALSE(table.contains(b));
	table.age(100 + 7 * 86400 + 1, {});
	EXPECT_FALSE(table.contains(p));
	EXPECT_FALSE(table.contains(a));
	EXPECT_EQ(table.size(), 0u);
}

// The pick: never two of one network group nor one of a group given; the proven part alone when asked.
TEST(P2PPeerTable, PickSpreadsOverNetworkGroups)
{
	P2PPeerTable table(9, 10);
	const char* addrs[] = { "84.1.0.1", "84.1.9.9", "84.1.200.3", "85.2.0.1", "85.2.0.2", "86.3.0.1", "2a03:5:1::1", "2a03:5:2::1", "2a03:6::1" };
	uint32_t source = 0;
	for (const char* a : addrs) {
		ASSERT_EQ(table.add(entry(ip_of(a)), honest_address(source++), 0), P2PPeerTable::Added::New) << a;
	}
	ASSERT_TRUE(table.mark_proven(false, ipv4("85.2.0.2"), 1, 0));

	std::mt19937_64 rng(7);
	auto any = [](const PeerListEntry&) { return true; };
	for (int i = 0; i < 20; ++i) {
		std::unordered_set<uint64_t> groups;
		const std::vector<PeerListEntry> all = table.pick(100, false, groups, rng, any);
		EXPECT_EQ(all.size(), 5u);
		std::unordered_set<uint64_t> seen;
		for (const PeerListEntry& e : all) {
			EXPECT_TRUE(seen.insert(P2PPeerTable::network_group(e.addr)).second);
		}

		groups = { P2PPeerTable::network_group(ipv4("84.1.3.3")) };
		const std::vector<PeerListEntry> others = table.pick(100, false, groups, rng, any);
		EXPECT_EQ(others.size(), 4u);
		for (const PeerListEntry& e : others) {
			EXPECT_NE(P2PPeerTable::network_group(e.addr), P2PPeerTable::network_group(ipv4("84.1.3.3")));
		}

		groups.clear();
		const std::vector<PeerListEntry> proven = table.pick(100, true, groups, rng, any);
		ASSERT_EQ(proven.size(), 1u);
		EXPECT_EQ(proven[0].addr, ipv4("85.2.0.2"));
	}

	// Addresses that are not public (the operator's own network) are a group each.
	EXPECT_NE(P2PPeerTable::network_group(ipv4("192.168.1.2")), P2PPeerTable::network_group(ipv4("192.168.1.3")));
	EXPECT_EQ(P2PPeerTable::network_group(ipv4("84.1.0.1")), P2PPeerTable::network_group(ipv4("84.1.255.7")));
	EXPECT_EQ(P2PPeerTable::network_group(ip_of("2a03:5:1::1")), P2PPeerTable::network_group(ip_of("2a03:5:ffff::9")));
}

// 6to4 and Teredo addresses are the network group of the IPv4 address they carry: whoever holds an IPv4 /16 holds
// them too. Teredo's is RFC 4380's own example (server 65.54.227.120, client 192.0.2.45 behind port 40000); other
// IPv6 addresses stay in their /32, apart from every IPv4 group.
TEST(P2PPeerTable, SixToFourAndTeredoAreTheirIPv4Group)
{
	struct Row
	{
		const char* v6;
		const char* v4;
		bool same;
	};
	const Row rows[] = {
		{ "2002:c000:22d::1", "192.0.2.45", true },
		{ "2002:0501:0203:7::9", "5.1.200.7", true },
		{ "2002:0502:0203::1", "5.1.2.3", false },
		{ "2001:0:4136:e378:8000:63bf:3fff:fdd2", "192.0.2.45", true },
		{ "2001:0:4136:e378:8000:63bf:fafe:fdfc", "5.1.2.3", true },
		{ "2001:1:4136:e378:8000:63bf:fafe:fdfc", "5.1.2.3", false },
		{ "2a03:501::1", "5.1.2.3", false },
		{ "::ffff:5.1.9.9", "5.1.2.3", true },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(std::string(r.v6) + " and " + r.v4);
		EXPECT_EQ(P2PEviction::network_group(ip_of(r.v6)) == P2PEviction::network_group(ipv4(r.v4)), r.same);
	}
	// The table and the outgoing pick use the same groups for public addresses.
	EXPECT_EQ(P2PPeerTable::network_group(ip_of("2002:0501:0203::1")), P2PPeerTable::network_group(ipv4("5.1.2.3")));
	EXPECT_EQ(P2PPeerTable::network_group(ip_of("2001:0:4136:e378:8000:63bf:fafe:fdfc")), P2PPeerTable::network_group(ipv4("5.1.2.3")));
	// Hosts and bans stay per /64: a 6to4 address is not the IPv4 host it carries.
	EXPECT_NE(P2PEviction::address_key(ip_of("2002:0501:0203::1")), P2PEviction::address_key(ipv4("5.1.2.3")));

	P2PPeerTable table(9, 10);
	ASSERT_EQ(table.add(entry(ipv4("5.1.2.3")), honest_address(1), 0), P2PPeerTable::Added::New);
	ASSERT_EQ(table.add(entry(ip_of("2002:0501:0909::1")), honest_address(2), 0), P2PPeerTable::Added::New);
	ASSERT_EQ(table.add(entry(ip_of("2001:0:4136:e378:8000:63bf:fafe:f6f6")), honest_address(3), 0), P2PPeerTable::Added::New);
	std::mt19937_64 rng(3);
	std::unordered_set<uint64_t> groups;
	EXPECT_EQ(table.pick(100, false, groups, rng, [](const PeerListEntry&) { return true; }).size(), 1u);
}

// The weight of a proven address: one for each minute in which its peer brought a share, however many it brought in
// that minute, up to a day of minutes; a proven address from the last run keeps the weight it had (at least 1, at most
// the maximum) and has brought nothing in this run. An address that loses its proven slot leaves its weight behind.
TEST(P2PPeerTable, ProofWeighsByTheMinute)
{
	P2PPeerTable table(5, 6);
	const raw_ip a = ipv4("84.1.0.1");
	auto get = [&table](const raw_ip& addr) {
		for (const PeerListEntry& e : table.entries()) {
			if (e.addr == addr) return e;
		}
		return PeerListEntry();
	};

	ASSERT_TRUE(table.mark_proven(false, a, 1000, 600));
	EXPECT_EQ(get(a).weight, 1u);
	for (uint64_t t = 601; t < 660; t += 3) {
		ASSERT_TRUE(table.mark_proven(false, a, 1000, t));
	}
	EXPECT_EQ(get(a).weight, 1u) << "many shares in one minute weigh what one does";
	EXPECT_EQ(get(a).run_intervals, 1u) << "a record counts minutes, not shares";
	ASSERT_TRUE(table.mark_proven(false, a, 1000, 660));
	ASSERT_TRUE(table.mark_proven(false, a, 1000, 900));
	EXPECT_EQ(get(a).weight, 3u);
	for (uint64_t m = 0; m < 2000; ++m) {
		table.mark_proven(false, a, 1000, 1000 + m * 60);
	}
	EXPECT_EQ(get(a).weight, P2PPeerTable::PROVEN_WEIGHT_MAX);

	struct Row
	{
		uint32_t saved;
		uint32_t loaded;
	};
	const Row rows[] = { { 0, 1 }, { 1, 1 }, { 77, 77 }, { P2PPeerTable::PROVEN_WEIGHT_MAX + 1, P2PPeerTable::PROVEN_WEIGHT_MAX } };
	uint8_t i = 0;
	for (const Row& r : rows) {
		raw_ip b = ipv4("85.1.0.1");
		b.data[13] = ++i;
		ASSERT_TRUE(table.add_proven(false, b, 2000, r.saved, 100));
		EXPECT_EQ(get(b).weight, r.loaded) << r.saved;
		EXPECT_EQ(get(b).run_intervals, 0u);
	}

	// 200 proven addresses of one group fill its buckets; an hour later the newcomers displace some, whose weight
	// stays behind in "new" (it is proof's, and proof is gone).
	P2PPeerTable full(5, 6);
	for (uint32_t k = 0; k < 200; ++k) {
		raw_ip c = ipv4("90.9.0.0");
		c.data[15] = static_cast<uint8_t>(k);
		full.add_proven(false, c, 1000, 50, 100);
	}
	for (uint32_t k = 200; k < 256; ++k) {
		raw_ip c = ipv4("90.9.0.0");
		c.data[15] = static_cast<uint8_t>(k);
		full.mark_proven(false, c, 1000, 100 + 3600);
	}
	size_t back_in_new = 0;
	for (const PeerListEntry& e : full.entries()) {
		if (!e.proven) {
			++back_in_new;
			EXPECT_EQ(e.weight, 0u);
			EXPECT_EQ(e.run_intervals, 0u);
		}
	}
	EXPECT_GT(back_in_new, 0u);
}

// The proven pick follows the weight: two honest peers that fed the node for hours against fifty addresses that each
// brought one share. Drawn alike, the first five dials would miss both honest peers four times in five; drawn by
// weight, almost never. Each address still comes up (none is left out for good).
TEST(P2PPeerTable, ProvenPickFollowsTheWeight)
{
	P2PPeerTable table(13, 14);
	for (uint32_t i = 0; i < 2; ++i) {
		ASSERT_TRUE(table.add_proven(false, honest_address(i), 37889, 300, 0));
	}
	for (uint32_t i = 0; i < 50; ++i) {
		ASSERT_TRUE(table.mark_proven(false, attacker_address(i << 8), 37889, 0));
	}
	ASSERT_EQ(table.proven_count(), 52u);

	std::mt19937_64 rng(21);
	auto any = [](const PeerListEntry&) { return true; };
	const int trials = 2000;
	int none_honest = 0;
	int honest_first = 0;
	std::unordered_set<raw_ip, RawIpHasher> seen;
	for (int t = 0; t < trials; ++t) {
		std::unordered_set<uint64_t> groups;
		const std::vector<PeerListEntry> picks = table.pick(5, true, groups, rng, any);
		ASSERT_EQ(picks.size(), 5u);
		int honest = 0;
		for (const PeerListEntry& e : picks) {
			honest += (e.addr.data[12] == 80) ? 1 : 0;
			seen.insert(e.addr);
		}
		none_honest += (honest == 0) ? 1 : 0;
		honest_first += (picks[0].addr.data[12] == 80) ? 1 : 0;
	}
	EXPECT_LE(none_honest, trials / 100);
	// A first draw is honest with the chance 600 / 650 of the honest weight.
	EXPECT_NEAR(honest_first / static_cast<double>(trials), 600.0 / 650.0, 0.03);
	EXPECT_EQ(seen.size(), 52u);
}

// The anchors: the proven addresses whose peers brought the chain in the most minutes of this run, one of a network
// group, none that brought nothing in this run (a proven address of the last run), at most the number asked for.
// Shares count by the minute: a peer that was first to many shares in one minute has no longer a record than one
// that brought the chain a moment later in that minute; among equal records the heavier, then the one known longer.
TEST(P2PPeerTable, AnchorsAreTheLinksWithTheLongestRecord)
{
	P2PPeerTable table(15, 16);
	struct Peer
	{
		const char* addr;
		int minutes;
		int shares_a_minute;
	};
	const Peer peers[] = { { "81.1.0.1", 3, 1 }, { "82.1.0.1", 9, 1 }, { "82.1.0.2", 5, 1 }, { "83.1.0.1", 1, 40 }, { "84.1.0.1", 7, 1 },
		{ "85.1.0.1", 2, 1 }, { "87.1.0.1", 2, 20 } };
	for (const Peer& p : peers) {
		for (int m = 0; m < p.minutes; ++m) {
			for (int i = 0; i < p.shares_a_minute; ++i) {
				ASSERT_TRUE(table.mark_proven(false, ipv4(p.addr), 1000, 6000 + 60 * static_cast<uint64_t>(m) + static_cast<uint64_t>(i)));
			}
		}
	}
	ASSERT_TRUE(table.add_proven(false, ipv4("86.1.0.1"), 1000, P2PPeerTable::PROVEN_WEIGHT_MAX, 100));

	auto names = [](const std::vector<PeerListEntry>& v) {
		std::vector<std::string> got;
		for (const PeerListEntry& e : v) {
			got.push_back(std::to_string(e.addr.data[12]) + "." + std::to_string(e.addr.data[15]));
		}
		return got;
	};
	EXPECT_EQ(names(table.anchors(4)), (std::vector<std::string>{ "82.1", "84.1", "81.1", "85.1" }))
		<< "85 and 87 brought the chain in two minutes each, 85 known first; 83's forty shares of one minute count one";
	EXPECT_EQ(names(table.anchors(6)), (std::vector<std::string>{ "82.1", "84.1", "81.1", "85.1", "87.1", "83.1" }));
	EXPECT_EQ(table.anchors(1).size(), 1u);
	EXPECT_TRUE(P2PPeerTable(1, 2).anchors(4).empty());
}

// A record of this run is the address's and full at ten minutes; among full records (and equal ones) the address
// that brought the chain first in this run ranks first. A relay the node dialled first, down four minutes of fourteen,
// heads the anchors before four addresses that came a minute later and brought the chain in every minute since (and
// weigh more); one that came later still and brought the chain for five minutes ranks below them. The record asked
// for at another port, or of a proven address of the last run, is none.
TEST(P2PPeerTable, AFullRecordRanksByWhoBroughtTheChainFirst)
{
	P2PPeerTable table(17, 18);
	const raw_ip relay = ipv4("80.1.0.1");
	for (uint64_t m = 0; m < 14; ++m) {
		const uint64_t now = 6000 + 60 * m;
		if ((m < 8) || (m > 11)) {
			ASSERT_TRUE(table.mark_proven(false, relay, 1000, now));
		}
		for (uint8_t i = 1; (m >= 1) && (i <= 4); ++i) {
			raw_ip a = ipv4("11.0.0.1");
			a.data[13] = i;
			ASSERT_TRUE(table.mark_proven(false, a, 1000, now + i));
		}
		if (m >= 9) {
			ASSERT_TRUE(table.mark_proven(false, ipv4("12.1.0.1"), 1000, now));
		}
	}
	ASSERT_TRUE(table.add_proven(false, ipv4("13.1.0.1"), 1000, P2PPeerTable::PROVEN_WEIGHT_MAX, 100));

	std::vector<std::string> got;
	for (const PeerListEntry& e : table.anchors(6)) {
		got.push_back(std::to_string(e.addr.data[12]) + "." + std::to_string(e.addr.data[13]));
	}
	EXPECT_EQ(got, (std::vector<std::string>{ "80.1", "11.1", "11.2", "11.3", "11.4", "12.1" }));

	P2PPeerTable::Record r;
	ASSERT_TRUE(table.record(relay, 1000, r));
	EXPECT_EQ(r.intervals, P2PPeerTable::RECORD_FULL_INTERVALS);
	EXPECT_EQ(r.first_at, 6000u);
	EXPECT_EQ(r.weight, 10u);
	ASSERT_TRUE(table.record(ipv4("11.1.0.1"), 1000, r));
	EXPECT_EQ(r.intervals, P2PPeerTable::RECORD_FULL_INTERVALS) << "thirteen minutes make a full record, no more";
	EXPECT_FALSE(table.record(relay, 1001, r));
	EXPECT_FALSE(table.record(ipv4("13.1.0.1"), 1000, r));
	EXPECT_FALSE(table.record(ipv4("14.1.0.1"), 1000, r));
}

} // namespace
} // namespace test
} // namespace quorix

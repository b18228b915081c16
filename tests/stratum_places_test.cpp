// Places on the servers: the place rules of the Stratum server (who gives way to a new connection when it is full),
// the rules on a real Stratum server's sockets, and the process-wide bound of incoming connections that keeps
// descriptors for the node's own work.

#include "stratum_server.h"
#include "support/tcp_test_util.h"
#include "support/raw_ip_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

bool wait_ms(int timeout_ms, const std::function<bool()>& pred)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// An address key: an IPv4 address, or the /64 of an IPv6 one.
raw_ip key_of(const char* text)
{
	if (!strchr(text, ':')) {
		return ipv4(text);
	}
	raw_ip ip;
	inet_pton(AF_INET6, text, ip.data);
	memset(ip.data + 8, 0, 8);
	return ip;
}

// Connections held by one address in a row's starting state.
struct Holding
{
	const char* address;
	uint32_t worked;
	uint32_t unworked;
	// How long its connections have held their places.
	uint64_t age = 0;
};

struct PlaceCase
{
	const char* name;
	uint32_t places;
	std::vector<Holding> held;
	const char* newcomer;
	bool taken;
	// The address whose connection gives way; nullptr when none does.
	const char* gives_way;
	// Connections at the newcomer's address held work at once lately (a rig or a farm that reconnects), and for how
	// long more that counts.
	uint32_t standing = 0;
	uint64_t standing_left = 100;
};

// Eight places, four per address without work shown.
const PlaceCase PLACE_CASES[] = {
	{ "free place: taken, nobody gives way", 8, { { "10.0.0.1", 0, 3 } }, "10.0.0.9", true, nullptr },
	{ "an address at its share is refused below the bound too", 8, { { "10.0.0.1", 0, 4 } }, "10.0.0.1", false, nullptr },
	{ "full: a new address takes a place of the address holding the most", 8,
		{ { "10.0.0.1", 0, 4 }, { "10.0.0.2", 1, 2 }, { "10.0.0.3", 1, 0 } }, "10.0.0.9", true, "10.0.0.1" },
	{ "full: the full address itself is refused", 8,
		{ { "10.0.0.1", 0, 4 }, { "10.0.0.2", 1, 2 }, { "10.0.0.3", 1, 0 } }, "10.0.0.1", false, nullptr },
	{ "full: a known worked address counts only its places without work", 8,
		{ { "10.0.0.1", 0, 4 }, { "10.0.0.3", 3, 1 } }, "10.0.0.3", true, "10.0.0.1" },
	{ "full: a worked farm holding the most places never gives way", 8,
		{ { "10.0.0.5", 5, 0 }, { "10.0.0.1", 0, 3 } }, "10.0.0.9", true, "10.0.0.1" },
	{ "full: only worked connections: refused", 8, { { "10.0.0.5", 4, 0 }, { "10.0.0.6", 4, 0 } }, "10.0.0.9", false, nullptr },
	{ "full: one place more than the newcomer's is no move (they would swap)", 8,
		{ { "10.0.0.1", 0, 3 }, { "10.0.0.2", 0, 2 }, { "10.0.0.3", 1, 2 } }, "10.0.0.2", false, nullptr },
	{ "full: two places more is a move", 8,
		{ { "10.0.0.1", 0, 3 }, { "10.0.0.2", 0, 1 }, { "10.0.0.3", 2, 2 } }, "10.0.0.2", true, "10.0.0.1" },

	// Network groups (IPv4 /16, IPv6 /32): many addresses of one network weigh as one. A newcomer from another
	// network takes a place of the network holding the most at once, young as those places are; the flood's own
	// addresses get none.
	{ "full: a flood of one /16 gives way at once to another network", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.1.0.2", 0, 1, 5 }, { "10.1.0.3", 0, 1, 5 }, { "10.1.0.4", 0, 1, 5 },
		  { "10.1.0.5", 0, 1, 5 }, { "10.1.0.6", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 }, { "10.9.0.1", 1, 0, 5 } },
		"10.3.0.1", true, "10.1.0.6" },
	{ "... but not to a fresh address of the flood's own /16", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.1.0.2", 0, 1, 5 }, { "10.1.0.3", 0, 1, 5 }, { "10.1.0.4", 0, 1, 5 },
		  { "10.1.0.5", 0, 1, 5 }, { "10.1.0.6", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 }, { "10.9.0.1", 1, 0, 5 } },
		"10.1.0.99", false, nullptr },
	{ "full: a flood of one IPv6 /48 (a /64 each) gives way at once to another /32", 8,
		{ { "2001:db8:1:1::1", 0, 1, 5 }, { "2001:db8:1:2::1", 0, 1, 5 }, { "2001:db8:1:3::1", 0, 1, 5 },
		  { "2001:db8:1:4::1", 0, 1, 5 }, { "2001:db8:1:5::1", 0, 1, 5 }, { "2001:db8:1:6::1", 0, 1, 5 },
		  { "2001:db9::1", 0, 1, 5 }, { "10.9.0.1", 1, 0, 5 } },
		"2001:dba::1", true, "2001:db8:1:6::1" },
	{ "... but not to another /48 of the flood's /32", 8,
		{ { "2001:db8:1:1::1", 0, 1, 5 }, { "2001:db8:1:2::1", 0, 1, 5 }, { "2001:db8:1:3::1", 0, 1, 5 },
		  { "2001:db8:1:4::1", 0, 1, 5 }, { "2001:db8:1:5::1", 0, 1, 5 }, { "2001:db8:1:6::1", 0, 1, 5 },
		  { "2001:db9::1", 0, 1, 5 }, { "10.9.0.1", 1, 0, 5 } },
		"2001:db8:2::1", false, nullptr },
	{ "full: a network holding one place more than the newcomer's is no move", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.1.0.2", 0, 1, 5 }, { "10.1.0.3", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 },
		  { "10.2.0.2", 0, 1, 5 }, { "10.9.0.1", 3, 0, 5 } },
		"10.2.0.9", false, nullptr },
	{ "full: two places more is a move", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.1.0.2", 0, 1, 5 }, { "10.1.0.3", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 },
		  { "10.9.0.1", 4, 0, 5 } },
		"10.2.0.9", true, "10.1.0.3" },

	// A flood from many networks, one place each: only a connection without work past its grace gives way, the
	// oldest first, and only to an address that holds none, from the giver's network or a smaller one.
	{ "full of single places within their grace: refused", 8,
		{ { "10.1.0.1", 0, 1, 599 }, { "10.2.0.1", 0, 1, 599 }, { "10.3.0.1", 0, 1, 599 }, { "10.4.0.1", 0, 1, 599 },
		  { "10.5.0.1", 0, 1, 599 }, { "10.6.0.1", 0, 1, 599 }, { "10.7.0.1", 0, 1, 599 }, { "10.8.0.1", 0, 1, 599 } },
		"10.0.0.9", false, nullptr },
	{ "full of single places: the oldest past its grace gives way to a new network", 8,
		{ { "10.1.0.1", 1, 0, 900 }, { "10.2.0.1", 0, 1, 700 }, { "10.3.0.1", 0, 1, 800 }, { "10.4.0.1", 0, 1, 10 },
		  { "10.5.0.1", 0, 1, 10 }, { "10.6.0.1", 0, 1, 10 }, { "10.7.0.1", 0, 1, 10 }, { "10.8.0.1", 0, 1, 10 } },
		"10.0.0.9", true, "10.3.0.1" },
	{ "full of single places: an address holding one already takes none", 8,
		{ { "10.1.0.1", 0, 1, 900 }, { "10.2.0.1", 0, 1, 900 }, { "10.3.0.1", 0, 1, 900 }, { "10.4.0.1", 0, 1, 900 },
		  { "10.5.0.1", 0, 1, 900 }, { "10.6.0.1", 0, 1, 900 }, { "10.7.0.1", 0, 1, 900 }, { "10.8.0.1", 0, 1, 900 } },
		"10.1.0.1", false, nullptr },
	{ "full of single places: a new address of a network holding one takes its own network's, not another's", 8,
		{ { "10.1.0.1", 0, 1, 900 }, { "10.2.0.1", 0, 1, 800 }, { "10.3.0.1", 0, 1, 700 }, { "10.4.0.1", 0, 1, 690 },
		  { "10.5.0.1", 0, 1, 680 }, { "10.6.0.1", 0, 1, 670 }, { "10.7.0.1", 0, 1, 660 }, { "10.8.0.1", 0, 1, 650 } },
		"10.8.0.2", true, "10.8.0.1" },
	{ "full of worked rigs and one old idle place: the rigs are stepped over", 8,
		{ { "10.0.0.5", 7, 0, 5000 }, { "10.1.0.2", 0, 1, 601 } }, "10.0.0.9", true, "10.1.0.2" },

	// Standing: an address where N connections held work at once lately gets N places back at once, each taking
	// the place of a connection without work, young or not; the N+1st is a newcomer like any other.
	{ "full within grace: a rig from an address with standing takes a place of the network holding the most", 8,
		{ { "10.1.0.1", 0, 1, 599 }, { "10.1.0.2", 0, 1, 598 }, { "10.2.0.1", 0, 1, 5 }, { "10.3.0.1", 0, 1, 5 },
		  { "10.4.0.1", 0, 1, 5 }, { "10.5.0.1", 0, 1, 5 }, { "10.6.0.1", 0, 1, 5 }, { "10.7.0.1", 0, 1, 5 } },
		"10.0.0.7", true, "10.1.0.2", 1 },
	{ "a farm of three with one rig back with work: the second takes a protected place", 8,
		{ { "10.1.0.1", 0, 4, 5 }, { "10.2.0.1", 0, 3, 5 }, { "10.0.0.7", 1, 0, 5 } },
		"10.0.0.7", true, "10.1.0.1", 3 },
	{ "a farm whose address holds its share without work still gets its rigs back", 8,
		{ { "10.0.0.7", 0, 4, 5 }, { "10.2.0.1", 0, 3, 5 }, { "10.3.0.1", 1, 0, 5 } },
		"10.0.0.7", true, "10.0.0.7", 1 },
	{ "the third rig of a farm of two is a newcomer like any other", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 }, { "10.3.0.1", 0, 1, 5 }, { "10.4.0.1", 0, 1, 5 },
		  { "10.5.0.1", 0, 1, 5 }, { "10.6.0.1", 0, 1, 5 }, { "10.0.0.7", 2, 0, 5 } },
		"10.0.0.7", false, nullptr, 2 },
	{ "standing that has ended gives nothing", 8,
		{ { "10.1.0.1", 0, 1, 5 }, { "10.2.0.1", 0, 1, 5 }, { "10.3.0.1", 0, 1, 5 }, { "10.4.0.1", 0, 1, 5 },
		  { "10.5.0.1", 0, 1, 5 }, { "10.6.0.1", 0, 1, 5 }, { "10.7.0.1", 0, 1, 5 }, { "10.8.0.1", 0, 1, 5 } },
		"10.0.0.7", false, nullptr, 3, 0 },
	{ "full of worked rigs: standing takes no place", 8, { { "10.0.0.5", 8, 0 } }, "10.0.0.7", false, nullptr, 2 },
};

TEST(StratumPlaces, WhoGivesWayToANewConnection)
{
	for (const PlaceCase& c : PLACE_CASES) {
		SCOPED_TRACE(c.name);
		StratumPlaces places(c.places);
		ASSERT_EQ(places.per_address(), c.places / 2);
		std::vector<std::unique_ptr<StratumServer::StratumClient>> clients;
		constexpr uint64_t NOW = 100000;
		// Places are taken oldest first, as connections come.
		std::vector<const Holding*> by_age;
		for (const Holding& h : c.held) by_age.push_back(&h);
		std::stable_sort(by_age.begin(), by_age.end(), [](const Holding* x, const Holding* y) { return x->age > y->age; });
		for (const Holding* hp : by_age) {
			const Holding& h = *hp;
			for (uint32_t i = 0; i < h.worked + h.unworked; ++i) {
				clients.emplace_back(new StratumServer::StratumClient());
				StratumServer::StratumClient* client = clients.back().get();
				client->m_addr = key_of(h.address);
				client->m_workShown = (i < h.worked) ? 1000 : 0;
				places.add(client->m_addr, client, NOW - h.age);
				if (client->m_workShown > 0) {
					places.set_worked(client, true);
				}
			}
		}

		const StratumPlaces::Verdict v = places.admit(key_of(c.newcomer), NOW, StratumPlaces::Standing{ c.standing, NOW + c.standing_left });

		EXPECT_EQ(v.take, c.taken);
		EXPECT_EQ(v.protect_until, (c.taken && c.standing && c.standing_left) ? NOW + c.standing_left : 0);
		if (!c.gives_way) {
			EXPECT_EQ(v.evict, nullptr);
			continue;
		}
		if (!v.evict) {
			ADD_FAILURE() << "nobody gave way";
			continue;
		}
		EXPECT_TRUE(v.evict->m_addr == key_of(c.gives_way)) << "gave way: " << to_hex(v.evict->m_addr.data, 16);
		EXPECT_EQ(static_cast<StratumServer::StratumClient*>(v.evict)->m_workShown, 0u) << "a connection that has shown work gave way";

		// The bookkeeping follows: the place is the newcomer's.
		const uint32_t before = places.held(key_of(c.gives_way));
		places.remove(v.evict);
		EXPECT_EQ(places.held(key_of(c.gives_way)), before - 1);
		EXPECT_LT(places.size(), c.places);
	}
}

// A rig caught making up a share loses its work and is the first to give way, young as its place is.
TEST(StratumPlaces, ARigThatMadeUpAShareIsTheFirstToGiveWay)
{
	StratumPlaces places(4);
	std::vector<std::unique_ptr<StratumServer::StratumClient>> clients;
	const char* addresses[] = { "10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4" };
	for (uint32_t i = 0; i < 4; ++i) {
		clients.emplace_back(new StratumServer::StratumClient());
		clients.back()->m_addr = ipv4(addresses[i]);
		places.add(clients.back()->m_addr, clients.back().get(), 1000 + i);
	}
	places.set_worked(clients[3].get(), true);
	EXPECT_FALSE(places.admit(ipv4("10.0.0.9"), 1100).take) << "every place is within its grace";
	places.set_worked(clients[3].get(), false);
	const StratumPlaces::Verdict v = places.admit(ipv4("10.0.0.9"), 1100);
	EXPECT_TRUE(v.take);
	EXPECT_EQ(v.evict, clients[3].get());
	EXPECT_EQ(places.unworked(ipv4("10.0.2.4")), 1u);
	places.remove(clients[3].get());
	EXPECT_EQ(places.held(ipv4("10.0.2.4")), 0u);
	EXPECT_EQ(places.size(), 3u);
}

// A farm's places: protected until each shows work of its own or the standing ends, and not counted against their
// address or network meanwhile; then the ones without work are the first to give way.
TEST(StratumPlaces, AFarmsPlacesAreProtectedUntilTheyShowWorkOrTheStandingEnds)
{
	StratumPlaces places(4);
	std::vector<std::unique_ptr<StratumServer::StratumClient>> clients;
	auto place = [&](const char* address, uint64_t now, uint64_t protect_until) {
		clients.emplace_back(new StratumServer::StratumClient());
		clients.back()->m_addr = ipv4(address);
		places.add(clients.back()->m_addr, clients.back().get(), now, protect_until);
		return clients.back().get();
	};
	const raw_ip farm = ipv4("10.0.0.7");
	// Past the grace of every place, so that only the order decides.
	constexpr uint64_t ENDS = 1000 + StratumPlaces::GRACE_SECONDS + 100;
	const StratumPlaces::Standing standing{ 2, ENDS };
	StratumPlaces::Verdict v = places.admit(farm, 1000, standing);
	ASSERT_TRUE(v.take);
	EXPECT_EQ(v.protect_until, ENDS);
	StratumServer::StratumClient* rig1 = place("10.0.0.7", 1000, v.protect_until);
	StratumServer::StratumClient* rig2 = place("10.0.0.7", 1000, places.admit(farm, 1000, standing).protect_until);
	EXPECT_EQ(places.protected_places(farm), 2u);
	EXPECT_EQ(places.unworked(farm), 0u);
	EXPECT_EQ(places.group_unworked(farm), 0u);
	EXPECT_EQ(places.admit(farm, 1000, standing).protect_until, 0u) << "a third rig of a farm of two";

	// Full: a newcomer takes a place without work, never a protected one.
	place("10.1.0.1", 1050, 0);
	place("10.1.0.2", 1050, 0);
	v = places.admit(ipv4("10.3.0.1"), 1100);
	ASSERT_TRUE(v.take);
	ASSERT_TRUE((v.evict != rig1) && (v.evict != rig2));
	places.remove(v.evict);
	place("10.3.0.1", 1100, 0);

	// rig1 shows work; rig2 does not and its standing ends: it gives way by the age of its place, the oldest.
	places.set_worked(rig1, true);
	EXPECT_EQ(places.worked(farm), 1u);
	EXPECT_EQ(places.protected_places(farm), 1u);
	v = places.admit(ipv4("10.4.0.1"), ENDS);
	ASSERT_TRUE(v.take);
	EXPECT_EQ(v.evict, rig2);
	EXPECT_EQ(places.protected_places(farm), 0u);
	EXPECT_EQ(places.unworked(farm), 1u);
	places.remove(rig2);
	places.remove(rig1);
	EXPECT_EQ(places.held(farm), 0u);
	EXPECT_EQ(places.size(), 2u);
	EXPECT_EQ(places.group_unworked(ipv4("10.1.0.9")), 1u);
}

// Whatever protected a place (work, or its address's standing), a made-up share ends it at once: that place is the
// first to give way, within its grace or not. A protection that ends otherwise leaves the place its real age, so a
// young one does not end the search for a place past its grace.
TEST(StratumPlaces, AProtectionEndsOnAMadeUpShareAndLeavesThePlaceItsRealAge)
{
	constexpr uint64_t T0 = 100000;
	constexpr uint64_t GRACE = StratumPlaces::GRACE_SECONDS;
	enum class Farm { MadeUpShare, StandingEnds, PlainPlace };
	struct Row { const char* shape; Farm farm; uint64_t opened; uint64_t now; const char* gives_way; };
	const Row rows[] = {
		// A young farm rig (its standing lasts): it gives way to a newcomer once it makes up a share.
		{ "made-up share in a protected place, every place within its grace", Farm::MadeUpShare, T0 + 5, T0 + 10, "10.9.0.1" },
		// Its standing ends while the single places, older than it, are past their grace: the oldest of those goes.
		{ "expired young farm place beside older places past their grace", Farm::StandingEnds, T0 + GRACE, T0 + GRACE + 20, "10.1.0.1" },
		{ "the same rig as a plain place", Farm::PlainPlace, T0 + GRACE, T0 + GRACE + 20, "10.1.0.1" },
		// All past their grace, the farm place the oldest: it goes first by its age.
		{ "expired farm place, the oldest", Farm::StandingEnds, T0 - 100, T0 + GRACE + 20, "10.9.0.1" },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.shape);
		StratumPlaces places(4);
		std::vector<std::unique_ptr<StratumServer::StratumClient>> clients;
		auto place = [&](const char* address, uint64_t since, uint64_t protect_until) {
			clients.emplace_back(new StratumServer::StratumClient());
			clients.back()->m_addr = ipv4(address);
			places.add(clients.back()->m_addr, clients.back().get(), since, protect_until);
			return clients.back().get();
		};
		// Single places of three networks, one place each: nobody holds the most.
		place("10.1.0.1", T0, 0);
		place("10.2.0.1", T0 + 1, 0);
		place("10.3.0.1", T0 + 2, 0);
		const uint64_t protect_until = (r.farm == Farm::StandingEnds) ? (T0 + GRACE + 15) : (r.farm == Farm::MadeUpShare) ? (T0 + 10 * GRACE) : 0;
		StratumServer::StratumClient* rig = place("10.9.0.1", r.opened, protect_until);
		if (r.farm == Farm::MadeUpShare) {
			EXPECT_FALSE(places.admit(ipv4("10.4.0.1"), r.now).take) << "the places within their grace and the protected one";
			places.set_worked(rig, false);
			EXPECT_EQ(places.protected_places(ipv4("10.9.0.1")), 0u);
		}
		const StratumPlaces::Verdict v = places.admit(ipv4("10.4.0.1"), r.now);
		ASSERT_TRUE(v.take) << "a newcomer was refused";
		ASSERT_NE(v.evict, nullptr);
		EXPECT_TRUE(v.evict->m_addr == ipv4(r.gives_way)) << "gave way: " << to_hex(v.evict->m_addr.data, 16);
	}
}

// On the server's sockets (no template: connections are placed before any login). Four places, two per address.
TEST(StratumPlaces, AFullServerMakesRoomForANewAddressAndRefusesAFullOne)
{
	LogCapture log;
	const int port = free_port();
	StratumServer::Config config;
	config.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
	config.m_places = 4;
	StratumServer server(nullptr, nullptr, config);

	std::vector<int> a, b;
	for (int i = 0; i < 2; ++i) {
		a.push_back(raw_connect("127.0.0.1", port, "127.0.0.2"));
		ASSERT_GE(a.back(), 0);
	}
	ASSERT_TRUE(wait_ms(5000, [&] { return server.num_connections() == 2; }));
	const int a3 = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_GE(a3, 0);
	EXPECT_TRUE(raw_wait_closed(a3, 5000)) << "a third connection from an address holding its share";
	for (int i = 0; i < 2; ++i) {
		b.push_back(raw_connect("127.0.0.1", port, "127.0.0.3"));
		ASSERT_GE(b.back(), 0);
	}
	ASSERT_TRUE(wait_ms(5000, [&] { return server.num_connections() == 4; }));

	// Full: a new address takes the place of one of the others' connections, which is closed.
	const int c = raw_connect("127.0.0.1", port, "127.0.0.4");
	ASSERT_GE(c, 0);
	EXPECT_TRUE(log.wait_for("makes room for 127.0.0.4"));
	int closed = 0;
	for (int fd : a) closed += raw_wait_closed(fd, 100) ? 1 : 0;
	for (int fd : b) closed += raw_wait_closed(fd, 100) ? 1 : 0;
	EXPECT_EQ(closed, 1);
	EXPECT_TRUE(raw_stays_open(c, 300));

	for (int fd : a) raw_close(fd);
	for (int fd : b) raw_close(fd);
	raw_close(a3);
	raw_close(c);
	server.shutdown();
}

// The process-wide bound: at it, a new connection is accepted and closed at once (the peer sees the close), the
// loop goes on serving, and a place freed is taken again.
TEST(IncomingBound, RefusesAtTheBoundWithACloseAndTakesAgainOnceBelow)
{
	TestServer server;
	const int port = server.start_on_loopback();
	ASSERT_GT(port, 0);
	TCPServer::set_incoming_bound(2);

	const int a = raw_connect("127.0.0.1", port);
	const int b = raw_connect("127.0.0.1", port);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));
	EXPECT_EQ(TCPServer::incoming_sockets(), 2u);

	for (int i = 0; i < 20; ++i) {
		const int refused = raw_connect("127.0.0.1", port);
		ASSERT_GE(refused, 0);
		EXPECT_TRUE(raw_wait_closed(refused, 2000)) << "connection " << i << " past the bound was left open";
		raw_close(refused);
	}
	EXPECT_EQ(server.m_events.ready, 2);
	EXPECT_EQ(TCPServer::incoming_sockets(), 2u);

	raw_close(a);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.disconnected == 1; }));
	const int again = raw_connect("127.0.0.1", port);
	ASSERT_GE(again, 0);
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 3; }));
	EXPECT_TRUE(raw_stays_open(again, 200));

	raw_close(b);
	raw_close(again);
	server.shutdown();
	TCPServer::set_incoming_bound(UINT32_MAX);
	EXPECT_EQ(TCPServer::incoming_sockets(), 0u);
}

TEST(IncomingBound, LeavesTheReserveAndTheP2PPeersTheirShare)
{
	// Limit, reserve -> bound; then the Stratum places left beside 450 incoming P2P peers.
	EXPECT_EQ(TCPServer::incoming_bound_for(1024, 266), 758u);
	EXPECT_EQ(TCPServer::incoming_bound_for(200, 266), 0u);
	EXPECT_EQ(StratumServer::places_for(758, 450), 244u);
	EXPECT_EQ(StratumServer::places_for(400, 450), 0u);
	EXPECT_EQ(StratumServer::places_for(TCPServer::incoming_bound_for(1048576, 266), 450), StratumServer::MAX_PLACES);
}

} // namespace
} // namespace test
} // namespace quorix

// Who gives way when the incoming peer slots are full: one table of connection histories, each with the
// connection that must give way next (or none).

#include "p2p_server_eviction.h"
#include "support/raw_ip_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

namespace quorix {
namespace test {
namespace {

raw_ip ip(const std::string& text)
{
	const raw_ip r = ip_of(text);
	EXPECT_NE(r, raw_ip()) << text;
	return r;
}

// "+name addr" a new connection, "hs name" handshake finished, "earn name" a valid share, "-name" gone,
// "@seconds" the clock.
struct Row
{
	const char* rule;
	std::vector<std::string> steps;
	const char* gives_way;  // "" when nobody may
};

const Row rows[] = {
	{ "a newcomer from another network displaces the youngest of the group holding the most slots",
		{ "+f1 10.1.0.1", "+f2 10.1.7.2", "+f3 10.1.255.3", "+n 10.2.0.1" }, "f3" },
	{ "a newcomer from the group holding the most slots gives way itself",
		{ "+f1 10.1.0.1", "+f2 10.1.0.2", "+p 10.2.0.1", "+f3 10.1.0.3" }, "f3" },
	{ "between groups holding as many, the one with the newest member gives way",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "+n 10.3.0.1" }, "n" },
	{ "a peer that sent a valid share keeps its slot",
		{ "+f 10.1.0.2", "+e 10.1.0.1", "hs e", "earn e", "+n 10.2.0.1" }, "n" },
	{ "the longest-connected peers past their handshake keep their slots",
		{ "+v1 10.1.0.1", "+v2 10.1.0.2", "hs v1", "hs v2", "+n 10.2.0.1" }, "n" },
	{ "only the four longest connected are kept that way",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5" }, "q5" },
	{ "one of the four leaving passes its protection to the next oldest",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5", "-q1" }, "" },
	{ "one of the four earning its slot passes its protection to the next oldest",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5", "earn q2" }, "" },
	{ "an older connection finishing its handshake late takes the protection from a younger one",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q2", "hs q3", "hs q4", "hs q5", "hs q1" }, "q5" },
	{ "a peer coming back from an address that earned a slot is kept through its handshake",
		{ "+e 10.9.0.1", "hs e", "earn e", "-e", "+a 10.5.0.1", "+b 10.6.0.1", "+r 10.9.0.1" }, "b" },
	{ "a returning peer is remembered from when it left, not only from its first share",
		{ "@0", "+e 10.9.0.1", "hs e", "earn e", "@5000", "-e", "@6000", "+a 10.5.0.1", "+r 10.9.0.1" }, "a" },
	{ "a returning peer that finished its handshake earns its slot anew",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "hs q1", "hs q2", "hs q3", "hs q4",
		  "+e 10.9.0.1", "hs e", "earn e", "-e", "+r 10.9.0.1", "hs r" }, "r" },
	{ "an address is not remembered for ever",
		{ "@0", "+e 10.9.0.1", "hs e", "earn e", "-e", "@3600", "+a 10.5.0.1", "+r 10.9.0.1" }, "r" },
	{ "with every other connection protected, a returning newcomer finds no one to displace",
		{ "+e 10.9.0.1", "hs e", "earn e", "-e", "+k 10.1.0.1", "hs k", "earn k", "+r 10.9.0.1" }, "" },
	{ "an IPv6 /32 is one group",
		{ "+a 2001:db8:1::1", "+b 2001:db8:2::1", "+n 2001:db9::1" }, "b" },
	{ "an IPv4 /16 and an IPv6 /32 with the same leading bytes are different groups",
		{ "+a 10.1.0.1", "+b 0:a01::1", "+n 10.2.0.1" }, "n" },
};

TEST(P2PEviction, WhoGivesWayAtTheIncomingLimit)
{
	for (const Row& row : rows) {
		SCOPED_TRACE(row.rule);
		P2PEviction ev;
		std::map<std::string, int> ids;
		std::map<P2PEviction::Id, std::string> names;
		static int storage[64];
		uint64_t now = 0;

		auto id_of = [&](const std::string& name) {
			auto it = ids.find(name);
			if (it == ids.end()) {
				const int n = static_cast<int>(ids.size());
				it = ids.emplace(name, n).first;
				names[&storage[n]] = name;
			}
			return static_cast<P2PEviction::Id>(&storage[it->second]);
		};

		for (const std::string& step : row.steps) {
			if (step[0] == '@') {
				now = std::stoull(step.substr(1));
			}
			else if (step[0] == '+') {
				const size_t space = step.find(' ');
				ev.add(id_of(step.substr(1, space - 1)), ip(step.substr(space + 1)), now);
			}
			else if (step[0] == '-') {
				ev.remove(id_of(step.substr(1)), now);
			}
			else if (step.rfind("hs ", 0) == 0) {
				ev.on_handshake_done(id_of(step.substr(3)));
			}
			else if (step.rfind("earn ", 0) == 0) {
				ev.on_earned(id_of(step.substr(5)), now);
			}
			else {
				FAIL() << "bad step " << step;
			}
		}

		const P2PEviction::Id victim = ev.choose_victim();
		EXPECT_EQ(victim ? names[victim] : std::string(), row.gives_way);
	}
}

// Bookkeeping stays exact through a long churn: every connection can be removed, and then none is left to choose.
TEST(P2PEviction, ForgetsEveryConnectionItWasToldOf)
{
	P2PEviction ev;
	static int storage[300];
	for (int i = 0; i < 300; ++i) {
		ev.add(&storage[i], ip("10." + std::to_string(i % 7) + ".0." + std::to_string(i % 250)), 0);
		if (i % 3 == 0) ev.on_handshake_done(&storage[i]);
		if (i % 5 == 0) ev.on_earned(&storage[i], 0);
	}
	for (int i = 0; i < 300; ++i) {
		const P2PEviction::Id victim = ev.choose_victim();
		ASSERT_NE(victim, nullptr);
		ev.remove(victim, 0);
		if (!ev.choose_victim()) break;
	}
	for (int i = 0; i < 300; ++i) ev.remove(&storage[i], 0);
	EXPECT_EQ(ev.size(), 0u);
	EXPECT_EQ(ev.choose_victim(), nullptr);
}

} // namespace
} // namespace test
} // namespace quorix

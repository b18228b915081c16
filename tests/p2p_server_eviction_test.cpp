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

// Turns the text of an address into the form the eviction table takes. A result equal to a default
// raw_ip is reported together with the text, but EXPECT does not stop the caller, so the row still
// runs with that value. The default address itself therefore cannot be used in a step.
raw_ip ip(const std::string& text)
{
	const raw_ip r = ip_of(text);
	EXPECT_NE(r, raw_ip()) << text;
	return r;
}

// "+name addr" a new connection, "hs name" handshake finished, "share name" / "block name" new checked work of
// that kind, "-name" gone, "~name" gone by giving way, "@seconds" the clock. When the last step adds a connection, that one is the newcomer
// being judged; otherwise the choice is made among those present.
struct Row
{
	// Shown through SCOPED_TRACE with a failure, so it has to identify the row by itself.
	const char* rule;
	// Run strictly in order. A closing "@" step, even one that leaves the clock unchanged, turns
	// the last "+" from the judged newcomer into one of those present: "+a, +b, +n" expects b, the
	// same steps with "@0" behind them expect n.
	std::vector<std::string> steps;
	const char* gives_way;  // "" when nobody may
};

// Each row starts from an empty table with the clock at 0, so whatever history a rule needs must
// be in its own steps. A returning peer gets a new name, such as r after e, because a name stands
// for one connection id; the address is then the only link between the two.
const Row rows[] = {
	{ "a newcomer from another network displaces the youngest of the group holding the most slots",
		{ "+f1 10.1.0.1", "+f2 10.1.7.2", "+f3 10.1.255.3", "+n 10.2.0.1" }, "f3" },
	{ "a newcomer from the group holding the most slots gives way itself",
		{ "+f1 10.1.0.1", "+f2 10.1.0.2", "+p 10.2.0.1", "+f3 10.1.0.3" }, "f3" },
	{ "between groups holding as many, the youngest other than the newcomer gives way: a new network gets in",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "+n 10.3.0.1" }, "b" },
	{ "among those present, the group with the newest member gives way between groups holding as many",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "+n 10.3.0.1", "@0" }, "n" },
	{ "ten peers that did nothing after their handshake hold no slot against a newcomer from another network",
		{ "+q1 10.1.0.1", "+q2 10.2.0.1", "+q3 10.3.0.1", "+q4 10.4.0.1", "+q5 10.5.0.1", "+q6 10.6.0.1", "+q7 10.7.0.1",
		  "+q8 10.8.0.1", "+q9 10.9.0.1", "+q10 10.10.0.1", "hs q1", "hs q2", "hs q3", "hs q4", "hs q5", "hs q6", "hs q7",
		  "hs q8", "hs q9", "hs q10", "+n 10.11.0.1" }, "q10" },
	{ "a peer that gave a new share keeps its slot",
		{ "+f 10.1.0.2", "+e 10.1.0.1", "share e", "+n 10.2.0.1" }, "f" },
	{ "only the four most recent givers of shares keep their slots for it",
		{ "+s1 10.1.0.1", "+s2 10.2.0.1", "+s3 10.3.0.1", "+s4 10.4.0.1", "+s5 10.5.0.1",
		  "share s1", "share s2", "share s3", "share s4", "share s5", "+n 10.6.0.1" }, "s1" },
	{ "a giver that gives again is the most recent one",
		{ "+s1 10.1.0.1", "+s2 10.2.0.1", "+s3 10.3.0.1", "+s4 10.4.0.1", "+s5 10.5.0.1",
		  "share s1", "share s2", "share s3", "share s4", "share s5", "share s1", "+n 10.6.0.1" }, "s2" },
	{ "a recent giver leaving passes the protection to the next most recent",
		{ "+s1 10.1.0.1", "+s2 10.2.0.1", "+s3 10.3.0.1", "+s4 10.4.0.1", "+s5 10.5.0.1",
		  "share s1", "share s2", "share s3", "share s4", "share s5", "-s5", "+n 10.6.0.1" }, "n" },
	{ "a new Monero block protects apart from shares",
		{ "+s1 10.1.0.1", "+s2 10.2.0.1", "+s3 10.3.0.1", "+s4 10.4.0.1", "+s5 10.5.0.1",
		  "share s1", "share s2", "share s3", "share s4", "share s5", "block s1", "+n 10.6.0.1" }, "n" },
	{ "only the four most recent givers of Monero blocks keep their slots for it",
		{ "+b1 10.1.0.1", "+b2 10.2.0.1", "+b3 10.3.0.1", "+b4 10.4.0.1", "+b5 10.5.0.1",
		  "block b1", "block b2", "block b3", "block b4", "block b5", "+n 10.6.0.1" }, "b1" },
	{ "a giver that lost its rank is protected as long as a peer that never gave: it is among the longest connected",
		{ "+s1 10.1.0.1", "+s2 10.2.0.1", "+s3 10.3.0.1", "+s4 10.4.0.1", "+s5 10.5.0.1",
		  "hs s1", "hs s2", "hs s3", "hs s4", "hs s5",
		  "share s1", "share s2", "share s3", "share s4", "share s5", "@0" }, "" },
	{ "a giver that lost its rank and came last is not kept as a longest-connected one",
		{ "+q1 10.1.0.1", "+q2 10.2.0.1", "+q3 10.3.0.1", "+q4 10.4.0.1", "+s5 10.5.0.1", "+s6 10.6.0.1",
		  "+s7 10.7.0.1", "+s8 10.8.0.1", "+s9 10.9.0.1",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs s5", "hs s6", "hs s7", "hs s8", "hs s9",
		  "share s5", "share s6", "share s7", "share s8", "share s9", "@0" }, "s5" },
	{ "the longest-connected peers past their handshake keep their slots",
		{ "+v1 10.1.0.1", "+v2 10.1.0.2", "hs v1", "hs v2", "+n 10.2.0.1" }, "n" },
	{ "only the four longest connected are kept that way",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5" }, "q5" },
	{ "one of the four leaving passes its protection to the next oldest",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5", "-q1" }, "" },
	{ "one of the four earning its slot keeps its rank among the longest connected too",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q1", "hs q2", "hs q3", "hs q4", "hs q5", "share q2" }, "q5" },
	{ "an older connection finishing its handshake late takes the protection from a younger one",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "+q5 10.1.0.5",
		  "hs q2", "hs q3", "hs q4", "hs q5", "hs q1" }, "q5" },
	{ "a peer coming back from an address that earned a slot is kept through its handshake",
		{ "+e 10.9.0.1", "hs e", "share e", "-e", "+a 10.5.0.1", "+b 10.6.0.1", "+r 10.9.0.1", "@0" }, "b" },
	{ "an address that only made a handshake is not remembered as returning",
		{ "+e 10.9.0.1", "hs e", "-e", "+a 10.5.0.1", "+b 10.6.0.1", "+r 10.9.0.1", "@0" }, "r" },
	{ "a Monero block earns the return as a share does",
		{ "+e 10.9.0.1", "hs e", "block e", "-e", "+a 10.5.0.1", "+b 10.6.0.1", "+r 10.9.0.1", "@0" }, "b" },
	{ "a returning peer is remembered from when it left, not only from its first share",
		{ "@0", "+e 10.9.0.1", "hs e", "share e", "@5000", "-e", "@6000", "+a 10.5.0.1", "+r 10.9.0.1", "@6000" }, "a" },
	{ "a returning peer that finished its handshake earns its slot anew",
		{ "+q1 10.1.0.1", "+q2 10.1.0.2", "+q3 10.1.0.3", "+q4 10.1.0.4", "hs q1", "hs q2", "hs q3", "hs q4",
		  "+e 10.9.0.1", "hs e", "share e", "-e", "+r 10.9.0.1", "hs r" }, "r" },
	{ "an address is not remembered for ever",
		{ "@0", "+e 10.9.0.1", "hs e", "share e", "-e", "@3600", "+a 10.5.0.1", "+r 10.9.0.1", "@3600" }, "r" },
	{ "with every other connection protected, a returning newcomer finds no one to displace",
		{ "+e 10.9.0.1", "hs e", "share e", "-e", "+k 10.1.0.1", "hs k", "share k", "+r 10.9.0.1" }, "" },
	{ "with every other connection protected, a newcomer gives way itself",
		{ "+k 10.1.0.1", "hs k", "+n 10.2.0.1" }, "n" },
	{ "a connection that gave way cannot take a slot back on its return",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "+c 10.3.0.1", "~c", "+c2 10.3.0.1" }, "c2" },
	{ "nor can another address of its network group",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "+c 10.3.0.1", "~c", "+d 10.3.9.9" }, "d" },
	{ "the bar lasts ten minutes",
		{ "@0", "+a 10.1.0.1", "+b 10.2.0.1", "+c 10.3.0.1", "~c", "@600", "+c2 10.3.0.1" }, "b" },
	{ "a newcomer from a network without a connection still gets in while others are barred",
		{ "+a 10.1.0.1", "+b 10.2.0.1", "~b", "+n 10.4.0.1" }, "a" },
	{ "an address that earned its slot is not barred on its return",
		{ "+e 10.9.0.1", "hs e", "share e", "~e", "+a 10.5.0.1", "+b 10.6.0.1", "+r 10.9.0.1" }, "b" },
	{ "an IPv6 /32 is one group",
		{ "+a 2001:db8:1::1", "+b 2001:db8:2::1", "+n 2001:db9::1" }, "b" },
	{ "an IPv4 /16 and an IPv6 /32 with the same leading bytes are different groups",
		{ "+a 10.1.0.1", "+b 0:a01::1", "+n 10.2.0.1", "@0" }, "n" },
};

TEST(P2PEviction, WhoGivesWayAtTheIncomingLimit)
{
	for (const Row& row : rows) {
		SCOPED_TRACE(row.rule);
		// Created per row, so bars, remembered addresses and ranks from one row cannot reach the
		// next.
		P2PEviction ev;
		std::map<std::string, int> ids;
		// The way back from an id to its name, needed to compare the victim with the text in the
		// row.
		std::map<P2PEviction::Id, std::string> names;
		// Only the addresses of these elements matter, as distinct connection ids; the values are
		// not used. A row can name at most 64 connections, and the longest one here names 11.
		static int storage[64];
		uint64_t now = 0;
		P2PEviction::Id newcomer = nullptr;

		// Gives a name its id on first use and the same id afterwards, so "hs q1" and "-q1" reach
		// the connection that "+q1" added.
		auto id_of = [&](const std::string& name) {
			auto it = ids.find(name);
			if (it == ids.end()) {
				// Taken before the insertion, so the first name gets index 0, the second 1, and no
				// two names share an element.
				const int n = static_cast<int>(ids.size());
				it = ids.emplace(name, n).first;
				names[&storage[n]] = name;
			}
			return static_cast<P2PEviction::Id>(&storage[it->second]);
		};

		for (const std::string& step : row.steps) {
			// Cleared on every step, so a newcomer is left over only when the last step is a "+".
			newcomer = nullptr;
			if (step[0] == '@') {
				// An absolute time in seconds, not an advance: "@5000" then "@6000" are 1000 s
				// apart. Steps before the first "@" happen at 0.
				now = std::stoull(step.substr(1));
			}
			else if (step[0] == '+') {
				const size_t space = step.find(' ');
				newcomer = id_of(step.substr(1, space - 1));
				ev.add(newcomer, ip(step.substr(space + 1)), now);
			}
			else if (step[0] == '-') {
				ev.remove(id_of(step.substr(1)), now);
			}
			else if (step[0] == '~') {
				// The third argument is what separates giving way from simply leaving, and the
				// rows about barred returns depend on it.
				ev.remove(id_of(step.substr(1)), now, true);
			}
			else if (step.rfind("hs ", 0) == 0) {
				ev.on_handshake_done(id_of(step.substr(3)));
			}
			else if (step.rfind("share ", 0) == 0) {
				ev.on_useful(id_of(step.substr(6)), P2PEviction::Work::Share, now);
			}
			else if (step.rfind("block ", 0) == 0) {
				ev.on_useful(id_of(step.substr(6)), P2PEviction::Work::MoneroBlock, now);
			}
			else {
				// FAIL returns from the whole test, so a mistyped step also keeps the later rows
				// from running.
				FAIL() << "bad step " << step;
			}
		}

		// With a null newcomer the choice is made among the connections present.
		const P2PEviction::Id victim = ev.choose_victim(newcomer);
		// A null victim becomes the empty string, which is how a row says that nobody may give
		// way.
		EXPECT_EQ(victim ? names[victim] : std::string(), row.gives_way);
	}
}

// Ten squatters from ten /16s hold every slot (in-peers 10), finish their handshakes and reconnect at once whenever
// they are closed. A fresh node from another network gets in at once and keeps its slot for the whole run.
TEST(P2PEviction, SquattersThatReconnectCannotTakeTheSlotBack)
{
	constexpr size_t LIMIT = 10;
	P2PEviction ev;
	// Every attempt takes a fresh id, refused ones included. Ten squatters, the fresh node and at
	// most one attempt in each of 75 rounds make 86 at most.
	static int storage[200];
	int next = 0;
	std::map<P2PEviction::Id, std::string> addr_of;

	// Plays the server's part at the limit: the newcomer is added first, so the table briefly
	// holds 11, and then one connection is removed. Returns the new id if it kept its slot, or
	// null if it was the one to go.
	auto connect = [&](const std::string& addr, uint64_t now) -> P2PEviction::Id {
		P2PEviction::Id id = &storage[next++];
		addr_of[id] = addr;
		ev.add(id, ip(addr), now);
		if (ev.size() <= LIMIT) {
			return id;
		}
		const P2PEviction::Id victim = ev.choose_victim(id);
		// Counts as giving way only when an established connection is displaced; a newcomer turned
		// away is removed as an ordinary departure.
		ev.remove(victim, now, victim != id);
		return (victim == id) ? nullptr : id;
	};

	std::vector<std::string> closed;
	for (int i = 0; i < 10; ++i) {
		P2PEviction::Id s = connect("10." + std::to_string(i + 1) + ".0.7", 0);
		ASSERT_NE(s, nullptr);
		ev.on_handshake_done(s);
	}

	// The fresh node: in at once, one squatter gives way.
	const P2PEviction::Id c = connect("10.200.0.1", 2);
	ASSERT_NE(c, nullptr);
	ev.on_handshake_done(c);
	// Every id handed out so far is in addr_of, so those no longer tracked are the squatters that
	// were closed.
	for (auto& [id, addr] : addr_of) {
		if ((id != c) && !ev.tracks(id)) closed.push_back(addr);
	}
	ASSERT_EQ(closed.size(), 1u);

	// For 150 s every closed squatter comes back every 2 s, and finishes its handshake when it gets in.
	for (uint64_t now = 4; now <= 152; now += 2) {
		std::vector<std::string> again;
		for (const std::string& addr : closed) {
			if (P2PEviction::Id s = connect(addr, now)) {
				ev.on_handshake_done(s);
			}
			else {
				again.push_back(addr);
			}
		}
		ASSERT_TRUE(ev.tracks(c)) << "the fresh node lost its slot at " << now << " s";
		// Only the refused squatters try again in the next round.
		closed = again;
		ASSERT_EQ(ev.size(), LIMIT);
	}
}

// The bars of connections that gave way are bounded: past 1,024 addresses (and groups) the oldest bar is forgotten
// first, so the first of 1,025 connections that gave way at once displaces again while the second still does not.
TEST(P2PEviction, RemembersTheLatestThatGaveWayOnly)
{
	P2PEviction ev;
	static int storage[4];
	// One id serves for all these connections, since each is removed before the next is added;
	// only the address changes.
	const P2PEviction::Id gone = &storage[0];
	auto address = [](size_t i) { return std::to_string(11 + i / 256) + "." + std::to_string(i % 256) + ".0.1"; };
	// The bound is inclusive, which makes one more entry than GAVE_WAY_MAX and pushes out exactly
	// the first.
	for (size_t i = 0; i <= P2PEviction::GAVE_WAY_MAX; ++i) {
		ev.add(gone, ip(address(i)), 0);
		ev.remove(gone, 0, true);
	}
	ev.add(&storage[1], ip("200.1.0.1"), 0);
	// The second of two in one /16 and without a handshake, so it is the one an unbarred newcomer
	// displaces.
	ev.add(&storage[2], ip("200.1.0.2"), 0);

	struct Row
	{
		size_t gave_way;
		bool barred;
	};
	// The forgotten first entry, the oldest one still kept, and the latest.
	for (const Row& r : { Row{ 0, false }, Row{ 1, true }, Row{ P2PEviction::GAVE_WAY_MAX, true } }) {
		SCOPED_TRACE(address(r.gave_way));
		const P2PEviction::Id newcomer = &storage[3];
		// Only one second after the bars were set, so a missing bar can come from the bound on
		// their number but not from their age.
		ev.add(newcomer, ip(address(r.gave_way)), 1);
		EXPECT_EQ(ev.choose_victim(newcomer), r.barred ? newcomer : &storage[2]);
		// Removed without the giving-way flag, so judging one case adds no bar that could push out
		// another.
		ev.remove(newcomer, 1);
	}
}

// Bookkeeping stays exact through a long churn: every connection can be removed, and then none is left to choose.
TEST(P2PEviction, ForgetsEveryConnectionItWasToldOf)
{
	P2PEviction ev;
	static int storage[300];
	for (int i = 0; i < 300; ++i) {
		// Seven /16s share the 300 connections, and no address repeats, as i % 7 and i % 250
		// together repeat only after 1750.
		ev.add(&storage[i], ip("10." + std::to_string(i % 7) + ".0." + std::to_string(i % 250)), 0);
		// The differing steps mix the states: 15 has a handshake and a share, 33 a handshake and a
		// block, 0 all three, 1 none.
		if (i % 3 == 0) ev.on_handshake_done(&storage[i]);
		if (i % 5 == 0) ev.on_useful(&storage[i], P2PEviction::Work::Share, 0);
		if (i % 11 == 0) ev.on_useful(&storage[i], P2PEviction::Work::MoneroBlock, 0);
		// A newcomer judged while the others are present is put back as it was.
		if (i % 13 == 0) ev.choose_victim(&storage[i]);
	}
	for (int i = 0; i < 300; ++i) {
		const P2PEviction::Id victim = ev.choose_victim();
		ASSERT_NE(victim, nullptr);
		ev.remove(victim, 0);
		// Stops once all that remain are protected; the loop below removes those.
		if (!ev.choose_victim()) break;
	}
	// Goes over all 300 ids, including those already removed above, so a second removal must leave
	// the count unchanged.
	for (int i = 0; i < 300; ++i) ev.remove(&storage[i], 0);
	EXPECT_EQ(ev.size(), 0u);
	EXPECT_EQ(ev.choose_victim(), nullptr);
}

} // namespace
} // namespace test
} // namespace quorix

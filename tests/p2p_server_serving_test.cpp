// What a peer's requests can make the node send: the serving budgets alone (per source, per address across
// reconnects, for all sources together, sized from the chain, their table bounded, what was earned and its budget),
// a node whose fake peers loop on BLOCK_ANCESTORS_REQUEST or BLOCK_REQUEST: each is held once it has taken its share,
// with one line for its address, while an honest node catches up from the same node; and a peer whose requests wait:
// still heard, answered in order, held unread only past its queue.
#include "p2p_server.h"
#include "p2p_server_serving.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/p2p_share_nodes.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {

// Failures say what differed: a verdict by its name, a source by its address or connection.
void PrintTo(P2PServing::Verdict v, std::ostream* os)
{
	*os << ((v == P2PServing::Verdict::Serve) ? "Serve" : (v == P2PServing::Verdict::PeerSpent) ? "PeerSpent" : "ServerSpent");
}

void PrintTo(const P2PServing::Source& s, std::ostream* os)
{
	if (s.connection) {
		*os << "connection " << s.connection;
		return;
	}
	char text[INET6_ADDRSTRLEN] = {};
	inet_ntop(AF_INET6, s.address.data, text, sizeof(text));
	*os << "address " << text;
}

} // namespace quorix

using namespace quorix;
using namespace quorix::test;
using quorix::test_time::TIME_FACTOR;

namespace {

using Verdict = P2PServing::Verdict;
constexpr uint64_t S = 1000000;
constexpr uint64_t REFILL_US = P2PServing::REFILL_SECONDS * S;

raw_ip ipv6(const char* text)
{
	raw_ip ip;
	inet_pton(AF_INET6, text, ip.data);
	return ip;
}

// Pays answers of `each` bytes while the source may be served; returns what it was given.
uint64_t take_all(P2PServing& s, const P2PServing::Source& src, uint64_t each, uint64_t now_us)
{
	uint64_t taken = 0;
	while (s.check(src, now_us) == Verdict::Serve) {
		s.pay(src, each, now_us);
		taken += each;
	}
	return taken;
}

// ---------------------------------------------------------------------------------------------------------------------
// A peer on the wire

// One message from the node at `at`: the bytes of the whole message, or 0 while it is not all there. An id the
// node never sends fails the test and takes the rest, so no reader steps past the end.
size_t message_size(const std::string& in, size_t at)
{
	const size_t m = p2p_message_size(reinterpret_cast<const uint8_t*>(in.data()) + at, in.size() - at);
	if (m == SIZE_MAX) {
		ADD_FAILURE() << "a message of unknown id " << static_cast<int>(static_cast<uint8_t>(in[at])) << " from the node";
		return in.size() - at;
	}
	return m;
}

std::vector<uint8_t> request(bool ancestors, const hash& id)
{
	std::vector<uint8_t> m{ static_cast<uint8_t>(ancestors ? 12 : 3) };
	m.insert(m.end(), id.h, id.h + HASH_SIZE);
	if (ancestors) {
		m.push_back(0);
		m.push_back(2);  // 512
	}
	return m;
}

// A peer past its handshake that asks, batch after batch, for what it was given already: the ancestors of the tip,
// or the chain's shares over and over. The next batch goes once the last one is answered, so that it never passes
// the per-read limits; it counts every byte the node sends it.
class Flooder
{
public:
	Flooder(Node& node, const std::string& source, bool ancestors, const std::vector<hash>& ids, uint64_t peer_id)
		: m_peer(node.server->consensus_id(), peer_id), m_ancestors(ancestors), m_ids(ids)
	{
		m_ready = ready_peer(m_peer, node.port(), source.c_str(), P2PServer::PROTOCOL_VERSION);
		if (m_ready) {
			m_thread = std::thread([this]() { run(); });
		}
	}
	~Flooder() { stop(); }

	bool ready() const { return m_ready; }
	void stop()
	{
		m_stop = true;
		if (m_thread.joinable()) m_thread.join();
	}
	// Stops, reads what the node sent that was not read yet and closes: the node sees the peer's end, not a reset.
	void leave()
	{
		stop();
		char buf[65536];
		ssize_t k;
		while ((k = ::recv(m_peer.fd(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
			m_bytes += static_cast<uint64_t>(k);
		}
		m_peer.close();
	}
	uint64_t bytes() const { return m_bytes.load(); }
	uint64_t answers() const { return m_answers.load(); }
	P2PTestPeer& peer() { return m_peer; }

private:
	void run()
	{
		const uint32_t batch = m_ancestors ? 8 : 50;
		size_t next = 0;
		std::string in;
		while (!m_stop.load()) {
			std::vector<uint8_t> out;
			for (uint32_t i = 0; i < batch; ++i) {
				const std::vector<uint8_t> m = request(m_ancestors, m_ids[next++ % m_ids.size()]);
				out.insert(out.end(), m.begin(), m.end());
			}
			if (!m_peer.send(out)) return;
			uint32_t answered = 0;
			while ((answered < batch) && !m_stop.load()) {
				pollfd p{ m_peer.fd(), POLLIN, 0 };
				if (poll(&p, 1, 50) <= 0) continue;
				char buf[65536];
				const ssize_t k = ::recv(m_peer.fd(), buf, sizeof(buf), 0);
				if (k <= 0) return;
				m_bytes += static_cast<uint64_t>(k);
				in.append(buf, static_cast<size_t>(k));
				size_t at = 0;
				while (at < in.size()) {
					const size_t m = message_size(in, at);
					if (m == 0) break;
					if ((in[at] == 4) || (in[at] == 13)) {
						++answered;
						++m_answers;
					}
					at += m;
				}
				in.erase(0, at);
			}
		}
	}

	P2PTestPeer m_peer;
	bool m_ancestors;
	std::vector<hash> m_ids;
	bool m_ready = false;
	std::thread m_thread;
	std::atomic<bool> m_stop{ false };
	std::atomic<uint64_t> m_bytes{ 0 };
	std::atomic<uint64_t> m_answers{ 0 };
};

// The node's open connections from this source address ("a.b.c.d") that pass the test.
template<typename F>
uint32_t connections_from(Node& node, const std::string& source, F&& test)
{
	uint32_t n = 0;
	node.server->on_loop([&]() {
		for (const P2PServer::P2PClient* c : node.server->clients()) {
			if (!c->m_isClosing && (std::string(c->m_addrString).rfind(source + ':', 0) == 0) && test(c)) {
				++n;
			}
		}
	});
	return n;
}
// Held for its serving budgets.
bool held(Node& node, const std::string& source)
{
	return connections_from(node, source, [](const P2PServer::P2PClient* c) { return c->m_servingHeld; }) > 0;
}

// The steady clock as the test moves it: the real one plus what the test added, or stopped where it was.
std::atomic<int64_t> g_clockShift{ 0 };
std::atomic<int64_t> g_clockStoppedAt{ 0 };
int64_t shifted_clock()
{
	if (const int64_t t = g_clockStoppedAt.load()) {
		return t;
	}
	return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() + g_clockShift.load();
}
struct ShiftedClock
{
	ShiftedClock() { set_steady_clock_override(&shifted_clock); }
	~ShiftedClock()
	{
		set_steady_clock_override(nullptr);
		g_clockShift = 0;
		g_clockStoppedAt = 0;
	}
	void advance(uint64_t seconds) { advance_us(seconds * S); }
	void advance_us(uint64_t us)
	{
		g_clockShift += static_cast<int64_t>(us);
		if (g_clockStoppedAt.load()) {
			g_clockStoppedAt += static_cast<int64_t>(us);
		}
	}
	void stop() { g_clockStoppedAt = shifted_clock(); }
	// Runs on from the real time again (never backwards).
	void resume() { g_clockStoppedAt = 0; }
};

struct ChainOnTheWire
{
	hash tip;
	std::vector<hash> ids;
	uint64_t bytes = 0;
};

ChainOnTheWire chain_of(Node& node)
{
	ChainOnTheWire c;
	ReadLock lock(*node.chain->index_lock());
	c.tip = node.chain->chain_tip()->m_sidechainId;
	for (const auto& it : node.chain->blocks_by_id()) {
		c.ids.push_back(it.first);
		c.bytes += full_blob(*it.second).size();
	}
	return c;
}

std::vector<uint8_t> blob_of(Node& node, const hash& id)
{
	ReadLock lock(*node.chain->index_lock());
	const PoolBlock* b = node.chain->block_by_id(id);
	return b ? full_blob(*b) : std::vector<uint8_t>();
}

// The node's open connection from this source address, or null; loop thread.
P2PServer::P2PClient* connection(Node& node, const std::string& source)
{
	for (P2PServer::P2PClient* c : node.server->clients()) {
		if (!c->m_isClosing && (std::string(c->m_addrString).rfind(source + ':', 0) == 0)) {
			return c;
		}
	}
	return nullptr;
}

// Requests of the connection from this source that wait for room.
size_t waiting(Node& node, const std::string& source)
{
	size_t n = 0;
	node.server->on_loop([&]() {
		const P2PServer::P2PClient* c = connection(node, source);
		n = c ? c->m_servingQueue.size() : 0;
	});
	return n;
}

// With the clock stopped: the budget of all peers (and with earners that of the peers that earned) taken to the last
// byte, as a crowd of askers would, so that requests wait until the test moves the clock.
void spend_budgets(Node& node, bool earners)
{
	node.server->on_loop([&]() {
		// Sized from the chain first: a later estimate would change the budgets under the test.
		node.server->resume_held_peers();
		P2PServing& s = node.server->serving();
		const uint64_t now = static_cast<uint64_t>(steady_microseconds());
		s.pay(P2PServing::address_source(ipv4("10.99.0.2")), static_cast<uint64_t>(std::max<int64_t>(s.server_room(now), 0)), now);
		// The earners' budget pays only past the server's: spent after it.
		if (earners) {
			const P2PServing::Source earner = P2PServing::address_source(ipv4("10.99.0.1"));
			s.note_earned(earner, now);
			s.pay(earner, static_cast<uint64_t>(std::max<int64_t>(s.earned_room(now), 0)), now);
		}
	});
}

// Moves the stopped clock on until the budget of all peers has room for `bytes` again (a few bytes: one answer);
// loop thread.
void give_room(Node& node, ShiftedClock& clock, uint64_t bytes)
{
	P2PServing& s = node.server->serving();
	const int64_t room = s.server_room(static_cast<uint64_t>(steady_microseconds()));
	const uint64_t need = static_cast<uint64_t>(static_cast<int64_t>(bytes) - std::min<int64_t>(room, 0));
	clock.advance_us((need * REFILL_US + s.server_budget() - 1) / s.server_budget());
}

// The next `count` answers the node sends the peer (BLOCK_RESPONSE, PEER_LIST_RESPONSE, BLOCK_ANCESTORS), whole,
// past whatever else it sends meanwhile (its own requests, announcements); fewer when they do not come in 10 s.
std::vector<std::string> answers_to(P2PTestPeer& peer, size_t count)
{
	std::vector<std::string> out;
	std::string in;
	const uint64_t deadline = wall_ms() + 10000 * TIME_FACTOR;
	while ((out.size() < count) && (wall_ms() < deadline)) {
		in += peer.recv(1, 200);
		size_t at = 0;
		for (size_t m; (at < in.size()) && ((m = message_size(in, at)) != 0); at += m) {
			const uint8_t id = static_cast<uint8_t>(in[at]);
			if ((id == 4) || (id == 7) || (id == 13)) {
				out.push_back(in.substr(at, m));
			}
		}
		in.erase(0, at);
	}
	return out;
}

std::string response_to(const std::vector<uint8_t>& blob)
{
	const std::vector<uint8_t> m = block_message(4, blob);
	return std::string(m.begin(), m.end());
}

// A share on the node's tip, as its miner would broadcast it.
PoolBlock share_at_the_tip(Node& node, ChainBuilder& builder)
{
	const PoolBlock* tip = node.chain->chain_tip();
	ShareFactory::Options o;
	o.miner = &builder.f.wallet(1);
	o.timestamp = tip->m_timestamp + 10;
	return builder.f.make_share(tip, o);
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& m)
{
	out.insert(out.end(), m.begin(), m.end());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// The budgets alone

// A source may take its budget (and overdraw it by one answer), then waits; another source has its own; what was
// taken comes back evenly over REFILL_SECONDS, also when it is asked about every few microseconds (time that brought
// back less than a byte is not lost); all sources together stop at the server's budget, whoever asks next.
TEST(P2PServingBudgets, EachSourceAndAllTogetherWaitOnceTheirBudgetIsTakenAndGetItBack)
{
	P2PServing s;
	s.set_chain_bytes(300000);
	const uint64_t peer = s.peer_budget();
	ASSERT_EQ(peer, 2 * 300000 + 1024 * 1024u);
	ASSERT_EQ(s.server_budget(), 8 * 300000 + 4 * 1024 * 1024u);

	const P2PServing::Source a = P2PServing::address_source(ipv4("10.0.0.1"));
	const P2PServing::Source b = P2PServing::address_source(ipv4("10.0.0.2"));
	const uint64_t t0 = 1000 * S;
	const uint64_t answer = 16419;
	const uint64_t taken = take_all(s, a, answer, t0);
	EXPECT_GE(taken, peer);
	EXPECT_LT(taken, peer + answer) << "an answer may overdraw the budget, never two";
	EXPECT_EQ(s.check(a, t0), Verdict::PeerSpent);
	EXPECT_EQ(s.check(b, t0), Verdict::Serve);

	// Back evenly: a tenth after a tenth of the time.
	EXPECT_EQ(s.check(a, t0 + REFILL_US / 10), Verdict::Serve);
	EXPECT_NEAR(static_cast<double>(s.peer_spent(a, t0 + REFILL_US / 10)), static_cast<double>(taken - peer / 10), 2.0);
	// Asked about every 100 us for the rest of the time: whole again at its end.
	for (uint64_t t = t0 + REFILL_US / 10; t <= t0 + REFILL_US; t += 100) {
		s.check(a, t);
	}
	EXPECT_EQ(s.peer_spent(a, t0 + REFILL_US + answer * REFILL_US / peer), 0u);

	// All sources together: the server's budget, then nobody, a new source neither.
	P2PServing all;
	all.set_chain_bytes(300000);
	uint64_t given = 0;
	uint32_t sources = 0;
	for (; (sources < 100) && (all.check(P2PServing::address_source(ipv4(("10.1.0." + std::to_string(sources)).c_str())), t0) != Verdict::ServerSpent); ++sources) {
		given += take_all(all, P2PServing::address_source(ipv4(("10.1.0." + std::to_string(sources)).c_str())), answer, t0);
	}
	EXPECT_GE(given, all.server_budget());
	EXPECT_LT(given, all.server_budget() + answer);
	EXPECT_EQ(sources, (all.server_budget() + peer - 1) / peer);
	EXPECT_EQ(all.check(P2PServing::address_source(ipv4("10.2.0.1")), t0), Verdict::ServerSpent);
	EXPECT_EQ(all.check(P2PServing::address_source(ipv4("10.2.0.1")), t0 + REFILL_US), Verdict::Serve);
}

// The budgets follow the chain held: a node holding a full main-chain window (2,160 shares paying 1,000 wallets each)
// serves all of it to one peer, twice; the estimate of a share's bytes is within 10 % of its real size from one output
// to a thousand, with transactions and uncles.
TEST(P2PServingBudgets, SizedFromTheChainAFullMainWindowSyncsFromOnePeer)
{
	TestSideChain sc;
	ShareFactory f(*sc.chain, sc.host);
	const PoolBlock* genesis = f.insert(f.make_share(nullptr));
	ShareFactory::Options o;
	for (uint32_t i = 0; i < 40; ++i) {
		hash tx;
		tx.h[0] = static_cast<uint8_t>(i + 1);
		o.transactions.push_back(tx);
	}
	PoolBlock base = f.make_share(genesis, o);
	base.m_uncles.assign(2, genesis->m_sidechainId);

	// Outputs, with or without 40 transactions and 2 uncles; the last case is a full main-chain window's share.
	struct Case
	{
		uint32_t outputs;
		bool bare;
	};
	uint64_t window_share_bytes = 0;
	for (const Case c : { Case{ 1, true }, Case{ 1, false }, Case{ 100, true }, Case{ 100, false }, Case{ 1000, true }, Case{ 1000, false } }) {
		SCOPED_TRACE(std::to_string(c.outputs) + (c.bare ? " outputs alone" : " outputs, 40 transactions, 2 uncles"));
		PoolBlock b = c.bare ? f.make_share(genesis) : base;
		b.m_outputAmounts.assign(c.outputs, (static_cast<uint64_t>(0x5A) << 56) | (600000000000ULL / c.outputs));
		b.m_outputKeys.assign(c.outputs, hash());
		const uint64_t real = b.serialize_main_part().size() + b.serialize_side_part().size();
		const uint64_t estimate = P2PServing::estimated_share_bytes(b);
		EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(real), 0.1 * real) << estimate << " for " << real;
		window_share_bytes = real;
	}

	// A full main-chain window as the node keeps it (its prune depth), each share about 40 KB.
	const uint64_t shares = 120 / 10 + 2160 * 2 + 5;
	const uint64_t chain = shares * window_share_bytes;
	P2PServing s;
	s.set_chain_bytes(chain);
	const P2PServing::Source peer = P2PServing::address_source(ipv4("10.0.0.1"));
	for (int copy = 0; copy < 2; ++copy) {
		for (uint64_t i = 0; i < shares; ++i) {
			ASSERT_EQ(s.check(peer, 0), Verdict::Serve) << "copy " << copy << ", share " << i;
			s.pay(peer, window_share_bytes + 5, 0);
		}
	}
	EXPECT_GT(chain, 150 * 1000 * 1000u);
}

// A source is an address: IPv4 by itself, IPv6 by its /64, so a reconnect (or another host of the /64) pays from the
// same budget; a connection source is its own. The table holds MAX_SOURCES: sources whose budget came back go first,
// then the eighth owing least, so a flood of new sources that each took a little does not wipe out a large debt.
TEST(P2PServingBudgets, SourcesByAddressSurviveReconnectsInABoundedTable)
{
	EXPECT_EQ(P2PServing::address_source(ipv6("2001:db8:1:2::5")), P2PServing::address_source(ipv6("2001:db8:1:2:ffff::9")));
	EXPECT_FALSE(P2PServing::address_source(ipv6("2001:db8:1:2::5")) == P2PServing::address_source(ipv6("2001:db8:1:3::5")));
	EXPECT_FALSE(P2PServing::address_source(ipv4("10.0.0.1")) == P2PServing::address_source(ipv4("10.0.0.2")));
	EXPECT_FALSE(P2PServing::connection_source(1) == P2PServing::connection_source(2));
	EXPECT_FALSE(P2PServing::connection_source(1) == P2PServing::address_source(raw_ip()));

	P2PServing s;
	s.set_chain_bytes(0);
	const P2PServing::Source big = P2PServing::address_source(ipv6("2001:db8:7:7::1"));
	take_all(s, big, 100000, 0);
	ASSERT_EQ(s.check(P2PServing::address_source(ipv6("2001:db8:7:7::2")), 0), Verdict::PeerSpent);

	// A source whose budget is whole again goes first; then those owing least.
	const P2PServing::Source early = P2PServing::address_source(ipv4("10.9.9.9"));
	s.pay(early, 1000, 0);
	const uint64_t later = S;
	for (uint32_t i = 0; i < P2PServing::MAX_SOURCES + 1000; ++i) {
		raw_ip ip = ipv4("10.0.0.0");
		memcpy(ip.data + 13, &i, 3);
		s.pay(P2PServing::address_source(ip), 100 + (i % 7), later);
		ASSERT_LE(s.sources(), P2PServing::MAX_SOURCES);
	}
	EXPECT_GE(s.sources(), P2PServing::MAX_SOURCES - P2PServing::MAX_SOURCES / P2PServing::EVICT_DIVISOR);
	EXPECT_EQ(s.peer_spent(early, later), 0u);
	EXPECT_GT(s.peer_spent(big, later), 100000u * 4) << "the largest debt is kept";
	EXPECT_EQ(s.check(big, later), Verdict::PeerSpent);
}

// What a source earned lets it past the server's budget for EARNED_SECONDS after its last earning (also when the
// steady clock jumps), and it counts for the source: another host of its IPv6 /64 (another connection from its
// address) shares it, another /64 does not.
TEST(P2PServingBudgets, EarnedStatusIsPerSourceAndRunsOut)
{
	P2PServing s;
	s.set_chain_bytes(300000);
	const uint64_t t0 = 1000 * S;
	const P2PServing::Source earner = P2PServing::address_source(ipv6("2001:db8:1:2::5"));
	const P2PServing::Source same = P2PServing::address_source(ipv6("2001:db8:1:2:ffff::9"));
	const P2PServing::Source other = P2PServing::address_source(ipv6("2001:db8:1:3::5"));
	// A crowd took the server's budget four times over: it stays spent for much longer than the status lasts.
	s.pay(P2PServing::address_source(ipv4("10.0.0.1")), 4 * s.server_budget(), t0);
	ASSERT_EQ(s.check(earner, t0), Verdict::ServerSpent);

	s.note_earned(earner, t0);
	EXPECT_EQ(s.check(earner, t0), Verdict::Serve);
	EXPECT_EQ(s.check(same, t0), Verdict::Serve);
	EXPECT_EQ(s.check(other, t0), Verdict::ServerSpent);
	// A steady clock that jumps back keeps it for as long as a jump on would.
	EXPECT_EQ(s.check(earner, t0 - S), Verdict::Serve);
	EXPECT_EQ(s.check(earner, t0 - P2PServing::EARNED_SECONDS * S), Verdict::ServerSpent);

	const uint64_t end = t0 + P2PServing::EARNED_SECONDS * S;
	EXPECT_EQ(s.check(earner, end - 1), Verdict::Serve);
	EXPECT_EQ(s.check(earner, end), Verdict::ServerSpent) << "what it earned has run out";
	// Earning again starts it anew.
	s.note_earned(same, end + S);
	EXPECT_EQ(s.check(earner, end + S), Verdict::Serve);
	EXPECT_EQ(s.check(earner, end + S + P2PServing::EARNED_SECONDS * S), Verdict::ServerSpent);
}

// Past the server's budget, all earning sources together take the earners' budget and no more, each of them well
// within its own budget; what they take is paid into the server's budget too. The table of earners is bounded; the
// latest earners keep their status.
TEST(P2PServingBudgets, AllEarnersTogetherStopAtTheirBudget)
{
	P2PServing s;
	s.set_chain_bytes(300000);
	const uint64_t t0 = 1000 * S;
	s.pay(P2PServing::address_source(ipv4("10.0.0.1")), s.server_budget(), t0);
	ASSERT_EQ(s.server_room(t0), 0);

	const uint64_t answer = 16419;
	std::vector<P2PServing::Source> earners;
	for (uint32_t i = 0; i < 40; ++i) {
		earners.push_back(P2PServing::address_source(ipv4(("10.5.0." + std::to_string(i)).c_str())));
		s.note_earned(earners.back(), t0);
	}
	std::vector<uint64_t> taken(earners.size(), 0);
	uint64_t all = 0;
	for (bool any = true; any;) {
		any = false;
		for (size_t i = 0; i < earners.size(); ++i) {
			if (s.check(earners[i], t0) == Verdict::Serve) {
				s.pay(earners[i], answer, t0);
				taken[i] += answer;
				all += answer;
				any = true;
			}
		}
	}
	EXPECT_GE(all, s.earned_budget());
	EXPECT_LT(all, s.earned_budget() + answer) << "an answer may overdraw the earners' budget, never two";
	for (size_t i = 0; i < earners.size(); ++i) {
		EXPECT_LT(taken[i], s.peer_budget() / 4) << "earner " << i;
	}
	EXPECT_EQ(s.server_room(t0), -static_cast<int64_t>(all));
	const P2PServing::Source late = P2PServing::address_source(ipv4("10.6.0.1"));
	s.note_earned(late, t0);
	EXPECT_EQ(s.check(late, t0), Verdict::ServerSpent);
	// Back evenly, as the other budgets.
	EXPECT_EQ(s.check(late, t0 + REFILL_US / 10), Verdict::Serve);

	P2PServing t;
	for (uint32_t i = 0; i < P2PServing::MAX_EARNED_SOURCES + 500; ++i) {
		raw_ip ip = ipv4("10.0.0.0");
		memcpy(ip.data + 13, &i, 3);
		t.note_earned(P2PServing::address_source(ip), t0 + i);
		ASSERT_LE(t.earned_sources(), P2PServing::MAX_EARNED_SOURCES);
		ASSERT_TRUE(t.earned(P2PServing::address_source(ip), t0 + i));
	}
	EXPECT_FALSE(t.earned(P2PServing::address_source(ipv4("10.0.0.0")), t0 + S)) << "the one that earned longest ago went first";
}

// The earners' budget pays only for what the server's had no room for: nothing for an answer the server's budget had
// room for, the part past its room for one that overdraws it, all of it once it is spent. So two earners that caught
// up while there was room leave it whole: when a crowd then spends the server's budget, a third earner still catches
// up a whole chain past it (before, the two catch-ups had taken the earners' budget down to its floor).
TEST(P2PServingBudgets, TheEarnersBudgetPaysOnlyPastTheServersRoom)
{
	P2PServing s;
	s.set_chain_bytes(100 * 1000 * 1000);
	const uint64_t t0 = 1000 * S;
	const P2PServing::Source earner = P2PServing::address_source(ipv4("10.5.0.1"));
	const P2PServing::Source crowd = P2PServing::address_source(ipv4("10.9.0.1"));
	s.note_earned(earner, t0);
	const int64_t whole = static_cast<int64_t>(s.earned_budget());

	struct Row
	{
		const char* name;
		int64_t server_room;
		int64_t earners_room;
		uint64_t answer;
		int64_t earners_pay;
	};
	const Row rows[] = {
		{ "room for the whole answer", 50000, whole, 20000, 0 },
		{ "room for the whole answer to the byte", 20000, whole, 20000, 0 },
		{ "room for a part", 500, whole, 2000, 1500 },
		{ "room for a part, the earners' for less", 500, 1000, 2000, 1000 },
		{ "room for a part, the earners' spent", 500, -300, 2000, 0 },
		{ "no room left", 0, whole, 3000, 3000 },
		{ "no room left, the earners' for less", 0, 1000, 3000, 3000 },
		{ "a debt", -7000, whole, 3000, 3000 },
	};
	const P2PServing::Source other_earner = P2PServing::address_source(ipv4("10.6.0.1"));
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		// Another earner takes the earners' budget down to the row's room past the spent server's, on a small chain;
		// the chain grown, the crowd takes the server's down to the row's room.
		P2PServing t;
		t.set_chain_bytes(1000 * 1000);
		t.note_earned(earner, t0);
		t.note_earned(other_earner, t0);
		t.pay(crowd, t.server_budget(), t0);
		t.pay(other_earner, static_cast<uint64_t>(whole - r.earners_room), t0);
		t.set_chain_bytes(100 * 1000 * 1000);
		t.pay(crowd, static_cast<uint64_t>(t.server_room(t0) - r.server_room), t0);
		ASSERT_EQ(t.server_room(t0), r.server_room);
		ASSERT_EQ(t.earned_room(t0), r.earners_room);
		t.pay(earner, r.answer, t0);
		EXPECT_EQ(t.earned_room(t0), r.earners_room - r.earners_pay);
		EXPECT_EQ(t.server_room(t0), r.server_room - static_cast<int64_t>(r.answer)) << "the server's budget pays all of it";
	}

	// Two earners catch up a whole chain each while there is room; then a crowd spends the server's budget.
	const uint64_t chain = s.chain_bytes();
	const uint64_t share = 40000;
	const P2PServing::Source second = P2PServing::address_source(ipv4("10.5.0.2"));
	const P2PServing::Source third = P2PServing::address_source(ipv4("10.5.0.3"));
	s.note_earned(second, t0);
	for (const P2PServing::Source& e : { earner, second }) {
		for (uint64_t taken = 0; taken < chain; taken += share) {
			ASSERT_EQ(s.check(e, t0), Verdict::Serve);
			s.pay(e, share, t0);
		}
	}
	EXPECT_EQ(s.earned_room(t0), whole);
	s.pay(crowd, static_cast<uint64_t>(s.server_room(t0)), t0);
	ASSERT_EQ(s.server_room(t0), 0);

	s.note_earned(third, t0);
	uint64_t taken = 0;
	for (; (taken < chain) && (s.check(third, t0) == Verdict::Serve); taken += share) {
		s.pay(third, share, t0);
	}
	EXPECT_GE(taken, chain) << "the third earner's catch-up stopped past the spent server's budget";
	EXPECT_EQ(s.check(crowd, t0), Verdict::PeerSpent);
	EXPECT_EQ(s.check(P2PServing::address_source(ipv4("10.9.0.2")), t0), Verdict::ServerSpent) << "the crowd is still bounded";
}

// ---------------------------------------------------------------------------------------------------------------------
// Who gets the room that comes back

// A serve pass over sources that each have requests waiting, answers of `answer` bytes: the index of the source of
// each answer, in order, until the budgets have no room.
std::vector<size_t> serve_pass(P2PServing& s, const std::vector<P2PServing::Source>& waiting, uint64_t answer, uint64_t now)
{
	std::vector<int> peers(waiting.size());
	P2PServing::WaitLine<int> line;
	for (size_t i = 0; i < waiting.size(); ++i) {
		line.add(s, &peers[i], waiting[i], i, now);
	}
	std::vector<size_t> order;
	for (size_t i; (i = line.next(s, now)) < line.size();) {
		const size_t who = static_cast<size_t>(line[i].peer - peers.data());
		const uint64_t paid = s.bytes_paid();
		s.pay(waiting[who], answer, now);
		line.paid(s, i, s.bytes_paid() - paid, now);
		order.push_back(who);
	}
	return order;
}

// The server's budget left with room for exactly `bytes`, taken by a source apart from the rest.
void leave_room(P2PServing& s, uint64_t bytes, uint64_t now)
{
	s.pay(P2PServing::address_source(ipv4("192.0.2.1")), static_cast<uint64_t>(s.server_room(now) - static_cast<int64_t>(bytes)), now);
	ASSERT_EQ(s.server_room(now), static_cast<int64_t>(bytes));
}

// A source as the table names it: "hidden N" is the connection source N (a hidden peer), else an IPv4 or IPv6 address.
P2PServing::Source source_named(const std::string& name)
{
	if (name.rfind("hidden ", 0) == 0) {
		return P2PServing::connection_source(std::stoull(name.substr(7)));
	}
	return P2PServing::address_source((name.find(':') != std::string::npos) ? ipv6(name.c_str()) : ipv4(name.c_str()));
}

// A crowd of 64 sources that each took 9,000 bytes, and a newcomer that took nothing, all waiting; the server's budget
// has room for some answers of 450 bytes. The least taken group is answered first, then the least taken source, then
// the one waiting longest (the newcomer came last). A crowd of one /16 (or one IPv6 /48, or of hidden connections)
// weighs as one group: the newcomer of another network gets every answer until it took what the whole crowd took,
// then every second one. A crowd of 64 /16s is 64 groups, as 64 newcomers would be: the newcomer gets every answer
// until it took what one member took, then an equal share; so does a newcomer of the crowd's own /16, and a hidden
// newcomer beside a hidden crowd (a source of its own within their one group).
TEST(P2PServingOrder, TheLeastTakenGroupThenSourceIsAnsweredFirst)
{
	constexpr uint64_t ANSWER = 450;
	constexpr uint64_t EACH = 9000;
	constexpr size_t CROWD = 64;
	struct Row
	{
		const char* name;
		std::string (*crowd)(size_t i);
		const char* newcomer;
		size_t first;
		size_t share_of_130;
	};
	const Row rows[] = {
		{ "64 addresses of one /16, a newcomer of another", [](size_t i) { return "10.1.0." + std::to_string(i); }, "10.2.0.1", CROWD * EACH / ANSWER, 65 },
		{ "64 /64s of one IPv6 /48, a newcomer of another /32", [](size_t i) { return "2001:db8:5:" + std::to_string(i) + "::1"; }, "2001:db9::1", CROWD * EACH / ANSWER, 65 },
		{ "64 /16s, a newcomer of another", [](size_t i) { return "10." + std::to_string(i + 1) + ".0.1"; }, "10.200.0.1", EACH / ANSWER, 2 },
		{ "64 addresses of one /16, a newcomer of that /16", [](size_t i) { return "10.1.0." + std::to_string(i); }, "10.1.200.1", EACH / ANSWER, 2 },
		{ "64 hidden connections, a newcomer of clear net", [](size_t i) { return "hidden " + std::to_string(i + 1); }, "10.2.0.1", CROWD * EACH / ANSWER, 65 },
		{ "64 hidden connections, a hidden newcomer", [](size_t i) { return "hidden " + std::to_string(i + 1); }, "hidden 100", EACH / ANSWER, 2 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		P2PServing s;
		s.set_chain_bytes(1000 * 1000);
		const uint64_t t0 = 1000 * S;
		std::vector<P2PServing::Source> waiting;
		for (size_t i = 0; i < CROWD; ++i) {
			waiting.push_back(source_named(r.crowd(i)));
			s.pay(waiting.back(), EACH, t0);
		}
		waiting.push_back(source_named(r.newcomer));

		leave_room(s, (r.first + 130) * ANSWER, t0);
		const std::vector<size_t> order = serve_pass(s, waiting, ANSWER, t0);
		ASSERT_EQ(order.size(), r.first + 130);
		const size_t first = static_cast<size_t>(std::find_if(order.begin(), order.end(), [](size_t who) { return who != CROWD; }) - order.begin());
		EXPECT_EQ(first, r.first) << "answers to the newcomer before the crowd's first";
		EXPECT_EQ(static_cast<size_t>(std::count(order.begin() + r.first, order.end(), CROWD)), r.share_of_130) << "of the next 130";
		// The crowd's are spread over its members, the least taken first.
		std::vector<size_t> per(CROWD, 0);
		for (size_t who : order) {
			if (who < CROWD) {
				++per[who];
			}
		}
		EXPECT_LE(*std::max_element(per.begin(), per.end()) - *std::min_element(per.begin(), per.end()), 1u);
	}
}

// Past the server's budget only earners are answered, within the earners' budget, in the same order: the earner that
// took nothing first, then in turn; a source that did not earn waits whatever it took; a source whose own budget is
// spent waits for it.
TEST(P2PServingOrder, PastTheServersBudgetEarnersInTheSameOrder)
{
	P2PServing s;
	s.set_chain_bytes(1000 * 1000);
	const uint64_t t0 = 1000 * S;
	const std::vector<P2PServing::Source> waiting = {
		P2PServing::address_source(ipv4("10.1.0.1")),  // earned, took 9,000
		P2PServing::address_source(ipv4("10.2.0.1")),  // earned, took nothing
		P2PServing::address_source(ipv4("10.3.0.1")),  // took nothing, did not earn
		P2PServing::address_source(ipv4("10.4.0.1")),  // earned, its own budget spent
	};
	s.pay(waiting[0], 9000, t0);
	s.pay(waiting[3], s.peer_budget(), t0);
	for (size_t i : { 0, 1, 3 }) {
		s.note_earned(waiting[i], t0);
	}
	leave_room(s, 0, t0);
	const P2PServing::Source filler = P2PServing::address_source(ipv4("10.5.0.1"));
	s.note_earned(filler, t0);
	s.pay(filler, static_cast<uint64_t>(s.earned_room(t0)) - 30 * 450, t0);
	ASSERT_EQ(s.earned_room(t0), 30 * 450);

	const std::vector<size_t> order = serve_pass(s, waiting, 450, t0);
	ASSERT_EQ(order.size(), 30u);
	for (size_t i = 0; i < 20; ++i) {
		EXPECT_EQ(order[i], 1u) << "answer " << i;
	}
	for (size_t i = 20; i < 30; ++i) {
		EXPECT_EQ(order[i], (i % 2) ? 1u : 0u) << "answer " << i;
	}
}

// A level halves every TAKEN_HALF_LIFE_SECONDS, for a source and for its group. A steady clock that goes back decays
// nothing and starts again from there; one that leaps on forgets; a level is never negative, infinite or NaN, and the
// node keeps serving, in order. The group table is bounded: the eighth with the least taken go, the largest stays.
TEST(P2PServingOrder, LevelsDecayStaySaneAcrossClockJumpsInABoundedTable)
{
	constexpr uint64_t H = P2PServing::TAKEN_HALF_LIFE_SECONDS * S;
	const uint64_t t0 = 1000 * S;
	P2PServing s;
	s.set_chain_bytes(1000 * 1000);
	const P2PServing::Source a = P2PServing::address_source(ipv4("10.1.0.1"));
	const P2PServing::Source b = P2PServing::address_source(ipv4("10.1.0.2"));
	const uint64_t group = P2PServing::group_of(a);
	EXPECT_EQ(group, P2PServing::group_of(b));
	EXPECT_NE(group, P2PServing::group_of(P2PServing::address_source(ipv4("10.2.0.1"))));
	// Hidden peers: one group of their own, apart from any address's (the unset one and the last IPv6 /32 too).
	const uint64_t hidden = P2PServing::group_of(P2PServing::connection_source(1));
	EXPECT_EQ(hidden, P2PServing::group_of(P2PServing::connection_source(UINT64_MAX)));
	EXPECT_NE(hidden, P2PServing::group_of(P2PServing::address_source(raw_ip())));
	EXPECT_NE(hidden, P2PServing::group_of(P2PServing::address_source(ipv6("ffff:ffff::1"))));
	EXPECT_NE(hidden, P2PServing::group_of(P2PServing::address_source(ipv4("255.255.0.1"))));

	s.pay(a, 1000, t0);
	s.pay(b, 3000, t0);
	struct Step
	{
		const char* name;
		uint64_t now;
		double a;
		double b;
		double group;
	};
	const Step steps[] = {
		{ "at once", t0, 1000, 3000, 4000 },
		{ "one half-life on", t0 + H, 500, 1500, 2000 },
		{ "two", t0 + 2 * H, 250, 750, 1000 },
		{ "the clock back by two", t0, 250, 750, 1000 },
		{ "one on from there", t0 + H, 125, 375, 500 },
		{ "a leap to the end of time", UINT64_MAX - 1, 0, 0, 0 },
		{ "back to the start", 0, 0, 0, 0 },
	};
	for (const Step& st : steps) {
		SCOPED_TRACE(st.name);
		EXPECT_EQ(s.taken(a, st.now), st.a);
		EXPECT_EQ(s.taken(b, st.now), st.b);
		EXPECT_EQ(s.group_taken(group, st.now), st.group);
	}
	// Still served, and in order: the one that took less first.
	s.pay(a, 900, 5 * S);
	s.pay(b, 450, 5 * S);
	leave_room(s, 450, 5 * S);
	EXPECT_EQ(serve_pass(s, { a, b }, 450, 5 * S), std::vector<size_t>{ 1 });
	EXPECT_EQ(s.taken(b, 5 * S), 900);

	P2PServing t;
	t.set_chain_bytes(1000 * 1000);
	const P2PServing::Source big = P2PServing::address_source(ipv6("2001:db8:7:7::1"));
	t.pay(big, 1000000, t0);
	for (uint32_t i = 0; i < P2PServing::MAX_GROUPS + 1000; ++i) {
		raw_ip ip = ipv6("2400::1");
		ip.data[2] = static_cast<uint8_t>(i >> 8);
		ip.data[3] = static_cast<uint8_t>(i);
		t.pay(P2PServing::address_source(ip), 100 + (i % 7), t0 + S);
		ASSERT_LE(t.groups(), P2PServing::MAX_GROUPS);
	}
	EXPECT_GE(t.groups(), P2PServing::MAX_GROUPS - P2PServing::MAX_GROUPS / P2PServing::EVICT_DIVISOR);
	EXPECT_GT(t.group_taken(P2PServing::group_of(big), t0 + S), 999000.0);
}

// ---------------------------------------------------------------------------------------------------------------------
// A node under the flood

// A started node over a recent chain, on a clock the test can stop and move.
class P2PServingNode : public ::testing::Test
{
protected:
	P2PServingNode() : builder(a) {}

	void serve(size_t shares)
	{
		grow_recent_chain(a, builder, shares);
		a.start();
		chain = chain_of(a);
	}

	ShiftedClock clock;
	Node a;
	ChainBuilder builder;
	ChainOnTheWire chain;
};

// A fake peer loops on BLOCK_ANCESTORS_REQUEST (512 ids of the tip) or on BLOCK_REQUEST for the chain's shares while
// an honest node catches up from the same node: the fake one gets about twice the chain plus the floor and is held
// (its requests wait unread), with one line; the honest one gets the whole window. From the same address again it is
// held at its first request, with no second line; once its budget has come back it is answered again.
TEST(P2PServing, APeerAskingAgainIsHeldWithOneLineWhileAnHonestCatchUpCompletes)
{
	struct Row
	{
		const char* name;
		bool ancestors;
	};
	const Row rows[] = { { "BLOCK_ANCESTORS_REQUEST", true }, { "BLOCK_REQUEST", false } };
	int k = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		ShiftedClock clock;
		Node a;
		ChainBuilder builder(a);
		grow_recent_chain(a, builder, 200);
		a.start();
		const ChainOnTheWire chain = chain_of(a);
		const uint64_t budget = P2PServing::PEER_CHAIN_COPIES * chain.bytes + P2PServing::PEER_MIN_BYTES;

		LogCapture log;
		const std::string source = "127.0.0." + std::to_string(40 + k++);
		const uint64_t started = wall_ms();
		Flooder flooder(a, source, r.ancestors, r.ancestors ? std::vector<hash>{ chain.tip } : chain.ids, 7000 + k);
		ASSERT_TRUE(flooder.ready());

		Node b(&a.host);
		b.start();
		ASSERT_TRUE(b.server->connect_to("127.0.0.1", a.port()));
		ASSERT_TRUE(wait_until([&]() { return held(a, source); }, 60000 * TIME_FACTOR)) << flooder.bytes() << " bytes so far";
		const uint64_t held_at = wall_ms();
		ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); }, 60000 * TIME_FACTOR));
		EXPECT_EQ(window_of(*b.chain), window_of(*a.chain));
		// Everything the node wrote has left its queue: it has nothing more to write to this peer.
		ASSERT_TRUE(wait_until([&]() {
			return connections_from(a, source, [](const P2PServer::P2PClient* c) { return c->m_servingHeld && (c->m_writeQueueBytes == 0); }) > 0;
		}, 10000 * TIME_FACTOR));
		// From here nothing of its budget comes back until the test moves the clock on.
		clock.stop();
		const uint64_t refilled = (wall_ms() - held_at + 1000) * budget / (P2PServing::REFILL_SECONDS * 1000);
		flooder.leave();

		// About twice the chain and the floor, back at 1/600 of it a second meanwhile, and one answer more.
		const double seconds = static_cast<double>(wall_ms() - started) / 1000 + 1;
		EXPECT_GE(flooder.bytes(), 2 * chain.bytes * 9 / 10 + P2PServing::PEER_MIN_BYTES);
		EXPECT_LE(flooder.bytes(), budget * 11 / 10 + 20000 + static_cast<uint64_t>(seconds * budget / P2PServing::REFILL_SECONDS));
		EXPECT_TRUE(log.wait_for_count(" more than a peer gets", 1));

		// Again from the same address once the node saw the held connection go (its unread socket is watched for
		// the peer's end; no write would show it while the budget stays spent): held at its first request, and no
		// second line for its address.
		ASSERT_TRUE(wait_until([&]() { return connections_from(a, source, [](const P2PServer::P2PClient*) { return true; }) == 0; }, 10000 * TIME_FACTOR));
		Flooder again(a, source, r.ancestors, r.ancestors ? std::vector<hash>{ chain.tip } : chain.ids, 8000 + k);
		ASSERT_TRUE(again.ready());
		ASSERT_TRUE(wait_until([&]() { return held(a, source); }, 10000 * TIME_FACTOR));
		EXPECT_LE(again.bytes(), refilled + 20000) << "a reconnect starts where the last connection left";
		EXPECT_EQ(log.count(" more than a peer gets"), 1u) << log.text();
		EXPECT_EQ(log.count(" banned"), 0u);

		// Its budget back, the requests that waited are answered.
		const uint64_t answers = again.answers();
		a.server->on_loop([&]() {
			clock.advance(P2PServing::REFILL_SECONDS);
			a.server->resume_held_peers();
		});
		EXPECT_TRUE(wait_until([&]() { return again.answers() > answers; }, 10000 * TIME_FACTOR));
	}
}

// Each kind of answer a request makes the node send is paid from its peer's budget, to the byte: BLOCK_RESPONSE (a
// share, with the BLOCK_NOTIFYs of its relatives for a peer of 1.4, and an empty one for a share it lacks),
// BLOCK_ANCESTORS and PEER_LIST_RESPONSE.
TEST_F(P2PServingNode, EveryAnswerIsPaidFromItsPeersBudget)
{
	serve(30);
	P2PTestPeer peer(a.server->consensus_id(), 6000);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.60", P2PServer::PROTOCOL_VERSION));
	P2PTestPeer old_peer(a.server->consensus_id(), 6001);
	ASSERT_TRUE(ready_peer(old_peer, a.port(), "127.0.0.61", P2PServer::MONERO_BLOCK_PROTOCOL_VERSION));
	// Nothing comes back of what was paid while the test counts.
	clock.stop();

	hash unknown;
	unknown.h[0] = 0x77;
	struct Row
	{
		const char* name;
		P2PTestPeer* peer;
		const char* source;
		std::vector<uint8_t> request;
		uint8_t answer_id;
		size_t notifies;
	};
	const Row rows[] = {
		{ "BLOCK_REQUEST", &peer, "127.0.0.60", request(false, chain.tip), 4, 0 },
		{ "BLOCK_REQUEST for a share it lacks", &peer, "127.0.0.60", request(false, unknown), 4, 0 },
		{ "BLOCK_REQUEST of a 1.4 peer", &old_peer, "127.0.0.61", request(false, chain.tip), 4, 2 },
		{ "BLOCK_ANCESTORS_REQUEST", &peer, "127.0.0.60", request(true, chain.tip), 13, 0 },
		{ "PEER_LIST_REQUEST", &peer, "127.0.0.60", { 6 }, 7, 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		const P2PServing::Source source = P2PServing::address_source(ipv4(r.source));
		uint64_t before = 0;
		a.server->on_loop([&]() { before = a.server->serving().peer_spent(source, static_cast<uint64_t>(steady_microseconds())); });
		ASSERT_TRUE(r.peer->send(r.request));
		// The announcements first, then the answer.
		std::string in;
		size_t at = 0, notifies = 0;
		for (;;) {
			while ((in.size() == at) || (message_size(in, at) == 0)) {
				const std::string more = r.peer->recv(1);
				ASSERT_EQ(more.size(), 1u);
				in += more;
			}
			const uint8_t id = static_cast<uint8_t>(in[at]);
			at += message_size(in, at);
			if (id != 9) {
				ASSERT_EQ(id, r.answer_id);
				break;
			}
			++notifies;
		}
		EXPECT_EQ(notifies, r.notifies);
		uint64_t after = 0;
		a.server->on_loop([&]() { after = a.server->serving().peer_spent(source, static_cast<uint64_t>(steady_microseconds())); });
		EXPECT_EQ(after - before, in.size());
	}
}

// Fake peers from one address after another each take their budget until all of them together have taken the
// server's: then the next peer, from an address that took nothing, is held at its first request, with one line
// about all peers.
TEST_F(P2PServingNode, AllPeersTogetherStopAtTheServersBudget)
{
	serve(100);
	LogCapture log;
	const uint64_t started = wall_ms();

	uint64_t given = 0;
	bool spent = false;
	int i = 0;
	for (; !spent && (i < 10); ++i) {
		const std::string source = "127.0.1." + std::to_string(10 + i);
		Flooder flooder(a, source, true, { chain.tip }, 9000 + i);
		ASSERT_TRUE(flooder.ready());
		ASSERT_TRUE(wait_until([&]() { return held(a, source); }, 60000 * TIME_FACTOR));
		flooder.stop();
		given += flooder.bytes();
		// Once spent, nothing comes back until the end: a slow machine's handshakes below must not find room again.
		clock.stop();
		a.server->on_loop([&]() { spent = a.server->serving().server_room(static_cast<uint64_t>(steady_microseconds())) <= 0; });
		if (!spent) {
			clock.resume();
		}
	}
	ASSERT_TRUE(spent) << given << " bytes to " << i << " peers";
	uint64_t server_budget = 0;
	a.server->on_loop([&]() { server_budget = a.server->serving().server_budget(); });
	// The budget, what came back of it meanwhile, and an answer's overdraft each.
	const uint64_t refilled = (wall_ms() - started + 1000) * server_budget / (P2PServing::REFILL_SECONDS * 1000);
	EXPECT_LE(given, server_budget + refilled + i * 20000u);
	EXPECT_GE(i, 2);

	P2PTestPeer fresh(a.server->consensus_id(), 9900);
	ASSERT_TRUE(ready_peer(fresh, a.port(), "127.0.1.99", P2PServer::PROTOCOL_VERSION));
	ASSERT_TRUE(fresh.send(request(true, chain.tip)));
	EXPECT_TRUE(wait_until([&]() { return held(a, "127.0.1.99"); }, 10000 * TIME_FACTOR));
	EXPECT_TRUE(log.wait_for(" than this node serves all of them"));
	EXPECT_EQ(log.count(" than this node serves all of them"), 1u);

	// A peer that feeds the node (it brought the chain) is served past the server's budget, within the earners':
	// the crowd that spent the server's leaves it answered.
	P2PTestPeer feeder(a.server->consensus_id(), 9901);
	ASSERT_TRUE(ready_peer(feeder, a.port(), "127.0.1.98", P2PServer::PROTOCOL_VERSION));
	a.server->on_loop([&]() {
		for (P2PServer::P2PClient* c : a.server->clients()) {
			if (std::string(c->m_addrString).rfind("127.0.1.98:", 0) == 0) {
				c->on_chain_share(true);
			}
		}
	});
	bool still_spent = false;
	a.server->on_loop([&]() { still_spent = a.server->serving().server_room(static_cast<uint64_t>(steady_microseconds())) <= 0; });
	ASSERT_TRUE(still_spent);
	ASSERT_TRUE(feeder.send(request(true, chain.tip)));
	// Whatever else the node sends it meanwhile (its own requests, broadcasts), the answer comes.
	bool answered = false;
	std::string in;
	const uint64_t deadline = wall_ms() + 10000 * TIME_FACTOR;
	while (!answered && (wall_ms() < deadline)) {
		const std::string more = feeder.recv(1, 200);
		in += more;
		size_t at = 0;
		for (size_t m; (at < in.size()) && ((m = message_size(in, at)) != 0); at += m) {
			answered = answered || (in[at] == 13);
		}
		in.erase(0, at);
	}
	EXPECT_TRUE(answered);
	EXPECT_FALSE(held(a, "127.0.1.98"));
	EXPECT_TRUE(held(a, "127.0.1.99"));
}

// ---------------------------------------------------------------------------------------------------------------------
// Requests that wait, a peer that is heard

// A crowd keeps the budget of all peers spent, and that of the peers that earned: a fresh peer that asks for the peer
// list first, as an honest node does right after its handshake, and then broadcasts a share at the tip is heard at
// once: the share enters the chain while its requests wait. Requests raced between its broadcasts wait in their order
// behind the first, and once there is room they are answered in it.
TEST_F(P2PServingNode, APeerWhoseRequestsWaitIsStillHeard)
{
	serve(30);
	P2PTestPeer peer(a.server->consensus_id(), 6100);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.70", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	spend_budgets(a, true);

	const PoolBlock share = share_at_the_tip(a, builder);
	std::vector<uint8_t> out{ 6 };
	append(out, block_message(5, full_blob(share)));
	append(out, request(false, chain.ids[3]));
	append(out, request(false, chain.ids[7]));
	append(out, request(true, chain.tip));
	append(out, request(false, share.m_sidechainId));
	ASSERT_TRUE(peer.send(out));

	EXPECT_TRUE(wait_until([&]() { return a.tip_id() == share.m_sidechainId; }, 10000 * TIME_FACTOR)) << "the share waited with the request";
	bool earned = false;
	a.server->on_loop([&]() { earned = a.server->serving().earned(P2PServing::address_source(ipv4("127.0.0.70")), static_cast<uint64_t>(steady_microseconds())); });
	EXPECT_TRUE(earned) << "the share earned its address";
	EXPECT_EQ(waiting(a, "127.0.0.70"), 5u) << "the earners' budget is spent too: every request still waits";
	EXPECT_TRUE(held(a, "127.0.0.70"));

	a.server->on_loop([&]() {
		clock.advance(10);
		a.server->resume_held_peers();
	});
	const std::vector<std::string> answers = answers_to(peer, 5);
	ASSERT_EQ(answers.size(), 5u);
	EXPECT_EQ(answers[0][0], 7);
	EXPECT_EQ(answers[1], response_to(blob_of(a, chain.ids[3])));
	EXPECT_EQ(answers[2], response_to(blob_of(a, chain.ids[7])));
	ASSERT_EQ(answers[3][0], 13);
	EXPECT_EQ(answers[3].substr(1, HASH_SIZE), std::string(chain.tip.h, chain.tip.h + HASH_SIZE));
	EXPECT_EQ(answers[4], response_to(full_blob(share)));
	EXPECT_EQ(waiting(a, "127.0.0.70"), 0u);
	EXPECT_FALSE(held(a, "127.0.0.70"));
}

// A peer that asks more than an honest asker has pending at once fills its queue: from the request past it on, its
// messages wait unread (a share it broadcasts too). Once there is room every request is answered, in order, and what
// waited unread is read.
TEST_F(P2PServingNode, APeerPastItsQueueIsHeldUnread)
{
	serve(30);
	P2PTestPeer peer(a.server->consensus_id(), 6110);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.71", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	spend_budgets(a, true);

	const size_t n = P2PServing::MAX_QUEUED_REQUESTS + 1;
	std::vector<uint8_t> out;
	for (size_t i = 0; i < n; ++i) {
		append(out, request(false, chain.ids[i % chain.ids.size()]));
	}
	const PoolBlock share = share_at_the_tip(a, builder);
	append(out, block_message(5, full_blob(share)));
	ASSERT_TRUE(peer.send(out));

	ASSERT_TRUE(wait_until([&]() {
		bool unread = false;
		a.server->on_loop([&]() {
			const P2PServer::P2PClient* c = connection(a, "127.0.0.71");
			unread = c && c->m_servingUnread && c->m_servingQueue.full();
		});
		return unread;
	}, 10000 * TIME_FACTOR));
	EXPECT_EQ(a.chain->block_by_id(share.m_sidechainId), nullptr);

	a.server->on_loop([&]() {
		// The earners took theirs past the budget of all peers, which owes it: room for every answer.
		give_room(a, clock, 30000);
		a.server->resume_held_peers();
	});
	const std::vector<std::string> answers = answers_to(peer, n);
	ASSERT_EQ(answers.size(), n);
	for (size_t i = 0; i < n; ++i) {
		EXPECT_EQ(answers[i], response_to(blob_of(a, chain.ids[i % chain.ids.size()]))) << "answer " << i;
	}
	EXPECT_TRUE(wait_until([&]() { return a.tip_id() == share.m_sidechainId; }, 10000 * TIME_FACTOR));
	EXPECT_FALSE(held(a, "127.0.0.71"));
}

// What a peer earned counts for its address: after a reconnect from it the new connection is answered past the spent
// budget of all peers, while a peer from another address waits.
TEST_F(P2PServingNode, WhatAPeerEarnedCountsForItsAddress)
{
	serve(30);
	{
		P2PTestPeer first(a.server->consensus_id(), 6120);
		ASSERT_TRUE(ready_peer(first, a.port(), "127.0.0.72", P2PServer::PROTOCOL_VERSION));
		a.server->on_loop([&]() { connection(a, "127.0.0.72")->on_chain_share(false); });
	}
	ASSERT_TRUE(wait_until([&]() { return connections_from(a, "127.0.0.72", [](const P2PServer::P2PClient*) { return true; }) == 0; }, 10000 * TIME_FACTOR));
	P2PTestPeer again(a.server->consensus_id(), 6121);
	ASSERT_TRUE(ready_peer(again, a.port(), "127.0.0.72", P2PServer::PROTOCOL_VERSION));
	P2PTestPeer other(a.server->consensus_id(), 6122);
	ASSERT_TRUE(ready_peer(other, a.port(), "127.0.0.73", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	spend_budgets(a, false);

	ASSERT_TRUE(other.send(request(true, chain.tip)));
	ASSERT_TRUE(wait_until([&]() { return waiting(a, "127.0.0.73") == 1; }, 10000 * TIME_FACTOR));
	ASSERT_TRUE(again.send(request(true, chain.tip)));
	EXPECT_EQ(answers_to(again, 1).size(), 1u);
	EXPECT_EQ(waiting(a, "127.0.0.73"), 1u);
}

// Held peers are answered the longest held first: with room for one answer, the peer whose requests waited longer
// gets it, whichever of the two connected first.
TEST_F(P2PServingNode, TheLongestHeldPeerIsAnsweredFirst)
{
	serve(30);
	P2PTestPeer first(a.server->consensus_id(), 6130);
	ASSERT_TRUE(ready_peer(first, a.port(), "127.0.0.74", P2PServer::PROTOCOL_VERSION));
	P2PTestPeer second(a.server->consensus_id(), 6131);
	ASSERT_TRUE(ready_peer(second, a.port(), "127.0.0.75", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	spend_budgets(a, false);

	ASSERT_TRUE(first.send(request(true, chain.tip)));
	ASSERT_TRUE(second.send(request(true, chain.tip)));
	for (const bool first_longer : { true, false }) {
		SCOPED_TRACE(first_longer ? "the first connected held longer" : "the second connected held longer");
		ASSERT_TRUE(wait_until([&]() { return (waiting(a, "127.0.0.74") == 1) && (waiting(a, "127.0.0.75") == 1); }, 10000 * TIME_FACTOR));
		size_t left_first = 0, left_second = 0;
		a.server->on_loop([&]() {
			P2PServer::P2PClient* f = connection(a, "127.0.0.74");
			P2PServer::P2PClient* s = connection(a, "127.0.0.75");
			f->m_servingHeldAt = first_longer ? 1 : 2;
			s->m_servingHeldAt = first_longer ? 2 : 1;
			give_room(a, clock, 8);
			a.server->resume_held_peers();
			left_first = f->m_servingQueue.size();
			left_second = s->m_servingQueue.size();
		});
		EXPECT_EQ(left_first, first_longer ? 0u : 1u);
		EXPECT_EQ(left_second, first_longer ? 1u : 0u);
		// The one answered asks again and waits beside the other.
		ASSERT_TRUE((first_longer ? first : second).send(request(true, chain.tip)));
	}
}

// A crowd of askers keeps the budget of all peers spent, each of them having taken a catch-up already, and each has a
// request waiting; a new asker (another /16) then catches up as an empty node asks: the tip, its ancestors, the
// chain's shares, 25 requests pending at a time. The room that comes back, an answer at a time as the test moves the
// clock, goes to the new asker until its whole catch-up is answered; only then does the crowd get more. (Before, the
// tick answered the longest held first: the crowd, held before the new asker had asked.)
TEST_F(P2PServingNode, ANewAskersCatchUpIsAnsweredBeforeTheCrowdGetsMore)
{
	serve(40);
	constexpr size_t CROWD = 8;
	std::vector<std::unique_ptr<P2PTestPeer>> crowd;
	std::vector<std::string> sources;
	for (size_t i = 0; i < CROWD; ++i) {
		sources.push_back("127.0.2." + std::to_string(10 + i));
		crowd.emplace_back(new P2PTestPeer(a.server->consensus_id(), 6200 + i));
		ASSERT_TRUE(ready_peer(*crowd.back(), a.port(), sources.back().c_str(), P2PServer::PROTOCOL_VERSION));
	}
	P2PTestPeer fresh(a.server->consensus_id(), 6250);
	ASSERT_TRUE(ready_peer(fresh, a.port(), "127.1.0.1", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	a.server->on_loop([&]() {
		for (const std::string& source : sources) {
			a.server->serving().pay(P2PServing::address_source(ipv4(source.c_str())), chain.bytes, static_cast<uint64_t>(steady_microseconds()));
		}
	});
	spend_budgets(a, false);
	for (size_t i = 0; i < CROWD; ++i) {
		ASSERT_TRUE(crowd[i]->send(request(true, chain.tip)));
	}
	ASSERT_TRUE(wait_until([&]() {
		return std::all_of(sources.begin(), sources.end(), [&](const std::string& source) { return waiting(a, source) == 1; });
	}, 10000 * TIME_FACTOR));

	std::vector<std::vector<uint8_t>> asks{ request(false, hash()), request(true, chain.tip) };
	for (const hash& id : chain.ids) {
		asks.push_back(request(false, id));
	}
	size_t answered = 0;
	for (size_t at = 0; at < asks.size();) {
		const size_t n = std::min<size_t>(asks.size() - at, P2PServing::ASKER_BLOCK_REQUESTS);
		std::vector<uint8_t> out;
		for (size_t i = at; i < at + n; ++i) {
			append(out, asks[i]);
		}
		ASSERT_TRUE(fresh.send(out));
		ASSERT_TRUE(wait_until([&]() { return waiting(a, "127.1.0.1") == n; }, 10000 * TIME_FACTOR)) << "requests read while the crowd waits queue";
		// Room for one answer at a time, as the budget comes back.
		for (size_t i = 0; i < n; ++i) {
			a.server->on_loop([&]() {
				give_room(a, clock, 1);
				a.server->resume_held_peers();
			});
		}
		const std::vector<std::string> answers = answers_to(fresh, n);
		ASSERT_EQ(answers.size(), n);
		for (size_t i = 0; i < n; ++i, ++at) {
			if (asks[at][0] == 12) {
				EXPECT_EQ(answers[i][0], 13);
			}
			else {
				const hash id = (at == 0) ? chain.tip : chain.ids[at - 2];
				EXPECT_EQ(answers[i], response_to(blob_of(a, id))) << "answer " << at;
			}
		}
		answered += n;
		for (const std::string& source : sources) {
			ASSERT_EQ(waiting(a, source), 1u) << source << " was answered before the new asker's " << answered << " of " << asks.size();
		}
	}
	EXPECT_FALSE(held(a, "127.1.0.1"));

	// Then the crowd, one at a time.
	a.server->on_loop([&]() {
		give_room(a, clock, 1);
		a.server->resume_held_peers();
	});
	size_t left = 0;
	for (const std::string& source : sources) {
		left += waiting(a, source);
	}
	EXPECT_EQ(left, CROWD - 1);
}

// Requests read while others wait for the budget of all peers do not jump the line: with room for one answer come
// back, a request of a peer that took much is queued behind the peer that waited and took nothing, and the room goes
// to that one. (Before, the request read first while there was room was answered at once.)
TEST_F(P2PServingNode, ARequestReadWhileOthersWaitDoesNotJumpTheLine)
{
	serve(30);
	P2PTestPeer waiter(a.server->consensus_id(), 6260);
	ASSERT_TRUE(ready_peer(waiter, a.port(), "127.0.3.1", P2PServer::PROTOCOL_VERSION));
	P2PTestPeer reader(a.server->consensus_id(), 6261);
	ASSERT_TRUE(ready_peer(reader, a.port(), "127.2.0.1", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	a.server->on_loop([&]() {
		a.server->serving().pay(P2PServing::address_source(ipv4("127.2.0.1")), chain.bytes, static_cast<uint64_t>(steady_microseconds()));
	});
	spend_budgets(a, false);

	ASSERT_TRUE(waiter.send(request(true, chain.tip)));
	ASSERT_TRUE(wait_until([&]() { return waiting(a, "127.0.3.1") == 1; }, 10000 * TIME_FACTOR));
	a.server->on_loop([&]() { give_room(a, clock, 1); });
	ASSERT_TRUE(reader.send(request(true, chain.tip)));
	EXPECT_EQ(answers_to(waiter, 1).size(), 1u);
	EXPECT_TRUE(wait_until([&]() { return waiting(a, "127.2.0.1") == 1; }, 10000 * TIME_FACTOR)) << "the request read later was answered first";
	EXPECT_EQ(waiting(a, "127.0.3.1"), 0u);
	EXPECT_TRUE(held(a, "127.2.0.1"));
}

// A request that waits for the budget of all peers is answered once its room is back, not at the next tick: an asker
// answered in a pass asks again right after it, and the tick alone would answer it in bursts while the rest of the
// room went to the line behind it. Room for one answer, the clock moved by the test and no pass called: the answer
// comes between two ticks (an attempt that saw a tick meanwhile proves nothing and is made again).
TEST_F(P2PServingNode, AWaitingRequestIsAnsweredOnceTheRoomIsBack)
{
	serve(30);
	P2PTestPeer peer(a.server->consensus_id(), 6270);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.3.2", P2PServer::PROTOCOL_VERSION));
	clock.stop();
	spend_budgets(a, false);

	bool between_ticks = false;
	for (int attempt = 0; (attempt < 5) && !between_ticks; ++attempt) {
		ASSERT_TRUE(peer.send(request(true, chain.tip)));
		ASSERT_TRUE(wait_until([&]() { return waiting(a, "127.0.3.2") == 1; }, 10000 * TIME_FACTOR));
		uint64_t ticks = 0;
		a.server->on_loop([&]() {
			ticks = a.server->timer_ticks();
			give_room(a, clock, 1);
		});
		ASSERT_EQ(answers_to(peer, 1).size(), 1u);
		a.server->on_loop([&]() { between_ticks = (a.server->timer_ticks() == ticks); });
	}
	EXPECT_TRUE(between_ticks) << "every answer came with a tick";
}

// The chain's bytes that size the budgets are estimated again at most every 2 s: a share added meanwhile counts once
// 2 s have passed since the last estimate.
TEST_F(P2PServingNode, TheChainIsMeasuredAtMostEveryTwoSeconds)
{
	serve(10);
	clock.stop();
	uint64_t before = 0;
	a.server->on_loop([&]() {
		clock.advance(3);
		a.server->resume_held_peers();
		before = a.server->serving().chain_bytes();
	});
	ASSERT_GT(before, 0u);
	builder.grow(1);

	uint64_t early = 0, due = 0;
	a.server->on_loop([&]() {
		clock.advance_us(2 * S - 1);
		a.server->resume_held_peers();
		early = a.server->serving().chain_bytes();
		clock.advance_us(1);
		a.server->resume_held_peers();
		due = a.server->serving().chain_bytes();
	});
	EXPECT_EQ(early, before);
	EXPECT_GT(due, before);
}

// Peers that share one address by design are a source each: incoming from loopback as seen on the socket (hidden
// services arrive there) and outgoing by host name through the proxy. Any other peer pays by its address, also one
// whose loopback address came in a PROXY header.
TEST(P2PServing, HiddenPeersAreASourceEach)
{
	struct Row
	{
		const char* name;
		raw_ip addr;
		int kind;
		bool incoming;
		bool from_proxy;
		bool own;
	};
	const Row rows[] = {
		{ "incoming from 127.0.0.1", ipv4("127.0.0.1"), 0, true, false, true },
		{ "incoming from ::1", ipv6("::1"), 1, true, false, true },
		{ "outgoing by name through the proxy", ipv4("127.0.0.1"), 2, false, false, true },
		{ "incoming from another loopback address", ipv4("127.0.0.5"), 0, true, false, false },
		{ "outgoing to 127.0.0.1", ipv4("127.0.0.1"), 0, false, false, false },
		{ "127.0.0.1 from a PROXY header", ipv4("127.0.0.1"), 0, true, true, false },
		{ "incoming IPv6", ipv6("2001:db8::1"), 1, true, false, false },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		std::unique_ptr<P2PServer::P2PClient> c[2];
		for (uint64_t i = 0; i < 2; ++i) {
			c[i].reset(new P2PServer::P2PClient());
			c[i]->m_addr = r.addr;
			c[i]->m_addressKind = r.kind;
			c[i]->m_isIncoming = r.incoming;
			c[i]->m_addressFromProxy = r.from_proxy;
			c[i]->m_downloadToken = 7 + i;
			EXPECT_EQ(c[i]->serving_source(), r.own ? P2PServing::connection_source(7 + i) : P2PServing::address_source(r.addr));
		}
		EXPECT_EQ(c[0]->serving_source() == c[1]->serving_source(), !r.own);
	}
}

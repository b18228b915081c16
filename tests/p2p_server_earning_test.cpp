// What a peer earns by the shares it sends, against echoes: the node's own shares and the shares it gave a peer earn
// that peer nothing when they come back, in any form and by either way into the pipeline (the seen filter, the
// checks on a worker, a copy that waits for the first one's check); a copy that crossed the node's own on the wire
// still earns. Over real loopback sockets: the node's servers and test peers bound to 127.0.0.2 and up, whose crossing
// windows the tests set, since round trips on loopback are microseconds.
#include "p2p_server.h"
#include "platform.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/p2p_share_nodes.h"
#include "support/p2p_test_peer.h"
#include "support/ports.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;

// An hour: a copy at any time after the gift crossed the node's own. Only the own-share rule is left to hold.
constexpr int64_t WIDE_WINDOW_US = 3600LL * 1000000;

// A server that dials nobody by itself: a test gives one link a public address to see it proven, and the upkeep
// would dial what the table then holds.
struct QuietServer : public ShareNodeServer
{
	using ShareNodeServer::ShareNodeServer;
	~QuietServer() override { shutdown(); }
	bool start_upkeep_connection(bool, const raw_ip&, int) override { return false; }
	bool start_upkeep_connection(const std::string&, int) override { return false; }
};

void start_quiet(Node& n)
{
	Params p = n.host.m_params;
	p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	p.set_data_dir(fresh_data_dir());
	n.server.reset(new QuietServer(*n.chain, p, &n.host));
	n.server->on_loop([]() {});
}

// Holds every proof-of-work check until opened: a share's first copy stays in its check while the test sends others.
class GateHasher : public RandomX_Hasher_Base
{
public:
	~GateHasher() override { open(); }
	bool calculate(const void*, size_t, uint64_t, const hash&, hash&, bool, uint32_t) override
	{
		std::unique_lock<std::mutex> lock(m_lock);
		++m_waiting;
		m_cv.notify_all();
		m_cv.wait(lock, [this]() { return m_open; });
		--m_waiting;
		return true;
	}
	void open()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_open = true;
		m_cv.notify_all();
	}
	bool wait_for_check(int timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> lock(m_lock);
		return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this]() { return m_waiting > 0; });
	}

private:
	std::mutex m_lock;
	std::condition_variable m_cv;
	bool m_open = false;
	int m_waiting = 0;
};

// The next whole message from the node whose id is one of `ids` (others are skipped); empty after the time.
std::string next_message(P2PTestPeer& peer, std::initializer_list<uint8_t> ids, int timeout_ms = 20000)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	while (wall_ms() < deadline) {
		std::string m = peer.recv(1, timeout_ms);
		if (m.empty()) {
			return std::string();
		}
		size_t size = 0;
		while ((size = p2p_message_size(reinterpret_cast<const uint8_t*>(m.data()), m.size())) == 0) {
			const uint8_t id = static_cast<uint8_t>(m[0]);
			const bool sized = (id == 4) || (id == 5) || (id == 8) || (id == 10) || (id == 11);
			uint32_t n = 0;
			if (sized && (m.size() >= 5)) {
				memcpy(&n, m.data() + 1, 4);
			}
			const size_t want = (sized && (m.size() >= 5)) ? (5 + n - m.size()) : 1;
			const std::string more = peer.recv(want, timeout_ms);
			if (more.size() != want) {
				return std::string();
			}
			m += more;
		}
		if ((size == SIZE_MAX) || (size != m.size())) {
			return std::string();
		}
		for (uint8_t id : ids) {
			if (static_cast<uint8_t>(m[0]) == id) {
				return m;
			}
		}
	}
	return std::string();
}

// A share the node broadcast to the peer, in whatever form.
bool got_broadcast(P2PTestPeer& peer)
{
	return !next_message(peer, { 5, 8, 9 }).empty();
}

// Everything the peer sent before this has been read and handled on the node's loop: its answer to a peer-list
// request comes after them.
bool read_through(P2PTestPeer& peer)
{
	return peer.send({ 6 }) && !next_message(peer, { 7 }).empty();
}

std::vector<uint8_t> notify_message(const hash& id)
{
	std::vector<uint8_t> m{ 9 };
	m.insert(m.end(), id.h, id.h + HASH_SIZE);
	return m;
}

// A peer past its handshake that speaks 1.5 and listens (so the node broadcasts to it); its connection on the node.
P2PClient* ready(Node& n, P2PTestPeer& peer, const std::string& source)
{
	if (!ready_peer(peer, n.port(), source.c_str(), P2PServer::PROTOCOL_VERSION)) {
		return nullptr;
	}
	P2PClient* found = nullptr;
	wait_until([&]() {
		n.server->on_loop([&]() {
			for (P2PClient* c : n.server->clients()) {
				if ((std::string(c->m_addrString).rfind(source + ':', 0) == 0) && (c->m_remoteListenPort >= 0) &&
					(c->m_remoteProtocolVersion == P2PServer::PROTOCOL_VERSION)) {
					found = c;
				}
			}
		});
		return found != nullptr;
	}, 20000);
	return found;
}

void set_window(Node& n, P2PClient* c, int64_t window_us)
{
	n.server->on_loop([&]() { c->m_crossingWindowUsForTests = window_us; });
}

// What the connection earned: its record, and its address's serving exemption.
struct Earned
{
	bool record = false;
	uint32_t intervals = 0;
	bool exempt = false;
};

Earned earned(Node& n, P2PClient* c)
{
	Earned e;
	n.server->on_loop([&]() {
		e.record = c->m_lastChainShareAt != 0;
		e.intervals = c->m_chainIntervals;
		e.exempt = n.server->serving().earned(c->serving_source(), static_cast<uint64_t>(steady_microseconds()));
	});
	return e;
}

void expect_earned(Node& n, P2PClient* c, bool expected)
{
	const Earned e = earned(n, c);
	EXPECT_EQ(e.record, expected) << "the link's record";
	EXPECT_EQ(e.intervals, expected ? 1u : 0u);
	EXPECT_EQ(e.exempt, expected) << "the serving exemption";
}

// The share's check on a worker has ended (entered or refused), and the loop's step after it has run.
bool checked(Node& n, const hash& id)
{
	return wait_until([&]() {
		bool done = false;
		n.server->on_loop([&]() { done = n.server->m_download.can_request(block_request_key(id), static_cast<uint64_t>(steady_microseconds()) / 1000); });
		return done;
	}, 20000);
}

// Transactions k .. k+19: each share holds 19 of its parent's 20, so a compact form exists.
std::vector<hash> transactions(uint32_t k)
{
	std::vector<hash> v;
	for (uint32_t i = k; i < k + 20; ++i) {
		hash h;
		memcpy(h.h, &i, sizeof(i));
		h.h[31] = 0x6B;
		v.push_back(h);
	}
	return v;
}

// A node with a recent chain whose tip matches its miner data, so that broadcasts of new shares are taken.
struct EarningNode
{
	explicit EarningNode(size_t shares = 10) : builder(a)
	{
		grow_recent_chain(a, builder, shares);
		start_quiet(a);
	}

	// A new share on the tip with transactions (k .. k+19), not added.
	PoolBlock next_share(uint32_t k)
	{
		const PoolBlock* parent = a.chain->chain_tip();
		ShareFactory::Options o;
		o.miner = &builder.f.wallet(k % 3);
		o.timestamp = parent->m_timestamp + 1;
		o.transactions = transactions(k);
		PoolBlock b = builder.f.make_share(parent, o);
		b.m_wantBroadcast = false;
		return b;
	}

	// Added as the node's rigs add what they find: through the seen filter, into the chain (which broadcasts it),
	// and to the own-share watch.
	PoolBlock own_share(uint32_t k)
	{
		PoolBlock b = next_share(k);
		b.m_wantBroadcast = true;
		EXPECT_FALSE(a.chain->register_incoming(b));
		EXPECT_TRUE(a.chain->add_block(b));
		a.server->note_own_share(b);
		return b;
	}

	// A peer from source, ready (see ready), with this crossing window.
	P2PClient* peer(std::vector<std::unique_ptr<P2PTestPeer>>& peers, const std::string& source, int64_t window_us)
	{
		peers.emplace_back(new P2PTestPeer(a.server->consensus_id(), 7000 + peers.size()));
		P2PClient* c = ready(a, *peers.back(), source);
		if (c) {
			set_window(a, c, window_us);
		}
		return c;
	}

	Node a;
	ChainBuilder builder;
};

enum class Form { Notify, Full, Compact };

std::vector<uint8_t> echo_message(Form form, const PoolBlock& share, const PoolBlock& parent)
{
	switch (form) {
	case Form::Notify:
		return notify_message(share.m_sidechainId);
	case Form::Full:
		return block_message(5, full_blob(share));
	case Form::Compact: {
		const std::shared_ptr<P2PServer::Broadcast> b = P2PServer::make_broadcast(share, &parent);
		EXPECT_TRUE(b && !b->compact_blob.empty());
		return block_message(8, b ? b->compact_blob : std::vector<uint8_t>());
	}
	}
	return {};
}

// Sends the copy and waits until the node is done with it: read, and checked when it goes to a worker.
void send_copy(Node& n, P2PTestPeer& peer, Form form, const PoolBlock& share, const PoolBlock& parent, bool filtered)
{
	if (!filtered) {
		// The seen filter forgot it (or never saw this copy): it goes through the checks.
		n.chain->unregister_incoming(share);
	}
	ASSERT_TRUE(peer.send(echo_message(form, share, parent)));
	ASSERT_TRUE(read_through(peer));
	if (!filtered && (form != Form::Notify)) {
		ASSERT_TRUE(checked(n, share.m_sidechainId));
	}
}

} // namespace

// A peer that sends the node's own new share straight back, as an announcement of its id or as the share itself (full
// or compact; through the seen filter, as the node's rigs register their shares, or through the checks once the filter
// forgot it) earns nothing: no record, no serving exemption. Also when its crossing window is an hour, so that its
// copy counts as one that crossed the node's own: the node's own shares never earn.
TEST(P2PEarning, TheNodesOwnShareSentBackEarnsNothing)
{
	EarningNode x;
	struct Row
	{
		const char* what;
		Form form;
		int64_t window_us;
		bool filtered;
	};
	const Row rows[] = {
		{ "its id", Form::Notify, 0, true },
		{ "its id, window an hour", Form::Notify, WIDE_WINDOW_US, true },
		{ "the share, window an hour, seen filter", Form::Full, WIDE_WINDOW_US, true },
		{ "the share, window an hour, checks", Form::Full, WIDE_WINDOW_US, false },
		{ "compact, window an hour, seen filter", Form::Compact, WIDE_WINDOW_US, true },
		{ "compact, window an hour, checks", Form::Compact, WIDE_WINDOW_US, false },
		{ "compact, checks", Form::Compact, 0, false },
	};
	// The first own share's parent carries transactions too, so that its compact form exists.
	x.builder.add(x.a.chain->chain_tip(), [&]() {
		ShareFactory::Options o;
		o.timestamp = x.a.chain->chain_tip()->m_timestamp + 1;
		o.transactions = transactions(100);
		return o;
	}());
	uint32_t k = 101;
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		P2PClient* c = x.peer(peers, "127.0.1." + std::to_string(10 + peers.size()), r.window_us);
		ASSERT_NE(c, nullptr);
		const PoolBlock parent = *x.a.chain->chain_tip();
		const PoolBlock own = x.own_share(k++);
		ASSERT_TRUE(got_broadcast(*peers.back())) << "the node gave it its share";
		send_copy(x.a, *peers.back(), r.form, own, parent, r.filtered);
		ASSERT_EQ(x.a.tip_id(), own.m_sidechainId) << "at the tip: another's share there would earn";
		expect_earned(x.a, c, false);
	}
}

// A share the node relayed (it came from another peer) earns the peer it went to nothing when that peer sends it back
// after the node's copy could have reached it: announced back, as every relay does, or the share itself, through the
// seen filter or the checks, with a crossing window of 0 or one the copy came after. Within the window the copy
// crossed the node's own on the wire and earns, as the relay's own copy does.
TEST(P2PEarning, AShareTheNodeRelayedEarnsNothingBackPastTheCrossingWindow)
{
	EarningNode x;
	struct Row
	{
		const char* what;
		Form form;
		int64_t window_us;
		int wait_ms;
		bool filtered;
		bool earns;
	};
	const Row rows[] = {
		{ "announced back", Form::Notify, 0, 0, true, false },
		{ "sent back, seen filter", Form::Full, 0, 0, true, false },
		{ "sent back, checks", Form::Full, 0, 0, false, false },
		{ "announced back after its window", Form::Notify, 2000, 20, true, false },
		{ "sent back after its window, checks", Form::Full, 2000, 20, false, false },
		{ "announced within its window", Form::Notify, WIDE_WINDOW_US, 0, true, true },
		{ "sent within its window, seen filter", Form::Full, WIDE_WINDOW_US, 0, true, true },
		{ "sent within its window, checks", Form::Full, WIDE_WINDOW_US, 0, false, true },
	};
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* relay = x.peer(peers, "127.0.2.1", 0);
	ASSERT_NE(relay, nullptr);
	std::vector<P2PClient*> c;
	for (const Row& r : rows) {
		c.push_back(x.peer(peers, "127.0.2." + std::to_string(10 + c.size()), r.window_us));
		ASSERT_NE(c.back(), nullptr) << r.what;
	}

	const PoolBlock parent = *x.a.chain->chain_tip();
	const PoolBlock share = x.next_share(200);
	ASSERT_TRUE(peers[0]->send(block_message(5, full_blob(share))));
	ASSERT_TRUE(read_through(*peers[0]));
	ASSERT_TRUE(checked(x.a, share.m_sidechainId));
	ASSERT_EQ(x.a.tip_id(), share.m_sidechainId);
	{
		SCOPED_TRACE("the relay that brought it first");
		expect_earned(x.a, relay, true);
	}

	for (size_t i = 0; i < std::size(rows); ++i) {
		const Row& r = rows[i];
		SCOPED_TRACE(r.what);
		P2PTestPeer& peer = *peers[i + 1];
		ASSERT_TRUE(got_broadcast(peer)) << "the node gave it the share";
		if (r.wait_ms) {
			std::this_thread::sleep_for(std::chrono::milliseconds(r.wait_ms));
		}
		send_copy(x.a, peer, r.form, share, parent, r.filtered);
		expect_earned(x.a, c[i], r.earns);
	}
}

// A copy that comes while the first copy is being checked waits for that check, and earns when it passes, unless it
// echoes what the node gave that peer. A copy counts as read when its message was: a gift made after that (here while
// the first copy is checked) does not make it an echo.
TEST(P2PEarning, ACopyDuringTheFirstOnesCheckEarnsUnlessItEchoesAGift)
{
	GateHasher gate;
	EarningNode x;
	struct Opener
	{
		GateHasher& g;
		~Opener() { g.open(); }
	} opener{ gate };
	// Set and cleared on the loop, which queues every check.
	x.a.server->on_loop([&]() { x.a.host.m_easy.m_cost = &gate; });

	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* first = x.peer(peers, "127.0.3.1", 0);
	P2PClient* crosser = x.peer(peers, "127.0.3.2", 0);
	P2PClient* echoer = x.peer(peers, "127.0.3.3", 0);
	ASSERT_TRUE(first && crosser && echoer);

	const PoolBlock share = x.next_share(300);
	const std::vector<uint8_t> copy = block_message(5, full_blob(share));
	ASSERT_TRUE(peers[0]->send(copy));
	ASSERT_TRUE(gate.wait_for_check());
	// The first copy was read before this gift; the echoer gets its gift before its copy.
	x.a.server->on_loop([&]() {
		const uint64_t now = static_cast<uint64_t>(steady_microseconds());
		first->note_gift(share.m_sidechainId, now);
		echoer->note_gift(share.m_sidechainId, now);
	});
	ASSERT_TRUE(peers[1]->send(copy));
	ASSERT_TRUE(peers[2]->send(copy));
	ASSERT_TRUE(read_through(*peers[1]));
	ASSERT_TRUE(read_through(*peers[2]));
	size_t pending = 0;
	x.a.server->on_loop([&]() { pending = x.a.server->m_earning.pending(); });
	EXPECT_EQ(pending, 1u) << "only the copy that is no echo waits for the check";

	gate.open();
	ASSERT_TRUE(checked(x.a, share.m_sidechainId));
	ASSERT_EQ(x.a.tip_id(), share.m_sidechainId);
	x.a.server->on_loop([&]() { pending = x.a.server->m_earning.pending(); });
	EXPECT_EQ(pending, 0u);
	{
		SCOPED_TRACE("the first copy, a gift after it was read");
		expect_earned(x.a, first, true);
		EXPECT_TRUE(x.a.server->slot_protected_for("127.0.3.1", P2PEviction::Work::Share)) << "fresh work";
	}
	{
		SCOPED_TRACE("a copy during the check");
		expect_earned(x.a, crosser, true);
	}
	{
		SCOPED_TRACE("an echo during the check");
		expect_earned(x.a, echoer, false);
	}
	x.a.server->on_loop([&]() { x.a.host.m_easy.m_cost = nullptr; });
}

// Nonces lie outside a share's id: a share with the id of one the node holds and other nonces is another share, and
// earns nothing, whether it goes through the checks or the seen filter. The held share itself, sent by a peer that
// was not given it, earns either way.
TEST(P2PEarning, AnotherShareWithAHeldIdEarnsNothing)
{
	EarningNode x;
	const PoolBlock parent = *x.a.chain->chain_tip();
	const PoolBlock share = x.builder.add(&parent, [&]() {
		ShareFactory::Options o;
		o.timestamp = parent.m_timestamp + 1;
		return o;
	}());
	PoolBlock other = share;
	other.m_nonce ^= 0x5A5A;
	other.m_extraNonce ^= 0xA5;
	struct Row
	{
		const char* what;
		const PoolBlock* copy;
		bool filtered;
		bool earns;
	};
	const Row rows[] = {
		{ "other nonces, checks", &other, false, false },
		{ "other nonces, seen filter", &other, true, false },
		{ "the share, checks", &share, false, true },
		{ "the share, seen filter", &share, true, true },
	};
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		P2PClient* c = x.peer(peers, "127.0.4." + std::to_string(10 + peers.size()), 0);
		ASSERT_NE(c, nullptr);
		if (r.filtered) {
			x.a.chain->register_incoming(*r.copy);
		}
		send_copy(x.a, *peers.back(), Form::Full, *r.copy, parent, r.filtered);
		ASSERT_EQ(x.a.tip_id(), share.m_sidechainId);
		expect_earned(x.a, c, r.earns);
	}
}

// What the node sent a peer because it asked earns it nothing back either: a share it asked for, the tip it asked
// for, the relatives announced with an answer to a peer below 1.5, the ids of an ancestors answer. Only shares that
// can still earn are kept: a peer that asks for many old shares pushes no recent gift out. A peer that announces a
// share it was not given earns.
TEST(P2PEarning, WhatAPeerAskedForEarnsItNothingBack)
{
	EarningNode x(60);
	const PoolBlock tip = *x.a.chain->chain_tip();
	std::vector<hash> old;
	hash parent;
	{
		ReadLock lock(*x.a.chain->index_lock());
		const PoolBlock* t = x.a.chain->chain_tip();
		parent = t->m_parent;
		for (const PoolBlock* b = t; b; b = x.a.chain->block_by_id(b->m_parent)) {
			if (b->m_sidechainHeight + P2PEarning::CHAIN_DEPTH < t->m_sidechainHeight) {
				old.push_back(b->m_sidechainId);
			}
		}
	}
	ASSERT_GT(old.size(), P2PGifts::SIZE);
	auto request = [](const hash& id) {
		std::vector<uint8_t> m{ 3 };
		m.insert(m.end(), id.h, id.h + HASH_SIZE);
		return m;
	};
	std::vector<std::unique_ptr<P2PTestPeer>> peers;

	{
		SCOPED_TRACE("the share it asked for, sent back");
		P2PClient* c = x.peer(peers, "127.0.7.1", 0);
		ASSERT_NE(c, nullptr);
		ASSERT_TRUE(peers.back()->send(request(tip.m_sidechainId)));
		ASSERT_FALSE(next_message(*peers.back(), { 4 }).empty());
		send_copy(x.a, *peers.back(), Form::Full, tip, tip, false);
		expect_earned(x.a, c, false);
	}
	{
		SCOPED_TRACE("the tip it asked for, announced back");
		P2PClient* c = x.peer(peers, "127.0.7.2", 0);
		ASSERT_NE(c, nullptr);
		ASSERT_TRUE(peers.back()->send(request(hash())));
		ASSERT_FALSE(next_message(*peers.back(), { 4 }).empty());
		send_copy(x.a, *peers.back(), Form::Notify, tip, tip, true);
		expect_earned(x.a, c, false);
	}
	{
		SCOPED_TRACE("an ancestor it was told of, announced back");
		P2PClient* c = x.peer(peers, "127.0.7.3", 0);
		ASSERT_NE(c, nullptr);
		std::vector<uint8_t> m{ 12 };
		m.insert(m.end(), tip.m_sidechainId.h, tip.m_sidechainId.h + HASH_SIZE);
		m.push_back(8);
		m.push_back(0);
		ASSERT_TRUE(peers.back()->send(m));
		ASSERT_FALSE(next_message(*peers.back(), { 13 }).empty());
		ASSERT_TRUE(peers.back()->send(notify_message(parent)));
		ASSERT_TRUE(read_through(*peers.back()));
		expect_earned(x.a, c, false);
	}
	{
		SCOPED_TRACE("a relative announced with an answer to a 1.4 peer, announced back");
		peers.emplace_back(new P2PTestPeer(x.a.server->consensus_id(), 7500));
		ASSERT_TRUE(ready_peer(*peers.back(), x.a.port(), "127.0.7.4", 0x00010004));
		P2PClient* c = nullptr;
		ASSERT_TRUE(wait_until([&]() {
			x.a.server->on_loop([&]() {
				for (P2PClient* k : x.a.server->clients()) {
					if ((std::string(k->m_addrString).rfind("127.0.7.4:", 0) == 0) && (k->m_remoteProtocolVersion == 0x00010004)) c = k;
				}
			});
			return c != nullptr;
		}));
		set_window(x.a, c, 0);
		ASSERT_TRUE(peers.back()->send(request(tip.m_sidechainId)));
		ASSERT_EQ(next_message(*peers.back(), { 4, 9 }).substr(1, HASH_SIZE), std::string(reinterpret_cast<const char*>(parent.h), HASH_SIZE));
		ASSERT_FALSE(next_message(*peers.back(), { 4 }).empty());
		ASSERT_TRUE(peers.back()->send(notify_message(parent)));
		ASSERT_TRUE(read_through(*peers.back()));
		expect_earned(x.a, c, false);
	}
	{
		SCOPED_TRACE("a new share it was sent, announced back after asking for many old ones");
		P2PClient* c = x.peer(peers, "127.0.7.5", 0);
		ASSERT_NE(c, nullptr);
		const PoolBlock share = x.builder.add(x.a.chain->chain_tip(), [&]() {
			ShareFactory::Options o;
			o.timestamp = x.a.chain->chain_tip()->m_timestamp + 1;
			return o;
		}(), true);
		ASSERT_TRUE(got_broadcast(*peers.back()));
		for (const hash& id : old) {
			ASSERT_TRUE(peers.back()->send(request(id)));
		}
		for (size_t i = 0; i < old.size(); ++i) {
			ASSERT_FALSE(next_message(*peers.back(), { 4 }).empty()) << i;
		}
		send_copy(x.a, *peers.back(), Form::Notify, share, share, true);
		expect_earned(x.a, c, false);
	}
	{
		SCOPED_TRACE("a share it was not given, announced");
		P2PClient* c = x.peer(peers, "127.0.7.6", 0);
		ASSERT_NE(c, nullptr);
		ASSERT_TRUE(peers.back()->send(notify_message(tip.m_sidechainId)));
		ASSERT_TRUE(read_through(*peers.back()));
		expect_earned(x.a, c, true);
	}
}

// A share from the node's own cache file earns nobody: the peer it goes through only serves a missing relative (even
// were it marked unasked), through the checks or the seen filter. The carrier's window is an hour, so that the node's
// broadcast of the new tip does not make its copy an echo. A peer's unasked copy of the share, not given it, earns.
TEST(P2PEarning, ACachedShareEarnsThePeerThatCarriedItNothing)
{
	EarningNode x;
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* carrier = x.peer(peers, "127.0.5.1", WIDE_WINDOW_US);
	ASSERT_NE(carrier, nullptr);
	const PoolBlock cached = x.next_share(500);

	x.a.server->on_loop([&]() { carrier->handle_incoming_block_async(&cached, 0, true, true); });
	ASSERT_TRUE(checked(x.a, cached.m_sidechainId));
	ASSERT_EQ(x.a.tip_id(), cached.m_sidechainId) << "new and at the tip: fresh work, had it come from the peer";
	x.a.server->on_loop([&]() { carrier->handle_incoming_block_async(&cached, 0, true, true); });
	expect_earned(x.a, carrier, false);
	EXPECT_FALSE(x.a.server->slot_protected_for("127.0.5.1", P2PEviction::Work::Share));

	P2PClient* other = x.peer(peers, "127.0.5.2", 0);
	ASSERT_NE(other, nullptr);
	x.a.server->on_loop([&]() { other->handle_incoming_block_async(&cached, 1800, false, true); });
	expect_earned(x.a, other, true);
}

// The honest case end to end, on an outgoing link: node A dials B, B relays A's own share on and announces it back to
// A (B got it from A), which earns B's link nothing; a share B brings that A did not have earns it the record, the
// exemption and proof of the address A dialled.
TEST(P2PEarning, AnHonestRelaysAnnouncementOfTheNodesShareEarnsNothingItsOwnShareDoes)
{
	EarningNode x;
	Node b(&x.a.host);
	b.start();
	ASSERT_TRUE(x.a.server->connect_to("127.0.0.1", b.port()));
	ASSERT_TRUE(wait_until([&]() { return b.tip_id() == x.a.tip_id(); }, 30000));
	P2PClient* link = nullptr;
	ASSERT_TRUE(wait_until([&]() {
		x.a.server->on_loop([&]() {
			for (P2PClient* c : x.a.server->clients()) {
				if (!c->m_isIncoming && c->m_handshakeDone && (c->m_remoteListenPort >= 0)) {
					link = c;
				}
			}
		});
		return link != nullptr;
	}));
	// Proof is only for public addresses: the link is given one (the node dials nobody by itself here).
	const raw_ip public_ip = ipv4("5.9.9.9");
	x.a.server->on_loop([&]() { link->m_addr = public_ip; });
	const Earned before = earned(x.a, link);

	const PoolBlock own = x.own_share(600);
	ASSERT_TRUE(wait_until([&]() { return b.tip_id() == own.m_sidechainId; }));
	ASSERT_TRUE(wait_until([&]() {
		bool announced = false;
		x.a.server->on_loop([&]() { announced = link->has_recent_block_id(own.m_sidechainId); });
		return announced;
	})) << "B sends A's share back to A";
	EXPECT_FALSE(before.record) << "B sent back only what A gave it while it caught up";
	const Earned after = earned(x.a, link);
	EXPECT_FALSE(after.record);
	EXPECT_FALSE(after.exempt);
	EXPECT_EQ(x.a.server->proven_peer_count(), 0u);

	PoolBlock brought = x.next_share(601);
	brought.m_wantBroadcast = true;
	ASSERT_TRUE(b.chain->add_block(brought));
	ASSERT_TRUE(wait_until([&]() { return x.a.tip_id() == brought.m_sidechainId; }));
	ASSERT_TRUE(wait_until([&]() { return earned(x.a, link).record; }));
	const Earned e = earned(x.a, link);
	EXPECT_TRUE(e.exempt);
	EXPECT_EQ(x.a.server->proven_peer_count(), 1u);
	bool proven = false;
	for (const PeerListEntry& p : x.a.server->peer_list()) {
		proven = proven || ((p.addr == public_ip) && p.proven);
	}
	EXPECT_TRUE(proven) << "the address A dialled";
}

// The crossing window comes from the kernel: a TCP connection that carried data both ways has a smallest round trip,
// a little above zero on loopback; what is no TCP socket has none. A P2P connection uses its own.
TEST(P2PEarning, TheCrossingWindowIsTheKernelsSmallestRoundTrip)
{
	const int port = free_port();
	const int listener = raw_listen("127.0.0.1", port);
	ASSERT_GE(listener, 0);
	const int client = raw_connect("127.0.0.1", port);
	ASSERT_GE(client, 0);
	const int server = accept(listener, nullptr, nullptr);
	ASSERT_GE(server, 0);
	for (int i = 0; i < 4; ++i) {
		ASSERT_TRUE(raw_send(client, "ping", 4));
		ASSERT_EQ(raw_recv(server, 4), "ping");
		ASSERT_TRUE(raw_send(server, "pong", 4));
		ASSERT_EQ(raw_recv(client, 4), "pong");
	}
	const uint64_t rtt = platform::tcp_min_round_trip_us(client);
	EXPECT_GT(rtt, 0u);
	EXPECT_LT(rtt, 1000000u);
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	EXPECT_EQ(platform::tcp_min_round_trip_us(pipe_fds[0]), 0u);
	EXPECT_EQ(platform::tcp_min_round_trip_us(-1), 0u);
	close(pipe_fds[0]);
	close(pipe_fds[1]);
	close(server);
	close(client);
	close(listener);

	EarningNode x;
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* c = x.peer(peers, "127.0.6.1", -1);
	ASSERT_NE(c, nullptr);
	uint64_t window = 0;
	x.a.server->on_loop([&]() { window = c->crossing_window_us(); });
	EXPECT_GT(window, 0u);
	EXPECT_LT(window, 1000000u);
	x.a.server->on_loop([&]() { c->m_crossingWindowUsForTests = 1234; window = c->crossing_window_us(); });
	EXPECT_EQ(window, 1234u);
}

// The crossing window is the kernel's smallest round trip, at most half a second: a peer that delays its TCP
// acknowledgements stretches the kernel's measure as far as it likes (an attacker's 800 ms made its echoes of the
// node's relays earn as crossings), but no real path crosses in seconds. An echo read half a second or more after the
// gift earns nothing whatever the kernel reports; within a real round trip a copy still crossed the node's own.
TEST(P2PEarning, AStretchedRoundTripPassesNoEchoOffAsACrossing)
{
	struct Row
	{
		uint64_t kernel_us;
		uint64_t after_gift_us;
		bool echo;
	};
	const Row rows[] = {
		{ 0, 1, true },                   // no sample yet: every copy after the gift is an echo
		{ 300000, 250000, false },        // a relay 300 ms away whose copy crossed the node's own
		{ 300000, 300000, true },
		{ 800000, 450000, false },        // stretched: only as far as a relay half a second away could cross
		{ 800000, 500000, true },
		{ 800000, 700000, true },
		{ 5000000, 2000000, true },       // seconds after the gift, whatever the kernel says
		{ UINT64_MAX, 3600000000, true },
	};
	const uint64_t given = 1000000;
	for (const Row& r : rows) {
		const uint64_t window = P2PEarning::crossing_window(r.kernel_us);
		EXPECT_LE(window, P2PEarning::CROSSING_WINDOW_MAX_US);
		EXPECT_EQ(P2PEarning::is_echo(given, given + r.after_gift_us, window), r.echo) << r.kernel_us << ' ' << r.after_gift_us;
	}
	EXPECT_EQ(P2PEarning::CROSSING_WINDOW_MAX_US, 500000u);
}

// What the node gave the peers at an address over connections that ended is theirs again on the next connection of
// that address, for a while: a peer that drops after a gift and dials again gets no credit for echoing it. Only a ring
// with gifts is kept; a gift's memory ends KEEP_US after the last one; past MAX addresses the one given to longest
// ago goes.
TEST(P2PEarning, GiftsOfEndedConnectionsAreKeptByAddress)
{
	auto host = [](uint32_t i) {
		raw_ip ip;
		memset(ip.data, 0, sizeof(ip.data));
		ip.data[10] = ip.data[11] = 0xFF;
		memcpy(ip.data + 12, &i, 4);
		return ip;
	};
	const uint64_t t = 1000000000;
	P2PGiftMemory memory;
	P2PGifts gifts;
	memory.keep(host(1), gifts, t);
	EXPECT_EQ(memory.size(), 0u) << "nothing given, nothing kept";
	gifts.note(77, t);
	memory.keep(host(1), gifts, t + 1);
	P2PGifts next;
	memory.take(host(2), next, t + 2);
	EXPECT_EQ(next.given_at(77), 0u) << "another address";
	memory.take(host(1), next, t + 2);
	EXPECT_EQ(next.given_at(77), t) << "the first gift's time";
	EXPECT_EQ(memory.size(), 0u) << "taken";

	memory.keep(host(1), gifts, t + 3);
	P2PGifts late;
	memory.take(host(1), late, t + P2PGiftMemory::KEEP_US);
	EXPECT_EQ(late.given_at(77), 0u) << "forgotten once its gifts are old";

	for (uint32_t i = 0; i <= P2PGiftMemory::MAX; ++i) {
		P2PGifts g;
		g.note(i + 1, t + i);
		memory.keep(host(100 + i), g, t + P2PGiftMemory::MAX);
	}
	EXPECT_EQ(memory.size(), P2PGiftMemory::MAX);
	P2PGifts first;
	P2PGifts last;
	memory.take(host(100), first, t + P2PGiftMemory::MAX);
	memory.take(host(100 + P2PGiftMemory::MAX), last, t + P2PGiftMemory::MAX);
	EXPECT_EQ(first.given_at(1), 0u) << "the address given to longest ago made room";
	EXPECT_EQ(last.given_at(P2PGiftMemory::MAX + 1), t + P2PGiftMemory::MAX);
}

// No copy earns more for coming on a connection the node gave nothing: a peer that was given a share, dropped its link
// and dialled again from the same address earns nothing by sending it back on the new one. A peer of another address
// that was never given the share still earns by bringing it.
TEST(P2PEarning, WhatAnAddressWasGivenEarnsItNothingOnItsNextConnection)
{
	EarningNode x;
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	P2PClient* relay = x.peer(peers, "127.0.8.1", 0);
	ASSERT_NE(relay, nullptr);
	ASSERT_NE(x.peer(peers, "127.0.8.2", 0), nullptr);

	const PoolBlock parent = *x.a.chain->chain_tip();
	const PoolBlock share = x.next_share(300);
	ASSERT_TRUE(peers[0]->send(block_message(5, full_blob(share))));
	ASSERT_TRUE(read_through(*peers[0]));
	ASSERT_TRUE(checked(x.a, share.m_sidechainId));
	ASSERT_EQ(x.a.tip_id(), share.m_sidechainId);
	ASSERT_TRUE(got_broadcast(*peers[1])) << "the node gave it the share";

	// It drops and dials again from the same address once the node has let the first connection go.
	peers[1]->close();
	ASSERT_TRUE(wait_until([&]() {
		bool gone = true;
		x.a.server->on_loop([&]() {
			for (P2PClient* c : x.a.server->clients()) {
				gone = gone && (std::string(c->m_addrString).rfind("127.0.8.2:", 0) != 0);
			}
		});
		return gone;
	}, 20000));
	P2PClient* again = x.peer(peers, "127.0.8.2", 0);
	ASSERT_NE(again, nullptr);
	P2PClient* stranger = x.peer(peers, "127.0.8.3", 0);
	ASSERT_NE(stranger, nullptr);

	{
		SCOPED_TRACE("the same address on a new connection, sent back");
		send_copy(x.a, *peers[2], Form::Full, share, parent, true);
		expect_earned(x.a, again, false);
	}
	{
		SCOPED_TRACE("another address that was never given it");
		send_copy(x.a, *peers[3], Form::Notify, share, parent, true);
		expect_earned(x.a, stranger, true);
	}
}

// A link whose peer has not said where it listens gets no broadcast: what it sends, the node gave the peer's other
// links. It earns nothing by it (before, an attacker copied onto such links what the node broadcast to its others,
// and 29 of its addresses were proven at the honest miner's weight). It is closed soon after its handshake.
TEST(P2PEarning, ALinkThatHasNotSaidWhereItListensEarnsNothing)
{
	EarningNode x;
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	ASSERT_NE(x.peer(peers, "127.0.9.1", 0), nullptr);
	ASSERT_NE(x.peer(peers, "127.0.9.2", 0), nullptr);
	P2PTestPeer mute(x.a.server->consensus_id(), 0x9393);
	ASSERT_TRUE(mute.connect(x.a.port(), "127.0.9.3") && mute.handshake() && mute.send({ 4, 0, 0, 0, 0 }));
	P2PClient* c = nullptr;
	ASSERT_TRUE(wait_until([&]() {
		x.a.server->on_loop([&]() {
			for (P2PClient* cl : x.a.server->clients()) {
				if ((std::string(cl->m_addrString).rfind("127.0.9.3:", 0) == 0) && cl->m_countedAsPeer && cl->m_pendingBlockRequests.empty()) {
					c = cl;
				}
			}
		});
		return c != nullptr;
	}, 20000));

	const PoolBlock parent = *x.a.chain->chain_tip();
	const PoolBlock share = x.next_share(400);
	ASSERT_TRUE(peers[0]->send(block_message(5, full_blob(share))));
	ASSERT_TRUE(read_through(*peers[0]));
	ASSERT_TRUE(checked(x.a, share.m_sidechainId));
	ASSERT_EQ(x.a.tip_id(), share.m_sidechainId);
	ASSERT_TRUE(got_broadcast(*peers[1])) << "the node gave it to the peer's other link";

	for (Form form : { Form::Notify, Form::Full }) {
		send_copy(x.a, mute, form, share, parent, true);
		expect_earned(x.a, c, false);
	}
}

// A new node catching up with the pool network: each share asked for once whatever the peer speaks, the walk down the
// parent line that a peer of protocol 1.5 names (and nothing of it for a peer without 1.5), what a peer that names
// shares falsely costs, and the same shares accepted and refused as without the walk. Nodes are in-process P2P
// servers with fake hosts (support/p2p_share_nodes.h); a relay between them counts what crosses.
#include "p2p_server.h"
#include "p2p_server_download.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/p2p_relay.h"
#include "support/p2p_share_nodes.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;
using quorix::test_time::TIME_FACTOR;

namespace {

using P2PClient = P2PServer::P2PClient;

// A chain of n shares on `node` whose newest share is as old as a broadcast may be, and miner data at its tip.
void grow_recent_chain(Node& node, ChainBuilder& builder, size_t n)
{
	builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 5);
	builder.grow(n);
	const PoolBlock* tip = node.chain->chain_tip();
	std::lock_guard<std::mutex> lock(node.host.m_lock);
	node.host.m_minerData.height = tip->m_mainchainHeight;
	node.host.m_minerData.prev_id = tip->m_prevId;
	node.host.m_minerData.time_received = static_cast<uint64_t>(wall_seconds()) * 1000000000ULL;
}

// One message from the node, read by its framing: the id byte and the rest.
struct Message
{
	uint8_t id = 0xFF;
	std::string body;
};

Message read_message(P2PTestPeer& peer, int timeout_ms = 10000)
{
	Message m;
	const std::string id = peer.recv(1, timeout_ms);
	if (id.size() != 1) {
		return m;
	}
	m.id = static_cast<uint8_t>(id[0]);
	auto more = [&](size_t n) { m.body += peer.recv(n, timeout_ms); };
	switch (m.id) {
	case 2: more(4); break;
	case 3: case 9: more(32); break;
	case 6: break;
	case 12: more(34); break;
	case 4: case 5: case 8: case 10: case 11: {
		more(4);
		uint32_t n = 0;
		if (m.body.size() == 4) memcpy(&n, m.body.data(), 4);
		more(n);
		break;
	}
	case 7: {
		more(1);
		if (m.body.size() == 1) more(19 * static_cast<uint8_t>(m.body[0]));
		break;
	}
	default:
		m.id = 0xFF;
	}
	return m;
}

hash id_of(const std::string& body, size_t offset = 0)
{
	hash h;
	if (body.size() >= offset + HASH_SIZE) memcpy(h.h, body.data() + offset, HASH_SIZE);
	return h;
}

std::vector<uint8_t> ancestors_message(const hash& asked, const std::vector<hash>& ids)
{
	std::vector<uint8_t> m(35 + 32 * ids.size());
	m[0] = 13;
	memcpy(m.data() + 1, asked.h, 32);
	const uint16_t n = static_cast<uint16_t>(ids.size());
	memcpy(m.data() + 33, &n, 2);
	for (size_t i = 0; i < ids.size(); ++i) memcpy(m.data() + 35 + 32 * i, ids[i].h, 32);
	return m;
}

std::vector<uint8_t> version_answer(uint32_t version)
{
	std::vector<uint8_t> m{ 7, 1, 0 };
	const uint32_t words[4] = { version, P2PServer::SOFTWARE_VERSION, 0, 0xFFFFFFFF };
	const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
	m.insert(m.end(), w, w + 16);
	m.push_back(0xFF);
	m.push_back(0xFF);
	return m;
}

// Verified and invalid flags of every share a side chain holds.
std::map<hash, std::pair<bool, bool>> outcome(SideChain& chain)
{
	std::map<hash, std::pair<bool, bool>> r;
	ReadLock lock(*chain.index_lock());
	for (const auto& it : chain.blocks_by_id()) {
		r[it.first] = { it.second->m_verified, it.second->m_invalid };
	}
	return r;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// The book alone

// Every path asks through the book: a share is not asked for again while its request is on its way (to any peer)
// or while it is checked; a request given up on its timeout, or whose peer left, may go elsewhere; an empty answer
// from the namer of a share counts against it, from another peer it sends the share back to its namer.
TEST(P2PDownloadBook, EachShareAskedOnceUntilCheckedGivenUpOrOrphaned)
{
	hash a, b, c;
	a.h[0] = 1;
	b.h[0] = 2;
	c.h[0] = 3;
	const uint64_t ka = siphash_hash(a), kb = siphash_hash(b), kc = siphash_hash(c);
	const uint64_t T = P2PDownload::REQUEST_TIMEOUT_MS;

	P2PDownload book;
	EXPECT_TRUE(book.can_request(ka, 0));
	book.on_sent(ka, a, 7, 1000);
	EXPECT_FALSE(book.can_request(ka, 1000 + T - 1)) << "on its way";
	EXPECT_TRUE(book.requested_from(ka, 7));
	EXPECT_EQ(book.on_answer(ka, 7, false), 0u);
	book.on_processing(ka, a);
	EXPECT_FALSE(book.can_request(ka, 1000 + 10 * T)) << "being checked: answered, not yet entered";
	book.on_done(ka);
	EXPECT_TRUE(book.can_request(ka, 1000));
	EXPECT_EQ(book.entries(), 0u);

	// Given up on its timeout: the late answer of the first peer changes nothing of the second request.
	book.on_sent(kb, b, 7, 1000);
	book.expire(1000 + T);
	EXPECT_TRUE(book.can_request(kb, 1000 + T));
	book.on_sent(kb, b, 8, 1000 + T);
	EXPECT_EQ(book.on_answer(kb, 7, true), 0u);
	EXPECT_TRUE(book.requested_from(kb, 8));

	// Its peer leaves: asked for nowhere.
	book.on_connection_gone(8);
	EXPECT_TRUE(book.can_request(kb, 1000 + T));
	EXPECT_EQ(book.entries(), 0u);

	// Named by peer 7 (an announcement): its empty answers count, one more than allowed is a ban.
	for (uint32_t i = 0; i <= P2PDownload::MAX_UNSERVED; ++i) {
		hash x;
		x.h[1] = static_cast<uint8_t>(i + 1);
		const uint64_t kx = siphash_hash(x);
		book.on_sent(kx, x, 7, 2000, 7);
		EXPECT_EQ(book.on_answer(kx, 7, true), (i < P2PDownload::MAX_UNSERVED) ? 0u : 7u) << i;
	}
	// Another peer's empty answer is no fault of the namer: nothing is held against either.
	book.on_sent(kc, c, 9, 3000, 5);
	EXPECT_EQ(book.on_answer(kc, 9, true), 0u);
	EXPECT_EQ(book.unserved(9), 0u);
	EXPECT_EQ(book.unserved(5), 0u);
}

// A run of the parent line: ids wait highest first; the namer's ids go out a few at a time until shares prove its
// word; a share that is not where the run put it names the liar; a run that contradicts a held share, or names a zero
// id, is refused at once; a run that joins the held chain ends the walk there.
TEST(P2PDownloadBook, WalkCreditAndChecksOfTheNamersWord)
{
	auto id = [](uint32_t i) {
		hash h;
		memcpy(h.h, &i, 4);
		h.h[31] = 0xA5;
		return h;
	};
	const uint64_t NAMER = 3;
	std::map<hash, hash> held;  // id -> parent
	const P2PDownload::HeldFn held_fn = [&](const hash& h, hash& parent) {
		auto it = held.find(h);
		if (it == held.end()) return false;
		parent = it->second;
		return true;
	};

	P2PDownload book;
	book.start_walk(id(1000), 1000, 0, 0);
	hash frontier;
	uint64_t height = 0;
	uint32_t count = 0;
	ASSERT_TRUE(book.wants_ancestors(frontier, height, count));
	EXPECT_EQ(frontier, id(1000));
	EXPECT_EQ(height, 1000u);
	EXPECT_EQ(count, P2PDownload::MAX_ANCESTORS);

	// Ancestors of a share the walk did not ask about: ignored.
	std::vector<hash> run;
	for (uint32_t i = 999; i > 999 - 100; --i) run.push_back(id(i));
	EXPECT_EQ(book.on_ancestors(NAMER, id(1000), run, 0, held_fn), 0u);
	EXPECT_EQ(book.waiting(), 0u);

	book.on_ancestors_sent(NAMER, id(1000), 100, 0);
	EXPECT_EQ(book.on_ancestors(NAMER, id(1000), run, 0, held_fn), 0u);
	EXPECT_EQ(book.waiting(), 100u);
	EXPECT_EQ(book.frontier_namer(), NAMER);

	// Highest first, and no more than the start credit on its way before any proof.
	uint32_t sent = 0;
	uint64_t key;
	const P2PDownload::Entry* e;
	std::vector<uint64_t> keys;
	while (book.has_credit(NAMER) && book.next_waiting(key, e)) {
		EXPECT_EQ(e->id, id(999 - sent));
		EXPECT_EQ(e->height, 999u - sent);
		EXPECT_EQ(e->parent, id(998 - sent));
		book.on_sent(key, e->id, NAMER, 0);
		keys.push_back(key);
		++sent;
	}
	EXPECT_EQ(sent, P2PDownload::START_CREDIT);
	EXPECT_EQ(book.held(), sent);

	// Two proofs: four more may go.
	for (int i = 0; i < 2; ++i) {
		EXPECT_EQ(book.on_answer(keys[i], NAMER, false), 0u);
		EXPECT_EQ(book.check_arrival(keys[i], 999 - i, id(998 - i)), 0u);
		book.on_processing(keys[i], id(999 - i));
		book.on_done(keys[i]);
	}
	EXPECT_EQ(book.proven(NAMER), 2u);
	uint32_t more = 0;
	while (book.has_credit(NAMER) && book.next_waiting(key, e)) {
		book.on_sent(key, e->id, NAMER, 0);
		keys.push_back(key);
		++more;
	}
	EXPECT_EQ(more, 2u + 4u);

	// A share at another height, or with another parent, than the run said: the namer lied.
	EXPECT_EQ(book.check_arrival(keys[2], 500, id(996)), NAMER);
	EXPECT_EQ(book.check_arrival(keys[3], 996, id(12345)), NAMER);

	// Runs refused at once: a first id that is not the parent of the held share asked about; a zero id.
	P2PDownload other;
	held[id(50)] = id(49);
	other.start_walk(id(50), 50, 0, 0);
	other.on_ancestors_sent(NAMER, id(50), 10, 0);
	EXPECT_EQ(other.on_ancestors(NAMER, id(50), { id(77) }, 0, held_fn), NAMER);
	P2PDownload zero;
	zero.start_walk(id(60), 60, 0, 0);
	zero.on_ancestors_sent(NAMER, id(60), 10, 0);
	EXPECT_EQ(zero.on_ancestors(NAMER, id(60), { id(59), hash() }, 0, held_fn), NAMER);

	// A run that reaches a held share: the walk ends there, with what came before it waiting.
	P2PDownload joins;
	held[id(195)] = id(194);
	joins.start_walk(id(200), 200, 0, 0);
	joins.on_ancestors_sent(NAMER, id(200), 10, 0);
	EXPECT_EQ(joins.on_ancestors(NAMER, id(200), { id(199), id(198), id(197), id(196), id(195), id(194) }, 0, held_fn), 0u);
	EXPECT_EQ(joins.waiting(), 4u);
	EXPECT_FALSE(joins.walk_live());
	EXPECT_FALSE(joins.wants_ancestors(frontier, height, count));

	// The namer leaves: the ids only it named go, and the walk with it.
	book.on_connection_gone(NAMER);
	EXPECT_FALSE(book.walk_live());
	EXPECT_EQ(book.waiting() > 0 ? book.next_waiting(key, e) : false, false);
}

// ---------------------------------------------------------------------------------------------------------------------
// Whole catch-ups

// B catches up from A through a relay, with shares that take a while to check (as a light-mode node checks them):
// each share is asked for once. A peer of protocol 1.5 names the parent line (BLOCK_ANCESTORS) and its answers carry
// no announcements, so A sends little more than the shares themselves; a peer that announces 1.4 gets no message of
// 1.5 and answers as before (announcements of relatives), and B asks for each share once from it as well.
TEST(P2PCatchUp, EachShareAskedForOnceAtEitherProtocol)
{
	struct Row
	{
		const char* name;
		uint32_t version;
		uint32_t rtt_ms;
	};
	const Row rows[] = {
		{ "1.5 peer", P2PServer::PROTOCOL_VERSION, 0 },
		{ "1.5 peer, 60 ms", P2PServer::PROTOCOL_VERSION, 60 },
		{ "1.4 peer", P2PServer::MONERO_BLOCK_PROTOCOL_VERSION, 0 },
	};

	Node a;
	ChainBuilder builder(a);
	grow_recent_chain(a, builder, 400);
	a.start();

	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		a.server->on_loop([&]() { a.server->set_protocol_version_for_tests(r.version); });

		Node b(&a.host);
		b.host.m_easy.m_delayUs = 3000;
		b.start();
		{
			P2PRelay relay(a.port(), r.rtt_ms / 2);
			ASSERT_TRUE(b.server->connect_to("127.0.0.1", relay.port()));
			ASSERT_TRUE(wait_until([&]() { return b.tip_id() == a.tip_id(); }, 60000 * TIME_FACTOR));
			// Until the last answers of the walk's tail are in.
			ASSERT_TRUE(wait_until([&]() {
				bool idle = false;
				b.server->on_loop([&]() { idle = (b.server->download_book().entries() == 0); });
				return idle;
			}, 20000 * TIME_FACTOR));
			const P2PRelay::Counts c = relay.counts();
			const P2PRelay::Direction& up = c.from_dialer;
			const P2PRelay::Direction& down = c.to_dialer;

			// The tip request and the requests for shares.
			const uint64_t requests = up.messages[3];
			const uint64_t shares = down.answered.size();
			EXPECT_GT(shares, 2 * 60u);
			EXPECT_LE(requests * 10, shares * 11) << requests << " requests for " << shares << " shares";
			EXPECT_EQ(up.requested.size() + 1, requests) << "a share asked for twice";

			const bool walk = r.version >= P2PServer::ANCESTORS_PROTOCOL_VERSION;
			EXPECT_EQ(up.messages[12] > 0, walk);
			EXPECT_EQ(down.messages[13] > 0, walk);
			EXPECT_EQ(down.messages[9] == 0, walk) << "announcements of relatives";
			if (walk) {
				EXPECT_LE(down.bytes * 10, down.distinct_share_bytes * 12) << down.bytes << " bytes for " << down.distinct_share_bytes;
			}
			EXPECT_EQ(up.unreadable_at, 0u);
			EXPECT_EQ(down.unreadable_at, 0u);
		}
		EXPECT_EQ(window_of(*b.chain), window_of(*a.chain));
	}
}

// A 1.5 node answers BLOCK_ANCESTORS_REQUEST with the parent line it holds, parent first, as far as asked, genesis,
// or the first share it lacks allow; and nothing for a share it does not hold.
TEST(P2PCatchUp, AncestorsAnswerNamesTheHeldParentLine)
{
	Node a;
	ShareFactory f(*a.chain, a.host);
	const std::vector<PoolBlock*> chain = f.build_chain(6, 2, false);
	a.start();

	P2PTestPeer peer(a.server->consensus_id(), 4321);
	ASSERT_TRUE(ready_peer(peer, a.port(), "127.0.0.8", P2PServer::PROTOCOL_VERSION));

	struct Row
	{
		hash asked;
		uint16_t count;
		std::vector<hash> expected;
	};
	hash unknown;
	unknown.h[0] = 0x77;
	const std::vector<Row> rows = {
		{ chain[5]->m_sidechainId, 3, { chain[4]->m_sidechainId, chain[3]->m_sidechainId, chain[2]->m_sidechainId } },
		{ chain[2]->m_sidechainId, 512, { chain[1]->m_sidechainId, chain[0]->m_sidechainId } },
		{ chain[0]->m_sidechainId, 5, {} },
		{ unknown, 5, {} },
	};
	for (const Row& r : rows) {
		std::vector<uint8_t> m(35);
		m[0] = 12;
		memcpy(m.data() + 1, r.asked.h, 32);
		memcpy(m.data() + 33, &r.count, 2);
		ASSERT_TRUE(peer.send(m));
		const std::string head = peer.recv(35);
		ASSERT_EQ(head.size(), 35u);
		EXPECT_EQ(head[0], 13);
		EXPECT_EQ(id_of(head, 1), r.asked);
		uint16_t n = 0;
		memcpy(&n, head.data() + 33, 2);
		ASSERT_EQ(n, r.expected.size());
		const std::string ids = peer.recv(32 * n);
		for (size_t i = 0; i < n; ++i) EXPECT_EQ(id_of(ids, 32 * i), r.expected[i]) << i;
	}
	EXPECT_TRUE(raw_stays_open(peer.fd(), 50));
}

// A peer of 1.5 that names the parent line falsely: ids nobody holds (it answers them empty), or a real share at
// another place of the line. The node asks for no more than the start credit of its ids, bans it and closes.
TEST(P2PCatchUp, LyingNamerCostsAFewRequestsAndIsBanned)
{
	Node src;
	ChainBuilder builder(src);
	grow_recent_chain(src, builder, 30);
	std::vector<const PoolBlock*> line;
	{
		ReadLock lock(*src.chain->index_lock());
		for (const PoolBlock* p = src.chain->chain_tip(); p; p = src.chain->block_by_id(p->m_parent)) line.push_back(p);
	}
	ASSERT_GT(line.size(), 20u);
	const PoolBlock& tip = *line[0];

	struct Row
	{
		const char* name;
		bool real_share;
	};
	const Row rows[] = { { "ids it does not serve", false }, { "a real share at another place", true } };
	int k = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		Node b(&src.host);
		b.start();
		LogCapture log;
		const std::string source = "127.0.0." + std::to_string(30 + k);
		P2PTestPeer peer(b.server->consensus_id(), 5000 + k++);
		ASSERT_TRUE(peer.connect(b.port(), source.c_str()));
		ASSERT_TRUE(peer.handshake());
		ASSERT_TRUE(peer.send(p2p_listen_port_message(31000)));
		// The tip request came with the handshake: the answer is a share whose parent B lacks.
		ASSERT_TRUE(peer.send(block_message(4, full_blob(tip))));

		uint32_t named_requests = 0;
		std::vector<hash> named;
		bool closed = false;
		// Until the node closes the connection; a node that never does fails the test after a while.
		const uint64_t deadline = wall_ms() + 15000 * TIME_FACTOR;
		while (!closed && (wall_ms() < deadline)) {
			const Message m = read_message(peer, 2000);
			if (m.id == 0xFF) {
				// Nothing came: closed when the socket is at its end.
				char c;
				closed = (recv(peer.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
				continue;
			}
			if (m.id == 6) {
				ASSERT_TRUE(peer.send(version_answer(P2PServer::PROTOCOL_VERSION)));
			}
			else if (m.id == 12) {
				const hash asked = id_of(m.body);
				EXPECT_EQ(asked, tip.m_parent);
				uint16_t count = 0;
				memcpy(&count, m.body.data() + 32, 2);
				named.clear();
				for (uint32_t j = 0; j < count; ++j) {
					hash x;
					x.h[0] = 0xEE;
					memcpy(x.h + 1, &j, 4);
					named.push_back(x);
				}
				// Three hops down the line is a real share, but said to be right below the tip's parent.
				if (r.real_share) named[0] = line[4]->m_sidechainId;
				ASSERT_TRUE(peer.send(ancestors_message(asked, named)));
			}
			else if (m.id == 3) {
				const hash asked = id_of(m.body);
				const bool is_named = std::find(named.begin(), named.end(), asked) != named.end();
				named_requests += is_named ? 1 : 0;
				// The node may have closed the connection already.
				if (r.real_share && (asked == line[4]->m_sidechainId)) {
					closed = !peer.send(block_message(4, full_blob(*line[4])));
				}
				else {
					closed = !peer.send({ 4, 0, 0, 0, 0 });
				}
			}
		}
		EXPECT_TRUE(closed || peer.wait_closed());
		EXPECT_GT(named_requests, 0u);
		EXPECT_LE(named_requests, P2PDownload::START_CREDIT);
		EXPECT_TRUE(wait_until([&]() { return b.server->is_banned(false, ipv4(source.c_str())); }, 5000));
		EXPECT_TRUE(log.wait_for(r.real_share ? " is not where its namer put it on the parent line" : " does not serve the shares it named")) << log.text();
	}
}

// A chain with a bad uncle (a sibling of a line share with one fault its verification finds, taken as an uncle by
// the next share) is caught up over the walk: B ends as when A's shares reach a fresh side chain one by one, newest
// first as a catch-up without the walk gets them (an uncle after its nephew): the same shares valid, the bad one
// refused, and the same tip, the last share below the nephew, since nothing from the nephew up can be valid. Whether
// a share above the bad one ends refused or still open depends on the order the shares came in (a refused share
// wakes none of the shares waiting for it), so that is not compared.
TEST(P2PCatchUp, BadSharesAmongTheGoodEndAsWithoutTheWalk)
{
	struct Fault
	{
		const char* name;
		std::function<void(PoolBlock&)> mutate;
	};
	const Fault faults[] = {
		{ "wrong cumulative difficulty", [](PoolBlock& b) { b.m_cumulativeDifficulty += 1; } },
		{ "invalid reward", [](PoolBlock& b) { b.m_outputAmounts[0] += 1; b.m_outputAmounts[1] -= 1; } },
	};
	for (const Fault& fault : faults) {
		SCOPED_TRACE(fault.name);
		Node a;
		ChainBuilder builder(a);
		const size_t n = 160;
		const size_t bad_at = n - 25;
		builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 5);
		std::vector<PoolBlock> all;
		hash bad_id;
		for (size_t i = 0; i < n; ++i) {
			const PoolBlock* parent = a.chain->chain_tip();
			ShareFactory::Options o;
			o.miner = &builder.f.wallet(static_cast<uint32_t>(i % 3));
			if (parent) o.timestamp = parent->m_timestamp + 10;
			if (i == bad_at + 1) o.uncles.push_back(a.chain->block_by_id(bad_id));
			if (i == bad_at) {
				ShareFactory::Options u = o;
				u.miner = &builder.f.wallet(3);
				PoolBlock bad = builder.f.make_share(parent, u);
				fault.mutate(bad);
				bad.m_sidechainId = bad.calculate_sidechain_id(a.chain->consensus_id().data(), a.chain->consensus_id().size());
				bad.m_mergeMiningRoot = bad.m_sidechainId;
				bad_id = bad.m_sidechainId;
				builder.f.insert(bad);
				all.push_back(bad);
			}
			all.push_back(builder.add(parent, o));
		}
		{
			std::lock_guard<std::mutex> lock(a.host.m_lock);
			a.host.m_minerData.height = a.chain->chain_tip()->m_mainchainHeight;
			a.host.m_minerData.prev_id = a.chain->chain_tip()->m_prevId;
		}

		// Without a network: every share, newest first, into a fresh side chain.
		Node reference(&a.host);
		for (auto it = all.rbegin(); it != all.rend(); ++it) {
			PoolBlock copy = *it;
			std::vector<hash> missing;
			reference.chain->add_external_block(copy, missing);
		}
		const hash expected_tip = reference.tip_id();
		ASSERT_FALSE(expected_tip.empty());
		ASSERT_NE(expected_tip, a.tip_id()) << "the bad uncle must cut the line";
		const auto expected = outcome(*reference.chain);
		ASSERT_TRUE(expected.at(bad_id).second) << "the bad share is refused";

		a.start();
		Node b(&a.host);
		b.start();
		LogCapture log;
		ASSERT_TRUE(b.server->connect_to("127.0.0.1", a.port()));
		ASSERT_TRUE(wait_until([&]() {
			bool idle = false;
			b.server->on_loop([&]() { idle = (b.server->download_book().entries() == 0); });
			return idle && (b.tip_id() == expected_tip) && b.chain->block_by_id(bad_id);
		}, 60000 * TIME_FACTOR)) << log.text().substr(0, 20000);

		const auto valid = [](const std::pair<bool, bool>& v) { return v.first && !v.second; };
		const auto got = outcome(*b.chain);
		EXPECT_EQ(got.at(bad_id), std::make_pair(true, true)) << "the bad share is refused";
		size_t compared = 0;
		for (const auto& it : got) {
			auto e = expected.find(it.first);
			ASSERT_NE(e, expected.end());
			EXPECT_EQ(valid(it.second), valid(e->second)) << to_hex(it.first);
			++compared;
		}
		EXPECT_GT(compared, 2 * 60u);
		EXPECT_EQ(log.count(" banned for "), 0u);
	}
}

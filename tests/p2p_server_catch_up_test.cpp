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
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;
using quorix::test_time::TIME_FACTOR;

namespace {

using P2PClient = P2PServer::P2PClient;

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

// Ids of a made-up parent line: line_id(h) is the share at height h.
hash line_id(uint64_t h)
{
	hash id;
	memcpy(id.h, &h, sizeof(h));
	id.h[31] = 0xA5;
	return id;
}

// The side chain's view for the book alone: the shares it holds, with their height and parent.
struct HeldShares
{
	void add(const hash& id, uint64_t height, const hash& parent) { shares[id] = { height, parent }; }
	P2PDownload::HeldFn parents() const
	{
		return [this](const hash& id, hash& parent) {
			auto it = shares.find(id);
			if (it == shares.end()) return false;
			parent = it->second.second;
			return true;
		};
	}
	P2PDownload::HeightFn heights() const
	{
		return [this](const hash& id, uint64_t& height) {
			auto it = shares.find(id);
			if (it == shares.end()) return false;
			height = it->second.first;
			return true;
		};
	}
	std::map<hash, std::pair<uint64_t, hash>> shares;
};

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

// The tip's parent line of a side chain, the tip first.
std::vector<const PoolBlock*> parent_line(SideChain& chain)
{
	std::vector<const PoolBlock*> line;
	ReadLock lock(*chain.index_lock());
	for (const PoolBlock* p = chain.chain_tip(); p; p = chain.block_by_id(p->m_parent)) {
		line.push_back(p);
	}
	return line;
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
// word; a share with another parent than the run gave names the liar; a run that contradicts a held share, or names
// a zero id, is refused at once; a run that joins the held chain ends the walk there.
TEST(P2PDownloadBook, WalkCreditAndChecksOfTheNamersWord)
{
	const uint64_t NAMER = 3;
	HeldShares held;

	P2PDownload book;
	book.start_walk(line_id(1000), 1001, 0, 2000, 0, 0);
	hash frontier;
	uint64_t height = 0;
	uint32_t count = 0;
	ASSERT_TRUE(book.wants_ancestors(frontier, height, count));
	EXPECT_EQ(frontier, line_id(1000));
	EXPECT_EQ(height, 1000u);
	EXPECT_EQ(count, P2PDownload::MAX_ANCESTORS);

	// The start share's parent waits first; here it is on its way to another peer.
	uint64_t key;
	const P2PDownload::Entry* e;
	ASSERT_TRUE(book.next_waiting(key, e));
	EXPECT_EQ(e->id, line_id(1000));
	book.on_sent(key, line_id(1000), 9, 0);

	// Ancestors of a share the walk did not ask about: ignored.
	std::vector<hash> run;
	for (uint32_t i = 999; i > 999 - 100; --i) run.push_back(line_id(i));
	EXPECT_EQ(book.on_ancestors(NAMER, line_id(1000), run, 0, held.parents()), 0u);
	EXPECT_EQ(book.waiting(), 0u);

	book.on_ancestors_sent(NAMER, line_id(1000), 100, 0);
	EXPECT_EQ(book.on_ancestors(NAMER, line_id(1000), run, 0, held.parents()), 0u);
	EXPECT_EQ(book.waiting(), 100u);
	EXPECT_EQ(book.frontier_namer(), NAMER);

	// Highest first, and no more than the start credit on its way before any proof.
	uint32_t sent = 0;
	std::vector<uint64_t> keys;
	while (book.has_credit(NAMER) && book.next_waiting(key, e)) {
		EXPECT_EQ(e->id, line_id(999 - sent));
		EXPECT_EQ(book.height_of(*e), 999u - sent);
		EXPECT_EQ(e->parent, line_id(998 - sent));
		book.on_sent(key, e->id, NAMER, 0);
		keys.push_back(key);
		++sent;
	}
	EXPECT_EQ(sent, P2PDownload::START_CREDIT);
	EXPECT_EQ(book.held(), sent + 1);

	// Two proofs: four more may go.
	for (uint32_t i = 0; i < 2; ++i) {
		EXPECT_EQ(book.on_answer(keys[i], NAMER, false), 0u);
		const P2PDownload::Arrival a = book.check_arrival(keys[i], 999 - i, line_id(998 - i), 0, held.heights());
		EXPECT_EQ(a.false_namer, 0u);
		EXPECT_TRUE(a.height_liars.empty());
		book.on_processing(keys[i], line_id(999 - i));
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

	// A share with another parent than the run said: the namer lied.
	const P2PDownload::Arrival lied = book.check_arrival(keys[3], 996, line_id(12345), 0, held.heights());
	EXPECT_EQ(lied.false_namer, NAMER);
	EXPECT_TRUE(lied.height_liars.empty());

	// Runs refused at once: a first id that is not the parent of the held share asked about; a zero id.
	P2PDownload other;
	held.add(line_id(50), 50, line_id(49));
	other.start_walk(line_id(50), 51, 0, 2000, 0, 0);
	other.on_ancestors_sent(NAMER, line_id(50), 10, 0);
	EXPECT_EQ(other.on_ancestors(NAMER, line_id(50), { line_id(77) }, 0, held.parents()), NAMER);
	P2PDownload zero;
	zero.start_walk(line_id(60), 61, 0, 2000, 0, 0);
	zero.on_ancestors_sent(NAMER, line_id(60), 10, 0);
	EXPECT_EQ(zero.on_ancestors(NAMER, line_id(60), { line_id(59), hash() }, 0, held.parents()), NAMER);

	// A run that reaches a held share: the walk ends there, with what came before it waiting (and the start share's
	// parent).
	P2PDownload joins;
	held.add(line_id(195), 195, line_id(194));
	joins.start_walk(line_id(200), 201, 0, 2000, 0, 0);
	joins.on_ancestors_sent(NAMER, line_id(200), 10, 0);
	EXPECT_EQ(joins.on_ancestors(NAMER, line_id(200), { line_id(199), line_id(198), line_id(197), line_id(196), line_id(195), line_id(194) }, 0,
		held.parents()), 0u);
	EXPECT_EQ(joins.waiting(), 1u + 4u);
	EXPECT_FALSE(joins.walk_live());
	EXPECT_FALSE(joins.wants_ancestors(frontier, height, count));

	// The namer leaves: the ids only it named go, and the walk with it.
	book.on_connection_gone(NAMER);
	EXPECT_FALSE(book.walk_live());
	EXPECT_EQ(book.waiting() > 0 ? book.next_waiting(key, e) : false, false);
}

// A run names ids, not heights: the walk counts heights down from the share it started from, whose height is its
// sender's word. The walk starts from a share at 501 in truth (its parent P is at 500) that claims another height, or
// from a line of M's own down to P; the honest H names and serves the parent line below P. H's shares come at their own
// heights: no word of H's is false, whatever the walk counted. The pair of shares where the heights break shows the
// lie when both are in. The start share's sender pays only if it vouched for the share (start_walk gets it only then:
// sent unasked, or as its tip); from the cache, or sent because the node asked, it blames nobody. A share that lies
// and comes last is refused, sent by M because the node asked for it: that blames nobody either. The walk's heights
// follow the shares from there (which peers may serve them; where the walk goes on to, past the genesis a low start
// made it see).
TEST(P2PDownloadBook, HeightsAreTheStartSharesWordAndOnlyAVouchingSenderPays)
{
	const uint64_t M = 7, H = 3, DEPTH = 138;
	struct Row
	{
		const char* name;
		uint64_t start;        // the height the start share claims
		uint64_t sender;       // who vouched for the start share (0: nobody)
		uint64_t p;            // the height P claims (500 when the lie is the start share's)
		bool p_first;          // P comes before the shares H serves
		bool p_refused;        // P is the share found lying, when it comes
		uint64_t blamed;       // the peer the lie is held against (0: nobody)
		uint64_t walk_on_at;   // where the walk asks on from after the lie shows (0: nothing more to walk)
	};
	const Row rows[] = {
		{ "start share too high, vouched for", 511, M, 500, false, false, M, 0 },
		{ "start share too low, vouched for", 10, M, 500, false, false, M, 491 },
		{ "start share too high, from the cache", 511, 0, 500, false, false, 0, 0 },
		{ "start share too low, from the cache", 10, 0, 500, false, false, 0, 491 },
		{ "M's line too high, P first", 511, M, 510, true, false, 0, 0 },
		{ "M's line too high, P last", 511, M, 510, false, true, 0, 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		HeldShares held;
		P2PDownload book;
		book.start_walk(line_id(500), r.start, r.sender, DEPTH, 0, 0);

		hash frontier;
		uint64_t height = 0;
		uint32_t count = 0;
		ASSERT_TRUE(book.wants_ancestors(frontier, height, count));
		EXPECT_EQ(height, r.start - 1) << "counted from the start share's word";
		book.on_ancestors_sent(H, line_id(500), count, 0);
		std::vector<hash> run;
		for (uint64_t i = 0; i < count; ++i) run.push_back(line_id(499 - i));
		ASSERT_EQ(book.on_ancestors(H, line_id(500), run, 0, held.parents()), 0u);

		uint64_t key;
		const P2PDownload::Entry* e;
		ASSERT_TRUE(book.next_waiting(key, e));
		ASSERT_EQ(e->id, line_id(500));
		const uint64_t p_key = key;
		auto p_comes = [&]() {
			book.on_sent(p_key, line_id(500), M, 0);
			EXPECT_EQ(book.on_answer(p_key, M, false), 0u);
			const P2PDownload::Arrival a = book.check_arrival(p_key, r.p, line_id(499), 0, held.heights());
			if (!a.share_lied) book.on_processing(p_key, line_id(500));
			return a;
		};

		P2PDownload::Arrival p_arrival;
		if (r.p_first) p_arrival = p_comes();
		std::vector<P2PDownload::Arrival> h_arrivals;
		for (int i = 0; i < 5; ++i) {
			ASSERT_TRUE(book.next_waiting(key, e));
			const uint64_t h = 499 - i;
			ASSERT_EQ(e->id, line_id(h));
			book.on_sent(key, e->id, H, 0);
			EXPECT_EQ(book.on_answer(key, H, false), 0u);
			h_arrivals.push_back(book.check_arrival(key, h, line_id(h - 1), 0, held.heights()));
			book.on_processing(key, e->id);
		}
		if (!r.p_first) p_arrival = p_comes();

		// H paid nothing; its word proved true on every share.
		EXPECT_EQ(book.proven(H), 5u);
		// The lie shows where the heights break: at H's first share when P came first, else at P.
		const P2PDownload::Arrival& found = r.p_first ? h_arrivals[0] : p_arrival;
		EXPECT_EQ(found.height_liars, r.blamed ? std::vector<uint64_t>{ r.blamed } : std::vector<uint64_t>{});
		EXPECT_EQ(found.false_namer, 0u);
		EXPECT_EQ(found.share_lied, r.p_refused);
		EXPECT_EQ(book.find(p_key) == nullptr, r.p_refused) << "a refused share is dropped";
		EXPECT_EQ(book.refused(p_key), r.p_refused);
		const P2PDownload::Arrival& other = r.p_first ? p_arrival : h_arrivals[0];
		EXPECT_TRUE(other.height_liars.empty());
		EXPECT_EQ(other.false_namer, 0u);
		EXPECT_FALSE(other.share_lied);
		for (size_t i = 1; i < h_arrivals.size(); ++i) {
			EXPECT_TRUE(h_arrivals[i].height_liars.empty()) << i;
			EXPECT_EQ(h_arrivals[i].false_namer, 0u) << i;
			EXPECT_FALSE(h_arrivals[i].share_lied) << i;
		}

		// The ids still waiting are asked for at their own heights now.
		ASSERT_TRUE(book.next_waiting(key, e));
		EXPECT_EQ(e->id, line_id(494));
		EXPECT_EQ(book.height_of(*e), 494u);
		book.put_back(key);
		EXPECT_EQ(book.wants_ancestors(frontier, height, count), r.walk_on_at != 0);
		if (r.walk_on_at) {
			EXPECT_EQ(frontier, line_id(r.walk_on_at));
			EXPECT_EQ(height, r.walk_on_at);
		}
	}
}

// A share whose height is not its parent's + 1 is refused: its id is the hash of its content, so every peer would
// serve the same lie. No path asks for it again (a request, a wanted relative, a walk from its child, a run that names
// it, which ends the walk and blames nobody), and one that comes again vouched for (unasked, or as a tip) is known to
// lie. A share vouched for is judged by its parent's height where that came or is held. At most 2,048 refused ids are
// kept, the oldest going first.
TEST(P2PDownloadBook, ALyingShareIsAskedForByNoPathAgain)
{
	const uint64_t T = P2PDownload::REQUEST_TIMEOUT_MS;
	const uint64_t STALL = P2PDownload::WALK_STALL_MS;
	HeldShares held;
	held.add(line_id(499), 499, line_id(498));
	const uint64_t p_key = siphash_hash(line_id(500));

	P2PDownload book;
	ASSERT_TRUE(book.want(line_id(500), 0));
	book.on_sent(p_key, line_id(500), 4, 0);
	EXPECT_EQ(book.on_answer(p_key, 4, false), 0u);
	const P2PDownload::Arrival a = book.check_arrival(p_key, 510, line_id(499), 0, held.heights());
	EXPECT_TRUE(a.share_lied);
	EXPECT_TRUE(a.height_liars.empty());
	EXPECT_EQ(a.false_namer, 0u);
	EXPECT_EQ(book.entries(), 0u);
	EXPECT_EQ(book.held(), 0u);

	EXPECT_FALSE(book.can_request(p_key, 10 * T));
	EXPECT_FALSE(book.want(line_id(500), 0));
	book.start_walk(line_id(500), 511, 9, 138, 0, 0);
	EXPECT_FALSE(book.walk_live()) << "a walk from the lying share's child";
	EXPECT_TRUE(book.check_vouched(p_key, 500, line_id(499), held.heights())) << "refused before, whatever it says now";

	// A run that names it: the walk ends there; the ids above it wait as any, the lying share does not.
	book.start_walk(line_id(503), 504, 0, 138, 0, STALL);
	ASSERT_TRUE(book.walk_live());
	book.on_ancestors_sent(3, line_id(503), 10, STALL);
	EXPECT_EQ(book.on_ancestors(3, line_id(503), { line_id(502), line_id(501), line_id(500), line_id(499) }, STALL, held.parents()), 0u);
	EXPECT_FALSE(book.walk_live());
	std::vector<hash> waiting;
	uint64_t key;
	const P2PDownload::Entry* e;
	while (book.next_waiting(key, e)) waiting.push_back(e->id);
	EXPECT_EQ(waiting, (std::vector<hash>{ line_id(503), line_id(502), line_id(501) }));

	// Vouched for: judged against its parent that came or is held; a parent unknown shows nothing.
	struct Row
	{
		const char* name;
		uint64_t parent;
		uint64_t height;
		bool lies;
	};
	const Row rows[] = {
		{ "fits a held parent", 499, 500, false },
		{ "ten above a held parent", 499, 510, true },
		{ "below a held parent", 499, 499, true },
		{ "parent unknown", 700, 900, false },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		P2PDownload fresh;
		const uint64_t k = siphash_hash(line_id(r.height + 5000));
		EXPECT_EQ(fresh.check_vouched(k, r.height, line_id(r.parent), held.heights()), r.lies);
		EXPECT_EQ(fresh.can_request(k, 0), !r.lies);
	}
	{
		// A parent that came (being checked) counts as one held.
		P2PDownload fresh;
		const uint64_t parent_key = siphash_hash(line_id(800));
		fresh.on_sent(parent_key, line_id(800), 4, 0);
		fresh.on_answer(parent_key, 4, false);
		EXPECT_FALSE(fresh.check_arrival(parent_key, 800, line_id(799), 0, held.heights()).share_lied);
		fresh.on_processing(parent_key, line_id(800));
		EXPECT_TRUE(fresh.check_vouched(siphash_hash(line_id(801)), 805, line_id(800), held.heights()));
		EXPECT_FALSE(fresh.check_vouched(siphash_hash(line_id(802)), 801, line_id(800), held.heights()));
	}

	// The bound: 2,048 refused ids, the oldest forgotten first.
	const uint64_t first = siphash_hash(line_id(100000));
	for (uint64_t i = 0; i <= P2PDownload::MAX_WAITING; ++i) {
		ASSERT_TRUE(book.check_vouched(siphash_hash(line_id(100000 + i)), 510, line_id(499), held.heights()));
	}
	EXPECT_TRUE(book.can_request(first, 0));
	EXPECT_FALSE(book.can_request(siphash_hash(line_id(100001)), 0));
	EXPECT_FALSE(book.can_request(siphash_hash(line_id(100000 + P2PDownload::MAX_WAITING)), 0));
}

// Where a walk stopped keeps later walks from going below it only once the start share's height has held: a share
// that claims a height far above the truth, whose parent never comes, does not stop the next walk.
TEST(P2PDownloadBook, OnlyAHeightThatHeldKeepsLaterWalksAbove)
{
	const uint64_t STALL = P2PDownload::WALK_STALL_MS;
	const HeldShares none;
	P2PDownload book;
	book.start_walk(line_id(5000), 1000000, 7, 138, 0, 0);
	book.expire(STALL);
	EXPECT_FALSE(book.walk_live());
	book.start_walk(line_id(500), 501, 3, 138, 0, STALL);
	EXPECT_TRUE(book.walk_live()) << "refused below a stop nothing showed";

	// Its parent comes at the height it gave: below this walk's stop (363) no walk starts; above it one does.
	const uint64_t p = siphash_hash(line_id(500));
	EXPECT_TRUE(book.check_arrival(p, 500, line_id(499), STALL, none.heights()).height_liars.empty());
	book.expire(3 * STALL);
	book.start_walk(line_id(300), 301, 3, 138, 0, 3 * STALL);
	EXPECT_FALSE(book.walk_live());
	book.start_walk(line_id(600), 601, 3, 138, 0, 3 * STALL);
	EXPECT_TRUE(book.walk_live());
}

// A request not answered in 10 s is given up, and not a moment before: a walk share goes back to the front of the
// line for another peer, and the ancestor request may go to another peer.
TEST(P2PDownloadBook, UnansweredWalkRequestsAreGivenUpAfterTenSeconds)
{
	const uint64_t T = 10000;
	P2PDownload book;
	book.start_walk(line_id(500), 501, 0, 138, 0, 0);

	hash frontier;
	uint64_t height = 0;
	uint32_t count = 0;
	ASSERT_TRUE(book.wants_ancestors(frontier, height, count));
	book.on_ancestors_sent(3, frontier, count, 1000);
	uint64_t key;
	const P2PDownload::Entry* e;
	ASSERT_TRUE(book.next_waiting(key, e));
	const uint64_t share = key;
	book.on_sent(share, e->id, 4, 1000);
	EXPECT_EQ(book.held(), 1u);

	book.expire(1000 + T - 1);
	EXPECT_FALSE(book.wants_ancestors(frontier, height, count)) << "the ancestor request is still on its way";
	EXPECT_FALSE(book.next_waiting(key, e)) << "the share is still on its way";
	EXPECT_FALSE(book.can_request(share, 1000 + T - 1));
	EXPECT_TRUE(book.take_given_up().empty());

	book.expire(1000 + T);
	EXPECT_TRUE(book.wants_ancestors(frontier, height, count));
	ASSERT_TRUE(book.next_waiting(key, e));
	EXPECT_EQ(key, share);
	EXPECT_EQ(book.held(), 0u);
	EXPECT_TRUE(book.can_request(share, 1000 + T));
	// Each given-up request is a failure in its peer's serve record, counted once.
	std::vector<uint64_t> given_up = book.take_given_up();
	std::sort(given_up.begin(), given_up.end());
	EXPECT_EQ(given_up, (std::vector<uint64_t>{ 3, 4 }));
	EXPECT_TRUE(book.take_given_up().empty());
}

// Whom the paths ask. A peer's serve record ranks it: those that served more than they failed first, then those not
// asked yet (or even), then those that failed more; then, where the path goes by load, fewer requests pending and a
// known lower ping; among equals the first from where the path starts (the periodic download starts at random). A
// peer that answered a share empty (a BLOCK_RESPONSE without it, late or not; a BLOCK_ANCESTORS that names nothing
// about it) is not asked for it again while it is remembered (the last 8 of a share); when every peer did, nobody is
// asked. An empty ancestors answer leaves the walk to the next peer; 8 in a row end it, an answer that names ids
// starts the count again.
TEST(P2PDownloadBook, APeerThatAnsweredEmptyIsNotAskedAgainAndTheBestServedComeFirst)
{
	struct Rank
	{
		uint32_t served, failed, rank;
	};
	const Rank ranks[] = { { 0, 0, 1 }, { 1, 0, 0 }, { 0, 1, 2 }, { 5, 5, 1 }, { 6, 5, 0 }, { 5, 6, 2 }, { 1000, 999, 0 } };
	for (const Rank& r : ranks) EXPECT_EQ(P2PDownload::serve_rank(r.served, r.failed), r.rank) << r.served << '/' << r.failed;

	// token, served, failed, pending, ping
	const std::vector<P2PDownload::Peer> peers = {
		{ 1, 0, 0, 0, 30 },   // not asked yet, idle, slower
		{ 2, 1, 4, 0, 0 },    // failed more than it served: idle and fastest, still last
		{ 3, 40, 2, 20, 50 }, // served best, busy
		{ 4, 2, 2, 0, 10 },   // as much as it failed, idle, faster than 1
		{ 5, 9, 0, 3, -1 },   // served, less busy than 3
	};
	hash x;
	x.h[0] = 0x42;
	const uint64_t kx = siphash_hash(x);
	auto order = [&](const P2PDownload& book, bool by_load, size_t start) {
		std::vector<uint64_t> r;
		std::vector<bool> taken(peers.size(), false);
		for (size_t i; (i = book.pick(kx, peers, by_load, start, [&](size_t j) { return !taken[j]; })) != SIZE_MAX;) {
			taken[i] = true;
			r.push_back(peers[i].token);
		}
		return r;
	};
	P2PDownload book;
	EXPECT_EQ(order(book, true, 0), (std::vector<uint64_t>{ 5, 3, 4, 1, 2 }));
	EXPECT_EQ(order(book, true, 3), (std::vector<uint64_t>{ 5, 3, 4, 1, 2 })) << "the load decides before the start";
	EXPECT_EQ(order(book, false, 0), (std::vector<uint64_t>{ 3, 5, 1, 4, 2 }));
	EXPECT_EQ(order(book, false, 3), (std::vector<uint64_t>{ 5, 3, 4, 1, 2 }));
	EXPECT_EQ(order(book, false, 4), (std::vector<uint64_t>{ 5, 3, 1, 4, 2 }));

	// An empty answer: that peer is not asked for the share again, the others are, in their order. An answer with the
	// share, or an empty one for another share, changes nothing for it.
	hash y;
	y.h[0] = 0x43;
	const uint64_t ky = siphash_hash(y);
	book.on_sent(ky, y, 5, 0);
	EXPECT_EQ(book.on_answer(ky, 5, true), 0u);
	book.on_sent(kx, x, 3, 0);
	EXPECT_EQ(book.on_answer(kx, 3, false), 0u);
	EXPECT_FALSE(book.declined(kx, 3));
	EXPECT_EQ(order(book, true, 0), (std::vector<uint64_t>{ 5, 3, 4, 1, 2 }));
	book.on_sent(kx, x, 5, 0);
	EXPECT_EQ(book.on_answer(kx, 5, true), 0u);
	EXPECT_TRUE(book.declined(kx, 5));
	EXPECT_EQ(order(book, true, 0), (std::vector<uint64_t>{ 3, 4, 1, 2 }));
	// Late, after its request was given up: it says the same.
	book.on_sent(kx, x, 3, 0);
	book.expire(P2PDownload::REQUEST_TIMEOUT_MS);
	EXPECT_EQ(book.take_given_up(), (std::vector<uint64_t>{ 3 }));
	EXPECT_EQ(book.on_answer(kx, 3, true), 0u);
	EXPECT_EQ(order(book, true, 0), (std::vector<uint64_t>{ 4, 1, 2 }));
	for (uint64_t t : { 4, 1, 2 }) {
		book.on_sent(kx, x, t, 0);
		EXPECT_EQ(book.on_answer(kx, t, true), 0u);
	}
	EXPECT_TRUE(order(book, true, 0).empty()) << "every peer answered it empty: nobody is asked";
	// The last 8 are remembered: a crowd costs no more than that, and the oldest may be asked again.
	for (uint64_t t = 100; t < 100 + P2PDownload::MAX_DECLINERS - 4; ++t) {
		book.on_sent(kx, x, t, 0);
		book.on_answer(kx, t, true);
	}
	EXPECT_EQ(order(book, true, 0), (std::vector<uint64_t>{ 5 }));
	EXPECT_FALSE(book.declined(ky, 3)) << "another share";

	// The walk: a BLOCK_ANCESTORS that names nothing about the frontier is an empty answer for its ancestors, and the
	// next peer is asked; an answer naming ids starts the count again; 8 in a row end the walk. The peer may still be
	// asked for the share itself: one whose chain starts there holds it and names nothing below it.
	HeldShares held;
	P2PDownload walk;
	walk.start_walk(line_id(1000), 1001, 0, 2000, 0, 0);
	hash frontier;
	uint64_t height = 0;
	uint32_t count = 0;
	uint64_t token = 10;
	for (uint32_t i = 0; i + 1 < P2PDownload::MAX_DECLINERS; ++i, ++token) {
		ASSERT_TRUE(walk.wants_ancestors(frontier, height, count)) << i;
		walk.on_ancestors_sent(token, frontier, count, 0);
		EXPECT_EQ(walk.on_ancestors(token, frontier, {}, 0, held.parents()), 0u);
		EXPECT_TRUE(walk.declined_ancestors(line_id(1000), token));
		EXPECT_FALSE(walk.declined(siphash_hash(line_id(1000)), token));
	}
	ASSERT_TRUE(walk.wants_ancestors(frontier, height, count));
	walk.on_ancestors_sent(token, frontier, 2, 0);
	EXPECT_EQ(walk.on_ancestors(token, frontier, { line_id(999), line_id(998) }, 0, held.parents()), 0u);
	EXPECT_EQ(walk.frontier_namer(), token);
	for (uint32_t i = 0; i < P2PDownload::MAX_DECLINERS; ++i) {
		ASSERT_TRUE(walk.walk_live()) << i;
		ASSERT_TRUE(walk.wants_ancestors(frontier, height, count)) << i;
		EXPECT_EQ(frontier, line_id(998));
		walk.on_ancestors_sent(++token, frontier, count, 0);
		EXPECT_EQ(walk.on_ancestors(token, frontier, {}, 0, held.parents()), 0u);
	}
	EXPECT_FALSE(walk.walk_live());
}

// The walk holds no more than its bounds: 128 walk shares on their way or being checked at once (one checked makes
// room for the next); 2,048 ids waiting: a run that comes when the line is nearly full adds only what fits and ends
// the walk, and a wanted share finds no room; 2,048 heights of shares whose parent is still to come, the oldest
// going first.
TEST(P2PDownloadBook, WalkHoldsNoMoreThanItsBounds)
{
	{
		P2PDownload book;
		for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(book.want(line_id(10000 + i), 0));
		uint64_t key;
		const P2PDownload::Entry* e;
		std::vector<uint64_t> keys;
		while (book.has_room() && book.next_waiting(key, e)) {
			book.on_sent(key, e->id, 1 + keys.size() % 8, 0);
			keys.push_back(key);
		}
		EXPECT_EQ(keys.size(), 128u);
		EXPECT_EQ(book.held(), 128u);
		// Answered and being checked: still held.
		EXPECT_EQ(book.on_answer(keys[0], 1, false), 0u);
		book.on_processing(keys[0], line_id(10000));
		EXPECT_FALSE(book.has_room());
		book.on_done(keys[0]);
		EXPECT_TRUE(book.has_room());
	}
	{
		P2PDownload book;
		book.start_walk(line_id(5000), 5001, 0, 4000, 0, 0);
		hash frontier;
		uint64_t height = 0;
		uint32_t count = 0;
		ASSERT_TRUE(book.wants_ancestors(frontier, height, count));
		ASSERT_EQ(count, 512u);
		book.on_ancestors_sent(3, frontier, count, 0);
		// Meanwhile the relatives of other shares fill the line to 100 short of its bound.
		for (uint64_t i = book.waiting(); i < 2048 - 100; ++i) ASSERT_TRUE(book.want(line_id(100000 + i), 0));
		std::vector<hash> run;
		for (uint64_t i = 0; i < count; ++i) run.push_back(line_id(4999 - i));
		const HeldShares none;
		EXPECT_EQ(book.on_ancestors(3, frontier, run, 0, none.parents()), 0u);
		EXPECT_EQ(book.waiting(), 2048u);
		EXPECT_FALSE(book.walk_live());
		EXPECT_FALSE(book.want(line_id(99), 0));
		EXPECT_EQ(book.waiting(), 2048u);
	}
	{
		// Each walk keeps the height of the share it started from for its parent; a walk goes quiet and the next one
		// starts, and no parent ever comes.
		P2PDownload book;
		const uint64_t walks = 2048 + 10;
		auto start_height = [](uint64_t k) { return 1000 + 10 * k; };
		for (uint64_t k = 0; k < walks; ++k) {
			book.start_walk(line_id(start_height(k) - 1), start_height(k), k + 1, 5, 0, k * P2PDownload::WALK_STALL_MS);
		}
		EXPECT_EQ(book.heights_kept(), 2048u);
		// The first walk's start share is forgotten: its parent shows no lie; the last one's still does.
		const HeldShares none;
		auto parent_comes = [&](uint64_t k) {
			const hash parent = line_id(start_height(k) - 1);
			return book.check_arrival(siphash_hash(parent), 5, line_id(4), k * P2PDownload::WALK_STALL_MS, none.heights()).height_liars;
		};
		EXPECT_TRUE(parent_comes(0).empty());
		EXPECT_EQ(parent_comes(walks - 1), std::vector<uint64_t>{ walks });
	}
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

// A new node linked to one honest node and to a crowd of peers that serve nothing, as a live run found them: each
// fake peer answers the tip request with a real share three heights below the top (so it shows a height that lets it
// be asked for nearly the whole line), every BLOCK_REQUEST empty and every BLOCK_ANCESTORS_REQUEST with no ids. Half
// the crowd links before the node dials the honest node, half right after (the newest links come first where ties
// go by the order of the connections), and the honest node is 40 ms away while the crowd answers at once (it looks
// faster). The node holds the honest node's tip verified within a few seconds, as without the crowd; no fake peer is
// asked again for a share, or for the ancestors of one, that it answered empty.
TEST(P2PCatchUp, ACrowdThatServesNothingDoesNotStarveTheCatchUp)
{
	Node a;
	ChainBuilder builder(a);
	grow_recent_chain(a, builder, 300);
	const std::vector<const PoolBlock*> line = parent_line(*a.chain);
	const PoolBlock& shown = *line[3];
	a.start();

	// A fake peer past its handshake, answering on its own thread until it is destroyed.
	struct Fake
	{
		Fake(const hash& consensus_id, uint64_t peer_id) : peer(consensus_id, peer_id) {}
		~Fake()
		{
			stop = true;
			if (thread.joinable()) thread.join();
		}
		P2PTestPeer peer;
		// Its BLOCK_REQUESTs and BLOCK_ANCESTORS_REQUESTs by id: read once the thread is joined.
		std::map<hash, uint32_t> blocks;
		std::map<hash, uint32_t> ancestors;
		std::atomic<bool> stop{ false };
		std::thread thread;
	};

	struct Row
	{
		const char* name;
		size_t fakes;
	};
	const Row rows[] = { { "alone", 0 }, { "beside 24 peers that serve nothing", 24 } };
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		Node b(&a.host);
		b.start();
		LogCapture log;
		std::vector<std::unique_ptr<Fake>> fakes;
		auto link_fake = [&](size_t i) -> bool {
			fakes.emplace_back(new Fake(b.server->consensus_id(), 7000 + i));
			Fake& f = *fakes.back();
			const std::string source = "127.0.0." + std::to_string(100 + i);
			if (!f.peer.connect(b.port(), source.c_str()) || !f.peer.handshake() || !f.peer.send(p2p_listen_port_message(31000)) ||
				!f.peer.send(block_message(4, full_blob(shown)))) {
				return false;
			}
			f.thread = std::thread([&f]() {
				const std::vector<uint8_t> empty{ 4, 0, 0, 0, 0 };
				while (!f.stop) {
					const Message m = read_message(f.peer, 100);
					bool open = true;
					if (m.id == 0xFF) {
						char c;
						open = (recv(f.peer.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0);
					}
					else if (m.id == 6) {
						open = f.peer.send(version_answer(P2PServer::PROTOCOL_VERSION));
					}
					else if (m.id == 3) {
						++f.blocks[id_of(m.body)];
						open = f.peer.send(empty);
					}
					else if (m.id == 12) {
						++f.ancestors[id_of(m.body)];
						open = f.peer.send(ancestors_message(id_of(m.body), {}));
					}
					if (!open) return;
				}
			});
			return true;
		};

		for (size_t i = 0; i < r.fakes / 2; ++i) ASSERT_TRUE(link_fake(i));
		if (r.fakes) {
			ASSERT_TRUE(wait_until([&]() { return b.chain->block_by_id(shown.m_sidechainId) != nullptr; }, 10000 * TIME_FACTOR));
		}
		P2PRelay relay(a.port(), 20);
		const uint64_t started = wall_ms();
		ASSERT_TRUE(b.server->connect_to("127.0.0.1", relay.port()));
		for (size_t i = r.fakes / 2; i < r.fakes; ++i) ASSERT_TRUE(link_fake(i));

		const bool caught_up = wait_until([&]() { return b.tip_id() == a.tip_id(); }, 10000 * TIME_FACTOR);
		const uint64_t took = wall_ms() - started;
		size_t held = 0;
		{
			ReadLock lock(*b.chain->index_lock());
			held = b.chain->blocks_by_id().size();
		}
		std::cout << "[ " << r.name << " ] " << (caught_up ? "caught up in " : "not caught up in ") << took << " ms, " << held << " shares held"
			<< std::endl;
		EXPECT_TRUE(caught_up) << log.text().substr(0, 20000);
		EXPECT_TRUE(window_of(*b.chain) == window_of(*a.chain));

		uint32_t blocks = 0, ancestors = 0;
		for (const std::unique_ptr<Fake>& f : fakes) {
			f->stop = true;
			f->thread.join();
			for (const auto& it : f->blocks) {
				EXPECT_EQ(it.second, 1u) << "a fake peer asked again for a share it answered empty";
				blocks += it.second;
			}
			for (const auto& it : f->ancestors) {
				EXPECT_EQ(it.second, 1u) << "a fake peer asked again for the ancestors of a share it answered empty";
				ancestors += it.second;
			}
		}
		std::cout << "[ " << r.name << " ] the fake peers were asked for " << blocks << " shares and " << ancestors << " ancestor runs" << std::endl;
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

	// A share the node found invalid is held only so that it is not downloaded again: it is neither named nor served
	// (passed on, it would get this node banned as its sender).
	{
		WriteLock lock(*a.chain->index_lock());
		chain[1]->m_invalid = true;
	}
	std::vector<uint8_t> m(35);
	m[0] = 12;
	memcpy(m.data() + 1, chain[3]->m_sidechainId.h, 32);
	const uint16_t count = 5;
	memcpy(m.data() + 33, &count, 2);
	ASSERT_TRUE(peer.send(m));
	const std::string head = peer.recv(35);
	ASSERT_EQ(head.size(), 35u);
	uint16_t n = 0;
	memcpy(&n, head.data() + 33, 2);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(id_of(peer.recv(32), 0), chain[2]->m_sidechainId);
	std::vector<uint8_t> request{ 3 };
	request.insert(request.end(), chain[1]->m_sidechainId.h, chain[1]->m_sidechainId.h + 32);
	ASSERT_TRUE(peer.send(request));
	EXPECT_EQ(peer.recv(5), std::string("\x04\0\0\0\0", 5));
	EXPECT_TRUE(raw_stays_open(peer.fd(), 50));
}

// A peer of 1.5 that names the parent line falsely: ids nobody holds (it answers them empty), or a real share at
// another place of the line. The node asks for no more than the start credit of its ids, bans it and closes.
TEST(P2PCatchUp, LyingNamerCostsAFewRequestsAndIsBanned)
{
	Node src;
	ChainBuilder builder(src);
	grow_recent_chain(src, builder, 30);
	const std::vector<const PoolBlock*> line = parent_line(*src.chain);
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

// A peer (M) gives an empty node a share that claims a height ten above its parent's; an honest 1.5 node (H) then
// names the parent line below it and serves it truthfully. The walk's heights came from M's share, so the shares H
// serves arrive ten below where the walk counted them: that is no word of H's. The share below M's shows the lie; M
// pays only where it vouched for the share: sent unasked, or as its tip (an honest node sends such shares only once it
// has verified them), not when the node asked for an id M announced (an honest node may hold a share unchecked, its
// parent missing). H stays linked and unbanned, and the node ends with H's chain.
TEST(P2PCatchUp, ALyingHeightCostsOnlyASenderThatVouchedForIt)
{
	Node h;
	ChainBuilder builder(h);
	grow_recent_chain(h, builder, 300);
	const std::vector<const PoolBlock*> line = parent_line(*h.chain);
	// On a share 30 below H's tip, within what H has shown, so that the walk goes to H.
	const PoolBlock& parent = *line[30];
	ShareFactory::Options o;
	o.miner = &builder.f.wallet(5);
	o.timestamp = parent.m_timestamp + 10;
	PoolBlock liar = builder.f.make_share(&parent, o);
	liar.m_sidechainHeight += 10;
	liar.m_sidechainId = liar.calculate_sidechain_id(h.chain->consensus_id().data(), h.chain->consensus_id().size());
	liar.m_mergeMiningRoot = liar.m_sidechainId;
	// H listens on an address the node may ban (127.0.0.1 never is).
	h.start("127.0.0.2");

	enum class Via { Tip, Broadcast, Announced };
	struct Row
	{
		const char* name;
		Via via;
		bool m_pays;
	};
	const Row rows[] = {
		{ "as its tip", Via::Tip, true },
		{ "unasked", Via::Broadcast, true },
		{ "asked for, announced", Via::Announced, false },
	};
	int k = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		Node b(&h.host);
		b.start();
		LogCapture log;
		const std::string source_m = "127.0.0." + std::to_string(40 + k);
		P2PTestPeer m(b.server->consensus_id(), 4040 + k++);
		ASSERT_TRUE(m.connect(b.port(), source_m.c_str()));
		ASSERT_TRUE(m.handshake());
		ASSERT_TRUE(m.send(p2p_listen_port_message(31000)));
		const std::vector<uint8_t> empty{ 4, 0, 0, 0, 0 };
		switch (r.via) {
		case Via::Tip:
			ASSERT_TRUE(m.send(block_message(4, full_blob(liar))));
			break;
		case Via::Broadcast:
			ASSERT_TRUE(m.send(empty));
			ASSERT_TRUE(m.send(block_message(5, full_blob(liar))));
			break;
		case Via::Announced: {
			ASSERT_TRUE(m.send(empty));
			std::vector<uint8_t> notify{ 9 };
			notify.insert(notify.end(), liar.m_sidechainId.h, liar.m_sidechainId.h + HASH_SIZE);
			ASSERT_TRUE(m.send(notify));
			break;
		}
		}

		// M speaks no 1.5 (it is never asked for ancestors) and answers every request empty but one for the share it
		// announced, until it is closed.
		std::atomic<bool> stop{ false };
		std::atomic<bool> closed_m{ false };
		std::thread serve([&]() {
			while (!stop && !closed_m) {
				const Message msg = read_message(m, 200);
				if (msg.id == 0xFF) {
					char c;
					closed_m = (recv(m.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
				}
				else if (msg.id == 6) {
					closed_m = !m.send({ 7, 0 });
				}
				else if (msg.id == 3) {
					const bool announced = (r.via == Via::Announced) && (id_of(msg.body) == liar.m_sidechainId);
					closed_m = !m.send(announced ? block_message(4, full_blob(liar)) : empty);
				}
			}
		});
		const bool walking = wait_until([&]() {
			bool live = false;
			b.server->on_loop([&]() { live = b.server->download_book().walk_live(); });
			return live && b.chain->block_by_id(liar.m_sidechainId);
		}, 10000 * TIME_FACTOR);

		const bool dialled = walking && b.server->connect_to("127.0.0.2", h.port());
		// Ends early when H is banned: then the node cannot catch up.
		const bool caught_up = dialled && wait_until([&]() {
			bool idle = false;
			b.server->on_loop([&]() { idle = (b.server->download_book().entries() == 0); });
			return (idle && (b.tip_id() == h.tip_id())) || b.server->is_banned(false, ipv4("127.0.0.2"));
		}, 60000 * TIME_FACTOR) && (b.tip_id() == h.tip_id());
		const bool closed = r.m_pays && wait_until([&]() { return closed_m.load(); }, 5000 * TIME_FACTOR);
		stop = true;
		serve.join();

		ASSERT_TRUE(walking) << log.text().substr(0, 20000);
		ASSERT_TRUE(dialled);
		EXPECT_TRUE(caught_up) << log.text().substr(0, 20000);
		EXPECT_EQ(closed, r.m_pays) << "the liar stays linked";
		EXPECT_EQ(b.server->is_banned(false, ipv4(source_m.c_str())), r.m_pays);
		EXPECT_FALSE(b.server->is_banned(false, ipv4("127.0.0.2")));
		auto linked = [&](const std::string& addr) {
			bool found = false;
			b.server->on_loop([&]() {
				for (const P2PClient* c : b.server->clients()) {
					found = found || ((std::string(c->m_addrString).rfind(addr + ":", 0) == 0) && !c->m_isClosing);
				}
			});
			return found;
		};
		EXPECT_TRUE(linked("127.0.0.2")) << "the honest namer was closed";
		EXPECT_EQ(linked(source_m), !r.m_pays);
		EXPECT_EQ(log.count(" is not where its namer put it on the parent line"), 0u) << log.text().substr(0, 20000);
		EXPECT_TRUE(window_of(*b.chain) == window_of(*h.chain));
	}
}

// A relay H holds a share L unchecked (L's parent is missing there) that claims a height ten above its parent P, which
// the node holds; a peer broadcasts L's child and leaves, and the node asks H for L. H could not have known: it stays
// linked and unbanned. L is dropped and not asked for again, neither on the next look for missing relatives nor when
// H announces it. Peers that vouch for L themselves, unasked or as their tip, are banned and closed.
TEST(P2PCatchUp, ALyingShareAskedForIsDroppedAndItsRelayStays)
{
	Node b;
	ChainBuilder builder(b);
	grow_recent_chain(b, builder, 40);
	const PoolBlock p = *b.chain->chain_tip();
	const std::vector<uint8_t>& consensus = b.chain->consensus_id();
	auto remake = [&](PoolBlock& x) {
		x.m_sidechainId = x.calculate_sidechain_id(consensus.data(), consensus.size());
		x.m_mergeMiningRoot = x.m_sidechainId;
	};
	ShareFactory::Options o;
	o.miner = &builder.f.wallet(5);
	o.timestamp = p.m_timestamp + 10;
	PoolBlock l = builder.f.make_share(&p, o);
	l.m_sidechainHeight += 10;
	remake(l);
	o.timestamp += 10;
	PoolBlock child = builder.f.make_share(&p, o);
	child.m_parent = l.m_sidechainId;
	child.m_sidechainHeight = l.m_sidechainHeight + 1;
	remake(child);
	b.start();
	LogCapture log;

	auto connect = [&](P2PTestPeer& peer, const char* source) {
		return peer.connect(b.port(), source) && peer.handshake() && peer.send(p2p_listen_port_message(31000));
	};
	const std::vector<uint8_t> empty{ 4, 0, 0, 0, 0 };

	// H answers the tip request empty (it holds nothing verified), serves L, and nothing else.
	P2PTestPeer h(b.server->consensus_id(), 6060);
	ASSERT_TRUE(connect(h, "127.0.0.60"));
	ASSERT_TRUE(h.send(empty));
	uint32_t l_requests = 0;
	// H's side until `done` says so; false when the node closes H or time runs out.
	auto serve_h = [&](const std::function<bool(const Message&)>& done) {
		const uint64_t deadline = wall_ms() + 15000 * TIME_FACTOR;
		while (wall_ms() < deadline) {
			const Message m = read_message(h, 200);
			if (m.id == 0xFF) {
				char c;
				if (recv(h.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
				continue;
			}
			if (m.id == 6) {
				if (!h.send({ 7, 0 })) return false;
			}
			else if (m.id == 3) {
				const bool is_l = id_of(m.body) == l.m_sidechainId;
				l_requests += is_l ? 1 : 0;
				if (!h.send(is_l ? block_message(4, full_blob(l)) : empty)) return false;
			}
			if (done(m)) return true;
		}
		return false;
	};

	{
		P2PTestPeer x(b.server->consensus_id(), 5959);
		ASSERT_TRUE(connect(x, "127.0.0.59"));
		ASSERT_TRUE(x.send(empty));
		ASSERT_TRUE(x.send(block_message(5, full_blob(child))));
		ASSERT_TRUE(wait_until([&]() { return b.chain->block_by_id(child.m_sidechainId) != nullptr; }, 10000 * TIME_FACTOR));
	}

	// The node asks H for L (the walk's first share, or the missing parent on the timer's next look).
	ASSERT_TRUE(serve_h([&](const Message&) { return l_requests == 1; })) << log.text().substr(0, 20000);
	ASSERT_TRUE(log.wait_for("), whose height is not its parent's + 1: dropped", 10000 * TIME_FACTOR)) << log.text().substr(0, 20000);

	// Asked for no more: neither when the node looks for missing relatives nor when H announces L. The answer to H's
	// own request comes after anything these made the node send.
	b.server->on_loop([&]() { b.server->download_missing_blocks(); });
	std::vector<uint8_t> notify{ 9 };
	notify.insert(notify.end(), l.m_sidechainId.h, l.m_sidechainId.h + HASH_SIZE);
	ASSERT_TRUE(h.send(notify));
	std::vector<uint8_t> request{ 3 };
	request.insert(request.end(), p.m_sidechainId.h, p.m_sidechainId.h + HASH_SIZE);
	ASSERT_TRUE(h.send(request));
	EXPECT_TRUE(serve_h([](const Message& m) { return m.id == 4; })) << "H was closed";
	EXPECT_EQ(l_requests, 1u);
	EXPECT_EQ(b.chain->block_by_id(l.m_sidechainId), nullptr);

	// Peers that vouch for L: unasked, or as the answer to the tip request.
	struct Voucher
	{
		const char* source;
		bool as_tip;
	};
	const Voucher vouchers[] = { { "127.0.0.61", false }, { "127.0.0.62", true } };
	for (const Voucher& v : vouchers) {
		SCOPED_TRACE(v.source);
		P2PTestPeer y(b.server->consensus_id(), v.as_tip ? 6262 : 6161);
		ASSERT_TRUE(connect(y, v.source));
		if (!v.as_tip) {
			ASSERT_TRUE(y.send(empty));
		}
		ASSERT_TRUE(y.send(block_message(v.as_tip ? 4 : 5, full_blob(l))));
		EXPECT_TRUE(y.wait_closed());
		EXPECT_TRUE(wait_until([&]() { return b.server->is_banned(false, ipv4(v.source)); }, 5000));
	}
	EXPECT_TRUE(log.wait_for(") unasked, whose height is not its parent's + 1")) << log.text().substr(0, 20000);
	EXPECT_TRUE(log.wait_for(") as its tip, whose height is not its parent's + 1")) << log.text().substr(0, 20000);

	EXPECT_FALSE(b.server->is_banned(false, ipv4("127.0.0.60")));
	bool h_linked = false;
	b.server->on_loop([&]() {
		for (const P2PClient* c : b.server->clients()) {
			h_linked = h_linked || ((std::string(c->m_addrString).rfind("127.0.0.60:", 0) == 0) && !c->m_isClosing);
		}
	});
	EXPECT_TRUE(h_linked) << log.text().substr(0, 20000);
	EXPECT_EQ(b.chain->block_by_id(l.m_sidechainId), nullptr);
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

// The book of share downloads. Every share the node asks a peer for is entered here when the request is written and
// stays until the share has been checked and entered in the side chain or refused (or the request is given up after a
// timeout, or its peer leaves): so each share is asked for once, whichever path wants it (announcements, the relatives
// of a new share, the periodic download, the walk below) and however long the check takes.
//
// The walk: while a node catches up, a peer of protocol 1.5 or higher names a run of ancestor ids of the deepest share
// known on the line (BLOCK_ANCESTORS), so that many shares can be asked for at once, from every peer that has shown a
// side-chain height at least theirs. What a peer names is its word only, and it is judged by nothing else: each share
// that arrives is checked against the parent the run gave, a namer that lied or that does not serve what it named is
// banned, and until its word has proved true on arrivals a namer's ids are asked for only a few at a time (the
// credit). A run names ids, not heights: the walk counts the heights down from the share it started from, whose own
// height nothing has checked. A share's height is checked against the share right above it on the line once both
// are in (its child claims its parent's height + 1); the one that claims a height its parent does not give lied. Its
// sender pays only where it vouched for the share: an honest node relays unasked (or answers as its tip) only shares
// it verified, but a share the node asked for may be held unchecked there (its parent missing). A share that lied is
// refused: its id is the hash of its content, so every peer would serve the same lie, and nobody is asked for it
// again. The walk's heights then follow the share below the lie: which peers may serve the rest, where the walk stops
// and where genesis is. Memory is bounded: at most MAX_WAITING named ids wait, the node asks for no more ahead than
// MAX_HELD at once, and it keeps at most MAX_WAITING heights of shares that wait for their parent and MAX_WAITING ids
// of refused shares.
//
// Whom to ask: a peer is asked for what it has shown it serves. The book remembers, per share, the few connections
// that answered it empty, and no path asks them for it again; the paths rank the peers they could ask by each one's
// serve record of this node's requests (serve_rank: those that served more than they failed first, those that failed
// more last), then by their own order. A peer costs an attacker nothing, so a crowd that serves nothing must not be
// asked as readily as the peers that serve.
//
// Peers are named by tokens: a number the server gives each connection, never reused. Loop thread only.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorix {

class P2PDownload
{
public:
	// A request not answered for this long is given up: the share may then be asked of another peer.
	static constexpr uint64_t REQUEST_TIMEOUT_MS = 10000;
	// Ids in one BLOCK_ANCESTORS answer at most.
	static constexpr uint32_t MAX_ANCESTORS = 512;
	// Named ids that wait to be asked for; a run is asked for only into this room.
	static constexpr size_t MAX_WAITING = 2048;
	// More of the line is asked for once fewer ids than this wait.
	static constexpr size_t LOW_WATER = 512;
	// Walk shares on their way or being checked at once: the node never asks for more than it will hold.
	static constexpr size_t MAX_HELD = 128;
	// Ids of one namer on their way at once before any of its word proved true; two more for each that did, one less
	// for each it failed to serve. A namer that never proves true costs at most this many requests.
	static constexpr uint32_t START_CREDIT = 8;
	// Named ids a peer may fail to serve (an empty answer from the namer itself); one more is a ban.
	static constexpr uint32_t MAX_UNSERVED = 3;
	// A walk that got no answer naming ids of the line for this long starts again from the next share.
	static constexpr uint64_t WALK_STALL_MS = 3 * REQUEST_TIMEOUT_MS;
	// Connections remembered per share that answered it empty (an empty BLOCK_RESPONSE to a request for it; apart from
	// that, for the walk, a BLOCK_ANCESTORS that names nothing below it): none is asked for it (its ancestors) again.
	// The oldest go, so a crowd costs no more memory than a few peers; at most MAX_WAITING shares are remembered, the
	// oldest going first.
	static constexpr uint32_t MAX_DECLINERS = 8;

	struct Entry
	{
		hash id;
		// Off the walk's line: the side-chain height a peer must have shown to be asked for it. Once the share came:
		// its own height.
		uint64_t height = 0;
		// On the walk's line: how far below the share the walk started from (1: that share's parent); 0: not on it.
		// Its height is the walk's count (height_of), not anybody's word.
		uint64_t depth = 0;
		// Its parent as a run named it (zero when not said), and the connection that named it.
		hash parent;
		uint64_t parent_namer = 0;
		// The connection that named it (0: asked for without anybody's word), and the one it is asked of now.
		uint64_t namer = 0;
		uint64_t asked = 0;
		uint64_t asked_at = 0;
		bool walk = false;
		bool processing = false;
		// The share came: height is its own.
		bool came = false;
		// Another peer did not hold it: only its namer is asked now.
		bool namer_only = false;
	};

	// What an arrival showed: the peer that named this share's parent falsely (0: none); the peers that vouched for a
	// share right above it on a walk's line (the share it started from, sent unasked) which claims a height this share
	// does not give; whether this share claims a height its parent does not give (it is refused; it was asked for, so
	// that is held against nobody).
	struct Arrival
	{
		uint64_t false_namer = 0;
		std::vector<uint64_t> height_liars;
		bool share_lied = false;
	};

	// ---- Whom to ask

	// A peer as the paths that ask see it: its serve record of this node's requests (shares served; requests answered
	// empty or given up after REQUEST_TIMEOUT_MS) and its load.
	struct Peer
	{
		uint64_t token = 0;
		uint32_t served = 0;
		uint32_t failed = 0;
		uint32_t pending = 0;
		int64_t ping_ms = -1;
	};
	// The record's rank, asked first lowest: 0 served more than it failed, 1 as much (a peer not asked yet), 2 failed
	// more than it served. Honest nodes answer empty now and then (a share they pruned or never had): a failure only
	// ranks a peer lower, it bans nobody.
	static uint32_t serve_rank(uint32_t served, uint32_t failed) { return (served > failed) ? 0 : ((served == failed) ? 1 : 2); }
	static uint32_t serve_rank(const Peer& p) { return serve_rank(p.served, p.failed); }
	// Whether a is asked before b: by serve_rank, then (by_load) fewer requests pending, then a known lower ping.
	static bool asked_before(const Peer& a, const Peer& b, bool by_load);
	// The peer to ask for a share (key): of those can_ask(i) allows (shown height, room for requests), not one that
	// answered it empty, the first by asked_before; among equals the first from `start` on. SIZE_MAX: none.
	template<typename CanAsk>
	size_t pick(uint64_t key, const std::vector<Peer>& peers, bool by_load, size_t start, CanAsk&& can_ask) const
	{
		const size_t n = peers.size();
		const Decliners* d = decliners(key);
		size_t best = SIZE_MAX;
		for (size_t i = 0; i < n; ++i) {
			const size_t j = (start + i) % n;
			if (!can_ask(j) || (d && d->has(peers[j].token))) {
				continue;
			}
			if ((best == SIZE_MAX) || asked_before(peers[j], peers[best], by_load)) {
				best = j;
			}
		}
		return best;
	}
	// The connection answered this share empty.
	bool declined(uint64_t key, uint64_t token) const;
	// The connection named no ancestors of this share. Kept apart from an empty answer for the share itself: a peer
	// whose chain starts at a share holds it and names nothing below it, and must still be asked for it.
	bool declined_ancestors(const hash& id, uint64_t token) const { return declined(ancestors_key(id), token); }
	// The tokens of the requests given up on their timeout since the last call, one per request: failures of theirs.
	std::vector<uint64_t> take_given_up();

	// ---- Every request

	// Not while a request is on its way (until it is given up) or the share is being checked, nor ever for a share
	// refused for its height.
	bool can_request(uint64_t key, uint64_t now_ms) const;
	// A request for this share is on its way to this connection.
	bool requested_from(uint64_t key, uint64_t token) const;
	// A request was written. namer: the connection whose word made us ask (a BLOCK_NOTIFY), 0 for none.
	void on_sent(uint64_t key, const hash& id, uint64_t token, uint64_t now_ms, uint64_t namer = 0);
	// The answer was read (empty: the peer does not hold the share, and is not asked for it again). Returns the token
	// of a peer that failed to serve more of what it named than it may (to be banned), or 0.
	uint64_t on_answer(uint64_t key, uint64_t token, bool empty);
	// The side chain's view for an arrival: true when it holds the share, with its height.
	using HeightFn = std::function<bool(const hash& id, uint64_t& height)>;
	// A share (height, parent) arrived in an answer: checked against what a run named and against the shares next to it
	// on the line that are in (see Arrival). Shares of the walk's line that come before their parent leave their height
	// for it, blaming nobody: they were asked for.
	Arrival check_arrival(uint64_t key, uint64_t height, const hash& parent, uint64_t now_ms, const HeightFn& held);
	// A share its sender vouched for arrived (relayed unasked, or its tip): true when its height is known false (it was
	// refused before, or its parent came or is held at another height than its own - 1); it is refused then.
	bool check_vouched(uint64_t key, uint64_t height, const hash& parent, const HeightFn& held);
	bool refused(uint64_t key) const { return m_refused.count(key) != 0; }
	// The connection answered the tip request with this share: it vouches for it as for a broadcast.
	void on_tip_answer(uint64_t token, uint64_t key) { m_tips[token] = key; }
	bool tip_answer_of(uint64_t token, uint64_t key) const;
	// The share went to a worker for its checks / came back from it (entered, refused or dropped).
	void on_processing(uint64_t key, const hash& id);
	void on_done(uint64_t key);
	// An answered share that did not go to a worker (out of the timestamp window, or seen before): done with.
	void on_delivered(uint64_t key);
	// The connection is gone: what it was asked for may be asked of others, and what it named goes.
	void on_connection_gone(uint64_t token);
	// Gives up requests older than the timeout (walk ids go back to the front of the line); their peers are told by
	// take_given_up.
	void expire(uint64_t now_ms);

	// A share the node lacks that no peer could be asked for now (they all have their fill of requests): it waits at
	// the front of the line and goes to the first peer with room that has shown a side-chain height of at least
	// min_height. False when it is known already, refused, or the line is full.
	bool want(const hash& id, uint64_t min_height);

	// ---- The walk

	// A share that claims `height`, vouched for by `sender` (0: nobody to blame: the cache file, or a peer that sent it
	// because the node asked), arrived whose parent (id) is missing: walk down from there, at most max_depth shares
	// below the share and not below `floor`, unless a walk is under way, the line is below where the last walk
	// stopped, or the parent was refused (nothing above it can be valid).
	void start_walk(const hash& id, uint64_t height, uint64_t sender, uint64_t max_depth, uint64_t floor, uint64_t now_ms);
	bool walk_live() const { return m_walk.live; }
	// The height a walk id is asked for at: the walk's count on its line, else the height the entry was wanted at.
	uint64_t height_of(const Entry& e) const;
	// The ancestor request the walk wants now: the deepest id known on the line and how many to ask for.
	bool wants_ancestors(hash& id, uint64_t& height, uint32_t& count) const;
	// The namer of the deepest known id, to ask first (0: none).
	uint64_t frontier_namer() const { return m_walk.namer; }
	void on_ancestors_sent(uint64_t token, const hash& id, uint32_t count, uint64_t now_ms);
	// The side chain's view, for a run: true when it holds the share, with its parent.
	using HeldFn = std::function<bool(const hash& id, hash& parent)>;
	// A BLOCK_ANCESTORS answer from token for id. Returns the token to ban when the run contradicts what is known. A run
	// that names a refused share ends the walk there, blaming nobody: an honest namer may hold it unchecked. One that
	// names nothing says the peer does not hold the id: another peer is asked, and the walk is no further on; after
	// MAX_DECLINERS such answers in a row the walk ends (the next share whose parent is missing starts another).
	uint64_t on_ancestors(uint64_t token, const hash& id, const std::vector<hash>& ids, uint64_t now_ms, const HeldFn& held);

	// The next walk id to ask for, highest first; put it back when no peer can take it now.
	bool next_waiting(uint64_t& key, const Entry*& entry);
	void put_back(uint64_t key) { m_waiting.push_front(key); }
	// Room to ask for one more walk share now, and whether its namer's credit allows one more on its way.
	bool has_room() const { return m_held < MAX_HELD; }
	bool has_credit(uint64_t namer) const;

	size_t entries() const { return m_entries.size(); }
	size_t waiting() const { return m_waiting.size(); }
	size_t held() const { return m_held; }
	// Heights kept of shares whose parent is still to come.
	size_t heights_kept() const { return m_children.size(); }
	const Entry* find(uint64_t key) const;
	uint64_t proven(uint64_t namer) const;
	uint32_t unserved(uint64_t namer) const;

private:
	// The connections that answered one share empty, the oldest overwritten first.
	struct Decliners
	{
		uint64_t tokens[MAX_DECLINERS];
		uint32_t count = 0;
		uint32_t next = 0;
		bool has(uint64_t token) const
		{
			for (uint32_t i = 0; i < count; ++i) {
				if (tokens[i] == token) {
					return true;
				}
			}
			return false;
		}
	};
	const Decliners* decliners(uint64_t key) const;
	static uint64_t ancestors_key(const hash& id) { return ~siphash_hash(id); }
	void on_declined(uint64_t key, uint64_t token);

	struct Namer
	{
		uint64_t proven = 0;
		uint32_t unserved = 0;
		uint32_t out = 0;
	};

	struct Walk
	{
		bool live = false;
		// Ended where its heights said the line stops (its stop, or genesis): heights shown wrong may send it on.
		bool at_stop = false;
		// The height the walk gives the share it started from: that share's word until a share below it shows
		// otherwise. A line share at depth d is at top - d.
		uint64_t top = 0;
		hash frontier;
		uint64_t frontier_depth = 0;
		// At most this many shares below the start, and not below floor.
		uint64_t max_depth = 0;
		uint64_t floor = 0;
		// Who named the frontier (0: it came from a share).
		uint64_t namer = 0;
		// The ancestor request on its way: to whom, for which id, how many, since when.
		uint64_t asked = 0;
		hash asked_for;
		uint32_t asked_count = 0;
		uint64_t asked_at = 0;
		// The start, or the last answer that named ids of the line; the answers that named nothing since.
		uint64_t last_progress = 0;
		uint32_t empty_answers = 0;
	};
	// Where the last walk was to stop: shares below it are what a catch-up does not need. Taken once the start share's
	// parent shows its height: a made-up height must not keep later walks from starting.
	uint64_t m_lastStop = 0;

	// A share of a walk's line (or the share a walk started from) came before its parent: its height and the peer that
	// vouched for it (0: none), for when the parent comes; and how far below that walk's start the parent is. Kept past the walk (the check holds
	// whenever the parent comes), the oldest going first when MAX_WAITING are kept. A parent may have several.
	struct Child
	{
		uint64_t height;
		uint64_t sender;
		uint64_t parent_depth;
		uint64_t walk;
		uint64_t order;
	};

	// Takes the entry off its request (counts included); the caller decides what happens to it next.
	void clear_request(Entry& e);
	void erase(uint64_t key);
	// Dropped, and never asked for again while remembered.
	void refuse(uint64_t key);
	// The height of a share that came (and is being checked) or that the side chain holds.
	bool parent_height(const hash& parent, uint64_t& height, const HeightFn& held) const;
	uint64_t height_at(uint64_t depth) const { return (m_walk.top > depth) ? (m_walk.top - depth) : 0; }
	uint64_t frontier_height() const { return height_at(m_walk.frontier_depth); }
	uint64_t stop_height() const;
	// A share at this depth is at `height`: the walk's heights follow it, and a walk that ended at its stop by the old
	// heights goes on when the new ones leave more of the line to walk.
	void recount(uint64_t depth, uint64_t height, uint64_t now_ms);
	void keep_child(uint64_t parent_key, uint64_t height, uint64_t sender, uint64_t parent_depth);

	std::unordered_map<uint64_t, Entry> m_entries;
	std::unordered_map<uint64_t, Namer> m_namers;
	// Walk keys to ask for, highest first; keys of entries erased or asked meanwhile are skipped.
	std::deque<uint64_t> m_waiting;
	// Walk shares on their way and shares being checked.
	size_t m_held = 0;
	Walk m_walk;
	// Walks started so far: the number of the one under way.
	uint64_t m_walks = 0;
	// By the key of the parent they wait for, and by age.
	std::unordered_multimap<uint64_t, Child> m_children;
	std::map<uint64_t, uint64_t> m_childOrder;
	uint64_t m_nextChild = 0;
	// Shares whose height is not their parent's + 1, oldest first: MAX_WAITING at most.
	std::unordered_set<uint64_t> m_refused;
	std::deque<uint64_t> m_refusedOrder;
	// Each connection's answer to the tip request, until it leaves.
	std::unordered_map<uint64_t, uint64_t> m_tips;
	// Who answered a share empty, by its key; the keys oldest first, MAX_WAITING at most.
	std::unordered_map<uint64_t, Decliners> m_declined;
	std::deque<uint64_t> m_declinedOrder;
	// Tokens of requests given up since take_given_up last ran.
	std::vector<uint64_t> m_givenUp;
};

} // namespace quorix

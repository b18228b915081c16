// What a peer earns by the shares it brings, defined once for every policy that asks: proof of an address and its
// weight, the anchors, an outgoing link's place against rotation, the serving budgets' exemption and a lost link's
// place in the redials.
//
// A peer brings the pool's chain when it passes on, unasked (a broadcast in any form, or an announcement of the id),
// a share that the node holds verified near its tip, whether the node had it first from another peer or not. Being
// first earns nothing more: a relay that forwards shares unchecked is seconds ahead of one that checks them before
// it passes them on, and a rule that rewarded the first would hand every status to whoever skips the checks. A relay
// that brings the chain a moment after another is as useful as the first, and only a link that brings nothing of it
// is quiet.
//
// Only what a peer could not have had from this node earns. A copy of one of the node's own shares earns nobody
// anything, and neither does a copy of a share the node gave that peer (a broadcast in any form, an answer to its
// request, a relative announced with one, an id of an ancestors answer; P2PGifts keeps the last 32 that could still
// earn, at most CHAIN_DEPTH below the tip) once the node's own could have reached it: an attacker with no link to the
// honest network otherwise earned everything by sending the node's shares straight back, and every honest relay
// announces back what it got from the node. A copy that crossed the node's own on the wire still earns, so that being
// first wins nothing back: an echo comes at least one round trip after the gift, so a copy read less than the
// connection's smallest round trip after it crossed it (the kernel's round trip, from TCP acknowledgements; 0 before a
// sample, about 0 behind a proxy), at most half a second: a peer that delays its acknowledgements stretches the
// kernel's measure, and gets no more than a relay that far away. What a peer was given over an earlier connection of
// its address counts too (P2PGiftMemory). Another share with a held id (other nonces) earns nothing.
//
// A share that is new to the side chain and at its tip once added (Fresh) also tells that the pool network is there:
// it restarts the stale-share clock, makes the network reached and earns an incoming slot's protection, which judge
// the network or rank incoming peers by recent work, as Bitcoin Core ranks its inbound peers by novel blocks.
//
// Loop thread only.
#pragma once

#include "util.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace quorix {

struct PoolBlock;

class P2PEarning
{
public:
	// A share brought this many heights below the tip still counts: the tip may have moved on while a relay checked
	// the share (the uncle depth, the lowest a new share may still reference).
	static constexpr uint64_t CHAIN_DEPTH = 3;
	// A peer's record is counted in intervals of this length in which it brought the chain: many shares at once
	// weigh what one does.
	static constexpr uint64_t RECORD_INTERVAL_SECONDS = 60;
	// Copies brought while the node was still checking the first: credited when the check ends, if it passed. At most
	// this many are remembered, each for at most this long.
	static constexpr size_t PENDING_MAX = 256;
	static constexpr uint64_t PENDING_SECONDS = 60;

	enum class Credit { None, Chain, Fresh };
	// The rule. held: the share as the side chain holds it (null when it does not); tip: the chain's tip; fresh: the
	// share was new to the side chain when this peer's copy was added. The caller holds the side chain's read lock.
	static Credit judge(const PoolBlock* held, const PoolBlock* tip, bool fresh);

	// The crossing window is the connection's smallest round trip, at most this: no real path between two nodes
	// takes longer (half a second holds a path around the world and back), and a peer that delays its TCP
	// acknowledgements stretches the kernel's measure as far as it likes. So an echo read this long after the gift
	// earns nothing whatever the kernel reports, and a peer that stretched its round trip passes echoes off as
	// crossings only as a relay half a second away could: it earns no more than such a relay does.
	static constexpr uint64_t CROSSING_WINDOW_MAX_US = 500000;

	// The crossing window of a connection whose smallest round trip the kernel measured at kernel_us.
	static uint64_t crossing_window(uint64_t kernel_us) { return std::min(kernel_us, CROSSING_WINDOW_MAX_US); }

	// A copy read at read_at (steady microseconds) of a share the node gave the peer at given_at (0: never) is an
	// echo unless it came less than the connection's crossing window (window_us) after the gift: then it crossed the
	// node's own.
	static bool is_echo(uint64_t given_at, uint64_t read_at, uint64_t window_us)
	{
		return (given_at != 0) && (read_at >= given_at) && (read_at - given_at >= window_us);
	}

	// The peer with this download token brought a copy of the share while the first copy was being checked.
	void note_pending(const hash& id, uint64_t token, uint64_t now);
	// The check of the share ended: the tokens that brought copies meanwhile (each once), which are forgotten.
	void take_pending(const hash& id, uint64_t now, std::vector<uint64_t>& tokens);
	size_t pending() const { return m_pending.size(); }

private:
	struct Pending
	{
		hash id;
		uint64_t token = 0;
		uint64_t at = 0;
	};
	void expire(uint64_t now);
	std::vector<Pending> m_pending;
};

// The shares this node gave one peer, by their request key (block_request_key), with the steady microsecond of the
// first gift kept. Only shares that can still earn are given here (near the tip): a peer that asks for many old shares
// cannot push a recent gift out. A ring: no allocation, and the cost of a copy's judgement is bounded.
class P2PGifts
{
public:
	static constexpr size_t SIZE = 32;

	// A gift again keeps its first time: the peer could echo it from then on.
	void note(uint64_t key, uint64_t now_us);
	// The first gift of the share kept, 0 when none.
	uint64_t given_at(uint64_t key) const;
	// The newest gift's time, 0 when none is kept.
	uint64_t last_at() const;
	void clear();

private:
	struct Gift
	{
		uint64_t key = 0;
		uint64_t at = 0;
	};
	std::array<Gift, SIZE> m_gifts{};
	uint32_t m_next = 0;
};

// What the node gave the peers at an address (IPv4, IPv6 /64; P2PEviction::address_key) over connections that
// ended: a peer that drops a link and dials again gets its gifts back with its next connection, so an echo of what it
// was given before earns it nothing on the new one either. Hidden peers, which all arrive from one address, keep
// theirs per connection. At most MAX addresses, each for KEEP_US after its last gift (a gift matters only while its
// share is near the tip); past MAX the one given to longest ago goes. Loop thread.
class P2PGiftMemory
{
public:
	static constexpr size_t MAX = 1024;
	static constexpr uint64_t KEEP_US = 600000000;

	// A connection of this address ended with these gifts.
	void keep(const raw_ip& host, const P2PGifts& gifts, uint64_t now_us);
	// A new connection of this address: the gifts kept for it (gifts is left as it is when none are), forgotten here.
	void take(const raw_ip& host, P2PGifts& gifts, uint64_t now_us);
	size_t size() const { return m_kept.size(); }

private:
	struct Kept
	{
		raw_ip host;
		P2PGifts gifts;
		uint64_t last;
	};
	std::vector<Kept> m_kept;
};

} // namespace quorix

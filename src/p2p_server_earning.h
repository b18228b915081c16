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
// A share that is new to the side chain and at its tip once added (Fresh) also tells that the pool network is there:
// it restarts the stale-share clock, makes the network reached and earns an incoming slot's protection, which judge
// the network or rank incoming peers by recent work, as Bitcoin Core ranks its inbound peers by novel blocks.
//
// Loop thread only.
#pragma once

#include "util.h"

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

} // namespace quorix

// Whether this node's own shares reach the pool network. Peers that hold every link of a node can feed it the pool's
// chain, so that shares keep coming in and nothing looks wrong, while they never pass the node's own shares on: its
// rigs then mine for nothing. The node's own shares tell. Once a share can no longer enter the chain (the last share
// that may name it as an uncle is behind the tip, with a margin for a short reorganisation), it either made it into
// the chain its peers bring, or it was left out and another's share holds its height. Now and then that happens to
// any node (two shares found at once); several of its shares in a row do not. A share made it only once another's
// share builds on it, on the parent line or on a share that names it as an uncle: the node's own line may lead the
// chain its peers bring, and its own shares on top prove nothing. Until then the share waits. A node mining alone is
// its own chain: its shares are never judged, nor left out for others'.
#pragma once

#include "util.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace quorix {

class SideChain;

class OwnShareWatch
{
public:
	// The node's last own shares kept (judged or not): to judge them, and to tell them from others' shares.
	static constexpr size_t OWN_SHARES_KEPT = 64;
	// A share is judged this many heights after the last share that may name it as an uncle.
	static constexpr uint64_t JUDGE_MARGIN = 3;
	// Own shares left out in a row, each for another's share, that say the node's shares do not reach the network.
	static constexpr uint32_t LEFT_OUT_IN_ROW = 5;
	// While they stay out, the warning comes again at most this often.
	static constexpr uint64_t WARNING_SECONDS = 600;

	// Any thread: a share this node's own rigs found entered its side chain.
	void note(const hash& id, uint64_t height);
	// Loop thread: judges the kept shares the chain tip has left far enough behind, under the side chain's read lock;
	// walks the tip's parent line down to the lowest of them.
	void check(const SideChain& side_chain);

	// Loop thread: the judged own shares left out in a row for others' (0 once one made it into the chain).
	uint32_t left_out_in_row() const { return m_leftOutInRow; }
	bool shares_left_out() const { return m_leftOutInRow >= LEFT_OUT_IN_ROW; }
	// Any thread.
	size_t kept() const;
	// Any thread: the share is one of the node's own kept (a copy of it that a peer sends earns it nothing).
	bool is_own(const hash& id) const;

private:
	struct Own
	{
		hash id;
		uint64_t height = 0;
		bool judged = false;
	};

	mutable std::mutex m_lock;
	// A ring: a new share overwrites the oldest. No allocation, so the bound holds whatever happens.
	std::array<Own, OWN_SHARES_KEPT> m_shares;
	size_t m_next = 0;
	size_t m_count = 0;

	uint32_t m_leftOutInRow = 0;
};

} // namespace quorix

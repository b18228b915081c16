// SideChain: choosing the chain tip, and the tests that decide whether another chain replaces ours.
#include "side_chain.h"
#include "key_cache.h"
#include "log.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "stratum_server.h"

#include <algorithm>
#include <unordered_set>

namespace quorix {

// Decides whether a verified share becomes the chain tip and carries out the switch.
// update_chain_tip asks is_longer_chain for the verdict, swaps the tip, stores the next
// difficulty, requests a new block template and broadcasts the share if wanted. Chains that fork
// within a window are compared by cumulative work; others must also show that they were mined
// recently on the Monero chain this node knows. Both methods walk m_blocksById without locking it,
// so the caller has to hold the side-chain lock.
static constexpr char log_category_prefix[] = "SideChain ";

void SideChain::update_chain_tip(PoolBlock* block)
{
	if (!block->m_verified || block->m_invalid) {
		LOGERR(1, "trying to update chain tip to an unverified or invalid block, fix the code!");
		return;
	}

	if (block->m_depth >= m_pplnsWindow) {
		LOGINFO(5, "Trying to update chain tip to a block with depth " << block->m_depth << ". Ignoring it.");
		return;
	}

	PoolBlock* tip = m_chainTip.load();

	if (block == tip) {
		LOGINFO(5, "Trying to update chain tip to the same block again. Ignoring it.");
		return;
	}

	auto find = [this](const hash& id) -> PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	bool is_alternative = false;
	if (is_longer_chain(tip, block, is_alternative)) {
		difficulty_type diff;
		// Zero means success. The difficulty is computed before the swap, so a failure leaves the
		// old tip in place.
		if (get_difficulty(block, diff) == 0) {
			// The verdict was reached against the tip loaded above, so the swap succeeds only if
			// that is still the tip.
			if (!m_chainTip.compare_exchange_strong(tip, block)) {
				LOGINFO(5, "Trying to update an outdated chain tip. Ignoring it.");
				return;
			}

			{
				WriteLock lock(m_curDifficultyLock);
				m_curDifficulty = diff;
			}

			LOGINFO(2, "new chain tip: next height = " << log::LightGreen << (block->m_sidechainHeight + 1) << log::NoColor <<
				", next difficulty = " << log::LightGreen << diff << log::NoColor <<
				", main chain height = " << log::LightGreen << block->m_mainchainHeight);

			block->m_wantBroadcast = true;

			if (m_node) {
				m_node->update_block_template_async(is_alternative);
			}

			// Also true for the very first tip, when there was no chain to replace.
			if (is_alternative) {
				// Miners' share counters restart with the new chain.
				if (m_node) {
					if (StratumServer* stratum = m_node->stratum_server()) {
						stratum->reset_share_counters_async();
					}
				}
				if (g_keyDerivationCache) {
					g_keyDerivationCache->clear(0);
				}
				LOGINFO(0, log::LightCyan << "SYNCHRONIZED");
			}

			prune_old_blocks();
			expire_incoming();
		}
	}
	else if (tip && (tip->m_sidechainHeight >= block->m_sidechainHeight)) {
		if (!m_node) {
			return;
		}
		// With the tip at 100 this accepts heights 98 to 100. The template is rebuilt because
		// fill_template_side_data may now take the share as an uncle.
		if (tip->m_sidechainHeight < block->m_sidechainHeight + 3) {
			LOGINFO(4, "possible uncle block: id = " << log::LightYellow << block->m_sidechainId << log::NoColor <<
				", height = " << log::LightYellow << block->m_sidechainHeight);
			m_node->update_block_template_async(false);
		}
	}
	else {
		LOGINFO(4, "block " << block->m_sidechainId << ", height = " << block->m_sidechainHeight <<
			" is not a longer chain than " << (tip ? tip->m_sidechainId : hash()) << ", height " << (tip ? tip->m_sidechainHeight : 0));
		if (!m_node) {
			return;
		}
	}

	P2PServer* server = p2p_server();
	if (m_node && server && block->m_wantBroadcast && !block->m_broadcasted) {
		// Set before sending, so a later call for the same share doesn't send it again.
		block->m_broadcasted = true;
		server->broadcast(*block, find(block->m_parent));
	}
}

// is_alternative tells which test decided: false for the shallow one, true for the deep one or
// when there is no current tip. It can be true alongside a false result, so it has meaning only
// when the candidate wins.
bool SideChain::is_longer_chain(const PoolBlock* block, const PoolBlock* candidate, bool& is_alternative) const
{
	is_alternative = false;

	if (!candidate || !candidate->m_verified || candidate->m_invalid) {
		return false;
	}

	if (!block) {
		is_alternative = true;
		return true;
	}

	auto find = [this](const hash& id) -> const PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	// Shallow test: a fork point less than a window below both ends lets cumulative work decide.
	{
		const PoolBlock* b = block;
		const PoolBlock* c = candidate;
		bool connected = true;

		while (connected && (b->m_sidechainHeight > c->m_sidechainHeight)) {
			const PoolBlock* p = find(b->m_parent);
			if (!p) {
				LOGINFO(4, "couldn't find ancestor " << b->m_parent << " of block " << block->m_sidechainId << " at height " << block->m_sidechainHeight);
				connected = false;
				break;
			}
			b = p;
		}

		while (connected && (c->m_sidechainHeight > b->m_sidechainHeight)) {
			const PoolBlock* p = find(c->m_parent);
			if (!p) {
				LOGINFO(4, "couldn't find ancestor " << c->m_parent << " of block " << candidate->m_sidechainId << " at height " << candidate->m_sidechainHeight);
				connected = false;
				break;
			}
			c = p;
		}

		// Both ends are at equal height now and step down together until they meet or share a
		// parent.
		while (connected && (b != c) && (b->m_parent != c->m_parent)) {
			b = find(b->m_parent);
			c = find(c->m_parent);
			if (!b || !c) {
				connected = false;
			}
		}

		// With a window of 10 and the tip at 50, a branch reaching down to 41 is still shallow,
		// and one down to 40 goes to the deep test. Equal work keeps the current tip.
		if (connected &&
			(block->m_sidechainHeight - b->m_sidechainHeight < m_pplnsWindow) &&
			(candidate->m_sidechainHeight - c->m_sidechainHeight < m_pplnsWindow)) {
			return block->m_cumulativeDifficulty < candidate->m_cumulativeDifficulty;
		}
	}

	// Deep test: more work is not enough, the candidate must also have been mined recently on our Monero chain.
	is_alternative = true;

	if (!m_node) {
		return false;
	}

	difficulty_type old_work, new_work;
	// Twice the number of Monero blocks expected in a window, at 120 seconds each: 2160 shares of
	// 10 seconds give 360. It only sizes the hash sets.
	const size_t reserve = static_cast<size_t>(m_pplnsWindow * m_blockTime * 2 / 120);
	std::unordered_set<hash> set_a, set_b;
	set_a.reserve(reserve);
	set_b.reserve(reserve);
	std::vector<uint64_t> timestamps;
	timestamps.reserve(m_pplnsWindow * 2);

	uint64_t min_height = 0;
	uint64_t max_height = 0;
	uint64_t max_deviation = 0;

	// A Monero block unknown to this node adds nothing to set_b or max_height, which later counts
	// against the candidate.
	auto monero_check = [&](const hash& id, uint64_t timestamp) {
		ChainMain data;
		if (!m_node->get_chain_main_by_hash(id, data)) {
			return;
		}
		if (data.timestamp) {
			const uint64_t d = (timestamp > data.timestamp) ? (timestamp - data.timestamp) : (data.timestamp - timestamp);
			max_deviation = std::max(max_deviation, d);
		}
		if (set_b.insert(id).second) {
			max_height = std::max(max_height, data.height);
		}
	};

	auto lower_min_height = [&min_height](uint64_t h) {
		if ((min_height == 0) || (h < min_height)) {
			min_height = h;
		}
	};

	const PoolBlock* o = block;
	const PoolBlock* n = candidate;

	// Sums the work of one window on each side, uncles included if they lie within the window of
	// their own tip. Either chain may run out first.
	for (uint64_t i = 0; (i < m_pplnsWindow) && (o || n); ++i) {
		if (o) {
			old_work += o->m_difficulty;
			for (const hash& uncle_id : o->m_uncles) {
				const PoolBlock* uncle = find(uncle_id);
				if (uncle && (block->m_sidechainHeight - uncle->m_sidechainHeight < m_pplnsWindow)) {
					old_work += uncle->m_difficulty;
					ChainMain data;
					if ((set_a.find(uncle->m_prevId) == set_a.end()) && m_node->get_chain_main_by_hash(uncle->m_prevId, data)) {
						set_a.insert(uncle->m_prevId);
					}
				}
			}
			ChainMain data;
			if ((set_a.find(o->m_prevId) == set_a.end()) && m_node->get_chain_main_by_hash(o->m_prevId, data)) {
				set_a.insert(o->m_prevId);
			}
			o = find(o->m_parent);
		}

		if (n) {
			lower_min_height(n->m_mainchainHeight);
			new_work += n->m_difficulty;
			timestamps.push_back(n->m_timestamp);
			for (const hash& uncle_id : n->m_uncles) {
				const PoolBlock* uncle = find(uncle_id);
				if (uncle && (candidate->m_sidechainHeight - uncle->m_sidechainHeight < m_pplnsWindow)) {
					timestamps.push_back(uncle->m_timestamp);
					monero_check(uncle->m_prevId, uncle->m_timestamp);
					lower_min_height(uncle->m_mainchainHeight);
					new_work += uncle->m_difficulty;
				}
			}
			monero_check(n->m_prevId, n->m_timestamp);
			n = find(n->m_parent);
		}
	}

	if (new_work <= old_work) {
		return false;
	}

	const uint64_t cur_height = m_node->get_miner_data().height;

	if (max_height + 10 < cur_height) {
		LOGWARN(3, "received a longer alternative chain but it's stale: height " << max_height << ", current height " << cur_height);
		return false;
	}

	// Four times the Monero blocks expected in a window. The subtraction in the log can't wrap,
	// since it is reached only when cur_height exceeds the limit.
	const uint64_t limit = m_pplnsWindow * m_blockTime * 4 / 120;
	if (min_height + limit < cur_height) {
		LOGWARN(3, "received a longer alternative chain but it's stale: min height " << min_height << ", must be >= " << (cur_height - limit));
		return false;
	}

	// At least half as many known Monero blocks as our chain has: against 100, 50 pass and 49
	// don't. The second condition keeps the height subtraction below from wrapping.
	if ((set_b.size() * 2 < set_a.size()) || (max_height < min_height)) {
		LOGWARN(3, "received a longer alternative chain but it wasn't mined on current Monero blockchain: only " << set_b.size() << '/' << set_a.size() << " blocks found");
		return false;
	}

	if (max_deviation > 10800) {
		LOGWARN(3, "received a longer alternative chain but it was mined with fake timestamps: max deviation is " << max_deviation << " seconds");
		return false;
	}

	uint64_t span = 0;
	const size_t k = timestamps.size();
	// Trims the extremes so that a few odd timestamps can't set the span. For 100 timestamps c is
	// 10, lo is 9 and hi is 90, leaving out nine at each end. A single timestamp gives lo equal to
	// hi and a span of 0.
	const size_t c = (k + 9) / 10;
	const size_t lo = c - 1;
	const size_t hi = k - c;
	if ((k > 0) && (hi > lo)) {
		std::nth_element(timestamps.begin(), timestamps.begin() + lo, timestamps.end());
		const uint64_t t_lo = timestamps[lo];
		// After the first call nothing behind lo is smaller than t_lo, so only that part needs
		// partitioning.
		std::nth_element(timestamps.begin() + lo + 1, timestamps.begin() + hi, timestamps.end());
		span = timestamps[hi] - t_lo;
	}

	// 96 is four fifths of Monero's 120-second target, in line with the trimmed span.
	const uint64_t monero_span = (max_height + 1 - min_height) * 96;
	// Accepts two thirds to four thirds of the Monero span: 180 blocks give 17280 seconds, so
	// 11520 to 23040 pass. The first condition keeps span * 3 within 64 bits.
	if ((span > 0x5555555555555555ULL) || (span * 3 < monero_span * 2) || (span * 3 > monero_span * 4)) {
		LOGWARN(3, "received a longer alternative chain but it was mined with fake timestamps: span " << span << " vs Monero span " << monero_span);
		return false;
	}

	LOGINFO(3, "received a longer alternative chain: height " << block->m_sidechainHeight << " -> " << candidate->m_sidechainHeight <<
		", cumulative difficulty " << block->m_cumulativeDifficulty << " -> " << candidate->m_cumulativeDifficulty);
	return true;
}

} // namespace quorix

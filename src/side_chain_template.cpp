// Side-chain part of a new block template: parent, height, uncles, difficulty, transaction keys and the PPLNS
// window its miner transaction must pay.
#include "side_chain.h"

#include "key_cache.h"
#include "log.h"
#include "pool_block.h"

#include <algorithm>

namespace quorix {

static constexpr char log_category_prefix[] = "SideChain ";

bool SideChain::fill_template_side_data(PoolBlock& block, std::vector<PplnsShare>& shares)
{
	block.m_uncles.clear();

	ReadLock lock(m_sidechainLock);

	const PoolBlock* tip = m_chainTip.load();

	auto find = [this](const hash& id) -> const PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	if (!tip) {
		// Genesis share of this side chain
		block.m_sidechainHeight = 0;
		block.m_parent = hash();
		block.m_difficulty = m_minDiff;
		block.m_cumulativeDifficulty = m_minDiff;
		block.m_txKeySeed = m_consensusHash;
		Cache::get_tx_keys(block.m_txPubKey, block.m_txSecretKey, block.m_txKeySeed, block.m_prevId);
		return get_shares(&block, shares);
	}

	// Shares of one chain on the same Monero block keep the seed, so the miner transaction's key stays put.
	block.m_txKeySeed = (tip->m_prevId == block.m_prevId) ? tip->m_txKeySeed : tip->calc_tx_key_seed();
	Cache::get_tx_keys(block.m_txPubKey, block.m_txSecretKey, block.m_txKeySeed, block.m_prevId);

	block.m_parent = tip->m_sidechainId;
	block.m_sidechainHeight = tip->m_sidechainHeight + 1;

	const uint64_t n = std::min<uint64_t>(UNCLE_BLOCK_DEPTH, tip->m_sidechainHeight + 1);

	// Ids mined by the tip line already, as blocks or as uncles: never include them again.
	std::vector<hash> mined;
	mined.reserve(n * (MAX_UNCLES + 1));
	{
		const PoolBlock* cur = tip;
		for (uint64_t i = 0; (i < n) && cur; ++i) {
			mined.push_back(cur->m_sidechainId);
			mined.insert(mined.end(), cur->m_uncles.begin(), cur->m_uncles.end());
			cur = find(cur->m_parent);
		}
	}

	const uint64_t new_height = block.m_sidechainHeight;

	for (uint64_t i = 0; i < n; ++i) {
		auto it = m_blocksByHeight.find(tip->m_sidechainHeight - i);
		if (it == m_blocksByHeight.end()) {
			continue;
		}

		for (const PoolBlock* uncle : it->second) {
			if (!uncle->m_verified || uncle->m_invalid) {
				continue;
			}
			if (std::find(mined.begin(), mined.end(), uncle->m_sidechainId) != mined.end()) {
				continue;
			}

			// The uncle must branch off the tip line at most a few generations back.
			const PoolBlock* t = tip;
			while (t && (t->m_sidechainHeight > uncle->m_sidechainHeight)) {
				t = find(t->m_parent);
			}

			bool same_chain = false;
			if (t && (t->m_sidechainHeight == uncle->m_sidechainHeight)) {
				const PoolBlock* u = uncle;
				for (int tries = 0; (tries < 3) && t && u; ++tries) {
					if (t->m_sidechainHeight + UNCLE_BLOCK_DEPTH < new_height) {
						break;
					}
					if (t->m_parent == u->m_parent) {
						same_chain = true;
						break;
					}
					t = find(t->m_parent);
					u = find(u->m_parent);
				}
			}

			if (same_chain) {
				block.m_uncles.push_back(uncle->m_sidechainId);
				LOGINFO(4, "block template at height " << new_height << ": added " << uncle->m_sidechainId << " (height " <<
					uncle->m_sidechainHeight << ") as an uncle block, depth " << (new_height - uncle->m_sidechainHeight));
			}
			else {
				LOGINFO(4, "block template at height " << new_height << ": uncle block " << uncle->m_sidechainId << " (height " <<
					uncle->m_sidechainHeight << ") is not on the same chain, depth " << (new_height - uncle->m_sidechainHeight));
			}
		}
	}

	if (block.m_uncles.size() > 1) {
		std::sort(block.m_uncles.begin(), block.m_uncles.end());
		block.m_uncles.erase(std::unique(block.m_uncles.begin(), block.m_uncles.end()), block.m_uncles.end());
		if (block.m_uncles.size() > MAX_UNCLES) {
			block.m_uncles.resize(MAX_UNCLES);
		}
	}

	block.m_difficulty = difficulty();
	block.m_cumulativeDifficulty = tip->m_cumulativeDifficulty + block.m_difficulty;

	for (const hash& id : block.m_uncles) {
		const PoolBlock* uncle = find(id);
		if (!uncle) {
			LOGERR(1, "block template has an unknown uncle block " << id << ". Fix the code!");
			continue;
		}
		block.m_cumulativeDifficulty += uncle->m_difficulty;
	}

	return get_shares(&block, shares);
}

} // namespace quorix

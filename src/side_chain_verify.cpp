// SideChain: adding shares, verification, depths and pruning, and the pre-calculation thread.
#include "side_chain.h"
#include "block_cache.h"
#include "crypto.h"
#include "key_cache.h"
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "thread_pool.h"
#include "wallet.h"

#include <algorithm>
#include <chrono>

namespace quorix {

// Takes in shares, decides whether they are valid, tracks their depth and drops the old ones. A
// new share is copied, indexed by id, height and merge-mining root, given a depth, then sent
// through a worklist that also retries shares waiting for it; the best verified one is offered as
// chain tip. Growing depth queues shares whose payout window is settled, and worker threads
// compute their output keys ahead of verification. Adding and re-verifying hold m_sidechainLock,
// while the job queue has its own mutex so workers never need the index lock. Pruning stops the
// workers for good before old shares can be freed.
static constexpr char log_category_prefix[] = "SideChain ";

namespace {

// Kinds of auxiliary entries that announce how to reach the share's node.
const hash& onion_key_kind()
{
	// The hex text is parsed on the first call and the result is kept; C++ runs this initializer
	// once even when several threads arrive together.
	static const hash h = [] {
		hash r;
		from_hex("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5", r);
		return r;
	}();
	return h;
}

const hash& i2p_key_kind()
{
	static const hash h = [] {
		hash r;
		from_hex("a21757c8c5acab79e4c0b852f661c1350ec27ec457cd53d3707eeacf87a710d2", r);
		return r;
	}();
	return h;
}

// Lifetimes and intervals here are in seconds, as they are added to steady_seconds() values:
// 259200 is three days, 43200 is twelve hours, 300 is five minutes.
constexpr uint64_t RECENT_WALLET_LIFETIME = 259200;
constexpr uint64_t RECENT_KEY_LIFETIME = 43200;
constexpr uint64_t RECENT_PURGE_INTERVAL = 300;
// Minimum age in m_delayedFree before a pruned share is deleted, so that a thread still holding
// its pointer has time to finish.
constexpr uint64_t PRUNE_FREE_DELAY = 60;
// How long the pre-calculation's threads wait for the next share before they give their threads back.
constexpr std::chrono::seconds PRECALC_IDLE_WAIT{ 1 };

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Adding shares

bool SideChain::add_block(const PoolBlock& block)
{
	// The index lock is released when this call returns, so the watched-block report below runs
	// without it. A duplicate returns false and is not reported.
	if (!add_block_indexed(block)) {
		return false;
	}
	report_watched_block(block);
	return true;
}

bool SideChain::add_block_indexed(const PoolBlock& block)
{
	LOGINFO(3, "add_block: height = " << block.m_sidechainHeight << ", id = " << block.m_sidechainId <<
		", mainchain height = " << block.m_mainchainHeight << ", verified = " << (block.m_verified ? 1 : 0));

	// The index keeps its own heap copy, so the caller's object may go away. From here the copy is
	// either deleted as a duplicate or owned by the index until pruning.
	PoolBlock* new_block = new PoolBlock(block);

	{
		// This lock covers just the recent-announcement maps and is released before
		// m_sidechainLock is taken, so the two are not held together here. The maps are refreshed
		// even when the share later turns out to be a duplicate.
		WriteLock lock(m_recentAnnouncementsLock);

		const uint64_t t = new_block->m_localTimestamp;
		m_recentWallets[new_block->m_minerWallet.spend_public_key()] = t;

		auto note_key = [&new_block, t](const hash& kind, std::unordered_map<hash, uint64_t>& keys) {
			auto it = new_block->m_auxData.find(kind);
			// The size check must come before the copy, since the entry's data comes with the
			// share. Longer data is accepted and its first HASH_SIZE bytes are the key.
			if ((it != new_block->m_auxData.end()) && (it->second.size() >= HASH_SIZE)) {
				hash key;
				memcpy(key.h, it->second.data(), HASH_SIZE);
				keys[key] = t;
			}
		};
		note_key(onion_key_kind(), m_recentOnionKeys);
		note_key(i2p_key_kind(), m_recentI2PKeys);

		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		// The maps are scanned in full, so this is done at most once per interval: after a purge
		// at second 1000, the next one happens at 1300 or later.
		if (now >= m_lastPurgeTime + RECENT_PURGE_INTERVAL) {
			auto purge = [now](std::unordered_map<hash, uint64_t>& m, uint64_t lifetime) {
				for (auto it = m.begin(); it != m.end();) {
					// Written as a sum because the times are unsigned: now - lifetime would wrap
					// around while the clock is still below the lifetime. A wallet seen at 1000
					// goes once now is above 260200.
					if (it->second + lifetime < now) {
						it = m.erase(it);
					}
					else {
						++it;
					}
				}
			};
			purge(m_recentWallets, RECENT_WALLET_LIFETIME);
			purge(m_recentOnionKeys, RECENT_KEY_LIFETIME);
			purge(m_recentI2PKeys, RECENT_KEY_LIFETIME);
			m_lastPurgeTime = now;
		}
	}

	WriteLock lock(m_sidechainLock);

	// A single emplace both tests for a duplicate and inserts, so the other two indexes are
	// touched only for a share that is new.
	auto result = m_blocksById.emplace(new_block->m_sidechainId, new_block);
	if (!result.second) {
		const PoolBlock* old = result.first->second;
		LOGWARN(3, "add_block: trying to add the same block twice:" <<
			"\nnew block id = " << new_block->m_sidechainId <<
			", sidechain height = " << new_block->m_sidechainHeight <<
			", height = " << new_block->m_mainchainHeight <<
			", nonce = " << new_block->m_nonce <<
			", extra_nonce = " << new_block->m_extraNonce <<
			"\nold block id = " << old->m_sidechainId <<
			", sidechain height = " << old->m_sidechainHeight <<
			", height = " << old->m_mainchainHeight <<
			", nonce = " << old->m_nonce <<
			", extra_nonce = " << old->m_extraNonce);
		delete new_block;
		return false;
	}

	m_blocksByHeight[new_block->m_sidechainHeight].push_back(new_block);
	// If another share already has this root, emplace leaves that older entry in place. Pruning
	// relies on this and compares the pointer before it removes an entry.
	m_blocksByMerkleRoot.emplace(new_block->m_mergeMiningRoot, new_block);

	// Depth must be known before verification, because verify() uses it to choose which checks to
	// skip. This call can itself verify the new share through verify_loop().
	update_depths(new_block);

	// True when the share came in already verified or when update_depths() has just verified it.
	// Otherwise verify_loop() does the tip update and the storing.
	if (new_block->m_verified) {
		if (!new_block->m_invalid) {
			update_chain_tip(new_block);

			P2PServer* server = p2p_server();
			if (server && server->cache()) {
				server->cache()->store(*new_block);
			}
		}
	}
	else {
		verify_loop(new_block);
	}

	return true;
}

void SideChain::verify_loop(PoolBlock* block)
{
	// An explicit stack replaces recursion, so a long run of waiting descendants can't exhaust the
	// call stack. The caller must hold m_sidechainLock for writing, as shares and indexes are
	// changed here.
	std::vector<PoolBlock*> blocks_to_verify(1, block);
	PoolBlock* best = nullptr;

	P2PServer* server = p2p_server();
	const Wallet* own_wallet = m_node ? &m_node->params().m_wallet : nullptr;

	while (!blocks_to_verify.empty()) {
		block = blocks_to_verify.back();
		blocks_to_verify.pop_back();

		// A share can be pushed more than once, for instance by its parent and by an uncle, so
		// later copies are dropped here.
		if (block->m_verified) {
			continue;
		}

		verify(block);

		// Still open: nothing is queued for it here. It is tried again when its missing parent or
		// uncle is verified, when new main-chain data arrives, or when its depth grows far enough.
		if (!block->m_verified) {
			LOGINFO(6, "can't verify block at height = " << block->m_sidechainHeight <<
				", id = " << block->m_sidechainId <<
				", mainchain height = " << block->m_mainchainHeight << ": parent or uncle blocks are not available)");
			continue;
		}

		if (block->m_invalid) {
			LOGWARN(3, "block at height = " << block->m_sidechainHeight <<
				", id = " << block->m_sidechainId <<
				", mainchain height = " << block->m_mainchainHeight <<
				", mined by " << block->m_minerWallet << " is invalid");
			// Descendants of an invalid share are not pushed, so they stay unverified for now;
			// verify() would mark them invalid once it reaches them.
			continue;
		}

		LOGINFO(3, "verified block at height = " << block->m_sidechainHeight <<
			", depth = " << block->m_depth <<
			", id = " << block->m_sidechainId <<
			", mainchain height = " << block->m_mainchainHeight);

		bool is_alternative;
		// Only the best share of this run is remembered, and the tip is updated once after the
		// loop instead of for each share on the way up.
		if (is_longer_chain(best, block, is_alternative)) {
			best = block;
		}
		else if (best && (best->m_sidechainHeight > block->m_sidechainHeight)) {
			LOGINFO(4, "block " << best->m_sidechainId <<
				", height = " << best->m_sidechainHeight <<
				" is not a longer chain than " << block->m_sidechainId <<
				", height " << block->m_sidechainHeight);
		}

		if (block->m_wantBroadcast && !block->m_broadcasted) {
			// Set before the depth test, so a share that is too deep to send now is not broadcast
			// by a later pass either.
			block->m_broadcasted = true;
			// Deeper shares are old news to peers. With depth 2 the share is still sent, with
			// depth 3 it isn't.
			if (server && (block->m_depth <= 2)) {
				if (own_wallet && (block->m_minerWallet == *own_wallet)) {
					LOGINFO(0, log::Green << "SHARE ADDED: height = " << block->m_sidechainHeight <<
						", id = " << block->m_sidechainId <<
						", mainchain height = " << block->m_mainchainHeight);
				}
				auto it = m_blocksById.find(block->m_parent);
				server->broadcast(*block, (it != m_blocksById.end()) ? it->second : nullptr);
			}
		}

		if (server && server->cache()) {
			server->cache()->store(*block);
		}

		// Children and nephews that waited for this block.
		for (uint64_t j = 1; j <= 3; ++j) {
			auto it = m_blocksByHeight.find(block->m_sidechainHeight + j);
			if (it == m_blocksByHeight.end()) {
				continue;
			}
			for (PoolBlock* b : it->second) {
				const bool is_child = (j == 1) && (b->m_parent == block->m_sidechainId);
				const bool is_nephew = std::find(b->m_uncles.begin(), b->m_uncles.end(), block->m_sidechainId) != b->m_uncles.end();
				if (is_child || is_nephew) {
					// The depth seen from below wins if it is larger: with this share at depth 5
					// and a nephew two heights up at depth 1, the nephew gets 3.
					if (b->m_depth + j < block->m_depth) {
						b->m_depth = block->m_depth - j;
					}
					blocks_to_verify.push_back(b);
				}
			}
		}
	}

	if (best) {
		update_chain_tip(best);
	}
}

void SideChain::reverify_open_shares()
{
	{
		// A cheap look under the read lock keeps the common case, with nothing waiting, from
		// blocking readers. The set may change before the write lock is taken, so it is read
		// afresh below.
		ReadLock lock(m_sidechainLock);
		if (m_waitingForMainchain.empty()) {
			return;
		}
	}

	WriteLock lock(m_sidechainLock);

	std::vector<PoolBlock*> blocks;
	for (const hash& id : m_waitingForMainchain) {
		auto it = m_blocksById.find(id);
		// Ids of shares that were pruned or verified in the meantime are dropped here, as the
		// whole set is cleared afterwards.
		if ((it != m_blocksById.end()) && !it->second->m_verified) {
			blocks.push_back(it->second);
		}
	}
	// Shares that still can't be verified put themselves back.
	m_waitingForMainchain.clear();

	if (blocks.empty()) {
		return;
	}

	LOGINFO(4, "verifying " << blocks.size() << " open share(s) again after new main-chain data");

	// Lowest first: verifying a share goes on to the children that waited for it.
	std::sort(blocks.begin(), blocks.end(), [](const PoolBlock* a, const PoolBlock* b) {
		return a->m_sidechainHeight < b->m_sidechainHeight;
	});
	for (PoolBlock* b : blocks) {
		// Verifying a lower share may already have settled this one through the loop over its
		// children.
		if (!b->m_verified) {
			verify_loop(b);
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Verification

void SideChain::verify(PoolBlock* block)
{
	// Two flags hold three states: m_verified says a decision was made, m_invalid says which. An
	// open share has m_verified false and will be tried again, so every exit below must pick one
	// of these three.
	auto valid = [block]() { block->m_verified = true; block->m_invalid = false; };
	auto invalid = [block]() { block->m_verified = true; block->m_invalid = true; };
	auto open = [block]() { block->m_verified = false; };

	// Genesis: nothing to link to, so everything is fixed by the chain's settings.
	if (block->m_sidechainHeight == 0) {
		if (block->m_parent.empty() && block->m_uncles.empty() &&
			(block->m_difficulty == m_minDiff) && (block->m_cumulativeDifficulty == m_minDiff) &&
			(block->m_txKeySeed == m_consensusHash)) {
			valid();
		}
		else {
			invalid();
		}
		return;
	}

	// Far below the tip: the chain above it has been verified against it already.
	if (block->m_depth > m_pplnsWindow * 2 + 1) {
		// With a window of 10, this applies from depth 22 upwards. The parent and uncles aren't
		// looked up, so a missing ancestor doesn't matter here.
		LOGINFO(4, "block " << block->m_sidechainId << " skipped verification");
		valid();
		return;
	}

	// Height 0 returned above, so a share that gets here must name a parent.
	if (block->m_parent.empty()) {
		invalid();
		return;
	}

	auto find = [this](const hash& id) -> PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	const PoolBlock* parent = find(block->m_parent);
	// A parent that is missing or still open proves nothing against this share. verify_loop()
	// pushes it again once the parent is verified.
	if (!parent || !parent->m_verified) {
		open();
		return;
	}
	if (parent->m_invalid) {
		invalid();
		return;
	}

	// The seed is carried over while the main-chain previous id stays the same and is derived anew
	// from the parent when that id changes. This needs a parent that has been verified, hence the
	// order of checks.
	const hash expected_seed = (block->m_prevId == parent->m_prevId) ? parent->m_txKeySeed : parent->calc_tx_key_seed();
	if (block->m_txKeySeed != expected_seed) {
		LOGWARN(3, "block " << block->m_sidechainId << " has invalid tx key seed: expected " << expected_seed << ", got " << block->m_txKeySeed);
		invalid();
		return;
	}

#define BLOCK_PREFIX "block at height = " << block->m_sidechainHeight << ", id = " << block->m_sidechainId << ", mainchain height = " << block->m_mainchainHeight

	if (block->m_sidechainHeight != parent->m_sidechainHeight + 1) {
		LOGWARN(3, BLOCK_PREFIX << " has wrong height: expected " << (parent->m_sidechainHeight + 1));
		invalid();
		return;
	}

	// Checked before the uncle loops, as it bounds the work they do.
	if (block->m_uncles.size() > MAX_UNCLES) {
		LOGWARN(3, BLOCK_PREFIX << " has too many uncles (" << block->m_uncles.size() << ')');
		invalid();
		return;
	}

	for (size_t i = 1; i < block->m_uncles.size(); ++i) {
		// The order must be strictly ascending, which also rules out naming the same uncle twice
		// and counting its difficulty twice.
		if (!(block->m_uncles[i - 1] < block->m_uncles[i])) {
			LOGWARN(3, BLOCK_PREFIX << " has invalid uncle order");
			invalid();
			return;
		}
	}

	difficulty_type expected_cumulative_difficulty = parent->m_cumulativeDifficulty + block->m_difficulty;

	if (!block->m_uncles.empty()) {
		// Blocks (and their uncles) of the last three parent-line heights can't be included again.
		std::vector<hash> mined_blocks;
		mined_blocks.reserve(MAX_UNCLES * 3 + 3);
		const PoolBlock* tmp = parent;
		// For a share at height 10 this collects the parent-line shares at 9, 8 and 7 with their
		// uncles, which covers the heights an uncle may have. Near genesis the walk ends when no
		// parent is found.
		for (uint64_t i = 0, n = std::min<uint64_t>(3, block->m_sidechainHeight + 1); (i < n) && tmp; ++i) {
			mined_blocks.push_back(tmp->m_sidechainId);
			mined_blocks.insert(mined_blocks.end(), tmp->m_uncles.begin(), tmp->m_uncles.end());
			tmp = find(tmp->m_parent);
		}

		for (const hash& uncle_id : block->m_uncles) {
			if (uncle_id.empty()) {
				LOGWARN(3, BLOCK_PREFIX << " has empty uncle hash");
				invalid();
				return;
			}

			if (std::find(mined_blocks.begin(), mined_blocks.end(), uncle_id) != mined_blocks.end()) {
				LOGWARN(3, BLOCK_PREFIX << " has an uncle (" << uncle_id << ") that's already been mined");
				invalid();
				return;
			}

			const PoolBlock* uncle = find(uncle_id);
			// The share as a whole stays open even if its earlier uncles passed; the next attempt
			// starts again from the top.
			if (!uncle || !uncle->m_verified) {
				open();
				return;
			}
			if (uncle->m_invalid) {
				invalid();
				return;
			}

			// A share at height 10 may name uncles at heights 7, 8 and 9. The sum on the left
			// avoids an unsigned wrap for low heights.
			if ((uncle->m_sidechainHeight >= block->m_sidechainHeight) || (uncle->m_sidechainHeight + 3 < block->m_sidechainHeight)) {
				LOGWARN(3, BLOCK_PREFIX << " has an uncle at the wrong height (" << uncle->m_sidechainHeight << ')');
				invalid();
				return;
			}

			// The uncle must branch off this block's own chain at most three heights down.
			const PoolBlock* a = parent;
			// Brings the parent line down to the uncle's height, so that the loop below can
			// compare both lines at equal heights.
			while (a->m_sidechainHeight > uncle->m_sidechainHeight) {
				a = find(a->m_parent);
				if (!a) {
					LOGWARN(3, BLOCK_PREFIX << " has an uncle from a different chain (check 1 failed)");
					invalid();
					return;
				}
			}
			if (a->m_sidechainHeight < uncle->m_sidechainHeight) {
				LOGWARN(3, BLOCK_PREFIX << " has an uncle from a different chain (check 2 failed)");
				invalid();
				return;
			}

			const PoolBlock* b = uncle;
			// Both lines step down together until they share a parent. For a share at 10 and an
			// uncle at 8, the parents are compared at heights 8 and 7; at 6 the height test fails.
			// A lookup that finds nothing is caught by the null tests on the next round.
			for (int r = 0;; ++r) {
				if ((r > 2) || !a || !b || (a->m_sidechainHeight + 3 < block->m_sidechainHeight)) {
					LOGWARN(3, BLOCK_PREFIX << " has an uncle from a different chain (check 3 failed)");
					invalid();
					return;
				}
				if (a->m_parent == b->m_parent) {
					break;
				}
				a = find(a->m_parent);
				b = find(b->m_parent);
			}

			// Uncles add their work to the chain: a parent total of 1000, a share of 50 and an
			// uncle of 40 must give 1090.
			expected_cumulative_difficulty += uncle->m_difficulty;
		}
	}

	block->m_verified = true;

	if (block->m_cumulativeDifficulty != expected_cumulative_difficulty) {
		LOGWARN(3, BLOCK_PREFIX << " has wrong cumulative difficulty: got " << block->m_cumulativeDifficulty << ", expected " << expected_cumulative_difficulty);
		invalid();
		return;
	}

	// Deep enough that the window and payouts are settled by the blocks above it.
	if (block->m_depth >= m_pplnsWindow) {
		LOGINFO(4, "block " << block->m_sidechainId << " skipped diff/reward verification");
		valid();
		return;
	}

	difficulty_type diff;
	// The difficulty for the next share on the current tip is already at hand. For another parent
	// it has to be worked out from that parent's own window.
	if (parent == m_chainTip.load()) {
		LOGINFO(6, "block " << block->m_sidechainId << " is built on top of the current chain tip, using current difficulty for verification");
		diff = difficulty();
	}
	else {
		// 0 means diff was filled in, 1 means data is still lacking and the share stays open, and
		// other results make it invalid.
		switch (get_difficulty(const_cast<PoolBlock*>(parent), diff)) {
		case 0:
			break;
		case 1:
			open();
			return;
		default:
			invalid();
			return;
		}
	}

	if (block->m_difficulty != diff) {
		LOGWARN(3, BLOCK_PREFIX << " has wrong difficulty: got " << block->m_difficulty << ", expected " << diff);
		invalid();
		return;
	}

	std::vector<PplnsShare> shares;
	PrecalcOutputs precalc;
	if (block->m_precalculated) {
		// This must come before the shares are moved out: it takes the share off the job queue and
		// waits for a worker that is on it, so no worker later finds an emptied m_shares.
		take_precalc_job(block, precalc);
		WriteLock lock(*share_lock());
		shares = std::move(block->m_shares);
		block->m_shares.clear();
	}
	// Falls back to computing the window when nothing was pre-calculated or the stored shares were
	// taken by an earlier attempt.
	if (shares.empty() && !get_shares(block, shares)) {
		// A window that can't be computed yet (missing main-chain data) is not a fault of the share: try again
		// when main-chain records arrive.
		m_waitingForMainchain.insert(block->m_sidechainId);
		open();
		return;
	}

	if (block->m_outputAmounts.size() != shares.size()) {
		LOGWARN(3, BLOCK_PREFIX << " has invalid number of outputs: got " << block->m_outputAmounts.size() << ", expected " << shares.size());
		invalid();
		return;
	}

	uint64_t total_reward = 0;
	for (uint64_t a : block->m_outputAmounts) {
		// An output amount packs two values: the low 56 bits are the reward and the top 8 bits the
		// view tag. 0x7B00000000000064 is a reward of 100 with tag 0x7B.
		total_reward += a & ((1ULL << 56) - 1);
	}

	std::vector<uint64_t> rewards;
	// The total is taken from the share's own outputs, so this tests how the reward is divided
	// among the window's shares, not how large it is.
	if (!split_reward(total_reward, shares, rewards)) {
		LOGWARN(3, BLOCK_PREFIX << ": split_reward failed");
		invalid();
		return;
	}

	if (rewards.size() != block->m_outputAmounts.size()) {
		LOGWARN(3, BLOCK_PREFIX << " has invalid number of outputs: got " << block->m_outputAmounts.size() << ", expected " << rewards.size());
		invalid();
		return;
	}

	const size_t n = rewards.size();

	// Amounts first: they cost nothing, and a share that fails them needs no elliptic-curve work.
	for (size_t i = 0; i < n; ++i) {
		const uint64_t amount = block->m_outputAmounts[i] & ((1ULL << 56) - 1);
		if (amount != rewards[i]) {
			LOGWARN(3, BLOCK_PREFIX << " has invalid reward at index " << i << ": got " << amount << ", expected " << rewards[i]);
			invalid();
			return;
		}
	}

	// Every derivation and one-time key of the window: from the pre-calculation when it computed them all for this
	// window, else at once from the cache or computed, spread over the thread pool, or on this thread alone while
	// the pre-calculation's threads hold every core with the shares above this one.
	std::vector<std::pair<hash, int>> derivations;
	std::vector<std::pair<hash, bool>> keys;
	// Both lists must cover all n outputs, as they are matched by position below. An empty result,
	// such as after the workers stopped, takes the other branch.
	if ((precalc.derivations.size() == n) && (precalc.keys.size() == n)) {
		derivations = std::move(precalc.derivations);
		keys = std::move(precalc.keys);
	}
	else {
		const uint32_t threads = verify_threads();
		output_derivations(shares, block->m_txSecretKey, derivations, threads);
		output_keys(shares, derivations, keys, threads);
	}

	for (size_t i = 0; i < n; ++i) {
		// The second value of a derivation is negative on failure and otherwise holds the view
		// tag, so failure is tested before the value is narrowed to a byte.
		if ((derivations[i].second < 0) || !keys[i].second) {
			LOGWARN(3, BLOCK_PREFIX << " failed to eph_public_key at index " << i);
			invalid();
			return;
		}

		if (static_cast<uint8_t>(derivations[i].second) != static_cast<uint8_t>(block->m_outputAmounts[i] >> 56)) {
			LOGWARN(3, BLOCK_PREFIX << " has an incorrect view tag at index " << i);
			invalid();
			return;
		}

		if (keys[i].first != block->m_outputKeys[i]) {
			LOGWARN(3, BLOCK_PREFIX << " pays out to a wrong wallet at index " << i);
			invalid();
			return;
		}
	}

#undef BLOCK_PREFIX

	valid();
}

// ---------------------------------------------------------------------------------------------------------------------
// Depths and pruning

void SideChain::update_depths(PoolBlock* block)
{
	auto find = [this](const hash& id) -> PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	auto has_uncle = [](const PoolBlock* b, const hash& id) {
		return std::find(b->m_uncles.begin(), b->m_uncles.end(), id) != b->m_uncles.end();
	};

	// Raising a depth across W + 2 settles the PPLNS windows of the blocks W..W+2 heights above: queue them for
	// the pre-calculation of their outputs.
	auto raise_depth = [this](PoolBlock* b, uint64_t depth) {
		// Depths only grow here, which is what lets the walk below come to an end.
		if (b->m_depth >= depth) {
			return;
		}

		const uint64_t old_depth = b->m_depth;
		b->m_depth = depth;

		const uint64_t threshold = m_pplnsWindow + 2;
		// Acts once, on the step that crosses the threshold. With a window of 10 the threshold is
		// 12: going from 11 to 12 queues shares, going from 12 to 15 doesn't.
		if ((old_depth >= threshold) || (depth < threshold) || m_precalcFinished.load()) {
			return;
		}

		for (uint64_t k = 0; k < 4; ++k) {
			// With a window of 10 and this share at height 100, k from 0 to 3 visits heights 112,
			// 111, 110 and 109.
			auto it = m_blocksByHeight.find(b->m_sidechainHeight + m_pplnsWindow + 2 - k);
			if (it == m_blocksByHeight.end()) {
				continue;
			}
			for (PoolBlock* y : it->second) {
				if (y->m_precalculated) {
					continue;
				}
				std::vector<PplnsShare> shares;
				// A window that can't be computed yet leaves m_precalculated unset, so a later
				// depth change can try this share again.
				if (!get_shares(y, shares, nullptr, true)) {
					continue;
				}
				// Set once and not cleared here, so a share enters the queue a single time. It
				// also tells verify() to look for stored results.
				y->m_precalculated = true;
				{
					WriteLock lock(*share_lock());
					// The window is stored before the share is queued, because a worker reads
					// m_shares as soon as it takes the job.
					y->m_shares = std::move(shares);
				}
				{
					std::lock_guard<std::mutex> lock(m_precalcJobsMutex);
					m_precalcJobs.push_back(y);
				}
				m_precalcJobsCond.notify_one();
			}
		}
	};


	// Own depth from the blocks already above it.
	for (uint64_t i = 1; i <= 3; ++i) {
		auto it = m_blocksByHeight.find(block->m_sidechainHeight + i);
		if (it == m_blocksByHeight.end()) {
			continue;
		}
		for (PoolBlock* child : it->second) {
			if (child->m_parent == block->m_sidechainId) {
				if (i == 1) {
					// A share is one deeper than its deepest child, or i deeper than a nephew i
					// heights above. Raising step by step leaves the largest of these values.
					raise_depth(block, child->m_depth + 1);
				}
				else {
					LOGWARN(4, "Block " << block->m_sidechainId << ": m_sidechainHeight is inconsistent with child's m_sidechainHeight.");
				}
			}
			if (has_uncle(child, block->m_sidechainId)) {
				raise_depth(block, child->m_depth + i);
			}
		}
	}

	// Depth changes spread both ways from the new share, up to children and nephews and down to
	// parent and uncles. A neighbour is pushed when its depth grew, so the walk stops once nothing
	// changes.
	std::vector<PoolBlock*> stack(1, block);

	while (!stack.empty()) {
		PoolBlock* b = stack.back();
		stack.pop_back();

		// From the depth at which verify() skips every check: an open share whose parent never comes (pruned at
		// every peer) would otherwise hold back the whole chain above it until three more shares arrive.
		if (!b->m_verified && ((b->m_depth > m_pplnsWindow * 2 + 1) || (b->m_sidechainHeight == 0))) {
			verify_loop(b);
		}

		for (uint64_t j = 1; j <= 3; ++j) {
			auto it = m_blocksByHeight.find(b->m_sidechainHeight + j);
			if (it == m_blocksByHeight.end()) {
				continue;
			}
			for (PoolBlock* c : it->second) {
				const uint64_t old_depth = c->m_depth;
				if (c->m_parent == b->m_sidechainId) {
					if (j != 1) {
						LOGWARN(4, "Block " << b->m_sidechainId << ": m_sidechainHeight is inconsistent with child's m_sidechainHeight.");
					}
					else if (b->m_depth > 0) {
						// The test for a depth above zero guards this unsigned subtraction; the j
						// < b->m_depth test below does the same for nephews.
						raise_depth(c, b->m_depth - 1);
					}
				}
				if (has_uncle(c, b->m_sidechainId) && (j < b->m_depth)) {
					raise_depth(c, b->m_depth - j);
				}
				// Compared with the depth from before both rules, so a share raised as child and
				// as nephew is pushed once.
				if (c->m_depth > old_depth) {
					stack.push_back(c);
				}
			}
		}

		PoolBlock* parent = find(b->m_parent);
		if (parent) {
			if (parent->m_sidechainHeight + 1 == b->m_sidechainHeight) {
				if (parent->m_depth < b->m_depth + 1) {
					raise_depth(parent, b->m_depth + 1);
					stack.push_back(parent);
				}
			}
			else {
				LOGWARN(4, "Block " << b->m_sidechainId << ": m_sidechainHeight is inconsistent with parent's m_sidechainHeight.");
			}
		}

		for (const hash& uncle_id : b->m_uncles) {
			PoolBlock* uncle = find(uncle_id);
			if (!uncle) {
				continue;
			}
			if ((uncle->m_sidechainHeight < b->m_sidechainHeight) && (uncle->m_sidechainHeight + 3 >= b->m_sidechainHeight)) {
				// The height gap is added to the depth: a share at height 10 with depth 4 gives an
				// uncle at height 8 a depth of 6.
				const uint64_t d = b->m_depth + (b->m_sidechainHeight - uncle->m_sidechainHeight);
				if (uncle->m_depth < d) {
					raise_depth(uncle, d);
					stack.push_back(uncle);
				}
			}
			else {
				LOGWARN(4, "Block " << b->m_sidechainId << ": m_sidechainHeight is inconsistent with uncle's m_sidechainHeight.");
			}
		}
	}
}

void SideChain::prune_old_blocks()
{
	const PoolBlock* tip = m_chainTip.load();
	const uint64_t prune_depth = this->prune_depth();
	// Besides skipping short chains, this keeps the unsigned subtraction for bound from wrapping.
	if (!tip || (tip->m_sidechainHeight < prune_depth)) {
		return;
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	// Entries are appended with the current time, so the oldest is in front and the loop can stop
	// at the first one that is too young. Shares pruned below are freed by a later call.
	while (!m_delayedFree.empty() && (now >= m_delayedFree.front().first + PRUNE_FREE_DELAY)) {
		delete m_delayedFree.front().second;
		m_delayedFree.pop_front();
	}

	const uint64_t bound = tip->m_sidechainHeight - prune_depth;
	// An age limit in seconds: a window of 10 with a block time of 10 gives 400.
	const uint64_t prune_age = m_pplnsWindow * 4 * m_blockTime;

	std::vector<PoolBlock*> removed;

	// Stopping at the first height not below bound relies on the map being ordered by height.
	for (auto it = m_blocksByHeight.begin(); (it != m_blocksByHeight.end()) && (it->first < bound);) {
		std::vector<PoolBlock*>& v = it->second;
		size_t kept = 0;
		for (size_t i = 0; i < v.size(); ++i) {
			PoolBlock* b = v[i];
			// The depth test catches shares buried under the chain. Side branches that nothing
			// builds on never get that deep, so they go by age instead.
			if ((b->m_depth > prune_depth) || (now >= b->m_localTimestamp + prune_age)) {
				removed.push_back(b);
				m_waitingForMainchain.erase(b->m_sidechainId);
				if (m_blocksById.erase(b->m_sidechainId) != 1) {
					LOGERR(1, "m_blocksByHeight and m_blocksById are inconsistent at height " << it->first << ". Fix the code!");
				}
				// Another share with the same root may own the entry; only remove it when it is this one's.
				auto root_it = m_blocksByMerkleRoot.find(b->m_mergeMiningRoot);
				if (root_it == m_blocksByMerkleRoot.end()) {
					LOGERR(1, "m_blocksByHeight and m_blocksByMerkleRoot are inconsistent at height " << it->first << ". Fix the code!");
				}
				else if (root_it->second == b) {
					m_blocksByMerkleRoot.erase(root_it);
				}
			}
			else {
				// Kept shares are moved to the front of the same vector and the rest is cut off
				// after the loop, so removal needs no second list of survivors.
				v[kept++] = b;
			}
		}
		v.resize(kept);
		if (v.empty()) {
			it = m_blocksByHeight.erase(it);
		}
		else {
			++it;
		}
	}

	if (removed.empty()) {
		return;
	}

	LOGINFO(4, "pruned " << removed.size() << " old blocks at heights < " << bound);

	P2PServer* server = p2p_server();
	if (server && server->has_cached_blocks()) {
		server->clear_cached_blocks();
	}

	// The worker reads blocks without the index lock; it must be gone before any of them can be freed.
	finish_precalc();

	for (PoolBlock* b : removed) {
		// The shares are out of the indexes now but their memory stays. The list takes ownership,
		// stamped with the time of this pruning.
		m_delayedFree.emplace_back(now, b);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Pre-calculation

ThreadPool& SideChain::batch_pool() const
{
	// Uses a pool set for this chain if there is one, else the shared thread pool.
	ThreadPool* pool = m_batchPool.load();
	return pool ? *pool : thread_pool();
}

uint32_t SideChain::batch_threads() const
{
	// Zero stands for no explicit setting and means one thread per hardware thread.
	const uint32_t n = m_batchThreads.load();
	return n ? n : hardware_thread_count();
}

void SideChain::precalc_worker()
{
	for (;;) {
		{
			std::unique_lock<std::mutex> lock(m_precalcJobsMutex);
			// The predicate covers both wake-up reasons, and the stop flag is tested first
			// afterwards, so shutdown wins over jobs still queued.
			m_precalcJobsCond.wait(lock, [this] { return m_precalcFinished.load() || !m_precalcJobs.empty(); });
			if (m_precalcFinished.load()) {
				return;
			}
		}

		// A late node queues thousands of shares, a few at a time as they arrive: one share per thread at a time,
		// each computed whole on its thread, keeps every core busy without the threads of one small batch waiting
		// for each other. The threads stay for the next shares a while, so a burst that starts with a single share
		// finds them all.
		parallel_run_on(batch_pool(), batch_threads(), [this]() { precalc_jobs(); });
	}
}

void SideChain::precalc_jobs()
{
	struct Pending
	{
		size_t index;
		const Wallet* wallet;
	};
	std::vector<Pending> pending;
	std::vector<std::pair<hash, uint64_t>> derivation_inputs;
	std::vector<std::pair<hash, int>> derivation_results;
	std::vector<batch_public_key_input> key_inputs;
	std::vector<std::pair<hash, bool>> key_results;

	const PoolBlock* b = nullptr;
	bool complete = false;
	// Each round publishes the last share's result and takes the next under one hold of the mutex,
	// then computes without it. The continue statements below also lead back here, so a failed
	// share is still signed off.
	for (;;) {
		hash tx_sec;
		size_t num_outputs = 0;
		{
			std::unique_lock<std::mutex> lock(m_precalcJobsMutex);
			if (b) {
				// An incomplete result is not published, and verification then finds no entry and
				// does the work itself.
				if (complete) {
					PrecalcOutputs& out = m_precalcOutputs[b];
					out.derivations = std::move(derivation_results);
					out.keys = std::move(key_results);
				}
				// Done in the same locked section as publishing: a thread waiting in
				// take_precalc_job() sees either a share in progress or its finished result, never
				// a gap between the two.
				m_precalcCurrent.erase(std::find(m_precalcCurrent.begin(), m_precalcCurrent.end(), b));
				m_precalcDoneCond.notify_all();
				b = nullptr;
				complete = false;
			}
			// No share for a while: the threads go back, the worker's to its wait for jobs, the pool's to other work.
			if (!m_precalcJobsCond.wait_for(lock, PRECALC_IDLE_WAIT, [this] { return m_precalcFinished.load() || !m_precalcJobs.empty(); }) ||
				m_precalcFinished.load()) {
				return;
			}

			// The lowest share first (the newest job, as a late node gets the chain newest first): verification
			// goes up from the bottom.
			b = m_precalcJobs.back();
			m_precalcJobs.pop_back();
			// Marked as in progress before the mutex is released, so the share is always found in
			// the queue or in this list until it is done.
			m_precalcCurrent.push_back(b);
			tx_sec = b->m_txSecretKey;
			pending.clear();

			ReadLock share_guard(*share_lock());
			// The lookup key is 32 bytes of transaction secret key, 32 bytes of view public key
			// and the output index as 8 little-endian bytes. Index 258 is written as 2, 1 and six
			// zeros.
			uint8_t key[72];
			memcpy(key, tx_sec.h, HASH_SIZE);
			num_outputs = b->m_shares.size();
			for (size_t i = 0; i < num_outputs; ++i) {
				const Wallet* w = b->m_shares[i].m_wallet;
				memcpy(key + 32, w->view_public_key().h, HASH_SIZE);
				const uint64_t index = i;
				for (int k = 0; k < 8; ++k) {
					key[64 + k] = static_cast<uint8_t>(index >> (k * 8));
				}
				// An insert that reports an existing key means this output was handed out before,
				// so it is left out here. The share then counts as incomplete.
				if (m_precalcSeenKeys->insert(siphash_cache_key(key))) {
					pending.push_back({ i, w });
				}
			}
		}

		Cache* cache = g_keyDerivationCache;
		if (!cache || pending.empty()) {
			continue;
		}

		derivation_inputs.clear();
		for (const Pending& p : pending) {
			derivation_inputs.emplace_back(p.wallet->view_public_key(), p.index);
		}
		// One thread per batch, because the parallelism already comes from several threads running
		// this method on different shares.
		if (!cache->batch_derivations(derivation_inputs, tx_sec, derivation_results, batch_pool(), 1)) {
			LOGWARN(6, "batch_derivations failed in precalc_worker");
			continue;
		}
		key_inputs.clear();
		for (size_t i = 0; i < pending.size(); ++i) {
			// Results are in the order of pending, but the key depends on the output's index in
			// the window, which differs once an output has been skipped.
			key_inputs.push_back({ derivation_results[i].first, pending[i].index, pending[i].wallet->spend_public_key() });
		}
		if (!cache->batch_public_keys(key_inputs, key_results, batch_pool(), 1)) {
			LOGWARN(6, "batch_public_keys failed in precalc_worker");
			continue;
		}
		// Output i of the window at position i: verification can take them as they are.
		complete = (pending.size() == num_outputs);
	}
}

void SideChain::take_precalc_job(const PoolBlock* block, PrecalcOutputs& outputs)
{
	// After shutdown there are no results left to fetch, so outputs stays empty and the caller
	// computes them.
	if (m_precalcFinished.load()) {
		return;
	}

	std::unique_lock<std::mutex> lock(m_precalcJobsMutex);
	auto it = std::find(m_precalcJobs.begin(), m_precalcJobs.end(), block);
	if (it != m_precalcJobs.end()) {
		// Still queued means no worker has started, so the calling thread claims the share and
		// does the work itself.
		m_precalcJobs.erase(it);
	}
	// A worker thread is on this very share: its results are moments away, computing them again would only take
	// a core from the others. The worker never takes the index lock, so waiting here under it is safe.
	m_precalcDoneCond.wait(lock, [this, block] {
		return std::find(m_precalcCurrent.begin(), m_precalcCurrent.end(), block) == m_precalcCurrent.end();
	});
	auto done = m_precalcOutputs.find(block);
	if (done != m_precalcOutputs.end()) {
		// Moved out and erased, since the map is keyed by pointer and must not keep entries for
		// shares that are already verified.
		outputs = std::move(done->second);
		m_precalcOutputs.erase(done);
	}
}

uint32_t SideChain::verify_threads()
{
	if (!m_precalcFinished.load()) {
		// The mutex is needed as both lists are changed by the workers. The answer may be outdated
		// on return, which affects speed but not results.
		std::lock_guard<std::mutex> lock(m_precalcJobsMutex);
		if (!m_precalcCurrent.empty() || !m_precalcJobs.empty()) {
			return 1;
		}
	}
	return batch_threads();
}

void SideChain::finish_precalc()
{
	// The exchange lets the first caller do the shutdown and turns later calls into no-ops. The
	// flag is never set back here, so pre-calculation stays off afterwards.
	if (m_precalcFinished.exchange(true)) {
		return;
	}

	try {
		{
			// The flag is set before this lock is taken, so a worker either sees it in its wait
			// condition or is already waiting when notify_all comes. Without that order it could
			// miss the wake-up and the join would hang.
			std::lock_guard<std::mutex> lock(m_precalcJobsMutex);
			// Swapping with an empty vector releases the memory too, which clear() would not.
			std::vector<PoolBlock*>().swap(m_precalcJobs);
		}
		m_precalcJobsCond.notify_all();

		for (std::thread& t : m_precalcWorkers) {
			if (t.joinable()) {
				// Joining while the index lock is held can't deadlock, as the workers don't take
				// that lock.
				t.join();
			}
		}
		std::vector<std::thread>().swap(m_precalcWorkers);

		{
			// Leftover results are dropped because their keys point to shares that may be freed
			// after pruning.
			std::lock_guard<std::mutex> lock(m_precalcJobsMutex);
			std::unordered_map<const PoolBlock*, PrecalcOutputs>().swap(m_precalcOutputs);
		}

		// Must follow the join, since precalc_jobs() uses this set without testing it for null.
		m_precalcSeenKeys.reset();

		if (g_keyDerivationCache) {
			g_keyDerivationCache->clear(0);
		}

		LOGINFO(4, "pre-calculation workers stopped");
	}
	catch (const std::exception& e) {
		LOGERR(1, "exception in finish_precalc(): " << e.what());
	}
}

} // namespace quorix

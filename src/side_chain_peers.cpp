// Shares from peers: screening before they enter the side chain, Monero block submission, the merge-mining
// hand-off, the list of missing dependencies and the found-block announcement.
#include "side_chain.h"

#include "log.h"
#include "merge_mining_client.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"

#include <algorithm>

namespace quorix {

// Judges a share from a peer, starting with the cheap tests, submits it to Monero if its hash is
// good enough, then passes it to add_block. A share too far ahead for its Monero difficulty to be
// known is parked in a list that submit_waiting_monero_blocks works through when miner data comes
// in. A separate watch, guarded by m_watchBlockLock, ties a Monero block to a merge-mining root;
// an arriving share or a lookup among stored ones settles it. Locks are released before hashing
// and block submission.
static constexpr char log_category_prefix[] = "SideChain ";

namespace {

constexpr char BLOCK_FOUND_BANNER[] =
	"\n"
	"-----------------------------------------------------------------------------------------------\n"
	"| ######   #        #######   #####   #    #      #######  #######  #     #  #     #  ######  |\n"
	"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  ##    #  #     # |\n"
	"| #     #  #        #     #  #        #  #        #        #     #  #     #  # #   #  #     # |\n"
	"| ######   #        #     #  #        ###         #####    #     #  #     #  #  #  #  #     # |\n"
	"| #     #  #        #     #  #        #  #        #        #     #  #     #  #   # #  #     # |\n"
	"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  #    ##  #     # |\n"
	"| ######   #######  #######   #####   #    #      #        #######   #####   #     #  ######  |\n"
	"-----------------------------------------------------------------------------------------------";

// The array size includes the terminating zero, hence the minus one. The text is a newline, nine
// rows of 95 characters and eight newlines between them: 1 + 855 + 8 = 864.
static_assert(sizeof(BLOCK_FOUND_BANNER) - 1 == 864, "the banner is 864 bytes");

// Height of the Monero block whose id seeds RandomX. The mask rounds down to a multiple of 2048:
// height 2112 gives 2047, masked to 0, and 2113 gives 2048. Small heights are handled apart
// because the unsigned subtraction would wrap.
uint64_t seed_height_of(uint64_t height)
{
	return (height <= 64) ? 0 : ((height - 65) & ~static_cast<uint64_t>(2047));
}

} // namespace

// False means refused: difficulty under the minimum, wrong Monero height, no seed hash or too
// little work. True also covers shares merely skipped: known ones, too low a difficulty, or a hash
// that couldn't be computed. Past these exits add_block decides. missing_blocks is written only
// near the end, so an early exit leaves it as the caller passed it.
bool SideChain::add_external_block(PoolBlock& block, std::vector<hash>& missing_blocks)
{
	if (block.m_difficulty < m_minDiff) {
		LOGWARN(3, "add_external_block: block mined by " << block.m_minerWallet << " has invalid difficulty " <<
			block.m_difficulty << ", expected >= " << m_minDiff);
		return false;
	}

	const difficulty_type expected_diff = difficulty();
	const bool below_current = block.m_difficulty < expected_diff;
	bool acceptable = !below_current;

	{
		bool known;
		{
			ReadLock lock(m_sidechainLock);

			known = (m_blocksById.find(block.m_sidechainId) != m_blocksById.end());

			if (!known && below_current) {
				// A share mined against an older, lower difficulty still counts if it is at least half of some
				// recent tip-line share's difficulty (nodes see difficulty changes at slightly different times).
				const PoolBlock* tip = m_chainTip.load();
				// Twice a difficulty of 2^127 or more does not fit: then every 128-bit difficulty is within reach.
				const bool huge = (block.m_difficulty.hi >> 63) != 0;
				const difficulty_type twice = block.m_difficulty * 2;

				// The bound is an addition because subtracting unsigned heights could wrap near
				// genesis. With a window of 100 and the tip at 1000, the walk covers heights 1000
				// down to 901. A share of difficulty 60 passes if one of them has 120 or less; a
				// missing parent ends the walk.
				for (const PoolBlock* b = tip; b && (b->m_sidechainHeight + m_pplnsWindow > tip->m_sidechainHeight);) {
					if (huge || (b->m_difficulty <= twice)) {
						acceptable = true;
						break;
					}
					auto it = m_blocksById.find(b->m_parent);
					b = (it != m_blocksById.end()) ? it->second : nullptr;
				}
			}
		}

		if (known) {
			LOGINFO(4, "add_external_block: block " << block.m_sidechainId << " is already added");
			return true;
		}
	}

	LOGINFO(4, "add_external_block: height = " << block.m_sidechainHeight << ", id = " << block.m_sidechainId <<
		", mainchain height = " << block.m_mainchainHeight << ", difficulty = " << block.m_difficulty);

	if (!acceptable) {
		LOGWARN(4, "add_external_block: block mined by " << block.m_minerWallet << " has too low difficulty " <<
			block.m_difficulty << ", expected >= ~" << expected_diff << ". Ignoring it.");
		return true;
	}

	ChainMain data;
	// A known parent fixes the height: on top of block 500 the share must claim 501. An unknown
	// parent is only logged, and the share goes on to the next tests.
	if (m_node && m_node->get_chain_main_by_hash(block.m_prevId, data)) {
		if (data.height + 1 != block.m_mainchainHeight) {
			LOGWARN(3, "add_external_block mined by " << block.m_minerWallet << ": wrong mainchain height " <<
				block.m_mainchainHeight << ", expected " << (data.height + 1));
			return false;
		}
	}
	else {
		LOGWARN(3, "add_external_block: block is built on top of an unknown mainchain block " << block.m_prevId <<
			", mainchain reorg might've happened");
	}

	// This also turns away a null m_node, so the rest of the function can use the pointer without
	// testing it.
	if (!m_node || !m_node->get_chain_main_by_height(seed_height_of(block.m_mainchainHeight), data)) {
		LOGWARN(3, "add_external_block mined by " << block.m_minerWallet << ": couldn't get seed hash for mainchain height " <<
			block.m_mainchainHeight);
		// Here and after a failed hash the share's work was never judged, so its incoming
		// registration is undone. The other exits leave it in place.
		unregister_incoming(block);
		return false;
	}
	block.m_seedHash = data.id;

	RandomX_Hasher_Base* hasher = m_node->hasher();

	// No side-chain lock is held here: RandomX takes milliseconds.
	if (!block.get_pow_hash(hasher, block.m_mainchainHeight, block.m_seedHash, block.m_powHash)) {
		LOGWARN(3, "add_external_block: couldn't get PoW hash for height = " << block.m_sidechainHeight <<
			", mainchain height " << block.m_mainchainHeight << ". Ignoring it.");
		unregister_incoming(block);
		return true;
	}

	// A share can be a Monero block too: submit it before anything else, even if it fails later checks here.
	bool wait_for_difficulty = false;
	{
		const MinerData miner_data = m_node->get_miner_data();

		// The daemon's current difficulty applies only to a share with the same parent as its
		// miner data. Others are tested against the difficulty stored for their own height.
		if ((block.m_prevId == miner_data.prev_id) && miner_data.difficulty.check_pow(block.m_powHash)) {
			LOGINFO(0, log::LightGreen << "add_external_block: block " << block.m_sidechainId <<
				" has enough PoW for Monero network, submitting it");
			m_node->submit_block_async(block.serialize_main_part(), BlockSource::peer());
		}
		else {
			ChainMain mainchain_data;
			if (!m_node->get_chain_main_by_height(block.m_mainchainHeight, mainchain_data) || mainchain_data.difficulty.empty()) {
				LOGWARN(3, "add_external_block: couldn't get mainchain difficulty for height = " << block.m_mainchainHeight);
				// Ahead of the daemon: its miner data for that height is still on the way.
				wait_for_difficulty = (block.m_mainchainHeight > miner_data.height) &&
					(block.m_mainchainHeight <= miner_data.height + MAX_WAITING_MONERO_HEIGHTS_AHEAD);
			}
			else if (mainchain_data.difficulty.check_pow(block.m_powHash)) {
				LOGINFO(0, log::LightGreen << "add_external_block: block " << block.m_sidechainId <<
					" has enough PoW for Monero height " << block.m_mainchainHeight << ", submitting it");
				m_node->submit_block_async(block.serialize_main_part(), BlockSource::peer());
			}
		}
	}

	if (!block.m_difficulty.check_pow(block.m_powHash)) {
		LOGWARN(3, "add_external_block mined by " << block.m_minerWallet << ": not enough PoW for height = " <<
			block.m_sidechainHeight << ", id = " << block.m_sidechainId << ", nonce = " << block.m_nonce <<
			", mainchain height = " << block.m_mainchainHeight);

		// A wrong result from this machine would make us reject good shares: compute once more to find out.
		hash pow_hash;
		// A failed computation or the same hash again confirms the refusal. A different result
		// must still meet the share's difficulty, and then replaces m_powHash for the steps that
		// follow.
		if (!block.get_pow_hash(hasher, block.m_mainchainHeight, block.m_seedHash, pow_hash, true) || (pow_hash == block.m_powHash)) {
			return false;
		}

		LOGERR(0, "UNSTABLE HARDWARE DETECTED: Calculated the same hash twice, got different results: " << block.m_powHash <<
			" != " << pow_hash << " (sidechain id = " << block.m_sidechainId << ")");

		if (!block.m_difficulty.check_pow(pow_hash)) {
			return false;
		}

		LOGINFO(3, "add_external_block second result has enough PoW for height = " << block.m_sidechainHeight <<
			", id = " << block.m_sidechainId);
		block.m_powHash = pow_hash;
	}

	// Only a share with its own proof of work waits: a peer can't fill the list with made-up blocks.
	if (wait_for_difficulty) {
		wait_for_monero_difficulty(block);
	}

	m_node->for_each_merge_mining_client([&block](IMergeMiningClient& client) {
		client.on_external_block(block);
	});

	missing_blocks.clear();
	{
		ReadLock lock(m_sidechainLock);

		// The first share of a side chain has an empty parent id and depends on nothing. Missing
		// dependencies don't stop the share here: add_block is called all the same.
		if (!block.m_parent.empty() && (m_blocksById.find(block.m_parent) == m_blocksById.end())) {
			missing_blocks.push_back(block.m_parent);
		}

		for (const hash& id : block.m_uncles) {
			if (!id.empty() && (m_blocksById.find(id) == m_blocksById.end())) {
				missing_blocks.push_back(id);
			}
		}
	}

	report_watched_block(block);

	return add_block(block);
}

// Keeps the list in ascending height order, which both the eviction below and
// submit_waiting_monero_blocks rely on. m_node must not be null; add_external_block has checked it
// by then.
void SideChain::wait_for_monero_difficulty(const PoolBlock& block)
{
	{
		// This scope must end before submit_waiting_monero_blocks is called below, because that
		// locks the same non-recursive mutex.
		std::lock_guard<std::mutex> lock(m_waitingMoneroBlocksLock);
		std::vector<WaitingMoneroBlock>& w = m_waitingMoneroBlocks;

		for (const WaitingMoneroBlock& b : w) {
			if (b.pow_hash == block.m_powHash) {
				return;
			}
		}
		// Full: the lowest heights stay, they are the ones the daemon can take next.
		if (w.size() >= MAX_WAITING_MONERO_BLOCKS) {
			// The last entry has the greatest height. If a full list ends in 101, 102, a new block
			// at 102 is dropped, while one at 101 pushes out 102.
			if (w.back().height <= block.m_mainchainHeight) {
				LOGWARN(3, "add_external_block: too many Monero blocks wait for their difficulty, dropping block " <<
					block.m_sidechainId << " at Monero height " << block.m_mainchainHeight);
				return;
			}
			LOGWARN(3, "add_external_block: too many Monero blocks wait for their difficulty, dropping block " <<
				w.back().sidechain_id << " at Monero height " << w.back().height);
			w.pop_back();
		}
		const auto pos = std::upper_bound(w.begin(), w.end(), block.m_mainchainHeight,
			[](uint64_t h, const WaitingMoneroBlock& b) { return h < b.height; });
		w.insert(pos, WaitingMoneroBlock{ block.m_mainchainHeight, block.m_prevId, block.m_powHash, block.m_sidechainId,
			block.serialize_main_part() });
	}

	LOGINFO(3, "add_external_block: block " << block.m_sidechainId << " waits for the difficulty of Monero height " <<
		block.m_mainchainHeight);

	// The miner data of that height may have come in since it was looked up, and the node's call seen no block.
	submit_waiting_monero_blocks(m_node->get_miner_data());
}

// Settles the entries up to the height of the given miner data. With entries at 100, 101 and 102
// and data for 101, the first is dropped, the second is submitted if its parent and work fit, and
// the third stays.
void SideChain::submit_waiting_monero_blocks(const MinerData& data)
{
	std::vector<WaitingMoneroBlock> ready;
	{
		std::lock_guard<std::mutex> lock(m_waitingMoneroBlocksLock);
		std::vector<WaitingMoneroBlock>& w = m_waitingMoneroBlocks;

		auto it = w.begin();
		for (; (it != w.end()) && (it->height <= data.height); ++it) {
			// Lower heights are behind the daemon now; one on another parent lost to the daemon's own block.
			if ((it->height == data.height) && (it->prev_id == data.prev_id) && data.difficulty.check_pow(it->pow_hash)) {
				ready.push_back(std::move(*it));
			}
		}
		// Relies on the sort order: the loop stopped at the first greater height, so one range
		// covers the entries moved to the ready list and those that failed.
		w.erase(w.begin(), it);
	}

	for (WaitingMoneroBlock& b : ready) {
		LOGINFO(0, log::LightGreen << "submit_waiting_monero_blocks: block " << b.sidechain_id << " has enough PoW for Monero height " <<
			b.height << ", submitting it");
		if (m_node) {
			m_node->submit_block_async(std::move(b.blob), BlockSource::peer());
		}
	}
}

size_t SideChain::waiting_monero_blocks() const
{
	std::lock_guard<std::mutex> lock(m_waitingMoneroBlocksLock);
	return m_waitingMoneroBlocks.size();
}

// The parameter hides the file's constant of the same name, so the caller's prefix is the one in
// scope here. The payout is read from the share itself.
void log_block_found(const char* log_category_prefix, const Params& params, uint64_t height, const PoolBlock& share)
{
	const bool is_mine = (share.m_minerWallet == params.m_wallet);

	LOGINFO(0, log::LightGreen << "BLOCK FOUND: main chain block at height " << height << " was mined by " <<
		(is_mine ? "you" : "someone else in this quorix") << BLOCK_FOUND_BANNER);

	const uint64_t payout = share.payout_for_wallet(params.m_wallet);
	if (payout) {
		LOGINFO(0, log::LightCyan << "Your wallet " << log::LightGreen << params.m_walletText << log::LightCyan <<
			" got a payout of " << log::LightGreen << log::Amount{ payout } << log::LightCyan << " in block " <<
			log::LightGreen << height);
	}
	else {
		LOGINFO(0, log::LightCyan << "Your wallet " << log::LightYellow << params.m_walletText << log::LightCyan <<
			" didn't get a payout in block " << log::LightYellow << height << log::LightCyan <<
			" because you had no shares in PPLNS window");
	}
}

// Copies the share while the lock is held, so the caller can use it afterwards without one. If the
// root is unknown, out is left untouched.
bool SideChain::get_block_by_merge_mining_root(const hash& root, PoolBlock& out) const
{
	ReadLock lock(m_sidechainLock);
	auto it = m_blocksByMerkleRoot.find(root);
	if (it == m_blocksByMerkleRoot.end()) {
		return false;
	}
	out = *it->second;
	return true;
}

// Compares and clears the root under one write lock, so of several threads with a matching share
// only one goes on. True means that the watch was matched and used up, even if claim_block_found
// then declines and nothing is announced. An empty root means that nothing is watched.
bool SideChain::report_watched_block(const PoolBlock& block)
{
	ChainMain found_data;
	{
		WriteLock lock(m_watchBlockLock);

		if (m_watchBlockMerkleRoot.empty() || (m_watchBlockMerkleRoot != block.m_mergeMiningRoot)) {
			return false;
		}
		m_watchBlockMerkleRoot = hash();
		found_data = m_watchBlock;
	}

	if (m_node && m_node->claim_block_found(found_data.height, block.m_mergeMiningRoot)) {
		log_block_found(log_category_prefix, m_node->params(), found_data.height, block);
		m_node->api_update_block_found(&found_data, &block, true);
	}
	return true;
}

// Both fields change under one lock, so a root is never paired with another block's data. A new
// watch replaces an unsettled one.
void SideChain::watch_mainchain_block(const ChainMain& data, const hash& possible_merkle_root)
{
	WriteLock lock(m_watchBlockLock);
	m_watchBlock = data;
	m_watchBlockMerkleRoot = possible_merkle_root;
}

// For a share that was stored before the watch was set. The watch lock is released before the
// lookup takes the side-chain lock, so the overload compares the root again in case the watch has
// changed. If no share is found, the watch stays for a later arrival.
void SideChain::report_watched_block()
{
	hash root;
	{
		ReadLock lock(m_watchBlockLock);
		root = m_watchBlockMerkleRoot;
	}
	if (root.empty()) {
		return;
	}

	// Claimed once under the write lock: whoever clears the root reports the block.
	PoolBlock share;
	if (get_block_by_merge_mining_root(root, share)) {
		report_watched_block(share);
	}
}

} // namespace quorix

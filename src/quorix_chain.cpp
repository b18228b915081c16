// Main-chain blocks announced by the daemon's feed, and the Monero blocks found by the pool: the announcement in the
// log, the found-blocks file and the data API's list of found blocks.
#include "quorix.h"
#include "quorix_internal.h"

#include "log.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "quorix_api.h"
#include "side_chain.h"

#include <cerrno>
#include <cstdio>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// The merge-mining root a pool-mined block carries in the last 32 bytes of its miner transaction's extra; zero when
// the text is too short or its last 64 characters are not all hex digits.
hash merge_mining_root_of_extra(std::string_view extra)
{
	hash root;
	constexpr size_t n = HASH_SIZE * 2;
	if ((extra.size() < n) || !from_hex(extra.data() + extra.size() - n, n, root.h, HASH_SIZE)) {
		return hash();
	}
	return root;
}

// One found-blocks file line: "timestamp height id difficulty total_hashes\n".
std::string found_block_line(const FoundBlock& b)
{
	char buf[256];
	log::Stream s(buf);
	s << b.timestamp << ' ' << b.height << ' ' << b.id << ' ' << b.block_difficulty << ' ' << b.total_hashes << '\n';
	return s.str();
}

// Appends one line in one write and flush, so lines from two threads never mix. A failed open, write, flush or
// close is logged: on a full disk the record would otherwise be lost without a word.
void append_found_block_line(const std::string& path, const std::string& line)
{
	FILE* f = fopen(path.c_str(), "a");
	if (!f) {
		LOGERR(1, "Failed to update " << path << ": error " << errno);
		return;
	}
	bool ok = (fwrite(line.data(), 1, line.size(), f) == line.size());
	if (!ok) {
		LOGERR(1, "Failed to update " << path << ": error " << errno);
	}
	else if (fflush(f) != 0) {
		ok = false;
		LOGERR(1, "Failed to update " << path << ": error " << errno);
	}
	if ((fclose(f) != 0) && ok) {
		LOGERR(1, "Failed to update " << path << ": error " << errno);
	}
}

} // namespace

void quorix::handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_hashes)
{
	if (!tx_hashes.empty()) {
		m_mempool->remove(tx_hashes);
	}

	{
		WriteLock lock(m_state->m_mainchainLock);
		ChainMain& c = m_state->m_mainchainByHeight[data.height];
		c.height = data.height;
		c.timestamp = data.timestamp;
		c.reward = data.reward;
		// The feed names the id of a block that a later one in the same message follows (a reorg's lower blocks);
		// otherwise it is the one the miner data before it gave.
		if (!data.id.empty() && (data.id != c.id)) {
			m_state->m_mainchainByHash.erase(c.id);
			c.id = data.id;
		}
		data.id = c.id;
		m_state->m_mainchainByHash[c.id] = c;
	}

	recompute_median_timestamp();

	const hash root = merge_mining_root_of_extra(extra);

	LOGINFO(2, "new main chain block: height = " << log::Gray << data.height << log::NoColor << ", id = " << log::LightBlue <<
		data.id << log::NoColor << ", timestamp = " << log::Gray << data.timestamp << log::NoColor << ", reward = " <<
		log::Gray << log::Amount{ data.reward } << log::NoColor);

	if (!root.empty()) {
		// A copy: the side chain may prune the share while it is announced and recorded.
		PoolBlock share;
		if (m_sideChain->get_block_by_merge_mining_root(root, share)) {
			if (claim_block_found(data.height, root)) {
				log_block_found(log_category_prefix, *m_params, data.height, share);
				api_update_block_found(&data, &share, false);
			}
		}
		else {
			// The share that solved it may still arrive; the side chain reports the find then. Looked up again once
			// watched: a share of ours added in between would otherwise find nothing watched yet.
			m_sideChain->watch_mainchain_block(data, root);
			m_sideChain->report_watched_block();
		}
	}

	api_update_network_stats();

	m_state->m_lastDaemonActivity.exchange(static_cast<uint64_t>(steady_seconds()));
}

void quorix::record_payout(uint64_t height, uint64_t amount)
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	for (auto& p : m_state->m_payouts) {
		if (p.first == height) {
			p.second = amount;
			return;
		}
	}
	m_state->m_payouts.emplace_back(height, amount);
	if (m_state->m_payouts.size() > MAX_PAYOUTS_KEPT) {
		m_state->m_payouts.pop_front();
	}
}

std::vector<std::pair<uint64_t, uint64_t>> quorix::payouts() const
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	return std::vector<std::pair<uint64_t, uint64_t>>(m_state->m_payouts.begin(), m_state->m_payouts.end());
}

void quorix::api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod)
{
	if (data && block && !m_stopped) {
		record_payout(data->height, block->payout_for_wallet(m_params->m_wallet));
	}

	if (!m_api || m_stopped) {
		return;
	}

	const int64_t timestamp = wall_seconds();

	difficulty_type total_hashes;
	if (block) {
		total_hashes = block->m_cumulativeDifficulty;
	}
	else {
		ReadLock lock(*m_sideChain->index_lock());
		const PoolBlock* tip = m_sideChain->chain_tip();
		if (tip) {
			total_hashes = tip->m_cumulativeDifficulty;
		}
	}

	if (data) {
		difficulty_type block_difficulty;
		{
			ReadLock lock(m_state->m_mainchainLock);
			auto it = m_state->m_mainchainByHeight.find(data->height);
			if (it != m_state->m_mainchainByHeight.end()) {
				block_difficulty = it->second.difficulty;
			}
		}

		FoundBlock found;
		found.timestamp = timestamp;
		found.height = data->height;
		found.id = data->id;
		found.block_difficulty = block_difficulty;
		found.total_hashes = total_hashes;

		// Without the Monero difficulty the line would be useless to the front ends; the block still shows in memory.
		if (!block_difficulty.empty()) {
			append_found_block_line(found_blocks_path(), found_block_line(found));
		}

		add_found_block(found);
	}

	api_update_found_blocks();

	if (update_stats_mod) {
		api_update_stats_mod();
	}
}

std::vector<FoundBlock> quorix::found_blocks() const
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	return m_state->m_foundBlocks;
}

bool quorix::claim_block_found(uint64_t height, const hash& merge_mining_root)
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	return m_state->m_reportedFinds.emplace(height, merge_mining_root).second;
}

void quorix::add_found_block(const FoundBlock& block)
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	m_state->m_foundBlocks.push_back(block);
}

void quorix::api_update_found_blocks()
{
	if (!m_api || stopped()) {
		return;
	}

	// The data API shows the 51 most recent, newest first.
	constexpr size_t API_FOUND_BLOCKS = 51;
	std::vector<FoundBlock> blocks;
	{
		std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
		const size_t n = std::min(m_state->m_foundBlocks.size(), API_FOUND_BLOCKS);
		blocks.assign(m_state->m_foundBlocks.end() - n, m_state->m_foundBlocks.end());
	}

	m_api->set(quorix_api::Category::POOL, "blocks", [&blocks](log::Stream& s) {
		s << '[';
		for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
			if (it != blocks.rbegin()) {
				s << ',';
			}
			s << "{\"height\":" << it->height << ",\"hash\":\"" << it->id << "\",\"difficulty\":" << it->block_difficulty <<
				",\"totalHashes\":" << it->total_hashes << ",\"ts\":" << it->timestamp << '}';
		}
		s << ']';
	});
}

void quorix::add_found_blocks(const std::vector<FoundBlock>& blocks)
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	m_state->m_foundBlocks.insert(m_state->m_foundBlocks.end(), blocks.begin(), blocks.end());
}

std::string quorix::found_blocks_path() const
{
	return m_params->m_dataDir + FOUND_BLOCKS_FILE_NAME;
}

} // namespace quorix

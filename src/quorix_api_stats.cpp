// What the node writes into the data API: network, pool and found-block statistics, the compatibility file
// "stats_mod" and the local merge-mining file. Values are copied first, each under its own lock (never two at
// once); the file text is then rendered from the copies.
#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "log.h"
#include "merge_mining_client.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "quorix_api.h"
#include "side_chain.h"

#include <algorithm>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// The data API shows this many of the most recent found blocks.
constexpr size_t API_FOUND_BLOCKS = 51;

} // namespace

// Divides first, then keeps the low 64 bits of the quotient: difficulty 1200000 with block time 10
// gives 120000. A zero block time gives 0 instead of a division by zero.
uint64_t quorix::api_hashrate(const difficulty_type& difficulty, uint64_t block_time)
{
	if (block_time == 0) {
		return 0;
	}
	return (difficulty / block_time).lo;
}

// ---------------------------------------------------------------------------------------------------------------------
// Found blocks

void quorix::add_found_block(const FoundBlock& block)
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	// Blocks stay in the order they are added; get_found_blocks relies on the newest being at the
	// end.
	m_state->m_foundBlocks.push_back(block);
}

// Returns copies of the last entries, oldest first, so callers work without the lock. With 60
// blocks and max_count 51 these are indexes 9 to 59. total may be null; otherwise it gets the full
// count under the same lock, so both describe one state.
std::vector<FoundBlock> quorix::get_found_blocks(size_t max_count, size_t* total) const
{
	std::lock_guard<std::mutex> lock(m_state->m_foundBlocksLock);
	const std::vector<FoundBlock>& all = m_state->m_foundBlocks;
	if (total) {
		*total = all.size();
	}
	const size_t n = std::min(max_count, all.size());
	return std::vector<FoundBlock>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

// ---------------------------------------------------------------------------------------------------------------------
// Data-API files

namespace {

struct ChainTipRecord
{
	bool known = false;
	ChainMain data;
};

} // namespace

static ChainTipRecord chain_tip_record(const quorix& node)
{
	// Before the first miner data there is no previous id, and a zero id only names records without one.
	ChainTipRecord r;
	const hash prev_id = node.get_miner_data().prev_id;
	if (!prev_id.empty()) {
		r.known = node.get_chain_main_by_hash(prev_id, r.data);
	}
	return r;
}

// Takes the larger count, not the sum: 12 peers and 30 wallets give 30. Without a P2P server the
// peers count as 0.
static uint64_t miners_count(const quorix& node, const SideChain& side_chain)
{
	const P2PServer* p2p = node.p2p_server();
	const uint64_t peers = p2p ? p2p->peer_list_size() : 0;
	const uint64_t wallets = side_chain.recent_wallet_count();
	return std::max(peers, wallets);
}

void quorix::api_update_stats_mod()
{
	if (!m_api || stopped()) {
		return;
	}

	const ChainTipRecord tip_record = chain_tip_record(*this);
	if (!tip_record.known) {
		// Without a tip record there is no network height to show, so the previous text stays.
		return;
	}

	FoundBlock last;
	{
		const std::vector<FoundBlock> b = get_found_blocks(1);
		if (!b.empty()) {
			last = b.back();
		}
	}

	char id_text[HASH_SIZE * 2 + 1] = {};
	{
		log::Stream s(id_text, sizeof(id_text));
		s << last.id;
	}

	const uint64_t miners = miners_count(*this, *m_sideChain);
	const uint64_t hashrate = api_hashrate(m_sideChain->difficulty(), m_sideChain->block_time());

	difficulty_type cumulative_difficulty;
	{
		ReadLock lock(*m_sideChain->index_lock());
		const PoolBlock* tip = m_sideChain->chain_tip();
		if (tip) {
			cumulative_difficulty = tip->m_cumulativeDifficulty;
		}
	}

	// A tip behind the last found block (another chain, or none yet): no round to show.
	if (cumulative_difficulty < last.total_hashes) {
		return;
	}

	// The check above compares the full values, so the difference is not negative. The low halves
	// are enough while it fits in 64 bits, because unsigned wrap-around cancels the carry: totals
	// of 2^64 + 5 and 2^64 - 10 give 15.
	const uint64_t round_hashes = cumulative_difficulty.lo - last.total_hashes.lo;
	const uint64_t network_height = tip_record.data.height;

	// id_text can be captured by reference because set runs the writer before it returns. A text
	// that outgrows the first buffer is rendered twice, so the writer must give the same output
	// each time.
	m_api->set(quorix_api::Category::GLOBAL, "stats_mod", [=, &id_text](log::Stream& s) {
		// The config part is fixed text. Appending 000 to the timestamp multiplies it by 1000, so
		// 1700000000 becomes 1700000000000. The block id is cut to its first and last four
		// characters.
		s << "{\"config\":{\"ports\":[{\"port\":3333,\"tls\":false}],\"fee\":0,\"minPaymentThreshold\":300000000},"
			"\"network\":{\"height\":" << network_height << "},"
			"\"pool\":{\"stats\":{\"lastBlockFound\":\"" << last.timestamp << "000\"},"
			"\"blocks\":[\"" << log::Text{ id_text, 4 } << "..." << log::Text{ id_text + HASH_SIZE * 2 - 4, 4 } << ':' << last.timestamp <<
			"\",\"" << last.height << "\"],"
			"\"miners\":" << miners << ",\"hashrate\":" << hashrate << ",\"roundHashes\":" << round_hashes << "}}";
	});
}

void quorix::api_update_network_stats()
{
	if (!m_api || stopped()) {
		return;
	}

	const ChainTipRecord tip_record = chain_tip_record(*this);
	if (!tip_record.known) {
		return;
	}

	const ChainMain data = tip_record.data;
	m_api->set(quorix_api::Category::NETWORK, "stats", [data](log::Stream& s) {
		s << "{\"difficulty\":" << data.difficulty << ",\"hash\":\"" << data.id << "\",\"height\":" << data.height <<
			",\"reward\":" << data.reward << ",\"timestamp\":" << data.timestamp << '}';
	});

	// stats_mod repeats the network height, so it is refreshed along with this file.
	api_update_stats_mod();
}

void quorix::api_update_pool_stats()
{
	if (!m_api || stopped()) {
		return;
	}

	uint64_t pplns_window_size = m_sideChain->pplns_window();
	difficulty_type total_hashes;
	uint64_t sidechain_height = 0;
	{
		ReadLock lock(*m_sideChain->index_lock());
		const PoolBlock* tip = m_sideChain->chain_tip();
		if (tip) {
			total_hashes = tip->m_cumulativeDifficulty;
			sidechain_height = tip->m_sidechainHeight;

			// Only bottom_height is used afterwards; the shares themselves are dropped. The index
			// lock stays held for as long as tip is in use.
			std::vector<PplnsShare> shares;
			uint64_t bottom_height = 0;
			if (m_sideChain->get_shares(tip, shares, &bottom_height, true) && (bottom_height != 0) &&
				(bottom_height <= sidechain_height + 1)) {
				// Both ends count: a tip at height 5000 and a bottom at 2841 give 2160. The check
				// above keeps the unsigned subtraction from wrapping, and if get_shares fails or
				// the bottom is 0, the value from pplns_window stays.
				pplns_window_size = sidechain_height + 1 - bottom_height;
			}
		}
	}

	const difficulty_type sidechain_difficulty = m_sideChain->difficulty();
	const uint64_t hashrate = api_hashrate(sidechain_difficulty, m_sideChain->block_time());
	const uint64_t miners = miners_count(*this, *m_sideChain);

	difficulty_type pplns_weight;
	{
		ReadLock lock(m_blockTemplate->lock());
		// Adds up the shares of the current block template, not those fetched for the tip above.
		for (const PplnsShare& share : m_blockTemplate->shares()) {
			pplns_weight += share.m_weight;
		}
	}

	size_t total_blocks_found = 0;
	FoundBlock last;
	{
		const std::vector<FoundBlock> b = get_found_blocks(1, &total_blocks_found);
		if (!b.empty()) {
			last = b.back();
		}
	}

	m_api->set(quorix_api::Category::POOL, "stats", [=](log::Stream& s) {
		s << "{\"pool_list\":[\"pplns\"],\"pool_statistics\":{"
			"\"hashRate\":" << hashrate <<
			",\"miners\":" << miners <<
			",\"totalHashes\":" << total_hashes <<
			",\"lastBlockFoundTime\":" << last.timestamp <<
			",\"lastBlockFound\":" << last.height <<
			",\"totalBlocksFound\":" << static_cast<uint64_t>(total_blocks_found) <<
			",\"pplnsWeight\":" << pplns_weight <<
			",\"pplnsWindowSize\":" << pplns_window_size <<
			",\"sidechainDifficulty\":" << sidechain_difficulty <<
			",\"sidechainHeight\":" << sidechain_height << "}}";
	});

	// stats_mod also shows the miners, the hash rate and the last found block, so it follows the
	// pool figures.
	api_update_stats_mod();
}

void quorix::api_update_found_blocks()
{
	if (!m_api || stopped()) {
		return;
	}

	// Oldest first; the file lists them newest first.
	const std::vector<FoundBlock> blocks = get_found_blocks(API_FOUND_BLOCKS);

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

void quorix::api_update_aux_data()
{
	if (!m_api || stopped()) {
		return;
	}

	m_api->set(quorix_api::Category::LOCAL, "merge_mining", [this](log::Stream& s) {
		s << "{\"chains\":[";
		// Declared inside the writer because set may run it a second time with a larger buffer; if
		// kept outside, it would then be false already and the list would begin with a comma.
		bool first = true;
		for_each_merge_mining_client([&s, &first](IMergeMiningClient& client) {
			if (!first) {
				s << ',';
			}
			first = false;
			client.api_status(s);
		});
		s << "]}";
	});
}

} // namespace quorix

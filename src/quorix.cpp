#include "quorix.h"

#include "block_template.h"
#include "daemon_records.h"
#include "key_cache.h"
#include "log.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

// The node's shared records, each under its own lock.
struct quorix::State
{
	mutable uv_rwlock_t m_mainchainLock;
	std::map<uint64_t, ChainMain> m_mainchainByHeight;
	std::unordered_map<hash, ChainMain> m_mainchainByHash;

	mutable uv_rwlock_t m_minerDataLock;
	MinerData m_minerData;

	std::mutex m_submitBlockLock;
	std::vector<uint8_t> m_pendingBlobSubmission;
	PendingBlockSubmission m_pendingSubmission;

	std::mutex m_templateLock;
	uint64_t m_templateUpdateRequests = 0;
	bool m_resetMinerStats = false;
};

quorix::quorix(const Params& params)
	: m_params(&params)
	, m_state(new State())
	, m_startTime(static_cast<uint64_t>(steady_seconds()))
{
	// Published before any background job can start.
	g_backgroundJobTracker = new BackgroundJobTracker();

	uv_rwlock_init_checked(&m_state->m_mainchainLock);
	uv_rwlock_init_checked(&m_state->m_minerDataLock);

	// Before the hasher and the block template, which read its settings.
	m_sideChain = new SideChain(this, params.m_wallet.type());

	m_blockTemplate.reset(new BlockTemplate(m_sideChain, m_hasher));
	m_mempool.reset(new Mempool());

	// Keep enough main-chain records to look back over the whole PPLNS window (four times its time span).
	const uint64_t needed = m_sideChain->pplns_window() * m_sideChain->block_time() * 4 / 120;
	if (needed > m_mainChainRecordsToKeep) {
		m_mainChainRecordsToKeep = needed;
	}

	create_share_lock();
}

quorix::~quorix()
{
	m_blockTemplate.reset();
	m_mempool.reset();
	delete m_sideChain;
	uv_rwlock_destroy(&m_state->m_mainchainLock);
	uv_rwlock_destroy(&m_state->m_minerDataLock);

	// Shutdown has waited for every job by now.
	delete g_backgroundJobTracker;
	g_backgroundJobTracker = nullptr;
}

bool quorix::get_chain_main_by_hash(const hash& id, ChainMain& data) const
{
	uv_rwlock_rdlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHash.find(id);
	const bool found = (it != m_state->m_mainchainByHash.end());
	if (found) {
		data = it->second;
	}
	uv_rwlock_rdunlock(&m_state->m_mainchainLock);
	return found;
}

bool quorix::get_chain_main_by_height(uint64_t height, ChainMain& data) const
{
	uv_rwlock_rdlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHeight.find(height);
	const bool found = (it != m_state->m_mainchainByHeight.end());
	if (found) {
		data = it->second;
	}
	uv_rwlock_rdunlock(&m_state->m_mainchainLock);
	return found;
}

void quorix::add_chain_main(const ChainMain& data)
{
	uv_rwlock_wrlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHeight.find(data.height);
	if (it != m_state->m_mainchainByHeight.end()) {
		m_state->m_mainchainByHash.erase(it->second.id);
	}
	m_state->m_mainchainByHeight[data.height] = data;
	m_state->m_mainchainByHash[data.id] = data;

	// Drop records older than the kept range, but never the RandomX seed heights: verifying a share needs the
	// record at its seed height, which can lie up to 2112 blocks below the tip.
	const uint64_t next_height = m_state->m_mainchainByHeight.rbegin()->first + 1;
	const uint64_t keep = m_mainChainRecordsToKeep;
	const uint64_t s0 = randomx_seed_height(next_height);
	const uint64_t q = (next_height > keep) ? randomx_seed_height(next_height - keep) : 0;
	const uint64_t lowest_kept_seed = std::max<uint64_t>(q, 2047);

	for (auto it = m_state->m_mainchainByHeight.begin();
		(it != m_state->m_mainchainByHeight.end()) && (it->first + keep < next_height);) {
		const uint64_t h = it->first;
		bool is_seed = false;
		for (uint64_t s = s0;; s -= 2048) {
			if (s == h) {
				is_seed = true;
				break;
			}
			if ((s <= lowest_kept_seed) || (s < 2048)) {
				break;
			}
		}
		if (is_seed) {
			++it;
			continue;
		}
		m_state->m_mainchainByHash.erase(it->second.id);
		it = m_state->m_mainchainByHeight.erase(it);
	}
	uv_rwlock_wrunlock(&m_state->m_mainchainLock);

	// Shares may have waited for this record. Verifying reads main-chain records, so the lock is released first.
	if (m_sideChain && !data.difficulty.empty()) {
		m_sideChain->reverify_open_shares();
	}
}

MinerData quorix::get_miner_data() const
{
	uv_rwlock_rdlock(&m_state->m_minerDataLock);
	MinerData data = m_state->m_minerData;
	uv_rwlock_rdunlock(&m_state->m_minerDataLock);
	return data;
}

void quorix::set_miner_data(const MinerData& data)
{
	uv_rwlock_wrlock(&m_state->m_minerDataLock);
	m_state->m_minerData = data;
	uv_rwlock_wrunlock(&m_state->m_minerDataLock);
}

void quorix::submit_block_async(std::vector<uint8_t>&& blob)
{
	if (m_stopped) {
		LOGWARN(1, "a block was found during shutdown, it will not be submitted");
		return;
	}
	// One pending slot: a newer blob replaces one not yet submitted.
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	m_state->m_pendingBlobSubmission = std::move(blob);
	m_state->m_pendingSubmission = PendingBlockSubmission();
}

void quorix::update_block_template_async(bool is_alternative)
{
	if (m_stopped) {
		return;
	}
	std::lock_guard<std::mutex> lock(m_state->m_templateLock);
	++m_state->m_templateUpdateRequests;
	if (is_alternative) {
		m_state->m_resetMinerStats = true;
	}
}

void quorix::api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod)
{
	// The found-blocks file and the data API are written here once the data-API writer exists.
	(void)data;
	(void)block;
	(void)update_stats_mod;
}

} // namespace quorix

// ---------------------------------------------------------------------------------------------------------------------
// Daemon records

namespace quorix {

bool quorix::parse_block_header(const char* data, size_t size, ChainMain& c)
{
	if (!read_block_header_reply(data, size, c)) {
		return false;
	}

	{
		WriteLock lock(m_state->m_mainchainLock);
		m_state->m_mainchainByHeight[c.height] = c;
		m_state->m_mainchainByHash[c.id] = c;
	}

	LOGINFO(4, "parsed block header for height " << c.height);
	return true;
}

void quorix::handle_tx(const TxMempoolData& tx)
{
	if ((tx.weight == 0) || (tx.fee == 0)) {
		LOGWARN(1, "invalid transaction: tx id = " << tx.id << ", size = " << tx.blob_size << ", weight = " << tx.weight <<
			", fee = " << static_cast<double>(tx.fee) / 1e6 << " um");
		return;
	}

	m_mempool->add(tx);

	LOGINFO(5, "new tx id = " << log::LightBlue << tx.id << log::NoColor << ", size = " << log::Gray << tx.blob_size <<
		log::NoColor << ", weight = " << log::Gray << tx.weight << log::NoColor << ", fee = " << log::Gray <<
		static_cast<double>(tx.fee) / 1e6 << " um");

	if (tx.fee >= 6000000000ULL) {
		LOGINFO(4, "high fee tx received: " << log::LightBlue << tx.id << log::NoColor << ", " << log::Amount{ tx.fee } <<
			" - updating block template");
		update_block_template_async(false);
	}
}

void quorix::handle_miner_data(MinerData& data)
{
	m_mempool->swap_backlog(data.tx_backlog, static_cast<uint64_t>(steady_seconds()));

	data.tx_backlog.clear();
	data.time_received = static_cast<uint64_t>(wall_seconds()) * 1000000000ULL;

	{
		WriteLock lock(m_state->m_minerDataLock);
		// Merge-mining state and the median timestamp are the node's, not the daemon's.
		data.aux_chains = m_state->m_minerData.aux_chains;
		data.aux_nonce = m_state->m_minerData.aux_nonce;
		m_state->m_minerData = data;
	}

	recompute_median_timestamp();

	LOGINFO(2, "new miner data" <<
		"\nmajor_version           = " << static_cast<uint32_t>(data.major_version) <<
		"\nheight                  = " << data.height <<
		"\nprev_id                 = " << log::LightBlue << data.prev_id << log::NoColor <<
		"\nseed_hash               = " << log::LightBlue << data.seed_hash << log::NoColor <<
		"\ndifficulty              = " << data.difficulty <<
		"\nmedian_weight           = " << data.median_weight <<
		"\nalready_generated_coins = " << data.already_generated_coins <<
		"\ntransactions            = " << m_mempool->size());

	if (is_main_thread()) {
		update_block_template();
	}
	else {
		update_block_template_async(false);
	}
}

void quorix::handle_chain_main(ChainMain& data, const char* extra, const std::vector<hash>& tx_hashes)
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
		data.id = c.id;
		m_state->m_mainchainByHash[c.id] = c;
	}

	recompute_median_timestamp();

	// The merge-mining root is the last 32 bytes of the extra; a share of ours with that root solved this block.
	hash root;
	const size_t extra_len = extra ? strlen(extra) : 0;
	if ((extra_len >= HASH_SIZE * 2) && !from_hex(extra + extra_len - HASH_SIZE * 2, HASH_SIZE * 2, root.h, HASH_SIZE)) {
		root = hash();
	}

	LOGINFO(2, "new main chain block: height = " << log::Gray << data.height << log::NoColor << ", id = " << log::LightBlue <<
		data.id << log::NoColor << ", timestamp = " << log::Gray << data.timestamp << log::NoColor << ", reward = " <<
		log::Gray << log::Amount{ data.reward } << log::NoColor);

	if (!root.empty()) {
		m_sideChain->watch_mainchain_block(data, root);
	}
}

void quorix::recompute_median_timestamp()
{
	constexpr size_t N = 60;
	uint64_t timestamps[N];
	bool enough;
	{
		ReadLock lock(m_state->m_mainchainLock);
		enough = (m_state->m_mainchainByHeight.size() >= N);
		if (enough) {
			auto it = m_state->m_mainchainByHeight.rbegin();
			for (size_t i = 0; i < N; ++i, ++it) {
				timestamps[i] = it->second.timestamp;
			}
		}
	}

	uint64_t median = 0;
	if (enough) {
		std::sort(timestamps, timestamps + N);
		median = (timestamps[N / 2] + timestamps[N / 2 + 1]) / 2;
		LOGINFO(4, "median timestamp updated to " << log::Gray << median);
	}

	WriteLock lock(m_state->m_minerDataLock);
	m_state->m_minerData.median_timestamp = median;
}

void quorix::update_block_template()
{
	const MinerData data = get_miner_data();
	m_blockTemplate->update(data, *m_mempool, *m_params);
}

void quorix::submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce)
{
	if (m_stopped) {
		LOGWARN(1, "block was found during shutdown, it will be submitted anyway");
	}
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	m_state->m_pendingBlobSubmission.clear();
	m_state->m_pendingSubmission.pending = true;
	m_state->m_pendingSubmission.template_id = template_id;
	m_state->m_pendingSubmission.nonce = nonce;
	m_state->m_pendingSubmission.extra_nonce = extra_nonce;
}

quorix::PendingBlockSubmission quorix::take_pending_block_submission()
{
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	PendingBlockSubmission result = m_state->m_pendingSubmission;
	m_state->m_pendingSubmission = PendingBlockSubmission();
	if (!m_state->m_pendingBlobSubmission.empty()) {
		result.pending = true;
		result.blob = std::move(m_state->m_pendingBlobSubmission);
		m_state->m_pendingBlobSubmission.clear();
	}
	return result;
}

} // namespace quorix

#include "quorix.h"

#include "log.h"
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

	std::mutex m_templateLock;
	uint64_t m_templateUpdateRequests = 0;
	bool m_resetMinerStats = false;
};

quorix::quorix(const Params& params)
	: m_params(&params)
	, m_state(new State())
{
	// Published before any background job can start.
	g_backgroundJobTracker = new BackgroundJobTracker();

	uv_rwlock_init_checked(&m_state->m_mainchainLock);
	uv_rwlock_init_checked(&m_state->m_minerDataLock);

	// Before the hasher and the block template, which read its settings.
	m_sideChain = new SideChain(this, params.m_wallet.type());

	// Keep enough main-chain records to look back over the whole PPLNS window (four times its time span).
	const uint64_t needed = m_sideChain->pplns_window() * m_sideChain->block_time() * 4 / 120;
	if (needed > m_mainChainRecordsToKeep) {
		m_mainChainRecordsToKeep = needed;
	}

	create_share_lock();
}

quorix::~quorix()
{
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

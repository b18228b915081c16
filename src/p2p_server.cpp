#include "p2p_server.h"
#include "block_cache.h"
#include "log.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"

#include <uv.h>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

P2PServer::P2PServer(SideChain& side_chain, const Params& params, SideChainHost* node)
	: m_sideChain(side_chain)
	, m_node(node)
	, m_block(new PoolBlock())
{
	uv_rwlock_init_checked(&m_cachedBlocksLock);

	if (params.m_blockCache) {
		m_cache.reset(new BlockCache(params.m_dataDir));

		WriteLock lock(m_cachedBlocksLock);
		m_cache->load_all(m_sideChain, *this);
		m_cachedBlocksComplete = true;
	}

	if (m_node) {
		m_node->set_p2p_server(this);
	}
}

P2PServer::~P2PServer()
{
	if (m_node) {
		m_node->clear_p2p_server(this);
	}

	// No flush here: the OS writes the mapped pages back, and a slow disk must not hold up the shutdown.
	m_cache.reset();
	clear_cached_blocks();
	uv_rwlock_destroy(&m_cachedBlocksLock);
}

// Called by BlockCache::load_all from the constructor, which holds m_cachedBlocksLock for writing.
void P2PServer::add_cached_block(const PoolBlock& block)
{
	if (m_cachedBlocksComplete) {
		LOGERR(1, "add_cached_block can only be called on startup. Fix the code!");
		return;
	}

	if (!m_cachedBlocks) {
		m_cachedBlocks = new std::unordered_map<hash, PoolBlock*>();
	}

	if (m_cachedBlocks->find(block.m_sidechainId) == m_cachedBlocks->end()) {
		m_cachedBlocks->emplace(block.m_sidechainId, new PoolBlock(block));
	}
}

void P2PServer::clear_cached_blocks()
{
	WriteLock lock(m_cachedBlocksLock);

	if (!m_cachedBlocks) {
		return;
	}

	for (const auto& it : *m_cachedBlocks) {
		delete it.second;
	}
	delete m_cachedBlocks;
	m_cachedBlocks = nullptr;
}

bool P2PServer::has_cached_blocks() const
{
	ReadLock lock(m_cachedBlocksLock);
	return m_cachedBlocks != nullptr;
}

size_t P2PServer::cached_block_count() const
{
	ReadLock lock(m_cachedBlocksLock);
	return m_cachedBlocks ? m_cachedBlocks->size() : 0;
}

bool P2PServer::get_cached_block(const hash& id, PoolBlock& out) const
{
	ReadLock lock(m_cachedBlocksLock);
	if (!m_cachedBlocks) {
		return false;
	}
	auto it = m_cachedBlocks->find(id);
	if (it == m_cachedBlocks->end()) {
		return false;
	}
	out = *it->second;
	return true;
}

uint32_t P2PServer::deserialize_block(const uint8_t* buf, size_t size, bool compact, bool pruned_allowed, uint64_t received_timestamp)
{
	uint32_t result;

	// Peers relay the same share many times; skip the parse when the bytes are those of the last good one.
	if (!m_lastBlob.empty() && (compact == m_lastCompact) && (pruned_allowed == m_lastPrunedAllowed) &&
		(m_lastBlob.size() == size) && (memcmp(m_lastBlob.data(), buf, size) == 0)) {
		m_block->clear_local_state();
		result = 0;
	}
	else {
		result = m_block->deserialize(buf, size, m_sideChain, compact, pruned_allowed);
		if (result == 0) {
			m_lastBlob.assign(buf, buf + size);
			m_lastCompact = compact;
			m_lastPrunedAllowed = pruned_allowed;
		}
		else {
			// The record is partly overwritten now and no longer matches the remembered bytes.
			m_lastBlob.clear();
		}
	}

	m_block->m_receivedTime = received_timestamp;
	return result;
}

void P2PServer::broadcast(const PoolBlock& block, const PoolBlock* parent)
{
	if (m_shuttingDown.load()) {
		return;
	}

	if (m_node) {
		const uint64_t height = m_node->get_miner_data().height;
		if (block.m_mainchainHeight + 2 < height) {
			LOGWARN(3, "Trying to broadcast a stale block " << block.m_sidechainId << " (mainchain height " << block.m_mainchainHeight << ", current height is " << height << ')');
			return;
		}
		if (block.m_mainchainHeight > height + 2) {
			return;
		}
	}

	size_t outputs_offset = 0;
	size_t outputs_size = 0;
	const std::vector<uint8_t> main_part = block.serialize_main_part(nullptr, nullptr, &outputs_offset, &outputs_size);
	const std::vector<uint8_t> side_part = block.serialize_side_part();
	if (main_part.empty() || (outputs_offset + outputs_size > main_part.size())) {
		return;
	}

	auto data = std::make_shared<Broadcast>();
	data->id = block.m_sidechainId;

	data->blob.reserve(main_part.size() + side_part.size());
	data->blob.insert(data->blob.end(), main_part.begin(), main_part.end());
	data->blob.insert(data->blob.end(), side_part.begin(), side_part.end());

	// Pruned: the outputs are replaced by their total, their encoded length and the share's id.
	uint64_t total_reward = 0;
	for (uint64_t a : block.m_outputAmounts) {
		total_reward += a & ((1ULL << 56) - 1);
	}
	std::vector<uint8_t>& pruned = data->pruned_blob;
	pruned.reserve(main_part.size() + side_part.size());
	pruned.insert(pruned.end(), main_part.begin(), main_part.begin() + outputs_offset);
	pruned.push_back(0);
	write_varint(total_reward, pruned);
	write_varint(outputs_size, pruned);
	pruned.insert(pruned.end(), block.m_sidechainId.h, block.m_sidechainId.h + HASH_SIZE);
	pruned.insert(pruned.end(), main_part.begin() + outputs_offset + outputs_size, main_part.end());
	pruned.insert(pruned.end(), side_part.begin(), side_part.end());

	// Compact: transaction ids the parent also has become their positions in the parent's list.
	if (parent && (block.m_transactions.size() > 1) && (parent->m_transactions.size() > 1)) {
		const size_t num_tx = block.m_transactions.size() - 1;
		const size_t ids_size = num_tx * HASH_SIZE;
		if (ids_size <= pruned.size()) {
			std::unordered_map<hash, size_t> parent_index;
			parent_index.reserve(parent->m_transactions.size());
			for (size_t i = 1; i < parent->m_transactions.size(); ++i) {
				parent_index.emplace(parent->m_transactions[i], i);
			}

			std::vector<uint8_t>& compact = data->compact_blob;
			const size_t main_pruned_size = pruned.size() - side_part.size();
			compact.reserve(pruned.size());
			compact.insert(compact.end(), pruned.begin(), pruned.begin() + (main_pruned_size - ids_size));
			for (size_t i = 1; i <= num_tx; ++i) {
				const hash& id = block.m_transactions[i];
				auto it = parent_index.find(id);
				if (it != parent_index.end()) {
					write_varint(it->second, compact);
				}
				else {
					compact.push_back(0);
					compact.insert(compact.end(), id.h, id.h + HASH_SIZE);
				}
			}
			compact.insert(compact.end(), side_part.begin(), side_part.end());
		}
	}

	std::lock_guard<std::mutex> lock(m_broadcastLock);
	m_broadcastQueue.emplace_back(std::move(data));
}

std::vector<std::shared_ptr<P2PServer::Broadcast>> P2PServer::take_broadcasts()
{
	std::lock_guard<std::mutex> lock(m_broadcastLock);
	std::vector<std::shared_ptr<Broadcast>> result;
	result.swap(m_broadcastQueue);
	return result;
}

bool P2PServer::on_timer()
{
	++m_timerCounter;
	if (!m_cache || ((m_timerCounter % 30) != 2)) {
		return false;
	}
	// The network loop hands this to a libuv worker; the tracker keeps shutdown waiting until it is done.
	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->start("P2PServer::flush_cache");
	}
	m_cache->flush();
	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->stop("P2PServer::flush_cache");
	}
	return true;
}

} // namespace quorix

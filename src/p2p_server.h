// The peer-to-peer server: the parts the share chain needs (block cache, cached-block map, share parsing, broadcast
// queue). Sockets, the message protocol and peer lists live in the network layer built on TCPServer.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorix {

struct Params;
class PoolBlock;
class SideChain;
class SideChainHost;
class BlockCache;

class P2PServer : public nocopy_nomove
{
public:
	// Creates and loads the block cache unless the node runs with --no-cache. node may be null (tools, tests):
	// then broadcasts are not filtered by the main-chain height.
	P2PServer(SideChain& side_chain, const Params& params, SideChainHost* node = nullptr);
	~P2PServer();

	static constexpr const char* log_category() { return "P2PServer "; }

	BlockCache* cache() const { return m_cache.get(); }

	// Start-up only: keeps a copy of a share read from the block cache unless one with that id is held already.
	void add_cached_block(const PoolBlock& block);
	// Frees the cached-block map for good (the side chain has caught up by then).
	void clear_cached_blocks();
	bool has_cached_blocks() const;
	size_t cached_block_count() const;
	// Copies a cached share out; false when the map is gone or does not hold the id.
	bool get_cached_block(const hash& id, PoolBlock& out) const;

	// Parses a share into the server's reusable record. Returns the reader's code (0 on success).
	uint32_t deserialize_block(const uint8_t* buf, size_t size, bool compact, bool pruned_allowed, uint64_t received_timestamp);
	const PoolBlock& parsed_block() const { return *m_block; }
	PoolBlock& parsed_block() { return *m_block; }

	// Queues a share for all peers in full, pruned and (when both the share and its parent carry transactions)
	// compact form. Called by the side chain under its index lock: it only builds the blobs and queues them.
	void broadcast(const PoolBlock& block, const PoolBlock* parent);

	struct Broadcast
	{
		hash id;
		std::vector<uint8_t> blob;
		std::vector<uint8_t> pruned_blob;
		std::vector<uint8_t> compact_blob;
	};
	// Takes the queued broadcasts out (the network loop sends them).
	std::vector<std::shared_ptr<Broadcast>> take_broadcasts();

	// The server's 2-second timer: every 30th tick, starting with tick 2, writes the block cache back to disk.
	// Returns true when this tick flushed the cache.
	bool on_timer();

	void set_shutting_down() { m_shuttingDown.store(true); }

private:
	SideChain& m_sideChain;
	SideChainHost* m_node;

	std::unique_ptr<BlockCache> m_cache;

	mutable uv_rwlock_t m_cachedBlocksLock;
	std::unordered_map<hash, PoolBlock*>* m_cachedBlocks = nullptr;
	bool m_cachedBlocksComplete = false;

	std::unique_ptr<PoolBlock> m_block;
	std::vector<uint8_t> m_lastBlob;
	bool m_lastCompact = false;
	bool m_lastPrunedAllowed = false;

	std::mutex m_broadcastLock;
	std::vector<std::shared_ptr<Broadcast>> m_broadcastQueue;

	std::atomic<bool> m_shuttingDown{ false };
	uint64_t m_timerCounter = 0;
};

} // namespace quorix

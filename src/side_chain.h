// The node's copy of the chain of shares: settings, consensus ID, indexes, PPLNS window, reward split and
// difficulty. Every node must compute these bit for bit alike, or the pool splits.
#pragma once

#include "util.h"
#include "quorix.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/robin_set.h>
#include <uv.h>

namespace quorix {

struct PoolBlock;
struct PplnsShare;
class ThreadPool;
class Wallet;

// One entry of a difficulty window: the share's main-chain timestamp and its cumulative difficulty.
struct DifficultyData
{
	uint64_t m_timestamp;
	difficulty_type m_cumulativeDifficulty;
};

// Splits a miner transaction's reward over a PPLNS window in proportion to the weights; the amounts come out in
// window order and add up to the reward. False (with an error logged) on an empty or zero-weight window or when
// one amount would not fit 56 bits.
bool split_reward(uint64_t reward, const std::vector<PplnsShare>& shares, std::vector<uint64_t>& rewards);

// Wallet order of the PPLNS window: public spend key first, then public view key, each compared as an unsigned
// 256-bit little-endian number.
bool pplns_wallet_less(const Wallet& a, const Wallet& b);

// The deterministic shuffle of a sorted PPLNS window, seeded by the share's transaction key seed.
void shuffle_pplns_shares(std::vector<PplnsShare>& shares, const hash& tx_key_seed);

// The BLOCK FOUND banner line and the payout line for the mining wallet, in the given log category: a Monero block
// at `height` was solved by `share`.
void log_block_found(const char* category, const Params& params, uint64_t height, const PoolBlock& share);

class SideChain : public nocopy_nomove
{
public:
	// node may be null (tools, tests): the built-in main chain is used, no configuration file is read and every
	// step that needs the node is skipped. A configuration file that can't be used is the user's mistake: its reason
	// is logged and std::runtime_error thrown, before any thread starts.
	SideChain(SideChainHost* node, NetworkType type);
	~SideChain();

	// Settings (never change after construction)
	const std::string& name() const { return m_name; }
	const std::string& password() const { return m_password; }
	uint64_t block_time() const { return m_blockTime; }
	const difficulty_type& min_diff() const { return m_minDiff; }
	uint64_t pplns_window() const { return m_pplnsWindow; }
	// Shares deeper than this below the tip are pruned (a node needs no more of the chain than this to catch up).
	uint64_t prune_depth() const { return 120 / m_blockTime + m_pplnsWindow * 2 + 5; }
	uint64_t uncle_penalty() const { return m_unclePenalty; }
	// A share may be named as an uncle by a share at most this many heights above it.
	static constexpr uint64_t UNCLE_BLOCK_DEPTH = 3;

	const std::vector<uint8_t>& consensus_id() const { return m_consensusId; }
	const hash& consensus_hash() const { return m_consensusHash; }
	const std::string& consensus_id_text() const { return m_consensusIdText; }
	// "default", "mini" or "nano" when the consensus ID is that built-in chain's; null for any other chain.
	const char* builtin_name() const;

	// The process-wide network type; the share reader picks its hard-fork table and wallet type by it.
	static NetworkType network_type() { return s_networkType.load(); }

	SideChainHost* node() const { return m_node; }

	// The settings a configuration file may change.
	struct Config
	{
		std::string name;
		std::string password;
		uint64_t block_time;
		difficulty_type min_diff;
		uint64_t pplns_window;
		uint64_t uncle_penalty;
	};

	// Applies a configuration file (JSON object) to `config`; keys that are missing or of the wrong type keep their
	// value. True when the settings may be used. Static, so that a running side chain's settings never change
	// under its worker threads: the constructor reads the file before any thread starts.
	static bool read_config_file(const std::string& path, Config& config);
	// Range checks; logs the settings and returns true when they are valid.
	bool validate_config() const;
	// The rule the settings break first, as its error text; false when there is one.
	static bool check_config(const std::string& name, const std::string& password, uint64_t block_time,
		const difficulty_type& min_diff, uint64_t pplns_window, uint64_t uncle_penalty, NetworkType type, std::string& error);

	// Builds the consensus ID input from the current settings: seven fields, each followed by a zero byte.
	std::vector<uint8_t> consensus_id_input() const;
	// Takes the built-in ID when the input matches one of the built-in inputs (or a known one, below), else computes
	// it from a RandomX cache. allocated_cache (optional) tells whether a RandomX cache was needed.
	static hash compute_consensus_id(const std::vector<uint8_t>& input, bool* allocated_cache = nullptr);
	// The fold of a RandomX cache initialised with the input as its key, hashed; several seconds of work.
	static hash compute_consensus_id_from_randomx_cache(const uint8_t* input, size_t size);
	// Makes compute_consensus_id take this ID for this input as it takes a built-in one, without the RandomX cache:
	// for a process that makes many chains of a few settings of its own (a test suite). The ID must be the fold's
	// value for the input; it names no built-in chain.
	static void add_known_consensus_id(const std::vector<uint8_t>& input, const hash& id);
	// 64 hex digits with digits 9..56 masked by '*'.
	static std::string consensus_id_text(const hash& id);
	// Which built-in chain a consensus ID belongs to: 0 main, 1 mini, 2 nano, -1 none (a private chain).
	static int builtin_chain_index(const hash& id);
	static constexpr int BUILTIN_NANO_CHAIN = 2;

	difficulty_type difficulty() const;
	PoolBlock* chain_tip() const { return m_chainTip.load(); }

	// Seen-share filter
	bool register_incoming(const PoolBlock& block);
	void unregister_incoming(const PoolBlock& block);
	void expire_incoming();

	// Lookups (take the index lock for reading; the caller must not hold it for writing)
	PoolBlock* block_by_id(const hash& id) const;
	// The cached next difficulty of a held share; false when the share is not held or its cache is empty.
	bool get_cached_next_difficulty(const hash& id, difficulty_type& result) const;
	double tip_reward_share(const Wallet& w) const;
	std::vector<hash> recent_onion_keys() const;
	std::vector<hash> recent_i2p_keys() const;
	// Keys read back from the node's own onion or I2P peer file count as seen now; zero keys are ignored.
	void note_recent_keys(bool i2p, const std::vector<hash>& keys);
	size_t recent_wallet_count() const;

	// PPLNS window of a share held in the side chain. The caller holds the index lock (reading is enough).
	bool get_shares(const PoolBlock* tip, std::vector<PplnsShare>& shares, uint64_t* bottom_height = nullptr,
		bool quiet = false) const;

	// Next difficulty after a held share: 0 success, 1 a block of the window is missing, 2 a timestamp lies more
	// than 2^32 - 1 seconds after the earliest one. The caller holds the index lock for writing.
	int get_difficulty(PoolBlock* block, std::vector<DifficultyData>& difficultyData, difficulty_type& result) const;
	// The same over the side chain's own scratch list.
	int get_difficulty(PoolBlock* block, difficulty_type& result) { return get_difficulty(block, m_difficultyData, result); }

	// Rebuilds items 11 and 12 of a pruned share (output count and outputs) and the share's output lists.
	bool get_outputs_blob(PoolBlock* block, uint64_t total_reward, std::vector<uint8_t>& blob) const;

	// Adding, verifying, tip, depths and pruning, shares from peers, template side data, pre-calculation.
	// Adds a share; when it solved the Monero block the node is watching for, the find is announced (a share of
	// this node's own miner can be added after the daemon already reported its block).
	bool add_block(const PoolBlock& block);
	void verify_loop(PoolBlock* block);
	void verify(PoolBlock* block);
	void update_chain_tip(PoolBlock* block);
	bool is_longer_chain(const PoolBlock* block, const PoolBlock* candidate, bool& is_alternative) const;
	void update_depths(PoolBlock* block);
	void prune_old_blocks();
	bool add_external_block(PoolBlock& block, std::vector<hash>& missing_blocks);
	bool fill_template_side_data(PoolBlock& block, std::vector<PplnsShare>& shares);
	void watch_mainchain_block(const ChainMain& data, const hash& possible_merkle_root);
	// A peer's share can be the next Monero block before the node's daemon has told it that height's difficulty
	// (the share travels faster than the daemon's new miner data). Such a block waits here and is judged and
	// submitted when the miner data of its height arrives; the node calls this with every new miner data.
	void submit_waiting_monero_blocks(const MinerData& data);
	size_t waiting_monero_blocks() const;
	static constexpr size_t MAX_WAITING_MONERO_BLOCKS = 8;
	static constexpr uint64_t MAX_WAITING_MONERO_HEIGHTS_AHEAD = 8;
	// Reports the watched main-chain block as found (the BLOCK FOUND lines and the node's record) when the share with
	// its merge-mining root is in the chain by now, and stops watching it. The node's own shares reach the chain
	// after their Monero block went to the daemon, whose announcement is then often in first.
	void report_watched_block();
	// A copy of the held share whose merge-mining root is `root`; false when there is none. Takes the index lock
	// for reading.
	bool get_block_by_merge_mining_root(const hash& root, PoolBlock& out) const;
	// Verifies again the open shares whose PPLNS window could not be computed for want of main-chain data; the
	// node calls it after storing main-chain records. Takes the index lock for writing: the caller must hold
	// neither it nor the node's main-chain lock.
	void reverify_open_shares();
	void precalc_worker();
	void finish_precalc();
	// True once the pre-calculation has stopped (the node has caught up with the chain).
	bool precalc_finished() const { return m_precalcFinished.load(); }

	// Index lock, for callers that read the indexes (block cache, P2P, template). Shared or exclusive.
	uv_rwlock_t* index_lock() const { return &m_sidechainLock; }
	const std::unordered_map<hash, PoolBlock*>& blocks_by_id() const { return m_blocksById; }
	const std::map<uint64_t, std::vector<PoolBlock*>>& blocks_by_height() const { return m_blocksByHeight; }

	// Test seam: indexes a share directly, bypassing verification and the tip. The side chain takes ownership.
	// The caller must not hold the index lock.
	void insert_block_for_tests(PoolBlock* block);
	void set_chain_tip_for_tests(PoolBlock* block) { m_chainTip.store(block); }
	void set_difficulty_for_tests(const difficulty_type& d) { WriteLock lock(m_curDifficultyLock); m_curDifficulty = d; }

	// Runs the key-derivation batches of verification and pre-calculation on this pool, split as for a machine
	// with this many hardware threads (benchmarks, tests). Null and 0 restore the process pool over every core.
	void set_batch_threads(ThreadPool* pool, uint32_t threads) { m_batchPool.store(pool); m_batchThreads.store(threads); }

	static constexpr uint64_t SEEN_SHARE_LIFETIME = 600;

	// Key of the seen-share filter: side-chain id, nonce, extra nonce (little-endian).
	struct IncomingKey
	{
		uint8_t data[HASH_SIZE + 8];
		bool operator==(const IncomingKey& b) const { return memcmp(data, b.data, sizeof(data)) == 0; }
	};
	struct IncomingKeyHash
	{
		size_t operator()(const IncomingKey& k) const { return static_cast<size_t>(siphash(k.data, sizeof(k.data))); }
	};
	static IncomingKey incoming_key(const PoolBlock& block);

private:
	bool add_block_indexed(const PoolBlock& block);
	// Announces and records the watched Monero block when this share solved it; true when it did.
	bool report_watched_block(const PoolBlock& block);
	// The node's P2P server; null without a node or before the node's second start-up stage.
	P2PServer* p2p_server() const { return m_node ? m_node->p2p_server() : nullptr; }

	static std::atomic<NetworkType> s_networkType;

	SideChainHost* m_node;

	// Guards the three indexes, the difficulty scratch list and every field of every held share.
	mutable uv_rwlock_t m_sidechainLock;
	std::atomic<PoolBlock*> m_chainTip{ nullptr };
	std::map<uint64_t, std::vector<PoolBlock*>> m_blocksByHeight;
	std::unordered_map<hash, PoolBlock*> m_blocksById;        // owns the shares
	std::unordered_map<hash, PoolBlock*> m_blocksByMerkleRoot;
	std::deque<std::pair<uint64_t, PoolBlock*>> m_delayedFree;
	// Open shares whose parent and uncles are verified but whose PPLNS window failed (a main-chain record was
	// missing or had difficulty 0).
	std::unordered_set<hash> m_waitingForMainchain;

	// Recent announcements: wallets (by public spend key), onion and I2P keys, each with the second last seen.
	mutable uv_rwlock_t m_recentAnnouncementsLock;
	std::unordered_map<hash, uint64_t> m_recentWallets;
	std::unordered_map<hash, uint64_t> m_recentOnionKeys;
	std::unordered_map<hash, uint64_t> m_recentI2PKeys;
	uint64_t m_lastPurgeTime = 0;

	// Monero blocks of peers' shares waiting for their height's difficulty, lowest height first.
	struct WaitingMoneroBlock
	{
		uint64_t height;
		hash prev_id;
		hash pow_hash;
		hash sidechain_id;
		std::vector<uint8_t> blob;
	};
	mutable std::mutex m_waitingMoneroBlocksLock;
	std::vector<WaitingMoneroBlock> m_waitingMoneroBlocks;
	void wait_for_monero_difficulty(const PoolBlock& block);

	std::mutex m_incomingBlocksLock;
	std::unordered_map<IncomingKey, uint64_t, IncomingKeyHash> m_incomingBlocks;

	std::vector<DifficultyData> m_difficultyData;

	std::string m_name;
	std::string m_password;
	uint64_t m_blockTime;
	difficulty_type m_minDiff;
	uint64_t m_pplnsWindow;
	uint64_t m_unclePenalty;

	std::vector<uint8_t> m_consensusId;
	std::string m_consensusIdText;

	mutable uv_rwlock_t m_curDifficultyLock;
	difficulty_type m_curDifficulty;

	mutable uv_rwlock_t m_watchBlockLock;
	ChainMain m_watchBlock;
	hash m_watchBlockMerkleRoot;

	// Pre-calculation thread
	std::condition_variable m_precalcJobsCond;
	std::mutex m_precalcJobsMutex;
	std::vector<PoolBlock*> m_precalcJobs;
	std::vector<std::thread> m_precalcWorkers;
	// Hashes already handed to the pre-calculation. A catch-up puts millions here: open addressing, so freeing
	// them is not a node per hash, in 256 sets by the hash's top byte, so growing rehashes a small set now and
	// then under the job mutex, never all of them at once.
	struct SeenKeys
	{
		explicit SeenKeys(size_t n) { for (tsl::robin_set<uint64_t>& s : sets) s.reserve(n / 256); }
		bool insert(uint64_t k) { return sets[k >> 56].insert(k).second; }
		std::array<tsl::robin_set<uint64_t>, 256> sets;
	};
	std::unique_ptr<SeenKeys> m_precalcSeenKeys;
	std::atomic<bool> m_precalcFinished{ false };
	// The shares whose outputs the worker's threads are computing (under the precalc mutex), and their ends.
	std::vector<const PoolBlock*> m_precalcCurrent;
	std::condition_variable m_precalcDoneCond;
	// Every output of a share's window as the worker computed them, kept for verification: a late node computes
	// more outputs than the key cache keeps, which would otherwise drop those of the shares done first.
	struct PrecalcOutputs
	{
		std::vector<std::pair<hash, int>> derivations;
		std::vector<std::pair<hash, bool>> keys;
	};
	std::unordered_map<const PoolBlock*, PrecalcOutputs> m_precalcOutputs;
	// Verification computes a share's outputs itself: drops its queued job and waits for the worker's one if a
	// worker thread is on it, so that no output is computed twice at the same time. Hands over the worker's
	// outputs of the share when it computed all of them.
	void take_precalc_job(const PoolBlock* block, PrecalcOutputs& outputs);
	// One thread of the worker: takes whole shares off the queue until it is empty and computes each one's
	// outputs on its own, so the threads never wait for each other.
	void precalc_jobs();
	// Threads for verification's own output batches: one while the worker's threads are busy (they already hold
	// the pool's cores), all of them otherwise.
	uint32_t verify_threads();

	std::atomic<ThreadPool*> m_batchPool{ nullptr };
	std::atomic<uint32_t> m_batchThreads{ 0 };
	ThreadPool& batch_pool() const;
	uint32_t batch_threads() const;

	// Derivations with view tags (tag -1 where a view key is no point) and one-time keys of every output a window
	// pays, as batches over the thread pool through the key cache, or one by one without it. False on any failure.
	// `threads`: split as for a machine with that many hardware threads (0: batch_threads()).
	bool output_derivations(const std::vector<PplnsShare>& shares, const hash& tx_secret_key, std::vector<std::pair<hash, int>>& results, uint32_t threads = 0) const;
	bool output_keys(const std::vector<PplnsShare>& shares, const std::vector<std::pair<hash, int>>& derivations, std::vector<std::pair<hash, bool>>& results, uint32_t threads = 0) const;

	hash m_consensusHash;
};

} // namespace quorix

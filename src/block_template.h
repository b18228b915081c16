// The Monero block the node's miners work on: header, a miner transaction paying the PPLNS window, the chosen
// mempool transactions, and the pool block a share of it becomes. Rebuilt on the main loop; the four previous
// templates are kept so that work on a slightly older job can still be turned into blocks and shares.
#pragma once

#include "quorix.h"
#include "util.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

namespace quorix {

struct Params;
struct PoolBlock;
struct PplnsShare;
class Mempool;
class SideChain;
class RandomX_Hasher_Base;

class BlockTemplate : public nocopy_nomove
{
	friend struct BlockTemplateTestAccess;

public:
	BlockTemplate(SideChain* sidechain, RandomX_Hasher_Base* hasher);
	~BlockTemplate();

	// Copies a template into this one under this one's write lock; the source's lock is not taken (only the main
	// loop writes templates). Scratch and the PPLNS window are not copied; the old templates stay as they are.
	BlockTemplate& operator=(const BlockTemplate& b);

	// Main loop only. Builds the next template; on failure the previous one (and its id) comes back.
	void update(const MinerData& data, const Mempool& mempool, const Params& params);

	// Id 0 is never a built template: every lookup by id treats it as unknown.
	bool get_difficulties(uint32_t template_id, uint64_t& height, uint64_t& sidechain_height, difficulty_type& mainchain_difficulty,
		difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty) const;
	std::vector<AuxChainData> get_aux_chains(uint32_t template_id) const;

	// Largest Monero hashing blob: header, transaction tree root, transaction count.
	static constexpr uint32_t HASHING_BLOB_MAX_SIZE = 128;
	static constexpr uint32_t HASHING_BLOB_MIN_SIZE = 76;

	// Per-job hashes for side-chain extra nonce x. The caller holds the lock (read is enough).
	hash calc_sidechain_hash(uint32_t sidechain_extra_nonce) const;
	hash calc_miner_tx_hash(uint32_t sidechain_extra_nonce) const;
	// Root of the merge-mining tree when the side chain's leaf is sidechain_id.
	hash merge_mining_root(const hash& sidechain_id) const;

	// Writes the Monero hashing blob of job x (nonce zero) into blob (at least HASHING_BLOB_MAX_SIZE bytes) and
	// returns its size. The caller holds the read lock.
	uint32_t get_hashing_blob_nolock(uint32_t sidechain_extra_nonce, uint8_t* blob) const;

	// The same for a template id (current or old); 0 for an unknown id.
	uint32_t get_hashing_blob(uint32_t template_id, uint32_t sidechain_extra_nonce, uint8_t* blob, uint64_t& height,
		difficulty_type& difficulty, difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty, hash& seed_hash,
		uint64_t& nonce_offset) const;

	// Blobs of the current template for extra nonces first .. first + count - 1 (wrapping as u32), each of the
	// returned size, back to back in blobs; made on the thread pool when count > 1. hardware_threads 0 means the
	// machine's count (benchmarks pass others).
	uint32_t get_hashing_blobs(uint32_t extra_nonce_start, uint32_t count, std::vector<uint8_t>& blobs, uint64_t& height,
		difficulty_type& difficulty, difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty, hash& seed_hash,
		uint64_t& nonce_offset, uint32_t& template_id, uint32_t hardware_threads = 0) const;

	// A copy of the template's Monero block blob with nonce, extra nonce and merge-mining root still zero: the
	// caller writes them at the returned offsets. Empty, with zero offsets and root, for an unknown id
	// (`answered` is then left alone).
	std::vector<uint8_t> get_block_template_blob(uint32_t template_id, uint32_t sidechain_extra_nonce, size_t& nonce_offset,
		size_t& extra_nonce_offset, size_t& merkle_root_offset, hash& merge_mining_root, const BlockTemplate** answered = nullptr) const;

	// Turns a found share into the template's pool block and adds it to the side chain.
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t sidechain_extra_nonce);

	// Proof of one leaf of the merge-mining tree of job x: an aux chain's aux hash or the job's side-chain id.
	bool get_aux_proof(uint32_t template_id, uint32_t sidechain_extra_nonce, const hash& h, std::vector<hash>& proof,
		uint32_t& path) const;

	const std::vector<hash>& miner_tx_branch() const { return m_minerTxBranch; }
	const std::vector<uint8_t>& sidechain_blob() const { return m_sidechainBlob; }

	// Sibling hashes of leaf 0 in the Monero transaction tree over count leaves, lowest level first.
	static void miner_tx_branch(const hash* leaves, size_t count, std::vector<hash>& branch);

	// Keccak state after absorbing the whole 136-byte blocks of data[0, len); returns how many bytes that is
	// (0: none, st zeroed).
	static uint64_t keccak_midstate(const uint8_t* data, uint64_t len, uint64_t (&st)[25]);

	// The merge-mining tag for this many aux chains and aux nonce; tag_size gets its varint length.
	static uint64_t merge_mining_tag(size_t n_aux_chains, uint32_t aux_nonce, uint32_t& tag_size);

	// The monotonic second of the last update start; read without the lock.
	uint64_t last_updated() const { return m_lastUpdated.load(); }

	// Real runs whose key derivation failed for some output (that output was written with a zero key).
	uint64_t key_derivation_failures() const { return m_keyDerivationFailures.load(); }

	// Direct reads for the built-in miner, the Stratum server and tests: hold lock() for reading around them.
	uv_rwlock_t& lock() const { return m_lock; }
	uint32_t template_id() const { return m_templateId; }
	const std::vector<uint8_t>& template_blob() const { return m_templateBlob; }
	uint64_t header_size() const { return m_headerSize; }
	uint64_t miner_tx_offset() const { return m_minerTxOffset; }
	uint64_t miner_tx_size() const { return m_minerTxSize; }
	uint64_t nonce_offset() const { return m_nonceOffset; }
	uint64_t extra_nonce_offset() const { return m_extraNonceOffset; }
	uint64_t tx_count() const { return m_txCount; }
	const hash& prev_id() const { return m_prevId; }
	uint64_t height() const { return m_height.load(); }
	const difficulty_type& difficulty() const { return m_difficulty; }
	const difficulty_type& aux_difficulty() const { return m_auxDifficulty; }
	const hash& seed_hash() const { return m_seedHash; }
	uint64_t timestamp() const { return m_timestamp; }
	uint64_t final_reward() const { return m_finalReward.load(); }
	const PoolBlock& pool_block() const { return *m_poolBlock; }

	// The block reward before penalty: the emission curve with its tail floor.
	static uint64_t base_reward(uint64_t already_generated_coins);

	// The reward of a block of `weight` under the median weight: base up to the median, penalised quadratically up
	// to twice the median, 0 beyond. Products are 128-bit, so no weight makes them wrap.
	static uint64_t block_reward(uint64_t base, uint64_t median_weight, uint64_t weight);

	// Transaction order: higher fee per weight first (compared as 128-bit cross products), then lighter, then the
	// smaller id read as four 64-bit words, most significant word first. Total over distinct ids.
	static bool tx_order_less(const TxMempoolData& a, const TxMempoolData& b);

	// Result codes of create_miner_tx.
	static constexpr int MINER_TX_OK = 1;
	static constexpr int MINER_TX_DRY_RUN_MISMATCH = -1;
	static constexpr int MINER_TX_TOO_MANY_AMOUNT_BYTES = -2;
	static constexpr int MINER_TX_EXTRA_NONCE_TOO_LARGE = -3;

	// Pieces of one update, public for tests and benchmarks. Each expects the write lock held (update holds it).
	void select_mempool_transactions(const Mempool& mempool);
	// Chooses among the candidates and writes the miner transaction: the final reward and the block weight come
	// back. False on any failure of the choice or the miner-transaction runs (update then reverts).
	bool choose_transactions(const MinerData& data, uint64_t base, uint64_t& final_reward, uint64_t& weight);
	void shuffle_tx_order();
	int create_miner_tx(const MinerData& data, const std::vector<PplnsShare>& shares, uint64_t max_reward_amounts_weight, bool dry_run);

	// Scratch of an update, readable by tests between the pieces above.
	std::vector<TxMempoolData>& candidates() { return m_candidates; }
	std::vector<int32_t>& tx_order() { return m_txOrder; }
	std::vector<uint64_t>& rewards() { return m_rewards; }
	std::vector<PplnsShare>& shares() { return m_shares; }
	const std::vector<uint8_t>& miner_tx() const { return m_minerTx; }
	PoolBlock& pool_block_mut() { return *m_poolBlock; }
	std::mt19937_64& rng() { return m_rng; }

private:
	// An old template: own lock and pool block, no old templates of its own.
	explicit BlockTemplate(bool is_old);

	void init(SideChain* sidechain, RandomX_Hasher_Base* hasher, bool with_old_templates);
	void copy_from(const BlockTemplate& b);
	void use_old_template();
	void clear_scratch();

	// The template answering for an id: this, an old one, or null.
	const BlockTemplate* find_template(uint32_t template_id) const;

	void fill_aux_data(const MinerData& data, const Params& params);
	void init_merge_mining_merkle_proof();
	void prepare_hashing_state();
	bool submit_sidechain_block_nolock(uint32_t template_id, uint32_t nonce, uint32_t sidechain_extra_nonce, uint64_t found_time_us);

	SideChain* m_sidechain = nullptr;
	RandomX_Hasher_Base* m_hasher = nullptr;

	mutable uv_rwlock_t m_lock;

	uint32_t m_templateId = 0;
	std::atomic<uint64_t> m_lastUpdated{ 0 };

	std::vector<uint8_t> m_templateBlob;
	std::vector<hash> m_minerTxBranch;

	uint64_t m_headerSize = 0;
	uint64_t m_minerTxOffset = 0;
	uint64_t m_minerTxSize = 0;
	uint64_t m_nonceOffset = 0;
	uint64_t m_extraNonceOffset = 0;
	uint64_t m_txCount = 0;

	hash m_prevId;
	std::atomic<uint64_t> m_height{ 0 };
	difficulty_type m_difficulty;
	difficulty_type m_auxDifficulty;
	hash m_seedHash;
	uint64_t m_timestamp = 0;

	std::unique_ptr<PoolBlock> m_poolBlock;
	std::unique_ptr<BlockTemplate> m_oldTemplates[4];

	std::atomic<uint64_t> m_finalReward{ 0 };

	std::vector<uint8_t> m_minerTx;

	// Keccak states over the whole 136-byte blocks before the extra nonce (miner transaction) and before the
	// side extra's last word (side-chain blob); a size of 0 means none.
	uint64_t m_minerTxMidstate[25] = {};
	uint64_t m_minerTxMidstateSize = 0;
	std::vector<uint8_t> m_sidechainBlob;
	uint64_t m_sidechainMidstate[25] = {};
	uint64_t m_sidechainMidstateSize = 0;

	// Scratch of update
	std::vector<uint8_t> m_header;
	std::vector<uint8_t> m_minerTxExtra;
	std::vector<uint8_t> m_txHashes;
	std::unordered_set<hash> m_txIdSet;
	std::vector<uint64_t> m_rewards;
	std::vector<TxMempoolData> m_candidates;
	std::vector<int32_t> m_txOrder;
	std::vector<int32_t> m_pickedTxs;

	std::vector<PplnsShare> m_shares;

	std::mt19937_64 m_rng;

	std::atomic<uint64_t> m_keyDerivationFailures{ 0 };
};

} // namespace quorix

// One share of the side chain: a complete Monero block plus the side-chain data that links it into the share chain.
#pragma once

#include "quorix.h"  // AuxChainData
#include "util.h"
#include "wallet.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>


namespace quorix {

class SideChain;
class RandomX_Hasher_Base;

// One PPLNS window entry: the work credited to a wallet. The wallet lives inside another share of the side chain.
struct PplnsShare
{
	difficulty_type m_weight;
	const Wallet* m_wallet = nullptr;
};


// Keys are ordered as unsigned 256-bit little-endian numbers (hash::operator<), the order they are written in.
using AuxDataMap = std::map<hash, std::vector<uint8_t>>;

// Keccak-256 over input fed in pieces, so a share's id and key seed are hashed without assembling one buffer.
class KeccakStream
{
public:
	void update(const uint8_t* data, size_t size);
	void update_zeros(size_t size);
	hash finish();

private:
	uint64_t m_state[25] = {};
	uint8_t m_buf[136];
	size_t m_bufSize = 0;
};

// Id of a version-2 miner transaction (its bytes end with the ring-signature type byte 0).
hash calculate_miner_tx_id(const uint8_t* miner_tx, size_t miner_tx_size);

// The one read-write lock over every share's m_shares. The node creates it at start-up before the block template
// (create_share_lock); it is also created on first use so that shares work in tools and tests.
void create_share_lock();
uv_rwlock_t* share_lock();

// Wire-format limits shared by the writer, the reader and their callers.
constexpr size_t MAX_BLOCK_SIZE = 131067;              // a share in full form, main part plus side part
constexpr uint64_t MAX_TRANSACTIONS = 4095;            // besides the miner transaction
constexpr uint64_t MAX_UNCLES = 5;
constexpr uint64_t MAX_SIDECHAIN_HEIGHT = 31556952000ULL;
constexpr uint64_t MAX_MERGE_MINING_PROOF = 8;
constexpr uint64_t MAX_AUX_DATA_ENTRIES = 256;
constexpr uint64_t MIN_TOTAL_REWARD = 600000000000ULL;
constexpr uint64_t MINER_TX_UNLOCK_BLOCKS = 60;
constexpr uint64_t MAX_EXTRA_NONCE_SIZE = 14;
constexpr uint64_t MIN_EXTRA_NONCE_SIZE = 4;
// 31556952000 x 10^12
constexpr difficulty_type MAX_CUMULATIVE_DIFFICULTY{ 0xB4AF081A44BC0000ULL, 1710 };

struct PoolBlock
{
	PoolBlock();
	PoolBlock(const PoolBlock& b);
	PoolBlock& operator=(const PoolBlock& b);
	~PoolBlock() = default;

	// Main-chain part
	uint8_t m_majorVersion;
	uint8_t m_minorVersion;
	uint64_t m_timestamp;
	hash m_prevId;
	uint32_t m_nonce;
	uint64_t m_mainchainHeight;

	std::vector<hash> m_outputKeys;
	// Low 56 bits: amount; high 8 bits: the output's view tag.
	std::vector<uint64_t> m_outputAmounts;

	hash m_txPubKey;
	uint64_t m_extraNonceSize;
	uint32_t m_extraNonce;
	uint32_t m_mergeMiningDataSize;
	uint64_t m_mergeMiningData;
	hash m_mergeMiningRoot;

	// Entry 0 is the miner transaction's slot; the others are the block's transaction ids in block order.
	std::vector<hash> m_transactions;

	// Side-chain part
	Wallet m_minerWallet;
	hash m_txKeySeed;
	hash m_txSecretKey;
	hash m_parent;
	std::vector<hash> m_uncles;
	uint64_t m_sidechainHeight;
	difficulty_type m_difficulty;
	difficulty_type m_cumulativeDifficulty;
	std::vector<hash> m_mergeMiningProof;
	AuxDataMap m_auxData;
	// Software id, software version, a random value and the extra nonce the share was found with.
	uint32_t m_sidechainExtra[4];
	hash m_sidechainId;

	// Off-chain state: this node's own view of the share, never on the wire
	uint64_t m_depth;
	bool m_verified;
	bool m_invalid;
	bool m_broadcasted;
	bool m_wantBroadcast;
	bool m_precalculated;
	std::vector<PplnsShare> m_shares;   // guarded by share_lock()
	uint64_t m_localTimestamp;
	uint64_t m_receivedTime;
	std::vector<AuxChainData> m_auxChains;
	uint32_t m_auxNonce;
	std::vector<uint8_t> m_hashingBlob;
	hash m_powHash;
	hash m_seedHash;
	difficulty_type m_nextDifficulty;

	// Full-form main-chain part (a Monero block). Every out-parameter and override may be null.
	std::vector<uint8_t> serialize_main_part(size_t* header_size = nullptr, size_t* miner_tx_size = nullptr,
		size_t* outputs_offset = nullptr, size_t* outputs_size = nullptr,
		const uint32_t* nonce_override = nullptr, const uint32_t* extra_nonce_override = nullptr) const;

	std::vector<uint8_t> serialize_side_part() const;

	// Parses one share in full, pruned and/or compact form. 0 on success, otherwise the code of the first failed
	// check; after a failure the share is partly overwritten and must be parsed again before use.
	uint32_t deserialize(const uint8_t* data, size_t size, SideChain& sidechain, bool compact, bool pruned_allowed);

	void clear_local_state();

	uint64_t payout_for_wallet(const Wallet& w) const;

	hash calc_tx_key_seed() const;

	// Keccak-256 of the full form with nonce, extra nonce and merge-mining root zeroed, then the consensus ID.
	// The block template uses it for its own shares; the reader computes the same value without the full form.
	hash calculate_sidechain_id(const uint8_t* consensus_id, size_t consensus_id_size) const;

	// Builds m_hashingBlob, writes the miner transaction's id into m_transactions[0] and asks the hasher.
	bool get_pow_hash(RandomX_Hasher_Base* hasher, uint64_t height, const hash& seed_hash, hash& pow_hash,
		bool force_light_mode = false);
};

} // namespace quorix

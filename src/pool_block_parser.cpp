// PoolBlock::deserialize: reads a share in full, pruned or compact form, checks every field against hard limits
// and derives what the shortened forms leave out. Each failed check has its own fixed code: peers log and count
// them, so a code never changes meaning.
#include "pool_block.h"

#include "key_cache.h"
#include "ed25519.h"
#include "hardforks.h"
#include "log.h"
#include "merkle.h"
#include "side_chain.h"

#include <algorithm>
#include <exception>

namespace quorix {

static constexpr char log_category_prefix[] = "PoolBlock ";

namespace {

// Output count limit: 35 times it still fits 64 bits.
constexpr uint64_t MAX_OUTPUT_COUNT = 527049830677415760ULL;
// Smallest output record: amount varint, type byte, key, view tag.
constexpr uint64_t MIN_OUTPUT_SIZE = 1 + 1 + HASH_SIZE + 1;
constexpr uint64_t MAX_UNLOCK_TIME = 500000000;
constexpr uint64_t MAX_MAINCHAIN_HEIGHT = 500000000;
constexpr uint64_t MAX_AMOUNT = (1ULL << 56) - 1;

struct Reader
{
	const uint8_t* p;
	const uint8_t* e;

	size_t left() const { return static_cast<size_t>(e - p); }

	bool varint(uint64_t& out)
	{
		const uint8_t* q = read_varint(p, e, out);
		if (!q) {
			return false;
		}
		p = q;
		return true;
	}

	bool byte(uint8_t& out)
	{
		if (p >= e) {
			return false;
		}
		out = *p++;
		return true;
	}

	bool bytes(void* out, size_t n)
	{
		if (left() < n) {
			return false;
		}
		if (n) {
			memcpy(out, p, n);
		}
		p += n;
		return true;
	}

	bool read_hash(hash& out) { return bytes(out.h, HASH_SIZE); }

	bool u32(uint32_t& out)
	{
		uint8_t b[4];
		if (!bytes(b, 4)) {
			return false;
		}
		out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
			(static_cast<uint32_t>(b[3]) << 24);
		return true;
	}
};

// One compact transaction entry: a position in the parent's list, or 0 with the id itself.
struct CompactEntry
{
	uint64_t index;
	hash id;
};

} // namespace

uint32_t PoolBlock::deserialize(const uint8_t* data, size_t size, SideChain& sidechain, bool compact, bool pruned_allowed)
{
	try {
		// An empty vector hands over a null pointer: that is an empty buffer, not an absent one.
		if ((!data && (size != 0)) || (size > MAX_BLOCK_SIZE)) {
			return 31;
		}

		Reader r{ data, data + size };
		const NetworkType network_type = SideChain::network_type();

		// Header
		if (!r.byte(m_majorVersion)) return 64;
		if (m_majorVersion > 16) return 65;
		if (!r.byte(m_minorVersion)) return 67;
		if (m_minorVersion < m_majorVersion) return 68;
		if (m_minorVersion >= 128) return 69;
		if (!r.varint(m_timestamp)) return 71;
		if (!r.read_hash(m_prevId)) return 72;

		const size_t nonce_offset = static_cast<size_t>(r.p - data);
		if (!r.u32(m_nonce)) return 75;

		// Miner transaction prefix
		uint8_t b;
		if (!r.byte(b) || (b != 2)) return 77;

		uint64_t unlock_time;
		if (!r.varint(unlock_time)) return 80;
		if (unlock_time > MAX_UNLOCK_TIME) return 81;

		if (!r.byte(b) || (b != 1)) return 83;
		if (!r.byte(b) || (b != 0xFF)) return 84;

		if (!r.varint(m_mainchainHeight)) return 86;
		if (m_mainchainHeight > MAX_MAINCHAIN_HEIGHT) return 87;
		if (m_majorVersion != hard_fork_version(network_type, m_mainchainHeight)) return 88;
		if (unlock_time != m_mainchainHeight + MINER_TX_UNLOCK_BLOCKS) return 89;

		// Outputs
		const uint8_t* outputs_begin = r.p;

		uint64_t num_outputs;
		if (!r.varint(num_outputs)) return 95;

		uint64_t total_reward = 0;
		uint64_t outputs_blob_size = 0;

		if (num_outputs > 0) {
			if (num_outputs > MAX_OUTPUT_COUNT) return 106;
			if (num_outputs * MIN_OUTPUT_SIZE > r.left()) return 107;

			m_outputKeys.resize(num_outputs);
			m_outputAmounts.resize(num_outputs);

			for (uint64_t i = 0; i < num_outputs; ++i) {
				uint64_t amount;
				if (!r.varint(amount)) return 119;
				if (amount > MAX_AMOUNT) return 123;

				const uint64_t t = total_reward + amount;
				if (t < total_reward) return 128;
				total_reward = t;

				if (!r.byte(b) || (b != 3)) return 131;
				if (!r.read_hash(m_outputKeys[i])) return 134;

				uint8_t view_tag;
				if (!r.byte(view_tag)) return 138;
				m_outputAmounts[i] = amount | (static_cast<uint64_t>(view_tag) << 56);
			}

			outputs_blob_size = static_cast<uint64_t>(r.p - outputs_begin);
			m_sidechainId = hash();
		}
		else {
			if (!pruned_allowed) return 151;

			// The pruned replacement: total reward, the outputs' full-form length and the side-chain id
			m_outputKeys.clear();
			m_outputAmounts.clear();

			if (!r.varint(total_reward)) return 154;
			if (!r.varint(outputs_blob_size)) return 157;
			if ((outputs_blob_size < 1) || (outputs_blob_size > MAX_BLOCK_SIZE)) return 161;
			if (!r.read_hash(m_sidechainId)) return 167;
			if (m_sidechainId.empty()) return 170;
		}

		if (total_reward < MIN_TOTAL_REWARD) return 177;

		const uint8_t* outputs_end = r.p;
		const uint64_t outputs_bytes_in_data = static_cast<uint64_t>(outputs_end - outputs_begin);
		if (outputs_blob_size < outputs_bytes_in_data) return 182;

		// Extra
		uint64_t extra_size;
		if (!r.varint(extra_size)) return 188;

		const uint8_t* extra_begin = r.p;

		if (!r.byte(b) || (b != 1)) return 192;
		if (!r.read_hash(m_txPubKey)) return 193;

		if (!r.byte(b) || (b != 2)) return 195;
		if (!r.varint(m_extraNonceSize)) return 196;
		if ((m_extraNonceSize < MIN_EXTRA_NONCE_SIZE) || (m_extraNonceSize > MAX_EXTRA_NONCE_SIZE)) return 199;

		const size_t extra_nonce_offset = static_cast<size_t>(r.p - data);
		if (!r.u32(m_extraNonce)) return 202;
		for (uint64_t i = MIN_EXTRA_NONCE_SIZE; i < m_extraNonceSize; ++i) {
			if (!r.byte(b) || (b != 0)) return 204;
		}

		if (!r.byte(b) || (b != 3)) return 207;

		uint64_t mm_tag_size;
		if (!r.varint(mm_tag_size)) return 213;

		const uint8_t* mm_data_begin = r.p;
		if (!r.varint(m_mergeMiningData)) return 217;
		m_mergeMiningDataSize = static_cast<uint32_t>(r.p - mm_data_begin);

		const size_t mm_root_offset = static_cast<size_t>(r.p - data);
		if (!r.read_hash(m_mergeMiningRoot)) return 224;

		if (mm_tag_size != m_mergeMiningDataSize + HASH_SIZE) return 227;
		if (extra_size != static_cast<uint64_t>(r.p - extra_begin)) return 230;

		if (!r.byte(b) || (b != 0)) return 232;

		// Transaction ids
		uint64_t num_transactions;
		if (!r.varint(num_transactions)) return 235;
		if (num_transactions > MAX_TRANSACTIONS) return 236;

		const size_t tx_list_offset = static_cast<size_t>(r.p - data);

		std::vector<CompactEntry> compact_entries;

		m_transactions.clear();
		if (compact) {
			if (num_transactions > r.left()) return 243;

			// A hostile count must not reserve memory up front
			const size_t n = static_cast<size_t>(std::min<uint64_t>(num_transactions + 1, 256));
			compact_entries.reserve(n);
			m_transactions.reserve(n);
			m_transactions.emplace_back();

			for (uint64_t i = 0; i < num_transactions; ++i) {
				CompactEntry entry;
				if (!r.varint(entry.index)) return 255;
				if ((entry.index == 0) && !r.read_hash(entry.id)) return 259;
				compact_entries.push_back(entry);
			}
		}
		else {
			if (num_transactions * HASH_SIZE > r.left()) return 267;

			m_transactions.reserve(static_cast<size_t>(num_transactions) + 1);
			m_transactions.emplace_back();

			for (uint64_t i = 0; i < num_transactions; ++i) {
				hash id;
				if (!r.read_hash(id)) return 274;
				m_transactions.push_back(id);
			}
		}

		const size_t tx_list_end = static_cast<size_t>(r.p - data);

		// The share in full form must fit the same limit as one that arrived in full
		{
			uint64_t full_size = size + (outputs_blob_size - outputs_bytes_in_data);
			if (compact) {
				// The compact list is part of size, so this cannot go below zero
				full_size += num_transactions * HASH_SIZE;
				full_size -= tx_list_end - tx_list_offset;
			}
			if (full_size > MAX_BLOCK_SIZE) return 286;
		}

		// Side-chain part
		const size_t side_part_offset = static_cast<size_t>(r.p - data);

		hash spend_key, view_key;
		if (!r.read_hash(spend_key)) return 302;
		if (!r.read_hash(view_key)) return 303;
		if (!m_minerWallet.assign(spend_key, view_key, network_type)) return 305;

		if (!r.read_hash(m_txKeySeed)) return 308;
		if (!r.read_hash(m_parent)) return 309;

		if (compact) {
			const PoolBlock* parent = sidechain.block_by_id(m_parent);
			if (!parent) return 317;

			for (const CompactEntry& entry : compact_entries) {
				if (entry.index == 0) {
					m_transactions.push_back(entry.id);
				}
				else {
					if (entry.index >= parent->m_transactions.size()) return 330;
					m_transactions.push_back(parent->m_transactions[static_cast<size_t>(entry.index)]);
				}
			}
		}

		uint64_t num_uncles;
		if (!r.varint(num_uncles)) return 349;
		if (num_uncles > MAX_UNCLES) return 351;
		if (num_uncles * HASH_SIZE > r.left()) return 352;

		m_uncles.clear();
		m_uncles.reserve(static_cast<size_t>(num_uncles));
		for (uint64_t i = 0; i < num_uncles; ++i) {
			hash id;
			if (!r.read_hash(id)) return 359;
			m_uncles.push_back(id);
		}

		if (!r.varint(m_sidechainHeight)) return 363;
		if (m_sidechainHeight > MAX_SIDECHAIN_HEIGHT) return 366;

		if (!r.varint(m_difficulty.lo)) return 369;
		if (!r.varint(m_difficulty.hi)) return 370;

		{
			difficulty_type parent_next_difficulty;
			if (sidechain.get_cached_next_difficulty(m_parent, parent_next_difficulty) &&
				!parent_next_difficulty.empty() && (parent_next_difficulty != m_difficulty)) {
				return 376;
			}
		}

		if (!r.varint(m_cumulativeDifficulty.lo)) return 379;
		if (!r.varint(m_cumulativeDifficulty.hi)) return 380;
		if (m_cumulativeDifficulty > MAX_CUMULATIVE_DIFFICULTY) return 383;
		if (m_cumulativeDifficulty < m_difficulty) return 389;

		// Transaction keys: the cached pair must match the extra, and so must a fresh computation of the public key,
		// so that a wrong cache entry can never let a share through.
		{
			hash pub;
			Cache::get_tx_keys(pub, m_txSecretKey, m_txKeySeed, m_prevId);
			if (pub != m_txPubKey) return 395;

			if (m_txSecretKey.h[HASH_SIZE - 1] & 0x80) return 399;
			ExtendedPoint point;
			point_mul_base(point, m_txSecretKey.h);
			hash pub_check;
			point_to_bytes(pub_check.h, point);
			if (pub_check != m_txPubKey) return 399;
		}

		// Merge-mining proof and auxiliary entries
		m_mergeMiningProof.clear();
		m_auxData.clear();

		uint8_t proof_size;
		if (!r.byte(proof_size)) return 406;
		if (proof_size > MAX_MERGE_MINING_PROOF) return 409;

		m_mergeMiningProof.reserve(proof_size);
		for (uint8_t i = 0; i < proof_size; ++i) {
			hash h;
			if (!r.read_hash(h)) return 416;
			m_mergeMiningProof.push_back(h);
		}

		uint64_t num_aux_entries;
		if (!r.varint(num_aux_entries)) return 421;
		if (num_aux_entries > MAX_AUX_DATA_ENTRIES) return 425;
		if (num_aux_entries * (HASH_SIZE + 1) > r.left()) return 426;

		for (uint64_t i = 0; i < num_aux_entries; ++i) {
			hash key;
			if (!r.read_hash(key)) return 432;
			if (!m_auxData.empty() && !(m_auxData.rbegin()->first < key)) return 435;

			uint64_t len;
			if (!r.varint(len)) return 439;
			if (len > r.left()) return 442;

			std::vector<uint8_t> payload(static_cast<size_t>(len));
			if (!r.bytes(payload.data(), payload.size())) return 448;
			m_auxData.emplace_hint(m_auxData.end(), key, std::move(payload));
		}

		for (uint32_t& w : m_sidechainExtra) {
			if (!r.u32(w)) return 455;
		}

		if (r.p != r.e) return 463;

		// The outputs blob in full form: as parsed, or rebuilt from the PPLNS window
		std::vector<uint8_t> outputs_blob;
		if (num_outputs == 0) {
			if (!sidechain.get_outputs_blob(this, total_reward, outputs_blob)) return 467;
		}
		else {
			outputs_blob.assign(outputs_begin, outputs_end);
		}
		if (outputs_blob.size() != outputs_blob_size) return 471;

		// Side-chain id over the full form with nonce, extra nonce and merge-mining root zeroed, then the
		// consensus ID; the pieces come from the data, the outputs blob and the transaction list in place.
		{
			const size_t outputs_begin_offset = static_cast<size_t>(outputs_begin - data);
			const size_t outputs_end_offset = static_cast<size_t>(outputs_end - data);

			KeccakStream k;
			k.update(data, nonce_offset);
			k.update_zeros(4);
			k.update(data + nonce_offset + 4, outputs_begin_offset - nonce_offset - 4);
			k.update(outputs_blob.data(), outputs_blob.size());
			k.update(data + outputs_end_offset, extra_nonce_offset - outputs_end_offset);
			k.update_zeros(4);
			k.update(data + extra_nonce_offset + 4, mm_root_offset - extra_nonce_offset - 4);
			k.update_zeros(HASH_SIZE);
			k.update(data + mm_root_offset + HASH_SIZE, tx_list_offset - mm_root_offset - HASH_SIZE);
			if (compact) {
				for (size_t i = 1; i < m_transactions.size(); ++i) {
					k.update(m_transactions[i].h, HASH_SIZE);
				}
			}
			else {
				k.update(data + tx_list_offset, tx_list_end - tx_list_offset);
			}
			k.update(data + side_part_offset, size - side_part_offset);

			const std::vector<uint8_t>& consensus_id = sidechain.consensus_id();
			k.update(consensus_id.data(), consensus_id.size());

			const hash id = k.finish();
			if (!m_sidechainId.empty()) {
				if (m_sidechainId != id) return 526;
			}
			else {
				m_sidechainId = id;
			}
		}

		// Merge-mining commitment: the id sits at the side chain's slot of a tree whose root is in the extra
		{
			const uint32_t k = static_cast<uint32_t>(m_mergeMiningData & 7);
			const uint64_t n_aux_chains = ((m_mergeMiningData >> 3) & ((1ULL << (k + 1)) - 1)) + 1;
			const uint32_t nonce = static_cast<uint32_t>(m_mergeMiningData >> (k + 4));

			const uint32_t slot = get_aux_slot(sidechain.consensus_hash(), nonce, static_cast<uint32_t>(n_aux_chains));
			const hash root = merkle_root_from_proof(m_sidechainId, m_mergeMiningProof, slot, static_cast<size_t>(n_aux_chains));
			if (root.empty() || (root != m_mergeMiningRoot)) return 536;
		}

		clear_local_state();
		return 0;
	}
	catch (const std::exception& e) {
		LOGERR(0, "Exception in PoolBlock::deserialize(): " << e.what());
		return 541;
	}
}

} // namespace quorix

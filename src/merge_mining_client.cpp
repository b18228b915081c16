// What every merge-mining client shares: the job and the ring of replaced jobs, and the search for solutions of
// this client's chain in the shares of other pool miners.
#include "merge_mining_client.h"

#include "log.h"
#include "merge_mining_client_json_rpc.h"
#include "merkle.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"

#include <algorithm>
#include <exception>

namespace quorix {

// Lines of the shared code carry the category of the client they run for (set by on_external_block).
static thread_local const char* log_category_prefix = "MergeMiningClient ";

namespace {

// Aux-data entries a share carries besides its merge-mined chains: the subaddress view key, the onion-service key
// and the I2P destination. They are not chains.
const hash& aux_tag(size_t i)
{
	// Parsed once, on the first call; C++ makes that initialisation thread-safe. The index is not
	// checked, so it must stay below 3.
	static const hash tags[3] = {
		[] { hash h; from_hex("40b20e14c59edc3257b171b0f37627018e9245edd52a690bf6d9e621a098b96a", h); return h; }(),
		[] { hash h; from_hex("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5", h); return h; }(),
		[] { hash h; from_hex("a21757c8c5acab79e4c0b852f661c1350ec27ec457cd53d3707eeacf87a710d2", h); return h; }(),
	};
	return tags[i];
}

bool is_aux_tag(const hash& key)
{
	return (key == aux_tag(0)) || (key == aux_tag(1)) || (key == aux_tag(2));
}

const hash& tari_chain_id()
{
	static const hash h = [] {
		hash r;
		from_hex("01f0cf665bd4cd31cbb2b2470236389c483522b350335e10a4a5dca34cb85990", r);
		return r;
	}();
	return h;
}

// Sets the thread's log category for one call and restores the previous one.
class LogCategoryScope
{
public:
	// Keeps the pointer, not a copy, so the text must outlive the scope. Nested scopes unwind in
	// reverse order, and the early returns of on_external_block restore the category too.
	explicit LogCategoryScope(const char* category) : m_saved(log_category_prefix) { log_category_prefix = category; }
	~LogCategoryScope() { log_category_prefix = m_saved; }
	// A copy would restore the saved category a second time, at the wrong moment.
	LogCategoryScope(const LogCategoryScope&) = delete;
	LogCategoryScope& operator=(const LogCategoryScope&) = delete;

private:
	const char* m_saved;
};

// One chain's entry from a share. Each aux_hash becomes a leaf of the rebuilt tree; aux_diff
// decides something only for this client's own chain.
struct AuxEntry
{
	hash chain_id;
	hash aux_hash;
	difficulty_type aux_diff;
};

} // namespace

MergeMiningClientShared::MergeMiningClientShared(SideChainHost* node, const std::string& wallet, const hash& sidechain_consensus_id)
	: m_lock{}
	, m_lastUpdateTime(0)
	, m_wallet(wallet)
	, m_node(node)
	, m_sidechainConsensusId(sidechain_consensus_id)
	, m_previousAuxHashesIndex(0)
{
	uv_rwlock_init_checked(&m_lock);
}

MergeMiningClientShared::~MergeMiningClientShared()
{
	uv_rwlock_destroy(&m_lock);
}

bool MergeMiningClientShared::is_valid_wallet(const std::string& wallet)
{
	if (wallet.empty() || (wallet.size() > MAX_WALLET_LENGTH)) {
		return false;
	}
	for (const char c : wallet) {
		// Bytes from 0x80 up fail on either kind of char: they are negative where it is signed and
		// above '~' where it is unsigned.
		if ((c <= ' ') || (c > '~') || (c == '"') || (c == '\\')) {
			return false;
		}
	}
	return true;
}

void MergeMiningClientShared::get_previous_aux_hashes(hash (&out)[RING_SIZE], uint32_t& counter) const
{
	// The hashes and the counter are read under one lock, so they belong to the same moment.
	ReadLock lock(m_lock);
	for (size_t i = 0; i < RING_SIZE; ++i) {
		out[i] = m_previousAuxHashes[i];
	}
	counter = m_previousAuxHashesIndex;
}

const char* MergeMiningClientShared::chain_display_name(const hash& chain_id)
{
	return (chain_id == tari_chain_id()) ? "Tari" : "aux";
}

// Works from cheap tests to costly ones: find this chain's entry, match it to a known job, test
// the proof of work, then rebuild both Merkle proofs and submit. A failed step returns without
// submitting.
void MergeMiningClientShared::on_external_block(const PoolBlock& block)
{
	if (m_node->params().m_adkf.empty()) {
		return;
	}

	LogCategoryScope category(log_category());

	// The miner transaction is read at index 0 below, and the upper size limit keeps the copy into
	// the fixed hashing_blob array within bounds.
	if (block.m_transactions.empty() || (block.m_hashingBlob.size() < 76) || (block.m_hashingBlob.size() > MM_HASHING_BLOB_SIZE)) {
		LOGWARN(3, "on_external_block: sanity check failed - " << block.m_transactions.size() <<
			" transactions, hashing blob size = " << block.m_hashingBlob.size());
		return;
	}

	// The job may change on the loop thread meanwhile; everything below works on this copy.
	hash chain_id;
	hash current_aux_hash;
	difficulty_type current_aux_diff;
	hash previous_aux_hashes[RING_SIZE];
	{
		ReadLock lock(m_lock);
		chain_id = m_job.chain_id;
		current_aux_hash = m_job.aux_hash;
		current_aux_diff = m_job.aux_diff;
		for (size_t i = 0; i < RING_SIZE; ++i) {
			previous_aux_hashes[i] = m_previousAuxHashes[i];
		}
	}

	// Most shares carry nothing for this chain: stop before any hashing.
	if (block.m_auxData.find(chain_id) == block.m_auxData.end()) {
		return;
	}

	std::vector<hash> chain_ids;
	std::vector<AuxEntry> entries;

	for (const auto& kv : block.m_auxData) {
		const hash& key = kv.first;
		// Counting these entries would raise the number of leaves and move the slots, so the
		// rebuilt root would not match the block's.
		if (is_aux_tag(key)) {
			continue;
		}

		const std::vector<uint8_t>& value = kv.second;
		if (value.size() < HASH_SIZE) {
			LOGWARN(3, "on_external_block: sanity check failed - invalid merge mining extra data 1");
			return;
		}

		AuxEntry e;
		e.chain_id = key;
		memcpy(e.aux_hash.h, value.data(), HASH_SIZE);

		// The value is the aux hash followed by two varints, the low and then the high word of the
		// difficulty.
		const uint8_t* p = value.data() + HASH_SIZE;
		const uint8_t* end = value.data() + value.size();
		uint64_t lo = 0;
		p = read_varint(p, end, lo);
		if (!p) {
			LOGWARN(3, "on_external_block: sanity check failed - invalid merge mining extra data 2");
			lo = 0;
		}
		else {
			uint64_t hi = 0;
			if (!read_varint(p, end, hi)) {
				LOGWARN(3, "on_external_block: sanity check failed - invalid merge mining extra data 3");
				hi = 0;
			}
			e.aux_diff.hi = hi;
		}
		e.aux_diff.lo = lo;

		// The current hash with the same difficulty is a fresh solution. The current hash with
		// another difficulty, or a hash from the ring, is stale but still goes on; an unknown hash
		// ends the search.
		if (key == chain_id) {
			bool stale = false;
			if (e.aux_hash == current_aux_hash) {
				stale = (e.aux_diff != current_aux_diff);
			}
			else {
				bool found = false;
				for (size_t i = 0; i < RING_SIZE; ++i) {
					if (e.aux_hash == previous_aux_hashes[i]) {
						found = true;
						break;
					}
				}
				if (!found) {
					LOGINFO(4, "External aux job solution found, but it's for another miner");
					return;
				}
				stale = true;
			}

			if (stale) {
				LOGINFO(4, "External aux job solution found, but it's stale");
				// From here on the share's job is the one being proved, so the leaf search and the
				// submission name the replaced job, not the current one.
				current_aux_hash = e.aux_hash;
				current_aux_diff = e.aux_diff;
			}

			if (!e.aux_diff.check_pow(block.m_powHash)) {
				LOGINFO(4, "External aux job solution found, but it doesn't have enough PoW (block diff = " <<
					block.m_difficulty << ", " << chain_display_name(chain_id) << " diff = " << e.aux_diff << ")");
				return;
			}
		}

		chain_ids.push_back(key);
		entries.push_back(e);
	}

	// The share chain has a leaf of its own but no entry in the loop above. With two merge-mined
	// chains in the share, n is 3.
	chain_ids.push_back(m_sidechainConsensusId);
	const uint32_t n = static_cast<uint32_t>(chain_ids.size());

	// Logged before the proofs are checked, so this line alone does not mean that a solution was
	// sent.
	LOGINFO(0, log::LightGreen << "External aux job solution found. Processing it!");

	// Proof of the miner transaction among the block's transactions
	merkle_proof coinbase_proof;
	uint32_t coinbase_path = 0;
	hash coinbase_root;
	if (!merkle_hash_with_proof(block.m_transactions, 0, coinbase_proof, coinbase_path, coinbase_root)) {
		LOGWARN(3, "on_external_block: merkle_hash_with_proof failed for coinbase transaction");
		return;
	}
	if (!verify_merkle_proof(block.m_transactions[0], coinbase_proof, coinbase_path, coinbase_root)) {
		LOGWARN(3, "on_external_block: verify_merkle_proof failed for coinbase transaction");
		return;
	}
	std::vector<uint8_t> coinbase_proof_bytes;
	coinbase_proof_bytes.reserve(coinbase_proof.size() * HASH_SIZE);
	for (const hash& h : coinbase_proof) {
		coinbase_proof_bytes.insert(coinbase_proof_bytes.end(), h.h, h.h + HASH_SIZE);
	}

	// Zero-filled first: a 76-byte blob leaves the last 52 bytes zero.
	uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
	memcpy(hashing_blob, block.m_hashingBlob.data(), block.m_hashingBlob.size());

	size_t header_size = 0;
	const std::vector<uint8_t> blob = block.serialize_main_part(&header_size);
	// The nonce is the last four bytes of the header, so a 43-byte header puts it at offset 39. A
	// size below 4 would wrap the unsigned subtraction.
	if (header_size <= 4) {
		LOGWARN(3, "on_external_block: invalid header_size");
		return;
	}
	const size_t nonce_offset = header_size - 4;

	// The share's node chose a nonce that gives every chain its own slot; the smallest such nonce is what its
	// template used, and the root check below catches any other choice.
	uint32_t aux_nonce = 0;
	const bool nonce_found = find_aux_nonce(chain_ids, aux_nonce);
	if (!nonce_found) {
		LOGWARN(3, "on_external_block: failed to find aux_nonce");
		return;
	}

	std::vector<hash> leaves(n);
	for (const AuxEntry& e : entries) {
		const uint32_t slot = get_aux_slot(e.chain_id, aux_nonce, n);
		// An empty hash marks a free slot, so a filled one means two chains landed on the same
		// leaf.
		if (!leaves[slot].empty()) {
			LOGWARN(3, "on_external_block: found an incorrect aux_nonce 1");
			return;
		}
		leaves[slot] = e.aux_hash;
	}
	{
		const uint32_t slot = get_aux_slot(m_sidechainConsensusId, aux_nonce, n);
		if (!leaves[slot].empty()) {
			LOGWARN(3, "on_external_block: found an incorrect aux_nonce 2");
			return;
		}
		// This leaf carries the share's own id in the share chain, not an aux hash.
		leaves[slot] = block.m_sidechainId;
	}

	merkle_proof aux_proof;
	uint32_t aux_path = 0;
	hash aux_root;
	bool proof_ok = false;
	for (size_t i = 0; i < leaves.size(); ++i) {
		// The leaf is found by its hash, which also gives the index the proof is built for.
		// Without a match proof_ok stays false.
		if (leaves[i] == current_aux_hash) {
			proof_ok = merkle_hash_with_proof(leaves, i, aux_proof, aux_path, aux_root);
			break;
		}
	}
	if (!proof_ok) {
		LOGWARN(3, "on_external_block: merkle_hash_with_proof failed for the aux hash");
		return;
	}
	// Ties the rebuilt tree to the root the block carries: a missing chain or a changed aux hash
	// gives another root, and nothing is sent.
	if (aux_root != block.m_mergeMiningRoot) {
		LOGWARN(3, "on_external_block: merkle root didn't match");
		return;
	}
	if (!verify_merkle_proof(current_aux_hash, aux_proof, aux_path, aux_root)) {
		LOGWARN(3, "on_external_block: verify_merkle_proof failed for the aux hash");
		return;
	}

	// m_lock is not held here; the read lock ended with the copy of the job.
	submit_solution_for(current_aux_hash, coinbase_proof_bytes, hashing_blob, nonce_offset, block.m_seedHash, blob,
		aux_proof, aux_path);
}

bool find_aux_nonce(const std::vector<hash>& chain_ids, uint32_t& nonce)
{
	const uint32_t n = static_cast<uint32_t>(chain_ids.size());
	// Without this test an empty list would succeed at once with nonce 0.
	if (n == 0) {
		return false;
	}

	std::vector<bool> used(n);
	// Tries nonces in rising order, so the first that fits is the smallest. A single id has
	// nothing to collide with and gets 0; two equal ids collide on each try and use up the whole
	// range.
	for (uint32_t i = 0;; ++i) {
		std::fill(used.begin(), used.end(), false);
		bool ok = true;
		for (const hash& id : chain_ids) {
			const uint32_t slot = get_aux_slot(id, i, n);
			if (used[slot]) {
				ok = false;
				break;
			}
			used[slot] = true;
		}
		if (ok) {
			nonce = i;
			return true;
		}
		// Tested after the attempt, so MAX_AUX_NONCE itself is tried: 65536 rounds at most. On
		// failure nonce keeps the caller's value.
		if (i == MAX_AUX_NONCE) {
			return false;
		}
	}
}

IMergeMiningClient* create_merge_mining_client(SideChainHost* node, const std::string& host, const std::string& wallet,
	const std::string& fingerprint, const hash& sidechain_consensus_id)
{
	try {
		// The caller owns the returned client. A constructor reports an unusable entry by
		// throwing, which becomes the null result below.
		return new MergeMiningClientJSON_RPC(node, host, wallet, fingerprint, sidechain_consensus_id);
	}
	catch (const std::exception&) {
		LOGERR(1, "Failed to create merge mining client for " << host);
	}
	return nullptr;
}

} // namespace quorix

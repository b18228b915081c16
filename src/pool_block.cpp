// PoolBlock: construction, copy, local state, the wire writers, the share's identity and its PoW hashing blob.
#include "pool_block.h"

#include "keccak.h"
#include "key_cache.h"
#include "log.h"
#include "merkle.h"
#include "pow_hash.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorix {

static constexpr char log_category_prefix[] = "PoolBlock ";

namespace {

// Initialized exactly once through the flag below, whichever of create_share_lock and share_lock
// is called first; threads that arrive during the initialization wait for it.
uv_rwlock_t g_shareLock;
std::once_flag g_shareLockOnce;

// Through the process clock so that tests which move the clock move share ages too.
uint64_t monotonic_seconds()
{
	return static_cast<uint64_t>(steady_seconds());
}

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<uint8_t>(v >> (i * 8)));
	}
}

void put_hash(std::vector<uint8_t>& out, const hash& h)
{
	out.insert(out.end(), h.h, h.h + HASH_SIZE);
}

// Splits an entry of m_outputAmounts: an amount of 5 with view tag 0xAB is stored as
// 0xAB00000000000005; the mask gives back 5 and a shift by 56 gives 0xAB.
constexpr uint64_t AMOUNT_MASK = (1ULL << 56) - 1;

} // namespace

void create_share_lock()
{
	std::call_once(g_shareLockOnce, [] { uv_rwlock_init_checked(&g_shareLock); });
}

uv_rwlock_t* share_lock()
{
	create_share_lock();
	return &g_shareLock;
}

// ---------------------------------------------------------------------------------------------------------------------
// Keccak-256 over data fed in pieces: whole 136-byte blocks go straight into the state, only a tail is buffered.

void KeccakStream::update(const uint8_t* data, size_t size)
{
	// Buffered bytes come earlier in the stream, so they must be completed to a full block before
	// new data is absorbed directly. With 100 bytes buffered and 200 arriving, 36 complete the
	// block, the loop below absorbs 136 and the last 28 are buffered.
	if (m_bufSize > 0) {
		const size_t k = std::min(size, static_cast<size_t>(KECCAK_RATE) - m_bufSize);
		memcpy(m_buf + m_bufSize, data, k);
		m_bufSize += k;
		data += k;
		size -= k;
		if (m_bufSize < static_cast<size_t>(KECCAK_RATE)) {
			return;
		}
		const uint8_t* p = m_buf;
		int n = KECCAK_RATE;
		keccak_absorb(p, n, m_state);
		m_bufSize = 0;
	}
	// The chunk is rounded down to whole blocks: the 1 MiB bound becomes 7710 blocks, or 1048560
	// bytes. At least one block remains on each pass, so the chunk is never 0 and the loop
	// advances.
	while (size >= static_cast<size_t>(KECCAK_RATE)) {
		// Absorb in chunks that fit an int; each call leaves fewer than 136 bytes of its chunk.
		const size_t chunk = std::min(size, static_cast<size_t>(1) << 20) / KECCAK_RATE * KECCAK_RATE;
		const uint8_t* p = data;
		int n = static_cast<int>(chunk);
		keccak_absorb(p, n, m_state);
		data += chunk;
		size -= chunk;
	}
	memcpy(m_buf, data, size);
	m_bufSize = size;
}

void KeccakStream::update_zeros(size_t size)
{
	static constexpr uint8_t zeros[64] = {};
	while (size > 0) {
		const size_t k = std::min(size, sizeof(zeros));
		update(zeros, k);
		size -= k;
	}
}

hash KeccakStream::finish()
{
	// The buffer holds at most 135 bytes here, since update absorbs a block as soon as it is full.
	// Neither the state nor the buffer is reset afterwards, so use a new object for each digest.
	keccak(m_buf, static_cast<int>(m_bufSize), m_state);
	hash result;
	memcpy(result.h, m_state, HASH_SIZE);
	return result;
}

// ---------------------------------------------------------------------------------------------------------------------

PoolBlock::PoolBlock()
	: m_majorVersion(0)
	, m_minorVersion(0)
	, m_timestamp(0)
	, m_nonce(0)
	, m_mainchainHeight(0)
	, m_extraNonceSize(0)
	, m_extraNonce(0)
	, m_mergeMiningDataSize(1)
	, m_mergeMiningData(0)
	, m_sidechainHeight(0)
	, m_sidechainExtra{}
	, m_depth(0)
	, m_verified(false)
	, m_invalid(false)
	, m_broadcasted(false)
	, m_wantBroadcast(false)
	, m_precalculated(false)
	, m_localTimestamp(monotonic_seconds())
	, m_receivedTime(0)
	, m_auxNonce(0)
{
	// A new share has no miner until a wallet is assigned. The other defaults agree with each
	// other: merge-mining data 0 takes one varint byte, hence its size of 1.
	m_minerWallet.set_invalid();
}

// Delegates to the default constructor first, so that the assignment works on an initialized
// object.
PoolBlock::PoolBlock(const PoolBlock& b) : PoolBlock()
{
	operator=(b);
}

PoolBlock& PoolBlock::operator=(const PoolBlock& b)
{
	// Without this, assigning a share to itself would still renew its local timestamp.
	if (this == &b) {
		return *this;
	}

	m_majorVersion = b.m_majorVersion;
	m_minorVersion = b.m_minorVersion;
	m_timestamp = b.m_timestamp;
	m_prevId = b.m_prevId;
	m_nonce = b.m_nonce;
	m_mainchainHeight = b.m_mainchainHeight;
	m_outputKeys = b.m_outputKeys;
	m_outputAmounts = b.m_outputAmounts;
	m_txPubKey = b.m_txPubKey;
	m_extraNonceSize = b.m_extraNonceSize;
	m_extraNonce = b.m_extraNonce;
	m_mergeMiningDataSize = b.m_mergeMiningDataSize;
	m_mergeMiningData = b.m_mergeMiningData;
	m_mergeMiningRoot = b.m_mergeMiningRoot;
	m_transactions = b.m_transactions;

	m_minerWallet = b.m_minerWallet;
	m_txKeySeed = b.m_txKeySeed;
	m_txSecretKey = b.m_txSecretKey;
	m_parent = b.m_parent;
	m_uncles = b.m_uncles;
	m_sidechainHeight = b.m_sidechainHeight;
	m_difficulty = b.m_difficulty;
	m_cumulativeDifficulty = b.m_cumulativeDifficulty;
	m_mergeMiningProof = b.m_mergeMiningProof;
	m_auxData = b.m_auxData;  // std::map's copy assignment reuses the target's nodes where it can
	memcpy(m_sidechainExtra, b.m_sidechainExtra, sizeof(m_sidechainExtra));
	m_sidechainId = b.m_sidechainId;

	m_depth = b.m_depth;
	m_verified = b.m_verified;
	m_invalid = b.m_invalid;
	m_broadcasted = b.m_broadcasted;
	m_wantBroadcast = b.m_wantBroadcast;
	m_precalculated = b.m_precalculated;
	{
		// The lock covers m_shares of both the source and this object, and is released before the
		// remaining fields are copied. The caller must not already hold it, because libuv's
		// read-write lock is not recursive. The entries are copied with their wallet pointers, so
		// the shares that own those wallets must outlive this list too.
		WriteLock lock(*share_lock());
		m_shares = b.m_shares;
	}
	// Not taken from the source: a copy's age counts from the moment it was made.
	m_localTimestamp = monotonic_seconds();
	m_receivedTime = b.m_receivedTime;
	m_auxChains = b.m_auxChains;
	m_auxNonce = b.m_auxNonce;
	m_hashingBlob = b.m_hashingBlob;
	m_powHash = b.m_powHash;
	m_seedHash = b.m_seedHash;
	m_nextDifficulty = b.m_nextDifficulty;

	return *this;
}

// Resets only the off-chain fields; the block, the side-chain data, m_txSecretKey and
// m_sidechainId keep their values.
void PoolBlock::clear_local_state()
{
	m_depth = 0;
	m_verified = false;
	m_invalid = false;
	m_broadcasted = false;
	m_wantBroadcast = false;
	m_precalculated = false;
	{
		WriteLock lock(*share_lock());
		// Swapping with an empty temporary gives the memory back, whereas clear() would keep the
		// capacity. The same is done for the other two vectors below.
		std::vector<PplnsShare>().swap(m_shares);
	}
	m_localTimestamp = monotonic_seconds();
	m_receivedTime = 0;
	std::vector<AuxChainData>().swap(m_auxChains);
	m_auxNonce = 0;
	std::vector<uint8_t>().swap(m_hashingBlob);
	m_powHash = hash();
	m_seedHash = hash();
	m_nextDifficulty = difficulty_type();
}

// ---------------------------------------------------------------------------------------------------------------------
// Writers

std::vector<uint8_t> PoolBlock::serialize_main_part(size_t* header_size, size_t* miner_tx_size, size_t* outputs_offset,
	size_t* outputs_size, const uint32_t* nonce_override, const uint32_t* extra_nonce_override) const
{
	std::vector<uint8_t> data;

	// Entry 0 must exist even though its value is never written here; without it the count of the
	// other transactions, size minus one, would wrap around.
	if (m_transactions.empty()) {
		LOGERR(1, "Trying to serialize an uninitialized block, fix the code!");
		return data;
	}

	const size_t num_outputs = m_outputAmounts.size();
	// Only an estimate, capped at 128 KiB; the vector still grows if more is needed.
	data.reserve(std::min<size_t>(39 * num_outputs + 32 * m_transactions.size() + 128, 131072));

	// Header
	data.push_back(m_majorVersion);
	data.push_back(m_minorVersion);
	write_varint(m_timestamp, data);
	put_hash(data, m_prevId);
	put_u32(data, nonce_override ? *nonce_override : m_nonce);

	const size_t header_end = data.size();
	if (header_size) {
		*header_size = header_end;
	}

	// Miner transaction prefix: version 2, unlock time, one generation input at the block's height
	data.push_back(2);
	write_varint(m_mainchainHeight + MINER_TX_UNLOCK_BLOCKS, data);
	data.push_back(1);
	data.push_back(0xFF);
	write_varint(m_mainchainHeight, data);

	const size_t outputs_begin = data.size();
	if (outputs_offset) {
		*outputs_offset = outputs_begin;
	}

	write_varint(num_outputs, data);
	// The number of outputs comes from the amounts. An output without a matching key gets a
	// default hash in its place, so both vectors should have the same length.
	for (size_t i = 0; i < num_outputs; ++i) {
		const uint64_t a = (i < m_outputAmounts.size()) ? m_outputAmounts[i] : 0;
		write_varint(a & AMOUNT_MASK, data);
		data.push_back(3);
		put_hash(data, (i < m_outputKeys.size()) ? m_outputKeys[i] : hash());
		data.push_back(static_cast<uint8_t>(a >> 56));
	}

	if (outputs_size) {
		*outputs_size = data.size() - outputs_begin;
	}

	// Extra: transaction public key, extra nonce, merge-mining tag
	uint8_t extra[1 + 32 + 2 + MAX_EXTRA_NONCE_SIZE + 2 + 10 + 32];
	// Built in a separate buffer because its length goes on the wire before it. The buffer has
	// room for the largest extra nonce and a 10-byte varint, the longest a 64-bit value can take.
	size_t e = 0;
	extra[e++] = 1;
	memcpy(extra + e, m_txPubKey.h, HASH_SIZE);
	e += HASH_SIZE;

	uint64_t extra_nonce_size = m_extraNonceSize;
	if (extra_nonce_size > MAX_EXTRA_NONCE_SIZE) {
		LOGERR(1, "extra nonce size is too large (" << extra_nonce_size << "), fix the code!");
		extra_nonce_size = MAX_EXTRA_NONCE_SIZE;
	}
	// The size byte counts the four bytes of the extra nonce plus zero padding: size 6 writes the
	// value low byte first and then two zeros. Changing the nonce value therefore never moves the
	// fields after it.
	extra[e++] = 2;
	extra[e++] = static_cast<uint8_t>(extra_nonce_size);
	const uint32_t extra_nonce = extra_nonce_override ? *extra_nonce_override : m_extraNonce;
	for (int i = 0; i < 4; ++i) {
		extra[e++] = static_cast<uint8_t>(extra_nonce >> (i * 8));
	}
	// A size below 4 cannot be written faithfully; it never passes the reader, so only keep the writer in bounds.
	for (uint64_t i = 4; i < extra_nonce_size; ++i) {
		extra[e++] = 0;
	}

	extra[e++] = 3;
	// The size byte relies on the stored field, while the varint below takes its natural length,
	// so m_mergeMiningDataSize must equal that length. Data below 128 takes one byte, which gives
	// 33.
	extra[e++] = static_cast<uint8_t>(m_mergeMiningDataSize + HASH_SIZE);
	e += write_varint(m_mergeMiningData, extra + e);
	memcpy(extra + e, m_mergeMiningRoot.h, HASH_SIZE);
	e += HASH_SIZE;

	write_varint(e, data);
	data.insert(data.end(), extra, extra + e);
	// The ring-signature type byte. It counts towards miner_tx_size, and both
	// calculate_miner_tx_id and calculate_sidechain_id step back over it from the end.
	data.push_back(0);

	if (miner_tx_size) {
		*miner_tx_size = data.size() - header_end;
	}

	// The miner transaction has already been written in full above, so neither the count nor the
	// list includes entry 0.
	write_varint(m_transactions.size() - 1, data);
	for (size_t i = 1; i < m_transactions.size(); ++i) {
		put_hash(data, m_transactions[i]);
	}

	return data;
}

std::vector<uint8_t> PoolBlock::serialize_side_part() const
{
	std::vector<uint8_t> data;
	data.reserve(32 * m_uncles.size() + 164);

	put_hash(data, m_minerWallet.spend_public_key());
	put_hash(data, m_minerWallet.view_public_key());
	put_hash(data, m_txKeySeed);
	put_hash(data, m_parent);

	write_varint(m_uncles.size(), data);
	for (const hash& id : m_uncles) {
		put_hash(data, id);
	}

	write_varint(m_sidechainHeight, data);
	// A 128-bit difficulty goes out as two varints, low half first; a high half of 0 still takes
	// one byte.
	write_varint(m_difficulty.lo, data);
	write_varint(m_difficulty.hi, data);
	write_varint(m_cumulativeDifficulty.lo, data);
	write_varint(m_cumulativeDifficulty.hi, data);

	// One byte, not a varint
	data.push_back(static_cast<uint8_t>(m_mergeMiningProof.size()));
	for (const hash& h : m_mergeMiningProof) {
		put_hash(data, h);
	}

	write_varint(m_auxData.size(), data);
	// The map iterates in key order, so equal contents give equal bytes, and thus equal hashes,
	// whatever order the entries were inserted in.
	for (const auto& entry : m_auxData) {
		put_hash(data, entry.first);
		write_varint(entry.second.size(), data);
		data.insert(data.end(), entry.second.begin(), entry.second.end());
	}

	for (uint32_t w : m_sidechainExtra) {
		put_u32(data, w);
	}

	return data;
}

// ---------------------------------------------------------------------------------------------------------------------
// Payout lookup

uint64_t PoolBlock::payout_for_wallet(const Wallet& w) const
{
	if (m_outputKeys.empty() || !g_keyDerivationCache) {
		return 0;
	}

	const size_t n = std::min(m_outputKeys.size(), m_outputAmounts.size());
	for (size_t i = 0; i < n; ++i) {
		hash derivation;
		uint8_t view_tag = 0;
		// The output index is part of the derivation, so the result for one output cannot be
		// reused for the next.
		if (!g_keyDerivationCache->get_key_derivation(w.view_public_key(), m_txSecretKey, i, derivation, view_tag)) {
			continue;
		}
		// The one-byte tag rules out most foreign outputs before the public key is derived. A
		// match alone proves nothing, as about one in 256 agrees by chance, so the full key is
		// compared below.
		if (view_tag != static_cast<uint8_t>(m_outputAmounts[i] >> 56)) {
			continue;
		}
		hash eph_public_key;
		if (g_keyDerivationCache->get_derived_public_key(derivation, i, w.spend_public_key(), eph_public_key) &&
			(eph_public_key == m_outputKeys[i])) {
			return m_outputAmounts[i] & AMOUNT_MASK;
		}
	}

	return 0;
}

// ---------------------------------------------------------------------------------------------------------------------
// Identity

hash PoolBlock::calc_tx_key_seed() const
{
	// The terminating zero is hashed too, so all 12 bytes are part of the result. The prefix keeps
	// these digests apart from others taken over the same share bytes.
	static constexpr uint8_t prefix[12] = { 't','x','_','k','e','y','_','s','e','e','d',0 };
	const uint32_t zero = 0;

	// Nonce and extra nonce are written as 0, so trying other values does not change the seed.
	// Unlike in calculate_sidechain_id, the merge-mining root is hashed as it stands, and the side
	// part brings in the current m_txKeySeed; both fields must hold their intended values before
	// the call.
	const std::vector<uint8_t> main_part = serialize_main_part(nullptr, nullptr, nullptr, nullptr, &zero, &zero);
	const std::vector<uint8_t> side_part = serialize_side_part();

	KeccakStream k;
	k.update(prefix, sizeof(prefix));
	k.update(main_part.data(), main_part.size());
	k.update(side_part.data(), side_part.size());
	return k.finish();
}

hash PoolBlock::calculate_sidechain_id(const uint8_t* consensus_id, size_t consensus_id_size) const
{
	const uint32_t zero = 0;
	size_t header_size = 0, miner_tx_size = 0;
	std::vector<uint8_t> main_part = serialize_main_part(&header_size, &miner_tx_size, nullptr, nullptr, &zero, &zero);
	if (main_part.empty()) {
		return hash();
	}

	// The merge-mining root is the last 32 bytes of the extra, right before the ring-signature type byte.
	const size_t root_end = header_size + miner_tx_size - 1;
	// With a 43-byte header and a 200-byte miner transaction, root_end is 242: bytes 210 to 241
	// are cleared and byte 242 is the type byte. Shares that differ only in nonce, extra nonce or
	// this root therefore get the same id.
	memset(main_part.data() + root_end - HASH_SIZE, 0, HASH_SIZE);

	const std::vector<uint8_t> side_part = serialize_side_part();

	KeccakStream k;
	k.update(main_part.data(), main_part.size());
	k.update(side_part.data(), side_part.size());
	k.update(consensus_id, consensus_id_size);
	return k.finish();
}

// ---------------------------------------------------------------------------------------------------------------------
// PoW

hash calculate_miner_tx_id(const uint8_t* miner_tx, size_t miner_tx_size)
{
	// Version-2 transaction id: hash of (prefix hash, hash of the empty base RCT part, zero prunable hash). The prefix
	// is everything but the final ring-signature type byte, which is the whole base RCT part.
	uint8_t buf[HASH_SIZE * 3] = {};
	// The size must be at least 1, since the last byte is left out of the prefix.
	const hash prefix_hash = keccak_256(miner_tx, miner_tx_size - 1);
	memcpy(buf, prefix_hash.h, HASH_SIZE);
	const uint8_t rct_type = 0;
	const hash rct_hash = keccak_256(&rct_type, 1);
	memcpy(buf + HASH_SIZE, rct_hash.h, HASH_SIZE);
	// The last 32 bytes of the buffer were never written and stay zero, which supplies the third
	// hash.
	return keccak_256(buf, sizeof(buf));
}

bool PoolBlock::get_pow_hash(RandomX_Hasher_Base* hasher, uint64_t height, const hash& seed_hash, hash& pow_hash,
	bool force_light_mode)
{
	if (m_transactions.empty()) {
		LOGERR(1, "Trying to calculate PoW hash of an uninitialized block, fix the code!");
		return false;
	}

	size_t header_size = 0, miner_tx_size = 0;
	const std::vector<uint8_t> main_part = serialize_main_part(&header_size, &miner_tx_size);
	// The iterator arithmetic and the miner transaction's hash below rely on these sizes.
	if (!header_size || !miner_tx_size || (main_part.size() < header_size + miner_tx_size)) {
		LOGERR(1, "tried to calculate PoW of uninitialized block");
		return false;
	}

	std::vector<uint8_t> blob;
	blob.reserve(header_size + HASH_SIZE + 3);
	blob.assign(main_part.begin(), main_part.begin() + header_size);

	// Must come before the Merkle root, which covers this entry. The serialization above did not
	// read the slot, so a stale id in it does no harm.
	m_transactions[0] = calculate_miner_tx_id(main_part.data() + header_size, miner_tx_size);

	const hash root = merkle_root(m_transactions);
	put_hash(blob, root);
	// Counts the miner transaction as well, unlike the count in the serialized block: a block with
	// no other transactions has 1 here and 0 there.
	write_varint(m_transactions.size(), blob);

	m_hashingBlob = std::move(blob);

	// Checked only now, so a call without a hasher returns false but still leaves m_hashingBlob
	// and m_transactions[0] up to date.
	if (!hasher) {
		return false;
	}
	return hasher->calculate(m_hashingBlob.data(), m_hashingBlob.size(), height, seed_hash, pow_hash, force_light_mode, 1);
}

} // namespace quorix

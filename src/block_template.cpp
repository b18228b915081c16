/*
 * Builds Monero block templates whose miner transaction commits to a pool share, then serves
 * hashing blobs, proofs and share submission for them. An update runs under the write lock: it
 * saves the current template in a ring indexed by id & 3, fills the pool block, picks
 * transactions, sizes the miner transaction and stores Keccak midstates. Readers look a template
 * up by id and rehash only what an extra nonce changes: share id, merge-mining root, miner
 * transaction hash, block tree root. Locks are taken outer template first, then ring entry. A
 * failed update copies the previous template back.
 */
#include "block_template.h"

#include "crypto.h"
#include "keccak.h"
#include "key_cache.h"
#include "log.h"
#include "mempool.h"
#include "merkle.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "thread_pool.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <uv.h>

namespace quorix {

static constexpr char log_category_prefix[] = "BlockTemplate ";

namespace {

// The newest Monero hard fork this node builds blocks for.
constexpr uint8_t MAX_SUPPORTED_MAJOR_VERSION = 16;
constexpr uint8_t BLOCK_MINOR_VERSION = 16;

// Version written into every share's side extra: 4.18.1.
constexpr uint32_t SOFTWARE_ID = 0;
// Packs to 0x041201: major version above bit 16, minor in bits 8 to 15, patch in the low byte.
constexpr uint32_t SOFTWARE_VERSION = (4 << 16) | (18 << 8) | 1;

// A transaction younger than this (seconds) may still be unknown to other nodes; only high fees skip the wait.
constexpr uint64_t TX_PROPAGATION_DELAY = 5;
// Counted in atomic units, so this is 0.006 XMR for the whole transaction, not a rate per byte.
constexpr uint64_t HIGH_FEE = 6000000000ULL;

// Trial replacement looks this far back among the picked transactions.
constexpr size_t REPLACEMENT_WINDOW = 100;

// A share in full form must fit one P2P message: MAX_BLOCK_SIZE bytes.
constexpr uint64_t MAX_TEMPLATE_SIZE_ESTIMATE = MAX_BLOCK_SIZE - 1;

// Bytes of one miner-transaction output at most: amount (up to 5 varint bytes for a normal reward), type, key, view tag.
constexpr uint64_t OUTPUT_SIZE_ESTIMATE = 39;

using u128 = unsigned __int128;

// Kinds of aux data entries announcing how to reach or pay the share's miner.
const hash& subaddress_view_key_tag()
{
	// A function-local static is built once, on first use, and C++ makes that initialization
	// thread-safe, so no start-up order between source files matters.
	static const hash h = [] {
		hash r;
		from_hex("40b20e14c59edc3257b171b0f37627018e9245edd52a690bf6d9e621a098b96a", r);
		return r;
	}();
	return h;
}

const hash& onion_key_tag()
{
	static const hash h = [] {
		hash r;
		from_hex("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5", r);
		return r;
	}();
	return h;
}

const hash& i2p_key_tag()
{
	static const hash h = [] {
		hash r;
		from_hex("a21757c8c5acab79e4c0b852f661c1350ec27ec457cd53d3707eeacf87a710d2", r);
		return r;
	}();
	return h;
}

// floor(a * t / d) for t <= d, exactly, without a product wider than 128 bits (d < 2^126).
uint64_t mul_div_exact(uint64_t a, u128 t, u128 d)
{
	// Long multiplication and division in one pass, from the top bit of a. After each step, (bits
	// of a read so far) * t = q * d + r with r < d. For a = 5, t = 3, d = 4 the pairs (q, r) end
	// as (0, 3), (1, 2), (3, 3), and floor(15 / 4) is 3. Since t <= d, q never exceeds a and
	// cannot overflow.
	uint64_t q = 0;
	u128 r = 0;
	for (int i = 63; i >= 0; --i) {
		q <<= 1;
		r <<= 1;
		// Doubling r < d gives less than 2d, so one subtraction is enough here. The bound on d
		// keeps the shifted r inside 128 bits.
		if (r >= d) {
			r -= d;
			++q;
		}
		if ((a >> i) & 1) {
			r += t;
			while (r >= d) {
				r -= d;
				++q;
			}
		}
	}
	return q;
}

// Keccak-256 of the single byte 0: the hash of a miner transaction's empty RCT part.
const hash& empty_rct_hash()
{
	static const hash h = [] {
		const uint8_t zero = 0;
		return keccak_256(&zero, 1);
	}();
	return h;
}

// The longest tail hashed on top of a midstate; longer tails mean a stale midstate, so the whole input is hashed.
constexpr size_t MAX_MIDSTATE_TAIL = 288;

inline void write_u32_le(uint8_t* p, uint32_t v)
{
	// Writing byte by byte fixes the order to little-endian whatever the host is, which the hashed
	// blobs depend on.
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

inline hash keccak_digest(const uint64_t* st)
{
	hash h;
	memcpy(h.h, st, HASH_SIZE);
	return h;
}

// One inner node of a Merkle tree: the hash of 64 bytes, left child first. Swapping the arguments
// gives a different root.
inline hash keccak_pair(const hash& a, const hash& b)
{
	uint8_t buf[HASH_SIZE * 2];
	memcpy(buf, a.h, HASH_SIZE);
	memcpy(buf + HASH_SIZE, b.h, HASH_SIZE);
	uint64_t st[KECCAK_STATE_LANES] = {};
	keccak(buf, sizeof(buf), st);
	return keccak_digest(st);
}

} // namespace

// Absorbs the whole rate-sized blocks at the start of data into st and returns how many bytes that
// covered. The caller keeps both and later hashes just the rest. Input shorter than one block
// gives 0 and a zero state, which the hash methods take as "no midstate".
uint64_t BlockTemplate::keccak_midstate(const uint8_t* data, uint64_t len, uint64_t (&st)[25])
{
	memset(st, 0, sizeof(st));
	if (len < static_cast<uint64_t>(KECCAK_RATE)) {
		return 0;
	}
	// Rounded down to whole blocks: at the Keccak-256 rate of 136, a length of 300 gives 272,
	// leaving 28 bytes for the tail.
	const uint64_t n = (len / KECCAK_RATE) * KECCAK_RATE;
	const uint8_t* p = data;
	int k = static_cast<int>(n);
	keccak_absorb(p, k, st);
	return n;
}

// Packs the tree size and the aux nonce into one number. The low 3 bits hold the width of the size
// field minus one, the next bits hold n - 1, and the nonce starts at bit k. Two aux chains make n
// = 3, so the field is 2 bits wide, k = 5 and low = (2 << 3) | 1 = 17; with nonce 1 the tag is 17
// + 32 = 49, one varint byte.
uint64_t BlockTemplate::merge_mining_tag(size_t n_aux_chains, uint32_t aux_nonce, uint32_t& tag_size)
{
	// The side chain takes a leaf of its own beside the aux chains.
	const uint64_t n = n_aux_chains + 1;
	// The fallback when n is above 128: an 8-bit size field, which holds n - 1 for up to 256
	// leaves. A larger n would run into the nonce bits.
	uint32_t k = 11;
	for (uint32_t bits = 1, kk = 4; kk <= 10; ++kk, ++bits) {
		if (n <= (1ULL << bits)) {
			k = kk;
			break;
		}
	}
	const uint32_t low = static_cast<uint32_t>(((n - 1) << 3) | (k - 4));
	const uint64_t tag = static_cast<uint64_t>(low) | (static_cast<uint64_t>(aux_nonce) << k);
	tag_size = static_cast<uint32_t>(varint_size(tag));
	return tag;
}

// ---------------------------------------------------------------------------------------------------------------------
// Construction and copies

BlockTemplate::BlockTemplate(SideChain* sidechain, RandomX_Hasher_Base* hasher)
{
	init(sidechain, hasher, true);
}

BlockTemplate::BlockTemplate(bool)
{
	// Builds a ring entry; the flag's value is ignored. An entry gets no ring of its own,
	// otherwise constructing one template would recurse without end.
	init(nullptr, nullptr, false);
}

void BlockTemplate::init(SideChain* sidechain, RandomX_Hasher_Base* hasher, bool with_old_templates)
{
	m_sidechain = sidechain;
	m_hasher = hasher;
	m_lastUpdated = static_cast<uint64_t>(steady_seconds());
	// Must exist before the ring is filled below, because copy_from assigns through both
	// templates' pool blocks.
	m_poolBlock.reset(new PoolBlock());

	uv_rwlock_init_checked(&m_lock);

	if (!with_old_templates) {
		return;
	}

	// This generator feeds the transaction shuffle and one word of the side extra. Ring entries
	// skip the seeding and get the state by copy.
	seed_mt19937_64(m_rng);
	m_rng.discard(10000);

	m_header.reserve(64);
	m_minerTx.reserve(0xC000);
	m_minerTxExtra.reserve(64);
	m_txHashes.reserve(8192);
	m_rewards.reserve(100);
	m_templateBlob.reserve(0x10000);
	m_sidechainBlob.reserve(0x10000);
	m_minerTxBranch.reserve(320 / HASH_SIZE);
	m_candidates.reserve(1024);
	m_txOrder.reserve(1024);
	m_pickedTxs.reserve(1024);
	m_shares.reserve(m_sidechain ? m_sidechain->pplns_window() * 2 : 0);

	for (std::unique_ptr<BlockTemplate>& t : m_oldTemplates) {
		// Assigning right away gives each entry the side chain, hasher and a complete pool block,
		// so use_old_template has something valid to copy even when the first update fails.
		t.reset(new BlockTemplate(true));
		*t = *this;
	}
}

BlockTemplate::~BlockTemplate()
{
	for (std::unique_ptr<BlockTemplate>& t : m_oldTemplates) {
		t.reset();
	}
	uv_rwlock_destroy(&m_lock);
}

BlockTemplate& BlockTemplate::operator=(const BlockTemplate& b)
{
	if (this == &b) {
		return *this;
	}
	// Locks the destination only. The caller must keep b from changing meanwhile, as update does
	// by holding the current template's write lock while it saves into the ring.
	WriteLock lock(m_lock);
	copy_from(b);
	return *this;
}

void BlockTemplate::copy_from(const BlockTemplate& b)
{
	// Copies what is needed to serve or submit a template, but neither the lock nor the ring. It
	// takes no lock itself, so use_old_template can call it with the write lock already held. A
	// new field that readers use must be added here, or old templates would answer with stale
	// values.
	m_sidechain = b.m_sidechain;
	m_hasher = b.m_hasher;
	m_templateId = b.m_templateId;
	m_lastUpdated = b.m_lastUpdated.load();
	m_templateBlob = b.m_templateBlob;
	m_sidechainBlob = b.m_sidechainBlob;
	m_minerTxBranch = b.m_minerTxBranch;

	m_headerSize = b.m_headerSize;
	m_minerTxOffset = b.m_minerTxOffset;
	m_minerTxSize = b.m_minerTxSize;
	m_nonceOffset = b.m_nonceOffset;
	m_extraNonceOffset = b.m_extraNonceOffset;
	m_txCount = b.m_txCount;
	m_prevId = b.m_prevId;
	m_height = b.m_height.load();
	m_difficulty = b.m_difficulty;
	m_auxDifficulty = b.m_auxDifficulty;
	m_seedHash = b.m_seedHash;
	m_timestamp = b.m_timestamp;
	*m_poolBlock = *b.m_poolBlock;
	m_finalReward = b.m_finalReward.load();
	memcpy(m_minerTxMidstate, b.m_minerTxMidstate, sizeof(m_minerTxMidstate));
	m_minerTxMidstateSize = b.m_minerTxMidstateSize;
	memcpy(m_sidechainMidstate, b.m_sidechainMidstate, sizeof(m_sidechainMidstate));
	m_sidechainMidstateSize = b.m_sidechainMidstateSize;

	// Scratch has meaning only within one update. Serving a template needs the blobs, midstates
	// and branch copied above, so the scratch is dropped instead of copied.
	clear_scratch();
	m_shares.clear();

	m_rng = b.m_rng;
}

void BlockTemplate::clear_scratch()
{
	m_minerTx.clear();
	m_header.clear();
	m_minerTxExtra.clear();
	m_txHashes.clear();
	m_txIdSet.clear();
	m_rewards.clear();
	m_candidates.clear();
	m_txOrder.clear();
	m_pickedTxs.clear();
}

// Called with the write lock held by update; releases it.
void BlockTemplate::use_old_template()
{
	// The id was already advanced, so the last good template is one back, in the slot update has
	// just saved it to. If 7 was current, it went to slot 3 and the id became 8; here id = 7 and
	// slot 3 is copied back, which also returns m_templateId to 7.
	const uint32_t id = m_templateId - 1;
	LOGWARN(4, "using old block template with ID = " << id);
	copy_from(*m_oldTemplates[id & 3]);
	uv_rwlock_wrunlock(&m_lock);
}

// ---------------------------------------------------------------------------------------------------------------------
// Rewards and transaction order

uint64_t BlockTemplate::base_reward(uint64_t already_generated_coins)
{
	// Monero's emission curve: a fixed fraction of the coins still to be issued, with a floor once
	// that fraction gets too small. With nothing issued yet the shift gives 2^45 - 1 atomic units.
	const uint64_t r = (std::numeric_limits<uint64_t>::max() - already_generated_coins) >> 19;
	return std::max<uint64_t>(r, MIN_TOTAL_REWARD);
}

// Monero's penalty for blocks above the median weight M: base * (2M - W) * W / M^2. With M = 100,
// W = 150 and base = 1000 that is 1000 * 7500 / 10000 = 750. Up to M there is no penalty, and
// above 2M the result is 0. A zero median returns early for every weight, so the division below
// never sees a zero divisor.
uint64_t BlockTemplate::block_reward(uint64_t base, uint64_t median_weight, uint64_t weight)
{
	if (weight <= median_weight) {
		return base;
	}
	const u128 m = median_weight;
	if (static_cast<u128>(weight) > m * 2) {
		return 0;
	}

	// (2M - W) x W <= M^2, so the result never exceeds the base reward.
	const u128 t = (m * 2 - weight) * weight;
	const u128 d = m * m;
	// The zero test comes first because the overflow check divides by base.
	if ((base == 0) || (t <= std::numeric_limits<u128>::max() / base)) {
		return static_cast<uint64_t>((t * base) / d);
	}
	// Only a median weight beyond 2^41 gets here.
	return mul_div_exact(base, t, d);
}

// Sorts by fee per weight, highest first. Cross-multiplying in 128 bits compares the rates
// exactly: fee 300 at weight 100 against fee 500 at weight 200 is 60000 against 50000, so the
// first one leads. Equal rates fall back to the lighter transaction, then the id, which gives the
// strict ordering the sorting algorithms require.
bool BlockTemplate::tx_order_less(const TxMempoolData& a, const TxMempoolData& b)
{
	const u128 fa = static_cast<u128>(a.fee) * b.weight;
	const u128 fb = static_cast<u128>(b.fee) * a.weight;
	if (fa != fb) {
		return fa > fb;
	}
	if (a.weight != b.weight) {
		return a.weight < b.weight;
	}
	return a.id < b.id;
}

// ---------------------------------------------------------------------------------------------------------------------
// Update

void BlockTemplate::update(const MinerData& data, const Mempool& mempool, const Params& params)
{
	LOGINFO(6, "BlockTemplate::update started");

	// Checked before the lock and before any field changes, so the current template and its id
	// stay in service.
	if (data.major_version > MAX_SUPPORTED_MAJOR_VERSION) {
		LOGERR(1, "got hardfork version " << static_cast<uint32_t>(data.major_version) << ", expected <= " <<
			static_cast<uint32_t>(MAX_SUPPORTED_MAJOR_VERSION));
		LOGERR(1, "This version of Quorix does not support the Monero FCMP++/Carrot hardfork. Update Quorix to its next major version.");
		return;
	}

	// Locked by hand because use_old_template releases it on the failure paths. From here on, each
	// return must follow either that call or the unlock at the end.
	uv_rwlock_wrlock(&m_lock);

	if (m_templateId) {
		*m_oldTemplates[m_templateId & 3] = *this;
	}
	// The id moves on only after the snapshot, so the saved copy keeps the id miners already hold.
	// Saving into slot id & 3 replaces the template from four ids earlier.
	++m_templateId;
	m_lastUpdated = static_cast<uint64_t>(steady_seconds());

	m_height = data.height;
	m_difficulty = data.difficulty;
	m_seedHash = data.seed_hash;

	// Header
	m_header.clear();
	m_header.push_back(data.major_version);
	m_header.push_back(BLOCK_MINOR_VERSION);

	const uint64_t now = static_cast<uint64_t>(wall_seconds());
	uint64_t timestamp = now;
	// Keeps the timestamp strictly above the median: a median of 1000 with the clock also at 1000
	// gives 1001.
	if (data.median_timestamp >= now) {
		timestamp = data.median_timestamp + 1;
		LOGWARN(2, "timestamp adjusted from " << now << " to " << timestamp << ". Fix your system time!");
	}
	write_varint(timestamp, m_header);
	m_header.insert(m_header.end(), data.prev_id.h, data.prev_id.h + HASH_SIZE);
	// Taken before the four nonce bytes are appended. The header opens both the template blob and
	// the hashing blob, so this one offset is valid in both.
	m_nonceOffset = m_header.size();
	m_header.insert(m_header.end(), 4, 0);
	m_headerSize = m_header.size();
	m_prevId = data.prev_id;
	m_timestamp = timestamp;

	// Pool block, main-chain part
	PoolBlock& b = *m_poolBlock;
	b.m_majorVersion = data.major_version;
	b.m_minorVersion = BLOCK_MINOR_VERSION;
	b.m_timestamp = timestamp;
	b.m_prevId = data.prev_id;
	b.m_nonce = 0;
	b.m_mainchainHeight = data.height;
	b.m_verified = false;
	b.m_minerWallet = params.m_wallet;

	// Side-chain part and the PPLNS window it pays
	if (!m_sidechain || !m_sidechain->fill_template_side_data(b, m_shares)) {
		// A missing side chain ends the update here, which is why prepare_hashing_state can use
		// m_sidechain without a check.
		use_old_template();
		return;
	}

	// Key warm-up: the miner transaction's per-output lookups below then hit the cache.
	if (!m_shares.empty() && g_keyDerivationCache) {
		LOGINFO(6, "BlockTemplate::update batch start");
		std::vector<std::pair<hash, uint64_t>> pairs;
		pairs.reserve(m_shares.size());
		for (size_t i = 0; i < m_shares.size(); ++i) {
			// The position in m_shares is the output index, and create_miner_tx looks up with the
			// same index. Reordering the shares between the two would make the warmed entries
			// useless.
			pairs.emplace_back(m_shares[i].m_wallet->view_public_key(), i);
		}
		std::vector<std::pair<hash, int>> derivations;
		g_keyDerivationCache->batch_derivations(pairs, b.m_txSecretKey, derivations);

		LOGINFO(6, "BlockTemplate::update batch, stage 2 start");
		std::vector<batch_public_key_input> inputs;
		inputs.reserve(m_shares.size());
		// Bounded by both sizes, so a shorter batch result warms fewer keys instead of reading
		// past its end.
		for (size_t i = 0; (i < m_shares.size()) && (i < derivations.size()); ++i) {
			inputs.push_back(batch_public_key_input{ derivations[i].first, i, m_shares[i].m_wallet->spend_public_key() });
		}
		// The returned keys are not used here; create_miner_tx asks the cache for them again, one
		// output at a time.
		std::vector<std::pair<hash, bool>> keys;
		g_keyDerivationCache->batch_public_keys(inputs, keys);
		LOGINFO(6, "BlockTemplate::update batch end");
	}

	uint32_t tag_size = 0;
	// Must be known before the miner transaction is built, since the varint's length is part of
	// the extra field's size and of the root's offset.
	b.m_mergeMiningData = merge_mining_tag(data.aux_chains.size(), data.aux_nonce, tag_size);
	b.m_mergeMiningDataSize = tag_size;

	// Runs after the shares are filled in, because each share becomes an output that takes room
	// away from transactions.
	select_mempool_transactions(mempool);

	const uint64_t base = base_reward(data.already_generated_coins);
	{
		uint64_t fees = 0, weight = 0;
		for (const TxMempoolData& tx : m_candidates) {
			fees += tx.fee;
			weight += tx.weight;
		}
		LOGINFO(3, "base  reward = " << log::Gray << log::Amount{ base } << log::NoColor << ", " << log::Gray << m_candidates.size() <<
			log::NoColor << " transactions, fees = " << log::Gray << log::Amount{ fees } << log::NoColor << ", weight = " <<
			log::Gray << weight);
	}

	uint64_t final_reward = 0, block_weight = 0;
	if (!choose_transactions(data, base, final_reward, block_weight)) {
		use_old_template();
		return;
	}

	m_finalReward = final_reward;

	// Monero block template: header, miner transaction, transaction count and ids
	m_templateBlob = m_header;
	m_templateBlob.insert(m_templateBlob.end(), m_minerTx.begin(), m_minerTx.end());
	write_varint(m_txCount, m_templateBlob);
	// The first hash belongs to the miner transaction, which stands in the blob in full. The list
	// and m_txCount cover just the other transactions.
	m_templateBlob.insert(m_templateBlob.end(), m_txHashes.begin() + HASH_SIZE, m_txHashes.end());

	m_minerTxOffset = m_headerSize;
	m_minerTxSize = m_minerTx.size();
	// create_miner_tx counts this from the start of the miner transaction; from here on it counts
	// from the start of the blob. prepare_hashing_state and the hash methods rely on the second
	// form.
	m_extraNonceOffset += m_headerSize;

	// The copy below takes all of m_txHashes, so its length must be exactly 1 + m_txCount hashes.
	// choose_transactions ensures that by appending an id only when it also enters the set. Slot 0
	// is still zero at this point.
	b.m_transactions.resize(1 + m_txCount);
	memcpy(b.m_transactions.data(), m_txHashes.data(), m_txHashes.size());
	b.m_minerWallet = params.m_wallet;

	b.m_sidechainExtra[0] = SOFTWARE_ID;
	b.m_sidechainExtra[1] = SOFTWARE_VERSION;
	b.m_sidechainExtra[2] = static_cast<uint32_t>(m_rng() >> 32);
	b.m_sidechainExtra[3] = 0;
	// Submitting a share writes these fields into the same pool block, so values from an earlier
	// template have to be reset before the block is serialized again.
	b.m_nonce = 0;
	b.m_extraNonce = 0;
	b.m_sidechainId = hash();
	b.m_mergeMiningRoot = hash();
	b.m_auxChains = data.aux_chains;
	b.m_auxNonce = data.aux_nonce;

	// These three steps depend on their order: the aux data must be in place before the share is
	// serialized, and the proof must exist before prepare_hashing_state computes the root from it.
	fill_aux_data(data, params);
	init_merge_mining_merkle_proof();
	prepare_hashing_state();

	LOGINFO(3, "final reward = " << log::Gray << log::Amount{ final_reward } << log::NoColor << ", weight = " << log::Gray <<
		block_weight << log::NoColor << ", outputs = " << log::Gray << m_rewards.size() << log::NoColor << ", " << log::Gray <<
		m_txCount << log::NoColor << " of " << log::Gray << m_candidates.size() << log::NoColor << " transactions included");

	// Clearing the vectors keeps their capacity, so the next update can reuse the memory.
	clear_scratch();
	uv_rwlock_wrunlock(&m_lock);
}

void BlockTemplate::fill_aux_data(const MinerData& data, const Params& params)
{
	AuxDataMap& aux = m_poolBlock->m_auxData;
	aux.clear();

	for (const AuxChainData& c : data.aux_chains) {
		// Entry layout: the aux hash, then the low and high difficulty words as varints. Entries
		// are keyed by chain id, so a repeated id keeps its last value.
		std::vector<uint8_t> v(c.aux_hash.h, c.aux_hash.h + HASH_SIZE);
		write_varint(c.difficulty.lo, v);
		write_varint(c.difficulty.hi, v);
		aux[c.chain_id] = std::move(v);
	}

	// Each key entry ends with two reserved zero bytes.
	auto add_key = [&aux](const hash& tag, const hash& key) {
		std::vector<uint8_t> v(key.h, key.h + HASH_SIZE);
		v.push_back(0);
		v.push_back(0);
		aux[tag] = std::move(v);
	};

	if (params.m_subaddress.valid()) {
		add_key(subaddress_view_key_tag(), params.m_subaddress.view_public_key());
	}
	if (!params.m_onionPubkey.empty()) {
		add_key(onion_key_tag(), params.m_onionPubkey);
	}
	if (!params.m_i2pPubkey.empty()) {
		add_key(i2p_key_tag(), params.m_i2pPubkey);
	}
}

void BlockTemplate::init_merge_mining_merkle_proof()
{
	PoolBlock& b = *m_poolBlock;
	b.m_mergeMiningProof.clear();
	// Starts at the maximum so that the loop below finds the smallest aux difficulty. With no aux
	// chains it stays there.
	m_auxDifficulty = difficulty_type(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max());

	const size_t n = b.m_auxChains.size() + 1;
	// With the side chain alone the tree is a single leaf: its id is the root and the proof stays
	// empty.
	if (n == 1) {
		return;
	}

	std::vector<hash> leaves(n);
	std::vector<bool> used(n, false);

	for (const AuxChainData& c : b.m_auxChains) {
		const uint32_t slot = get_aux_slot(c.chain_id, b.m_auxNonce, static_cast<uint32_t>(n));
		leaves[slot] = c.aux_hash;
		used[slot] = true;
		// The lowest difficulty is kept, since a hash that meets it is good enough for at least
		// one aux chain.
		if (c.difficulty < m_auxDifficulty) {
			m_auxDifficulty = c.difficulty;
		}
	}

	const uint32_t sidechain_slot = m_sidechain ? get_aux_slot(m_sidechain->consensus_hash(), b.m_auxNonce, static_cast<uint32_t>(n)) : 0;
	// A placeholder leaf. The real id depends on the extra nonce and is put in later by
	// merge_mining_root.
	leaves[sidechain_slot] = b.m_sidechainId;
	used[sidechain_slot] = true;

	// There are exactly n assignments for n slots, so an unused slot means that two chains landed
	// in the same one and a leaf was overwritten.
	if (std::find(used.begin(), used.end(), false) != used.end()) {
		LOGERR(1, "aux nonce is invalid. Fix the code!");
	}

	// The side chain's own leaf is not part of its proof, so this proof serves every extra nonce.
	uint32_t path = 0;
	hash root;
	// Just the proof is kept. The path and root are dropped because merge_mining_root works out
	// the root again for each share id.
	if (!merkle_hash_with_proof(leaves, sidechain_slot, b.m_mergeMiningProof, path, root)) {
		LOGERR(1, "init_merge_mining_merkle_proof: merkle_hash_with_proof failed. Fix the code!");
	}
}

// Folds the share id up the tree with the stored proof, a few hashes per extra nonce instead of a
// whole tree. With one leaf the id itself is the root.
hash BlockTemplate::merge_mining_root(const hash& sidechain_id) const
{
	const PoolBlock& b = *m_poolBlock;
	const size_t n = b.m_auxChains.size() + 1;
	if ((n == 1) || !m_sidechain) {
		return sidechain_id;
	}
	const uint32_t slot = get_aux_slot(m_sidechain->consensus_hash(), b.m_auxNonce, static_cast<uint32_t>(n));
	return merkle_root_from_proof(sidechain_id, b.m_mergeMiningProof, slot, n);
}

bool BlockTemplate::get_aux_proof(uint32_t template_id, uint32_t sidechain_extra_nonce, const hash& h, std::vector<hash>& proof,
	uint32_t& path) const
{
	ReadLock lock(m_lock);
	const BlockTemplate* t = find_template(template_id);
	if (!t) {
		return false;
	}

	// Answers from whichever template owns the id. The proof of an aux leaf can contain the side
	// chain's leaf, which differs per extra nonce, so the whole leaf list is rebuilt for the
	// requested one.
	auto answer = [&](const BlockTemplate& s) {
		const PoolBlock& b = *s.m_poolBlock;
		const size_t n = b.m_auxChains.size() + 1;
		const hash sidechain_id = s.calc_sidechain_hash(sidechain_extra_nonce);

		std::vector<hash> leaves(n);
		// An index of n is out of range and stands for "not found".
		size_t index = n;
		for (const AuxChainData& c : b.m_auxChains) {
			const uint32_t slot = get_aux_slot(c.chain_id, b.m_auxNonce, static_cast<uint32_t>(n));
			leaves[slot] = c.aux_hash;
			if (c.aux_hash == h) {
				index = slot;
			}
		}
		const uint32_t sidechain_slot = s.m_sidechain ? get_aux_slot(s.m_sidechain->consensus_hash(), b.m_auxNonce, static_cast<uint32_t>(n)) : 0;
		leaves[sidechain_slot] = sidechain_id;
		if (sidechain_id == h) {
			index = sidechain_slot;
		}
		if (index >= n) {
			return false;
		}
		hash root;
		return merkle_hash_with_proof(leaves, index, proof, path, root);
	};

	// The current template is already locked, and taking its read lock again could deadlock behind
	// a waiting writer. A ring entry has a lock of its own, taken second, in the same order as in
	// update and in share submission.
	if (t == this) {
		return answer(*this);
	}
	ReadLock lock2(t->m_lock);
	return answer(*t);
}

// ---------------------------------------------------------------------------------------------------------------------
// Hashing state, hashing blobs and shares

void BlockTemplate::prepare_hashing_state()
{
	PoolBlock& b = *m_poolBlock;

	// Side-chain blob: the whole share with nonce, extra nonce and root zero, then the consensus id. Only the last
	// word of the side extra (36 bytes before the end) changes between jobs.
	const std::vector<uint8_t> side_part = b.serialize_side_part();
	m_sidechainBlob = b.serialize_main_part();
	m_sidechainBlob.insert(m_sidechainBlob.end(), side_part.begin(), side_part.end());
	// The consensus id must be 32 bytes long: together with the 4-byte extra nonce before it, that
	// makes up the 36 bytes the offsets here and in calc_sidechain_hash count on.
	const std::vector<uint8_t>& cid = m_sidechain->consensus_id();
	m_sidechainBlob.insert(m_sidechainBlob.end(), cid.begin(), cid.end());

	// Stops before the extra nonce, so the state fits every job. For a 1000-byte blob at a rate of
	// 136, the nonce sits at 964, the midstate covers 952 bytes and each job hashes the last 48.
	m_sidechainMidstateSize = keccak_midstate(m_sidechainBlob.data(), m_sidechainBlob.size() - 36, m_sidechainMidstate);

	LOGINFO(6, "blob size = " << m_templateBlob.size() + side_part.size());

	// Set only after the serialization above, which needs the id and the root at zero. The values
	// for extra nonce 0 become the starting ones.
	b.m_sidechainId = calc_sidechain_hash(0);
	b.m_mergeMiningRoot = merge_mining_root(b.m_sidechainId);

	// Covers the miner transaction up to its extra nonce; the nonce and the root after it differ
	// per job. It must be ready before calc_miner_tx_hash is called below.
	m_minerTxMidstateSize = keccak_midstate(m_templateBlob.data() + m_minerTxOffset, m_extraNonceOffset - m_minerTxOffset, m_minerTxMidstate);

	const hash miner_tx_hash = calc_miner_tx_hash(0);
	memcpy(m_txHashes.data(), miner_tx_hash.h, HASH_SIZE);

	// The branch never includes leaf 0, so one branch serves every extra nonce.
	miner_tx_branch(reinterpret_cast<const hash*>(m_txHashes.data()), m_txHashes.size() / HASH_SIZE, m_minerTxBranch);
}

// Collects the siblings met on the way from leaf 0 to the root of Monero's transaction tree. For 5
// leaves p = 4 and 3 leaves are kept, so the nodes are L0, L1, L2 and H(L3, L4). The branch is
// then L1 followed by H(L2, H(L3, L4)). A single leaf gives an empty branch, as it is the root
// already.
void BlockTemplate::miner_tx_branch(const hash* leaves, size_t count, std::vector<hash>& branch)
{
	branch.clear();
	if (count < 2) {
		return;
	}
	if (count == 2) {
		branch.push_back(leaves[1]);
		return;
	}

	// The largest power of two not above count. Since count < 2p, at least one leaf is kept
	// unpaired.
	size_t p = 1;
	while (p * 2 <= count) {
		p *= 2;
	}

	// First level: the leaves past the first 2p - count are paired, so exactly p nodes remain. Leaf 0 is never
	// paired here.
	const size_t kept = 2 * p - count;
	std::vector<hash> nodes(leaves, leaves + kept);
	nodes.reserve(p);
	for (size_t i = kept; i + 1 < count; i += 2) {
		nodes.push_back(keccak_pair(leaves[i], leaves[i + 1]));
	}

	while (nodes.size() > 2) {
		// Node 0 covers leaf 0, so its sibling is node 1 on each level. Node 0 itself is rehashed
		// along with the others but never enters the branch.
		branch.push_back(nodes[1]);
		const size_t half = nodes.size() / 2;
		for (size_t i = 0; i < half; ++i) {
			nodes[i] = keccak_pair(nodes[i * 2], nodes[i * 2 + 1]);
		}
		nodes.resize(half);
	}
	branch.push_back(nodes[1]);
}

// The share id for one extra nonce: the side-chain blob hashed with that nonce patched in. The
// stored blob is not modified, so several readers can do this at once.
hash BlockTemplate::calc_sidechain_hash(uint32_t sidechain_extra_nonce) const
{
	const size_t size = m_sidechainBlob.size();
	if (size < 36) {
		// Before the first successful update the blob is empty, and the answer is a zero hash.
		return hash();
	}
	const size_t nonce_offset = size - 36;
	uint8_t nonce_bytes[4];
	write_u32_le(nonce_bytes, sidechain_extra_nonce);

	uint64_t st[KECCAK_STATE_LANES];
	const uint64_t mid = m_sidechainMidstateSize;
	// The midstate is used when it covers at least one block, ends no later than the nonce and
	// leaves a tail that fits the stack buffer. Otherwise the whole blob is copied, patched and
	// hashed, with the same result.
	if ((mid >= 1) && (mid <= nonce_offset) && (size - mid <= MAX_MIDSTATE_TAIL)) {
		uint8_t tail[MAX_MIDSTATE_TAIL];
		const size_t n = size - mid;
		memcpy(tail, m_sidechainBlob.data() + mid, n);
		memcpy(tail + (nonce_offset - mid), nonce_bytes, 4);
		// A working copy, because keccak changes the state it is given while the stored midstate
		// has to serve other calls.
		memcpy(st, m_sidechainMidstate, sizeof(st));
		keccak(tail, static_cast<int>(n), st);
	}
	else {
		std::vector<uint8_t> blob(m_sidechainBlob);
		memcpy(blob.data() + nonce_offset, nonce_bytes, 4);
		return keccak_256(blob.data(), blob.size());
	}
	return keccak_digest(st);
}

// Carries the extra nonce through its chain of dependencies: it changes the share id, the id
// changes the merge-mining root, and both nonce and root are written into the miner transaction
// before hashing.
hash BlockTemplate::calc_miner_tx_hash(uint32_t sidechain_extra_nonce) const
{
	const hash sidechain_id = calc_sidechain_hash(sidechain_extra_nonce);
	const hash root = merge_mining_root(sidechain_id);

	const PoolBlock& b = *m_poolBlock;
	const uint64_t extra_nonce_offset = m_extraNonceOffset - m_minerTxOffset;
	// Skips the extra nonce, the merge-mining field's tag and size bytes, and the varint with the
	// tree parameters. This follows the layout written by create_miner_tx, so a change there must
	// be repeated here and in get_block_template_blob.
	const uint64_t root_offset = extra_nonce_offset + b.m_extraNonceSize + b.m_mergeMiningDataSize + 2;

	// The prefix is the transaction without its final RCT type byte; the root ends it.
	if ((m_minerTxSize < 1) || (m_minerTxOffset + m_minerTxSize > m_templateBlob.size()) ||
		(root_offset + HASH_SIZE != m_minerTxSize - 1) || (extra_nonce_offset + 4 > root_offset)) {
		// The offsets do not describe a complete miner transaction, as before the first update. A
		// zero hash is returned instead of patching bytes at a wrong place.
		return hash();
	}
	const uint64_t prefix_size = m_minerTxSize - 1;
	const uint8_t* tx = m_templateBlob.data() + m_minerTxOffset;

	uint8_t buf[HASH_SIZE * 3];
	uint64_t st[KECCAK_STATE_LANES];

	const uint64_t mid = m_minerTxMidstateSize;
	if ((mid >= 1) && (mid <= extra_nonce_offset) && (mid < prefix_size) && (prefix_size - mid <= MAX_MIDSTATE_TAIL)) {
		uint8_t tail[MAX_MIDSTATE_TAIL];
		const size_t n = prefix_size - mid;
		memcpy(tail, tx + mid, n);
		// The first four bytes of the extra nonce carry the value. Bytes added as padding stay
		// zero.
		write_u32_le(tail + (extra_nonce_offset - mid), sidechain_extra_nonce);
		memcpy(tail + (root_offset - mid), root.h, HASH_SIZE);
		memcpy(st, m_minerTxMidstate, sizeof(st));
		keccak(tail, static_cast<int>(n), st);
		memcpy(buf, st, HASH_SIZE);
	}
	else {
		std::vector<uint8_t> prefix(tx, tx + prefix_size);
		write_u32_le(prefix.data() + extra_nonce_offset, sidechain_extra_nonce);
		memcpy(prefix.data() + root_offset, root.h, HASH_SIZE);
		const hash p = keccak_256(prefix.data(), prefix.size());
		memcpy(buf, p.h, HASH_SIZE);
	}

	// Version-2 transaction hash: prefix hash, hash of the empty RCT part, no prunable part.
	memcpy(buf + HASH_SIZE, empty_rct_hash().h, HASH_SIZE);
	memset(buf + HASH_SIZE * 2, 0, HASH_SIZE);
	memset(st, 0, sizeof(st));
	keccak(buf, sizeof(buf), st);
	return keccak_digest(st);
}

// Writes what RandomX hashes: header, tree root and transaction count. The caller must hold the
// lock and provide room for the header, 32 root bytes and up to 10 varint bytes.
uint32_t BlockTemplate::get_hashing_blob_nolock(uint32_t sidechain_extra_nonce, uint8_t* blob) const
{
	uint8_t* p = blob;

	const uint64_t header_size = std::min<uint64_t>(m_headerSize, m_templateBlob.size());
	memcpy(p, m_templateBlob.data(), header_size);
	p += header_size;

	hash root = calc_miner_tx_hash(sidechain_extra_nonce);
	for (const hash& h : m_minerTxBranch) {
		// The miner transaction is the leftmost leaf, so the running hash is the left input at
		// each level.
		root = keccak_pair(root, h);
	}
	memcpy(p, root.h, HASH_SIZE);
	p += HASH_SIZE;

	// The count includes the miner transaction. With 300 others n = 301, written as 0xAD 0x02.
	uint64_t n = m_txCount + 1;
	while (n >= 0x80) {
		*p++ = static_cast<uint8_t>(n) | 0x80;
		n >>= 7;
	}
	*p++ = static_cast<uint8_t>(n);

	return static_cast<uint32_t>(p - blob);
}

uint32_t BlockTemplate::get_hashing_blob(uint32_t template_id, uint32_t sidechain_extra_nonce, uint8_t* blob, uint64_t& height,
	difficulty_type& difficulty, difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty, hash& seed_hash,
	uint64_t& nonce_offset) const
{
	ReadLock lock(m_lock);
	const BlockTemplate* t = find_template(template_id);
	if (!t) {
		// A size of 0 tells the caller that the id is unknown or too old; the output arguments are
		// left as they were.
		return 0;
	}
	auto fill = [&](const BlockTemplate& s) {
		height = s.m_height;
		difficulty = s.m_difficulty;
		aux_difficulty = s.m_auxDifficulty;
		sidechain_difficulty = s.m_poolBlock->m_difficulty;
		seed_hash = s.m_seedHash;
		nonce_offset = s.m_nonceOffset;
		return s.get_hashing_blob_nolock(sidechain_extra_nonce, blob);
	};
	if (t == this) {
		return fill(*this);
	}
	ReadLock lock2(t->m_lock);
	return fill(*t);
}

uint32_t BlockTemplate::get_hashing_blobs(uint32_t extra_nonce_start, uint32_t count, std::vector<uint8_t>& blobs, uint64_t& height,
	difficulty_type& difficulty, difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty, hash& seed_hash,
	uint64_t& nonce_offset, uint32_t& template_id, uint32_t hardware_threads) const
{
	ReadLock lock(m_lock);

	// Job data and blobs are read under one lock, so they belong to the template whose id is
	// returned.
	height = m_height;
	seed_hash = m_seedHash;
	difficulty = m_difficulty;
	aux_difficulty = m_auxDifficulty;
	sidechain_difficulty = m_poolBlock->m_difficulty;
	nonce_offset = m_nonceOffset;
	template_id = m_templateId;

	// Room for any header this template could hold, so that an oversized one is reported, not written past.
	blobs.resize(std::max<size_t>(HASHING_BLOB_MAX_SIZE, m_headerSize + HASH_SIZE + 10));
	// The first blob is built here to learn the common size. It remains at the front of the buffer
	// through the resize below.
	const uint32_t size = get_hashing_blob_nolock(extra_nonce_start, blobs.data());

	if (size > HASHING_BLOB_MAX_SIZE) {
		LOGERR(1, "internal error: get_hashing_blob_nolock returned too large blob size " << size << ", expected <= " << HASHING_BLOB_MAX_SIZE);
		panic();
	}
	if (size < HASHING_BLOB_MIN_SIZE) {
		LOGERR(1, "internal error: get_hashing_blob_nolock returned too little blob size " << size << ", expected >= " << HASHING_BLOB_MIN_SIZE);
	}

	// No blobs wanted: the size is still worked out and returned.
	if (count == 0) {
		blobs.clear();
		return size;
	}

	blobs.resize(static_cast<size_t>(count) * size);

	if (count > 1) {
		// Starts at 1 because blob 0 is done. Each worker claims the next free index and writes
		// its own stretch of the buffer, so the writes need no lock.
		std::atomic<uint32_t> next{ 1 };
		uint8_t* data = blobs.data();
		auto work = [this, &next, count, size, data, extra_nonce_start]() {
			uint8_t buf[HASHING_BLOB_MAX_SIZE];
			for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
				const uint32_t n = get_hashing_blob_nolock(extra_nonce_start + i, buf);
				if (n != size) {
					LOGERR(1, "internal error: get_hashing_blob_nolock returned different blob size " << n << ", expected " << size);
				}
				memcpy(data + static_cast<size_t>(i) * size, buf, std::min(n, size));
			}
		};
		// The workers use this frame's counter and buffer and depend on the read lock held here,
		// so this call must not return before they are done. A thread count of 0 means one per
		// hardware thread.
		parallel_run_on(thread_pool(), hardware_threads ? hardware_threads : hardware_thread_count(), work);
	}

	return size;
}

std::vector<uint8_t> BlockTemplate::get_block_template_blob(uint32_t template_id, uint32_t sidechain_extra_nonce, size_t& nonce_offset,
	size_t& extra_nonce_offset, size_t& merkle_root_offset, hash& merge_mining_root_out, const BlockTemplate** answered) const
{
	// Cleared first, so an unknown id gives zero offsets and a zero root along with the empty
	// blob.
	nonce_offset = 0;
	extra_nonce_offset = 0;
	merkle_root_offset = 0;
	merge_mining_root_out = hash();

	ReadLock lock(m_lock);
	const BlockTemplate* t = find_template(template_id);
	if (!t) {
		return {};
	}
	auto fill = [&](const BlockTemplate& s) {
		nonce_offset = s.m_nonceOffset;
		extra_nonce_offset = s.m_extraNonceOffset;
		merge_mining_root_out = s.merge_mining_root(s.calc_sidechain_hash(sidechain_extra_nonce));
		// The same sum as in calc_miner_tx_hash, but counted from the start of the blob.
		merkle_root_offset = s.m_extraNonceOffset + s.m_poolBlock->m_extraNonceSize + s.m_poolBlock->m_mergeMiningDataSize + 2;
		if (answered) {
			*answered = &s;
		}
		// The copy still has zeros for the nonce, extra nonce and root; the caller fills them in
		// at the returned offsets.
		return s.m_templateBlob;
	};
	if (t == this) {
		return fill(*this);
	}
	ReadLock lock2(t->m_lock);
	return fill(*t);
}

// Completes the template's own pool block with the found nonces and hands it to the side chain.
// The caller must hold this template's write lock and have checked m_sidechain.
bool BlockTemplate::submit_sidechain_block_nolock(uint32_t template_id, uint32_t nonce, uint32_t sidechain_extra_nonce, uint64_t found_time_us)
{
	PoolBlock& b = *m_poolBlock;
	// Whole seconds, the unit every other reader of a share's local timestamp uses; the receive time in
	// microseconds times the share's processing and relay, as it does for peers' shares.
	b.m_localTimestamp = found_time_us / 1000000;
	b.m_receivedTime = found_time_us;
	b.m_nonce = nonce;
	b.m_extraNonce = sidechain_extra_nonce;
	b.m_sidechainId = calc_sidechain_hash(sidechain_extra_nonce);
	// This must be the nonce calc_sidechain_hash has just patched into the blob; otherwise the
	// serialized share would not hash to its id.
	b.m_sidechainExtra[3] = sidechain_extra_nonce;
	b.m_mergeMiningRoot = merge_mining_root(b.m_sidechainId);
	b.m_verified = true;

	// True means that the share was seen before, so a miner sending the same result twice is
	// turned away here.
	if (m_sidechain->register_incoming(b)) {
		LOGWARN(3, "failed to submit a share: template id " << template_id << ", block " << b.m_sidechainId << ", nonce = " << nonce <<
			", extra_nonce = " << sidechain_extra_nonce << " was already added before");
		return false;
	}

	b.m_wantBroadcast = true;
	if (m_sidechain->add_block(b)) {
		// The P2P server watches whether the node's own shares reach the pool network.
		SideChainHost* node = m_sidechain->node();
		if (P2PServer* server = node ? node->p2p_server() : nullptr) {
			server->note_own_share(b);
		}
		return true;
	}
	LOGWARN(3, "failed to submit a share: add_block failed for template id " << template_id);
	return false;
}

bool BlockTemplate::submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t sidechain_extra_nonce)
{
	// Read before waiting for the lock, so that a long update does not make the share look newer
	// than it is.
	const uint64_t found_time_us = static_cast<uint64_t>(steady_microseconds());

	WriteLock lock(m_lock);

	if (template_id && (template_id == m_templateId) && m_sidechain) {
		return submit_sidechain_block_nolock(template_id, nonce, sidechain_extra_nonce, found_time_us);
	}

	// Id 0 marks "no template" and is never looked up. The slot may have been reused since, so the
	// stored id is compared too.
	BlockTemplate* old = template_id ? m_oldTemplates[template_id & 3].get() : nullptr;
	if (old && (old->m_templateId == template_id) && old->m_sidechain) {
		WriteLock lock2(old->m_lock);
		return old->submit_sidechain_block_nolock(template_id, nonce, sidechain_extra_nonce, found_time_us);
	}

	LOGWARN(3, "failed to submit a share: template id " << template_id << " is too old/out of range, current template id is " << m_templateId);
	return false;
}

// ---------------------------------------------------------------------------------------------------------------------
// Transaction selection

void BlockTemplate::select_mempool_transactions(const Mempool& mempool)
{
	m_candidates.clear();
	// Compared with time_received, so both must come from the same clock. The test is strict: a
	// transaction received at 100 still waits at 105 and is taken at 106.
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	size_t mempool_count = 0;
	mempool.for_each([this, now, &mempool_count](const TxMempoolData& tx) {
		++mempool_count;
		if ((tx.time_received + TX_PROPAGATION_DELAY < now) || (tx.fee >= HIGH_FEE)) {
			m_candidates.push_back(tx);
		}
	});

	// Size of the pool block without transactions, then what its outputs and the reward's varints add.
	PoolBlock& b = *m_poolBlock;
	// One zero hash holds the miner transaction's place. Old transactions and outputs are removed
	// so that the size measured below does not depend on the previous template.
	b.m_transactions.assign(1, hash());
	b.m_outputKeys.clear();
	b.m_outputAmounts.clear();

	u128 fees = 0;
	for (const TxMempoolData& tx : m_candidates) {
		fees += tx.fee;
	}

	// The last term covers long amounts. Five varint bytes hold values below 2^35, and the total
	// divided by 2^35 is at least the number of extra bytes that larger amounts need.
	const u128 size = static_cast<u128>(b.serialize_main_part().size()) + b.serialize_side_part().size() - 2 +
		varint_size(m_shares.size()) + varint_size(m_candidates.size()) + static_cast<u128>(OUTPUT_SIZE_ESTIMATE) * m_shares.size() +
		((MIN_TOTAL_REWARD + fees) >> 35);

	// Each transaction id takes 32 bytes, hence the shift by 5: 1000 free bytes allow 31
	// transactions. The comparison also keeps the subtraction from wrapping.
	const uint64_t limit = (size > MAX_TEMPLATE_SIZE_ESTIMATE) ? 0 : ((MAX_BLOCK_SIZE - static_cast<uint64_t>(size)) >> 5);
	LOGINFO(6, limit << " transactions can be taken with current block size limit");

	if (limit == 0) {
		m_candidates.clear();
	}
	else if (limit < m_candidates.size()) {
		// Moves the best-paying transactions to the front without a full sort. choose_transactions
		// sorts them only if they do not all fit.
		std::nth_element(m_candidates.begin(), m_candidates.begin() + limit, m_candidates.end(), tx_order_less);
		m_candidates.resize(limit);
	}

	LOGINFO(4, "mempool has " << mempool_count << " transactions, taking " << m_candidates.size() << " transactions from it");
}

void BlockTemplate::shuffle_tx_order()
{
	const uint64_t n = m_txOrder.size();
	// Also guards the loop bound, since n - 1 would wrap for an empty list.
	if (n < 2) {
		return;
	}
	for (uint64_t i = 0; i < n - 1; ++i) {
		const uint64_t r = m_rng();
		// Fisher-Yates step: scales a 64-bit random number to the n - i places left. With 4 left,
		// r = 2^63 gives an offset of 2. The result never goes past n - 1.
		const uint64_t j = i + static_cast<uint64_t>((static_cast<u128>(r) * (n - i)) >> 64);
		std::swap(m_txOrder[i], m_txOrder[j]);
	}
}

bool BlockTemplate::choose_transactions(const MinerData& data, uint64_t base, uint64_t& final_reward, uint64_t& weight_out)
{
	const uint64_t median = data.median_weight;
	const u128 max_weight = static_cast<u128>(median) * 2;

	// Works in two passes. A dry run at the largest possible reward fixes the miner transaction's
	// size, then transactions are chosen against that fixed weight. The real run pays the actual
	// reward and pads the extra nonce back to the same size, so the weight behind the penalty
	// stays true.
	uint64_t all_fees = 0;
	u128 all_weights = 0;
	for (const TxMempoolData& tx : m_candidates) {
		if (__builtin_add_overflow(all_fees, tx.fee, &all_fees)) {
			LOGERR(1, "transaction fees add up to more than 2^64 - 1, can't build a block template");
			return false;
		}
		all_weights += tx.weight;
	}

	// The first test catches unsigned wrap-around of base plus fees.
	if ((base + all_fees < base) || !split_reward(base + all_fees, m_shares, m_rewards)) {
		return false;
	}

	auto amount_bytes = [this]() {
		uint64_t n = 0;
		for (uint64_t r : m_rewards) {
			n += varint_size(r);
		}
		return n;
	};

	// The amount bytes at the highest possible reward. The real run gets this as its limit and
	// turns each byte it saves into padding.
	const uint64_t reward_bytes = amount_bytes();
	if (create_miner_tx(data, m_shares, reward_bytes, true) < 0) {
		return false;
	}
	const uint64_t miner_tx_weight = m_minerTx.size();

	m_txOrder.resize(m_candidates.size());
	for (size_t i = 0; i < m_txOrder.size(); ++i) {
		m_txOrder[i] = static_cast<int32_t>(i);
	}

	// Up to the median there is no penalty, so every candidate goes in and no sorting is needed.
	const bool all_fit = (static_cast<u128>(median) >= miner_tx_weight + all_weights);

	if (!all_fit) {
		std::sort(m_txOrder.begin(), m_txOrder.end(), [this](int32_t a, int32_t b) {
			return tx_order_less(m_candidates[a], m_candidates[b]);
		});

		// Greedy choice: take a transaction while it raises the total reward, trying to replace one of the last
		// picks when the block would pay the penalty.
		m_pickedTxs.clear();
		uint64_t cur_weight = miner_tx_weight;
		uint64_t cur_fees = 0;
		uint64_t best = base;

		for (int32_t t : m_txOrder) {
			const TxMempoolData& tx = m_candidates[t];
			// Heavier than twice the median: it can neither be appended nor replace a pick (the weight after a
			// replacement is at least its own). Skipping it keeps the sums below from wrapping.
			if (tx.weight > max_weight) {
				continue;
			}
			const uint64_t w1 = cur_weight + tx.weight;
			const uint64_t f1 = cur_fees + tx.fee;

			if (w1 <= median) {
				// A strict comparison, so a transaction that adds no fee is left out even when
				// there is room.
				if (base + f1 > best) {
					m_pickedTxs.push_back(t);
					cur_weight = w1;
					cur_fees = f1;
					best = base + f1;
				}
				continue;
			}

			// Negative markers leave values from 0 up free to mean a position in m_pickedTxs.
			constexpr int64_t NONE = -1;
			constexpr int64_t APPEND = -2;
			int64_t choice = NONE;
			uint64_t value = best;

			// With median 100, base 1000, picks at weight 80 and fees 60, the best is 1060. A
			// transaction of weight 40 and fee 30 would give 1000 * 80 * 120 / 10000 + 90 = 1050,
			// so it is not appended.
			if ((w1 <= max_weight) && (block_reward(base, median, w1) + f1 > value)) {
				choice = APPEND;
				value = block_reward(base, median, w1) + f1;
			}

			const size_t k = m_pickedTxs.size();
			// Goes from the newest pick backwards, where the lower fee rates tend to be. With 150
			// picks it tries positions 149 down to 50.
			for (size_t j = k; (j > 0) && (k - j < REPLACEMENT_WINDOW); --j) {
				const size_t p = j - 1;
				const TxMempoolData& q = m_candidates[m_pickedTxs[p]];
				// A reward never exceeds the base: skip positions that cannot win before dividing.
				const uint64_t upper = base + f1 - q.fee;
				if (upper <= value) {
					continue;
				}
				const uint64_t w2 = w1 - q.weight;
				uint64_t v;
				if (w2 <= median) {
					v = upper;
				}
				else if (w2 <= max_weight) {
					v = block_reward(base, median, w2) + f1 - q.fee;
				}
				else {
					continue;
				}
				// Strict again: on a tie, appending or the later pick found first is kept.
				if (v > value) {
					choice = static_cast<int64_t>(p);
					value = v;
				}
			}

			if (choice == APPEND) {
				m_pickedTxs.push_back(t);
				cur_weight = w1;
				cur_fees = f1;
				best = value;
			}
			else if (choice >= 0) {
				const TxMempoolData& q = m_candidates[m_pickedTxs[choice]];
				cur_weight = w1 - q.weight;
				cur_fees = f1 - q.fee;
				// The replacement takes over the old position, so the picks are no longer in fee
				// order. That does no harm, as they are shuffled below.
				m_pickedTxs[choice] = t;
				best = value;
			}
		}

		m_txOrder = m_pickedTxs;
	}

	// Has to come before the hash list is built, because the list and the block's tree follow this
	// order.
	shuffle_tx_order();

	// Hash list (slot 0 for the miner transaction) and the totals of what goes in.
	m_txHashes.assign(HASH_SIZE, 0);
	m_txIdSet.clear();
	m_txIdSet.reserve(m_txOrder.size());
	uint64_t weight = miner_tx_weight;
	uint64_t fees = 0;
	for (int32_t t : m_txOrder) {
		const TxMempoolData& tx = m_candidates[t];
		// A repeated id is left out of the hashes, weight and fees alike, so the totals match what
		// the block contains.
		if (m_txIdSet.insert(tx.id).second) {
			m_txHashes.insert(m_txHashes.end(), tx.id.h, tx.id.h + HASH_SIZE);
			weight += tx.weight;
			fees += tx.fee;
		}
		else {
			LOGERR(1, "Added transaction " << tx.id << " twice. Fix the code!");
		}
	}
	m_txCount = m_txIdSet.size();

	auto total = [base, median, max_weight](uint64_t w, uint64_t f) -> uint64_t {
		// Above twice the median the whole value is 0, fees included, because such a block cannot
		// be valid.
		return (w <= max_weight) ? block_reward(base, median, w) + f : 0;
	};

	uint64_t reward;
	if (all_fit) {
		reward = base + fees;
	}
	else {
		reward = total(weight, fees);
		if (reward < base) {
			LOGERR(1, "final_reward < base_reward, this should never happen. Fix the code!");
			return false;
		}
	}

	if (!split_reward(reward, m_shares, m_rewards)) {
		return false;
	}

	uint64_t expected_size = miner_tx_weight;
	const int result = create_miner_tx(data, m_shares, reward_bytes, false);
	if (result == MINER_TX_EXTRA_NONCE_TOO_LARGE) {
		LOGINFO(4, "Readjusting miner_tx to reduce extra nonce size");

		// The outputs' amounts shrank so much that the extra nonce cannot absorb it: price the block as if each
		// output were a byte lighter and build a lighter miner transaction for that reward.
		const uint64_t outputs = m_rewards.size();
		uint64_t reward1 = base + fees;
		// Guards the subtraction and reprices only if the lighter block is still above the median.
		// Otherwise there is no penalty and the full base applies.
		if ((outputs < weight) && (weight - outputs > median)) {
			reward1 = total(weight - outputs, fees);
		}

		if (!split_reward(reward1, m_shares, m_rewards)) {
			return false;
		}
		const uint64_t reward_bytes1 = amount_bytes();
		if (create_miner_tx(data, m_shares, reward_bytes1, true) < 0) {
			return false;
		}
		const uint64_t miner_tx_weight1 = m_minerTx.size();

		// Swaps the old miner transaction's weight for the new one. Adding first keeps the
		// unsigned sum from dropping below zero on the way.
		weight = weight + miner_tx_weight1 - miner_tx_weight;
		reward = total(weight, fees);

		if (!split_reward(reward, m_shares, m_rewards)) {
			return false;
		}
		// The second real run uses the new byte limit. If the padding is still too large, the
		// update fails instead of trying again.
		if (create_miner_tx(data, m_shares, reward_bytes1, false) < 0) {
			return false;
		}
		LOGINFO(4, "New extra nonce size = " << m_poolBlock->m_extraNonceSize);
		expected_size = miner_tx_weight1;
	}
	else if (result < 0) {
		return false;
	}

	// The weight and penalty were computed from the dry run's size, so any difference would make
	// the claimed reward wrong.
	if (m_minerTx.size() != expected_size) {
		LOGERR(1, "miner tx size changed after adjusting reward");
		return false;
	}

	final_reward = reward;
	weight_out = weight;
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Miner transaction

int BlockTemplate::create_miner_tx(const MinerData& data, const std::vector<PplnsShare>& shares, uint64_t max_reward_amounts_weight,
	bool dry_run)
{
	const uint64_t num_outputs = shares.size();
	// Rewards and shares are matched by index, so the counts have to agree.
	if (m_rewards.size() != num_outputs) {
		LOGERR(1, "create_miner_tx: " << m_rewards.size() << " rewards for " << num_outputs << " outputs. Fix the code!");
		return dry_run ? MINER_TX_DRY_RUN_MISMATCH : MINER_TX_TOO_MANY_AMOUNT_BYTES;
	}

	PoolBlock& b = *m_poolBlock;

	m_minerTx.clear();
	m_minerTx.reserve(num_outputs * OUTPUT_SIZE_ESTIMATE + 55);

	// Monero's coinbase prefix: version 2, unlock height, one input of the generating type 0xFF,
	// then the block height.
	m_minerTx.push_back(2);
	write_varint(data.height + MINER_TX_UNLOCK_BLOCKS, m_minerTx);
	m_minerTx.push_back(1);
	m_minerTx.push_back(0xFF);
	write_varint(data.height, m_minerTx);
	b.m_mainchainHeight = data.height;

	write_varint(num_outputs, m_minerTx);
	b.m_outputKeys.clear();
	b.m_outputAmounts.clear();
	b.m_outputKeys.reserve(num_outputs);
	b.m_outputAmounts.reserve(num_outputs);

	uint64_t reward_amounts_weight = 0;
	for (uint64_t i = 0; i < num_outputs; ++i) {
		const uint64_t amount = m_rewards[i];
		const size_t before = m_minerTx.size();
		write_varint(amount, m_minerTx);
		reward_amounts_weight += m_minerTx.size() - before;
		// Output type 3 is a one-time key followed by a view tag byte.
		m_minerTx.push_back(3);

		if (dry_run) {
			// Zero bytes in place of the key and view tag give the dry run the right size without
			// any curve arithmetic.
			m_minerTx.insert(m_minerTx.end(), HASH_SIZE + 1, 0);
			continue;
		}

		const Wallet& w = *shares[i].m_wallet;
		hash derivation, eph_public_key;
		uint8_t view_tag = 0;
		bool ok;
		if (g_keyDerivationCache) {
			// The output index enters the view tag and the one-time key, so two outputs to the
			// same wallet still get different keys. The branch without a cache derives the same
			// values directly.
			ok = g_keyDerivationCache->get_key_derivation(w.view_public_key(), b.m_txSecretKey, i, derivation, view_tag) &&
				g_keyDerivationCache->get_derived_public_key(derivation, i, w.spend_public_key(), eph_public_key);
		}
		else {
			ok = generate_key_derivation(w.view_public_key(), b.m_txSecretKey, derivation);
			if (ok) {
				view_tag = derive_view_tag(derivation, i);
				ok = derive_public_key(derivation, i, w.spend_public_key(), eph_public_key);
			}
		}
		if (!ok) {
			// Peers rebuild this output the same way, so the share stays valid; the output itself is unspendable.
			LOGERR(1, "get_eph_public_key failed at index " << i);
			++m_keyDerivationFailures;
			eph_public_key = hash();
		}

		m_minerTx.insert(m_minerTx.end(), eph_public_key.h, eph_public_key.h + HASH_SIZE);
		m_minerTx.push_back(view_tag);
		b.m_outputKeys.push_back(eph_public_key);
		// The view tag shares a word with the amount, in its top byte: amount 5 with tag 0xAB is
		// stored as 0xAB00000000000005. This needs amounts below 2^56.
		b.m_outputAmounts.push_back(amount | (static_cast<uint64_t>(view_tag) << 56));
	}

	if (dry_run) {
		// The dry run measures the very rewards its limit was computed from, so the two must be
		// equal. The real run may use fewer bytes but not more.
		if (reward_amounts_weight != max_reward_amounts_weight) {
			LOGERR(1, "create_miner_tx: incorrect miner rewards during the dry run (" << reward_amounts_weight << " != " <<
				max_reward_amounts_weight << ")");
			return MINER_TX_DRY_RUN_MISMATCH;
		}
	}
	else if (reward_amounts_weight > max_reward_amounts_weight) {
		LOGERR(1, "create_miner_tx: incorrect miner rewards during the real run (" << reward_amounts_weight << " > " <<
			max_reward_amounts_weight << ")");
		return MINER_TX_TOO_MANY_AMOUNT_BYTES;
	}

	m_minerTxExtra.clear();
	m_minerTxExtra.push_back(1);
	m_minerTxExtra.insert(m_minerTxExtra.end(), b.m_txPubKey.h, b.m_txPubKey.h + HASH_SIZE);
	m_minerTxExtra.push_back(2);

	// Every amount byte the real run saves becomes one more extra-nonce byte, so the size stays what the weight
	// was computed with.
	const uint64_t extra_nonce_size = MIN_EXTRA_NONCE_SIZE + max_reward_amounts_weight - reward_amounts_weight;
	if (extra_nonce_size > MAX_EXTRA_NONCE_SIZE) {
		LOGWARN(5, "create_miner_tx: corrected_extra_nonce_size (" << extra_nonce_size << ") is too large");
		return MINER_TX_EXTRA_NONCE_TOO_LARGE;
	}
	if (extra_nonce_size > MIN_EXTRA_NONCE_SIZE) {
		LOGINFO(4, "increased EXTRA_NONCE from " << MIN_EXTRA_NONCE_SIZE << " to " << extra_nonce_size <<
			" bytes to maintain miner tx weight");
	}
	// The length is written as one byte, which matches a varint only below 128, so the maximum
	// must stay under that.
	m_minerTxExtra.push_back(static_cast<uint8_t>(extra_nonce_size));
	m_minerTxExtra.insert(m_minerTxExtra.end(), extra_nonce_size, 0);
	b.m_extraNonceSize = extra_nonce_size;

	m_minerTxExtra.push_back(3);
	m_minerTxExtra.push_back(static_cast<uint8_t>(b.m_mergeMiningDataSize + HASH_SIZE));
	write_varint(b.m_mergeMiningData, m_minerTxExtra);
	// Room for the merge-mining root, left zero here and filled in per job.
	m_minerTxExtra.insert(m_minerTxExtra.end(), HASH_SIZE, 0);

	// The length prefix goes in before the offset below is taken, since its own size shifts
	// everything after it.
	write_varint(m_minerTxExtra.size(), m_minerTx);
	// Tag, public key, tag and size byte come before the nonce.
	m_extraNonceOffset = m_minerTx.size() + 1 + HASH_SIZE + 1 + 1;
	m_minerTx.insert(m_minerTx.end(), m_minerTxExtra.begin(), m_minerTxExtra.end());
	// The RCT type byte, 0 for a coinbase. It lies outside the prefix, which is why
	// calc_miner_tx_hash leaves out the last byte.
	m_minerTx.push_back(0);

	return MINER_TX_OK;
}

// ---------------------------------------------------------------------------------------------------------------------
// Accessors

const BlockTemplate* BlockTemplate::find_template(uint32_t template_id) const
{
	// The caller must hold m_lock, as the returned pointer leads into this object or its ring. Id
	// 0 is refused because it marks a template that was never built.
	if (template_id == 0) {
		return nullptr;
	}
	if (template_id == m_templateId) {
		return this;
	}
	const BlockTemplate* old = m_oldTemplates[template_id & 3].get();
	// The slot alone does not identify a template. After nine updates in a row the ring holds 5 to
	// 8, so id 4 maps to slot 0, finds 8 there and gives null.
	return (old && (old->m_templateId == template_id)) ? old : nullptr;
}

bool BlockTemplate::get_difficulties(uint32_t template_id, uint64_t& height, uint64_t& sidechain_height,
	difficulty_type& mainchain_difficulty, difficulty_type& aux_difficulty, difficulty_type& sidechain_difficulty) const
{
	ReadLock lock(m_lock);
	const BlockTemplate* t = find_template(template_id);
	if (!t) {
		return false;
	}
	auto fill = [&](const BlockTemplate& s) {
		// Taken together under the template's lock, so the heights and difficulties belong to the
		// same job.
		height = s.m_height;
		sidechain_height = s.m_poolBlock->m_sidechainHeight;
		mainchain_difficulty = s.m_difficulty;
		aux_difficulty = s.m_auxDifficulty;
		sidechain_difficulty = s.m_poolBlock->m_difficulty;
	};
	if (t == this) {
		fill(*this);
	}
	else {
		ReadLock lock2(t->m_lock);
		fill(*t);
	}
	return true;
}

std::vector<AuxChainData> BlockTemplate::get_aux_chains(uint32_t template_id) const
{
	ReadLock lock(m_lock);
	const BlockTemplate* t = find_template(template_id);
	if (!t) {
		return {};
	}
	if (t == this) {
		// Returned by value: the copy is made while the lock is held, so a later update cannot
		// change it under the caller.
		return m_poolBlock->m_auxChains;
	}
	ReadLock lock2(t->m_lock);
	return t->m_poolBlock->m_auxChains;
}

} // namespace quorix

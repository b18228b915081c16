// PoolBlock: the wire writers, the share's identity and PoW hashing blob, the record itself, and the reader.
#include "pool_block.h"

#include "crypto.h"
#include "key_cache.h"
#include "side_chain.h"
#include "keccak.h"
#include "merkle.h"
#include "pow_hash.h"

#include <gtest/gtest.h>
#include <randomx.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quorix {
namespace {

std::vector<uint8_t> from_hex_vec(const std::string& s)
{
	std::vector<uint8_t> out(s.size() / 2);
	EXPECT_TRUE(from_hex(s.data(), s.size(), out.data(), out.size())) << s;
	return out;
}

hash H(const std::string& s)
{
	hash h;
	EXPECT_TRUE(from_hex(s, h)) << s;
	return h;
}

// 32 bytes counting up from a start byte, as the golden generator writes them.
hash counting(uint8_t start)
{
	hash h;
	for (int i = 0; i < 32; ++i) {
		h.h[i] = static_cast<uint8_t>(start + i);
	}
	return h;
}

std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

std::map<std::string, std::string> read_golden()
{
	std::map<std::string, std::string> m;
	std::istringstream in(read_file(std::string(QUORIX_TEST_DATA) + "/pool_block_golden.txt"));
	std::string key, value;
	while (in >> key >> value) {
		m[key] = value;
	}
	return m;
}

// Ed25519 base point G and 2G: valid keys for a wallet.
const hash G_POINT = H("5866666666666666666666666666666666666666666666666666666666666666");
const hash G2_POINT = H("c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022");

std::vector<uint8_t> full_form(const PoolBlock& b)
{
	std::vector<uint8_t> main_part = b.serialize_main_part();
	const std::vector<uint8_t> side_part = b.serialize_side_part();
	main_part.insert(main_part.end(), side_part.begin(), side_part.end());
	return main_part;
}

// The share of tests/data/pool_block_golden.py, field by field.
PoolBlock golden_share()
{
	PoolBlock b;
	b.m_majorVersion = 16;
	b.m_minorVersion = 17;
	b.m_timestamp = 1797098309;
	b.m_prevId = counting(0x10);
	b.m_nonce = 0xA1B2C3D4;
	b.m_mainchainHeight = 300;
	b.m_outputKeys = { counting(0x20), counting(0x40) };
	b.m_outputAmounts = { 600000000000ULL | (0x5AULL << 56), 123456789ULL | (0xC3ULL << 56) };
	b.m_txPubKey = counting(0x60);
	b.m_extraNonceSize = 8;
	b.m_extraNonce = 0x01020304;
	b.m_mergeMiningData = 0x123;
	b.m_mergeMiningDataSize = 2;
	b.m_mergeMiningRoot = counting(0x80);
	b.m_transactions = { hash(), counting(0xA0), counting(0xC0) };
	EXPECT_TRUE(b.m_minerWallet.assign(G_POINT, G2_POINT, NetworkType::Mainnet));
	b.m_txKeySeed = counting(0x30);
	b.m_parent = counting(0x50);
	b.m_uncles = { counting(0x70) };
	b.m_sidechainHeight = 1234567;
	b.m_difficulty = difficulty_type(1000000, 0);
	b.m_cumulativeDifficulty = difficulty_type(0xFFFFFFFFFFFFFFFFULL, 1);
	b.m_mergeMiningProof = { counting(0x90) };
	b.m_auxData[counting(0x05)] = {};
	hash k2;
	k2.h[0] = 0x06;
	k2.h[31] = 0x01;
	b.m_auxData[k2] = { 0xAA, 0xBB };
	b.m_sidechainExtra[0] = 0;
	b.m_sidechainExtra[1] = 0x00040100;
	b.m_sidechainExtra[2] = 0xDEADBEEF;
	b.m_sidechainExtra[3] = 0x01020304;
	return b;
}

// Records what get_pow_hash hands to the hasher and answers with a fixed hash.
class RecordingHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) override
	{
		m_data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
		m_height = height;
		m_seed = seed_hash;
		m_light = force_light_mode;
		m_vm = vm_index;
		result = counting(0xEE);
		return true;
	}

	std::vector<uint8_t> m_data;
	uint64_t m_height = 0;
	hash m_seed;
	bool m_light = false;
	uint32_t m_vm = 99;
};

// ---------------------------------------------------------------------------------------------------------------------
// Writer

TEST(PoolBlockWriter, GoldenShareMatchesIndependentLayout)
{
	auto golden = read_golden();
	const PoolBlock b = golden_share();

	size_t header_size = 0, miner_tx_size = 0, outputs_offset = 0, outputs_size = 0;
	const std::vector<uint8_t> main_part = b.serialize_main_part(&header_size, &miner_tx_size, &outputs_offset, &outputs_size);
	const std::vector<uint8_t> side_part = b.serialize_side_part();
	std::vector<uint8_t> full = main_part;
	full.insert(full.end(), side_part.begin(), side_part.end());

	EXPECT_EQ(to_hex(full.data(), full.size()), golden["full"]);
	EXPECT_EQ(std::to_string(header_size), golden["header_size"]);
	EXPECT_EQ(std::to_string(miner_tx_size), golden["miner_tx_size"]);

	// Outputs: count varint at offset header + 1 (version) + 2 (unlock 360) + 2 (input) + 2 (height 300)
	EXPECT_EQ(outputs_offset, header_size + 7);
	EXPECT_EQ(main_part[outputs_offset], 2);
	EXPECT_EQ(outputs_size, 1 + (6 + 1 + 32 + 1) + (4 + 1 + 32 + 1));

	const uint8_t consensus_id[32] = { 0xB0,0xB1,0xB2,0xB3,0xB4,0xB5,0xB6,0xB7,0xB8,0xB9,0xBA,0xBB,0xBC,0xBD,0xBE,0xBF,
		0xC0,0xC1,0xC2,0xC3,0xC4,0xC5,0xC6,0xC7,0xC8,0xC9,0xCA,0xCB,0xCC,0xCD,0xCE,0xCF };
	EXPECT_EQ(to_hex(b.calculate_sidechain_id(consensus_id, sizeof(consensus_id))), golden["sidechain_id"]);
	EXPECT_EQ(to_hex(b.calc_tx_key_seed()), golden["tx_key_seed"]);

	PoolBlock c = b;
	RecordingHasher hasher;
	hash pow;
	EXPECT_TRUE(c.get_pow_hash(&hasher, 301, counting(0x11), pow, true));
	EXPECT_EQ(pow, counting(0xEE));
	EXPECT_EQ(to_hex(c.m_transactions[0]), golden["miner_tx_id"]);
	EXPECT_EQ(to_hex(c.m_hashingBlob.data(), c.m_hashingBlob.size()), golden["hashing_blob"]);
	EXPECT_EQ(hasher.m_data, c.m_hashingBlob);
	EXPECT_EQ(hasher.m_height, 301u);
	EXPECT_EQ(hasher.m_seed, counting(0x11));
	EXPECT_TRUE(hasher.m_light);
	EXPECT_EQ(hasher.m_vm, 1u);
}

// A minimal share: one output, only the miner transaction, no uncles, proof or auxiliary entries.
PoolBlock small_share()
{
	PoolBlock b;
	b.m_majorVersion = 16;
	b.m_minorVersion = 16;
	b.m_timestamp = 1;
	b.m_mainchainHeight = 100;
	b.m_outputKeys = { counting(1) };
	b.m_outputAmounts = { 600000000000ULL };
	b.m_extraNonceSize = 4;
	b.m_transactions = { hash() };
	return b;
}

TEST(PoolBlockWriter, EdgeCasesByteForByte)
{
	// Output count 127 takes one varint byte, 128 takes two.
	for (size_t n : { 127, 128 }) {
		PoolBlock b = small_share();
		b.m_outputKeys.assign(n, counting(1));
		b.m_outputAmounts.assign(n, 5);
		size_t off = 0, size = 0;
		const std::vector<uint8_t> m = b.serialize_main_part(nullptr, nullptr, &off, &size);
		if (n == 127) {
			EXPECT_EQ(m[off], 0x7F);
			EXPECT_EQ(size, 1 + 127 * 35u);
		}
		else {
			EXPECT_EQ(m[off], 0x80);
			EXPECT_EQ(m[off + 1], 0x01);
			EXPECT_EQ(size, 2 + 128 * 35u);
		}
	}

	// No outputs: item 11 is the single byte 0x00 and nothing follows for item 12.
	{
		PoolBlock b = small_share();
		b.m_outputKeys.clear();
		b.m_outputAmounts.clear();
		size_t off = 0, size = 0;
		const std::vector<uint8_t> m = b.serialize_main_part(nullptr, nullptr, &off, &size);
		EXPECT_EQ(size, 1u);
		EXPECT_EQ(m[off], 0);
		EXPECT_EQ(m[off + 1], 1 + 32 + 2 + 4 + 2 + 1 + 32);  // extra size follows at once
	}

	// Only the miner slot: item 16 is 0x00 and the part ends there.
	{
		const std::vector<uint8_t> m = small_share().serialize_main_part();
		EXPECT_EQ(m.back(), 0);
		EXPECT_EQ(m[m.size() - 2], 0);  // ring-signature type right before it
	}

	// Extra-nonce field: 02 04 + 4 bytes; with 8, four zero bytes more; above 14 written as 14.
	for (uint64_t size : { 4, 8, 15 }) {
		PoolBlock b = small_share();
		b.m_extraNonceSize = size;
		b.m_extraNonce = 0x11223344;
		size_t header = 0, mtx = 0, off = 0, outs = 0;
		const std::vector<uint8_t> m = b.serialize_main_part(&header, &mtx, &off, &outs);
		const size_t extra = off + outs + 1;
		ASSERT_EQ(m[extra - 1], 33 + 2 + std::min<uint64_t>(size, 14) + 2 + 1 + 32) << "extra size";
		ASSERT_EQ(m[extra], 1);
		const size_t nonce_tag = extra + 33;
		const uint64_t written = std::min<uint64_t>(size, 14);
		EXPECT_EQ(m[nonce_tag], 2);
		EXPECT_EQ(m[nonce_tag + 1], written);
		EXPECT_EQ(m[nonce_tag + 2], 0x44);
		EXPECT_EQ(m[nonce_tag + 5], 0x11);
		for (uint64_t i = 4; i < written; ++i) {
			EXPECT_EQ(m[nonce_tag + 2 + i], 0) << i;
		}
		EXPECT_EQ(m[nonce_tag + 2 + written], 3) << "merge-mining tag follows the filler";
		EXPECT_EQ(header + mtx, extra + (33 + 2 + written + 2 + 1 + 32) + 1);
	}

	// Overriding nonce and extra nonce with zero changes exactly those 8 bytes.
	{
		PoolBlock b = golden_share();
		const uint32_t zero = 0;
		const std::vector<uint8_t> a = b.serialize_main_part();
		const std::vector<uint8_t> z = b.serialize_main_part(nullptr, nullptr, nullptr, nullptr, &zero, &zero);
		ASSERT_EQ(a.size(), z.size());
		size_t diff = 0;
		for (size_t i = 0; i < a.size(); ++i) {
			diff += (a[i] != z[i]) ? 1 : 0;
		}
		EXPECT_EQ(diff, 8u);
		EXPECT_EQ(b.m_nonce, 0xA1B2C3D4u) << "the writer must not change the share";
	}

	// No uncles, proof or auxiliary entries: items 5, 12 and 14 are single zero bytes.
	{
		PoolBlock b = small_share();
		const std::vector<uint8_t> s = b.serialize_side_part();
		ASSERT_EQ(s.size(), 128 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 16u);
		EXPECT_EQ(s[128], 0);       // uncles
		EXPECT_EQ(s[128 + 6], 0);   // proof count after height and four difficulty words
		EXPECT_EQ(s[128 + 7], 0);   // auxiliary entries
	}
}

TEST(PoolBlockWriter, UninitialisedShareWritesNothing)
{
	PoolBlock b;
	EXPECT_EQ(b.m_mergeMiningDataSize, 1u);
	EXPECT_TRUE(b.m_outputKeys.empty());
	EXPECT_TRUE(b.m_transactions.empty());
	EXPECT_TRUE(b.m_auxData.empty());
	size_t header = 123;
	EXPECT_TRUE(b.serialize_main_part(&header).empty());
	EXPECT_EQ(header, 123u) << "out-parameters stay untouched";

	RecordingHasher hasher;
	hash pow;
	EXPECT_FALSE(b.get_pow_hash(&hasher, 1, hash(), pow));
	EXPECT_TRUE(b.m_hashingBlob.empty());
	EXPECT_TRUE(hasher.m_data.empty());
}

// ---------------------------------------------------------------------------------------------------------------------
// Identity

TEST(PoolBlockIdentity, SidechainIdCoversAllButMinerVariedFields)
{
	const std::vector<uint8_t> consensus(32, 0x42);
	const PoolBlock base = golden_share();
	const hash id = base.calculate_sidechain_id(consensus.data(), consensus.size());
	const hash seed = base.calc_tx_key_seed();

	struct Case { const char* name; void (*change)(PoolBlock&); bool same_id; bool same_seed; };
	const Case cases[] = {
		{ "nonce", [](PoolBlock& b) { b.m_nonce ^= 1; }, true, true },
		{ "extra nonce", [](PoolBlock& b) { b.m_extraNonce ^= 1; }, true, true },
		{ "merge-mining root", [](PoolBlock& b) { b.m_mergeMiningRoot.h[5] ^= 1; }, true, false },
		{ "side-chain extra nonce", [](PoolBlock& b) { b.m_sidechainExtra[3] ^= 1; }, false, false },
		{ "uncle", [](PoolBlock& b) { b.m_uncles[0].h[0] ^= 1; }, false, false },
		{ "no uncle", [](PoolBlock& b) { b.m_uncles.clear(); }, false, false },
		{ "transaction id", [](PoolBlock& b) { b.m_transactions[2].h[31] ^= 1; }, false, false },
		{ "output amount", [](PoolBlock& b) { b.m_outputAmounts[1] += 1; }, false, false },
		{ "aux payload", [](PoolBlock& b) { b.m_auxData.begin()->second.push_back(0); }, false, false },
		{ "miner tx slot", [](PoolBlock& b) { b.m_transactions[0] = counting(9); }, true, true },
	};
	for (const Case& c : cases) {
		PoolBlock b = base;
		c.change(b);
		EXPECT_EQ(b.calculate_sidechain_id(consensus.data(), consensus.size()) == id, c.same_id) << c.name;
		EXPECT_EQ(b.calc_tx_key_seed() == seed, c.same_seed) << c.name;
	}

	std::vector<uint8_t> other = consensus;
	other[31] ^= 1;
	EXPECT_NE(base.calculate_sidechain_id(other.data(), other.size()), id) << "consensus ID";
}

TEST(PoolBlockIdentity, MinerTxOnlyBlobIsHeaderPlus33)
{
	PoolBlock b = small_share();
	RecordingHasher hasher;
	hash pow;
	ASSERT_TRUE(b.get_pow_hash(&hasher, 100, hash(), pow));
	size_t header = 0, mtx = 0;
	const std::vector<uint8_t> m = b.serialize_main_part(&header, &mtx);
	ASSERT_EQ(b.m_hashingBlob.size(), header + 33);
	EXPECT_TRUE(std::equal(m.begin(), m.begin() + header, b.m_hashingBlob.begin()));
	EXPECT_EQ(memcmp(b.m_hashingBlob.data() + header, b.m_transactions[0].h, 32), 0) << "one leaf: root is the id";
	EXPECT_EQ(b.m_hashingBlob.back(), 1);
	EXPECT_EQ(b.m_transactions[0], calculate_miner_tx_id(m.data() + header, mtx));

	EXPECT_FALSE(b.get_pow_hash(nullptr, 100, hash(), pow)) << "no hasher, no hash";
}

// ---------------------------------------------------------------------------------------------------------------------
// Record

TEST(PoolBlockRecord, CopyAndLocalState)
{
	PoolBlock a = golden_share();
	a.m_depth = 7;
	a.m_verified = true;
	a.m_invalid = true;
	a.m_broadcasted = true;
	a.m_wantBroadcast = true;
	a.m_precalculated = true;
	a.m_shares.push_back(PplnsShare{ difficulty_type(5, 0), &a.m_minerWallet });
	a.m_localTimestamp = 0;
	a.m_receivedTime = 99;
	a.m_auxChains.push_back(AuxChainData{ counting(1), counting(2), difficulty_type(3, 0) });
	a.m_auxNonce = 4;
	a.m_hashingBlob = { 1, 2, 3 };
	a.m_powHash = counting(5);
	a.m_seedHash = counting(6);
	a.m_nextDifficulty = difficulty_type(7, 8);
	a.m_sidechainId = counting(9);

	a = a;
	EXPECT_EQ(a.m_localTimestamp, 0u) << "self-assignment changes nothing";

	PoolBlock b(a);
	EXPECT_NE(b.m_localTimestamp, 0u) << "a copy gets the current second";
	EXPECT_EQ(full_form(a), full_form(b));
	EXPECT_EQ(b.m_sidechainId, a.m_sidechainId);
	EXPECT_EQ(b.m_depth, 7u);
	EXPECT_TRUE(b.m_verified && b.m_invalid && b.m_broadcasted && b.m_wantBroadcast && b.m_precalculated);
	ASSERT_EQ(b.m_shares.size(), 1u);
	EXPECT_EQ(b.m_shares[0].m_wallet, &a.m_minerWallet);
	EXPECT_EQ(b.m_receivedTime, 99u);
	ASSERT_EQ(b.m_auxChains.size(), 1u);
	EXPECT_EQ(b.m_auxChains[0].aux_hash, counting(2));
	EXPECT_EQ(b.m_auxNonce, 4u);
	EXPECT_EQ(b.m_hashingBlob, a.m_hashingBlob);
	EXPECT_EQ(b.m_powHash, counting(5));
	EXPECT_EQ(b.m_seedHash, counting(6));
	EXPECT_EQ(b.m_nextDifficulty, difficulty_type(7, 8));
	EXPECT_EQ(b.m_auxData, a.m_auxData);

	PoolBlock c;
	c.m_auxData[counting(0x77)] = { 1 };
	c = a;
	EXPECT_EQ(c.m_auxData, a.m_auxData) << "assignment replaces the map";

	b.clear_local_state();
	EXPECT_EQ(full_form(a), full_form(b)) << "wire parts untouched";
	EXPECT_EQ(b.m_sidechainId, counting(9));
	EXPECT_EQ(b.m_depth, 0u);
	EXPECT_FALSE(b.m_verified || b.m_invalid || b.m_broadcasted || b.m_wantBroadcast || b.m_precalculated);
	EXPECT_TRUE(b.m_shares.empty());
	EXPECT_EQ(b.m_shares.capacity(), 0u);
	EXPECT_EQ(b.m_receivedTime, 0u);
	EXPECT_TRUE(b.m_auxChains.empty());
	EXPECT_EQ(b.m_auxNonce, 0u);
	EXPECT_TRUE(b.m_hashingBlob.empty());
	EXPECT_TRUE(b.m_powHash.empty() && b.m_seedHash.empty());
	EXPECT_TRUE(b.m_nextDifficulty.empty());
}

TEST(PoolBlockRecord, AuxDataKeysOrderAsLittleEndianNumbers)
{
	const AuxDataKeyLess less;
	hash a, b;
	a.h[0] = 2;   // low byte larger
	b.h[31] = 1;  // top byte larger
	EXPECT_TRUE(less(a, b));
	EXPECT_FALSE(less(b, a));
	EXPECT_FALSE(less(a, a));
	hash c = a;
	c.h[0] = 1;
	EXPECT_TRUE(less(c, a)) << "keys that differ only in byte 0 order by that byte";
	hash d;
	d.h[8] = 1;  // word 1 beats word 0
	EXPECT_TRUE(less(a, d));
}

TEST(PoolBlockRecord, PayoutForWallet)
{
	if (!g_keyDerivationCache) {
		create_key_derivation_cache();
	}
	auto make_wallet = [](uint8_t i) {
		hash spend_sec, view_sec, spend_pub, view_pub;
		spend_sec.h[0] = i;
		view_sec.h[0] = static_cast<uint8_t>(i + 100);
		secret_key_to_public_key(spend_sec, spend_pub);
		secret_key_to_public_key(view_sec, view_pub);
		Wallet w;
		EXPECT_TRUE(w.assign(spend_pub, view_pub, NetworkType::Mainnet));
		return w;
	};
	const Wallet a = make_wallet(1), b = make_wallet(2), c = make_wallet(3);

	PoolBlock share = small_share();
	share.m_outputKeys.clear();
	share.m_outputAmounts.clear();
	EXPECT_EQ(share.payout_for_wallet(a), 0u) << "no outputs";

	hash tx_pub;
	generate_tx_keys(tx_pub, share.m_txSecretKey, counting(4), counting(5));
	// Outputs: b, a, a (the second payment to a must not count), then one with a's view tag but another key.
	const Wallet* payees[] = { &b, &a, &a, &a };
	const uint64_t amounts[] = { 111, 222, 333, 444 };
	for (uint64_t i = 0; i < 4; ++i) {
		hash derivation, key;
		ASSERT_TRUE(generate_key_derivation(payees[i]->view_public_key(), share.m_txSecretKey, derivation));
		ASSERT_TRUE(derive_public_key(derivation, i, payees[i]->spend_public_key(), key));
		share.m_outputKeys.push_back(key);
		share.m_outputAmounts.push_back(amounts[i] | (static_cast<uint64_t>(derive_view_tag(derivation, i)) << 56));
	}
	EXPECT_EQ(share.payout_for_wallet(a), 222u) << "only the first matching output counts";
	EXPECT_EQ(share.payout_for_wallet(b), 111u);
	EXPECT_EQ(share.payout_for_wallet(c), 0u) << "a wallet no output pays";

	// Output 3 keeps a's view tag but gets another one-time key: no match for a there.
	share.m_outputKeys[1] = share.m_outputKeys[0];
	share.m_outputKeys[2] = share.m_outputKeys[0];
	share.m_outputKeys[3].h[0] ^= 1;
	EXPECT_EQ(share.payout_for_wallet(a), 0u) << "view tag matches, key does not";
}

// ---------------------------------------------------------------------------------------------------------------------
// Known answers from a real Monero daemon: miner-transaction ids, block ids and PoW of regtest blocks.

struct MoneroBlock
{
	std::vector<uint8_t> blob;
	size_t header_size = 0;
	size_t miner_tx_size = 0;
	std::vector<hash> tx_hashes;
};

// Walks a Monero block with a version-2 miner transaction just far enough to find where its parts end.
bool split_monero_block(const std::vector<uint8_t>& blob, MoneroBlock& out)
{
	const uint8_t* p = blob.data();
	const uint8_t* e = p + blob.size();
	uint64_t v;
	p += 2;
	if (!(p = read_varint(p, e, v))) return false;
	p += 32 + 4;
	out.header_size = static_cast<size_t>(p - blob.data());
	const uint8_t* tx = p;
	if (*p++ != 2) return false;
	if (!(p = read_varint(p, e, v))) return false;  // unlock time
	if (*p++ != 1 || *p++ != 0xFF) return false;
	if (!(p = read_varint(p, e, v))) return false;  // height
	uint64_t n;
	if (!(p = read_varint(p, e, n))) return false;
	for (uint64_t i = 0; i < n; ++i) {
		if (!(p = read_varint(p, e, v))) return false;
		if (*p++ != 3) return false;
		p += 33;
	}
	if (!(p = read_varint(p, e, v))) return false;  // extra
	p += v;
	if (*p++ != 0) return false;
	out.miner_tx_size = static_cast<size_t>(p - tx);
	if (!(p = read_varint(p, e, n))) return false;
	for (uint64_t i = 0; i < n; ++i) {
		hash h;
		memcpy(h.h, p, 32);
		p += 32;
		out.tx_hashes.push_back(h);
	}
	out.blob = blob;
	return p == e;
}

rapidjson::Document load_fixture(const std::string& name)
{
	rapidjson::Document doc;
	doc.Parse(read_file(std::string(QUORIX_SHARED_DIR) + "/fixtures/monerod/" + name).c_str());
	EXPECT_FALSE(doc.HasParseError()) << name;
	return doc;
}

std::vector<uint8_t> monero_hashing_blob(const MoneroBlock& b, hash* miner_tx_id)
{
	std::vector<hash> ids;
	ids.push_back(calculate_miner_tx_id(b.blob.data() + b.header_size, b.miner_tx_size));
	ids.insert(ids.end(), b.tx_hashes.begin(), b.tx_hashes.end());
	if (miner_tx_id) {
		*miner_tx_id = ids[0];
	}
	std::vector<uint8_t> blob(b.blob.begin(), b.blob.begin() + b.header_size);
	const hash root = merkle_root(ids);
	blob.insert(blob.end(), root.h, root.h + 32);
	write_varint(ids.size(), blob);
	return blob;
}

hash monero_block_id(const std::vector<uint8_t>& hashing_blob)
{
	std::vector<uint8_t> buf;
	write_varint(hashing_blob.size(), buf);
	buf.insert(buf.end(), hashing_blob.begin(), hashing_blob.end());
	return keccak_256(buf.data(), buf.size());
}

TEST(PoolBlockMonero, MinerTxIdAndBlockIdMatchDaemon)
{
	for (const char* name : { "get_block_300.json", "get_block_302.json", "get_block_303_with_txs.json", "get_block_2113.json" }) {
		const rapidjson::Document doc = load_fixture(name);
		const auto& r = doc["result"];
		MoneroBlock b;
		ASSERT_TRUE(split_monero_block(from_hex_vec(r["blob"].GetString()), b)) << name;
		hash miner_tx_id;
		const std::vector<uint8_t> blob = monero_hashing_blob(b, &miner_tx_id);
		EXPECT_EQ(to_hex(miner_tx_id), r["block_header"]["miner_tx_hash"].GetString()) << name;
		EXPECT_EQ(to_hex(monero_block_id(blob)), r["block_header"]["hash"].GetString()) << name;
		EXPECT_EQ(b.tx_hashes.size(), r["block_header"]["num_txes"].GetUint64()) << name;
	}
}

// RandomX in light mode, one cache per seed: enough to check PoW against the daemon.
class LightHasher : public RandomX_Hasher_Base
{
public:
	~LightHasher() override
	{
		if (m_vm) randomx_destroy_vm(m_vm);
		if (m_cache) randomx_release_cache(m_cache);
	}

	bool calculate(const void* data, size_t size, uint64_t, const hash& seed_hash, hash& result, bool, uint32_t) override
	{
		if (!m_cache || (seed_hash != m_seed)) {
			const randomx_flags flags = randomx_get_flags();
			if (!m_cache) m_cache = randomx_alloc_cache(flags);
			if (!m_cache) return false;
			randomx_init_cache(m_cache, seed_hash.h, HASH_SIZE);
			if (m_vm) randomx_vm_set_cache(m_vm, m_cache);
			else m_vm = randomx_create_vm(flags, m_cache, nullptr);
			if (!m_vm) return false;
			m_seed = seed_hash;
		}
		randomx_calculate_hash(m_vm, data, size, result.h);
		return true;
	}

private:
	randomx_cache* m_cache = nullptr;
	randomx_vm* m_vm = nullptr;
	hash m_seed;
};

TEST(PoolBlockMonero, PowHashMatchesDaemon)
{
	// Height 300 mines on seed height 0: the genesis block's id is the seed.
	const rapidjson::Document range = load_fixture("get_block_headers_range_0_5.json");
	const hash seed = H(range["result"]["headers"][0]["hash"].GetString());
	const rapidjson::Document header = load_fixture("get_block_header_by_height_300_powhash.json");
	const rapidjson::Document block = load_fixture("get_block_300.json");

	MoneroBlock b;
	ASSERT_TRUE(split_monero_block(from_hex_vec(block["result"]["blob"].GetString()), b));
	const std::vector<uint8_t> blob = monero_hashing_blob(b, nullptr);

	LightHasher hasher;
	hash pow;
	ASSERT_TRUE(hasher.calculate(blob.data(), blob.size(), 300, seed, pow, true, 1));
	EXPECT_EQ(to_hex(pow), header["result"]["block_header"]["pow_hash"].GetString());
}

} // namespace
} // namespace quorix

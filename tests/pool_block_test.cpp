// PoolBlock: the wire writers, the share's identity and PoW hashing blob, the record itself, and the reader.
#include "pool_block.h"

#include "crypto.h"
#include "key_cache.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "keccak.h"
#include "merkle.h"
#include "pow_hash.h"
#include "support/light_hasher.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <randomx.h>
#include <rapidjson/document.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace quorix {
using test::from_hex_vec;
using test::H;

namespace {

// 32 bytes counting up from a start byte, as the golden generator writes them.
hash counting(uint8_t start)
{
	// Values wrap at 256: counting(0xEE) reaches 0xFF at index 17, goes on with 0x00 and ends with
	// 0x0D.
	hash h;
	for (int i = 0; i < 32; ++i) {
		h.h[i] = static_cast<uint8_t>(start + i);
	}
	return h;
}

// A file that can't be opened is a non-fatal failure and gives an empty string, so the caller runs
// on and may fail again on the missing content.
std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Keys and values are separated by white space, so neither may contain any. A key that is missing
// from the file reads as an empty string through operator[], which makes the comparison fail
// instead of passing unnoticed.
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

// The side part follows the main part directly, with no length or separator between them. Tests
// that need the boundary take it from the length of the main part.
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
	// The top byte of each word is the output's view tag (0x5A and 0xC3); the amount itself is in
	// the low 56 bits.
	b.m_outputAmounts = { 600000000000ULL | (0x5AULL << 56), 123456789ULL | (0xC3ULL << 56) };
	b.m_txPubKey = counting(0x60);
	b.m_extraNonceSize = 8;
	b.m_extraNonce = 0x01020304;
	// As a varint 0x123 takes two bytes, and m_mergeMiningDataSize has to state that same length.
	b.m_mergeMiningData = 0x123;
	b.m_mergeMiningDataSize = 2;
	b.m_mergeMiningRoot = counting(0x80);
	// Slot 0 belongs to the miner transaction and is left zero; the two ids behind it are the
	// ordinary transactions.
	b.m_transactions = { hash(), counting(0xA0), counting(0xC0) };
	EXPECT_TRUE(b.m_minerWallet.assign(G_POINT, G2_POINT, NetworkType::Mainnet));
	b.m_txKeySeed = counting(0x30);
	b.m_parent = counting(0x50);
	b.m_uncles = { counting(0x70) };
	b.m_sidechainHeight = 1234567;
	b.m_difficulty = difficulty_type(1000000, 0);
	// The low word comes first, so this is 2^65 - 1. Both words are non-zero, which would expose a
	// writer that drops or swaps one.
	b.m_cumulativeDifficulty = difficulty_type(0xFFFFFFFFFFFFFFFFULL, 1);
	b.m_mergeMiningProof = { counting(0x90) };
	b.m_auxData[counting(0x05)] = {};
	hash k2;
	// This key has the larger byte 0 (6 against 5) but the smaller byte 31 (0x01 against 0x24).
	// Keys order as little-endian numbers, so it is written first although it is inserted second;
	// an order by byte 0 would give other bytes.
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
		// The bytes are copied, so they can be compared after the call without relying on the
		// caller's buffer.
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
	// The start value differs from the index 1 that the test expects, so a call that never came
	// can't look like a correct one.
	uint32_t m_vm = 99;
};

// ---------------------------------------------------------------------------------------------------------------------
// Writer

TEST(PoolBlockWriter, GoldenShareMatchesIndependentLayout)
{
	// The expected bytes come from a file and not from this program's writer, so an error made in
	// the same way by writer and reader is still noticed.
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
	// One count byte, then for each output the amount varint, type, key and view tag. 600000000000
	// needs 40 bits, hence 6 varint bytes, and 123456789 needs 27 bits, hence 4. The total is 1 +
	// 40 + 38 = 79. With the view tag left in the word, the amounts would be longer.
	EXPECT_EQ(outputs_size, 1 + (6 + 1 + 32 + 1) + (4 + 1 + 32 + 1));

	const uint8_t consensus_id[32] = { 0xB0,0xB1,0xB2,0xB3,0xB4,0xB5,0xB6,0xB7,0xB8,0xB9,0xBA,0xBB,0xBC,0xBD,0xBE,0xBF,
		0xC0,0xC1,0xC2,0xC3,0xC4,0xC5,0xC6,0xC7,0xC8,0xC9,0xCA,0xCB,0xCC,0xCD,0xCE,0xCF };
	EXPECT_EQ(to_hex(b.calculate_sidechain_id(consensus_id, sizeof(consensus_id))), golden["sidechain_id"]);
	EXPECT_EQ(to_hex(b.calc_tx_key_seed()), golden["tx_key_seed"]);

	// get_pow_hash writes into the share (slot 0 and m_hashingBlob), so it works on a copy and b
	// stays const.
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
	// The caller passes no VM index; get_pow_hash chooses 1 itself for this light-mode call.
	EXPECT_EQ(hasher.m_vm, 1u);
}

// A minimal share: one output, only the miner transaction, no uncles, proof or auxiliary entries.
PoolBlock small_share()
{
	// The amount, timestamp and height are chosen small and the lists short, so the tests below
	// can work out offsets by hand. Callers change single fields of the copy they get.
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
		// A varint byte holds seven bits: 127 is 0x7F, and 128 becomes 0x80 0x01. The second count
		// byte moves whatever follows by one.
		PoolBlock b = small_share();
		b.m_outputKeys.assign(n, counting(1));
		b.m_outputAmounts.assign(n, 5);
		size_t off = 0, size = 0;
		const std::vector<uint8_t> m = b.serialize_main_part(nullptr, nullptr, &off, &size);
		if (n == 127) {
			EXPECT_EQ(m[off], 0x7F);
			// The amount 5 takes one byte, so an output is 1 + 1 + 32 + 1 = 35 bytes. That gives
			// 4446 bytes for 127 outputs and 4482 for 128.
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
		// The sum is 74: 33 bytes for the public key with its tag, 6 for the extra nonce field,
		// and 35 for the merge-mining field with one data byte and the root.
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
		// The extra size lies between the outputs and the extra itself. It is one byte here, since
		// the largest case is 33 + 2 + 14 + 35 = 84, below 128.
		const size_t extra = off + outs + 1;
		ASSERT_EQ(m[extra - 1], 33 + 2 + std::min<uint64_t>(size, 14) + 2 + 1 + 32) << "extra size";
		ASSERT_EQ(m[extra], 1);
		const size_t nonce_tag = extra + 33;
		const uint64_t written = std::min<uint64_t>(size, 14);
		EXPECT_EQ(m[nonce_tag], 2);
		EXPECT_EQ(m[nonce_tag + 1], written);
		// The extra nonce is written low byte first, so 0x11223344 starts with 0x44 and ends with
		// 0x11.
		EXPECT_EQ(m[nonce_tag + 2], 0x44);
		EXPECT_EQ(m[nonce_tag + 5], 0x11);
		for (uint64_t i = 4; i < written; ++i) {
			EXPECT_EQ(m[nonce_tag + 2 + i], 0) << i;
		}
		EXPECT_EQ(m[nonce_tag + 2 + written], 3) << "merge-mining tag follows the filler";
		// Header and miner transaction together must end one byte after the extra, the last byte
		// being the ring-signature type. This ties the returned sizes to the bytes written.
		EXPECT_EQ(header + mtx, extra + (33 + 2 + written + 2 + 1 + 32) + 1);
	}

	// Overriding nonce and extra nonce with zero changes exactly those 8 bytes.
	{
		// The golden share is used because none of the four nonce bytes or four extra-nonce bytes
		// is zero. With a zero among them, the override would change fewer than eight bytes.
		PoolBlock b = golden_share();
		const uint32_t zero = 0;
		const std::vector<uint8_t> a = b.serialize_main_part();
		// The last two arguments replace the nonce and the extra nonce in the output only; the
		// fields of the share are not touched.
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
		// 128 bytes of fixed fields come first, with the parent id as their last 32. Eight
		// one-byte values follow: uncle count, height, four difficulty words, proof count and
		// entry count. The four 32-bit side-chain extra words close the part, so the total is 152.
		ASSERT_EQ(s.size(), 128 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 16u);
		EXPECT_EQ(s[128], 0);       // uncles
		EXPECT_EQ(s[128 + 6], 0);   // proof count after height and four difficulty words
		EXPECT_EQ(s[128 + 7], 0);   // auxiliary entries
	}
}

// A default-constructed share must be refused by the writer. An empty output list isn't what marks
// it, since the share without outputs in the test above is written normally.
TEST(PoolBlockWriter, UninitialisedShareWritesNothing)
{
	PoolBlock b;
	EXPECT_EQ(b.m_mergeMiningDataSize, 1u);
	EXPECT_TRUE(b.m_outputKeys.empty());
	EXPECT_TRUE(b.m_transactions.empty());
	EXPECT_TRUE(b.m_auxData.empty());
	// 123 is an arbitrary marker: if the writer stored anything before it gave up, the check below
	// would see another value.
	size_t header = 123;
	EXPECT_TRUE(b.serialize_main_part(&header).empty());
	EXPECT_EQ(header, 123u) << "out-parameters stay untouched";

	RecordingHasher hasher;
	hash pow;
	// The failure comes before the hasher is called, which is why the recorded data must still be
	// empty.
	EXPECT_FALSE(b.get_pow_hash(&hasher, 1, hash(), pow));
	EXPECT_TRUE(b.m_hashingBlob.empty());
	EXPECT_TRUE(hasher.m_data.empty());
}

// ---------------------------------------------------------------------------------------------------------------------
// Identity

TEST(PoolBlockIdentity, SidechainIdCoversAllButMinerVariedFields)
{
	// Two values are compared after each change: the side-chain id and the transaction key seed.
	// Both ignore the nonce, the extra nonce and the miner slot. Only the id ignores the
	// merge-mining root as well, so the root can be set from the id afterwards without changing
	// it.
	const std::vector<uint8_t> consensus(32, 0x42);
	const PoolBlock base = golden_share();
	const hash id = base.calculate_sidechain_id(consensus.data(), consensus.size());
	const hash seed = base.calc_tx_key_seed();

	// The two flags tell whether the id and the seed must survive the change. A new share field
	// needs a row here to fix which of the two cover it.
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
		// Every case starts from a fresh copy, so a change can't carry over and hide or cause a
		// difference in the next row.
		PoolBlock b = base;
		c.change(b);
		EXPECT_EQ(b.calculate_sidechain_id(consensus.data(), consensus.size()) == id, c.same_id) << c.name;
		EXPECT_EQ(b.calc_tx_key_seed() == seed, c.same_seed) << c.name;
	}

	std::vector<uint8_t> other = consensus;
	// Only the last byte differs, so this also shows that the consensus ID is hashed to its full
	// length.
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
	// The 33 bytes are the 32-byte merkle root and a one-byte transaction count of 1.
	ASSERT_EQ(b.m_hashingBlob.size(), header + 33);
	EXPECT_TRUE(std::equal(m.begin(), m.begin() + header, b.m_hashingBlob.begin()));
	EXPECT_EQ(memcmp(b.m_hashingBlob.data() + header, b.m_transactions[0].h, 32), 0) << "one leaf: root is the id";
	EXPECT_EQ(b.m_hashingBlob.back(), 1);
	// Slot 0 was filled by get_pow_hash. Writing the share again afterwards still gives the same
	// miner transaction bytes, because the slot isn't part of what is serialized.
	EXPECT_EQ(b.m_transactions[0], calculate_miner_tx_id(m.data() + header, mtx));

	EXPECT_FALSE(b.get_pow_hash(nullptr, 100, hash(), pow)) << "no hasher, no hash";
}

// ---------------------------------------------------------------------------------------------------------------------
// Record

TEST(PoolBlockRecord, CopyAndLocalState)
{
	// The local fields get values that differ from those of a new or cleared share, so a field
	// forgotten by the copy or by clear_local_state shows up as a mismatch.
	PoolBlock a = golden_share();
	a.m_depth = 7;
	a.m_verified = true;
	a.m_invalid = true;
	a.m_broadcasted = true;
	a.m_wantBroadcast = true;
	a.m_precalculated = true;
	a.m_shares.push_back(PplnsShare{ difficulty_type(5, 0), &a.m_minerWallet });
	// Zero serves as a marker: copying stamps the current time here, so the value reveals whether
	// a copy took place.
	a.m_localTimestamp = 0;
	a.m_receivedTime = 99;
	a.m_auxChains.push_back(AuxChainData{ counting(1), counting(2), difficulty_type(3, 0) });
	a.m_auxNonce = 4;
	a.m_hashingBlob = { 1, 2, 3 };
	a.m_powHash = counting(5);
	a.m_seedHash = counting(6);
	a.m_nextDifficulty = difficulty_type(7, 8);
	a.m_sidechainId = counting(9);

	// Self-assignment has to leave before any member is changed, otherwise the marker would be
	// replaced by the current second.
	a = a;
	EXPECT_EQ(a.m_localTimestamp, 0u) << "self-assignment changes nothing";

	PoolBlock b(a);
	EXPECT_NE(b.m_localTimestamp, 0u) << "a copy gets the current second";
	EXPECT_EQ(full_form(a), full_form(b));
	EXPECT_EQ(b.m_sidechainId, a.m_sidechainId);
	EXPECT_EQ(b.m_depth, 7u);
	EXPECT_TRUE(b.m_verified && b.m_invalid && b.m_broadcasted && b.m_wantBroadcast && b.m_precalculated);
	ASSERT_EQ(b.m_shares.size(), 1u);
	// The copied entry still points to the wallet inside a, not to the one inside b. Such entries
	// must not be used after the share that holds the wallet is gone.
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
	// The target starts with a key that a doesn't have. If assignment merged the maps instead of
	// replacing them, this key would survive.
	c.m_auxData[counting(0x77)] = { 1 };
	c = a;
	EXPECT_EQ(c.m_auxData, a.m_auxData) << "assignment replaces the map";

	// Only local state is reset. The wire fields and the side-chain id stay, so the share can
	// still be identified and sent afterwards.
	b.clear_local_state();
	EXPECT_EQ(full_form(a), full_form(b)) << "wire parts untouched";
	EXPECT_EQ(b.m_sidechainId, counting(9));
	EXPECT_EQ(b.m_depth, 0u);
	EXPECT_FALSE(b.m_verified || b.m_invalid || b.m_broadcasted || b.m_wantBroadcast || b.m_precalculated);
	EXPECT_TRUE(b.m_shares.empty());
	// Capacity 0 means that the memory was released too; a plain clear() would normally keep the
	// allocation.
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
	// The comparison must act like one on 256-bit little-endian numbers: a is 2, b is 2^248 and d
	// is 2^64. A byte-by-byte memcmp order would put b before a.
	const AuxDataMap::key_compare less;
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
	// The cache is a global that other tests in this program use too, so it is created only if no
	// earlier test has done so.
	if (!g_keyDerivationCache) {
		create_key_derivation_cache();
	}
	auto make_wallet = [](uint8_t i) {
		hash spend_sec, view_sec, spend_pub, view_pub;
		// Small fixed scalars make the wallets repeatable: wallet 1 has spend key 1 and view key
		// 101.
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
	// The secret key goes into the share itself, and the outputs below are derived with that same
	// key; payout_for_wallet finds nothing if the two don't belong together.
	generate_tx_keys(tx_pub, share.m_txSecretKey, counting(4), counting(5));
	// Outputs: b, a, a (the second payment to a must not count), then one with a's view tag but another key.
	const Wallet* payees[] = { &b, &a, &a, &a };
	const uint64_t amounts[] = { 111, 222, 333, 444 };
	for (uint64_t i = 0; i < 4; ++i) {
		hash derivation, key;
		// The derivation uses the payee's view key and the index enters the one-time key, so the
		// three payments to a have three different keys.
		ASSERT_TRUE(generate_key_derivation(payees[i]->view_public_key(), share.m_txSecretKey, derivation));
		ASSERT_TRUE(derive_public_key(derivation, i, payees[i]->spend_public_key(), key));
		share.m_outputKeys.push_back(key);
		share.m_outputAmounts.push_back(amounts[i] | (static_cast<uint64_t>(derive_view_tag(derivation, i)) << 56));
	}
	// The result is 222 and not 222 + 333 + 444 = 999: the search ends at the first match and
	// returns the amount without its view tag.
	EXPECT_EQ(share.payout_for_wallet(a), 222u) << "only the first matching output counts";
	EXPECT_EQ(share.payout_for_wallet(b), 111u);
	EXPECT_EQ(share.payout_for_wallet(c), 0u) << "a wallet no output pays";

	// Output 3 keeps a's view tag but gets another one-time key: no match for a there.
	share.m_outputKeys[1] = share.m_outputKeys[0];
	// Outputs 1 and 2 now hold the key made for b at index 0, which can't match a at index 1 or 2.
	// The amounts are unchanged, so a's view tags stay in place and only the key comparison can
	// reject them.
	share.m_outputKeys[2] = share.m_outputKeys[0];
	share.m_outputKeys[3].h[0] ^= 1;
	EXPECT_EQ(share.payout_for_wallet(a), 0u) << "view tag matches, key does not";
}

// ---------------------------------------------------------------------------------------------------------------------
// Known answers from a real Monero daemon: miner-transaction ids, block ids and PoW of regtest blocks.

struct MoneroBlock
{
	std::vector<uint8_t> blob;
	// The miner transaction starts at this offset, and header_size + miner_tx_size is where the
	// count of the other transactions begins.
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
	// The previous block id (32 bytes) and the nonce (4 bytes) end the header.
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
		// Behind the type byte lie the 32-byte one-time key and the one-byte view tag.
		p += 33;
	}
	if (!(p = read_varint(p, e, v))) return false;  // extra
	p += v;
	if (*p++ != 0) return false;
	// The size is taken after the ring-signature type byte, so that byte is inside the range later
	// hashed as the miner transaction.
	out.miner_tx_size = static_cast<size_t>(p - tx);
	if (!(p = read_varint(p, e, n))) return false;
	for (uint64_t i = 0; i < n; ++i) {
		hash h;
		memcpy(h.h, p, 32);
		p += 32;
		out.tx_hashes.push_back(h);
	}
	out.blob = blob;
	// Bytes left over after the last id make the result false, although out is already filled by
	// then; callers must check the result before using it.
	return p == e;
}

rapidjson::Document load_fixture(const std::string& name)
{
	rapidjson::Document doc;
	doc.Parse(read_file(std::string(QUORIX_TEST_DATA) + "/monerod/" + name).c_str());
	EXPECT_FALSE(doc.HasParseError()) << name;
	return doc;
}

// The leaves are the miner transaction id and then the listed ids in block order, since another
// order gives another root. The count at the end includes the miner transaction. miner_tx_id may
// be null when the caller doesn't need the id.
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

// The length goes in front as a varint and is hashed with the blob. The PoW test below passes the
// blob without this prefix, so the two uses must not be mixed.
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
		// The daemon's num_txes leaves out the miner transaction, and so does tx_hashes.
		EXPECT_EQ(b.tx_hashes.size(), r["block_header"]["num_txes"].GetUint64()) << name;
	}
}

using test::LightHasher;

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
	// The hash runs over the bare hashing blob, with light mode asked for and VM index 1.
	ASSERT_TRUE(hasher.calculate(blob.data(), blob.size(), 300, seed, pow, true, 1));
	EXPECT_EQ(to_hex(pow), header["result"]["block_header"]["pow_hash"].GetString());
}

// ---------------------------------------------------------------------------------------------------------------------
// Reader

// The shortened forms, assembled as a peer sends them: pruned replaces the outputs by (0, total reward, outputs
// size, side-chain id); compact replaces each transaction id by its position in the parent's list, or 0 and the id.
std::vector<uint8_t> make_form(const PoolBlock& b, const PoolBlock* parent, bool pruned, bool compact)
{
	// The form is cut together from the writer's output at the offsets it reports, so only the
	// outputs and the transaction list differ from the full form. The bytes before the outputs,
	// the rest of the miner transaction and the side part are the same.
	size_t header = 0, mtx = 0, off = 0, size = 0;
	const std::vector<uint8_t> m = b.serialize_main_part(&header, &mtx, &off, &size);
	std::vector<uint8_t> out(m.begin(), m.begin() + off);
	if (pruned) {
		uint64_t total = 0;
		// The mask drops the view tag in the top byte; without it the tags would be added into the
		// reward.
		for (uint64_t a : b.m_outputAmounts) total += a & ((1ULL << 56) - 1);
		// An output count of 0 marks the pruned form. The total, the size of the removed outputs
		// and the id follow it, and the reader checks the rebuilt outputs against them.
		out.push_back(0);
		write_varint(total, out);
		write_varint(size, out);
		out.insert(out.end(), b.m_sidechainId.h, b.m_sidechainId.h + 32);
	}
	else {
		out.insert(out.end(), m.begin() + off, m.begin() + off + size);
	}
	out.insert(out.end(), m.begin() + off + size, m.begin() + header + mtx);
	// The miner transaction isn't listed, so the count is one less than the number of slots.
	write_varint(b.m_transactions.size() - 1, out);
	for (size_t i = 1; i < b.m_transactions.size(); ++i) {
		const hash& id = b.m_transactions[i];
		// Position 0 is the parent's miner slot and is never a valid reference, which frees it to
		// mean "not found". That is why the search starts at 1.
		size_t pos = 0;
		if (compact && parent) {
			for (size_t j = 1; j < parent->m_transactions.size(); ++j) {
				if (parent->m_transactions[j] == id) { pos = j; break; }
			}
		}
		if (compact) write_varint(pos, out);
		// An id at the parent's position 128 costs two bytes (0x80 0x01) instead of 32. An unknown
		// one costs 33: the zero and the id. Without a parent, each id in the compact form is
		// written that way.
		if (!compact || !pos) out.insert(out.end(), id.h, id.h + 32);
	}
	const std::vector<uint8_t> side = b.serialize_side_part();
	out.insert(out.end(), side.begin(), side.end());
	return out;
}

// The number is copied into bytes 1 to 4, so different numbers give different ids, and the fixed
// byte 0 keeps the id of number 0 from being empty.
hash tx_id(uint32_t i)
{
	hash h;
	h.h[0] = 0xAB;
	memcpy(h.h + 1, &i, 4);
	return h;
}

// A side chain with a short history: two held shares (the parent carries transactions) and a child that is not
// held, so the pruned child has to be rebuilt from its PPLNS window.
class PoolBlockReader : public ::testing::Test
{
protected:
	// The chain is built once and shared by the tests of this fixture. They change copies of the
	// held shares, because a change to the originals would carry over into later tests.
	static void SetUpTestSuite()
	{
		if (!g_keyDerivationCache) {
			create_key_derivation_cache();
		}
		s_env = new test::TestSideChain();
		s_factory = new test::ShareFactory(*s_env->chain, s_env->host);

		PoolBlock genesis = s_factory->make_share(nullptr);
		s_genesis = s_factory->insert(genesis);

		test::ShareFactory::Options opt;
		opt.miner = &s_factory->wallet(1);
		PoolBlock parent = s_factory->make_share(s_genesis, opt);
		// Slot 0 is already taken by the miner transaction, so tx_id(i) lands at position i and
		// the parent ends up with 301 slots.
		for (uint32_t i = 1; i <= 300; ++i) {
			parent.m_transactions.push_back(tx_id(i));
		}
		// The id covers the transaction list, so it has to be computed again before the share is
		// inserted under it.
		rehash(parent);
		s_parent = s_factory->insert(parent);

		opt.miner = &s_factory->wallet(2);
		opt.nonce = 0x01020304;
		opt.extra_nonce = 0x55667788;
		// The child is created from the held parent but never passed to insert, so the tests own
		// it and delete it themselves.
		s_child = new PoolBlock(s_factory->make_share(s_parent, opt));
		// Ids the parent has (positions 1, 127, 128 and 300: one- and two-byte indices) and new ones.
		for (uint32_t i : { 1, 127, 128, 300, 100000, 100001 }) {
			s_child->m_transactions.push_back(tx_id(i));
		}
		rehash(*s_child);
	}

	static void TearDownTestSuite()
	{
		// The factory was given references to the chain and host inside s_env, so it is deleted
		// before s_env.
		delete s_child;
		delete s_factory;
		delete s_env;
		s_child = nullptr;
		s_factory = nullptr;
		s_env = nullptr;
	}

	// The order matters: the id is calculated first and then stored as the merge-mining root,
	// which is right for a share without a proof. The root isn't covered by the id, so storing it
	// doesn't make the id stale.
	static void rehash(PoolBlock& b)
	{
		const std::vector<uint8_t>& c = s_env->chain->consensus_id();
		b.m_sidechainId = b.calculate_sidechain_id(c.data(), c.size());
		b.m_mergeMiningRoot = b.m_sidechainId;
	}

	// The result is the reader's code: 0 for an accepted share, otherwise the number of the check
	// that refused it. Without a target, the parsed share is thrown away.
	static uint32_t parse(const std::vector<uint8_t>& data, bool compact, bool pruned_allowed, PoolBlock* out = nullptr)
	{
		PoolBlock b;
		PoolBlock& target = out ? *out : b;
		return target.deserialize(data.data(), data.size(), *s_env->chain, compact, pruned_allowed);
	}

	static test::TestSideChain* s_env;
	static test::ShareFactory* s_factory;
	static PoolBlock* s_genesis;
	static PoolBlock* s_parent;
	static PoolBlock* s_child;
};

test::TestSideChain* PoolBlockReader::s_env = nullptr;
test::ShareFactory* PoolBlockReader::s_factory = nullptr;
PoolBlock* PoolBlockReader::s_genesis = nullptr;
PoolBlock* PoolBlockReader::s_parent = nullptr;
PoolBlock* PoolBlockReader::s_child = nullptr;

// The child is sent in four forms and each must give the same record. In the pruned forms the
// outputs aren't in the data, so comparing with the full form proves that they were rebuilt with
// the same keys, amounts and view tags.
TEST_F(PoolBlockReader, AllFormsGiveTheSameShare)
{
	const PoolBlock& c = *s_child;
	const std::vector<uint8_t> full = full_form(c);

	struct Form { const char* name; bool pruned; bool compact; };
	for (const Form& f : { Form{ "full", false, false }, Form{ "pruned", true, false }, Form{ "compact", false, true },
		Form{ "compact pruned", true, true } }) {
		const std::vector<uint8_t> data = make_form(c, s_parent, f.pruned, f.compact);
		if (f.compact) {
			EXPECT_LT(data.size(), full.size()) << f.name;
		}

		PoolBlock b;
		// The record starts with leftover local values, to show further down that parsing resets
		// them.
		b.m_wantBroadcast = true;
		b.m_receivedTime = 5;
		// The pruned flag also serves as the permission for that form; a pruned share parsed
		// without it is refused, as the mutation test checks.
		ASSERT_EQ(b.deserialize(data.data(), data.size(), *s_env->chain, f.compact, f.pruned), 0u) << f.name;

		EXPECT_EQ(b.m_sidechainId, c.m_sidechainId) << f.name;
		EXPECT_EQ(full_form(b), full) << f.name << ": the rebuilt share equals the full form byte for byte";
		EXPECT_EQ(b.m_outputKeys, c.m_outputKeys) << f.name;
		EXPECT_EQ(b.m_outputAmounts, c.m_outputAmounts) << f.name;
		EXPECT_EQ(b.m_transactions.size(), c.m_transactions.size()) << f.name;
		EXPECT_TRUE(b.m_transactions[0].empty()) << f.name << ": the miner slot stays zero";
		EXPECT_TRUE(std::equal(b.m_transactions.begin() + 1, b.m_transactions.end(), c.m_transactions.begin() + 1)) << f.name;
		EXPECT_EQ(b.m_txSecretKey, c.m_txSecretKey) << f.name;
		EXPECT_EQ(b.m_minerWallet, c.m_minerWallet) << f.name;
		EXPECT_EQ(b.m_nonce, 0x01020304u) << f.name;
		EXPECT_EQ(b.m_extraNonce, 0x55667788u) << f.name;
		EXPECT_FALSE(b.m_wantBroadcast) << f.name << ": a parse starts a fresh local state";
		EXPECT_EQ(b.m_receivedTime, 0u) << f.name;
	}

	// The held parent parses too, and a second parse into the same record gives the same result.
	PoolBlock p;
	const std::vector<uint8_t> pf = full_form(*s_parent);
	ASSERT_EQ(p.deserialize(pf.data(), pf.size(), *s_env->chain, false, false), 0u);
	ASSERT_EQ(p.deserialize(pf.data(), pf.size(), *s_env->chain, false, false), 0u);
	EXPECT_EQ(p.m_sidechainId, s_parent->m_sidechainId);
	// 301 is the miner slot and 300 ids. If the second parse appended to the list instead of
	// replacing it, there would be more.
	EXPECT_EQ(p.m_transactions.size(), 301u);
}

// Offsets of the fields a mutation touches, from the writer's own out-parameters.
struct Layout
{
	// header and mtx are lengths; outputs, extra and side are offsets from the start of the full
	// form.
	size_t header = 0, mtx = 0, outputs = 0, outputs_size = 0, extra = 0, side = 0;
};

Layout layout(const PoolBlock& b)
{
	Layout l;
	const std::vector<uint8_t> m = b.serialize_main_part(&l.header, &l.mtx, &l.outputs, &l.outputs_size);
	// The extra size is taken as one byte, which holds only while the extra is shorter than 128
	// bytes.
	l.extra = l.outputs + l.outputs_size + 1;  // after the one-byte extra size
	l.side = m.size();
	return l;
}

// The new bytes may be longer or shorter than the old ones, and what follows then shifts. Offsets
// from Layout stay right only up to the first splice that changes the length.
void splice(std::vector<uint8_t>& d, size_t pos, size_t len, const std::vector<uint8_t>& with)
{
	d.erase(d.begin() + pos, d.begin() + pos + len);
	d.insert(d.begin() + pos, with.begin(), with.end());
}

std::vector<uint8_t> varint_bytes(uint64_t v)
{
	std::vector<uint8_t> out;
	write_varint(v, out);
	return out;
}

// Each case damages one thing in the bytes of a valid share and expects the code of exactly that
// check. Where several rules would be broken at once, the expected code also fixes the order in
// which the reader tests them.
TEST_F(PoolBlockReader, EachMutationHitsItsOwnCode)
{
	const PoolBlock& c = *s_child;
	const Layout l = layout(c);
	const size_t unlock_pos = l.header + 1;
	// The unlock time is the main-chain height plus 60, and its varint length is needed to find
	// the fields behind it.
	const size_t unlock_len = varint_size(c.m_mainchainHeight + 60);
	// The two bytes skipped are the input count and the input type 0xFF.
	const size_t height_pos = unlock_pos + unlock_len + 2;
	const size_t height_len = varint_size(c.m_mainchainHeight);
	// The public key with its tag takes 33 bytes and the nonce field's own tag one more; the size
	// byte comes next.
	const size_t nonce_size_pos = l.extra + 33 + 1;
	const size_t uncles_pos = l.side + 128;
	// The uncle count is a single byte here, followed by 32 bytes for each uncle.
	const size_t sidechain_height_pos = uncles_pos + 1 + 32 * c.m_uncles.size();

	struct Case
	{
		const char* name;
		uint32_t code;
		std::function<void(std::vector<uint8_t>&)> mutate;
		bool compact = false;
		bool pruned_allowed = false;
		bool pruned_form = false;
	};

	const std::vector<Case> cases = {
		{ "valid", 0, [](std::vector<uint8_t>&) {} },
		{ "too large", 31, [](std::vector<uint8_t>& d) { d.resize(131068); } },
		{ "empty", 64, [](std::vector<uint8_t>& d) { d.clear(); } },
		{ "major 17", 65, [](std::vector<uint8_t>& d) { d[0] = 17; } },
		{ "minor below major", 68, [](std::vector<uint8_t>& d) { d[0] = 16; d[1] = 15; } },
		{ "minor 128", 69, [](std::vector<uint8_t>& d) { d[1] = 128; } },
		{ "height 500000001", 87, [&](std::vector<uint8_t>& d) {
			// The fields from the unlock time to the height are replaced in one go. The unlock
			// time doesn't fit the height either, so the expected 87 shows that the height bound
			// is tested before the mismatch that gives 89 below.
			std::vector<uint8_t> r = varint_bytes(500000000);
			r.push_back(1);
			r.push_back(0xFF);
			const std::vector<uint8_t> h = varint_bytes(500000001);
			r.insert(r.end(), h.begin(), h.end());
			splice(d, unlock_pos, height_pos + height_len - unlock_pos, r);
		} },
		{ "version not the hard fork's", 88, [&](std::vector<uint8_t>& d) {
			// Height 5 comes with its correct unlock time of 65, so the block version is the only
			// thing left to be wrong.
			std::vector<uint8_t> r = varint_bytes(5 + 60);
			r.push_back(1);
			r.push_back(0xFF);
			r.push_back(5);
			splice(d, unlock_pos, height_pos + height_len - unlock_pos, r);
		} },
		{ "unlock height + 59", 89, [&](std::vector<uint8_t>& d) { splice(d, unlock_pos, unlock_len, varint_bytes(c.m_mainchainHeight + 59)); } },
		{ "amount 2^56", 123, [&](std::vector<uint8_t>& d) {
			// The first amount lies right behind the one-byte output count. 2^56 is the smallest
			// value that no longer fits under the view tag.
			splice(d, l.outputs + 1, varint_size(c.m_outputAmounts[0] & ((1ULL << 56) - 1)), varint_bytes(1ULL << 56));
		} },
		{ "no outputs in a requested share", 151, [&](std::vector<uint8_t>& d) { d = make_form(c, nullptr, true, false); }, false, false },
		{ "pruned with zero id", 170, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			// In the pruned form the id follows the zero count, the total reward and the outputs
			// size. The reward of 600000000000 takes six varint bytes.
			const size_t id_pos = l.outputs + 1 + varint_size(600000000000ULL) + varint_size(l.outputs_size);
			memset(d.data() + id_pos, 0, 32);
		}, false, true },
		{ "pruned with another id", 526, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			const size_t id_pos = l.outputs + 1 + varint_size(600000000000ULL) + varint_size(l.outputs_size);
			// One changed bit leaves the id non-zero, so it passes the check of the case before
			// and fails with a code of its own.
			d[id_pos] ^= 1;
		}, false, true },
		{ "total reward 599999999999", 177, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			// One unit less than the reward still takes six varint bytes, so only the value
			// changes and not the layout.
			splice(d, l.outputs + 1, varint_size(600000000000ULL), varint_bytes(599999999999ULL));
		}, false, true },
		{ "pruned outputs size one too large", 471, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			const size_t pos = l.outputs + 1 + varint_size(600000000000ULL);
			// Only the declared size is wrong; the reward and the id still describe the real
			// outputs.
			splice(d, pos, varint_size(l.outputs_size), varint_bytes(l.outputs_size + 1));
		}, false, true },
		{ "pruned outputs size 0", 161, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			splice(d, l.outputs + 1 + varint_size(600000000000ULL), varint_size(l.outputs_size), varint_bytes(0));
		}, false, true },
		{ "pruned outputs size below the replacement's own bytes", 182, [&](std::vector<uint8_t>& d) {
			d = make_form(c, nullptr, true, false);
			splice(d, l.outputs + 1 + varint_size(600000000000ULL), varint_size(l.outputs_size), varint_bytes(1));
		}, false, true },
		{ "compact list that would expand past the size limit", 286, [&](std::vector<uint8_t>& d) {
			d = make_form(c, s_parent, false, true);
			const size_t list = l.header + l.mtx;
			const size_t list_end = d.size() - c.serialize_side_part().size();
			// 4095 stays just below the refused count of 4096. Each index is one byte, so the data
			// is short, but expanded the ids alone take 4095 * 32 = 131040 bytes. With the rest of
			// the share that exceeds 131068, a size already refused above.
			std::vector<uint8_t> r = varint_bytes(4095);
			r.insert(r.end(), 4095, 1);
			splice(d, list, list_end - list, r);
		}, true },
		{ "extra nonce size 3", 199, [&](std::vector<uint8_t>& d) { d[nonce_size_pos] = 3; } },
		{ "extra nonce size 15", 199, [&](std::vector<uint8_t>& d) { d[nonce_size_pos] = 15; } },
		{ "non-zero filler", 204, [&](std::vector<uint8_t>& d) {
			// Size 5 with a filler byte of 1 in place of the merge-mining tag; the extra size grows by one.
			d[nonce_size_pos] = 5;
			// The extra nonce fills the four bytes after the size byte, so offset 5 is where the
			// fifth, the filler, belongs.
			d.insert(d.begin() + nonce_size_pos + 5, 1);
			d[l.extra - 1] += 1;
		} },
		{ "4096 transactions", 236, [&](std::vector<uint8_t>& d) { splice(d, l.header + l.mtx, 1, varint_bytes(4096)); } },
		{ "compact index past the parent's list", 330, [&](std::vector<uint8_t>& d) {
			d = make_form(c, s_parent, false, true);
			// The parent has 301 slots, so 300 is the last valid index and 301 the first one past
			// the list. The byte replaced is the first index, directly behind the one-byte count.
			splice(d, l.header + l.mtx + 1, 1, varint_bytes(s_parent->m_transactions.size()));
		}, true },
		{ "compact with an unknown parent", 317, [&](std::vector<uint8_t>& d) {
			d = make_form(c, s_parent, false, true);
			// The parent id lies 96 bytes into the side part. With one bit changed it names a
			// share that the chain doesn't hold, so the indices have no list to refer to.
			const size_t parent_pos = d.size() - c.serialize_side_part().size() + 96;
			d[parent_pos] ^= 1;
		}, true },
		{ "six uncles", 351, [&](std::vector<uint8_t>& d) { d[uncles_pos] = 6; } },
		{ "side-chain height 31556952001", 366, [&](std::vector<uint8_t>& d) {
			splice(d, sidechain_height_pos, varint_size(c.m_sidechainHeight), varint_bytes(31556952001ULL));
		} },
		{ "one byte after the side-chain extra", 463, [](std::vector<uint8_t>& d) { d.push_back(0); } },
		{ "transaction public key not from the seed", 395, [&](std::vector<uint8_t>& d) { d[l.extra + 1] ^= 1; } },
		{ "wallet key not a point", 305, [&](std::vector<uint8_t>& d) {
			// y = 2 has no x on the curve
			memset(d.data() + l.side, 0, 32);
			d[l.side] = 2;
		} },
	};

	const std::vector<uint8_t> full = full_form(c);
	for (const Case& t : cases) {
		// Each case begins with the undamaged full form; those that need a pruned or compact form
		// replace it as a whole.
		std::vector<uint8_t> d = full;
		t.mutate(d);
		EXPECT_EQ(parse(d, t.compact, t.pruned_allowed), t.code) << t.name;
	}

	// A null pointer gives the same code as oversized data although the size of 10 is fine,
	// whereas empty data gives 64.
	EXPECT_EQ(s_child->deserialize(nullptr, 10, *s_env->chain, false, false), 31u) << "no data";
	const std::vector<uint8_t> empty;
	EXPECT_EQ(s_child->deserialize(empty.data(), empty.size(), *s_env->chain, false, false), 64u) << "empty vector";
}

// Mutations made on the record and written again: the reader must reject what the writer would happily write.
TEST_F(PoolBlockReader, RecordMutationsHitTheirCodes)
{
	struct Case
	{
		const char* name;
		uint32_t code;
		std::function<void(PoolBlock&)> mutate;
		// By default the id and root are computed again after the change, so the share is
		// consistent apart from the rule under test. Cases that set the root themselves turn this
		// off, since it would overwrite their root.
		bool rehash = true;
	};

	const std::vector<Case> cases = {
		{ "merge-mining proof of another consensus ID", 536, [](PoolBlock& b) {
			// Two aux chains: the root is built with the slot the other chain would use.
			b.m_mergeMiningData = 1 << 3;
			// One proof hash is what a tree of two leaves needs: the neighbour of this chain's
			// leaf.
			b.m_mergeMiningProof = { counting(3) };
			const uint32_t slot = get_aux_slot(s_env->chain->consensus_hash(), 0, 2);
			const std::vector<uint8_t>& cid = s_env->chain->consensus_id();
			// The proof and merge-mining data are set first, then the id is calculated, and the
			// root is built from it last. A root made from an earlier id would fail for the wrong
			// reason.
			b.m_sidechainId = b.calculate_sidechain_id(cid.data(), cid.size());
			// With two chains the slot is 0 or 1, so 1 - slot is always the wrong one. The next
			// case differs only in using the right slot, and it must pass.
			b.m_mergeMiningRoot = merkle_root_from_proof(b.m_sidechainId, b.m_mergeMiningProof, 1 - slot, 2);
		}, false },
		{ "merge-mining proof of this consensus ID", 0, [](PoolBlock& b) {
			b.m_mergeMiningData = 1 << 3;
			b.m_mergeMiningProof = { counting(3) };
			const uint32_t slot = get_aux_slot(s_env->chain->consensus_hash(), 0, 2);
			const std::vector<uint8_t>& cid = s_env->chain->consensus_id();
			b.m_sidechainId = b.calculate_sidechain_id(cid.data(), cid.size());
			b.m_mergeMiningRoot = merkle_root_from_proof(b.m_sidechainId, b.m_mergeMiningProof, slot, 2);
		}, false },
		{ "merge-mining root not the id", 536, [](PoolBlock& b) { b.m_mergeMiningRoot.h[0] ^= 1; }, false },
		{ "nine proof hashes", 409, [](PoolBlock& b) { b.m_mergeMiningProof.assign(9, counting(1)); } },
		{ "cumulative difficulty below difficulty", 389, [](PoolBlock& b) { b.m_cumulativeDifficulty = b.m_difficulty - difficulty_type(1, 0); } },
		{ "cumulative difficulty above the bound", 383, [](PoolBlock& b) { b.m_cumulativeDifficulty = MAX_CUMULATIVE_DIFFICULTY + 1; } },
		{ "cumulative difficulty at the bound", 0, [](PoolBlock& b) { b.m_cumulativeDifficulty = MAX_CUMULATIVE_DIFFICULTY; } },
		{ "empty auxiliary entry", 0, [](PoolBlock& b) { b.m_auxData[counting(7)] = {}; } },
		{ "auxiliary entries ordered by byte 0", 0, [](PoolBlock& b) {
			hash k1, k2;
			k1.h[0] = 1;
			k2.h[0] = 2;
			// The larger key is inserted first on purpose: the map sorts the keys, so the writer
			// puts out k1 before k2 and the reader accepts them.
			b.m_auxData[k2] = { 2 };
			b.m_auxData[k1] = { 1 };
		} },
		{ "declared difficulty not the parent's next", 376, [](PoolBlock& b) { b.m_difficulty += 1; } },
		{ "extra nonce size 8", 0, [](PoolBlock& b) { b.m_extraNonceSize = 8; } },
	};

	for (const Case& t : cases) {
		PoolBlock b = *s_child;
		t.mutate(b);
		if (t.rehash) {
			rehash(b);
		}
		EXPECT_EQ(parse(full_form(b), false, false), t.code) << t.name;
	}
}

TEST_F(PoolBlockReader, AuxEntriesOutOfOrderAreRejected)
{
	// Two entries written with the second key equal to, then below, the first: splice the raw side part.
	PoolBlock b = *s_child;
	// A map can hold neither a key twice nor keys in falling order, so one entry is written
	// normally and the second is added to the bytes by hand.
	hash k1, k2;
	k1.h[0] = 2;
	k2.h[0] = 1;
	b.m_auxData[k1] = { 9 };
	rehash(b);
	std::vector<uint8_t> d = full_form(b);
	// Counted from the end: 16 bytes of side-chain extra, one entry of key, length and a payload
	// byte (34 bytes), then the count byte itself, so it is 51 bytes before the end.
	const size_t count_pos = d.size() - 16 - (32 + 1 + 1) - 1;
	ASSERT_EQ(d[count_pos], 1);
	// The count is raised first, otherwise the added entry would be read as part of what follows
	// it.
	d[count_pos] = 2;

	std::vector<uint8_t> same = d;
	same.insert(same.end() - 16, k1.h, k1.h + 32);
	// The second insert again goes 16 bytes before the new end, so length 1 and payload 9 land
	// right behind the key just added.
	same.insert(same.end() - 16, { 1, 9 });
	EXPECT_EQ(parse(same, false, false), 435u) << "duplicate key";

	std::vector<uint8_t> lower = d;
	lower.insert(lower.end() - 16, k2.h, k2.h + 32);
	lower.insert(lower.end() - 16, { 1, 9 });
	// The stored root no longer fits the longer data in either case. The code is still that of the
	// key order, so the order is tested before the root.
	EXPECT_EQ(parse(lower, false, false), 435u) << "descending keys";
}

TEST_F(PoolBlockReader, PrunedShareOfUnknownWindowFails)
{
	// The child of an unknown parent has no PPLNS window, so its pruned form cannot be rebuilt.
	PoolBlock b = *s_child;
	b.m_parent.h[0] ^= 1;
	// The id is made valid again for the changed parent, so the missing window is the only reason
	// left to fail.
	rehash(b);
	// The same share gives two results: the pruned form needs the window to rebuild its outputs,
	// while the full form brings the outputs with it and is accepted although its parent is
	// unknown.
	EXPECT_EQ(parse(make_form(b, nullptr, true, false), false, true), 467u);
	EXPECT_EQ(parse(full_form(b), false, false), 0u) << "the full form needs no window";
}

TEST_F(PoolBlockReader, RandomDamageNeverCrashes)
{
	const std::vector<std::vector<uint8_t>> blobs = {
		full_form(*s_child),
		make_form(*s_child, s_parent, false, true),
		full_form(*s_genesis),
	};
	// These flags run parallel to the blobs above: only the second one is in the compact form and
	// must be parsed as such.
	const bool compact[] = { false, true, false };

	uint64_t x = 0x9E3779B97F4A7C15ULL;
	// A xorshift generator with a fixed non-zero start gives the same damage on every run, so a
	// failure can be repeated. A state of zero would never leave zero.
	auto next = [&x]() { x ^= x >> 12; x ^= x << 25; x ^= x >> 27; return x * 0x2545F4914F6CDD1DULL; };

	std::map<uint32_t, uint64_t> codes;
	PoolBlock b;
	for (int i = 0; i < 100000; ++i) {
		const size_t k = i % 3;
		std::vector<uint8_t> d = blobs[k];
		const uint64_t r = next();
		// The lowest bit chooses between cutting the data short and changing bytes, so about half
		// the rounds do each.
		if (r & 1) {
			// The remainder is always below the old size, so the result is really shorter and may
			// be empty.
			d.resize(static_cast<size_t>((r >> 8) % d.size()));
		}
		else {
			const int flips = 1 + static_cast<int>((r >> 1) & 3);
			for (int j = 0; j < flips; ++j) {
				const uint64_t q = next();
				// The value is between 1 and 255 and never 0, so each hit changes its byte; only a
				// second hit on the same byte could undo it.
				d[static_cast<size_t>(q % d.size())] ^= static_cast<uint8_t>(1 + ((q >> 32) % 255));
			}
		}
		// One record is used for all rounds, so whatever a failed parse leaves behind meets the
		// next input. Counting by code shows how many different checks were reached.
		++codes[b.deserialize(d.data(), d.size(), *s_env->chain, compact[k], true)];
	}
	// Without this the test could pass while nearly all damage was refused by the first few checks
	// and the deeper code never ran.
	EXPECT_GT(codes.size(), 20u) << "damage should reach many different checks";
	EXPECT_EQ(codes.count(541), 0u);
}

} // namespace
} // namespace quorix

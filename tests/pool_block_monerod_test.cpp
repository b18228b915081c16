// Outside check of the share's main-chain part against a real Monero daemon (regtest, loopback, started and stopped
// here): blocks the daemon mined, and a share's main part submitted as a Monero block, must give the daemon's miner
// transaction id, block id and PoW hash.
#include "pool_block.h"

#include "crypto.h"
#include "keccak.h"
#include "merkle.h"
#include "pow_hash.h"
#include "support/monerod_process.h"
#include "support/light_hasher.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <randomx.h>
#include <rapidjson/document.h>

#include <string>

namespace quorix {
using test::from_hex_vec;
using test::H;

namespace {

using test::MonerodProcess;

// A reply that doesn't parse or has no "result" is recorded with the reply body and the daemon's
// last output, then false is returned. ADD_FAILURE doesn't stop the test, so callers wrap the call
// in ASSERT_TRUE before they read doc["result"].
bool rpc(const MonerodProcess& d, const char* method, const std::string& params, rapidjson::Document& doc)
{
	const std::string body = d.json_rpc(method, params);
	doc.Parse(body.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result")) {
		ADD_FAILURE() << method << " failed: " << body << "\n" << d.output_tail();
		return false;
	}
	return true;
}

using test::LightHasher;

// Header and miner-transaction lengths of a Monero block with a version-2 miner transaction.
bool split_monero_block(const std::vector<uint8_t>& blob, size_t& header_size, size_t& miner_tx_size, std::vector<hash>& txs)
{
	const uint8_t* p = blob.data();
	const uint8_t* e = p + blob.size();
	uint64_t v, n;
	// The two version bytes are skipped without being read, so their presence is checked before
	// the pointer moves.
	if (blob.size() < 2) return false;
	p += 2;
	// After the timestamp varint come 36 bytes: the 32-byte previous block id and the 4-byte
	// nonce. The header ends there.
	if (!(p = read_varint(p, e, v)) || (e - p < 36)) return false;
	p += 36;
	header_size = static_cast<size_t>(p - blob.data());
	const uint8_t* tx = p;
	if ((e - p < 1) || (*p++ != 2)) return false;
	if (!(p = read_varint(p, e, v))) return false;
	// A miner transaction has one input, and its type byte is 0xFF; anything else is refused.
	if ((e - p < 2) || (*p++ != 1) || (*p++ != 0xFF)) return false;
	if (!(p = read_varint(p, e, v))) return false;
	if (!(p = read_varint(p, e, n))) return false;
	for (uint64_t i = 0; i < n; ++i) {
		// An output is its amount varint followed by 34 bytes: type 3, a 32-byte one-time key and
		// a one-byte view tag.
		if (!(p = read_varint(p, e, v)) || (e - p < 34) || (*p != 3)) return false;
		p += 34;
	}
	if (!(p = read_varint(p, e, v)) || (static_cast<uint64_t>(e - p) < v + 1)) return false;
	p += v;
	// The ring-signature type must be 0. It is consumed before the size is taken, so it counts as
	// part of the miner transaction.
	if (*p++ != 0) return false;
	miner_tx_size = static_cast<size_t>(p - tx);
	// What remains must be just the listed ids: with n = 2 there must be 64 bytes left, and 65 are
	// refused.
	if (!(p = read_varint(p, e, n)) || (static_cast<uint64_t>(e - p) != n * 32)) return false;
	txs.resize(n);
	for (hash& h : txs) {
		memcpy(h.h, p, 32);
		p += 32;
	}
	return true;
}

// A Monero block id is Keccak over the hashing blob with its own length in front as a varint,
// while the PoW hash takes the blob without that prefix. A 43-byte header gives a blob of 43 + 32
// + 1 = 76 bytes, so the prefix is the single byte 0x4C.
hash block_id(const std::vector<uint8_t>& hashing_blob)
{
	std::vector<uint8_t> buf;
	write_varint(hashing_blob.size(), buf);
	buf.insert(buf.end(), hashing_blob.begin(), hashing_blob.end());
	return keccak_256(buf.data(), buf.size());
}

// Each test gets its own daemon, so blocks mined in one test don't shift the heights in another.
// TearDown also runs when SetUp fails, so stop() is called after a failed start too.
class PoolBlockMonerod : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_daemon.start()) << m_daemon.last_error();
	}

	void TearDown() override { m_daemon.stop(); }

	// The daemon's header at a height, with its PoW hash filled in.
	bool header(uint64_t height, rapidjson::Document& doc)
	{
		return rpc(m_daemon, "get_block_header_by_height",
			R"({"height":)" + std::to_string(height) + R"(,"fill_pow_hash":true})", doc);
	}

	MonerodProcess m_daemon;
};

TEST_F(PoolBlockMonerod, DaemonBlocksGiveTheDaemonsIds)
{
	ASSERT_TRUE(m_daemon.generate_blocks(5));

	rapidjson::Document genesis;
	ASSERT_TRUE(header(0, genesis));
	// RandomX blocks at these low heights use the genesis block's id as their seed hash.
	const hash seed = H(genesis["result"]["block_header"]["hash"].GetString());

	LightHasher hasher;
	for (uint64_t height = 1; height <= 5; ++height) {
		rapidjson::Document block, hdr;
		ASSERT_TRUE(rpc(m_daemon, "get_block", R"({"height":)" + std::to_string(height) + "}", block));
		ASSERT_TRUE(header(height, hdr));
		const auto& h = hdr["result"]["block_header"];

		const std::vector<uint8_t> blob = from_hex_vec(block["result"]["blob"].GetString());
		size_t header_size = 0, miner_tx_size = 0;
		// Slot 0 is kept for the miner transaction's id, which must be the first leaf of the
		// merkle tree; the other ids are appended behind it.
		std::vector<hash> ids(1);
		std::vector<hash> txs;
		ASSERT_TRUE(split_monero_block(blob, header_size, miner_tx_size, txs)) << height;
		ids[0] = calculate_miner_tx_id(blob.data() + header_size, miner_tx_size);
		ids.insert(ids.end(), txs.begin(), txs.end());
		EXPECT_EQ(to_hex(ids[0]), h["miner_tx_hash"].GetString()) << height;

		// The hashing blob is the header, the merkle root and the number of transactions, with the
		// miner transaction counted. Both the block id and the PoW hash below are taken from it.
		std::vector<uint8_t> hashing_blob(blob.begin(), blob.begin() + header_size);
		const hash root = merkle_root(ids);
		hashing_blob.insert(hashing_blob.end(), root.h, root.h + 32);
		write_varint(ids.size(), hashing_blob);
		EXPECT_EQ(to_hex(block_id(hashing_blob)), h["hash"].GetString()) << height;

		hash pow;
		ASSERT_TRUE(hasher.calculate(hashing_blob.data(), hashing_blob.size(), height, seed, pow, true, 1));
		EXPECT_EQ(to_hex(pow), h["pow_hash"].GetString()) << height;
	}
}

// The template supplies only the versions, timestamp, previous id, height and reward. The outputs
// and extra fields are built here, so the daemon judges bytes written by serialize_main_part and
// not its own template.
TEST_F(PoolBlockMonerod, ShareMainPartIsAcceptedAsMoneroBlock)
{
	ASSERT_TRUE(m_daemon.generate_blocks(3));

	rapidjson::Document tmpl;
	ASSERT_TRUE(rpc(m_daemon, "get_block_template",
		std::string(R"({"wallet_address":")") + MonerodProcess::wallet_address() + R"(","reserve_size":8})", tmpl));
	const auto& t = tmpl["result"];
	const uint64_t height = t["height"].GetUint64();
	const uint64_t reward = t["expected_reward"].GetUint64();
	const std::vector<uint8_t> template_blob = from_hex_vec(t["blocktemplate_blob"].GetString());

	PoolBlock b;
	b.m_majorVersion = template_blob[0];
	b.m_minorVersion = template_blob[1];
	ASSERT_TRUE(read_varint(template_blob.data() + 2, template_blob.data() + template_blob.size(), b.m_timestamp));
	b.m_prevId = H(t["prev_hash"].GetString());
	b.m_nonce = 0x12345678;
	b.m_mainchainHeight = height;

	// Three outputs to real one-time keys, paying exactly the block reward
	hash tx_key_seed;
	tx_key_seed.h[0] = 7;
	generate_tx_keys(b.m_txPubKey, b.m_txSecretKey, tx_key_seed, b.m_prevId);
	// A reward of 100 would split into 50, 33 and 17: the last amount takes what the two divisions
	// round away, so the sum stays exact.
	const uint64_t amounts[3] = { reward / 2, reward / 3, reward - reward / 2 - reward / 3 };
	for (uint64_t i = 0; i < 3; ++i) {
		hash spend_sec, spend_pub, view_sec, view_pub, derivation, key;
		// The other 31 bytes are zero, so the secret keys are the small scalars 10 to 12 for
		// spending and 20 to 22 for viewing.
		spend_sec.h[0] = static_cast<uint8_t>(10 + i);
		view_sec.h[0] = static_cast<uint8_t>(20 + i);
		secret_key_to_public_key(spend_sec, spend_pub);
		secret_key_to_public_key(view_sec, view_pub);
		ASSERT_TRUE(generate_key_derivation(view_pub, b.m_txSecretKey, derivation));
		// The output index goes into both the one-time key and the view tag, so it must equal the
		// position at which the key is pushed.
		ASSERT_TRUE(derive_public_key(derivation, i, spend_pub, key));
		b.m_outputKeys.push_back(key);
		// The amount sits in the low 56 bits and the view tag in the top 8 bits of the same word.
		b.m_outputAmounts.push_back(amounts[i] | (static_cast<uint64_t>(derive_view_tag(derivation, i)) << 56));
	}

	b.m_extraNonceSize = 8;
	b.m_extraNonce = 0xCAFEBABE;
	b.m_mergeMiningDataSize = 1;
	b.m_mergeMiningData = 0;
	b.m_mergeMiningRoot.h[0] = 0x42;
	// The single slot stands for the miner transaction and stays zero until get_pow_hash fills it
	// in.
	b.m_transactions.resize(1);

	const std::vector<uint8_t> main_part = b.serialize_main_part();
	ASSERT_FALSE(main_part.empty());

	rapidjson::Document submit;
	ASSERT_TRUE(rpc(m_daemon, "submit_block", "[\"" + to_hex(main_part.data(), main_part.size()) + "\"]", submit));
	ASSERT_TRUE(submit["result"].HasMember("status"));
	EXPECT_STREQ(submit["result"]["status"].GetString(), "OK");

	rapidjson::Document genesis, hdr;
	ASSERT_TRUE(header(0, genesis));
	const hash seed = H(genesis["result"]["block_header"]["hash"].GetString());
	// This lookup fails if the submitted block was not taken into the chain at that height, even
	// where the submit call returned a status.
	ASSERT_TRUE(header(height, hdr)) << "the share's block did not become the tip";
	const auto& h = hdr["result"]["block_header"];

	LightHasher hasher;
	hash pow;
	// This call must come before the comparisons: it writes the miner transaction id into slot 0
	// and builds m_hashingBlob, and both are read next.
	ASSERT_TRUE(b.get_pow_hash(&hasher, height, seed, pow));
	EXPECT_EQ(to_hex(b.m_transactions[0]), h["miner_tx_hash"].GetString());
	EXPECT_EQ(to_hex(block_id(b.m_hashingBlob)), h["hash"].GetString());
	EXPECT_EQ(to_hex(pow), h["pow_hash"].GetString());
	// Reward and nonce come back from the daemon's own decoding, which shows that the amounts and
	// the nonce were read as they were meant.
	EXPECT_EQ(h["reward"].GetUint64(), reward);
	EXPECT_EQ(h["nonce"].GetUint64(), 0x12345678u);
}

} // namespace
} // namespace quorix

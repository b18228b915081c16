// Blocks built from our templates, submitted to a real regtest monerod (fixed difficulty 1): the daemon must take
// them byte for byte, and its block id and proof of work must be those of our hashing blob.
#include "block_template.h"
#include "daemon_records.h"
#include "keccak.h"
#include "key_cache.h"
#include "mempool.h"
#include "merkle.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "support/hex.h"
#include "support/light_hasher.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>

namespace quorix {
namespace {

class BlockTemplateMonerod : public ::testing::Test
{
protected:
	void SetUp() override
	{
		curl_global_init(CURL_GLOBAL_ALL);
		create_key_derivation_cache();
		ASSERT_TRUE(m_daemon.start()) << m_daemon.last_error();
		ASSERT_TRUE(m_daemon.generate_blocks(3)) << m_daemon.output_tail();
	}

	void TearDown() override
	{
		m_daemon.stop();
		destroy_key_derivation_cache();
		curl_global_cleanup();
	}

	bool result_of(const std::string& method, const std::string& params, rapidjson::Document& doc)
	{
		const std::string reply = m_daemon.json_rpc(method, params);
		doc.Parse(reply.c_str());
		if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result") || !doc["result"].IsObject()) {
			ADD_FAILURE() << method << ": " << reply;
			return false;
		}
		return true;
	}

	uint64_t height()
	{
		rapidjson::Document doc;
		return result_of("get_block_count", "{}", doc) ? doc["result"]["count"].GetUint64() : 0;
	}

	// Builds a template from the daemon's miner data, fills in one job and submits the block; checks that the
	// daemon's new tip is our block with our hashing blob.
	void mine_one(BlockTemplate& tpl, Mempool& mempool, const Params& params, uint32_t nonce, uint32_t extra_nonce,
		size_t expected_txs, const std::vector<AuxChainData>& aux = {}, uint32_t aux_nonce = 0)
	{
		const std::string reply = m_daemon.json_rpc("get_miner_data");
		MinerData data;
		ASSERT_EQ(read_miner_data_reply(reply.data(), reply.size(), data), MinerDataReply::Ok) << reply;
		data.aux_chains = aux;
		data.aux_nonce = aux_nonce;
		mempool.swap_backlog(data.tx_backlog, 0);
		tpl.update(data, mempool, params);

		uint32_t id;
		{
			ReadLock lock(tpl.lock());
			id = tpl.template_id();
			ASSERT_EQ(tpl.height(), data.height);
			ASSERT_EQ(tpl.tx_count(), expected_txs);
		}

		size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
		hash root;
		std::vector<uint8_t> blob = tpl.get_block_template_blob(id, extra_nonce, nonce_offset, extra_nonce_offset, root_offset, root);
		ASSERT_FALSE(blob.empty());
		for (int i = 0; i < 4; ++i) {
			blob[nonce_offset + i] = static_cast<uint8_t>(nonce >> (i * 8));
			blob[extra_nonce_offset + i] = static_cast<uint8_t>(extra_nonce >> (i * 8));
		}
		memcpy(blob.data() + root_offset, root.h, HASH_SIZE);

		uint8_t buf[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		uint64_t h = 0, hashing_nonce_offset = 0;
		difficulty_type diff, aux_diff, side_diff;
		hash seed;
		const uint32_t size = tpl.get_hashing_blob(id, extra_nonce, buf, h, diff, aux_diff, side_diff, seed, hashing_nonce_offset);
		ASSERT_GE(size, 76u);
		ASSERT_EQ(hashing_nonce_offset, nonce_offset);
		for (int i = 0; i < 4; ++i) {
			buf[nonce_offset + i] = static_cast<uint8_t>(nonce >> (i * 8));
		}
		const std::vector<uint8_t> hashing_blob(buf, buf + size);

		const uint64_t before = height();
		rapidjson::Document doc;
		ASSERT_TRUE(result_of("submit_block", "[\"" + to_hex(blob.data(), blob.size()) + "\"]", doc));
		EXPECT_STREQ(doc["result"]["status"].GetString(), "OK");
		ASSERT_EQ(height(), before + 1) << m_daemon.output_tail();

		// Block id: Keccak of varint(size) then the hashing blob.
		std::vector<uint8_t> id_input;
		write_varint(hashing_blob.size(), id_input);
		id_input.insert(id_input.end(), hashing_blob.begin(), hashing_blob.end());
		const hash block_id = keccak_256(id_input.data(), id_input.size());

		ASSERT_TRUE(result_of("get_block_header_by_height", "{\"height\":" + std::to_string(data.height) + ",\"fill_pow_hash\":true}", doc));
		const rapidjson::Value& header = doc["result"]["block_header"];
		EXPECT_EQ(header["hash"].GetString(), to_hex(block_id));
		EXPECT_EQ(header["nonce"].GetUint64(), nonce);
		EXPECT_EQ(header["num_txes"].GetUint64(), expected_txs);

		hash pow;
		ASSERT_TRUE(m_hasher.calculate(hashing_blob.data(), hashing_blob.size(), data.height, seed, pow, true, 0));
		EXPECT_EQ(header["pow_hash"].GetString(), to_hex(pow));
	}

	test::MonerodProcess m_daemon;
	test::LightHasher m_hasher;
};

TEST_F(BlockTemplateMonerod, TenBlocksInARowAreAccepted)
{
	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	for (uint32_t i = 0; i < 10; ++i) {
		SCOPED_TRACE(i);
		mine_one(tpl, mempool, sc.host.m_params, 0x10000000u * i + 7, 0xFFFFFFF0u + i, 0);
		if (HasFatalFailure()) {
			return;
		}
	}
}

// With aux chains the root written into the block is the merge-mining tree's, and a tag of several bytes moves it.
TEST_F(BlockTemplateMonerod, BlockWithMergeMiningTreeIsAccepted)
{
	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;

	std::vector<AuxChainData> aux;
	for (uint64_t i = 0; i < 3; ++i) {
		aux.push_back(AuxChainData{ keccak_256(&i, sizeof(i)), keccak_256(&aux, i + 1), difficulty_type(100 + i, 0) });
	}
	// An aux nonce at 1000 or more gives a three-byte tag; the first one there under which no two leaves share a slot.
	uint32_t aux_nonce = 1000;
	for (;; ++aux_nonce) {
		std::vector<uint32_t> slots{ get_aux_slot(sc.chain->consensus_hash(), aux_nonce, 4) };
		for (const AuxChainData& c : aux) {
			slots.push_back(get_aux_slot(c.chain_id, aux_nonce, 4));
		}
		std::sort(slots.begin(), slots.end());
		if (std::unique(slots.begin(), slots.end()) == slots.end()) {
			break;
		}
	}

	mine_one(tpl, mempool, sc.host.m_params, 1, 2, 0, aux, aux_nonce);

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.pool_block().m_mergeMiningDataSize, 3u);
	EXPECT_EQ(tpl.aux_difficulty(), difficulty_type(100, 0));
	EXPECT_NE(tpl.merge_mining_root(tpl.calc_sidechain_hash(2)), tpl.calc_sidechain_hash(2));
}

} // namespace
} // namespace quorix

// Daemon records against a real regtest monerod: a block header reply and a block template from its miner data.
#include "block_template.h"
#include "daemon_records.h"
#include "key_cache.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "support/hex.h"
#include "support/monerod_fixture.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

namespace quorix {
namespace {

class DaemonRecordsMonerod : public test::MonerodFixture
{
protected:
	// A member of the daemon's reply, read with rapidjson directly.
	static bool result_member(const std::string& reply, rapidjson::Document& doc)
	{
		doc.Parse(reply.c_str());
		return !doc.HasParseError() && doc.IsObject() && doc.HasMember("result");
	}
};

TEST_F(DaemonRecordsMonerod, BlockHeaderByHeight)
{
	Params params;
	params.m_wallet = test::make_test_wallet(0).wallet;
	quorix node(params);

	const std::string reply = m_daemon.json_rpc("get_block_header_by_height", R"({"height":1})");
	ASSERT_FALSE(reply.empty());

	ChainMain c;
	ASSERT_TRUE(node.parse_block_header(reply.data(), reply.size(), c)) << reply;
	EXPECT_EQ(c.height, 1u);
	EXPECT_EQ(c.difficulty, difficulty_type(1, 0)) << "the daemon runs at fixed difficulty 1";
	// The emission at 17592186044415 coins generated (the genesis reward).
	EXPECT_EQ(c.reward, 35184338534400ULL);
	EXPECT_GT(c.timestamp, 1600000000u);

	// The id as another call of the daemon reports it.
	const std::string hash_reply = m_daemon.json_rpc("on_get_block_hash", "[1]");
	rapidjson::Document doc;
	ASSERT_TRUE(result_member(hash_reply, doc)) << hash_reply;
	ASSERT_TRUE(doc["result"].IsString());
	EXPECT_EQ(to_hex(c.id), doc["result"].GetString());

	ChainMain stored;
	ASSERT_TRUE(node.get_chain_main_by_hash(c.id, stored));
	EXPECT_EQ(stored.height, 1u);

	// A height the daemon does not have gives an error reply, not a record.
	const std::string missing = m_daemon.json_rpc("get_block_header_by_height", R"({"height":100000})");
	EXPECT_FALSE(node.parse_block_header(missing.data(), missing.size(), c)) << missing;
}

TEST_F(DaemonRecordsMonerod, TemplateFromMinerData)
{
	const std::string reply = m_daemon.json_rpc("get_miner_data");
	MinerData data;
	ASSERT_EQ(read_miner_data_reply(reply.data(), reply.size(), data), MinerDataReply::Ok) << reply;
	EXPECT_EQ(data.height, 4u);

	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	mempool.swap_backlog(data.tx_backlog);
	tpl.update(data, mempool, sc.host.m_params);

	// The daemon's own template for the same height: its reward and previous block.
	const std::string gbt = m_daemon.json_rpc("get_block_template",
		std::string(R"({"wallet_address":")") + test::MonerodProcess::wallet_address() + R"(","reserve_size":60})");
	rapidjson::Document doc;
	ASSERT_TRUE(result_member(gbt, doc)) << gbt;
	const rapidjson::Value& r = doc["result"];
	ASSERT_TRUE(r.HasMember("expected_reward") && r["expected_reward"].IsUint64()) << gbt;

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.template_id(), 1u);
	EXPECT_EQ(tpl.height(), r["height"].GetUint64());
	EXPECT_EQ(tpl.final_reward(), r["expected_reward"].GetUint64());
	EXPECT_EQ(to_hex(tpl.prev_id()), r["prev_hash"].GetString());
	EXPECT_EQ(tpl.tx_count(), 0u);
	const std::vector<uint8_t>& blob = tpl.template_blob();
	ASSERT_FALSE(blob.empty());
	EXPECT_EQ(blob[0], data.major_version);
	EXPECT_EQ(blob[1], 16);
	EXPECT_EQ(blob.back(), 0) << "no transactions";
}

} // namespace
} // namespace quorix

// The built-in miner against a real regtest monerod (difficulty 1): over a template built from the daemon's miner
// data it finds a share that the side chain takes and a Monero block that the daemon accepts.
#include "miner.h"

#include "block_template.h"
#include "daemon_records.h"
#include "key_cache.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/light_hasher.h"
#include "support/miner_threads.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <randomx.h>
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace quorix {
namespace {

// A light RandomX cache for one seed, handed to the miner's workers.
class CacheHasher : public RandomX_Hasher_Base
{
public:
	explicit CacheHasher(const hash& seed)
	{
		m_cache = randomx_alloc_cache(randomx_get_flags());
		if (m_cache) randomx_init_cache(m_cache, seed.h, HASH_SIZE);
	}
	~CacheHasher() override
	{
		if (m_cache) randomx_release_cache(m_cache);
	}
	randomx_cache* cache() const override { return m_cache; }
	uint32_t seed_counter() const override { return 1; }
	bool calculate(const void*, size_t, uint64_t, const hash&, hash&, bool, uint32_t) override { return false; }

private:
	randomx_cache* m_cache = nullptr;
};

// The node as the miner sees it: shares go into the template (and so into the side chain), blocks are recorded for
// the test to build and submit.
class Node : public MinerHost
{
public:
	Node(RandomX_Hasher_Base* hasher, BlockTemplate& tpl) : m_hasher(hasher), m_tpl(tpl) {}

	RandomX_Hasher_Base* hasher() const override { return m_hasher; }
	bool stopped() const override { return false; }
	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource&) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (!m_block) {
			m_block = true;
			m_blockFound = { template_id, nonce, extra_nonce };
		}
		m_cv.notify_all();
	}
	void submit_aux_block_async(const std::vector<AuxBlockSolution>&) override {}
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override
	{
		const bool ok = m_tpl.submit_sidechain_block(template_id, nonce, extra_nonce);
		std::lock_guard<std::mutex> lock(m_lock);
		m_sharesAccepted += ok ? 1 : 0;
		m_cv.notify_all();
		return ok;
	}
	double tip_reward_share() const override { return 0.0; }
	bool local_api_enabled() const override { return false; }
	void set_local_api(const char*, const std::string&) override {}

	struct Found { uint32_t template_id, nonce, extra_nonce; };

	RandomX_Hasher_Base* m_hasher;
	BlockTemplate& m_tpl;
	std::mutex m_lock;
	std::condition_variable m_cv;
	bool m_block = false;
	Found m_blockFound{};
	uint32_t m_sharesAccepted = 0;
};

TEST(MinerMonerod, FindsAShareAndABlockTheDaemonAccepts)
{
	curl_global_init(CURL_GLOBAL_ALL);
	create_key_derivation_cache();
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3)) << daemon.output_tail();

	// A test side chain whose difficulty floor is 1, so that every hash is a share as well.
	test::TestHost host;
	test::TempConfigFile config("{\"name\":\"miner-test\",\"pplns_window\":60,\"block_time\":10,\"min_diff\":1}");
	host.m_params.m_sidechainConfig = config.path();
	SideChain chain(&host, NetworkType::Testnet);

	const std::string reply = daemon.json_rpc("get_miner_data");
	MinerData data;
	ASSERT_EQ(read_miner_data_reply(reply.data(), reply.size(), data), MinerDataReply::Ok) << reply;
	ASSERT_EQ(data.difficulty, difficulty_type(1, 0));

	BlockTemplate tpl(&chain, &host.m_hasher);
	Mempool mempool;
	tpl.update(data, mempool, host.m_params);

	CacheHasher hasher(data.seed_hash);
	ASSERT_TRUE(hasher.cache());
	Node node(&hasher, tpl);

	{
		Miner miner(&node, tpl, 2);
		ASSERT_TRUE(test::miner_workers_at_normal_priority(2));
		std::unique_lock<std::mutex> lock(node.m_lock);
		ASSERT_TRUE(node.m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return node.m_block && (node.m_sharesAccepted > 0); }))
			<< "block " << node.m_block << ", shares " << node.m_sharesAccepted;
		lock.unlock();
		EXPECT_GE(miner.m_sharesFound.load(), 1u);
	}

	// The found block, as the node would build it.
	const Node::Found f = node.m_blockFound;
	size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
	hash root;
	std::vector<uint8_t> blob = tpl.get_block_template_blob(f.template_id, f.extra_nonce, nonce_offset, extra_nonce_offset, root_offset, root);
	ASSERT_FALSE(blob.empty());
	memcpy(blob.data() + nonce_offset, &f.nonce, 4);
	memcpy(blob.data() + extra_nonce_offset, &f.extra_nonce, 4);
	memcpy(blob.data() + root_offset, root.h, HASH_SIZE);

	const std::string submit = daemon.json_rpc("submit_block", "[\"" + to_hex(blob.data(), blob.size()) + "\"]");
	rapidjson::Document doc;
	doc.Parse(submit.c_str());
	ASSERT_TRUE(doc.IsObject() && doc.HasMember("result") && doc["result"].IsObject()) << submit;
	EXPECT_STREQ(doc["result"]["status"].GetString(), "OK");

	const std::string header = daemon.json_rpc("get_block_header_by_height", "{\"height\":" + std::to_string(data.height) + "}");
	doc.Parse(header.c_str());
	ASSERT_TRUE(doc.IsObject() && doc.HasMember("result") && doc["result"].IsObject()) << header;
	EXPECT_EQ(doc["result"]["block_header"]["nonce"].GetUint64(), f.nonce);

	daemon.stop();
	destroy_key_derivation_cache();
	curl_global_cleanup();
}

} // namespace
} // namespace quorix

// Merge mining on a real regtest daemon: the node's merge-mining client (created in the second start-up stage) gets
// its job from the chain test server, the template built on the daemon's tip commits to it, the data-API files
// follow the daemon, and an aux solution reaches the chain as a complete Monero block that the daemon accepts.
#include "quorix.h"

#include "block_template.h"
#include "merkle.h"
#include "miner.h"
#include "params.h"
#include "support/hex.h"
#include "support/merge_mining_server.h"
#include "support/monerod_process.h"
#include "support/regtest_node.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <uv.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace quorix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char EMPTY_RANGE_REPLY[] = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":{\"headers\":[],\"status\":\"OK\"}}";
constexpr char CHAIN_ID[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char AUX_HASH[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

std::string hex(const uint8_t* p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

std::string read_file(const std::string& path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Runs the default loop (the node's handles and the data-API writes) until done() holds, for at most 60 s.
bool run_until(const std::function<bool()>& done)
{
	const auto deadline = Clock::now() + std::chrono::seconds(60);
	while (Clock::now() < deadline) {
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		if (done()) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

bool daemon_tip(const test::MonerodProcess& daemon, uint64_t& height, std::string& id)
{
	const std::string reply = daemon.json_rpc("get_last_block_header");
	rapidjson::Document doc;
	doc.Parse(reply.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result")) return false;
	const rapidjson::Value& h = doc["result"]["block_header"];
	height = h["height"].GetUint64();
	id = h["hash"].GetString();
	return true;
}

TEST(NodeAuxMonerod, ChainServerJobIsMergeMinedOnTheDaemonsTip)
{
	curl_global_init(CURL_GLOBAL_ALL);
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3)) << daemon.output_tail();

	test::MergeMiningTestServer server;
	server.set_chain_id(test::H(CHAIN_ID));
	server.set_job(test::H(AUX_HASH), { 0xCA, 0xFE }, 1);

	set_main_thread();
	get_loop_user_data(uv_default_loop(), true);
	test::TempDir dir("aux_monerod");
	test::TempConfigFile chain("{\"name\":\"aux-monerod\",\"pplns_window\":60,\"block_time\":10}");
	Params params = test::regtest_node_params(daemon, dir.path(), chain.path());
	const Params::Host host = params.m_hosts.front();
	params.m_apiPath = dir.file("api");
	ASSERT_EQ(mkdir(params.m_apiPath.c_str(), 0700), 0);
	params.m_localStats = true;
	params.m_mergeMiningHosts = { Params::MergeMiningHost{ server.host(), "tari_wallet_1", std::string() } };

	{
		quorix node(params);
		node.start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 4, 4, host);

		// A new block: the feed's miner data and the client's job both end up in a template on the daemon's tip.
		ASSERT_TRUE(daemon.generate_blocks(1)) << daemon.output_tail();
		uint64_t height = 0;
		std::string tip;
		ASSERT_TRUE(daemon_tip(daemon, height, tip));

		uint32_t template_id = 0;
		ASSERT_TRUE(run_until([&] {
			const BlockTemplate& t = node.block_template();
			{
				ReadLock lock(t.lock());
				if ((t.height() != height + 1) || (t.prev_id() != test::H(tip))) return false;
				template_id = t.template_id();
			}
			const std::vector<AuxChainData> aux = t.get_aux_chains(template_id);
			return (aux.size() == 1) && (aux[0].chain_id == test::H(CHAIN_ID)) && (aux[0].aux_hash == test::H(AUX_HASH));
		})) << "no template on " << tip << " with the chain's job";

		// The data API follows: network stats name the daemon's tip, the local file the client.
		const std::string api = dir.file("api") + "/";
		EXPECT_TRUE(run_until([&] {
			const std::string s = read_file(api + "network/stats");
			return (s.find("\"hash\":\"" + tip + "\",\"height\":" + std::to_string(height) + ",") != std::string::npos) &&
				(read_file(api + "stats_mod").find("\"network\":{\"height\":" + std::to_string(height) + "}") != std::string::npos);
		})) << read_file(api + "network/stats") << "\n" << read_file(api + "stats_mod");
		EXPECT_TRUE(run_until([&] {
			return read_file(api + "local/merge_mining").rfind("{\"chains\":[{\"api\":\"JSON RPC\",\"id\":\"" + std::string(CHAIN_ID) + "\"", 0) == 0;
		})) << read_file(api + "local/merge_mining");
		EXPECT_TRUE(run_until([&] { return read_file(api + "pool/stats").rfind("{\"pool_list\":[\"pplns\"],\"pool_statistics\":{\"hashRate\":", 0) == 0; }))
			<< read_file(api + "pool/stats");

		// Regtest runs at difficulty 1, so any nonce solves the block: the chain gets it, with the proof of its
		// aux hash in the block's merge-mining tree.
		const AuxBlockSolution sol{ test::H(CHAIN_ID), template_id, 0x01020304U, 5 };
		node.submit_aux_block_async({ sol });
		ASSERT_TRUE(run_until([&] { return server.count(test::MergeMiningTestServer::SUBMIT_SOLUTION) >= 1; }));

		const std::string body = server.bodies(test::MergeMiningTestServer::SUBMIT_SOLUTION)[0];
		rapidjson::Document doc;
		doc.Parse(body.c_str());
		ASSERT_TRUE(doc.IsObject() && doc.HasMember("params")) << body;
		const rapidjson::Value& p = doc["params"];
		EXPECT_EQ(std::string(p["aux_blob"].GetString()), "cafe");
		EXPECT_EQ(std::string(p["aux_hash"].GetString()), AUX_HASH);
		const std::vector<uint8_t> blob = test::from_hex_vec(p["blob"].GetString());
		std::vector<hash> proof;
		for (const auto& h : p["merkle_proof"].GetArray()) proof.push_back(test::H(h.GetString()));
		const uint32_t path = p["path"].GetUint();

		// The root the proof leads to is written in the block's miner transaction.
		const MinerData md = node.get_miner_data();
		const hash root = merkle_root_from_proof(test::H(AUX_HASH), proof, get_aux_slot(test::H(CHAIN_ID), md.aux_nonce, 2), 2);
		ASSERT_FALSE(root.empty());
		EXPECT_TRUE(verify_merkle_proof(test::H(AUX_HASH), proof, path, root));
		EXPECT_NE(hex(blob.data(), blob.size()).find(hex(root.h, HASH_SIZE)), std::string::npos);

		// And the daemon takes the very blob the chain got as its next block.
		const std::string reply = daemon.json_rpc("submit_block", "[\"" + hex(blob.data(), blob.size()) + "\"]");
		EXPECT_NE(reply.find("\"status\": \"OK\""), std::string::npos) << reply;
		uint64_t new_height = 0;
		std::string new_tip;
		ASSERT_TRUE(daemon_tip(daemon, new_height, new_tip));
		EXPECT_EQ(new_height, height + 1);

		node.stop();
		run_until([&] { return node.handles_closed(); });
	}
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	delete_loop_user_data(uv_default_loop());
	daemon.stop();
	curl_global_cleanup();
}

} // namespace
} // namespace quorix

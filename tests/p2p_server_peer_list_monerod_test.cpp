// The daemon's peer list from a real regtest daemon: an offline daemon knows no peers and leaves "white_list" out
// of its /get_peer_list answer, which the node reports with its warning and without touching its daemon list. A
// daemon that is not there gives the request-failed warning.
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/monerod_process.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

using namespace quorix;
using namespace quorix::test;

namespace {

const char CHAIN_CONFIG[] = "{\"name\":\"kavinth\",\"password\":\"\",\"block_time\":10,\"min_diff\":1000,\"pplns_window\":2160,\"uncle_penalty\":20}";

struct Node
{
	explicit Node(int rpc_port) : config(CHAIN_CONFIG)
	{
		host.m_params.m_sidechainConfig = config.path();
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(rpc_port);
		host.m_params.m_hosts.push_back(h);
		chain.reset(new SideChain(&host, NetworkType::Mainnet));

		Params p;
		p.m_blockCache = false;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		server.reset(new P2PTestServer(*chain, p, &host));
	}

	TestHost host;
	TempConfigFile config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<P2PTestServer> server;
};

} // namespace

TEST(P2PMonerodPeerList, OfflineDaemonHasNoWhiteList)
{
	curl_global_init(CURL_GLOBAL_ALL);
	{
		MonerodProcess daemon;
		ASSERT_TRUE(daemon.start()) << daemon.last_error();

		Node node(daemon.rpc_port());
		LogCapture log;
		ASSERT_TRUE(node.server->on_loop([&]() { node.server->load_monerod_peer_list(); }));
		EXPECT_TRUE(log.wait_for("/get_peer_list RPC request returned invalid JSON ('white_list' not found)", 30000)) << log.text();
		size_t n = 1;
		node.server->on_loop([&]() { n = node.server->monerod_peer_list().size(); });
		EXPECT_EQ(n, 0u);
		daemon.stop();

		// The same request once the daemon is gone.
		ASSERT_TRUE(node.server->on_loop([&]() { node.server->load_monerod_peer_list(); }));
		EXPECT_TRUE(log.wait_for("/get_peer_list RPC request failed: error ", 30000)) << log.text();
	}
	curl_global_cleanup();
}

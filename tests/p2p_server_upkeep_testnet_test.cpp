// The isolated-node rule off mainnet: a process's network type is fixed by its first side chain, so this suite has
// its own process with a testnet chain.
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace quorix;
using namespace quorix::test;

namespace {

struct UpkeepServer : public P2PTestServer
{
	UpkeepServer(SideChain& side_chain, const Params& params) : P2PTestServer(side_chain, params)
	{
		on_loop([this]() { uv_timer_stop(&m_timer); });
	}
	~UpkeepServer() override { shutdown(); }

	using P2PServer::m_timerTicks;
	using P2PServer::m_monerodPeerList;
};

} // namespace

// No error line and no reload on testnet, on any tick.
TEST(P2PUpkeepTestnet, IsolatedNodeStaysQuiet)
{
	TestHost host;
	TempConfigFile config("{\"name\":\"upkeep-testnet\",\"pplns_window\":60,\"block_time\":10}");
	host.m_params.m_sidechainConfig = config.path();
	SideChain chain(&host, NetworkType::Testnet);

	Params p;
	p.m_blockCache = false;
	p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	UpkeepServer server(chain, p);

	LogCapture log;
	for (uint64_t t : { 10, 20, 30 }) {
		ASSERT_TRUE(server.on_loop([&]() {
			server.m_timerTicks = t;
			server.update_peer_connections();
		}));
	}
	log.stop();
	EXPECT_EQ(log.count("no connections to other quorix nodes"), 0u);
	EXPECT_EQ(log.count("peer list loaded"), 0u);
	EXPECT_FALSE(server.had_good_peer());
}

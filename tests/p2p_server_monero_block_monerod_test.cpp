// Monero block relay between two real regtest daemons: daemon A mines, node A relays the block over a loopback
// P2P connection, node B checks its proof of work with real RandomX (light mode) and submits it to daemon B.
// Both daemons start from the same genesis block, so their chains are identical before the first block.
#include "json_parsers.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/hex.h"
#include "support/light_hasher.h"
#include "support/monerod_process.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

bool rpc(const MonerodProcess& d, const char* method, const std::string& params, rapidjson::Document& doc)
{
	const std::string body = d.json_rpc(method, params);
	if (!json_parse(doc, body.data(), body.size()) || !doc.IsObject() || !doc.HasMember("result")) {
		ADD_FAILURE() << method << " failed: " << body << "\n" << d.output_tail();
		return false;
	}
	return true;
}

uint64_t height_of(const MonerodProcess& d)
{
	rapidjson::Document doc;
	return rpc(d, "get_block_count", "{}", doc) ? doc["result"]["count"].GetUint64() : 0;
}

// The block at height h as a relay payload: the size words of its header and miner transaction, then the blob.
std::vector<uint8_t> relay_payload(const MonerodProcess& d, uint64_t h)
{
	rapidjson::Document doc;
	if (!rpc(d, "get_block", "{\"height\":" + std::to_string(h) + "}", doc)) return {};
	const std::vector<uint8_t> blob = from_hex_vec(doc["result"]["blob"].GetString());
	// Header: three varints (major, minor, timestamp), previous id, nonce. No other transactions on regtest here.
	const uint8_t* p = blob.data();
	const uint8_t* e = p + blob.size();
	for (int i = 0; (i < 3) && p; ++i) {
		uint64_t v;
		p = read_varint(p, e, v);
	}
	if (!p) return {};
	const uint32_t H = static_cast<uint32_t>(p - blob.data()) + 36;
	const uint32_t M = static_cast<uint32_t>(blob.size()) - H - 1;
	EXPECT_EQ(blob.back(), 0) << "block " << h << " has transactions";
	std::vector<uint8_t> v(8);
	memcpy(v.data(), &H, 4);
	memcpy(v.data() + 4, &M, 4);
	v.insert(v.end(), blob.begin(), blob.end());
	return v;
}

class CountingHasher : public LightHasher
{
public:
	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed, hash& result, bool light, uint32_t vm) override
	{
		const bool ok = LightHasher::calculate(data, size, height, seed, result, light, vm);
		++m_calls;
		return ok;
	}
	std::atomic<uint32_t> m_calls{ 0 };
};

class LightHost : public TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<CountingHasher*>(&m_light); }
	CountingHasher m_light;
};

struct TestP2PServer : public test::P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	~TestP2PServer() override { shutdown(); }

	size_t ready_peers()
	{
		size_t n = 0;
		on_loop([&]() {
			for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
				const P2PClient* p = static_cast<const P2PClient*>(c);
				n += (p->m_handshakeDone && (p->m_remoteListenPort >= 0) && (p->m_remoteProtocolVersion >= MONERO_BLOCK_PROTOCOL_VERSION)) ? 1 : 0;
			}
		});
		return n;
	}
};

const char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

struct Node
{
	Node(const MonerodProcess& d)
	{
		config.reset(new TempConfigFile(CHAIN_CONFIG));
		host.m_params.m_sidechainConfig = config->path();
		host.m_params.m_blockCache = false;
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(d.rpc_port());
		host.m_params.m_hosts.push_back(h);
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
		Params p = host.m_params;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		p.set_data_dir(test::fresh_data_dir());
		server.reset(new TestP2PServer(*chain, p, &host));
	}
	~Node() { server.reset(); }

	LightHost host;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<TestP2PServer> server;
};

TEST(MoneroRelayMonerod, BlockTravelsToTheSecondDaemon)
{
	MonerodProcess da;
	MonerodProcess db;
	ASSERT_TRUE(da.start()) << da.last_error();
	ASSERT_TRUE(db.start()) << db.last_error();
	ASSERT_EQ(height_of(da), 1u);
	ASSERT_EQ(height_of(db), 1u);

	Node a(da);
	Node b(db);

	// Node B knows the genesis block (the seed of the first 2112 heights) and the current height.
	rapidjson::Document doc;
	ASSERT_TRUE(rpc(db, "get_block_header_by_height", "{\"height\":0}", doc));
	ChainMain genesis;
	genesis.height = 0;
	genesis.difficulty = difficulty_type(1, 0);
	ASSERT_TRUE(from_hex(doc["result"]["block_header"]["hash"].GetString(), genesis.id));
	b.host.add_chain_main(genesis);
	{
		std::lock_guard<std::mutex> lock(b.host.m_lock);
		b.host.m_minerData.height = 1;
		b.host.m_minerData.difficulty = difficulty_type(1, 0);
	}

	bool started = false;
	a.server->on_loop([&]() { started = a.server->connect_to_peer(false, "127.0.0.1", b.server->listen_port()); });
	ASSERT_TRUE(started);
	ASSERT_TRUE(wait_until([&]() { return (a.server->ready_peers() == 1) && (b.server->ready_peers() == 1); }));

	// Daemon A mines block 1; node A relays it as its daemon's block; daemon B takes it from node B.
	ASSERT_TRUE(da.generate_blocks(1));
	std::vector<std::vector<uint8_t>> blobs{ relay_payload(da, 1) };
	ASSERT_FALSE(blobs[0].empty());
	a.server->broadcast_monero_blocks(blobs);
	ASSERT_TRUE(wait_until([&]() { return height_of(db) == 2; })) << db.output_tail();
	ASSERT_TRUE(wait_until([&]() { return b.server->monero_blocks_submitted() == 1; }));
	EXPECT_EQ(b.server->monero_blocks_rejected(), 0u);

	// Block 2 with its unlock time changed: the proof of work still meets difficulty 1, daemon B refuses the block
	// (HTTP 200 with a JSON-RPC error) and node B counts the rejection.
	ASSERT_TRUE(da.generate_blocks(1));
	std::vector<uint8_t> bad = relay_payload(da, 2);
	ASSERT_FALSE(bad.empty());
	uint32_t H;
	memcpy(&H, bad.data(), 4);
	ASSERT_EQ(bad[8 + H + 1], 62);  // unlock time 62 = 2 + 60, one varint byte
	bad[8 + H + 1] = 63;
	{
		std::lock_guard<std::mutex> lock(b.host.m_lock);
		b.host.m_minerData.height = 2;
	}
	std::vector<std::vector<uint8_t>> bad_list{ bad };
	a.server->broadcast_monero_blocks(bad_list);
	ASSERT_TRUE(wait_until([&]() { return b.server->monero_blocks_rejected() == 1; }));
	EXPECT_EQ(height_of(db), 2u);

	// Block 2 itself, but node B believes height 2 needs a difficulty near 2^64: the real hash misses 90 % of it,
	// nothing is submitted (127.0.0.1 is never banned, the connection is dropped) and daemon B stays at height 2.
	b.host.add_chain_main(2, difficulty_type(0xFFFFFFFFFFFFFFFFULL, 0));
	std::vector<std::vector<uint8_t>> good_list{ relay_payload(da, 2) };
	a.server->broadcast_monero_blocks(good_list);
	ASSERT_TRUE(wait_until([&]() { return b.host.m_light.m_calls.load() == 3; }));
	ASSERT_TRUE(wait_until([&]() {
		size_t pending = 1;
		b.server->on_loop([&]() { pending = b.server->monero_checks_pending() + b.server->monero_submits_pending(); });
		return pending == 0;
	}));
	EXPECT_EQ(b.server->monero_blocks_submitted(), 1u);
	EXPECT_EQ(b.server->monero_blocks_rejected(), 1u);
	EXPECT_EQ(height_of(db), 2u);
}

} // namespace

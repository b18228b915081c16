// Nodes for the share-exchange suites and the catch-up benchmark: a P2P server with its own side chain and fake
// node (shares always meet their difficulty unless the hasher is told to fail), a chain builder, and the helpers that
// play a peer past its handshake.
#pragma once

#include "p2p_server.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorix {
namespace test {

// Every hash meets the side-chain difficulty: these tests are about the network path, not mining. While m_fail is
// set no hash can be computed; m_delayUs makes each take that long. With m_cost set, each hash first costs a real RandomX hash of the same data on that
// hasher (keyed with m_costSeed), on the caller's VM slot.
class EasyHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void* data, size_t size, uint64_t height, const hash&, hash& result, bool force_light, uint32_t vm_index) override
	{
		if (m_cost) {
			hash spent;
			m_cost->calculate(data, size, height, m_costSeed, spent, force_light, vm_index);
		}
		if (const uint32_t us = m_delayUs.load()) {
			std::this_thread::sleep_for(std::chrono::microseconds(us));
		}
		result = hash();
		result.h[0] = 1;
		return !m_fail.load();
	}
	std::atomic<bool> m_fail{ false };
	// Each hash takes this long, as a slow check would.
	std::atomic<uint32_t> m_delayUs{ 0 };
	RandomX_Hasher_Base* m_cost = nullptr;
	hash m_costSeed;
};

class EasyHost : public TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<EasyHasher*>(&m_easy); }
	EasyHasher m_easy;
};

constexpr char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

struct ShareNodeServer : public P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	~ShareNodeServer() override { shutdown(); }

	using P2PServer::m_checkMissingBlocks;
	using P2PServer::flush_cache;
	using P2PServer::m_download;
	using P2PServer::m_earning;
	using P2PServer::resume_held_peers;

	// As if told by source (the address itself by default), last seen at `seen`.
	bool add_peer(const raw_ip& ip, int port, bool is_v6 = false, const raw_ip* source = nullptr, uint64_t seen = 0)
	{
		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = ip;
		e.port = port;
		MutexLock lock(m_peerListLock);
		return m_peerTable.add(e, source ? *source : e.addr, seen ? seen : static_cast<uint64_t>(steady_seconds())) == P2PPeerTable::Added::New;
	}

	bool has_peer(const raw_ip& ip)
	{
		for (const PeerListEntry& e : peer_list()) {
			if (e.addr == ip) return true;
		}
		return false;
	}

	bool connect_to(const char* ip, int port)
	{
		bool started = false;
		on_loop([&]() { started = connect_to_peer(false, ip, port); });
		return started;
	}
};

// One node: a side chain with its own fake host, and a P2P server on a loopback address and a free port.
struct Node
{
	explicit Node(const TestHost* records = nullptr, const char* config_json = CHAIN_CONFIG)
	{
		config.reset(new TempConfigFile(config_json));
		host.m_params.m_sidechainConfig = config->path();
		host.m_params.m_blockCache = false;
		if (records) {
			std::lock_guard<std::mutex> lock(records->m_lock);
			host.m_byHeight = records->m_byHeight;
			host.m_minerData = records->m_minerData;
		}
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
	}

	// Listens on ip (a loopback address) and a free port.
	void start(const char* ip = "127.0.0.1")
	{
		Params p = host.m_params;
		p.m_p2pAddresses = std::string(ip) + ":" + std::to_string(free_port());
		if (p.m_dataDir.empty()) {
			p.set_data_dir(test::fresh_data_dir());
		}
		server.reset(new ShareNodeServer(*chain, p, &host));
		// The loop thread started inside the base constructor: one call through it orders the rest of this
		// object's construction before the first connection it serves.
		server->on_loop([]() {});
	}

	~Node()
	{
		server.reset();
	}

	int port() const { return server->listen_port(); }

	hash tip_id() const
	{
		const PoolBlock* tip = chain->chain_tip();
		return tip ? tip->m_sidechainId : hash();
	}

	EasyHost host;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<ShareNodeServer> server;
};

inline std::vector<std::pair<difficulty_type, Wallet>> window_of(SideChain& chain)
{
	std::vector<std::pair<difficulty_type, Wallet>> w;
	std::vector<PplnsShare> shares;
	ReadLock lock(*chain.index_lock());
	const PoolBlock* tip = chain.chain_tip();
	if (tip && chain.get_shares(tip, shares)) {
		for (const PplnsShare& s : shares) {
			w.emplace_back(s.m_weight, *s.m_wallet);
		}
	}
	return w;
}

inline std::vector<uint8_t> full_blob(const PoolBlock& b)
{
	std::vector<uint8_t> blob = b.serialize_main_part();
	const std::vector<uint8_t> side = b.serialize_side_part();
	blob.insert(blob.end(), side.begin(), side.end());
	return blob;
}

inline std::vector<uint8_t> block_message(uint8_t id, const std::vector<uint8_t>& blob)
{
	std::vector<uint8_t> m(5 + blob.size());
	m[0] = id;
	const uint32_t n = static_cast<uint32_t>(blob.size());
	memcpy(m.data() + 1, &n, 4);
	memcpy(m.data() + 5, blob.data(), blob.size());
	return m;
}

// A test peer past the handshake that has said where it listens (as every node does with its handshake: one that
// does not is closed soon after), answered the tip request empty and taken the peer-list request that follows; with
// version != 0 it answers that request with a version entry.
inline bool ready_peer(P2PTestPeer& peer, int port, const char* source, uint32_t version)
{
	if (!peer.connect(port, source) || !peer.handshake() || !peer.send(p2p_listen_port_message(30000))) {
		return false;
	}
	if (!peer.send({ 4, 0, 0, 0, 0 })) {
		return false;
	}
	if (peer.recv(1) != std::string(1, '\x06')) {
		return false;
	}
	std::vector<uint8_t> answer{ 7, 0 };
	if (version) {
		answer[1] = 1;
		answer.push_back(0);
		const uint32_t words[4] = { version, P2PServer::SOFTWARE_VERSION, 0, 0xFFFFFFFF };
		const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
		answer.insert(answer.end(), w, w + 16);
		answer.push_back(0xFF);
		answer.push_back(0xFF);
	}
	return peer.send(answer);
}

// A factory-built chain on its own side chain, with an uncle every tenth share. Shares are added as a locally
// mined share would be (verified, tip updated).
struct ChainBuilder
{
	explicit ChainBuilder(Node& node) : n(node), f(*node.chain, node.host)
	{
		f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 100000;
	}

	PoolBlock add(const PoolBlock* parent, const ShareFactory::Options& o, bool broadcast = false)
	{
		PoolBlock b = f.make_share(parent, o);
		b.m_wantBroadcast = broadcast;
		EXPECT_TRUE(n.chain->add_block(b));
		return b;
	}

	void grow(size_t count, bool with_uncles = true, bool broadcast = false)
	{
		for (size_t i = 0; i < count; ++i) {
			const PoolBlock* parent = n.chain->chain_tip();
			ShareFactory::Options o;
			o.miner = &f.wallet(static_cast<uint32_t>(i % 3));
			if (parent) {
				o.timestamp = parent->m_timestamp + 10;
			}
			if (with_uncles && parent && (i % 10 == 5)) {
				ShareFactory::Options u = o;
				u.miner = &f.wallet(3);
				u.nonce = 1;
				const PoolBlock uncle = add(parent, u, broadcast);
				const PoolBlock main = add(parent, o, broadcast);
				ShareFactory::Options next;
				next.miner = &f.wallet(0);
				next.timestamp = main.m_timestamp + 10;
				next.uncles.push_back(n.chain->block_by_id(uncle.m_sidechainId));
				add(n.chain->block_by_id(main.m_sidechainId), next, broadcast);
				++i;
				continue;
			}
			add(parent, o, broadcast);
		}
	}

	Node& n;
	ShareFactory f;
};

// A chain of n shares on `node` whose newest share is as old as a broadcast may be, and miner data at its tip.
inline void grow_recent_chain(Node& node, ChainBuilder& builder, size_t n)
{
	builder.f.m_startTimestamp = static_cast<uint64_t>(wall_seconds()) - 10 * (n + 5);
	builder.grow(n);
	const PoolBlock* tip = node.chain->chain_tip();
	std::lock_guard<std::mutex> lock(node.host.m_lock);
	node.host.m_minerData.height = tip->m_mainchainHeight;
	node.host.m_minerData.prev_id = tip->m_prevId;
	node.host.m_minerData.time_received = static_cast<uint64_t>(wall_seconds()) * 1000000000ULL;
}

} // namespace test
} // namespace quorix

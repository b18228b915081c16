// A small pool network for tests: N regtest monerods and M nodes on loopback, all in this process. Each node stands
// on the node seam (SideChainHost) with its own side chain, P2P server (and loop), ZMQ reader, block template,
// ports and data directory; the daemons' records reach it as they reach the node: a start-up read over RPC, then
// the ZMQ feed. Everything is bounded in time, and every daemon started here is stopped by its PID.
//
//     test::MultiNodeNetwork net;
//     ASSERT_TRUE(net.start_daemons(1)) << net.last_error();
//     ASSERT_TRUE(net.add_nodes(3)) << net.last_error();
//     net.connect_ring();
//     net.node(0).make_share();
//
// Start it from the test's own thread: a daemon gets SIGKILL when the thread that started it exits.
#pragma once

#include "block_template.h"
#include "mempool.h"
#include "p2p_server.h"
#include "params.h"
#include "pow_hash.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/monerod_process.h"
#include "support/p2p_test_server.h"
#include "support/temp_dir.h"
#include "zmq_reader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorix {
namespace test {

// Every hash meets every difficulty: the network is about exchange and agreement, not mining. All nodes use the
// same one, so each accepts the others' shares.
class HarnessHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void*, size_t, uint64_t, const hash&, hash& result, bool, uint32_t) override
	{
		result = hash();
		result.h[0] = 1;
		return true;
	}
};

// Where a node finds one daemon (on 127.0.0.1): a daemon of this process or of another one.
struct DaemonEndpoint
{
	int rpc_port = 0;
	int zmq_pub_port = 0;
};

// A JSON-RPC call to a daemon on 127.0.0.1; the body, or empty on failure.
std::string daemon_json_rpc(int rpc_port, const std::string& method, const std::string& params_json, int timeout_ms);

struct HarnessNodeOptions
{
	// Side-chain settings as a configuration file's JSON (the shortest block time the settings allow by default).
	std::string sidechain_config = "{\"name\":\"harness\",\"password\":\"\",\"block_time\":1,\"pplns_window\":60,\"uncle_penalty\":20}";
	bool block_cache = false;
	// Kept when given (a restart reuses the data directory of an earlier node).
	std::string data_dir;
	uint32_t wallet = 0;
	// The IPv4 address and port the P2P server listens on (0: a free port on it), and the addpeers text the first
	// timer tick connects to.
	std::string listen_address = "127.0.0.1";
	int p2p_port = 0;
	std::string addpeers;
	// Regtest blocks carry the newest major version from height 1 on, which a share must match against the
	// network's hard-fork table: the node sees every Monero height moved up by this much (a multiple of 2048, past
	// mainnet's last fork), with a record of the RandomX seed at each seed height it needs. Blocks built from such
	// templates are not for the daemon; shares are all this network is about.
	uint64_t mainchain_height_offset = MAINCHAIN_HEIGHT_OFFSET;
	static constexpr uint64_t MAINCHAIN_HEIGHT_OFFSET = 2048 * 1465;
};

class HarnessNode : public SideChainHost, public MinerCallbackHandler
{
public:
	// daemons: the node's host list in order (host index 0 first). Nothing starts before start().
	HarnessNode(uint32_t index, std::vector<DaemonEndpoint> daemons, const HarnessNodeOptions& options);
	~HarnessNode() override;

	// Reads the first daemon's records and miner data, connects its ZMQ reader and starts the side chain, the block
	// template and the P2P server on a free loopback port. False with error set.
	bool start(std::string& error);
	// Stops the ZMQ reader, the P2P server and the node's worker; safe to call twice.
	void stop();

	// SideChainHost
	const Params& params() const override { return m_params; }
	RandomX_Hasher_Base* hasher() const override { return &s_hasher; }
	bool get_chain_main_by_hash(const hash& id, ChainMain& data) const override;
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override;
	MinerData get_miner_data() const override;
	void submit_block_async(std::vector<uint8_t>&& blob, const BlockSource& source) override;
	void update_block_template_async(bool is_alternative = false) override;
	void api_update_block_found(const ChainMain*, const PoolBlock*, bool) override {}
	bool stopped() const override { return m_stopped.load(); }
	uint32_t current_host_index() const override { return m_hostIndex.load(); }
	uint64_t start_time() const override { return m_startTime; }
	bool startup_complete() const override { return m_startupComplete.load(); }
	bool zmq_reader_running() const override;
	uint64_t zmq_last_active() const override { return m_zmqLastActive.load(); }
	void reconnect_to_host_async() override;
	bool block_template_updated_at(uint64_t& seconds) const override;

	// MinerCallbackHandler (the ZMQ reader's worker thread)
	void handle_tx(TxMempoolData& tx) override;
	void handle_miner_data(MinerData& data) override;
	void handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_ids) override;
	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>&) override {}

	// Builds a template from the current miner data and turns job (next extra nonce) into a share of this node's
	// side chain, which the P2P server then broadcasts. Runs on the node's worker; false when the share was not added.
	bool make_share(hash* id = nullptr);

	uint32_t index() const { return m_index; }
	SideChain& side_chain() { return *m_sideChain; }
	P2PTestServer& p2p() { return *m_p2p; }
	// The node's block template (after start()), for a Stratum server beside it.
	const BlockTemplate& block_template() const { return *m_template; }
	int p2p_port() const { return m_p2pPort; }
	const std::string& listen_address() const { return m_options.listen_address; }
	const std::string& data_dir() const { return m_dataDir; }
	uint32_t reconnect_requests() const { return m_reconnectRequests.load(); }
	uint32_t reconnects_done() const { return m_reconnectsDone.load(); }
	// The daemon the node reads now.
	const DaemonEndpoint& current_daemon() const;
	hash tip_id() const;

	// Runs f on the node's worker (its "main loop") and waits for it, bounded. False on timeout or once stopped.
	bool run_on_worker(std::function<void()> f, int timeout_ms = 60000);

private:
	void post(std::function<void()> f);
	void worker_proc();
	// Reads records 0..tip and the miner data of the current daemon over RPC.
	bool load_daemon_state(std::string& error);
	bool connect_zmq(std::string& error);
	void reconnect();

	static HarnessHasher s_hasher;

	const uint32_t m_index;
	std::vector<DaemonEndpoint> m_daemons;
	HarnessNodeOptions m_options;
	std::unique_ptr<TempDir> m_ownDir;
	std::string m_dataDir;
	Params m_params;
	int m_p2pPort = 0;
	uint64_t m_startTime = 0;

	mutable std::mutex m_recordsLock;
	std::map<uint64_t, ChainMain> m_byHeight;
	std::unordered_map<hash, ChainMain> m_byId;
	MinerData m_minerData;

	std::atomic<bool> m_stopped{ false };
	std::atomic<bool> m_startupComplete{ false };
	std::atomic<uint32_t> m_hostIndex{ 0 };
	std::atomic<uint64_t> m_zmqLastActive{ 0 };
	std::atomic<uint32_t> m_reconnectRequests{ 0 };
	std::atomic<uint32_t> m_reconnectsDone{ 0 };
	std::atomic<bool> m_reconnectQueued{ false };

	mutable uv_rwlock_t m_zmqLock;
	std::unique_ptr<ZMQReader> m_zmq;

	std::unique_ptr<SideChain> m_sideChain;
	std::unique_ptr<Mempool> m_mempool;
	std::unique_ptr<BlockTemplate> m_template;
	std::unique_ptr<P2PTestServer> m_p2p;
	uint32_t m_extraNonce = 0;

	std::mutex m_workLock;
	std::condition_variable m_workCond;
	std::deque<std::function<void()>> m_work;
	bool m_workerQuit = false;
	std::thread m_worker;
};

class MultiNodeNetwork
{
public:
	MultiNodeNetwork();
	~MultiNodeNetwork();

	// n regtest daemons, each with `blocks` blocks mined. From the test's thread.
	bool start_daemons(uint32_t n, uint64_t blocks = 3);
	// Nodes whose host list starts at daemon (node index mod daemon count) and goes on through the others.
	bool add_nodes(uint32_t n, const HarnessNodeOptions& options = HarnessNodeOptions());
	bool add_node(const HarnessNodeOptions& options, const std::vector<uint32_t>& daemon_order);

	// Node a connects to node b; and the ring 0 -> 1 -> ... -> M-1 -> 0.
	bool connect(uint32_t a, uint32_t b);
	bool connect_ring();

	// Stops and removes node i (its data directory stays when it was given in the options).
	void remove_node(uint32_t i);

	uint32_t daemon_count() const { return static_cast<uint32_t>(m_daemons.size()); }
	uint32_t node_count() const { return static_cast<uint32_t>(m_nodes.size()); }
	MonerodProcess& daemon(uint32_t i) { return *m_daemons[i]; }
	DaemonEndpoint endpoint(uint32_t i) const { return DaemonEndpoint{ m_daemons[i]->rpc_port(), m_daemons[i]->zmq_pub_port() }; }
	HarnessNode& node(uint32_t i) { return *m_nodes[i]; }
	const std::string& last_error() const { return m_lastError; }

	// Nodes first, then every daemon (by PID). Called by the destructor.
	void stop();

private:
	std::vector<std::unique_ptr<MonerodProcess>> m_daemons;
	std::vector<std::unique_ptr<HarnessNode>> m_nodes;
	std::string m_lastError;
	bool m_globalsUp = false;
};

} // namespace test
} // namespace quorix

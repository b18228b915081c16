// The node's second start-up stage (servers, ZMQ reader on the answering host, pings of the other hosts,
// merge-mining clients), template updates and the daemon's pool transactions, with the daemon's publisher and its
// other hosts played by the test on loopback.
#include "quorix.h"

#include "mempool.h"
#include "merge_mining_client.h"
#include "p2p_server.h"
#include "params.h"
#include "stratum_server.h"
#include "support/log_lines.h"
#include "support/merge_mining_server.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/processor_wait.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"
#include "support/zmq_test_publisher.h"
#include "zmq_reader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;
using test::processor_wait_ns;

constexpr char CHAIN_CONFIG[] = "{\"name\":\"startup-test\",\"pplns_window\":60,\"block_time\":10}";
constexpr char PING_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_version\"}";
// The daemon's reply to get_block_headers_range for an empty range (start == end).
constexpr char EMPTY_RANGE_REPLY[] = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":{\"headers\":[],\"status\":\"OK\",\"untrusted\":false}}";

// One published message per line.
std::string first_message(const std::string& name)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/" + name);
	std::string line;
	std::getline(f, line);
	return line;
}

MinerData miner_data(uint64_t height)
{
	MinerData d;
	d.major_version = 16;
	d.height = height;
	d.prev_id.h[0] = static_cast<uint8_t>(height);
	d.seed_hash.h[0] = 2;
	d.difficulty = difficulty_type(1000000000000ULL, 0);
	d.median_weight = 300000;
	d.already_generated_coins = UINT64_MAX;
	return d;
}

TxMempoolData tx(uint8_t n, uint64_t fee, uint64_t weight = 2166)
{
	TxMempoolData t;
	t.id.h[0] = n;
	t.id.h[31] = 0x5A;
	t.blob_size = 1500;
	t.weight = weight;
	t.fee = fee;
	return t;
}

// Runs the default loop (the node's async handles) until pred holds; bounded.
template<typename F>
bool run_until(F&& pred, int timeout_ms = 20000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline) return false;
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

Params::Host host(const char* address, int rpc_port, uint32_t zmq_port)
{
	Params::Host h;
	h.m_address = address;
	h.m_rpcPort = static_cast<uint32_t>(rpc_port);
	h.m_zmqPort = zmq_port;
	return h;
}

class NodeStartup : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
	static void TearDownTestSuite() { curl_global_cleanup(); }

	void SetUp() override
	{
		set_main_thread();
		// Daemon requests are started through the default loop's callback queue, as the program sets it up.
		get_loop_user_data(uv_default_loop(), true);
		m_params.m_wallet = test::make_test_wallet(0).wallet;
		// Nothing here hashes: no RandomX cache or dataset.
		m_params.m_disableRandomX = true;
		m_params.m_blockCache = false;
		m_params.m_dns = false;
		m_params.m_sidechainConfig = m_config.path();
		m_params.set_data_dir(m_dir.path());
	}

	// The node past its second stage on a daemon played by the test (held until after the node stopped), with a P2P
	// and a Stratum server on free loopback ports (m_p2pPort, m_stratumPort). Its P2P server.
	P2PServer* start_with_servers()
	{
		m_publisher.reset(new test::ZMQTestPublisher());
		m_rpc.reset(new test::MergeMiningTestServer());
		const Params::Host only = host("127.0.0.1", m_rpc->port(), m_publisher->port());
		m_params.m_hosts = { only };
		m_p2pPort = test::free_port();
		m_stratumPort = test::free_port();
		m_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(m_p2pPort);
		m_params.m_stratumAddresses = "127.0.0.1:" + std::to_string(m_stratumPort);
		m_node.reset(new quorix(m_params));
		m_node->set_miner_data(miner_data(3000000));
		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 100, 100, only);
		return m_node->p2p_server();
	}

	// One login on its own connection: the reply line.
	static std::string login_reply(int stratum_port, uint32_t id)
	{
		const int fd = test::raw_connect("127.0.0.1", stratum_port);
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(test::raw_send(fd, "{\"id\":" + std::to_string(id) + ",\"method\":\"login\",\"params\":{\"login\":\"rig\"}}\n"));
		const std::string reply = test::recv_line(fd);
		test::raw_close(fd);
		return reply;
	}

	size_t merge_mining_clients() const
	{
		size_t n = 0;
		m_node->for_each_merge_mining_client([&](IMergeMiningClient&) { ++n; });
		return n;
	}

	// Daemon requests still in flight (the stage's miner data and its retries) call back into the node: its stop
	// path waits for them before it closes the node's handles. Everything else queued on the default loop is run out.
	void TearDown() override
	{
		if (m_node) {
			m_node->stop();
			EXPECT_TRUE(run_until([this] { return m_node->handles_closed(); }, 30000));
		}
		m_node.reset();
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		delete_loop_user_data(uv_default_loop());
	}

	std::unique_ptr<test::ZMQTestPublisher> m_publisher;
	std::unique_ptr<test::MergeMiningTestServer> m_rpc;
	int m_p2pPort = 0;
	int m_stratumPort = 0;
	test::TempDir m_dir{ "node_startup" };
	test::TempConfigFile m_config{ CHAIN_CONFIG };
	Params m_params;
	std::unique_ptr<quorix> m_node;
};

// The stage runs once: servers, the ZMQ reader on the host that answered the last range (not the current one),
// pings of the other hosts only, no merge-mining clients, start-up complete. A second complete range changes
// nothing of that. Template updates from then on reach the Stratum server, and Monero blocks from the daemon's
// feed go to the P2P server for relaying.
TEST_F(NodeStartup, SecondStageRunsOnceAndWiresTheDaemonFeed)
{
	test::ZMQTestPublisher publisher;
	test::MergeMiningTestServer answering_rpc, other_rpc;

	// The current host (index 0) has no publisher: a reader connecting there would fail and stop the process.
	const int dead_zmq = test::free_port();
	const Params::Host other = host("127.0.0.1", other_rpc.port(), static_cast<uint32_t>(dead_zmq));
	const Params::Host answering = host("127.0.0.1", answering_rpc.port(), publisher.port());
	m_params.m_hosts = { other, answering, answering };
	m_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());

	const auto lines = logged_lines(5, [&] {
		m_node.reset(new quorix(m_params));
		m_node->set_miner_data(miner_data(3000000));
		EXPECT_FALSE(m_node->second_stage_entered());
		EXPECT_EQ(m_node->last_daemon_activity(), 0);

		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 100, 100, answering);
		EXPECT_TRUE(m_node->second_stage_entered());
		EXPECT_TRUE(m_node->startup_complete());
		EXPECT_GT(m_node->last_daemon_activity(), 0);
		P2PServer* p2p = m_node->p2p_server();
		StratumServer* stratum = m_node->stratum_server();
		ASSERT_NE(p2p, nullptr);
		ASSERT_NE(stratum, nullptr);
		EXPECT_EQ(merge_mining_clients(), 0u);
		bool have_reader = false;
		m_node->with_zmq_reader([&](ZMQReader* r) { have_reader = (r != nullptr) && r->is_running(); });
		EXPECT_TRUE(have_reader);

		// The other host is pinged once, with the exact request; the answering host, given twice, never.
		ASSERT_TRUE(run_until([&] { return other_rpc.count("get_version") == 1; }));
		EXPECT_EQ(other_rpc.bodies("get_version")[0], PING_REQUEST);

		// Again with a complete range: nothing new is created or pinged.
		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 100, 100, answering);
		EXPECT_EQ(m_node->p2p_server(), p2p);
		EXPECT_EQ(m_node->stratum_server(), stratum);

		// The reader listens to the answering host: its transactions reach the mempool, and a high fee rebuilds
		// the template, which the Stratum server gets.
		ASSERT_TRUE(publisher.wait_subscribed());
		const uint64_t updates = m_node->template_updates();
		ASSERT_TRUE(publisher.send(first_message("zmq-json-minimal-txpool_add.txt")));
		ASSERT_TRUE(publisher.send("json-minimal-txpool_add:[{\"id\":\"" + std::string(64, 'e') +
			"\",\"blob_size\":1000,\"weight\":1000,\"fee\":6000000000}]"));
		ASSERT_TRUE(run_until([&] { return m_node->template_updates() > updates; }));
		EXPECT_EQ(m_node->mempool().size(), 2u);

		// A main-chain block from the feed is rebuilt as a Monero block and handed to the P2P server.
		EXPECT_EQ(p2p->monero_seen_count(), 0u);
		ASSERT_TRUE(publisher.send(first_message("zmq-json-full-chain_main.txt")));
		ASSERT_TRUE(run_until([&] { return p2p->monero_seen_count() == 1; }));

		EXPECT_EQ(answering_rpc.count("get_version"), 0u);
		EXPECT_EQ(other_rpc.count("get_version"), 1u);
	});

	EXPECT_EQ(count_containing(lines, "Couldn't"), 0u);
	if (HasFailure()) for (auto& l : lines) printf("%s\n", l.c_str());
	EXPECT_EQ(count_containing(lines, "StratumServer new block template at height 3000000"), 1u);
	EXPECT_EQ(count_containing(lines, "high fee tx received: eeee"), 1u);
}

// A host switch after the second stage connects the next reader off the main loop: the switch is made from inside
// the running loop (a timer's callback, as the reconnect handle's would be) and towards a host where nothing listens
// the loop keeps turning (a timer ticks within the bound) and the node is left without a reader; of two switches in
// a row only the second one's reader is put in, and it asks for miner data once.
TEST_F(NodeStartup, HostSwitchKeepsTheMainLoopTurning)
{
	test::ZMQTestPublisher publisher;
	test::MergeMiningTestServer rpc;
	// Not miner data, and no failure either: nothing is asked again.
	rpc.set_reply("get_miner_data", "{}");
	const Params::Host answering = host("127.0.0.1", rpc.port(), publisher.port());
	const Params::Host dead = host("127.0.0.1", rpc.port(), static_cast<uint32_t>(test::free_port()));
	m_params.m_hosts = { answering, dead, answering };
	m_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());

	// A 10 ms ticker; its third tick runs the switch, so the gap after it holds whatever the switch kept the loop from.
	// A gap is counted less the time the loop's thread was ready but had no processor: a loaded machine (a shared
	// one above all) delays a runnable thread by hundreds of ms at times, while a call that blocks the loop sleeps.
	struct Ticks
	{
		uint64_t last = 0;
		uint64_t last_wait = 0;
		uint64_t longest_gap = 0;
		uint64_t waited_in_longest = 0;
		uint64_t count = 0;
		std::function<void()> at_third_tick;
	} ticks;
	uv_timer_t timer;
	uv_timer_init(uv_default_loop(), &timer);
	timer.data = &ticks;
	auto run_ticking_until = [&](const std::function<void()>& action, const std::function<bool()>& done) {
		ticks = Ticks();
		ticks.at_third_tick = action;
		uv_update_time(uv_default_loop());
		uv_timer_start(&timer, [](uv_timer_t* t) {
			Ticks* k = static_cast<Ticks*>(t->data);
			const uint64_t now = uv_hrtime();
			const uint64_t wait = processor_wait_ns();
			if (k->last) {
				const uint64_t waited = std::min(wait - k->last_wait, now - k->last);
				if (now - k->last - waited > k->longest_gap) {
					k->longest_gap = now - k->last - waited;
					k->waited_in_longest = waited;
				}
			}
			k->last = now;
			k->last_wait = wait;
			// The next gap is measured from this tick's start: the switch's own time counts.
			if ((++k->count == 3) && k->at_third_tick) {
				k->at_third_tick();
			}
		}, 10, 10);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		bool ok;
		while (!(ok = ((ticks.count > 6) && done())) && (std::chrono::steady_clock::now() < deadline)) {
			uv_run(uv_default_loop(), UV_RUN_ONCE);
		}
		uv_timer_stop(&timer);
		return ok;
	};
	// A blocking connect holds the loop for its whole one-second deadline at least. The loop itself turns every
	// 10 ms; half the deadline leaves room for a sanitized build's slower callbacks and for what the processor-wait
	// count misses (page faults, the allocator's locks).
	constexpr uint64_t MAX_GAP_NS = 500000000u;
	auto reader_running = [&] {
		bool running = false;
		m_node->with_zmq_reader([&](ZMQReader* r) { running = (r != nullptr) && r->is_running(); });
		return running;
	};

	const auto lines = logged_lines(1, [&] {
		m_node.reset(new quorix(m_params));
		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 100, 100, answering);
		ASSERT_TRUE(reader_running());
		ASSERT_TRUE(run_until([&] { return rpc.count("get_miner_data") == 1; }));

		// Towards the dead host: the switch returns at once and the connect fails off the loop.
		bool building = false;
		ASSERT_TRUE(run_ticking_until([&] {
			m_node->reconnect_to_host();
			building = m_node->zmq_reader_running();
		}, [&] { return m_node->zmq_reader_restarts_running() == 0; }));
		EXPECT_TRUE(building) << "a reader being built counts as running";
		EXPECT_LT(ticks.longest_gap, MAX_GAP_NS) << "the main loop stood still for " << ticks.longest_gap / 1000000 << " ms (and waited "
			<< ticks.waited_in_longest / 1000000 << " ms for a processor besides)";
		EXPECT_FALSE(reader_running());
		EXPECT_FALSE(m_node->zmq_reader_running());

		// Two switches in a row, both towards a live publisher: the first one's reader is dropped.
		ASSERT_TRUE(run_ticking_until([&] {
			m_node->reconnect_to_host();
			m_node->reconnect_to_host();
		}, [&] { return m_node->zmq_reader_restarts_running() == 0; }));
		EXPECT_EQ(m_node->current_host_index(), 3u);
		EXPECT_LT(ticks.longest_gap, MAX_GAP_NS) << "the main loop stood still for " << ticks.longest_gap / 1000000 << " ms (and waited "
			<< ticks.waited_in_longest / 1000000 << " ms for a processor besides)";
		EXPECT_TRUE(reader_running());
		ASSERT_TRUE(run_until([&] { return rpc.count("get_miner_data") == 2; }));
		run_until([] { return false; }, 200);
		EXPECT_EQ(rpc.count("get_miner_data"), 2u);

		// The reader put in gets the feed. Earlier readers' subscriptions may still be queued at the publisher, so
		// the message is sent until it arrives.
		bool arrived = false;
		for (int i = 0; (i < 100) && !arrived; ++i) {
			ASSERT_TRUE(publisher.send(first_message("zmq-json-minimal-txpool_add.txt")));
			arrived = run_until([&] { return m_node->mempool().size() == 1; }, 200);
		}
		EXPECT_TRUE(arrived);
		m_node->stop();
		EXPECT_TRUE(run_until([this] { return m_node->handles_closed(); }, 30000));
		m_node.reset();
	});
	uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);

	const std::string text = [&] { std::string t; for (const std::string& l : lines) t += l + "\n"; return t; }();
	EXPECT_EQ(count_containing(lines, "Couldn't restart ZMQ reader: exception"), 1u) << text;
	// The stage's reader, the two of the switches to the live publisher; each of them ended.
	EXPECT_EQ(count_containing(lines, "ZMQReader worker thread ready"), 3u) << text;
	EXPECT_EQ(count_containing(lines, "ZMQReader worker thread stopped"), 3u) << text;
}

// The P2P loop calls into the Stratum server through a pointer it took earlier (drop_connections_async when the pool
// network is lost, reset_share_counters_async on a new chain). The teardown ends that loop before the Stratum server
// goes: a call made on it while the teardown runs still finds the server.
TEST_F(NodeStartup, TeardownEndsTheP2PLoopBeforeTheStratumServer)
{
	test::ZMQTestPublisher publisher;
	test::MergeMiningTestServer rpc;
	const Params::Host only = host("127.0.0.1", rpc.port(), publisher.port());
	m_params.m_hosts = { only };
	m_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
	m_params.m_stratumAddresses = "127.0.0.1:" + std::to_string(test::free_port());

	m_node.reset(new quorix(m_params));
	m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 100, 100, only);
	P2PServer* p2p = m_node->p2p_server();
	ASSERT_NE(p2p, nullptr);
	ASSERT_NE(m_node->stratum_server(), nullptr);

	enum { WAITING, CALLED, STRATUM_GONE, NO_SHUTDOWN };
	std::atomic<bool> holding{ false };
	std::atomic<int> outcome{ WAITING };
	quorix* node = m_node.get();
	ASSERT_TRUE(CallOnLoop(p2p->get_loop(), [node, p2p, &holding, &outcome] {
		StratumServer* stratum = node->stratum_server();
		holding = true;
		// Holds the pointer until the teardown has begun to stop this loop (it waits for this callback).
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!p2p->shutdown_started() && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		if (!p2p->shutdown_started()) {
			outcome = NO_SHUTDOWN;
		}
		else if (node->stratum_server() != stratum) {
			outcome = STRATUM_GONE;
		}
		else {
			stratum->reset_share_counters_async();
			stratum->drop_connections_async();
			outcome = CALLED;
		}
	}));
	ASSERT_TRUE(run_until([&] { return holding.load(); }));

	m_node->delete_servers();
	EXPECT_EQ(outcome.load(), CALLED) << "the Stratum server went while the P2P loop could still call it";
	EXPECT_EQ(m_node->stratum_server(), nullptr);
	EXPECT_EQ(m_node->p2p_server(), nullptr);
}

// With one daemon host nothing is pinged; merge-mine entries become clients, one that cannot be made is left
// out with its error line.
TEST_F(NodeStartup, OneHostIsNotPingedAndBadMergeMiningEntriesAreLeftOut)
{
	test::ZMQTestPublisher publisher;
	test::MergeMiningTestServer rpc, aux_chain;
	const Params::Host only = host("127.0.0.1", rpc.port(), publisher.port());
	m_params.m_hosts = { only };
	m_params.m_mergeMiningHosts = {
		{ "127.0.0.1:0", "wallet", "" },
		{ aux_chain.host(), "aux-wallet", "" },
	};

	const auto lines = logged_lines(1, [&] {
		m_node.reset(new quorix(m_params));
		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 7, 7, only);
		EXPECT_TRUE(m_node->startup_complete());
		EXPECT_EQ(merge_mining_clients(), 1u);
		// The client of the good entry talks to its chain: proof that it runs.
		EXPECT_TRUE(aux_chain.wait_count(test::MergeMiningTestServer::GET_CHAIN_ID, 1));
		run_until([] { return false; }, 200);
		EXPECT_EQ(rpc.count("get_version"), 0u);
	});
	EXPECT_EQ(count_containing(lines, "MergeMiningClient Failed to create merge mining client for 127.0.0.1:0"), 1u);
}

// A bare TCP connection to the P2P port is no pool network: a login while it is open does not mark the network as
// reached, so once it is gone later logins still work. (Only a node that reached peers and lost them all refuses
// logins; a node alone from the start accepts them.)
TEST_F(NodeStartup, BareP2PConnectionDoesNotLockOutLogins)
{
	P2PServer* p2p = start_with_servers();
	ASSERT_NE(p2p, nullptr);
	const int p2p_port = m_p2pPort, stratum_port = m_stratumPort;

	auto login = [&](uint32_t id) { return login_reply(stratum_port, id); };

	const int bare = test::raw_connect("127.0.0.1", p2p_port, "127.0.0.2");
	ASSERT_GE(bare, 0);
	ASSERT_TRUE(run_until([&] { return p2p->num_connections() == 1; }));
	EXPECT_EQ(p2p->num_peers(), 0u);
	std::string reply = login(1);
	EXPECT_NE(reply.find("\"id\":1"), std::string::npos) << reply;
	EXPECT_EQ(reply.find("Disconnected from Quorix network"), std::string::npos) << reply;

	test::raw_close(bare);
	ASSERT_TRUE(run_until([&] { return p2p->num_connections() == 0; }));
	reply = login(2);
	EXPECT_NE(reply.find("\"id\":2"), std::string::npos) << reply;
	EXPECT_EQ(reply.find("Disconnected from Quorix network"), std::string::npos) << reply;
}

// Logins follow the one judgement of the pool network. A peer through its handshake that gave nothing, with a login
// while it is there, leaves a node that mines alone taking logins long after it went. A peer the operator named makes
// the network reached: once it is gone, logins are still taken through the 20-second grace, and refused after it.
TEST_F(NodeStartup, LoginsAreRefusedOnlyWhenARealPoolNetworkIsLost)
{
	P2PServer* p2p = start_with_servers();
	ASSERT_NE(p2p, nullptr);
	const int p2p_port = m_p2pPort, stratum_port = m_stratumPort;

	auto refused = [&](uint32_t id) {
		const std::string reply = login_reply(stratum_port, id);
		EXPECT_NE(reply.find("\"id\":" + std::to_string(id)), std::string::npos) << reply;
		return reply.find("Disconnected from Quorix network") != std::string::npos;
	};

	// The judgement reads the steady clock: it moves on here without waiting.
	static std::atomic<int64_t> skew{ 0 };
	skew = 0;
	set_steady_clock_override([]() -> int64_t {
		return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() + skew.load();
	});
	struct Restore
	{
		~Restore() { set_steady_clock_override(nullptr); }
	} restore;

	{
		test::P2PTestPeer fake(p2p->consensus_id(), 0x5151);
		ASSERT_TRUE(fake.connect(p2p_port, "127.0.0.2"));
		ASSERT_TRUE(fake.handshake());
		ASSERT_TRUE(fake.send(test::p2p_listen_port_message(5151)));
		// Seen by the upkeep as a good peer, as a peer that stays a moment is.
		ASSERT_TRUE(run_until([&] { return p2p->had_good_peer(); }));
		EXPECT_FALSE(refused(1));
	}
	ASSERT_TRUE(run_until([&] { return p2p->num_peers() == 0; }));
	skew += 60 * 1000000LL;
	EXPECT_TRUE(p2p->network_lost());
	EXPECT_FALSE(refused(2)) << "a fake peer coming and going locked the miners out";
	EXPECT_FALSE(p2p->pool_network_reached());

	// A peer the operator named, through its handshake: the upkeep notes the network reached on its next tick.
	test::TestSideChain same_chain(CHAIN_CONFIG);
	Params peer_params;
	peer_params.m_blockCache = false;
	peer_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
	std::unique_ptr<test::P2PTestServer> named(new test::P2PTestServer(*same_chain.chain, peer_params));
	p2p->connect_to_peers_async("127.0.0.1:" + std::to_string(named->listen_port()));
	ASSERT_TRUE(run_until([&] { return p2p->pool_network_reached(); }));
	EXPECT_FALSE(refused(3));

	named.reset();
	ASSERT_TRUE(run_until([&] { return p2p->num_peers() == 0; }));
	EXPECT_FALSE(refused(4)) << "a login within the grace";
	skew += 21 * 1000000LL;
	EXPECT_TRUE(refused(5));
}

// A short or failed range is asked for again and the stage does not start.
TEST_F(NodeStartup, ShortRangeDoesNotStartTheStage)
{
	const Params::Host h = host("127.0.0.1", test::free_port(), static_cast<uint32_t>(test::free_port()));
	m_params.m_hosts = { h };
	const auto lines = logged_lines(1, [&] {
		m_node.reset(new quorix(m_params));
		m_node->start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 3000, 4001, h);
		EXPECT_FALSE(m_node->second_stage_entered());
		EXPECT_FALSE(m_node->startup_complete());
		EXPECT_EQ(m_node->p2p_server(), nullptr);
		EXPECT_EQ(m_node->stratum_server(), nullptr);
		// The range is asked for again; a stopped node lets that request end without a retry, and the loop empties.
		m_node->stop();
		EXPECT_TRUE(run_until([] { return !uv_loop_alive(uv_default_loop()); }, 30000));
		m_node.reset();
	});
	// Once from the stage's own count check, and again from the repeated request failing on the dead port.
	EXPECT_GE(count_containing(lines, "Couldn't download block headers for heights 3000 - 4000"), 1u);
}

// Pool transactions: the fee threshold, refused transactions, duplicates, and one rebuild for many requests.
TEST_F(NodeStartup, MempoolTransactionsAndTemplateRebuilds)
{
	m_node.reset(new quorix(m_params));
	m_node->set_miner_data(miner_data(3000000));

	struct Row
	{
		const char* what;
		TxMempoolData t;
		size_t mempool_after;
		uint64_t rebuilds;
		bool activity;
		std::string line;
	};
	auto id_text = [](const char* first) { return std::string(first) + std::string(60, '0') + "5a"; };
	const Row rows[] = {
		{ "fee just below 6 XMR: added, no rebuild", tx(1, 5999999999ULL), 1, 0, true, "" },
		{ "fee 6 XMR: rebuild", tx(2, 6000000000ULL), 2, 1, true, "high fee tx received: " },
		{ "weight 0: refused", tx(3, 6000000000ULL, 0), 2, 0, false,
			"invalid transaction: tx id = " + id_text("03") + ", size = 1500, weight = 0, fee = 6000.000 um" },
		{ "fee 0: refused", tx(4, 0), 2, 0, false, "invalid transaction: tx id = 04" },
		{ "duplicate high fee: warned and still rebuilt", tx(2, 6000000000ULL), 2, 1, true,
			"Mempool duplicate transaction with id = " + id_text("02") + ", skipped" },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		m_node->set_last_daemon_activity(0);
		const uint64_t before = m_node->template_updates();
		TxMempoolData t = r.t;
		const auto lines = logged_lines(4, [&] {
			m_node->handle_tx(t);
			// The rebuild runs on the main loop, never inside handle_tx.
			EXPECT_EQ(m_node->template_updates(), before);
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		EXPECT_EQ(m_node->mempool().size(), r.mempool_after);
		EXPECT_EQ(m_node->template_updates() - before, r.rebuilds);
		EXPECT_EQ(m_node->last_daemon_activity() > 0, r.activity);
		if (!r.line.empty()) {
			EXPECT_EQ(count_containing(lines, r.line), 1u) << r.line << "\n" << testing::PrintToString(lines);
		}
	}

	// Several requests before the loop runs: one rebuild.
	const uint64_t before = m_node->template_updates();
	for (uint8_t i = 10; i < 15; ++i) {
		TxMempoolData t = tx(i, 7000000000ULL);
		m_node->handle_tx(t);
	}
	m_node->update_block_template_async(false);
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	EXPECT_EQ(m_node->template_updates() - before, 1u);
	EXPECT_EQ(m_node->mempool().size(), 7u);

	// A stopped node asks for nothing more.
	m_node->stop();
	TxMempoolData t = tx(20, 9000000000ULL);
	m_node->handle_tx(t);
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	EXPECT_EQ(m_node->template_updates() - before, 1u);
}

} // namespace
} // namespace quorix

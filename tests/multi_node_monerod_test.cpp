// Several nodes and real regtest daemons on loopback (tests/support/multi_node.h): the P2P timer's daemon failover
// when a node's daemon dies, and a ring of nodes making shares that must agree on one chain.
#include "pool_block.h"
#include "side_chain.h"
#include "support/log_lines.h"
#include "support/multi_node.h"
#include "support/p2p_test_server.h"

#include <gtest/gtest.h>

#include "key_cache.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <iostream>
#include <cstdlib>
#include <set>
#include <thread>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::count_containing;
using test::logged_lines;
using test::MultiNodeNetwork;
using test::wait_until;

// When the node's daemon is killed its ZMQ reader stops; the next timer ticks ask the node to reconnect, and the
// node, now on the second daemon, gets that daemon's miner data.
TEST(MultiNodeMonerod, TimerReconnectsToTheNextDaemon)
{
	MultiNodeNetwork net;
	ASSERT_TRUE(net.start_daemons(2, 2)) << net.last_error();
	// Different chains: the second daemon's tip differs from the first one's.
	ASSERT_TRUE(net.daemon(1).generate_blocks(3));

	const std::vector<std::string> lines = logged_lines(1, [&]() {
		ASSERT_TRUE(net.add_node(test::HarnessNodeOptions(), { 0, 1 })) << net.last_error();
		test::HarnessNode& node = net.node(0);
		constexpr uint64_t offset = test::HarnessNodeOptions::MAINCHAIN_HEIGHT_OFFSET;
		EXPECT_EQ(node.get_miner_data().height, offset + 3);
		ASSERT_TRUE(node.zmq_reader_running());

		net.daemon(0).stop();
		// Reader stop (up to its own bound), then a 2-second tick.
		ASSERT_TRUE(wait_until([&]() { return node.reconnects_done() >= 1; }, 90000)) << "reconnect requests: " << node.reconnect_requests();
		EXPECT_EQ(node.current_host_index(), 1u);
		EXPECT_EQ(node.current_daemon().rpc_port, net.daemon(1).rpc_port());
		EXPECT_EQ(node.get_miner_data().height, offset + 6) << "miner data read from the second daemon";

		// And the second daemon's feed reaches the node: mine until a block's miner data arrives (the daemon drops
		// what it publishes before the subscription reaches it).
		bool fed = false;
		for (int i = 0; (i < 30) && !fed; ++i) {
			ASSERT_TRUE(net.daemon(1).generate_blocks(1));
			fed = wait_until([&]() { return node.get_miner_data().height > offset + 6 + static_cast<uint64_t>(i); }, 2000);
		}
		EXPECT_TRUE(fed);
		EXPECT_TRUE(node.zmq_reader_running());
	});
	EXPECT_GE(count_containing(lines, "P2PServer ZMQ is not running, restarting it"), 1u);
	EXPECT_EQ(count_containing(lines, "reconnect to host"), 0u) << "no failed reconnect";
}

struct Window
{
	std::vector<std::pair<difficulty_type, Wallet>> entries;
	bool operator==(const Window& b) const { return entries == b.entries; }
};

bool window_of(SideChain& chain, Window& w)
{
	std::vector<PplnsShare> shares;
	ReadLock lock(*chain.index_lock());
	const PoolBlock* tip = chain.chain_tip();
	if (!tip || !chain.get_shares(tip, shares, nullptr, true)) {
		return false;
	}
	for (const PplnsShare& s : shares) {
		w.entries.emplace_back(s.m_weight, *s.m_wallet);
	}
	return true;
}

// Five nodes in a ring on one daemon, shares made on every node in turn at the side chain's shortest block time,
// with Monero blocks coming in meanwhile: every node ends on the same tip and PPLNS window, holds every share, and
// nobody was banned. QUORIX_RING_SECONDS sets how long shares are made (60 s by default).
TEST(MultiNodeMonerod, RingOfFiveAgreesOnOneChain)
{
	const char* env = getenv("QUORIX_RING_SECONDS");
	const int seconds = (env && atoi(env) > 0) ? atoi(env) : 60;
	constexpr uint32_t N = 5;

	MultiNodeNetwork net;
	ASSERT_TRUE(net.start_daemons(1, 3)) << net.last_error();

	std::vector<hash> made;
	const std::vector<std::string> lines = logged_lines(3, [&]() {
		ASSERT_TRUE(net.add_nodes(N)) << net.last_error();
		ASSERT_TRUE(net.connect_ring()) << net.last_error();
		ASSERT_TRUE(wait_until([&]() {
			for (uint32_t i = 0; i < N; ++i) {
				if (net.node(i).p2p().num_connections() < 2) return false;
			}
			return true;
		}, 60000));

		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		uint32_t turn = 0;
		while (std::chrono::steady_clock::now() < end) {
			hash id;
			if (net.node(turn % N).make_share(&id)) {
				made.push_back(id);
			}
			if ((turn % 10) == 9) {
				ASSERT_TRUE(net.daemon(0).generate_blocks(1));
			}
			++turn;
			std::this_thread::sleep_for(1s);
		}
		ASSERT_GE(made.size(), static_cast<size_t>(seconds / 2));

		// Everything made reaches everybody, and all settle on one tip.
		ASSERT_TRUE(wait_until([&]() {
			const hash tip = net.node(0).tip_id();
			for (uint32_t i = 0; i < N; ++i) {
				if (net.node(i).tip_id() != tip) return false;
				for (const hash& id : made) {
					if (!net.node(i).side_chain().block_by_id(id)) return false;
				}
			}
			return true;
		}, 60000)) << "tips or shares differ: " << [&]() {
			std::string t;
			for (uint32_t i = 0; i < N; ++i) {
				size_t held = 0;
				for (const hash& id : made) held += net.node(i).side_chain().block_by_id(id) ? 1 : 0;
				const PoolBlock* tip = net.node(i).side_chain().chain_tip();
				t += "\nnode " + std::to_string(i) + ": tip height " + std::to_string(tip ? tip->m_sidechainHeight : 0) + ", holds " +
					std::to_string(held) + "/" + std::to_string(made.size()) + ", connections " + std::to_string(net.node(i).p2p().num_connections());
			}
			return t;
		}();

		Window w0;
		ASSERT_TRUE(window_of(net.node(0).side_chain(), w0));
		for (uint32_t i = 1; i < N; ++i) {
			Window w;
			ASSERT_TRUE(window_of(net.node(i).side_chain(), w));
			EXPECT_TRUE(w == w0) << "node " << i;
		}
		for (uint32_t i = 0; i < N; ++i) {
			EXPECT_GE(net.node(i).p2p().num_connections(), 2u) << "node " << i << " lost a peer";
		}
	});
	EXPECT_EQ(count_containing(lines, "banned for"), 0u);
	EXPECT_EQ(count_containing(lines, "invalid"), 0u);
	if (HasFailure()) {
		for (const std::string& l : lines) {
			if ((l.find("invalid") != std::string::npos) || (l.find("WARN") != std::string::npos) || (l.find("ERR") != std::string::npos) ||
				(l.find("banned") != std::string::npos)) {
				std::cout << l << "\n";
			}
		}
	}
}

// A node in a process of its own, for the SIGKILL test: the test binary again with only this test selected and
// QUORIX_CHILD_NODE = "rpc_port zmq_port peer_port data_dir make_shares". It writes "tip height shares cached" to
// <data_dir>/status (replaced atomically) every 200 ms, and leaves by itself after two minutes.
TEST(MultiNodeMonerod, DISABLED_ChildNode)
{
	const char* spec = getenv("QUORIX_CHILD_NODE");
	if (!spec) {
		GTEST_SKIP();
	}
	std::istringstream in(spec);
	test::DaemonEndpoint d;
	int peer_port = 0, make_shares = 0;
	std::string dir;
	in >> d.rpc_port >> d.zmq_pub_port >> peer_port >> dir >> make_shares;
	ASSERT_TRUE(in) << spec;

	curl_global_init(CURL_GLOBAL_ALL);
	create_key_derivation_cache();
	{
		test::HarnessNodeOptions o;
		o.block_cache = true;
		o.data_dir = dir;
		o.wallet = 7;
		test::HarnessNode node(7, { d }, o);
		std::string error;
		ASSERT_TRUE(node.start(error)) << error;
		const size_t cached = node.p2p().cached_block_count();
		bool started = false;
		ASSERT_TRUE(node.p2p().on_loop([&]() { started = node.p2p().connect_to_peer(false, "127.0.0.1", peer_port); }));
		ASSERT_TRUE(started);

		uint32_t shares = 0;
		const auto end = std::chrono::steady_clock::now() + 120s;
		auto next_share = std::chrono::steady_clock::now() + 1s;
		while (std::chrono::steady_clock::now() < end) {
			if (make_shares && (std::chrono::steady_clock::now() >= next_share) && (node.p2p().num_connections() > 0)) {
				shares += node.make_share() ? 1 : 0;
				next_share += 1s;
			}
			const PoolBlock* tip = node.side_chain().chain_tip();
			{
				std::ofstream f(dir + "/status.tmp", std::ios::trunc);
				f << to_hex(node.tip_id()) << ' ' << (tip ? tip->m_sidechainHeight : 0) << ' ' << shares << ' ' << cached << '\n';
			}
			rename((dir + "/status.tmp").c_str(), (dir + "/status").c_str());
			std::this_thread::sleep_for(200ms);
		}
	}
	destroy_key_derivation_cache();
	curl_global_cleanup();
}

struct ChildStatus
{
	std::string tip;
	uint64_t height = 0;
	uint32_t shares = 0;
	size_t cached = 0;
};

bool read_child_status(const std::string& dir, ChildStatus& s)
{
	std::ifstream f(dir + "/status");
	return static_cast<bool>(f >> s.tip >> s.height >> s.shares >> s.cached);
}

// A node killed with SIGKILL while it made shares comes back from its block cache and catches up with the shares
// made while it was gone. (On loopback its peer file stays empty: local addresses never enter the peer list, so the
// restarted node is given its peer again.)
TEST(MultiNodeMonerod, KilledNodeRejoinsFromItsCache)
{
	MultiNodeNetwork net;
	ASSERT_TRUE(net.start_daemons(1, 3)) << net.last_error();
	ASSERT_TRUE(net.add_nodes(2)) << net.last_error();
	ASSERT_TRUE(net.connect(0, 1));
	ASSERT_TRUE(wait_until([&]() { return net.node(1).p2p().num_connections() >= 1; }, 30000));

	const test::TempDir dir("child");
	auto spawn = [&](bool make_shares) {
		const std::string spec = std::to_string(net.daemon(0).rpc_port()) + ' ' + std::to_string(net.daemon(0).zmq_pub_port()) + ' ' +
			std::to_string(net.node(0).p2p_port()) + ' ' + dir.path() + ' ' + (make_shares ? "1" : "0");
		unlink((dir.path() + "/status").c_str());
		return test::spawn_process({ "/proc/self/exe", "--gtest_filter=MultiNodeMonerod.DISABLED_ChildNode", "--gtest_also_run_disabled_tests" },
			{ "QUORIX_CHILD_NODE=" + spec }, dir.path() + "/child" + (make_shares ? "1" : "2") + ".txt");
	};
	auto output = [&](const char* name) {
		std::ifstream f(dir.path() + "/" + name);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	};

	// The child makes shares alongside the two nodes until it has made some and agrees with them.
	pid_t pid = spawn(true);
	ASSERT_GT(pid, 0);
	ChildStatus st;
	uint32_t turn = 0;
	const bool synced = wait_until([&]() {
		net.node(turn++ % 2).make_share();
		std::this_thread::sleep_for(1s);
		return read_child_status(dir.path(), st) && (st.shares >= 5) && (st.tip == to_hex(net.node(0).tip_id())) &&
			(st.tip == to_hex(net.node(1).tip_id()));
	}, 120000);
	if (!synced) {
		test::stop_process(pid, 1000);
		FAIL() << "child did not sync, status " << st.tip << ' ' << st.height << ' ' << st.shares << "\n" << output("child1.txt");
	}
	const uint64_t height_at_kill = st.height;
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status));

	// Shares made while it is gone.
	for (int i = 0; i < 10; ++i) {
		ASSERT_TRUE(net.node(i % 2).make_share());
		std::this_thread::sleep_for(1s);
	}
	ASSERT_TRUE(wait_until([&]() { return net.node(0).tip_id() == net.node(1).tip_id(); }, 30000));

	pid = spawn(false);
	ASSERT_GT(pid, 0);
	const bool caught_up = wait_until([&]() {
		return read_child_status(dir.path(), st) && (st.tip == to_hex(net.node(0).tip_id()));
	}, 90000);
	test::stop_process(pid, 5000);
	ASSERT_TRUE(caught_up) << "status " << st.tip << ' ' << st.height << "\n" << output("child2.txt");
	EXPECT_GE(st.cached, 5u) << "the restarted node read its shares back from the cache file";
	EXPECT_GE(st.height, height_at_kill + 5);

	// The nodes' loops (and their sockets) are gone before the child's directory goes.
	net.stop();
}

} // namespace
} // namespace quorix

// Several nodes and real regtest daemons on loopback (tests/support/multi_node.h): the P2P timer's daemon failover
// when a node's daemon dies, and a ring of nodes making shares that must agree on one chain.
#include "pool_block.h"
#include "side_chain.h"
#include "support/log_lines.h"
#include "support/multi_node.h"
#include "support/p2p_test_server.h"

#include "support/tsan_libzmq.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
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
		// Stamped on arrival as the node stamps it: peers' shares on the Monero block before are taken for ten
		// seconds after it, by that stamp.
		EXPECT_NEAR(static_cast<double>(node.get_miner_data().time_received) / 1e9, static_cast<double>(wall_seconds()), 30.0);
		ASSERT_TRUE(node.zmq_reader_running());

		// Gone, its folder kept until the node has stopped (see MonerodProcess::pause).
		net.daemon(0).pause();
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
		EXPECT_NEAR(static_cast<double>(node.get_miner_data().time_received) / 1e9, static_cast<double>(wall_seconds()), 30.0);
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
// with a Monero block every ten turns: every node ends on the same tip and PPLNS window, holds every share, and
// nobody was banned. The test asks for a number of shares, not for what a number of seconds gives: each turn waits
// for its node's worker, which a loaded two-core machine holds for seconds at times (12 turns in 60 s, where a quiet
// one makes about 57). Thirty (six a node, three Monero blocks) let every node build on the others' shares around
// the ring again and again. QUORIX_RING_SHARES sets the number.
TEST(MultiNodeMonerod, RingOfFiveAgreesOnOneChain)
{
	const char* env = getenv("QUORIX_RING_SHARES");
	const size_t shares = (env && atoi(env) > 0) ? static_cast<size_t>(atoi(env)) : 30;
	constexpr uint32_t N = 5;
	// Bounds on a hang only: the turns take about as many seconds as there are shares on a quiet machine.
	constexpr auto MAKING_BOUND = std::chrono::seconds(300);
	constexpr int SETTLE_BOUND_MS = 120000;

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

		const auto bound = std::chrono::steady_clock::now() + MAKING_BOUND;
		uint32_t turn = 0;
		// As before, at least half the turns must make their share.
		while ((made.size() < shares) && (turn < 2 * shares) && (std::chrono::steady_clock::now() < bound)) {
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
		ASSERT_EQ(made.size(), shares) << "shares made in " << turn << " turns";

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
		}, SETTLE_BOUND_MS)) << "tips or shares differ: " << [&]() {
			std::string t;
			for (uint32_t i = 0; i < N; ++i) {
				size_t held = 0;
				std::string lacks;
				for (const hash& id : made) {
					if (net.node(i).side_chain().block_by_id(id)) ++held;
					else lacks += " " + to_hex(id);
				}
				const PoolBlock* tip = net.node(i).side_chain().chain_tip();
				t += "\nnode " + std::to_string(i) + ": tip height " + std::to_string(tip ? tip->m_sidechainHeight : 0) + ", holds " +
					std::to_string(held) + "/" + std::to_string(made.size()) + ", connections " + std::to_string(net.node(i).p2p().num_connections()) +
					(lacks.empty() ? "" : ", lacks" + lacks);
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

} // namespace
} // namespace quorix

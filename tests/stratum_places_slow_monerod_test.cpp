// The whole node with all its Stratum places taken: the quorix program on a regtest monerod (difficulty 1000, so
// every share is a block), its descriptor limit set low so that the test reaches it quickly. A miner shows work;
// then two addresses each open more idle logged-in connections than the node has descriptors for. The node must
// keep its descriptors for its daemon: every block the worked miner finds reaches the daemon (within 2 s, where the
// build holds latency bounds) and is accepted there. A new miner from a third address must still log in, take jobs and have its shares answered.

#include "support/honest_miner.h"
#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// The node's descriptor limit, and what each flooding address tries to open: the two together more than the limit.
constexpr uint64_t NODE_FD_LIMIT = 4096;
constexpr uint32_t FLOOD_PER_ADDRESS = 2200;
// Bounds a failing run: the miners' dataset is built (about a minute on a busy two-core machine), then a share takes
// a thousand hashes, some seconds.
constexpr int MAX_MINING_SECONDS = 240;
constexpr int64_t MAX_BLOCK_DELAY_MS = 2000;
constexpr uint32_t HONEST_THREADS = 3;

bool reply_ok(const std::string& reply) { return reply.find("\"status\":\"OK\"") != std::string::npos; }

size_t ok_shares(HonestMiner& m)
{
	const std::vector<HonestMiner::Share> s = m.shares();
	return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](const HonestMiner::Share& x) { return reply_ok(x.reply); }));
}

TEST(StratumPlaces, AWorkedMinerKeepsItsBlocksAndANewAddressGetsInWhileTwoAddressesHoldEveryPlace)
{
	small_asan_quarantine();
	ASSERT_GE(raise_fd_limit(2 * FLOOD_PER_ADDRESS + 1024), 2 * FLOOD_PER_ADDRESS + 1024) << "descriptor limit too low for this test";

	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("places"));
	MonerodOptions options;
	options.fixed_difficulty = 1000;
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	ProgramNodeSpec spec{ { 0 }, 1, {}, { "--in-peers", "10" } };
	spec.fd_limit = NODE_FD_LIMIT;
	const uint32_t n = net.add_node(spec, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	const pid_t pid = node.process().pid();
	const int port = node.stratum_port();

	// The miner shows work first: a share the node checked and took.
	HonestMiner worked(port, "worked", 0, HONEST_THREADS);
	ASSERT_TRUE(ProgramNetwork::wait_until(MAX_MINING_SECONDS, [&] { return ok_shares(worked) > 0; }))
		<< "no share of the worked miner within " << MAX_MINING_SECONDS << " s\n" << net.describe();

	RecordProperty("rss_kib_before_flood", std::to_string(process_rss_kib(pid)));
	const int64_t flood_start_ms = wall_now_ms();
	IdleFlood a(port, "127.0.0.2", FLOOD_PER_ADDRESS);
	IdleFlood b(port, "127.0.0.3", FLOOD_PER_ADDRESS);
	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(60), [&] { return a.done() && b.done(); })) << net.describe();
	uint64_t rss_kib = 0;
	size_t fds = 0;
	ASSERT_TRUE(process_use(pid, rss_kib, fds)) << net.describe();
	RecordProperty("flood", std::to_string(a.logged_in()) + " + " + std::to_string(b.logged_in()) + " logged in, " +
		std::to_string(a.refused() + b.refused()) + " refused");
	RecordProperty("node_fds_rss_kib", std::to_string(fds) + " " + std::to_string(rss_kib));
	// Both addresses went past their share and the server is full: the node refused the rest, and its descriptors
	// stayed clear of the limit.
	EXPECT_GT(a.refused(), 0u);
	EXPECT_GT(b.refused(), 0u);
	EXPECT_GE(a.logged_in() + b.logged_in(), 2 * FLOOD_PER_ADDRESS - 1000);
	EXPECT_LE(fds + 64, NODE_FD_LIMIT);

	// A new miner from a third address gets in (an idle connection gives way): it logs in, takes a job and its
	// share is answered. Meanwhile the worked miner finds a block.
	StratumTestMiner third;
	StratumTestMiner::Job job;
	ASSERT_TRUE(third.connect("127.0.0.1", port, "127.0.0.4"));
	ASSERT_TRUE(third.login("third", job, test_time::scaled_ms(5000))) << "the third address could not log in: " << third.last_line() << "\n" << net.describe();
	const std::string answer = first_share_answer(third, job, 1);
	EXPECT_NE(answer.find("\"id\":2,"), std::string::npos) << "the third miner's share was not answered: " << answer;

	const size_t worked_before = worked.shares().size();
	const bool mined = ProgramNetwork::wait_until(MAX_MINING_SECONDS, [&] { return worked.shares().size() > worked_before; });
	worked.stop();
	EXPECT_TRUE(mined) << "no block of the worked miner in the flood\n" << net.describe();

	// Every block of the worked miner found in the flood reached the daemon (within 2 s where the build holds latency
	// bounds), and the daemon took it.
	uint32_t blocks = 0, late = 0;
	std::string late_text;
	auto judge = [&] {
		const std::map<uint32_t, int64_t> sent = submitted_blocks(node);
		const std::map<uint32_t, uint64_t> sent_heights = submitted_heights(node);
		const std::set<uint64_t> accepted = accepted_heights(node);
		blocks = late = 0;
		late_text.clear();
		for (const HonestMiner::Share& s : worked.shares()) {
			if ((s.found_ms < flood_start_ms) || (s.reply.find("\"Stale share\"") != std::string::npos)) continue;
			++blocks;
			const std::string fault = block_fault(s.nonce, s.found_ms, sent, sent_heights, accepted, MAX_BLOCK_DELAY_MS, &net.daemon(0));
			if (!fault.empty()) {
				++late;
				late_text += "nonce " + std::to_string(s.nonce) + ": " + fault + "; ";
			}
		}
		return late == 0;
	};
	// The last blocks' log lines and the daemon's verdicts.
	ProgramNetwork::wait_until(test_time::scaled_s(3), judge);
	judge();
	ASSERT_TRUE(process_use(pid, rss_kib, fds)) << net.describe();
	EXPECT_GE(blocks, 1u);
	EXPECT_EQ(late, 0u) << late_text << "\n" << text_tail(node.log(), 20000);
	// The node kept descriptors for its daemon: no request to it failed for want of one. (One that timed out on the
	// loaded machine was sent again, and the blocks above are judged by where they ended up.)
	const std::vector<std::string> failed = rpc_failures_but_timeouts(node);
	EXPECT_EQ(failed.size(), 0u) << (failed.empty() ? std::string() : failed.front()) << "\n" << text_tail(node.log(), 20000);

	a.stop();
	b.stop();
	EXPECT_EQ(net.stop_node(n), 0) << net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

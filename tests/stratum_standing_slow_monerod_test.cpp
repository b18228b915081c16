// The whole node with its Stratum places taken, on a regtest monerod at difficulty 1000 (every share is a block),
// its descriptor limit low so that a short flood fills every place. Two rigs share one address and show work first.
// - A flood of idle logins from many addresses of one /16 fills every place: a newcomer from another network gets
//   in within 10 s, keeps its place and has its share answered; the rigs drop and reconnect at once and are back
//   within 5 s; their blocks reach the daemon within 2 s and their shares are answered within 5 s.
// - The node stops and starts again, and a spray from as many networks as it has places fills them: the rigs are
//   back within 5 s (the node kept the record of addresses with work in its data folder), and their blocks go
//   through as fast. Then a FIFO in place of that record: the node starts, serves a login and stops cleanly.

#include "support/honest_miner.h"
#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

// Low enough that a flood of a couple of hundred connections fills every place.
constexpr uint64_t NODE_FD_LIMIT = 512;
// Bounds a failing run: the miners' dataset is built (about a minute on a busy two-core machine), then a share takes
// a thousand hashes, some seconds.
constexpr int MAX_MINING_SECONDS = 240;
constexpr int64_t MAX_BLOCK_DELAY_MS = 2000;
constexpr int64_t MAX_ANSWER_MS = 5000;
constexpr int64_t NEWCOMER_IN_MS = 10000;
constexpr int64_t RIGS_BACK_MS = 5000;
constexpr uint32_t RIG_THREADS = 2;
constexpr const char* RIGS = "127.0.0.9";

bool reply_ok(const std::string& reply) { return reply.find("\"status\":\"OK\"") != std::string::npos; }

size_t ok_shares(HonestMiner& m)
{
	const std::vector<HonestMiner::Share> s = m.shares();
	return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](const HonestMiner::Share& x) { return reply_ok(x.reply); }));
}

// A promise of the node where the build keeps to Release times; a wait for the outcome elsewhere.
int64_t promise_ms(int64_t ms) { return test_time::LATENCY_BOUNDS ? ms : test_time::scaled_ms(ms); }

// Waits for pred for at most ms; how long it took, or -1.
int64_t took_ms(int64_t ms, const std::function<bool()>& pred)
{
	const int64_t start = wall_now_ms();
	while (!pred()) {
		if (wall_now_ms() - start > ms) return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return wall_now_ms() - start;
}

// The node's Stratum places, from its start-up line "... at most N incoming connections, M of them Stratum".
uint32_t stratum_places(ProgramNode& node)
{
	const std::vector<std::string> lines = node.log_lines(" of them Stratum");
	unsigned bound = 0, places = 0;
	if (lines.empty() || (sscanf(lines.back().c_str() + lines.back().find("at most "), "at most %u incoming connections, %u", &bound, &places) != 2)) {
		return 0;
	}
	return places;
}

// The node and its daemon, and two rigs at one address that have shown work.
struct Pool
{
	explicit Pool(const char* name) : net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json(name)) {}

	void start()
	{
		small_asan_quarantine();
		ASSERT_GE(raise_fd_limit(4096), 4096u) << "descriptor limit too low for this test";
		MonerodOptions options;
		options.fixed_difficulty = 1000;
		ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
		ProgramNodeSpec spec{ { 0 }, 1, {}, { "--in-peers", "10" } };
		spec.fd_limit = NODE_FD_LIMIT;
		n = net.add_node(spec, 4);
		ASSERT_NO_FATAL_FAILURE(start_node());
	}

	void start_node()
	{
		ASSERT_TRUE(net.start_node(n)) << net.last_error();
		ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
		places = stratum_places(node());
		ASSERT_GT(places, 0u) << net.describe();
	}

	void start_rigs()
	{
		rigs[0].reset(new HonestMiner(port(), "rig1", 0, RIG_THREADS, RIGS));
		rigs[1].reset(new HonestMiner(port(), "rig2", 1u << 30, RIG_THREADS, RIGS));
	}

	// Each rig has a share the node checked and took.
	void rigs_show_work()
	{
		start_rigs();
		for (auto& r : rigs) {
			ASSERT_TRUE(ProgramNetwork::wait_until(MAX_MINING_SECONDS, [&] { return ok_shares(*r) > 0; }))
				<< "no share of a rig within " << MAX_MINING_SECONDS << " s\n" << net.describe();
		}
	}

	// The rigs find a block after `since` (ms); then every one of their blocks found after `since` reached the
	// daemon (within 2 s where the build holds latency bounds) and was answered (within 5 s), and the daemon took
	// them all.
	void rigs_blocks_go_through(int64_t since)
	{
		auto found = [&] {
			size_t n = 0;
			for (auto& r : rigs) {
				for (const HonestMiner::Share& s : r->shares()) n += (s.found_ms > since) && !s.reply.empty() ? 1 : 0;
			}
			return n;
		};
		const bool mined = ProgramNetwork::wait_until(MAX_MINING_SECONDS, [&] { return found() > 0; });
		// Each rig's last shares keep their answers.
		for (auto& r : rigs) r->finish();
		ASSERT_TRUE(mined) << "no block of the rigs\n" << net.describe();

		uint32_t blocks = 0;
		std::string late;
		auto judge = [&] {
			const std::map<uint32_t, int64_t> sent = submitted_blocks(node());
			const std::map<uint32_t, uint64_t> sent_heights = submitted_heights(node());
			const std::set<uint64_t> accepted = accepted_heights(node());
			blocks = 0;
			late.clear();
			for (auto& r : rigs) {
				for (const HonestMiner::Share& s : r->shares()) {
					if ((s.found_ms <= since) || (s.reply.find("\"Stale share\"") != std::string::npos)) continue;
					++blocks;
					const int64_t answered = s.reply.empty() ? INT64_MAX : (s.reply_ms - s.found_ms);
					std::string fault = block_fault(s.nonce, s.found_ms, sent, sent_heights, accepted, MAX_BLOCK_DELAY_MS, &net.daemon(0));
					if (s.reply.empty() || (test_time::LATENCY_BOUNDS && (answered > MAX_ANSWER_MS))) {
						fault += (fault.empty() ? "" : ", ") + (s.reply.empty() ? std::string("never answered") : "answered after " + std::to_string(answered) + " ms");
					}
					if (!fault.empty()) late += "nonce " + std::to_string(s.nonce) + ": " + fault + "; ";
				}
			}
			return late.empty();
		};
		// The last blocks' log lines and the daemon's verdicts.
		ProgramNetwork::wait_until(test_time::scaled_s(3), judge);
		judge();
		EXPECT_GE(blocks, 1u);
		EXPECT_TRUE(late.empty()) << late << "\n" << text_tail(node().log(), 20000);
	}

	ProgramNode& node() { return net.node(n); }
	int port() { return node().stratum_port(); }

	ProgramNetwork net;
	uint32_t n = 0;
	uint32_t places = 0;
	std::unique_ptr<HonestMiner> rigs[2];
};

TEST(StratumStanding, AFloodFromOneNetworkKeepsOutNoNewcomerAndAFarmIsBackAtOnce)
{
	Pool pool("standing");
	ASSERT_NO_FATAL_FAILURE(pool.start());
	ASSERT_NO_FATAL_FAILURE(pool.rigs_show_work());

	// Idle logins from many addresses of 127.10.0.0/16, more than the node has places.
	const int64_t flood_start_ms = wall_now_ms();
	IdleFlood flood(pool.port(), [](uint32_t i) { return "127.10." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); },
		pool.places + 40);
	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(60), [&] { return flood.done(); })) << pool.net.describe();
	RecordProperty("flood", std::to_string(flood.logged_in()) + " logged in, " + std::to_string(flood.refused()) + " refused, " +
		std::to_string(pool.places) + " places");
	EXPECT_GT(flood.refused(), 0u) << "the flood did not fill the places";
	EXPECT_GE(flood.logged_in() + 2 + 40, pool.places) << "the flood did not fill the places";

	// A newcomer from another network gets in at once, keeps its place while the flood tries again, and its share
	// is answered.
	StratumTestMiner newcomer;
	StratumTestMiner::Job job;
	const int64_t in_ms = took_ms(promise_ms(NEWCOMER_IN_MS), [&] {
		return newcomer.connect("127.0.0.1", pool.port(), "127.0.0.4") && newcomer.login("newcomer", job, 2000);
	});
	ASSERT_GE(in_ms, 0) << "the newcomer did not get in: " << newcomer.last_line() << "\n" << pool.net.describe();
	RecordProperty("newcomer_in_ms", std::to_string(in_ms));
	IdleFlood again(pool.port(), [](uint32_t i) { return "127.10.250." + std::to_string(i + 1); }, 40);
	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(60), [&] { return again.done(); }));
	EXPECT_EQ(again.logged_in(), 0u) << "fresh addresses of the flood's network took places";
	const std::string answer = first_share_answer(newcomer, job, 1);
	EXPECT_NE(answer.find("\"id\":2,"), std::string::npos) << "the newcomer lost its place or its share was not answered: " << answer;

	// Both rigs drop and reconnect at once: back within 5 s.
	const uint64_t before[2] = { pool.rigs[0]->connections(), pool.rigs[1]->connections() };
	pool.rigs[0]->reconnect();
	pool.rigs[1]->reconnect();
	const int64_t back_ms = took_ms(promise_ms(RIGS_BACK_MS), [&] {
		return (pool.rigs[0]->connections() > before[0]) && (pool.rigs[1]->connections() > before[1]);
	});
	EXPECT_GE(back_ms, 0) << "the rigs were not back within " << promise_ms(RIGS_BACK_MS) << " ms\n" << pool.net.describe();
	RecordProperty("rigs_back_ms", std::to_string(back_ms));

	ASSERT_NO_FATAL_FAILURE(pool.rigs_blocks_go_through(flood_start_ms));
	flood.stop();
	again.stop();
	EXPECT_EQ(pool.net.stop_node(pool.n), 0) << pool.net.describe();
}

TEST(StratumStanding, AfterARestartUnderASprayTheRigsAreBackAtOnce)
{
	Pool pool("restart");
	ASSERT_NO_FATAL_FAILURE(pool.start());
	ASSERT_NO_FATAL_FAILURE(pool.rigs_show_work());
	for (auto& r : pool.rigs) r.reset();

	EXPECT_EQ(pool.net.stop_node(pool.n), 0) << pool.net.describe();
	struct stat st{};
	EXPECT_EQ(stat((pool.node().data_dir() + "stratum_standing").c_str(), &st), 0) << "no record of addresses with work";
	ASSERT_NO_FATAL_FAILURE(pool.start_node());

	// A spray from as many networks (a /16 each) as the node has places fills them: none of its connections gives
	// way to another, so an address without standing gets no place.
	constexpr uint32_t NETWORKS = 230;
	ASSERT_LE(pool.places + 20, NETWORKS) << "more places than the spray has networks";
	auto network = [](uint32_t i) { return "127." + std::to_string(20 + i % NETWORKS) + "." + std::to_string(i / NETWORKS) + ".1"; };
	IdleFlood spray(pool.port(), network, pool.places + 20);
	ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(60), [&] { return spray.done(); })) << pool.net.describe();
	EXPECT_GT(spray.refused(), 0u) << "the spray did not fill the places";
	const int stranger = raw_connect("127.0.0.1", pool.port(), "127.0.0.5");
	EXPECT_TRUE(raw_wait_closed(stranger, 5000)) << "an address without work got a place";
	raw_close(stranger);

	// The rigs come back while the spray goes on.
	const int64_t since = wall_now_ms();
	IdleFlood more(pool.port(), [&network](uint32_t i) { return network(i + NETWORKS); }, NETWORKS);
	pool.start_rigs();
	const int64_t back_ms = took_ms(promise_ms(RIGS_BACK_MS), [&] {
		return (pool.rigs[0]->connections() > 0) && (pool.rigs[1]->connections() > 0);
	});
	EXPECT_GE(back_ms, 0) << "the rigs were not back within " << promise_ms(RIGS_BACK_MS) << " ms\n" << pool.net.describe();
	RecordProperty("rigs_back_ms", std::to_string(back_ms));
	for (const std::string& line : pool.node().log_lines(" refused: its address holds")) {
		EXPECT_EQ(line.find("client " + std::string(RIGS) + ":"), std::string::npos) << line;
	}

	ASSERT_NO_FATAL_FAILURE(pool.rigs_blocks_go_through(since));
	spray.stop();
	more.stop();
	EXPECT_EQ(pool.net.stop_node(pool.n), 0) << pool.net.describe();

	// A FIFO in place of the record: read at start, it would hold the start for good. The node says so in one line,
	// starts with no addresses with work, serves a login and stops cleanly.
	const std::string record = pool.node().data_dir() + "stratum_standing";
	ASSERT_EQ(unlink(record.c_str()), 0);
	ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
	ASSERT_NO_FATAL_FAILURE(pool.start_node());
	EXPECT_EQ(pool.node().log_lines("not a regular file (a FIFO)").size(), 1u) << pool.net.describe();
	const int miner = raw_connect("127.0.0.1", pool.port(), "127.0.0.7");
	ASSERT_GE(miner, 0);
	ASSERT_TRUE(raw_send(miner, "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"fifo\"}}\n"));
	EXPECT_NE(recv_line(miner, test_time::scaled_ms(5000)).find("\"job_id\""), std::string::npos) << pool.net.describe();
	raw_close(miner);
	EXPECT_EQ(pool.net.stop_node(pool.n), 0) << pool.net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

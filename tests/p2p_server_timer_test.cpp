// The P2P server's timer, driven tick by tick on a fake clock: its schedule, the daemon health check with a fake node,
// the stale-template rebuild, the stuck-chain warning, the update notice and the "p2p" local statistics file.
#include "p2p_server.h"
#include "pool_block.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "support/log_lines.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <uv.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

std::atomic<int64_t> g_nowUs{ 0 };

// The process clock, moved by the test in whole seconds.
struct FakeClock
{
	explicit FakeClock(int64_t seconds)
	{
		g_nowUs = seconds * 1000000;
		set_steady_clock_override([]() { return g_nowUs.load(); });
	}
	~FakeClock() { set_steady_clock_override(nullptr); }

	void advance(int64_t seconds) { g_nowUs += seconds * 1000000; }
	uint64_t now() const { return static_cast<uint64_t>(g_nowUs.load() / 1000000); }
};

// A node whose timer-facing state the test sets and whose reconnect requests it counts.
class TimerHost : public test::TestHost
{
public:
	bool startup_complete() const override { return m_startupComplete.load(); }
	bool zmq_reader_running() const override { return m_zmqRunning.load(); }
	uint64_t zmq_last_active() const override { return m_zmqLastActive.load(); }
	void reconnect_to_host_async() override { ++m_reconnects; }
	bool block_template_updated_at(uint64_t& seconds) const override
	{
		seconds = m_templateUpdatedAt.load();
		return seconds != 0;
	}
	bool local_api_enabled() const override { return m_localApi.load(); }
	void set_local_api(const char* name, const std::string& text) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_localFiles[name] = text;
		if (m_api) {
			m_api->set_text(quorix_api::Category::LOCAL, name, std::string(text));
		}
	}
	uint32_t current_host_index() const override { return m_hostIndex.load(); }
	uint64_t start_time() const override { return m_startTime.load(); }

	uint64_t template_updates() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_templateUpdates;
	}

	std::atomic<bool> m_startupComplete{ false };
	std::atomic<bool> m_zmqRunning{ true };
	std::atomic<uint64_t> m_zmqLastActive{ 0 };
	std::atomic<uint32_t> m_reconnects{ 0 };
	std::atomic<uint64_t> m_templateUpdatedAt{ 0 };
	std::atomic<bool> m_localApi{ false };
	std::atomic<uint32_t> m_hostIndex{ 0 };
	std::atomic<uint64_t> m_startTime{ 0 };
	std::map<std::string, std::string> m_localFiles;
	quorix_api* m_api = nullptr;
};

struct TimerServer : public test::P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	~TimerServer() override { shutdown(); }

	using P2PServer::check_broadcast_rate;

	void set_timer_ticks(uint64_t t) { m_timerTicks = t; }

	// The test drives the ticks itself.
	bool stop_timer()
	{
		return on_loop([this]() { uv_timer_stop(&m_timer); });
	}
};

// A side chain (window 60, block time 10 s) with a fake node and a P2P server with its own data directory. Without
// listen addresses the server has no loop thread and the test runs its timer body directly.
struct TimerNode
{
	explicit TimerNode(const std::string& addpeers = std::string(), bool listen = false)
		: config("{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}")
		, dir("timer")
	{
		host.m_params.m_sidechainConfig = config.path();
		host.m_params.m_blockCache = false;
		host.m_params.set_data_dir(dir.path());
		host.m_params.m_p2pPeerList = addpeers;
		Params::Host a;
		a.m_displayName = "daemon-a";
		Params::Host b;
		b.m_displayName = "daemon-b";
		host.m_params.m_hosts = { a, b };
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
		Params p = host.m_params;
		if (listen) {
			p.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
		}
		server.reset(new TimerServer(*chain, p, &host));
	}

	~TimerNode() { server.reset(); }

	bool peer_file_exists() const
	{
		struct stat st;
		return stat(dir.file(P2PServer::PEER_FILE_NAME).c_str(), &st) == 0;
	}

	// n shares from a fresh genesis, each at the given Monero height; returns them oldest first.
	std::vector<PoolBlock*> shares_at(const std::vector<uint64_t>& mainchain_heights, uint32_t software_id = 0, uint32_t software_version = 0,
		uint64_t difficulty = 1000)
	{
		std::vector<PoolBlock*> v;
		const PoolBlock* parent = nullptr;
		for (size_t i = 0; i < mainchain_heights.size(); ++i) {
			test::RawBlock r;
			r.height = i;
			r.parent = parent;
			r.mainchain_height = mainchain_heights[i];
			r.difficulty = difficulty_type(difficulty, 0);
			PoolBlock* b = test::add_raw_block(*chain, r);
			b->m_sidechainExtra[0] = software_id;
			b->m_sidechainExtra[1] = software_version;
			v.push_back(b);
			parent = b;
		}
		chain->set_chain_tip_for_tests(v.back());
		return v;
	}

	TimerHost host;
	test::TempConfigFile config;
	test::TempDir dir;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<TimerServer> server;
};

// Each tick's periodic steps, from the tick number alone.
TEST(P2PTimer, ScheduleTable)
{
	constexpr uint32_t E = P2PServer::TIMER_EVERY_TICK;
	constexpr uint32_t F = P2PServer::TIMER_FLUSH_CACHE;
	constexpr uint32_t S = P2PServer::TIMER_LOCAL_STATS;
	constexpr uint32_t X = P2PServer::TIMER_EXPIRE_SEEN;
	constexpr uint32_t R = P2PServer::TIMER_PRUNE_RATES;
	constexpr uint32_t C = P2PServer::TIMER_SIDE_CHAIN;
	constexpr uint32_t U = P2PServer::TIMER_UPDATE_CHECK;
	struct Row { uint64_t tick; bool addpeers; uint32_t steps; };
	const Row rows[] = {
		{ 1, true, P2PServer::TIMER_CONNECT_INITIAL },
		{ 1, false, E },
		{ 2, true, E | F },
		{ 2, false, E | F },
		{ 3, false, E | C },
		{ 4, false, E },
		{ 5, false, E | S },
		{ 6, false, E },
		{ 7, false, E | R },
		{ 30, false, E },
		{ 32, false, E | F },
		{ 33, false, E | C },
		{ 35, false, E | S },
		{ 37, false, E | R },
		{ 62, false, E | F },
		{ 255, false, E },
		{ 256, false, E | X },
		{ 257, false, E },
		{ 512, false, E | X | F },   // 512 mod 30 = 2
		{ 1799, false, E },
		{ 1800, false, E | U },
		{ 3600, false, E | U },
		{ 4352, false, E | X | F }, // 17 * 256, 4352 mod 30 = 2
	};
	for (const Row& r : rows) {
		EXPECT_EQ(P2PServer::timer_steps(r.tick, r.addpeers), r.steps) << "tick " << r.tick << (r.addpeers ? " with addpeers" : "");
	}
}

// With addpeers, tick 1 only connects: the peer-list save and the health check wait for tick 2. Without it, tick 1
// runs them.
TEST(P2PTimer, FirstTickWithAddpeersOnlyConnects)
{
	FakeClock clock(100000);
	{
		TimerNode node("203.0.113.7:37889");
		node.host.m_startupComplete = true;
		node.host.m_zmqRunning = false;
		node.server->on_timer();
		EXPECT_FALSE(node.peer_file_exists());
		EXPECT_EQ(node.host.m_reconnects.load(), 0u);
		node.server->on_timer();
		EXPECT_TRUE(node.peer_file_exists());
		EXPECT_EQ(node.host.m_reconnects.load(), 1u);
	}
	{
		TimerNode node;
		node.host.m_startupComplete = true;
		node.host.m_zmqRunning = false;
		node.server->on_timer();
		EXPECT_TRUE(node.peer_file_exists());
		EXPECT_EQ(node.host.m_reconnects.load(), 1u);
		EXPECT_EQ(node.server->timer_ticks(), 1u);
	}
}

TEST(P2PTimer, DaemonHealth)
{
	FakeClock clock(100000);
	TimerNode node;
	TimerHost& host = node.host;
	host.m_minerData.height = 1000;
	host.m_zmqLastActive = clock.now();

	// Before the second start-up stage nothing is checked.
	host.m_zmqRunning = false;
	std::vector<std::string> lines = logged_lines(1, [&]() { node.server->check_daemon_health(); });
	EXPECT_EQ(host.m_reconnects.load(), 0u);

	host.m_startupComplete = true;
	lines = logged_lines(0, [&]() { node.server->check_daemon_health(); });
	EXPECT_EQ(host.m_reconnects.load(), 1u) << "the reconnect does not depend on the verbosity";
	lines = logged_lines(1, [&]() { node.server->check_daemon_health(); });
	EXPECT_EQ(count_containing(lines, "P2PServer ZMQ is not running, restarting it"), 1u);
	EXPECT_EQ(host.m_reconnects.load(), 2u);
	host.m_zmqRunning = true;

	// Tip and four ancestors: stuck only when all five are at C + 2 or more. The current host is taken modulo the
	// host count.
	host.m_hostIndex = 3;
	struct Case { std::vector<uint64_t> heights; bool stuck; };
	const Case cases[] = {
		{ { 1002, 1002, 1002, 1002, 1002 }, true },
		{ { 1001, 1003, 1004, 1005, 1006 }, false },        // the oldest of the five at C + 1
		{ { 1001, 1001, 1001, 1001, 1001 }, false },
		{ { 1002, 1002, 1002, 1002 }, false },              // only four shares
		{ { 1001, 1002, 1002, 1002, 1002, 1002 }, true },   // the sixth does not matter
		{ { 1005, 1005, 1005, 1005, 1004, 1001 }, false },  // the tip at C + 1
	};
	for (const Case& c : cases) {
		node.shares_at(c.heights);
		const uint32_t before = host.m_reconnects.load();
		lines = logged_lines(1, [&]() { node.server->check_daemon_health(); });
		EXPECT_EQ(count_containing(lines, "P2PServer Host daemon-b seems to be stuck, reconnecting"), c.stuck ? 1u : 0u) << c.heights.size();
		EXPECT_EQ(host.m_reconnects.load() - before, c.stuck ? 1u : 0u);
	}

	// 300 seconds without a ZMQ message (299 is fine).
	node.shares_at({ 1000 });
	host.m_zmqLastActive = clock.now() - 299;
	lines = logged_lines(1, [&]() { node.server->check_daemon_health(); });
	EXPECT_EQ(count_containing(lines, "no ZMQ messages"), 0u);
	EXPECT_EQ(host.m_reconnects.load(), 4u);
	clock.advance(1);
	lines = logged_lines(1, [&]() { node.server->check_daemon_health(); });
	EXPECT_EQ(count_containing(lines, "P2PServer no ZMQ messages received from host daemon-b in the last 300 seconds, "
		"check your monerod/quorix/network/firewall setup!!!"), 1u);
	EXPECT_EQ(host.m_reconnects.load(), 5u);

	// The timer body runs the check on every tick.
	node.server->on_timer();
	node.server->on_timer();
	EXPECT_EQ(host.m_reconnects.load(), 7u);
}

TEST(P2PTimer, StaleTemplateIsRebuilt)
{
	FakeClock clock(100000);
	TimerNode node;
	TimerHost& host = node.host;

	// No template at all, then one 20 s old before the pre-calculation finished: nothing.
	node.server->on_timer();
	host.m_templateUpdatedAt = clock.now() - 20;
	node.server->on_timer();
	EXPECT_EQ(host.template_updates(), 0u);

	node.chain->finish_precalc();
	host.m_templateUpdatedAt = clock.now() - 19;
	node.server->on_timer();
	EXPECT_EQ(host.template_updates(), 0u);

	clock.advance(1);
	const std::vector<std::string> lines = logged_lines(4, [&]() { node.server->on_timer(); });
	EXPECT_EQ(count_containing(lines, "P2PServer block template is 20 seconds old, updating it"), 1u);
	EXPECT_EQ(host.template_updates(), 1u);
}

// The side-chain checks run on ticks 3, 33, ...: the warning comes when the tip arrived 30 block times ago.
TEST(P2PTimer, StuckSideChainWarning)
{
	FakeClock clock(100000);
	TimerNode node;
	node.shares_at({ 1000 });   // arrives now
	clock.advance(299);

	std::vector<std::string> lines = logged_lines(1, [&]() {
		for (int i = 0; i < 3; ++i) node.server->on_timer();
	});
	EXPECT_EQ(count_containing(lines, "Sidechain seems to be stuck"), 0u);

	clock.advance(1);
	lines = logged_lines(1, [&]() {
		for (int i = 3; i < 33; ++i) node.server->on_timer();   // ticks 4..33
	});
	EXPECT_EQ(count_containing(lines, "P2PServer Sidechain seems to be stuck and/or out of sync"), 1u);
}

// The node's own shares are judged with the side-chain checks, on ticks 3, 33, ...: five left out, each for another's
// share, are seen on tick 3 and not before.
TEST(P2PTimer, OwnSharesAreJudgedWithTheSideChainChecks)
{
	FakeClock clock(100000);
	TimerNode node;
	const PoolBlock* tip = nullptr;
	auto add = [&node, &tip](bool make_tip) {
		test::RawBlock r;
		r.parent = tip;
		r.height = tip ? (tip->m_sidechainHeight + 1) : 0;
		PoolBlock* b = test::add_raw_block(*node.chain, r);
		if (make_tip) {
			tip = b;
			node.chain->set_chain_tip_for_tests(b);
		}
		return b;
	};
	add(true);
	for (int i = 0; i < 5; ++i) {
		node.server->note_own_share(*add(false));
		add(true);
	}
	for (int i = 0; i < 6; ++i) {
		add(true);
	}

	for (int tick = 1; tick <= 3; ++tick) {
		node.server->on_timer();
		EXPECT_EQ(node.server->own_share_watch().shares_left_out(), tick == 3) << "tick " << tick;
	}
}

// The rate map loses, on ticks 7, 37, ..., the sources whose short window started more than 60 block times ago.
TEST(P2PTimer, RateMapPruning)
{
	FakeClock clock(100000);
	TimerNode node;
	uint32_t count = 0;
	double seconds = 0;
	hash old_source, new_source;
	old_source.h[0] = 1;
	new_source.h[0] = 2;
	ASSERT_TRUE(node.server->check_broadcast_rate(old_source, static_cast<uint64_t>(g_nowUs.load()), count, seconds));
	clock.advance(1);
	ASSERT_TRUE(node.server->check_broadcast_rate(new_source, static_cast<uint64_t>(g_nowUs.load()), count, seconds));

	// 60 block times of 10 s = 600 s: at 600 s the old source's start equals n - W and stays.
	clock.advance(599);
	for (int i = 0; i < 7; ++i) node.server->on_timer();
	EXPECT_EQ(node.server->source_rate_count(), 2u);

	clock.advance(1);
	for (int i = 7; i < 36; ++i) node.server->on_timer();   // ticks 8..36
	EXPECT_EQ(node.server->source_rate_count(), 2u);
	node.server->on_timer();                                 // tick 37
	EXPECT_EQ(node.server->source_rate_count(), 1u);
}

// A fifth of the window's difficulty from newer software of this kind prints the notice; less does not. Other
// software counts in neither sum, and a tip with an unknown parent limits the window to the tip.
TEST(P2PTimer, UpdateNoticeAtOneFifth)
{
	FakeClock clock(100000);
	TimerNode node;
	const uint32_t newer = P2PServer::SOFTWARE_VERSION + 1;
	const uint32_t same = P2PServer::SOFTWARE_VERSION;
	const char notice[] = "* An updated Quorix version is available, visit ";

	auto build = [&](uint64_t newer_diff, uint64_t old_diff, uint32_t other_id_blocks) {
		// Shares oldest first: other software (newer version), then old-version shares, then one newer share on top.
		std::vector<PoolBlock*> v = node.shares_at(std::vector<uint64_t>(2 + other_id_blocks, 1000));
		for (uint32_t i = 0; i < other_id_blocks; ++i) {
			v[i]->m_sidechainExtra[0] = SOFTWARE_ID_TALLYSCOPE;
			v[i]->m_sidechainExtra[1] = newer;
			v[i]->m_difficulty = difficulty_type(1000000, 0);
		}
		v[other_id_blocks]->m_sidechainExtra[1] = same;
		v[other_id_blocks]->m_difficulty = difficulty_type(old_diff, 0);
		v.back()->m_sidechainExtra[1] = newer;
		v.back()->m_difficulty = difficulty_type(newer_diff, 0);
	};
	auto notices = [&](bool force) {
		const std::vector<std::string> lines = logged_lines(0, [&]() { node.server->check_for_updates(force); });
		return count_containing(lines, notice);
	};

	// Without the upkeep's flag even a forced check counts nothing.
	build(1000, 4000, 0);
	EXPECT_EQ(notices(true), 0u);

	node.server->set_newer_version_majority_for_tests(true);
	difficulty_type total, newer_sum;
	build(1000, 4000, 3);
	node.server->newer_version_difficulty(total, newer_sum);
	EXPECT_EQ(total, difficulty_type(5000, 0));
	EXPECT_EQ(newer_sum, difficulty_type(1000, 0));
	{
		const std::vector<std::string> lines = logged_lines(0, [&]() { node.server->check_for_updates(true); });
		ASSERT_EQ(count_containing(lines, notice), 1u);
		EXPECT_EQ(count_containing(lines, "P2PServer ********************************************************************************"), 2u);
		EXPECT_EQ(count_containing(lines, "for more information *"), 1u);
	}

	build(999, 4000, 0);     // 5 x 999 < 4999
	EXPECT_EQ(notices(true), 0u);
	build(1000, 4001, 0);    // 5000 < 5001
	EXPECT_EQ(notices(true), 0u);
	build(1001, 4001, 0);
	EXPECT_EQ(notices(true), 1u);

	// A tip alone (its parent unknown): the window is the tip.
	std::vector<PoolBlock*> v = node.shares_at({ 1000, 1000 });
	v[1]->m_parent = test::unique_test_id();
	v[1]->m_sidechainExtra[1] = newer;
	v[0]->m_difficulty = difficulty_type(1000000, 0);
	node.server->newer_version_difficulty(total, newer_sum);
	EXPECT_EQ(total, difficulty_type(1000, 0));
	EXPECT_EQ(notices(true), 1u);

	// Unforced, the check runs only on multiples of 1800 ticks, and only once the pre-calculation has finished. (The
	// upkeep rewrites the newer-version flag on each tick from the peers, so the ticks are set here, not run.)
	build(1000, 4000, 0);
	auto at_tick = [&](uint64_t t) {
		node.server->set_timer_ticks(t);
		return notices(false);
	};
	EXPECT_EQ(at_tick(1800), 0u) << "the pre-calculation has not finished";
	node.chain->finish_precalc();
	EXPECT_EQ(at_tick(1799), 0u);
	EXPECT_EQ(at_tick(1800), 1u);
	EXPECT_EQ(at_tick(1801), 0u);
	EXPECT_EQ(at_tick(3600), 1u);
	node.server->set_newer_version_majority_for_tests(false);
	EXPECT_EQ(at_tick(5400), 0u);
}

// True when text is pattern with each '#' standing for a run of one or more digits; those numbers go to numbers.
bool matches_shape(const std::string& text, const char* pattern, std::vector<uint64_t>& numbers)
{
	numbers.clear();
	size_t i = 0;
	for (const char* p = pattern; *p; ++p) {
		if (*p != '#') {
			if ((i >= text.size()) || (text[i] != *p)) return false;
			++i;
			continue;
		}
		const size_t start = i;
		uint64_t n = 0;
		while ((i < text.size()) && (text[i] >= '0') && (text[i] <= '9') && (i - start < 19)) {
			n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
		}
		if (i == start) return false;
		numbers.push_back(n);
	}
	return i == text.size();
}

// The "p2p" file: keys in order, one string per connection (one still in its handshake too: each holds a place),
// written through the data API's temporary file and rename.
TEST(P2PTimer, LocalStatsFile)
{
	set_main_thread();
	TimerNode node(std::string(), true);
	node.host.m_startTime = static_cast<uint64_t>(steady_seconds()) - 100;
	node.host.m_zmqLastActive = static_cast<uint64_t>(steady_seconds()) - 7;

	test::P2PTestPeer announced(node.server->consensus_id(), 0x1111);
	ASSERT_TRUE(announced.connect(node.server->listen_port()));
	ASSERT_TRUE(announced.handshake());
	ASSERT_TRUE(announced.send(test::p2p_listen_port_message(37889)));
	test::P2PTestPeer silent(node.server->consensus_id(), 0x2222);
	ASSERT_TRUE(silent.connect(node.server->listen_port()));

	ASSERT_TRUE(test::wait_until([&]() {
		int known = -1;
		node.server->on_loop([&]() {
			known = 0;
			for (auto* c : node.server->clients()) known += (c->m_remoteListenPort >= 0) ? 1 : 0;
		});
		return (known == 1) && (node.server->num_connections() == 2);
	}));

	std::string text;
	ASSERT_TRUE(node.server->on_loop([&]() { text = node.server->local_stats_text(); }));
	// The numbers: each connection's age and port, the uptime (100 s and the test's own time) and the ZMQ age.
	auto shape_ok = [](const std::string& t) {
		std::vector<uint64_t> n;
		return matches_shape(t, "{\"connections\":2,\"incoming_connections\":2,\"peer_list_size\":0,"
			"\"peers\":[\"I,#,-1,,0,127.0.0.1:#\",\"I,#,-1,,0,127.0.0.1:#\"],\"uptime\":#,\"zmq_last_active\":#}", n) &&
			(n[4] >= 100) && (n[4] <= 109) && (n[5] >= 7) && (n[5] <= 17);
	};
	ASSERT_TRUE(shape_ok(text)) << text;

	// Through the timer on ticks 5, 35, ... only, and only with the local API enabled.
	const std::string api_dir = node.dir.path() + "/api/";
	std::filesystem::create_directory(api_dir);
	auto api = std::make_unique<quorix_api>(api_dir, true);
	node.host.m_api = api.get();
	ASSERT_TRUE(node.server->stop_timer());
	auto tick_until = [&](uint64_t residue) {
		return node.server->on_loop([&]() {
			do {
				node.server->on_timer();
			} while ((node.server->timer_ticks() % 30) != residue);
		});
	};
	ASSERT_TRUE(tick_until(5));
	EXPECT_EQ(node.host.m_localFiles.count("p2p"), 0u) << "local API off";
	node.host.m_localApi = true;
	ASSERT_TRUE(tick_until(4));
	EXPECT_EQ(node.host.m_localFiles.count("p2p"), 0u);
	ASSERT_TRUE(tick_until(5));
	ASSERT_EQ(node.host.m_localFiles.count("p2p"), 1u);
	EXPECT_TRUE(shape_ok(node.host.m_localFiles["p2p"])) << node.host.m_localFiles["p2p"];

	api->dump();
	uv_loop_t* loop = uv_default_loop();
	uv_run(loop, UV_RUN_NOWAIT);
	for (int i = 0; (i < 100000) && (loop->active_reqs.count > 0); ++i) {
		uv_run(loop, UV_RUN_ONCE);
	}
	std::ifstream f(api_dir + "local/p2p", std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	EXPECT_TRUE(shape_ok(s.str())) << s.str();
	for (const auto& e : std::filesystem::directory_iterator(api_dir + "local")) {
		EXPECT_EQ(e.path().filename().string(), "p2p") << "no temporary file is left";
	}
	node.host.m_api = nullptr;
	api.reset();
	uv_run(loop, UV_RUN_NOWAIT);
}

} // namespace
} // namespace quorix

// The node object: construction notices and refusals, the recent-block count, stop requests and the stop path
// driven by real signals on the test's own default loop.
#include "quorix.h"

#include "params.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "support/log_lines.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

Params node_params()
{
	Params p;
	p.m_wallet = test::make_test_wallet(0).wallet;
	p.m_lightMode = true;
	return p;
}

std::string temp_dir()
{
	const char* tmp = getenv("TMPDIR");
	std::string t = std::string((tmp && *tmp) ? tmp : "/tmp") + "/quorix_node_XXXXXX";
	EXPECT_NE(mkdtemp(&t[0]), nullptr);
	return t;
}

std::string all(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

// One network type per process: each row builds its node in a child process.
TEST(NodeConstruction, TestnetAndStagenetWalletsAreMinedToWithAWarning)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const std::pair<NetworkType, const char*> rows[] = {
		{ NetworkType::Testnet, "Mining to a testnet wallet address" },
		{ NetworkType::Stagenet, "Mining to a stagenet wallet address" },
	};
	for (const auto& row : rows) {
		EXPECT_EXIT({
			set_main_thread();
			Params p = node_params();
			p.m_wallet.m_networkType = row.first;
			const auto lines = logged_lines(1, [&] { quorix node(p); });
			exit((count_containing(lines, row.second) == 1) ? 0 : 1);
		}, ::testing::ExitedWithCode(0), "") << row.second;
	}
}

TEST(NodeConstruction, NoticesAndRefusals)
{
	set_main_thread();
	{
		SCOPED_TRACE("mainnet wallet: version notice, no network warning");
		Params p = node_params();
		const auto lines = logged_lines(1, [&] { quorix node(p); EXPECT_FALSE(node.stopped()); EXPECT_EQ(node.api(), nullptr); });
		EXPECT_EQ(count_containing(lines, "Quorix Quorix v"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "Mining to a"), 0u);
		EXPECT_EQ(count_containing(lines, "Subaddresses will be removed"), 0u);
	}
	{
		SCOPED_TRACE("a subaddress gives both warning lines");
		Params p = node_params();
		p.m_subaddressGiven = true;
		const auto lines = logged_lines(1, [&] { quorix node(p); });
		EXPECT_EQ(count_containing(lines, "Subaddresses will be removed in Quorix v5 because Monero FCMP++/Carrot hardfork does not support them for mining"), 1u);
		EXPECT_EQ(count_containing(lines, "It is strongly recommended to switch to a regular wallet address for mining at least a day before the hardfork"), 1u);
	}
	{
		SCOPED_TRACE("--local-api without --data-api is refused");
		Params p = node_params();
		p.m_localStats = true;
		const auto lines = logged_lines(1, [&] { EXPECT_THROW(quorix node(p), std::exception); });
		EXPECT_EQ(count_containing(lines, "--local-api and --stratum-api command line parameters can't be used without --data-api"), 1u) << all(lines);
		EXPECT_EQ(g_backgroundJobTracker, nullptr);
	}
	{
		SCOPED_TRACE("a wallet whose view key is no curve point is refused");
		Params p = node_params();
		// A y coordinate with no point on the curve: the wallet's own key check refuses it.
		hash bad;
		for (uint8_t k = 2; k < 200; ++k) {
			bad = hash();
			bad.h[0] = k;
			Wallet probe;
			if (!probe.assign(p.m_wallet.spend_public_key(), bad, NetworkType::Mainnet)) break;
		}
		p.m_wallet.m_viewKey = bad;
		const auto lines = logged_lines(1, [&] { EXPECT_THROW(quorix node(p), std::exception); });
		EXPECT_EQ(count_containing(lines, "Invalid wallet address: get_eph_public_key failed"), 1u) << all(lines);
		EXPECT_EQ(g_backgroundJobTracker, nullptr);

		// The spend key is checked as well.
		p = node_params();
		p.m_wallet.m_spendKey = bad;
		const auto lines2 = logged_lines(1, [&] { EXPECT_THROW(quorix node(p), std::exception); });
		EXPECT_EQ(count_containing(lines2, "Invalid wallet address: get_eph_public_key failed"), 1u) << all(lines2);
	}
	{
		SCOPED_TRACE("--data-api with --local-api makes the writer and its directories");
		const std::string dir = temp_dir();
		Params p = node_params();
		p.m_apiPath = dir;
		p.m_localStats = true;
		{
			quorix node(p);
			ASSERT_NE(node.api(), nullptr);
			EXPECT_EQ(node.api()->root_path(), dir + "/");
		}
		EXPECT_TRUE(std::filesystem::is_directory(dir + "/local"));
		EXPECT_TRUE(std::filesystem::is_directory(dir + "/pool"));
		std::filesystem::remove_all(dir);
	}
}

// Main-chain records kept: four times the PPLNS window's time span in Monero blocks, never below 720.
TEST(NodeConstruction, RecentBlockCount)
{
	set_main_thread();
	struct Row { const char* config; uint64_t expected; };
	const Row rows[] = {
		{ R"({"name":"t10","password":"","block_time":10,"min_diff":100000,"pplns_window":2160,"uncle_penalty":20})", 720 },
		{ R"({"name":"t30","password":"","block_time":30,"min_diff":100000,"pplns_window":2160,"uncle_penalty":20})", 2160 },
		{ R"({"name":"t1","password":"","block_time":1,"min_diff":100000,"pplns_window":100,"uncle_penalty":20})", 720 },
	};
	for (const Row& row : rows) {
		test::TempConfigFile cfg(row.config);
		Params p = node_params();
		p.m_sidechainConfig = cfg.path();
		quorix node(p);
		EXPECT_EQ(node.main_chain_records_to_keep(), row.expected) << row.config;
	}
}

// The node's own handles are all that keeps the test's default loop alive: once the stop path ran, uv_run returns.
class NodeStop : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		m_params = node_params();
	}

	void TearDown() override { quorix::set_stop_wait_limit_ms(30000); }

	// Runs the default loop to its end with the node's signals installed; the body requests the stop.
	template<typename F>
	std::vector<std::string> run(quorix& node, F&& body)
	{
		return logged_lines(1, [&] {
			ASSERT_TRUE(init_signals(&node, true));
			body();
			const int rc = uv_run(uv_default_loop(), UV_RUN_DEFAULT);
			EXPECT_EQ(rc, 0);
			EXPECT_TRUE(node.handles_closed());
		});
	}

	Params m_params;
};

TEST_F(NodeStop, SignalsStopOnce)
{
	const std::pair<int, const char*> rows[] = { { SIGINT, "caught SIGINT" }, { SIGTERM, "caught SIGTERM" }, { SIGHUP, "caught SIGHUP" } };
	for (const auto& row : rows) {
		quorix node(m_params);
		const auto lines = run(node, [&] { raise(row.first); });
		EXPECT_EQ(count_containing(lines, row.second), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "Quorix stopping"), 1u) << all(lines);
		EXPECT_TRUE(node.stopped());
		EXPECT_EQ(node.stop_requests_sent(), 1u);
	}
	{
		SCOPED_TRACE("a stop request (the console's exit), then SIGINT: the stop is sent once");
		// A running job keeps the node waiting, so the signal arrives while the stop path is under way.
		quorix node(m_params);
		uv_timer_t finish;
		const auto lines = run(node, [&] {
			g_backgroundJobTracker->start("test job");
			node.stop();
			raise(SIGINT);
			node.stop();
			// The loop's clock stands where the last run left it.
			uv_update_time(uv_default_loop());
			uv_timer_init(uv_default_loop(), &finish);
			uv_timer_start(&finish, [](uv_timer_t* t) {
				g_backgroundJobTracker->stop("test job");
				uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
			}, 500, 0);
		});
		EXPECT_EQ(count_containing(lines, "caught SIGINT"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "Quorix stopping"), 1u) << all(lines);
		EXPECT_EQ(node.stop_requests_sent(), 1u);
	}
	{
		SCOPED_TRACE("a stop from another thread");
		quorix node(m_params);
		const auto lines = run(node, [&] { std::thread([&] { node.stop(); }).join(); });
		EXPECT_EQ(node.stop_requests_sent(), 1u);
		EXPECT_EQ(count_containing(lines, "caught"), 0u);
	}
}

TEST_F(NodeStop, WaitsForBackgroundJobsOnceASecond)
{
	quorix node(m_params);
	uv_timer_t finish;
	const auto lines = run(node, [&] {
		g_backgroundJobTracker->start("test job");
		raise(SIGINT);
		// The job ends later, on the loop: by then the stop path re-checked at least once.
		uv_update_time(uv_default_loop());
		uv_timer_init(uv_default_loop(), &finish);
		uv_timer_start(&finish, [](uv_timer_t* t) {
			g_backgroundJobTracker->stop("test job");
			uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
		}, 2500, 0);
	});
	const size_t waits = count_containing(lines, "Quorix waiting for 1 \"test job\" jobs to finish");
	EXPECT_GE(waits, 2u) << all(lines);
	EXPECT_LE(waits, 4u) << all(lines);
	EXPECT_EQ(count_containing(lines, "gave up waiting"), 0u);
}

// A job that never ends no longer keeps the node from stopping: after the wait limit it is abandoned.
TEST_F(NodeStop, StuckJobIsAbandonedAfterTheLimit)
{
	quorix::set_stop_wait_limit_ms(1500);
	quorix node(m_params);
	const auto start = std::chrono::steady_clock::now();
	const auto lines = run(node, [&] {
		g_backgroundJobTracker->start("stuck job");
		raise(SIGTERM);
	});
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_GE(count_containing(lines, "waiting for 1 \"stuck job\" jobs to finish"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "gave up waiting for 1 \"stuck job\" jobs to finish, abandoning them"), 1u) << all(lines);
	EXPECT_LT(took, std::chrono::seconds(20));
	g_backgroundJobTracker->stop("stuck job");
}

TEST_F(NodeStop, PendingDataApiFilesAreWrittenAtTheStop)
{
	const std::string dir = temp_dir();
	m_params.m_apiPath = dir;
	{
		quorix node(m_params);
		run(node, [&] {
			node.api()->set(quorix_api::Category::POOL, "stats", [](log::Stream& s) { s << "{\"pending\":true}"; });
			node.stop();
		});
		std::ifstream f(dir + "/pool/stats");
		std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		EXPECT_EQ(text, "{\"pending\":true}");
	}
	std::filesystem::remove_all(dir);
}

} // namespace
} // namespace quorix

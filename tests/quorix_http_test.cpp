// The node's status page and metrics against the console's status report on a node held still: a side chain with
// the operator's shares, a Stratum server with recorded work, a P2P server and chart samples read back from the data
// folder. /metrics goes through Prometheus's own text parser and every figure is compared with what `status` prints
// at the same moment; the page goes through a real headless Chromium and shows the same figures, its charts drawn
// from the samples; /api/ serves the data-API documents as they are now, never the console's cookie.
#include "quorix_http.h"

#include "console.h"
#include "log.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "quorix.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "stratum_server.h"

#include "support/http_oracles.h"
#include "support/log_lines.h"
#include "support/ports.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>

namespace quorix {
namespace {

using test::logged;
using test::status_value;

std::string joined(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

std::string fixed3(double v)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.3f", v);
	return buf;
}

// A node with everything the page shows: a tip of the operator's own, Stratum work, a P2P server, chart samples.
class NodeHttpFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		const test::TestWallet w = test::make_test_wallet(0);
		params.m_wallet = w.wallet;
		params.m_walletText = "test-wallet-address";
		params.m_lightMode = true;
		params.m_blockCache = false;
		params.m_dataDir = dir.path() + "/";
		http_port = test::free_port();
		params.m_httpApi = "127.0.0.1:" + std::to_string(http_port);
		params.m_apiPath = dir.path() + "/api/";
		std::filesystem::create_directories(params.m_apiPath);
		params.m_localStats = true;

		// Half an hour of samples from the last run, a minute apart, ending a minute ago.
		const int64_t now = wall_seconds();
		StatusHistory old;
		for (int64_t i = 30; i >= 1; --i) {
			old.add({ now - i * 60, static_cast<uint64_t>(1000 + i), 5000, static_cast<uint64_t>(i % 2), 1, 2 });
		}
		old.add_payout({ 77, 123456789 });
		ASSERT_TRUE(old.save(params.m_dataDir + StatusHistory::FILE_NAME));

		node.reset(new quorix(params));
		ASSERT_NE(node->http(), nullptr);

		test::RawBlock r;
		r.wallet = &params.m_wallet;
		r.difficulty = difficulty_type(1000000, 0);
		tip = test::add_raw_block(node->side_chain(), r);
		ASSERT_NE(tip, nullptr);
		node->side_chain().set_chain_tip_for_tests(tip);
		node->side_chain().set_difficulty_for_tests(difficulty_type(100000, 0));

		// The hashes go in at the second the server's hashrate ring starts, so that its estimates stay put while a
		// test compares figures taken seconds apart (a ring that starts a second earlier gives an estimate that falls
		// with every second). A start that straddles a second boundary is made again, after the first server has let
		// go of its port (a slow build straddles one often).
		StratumServer::Config config;
		config.m_stratumAddresses = "127.0.0.1:" + std::to_string(test::free_port());
		uint64_t t;
		for (;;) {
			const uint64_t before = static_cast<uint64_t>(steady_seconds());
			stratum.reset();
			stratum.reset(new StratumServer(node.get(), &node->side_chain(), config));
			t = static_cast<uint64_t>(steady_seconds());
			if (t == before) break;
		}
		node->set_stratum_server_for_tests(stratum.get());
		stratum->update_hashrate_data(300000, t);
		stratum->update_hashrate_data(150000, t);
		stratum->record_found_share(150000, 100000.0, wall_seconds());

		Params p2p_params = params;
		p2p_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
		p2p.reset(new P2PServer(node->side_chain(), p2p_params, node.get()));
		// Two addresses that sent new shares in an earlier run, and one that never did.
		size_t damaged = 0;
		p2p->add_peers_from_file_text("5.6.7.8:2001\n[2a00:1450::9]:3000\n", true, damaged);
		p2p->add_peers_from_file_text("9.8.7.6:2002\n", false, damaged);
		// They are only figures here: a test stays on loopback, and a link that comes up between the status report
		// and the page (a sandbox's proxy takes any address) changes the health they are compared on.
		p2p->set_max_outgoing_peers(0);
	}

	void TearDown() override
	{
		if (node) {
			node->set_stratum_server_for_tests(nullptr);
			node->delete_servers();
		}
		stratum.reset();
		p2p.reset();
		if (node) node->side_chain().set_chain_tip_for_tests(nullptr);
		node.reset();
	}

	// The metrics text without the lines that move with the clock alone.
	std::string metrics_text()
	{
		const test::HttpReply r = test::http_get(http_port, "/metrics");
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
		std::string out;
		std::istringstream in(r.body);
		for (std::string line; std::getline(in, line);) {
			if (line.compare(0, 20, "quorix_uptime_second") != 0) out += line + "\n";
		}
		return out;
	}

	test::TempDir dir{ "http-node" };
	Params params;
	int http_port = 0;
	std::unique_ptr<quorix> node;
	std::unique_ptr<StratumServer> stratum;
	std::unique_ptr<P2PServer> p2p;
	PoolBlock* tip = nullptr;
};

TEST_F(NodeHttpFixture, MetricsParseAndAgreeWithStatus)
{
	// The Stratum hashrates move with the clock's second: the comparison is made when the metrics read before and
	// after the report are the same text (the same second).
	std::vector<std::string> lines;
	std::string text;
	for (int attempt = 0; (attempt < 20) && text.empty(); ++attempt) {
		const std::string before = metrics_text();
		lines = test::logged_lines(0, [&] { node->console()->run_line("status"); });
		const std::string after = metrics_text();
		if (before == after) text = after;
	}
	ASSERT_FALSE(text.empty()) << "the figures never held still for one second";
	std::map<std::string, double> m;
	std::map<std::string, std::string> types;
	std::string why;
	ASSERT_TRUE(test::parse_prometheus_text(text, m, types, why)) << why << "\n" << text;
	const std::string all = joined(lines);

	// Counters are counters, named with _total; the rest are gauges.
	for (const auto& t : types) {
		EXPECT_TRUE((t.second == "counter") || (t.second == "gauge")) << t.first;
		EXPECT_EQ(t.first.compare(0, 7, "quorix_"), 0) << t.first;
	}
	EXPECT_EQ(types["quorix_shares_found"], "counter");
	EXPECT_EQ(types["quorix_peers"], "gauge");

	// The side-chain block of the report.
	EXPECT_EQ(status_value(lines, "Side chain height"), std::to_string(static_cast<uint64_t>(m["quorix_sidechain_height"]) + 1)) << all;
	EXPECT_EQ(status_value(lines, "Side chain hashrate"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_sidechain_hashrate_hashes_per_second"]) })) << all;
	EXPECT_EQ(status_value(lines, "Main chain hashrate"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_network_hashrate_hashes_per_second"]) })) << all;
	EXPECT_EQ(status_value(lines, "Main chain height"), std::to_string(static_cast<uint64_t>(m["quorix_mainchain_height"]))) << all;
	EXPECT_EQ(status_value(lines, "Your hashrate (pool-side)"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_pool_side_hashrate_hashes_per_second"]) })) << all;
	auto window = [&](const char* metric) {
		return std::to_string(static_cast<uint64_t>(m[std::string(metric) + "{kind=\"block\"}"])) + " blocks (+" +
			std::to_string(static_cast<uint64_t>(m[std::string(metric) + "{kind=\"uncle\"}"])) + " uncles, " +
			std::to_string(static_cast<uint64_t>(m[std::string(metric) + "{kind=\"orphan\"}"])) + " orphans)";
	};
	EXPECT_EQ(status_value(lines, "PPLNS window   "), window("quorix_pplns_window_shares")) << all;
	EXPECT_EQ(status_value(lines, "Your shares   "), window("quorix_own_pplns_shares")) << all;
	EXPECT_EQ(status_value(lines, "PPLNS window duration"), logged(log::Duration{ static_cast<uint64_t>(m["quorix_pplns_window_duration_seconds"]) })) << all;
	EXPECT_EQ(status_value(lines, "Block reward share"), fixed3(m["quorix_block_reward_share_ratio"] * 100.0) + "% (" +
		logged(log::Amount{ static_cast<uint64_t>(m["quorix_expected_payout_atomic_units"]) }) + ")") << all;

	// The Stratum block.
	EXPECT_EQ(status_value(lines, "Hashrate (15m est)"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_hashrate_hashes_per_second{window=\"15m\"}"]) })) << all;
	EXPECT_EQ(status_value(lines, "Hashrate (1h  est)"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_hashrate_hashes_per_second{window=\"1h\"}"]) })) << all;
	EXPECT_EQ(status_value(lines, "Hashrate (24h est)"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_hashrate_hashes_per_second{window=\"24h\"}"]) })) << all;
	EXPECT_EQ(status_value(lines, "Stratum hashes"), std::to_string(static_cast<uint64_t>(m["quorix_stratum_hashes_total"]))) << all;
	EXPECT_EQ(status_value(lines, "Stratum shares"), std::to_string(static_cast<uint64_t>(m["quorix_stratum_shares_total"]))) << all;
	EXPECT_EQ(status_value(lines, "Quorix shares found"), std::to_string(static_cast<uint64_t>(m["quorix_shares_found_total"]))) << all;
	EXPECT_EQ(status_value(lines, "Average effort"), fixed3(m["quorix_effort_ratio{kind=\"average\"}"] * 100.0) + "%") << all;
	EXPECT_EQ(status_value(lines, "Current effort"), fixed3(m["quorix_effort_ratio{kind=\"current\"}"] * 100.0) + "%") << all;
	// The Stratum block's connections line comes first, the P2P server's after it.
	EXPECT_EQ(status_value(lines, "Connections          ="), std::to_string(static_cast<uint64_t>(m["quorix_stratum_connections"])) + " (0 incoming)") << all;
	const uint64_t in = static_cast<uint64_t>(m["quorix_peers{direction=\"in\"}"]);
	const uint64_t out = static_cast<uint64_t>(m["quorix_peers{direction=\"out\"}"]);
	const std::string p2p_line = std::to_string(in + out) + " (" + std::to_string(in) + " incoming,";
	EXPECT_EQ(status_value(lines, "Connections     =").substr(0, p2p_line.size()), p2p_line) << all;

	// Health: the score and each problem.
	EXPECT_EQ(test::count_containing(lines, "Node health: " + std::to_string(static_cast<int>(m["quorix_health_score"])) + "/10"), 1u) << all;
	size_t problems = 0;
	for (const auto& s : m) {
		if (s.first.compare(0, 30, "quorix_health_problem{problem=") != 0) continue;
		++problems;
		const std::string text = s.first.substr(31, s.first.size() - 33);
		EXPECT_EQ(test::count_containing(lines, text), 1u) << text << "\n" << all;
	}
	EXPECT_GT(problems, 0u) << "no peers and no miners: the check finds problems";
	EXPECT_EQ(m["quorix_health_problem{problem=\"No p2p connections\"}"], 1.0);

	// Figures the report does not print, against their sources.
	EXPECT_EQ(m["quorix_sidechain_last_share_timestamp_seconds"], static_cast<double>(tip->m_timestamp));
	EXPECT_EQ(m["quorix_blocks_found_total"], 0.0);
	EXPECT_EQ(m["quorix_proven_peers"], 2.0);
	EXPECT_EQ(m["quorix_peer_list_size"], 3.0);
}

TEST_F(NodeHttpFixture, PageInChromiumShowsTheFiguresAndDrawsTheCharts)
{
	const auto lines = test::logged_lines(0, [&] { node->console()->run_line("status"); });
	const std::string all = joined(lines);

	std::string dom, why;
	ASSERT_TRUE(test::chromium_dump_dom("http://127.0.0.1:" + std::to_string(http_port) + "/", dir.path(), dom, why)) << why;
	ASSERT_NE(dom.find("data-rendered=\""), std::string::npos) << "the page's script did not run:\n" << dom.substr(0, 4000);

	auto text = [&](const char* id) {
		std::string t = test::element_text(dom, id);
		while (!t.empty() && t.back() == ' ') t.pop_back();
		return t;
	};
	EXPECT_NE(all.find("Node health: " + text("health-score")), std::string::npos) << text("health-score") << "\n" << all;
	EXPECT_EQ(text("sidechain-height"), std::to_string(tip->m_sidechainHeight));
	EXPECT_EQ(text("pool-hashrate"), status_value(lines, "Side chain hashrate"));
	EXPECT_EQ(text("pool-side-hashrate"), status_value(lines, "Your hashrate (pool-side)"));
	EXPECT_EQ(text("hashrate-15m"), status_value(lines, "Hashrate (15m est)"));
	EXPECT_EQ(text("window-shares"), status_value(lines, "Your shares   "));
	EXPECT_NE(status_value(lines, "Block reward share").find(text("expected-payout").substr(0, text("expected-payout").find(" ("))), std::string::npos)
		<< text("expected-payout") << "\n" << all;
	EXPECT_NE(text("problems").find("No p2p connections"), std::string::npos) << text("problems");
	EXPECT_EQ(text("wallet"), "test-wallet-address");
	EXPECT_EQ(text("peers-proven"), "2");

	// The 30 samples read back from the last run, and this moment's figures as the last point.
	EXPECT_EQ(test::element_attribute(dom, "chart-hashrate", "data-points"), "31");
	EXPECT_EQ(test::element_attribute(dom, "chart-pool", "data-points"), "31");
	EXPECT_EQ(test::element_attribute(dom, "chart-pool", "data-last"), "10000");
	EXPECT_EQ(test::element_attribute(dom, "chart-peers", "data-points"), "62");
	EXPECT_NE(test::element_attribute(dom, "chart-shares", "data-points"), "0");
	EXPECT_NE(dom.find("<polyline points=\""), std::string::npos);

	// The page asks no other host for anything, and says so to the browser.
	const test::HttpReply page = test::http_get(http_port, "/");
	EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
	for (const char* path : { "/", "/quorix.js", "/quorix.css" }) {
		std::string body = test::http_get(http_port, path).body;
		// The SVG namespace is a name, not a request.
		for (size_t at = body.find("http://www.w3.org/2000/svg"); at != std::string::npos; at = body.find("http://www.w3.org/2000/svg")) {
			body.erase(at, 26);
		}
		EXPECT_EQ(body.find("http://"), std::string::npos) << path;
		EXPECT_EQ(body.find("https://"), std::string::npos) << path;
		EXPECT_EQ(body.find("src=\"//"), std::string::npos) << path;
	}
}

TEST_F(NodeHttpFixture, ApiServesTheLiveDocumentsButNeverTheCookie)
{
	node->api_update_pool_stats();
	std::string expected;
	ASSERT_TRUE(node->api()->get_text("pool/stats", expected));
	test::HttpReply r = test::http_get(http_port, "/api/pool/stats");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, expected);
	EXPECT_EQ(r.header("Content-Type"), "application/json");

	// The console's cookie opens the TCP console: it is not for the web.
	ASSERT_NE(node->console(), nullptr);
	ASSERT_FALSE(node->console()->cookie().empty());
	for (const char* path : { "/api/local/console", "/api/local/../local/console", "/api/local%2Fconsole", "/api/quorix.log", "/api/" }) {
		r = test::http_get(http_port, path);
		EXPECT_TRUE((r.status == 404) || (r.status == 400)) << path << " " << r.status;
		EXPECT_EQ(r.body.find(node->console()->cookie()), std::string::npos) << path;
	}
	r = test::http_get(http_port, "/status.json");
	EXPECT_EQ(r.body.find(node->console()->cookie()), std::string::npos);

	// The samples taken now reach the file at stop, and come back with the next start.
	node->http()->sample_now();
	node->set_stratum_server_for_tests(nullptr);
	node->delete_servers();
	StatusHistory back;
	back.load(params.m_dataDir + StatusHistory::FILE_NAME, wall_seconds());
	EXPECT_EQ(back.samples().size(), 31u);
	EXPECT_EQ(back.payouts().size(), 1u);
}

} // namespace
} // namespace quorix

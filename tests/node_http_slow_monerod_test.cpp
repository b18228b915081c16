// The quorix program with --http-api on a regtest monerod, a rig mining in this process (on its shared RandomX
// dataset), and the status page and metrics as an operator and Prometheus see them.
//
// While the rig mines, a flood of HTTP clients comes at the page's port from many loopback addresses: slow senders
// that drip a byte a second, malformed and oversized heads, connections that hold every place, and a client
// asking as fast as it can. Meanwhile every block the rig finds must reach the daemon (within two seconds where the
// build holds latency bounds) and be taken, a new miner must still log in over Stratum and a peer must still be
// greeted over P2P. Once the flood stops the page loads again.
//
// Then /metrics through Prometheus's own text parser agrees with the `status` the node prints at the same moment, and
// the page in a real headless Chromium shows the node's health, the rig with its hashrate and last share, and the
// figures as status gives them, with the hashrate chart drawn.
#include "support/honest_miner.h"
#include "support/http_oracles.h"
#include "support/load_client.h"
#include "support/p2p_test_peer.h"
#include "support/program_network.h"
#include "support/program_run.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

#include "log.h"
#include "status_history.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// The flood lasts this long at least, and until a block of the rig's was found during it (bounded for a failing run).
constexpr int FLOOD_SECONDS = 15;
constexpr int MAX_FLOOD_SECONDS = 180;
constexpr int64_t MAX_BLOCK_DELAY_MS = 2000;
// The rig's first answered share, with the dataset's build or read-back before it.
constexpr int MAX_FIRST_SHARE_SECONDS = 240;

int64_t seconds_since(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count(); }

bool reply_ok(const std::string& reply) { return reply.find("\"status\":\"OK\"") != std::string::npos; }

// The flood: each kind of bad client on threads of its own, from loopback addresses of its own, until stopped.
class HttpFlood
{
public:
	explicit HttpFlood(int port) : m_port(port)
	{
		// Slow senders: a byte of a head a second, forty of them, reconnecting when cut off.
		m_threads.emplace_back(new ClientThread([this](const std::atomic<bool>& stop) { slow(stop); }));
		// Malformed and oversized heads, each from a fresh address.
		m_threads.emplace_back(new ClientThread([this](const std::atomic<bool>& stop) { malformed(stop); }));
		// Valid requests as fast as they go from the address that is never banned (a proxy on this machine).
		m_threads.emplace_back(new ClientThread([this](const std::atomic<bool>& stop) { eager(stop); }));
	}
	~HttpFlood() { stop(); }

	void stop()
	{
		for (auto& t : m_threads) t->stop();
	}

	uint64_t connections() const { return m_connections.load(); }
	uint64_t refused() const { return m_refused.load(); }

private:
	void slow(const std::atomic<bool>& stop)
	{
		std::vector<int> fds;
		uint32_t next = 0;
		while (!stop) {
			while (fds.size() < 40) {
				const std::string source = "127.2." + std::to_string(next / 200 % 200) + "." + std::to_string(next % 200 + 1);
				++next;
				const int fd = raw_connect("127.0.0.1", m_port, source.c_str());
				if (fd < 0) break;
				++m_connections;
				fds.push_back(fd);
			}
			for (auto it = fds.begin(); it != fds.end();) {
				if (!raw_send(*it, "G")) {
					raw_close(*it);
					it = fds.erase(it);
				}
				else {
					++it;
				}
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1000));
		}
		for (int fd : fds) raw_close(fd);
	}

	void malformed(const std::atomic<bool>& stop)
	{
		const std::string heads[] = {
			"GET /../../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n",
			"GET /api/local%2Fconsole HTTP/1.1\r\nHost: a\r\n\r\n",
			"\x16\x03\x01 garbage\r\n\r\n",
			"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
			"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
		};
		for (uint32_t i = 0; !stop; ++i) {
			const std::string source = "127.3." + std::to_string(i / 200 % 200) + "." + std::to_string(i % 200 + 1);
			const int fd = raw_connect("127.0.0.1", m_port, source.c_str());
			if (fd < 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				continue;
			}
			++m_connections;
			raw_send(fd, heads[i % 5]);
			const HttpReply r = read_http_reply(fd, false, 2000);
			if ((r.status >= 400) && (r.status < 500)) ++m_refused;
			raw_close(fd);
		}
	}

	void eager(const std::atomic<bool>& stop)
	{
		std::string burst;
		for (int i = 0; i < 64; ++i) burst += "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
		while (!stop) {
			const int fd = raw_connect("127.0.0.1", m_port);
			if (fd < 0) continue;
			++m_connections;
			raw_send(fd, burst);
			// Read whatever comes until it is closed: the rate bound answers 429 and ends it.
			while (!stop && !raw_recv(fd, 65536, 200).empty()) {
			}
			raw_close(fd);
		}
	}

	const int m_port;
	std::atomic<uint64_t> m_connections{ 0 };
	std::atomic<uint64_t> m_refused{ 0 };
	std::vector<std::unique_ptr<ClientThread>> m_threads;
};

// The last status report in the log, one line per figure ("Side chain height         = 3").
std::vector<std::string> last_status(ProgramNode& node)
{
	const std::string log = node.log();
	const size_t start = log.rfind("SideChain status");
	const size_t end = log.find("Node health: ", start);
	if ((start == std::string::npos) || (end == std::string::npos)) return {};
	const size_t line_end = log.find('\n', end);
	std::vector<std::string> lines;
	size_t p = start;
	while (p < line_end) {
		const size_t nl = log.find('\n', p);
		lines.push_back(log.substr(p, nl - p));
		p = nl + 1;
	}
	// The problems follow the health line, one a line, in the same category.
	while (p < log.size()) {
		const size_t nl = log.find('\n', p);
		const std::string line = log.substr(p, (nl == std::string::npos ? log.size() : nl) - p);
		if (line.find("ConsoleCommands ") == std::string::npos) break;
		lines.push_back(line);
		if (nl == std::string::npos) break;
		p = nl + 1;
	}
	return lines;
}

TEST(NodeHttp, PageAndMetricsAgreeWithStatusAndABadHttpFloodLeavesMiningAlone)
{
	small_asan_quarantine();
	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("http"));
	MonerodOptions options;
	// Every share of the rig (the side chain's floor, 1000) is a block as well.
	options.fixed_difficulty = 1000;
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	const int http_port = free_port();
	const uint32_t n = net.add_node({ { 0 }, 1, {}, { "--http-api", "127.0.0.1:" + std::to_string(http_port) } }, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	EXPECT_EQ(http_get(http_port, "/").status, 200);

	HonestMiner rig(node.stratum_port(), "rig1", 0);
	auto answered = [&] {
		const std::vector<HonestMiner::Share> s = rig.shares();
		return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](const HonestMiner::Share& x) { return reply_ok(x.reply); }));
	};
	ASSERT_TRUE(ProgramNetwork::wait_until(MAX_FIRST_SHARE_SECONDS, [&] { return answered() >= 1; })) << net.describe();

	// ---- The flood, beside the rig.
	const size_t found_before = rig.shares().size();
	const int64_t flood_start_ms = wall_now_ms();
	const auto flood_start = Clock::now();
	bool stratum_login = false, p2p_greeting = false;
	{
		HttpFlood flood(http_port);
		std::this_thread::sleep_for(std::chrono::seconds(3));
		// A miner that comes now is served, and so is a peer.
		StratumTestMiner newcomer;
		StratumTestMiner::Job job;
		stratum_login = newcomer.connect("127.0.0.1", node.stratum_port(), "127.4.0.1") && newcomer.login("newcomer", job, static_cast<int>(test_time::scaled_ms(5000)));
		newcomer.disconnect();
		P2PTestPeer peer{ hash() };
		p2p_greeting = peer.connect(node.p2p_port(), "127.4.0.2");

		while ((seconds_since(flood_start) < MAX_FLOOD_SECONDS) && ((seconds_since(flood_start) < FLOOD_SECONDS) || (rig.shares().size() == found_before))) {
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		flood.stop();
		RecordProperty("flood_connections", std::to_string(flood.connections()));
		EXPECT_GT(flood.refused(), 0u);
		EXPECT_GT(flood.connections(), 100u);
	}
	const int64_t flood_end_ms = wall_now_ms();
	EXPECT_TRUE(stratum_login) << "a Stratum login during the flood got no job";
	EXPECT_TRUE(p2p_greeting) << "a P2P peer during the flood got no challenge";

	// The flood is gone once the node has worked through what it left queued: a loaded node still reads the eager
	// client's last connections (from the test's own address) and refuses their requests for a while after the client
	// stopped. Gone means two answers a second apart with the same refusal counts.
	std::string refusals_seen;
	auto refusals = [&](std::string& out) {
		const HttpReply r = http_get(http_port, "/metrics");
		if (r.status != 200) return false;
		out.clear();
		std::istringstream in(r.body);
		for (std::string line; std::getline(in, line);) {
			if (line.compare(0, 34, "quorix_http_requests_refused_total") == 0) out += line + "\n";
		}
		return true;
	};
	EXPECT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(120), [&] {
		std::string now;
		if (!refusals(now)) return false;
		const bool settled = !refusals_seen.empty() && (now == refusals_seen);
		refusals_seen = now;
		if (!settled) std::this_thread::sleep_for(std::chrono::seconds(1));
		return settled;
	})) << "the node kept refusing requests after the flood\n" << refusals_seen;

	// The page loads again once the flood is gone (the node's own address was never banned).
	HttpReply page;
	EXPECT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(10), [&] { page = http_get(http_port, "/"); return page.status == 200; }))
		<< page.status << "\n" << text_tail(node.log(), 20000);

	// Every block the rig found while the flood ran reached the daemon, in time, and was taken.
	std::vector<HonestMiner::Share> flood_shares;
	for (const HonestMiner::Share& s : rig.shares()) {
		if ((s.found_ms >= flood_start_ms) && (s.found_ms < flood_end_ms) && (s.reply.find("\"Stale share\"") == std::string::npos)) {
			flood_shares.push_back(s);
		}
	}
	EXPECT_GE(flood_shares.size(), 1u) << "no block found during the flood";
	std::string faults;
	auto judge = [&] {
		faults.clear();
		const auto sent = submitted_blocks(node);
		const auto heights = submitted_heights(node);
		const auto accepted = accepted_heights(node);
		for (const HonestMiner::Share& s : flood_shares) {
			const std::string fault = block_fault(s.nonce, s.found_ms, sent, heights, accepted, MAX_BLOCK_DELAY_MS);
			if (!fault.empty()) faults += "nonce " + std::to_string(s.nonce) + ": " + fault + "; ";
		}
		return faults.empty();
	};
	ProgramNetwork::wait_until(test_time::scaled_s(5), judge);
	EXPECT_TRUE(judge()) << faults << "\n" << text_tail(node.log(), 20000);

	// ---- The figures, with the rig logged in but no longer hashing (a share found while the browser starts would move
	// the page's counts past the ones read here): metrics read before and after the status report agree with it when
	// nothing moved in between (the Stratum hashrate estimates move with every second).
	ASSERT_TRUE(rig.pause()) << "a share of the rig's was never answered";
	// The metrics text without the lines that move on their own (the clock, the flood's last refusals); empty when
	// the node did not serve it.
	auto metrics_text = [&](std::string& full) {
		const HttpReply r = http_get(http_port, "/metrics");
		full = r.body;
		std::string out;
		if (r.status != 200) return out;
		std::istringstream in(full);
		for (std::string line; std::getline(in, line);) {
			if ((line.compare(0, 20, "quorix_uptime_second") != 0) && (line.compare(0, 31, "quorix_http_requests_refused_to") != 0)) out += line + "\n";
		}
		return out;
	};
	std::map<std::string, double> m, refused;
	std::map<std::string, std::string> types;
	std::vector<std::string> status;
	std::string held_still;
	for (int attempt = 0; (attempt < 20) && held_still.empty(); ++attempt) {
		std::string full;
		const std::string before = metrics_text(full);
		const size_t reports = node.log_count("Node health: ");
		ASSERT_TRUE(net.console_command(n, "status"));
		ASSERT_TRUE(ProgramNetwork::wait_until(test_time::scaled_s(10), [&] { return node.log_count("Node health: ") > reports; }));
		const std::string after = metrics_text(full);
		if (!before.empty() && (before == after)) {
			held_still = full;
			// The problems are logged after the health line: wait for their lines too.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			status = last_status(node);
		}
	}
	ASSERT_FALSE(held_still.empty()) << "the figures never held still for one second";
	std::string parse_why;
	ASSERT_TRUE(parse_prometheus_text(held_still, m, types, parse_why)) << parse_why << "\n" << held_still;
	refused = m;
	std::string all;
	for (const std::string& l : status) all += l + "\n";

	EXPECT_EQ(status_value(status, "Side chain height"), std::to_string(static_cast<uint64_t>(m["quorix_sidechain_height"]) + 1)) << all;
	EXPECT_EQ(status_value(status, "Side chain hashrate"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_sidechain_hashrate_hashes_per_second"]) })) << all;
	EXPECT_EQ(status_value(status, "Main chain height"), std::to_string(static_cast<uint64_t>(m["quorix_mainchain_height"]))) << all;
	EXPECT_EQ(status_value(status, "Hashrate (15m est)"), logged(log::Hashrate{ static_cast<uint64_t>(m["quorix_hashrate_hashes_per_second{window=\"15m\"}"]) })) << all;
	EXPECT_EQ(status_value(status, "Quorix shares found"), std::to_string(static_cast<uint64_t>(m["quorix_shares_found_total"]))) << all;
	EXPECT_EQ(status_value(status, "Stratum shares"), std::to_string(static_cast<uint64_t>(m["quorix_stratum_shares_total"]))) << all;
	EXPECT_EQ(status_value(status, "Your shares   ").substr(0, status_value(status, "Your shares   ").find(" blocks")),
		std::to_string(static_cast<uint64_t>(m["quorix_own_pplns_shares{kind=\"block\"}"]))) << all;
	EXPECT_NE(all.find("Node health: " + std::to_string(static_cast<int>(m["quorix_health_score"])) + "/10"), std::string::npos) << all;
	EXPECT_GT(m["quorix_shares_found_total"], 0.0);
	EXPECT_GT(m["quorix_hashrate_hashes_per_second{window=\"15m\"}"], 0.0);
	EXPECT_GT(m["quorix_blocks_found_total"], 0.0);
	EXPECT_GT(refused["quorix_http_requests_refused_total{reason=\"malformed\"}"], 0.0);
	EXPECT_GT(refused["quorix_http_requests_refused_total{reason=\"rate\"}"], 0.0);

	// ---- The page in a real browser: the same figures, the rig, the chart.
	const TempDir browser_dir("chromium");
	std::string dom, why;
	ASSERT_TRUE(chromium_dump_dom("http://127.0.0.1:" + std::to_string(http_port) + "/", browser_dir.path(), dom, why)) << why;
	auto text = [&](const char* id) {
		std::string t = element_text(dom, id);
		while (!t.empty() && (t.back() == ' ')) t.pop_back();
		return t;
	};
	EXPECT_NE(all.find("Node health: " + text("health-score")), std::string::npos) << text("health-score") << "\n" << all;
	EXPECT_EQ(text("sidechain-height"), std::to_string(static_cast<uint64_t>(m["quorix_sidechain_height"])));
	EXPECT_EQ(text("pool-hashrate"), status_value(status, "Side chain hashrate"));
	// The estimate moves with every second; it is the rig's work, not nothing.
	EXPECT_NE(text("hashrate-15m").find("H/s"), std::string::npos) << text("hashrate-15m");
	EXPECT_NE(text("hashrate-15m"), "0 H/s");
	EXPECT_NE(text("rigs").find("rig1"), std::string::npos) << text("rigs");
	EXPECT_EQ(text("rigs").find("never"), std::string::npos) << "the rig's last share: " << text("rigs");
	// "2 (1 failed), last 0h 0m 12s ago": the count leads, as status gives it.
	const std::string page_found = text("shares-found").substr(0, text("shares-found").find_first_not_of("0123456789"));
	EXPECT_EQ(page_found, status_value(status, "Quorix shares found")) << text("shares-found");
	EXPECT_NE(element_attribute(dom, "chart-hashrate", "data-points"), "0");
	EXPECT_NE(element_attribute(dom, "chart-hashrate", "data-last"), "0");
	EXPECT_NE(text("blocks").find(" "), std::string::npos);
	EXPECT_EQ(text("blocks").find("none yet"), std::string::npos) << text("blocks");

	rig.finish();
	EXPECT_EQ(net.stop_node(n), 0) << net.describe();
	// The chart samples are kept for the next start.
	EXPECT_FALSE(read_file(node.data_dir() + StatusHistory::FILE_NAME).empty());
}

} // namespace
} // namespace test
} // namespace quorix

// The node's daemon start-up chain against scripted JSON-RPC daemons of the test's own on loopback: get_info and
// get_version with their retries and refusals, the miner data, the block header download and the median timestamp.
#include "quorix.h"

#include "mempool.h"
#include "params.h"
#include "support/log_lines.h"
#include "support/merge_mining_server.h"
#include "support/node_loop.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;
using ScriptedDaemon = test::MergeMiningTestServer;
using Reply = test::MergeMiningTestServer::Reply;

std::string all(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

Params::Host host_at(int port)
{
	Params::Host h;
	h.m_address = "127.0.0.1";
	h.m_rpcPort = static_cast<uint32_t>(port);
	h.m_zmqPort = static_cast<uint32_t>(port) + 1;
	return h;
}

Params node_params(const std::vector<int>& ports)
{
	Params p;
	p.m_wallet = test::make_test_wallet(0).wallet;
	p.m_lightMode = true;
	// The daemon computes hashes: no RandomX cache is built for the seeds these tests hand out.
	p.m_disableRandomX = true;
	for (int port : ports) p.m_hosts.push_back(host_at(port));
	return p;
}

std::string reply(const std::string& result_json) { return ScriptedDaemon::result(result_json); }

std::string get_info_result(const char* flags)
{
	return std::string("{\"height\":301,\"status\":\"OK\",") + flags + "}";
}

constexpr char SYNCED_MAINNET[] = "\"busy_syncing\":false,\"synchronized\":true,\"mainnet\":true,\"testnet\":false,\"stagenet\":false";

std::string version_result(const std::string& status, const std::string& version)
{
	return "{\"release\":true,\"status\":\"" + status + "\",\"untrusted\":false,\"version\":" + version + "}";
}

// The id of a made-up main-chain block: its height in the first eight bytes.
std::string id_hex(uint64_t height)
{
	char buf[65];
	snprintf(buf, sizeof(buf), "%016llx%048d", static_cast<unsigned long long>(height), 0);
	return buf;
}

std::string header_json(uint64_t height, bool with_top64 = true, uint64_t timestamp = 0)
{
	return "{\"block_size\":80,\"depth\":1,\"difficulty\":" + std::to_string(1000 + height) +
		(with_top64 ? ",\"difficulty_top64\":0" : "") + ",\"hash\":\"" + id_hex(height) + "\",\"height\":" + std::to_string(height) +
		",\"major_version\":16,\"reward\":600000000000,\"timestamp\":" + std::to_string(timestamp ? timestamp : 1700000000 + height) + "}";
}

std::string header_reply(uint64_t height) { return reply("{\"block_header\":" + header_json(height) + ",\"status\":\"OK\"}"); }

// Headers first .. last; `without_top64` names one height whose header lacks "difficulty_top64".
std::string range_reply(uint64_t first, uint64_t last, uint64_t without_top64 = UINT64_MAX)
{
	std::string s = "{\"headers\":[";
	for (uint64_t h = first; h <= last; ++h) {
		if (h != first) s += ',';
		s += header_json(h, h != without_top64);
	}
	return reply(s + "],\"status\":\"OK\"}");
}

std::string header_request(uint64_t height)
{
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_header_by_height\",\"params\":{\"height\":" + std::to_string(height) + "}}";
}

std::string range_request(uint64_t start, uint64_t last)
{
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_headers_range\",\"params\":{\"start_height\":" +
		std::to_string(start) + ",\"end_height\":" + std::to_string(last) + "}}";
}

// A get_miner_data reply for `height`, whose RandomX seed block is at `seed_height`.
std::string miner_data_reply(uint64_t height, uint64_t seed_height)
{
	return reply(
		"{\"already_generated_coins\":18446744073709551615,\"difficulty\":\"0x51a8a1c3e0b3e\",\"height\":" + std::to_string(height) +
		",\"major_version\":16,\"median_weight\":300000,\"prev_id\":\"" + id_hex(height - 1) + "\",\"seed_hash\":\"" +
		id_hex(seed_height) + "\",\"status\":\"OK\",\"tx_backlog\":[{\"id\":\"" + id_hex(7) +
		"\",\"weight\":1500,\"fee\":30000000},{\"id\":\"bad\",\"weight\":1,\"fee\":1}]}");
}

const std::string MINER_DATA_3M = miner_data_reply(3000000, 2998272);

class DaemonChain : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		curl_global_init(CURL_GLOBAL_ALL);
		test::prepare_default_loop();
	}

	void TearDown() override
	{
		quorix::set_last_range_handler_for_tests(quorix::LastRangeHandler());
		curl_global_cleanup();
	}

	template<typename Until>
	void run_until(quorix& node, Until&& until, int deadline_s = 60)
	{
		test::run_node_until(node, std::forward<Until>(until), deadline_s);
	}
};

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// One run through every retry of get_info and get_version, over two hosts.
TEST_F(DaemonChain, GetInfoAndGetVersionRetries)
{
	ScriptedDaemon a, b;
	a.queue_reply("get_info", { reply(get_info_result("\"busy_syncing\":true,\"synchronized\":true,\"mainnet\":true,\"testnet\":false,\"stagenet\":false")) });
	b.queue_reply("get_info", { reply(get_info_result("\"busy_syncing\":false,\"synchronized\":true,\"mainnet\":true,\"testnet\":false")) });
	a.queue_reply("get_info", { reply(get_info_result("\"busy_syncing\":false,\"synchronized\":false,\"mainnet\":true,\"testnet\":false,\"stagenet\":false")) });
	b.queue_reply("get_info", { "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"error\":{\"code\":-1}}" });
	// An HTTP 200 reply with an empty body.
	a.queue_reply("get_info", { "" });
	b.queue_reply("get_info", { reply(get_info_result(SYNCED_MAINNET)) });

	b.queue_reply("get_version", { reply(version_result("ok", "196618")) });
	b.queue_reply("get_version", { reply(version_result("OK", "-196618")) });
	b.queue_reply("get_version", { reply(version_result("OK", "196618.0")) });
	b.queue_reply("get_version", { "" });
	b.queue_reply("get_version", { reply(version_result("OK", "196618")) });
	// The miner data request is where this test ends; a failure leaves nothing to go on with.
	b.set_reply("get_miner_data", "");

	Params p = node_params({ a.port(), b.port() });
	std::vector<std::string> lines = logged_lines(2, [&] {
		quorix node(p);
		node.get_info();
		run_until(node, [&] { return b.count("get_miner_data") > 0; });
		// Three failed get_info replies on each host: the index moved five times.
		EXPECT_EQ(node.current_host_index(), 5u);
	});

	const std::string get_info_body = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_info\"}";
	const std::string get_version_body = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_version\"}";
	const std::string get_miner_data_body = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_miner_data\"}";
	EXPECT_EQ(a.bodies("get_info"), std::vector<std::string>(3, get_info_body));
	EXPECT_EQ(b.bodies("get_info"), std::vector<std::string>(3, get_info_body));
	EXPECT_EQ(a.count("get_version"), 0u);
	EXPECT_EQ(b.bodies("get_version"), std::vector<std::string>(5, get_version_body));
	EXPECT_EQ(a.count("get_miner_data"), 0u);
	ASSERT_EQ(b.count("get_miner_data"), 1u);
	EXPECT_EQ(b.bodies("get_miner_data")[0], get_miner_data_body);

	// Every retry waited its second; the host alternated for get_info and stayed for get_version.
	std::vector<std::chrono::steady_clock::time_point> t;
	const auto ta = a.times("get_info"), tb = b.times("get_info"), tv = b.times("get_version");
	for (size_t i = 0; i < 3; ++i) { t.push_back(ta[i]); t.push_back(tb[i]); }
	t.insert(t.end(), tv.begin(), tv.end());
	for (size_t i = 1; i < t.size(); ++i) {
		if (i == 6) {
			EXPECT_LT(seconds_between(t[i - 1], t[i]), 0.9) << "get_version follows a good get_info at once";
		}
		else {
			EXPECT_GE(seconds_between(t[i - 1], t[i]), 0.95) << "request " << i;
		}
	}
	EXPECT_LT(seconds_between(tv.back(), b.times("get_miner_data")[0]), 0.9) << "the miner data follows at once";

	const std::string text = all(lines);
	EXPECT_EQ(count_containing(lines, "monerod is busy syncing, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "monerod is not synchronized, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_info RPC response is invalid, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_info RPC response is invalid (\"result\" not found), trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_info RPC request to host " + p.m_hosts[0].display_name() +
		" failed: empty response, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_version RPC failed, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_version RPC response is invalid, trying again in 1 second"), 2u) << text;
	EXPECT_EQ(count_containing(lines, "get_version RPC request failed: empty response, trying again in 1 second"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_miner_data RPC request to host " + p.m_hosts[1].display_name() +
		" failed: empty response, trying again in 1 second"), 1u) << text;
}

// A host switch (from the console's thread) while the start-up chain waits for the first host's miner data starts
// the chain again at the new host: get_info and get_version go there before its miner data is used, the first host's
// late miner data is dropped, and the header download and the second stage run once, on the new host.
TEST_F(DaemonChain, HostSwitchRunsTheDaemonChecksOnTheNewHost)
{
	ScriptedDaemon a, b;
	for (ScriptedDaemon* d : { &a, &b }) {
		d->set_reply("get_info", reply(get_info_result(SYNCED_MAINNET)));
		d->set_reply("get_version", reply(version_result("OK", "196618")));
	}
	// The first host's miner data (another height) comes while the new chain runs, before its last range does: the
	// new chain's own miner-data request went out while the old one was still in flight.
	a.queue_reply("get_miner_data", { miner_data_reply(3000, 0), 1000 });
	b.set_reply("get_miner_data", miner_data_reply(50, 0));
	b.set_reply("get_block_header_by_height", header_reply(0));
	b.queue_reply("get_block_headers_range", { range_reply(0, 49), 2500 });

	Params p = node_params({ a.port(), b.port() });
	std::atomic<int> stages{ 0 };
	std::string stage_host;
	uint64_t stage_start = 0, stage_end = 0;
	quorix::set_last_range_handler_for_tests([&](quorix&, const char*, size_t, uint64_t start, uint64_t end, const Params::Host& h) {
		stage_start = start;
		stage_end = end;
		stage_host = h.display_name();
		++stages;
	});

	uint64_t height = 0;
	uint32_t index = 0;
	const std::vector<std::string> lines = logged_lines(2, [&] {
		quorix node(p);
		node.get_info();
		bool switched = false;
		run_until(node, [&] {
			if (!switched && (a.count("get_miner_data") > 0)) {
				switched = true;
				node.reconnect_to_host();
			}
			return stages.load() > 0;
		}, 30);
		height = node.get_miner_data().height;
		index = node.current_host_index();
	});

	EXPECT_EQ(index, 1u);
	EXPECT_EQ(a.count("get_info"), 1u);
	EXPECT_EQ(a.count("get_version"), 1u);
	EXPECT_EQ(a.count("get_miner_data"), 1u);
	EXPECT_EQ(a.count("get_block_header_by_height") + a.count("get_block_headers_range"), 0u);

	ASSERT_EQ(b.count("get_info"), 1u);
	ASSERT_EQ(b.count("get_version"), 1u);
	ASSERT_EQ(b.count("get_miner_data"), 1u);
	EXPECT_LT(b.times("get_info")[0], b.times("get_version")[0]);
	EXPECT_LT(b.times("get_version")[0], b.times("get_miner_data")[0]);
	EXPECT_EQ(b.bodies("get_block_header_by_height"), std::vector<std::string>(2, header_request(0)));
	EXPECT_EQ(b.bodies("get_block_headers_range"), std::vector<std::string>({ range_request(0, 49) }));

	EXPECT_EQ(stages.load(), 1);
	EXPECT_EQ(stage_host, p.m_hosts[1].display_name());
	EXPECT_EQ(stage_start, 0u);
	EXPECT_EQ(stage_end, 50u);
	EXPECT_EQ(height, 50u);
	EXPECT_EQ(count_containing(lines, "ignoring the get_miner_data reply to a request sent before the switch of hosts"), 1u) << all(lines);
}

// A host switch (from the console's thread) after the first miner data, while the header download runs, starts the
// new run from a clean slate: the same miner data again (the same host, or another over the same daemon) still leads
// on to the header download and the second stage, and the replaced run's records are not kept.
TEST_F(DaemonChain, HostSwitchAfterTheFirstMinerDataStartsAfresh)
{
	struct Row
	{
		const char* name;
		bool two_hosts;
		// Height of the first host's miner data; the second host (or the first again) answers 50.
		uint64_t first_height;
	};
	const Row rows[] = {
		{ "one host: the same miner data again", false, 50 },
		{ "two hosts: the first one's daemon was further on", true, 3000 },
	};

	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		ScriptedDaemon a, b;
		for (ScriptedDaemon* d : { &a, &b }) {
			d->set_reply("get_info", reply(get_info_result(SYNCED_MAINNET)));
			d->set_reply("get_version", reply(version_result("OK", "196618")));
			d->set_reply("get_block_header_by_height", header_reply(0));
			d->set_reply("get_block_headers_range", range_reply(0, 49));
		}
		// The first host's first header is held, so the switch comes in the middle of the old run's download.
		a.queue_reply("get_miner_data", { miner_data_reply(row.first_height, 0) });
		a.queue_reply("get_block_header_by_height", { header_reply(0), 2000 });
		ScriptedDaemon& second = row.two_hosts ? b : a;
		second.set_reply("get_miner_data", miner_data_reply(50, 0));

		Params p = row.two_hosts ? node_params({ a.port(), b.port() }) : node_params({ a.port() });
		std::atomic<int> stages{ 0 };
		quorix::set_last_range_handler_for_tests([&](quorix& n, const char* data, size_t size, uint64_t, uint64_t, const Params::Host&) {
			n.parse_block_headers_range(data, size);
			++stages;
		});

		quorix node(p);
		std::atomic<bool> switched{ false };
		const std::vector<std::string> lines = logged_lines(4, [&] {
			node.get_info();
			run_until(node, [&] {
				if (!switched && (a.count("get_block_header_by_height") > 0)) {
					switched = true;
					node.reconnect_to_host();
				}
				return stages.load() > 0;
			}, 20);
		});

		EXPECT_TRUE(switched.load());
		EXPECT_EQ(stages.load(), 1) << all(lines);
		EXPECT_EQ(node.current_host_index(), 1u);
		EXPECT_EQ(second.count("get_miner_data"), row.two_hosts ? 1u : 2u);
		EXPECT_EQ(count_containing(lines, "Received a duplicate get_miner_data RPC response"), 0u) << all(lines);
		EXPECT_EQ(node.get_miner_data().height, 50u);
		ChainMain c;
		EXPECT_TRUE(node.get_chain_main_by_height(49, c));
		if (row.first_height != 50) {
			EXPECT_FALSE(node.get_chain_main_by_height(row.first_height - 1, c)) << "the replaced run's tip stayed";
			EXPECT_FALSE(node.get_chain_main_by_height(row.first_height, c)) << "the replaced run's next block stayed";
		}
		quorix::set_last_range_handler_for_tests(quorix::LastRangeHandler());
	}
}

// A daemon that does not answer get_info is asked again after 1 s, doubling up to 30 s.
TEST(GetInfoBackOff, Schedule)
{
	const std::pair<uint32_t, uint32_t> rows[] = { { 1, 1 }, { 2, 2 }, { 3, 4 }, { 4, 8 }, { 5, 16 }, { 6, 30 }, { 7, 30 },
		{ 1000, 30 }, { UINT32_MAX, 30 } };
	for (const auto& row : rows) {
		EXPECT_EQ(quorix::get_info_retry_seconds(row.first), row.second) << row.first << " failures";
	}
}

// The waits lengthen while get_info gets no answer and start again at 1 s after any reply; the line on the daemon's
// options comes once.
TEST_F(DaemonChain, SilentDaemonIsAskedLessOften)
{
	constexpr uint32_t unit_ms = 25;
	quorix::set_get_info_retry_unit_ms(unit_ms);
	ScriptedDaemon d;
	Reply close;
	close.close = true;
	for (int i = 0; i < 3; ++i) d.queue_reply("get_info", close);
	d.queue_reply("get_info", { reply(get_info_result("\"busy_syncing\":true,\"synchronized\":true,\"mainnet\":true,\"testnet\":false,\"stagenet\":false")) });
	d.queue_reply("get_info", close);
	d.set_reply("get_info", reply(get_info_result(SYNCED_MAINNET)));
	d.set_reply("get_version", "");

	Params p = node_params({ d.port() });
	const auto lines = logged_lines(1, [&] {
		quorix node(p);
		node.get_info();
		run_until(node, [&] { return d.count("get_version") > 0; });
	});
	quorix::set_get_info_retry_unit_ms(1000);

	const auto t = d.times("get_info");
	const int waits[] = { 1, 2, 4, 1, 1 };
	ASSERT_EQ(t.size(), 6u);
	for (size_t i = 1; i < t.size(); ++i) {
		EXPECT_GE(seconds_between(t[i - 1], t[i]) * 1000.0, waits[i - 1] * unit_ms) << "get_info " << i;
	}
	const std::string failed = "get_info RPC request to host " + p.m_hosts[0].display_name() + " failed: ";
	EXPECT_EQ(count_containing(lines, failed), 4u) << all(lines);
	EXPECT_EQ(count_containing(lines, "(empty response), trying again in 1 second"), 2u) << all(lines);
	EXPECT_EQ(count_containing(lines, "(empty response), trying again in 2 seconds"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "(empty response), trying again in 4 seconds"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "monerod is busy syncing, trying again in 1 second"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "is monerod running with"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "is monerod running with --rpc-bind-port " + std::to_string(d.port()) +
		" and --zmq-pub tcp://127.0.0.1:" + std::to_string(d.port() + 1) + "?"), 1u) << all(lines);
}

// With nothing on the RPC port the waits reach 30 s and stay there, and each failure is one line: the refused
// connect leaves no poll error behind.
TEST_F(DaemonChain, NoDaemonBacksOffToThirtySeconds)
{
	constexpr uint32_t unit_ms = 5;
	quorix::set_get_info_retry_unit_ms(unit_ms);
	ScriptedDaemon nobody(false);
	Params p = node_params({ nobody.port() });
	p.m_hosts[0].m_zmqPort = 28083;
	const auto start = std::chrono::steady_clock::now();
	std::chrono::steady_clock::time_point end;
	const auto lines = logged_lines(6, [&] {
		quorix node(p);
		node.get_info();
		run_until(node, [&] { return node.current_host_index() >= 8; });
		end = std::chrono::steady_clock::now();
	});
	quorix::set_get_info_retry_unit_ms(1000);

	std::vector<uint32_t> waits;
	const std::string failed = "get_info RPC request to host " + p.m_hosts[0].display_name() +
		" failed: Couldn't connect to server (empty response), trying again in ";
	for (const std::string& l : lines) {
		const size_t at = l.find(failed);
		if (at != std::string::npos) waits.push_back(static_cast<uint32_t>(std::stoul(l.substr(at + failed.size()))));
	}
	ASSERT_GE(waits.size(), 8u) << all(lines);
	waits.resize(8);
	EXPECT_EQ(waits, std::vector<uint32_t>({ 1, 2, 4, 8, 16, 30, 30, 30 }));
	EXPECT_GE(seconds_between(start, end) * 1000.0, 121.0 * unit_ms);
	EXPECT_EQ(count_containing(lines, "is monerod running with --rpc-bind-port " + std::to_string(nobody.port()) +
		" and --zmq-pub tcp://127.0.0.1:28083?"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "uv_poll_start"), 0u) << all(lines);
	EXPECT_EQ(count_containing(lines, "EBADF"), 0u) << all(lines);
}

// The refusals end the process: each row runs in a child, which logs to its standard error.
TEST_F(DaemonChain, WrongNetworkOrOldDaemonIsRefused)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Row { const char* name; std::string info; std::string version; const char* expected; };
	const Row rows[] = {
		{ "all three network flags unset", get_info_result("\"busy_syncing\":false,\"synchronized\":true,\"mainnet\":false,\"testnet\":false,\"stagenet\":false"),
			"", "monerod is on invalid, but you're mining to a mainnet sidechain" },
		{ "testnet and mainnet both set", get_info_result("\"busy_syncing\":false,\"synchronized\":true,\"mainnet\":true,\"testnet\":true,\"stagenet\":false"),
			"", "monerod is on testnet, but you're mining to a mainnet sidechain" },
		{ "stagenet wins over both", get_info_result("\"busy_syncing\":false,\"synchronized\":true,\"mainnet\":true,\"testnet\":true,\"stagenet\":true"),
			"", "monerod is on stagenet, but you're mining to a mainnet sidechain" },
		{ "RPC version 3.9", get_info_result(SYNCED_MAINNET), version_result("OK", "196617"),
			"monerod RPC v3\\.9 is incompatible, update to RPC >= v3\\.10 \\(Monero v0\\.18\\.0\\.0 or newer\\)" },
	};
	for (const Row& row : rows) {
		EXPECT_DEATH({
			ScriptedDaemon d;
			d.set_reply("get_info", reply(row.info));
			d.set_reply("get_version", reply(row.version));
			Params p = node_params({ d.port() });
			log::start(true, false, std::string());
			log::GLOBAL_LOG_LEVEL = 1;
			quorix node(p);
			node.get_info();
			uv_run(uv_default_loop(), UV_RUN_DEFAULT);
		}, row.expected) << row.name;
	}
}

// Version 3.10 goes on to the miner data at once.
TEST_F(DaemonChain, Version310IsAccepted)
{
	ScriptedDaemon d;
	d.set_reply("get_info", reply(get_info_result(SYNCED_MAINNET)));
	d.set_reply("get_version", reply(version_result("OK", "196618")));
	Params p = node_params({ d.port() });
	const auto lines = logged_lines(1, [&] {
		quorix node(p);
		node.get_info();
		run_until(node, [&] { return d.count("get_miner_data") > 0; });
		EXPECT_EQ(node.current_host_index(), 0u);
	});
	EXPECT_EQ(count_containing(lines, "get_info RPC"), 0u) << all(lines);
	EXPECT_EQ(count_containing(lines, "get_version RPC"), 0u) << all(lines);
	EXPECT_EQ(d.count("get_info"), 1u);
	EXPECT_EQ(d.count("get_version"), 1u);
}

// The header download's requests, in order, for a miner-data height or a range; the last range reaches the
// second stage's handler (here the test's), which gets the range's reply and the host that sent it.
TEST_F(DaemonChain, HeaderDownloadPlan)
{
	struct Row
	{
		const char* name;
		uint64_t height;          // download from the seed heights of this height; 0: from the range below
		uint64_t start, end;
		std::vector<std::string> requests;
		uint64_t last_start, last_end;
	};
	const Row rows[] = {
		{ "H = 3,100,000", 3100000, 0, 0,
			{ header_request(3096576), header_request(3098624), range_request(3098624, 3099624), range_request(3099625, 3099999) },
			3099625, 3100000 },
		{ "H = 3,000", 3000, 0, 0, { header_request(0), header_request(2048), range_request(2048, 2999) }, 2048, 3000 },
		{ "H <= 64", 50, 0, 0, { header_request(0), header_request(0), range_request(0, 49) }, 0, 50 },
		{ "1,001 headers: one final request", 0, 2048, 3049, { range_request(2048, 3048) }, 2048, 3049 },
		{ "1,002 headers: a full range, then one header", 0, 2048, 3050, { range_request(2048, 3048), range_request(3049, 3049) }, 3049, 3050 },
	};

	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		ScriptedDaemon d;
		std::vector<std::string> expected_methods;
		for (const std::string& r : row.requests) {
			const bool is_range = r.find("get_block_headers_range") != std::string::npos;
			if (is_range) {
				const size_t s = r.find("start_height\":") + 14, e = r.find("end_height\":") + 12;
				d.queue_reply("get_block_headers_range", { range_reply(std::stoull(r.substr(s)), std::stoull(r.substr(e))) });
			}
			else {
				d.queue_reply("get_block_header_by_height", { header_reply(std::stoull(r.substr(r.find("height\":") + 8))) });
			}
		}

		Params p = node_params({ d.port() });
		quorix node(p);

		std::atomic<int> calls{ 0 };
		uint64_t got_start = 0, got_end = 0;
		uint32_t parsed = 0;
		std::string got_host;
		quorix::set_last_range_handler_for_tests([&](quorix& n, const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& h) {
			got_start = start;
			got_end = end;
			got_host = h.display_name();
			parsed = n.parse_block_headers_range(data, size);
			++calls;
		});

		if (row.height) node.download_block_headers1(row.height);
		else node.download_block_headers3(row.start, row.end);
		run_until(node, [&] { return calls.load() > 0; });

		std::vector<std::string> bodies = d.bodies("get_block_header_by_height");
		const std::vector<std::string> ranges = d.bodies("get_block_headers_range");
		bodies.insert(bodies.end(), ranges.begin(), ranges.end());
		EXPECT_EQ(bodies, row.requests);
		EXPECT_EQ(calls.load(), 1);
		EXPECT_EQ(got_start, row.last_start);
		EXPECT_EQ(got_end, row.last_end);
		EXPECT_EQ(parsed, row.last_end - row.last_start);
		EXPECT_EQ(got_host, p.m_hosts[0].display_name());

		ChainMain c;
		EXPECT_TRUE(node.get_chain_main_by_height(row.last_end - 1, c));
		EXPECT_EQ(c.difficulty.lo, 1000 + row.last_end - 1);
	}
}

// A failed seed header or range is asked for again a second later; a short range keeps what it had.
TEST_F(DaemonChain, HeaderDownloadRetries)
{
	ScriptedDaemon d;
	// Previous seed height: first an unusable reply, then a transport-level failure, then the header.
	d.queue_reply("get_block_header_by_height", { reply("{\"block_header\":{\"height\":0}}") });
	d.queue_reply("get_block_header_by_height", { "" });
	d.queue_reply("get_block_header_by_height", { header_reply(0) });
	d.queue_reply("get_block_header_by_height", { header_reply(2048) });
	// H = 3,050: the first range misses one difficulty_top64, so it comes again.
	d.queue_reply("get_block_headers_range", { range_reply(2048, 3048, 2500) });
	d.queue_reply("get_block_headers_range", { range_reply(2048, 3048) });
	d.queue_reply("get_block_headers_range", { "" });
	d.queue_reply("get_block_headers_range", { range_reply(3049, 3049) });

	Params p = node_params({ d.port() });
	quorix node(p);
	std::atomic<int> calls{ 0 };
	quorix::set_last_range_handler_for_tests([&](quorix&, const char*, size_t, uint64_t, uint64_t, const Params::Host&) { ++calls; });

	std::vector<std::string> lines = logged_lines(1, [&] {
		node.download_block_headers1(3050);
		run_until(node, [&] { return calls.load() > 0; });
	});

	EXPECT_EQ(d.bodies("get_block_header_by_height"),
		(std::vector<std::string>{ header_request(0), header_request(0), header_request(0), header_request(2048) }));
	EXPECT_EQ(d.bodies("get_block_headers_range"),
		(std::vector<std::string>{ range_request(2048, 3048), range_request(2048, 3048), range_request(3049, 3049), range_request(3049, 3049) }));

	const auto th = d.times("get_block_header_by_height"), tr = d.times("get_block_headers_range");
	EXPECT_GE(seconds_between(th[0], th[1]), 0.95);
	EXPECT_GE(seconds_between(th[1], th[2]), 0.95);
	EXPECT_GE(seconds_between(tr[0], tr[1]), 0.95);
	EXPECT_GE(seconds_between(tr[2], tr[3]), 0.95);

	const std::string text = all(lines);
	EXPECT_EQ(count_containing(lines, "fatal error: couldn't download block header for seed height 0"), 2u) << text;
	EXPECT_EQ(count_containing(lines, "fatal error: couldn't download block header for seed height 0, error empty response"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "Couldn't download block headers for heights 2048 - 3048"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "Couldn't download block headers for heights 3049 - 3049, error empty response"), 1u) << text;
	EXPECT_EQ(calls.load(), 1);
}

TEST_F(DaemonChain, HeadersRangeReplies)
{
	Params p = node_params({ 1 });
	quorix node(p);

	struct Row { const char* name; std::string body; uint32_t count; const char* line; };
	const std::string bad_hash = "{\"difficulty\":5,\"difficulty_top64\":0,\"hash\":\"" + id_hex(9).substr(1) + "\",\"height\":9,\"reward\":1,\"timestamp\":1}";
	const Row rows[] = {
		{ "not JSON", "{\"result\":", 0, "parse_block_headers_range: invalid JSON response from daemon" },
		{ "no result", "{\"id\":\"0\"}", 0, "parse_block_headers_range: invalid JSON response from daemon: 'result' is not found or not an object" },
		{ "result not an object", "{\"result\":[]}", 0, "parse_block_headers_range: invalid JSON response from daemon: 'result' is not found or not an object" },
		{ "headers not an array", "{\"result\":{\"headers\":{}}}", 0, "parse_block_headers_range: invalid JSON response from daemon: 'headers' is not found or not an array" },
		{ "empty headers", "{\"result\":{\"headers\":[]}}", 0, "parsed 0 block headers for heights 18446744073709551615 - 0" },
		{ "bad elements are skipped", "{\"result\":{\"headers\":[7," + header_json(12) + "," + bad_hash + "," + header_json(10) + "]}}", 2,
			"parsed 2 block headers for heights 10 - 12" },
	};
	for (const Row& row : rows) {
		uint32_t n = 99;
		const auto lines = logged_lines(4, [&] { n = node.parse_block_headers_range(row.body.data(), row.body.size()); });
		EXPECT_EQ(n, row.count) << row.name;
		EXPECT_EQ(count_containing(lines, row.line), 1u) << row.name << "\n" << all(lines);
	}
	ChainMain c;
	EXPECT_TRUE(node.get_chain_main_by_height(12, c));
	EXPECT_FALSE(node.get_chain_main_by_height(9, c));
	hash id;
	id.h[7] = 10;
	EXPECT_TRUE(node.get_chain_main_by_hash(id, c));
	EXPECT_EQ(c.height, 10u);
}

// The median of the 60 highest records' timestamps: the 31st and 32nd smallest, halved; fewer than 60 give 0.
TEST_F(DaemonChain, MedianTimestamp)
{
	Params p = node_params({ 1 });
	quorix node(p);

	// Heights 100..158 (59 records) with timestamps 1000 + 10 * k in a scrambled order.
	auto headers = [](uint64_t first, uint64_t count) {
		std::string s = "{\"result\":{\"headers\":[";
		for (uint64_t i = 0; i < count; ++i) {
			const uint64_t k = (i * 37) % 60;
			s += (i ? "," : "") + header_json(first + i, true, 1000 + 10 * k + 1);
		}
		return s + "]}}";
	};
	std::string body = headers(100, 59);
	ASSERT_EQ(node.parse_block_headers_range(body.data(), body.size()), 59u);
	node.recompute_median_timestamp();
	EXPECT_EQ(node.get_miner_data().median_timestamp, 0u);

	// The 60th record: the timestamps of the 60 highest are 1001, 1011, ..., 1591; positions 30 and 31 sorted.
	body = "{\"result\":{\"headers\":[" + header_json(159, true, 1000 + 10 * ((59 * 37) % 60) + 1) + "]}}";
	ASSERT_EQ(node.parse_block_headers_range(body.data(), body.size()), 1u);
	const auto lines = logged_lines(4, [&] { node.recompute_median_timestamp(); });
	EXPECT_EQ(node.get_miner_data().median_timestamp, (1301u + 1311u) / 2);
	EXPECT_EQ(count_containing(lines, "median timestamp updated to "), 1u);

	// A lower record with an extreme timestamp is not among the 60 highest.
	body = "{\"result\":{\"headers\":[" + header_json(5, true, 999999999) + "]}}";
	ASSERT_EQ(node.parse_block_headers_range(body.data(), body.size()), 1u);
	node.recompute_median_timestamp();
	EXPECT_EQ(node.get_miner_data().median_timestamp, 1306u);
}

// A miner-data reply is stored once: the same bytes again are ignored. Before the second stage it starts the
// header download at the previous seed height of its height.
TEST_F(DaemonChain, MinerDataReply)
{
	ScriptedDaemon d;
	Params p = node_params({ d.port() });
	quorix node(p);

	std::vector<std::string> lines = logged_lines(4, [&] {
		node.parse_miner_data_reply(MINER_DATA_3M.data(), MINER_DATA_3M.size());
		node.parse_miner_data_reply(MINER_DATA_3M.data(), MINER_DATA_3M.size());
		const std::string invalid = "[1]", incomplete = reply("{\"height\":5}");
		node.parse_miner_data_reply(invalid.data(), invalid.size());
		node.parse_miner_data_reply(incomplete.data(), incomplete.size());
		run_until(node, [&] { return d.count("get_block_header_by_height") > 0; });
	});
	const std::string text = all(lines);

	EXPECT_EQ(count_containing(lines, "Received a duplicate get_miner_data RPC response, ignoring it"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_miner_data RPC response is invalid, skipping it"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "get_miner_data RPC response failed to parse, skipping it"), 1u) << text;
	EXPECT_EQ(d.bodies("get_block_header_by_height"), std::vector<std::string>{ header_request(2996224) });

	const MinerData m = node.get_miner_data();
	EXPECT_EQ(m.height, 3000000u);
	EXPECT_EQ(m.difficulty.lo, 0x51a8a1c3e0b3eULL);
	EXPECT_TRUE(m.tx_backlog.empty());
	EXPECT_EQ(node.mempool().size(), 1u);

	// The notice: one line of 111 dashes above and below nine fields.
	const std::string rule(111, '-');
	auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("new miner data") != std::string::npos; });
	ASSERT_NE(it, lines.end()) << text;
	ASSERT_GE(lines.end() - it, 12);
	EXPECT_EQ(it[1], rule);
	EXPECT_EQ(it[2], "host                    = " + p.m_hosts[0].display_name());
	EXPECT_EQ(it[3], "major_version           = 16");
	EXPECT_EQ(it[4], "height                  = 3000000");
	EXPECT_NE(it[5].find("prev_id                 = "), std::string::npos);
	EXPECT_NE(it[5].find(id_hex(2999999)), std::string::npos);
	EXPECT_NE(it[6].find(id_hex(2998272)), std::string::npos);
	EXPECT_EQ(it[7], "difficulty              = " + std::to_string(0x51a8a1c3e0b3eULL));
	EXPECT_EQ(it[8], "median_weight           = 300000");
	EXPECT_EQ(it[9], "already_generated_coins = 18446744073709551615");
	EXPECT_EQ(it[10], "transactions            = 1");
	EXPECT_EQ(it[11], rule);
}

// The main-chain records miner data leaves behind, and the heights then missing.
TEST_F(DaemonChain, MinerDataRecordsAndMissingHeights)
{
	Params p = node_params({ 1 });
	quorix node(p);
	ASSERT_EQ(node.main_chain_records_to_keep(), 720u);

	// Nothing known: the 720 heights up to H and the one seed height still needed (Q is the same seed height).
	std::vector<uint64_t> missing = node.missing_main_chain_heights(3000000);
	ASSERT_EQ(missing.size(), 721u);
	EXPECT_EQ(missing.front(), 2998272u);
	EXPECT_EQ(missing[1], 2999281u);
	EXPECT_EQ(missing.back(), 3000000u);

	// At a height of 64 or less the only seed height is 0.
	missing = node.missing_main_chain_heights(50);
	ASSERT_EQ(missing.size(), 51u);
	EXPECT_EQ(missing.front(), 0u);
	EXPECT_EQ(missing.back(), 50u);

	// Records with a difficulty count as present, and old ones go except the seed heights still needed.
	const std::string body = "{\"result\":{\"headers\":[" + header_json(2998272) + "," + header_json(2996224) + "," +
		header_json(2999000) + "," + header_json(2999500) + "]}}";
	ASSERT_EQ(node.parse_block_headers_range(body.data(), body.size()), 4u);

	MinerData data;
	data.height = 3000000;
	data.prev_id.h[0] = 0xab;
	data.difficulty.lo = 77;
	node.handle_miner_data(data);

	ChainMain c;
	EXPECT_TRUE(node.get_chain_main_by_height(2998272, c)) << "the seed height stays";
	EXPECT_FALSE(node.get_chain_main_by_height(2996224, c)) << "an older seed height goes";
	EXPECT_FALSE(node.get_chain_main_by_height(2999000, c)) << "a record below the kept range goes";
	EXPECT_TRUE(node.get_chain_main_by_height(2999500, c));
	ASSERT_TRUE(node.get_chain_main_by_height(3000000, c));
	EXPECT_EQ(c.difficulty.lo, 77u);
	ASSERT_TRUE(node.get_chain_main_by_hash(data.prev_id, c));
	EXPECT_EQ(c.height, 2999999u);
	EXPECT_TRUE(c.difficulty.empty());

	missing = node.missing_main_chain_heights(3000000);
	EXPECT_EQ(missing.size(), 718u) << "2,999,500 and 3,000,000 are known, 2,999,999 has no difficulty";
	EXPECT_EQ(std::count(missing.begin(), missing.end(), 2999999u), 1);
	EXPECT_EQ(std::count(missing.begin(), missing.end(), 2998272u), 0);
}

// One get_miner_data request at a time: a second call while one is in flight sends nothing.
TEST_F(DaemonChain, OneMinerDataRequestAtATime)
{
	ScriptedDaemon d;
	d.queue_reply("get_miner_data", { reply("{\"height\":1}"), 300 });
	Params p = node_params({ d.port() });
	quorix node(p);
	node.get_miner_data(false);
	node.get_miner_data(false);
	run_until(node, [&] { return d.count("get_miner_data") > 0; });
	EXPECT_EQ(d.count("get_miner_data"), 1u);
}

} // namespace
} // namespace quorix

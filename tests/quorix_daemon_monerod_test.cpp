// The node's daemon start-up chain against a real regtest monerod behind the get_info shim: get_info, get_version,
// get_miner_data and the header download reach the second stage's handler (the test's own here), on a chain past the
// first RandomX seed change, and across a daemon that is stopped and started again.
#include "quorix.h"

#include "daemon_records.h"
#include "params.h"
#include "support/getinfo_shim.h"
#include "support/log_lines.h"
#include "support/monerod_process.h"
#include "support/node_loop.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace quorix {
namespace {

using test::count_containing;
using test::GetInfoShim;
using test::logged_lines;
using test::MonerodOptions;
using test::MonerodProcess;

// 2,200 blocks mined at difficulty 1 (next height 2,201), so the current seed height is 2,048.
const std::string CHAIN_2200 = std::string(QUORIX_TEST_DATA) + "/monerod/regtest_2200_blocks.mdb";

std::string all(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

struct SecondStageCall
{
	std::atomic<int> calls{ 0 };
	uint64_t start = 0, end = 0;
	uint32_t parsed = 0;
	std::string host;
};

class DaemonStartUp : public ::testing::Test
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

	static Params node_params(const GetInfoShim& shim, const MonerodProcess& daemon)
	{
		Params p;
		p.m_wallet = test::make_test_wallet(0).wallet;
		p.m_lightMode = true;
		p.m_disableRandomX = true;
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(shim.port());
		h.m_zmqPort = static_cast<uint32_t>(daemon.zmq_pub_port());
		p.m_hosts.push_back(h);
		return p;
	}

	// The last header range's reply, as the second stage gets it: stored and checked here.
	static void catch_second_stage(SecondStageCall& call)
	{
		quorix::set_last_range_handler_for_tests([&call](quorix& node, const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& host) {
			call.start = start;
			call.end = end;
			call.host = host.display_name();
			call.parsed = node.parse_block_headers_range(data, size);
			node.recompute_median_timestamp();
			++call.calls;
		});
	}
};

// The daemon's own record of a block.
ChainMain daemon_header(const MonerodProcess& d, uint64_t height)
{
	const std::string reply = d.json_rpc("get_block_header_by_height", "{\"height\":" + std::to_string(height) + "}");
	ChainMain c;
	EXPECT_TRUE(read_block_header_reply(reply.data(), reply.size(), c)) << reply;
	return c;
}

TEST_F(DaemonStartUp, ReachesTheSecondStagePastTheFirstSeedChange)
{
	MonerodOptions o;
	o.chain_file = CHAIN_2200;
	MonerodProcess d(o);
	ASSERT_TRUE(d.start()) << d.last_error();
	GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());

	Params p = node_params(shim, d);
	SecondStageCall call;
	catch_second_stage(call);

	MinerData miner_data;
	ChainMain at_seed, at_prev_seed, at_range_end;
	const std::vector<std::string> lines = logged_lines(4, [&] {
		quorix node(p);
		node.get_info();
		test::run_node_until(node, [&] { return call.calls.load() > 0; }, 120);
		miner_data = node.get_miner_data();
		EXPECT_TRUE(node.get_chain_main_by_height(2048, at_seed));
		EXPECT_TRUE(node.get_chain_main_by_height(0, at_prev_seed));
		EXPECT_TRUE(node.get_chain_main_by_height(2001, at_range_end));
	});
	const std::string text = all(lines);

	// H = 2,201: seed headers at 0 and 2,048, ranges 0 - 1,000 and 1,001 - 2,001, then the last one of 199.
	ASSERT_EQ(call.calls.load(), 1) << text;
	EXPECT_EQ(call.start, 2002u);
	EXPECT_EQ(call.end, 2201u);
	EXPECT_EQ(call.parsed, 199u);
	EXPECT_EQ(call.host, p.m_hosts[0].display_name());
	EXPECT_GE(shim.rewritten(), 1);

	EXPECT_EQ(miner_data.height, 2201u);
	const ChainMain seed = daemon_header(d, 2048);
	EXPECT_EQ(miner_data.seed_hash, seed.id) << "the daemon's seed is the block at the seed height";
	EXPECT_EQ(at_seed.id, seed.id);
	EXPECT_EQ(at_seed.timestamp, seed.timestamp);
	EXPECT_EQ(at_prev_seed.id, daemon_header(d, 0).id);
	EXPECT_EQ(at_range_end.id, daemon_header(d, 2001).id);

	// The median of the daemon's 60 newest timestamps, as the daemon reports them.
	const std::string range = d.json_rpc("get_block_headers_range", R"({"start_height":2141,"end_height":2200})");
	std::vector<ChainMain> newest;
	ASSERT_EQ(read_headers_range_reply(range.data(), range.size(), newest), HeadersRangeReply::Ok);
	ASSERT_EQ(newest.size(), 60u);
	std::vector<uint64_t> t;
	for (const ChainMain& c : newest) t.push_back(c.timestamp);
	std::sort(t.begin(), t.end());
	EXPECT_EQ(miner_data.median_timestamp, (t[30] + t[31]) / 2);

	EXPECT_EQ(count_containing(lines, "new miner data"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "parsed block header for height 0"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "parsed block header for height 2048"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "parsed 1001 block headers for heights 0 - 1000"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "parsed 1001 block headers for heights 1001 - 2001"), 1u) << text;
	EXPECT_EQ(count_containing(lines, "parsed 199 block headers for heights 2002 - 2200"), 1u) << text;
}

// A daemon that goes away before the node is through its start: the node asks again once a second, on its own
// timer, and carries on when the daemon is back.
TEST_F(DaemonStartUp, WaitsForAStoppedDaemonAndCarriesOn)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(5)) << d.output_tail();
	GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());
	d.pause();

	Params p = node_params(shim, d);
	SecondStageCall call;
	catch_second_stage(call);

	bool resumed = false;
	const std::vector<std::string> lines = logged_lines(1, [&] {
		quorix node(p);
		node.get_info();
		test::run_node_until(node, [&] {
			if (!resumed && (shim.get_info_times().size() >= 3)) {
				resumed = true;
				EXPECT_TRUE(d.resume()) << d.last_error();
			}
			return call.calls.load() > 0;
		}, 120);
	});
	const std::string text = all(lines);

	ASSERT_EQ(call.calls.load(), 1) << text;
	EXPECT_EQ(call.start, 0u);
	EXPECT_EQ(call.end, 6u);
	EXPECT_EQ(call.parsed, 6u);

	// At least three failed attempts, each a second after the one before; then one that got through.
	const auto times = shim.get_info_times();
	ASSERT_GE(times.size(), 4u);
	for (size_t i = 1; i < times.size(); ++i) {
		EXPECT_GE(std::chrono::duration<double>(times[i] - times[i - 1]).count(), 0.95) << "attempt " << i;
	}
	const std::string failed = "get_info RPC request to host " + p.m_hosts[0].display_name() + " failed: ";
	EXPECT_EQ(count_containing(lines, failed), times.size() - 1) << text;
	EXPECT_EQ(count_containing(lines, "fatal error"), 0u) << text;
}

} // namespace
} // namespace quorix

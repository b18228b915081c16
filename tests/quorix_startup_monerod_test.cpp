// The node against a real regtest daemon (its ZMQ publisher on loopback): after the second stage every block the
// daemon makes rebuilds the template on top of it; and a host switch while the start-up chain waits for the daemon
// (behind the get_info shim) leaves one ZMQ reader, which hands over each block once.
#include "quorix.h"

#include "block_template.h"
#include "params.h"
#include "support/getinfo_shim.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/monerod_process.h"
#include "support/node_loop.h"
#include "support/regtest_node.h"
#include "support/program_run.h"
#include "support/share_factory.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/test_time.h"
#include "support/tsan_libzmq.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <uv.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quorix {
namespace {

using test::ProgramRun;

// The daemon's chain tip: height and id.
bool daemon_tip(const test::MonerodProcess& daemon, uint64_t& height, std::string& id)
{
	const std::string reply = daemon.json_rpc("get_last_block_header");
	rapidjson::Document doc;
	doc.Parse(reply.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result")) return false;
	const rapidjson::Value& h = doc["result"]["block_header"];
	height = h["height"].GetUint64();
	id = h["hash"].GetString();
	return true;
}

// Runs the default loop (the node's main loop) until done holds; bounded.
bool run_loop_until(const std::function<bool()>& done, int seconds)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (!done() && (std::chrono::steady_clock::now() < deadline)) {
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return done();
}

constexpr char EMPTY_RANGE_REPLY[] = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":{\"headers\":[],\"status\":\"OK\"}}";

// The node's template after the daemon's miner data for its tip, built on the main loop.
TEST(NodeMonerod, EachNewBlockRebuildsTheTemplateOnTopOfIt)
{
	curl_global_init(CURL_GLOBAL_ALL);
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3)) << daemon.output_tail();

	set_main_thread();
	get_loop_user_data(uv_default_loop(), true);
	test::TempDir dir("node_monerod");
	test::TempConfigFile chain("{\"name\":\"node-monerod\",\"pplns_window\":60,\"block_time\":10}");
	const Params params = test::regtest_node_params(daemon, dir.path(), chain.path());
	const Params::Host host = params.m_hosts.front();

	{
		quorix node(params);
		node.start_second_stage(EMPTY_RANGE_REPLY, sizeof(EMPTY_RANGE_REPLY) - 1, 4, 4, host);
		ASSERT_TRUE(node.startup_complete());

		// The stage's own get_miner_data reply is handled first: one still on its way when the daemon makes a block
		// would replace the feed's newer miner data with its older one.
		{
			uint64_t tip = 0;
			std::string tip_id;
			ASSERT_TRUE(daemon_tip(daemon, tip, tip_id));
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while ((node.get_miner_data().height != tip + 1) && (std::chrono::steady_clock::now() < deadline)) {
				uv_run(uv_default_loop(), UV_RUN_NOWAIT);
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			ASSERT_EQ(node.get_miner_data().height, tip + 1);
		}

		for (int i = 0; i < 3; ++i) {
			SCOPED_TRACE(i);
			ASSERT_TRUE(daemon.generate_blocks(1)) << daemon.output_tail();
			uint64_t height = 0;
			std::string id;
			ASSERT_TRUE(daemon_tip(daemon, height, id));
			const hash prev = test::H(id);

			// The feed's miner data arrives on the reader's thread; the rebuild runs here, on the main loop.
			bool followed = false;
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (!followed && std::chrono::steady_clock::now() < deadline) {
				uv_run(uv_default_loop(), UV_RUN_NOWAIT);
				const BlockTemplate& t = node.block_template();
				ReadLock lock(t.lock());
				followed = (t.height() == height + 1) && (t.prev_id() == prev) && !t.template_blob().empty();
				if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			EXPECT_TRUE(followed) << "height " << height + 1 << " on " << id;
			EXPECT_EQ(node.get_miner_data().height, height + 1);
		}

		// The node's daemon requests (missing heights, miner data) may still be on their way: the stop path waits
		// for them before it closes the node's handles, as in the program.
		node.stop();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!node.handles_closed() && (std::chrono::steady_clock::now() < deadline)) {
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_TRUE(node.handles_closed());
	}
	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	delete_loop_user_data(uv_default_loop());
	daemon.stop();
	curl_global_cleanup();
}

// A switch to the next host while the daemon is not answering the start-up chain starts the chain again on that
// host: the second stage then builds the one reader, each new block is handled once, and the stop is clean.
TEST(NodeMonerod, HostSwitchDuringStartUpLeavesOneReader)
{
	curl_global_init(CURL_GLOBAL_ALL);
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3)) << daemon.output_tail();
	test::GetInfoShim shim(daemon.rpc_port());
	ASSERT_TRUE(shim.start());

	set_main_thread();
	test::prepare_default_loop();
	test::TempDir dir("node_switch");
	test::TempConfigFile chain("{\"name\":\"node-switch\",\"pplns_window\":60,\"block_time\":10}");
	Params params = test::regtest_node_params(daemon, dir.path(), chain.path());
	params.m_hosts.front().m_rpcPort = static_cast<uint32_t>(shim.port());

	uint64_t first = 0;
	uint64_t last = 0;
	const auto lines = test::logged_lines(2, [&] {
		quorix node(params);

		// The daemon stops answering while get_info is on its way; the operator switches hosts (from the console's
		// thread), and then the daemon answers again.
		shim.hold(true);
		node.get_info();
		ASSERT_TRUE(run_loop_until([&] { return shim.get_info_times().size() == 1; }, 10));
		std::thread([&] { node.reconnect_to_host(); }).join();
		ASSERT_TRUE(run_loop_until([&] { return node.current_host_index() == 1; }, 10));
		EXPECT_FALSE(node.second_stage_entered());
		// The chain starts again at get_info; the first one's late reply is dropped.
		EXPECT_TRUE(run_loop_until([&] { return shim.get_info_times().size() == 2; }, 10));
		shim.hold(false);

		std::string id;
		ASSERT_TRUE(daemon_tip(daemon, first, id));
		ASSERT_TRUE(run_loop_until([&] { return node.startup_complete() && (node.get_miner_data().height == first + 1); }, 60));

		ASSERT_TRUE(daemon.generate_blocks(5)) << daemon.output_tail();
		ASSERT_TRUE(daemon_tip(daemon, last, id));
		ASSERT_EQ(last, first + 5);
		ChainMain c;
		EXPECT_TRUE(run_loop_until([&] { return node.get_chain_main_by_height(last, c) && (node.get_miner_data().height == last + 1); }, 60));

		node.stop();
		EXPECT_TRUE(run_loop_until([&] { return node.handles_closed(); }, 60));
		node.delete_servers();
	});

	const std::string text = [&] { std::string t; for (const std::string& l : lines) t += l + "\n"; return t; }();
	EXPECT_EQ(test::count_containing(lines, "ZMQReader worker thread ready"), 1u) << text;
	EXPECT_EQ(test::count_containing(lines, "ZMQReader worker thread stopped"), 1u) << text;
	for (uint64_t h = first + 1; h <= last; ++h) {
		EXPECT_EQ(test::count_containing(lines, "new main chain block: height = " + std::to_string(h) + ","), 1u) << "height " << h;
	}

	uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	delete_loop_user_data(uv_default_loop());
	shim.stop();
	daemon.stop();
	curl_global_cleanup();
}

// A switch to the next host (from the console's thread) right after the first miner data, while the header download
// waits, starts the chain again on that host, whose miner data is the same as before (the same daemon): the start-up
// still completes and the Stratum port opens. With one host, and with two hosts over the same daemon.
TEST(NodeMonerod, HostSwitchAfterTheFirstMinerDataStillOpensStratum)
{
	curl_global_init(CURL_GLOBAL_ALL);
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3)) << daemon.output_tail();
	uint64_t tip = 0;
	std::string tip_id;
	ASSERT_TRUE(daemon_tip(daemon, tip, tip_id));

	for (const size_t hosts : { 1, 2 }) {
		SCOPED_TRACE(std::to_string(hosts) + " host(s)");
		test::GetInfoShim first(daemon.rpc_port()), second(daemon.rpc_port());
		ASSERT_TRUE(first.start());
		ASSERT_TRUE(second.start());

		set_main_thread();
		test::prepare_default_loop();
		test::TempDir dir("node_switch_miner_data");
		test::TempConfigFile chain("{\"name\":\"node-switch-md\",\"pplns_window\":60,\"block_time\":10}");
		Params params = test::regtest_node_params(daemon, dir.path(), chain.path());
		params.m_hosts.front().m_rpcPort = static_cast<uint32_t>(first.port());
		if (hosts == 2) {
			params.m_hosts.push_back(params.m_hosts.front());
			params.m_hosts.back().m_rpcPort = static_cast<uint32_t>(second.port());
		}
		const int stratum_port = test::free_port();
		params.m_stratumAddresses = "127.0.0.1:" + std::to_string(stratum_port);
		params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());

		const auto lines = test::logged_lines(2, [&] {
			quorix node(params);

			// The first run stops at its first header request, after its miner data was handled.
			first.hold_method("get_block_header_by_height");
			node.get_info();
			ASSERT_TRUE(run_loop_until([&] { return node.get_miner_data().height == tip + 1; }, 30));
			EXPECT_FALSE(node.second_stage_entered());
			std::thread([&] { node.reconnect_to_host(); }).join();
			ASSERT_TRUE(run_loop_until([&] { return node.current_host_index() == 1; }, 10));
			first.hold_method("");

			EXPECT_TRUE(run_loop_until([&] { return node.startup_complete(); }, 30)) << "the start-up stalled after the switch";
			if (node.startup_complete()) {
				const int fd = test::raw_connect("127.0.0.1", stratum_port);
				EXPECT_GE(fd, 0) << "the Stratum port is not open";
				if (fd >= 0) test::raw_close(fd);
			}

			node.stop();
			EXPECT_TRUE(run_loop_until([&] { return node.handles_closed(); }, 60));
			node.delete_servers();
		});

		const std::string text = [&] { std::string t; for (const std::string& l : lines) t += l + "\n"; return t; }();
		EXPECT_EQ(test::count_containing(lines, "ZMQReader worker thread ready"), 1u) << text;
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		delete_loop_user_data(uv_default_loop());
		first.stop();
		second.stop();
	}

	daemon.stop();
	curl_global_cleanup();
}

// monerod answers over RPC, but nothing publishes at --zmq-port: the node used to panic (SIGABRT) when its second stage
// could not connect the feed. The port is the user's to mend, as a bad option is: its line and status 1.
TEST(NodeMonerod, WrongZmqPortEndsTheStartWithItsLine)
{
	test::MonerodProcess daemon;
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	test::GetInfoShim shim(daemon.rpc_port());
	ASSERT_TRUE(shim.start());

	test::TempDir dir("node_wrong_zmq_port");
	test::TempConfigFile chain("{\"name\":\"node-wrong-zmq\",\"pplns_window\":60,\"block_time\":10}");
	const std::string zmq_port = std::to_string(test::free_port());
	const std::vector<std::string> args = { "--wallet", test::make_test_wallet(0).wallet.encode(), "--host", "127.0.0.1",
		"--rpc-port", std::to_string(shim.port()), "--zmq-port", zmq_port, "--stratum", "127.0.0.1:" + std::to_string(test::free_port()),
		"--p2p", "127.0.0.1:" + std::to_string(test::free_port()), "--no-dns", "--light-mode", "--no-cache", "--no-color",
		"--loglevel", "1", "--sidechain-config", chain.path(), "--data-dir", "node/" };
	ProgramRun p(QUORIX_BINARY, args, dir.path());
	EXPECT_EQ(p.exit_code(static_cast<int>(test_time::scaled_s(90))), 1) << p.out() << p.err();
	const std::string log = test::read_file(dir.path() + "/node/quorix.log");
	EXPECT_NE(log.find("couldn't connect to monerod's ZMQ feed at 127.0.0.1:" + zmq_port + ": is monerod running with --zmq-pub tcp://127.0.0.1:" +
		zmq_port + "? Check --zmq-port."), std::string::npos) << log;
	for (const std::string& text : { p.out(), p.err(), log }) {
		EXPECT_EQ(text.find("panic"), std::string::npos) << text;
	}
	shim.stop();
	daemon.stop();
}

} // namespace
} // namespace quorix

// Daemon hosts on the node: ping lines and the host list, switching to the next host, and the download of missing
// main-chain heights against a scripted JSON-RPC server on loopback.
#include "quorix.h"

#include "params.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/merge_mining_server.h"
#include "support/share_factory.h"
#include "support/tsan_libzmq.h"

#include <gtest/gtest.h>

#include <uv.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

constexpr char METHOD[] = "get_block_header_by_height";

std::string read_data(const std::string& name)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/monerod/" + name, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

Params::Host host(const std::string& name, uint32_t rpc_port = 18081)
{
	Params::Host h;
	h.m_address = "127.0.0.1";
	h.m_rpcPort = rpc_port;
	h.m_zmqPort = rpc_port + 1;
	h.m_displayName = name;
	return h;
}

Params node_params(std::vector<Params::Host> hosts)
{
	Params p;
	p.m_wallet = test::make_test_wallet(0).wallet;
	p.m_lightMode = true;
	p.m_hosts = std::move(hosts);
	return p;
}

// Runs the default loop (the node's main loop here) until pred holds or the time is up.
bool run_loop_until(const std::function<bool()>& pred, int timeout_ms)
{
	uv_loop_t* loop = uv_default_loop();
	uv_timer_t tick;
	uv_timer_init(loop, &tick);
	uv_timer_start(&tick, [](uv_timer_t*) {}, 5, 5);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	bool ok;
	while (!(ok = pred()) && (std::chrono::steady_clock::now() < deadline)) {
		uv_run(loop, UV_RUN_ONCE);
	}
	uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
	uv_run(loop, UV_RUN_NOWAIT);
	return ok;
}

void run_loop_for(int ms)
{
	run_loop_until([] { return false; }, ms);
}

std::string request_for(uint64_t height)
{
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_header_by_height\",\"params\":{\"height\":" +
		std::to_string(height) + "}}";
}

// The first logged line holding the text (empty when there is none).
std::string line_with(const std::vector<std::string>& lines, const std::string& text)
{
	for (const std::string& l : lines) {
		if (l.find(text) != std::string::npos) return l;
	}
	return std::string();
}

// The node's host list lines from "Quorix " on, at log level 0.
std::vector<std::string> host_lines(const quorix& node)
{
	const auto lines = logged_lines(0, [&] { node.print_hosts(); });
	std::vector<std::string> result;
	for (const std::string& l : lines) {
		const size_t at = l.find("Quorix ");
		if ((at != std::string::npos) && ((l.find("first") != std::string::npos) || (l.find("second") != std::string::npos) ||
			(l.find("third") != std::string::npos))) {
			result.push_back(l.substr(at));
		}
	}
	return result;
}

TEST(DaemonHosts, PingLinesAndHostList)
{
	set_main_thread();
	const Params p = node_params({ host("first:RPC 18081:ZMQ 18083"), host("second"), host("third") });
	quorix node(p);

	// Other parts of the node (the console) may log meanwhile: the lines are picked by their text.
	auto lines = logged_lines(1, [&] {
		node.set_host_ping("second", 100.0);
		node.set_host_ping("third", 99.999);
		node.set_host_ping("nobody", 5.0);
	});
	const std::string warning = line_with(lines, "second ping is");
	EXPECT_NE(warning.find("WARNING"), std::string::npos) << warning;
	EXPECT_NE(warning.find("Quorix second ping is 100.000 ms, this is too high for efficient mining. Try to use a "
		"different node, or your own local node."), std::string::npos) << warning;
	const std::string notice = line_with(lines, "third ping is");
	EXPECT_NE(notice.find("NOTICE"), std::string::npos) << notice;
	EXPECT_EQ(notice.substr(notice.find("Quorix ")), "Quorix third ping is 99.999 ms");

	EXPECT_EQ(host_lines(node), std::vector<std::string>({ "Quorix -> first:RPC 18081:ZMQ 18083",
		"Quorix    second (100.000 ms)", "Quorix    third (99.999 ms)" }));

	// After a switch the mark moves on to the next host.
	node.reconnect_to_host();
	EXPECT_EQ(host_lines(node), std::vector<std::string>({ "Quorix    first:RPC 18081:ZMQ 18083",
		"Quorix -> second (100.000 ms)", "Quorix    third (99.999 ms)" }));
}

TEST(DaemonHosts, SwitchGoesRoundTheListOnTheMainLoop)
{
	set_main_thread();
	{
		const Params p = node_params({ host("a"), host("b"), host("c") });
		quorix node(p);
		EXPECT_EQ(node.current_host().display_name(), "a");
		node.reconnect_to_host();
		node.reconnect_to_host();
		EXPECT_EQ(node.current_host_index(), 2u);
		EXPECT_EQ(node.current_host().display_name(), "c");
		node.reconnect_to_host();
		EXPECT_EQ(node.current_host_index(), 3u);
		EXPECT_EQ(node.current_host().display_name(), "a");

		// From another thread only the main loop is woken; the switch happens there.
		std::thread([&] { node.reconnect_to_host(); }).join();
		EXPECT_EQ(node.current_host_index(), 3u);
		EXPECT_TRUE(run_loop_until([&] { return node.current_host_index() == 4u; }, 5000));
		EXPECT_EQ(node.current_host().display_name(), "b");

		// Five requests (the console's next_host) while the main loop is busy: their wake-ups end in one callback,
		// which makes five switches.
		std::thread([&] { for (int i = 0; i < 5; ++i) node.reconnect_to_host(); }).join();
		EXPECT_EQ(node.current_host_index(), 4u);
		EXPECT_TRUE(run_loop_until([&] { return node.current_host_index() >= 9u; }, 5000));
		run_loop_for(100);
		EXPECT_EQ(node.current_host_index(), 9u);
		EXPECT_EQ(node.current_host().display_name(), "a");

		// A stopping node switches no more.
		node.stop();
		node.reconnect_to_host();
		EXPECT_EQ(node.current_host_index(), 9u);
	}
	{
		const Params p = node_params({ host("only") });
		quorix node(p);
		node.reconnect_to_host();
		EXPECT_EQ(node.current_host_index(), 1u);
		EXPECT_EQ(node.current_host().display_name(), "only");
	}
}

class MissingHeights : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		// The requests are posted through the loop's callback queue, as in the program.
		get_loop_user_data(uv_default_loop(), true);
		m_params = node_params({ host("scripted", static_cast<uint32_t>(m_server.port())) });
		m_node.reset(new quorix(m_params));
	}

	void TearDown() override
	{
		quorix::set_missing_height_retry_ms(1000);
		// Requests still in flight call back into the node: the stop path runs and the loop drains first.
		m_node->stop();
		uv_loop_t* loop = uv_default_loop();
		EXPECT_TRUE(run_loop_until([&] {
			return m_node->handles_closed() && (loop->active_handles <= 1) && (loop->active_reqs.count == 0);
		}, 20000));
		m_node.reset();
		delete_loop_user_data(uv_default_loop());
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}

	test::MergeMiningTestServer m_server;
	Params m_params;
	std::unique_ptr<quorix> m_node;
};

TEST_F(MissingHeights, NoneGivesNoRequest)
{
	m_server.set_reply(METHOD, read_data("get_block_header_by_height_1.json"));
	const auto lines = logged_lines(3, [&] {
		m_node->get_missing_heights();
		m_node->set_missing_heights({});
		run_loop_for(200);
	});
	EXPECT_EQ(count_containing(lines, "Mainchain data for height"), 0u);
	EXPECT_EQ(m_server.count(METHOD), 0u);
}

TEST_F(MissingHeights, HighestFirstOneAtATime)
{
	m_server.set_reply(METHOD, read_data("get_block_header_by_height_1.json"));
	std::vector<std::string> lines = logged_lines(3, [&] {
		m_node->set_missing_heights({ 100, 200 });
		// Asking again while the chain runs starts no second request.
		m_node->get_missing_heights();
		m_node->get_missing_heights();
		ASSERT_TRUE(run_loop_until([&] { return m_server.count(METHOD) >= 2; }, 10000));
		ChainMain c;
		ASSERT_TRUE(run_loop_until([&] { return m_node->get_chain_main_by_height(1, c) && (m_server.count(METHOD) == 2); }, 10000));
		run_loop_for(200);
	});
	EXPECT_EQ(m_server.bodies(METHOD), std::vector<std::string>({ request_for(200), request_for(100) }));
	EXPECT_EQ(count_containing(lines, "Mainchain data for height 200 is missing, requesting it from monerod again"), 1u);
	EXPECT_EQ(count_containing(lines, "Mainchain data for height 100 is missing, requesting it from monerod again"), 1u);

	ChainMain c;
	ASSERT_TRUE(m_node->get_chain_main_by_height(1, c));
	EXPECT_EQ(c.id, test::H("607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b0"));
}

TEST_F(MissingHeights, RefusingDaemonIsAskedAtMostOnceASecond)
{
	for (int i = 0; i < 10; ++i) {
		test::MergeMiningTestServer::Reply r;
		r.close = true;
		m_server.queue_reply(METHOD, r);
	}
	const auto lines = logged_lines(1, [&] {
		m_node->set_missing_heights({ 100 });
		ASSERT_TRUE(run_loop_until([&] { return m_server.count(METHOD) >= 3; }, 10000));
	});
	const auto times = m_server.times(METHOD);
	ASSERT_GE(times.size(), 3u);
	for (size_t i = 1; i < times.size(); ++i) {
		EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), 1000) << i;
	}
	EXPECT_GE(count_containing(lines, "couldn't download block header for height 100, error "), 2u);
}

TEST_F(MissingHeights, AHeightIsGivenUpAfterItsAttempts)
{
	quorix::set_missing_height_retry_ms(10);
	m_server.set_reply(METHOD, "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"error\":{\"code\":-1,\"message\":\"refused\"}}");
	const uint32_t n = quorix::MISSING_HEIGHT_MAX_ATTEMPTS;
	const auto lines = logged_lines(1, [&] {
		m_node->set_missing_heights({ 100 });
		ASSERT_TRUE(run_loop_until([&] { return m_server.count(METHOD) >= n; }, 20000));
		run_loop_for(300);
	});
	EXPECT_EQ(m_server.count(METHOD), n);
	EXPECT_EQ(count_containing(lines, "couldn't download block header for height 100"), n + 1);
	EXPECT_EQ(count_containing(lines, "couldn't download block header for height 100 after " + std::to_string(n) +
		" attempts, giving up until the next miner data"), 1u);

	// A new list asks again.
	m_node->set_missing_heights({ 100 });
	EXPECT_TRUE(run_loop_until([&] { return m_server.count(METHOD) > n; }, 10000));
}

} // namespace
} // namespace quorix

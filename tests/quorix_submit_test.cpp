// The node's block submission against a scripted JSON-RPC daemon on loopback: the request byte for byte with nonce,
// extra nonce and merge-mining root written in, external blobs sent as they are, the daemon's answers, the queue
// of pending blocks (none replaces another) and the synchronous submission of a node that is stopping.
#include "quorix.h"

#include "block_template.h"
#include "params.h"
#include "sha256.h"
#include "support/merge_mining_server.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <uv.h>

namespace quorix {
namespace {

using test::LogCapture;
using test::MergeMiningTestServer;

constexpr char METHOD[] = "submit_block";
constexpr char PREFIX[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"submit_block\",\"params\":[\"";
constexpr char SUFFIX[] = "\"]}";
constexpr char OK_REPLY[] = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"OK\",\"untrusted\":false}}";

hash filled_hash(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

MinerData miner_data(uint64_t height)
{
	MinerData d;
	d.major_version = 16;
	d.height = height;
	d.prev_id = filled_hash(1);
	d.seed_hash = filled_hash(2);
	d.difficulty = difficulty_type(123456789, 0);
	d.median_weight = 300000;
	d.already_generated_coins = UINT64_MAX;
	return d;
}

class NodeSubmit : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		// The program makes the default loop's callback queue at start; requests are handed to the loop through it.
		get_loop_user_data(uv_default_loop(), true);
		m_params.m_wallet = test::make_test_wallet(0).wallet;
		m_params.m_lightMode = true;
		Params::Host host;
		host.m_address = "127.0.0.1";
		host.m_rpcPort = static_cast<uint32_t>(m_daemon.port());
		host.m_zmqPort = host.m_rpcPort + 1;
		m_params.m_hosts.push_back(host);
		m_daemon.set_reply(METHOD, OK_REPLY);

		m_node.reset(new quorix(m_params));
		m_node->set_miner_data(miner_data(3000000));
		m_node->update_block_template();
		ReadLock lock(m_node->block_template().lock());
		m_templateId = m_node->block_template().template_id();
	}

	void TearDown() override
	{
		m_node.reset();
		delete_loop_user_data(uv_default_loop());
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}

	// Runs the default loop until the log holds `n` finished submissions (bounded).
	bool run_until_done(LogCapture& log, size_t n)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (std::chrono::steady_clock::now() < end) {
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			const std::string t = log.text();
			size_t done = 0;
			for (const char* s : { "submit_block RPC completed in ", "RPC request failed" }) {
				for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++done;
			}
			if (done >= n) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	// The request the daemon must see for template id, nonce and extra nonce, built here from the template's blob.
	std::string expected_request(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, std::vector<uint8_t>* blob_out = nullptr)
	{
		size_t nonce_offset, extra_nonce_offset, root_offset;
		hash root;
		std::vector<uint8_t> blob = m_node->block_template().get_block_template_blob(template_id, extra_nonce, nonce_offset,
			extra_nonce_offset, root_offset, root);
		EXPECT_FALSE(blob.empty());
		EXPECT_NE(nonce_offset, 0u);
		EXPECT_NE(extra_nonce_offset, 0u);
		EXPECT_NE(root_offset, 0u);
		memcpy(blob.data() + nonce_offset, &nonce, 4);
		memcpy(blob.data() + extra_nonce_offset, &extra_nonce, 4);
		memcpy(blob.data() + root_offset, root.h, HASH_SIZE);
		if (blob_out) *blob_out = blob;
		return PREFIX + to_hex(blob.data(), blob.size()) + SUFFIX;
	}

	MergeMiningTestServer m_daemon;
	Params m_params;
	std::unique_ptr<quorix> m_node;
	uint32_t m_templateId = 0;
};

TEST_F(NodeSubmit, RequestPatchedAndAcceptedWithItsOwnTemplate)
{
	LogCapture log;
	std::vector<uint8_t> blob;
	const std::string expected = expected_request(m_templateId, 0x11223344, 0x55667788, &blob);

	// The P2P server is told of the block, so that peers sending it back are not relayed again.
	Params p2p_params = m_params;
	p2p_params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
	p2p_params.m_blockCache = false;
	test::P2PTestServer p2p(m_node->side_chain(), p2p_params, m_node.get());

	m_node->submit_block_async(m_templateId, 0x11223344, 0x55667788);
	// A newer template before the main loop runs: the lines still name the block's own height and difficulty.
	m_node->set_miner_data(miner_data(3000001));
	m_node->update_block_template();

	ASSERT_TRUE(run_until_done(log, 1));
	const std::vector<std::string> bodies = m_daemon.bodies(METHOD);
	ASSERT_EQ(bodies.size(), 1u);
	EXPECT_EQ(bodies[0], expected);
	EXPECT_TRUE(log.wait_for("submit_block: height = 3000000, template id = " + std::to_string(m_templateId) +
		", nonce = 287454020, extra_nonce = 1432778632, mm_root = "));
	EXPECT_TRUE(log.wait_for("submit_block: BLOCK ACCEPTED at height 3000000 and difficulty = 123456789"));

	hash id;
	sha256(blob.data(), blob.size(), id);
	EXPECT_FALSE(p2p.remember_monero_block_broadcast(id)) << "the submitted block is remembered as seen";
}

TEST_F(NodeSubmit, ExternalBlobAndDaemonAnswers)
{
	LogCapture log;

	// An external blob goes out exactly as given: offsets of 0 patch nothing, not even position 0.
	m_daemon.queue_reply(METHOD, { "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7,\"message\":\"Block not accepted\"}}" });
	m_node->submit_block_async(std::vector<uint8_t>{ 0, 1, 2, 0xFE, 0xFF });
	ASSERT_TRUE(run_until_done(log, 1));
	ASSERT_EQ(m_daemon.bodies(METHOD).size(), 1u);
	EXPECT_EQ(m_daemon.bodies(METHOD)[0], std::string(PREFIX) + "000102feff" + SUFFIX);
	EXPECT_TRUE(log.wait_for("submit_block: height = 3000000, external blob (5 bytes)"));
	EXPECT_TRUE(log.wait_for("submit_block (external blob): daemon returned error: Block not accepted"));

	struct Row { const char* reply; std::string line; };
	const std::string tid = std::to_string(m_templateId);
	const Row rows[] = {
		{ "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7}}",
			"submit_block: daemon returned error: 'unknown error', template id = " + tid + ", nonce = 2, extra_nonce = 3, mm_root = " },
		{ "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7,\"message\":5}}", "'unknown error', template id = " + tid + ", nonce = 3," },
		{ "{\"error\":\"busy\"}", "submit_block: invalid JSON response from daemon: 'error' is not an object" },
		{ "not json at all", "submit_block: invalid JSON response from daemon" },
		{ "[1,2]", "submit_block: invalid JSON response from daemon" },
		{ "{\"result\":{\"status\":\"BUSY\"}}", "submit_block: daemon sent unrecognizable reply: {\"result\":{\"status\":\"BUSY\"}}" },
		{ "{\"result\":{\"status\":\"OKAY\"}}", "submit_block: daemon sent unrecognizable reply: {\"result\":{\"status\":\"OKAY\"}}" },
		{ "{\"status\":\"OK\"}", "submit_block: daemon sent unrecognizable reply: {\"status\":\"OK\"}" },
	};
	uint32_t nonce = 2;
	size_t n = 1;
	for (const Row& r : rows) {
		m_daemon.queue_reply(METHOD, { r.reply });
		m_node->submit_block_async(m_templateId, nonce, nonce + 1);
		++nonce;
		ASSERT_TRUE(run_until_done(log, ++n)) << r.reply;
		EXPECT_TRUE(log.wait_for(r.line)) << r.reply;
	}
	EXPECT_EQ(log.text().find("BLOCK ACCEPTED"), std::string::npos);

	// A closed connection: only the completion handler's line.
	m_daemon.queue_reply(METHOD, { std::string(), 0, true });
	m_node->submit_block_async(m_templateId, 100, 101);
	ASSERT_TRUE(run_until_done(log, ++n));
	EXPECT_TRUE(log.wait_for("submit_block: RPC request failed, error "));

	// An unknown template: the height line with a zero root, the error, and no request.
	const size_t before = m_daemon.count(METHOD);
	m_node->submit_block_async(m_templateId + 1000, 1, 2);
	for (int i = 0; i < 20; ++i) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	EXPECT_TRUE(log.wait_for(", nonce = 1, extra_nonce = 2, mm_root = " + std::string(64, '0')));
	EXPECT_TRUE(log.wait_for("submit_block: couldn't find block template with id " + std::to_string(m_templateId + 1000)));
	EXPECT_EQ(m_daemon.count(METHOD), before);
}

TEST_F(NodeSubmit, EveryPendingBlockIsSubmittedUpToTheBound)
{
	LogCapture log;

	// A real block, then a miner's made-up claim before the main loop runs: both go out, the real one first.
	const std::string real = expected_request(m_templateId, 7, 8);
	const std::string bogus = expected_request(m_templateId, 9, 10);
	m_node->submit_block_async(m_templateId, 7, 8);
	m_node->submit_block_async(m_templateId, 9, 10);
	ASSERT_TRUE(run_until_done(log, 2));
	// The daemon serves each connection on its own thread, so only the set of bodies is fixed; the node's lines
	// show the order in which it sent them.
	std::vector<std::string> bodies = m_daemon.bodies(METHOD);
	ASSERT_EQ(bodies.size(), 2u);
	std::vector<std::string> expected{ real, bogus };
	std::sort(bodies.begin(), bodies.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(bodies, expected);
	const std::string t = log.text();
	const std::string tid = std::to_string(m_templateId);
	const size_t first = t.find("template id = " + tid + ", nonce = 7, extra_nonce = 8");
	const size_t second = t.find("template id = " + tid + ", nonce = 9, extra_nonce = 10");
	ASSERT_NE(first, std::string::npos);
	ASSERT_NE(second, std::string::npos);
	EXPECT_LT(first, second);

	// Sixteen wait at most; a seventeenth is dropped with an error line, the sixteen stay.
	for (uint32_t i = 0; i < quorix::MAX_PENDING_BLOCKS + 1; ++i) {
		m_node->submit_block_async(m_templateId, 100 + i, 1);
	}
	EXPECT_TRUE(log.wait_for("blocks are waiting to be submitted already, template id = " + std::to_string(m_templateId) + ", nonce = 116"));
	for (uint32_t i = 0; i < quorix::MAX_PENDING_BLOCKS; ++i) {
		const quorix::PendingBlockSubmission p = m_node->take_pending_block_submission();
		EXPECT_TRUE(p.pending);
		EXPECT_EQ(p.nonce, 100 + i);
	}
	EXPECT_FALSE(m_node->take_pending_block_submission().pending);
}

TEST_F(NodeSubmit, StoppingNodeSubmitsOnTheCallingThread)
{
	LogCapture log;
	const std::string expected = expected_request(m_templateId, 0xAABBCCDD, 0x01020304);

	m_node->stop();
	// From a worker thread, with the main loop not running: the call returns after the daemon's answer.
	std::thread t([this] { m_node->submit_block_async(m_templateId, 0xAABBCCDD, 0x01020304); });
	t.join();

	ASSERT_EQ(m_daemon.bodies(METHOD).size(), 1u);
	EXPECT_EQ(m_daemon.bodies(METHOD)[0], expected);
	EXPECT_TRUE(log.wait_for("quorix is shutting down, but a block was found. Trying to submit it anyway!"));
	EXPECT_TRUE(log.wait_for("submit_block: BLOCK ACCEPTED at height 3000000 and difficulty = 123456789"));
	EXPECT_TRUE(log.wait_for("submit_block RPC completed in "));
	EXPECT_FALSE(m_node->take_pending_block_submission().pending);
}

} // namespace
} // namespace quorix

// The node's block submission against scripted JSON-RPC daemons on loopback: the request byte for byte with nonce,
// extra nonce and merge-mining root written in, external blobs sent as they are, the daemon's answers, the queue of
// found blocks (de-duplicated, shared among sources, checked blocks before unchecked claims, a made-up flood cannot
// push out a real block), requests built at the hand-over so that template rebuilds cannot lose a waiting block,
// one request in flight per daemon, retries of requests that got no verdict, and a stopping node's last tries: on
// the calling thread, all at once, under one deadline.
#include "quorix.h"

#include "block_template.h"
#include "json_rpc_request.h"
#include "log.h"
#include "params.h"
#include "sha256.h"
#include "support/merge_mining_server.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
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

static constexpr char log_category_prefix[] = "SubmitTest ";

// How often the log holds s, once every line written before this call is in the file.
size_t settled_count(const LogCapture& log, const std::string& s)
{
	static std::atomic<uint32_t> markers{ 0 };
	const std::string marker = "settled " + std::to_string(++markers) + ".";
	LOGINFO(0, marker);
	EXPECT_TRUE(log.wait_for(marker));
	return log.count(s);
}

const BlockSource MINER_A = BlockSource::stratum_client(1);
const BlockSource MINER_B = BlockSource::stratum_client(2);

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
		// The daemon checks proof of work here: no RandomX cache to build for every node.
		m_params.m_disableRandomX = true;
		m_daemon.set_reply(METHOD, OK_REPLY);
		make_node({ m_daemon.port() });
	}

	// A new node on these daemon RPC ports, in order, with a template at height 3000000.
	void make_node(const std::vector<int>& ports)
	{
		m_node.reset();
		m_params.m_hosts.clear();
		for (int port : ports) {
			Params::Host host;
			host.m_address = "127.0.0.1";
			host.m_rpcPort = static_cast<uint32_t>(port);
			host.m_zmqPort = host.m_rpcPort + 1;
			m_params.m_hosts.push_back(host);
		}
		m_node.reset(new quorix(m_params));
		m_node->set_miner_data(miner_data(3000000));
		m_node->update_block_template();
		ReadLock lock(m_node->block_template().lock());
		m_templateId = m_node->block_template().template_id();
	}

	// Runs the default loop until cond holds (bounded).
	template<typename Cond>
	bool run_until(Cond&& cond, int seconds = 20)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (std::chrono::steady_clock::now() < end) {
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			if (cond()) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	// Runs the default loop until every queued block has its verdict or was given up.
	bool run_until_idle() { return run_until([this] { return m_node->pending_block_count() == 0; }); }

	void TearDown() override
	{
		m_node.reset();
		delete_loop_user_data(uv_default_loop());
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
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

	m_node->submit_block_async(m_templateId, 0x11223344, 0x55667788, MINER_A);
	// A newer template before the main loop runs: the lines still name the block's own height and difficulty.
	m_node->set_miner_data(miner_data(3000001));
	m_node->update_block_template();

	ASSERT_TRUE(run_until_idle());
	const std::vector<std::string> bodies = m_daemon.bodies(METHOD);
	ASSERT_EQ(bodies.size(), 1u);
	EXPECT_EQ(bodies[0], expected);
	EXPECT_TRUE(log.wait_for("submit_block: height = 3000000, template id = " + std::to_string(m_templateId) +
		", nonce = 287454020, extra_nonce = 1432778632, mm_root = "));
	EXPECT_TRUE(log.wait_for("submit_block: BLOCK ACCEPTED at height 3000000 and difficulty = 123456789"));
	EXPECT_TRUE(log.wait_for("submit_block RPC completed in "));

	hash id;
	sha256(blob.data(), blob.size(), id);
	EXPECT_FALSE(p2p.remember_monero_block_broadcast(id)) << "the submitted block is remembered as seen";
}

TEST_F(NodeSubmit, ExternalBlobAndDaemonAnswers)
{
	LogCapture log;

	// An external blob goes out exactly as given: offsets of 0 patch nothing, not even position 0.
	m_daemon.queue_reply(METHOD, { "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7,\"message\":\"Block not accepted\"}}" });
	m_node->submit_block_async(std::vector<uint8_t>{ 0, 1, 2, 0xFE, 0xFF }, BlockSource::peer());
	ASSERT_TRUE(run_until_idle());
	ASSERT_EQ(m_daemon.bodies(METHOD).size(), 1u);
	EXPECT_EQ(m_daemon.bodies(METHOD)[0], std::string(PREFIX) + "000102feff" + SUFFIX);
	EXPECT_TRUE(log.wait_for("submit_block: height = 3000000, external blob (5 bytes)"));
	EXPECT_TRUE(log.wait_for("submit_block (external blob): daemon returned error: Block not accepted"));

	// A refusal with a reason is a verdict: one request. Any other answer is none: the block goes again (and the
	// standing answer accepts it).
	struct Row { MergeMiningTestServer::Reply reply; std::string line; bool verdict; };
	const std::string tid = std::to_string(m_templateId);
	const Row rows[] = {
		{ { "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7}}" },
			"submit_block: daemon returned error: 'unknown error', template id = " + tid + ", nonce = 2, extra_nonce = 3, mm_root = ", true },
		{ { "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7,\"message\":5}}" }, "'unknown error', template id = " + tid + ", nonce = 3,", true },
		{ { "{\"error\":\"busy\"}" }, "submit_block: invalid JSON response from daemon: 'error' is not an object", false },
		{ { "not json at all" }, "submit_block: invalid JSON response from daemon", false },
		{ { "[1,2]" }, "submit_block: invalid JSON response from daemon", false },
		{ { "{\"result\":{\"status\":\"BUSY\"}}" }, "submit_block: daemon sent unrecognizable reply: {\"result\":{\"status\":\"BUSY\"}}", false },
		{ { "{\"result\":{\"status\":\"OKAY\"}}" }, "submit_block: daemon sent unrecognizable reply: {\"result\":{\"status\":\"OKAY\"}}", false },
		{ { "{\"status\":\"OK\"}" }, "submit_block: daemon sent unrecognizable reply: {\"status\":\"OK\"}", false },
		// A closed connection: only the completion handler's line.
		{ { std::string(), 0, true }, "submit_block: RPC request failed, error ", false },
	};
	uint32_t nonce = 2;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.reply.body);
		const size_t before = m_daemon.count(METHOD);
		const size_t accepted = settled_count(log, "BLOCK ACCEPTED");
		const size_t retries = settled_count(log, "trying 127.0.0.1");
		m_daemon.queue_reply(METHOD, r.reply);
		m_node->submit_block_async(m_templateId, nonce, nonce + 1, MINER_A);
		++nonce;
		ASSERT_TRUE(run_until_idle());
		EXPECT_TRUE(log.wait_for(r.line));
		EXPECT_EQ(m_daemon.count(METHOD), before + (r.verdict ? 1 : 2));
		EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED"), accepted + (r.verdict ? 0 : 1));
		EXPECT_EQ(settled_count(log, "trying 127.0.0.1"), retries + (r.verdict ? 0 : 1));
	}

	// An unknown template: the height line with a zero root, the error, and no request.
	const size_t before = m_daemon.count(METHOD);
	m_node->submit_block_async(m_templateId + 1000, 1, 2, MINER_A);
	ASSERT_TRUE(run_until_idle());
	EXPECT_TRUE(log.wait_for(", nonce = 1, extra_nonce = 2, mm_root = " + std::string(64, '0')));
	EXPECT_TRUE(log.wait_for("submit_block: couldn't find block template with id " + std::to_string(m_templateId + 1000)));
	EXPECT_EQ(m_daemon.count(METHOD), before);
}

TEST_F(NodeSubmit, QueueKeepsEachBlockOnceAndSharesItsRoomAmongSources)
{
	LogCapture log;
	auto taken = [this] {
		std::vector<std::pair<uint64_t, uint32_t>> out;
		for (quorix::PendingBlockSubmission p; (p = m_node->take_pending_block_submission()).pending;) {
			out.emplace_back(p.source.id, p.nonce);
		}
		return out;
	};
	using Taken = std::vector<std::pair<uint64_t, uint32_t>>;

	// Identical claims, whoever makes them, and identical blobs are queued once.
	m_node->submit_block_async(m_templateId, 7, 8, MINER_A);
	m_node->submit_block_async(m_templateId, 7, 8, MINER_B);
	m_node->submit_block_async(m_templateId, 7, 9, MINER_A);
	m_node->submit_block_async(std::vector<uint8_t>{ 1, 2, 3 }, BlockSource::peer());
	m_node->submit_block_async(std::vector<uint8_t>{ 1, 2, 3 }, BlockSource::peer());
	EXPECT_EQ(m_node->pending_block_count(), 3u);
	EXPECT_EQ(settled_count(log, "is queued already"), 2u);
	// A source with fewer blocks goes first, then the oldest.
	EXPECT_EQ(taken(), (Taken{ { 0, 0 }, { 1, 7 }, { 1, 7 } }));

	// One source holds at most its share.
	for (uint32_t i = 0; i < quorix::MAX_PENDING_BLOCKS_PER_SOURCE + 2; ++i) {
		m_node->submit_block_async(m_templateId, 100 + i, 1, MINER_A);
	}
	EXPECT_EQ(m_node->pending_block_count(), quorix::MAX_PENDING_BLOCKS_PER_SOURCE);
	EXPECT_TRUE(log.wait_for("submit_block: Stratum client 1 has 4 blocks waiting already, template id = " +
		std::to_string(m_templateId) + ", nonce = 104, extra_nonce = 1 is dropped"));
	taken();

	// A full queue: a newcomer pushes out the newest claim of the source with the most, never the only claim of a
	// source; when every source has one, the newcomer is the one dropped.
	struct Row { std::vector<uint32_t> claims_per_source; uint64_t newcomer; bool newcomer_kept; uint64_t loser; };
	const Row rows[] = {
		{ { 4, 4, 4, 4 }, 50, true, 10 },            // the first of the sources with the most loses its newest
		{ { 4, 4, 4, 3, 1 }, 50, true, 10 },
		{ { 2, 2, 2, 2, 2, 2, 2, 2 }, 50, true, 10 },
		{ { 4, 4, 3, 3, 2 }, 14, true, 10 },         // a source with fewer than the most gets its next one in
		{ { 4, 4, 4, 3, 1 }, 13, false, 13 },        // its source would have as many as the most: the newcomer goes
		{ std::vector<uint32_t>(16, 1), 50, false, 50 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.newcomer);
		uint32_t nonce = 1000;
		std::vector<size_t> counts(64, 0);
		std::vector<uint32_t> newest(64, 0);
		for (size_t s = 0; s < r.claims_per_source.size(); ++s) {
			for (uint32_t k = 0; k < r.claims_per_source[s]; ++k) {
				newest[10 + s] = nonce;
				m_node->submit_block_async(m_templateId, nonce++, 1, BlockSource::stratum_client(static_cast<uint32_t>(10 + s)));
				++counts[10 + s];
			}
		}
		ASSERT_EQ(m_node->pending_block_count(), quorix::MAX_PENDING_BLOCKS);
		const uint32_t newcomer_nonce = nonce;
		m_node->submit_block_async(m_templateId, newcomer_nonce, 1, BlockSource::stratum_client(static_cast<uint32_t>(r.newcomer)));
		EXPECT_EQ(m_node->pending_block_count(), quorix::MAX_PENDING_BLOCKS);

		const Taken t = taken();
		std::vector<size_t> after(64, 0);
		bool newcomer_in = false;
		for (const auto& e : t) {
			++after[e.first];
			newcomer_in |= (e.second == newcomer_nonce);
		}
		EXPECT_EQ(newcomer_in, r.newcomer_kept);
		if (r.newcomer_kept) {
			EXPECT_EQ(after[r.loser] + 1, counts[r.loser]);
			for (const auto& e : t) {
				EXPECT_FALSE((e.first == r.loser) && (e.second == newest[r.loser])) << "the loser's newest claim stayed";
			}
		}
		for (size_t s = 0; s < r.claims_per_source.size(); ++s) {
			if (r.claims_per_source[s] == 1) {
				EXPECT_EQ(after[10 + s], 1u) << "the only claim of source " << 10 + s << " was dropped";
			}
		}
	}
}

TEST_F(NodeSubmit, FloodOfMadeUpClaimsCannotPushOutARealBlock)
{
	LogCapture log;

	// 30 claims from 6 connections and then a real block from a seventh, all while the main loop is busy elsewhere.
	for (uint32_t c = 0; c < 6; ++c) {
		for (uint32_t k = 0; k < 5; ++k) {
			m_node->submit_block_async(m_templateId, 1000 + c * 10 + k, 0, BlockSource::stratum_client(100 + c));
		}
	}
	const std::string real = expected_request(m_templateId, 0xC0FFEE, 42);
	m_node->submit_block_async(m_templateId, 0xC0FFEE, 42, BlockSource::stratum_client(7));

	// The daemon refuses the made-up ones, which all come after the real block.
	m_daemon.set_reply(METHOD, "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"error\":{\"code\":-7,\"message\":\"Block not accepted\"}}");
	m_daemon.queue_reply(METHOD, { OK_REPLY });
	ASSERT_TRUE(run_until_idle());
	const std::vector<std::string> bodies = m_daemon.bodies(METHOD);
	ASSERT_FALSE(bodies.empty());
	EXPECT_EQ(bodies[0], real) << "the real block was not sent first";
	EXPECT_EQ(std::count(bodies.begin(), bodies.end(), real), 1);
	EXPECT_LE(bodies.size(), quorix::MAX_PENDING_BLOCKS);
	EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED"), 1u);
}

TEST_F(NodeSubmit, OneRequestInFlightPerDaemon)
{
	// Each answer takes a while: a second request before the first answer would arrive within it.
	constexpr int DELAY_MS = 300;
	for (int i = 0; i < 4; ++i) {
		m_daemon.queue_reply(METHOD, { OK_REPLY, DELAY_MS });
	}
	for (uint32_t i = 0; i < 4; ++i) {
		m_node->submit_block_async(m_templateId, 200 + i, 0, BlockSource::stratum_client(20 + i));
	}
	ASSERT_TRUE(run_until_idle());
	const auto times = m_daemon.times(METHOD);
	ASSERT_EQ(times.size(), 4u);
	for (size_t i = 1; i < times.size(); ++i) {
		EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count(), DELAY_MS - 20)
			<< "request " << i << " was sent while another one was in flight";
	}
}

TEST_F(NodeSubmit, BlockWithoutVerdictIsRetriedOnEveryHostUntilOneAnswers)
{
	LogCapture log;

	// A dead daemon first (its port refuses connections), the live one second: the block reaches the live one at
	// once, not after the next switch of hosts.
	MergeMiningTestServer dead(false);
	make_node({ dead.port(), m_daemon.port() });
	const std::string expected = expected_request(m_templateId, 5, 6);
	m_node->submit_block_async(m_templateId, 5, 6, MINER_A);
	ASSERT_TRUE(run_until_idle());
	ASSERT_EQ(m_daemon.bodies(METHOD).size(), 1u);
	EXPECT_EQ(m_daemon.bodies(METHOD)[0], expected);
	EXPECT_TRUE(log.wait_for("submit_block: no verdict for the block at height 3000000 from 127.0.0.1:RPC " + std::to_string(dead.port())));
	EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED"), 1u);
	EXPECT_EQ(settled_count(log, " again in "), 0u) << "the next host waited for a back-off";

	// One daemon, restarting: its connections drop twice, then it answers. The first retry comes within a second,
	// each one is logged, and the block is sent until then.
	make_node({ m_daemon.port() });
	m_daemon.queue_reply(METHOD, { std::string(), 0, true });
	m_daemon.queue_reply(METHOD, { std::string(), 0, true });
	m_node->submit_block_async(m_templateId, 9, 10, MINER_A);
	ASSERT_TRUE(run_until_idle());
	const auto times = m_daemon.times(METHOD);
	ASSERT_EQ(times.size(), 4u);
	EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(quorix::SUBMIT_RETRY_FIRST_MS - 20));
	EXPECT_GE(times[3] - times[2], std::chrono::milliseconds(2 * quorix::SUBMIT_RETRY_FIRST_MS - 20));
	EXPECT_EQ(settled_count(log, "no daemon gave a verdict for the block at height 3000000, trying 127.0.0.1"), 2u);
	EXPECT_TRUE(log.wait_for(" again in 500 ms (retry 1)"));
	EXPECT_TRUE(log.wait_for(" again in 1000 ms (retry 2)"));
	EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED"), 2u);
}

TEST_F(NodeSubmit, RetriesEndOnceTheChainIsTwoBlocksPast)
{
	LogCapture log;
	MergeMiningTestServer dead(false);
	make_node({ dead.port() });
	m_node->submit_block_async(m_templateId, 5, 6, MINER_A);
	ASSERT_TRUE(run_until([&] { return log.count("(retry 2)") > 0; }));
	EXPECT_EQ(m_node->pending_block_count(), 1u);

	// One block past its height: still worth sending.
	m_node->set_miner_data(miner_data(3000002));
	ASSERT_TRUE(run_until([&] { return log.count("(retry 3)") > 0; }));
	EXPECT_EQ(m_node->pending_block_count(), 1u);

	m_node->set_miner_data(miner_data(3000003));
	ASSERT_TRUE(run_until_idle());
	EXPECT_TRUE(log.wait_for("submit_block: giving up on the block at height 3000000: the main chain is at height 3000002 already"));
}

TEST_F(NodeSubmit, StoppingNodeSubmitsOnTheCallingThread)
{
	LogCapture log;
	MergeMiningTestServer dead(false);
	make_node({ dead.port(), m_daemon.port() });
	const std::string expected = expected_request(m_templateId, 0xAABBCCDD, 0x01020304);

	m_node->stop();
	// From a worker thread, with the main loop not running: the call returns after the daemon's answer, each host
	// tried at most once.
	std::thread t([this] { m_node->submit_block_async(m_templateId, 0xAABBCCDD, 0x01020304, MINER_A); });
	t.join();

	ASSERT_EQ(m_daemon.bodies(METHOD).size(), 1u);
	EXPECT_EQ(m_daemon.bodies(METHOD)[0], expected);
	EXPECT_TRUE(log.wait_for("quorix is shutting down, but a block was found. Trying to submit it anyway!"));
	EXPECT_TRUE(log.wait_for("submit_block: BLOCK ACCEPTED at height 3000000 and difficulty = 123456789"));
	EXPECT_TRUE(log.wait_for("submit_block RPC completed in "));
	EXPECT_EQ(m_node->pending_block_count(), 0u);

	// With no daemon answering, each host is tried once and the block is given up.
	MergeMiningTestServer dead2(false);
	make_node({ dead.port(), dead2.port() });
	m_node->stop();
	std::thread t2([this] { m_node->submit_block_async(m_templateId, 1, 2, MINER_A); });
	t2.join();
	EXPECT_TRUE(log.wait_for("submit_block: no daemon gave a verdict for the block at height 3000000 before the stop"));
	EXPECT_EQ(m_node->pending_block_count(), 0u);
}

TEST_F(NodeSubmit, CheckedBlocksGoFirstAndAreNeverDroppedForUncheckedClaims)
{
	LogCapture log;
	const BlockSource MINER = BlockSource::built_in_miner();
	const BlockSource PEER = BlockSource::peer();
	auto checked = [](uint32_t id) { return BlockSource::stratum_client(id, true); };
	auto unchecked = [](uint32_t id) { return BlockSource::stratum_client(id); };

	// Each claim carries a tag: its nonce, or two bytes of a peer's blob.
	auto hand_over = [this](const BlockSource& source, uint32_t tag) {
		if (source.kind == BlockSource::Kind::Peer) {
			m_node->submit_block_async(std::vector<uint8_t>{ 1, 2, 3, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8) }, source);
		}
		else {
			m_node->submit_block_async(m_templateId, tag, 1, source);
		}
	};
	struct Taken { uint32_t tag; bool checked; };
	auto take_all = [this] {
		std::vector<Taken> out;
		for (quorix::PendingBlockSubmission p; (p = m_node->take_pending_block_submission()).pending;) {
			const uint32_t tag = p.blob.empty() ? p.nonce : (p.blob[3] | (static_cast<uint32_t>(p.blob[4]) << 8));
			out.push_back({ tag, p.source.checked });
		}
		return out;
	};

	using Queued = std::vector<std::pair<BlockSource, uint32_t>>;
	Queued sixteen_connections;
	for (uint32_t i = 0; i < 16; ++i) sixteen_connections.emplace_back(unchecked(10 + i), 1);
	Queued checked_only = { { MINER, 4 }, { PEER, 4 }, { checked(10), 4 }, { checked(11), 4 } };

	// A full queue, then a newcomer: whether it stays, and which queued source loses its newest claim (-1: none).
	struct Row { const char* name; Queued queued; BlockSource newcomer; bool kept; int loser; };
	const Row rows[] = {
		{ "16 single-claim connections, a checked Stratum claim", sixteen_connections, checked(99), true, 0 },
		{ "16 single-claim connections, the built-in miner", sixteen_connections, MINER, true, 0 },
		{ "16 single-claim connections, a peer's block", sixteen_connections, PEER, true, 0 },
		{ "the unchecked source with the most claims loses",
			{ { unchecked(10), 1 }, { unchecked(11), 3 }, { checked(12), 4 }, { MINER, 4 }, { PEER, 4 } }, checked(13), true, 1 },
		{ "a connection's unchecked claims leave room for its checked ones",
			{ { unchecked(10), 4 }, { unchecked(11), 4 }, { unchecked(12), 4 }, { unchecked(13), 3 }, { checked(10), 1 } }, checked(10), true, 0 },
		{ "only checked blocks: the newest of the largest source goes", checked_only, checked(12), true, 0 },
		{ "only checked blocks: an unchecked claim finds no room", checked_only, unchecked(12), false, -1 },
		{ "an unchecked claim takes no checked block's place",
			{ { MINER, 4 }, { PEER, 4 }, { checked(10), 4 }, { unchecked(11), 1 }, { unchecked(12), 1 }, { unchecked(13), 1 }, { unchecked(14), 1 } },
			unchecked(15), false, -1 },
		{ "among unchecked claims the old rules hold",
			{ { MINER, 4 }, { PEER, 4 }, { checked(10), 4 }, { unchecked(11), 4 } }, unchecked(12), true, 3 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		uint32_t tag = 1000;
		std::vector<uint32_t> newest(r.queued.size());
		for (size_t s = 0; s < r.queued.size(); ++s) {
			for (uint32_t k = 0; k < r.queued[s].second; ++k) {
				newest[s] = tag;
				hand_over(r.queued[s].first, tag++);
			}
		}
		ASSERT_EQ(m_node->pending_block_count(), quorix::MAX_PENDING_BLOCKS);
		const uint32_t newcomer = tag;
		hand_over(r.newcomer, newcomer);
		ASSERT_EQ(m_node->pending_block_count(), quorix::MAX_PENDING_BLOCKS);

		const std::vector<Taken> t = take_all();
		auto has = [&t](uint32_t x) { return std::any_of(t.begin(), t.end(), [x](const Taken& e) { return e.tag == x; }); };
		EXPECT_EQ(has(newcomer), r.kept);
		if (r.loser >= 0) {
			EXPECT_FALSE(has(newest[static_cast<size_t>(r.loser)])) << "the newest claim of queued source " << r.loser << " stayed";
		}
		// Checked blocks are sent before any unchecked claim.
		const auto first_unchecked = std::find_if(t.begin(), t.end(), [](const Taken& e) { return !e.checked; });
		EXPECT_TRUE(std::none_of(first_unchecked, t.end(), [](const Taken& e) { return e.checked; })) << "a checked block waits behind a claim";
	}

	// A claim queued unchecked and handed over again after its check is a checked block from then on.
	m_node->submit_block_async(m_templateId, 5000, 1, unchecked(50));
	for (uint32_t i = 1; i < quorix::MAX_PENDING_BLOCKS; ++i) m_node->submit_block_async(m_templateId, 5000 + i, 1, unchecked(50 + i));
	m_node->submit_block_async(m_templateId, 5000, 1, checked(50));
	EXPECT_TRUE(log.wait_for("submit_block: the queued block (template id = " + std::to_string(m_templateId) +
		", nonce = 5000, extra_nonce = 1, 0 bytes) has its proof of work checked now"));
	m_node->submit_block_async(m_templateId, 6000, 1, checked(60));
	const std::vector<Taken> t = take_all();
	ASSERT_EQ(t.size(), quorix::MAX_PENDING_BLOCKS);
	EXPECT_EQ(t[0].tag, 5000u);
	EXPECT_EQ(t[1].tag, 6000u);
}

TEST_F(NodeSubmit, BlockWaitingForABusyDaemonOutlivesItsTemplate)
{
	LogCapture log;

	// The daemon takes 3 s over the first block; meanwhile a miner thread finds a second one on the current
	// template, and the template is rebuilt 5 times (new transactions), more often than old templates are kept.
	m_daemon.queue_reply(METHOD, { OK_REPLY, 3000 });
	m_node->submit_block_async(m_templateId, 1, 1, MINER_A);
	ASSERT_TRUE(run_until([this] { return m_daemon.count(METHOD) == 1; }));

	const std::string expected = expected_request(m_templateId, 2, 3);
	std::thread finder([this] { m_node->submit_block_async(m_templateId, 2, 3, BlockSource::built_in_miner()); });
	// The first rebuilds race the finder's build of its request; the template it names outlives them.
	for (int i = 0; i < 3; ++i) {
		m_node->update_block_template();
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}
	finder.join();
	for (int i = 0; i < 2; ++i) {
		m_node->update_block_template();
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}
	size_t a, b, c;
	hash root;
	ASSERT_TRUE(m_node->block_template().get_block_template_blob(m_templateId, 3, a, b, c, root).empty()) << "the template is still known";
	EXPECT_EQ(m_daemon.count(METHOD), 1u) << "a second request while the first was in flight";

	ASSERT_TRUE(run_until_idle());
	const std::vector<std::string> bodies = m_daemon.bodies(METHOD);
	ASSERT_EQ(bodies.size(), 2u);
	EXPECT_EQ(bodies[1], expected);
	EXPECT_EQ(settled_count(log, "couldn't find block template"), 0u);
	EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED"), 2u);
}

TEST_F(NodeSubmit, ConcurrentDuplicatesAreQueuedAndBuiltOnce)
{
	LogCapture log;

	// Several connections and the built-in miner hand over the same six blocks at once while the template is
	// rebuilt: each block is built once (one height line), every copy is caught as a duplicate.
	constexpr uint32_t BLOCKS = 6;
	constexpr uint32_t THREADS = 4;
	std::atomic<bool> go{ false };
	std::vector<std::thread> finders;
	for (uint32_t k = 0; k < THREADS; ++k) {
		finders.emplace_back([this, &go] {
			while (!go.load()) std::this_thread::yield();
			for (uint32_t i = 0; i < BLOCKS; ++i) {
				// One source a block: a source's own cap must not drop a copy, whichever thread runs first.
				const BlockSource source = (i == 0) ? BlockSource::built_in_miner() : BlockSource::stratum_client(100 + i, true);
				m_node->submit_block_async(m_templateId, 700 + i, 9, source);
			}
		});
	}
	go = true;
	for (int i = 0; i < 3; ++i) {
		m_node->update_block_template();
	}
	for (std::thread& t : finders) t.join();

	EXPECT_EQ(m_node->pending_block_count(), BLOCKS);
	EXPECT_EQ(settled_count(log, "submit_block: height = 3000000, template id = " + std::to_string(m_templateId) + ", nonce = 70"), BLOCKS);
	EXPECT_EQ(settled_count(log, "is queued already"), BLOCKS * (THREADS - 1));
	ASSERT_TRUE(run_until_idle());
	EXPECT_EQ(m_daemon.count(METHOD), BLOCKS);
}

// Shortened request time-outs and stop deadline for one test; the defaults come back after it.
struct ShortTimeouts
{
	ShortTimeouts(uint32_t connect_ms, int64_t stop_ms)
	{
		JSONRPCRequest::set_timeouts_for_tests(connect_ms, 0);
		quorix::set_stop_submit_limit_ms(stop_ms);
	}
	~ShortTimeouts()
	{
		JSONRPCRequest::set_timeouts_for_tests(0, 0);
		quorix::set_stop_submit_limit_ms(quorix::STOP_SUBMIT_LIMIT_MS);
	}
};

// A daemon that takes connections and requests and never answers.
void freeze(MergeMiningTestServer& daemon, int requests)
{
	for (int i = 0; i < requests; ++i) {
		daemon.queue_reply(METHOD, { std::string(), 10000, true });
	}
}

TEST_F(NodeSubmit, StopGivesTheWaitingBlocksTheirLastTriesAtOnce)
{
	LogCapture log;
	using Clock = std::chrono::steady_clock;

	// A request gives up after 2 s here (10 s in a node), and the stop's last tries get as long.
	constexpr int64_t LIMIT_MS = 2000;
	ShortTimeouts timeouts(LIMIT_MS / 10, LIMIT_MS);
	MergeMiningTestServer frozen;
	freeze(frozen, 8);
	make_node({ frozen.port() });

	// Four blocks at one height: the first in flight, the others waiting for the busy daemon.
	std::vector<std::string> expected;
	for (uint32_t i = 0; i < 4; ++i) {
		expected.push_back(expected_request(m_templateId, 300 + i, 0));
		m_node->submit_block_async(m_templateId, 300 + i, 0, BlockSource::stratum_client(30 + i, true));
	}
	ASSERT_TRUE(run_until([&] { return frozen.count(METHOD) == 1; }));

	const Clock::time_point start = Clock::now();
	m_node->stop();
	ASSERT_TRUE(run_until([this] { return m_node->pending_block_count() == 0; }, 30));
	const auto submitted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
	ASSERT_TRUE(run_until([this] { return m_node->handles_closed(); }, 30));
	const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

	// One deadline for all of them, not one per block; the stop path re-checks its background jobs once a second.
	EXPECT_LT(submitted, 2 * LIMIT_MS);
	EXPECT_LT(stopped, 2 * LIMIT_MS + 1000);
	std::vector<std::string> bodies = frozen.bodies(METHOD);
	std::sort(bodies.begin(), bodies.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(bodies, expected) << "each block goes to the daemon once";
	EXPECT_EQ(settled_count(log, "no daemon gave a verdict for the block at height 3000000 before the stop"), 4u);
}

TEST_F(NodeSubmit, BlockFoundDuringTheStopWaitsNoLongerThanItsDeadline)
{
	LogCapture log;
	using Clock = std::chrono::steady_clock;

	// Requests keep their usual 10 s; the stop's last tries get 1.5 s in all.
	constexpr int64_t LIMIT_MS = 1500;
	ShortTimeouts timeouts(0, LIMIT_MS);
	MergeMiningTestServer frozen;
	freeze(frozen, 4);
	make_node({ frozen.port() });
	m_node->stop();

	// The built-in miner finds a block as the node stops, a peer's block comes in while that one is being tried:
	// both callers are back by the deadline of the first.
	const Clock::time_point start = Clock::now();
	Clock::time_point miner_back, peer_back;
	std::thread miner([&] {
		m_node->submit_block_async(m_templateId, 11, 12, BlockSource::built_in_miner());
		miner_back = Clock::now();
	});
	// Not an ASSERT: the miner's thread is joined below whatever happens.
	EXPECT_TRUE(frozen.wait_count(METHOD, 1));
	std::thread peer([&] {
		m_node->submit_block_async(std::vector<uint8_t>{ 9, 8, 7 }, BlockSource::peer());
		peer_back = Clock::now();
	});
	miner.join();
	peer.join();
	auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
	// A request of its own would take 10 s: the bound leaves a loaded machine room and still tells the two apart.
	EXPECT_LT(ms(miner_back - start), LIMIT_MS + 3000) << "the built-in miner's thread waited past the deadline";
	EXPECT_LT(ms(peer_back - start), LIMIT_MS + 3000) << "the peer's thread waited past the deadline";
	EXPECT_EQ(frozen.count(METHOD), 2u);

	// Past the deadline a block is not tried at all: its caller is back at once.
	const Clock::time_point late = Clock::now();
	m_node->submit_block_async(m_templateId, 13, 14, BlockSource::built_in_miner());
	EXPECT_LT(ms(Clock::now() - late), 2000);
	EXPECT_TRUE(log.wait_for("submit_block: the stop's time for submissions is over, the block at height 3000000 (template id = " +
		std::to_string(m_templateId) + ", nonce = 13, extra_nonce = 14) is not submitted"));
	EXPECT_EQ(frozen.count(METHOD), 2u);
	EXPECT_EQ(m_node->pending_block_count(), 0u);
}

// The steady clock as the node reads it: the real one, moved on by the test.
std::atomic<int64_t> g_clockOffsetUs{ 0 };

int64_t moved_steady_clock()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() + g_clockOffsetUs.load();
}

struct MovedClock
{
	MovedClock()
	{
		g_clockOffsetUs = 0;
		set_steady_clock_override(moved_steady_clock);
	}
	~MovedClock() { set_steady_clock_override(nullptr); }
	void advance_ms(int64_t ms) { g_clockOffsetUs += ms * 1000; }
};

TEST_F(NodeSubmit, StopsDeadlineCountsFromTheFirstLastTry)
{
	LogCapture log;
	MovedClock clock;

	// A background job keeps the stop path waiting (up to 30 s in a node) with no block found yet.
	m_node->stop();
	g_backgroundJobTracker->start("test job");
	ASSERT_TRUE(run_until([&] { return log.count("waiting for 1 \"test job\" jobs to finish") > 0; }));

	// Past the stop's time for submissions counted from the stop's start, a block is found: it is the stop's first
	// last try, and its deadline counts from now.
	clock.advance_ms(quorix::stop_submit_limit_ms() + 1000);
	const std::string expected = expected_request(m_templateId, 21, 22);
	m_node->submit_block_async(m_templateId, 21, 22, BlockSource::built_in_miner());
	EXPECT_EQ(m_daemon.bodies(METHOD), std::vector<std::string>{ expected });
	EXPECT_EQ(settled_count(log, "BLOCK ACCEPTED at height 3000000"), 1u);
	EXPECT_EQ(settled_count(log, "the stop's time for submissions is over"), 0u);

	// Still one deadline for the whole stop: past it, counted from that first try, a block is dropped.
	clock.advance_ms(quorix::stop_submit_limit_ms());
	m_node->submit_block_async(m_templateId, 23, 24, BlockSource::built_in_miner());
	EXPECT_TRUE(log.wait_for("submit_block: the stop's time for submissions is over, the block at height 3000000 (template id = " +
		std::to_string(m_templateId) + ", nonce = 23, extra_nonce = 24) is not submitted"));
	EXPECT_EQ(m_daemon.count(METHOD), 1u);
	EXPECT_EQ(m_node->pending_block_count(), 0u);

	g_backgroundJobTracker->stop("test job");
	EXPECT_TRUE(run_until([this] { return m_node->handles_closed(); }));
}

TEST(BlockHeight, ReadFromTheMinerTransaction)
{
	struct Row { std::string blob_hex; bool ok; uint64_t height; };
	std::vector<Row> rows;
	// Blocks of a real regtest daemon (get_block replies).
	for (const auto& f : { std::make_pair("get_block_300.json", 300), std::make_pair("get_block_2113.json", 2113) }) {
		std::ifstream in(std::string(QUORIX_TEST_DATA) + "/monerod/" + f.first, std::ios::binary);
		const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		const size_t p = text.find("\"blob\": \"");
		ASSERT_NE(p, std::string::npos) << f.first;
		rows.push_back({ text.substr(p + 9, text.find('"', p + 9) - p - 9), true, static_cast<uint64_t>(f.second) });
	}
	const std::string b300 = rows[0].blob_hex;
	// Cut short anywhere up to the height's last byte; two inputs; not a coinbase input.
	const size_t height_end = b300.find("01ffac02") + 8;
	for (size_t cut = 0; cut < height_end; cut += 2) rows.push_back({ b300.substr(0, cut), false, 0 });
	rows.push_back({ b300.substr(0, height_end), true, 300 });
	std::string two = b300;
	two.replace(height_end - 8, 2, "02");
	rows.push_back({ two, false, 0 });
	std::string not_gen = b300;
	not_gen.replace(height_end - 6, 2, "02");
	rows.push_back({ not_gen, false, 0 });

	for (const Row& r : rows) {
		std::vector<uint8_t> blob(r.blob_hex.size() / 2);
		ASSERT_TRUE(from_hex(r.blob_hex.c_str(), r.blob_hex.size(), blob.data(), blob.size())) << r.blob_hex;
		uint64_t height = 0;
		EXPECT_EQ(quorix::read_block_height(blob.data(), blob.size(), height), r.ok) << r.blob_hex;
		if (r.ok) {
			EXPECT_EQ(height, r.height) << r.blob_hex;
		}
	}
}

} // namespace
} // namespace quorix

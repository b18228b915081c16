/*
 * Drives the JSON-RPC merge-mining client from three sides. Its static parsers and request
 * builders are checked against tables; a live client polls a scripted local server; and shares
 * built to look like a peer's are handed to on_external_block. The client reports job changes to
 * the fixture's host, and tests line up with its thread by waiting on that host's update count or
 * on the server's request counts. A job or reply has to be set on the server before the request
 * that is to receive it.
 */
#include "log.h"
#include "merge_mining_client.h"
#include "merge_mining_client_json_rpc.h"
#include "merkle.h"
#include "params.h"
#include "pool_block.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/merge_mining_server.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::H;
using test::MergeMiningTestServer;
using Client = MergeMiningClientJSON_RPC;
using Clock = std::chrono::steady_clock;

// Ids and hashes are kept as hex text because they are compared with request bodies as well as
// turned into hash values by H().
const char CHAIN_ID[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The client shows this id as "Tari" in its log lines; CHAIN_ID has no name of its own and shows
// as "aux".
const char TARI_ID[] = "01f0cf665bd4cd31cbb2b2470236389c483522b350335e10a4a5dca34cb85990";
const char PREV_ID[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const char SEED[] = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";
// Handed to each client at construction and used again in make_share as the id under which the
// side chain itself takes a slot in the merge-mining tree. Both must agree, or the client would
// rebuild another tree than the share's.
const char CONSENSUS[] = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
const char WALLET[] = "tari_wallet_1";

hash job_hash(uint8_t i)
{
	// One byte value names a job throughout: job 1 is 32 bytes of 0x01, which prints as
	// "0101...01". Index 0 gives the all-zero hash, which also serves as a PoW hash that meets any
	// difficulty.
	hash h;
	memset(h.h, i, HASH_SIZE);
	return h;
}

// Three copies of the job's byte, so job 1's blob appears as "010101" in a submission and can be
// matched to the hash of the same job.
std::vector<uint8_t> job_blob(uint8_t i) { return std::vector<uint8_t>(3, i); }

// Node side of the client: miner data to poll with, and the aux-data updates it was told about.
class MMHost : public test::TestHost
{
public:
	MMHost()
	{
		// These two values come back in each poll as "height" and "prev_id"; the tests that
		// compare poll bodies expect exactly them.
		m_minerData.height = 3000000;
		m_minerData.prev_id = H(PREV_ID);
	}

	void update_aux_data(const hash& chain_id) override
	{
		// The client calls this while the test body waits in another thread, so the list is
		// changed under the lock that wait_updates and updates take too.
		std::lock_guard<std::mutex> l(m_updateLock);
		m_updates.push_back(chain_id);
		m_updateCond.notify_all();
	}

	// Waits until n updates have come since the host was made, not n more. It returns true at once
	// if they are already there, so an update that arrives before the wait is not lost; callers
	// that want a new one pass the earlier count plus one. False means the timeout passed.
	bool wait_updates(size_t n, std::chrono::milliseconds timeout = 10s)
	{
		std::unique_lock<std::mutex> l(m_updateLock);
		return m_updateCond.wait_for(l, timeout, [&]() { return m_updates.size() >= n; });
	}

	size_t updates()
	{
		std::lock_guard<std::mutex> l(m_updateLock);
		return m_updates.size();
	}

	std::mutex m_updateLock;
	std::condition_variable m_updateCond;
	std::vector<hash> m_updates;
};

class MergeMiningClient : public ::testing::Test
{
protected:
	// libcurl's global set-up runs once for the suite, before a test starts the threads that use
	// it, and is undone after the last test. ExternalSolutions inherits both functions for its own
	// suite.
	static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
	static void TearDownTestSuite() { curl_global_cleanup(); }

	void TearDown() override
	{
		// These hooks are static or global and would carry over into the next test. Putting them
		// back here also covers a test that left early through an ASSERT. The clients are locals
		// of the test bodies, so they are gone by now and see no change of clock.
		Client::set_retry_delay_scale_for_tests(1, 1);
		Client::set_poll_interval_for_tests(0);
		set_steady_clock_override(nullptr);
		set_wall_clock_override(nullptr);
	}

	std::unique_ptr<Client> make_client(const MergeMiningTestServer& server)
	{
		// The client gets a plain pointer to the fixture's host, which therefore has to outlive
		// it.
		return std::make_unique<Client>(&m_host, server.host(), WALLET, std::string(), H(CONSENSUS));
	}

	// A client that has the chain id and job i of the server.
	std::unique_ptr<Client> client_with_job(MergeMiningTestServer& server, uint8_t i, uint64_t diff = 1000)
	{
		// The job is set before the client exists, since construction alone starts the requests
		// and the first poll should already find it.
		server.set_job(job_hash(i), job_blob(i), diff);
		// Taken before the client is made: an update that came between construction and a later
		// count would be missed, and the wait would run into its timeout.
		const size_t before = m_host.updates();
		auto c = make_client(server);
		EXPECT_TRUE(m_host.wait_updates(before + 1));
		return c;
	}

	// A fixture member, so it is destroyed only after the test body and the clients in it. Each
	// test gets a new fixture, hence update counts start from zero.
	MMHost m_host;
};

// ---------------------------------------------------------------------------------------------------------------------
// Host text, wallet text and the construction errors

TEST_F(MergeMiningClient, HostTextGivesAddressAndPort)
{
	struct Case { const char* text; bool ok; const char* host; uint32_t port; bool tls; };
	// Without a port, 80 is used, and the brackets of an IPv6 address are stripped. The port is
	// read up to the first non-digit, so "8080x" gives 8080, and must be from 1 to 65535. An https
	// entry is refused here but still sets tls, which lets the caller tell it from a malformed
	// host.
	const Case cases[] = {
		{ "127.0.0.1", true, "127.0.0.1", 80, false },
		{ "[::1]:999", true, "::1", 999, false },
		{ "node:18081", true, "node", 18081, false },
		{ "node:65535", true, "node", 65535, false },
		{ "node:8080x", true, "node", 8080, false },
		{ "node:0", false, "", 0, false },
		{ ":999", false, "", 0, false },
		{ "node:", false, "", 0, false },
		{ "node:65536", false, "", 0, false },
		{ "node:99999999999999999999999", false, "", 0, false },
		{ "", false, "", 0, false },
		{ "https://node:443", false, "", 0, true },
	};
	for (const Case& c : cases) {
		std::string host;
		uint32_t port = 0;
		bool tls = false;
		EXPECT_EQ(Client::parse_host(c.text, host, port, tls), c.ok) << c.text;
		EXPECT_EQ(tls, c.tls) << c.text;
		// On refusal only the tls flag is checked; host and port are not part of the promise then.
		if (c.ok) {
			EXPECT_EQ(host, c.host) << c.text;
			EXPECT_EQ(port, c.port) << c.text;
		}
	}
}

TEST_F(MergeMiningClient, RefusedEntriesLeaveNoClient)
{
	struct Case { std::string host; std::string wallet; std::string line; };
	// The first three rows fail on the host and the last three on the wallet. 751 characters is
	// one more than the longest wallet accepted; a quote and an empty text are refused too.
	const Case cases[] = {
		{ "node:0", WALLET, "Invalid host node:0" },
		{ ":999", WALLET, "Invalid host :999" },
		{ "https://node:443", WALLET, "Quorix was built without TLS support, can't connect to https://node:443" },
		{ "127.0.0.1:1", std::string(751, 'a'), "Invalid wallet" },
		{ "127.0.0.1:1", "a\"b", "Invalid wallet" },
		{ "127.0.0.1:1", "", "Invalid wallet" },
	};
	for (const Case& c : cases) {
		IMergeMiningClient* client = nullptr;
		// Two lines are expected for a refusal: the client class gives the reason, then the
		// factory names the host it failed for and returns null.
		const auto lines = test::logged_lines(1, [&]() {
			client = create_merge_mining_client(&m_host, c.host, c.wallet, std::string(), H(CONSENSUS));
		});
		EXPECT_EQ(client, nullptr) << c.host;
		EXPECT_EQ(test::count_containing(lines, "MergeMiningClientJSON_RPC " + c.line), 1u) << c.host << " " << c.line;
		EXPECT_EQ(test::count_containing(lines, "MergeMiningClient Failed to create merge mining client for " + c.host), 1u) << c.host;
	}

	// The upper bound itself is still valid. Below it, a blank, a backslash, a line end, DEL and
	// non-ASCII bytes are each enough to refuse a wallet.
	EXPECT_TRUE(MergeMiningClientShared::is_valid_wallet(std::string(750, 'a')));
	EXPECT_TRUE(MergeMiningClientShared::is_valid_wallet("48edfHu7V9Z84YzzMa6fUueoELZ9ZRXq9VetWzYGzKt52XU5xvqgzYnDK9URnRoJMk1j8nLwEVsaSWJ4fhdUyZijBGUicoD"));
	for (const char* bad : { "a b", "a\\b", "a\nb", "\x7f", "caf\xc3\xa9" }) {
		EXPECT_FALSE(MergeMiningClientShared::is_valid_wallet(bad)) << bad;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Requests and replies

TEST_F(MergeMiningClient, RequestsAreByteExact)
{
	// Whole strings are compared, so the order of the keys and the absence of spaces are part of
	// what is fixed here.
	EXPECT_EQ(Client::chain_id_request(), "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"merge_mining_get_chain_id\"}");

	EXPECT_EQ(Client::aux_block_request("W1", job_hash(0), 3000000, H(PREV_ID)),
		"{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"merge_mining_get_aux_block\",\"params\":{\"address\":\"W1\","
		"\"aux_hash\":\"0000000000000000000000000000000000000000000000000000000000000000\",\"height\":3000000,"
		"\"prev_id\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\"}}");

	// Text from outside is escaped, whatever it holds.
	EXPECT_NE(Client::aux_block_request("a\"b\\c", hash(), 0, hash()).find("\"params\":{\"address\":\"a\\\"b\\\\c\",\"aux_hash\":"),
		std::string::npos);

	// The smallest submission: an empty blob becomes "" and an empty proof becomes [], with
	// neither key left out. The byte 0x0F shows that hex keeps its leading zero, "010f".
	EXPECT_EQ(Client::submit_solution_request({}, job_hash(0xAB), { 0x01, 0x0F }, {}, 0, H(SEED)),
		"{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"merge_mining_submit_solution\",\"params\":{\"aux_blob\":\"\","
		"\"aux_hash\":\"abababababababababababababababababababababababababababababababab\",\"blob\":\"010f\","
		"\"merkle_proof\":[],\"path\":0,"
		"\"seed_hash\":\"5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed\"}}");

	// Proof hashes have to stay in the order given, because path describes the sides for exactly
	// that order.
	EXPECT_EQ(Client::submit_solution_request({ 0xDE, 0xAD }, job_hash(1), { 0xFF }, { job_hash(2), job_hash(3) }, 2, H(SEED)),
		"{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"merge_mining_submit_solution\",\"params\":{\"aux_blob\":\"dead\","
		"\"aux_hash\":\"0101010101010101010101010101010101010101010101010101010101010101\",\"blob\":\"ff\","
		"\"merkle_proof\":[\"0202020202020202020202020202020202020202020202020202020202020202\","
		"\"0303030303030303030303030303030303030303030303030303030303030303\"],\"path\":2,"
		"\"seed_hash\":\"5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed\"}}");
}

TEST_F(MergeMiningClient, ChainIdRepliesTable)
{
	const std::string id = CHAIN_ID;
	struct Case { std::string body; const char* reason; };
	// An "error" member wins even when a usable result stands beside it, as in the third row. An
	// error object gives only the general text here, unlike in a submission's reply, where its
	// message is read. The last rows give an id of 62 digits, one of 64 characters ending in "zz",
	// and one that is a number.
	const Case cases[] = {
		{ "not json", "parsing failed" },
		{ "[1]", "parsing failed" },
		{ "{\"error\":\"busy\",\"result\":{\"chain_id\":\"" + id + "\"}}", "busy" },
		{ "{\"error\":{\"message\":\"m\"}}", "an unknown error occurred" },
		{ "{\"id\":\"0\"}", "\"result\" field not found" },
		{ "{\"result\":[]}", "couldn't parse result" },
		{ "{\"result\":{}}", "couldn't parse result" },
		{ "{\"result\":{\"chain_id\":\"" + id.substr(2) + "\"}}", "invalid chain_id" },
		{ "{\"result\":{\"chain_id\":\"" + id.substr(2) + "zz\"}}", "invalid chain_id" },
		{ "{\"result\":{\"chain_id\":1}}", "invalid chain_id" },
	};
	for (const Case& c : cases) {
		Client::ChainIdReply r;
		std::string reason;
		EXPECT_FALSE(Client::parse_chain_id_reply(c.body.data(), c.body.size(), r, reason)) << c.body;
		EXPECT_EQ(reason, c.reason) << c.body;
	}

	// Hex digits are accepted in either case: the upper-case id has to parse to the same hash as
	// CHAIN_ID.
	std::string upper = id;
	for (char& ch : upper) ch = static_cast<char>(toupper(ch));
	const std::string ok = "{\"result\":{\"chain_id\":\"" + upper + "\",\"ticker\":\"TXT\",\"denomination\":1000000}}";
	Client::ChainIdReply r;
	std::string reason;
	ASSERT_TRUE(Client::parse_chain_id_reply(ok.data(), ok.size(), r, reason));
	EXPECT_EQ(r.chain_id, H(CHAIN_ID));
	EXPECT_EQ(r.ticker, std::optional<std::string>("TXT"));
	EXPECT_EQ(r.denomination, std::optional<uint64_t>(1000000));

	// r still holds "TXT" and 1000000 from the parse above, so this also shows that optional
	// fields are cleared. A ticker or denomination of the wrong type counts as absent and does not
	// fail the reply.
	const std::string bare = "{\"result\":{\"chain_id\":\"" + id + "\",\"ticker\":5,\"denomination\":-1}}";
	ASSERT_TRUE(Client::parse_chain_id_reply(bare.data(), bare.size(), r, reason));
	EXPECT_FALSE(r.ticker);
	EXPECT_FALSE(r.denomination);
}

TEST_F(MergeMiningClient, AuxBlockRepliesTable)
{
	const std::string h1 = to_hex(job_hash(1));
	const std::string h2 = to_hex(job_hash(2));
	using R = Client::AuxBlockResult;
	struct Case { std::string body; R result; const char* reason; };
	// The hash is compared with the current job's, here job 1, before the rest is read: the row
	// with h1 is Unchanged although its blob "0" is not valid hex. A result without a hash also
	// means no change. With a new hash, blob and difficulty are required; an empty blob and the
	// largest 64-bit difficulty pass, while -1 and 1.5 do not.
	const Case cases[] = {
		{ "", R::Failed, "parsing failed" },
		{ "\"x\"", R::Failed, "parsing failed" },
		{ "{\"error\":\"busy\"}", R::Failed, "busy" },
		{ "{\"error\":7}", R::Failed, "an unknown error occurred" },
		{ "{}", R::Failed, "\"result\" field not found" },
		{ "{\"result\":5}", R::Failed, "couldn't parse result" },
		{ "{\"result\":{}}", R::Unchanged, "" },
		{ "{\"result\":{\"aux_hash\":\"1234\"}}", R::Failed, "invalid aux_hash" },
		{ "{\"result\":{\"aux_hash\":\"" + h1 + "\",\"aux_blob\":\"0\",\"aux_diff\":1}}", R::Unchanged, "" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_diff\":1}}", R::Failed, "invalid aux_blob" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"abc\",\"aux_diff\":1}}", R::Failed, "invalid aux_blob" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"zz\",\"aux_diff\":1}}", R::Failed, "invalid aux_blob" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":7,\"aux_diff\":1}}", R::Failed, "invalid aux_blob" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"ab\"}}", R::Failed, "invalid aux_diff" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"ab\",\"aux_diff\":-1}}", R::Failed, "invalid aux_diff" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"ab\",\"aux_diff\":1.5}}", R::Failed, "invalid aux_diff" },
		{ "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"\",\"aux_diff\":18446744073709551615}}", R::Changed, "" },
	};
	for (const Case& c : cases) {
		Client::AuxBlockReply r;
		std::string reason;
		EXPECT_EQ(Client::parse_aux_block_reply(c.body.data(), c.body.size(), job_hash(1), r, reason), c.result) << c.body;
		EXPECT_EQ(reason, c.reason) << c.body;
	}

	// Height, reward and fees are optional: fees given as the string "7" are left unset, and the
	// job is taken all the same. Mixed-case hex in the blob is read as usual.
	const std::string full = "{\"result\":{\"aux_hash\":\"" + h2 + "\",\"aux_blob\":\"0aFF\",\"aux_diff\":77,"
		"\"aux_height\":5,\"aux_reward\":6,\"aux_fees\":\"7\"}}";
	Client::AuxBlockReply r;
	std::string reason;
	ASSERT_EQ(Client::parse_aux_block_reply(full.data(), full.size(), job_hash(1), r, reason), R::Changed);
	EXPECT_EQ(r.aux_hash, job_hash(2));
	EXPECT_EQ(r.aux_blob, std::vector<uint8_t>({ 0x0A, 0xFF }));
	EXPECT_EQ(r.aux_diff, 77u);
	EXPECT_EQ(r.aux_height, std::optional<uint64_t>(5));
	EXPECT_EQ(r.aux_reward, std::optional<uint64_t>(6));
	EXPECT_FALSE(r.aux_fees);
}

TEST_F(MergeMiningClient, SubmitRepliesTable)
{
	struct Case { std::string body; bool ok; const char* text; };
	// On success the text is the server's status, with an empty status shown as "accepted";
	// "stale" still counts as an answered call and returns true. On failure the text is the
	// reason, taken from a plain error string or from an error object's message if that is a
	// string.
	const Case cases[] = {
		{ "{\"result\":{\"status\":\"\"}}", true, "accepted" },
		{ "{\"result\":{\"status\":\"stale\"}}", true, "stale" },
		{ "{\"error\":{\"message\":\"bad block\"}}", false, "bad block" },
		{ "{\"error\":\"rejected\"}", false, "rejected" },
		{ "{\"error\":5}", false, "an unknown error occurred" },
		{ "{\"error\":{\"message\":5}}", false, "an unknown error occurred" },
		{ "{\"result\":[]}", false, "couldn't parse result" },
		{ "{\"result\":{}}", false, "invalid status" },
		{ "{\"result\":{\"status\":1}}", false, "invalid status" },
		{ "{}", false, "\"result\" field not found" },
		{ "{", false, "parsing failed" },
	};
	for (const Case& c : cases) {
		std::string text;
		EXPECT_EQ(Client::parse_submit_solution_reply(c.body.data(), c.body.size(), text), c.ok) << c.body;
		EXPECT_EQ(text, c.text) << c.body;
	}
}

TEST_F(MergeMiningClient, DenominationsAndAmounts)
{
	uint64_t p = 1;
	// The valid denominations are the powers of ten that fit 64 bits, from 1 to 10^19.
	for (int i = 0; i <= 19; ++i, p *= 10) {
		EXPECT_TRUE(Client::is_valid_denomination(p)) << p;
		// 3 * 10^18 still fits in 64 bits, but 3 * 10^19 would wrap round, so the last power has
		// no such counter-check.
		if (i < 19) {
			EXPECT_FALSE(Client::is_valid_denomination(p * 3)) << p * 3;
		}
	}
	for (uint64_t bad : { 0ULL, 1500ULL, 11ULL, 18446744073709551615ULL }) {
		EXPECT_FALSE(Client::is_valid_denomination(bad)) << bad;
	}

	using O = std::optional<uint64_t>;
	using T = std::optional<std::string>;
	struct Case { O amount; O denomination; T ticker; const char* text; };
	// The denomination sets how many decimals are printed: 1000000 has six zeros, so 1234567
	// becomes 1.234567, and 5 over 10^12 is padded to twelve decimals. With a denomination of 1 or
	// none there is no decimal point. A missing amount prints N/A, still followed by the ticker if
	// there is one.
	const Case cases[] = {
		{ O(1234567), O(1000000), T("ABC"), "1.234567 ABC" },
		{ O(1234567), O(), T(), "1234567" },
		{ O(), O(1000000), T("ABC"), "N/A ABC" },
		{ O(), O(), T(), "N/A" },
		{ O(5), O(1000000000000ULL), T(), "0.000000000005" },
		{ O(1234567), O(1), T("X"), "1234567 X" },
		{ O(1234567), O(10), T(), "123456.7" },
	};
	for (const Case& c : cases) {
		char buf[128];
		log::Stream s(buf);
		Client::write_amount(s, c.amount, c.denomination, c.ticker);
		EXPECT_EQ(s.str(), c.text);
	}
}

TEST(MergeMiningAuxNonce, SmallestNonceThatGivesEveryChainItsOwnSlot)
{
	// Started at 99 so that the 0 expected next must have been written by the call.
	uint32_t nonce = 99;
	ASSERT_TRUE(find_aux_nonce({ H(CHAIN_ID) }, nonce));
	EXPECT_EQ(nonce, 0u);
	// Two equal ids fall into the same slot for any nonce, so the search has to fail, as it does
	// for an empty list.
	EXPECT_FALSE(find_aux_nonce({ H(CHAIN_ID), H(CHAIN_ID) }, nonce));
	EXPECT_FALSE(find_aux_nonce({}, nonce));

	const std::vector<hash> ids = { H(CHAIN_ID), H(TARI_ID), H(CONSENSUS), job_hash(1), job_hash(2) };
	ASSERT_TRUE(find_aux_nonce(ids, nonce));
	// Replays the slots for each nonce up to the one found. An earlier nonce must put two ids in
	// one slot, and only the last may part all five, which shows that the result works and is the
	// smallest.
	for (uint32_t k = 0; k <= nonce; ++k) {
		std::vector<bool> used(ids.size());
		bool distinct = true;
		for (const hash& id : ids) {
			const uint32_t slot = get_aux_slot(id, k, static_cast<uint32_t>(ids.size()));
			distinct = distinct && !used[slot];
			used[slot] = true;
		}
		EXPECT_EQ(distinct, k == nonce) << k;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// The client against a server

TEST_F(MergeMiningClient, LearnsChainIdAndPollsForJobs)
{
	// Static, so the lambda below can read it without a capture.
	static int64_t s_wall = 1700000000;
	set_wall_clock_override([]() -> int64_t { return s_wall; });

	MergeMiningTestServer server;
	server.set_chain_id(H(CHAIN_ID), ",\"ticker\":\"TXT\",\"denomination\":1000000000000");
	server.set_job(job_hash(1), { 0xCA, 0xFE }, 1000, ",\"aux_height\":42,\"aux_reward\":1234567,\"aux_fees\":7");

	std::unique_ptr<Client> client;
	// The client is made and destroyed inside the captured call, so its first and last log lines
	// both end up in lines.
	const auto lines = test::logged_lines(3, [&]() {
		client = make_client(server);
		ASSERT_TRUE(m_host.wait_updates(1));
		EXPECT_EQ(m_host.m_updates[0], H(CHAIN_ID));

		MergeMiningJob job;
		ASSERT_TRUE(client->get_job(job));
		EXPECT_EQ(job.chain_id, H(CHAIN_ID));
		EXPECT_EQ(job.aux_hash, job_hash(1));
		EXPECT_EQ(job.aux_blob, std::vector<uint8_t>({ 0xCA, 0xFE }));
		EXPECT_EQ(job.aux_diff, difficulty_type(1000, 0));

		// The same job again, and a reply without a job, change nothing.
		const size_t polls = server.count(MergeMiningTestServer::GET_AUX_BLOCK);
		// One reply without a job is queued ahead of the standing one. Three more polls then cover
		// that reply and the unchanged job after it, and the update count must still be 1.
		server.queue_reply(MergeMiningTestServer::GET_AUX_BLOCK, { MergeMiningTestServer::result("{}") });
		ASSERT_TRUE(server.wait_count(MergeMiningTestServer::GET_AUX_BLOCK, polls + 3));
		EXPECT_EQ(m_host.updates(), 1u);
		hash ring[8];
		uint32_t counter = 0;
		client->get_previous_aux_hashes(ring, counter);
		// The one change so far is the step from the initial empty job to job 1, and that alone
		// counts as a replacement.
		EXPECT_EQ(counter, 1u);

		char buf[1024];
		log::Stream s(buf);
		client->api_status(s);
		// The text is compared whole. The timestamp is the overridden wall clock's value, which is
		// why the clock is fixed before the client is made.
		EXPECT_EQ(s.str(), "{\"api\":\"JSON RPC\",\"id\":\"" + std::string(CHAIN_ID) + "\",\"ticker\":\"TXT\","
			"\"denomination\":1000000000000,\"host\":\"" + server.host() + "\",\"wallet\":\"" + WALLET + "\",\"height\":42,"
			"\"difficulty\":1000,\"reward\":1234567,\"fees\":7,\"timestamp\":1700000000}");

		client->print_status();
		// Destroyed here and not at the end of the test, so that its "stopped" line is still
		// captured.
		client.reset();
	});

	const auto chain = server.bodies(MergeMiningTestServer::GET_CHAIN_ID);
	ASSERT_EQ(chain.size(), 1u);
	EXPECT_EQ(chain[0], Client::chain_id_request());

	// The first poll sends the zero hash, later ones the current job's.
	const auto polls = server.bodies(MergeMiningTestServer::GET_AUX_BLOCK);
	ASSERT_GE(polls.size(), 2u);
	// Height and prev_id come from the host's miner data; only the aux hash differs between the
	// first poll and the second.
	EXPECT_EQ(polls[0], Client::aux_block_request(WALLET, hash(), 3000000, H(PREV_ID)));
	EXPECT_EQ(polls[1], Client::aux_block_request(WALLET, job_hash(1), 3000000, H(PREV_ID)));

	EXPECT_EQ(test::count_containing(lines, " uses chain_id "), 1u);
	// 1234567 over a denomination of 10^12 gives twelve decimals, 0.000001234567; the fee of 7 on
	// the next line gives 0.000000000007.
	EXPECT_EQ(test::count_containing(lines, "Reward     = 0.000001234567 TXT"), 1u);
	EXPECT_EQ(test::count_containing(lines, "Fees       = 0.000000000007 TXT"), 1u);
	EXPECT_EQ(test::count_containing(lines, "Height     = 42"), 1u);
	EXPECT_EQ(test::count_containing(lines, "MergeMiningClientJSON_RPC stopped"), 1u);
}

TEST_F(MergeMiningClient, InvalidDenominationIsDropped)
{
	MergeMiningTestServer server;
	server.set_chain_id(H(CHAIN_ID), ",\"ticker\":\"T\",\"denomination\":1500");
	server.set_job(job_hash(1), job_blob(1), 5);

	const auto lines = test::logged_lines(3, [&]() {
		auto client = make_client(server);
		ASSERT_TRUE(m_host.wait_updates(1));
		char buf[1024];
		log::Stream s(buf);
		client->api_status(s);
		// 1500 is not a power of ten, so the field is left out of the status altogether. The
		// ticker from the same reply is kept, and the job is still polled for.
		EXPECT_EQ(s.str().find("denomination"), std::string::npos) << s.str();
		EXPECT_NE(s.str().find("\"ticker\":\"T\""), std::string::npos) << s.str();
	});
	EXPECT_EQ(test::count_containing(lines, "127.0.0.1 set an invalid coin denomination value of 1500"), 1u);
}

TEST_F(MergeMiningClient, BusyChainIdIsRetriedAfterOneSecondWithoutHoldingTheLock)
{
	MergeMiningTestServer server;
	// Only the first request gets this reply; the second falls back to the server's normal answer,
	// which ends the retries.
	server.queue_reply(MergeMiningTestServer::GET_CHAIN_ID, { "{\"error\":\"busy\"}" });
	server.set_job(job_hash(1), job_blob(1), 5);

	const auto lines = test::logged_lines(3, [&]() {
		auto client = make_client(server);
		ASSERT_TRUE(server.wait_count(MergeMiningTestServer::GET_CHAIN_ID, 1));

		// While the retry waits, readers are served at once. A lock held through the wait would keep a reader for
		// most of its second; half of it is the bound, so a busy machine's scheduling never decides the outcome.
		auto slowest = Clock::duration::zero();
		while (server.count(MergeMiningTestServer::GET_CHAIN_ID) < 2) {
			MergeMiningJob job;
			const auto t0 = Clock::now();
			// There is no chain id yet, hence no job; what matters is how long the call takes to
			// say so.
			EXPECT_FALSE(client->get_job(job));
			slowest = std::max(slowest, Clock::now() - t0);
			std::this_thread::sleep_for(2ms);
			// Ends the loop if the second request never comes, since the loop condition alone
			// would then spin for good.
			ASSERT_LT(Clock::now() - server.times(MergeMiningTestServer::GET_CHAIN_ID)[0], 10s);
		}
		EXPECT_LT(slowest, 500ms);
		ASSERT_TRUE(m_host.wait_updates(1));
	});

	const auto t = server.times(MergeMiningTestServer::GET_CHAIN_ID);
	ASSERT_EQ(t.size(), 2u);
	// The retry is due after 1000 ms; 900 ms leaves room for the two times being taken at the
	// server.
	EXPECT_GE(t[1] - t[0], 900ms);
	EXPECT_EQ(test::count_containing(lines, "merge_mining_get_chain_id RPC call failed: busy. Trying again in 1 second."), 1u);
}

TEST_F(MergeMiningClient, OddLengthAuxBlobKeepsTheOldJob)
{
	MergeMiningTestServer server;
	const auto lines = test::logged_lines(3, [&]() {
		auto client = client_with_job(server, 1);
		const size_t n = server.count(MergeMiningTestServer::GET_AUX_BLOCK);
		// set_reply changes the standing answer, so each later poll gets the three-digit blob. It
		// carries a new hash, which means it would replace job 1 if the blob were let through.
		server.set_reply(MergeMiningTestServer::GET_AUX_BLOCK, MergeMiningTestServer::result(
			"{\"aux_hash\":\"" + to_hex(job_hash(2)) + "\",\"aux_blob\":\"abc\",\"aux_diff\":5}"));
		// Two further polls leave time for a bad reply to come back and be handled before the job
		// is read.
		ASSERT_TRUE(server.wait_count(MergeMiningTestServer::GET_AUX_BLOCK, n + 2));
		MergeMiningJob job;
		ASSERT_TRUE(client->get_job(job));
		EXPECT_EQ(job.aux_hash, job_hash(1));
		EXPECT_EQ(m_host.updates(), 1u);
	});
	EXPECT_GE(test::count_containing(lines, "merge_mining_get_aux_block RPC call failed: invalid aux_blob"), 1u);
}

TEST_F(MergeMiningClient, RingKeepsTheLastEightReplacedJobs)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1);
	// Each job is waited for before the next is set, otherwise a poll could skip one and the ring
	// would lack it. Job i is the i-th update, so the wait takes i as its total.
	for (uint8_t i = 2; i <= 9; ++i) {
		server.set_job(job_hash(i), job_blob(i), 5);
		ASSERT_TRUE(m_host.wait_updates(i)) << int(i);
	}

	hash ring[8];
	uint32_t counter = 0;
	client->get_previous_aux_hashes(ring, counter);
	// Nine changes happened: empty to job 1, then jobs 2 to 9. The counter is the total and is not
	// reduced to the ring's size, while the slot is that total modulo 8.
	EXPECT_EQ(counter, 9u);
	// The ninth change replaced job 8 into slot 0, over the initial empty job; slot i holds job i.
	EXPECT_EQ(ring[0], job_hash(8));
	for (uint8_t i = 1; i < 8; ++i) {
		EXPECT_EQ(ring[i], job_hash(i)) << int(i);
	}
}

TEST_F(MergeMiningClient, JobIsRefusedOnceItIs1800SecondsOld)
{
	// Atomic because the test moves the time on while the client may be reading it. The unit is
	// seconds; the override multiplies by 1000000 to give the clock's microseconds.
	static std::atomic<int64_t> s_now{ 1000000 };
	set_steady_clock_override([]() -> int64_t { return s_now.load() * 1000000; });

	MergeMiningTestServer server;
	const auto lines = test::logged_lines(4, [&]() {
		auto client = client_with_job(server, 1);
		MergeMiningJob job;
		// Age 1799 is the last at which the job is given out; the one second added below brings it
		// to 1800, where it is refused and the outdated line is logged.
		s_now += 1799;
		EXPECT_TRUE(client->get_job(job));
		EXPECT_EQ(job.last_update, 1000000u);
		// The server keeps answering with the same job: its age still counts from its last change.
		s_now += 1;
		EXPECT_FALSE(client->get_job(job));
	});
	EXPECT_EQ(test::count_containing(lines, "127.0.0.1:" + std::to_string(server.port()) +
		" merge mining data is outdated (1800 seconds old)"), 1u);
}

TEST_F(MergeMiningClient, ChainIdRetryBacksOff)
{
	// The delay doubles from one second; the step after 16000 would be 32000 and is held at 30000.
	const uint64_t expected[] = { 1000, 2000, 4000, 8000, 16000, 30000, 30000 };
	for (uint32_t i = 0; i < 7; ++i) {
		EXPECT_EQ(Client::chain_id_retry_delay_ms(i), expected[i]) << i;
	}
	// Doubling a thousand times would leave 64 bits far behind, so this checks that a large try
	// count stays at the cap and does not wrap.
	EXPECT_EQ(Client::chain_id_retry_delay_ms(1000), 30000u);
}

TEST_F(MergeMiningClient, ServerStartedLaterIsMergeMinedOnceUp)
{
	// Time runs ten times faster for the retries: the server comes up "5 s" after the client.
	Client::set_retry_delay_scale_for_tests(1, 10);

	// Not started yet, but its host and port can already be given to the client.
	MergeMiningTestServer server(false);
	server.set_job(job_hash(1), job_blob(1), 5);

	const auto lines = test::logged_lines(3, [&]() {
		auto client = make_client(server);
		// At a tenth of the normal delays the retries come after 100, 200 and 400 ms, so at about
		// 0, 100, 300 and 700 ms. Three of them fail before the server starts at 500 ms, which
		// leaves a margin over the two failures asked for below.
		std::this_thread::sleep_for(500ms);
		EXPECT_EQ(m_host.updates(), 0u);
		server.start();
		ASSERT_TRUE(m_host.wait_updates(1, 20s));
		MergeMiningJob job;
		EXPECT_TRUE(client->get_job(job));
	});
	EXPECT_GE(test::count_containing(lines, "couldn't get merge mining id from 127.0.0.1:" + std::to_string(server.port()) +
		", error "), 2u);
}

TEST_F(MergeMiningClient, StopsWhileWaitingToRetryOrForAnAnswer)
{
	// Waiting for the next chain-id try: the timer goes with the loop.
	{
		MergeMiningTestServer down(false);
		auto client = make_client(down);
		// Gives the first try time to fail, so that the client is waiting on its retry timer. That
		// wait is a full second, so ending within 500 ms shows it was cut short.
		std::this_thread::sleep_for(100ms);
		const auto t0 = Clock::now();
		client.reset();
		EXPECT_LT(Clock::now() - t0, 500ms);
	}

	// A slow answer is waited for, and starts nothing new when it arrives.
	MergeMiningTestServer server;
	server.set_job(job_hash(1), job_blob(1), 5);
	auto client = client_with_job(server, 1);
	// Counted first: the next poll the server sees is the slow one.
	const size_t n = server.count(MergeMiningTestServer::GET_AUX_BLOCK);
	server.queue_reply(MergeMiningTestServer::GET_AUX_BLOCK, { MergeMiningTestServer::result("{}"), 2000 });
	ASSERT_TRUE(server.wait_count(MergeMiningTestServer::GET_AUX_BLOCK, n + 1));
	uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
	// Sent while the slow poll is still open. Its answer would normally lead to another poll, and
	// that is what the final count rules out: after reset() the server must have seen no poll
	// beyond the slow one.
	client->submit_solution({}, hashing_blob, 0, H(SEED), {}, {}, 0);
	ASSERT_TRUE(server.wait_count(MergeMiningTestServer::SUBMIT_SOLUTION, 1));
	client.reset();
	std::this_thread::sleep_for(100ms);
	// The pause before this gives a stray request time to arrive and be counted.
	EXPECT_EQ(server.count(MergeMiningTestServer::GET_AUX_BLOCK), n + 1);
}

TEST_F(MergeMiningClient, SubmissionsAreReportedAndFollowedByAPoll)
{
	// Only the first poll comes from the timer; every later one follows a submission.
	Client::set_poll_interval_for_tests(600000);

	MergeMiningTestServer server;
	uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
	const std::string where = "merge_mining_submit_solution to 127.0.0.1:" + std::to_string(server.port());

	const auto lines = test::logged_lines(3, [&]() {
		auto client = client_with_job(server, 1);
		// The standing reply brought job 1 with the first poll; from here on the count grows by
		// one with each submission.
		EXPECT_EQ(server.count(MergeMiningTestServer::GET_AUX_BLOCK), 1u);

		// Four outcomes: an empty status, a worded one, an RPC error and a failed transfer without
		// any JSON. The loop expects a poll after each, so a failed submission must not stop the
		// client from asking for a new job.
		const MergeMiningTestServer::Reply replies[] = {
			{ MergeMiningTestServer::result("{\"status\":\"\"}") },
			{ MergeMiningTestServer::result("{\"status\":\"stale\"}") },
			{ "{\"error\":{\"message\":\"bad block\"}}" },
			{ "", 0, true },
		};
		// Each poll brings a new job: the node hears of it in the reply's handling, right before the poll's end
		// on the same thread, so the next submission always finds no poll outstanding.
		size_t n = 0;
		for (const auto& r : replies) {
			server.queue_reply(MergeMiningTestServer::SUBMIT_SOLUTION, r);
			// The new job reaches the client only with the poll that follows the submission, so
			// the submission itself still goes out under the job before it: the first under job 1,
			// the second under job 10.
			server.set_job(job_hash(static_cast<uint8_t>(10 + n)), job_blob(static_cast<uint8_t>(10 + n)), 5);
			const size_t updates = m_host.updates();
			client->submit_solution({}, hashing_blob, 39, H(SEED), { 0x01, 0x02 }, {}, 0);
			++n;
			ASSERT_TRUE(server.wait_count(MergeMiningTestServer::SUBMIT_SOLUTION, n));
			ASSERT_TRUE(m_host.wait_updates(updates + 1));
			// One poll from the timer and one for each submission so far.
			EXPECT_EQ(server.count(MergeMiningTestServer::GET_AUX_BLOCK), n + 1);
		}
	});

	const auto subs = server.bodies(MergeMiningTestServer::SUBMIT_SOLUTION);
	ASSERT_EQ(subs.size(), 4u);
	// The caller passes neither aux hash nor aux blob; the client adds them from the job it holds
	// when submitting.
	EXPECT_EQ(subs[0], Client::submit_solution_request(job_blob(1), job_hash(1), { 0x01, 0x02 }, {}, 0, H(SEED)));
	EXPECT_EQ(test::count_containing(lines, where + ": accepted"), 1u);
	EXPECT_EQ(test::count_containing(lines, where + ": stale"), 1u);
	EXPECT_EQ(test::count_containing(lines, where + " failed: bad block"), 1u);
	EXPECT_EQ(test::count_containing(lines, "couldn't submit merge mining solution to 127.0.0.1:" +
		std::to_string(server.port()) + ", error "), 1u);
}

// While the server holds its answers: two solutions in flight, eight waiting, a repeat of one of those dropped as
// such, and the newest of the rest dropped; the waiting ones go as answers come back, two at a time.
TEST_F(MergeMiningClient, SolutionsGoTwoAtATimeOnceEachAndAFloodLosesItsNewest)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1);
	// From now on submissions are counted but not answered, so the two in flight stay open and the
	// queue cannot drain while it is being filled.
	server.hold(MergeMiningTestServer::SUBMIT_SOLUTION, true);

	// In flight plus waiting, 2 + 8 = 10 by the log text below; the flood is then 30 different
	// solutions, each handed over twice.
	constexpr size_t TAKEN = Client::MAX_SUBMITS_IN_FLIGHT + Client::MAX_QUEUED_SUBMITS;
	constexpr size_t FLOOD = 3 * TAKEN;
	uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
	// Solution i: a Monero block of its own.
	const auto submit = [&](size_t i) { client->submit_solution({}, hashing_blob, 0, H(SEED), { static_cast<uint8_t>(i) }, {}, 0); };
	const std::string where = "merge_mining_submit_solution to 127.0.0.1:" + std::to_string(server.port()) + ": ";

	const auto lines = test::logged_lines(4, [&]() {
		for (size_t i = 0; i < FLOOD; ++i) {
			submit(i);
			submit(i);
		}
		EXPECT_EQ(client->pending_submissions(), TAKEN);
		EXPECT_FALSE(client->accepts_solutions());
		EXPECT_TRUE(server.wait_count(MergeMiningTestServer::SUBMIT_SOLUTION, Client::MAX_SUBMITS_IN_FLIGHT));
	});
	// The first ten are taken and their second calls are reported as repeats. That holds for the
	// tenth as well, when the queue is already full, so the check for a repeat comes before the
	// check for room.
	EXPECT_EQ(test::count_containing(lines, where + "the same solution is being submitted already"), TAKEN);
	// The other twenty are turned away on both calls, 2 * (30 - 10) = 40 lines. A dropped solution
	// is not remembered, or its second call would be reported as a repeat.
	EXPECT_EQ(test::count_containing(lines, where + "2 solutions in flight and 8 waiting already, the newest is dropped"),
		2 * (FLOOD - TAKEN));

	server.hold(MergeMiningTestServer::SUBMIT_SOLUTION, false);
	// The count can only fall as answers come back, so it is polled, with a deadline in case one
	// never does.
	const auto deadline = Clock::now() + 30s;
	while ((client->pending_submissions() > 0) && (Clock::now() < deadline)) {
		std::this_thread::sleep_for(5ms);
	}
	ASSERT_EQ(client->pending_submissions(), 0u);
	EXPECT_TRUE(client->accepts_solutions());

	// The largest number of requests open at one time, the draining of the queue included.
	EXPECT_EQ(server.max_open(MergeMiningTestServer::SUBMIT_SOLUTION), Client::MAX_SUBMITS_IN_FLIGHT);
	std::vector<std::string> sent = server.bodies(MergeMiningTestServer::SUBMIT_SOLUTION);
	std::vector<std::string> expected;
	for (size_t i = 0; i < TAKEN; ++i) {
		expected.push_back(Client::submit_solution_request(job_blob(1), job_hash(1), { static_cast<uint8_t>(i) }, {}, 0, H(SEED)));
	}
	// Two requests run side by side and may arrive in either order, so the two lists are compared
	// as sets of bodies.
	std::sort(sent.begin(), sent.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(sent, expected);
}

// ---------------------------------------------------------------------------------------------------------------------
// Solutions in peers' shares

struct ShareSpec
{
	// The chain whose job the share claims to solve, with the aux hash committed to for it in the
	// tree.
	hash chain_id;
	hash aux_hash;
	uint64_t aux_diff = 100;
	// Compared against aux_diff by the client: all zeros passes any difficulty, and all 0xFF is
	// too high for a difficulty of 100.
	hash pow_hash;
	// Adds a second, unrelated chain, so that the tree holds more than this chain and the side
	// chain.
	bool another_chain = true;
};

std::vector<uint8_t> aux_entry(const hash& aux_hash, uint64_t diff_lo, uint64_t diff_hi = 0)
{
	// An entry is the 32-byte aux hash followed by the difficulty as two varints, the low 64 bits
	// first. Cutting it below 32 bytes or breaking a varint gives the two malformed kinds tested
	// further down.
	std::vector<uint8_t> v(aux_hash.h, aux_hash.h + HASH_SIZE);
	write_varint(diff_lo, v);
	write_varint(diff_hi, v);
	return v;
}

// A share from a peer that merge-mines spec.chain_id (and maybe other chains, the more_chains with aux difficulty
// 1), with a consistent merge-mining root.
PoolBlock make_share(const ShareSpec& spec, const std::vector<hash>& more_chains = {})
{
	PoolBlock b;
	b.m_majorVersion = 16;
	b.m_minorVersion = 16;
	b.m_timestamp = 1700000000;
	b.m_prevId = H(PREV_ID);
	b.m_mainchainHeight = 3000000;
	// The refusal tests quote these values: three transactions, a hashing blob of 76 bytes and a
	// block difficulty of 12345.
	b.m_transactions = { job_hash(0x71), job_hash(0x72), job_hash(0x73) };
	b.m_hashingBlob.assign(76, 0x11);
	b.m_powHash = spec.pow_hash;
	b.m_seedHash = H(SEED);
	b.m_difficulty = difficulty_type(12345, 0);
	b.m_sidechainId = job_hash(0x5D);

	// Pairs each chain id with the hash that goes into its slot. It is kept apart from m_auxData
	// because the two differ: the onion-key entry is only in the map, and the side chain is only
	// in this list.
	std::vector<std::pair<hash, hash>> leaves_by_chain = { { spec.chain_id, spec.aux_hash } };
	b.m_auxData[spec.chain_id] = aux_entry(spec.aux_hash, spec.aux_diff);
	if (spec.another_chain) {
		b.m_auxData[job_hash(0x0C)] = aux_entry(job_hash(0xCC), 1);
		leaves_by_chain.push_back({ job_hash(0x0C), job_hash(0xCC) });
	}
	for (const hash& c : more_chains) {
		// Flipping the top bit gives each extra chain a hash of its own, for example id byte 0x43
		// gives 0xC3. It must not be zero, since a zero leaf means a free slot below.
		const hash aux_hash = job_hash(static_cast<uint8_t>(c.h[0] ^ 0x80));
		b.m_auxData[c] = aux_entry(aux_hash, 1);
		leaves_by_chain.push_back({ c, aux_hash });
	}
	// Not a chain: the onion-key entry.
	b.m_auxData[H("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5")] = std::vector<uint8_t>(32, 0x0E);
	// The side chain takes a leaf as well, under the consensus id, so a share with one other chain
	// has three leaves and not two.
	leaves_by_chain.push_back({ H(CONSENSUS), b.m_sidechainId });

	const uint32_t n = static_cast<uint32_t>(leaves_by_chain.size());
	// Tries nonces from 0 until no two chains share a slot, the same smallest nonce that
	// find_aux_nonce looks for. There is no upper limit, so the ids must all differ; two equal
	// ones would keep it running for ever.
	for (uint32_t nonce = 0;; ++nonce) {
		std::vector<hash> leaves(n);
		bool ok = true;
		for (const auto& c : leaves_by_chain) {
			hash& leaf = leaves[get_aux_slot(c.first, nonce, n)];
			// A slot that is already filled marks a collision. The round is still finished, but
			// its leaves are thrown away with the next nonce.
			ok = ok && leaf.empty();
			leaf = c.second;
		}
		if (ok) {
			b.m_mergeMiningRoot = merkle_root(leaves);
			break;
		}
	}
	return b;
}

// A share that solves job 1 of the chain CHAIN_ID (any aux difficulty is met by a zero PoW hash).
ShareSpec job_1_solution()
{
	// The hash and chain match what client_with_job(server, 1) sets up on a server with the
	// default chain id.
	ShareSpec spec;
	spec.chain_id = H(CHAIN_ID);
	spec.aux_hash = job_hash(1);
	spec.pow_hash = job_hash(0);
	return spec;
}

// The last solution the chain's server got.
rapidjson::Document last_solution(MergeMiningTestServer& server)
{
	rapidjson::Document doc;
	// Needs at least one submission to have arrived, so it is called only after run() has waited
	// for one.
	const std::string body = server.bodies(MergeMiningTestServer::SUBMIT_SOLUTION).back();
	// This form of Parse copies strings into the document, which can therefore be returned after
	// body is gone.
	doc.Parse(body.data(), body.size());
	return doc;
}

// The submitted proof has `size` hashes and leads from aux_hash to the root in the share's Monero block.
void expect_proof_to_root(const rapidjson::Value& params, const hash& aux_hash, const PoolBlock& share, size_t size)
{
	merkle_proof proof;
	for (const auto& h : params["merkle_proof"].GetArray()) proof.push_back(H(h.GetString()));
	EXPECT_EQ(proof.size(), size);
	// Recomputes the root from the aux hash, the proof and the path, as a receiver would, and
	// compares it with the root the share carries. A proof in the wrong order or with a wrong path
	// fails here even if its length is right.
	EXPECT_TRUE(verify_merkle_proof(aux_hash, proof, params["path"].GetUint(), share.m_mergeMiningRoot));
}

class ExternalSolutions : public MergeMiningClient
{
protected:
	// on_external_block does nothing while this setting is empty, so the tests of this suite start
	// with it filled.
	void SetUp() override { m_host.m_params.m_adkf = "1"; }

	// Runs on_external_block and returns its log lines; the submission (if any) has reached the server when
	// expect_submit is set.
	std::vector<std::string> run(Client& client, MergeMiningTestServer& server, const PoolBlock& share, bool expect_submit)
	{
		// Taken before the share is handed over, so earlier submissions in the same test do not
		// count towards this one.
		const size_t before = server.count(MergeMiningTestServer::SUBMIT_SOLUTION);
		auto lines = test::logged_lines(4, [&]() {
			client.on_external_block(share);
			if (expect_submit) {
				EXPECT_TRUE(server.wait_count(MergeMiningTestServer::SUBMIT_SOLUTION, before + 1));
			}
		});
		if (!expect_submit) {
			// There is no event to wait for when nothing should happen; a submission gets 100 ms
			// to show up before the count is compared.
			std::this_thread::sleep_for(100ms);
			EXPECT_EQ(server.count(MergeMiningTestServer::SUBMIT_SOLUTION), before);
		}
		return lines;
	}
};

TEST_F(ExternalSolutions, StaleRingJobIsSubmittedWithItsOwnHashAndBlob)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1);
	// Once job 2 has arrived, job 1 lives on only in the ring of replaced jobs, and that is where
	// the client has to find the share's hash.
	server.set_job(job_hash(2), job_blob(2), 5);
	ASSERT_TRUE(m_host.wait_updates(2));

	ShareSpec spec = job_1_solution();
	const PoolBlock share = make_share(spec);

	const auto lines = run(*client, server, share, true);
	EXPECT_EQ(test::count_containing(lines, "MergeMiningClientJSON_RPC External aux job solution found, but it's stale"), 1u);
	EXPECT_EQ(test::count_containing(lines, "External aux job solution found. Processing it!"), 1u);

	const rapidjson::Document doc = last_solution(server);
	ASSERT_TRUE(doc.IsObject() && doc.HasMember("params"));
	const rapidjson::Value& p = doc["params"];
	EXPECT_EQ(std::string(p["aux_hash"].GetString()), to_hex(job_hash(1)));
	// Job 1's blob, not "020202": hash and blob have to come from the same job, or the server
	// could not match the solution.
	EXPECT_EQ(std::string(p["aux_blob"].GetString()), "010101");
	EXPECT_EQ(std::string(p["seed_hash"].GetString()), SEED);
	const std::vector<uint8_t> blob = share.serialize_main_part();
	EXPECT_EQ(std::string(p["blob"].GetString()), to_hex(blob.data(), blob.size()));

	// The tree has three leaves, for this chain, the other chain and the side chain; the proof
	// from this chain's slot is two hashes long.
	expect_proof_to_root(p, job_hash(1), share, 2);

	// The node's own next solution uses the current job again.
	uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
	// Checks that submitting an old job did not change which job is current.
	client->submit_solution({}, hashing_blob, 0, H(SEED), {}, {}, 0);
	ASSERT_TRUE(server.wait_count(MergeMiningTestServer::SUBMIT_SOLUTION, 2));
	EXPECT_NE(server.bodies(MergeMiningTestServer::SUBMIT_SOLUTION)[1].find("\"aux_hash\":\"" + to_hex(job_hash(2))), std::string::npos);
}

TEST_F(ExternalSolutions, CurrentJobWithEnoughPowIsSubmittedAlone)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1, 100);

	ShareSpec spec = job_1_solution();
	// Leaves two leaves in the tree, this chain and the side chain.
	spec.another_chain = false;
	const auto lines = run(*client, server, make_share(spec), true);
	EXPECT_EQ(test::count_containing(lines, "stale"), 0u);
	EXPECT_NE(server.bodies(MergeMiningTestServer::SUBMIT_SOLUTION).back().find("\"aux_blob\":\"010101\""), std::string::npos);
}

// Seven merge-mined chains and the side chain: the first nonce that parts their eight slots is above 1,000, yet
// well within the search the share's own node made.
TEST_F(ExternalSolutions, ManyChainsWithALargeAuxNonce)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1, 100);

	ShareSpec spec = job_1_solution();
	std::vector<hash> more_chains;
	for (uint8_t i = 0x43; i <= 0x47; ++i) more_chains.push_back(job_hash(i));
	const PoolBlock share = make_share(spec, more_chains);

	// The same eight ids that make_share places, in another order. Whether all slots differ does
	// not depend on the order, so the nonce found is the one the share was built with.
	std::vector<hash> ids = { H(CHAIN_ID), job_hash(0x0C), H(CONSENSUS) };
	ids.insert(ids.end(), more_chains.begin(), more_chains.end());
	uint32_t nonce = 0;
	ASSERT_TRUE(find_aux_nonce(ids, nonce));
	// Guards the test's own set-up: with other ids the nonce could turn out small, and the test
	// would pass without trying a long search.
	ASSERT_GT(nonce, 1000u) << "the case needs a nonce above the old limit of the share search";

	const auto lines = run(*client, server, share, true);
	EXPECT_EQ(test::count_containing(lines, "failed to find aux_nonce"), 0u);

	const rapidjson::Document doc = last_solution(server);
	ASSERT_TRUE(doc.IsObject() && doc.HasMember("params"));
	// Eight leaves make a full tree of three levels, hence three hashes.
	expect_proof_to_root(doc["params"], job_hash(1), share, 3);
}

TEST_F(ExternalSolutions, SharesThatAreNotSolutionsSubmitNothing)
{
	MergeMiningTestServer server;
	// Set before the client is made, so that the log lines name the chain as "Tari".
	server.set_chain_id(H(TARI_ID));
	auto client = client_with_job(server, 1, 100);

	// The largest possible hash value, which cannot meet a difficulty of 100.
	hash hard;
	memset(hard.h, 0xFF, HASH_SIZE);

	struct Case { const char* name; ShareSpec spec; std::function<void(PoolBlock&)> edit; std::string line; };
	// Job 9 in the first row was never given out by this server, so it is neither current nor in
	// the ring and is taken for another miner's. The rows with an edit start from a share that
	// would be submitted, so the one change made is what stops it.
	const Case cases[] = {
		{ "another miner's job", { H(TARI_ID), job_hash(9), 100, hash() }, nullptr,
			"External aux job solution found, but it's for another miner" },
		{ "not enough PoW", { H(TARI_ID), job_hash(1), 100, hard }, nullptr,
			"External aux job solution found, but it doesn't have enough PoW (block diff = 12345, Tari diff = 100)" },
		{ "short entry", { H(TARI_ID), job_hash(1), 100, hash() },
			[](PoolBlock& b) { b.m_auxData[job_hash(0x0C)].resize(31); },
			"on_external_block: sanity check failed - invalid merge mining extra data 1" },
		{ "no transactions", { H(TARI_ID), job_hash(1), 100, hash() },
			[](PoolBlock& b) { b.m_transactions.clear(); },
			"on_external_block: sanity check failed - 0 transactions, hashing blob size = 76" },
		{ "long hashing blob", { H(TARI_ID), job_hash(1), 100, hash() },
			[](PoolBlock& b) { b.m_hashingBlob.resize(129); },
			"on_external_block: sanity check failed - 3 transactions, hashing blob size = 129" },
		{ "wrong root", { H(TARI_ID), job_hash(1), 100, hash() },
			[](PoolBlock& b) { b.m_mergeMiningRoot = job_hash(0xEE); },
			"on_external_block: merkle root didn't match" },
	};
	for (const Case& c : cases) {
		PoolBlock share = make_share(c.spec);
		// The edit comes after the root has been computed, so the root still belongs to the
		// unedited share. Rows without an edit hold an empty function, which tests false.
		if (c.edit) c.edit(share);
		const auto lines = run(*client, server, share, false);
		EXPECT_EQ(test::count_containing(lines, "MergeMiningClientJSON_RPC " + c.line), 1u) << c.name;
	}

	EXPECT_STREQ(MergeMiningClientShared::chain_display_name(H(TARI_ID)), "Tari");
	EXPECT_STREQ(MergeMiningClientShared::chain_display_name(H(CHAIN_ID)), "aux");
}

TEST_F(ExternalSolutions, UnreadableDifficultyIsWarnedAndTheShareStillChecked)
{
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1, 100);

	ShareSpec spec = job_1_solution();
	PoolBlock share = make_share(spec);
	// The other chain's entry: its first varint never ends.
	std::vector<uint8_t>& other = share.m_auxData[job_hash(0x0C)];
	// Drops both difficulty varints, and the byte appended next has its continuation bit set with
	// nothing after it. The hash itself stays whole, so the client can still rebuild the tree;
	// compare the 31-byte entry above, which ends the check.
	other.resize(HASH_SIZE);
	other.push_back(0x80);
	const auto lines = run(*client, server, share, true);
	EXPECT_EQ(test::count_containing(lines, "on_external_block: sanity check failed - invalid merge mining extra data 2"), 1u);
}

TEST_F(ExternalSolutions, NothingHappensWithoutTheSetting)
{
	m_host.m_params.m_adkf.clear();
	MergeMiningTestServer server;
	auto client = client_with_job(server, 1, 100);

	ShareSpec spec = job_1_solution();
	PoolBlock share = make_share(spec);
	// With the setting on, a share without transactions is reported as a failed sanity check. That
	// no such line appears shows that the setting is looked at before the share is.
	share.m_transactions.clear();
	const auto lines = run(*client, server, share, false);
	EXPECT_EQ(test::count_containing(lines, "on_external_block"), 0u);
	EXPECT_EQ(test::count_containing(lines, "External aux job"), 0u);

	// With the setting, a share without an entry for this chain is passed over silently too.
	m_host.m_params.m_adkf = "1";
	// The share is well formed but has no entry under CHAIN_ID, the client's chain, so there is
	// nothing to compare with its jobs.
	spec.chain_id = job_hash(0x42);
	const auto lines2 = run(*client, server, make_share(spec), false);
	EXPECT_EQ(test::count_containing(lines2, "External aux job"), 0u);
}

} // namespace
} // namespace quorix

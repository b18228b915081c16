// Daemon records: the block-header and miner-data reply readers and what the node does with the records.
#include "block_template.h"
#include "daemon_records.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

// A file that can't be opened gives an empty string instead of an error, so callers must check the
// content or the parse result.
std::string read_data(const std::string& name)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/monerod/" + name, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

Params node_params()
{
	Params p;
	p.m_wallet = test::make_test_wallet(0).wallet;
	// Miner data re-keys the hasher; these tests hash nothing, so no RandomX cache or dataset is built for them.
	p.m_disableRandomX = true;
	return p;
}

// Takes the members of block_header as bare text without the outer braces, so a test can drop or
// change one member while the envelope around it stays valid.
std::string header_reply(const std::string& fields)
{
	return R"({"id":"0","jsonrpc":"2.0","result":{"block_header":{)" + fields + R"(},"status":"OK"}})";
}

// ErrorTexts edits this text by searching for commas, so no value may contain one and the last
// member must have none after it.
const char GOOD_FIELDS[] = R"("difficulty":5,"difficulty_top64":7,"height":42,"timestamp":1700000000,"reward":600000000000,)"
	R"("hash":"607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b0")";

TEST(ParseBlockHeader, RealReplyIsStoredByHeightAndId)
{
	Params params = node_params();
	quorix node(params);

	const std::string reply = read_data("get_block_header_by_height_1.json");
	ASSERT_FALSE(reply.empty());

	ChainMain c;
	// Parsing through the node also stores the record, which the two lookups below rely on.
	const auto lines = logged_lines(4, [&] { EXPECT_TRUE(node.parse_block_header(reply.data(), reply.size(), c)); });
	EXPECT_EQ(count_containing(lines, "parsed block header for height 1"), 1u);

	EXPECT_EQ(c.height, 1u);
	EXPECT_EQ(c.difficulty, difficulty_type(1, 0));
	EXPECT_EQ(c.timestamp, 1797097629u);
	EXPECT_EQ(c.reward, 35184338534400ULL);
	EXPECT_EQ(c.id, test::H("607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b0"));

	ChainMain by_height, by_id;
	ASSERT_TRUE(node.get_chain_main_by_height(1, by_height));
	ASSERT_TRUE(node.get_chain_main_by_hash(c.id, by_id));
	EXPECT_EQ(by_height.id, c.id);
	EXPECT_EQ(by_id.height, 1u);

	// A second reply for the same height overwrites the record by height; the old id stays known.
	std::string other = reply;
	const size_t pos = other.find("607dcf51");
	// Eight digits replace eight, so the id keeps its 64 hex digits and the reply still parses.
	// Only the id changes; the height stays 1.
	other.replace(pos, 8, "11111111");
	ChainMain c2;
	ASSERT_TRUE(node.parse_block_header(other.data(), other.size(), c2));
	ASSERT_TRUE(node.get_chain_main_by_height(1, by_height));
	EXPECT_EQ(by_height.id, c2.id);
	EXPECT_TRUE(node.get_chain_main_by_hash(c.id, by_id));
	EXPECT_TRUE(node.get_chain_main_by_hash(c2.id, by_id));

	// The reply need not end with a terminator: only the given bytes are read.
	const std::string padded = header_reply(GOOD_FIELDS) + "garbage";
	// The last 7 bytes are the word "garbage" and lie outside the given length. This calls the
	// reader directly, so the node's records are not touched.
	EXPECT_TRUE(read_block_header_reply(padded.data(), padded.size() - 7, c));
	// The first argument is the low 64 bits and the second the high 64 bits, taken from difficulty
	// and difficulty_top64.
	EXPECT_EQ(c.difficulty, difficulty_type(5, 7));
	EXPECT_EQ(c.height, 42u);
}

TEST(ParseBlockHeader, ErrorTexts)
{
	const std::string invalid = "parse_block_header: invalid JSON response from daemon";
	const std::string result = invalid + " : 'result' is not found or not an object";
	const std::string header = invalid + ": 'block_header' is not found or not an object";
	const std::string diff = invalid + ": failed to parse difficulty";
	const std::string fields = invalid + ": failed to parse 'block_header'";

	const std::string good(GOOD_FIELDS);
	// Cuts from the member's opening quote through the comma after it. The last member has no such
	// comma, so the cut runs to the end and the comma left before it is popped. Searching with
	// both quotes keeps "difficulty" from matching "difficulty_top64".
	auto without = [&good](const std::string& member) {
		std::string s = good;
		const size_t b = s.find("\"" + member + "\"");
		const size_t e = s.find(',', b);
		s.erase(b, (e == std::string::npos) ? std::string::npos : e - b + 1);
		if (!s.empty() && s.back() == ',') s.pop_back();
		return header_reply(s);
	};
	// Replaces the text between the member's colon and the next comma, or the end for the last
	// member. The value goes in raw, so a JSON string must bring its own quotes.
	auto with = [&good](const std::string& member, const std::string& value) {
		std::string s = good;
		const size_t b = s.find("\"" + member + "\"");
		const size_t v = s.find(':', b) + 1;
		size_t e = s.find(',', v);
		if (e == std::string::npos) e = s.size();
		s.replace(v, e - v, value);
		return header_reply(s);
	};

	// Rows go from the outside in: broken JSON, a missing result, a missing header, then single
	// bad members. 18446744073709551616 is 2^64, one more than 64 bits hold. The two bad hashes
	// have 63 digits, and 64 characters ending in a non-hex one.
	struct Row { std::string body, error; } rows[] = {
		{ "", invalid },
		{ "{\"result\":", invalid },
		{ "[1,2]", invalid },
		{ "{}", result },
		{ R"({"result":"OK"})", result },
		{ R"({"result":{}})", header },
		{ R"({"result":{"block_header":[]}})", header },
		{ without("difficulty_top64"), diff },
		{ without("difficulty"), diff },
		{ with("difficulty", "-1"), diff },
		{ with("difficulty_top64", "18446744073709551616"), diff },
		{ with("difficulty", "\"0x1\""), diff },
		{ without("height"), fields },
		{ without("timestamp"), fields },
		{ with("reward", "1.5"), fields },
		{ with("hash", "\"607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b\""), fields },
		{ with("hash", "\"607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5bx\""), fields },
	};

	Params params = node_params();
	quorix node(params);
	for (const Row& r : rows) {
		ChainMain c;
		// Starts as true so that only the call itself can make the check below pass.
		bool ok = true;
		const auto lines = logged_lines(1, [&] { ok = node.parse_block_header(r.body.data(), r.body.size(), c); });
		EXPECT_FALSE(ok) << r.body;
		// The texts nest (each starts with the first one): count exact endings.
		size_t n = 0;
		for (const std::string& l : lines) {
			// The length test comes first because the subtraction would wrap around for a line
			// shorter than the expected text.
			n += (l.size() >= r.error.size() && l.compare(l.size() - r.error.size(), r.error.size(), r.error) == 0) ? 1 : 0;
		}
		EXPECT_EQ(n, 1u) << r.body;
	}
	// Rows built from GOOD_FIELDS carry height 42, so this lookup would find a record if a header
	// that failed on a later member had still been stored.
	ChainMain c;
	EXPECT_FALSE(node.get_chain_main_by_height(42, c)) << "nothing is stored from a failed reply";
}

TEST(MinerDataReply, ReaderTable)
{
	const std::string real = read_data("get_miner_data_2pool_txs.json");
	MinerData d;
	ASSERT_EQ(read_miner_data_reply(real.data(), real.size(), d), MinerDataReply::Ok);
	EXPECT_EQ(d.major_version, 16);
	EXPECT_EQ(d.height, 303u);
	EXPECT_EQ(d.prev_id, test::H("88b6dabf064b343aa045c3f5d3c2450cc7e6402657ac90d3674e3ab3108407e3"));
	EXPECT_EQ(d.seed_hash, test::H("418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3"));
	EXPECT_EQ(d.difficulty, difficulty_type(1, 0));
	EXPECT_EQ(d.median_weight, 300000u);
	EXPECT_EQ(d.already_generated_coins, 10640212843053568ULL);
	ASSERT_EQ(d.tx_backlog.size(), 2u);
	EXPECT_EQ(d.tx_backlog[1].id, test::H("565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea"));
	EXPECT_EQ(d.tx_backlog[1].weight, 2166u);
	EXPECT_EQ(d.tx_backlog[1].fee, 2605200000u);
	// The reader leaves the blob size and receive time of a backlog entry at zero.
	EXPECT_EQ(d.tx_backlog[1].blob_size, 0u);
	EXPECT_EQ(d.tx_backlog[1].time_received, 0u);

	// %P stands for a 64-digit hash. Difficulty comes last, so dropping it is the case that leaves
	// a trailing comma to remove.
	const std::string fields = R"("major_version":16,"height":5,"prev_id":"%P","seed_hash":"%P","median_weight":1,)"
		R"("already_generated_coins":2,"difficulty":"0x10")";
	// Builds a reply from the fields above: drop removes one member, and extra is appended as it
	// is, so it must start with its own comma.
	auto reply = [&fields](std::string extra, const std::string& drop = "") {
		std::string f = fields;
		// Ends once no placeholder is left; the text put in holds no %P, so the loop can't feed
		// itself.
		for (size_t p; (p = f.find("%P")) != std::string::npos;) f.replace(p, 2, std::string(64, 'a'));
		if (!drop.empty()) {
			const size_t b = f.find("\"" + drop + "\"");
			const size_t e = f.find(',', b);
			f.erase(b, (e == std::string::npos) ? std::string::npos : e - b + 1);
			if (f.back() == ',') f.pop_back();
		}
		return R"({"result":{)" + f + extra + "}}";
	};

	// A missing or bad required member fails the whole reply, while a bad backlog entry is only
	// skipped: of the four listed, the second has a bad id, the third is a number and the fourth
	// has no fee, so one remains. A backlog that isn't an array counts as empty. 4294967296 is
	// 2^32, too large for 32 bits; the original major_version is dropped first so that the name
	// appears once.
	struct Row { std::string body; MinerDataReply expected; size_t backlog; } rows[] = {
		{ "not json", MinerDataReply::Invalid, 0 },
		{ "[]", MinerDataReply::Invalid, 0 },
		{ R"({"error":{}})", MinerDataReply::Invalid, 0 },
		{ reply(""), MinerDataReply::Ok, 0 },
		{ reply("", "prev_id"), MinerDataReply::ParseFailed, 0 },
		{ reply("", "difficulty"), MinerDataReply::ParseFailed, 0 },
		{ reply("", "median_weight"), MinerDataReply::ParseFailed, 0 },
		{ reply(",\"major_version\":4294967296", "major_version"), MinerDataReply::ParseFailed, 0 },
		{ reply(R"(,"tx_backlog":[{"id":")" + std::string(64, 'b') + R"(","weight":1,"fee":2},{"id":"x","weight":1,"fee":2},7,)"
			R"({"id":")" + std::string(64, 'c') + R"(","weight":1}])"), MinerDataReply::Ok, 1 },
		{ reply(R"(,"tx_backlog":{})"), MinerDataReply::Ok, 0 },
	};
	for (const Row& r : rows) {
		MinerData m;
		EXPECT_EQ(read_miner_data_reply(r.body.data(), r.body.size(), m), r.expected) << r.body;
		if (r.expected == MinerDataReply::Ok) {
			EXPECT_EQ(m.tx_backlog.size(), r.backlog) << r.body;
			// The difficulty is a hex string in this reply: "0x10" is 16.
			EXPECT_EQ(m.difficulty, difficulty_type(16, 0));
		}
	}
}

TEST(NodeDaemonRecords, TransactionsMinerDataAndMainChainBlocks)
{
	Params params = node_params();
	quorix node(params);

	TxMempoolData tx;
	tx.id = test::H("35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1");
	tx.blob_size = 1500;
	tx.weight = 2166;
	// The zero fee is what makes this transaction invalid; the same record is accepted below once
	// it has a fee.
	tx.fee = 0;

	auto lines = logged_lines(1, [&] { node.handle_tx(tx); });
	EXPECT_EQ(count_containing(lines, "invalid transaction: tx id = 35c5df8e"), 1u);
	EXPECT_EQ(node.mempool().size(), 0u);

	tx.fee = 2605200000;
	tx.time_received = 77;
	// The first call stores the transaction and the second only logs, so one duplicate line and a
	// mempool of one are expected.
	lines = logged_lines(1, [&] {
		node.handle_tx(tx);
		node.handle_tx(tx);
	});
	EXPECT_EQ(count_containing(lines, "duplicate transaction with id = 35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1, skipped"), 1u);
	EXPECT_EQ(node.mempool().size(), 1u);

	// Miner data: the backlog replaces the mempool; a transaction already held keeps its receive time.
	const std::string real = read_data("get_miner_data_2pool_txs.json");
	MinerData d;
	ASSERT_EQ(read_miner_data_reply(real.data(), real.size(), d), MinerDataReply::Ok);
	// The record is changed by the call: its backlog is taken out and its receive time is set.
	// Anything needed from the backlog must be read before this.
	node.handle_miner_data(d);
	EXPECT_TRUE(d.tx_backlog.empty());
	EXPECT_GT(d.time_received, 0u);
	// The backlog holds two transactions, one of them already in the mempool, so the result is two
	// and not three.
	EXPECT_EQ(node.mempool().size(), 2u);
	// Zero can't be mistaken for the expected 77, so the check also fails if the transaction has
	// gone from the mempool.
	uint64_t kept_time = 0;
	node.mempool().for_each([&](const TxMempoolData& t) {
		if (t.id == tx.id) kept_time = t.time_received;
	});
	EXPECT_EQ(kept_time, 77u);
	EXPECT_EQ(node.get_miner_data().height, 303u);

	// The daemon's transactions are in the template built right after it: the one new to the node too (its backlog
	// entry has no receive time, and it has spread through the network already).
	node.update_block_template();
	{
		const BlockTemplate& tpl = node.block_template();
		// ids refers into the template, so the read lock must be held while it is used; the
		// enclosing block releases it before the node is called again.
		ReadLock lock(tpl.lock());
		const std::vector<hash>& ids = tpl.pool_block().m_transactions;
		// The first entry is left out of the comparison, and the sets make the order of the rest
		// irrelevant.
		EXPECT_EQ(std::set<hash>(ids.begin() + 1, ids.end()),
			(std::set<hash>{ tx.id, test::H("565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea") }));
	}

	// A main-chain block takes its transactions out of the mempool and gets the known id written back.
	ChainMain known;
	known.height = 303;
	known.difficulty = difficulty_type(1, 0);
	known.id = test::H("1ac7f157f0fac7a205145cc1fe0ff057ca0c7993e587a9e487fc3f65ec77b6ce");
	// The two records for height 303 complement each other: this one has the id and difficulty,
	// the announced one has the timestamp and reward. The stored result must combine them.
	node.add_chain_main(known);
	ChainMain announced;
	announced.height = 303;
	announced.timestamp = 1797098309;
	announced.reward = 35169287893412ULL;
	// The last argument lists the block's transactions; removing tx.id takes the mempool from two
	// to one.
	node.handle_chain_main(announced, {}, { tx.id });
	EXPECT_EQ(announced.id, known.id);
	EXPECT_EQ(node.mempool().size(), 1u);
	ChainMain stored;
	ASSERT_TRUE(node.get_chain_main_by_height(303, stored));
	EXPECT_EQ(stored.difficulty, known.difficulty);
	EXPECT_EQ(stored.reward, announced.reward);
}

TEST(NodeDaemonRecords, MedianTimestampOfTheLast60Blocks)
{
	Params params = node_params();
	quorix node(params);
	for (uint64_t h = 1; h <= 59; ++h) {
		ChainMain c;
		c.height = h;
		c.timestamp = 1000 + h;
		// The height in the first byte gives each block its own id; it never exceeds 61 in this
		// test, so it fits.
		c.id.h[0] = static_cast<uint8_t>(h);
		node.add_chain_main(c);
	}
	// With 59 blocks, one short of the window, the median must stay at zero.
	node.recompute_median_timestamp();
	EXPECT_EQ(node.get_miner_data().median_timestamp, 0u) << "fewer than 60 blocks known";

	// Heights 1..61 with timestamps 1001..1061, the 60 highest are 1002..1061: the 31st and 32nd smallest.
	for (uint64_t h = 60; h <= 61; ++h) {
		ChainMain c;
		c.height = h;
		c.timestamp = 1000 + h;
		c.id.h[0] = static_cast<uint8_t>(h);
		node.add_chain_main(c);
	}
	node.recompute_median_timestamp();
	// Integer division rounds down: 2065 / 2 gives 1032. The block at height 1 has fallen out of
	// the window.
	EXPECT_EQ(node.get_miner_data().median_timestamp, (1032u + 1033u) / 2);
}

TEST(NodeDaemonRecords, BlockSubmissionRequests)
{
	Params params = node_params();
	quorix node(params);
	// Every hand-over waits for its own submission, in order: a later one never replaces an earlier one.
	node.submit_block_async(std::vector<uint8_t>{ 1, 2, 3 }, BlockSource::peer());
	node.submit_block_async(std::vector<uint8_t>{ 4, 5 }, BlockSource::peer());
	// Each take removes the oldest waiting submission and returns it. On an empty queue it returns
	// a record whose pending flag is false, so callers must test the flag before using the blob.
	quorix::PendingBlockSubmission p = node.take_pending_block_submission();
	EXPECT_TRUE(p.pending);
	EXPECT_EQ(p.blob, (std::vector<uint8_t>{ 1, 2, 3 }));
	p = node.take_pending_block_submission();
	EXPECT_EQ(p.blob, (std::vector<uint8_t>{ 4, 5 }));
	EXPECT_FALSE(node.take_pending_block_submission().pending);

	// A block's request is built at its hand-over: one of a template the node doesn't have is dropped there.
	node.submit_block_async(5, 6, 7, BlockSource::stratum_client(1));
	// No template has been built in this test, so the template asked for can't be found and
	// nothing may be queued.
	EXPECT_EQ(node.pending_block_count(), 0u);
	EXPECT_FALSE(node.take_pending_block_submission().pending);
}

} // namespace
} // namespace quorix

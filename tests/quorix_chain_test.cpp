// Main-chain announcements on the node: blocks found by the pool (log lines, the found-blocks file, the data API's
// list of found blocks) with the wall clock held still.
#include "quorix.h"

#include "crypto.h"
#include "key_cache.h"
#include "params.h"
#include "pool_block.h"
#include "quorix_api.h"
#include "quorix_main.h"
#include "side_chain.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

constexpr int64_t NOW = 1765000000;
int64_t fixed_wall_clock() { return NOW; }

// The banner as the log shows it after the BLOCK FOUND text.
const char BANNER[] =
	"-----------------------------------------------------------------------------------------------\n"
	"| ######   #        #######   #####   #    #      #######  #######  #     #  #     #  ######  |\n"
	"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  ##    #  #     # |\n"
	"| #     #  #        #     #  #        #  #        #        #     #  #     #  # #   #  #     # |\n"
	"| ######   #        #     #  #        ###         #####    #     #  #     #  #  #  #  #     # |\n"
	"| #     #  #        #     #  #        #  #        #        #     #  #     #  #   # #  #     # |\n"
	"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  #    ##  #     # |\n"
	"| ######   #######  #######   #####   #    #      #        #######   #####   #     #  ######  |\n"
	"-----------------------------------------------------------------------------------------------\n";

std::string joined(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

std::string read_all(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

std::string hex(const hash& h)
{
	char buf[HASH_SIZE * 2 + 1];
	log::Stream s(buf);
	s << h;
	return std::string(buf, HASH_SIZE * 2);
}

// A miner transaction's extra: a transaction public key, then the merge-mining tag whose last 32 bytes are the root.
std::string extra_with_root(const hash& root)
{
	return "01" + std::string(64, 'a') + "0321" + "00" + hex(root);
}

// Runs the default loop until the data-API writer has no file write left.
void settle()
{
	uv_loop_t* loop = uv_default_loop();
	uv_run(loop, UV_RUN_NOWAIT);
	for (int i = 0; (i < 100000) && (loop->active_reqs.count > 0); ++i) {
		uv_run(loop, UV_RUN_ONCE);
	}
}

// Shares made on a small test chain, with real outputs: the node's wallet is wallet 0.
struct Shares
{
	Shares()
	{
		// Wallet 0 mines the first share (paid alone), wallet 1 the second (both paid).
		const std::vector<PoolBlock*> chain = factory.build_chain(2, 2);
		own = *chain[0];
		other_paying_us = *chain[1];

		// Wallet 1 alone in its window: nothing for wallet 0.
		test::ShareFactory::Options opt;
		opt.miner = &lone_factory.wallet(1);
		other_not_paying_us = lone_factory.make_share(nullptr, opt);
	}

	test::TestSideChain side;
	test::ShareFactory factory{ *side.chain, side.host };
	test::TestSideChain lone_side;
	test::ShareFactory lone_factory{ *lone_side.chain, lone_side.host };

	PoolBlock own;
	PoolBlock other_paying_us;
	PoolBlock other_not_paying_us;
};

class FoundBlocks : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		if (!g_keyDerivationCache) {
			create_key_derivation_cache();
		}
		set_wall_clock_override(fixed_wall_clock);
		m_wallet = test::make_test_wallet(0).wallet;
		ASSERT_EQ(mkdir((m_dir.path() + "/api").c_str(), 0700), 0);
	}

	void TearDown() override
	{
		set_wall_clock_override(nullptr);
	}

	Params params(bool data_api) const
	{
		Params p;
		p.m_wallet = m_wallet;
		p.m_walletText = m_wallet.encode();
		p.m_lightMode = true;
		p.set_data_dir(m_dir.path());
		if (data_api) {
			p.m_apiPath = m_dir.path() + "/api/";
		}
		return p;
	}

	// Holds a copy of the share in the node's side chain and announces the main-chain block it solved.
	std::vector<std::string> announce(quorix& node, const PoolBlock& share, uint64_t height)
	{
		node.side_chain().insert_block_for_tests(new PoolBlock(share));
		ChainMain data;
		data.height = height;
		data.timestamp = 1764999990;
		data.reward = 600000000000ULL;
		const std::string extra = extra_with_root(share.m_mergeMiningRoot);
		return logged_lines(2, [&] { node.handle_chain_main(data, extra, {}); });
	}

	static ChainMain record(uint64_t height, uint64_t difficulty, const char* id)
	{
		ChainMain c;
		c.height = height;
		c.difficulty = difficulty_type(difficulty, 0);
		c.id = test::H(id);
		return c;
	}

	test::TempDir m_dir{ "found" };
	Wallet m_wallet;
	static Shares* s_shares;

public:
	static void SetUpTestSuite() { s_shares = new Shares(); }
	static void TearDownTestSuite() { delete s_shares; s_shares = nullptr; }
};

Shares* FoundBlocks::s_shares = nullptr;

const char ID_A[] = "1ac7f157f0fac7a205145cc1fe0ff057ca0c7993e587a9e487fc3f65ec77b6ce";
const char ID_B[] = "df1e2da33e9d1b39a3390059f05886cd1d988e64a3581a27e1aa69ba5cea7871";

TEST_F(FoundBlocks, AnnouncementsFileAndDataApi)
{
	const Shares& s = *s_shares;
	ASSERT_GT(s.own.payout_for_wallet(m_wallet), 0u);
	ASSERT_GT(s.other_paying_us.payout_for_wallet(m_wallet), 0u);
	ASSERT_EQ(s.other_not_paying_us.payout_for_wallet(m_wallet), 0u);

	const Params p = params(true);
	std::vector<FoundBlock> read_back;
	{
		quorix node(p);
		node.add_chain_main(record(3000010, 339000000000ULL, ID_A));
		node.add_chain_main(record(3000011, 340000000000ULL, ID_B));

		const std::string wallet_text = m_wallet.encode();
		const std::string file = m_dir.path() + "/quorix.blocks";

		{
			SCOPED_TRACE("our own share");
			const auto lines = announce(node, s.own, 3000010);
			const std::string text = joined(lines);
		EXPECT_EQ(count_containing(lines, "new main chain block: height = 3000010, id = " + std::string(ID_A) +
			", timestamp = 1764999990, reward = "), 1u) << text;
			EXPECT_NE(text.find("BLOCK FOUND: main chain block at height 3000010 was mined by you\n" + std::string(BANNER)),
				std::string::npos) << text;
			const uint64_t payout = s.own.payout_for_wallet(m_wallet);
			char amount[64];
			log::Stream a(amount);
			a << log::Amount{ payout };
			EXPECT_EQ(count_containing(lines, "Your wallet " + wallet_text + " got a payout of " + a.str() + " in block 3000010"), 1u) << text;
			EXPECT_EQ(read_all(file), "1765000000 3000010 " + std::string(ID_A) + " 339000000000 " +
				std::to_string(s.own.m_cumulativeDifficulty.lo) + "\n");
		}
		{
			SCOPED_TRACE("another miner's share that pays us");
			const auto lines = announce(node, s.other_paying_us, 3000011);
			EXPECT_EQ(count_containing(lines, "BLOCK FOUND: main chain block at height 3000011 was mined by someone else in this quorix"), 1u);
			EXPECT_EQ(count_containing(lines, "got a payout of"), 1u);
		}
		{
			SCOPED_TRACE("no shares of ours in the window, and a height whose difficulty is unknown");
			const auto lines = announce(node, s.other_not_paying_us, 3000012);
			EXPECT_EQ(count_containing(lines, "was mined by someone else in this quorix"), 1u);
			EXPECT_EQ(count_containing(lines, "Your wallet " + wallet_text + " didn't get a payout in block 3000012 because you had no shares in PPLNS window"), 1u);
			EXPECT_EQ(count_containing(lines, "got a payout"), 0u);
		}

		// The unknown difficulty gives no file line; the list has all three, newest first in the data API.
		const std::vector<FoundBlock> found = node.found_blocks();
		ASSERT_EQ(found.size(), 3u);
		EXPECT_TRUE(found[2].block_difficulty.empty());
		EXPECT_TRUE(found[2].id.empty());
		EXPECT_EQ(found[2].total_hashes, s.other_not_paying_us.m_cumulativeDifficulty);

		ASSERT_TRUE(read_found_blocks_file(file, read_back));
		ASSERT_EQ(read_back.size(), 2u);
		for (size_t i = 0; i < 2; ++i) {
			EXPECT_EQ(read_back[i].timestamp, found[i].timestamp);
			EXPECT_EQ(read_back[i].height, found[i].height);
			EXPECT_EQ(read_back[i].id, found[i].id);
			EXPECT_EQ(read_back[i].block_difficulty, found[i].block_difficulty);
			EXPECT_EQ(read_back[i].total_hashes, found[i].total_hashes);
		}

		settle();
		const std::string blocks = read_all(p.m_apiPath + "pool/blocks");
		const std::string expected_first = "[{\"height\":3000012,\"hash\":\"" + std::string(64, '0') + "\",\"difficulty\":0,\"totalHashes\":" +
			std::to_string(s.other_not_paying_us.m_cumulativeDifficulty.lo) + ",\"ts\":1765000000},{\"height\":3000011,\"hash\":\"" + ID_B + "\"";
		EXPECT_EQ(blocks.compare(0, expected_first.size(), expected_first), 0) << blocks;
		EXPECT_NE(blocks.find("{\"height\":3000010,\"hash\":\"" + std::string(ID_A) + "\",\"difficulty\":339000000000,"), std::string::npos) << blocks;
	}

	// The blocks read back at start-up join the list ahead of new ones (the program entry's path).
	const Params p2 = params(true);
	quorix restarted(p2);
	restarted.add_found_blocks(read_back);
	restarted.api_update_block_found(nullptr, nullptr, true);
	EXPECT_EQ(restarted.found_blocks().size(), 2u);
	settle();
	EXPECT_EQ(read_all(p.m_apiPath + "pool/blocks").compare(0, 24, "[{\"height\":3000011,\"hash"), 0);
}

TEST_F(FoundBlocks, WithoutDataApiOnlyTheLogLines)
{
	const Params p = params(false);
	quorix node(p);
	node.add_chain_main(record(3000010, 339000000000ULL, ID_A));
	const auto lines = announce(node, s_shares->own, 3000010);
	EXPECT_EQ(count_containing(lines, "was mined by you"), 1u);
	EXPECT_EQ(count_containing(lines, "got a payout of"), 1u);
	EXPECT_TRUE(node.found_blocks().empty());
	EXPECT_NE(access((m_dir.path() + "/quorix.blocks").c_str(), F_OK), 0);
}

TEST_F(FoundBlocks, ExtraTextsThatCarryNoRoot)
{
	const Params p = params(false);
	quorix node(p);
	const hash root = s_shares->own.m_mergeMiningRoot;
	node.side_chain().insert_block_for_tests(new PoolBlock(s_shares->own));

	std::string upper = hex(root);
	for (char& c : upper) c = static_cast<char>(toupper(c));
	std::string non_hex = hex(root);
	non_hex[10] = 'g';

	const struct { const char* name; std::string extra; bool found; } rows[] = {
		{ "root in upper case", "01" + upper, true },
		{ "exactly 64 characters", hex(root), true },
		{ "one character short", hex(root).substr(1), false },
		{ "a non-hex character", "01" + non_hex, false },
		{ "empty", "", false },
	};
	uint64_t height = 3000010;
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		ChainMain data;
		// A block of its own each: one already reported is not reported again.
		data.height = height++;
		const auto lines = logged_lines(0, [&] { node.handle_chain_main(data, row.extra, {}); });
		EXPECT_EQ(count_containing(lines, "BLOCK FOUND"), row.found ? 1u : 0u);
	}
}

// The daemon publishes a reorg's blocks more than once, and the lower blocks of a reorg arrive with the id the feed
// gave them, not the replaced block's id the node still holds for that height. Each find is announced and recorded
// once, under its own id, whichever way it was reported first: at once (the share was there) or once its share came.
TEST_F(FoundBlocks, AReorgsBlocksPublishedTwiceAreReportedOnceUnderTheirOwnIds)
{
	const Shares& s = *s_shares;
	const Params p = params(true);
	quorix node(p);
	node.add_chain_main(record(3000010, 339000000000ULL, ID_A));
	node.add_chain_main(record(3000011, 340000000000ULL, ID_A));
	const std::string file = m_dir.path() + "/quorix.blocks";

	node.side_chain().insert_block_for_tests(new PoolBlock(s.own));
	ChainMain reorged;
	reorged.height = 3000010;
	reorged.id = test::H(ID_B);
	auto publish = [&](ChainMain data, const PoolBlock& share) {
		return logged_lines(2, [&] { node.handle_chain_main(data, extra_with_root(share.m_mergeMiningRoot), {}); });
	};
	EXPECT_EQ(count_containing(publish(reorged, s.own), "BLOCK FOUND: main chain block at height 3000010"), 1u);
	ChainMain again;
	again.height = 3000010;
	EXPECT_EQ(count_containing(publish(again, s.own), "BLOCK FOUND"), 0u);
	EXPECT_EQ(count_containing(publish(reorged, s.own), "BLOCK FOUND"), 0u);
	ChainMain by_id;
	ASSERT_TRUE(node.get_chain_main_by_hash(test::H(ID_B), by_id));
	EXPECT_EQ(by_id.height, 3000010u);

	// The next block's share is not in the chain yet when the daemon first publishes it.
	ChainMain next;
	next.height = 3000011;
	EXPECT_EQ(count_containing(publish(next, s.other_paying_us), "BLOCK FOUND"), 0u);
	node.side_chain().insert_block_for_tests(new PoolBlock(s.other_paying_us));
	EXPECT_EQ(count_containing(logged_lines(2, [&] { node.side_chain().report_watched_block(); }),
		"BLOCK FOUND: main chain block at height 3000011"), 1u);
	EXPECT_EQ(count_containing(publish(next, s.other_paying_us), "BLOCK FOUND"), 0u);

	const std::vector<FoundBlock> found = node.found_blocks();
	ASSERT_EQ(found.size(), 2u);
	EXPECT_EQ(found[0].id, test::H(ID_B));
	EXPECT_EQ(found[1].id, test::H(ID_A));
	const std::string text = read_all(file);
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
	EXPECT_NE(text.find(" 3000010 " + std::string(ID_B) + " "), std::string::npos) << text;
	settle();
}

TEST_F(FoundBlocks, FileErrorsAreLoggedAndTheBlockIsKept)
{
	const Shares& s = *s_shares;
	const struct { const char* name; std::string target; int error; } rows[] = {
		{ "full disk", "/dev/full", 28 },
		{ "missing directory", m_dir.path() + "/missing/quorix.blocks", 2 },
	};
	for (const auto& row : rows) {
		SCOPED_TRACE(row.name);
		const std::string file = m_dir.path() + "/quorix.blocks";
		unlink(file.c_str());
		ASSERT_EQ(symlink(row.target.c_str(), file.c_str()), 0);

		const Params p = params(true);
		quorix node(p);
		node.add_chain_main(record(3000010, 339000000000ULL, ID_A));
		const auto lines = announce(node, s.own, 3000010);
		EXPECT_EQ(count_containing(lines, "Failed to update " + file + ": error " + std::to_string(row.error)), 1u) << joined(lines);
		EXPECT_EQ(node.found_blocks().size(), 1u);
		settle();
	}
}

} // namespace
} // namespace quorix

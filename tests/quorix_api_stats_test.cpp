// What the node writes into the data API: network "stats", pool "stats", pool "blocks" and root "stats_mod", read
// back from the files the writer produced.
#include "quorix.h"

#include "params.h"
#include "pool_block.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <uv.h>

namespace quorix {
namespace {

// High half of each byte first and lower case, 64 characters in all; the tests compare whole file
// texts, so the letter case counts.
std::string hex(const hash& h)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : h.h) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// Byte 0 equals the tag, so different tags give different ids. The other bytes vary with their
// position, for example 0x5A ^ 13 = 0x57 at index 1, which exposes reordered or cut ids.
hash id_of(uint8_t tag)
{
	hash h;
	for (size_t i = 0; i < HASH_SIZE; ++i) h.h[i] = static_cast<uint8_t>(tag ^ (i * 13));
	return h;
}

// 2^64 + lo, as the files print 128-bit values.
std::string u128_text(uint64_t hi, uint64_t lo)
{
	unsigned __int128 v = (static_cast<unsigned __int128>(hi) << 64) | lo;
	std::string s;
	// Digits come out lowest first and are put in front. The body runs once even for 0, which must
	// print as "0" and not as an empty text.
	do {
		s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
		v /= 10;
	} while (v);
	return s;
}

// The start of stats_mod shared by the expected texts. It ends in a comma because the tests append
// the network and pool parts; the comparison is literal, so key order and spacing matter.
const std::string CONFIG = "{\"config\":{\"ports\":[{\"port\":3333,\"tls\":false}],\"fee\":0,\"minPaymentThreshold\":300000000},";

// Runs a real node object against a temporary folder. A test puts chain state into the node, calls
// the api_update methods, lets settle() finish the writes, and then compares the files. Each test
// gets a new node and folder, so a file that is absent was not written by that test.
class NodeApiStats : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		m_params.m_wallet = test::make_test_wallet(0).wallet;
		m_params.m_lightMode = true;
		m_params.m_apiPath = m_dir.path();
		m_node.reset(new quorix(m_params));
	}

	// Destroys the node while its parameters and the folder still exist.
	void TearDown() override { m_node.reset(); }

	// The miner data's previous id and the main-chain record with that id.
	void set_chain_tip_record(bool known)
	{
		// The miner data describes the block being worked on, 3000001, so its previous id names
		// the record at 3000000. With known set to false that id leads to no record, which is the
		// case the last fixture test needs.
		MinerData d;
		d.major_version = 16;
		d.height = 3000001;
		d.prev_id = m_tipId;
		m_node->set_miner_data(d);
		if (known) {
			ChainMain c;
			c.difficulty = difficulty_type(123456789, 1);
			c.height = 3000000;
			c.timestamp = 1700000000;
			c.reward = 600000000000ULL;
			c.id = m_tipId;
			m_node->add_chain_main(c);
		}
	}

	// Only the id, cumulative difficulty and height are set. They show up as totalHashes and
	// sidechainHeight in pool/stats, and the low 64 bits of the difficulty feed roundHashes.
	void set_side_chain_tip(const difficulty_type& cumulative_difficulty, uint64_t height)
	{
		PoolBlock* b = new PoolBlock();
		b->m_sidechainId = id_of(0x77);
		b->m_cumulativeDifficulty = cumulative_difficulty;
		b->m_sidechainHeight = height;
		m_node->side_chain().insert_block_for_tests(b);
		m_node->side_chain().set_chain_tip_for_tests(b);
	}

	// All values follow from i, so expected texts can be rebuilt from the index: 59 gives height
	// 3000059, difficulty 1059 and 69 total hashes.
	static FoundBlock found(uint64_t i)
	{
		FoundBlock b;
		b.timestamp = 1700000000 + static_cast<int64_t>(i);
		b.height = 3000000 + i;
		b.id = id_of(static_cast<uint8_t>(i));
		b.block_difficulty = difficulty_type(1000 + i, 0);
		b.total_hashes = difficulty_type(10 + i, 0);
		return b;
	}

	void settle()
	{
		uv_loop_t* loop = uv_default_loop();
		// The first pass handles the wake-up that starts the file requests; without it the count
		// could still be 0 and the loop below would end before any write began. The cap of 100000
		// rounds keeps a stuck request from hanging the test forever.
		uv_run(loop, UV_RUN_NOWAIT);
		for (int i = 0; (i < 100000) && (loop->active_reqs.count > 0); ++i) uv_run(loop, UV_RUN_ONCE);
	}

	// The file's text; "-" when there is no file.
	std::string file(const std::string& name)
	{
		// The "-" keeps a missing file apart from one that exists but is empty.
		std::ifstream f(m_dir.file(name));
		if (!f) return "-";
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	// Works out the expected value separately from the node, in 128 bits because the difficulty
	// can exceed 64; the quotient is then cut to its low 64 bits.
	std::string hashrate() const
	{
		const difficulty_type d = m_node->side_chain().difficulty();
		const unsigned __int128 v = (static_cast<unsigned __int128>(d.hi) << 64) | d.lo;
		return std::to_string(static_cast<uint64_t>(v / m_node->side_chain().block_time()));
	}

	std::string window() const { return std::to_string(m_node->side_chain().pplns_window()); }

	test::TempDir m_dir{ "api_stats" };
	Params m_params;
	std::unique_ptr<quorix> m_node;
	const hash m_tipId = id_of(0x5A);
};

TEST_F(NodeApiStats, NoBlockFoundYet)
{
	set_chain_tip_record(true);
	set_side_chain_tip(difficulty_type(5, 1), 4321);
	// 2^64 exactly: the low word is 0, so a writer that dropped the high word would print 0 as the
	// side-chain difficulty.
	m_node->side_chain().set_difficulty_for_tests(difficulty_type(0, 1));

	m_node->api_update_network_stats();
	m_node->api_update_pool_stats();
	m_node->api_update_found_blocks();
	settle();

	EXPECT_EQ(file("network/stats"), "{\"difficulty\":" + u128_text(1, 123456789) + ",\"hash\":\"" + hex(m_tipId) +
		"\",\"height\":3000000,\"reward\":600000000000,\"timestamp\":1700000000}");
	// No P2P server: miners are the side chain's wallets (none); roundHashes is the tip's low 64 bits.
	EXPECT_EQ(file("stats_mod"), CONFIG + "\"network\":{\"height\":3000000},\"pool\":{\"stats\":{\"lastBlockFound\":\"0000\"},"
		"\"blocks\":[\"0000...0000:0\",\"0\"],\"miners\":0,\"hashrate\":" + hashrate() + ",\"roundHashes\":5}}");
	// The fake tip has no PPLNS window below it: the configured window; no template yet: no weight.
	EXPECT_EQ(file("pool/stats"), "{\"pool_list\":[\"pplns\"],\"pool_statistics\":{\"hashRate\":" + hashrate() +
		",\"miners\":0,\"totalHashes\":" + u128_text(1, 5) + ",\"lastBlockFoundTime\":0,\"lastBlockFound\":0,\"totalBlocksFound\":0,"
		"\"pplnsWeight\":0,\"pplnsWindowSize\":" + window() + ",\"sidechainDifficulty\":" + u128_text(1, 0) + ",\"sidechainHeight\":4321}}");
	// Without found blocks the file is still written, as an empty list.
	EXPECT_EQ(file("pool/blocks"), "[]");
}

TEST_F(NodeApiStats, SixtyFoundBlocks)
{
	set_chain_tip_record(true);
	// 2^64 + 3 against the last block's 69 total hashes: the low words wrap.
	set_side_chain_tip(difficulty_type(3, 1), 100);
	for (uint64_t i = 0; i < 60; ++i) m_node->add_found_block(found(i));

	m_node->api_update_pool_stats();
	m_node->api_update_found_blocks();
	settle();

	std::string blocks = "[";
	// Newest first, from 59 down to 9: 51 of the 60 blocks are listed and the nine oldest are left
	// out. The comma is omitted after the last one.
	for (uint64_t i = 59; i >= 9; --i) {
		const FoundBlock b = found(i);
		blocks += "{\"height\":" + std::to_string(b.height) + ",\"hash\":\"" + hex(b.id) + "\",\"difficulty\":" + std::to_string(1000 + i) +
			",\"totalHashes\":" + std::to_string(10 + i) + ",\"ts\":" + std::to_string(b.timestamp) + "}" + (i > 9 ? "," : "");
	}
	blocks += "]";
	EXPECT_EQ(file("pool/blocks"), blocks);

	const FoundBlock last = found(59);
	const std::string id = hex(last.id);
	// The time is in milliseconds here but in seconds in the blocks entry, and the id is cut to
	// its first and last four characters. The round is 2^64 + 3 - 69 = 18446744073709551550, which
	// fits in 64 bits, so subtracting the low words alone gives the right result.
	EXPECT_EQ(file("stats_mod"), CONFIG + "\"network\":{\"height\":3000000},\"pool\":{\"stats\":{\"lastBlockFound\":\"1700000059000\"},"
		"\"blocks\":[\"" + id.substr(0, 4) + "..." + id.substr(60) + ":1700000059\",\"3000059\"],\"miners\":0,\"hashrate\":" + hashrate() +
		",\"roundHashes\":" + std::to_string(3ULL - 69ULL) + "}}");
	const std::string pool = file("pool/stats");
	EXPECT_NE(pool.find(",\"lastBlockFoundTime\":1700000059,\"lastBlockFound\":3000059,\"totalBlocksFound\":60,"), std::string::npos) << pool;
}

// Both parts use one node and depend on their order: the second checks that the stats_mod written
// by the first is left alone.
TEST_F(NodeApiStats, NoChainTipOrUnknownTipRecord)
{
	{
		SCOPED_TRACE("no side-chain tip and no found block: stats_mod with nothing to subtract");
		set_chain_tip_record(true);
		m_node->api_update_pool_stats();
		settle();
		EXPECT_EQ(file("pool/stats"), "{\"pool_list\":[\"pplns\"],\"pool_statistics\":{\"hashRate\":" + hashrate() +
			",\"miners\":0,\"totalHashes\":0,\"lastBlockFoundTime\":0,\"lastBlockFound\":0,\"totalBlocksFound\":0,"
			"\"pplnsWeight\":0,\"pplnsWindowSize\":" + window() + ",\"sidechainDifficulty\":" + u128_text(0, m_node->side_chain().difficulty().lo) +
			",\"sidechainHeight\":0}}");
		// No tip and no found block count as 0 - 0, so a round of 0 is shown.
		const std::string stats_mod = file("stats_mod");
		EXPECT_NE(stats_mod.find("\"roundHashes\":0}}"), std::string::npos) << stats_mod;
	}
	{
		SCOPED_TRACE("no tip, a found block with hashes: no round to show, stats_mod stays as it was");
		const std::string before = file("stats_mod");
		// This block has 11 total hashes and there is no tip to subtract them from. pool/stats is
		// still rewritten, as the new block count below shows.
		m_node->add_found_block(found(1));
		m_node->api_update_pool_stats();
		settle();
		EXPECT_EQ(file("stats_mod"), before);
		EXPECT_NE(file("pool/stats").find("\"totalBlocksFound\":1,"), std::string::npos);
	}
}

TEST_F(NodeApiStats, UnknownTipRecordWritesNeitherNetworkStatsNorStatsMod)
{
	set_chain_tip_record(false);
	m_node->api_update_network_stats();
	m_node->api_update_pool_stats();
	settle();
	EXPECT_EQ(file("network/stats"), "-");
	EXPECT_EQ(file("stats_mod"), "-");
	// pool/stats doesn't depend on the main-chain record, so it appears even though the other two
	// files are held back.
	EXPECT_NE(file("pool/stats"), "-");

	// Nothing at all once the node is stopping.
	set_chain_tip_record(true);
	// The record is known by now, so the missing files below can only come from the stop.
	m_node->stop();
	m_node->api_update_network_stats();
	m_node->api_update_found_blocks();
	settle();
	EXPECT_EQ(file("network/stats"), "-");
	EXPECT_EQ(file("pool/blocks"), "-");
}

TEST(NodeApiHashrate, DifficultyOverBlockTime)
{
	// A block time of 0 gives a rate of 0 instead of a division by zero.
	EXPECT_EQ(quorix::api_hashrate(difficulty_type(1000, 0), 0), 0u);
	EXPECT_EQ(quorix::api_hashrate(difficulty_type(1000, 0), 10), 100u);
	// 2^64 / 30 = 614891469123651720 remainder 16; 2^127 + 7 over 1 keeps the low 64 bits of the quotient.
	EXPECT_EQ(quorix::api_hashrate(difficulty_type(0, 1), 30), 614891469123651720ULL);
	// The high word 1 << 63 stands for 2^127; dropping everything above 64 bits leaves the 7.
	EXPECT_EQ(quorix::api_hashrate(difficulty_type(7, 1ULL << 63), 1), 7u);
}

} // namespace
} // namespace quorix

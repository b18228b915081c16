#include "key_cache.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorix {
namespace {

using test::RawBlock;
using test::add_raw_block;

// One side chain (window 60, block time 10, min_diff 1000) for the whole suite: computing its consensus ID is the
// slow part. Every test builds its own shares with fresh ids, so they don't meet.
class SideChainTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { s_chain = new test::TestSideChain(); }
	static void TearDownTestSuite() { delete s_chain; s_chain = nullptr; }

	SideChain& chain() { return *s_chain->chain; }
	test::TestHost& host() { return s_chain->host; }

	PoolBlock* add(uint64_t height, const PoolBlock* parent, uint64_t timestamp, uint64_t cumulative, std::vector<const PoolBlock*> uncles = {})
	{
		RawBlock r;
		r.height = height;
		r.parent = parent;
		r.timestamp = timestamp;
		r.cumulative_difficulty = difficulty_type(cumulative, 0);
		r.uncles = std::move(uncles);
		return add_raw_block(chain(), r);
	}

	// A parent line of shares at heights 0..n-1 with the given timestamps and cumulative difficulties.
	std::vector<PoolBlock*> line(const std::vector<uint64_t>& timestamps, const std::vector<uint64_t>& cumulative)
	{
		std::vector<PoolBlock*> v;
		for (size_t i = 0; i < timestamps.size(); ++i) {
			v.push_back(add(i, v.empty() ? nullptr : v.back(), timestamps[i], cumulative[i]));
		}
		return v;
	}

	int difficulty(PoolBlock* b, difficulty_type& result, std::vector<DifficultyData>* data = nullptr)
	{
		std::vector<DifficultyData> scratch;
		WriteLock lock(*chain().index_lock());
		return chain().get_difficulty(b, data ? *data : scratch, result);
	}

	static test::TestSideChain* s_chain;
};

test::TestSideChain* SideChainTest::s_chain = nullptr;

TEST_F(SideChainTest, GenesisDifficultyIsMinDiff)
{
	PoolBlock* g = add(0, nullptr, 1000, 1000);
	difficulty_type d;
	std::vector<DifficultyData> data;
	EXPECT_EQ(difficulty(g, d, &data), 0);
	EXPECT_EQ(data.size(), 1u);
	EXPECT_EQ(d, difficulty_type(1000, 0));
	EXPECT_EQ(g->m_nextDifficulty, d);
}

TEST_F(SideChainTest, DifficultyWindowByHand)
{
	// n = 5: nothing trimmed (c = 1, k1 = 0, k2 = 4). Span max(4, 150 - 100) = 50 s, work 15000 - 1000.
	std::vector<PoolBlock*> v = line({ 100, 110, 125, 130, 150 }, { 1000, 3000, 6000, 10000, 15000 });
	difficulty_type d;
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(14000 * 10 / 50, 0));

	// n = 11: c = 2, k1 = 1, k2 = 9, so one early (10) and one late (5000) timestamp fall out. T1 = 1000, T2 = 1100,
	// span max(8, 100) = 100 s; entries inside [T1, T2] are all but those two: work 11700 - 1000 = 10700.
	std::vector<uint64_t> ts, cd;
	for (uint64_t i = 0; i < 11; ++i) {
		ts.push_back(1000 + 10 * i);
		cd.push_back(1000 * (i + 1) + i * i * 7);
	}
	ts[3] = 5000;
	ts[7] = 10;
	v = line(ts, cd);
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(1070, 0));

	// With n = 10 nothing is trimmed: the 10 s outlier is the lower bound and the span is 1090 - 10 = 1080 s.
	ts.resize(10);
	cd.resize(10);
	ts[3] = 1030;
	for (uint64_t& c : cd) {
		c *= 100;
	}
	v = line(ts, cd);
	EXPECT_EQ(difficulty(v.back(), d), 0);
	// Work between 10 (block 7) and 1090 (block 9): every entry, 1056700 - 100000.
	EXPECT_EQ(d, difficulty_type((1056700 - 100000) * 10 / 1080, 0));
	EXPECT_EQ(d, difficulty_type(8858, 0));
}

TEST_F(SideChainTest, DifficultyEqualAndBackwardTimestamps)
{
	// All equal: span = k2 - k1 = 4 positions, work of the whole window.
	std::vector<PoolBlock*> v = line({ 500, 500, 500, 500, 500 }, { 1000, 201000, 401000, 601000, 801000 });
	difficulty_type d;
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(800000 * 10 / 4, 0));

	// Running backwards: only the order statistics matter.
	v = line({ 150, 130, 125, 110, 100 }, { 1000, 3000, 6000, 10000, 15000 });
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(14000 * 10 / 50, 0));

	// Span shorter than the number of positions: one second per position. 5 entries within 2 s: span 4.
	v = line({ 100, 101, 101, 102, 102 }, { 1000, 2000, 3000, 4000, 5000 });
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(4000 * 10 / 4, 0));

	// No work between the bounds: the floor.
	v = line({ 100, 200 }, { 5000, 5000 });
	EXPECT_EQ(difficulty(v.back(), d), 0);
	EXPECT_EQ(d, difficulty_type(1000, 0));
}

TEST_F(SideChainTest, DifficultyUnclesAtTheWindowEdge)
{
	// Window 60. The share at height 2 names an uncle at height 1.
	const uint64_t window = chain().pplns_window();
	ASSERT_EQ(window, 60u);

	PoolBlock* g = add(0, nullptr, 1000, 1000);
	PoolBlock* p1 = add(1, g, 1010, 2000);
	PoolBlock* u1 = add(1, g, 1011, 2000);
	std::vector<PoolBlock*> v{ g, p1 };
	v.push_back(add(2, p1, 1020, 4000, { u1 }));
	for (uint64_t h = 3; h <= window + 1; ++h) {
		v.push_back(add(h, v.back(), 1000 + 10 * h, 1000 * (h + 2)));
	}

	// From height 60 the walk covers heights 60..1 (60 blocks) plus the uncle (60 - 1 < 60).
	std::vector<DifficultyData> data;
	difficulty_type d;
	EXPECT_EQ(difficulty(v[window], d, &data), 0);
	EXPECT_EQ(data.size(), window + 1);

	// From height 61 the uncle lies exactly 60 below: left out.
	EXPECT_EQ(difficulty(v[window + 1], d, &data), 0);
	EXPECT_EQ(data.size(), window);
}

TEST_F(SideChainTest, DifficultyMissingBlocksAndTimestampSpan)
{
	difficulty_type d(7, 7);

	// Unknown parent: code 1, cache stays empty.
	RawBlock orphan;
	orphan.height = 5;
	orphan.timestamp = 1000;
	orphan.cumulative_difficulty = difficulty_type(5000, 0);
	PoolBlock dangling;
	dangling.m_sidechainId = test::unique_test_id();
	orphan.parent = &dangling;
	PoolBlock* o = add_raw_block(chain(), orphan);
	EXPECT_EQ(difficulty(o, d), 1);
	EXPECT_TRUE(o->m_nextDifficulty.empty());

	// Unknown uncle: code 1.
	PoolBlock* g = add(0, nullptr, 1000, 1000);
	PoolBlock* b = add(1, g, 1010, 3000, { &dangling });
	EXPECT_EQ(difficulty(b, d), 1);
	EXPECT_TRUE(b->m_nextDifficulty.empty());

	// A cached value is returned without walking, even when the window can't be walked any more.
	o->m_nextDifficulty = difficulty_type(123456, 0);
	EXPECT_EQ(difficulty(o, d), 0);
	EXPECT_EQ(d, difficulty_type(123456, 0));

	// Offsets must fit 32 bits: 2^32 - 1 seconds is fine, 2^32 is code 2.
	std::vector<PoolBlock*> v = line({ 1000, 1000 + 0xFFFFFFFFULL }, { 1000, 2000 });
	EXPECT_EQ(difficulty(v.back(), d), 0);
	v = line({ 1000, 1000 + 0x100000000ULL }, { 1000, 2000 });
	EXPECT_EQ(difficulty(v.back(), d), 2);
	EXPECT_TRUE(v.back()->m_nextDifficulty.empty());
}

TEST_F(SideChainTest, SeenShareFilter)
{
	PoolBlock b;
	b.m_sidechainId = test::unique_test_id();
	b.m_nonce = 1;
	b.m_extraNonce = 2;

	static std::atomic<int64_t> now{ 0 };
	set_steady_clock_override([]() -> int64_t { return now.load() * 1000000; });
	now = 1000;
	EXPECT_FALSE(chain().register_incoming(b));
	EXPECT_TRUE(chain().register_incoming(b));

	// Same id, other extra nonce or nonce: another key.
	PoolBlock c = b;
	c.m_extraNonce = 3;
	EXPECT_FALSE(chain().register_incoming(c));
	c.m_nonce = 9;
	EXPECT_FALSE(chain().register_incoming(c));

	chain().unregister_incoming(b);
	EXPECT_FALSE(chain().register_incoming(b));

	// 599 seconds later it is still there; at 600 the next expiry removes it. Without an expiry it stays.
	now = 1599;
	chain().expire_incoming();
	EXPECT_TRUE(chain().register_incoming(b));
	now = 5000;
	EXPECT_TRUE(chain().register_incoming(b));
	chain().expire_incoming();
	EXPECT_FALSE(chain().register_incoming(b));
	set_steady_clock_override(nullptr);

	// Key layout: id, nonce and extra nonce little-endian.
	const SideChain::IncomingKey k = SideChain::incoming_key(c);
	EXPECT_EQ(memcmp(k.data, c.m_sidechainId.h, HASH_SIZE), 0);
	const uint8_t tail[8] = { 9, 0, 0, 0, 3, 0, 0, 0 };
	EXPECT_EQ(memcmp(k.data + HASH_SIZE, tail, 8), 0);
}

TEST_F(SideChainTest, FarBehindTheTipIsDropped)
{
	// Tip at height 5000 with a window of 60: heights below 5000 - 120 = 4880 with less work are dropped.
	RawBlock t;
	t.height = 5000;
	t.cumulative_difficulty = difficulty_type(1000000, 0);
	PoolBlock* tip = add_raw_block(chain(), t);
	chain().set_chain_tip_for_tests(tip);

	PoolBlock b;
	b.m_cumulativeDifficulty = difficulty_type(999999, 0);
	b.m_sidechainHeight = 4879;
	b.m_sidechainId = test::unique_test_id();
	EXPECT_TRUE(chain().register_incoming(b));
	// It was not registered: without the tip it is new.
	chain().set_chain_tip_for_tests(nullptr);
	EXPECT_FALSE(chain().register_incoming(b));
	chain().set_chain_tip_for_tests(tip);

	b.m_sidechainId = test::unique_test_id();
	b.m_sidechainHeight = 4880;
	EXPECT_FALSE(chain().register_incoming(b));

	// More work than the tip: kept even when far behind.
	b.m_sidechainId = test::unique_test_id();
	b.m_sidechainHeight = 10;
	b.m_cumulativeDifficulty = difficulty_type(1000001, 0);
	EXPECT_FALSE(chain().register_incoming(b));

	chain().set_chain_tip_for_tests(nullptr);
}

TEST_F(SideChainTest, Lookups)
{
	EXPECT_EQ(chain().block_by_id(test::unique_test_id()), nullptr);
	PoolBlock* g = add(0, nullptr, 1000, 1000);
	EXPECT_EQ(chain().block_by_id(g->m_sidechainId), g);

	difficulty_type d;
	EXPECT_FALSE(chain().get_cached_next_difficulty(g->m_sidechainId, d));
	g->m_nextDifficulty = difficulty_type(5, 0);
	EXPECT_TRUE(chain().get_cached_next_difficulty(g->m_sidechainId, d));
	EXPECT_EQ(d, difficulty_type(5, 0));

	EXPECT_TRUE(chain().recent_onion_keys().empty());
	EXPECT_TRUE(chain().recent_i2p_keys().empty());
}

// Shares with real outputs, made by the share factory.
class SideChainOutputsTest : public SideChainTest
{
};

TEST_F(SideChainOutputsTest, TipRewardShare)
{
	test::ShareFactory f(chain(), host());
	test::ShareFactory::Options opt;
	opt.miner = &f.wallet(100);
	PoolBlock* g = f.insert(f.make_share(nullptr, opt));

	chain().set_chain_tip_for_tests(nullptr);
	EXPECT_EQ(chain().tip_reward_share(f.wallet(100).wallet), 0.0);

	chain().set_chain_tip_for_tests(g);
	ASSERT_EQ(g->m_outputAmounts.size(), 1u);
	EXPECT_EQ(chain().tip_reward_share(f.wallet(100).wallet), 1.0);
	EXPECT_EQ(chain().tip_reward_share(f.wallet(101).wallet), 0.0);

	// Two wallets: each gets its part of the reward.
	opt.miner = &f.wallet(101);
	PoolBlock* b = f.insert(f.make_share(g, opt));
	chain().set_chain_tip_for_tests(b);
	ASSERT_EQ(b->m_outputAmounts.size(), 2u);
	const double s100 = chain().tip_reward_share(f.wallet(100).wallet);
	const double s101 = chain().tip_reward_share(f.wallet(101).wallet);
	EXPECT_GT(s100, 0.0);
	EXPECT_GT(s101, 0.0);
	EXPECT_DOUBLE_EQ(s100 + s101, 1.0);

	// The same through the key cache.
	create_key_derivation_cache();
	EXPECT_EQ(chain().tip_reward_share(f.wallet(100).wallet), s100);
	EXPECT_EQ(chain().tip_reward_share(f.wallet(101).wallet), s101);
	EXPECT_EQ(chain().tip_reward_share(f.wallet(102).wallet), 0.0);
	destroy_key_derivation_cache();
	chain().set_chain_tip_for_tests(nullptr);
}

TEST_F(SideChainOutputsTest, RebuiltBlobEqualsFullForm)
{
	test::ShareFactory f(chain(), host());
	f.m_startMainchainHeight = 3100000;
	std::vector<PoolBlock*> v = f.build_chain(12, 4);

	// Directly, then through the key cache's batches (twice: computed, then from the cache).
	for (int pass = 0; pass < 3; ++pass)
	for (size_t wallets : { 1, 5 }) {
		if (pass == 1 && wallets == 1) {
			create_key_derivation_cache();
		}
		test::ShareFactory::Options opt;
		opt.miner = &f.wallet(static_cast<uint32_t>(wallets == 1 ? 0 : 7));
		opt.total_reward = 612345678901ULL;
		PoolBlock share = wallets == 1 ? f.make_share(nullptr, opt) : f.make_share(v.back(), opt);

		size_t offset = 0, size = 0;
		const std::vector<uint8_t> full = share.serialize_main_part(nullptr, nullptr, &offset, &size);
		const std::vector<uint8_t> expected(full.begin() + offset, full.begin() + offset + size);

		// As the reader hands it over: outputs gone, the id from the pruned form.
		PoolBlock pruned = share;
		pruned.m_outputKeys.clear();
		pruned.m_outputAmounts.clear();

		std::vector<uint8_t> blob;
		ASSERT_TRUE(chain().get_outputs_blob(&pruned, opt.total_reward, blob));
		EXPECT_EQ(blob, expected);
		EXPECT_EQ(pruned.m_outputKeys, share.m_outputKeys);
		EXPECT_EQ(pruned.m_outputAmounts, share.m_outputAmounts);
		EXPECT_EQ(pruned.m_outputKeys.size(), wallets);
		EXPECT_EQ(chain().tip_reward_share(f.wallet(0).wallet), 0.0);
	}
	destroy_key_derivation_cache();
}

TEST_F(SideChainOutputsTest, HeldShareIsRebuiltByCopying)
{
	test::ShareFactory f(chain(), host());
	f.m_startMainchainHeight = 3200000;
	std::vector<PoolBlock*> v = f.build_chain(3, 2);
	const PoolBlock* held = v.back();

	PoolBlock pruned = *held;
	pruned.m_outputKeys.clear();
	pruned.m_outputAmounts.clear();
	// Its window can't be computed any more (the parent link is broken), but the held copy is enough.
	pruned.m_parent = test::unique_test_id();

	uint64_t total = 0;
	for (uint64_t a : held->m_outputAmounts) {
		total += a & 0x00FFFFFFFFFFFFFFULL;
	}

	size_t offset = 0, size = 0;
	const std::vector<uint8_t> full = held->serialize_main_part(nullptr, nullptr, &offset, &size);

	std::vector<uint8_t> blob;
	EXPECT_TRUE(chain().get_outputs_blob(&pruned, total, blob));
	EXPECT_EQ(blob, std::vector<uint8_t>(full.begin() + offset, full.begin() + offset + size));
	EXPECT_EQ(pruned.m_outputKeys, held->m_outputKeys);

	// A different total reward fails.
	EXPECT_FALSE(chain().get_outputs_blob(&pruned, total + 1, blob));

	// Without the id it has to compute the window, which fails on the broken link.
	pruned.m_sidechainId = hash();
	EXPECT_FALSE(chain().get_outputs_blob(&pruned, total, blob));
}

} // namespace
} // namespace quorix

namespace quorix {
namespace {

TEST(NodeSeam, MainChainRecordsAndMinerData)
{
	Params params;
	params.m_wallet = test::make_test_wallet(0).wallet;
	params.m_nano = true;
	quorix node(params);

	EXPECT_EQ(node.side_chain().name(), "kavinth-nano");
	EXPECT_NE(g_backgroundJobTracker, nullptr);
	// 2160 shares x 30 s x 4 / 120 s per Monero block.
	EXPECT_EQ(node.main_chain_records_to_keep(), 2160u);

	for (uint64_t h = 1; h <= 2200; ++h) {
		ChainMain c;
		c.height = h;
		c.difficulty = difficulty_type(h * 1000, 0);
		c.id.h[0] = static_cast<uint8_t>(h);
		c.id.h[1] = static_cast<uint8_t>(h >> 8);
		node.add_chain_main(c);
	}

	ChainMain c;
	EXPECT_FALSE(node.get_chain_main_by_height(40, c));
	ASSERT_TRUE(node.get_chain_main_by_height(41, c));
	EXPECT_EQ(c.difficulty, difficulty_type(41000, 0));
	hash id;
	id.h[0] = 2200 & 0xFF;
	id.h[1] = 2200 >> 8;
	ASSERT_TRUE(node.get_chain_main_by_hash(id, c));
	EXPECT_EQ(c.height, 2200u);
	id.h[0] = 40;
	id.h[1] = 0;
	EXPECT_FALSE(node.get_chain_main_by_hash(id, c));

	// Past the kept range, the records at the RandomX seed heights stay: shares still need them.
	for (uint64_t h = 2201; h <= 7000; ++h) {
		ChainMain r;
		r.height = h;
		r.difficulty = difficulty_type(h * 1000, 0);
		r.id.h[0] = static_cast<uint8_t>(h);
		r.id.h[1] = static_cast<uint8_t>(h >> 8);
		node.add_chain_main(r);
	}
	// Next height 7001: seed heights 6144 and 4096 (the seed height of 7001 - 2160 is 4096); 2048 is gone.
	EXPECT_TRUE(node.get_chain_main_by_height(6144, c));
	EXPECT_TRUE(node.get_chain_main_by_height(4096, c));
	EXPECT_FALSE(node.get_chain_main_by_height(2048, c));
	EXPECT_FALSE(node.get_chain_main_by_height(4097, c));
	EXPECT_FALSE(node.get_chain_main_by_height(4840, c));
	EXPECT_TRUE(node.get_chain_main_by_height(4841, c));

	MinerData m;
	m.height = 3000001;
	m.difficulty = difficulty_type(5, 0);
	node.set_miner_data(m);
	EXPECT_EQ(node.get_miner_data().height, 3000001u);
}

} // namespace
} // namespace quorix

namespace quorix {
namespace {

class ShareFactoryTest : public SideChainTest
{
};

TEST_F(ShareFactoryTest, SharesPassTheReaderInFullAndPrunedForm)
{
	test::ShareFactory f(chain(), host());
	f.m_startMainchainHeight = 3300000;
	std::vector<PoolBlock*> v = f.build_chain(6, 3);

	test::ShareFactory::Options opt;
	opt.miner = &f.wallet(9);
	opt.nonce = 0x12345678;
	opt.extra_nonce = 77;
	opt.total_reward = 700000000001ULL;
	const PoolBlock share = f.make_share(v.back(), opt);
	ASSERT_EQ(share.m_outputAmounts.size(), 4u);

	size_t offset = 0, size = 0;
	const std::vector<uint8_t> main_part = share.serialize_main_part(nullptr, nullptr, &offset, &size);
	const std::vector<uint8_t> side_part = share.serialize_side_part();

	std::vector<uint8_t> full = main_part;
	full.insert(full.end(), side_part.begin(), side_part.end());

	PoolBlock parsed;
	ASSERT_EQ(parsed.deserialize(full.data(), full.size(), chain(), false, false), 0u);
	EXPECT_EQ(parsed.m_sidechainId, share.m_sidechainId);
	EXPECT_EQ(parsed.m_txSecretKey, share.m_txSecretKey);

	// Pruned: the outputs are replaced by their total, their length and the id, and rebuilt from the window.
	std::vector<uint8_t> pruned(main_part.begin(), main_part.begin() + offset);
	pruned.push_back(0);
	write_varint(opt.total_reward, pruned);
	write_varint(size, pruned);
	pruned.insert(pruned.end(), share.m_sidechainId.h, share.m_sidechainId.h + HASH_SIZE);
	pruned.insert(pruned.end(), main_part.begin() + offset + size, main_part.end());
	pruned.insert(pruned.end(), side_part.begin(), side_part.end());

	PoolBlock parsed_pruned;
	ASSERT_EQ(parsed_pruned.deserialize(pruned.data(), pruned.size(), chain(), false, true), 0u);
	EXPECT_EQ(parsed_pruned.m_sidechainId, share.m_sidechainId);
	EXPECT_EQ(parsed_pruned.m_outputKeys, share.m_outputKeys);
	EXPECT_EQ(parsed_pruned.m_outputAmounts, share.m_outputAmounts);

	// Every share of the chain reads back to its own id, and a child declares its parent's next difficulty.
	for (size_t i = 0; i < v.size(); ++i) {
		std::vector<uint8_t> b = v[i]->serialize_main_part();
		const std::vector<uint8_t> s = v[i]->serialize_side_part();
		b.insert(b.end(), s.begin(), s.end());
		PoolBlock p;
		ASSERT_EQ(p.deserialize(b.data(), b.size(), chain(), false, false), 0u) << i;
		EXPECT_EQ(p.m_sidechainId, v[i]->m_sidechainId);
		if (i > 0) {
			EXPECT_EQ(v[i]->m_difficulty, v[i - 1]->m_nextDifficulty);
			EXPECT_EQ(v[i]->m_cumulativeDifficulty, v[i - 1]->m_cumulativeDifficulty + v[i]->m_difficulty);
		}
	}

	// An uncle: a sibling of v[4], named by a share on v[5]. Its wallet is paid, and the share still reads back.
	test::ShareFactory::Options sib;
	sib.miner = &f.wallet(11);
	sib.extra_nonce = 5;
	PoolBlock* uncle = f.insert(f.make_share(v[3], sib));
	ASSERT_EQ(uncle->m_sidechainHeight, v[4]->m_sidechainHeight);

	test::ShareFactory::Options nephew;
	nephew.miner = &f.wallet(0);
	nephew.uncles = { uncle };
	const PoolBlock n = f.make_share(v[5], nephew);
	EXPECT_EQ(n.m_uncles, std::vector<hash>{ uncle->m_sidechainId });
	EXPECT_EQ(n.m_cumulativeDifficulty, v[5]->m_cumulativeDifficulty + n.m_difficulty + uncle->m_difficulty);
	EXPECT_EQ(n.m_outputAmounts.size(), 4u);
	std::vector<uint8_t> b = n.serialize_main_part();
	const std::vector<uint8_t> sp = n.serialize_side_part();
	b.insert(b.end(), sp.begin(), sp.end());
	PoolBlock p;
	ASSERT_EQ(p.deserialize(b.data(), b.size(), chain(), false, false), 0u);
	EXPECT_EQ(p.m_sidechainId, n.m_sidechainId);
}

} // namespace
} // namespace quorix

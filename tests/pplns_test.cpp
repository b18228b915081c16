/*
 * Checks the reward path in stages: walking back from a tip block to collect one weight per
 * wallet, ordering and shuffling the entries, and splitting a reward over them. The walk runs on
 * small hand-built chains inside one shared test chain; a test starts from its own genesis block,
 * so blocks of other tests stay out of its walk. The main-chain difficulty record is shared too
 * and caps the window, so SetUp restores it before each test. The order, shuffle and split tests
 * need no chain and call the free functions directly.
 */
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

namespace quorix {
namespace {

using test::RawBlock;
using test::add_raw_block;

constexpr uint64_t MAINCHAIN_HEIGHT = 3000000;
// 3000000 - 65 = 2999935, rounded down to a multiple of 2048, gives 2998272. The difficulty record
// has to sit at exactly this height, or get_shares finds none and fails.
constexpr uint64_t SEED_HEIGHT = (MAINCHAIN_HEIGHT - 65) & ~static_cast<uint64_t>(2047);

// Window 60, uncle penalty 20, one chain for the suite (its consensus ID is the slow part).
class PplnsTest : public ::testing::Test
{
protected:
	// The difficulty-limit test needs all eight wallets, one per block. The vector is filled
	// before the first test and doesn't grow afterwards, so the wallet addresses handed to
	// RawBlock stay valid.
	static void SetUpTestSuite()
	{
		s_chain = new test::TestSideChain();
		for (uint32_t i = 0; i < 8; ++i) {
			s_wallets.push_back(test::make_test_wallet(1000 + i).wallet);
		}
	}
	static void TearDownTestSuite() { delete s_chain; s_chain = nullptr; s_wallets.clear(); }

	// A limit of 2 x 1000000000 is out of reach for the small test weights, so it matters only
	// where a test lowers it. Without this reset, a limit set by one test would carry over to the
	// next.
	void SetUp() override { set_mainchain_difficulty(1000000000); }

	SideChain& chain() { return *s_chain->chain; }

	// A second call replaces the record. It also changes the limit for blocks added before,
	// because get_shares reads the record when it is called.
	void set_mainchain_difficulty(uint64_t d) { s_chain->host.add_chain_main(SEED_HEIGHT, difficulty_type(d, 0)); }

	// UINT64_MAX as the height means one above the parent, or 0 without a parent. The cumulative
	// difficulty is just the block's own, not a sum over its ancestors, so a test that compares
	// whole chains can't rely on it.
	PoolBlock* add(const PoolBlock* parent, uint64_t difficulty, const Wallet& w, std::vector<const PoolBlock*> uncles = {}, uint64_t height = UINT64_MAX)
	{
		RawBlock r;
		r.height = (height != UINT64_MAX) ? height : (parent ? parent->m_sidechainHeight + 1 : 0);
		r.parent = parent;
		r.difficulty = difficulty_type(difficulty, 0);
		r.cumulative_difficulty = difficulty_type(difficulty, 0);
		r.uncles = std::move(uncles);
		r.wallet = &w;
		r.mainchain_height = MAINCHAIN_HEIGHT;
		return add_raw_block(chain(), r);
	}

	// The index lock is held for this call only. The entries carry wallet pointers that the tests
	// follow after it is released, so those wallets must stay alive while a result is in use.
	bool shares(const PoolBlock* tip, std::vector<PplnsShare>& out, uint64_t* bottom = nullptr)
	{
		ReadLock lock(*chain().index_lock());
		return chain().get_shares(tip, out, bottom);
	}

	// Wallets are compared by value, and the first match wins. An unlisted wallet gives a zero
	// weight, so comparing with difficulty_type() is how the tests check that a wallet was left
	// out.
	static difficulty_type weight_of(const std::vector<PplnsShare>& v, const Wallet& w)
	{
		for (const PplnsShare& s : v) {
			if (*s.m_wallet == w) {
				return s.m_weight;
			}
		}
		return difficulty_type();
	}

	static test::TestSideChain* s_chain;
	static std::vector<Wallet> s_wallets;
};

test::TestSideChain* PplnsTest::s_chain = nullptr;
std::vector<Wallet> PplnsTest::s_wallets;

TEST_F(PplnsTest, GenesisShare)
{
	// No parent: limit 0, no main-chain lookup, one entry, bottom height 0.
	RawBlock r;
	r.difficulty = difficulty_type(1000, 0);
	r.cumulative_difficulty = r.difficulty;
	r.wallet = &s_wallets[0];
	// The seed height for 12345 would be 10240, where no test here adds a record, so a lookup
	// would make the call fail.
	r.mainchain_height = 12345;
	PoolBlock* g = add_raw_block(chain(), r);

	std::vector<PplnsShare> v;
	// Starts at a value the walk can't produce here, so the 0 expected below must have been
	// written by the call.
	uint64_t bottom = 99;
	ASSERT_TRUE(shares(g, v, &bottom));
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].m_weight, difficulty_type(1000, 0));
	EXPECT_EQ(*v[0].m_wallet, s_wallets[0]);
	EXPECT_EQ(bottom, 0u);
}

TEST_F(PplnsTest, EqualWalletsMergeAndViewKeyCounts)
{
	// Same spend key as wallet 0, view key of wallet 1: a wallet of its own.
	Wallet mixed;
	ASSERT_TRUE(mixed.assign(s_wallets[0].spend_public_key(), s_wallets[1].view_public_key(), NetworkType::Mainnet));

	PoolBlock* g = add(nullptr, 1000, s_wallets[0]);
	PoolBlock* b1 = add(g, 2000, s_wallets[1]);
	PoolBlock* b2 = add(b1, 3000, s_wallets[0]);
	PoolBlock* b3 = add(b2, 4000, mixed);

	std::vector<PplnsShare> v;
	uint64_t bottom = 99;
	ASSERT_TRUE(shares(b3, v, &bottom));
	EXPECT_EQ(bottom, 0u);
	ASSERT_EQ(v.size(), 3u);
	// Wallet 0 gets 1000 + 3000 from two blocks that aren't neighbours. If only spend keys were
	// compared, the 4000 of the mixed wallet would land here too, giving 8000 and two entries
	// instead of three.
	EXPECT_EQ(weight_of(v, s_wallets[0]), difficulty_type(4000, 0));
	EXPECT_EQ(weight_of(v, s_wallets[1]), difficulty_type(2000, 0));
	EXPECT_EQ(weight_of(v, mixed), difficulty_type(4000, 0));
}

TEST_F(PplnsTest, UnclesPenaltyAndOverLimitRule)
{
	// Limit 2 x 200 = 400. The big uncle (weight 1000 - 200 = 800) does not fit and is left out with its penalty;
	// the later, smaller one (100 - 20 = 80) fits and its penalty of 20 goes to the including block.
	set_mainchain_difficulty(200);
	PoolBlock* g = add(nullptr, 100, s_wallets[0]);
	PoolBlock* p1 = add(g, 100, s_wallets[1]);
	PoolBlock* big = add(g, 1000, s_wallets[2], {}, 1);
	PoolBlock* small = add(g, 100, s_wallets[3], {}, 1);
	PoolBlock* b2 = add(p1, 100, s_wallets[4], { big, small });

	std::vector<PplnsShare> v;
	uint64_t bottom = 99;
	// From the top: 100 for b2, 20 penalty and 80 for the small uncle make 200, then p1 and the
	// genesis bring it to exactly 400. That is not above the limit, so the walk still reaches
	// height 0.
	ASSERT_TRUE(shares(b2, v, &bottom));
	EXPECT_EQ(v.size(), 4u);
	// 100 + 20. Crediting the penalty of the rejected big uncle as well would give 320.
	EXPECT_EQ(weight_of(v, s_wallets[4]), difficulty_type(120, 0));
	EXPECT_EQ(weight_of(v, s_wallets[3]), difficulty_type(80, 0));
	EXPECT_EQ(weight_of(v, s_wallets[2]), difficulty_type());
	EXPECT_EQ(weight_of(v, s_wallets[1]), difficulty_type(100, 0));
	EXPECT_EQ(weight_of(v, s_wallets[0]), difficulty_type(100, 0));
	EXPECT_EQ(bottom, 0u);

	// Penalty rounding: 20% of 99 is 19 (rounded down), the uncle keeps 80.
	set_mainchain_difficulty(1000000000);
	PoolBlock* odd = add(g, 99, s_wallets[5], {}, 1);
	PoolBlock* b3 = add(p1, 100, s_wallets[6], { odd });
	ASSERT_TRUE(shares(b3, v));
	EXPECT_EQ(weight_of(v, s_wallets[5]), difficulty_type(80, 0));
	EXPECT_EQ(weight_of(v, s_wallets[6]), difficulty_type(119, 0));
}

TEST_F(PplnsTest, TwiceMainchainDifficultyEndsTheWindow)
{
	// Limit 400; blocks of 100 from the top: 100, 200, 300, 400 (not above), 500 (above: counted, then stop).
	PoolBlock* b = add(nullptr, 100, s_wallets[0]);
	for (int i = 1; i < 8; ++i) {
		b = add(b, 100, s_wallets[i]);
	}
	// Lowered after the blocks were added, which is enough because the limit is looked up per
	// call. Unlike an uncle, the chain block that crosses the limit is still counted in full.
	set_mainchain_difficulty(200);

	std::vector<PplnsShare> v;
	uint64_t bottom = 0;
	ASSERT_TRUE(shares(b, v, &bottom));
	EXPECT_EQ(v.size(), 5u);
	// The tip is at height 7, so the five counted blocks are heights 7 down to 3.
	EXPECT_EQ(bottom, 3u);
	EXPECT_EQ(weight_of(v, s_wallets[3]), difficulty_type(100, 0));
	EXPECT_EQ(weight_of(v, s_wallets[2]), difficulty_type());
}

TEST_F(PplnsTest, FullWindowCountsExactlyPplnsWindowBlocks)
{
	PoolBlock* b = add(nullptr, 1000, s_wallets[0]);
	for (int i = 1; i < 70; ++i) {
		b = add(b, 1000, s_wallets[i % 2]);
	}
	ASSERT_EQ(b->m_sidechainHeight, 69u);

	std::vector<PplnsShare> v;
	uint64_t bottom = 0;
	ASSERT_TRUE(shares(b, v, &bottom));
	// From the tip at 69, 60 blocks reach down to height 10. Half of them have even heights
	// (wallet 0) and half odd ones (wallet 1), hence 30 x 1000 each.
	EXPECT_EQ(bottom, 10u);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(weight_of(v, s_wallets[0]), difficulty_type(30000, 0));
	EXPECT_EQ(weight_of(v, s_wallets[1]), difficulty_type(30000, 0));

	// Same chain, same answer.
	std::vector<PplnsShare> again;
	ASSERT_TRUE(shares(b, again));
	ASSERT_EQ(again.size(), v.size());
	for (size_t i = 0; i < v.size(); ++i) {
		// Compares the pointers, not the wallets behind them, so both the order and the chosen
		// wallet object must repeat.
		EXPECT_EQ(again[i].m_wallet, v[i].m_wallet);
		EXPECT_EQ(again[i].m_weight, v[i].m_weight);
	}
}

TEST_F(PplnsTest, SeedHeightLookup)
{
	struct Case { uint64_t mainchain_height; uint64_t seed_height; };
	// The edges of the seed formula: 2112 - 65 = 2047 rounds down to 0, while 2113 - 65 = 2048 is
	// a multiple itself. 64 is below the offset of 65 and must give 0 instead of wrapping around.
	const Case cases[] = { { 64, 0 }, { 65, 0 }, { 2112, 0 }, { 2113, 2048 }, { 4160, 2048 }, { 4161, 4096 } };

	PoolBlock* g = add(nullptr, 1000, s_wallets[0]);
	for (const Case& c : cases) {
		RawBlock r;
		r.height = 1;
		r.parent = g;
		r.difficulty = difficulty_type(1000, 0);
		r.wallet = &s_wallets[1];
		// The genesis block has main-chain height 3000000, whose record SetUp filled. The failure
		// expected first therefore also shows that the tip's own height picks the record.
		r.mainchain_height = c.mainchain_height;
		PoolBlock* b = add_raw_block(chain(), r);

		// Without a record (or with a zero difficulty) at the seed height: false, outputs untouched.
		test::TestHost& host = s_chain->host;
		host.add_chain_main(c.seed_height, difficulty_type());
		std::vector<PplnsShare> v(3);
		uint64_t bottom = 77;
		EXPECT_FALSE(shares(b, v, &bottom)) << c.mainchain_height;
		EXPECT_EQ(v.size(), 3u);
		EXPECT_EQ(bottom, 77u);

		host.add_chain_main(c.seed_height, difficulty_type(1000000, 0));
		EXPECT_TRUE(shares(b, v, &bottom)) << c.mainchain_height;
		// The tip and the genesis. The three placeholder entries are gone, so a successful call
		// replaces the old content of the vector.
		EXPECT_EQ(v.size(), 2u);
		// Zeroed again so that a later row looking at this row's height by mistake fails instead
		// of finding a usable difficulty.
		host.add_chain_main(c.seed_height, difficulty_type());
	}
}

TEST_F(PplnsTest, MissingParentOrUncle)
{
	// Has an id and a height but is never added to the chain, so a block that refers to it can't
	// be resolved.
	PoolBlock missing;
	missing.m_sidechainId = test::unique_test_id();
	missing.m_sidechainHeight = 1;

	PoolBlock* g = add(nullptr, 1000, s_wallets[0]);
	PoolBlock* orphan = add(&missing, 1000, s_wallets[1], {}, 2);
	PoolBlock* nephew = add(g, 1000, s_wallets[2], { &missing });

	// One lacks its parent, the other has its parent but lacks an uncle. Either gap fails the
	// whole call, with no partial result in the outputs.
	for (PoolBlock* b : { orphan, nephew }) {
		std::vector<PplnsShare> v(4);
		uint64_t bottom = 5;
		EXPECT_FALSE(shares(b, v, &bottom));
		EXPECT_EQ(v.size(), 4u);
		EXPECT_EQ(bottom, 5u);
	}
}

TEST_F(PplnsTest, UnclesOutsideTheWindowEarnNothing)
{
	// Window 60: from a tip at height 61, an uncle at height 1 is 60 below and skipped; at height 2 it counts.
	PoolBlock* g = add(nullptr, 1000, s_wallets[0]);
	PoolBlock* p1 = add(g, 1000, s_wallets[0]);
	PoolBlock* u1 = add(g, 1000, s_wallets[1], {}, 1);
	// At height 2 this block is the lowest one in the window of the final tip, yet its uncle at
	// height 1 is already outside. The uncle's own height decides, not that of the block including
	// it.
	PoolBlock* p2 = add(p1, 1000, s_wallets[0], { u1 });
	PoolBlock* u2 = add(p1, 1000, s_wallets[2], {}, 2);
	PoolBlock* b = add(p2, 1000, s_wallets[0], { u2 });
	while (b->m_sidechainHeight < 61) {
		b = add(b, 1000, s_wallets[0]);
	}

	std::vector<PplnsShare> v;
	ASSERT_TRUE(shares(b, v));
	// Wallets 1 and 2 own nothing but the uncles, so these weights come from u1 and u2 alone:
	// nothing, and 1000 less 20%.
	EXPECT_EQ(weight_of(v, s_wallets[1]), difficulty_type());
	EXPECT_EQ(weight_of(v, s_wallets[2]), difficulty_type(800, 0));
}

TEST(PplnsOrder, WalletOrderIsLittleEndian256)
{
	Wallet a, b;
	a.m_spendKey.h[31] = 1;   // most significant byte
	b.m_spendKey.h[0] = 0xFF; // least significant byte
	EXPECT_TRUE(pplns_wallet_less(b, a));
	EXPECT_FALSE(pplns_wallet_less(a, b));

	// Equal spend keys: the view key decides, again from its last word down.
	b.m_spendKey = a.m_spendKey;
	// 2^64 against 255 x 2^56: the two bytes lie on either side of a 64-bit word boundary, so
	// comparing the low word first would give the wrong order.
	a.m_viewKey.h[8] = 1;
	b.m_viewKey.h[7] = 0xFF;
	EXPECT_TRUE(pplns_wallet_less(b, a));
	// A wallet is not less than itself, as std::sort requires of a comparison.
	EXPECT_FALSE(pplns_wallet_less(a, a));
}

TEST(PplnsOrder, ShuffleIsAFixedPermutationOfTheSeed)
{
	// Seed of 32 zero bytes: Keccak-256 is 290decd9548b62a8..., so x starts at 0xa8628b54d9ec0d29. The expected
	// orders were worked out separately from the xorshift64* steps.
	auto run = [](size_t n) {
		std::vector<Wallet> w(n);
		std::vector<PplnsShare> v(n);
		for (size_t i = 0; i < n; ++i) {
			// The weight serves as a tag holding the original index, so the shuffled order can be
			// read back. In the first expected list, 5 at the front means that entry 5 moved to
			// position 0.
			v[i].m_weight = difficulty_type(i, 0);
		}
		shuffle_pplns_shares(v, hash());
		std::vector<uint64_t> order;
		for (const PplnsShare& s : v) {
			order.push_back(s.m_weight.lo);
		}
		return order;
	};
	EXPECT_EQ(run(10), (std::vector<uint64_t>{ 5, 2, 8, 9, 0, 4, 3, 7, 6, 1 }));
	EXPECT_EQ(run(5), (std::vector<uint64_t>{ 2, 1, 4, 0, 3 }));
	EXPECT_EQ(run(2), (std::vector<uint64_t>{ 1, 0 }));
	EXPECT_EQ(run(1), (std::vector<uint64_t>{ 0 }));
	EXPECT_TRUE(run(0).empty());
}

std::vector<PplnsShare> weights(std::initializer_list<difficulty_type> list)
{
	std::vector<PplnsShare> v;
	for (const difficulty_type& d : list) {
		PplnsShare s;
		s.m_weight = d;
		v.push_back(s);
	}
	return v;
}

TEST(SplitReward, AmountsAndRemainders)
{
	// The expected amounts are differences of rounded-down running totals, so they add up to the
	// reward. For 10 over three equal weights the totals are 3, 6 and 10, which gives 3, 3 and 4.
	struct Case { uint64_t reward; std::vector<PplnsShare> shares; std::vector<uint64_t> amounts; };
	const difficulty_type one(1, 0);
	const Case cases[] = {
		{ 600000000000ULL, weights({ one }), { 600000000000ULL } },
		{ 3, weights({ one, one }), { 1, 2 } },
		{ 10, weights({ one, one, one }), { 3, 3, 4 } },
		{ 10, weights({ one, difficulty_type(1000000, 0) }), { 0, 10 } },
		{ 7, weights({ difficulty_type(), difficulty_type(5, 0), difficulty_type() }), { 0, 7, 0 } },
		{ 0x00FFFFFFFFFFFFFFULL, weights({ one }), { 0x00FFFFFFFFFFFFFFULL } },
		// 128-bit weights: 1000 x 2^100 stays below 2^128.
		{ 1000, weights({ difficulty_type(0, 1ULL << 36), difficulty_type(0, 1ULL << 36) }), { 500, 500 } },
		{ 1000000000000ULL, weights({ difficulty_type(3, 0), difficulty_type(7, 0), difficulty_type(11, 0) }), { 142857142857ULL, 333333333333ULL, 523809523810ULL } },
	};
	for (const Case& c : cases) {
		// Starts with a stale element to show that the output is replaced, not appended to.
		std::vector<uint64_t> out{ 42 };
		ASSERT_TRUE(split_reward(c.reward, c.shares, out)) << c.reward;
		EXPECT_EQ(out, c.amounts) << c.reward;
	}
}

TEST(SplitReward, Failures)
{
	std::vector<uint64_t> out;
	EXPECT_FALSE(split_reward(100, {}, out));
	// Entries exist, but their total weight is zero, so there is nothing to divide by.
	EXPECT_FALSE(split_reward(100, weights({ difficulty_type(), difficulty_type() }), out));
	// One amount above 2^56 - 1: "too big".
	EXPECT_FALSE(split_reward(0x0100000000000000ULL, weights({ difficulty_type(1, 0) }), out));
	// Each half is 2^62, still above the limit for one amount, so splitting a reward doesn't make
	// it acceptable by itself.
	EXPECT_FALSE(split_reward(1ULL << 63, weights({ difficulty_type(1, 0), difficulty_type(1, 0) }), out));
	// reward x C wraps modulo 2^128 with weights of 2^120: the amounts no longer add up, which is reported.
	EXPECT_FALSE(split_reward(1024, weights({ difficulty_type(0, 1ULL << 56), difficulty_type(0, 1ULL << 56) }), out));
}

} // namespace
} // namespace quorix

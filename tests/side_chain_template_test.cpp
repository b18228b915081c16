#include "crypto.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorix {
namespace {

// Each test gets its own side chain (the built-in main chain, whose consensus ID needs no RandomX cache): shares of
// unrelated chains at the same heights would otherwise meet as uncle candidates.
class TemplateTest : public ::testing::Test
{
protected:
	TemplateTest() : sc(""), factory(*sc.chain, sc.host) {}

	SideChain& chain() { return *sc.chain; }

	// A share on top of parent; siblings differ by their miner (the nonce does not enter the id).
	PoolBlock* add(const PoolBlock* parent, uint32_t miner = 0, std::vector<const PoolBlock*> uncles = {})
	{
		test::ShareFactory::Options opt;
		opt.miner = &factory.wallet(miner);
		opt.uncles = std::move(uncles);
		return factory.insert(factory.make_share(parent, opt));
	}

	// The template's main-chain part as the block template leaves it before the call.
	PoolBlock make_template(const hash& prev_id)
	{
		PoolBlock b;
		b.m_minerWallet = factory.wallet(100).wallet;
		b.m_prevId = prev_id;
		b.m_mainchainHeight = factory.m_startMainchainHeight;
		b.m_transactions.assign(1, hash());
		b.m_uncles.push_back(test::unique_test_id());   // stale data the call must clear
		return b;
	}

	PoolBlock fill(const hash& prev_id, bool expect_ok = true)
	{
		PoolBlock b = make_template(prev_id);
		std::vector<PplnsShare> shares;
		EXPECT_EQ(chain().fill_template_side_data(b, shares), expect_ok);
		if (expect_ok) {
			EXPECT_FALSE(shares.empty());
		}
		return b;
	}

	std::vector<hash> sorted_ids(std::vector<const PoolBlock*> blocks)
	{
		std::vector<hash> v;
		for (const PoolBlock* b : blocks) {
			v.push_back(b->m_sidechainId);
		}
		std::sort(v.begin(), v.end());
		return v;
	}

	test::TestSideChain sc;
	test::ShareFactory factory;
	const hash prev_id = test::unique_test_id();
};

TEST_F(TemplateTest, NoTipMakesGenesisShare)
{
	PoolBlock b = make_template(prev_id);
	std::vector<PplnsShare> shares;
	ASSERT_TRUE(chain().fill_template_side_data(b, shares));

	EXPECT_EQ(b.m_sidechainHeight, 0u);
	EXPECT_TRUE(b.m_parent.empty());
	EXPECT_TRUE(b.m_uncles.empty());
	EXPECT_EQ(b.m_difficulty, chain().min_diff());
	EXPECT_EQ(b.m_cumulativeDifficulty, chain().min_diff());
	EXPECT_EQ(b.m_txKeySeed, chain().consensus_hash());

	hash pub, sec;
	generate_tx_keys(pub, sec, chain().consensus_hash(), prev_id);
	EXPECT_EQ(b.m_txPubKey, pub);
	EXPECT_EQ(b.m_txSecretKey, sec);

	// The genesis window pays only the template's own miner.
	ASSERT_EQ(shares.size(), 1u);
	EXPECT_EQ(*shares[0].m_wallet, factory.wallet(100).wallet);
}

TEST_F(TemplateTest, TipAtHeightZeroTakesOtherGenesisSharesAsUncles)
{
	PoolBlock* g = add(nullptr, 1);
	PoolBlock* g2 = add(nullptr, 2);
	chain().set_chain_tip_for_tests(g);

	PoolBlock b = fill(g->m_prevId);
	EXPECT_EQ(b.m_sidechainHeight, 1u);
	EXPECT_EQ(b.m_parent, g->m_sidechainId);
	ASSERT_EQ(b.m_uncles.size(), 1u);
	EXPECT_EQ(b.m_uncles[0], g2->m_sidechainId);
	EXPECT_EQ(b.m_difficulty, chain().difficulty());
	EXPECT_EQ(b.m_cumulativeDifficulty, g->m_cumulativeDifficulty + b.m_difficulty + g2->m_difficulty);
}

TEST_F(TemplateTest, SiblingsOfTipAndOfItsParentBecomeUncles)
{
	// G - A - B - C (tip); B2 is a sibling of B, C2 a child of B2 (its parent is a sibling of the tip's parent),
	// C3 a sibling of the tip that is not verified and C4 one that is invalid.
	PoolBlock* g = add(nullptr);
	PoolBlock* a = add(g);
	PoolBlock* bb = add(a);
	PoolBlock* c = add(bb);
	PoolBlock* b2 = add(a, 2);
	PoolBlock* c2 = add(b2, 2);
	PoolBlock* c3 = add(bb, 3);
	PoolBlock* c4 = add(bb, 4);
	{
		WriteLock lock(*chain().index_lock());
		c3->m_verified = false;
		c4->m_invalid = true;
	}
	chain().set_chain_tip_for_tests(c);

	PoolBlock t = fill(c->m_prevId);
	EXPECT_EQ(t.m_sidechainHeight, 4u);
	EXPECT_EQ(t.m_parent, c->m_sidechainId);
	EXPECT_EQ(t.m_uncles, sorted_ids({ b2, c2 }));
	EXPECT_EQ(t.m_cumulativeDifficulty, c->m_cumulativeDifficulty + t.m_difficulty + b2->m_difficulty + c2->m_difficulty);
}

TEST_F(TemplateTest, ForkJoiningTooFarDownIsNotAnUncle)
{
	// Tip line G - A - B - C - D - E (new share at height 6). A fork from B (common parent at height 2, the
	// lowest allowed) gives uncles; a fork from A (common parent at height 1) gives none.
	PoolBlock* g = add(nullptr);
	PoolBlock* a = add(g);
	PoolBlock* b = add(a);
	PoolBlock* c = add(b);
	PoolBlock* d = add(c);
	PoolBlock* e = add(d);
	chain().set_chain_tip_for_tests(e);

	PoolBlock* far_b = add(a, 9);
	PoolBlock* far_c = add(far_b, 9);
	PoolBlock* far_d = add(far_c, 9);
	add(far_d, 9);
	EXPECT_TRUE(fill(e->m_prevId).m_uncles.empty());

	PoolBlock* near_c = add(b, 7);
	PoolBlock* near_d = add(near_c, 7);
	PoolBlock* near_e = add(near_d, 7);
	EXPECT_EQ(fill(e->m_prevId).m_uncles, sorted_ids({ near_c, near_d, near_e }));
}

TEST_F(TemplateTest, AlreadyMinedUncleIsNotOfferedAgain)
{
	// G - A - B - C (tip), A2 a sibling of A that B lists as an uncle.
	PoolBlock* g = add(nullptr);
	PoolBlock* a = add(g);
	PoolBlock* a2 = add(g, 2);
	PoolBlock* b = add(a, 0, { a2 });
	PoolBlock* c = add(b);
	chain().set_chain_tip_for_tests(c);

	PoolBlock t = fill(c->m_prevId);
	EXPECT_TRUE(t.m_uncles.empty());
	EXPECT_EQ(t.m_cumulativeDifficulty, c->m_cumulativeDifficulty + t.m_difficulty);
}

TEST_F(TemplateTest, KeepsFiveSmallestUncleIds)
{
	PoolBlock* g = add(nullptr);
	PoolBlock* a = add(g);
	PoolBlock* tip = add(a);
	std::vector<const PoolBlock*> siblings;
	for (uint32_t i = 1; i <= 6; ++i) {
		siblings.push_back(add(a, i));
	}
	chain().set_chain_tip_for_tests(tip);

	const std::vector<hash> all = sorted_ids(siblings);
	const std::vector<hash> expected(all.begin(), all.begin() + 5);

	PoolBlock t = fill(tip->m_prevId);
	EXPECT_EQ(t.m_uncles, expected);

	difficulty_type cumulative = tip->m_cumulativeDifficulty + t.m_difficulty;
	for (const hash& id : expected) {
		cumulative += chain().block_by_id(id)->m_difficulty;
	}
	EXPECT_EQ(t.m_cumulativeDifficulty, cumulative);
}

TEST_F(TemplateTest, TransactionKeysFollowTipAndMoneroBlock)
{
	PoolBlock* g = add(nullptr);
	PoolBlock* tip = add(g);
	chain().set_chain_tip_for_tests(tip);

	// Same Monero block as the tip: the tip's seed carries over, and two templates get the same key pair.
	PoolBlock t1 = fill(tip->m_prevId);
	PoolBlock t2 = fill(tip->m_prevId);
	EXPECT_EQ(t1.m_txKeySeed, tip->m_txKeySeed);
	EXPECT_EQ(t1.m_txPubKey, t2.m_txPubKey);
	EXPECT_EQ(t1.m_txSecretKey, t2.m_txSecretKey);
	EXPECT_EQ(t1.m_txPubKey, tip->m_txPubKey);

	// A new Monero block: the seed is the tip's computed one, and the keys change with it.
	const hash new_prev = test::unique_test_id();
	PoolBlock t3 = fill(new_prev);
	EXPECT_EQ(t3.m_txKeySeed, tip->calc_tx_key_seed());
	EXPECT_NE(t3.m_txKeySeed, tip->m_txKeySeed);
	hash pub, sec;
	generate_tx_keys(pub, sec, t3.m_txKeySeed, new_prev);
	EXPECT_EQ(t3.m_txPubKey, pub);
	EXPECT_EQ(t3.m_txSecretKey, sec);
	EXPECT_NE(t3.m_txPubKey, t1.m_txPubKey);
}

TEST_F(TemplateTest, MissingSeedDifficultyFailsButLeavesSideDataFilled)
{
	PoolBlock* g = add(nullptr);
	PoolBlock* tip = add(g);
	chain().set_chain_tip_for_tests(tip);

	// No main-chain record at the seed height of this main-chain height: no PPLNS window.
	PoolBlock b = make_template(tip->m_prevId);
	b.m_mainchainHeight = 5000000;
	std::vector<PplnsShare> shares;
	EXPECT_FALSE(chain().fill_template_side_data(b, shares));
	EXPECT_EQ(b.m_parent, tip->m_sidechainId);
	EXPECT_EQ(b.m_sidechainHeight, 2u);
}

} // namespace
} // namespace quorix

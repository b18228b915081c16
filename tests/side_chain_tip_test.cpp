// Chain tip: which offered share becomes the tip, what a switch to another chain sets off, and the checks a
// deep alternative chain must pass (recent, on our Monero chain, honest timestamps).
#include "side_chain_fixture.h"
#include "stratum_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorix {
namespace {

using test::LogCapture;
using test::RawBlock;
using test::add_raw_block;
using test::unique_test_id;

constexpr uint64_t W = 60;  // window of the test chain; block time 10 s, so L = 60 * 10 * 4 / 120 = 20

// The fake node, with a Stratum server the test can hand it.
class TipHost : public test::TestHost
{
public:
	StratumServer* stratum_server() const override { return m_stratum; }
	StratumServer* m_stratum = nullptr;
};

class SideChainTipTest : public ::testing::Test
{
protected:
	SideChainTipTest() : m_config(test::side_chain_config(W, 10))
	{
		m_host.m_params.m_sidechainConfig = m_config.path();
		m_chain.reset(new SideChain(&m_host, NetworkType::Mainnet));
	}

	PoolBlock* add(uint64_t height, const PoolBlock* parent, uint64_t cumulative, uint64_t difficulty = 1000,
		uint64_t hi = 0)
	{
		RawBlock r;
		r.height = height;
		r.parent = parent;
		r.timestamp = 1700000000 + height * 10;
		r.difficulty = difficulty_type(difficulty, 0);
		r.cumulative_difficulty = difficulty_type(cumulative, hi);
		return add_raw_block(*m_chain, r);
	}

	// A parent line from genesis; share i has cumulative difficulty 1000 * (i + 1).
	std::vector<PoolBlock*> line(size_t n)
	{
		std::vector<PoolBlock*> v;
		for (size_t i = 0; i < n; ++i) {
			v.push_back(add(i, v.empty() ? nullptr : v.back(), 1000 * (i + 1)));
		}
		return v;
	}

	void update_tip(PoolBlock* b)
	{
		WriteLock lock(*m_chain->index_lock());
		m_chain->update_chain_tip(b);
	}

	bool longer(const PoolBlock* tip, const PoolBlock* candidate, bool& is_alternative)
	{
		ReadLock lock(*m_chain->index_lock());
		return m_chain->is_longer_chain(tip, candidate, is_alternative);
	}

	test::TempConfigFile m_config;
	TipHost m_host;
	std::unique_ptr<SideChain> m_chain;
};

TEST_F(SideChainTipTest, FirstTipIsASwitch)
{
	{
		StratumServer stratum(&m_host, nullptr, StratumServer::Config());
		m_host.m_stratum = &stratum;

		ASSERT_NE(g_keyDerivationCache, nullptr);
		const test::TestWallet w = test::make_test_wallet(1);
		hash derivation;
		uint8_t view_tag;
		ASSERT_TRUE(g_keyDerivationCache->get_key_derivation(w.wallet.view_public_key(), w.spend_secret, 0, derivation, view_tag));
		ASSERT_GT(g_keyDerivationCache->num_derivations(), 0u);

		PoolBlock* g = add(0, nullptr, 1000);
		{
			// "SYNCHRONIZED" is written at every verbosity; the tip notice (level 2) is not at level 0.
			LogCapture log(0);
			update_tip(g);
			EXPECT_EQ(log.count("SYNCHRONIZED"), 1u);
			EXPECT_FALSE(log.contains("new chain tip"));
		}

		EXPECT_EQ(m_chain->chain_tip(), g);
		EXPECT_TRUE(g->m_wantBroadcast);
		EXPECT_EQ(m_host.m_templateUpdates, 1u);
		EXPECT_EQ(m_host.m_alternativeTemplateUpdates, 1u);
		EXPECT_EQ(g_keyDerivationCache->num_derivations(), 0u);

		// The reset runs on the server's own loop thread.
		for (int i = 0; (i < 2000) && (stratum.share_counter_resets() < 1); ++i) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		EXPECT_EQ(stratum.share_counter_resets(), 1u);

		m_host.m_stratum = nullptr;
	}
}

TEST_F(SideChainTipTest, DescendantWinsWithoutSwitch)
{
	std::vector<PoolBlock*> v = line(3);
	m_chain->set_chain_tip_for_tests(v[1]);
	m_chain->set_difficulty_for_tests(difficulty_type(1, 0));

	LogCapture log(6);
	update_tip(v[2]);
	update_tip(v[2]);

	EXPECT_EQ(m_chain->chain_tip(), v[2]);
	EXPECT_EQ(m_host.m_templateUpdates, 1u);
	EXPECT_EQ(m_host.m_alternativeTemplateUpdates, 0u);
	difficulty_type next;
	{
		WriteLock lock(*m_chain->index_lock());
		ASSERT_EQ(m_chain->get_difficulty(v[2], next), 0);
	}
	EXPECT_EQ(m_chain->difficulty(), next);
	EXPECT_TRUE(log.contains("new chain tip: next height = 3, next difficulty = " + std::to_string(next.lo) +
		", main chain height = 3000000"));
	EXPECT_TRUE(log.contains("Trying to update chain tip to the same block again. Ignoring it."));
	EXPECT_FALSE(log.contains("SYNCHRONIZED"));
}

TEST_F(SideChainTipTest, ShallowForks)
{
	// Tip at height 2; candidates fork at most a window below it, so cumulative difficulty alone decides.
	std::vector<PoolBlock*> v = line(3);
	PoolBlock* tip = v[2];

	std::vector<PoolBlock*> up{ tip };
	for (uint64_t i = 1; i <= W; ++i) {
		up.push_back(add(2 + i, up.back(), 3000 + 1000 * i));
	}

	struct Case
	{
		const char* name;
		const PoolBlock* candidate;
		bool longer;
		bool is_alternative;
	};
	const Case cases[] = {
		{ "sibling, equal work", add(2, v[1], 3000), false, false },
		{ "sibling, one more", add(2, v[1], 3001), true, false },
		{ "sibling, higher high word", add(2, v[1], 0, 1000, 1), true, false },
		{ "lower fork, less work", add(1, v[0], 1999), false, false },
		{ "child of the tip", up[1], true, false },
		{ "descendant W - 1 above", up[W - 1], true, false },
		// W above the tip: the fork counts as deep; its Monero blocks are unknown, so it loses.
		{ "descendant W above", up[W], false, true },
	};
	for (const Case& c : cases) {
		bool is_alternative = !c.is_alternative;
		EXPECT_EQ(longer(tip, c.candidate, is_alternative), c.longer) << c.name;
		EXPECT_EQ(is_alternative, c.is_alternative) << c.name;
	}

	bool is_alternative = false;
	EXPECT_TRUE(longer(nullptr, v[0], is_alternative));
	EXPECT_TRUE(is_alternative);

	PoolBlock* unverified = add(3, tip, 10000);
	unverified->m_verified = false;
	is_alternative = true;
	EXPECT_FALSE(longer(tip, unverified, is_alternative));
	EXPECT_FALSE(is_alternative);
}

TEST(SideChainTip, UnconnectedCandidateLosesWithoutNode)
{
	// The built-in main chain: no node, no configuration file.
	SideChain chain(nullptr, NetworkType::Mainnet);

	RawBlock r;
	r.cumulative_difficulty = difficulty_type(1000, 0);
	PoolBlock* tip = add_raw_block(chain, r);

	PoolBlock parent_only;
	parent_only.m_sidechainId = unique_test_id();
	r.height = 5;
	r.parent = &parent_only;
	r.cumulative_difficulty = difficulty_type(1000000, 0);
	PoolBlock* candidate = add_raw_block(chain, r);

	LogCapture log(6);
	bool is_alternative = false;
	{
		ReadLock lock(*chain.index_lock());
		EXPECT_FALSE(chain.is_longer_chain(tip, candidate, is_alternative));
	}
	EXPECT_TRUE(is_alternative);
	EXPECT_TRUE(log.contains("couldn't find ancestor " + to_hex(parent_only.m_sidechainId) + " of block " +
		to_hex(candidate->m_sidechainId) + " at height 5"));
}

TEST_F(SideChainTipTest, RefusedOffersChangeNothing)
{
	std::vector<PoolBlock*> v = line(3);
	m_chain->set_chain_tip_for_tests(v[1]);

	PoolBlock* invalid = add(2, v[1], 5000);
	invalid->m_invalid = true;
	PoolBlock* deep = add(2, v[1], 5000);
	deep->m_depth = W;

	LogCapture log(6);
	update_tip(invalid);
	update_tip(deep);
	EXPECT_EQ(m_chain->chain_tip(), v[1]);
	EXPECT_EQ(m_host.m_templateUpdates, 0u);

	// One below the window depth is still considered.
	v[2]->m_depth = W - 1;
	update_tip(v[2]);
	EXPECT_EQ(m_chain->chain_tip(), v[2]);

	EXPECT_TRUE(log.contains("trying to update chain tip to an unverified or invalid block, fix the code!"));
	EXPECT_TRUE(log.contains("Trying to update chain tip to a block with depth 60. Ignoring it."));
	EXPECT_FALSE(log.contains("with depth 59"));
}

TEST_F(SideChainTipTest, LosingBlocksNearTheTipAskForATemplate)
{
	std::vector<PoolBlock*> v = line(8);
	PoolBlock* tip = v[7];
	m_chain->set_chain_tip_for_tests(tip);

	// A loser 0-2 heights below the tip may still become an uncle of new templates; one 3 or more below may not.
	struct Case
	{
		uint64_t below;
		bool template_update;
	};
	const Case cases[] = { { 0, true }, { 1, true }, { 2, true }, { 3, false }, { 5, false } };

	LogCapture log(6);
	std::vector<std::string> uncle_lines, silent_ids;
	for (const Case& c : cases) {
		const uint64_t h = 7 - c.below;
		PoolBlock* loser = add(h, v[h - 1], 1000 * (h + 1));
		const uint64_t before = m_host.m_templateUpdates;
		update_tip(loser);
		EXPECT_EQ(m_host.m_templateUpdates - before, c.template_update ? 1u : 0u) << c.below;
		const std::string text = "possible uncle block: id = " + to_hex(loser->m_sidechainId) + ", height = " + std::to_string(h);
		(c.template_update ? uncle_lines : silent_ids).push_back(c.template_update ? text : to_hex(loser->m_sidechainId));
	}

	// Higher than the tip but with less work: a notice, no template.
	PoolBlock* high = add(8, tip, 100);
	const uint64_t before = m_host.m_templateUpdates;
	update_tip(high);
	EXPECT_EQ(m_host.m_templateUpdates, before);

	EXPECT_EQ(m_chain->chain_tip(), tip);
	EXPECT_EQ(m_host.m_alternativeTemplateUpdates, 0u);
	for (const std::string& s : uncle_lines) {
		EXPECT_TRUE(log.contains(s)) << s;
	}
	for (const std::string& id : silent_ids) {
		EXPECT_FALSE(log.contains(id)) << id;
	}
	EXPECT_TRUE(log.contains("block " + to_hex(high->m_sidechainId) + ", height = 8 is not a longer chain than " +
		to_hex(tip->m_sidechainId) + ", height 7"));
}

// Deep alternative chains. The old chain (ending in the tip) and the new chain (ending in the candidate) both end
// at side-chain height 200 and have unknown ancestors, so the comparison always takes the deep test.
// New share i (from the bottom) is mined at Monero height 1000 + i + mainchain_offset on the Monero block
// recorded at height 1000 + i; its timestamps spread evenly over `span` seconds.
struct DeepCase
{
	const char* name;
	uint64_t n = 10;                    // new-chain shares
	uint64_t new_known = 10;            // of them, how many (from the top) sit on known Monero blocks: |B|
	uint64_t old_known = 10;            // old-chain shares, each on its own known Monero block: |A|
	uint64_t old_difficulty = 1;        // per old share; new shares have 1000
	uint64_t miner_height = 0;          // H; 0: max_height + 1
	uint64_t bottom_mainchain_height = 0;  // 0: as the others
	uint64_t mainchain_offset = 0;
	uint64_t span = 0;                  // 0: the Monero span
	uint64_t deviation = 0;             // the top share's Monero block records a timestamp this much earlier
	bool outlier = false;               // the bottom share's timestamp lies far in the past
	bool uncle = false;                 // the top share has an uncle mined on the Monero block recorded at 1000
	const char* warning = nullptr;      // null: accepted; empty: refused without a warning
};

TEST_F(SideChainTipTest, DeepAlternativeChainRules)
{
	const uint64_t M0 = 1000;
	const uint64_t t0 = 1700000000;

	auto record = [this](uint64_t height, uint64_t timestamp) {
		ChainMain c;
		c.height = height;
		c.timestamp = timestamp;
		c.difficulty = difficulty_type(1000000, 0);
		c.id = unique_test_id();
		m_host.add_chain_main(c);
		return c.id;
	};

	std::vector<DeepCase> cases;
	auto row = [&cases](const char* name) { cases.emplace_back(); cases.back().name = name; return &cases.back(); };

	// max_height = 1009, min_height = 1000, Monero span = 960 s unless a row changes them.
	row("baseline");
	row("equal work")->old_difficulty = 1000;
	cases.back().warning = "";
	row("max height at the limit")->miner_height = 1019;
	{
		DeepCase* c = row("max height one past");
		c->miner_height = 1020;
		c->warning = "received a longer alternative chain but it's stale: height 1009, current height 1020";
	}
	row("min height at the limit")->bottom_mainchain_height = 990;
	{
		DeepCase* c = row("min height one past");
		c->bottom_mainchain_height = 989;
		c->warning = "received a longer alternative chain but it's stale: min height 989, must be >= 990";
	}
	row("2|B| = |A|")->old_known = 20;
	{
		DeepCase* c = row("one Monero block fewer under the new chain");
		c->old_known = 20;
		c->new_known = 9;
		c->warning = "received a longer alternative chain but it wasn't mined on current Monero blockchain: only 9/20 blocks found";
	}
	{
		DeepCase* c = row("shares above every known Monero block");
		c->mainchain_offset = 10;
		c->warning = "received a longer alternative chain but it wasn't mined on current Monero blockchain: only 10/10 blocks found";
	}
	row("deviation 10800")->deviation = 10800;
	{
		DeepCase* c = row("deviation 10801");
		c->deviation = 10801;
		c->warning = "received a longer alternative chain but it was mined with fake timestamps: max deviation is 10801 seconds";
	}
	row("span 2/3")->span = 640;
	{
		DeepCase* c = row("span below 2/3");
		c->span = 639;
		c->warning = "received a longer alternative chain but it was mined with fake timestamps: span 639 vs Monero span 960";
	}
	row("span 4/3")->span = 1280;
	{
		DeepCase* c = row("span above 4/3");
		c->span = 1281;
		c->warning = "received a longer alternative chain but it was mined with fake timestamps: span 1281 vs Monero span 960";
	}
	{
		// The uncle's Monero block brings |B| back to 10 = |A| / 2, and its timestamp makes k = 11, so the outlier
		// is trimmed (span 853 - 106 = 747).
		DeepCase* c = row("uncle on a known Monero block");
		c->old_known = 20;
		c->new_known = 9;
		c->uncle = true;
		c->outlier = true;
	}
	{
		// 11 timestamps: the earliest and the latest are trimmed, so the outlier does not count.
		DeepCase* c = row("trimmed outlier");
		c->n = 11;
		c->new_known = 11;
		c->outlier = true;
	}
	{
		DeepCase* c = row("one timestamp");
		c->n = 1;
		c->new_known = 1;
		c->old_known = 1;
		c->warning = "received a longer alternative chain but it was mined with fake timestamps: span 0 vs Monero span 96";
	}

	LogCapture log(6);
	struct Expected
	{
		const char* name;
		std::string text;
		size_t count;
	};
	std::vector<Expected> expected_lines;
	uint64_t row_index = 0;
	for (const DeepCase& c : cases) {
		++row_index;
		const uint64_t top = 200;

		// Old chain: one Monero block per share.
		PoolBlock* tip = nullptr;
		{
			PoolBlock* below = nullptr;
			PoolBlock missing;
			missing.m_sidechainId = unique_test_id();
			for (uint64_t i = 0; i < c.old_known; ++i) {
				RawBlock r;
				r.height = top - c.old_known + 1 + i;
				r.parent = below ? below : &missing;
				r.difficulty = difficulty_type(c.old_difficulty, 0);
				r.cumulative_difficulty = difficulty_type(5000, 0);
				below = add_raw_block(*m_chain, r);
				below->m_prevId = record(500 + i, 0);
			}
			tip = below;
		}

		const uint64_t max_height = M0 + c.n - 1;
		const uint64_t min_height = c.bottom_mainchain_height ? c.bottom_mainchain_height : (M0 + c.mainchain_offset);
		const uint64_t span = c.span ? c.span : (max_height + 1 - min_height) * 96;

		PoolBlock* candidate = nullptr;
		{
			PoolBlock* below = nullptr;
			PoolBlock missing;
			missing.m_sidechainId = unique_test_id();
			for (uint64_t i = 0; i < c.n; ++i) {
				RawBlock r;
				r.height = top - c.n + 1 + i;
				r.parent = below ? below : &missing;
				r.difficulty = difficulty_type(1000, 0);
				r.cumulative_difficulty = difficulty_type(9000 + row_index, 0);
				r.timestamp = (c.n > 1) ? (t0 + span * i / (c.n - 1)) : t0;
				if (c.outlier && (i == 0)) {
					r.timestamp = t0 - 100000;
				}
				if (c.uncle && (i == c.n - 1)) {
					RawBlock u;
					u.height = top - 1;
					u.timestamp = t0 + 533;
					u.mainchain_height = M0 + 5;
					PoolBlock* uncle = add_raw_block(*m_chain, u);
					uncle->m_prevId = record(M0, 0);
					r.uncles.push_back(uncle);
				}
				r.mainchain_height = ((i == 0) && c.bottom_mainchain_height) ? c.bottom_mainchain_height : (M0 + i + c.mainchain_offset);
				below = add_raw_block(*m_chain, r);
				const bool known = (i >= c.n - c.new_known);
				const uint64_t record_timestamp = (c.deviation && (i == c.n - 1)) ? (r.timestamp - c.deviation) : 0;
				below->m_prevId = known ? record(M0 + i, record_timestamp) : unique_test_id();
			}
			candidate = below;
		}

		m_host.m_minerData.height = c.miner_height ? c.miner_height : (max_height + 1);

		bool is_alternative = false;
		const bool result = longer(tip, candidate, is_alternative);
		EXPECT_TRUE(is_alternative) << c.name;
		EXPECT_EQ(result, c.warning == nullptr) << c.name;
		if (!c.warning) {
			expected_lines.push_back({ c.name, "received a longer alternative chain: height 200 -> 200, cumulative difficulty 5000 -> " +
				std::to_string(9000 + row_index), 1 });
		}
		else if (*c.warning) {
			expected_lines.push_back({ c.name, c.warning, 1 });
		}

		// The baseline candidate wins, but its next difficulty can't be computed (its window is incomplete):
		// the tip and the current difficulty stay, and no template is asked for.
		if (row_index == 1) {
			expected_lines.back().count = 2;  // the tip update compares again
			m_chain->set_chain_tip_for_tests(tip);
			m_chain->set_difficulty_for_tests(difficulty_type(777, 0));
			update_tip(candidate);
			EXPECT_EQ(m_chain->chain_tip(), tip);
			EXPECT_EQ(m_chain->difficulty(), difficulty_type(777, 0));
			EXPECT_EQ(m_host.m_templateUpdates, 0u);
			EXPECT_FALSE(candidate->m_wantBroadcast);
		}
	}

	// Reading the log stops it, so the texts are checked once all rows ran.
	for (const auto& e : expected_lines) {
		EXPECT_EQ(log.count(e.text), e.count) << e.name;
	}

	// The equal-work row is turned down before any rule, without a warning; every other rejection wrote exactly one.
	size_t warnings = 0;
	for (const DeepCase& c : cases) {
		warnings += (c.warning && *c.warning) ? 1 : 0;
	}
	EXPECT_EQ(log.count("received a longer alternative chain but"), warnings);
}

} // namespace
} // namespace quorix

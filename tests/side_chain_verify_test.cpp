/*
 * Builds short side chains in memory, damages a share in one place, adds it, and checks the
 * verified and invalid flags, the chain tip and the logged text. Verified says that checking is
 * finished, even if parts were skipped for depth; invalid is the verdict. A ShareFactory makes
 * shares for one chain and its host, and the tests read the share as held by the chain, since the
 * flags are set there. The depth and catch-up tests prepare a whole line of shares first and feed
 * it, newest first, to a fresh chain. The key-derivation cache is global, so dropping or clearing
 * it reaches across tests.
 */
#include "side_chain_fixture.h"
#include "thread_pool.h"

#include <functional>
#include <map>

using namespace quorix;
using namespace quorix::test;

namespace {

// Rebuilds the start of a log line about a share. It has to be called on the mutated share: in the
// "height" case the line names height 8 while the rest of it says that 7 was expected.
std::string block_prefix(const PoolBlock& b)
{
	return "block at height = " + std::to_string(b.m_sidechainHeight) + ", id = " + to_hex(b.m_sidechainId) +
		", mainchain height = " + std::to_string(b.m_mainchainHeight);
}

// Formats through the log's own stream, so the expected text has the same form as the logged one.
// The length comes from the stream position, so the buffer needs no terminator.
std::string diff_text(const difficulty_type& d)
{
	char buf[64];
	log::Stream s(buf);
	s << d;
	return std::string(buf, static_cast<size_t>(s.m_pos));
}

// Chain a0..a6 with siblings of a4 (s4), a5 (u5, v5) and a6 (s6a, s6b), and a fork f2..f5 that leaves the chain at a1.
struct VerifyFixture
{
	// A configuration that reproduces a built-in input gets its consensus ID without a RandomX cache.
	VerifyFixture() : t(builtin_config()), f(*t.chain, t.host)
	{
		// A null parent makes the first share the genesis; each later one is built on the share
		// the chain holds. Wallets 0 to 2 take turns, so the payouts go to several outputs, which
		// the cases that change index 1 and 2 depend on.
		const PoolBlock* parent = nullptr;
		for (int i = 0; i <= 6; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(i % 3);
			a.push_back(add(f.make_share(parent, o)));
			parent = a.back();
		}
		// Wallets 3 and 4 mine none of a0..a6. A sibling's height is one above the parent given
		// here: a[4] gives height 5, a[3] gives 4 and a[5] gives 6.
		ShareFactory::Options o1, o2;
		o1.miner = &f.wallet(3);
		o1.extra_nonce = 1001;
		o2.miner = &f.wallet(4);
		o2.extra_nonce = 1002;
		u5 = add(f.make_share(a[4], o1));
		v5 = add(f.make_share(a[4], o2));
		o1.extra_nonce = 1003;
		s4 = add(f.make_share(a[3], o1));
		o1.extra_nonce = 1004;
		s6a = add(f.make_share(a[5], o1));
		o2.extra_nonce = 1005;
		s6b = add(f.make_share(a[5], o2));

		// The fork takes heights 2 to 5, so fork[1] is at height 3 and fork[3] at height 5.
		parent = a[1];
		for (int i = 2; i <= 5; ++i) {
			ShareFactory::Options o;
			o.miner = &f.wallet(5);
			o.extra_nonce = 2000 + i;
			fork.push_back(add(f.make_share(parent, o)));
			parent = fork.back();
		}
	}

	// Adds a share that must be valid and returns the chain's own object. The argument is usually
	// a temporary, so that returned pointer is the one to keep as a parent or uncle. EXPECT is
	// used because a fatal ASSERT can't return from a function that has a result.
	const PoolBlock* add(const PoolBlock& b)
	{
		EXPECT_TRUE(t.chain->add_block(b));
		const PoolBlock* held = t.chain->block_by_id(b.m_sidechainId);
		EXPECT_NE(held, nullptr);
		EXPECT_TRUE(held && held->m_verified && !held->m_invalid) << "fixture share at height " << b.m_sidechainHeight;
		return held;
	}

	// Makes, but does not add, a valid share at height 7 on top of a6. Uncles passed here are
	// taken into account by the factory; a test that writes m_uncles afterwards leaves the other
	// fields as they were.
	PoolBlock next(std::vector<const PoolBlock*> uncles = {})
	{
		ShareFactory::Options o;
		o.miner = &f.wallet(1);
		o.uncles = std::move(uncles);
		o.extra_nonce = 777;
		return f.make_share(a[6], o);
	}

	// Must stay declared before f, which is constructed from its chain and host. The share
	// pointers below belong to this chain and end with it.
	TestSideChain t;
	ShareFactory f;
	std::vector<const PoolBlock*> a;
	const PoolBlock* u5 = nullptr;
	const PoolBlock* v5 = nullptr;
	const PoolBlock* s4 = nullptr;   // sibling of a4
	const PoolBlock* s6a = nullptr;  // siblings of a6
	const PoolBlock* s6b = nullptr;
	std::vector<const PoolBlock*> fork;
};

// One row: `uncles` picks what the factory builds in, `mutate` then damages a copy, and `warning`
// gets the fixture, the intact share and the damaged one, in that order. The intact share supplies
// the "expected" values.
struct RuleCase
{
	const char* name;
	std::function<std::vector<const PoolBlock*>(VerifyFixture&)> uncles;
	std::function<void(VerifyFixture&, PoolBlock&)> mutate;
	// Expected warning (empty: the share is valid and no warning about it is written).
	std::function<std::string(VerifyFixture&, const PoolBlock&, const PoolBlock&)> warning;
};

} // namespace

TEST(SideChainVerify, EachRuleRejectsWithItsWarning)
{
	auto none = [](VerifyFixture&) { return std::vector<const PoolBlock*>{}; };
	auto keep = [](VerifyFixture&, PoolBlock&) {};

	// The tested share has height 7. s4 at height 4 is the lowest uncle accepted here, and fork[1]
	// at height 3 is refused for its height. fork[3] at height 5 gets past the height rule, but
	// its line left the chain at a1, so the different-chain rule catches it.
	const RuleCase cases[] = {
		{ "valid share with two uncles",
			[](VerifyFixture& x) { return std::vector<const PoolBlock*>{ x.u5, x.v5 }; }, keep,
			[](VerifyFixture&, const PoolBlock&, const PoolBlock&) { return std::string(); } },
		{ "valid share with five uncles at three heights",
			[](VerifyFixture& x) { return std::vector<const PoolBlock*>{ x.u5, x.v5, x.s4, x.s6a, x.s6b }; }, keep,
			[](VerifyFixture&, const PoolBlock&, const PoolBlock&) { return std::string(); } },
		{ "valid share with an uncle three heights down",
			[](VerifyFixture& x) { return std::vector<const PoolBlock*>{ x.s4 }; }, keep,
			[](VerifyFixture&, const PoolBlock&, const PoolBlock&) { return std::string(); } },
		{ "tx key seed", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_txKeySeed.h[0] ^= 1; },
			[](VerifyFixture&, const PoolBlock& orig, const PoolBlock& b) {
				return "block " + to_hex(b.m_sidechainId) + " has invalid tx key seed: expected " + to_hex(orig.m_txKeySeed) + ", got " + to_hex(b.m_txKeySeed);
			} },
		{ "height", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_sidechainHeight += 1; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has wrong height: expected 7"; } },
		{ "too many uncles", none,
			[](VerifyFixture&, PoolBlock& b) { for (uint64_t i = 0; i < 6; ++i) b.m_uncles.push_back(test_hash(i)); },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has too many uncles (6)"; } },
		{ "uncle order",
			[](VerifyFixture& x) { return std::vector<const PoolBlock*>{ x.u5, x.v5 }; },
			[](VerifyFixture&, PoolBlock& b) { std::swap(b.m_uncles[0], b.m_uncles[1]); },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has invalid uncle order"; } },
		{ "equal uncle ids", none,
			[](VerifyFixture& x, PoolBlock& b) { b.m_uncles = { x.u5->m_sidechainId, x.u5->m_sidechainId }; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has invalid uncle order"; } },
		{ "empty uncle", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_uncles = { hash() }; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has empty uncle hash"; } },
		{ "uncle already mined (grandparent)", none,
			[](VerifyFixture& x, PoolBlock& b) { b.m_uncles = { x.a[5]->m_sidechainId }; },
			[](VerifyFixture& x, const PoolBlock&, const PoolBlock& b) {
				// a5 is the parent of a6 and so the grandparent of the tested share: it is already
				// part of the chain and can't be counted again as an uncle.
				return block_prefix(b) + " has an uncle (" + to_hex(x.a[5]->m_sidechainId) + ") that's already been mined";
			} },
		{ "uncle at the wrong height", none,
			[](VerifyFixture& x, PoolBlock& b) { b.m_uncles = { x.fork[1]->m_sidechainId }; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has an uncle at the wrong height (3)"; } },
		{ "uncle from another chain",
			[](VerifyFixture& x) { return std::vector<const PoolBlock*>{ x.fork[3] }; }, keep,
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has an uncle from a different chain (check 3 failed)"; } },
		{ "cumulative difficulty", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_cumulativeDifficulty += 1; },
			[](VerifyFixture&, const PoolBlock& orig, const PoolBlock& b) {
				return block_prefix(b) + " has wrong cumulative difficulty: got " + diff_text(b.m_cumulativeDifficulty) + ", expected " + diff_text(orig.m_cumulativeDifficulty);
			} },
		{ "difficulty", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_difficulty += 1; b.m_cumulativeDifficulty += 1; },
			[](VerifyFixture&, const PoolBlock& orig, const PoolBlock& b) {
				// Both values were raised by one, so the cumulative difficulty still equals the
				// work below plus the share's own difficulty. That gets the share past the
				// cumulative check to the one meant here.
				return block_prefix(b) + " has wrong difficulty: got " + diff_text(b.m_difficulty) + ", expected " + diff_text(orig.m_difficulty);
			} },
		{ "output count", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_outputAmounts.pop_back(); b.m_outputKeys.pop_back(); },
			[](VerifyFixture&, const PoolBlock& orig, const PoolBlock& b) {
				// The amount and the key are removed together, so the two lists stay equally long
				// and the count itself is what is wrong.
				return block_prefix(b) + " has invalid number of outputs: got " + std::to_string(b.m_outputAmounts.size()) + ", expected " + std::to_string(orig.m_outputAmounts.size());
			} },
		{ "reward at index 1", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_outputAmounts[1] += 1; b.m_outputAmounts[2] -= 1; },
			[](VerifyFixture&, const PoolBlock& orig, const PoolBlock& b) {
				// An amount holds the reward in its low 56 bits and the view tag above them, so
				// the tag is masked off for the text. The mutation moves one unit from index 2 to
				// index 1, which keeps the total unchanged. The view tag case flips bit 60,
				// outside this mask.
				const uint64_t mask = (1ULL << 56) - 1;
				return block_prefix(b) + " has invalid reward at index 1: got " + std::to_string(b.m_outputAmounts[1] & mask) + ", expected " + std::to_string(orig.m_outputAmounts[1] & mask);
			} },
		{ "view tag", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_outputAmounts[2] ^= 1ULL << 60; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " has an incorrect view tag at index 2"; } },
		{ "wrong wallet", none,
			[](VerifyFixture&, PoolBlock& b) { b.m_outputKeys[1] = b.m_outputKeys[0]; },
			[](VerifyFixture&, const PoolBlock&, const PoolBlock& b) { return block_prefix(b) + " pays out to a wrong wallet at index 1"; } },
	};

	for (const RuleCase& c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh chain per row, because an accepted share moves the tip that the other rows
		// expect at a6.
		VerifyFixture x;
		const PoolBlock orig = x.next(c.uncles(x));
		// Rows change outputs up to index 2, so fewer than three outputs would put them out of
		// range.
		ASSERT_GE(orig.m_outputAmounts.size(), 3u);
		PoolBlock b = orig;
		c.mutate(x, b);
		const std::string expected = c.warning(x, orig, b);

		// Opened after the fixture is built, so the log holds nothing from the setup shares.
		LogCapture log(3);
		// True even for a share that breaks a rule: it is stored under its ID and marked invalid.
		// The mutations leave m_sidechainId alone, so the lookup below finds it.
		ASSERT_TRUE(x.t.chain->add_block(b));
		const PoolBlock* held = x.t.chain->block_by_id(b.m_sidechainId);
		ASSERT_NE(held, nullptr);
		EXPECT_TRUE(held->m_verified);
		EXPECT_EQ(held->m_invalid, !expected.empty());
		if (expected.empty()) {
			EXPECT_EQ(x.t.chain->chain_tip(), held);
			EXPECT_FALSE(log.contains(" is invalid")) << log.text();
		}
		else {
			EXPECT_TRUE(log.contains(expected)) << "expected: " << expected << "\nlog:\n" << log.text();
			EXPECT_TRUE(log.contains(block_prefix(b) + ", mined by ")) << log.text();
			// A refused share must not move the tip, although it was built directly on it.
			EXPECT_EQ(x.t.chain->chain_tip(), x.a[6]);
		}
	}
}

// A genesis has no parent to be compared with, so it is held against the configuration: no parent,
// no uncles, the consensus ID as its seed, and both difficulties equal to min_diff. Raising both
// by one keeps them equal to each other, so that row fails on min_diff alone.
TEST(SideChainVerify, GenesisMustCarryTheChainSettings)
{
	struct Case { const char* name; std::function<void(SideChain&, PoolBlock&)> mutate; bool valid; };
	const Case cases[] = {
		{ "as made", [](SideChain&, PoolBlock&) {}, true },
		{ "seed is not the consensus ID", [](SideChain&, PoolBlock& b) { b.m_txKeySeed.h[31] ^= 0x80; }, false },
		{ "has a parent", [](SideChain&, PoolBlock& b) { b.m_parent = test_hash(1); }, false },
		{ "has an uncle", [](SideChain&, PoolBlock& b) { b.m_uncles.assign(1, test_hash(2)); }, false },
		{ "difficulty above min_diff", [](SideChain&, PoolBlock& b) { b.m_difficulty += 1; b.m_cumulativeDifficulty += 1; }, false },
		{ "cumulative difficulty above min_diff", [](SideChain&, PoolBlock& b) { b.m_cumulativeDifficulty += 1; }, false },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		TestSideChain t(builtin_config());
		ShareFactory f(*t.chain, t.host);
		PoolBlock g = f.make_share(nullptr);
		c.mutate(*t.chain, g);
		ASSERT_TRUE(t.chain->add_block(g));
		const PoolBlock* held = t.chain->block_by_id(g.m_sidechainId);
		ASSERT_NE(held, nullptr);
		EXPECT_TRUE(held->m_verified);
		EXPECT_EQ(held->m_invalid, !c.valid);
		// Covers both outcomes: a valid genesis becomes the tip at once, an invalid one must not.
		EXPECT_EQ(t.chain->chain_tip() == held, c.valid);
	}
}

// Tools and tests may run without the key-derivation cache: the payout checks compute directly then.
TEST(SideChainVerify, WorksWithoutTheKeyCache)
{
	// Dropped before the fixture is built, so the setup shares are verified without the cache too.
	destroy_key_derivation_cache();
	VerifyFixture x;
	const PoolBlock b = x.next({ x.u5 });
	ASSERT_TRUE(x.t.chain->add_block(b));
	EXPECT_EQ(x.t.chain->chain_tip(), x.t.chain->block_by_id(b.m_sidechainId));
	// Built on a6 again, so it competes with b at height 7; it shows that a wrong key is still
	// found without the cache.
	PoolBlock bad = x.next();
	bad.m_outputKeys[0].h[0] ^= 1;
	ASSERT_TRUE(x.t.chain->add_block(bad));
	EXPECT_TRUE(x.t.chain->block_by_id(bad.m_sidechainId)->m_invalid);
	create_key_derivation_cache();
}

TEST(SideChainVerify, ShareWaitsForItsUncle)
{
	VerifyFixture x;
	// w5 is a twin of the uncle u5 (same parent, miner and difficulty), not yet in the side chain. A nephew that
	// names it has the same window and outputs as one naming u5, but stays open until w5 arrives.
	ShareFactory::Options o;
	o.miner = &x.f.wallet(3);
	o.extra_nonce = 4242;
	const PoolBlock w5 = x.f.make_share(x.a[4], o);
	// An uncle's difficulty counts towards the nephew's cumulative difficulty, so the values
	// computed with u5 fit w5 only if the two are equal.
	ASSERT_EQ(w5.m_difficulty, x.u5->m_difficulty);

	PoolBlock nephew = x.next({ x.u5 });
	nephew.m_uncles = { w5.m_sidechainId };
	// The ID is not recomputed when the uncle is exchanged, so the changed share is given one of
	// its own.
	nephew.m_sidechainId = test_hash(99, 99);

	ASSERT_TRUE(x.t.chain->add_block(nephew));
	const PoolBlock* held = x.t.chain->block_by_id(nephew.m_sidechainId);
	ASSERT_NE(held, nullptr);
	EXPECT_FALSE(held->m_verified);
	EXPECT_EQ(x.t.chain->chain_tip(), x.a[6]);

	// Nothing is called on the nephew again: the arrival of w5 alone must finish its verification
	// and move the tip, and `held` still points to the same object.
	ASSERT_TRUE(x.t.chain->add_block(w5));
	EXPECT_TRUE(held->m_verified);
	EXPECT_FALSE(held->m_invalid);
	EXPECT_EQ(x.t.chain->chain_tip(), held);
}

namespace {

// Adds every share but the one at `height` (children first), then that one, whose depth is then
// (chain length - 1 - height). Returns it as held.
const PoolBlock* add_last(TestSideChain& t, const std::vector<PoolBlock>& chain, size_t height, const PoolBlock& replacement)
{
	// The shares were made against another host, so this one is given their main-chain records
	// before the first share arrives.
	add_mainchain_records(t.host, chain);
	// Counts from size - 1 down to 0 without wrapping the unsigned index. The descendants are in
	// place before the replacement comes, so its depth is known by the time it is checked.
	for (size_t i = chain.size(); i-- > 0;) {
		if (i != height) {
			EXPECT_TRUE(t.chain->add_block(chain[i]));
		}
	}
	EXPECT_TRUE(t.chain->add_block(replacement));
	return t.chain->block_by_id(replacement.m_sidechainId);
}

} // namespace

// Below the tip the checks are relaxed in two steps: at depth W the payout and difficulty checks are skipped,
// beyond 2W + 1 everything is.
TEST(SideChainVerify, DepthThresholdsSkipChecks)
{
	const uint64_t W = 60;
	const std::string config = side_chain_config(W);
	const size_t n = 2 * W + 4;   // heights 0..2W+3

	std::vector<PoolBlock> made;
	{
		TestSideChain a(config);
		ShareFactory fa(*a.chain, a.host);
		const PoolBlock* parent = nullptr;
		for (size_t i = 0; i < n; ++i) {
			ShareFactory::Options o;
			o.miner = &fa.wallet(static_cast<uint32_t>(i % 3));
			made.push_back(fa.make_share(parent, o));
			ASSERT_TRUE(a.chain->add_block(made.back()));
			// Taken from the chain and not from `made`, whose elements move when the vector grows.
			parent = a.chain->block_by_id(made.back().m_sidechainId);
		}
	}

	// `bad_payout` picks the fault that reveals the step under test. From depth W on, payouts are
	// no longer checked, so the 2W + 1 boundary needs a wrong cumulative difficulty instead.
	struct Case { uint64_t depth; bool bad_payout; bool valid; const char* note; };
	const Case cases[] = {
		{ W - 1, true, false, " pays out to a wrong wallet at index 0" },
		{ W, true, true, " skipped diff/reward verification" },
		{ 2 * W + 1, false, false, " has wrong cumulative difficulty: got " },
		{ 2 * W + 2, false, true, " skipped verification" },
	};

	for (const Case& c : cases) {
		SCOPED_TRACE(c.depth);
		// With W = 60 there are 124 shares, so depths 59, 60, 121 and 122 give heights 64, 63, 2
		// and 1.
		const size_t height = n - 1 - c.depth;
		PoolBlock bad = made[height];
		if (c.bad_payout) {
			bad.m_outputKeys[0].h[5] ^= 1;
		}
		else {
			// The ID stays the same, so the share above still finds this one as its parent.
			bad.m_cumulativeDifficulty += 1;
		}

		TestSideChain t(config);
		LogCapture log(4);
		const PoolBlock* held = add_last(t, made, height, bad);
		ASSERT_NE(held, nullptr);
		EXPECT_EQ(held->m_depth, c.depth);
		EXPECT_TRUE(held->m_verified);
		EXPECT_EQ(held->m_invalid, !c.valid);
		EXPECT_TRUE(log.contains(c.note)) << log.text();
	}
}

// A late node verifies its first window on every thread of the pool: the pre-calculation hands whole shares to the
// threads, verification computes beside them. Every share must end as on one thread, the bad siblings among the
// good chain refused, each with its own warning, and the tip on the last share.
TEST(SideChainVerify, ParallelCatchUpEndsAsOnOneThread)
{
	const uint64_t W = 60;
	const std::string config = side_chain_config(W);
	const std::vector<PoolBlock> made = make_one_block_per_share_chain(config, W * 2 + 6, 24);
	const size_t n = made.size();

	// Siblings of chain shares (same parent and window), each with one fault. The low one takes its depth from its
	// parent, W or more once the chain is in: its payouts are not checked, and it is accepted like its twin.
	struct Bad { size_t height; std::function<void(PoolBlock&)> mutate; const char* warning; };
	// A share at height h has n - 1 - h chain shares above it: n - 2 has 1, and n - 60 has 59, one
	// less than W, so the first five rows are still fully checked. A null warning marks the row
	// that is accepted.
	const Bad bads[] = {
		{ n - 2, [](PoolBlock& b) { b.m_outputKeys[3].h[7] ^= 1; }, " pays out to a wrong wallet at index 3" },
		{ n - 20, [](PoolBlock& b) { b.m_outputAmounts[1] ^= 1ULL << 56; }, " has an incorrect view tag at index 1" },
		{ n - 35, [](PoolBlock& b) { b.m_outputAmounts[0] += 1; b.m_outputAmounts[1] -= 1; }, " has invalid reward at index 0" },
		{ n - 50, [](PoolBlock& b) { b.m_outputKeys.pop_back(); b.m_outputAmounts.pop_back(); }, " has invalid number of outputs" },
		{ n - 60, [](PoolBlock& b) { b.m_cumulativeDifficulty += 1; }, " has wrong cumulative difficulty" },
		{ W / 2, [](PoolBlock& b) { b.m_outputKeys.back().h[0] ^= 1; }, nullptr },
	};
	std::vector<PoolBlock> siblings;
	for (const Bad& bad : bads) {
		PoolBlock s = made[bad.height];
		// A new ID makes the sibling a share of its own beside its twin; with the old one both
		// would claim the same entry.
		s.m_sidechainId = test_hash(7000, bad.height);
		s.m_mergeMiningRoot = s.m_sidechainId;
		bad.mutate(s);
		siblings.push_back(s);
	}

	using Outcome = std::map<hash, std::pair<bool, bool>>;  // id: verified, invalid
	// Replays the same shares in the same order on a new chain with the given number of threads,
	// and returns the flags per ID and the tip.
	auto catch_up = [&](uint32_t threads, hash& tip) {
		// Emptied before each run, so the second can't live on derivations computed by the first.
		g_keyDerivationCache->clear(0);
		ThreadPool pool;  // outlives the side chain, whose pre-calculation runs on it
		TestSideChain t(config);
		t.chain->set_batch_threads(&pool, threads);
		add_mainchain_records(t.host, made);
		// Newest first, so a share arrives before its parent and the work piles up instead of
		// being done share by share. A sibling follows its twin directly, still ahead of their
		// common parent.
		for (size_t i = n; i-- > 0;) {
			EXPECT_TRUE(t.chain->add_block(made[i]));
			for (size_t k = 0; k < siblings.size(); ++k) {
				if (bads[k].height == i) {
					EXPECT_TRUE(t.chain->add_block(siblings[k]));
				}
			}
		}
		tip = t.chain->chain_tip() ? t.chain->chain_tip()->m_sidechainId : hash();
		Outcome r;
		ReadLock lock(*t.chain->index_lock());
		for (const auto& it : t.chain->blocks_by_id()) {
			// The flags are copied out because the chain and its shares are gone once the lambda
			// returns.
			r[it.first] = { it.second->m_verified, it.second->m_invalid };
		}
		return r;
	};

	// One capture spans both runs, which is why each warning is counted twice below.
	LogCapture log(3);
	hash serial_tip, parallel_tip;
	const Outcome serial = catch_up(1, serial_tip);
	const Outcome parallel = catch_up(8, parallel_tip);

	EXPECT_EQ(serial_tip, made.back().m_sidechainId);
	EXPECT_EQ(parallel_tip, serial_tip);
	// Proves that no share was dropped and no ID collided, and must hold before the lookups with
	// at(), which throw on a missing ID.
	ASSERT_EQ(serial.size(), n + siblings.size());
	EXPECT_TRUE(parallel == serial);
	for (const PoolBlock& b : made) {
		EXPECT_TRUE(parallel.at(b.m_sidechainId) == std::make_pair(true, false)) << b.m_sidechainHeight;
	}
	for (size_t k = 0; k < siblings.size(); ++k) {
		const bool refused = (bads[k].warning != nullptr);
		EXPECT_TRUE(parallel.at(siblings[k].m_sidechainId) == std::make_pair(true, refused)) << bads[k].height;
		if (refused) {
			// Once per run. The exact count also catches a share that several threads report more
			// than once.
			EXPECT_EQ(log.count(block_prefix(siblings[k]) + bads[k].warning), 2u) << bads[k].warning;
		}
		else {
			EXPECT_EQ(log.count(block_prefix(siblings[k])), 0u) << bads[k].height;
		}
	}
}

#include "side_chain_fixture.h"

#include "crypto.h"
#include "key_cache.h"

#include <chrono>
#include <dirent.h>
#include <thread>
#include <unistd.h>

using namespace quorix;
using namespace quorix::test;

namespace {

std::vector<PoolBlock> make_chain(const std::string& config, size_t n, uint32_t wallets)
{
	TestSideChain a(config);
	ShareFactory f(*a.chain, a.host);
	std::vector<PoolBlock> made;
	const PoolBlock* parent = nullptr;
	for (size_t i = 0; i < n; ++i) {
		ShareFactory::Options o;
		o.miner = &f.wallet(static_cast<uint32_t>(i % wallets));
		made.push_back(f.make_share(parent, o));
		EXPECT_TRUE(a.chain->add_block(made.back()));
		parent = a.chain->block_by_id(made.back().m_sidechainId);
	}
	return made;
}

std::vector<std::string> thread_names()
{
	std::vector<std::string> names;
	DIR* d = opendir("/proc/self/task");
	if (!d) return names;
	while (dirent* e = readdir(d)) {
		if (e->d_name[0] == '.') continue;
		std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(f, name);
		names.push_back(name);
	}
	closedir(d);
	return names;
}

size_t count_threads(const std::string& name)
{
	const std::vector<std::string> names = thread_names();
	return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// The worker names itself once it runs, which on a loaded machine may be a while after the side chain started it.
size_t wait_for_threads(const std::string& name, size_t n)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	size_t k = count_threads(name);
	while ((k != n) && (std::chrono::steady_clock::now() < end)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		k = count_threads(name);
	}
	return k;
}

} // namespace

// Depth = distance to the furthest block above that links to it.
TEST(SideChainDepths, FollowChildrenAndNephews)
{
	TestSideChain t(side_chain_config(60));
	ShareFactory f(*t.chain, t.host);

	std::vector<const PoolBlock*> a;
	const PoolBlock* parent = nullptr;
	for (int i = 0; i <= 4; ++i) {
		ShareFactory::Options o;
		o.miner = &f.wallet(i % 2);
		const PoolBlock b = f.make_share(parent, o);
		ASSERT_TRUE(t.chain->add_block(b));
		a.push_back(t.chain->block_by_id(b.m_sidechainId));
		parent = a.back();
	}
	// An uncle at height 2 (sibling of a2), named by a share at height 5: 3 heights apart.
	ShareFactory::Options o;
	o.miner = &f.wallet(3);
	o.extra_nonce = 55;
	const PoolBlock u = f.make_share(a[1], o);
	ASSERT_TRUE(t.chain->add_block(u));
	const PoolBlock* held_u = t.chain->block_by_id(u.m_sidechainId);
	EXPECT_EQ(held_u->m_depth, 0u);

	ShareFactory::Options o5;
	o5.uncles = { held_u };
	const PoolBlock n5 = f.make_share(a[4], o5);
	ASSERT_TRUE(t.chain->add_block(n5));
	EXPECT_EQ(held_u->m_depth, 3u);
	for (int i = 0; i <= 4; ++i) {
		EXPECT_EQ(a[i]->m_depth, 5u - i) << i;
	}
	EXPECT_EQ(t.chain->chain_tip()->m_sidechainId, n5.m_sidechainId);
}

TEST(SideChainDepths, ParentAddedBelowItsChildrenTakesTheirDepth)
{
	const std::vector<PoolBlock> made = make_chain(side_chain_config(60), 8, 2);
	TestSideChain t(side_chain_config(60));
	add_mainchain_records(t.host, made);

	for (size_t i = 7; i >= 3; --i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	// Height 2 arrives under a chain of five: its depth is 5 at once, and its ancestors get theirs as they come.
	ASSERT_TRUE(t.chain->add_block(made[2]));
	EXPECT_EQ(t.chain->block_by_id(made[2].m_sidechainId)->m_depth, 5u);
	ASSERT_TRUE(t.chain->add_block(made[0]));
	EXPECT_EQ(t.chain->block_by_id(made[0].m_sidechainId)->m_depth, 0u);
	ASSERT_TRUE(t.chain->add_block(made[1]));
	for (size_t i = 0; i < 8; ++i) {
		const PoolBlock* b = t.chain->block_by_id(made[i].m_sidechainId);
		EXPECT_EQ(b->m_depth, 7 - i) << i;
		EXPECT_TRUE(b->m_verified && !b->m_invalid) << i;
	}
}

TEST(SideChainDepths, InconsistentHeightsOnlyWarn)
{
	const std::vector<PoolBlock> made = make_chain(side_chain_config(60), 4, 2);
	TestSideChain t(side_chain_config(60));
	add_mainchain_records(t.host, made);

	// A share two heights above the block it names as parent.
	PoolBlock odd = made[3];
	odd.m_sidechainHeight = 3;
	odd.m_parent = made[1].m_sidechainId;
	odd.m_sidechainId = test_hash(77);

	LogCapture log(4);
	ASSERT_TRUE(t.chain->add_block(odd));
	ASSERT_TRUE(t.chain->add_block(made[1]));
	// The same link the other way round: the parent is there first.
	PoolBlock odd2 = odd;
	odd2.m_sidechainId = test_hash(78);
	ASSERT_TRUE(t.chain->add_block(odd2));

	EXPECT_TRUE(log.contains("Block " + to_hex(made[1].m_sidechainId) + ": m_sidechainHeight is inconsistent with child's m_sidechainHeight.")) << log.text();
	EXPECT_TRUE(log.contains("Block " + to_hex(odd2.m_sidechainId) + ": m_sidechainHeight is inconsistent with parent's m_sidechainHeight.")) << log.text();
	EXPECT_EQ(t.chain->block_by_id(made[1].m_sidechainId)->m_depth, 0u);
}

// A block's PPLNS window is settled once a block W + 2 below it is that deep: from then on it is queued once for
// the pre-calculation, until the first pruning ends the pre-calculation for good.
TEST(SideChainDepths, PrecalculationIsQueuedAtTheThresholdUntilPruningStarts)
{
	const uint64_t W = 60;
	const std::vector<PoolBlock> made = make_chain(side_chain_config(W), 141, 3);
	TestSideChain t(side_chain_config(W));
	add_mainchain_records(t.host, made);
	LogCapture log(4);

	for (size_t i = 0; i < 62; ++i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	for (size_t i = 0; i < 62; ++i) {
		EXPECT_FALSE(t.chain->block_by_id(made[i].m_sidechainId)->m_precalculated) << i;
	}
	// Height 62 takes the genesis share to depth W + 2: heights W - 1 .. W + 2 are queued.
	ASSERT_TRUE(t.chain->add_block(made[62]));
	for (size_t i = 0; i <= 62; ++i) {
		EXPECT_EQ(t.chain->block_by_id(made[i].m_sidechainId)->m_precalculated, i >= W - 1) << i;
	}

	// Prune depth 120 / 10 + 2 * 60 + 5 = 137: the tip at 138 prunes the genesis share and ends the pre-calculation.
	for (size_t i = 63; i <= 137; ++i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	EXPECT_EQ(wait_for_threads("Precalc", 1), 1u);
	EXPECT_NE(t.chain->block_by_id(made[0].m_sidechainId), nullptr);
	ASSERT_TRUE(t.chain->add_block(made[138]));
	EXPECT_EQ(t.chain->block_by_id(made[0].m_sidechainId), nullptr);
	EXPECT_NE(t.chain->block_by_id(made[1].m_sidechainId), nullptr);
	EXPECT_EQ(count_threads("Precalc"), 0u);

	ASSERT_TRUE(t.chain->add_block(made[139]));
	ASSERT_TRUE(t.chain->add_block(made[140]));
	EXPECT_FALSE(t.chain->block_by_id(made[140].m_sidechainId)->m_precalculated);
	EXPECT_FALSE(t.chain->block_by_id(made[139].m_sidechainId)->m_precalculated);

	EXPECT_TRUE(log.contains("pruned 1 old blocks at heights < 1")) << log.text();
	EXPECT_TRUE(log.contains("pruned 1 old blocks at heights < 2")) << log.text();
	EXPECT_EQ(log.count("pre-calculation workers stopped"), 1u);
}

TEST(SideChainPrune, PruneDepthFollowsWindowAndBlockTime)
{
	struct Case { uint64_t window; uint64_t block_time; uint64_t prune_depth; };
	const Case cases[] = {
		{ 60, 10, 137 },   // 12 + 120 + 5
		{ 60, 30, 129 },   // 4 + 120 + 5
		{ 70, 120, 146 },  // 1 + 140 + 5
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.block_time);
		const std::string config = side_chain_config(c.window, c.block_time);
		const std::vector<PoolBlock> made = make_chain(config, c.prune_depth + 2, 2);
		TestSideChain t(config);
		add_mainchain_records(t.host, made);
		// At tip height P the bound is 0: nothing goes.
		for (size_t i = 0; i <= c.prune_depth; ++i) {
			ASSERT_TRUE(t.chain->add_block(made[i]));
		}
		EXPECT_NE(t.chain->block_by_id(made[0].m_sidechainId), nullptr);
		ASSERT_TRUE(t.chain->add_block(made[c.prune_depth + 1]));
		EXPECT_EQ(t.chain->block_by_id(made[0].m_sidechainId), nullptr);
		EXPECT_NE(t.chain->block_by_id(made[1].m_sidechainId), nullptr);
	}
}

// Pruned blocks stay allocated for a minute (other threads may still hold them), and are freed at the first tip
// change after that. Reading a freed block here would stop the test under AddressSanitizer.
TEST(SideChainPrune, PrunedBlocksAreFreedAMinuteLater)
{
	ManualClock clock;
	const std::vector<PoolBlock> made = make_chain(side_chain_config(60), 142, 2);
	TestSideChain t(side_chain_config(60));
	add_mainchain_records(t.host, made);

	for (size_t i = 0; i <= 137; ++i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	const PoolBlock* genesis = t.chain->block_by_id(made[0].m_sidechainId);
	ASSERT_NE(genesis, nullptr);

	ASSERT_TRUE(t.chain->add_block(made[138]));
	EXPECT_EQ(t.chain->block_by_id(made[0].m_sidechainId), nullptr);

	clock.advance(59);
	ASSERT_TRUE(t.chain->add_block(made[139]));
	EXPECT_EQ(genesis->m_sidechainHeight, 0u);
	EXPECT_EQ(genesis->m_sidechainId, made[0].m_sidechainId);

	clock.advance(1);
	ASSERT_TRUE(t.chain->add_block(made[140]));
	ASSERT_TRUE(t.chain->add_block(made[141]));
}

// A block no link connects to the chain keeps depth 0 and goes only by age: 4 * W * T seconds.
TEST(SideChainPrune, OrphansArePrunedByAge)
{
	const std::vector<PoolBlock> made = make_chain(side_chain_config(60), 150, 2);
	TestSideChain t(side_chain_config(60));
	add_mainchain_records(t.host, made);

	for (size_t i = 0; i < 148; ++i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}

	// The clock stands still from here; the orphan's record is made right after, so its age is what the test says
	// (give or take the few seconds the test needs).
	ManualClock clock;
	PoolBlock orphan = made[5];
	orphan.m_parent = test_hash(5, 5);
	orphan.m_sidechainId = test_hash(6, 6);
	orphan.m_mergeMiningRoot = orphan.m_sidechainId;
	ASSERT_TRUE(t.chain->add_block(orphan));
	const PoolBlock* held = t.chain->block_by_id(orphan.m_sidechainId);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(held->m_depth, 0u);
	EXPECT_FALSE(held->m_verified);

	clock.advance(4 * 60 * 10 - 10);
	ASSERT_TRUE(t.chain->add_block(made[148]));
	EXPECT_NE(t.chain->block_by_id(orphan.m_sidechainId), nullptr);

	clock.advance(10);
	ASSERT_TRUE(t.chain->add_block(made[149]));
	EXPECT_EQ(t.chain->block_by_id(orphan.m_sidechainId), nullptr);
}

TEST(SideChainPrecalc, OneNamedWorkerThatStopsOnce)
{
	TestSideChain t(side_chain_config(60));
	EXPECT_EQ(wait_for_threads("Precalc", 1), 1u);

	LogCapture log(4);
	t.chain->finish_precalc();
	EXPECT_EQ(count_threads("Precalc"), 0u);
	t.chain->finish_precalc();
	EXPECT_EQ(log.count("pre-calculation workers stopped"), 1u) << log.text();
}

// A side chain that goes before any pruning ended its pre-calculation (a node stopped during its start-up) stops the
// worker itself and clears the key cache; without that, the worker's thread outlives it and ends the process. Run in a
// child, so that such a fault fails here with its reason instead of taking the whole suite down.
namespace {

// Exits 0 when a side chain's end stopped its running worker and cleared the key cache, 1 when something stayed.
void side_chain_life()
{
	{
		TestSideChain t(side_chain_config(60));
		if (wait_for_threads("Precalc", 1) != 1) {
			_exit(2);
		}
		hash pub, sec;
		Cache::get_tx_keys(pub, sec, test_hash(1), test_hash(2));
	}
	_exit(((count_threads("Precalc") == 0) && (g_keyDerivationCache->num_tx_keys() == 0)) ? 0 : 1);
}

} // namespace

TEST(SideChainPrecalcDeathTest, TheSideChainStopsItsWorkerWhenItGoes)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(side_chain_life(), ::testing::ExitedWithCode(0), "")
		<< "exit code 1: a worker or a cache entry stayed; killed by a signal: the worker outlived its side chain";
}

// Every share of the test chain has the same transaction key and nearly the same window, so the worker sees the
// same (key, wallet, index) triples again and again: it must hand each to the batches only once. A wallet whose
// view key is not a point makes each hand-over visible as a failed batch.
TEST(SideChainPrecalc, RepeatedTriplesAreHandedOverOnce)
{
	const uint64_t W = 60;
	const std::vector<PoolBlock> made = make_chain(side_chain_config(W), 80, 2);

	hash bad_key;
	for (uint64_t i = 0;; ++i) {
		bad_key = test_hash(1000 + i);
		hash d;
		if (!generate_key_derivation(bad_key, made[0].m_txSecretKey, d)) break;
	}

	TestSideChain t(side_chain_config(W));
	add_mainchain_records(t.host, made);
	LogCapture log(6);
	for (size_t i = 0; i < made.size(); ++i) {
		PoolBlock b = made[i];
		if (i == 3) {
			b.m_minerWallet.m_viewKey = bad_key;
		}
		ASSERT_TRUE(t.chain->add_block(b));
	}

	const std::string warning = "batch_derivations failed in precalc_worker";
	ASSERT_TRUE(log.wait_for(warning, std::chrono::milliseconds(20000)));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	t.chain->finish_precalc();
	EXPECT_EQ(log.count(warning), 1u);
}

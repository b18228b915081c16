#include "side_chain_fixture.h"

#include "block_cache.h"
#include "p2p_server.h"
#include "params.h"
#include "thread_pool.h"

#include <algorithm>
#include <random>
#include <set>

using namespace quorix;
using namespace quorix::test;

namespace {

// Builds n shares in order on chain t (adding each one) and returns the shares as they were made.
std::vector<PoolBlock> build_in_order(TestSideChain& t, ShareFactory& f, size_t n, uint32_t wallets)
{
	std::vector<PoolBlock> made;
	made.reserve(n);
	const PoolBlock* parent = nullptr;
	for (size_t i = 0; i < n; ++i) {
		ShareFactory::Options o;
		o.miner = &f.wallet(static_cast<uint32_t>(i % wallets));
		made.push_back(f.make_share(parent, o));
		EXPECT_TRUE(t.chain->add_block(made.back())) << "height " << i;
		parent = t.chain->block_by_id(made.back().m_sidechainId);
		EXPECT_NE(parent, nullptr);
		if (!parent) break;
	}
	return made;
}

} // namespace

TEST(SideChainAdd, InOrderChainVerifiesAndEndsOnTheLastShare)
{
	TestSideChain t(side_chain_config(60));
	ShareFactory f(*t.chain, t.host);

	const std::vector<PoolBlock> made = build_in_order(t, f, 1050, 5);
	ASSERT_EQ(made.size(), 1050u);

	const PoolBlock* tip = t.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, made.back().m_sidechainId);
	EXPECT_EQ(tip->m_sidechainHeight, 1049u);

	// Every share still held verified as valid; the old ones have been pruned away.
	size_t held = 0;
	{
		ReadLock lock(*t.chain->index_lock());
		for (const auto& it : t.chain->blocks_by_id()) {
			EXPECT_TRUE(it.second->m_verified) << it.second->m_sidechainHeight;
			EXPECT_FALSE(it.second->m_invalid) << it.second->m_sidechainHeight;
			++held;
		}
	}
	EXPECT_LT(held, made.size());
	EXPECT_GE(held, 137u);
}

TEST(SideChainAdd, SharesBeforeTheirParentsWaitAndVerifyLater)
{
	// A window (2160) large enough that nothing is pruned and no share is deep enough to skip its checks.
	const std::string config = builtin_config();
	std::vector<PoolBlock> made;
	{
		TestSideChain a(config);
		ShareFactory fa(*a.chain, a.host);
		made = build_in_order(a, fa, 400, 7);
	}
	ASSERT_EQ(made.size(), 400u);

	TestSideChain b(config);
	add_mainchain_records(b.host, made);

	std::vector<PoolBlock> shuffled(made.begin() + 1, made.end());
	std::mt19937_64 rng(12345);
	std::shuffle(shuffled.begin(), shuffled.end(), rng);

	for (const PoolBlock& s : shuffled) {
		ASSERT_TRUE(b.chain->add_block(s));
	}

	// Without the genesis share nothing can be verified: all wait as open shares.
	EXPECT_EQ(b.chain->chain_tip(), nullptr);
	{
		ReadLock lock(*b.chain->index_lock());
		EXPECT_EQ(b.chain->blocks_by_id().size(), 399u);
		for (const auto& it : b.chain->blocks_by_id()) {
			EXPECT_FALSE(it.second->m_verified) << it.second->m_sidechainHeight;
		}
	}

	ASSERT_TRUE(b.chain->add_block(made.front()));

	const PoolBlock* tip = b.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, made.back().m_sidechainId);
	{
		ReadLock lock(*b.chain->index_lock());
		EXPECT_EQ(b.chain->blocks_by_id().size(), 400u);
		for (const auto& it : b.chain->blocks_by_id()) {
			EXPECT_TRUE(it.second->m_verified && !it.second->m_invalid) << it.second->m_sidechainHeight;
		}
	}
}

TEST(SideChainAdd, RandomOrderEndsOnTheSameTip)
{
	const std::string config = builtin_config();
	std::vector<PoolBlock> made;
	{
		TestSideChain a(config);
		ShareFactory fa(*a.chain, a.host);
		made = build_in_order(a, fa, 250, 3);
	}

	TestSideChain b(config);
	add_mainchain_records(b.host, made);
	std::vector<PoolBlock> shuffled = made;
	std::mt19937_64 rng(777);
	std::shuffle(shuffled.begin(), shuffled.end(), rng);
	for (const PoolBlock& s : shuffled) {
		ASSERT_TRUE(b.chain->add_block(s));
	}

	const PoolBlock* tip = b.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, made.back().m_sidechainId);
	for (const PoolBlock& s : made) {
		const PoolBlock* held = b.chain->block_by_id(s.m_sidechainId);
		ASSERT_NE(held, nullptr);
		EXPECT_TRUE(held->m_verified && !held->m_invalid);
		EXPECT_EQ(held->m_depth, 249 - s.m_sidechainHeight);
	}
}

TEST(SideChainAdd, DuplicateShareIsRefusedWithBothIds)
{
	TestSideChain t(builtin_config());
	ShareFactory f(*t.chain, t.host);
	const PoolBlock g = f.make_share(nullptr);

	LogCapture log(3);
	EXPECT_TRUE(t.chain->add_block(g));
	EXPECT_FALSE(t.chain->add_block(g));

	const std::string id = to_hex(g.m_sidechainId);
	const std::string nonce = std::to_string(g.m_nonce);
	const std::string extra_nonce = std::to_string(g.m_extraNonce);
	const std::string expected = "add_block: trying to add the same block twice:"
		"\nnew block id = " + id + ", sidechain height = 0, height = " + std::to_string(g.m_mainchainHeight) +
		", nonce = " + nonce + ", extra_nonce = " + extra_nonce +
		"\nold block id = " + id + ", sidechain height = 0, height = " + std::to_string(g.m_mainchainHeight) +
		", nonce = " + nonce + ", extra_nonce = " + extra_nonce;
	EXPECT_TRUE(log.contains(expected)) << log.text();

	ReadLock lock(*t.chain->index_lock());
	EXPECT_EQ(t.chain->blocks_by_id().size(), 1u);
	EXPECT_EQ(t.chain->blocks_by_height().at(0).size(), 1u);
}

TEST(SideChainAdd, VerifiedInvalidShareIsOnlyIndexed)
{
	TestSideChain t(builtin_config());
	ShareFactory f(*t.chain, t.host);
	PoolBlock g = f.make_share(nullptr);
	g.m_verified = true;
	g.m_invalid = true;

	EXPECT_TRUE(t.chain->add_block(g));
	EXPECT_EQ(t.chain->chain_tip(), nullptr);
	const PoolBlock* held = t.chain->block_by_id(g.m_sidechainId);
	ASSERT_NE(held, nullptr);
	EXPECT_TRUE(held->m_invalid);
}

TEST(SideChainAdd, OwnVerifiedShareBecomesTipWithoutVerification)
{
	TestSideChain t(builtin_config());
	ShareFactory f(*t.chain, t.host);
	PoolBlock g = f.make_share(nullptr);
	// A share the node built itself arrives verified; its fields are not checked again.
	g.m_verified = true;
	g.m_cumulativeDifficulty += 1;

	EXPECT_TRUE(t.chain->add_block(g));
	ASSERT_NE(t.chain->chain_tip(), nullptr);
	EXPECT_EQ(t.chain->chain_tip()->m_sidechainId, g.m_sidechainId);
}

TEST(SideChainAdd, AnnouncedKeysAreRecorded)
{
	TestSideChain t(builtin_config());
	ShareFactory f(*t.chain, t.host);
	hash onion_kind, i2p_kind;
	ASSERT_TRUE(from_hex("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5", onion_kind));
	ASSERT_TRUE(from_hex("a21757c8c5acab79e4c0b852f661c1350ec27ec457cd53d3707eeacf87a710d2", i2p_kind));

	PoolBlock g = f.make_share(nullptr);
	std::vector<uint8_t> onion(34, 0x5A);
	onion[0] = 0x01;
	g.m_auxData[onion_kind] = onion;
	g.m_auxData[i2p_kind] = std::vector<uint8_t>(31, 0x33);   // too short: ignored
	ASSERT_TRUE(t.chain->add_block(g));

	const std::vector<hash> onion_keys = t.chain->recent_onion_keys();
	ASSERT_EQ(onion_keys.size(), 1u);
	EXPECT_EQ(0, memcmp(onion_keys[0].h, onion.data(), HASH_SIZE));
	EXPECT_TRUE(t.chain->recent_i2p_keys().empty());
	EXPECT_EQ(t.chain->recent_wallet_count(), 1u);
}

TEST(SideChainAdd, TwoSharesWithOneMergeMiningRootKeepTheFirstInTheRootIndex)
{
	TestSideChain t(builtin_config());
	ShareFactory f(*t.chain, t.host);
	const PoolBlock g = f.make_share(nullptr);
	ASSERT_TRUE(t.chain->add_block(g));
	const PoolBlock* parent = t.chain->block_by_id(g.m_sidechainId);

	ShareFactory::Options o1, o2;
	o1.extra_nonce = 1;
	o2.extra_nonce = 2;
	PoolBlock a = f.make_share(parent, o1);
	PoolBlock b = f.make_share(parent, o2);
	b.m_mergeMiningRoot = a.m_mergeMiningRoot;
	ASSERT_NE(a.m_sidechainId, b.m_sidechainId);
	EXPECT_TRUE(t.chain->add_block(a));
	EXPECT_TRUE(t.chain->add_block(b));

	ReadLock lock(*t.chain->index_lock());
	EXPECT_EQ(t.chain->blocks_by_height().at(1).size(), 2u);
	EXPECT_EQ(t.chain->blocks_by_id().size(), 3u);
}

// Own shares are announced and cached; a share that is already 3 deep is only marked as handed over.
TEST(SideChainAdd, BroadcastsAndCachesVerifiedShares)
{
	const std::string config = builtin_config();
	std::vector<PoolBlock> made;
	Wallet own;
	{
		TestSideChain a(config);
		ShareFactory fa(*a.chain, a.host);
		made = build_in_order(a, fa, 6, 2);
		own = fa.wallet(0).wallet;
	}

	TestSideChain t(config);
	add_mainchain_records(t.host, made);
	t.host.m_params.m_wallet = own;
	t.host.m_minerData.height = made.back().m_mainchainHeight;

	const TempDir data_dir("p2p");
	Params params;
	params.set_data_dir(data_dir.path());
	P2PServer server(*t.chain, params, &t.host);
	ASSERT_NE(server.cache(), nullptr);
	ASSERT_TRUE(server.cache()->has_view());

	// Children first, then the root: verification of the root reaches them with their depths already known.
	for (size_t i = made.size(); i-- > 1;) {
		made[i].m_wantBroadcast = true;
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	LogCapture log(3);
	ASSERT_TRUE(t.chain->add_block(made[0]));

	std::vector<hash> sent_ids;
	for (const auto& b : server.take_broadcasts()) {
		sent_ids.push_back(b->id);
	}
	// Heights 3, 4 and 5 are at depths 2, 1 and 0; heights 1 and 2 are 4 and 3 deep.
	for (size_t i = 1; i < made.size(); ++i) {
		const PoolBlock* held = t.chain->block_by_id(made[i].m_sidechainId);
		ASSERT_NE(held, nullptr);
		EXPECT_TRUE(held->m_broadcasted) << i;
		const bool expect_sent = (i >= 3);
		EXPECT_EQ(std::count(sent_ids.begin(), sent_ids.end(), made[i].m_sidechainId), expect_sent ? 1 : 0) << i;
	}
	// Wallet 0 mined the even heights: of the sent ones only height 4.
	EXPECT_EQ(log.count("SHARE ADDED: height = "), 1u) << log.text();
	EXPECT_TRUE(log.contains("SHARE ADDED: height = 4, id = " + to_hex(made[4].m_sidechainId))) << log.text();

	// All six verified shares went into the cache file (the genesis share twice: the depth update verified it
	// before add_block looked at it).
	std::set<std::vector<uint8_t>> cached;
	server.cache()->for_each_slot([&cached](const uint8_t* p, uint32_t n) { cached.emplace(p, p + n); });
	EXPECT_EQ(cached.size(), 6u);
}

namespace {

// The chain's shares, and the main-chain record their PPLNS window needs (all sit on one Monero height).
struct WaitingChain
{
	std::vector<PoolBlock> made;
	uint64_t seed_height = 0;
};

WaitingChain make_waiting_chain(size_t n)
{
	WaitingChain w;
	TestSideChain a(builtin_config());
	ShareFactory fa(*a.chain, a.host);
	w.made = build_in_order(a, fa, n, 3);
	w.seed_height = randomx_seed_height(w.made.back().m_mainchainHeight);
	return w;
}

void expect_open_at_genesis(SideChain& chain, const WaitingChain& w, const char* stage)
{
	const PoolBlock* tip = chain.chain_tip();
	ASSERT_NE(tip, nullptr) << stage;
	EXPECT_EQ(tip->m_sidechainHeight, 0u) << stage;
	ReadLock lock(*chain.index_lock());
	for (size_t i = 1; i < w.made.size(); ++i) {
		EXPECT_FALSE(chain.blocks_by_id().at(w.made[i].m_sidechainId)->m_verified) << stage << ", height " << i;
	}
}

} // namespace

// A share whose window needs a main-chain record the node doesn't have yet stays open, and its children with it;
// once the record is stored (with a usable difficulty) the chain is verified and ends on its last share at once.
TEST(SideChainAdd, OpenSharesAreVerifiedWhenTheirMainChainRecordArrives)
{
	const WaitingChain w = make_waiting_chain(6);
	ASSERT_EQ(w.made.size(), 6u);

	TestSideChain t(builtin_config());
	for (const PoolBlock& b : w.made) {
		ASSERT_TRUE(t.chain->add_block(b));
	}
	expect_open_at_genesis(*t.chain, w, "no record");

	// Nothing new: the shares stay open.
	t.chain->reverify_open_shares();
	expect_open_at_genesis(*t.chain, w, "no record, verified again");

	// A record with difficulty 0 can't give the weight limit.
	t.host.add_chain_main(w.seed_height, difficulty_type());
	t.chain->reverify_open_shares();
	expect_open_at_genesis(*t.chain, w, "difficulty 0");

	t.host.add_chain_main(w.seed_height, difficulty_type(1000000000000ULL, 0));
	t.chain->reverify_open_shares();

	const PoolBlock* tip = t.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, w.made.back().m_sidechainId);
	ReadLock lock(*t.chain->index_lock());
	for (const PoolBlock& b : w.made) {
		const PoolBlock* held = t.chain->blocks_by_id().at(b.m_sidechainId);
		EXPECT_TRUE(held->m_verified && !held->m_invalid) << held->m_sidechainHeight;
	}
}

// The node itself verifies the waiting shares when a daemon reader stores the record.
TEST(SideChainAdd, NodeVerifiesOpenSharesWhenItStoresTheRecord)
{
	const WaitingChain w = make_waiting_chain(5);
	ASSERT_EQ(w.made.size(), 5u);

	TempConfigFile config(builtin_config());
	Params params;
	params.m_wallet = make_test_wallet(0).wallet;
	params.m_sidechainConfig = config.path();
	::quorix::quorix node(params);
	SideChain& chain = node.side_chain();

	for (const PoolBlock& b : w.made) {
		ASSERT_TRUE(chain.add_block(b));
	}
	expect_open_at_genesis(chain, w, "no record");

	// Another height's record changes nothing.
	ChainMain other;
	other.height = w.seed_height + 1;
	other.difficulty = difficulty_type(1000000000000ULL, 0);
	other.id = test_hash(w.seed_height + 1);
	node.add_chain_main(other);
	expect_open_at_genesis(chain, w, "other record");

	ChainMain seed;
	seed.height = w.seed_height;
	seed.difficulty = difficulty_type(1000000000000ULL, 0);
	seed.id = test_hash(w.seed_height);
	node.add_chain_main(seed);

	const PoolBlock* tip = chain.chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, w.made.back().m_sidechainId);
}

// A late node gets the chain newest first, as the P2P path asks for each missing parent. The pre-calculation
// worker is handed the settled windows while the shares arrive, and the verification of the whole chain, once its
// root arrives, runs beside it on a pool of four threads: both must end with every share valid and the tip on the
// last share. Each share sits on its own Monero block, so no two share a transaction key.
TEST(SideChainAdd, LateNodeCatchesUpNewestFirst)
{
	const uint64_t W = 60;
	const std::vector<PoolBlock> made = make_one_block_per_share_chain(side_chain_config(W), W * 2 + 6, 8);

	ThreadPool pool;
	TestSideChain t(side_chain_config(W));
	t.chain->set_batch_threads(&pool, 4);
	add_mainchain_records(t.host, made);

	// Verification starts with the first share deeper than 2W + 1, whose checks are skipped.
	for (size_t i = made.size(); i-- > 0;) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
		EXPECT_EQ(t.chain->chain_tip() != nullptr, i <= 3) << i;
	}

	const PoolBlock* tip = t.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, made.back().m_sidechainId);
	ReadLock lock(*t.chain->index_lock());
	EXPECT_EQ(t.chain->blocks_by_id().size(), made.size());
	for (const auto& it : t.chain->blocks_by_id()) {
		EXPECT_TRUE(it.second->m_verified && !it.second->m_invalid) << it.second->m_sidechainHeight;
	}
}

// A share whose parent never comes (pruned at every peer) and that arrived before the shares above it: once those
// make it deeper than 2W + 1 it needs no checks, so the chain above it is verified then, not only after three more
// shares on a quiet chain.
TEST(SideChainAdd, ShareWithoutParentIsSettledOnceDeepEnough)
{
	const uint64_t W = 60;
	std::vector<PoolBlock> made;
	{
		TestSideChain a(side_chain_config(W));
		ShareFactory fa(*a.chain, a.host);
		made = build_in_order(a, fa, W * 2 + 4, 4);
	}

	TestSideChain t(side_chain_config(W));
	add_mainchain_records(t.host, made);
	// Heights 1, 2, ... 2W + 3: the first ends at depth 2W + 2, its parent (genesis) is never given.
	for (size_t i = 1; i < made.size(); ++i) {
		ASSERT_TRUE(t.chain->add_block(made[i]));
	}
	const PoolBlock* first = t.chain->block_by_id(made[1].m_sidechainId);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->m_depth, W * 2 + 2);
	const PoolBlock* tip = t.chain->chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, made.back().m_sidechainId);
}

// The daemon readers store records on their own threads while peers' shares arrive: whichever comes first, the
// chain ends on its last share.
TEST(SideChainAdd, RecordStoredOnAnotherThreadWhileSharesArrive)
{
	const WaitingChain w = make_waiting_chain(12);
	ASSERT_EQ(w.made.size(), 12u);

	TempConfigFile config(builtin_config());
	Params params;
	params.m_wallet = make_test_wallet(0).wallet;
	params.m_sidechainConfig = config.path();
	::quorix::quorix node(params);

	std::thread reader([&node, &w] {
		for (uint64_t h = w.seed_height - 3; h <= w.seed_height; ++h) {
			ChainMain c;
			c.height = h;
			c.difficulty = difficulty_type(1000000000000ULL, 0);
			c.id = test_hash(h);
			node.add_chain_main(c);
		}
	});
	for (const PoolBlock& b : w.made) {
		EXPECT_TRUE(node.side_chain().add_block(b));
	}
	reader.join();

	const PoolBlock* tip = node.side_chain().chain_tip();
	ASSERT_NE(tip, nullptr);
	EXPECT_EQ(tip->m_sidechainId, w.made.back().m_sidechainId);
}

#include "key_cache.h"
#include "merge_mining_client.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <deque>

namespace quorix {
namespace {

// A hash far below any difficulty's target, and one above every target but difficulty 1.
hash easy_hash(uint8_t tag = 1)
{
	hash h;
	h.h[0] = tag;
	return h;
}

hash hard_hash(uint8_t tag = 0xFF)
{
	hash h;
	memset(h.h, 0xFF, HASH_SIZE);
	h.h[0] = tag;
	return h;
}

// Answers from a script (then a default), and records every call.
class ScriptedHasher : public RandomX_Hasher_Base
{
public:
	struct Call
	{
		uint64_t height;
		hash seed;
		bool light;
		uint32_t vm;
	};

	bool calculate(const void*, size_t, uint64_t height, const hash& seed_hash, hash& result, bool force_light_mode,
		uint32_t vm_index) override
	{
		m_calls.push_back(Call{ height, seed_hash, force_light_mode, vm_index });
		bool ok = m_defaultOk;
		hash h = m_default;
		if (!m_script.empty()) {
			ok = m_script.front().first;
			h = m_script.front().second;
			m_script.pop_front();
		}
		if (ok) {
			result = h;
		}
		return ok;
	}

	std::deque<std::pair<bool, hash>> m_script;
	bool m_defaultOk = true;
	hash m_default = easy_hash();
	std::vector<Call> m_calls;
};

class RecordingClient : public IMergeMiningClient
{
public:
	void on_external_block(const PoolBlock& block) override { m_seen.push_back(block.m_sidechainId); }
	std::vector<hash> m_seen;
};

class PeersHost : public test::TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<ScriptedHasher*>(&m_scripted); }

	void for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const override
	{
		for (RecordingClient* c : m_clients) {
			f(*c);
		}
	}

	// The node's new miner data can land between the side chain's read of it and what it does next: the first read
	// after this is set still sees the old data, every later one the new.
	MinerData get_miner_data() const override
	{
		const MinerData d = TestHost::get_miner_data();
		std::lock_guard<std::mutex> lock(m_lock);
		if (m_arrivingMinerData) {
			const_cast<PeersHost*>(this)->m_minerData = *m_arrivingMinerData;
			m_arrivingMinerData.reset();
		}
		return d;
	}

	ScriptedHasher m_scripted;
	std::vector<RecordingClient*> m_clients;
	mutable std::unique_ptr<MinerData> m_arrivingMinerData;
};

// The built-in main chain (min_diff 100000): its consensus ID needs no RandomX cache, so each test gets a fresh one.
class PeersTest : public ::testing::Test
{
protected:
	PeersTest() : chain(&host, NetworkType::Mainnet), factory(chain, host)
	{
		host.m_params.m_walletText = host.m_params.m_wallet.encode();
		host.m_clients = { &client1, &client2 };
	}

	PoolBlock share(const PoolBlock* parent = nullptr, uint32_t miner = 0, uint64_t mainchain_height = 0, const hash& prev_id = hash())
	{
		test::ShareFactory::Options opt;
		opt.miner = &factory.wallet(miner);
		opt.mainchain_height = mainchain_height;
		opt.prev_id = prev_id;
		return factory.make_share(parent, opt);
	}

	bool add(PoolBlock& b)
	{
		return chain.add_external_block(b, missing);
	}

	// The daemon's miner data: the next block is at `height`, on a block the test doesn't know.
	void daemon_at(uint64_t height)
	{
		host.m_minerData.height = height;
		host.m_minerData.prev_id = test::unique_test_id();
		host.m_minerData.difficulty = difficulty_type(1000, 0);
	}

	PeersHost host;
	SideChain chain;
	test::ShareFactory factory;
	RecordingClient client1, client2;
	std::vector<hash> missing;
};

TEST_F(PeersTest, MinimumDifficultyBoundary)
{
	PoolBlock b = share();
	ASSERT_EQ(b.m_difficulty, chain.min_diff());

	PoolBlock low = b;
	low.m_difficulty -= difficulty_type(1, 0);
	missing = { test::unique_test_id() };
	{
		test::LogCapture logs;
		EXPECT_FALSE(add(low));
		logs.stop();
		const uint64_t min_diff = chain.min_diff().lo;
		EXPECT_NE(logs.text().find("has invalid difficulty " + std::to_string(min_diff - 1) + ", expected >= " + std::to_string(min_diff)),
			std::string::npos);
	}
	EXPECT_TRUE(host.m_scripted.m_calls.empty());
	EXPECT_EQ(missing.size(), 1u);   // left alone before the PoW check

	EXPECT_TRUE(add(b));
	EXPECT_NE(chain.block_by_id(b.m_sidechainId), nullptr);
	EXPECT_TRUE(missing.empty());

	// Offered again: known already, nothing hashed.
	const size_t calls = host.m_scripted.m_calls.size();
	EXPECT_TRUE(add(b));
	EXPECT_EQ(host.m_scripted.m_calls.size(), calls);
}

TEST_F(PeersTest, BelowCurrentDifficultyNeedsHalfOfARecentShare)
{
	// Past the difficulty screen a share with no seed record is refused with false; a share refused by the screen
	// gets true without being looked at further.
	struct Case
	{
		uint64_t share_diff;
		bool with_tip;
		bool result;
	};
	const Case cases[] = {
		{ 150000, true, false },   // exactly half of the 300000 share: acceptable
		{ 149999, true, true },    // just below half of every recent share: ignored
		{ 500000, false, true },   // no tip: nothing makes it acceptable
	};

	test::RawBlock r;
	r.difficulty = difficulty_type(400000, 0);
	PoolBlock* a = test::add_raw_block(chain, r);
	r.height = 1;
	r.parent = a;
	r.difficulty = difficulty_type(300000, 0);
	PoolBlock* b = test::add_raw_block(chain, r);
	r.height = 2;
	r.parent = b;
	r.difficulty = difficulty_type(500000, 0);
	PoolBlock* tip = test::add_raw_block(chain, r);

	chain.set_difficulty_for_tests(difficulty_type(1000000, 0));

	for (const Case& c : cases) {
		SCOPED_TRACE(c.share_diff);
		chain.set_chain_tip_for_tests(c.with_tip ? tip : nullptr);
		PoolBlock s = share();
		s.m_difficulty = difficulty_type(c.share_diff, 0);
		s.m_mainchainHeight = 7000000;   // no seed record
		test::LogCapture logs;
		EXPECT_EQ(add(s), c.result);
		logs.stop();
		EXPECT_EQ(logs.text().find("has too low difficulty " + std::to_string(c.share_diff) + ", expected >= ~1000000. Ignoring it.") != std::string::npos,
			c.result);
	}
	EXPECT_TRUE(host.m_scripted.m_calls.empty());
}

TEST_F(PeersTest, MainChainHeightAgainstKnownParent)
{
	ChainMain parent;
	parent.height = 1000;
	parent.difficulty = difficulty_type(1000, 0);
	parent.id = test::unique_test_id();
	host.add_chain_main(parent);

	PoolBlock wrong = share(nullptr, 0, 1002, parent.id);
	test::LogCapture logs;
	EXPECT_FALSE(add(wrong));
	EXPECT_TRUE(host.m_scripted.m_calls.empty());

	PoolBlock right = share(nullptr, 0, 1001, parent.id);
	EXPECT_TRUE(add(right));

	// Unknown main-chain parent: only a warning.
	PoolBlock unknown = share(nullptr, 1, 1001, test::unique_test_id());
	EXPECT_TRUE(add(unknown));
	logs.stop();
	const std::string text = logs.text();
	EXPECT_NE(text.find(": wrong mainchain height 1002, expected 1001"), std::string::npos);
	EXPECT_NE(text.find("add_external_block: block is built on top of an unknown mainchain block "), std::string::npos);
}

TEST_F(PeersTest, SeedHashFromSeedHeight)
{
	struct Case
	{
		uint64_t height;
		uint64_t seed_height;
	};
	const Case cases[] = { { 64, 0 }, { 65, 0 }, { 2112, 0 }, { 2113, 2048 }, { 4160, 2048 }, { 4161, 4096 } };

	uint32_t miner = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.height);
		PoolBlock b = share(nullptr, miner++, c.height);
		ChainMain seed;
		ASSERT_TRUE(host.get_chain_main_by_height(c.seed_height, seed));
		host.m_scripted.m_calls.clear();

		EXPECT_TRUE(add(b));
		EXPECT_EQ(b.m_seedHash, seed.id);
		ASSERT_EQ(host.m_scripted.m_calls.size(), 1u);
		EXPECT_EQ(host.m_scripted.m_calls[0].height, c.height);
		EXPECT_EQ(host.m_scripted.m_calls[0].seed, seed.id);
		EXPECT_FALSE(host.m_scripted.m_calls[0].light);
		EXPECT_EQ(host.m_scripted.m_calls[0].vm, 1u);
	}
}

TEST_F(PeersTest, UncomputableSeedOrPowForgetsTheShare)
{
	PoolBlock b = share(nullptr, 0, 2113);
	ASSERT_FALSE(chain.register_incoming(b));

	// No seed record: false, and the share may be offered again.
	{
		std::lock_guard<std::mutex> lock(host.m_lock);
		host.m_byHeight.erase(2048);
	}
	EXPECT_FALSE(add(b));
	EXPECT_FALSE(chain.register_incoming(b));

	// Hasher without the seed: true (no blame), also forgotten.
	host.add_chain_main(2048, difficulty_type(1000, 0));
	host.m_scripted.m_defaultOk = false;
	EXPECT_TRUE(add(b));
	EXPECT_FALSE(chain.register_incoming(b));
	EXPECT_EQ(chain.block_by_id(b.m_sidechainId), nullptr);

	// Other refusals leave it marked as seen.
	PoolBlock low = share(nullptr, 1);
	low.m_difficulty = difficulty_type(1, 0);
	ASSERT_FALSE(chain.register_incoming(low));
	EXPECT_FALSE(add(low));
	EXPECT_TRUE(chain.register_incoming(low));
}

TEST_F(PeersTest, SecondComputationAfterFailedPow)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<bool, hash>> script;
		bool result;
		bool unstable;
	};
	const Case cases[] = {
		{ "same hash twice", { { true, hard_hash() }, { true, hard_hash() } }, false, false },
		{ "second attempt fails", { { true, hard_hash() }, { false, hash() } }, false, false },
		{ "different, still not enough", { { true, hard_hash() }, { true, hard_hash(0xFE) } }, false, true },
		{ "different and enough", { { true, hard_hash() }, { true, easy_hash(7) } }, true, true },
	};

	uint32_t miner = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		PoolBlock b = share(nullptr, miner++);
		host.m_scripted.m_script.assign(c.script.begin(), c.script.end());
		host.m_scripted.m_calls.clear();
		client1.m_seen.clear();

		test::LogCapture logs;
		EXPECT_EQ(add(b), c.result);
		logs.stop();
		const std::string text = logs.text();

		ASSERT_EQ(host.m_scripted.m_calls.size(), 2u);
		EXPECT_TRUE(host.m_scripted.m_calls[1].light);
		EXPECT_NE(text.find(": not enough PoW for height = 0, id = "), std::string::npos);

		const std::string unstable = "UNSTABLE HARDWARE DETECTED: Calculated the same hash twice, got different results: ";
		EXPECT_EQ(text.find(unstable) != std::string::npos, c.unstable);
		EXPECT_EQ(chain.block_by_id(b.m_sidechainId) != nullptr, c.result);
		EXPECT_EQ(client1.m_seen.size(), c.result ? 1u : 0u);
		if (c.result) {
			EXPECT_EQ(b.m_powHash, easy_hash(7));
			EXPECT_NE(text.find(unstable + "ff"), std::string::npos);
			EXPECT_NE(text.find("add_external_block second result has enough PoW for height = 0, id = "), std::string::npos);
		}
	}
}

TEST_F(PeersTest, MoneroBlockIsSubmittedEvenWhenSharePowFails)
{
	PoolBlock b = share();

	// Meets the current miner data: submitted, then refused for its side-chain PoW.
	host.m_minerData.prev_id = b.m_prevId;
	host.m_minerData.difficulty = difficulty_type(1, 0);
	host.m_scripted.m_script = { { true, hard_hash() }, { true, hard_hash() } };
	{
		test::LogCapture logs;
		EXPECT_FALSE(add(b));
		logs.stop();
		EXPECT_NE(logs.text().find("add_external_block: block " + to_hex(b.m_sidechainId.h, HASH_SIZE) +
			" has enough PoW for Monero network, submitting it"), std::string::npos);
	}
	ASSERT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(host.m_submittedBlocks[0], b.serialize_main_part());
	EXPECT_TRUE(client1.m_seen.empty());

	// Built on an older Monero block: the record at its own height decides.
	host.m_minerData.prev_id = test::unique_test_id();
	PoolBlock old = share(nullptr, 1);
	host.m_scripted.m_script = { { true, hard_hash() }, { true, hard_hash() } };
	{
		test::LogCapture logs;
		EXPECT_FALSE(add(old));
		logs.stop();
		EXPECT_NE(logs.text().find("add_external_block: couldn't get mainchain difficulty for height = 3000000"), std::string::npos);
	}
	EXPECT_EQ(host.m_submittedBlocks.size(), 1u);

	host.add_chain_main(3000000, difficulty_type(1, 0));
	host.m_scripted.m_script = { { true, hard_hash() }, { true, hard_hash() } };
	{
		test::LogCapture logs;
		EXPECT_FALSE(add(old));
		logs.stop();
		EXPECT_NE(logs.text().find(" has enough PoW for Monero height 3000000, submitting it"), std::string::npos);
	}
	ASSERT_EQ(host.m_submittedBlocks.size(), 2u);
	EXPECT_EQ(host.m_submittedBlocks[1], old.serialize_main_part());
}

// Two Monero blocks found a moment apart: the second one's share comes before the daemon's miner data of its
// height (the daemon is still taking the first). It waits for that miner data; nothing else would hand it over.
TEST_F(PeersTest, MoneroBlockAheadOfTheDaemonWaitsForItsHeightsMinerData)
{
	const uint64_t H = 3000000;
	const difficulty_type monero_diff(1000, 0);
	daemon_at(H);

	auto miner_data = [&](uint64_t height, const hash& prev_id) {
		MinerData d;
		d.height = height;
		d.prev_id = prev_id;
		d.difficulty = monero_diff;
		std::lock_guard<std::mutex> lock(host.m_lock);
		host.m_minerData = d;
		return d;
	};
	// Each share its own proof of work (one Monero block is one hash).
	uint8_t tag = 1;
	auto add_share = [&](PoolBlock& b) {
		host.m_scripted.m_script = { { true, easy_hash(tag++) } };
		return add(b);
	};

	// Blocks at H+1 and H+2 (this order and the other), one beyond what waits, one behind the daemon.
	const hash id1 = test::unique_test_id();
	const hash id2 = test::unique_test_id();
	PoolBlock b2 = share(nullptr, 0, H + 2, id2);
	PoolBlock b1 = share(nullptr, 1, H + 1, id1);
	PoolBlock far = share(nullptr, 2, H + 1 + SideChain::MAX_WAITING_MONERO_HEIGHTS_AHEAD, test::unique_test_id());
	PoolBlock behind = share(nullptr, 3, H - 1000, test::unique_test_id());
	ChainMain c;
	ASSERT_FALSE(host.get_chain_main_by_height(H - 1000, c));
	{
		test::LogCapture logs;
		for (PoolBlock* b : { &b2, &b1, &far, &behind }) {
			EXPECT_TRUE(add_share(*b));
		}
		logs.stop();
		EXPECT_NE(logs.text().find("add_external_block: couldn't get mainchain difficulty for height = " + std::to_string(H + 1)), std::string::npos);
		EXPECT_NE(logs.text().find("add_external_block: block " + to_hex(b1.m_sidechainId.h, HASH_SIZE) +
			" waits for the difficulty of Monero height " + std::to_string(H + 1)), std::string::npos);
	}
	EXPECT_TRUE(host.m_submittedBlocks.empty());
	EXPECT_EQ(chain.waiting_monero_blocks(), 2u);

	// The daemon took the block at H: its miner data for H+1 names it. Only b1 goes, once, and b2 waits on.
	{
		test::LogCapture logs;
		chain.submit_waiting_monero_blocks(miner_data(H + 1, id1));
		chain.submit_waiting_monero_blocks(miner_data(H + 1, id1));
		logs.stop();
		EXPECT_NE(logs.text().find("block " + to_hex(b1.m_sidechainId.h, HASH_SIZE) + " has enough PoW for Monero height " +
			std::to_string(H + 1) + ", submitting it"), std::string::npos);
	}
	ASSERT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(host.m_submittedBlocks[0], b1.serialize_main_part());
	EXPECT_EQ(chain.waiting_monero_blocks(), 1u);

	// The daemon built H+2 on a block other than b1: b2 lost and goes without a word to the daemon.
	chain.submit_waiting_monero_blocks(miner_data(H + 2, test::unique_test_id()));
	EXPECT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(chain.waiting_monero_blocks(), 0u);

	// Enough work for its share, not for the difficulty the daemon then names: dropped, not submitted.
	const hash id4 = test::unique_test_id();
	PoolBlock weak = share(nullptr, 4, H + 3, id4);
	hash weak_pow;
	weak_pow.h[25] = 1; // 2^200: meets difficulties below 2^56
	host.m_scripted.m_script = { { true, weak_pow } };
	EXPECT_TRUE(add(weak));
	EXPECT_EQ(chain.waiting_monero_blocks(), 1u);
	MinerData hard = miner_data(H + 3, id4);
	hard.difficulty = difficulty_type(1ULL << 60, 0);
	chain.submit_waiting_monero_blocks(hard);
	EXPECT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(chain.waiting_monero_blocks(), 0u);
}

// The daemon's miner data can arrive while a share is being added, between the side chain's look at it and its
// block joining those that wait: the block is submitted all the same.
TEST_F(PeersTest, MinerDataArrivingDuringTheShareStillSubmitsItsBlock)
{
	const uint64_t H = 3000000;
	daemon_at(H);

	const hash id = test::unique_test_id();
	PoolBlock b = share(nullptr, 0, H + 1, id);
	host.m_arrivingMinerData.reset(new MinerData(host.m_minerData));
	host.m_arrivingMinerData->height = H + 1;
	host.m_arrivingMinerData->prev_id = id;
	EXPECT_TRUE(add(b));
	ASSERT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(host.m_submittedBlocks[0], b.serialize_main_part());
	EXPECT_EQ(chain.waiting_monero_blocks(), 0u);
}

// Peers' shares can't make the list grow: it keeps the lowest heights, which the daemon can take next.
TEST_F(PeersTest, WaitingMoneroBlocksKeepTheLowestHeights)
{
	const uint64_t H = 3000000;
	daemon_at(H);

	const size_t n = SideChain::MAX_WAITING_MONERO_BLOCKS;
	std::vector<PoolBlock> shares;
	std::vector<hash> prev;
	for (size_t i = 0; i <= n; ++i) {
		prev.push_back(test::unique_test_id());
		// Heights H+2 .. H+2+n-1 first, then one at H+1.
		const uint64_t height = (i < n) ? (H + 2 + (i % SideChain::MAX_WAITING_MONERO_HEIGHTS_AHEAD) / 2) : (H + 1);
		shares.push_back(share(nullptr, static_cast<uint32_t>(i), height, prev.back()));
	}
	for (size_t i = 0; i <= n; ++i) {
		host.m_scripted.m_script = { { true, easy_hash(static_cast<uint8_t>(i + 1)) } };
		EXPECT_TRUE(add(shares[i]));
		EXPECT_EQ(chain.waiting_monero_blocks(), std::min(i + 1, n));
	}
	// The one at H+1 came last and pushed out a highest one; it is the one the daemon's next miner data takes.
	MinerData d = host.m_minerData;
	d.height = H + 1;
	d.prev_id = prev.back();
	chain.submit_waiting_monero_blocks(d);
	ASSERT_EQ(host.m_submittedBlocks.size(), 1u);
	EXPECT_EQ(host.m_submittedBlocks[0], shares.back().serialize_main_part());
	EXPECT_EQ(chain.waiting_monero_blocks(), n - 1);
}

TEST_F(PeersTest, MissingIdsParentFirstThenUnknownUncles)
{
	PoolBlock* g = factory.insert(share());
	PoolBlock* known_uncle = factory.insert(share(nullptr, 1));

	PoolBlock b = share(g);
	const hash parent = test::unique_test_id();
	const hash u1 = test::unique_test_id();
	const hash u2 = test::unique_test_id();
	b.m_parent = parent;
	b.m_uncles = { u1, known_uncle->m_sidechainId, hash(), u2 };

	missing = { test::unique_test_id() };
	EXPECT_TRUE(add(b));
	EXPECT_EQ(missing, (std::vector<hash>{ parent, u1, u2 }));

	// Known parent and no unknown uncles: the list is emptied.
	PoolBlock c = share(g, 1);
	EXPECT_TRUE(add(c));
	EXPECT_TRUE(missing.empty());

	// Both clients saw both shares, in order.
	const std::vector<hash> seen{ b.m_sidechainId, c.m_sidechainId };
	EXPECT_EQ(client1.m_seen, seen);
	EXPECT_EQ(client2.m_seen, seen);
}

std::string banner()
{
	const std::string rule(95, '-');
	const char* lines[] = {
		"| ######   #        #######   #####   #    #      #######  #######  #     #  #     #  ######  |",
		"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  ##    #  #     # |",
		"| #     #  #        #     #  #        #  #        #        #     #  #     #  # #   #  #     # |",
		"| ######   #        #     #  #        ###         #####    #     #  #     #  #  #  #  #     # |",
		"| #     #  #        #     #  #        #  #        #        #     #  #     #  #   # #  #     # |",
		"| #     #  #        #     #  #     #  #   #       #        #     #  #     #  #    ##  #     # |",
		"| ######   #######  #######   #####   #    #      #        #######   #####   #     #  ######  |",
	};
	std::string s = "\n" + rule + "\n";
	for (const char* l : lines) {
		s += l;
		s += '\n';
	}
	return s + rule;
}

// The payout lookup of a found block goes through the process-wide key-derivation cache.
struct KeyCacheScope
{
	KeyCacheScope() { create_key_derivation_cache(); }
	~KeyCacheScope() { destroy_key_derivation_cache(); }
};

TEST_F(PeersTest, WatchedBlockIsAnnouncedOnce)
{
	KeyCacheScope cache;

	PoolBlock mine = share();
	ChainMain found;
	found.height = 3000123;
	found.id = test::unique_test_id();
	chain.watch_mainchain_block(found, mine.m_mergeMiningRoot);

	const std::string wallet = host.m_params.m_walletText;
	{
		test::LogCapture logs;
		EXPECT_TRUE(add(mine));
		logs.stop();
		const std::string text = logs.text();
		EXPECT_NE(text.find("BLOCK FOUND: main chain block at height 3000123 was mined by you" + banner() + "\n"), std::string::npos);
		EXPECT_NE(text.find("Your wallet " + wallet + " got a payout of 0.600000000000 KAV in block 3000123"), std::string::npos);
	}
	ASSERT_EQ(host.m_foundBlocks.size(), 1u);
	EXPECT_EQ(host.m_foundBlocks[0].id, found.id);

	// Same root again: already claimed.
	PoolBlock again = share(nullptr, 1);
	again.m_mergeMiningRoot = mine.m_mergeMiningRoot;
	{
		test::LogCapture logs;
		EXPECT_TRUE(add(again));
		logs.stop();
		EXPECT_EQ(logs.text().find("BLOCK FOUND"), std::string::npos);
	}
	EXPECT_EQ(host.m_foundBlocks.size(), 1u);

	// Someone else's block that pays the node's wallet nothing.
	PoolBlock other = share(nullptr, 2);
	found.height = 3000124;
	chain.watch_mainchain_block(found, other.m_mergeMiningRoot);
	{
		test::LogCapture logs;
		EXPECT_TRUE(add(other));
		logs.stop();
		const std::string text = logs.text();
		EXPECT_NE(text.find("BLOCK FOUND: main chain block at height 3000124 was mined by someone else in this quorix" + banner() + "\n"), std::string::npos);
		EXPECT_NE(text.find("Your wallet " + wallet + " didn't get a payout in block 3000124 because you had no shares in PPLNS window"),
			std::string::npos);
	}
	EXPECT_EQ(host.m_foundBlocks.size(), 2u);
}

// The node's own share reaches the chain through add_block after the daemon announced its Monero block: the watched
// block is reported once the share is there, and only once.
TEST_F(PeersTest, WatchedBlockOfAnOwnShareAddedLaterIsReportedOnce)
{
	KeyCacheScope cache;

	PoolBlock mine = share();
	ChainMain found;
	found.height = 3000125;
	found.id = test::unique_test_id();
	chain.watch_mainchain_block(found, mine.m_mergeMiningRoot);

	test::LogCapture logs;
	// Not in the chain yet: still watched.
	chain.report_watched_block();
	EXPECT_TRUE(host.m_foundBlocks.empty());

	// Reported by the add itself; later looks and a duplicate add find nothing more to report.
	ASSERT_TRUE(chain.add_block(mine));
	EXPECT_EQ(host.m_foundBlocks.size(), 1u);
	chain.report_watched_block();
	EXPECT_FALSE(chain.add_block(mine));
	logs.stop();
	const std::string text = logs.text();
	EXPECT_NE(text.find("BLOCK FOUND: main chain block at height 3000125 was mined by you" + banner() + "\n"), std::string::npos);
	EXPECT_EQ(text.find("BLOCK FOUND"), text.rfind("BLOCK FOUND"));
	ASSERT_EQ(host.m_foundBlocks.size(), 1u);
	EXPECT_EQ(host.m_foundBlocks[0].id, found.id);
}

} // namespace
} // namespace quorix

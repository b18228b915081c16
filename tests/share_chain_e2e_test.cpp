// The share chain alone, end to end: shares as peers would send them go through add_external_block into fresh
// side chains in different orders, and every side chain must settle on the same tip with the same PPLNS window.
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace quorix {
namespace {

// Every hash meets the side-chain difficulty; the chain under test is about linking, not mining.
class EasyHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void*, size_t, uint64_t, const hash&, hash& result, bool, uint32_t) override
	{
		result = hash();
		result.h[0] = 1;
		return true;
	}
};

class E2EHost : public test::TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<EasyHasher*>(&m_easy); }
	EasyHasher m_easy;
};

struct Window
{
	std::vector<std::pair<difficulty_type, Wallet>> entries;
	bool operator==(const Window& b) const { return entries == b.entries; }
};

Window window_of(SideChain& chain, const PoolBlock* tip)
{
	Window w;
	std::vector<PplnsShare> shares;
	ReadLock lock(*chain.index_lock());
	EXPECT_TRUE(chain.get_shares(tip, shares));
	for (const PplnsShare& s : shares) {
		w.entries.emplace_back(s.m_weight, *s.m_wallet);
	}
	return w;
}

TEST(ShareChainE2E, SameSharesInAnyOrderGiveTheSameTipAndWindow)
{
	E2EHost host;

	// The builder chain holds every share so that the factory can compute difficulties and windows.
	SideChain builder(&host, NetworkType::Mainnet);
	test::ShareFactory factory(builder, host);

	// Main line of 20 shares by 4 miners; a fork of 3 shares from main[10] by a fifth miner, whose first share
	// main[12] takes as an uncle. Right after the fork arrives it is the longest chain; the main line then wins.
	std::vector<PoolBlock> main_line, fork;
	const PoolBlock* parent = nullptr;
	for (uint32_t i = 0; i < 20; ++i) {
		if (i == 11) {
			const PoolBlock* fork_parent = builder.block_by_id(main_line[10].m_sidechainId);
			for (uint32_t j = 0; j < 3; ++j) {
				test::ShareFactory::Options opt;
				opt.miner = &factory.wallet(4);
				fork.push_back(factory.make_share(fork_parent, opt));
				fork_parent = factory.insert(fork.back());
			}
		}
		test::ShareFactory::Options opt;
		opt.miner = &factory.wallet(i % 4);
		if (i == 12) {
			opt.uncles.push_back(builder.block_by_id(fork[0].m_sidechainId));
		}
		main_line.push_back(factory.make_share(parent, opt));
		parent = factory.insert(main_line.back());
	}

	const PoolBlock* expected_tip = builder.block_by_id(main_line.back().m_sidechainId);
	ASSERT_NE(expected_tip, nullptr);
	const Window expected_window = window_of(builder, expected_tip);
	ASSERT_FALSE(expected_window.entries.empty());
	{
		// The uncle is paid: the fork's miner is in the window.
		bool fork_miner_paid = false;
		for (const auto& e : expected_window.entries) {
			fork_miner_paid |= (e.second == factory.wallet(4).wallet);
		}
		EXPECT_TRUE(fork_miner_paid);
	}

	// Arrival order: parents first, with the fork in between (so the tip moves to the fork and back).
	std::vector<const PoolBlock*> in_order;
	for (size_t i = 0; i < main_line.size(); ++i) {
		if (i == 11) {
			for (const PoolBlock& f : fork) {
				in_order.push_back(&f);
			}
		}
		in_order.push_back(&main_line[i]);
	}

	std::vector<const PoolBlock*> reversed(in_order.rbegin(), in_order.rend());

	std::vector<const PoolBlock*> shuffled = in_order;
	std::mt19937_64 rng(12345);
	std::shuffle(shuffled.begin(), shuffled.end(), rng);
	// A peer sends one share twice.
	shuffled.push_back(shuffled[shuffled.size() / 2]);

	// The same shares on four threads at once, the duplicate included.
	std::vector<const PoolBlock*> concurrent = shuffled;
	std::shuffle(concurrent.begin(), concurrent.end(), rng);

	struct Run
	{
		const char* name;
		const std::vector<const PoolBlock*>* order;
		size_t threads;
	};
	const Run runs[] = {
		{ "in order", &in_order, 1 },
		{ "reversed", &reversed, 1 },
		{ "shuffled", &shuffled, 1 },
		{ "four threads", &concurrent, 4 },
	};

	for (const Run& run : runs) {
		SCOPED_TRACE(run.name);
		SideChain chain(&host, NetworkType::Mainnet);

		bool saw_fork_tip = false;
		if (run.threads == 1) {
			for (const PoolBlock* s : *run.order) {
				PoolBlock copy = *s;
				std::vector<hash> missing;
				EXPECT_TRUE(chain.add_external_block(copy, missing));
				const PoolBlock* tip = chain.chain_tip();
				saw_fork_tip |= (tip && (tip->m_sidechainId == fork.back().m_sidechainId));
			}
		}
		else {
			// Several P2P worker threads at once, each taking every n-th share of the order.
			std::vector<std::thread> threads;
			std::atomic<uint32_t> refused{ 0 };
			for (size_t t = 0; t < run.threads; ++t) {
				threads.emplace_back([&, t]() {
					for (size_t i = t; i < run.order->size(); i += run.threads) {
						PoolBlock copy = *(*run.order)[i];
						std::vector<hash> missing;
						if (!chain.add_external_block(copy, missing)) {
							++refused;
						}
					}
				});
			}
			for (std::thread& t : threads) {
				t.join();
			}
			// Two threads may pass the duplicate test with the same share; the side chain refuses the second copy.
			EXPECT_LE(refused.load(), 1u);
		}
		if (run.order == &in_order) {
			EXPECT_TRUE(saw_fork_tip);
		}

		const PoolBlock* tip = chain.chain_tip();
		ASSERT_NE(tip, nullptr);
		EXPECT_EQ(tip->m_sidechainId, expected_tip->m_sidechainId);
		EXPECT_EQ(tip->m_sidechainHeight, 19u);
		EXPECT_EQ(tip->m_cumulativeDifficulty, expected_tip->m_cumulativeDifficulty);
		EXPECT_TRUE(window_of(chain, tip) == expected_window);

		// Every share was verified and found valid, the fork included.
		for (const PoolBlock* s : in_order) {
			const PoolBlock* held = chain.block_by_id(s->m_sidechainId);
			ASSERT_NE(held, nullptr);
			EXPECT_TRUE(held->m_verified);
			EXPECT_FALSE(held->m_invalid);
		}
	}
}

} // namespace
} // namespace quorix

// The local hasher with its full 2 GiB dataset (built twice here, some 15-35 s each): full-mode hashes equal
// RandomX's published ones, and during a rebuild for a new seed calculate answers through the light VMs with the
// same hash. Labelled "dataset": run with ctest -L dataset.
#include "pow_hash.h"

#include "support/log_lines.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <randomx.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace quorix {
namespace {

using namespace std::chrono_literals;

class HasherHost : public test::TestHost
{
public:
	bool stopped() const override { return false; }
};

// Keys its caches with the first 12 bytes of a seed, the length of RandomX's published test keys.
class KeyedHasher : public RandomX_Hasher
{
public:
	explicit KeyedHasher(SideChainHost* node) : RandomX_Hasher(node) { m_keySize = 12; }
};

hash key(const char* text)
{
	hash h;
	memcpy(h.h, text, strlen(text));
	return h;
}

const char INPUT[] = "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua";
const char HASH_000[] = "c36d4ed4191e617309867ed66a443be4075014e2b061bcdaf9ce7b721d2b77a8";
const char HASH_001[] = "e9ff4503201c0c2cca26d285c93ae883f9b1d30c9eb240b820756f2d5a7905fc";

std::string calc(RandomX_Hasher& hasher, const char* seed_key, uint32_t slot, bool light = false)
{
	hash h;
	if (!hasher.calculate(INPUT, strlen(INPUT), 0, key(seed_key), h, light, slot)) return "refused";
	return to_hex(h);
}

template<typename F>
bool wait_until(F&& done, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

TEST(RandomXHasherDataset, FullModeAndTheLightFallbackDuringARebuild)
{
	HasherHost host;
	std::unique_ptr<KeyedHasher> hasher;
	const uint32_t threads = dataset_init_threads(std::thread::hardware_concurrency());

	const auto lines = test::logged_lines(3, [&]() {
		hasher.reset(new KeyedHasher(&host));
		EXPECT_EQ(hasher->dataset(), nullptr) << "not built yet, so not handed out";

		// Start-up: the first seed, then the previous one; only then is the dataset built.
		auto first = std::async(std::launch::async, [&]() { hasher->set_seed(key("test key 000")); });
		ASSERT_TRUE(wait_until([&]() { return hasher->seed_counter() != 0; }, 20s));
		hasher->set_old_seed(key("test key 999"));
		ASSERT_EQ(first.wait_for(300s), std::future_status::ready);
		ASSERT_NE(hasher->dataset(), nullptr);

		for (uint32_t slot = 0; slot < RandomX_Hasher::VM_SLOTS; ++slot) {
			EXPECT_EQ(calc(*hasher, "test key 000", slot), HASH_000) << "slot " << slot;
		}

		// A new seed: while the dataset is rebuilt, calculate for it answers at once through the light VM.
		auto rebuild = std::async(std::launch::async, [&]() { hasher->set_seed(key("test key 001")); });
		ASSERT_TRUE(wait_until([&]() { return hasher->seed_counter() == 2; }, 20s));
		const std::string during = calc(*hasher, "test key 001", 1);
		const bool still_building = (hasher->dataset() == nullptr);
		const std::string previous = calc(*hasher, "test key 000", 2);
		ASSERT_EQ(rebuild.wait_for(300s), std::future_status::ready);

		EXPECT_TRUE(still_building) << "the rebuild ended before the light-mode check";
		EXPECT_EQ(during, HASH_001);
		EXPECT_EQ(previous, HASH_000) << "the previous seed in light mode during the rebuild";
		for (uint32_t slot = 0; slot < RandomX_Hasher::VM_SLOTS; ++slot) {
			EXPECT_EQ(calc(*hasher, "test key 001", slot), HASH_001) << "slot " << slot;
			EXPECT_EQ(calc(*hasher, "test key 000", slot), HASH_000) << "slot " << slot;
		}
		EXPECT_EQ(calc(*hasher, "test key 999", 0), "refused");
	});

	EXPECT_EQ(test::count_containing(lines, "RandomX_Hasher allocated 2592 MiB"), 1u);
	EXPECT_EQ(test::count_containing(lines, "running " + std::to_string(threads) + " threads to update dataset"), 2u);
	EXPECT_EQ(test::count_containing(lines, "dataset updated"), 2u);
	EXPECT_EQ(test::count_containing(lines, "old cache updated"), 1u);
}

} // namespace
} // namespace quorix

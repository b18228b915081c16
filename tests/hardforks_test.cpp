/*
 * Checks which hard fork version is required at a given height, through the built-in tables chosen
 * by network type and through a table passed in directly. The lookup is tested at the edges of
 * rows and past the last one, and the tables themselves for the order the lookup relies on.
 */
#include "hardforks.h"

#include <gtest/gtest.h>

namespace quorix {

TEST(HardForks, RequiredVersionAtHeight)
{
	// Neighbouring heights show that a row applies from its own height on: on the testnet 624633
	// still gives 1 and 624634 gives 2. The last version has no end, so even UINT64_MAX gives 16.
	struct Case { NetworkType type; uint64_t height; uint8_t version; };
	const Case cases[] = {
		{ NetworkType::Mainnet, 0, 1 },
		{ NetworkType::Mainnet, 1, 1 },
		{ NetworkType::Mainnet, 2, 2 },
		{ NetworkType::Mainnet, 15, 15 },
		{ NetworkType::Mainnet, 16, 16 },
		{ NetworkType::Mainnet, 500000000, 16 },
		{ NetworkType::Mainnet, UINT64_MAX, 16 },
		{ NetworkType::Testnet, 0, 1 },
		{ NetworkType::Testnet, 624633, 1 },
		{ NetworkType::Testnet, 624634, 2 },
		{ NetworkType::Testnet, 1057026, 6 },
		{ NetworkType::Testnet, 1057058, 8 },
		{ NetworkType::Testnet, 1983519, 15 },
		{ NetworkType::Testnet, 1983520, 16 },
		{ NetworkType::Stagenet, 31999, 1 },
		{ NetworkType::Stagenet, 32000, 2 },
		{ NetworkType::Stagenet, 37000, 7 },
		{ NetworkType::Stagenet, 176455, 7 },
		{ NetworkType::Stagenet, 176456, 8 },
		{ NetworkType::Stagenet, 1151720, 16 },
		// An invalid network type reads the mainnet table.
		{ NetworkType::Invalid, 3, 3 },
		{ NetworkType::Invalid, 100, 16 },
	};
	for (const Case& c : cases) {
		EXPECT_EQ(hard_fork_version(c.type, c.height), c.version)
			<< network_type_name(c.type) << " height " << c.height;
	}
}

TEST(HardForks, FirstRowIsNotRead)
{
	// A table whose first row claims version 9 from height 0 still answers 1 below the second row.
	HardForkEntry table[NUM_HARDFORKS];
	for (size_t i = 0; i < NUM_HARDFORKS; ++i) {
		// Row i holds version i + 1 from height 1000 * i, so 999 is the last height before row 1
		// and 15000 the first of row 15.
		table[i] = HardForkEntry{ static_cast<uint8_t>(i + 1), 1000 * i, 0, 0 };
	}
	table[0] = HardForkEntry{ 9, 0, 0, 0 };
	EXPECT_EQ(hard_fork_version(table, 0), 1);
	EXPECT_EQ(hard_fork_version(table, 999), 1);
	EXPECT_EQ(hard_fork_version(table, 1000), 2);
	EXPECT_EQ(hard_fork_version(table, 15000), 16);
}

TEST(HardForks, TablesHaveZeroThresholdAndRisingHeights)
{
	for (const HardForkEntry* t : { mainnet_hard_forks, testnet_hard_forks, stagenet_hard_forks }) {
		for (size_t i = 0; i < NUM_HARDFORKS; ++i) {
			// Versions follow the index without gaps, and the heights must rise strictly from row
			// to row.
			EXPECT_EQ(t[i].version, i + 1);
			EXPECT_EQ(t[i].threshold, 0);
			if (i > 0) {
				EXPECT_GT(t[i].height, t[i - 1].height);
			}
		}
	}
	EXPECT_EQ(mainnet_hard_forks[15].time, 1760140816u);
}

} // namespace quorix

/*
 * Answers which major block version applies at a given height, by picking one of three constant
 * tables by network type and scanning it. Each table is ordered by rising height, and the scan
 * depends on that order. The lookup holds no state, and height alone decides the result, not the
 * clock.
 */
#include "hardforks.h"

namespace quorix {

// Row v is version v from height v on, so any height of 16 or more requires version 16.
const HardForkEntry mainnet_hard_forks[NUM_HARDFORKS] = {
	{ 1, 1, 0, 1760140801 },
	{ 2, 2, 0, 1760140802 },
	{ 3, 3, 0, 1760140803 },
	{ 4, 4, 0, 1760140804 },
	{ 5, 5, 0, 1760140805 },
	{ 6, 6, 0, 1760140806 },
	{ 7, 7, 0, 1760140807 },
	{ 8, 8, 0, 1760140808 },
	{ 9, 9, 0, 1760140809 },
	{ 10, 10, 0, 1760140810 },
	{ 11, 11, 0, 1760140811 },
	{ 12, 12, 0, 1760140812 },
	{ 13, 13, 0, 1760140813 },
	{ 14, 14, 0, 1760140814 },
	{ 15, 15, 0, 1760140815 },
	{ 16, 16, 0, 1760140816 },
};

// Version 7 spans just 31 blocks here, 1057027 to 1057057, because row 8 starts at 1057058.
const HardForkEntry testnet_hard_forks[NUM_HARDFORKS] = {
	{ 1, 1, 0, 1341378000 },
	{ 2, 624634, 0, 1445355000 },
	{ 3, 800500, 0, 1472415034 },
	{ 4, 801219, 0, 1472415035 },
	{ 5, 802660, 0, 1487967036 },
	{ 6, 971400, 0, 1501709789 },
	{ 7, 1057027, 0, 1512211236 },
	{ 8, 1057058, 0, 1533211200 },
	{ 9, 1057778, 0, 1533297600 },
	{ 10, 1154318, 0, 1550153694 },
	{ 11, 1155038, 0, 1550225678 },
	{ 12, 1308737, 0, 1569582000 },
	{ 13, 1543939, 0, 1599069376 },
	{ 14, 1544659, 0, 1599069377 },
	{ 15, 1982800, 0, 1652727000 },
	{ 16, 1983520, 0, 1652813400 },
};

const HardForkEntry stagenet_hard_forks[NUM_HARDFORKS] = {
	{ 1, 1, 0, 1341378000 },
	{ 2, 32000, 0, 1521000000 },
	{ 3, 33000, 0, 1521120000 },
	{ 4, 34000, 0, 1521240000 },
	{ 5, 35000, 0, 1521360000 },
	{ 6, 36000, 0, 1521480000 },
	{ 7, 37000, 0, 1521600000 },
	{ 8, 176456, 0, 1537821770 },
	{ 9, 177176, 0, 1537821771 },
	{ 10, 269000, 0, 1550153694 },
	{ 11, 269720, 0, 1550225678 },
	{ 12, 454721, 0, 1571419280 },
	{ 13, 675405, 0, 1598180817 },
	{ 14, 676125, 0, 1598180818 },
	{ 15, 1151000, 0, 1656629117 },
	{ 16, 1151720, 0, 1656629118 },
};

const HardForkEntry* hard_forks_for(NetworkType type)
{
	switch (type) {
	case NetworkType::Testnet: return testnet_hard_forks;
	case NetworkType::Stagenet: return stagenet_hard_forks;
	default: return mainnet_hard_forks;
	}
}

// The table must point to NUM_HARDFORKS rows, as the loop has no other bound.
uint8_t hard_fork_version(const HardForkEntry* table, uint64_t height)
{
	// The first row is never read: below the second row's height the answer is version 1.
	uint8_t version = 1;
	for (size_t i = 1; i < NUM_HARDFORKS; ++i) {
		// A row counts from its own height on: on stagenet 32999 gives 2 and 33000 gives 3.
		// Stopping at the first unreached row is right only while heights ascend.
		if (height < table[i].height) {
			break;
		}
		version = table[i].version;
	}
	// Past the last row the loop runs out and its version stays in force for good.
	return version;
}

uint8_t hard_fork_version(NetworkType type, uint64_t height)
{
	return hard_fork_version(hard_forks_for(type), height);
}

} // namespace quorix

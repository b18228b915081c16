// Monero hard-fork tables: the major block version the network requires at each height.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

struct HardForkEntry
{
	uint8_t version;
	uint64_t height;
	uint8_t threshold;
	uint64_t time;
};

constexpr size_t NUM_HARDFORKS = 16;

extern const HardForkEntry mainnet_hard_forks[NUM_HARDFORKS];
extern const HardForkEntry testnet_hard_forks[NUM_HARDFORKS];
extern const HardForkEntry stagenet_hard_forks[NUM_HARDFORKS];

// Testnet and stagenet have tables of their own; every other value (mainnet, invalid) uses mainnet's.
const HardForkEntry* hard_forks_for(NetworkType type);

// Major version required at a Monero height: the version of the last row (from the second on) whose height
// is reached, or 1.
uint8_t hard_fork_version(const HardForkEntry* table, uint64_t height);
uint8_t hard_fork_version(NetworkType type, uint64_t height);

} // namespace quorix

// The proof-of-work hasher as the share chain sees it.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

// Height of the Monero block whose id seeds RandomX for a block at this height: changes every 2048 blocks,
// 64 blocks late.
inline uint64_t randomx_seed_height(uint64_t height)
{
	return (height <= 64) ? 0 : ((height - 65) & ~static_cast<uint64_t>(2047));
}

// The node's RandomX hasher: a local implementation and one that asks the daemon derive from it.
class RandomX_Hasher_Base
{
public:
	virtual ~RandomX_Hasher_Base() = default;

	// RandomX hash of data under seed_hash with the virtual machine of slot vm_index (0..2); force_light_mode uses a
	// light machine over the cache holding the seed. False, with result untouched, when no cache holds the seed.
	virtual bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) = 0;
};

} // namespace quorix

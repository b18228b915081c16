// The proof-of-work hasher as the share chain sees it.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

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

// RandomX in light mode with one cache, re-keyed when the seed changes: enough to check PoW against the daemon's
// values without the full dataset.
#pragma once

#include "pow_hash.h"

#include <randomx.h>

namespace quorix {
namespace test {

class LightHasher : public RandomX_Hasher_Base
{
public:
	~LightHasher() override
	{
		if (m_vm) randomx_destroy_vm(m_vm);
		// Back to the process's pool: the next miner takes it, and no 256 MiB block is freed (slow under
		// ThreadSanitizer).
		release_randomx_cache(m_cache);
	}

	bool calculate(const void* data, size_t size, uint64_t, const hash& seed_hash, hash& result, bool, uint32_t) override
	{
		if (!m_cache || (seed_hash != m_seed)) {
			const randomx_flags flags = randomx_get_flags();
			if (!m_cache) {
				m_cache = alloc_randomx_cache(flags);
				if (!m_cache) return false;
			}
			randomx_init_cache(m_cache, seed_hash.h, HASH_SIZE);
			if (m_vm) randomx_vm_set_cache(m_vm, m_cache);
			else m_vm = randomx_create_vm(flags, m_cache, nullptr);
			if (!m_vm) return false;
			m_seed = seed_hash;
		}
		randomx_calculate_hash(m_vm, data, size, result.h);
		return true;
	}

private:
	randomx_cache* m_cache = nullptr;
	randomx_vm* m_vm = nullptr;
	hash m_seed;
};

} // namespace test
} // namespace quorix

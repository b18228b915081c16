// SHA-256 (FIPS 180-4), one-shot only.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

// Working state of one sha256() call; lives on that call's stack and is wiped before it returns.
struct Sha256Context
{
	uint32_t state[8];
	uint32_t bit_count_lo;
	uint32_t bit_count_hi;
	uint8_t buf[64];
	uint32_t buffered;
	uint32_t digest_size;
};

// Digest of size bytes at data (data may be null when size is 0) into 32 bytes at out.
void sha256(const void* data, uint64_t size, uint8_t* out);
void sha256(const void* data, uint64_t size, hash& out);

// The compression function over `blocks` consecutive 64-byte blocks.
void sha256_compress(uint32_t* state, const uint8_t* data, size_t blocks);

} // namespace quorix

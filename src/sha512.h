// SHA-512 (FIPS 180-4) with an incremental context; signature verification hashes R, the key and the message
// through one context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

struct Sha512Context
{
	uint64_t state[8];
	uint16_t buffered;     // 0..127 bytes waiting in buf
	uint16_t digest_size;  // always 64
	uint32_t count_hi;     // high part of the 96-bit count of bytes absorbed
	uint64_t count_lo;
	uint8_t buf[128];
};

void sha512_init(Sha512Context& ctx);
void sha512_update(Sha512Context& ctx, const void* data, uint64_t size);
void sha512_final(Sha512Context& ctx, uint8_t* out);

// The compression function over `blocks` consecutive 128-byte blocks.
void sha512_compress(uint64_t* state, const uint8_t* data, size_t blocks);

} // namespace quorix

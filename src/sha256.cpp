/*
 * Computes SHA-256 of a message that is complete in memory. sha256() runs the compression function
 * straight over the caller's full 64-byte blocks, copies the 0 to 63 leftover bytes into a stack
 * context, pads them there and compresses one or two more blocks. The eight words of ctx.state
 * carry the result from block to block and are written out big-endian at the end.
 */
#include "sha256.h"

#include <cstring>

namespace quorix {

namespace {

constexpr uint32_t K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t IV[8] = {
	0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31: with n = 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Building the word from single bytes works for an unaligned p and for either host byte order: 01
// 02 03 04 gives 0x01020304.
inline uint32_t load_be32(const uint8_t* p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v)
{
	p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Zeroes memory through a volatile pointer so the stores survive dead-store elimination.
void secure_wipe(void* p, size_t n)
{
	volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
	while (n--) {
		*v++ = 0;
	}
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace

// Eight rounds per step with the working variables renamed instead of moved; the schedule is a 16-word ring.
#define QX_SHA256_ROUND(a, b, c, d, e, f, g, h, i) do { \
	const uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + (g ^ (e & (f ^ g))) + K[j + (i)] + w[(i)]; \
	d += t1; \
	h = t1 + (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) | (c & (a | b))); \
} while (0)

// Slot i still holds the word from 16 rounds ago, so += supplies that term; the other slots are
// the words 15, 7 and 2 rounds back. The order matters: at i = 2, slot (2 + 14) & 15 = 0 must
// already be renewed.
#define QX_SHA256_EXPAND(i) do { \
	const uint32_t x15 = w[((i) + 1) & 15], x2 = w[((i) + 14) & 15]; \
	w[(i)] += (ror(x15, 7) ^ ror(x15, 18) ^ (x15 >> 3)) + w[((i) + 9) & 15] + (ror(x2, 17) ^ ror(x2, 19) ^ (x2 >> 10)); \
} while (0)

void sha256_compress(uint32_t* state, const uint8_t* data, size_t blocks)
{
	for (; blocks; --blocks, data += 64) {
		uint32_t w[16];
		for (int i = 0; i < 16; ++i) {
			w[i] = load_be32(data + i * 4);
		}

		uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
		uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
		for (int j = 0; j < 64; j += 16) {
			if (j) {
				for (int i = 0; i < 16; ++i) QX_SHA256_EXPAND(i);
			}
			// A round changes just d and h. Moving the arguments one place per line does the
			// renaming, and after eight lines the names are back at their start.
			QX_SHA256_ROUND(a, b, c, d, e, f, g, h, 0);
			QX_SHA256_ROUND(h, a, b, c, d, e, f, g, 1);
			QX_SHA256_ROUND(g, h, a, b, c, d, e, f, 2);
			QX_SHA256_ROUND(f, g, h, a, b, c, d, e, 3);
			QX_SHA256_ROUND(e, f, g, h, a, b, c, d, 4);
			QX_SHA256_ROUND(d, e, f, g, h, a, b, c, 5);
			QX_SHA256_ROUND(c, d, e, f, g, h, a, b, 6);
			QX_SHA256_ROUND(b, c, d, e, f, g, h, a, 7);
			QX_SHA256_ROUND(a, b, c, d, e, f, g, h, 8);
			QX_SHA256_ROUND(h, a, b, c, d, e, f, g, 9);
			QX_SHA256_ROUND(g, h, a, b, c, d, e, f, 10);
			QX_SHA256_ROUND(f, g, h, a, b, c, d, e, 11);
			QX_SHA256_ROUND(e, f, g, h, a, b, c, d, 12);
			QX_SHA256_ROUND(d, e, f, g, h, a, b, c, 13);
			QX_SHA256_ROUND(c, d, e, f, g, h, a, b, 14);
			QX_SHA256_ROUND(b, c, d, e, f, g, h, a, 15);
		}
		state[0] += a; state[1] += b; state[2] += c; state[3] += d;
		state[4] += e; state[5] += f; state[6] += g; state[7] += h;
	}
}

void sha256(const void* data, uint64_t size, uint8_t* out)
{
	Sha256Context ctx;
	memcpy(ctx.state, IV, sizeof(IV));
	const uint64_t bits = size << 3;
	ctx.bit_count_lo = static_cast<uint32_t>(bits);
	ctx.bit_count_hi = static_cast<uint32_t>(bits >> 32);
	ctx.buffered = 0;
	ctx.digest_size = 32;

	const uint8_t* p = static_cast<const uint8_t*>(data);
	if (size >= 64) {
		const uint64_t blocks = size / 64;
		sha256_compress(ctx.state, p, static_cast<size_t>(blocks));
		p += blocks * 64;
	}
	ctx.buffered = static_cast<uint32_t>(size % 64);
	if (ctx.buffered) {
		memcpy(ctx.buf, p, ctx.buffered);
	}

	ctx.buf[ctx.buffered] = 0x80;
	// The marker and the 8-byte length need 9 bytes, so at most 55 leftover bytes fit in one
	// block. With 60, this block takes the marker and 63 - 60 = 3 zeros, and the length goes into
	// a further block.
	if (ctx.buffered >= 56) {
		memset(ctx.buf + ctx.buffered + 1, 0, 63 - ctx.buffered);
		sha256_compress(ctx.state, ctx.buf, 1);
		memset(ctx.buf, 0, 56);
	}
	else {
		memset(ctx.buf + ctx.buffered + 1, 0, 55 - ctx.buffered);
	}
	store_be32(ctx.buf + 56, ctx.bit_count_hi);
	store_be32(ctx.buf + 60, ctx.bit_count_lo);
	sha256_compress(ctx.state, ctx.buf, 1);

	for (int i = 0; i < 8; ++i) {
		store_be32(out + i * 4, ctx.state[i]);
	}
	secure_wipe(&ctx, sizeof(ctx));
}

void sha256(const void* data, uint64_t size, hash& out)
{
	sha256(data, size, out.h);
}

} // namespace quorix

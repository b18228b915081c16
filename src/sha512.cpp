/*
 * Computes SHA-512 over input that may arrive in pieces. sha512_init loads the start state,
 * sha512_update may follow any number of times, and sha512_final pads and writes the digest.
 * Between calls the context carries the chaining words, up to 127 bytes that do not fill a block
 * yet, and the byte total that the padding needs. The final step leaves padded data behind, so a
 * context must go through sha512_init again before it takes another message.
 */
#include "sha512.h"

#include <cstring>

namespace quorix {

namespace {

constexpr uint64_t K[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
	0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
	0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
	0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
	0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
	0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
	0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
	0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
	0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
	0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
	0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
	0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
	0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
	0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

constexpr uint64_t IV[8] = {
	0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
	0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

inline uint64_t ror(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// The swap assumes a little-endian host, where it turns big-endian bytes into the value. memcpy
// lifts any alignment requirement from p.
inline uint64_t load_be64(const uint8_t* p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v)
{
	v = __builtin_bswap64(v);
	memcpy(p, &v, 8);
}

} // namespace

// Eight rounds per step with the working variables renamed instead of moved; the schedule is a 16-word ring.
#define QX_SHA512_ROUND(a, b, c, d, e, f, g, h, i) do { \
	const uint64_t t1 = h + (ror(e, 14) ^ ror(e, 18) ^ ror(e, 41)) + (g ^ (e & (f ^ g))) + K[j + (i)] + w[(i)]; \
	d += t1; \
	h = t1 + (ror(a, 28) ^ ror(a, 34) ^ ror(a, 39)) + ((a & b) | (c & (a | b))); \
} while (0)

#define QX_SHA512_EXPAND(i) do { \
	const uint64_t x15 = w[((i) + 1) & 15], x2 = w[((i) + 14) & 15]; \
	w[(i)] += (ror(x15, 1) ^ ror(x15, 8) ^ (x15 >> 7)) + w[((i) + 9) & 15] + (ror(x2, 19) ^ ror(x2, 61) ^ (x2 >> 6)); \
} while (0)

void sha512_compress(uint64_t* state, const uint8_t* data, size_t blocks)
{
	for (; blocks; --blocks, data += 128) {
		uint64_t w[16];
		for (int i = 0; i < 16; ++i) {
			w[i] = load_be64(data + i * 8);
		}

		uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
		uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
		for (int j = 0; j < 80; j += 16) {
			// The first 16 rounds use the block's own words; the ring is renewed before each of
			// the four later groups.
			if (j) {
				for (int i = 0; i < 16; ++i) QX_SHA512_EXPAND(i);
			}
			QX_SHA512_ROUND(a, b, c, d, e, f, g, h, 0);
			QX_SHA512_ROUND(h, a, b, c, d, e, f, g, 1);
			QX_SHA512_ROUND(g, h, a, b, c, d, e, f, 2);
			QX_SHA512_ROUND(f, g, h, a, b, c, d, e, 3);
			QX_SHA512_ROUND(e, f, g, h, a, b, c, d, 4);
			QX_SHA512_ROUND(d, e, f, g, h, a, b, c, 5);
			QX_SHA512_ROUND(c, d, e, f, g, h, a, b, 6);
			QX_SHA512_ROUND(b, c, d, e, f, g, h, a, 7);
			QX_SHA512_ROUND(a, b, c, d, e, f, g, h, 8);
			QX_SHA512_ROUND(h, a, b, c, d, e, f, g, 9);
			QX_SHA512_ROUND(g, h, a, b, c, d, e, f, 10);
			QX_SHA512_ROUND(f, g, h, a, b, c, d, e, 11);
			QX_SHA512_ROUND(e, f, g, h, a, b, c, d, 12);
			QX_SHA512_ROUND(d, e, f, g, h, a, b, c, 13);
			QX_SHA512_ROUND(c, d, e, f, g, h, a, b, 14);
			QX_SHA512_ROUND(b, c, d, e, f, g, h, a, 15);
		}
		state[0] += a; state[1] += b; state[2] += c; state[3] += d;
		state[4] += e; state[5] += f; state[6] += g; state[7] += h;
	}
}

void sha512_init(Sha512Context& ctx)
{
	memcpy(ctx.state, IV, sizeof(IV));
	ctx.buffered = 0;
	ctx.digest_size = 64;
	ctx.count_hi = 0;
	ctx.count_lo = 0;
}

void sha512_update(Sha512Context& ctx, const void* data, uint64_t size)
{
	// An empty piece returns before data is looked at, so the pointer may be null then.
	if (size == 0) {
		return;
	}
	const uint8_t* p = static_cast<const uint8_t*>(data);

	const uint64_t prev = ctx.count_lo;
	ctx.count_lo += size;
	// An unsigned sum smaller than its old value has wrapped, so the carry goes into the high
	// part.
	if (ctx.count_lo < prev) {
		++ctx.count_hi;
	}

	if (ctx.buffered) {
		// With 100 bytes waiting, room is 28. A piece of 20 is appended and leaves 120 waiting; a
		// piece of 60 completes the block with its first 28 bytes and goes on with 32.
		const uint64_t room = 128 - ctx.buffered;
		if (size < room) {
			memcpy(ctx.buf + ctx.buffered, p, static_cast<size_t>(size));
			ctx.buffered = static_cast<uint16_t>(ctx.buffered + size);
			return;
		}
		memcpy(ctx.buf + ctx.buffered, p, static_cast<size_t>(room));
		sha512_compress(ctx.state, ctx.buf, 1);
		ctx.buffered = 0;
		p += room;
		size -= room;
	}

	// buf is empty at this point, so full blocks can be compressed from the caller's memory
	// without a copy.
	if (size >= 128) {
		const uint64_t blocks = size / 128;
		sha512_compress(ctx.state, p, static_cast<size_t>(blocks));
		p += blocks * 128;
		size -= blocks * 128;
	}

	if (size) {
		memcpy(ctx.buf, p, static_cast<size_t>(size));
	}
	ctx.buffered = static_cast<uint16_t>(size);
}

void sha512_final(Sha512Context& ctx, uint8_t* out)
{
	size_t used = ctx.buffered;
	ctx.buf[used++] = 0x80;
	// used already counts the marker. A tail of 111 bytes gives 112 and still leaves the last 16
	// bytes for the length; a tail of 112 gives 113 and needs an extra block.
	if (used > 112) {
		memset(ctx.buf + used, 0, 128 - used);
		sha512_compress(ctx.state, ctx.buf, 1);
		memset(ctx.buf, 0, 112);
	}
	else {
		memset(ctx.buf + used, 0, 112 - used);
	}
	// The length field is in bits, so the byte count is shifted left by three across both words;
	// the top three bits of count_lo move into the high word.
	store_be64(ctx.buf + 112, (static_cast<uint64_t>(ctx.count_hi) << 3) | (ctx.count_lo >> 61));
	store_be64(ctx.buf + 120, ctx.count_lo << 3);
	sha512_compress(ctx.state, ctx.buf, 1);

	for (int i = 0; i < ctx.digest_size / 8; ++i) {
		store_be64(out + i * 8, ctx.state[i]);
	}
}

} // namespace quorix

/*
 * Checks an Ed25519 signature by recomputing its first half and comparing bytes. ed25519_verify
 * hashes the first 32 signature bytes, the key and the message into a 64-byte number,
 * scalar_reduce64 brings that below l, and double_scalar_mul combines it with the negated key and
 * the signature's second half in one pass of doublings. The resulting point is encoded and must
 * match the first 32 signature bytes exactly. No state is kept between calls, and timing depends
 * on the inputs, which are all public.
 */
#include "ed25519_signature.h"
#include "ed25519.h"
#include "ed25519_fe51.h"
#include "sha512.h"

#include <cstring>

namespace quorix {

namespace {

using namespace ed51;

// B, 3B, 5B, ..., 15B as (y+x, y-x, 2d*x*y).
constexpr PrecomputedPoint base_odd_multiples[8] = {
	{ { { 0x493c6f58c3b85ULL, 0x0df7181c325f7ULL, 0x0f50b0b3e4cb7ULL, 0x5329385a44c32ULL, 0x07cf9d3a33d4bULL } },
	  { { 0x03905d740913eULL, 0x0ba2817d673a2ULL, 0x23e2827f4e67cULL, 0x133d2e0c21a34ULL, 0x44fd2f9298f81ULL } },
	  { { 0x11205877aaa68ULL, 0x479955893d579ULL, 0x50d66309b67a0ULL, 0x2d42d0dbee5eeULL, 0x6f117b689f0c6ULL } } },
	{ { { 0x5b0a84cee9730ULL, 0x61d10c97155e4ULL, 0x4059cc8096a10ULL, 0x47a608da8014fULL, 0x7a164e1b9a80fULL } },
	  { { 0x11fe8a4fcd265ULL, 0x7bcb8374faaccULL, 0x52f5af4ef4d4fULL, 0x5314098f98d10ULL, 0x2ab91587555bdULL } },
	  { { 0x6933f0dd0d889ULL, 0x44386bb4c4295ULL, 0x3cb6d3162508cULL, 0x26368b872a2c6ULL, 0x5a2826af12b9bULL } } },
	{ { { 0x2bc4408a5bb33ULL, 0x078ebdda05442ULL, 0x2ffb112354123ULL, 0x375ee8df5862dULL, 0x2945ccf146e20ULL } },
	  { { 0x182c3a447d6baULL, 0x22964e536eff2ULL, 0x192821f540053ULL, 0x2f9f19e788e5cULL, 0x154a7e73eb1b5ULL } },
	  { { 0x3dbf1812a8285ULL, 0x0fa17ba3f9797ULL, 0x6f69cb49c3820ULL, 0x34d5a0db3858dULL, 0x43aabe696b3bbULL } } },
	{ { { 0x25cd0944ea3bfULL, 0x75673b81a4d63ULL, 0x150b925d1c0d4ULL, 0x13f38d9294114ULL, 0x461bea69283c9ULL } },
	  { { 0x72c9aaa3221b1ULL, 0x267774474f74dULL, 0x064b0e9b28085ULL, 0x3f04ef53b27c9ULL, 0x1d6edd5d2e531ULL } },
	  { { 0x36dc801b8b3a2ULL, 0x0e0a7d4935e30ULL, 0x1deb7cecc0d7dULL, 0x053a94e20dd2cULL, 0x7a9fbb1c6a0f9ULL } } },
	{ { { 0x6678aa6a8632fULL, 0x5ea3788d8b365ULL, 0x21bd6d6994279ULL, 0x7ace75919e4e3ULL, 0x34b9ed338add7ULL } },
	  { { 0x6217e039d8064ULL, 0x6dea408337e6dULL, 0x57ac112628206ULL, 0x647cb65e30473ULL, 0x49c05a51fadc9ULL } },
	  { { 0x4e8bf9045af1bULL, 0x514e33a45e0d6ULL, 0x7533c5b8bfe0fULL, 0x583557b7e14c9ULL, 0x73c172021b008ULL } } },
	{ { { 0x700848a802adeULL, 0x1e04605c4e5f7ULL, 0x5c0d01b9767fbULL, 0x7d7889f42388bULL, 0x4275aae2546d8ULL } },
	  { { 0x75b0249864348ULL, 0x52ee11070262bULL, 0x237ae54fb5acdULL, 0x3bfd1d03aaab5ULL, 0x18ab598029d5cULL } },
	  { { 0x32cc5fd6089e9ULL, 0x426505c949b05ULL, 0x46a18880c7ad2ULL, 0x4a4221888ccdaULL, 0x3dc65522b53dfULL } } },
	{ { { 0x0c222a2007f6dULL, 0x356b79bdb77eeULL, 0x41ee81efe12ceULL, 0x120a9bd07097dULL, 0x234fd7eec346fULL } },
	  { { 0x7013b327fbf93ULL, 0x1336eeded6a0dULL, 0x2b565a2bbf3afULL, 0x253ce89591955ULL, 0x0267882d17602ULL } },
	  { { 0x0a119732ea378ULL, 0x63bf1ba8e2a6cULL, 0x69f94cc90df9aULL, 0x431d1779bfc48ULL, 0x497ba6fdaa097ULL } } },
	{ { { 0x6cc0313cfeaa0ULL, 0x1a313848da499ULL, 0x7cb534219230aULL, 0x39596dedefd60ULL, 0x61e22917f12deULL } },
	  { { 0x3cd86468ccf0bULL, 0x48553221ac081ULL, 0x6c9464b4e0a6eULL, 0x75fba84180403ULL, 0x43b5cd4218d05ULL } },
	  { { 0x2762f9bd0b516ULL, 0x1c6e7fbddcbb3ULL, 0x75909c3ace2bdULL, 0x42101972d3ec9ULL, 0x511d61210ae4dULL } } },
};

// l as four little-endian 64-bit words.
constexpr uint64_t L_WORDS[4] = { 0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL };

// k*P + s*B, variable time (all inputs are public).
void double_scalar_mul(ProjectivePoint& r, const uint8_t* k, const ExtendedPoint& P, const uint8_t* s)
{
	// Both scalars must be below 2^255 for the digits to fit in 256 positions; the caller gets
	// this from reducing k and from checking s against l.
	int8_t a[256], b[256];
	verify51::scalar_slide(a, k);
	verify51::scalar_slide(b, s);

	CachedPoint M[8];
	point_odd_multiples(M, P);
	CompletedPoint t;
	ExtendedPoint u;

	// Start from the identity (0 : 1 : 1), which is also the result when both scalars are zero.
	fe_0(r.X);
	fe_1(r.Y);
	fe_1(r.Z);

	// Skip the leading positions where both digits are zero, since doubling the identity there
	// would change nothing.
	int i = 255;
	while (i >= 0 && a[i] == 0 && b[i] == 0) {
		--i;
	}

	// Both scalars share one chain of doublings, from the highest digit down. An addition reads T,
	// so t becomes extended before each one, while a doubling does not, so the round ends in the
	// cheaper projective form.
	for (; i >= 0; --i) {
		ge_double(t, r);

		if (a[i]) {
			ge_to_extended(u, t);
			const bool neg = a[i] < 0;
			// Digits are odd, so halving the magnitude gives the table index: -7 selects M[3] =
			// 7P, which is then subtracted.
			ge_add_cached(t, u, M[(neg ? -a[i] : a[i]) / 2], neg);
		}
		if (b[i]) {
			ge_to_extended(u, t);
			const bool neg = b[i] < 0;
			ge_add_precomputed(t, u, base_odd_multiples[(neg ? -b[i] : b[i]) / 2], neg);
		}

		ge_to_projective(r, t);
	}
}

// 0 <= S < l, compared word by word from the top.
static bool scalar_below_l(const uint8_t* s)
{
	uint64_t w[4];
	memcpy(w, s, 32);
	for (int i = 3; i >= 0; --i) {
		if (w[i] < L_WORDS[i]) return true;
		if (w[i] > L_WORDS[i]) return false;
	}
	return false;  // S == l
}

} // namespace

namespace verify51 {

// Reduces the 64-byte little-endian number in s modulo l, leaving the result in the first 32 bytes
// and the rest untouched.
void scalar_reduce64(uint8_t* s)
{
	// 24 limbs of 21 bits; the top one holds the last 29 bits.
	uint8_t buf[72] = {};
	// Eight zero bytes of padding, because the load for limb 23 starts at byte 60 and runs past
	// the 64 input bytes.
	memcpy(buf, s, 64);
	int64_t t[25];
	for (int i = 0; i < 24; ++i) {
		const int bit = 21 * i;
		uint64_t w;
		memcpy(&w, buf + bit / 8, 8);
		w >>= bit % 8;
		t[i] = static_cast<int64_t>((i < 23) ? (w & 0x1FFFFF) : w);
	}
	t[24] = 0;

	// 2^252 = -(l - 2^252) mod l, spread over six signed 21-bit limbs.
	auto fold = [&t](int i) {
		const int64_t x = t[i];
		t[i - 12] += x * 666643;
		t[i - 11] += x * 470296;
		t[i - 10] += x * 654183;
		t[i - 9] -= x * 997805;
		t[i - 8] += x * 136657;
		t[i - 7] -= x * 683901;
		t[i] = 0;
	};
	// Floor carries leave limbs first..last-1 in [0, 2^21).
	auto carry = [&t](int first, int last) {
		for (int k = first; k < last; ++k) {
			// The shift rounds down, so a limb of -1 becomes 2097151 and passes -1 to the next
			// one.
			const int64_t c = t[k] >> 21;
			t[k + 1] += c;
			t[k] -= c * (int64_t(1) << 21);
		}
	};

	// Going from the top down, a fold of limb i only reaches limbs i-12 to i-7, so none already
	// cleared is refilled. The carry before the second batch shrinks the multiplicands so that the
	// products fit in 64 bits.
	for (int i = 23; i >= 18; --i) fold(i);  // limbs 6..16 stay below 2^52 in magnitude
	carry(6, 17);
	for (int i = 17; i >= 12; --i) fold(i);  // limbs 0..11 stay below 2^54 in magnitude
	// The value is now L + t[12] * 2^252 with L < 2^252. Fold until t[12] is 0 or 1: at most a few rounds,
	// since each fold shrinks t[12] by a factor near 2^127.
	for (int round = 0; round < 8; ++round) {
		// Carry before testing, as a fold leaves limbs 0..5 out of range and possibly negative;
		// the packing below needs them non-negative.
		carry(0, 12);
		if (t[12] == 0 || t[12] == 1) break;
		fold(12);
	}

	// Pack the 253-bit value and subtract l once if needed (the value is below 2^253 < 2l).
	u128 acc = 0;
	int acc_bits = 0;
	uint64_t w[4] = {};
	int wi = 0;
	for (int i = 0; i <= 12; ++i) {
		acc |= u128(static_cast<uint64_t>(t[i])) << acc_bits;
		acc_bits += 21;
		while (acc_bits >= 64 && wi < 4) {
			w[wi++] = static_cast<uint64_t>(acc);
			acc >>= 64;
			acc_bits -= 64;
		}
	}
	if (wi < 4) w[wi] = static_cast<uint64_t>(acc);

	// Stays true when all words match, so l itself reduces to zero.
	bool ge = true;
	for (int i = 3; i >= 0; --i) {
		if (w[i] != L_WORDS[i]) {
			ge = w[i] > L_WORDS[i];
			break;
		}
	}
	if (ge) {
		uint64_t borrow = 0;
		for (int i = 0; i < 4; ++i) {
			const u128 d = u128(w[i]) - L_WORDS[i] - borrow;
			w[i] = static_cast<uint64_t>(d);
			// A negative difference wraps in 128 bits and sets bit 64, which is the borrow for the
			// next word.
			borrow = static_cast<uint64_t>(d >> 64) & 1;
		}
	}
	memcpy(s, w, 32);
}

// r must point to 256 writable entries; the cast only restores the array type.
void scalar_slide(int8_t* r, const uint8_t* a)
{
	quorix::scalar_slide(*reinterpret_cast<int8_t(*)[256]>(r), a);
}

} // namespace verify51

bool ed25519_verify(const void* message, uint64_t size, const uint8_t* signature, const uint8_t* public_key)
{
	// Cheap early exit for a second half of 2^253 or more, taken before the costly point decoding.
	if (signature[63] & 0xE0) {
		return false;
	}

	ExtendedPoint A;
	if (!ge_decompress(A, public_key)) {
		return false;
	}
	// Negating x and x*y turns A into -A, so the sum below yields s*B - k*A and the first
	// signature half never has to be decoded as a point.
	fe_neg(A.X, A.X);
	fe_neg(A.T, A.T);

	// S + l would give the same point as S, so only the representative below l is accepted.
	if (!scalar_below_l(signature + 32)) {
		return false;
	}

	Sha512Context ctx;
	sha512_init(ctx);
	// The hash order is fixed by Ed25519, and the key goes in as the bytes received, not
	// re-encoded.
	sha512_update(ctx, signature, 32);
	sha512_update(ctx, public_key, 32);
	sha512_update(ctx, message, size);
	uint8_t k[64];
	sha512_final(ctx, k);
	verify51::scalar_reduce64(k);

	ProjectivePoint R;
	double_scalar_mul(R, k, A, signature + 32);

	FieldElement zinv, x, y;
	field_invert(zinv, R.Z);
	fe_mul(x, R.X, zinv);
	fe_mul(y, R.Y, zinv);
	uint8_t enc[32];
	field_to_bytes(enc, y);
	// field_to_bytes leaves bit 255 clear, which makes room for the sign of x.
	enc[31] |= static_cast<uint8_t>(field_is_negative(x) << 7);

	uint8_t diff = 0;
	for (int i = 0; i < 32; ++i) {
		diff |= enc[i] ^ signature[i];
	}
	return diff == 0;
}

} // namespace quorix

/*
 * Implements arithmetic modulo 2^255 - 19 on five 51-bit limbs and builds on it the Ed25519 point
 * codec, scalar reduction, scalar multiplication and point checks. Additions and doublings produce
 * a completed point, which is turned into projective form when a doubling follows and into
 * extended form when an addition needs T. There are two ways to multiply: sliding-window digits
 * with a small table of odd multiples, or signed fixed-width digits with a precomputed comb table.
 * The comb for the base point and the torsion constants are built on first use and only read
 * afterwards.
 */
#include "ed25519.h"
#include "ed25519_fe51.h"

#include <cstring>
#include <vector>

namespace quorix {

using namespace ed51;

// d = -121665/121666, 2d and sqrt(-1) = 2^((p-1)/4), in carried limbs
const FieldElement FE_ZERO = { { 0, 0, 0, 0, 0 } };
const FieldElement FE_ONE = { { 1, 0, 0, 0, 0 } };
const FieldElement FE_D = { { 0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL, 0x52036cee2b6ffULL } };
const FieldElement FE_D2 = { { 0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL, 0x2406d9dc56dffULL } };
const FieldElement FE_SQRTM1 = { { 0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL, 0x2b8324804fc1dULL } };

// Little-endian, like every scalar here: byte 31 is the most significant.
const uint8_t SCALAR_L[32] = {
	0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

const uint8_t SCALAR_15L[32] = {
	0xe3, 0x6a, 0x67, 0x72, 0x8b, 0xce, 0x13, 0x29, 0x8f, 0x30, 0x82, 0x8c, 0x0b, 0xa4, 0x10, 0x39,
	0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0,
};

namespace {

// Multiplies by 2^n without shifting a negative number.
constexpr int64_t shl(int64_t v, int n) { return v * (static_cast<int64_t>(1) << n); }

void fe_sq_n(FieldElement& h, const FieldElement& f, int n)
{
	// Computes f^(2^n) for n of at least 1, as the first squaring is unconditional. h may be the
	// same element as f.
	fe_sq(h, f);
	for (int i = 1; i < n; ++i) {
		fe_sq(h, h);
	}
}

// Sets z_250_0 = z^(2^250 - 1) and z11 = z^11: the common start of inversion and of the square-root power.
void fe_pow_2_250_1(FieldElement& z_250_0, FieldElement& z11, const FieldElement& z)
{
	// The notes on the right give the exponent of z reached so far. Squaring n times multiplies
	// the exponent by 2^n: 31 * 32 + 31 = 1023 = 2^10 - 1 for z_10_0.
	FieldElement z2, z9, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
	fe_sq(z2, z);                 // 2
	fe_sq_n(t, z2, 2);            // 8
	fe_mul(z9, t, z);             // 9
	fe_mul(z11, z9, z2);          // 11
	fe_sq(t, z11);                // 22
	fe_mul(z_5_0, t, z9);         // 2^5 - 1
	fe_sq_n(t, z_5_0, 5);
	fe_mul(z_10_0, t, z_5_0);     // 2^10 - 1
	fe_sq_n(t, z_10_0, 10);
	fe_mul(z_20_0, t, z_10_0);    // 2^20 - 1
	fe_sq_n(t, z_20_0, 20);
	fe_mul(t, t, z_20_0);         // 2^40 - 1
	fe_sq_n(t, t, 10);
	fe_mul(z_50_0, t, z_10_0);    // 2^50 - 1
	fe_sq_n(t, z_50_0, 50);
	fe_mul(z_100_0, t, z_50_0);   // 2^100 - 1
	fe_sq_n(t, z_100_0, 100);
	fe_mul(t, t, z_100_0);        // 2^200 - 1
	fe_sq_n(t, t, 50);
	fe_mul(z_250_0, t, z_50_0);   // 2^250 - 1
}

} // namespace

void field_add(FieldElement& out, const FieldElement& a, const FieldElement& b)
{
	fe_add(out, a, b);
	fe_carry(out);
}

void field_sub(FieldElement& out, const FieldElement& a, const FieldElement& b)
{
	// The carries work on copies, so the inputs stay as they were and out may be one of them.
	FieldElement x = a, y = b;
	fe_carry(x);
	fe_carry(y);
	fe_sub(out, x, y);
	fe_carry(out);
}

void field_neg(FieldElement& out, const FieldElement& a) { field_sub(out, FE_ZERO, a); }
void field_mul(FieldElement& out, const FieldElement& f, const FieldElement& g) { fe_mul(out, f, g); }
void field_square(FieldElement& out, const FieldElement& f) { fe_sq(out, f); }

int field_from_bytes(FieldElement& out, const uint8_t* s)
{
	// Reject 2^255 - 19 .. 2^255 - 1 (bit 255 is not part of the value).
	if ((s[31] & 0x7F) == 0x7F) {
		bool all_ff = true;
		for (int i = 1; i < 31; ++i) {
			if (s[i] != 0xFF) {
				all_ff = false;
				break;
			}
		}
		// The low byte of 2^255 - 19 is 0x100 - 19 = 0xED. With the other bytes at their maximum,
		// 0xEC is p - 1 and passes, while 0xED is p itself and fails.
		if (all_ff && (s[0] >= 0xED)) {
			return -1;
		}
	}
	fe_load(out, s);
	return 0;
}

void field_to_bytes(uint8_t* out, const FieldElement& f)
{
	// Yields the one representative below p. The sign, zero and equality tests go through this
	// function because the same value can have several limb forms.
	FieldElement h = f;
	fe_carry(h);  // now below 2^255 + 2^64, so h < 2p

	// q = 1 exactly when h >= p, found by propagating h + 19 through the limbs.
	uint64_t q = (h.v[0] + 19) >> 51;
	q = (h.v[1] + q) >> 51;
	q = (h.v[2] + q) >> 51;
	q = (h.v[3] + q) >> 51;
	q = (h.v[4] + q) >> 51;

	// Adding 19 and dropping 2^255 subtracts p. For h = p + 3, h + 19 = 2^255 + 3, q is 1 and the
	// result is 3.
	h.v[0] += 19 * q;
	uint64_t c;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
	c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
	c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
	c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
	h.v[4] &= MASK51;  // drops the 2^255 of q * p

	// Limbs start at bits 0, 51, 102, 153 and 204. Word 1 starts at bit 64, which is 13 bits into
	// limb 1, so it takes that limb's upper 38 bits and fills up from limb 2. Copying the words
	// out as bytes relies on a little-endian host.
	const uint64_t w[4] = {
		h.v[0] | (h.v[1] << 51),
		(h.v[1] >> 13) | (h.v[2] << 38),
		(h.v[2] >> 26) | (h.v[3] << 25),
		(h.v[3] >> 39) | (h.v[4] << 12),
	};
	memcpy(out, w, 32);
}

bool field_is_nonzero(const FieldElement& f)
{
	uint8_t s[32];
	field_to_bytes(s, f);
	uint8_t r = 0;
	for (int i = 0; i < 32; ++i) r |= s[i];
	return r != 0;
}

bool field_is_negative(const FieldElement& f)
{
	uint8_t s[32];
	field_to_bytes(s, f);
	// The sign is the parity of the reduced value. As p is odd, a nonzero x and p - x have
	// opposite parity, so this bit tells the two apart.
	return s[0] & 1;
}

bool field_equal(const FieldElement& a, const FieldElement& b)
{
	uint8_t s[32], t[32];
	field_to_bytes(s, a);
	field_to_bytes(t, b);
	return memcmp(s, t, 32) == 0;
}

// z^(p - 2) = z^(2^255 - 21)
void field_invert(FieldElement& out, const FieldElement& z)
{
	FieldElement z_250_0, z11, t;
	fe_pow_2_250_1(z_250_0, z11, z);
	// Exponent: (2^250 - 1) * 32 + 11 = 2^255 - 21. An input of zero gives zero, not an error.
	fe_sq_n(t, z_250_0, 5);
	fe_mul(out, t, z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3)
void field_pow_p58(FieldElement& out, const FieldElement& z)
{
	FieldElement z_250_0, z11, t;
	fe_pow_2_250_1(z_250_0, z11, z);
	// Exponent: (2^250 - 1) * 4 + 1 = 2^252 - 3.
	fe_sq_n(t, z_250_0, 2);
	fe_mul(out, t, z);
}

void field_double(FieldElement& out, const FieldElement& a)
{
	uint8_t s[32];
	field_add(out, a, a);
	// The trip through bytes replaces the sum by its value below p, split afresh into limbs.
	field_to_bytes(s, out);
	fe_load(out, s);
}

bool field_sqrt(FieldElement& out, const FieldElement& a)
{
	// Atkin's method for p = 5 mod 8.
	FieldElement ar, v, beta, i, c, r, t;

	// With beta = (2a)^((p-5)/8), i = 2a * beta^2. For a nonzero square a, i^2 = -1 and r = a *
	// beta * (i - 1) squares to a. Out is written even when the result is false, and a is read
	// again after that, so the two must not be the same element.
	ar = a;
	fe_carry(ar);
	field_add(v, ar, ar);
	field_pow_p58(beta, v);
	fe_sq(t, beta);
	fe_mul(i, v, t);

	FieldElement minus_one;
	field_neg(minus_one, FE_ONE);
	// i = 1 or -1 means that a is not a square. With c = 2, r = 2a * beta squares to 2a * i, so
	// out holds a root of 2a or -2a; point_is_torsion_free depends on this.
	if (field_equal(i, FE_ONE) || field_equal(i, minus_one)) {
		c = FE_ZERO;
		c.v[0] = 2;
	}
	else {
		field_sub(c, i, FE_ONE);
	}

	fe_mul(r, ar, beta);
	fe_mul(r, r, c);
	// Of the two roots r and -r the even one is returned, so the result is deterministic.
	if (field_is_negative(r)) {
		field_neg(r, r);
	}
	out = r;

	fe_sq(t, out);
	return field_equal(t, a);
}

// ---------------------------------------------------------------------------------------------------------------
// Points

bool ed51::ge_decompress(ExtendedPoint& h, const uint8_t* s)
{
	// Solves the curve equation for x^2 = u / v. It does not reject a y of p or more, nor x = 0
	// with the sign bit set; point_from_bytes adds both checks. On failure h is left partly
	// filled.
	FieldElement u, v, w, vxx, check;

	fe_load(h.Y, s);
	fe_1(h.Z);
	fe_sq(u, h.Y);
	fe_mul(v, u, FE_D);
	fe_sub(u, u, h.Z);  // u = y^2 - 1
	fe_add(v, v, h.Z);  // v = d*y^2 + 1
	fe_carry(u);
	fe_carry(v);

	// x = u * (u*v)^((p-5)/8): then v*x^2 = u * (u*v)^((p-1)/4), which is u or -u exactly when u/v is a square.
	fe_mul(w, u, v);
	field_pow_p58(h.X, w);
	fe_mul(h.X, h.X, u);

	fe_sq(vxx, h.X);
	fe_mul(vxx, vxx, v);  // v x^2
	// v*x^2 = u means x is right. If it equals -u, multiplying x by sqrt(-1) negates x^2 and
	// repairs it. Otherwise no x exists for this y.
	fe_sub(check, vxx, u);
	if (field_is_nonzero(check)) {
		fe_add(check, vxx, u);
		if (field_is_nonzero(check)) {
			return false;
		}
		fe_mul(h.X, h.X, FE_SQRTM1);
	}

	if (field_is_negative(h.X) != ((s[31] >> 7) != 0)) {
		fe_neg(h.X, h.X);
	}
	// Z is 1, so T is simply X * Y. It has to follow the sign flip, or T would belong to the
	// opposite point.
	fe_mul(h.T, h.X, h.Y);
	return true;
}

int point_from_bytes(ExtendedPoint& out, const uint8_t* s)
{
	FieldElement y;
	if (field_from_bytes(y, s) != 0) {
		return -1;
	}
	// Decoded into a local, so out stays unchanged on failure.
	ExtendedPoint p;
	if (!ge_decompress(p, s)) {
		return -1;
	}
	// x = 0 has no negative form.
	if ((s[31] >> 7) && !field_is_nonzero(p.X)) {
		// Without this the point with y = 1 would have two accepted encodings, one for each sign
		// bit.
		return -1;
	}
	out = p;
	return 0;
}

namespace {

inline void encode_point(uint8_t* out, const FieldElement& X, const FieldElement& Y, const FieldElement& Z)
{
	FieldElement recip, x, y;
	field_invert(recip, Z);
	fe_mul(x, X, recip);
	fe_mul(y, Y, recip);
	field_to_bytes(out, y);
	// The reduced y leaves bit 255 clear, so the XOR sets it exactly when x is odd.
	out[31] ^= static_cast<uint8_t>(field_is_negative(x) << 7);
}

} // namespace

void point_to_bytes(uint8_t* out, const ProjectivePoint& p) { encode_point(out, p.X, p.Y, p.Z); }
void point_to_bytes(uint8_t* out, const ExtendedPoint& p) { encode_point(out, p.X, p.Y, p.Z); }

void point_identity(ProjectivePoint& p)
{
	p.X = FE_ZERO;
	p.Y = FE_ONE;
	p.Z = FE_ONE;
}

void point_identity(ExtendedPoint& p)
{
	p.X = FE_ZERO;
	p.Y = FE_ONE;
	p.Z = FE_ONE;
	p.T = FE_ZERO;
}

void point_double(CompletedPoint& out, const ProjectivePoint& p) { ge_double(out, p); }
// The last argument of ge_add_cached selects subtraction of q.
void point_add_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q) { ge_add_cached(out, p, q, false); }
void point_sub_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q) { ge_add_cached(out, p, q, true); }
void point_add_precomputed(CompletedPoint& out, const ExtendedPoint& p, const PrecomputedPoint& q) { ge_add_precomputed(out, p, q, false); }
void point_to_cached(CachedPoint& out, const ExtendedPoint& p) { ge_to_cached(out, p); }
void point_completed_to_extended(ExtendedPoint& out, const CompletedPoint& p) { ge_to_extended(out, p); }
void point_completed_to_projective(ProjectivePoint& out, const CompletedPoint& p) { ge_to_projective(out, p); }

void point_extended_to_projective(ProjectivePoint& out, const ExtendedPoint& p)
{
	out.X = p.X;
	out.Y = p.Y;
	out.Z = p.Z;
}

void point_odd_multiples(CachedPoint (&out)[8], const ExtendedPoint& p)
{
	ProjectivePoint pp;
	CompletedPoint t;
	ExtendedPoint q, u;

	// out[k] becomes (2k + 1) * p, from p to 15p, each made by adding q = 2p to the entry before.
	ge_to_cached(out[0], p);
	point_extended_to_projective(pp, p);
	ge_double(t, pp);
	ge_to_extended(q, t);
	for (int k = 1; k < 8; ++k) {
		ge_add_cached(t, q, out[k - 1], false);
		ge_to_extended(u, t);
		ge_to_cached(out[k], u);
	}
}

namespace {

// 2^n * p, n >= 1: the doublings in projective form, the last one back to extended.
void double_times(ExtendedPoint& out, const ExtendedPoint& p, int n)
{
	ProjectivePoint q;
	CompletedPoint t;
	// p is copied before out is written, so both may be the same point, as in point_mul_comb. For
	// n = 3 the loop doubles twice and the last step gives 8p.
	point_extended_to_projective(q, p);
	for (int d = 1; d < n; ++d) {
		ge_double(t, q);
		ge_to_projective(q, t);
	}
	ge_double(t, q);
	ge_to_extended(out, t);
}

} // namespace

void point_mul_cofactor(ExtendedPoint& out, const ExtendedPoint& p)
{
	double_times(out, p, 3);
}

// ---------------------------------------------------------------------------------------------------------------
// Scalars

void scalar_reduce32(uint8_t* s)
{
	// ref10 reduction: 21-bit limbs, and 2^252 = -(l - 2^252) mod l folded in through the six constants below.
	uint8_t buf[40] = {};
	// Limb 11 is read from byte 231 / 8 = 28 as eight bytes, up to byte 35; the zero padding keeps
	// that read inside the buffer.
	memcpy(buf, s, 32);

	// Limb 11 takes the top 25 bits; the first centred carry moves its excess into limb 12.
	int64_t a[13];
	for (int k = 0; k < 12; ++k) {
		const int bit = 21 * k;
		uint64_t w;
		memcpy(&w, buf + (bit >> 3), 8);
		a[k] = static_cast<int64_t>((w >> (bit & 7)) & ((k == 11) ? 0x1FFFFFF : 0x1FFFFF));
	}
	a[12] = 0;

	// Limb 12 has weight 2^(21 * 12) = 2^252, so its value can be replaced by multiples of the six
	// constants in the low limbs and then cleared.
	auto fold = [&a]() {
		a[0] += a[12] * 666643;
		a[1] += a[12] * 470296;
		a[2] += a[12] * 654183;
		a[3] -= a[12] * 997805;
		a[4] += a[12] * 136657;
		a[5] -= a[12] * 683901;
		a[12] = 0;
	};

	int64_t c;
	// Rounds to nearest, leaving limbs in -2^20..2^20 - 1: for 0x1FFFFF, c is 1 and the limb
	// becomes -1. Even limbs go first, then odd ones.
	for (int k = 0; k < 12; k += 2) {
		c = (a[k] + (1 << 20)) >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	for (int k = 1; k < 12; k += 2) {
		c = (a[k] + (1 << 20)) >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	fold();
	// These carries round down, making the limbs that pass on a carry non-negative. What reaches
	// limb 12 is folded once more, and the last pass stops at limb 11 so that limb 12 stays zero.
	for (int k = 0; k < 12; ++k) {
		c = a[k] >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	fold();
	for (int k = 0; k < 11; ++k) {
		c = a[k] >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}

	uint64_t acc = 0;
	int bits = 0, pos = 0;
	// Twelve limbs of 21 bits are 252 bits: 31 whole bytes in the loop, then the remaining top
	// bits in byte 31. The casts to unsigned need non-negative limbs.
	for (int k = 0; k < 12; ++k) {
		acc |= static_cast<uint64_t>(a[k]) << bits;
		bits += 21;
		while (bits >= 8) {
			s[pos++] = static_cast<uint8_t>(acc);
			acc >>= 8;
			bits -= 8;
		}
	}
	s[pos] = static_cast<uint8_t>(acc);
}

bool scalar_is_zero(const uint8_t* s)
{
	uint8_t r = 0;
	for (int i = 0; i < 32; ++i) r |= s[i];
	return r == 0;
}

void scalar_slide(int8_t (&r)[256], const uint8_t* s)
{
	// Starts with the plain bits and merges neighbours until each digit is zero or odd within
	// -15..15, with the sum of r[i] * 2^i unchanged. Fewer nonzero digits mean fewer additions in
	// point_mul_table.
	for (int i = 0; i < 256; ++i) {
		r[i] = static_cast<int8_t>((s[i >> 3] >> (i & 7)) & 1);
	}

	for (int i = 0; i < 256; ++i) {
		if (!r[i]) {
			continue;
		}
		for (int b = 1; (b <= 6) && (i + b < 256); ++b) {
			if (!r[i + b]) {
				continue;
			}
			const int shifted = r[i + b] * (1 << b);
			if (r[i] + shifted <= 15) {
				r[i] = static_cast<int8_t>(r[i] + shifted);
				r[i + b] = 0;
			}
			else if (r[i] - shifted >= -15) {
				// Subtracts here and adds 2^(i+b+1) above by carrying through the set bits. For s
				// = 31, r[0] grows to 15; bit 4 would make it 31, so r[0] becomes -1, r[4] is
				// cleared and r[5] is set: 32 - 1 = 31.
				r[i] = static_cast<int8_t>(r[i] - shifted);
				for (int k = i + b; k < 256; ++k) {
					if (!r[k]) {
						r[k] = 1;
						break;
					}
					r[k] = 0;
				}
			}
			else {
				break;
			}
		}
	}
}

namespace {

// Signed digits of WIDTH bits of s below 2^255: s = sum of e[i] * 2^(WIDTH*i), each in -2^(WIDTH-1)..2^(WIDTH-1)-1
// but the top one, which takes the last carry.
template<int WIDTH, int DIGITS>
void signed_digits(int8_t (&e)[DIGITS], const uint8_t* s)
{
	for (int i = 0; i < DIGITS; ++i) {
		const int bit = WIDTH * i;
		uint32_t w = 0;
		// A digit may straddle two bytes; the limit of 32 keeps the read inside the scalar for the
		// top digit.
		for (int b = bit / 8; (b < 32) && (b <= (bit + WIDTH - 1) / 8); ++b) {
			w |= static_cast<uint32_t>(s[b]) << (8 * (b - bit / 8));
		}
		e[i] = static_cast<int8_t>((w >> (bit % 8)) & ((1U << WIDTH) - 1));  // below 2^7
	}
	// In int: a 7-bit digit plus its carry does not fit int8_t.
	int carry = 0;
	for (int i = 0; i < DIGITS - 1; ++i) {
		const int v = e[i] + carry;
		// With WIDTH 4, 7 stays 7, while 9 gives carry (9 + 8) >> 4 = 1 and digit 9 - 16 = -7.
		// Signed digits halve the table, since a negative one reuses the positive entry.
		carry = (v + (1 << (WIDTH - 1))) >> WIDTH;
		e[i] = static_cast<int8_t>(v - carry * (1 << WIDTH));
	}
	e[DIGITS - 1] = static_cast<int8_t>(e[DIGITS - 1] + carry);
}

// Table entries fetched this many additions ahead (bench_crypto_bench, 1,000 tables: 2 to 8 do about as well).
constexpr int COMB_PREFETCH_AHEAD = 8;

} // namespace

// Fills rows[i][j] of each table with (j + 1) * 2^(WIDTH * PASSES * i) times its point. The
// scratch needs room for n * ROWS * ENTRIES elements. All Z values share one product, so a single
// zero Z would spoil every table in the batch.
template<int PASSES, int WIDTH>
void comb_tables_build(CombTable<PASSES, WIDTH>* const* out, const ExtendedPoint* points, size_t n, FieldElement* scratch)
{
	using Table = CombTable<PASSES, WIDTH>;
	constexpr int ROWS = Table::ROWS;
	constexpr int ENTRIES = Table::ENTRIES;
	// With no entries, scratch[k - 1] below would be read before its start.
	if (n == 0) {
		return;
	}

	// Every multiple in projective form first, (X, Y, Z) parked in the entry's three slots, with the running
	// product of the Z values in the scratch: then one inversion normalises them all.
	size_t k = 0;
	for (size_t t = 0; t < n; ++t) {
		ExtendedPoint row_base = points[t];
		for (int i = 0; i < ROWS; ++i) {
			CachedPoint step;
			ge_to_cached(step, row_base);
			ExtendedPoint acc = row_base;
			for (int j = 0; j < ENTRIES; ++j, ++k) {
				if (j > 0) {
					CompletedPoint c;
					ge_add_cached(c, acc, step, false);
					ge_to_extended(acc, c);
				}
				PrecomputedPoint& e = out[t]->rows[i][j];
				e.yplusx = acc.X;
				e.yminusx = acc.Y;
				e.xy2d = acc.Z;
				if (k == 0) {
					scratch[0] = acc.Z;
				}
				else {
					// scratch[k] is the product of the Z values of entries 0 to k.
					fe_mul(scratch[k], scratch[k - 1], acc.Z);
				}
			}

			if (i + 1 < ROWS) {
				// Next row: 2^(WIDTH*PASSES) times this one.
				double_times(row_base, row_base, WIDTH * PASSES);
			}
		}
	}

	FieldElement inv;
	field_invert(inv, scratch[k - 1]);
	// Walks backwards with inv = 1 / (Z_0 * ... * Z_k). Multiplying by scratch[k - 1] isolates 1 /
	// Z_k, and multiplying by Z_k prepares inv for entry k - 1. The divisions and remainders turn
	// k back into table, row and column in the order of the first loop.
	while (k-- > 0) {
		PrecomputedPoint& e = out[k / (ROWS * ENTRIES)]->rows[(k / ENTRIES) % ROWS][k % ENTRIES];
		FieldElement recip = inv;
		if (k > 0) {
			fe_mul(recip, inv, scratch[k - 1]);
			fe_mul(inv, inv, e.xy2d);
		}
		FieldElement x, y, t;
		// Both affine coordinates go to locals first, because the slots they are read from are
		// overwritten next.
		fe_mul(x, e.yplusx, recip);
		fe_mul(y, e.yminusx, recip);
		fe_add(e.yplusx, y, x);
		fe_carry(e.yplusx);
		fe_sub(e.yminusx, y, x);
		fe_carry(e.yminusx);
		fe_mul(t, x, y);
		fe_mul(e.xy2d, t, FE_D2);
	}
}

// Computes s times the point of the table for s below 2^255, the range signed_digits requires.
// When s is zero no entry is listed and the result is the identity.
template<int PASSES, int WIDTH>
void point_mul_comb(ExtendedPoint& out, const CombTable<PASSES, WIDTH>& table, const uint8_t* s)
{
	using Table = CombTable<PASSES, WIDTH>;
	int8_t e[Table::DIGITS];
	signed_digits<WIDTH>(e, s);

	// Pass m adds the digits at positions PASSES*j + m from row j; the doublings between passes lift the earlier
	// passes' digits by 2^WIDTH each. The entries are listed first and each is fetched a few additions ahead: a
	// table that is one of many (the view keys a window pays) is read from memory, not from the caches.
	const PrecomputedPoint* q[Table::DIGITS];
	bool negative[Table::DIGITS];
	int pass_end[PASSES];
	int n = 0;
	for (int m = PASSES - 1; m >= 0; --m) {
		for (int j = 0; j < Table::ROWS; ++j) {
			// With 2 passes of 6-bit digits, digit 5 = 2 * 2 + 1 comes from row 2 in pass 1: the
			// row supplies 2^24 and the six later doublings the other 2^6.
			const int i = PASSES * j + m;
			if ((i < Table::DIGITS) && e[i]) {
				// Entry 0 is the point itself, so digit -3 uses entry 2, negated. Zero digits have
				// no entry and are skipped.
				q[n] = &table.rows[j][((e[i] > 0) ? e[i] : -e[i]) - 1];
				negative[n] = e[i] < 0;
				++n;
			}
		}
		// A running total: pass m ends here, and pass m - 1 starts at the same index.
		pass_end[m] = n;
	}

	auto prefetch = [](const PrecomputedPoint* p) {
		const char* c = reinterpret_cast<const char*>(p);
		// An entry is three elements of 40 bytes, 120 in all, and can touch three 64-byte cache
		// lines.
		__builtin_prefetch(c);
		__builtin_prefetch(c + 64);
		__builtin_prefetch(c + sizeof(PrecomputedPoint) - 1);
	};
	for (int k = 0; (k < COMB_PREFETCH_AHEAD) && (k < n); ++k) {
		prefetch(q[k]);
	}

	ExtendedPoint h;
	point_identity(h);
	int k = 0;
	for (int m = PASSES - 1; m >= 0; --m) {
		for (; k < pass_end[m]; ++k) {
			if (k + COMB_PREFETCH_AHEAD < n) {
				prefetch(q[k + COMB_PREFETCH_AHEAD]);
			}
			CompletedPoint r;
			ge_add_precomputed(r, h, *q[k], negative[k]);
			ge_to_extended(h, r);
		}
		// Pass 0 has weight 1, so no doublings follow it.
		if (m > 0) {
			double_times(h, h, WIDTH);
		}
	}
	out = h;
}

// The templates are defined in this source file, so a width and pass count used from another one
// must be instantiated here or it will not link.
#define QX_COMB_INSTANCE(P, W) \
	template void comb_tables_build<P, W>(CombTable<P, W>* const*, const ExtendedPoint*, size_t, FieldElement*); \
	template void point_mul_comb<P, W>(ExtendedPoint&, const CombTable<P, W>&, const uint8_t*);
QX_COMB_INSTANCE(1, 4)
QX_COMB_INSTANCE(2, 4)
QX_COMB_INSTANCE(4, 4)
QX_COMB_INSTANCE(8, 4)
QX_COMB_INSTANCE(16, 4)
QX_COMB_INSTANCE(2, 5)
QX_COMB_INSTANCE(2, 6)
QX_COMB_INSTANCE(3, 6)
QX_COMB_INSTANCE(6, 5)
QX_COMB_INSTANCE(8, 5)
QX_COMB_INSTANCE(4, 6)
QX_COMB_INSTANCE(2, 7)
#undef QX_COMB_INSTANCE

namespace {

// G: two passes of 6-bit digits, 43 additions and 6 doublings, 84 KB built once (bench_crypto_bench: about 2 us
// faster than 4-bit digits, whose table is 30 KB).
struct BaseTable
{
	CombTable<2, 6> comb;

	BaseTable()
	{
		static constexpr uint8_t G_BYTES[32] = {
			0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
			0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
		};
		ExtendedPoint g;
		ge_decompress(g, G_BYTES);
		std::vector<FieldElement> scratch(comb_tables_scratch<CombTable<2, 6>>(1));
		// The builder takes an array of table pointers; the address of this one pointer serves as
		// an array of length one.
		CombTable<2, 6>* const out = &comb;
		comb_tables_build(&out, &g, 1, scratch.data());
	}
};

} // namespace

void point_mul_base(ExtendedPoint& out, const uint8_t* s)
{
	// Built by the first call; C++ makes this initialisation thread-safe, and later calls just
	// read the table.
	static const BaseTable table;
	point_mul_comb(out, table.comb, s);
}

void point_mul_table(ProjectivePoint& out, const CachedPoint (&table)[8], const int8_t (&digits)[256])
{
	// Leading zero digits would merely double the identity. If all digits are zero, i ends at -1
	// and the identity is returned.
	int i = 255;
	while ((i >= 0) && !digits[i]) {
		--i;
	}

	ProjectivePoint r;
	point_identity(r);

	CompletedPoint t;
	ExtendedPoint u;
	for (; i >= 0; --i) {
		// One doubling for each digit position, then an addition if the digit is nonzero. The
		// digits for 31 run P, 2P, 4P, 8P, 16P, then 32P - P = 31P.
		ge_double(t, r);
		const int d = digits[i];
		if (d) {
			ge_to_extended(u, t);
			// Digits are odd, so |d| / 2 finds the multiple: -5 picks entry 2, which is 5P, and
			// subtracts it.
			ge_add_cached(t, u, table[(d > 0 ? d : -d) / 2], d < 0);
		}
		ge_to_projective(r, t);
	}

	out = r;
}

// ---------------------------------------------------------------------------------------------------------------
// Point checks

bool point_is_small_order(const ExtendedPoint& p)
{
	// The order of p divides 8 exactly when 8p is the identity, so that is what the comparisons
	// below test.
	ExtendedPoint r;
	point_mul_cofactor(r, p);

	uint8_t x[32], y[32], z[32], tt[32];
	field_to_bytes(x, r.X);
	field_to_bytes(y, r.Y);
	field_to_bytes(z, r.Z);
	field_to_bytes(tt, r.T);

	static constexpr uint8_t zero[32] = {};
	if (memcmp(x, zero, 32) != 0) return false;
	if (memcmp(tt, zero, 32) != 0) return false;
	// In extended form the identity is X = T = 0 with Y = Z for any nonzero Z, so Y is compared
	// with Z, not with 1. The next test excludes all-zero coordinates.
	if (memcmp(y, z, 32) != 0) return false;
	if (memcmp(y, zero, 32) == 0) return false;
	return true;
}

namespace {

struct TorsionConstants
{
	// Curve constants for point_is_torsion_free, computed from d once instead of in each call.
	FieldElement K1, C1, HALF, C3, C4;

	TorsionConstants()
	{
		FieldElement t;

		field_add(t, FE_D, FE_ONE);
		field_neg(K1, t);                 // -(d + 1)

		field_sub(t, FE_ONE, FE_D);
		field_add(t, t, t);
		field_add(C1, t, t);              // 4(1 - d)

		FieldElement two = FE_ZERO;
		two.v[0] = 2;
		field_invert(HALF, two);          // 1/2

		FieldElement m32d, k;
		FieldElement k32 = FE_ZERO;
		k32.v[0] = 32;
		field_neg(k, k32);
		field_mul(m32d, FE_D, k);
		field_sqrt(C3, m32d);             // even root of -32d

		field_sub(t, FE_D, FE_ONE);
		field_add(C4, t, t);              // 2(d - 1)
	}
};

const TorsionConstants& torsion_constants()
{
	static const TorsionConstants c;
	return c;
}

} // namespace

bool point_is_torsion_free(const ExtendedPoint& pt)
{
	const TorsionConstants& C = torsion_constants();

	// A chain of square tests that walks down the 2-isogeny tower: the point lies in the prime-order subgroup
	// exactly when it can be halved three times.
	FieldElement p, s, h, t, one_minus_y, one_plus_y;

	// The formulas read X and Y as affine coordinates and ignore Z, so pt must have Z = 1, as a
	// freshly decoded point has.
	field_sub(one_minus_y, FE_ONE, pt.Y);
	field_add(one_plus_y, FE_ONE, pt.Y);
	field_mul(p, one_minus_y, pt.X);
	field_mul(s, C.K1, one_plus_y);
	field_mul(s, s, pt.X);
	field_mul(s, s, p);
	field_double(h, one_minus_y);

	// Each pass needs s to be a square and then derives s, h and p for the next level. Two passes
	// plus the final test make the three halvings.
	for (int pass = 0; pass < 2; ++pass) {
		field_double(s, s);
		field_double(s, s);
		field_double(h, h);

		FieldElement r;
		if (!field_sqrt(r, s)) {
			return false;
		}

		FieldElement p2, u;
		field_square(p2, p);
		field_mul(t, C.C1, p2);
		field_sub(t, s, t);
		FieldElement rh;
		field_mul(rh, r, h);
		field_sub(t, t, rh);
		field_mul(t, t, C.HALF);

		FieldElement a, w, q;
		// If t is a square, its root is used directly. If not, u still holds a root of 2t or -2t,
		// and the other branch scales w and q by it so that both continue with the same formula.
		if (field_sqrt(u, t)) {
			a = u;
			w = r;
			q = p;
		}
		else {
			// u^2 = 2t or -2t; make it 2t.
			FieldElement u2, m2t;
			field_square(u2, u);
			field_add(m2t, t, t);
			field_neg(m2t, m2t);
			if (field_equal(u2, m2t)) {
				field_mul(u, u, FE_SQRTM1);
			}
			field_mul(a, C.C3, p2);
			field_mul(w, r, u);
			field_mul(q, p, u);
		}

		FieldElement a2, q2, aw;
		field_square(a2, a);
		field_square(q2, q);
		field_mul(q2, C.C4, q2);
		field_mul(aw, a, w);
		field_sub(t, a2, q2);
		field_sub(t, t, aw);
		field_mul(s, t, C.HALF);
		// h and p are replaced at the end, after the old p has served in both branches above.
		h = a;
		p = q;
	}

	// The last level needs just the yes-or-no answer, so no further s, h or p is derived. The
	// factor 4 is itself a square and does not change it.
	field_double(s, s);
	field_double(s, s);
	FieldElement r;
	return field_sqrt(r, s);
}

} // namespace quorix

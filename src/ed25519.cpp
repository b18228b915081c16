#include "ed25519.h"

#include <cstring>

namespace quorix {

// d = -121665/121666, 2d and sqrt(-1) = 2^((p-1)/4), in reduced limbs
const FieldElement FE_ZERO = { { 0 } };
const FieldElement FE_ONE = { { 1 } };
const FieldElement FE_D = { { -10913610, 13857413, -15372611, 6949391, 114729, -8787816, -6275908, -3247719, -18696448, -12055116 } };
const FieldElement FE_D2 = { { -21827239, -5839606, -30745221, 13898782, 229458, 15978800, -12551817, -6495438, 29715968, 9444199 } };
const FieldElement FE_SQRTM1 = { { -32595792, -7943725, 9377950, 3500415, 12389472, -272473, -25146209, -2005654, 326686, 11406482 } };

const uint8_t SCALAR_L[32] = {
	0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

const uint8_t SCALAR_15L[32] = {
	0xe3, 0x6a, 0x67, 0x72, 0x8b, 0xce, 0x13, 0x29, 0x8f, 0x30, 0x82, 0x8c, 0x0b, 0xa4, 0x10, 0x39,
	0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0,
};

namespace {

// Bit widths of the limbs: 26, 25, 26, 25, ...
constexpr int limb_bits(int i) { return (i & 1) ? 25 : 26; }

// Multiplies by 2^n without shifting a negative number.
constexpr int64_t shl(int64_t v, int n) { return v * (static_cast<int64_t>(1) << n); }

// Centred carry chain of a product or square; limbs end up within 26/25 signed bits.
inline void carry_reduce(FieldElement& out, int64_t (&h)[10])
{
	int64_t c;
	c = (h[0] + (1 << 25)) >> 26; h[1] += c; h[0] -= shl(c, 26);
	c = (h[4] + (1 << 25)) >> 26; h[5] += c; h[4] -= shl(c, 26);
	c = (h[1] + (1 << 24)) >> 25; h[2] += c; h[1] -= shl(c, 25);
	c = (h[5] + (1 << 24)) >> 25; h[6] += c; h[5] -= shl(c, 25);
	c = (h[2] + (1 << 25)) >> 26; h[3] += c; h[2] -= shl(c, 26);
	c = (h[6] + (1 << 25)) >> 26; h[7] += c; h[6] -= shl(c, 26);
	c = (h[3] + (1 << 24)) >> 25; h[4] += c; h[3] -= shl(c, 25);
	c = (h[7] + (1 << 24)) >> 25; h[8] += c; h[7] -= shl(c, 25);
	c = (h[4] + (1 << 25)) >> 26; h[5] += c; h[4] -= shl(c, 26);
	c = (h[8] + (1 << 25)) >> 26; h[9] += c; h[8] -= shl(c, 26);
	c = (h[9] + (1 << 24)) >> 25; h[0] += c * 19; h[9] -= shl(c, 25);
	c = (h[0] + (1 << 25)) >> 26; h[1] += c; h[0] -= shl(c, 26);

	for (int i = 0; i < 10; ++i) {
		out.v[i] = static_cast<int32_t>(h[i]);
	}
}

inline void field_mul_inline(FieldElement& out, const FieldElement& f, const FieldElement& g)
{
	int64_t F[10], F2[10], G[10], G19[10];

#pragma GCC unroll 10
	for (int i = 0; i < 10; ++i) {
		F[i] = f.v[i];
		F2[i] = (i & 1) ? 2 * F[i] : F[i];
		G[i] = g.v[i];
		G19[i] = 19 * G[i];
	}

	// Limb product f_i*g_j lands in limb (i+j) mod 10; two odd limbs carry an extra factor 2 (their weights
	// round up twice) and a product past limb 9 wraps through 2^255 = 19.
	int64_t h[10];
#pragma GCC unroll 10
	for (int k = 0; k < 10; ++k) {
		int64_t sum = 0;
#pragma GCC unroll 10
		for (int i = 0; i < 10; ++i) {
			const int j = (k >= i) ? (k - i) : (k + 10 - i);
			const int64_t a = ((i & 1) && (j & 1)) ? F2[i] : F[i];
			const int64_t b = (i + j >= 10) ? G19[j] : G[j];
			sum += a * b;
		}
		h[k] = sum;
	}

	carry_reduce(out, h);
}

inline void field_square_wide(int64_t (&h)[10], const FieldElement& f)
{
	int64_t F[10];
#pragma GCC unroll 10
	for (int i = 0; i < 10; ++i) {
		F[i] = f.v[i];
	}

#pragma GCC unroll 10
	for (int k = 0; k < 10; ++k) {
		h[k] = 0;
	}

#pragma GCC unroll 10
	for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
		for (int j = i; j < 10; ++j) {
			int64_t c = (i == j) ? 1 : 2;
			if ((i & 1) && (j & 1)) c *= 2;
			if (i + j >= 10) c *= 19;
			h[(i + j) % 10] += F[i] * (c * F[j]);
		}
	}
}

inline void field_square_inline(FieldElement& out, const FieldElement& f)
{
	int64_t h[10];
	field_square_wide(h, f);
	carry_reduce(out, h);
}

// 2*f^2 with one carry chain, so the doubling formulas keep ref10's limb bounds.
inline void field_square2(FieldElement& out, const FieldElement& f)
{
	int64_t h[10];
	field_square_wide(h, f);
	for (int i = 0; i < 10; ++i) {
		h[i] += h[i];
	}
	carry_reduce(out, h);
}

inline void fe_add(FieldElement& out, const FieldElement& a, const FieldElement& b)
{
	for (int i = 0; i < 10; ++i) out.v[i] = a.v[i] + b.v[i];
}

inline void fe_sub(FieldElement& out, const FieldElement& a, const FieldElement& b)
{
	for (int i = 0; i < 10; ++i) out.v[i] = a.v[i] - b.v[i];
}

inline void fe_neg(FieldElement& out, const FieldElement& a)
{
	for (int i = 0; i < 10; ++i) out.v[i] = -a.v[i];
}

// Brings any limbs (sums and differences of a few reduced elements) back into reduced form.
inline void fe_reduce(FieldElement& out, const FieldElement& a)
{
	int64_t h[10];
	for (int i = 0; i < 10; ++i) h[i] = a.v[i];
	carry_reduce(out, h);
}

inline void fe_square_times(FieldElement& out, const FieldElement& in, int n)
{
	field_square_inline(out, in);
	for (int i = 1; i < n; ++i) {
		field_square_inline(out, out);
	}
}

} // namespace

void field_add(FieldElement& out, const FieldElement& a, const FieldElement& b) { fe_add(out, a, b); }
void field_sub(FieldElement& out, const FieldElement& a, const FieldElement& b) { fe_sub(out, a, b); }
void field_neg(FieldElement& out, const FieldElement& a) { fe_neg(out, a); }
void field_mul(FieldElement& out, const FieldElement& f, const FieldElement& g) { field_mul_inline(out, f, g); }
void field_square(FieldElement& out, const FieldElement& f) { field_square_inline(out, f); }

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
		if (all_ff && (s[0] >= 0xED)) {
			return -1;
		}
	}

	uint8_t buf[40] = {};
	memcpy(buf, s, 32);
	buf[31] &= 0x7F;

	int64_t h[10];
	int bit = 0;
	for (int i = 0; i < 10; ++i) {
		uint64_t w;
		memcpy(&w, buf + (bit >> 3), 8);
		h[i] = static_cast<int64_t>((w >> (bit & 7)) & ((1ULL << limb_bits(i)) - 1));
		bit += limb_bits(i);
	}
	carry_reduce(out, h);
	return 0;
}

void field_to_bytes(uint8_t* out, const FieldElement& f)
{
	FieldElement r;
	fe_reduce(r, f);

	int64_t h[10];
	for (int i = 0; i < 10; ++i) h[i] = r.v[i];

	// q = floor(value / p) is 0 or 1 (or -1 for a slightly negative value); subtract q*p through 19*q.
	int64_t q = (19 * h[9] + (1 << 24)) >> 25;
	for (int i = 0; i < 10; ++i) {
		q = (h[i] + q) >> limb_bits(i);
	}
	h[0] += 19 * q;

	for (int i = 0; i < 9; ++i) {
		const int64_t c = h[i] >> limb_bits(i);
		h[i + 1] += c;
		h[i] -= shl(c, limb_bits(i));
	}
	h[9] -= shl(h[9] >> 25, 25);

	uint64_t acc = 0;
	int bits = 0, pos = 0;
	for (int i = 0; i < 10; ++i) {
		acc |= static_cast<uint64_t>(h[i]) << bits;
		bits += limb_bits(i);
		while (bits >= 8) {
			out[pos++] = static_cast<uint8_t>(acc);
			acc >>= 8;
			bits -= 8;
		}
	}
	out[pos] = static_cast<uint8_t>(acc);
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
	return s[0] & 1;
}

bool field_equal(const FieldElement& a, const FieldElement& b)
{
	uint8_t s[32], t[32];
	field_to_bytes(s, a);
	field_to_bytes(t, b);
	return memcmp(s, t, 32) == 0;
}

void field_invert(FieldElement& out, const FieldElement& z)
{
	FieldElement t0, t1, t2, t3;

	field_square_inline(t0, z);              // 2
	fe_square_times(t1, t0, 2);              // 8
	field_mul_inline(t1, z, t1);             // 9
	field_mul_inline(t0, t0, t1);            // 11
	field_square_inline(t2, t0);             // 22
	field_mul_inline(t1, t1, t2);            // 2^5 - 1
	fe_square_times(t2, t1, 5);
	field_mul_inline(t1, t2, t1);            // 2^10 - 1
	fe_square_times(t2, t1, 10);
	field_mul_inline(t2, t2, t1);            // 2^20 - 1
	fe_square_times(t3, t2, 20);
	field_mul_inline(t2, t3, t2);            // 2^40 - 1
	fe_square_times(t2, t2, 10);
	field_mul_inline(t1, t2, t1);            // 2^50 - 1
	fe_square_times(t2, t1, 50);
	field_mul_inline(t2, t2, t1);            // 2^100 - 1
	fe_square_times(t3, t2, 100);
	field_mul_inline(t2, t3, t2);            // 2^200 - 1
	fe_square_times(t2, t2, 50);
	field_mul_inline(t1, t2, t1);            // 2^250 - 1
	fe_square_times(t1, t1, 5);              // 2^255 - 32
	field_mul_inline(out, t1, t0);           // 2^255 - 21 = p - 2
}

void field_pow_p58(FieldElement& out, const FieldElement& z)
{
	FieldElement t0, t1, t2;

	field_square_inline(t0, z);              // 2
	fe_square_times(t1, t0, 2);              // 8
	field_mul_inline(t1, z, t1);             // 9
	field_mul_inline(t0, t0, t1);            // 11
	field_square_inline(t0, t0);             // 22
	field_mul_inline(t0, t1, t0);            // 2^5 - 1
	fe_square_times(t1, t0, 5);
	field_mul_inline(t0, t1, t0);            // 2^10 - 1
	fe_square_times(t1, t0, 10);
	field_mul_inline(t1, t1, t0);            // 2^20 - 1
	fe_square_times(t2, t1, 20);
	field_mul_inline(t1, t2, t1);            // 2^40 - 1
	fe_square_times(t1, t1, 10);
	field_mul_inline(t0, t1, t0);            // 2^50 - 1
	fe_square_times(t1, t0, 50);
	field_mul_inline(t1, t1, t0);            // 2^100 - 1
	fe_square_times(t2, t1, 100);
	field_mul_inline(t1, t2, t1);            // 2^200 - 1
	fe_square_times(t1, t1, 50);
	field_mul_inline(t0, t1, t0);            // 2^250 - 1
	fe_square_times(t0, t0, 2);              // 2^252 - 4
	field_mul_inline(out, t0, z);            // 2^252 - 3
}

void field_double(FieldElement& out, const FieldElement& a)
{
	uint8_t s[32];
	FieldElement t;
	field_to_bytes(s, a);
	field_from_bytes(t, s);
	int64_t h[10];
	for (int i = 0; i < 10; ++i) h[i] = 2 * static_cast<int64_t>(t.v[i]);
	carry_reduce(t, h);
	field_to_bytes(s, t);
	field_from_bytes(out, s);
}

bool field_sqrt(FieldElement& out, const FieldElement& a)
{
	// Atkin's method for p = 5 mod 8.
	FieldElement ar, v, beta, i, c, r, t;

	fe_reduce(ar, a);
	fe_add(v, ar, ar);
	field_pow_p58(beta, v);
	field_square_inline(t, beta);
	field_mul_inline(i, v, t);

	FieldElement minus_one;
	fe_neg(minus_one, FE_ONE);
	if (field_equal(i, FE_ONE) || field_equal(i, minus_one)) {
		c = FE_ZERO;
		c.v[0] = 2;
	}
	else {
		fe_sub(c, i, FE_ONE);
	}

	field_mul_inline(r, ar, beta);
	field_mul_inline(r, r, c);
	if (field_is_negative(r)) {
		fe_neg(r, r);
	}
	fe_reduce(out, r);

	field_square_inline(t, out);
	return field_equal(t, a);
}

// ---------------------------------------------------------------------------------------------------------------
// Points

int point_from_bytes(ExtendedPoint& out, const uint8_t* s)
{
	FieldElement y, u, v, v3, x, vxx, check;

	if (field_from_bytes(y, s) != 0) {
		return -1;
	}

	field_square_inline(u, y);
	field_mul_inline(v, u, FE_D);
	fe_sub(u, u, FE_ONE);           // u = y^2 - 1
	fe_add(v, v, FE_ONE);           // v = d*y^2 + 1

	field_square_inline(v3, v);
	field_mul_inline(v3, v3, v);    // v^3
	field_square_inline(x, v3);
	field_mul_inline(x, x, v);
	field_mul_inline(x, x, u);      // u*v^7
	field_pow_p58(x, x);
	field_mul_inline(x, x, v3);
	field_mul_inline(x, x, u);      // u*v^3*(u*v^7)^((p-5)/8)

	field_square_inline(vxx, x);
	field_mul_inline(vxx, vxx, v);
	fe_sub(check, vxx, u);
	if (field_is_nonzero(check)) {
		fe_add(check, vxx, u);
		if (field_is_nonzero(check)) {
			return -1;
		}
		field_mul_inline(x, x, FE_SQRTM1);
	}

	if (field_is_negative(x) != ((s[31] >> 7) != 0)) {
		if (!field_is_nonzero(x)) {
			return -1;
		}
		fe_neg(x, x);
	}

	out.X = x;
	out.Y = y;
	out.Z = FE_ONE;
	field_mul_inline(out.T, x, y);
	return 0;
}

namespace {

inline void encode_point(uint8_t* out, const FieldElement& X, const FieldElement& Y, const FieldElement& Z)
{
	FieldElement recip, x, y;
	field_invert(recip, Z);
	field_mul_inline(x, X, recip);
	field_mul_inline(y, Y, recip);
	field_to_bytes(out, y);
	out[31] ^= static_cast<uint8_t>(field_is_negative(x) << 7);
}

inline void dbl(CompletedPoint& r, const ProjectivePoint& p)
{
	FieldElement t0;
	field_square_inline(r.X, p.X);
	field_square_inline(r.Z, p.Y);
	field_square2(r.T, p.Z);
	fe_add(r.Y, p.X, p.Y);
	field_square_inline(t0, r.Y);
	fe_add(r.Y, r.Z, r.X);
	fe_sub(r.Z, r.Z, r.X);
	fe_sub(r.X, t0, r.Y);
	fe_sub(r.T, r.T, r.Z);
}

inline void add_cached(CompletedPoint& r, const ExtendedPoint& p, const CachedPoint& q)
{
	FieldElement t0;
	fe_add(r.X, p.Y, p.X);
	fe_sub(r.Y, p.Y, p.X);
	field_mul_inline(r.Z, r.X, q.YplusX);
	field_mul_inline(r.Y, r.Y, q.YminusX);
	field_mul_inline(r.T, q.T2d, p.T);
	field_mul_inline(r.X, p.Z, q.Z);
	fe_add(t0, r.X, r.X);
	fe_sub(r.X, r.Z, r.Y);
	fe_add(r.Y, r.Z, r.Y);
	fe_add(r.Z, t0, r.T);
	fe_sub(r.T, t0, r.T);
}

inline void sub_cached(CompletedPoint& r, const ExtendedPoint& p, const CachedPoint& q)
{
	FieldElement t0;
	fe_add(r.X, p.Y, p.X);
	fe_sub(r.Y, p.Y, p.X);
	field_mul_inline(r.Z, r.X, q.YminusX);
	field_mul_inline(r.Y, r.Y, q.YplusX);
	field_mul_inline(r.T, q.T2d, p.T);
	field_mul_inline(r.X, p.Z, q.Z);
	fe_add(t0, r.X, r.X);
	fe_sub(r.X, r.Z, r.Y);
	fe_add(r.Y, r.Z, r.Y);
	fe_sub(r.Z, t0, r.T);
	fe_add(r.T, t0, r.T);
}

inline void add_precomputed(CompletedPoint& r, const ExtendedPoint& p, const PrecomputedPoint& q)
{
	FieldElement t0;
	fe_add(r.X, p.Y, p.X);
	fe_sub(r.Y, p.Y, p.X);
	field_mul_inline(r.Z, r.X, q.yplusx);
	field_mul_inline(r.Y, r.Y, q.yminusx);
	field_mul_inline(r.T, q.xy2d, p.T);
	fe_add(t0, p.Z, p.Z);
	fe_sub(r.X, r.Z, r.Y);
	fe_add(r.Y, r.Z, r.Y);
	fe_add(r.Z, t0, r.T);
	fe_sub(r.T, t0, r.T);
}

inline void to_extended(ExtendedPoint& r, const CompletedPoint& p)
{
	field_mul_inline(r.X, p.X, p.T);
	field_mul_inline(r.Y, p.Y, p.Z);
	field_mul_inline(r.Z, p.Z, p.T);
	field_mul_inline(r.T, p.X, p.Y);
}

inline void to_projective(ProjectivePoint& r, const CompletedPoint& p)
{
	field_mul_inline(r.X, p.X, p.T);
	field_mul_inline(r.Y, p.Y, p.Z);
	field_mul_inline(r.Z, p.Z, p.T);
}

inline void to_cached(CachedPoint& r, const ExtendedPoint& p)
{
	fe_add(r.YplusX, p.Y, p.X);
	fe_sub(r.YminusX, p.Y, p.X);
	r.Z = p.Z;
	field_mul_inline(r.T2d, p.T, FE_D2);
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

void point_double(CompletedPoint& out, const ProjectivePoint& p) { dbl(out, p); }
void point_add_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q) { add_cached(out, p, q); }
void point_sub_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q) { sub_cached(out, p, q); }
void point_add_precomputed(CompletedPoint& out, const ExtendedPoint& p, const PrecomputedPoint& q) { add_precomputed(out, p, q); }
void point_to_cached(CachedPoint& out, const ExtendedPoint& p) { to_cached(out, p); }
void point_completed_to_extended(ExtendedPoint& out, const CompletedPoint& p) { to_extended(out, p); }
void point_completed_to_projective(ProjectivePoint& out, const CompletedPoint& p) { to_projective(out, p); }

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

	to_cached(out[0], p);
	point_extended_to_projective(pp, p);
	dbl(t, pp);
	to_extended(q, t);
	for (int k = 1; k < 8; ++k) {
		add_cached(t, q, out[k - 1]);
		to_extended(u, t);
		to_cached(out[k], u);
	}
}

// ---------------------------------------------------------------------------------------------------------------
// Scalars

void scalar_reduce32(uint8_t* s)
{
	// ref10 reduction: 21-bit limbs, and 2^252 = -(l - 2^252) mod l folded in through the six constants below.
	uint8_t buf[40] = {};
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
	for (int k = 0; k < 12; k += 2) {
		c = (a[k] + (1 << 20)) >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	for (int k = 1; k < 12; k += 2) {
		c = (a[k] + (1 << 20)) >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	fold();
	for (int k = 0; k < 12; ++k) {
		c = a[k] >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}
	fold();
	for (int k = 0; k < 11; ++k) {
		c = a[k] >> 21; a[k + 1] += c; a[k] -= shl(c, 21);
	}

	uint64_t acc = 0;
	int bits = 0, pos = 0;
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

struct BaseTable
{
	PrecomputedPoint rows[32][8];

	BaseTable()
	{
		static constexpr uint8_t G_BYTES[32] = {
			0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
			0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
		};

		ExtendedPoint row_base;
		point_from_bytes(row_base, G_BYTES);

		for (int i = 0; i < 32; ++i) {
			CachedPoint step;
			to_cached(step, row_base);

			ExtendedPoint acc = row_base;
			for (int j = 0; j < 8; ++j) {
				FieldElement recip, x, y, t;
				field_invert(recip, acc.Z);
				field_mul_inline(x, acc.X, recip);
				field_mul_inline(y, acc.Y, recip);

				PrecomputedPoint& e = rows[i][j];
				fe_add(t, y, x);
				fe_reduce(e.yplusx, t);
				fe_sub(t, y, x);
				fe_reduce(e.yminusx, t);
				field_mul_inline(t, x, y);
				field_mul_inline(e.xy2d, t, FE_D2);

				CompletedPoint c;
				add_cached(c, acc, step);
				to_extended(acc, c);
			}

			// Next row: 256 times this one.
			ProjectivePoint p;
			CompletedPoint c;
			point_extended_to_projective(p, row_base);
			for (int k = 0; k < 7; ++k) {
				dbl(c, p);
				to_projective(p, c);
			}
			dbl(c, p);
			to_extended(row_base, c);
		}
	}
};

const BaseTable& base_table()
{
	static const BaseTable table;
	return table;
}

inline void select_base(PrecomputedPoint& out, const BaseTable& table, int row, int e)
{
	if (e > 0) {
		out = table.rows[row][e - 1];
	}
	else {
		const PrecomputedPoint& t = table.rows[row][-e - 1];
		out.yplusx = t.yminusx;
		out.yminusx = t.yplusx;
		fe_neg(out.xy2d, t.xy2d);
	}
}

} // namespace

void point_mul_base(ExtendedPoint& out, const uint8_t* s)
{
	const BaseTable& table = base_table();

	int8_t e[64];
	for (int k = 0; k < 32; ++k) {
		e[2 * k] = static_cast<int8_t>(s[k] & 15);
		e[2 * k + 1] = static_cast<int8_t>(s[k] >> 4);
	}

	int carry = 0;
	for (int i = 0; i < 63; ++i) {
		e[i] = static_cast<int8_t>(e[i] + carry);
		carry = (e[i] + 8) >> 4;
		e[i] = static_cast<int8_t>(e[i] - carry * 16);
	}
	e[63] = static_cast<int8_t>(e[63] + carry);

	ExtendedPoint h;
	point_identity(h);

	CompletedPoint r;
	PrecomputedPoint t;
	for (int i = 1; i < 64; i += 2) {
		if (e[i]) {
			select_base(t, table, i / 2, e[i]);
			add_precomputed(r, h, t);
			to_extended(h, r);
		}
	}

	ProjectivePoint p;
	point_extended_to_projective(p, h);
	dbl(r, p); to_projective(p, r);
	dbl(r, p); to_projective(p, r);
	dbl(r, p); to_projective(p, r);
	dbl(r, p); to_extended(h, r);

	for (int i = 0; i < 64; i += 2) {
		if (e[i]) {
			select_base(t, table, i / 2, e[i]);
			add_precomputed(r, h, t);
			to_extended(h, r);
		}
	}

	out = h;
}

void point_mul_table(ProjectivePoint& out, const CachedPoint (&table)[8], const int8_t (&digits)[256])
{
	int i = 255;
	while ((i >= 0) && !digits[i]) {
		--i;
	}

	ProjectivePoint r;
	point_identity(r);

	CompletedPoint t;
	ExtendedPoint u;
	for (; i >= 0; --i) {
		dbl(t, r);
		const int d = digits[i];
		if (d > 0) {
			to_extended(u, t);
			add_cached(t, u, table[d / 2]);
		}
		else if (d < 0) {
			to_extended(u, t);
			sub_cached(t, u, table[(-d) / 2]);
		}
		to_projective(r, t);
	}

	out = r;
}

// ---------------------------------------------------------------------------------------------------------------
// Point checks

bool point_is_small_order(const ExtendedPoint& p)
{
	ProjectivePoint q;
	CompletedPoint t;
	ExtendedPoint r;

	point_extended_to_projective(q, p);
	dbl(t, q); to_projective(q, t);
	dbl(t, q); to_projective(q, t);
	dbl(t, q); to_extended(r, t);

	uint8_t x[32], y[32], z[32], tt[32];
	field_to_bytes(x, r.X);
	field_to_bytes(y, r.Y);
	field_to_bytes(z, r.Z);
	field_to_bytes(tt, r.T);

	static constexpr uint8_t zero[32] = {};
	if (memcmp(x, zero, 32) != 0) return false;
	if (memcmp(tt, zero, 32) != 0) return false;
	if (memcmp(y, z, 32) != 0) return false;
	if (memcmp(y, zero, 32) == 0) return false;
	return true;
}

namespace {

struct TorsionConstants
{
	FieldElement K1, C1, HALF, C3, C4;

	TorsionConstants()
	{
		FieldElement t;

		fe_add(t, FE_D, FE_ONE);
		fe_neg(t, t);
		fe_reduce(K1, t);                 // -(d + 1)

		fe_sub(t, FE_ONE, FE_D);
		fe_add(t, t, t);
		fe_add(t, t, t);
		fe_reduce(C1, t);                 // 4(1 - d)

		FieldElement two = FE_ZERO;
		two.v[0] = 2;
		field_invert(HALF, two);          // 1/2

		FieldElement m32d;
		FieldElement k = FE_ZERO;
		k.v[0] = -32;
		field_mul_inline(m32d, FE_D, k);
		field_sqrt(C3, m32d);             // even root of -32d

		fe_sub(t, FE_D, FE_ONE);
		fe_add(t, t, t);
		fe_reduce(C4, t);                 // 2(d - 1)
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

	fe_sub(one_minus_y, FE_ONE, pt.Y);
	fe_add(one_plus_y, FE_ONE, pt.Y);
	field_mul_inline(p, one_minus_y, pt.X);
	field_mul_inline(s, C.K1, one_plus_y);
	field_mul_inline(s, s, pt.X);
	field_mul_inline(s, s, p);
	field_double(h, one_minus_y);

	for (int pass = 0; pass < 2; ++pass) {
		field_double(s, s);
		field_double(s, s);
		field_double(h, h);

		FieldElement r;
		if (!field_sqrt(r, s)) {
			return false;
		}

		FieldElement p2, u;
		field_square_inline(p2, p);
		field_mul_inline(t, C.C1, p2);
		fe_sub(t, s, t);
		FieldElement rh;
		field_mul_inline(rh, r, h);
		fe_sub(t, t, rh);
		field_mul_inline(t, t, C.HALF);

		FieldElement a, w, q;
		if (field_sqrt(u, t)) {
			a = u;
			w = r;
			q = p;
		}
		else {
			// u^2 = 2t or -2t; make it 2t.
			FieldElement u2, m2t;
			field_square_inline(u2, u);
			fe_add(m2t, t, t);
			fe_neg(m2t, m2t);
			if (field_equal(u2, m2t)) {
				field_mul_inline(u, u, FE_SQRTM1);
			}
			field_mul_inline(a, C.C3, p2);
			field_mul_inline(w, r, u);
			field_mul_inline(q, p, u);
		}

		FieldElement a2, q2, aw;
		field_square_inline(a2, a);
		field_square_inline(q2, q);
		field_mul_inline(q2, C.C4, q2);
		field_mul_inline(aw, a, w);
		fe_sub(t, a2, q2);
		fe_sub(t, t, aw);
		field_mul_inline(s, t, C.HALF);
		h = a;
		p = q;
	}

	field_double(s, s);
	field_double(s, s);
	FieldElement r;
	return field_sqrt(r, s);
}

} // namespace quorix

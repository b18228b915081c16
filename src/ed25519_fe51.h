// Inline radix-2^51 field and point arithmetic behind ed25519.cpp (key derivations) and ed25519_signature.cpp
// (signature verification), so both hot loops inline the same code. Internal to those two files.
//
// Limb bounds: a product, a square or a carry pass leaves every limb below 2^51 + 2^14 ("carried"). Sums and
// differences of carried limbs stay below 2^54 and may go straight into a product or square, whose 128-bit
// column sums then fold back without overflow.
#pragma once

#include "ed25519.h"

#include <cstring>

#define QX_ED51_INLINE inline __attribute__((always_inline))

namespace quorix {
namespace ed51 {

typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (uint64_t(1) << 51) - 1;

QX_ED51_INLINE void fe_0(FieldElement& h) { h = FieldElement{ { 0, 0, 0, 0, 0 } }; }
QX_ED51_INLINE void fe_1(FieldElement& h) { h = FieldElement{ { 1, 0, 0, 0, 0 } }; }

QX_ED51_INLINE void fe_add(FieldElement& h, const FieldElement& f, const FieldElement& g)
{
	for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// f + 2p - g; g must be carried (limbs below 2^52 - 38, the limbs of 2p).
QX_ED51_INLINE void fe_sub(FieldElement& h, const FieldElement& f, const FieldElement& g)
{
	h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAULL - g.v[0];
	h.v[1] = f.v[1] + 0xFFFFFFFFFFFFEULL - g.v[1];
	h.v[2] = f.v[2] + 0xFFFFFFFFFFFFEULL - g.v[2];
	h.v[3] = f.v[3] + 0xFFFFFFFFFFFFEULL - g.v[3];
	h.v[4] = f.v[4] + 0xFFFFFFFFFFFFEULL - g.v[4];
}

// Any limbs below 2^63 in, carried limbs out.
QX_ED51_INLINE void fe_carry(FieldElement& h)
{
	uint64_t c;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
	c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
	c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
	c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
	c = h.v[4] >> 51; h.v[4] &= MASK51; h.v[0] += c * 19;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
}

// f carried.
QX_ED51_INLINE void fe_neg(FieldElement& h, const FieldElement& f)
{
	FieldElement zero;
	fe_0(zero);
	fe_sub(h, zero, f);
	fe_carry(h);
}

// Folds the 128-bit column sums back into five limbs.
QX_ED51_INLINE void fe_reduce128(FieldElement& h, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4)
{
	uint64_t r0, r1, r2, r3, r4, c;
	r0 = static_cast<uint64_t>(t0) & MASK51; t1 += static_cast<uint64_t>(t0 >> 51);
	r1 = static_cast<uint64_t>(t1) & MASK51; t2 += static_cast<uint64_t>(t1 >> 51);
	r2 = static_cast<uint64_t>(t2) & MASK51; t3 += static_cast<uint64_t>(t2 >> 51);
	r3 = static_cast<uint64_t>(t3) & MASK51; t4 += static_cast<uint64_t>(t3 >> 51);
	r4 = static_cast<uint64_t>(t4) & MASK51; c = static_cast<uint64_t>(t4 >> 51);
	r0 += c * 19;
	c = r0 >> 51; r0 &= MASK51;
	r1 += c;
	h.v[0] = r0; h.v[1] = r1; h.v[2] = r2; h.v[3] = r3; h.v[4] = r4;
}

QX_ED51_INLINE void fe_mul(FieldElement& h, const FieldElement& f, const FieldElement& g)
{
	const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
	const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
	const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;

	const u128 t0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
	const u128 t1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
	const u128 t2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
	const u128 t3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
	const u128 t4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
	fe_reduce128(h, t0, t1, t2, t3, t4);
}

QX_ED51_INLINE void fe_sq(FieldElement& h, const FieldElement& f)
{
	const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
	const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
	const uint64_t f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38;
	const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;

	const u128 t0 = u128(f0) * f0 + u128(f1_38) * f4 + u128(f2_38) * f3;
	const u128 t1 = u128(f0_2) * f1 + u128(f2_38) * f4 + u128(f3_19) * f3;
	const u128 t2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(f3_38) * f4;
	const u128 t3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4_19) * f4;
	const u128 t4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
	fe_reduce128(h, t0, t1, t2, t3, t4);
}

// The low 255 bits of s (bit 255 dropped), not reduced: a value from p to 2^255 - 1 stays as it is.
QX_ED51_INLINE void fe_load(FieldElement& h, const uint8_t* s)
{
	uint64_t w[4];
	memcpy(w, s, 32);
	h.v[0] = w[0] & MASK51;
	h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK51;
	h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK51;
	h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK51;
	h.v[4] = (w[3] >> 12) & MASK51;
}

// 2P for a = -1: X = 2XY, Y = Y^2 + X^2, Z = Y^2 - X^2, T = 2Z^2 - Y^2 + X^2 (completed form). The subtractions
// are ordered so that every subtrahend is a square straight from a multiplication.
QX_ED51_INLINE void ge_double(CompletedPoint& r, const ProjectivePoint& p)
{
	FieldElement xx, yy, zz2, xy2;
	fe_sq(xx, p.X);
	fe_sq(yy, p.Y);
	fe_sq(zz2, p.Z);
	fe_add(zz2, zz2, zz2);
	fe_add(xy2, p.X, p.Y);
	fe_sq(xy2, xy2);

	fe_add(r.Y, yy, xx);
	fe_sub(r.Z, yy, xx);
	fe_sub(r.X, xy2, yy);
	fe_sub(r.X, r.X, xx);
	fe_add(r.T, zz2, xx);
	fe_sub(r.T, r.T, yy);
}

// P + Q, or P - Q when negate is set (-Q swaps Y+X with Y-X and negates the 2d*T term).
QX_ED51_INLINE void ge_add_cached(CompletedPoint& r, const ExtendedPoint& p, const CachedPoint& q, bool negate)
{
	FieldElement a, b, c, d2;
	fe_add(a, p.Y, p.X);
	fe_sub(b, p.Y, p.X);
	fe_mul(a, a, negate ? q.YminusX : q.YplusX);
	fe_mul(b, b, negate ? q.YplusX : q.YminusX);
	fe_mul(c, q.T2d, p.T);
	fe_mul(d2, p.Z, q.Z);
	fe_add(d2, d2, d2);
	fe_sub(r.X, a, b);
	fe_add(r.Y, a, b);
	fe_add(a, d2, c);
	fe_sub(b, d2, c);
	r.Z = negate ? b : a;
	r.T = negate ? a : b;
}

// The same with an affine Q (Z = 1).
QX_ED51_INLINE void ge_add_precomputed(CompletedPoint& r, const ExtendedPoint& p, const PrecomputedPoint& q, bool negate)
{
	FieldElement a, b, c, d2;
	fe_add(a, p.Y, p.X);
	fe_sub(b, p.Y, p.X);
	fe_mul(a, a, negate ? q.yminusx : q.yplusx);
	fe_mul(b, b, negate ? q.yplusx : q.yminusx);
	fe_mul(c, q.xy2d, p.T);
	fe_add(d2, p.Z, p.Z);
	fe_sub(r.X, a, b);
	fe_add(r.Y, a, b);
	fe_add(a, d2, c);
	fe_sub(b, d2, c);
	r.Z = negate ? b : a;
	r.T = negate ? a : b;
}

// p carried.
QX_ED51_INLINE void ge_to_cached(CachedPoint& r, const ExtendedPoint& p)
{
	fe_add(r.YplusX, p.Y, p.X);
	fe_sub(r.YminusX, p.Y, p.X);
	r.Z = p.Z;
	fe_mul(r.T2d, p.T, FE_D2);
}

QX_ED51_INLINE void ge_to_extended(ExtendedPoint& r, const CompletedPoint& p)
{
	fe_mul(r.X, p.X, p.T);
	fe_mul(r.Y, p.Y, p.Z);
	fe_mul(r.Z, p.Z, p.T);
	fe_mul(r.T, p.X, p.Y);
}

QX_ED51_INLINE void ge_to_projective(ProjectivePoint& r, const CompletedPoint& p)
{
	fe_mul(r.X, p.X, p.T);
	fe_mul(r.Y, p.Y, p.Z);
	fe_mul(r.Z, p.Z, p.T);
}

// Decodes y (bit 255 cleared, not required below p) and the sign of x into a carried point with Z = 1. False
// when no x exists. x = 0 with the sign bit set decodes to x = 0: the callers decide whether to accept it.
bool ge_decompress(ExtendedPoint& h, const uint8_t* s);

} // namespace ed51
} // namespace quorix

#include "ed25519_signature.h"
#include "sha512.h"

#include <cstring>

namespace quorix {

namespace {

typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (uint64_t(1) << 51) - 1;

// Field element mod p = 2^255 - 19: five limbs of radix 2^51. After a multiplication or a carry pass every limb
// is below 2^51 + 2^13; sums and differences of such limbs (below 2^54) may go straight into a multiplication.
struct FieldElement51
{
	uint64_t v[5];
};

// (X:Y:Z), x = X/Z, y = Y/Z
struct ProjectivePoint51
{
	FieldElement51 X, Y, Z;
};

// (X:Y:Z:T), additionally T = XY/Z
struct ExtendedPoint51
{
	FieldElement51 X, Y, Z, T;
};

// x = X/Z, y = Y/T
struct CompletedPoint51
{
	FieldElement51 X, Y, Z, T;
};

struct CachedPoint51
{
	FieldElement51 YplusX, YminusX, Z, T2d;
};

struct PrecomputedPoint51
{
	FieldElement51 yplusx, yminusx, xy2d;
};

constexpr FieldElement51 fe_d = { { 0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL, 0x52036cee2b6ffULL } };
constexpr FieldElement51 fe_d2 = { { 0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL, 0x2406d9dc56dffULL } };
constexpr FieldElement51 fe_sqrtm1 = { { 0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL, 0x2b8324804fc1dULL } };

// B, 3B, 5B, ..., 15B as (y+x, y-x, 2d*x*y).
constexpr PrecomputedPoint51 base_odd_multiples[8] = {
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

#define QX_INLINE static inline __attribute__((always_inline))

QX_INLINE void fe_0(FieldElement51& h) { h = FieldElement51{ { 0, 0, 0, 0, 0 } }; }
QX_INLINE void fe_1(FieldElement51& h) { h = FieldElement51{ { 1, 0, 0, 0, 0 } }; }

QX_INLINE void fe_add(FieldElement51& h, const FieldElement51& f, const FieldElement51& g)
{
	for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// f + 2p - g; g must come from a multiplication or a carry pass (limbs below 2^52 - 38).
QX_INLINE void fe_sub(FieldElement51& h, const FieldElement51& f, const FieldElement51& g)
{
	h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAULL - g.v[0];
	h.v[1] = f.v[1] + 0xFFFFFFFFFFFFEULL - g.v[1];
	h.v[2] = f.v[2] + 0xFFFFFFFFFFFFEULL - g.v[2];
	h.v[3] = f.v[3] + 0xFFFFFFFFFFFFEULL - g.v[3];
	h.v[4] = f.v[4] + 0xFFFFFFFFFFFFEULL - g.v[4];
}

QX_INLINE void fe_carry(FieldElement51& h)
{
	uint64_t c;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
	c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
	c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
	c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
	c = h.v[4] >> 51; h.v[4] &= MASK51; h.v[0] += c * 19;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
}

QX_INLINE void fe_neg(FieldElement51& h, const FieldElement51& f)
{
	FieldElement51 zero;
	fe_0(zero);
	fe_sub(h, zero, f);
	fe_carry(h);
}

// Folds the 128-bit column sums back into five limbs.
QX_INLINE void fe_reduce128(FieldElement51& h, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4)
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

QX_INLINE void field51_mul(FieldElement51& h, const FieldElement51& f, const FieldElement51& g)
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

QX_INLINE void fe_sq(FieldElement51& h, const FieldElement51& f)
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

static void fe_sq_n(FieldElement51& h, const FieldElement51& f, int n)
{
	fe_sq(h, f);
	for (int i = 1; i < n; ++i) {
		fe_sq(h, h);
	}
}

// Sets z_250_0 = z^(2^250 - 1) and z11 = z^11: the common start of inversion and of the square-root power.
static void fe_pow_2_250_1(FieldElement51& z_250_0, FieldElement51& z11, const FieldElement51& z)
{
	FieldElement51 z2, z9, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
	fe_sq(z2, z);                    // 2
	fe_sq_n(t, z2, 2);               // 8
	field51_mul(z9, t, z);           // 9
	field51_mul(z11, z9, z2);        // 11
	fe_sq(t, z11);                   // 22
	field51_mul(z_5_0, t, z9);       // 2^5 - 1
	fe_sq_n(t, z_5_0, 5);
	field51_mul(z_10_0, t, z_5_0);   // 2^10 - 1
	fe_sq_n(t, z_10_0, 10);
	field51_mul(z_20_0, t, z_10_0);  // 2^20 - 1
	fe_sq_n(t, z_20_0, 20);
	field51_mul(t, t, z_20_0);       // 2^40 - 1
	fe_sq_n(t, t, 10);
	field51_mul(z_50_0, t, z_10_0);  // 2^50 - 1
	fe_sq_n(t, z_50_0, 50);
	field51_mul(z_100_0, t, z_50_0); // 2^100 - 1
	fe_sq_n(t, z_100_0, 100);
	field51_mul(t, t, z_100_0);      // 2^200 - 1
	fe_sq_n(t, t, 50);
	field51_mul(z_250_0, t, z_50_0); // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21)
static void fe_invert(FieldElement51& out, const FieldElement51& z)
{
	FieldElement51 z_250_0, z11, t;
	fe_pow_2_250_1(z_250_0, z11, z);
	fe_sq_n(t, z_250_0, 5);
	field51_mul(out, t, z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3)
static void fe_pow22523(FieldElement51& out, const FieldElement51& z)
{
	FieldElement51 z_250_0, z11, t;
	fe_pow_2_250_1(z_250_0, z11, z);
	fe_sq_n(t, z_250_0, 2);
	field51_mul(out, t, z);
}

static void field51_from_bytes(FieldElement51& h, const uint8_t* s)
{
	uint64_t w[4];
	memcpy(w, s, 32);
	h.v[0] = w[0] & MASK51;
	h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & MASK51;
	h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & MASK51;
	h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & MASK51;
	h.v[4] = (w[3] >> 12) & MASK51;  // bit 255 dropped
}

// The unique representative in [0, p), little-endian.
static void field51_to_bytes(uint8_t* s, const FieldElement51& f)
{
	FieldElement51 h = f;
	fe_carry(h);  // now below 2^255 + 2^64, so h < 2p

	// q = 1 exactly when h >= p, found by propagating h + 19 through the limbs.
	uint64_t q = (h.v[0] + 19) >> 51;
	q = (h.v[1] + q) >> 51;
	q = (h.v[2] + q) >> 51;
	q = (h.v[3] + q) >> 51;
	q = (h.v[4] + q) >> 51;

	h.v[0] += 19 * q;
	uint64_t c;
	c = h.v[0] >> 51; h.v[0] &= MASK51; h.v[1] += c;
	c = h.v[1] >> 51; h.v[1] &= MASK51; h.v[2] += c;
	c = h.v[2] >> 51; h.v[2] &= MASK51; h.v[3] += c;
	c = h.v[3] >> 51; h.v[3] &= MASK51; h.v[4] += c;
	h.v[4] &= MASK51;  // drops the 2^255 of q * p

	const uint64_t w[4] = {
		h.v[0] | (h.v[1] << 51),
		(h.v[1] >> 13) | (h.v[2] << 38),
		(h.v[2] >> 26) | (h.v[3] << 25),
		(h.v[3] >> 39) | (h.v[4] << 12),
	};
	memcpy(s, w, 32);
}

static bool fe_is_zero(const FieldElement51& f)
{
	uint8_t s[32];
	field51_to_bytes(s, f);
	uint8_t acc = 0;
	for (int i = 0; i < 32; ++i) acc |= s[i];
	return acc == 0;
}

static int fe_is_negative(const FieldElement51& f)
{
	uint8_t s[32];
	field51_to_bytes(s, f);
	return s[0] & 1;
}

// Decodes y (bit 255 cleared, taken mod p) and the sign of x. Returns 0 when no x exists.
static int point51_from_bytes(ExtendedPoint51& h, const uint8_t* s)
{
	FieldElement51 u, v, w, vxx, check;

	field51_from_bytes(h.Y, s);
	fe_1(h.Z);
	fe_sq(u, h.Y);
	field51_mul(v, u, fe_d);
	fe_sub(u, u, h.Z);  // u = y^2 - 1
	fe_add(v, v, h.Z);  // v = d*y^2 + 1
	fe_carry(u);
	fe_carry(v);

	// x = u * (u*v)^((p-5)/8): then v*x^2 = u * (u*v)^((p-1)/4), which is u or -u exactly when u/v is a square.
	field51_mul(w, u, v);
	fe_pow22523(h.X, w);
	field51_mul(h.X, h.X, u);

	fe_sq(vxx, h.X);
	field51_mul(vxx, vxx, v);     // v x^2
	fe_sub(check, vxx, u);
	if (!fe_is_zero(check)) {
		fe_add(check, vxx, u);
		if (!fe_is_zero(check)) {
			return 0;
		}
		field51_mul(h.X, h.X, fe_sqrtm1);
	}

	if (fe_is_negative(h.X) != (s[31] >> 7)) {
		fe_neg(h.X, h.X);
	}
	field51_mul(h.T, h.X, h.Y);
	return 1;
}

QX_INLINE void point51_to_cached(CachedPoint51& r, const ExtendedPoint51& p)
{
	fe_add(r.YplusX, p.Y, p.X);
	fe_sub(r.YminusX, p.Y, p.X);
	r.Z = p.Z;
	field51_mul(r.T2d, p.T, fe_d2);
}

QX_INLINE void point51_completed_to_extended(ExtendedPoint51& r, const CompletedPoint51& p)
{
	field51_mul(r.X, p.X, p.T);
	field51_mul(r.Y, p.Y, p.Z);
	field51_mul(r.Z, p.Z, p.T);
	field51_mul(r.T, p.X, p.Y);
}

QX_INLINE void point51_completed_to_projective(ProjectivePoint51& r, const CompletedPoint51& p)
{
	field51_mul(r.X, p.X, p.T);
	field51_mul(r.Y, p.Y, p.Z);
	field51_mul(r.Z, p.Z, p.T);
}

// 2P for a = -1: X = 2XY, Y = Y^2 + X^2, Z = Y^2 - X^2, T = 2Z^2 - Y^2 + X^2 (completed form). The subtractions
// are ordered so that every subtrahend is a square straight from a multiplication.
QX_INLINE void point51_double(CompletedPoint51& r, const ProjectivePoint51& p)
{
	FieldElement51 xx, yy, zz2, xy2;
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
QX_INLINE void point51_add_cached(CompletedPoint51& r, const ExtendedPoint51& p, const CachedPoint51& q, bool negate = false)
{
	FieldElement51 a, b, c, d2;
	fe_add(a, p.Y, p.X);
	fe_sub(b, p.Y, p.X);
	field51_mul(a, a, negate ? q.YminusX : q.YplusX);
	field51_mul(b, b, negate ? q.YplusX : q.YminusX);
	field51_mul(c, q.T2d, p.T);
	field51_mul(d2, p.Z, q.Z);
	fe_add(d2, d2, d2);
	fe_sub(r.X, a, b);
	fe_add(r.Y, a, b);
	fe_add(a, d2, c);
	fe_sub(b, d2, c);
	r.Z = negate ? b : a;
	r.T = negate ? a : b;
}

QX_INLINE void point51_add_precomputed(CompletedPoint51& r, const ExtendedPoint51& p, const PrecomputedPoint51& q, bool negate)
{
	FieldElement51 a, b, c, d2;
	fe_add(a, p.Y, p.X);
	fe_sub(b, p.Y, p.X);
	field51_mul(a, a, negate ? q.yminusx : q.yplusx);
	field51_mul(b, b, negate ? q.yplusx : q.yminusx);
	field51_mul(c, q.xy2d, p.T);
	fe_add(d2, p.Z, p.Z);
	fe_sub(r.X, a, b);
	fe_add(r.Y, a, b);
	fe_add(a, d2, c);
	fe_sub(b, d2, c);
	r.Z = negate ? b : a;
	r.T = negate ? a : b;
}

// k*P + s*B, variable time (all inputs are public).
static void point51_double_scalar_mul(ProjectivePoint51& r, const uint8_t* k, const ExtendedPoint51& P, const uint8_t* s)
{
	int8_t a[256], b[256];
	verify51::scalar_slide(a, k);
	verify51::scalar_slide(b, s);

	CachedPoint51 M[8];
	CompletedPoint51 t;
	ExtendedPoint51 u, P2;
	point51_to_cached(M[0], P);
	ProjectivePoint51 pp{ P.X, P.Y, P.Z };
	point51_double(t, pp);
	point51_completed_to_extended(P2, t);
	for (int j = 1; j < 8; ++j) {
		point51_add_cached(t, P2, M[j - 1]);
		point51_completed_to_extended(u, t);
		point51_to_cached(M[j], u);
	}

	fe_0(r.X);
	fe_1(r.Y);
	fe_1(r.Z);

	int i = 255;
	while (i >= 0 && a[i] == 0 && b[i] == 0) {
		--i;
	}

	for (; i >= 0; --i) {
		point51_double(t, r);

		if (a[i]) {
			point51_completed_to_extended(u, t);
			const bool neg = a[i] < 0;
			point51_add_cached(t, u, M[(neg ? -a[i] : a[i]) / 2], neg);
		}
		if (b[i]) {
			point51_completed_to_extended(u, t);
			const bool neg = b[i] < 0;
			point51_add_precomputed(t, u, base_odd_multiples[(neg ? -b[i] : b[i]) / 2], neg);
		}

		point51_completed_to_projective(r, t);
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

void scalar_reduce64(uint8_t* s)
{
	// 24 limbs of 21 bits; the top one holds the last 29 bits.
	uint8_t buf[72] = {};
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
			const int64_t c = t[k] >> 21;
			t[k + 1] += c;
			t[k] -= c * (int64_t(1) << 21);
		}
	};

	for (int i = 23; i >= 18; --i) fold(i);  // limbs 6..16 stay below 2^52 in magnitude
	carry(6, 17);
	for (int i = 17; i >= 12; --i) fold(i);  // limbs 0..11 stay below 2^54 in magnitude
	// The value is now L + t[12] * 2^252 with L < 2^252. Fold until t[12] is 0 or 1: at most a few rounds,
	// since each fold shrinks t[12] by a factor near 2^127.
	for (int round = 0; round < 8; ++round) {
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
			borrow = static_cast<uint64_t>(d >> 64) & 1;
		}
	}
	memcpy(s, w, 32);
}

void scalar_slide(int8_t* r, const uint8_t* a)
{
	for (int i = 0; i < 256; ++i) {
		r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
	}

	for (int i = 0; i < 256; ++i) {
		if (!r[i]) continue;
		for (int b = 1; b <= 6 && i + b < 256; ++b) {
			if (!r[i + b]) continue;
			const int m = r[i + b] << b;
			if (r[i] + m <= 15) {
				r[i] = static_cast<int8_t>(r[i] + m);
				r[i + b] = 0;
			}
			else if (r[i] - m >= -15) {
				r[i] = static_cast<int8_t>(r[i] - m);
				for (int j = i + b; j < 256; ++j) {
					if (!r[j]) {
						r[j] = 1;
						break;
					}
					r[j] = 0;
				}
			}
			else {
				break;
			}
		}
	}
}

} // namespace verify51

bool ed25519_verify(const void* message, uint64_t size, const uint8_t* signature, const uint8_t* public_key)
{
	if (signature[63] & 0xE0) {
		return false;
	}

	ExtendedPoint51 A;
	if (!point51_from_bytes(A, public_key)) {
		return false;
	}
	fe_neg(A.X, A.X);
	fe_neg(A.T, A.T);

	if (!scalar_below_l(signature + 32)) {
		return false;
	}

	Sha512Context ctx;
	sha512_init(ctx);
	sha512_update(ctx, signature, 32);
	sha512_update(ctx, public_key, 32);
	sha512_update(ctx, message, size);
	uint8_t k[64];
	sha512_final(ctx, k);
	verify51::scalar_reduce64(k);

	ProjectivePoint51 R;
	point51_double_scalar_mul(R, k, A, signature + 32);

	FieldElement51 zinv, x, y;
	fe_invert(zinv, R.Z);
	field51_mul(x, R.X, zinv);
	field51_mul(y, R.Y, zinv);
	uint8_t enc[32];
	field51_to_bytes(enc, y);
	enc[31] |= static_cast<uint8_t>(fe_is_negative(x) << 7);

	uint8_t diff = 0;
	for (int i = 0; i < 32; ++i) {
		diff |= enc[i] ^ signature[i];
	}
	return diff == 0;
}

} // namespace quorix

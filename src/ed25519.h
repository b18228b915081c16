// edwards25519 arithmetic for key derivations: field elements in five 64-bit limbs (radix 2^51, products in
// 128 bits), the ref10 point forms, encoding and decoding, scalar reduction modulo l, fixed-base and variable-base
// multiplication, and the small-order and prime-order-subgroup tests on decoded points. Signature verification
// (ed25519_signature.h) runs on the same arithmetic.
//
// Nothing here is constant-time: every scalar and point that reaches it is public or derived from public data.
// All routines are pure, reentrant and never allocate (the batched table builder takes its scratch from the caller).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

// Limb i weighs 2^(51 i). The field functions below return limbs below 2^52 and take any limbs below 2^54
// (a value they returned, or the sum of two), except field_add/field_sub/field_neg, which take anything below 2^62.
struct FieldElement
{
	uint64_t v[5];
};

// (X/Z, Y/Z)
struct ProjectivePoint
{
	FieldElement X, Y, Z;
};

// (X/Z, Y/Z) with T/Z = x*y
struct ExtendedPoint
{
	FieldElement X, Y, Z, T;
};

// x = X/Z, y = Y/T: the raw result of an addition or doubling
struct CompletedPoint
{
	FieldElement X, Y, Z, T;
};

// Second operand of a general addition
struct CachedPoint
{
	FieldElement YplusX, YminusX, Z, T2d;
};

// Affine second operand of a mixed addition
struct PrecomputedPoint
{
	FieldElement yplusx, yminusx, xy2d;
};

extern const FieldElement FE_ZERO;
extern const FieldElement FE_ONE;
extern const FieldElement FE_D;
extern const FieldElement FE_D2;
extern const FieldElement FE_SQRTM1;

// l and 15*l as little-endian 32-byte numbers; 15*l is the largest multiple of l below 2^256.
extern const uint8_t SCALAR_L[32];
extern const uint8_t SCALAR_15L[32];

// Field operations; outputs may alias inputs.
int field_from_bytes(FieldElement& out, const uint8_t* s);     // -1 (out untouched) when bits 0..254 >= p
void field_to_bytes(uint8_t* out, const FieldElement& f);      // canonical, bit 255 clear
bool field_is_nonzero(const FieldElement& f);
bool field_is_negative(const FieldElement& f);                  // low bit of the canonical form
bool field_equal(const FieldElement& a, const FieldElement& b); // compared on canonical bytes
void field_add(FieldElement& out, const FieldElement& a, const FieldElement& b);
void field_sub(FieldElement& out, const FieldElement& a, const FieldElement& b);
void field_neg(FieldElement& out, const FieldElement& a);
void field_mul(FieldElement& out, const FieldElement& f, const FieldElement& g);
void field_square(FieldElement& out, const FieldElement& f);
void field_invert(FieldElement& out, const FieldElement& z);
void field_pow_p58(FieldElement& out, const FieldElement& z);  // z^((p-5)/8)
void field_double(FieldElement& out, const FieldElement& a);   // 2a, canonical limbs
bool field_sqrt(FieldElement& out, const FieldElement& a);     // even root; true when a is a square

// Point operations
int point_from_bytes(ExtendedPoint& out, const uint8_t* s);   // 0 or -1; Z = 1 on success
void point_to_bytes(uint8_t* out, const ProjectivePoint& p);
void point_to_bytes(uint8_t* out, const ExtendedPoint& p);
void point_identity(ProjectivePoint& p);
void point_identity(ExtendedPoint& p);
void point_double(CompletedPoint& out, const ProjectivePoint& p);
void point_add_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q);
void point_sub_cached(CompletedPoint& out, const ExtendedPoint& p, const CachedPoint& q);
void point_add_precomputed(CompletedPoint& out, const ExtendedPoint& p, const PrecomputedPoint& q);
void point_to_cached(CachedPoint& out, const ExtendedPoint& p);
void point_completed_to_extended(ExtendedPoint& out, const CompletedPoint& p);
void point_completed_to_projective(ProjectivePoint& out, const CompletedPoint& p);
void point_extended_to_projective(ProjectivePoint& out, const ExtendedPoint& p);
void point_odd_multiples(CachedPoint (&out)[8], const ExtendedPoint& p);
void point_mul_cofactor(ExtendedPoint& out, const ExtendedPoint& p);  // 8P

// Scalars (32 bytes, little-endian)
void scalar_reduce32(uint8_t* s);
bool scalar_is_zero(const uint8_t* s);
// Signed sliding-window digits (0 or odd in -15..15) of a scalar below 2^255: sum of r[i]*2^i.
void scalar_slide(int8_t (&r)[256], const uint8_t* s);
// s*G, s below 2^255, from a table of multiples of G built on first use.
void point_mul_base(ExtendedPoint& out, const uint8_t* s);

// Multiples of one point P for multiplying it by many scalars, signed digits of WIDTH bits (radix 2^WIDTH):
// row j holds k * 2^(WIDTH*PASSES*j) * P for k = 1..2^(WIDTH-1) in affine form. A multiplication costs one mixed
// addition per digit (256 / WIDTH) and WIDTH * (PASSES - 1) doublings; the table takes DIGITS / PASSES rows of
// 2^(WIDTH-1) * 120 bytes. Fewer passes: faster, larger; wider digits: fewer additions, larger.
template<int PASSES, int WIDTH = 4>
struct CombTable
{
	static_assert((PASSES > 0) && (WIDTH >= 2) && (WIDTH <= 7), "a comb needs passes and digits of 2..7 bits");
	// Enough digits for 256 bits, so the top one (with the carry of a scalar below 2^255) stays in range.
	static constexpr int DIGITS = (256 + WIDTH - 1) / WIDTH;
	static constexpr int ROWS = (DIGITS + PASSES - 1) / PASSES;
	static constexpr int ENTRIES = 1 << (WIDTH - 1);
	PrecomputedPoint rows[ROWS][ENTRIES];
};

// Scratch field elements comb_tables_build needs for n tables.
template<typename Table>
constexpr size_t comb_tables_scratch(size_t n) { return n * Table::ROWS * Table::ENTRIES; }

// *out[i] = the table of points[i], i < n, with one field inversion for all of them.
template<int PASSES, int WIDTH>
void comb_tables_build(CombTable<PASSES, WIDTH>* const* out, const ExtendedPoint* points, size_t n, FieldElement* scratch);

// s*P from P's table, s below 2^255.
template<int PASSES, int WIDTH>
void point_mul_comb(ExtendedPoint& out, const CombTable<PASSES, WIDTH>& table, const uint8_t* s);
// sum of digits[i]*2^i*P from P's odd-multiples table (point_odd_multiples) and sliding-window digits.
void point_mul_table(ProjectivePoint& out, const CachedPoint (&table)[8], const int8_t (&digits)[256]);

// 8*P is the identity (the eight points of order dividing 8)
bool point_is_small_order(const ExtendedPoint& p);
// In the prime-order subgroup; needs Z = 1 (straight from point_from_bytes). Also true for x = 0.
bool point_is_torsion_free(const ExtendedPoint& p);

} // namespace quorix

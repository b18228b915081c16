/*
 * Checks the Ed25519 arithmetic from field elements up to scalar multiplication, mostly by
 * computing the same result with libsodium and comparing the 32-byte encodings as hex. Small
 * helpers turn hex, integers and points into byte arrays, and a seeded generator supplies scalars
 * and points. In the multiplication tests a point is decoded to extended form, expanded into a
 * table, multiplied by a recoded scalar and encoded again. Where libsodium refuses an input, the
 * expected value is put together from parts it accepts, or comes from the sliding-window code.
 */
#include "ed25519.h"
#include "util.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace quorix;

namespace {

using Bytes = std::array<uint8_t, 32>;

// The text must hold at least 64 hex characters. EXPECT is used because ASSERT cannot return from
// a function with a result, so after a bad string the test goes on with whatever b holds.
Bytes from_hex32(const char* text)
{
	Bytes b{};
	EXPECT_TRUE(from_hex(text, 64, b.data(), 32)) << text;
	return b;
}

std::string hex(const uint8_t* b) { return to_hex(b, 32); }

// Builds the magnitude in the lowest limb and negates it in the field, so -1 becomes p - 1. The
// value is widened to 64 bits before the minus sign, as negating the smallest int32_t would
// overflow.
FieldElement fe_from_u32(int32_t v)
{
	FieldElement f = FE_ZERO;
	f.v[0] = static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v);
	if (v < 0) field_neg(f, f);
	return f;
}

Bytes fe_bytes(const FieldElement& f)
{
	Bytes b;
	field_to_bytes(b.data(), f);
	return b;
}

Bytes encode(const ExtendedPoint& p)
{
	Bytes b;
	point_to_bytes(b.data(), p);
	return b;
}

Bytes encode(const ProjectivePoint& p)
{
	Bytes b;
	point_to_bytes(b.data(), p);
	return b;
}

// Takes the full route of one addition: b to cached form, the sum in completed form, then back to
// extended form. The result is a separate object, so a caller may assign it over one of its
// inputs.
ExtendedPoint add(const ExtendedPoint& a, const ExtendedPoint& b)
{
	CachedPoint c;
	CompletedPoint r;
	ExtendedPoint out;
	point_to_cached(c, b);
	point_add_cached(r, a, c);
	point_completed_to_extended(out, r);
	return out;
}

// The standard base point: y = 4/5 in little-endian order, with the top bit clear because its x is
// even.
const char* const G_HEX = "5866666666666666666666666666666666666666666666666666666666666666";

// The seed is fixed, so a failure repeats on the next run. Each test makes its own generator and
// so starts from the beginning of the same sequence.
struct Rng
{
	std::mt19937_64 gen{ 0x5eed2551 };
	void fill(uint8_t* p, size_t n)
	{
		for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(gen());
	}
	// Reduces 64 random bytes modulo l, which leaves almost no bias. The result is below l, and
	// zero is possible but far too unlikely to matter to the callers that need a nonzero scalar.
	Bytes scalar()
	{
		uint8_t wide[64];
		fill(wide, 64);
		Bytes s;
		crypto_core_ed25519_scalar_reduce(s.data(), wide);
		return s;
	}
};

// Sum of r[i]*2^i as 256 bits (little-endian); false if it does not fit.
bool digits_value(const int8_t (&r)[256], Bytes& out)
{
	// Ten entries more than there are digits, so carries out of bit 255 are kept and can be tested
	// afterwards.
	int v[266] = {};
	for (int i = 0; i < 256; ++i) v[i] = r[i];
	for (int i = 0; i < 265; ++i) {
		// Division rounding down, so the remainder left in v[i] is 0 or 1 even for negative
		// digits; plain / would leave -1. With r[0] = -1 and r[4] = 1, the -1 becomes 1 and
		// carries -1 through bits 1 to 3 until it cancels the 1 in bit 4: bits 1111, which is 16 -
		// 1 = 15.
		const int c = (v[i] >= 0) ? (v[i] / 2) : -((1 - v[i]) / 2);
		v[i] -= c * 2;
		v[i + 1] += c;
	}
	// A negative sum carries -1 all the way up to this entry, so it is refused here as well as a
	// sum that is far too large.
	if (v[265] != 0) return false;
	for (int i = 256; i < 265; ++i) if (v[i] != 0) return false;
	out.fill(0);
	for (int i = 0; i < 256; ++i) out[i >> 3] |= static_cast<uint8_t>(v[i] << (i & 7));
	return true;
}

// Residue modulo l of a 32-byte number (libsodium).
Bytes reduce(const Bytes& s)
{
	// libsodium's reduction reads 64 bytes, so the number is extended with zeros.
	uint8_t wide[64] = {};
	memcpy(wide, s.data(), 32);
	Bytes r;
	crypto_core_ed25519_scalar_reduce(r.data(), wide);
	return r;
}

bool is_zero(const Bytes& b)
{
	return b == Bytes{};
}

// The point (0, 1): y = 1 and a clear sign bit.
const char* const IDENTITY_HEX = "0100000000000000000000000000000000000000000000000000000000000000";

// Scalars below 2^255 that reach the corners of the recodings: 0, 1, l - 1, l, l + 1, carries through every
// radix-16 digit (all nibbles 8), no carries (all 7), single high bits and 2^255 - 1.
std::vector<Bytes> edge_scalars()
{
	std::vector<Bytes> out;
	auto small = [&out](uint8_t v) {
		Bytes b{};
		b[0] = v;
		out.push_back(b);
	};
	for (uint8_t v : { 0, 1, 2, 7, 8, 15, 16, 17, 31, 32 }) small(v);

	Bytes l;
	memcpy(l.data(), SCALAR_L, 32);
	out.push_back(l);
	// The low byte of l is 0xED, so adding or subtracting 1 gives 0xEE or 0xEC and needs no carry
	// or borrow into the next byte.
	for (int delta : { -1, 1 }) {
		Bytes v = l;
		v[0] = static_cast<uint8_t>(v[0] + delta);
		out.push_back(v);
	}

	Bytes b;
	b.fill(0x88);
	// The top byte is 0x78 and not 0x88 because bit 255 has to stay clear.
	b[31] = 0x78;
	out.push_back(b);
	b.fill(0x77);
	out.push_back(b);
	b.fill(0xFF);
	b[31] = 0x7F;
	out.push_back(b);
	// Nibbles alternate between 0 and 15, so a digit that must carry sits next to one that only
	// receives a carry.
	b.fill(0xF0);
	b[31] = 0x70;
	out.push_back(b);
	for (int bit : { 128, 252, 253, 254 }) {
		Bytes v{};
		// Bit 252 lands in byte 31 as 1 << 4 = 0x10, bit 254 as 0x40.
		v[bit / 8] = static_cast<uint8_t>(1 << (bit % 8));
		out.push_back(v);
	}
	return out;
}

// The eight points of order dividing 8 as libsodium encodes them: T_k = k*T_1, T_1 of order 8.
std::vector<Bytes> torsion_points()
{
	std::vector<Bytes> t(8);
	t[0] = from_hex32(IDENTITY_HEX);
	t[1] = from_hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
	// Each point is the one before plus T_1, so the index is the multiple; the torsion test relies
	// on that to look up s*T. libsodium's addition accepts small-order points, unlike its
	// multiplication.
	for (int k = 2; k < 8; ++k) {
		EXPECT_EQ(crypto_core_ed25519_add(t[k].data(), t[k - 1].data(), t[1].data()), 0);
	}
	return t;
}

} // namespace

TEST(Ed25519, ConstantsFollowFromTheCurve)
{
	// d * 121666 = -121665
	FieldElement t;
	// d is defined as -121665/121666; multiplying the denominator out checks it without relying on
	// field_invert.
	field_mul(t, FE_D, fe_from_u32(121666));
	FieldElement m = fe_from_u32(-121665);
	EXPECT_TRUE(field_equal(t, m));

	field_add(t, FE_D, FE_D);
	EXPECT_TRUE(field_equal(t, FE_D2));

	field_square(t, FE_SQRTM1);
	EXPECT_TRUE(field_equal(t, fe_from_u32(-1)));

	// 15*l by schoolbook multiplication
	Bytes l15{};
	unsigned carry = 0;
	for (int i = 0; i < 32; ++i) {
		// For the first byte 0xED * 15 = 3555 = 0xDE3, so 0xE3 is stored and 13 carried.
		const unsigned v = SCALAR_L[i] * 15u + carry;
		l15[i] = static_cast<uint8_t>(v);
		carry = v >> 8;
	}
	// l is just above 2^252, so 15*l still fits in 256 bits while 16*l would not.
	EXPECT_EQ(carry, 0u);
	EXPECT_EQ(hex(l15.data()), hex(SCALAR_15L));
}

TEST(Ed25519, FieldDecodingLimits)
{
	// 2^255 - 19 .. 2^255 - 1 with and without bit 255: rejected; 2^255 - 20: accepted.
	for (int low = 0xED; low <= 0xFF; ++low) {
		for (int top : { 0x7F, 0xFF }) {
			uint8_t s[32];
			memset(s, 0xFF, 32);
			s[0] = static_cast<uint8_t>(low);
			s[31] = static_cast<uint8_t>(top);
			// A recognizable value placed beforehand, to show that a refused decoding leaves the
			// output as it was.
			FieldElement f = fe_from_u32(7);
			EXPECT_EQ(field_from_bytes(f, s), -1) << low << " " << top;
			EXPECT_TRUE(field_equal(f, fe_from_u32(7))) << "loaded on failure";
		}
	}
	uint8_t s[32];
	memset(s, 0xFF, 32);
	// 0xEC in the low byte makes p - 1, the largest value that has a canonical encoding.
	s[0] = 0xEC;
	s[31] = 0x7F;
	FieldElement f;
	ASSERT_EQ(field_from_bytes(f, s), 0);
	EXPECT_EQ(hex(fe_bytes(f).data()), hex(s));

	// Round trip of random canonical values, and bit 255 ignored.
	Rng rng;
	for (int i = 0; i < 1000; ++i) {
		uint8_t b[32];
		rng.fill(b, 32);
		b[31] &= 0x7F;
		// With 0x7F on top the number might reach p and be refused; 0x3F keeps it canonical, so
		// each round trip must give back the same bytes.
		if (b[31] == 0x7F) b[31] = 0x3F;
		ASSERT_EQ(field_from_bytes(f, b), 0);
		EXPECT_EQ(hex(fe_bytes(f).data()), hex(b));
		// Setting bit 255 must change nothing: the decoding succeeds and the encoding comes back
		// with the bit clear.
		b[31] |= 0x80;
		ASSERT_EQ(field_from_bytes(f, b), 0);
		b[31] &= 0x7F;
		EXPECT_EQ(hex(fe_bytes(f).data()), hex(b));
	}
}

TEST(Ed25519, FieldSquareRoot)
{
	FieldElement r;
	EXPECT_TRUE(field_sqrt(r, FE_ZERO));
	EXPECT_FALSE(field_is_nonzero(r));

	// 2 is not a square: the written root satisfies r^2 = -4 (= -2a).
	EXPECT_FALSE(field_sqrt(r, fe_from_u32(2)));
	FieldElement r2;
	field_square(r2, r);
	EXPECT_TRUE(field_equal(r2, fe_from_u32(-4)));

	// Squares give their even root back; non-squares give r^2 = +-2a.
	Rng rng;
	int squares = 0;
	for (int i = 0; i < 200; ++i) {
		uint8_t b[32];
		rng.fill(b, 32);
		// Keeps the number below 2^254, hence below p, so the decoding cannot fail and its result
		// need not be checked.
		b[31] &= 0x3F;
		FieldElement a, sq;
		field_from_bytes(a, b);
		field_square(sq, a);
		ASSERT_TRUE(field_sqrt(r, sq));
		EXPECT_FALSE(field_is_negative(r));
		// The root may be a or -a, whichever is even, so the squares are compared and not the
		// roots.
		field_square(r2, r);
		EXPECT_TRUE(field_equal(r2, sq));

		// About half of all field elements are squares, so both outcomes get tested. The wide
		// limits of 50 and 150 out of 200 catch a function that nearly always gives the same
		// answer.
		if (field_sqrt(r, a)) {
			++squares;
			continue;
		}
		FieldElement two_a, m_two_a;
		field_add(two_a, a, a);
		field_neg(m_two_a, two_a);
		field_square(r2, r);
		EXPECT_TRUE(field_equal(r2, two_a) || field_equal(r2, m_two_a));
	}
	EXPECT_GT(squares, 50);
	EXPECT_LT(squares, 150);

	// field_double agrees with addition and is canonical
	uint8_t b[32];
	rng.fill(b, 32);
	b[31] &= 0x7F;
	FieldElement a, d1, d2;
	field_from_bytes(a, b);
	field_double(d1, a);
	field_add(d2, a, a);
	EXPECT_TRUE(field_equal(d1, d2));
}

TEST(Ed25519, FieldInversion)
{
	Rng rng;
	for (int i = 0; i < 100; ++i) {
		uint8_t b[32];
		rng.fill(b, 32);
		b[31] &= 0x3F;
		FieldElement a, inv, prod;
		field_from_bytes(a, b);
		field_invert(inv, a);
		field_mul(prod, a, inv);
		EXPECT_TRUE(field_equal(prod, FE_ONE));
	}
	// Zero has no inverse; the convention checked here is that field_invert writes 0 for it.
	FieldElement z;
	field_invert(z, FE_ZERO);
	EXPECT_FALSE(field_is_nonzero(z));
}

TEST(Ed25519, PointDecodingEdgeCases)
{
	struct Case { const char* hex; bool ok; };
	const Case cases[] = {
		{ "0100000000000000000000000000000000000000000000000000000000000000", true },   // identity
		{ "0100000000000000000000000000000000000000000000000000000000000080", false },  // x = 0 with sign 1
		{ "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false },  // y = p
		{ "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false },  // y = p + 1
		{ "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true },   // y = -1, order 2
		{ "0000000000000000000000000000000000000000000000000000000000000000", true },   // y = 0, order 4
		{ "0200000000000000000000000000000000000000000000000000000000000000", false },  // y = 2: not on the curve
		{ G_HEX, true },
	};
	for (const Case& c : cases) {
		const Bytes b = from_hex32(c.hex);
		ExtendedPoint p;
		// Only success or failure is compared, since the error value itself is not part of the
		// expectation.
		EXPECT_EQ(point_from_bytes(p, b.data()) == 0, c.ok) << c.hex;
		if (c.ok) {
			EXPECT_EQ(hex(encode(p).data()), c.hex);
			// A decoded point has Z = 1, so the extended coordinate T = X*Y/Z must equal the plain
			// product X*Y.
			EXPECT_TRUE(field_equal(p.Z, FE_ONE));
			FieldElement xy;
			field_mul(xy, p.X, p.Y);
			EXPECT_TRUE(field_equal(xy, p.T));
		}
	}

	ExtendedPoint g;
	ASSERT_EQ(point_from_bytes(g, from_hex32(G_HEX).data()), 0);
	EXPECT_FALSE(field_is_negative(g.X));
	// The x of the base point, little-endian; its first byte 0x1a is even, which agrees with the
	// sign test above.
	EXPECT_EQ(hex(fe_bytes(g.X).data()), "1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921");
}

TEST(Ed25519, FixedBaseMultiplication)
{
	Bytes one{};
	one[0] = 1;
	ExtendedPoint p;
	point_mul_base(p, one.data());
	EXPECT_EQ(hex(encode(p).data()), G_HEX);

	Bytes lm1;
	memcpy(lm1.data(), SCALAR_L, 32);
	// Subtracting from the low byte alone is enough, as 0xED becomes 0xEC without a borrow. Since
	// l*G is the identity, (l - 1)*G is -G.
	lm1[0] -= 1;
	point_mul_base(p, lm1.data());
	Bytes minus_g = from_hex32(G_HEX);
	// Negating a point keeps y and flips the sign of x, so only the top bit of the encoding
	// changes: 0x66 becomes 0xE6.
	minus_g[31] |= 0x80;
	EXPECT_EQ(hex(encode(p).data()), hex(minus_g.data()));

	Bytes zero{};
	point_mul_base(p, zero.data());
	EXPECT_EQ(hex(encode(p).data()), "0100000000000000000000000000000000000000000000000000000000000000");

	// libsodium agrees on edge and random scalars (it multiplies by the integer, as we do).
	Rng rng;
	std::vector<Bytes> scalars = edge_scalars();
	for (int i = 0; i < 10000; ++i) scalars.push_back(rng.scalar());
	for (const Bytes& s : scalars) {
		// libsodium reports failure when the product is the identity, as for the scalars 0 and l.
		// Those skip the call and keep the identity set here as the expected value.
		Bytes expected = from_hex32(IDENTITY_HEX);
		if (!is_zero(reduce(s))) {
			ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(expected.data(), s.data()), 0);
		}
		point_mul_base(p, s.data());
		ASSERT_EQ(hex(encode(p).data()), hex(expected.data())) << "scalar " << hex(s.data());
	}
}

TEST(Ed25519, ScalarReduction)
{
	// 2^256 - 1, l, and values around every multiple of l below 2^256 against libsodium.
	std::vector<Bytes> inputs;
	Bytes ff;
	ff.fill(0xFF);
	inputs.push_back(ff);
	for (int k = 0; k <= 15; ++k) {
		for (int delta = -2; delta <= 2; ++delta) {
			// k*l + delta
			Bytes v{};
			// The offset enters as the first carry and may be negative. Masking gives a byte from
			// 0 to 255 and the rest divides exactly by 256: for k = 0 and delta = -1, x = -1 gives
			// byte 0xFF and carry -1 at each step, so the final carry is -1 and the value is
			// skipped.
			int carry = delta;
			for (int i = 0; i < 32; ++i) {
				const int x = SCALAR_L[i] * k + carry;
				v[i] = static_cast<uint8_t>(x & 0xFF);
				carry = (x - (x & 0xFF)) / 256;
			}
			if (carry != 0) continue;  // out of range (wrapped)
			inputs.push_back(v);
		}
	}
	for (int k = 0; k < 16; ++k) {
		Bytes v{};
		// Multiples of 2^252 lie slightly below the same multiples of l, so a quotient guessed
		// from the top four bits alone would be one too large for k > 0.
		v[31] = static_cast<uint8_t>(k << 4);
		inputs.push_back(v);
		v[0] = 1;
		inputs.push_back(v);
	}
	Rng rng;
	for (int i = 0; i < 10000; ++i) {
		Bytes v;
		rng.fill(v.data(), 32);
		inputs.push_back(v);
	}

	for (const Bytes& in : inputs) {
		uint8_t wide[64] = {};
		memcpy(wide, in.data(), 32);
		Bytes expected;
		crypto_core_ed25519_scalar_reduce(expected.data(), wide);
		// The reduction works in place, so it gets a copy and the input remains for the failure
		// message.
		Bytes r = in;
		scalar_reduce32(r.data());
		ASSERT_EQ(hex(r.data()), hex(expected.data())) << "input " << hex(in.data());
	}

	Bytes l;
	memcpy(l.data(), SCALAR_L, 32);
	scalar_reduce32(l.data());
	EXPECT_TRUE(scalar_is_zero(l.data()));
}

TEST(Ed25519, SlidingWindowRecoding)
{
	Rng rng;
	std::vector<Bytes> scalars;
	Bytes lm1;
	memcpy(lm1.data(), SCALAR_L, 32);
	lm1[0] -= 1;
	scalars.push_back(lm1);
	// 2^255 - 1, a run of 255 one bits, gives a carry the longest way to travel.
	Bytes top;
	top.fill(0xFF);
	top[31] = 0x7F;
	scalars.push_back(top);
	for (int i = 0; i < 1000; ++i) scalars.push_back(rng.scalar());

	for (const Bytes& s : scalars) {
		int8_t r[256];
		scalar_slide(r, s.data());
		for (int i = 0; i < 256; ++i) {
			// A digit is zero or odd and within 15 because the table holds just eight entries, P,
			// 3P up to 15P; an even or larger digit would have no entry.
			ASSERT_TRUE(r[i] == 0 || ((r[i] & 1) && r[i] >= -15 && r[i] <= 15)) << "digit " << i << " = " << int(r[i]);
		}
		Bytes v;
		// Adding the digits back up must give the scalar itself, not merely a number equal to it
		// modulo l.
		ASSERT_TRUE(digits_value(r, v));
		ASSERT_EQ(hex(v.data()), hex(s.data()));
	}
}

TEST(Ed25519, VariableBaseMultiplication)
{
	ExtendedPoint g;
	ASSERT_EQ(point_from_bytes(g, from_hex32(G_HEX).data()), 0);
	CachedPoint table[8];
	point_odd_multiples(table, g);

	// With no digit set the loop has nothing to add, and the result must be the exact identity, X
	// = 0 and Z = 1, not just something that encodes like it.
	int8_t digits[256] = {};
	ProjectivePoint r;
	point_mul_table(r, table, digits);
	EXPECT_EQ(hex(encode(r).data()), "0100000000000000000000000000000000000000000000000000000000000000");
	FieldElement z;
	field_sub(z, r.Z, FE_ONE);
	EXPECT_FALSE(field_is_nonzero(r.X));
	EXPECT_FALSE(field_is_nonzero(z));

	digits[0] = 1;
	point_mul_table(r, table, digits);
	EXPECT_EQ(hex(encode(r).data()), G_HEX);

	// Odd multiples are P, 3P, ..., 15P.
	for (int k = 0; k < 8; ++k) {
		Bytes s{};
		s[0] = static_cast<uint8_t>(2 * k + 1);
		ExtendedPoint expected;
		point_mul_base(expected, s.data());
		// T stays unset, because the encoding depends only on X/Z and Y/Z.
		ExtendedPoint e;
		e.Z = table[k].Z;
		// Recover Y and X from Y+X and Y-X.
		FieldElement two_y, two_x, inv2;
		// (Y+X) + (Y-X) = 2Y and (Y+X) - (Y-X) = 2X; multiplying by the inverse of 2 then gives Y
		// and X.
		field_add(two_y, table[k].YplusX, table[k].YminusX);
		field_sub(two_x, table[k].YplusX, table[k].YminusX);
		field_invert(inv2, fe_from_u32(2));
		field_mul(e.Y, two_y, inv2);
		field_mul(e.X, two_x, inv2);
		EXPECT_EQ(hex(encode(e).data()), hex(encode(expected).data())) << k;
	}

	// s*P for random P = k*G against libsodium.
	Rng rng;
	for (int i = 0; i < 10000; ++i) {
		const Bytes k = rng.scalar();
		const Bytes s = rng.scalar();
		Bytes pb;
		// P is made as a multiple of G so that it lies in the prime-order subgroup, the only
		// points libsodium agrees to multiply.
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(pb.data(), k.data()), 0);
		Bytes expected;
		ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(expected.data(), s.data(), pb.data()), 0);

		ExtendedPoint p;
		ASSERT_EQ(point_from_bytes(p, pb.data()), 0);
		// Table and digits are both overwritten in each round; the table belongs to the point and
		// the digits to the scalar.
		point_odd_multiples(table, p);
		scalar_slide(digits, s.data());
		point_mul_table(r, table, digits);
		ASSERT_EQ(hex(encode(r).data()), hex(expected.data())) << "s " << hex(s.data()) << " P " << hex(pb.data());
	}
}

// s*(P + T) = s*P + (s mod 8)*T for P in the prime-order subgroup (or the identity) and T of order dividing 8:
// libsodium computes s*P and the sum, we compute the product of the whole point.
TEST(Ed25519, VariableBaseMultiplicationWithTorsion)
{
	const std::vector<Bytes> torsion = torsion_points();
	Rng rng;
	std::vector<Bytes> scalars = edge_scalars();
	for (int i = 0; i < 200; ++i) scalars.push_back(rng.scalar());

	for (const Bytes& s : scalars) {
		int8_t digits[256];
		// The recoding depends only on the scalar, so one set of digits serves all sixteen points
		// below.
		scalar_slide(digits, s.data());

		for (bool identity : { false, true }) {
			Bytes pb = from_hex32(IDENTITY_HEX);
			if (!identity) {
				const Bytes k = rng.scalar();
				ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(pb.data(), k.data()), 0);
			}
			// Stays the identity when P is the identity or s is a multiple of l, both of which
			// libsodium would refuse.
			Bytes sp = from_hex32(IDENTITY_HEX);
			if (!identity && !is_zero(reduce(s))) {
				ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(sp.data(), s.data(), pb.data()), 0);
			}

			for (int j = 0; j < 8; ++j) {
				Bytes pt, expected;
				ASSERT_EQ(crypto_core_ed25519_add(pt.data(), pb.data(), torsion[j].data()), 0);
				// T_j is j*T_1, so s*T_j is T at index j*s mod 8, and the low three bits of s
				// suffice: s = 7 and j = 3 give 21 mod 8 = 5. The scalar must not be reduced
				// modulo l first: l ends in 0xED, so l*T_1 = T_5 and not the identity.
				ASSERT_EQ(crypto_core_ed25519_add(expected.data(), sp.data(), torsion[(j * (s[0] & 7)) % 8].data()), 0);

				ExtendedPoint p;
				ASSERT_EQ(point_from_bytes(p, pt.data()), 0) << hex(pt.data());
				CachedPoint table[8];
				point_odd_multiples(table, p);
				ProjectivePoint r;
				point_mul_table(r, table, digits);
				ASSERT_EQ(hex(encode(r).data()), hex(expected.data())) << "s " << hex(s.data()) << " P " << hex(pt.data());
			}
		}
	}
}

// s*P from comb tables, for every number of passes, against the sliding-window form: prime-order points, the
// identity, the points of order 8 and a torsioned point, all tables built in one batch (one shared inversion),
// and scalars below 2^255 that reach every digit boundary.
template<int PASSES, int WIDTH>
void check_comb_multiplication(const std::vector<ExtendedPoint>& points, const std::vector<Bytes>& scalars)
{
	SCOPED_TRACE("passes " + std::to_string(PASSES) + ", digits of " + std::to_string(WIDTH) + " bits");
	using Table = CombTable<PASSES, WIDTH>;
	std::vector<Table> tables(points.size());
	std::vector<Table*> out;
	// The pointers stay valid because the vector already has its full size and does not grow
	// again.
	for (auto& t : tables) out.push_back(&t);
	std::vector<FieldElement> scratch(comb_tables_scratch<Table>(points.size()));
	comb_tables_build(out.data(), points.data(), points.size(), scratch.data());

	for (size_t i = 0; i < points.size(); ++i) {
		CachedPoint odd[8];
		// The sliding-window product is the reference here, since libsodium would refuse the
		// torsioned points and the identity.
		point_odd_multiples(odd, points[i]);
		for (const Bytes& s : scalars) {
			int8_t digits[256];
			scalar_slide(digits, s.data());
			ProjectivePoint expected;
			point_mul_table(expected, odd, digits);
			ExtendedPoint r;
			point_mul_comb(r, tables[i], s.data());
			ASSERT_EQ(hex(encode(r).data()), hex(encode(expected).data())) << "point " << i << " s " << hex(s.data());
		}
	}
}

// Carries the two numbers of a table shape as one type, so that a parameter pack can list several
// shapes.
template<int P, int W>
struct Comb
{
	static constexpr int PASSES = P, WIDTH = W;
};

template<typename... Shapes>
void check_comb_shapes(const std::vector<ExtendedPoint>& points, const std::vector<Bytes>& scalars)
{
	(check_comb_multiplication<Shapes::PASSES, Shapes::WIDTH>(points, scalars), ...);
}

TEST(Ed25519, CombMultiplication)
{
	Rng rng;
	std::vector<ExtendedPoint> points;
	// ASSERT leaves only this lambda, so a point that fails to decode is reported and left out of
	// the list while the test goes on.
	auto add_point = [&points](const Bytes& b) {
		ExtendedPoint p;
		ASSERT_EQ(point_from_bytes(p, b.data()), 0) << hex(b.data());
		points.push_back(p);
	};
	for (int i = 0; i < 3; ++i) {
		Bytes pb;
		const Bytes k = rng.scalar();
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(pb.data(), k.data()), 0);
		add_point(pb);
		// One of the random points is also taken with T_3 added, which has order 8 because 3 is
		// odd, giving a point with both a prime-order and a torsion part.
		if (i == 0) {
			Bytes pt;
			ASSERT_EQ(crypto_core_ed25519_add(pt.data(), pb.data(), torsion_points()[3].data()), 0);
			add_point(pt);
		}
	}
	for (const Bytes& t : torsion_points()) add_point(t);

	std::vector<Bytes> scalars = edge_scalars();
	for (int i = 0; i < 40; ++i) scalars.push_back(rng.scalar());
	// Digits at their boundaries for every width: runs of ones and zeros carry in and out of every digit.
	for (uint8_t pattern : { 0x87, 0x78, 0xAA, 0x55, 0xCC, 0x33, 0xE0, 0x1F }) {
		Bytes s;
		s.fill(pattern);
		// Clears bit 255 to keep the scalar below 2^255; 0xAA on top becomes 0x2A.
		s[31] &= 0x7F;
		scalars.push_back(s);
	}

	check_comb_shapes<Comb<1, 4>, Comb<2, 4>, Comb<4, 4>, Comb<8, 4>, Comb<16, 4>, Comb<2, 5>, Comb<6, 5>, Comb<8, 5>,
		Comb<2, 6>, Comb<3, 6>, Comb<4, 6>, Comb<2, 7>>(points, scalars);
}

TEST(Ed25519, SmallOrderPointsAndTorsion)
{
	// The eight points of order dividing 8: multiples of a point of order 8.
	ExtendedPoint t8;
	ASSERT_EQ(point_from_bytes(t8, from_hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a").data()), 0);

	std::vector<ExtendedPoint> torsion;
	ExtendedPoint acc;
	point_identity(acc);
	for (int k = 0; k < 8; ++k) {
		torsion.push_back(acc);
		// acc is k*T_1 when it is stored, and after the eighth addition it must be back at the
		// identity.
		acc = add(acc, t8);
	}
	EXPECT_EQ(hex(encode(acc).data()), "0100000000000000000000000000000000000000000000000000000000000000");

	for (int k = 0; k < 8; ++k) {
		const Bytes b = encode(torsion[k]);
		ExtendedPoint p;
		ASSERT_EQ(point_from_bytes(p, b.data()), 0) << hex(b.data());
		EXPECT_TRUE(point_is_small_order(p)) << k;
		// Only the identity and (0, -1) have x = 0 and pass the subgroup test.
		EXPECT_EQ(point_is_torsion_free(p), (k == 0) || (k == 4)) << k;
		// libsodium calls no small-order point valid, not even the identity, which is why the
		// subgroup test alone cannot match it and the small-order test is needed too.
		EXPECT_EQ(crypto_core_ed25519_is_valid_point(b.data()), 0) << k;
	}

	ExtendedPoint g;
	ASSERT_EQ(point_from_bytes(g, from_hex32(G_HEX).data()), 0);
	EXPECT_FALSE(point_is_small_order(g));
	EXPECT_TRUE(point_is_torsion_free(g));

	// k*G and k*G + T for every torsion point T: our three checks against libsodium's validity test.
	Rng rng;
	for (int i = 0; i < 10000; ++i) {
		const Bytes k = rng.scalar();
		ExtendedPoint kg;
		point_mul_base(kg, k.data());
		const int ti = i % 8;
		const Bytes b = encode(add(kg, torsion[ti]));

		// The same sum made by libsodium, so a mistake in our addition is not taken for one in the
		// checks below.
		Bytes kgb = encode(kg), tb = encode(torsion[ti]), sum;
		ASSERT_EQ(crypto_core_ed25519_add(sum.data(), kgb.data(), tb.data()), 0);
		ASSERT_EQ(hex(sum.data()), hex(b.data()));

		ExtendedPoint p;
		ASSERT_EQ(point_from_bytes(p, b.data()), 0);
		const bool small = point_is_small_order(p);
		const bool free = point_is_torsion_free(p);
		EXPECT_FALSE(small);
		// Only the untouched k*G may pass. T_4 passes the subgroup test by itself, but k*G + T_4
		// must not.
		EXPECT_EQ(free, ti == 0) << "k " << hex(k.data()) << " T " << ti;
		EXPECT_EQ(!small && free, crypto_core_ed25519_is_valid_point(b.data()) == 1);
	}

	// Random byte strings: decoding plus both checks against libsodium.
	for (int i = 0; i < 10000; ++i) {
		Bytes b;
		rng.fill(b.data(), 32);
		ExtendedPoint p;
		// The decoding comes first, so the two checks never read a point that was not filled in.
		// About half of random strings decode and one in eight of those points is in the subgroup,
		// so some 600 of the 10000 should be accepted.
		const bool ok = (point_from_bytes(p, b.data()) == 0) && !point_is_small_order(p) && point_is_torsion_free(p);
		ASSERT_EQ(ok, crypto_core_ed25519_is_valid_point(b.data()) == 1) << hex(b.data());
	}
}

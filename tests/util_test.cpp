#include "util.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace quorix;

namespace {

hash hash_from_words(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3)
{
	hash h;
	const uint64_t w[4] = { w0, w1, w2, w3 };
	memcpy(h.h, w, sizeof(w));
	return h;
}

// Reference: full 384-bit product by schoolbook multiplication of 32-bit limbs.
bool reference_check_pow(const hash& h, const difficulty_type& d)
{
	uint32_t a[8], b[4];
	memcpy(a, h.h, 32);
	b[0] = static_cast<uint32_t>(d.lo); b[1] = static_cast<uint32_t>(d.lo >> 32);
	b[2] = static_cast<uint32_t>(d.hi); b[3] = static_cast<uint32_t>(d.hi >> 32);
	uint64_t r[12] = {};
	for (int i = 0; i < 8; ++i) {
		uint64_t carry = 0;
		for (int j = 0; j < 4; ++j) {
			const uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + r[i + j] + carry;
			r[i + j] = t & 0xFFFFFFFFu;
			carry = t >> 32;
		}
		for (int k = i + 4; carry && k < 12; ++k) {
			const uint64_t t = r[k] + carry;
			r[k] = t & 0xFFFFFFFFu;
			carry = t >> 32;
		}
	}
	for (int k = 8; k < 12; ++k) if (r[k]) return false;
	return true;
}

unsigned __int128 u128(const difficulty_type& d) { return (static_cast<unsigned __int128>(d.hi) << 64) | d.lo; }

} // namespace

TEST(DifficultyType, CheckPowBoundaries)
{
	const hash all_ones = hash_from_words(~0ULL, ~0ULL, ~0ULL, ~0ULL);
	EXPECT_TRUE(difficulty_type(0, 0).check_pow(all_ones));
	EXPECT_TRUE(difficulty_type(1, 0).check_pow(all_ones));
	EXPECT_FALSE(difficulty_type(2, 0).check_pow(all_ones));
	EXPECT_TRUE(difficulty_type(0, 1).check_pow(hash()));

	// (2^256 - 1) / 3 * 3 = 2^256 - 1: passes exactly at the limit, one more fails.
	const uint64_t third = 0x5555555555555555ULL;
	const hash h3 = hash_from_words(third, third, third, third);
	EXPECT_TRUE(difficulty_type(3, 0).check_pow(h3));
	EXPECT_FALSE(difficulty_type(4, 0).check_pow(h3));

	// Top word times lo has no high half, but the carry from the lower words reaches bit 256.
	const hash carry_only = hash_from_words(~0ULL, ~0ULL, ~0ULL, third);
	EXPECT_FALSE(difficulty_type(3, 0).check_pow(carry_only));
	EXPECT_FALSE(reference_check_pow(carry_only, difficulty_type(3, 0)));
}

TEST(DifficultyType, CheckPowMatchesSchoolbookOnRandomValues)
{
	std::mt19937_64 rng(12345);
	for (int i = 0; i < 200000; ++i) {
		// Random shapes: small tops so both outcomes occur often.
		const int shift_h = static_cast<int>(rng() % 64);
		const int shift_d = static_cast<int>(rng() % 128);
		hash h = hash_from_words(rng(), rng(), rng(), rng() >> shift_h);
		unsigned __int128 dv = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		dv >>= shift_d;
		const difficulty_type d(static_cast<uint64_t>(dv), static_cast<uint64_t>(dv >> 64));
		ASSERT_EQ(d.check_pow(h), reference_check_pow(h, d)) << "case " << i;
	}
}

TEST(DifficultyType, DivisionMatchesInt128)
{
	EXPECT_EQ(difficulty_type(5, 0) / difficulty_type(6, 0), difficulty_type(0, 0));
	EXPECT_EQ(difficulty_type(11, 0) / difficulty_type(6, 0), difficulty_type(1, 0));
	EXPECT_EQ(difficulty_type(~0ULL, ~0ULL) / difficulty_type(1, 1), difficulty_type(~0ULL, 0));

	std::mt19937_64 rng(777);
	for (int i = 0; i < 200000; ++i) {
		unsigned __int128 n = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		unsigned __int128 v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		n >>= rng() % 128;
		v >>= rng() % 128;
		if (v == 0) v = 1;
		difficulty_type a(static_cast<uint64_t>(n), static_cast<uint64_t>(n >> 64));
		const difficulty_type b(static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64));
		a /= b;
		ASSERT_TRUE(u128(a) == n / v) << "case " << i;
	}
}

TEST(DifficultyType, ArithmeticWraps)
{
	difficulty_type a(~0ULL, 0);
	a += 1;
	EXPECT_EQ(a, difficulty_type(0, 1));
	a -= difficulty_type(1, 0);
	EXPECT_EQ(a, difficulty_type(~0ULL, 0));
	difficulty_type b(~0ULL, ~0ULL);
	b += 1;
	EXPECT_TRUE(b.empty());
	EXPECT_EQ(difficulty_type(1ULL << 63, 0) * 4, difficulty_type(0, 2));
	EXPECT_DOUBLE_EQ(difficulty_type(0, 1).to_double(), 18446744073709551616.0);
}

TEST(DifficultyType, DecimalReader)
{
	struct Row { const char* text; uint64_t value; int next; };
	const Row rows[] = {
		{ "abc123d", 123, EOF },
		{ "  42", 42, EOF },
		{ "", 0, EOF },
		{ "7 8", 7, '8' },
	};
	for (const Row& r : rows) {
		std::istringstream s(r.text);
		difficulty_type d(99, 99);
		s >> d;
		EXPECT_EQ(d, difficulty_type(r.value, 0)) << r.text;
		EXPECT_EQ(s.peek(), r.next) << r.text;
	}
	std::istringstream big("340282366920938463463374607431768211455");
	difficulty_type d;
	big >> d;
	EXPECT_EQ(d, difficulty_type(~0ULL, ~0ULL));
}

TEST(Varint, ReadsCanonicalEncodingsOnly)
{
	struct Row { std::vector<uint8_t> bytes; bool ok; uint64_t value; size_t used; };
	const Row rows[] = {
		{ { 0x00 }, true, 0, 1 },
		{ { 0x7F }, true, 127, 1 },
		{ { 0x80, 0x01 }, true, 128, 2 },
		{ { 0x80, 0x00 }, false, 0, 0 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 }, true, ~0ULL, 10 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02 }, false, 0, 0 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00 }, false, 0, 0 },
		{ { 0x80 }, false, 0, 0 },
		{ {}, false, 0, 0 },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
		const Row& r = rows[i];
		uint64_t out = 0xDEADBEEF;
		const uint8_t* p = read_varint(r.bytes.data(), r.bytes.data() + r.bytes.size(), out);
		if (r.ok) {
			ASSERT_NE(p, nullptr) << "row " << i;
			EXPECT_EQ(out, r.value) << "row " << i;
			EXPECT_EQ(static_cast<size_t>(p - r.bytes.data()), r.used) << "row " << i;
		}
		else {
			EXPECT_EQ(p, nullptr) << "row " << i;
			EXPECT_EQ(out, 0xDEADBEEFu) << "row " << i;
		}
	}
}

TEST(Varint, WriterRoundTrips)
{
	for (uint64_t v : { 0ULL, 1ULL, 127ULL, 128ULL, 16383ULL, 16384ULL, ~0ULL }) {
		std::vector<uint8_t> buf;
		write_varint(v, buf);
		EXPECT_EQ(buf.size(), varint_size(v));
		uint64_t out;
		ASSERT_EQ(read_varint(buf.data(), buf.data() + buf.size(), out), buf.data() + buf.size());
		EXPECT_EQ(out, v);
	}
}

TEST(Util, EnsureTrailingSlash)
{
	EXPECT_EQ(ensure_trailing_slash(""), "");
	EXPECT_EQ(ensure_trailing_slash("data"), "data/");
	EXPECT_EQ(ensure_trailing_slash("data/"), "data/");
	EXPECT_EQ(ensure_trailing_slash("data\\"), "data\\");
}

TEST(SipHash, PublishedVectorAndKeyForms)
{
	// SipHash-1-3, key 00..0f, empty message.
	const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
	EXPECT_EQ(siphash13(k0, k1, "", 0), 0xabac0158050fc4dcULL);

	hash h;
	for (int i = 0; i < 32; ++i) h.h[i] = static_cast<uint8_t>(i * 7);
	EXPECT_EQ(siphash_hash(h), siphash(h.h, 32));
	EXPECT_EQ(std::hash<hash>()(h), siphash(h.h, 32));
	uint8_t key[72];
	for (int i = 0; i < 72; ++i) key[i] = static_cast<uint8_t>(i);
	EXPECT_EQ(siphash_cache_key(key), siphash(key, 72));
	raw_ip ip;
	ip.data[15] = 1;
	EXPECT_EQ(std::hash<raw_ip>()(ip), siphash(ip.data, 16));
}

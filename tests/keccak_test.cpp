/*
 * Checks the Keccak-256 and one-block SHA3-256 code against outside references and against itself.
 * The parameterized tests run once with the portable permutation and once with the BMI1 one: the
 * fixture forces the choice through the process-wide keccakf_selected and puts the old pointer
 * back afterwards. Digests are compared with a vector file, fixed values, a hand-padded sponge and
 * OpenSSL. The last tests use no fixture, and one of them expects the selection to be the start-up
 * one, so it relies on that restore.
 */
#include "keccak.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorix;

using test::from_hex_vec;

namespace {

const char* const monero_fast_vectors = "/usr/share/monero/testdata/hash/tests-fast.txt";

struct Vector
{
	std::string digest;
	std::vector<uint8_t> input;
};

// "digest input-hex" per line; "x" stands for the empty input.
std::vector<Vector> load_fast_vectors()
{
	std::vector<Vector> out;
	std::ifstream f(monero_fast_vectors);
	std::string digest, input;
	// Extraction skips whitespace, so a truly empty input field would pair the digest with the
	// next line's first word; hence the "x" marker. A trailing digest without input is dropped.
	while (f >> digest >> input) {
		out.push_back({ digest, (input == "x") ? std::vector<uint8_t>() : from_hex_vec(input) });
	}
	return out;
}

// Restores the permutation chosen at start-up when a test that forced one ends.
class KeccakPermutation : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		// Checked before forcing, since BMI1 code must not run on a CPU without it. TearDown still
		// runs after this skip, with m_saved null, and then leaves the selection alone.
		if (GetParam() && !detect_cpu_features().bmi1) {
			GTEST_SKIP() << "this CPU has no BMI1";
		}
		m_saved = keccak_force_permutation(GetParam());
	}
	void TearDown() override
	{
		if (m_saved) {
			keccakf_selected = m_saved;
		}
	}

	keccakf_func m_saved = nullptr;
};

TEST_P(KeccakPermutation, MoneroFastVectors)
{
	const std::vector<Vector> vectors = load_fast_vectors();
	if (vectors.empty()) {
		GTEST_SKIP() << monero_fast_vectors << " not found (Debian package monero-tests)";
	}
	// Guards against a truncated file, where reading stops early and the few remaining vectors
	// would still pass.
	EXPECT_GT(vectors.size(), 300u);
	for (const Vector& v : vectors) {
		EXPECT_EQ(to_hex(keccak_256(v.input.data(), v.input.size())), v.digest) << "input size " << v.input.size();
	}
}

TEST_P(KeccakPermutation, PublishedValues)
{
	// Keccak-256 of the original submission (not FIPS 202 SHA3-256).
	EXPECT_EQ(to_hex(keccak_256(nullptr, 0)), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
	EXPECT_EQ(to_hex(keccak_256("abc", 3)), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");

	// FIPS 202 SHA3-256("abc") through the one-block form.
	uint8_t out[32];
	ASSERT_TRUE(sha3_256_one_block("abc", 3, out));
	EXPECT_EQ(to_hex(out, 32), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST_P(KeccakPermutation, BlockBoundariesPiecewise)
{
	std::mt19937_64 rng(12345);
	// Sizes sit on both sides of one and two 136-byte blocks: 135 leaves a single byte for
	// padding, 136 leaves none.
	for (int size : { 0, 1, 135, 136, 137, 271, 272, 273, 1000 }) {
		std::vector<uint8_t> data(static_cast<size_t>(size));
		for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
		const hash one_shot = keccak_256(data.data(), data.size());

		// Absorb the whole blocks, then finish with keccak() on the rest.
		uint64_t st[25] = {};
		const uint8_t* p = data.data();
		int len = size;
		// Advances p and reduces len in place: for 273 bytes it takes two blocks, moving p by 272
		// and leaving len at 1.
		keccak_absorb(p, len, st);
		EXPECT_EQ(len, size % KECCAK_RATE);
		EXPECT_EQ(p, data.data() + (size - size % KECCAK_RATE));
		keccak(p, len, st);
		hash piecewise;
		memcpy(piecewise.h, st, HASH_SIZE);
		EXPECT_EQ(piecewise, one_shot) << "size " << size;

		// Manual padding as the submission defines it: an exact multiple of the rate gets a padding-only block.
		uint64_t ref[25] = {};
		std::vector<uint8_t> padded(data);
		padded.push_back(0x01);
		while (padded.size() % KECCAK_RATE) padded.push_back(0);
		// OR rather than assignment: at size 135 the 0x01 is itself the last byte, and both bits
		// must survive as 0x81.
		padded.back() |= 0x80;
		for (size_t off = 0; off < padded.size(); off += KECCAK_RATE) {
			// Only the first 17 of the 25 words take input; the other 8 change through the
			// permutation alone.
			for (int i = 0; i < KECCAK_RATE / 8; ++i) {
				uint64_t w;
				memcpy(&w, padded.data() + off + i * 8, 8);
				ref[i] ^= w;
			}
			keccakf(ref);
		}
		EXPECT_EQ(memcmp(ref, one_shot.h, HASH_SIZE), 0) << "size " << size;
		if (size % KECCAK_RATE == KECCAK_RATE - 1) {
			EXPECT_EQ(padded.back(), 0x81);
		}
	}
}

TEST_P(KeccakPermutation, MidstateReuse)
{
	std::vector<uint8_t> msg(300, 0x5a);
	uint64_t mid[25] = {};
	const uint8_t* p = msg.data();
	int len = 200;
	// Just 136 of the 200 bytes enter mid, so each tail below starts at byte 136, not 200. Byte
	// 250 lies beyond the absorbed block, which keeps mid valid for every suffix.
	keccak_absorb(p, len, mid);  // one whole block of the shared 200-byte prefix

	for (uint8_t suffix = 0; suffix < 4; ++suffix) {
		msg[250] = suffix;
		uint64_t st[25];
		memcpy(st, mid, sizeof(st));
		keccak(msg.data() + KECCAK_RATE, static_cast<int>(msg.size()) - KECCAK_RATE, st);
		EXPECT_EQ(memcmp(st, keccak_256(msg.data(), msg.size()).h, HASH_SIZE), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Keccak, KeccakPermutation, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Bmi" : "Portable"; });

TEST(Keccak, PermutationsAgreeOnRandomStates)
{
	if (!detect_cpu_features().bmi1) {
		GTEST_SKIP() << "this CPU has no BMI1";
	}
	std::mt19937_64 rng(7);
	for (int n = 0; n < 200; ++n) {
		uint64_t a[25], b[25];
		// Fills all 25 words and later compares all 200 bytes, so a difference outside the 32
		// digest bytes shows too.
		for (uint64_t& w : a) w = rng();
		memcpy(b, a, sizeof(a));
		keccakf(a);
		keccakf_bmi(b);
		ASSERT_EQ(memcmp(a, b, sizeof(a)), 0);
	}
}

TEST(Keccak, SelectedFromCpuFlags)
{
	EXPECT_EQ(keccakf_selected, detect_cpu_features().bmi1 ? &keccakf_bmi : &keccakf);
}

TEST(Keccak, Sha3OneBlockMatchesOpenSsl)
{
	std::mt19937_64 rng(99);
	for (size_t size : { size_t(0), size_t(48), size_t(135) }) {
		std::vector<uint8_t> data(size);
		for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
		uint8_t ours[32], theirs[32];
		unsigned int n = 0;
		ASSERT_TRUE(sha3_256_one_block(data.data(), size, ours));
		ASSERT_EQ(EVP_Digest(data.data(), size, theirs, &n, EVP_sha3_256(), nullptr), 1);
		EXPECT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << "size " << size;
	}
	uint8_t out[32];
	// One byte more than the longest accepted message: with padding it would need a second block.
	std::vector<uint8_t> too_long(136);
	EXPECT_FALSE(sha3_256_one_block(too_long.data(), too_long.size(), out));
}

} // namespace

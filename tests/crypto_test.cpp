/*
 * Checks the node's Ed25519 and Keccak helpers against answers obtained another way: a table of
 * vectors read from disk, constants written into the tests, and values recomputed with libsodium.
 * Key derivation has two routes to the same product, generate_key_derivation and the comb table
 * wrapped by comb_derivation; the second is used only for scalars that comb_scalar_ok accepts.
 * Scalars and encoded points travel as 32-byte little-endian values, so results are compared byte
 * for byte or as hex. The tests here keep no state between them.
 */
#include "crypto.h"
#include "keccak.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;

using test::H;

namespace {

const char* const MONERO_CRYPTO_VECTORS = "/usr/share/monero/testdata/crypto/tests.txt";

// Canonical scalar: strictly below l.
bool scalar_below_l(const hash& s)
{
	// Little-endian bytes are compared from the most significant one down, and the first
	// difference decides. For l - 1, bytes 31 to 1 match and byte 0 is 0xEC against 0xED, so the
	// answer is true.
	for (int i = 31; i >= 0; --i) {
		if (s.h[i] != SCALAR_L[i]) return s.h[i] < SCALAR_L[i];
	}
	// All bytes equal means s is l itself, which is not canonical.
	return false;
}

hash sodium_reduce(const hash& s)
{
	// libsodium's reduction reads 64 bytes. Zeros in the upper half keep the value that of s, so l
	// gives 0 and l + 1 gives 1.
	uint8_t wide[64] = {};
	memcpy(wide, s.h, 32);
	hash r;
	crypto_core_ed25519_scalar_reduce(r.h, wide);
	return r;
}

const char* const IDENTITY_HEX = "0100000000000000000000000000000000000000000000000000000000000000";

// 8*s*A through the comb table of 8A the key cache keeps for recurring view keys.
bool comb_derivation(const hash& pub, const hash& sec, hash& d)
{
	ExtendedPoint a, a8;
	if (point_from_bytes(a, pub.h) != 0) {
		return false;
	}
	// Multiplying by 8 before the table is built lets the table multiply by sec alone, and it
	// removes any small-order part of the key.
	point_mul_cofactor(a8, a);
	ViewKeyTable table;
	// The builder works on an array of table pointers; this is a batch of one, and the scratch
	// array must be sized for the same count.
	ViewKeyTable* out = &table;
	FieldElement scratch[comb_tables_scratch<ViewKeyTable>(1)];
	comb_tables_build(&out, &a8, 1, scratch);
	ProjectivePoint r;
	key_derivation_point(r, table, sec);
	point_to_bytes(d.h, r);
	return true;
}

// T_k = k*T_1 for a point T_1 of order 8, by libsodium's additions.
std::vector<hash> torsion_points()
{
	std::vector<hash> t(8);
	t[0] = H(IDENTITY_HEX);
	t[1] = H("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
	// Each entry adds T_1 to the one before, so t[2] and t[6] have order 4 and t[4] has order 2.
	// An eighth addition would return to the identity.
	for (int k = 2; k < 8; ++k) {
		// EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
		// function that returns one.
		EXPECT_EQ(crypto_core_ed25519_add(t[k].h, t[k - 1].h, t[1].h), 0);
	}
	return t;
}

} // namespace

// Every line of Monero's own vector file for the operations this node implements.
TEST(Crypto, MoneroTestVectors)
{
	std::ifstream f(MONERO_CRYPTO_VECTORS);
	if (!f) {
		GTEST_SKIP() << MONERO_CRYPTO_VECTORS << " not installed (Debian package monero-tests)";
	}

	std::map<std::string, int> checked;
	std::string line;
	int line_no = 0;
	while (std::getline(f, line)) {
		++line_no;
		std::istringstream in(line);
		std::string op;
		in >> op;
		SCOPED_TRACE(std::to_string(line_no) + ": " + line);

		if (op == "check_key") {
			std::string key, expected;
			in >> key >> expected;
			ExtendedPoint p;
			// Both directions matter: valid encodings must decode and invalid ones must be
			// refused.
			EXPECT_EQ(point_from_bytes(p, H(key).h) == 0, expected == "true");
		}
		else if (op == "secret_key_to_public_key") {
			std::string sec, expected, pub;
			in >> sec >> expected >> pub;
			const hash s = H(sec);
			// Monero refuses non-canonical secret keys; ours are always reduced.
			ASSERT_EQ(scalar_below_l(s), expected == "true");
			if (expected == "true") {
				hash p;
				secret_key_to_public_key(s, p);
				EXPECT_EQ(to_hex(p), pub);
			}
		}
		else if (op == "hash_to_scalar") {
			std::string data, expected;
			in >> data >> expected;
			if (data == "x") data.clear();  // the empty message
			// Two hex digits make one byte. For the empty message this is a zero-length vector,
			// and from_hex must still succeed.
			std::vector<uint8_t> bytes(data.size() / 2);
			ASSERT_TRUE(from_hex(data.data(), data.size(), bytes.data(), bytes.size()));
			uint8_t s[32];
			hash_to_scalar(bytes.data(), bytes.size(), s);
			EXPECT_EQ(to_hex(s, 32), expected);
		}
		else if (op == "generate_key_derivation") {
			std::string pub, sec, expected, derivation;
			in >> pub >> sec >> expected >> derivation;
			hash d;
			EXPECT_EQ(generate_key_derivation(H(pub), H(sec), d), expected == "true");
			if (expected == "true") {
				EXPECT_EQ(to_hex(d), derivation);
			}
			// The same vector goes through the comb table, which must agree on failure as well as
			// on the result.
			if (comb_scalar_ok(H(sec))) {
				hash dc;
				EXPECT_EQ(comb_derivation(H(pub), H(sec), dc), expected == "true");
				if (expected == "true") {
					EXPECT_EQ(to_hex(dc), derivation) << "comb";
				}
				++checked["comb"];
			}
		}
		else if (op == "derive_public_key") {
			std::string derivation, base, expected, result;
			uint64_t index;
			in >> derivation >> index >> base >> expected >> result;
			hash k;
			EXPECT_EQ(derive_public_key(H(derivation), index, H(base), k), expected == "true");
			if (expected == "true") {
				EXPECT_EQ(to_hex(k), result);
			}
		}
		else if (op == "derive_view_tag") {
			std::string derivation, tag;
			uint64_t index;
			in >> derivation >> index >> tag;
			const uint8_t t = derive_view_tag(H(derivation), index);
			EXPECT_EQ(to_hex(&t, 1), tag);
		}
		else {
			// An operation not handled above skips the counter below.
			continue;
		}
		++checked[op];
	}

	// Exact counts keep the test from passing on a truncated file or on lines no branch
	// recognised. The comb count is only a lower bound, since it depends on which scalars
	// comb_scalar_ok accepts.
	EXPECT_EQ(checked["check_key"], 372);
	EXPECT_EQ(checked["secret_key_to_public_key"], 272);
	EXPECT_EQ(checked["hash_to_scalar"], 256);
	EXPECT_EQ(checked["generate_key_derivation"], 272);
	EXPECT_GT(checked["comb"], 200);
	EXPECT_EQ(checked["derive_public_key"], 272);
	EXPECT_EQ(checked["derive_view_tag"], 70);
}

TEST(Crypto, ViewTagHashesTheVarintOfTheIndex)
{
	const hash d = H("0fc47054f355ced4d67de73bfa12e4c78ff19089548fffa7d07a674741860f97");
	struct Case { uint64_t index; std::vector<uint8_t> varint; };
	// Seven bits per byte, lowest first, with the top bit set when more follow: 300 is 2 * 128 +
	// 44, so 0x2C | 0x80 = 0xAC, then 0x02. UINT64_MAX needs nine full groups (63 bits) and a
	// tenth byte for the last bit.
	const Case cases[] = {
		{ 0, { 0x00 } },
		{ 127, { 0x7F } },
		{ 128, { 0x80, 0x01 } },
		{ 300, { 0xAC, 0x02 } },
		{ UINT64_MAX, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 } },
	};
	for (const Case& c : cases) {
		std::vector<uint8_t> msg = { 'v', 'i', 'e', 'w', '_', 't', 'a', 'g' };
		msg.insert(msg.end(), d.h, d.h + 32);
		msg.insert(msg.end(), c.varint.begin(), c.varint.end());
		EXPECT_EQ(derive_view_tag(d, c.index), keccak_256(msg.data(), msg.size()).h[0]) << c.index;
	}
}

TEST(Crypto, DerivationEdgeCases)
{
	const hash pub = H("fdfd97d2ea9f1c25df773ff2c973d885653a3ee643157eb0ae2b6dd98f0b6984");
	hash d;
	// A zero secret is no error: the result is the identity point, encoded as y = 1.
	ASSERT_TRUE(generate_key_derivation(pub, hash(), d));
	EXPECT_EQ(to_hex(d), "0100000000000000000000000000000000000000000000000000000000000000");

	// A small-order key derives to the identity for any secret key.
	const hash sec = H("eb2bd1cf0c5e074f9dbf38ebbc99c316f54e21803048c687a3bb359f7a713b02");
	ASSERT_TRUE(generate_key_derivation(H("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), sec, d));
	EXPECT_EQ(to_hex(d), "0100000000000000000000000000000000000000000000000000000000000000");

	// Not a point: failure, output untouched.
	const hash bad = H("0200000000000000000000000000000000000000000000000000000000000000");
	hash out = H("1111111111111111111111111111111111111111111111111111111111111111");
	EXPECT_FALSE(generate_key_derivation(bad, sec, out));
	EXPECT_FALSE(derive_public_key(d, 0, bad, out));
	EXPECT_EQ(to_hex(out), "1111111111111111111111111111111111111111111111111111111111111111");
}

// Reference: Keccak-256 + libsodium's reduction and base multiplication, retrying on values of 15*l or more.
TEST(Crypto, KeysFromSeedAreUniformAndRetried)
{
	int retried = 0;
	for (uint32_t n = 0; n < 300; ++n) {
		uint8_t seed[20] = {};
		memcpy(seed, &n, 4);
		// Lengths run from 4 to 19 bytes, and n in the first four bytes keeps the seeds distinct.
		const size_t seed_size = 4 + n % 16;

		hash exp_sec, exp_pub;
		// The counter starts at 1 and is appended after the seed, so a retry hashes the same seed
		// with a new suffix.
		for (uint32_t counter = 1;; ++counter) {
			uint8_t buf[40];
			memcpy(buf, seed, seed_size);
			memcpy(buf + seed_size, &counter, 4);
			const hash h = keccak_256(buf, seed_size + 4);
			bool below = false;
			// Equality leaves below false, so 15*l itself is rejected. Below that limit every
			// residue mod l occurs exactly 15 times, which makes the reduced key uniform.
			for (int i = 31; i >= 0; --i) {
				if (h.h[i] != SCALAR_15L[i]) { below = h.h[i] < SCALAR_15L[i]; break; }
			}
			uint8_t wide[64] = {};
			memcpy(wide, h.h, 32);
			crypto_core_ed25519_scalar_reduce(exp_sec.h, wide);
			if (below && !exp_sec.empty()) {
				retried += (counter > 1);
				break;
			}
		}
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(exp_pub.h, exp_sec.h), 0);

		hash pub, sec;
		generate_keys_from_seed(pub, sec, seed, seed_size);
		EXPECT_EQ(sec, exp_sec) << n;
		EXPECT_EQ(pub, exp_pub) << n;
	}
	// About one hash in 16 is at or above 15*l, so some 19 of the 300 seeds should need a retry;
	// zero would mean that path was never exercised.
	EXPECT_GT(retried, 0);
}

TEST(Crypto, TransactionKeysDependOnSeedAndPreviousId)
{
	const hash seed = H("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
	const hash prev1 = H("418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3");
	hash prev2 = prev1;
	prev2.h[0] ^= 1;

	hash pub1, sec1, pub1b, sec1b, pub2, sec2;
	generate_tx_keys(pub1, sec1, seed, prev1);
	generate_tx_keys(pub1b, sec1b, seed, prev1);
	generate_tx_keys(pub2, sec2, seed, prev2);
	EXPECT_EQ(pub1, pub1b);
	EXPECT_EQ(sec1, sec1b);
	EXPECT_NE(sec1, sec2);

	// The seed message is the 13-character prefix without its terminator, the 32-byte seed at
	// offset 13 and the previous id at offset 45: 77 bytes.
	std::vector<uint8_t> msg(13 + 64);
	memcpy(msg.data(), "tx_secret_key", 13);
	memcpy(msg.data() + 13, seed.h, 32);
	memcpy(msg.data() + 45, prev1.h, 32);
	hash pub, sec;
	generate_keys_from_seed(pub, sec, msg.data(), msg.size());
	EXPECT_EQ(pub, pub1);
	EXPECT_EQ(sec, sec1);
}

// 8*s*(P + T) = (8s mod l)*P for P in the prime-order subgroup and T of order dividing 8, and
// Hs(d || i)*G + (P + T): both against libsodium, with edge secret keys (0, 1, l - 1, l, 2^255 - 1).
TEST(Crypto, DerivationsAgreeWithLibsodiumOnTorsionedKeys)
{
	const std::vector<hash> torsion = torsion_points();
	const hash identity = H(IDENTITY_HEX);

	std::vector<hash> secrets(2);
	secrets[1].h[0] = 1;
	hash l;
	memcpy(l.h, SCALAR_L, 32);
	secrets.push_back(l);
	// The lowest byte of l is 0xED, so subtracting 1 needs no borrow.
	l.h[0] -= 1;
	secrets.push_back(l);
	hash top;
	memset(top.h, 0xFF, 32);
	top.h[31] = 0x7F;
	secrets.push_back(top);
	for (int i = 0; i < 40; ++i) {
		hash s;
		crypto_core_ed25519_scalar_random(s.h);
		secrets.push_back(s);
	}

	hash eight;
	eight.h[0] = 8;
	for (size_t i = 0; i < secrets.size(); ++i) {
		const hash& sec = secrets[i];
		SCOPED_TRACE("secret " + to_hex(sec));
		uint8_t k[32];
		crypto_core_ed25519_scalar_random(k);
		hash p;
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.h, k), 0);

		hash s8;
		crypto_core_ed25519_scalar_mul(s8.h, sodium_reduce(sec).h, eight.h);
		hash expected = identity;
		// libsodium reports failure when the product is the identity, so a zero scalar (from
		// secrets 0 and l) keeps the identity set above.
		if (!s8.empty()) {
			ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(expected.h, s8.h, p.h), 0);
		}

		for (int j = 0; j < 8; ++j) {
			hash pt, d;
			ASSERT_EQ(crypto_core_ed25519_add(pt.h, p.h, torsion[j].h), 0);
			ASSERT_TRUE(generate_key_derivation(pt, sec, d));
			EXPECT_EQ(d, expected) << "T" << j;
			hash dt;
			ASSERT_TRUE(generate_key_derivation(torsion[j], sec, dt));
			EXPECT_EQ(dt, identity) << "T" << j;
			if (comb_scalar_ok(sec)) {
				hash dc;
				ASSERT_TRUE(comb_derivation(pt, sec, dc));
				EXPECT_EQ(dc, expected) << "comb, T" << j;
				ASSERT_TRUE(comb_derivation(torsion[j], sec, dc));
				EXPECT_EQ(dc, identity) << "comb, T" << j;
			}

			// The last torsion point takes the longest varint, ten bytes, which sets the buffer
			// size. The other indices run from 0 to 358 and cross the one-byte limit at 127.
			const uint64_t index = (j == 7) ? UINT64_MAX : i * 8 + j;
			uint8_t buf[HASH_SIZE + 10];
			memcpy(buf, d.h, HASH_SIZE);
			const size_t n = HASH_SIZE + write_varint(index, buf + HASH_SIZE);
			const hash hs = sodium_reduce(keccak_256(buf, n));
			hash hg, expected_key, key;
			ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(hg.h, hs.h), 0);
			ASSERT_EQ(crypto_core_ed25519_add(expected_key.h, hg.h, pt.h), 0);
			// Nothing is multiplied by 8 here, so the small-order part of pt must survive in the
			// derived key.
			ASSERT_TRUE(derive_public_key(d, index, pt, key));
			EXPECT_EQ(key, expected_key) << "T" << j << " index " << index;
		}
	}
}

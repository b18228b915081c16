#include "ed25519_signature.h"
#include "util.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

using namespace quorix;

using test::from_hex_vec;

namespace {

struct RfcVector
{
	const char* name;
	const char* secret;
	const char* public_key;
	std::string message;
	const char* signature;
};

// RFC 8032 section 7.1, TEST 1, 2, 3 and 1024 (a 1023-byte message).
const std::string message_1024 =
	"08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
	"79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
	"1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
	"06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
	"aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
	"d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
	"88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
	"07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
	"ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
	"51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
	"ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
	"d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
	"88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
	"6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
	"0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
	"b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0"
	;

const RfcVector rfc_vectors[] = {
	{ "TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
	  "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
	  "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b" },
	{ "TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
	  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
	  "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00" },
	{ "TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
	  "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
	  "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a" },
	{ "TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
	  "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", message_1024,
	  "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03" },
};

// l, little-endian.
const std::vector<uint8_t> group_order = from_hex_vec("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

class Signature : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

	std::mt19937_64 m_rng{ 2024 };

	void fill(uint8_t* p, size_t n)
	{
		for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(m_rng());
	}

	// A random scalar below l.
	void random_scalar(uint8_t* s)
	{
		uint8_t wide[64];
		fill(wide, sizeof(wide));
		crypto_core_ed25519_scalar_reduce(s, wide);
	}

	// k = SHA-512(R || A || M) mod l, as both signer and verifier compute it.
	static void challenge(uint8_t* k, const uint8_t* R, const uint8_t* A, const std::vector<uint8_t>& msg)
	{
		std::vector<uint8_t> buf(R, R + 32);
		buf.insert(buf.end(), A, A + 32);
		buf.insert(buf.end(), msg.begin(), msg.end());
		uint8_t h[64];
		crypto_hash_sha512(h, buf.data(), buf.size());
		crypto_core_ed25519_scalar_reduce(k, h);
	}
};

bool verify(const std::vector<uint8_t>& msg, const uint8_t* sig, const uint8_t* pk)
{
	return ed25519_verify(msg.data(), msg.size(), sig, pk);
}

TEST_F(Signature, RfcVectorsAndBitFlips)
{
	for (const RfcVector& v : rfc_vectors) {
		SCOPED_TRACE(v.name);
		const std::vector<uint8_t> pk = from_hex_vec(v.public_key);
		std::vector<uint8_t> msg = from_hex_vec(v.message);
		std::vector<uint8_t> sig = from_hex_vec(v.signature);
		ASSERT_EQ(pk.size(), 32u);
		ASSERT_EQ(sig.size(), 64u);

		// The transcription is right when libsodium derives the same key and signature from the secret.
		uint8_t their_pk[32], their_sk[64], their_sig[64];
		crypto_sign_seed_keypair(their_pk, their_sk, from_hex_vec(v.secret).data());
		crypto_sign_detached(their_sig, nullptr, msg.data(), msg.size(), their_sk);
		ASSERT_EQ(to_hex(their_pk, 32), v.public_key);
		ASSERT_EQ(to_hex(their_sig, 64), v.signature);

		EXPECT_TRUE(ed25519_verify(msg.empty() ? nullptr : msg.data(), msg.size(), sig.data(), pk.data()));

		// Every bit of R and S, and of the message (every 13th bit of the long one).
		for (size_t bit = 0; bit < 512; ++bit) {
			sig[bit / 8] ^= uint8_t(1 << (bit % 8));
			EXPECT_FALSE(verify(msg, sig.data(), pk.data())) << "signature bit " << bit;
			sig[bit / 8] ^= uint8_t(1 << (bit % 8));
		}
		const size_t step = (msg.size() > 100) ? 13 : 1;
		for (size_t bit = 0; bit < msg.size() * 8; bit += step) {
			msg[bit / 8] ^= uint8_t(1 << (bit % 8));
			EXPECT_FALSE(verify(msg, sig.data(), pk.data())) << "message bit " << bit;
			msg[bit / 8] ^= uint8_t(1 << (bit % 8));
		}
		EXPECT_TRUE(verify(msg, sig.data(), pk.data()));
	}
}

TEST_F(Signature, LibsodiumSignedMessages)
{
	for (int n = 0; n < 64; ++n) {
		uint8_t pk[32], sk[64], seed[32], sig[64];
		fill(seed, sizeof(seed));
		crypto_sign_seed_keypair(pk, sk, seed);
		std::vector<uint8_t> msg(m_rng() % 300);
		fill(msg.data(), msg.size());
		crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);

		ASSERT_TRUE(verify(msg, sig, pk)) << n;

		const size_t sig_bit = m_rng() % 512;
		sig[sig_bit / 8] ^= uint8_t(1 << (sig_bit % 8));
		EXPECT_FALSE(verify(msg, sig, pk)) << n << " signature bit " << sig_bit;
		sig[sig_bit / 8] ^= uint8_t(1 << (sig_bit % 8));

		if (!msg.empty()) {
			const size_t msg_bit = m_rng() % (msg.size() * 8);
			msg[msg_bit / 8] ^= uint8_t(1 << (msg_bit % 8));
			EXPECT_FALSE(verify(msg, sig, pk)) << n << " message bit " << msg_bit;
			msg[msg_bit / 8] ^= uint8_t(1 << (msg_bit % 8));
		}

		// Another key of the same message.
		uint8_t other_pk[32], other_sk[64];
		crypto_sign_keypair(other_pk, other_sk);
		EXPECT_FALSE(verify(msg, sig, other_pk));
	}
}

TEST_F(Signature, RangeOfS)
{
	// With the identity as public key, R = S*B verifies for any message: this isolates the range check on S.
	const std::vector<uint8_t> identity = from_hex_vec("0100000000000000000000000000000000000000000000000000000000000000");
	const std::vector<uint8_t> msg = { 'h', 'i' };
	uint8_t sig[64];

	// S = l - 1: R = -B, the base point's encoding with the sign bit set.
	const std::vector<uint8_t> minus_b = from_hex_vec("58666666666666666666666666666666666666666666666666666666666666e6");
	memcpy(sig, minus_b.data(), 32);
	memcpy(sig + 32, group_order.data(), 32);
	sig[32] -= 1;
	EXPECT_TRUE(verify(msg, sig, identity.data()));

	// S = l: l*B is the identity, but S is out of range.
	memcpy(sig, identity.data(), 32);
	memcpy(sig + 32, group_order.data(), 32);
	EXPECT_FALSE(verify(msg, sig, identity.data()));

	// S = 0 with R = identity passes; any of the top three bits of byte 63 set fails.
	memset(sig + 32, 0, 32);
	EXPECT_TRUE(verify(msg, sig, identity.data()));
	for (uint8_t top : { 0x20, 0x40, 0x80 }) {
		sig[63] = top;
		EXPECT_FALSE(verify(msg, sig, identity.data()));
	}

	// A valid signature with S + l in place of S.
	uint8_t pk[32], sk[64], good[64];
	crypto_sign_keypair(pk, sk);
	crypto_sign_detached(good, nullptr, msg.data(), msg.size(), sk);
	ASSERT_TRUE(verify(msg, good, pk));
	unsigned carry = 0;
	for (int i = 0; i < 32; ++i) {
		carry += good[32 + i] + group_order[i];
		good[32 + i] = uint8_t(carry);
		carry >>= 8;
	}
	EXPECT_FALSE(verify(msg, good, pk));
}

TEST_F(Signature, LenientPublicKeyDecoding)
{
	// Encodings of the identity: canonical, y = p + 1, and x = 0 with the sign bit set. libsodium refuses the
	// last two (and the first, as small order); this verifier decodes them all to the identity.
	const char* const identity_keys[] = {
		"0100000000000000000000000000000000000000000000000000000000000000",
		"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
		"0100000000000000000000000000000000000000000000000000000000000080",
	};
	for (const char* key_hex : identity_keys) {
		const std::vector<uint8_t> pk = from_hex_vec(key_hex);
		for (int n = 0; n < 4; ++n) {
			uint8_t sig[64];
			random_scalar(sig + 32);
			ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig, sig + 32), 0);
			std::vector<uint8_t> msg(static_cast<size_t>(n) * 10);
			fill(msg.data(), msg.size());
			EXPECT_TRUE(verify(msg, sig, pk.data())) << key_hex;
			EXPECT_NE(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk.data()), 0) << key_hex;
		}
	}

	// y = p (that is, y = 0 after reduction): a point of order 4. With R = S*B the equation holds exactly when
	// k*A is the identity, i.e. k mod 4 == 0, with k hashed over the key bytes as given.
	const std::vector<uint8_t> pk = from_hex_vec("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
	int accepted = 0;
	for (int n = 0; n < 32; ++n) {
		uint8_t sig[64], k[32];
		random_scalar(sig + 32);
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig, sig + 32), 0);
		const std::vector<uint8_t> msg = { uint8_t(n) };
		challenge(k, sig, pk.data(), msg);
		const bool expected = (k[0] % 4) == 0;
		EXPECT_EQ(verify(msg, sig, pk.data()), expected) << n;
		accepted += expected;
	}
	EXPECT_GT(accepted, 0);
	EXPECT_LT(accepted, 32);

	// y = 2 has no x on the curve.
	const std::vector<uint8_t> off_curve = from_hex_vec("0200000000000000000000000000000000000000000000000000000000000000");
	uint8_t sig[64] = {};
	sig[0] = 1;
	EXPECT_FALSE(verify({ 1, 2, 3 }, sig, off_curve.data()));
}

TEST_F(Signature, NonCanonicalRNeverAccepted)
{
	const std::vector<uint8_t> pk = from_hex_vec("0100000000000000000000000000000000000000000000000000000000000000");
	const std::vector<uint8_t> msg = { 'x' };
	uint8_t sig[64] = {};  // S = 0, so R must encode the identity
	sig[0] = 1;
	EXPECT_TRUE(verify(msg, sig, pk.data()));

	for (const char* r_hex : {
		"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",   // y = p + 1
		"0100000000000000000000000000000000000000000000000000000000000080" })  // x = 0, sign bit set
	{
		memcpy(sig, from_hex_vec(r_hex).data(), 32);
		EXPECT_FALSE(verify(msg, sig, pk.data())) << r_hex;
	}
}

TEST_F(Signature, SmallOrderComponentOnlyCofactorlessEquation)
{
	// A = a*B + T with T of order 8. A signature made with the secret a satisfies 8R = 8(S*B - k*A) always, but
	// R = S*B - k*A only when k*T is the identity, i.e. k mod 8 == 0.
	const std::vector<uint8_t> torsion8 = from_hex_vec("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
	uint8_t a[32], aB[32], A[32];
	random_scalar(a);
	ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(aB, a), 0);
	ASSERT_EQ(crypto_core_ed25519_add(A, aB, torsion8.data()), 0);

	int accepted = 0;
	for (int n = 0; n < 48; ++n) {
		const std::vector<uint8_t> msg = { uint8_t(n), 0x55 };
		uint8_t r[32], sig[64], k[32], ka[32];
		random_scalar(r);
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig, r), 0);
		challenge(k, sig, A, msg);
		crypto_core_ed25519_scalar_mul(ka, k, a);
		crypto_core_ed25519_scalar_add(sig + 32, r, ka);

		const bool expected = (k[0] % 8) == 0;
		EXPECT_EQ(verify(msg, sig, A), expected) << n;
		accepted += expected;
	}
	EXPECT_GT(accepted, 0);
	EXPECT_LT(accepted, 48);
}

TEST_F(Signature, ScalarReduceMatchesLibsodium)
{
	std::vector<std::vector<uint8_t>> inputs;
	inputs.push_back(std::vector<uint8_t>(64, 0));
	inputs.push_back(std::vector<uint8_t>(64, 0xFF));
	std::vector<uint8_t> v(64, 0);
	memcpy(v.data(), group_order.data(), 32);
	inputs.push_back(v);          // l
	v[0] -= 1;
	inputs.push_back(v);          // l - 1
	v.assign(64, 0);
	memcpy(v.data() + 32, group_order.data(), 32);
	inputs.push_back(v);          // l * 2^256
	v.assign(64, 0);
	v[31] = 0x10;
	inputs.push_back(v);          // 2^252
	for (int n = 0; n < 500; ++n) {
		v.resize(64);
		fill(v.data(), v.size());
		inputs.push_back(v);
	}
	for (const std::vector<uint8_t>& in : inputs) {
		uint8_t ours[64], theirs[32];
		memcpy(ours, in.data(), 64);
		verify51::scalar_reduce64(ours);
		crypto_core_ed25519_scalar_reduce(theirs, in.data());
		ASSERT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << to_hex(in.data(), 64);
	}
}

TEST_F(Signature, SlideDigitsSumToTheScalar)
{
	std::vector<std::vector<uint8_t>> scalars = { group_order, std::vector<uint8_t>(32, 0) };
	scalars[0][0] -= 1;  // l - 1
	for (int n = 0; n < 200; ++n) {
		std::vector<uint8_t> s(32);
		random_scalar(s.data());
		scalars.push_back(s);
	}
	for (const std::vector<uint8_t>& s : scalars) {
		int8_t r[256];
		verify51::scalar_slide(r, s.data());
		// Rebuild sum r[i]*2^i as bits with a signed carry and compare with the scalar's bits.
		int carry = 0;
		for (int i = 0; i < 256; ++i) {
			ASSERT_TRUE(r[i] == 0 || ((r[i] & 1) && r[i] >= -15 && r[i] <= 15)) << int(r[i]);
			const int x = r[i] + carry;
			const int bit = x & 1;
			carry = (x - bit) / 2;
			ASSERT_EQ(bit, (s[i / 8] >> (i % 8)) & 1) << "bit " << i;
		}
		EXPECT_EQ(carry, 0);
	}
}

} // namespace

/*
 * Checks SHA-256 and SHA-512 against fixed known digests, and against libsodium on pseudo-random
 * input of chosen lengths. SHA-256 is a single call, while SHA-512 goes through a context that has
 * to be initialised, fed and finalised in that order. Both helpers return the digest as hex, so a
 * failed comparison prints readable text.
 */
#include "sha256.h"
#include "sha512.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

using namespace quorix;

namespace {

// 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, so SHA-256 padding spills into
// a second 64-byte block.
const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same case for SHA-512: 112 + 1 + a 16-byte length = 129, one more than its
// 128-byte block.
const std::string msg896 =
	"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

std::string sha256_hex(const void* data, size_t size)
{
	uint8_t out[32];
	sha256(data, size, out);
	return to_hex(out, sizeof(out));
}

std::string sha512_hex(const void* data, size_t size)
{
	Sha512Context ctx;
	sha512_init(ctx);
	sha512_update(ctx, data, size);
	uint8_t out[64];
	sha512_final(ctx, out);
	return to_hex(out, sizeof(out));
}

// The fixed seed gives the same bytes on each run, so a failing size can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	std::vector<uint8_t> v(n);
	for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
	return v;
}

TEST(Sha256, FipsVectors)
{
	EXPECT_EQ(sha256_hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(sha256_hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(sha256_hex(msg448.data(), msg448.size()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

	// The overload that writes into a hash must give the same digest as the raw buffer one.
	hash h;
	sha256("abc", 3, h);
	EXPECT_EQ(to_hex(h), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, BlockBoundariesMatchLibsodium)
{
	// 55 + 1 + 8 = 64 just fits one block and 56 does not; 119 and 120 are the same edge one block
	// later.
	for (size_t size : { 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000 }) {
		const std::vector<uint8_t> data = random_bytes(size, size);
		uint8_t theirs[crypto_hash_sha256_BYTES];
		crypto_hash_sha256(theirs, data.data(), data.size());
		EXPECT_EQ(sha256_hex(data.data(), data.size()), to_hex(theirs, sizeof(theirs))) << "size " << size;
	}
}

TEST(Sha512, FipsVectors)
{
	EXPECT_EQ(sha512_hex(nullptr, 0),
		"cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
	EXPECT_EQ(sha512_hex("abc", 3),
		"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
	EXPECT_EQ(sha512_hex(msg448.data(), msg448.size()),
		"204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445");
	EXPECT_EQ(sha512_hex(msg896.data(), msg896.size()),
		"8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

TEST(Sha512, BlockBoundariesMatchLibsodium)
{
	// Here the edge is 111 + 1 + 16 = 128, and again at 239 for two blocks.
	for (size_t size : { 1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 1000 }) {
		const std::vector<uint8_t> data = random_bytes(size, size);
		uint8_t theirs[crypto_hash_sha512_BYTES];
		crypto_hash_sha512(theirs, data.data(), data.size());
		EXPECT_EQ(sha512_hex(data.data(), data.size()), to_hex(theirs, sizeof(theirs))) << "size " << size;
	}
}

TEST(Sha512, PiecewiseEqualsOneShot)
{
	const std::vector<uint8_t> data = random_bytes(700, 1);
	const std::string whole = sha512_hex(data.data(), data.size());

	// Piece lengths chosen to hit: filling the buffer exactly, crossing it, whole blocks from a non-empty buffer.
	const std::vector<std::vector<size_t>> splits = {
		{ 32, 0, 32, 0, 636 },
		{ 127, 1, 128, 0, 444 },
		{ 1, 200, 3, 300, 196 },
		{ 128, 128, 128, 128, 188 },
	};
	// In the second split, 127 + 1 completes a block, 128 is a whole one, 0 must change nothing,
	// and 444 leaves a partial tail.
	for (const std::vector<size_t>& split : splits) {
		Sha512Context ctx;
		sha512_init(ctx);
		size_t off = 0;
		for (size_t n : split) {
			sha512_update(ctx, data.data() + off, n);
			off += n;
		}
		// Each split has to add up to 700, or the digests would differ for a reason unrelated to
		// the hashing.
		ASSERT_EQ(off, data.size());
		uint8_t out[64];
		sha512_final(ctx, out);
		EXPECT_EQ(to_hex(out, 64), whole);
	}
}

} // namespace

/*
 * Checks the Merkle tree code against three references: Monero's own root vectors, trees written
 * out by hand from a separate node function, and roots rebuilt from proofs. Generated leaves feed
 * most tests, which take a root and a proof from the library and pass them back through its two
 * verifiers, one driven by a path and one by position and leaf count. Damaged proofs and positions
 * out of range must fail. The last test recomputes aux slots directly with SHA-256.
 */
#include "merkle.h"
#include "keccak.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <string>
#include <vector>

using namespace quorix;

namespace {

const char* const monero_tree_vectors = "/usr/share/monero/testdata/hash/tests-tree.txt";

std::vector<hash> distinct_leaves(size_t n)
{
	std::vector<hash> v(n);
	for (size_t i = 0; i < n; ++i) {
		// Hashing the 1-based index makes a leaf depend on its position alone, so leaf 0 is the
		// same hash in a list of 5 and in a list of 40.
		const uint64_t x = i + 1;
		v[i] = keccak_256(&x, sizeof(x));
	}
	return v;
}

// Node(a, b) computed without merkle_node, so the shape tests check the tree and not the node function twice.
hash node(const hash& a, const hash& b)
{
	uint8_t buf[64];
	memcpy(buf, a.h, 32);
	memcpy(buf + 32, b.h, 32);
	return keccak_256(buf, sizeof(buf));
}

TEST(Merkle, MoneroTreeVectors)
{
	std::ifstream f(monero_tree_vectors);
	if (!f) {
		GTEST_SKIP() << monero_tree_vectors << " not found (Debian package monero-tests)";
	}
	// "root leaves", the leaves as one hex string of concatenated 32-byte hashes.
	std::string root_hex, leaves_hex;
	size_t lines = 0;
	while (f >> root_hex >> leaves_hex) {
		ASSERT_EQ(leaves_hex.size() % 64, 0u);
		std::vector<hash> leaves(leaves_hex.size() / 64);
		for (size_t i = 0; i < leaves.size(); ++i) {
			ASSERT_TRUE(from_hex(leaves_hex.substr(i * 64, 64), leaves[i]));
		}
		EXPECT_EQ(to_hex(merkle_root(leaves)), root_hex) << leaves.size() << " leaves";
		++lines;
	}
	// Without this count an empty or cut-off file would end the loop early and still pass.
	EXPECT_EQ(lines, 16u);
}

TEST(Merkle, TreeShapes)
{
	const std::vector<hash> h = distinct_leaves(5);
	EXPECT_EQ(merkle_root(std::vector<hash>()), hash());
	EXPECT_EQ(merkle_root({ h[0] }), h[0]);
	EXPECT_EQ(merkle_root({ h[0], h[1] }), node(h[0], h[1]));
	EXPECT_EQ(merkle_root({ h[0], h[1], h[2] }), node(h[0], node(h[1], h[2])));
	EXPECT_EQ(merkle_root({ h[0], h[1], h[2], h[3] }), node(node(h[0], h[1]), node(h[2], h[3])));
	// Five leaves do not fill a level of 8, so the first 2 * 4 - 5 = 3 go up unhashed and only
	// h[3] and h[4] are paired, leaving four nodes for the level above.
	EXPECT_EQ(merkle_root(h), node(node(h[0], h[1]), node(h[2], node(h[3], h[4]))));
}

TEST(Merkle, FiveLeafProofs)
{
	const std::vector<hash> h = distinct_leaves(5);
	merkle_proof proof;
	uint32_t path;
	hash root;

	ASSERT_TRUE(merkle_hash_with_proof(h, 4, proof, path, root));
	EXPECT_EQ(proof, (merkle_proof{ h[3], h[2], node(h[0], h[1]) }));
	// Leaf 4 is the right-hand child at all three levels, so all three path bits are set: binary
	// 111.
	EXPECT_EQ(path, 7u);

	ASSERT_TRUE(merkle_hash_with_proof(h, 0, proof, path, root));
	EXPECT_EQ(proof, (merkle_proof{ h[1], node(h[2], node(h[3], h[4])) }));
	EXPECT_EQ(path, 0u);

	// The outputs still hold the values for leaf 0 here, so the checks below show that a refused
	// index clears them.
	EXPECT_FALSE(merkle_hash_with_proof(h, 5, proof, path, root));
	EXPECT_TRUE(proof.empty());
	EXPECT_EQ(path, 0u);
	EXPECT_EQ(root, hash());
}

TEST(Merkle, EveryLeafOfEverySizeUpTo40)
{
	for (size_t n = 1; n <= 40; ++n) {
		const std::vector<hash> leaves = distinct_leaves(n);
		const hash expected = merkle_root(leaves);
		for (size_t i = 0; i < n; ++i) {
			merkle_proof proof;
			uint32_t path = 0;
			hash root;
			ASSERT_TRUE(merkle_hash_with_proof(leaves, i, proof, path, root)) << n << "/" << i;
			ASSERT_EQ(root, expected) << n << "/" << i;
			EXPECT_TRUE(verify_merkle_proof(leaves[i], proof, path, root)) << n << "/" << i;
			EXPECT_EQ(merkle_root_from_proof(leaves[i], proof, i, n), expected) << n << "/" << i;

			// Wrong leaf, wrong path, wrong position or count: no match.
			EXPECT_FALSE(verify_merkle_proof(leaves[(i + 1) % n], proof, path, root) && n > 1);
			// A single leaf is its own root and has an empty proof, so there is no path bit to
			// flip.
			if (!proof.empty()) {
				EXPECT_FALSE(verify_merkle_proof(leaves[i], proof, path ^ 1, root));
			}
			EXPECT_EQ(merkle_root_from_proof(leaves[i], proof, n, n), hash());

			// One hash too many or too few.
			merkle_proof longer = proof;
			longer.push_back(leaves[0]);
			EXPECT_EQ(merkle_root_from_proof(leaves[i], longer, i, n), hash()) << n << "/" << i;
			EXPECT_FALSE(verify_merkle_proof(leaves[i], longer, path, root));
			if (!proof.empty()) {
				merkle_proof shorter(proof.begin(), proof.end() - 1);
				EXPECT_EQ(merkle_root_from_proof(leaves[i], shorter, i, n), hash()) << n << "/" << i;
				EXPECT_FALSE(verify_merkle_proof(leaves[i], shorter, path >> 1, root));
			}
		}
	}
}

TEST(Merkle, RepeatedLeavesGetTheProofOfTheirOwnPosition)
{
	// Leaf 0 and leaf 5 are equal; the proof of leaf 5 must still rebuild the root from position 5.
	std::vector<hash> leaves = distinct_leaves(7);
	leaves[5] = leaves[0];
	leaves[6] = leaves[1];
	const hash expected = merkle_root(leaves);
	// With 7 leaves only leaf 0 goes up unhashed, so its proof has two hashes while that of leaf 5
	// has three. A lookup by value would return the wrong one.
	for (size_t i : { 0, 1, 5, 6 }) {
		merkle_proof proof;
		uint32_t path;
		hash root;
		ASSERT_TRUE(merkle_hash_with_proof(leaves, i, proof, path, root));
		EXPECT_EQ(root, expected);
		EXPECT_TRUE(verify_merkle_proof(leaves[i], proof, path, root));
		EXPECT_EQ(merkle_root_from_proof(leaves[i], proof, i, leaves.size()), expected) << i;
	}
}

TEST(Merkle, AuxSlot)
{
	const std::vector<hash> ids = distinct_leaves(20);
	for (const hash& id : ids) {
		for (uint32_t nonce : { 0u, 1u, 0xdeadbeefu }) {
			// Counts 0 and 1 both give slot 0; for 0 a plain modulo would divide by zero.
			EXPECT_EQ(get_aux_slot(id, nonce, 0), 0u);
			EXPECT_EQ(get_aux_slot(id, nonce, 1), 0u);
			for (uint32_t n = 2; n <= 64; ++n) {
				ASSERT_LT(get_aux_slot(id, nonce, n), n);
			}

			// The slot is SHA-256(id || nonce LE || 'm') read as a little-endian 32-bit number, modulo n.
			uint8_t buf[37];
			memcpy(buf, id.h, 32);
			buf[32] = uint8_t(nonce); buf[33] = uint8_t(nonce >> 8); buf[34] = uint8_t(nonce >> 16); buf[35] = uint8_t(nonce >> 24);
			buf[36] = 'm';
			uint8_t d[32];
			crypto_hash_sha256(d, buf, sizeof(buf));
			// The top byte is cast first because a value of 128 or more shifted by 24 does not fit
			// in a signed int.
			const uint32_t v = d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24);
			EXPECT_EQ(get_aux_slot(id, nonce, 7), v % 7);
			EXPECT_EQ(get_aux_slot(id, nonce, 0xFFFFFFFFu), v % 0xFFFFFFFFu);
		}
	}
}

} // namespace

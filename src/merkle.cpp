/*
 * Builds Keccak trees over a list of leaves, extracts the siblings of one leaf and replays them to
 * a root. The leaf level is first reduced to a power of two, p: the first 2p - n leaves move up
 * unhashed and the rest are paired, after which the level is halved in place. That layout is coded
 * separately in both builders and in the replay by index and count, so a change to one must be
 * made in all three. The slot function stands apart from the trees.
 */
#include "merkle.h"
#include "keccak.h"
#include "sha256.h"

#include <cstring>

namespace quorix {

namespace {

// Comparing with n / 2 keeps the shift from overflowing. For n = 5, p goes 1, 2, 4 and stops
// because 4 > 2; a power of two returns itself.
inline size_t largest_pow2_not_above(size_t n)
{
	size_t p = 1;
	while (p <= n / 2) {
		p <<= 1;
	}
	return p;
}

inline size_t log2_of_pow2(size_t p)
{
	size_t k = 0;
	while (p > 1) {
		p >>= 1;
		++k;
	}
	return k;
}

} // namespace

hash merkle_node(const hash& a, const hash& b)
{
	uint8_t buf[HASH_SIZE * 2];
	memcpy(buf, a.h, HASH_SIZE);
	memcpy(buf + HASH_SIZE, b.h, HASH_SIZE);
	uint64_t st[KECCAK_STATE_LANES] = {};
	keccak(buf, sizeof(buf), st);
	hash h;
	memcpy(h.h, st, HASH_SIZE);
	return h;
}

void merkle_root(const hash* first, const hash* last, hash& root)
{
	// A reversed or null range counts as empty.
	const size_t n = (first < last) ? static_cast<size_t>(last - first) : 0;
	if (n == 0) {
		root = hash();
		return;
	}
	if (n == 1) {
		root = first[0];
		return;
	}
	if (n == 2) {
		root = merkle_node(first[0], first[1]);
		return;
	}

	// Level of p entries: the first 2p - n leaves carried up, the remaining leaves paired in order.
	size_t p = largest_pow2_not_above(n);
	// For n = 5, p is 4 and carried is 3: leaves 0 to 2 go up as they are, and leaves 3 and 4
	// become level[3]. When n is a power of two, all leaves are carried and the pairing loop does
	// nothing.
	const size_t carried = 2 * p - n;
	std::vector<hash> level(first, first + carried);
	level.resize(p);
	for (size_t i = carried; i < p; ++i) {
		level[i] = merkle_node(first[2 * i - carried], first[2 * i - carried + 1]);
	}
	// Halving in place works because entry i is written from entries 2i and 2i + 1, which no
	// earlier step of the pass has overwritten.
	for (; p > 2; p >>= 1) {
		for (size_t i = 0; i < p / 2; ++i) {
			level[i] = merkle_node(level[2 * i], level[2 * i + 1]);
		}
	}
	root = merkle_node(level[0], level[1]);
}

hash merkle_root(const std::vector<hash>& hashes)
{
	hash root;
	merkle_root(hashes.data(), hashes.data() + hashes.size(), root);
	return root;
}

// The leaf is followed by its position, not by its value: with repeated leaves a value match could pick another
// occurrence and hand out a proof for the wrong index. For distinct leaves both ways give the same proof.
bool merkle_hash_with_proof(const std::vector<hash>& hashes, size_t index, merkle_proof& proof, uint32_t& path,
	hash& root)
{
	// Cleared before the first return, so no exit leaves an old proof behind.
	proof.clear();
	path = 0;
	const size_t n = hashes.size();
	if (index >= n) {
		root = hash();
		return false;
	}
	if (n == 1) {
		root = hashes[0];
		return true;
	}
	if (n == 2) {
		root = merkle_node(hashes[0], hashes[1]);
		proof.push_back(hashes[index ^ 1]);
		path = static_cast<uint32_t>(index);
		return true;
	}

	size_t p = largest_pow2_not_above(n);
	proof.reserve(log2_of_pow2(p) + 1);

	const size_t carried = 2 * p - n;
	std::vector<hash> level(hashes.begin(), hashes.begin() + static_cast<ptrdiff_t>(carried));
	level.resize(p);
	for (size_t i = carried; i < p; ++i) {
		level[i] = merkle_node(hashes[2 * i - carried], hashes[2 * i - carried + 1]);
	}

	size_t pos = index;
	// A carried leaf has no sibling on the leaf level, so its proof is one hash shorter. For n = 5
	// and index 4, j is 1: the sibling is leaf 3, path starts as 1 and pos becomes 3.
	if (index >= carried) {
		const size_t j = index - carried;
		if (j & 1) {
			proof.push_back(hashes[index - 1]);
			path = 1;
		}
		else {
			proof.push_back(hashes[index + 1]);
		}
		pos = carried + j / 2;
	}

	// The sibling must be taken before the pass below overwrites the level. This loop also runs
	// for p = 2, which leaves the root in level[0].
	for (; p >= 2; p >>= 1) {
		if (pos & 1) {
			proof.push_back(level[pos - 1]);
			path = path * 2 + 1;
		}
		else {
			proof.push_back(level[pos + 1]);
			path = path * 2;
		}
		pos >>= 1;
		for (size_t i = 0; i < p / 2; ++i) {
			level[i] = merkle_node(level[2 * i], level[2 * i + 1]);
		}
	}
	root = level[0];
	return true;
}

bool verify_merkle_proof(const hash& leaf, const merkle_proof& proof, uint32_t path, const hash& root)
{
	hash h = leaf;
	const size_t n = proof.size();
	for (size_t i = 0; i < n; ++i) {
		// The path is built by shifting left, so the first sibling has the highest bit: bit 2 for
		// i = 0 of 3. The mask keeps the shift count below the width of the integer.
		const size_t bit = (n - 1 - i) & 31;
		if (path & (1u << bit)) {
			h = merkle_node(proof[i], h);
		}
		else {
			h = merkle_node(h, proof[i]);
		}
	}
	return h == root;
}

hash merkle_root_from_proof(const hash& leaf, const merkle_proof& proof, size_t index, size_t count)
{
	if (index >= count) {
		return hash();
	}
	if (count == 1) {
		return proof.empty() ? leaf : hash();
	}
	if (count == 2) {
		if (proof.size() != 1) {
			return hash();
		}
		return (index & 1) ? merkle_node(proof[0], leaf) : merkle_node(leaf, proof[0]);
	}

	size_t p = largest_pow2_not_above(count);
	const size_t carried = 2 * p - count;
	hash h = leaf;
	size_t k = 0;

	if (index >= carried) {
		if (proof.empty()) {
			return hash();
		}
		const size_t j = index - carried;
		h = (j & 1) ? merkle_node(proof[0], h) : merkle_node(h, proof[0]);
		// From here on, index is a position in the level of p entries, and its low bit gives the
		// side at each step.
		index = carried + j / 2;
		k = 1;
	}

	for (; p > 1; p >>= 1, index >>= 1, ++k) {
		if (k >= proof.size()) {
			return hash();
		}
		h = (index & 1) ? merkle_node(proof[k], h) : merkle_node(h, proof[k]);
	}
	// Unused hashes are refused just like missing ones.
	return (k == proof.size()) ? h : hash();
}

uint32_t get_aux_slot(const hash& id, uint32_t nonce, uint32_t n_aux_chains)
{
	// This also keeps a zero count away from the modulo.
	if (n_aux_chains <= 1) {
		return 0;
	}
	uint8_t buf[HASH_SIZE + sizeof(uint32_t) + 1];
	memcpy(buf, id.h, HASH_SIZE);
	for (int i = 0; i < 4; ++i) {
		// Written by shifts, so the hashed bytes do not depend on the machine's byte order.
		buf[HASH_SIZE + i] = static_cast<uint8_t>(nonce >> (8 * i));
	}
	buf[HASH_SIZE + 4] = 'm';

	uint8_t digest[32];
	sha256(buf, sizeof(buf), digest);
	const uint32_t v = uint32_t(digest[0]) | (uint32_t(digest[1]) << 8) | (uint32_t(digest[2]) << 16) |
		(uint32_t(digest[3]) << 24);
	return v % n_aux_chains;
}

} // namespace quorix

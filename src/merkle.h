// Merkle trees of the Monero shape (transaction trees and the merge-mining tree), their proofs, and the slot of
// a merge-mined chain in the merge-mining tree.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

// Sibling hashes from the leaf upwards. Beside it travels a 32-bit path: for a proof of n hashes, bit n-1-i
// set means proof[i] is the left operand at that step.
using merkle_proof = std::vector<hash>;

// Keccak-256 of a || b.
hash merkle_node(const hash& a, const hash& b);

// Root of the hashes in [first, last); the zero hash for an empty range.
void merkle_root(const hash* first, const hash* last, hash& root);
hash merkle_root(const std::vector<hash>& hashes);

// Root of all hashes plus the proof and path of the leaf at index. False (with a zero root and an empty proof)
// when index is out of range.
bool merkle_hash_with_proof(const std::vector<hash>& hashes, size_t index, merkle_proof& proof, uint32_t& path,
	hash& root);

// True when leaf, proof and path rebuild root.
bool verify_merkle_proof(const hash& leaf, const merkle_proof& proof, uint32_t path, const hash& root);

// Root of a count-leaf tree holding leaf at index with the given siblings; the zero hash when the proof's
// length does not fit that position and count.
hash merkle_root_from_proof(const hash& leaf, const merkle_proof& proof, size_t index, size_t count);

// Slot (0..n_aux_chains-1) of a chain in the merge-mining tree: SHA-256(id || nonce LE32 || 'm'), first 4 bytes
// little-endian, modulo the chain count.
uint32_t get_aux_slot(const hash& id, uint32_t nonce, uint32_t n_aux_chains);

} // namespace quorix

// Monero one-time output keys: key derivations, view tags, derived public keys and seeded key pairs.
// The node normally reaches these through the key-derivation cache (key_cache.h), which keeps decoded points and
// their tables; the direct forms here compute everything from scratch.
#pragma once

#include "ed25519.h"
#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

// Keccak-256 of the data reduced modulo l.
void hash_to_scalar(const void* data, size_t size, uint8_t (&out)[32]);

// Hs(derivation || varint(output_index))
void derivation_to_scalar(const hash& derivation, uint64_t output_index, uint8_t (&out)[32]);

// First byte of Keccak-256("view_tag" || derivation || varint(output_index)).
uint8_t derive_view_tag(const hash& derivation, uint64_t output_index);

// 8*s*A from A's odd-multiples table and the sliding-window digits of s, as a projective point.
void key_derivation_point(ProjectivePoint& out, const CachedPoint (&table)[8], const int8_t (&digits)[256]);

// The table the key cache keeps for a wallet's view key A: a comb table of 8A, so a derivation needs no doublings
// for the cofactor. Eight passes of 4-bit digits: 7.7 KB a wallet; four passes would save about 1 us of 11 a
// derivation for twice the memory (bench_crypto_bench, BM_KeyDerivation_Comb).
constexpr int VIEW_KEY_COMB_PASSES = 8;
using ViewKeyTable = CombTable<VIEW_KEY_COMB_PASSES>;

// Whether a secret key can go through the comb forms: below 2^255.
inline bool comb_scalar_ok(const hash& secret_key) { return (secret_key.h[31] & 0x80) == 0; }

// 8*s*A from the comb table of 8A, s below 2^255.
void key_derivation_point(ProjectivePoint& out, const ViewKeyTable& table, const hash& secret_key);

// Hs(derivation || varint(i))*G + B as a projective point.
void derived_public_key_point(ProjectivePoint& out, const hash& derivation, uint64_t output_index, const ExtendedPoint& base);

// Uncached forms: false when the public key (or the base key) is not a valid point, with out untouched.
bool generate_key_derivation(const hash& public_key, const hash& secret_key, hash& derivation);
bool derive_public_key(const hash& derivation, uint64_t output_index, const hash& base, hash& derived_key);

void secret_key_to_public_key(const hash& secret_key, hash& public_key);

// Key pair from a seed of at most 131 bytes: Keccak-256(seed || counter) for counter = 1, 2, ... until the value
// is below 15*l and reduces to a non-zero scalar. Longer seeds are cut to 131 bytes.
constexpr size_t MAX_KEY_SEED_SIZE = 131;
void generate_keys_from_seed(hash& public_key, hash& secret_key, const uint8_t* seed, size_t seed_size);

// Transaction key pair of a share: generate_keys_from_seed("tx_secret_key" || seed || previous id).
void generate_tx_keys(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id);

} // namespace quorix

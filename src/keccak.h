// Keccak-256 (the original submission's padding 0x01 ... 0x80, rate 136 bytes): the node's general hash.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

constexpr int KECCAK_RATE = 136;        // bytes absorbed per permutation (17 lanes)
constexpr int KECCAK_STATE_LANES = 25;  // 200-byte state

// Keccak-f[1600] on 25 little-endian 64-bit lanes. Both forms give identical results.
void keccakf(uint64_t* st);
void keccakf_bmi(uint64_t* st);  // chi through ANDN; only call on a CPU with BMI1

using keccakf_func = void (*)(uint64_t* st);

// The permutation in use, chosen once before main() from the CPU's BMI1 flag. Code that hashes from a stored
// midstate calls the permutation through this pointer too.
extern keccakf_func keccakf_selected;

// Test seam: forces one permutation (false: portable, true: BMI1) and returns the previous choice.
keccakf_func keccak_force_permutation(bool use_bmi);

// XORs whole 136-byte blocks into the state and permutes after each; leaves data/len describing the rest
// (fewer than 136 bytes).
void keccak_absorb(const uint8_t*& data, int& len, uint64_t* st);

// Absorbs the data, pads the tail (0x01, zeros, 0x80) and permutes once more. Does not clear the state first:
// pass a zeroed state, or one holding a midstate. The digest is bytes 0..31 of the state.
void keccak(const uint8_t* data, int len, uint64_t* st);

// Keccak-256 of a byte string; sizes beyond INT_MAX are absorbed in several steps.
hash keccak_256(const void* data, size_t size);
void keccak_256(const void* data, size_t size, hash& out);

// SHA3-256 (FIPS 202 padding 0x06 ... 0x80) of at most 135 bytes in one block; the onion-address checksum uses it.
// Larger inputs are refused (false, out zeroed).
bool sha3_256_one_block(const void* data, size_t size, uint8_t (&out)[32]);

} // namespace quorix

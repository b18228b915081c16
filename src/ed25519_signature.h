// Ed25519 signature verification (RFC 8032, plain Ed25519) on the radix-2^51 arithmetic of ed25519.h.
#pragma once

#include <cstdint>

namespace quorix {

// True when signature (R || S, 64 bytes) is a valid signature of message under public_key (32 bytes).
// The equation checked is the cofactorless R = S*B - k*A; the public key is decoded leniently (y taken mod p,
// x = 0 with the sign bit set accepted) and never tested for small order.
bool ed25519_verify(const void* message, uint64_t size, const uint8_t* signature, const uint8_t* public_key);

// Building blocks exposed for tests.
namespace verify51 {

// Replaces a 64-byte little-endian number by its residue modulo l (32 bytes, in the first half of the buffer).
void scalar_reduce64(uint8_t* s);

// Signed sliding-window digits (0 or odd in -15..15) of a 32-byte scalar below 2^255 (quorix::scalar_slide).
void scalar_slide(int8_t* r, const uint8_t* a);

} // namespace verify51

} // namespace quorix

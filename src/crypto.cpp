/*
 * Computes output-key derivations, view tags, derived public keys and key pairs: inputs are packed
 * into a stack buffer, hashed with Keccak, then reduced mod l or fed to curve arithmetic.
 * Derivations become scalars in derivation_to_scalar, which derived_public_key_point multiplies by
 * G and adds to a base point. Seeded pairs flow from generate_tx_keys through
 * generate_keys_from_seed to secret_key_to_public_key. Nothing is kept between calls here.
 */
#include "crypto.h"
#include "keccak.h"

#include <cstring>

namespace quorix {

namespace {

// Keccak-256 of at most 135 bytes: one block, no absorbing loop.
inline void keccak_short(const uint8_t* data, int size, uint8_t (&out)[32])
{
	uint64_t st[KECCAK_STATE_LANES] = {};
	keccak(data, size, st);
	memcpy(out, st, 32);
}

} // namespace

void hash_to_scalar(const void* data, size_t size, uint8_t (&out)[32])
{
	hash h;
	keccak_256(data, size, h);
	memcpy(out, h.h, 32);
	scalar_reduce32(out);
}

void derivation_to_scalar(const hash& derivation, uint64_t output_index, uint8_t (&out)[32])
{
	// A 64-bit varint needs at most 10 bytes at 7 bits each, so the input stays far below
	// keccak_short's 135-byte limit.
	uint8_t buf[HASH_SIZE + 10];
	memcpy(buf, derivation.h, HASH_SIZE);
	const size_t n = HASH_SIZE + write_varint(output_index, buf + HASH_SIZE);
	keccak_short(buf, static_cast<int>(n), out);
	scalar_reduce32(out);
}

uint8_t derive_view_tag(const hash& derivation, uint64_t output_index)
{
	uint8_t buf[8 + HASH_SIZE + 10];
	// Eight characters without the terminating zero, which is not part of the hashed text.
	memcpy(buf, "view_tag", 8);
	memcpy(buf + 8, derivation.h, HASH_SIZE);
	const size_t n = 8 + HASH_SIZE + write_varint(output_index, buf + 8 + HASH_SIZE);
	uint8_t h[32];
	keccak_short(buf, static_cast<int>(n), h);
	return h[0];
}

void key_derivation_point(ProjectivePoint& out, const CachedPoint (&table)[8], const int8_t (&digits)[256])
{
	ProjectivePoint r;
	CompletedPoint t;
	point_mul_table(r, table, digits);
	// The table walk gave s*A; three doublings make it 2, 4, then 8*s*A. Doubling needs no T, so
	// the projective form is enough.
	point_double(t, r); point_completed_to_projective(r, t);
	point_double(t, r); point_completed_to_projective(r, t);
	point_double(t, r); point_completed_to_projective(out, t);
}

void key_derivation_point(ProjectivePoint& out, const ViewKeyTable& table, const hash& secret_key)
{
	ExtendedPoint r;
	point_mul_comb(r, table, secret_key.h);
	point_extended_to_projective(out, r);
}

void derived_public_key_point(ProjectivePoint& out, const hash& derivation, uint64_t output_index, const ExtendedPoint& base)
{
	uint8_t k[32];
	derivation_to_scalar(derivation, output_index, k);

	ExtendedPoint kg;
	point_mul_base(kg, k);
	CachedPoint c;
	point_to_cached(c, kg);
	CompletedPoint t;
	point_add_cached(t, base, c);
	point_completed_to_projective(out, t);
}

bool generate_key_derivation(const hash& public_key, const hash& secret_key, hash& derivation)
{
	ExtendedPoint a;
	// Decoding is the one step that can fail, and it comes before any write to derivation.
	if (point_from_bytes(a, public_key.h) != 0) {
		return false;
	}
	CachedPoint table[8];
	point_odd_multiples(table, a);
	int8_t digits[256];
	scalar_slide(digits, secret_key.h);
	ProjectivePoint r;
	key_derivation_point(r, table, digits);
	point_to_bytes(derivation.h, r);
	return true;
}

bool derive_public_key(const hash& derivation, uint64_t output_index, const hash& base, hash& derived_key)
{
	ExtendedPoint b;
	if (point_from_bytes(b, base.h) != 0) {
		return false;
	}
	ProjectivePoint r;
	derived_public_key_point(r, derivation, output_index, b);
	point_to_bytes(derived_key.h, r);
	return true;
}

void secret_key_to_public_key(const hash& secret_key, hash& public_key)
{
	ExtendedPoint p;
	point_mul_base(p, secret_key.h);
	point_to_bytes(public_key.h, p);
}

void generate_keys_from_seed(hash& public_key, hash& secret_key, const uint8_t* seed, size_t seed_size)
{
	if (seed_size > MAX_KEY_SEED_SIZE) {
		seed_size = MAX_KEY_SEED_SIZE;
	}

	// 131 seed bytes plus the 4-byte counter is exactly 135, the most keccak_short takes.
	uint8_t buf[MAX_KEY_SEED_SIZE + 4];
	memcpy(buf, seed, seed_size);

	for (uint32_t counter = 1;; ++counter) {
		for (int i = 0; i < 4; ++i) {
			// Little-endian: counter 258 is stored as 02 01 00 00.
			buf[seed_size + i] = static_cast<uint8_t>(counter >> (8 * i));
		}
		uint8_t h[32];
		keccak_short(buf, static_cast<int>(seed_size + 4), h);

		// Accept only values below 15*l, the largest multiple of l under 2^256, so the key is uniform mod l.
		bool below = false;
		// Compares from the most significant byte down. A first byte of 0x80 against 0xf0 accepts
		// at once; full equality leaves below false and is rejected. About one hash in 16 is
		// retried.
		for (int i = 31; i >= 0; --i) {
			if (h[i] != SCALAR_15L[i]) {
				below = h[i] < SCALAR_15L[i];
				break;
			}
		}
		if (!below) {
			continue;
		}
		scalar_reduce32(h);
		if (scalar_is_zero(h)) {
			continue;
		}
		memcpy(secret_key.h, h, 32);
		secret_key_to_public_key(secret_key, public_key);
		return;
	}
}

void generate_tx_keys(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id)
{
	static constexpr char domain[] = "tx_secret_key";
	// Drops the terminator: 13 characters plus two 32-byte hashes make 77 bytes, so the seed is
	// not cut.
	constexpr size_t domain_size = sizeof(domain) - 1;

	uint8_t buf[domain_size + HASH_SIZE * 2];
	memcpy(buf, domain, domain_size);
	memcpy(buf + domain_size, seed.h, HASH_SIZE);
	memcpy(buf + domain_size + HASH_SIZE, prev_id.h, HASH_SIZE);
	generate_keys_from_seed(public_key, secret_key, buf, sizeof(buf));
}

} // namespace quorix

/*
 * Computes Keccak-256 and single-block SHA3-256 digests from one shared 24-round permutation. The
 * round is a macro expanded into two functions that differ just in how and-not is done, and the
 * hashing code reaches them through a function pointer set during static initialisation. Long
 * input is absorbed in whole 136-byte blocks, the shorter tail is padded and permuted, and the
 * digest is read from the start of the state. Bytes move in and out of the 64-bit lanes in memory
 * order, so correct digests need a little-endian host.
 */
#include "keccak.h"

#include <climits>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORIX_HAVE_BMI_FORM 1
#endif

namespace quorix {

namespace {

// Iota constants, XORed into lane 0, one per round and in this order. Without them every round
// would be the same function.
constexpr uint64_t round_constants[24] = {
	0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
	0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
	0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
	0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
	0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
	0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The mask keeps n = 0 defined: the right shift becomes 0 instead of 64, and x | x is x. n must
// stay below 64.
inline uint64_t rol(uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

} // namespace

// One round over the lanes A (index x + 5y), written so that every index is a constant: theta, then rho and pi
// fused (lane (x, y) moves to (y, 2x + 3y) rotated by its offset), then chi row by row, then iota.
// ANDN(a, b) is ~a & b.
#define QUORIX_KECCAK_ROUND(A, ANDN, RC) do { \
	const uint64_t C0 = A##00 ^ A##05 ^ A##10 ^ A##15 ^ A##20; \
	const uint64_t C1 = A##01 ^ A##06 ^ A##11 ^ A##16 ^ A##21; \
	const uint64_t C2 = A##02 ^ A##07 ^ A##12 ^ A##17 ^ A##22; \
	const uint64_t C3 = A##03 ^ A##08 ^ A##13 ^ A##18 ^ A##23; \
	const uint64_t C4 = A##04 ^ A##09 ^ A##14 ^ A##19 ^ A##24; \
	const uint64_t D0 = C4 ^ rol(C1, 1); \
	const uint64_t D1 = C0 ^ rol(C2, 1); \
	const uint64_t D2 = C1 ^ rol(C3, 1); \
	const uint64_t D3 = C2 ^ rol(C4, 1); \
	const uint64_t D4 = C3 ^ rol(C0, 1); \
	/* row 0 of the result takes lanes (0,0) (1,1) (2,2) (3,3) (4,4) */ \
	uint64_t B0 = A##00 ^ D0; \
	uint64_t B1 = rol(A##06 ^ D1, 44); \
	uint64_t B2 = rol(A##12 ^ D2, 43); \
	uint64_t B3 = rol(A##18 ^ D3, 21); \
	uint64_t B4 = rol(A##24 ^ D4, 14); \
	const uint64_t N00 = B0 ^ ANDN(B1, B2) ^ (RC); \
	const uint64_t N01 = B1 ^ ANDN(B2, B3); \
	const uint64_t N02 = B2 ^ ANDN(B3, B4); \
	const uint64_t N03 = B3 ^ ANDN(B4, B0); \
	const uint64_t N04 = B4 ^ ANDN(B0, B1); \
	/* row 1: (3,0) (4,1) (0,2) (1,3) (2,4) */ \
	B0 = rol(A##03 ^ D3, 28); \
	B1 = rol(A##09 ^ D4, 20); \
	B2 = rol(A##10 ^ D0, 3); \
	B3 = rol(A##16 ^ D1, 45); \
	B4 = rol(A##22 ^ D2, 61); \
	const uint64_t N05 = B0 ^ ANDN(B1, B2); \
	const uint64_t N06 = B1 ^ ANDN(B2, B3); \
	const uint64_t N07 = B2 ^ ANDN(B3, B4); \
	const uint64_t N08 = B3 ^ ANDN(B4, B0); \
	const uint64_t N09 = B4 ^ ANDN(B0, B1); \
	/* row 2: (1,0) (2,1) (3,2) (4,3) (0,4) */ \
	B0 = rol(A##01 ^ D1, 1); \
	B1 = rol(A##07 ^ D2, 6); \
	B2 = rol(A##13 ^ D3, 25); \
	B3 = rol(A##19 ^ D4, 8); \
	B4 = rol(A##20 ^ D0, 18); \
	const uint64_t N10 = B0 ^ ANDN(B1, B2); \
	const uint64_t N11 = B1 ^ ANDN(B2, B3); \
	const uint64_t N12 = B2 ^ ANDN(B3, B4); \
	const uint64_t N13 = B3 ^ ANDN(B4, B0); \
	const uint64_t N14 = B4 ^ ANDN(B0, B1); \
	/* row 3: (4,0) (0,1) (1,2) (2,3) (3,4) */ \
	B0 = rol(A##04 ^ D4, 27); \
	B1 = rol(A##05 ^ D0, 36); \
	B2 = rol(A##11 ^ D1, 10); \
	B3 = rol(A##17 ^ D2, 15); \
	B4 = rol(A##23 ^ D3, 56); \
	const uint64_t N15 = B0 ^ ANDN(B1, B2); \
	const uint64_t N16 = B1 ^ ANDN(B2, B3); \
	const uint64_t N17 = B2 ^ ANDN(B3, B4); \
	const uint64_t N18 = B3 ^ ANDN(B4, B0); \
	const uint64_t N19 = B4 ^ ANDN(B0, B1); \
	/* row 4: (2,0) (3,1) (4,2) (0,3) (1,4) */ \
	B0 = rol(A##02 ^ D2, 62); \
	B1 = rol(A##08 ^ D3, 55); \
	B2 = rol(A##14 ^ D4, 39); \
	B3 = rol(A##15 ^ D0, 41); \
	B4 = rol(A##21 ^ D1, 2); \
	const uint64_t N20 = B0 ^ ANDN(B1, B2); \
	const uint64_t N21 = B1 ^ ANDN(B2, B3); \
	const uint64_t N22 = B2 ^ ANDN(B3, B4); \
	const uint64_t N23 = B3 ^ ANDN(B4, B0); \
	const uint64_t N24 = B4 ^ ANDN(B0, B1); \
	A##00 = N00; A##01 = N01; A##02 = N02; A##03 = N03; A##04 = N04; \
	A##05 = N05; A##06 = N06; A##07 = N07; A##08 = N08; A##09 = N09; \
	A##10 = N10; A##11 = N11; A##12 = N12; A##13 = N13; A##14 = N14; \
	A##15 = N15; A##16 = N16; A##17 = N17; A##18 = N18; A##19 = N19; \
	A##20 = N20; A##21 = N21; A##22 = N22; A##23 = N23; A##24 = N24; \
} while (0)

// Works on local copies and writes the state back once, after the last round. The names need two
// digits because the round macro pastes suffixes 00 to 24 onto its prefix. Rounds go in pairs, so
// the last pass uses constants 22 and 23; the round count must stay even.
#define QUORIX_KECCAK_PERMUTE(st, ANDN) do { \
	uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4]; \
	uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9]; \
	uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14]; \
	uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19]; \
	uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24]; \
	for (int round = 0; round < 24; round += 2) { \
		QUORIX_KECCAK_ROUND(a, ANDN, round_constants[round]); \
		QUORIX_KECCAK_ROUND(a, ANDN, round_constants[round + 1]); \
	} \
	st[0] = a00; st[1] = a01; st[2] = a02; st[3] = a03; st[4] = a04; \
	st[5] = a05; st[6] = a06; st[7] = a07; st[8] = a08; st[9] = a09; \
	st[10] = a10; st[11] = a11; st[12] = a12; st[13] = a13; st[14] = a14; \
	st[15] = a15; st[16] = a16; st[17] = a17; st[18] = a18; st[19] = a19; \
	st[20] = a20; st[21] = a21; st[22] = a22; st[23] = a23; st[24] = a24; \
} while (0)

#define QUORIX_ANDN_PORTABLE(a, b) (~(a) & (b))

void keccakf(uint64_t* st)
{
	QUORIX_KECCAK_PERMUTE(st, QUORIX_ANDN_PORTABLE);
}

#ifdef QUORIX_HAVE_BMI_FORM
// The intrinsic complements its first operand, matching the portable macro: a = 1100 and b = 1010
// in binary give 0010 in both.
#define QUORIX_ANDN_BMI(a, b) _andn_u64((a), (b))

// The attribute enables BMI1 instructions for this function alone, so the rest of the program
// still runs on processors without them.
__attribute__((target("bmi"))) void keccakf_bmi(uint64_t* st)
{
	QUORIX_KECCAK_PERMUTE(st, QUORIX_ANDN_BMI);
}
#else
// Keeps the name defined on other platforms, so callers need no conditional code.
void keccakf_bmi(uint64_t* st) { keccakf(st); }
#endif

namespace {

keccakf_func select_permutation()
{
#ifdef QUORIX_HAVE_BMI_FORM
	return detect_cpu_features().bmi1 ? keccakf_bmi : keccakf;
#else
	return keccakf;
#endif
}

} // namespace

// Constant-initialised to the portable form, so a hash taken by another translation unit's static constructor
// that runs before this one is still correct; the dynamic initialiser below then picks the best form once.
keccakf_func keccakf_selected = keccakf;

namespace {
// The comma expression performs the assignment and yields true; the flag exists to make that
// happen during static initialisation.
const bool permutation_selected = (keccakf_selected = select_permutation(), true);
}

// Passing true does not check the processor. To undo the change, assign the returned pointer to
// keccakf_selected, as this function takes a bool and not a pointer.
keccakf_func keccak_force_permutation(bool use_bmi)
{
	(void)permutation_selected;
	const keccakf_func prev = keccakf_selected;
	keccakf_selected = use_bmi ? keccakf_bmi : keccakf;
	return prev;
}

// Both references advance together: a length of 300 absorbs two blocks, moves data by 272 and
// leaves len at 28. A length below 136, negative ones included, changes nothing.
void keccak_absorb(const uint8_t*& data, int& len, uint64_t* st)
{
	const keccakf_func permute = keccakf_selected;
	while (len >= KECCAK_RATE) {
		for (int i = 0; i < KECCAK_RATE / 8; ++i) {
			uint64_t w;
			// memcpy because the input may have any alignment.
			memcpy(&w, data + i * 8, 8);
			// Input reaches lanes 0 to 16 only; the other eight are changed by the permutation
			// alone.
			st[i] ^= w;
		}
		permute(st);
		data += KECCAK_RATE;
		len -= KECCAK_RATE;
	}
}

// After absorption at most 135 bytes remain, so the 0x01 always fits. A length that is an exact
// multiple of 136, zero included, ends with a block of padding alone.
void keccak(const uint8_t* data, int len, uint64_t* st)
{
	keccak_absorb(data, len, st);

	uint64_t block[KECCAK_RATE / 8] = {};
	uint8_t* b = reinterpret_cast<uint8_t*>(block);
	if (len > 0) {
		memcpy(b, data, static_cast<size_t>(len));
		b[len] = 0x01;
	}
	else {
		// A negative length is a caller error: treat it as an empty tail rather than write out of bounds.
		b[0] = 0x01;
	}
	// OR, not assignment: with a 135-byte tail this byte already holds 0x01 and must become 0x81.
	b[KECCAK_RATE - 1] |= 0x80;

	for (int i = 0; i < KECCAK_RATE / 8; ++i) {
		st[i] ^= block[i];
	}
	keccakf_selected(st);
}

// The output is written after all input has been read, so it may overlap the data.
void keccak_256(const void* data, size_t size, hash& out)
{
	uint64_t st[KECCAK_STATE_LANES] = {};
	const uint8_t* p = static_cast<const uint8_t*>(data);

	// keccak() takes an int length: absorb whole blocks of anything larger in pieces first.
	constexpr size_t max_piece = (INT_MAX / KECCAK_RATE) * KECCAK_RATE;
	// The piece is a multiple of 136 (2147483520 for a 32-bit int), so each pass consumes it
	// entirely and p is left at the next unread byte. What remains afterwards fits the int cast
	// below.
	while (size > max_piece) {
		int n = static_cast<int>(max_piece);
		keccak_absorb(p, n, st);
		size -= max_piece;
	}
	keccak(p, static_cast<int>(size), st);
	memcpy(out.h, st, HASH_SIZE);
}

hash keccak_256(const void* data, size_t size)
{
	hash h;
	keccak_256(data, size, h);
	return h;
}

bool sha3_256_one_block(const void* data, size_t size, uint8_t (&out)[32])
{
	// 135 bytes is the limit because the padding needs at least one byte of the block.
	if (size >= static_cast<size_t>(KECCAK_RATE)) {
		memset(out, 0, sizeof(out));
		return false;
	}
	uint64_t st[KECCAK_STATE_LANES] = {};
	uint8_t* s = reinterpret_cast<uint8_t*>(st);
	// An empty input may come with a null pointer, which memcpy must not be given.
	if (size) {
		memcpy(s, data, size);
	}
	// The state starts at zero, so copying the message in equals XORing it. At size 135 both
	// padding values land in the same byte and combine to 0x86.
	s[size] ^= 0x06;
	s[KECCAK_RATE - 1] ^= 0x80;
	keccakf_selected(st);
	memcpy(out, st, sizeof(out));
	return true;
}

} // namespace quorix

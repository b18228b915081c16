// Core value types shared by every component: hashes, 128-bit difficulties, IP addresses, varints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

namespace quorix {

struct nocopy_nomove
{
	nocopy_nomove() = default;
	nocopy_nomove(const nocopy_nomove&) = delete;
	nocopy_nomove(nocopy_nomove&&) = delete;
	nocopy_nomove& operator=(const nocopy_nomove&) = delete;
	nocopy_nomove& operator=(nocopy_nomove&&) = delete;
};

constexpr size_t HASH_SIZE = 32;

// 32 bytes: Keccak-256 and RandomX outputs, keys, ids. All zero bytes mean "none".
struct hash
{
	alignas(8) uint8_t h[HASH_SIZE];

	constexpr hash() : h{} {}

	bool operator==(const hash& b) const { return memcmp(h, b.h, HASH_SIZE) == 0; }
	bool operator!=(const hash& b) const { return !(*this == b); }

	// Byte-wise order; used where ids must be sorted the same way on every node.
	bool operator<(const hash& b) const { return memcmp(h, b.h, HASH_SIZE) < 0; }

	bool empty() const
	{
		uint64_t w[4];
		memcpy(w, h, HASH_SIZE);
		return (w[0] | w[1] | w[2] | w[3]) == 0;
	}

	uint8_t* data() { return h; }
	const uint8_t* data() const { return h; }
	static constexpr size_t size() { return HASH_SIZE; }

	uint64_t word(size_t i) const
	{
		uint64_t w;
		memcpy(&w, h + i * 8, 8);
		return w;
	}
};

static_assert(sizeof(hash) == HASH_SIZE, "hash must be exactly 32 bytes");

// Unsigned 128-bit number in two 64-bit words; arithmetic wraps modulo 2^128.
struct difficulty_type
{
	uint64_t lo = 0;
	uint64_t hi = 0;

	constexpr difficulty_type() = default;
	constexpr difficulty_type(uint64_t a, uint64_t b) : lo(a), hi(b) {}

	bool empty() const { return (lo | hi) == 0; }

	difficulty_type& operator+=(const difficulty_type& b)
	{
		const uint64_t t = lo;
		lo += b.lo;
		hi += b.hi + ((lo < t) ? 1 : 0);
		return *this;
	}

	difficulty_type& operator+=(uint64_t b) { return operator+=(difficulty_type(b, 0)); }

	difficulty_type& operator-=(const difficulty_type& b)
	{
		const uint64_t t = lo;
		lo -= b.lo;
		hi -= b.hi + ((t < b.lo) ? 1 : 0);
		return *this;
	}

	difficulty_type& operator*=(uint64_t b)
	{
		const unsigned __int128 p = static_cast<unsigned __int128>(lo) * b;
		lo = static_cast<uint64_t>(p);
		hi = static_cast<uint64_t>(p >> 64) + hi * b;
		return *this;
	}

	difficulty_type& operator/=(difficulty_type b);
	difficulty_type& operator/=(uint64_t b) { return operator/=(difficulty_type(b, 0)); }

	difficulty_type operator+(const difficulty_type& b) const { difficulty_type r = *this; r += b; return r; }
	difficulty_type operator+(uint64_t b) const { difficulty_type r = *this; r += b; return r; }
	difficulty_type operator-(const difficulty_type& b) const { difficulty_type r = *this; r -= b; return r; }
	difficulty_type operator*(uint64_t b) const { difficulty_type r = *this; r *= b; return r; }
	difficulty_type operator/(const difficulty_type& b) const { difficulty_type r = *this; r /= b; return r; }
	difficulty_type operator/(uint64_t b) const { difficulty_type r = *this; r /= b; return r; }

	bool operator<(const difficulty_type& b) const { return (hi < b.hi) || ((hi == b.hi) && (lo < b.lo)); }
	bool operator>(const difficulty_type& b) const { return b < *this; }
	bool operator<=(const difficulty_type& b) const { return !(b < *this); }
	bool operator>=(const difficulty_type& b) const { return !(*this < b); }
	bool operator==(const difficulty_type& b) const { return (lo == b.lo) && (hi == b.hi); }
	bool operator!=(const difficulty_type& b) const { return !(*this == b); }

	double to_double() const { return static_cast<double>(hi) * 18446744073709551616.0 + static_cast<double>(lo); }

	// True when pow_hash (a 256-bit little-endian number) times this difficulty stays below 2^256.
	bool check_pow(const hash& pow_hash) const;
};

static_assert(sizeof(difficulty_type) == 16, "difficulty_type must be two 64-bit words");

// Reads a decimal difficulty; skips anything before the first digit and consumes the first non-digit after it.
std::istream& operator>>(std::istream& s, difficulty_type& d);

// 16 bytes in network order; IPv4 a.b.c.d is kept as ::ffff:a.b.c.d. Whether it is IPv6 travels beside it.
struct raw_ip
{
	alignas(8) uint8_t data[16];

	constexpr raw_ip() : data{} {}

	bool operator==(const raw_ip& b) const { return memcmp(data, b.data, sizeof(data)) == 0; }
	bool operator!=(const raw_ip& b) const { return !(*this == b); }
	bool operator<(const raw_ip& b) const { return memcmp(data, b.data, sizeof(data)) < 0; }

	bool is_ipv4_mapped() const
	{
		static constexpr uint8_t prefix[12] = { 0,0,0,0,0,0,0,0,0,0,0xFF,0xFF };
		return memcmp(data, prefix, sizeof(prefix)) == 0;
	}
};

static_assert(sizeof(raw_ip) == 16, "raw_ip must be exactly 16 bytes");

enum class NetworkType : int
{
	Invalid = 0,
	Mainnet = 1,
	Testnet = 2,
	Stagenet = 3,
};

const char* network_type_name(NetworkType t);

// Parses one varint at p (7 bits per byte, low group first). Returns the position after it, or nullptr
// (leaving out untouched) for a truncated, overlong or non-canonical encoding.
const uint8_t* read_varint(const uint8_t* p, const uint8_t* e, uint64_t& out);

template<typename T>
inline void write_varint(T value, std::vector<uint8_t>& out)
{
	uint64_t v = static_cast<uint64_t>(value);
	while (v >= 0x80) {
		out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
		v >>= 7;
	}
	out.push_back(static_cast<uint8_t>(v));
}

// Writes into a fixed buffer (at least 10 bytes free); returns the number of bytes written.
inline size_t write_varint(uint64_t v, uint8_t* out)
{
	size_t n = 0;
	while (v >= 0x80) {
		out[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
		v >>= 7;
	}
	out[n++] = static_cast<uint8_t>(v);
	return n;
}

inline size_t varint_size(uint64_t v)
{
	size_t n = 1;
	while (v >= 0x80) { v >>= 7; ++n; }
	return n;
}

// Appends "/" to a non-empty path that ends in neither "/" nor "\".
std::string ensure_trailing_slash(std::string path);

// Hex text helpers; from_hex accepts upper- and lower-case digits and fails on anything else.
int hex_digit_value(char c);
bool from_hex(const char* text, size_t text_len, uint8_t* out, size_t out_len);
bool from_hex(const std::string& text, hash& out);
std::string to_hex(const uint8_t* data, size_t size);
std::string to_hex(const hash& h);

struct CpuFeatures
{
	bool bmi1 = false;
};

// CPUID probe: BMI1 is bit 3 of EBX of leaf 7 when the highest standard leaf is at least 7.
CpuFeatures detect_cpu_features();

// SipHash-1-3 under the process-wide random key: the hash of every hash map and set.
uint64_t siphash(const void* data, size_t size);
// The same function under an explicit key (published test vectors use key 00..0f).
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size);
uint64_t siphash_hash(const hash& h);
uint64_t siphash_cache_key(const uint8_t (&key)[72]);

} // namespace quorix

namespace std {

template<> struct hash<quorix::hash>
{
	size_t operator()(const quorix::hash& h) const noexcept;
};

template<> struct hash<quorix::raw_ip>
{
	size_t operator()(const quorix::raw_ip& ip) const noexcept;
};

} // namespace std

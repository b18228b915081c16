#include "util.h"

#include <cpuid.h>
#include <random>

namespace quorix {

namespace {

inline uint64_t mulhi(uint64_t a, uint64_t b, uint64_t& lo)
{
	const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
	lo = static_cast<uint64_t>(p);
	return static_cast<uint64_t>(p >> 64);
}

// 128-by-64-bit division; the caller guarantees hi < d so the quotient fits in 64 bits.
inline uint64_t udiv128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem)
{
	const unsigned __int128 n = (static_cast<unsigned __int128>(hi) << 64) | lo;
	if (rem) {
		*rem = static_cast<uint64_t>(n % d);
	}
	return static_cast<uint64_t>(n / d);
}

} // namespace

bool difficulty_type::check_pow(const hash& pow_hash) const
{
	uint64_t a[4];
	memcpy(a, pow_hash.h, sizeof(a));

	if (hi == 0) {
		// Most random hashes fail on the top word alone.
		uint64_t p3_lo;
		if (mulhi(a[3], lo, p3_lo) != 0) {
			return false;
		}

		uint64_t p0_lo, p1_lo, p2_lo;
		const uint64_t p0_hi = mulhi(a[0], lo, p0_lo);
		const uint64_t p1_hi = mulhi(a[1], lo, p1_lo);
		const uint64_t p2_hi = mulhi(a[2], lo, p2_lo);
		(void)p0_lo;

		// Word 1 of the product: p0_hi + p1_lo; word 2: p1_hi + p2_lo + carry; word 3: p2_hi + p3_lo + carry.
		uint64_t carry = 0;
		uint64_t w1 = p0_hi + p1_lo;
		carry = (w1 < p0_hi) ? 1 : 0;

		uint64_t w2 = p1_hi + p2_lo;
		uint64_t c2 = (w2 < p1_hi) ? 1 : 0;
		w2 += carry;
		c2 += (w2 < carry) ? 1 : 0;

		uint64_t w3 = p2_hi + p3_lo;
		uint64_t c3 = (w3 < p2_hi) ? 1 : 0;
		w3 += c2;
		c3 += (w3 < c2) ? 1 : 0;
		(void)w1;

		return c3 == 0;
	}

	// Full 256x128-bit product, top words first; anything at bit 256 or above fails.
	uint64_t result[6] = {};
	const uint64_t d[2] = { lo, hi };
	for (int i = 3; i >= 0; --i) {
		for (int j = 1; j >= 0; --j) {
			uint64_t plo;
			const uint64_t phi = mulhi(a[i], d[j], plo);
			int k = i + j;
			uint64_t t = result[k] + plo;
			uint64_t carry = (t < plo) ? 1 : 0;
			result[k] = t;
			++k;
			t = result[k] + phi;
			uint64_t c = (t < phi) ? 1 : 0;
			t += carry;
			c += (t < carry) ? 1 : 0;
			result[k] = t;
			carry = c;
			while (carry && (++k < 6)) {
				result[k] += carry;
				carry = (result[k] == 0) ? 1 : 0;
			}
			if (carry || result[4] || result[5]) {
				return false;
			}
		}
	}
	return true;
}

difficulty_type& difficulty_type::operator/=(difficulty_type b)
{
	if (*this < b) {
		lo = 0;
		hi = 0;
		return *this;
	}

	if (*this - b < b) {
		lo = 1;
		hi = 0;
		return *this;
	}

	if (b.hi == 0) {
		const uint64_t q_hi = hi / b.lo;
		const uint64_t r = hi % b.lo;
		lo = udiv128(r, lo, b.lo, nullptr);
		hi = q_hi;
		return *this;
	}

	// b.hi != 0 and N >= 2b: the quotient fits in 64 bits. Estimate it from the top 64 bits of b.
	const int s = __builtin_clzll(b.hi);
	const uint64_t t = (s == 0) ? b.hi : ((b.hi << s) | (b.lo >> (64 - s)));

	uint64_t q;
	if (hi >= t) {
		q = udiv128(hi - t, lo, t, nullptr);
		q >>= (64 - s);
		q |= (1ULL << s);
	}
	else {
		q = udiv128(hi, lo, t, nullptr) >> (64 - s);
	}

	// The estimate is at most one too large.
	const unsigned __int128 n = (static_cast<unsigned __int128>(hi) << 64) | lo;
	const unsigned __int128 v = (static_cast<unsigned __int128>(b.hi) << 64) | b.lo;
	const unsigned __int128 p = v * q;
	const bool overflow = (q != 0) && (p / q != v);
	if (overflow || p > n) {
		--q;
	}

	lo = q;
	hi = 0;
	return *this;
}

std::istream& operator>>(std::istream& s, difficulty_type& d)
{
	d = difficulty_type();

	bool number_started = false;
	for (;;) {
		char c;
		if (!s.get(c)) {
			break;
		}
		if (c >= '0' && c <= '9') {
			number_started = true;
			d *= 10;
			d += static_cast<uint64_t>(c - '0');
		}
		else if (number_started) {
			break;
		}
	}
	return s;
}

const char* network_type_name(NetworkType t)
{
	switch (t) {
	case NetworkType::Mainnet: return "mainnet";
	case NetworkType::Testnet: return "testnet";
	case NetworkType::Stagenet: return "stagenet";
	default: return "invalid";
	}
}

const uint8_t* read_varint(const uint8_t* p, const uint8_t* e, uint64_t& out)
{
	uint64_t value = 0;
	uint32_t shift = 0;

	while ((p < e) && (shift <= 63)) {
		const uint8_t b = *(p++);

		if ((shift != 0) && (b == 0)) {
			return nullptr;
		}

		const uint64_t bits = b & 0x7F;
		if ((shift != 0) && (shift > 57) && (bits >> (64 - shift))) {
			return nullptr;
		}

		value |= bits << shift;
		shift += 7;

		if (b < 0x80) {
			out = value;
			return p;
		}
	}

	return nullptr;
}

CpuFeatures detect_cpu_features()
{
	CpuFeatures f;
	const unsigned int max_leaf = __get_cpuid_max(0, nullptr);
	if (max_leaf >= 7) {
		unsigned int eax, ebx, ecx, edx;
		__cpuid_count(7, 0, eax, ebx, ecx, edx);
		f.bmi1 = (ebx & (1u << 3)) != 0;
	}
	return f;
}

std::string ensure_trailing_slash(std::string path)
{
	if (!path.empty() && (path.back() != '/') && (path.back() != '\\')) {
		path.push_back('/');
	}
	return path;
}

int hex_digit_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

bool from_hex(const char* text, size_t text_len, uint8_t* out, size_t out_len)
{
	if (text_len != out_len * 2) {
		return false;
	}
	for (size_t i = 0; i < out_len; ++i) {
		const int a = hex_digit_value(text[i * 2]);
		const int b = hex_digit_value(text[i * 2 + 1]);
		if ((a < 0) || (b < 0)) {
			return false;
		}
		out[i] = static_cast<uint8_t>((a << 4) | b);
	}
	return true;
}

bool from_hex(const std::string& text, hash& out)
{
	return from_hex(text.data(), text.size(), out.h, HASH_SIZE);
}

std::string to_hex(const uint8_t* data, size_t size)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string s(size * 2, '0');
	for (size_t i = 0; i < size; ++i) {
		s[i * 2] = digits[data[i] >> 4];
		s[i * 2 + 1] = digits[data[i] & 15];
	}
	return s;
}

std::string to_hex(const hash& h) { return to_hex(h.h, HASH_SIZE); }

// SipHash-1-3 with a key drawn once per process, so hash-map layouts differ between runs.
namespace {

struct SipKey
{
	uint64_t k0, k1;
	SipKey()
	{
		std::random_device rd("default");
		uint32_t w[4];
		for (uint32_t& x : w) x = rd();
		k0 = w[0] | (static_cast<uint64_t>(w[1]) << 32);
		k1 = w[2] | (static_cast<uint64_t>(w[3]) << 32);
	}
};

const SipKey& sip_key()
{
	static const SipKey key;
	return key;
}

// Initialised before main so that the key never changes once threads run.
const SipKey& g_sipKeyInit = sip_key();

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

#define SIPROUND do { \
	v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32); \
	v2 += v3; v3 = rotl(v3, 16); v3 ^= v2; \
	v0 += v3; v3 = rotl(v3, 21); v3 ^= v0; \
	v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32); \
} while (0)

} // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t size)
{
	uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
	uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
	uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
	uint64_t v3 = k1 ^ 0x7465646279746573ULL;

	const uint8_t* p = static_cast<const uint8_t*>(data);
	const uint8_t* end = p + (size & ~static_cast<size_t>(7));
	for (; p != end; p += 8) {
		uint64_t m;
		memcpy(&m, p, 8);
		v3 ^= m;
		SIPROUND;
		v0 ^= m;
	}

	uint64_t b = static_cast<uint64_t>(size) << 56;
	const size_t left = size & 7;
	for (size_t i = 0; i < left; ++i) {
		b |= static_cast<uint64_t>(p[i]) << (i * 8);
	}
	v3 ^= b;
	SIPROUND;
	v0 ^= b;

	v2 ^= 0xFF;
	SIPROUND;
	SIPROUND;
	SIPROUND;
	return v0 ^ v1 ^ v2 ^ v3;
}

#undef SIPROUND

uint64_t siphash(const void* data, size_t size)
{
	const SipKey& k = sip_key();
	return siphash13(k.k0, k.k1, data, size);
}

uint64_t siphash_hash(const hash& h) { return siphash(h.h, HASH_SIZE); }
uint64_t siphash_cache_key(const uint8_t (&key)[72]) { return siphash(key, sizeof(key)); }

} // namespace quorix

size_t std::hash<quorix::hash>::operator()(const quorix::hash& h) const noexcept
{
	return quorix::siphash_hash(h);
}

size_t std::hash<quorix::raw_ip>::operator()(const quorix::raw_ip& ip) const noexcept
{
	return quorix::siphash(ip.data, sizeof(ip.data));
}

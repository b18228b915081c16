/*
 * Does 128-bit difficulty arithmetic, varint and hex conversion, keyed hashing, clock reading,
 * process shutdown on fatal errors, and delivery of callbacks to libuv loops. Work posted from
 * another thread goes through call_on_loop_impl into a record kept in loop->data; a wake then
 * makes process_loop_callbacks run it on the loop thread. That record must be created before
 * anything is posted, otherwise the callback is destroyed unrun. Hash keys and clock overrides are
 * process-wide, while the main-thread mark and the running-batch markers are per thread. The
 * checked init helpers end in panic, so their callers need no error path.
 */
#include "util.h"
#include "log.h"

#include <cpuid.h>
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <uv.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

namespace quorix {

static constexpr char log_category_prefix[] = "Util ";

namespace {

// Returns the high 64 bits of a * b and stores the low 64 in lo. For a = 2^63 and b = 6 the
// product is 3 * 2^64, so it returns 3 with lo = 0.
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
	// The cast drops everything above 64 bits, so with hi >= d the quotient would be cut without
	// notice.
	return static_cast<uint64_t>(n / d);
}

} // namespace

// Multiplies the hash by the difficulty word by word and fails as soon as something lands at bit
// 256 or above. A difficulty below 2^64 takes the short path with four multiplications; others go
// through the general loop.
bool difficulty_type::check_pow(const hash& pow_hash) const
{
	uint64_t a[4];
	memcpy(a, pow_hash.h, sizeof(a));

	if (hi == 0) {
		// Most random hashes fail on the top word alone.
		uint64_t p3_lo;
		// a[3] * lo starts at bit 192, so its high word sits at bit 256 and must be zero. With lo
		// = 4 and a[3] = 2^62 the product is 2^64, the high word is 1, and the hash fails.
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
		// An unsigned sum smaller than one of its operands has wrapped, which is the carry into
		// the next word. Word 0 needs no sum, since p0_lo is the sole term there.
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

		// The high word of a[3] * lo was already found to be zero, so a carry out of word 3 is the
		// one remaining way to reach 2^256.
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
			// The high half goes one word up together with the carry from the low half. phi is at
			// most 2^64 - 2, so the two wrap checks cannot both fire and the outgoing carry stays
			// 0 or 1.
			++k;
			t = result[k] + phi;
			uint64_t c = (t < phi) ? 1 : 0;
			t += carry;
			c += (t < carry) ? 1 : 0;
			result[k] = t;
			carry = c;
			// Ripples the carry upwards: a word that becomes 0 after adding 1 has wrapped and
			// passes the carry on.
			while (carry && (++k < 6)) {
				result[k] += carry;
				carry = (result[k] == 0) ? 1 : 0;
			}
			// Partial products only add to the total, so a non-zero word 4 or 5 can't be undone by
			// later terms and the loop may stop at once.
			if (carry || result[4] || result[5]) {
				return false;
			}
		}
	}
	return true;
}

// Picks the cheapest of four routes: quotient 0, quotient 1, a one-word divisor, or an estimate
// with correction. The divisor must not be zero, because the one-word route divides by b.lo.
difficulty_type& difficulty_type::operator/=(difficulty_type b)
{
	if (*this < b) {
		lo = 0;
		hi = 0;
		return *this;
	}

	// Testing N - b < b avoids computing 2b, which could wrap. Past this point N >= 2b, so b is
	// below 2^127 and s is at least 1, which keeps the shifts by 64 - s under 64.
	if (*this - b < b) {
		lo = 1;
		hi = 0;
		return *this;
	}

	// Long division in base 2^64. The remainder r is below b.lo, as udiv128 requires. For hi = 7,
	// lo = 0, b.lo = 2: q_hi = 3, r = 1, and the low word becomes 2^63.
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
	// N / t can need 65 bits when hi >= t. Subtracting t from hi removes a quotient part of 2^64,
	// which after the shift by 64 - s is bit s, so that bit is put back. t has its top bit set, so
	// hi - t < t holds.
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
	// t drops the low bits of b, so the estimate is never too small. For b = 2^65 - 1 and N = 3 *
	// 2^65 - 6 it gives 3, but 3b exceeds N, so the result is 2. The product may itself wrap;
	// dividing it back by q reveals that.
	const unsigned __int128 p = v * q;
	const bool overflow = (q != 0) && (p / q != v);
	if (overflow || p > n) {
		--q;
	}

	lo = q;
	hi = 0;
	return *this;
}

// Without any digit d stays zero, and values past 128 bits wrap. If the input ends right after the
// last digit, get() sets failbit although d holds the number, so the stream state alone does not
// tell whether a number was read.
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

// Adds 7 bits per byte, moving up until a byte below 0x80 ends the number. AC 02 gives 0x2C + (2
// << 7) = 300. out is written just before the successful return.
const uint8_t* read_varint(const uint8_t* p, const uint8_t* e, uint64_t& out)
{
	uint64_t value = 0;
	uint32_t shift = 0;

	// shift takes the values 0, 7, ... 63, so at most ten bytes are read.
	while ((p < e) && (shift <= 63)) {
		const uint8_t b = *(p++);

		// A final zero byte adds nothing: 85 00 would be a second spelling of 5. Rejecting it
		// keeps one encoding per value.
		if ((shift != 0) && (b == 0)) {
			return nullptr;
		}

		const uint64_t bits = b & 0x7F;
		// Of the shifts used, only 63 is above 57, and there just one bit still fits. A tenth byte
		// with larger bits would lose them in the shift.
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

	// Reached when the input ends in the middle of a number or the tenth byte still asks for
	// another.
	return nullptr;
}

CpuFeatures detect_cpu_features()
{
	CpuFeatures f;
	const unsigned int max_leaf = __get_cpuid_max(0, nullptr);
	// Leaf 7 may be queried only if the CPU reports it; otherwise the flag keeps its default of
	// false.
	if (max_leaf >= 7) {
		unsigned int eax, ebx, ecx, edx;
		__cpuid_count(7, 0, eax, ebx, ecx, edx);
		f.bmi1 = (ebx & (1u << 3)) != 0;
	}
	return f;
}

std::string ensure_trailing_slash(std::string path)
{
	// The empty test comes first because back() needs a character; it also keeps an empty path
	// from turning into the root directory.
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

// The text must have exactly two digits per output byte. A bad digit stops the loop midway, so on
// failure out may already hold the bytes decoded before it.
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
		// Each draw yields 32 bits, so four of them fill the 128-bit key.
		std::random_device rd("default");
		uint32_t w[4];
		for (uint32_t& x : w) x = rd();
		k0 = w[0] | (static_cast<uint64_t>(w[1]) << 32);
		k1 = w[2] | (static_cast<uint64_t>(w[3]) << 32);
	}
};

const SipKey& sip_key()
{
	// Built on first use, so a static initialiser elsewhere that hashes before this file's globals
	// are set up still gets the final key.
	static const SipKey key;
	return key;
}

// Initialised before main so that the key never changes once threads run.
const SipKey& g_sipKeyInit = sip_key();

// b must be 1 to 63; 0 or 64 would make one of the shifts as wide as the word, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Works on the variables v0 to v3 of the function that uses it, by name.
#define SIPROUND do { \
	v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32); \
	v2 += v3; v3 = rotl(v3, 16); v3 ^= v2; \
	v0 += v3; v3 = rotl(v3, 21); v3 ^= v0; \
	v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32); \
} while (0)

} // namespace

// Mixes in one 64-bit word per round, then a last word holding the tail and the length, then runs
// three closing rounds. For 13 bytes that is one full word plus a last word with 5 bytes.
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
		// memcpy lets data start at any address.
		memcpy(&m, p, 8);
		v3 ^= m;
		SIPROUND;
		v0 ^= m;
	}

	// The length modulo 256 takes the top byte and at most 7 tail bytes fill the bits below, so
	// they never overlap. It also tells apart inputs that differ only in trailing zero bytes.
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

// Results hold for this process only: don't store them, send them to peers or derive a lasting
// order from them.
uint64_t siphash(const void* data, size_t size)
{
	const SipKey& k = sip_key();
	return siphash13(k.k0, k.k1, data, size);
}

uint64_t siphash_hash(const hash& h) { return siphash(h.h, HASH_SIZE); }
// The reference to an array keeps sizeof(key) at 72; a plain pointer parameter would hash just the
// pointer's size.
uint64_t siphash_cache_key(const uint8_t (&key)[72]) { return siphash(key, sizeof(key)); }

} // namespace quorix

size_t std::hash<quorix::hash>::operator()(const quorix::hash& h) const noexcept
{
	return quorix::siphash_hash(h);
}

// Covers the same 16 bytes that operator== compares, so equal addresses get equal hashes.
size_t std::hash<quorix::raw_ip>::operator()(const quorix::raw_ip& ip) const noexcept
{
	return quorix::siphash(ip.data, sizeof(ip.data));
}

namespace quorix {

// ---------------------------------------------------------------------------------------------------------------------
// Process helpers

void set_thread_name(const char* name)
{
	// Linux allows 15 bytes plus the terminator; cut rather than fail.
	char buf[16];
	const size_t n = std::min<size_t>(strlen(name), sizeof(buf) - 1);
	memcpy(buf, name, n);
	buf[n] = '\0';
	const int err = pthread_setname_np(pthread_self(), buf);
	if (err) {
		// pthread_setname_np returns a positive errno value, while libuv's codes on Linux are
		// negated ones, hence the minus sign.
		LOGERR(1, "uv_thread_setname failed for " << name << ", error " << uv_strerror(-err));
	}
}

void seed_mt19937_64(std::mt19937_64& engine)
{
	constexpr size_t N = std::mt19937_64::state_size;
	std::random_device rd("default");
	uint64_t state[N];
	for (size_t i = 0; i < N; ++i) {
		const uint64_t lo = rd();
		const uint64_t hi = rd();
		state[i] = lo | (hi << 32);
	}

	bool rest_zero = true;
	for (size_t i = 1; i < N; ++i) {
		if (state[i]) { rest_zero = false; break; }
	}
	// The engine must not start from an all-zero state.
	if (rest_zero && (state[0] < (1ULL << 31))) {
		state[0] = 1ULL << 63;
	}

	// Load the raw state through the standard text form: the N words followed by the position, which
	// is N so that the first draw regenerates the whole state.
	std::string text;
	// A 64-bit value has at most 20 digits, plus one space; the extra 8 bytes hold the position.
	text.reserve(N * 21 + 8);
	char num[24];
	for (size_t i = 0; i < N; ++i) {
		const int k = snprintf(num, sizeof(num), "%llu ", static_cast<unsigned long long>(state[i]));
		text.append(num, static_cast<size_t>(k));
	}
	text += std::to_string(N);
	std::istringstream in(text);
	in >> engine;
}

std::string build_version_string()
{
	char buf[384];
	log::Stream s(buf);

	s << "Quorix v4.18.1 (built with "
#if defined(__clang__)
		<< "clang/" << __clang_version__
#elif defined(__GNUC__)
		<< "GCC/" << static_cast<uint32_t>(__GNUC__) << '.' << static_cast<uint32_t>(__GNUC_MINOR__) << '.' << static_cast<uint32_t>(__GNUC_PATCHLEVEL__)
#else
		<< "unknown compiler"
#endif
#ifdef QUORIX_GIT_REVISION
		<< " from " << QUORIX_GIT_REVISION
#endif
		<< " on " << __DATE__ << ")\n\n";

	s << "Dependencies:\n";

	const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
	if (curl) {
		s << " - libcurl " << (curl->version ? curl->version : "unknown") << ", SSL library: " << (curl->ssl_version ? curl->ssl_version : "none") << '\n';
	}
	else {
		s << " - libcurl unknown, SSL library: unknown\n";
	}

	s << " - libuv " << uv_version_string() << '\n';

	int major = 0, minor = 0, patch = 0;
	zmq_version(&major, &minor, &patch);
	s << " - libzmq " << major << '.' << minor << '.' << patch << '\n';

	// Fixed text, unlike the libraries above that report their version at run time; change it
	// together with the library.
	s << " - rapidjson " << "1.1.0" << '\n';

	return s.str();
}

// The five hooks use one allocator, so a block from any of them can be resized or freed by the
// others. Replace them as a set.
void* curl_malloc_hook(size_t size) { return malloc(size); }
void curl_free_hook(void* ptr) { free(ptr); }
void* curl_realloc_hook(void* ptr, size_t size) { return realloc(ptr, size); }
char* curl_strdup_hook(const char* str) { return strdup(str); }
void* curl_calloc_hook(size_t nmemb, size_t size) { return calloc(nmemb, size); }

// ---------------------------------------------------------------------------------------------------------------------
// Clocks

namespace {
std::atomic<ClockFn> g_steadyOverride{ nullptr };
std::atomic<ClockFn> g_wallOverride{ nullptr };
} // namespace

int64_t steady_microseconds()
{
	// The acquire load pairs with the release store in the setter, so data prepared before
	// installing the override is visible to it.
	if (const ClockFn f = g_steadyOverride.load(std::memory_order_acquire)) {
		return f();
	}
	using namespace std::chrono;
	return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t steady_seconds()
{
	// Derived from the microsecond clock, so one override moves both. Fractions are cut: 1999999
	// microseconds give 1.
	return steady_microseconds() / 1000000;
}

int64_t wall_seconds()
{
	if (const ClockFn f = g_wallOverride.load(std::memory_order_acquire)) {
		return f();
	}
	using namespace std::chrono;
	return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void set_steady_clock_override(ClockFn microseconds_fn) { g_steadyOverride.store(microseconds_fn, std::memory_order_release); }
void set_wall_clock_override(ClockFn seconds_fn) { g_wallOverride.store(seconds_fn, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------------------------------
// Debugger, panic, main thread

namespace {
// One flag per thread, so it needs no lock and reads true only on a thread that called
// set_main_thread().
thread_local bool t_isMainThread = false;
} // namespace

void set_main_thread() { t_isMainThread = true; }
bool is_main_thread() { return t_isMainThread; }

bool is_debugger_present()
{
	std::ifstream f("/proc/self/status");
	std::string line;
	while (std::getline(f, line)) {
		// Linux writes the tracer's process id after this 10-character label, 0 when there is
		// none. If the file can't be read, the answer is false.
		if (line.compare(0, 10, "TracerPid:") == 0) {
			return atoi(line.c_str() + 10) != 0;
		}
	}
	return false;
}

void panic_at(const char* location)
{
	// Written and flushed before the logger is stopped, so the location is out even if stopping
	// takes long or fails.
	fprintf(stderr, "Quorix can't continue execution: panic at %s\n", location);
	fflush(stderr);
	log::stop();
	// Without a debugger SIGTRAP would by default end the process here, before abort().
	if (is_debugger_present()) {
		raise(SIGTRAP);
	}
	abort();
}

void panic(const char* file, int line)
{
	// Report paths from the source root ("src/side_chain.cpp:123"), not the build machine's.
	const char* p = strstr(file, "/src/");
	const char* rel = file;
	// Keeps the last match: "/opt/src/quorix/src/util.cpp" becomes "src/util.cpp". A path without
	// "/src/" is printed whole.
	while (p) {
		rel = p + 1;
		p = strstr(p + 1, "/src/");
	}
	char buf[512];
	snprintf(buf, sizeof(buf), "%s:%d", rel, line);
	panic_at(buf);
}

// The guards hold a pointer to the lock, so the lock must outlive them.
MutexLock::MutexLock(uv_mutex_t& m) : m_mutex(&m) { uv_mutex_lock(m_mutex); }
MutexLock::~MutexLock() { uv_mutex_unlock(m_mutex); }
ReadLock::ReadLock(uv_rwlock_t& l) : m_lock(&l) { uv_rwlock_rdlock(m_lock); }
ReadLock::~ReadLock() { uv_rwlock_rdunlock(m_lock); }
WriteLock::WriteLock(uv_rwlock_t& l) : m_lock(&l) { uv_rwlock_wrlock(m_lock); }
WriteLock::~WriteLock() { uv_rwlock_wrunlock(m_lock); }

uv_loop_t* uv_default_loop_checked()
{
	if (!is_main_thread()) {
		LOGERR(1, "uv_default_loop() can only be used by the main thread. Fix the code!");
		if (is_debugger_present()) {
			raise(SIGTRAP);
		}
	}
	return uv_default_loop();
}

int uv_cond_init_checked(uv_cond_t* cond, const char* file, int line)
{
	const int err = uv_cond_init(cond);
	if (err) {
		LOGERR(1, "failed to create conditional variable, error " << uv_strerror(err));
		// Passes on the location received, which the default arguments take from the call site; a
		// bare panic() would report this line instead.
		panic(file, line);
	}
	return 0;
}

int uv_mutex_init_checked(uv_mutex_t* mutex, const char* file, int line)
{
	const int err = uv_mutex_init(mutex);
	if (err) {
		LOGERR(1, "failed to create mutex, error " << uv_strerror(err));
		panic(file, line);
	}
	return 0;
}

int uv_rwlock_init_checked(uv_rwlock_t* lock, const char* file, int line)
{
	const int err = uv_rwlock_init(lock);
	if (err) {
		LOGERR(1, "failed to create rwlock, error " << uv_strerror(err));
		panic(file, line);
	}
	return 0;
}

int uv_async_init_checked(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb, const char* file, int line)
{
	const int err = uv_async_init(loop, async, cb);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_strerror(err));
		panic(file, line);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------------------------------------
// Per-loop callback queue

namespace detail {
int (*g_loopWake)(uv_async_t*) = uv_async_send;
} // namespace detail

namespace {

std::atomic<void*>& loop_data_ref(uv_loop_t* loop)
{
	// The loop's data pointer is published by compare-and-swap so concurrent creators agree on one record.
	static_assert(sizeof(std::atomic<void*>) == sizeof(void*), "atomic pointer must be a plain pointer");
	return *reinterpret_cast<std::atomic<void*>*>(&loop->data);
}

// uv_close finishes later, on the loop, so the handle is freed in its close callback while the
// record goes at once. The loop has to run again after this for the handle's memory to be
// released. Callbacks still queued are left to the caller.
void free_loop_user_data(LoopUserData* data)
{
	uv_mutex_destroy(&data->m_callbacksLock);
	uv_close(reinterpret_cast<uv_handle_t*>(data->m_async), [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
	delete data;
}

} // namespace

namespace {
// The record whose batch this thread is running, so that a callback may delete its own loop's record
// (the owner shutting down from inside a callback) without the batch touching freed memory afterwards.
thread_local LoopUserData* t_runningRecord = nullptr;
thread_local bool t_runningRecordDeleted = false;
} // namespace

LoopUserData* get_loop_user_data(uv_loop_t* loop, bool create)
{
	std::atomic<void*>& ref = loop_data_ref(loop);
	// Lock-free path for posters. The acquire load makes the record's fields, filled in before
	// publication, visible to this thread.
	void* cur = ref.load(std::memory_order_acquire);
	if (cur || !create) {
		return static_cast<LoopUserData*>(cur);
	}

	// Creating the async handle touches the loop's handle list, which is not thread-safe: concurrent
	// creators take turns, and a late one finds the winner's record instead of creating a second handle.
	static std::mutex create_mutex;
	std::lock_guard<std::mutex> create_lock(create_mutex);
	cur = ref.load(std::memory_order_acquire);
	if (cur) {
		return static_cast<LoopUserData*>(cur);
	}

	LoopUserData* data = new LoopUserData();
	data->m_loop = loop;
	data->m_async = new uv_async_t();
	uv_async_init_checked(loop, data->m_async, process_loop_callbacks);
	// Must be set before the record is published below: from then on another thread may wake the
	// handle, and process_loop_callbacks finds the record through this pointer.
	data->m_async->data = data;
	uv_mutex_init_checked(&data->m_callbacksLock);
	data->m_callbacks.reserve(2);
	data->m_callbacksToRun.reserve(2);

	void* expected = nullptr;
	// Creators are serialised by the mutex, so this fails only if something else has filled
	// loop->data meanwhile. That value then wins and the new record is discarded.
	if (!ref.compare_exchange_strong(expected, data, std::memory_order_acq_rel, std::memory_order_acquire)) {
		free_loop_user_data(data);
		return static_cast<LoopUserData*>(expected);
	}
	return data;
}

void delete_loop_user_data(uv_loop_t* loop)
{
	// Clearing the pointer first makes later posts find no record and lets just one caller take it
	// for deletion.
	LoopUserData* data = static_cast<LoopUserData*>(loop_data_ref(loop).exchange(nullptr, std::memory_order_acq_rel));
	if (!data) {
		return;
	}

	// Tells process_loop_callbacks, further up this thread's stack, not to touch the record once
	// its batch ends.
	if (data == t_runningRecord) {
		t_runningRecordDeleted = true;
	}

	std::vector<Callback<void>::Base*> pending;
	{
		MutexLock lock(data->m_callbacksLock);
		pending.swap(data->m_callbacks);
	}
	free_loop_user_data(data);

	// Destroyed without running and with no lock held, since destroying captured objects can run
	// arbitrary code.
	for (Callback<void>::Base* cb : pending) {
		delete cb;
	}
}

void process_loop_callbacks(uv_async_t* async)
{
	LoopUserData* data = static_cast<LoopUserData*>(async->data);

	// The batch runs from a local vector that borrows m_callbacksToRun's storage.
	std::vector<Callback<void>::Base*> batch;
	// Reusing the storage spares an allocation on each wake.
	batch.swap(data->m_callbacksToRun);
	batch.clear();
	{
		MutexLock lock(data->m_callbacksLock);
		// Takes the whole queue, because libuv may merge several wakes into one call. The
		// callbacks then run unlocked, so they can post to this loop themselves; such posts wait
		// for the next wake.
		std::swap(data->m_callbacks, batch);
	}

	// Saved and restored because a callback may run another loop on this thread, which enters this
	// function again.
	LoopUserData* const outer_record = t_runningRecord;
	const bool outer_deleted = t_runningRecordDeleted;
	t_runningRecord = data;
	t_runningRecordDeleted = false;

	for (Callback<void>::Base* cb : batch) {
		(*cb)();
		delete cb;
	}

	const bool deleted = t_runningRecordDeleted;
	t_runningRecord = outer_record;
	t_runningRecordDeleted = outer_deleted;

	if (!deleted) {
		batch.clear();
		data->m_callbacksToRun.swap(batch);
	}
}

// Takes ownership of callback in every case: it is either handed to the loop or deleted here.
CallOnLoopResult call_on_loop_impl(uv_loop_t* loop, Callback<void>::Base* callback)
{
	LoopUserData* data = get_loop_user_data(loop, false);
	if (!data) {
		delete callback;
		return CallOnLoopResult::NotQueued;
	}

	{
		MutexLock lock(data->m_callbacksLock);
		// Queued before the wake, so the loop finds it when it responds.
		data->m_callbacks.push_back(callback);
	}

	const int err = detail::g_loopWake(data->m_async);
	if (err == 0) {
		return CallOnLoopResult::Queued;
	}

	bool taken_back = false;
	{
		MutexLock lock(data->m_callbacksLock);
		// Only the address is compared, as the loop may already have run and deleted the callback.
		// If it is still queued, erasing it under the lock guarantees that it won't run.
		auto it = std::find(data->m_callbacks.begin(), data->m_callbacks.end(), callback);
		if (it != data->m_callbacks.end()) {
			data->m_callbacks.erase(it);
			taken_back = true;
		}
	}

	LOGERR(1, "uv_async_send failed, error " << uv_strerror(err));

	if (taken_back) {
		delete callback;
		return CallOnLoopResult::NotQueued;
	}

	// The loop thread already took it and will run it; the caller must leave it alone.
	return CallOnLoopResult::QueuedWakeFailed;
}

// ---------------------------------------------------------------------------------------------------------------------
// Background job tracker

BackgroundJobTracker* g_backgroundJobTracker = nullptr;

struct BackgroundJobTracker::Impl
{
	uv_mutex_t m_lock;
	// Names are copied: a job may be named by a text that does not outlive it.
	std::map<std::string, int32_t, std::less<>> m_jobs;
};

BackgroundJobTracker::BackgroundJobTracker() : m_impl(new Impl())
{
	uv_mutex_init_checked(&m_impl->m_lock);
}

BackgroundJobTracker::~BackgroundJobTracker()
{
	uv_mutex_destroy(&m_impl->m_lock);
	delete m_impl;
}

void BackgroundJobTracker::start(std::string_view name)
{
	MutexLock lock(m_impl->m_lock);

	// The map's std::less<> allows a lookup by string_view; a string is built only for a new name.
	auto it = m_impl->m_jobs.find(name);
	if (it == m_impl->m_jobs.end()) {
		it = m_impl->m_jobs.emplace(std::string(name), 0).first;
	}
	++it->second;

	// Tests for equality so that the warning appears on reaching 20 and not again at 21 or 22.
	// Dropping to 19 and rising again repeats it.
	if (it->second == 20) {
		LOGWARN(3, "Performance warning: there are " << it->second << " instances of " << it->first << " running in the background. This shouldn't be normally happening - check logs for other warnings and errors.");
	}
}

void BackgroundJobTracker::stop(std::string_view name)
{
	{
		MutexLock lock(m_impl->m_lock);
		auto it = m_impl->m_jobs.find(name);
		if (it != m_impl->m_jobs.end()) {
			if (it->second <= 1) {
				// Finished names are removed, so an empty map means that nothing is running.
				m_impl->m_jobs.erase(it);
			}
			else {
				--it->second;
			}
			return;
		}
	}
	LOGWARN(1, "background job " << std::string(name) << " is not running, but stop() was called");
}

void BackgroundJobTracker::print_status()
{
	MutexLock lock(m_impl->m_lock);

	if (m_impl->m_jobs.empty()) {
		LOGINFO(0, "no background jobs running");
		return;
	}

	char buf[1024];
	log::Stream s(buf);
	for (const auto& job : m_impl->m_jobs) {
		s << '\n' << job.first << " (" << job.second << ')';
	}
	LOGINFO(0, "background jobs running:" << log::Text{ buf, static_cast<size_t>(s.m_pos) });
}

std::vector<std::pair<std::string, int32_t>> BackgroundJobTracker::running_jobs()
{
	MutexLock lock(m_impl->m_lock);
	// A copy sorted by name; jobs may start or stop as soon as the lock is released.
	return std::vector<std::pair<std::string, int32_t>>(m_impl->m_jobs.begin(), m_impl->m_jobs.end());
}

} // namespace quorix

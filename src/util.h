// Core value types shared by every component: hashes, 128-bit difficulties, IP addresses, varints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

// libuv types by name only: <uv.h> drags in <termios.h>, whose macros (B0, ECHO, ...) collide with
// ordinary identifiers. These are the same typedefs libuv declares.
extern "C" {
typedef struct uv_loop_s uv_loop_t;
typedef struct uv_async_s uv_async_t;
typedef pthread_mutex_t uv_mutex_t;
typedef pthread_cond_t uv_cond_t;
typedef pthread_rwlock_t uv_rwlock_t;
typedef void (*uv_async_cb)(uv_async_t* handle);
}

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

	// Order of ids as unsigned 256-bit little-endian numbers (word 3 most significant): the order every node
	// sorts uncles and keys in.
	bool operator<(const hash& b) const
	{
		for (int i = 3; i >= 0; --i) {
			const uint64_t x = word(static_cast<size_t>(i));
			const uint64_t y = b.word(static_cast<size_t>(i));
			if (x != y) {
				return x < y;
			}
		}
		return false;
	}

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


// Names the calling thread; names beyond 15 bytes (the kernel's limit) are cut.
void set_thread_name(const char* name);

// Fresh random state for the engines of nonces and jitter; never for anything secret.
void seed_mt19937_64(std::mt19937_64& engine);

// Version banner with the versions of the linked libraries.
std::string build_version_string();

// libcurl allocation hooks: forward to the C runtime so libcurl shares the program's heap.
void* curl_malloc_hook(size_t size);
void curl_free_hook(void* ptr);
void* curl_realloc_hook(void* ptr, size_t size);
char* curl_strdup_hook(const char* str);
void* curl_calloc_hook(size_t nmemb, size_t size);

// Monotonic and wall clocks used for expiry, bans, pruning and timestamps. Tests may replace them;
// a null function restores the real clock.
using ClockFn = int64_t (*)();
int64_t steady_microseconds();
int64_t steady_seconds();
int64_t wall_seconds();
void set_steady_clock_override(ClockFn microseconds_fn);
void set_wall_clock_override(ClockFn seconds_fn);

// ---------------------------------------------------------------------------------------------------------------------
// Type-erased callbacks. Heap-allocated ones are owned by whoever receives them: call once, then delete.

template<typename R, typename... Args>
struct Callback
{
	struct Base
	{
		virtual ~Base() {}
		virtual R operator()(Args...) = 0;
	};

	template<typename F>
	struct Derived : public Base
	{
		template<typename G>
		explicit Derived(G&& f) : m_func(std::forward<G>(f)) {}

		Derived(const Derived&) = delete;
		Derived& operator=(const Derived&) = delete;

		R operator()(Args... args) override { return m_func(std::forward<Args>(args)...); }

	private:
		F m_func;
	};

	template<typename F>
	static Base* create(F&& f) { return new Derived<std::decay_t<F>>(std::forward<F>(f)); }
};

// Marks the calling thread as the main thread; the program entry calls it before touching the default loop.
void set_main_thread();
bool is_main_thread();

// Per-loop queue of callbacks posted from other threads, kept in the loop's data pointer.
struct LoopUserData
{
	uv_loop_t* m_loop;
	uv_async_t* m_async;
	uv_mutex_t m_callbacksLock;
	std::vector<Callback<void>::Base*> m_callbacks;
	std::vector<Callback<void>::Base*> m_callbacksToRun;
};

// The record lives in loop->data. uv_loop_init keeps whatever loop->data held, so owners must zero the loop
// (or its data pointer) before initialising it.
LoopUserData* get_loop_user_data(uv_loop_t* loop, bool create);
void delete_loop_user_data(uv_loop_t* loop);
void process_loop_callbacks(uv_async_t* async);

enum class CallOnLoopResult
{
	// Never queued, or taken back after a failed wake: the callback was destroyed and never runs.
	NotQueued,
	// Queued and the loop was woken: it runs on the loop thread.
	Queued,
	// The wake failed but the loop had already taken the callback: it still runs, so the caller must
	// not clean up after it as if it had failed.
	QueuedWakeFailed,
};

CallOnLoopResult call_on_loop_impl(uv_loop_t* loop, Callback<void>::Base* callback);

template<typename F>
CallOnLoopResult CallOnLoopEx(uv_loop_t* loop, F&& callback)
{
	if (!get_loop_user_data(loop, false)) {
		return CallOnLoopResult::NotQueued;
	}
	return call_on_loop_impl(loop, Callback<void>::create(std::forward<F>(callback)));
}

// True when the callback will run on the loop thread; false when it was destroyed without running.
template<typename F>
bool CallOnLoop(uv_loop_t* loop, F&& callback)
{
	return CallOnLoopEx(loop, std::forward<F>(callback)) != CallOnLoopResult::NotQueued;
}

namespace detail {
// Wake-up used by the callback queue; replaceable so tests can make it fail.
extern int (*g_loopWake)(uv_async_t*);
} // namespace detail

// Lock and handle creation that stops the process on failure, reporting the caller's location.
int uv_cond_init_checked(uv_cond_t* cond, const char* file = __builtin_FILE(), int line = __builtin_LINE());
int uv_mutex_init_checked(uv_mutex_t* mutex, const char* file = __builtin_FILE(), int line = __builtin_LINE());
int uv_rwlock_init_checked(uv_rwlock_t* lock, const char* file = __builtin_FILE(), int line = __builtin_LINE());
int uv_async_init_checked(uv_loop_t* loop, uv_async_t* async, uv_async_cb cb, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// libuv's default loop; only the main thread may use it (others get an error line, and still the loop).
uv_loop_t* uv_default_loop_checked();

bool is_debugger_present();

// Writes the location to standard error, drains the logger and aborts.
[[noreturn]] void panic(const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The same with a ready-made location text.
[[noreturn]] void panic_at(const char* location);

// RAII guards over libuv locks.
class MutexLock : public nocopy_nomove
{
public:
	explicit MutexLock(uv_mutex_t& m);
	~MutexLock();
private:
	uv_mutex_t* m_mutex;
};

class ReadLock : public nocopy_nomove
{
public:
	explicit ReadLock(uv_rwlock_t& l);
	~ReadLock();
private:
	uv_rwlock_t* m_lock;
};

class WriteLock : public nocopy_nomove
{
public:
	explicit WriteLock(uv_rwlock_t& l);
	~WriteLock();
private:
	uv_rwlock_t* m_lock;
};

// ---------------------------------------------------------------------------------------------------------------------
// Counts running background jobs by name, so shutdown can wait for them.

class BackgroundJobTracker : public nocopy_nomove
{
public:
	BackgroundJobTracker();
	~BackgroundJobTracker();

	void start(std::string_view name);
	void stop(std::string_view name);
	void print_status();
	std::vector<std::pair<std::string, int32_t>> running_jobs();

private:
	struct Impl;
	Impl* m_impl;
};

// The process's tracker, set by the node while it exists (null otherwise).
extern BackgroundJobTracker* g_backgroundJobTracker;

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

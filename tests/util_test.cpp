#include "util.h"

#include <gtest/gtest.h>

#include <regex>

#include <curl/curl.h>
#include <pthread.h>
#include <uv.h>
#include <zmq.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using namespace quorix;

namespace {

hash hash_from_words(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3)
{
	hash h;
	const uint64_t w[4] = { w0, w1, w2, w3 };
	memcpy(h.h, w, sizeof(w));
	return h;
}

// Reference: full 384-bit product by schoolbook multiplication of 32-bit limbs.
bool reference_check_pow(const hash& h, const difficulty_type& d)
{
	uint32_t a[8], b[4];
	memcpy(a, h.h, 32);
	b[0] = static_cast<uint32_t>(d.lo); b[1] = static_cast<uint32_t>(d.lo >> 32);
	b[2] = static_cast<uint32_t>(d.hi); b[3] = static_cast<uint32_t>(d.hi >> 32);
	uint64_t r[12] = {};
	for (int i = 0; i < 8; ++i) {
		uint64_t carry = 0;
		for (int j = 0; j < 4; ++j) {
			const uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + r[i + j] + carry;
			r[i + j] = t & 0xFFFFFFFFu;
			carry = t >> 32;
		}
		for (int k = i + 4; carry && k < 12; ++k) {
			const uint64_t t = r[k] + carry;
			r[k] = t & 0xFFFFFFFFu;
			carry = t >> 32;
		}
	}
	for (int k = 8; k < 12; ++k) if (r[k]) return false;
	return true;
}

unsigned __int128 u128(const difficulty_type& d) { return (static_cast<unsigned __int128>(d.hi) << 64) | d.lo; }

} // namespace

TEST(DifficultyType, CheckPowBoundaries)
{
	const hash all_ones = hash_from_words(~0ULL, ~0ULL, ~0ULL, ~0ULL);
	EXPECT_TRUE(difficulty_type(0, 0).check_pow(all_ones));
	EXPECT_TRUE(difficulty_type(1, 0).check_pow(all_ones));
	EXPECT_FALSE(difficulty_type(2, 0).check_pow(all_ones));
	EXPECT_TRUE(difficulty_type(0, 1).check_pow(hash()));

	// (2^256 - 1) / 3 * 3 = 2^256 - 1: passes exactly at the limit, one more fails.
	const uint64_t third = 0x5555555555555555ULL;
	const hash h3 = hash_from_words(third, third, third, third);
	EXPECT_TRUE(difficulty_type(3, 0).check_pow(h3));
	EXPECT_FALSE(difficulty_type(4, 0).check_pow(h3));

	// Top word times lo has no high half, but the carry from the lower words reaches bit 256.
	const hash carry_only = hash_from_words(~0ULL, ~0ULL, ~0ULL, third);
	EXPECT_FALSE(difficulty_type(3, 0).check_pow(carry_only));
	EXPECT_FALSE(reference_check_pow(carry_only, difficulty_type(3, 0)));
}

TEST(DifficultyType, CheckPowMatchesSchoolbookOnRandomValues)
{
	std::mt19937_64 rng(12345);
	for (int i = 0; i < 200000; ++i) {
		// Random shapes: small tops so both outcomes occur often.
		const int shift_h = static_cast<int>(rng() % 64);
		const int shift_d = static_cast<int>(rng() % 128);
		hash h = hash_from_words(rng(), rng(), rng(), rng() >> shift_h);
		unsigned __int128 dv = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		dv >>= shift_d;
		const difficulty_type d(static_cast<uint64_t>(dv), static_cast<uint64_t>(dv >> 64));
		ASSERT_EQ(d.check_pow(h), reference_check_pow(h, d)) << "case " << i;
	}
}

TEST(DifficultyType, DivisionMatchesInt128)
{
	EXPECT_EQ(difficulty_type(5, 0) / difficulty_type(6, 0), difficulty_type(0, 0));
	EXPECT_EQ(difficulty_type(11, 0) / difficulty_type(6, 0), difficulty_type(1, 0));
	EXPECT_EQ(difficulty_type(~0ULL, ~0ULL) / difficulty_type(1, 1), difficulty_type(~0ULL, 0));

	std::mt19937_64 rng(777);
	for (int i = 0; i < 200000; ++i) {
		unsigned __int128 n = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		unsigned __int128 v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
		n >>= rng() % 128;
		v >>= rng() % 128;
		if (v == 0) v = 1;
		difficulty_type a(static_cast<uint64_t>(n), static_cast<uint64_t>(n >> 64));
		const difficulty_type b(static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64));
		a /= b;
		ASSERT_TRUE(u128(a) == n / v) << "case " << i;
	}
}

TEST(DifficultyType, ArithmeticWraps)
{
	difficulty_type a(~0ULL, 0);
	a += 1;
	EXPECT_EQ(a, difficulty_type(0, 1));
	a -= difficulty_type(1, 0);
	EXPECT_EQ(a, difficulty_type(~0ULL, 0));
	difficulty_type b(~0ULL, ~0ULL);
	b += 1;
	EXPECT_TRUE(b.empty());
	EXPECT_EQ(difficulty_type(1ULL << 63, 0) * 4, difficulty_type(0, 2));
	EXPECT_DOUBLE_EQ(difficulty_type(0, 1).to_double(), 18446744073709551616.0);
}

TEST(DifficultyType, DecimalReader)
{
	struct Row { const char* text; uint64_t value; int next; };
	const Row rows[] = {
		{ "abc123d", 123, EOF },
		{ "  42", 42, EOF },
		{ "", 0, EOF },
		{ "7 8", 7, '8' },
	};
	for (const Row& r : rows) {
		std::istringstream s(r.text);
		difficulty_type d(99, 99);
		s >> d;
		EXPECT_EQ(d, difficulty_type(r.value, 0)) << r.text;
		EXPECT_EQ(s.peek(), r.next) << r.text;
	}
	std::istringstream big("340282366920938463463374607431768211455");
	difficulty_type d;
	big >> d;
	EXPECT_EQ(d, difficulty_type(~0ULL, ~0ULL));
}

TEST(Varint, ReadsCanonicalEncodingsOnly)
{
	struct Row { std::vector<uint8_t> bytes; bool ok; uint64_t value; size_t used; };
	const Row rows[] = {
		{ { 0x00 }, true, 0, 1 },
		{ { 0x7F }, true, 127, 1 },
		{ { 0x80, 0x01 }, true, 128, 2 },
		{ { 0x80, 0x00 }, false, 0, 0 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01 }, true, ~0ULL, 10 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02 }, false, 0, 0 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00 }, false, 0, 0 },
		{ { 0x80 }, false, 0, 0 },
		{ {}, false, 0, 0 },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
		const Row& r = rows[i];
		uint64_t out = 0xDEADBEEF;
		const uint8_t* p = read_varint(r.bytes.data(), r.bytes.data() + r.bytes.size(), out);
		if (r.ok) {
			ASSERT_NE(p, nullptr) << "row " << i;
			EXPECT_EQ(out, r.value) << "row " << i;
			EXPECT_EQ(static_cast<size_t>(p - r.bytes.data()), r.used) << "row " << i;
		}
		else {
			EXPECT_EQ(p, nullptr) << "row " << i;
			EXPECT_EQ(out, 0xDEADBEEFu) << "row " << i;
		}
	}
}

TEST(Varint, WriterRoundTrips)
{
	for (uint64_t v : { 0ULL, 1ULL, 127ULL, 128ULL, 16383ULL, 16384ULL, ~0ULL }) {
		std::vector<uint8_t> buf;
		write_varint(v, buf);
		EXPECT_EQ(buf.size(), varint_size(v));
		uint64_t out;
		ASSERT_EQ(read_varint(buf.data(), buf.data() + buf.size(), out), buf.data() + buf.size());
		EXPECT_EQ(out, v);
	}
}

TEST(Util, EnsureTrailingSlash)
{
	EXPECT_EQ(ensure_trailing_slash(""), "");
	EXPECT_EQ(ensure_trailing_slash("data"), "data/");
	EXPECT_EQ(ensure_trailing_slash("data/"), "data/");
	EXPECT_EQ(ensure_trailing_slash("data\\"), "data\\");
}

TEST(SipHash, PublishedVectorAndKeyForms)
{
	// SipHash-1-3, key 00..0f, empty message.
	const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
	EXPECT_EQ(siphash13(k0, k1, "", 0), 0xabac0158050fc4dcULL);

	hash h;
	for (int i = 0; i < 32; ++i) h.h[i] = static_cast<uint8_t>(i * 7);
	EXPECT_EQ(siphash_hash(h), siphash(h.h, 32));
	EXPECT_EQ(std::hash<hash>()(h), siphash(h.h, 32));
	uint8_t key[72];
	for (int i = 0; i < 72; ++i) key[i] = static_cast<uint8_t>(i);
	EXPECT_EQ(siphash_cache_key(key), siphash(key, 72));
	raw_ip ip;
	ip.data[15] = 1;
	EXPECT_EQ(std::hash<raw_ip>()(ip), siphash(ip.data, 16));
}

namespace {

// Independent SipHash-c-d, checked below against the published 2-4 vectors, then used as the 1-3 oracle.
uint64_t reference_siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* m, size_t n)
{
	auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
	uint64_t v[4] = { k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL };
	auto round = [&]() {
		v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
		v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
		v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
		v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
	};
	auto compress = [&](uint64_t w) { v[3] ^= w; for (int i = 0; i < c_rounds; ++i) round(); v[0] ^= w; };
	size_t i = 0;
	for (; i + 8 <= n; i += 8) {
		uint64_t w = 0;
		for (int j = 7; j >= 0; --j) w = (w << 8) | m[i + j];
		compress(w);
	}
	uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
	for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(m[i + j]) << (8 * j);
	compress(last);
	v[2] ^= 0xFF;
	for (int r = 0; r < d_rounds; ++r) round();
	return v[0] ^ v[1] ^ v[2] ^ v[3];
}

} // namespace

TEST(SipHash, MatchesReferenceOnEveryTailLength)
{
	const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
	uint8_t msg[72];
	for (int i = 0; i < 72; ++i) msg[i] = static_cast<uint8_t>(i);

	// Published SipHash-2-4 values (key 00..0f, message 00..n-1): the reference is sound.
	ASSERT_EQ(reference_siphash(2, 4, k0, k1, msg, 0), 0x726fdb47dd0e0e31ULL);
	ASSERT_EQ(reference_siphash(2, 4, k0, k1, msg, 15), 0xa129ca6149be45e5ULL);
	ASSERT_EQ(reference_siphash(1, 3, k0, k1, msg, 0), 0xabac0158050fc4dcULL);

	for (size_t n = 0; n <= 72; ++n) {
		EXPECT_EQ(siphash13(k0, k1, msg, n), reference_siphash(1, 3, k0, k1, msg, n)) << "length " << n;
	}
}

TEST(ProcessHelpers, CpuFeaturesAgreeWithKernel)
{
	std::ifstream f("/proc/cpuinfo");
	std::string line;
	bool have_flags = false, kernel_bmi1 = false;
	while (std::getline(f, line)) {
		if (line.compare(0, 5, "flags") == 0) {
			have_flags = true;
			kernel_bmi1 = (line + " ").find(" bmi1 ") != std::string::npos;
			break;
		}
	}
	if (!have_flags) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
	EXPECT_EQ(detect_cpu_features().bmi1, kernel_bmi1);
}

TEST(ProcessHelpers, ThreadNameIsCutToFifteenBytes)
{
	struct Row { const char* in; const char* out; };
	const Row rows[] = {
		{ "Logger", "Logger" },
		{ "ThreadPool 12", "ThreadPool 12" },
		{ "P2PServer loop thread", "P2PServer loop " },
		{ "", "" },
	};
	for (const Row& r : rows) {
		char name[32] = {};
		std::thread th([&]() {
			set_thread_name(r.in);
			pthread_getname_np(pthread_self(), name, sizeof(name));
		});
		th.join();
		EXPECT_STREQ(name, r.out);
	}
}

TEST(ProcessHelpers, SeededEnginesDiffer)
{
	std::mt19937_64 a, b;
	seed_mt19937_64(a);
	seed_mt19937_64(b);
	uint64_t ra[4], rb[4];
	for (int i = 0; i < 4; ++i) { ra[i] = a(); rb[i] = b(); }
	EXPECT_NE(memcmp(ra, rb, sizeof(ra)), 0);
	// The state is loaded whole with the position at its end, so the first draw regenerates all of it.
	std::mt19937_64 c;
	seed_mt19937_64(c);
	std::ostringstream text;
	text << c;
	const std::string t = text.str();
	EXPECT_EQ(t.substr(t.rfind(' ')), " 312");
	// Far from the default seed's sequence.
	std::mt19937_64 d;
	EXPECT_NE(ra[0], d());
}

TEST(ProcessHelpers, VersionStringNamesLinkedLibraries)
{
	const std::string v = build_version_string();
	EXPECT_LE(v.size(), 383u);
	EXPECT_EQ(v.rfind("Quorix v4.18.1 (built with GCC/", 0), 0u) << v;
	// A build without a known revision says nothing about one.
	EXPECT_EQ(v.find("unknown"), std::string::npos) << v;
	// The library's build date: this file may be compiled on another day (an incremental build across midnight).
	EXPECT_TRUE(std::regex_search(v, std::regex(" on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\\)\n"))) << v;
	EXPECT_NE(v.find(")\n\nDependencies:\n"), std::string::npos) << v;

	const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
	ASSERT_NE(curl, nullptr);
	const std::string curl_line = std::string(" - libcurl ") + curl->version + ", SSL library: " + (curl->ssl_version ? curl->ssl_version : "none") + "\n";
	EXPECT_NE(v.find(curl_line), std::string::npos) << v;
	EXPECT_NE(v.find(std::string(" - libuv ") + uv_version_string() + "\n"), std::string::npos) << v;
	int major, minor, patch;
	zmq_version(&major, &minor, &patch);
	EXPECT_NE(v.find(" - libzmq " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "\n"), std::string::npos) << v;
	EXPECT_EQ(v.substr(v.size() - 19), " - rapidjson 1.1.0\n");
}

TEST(ProcessHelpers, CurlRunsOnOurAllocationHooks)
{
	ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_ALL, curl_malloc_hook, curl_free_hook, curl_realloc_hook, curl_strdup_hook, curl_calloc_hook), CURLE_OK);
	CURL* c = curl_easy_init();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
	curl_easy_cleanup(c);
	curl_global_cleanup();
}

TEST(ProcessHelpers, ClockSeamCanBeReplacedAndRestored)
{
	const int64_t real = steady_microseconds();
	set_steady_clock_override([]() -> int64_t { return 5000000123; });
	set_wall_clock_override([]() -> int64_t { return 1700000000; });
	EXPECT_EQ(steady_microseconds(), 5000000123);
	EXPECT_EQ(steady_seconds(), 5000);
	EXPECT_EQ(wall_seconds(), 1700000000);
	set_steady_clock_override(nullptr);
	set_wall_clock_override(nullptr);
	EXPECT_GE(steady_microseconds(), real);
	EXPECT_GT(wall_seconds(), 1700000000);
}

TEST(ProcessHelpers, NoDebuggerUnderTest)
{
	// ctest runs without a tracer; TracerPid is 0.
	EXPECT_FALSE(is_debugger_present());
}

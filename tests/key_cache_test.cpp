#include "key_cache.h"
#include "crypto.h"
#include "keccak.h"
#include "thread_pool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quorix;

namespace {

// Allocations on this thread before one fails; -1: none fails. Lets a test fail each allocation of an operation
// in turn, where the code would meet it for real (a full machine), not where a hook says.
thread_local long t_allocationsBeforeFailure = -1;

void* allocate_or_fail(std::size_t size, std::size_t alignment)
{
	if ((t_allocationsBeforeFailure >= 0) && (t_allocationsBeforeFailure-- == 0)) {
		throw std::bad_alloc();
	}
	void* p = nullptr;
	if (alignment <= alignof(std::max_align_t)) {
		p = std::malloc(size ? size : 1);
	}
	else if (posix_memalign(&p, alignment, size ? size : 1) != 0) {
		p = nullptr;
	}
	if (!p) {
		throw std::bad_alloc();
	}
	return p;
}

} // namespace

void* operator new(std::size_t size) { return allocate_or_fail(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_fail(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_fail(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_fail(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// Runs op after setup with its first allocation on this thread failing, then (after setup again) its second, and
// so on, until it runs through; after each failure check() looks at what the failure left. Returns how many
// allocations op made.
template<typename Setup, typename Op, typename Check>
long fail_each_allocation(Setup&& setup, Op&& op, Check&& check)
{
	const bool failed_before = ::testing::Test::HasFailure();
	for (long n = 0;; ++n) {
		setup();
		bool failed = false;
		t_allocationsBeforeFailure = n;
		try {
			op();
		}
		catch (const std::bad_alloc&) {
			failed = true;
		}
		t_allocationsBeforeFailure = -1;
		if (!failed) {
			return n;
		}
		SCOPED_TRACE("allocation " + std::to_string(n + 1) + " failed");
		check();
		if (::testing::Test::HasFailure() && !failed_before) {
			return n;
		}
	}
}

std::atomic<int64_t> g_now_us{ 1000000000LL * 1000000 };
int64_t fake_clock() { return g_now_us.load(); }
void set_now(int64_t seconds) { g_now_us = seconds * 1000000; }

struct FakeClock
{
	FakeClock() { set_now(1000000000); set_steady_clock_override(fake_clock); }
	~FakeClock() { set_steady_clock_override(nullptr); }
};

hash random_point()
{
	uint8_t s[32];
	crypto_core_ed25519_scalar_random(s);
	hash p;
	EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.h, s), 0);
	return p;
}

hash random_scalar()
{
	hash s;
	crypto_core_ed25519_scalar_random(s.h);
	return s;
}

hash not_a_point()
{
	hash h;
	h.h[0] = 2;  // y = 2 is not on the curve
	return h;
}

hash failed_encoding()
{
	// (x, y) = (1, 1): the placeholder of a failed batch item
	hash h;
	h.h[0] = 0x01;
	h.h[31] = 0x80;
	return h;
}

} // namespace

TEST(KeyCache, SingleValuesMatchDirectComputation)
{
	Cache cache;
	for (int i = 0; i < 20; ++i) {
		const hash pub = random_point(), sec = random_scalar(), base = random_point();
		const uint64_t index = static_cast<uint64_t>(i) * 37;

		hash expected_d;
		ASSERT_TRUE(generate_key_derivation(pub, sec, expected_d));
		for (int round = 0; round < 2; ++round) {  // miss, then hit
			hash d;
			uint8_t tag = 0;
			ASSERT_TRUE(cache.get_key_derivation(pub, sec, index, d, tag));
			EXPECT_EQ(d, expected_d);
			EXPECT_EQ(tag, derive_view_tag(expected_d, index));

			hash expected_k, k;
			ASSERT_TRUE(derive_public_key(d, index, base, expected_k));
			ASSERT_TRUE(cache.get_derived_public_key(d, index, base, k));
			EXPECT_EQ(k, expected_k);
		}
	}
	EXPECT_EQ(cache.num_derivations(), 20u);
	EXPECT_EQ(cache.num_public_keys(), 20u);
	EXPECT_EQ(cache.num_points(), 40u);
}

TEST(KeyCache, TransactionKeysWithAndWithoutTheProcessCache)
{
	const hash seed = random_scalar(), prev = random_scalar();
	hash pub, sec, pub2, sec2;
	generate_tx_keys(pub, sec, seed, prev);

	ASSERT_EQ(g_keyDerivationCache, nullptr);
	Cache::get_tx_keys(pub2, sec2, seed, prev);
	EXPECT_EQ(pub2, pub);
	EXPECT_EQ(sec2, sec);

	create_key_derivation_cache();
	Cache* c = g_keyDerivationCache;
	ASSERT_NE(c, nullptr);
	create_key_derivation_cache();
	EXPECT_EQ(g_keyDerivationCache, c);
	for (int i = 0; i < 2; ++i) {
		Cache::get_tx_keys(pub2, sec2, seed, prev);
		EXPECT_EQ(pub2, pub);
		EXPECT_EQ(sec2, sec);
		EXPECT_EQ(c->num_tx_keys(), 1u);
	}
	destroy_key_derivation_cache();
	EXPECT_EQ(g_keyDerivationCache, nullptr);
	destroy_key_derivation_cache();
}

TEST(KeyCache, ViewTagSlots)
{
	Cache cache;
	const hash pub = random_point(), sec = random_scalar();
	hash d;
	uint8_t tag;

	for (uint64_t index = 0; index < 8; ++index) {
		ASSERT_TRUE(cache.get_key_derivation(pub, sec, index, d, tag));
		EXPECT_EQ(tag, derive_view_tag(d, index));
	}
	// Again in another order: same tags, nothing new recorded.
	for (uint64_t index = 8; index-- > 0;) {
		ASSERT_TRUE(cache.get_key_derivation(pub, sec, index, d, tag));
		EXPECT_EQ(tag, derive_view_tag(d, index));
	}

	DerivationEntry e;
	ASSERT_TRUE(cache.find_derivation_entry(pub, sec, e));
	EXPECT_EQ(e.m_derivation, d);
	for (uint32_t i = 0; i < 7; ++i) {
		EXPECT_EQ(e.m_viewTags[i], (i << 8) | derive_view_tag(d, i)) << i;  // the eighth index is not recorded
	}
}

// An index of 2^24 or more does not fit a slot; recording it truncated would answer later lookups of
// another index with its tag.
TEST(KeyCache, LargeOutputIndicesAreComputedNotRecorded)
{
	Cache cache;
	const hash pub = random_point(), sec = random_scalar();
	hash d;
	uint8_t tag;

	const uint64_t big[] = { 1ULL << 24, (1ULL << 24) + 5, (1ULL << 32) + 5, UINT64_MAX };
	for (uint64_t index : big) {
		ASSERT_TRUE(cache.get_key_derivation(pub, sec, index, d, tag));
		EXPECT_EQ(tag, derive_view_tag(d, index));
	}
	DerivationEntry e;
	ASSERT_TRUE(cache.find_derivation_entry(pub, sec, e));
	EXPECT_EQ(e.m_viewTags[0], DerivationEntry::EMPTY_SLOT);

	ASSERT_TRUE(cache.get_key_derivation(pub, sec, 5, d, tag));
	EXPECT_EQ(tag, derive_view_tag(d, 5));
	ASSERT_TRUE(cache.get_key_derivation(pub, sec, (1ULL << 24) + 5, d, tag));
	EXPECT_EQ(tag, derive_view_tag(d, (1ULL << 24) + 5));

	std::vector<std::pair<hash, int>> results;
	ASSERT_TRUE(cache.batch_derivations({ { pub, 5 }, { pub, (1ULL << 24) + 5 }, { pub, (1ULL << 40) + 5 } }, sec, results));
	EXPECT_EQ(results[0].second, derive_view_tag(d, 5));
	EXPECT_EQ(results[1].second, derive_view_tag(d, (1ULL << 24) + 5));
	EXPECT_EQ(results[2].second, derive_view_tag(d, (1ULL << 40) + 5));
	ASSERT_TRUE(cache.find_derivation_entry(pub, sec, e));
	EXPECT_EQ(e.m_viewTags[0], (5u << 8) | derive_view_tag(d, 5));
	EXPECT_EQ(e.m_viewTags[1], DerivationEntry::EMPTY_SLOT);
}

TEST(KeyCache, KeysThatAreNotPointsFailAndStayFailed)
{
	Cache cache;
	const hash bad = not_a_point(), sec = random_scalar();

	for (int round = 0; round < 2; ++round) {
		ExtendedPoint p;
		EXPECT_FALSE(cache.get_point(bad, p, nullptr));

		hash d;
		d.h[5] = 1;
		uint8_t tag = 77;
		EXPECT_FALSE(cache.get_key_derivation(bad, sec, 0, d, tag));
		EXPECT_TRUE(d.empty());
		EXPECT_EQ(tag, 77);

		hash k;
		k.h[0] = 9;
		EXPECT_FALSE(cache.get_derived_public_key(random_scalar(), 0, bad, k));
		EXPECT_EQ(k.h[0], 9);
	}
	PointEntry e;
	ASSERT_TRUE(cache.find_point_entry(bad, e));
	EXPECT_FALSE(e.m_valid);
	EXPECT_EQ(cache.num_points(), 1u);
	EXPECT_EQ(cache.num_derivations(), 0u);
	EXPECT_EQ(cache.num_public_keys(), 0u);
}

TEST(KeyCache, PointTableAddedOnDemand)
{
	Cache cache;
	const hash key = random_point();
	ExtendedPoint p;
	ASSERT_TRUE(cache.get_point(key, p, nullptr));
	PointEntry e;
	ASSERT_TRUE(cache.find_point_entry(key, e));
	EXPECT_FALSE(e.m_hasTable);

	CachedPoint table[8], expected[8];
	ASSERT_TRUE(cache.get_point(key, p, &table));
	point_odd_multiples(expected, p);
	EXPECT_EQ(memcmp(table, expected, sizeof(table)), 0);
	ASSERT_TRUE(cache.find_point_entry(key, e));
	EXPECT_TRUE(e.m_hasTable);
	EXPECT_EQ(memcmp(e.m_table, expected, sizeof(expected)), 0);
	EXPECT_EQ(cache.num_points(), 1u);
}

TEST(KeyCache, PruningKeepsTheNewestEntries)
{
	FakeClock clock;

	// Transaction keys at their real limit: 10,001 entries leave 5,000.
	{
		Cache cache;
		hash prev;
		for (uint32_t i = 0; i <= 10000; ++i) {
			set_now(1000000000 + i / 100);  // 100 entries per second
			hash seed, pub, sec;
			memcpy(seed.h, &i, 4);
			// Compute directly then insert through the cache's own path: the pair is cheap to check.
			g_keyDerivationCache = &cache;
			Cache::get_tx_keys(pub, sec, seed, prev);
			g_keyDerivationCache = nullptr;
			if (i < 10000) {
				ASSERT_EQ(cache.num_tx_keys(), i + 1);
			}
		}
		EXPECT_EQ(cache.num_tx_keys(), 5000u);
	}

	// Derivations with small limits: strictly newer than the boundary second stay, strictly older go.
	{
		CacheLimits limits;
		limits.derivations_limit = 40;
		limits.derivations_keep = 25;
		Cache cache(limits);
		const hash pub = random_point();
		std::vector<hash> secrets;
		for (int i = 0; i <= 40; ++i) {
			set_now(2000000000 + i / 10);  // seconds 0..4, ten entries each (one in the last)
			secrets.push_back(random_scalar());
			hash d;
			uint8_t tag;
			ASSERT_TRUE(cache.get_key_derivation(pub, secrets.back(), 0, d, tag));
		}
		EXPECT_EQ(cache.num_derivations(), 25u);
		// Ages: second 4 (1 entry), 3 (10), 2 (10), 1 (10): the boundary is second 1, four of its ten survive.
		int kept_boundary = 0;
		for (int i = 0; i <= 40; ++i) {
			DerivationEntry e;
			const bool kept = cache.find_derivation_entry(pub, secrets[i], e);
			if (i >= 20) EXPECT_TRUE(kept) << i;
			else if (i < 10) EXPECT_FALSE(kept) << i;
			else kept_boundary += kept;
		}
		EXPECT_EQ(kept_boundary, 4);
	}
}

// Many rounds of pruning and clearing by time: slots freed by one round hold new entries in the next, and every
// key still finds its own value after every step. One entry per second, so the newest entries are exactly the ones
// kept.
TEST(KeyCache, ChurnKeepsEachKeyWithItsOwnValue)
{
	FakeClock clock;
	CacheLimits limits;
	limits.derivations_limit = 100;
	limits.derivations_keep = 60;
	Cache cache(limits);
	const hash pub = random_point();
	std::vector<hash> secrets, derivations;
	std::vector<uint8_t> tags;
	size_t expected = 0;
	for (uint32_t i = 0; i < 1000; ++i) {
		set_now(2000000000 + i);
		secrets.push_back(random_scalar());
		hash d;
		uint8_t tag;
		ASSERT_TRUE(cache.get_key_derivation(pub, secrets.back(), i, d, tag));
		derivations.push_back(d);
		tags.push_back(tag);
		expected = (expected + 1 > 100) ? 60 : (expected + 1);
		// Two clears in a row: the second walks the slots the first freed, before any insert reuses them.
		if (i % 250 == 100) {
			cache.clear(2000000000 + i - 30);
			cache.clear(2000000000 + i - 20);
			expected = std::min<size_t>(expected, 21);
		}
		// Everything cleared: the next hundred inserts take every freed slot, the older ones too.
		if (i % 250 == 200) {
			cache.clear(2000000000 + i + 1);
			expected = 0;
		}
		// After every step: exactly the newest entries, each with its own value.
		ASSERT_EQ(cache.num_derivations(), expected) << i;
		for (uint32_t j = 0; j <= i; ++j) {
			DerivationEntry e;
			const bool kept = cache.find_derivation_entry(pub, secrets[j], e);
			ASSERT_EQ(kept, j + expected > i) << i << ' ' << j;
			if (kept) {
				ASSERT_EQ(e.m_derivation, derivations[j]) << i << ' ' << j;
				ASSERT_EQ(e.m_viewTags[0], (j << 8) | tags[j]) << i << ' ' << j;
				ASSERT_EQ(e.m_viewTags[1], DerivationEntry::EMPTY_SLOT) << i << ' ' << j;
			}
		}
	}
}

TEST(KeyCache, PointsPrunedAtTheirLimit)
{
	FakeClock clock;
	Cache cache;
	std::mt19937_64 rng(1);
	for (uint32_t i = 0; i <= 20000; ++i) {
		set_now(1000000000 + i / 1000);
		hash k;
		for (int j = 0; j < 4; ++j) { const uint64_t w = rng(); memcpy(k.h + 8 * j, &w, 8); }
		ExtendedPoint p;
		cache.get_point(k, p, nullptr);
	}
	EXPECT_EQ(cache.num_points(), 10000u);
}

TEST(KeyCache, ClearByInsertionTime)
{
	FakeClock clock;
	Cache cache;
	const hash pub = random_point(), sec1 = random_scalar(), sec2 = random_scalar(), base = random_point();
	hash d, k, tp, ts;
	uint8_t tag;

	set_now(1000);
	ASSERT_TRUE(cache.get_key_derivation(pub, sec1, 0, d, tag));
	ASSERT_TRUE(cache.get_derived_public_key(d, 0, base, k));
	set_now(2000);
	ASSERT_TRUE(cache.get_key_derivation(pub, sec2, 0, d, tag));
	ASSERT_TRUE(cache.get_derived_public_key(d, 0, base, k));
	// Constant use does not refresh an entry.
	set_now(3000);
	ASSERT_TRUE(cache.get_key_derivation(pub, sec1, 0, d, tag));

	cache.clear(1500);
	EXPECT_EQ(cache.num_derivations(), 1u);
	EXPECT_EQ(cache.num_public_keys(), 1u);
	DerivationEntry e;
	EXPECT_TRUE(cache.find_derivation_entry(pub, sec2, e));

	cache.clear(5000);
	EXPECT_EQ(cache.num_derivations(), 0u);
	EXPECT_EQ(cache.num_public_keys(), 0u);
	EXPECT_EQ(cache.num_points(), 2u);

	cache.clear(0);
	EXPECT_EQ(cache.num_points(), 0u);
	ASSERT_TRUE(cache.get_key_derivation(pub, sec1, 0, d, tag));
	EXPECT_EQ(cache.num_derivations(), 1u);
}

// Batches give exactly the single-call results for any number of threads, fewer or more than the items.
TEST(KeyCache, BatchesMatchSingleCalls)
{
	const hash sec = random_scalar();
	std::vector<hash> pubs;
	for (int i = 0; i < 40; ++i) pubs.push_back(random_point());

	for (uint32_t threads : { 1u, 2u, 3u, 8u, 32u }) {
		for (size_t n : { size_t(0), size_t(1), size_t(3), size_t(40) }) {
			SCOPED_TRACE("threads " + std::to_string(threads) + " items " + std::to_string(n));
			Cache cache, reference;

			std::vector<std::pair<hash, uint64_t>> inputs;
			for (size_t i = 0; i < n; ++i) inputs.emplace_back(pubs[i], i * 3);
			if (n >= 3) {
				inputs[1].first = not_a_point();
				inputs.push_back(inputs[2]);  // a duplicate
			}

			std::vector<std::pair<hash, int>> results(5);
			EXPECT_EQ(cache.batch_derivations(inputs, sec, results, thread_pool(), threads), n < 3);
			ASSERT_EQ(results.size(), inputs.size());

			std::vector<batch_public_key_input> pk_inputs;
			for (size_t i = 0; i < inputs.size(); ++i) {
				hash d;
				uint8_t tag = 0;
				if (!reference.get_key_derivation(inputs[i].first, sec, inputs[i].second, d, tag)) {
					EXPECT_EQ(results[i].first, failed_encoding());
					EXPECT_EQ(results[i].second, -1);
					continue;
				}
				EXPECT_EQ(results[i].first, d) << i;
				EXPECT_EQ(results[i].second, tag) << i;
				pk_inputs.push_back({ d, inputs[i].second, (i % 5 == 4) ? not_a_point() : pubs[(i + 7) % pubs.size()] });
			}
			EXPECT_EQ(cache.num_derivations(), (n >= 3) ? n - 1 : n);

			std::vector<std::pair<hash, bool>> pk_results;
			const bool all_good = pk_inputs.size() < 5;
			EXPECT_EQ(cache.batch_public_keys(pk_inputs, pk_results, thread_pool(), threads), all_good);
			ASSERT_EQ(pk_results.size(), pk_inputs.size());
			size_t stored = 0;
			for (size_t i = 0; i < pk_inputs.size(); ++i) {
				hash k;
				const bool ok = reference.get_derived_public_key(pk_inputs[i].derivation, pk_inputs[i].output_index, pk_inputs[i].base_key, k);
				EXPECT_EQ(pk_results[i].second, ok) << i;
				EXPECT_EQ(pk_results[i].first, ok ? k : failed_encoding()) << i;
				stored += ok;
			}
			// The duplicate pair is stored once.
			EXPECT_EQ(cache.num_public_keys(), reference.num_public_keys());

			// Everything is a hit now and gives the same answers.
			std::vector<std::pair<hash, int>> again;
			cache.batch_derivations(inputs, sec, again, thread_pool(), threads);
			EXPECT_EQ(again, results);
			std::vector<std::pair<hash, bool>> pk_again;
			cache.batch_public_keys(pk_inputs, pk_again, thread_pool(), threads);
			for (size_t i = 0; i < pk_inputs.size(); ++i) {
				if (pk_results[i].second) {
					EXPECT_EQ(pk_again[i], pk_results[i]);
				}
			}
		}
	}
}

// Batches over keys with a torsion component against libsodium: 8*s*(P + T) = (8s mod l)*P, and
// Hs(d || i)*G + (B + T) as libsodium's sum.
TEST(KeyCache, BatchesAgreeWithLibsodiumOnTorsionedKeys)
{
	std::vector<hash> torsion(8);
	torsion[0].h[0] = 1;
	ASSERT_TRUE(from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", torsion[1]));
	for (int k = 2; k < 8; ++k) {
		ASSERT_EQ(crypto_core_ed25519_add(torsion[k].h, torsion[k - 1].h, torsion[1].h), 0);
	}

	const hash sec = random_scalar();
	hash eight, s8;
	eight.h[0] = 8;
	crypto_core_ed25519_scalar_mul(s8.h, sec.h, eight.h);

	constexpr size_t N = 64;
	std::vector<std::pair<hash, uint64_t>> inputs;
	std::vector<hash> expected_d;
	for (size_t i = 0; i < N; ++i) {
		const hash p = random_point();
		hash pt, d;
		ASSERT_EQ(crypto_core_ed25519_add(pt.h, p.h, torsion[i % 8].h), 0);
		ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(d.h, s8.h, p.h), 0);
		inputs.emplace_back(pt, i);
		expected_d.push_back(d);
	}

	std::vector<batch_public_key_input> pk_inputs;
	std::vector<hash> expected_k;
	for (size_t i = 0; i < N; ++i) {
		const hash& base = inputs[(i + 1) % N].first;
		pk_inputs.push_back({ expected_d[i], i, base });
		uint8_t buf[HASH_SIZE + 10], wide[64] = {};
		memcpy(buf, expected_d[i].h, HASH_SIZE);
		const hash h = keccak_256(buf, HASH_SIZE + write_varint(i, buf + HASH_SIZE));
		memcpy(wide, h.h, HASH_SIZE);
		hash hs, hg, k;
		crypto_core_ed25519_scalar_reduce(hs.h, wide);
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(hg.h, hs.h), 0);
		ASSERT_EQ(crypto_core_ed25519_add(k.h, hg.h, base.h), 0);
		expected_k.push_back(k);
	}

	for (uint32_t threads : { 1u, 3u }) {
		Cache cache;
		std::vector<std::pair<hash, int>> results;
		ASSERT_TRUE(cache.batch_derivations(inputs, sec, results, thread_pool(), threads));
		std::vector<std::pair<hash, bool>> pk_results;
		ASSERT_TRUE(cache.batch_public_keys(pk_inputs, pk_results, thread_pool(), threads));
		for (size_t i = 0; i < N; ++i) {
			EXPECT_EQ(results[i].first, expected_d[i]) << threads << " threads, item " << i;
			EXPECT_EQ(results[i].second, derive_view_tag(expected_d[i], i)) << i;
			EXPECT_EQ(pk_results[i].first, expected_k[i]) << threads << " threads, item " << i;
		}
	}
}

// Recurring view keys get comb tables from their second use, at most as many as the limit, and every derivation
// stays exactly the direct one: keys of prime order, with a torsion part, of small order and not points at all,
// secret keys with and without the top bit, one at a time and in batches.
TEST(KeyCache, ViewKeyTablesFromTheSecondUseWithinTheirLimit)
{
	FakeClock clock;
	set_now(1000);
	CacheLimits limits;
	limits.view_key_tables_limit = 4;
	Cache cache(limits);

	hash torsioned, small_order;
	ASSERT_TRUE(from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", small_order));
	ASSERT_EQ(crypto_core_ed25519_add(torsioned.h, random_point().h, small_order.h), 0);
	std::vector<hash> wallets = { torsioned, small_order, random_point(), not_a_point(), random_point(), random_point() };

	hash top_bit;
	memset(top_bit.h, 0xFF, 32);
	top_bit.h[31] = 0x7F;
	hash above;  // 2^256 - 1: its top digit is out of the comb tables' range, the sliding-window form only
	memset(above.h, 0xFF, 32);
	const std::vector<hash> secrets = { random_scalar(), random_scalar(), top_bit, above, random_scalar() };

	for (size_t round = 0; round < secrets.size(); ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		std::vector<std::pair<hash, uint64_t>> inputs;
		for (size_t i = 0; i < wallets.size(); ++i) inputs.emplace_back(wallets[i], i);
		std::vector<std::pair<hash, int>> results;
		EXPECT_FALSE(cache.batch_derivations(inputs, secrets[round], results, thread_pool(), 2));
		for (size_t i = 0; i < wallets.size(); ++i) {
			hash expected;
			if (!generate_key_derivation(wallets[i], secrets[round], expected)) {
				EXPECT_EQ(results[i].second, -1) << i;
				continue;
			}
			EXPECT_EQ(results[i].first, expected) << i;
			EXPECT_EQ(results[i].second, derive_view_tag(expected, i)) << i;

			// One at a time, through the same tables (from the second round: the batch builds them, several at once).
			if (round == 0) {
				continue;
			}
			const hash sec = random_scalar();
			ASSERT_TRUE(generate_key_derivation(wallets[i], sec, expected));
			hash d;
			uint8_t tag;
			ASSERT_TRUE(cache.get_key_derivation(wallets[i], sec, 3, d, tag));
			EXPECT_EQ(d, expected) << i;
		}
		// None after the first use; from the second on, as many as the limit allows (the rest go without).
		EXPECT_EQ(cache.num_view_key_tables(), (round == 0) ? 0u : 4u);
	}

	// A table goes once its key is unused since the time given.
	set_now(2000);
	std::vector<std::pair<hash, int>> results;
	cache.batch_derivations({ { wallets[0], 0 } }, random_scalar(), results, thread_pool(), 1);
	cache.clear(1500);
	EXPECT_EQ(cache.num_view_key_tables(), 1u);
	cache.clear(0);
	EXPECT_EQ(cache.num_view_key_tables(), 0u);
}

TEST(KeyCache, BatchFillsMissingViewTagsOfCachedDerivations)
{
	Cache cache;
	const hash pub = random_point(), sec = random_scalar();
	hash d;
	uint8_t tag;
	ASSERT_TRUE(cache.get_key_derivation(pub, sec, 1, d, tag));

	std::vector<std::pair<hash, int>> results;
	ASSERT_TRUE(cache.batch_derivations({ { pub, 1 }, { pub, 2 }, { pub, 2 } }, sec, results, thread_pool(), 4));
	for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].first, d);
	EXPECT_EQ(results[0].second, tag);
	EXPECT_EQ(results[1].second, derive_view_tag(d, 2));
	EXPECT_EQ(results[2].second, derive_view_tag(d, 2));

	DerivationEntry e;
	ASSERT_TRUE(cache.find_derivation_entry(pub, sec, e));
	EXPECT_EQ(e.m_viewTags[0], (1u << 8) | tag);
	EXPECT_EQ(e.m_viewTags[1], (2u << 8) | derive_view_tag(d, 2));
	EXPECT_EQ(e.m_viewTags[2], DerivationEntry::EMPTY_SLOT);
}

TEST(KeyCache, ConcurrentCallersAgree)
{
	Cache cache;
	// A new secret key each round: the view keys' tables are built and used while the other threads read them.
	const hash secrets[3] = { random_scalar(), random_scalar(), random_scalar() };
	std::vector<hash> pubs;
	std::vector<hash> expected[3];
	for (int i = 0; i < 8; ++i) {
		pubs.push_back(random_point());
		for (int round = 0; round < 3; ++round) {
			hash d;
			ASSERT_TRUE(generate_key_derivation(pubs.back(), secrets[round], d));
			expected[round].push_back(d);
		}
	}

	std::atomic<int> mismatches{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&, t]() {
			for (int round = 0; round < 3; ++round) {
				const hash& sec = secrets[round];
				for (size_t i = 0; i < pubs.size(); ++i) {
					hash d;
					uint8_t tag;
					if (!cache.get_key_derivation(pubs[i], sec, (i + t) % 10, d, tag) || d != expected[round][i] ||
						tag != derive_view_tag(d, (i + t) % 10)) {
						++mismatches;
					}
				}
				std::vector<std::pair<hash, uint64_t>> in;
				for (size_t i = 0; i < pubs.size(); ++i) in.emplace_back(pubs[i], i);
				std::vector<std::pair<hash, int>> out;
				cache.batch_derivations(in, sec, out, thread_pool(), 3);
				for (size_t i = 0; i < pubs.size(); ++i) {
					if (out[i].first != expected[round][i]) ++mismatches;
				}
				if ((t == 0) && (round == 1)) cache.clear(0);
			}
		});
	}
	for (std::thread& th : threads) th.join();
	EXPECT_EQ(mismatches, 0);
}

// Callers at the same time share the view-key tables' room: a table counts against the limit from the moment it is
// due, while it is built outside the lock. Each caller brings more keys to their second use than the limit holds and
// all start at once, so their builds overlap (a few rounds, in case a busy machine runs them one after another).
TEST(KeyCache, ConcurrentCallersShareTheViewKeyTableLimit)
{
	constexpr size_t LIMIT = 64, CALLERS = 4, ROUNDS = 5;
	const hash first = random_scalar(), second = random_scalar();
	std::vector<std::vector<std::pair<hash, uint64_t>>> inputs(CALLERS);
	std::vector<std::vector<hash>> expected(CALLERS);
	for (size_t c = 0; c < CALLERS; ++c) {
		for (size_t i = 0; i < LIMIT; ++i) {
			inputs[c].emplace_back(random_point(), i);
			expected[c].emplace_back();
			ASSERT_TRUE(generate_key_derivation(inputs[c][i].first, second, expected[c][i]));
		}
	}

	for (size_t round = 0; round < ROUNDS; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		CacheLimits limits;
		limits.view_key_tables_limit = LIMIT;
		Cache cache(limits);
		std::vector<std::pair<hash, int>> results;
		for (size_t c = 0; c < CALLERS; ++c) {
			ASSERT_TRUE(cache.batch_derivations(inputs[c], first, results, thread_pool(), 1));
		}
		ASSERT_EQ(cache.num_view_key_tables(), 0u);

		std::atomic<size_t> ready{ 0 };
		std::vector<std::vector<std::pair<hash, int>>> out(CALLERS);
		std::vector<std::thread> callers;
		for (size_t c = 0; c < CALLERS; ++c) {
			callers.emplace_back([&, c]() {
				++ready;
				while (ready.load() < CALLERS) {
					std::this_thread::yield();
				}
				cache.batch_derivations(inputs[c], second, out[c], thread_pool(), 1);
			});
		}
		for (std::thread& t : callers) {
			t.join();
		}
		EXPECT_EQ(cache.num_view_key_tables(), LIMIT) << "callers at the same time held more tables than the limit";
		EXPECT_TRUE(cache.maps_whole());
		for (size_t c = 0; c < CALLERS; ++c) {
			for (size_t i = 0; i < LIMIT; ++i) {
				EXPECT_EQ(out[c][i].first, expected[c][i]) << c << ' ' << i;
			}
		}
	}
}

// Whatever allocation fails inside an operation, the maps stay whole (every entry the index finds, no other),
// and what comes next works as if the operation had not run: a view-key table that was due is built by the key's
// next use (none stays "being built"), the room of the failed builds comes back, and pruning keeps exactly its
// count.
TEST(KeyCache, AFailedAllocationLeavesTheMapsWhole)
{
	FakeClock clock;
	CacheLimits limits;
	limits.derivations_limit = 40;
	limits.derivations_keep = 25;
	limits.view_key_tables_limit = 4;
	std::unique_ptr<Cache> cache;
	std::vector<hash> wallets;
	for (int i = 0; i < 6; ++i) wallets.push_back(random_point());
	const hash base = random_point();
	std::vector<std::pair<hash, uint64_t>> inputs;
	for (size_t i = 0; i < wallets.size(); ++i) inputs.emplace_back(wallets[i], i);
	std::vector<std::pair<hash, int>> results;

	// Entries of every map, old and new, and view keys with their tables.
	auto filled = [&]() {
		cache.reset(new Cache(limits));
		g_keyDerivationCache = cache.get();
		for (int64_t t : { 1000, 2000 }) {
			set_now(t);
			for (int i = 0; i < 2; ++i) {
				ASSERT_TRUE(cache->batch_derivations(inputs, random_scalar(), results, thread_pool(), 1));
				std::vector<batch_public_key_input> pk;
				for (size_t k = 0; k < results.size(); ++k) pk.push_back({ results[k].first, k, base });
				std::vector<std::pair<hash, bool>> pk_results;
				ASSERT_TRUE(cache->batch_public_keys(pk, pk_results, thread_pool(), 1));
				hash pub, sec;
				Cache::get_tx_keys(pub, sec, random_scalar(), random_scalar());
			}
		}
		g_keyDerivationCache = nullptr;
		ASSERT_EQ(cache->num_view_key_tables(), 4u);
		ASSERT_EQ(cache->num_derivations(), 24u);
	};

	{
		SCOPED_TRACE("clearing by time");
		const long allocations = fail_each_allocation(filled, [&]() { cache->clear(1500); }, [&]() {
			EXPECT_TRUE(cache->maps_whole());
			cache->clear(1500);
			EXPECT_TRUE(cache->maps_whole());
			EXPECT_EQ(cache->num_derivations(), 12u);
			EXPECT_EQ(cache->num_public_keys(), 12u);
			EXPECT_EQ(cache->num_tx_keys(), 2u);
			EXPECT_EQ(cache->num_view_key_tables(), 4u);
		});
		EXPECT_GT(allocations, 0);
	}
	{
		SCOPED_TRACE("pruning");
		auto more = [&](int n) {
			for (int i = 0; i < n; ++i) {
				hash d;
				uint8_t tag;
				ASSERT_TRUE(cache->get_key_derivation(wallets[0], random_scalar(), 0, d, tag));
			}
		};
		fail_each_allocation([&]() { filled(); set_now(3000); more(16); }, [&]() { more(1); }, [&]() {
			EXPECT_TRUE(cache->maps_whole());
			more(1);
			EXPECT_TRUE(cache->maps_whole());
			EXPECT_EQ(cache->num_derivations(), 25u);
		});
	}
	{
		SCOPED_TRACE("building view-key tables");
		auto first_use = [&]() {
			cache.reset(new Cache(limits));
			ASSERT_TRUE(cache->batch_derivations(inputs, random_scalar(), results, thread_pool(), 1));
			ASSERT_EQ(cache->num_view_key_tables(), 0u);
		};
		const long allocations = fail_each_allocation(first_use, [&]() { cache->batch_derivations(inputs, random_scalar(), results, thread_pool(), 1); },
			[&]() {
				EXPECT_TRUE(cache->maps_whole());
				EXPECT_TRUE(cache->batch_derivations(inputs, random_scalar(), results, thread_pool(), 1));
				EXPECT_EQ(cache->num_view_key_tables(), 4u) << "a due table was not built by its key's next use";
				EXPECT_TRUE(cache->maps_whole());
			});
		EXPECT_GT(allocations, 4);
	}
}

// A map pruned when it holds more than its limit keeps `keep` entries: a keep above its limit is refused.
TEST(KeyCache, MoreToKeepThanTheLimitIsRefused)
{
	using Count = size_t CacheLimits::*;
	const std::pair<Count, Count> maps[] = {
		{ &CacheLimits::derivations_limit, &CacheLimits::derivations_keep },
		{ &CacheLimits::public_keys_limit, &CacheLimits::public_keys_keep },
		{ &CacheLimits::tx_keys_limit, &CacheLimits::tx_keys_keep },
		{ &CacheLimits::points_limit, &CacheLimits::points_keep },
		{ &CacheLimits::view_keys_limit, &CacheLimits::view_keys_keep },
	};
	for (const auto& m : maps) {
		CacheLimits limits;
		limits.*(m.second) = limits.*(m.first) + 1;
		EXPECT_THROW(Cache cache(limits), std::invalid_argument);
		limits.*(m.second) = limits.*(m.first);
		EXPECT_NO_THROW(Cache cache(limits));
	}
}

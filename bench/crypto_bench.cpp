// Key-derivation hot path: our arithmetic beside libsodium's.
#include "crypto.h"
#include "ed25519.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

using namespace quorix;

namespace {

struct Keys
{
	std::vector<hash> pub, sec;

	explicit Keys(size_t n)
	{
		if (sodium_init() < 0) abort();
		for (size_t i = 0; i < n; ++i) {
			hash s, p;
			crypto_core_ed25519_scalar_random(s.h);
			uint8_t k[32];
			crypto_core_ed25519_scalar_random(k);
			crypto_scalarmult_ed25519_base_noclamp(p.h, k);
			sec.push_back(s);
			pub.push_back(p);
		}
	}
};

const Keys& keys()
{
	static const Keys k(256);
	return k;
}

// 8*s*A with A's odd-multiples table ready (as the point cache keeps it).
void BM_KeyDerivation_Table(benchmark::State& state)
{
	const Keys& k = keys();
	std::vector<std::array<CachedPoint, 8>> tables(k.pub.size());
	for (size_t i = 0; i < k.pub.size(); ++i) {
		ExtendedPoint p;
		point_from_bytes(p, k.pub[i].h);
		CachedPoint t[8];
		point_odd_multiples(t, p);
		std::copy(t, t + 8, tables[i].begin());
	}
	size_t i = 0;
	for (auto _ : state) {
		CachedPoint t[8];
		std::copy(tables[i].begin(), tables[i].end(), t);
		int8_t digits[256];
		scalar_slide(digits, k.sec[i].h);
		ProjectivePoint r;
		key_derivation_point(r, t, digits);
		hash d;
		point_to_bytes(d.h, r);
		benchmark::DoNotOptimize(d);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_KeyDerivation_Table);

// Full derivation from bytes: decode, table, multiply, three doublings, encode.
void BM_KeyDerivation_Full(benchmark::State& state)
{
	const Keys& k = keys();
	size_t i = 0;
	for (auto _ : state) {
		hash d;
		generate_key_derivation(k.pub[i], k.sec[i], d);
		benchmark::DoNotOptimize(d);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_KeyDerivation_Full);

// libsodium's variable-base multiplication (it also checks the point, as a derivation from bytes does).
void BM_Sodium_ScalarmultNoclamp(benchmark::State& state)
{
	const Keys& k = keys();
	size_t i = 0;
	for (auto _ : state) {
		uint8_t q[32];
		benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(q, k.sec[i].h, k.pub[i].h));
		benchmark::DoNotOptimize(q);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_Sodium_ScalarmultNoclamp);

void BM_DerivePublicKey(benchmark::State& state)
{
	const Keys& k = keys();
	std::vector<ExtendedPoint> points(k.pub.size());
	for (size_t i = 0; i < k.pub.size(); ++i) point_from_bytes(points[i], k.pub[i].h);
	size_t i = 0;
	uint64_t index = 0;
	for (auto _ : state) {
		ProjectivePoint r;
		derived_public_key_point(r, k.sec[i], index++, points[i]);
		hash out;
		point_to_bytes(out.h, r);
		benchmark::DoNotOptimize(out);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_DerivePublicKey);

void BM_ViewTag(benchmark::State& state)
{
	const Keys& k = keys();
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(derive_view_tag(k.pub[i], i));
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_ViewTag);

void BM_FixedBase(benchmark::State& state)
{
	const Keys& k = keys();
	size_t i = 0;
	for (auto _ : state) {
		ExtendedPoint p;
		point_mul_base(p, k.sec[i].h);
		hash out;
		point_to_bytes(out.h, p);
		benchmark::DoNotOptimize(out);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_FixedBase);

void BM_Sodium_FixedBase(benchmark::State& state)
{
	const Keys& k = keys();
	size_t i = 0;
	for (auto _ : state) {
		uint8_t q[32];
		benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(q, k.sec[i].h));
		benchmark::DoNotOptimize(q);
		i = (i + 1) % k.pub.size();
	}
}
BENCHMARK(BM_Sodium_FixedBase);

void BM_FieldMul(benchmark::State& state)
{
	FieldElement a = FE_D, b = FE_SQRTM1;
	for (auto _ : state) {
		field_mul(a, a, b);
		benchmark::DoNotOptimize(a);
	}
}
BENCHMARK(BM_FieldMul);

void BM_FieldInvert(benchmark::State& state)
{
	FieldElement a = FE_D;
	for (auto _ : state) {
		field_invert(a, a);
		benchmark::DoNotOptimize(a);
	}
}
BENCHMARK(BM_FieldInvert);

} // namespace

BENCHMARK_MAIN();

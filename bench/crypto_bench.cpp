// Key-derivation hot path: our arithmetic beside libsodium's.
#include "crypto.h"
#include "ed25519.h"
#include "key_cache.h"
#include "thread_pool.h"
#include "util.h"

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

// The view keys of n wallets (at most 1,000) as 8A, and room for their comb tables.
template<typename Table>
struct ViewKeyTables
{
	std::vector<Table> tables;
	std::vector<ExtendedPoint> points;
	std::vector<Table*> out;
	std::vector<FieldElement> scratch;

	explicit ViewKeyTables(size_t n) : tables(n), points(n), scratch(comb_tables_scratch<Table>(n))
	{
		static const Keys wallets(1000);
		for (size_t i = 0; i < n; ++i) {
			ExtendedPoint p;
			point_from_bytes(p, wallets.pub[i].h);
			point_mul_cofactor(points[i], p);
			out.push_back(&tables[i]);
		}
	}

	void build() { comb_tables_build(out.data(), points.data(), points.size(), scratch.data()); }
};

// 8*s*A from a comb table of 8A (the wallet tables the key cache keeps), for passes and digit widths: the trade
// between the cost per derivation and the table's size (counter table_bytes). Arg: tables; 1,000 as the wallets
// a window pays, each used once in turn as a share's outputs use them, so the tables come from memory.
template<int PASSES, int WIDTH>
void BM_KeyDerivation_Comb(benchmark::State& state)
{
	using Table = CombTable<PASSES, WIDTH>;
	const Keys& k = keys();
	const size_t N = static_cast<size_t>(state.range(0));
	ViewKeyTables<Table> v(N);
	v.build();
	size_t i = 0, j = 0;
	for (auto _ : state) {
		ExtendedPoint r;
		point_mul_comb(r, v.tables[j], k.sec[i].h);
		hash d;
		point_to_bytes(d.h, r);
		benchmark::DoNotOptimize(d);
		i = (i + 1) % k.sec.size();
		j = (j + 1) % N;
	}
	state.counters["table_bytes"] = sizeof(Table);
}
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 2, 4)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 4, 4)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 8, 4)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 16, 4)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 8, 5)->Arg(64)->Arg(1000);
BENCHMARK_TEMPLATE(BM_KeyDerivation_Comb, 3, 6)->Arg(64)->Arg(1000);

// Building one comb table of 8A, 64 at a time with one inversion (as the key cache builds a share's wallets).
template<int PASSES, int WIDTH>
void BM_CombTableBuild(benchmark::State& state)
{
	constexpr size_t N = 64;
	ViewKeyTables<CombTable<PASSES, WIDTH>> v(N);
	for (auto _ : state) {
		v.build();
		benchmark::DoNotOptimize(v.tables.data());
	}
	state.counters["per_table_ns"] = benchmark::Counter(static_cast<double>(N) * state.iterations(),
		benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_CombTableBuild, 4, 4);
BENCHMARK_TEMPLATE(BM_CombTableBuild, 8, 4);
BENCHMARK_TEMPLATE(BM_CombTableBuild, 16, 4);
BENCHMARK_TEMPLATE(BM_CombTableBuild, 6, 5);
BENCHMARK_TEMPLATE(BM_CombTableBuild, 8, 5);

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

// 2,000 outputs of one miner transaction: every derivation is new (fresh secret key), the wallets' points and
// tables are already cached, as in share verification and pre-calculation.
void BM_BatchDerivations2000(benchmark::State& state)
{
	const uint32_t threads = static_cast<uint32_t>(state.range(0));
	const Keys& k = keys();
	constexpr size_t N = 2000;

	Cache cache;
	std::vector<std::pair<hash, uint64_t>> inputs;
	static const Keys wallets(N);
	for (size_t i = 0; i < N; ++i) {
		const hash& p = wallets.pub[i];
		inputs.emplace_back(p, i);
		ExtendedPoint pt;
		CachedPoint table[8];
		cache.get_point(p, pt, &table);
	}

	std::vector<std::pair<hash, int>> results;
	size_t round = 0;
	for (auto _ : state) {
		const hash& sec = k.sec[round++ % k.sec.size()];
		cache.batch_derivations(inputs, sec, results, thread_pool(), threads);
		benchmark::DoNotOptimize(results.data());
		state.PauseTiming();
		cache.clear(static_cast<uint64_t>(steady_seconds()) + 1);
		state.ResumeTiming();
	}
	state.counters["threads"] = threads;
	state.counters["per_output_ns"] = benchmark::Counter(static_cast<double>(N) * state.iterations(),
		benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchDerivations2000)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for wallets seen before, whose view keys have their comb tables: every share after a wallet's first
// in a window. A new secret key each round, so every derivation is new.
void BM_BatchDerivations2000_ViewKeyTables(benchmark::State& state)
{
	const uint32_t threads = static_cast<uint32_t>(state.range(0));
	constexpr size_t N = 2000;

	Cache cache;
	std::vector<std::pair<hash, uint64_t>> inputs;
	static const Keys wallets(N);
	for (size_t i = 0; i < N; ++i) {
		inputs.emplace_back(wallets.pub[i], i);
	}
	std::vector<std::pair<hash, int>> results;
	auto fresh_secret = [] {
		hash s;
		crypto_core_ed25519_scalar_random(s.h);
		return s;
	};
	cache.batch_derivations(inputs, fresh_secret(), results, thread_pool(), threads);
	cache.batch_derivations(inputs, fresh_secret(), results, thread_pool(), threads);
	if (cache.num_view_key_tables() != N) {
		state.SkipWithError("the view keys have no tables");
		return;
	}

	for (auto _ : state) {
		state.PauseTiming();
		const hash sec = fresh_secret();
		state.ResumeTiming();
		cache.batch_derivations(inputs, sec, results, thread_pool(), threads);
		benchmark::DoNotOptimize(results.data());
	}
	state.counters["threads"] = threads;
	state.counters["per_output_ns"] = benchmark::Counter(static_cast<double>(N) * state.iterations(),
		benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BatchDerivations2000_ViewKeyTables)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Derived one-time keys of 2,000 outputs from their derivations.
void BM_BatchPublicKeys2000(benchmark::State& state)
{
	const uint32_t threads = static_cast<uint32_t>(state.range(0));
	const Keys& k = keys();
	constexpr size_t N = 2000;

	Cache cache;
	std::vector<batch_public_key_input> inputs;
	for (size_t i = 0; i < N; ++i) {
		inputs.push_back({ k.sec[i % k.sec.size()], i, k.pub[(i * 7) % k.pub.size()] });
	}
	std::vector<std::pair<hash, bool>> results;
	uint64_t round = 0;
	for (auto _ : state) {
		for (auto& in : inputs) in.output_index = round * N + (&in - inputs.data());
		++round;
		cache.batch_public_keys(inputs, results, thread_pool(), threads);
		benchmark::DoNotOptimize(results.data());
		state.PauseTiming();
		cache.clear(static_cast<uint64_t>(steady_seconds()) + 1);
		state.ResumeTiming();
	}
	state.counters["threads"] = threads;
}
BENCHMARK(BM_BatchPublicKeys2000)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

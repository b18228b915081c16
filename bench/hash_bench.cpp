// Keccak-256, SHA-256 and SHA-512 beside OpenSSL and libsodium.
#include "keccak.h"
#include "sha256.h"
#include "sha512.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

using namespace quorix;

namespace {

// Fixed pattern, so each run hashes the same bytes. The step 131 is odd, so the values repeat only
// after 256 bytes: 7, 138, then 269 cut to 13.
std::vector<uint8_t> input(size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
	return v;
}

// Times keccak_256 while the global keccakf_selected points to f. The pointer is shared by the
// whole process, so the earlier one goes back after the loop, or later benchmarks would run with
// f.
void keccak_with(benchmark::State& state, keccakf_func f)
{
	const keccakf_func saved = keccakf_selected;
	keccakf_selected = f;
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	for (auto _ : state) {
		hash h = keccak_256(data.data(), data.size());
		benchmark::DoNotOptimize(h);
	}
	keccakf_selected = saved;
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Keccak256_Portable(benchmark::State& state) { keccak_with(state, keccakf); }
void BM_Keccak256_Bmi(benchmark::State& state)
{
	// The check comes before the pointer is swapped, so a skipped run leaves the global selection
	// as it was.
	if (!detect_cpu_features().bmi1) {
		state.SkipWithError("no BMI1");
		return;
	}
	keccak_with(state, keccakf_bmi);
}

// Same permutation, FIPS 202 padding; the context is reused so only hashing is timed.
void BM_OpenSSL_SHA3_256(benchmark::State& state)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	EVP_MD_CTX* ctx = EVP_MD_CTX_new();
	const EVP_MD* md = EVP_sha3_256();
	uint8_t out[32];
	unsigned int n;
	for (auto _ : state) {
		// A finished context takes no more data until it is initialised again, so this call
		// belongs inside the timed loop.
		EVP_DigestInit_ex(ctx, md, nullptr);
		EVP_DigestUpdate(ctx, data.data(), data.size());
		EVP_DigestFinal_ex(ctx, out, &n);
		benchmark::DoNotOptimize(out);
	}
	EVP_MD_CTX_free(ctx);
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Keccakf_Portable(benchmark::State& state)
{
	// The state carries over from call to call: each permutation needs the result of the one
	// before, so the calls cannot overlap and the time is that of a dependent chain.
	uint64_t st[25] = {};
	for (auto _ : state) {
		keccakf(st);
		benchmark::DoNotOptimize(st);
	}
}

void BM_Keccakf_Bmi(benchmark::State& state)
{
	if (!detect_cpu_features().bmi1) {
		state.SkipWithError("no BMI1");
		return;
	}
	uint64_t st[25] = {};
	for (auto _ : state) {
		keccakf_bmi(st);
		benchmark::DoNotOptimize(st);
	}
}

void BM_Sha256(benchmark::State& state)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	uint8_t out[32];
	for (auto _ : state) {
		sha256(data.data(), data.size(), out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sodium_Sha256(benchmark::State& state)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	uint8_t out[32];
	for (auto _ : state) {
		crypto_hash_sha256(out, data.data(), data.size());
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl_digest(benchmark::State& state, const EVP_MD* md)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	EVP_MD_CTX* ctx = EVP_MD_CTX_new();
	// Room for the longest digest used here, the 64 bytes of SHA-512; SHA-256 fills only the first
	// 32.
	uint8_t out[64];
	unsigned int n;
	for (auto _ : state) {
		EVP_DigestInit_ex(ctx, md, nullptr);
		EVP_DigestUpdate(ctx, data.data(), data.size());
		EVP_DigestFinal_ex(ctx, out, &n);
		benchmark::DoNotOptimize(out);
	}
	EVP_MD_CTX_free(ctx);
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_OpenSSL_Sha256(benchmark::State& state) { openssl_digest(state, EVP_sha256()); }
void BM_OpenSSL_Sha512(benchmark::State& state) { openssl_digest(state, EVP_sha512()); }

void BM_Sha512(benchmark::State& state)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	uint8_t out[64];
	for (auto _ : state) {
		// A new context for each message, so set-up and finish are timed too, as they are within
		// libsodium's one-call hash.
		Sha512Context ctx;
		sha512_init(ctx);
		sha512_update(ctx, data.data(), data.size());
		sha512_final(ctx, out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sodium_Sha512(benchmark::State& state)
{
	const std::vector<uint8_t> data = input(static_cast<size_t>(state.range(0)));
	uint8_t out[64];
	for (auto _ : state) {
		crypto_hash_sha512(out, data.data(), data.size());
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_Keccakf_Portable);
BENCHMARK(BM_Keccakf_Bmi);
// Keccak-256 takes in 136 bytes per permutation and padding needs at least one more byte, so these
// sizes cost 1, 2 and 8 permutations.
BENCHMARK(BM_Keccak256_Portable)->Arg(64)->Arg(200)->Arg(1024);
BENCHMARK(BM_Keccak256_Bmi)->Arg(64)->Arg(200)->Arg(1024);
BENCHMARK(BM_OpenSSL_SHA3_256)->Arg(64)->Arg(200)->Arg(1024);
// Blocks are 64 bytes and padding takes at least 9: 37 bytes fit in one block, 64 need a second,
// 1024 need 17.
BENCHMARK(BM_Sha256)->Arg(37)->Arg(64)->Arg(1024);
BENCHMARK(BM_Sodium_Sha256)->Arg(37)->Arg(64)->Arg(1024);
BENCHMARK(BM_OpenSSL_Sha256)->Arg(37)->Arg(64)->Arg(1024);
// Blocks are 128 bytes and padding takes at least 17: 104 + 17 = 121 still fits in one block,
// while 1024 fills eight and needs a ninth.
BENCHMARK(BM_Sha512)->Arg(104)->Arg(1024);
BENCHMARK(BM_Sodium_Sha512)->Arg(104)->Arg(1024);
BENCHMARK(BM_OpenSSL_Sha512)->Arg(104)->Arg(1024);

BENCHMARK_MAIN();

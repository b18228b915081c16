// Ed25519 verification beside libsodium's crypto_sign_verify_detached on the same signed message.
#include "ed25519_signature.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

using namespace quorix;

namespace {

// Times two Ed25519 verifiers on one shared key, message and signature, which libsodium makes from
// a fixed seed, so both work on identical input.
struct Signed
{
	uint8_t pk[32];
	uint8_t sig[64];
	std::vector<uint8_t> msg;

	Signed()
	{
		// A return of 1 means the library was already initialised, so only a negative value is
		// fatal.
		if (sodium_init() < 0) abort();
		uint8_t sk[64], seed[32] = { 1, 2, 3 };
		crypto_sign_seed_keypair(pk, sk, seed);
		msg.assign(104, 0x42);  // a donation head and signature are about this size
		crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
	}
};

const Signed& sample()
{
	// Built on the first call, which comes before the timed loop, so key generation and signing
	// stay out of the figures.
	static const Signed s;
	return s;
}

void BM_Ed25519Verify(benchmark::State& state)
{
	const Signed& s = sample();
	for (auto _ : state) {
		bool ok = ed25519_verify(s.msg.data(), s.msg.size(), s.sig, s.pk);
		if (!ok) state.SkipWithError("rejected");
		benchmark::DoNotOptimize(ok);
	}
}

void BM_Sodium_Ed25519Verify(benchmark::State& state)
{
	const Signed& s = sample();
	for (auto _ : state) {
		// Returns 0 for a valid signature, the reverse of the bool that ed25519_verify gives.
		int r = crypto_sign_verify_detached(s.sig, s.msg.data(), s.msg.size(), s.pk);
		if (r != 0) state.SkipWithError("rejected");
		benchmark::DoNotOptimize(r);
	}
}

} // namespace

BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_Sodium_Ed25519Verify);

BENCHMARK_MAIN();

// Share submission under load, over loopback sockets against a real block template:
//   BM_SubmitLoad: 1,000 logged-in miners each sending an ordinary share every 3 seconds (ten times the rate
//   automatic difficulty aims at, one share per 30 s), for 12 seconds; counters p50_us / p99_us are the
//   submit-to-reply times seen by the miners.
//   BM_SideChainBurst/0 (light mode) and /1 (full mode, 2 GiB dataset): 100 side-chain shares, one per
//   connection, sent at once; each is checked with RandomX on the serial check queue. Counters: the time to the
//   last reply and the checks per second.
#include "stratum_rig.h"

#include "support/light_hasher.h"
#include "support/stratum_test_miner.h"

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

namespace quorix {
namespace {

using namespace bench;

// Miners connected and logged in (fixed difficulty 10000, so hashes below the side chain's are ordinary shares).
struct Miners
{
	std::vector<std::unique_ptr<test::StratumTestMiner>> miners;
	std::vector<test::StratumTestMiner::Job> jobs;

	bool connect(int port, size_t n, const std::string& login)
	{
		jobs.resize(n);
		for (size_t i = 0; i < n; ++i) {
			miners.emplace_back(new test::StratumTestMiner());
			const std::string source = "127.0.0." + std::to_string(2 + i % 200);
			if (!miners[i]->connect("127.0.0.1", port, source.c_str()) || !miners[i]->login(login, jobs[i], 20000)) {
				return false;
			}
		}
		return true;
	}
};

void BM_SubmitLoad(benchmark::State& state)
{
	raise_fd_limit();
	constexpr size_t MINERS = 1000;
	constexpr int64_t PERIOD_MS = 3000;
	constexpr int64_t DURATION_MS = 12000;

	for (auto _ : state) {
		state.PauseTiming();
		BenchRig rig(1000000000000ULL, nullptr);
		Miners m;
		if (!m.connect(rig.port, MINERS, "bench+9999")) {
			state.SkipWithError("login failed");
			return;
		}
		std::vector<int> fds;
		std::vector<std::string> job_ids;
		for (size_t i = 0; i < MINERS; ++i) {
			fds.push_back(m.miners[i]->fd());
			job_ids.push_back(m.jobs[i].job_id);
		}
		state.ResumeTiming();

		const SubmitResult r = run_submit_load(fds, job_ids, PERIOD_MS, DURATION_MS);

		state.PauseTiming();
		state.counters["shares"] = static_cast<double>(r.sent);
		state.counters["replies"] = static_cast<double>(r.replies);
		state.counters["errors"] = static_cast<double>(r.errors);
		state.counters["p50_us"] = r.p50_us;
		state.counters["p99_us"] = r.p99_us;
		state.counters["max_us"] = r.max_us;
		m.miners.clear();
		state.ResumeTiming();
	}
}
BENCHMARK(BM_SubmitLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SideChainBurst(benchmark::State& state)
{
	raise_fd_limit();
	const bool full = (state.range(0) != 0);
	constexpr size_t SHARES = 100;

	for (auto _ : state) {
		state.PauseTiming();
		test::TestHost seed_host;
		seed_host.m_params.m_lightMode = !full;
		RandomX_Hasher pow(&seed_host);
		{
			// The seed, and for the dataset the seed before it too, as the node's start-up gives them.
			auto keyed = std::async(std::launch::async, [&]() { pow.set_seed(filled_hash(2)); });
			while (pow.seed_counter() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
			pow.set_old_seed(filled_hash(3));
			keyed.wait();
		}
		if (full && !pow.dataset()) {
			state.SkipWithError("no dataset");
			return;
		}

		// Side-chain difficulty 1: every real hash is a side-chain share and goes through the serial queue.
		BenchRig rig(1, &pow);
		Miners m;
		if (!m.connect(rig.port, SHARES, "burst")) {
			state.SkipWithError("login failed");
			return;
		}

		// The real hashes, made beforehand in light mode.
		test::LightHasher light;
		std::string lines[SHARES];
		for (size_t i = 0; i < SHARES; ++i) {
			test::StratumTestMiner::Job& job = m.jobs[i];
			std::vector<uint8_t> blob = job.blob;
			const uint32_t nonce = 12345;
			memcpy(blob.data() + job.nonce_offset, &nonce, 4);
			hash h;
			light.calculate(blob.data(), blob.size(), job.height, job.seed_hash, h, true, 0);
			lines[i] = submit_line(2, job.job_id, nonce, h);
		}
		state.ResumeTiming();

		const Clock::time_point start = Clock::now();
		for (size_t i = 0; i < SHARES; ++i) {
			test::raw_send(m.miners[i]->fd(), lines[i]);
		}
		size_t verified = 0;
		for (size_t i = 0; i < SHARES; ++i) {
			const std::string reply = m.miners[i]->read_line(120000);
			// Real hashes rarely meet a job's target: "Low diff share" after a verified PoW, "Invalid PoW" never.
			if (reply.find("Invalid PoW") == std::string::npos && !reply.empty()) {
				++verified;
			}
		}
		const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

		state.PauseTiming();
		state.counters["burst_ms"] = ms;
		state.counters["checks_per_s"] = static_cast<double>(SHARES) * 1000.0 / ms;
		state.counters["verified"] = static_cast<double>(verified);
		m.miners.clear();
		rig.server.reset();
		state.ResumeTiming();
	}
}
BENCHMARK(BM_SideChainBurst)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

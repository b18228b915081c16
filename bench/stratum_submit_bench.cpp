// Share submission under load, over loopback sockets against a real block template:
//   BM_SubmitLoad: 1,000 logged-in miners each sending an ordinary share every 3 seconds (ten times the rate
//   automatic difficulty aims at, one share per 30 s), for 12 seconds; counters p50_us / p99_us are the
//   submit-to-reply times seen by the miners.
//   BM_SideChainBurst/0 (light mode) and /1 (full mode, 2 GiB dataset): 100 side-chain shares, one per
//   connection, sent at once; each is checked with RandomX on the serial check queue. Counters: the time to the
//   last reply and the checks per second.
#include "stratum_server.h"

#include "block_template.h"
#include "log.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/light_hasher.h"
#include "support/share_factory.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorix {
namespace {

using Clock = std::chrono::steady_clock;

class BenchHost : public test::TestHost
{
public:
	using test::TestHost::submit_block_async;

	RandomX_Hasher_Base* hasher() const override { return m_pow ? m_pow : const_cast<test::TestHasher*>(&m_hasher); }
	void submit_block_async(uint32_t, uint32_t, uint32_t) override {}
	bool submit_sidechain_block(uint32_t, uint32_t, uint32_t) override { return true; }

	RandomX_Hasher_Base* m_pow = nullptr;
};

hash filled_hash(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

std::string hex_of(const uint8_t* p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

std::string submit_line(uint32_t id, const std::string& job_id, uint32_t nonce, const hash& result)
{
	uint8_t n[4];
	memcpy(n, &nonce, 4);
	return "{\"id\":" + std::to_string(id) + ",\"method\":\"submit\",\"params\":{\"id\":\"x\",\"job_id\":\"" + job_id +
		"\",\"nonce\":\"" + hex_of(n, 4) + "\",\"result\":\"" + hex_of(result.h, HASH_SIZE) + "\"}}\n";
}

// A template over a small share chain with the given side-chain difficulty, and a Stratum server over it.
struct BenchRig
{
	BenchRig(uint64_t sidechain_difficulty, RandomX_Hasher_Base* pow)
	{
		if (const char* path = getenv("BENCH_LOG")) {
			log::start(false, true, path);
			log::GLOBAL_LOG_LEVEL = 6;
		}
		else {
			log::GLOBAL_LOG_LEVEL = 0;
		}
		host.m_pow = pow;
		factory.reset(new test::ShareFactory(*sc.chain, sc.host));
		data.major_version = 16;
		data.height = factory->m_startMainchainHeight;
		data.prev_id = filled_hash(1);
		data.seed_hash = filled_hash(2);
		data.difficulty = difficulty_type(1000000000000ULL, 0);
		data.median_weight = 300000;
		data.already_generated_coins = UINT64_MAX;
		const std::vector<PoolBlock*> chain = factory->build_chain(3, 3, false);
		sc.chain->set_chain_tip_for_tests(chain.back());
		sc.chain->set_difficulty_for_tests(difficulty_type(sidechain_difficulty, 0));
		sc.host.add_chain_main(randomx_seed_height(data.height), factory->m_mainchainDifficulty);
		tpl.update(data, mempool, sc.host.m_params);

		port = test::free_port();
		StratumServer::Config c;
		c.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
		c.m_blockTemplate = &tpl;
		server.reset(new StratumServer(&host, nullptr, c));
	}

	BenchHost host;
	test::TestSideChain sc;
	std::unique_ptr<test::ShareFactory> factory;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data;
	int port = 0;
	std::unique_ptr<StratumServer> server;
};

void raise_fd_limit()
{
	rlimit r;
	if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
		r.rlim_cur = r.rlim_max;
		setrlimit(RLIMIT_NOFILE, &r);
	}
}

double percentile(std::vector<double>& v, double p)
{
	if (v.empty()) return 0.0;
	std::sort(v.begin(), v.end());
	const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
	return v[i];
}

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

		const int ep = epoll_create1(0);
		for (size_t i = 0; i < MINERS; ++i) {
			epoll_event ev{};
			ev.events = EPOLLIN;
			ev.data.u64 = i;
			epoll_ctl(ep, EPOLL_CTL_ADD, m.miners[i]->fd(), &ev);
		}

		// Upper word 10^12: meets the job (difficulty 10000), not the side chain (10^12).
		hash result = filled_hash(0x11);
		const uint64_t upper = 1000000000000ULL;
		memcpy(result.h + 24, &upper, 8);

		std::vector<std::deque<Clock::time_point>> sent(MINERS);
		std::vector<std::string> partial(MINERS);
		std::vector<uint32_t> next_share(MINERS, 0);
		std::vector<double> latencies;
		size_t errors = 0, replies = 0, total_sent = 0;
		state.ResumeTiming();

		const Clock::time_point start = Clock::now();
		for (;;) {
			const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
			if (now_ms >= DURATION_MS + 2000) {
				break;
			}
			// Each miner's k-th share is due at its offset + k periods.
			if (now_ms < DURATION_MS) {
				for (size_t i = 0; i < MINERS; ++i) {
					const int64_t due = static_cast<int64_t>(i) * PERIOD_MS / static_cast<int64_t>(MINERS) + next_share[i] * PERIOD_MS;
					if (due <= now_ms) {
						const uint32_t nonce = next_share[i]++;
						const std::string line = submit_line(nonce + 2, m.jobs[i].job_id, nonce, result);
						sent[i].push_back(Clock::now());
						test::raw_send(m.miners[i]->fd(), line);
						++total_sent;
					}
				}
			}
			else if (replies == total_sent) {
				break;
			}

			epoll_event evs[256];
			const int n = epoll_wait(ep, evs, 256, 1);
			for (int k = 0; k < n; ++k) {
				const size_t i = evs[k].data.u64;
				char buf[4096];
				const ssize_t r = read(m.miners[i]->fd(), buf, sizeof(buf));
				if (r <= 0) {
					continue;
				}
				const Clock::time_point t = Clock::now();
				partial[i].append(buf, static_cast<size_t>(r));
				size_t pos;
				while ((pos = partial[i].find('\n')) != std::string::npos) {
					const std::string line = partial[i].substr(0, pos);
					partial[i].erase(0, pos + 1);
					if (line.find("\"status\":\"OK\"") == std::string::npos) {
						++errors;
					}
					if (!sent[i].empty()) {
						latencies.push_back(std::chrono::duration<double, std::micro>(t - sent[i].front()).count());
						sent[i].pop_front();
					}
					++replies;
				}
			}
		}
		state.PauseTiming();
		close(ep);
		state.counters["shares"] = static_cast<double>(total_sent);
		state.counters["replies"] = static_cast<double>(replies);
		state.counters["errors"] = static_cast<double>(errors);
		state.counters["p50_us"] = percentile(latencies, 0.50);
		state.counters["p99_us"] = percentile(latencies, 0.99);
		state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back();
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

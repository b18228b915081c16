// Shared by the Stratum load benches: a Stratum server over a real block template, submit lines, and a paced
// submit run that measures the submit-to-reply time of many logged-in connections.
#pragma once

#include "stratum_server.h"

#include "block_template.h"
#include "log.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quorix {
namespace bench {

using Clock = std::chrono::steady_clock;

class BenchHost : public test::TestHost
{
public:
	using test::TestHost::submit_block_async;

	RandomX_Hasher_Base* hasher() const override { return m_pow ? m_pow : const_cast<test::TestHasher*>(&m_hasher); }
	void submit_block_async(uint32_t, uint32_t, uint32_t, const BlockSource&) override {}
	bool submit_sidechain_block(uint32_t, uint32_t, uint32_t) override { return true; }

	RandomX_Hasher_Base* m_pow = nullptr;
};

inline hash filled_hash(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

inline std::string submit_line(uint32_t id, const std::string& job_id, uint32_t nonce, const hash& result)
{
	uint8_t n[4];
	memcpy(n, &nonce, 4);
	return "{\"id\":" + std::to_string(id) + ",\"method\":\"submit\",\"params\":{\"id\":\"x\",\"job_id\":\"" + job_id +
		"\",\"nonce\":\"" + to_hex(n, 4) + "\",\"result\":\"" + to_hex(result.h, HASH_SIZE) + "\"}}\n";
}

// Upper word 10^12: meets a job of difficulty 10000 (logins "name+9999"), not a side chain of difficulty 10^12.
inline hash ordinary_share_result()
{
	hash result = filled_hash(0x11);
	const uint64_t upper = 1000000000000ULL;
	memcpy(result.h + 24, &upper, 8);
	return result;
}

// A template over a small share chain with the given side-chain difficulty, and a Stratum server over it.
struct BenchRig
{
	BenchRig(uint64_t sidechain_difficulty, RandomX_Hasher_Base* pow, int listen_port = 0)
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
		data = test::small_chain_miner_data(sc, *factory);
		sc.chain->set_difficulty_for_tests(difficulty_type(sidechain_difficulty, 0));
		tpl.update(data, mempool, sc.host.m_params);

		port = listen_port ? listen_port : test::free_port();
		StratumServer::Config c;
		c.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
		c.m_blockTemplate = &tpl;
		server.reset(new StratumServer(&host, nullptr, c));
	}

	// A new template on a new previous block, as the node makes when the chain moves.
	void next_template(uint8_t prev)
	{
		data.prev_id = filled_hash(prev);
		tpl.update(data, mempool, sc.host.m_params);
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

inline void raise_fd_limit()
{
	rlimit r;
	if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
		r.rlim_cur = r.rlim_max;
		setrlimit(RLIMIT_NOFILE, &r);
	}
}

inline double percentile(std::vector<double>& v, double p)
{
	if (v.empty()) return 0.0;
	std::sort(v.begin(), v.end());
	const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
	return v[i];
}

struct SubmitResult
{
	size_t sent = 0;
	size_t replies = 0;
	size_t errors = 0;
	double p50_us = 0.0;
	double p99_us = 0.0;
	double max_us = 0.0;
};

// Every connection (logged in, its current job id given) sends an ordinary share every period_ms for duration_ms,
// the connections spread evenly over the period; then waits up to 2 s for the last replies. Any reply line other
// than an "OK" status counts as an error. The connections must not be read by anything else meanwhile.
inline SubmitResult run_submit_load(const std::vector<int>& fds, const std::vector<std::string>& job_ids,
	int64_t period_ms, int64_t duration_ms)
{
	const size_t n = fds.size();
	SubmitResult res;
	if (n == 0) {
		return res;
	}

	const int ep = epoll_create1(0);
	for (size_t i = 0; i < n; ++i) {
		epoll_event ev{};
		ev.events = EPOLLIN;
		ev.data.u64 = i;
		epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
	}

	const hash result = ordinary_share_result();
	std::vector<std::deque<Clock::time_point>> sent(n);
	std::vector<std::string> partial(n);
	std::vector<uint32_t> next_nonce(n, 0);
	std::vector<double> latencies;

	// Share s goes to connection s % n and is due at s * period / n: connection i's k-th share at its offset
	// i * period / n plus k periods.
	uint64_t next_share = 0;
	const Clock::time_point start = Clock::now();
	for (;;) {
		const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
		if (now_us >= (duration_ms + 2000) * 1000) {
			break;
		}
		if (now_us < duration_ms * 1000) {
			for (;;) {
				const int64_t due_us = static_cast<int64_t>(next_share * static_cast<uint64_t>(period_ms) * 1000 / n);
				if (due_us > now_us) {
					break;
				}
				const size_t i = next_share % n;
				++next_share;
				const uint32_t nonce = next_nonce[i]++;
				sent[i].push_back(Clock::now());
				test::raw_send(fds[i], submit_line(nonce + 2, job_ids[i], nonce, result));
				++res.sent;
			}
		}
		else if (res.replies >= res.sent) {
			break;
		}

		epoll_event evs[256];
		const int got = epoll_wait(ep, evs, 256, 1);
		for (int k = 0; k < got; ++k) {
			const size_t i = evs[k].data.u64;
			char buf[4096];
			const ssize_t r = read(fds[i], buf, sizeof(buf));
			if (r <= 0) {
				continue;
			}
			const Clock::time_point t = Clock::now();
			partial[i].append(buf, static_cast<size_t>(r));
			size_t pos;
			while ((pos = partial[i].find('\n')) != std::string::npos) {
				if (partial[i].substr(0, pos).find("\"status\":\"OK\"") == std::string::npos) {
					++res.errors;
				}
				partial[i].erase(0, pos + 1);
				if (!sent[i].empty()) {
					latencies.push_back(std::chrono::duration<double, std::micro>(t - sent[i].front()).count());
					sent[i].pop_front();
				}
				++res.replies;
			}
		}
	}
	close(ep);

	res.p50_us = percentile(latencies, 0.50);
	res.p99_us = percentile(latencies, 0.99);
	res.max_us = latencies.empty() ? 0.0 : latencies.back();
	return res;
}

} // namespace bench
} // namespace quorix

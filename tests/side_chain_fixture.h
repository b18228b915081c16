// Helpers shared by the side-chain growth tests: a log capture, a controllable monotonic clock and shortcuts
// over the test share factory.
#pragma once

#include "keccak.h"
#include "key_cache.h"
#include "log.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"
#include "util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

namespace quorix {
namespace test {

// The node creates the process-wide key-derivation cache before the side chain; so do the tests.
class KeyCacheEnvironment : public ::testing::Environment
{
public:
	void SetUp() override { create_key_derivation_cache(); }
	void TearDown() override { destroy_key_derivation_cache(); }
};

static ::testing::Environment* const g_keyCacheEnvironment = ::testing::AddGlobalTestEnvironment(new KeyCacheEnvironment);

// Sends log lines to a temporary file; text() stops the logger and returns what was written. Every test case
// runs in its own process, so starting and stopping the process-wide logger here is safe.
class LogCapture
{
public:
	explicit LogCapture(int level = 6)
	{
		m_path = make_temp_file("log");
		log::GLOBAL_LOG_LEVEL.store(level);
		log::start(false, true, m_path);
	}

	~LogCapture()
	{
		text();
		std::remove(m_path.c_str());
	}

	const std::string& text()
	{
		if (!m_stopped) {
			log::stop();
			m_stopped = true;
			std::ifstream f(m_path, std::ios::binary);
			std::stringstream s;
			s << f.rdbuf();
			m_text = s.str();
		}
		return m_text;
	}

	bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

	// Waits (bounded) until the logger has written a line containing s, without stopping it.
	bool wait_for(const std::string& s, std::chrono::milliseconds timeout)
	{
		const auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end) {
			std::ifstream f(m_path, std::ios::binary);
			std::stringstream ss;
			ss << f.rdbuf();
			if (ss.str().find(s) != std::string::npos) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}

	size_t count(const std::string& s)
	{
		size_t n = 0;
		for (size_t pos = text().find(s); pos != std::string::npos; pos = m_text.find(s, pos + 1)) {
			++n;
		}
		return n;
	}

private:
	std::string m_path;
	std::string m_text;
	bool m_stopped = false;
};

// A monotonic clock the test moves by hand (whole seconds), starting at the real clock's current second.
class ManualClock
{
public:
	ManualClock()
	{
		s_now = steady_seconds();
		set_steady_clock_override([]() -> int64_t { return s_now * 1000000; });
	}
	~ManualClock() { set_steady_clock_override(nullptr); }

	void advance(int64_t seconds) { s_now += seconds; }
	int64_t now() const { return s_now; }

private:
	static inline int64_t s_now = 0;
};

inline hash test_hash(uint64_t a, uint64_t b = 0)
{
	uint8_t buf[16];
	memcpy(buf, &a, 8);
	memcpy(buf + 8, &b, 8);
	return keccak_256(buf, sizeof(buf));
}

// Miner data for a template at this height: version 16, difficulty 10^12 and, with every coin already generated,
// the tail emission as base reward.
inline MinerData make_miner_data(uint64_t height)
{
	MinerData d;
	d.major_version = 16;
	d.height = height;
	d.prev_id = test_hash(1);
	d.seed_hash = test_hash(2);
	d.difficulty = difficulty_type(1000000000000ULL, 0);
	d.median_weight = 300000;
	d.already_generated_coins = std::numeric_limits<uint64_t>::max();
	return d;
}

// The main-chain records a second side chain needs to verify shares a ShareFactory made for another one.
inline void add_mainchain_records(TestHost& host, const std::vector<PoolBlock>& shares,
	const difficulty_type& difficulty = difficulty_type(1000000000000ULL, 0))
{
	for (const PoolBlock& b : shares) {
		const uint64_t h = b.m_mainchainHeight;
		const uint64_t seed_height = (h <= 64) ? 0 : ((h - 65) & ~static_cast<uint64_t>(2047));
		ChainMain data;
		if (!host.get_chain_main_by_height(seed_height, data)) {
			host.add_chain_main(seed_height, difficulty);
		}
	}
}

// A chain of `length` shares mined in turn by `wallets` wallets, each share on its own Monero block, so no two
// shares have the same transaction key: every output of a catch-up is derived from a cold cache.
inline std::vector<PoolBlock> make_one_block_per_share_chain(const std::string& config, uint64_t length, uint32_t wallets)
{
	std::vector<PoolBlock> made;
	TestSideChain a(config);
	ShareFactory fa(*a.chain, a.host);
	const PoolBlock* parent = nullptr;
	for (uint64_t i = 0; i < length; ++i) {
		ShareFactory::Options o;
		o.miner = &fa.wallet(static_cast<uint32_t>(i % wallets));
		o.mainchain_height = fa.m_startMainchainHeight + i;
		made.push_back(fa.make_share(parent, o));
		parent = fa.insert(made.back());
	}
	return made;
}

// Reproduces a built-in consensus-ID input (window 2160), so the side chain starts without a RandomX cache.
inline std::string builtin_config()
{
	return "{\"name\":\"default\",\"min_diff\":100000}";
}

inline std::string side_chain_config(uint64_t pplns_window, uint64_t block_time = 10)
{
	return "{\"name\":\"chain3-test\",\"pplns_window\":" + std::to_string(pplns_window) + ",\"block_time\":" + std::to_string(block_time) + "}";
}

} // namespace test
} // namespace quorix

// The whole node under made-up shares from many connections: the quorix program on a regtest monerod, honest
// light-mode miners in this process beside the attackers, and the node's own log as the record of when each block
// went to the daemon.
//
// The spray: each connection comes from a fresh loopback address (127.1.x.y), logs in, claims a block with an
// all-zero result (which meets any difficulty) and a fresh nonce, and leaves, some hundreds a second. At the
// daemon's difficulty 1000 every honest share is a block: each must reach the daemon within two seconds of being
// found, while the spray runs and after it, and the node's memory must not grow with the spray.
//
// The reconnecting flood: one address sends 255 made-up side-chain shares per connection and reconnects at once (the
// daemon's difficulty is high there, so they claim no block); the checks left waiting stay within the address's
// bound, as the count the node drops at its stop shows.

#include "stratum_server.h"
#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// The spray lasts at least this long, and until an honest block was found during it; so does the time after it.
// Bounded by the MAX_ times: a block takes a thousand hashes, and the two light-mode miners make some twenty a second
// between them beside a sanitized node, fewer on a loaded two-core machine.
constexpr int SPRAY_SECONDS = 60;
constexpr int MAX_SPRAY_SECONDS = 240;
constexpr int AFTER_SECONDS = 20;
constexpr int MAX_AFTER_SECONDS = 240;
constexpr int SPRAY_CLAIMS_PER_SECOND = 240;
// The sprayer runs at the lowest priority, so a loaded machine slows it down: the spray goes on (within
// MAX_SPRAY_SECONDS) until it made at least a quarter of its claims, and must have made a sixteenth to count.
constexpr uint64_t MIN_SPRAY_CLAIMS = static_cast<uint64_t>(SPRAY_SECONDS) * SPRAY_CLAIMS_PER_SECOND / 4;
constexpr uint64_t FLOOR_SPRAY_CLAIMS = static_cast<uint64_t>(SPRAY_SECONDS) * SPRAY_CLAIMS_PER_SECOND / 16;
// From found to sent to the daemon.
constexpr int64_t MAX_BLOCK_DELAY_MS = 2000;
constexpr int FLOOD_SECONDS = 20;
constexpr uint32_t FLOOD_SHARES_PER_CONNECTION = 255;

int64_t wall_now_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The UTC time of a log line ("NOTICE  2026-12-13 17:41:41.7504 ..."), in milliseconds; -1 when it has none.
int64_t log_line_ms(const std::string& line)
{
	tm t{};
	int frac = 0;
	if ((line.size() < 32) || (sscanf(line.c_str() + 8, "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
		&t.tm_min, &t.tm_sec, &frac) != 7)) {
		return -1;
	}
	t.tm_year -= 1900;
	t.tm_mon -= 1;
	return static_cast<int64_t>(timegm(&t)) * 1000 + frac / 10;
}

// A light-mode miner on its own thread: submits every share it finds and notes when it found it and what the node
// answered.
class HonestMiner
{
public:
	struct Share
	{
		uint32_t nonce;
		int64_t found_ms;
		std::string reply;
		int64_t reply_ms;
	};

	HonestMiner(int port, const std::string& user, uint32_t first_nonce)
		: m_port(port), m_user(user), m_nonce(first_nonce), m_thread([this](const std::atomic<bool>& stop) { run(stop); })
	{
	}

	void stop() { m_thread.stop(); }

	std::vector<Share> shares()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_shares;
	}
	uint64_t hashes() const { return m_hashes.load(); }

private:
	void run(const std::atomic<bool>& stop)
	{
		while (!stop) {
			StratumTestMiner m;
			StratumTestMiner::Job job;
			if (!m.connect("127.0.0.1", m_port) || !m.login(m_user, job, 5000)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
				continue;
			}
			// Request ids of this connection's submits (the login took 1) -> index in m_shares.
			std::map<uint32_t, size_t> sent;
			uint32_t next_id = 2;
			while (!stop && (m.fd() >= 0)) {
				uint32_t nonce;
				hash result;
				m_hashes += 4;
				if (m.mine(job, m_nonce, 4, nonce, result)) {
					const int64_t found = wall_now_ms();
					if (raw_send(m.fd(), m.submit_request(job, nonce, result))) {
						std::lock_guard<std::mutex> l(m_lock);
						sent[next_id] = m_shares.size();
						m_shares.push_back({ nonce, found, std::string(), 0 });
					}
					++next_id;
					m_nonce = nonce + 1;
				}
				else {
					m_nonce += 4;
				}
				for (std::string line = m.read_line(0); !line.empty(); line = m.read_line(0)) {
					StratumTestMiner::Job newer;
					if (m.job_from_line(line, newer)) {
						job = newer;
						continue;
					}
					unsigned id = 0;
					auto it = (sscanf(line.c_str(), "{\"id\":%u", &id) == 1) ? sent.find(id) : sent.end();
					if (it != sent.end()) {
						std::lock_guard<std::mutex> l(m_lock);
						m_shares[it->second].reply = line;
						m_shares[it->second].reply_ms = wall_now_ms();
					}
				}
			}
		}
	}

	const int m_port;
	const std::string m_user;
	uint32_t m_nonce;
	std::atomic<uint64_t> m_hashes{ 0 };
	std::mutex m_lock;
	std::vector<Share> m_shares;
	ClientThread m_thread;
};

// One fresh loopback address per connection: login, one all-zero claim with a fresh nonce, gone.
class Sprayer
{
public:
	explicit Sprayer(int port) : m_port(port), m_thread([this](const std::atomic<bool>& stop) { run(stop); }) {}

	void stop() { m_thread.stop(); }

	uint64_t claims() const { return m_claims.load(); }

private:
	void run(const std::atomic<bool>& stop)
	{
		lowest_thread_priority();
		const hash zero;
		const auto start = Clock::now();
		for (uint32_t i = 0; !stop; ++i) {
			std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ULL * i / SPRAY_CLAIMS_PER_SECOND));
			const uint32_t a = i % (250 * 250);
			const std::string source = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
			StratumTestMiner m;
			StratumTestMiner::Job job;
			if (!m.connect("127.0.0.1", m_port, source.c_str())) {
				continue;
			}
			// A node that stops reading must not hold the sprayer in a send.
			const timeval send_limit{ 1, 0 };
			setsockopt(m.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
			if (m.login("spray", job, 2000) && raw_send(m.fd(), m.submit_request(job, 0x80000000u + i, zero))) {
				++m_claims;
			}
		}
	}

	const int m_port;
	std::atomic<uint64_t> m_claims{ 0 };
	ClientThread m_thread;
};

// One address, reconnecting at once: 255 made-up side-chain shares in one write per connection.
class ReconnectingFlooder
{
public:
	explicit ReconnectingFlooder(int port) : m_port(port), m_thread([this](const std::atomic<bool>& stop) { run(stop); }) {}

	void stop() { m_thread.stop(); }

	uint64_t shares() const { return m_shares.load(); }
	uint32_t connections() const { return m_connections.load(); }

private:
	void run(const std::atomic<bool>& stop)
	{
		lowest_thread_priority();
		// Meets the side chain's difficulty (1000) and the job's, not the daemon's.
		hash fake;
		const uint64_t upper = 1000000000000000ULL;
		memcpy(fake.h + 24, &upper, sizeof(upper));
		uint32_t nonce = 0;
		while (!stop) {
			StratumTestMiner m;
			StratumTestMiner::Job job;
			if (!m.connect("127.0.0.1", m_port)) {
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
				continue;
			}
			const timeval send_limit{ 1, 0 };
			setsockopt(m.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
			if (!m.login("flood", job, 2000)) {
				continue;
			}
			++m_connections;
			std::string batch;
			for (uint32_t i = 0; i < FLOOD_SHARES_PER_CONNECTION; ++i) {
				batch += m.submit_request(job, 0x80000000u + nonce++, fake);
			}
			if (raw_send(m.fd(), batch)) {
				m_shares += FLOOD_SHARES_PER_CONNECTION;
			}
		}
	}

	const int m_port;
	std::atomic<uint64_t> m_shares{ 0 };
	std::atomic<uint32_t> m_connections{ 0 };
	ClientThread m_thread;
};

// When the node sent each block (by nonce) to the daemon: the first "submit_block: height = " line naming it.
std::map<uint32_t, int64_t> submitted_blocks(ProgramNode& node)
{
	std::map<uint32_t, int64_t> sent;
	for (const std::string& line : node.log_lines("submit_block: height = ")) {
		const size_t p = line.find(", nonce = ");
		if (p == std::string::npos) continue;
		const uint32_t nonce = static_cast<uint32_t>(std::stoul(line.substr(p + 10)));
		sent.emplace(nonce, log_line_ms(line));
	}
	return sent;
}

TEST(StratumSpray, HonestBlocksReachTheDaemonWithinTwoSecondsDuringAndAfterASprayOfClaimsFromManyAddresses)
{
	small_asan_quarantine();
	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("spray"));
	MonerodOptions options;
	options.fixed_difficulty = 1000;
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	const uint32_t n = net.add_node({ { 0 }, 1, {}, {} }, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	const pid_t pid = node.process().pid();
	const uint64_t rss_before = process_rss_kib(pid);

	HonestMiner honest1(node.stratum_port(), "honest1", 0);
	HonestMiner honest2(node.stratum_port(), "honest2", 0x10000000);
	auto found_count = [&] { return honest1.shares().size() + honest2.shares().size(); };

	const auto spray_start = Clock::now();
	auto seconds_since = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count(); };
	Sprayer sprayer(node.stratum_port());
	uint64_t rss_third = 0, rss_max = rss_before;
	bool node_ran = true;
	while (node_ran && (seconds_since(spray_start) < MAX_SPRAY_SECONDS) && ((seconds_since(spray_start) < SPRAY_SECONDS) || (found_count() == 0) ||
		(sprayer.claims() < MIN_SPRAY_CLAIMS))) {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		const uint64_t rss = process_rss_kib(pid);
		node_ran = (rss > 0);
		rss_max = std::max(rss_max, rss);
		if ((rss_third == 0) && (seconds_since(spray_start) >= SPRAY_SECONDS / 3)) rss_third = rss;
	}
	sprayer.stop();
	const int64_t spray_end_ms = wall_now_ms();
	const uint64_t rss_spray_end = process_rss_kib(pid);
	const size_t found_in_spray = found_count();
	const int64_t spray_seconds = seconds_since(spray_start);

	const auto after_start = Clock::now();
	while (node_ran && (seconds_since(after_start) < MAX_AFTER_SECONDS) && ((seconds_since(after_start) < AFTER_SECONDS) || (found_count() == found_in_spray))) {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		node_ran = (process_rss_kib(pid) > 0);
	}
	honest1.stop();
	honest2.stop();
	// The last blocks' log lines.
	std::this_thread::sleep_for(std::chrono::milliseconds(MAX_BLOCK_DELAY_MS + 500));

	std::vector<HonestMiner::Share> shares = honest1.shares();
	for (const HonestMiner::Share& s : honest2.shares()) shares.push_back(s);
	const std::map<uint32_t, int64_t> sent = submitted_blocks(node);
	uint32_t during = 0, after = 0, stale = 0, late = 0;
	int64_t slowest_ms = 0;
	std::string late_text;
	for (const HonestMiner::Share& s : shares) {
		// A share of a template the node already dropped (the other miner's block replaced it) is no block any more,
		// unless it waited for its check so long that its template went meanwhile.
		if (s.reply.find("\"Stale share\"") != std::string::npos) {
			++stale;
			if (s.reply_ms - s.found_ms > MAX_BLOCK_DELAY_MS) {
				++late;
				late_text += "nonce " + std::to_string(s.nonce) + " found at " + std::to_string(s.found_ms) + " went stale after " +
					std::to_string(s.reply_ms - s.found_ms) + " ms; ";
			}
			continue;
		}
		++((s.found_ms < spray_end_ms) ? during : after);
		auto it = sent.find(s.nonce);
		const int64_t delay = (it != sent.end()) ? (it->second - s.found_ms) : INT64_MAX;
		slowest_ms = std::max(slowest_ms, delay);
		if (delay > MAX_BLOCK_DELAY_MS) {
			++late;
			late_text += "nonce " + std::to_string(s.nonce) + " found at " + std::to_string(s.found_ms) + ": " +
				((it != sent.end()) ? std::to_string(delay) + " ms" : std::string("never sent")) + ", reply " + s.reply + "; ";
		}
	}

	RecordProperty("spray_seconds", std::to_string(spray_seconds));
	RecordProperty("claims", std::to_string(sprayer.claims()));
	RecordProperty("honest_blocks", std::to_string(during) + " during, " + std::to_string(after) + " after, " + std::to_string(stale) + " stale");
	RecordProperty("slowest_block_ms", std::to_string(slowest_ms));
	RecordProperty("honest_hashes", std::to_string(honest1.hashes() + honest2.hashes()));
	RecordProperty("rss_kib", std::to_string(rss_before) + " " + std::to_string(rss_third) + " " + std::to_string(rss_max));
	RecordProperty("accepted", std::to_string(node.log_count("BLOCK ACCEPTED")));

	ASSERT_TRUE(node_ran) << net.describe();
	// It was a spray: thousands of claims, each from a connection of its own.
	EXPECT_GE(sprayer.claims(), FLOOR_SPRAY_CLAIMS);
	EXPECT_GE(during, 1u) << "no honest block found during the spray\n" << net.describe();
	EXPECT_GE(after, 1u) << "no honest block found after the spray\n" << net.describe();
	EXPECT_EQ(late, 0u) << late_text << "\n" << text_tail(node.log(), 20000);

	// Memory that stops growing once the spray's pools are filled, not with every connection or claim.
#if defined(__SANITIZE_THREAD__)
	constexpr uint64_t LATE_GROWTH_KIB = 128 * 1024;
#else
	constexpr uint64_t LATE_GROWTH_KIB = 32 * 1024;
#endif
	EXPECT_LE(rss_spray_end, rss_third + LATE_GROWTH_KIB) << rss_before << " KiB before the spray";
	EXPECT_LE(rss_max, rss_before + 256 * 1024);

	EXPECT_EQ(net.stop_node(n), 0) << net.describe();
}

TEST(StratumSpray, ChecksLeftByAReconnectingFloodOfMadeUpSharesStayBounded)
{
	small_asan_quarantine();
	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("reflood"));
	MonerodOptions options;
	// Shares of the side chain's difficulty are no blocks here; the chain comes ready-made, as no block could be
	// generated at this difficulty.
	options.fixed_difficulty = 1000000000;
	options.chain_file = std::string(QUORIX_TEST_DATA) + "/monerod/regtest_2200_blocks.mdb";
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	const uint32_t n = net.add_node({ { 0 }, 1, {}, {} }, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	const size_t log_before = node.log().size();

	const auto start = Clock::now();
	ReconnectingFlooder flooder(node.stratum_port());
	const bool node_ran = !ProgramNetwork::wait_until(FLOOD_SECONDS, [&] { return process_rss_kib(node.process().pid()) == 0; });
	ASSERT_TRUE(node_ran) << net.describe();

	// Stopped while the flood goes on: what waits then is dropped, and counted.
	const int stop_code = net.stop_node(n);
	flooder.stop();
	const std::string log = node.log().substr(log_before);
	const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();

	size_t dropped = 0;
	for (const std::string& line : node.log_lines("dropped ")) {
		const size_t p = line.find("Stratum");
		const size_t q = line.find("dropped ");
		if ((p != std::string::npos) && (line.find(" waiting share checks") != std::string::npos) &&
			(line.find(" left, ") == std::string::npos)) {
			dropped = std::max<size_t>(dropped, std::stoul(line.substr(q + 8)));
		}
	}

	RecordProperty("flood_seconds", std::to_string(seconds));
	RecordProperty("flood_shares", std::to_string(flooder.shares()));
	RecordProperty("flood_connections", std::to_string(flooder.connections()));
	RecordProperty("dropped_at_stop", std::to_string(dropped));

	EXPECT_EQ(stop_code, 0) << net.describe();
	EXPECT_GT(flooder.connections(), 20u) << "the flood never reconnected";
	EXPECT_GT(flooder.shares(), 20u * FLOOD_SHARES_PER_CONNECTION);
	// At most one address's bound of waiting checks, not what every connection it made left behind.
	EXPECT_LE(dropped, StratumServer::MAX_WAITING_SHARES_PER_ADDRESS) << text_tail(log, 20000);
}

} // namespace
} // namespace test
} // namespace quorix

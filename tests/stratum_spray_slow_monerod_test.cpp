// The whole node under made-up shares from many connections: the quorix program on a regtest monerod, honest
// miners in this process (on its shared RandomX dataset) beside the attackers, and the node's own log as the record
// of when each block went to the daemon.
//
// The spray: each connection comes from a fresh loopback address (127.1.x.y), logs in, claims a block with an
// all-zero result (which meets any difficulty) and a fresh nonce, and leaves, some hundreds a second. At the
// daemon's difficulty 1000 every honest share is a block: each must reach the daemon and be taken there (within two
// seconds of being found, where the build holds latency bounds), while the spray runs and after it, and the node's
// memory must not grow with the spray.
//
// The reconnecting flood: one address sends 255 made-up side-chain shares per connection and reconnects at once (the
// daemon's difficulty is high there, so they claim no block); the checks left waiting stay within the address's
// bound, as the count the node drops at its stop shows.
//
// The sprays beside a miner that showed work (from an address that can be banned): once the node checked and took one
// of its shares, two sprays of claims from fresh addresses run beside it, one whose connections stay open 16 s (some
// four thousand open at once, each with its claim waiting) and one whose connections leave at once. During the open
// one a neighbour at the miner's address sends a line too long and the miner reconnects. Every share the miner finds
// during a spray is a side-chain share: it must be answered and handed to the side chain, and a block among them must
// reach the daemon and be taken; where the build holds latency bounds, within seconds and two seconds.

#include "stratum_server.h"
#include "support/honest_miner.h"
#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// The spray lasts at least this long, and until an honest block was found during it; so does the time after it.
// Bounded by the MAX_ times: a block takes a thousand hashes, and the two miners make some hundreds a second between
// them beside a sanitized node once their dataset is built (about a minute on a busy two-core machine).
constexpr int SPRAY_SECONDS = 60;
constexpr int MAX_SPRAY_SECONDS = 240;
constexpr int AFTER_SECONDS = 10;
constexpr int MAX_AFTER_SECONDS = 240;
constexpr int SPRAY_CLAIMS_PER_SECOND = 240;
// A loaded machine slows the sprayer down: the spray goes on (within
// MAX_SPRAY_SECONDS) until it made at least a quarter of its claims, and must have made a sixteenth to count.
constexpr uint64_t MIN_SPRAY_CLAIMS = static_cast<uint64_t>(SPRAY_SECONDS) * SPRAY_CLAIMS_PER_SECOND / 4;
constexpr uint64_t FLOOR_SPRAY_CLAIMS = static_cast<uint64_t>(SPRAY_SECONDS) * SPRAY_CLAIMS_PER_SECOND / 16;
// From found to sent to the daemon.
constexpr int64_t MAX_BLOCK_DELAY_MS = 2000;
// The miner that showed work: the side chain's floor (1000, the least a mainnet-type side chain takes) is half the
// daemon's difficulty, so every share of the miner is a side-chain share, which the node checks, and half of them are
// blocks. Its three hashing threads share one connection, so that its work is shown with one share.
constexpr uint64_t SHARE_DIFFICULTY = 1000;
constexpr uint64_t BLOCK_DIFFICULTY = 2000;
constexpr uint32_t HONEST_THREADS = 3;
// Bounds of the waits for luck, which a failing run spends in full: the first includes building the dataset. With the
// node's start, the sprays' tails and the judging they end a failing run below ctest's timeout of 900 s, with its
// reason in the output.
constexpr int MAX_WORK_SHOWN_SECONDS = 240;
constexpr int MAX_SHAPED_SPRAY_SECONDS = 200;
// From submitted to answered and handed to the side chain.
constexpr int64_t MAX_SHARE_DELAY_MS = 5000;
// After the last spray connection left.
constexpr int TAIL_SECONDS = 5;
constexpr int FLOOD_SECONDS = 20;
constexpr uint32_t FLOOD_SHARES_PER_CONNECTION = 255;

// One fresh loopback address per connection (127.x.y.z): login, one all-zero claim with a fresh nonce, then gone at
// once or after stay_open_seconds. A connection past its time stays while no more than hold_open are open: on a
// loaded machine the sprayer opens fewer a second than it aims for, and the spray still reaches that many open at
// once instead of waiting out its bound for it. Once stop_starting() is called no new connections come, and the open
// ones close as they reach their time.
class Sprayer
{
public:
	explicit Sprayer(int port, uint32_t per_second = SPRAY_CLAIMS_PER_SECOND, int stay_open_seconds = 0, size_t hold_open = 0)
		: m_port(port), m_perSecond(per_second), m_stayOpen(stay_open_seconds), m_holdOpen(hold_open),
		  m_thread([this](const std::atomic<bool>& stop) { run(stop); })
	{
	}

	void stop_starting() { m_starting = false; }
	void stop() { m_thread.stop(); }

	uint64_t claims() const { return m_claims.load(); }
	size_t open() const { return m_open.load(); }
	size_t max_open() const { return m_maxOpen.load(); }

private:
	void run(const std::atomic<bool>& stop)
	{
		// Normal priority, as the miners have: at the lowest, beside their threads on a two-core machine, it kept a
		// few hundred connections open at most and took minutes to make its claims.
		const hash zero;
		const auto start = Clock::now();
		std::deque<std::pair<Clock::time_point, std::unique_ptr<StratumTestMiner>>> open;
		for (uint32_t i = 0; !stop;) {
			while (!open.empty() && (Clock::now() - open.front().first >= std::chrono::seconds(m_stayOpen)) &&
				(!m_starting || (open.size() > m_holdOpen))) {
				open.pop_front();
			}
			m_open = open.size();
			if (!m_starting) {
				std::this_thread::sleep_for(std::chrono::milliseconds(open.empty() ? 100 : 10));
				continue;
			}
			std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ULL * i / m_perSecond));
			const std::string source = "127." + std::to_string(1 + (i / 62500) % 254) + "." + std::to_string(i / 250 % 250) + "." +
				std::to_string(i % 250 + 1);
			++i;
			std::unique_ptr<StratumTestMiner> m(new StratumTestMiner);
			StratumTestMiner::Job job;
			if (!m->connect("127.0.0.1", m_port, source.c_str())) {
				continue;
			}
			// A node that stops reading must not hold the sprayer in a send.
			const timeval send_limit{ 1, 0 };
			setsockopt(m->fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
			if (m->login("spray", job, 2000) && raw_send(m->fd(), m->submit_request(job, 0x80000000u + i, zero))) {
				++m_claims;
				if (m_stayOpen > 0) {
					open.emplace_back(Clock::now(), std::move(m));
					m_maxOpen = std::max(m_maxOpen.load(), open.size());
				}
			}
		}
	}

	const int m_port;
	const uint32_t m_perSecond;
	const int m_stayOpen;
	const size_t m_holdOpen;
	std::atomic<bool> m_starting{ true };
	std::atomic<uint64_t> m_claims{ 0 };
	std::atomic<size_t> m_open{ 0 };
	std::atomic<size_t> m_maxOpen{ 0 };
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

	std::vector<HonestMiner::Share> shares = honest1.shares();
	for (const HonestMiner::Share& s : honest2.shares()) shares.push_back(s);
	std::map<uint32_t, int64_t> sent;
	std::map<uint32_t, uint64_t> sent_heights;
	std::set<uint64_t> accepted;
	uint32_t during = 0, after = 0, stale = 0, late = 0;
	int64_t slowest_ms = 0;
	std::string late_text;
	auto judge = [&] {
		sent = submitted_blocks(node);
		sent_heights = submitted_heights(node);
		accepted = accepted_heights(node);
		during = after = stale = late = 0;
		slowest_ms = 0;
		late_text.clear();
		for (const HonestMiner::Share& s : shares) {
			// A share of a template the node already dropped (the other miner's block replaced it) is no block any
			// more, unless it waited for its check so long that its template went meanwhile.
			if (s.reply.find("\"Stale share\"") != std::string::npos) {
				++stale;
				if (test_time::LATENCY_BOUNDS && (s.reply_ms - s.found_ms > MAX_BLOCK_DELAY_MS)) {
					++late;
					late_text += "nonce " + std::to_string(s.nonce) + " found at " + std::to_string(s.found_ms) + " went stale after " +
						std::to_string(s.reply_ms - s.found_ms) + " ms; ";
				}
				continue;
			}
			++((s.found_ms < spray_end_ms) ? during : after);
			auto it = sent.find(s.nonce);
			slowest_ms = std::max(slowest_ms, (it != sent.end()) ? (it->second - s.found_ms) : INT64_MAX);
			const std::string fault = block_fault(s.nonce, s.found_ms, sent, sent_heights, accepted, MAX_BLOCK_DELAY_MS, &net.daemon(0));
			if (!fault.empty()) {
				++late;
				late_text += "nonce " + std::to_string(s.nonce) + " found at " + std::to_string(s.found_ms) + ": " + fault + ", reply " + s.reply + "; ";
			}
		}
		return late == 0;
	};
	// The last blocks' log lines and the daemon's verdicts.
	ProgramNetwork::wait_until(test_time::scaled_s(5), judge);
	judge();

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
	EXPECT_GE(accepted.size(), 1u);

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

// How a spray's connections come and go.
struct SprayShape
{
	const char* name;
	uint32_t per_second;
	// 0: each leaves right after its claim.
	int stay_open_seconds;
	// The spray lasts at least this long (the lanes of connections without work are full within seconds), and until
	// an honest share was found during it; with needs_block, an honest block. Every second share is a block; the
	// fate of a share that is no block beside a spray of claims is also the unit tests' to show, whatever luck
	// brings here.
	int min_seconds;
	bool needs_block;
	// Early in the spray a neighbour at the miner's address sends a line too long, and the miner reconnects: nothing
	// is banned, and the reconnected rig's shares and blocks are judged as the others.
	bool neighbour_and_reconnect = false;
};

// Some four thousand connections open at once, each with its claim waiting; then the existing spray's shape.
const SprayShape SPRAY_SHAPES[] = { { "open", 250, 16, 30, true, true }, { "leave-at-once", SPRAY_CLAIMS_PER_SECOND, 0, 20, false } };
// The honest miner's address: not this machine's own, which is never banned.
constexpr char HONEST_SOURCE[] = "127.0.0.9";

// The soft limit of descriptors of another process ("Max open files" in its limits file); 0 when unknown.
uint64_t open_files_limit_of(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
	for (std::string line; std::getline(f, line);) {
		if (line.rfind("Max open files", 0) == 0) {
			return std::strtoull(line.c_str() + 14, nullptr, 10);
		}
	}
	return 0;
}

bool reply_ok(const std::string& reply) { return reply.find("\"status\":\"OK\"") != std::string::npos; }

bool is_block(const HonestMiner::Share& s)
{
	return StratumTestMiner::meets_target(s.result, std::numeric_limits<uint64_t>::max() / BLOCK_DIFFICULTY);
}

int64_t seconds_since(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count(); }

// One spray beside the honest miner, then its connections leave. Every honest share found from the spray's start
// until its last connection left must have been answered OK and handed to the side chain, and every block among them
// sent to the daemon and taken there; where latency bounds hold, within MAX_SHARE_DELAY_MS and MAX_BLOCK_DELAY_MS.
// False when the node died.
bool spray_beside(ProgramNetwork& net, ProgramNode& node, HonestMiner& honest, const SprayShape& shape, const std::string& what)
{
	const pid_t pid = node.process().pid();
	// A loaded machine slows the sprayer down: as in the spray above, it goes on until a quarter of its claims were
	// made, and must have made a sixteenth to count.
	const uint64_t min_claims = static_cast<uint64_t>(shape.min_seconds) * shape.per_second / 4;
	const auto spray_start = Clock::now();
	const int64_t spray_start_ms = wall_now_ms();
	auto found_in_spray = [&](bool block) {
		const std::vector<HonestMiner::Share> shares = honest.shares();
		return std::any_of(shares.begin(), shares.end(), [&](const HonestMiner::Share& s) { return (s.found_ms >= spray_start_ms) && (is_block(s) == block); });
	};
	// On a loaded machine it opens its connections more slowly, and the spray goes on (within its bound) until a
	// quarter of its rate's worth were open at once: the sprayer holds that many open past their time.
	const size_t min_open = static_cast<size_t>(shape.per_second) * shape.stay_open_seconds / 4;
	Sprayer sprayer(node.stratum_port(), shape.per_second, shape.stay_open_seconds, min_open);
	bool node_ran = true;
	bool neighbour_done = !shape.neighbour_and_reconnect;
	const uint64_t connections_before = honest.connections();
	while (node_ran && (seconds_since(spray_start) < MAX_SHAPED_SPRAY_SECONDS) && ((seconds_since(spray_start) < shape.min_seconds) ||
		(sprayer.claims() < min_claims) || (sprayer.max_open() < min_open) || (shape.needs_block ? !found_in_spray(true) : !(found_in_spray(false) || found_in_spray(true))))) {
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		node_ran = (process_rss_kib(pid) > 0);
		if (!neighbour_done && (sprayer.open() >= min_open / 4)) {
			const int neighbour = raw_connect("127.0.0.1", node.stratum_port(), HONEST_SOURCE);
			EXPECT_TRUE(raw_send(neighbour, std::string(2000, 'x') + "\n"));
			EXPECT_TRUE(raw_wait_closed(neighbour, test_time::scaled_ms(5000))) << "the neighbour's long line was taken";
			raw_close(neighbour);
			honest.reconnect();
			neighbour_done = true;
		}
	}
	if (shape.neighbour_and_reconnect) {
		EXPECT_GT(honest.connections(), connections_before) << "the miner did not reconnect";
		std::istringstream lines(node.log());
		for (std::string line; std::getline(lines, line);) {
			EXPECT_FALSE((line.find(std::string("peer ") + HONEST_SOURCE + ":") != std::string::npos) && (line.find(" banned") != std::string::npos)) << line;
		}
	}
	sprayer.stop_starting();
	const int64_t spray_seconds = seconds_since(spray_start);

	// The open connections leave as their time comes; shares found until then are judged once their time for an
	// answer is up.
	ProgramNetwork::wait_until(shape.stay_open_seconds + 10, [&] { return sprayer.open() == 0; });
	const int64_t spray_end_ms = wall_now_ms();
	const int64_t spray_end_seconds = seconds_since(spray_start);
	sprayer.stop();

	std::map<uint32_t, int64_t> blocks_sent;
	uint32_t judged = 0, blocks = 0, stale = 0, failed = 0;
	int64_t slowest_share_ms = 0, slowest_block_ms = 0;
	std::string failures;
	auto judge = [&] {
		blocks_sent = submitted_blocks(node);
		const std::map<uint32_t, uint64_t> sent_heights = submitted_heights(node);
		const std::set<uint64_t> accepted = accepted_heights(node);
		const std::map<uint32_t, int64_t> shares_taken = nonce_log_times(node, "submit_sidechain_block: ");
		const std::set<uint32_t> repeated = repeated_share_nonces(node);
		const std::vector<HonestMiner::Share> shares = honest.shares();
		judged = blocks = stale = failed = 0;
		slowest_share_ms = slowest_block_ms = 0;
		failures.clear();
		std::set<std::string> jobs_with_a_share;
		for (const HonestMiner::Share& s : shares) {
			// The side chain knows a block by its template and extra nonce, not its nonce: a second share of a job (found
			// before the job that followed the first one came) is the same side-chain block again, which it refuses.
			const bool repeat = !jobs_with_a_share.insert(s.job_blob).second;
			if ((s.found_ms < spray_start_ms) || (s.found_ms >= spray_end_ms)) continue;
			++judged;
			const bool block = is_block(s);
			blocks += block ? 1 : 0;
			const int64_t reply_delay = s.reply.empty() ? INT64_MAX : (s.reply_ms - s.found_ms);
			std::string fault;
			if (s.reply.find("\"Stale share\"") != std::string::npos) {
				// Its template went (another block replaced it) before the share was sent, not while it waited.
				++stale;
				if (test_time::LATENCY_BOUNDS && (reply_delay > MAX_BLOCK_DELAY_MS)) fault = "went stale after " + std::to_string(reply_delay) + " ms";
			}
			else {
				// An OK for a side-chain share says the side chain took it.
				auto taken = shares_taken.find(s.nonce);
				const int64_t taken_delay = (taken != shares_taken.end()) ? (taken->second - s.found_ms) : INT64_MAX;
				slowest_share_ms = std::max(slowest_share_ms, std::max(reply_delay, taken_delay));
				const bool refused_repeat = (repeat || repeated.count(s.nonce)) && (s.reply.find("\"Submit failed\"") != std::string::npos);
				// Where no latency is promised, the answer and the hand-over count once they came.
				const int64_t max_delay = test_time::LATENCY_BOUNDS ? MAX_SHARE_DELAY_MS : INT64_MAX - 1;
				if (!(reply_ok(s.reply) || refused_repeat) || (reply_delay > max_delay)) {
					fault += s.reply.empty() ? std::string("no reply; ") : ("reply after " + std::to_string(reply_delay) + " ms: " + s.reply.substr(0, s.reply.size() - 1) + "; ");
				}
				if (taken_delay > max_delay) {
					fault += (taken != shares_taken.end()) ? ("to the side chain after " + std::to_string(taken_delay) + " ms; ") : std::string("never to the side chain; ");
				}
				if (block) {
					auto sent = blocks_sent.find(s.nonce);
					slowest_block_ms = std::max(slowest_block_ms, (sent != blocks_sent.end()) ? (sent->second - s.found_ms) : INT64_MAX);
					fault += block_fault(s.nonce, s.found_ms, blocks_sent, sent_heights, accepted, MAX_BLOCK_DELAY_MS, &net.daemon(0));
				}
			}
			if (!fault.empty()) {
				++failed;
				failures += (block ? "block" : "share") + std::string(" nonce ") + std::to_string(s.nonce) + " found " +
					std::to_string(s.found_ms - spray_start_ms) + " ms into the spray: " + fault + "\n";
			}
		}
		return failed == 0;
	};
	// The answers, hand-overs and the daemon's verdicts for the shares found until the last connection left.
	ProgramNetwork::wait_until(test_time::scaled_s(TAIL_SECONDS), judge);
	judge();
	node_ran = node_ran && (process_rss_kib(pid) > 0);

	::testing::Test::RecordProperty(what + "_seconds", std::to_string(spray_seconds) + " spraying, " + std::to_string(spray_end_seconds) + " until the last left");
	::testing::Test::RecordProperty(what + "_claims", std::to_string(sprayer.claims()) + ", " + std::to_string(sprayer.max_open()) + " open at most");
	::testing::Test::RecordProperty(what + "_honest_shares", std::to_string(judged) + " (" + std::to_string(blocks) + " blocks, " +
		std::to_string(stale) + " stale, " + std::to_string(failed) + " failed)");
	::testing::Test::RecordProperty(what + "_slowest_ms", std::to_string(slowest_share_ms) + " share, " + std::to_string(slowest_block_ms) + " block");

	if (!node_ran) return false;
	// It was a spray: thousands of claims, each from a connection of its own, and (open) thousands open at once.
	EXPECT_GE(sprayer.claims(), min_claims / 4);
	EXPECT_GE(sprayer.max_open(), min_open);
	if (shape.needs_block) {
		EXPECT_TRUE(found_in_spray(true)) << "no honest block found during the spray\n" << net.describe();
	}
	else {
		EXPECT_GE(judged, 1u) << "no honest share found during the spray\n" << net.describe();
	}
	EXPECT_EQ(failed, 0u) << failures << "\n" << text_tail(node.log(), 20000);
	return true;
}

// Made-up claims from thousands of fresh addresses must compete with each other, not with a miner whose shares the
// node has checked: its shares are answered and handed to the side chain within seconds, and its blocks go to the
// daemon within two seconds of being found, while a spray runs and while its last connections leave. One node and
// one miner for both shapes of spray: the miner's work is shown once.
TEST(StratumSpray, AMinerThatShowedWorkHasItsSharesAndBlocksTakenWithinSecondsDuringSpraysOfClaims)
{
	small_asan_quarantine();
	// This process's descriptors and the node's (it inherits the limits and raises its soft limit to the hard one):
	// the sprayer falls behind now and then and catches up, so more than its rate's worth may be open at once.
	rlim_t wanted_fds = 0;
	for (const SprayShape& shape : SPRAY_SHAPES) wanted_fds = std::max<rlim_t>(wanted_fds, 2 * shape.per_second * shape.stay_open_seconds + 1024);
	ASSERT_GE(raise_fd_limit(wanted_fds), wanted_fds) << "descriptor limit too low for this test";

	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("shown", SHARE_DIFFICULTY));
	MonerodOptions options;
	options.fixed_difficulty = BLOCK_DIFFICULTY;
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
	const uint32_t n = net.add_node({ { 0 }, 1, {}, {} }, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	ASSERT_GE(open_files_limit_of(node.process().pid()), wanted_fds) << "the node's descriptor limit";

	// The miner shows work before the sprays: a share that the node checked and took.
	const auto work_start = Clock::now();
	HonestMiner honest(node.stratum_port(), "honest", 0, HONEST_THREADS, HONEST_SOURCE);
	const bool work_shown = ProgramNetwork::wait_until(MAX_WORK_SHOWN_SECONDS, [&] {
		const std::vector<HonestMiner::Share> s = honest.shares();
		return std::any_of(s.begin(), s.end(), [](const HonestMiner::Share& x) { return reply_ok(x.reply); });
	});
	RecordProperty("work_shown_seconds", std::to_string(seconds_since(work_start)));
	ASSERT_TRUE(work_shown) << "the honest miner had no share taken within " << MAX_WORK_SHOWN_SECONDS << " s\n" << net.describe();

	for (const SprayShape& shape : SPRAY_SHAPES) {
		SCOPED_TRACE(std::string(shape.name) + " spray");
		ASSERT_TRUE(spray_beside(net, node, honest, shape, shape.name)) << net.describe();
	}
	honest.stop();
	RecordProperty("honest_hashes", std::to_string(honest.hashes()));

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

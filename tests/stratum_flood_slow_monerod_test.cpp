// The whole node under a flood of made-up blocks on Stratum: the quorix program on a regtest monerod at fixed
// difficulty 1, an honest test miner, and a local flooder beside it that claims a block with every submit (its
// result is all zeros, which meets any difficulty) as fast as it can and reconnects whenever it is closed.
//
// The daemon must keep answering its own clients, the honest miner's blocks must still reach its chain as the node's
// shares, and the node's memory, descriptors and log must not grow with the flood.
//
// Every share (job difficulty 1,000) is a Monero block here, so the miner finds one in about a thousand hashes,
// seconds on the full dataset (built once per build tree and saved there); the flood lasts until one of them is in
// the daemon's chain and the flooder made its claims, and at least FLOOD_SECONDS. At difficulty 1 any nonce makes a
// block too: the flooder's first claims, handed over before their check, are real blocks to the daemon, though never
// shares (their claimed result is not their hash).

#include "support/load_client.h"
#include "support/monerod_process.h"
#include "support/processor_wait.h"
#include "support/program_network.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int FLOOD_SECONDS = 30;
// Bounds a failing run: the miner's dataset is built (about a minute on a busy two-core machine, when no earlier test
// of the build tree saved it), then a share takes a thousand hashes, some seconds beside the flood.
constexpr int MINING_SECONDS = 240;
// A flood is one when the flooder made this many claims over this many connections. The flooder runs at the lowest
// priority, so on a loaded machine it may need more than FLOOD_SECONDS for them: the flood then goes on (within
// MINING_SECONDS).
constexpr uint64_t FLOOD_CLAIMS = 1000;
constexpr uint32_t FLOOD_LOGINS = 100;

// The test miner as a flooder (--flood): logs in from 127.0.0.1 (never banned) and sends made-up block claims with
// fresh nonces in batches, a new connection whenever the node closed one. It runs at the lowest priority in a process
// of its own: a thread of this process at that priority, which on a busy machine goes without a processor for
// hundreds of milliseconds, held the allocator's locks that the timed get_info calls wait on (seen: 550 ms in a
// futex, none of it the daemon's).
class Flooder
{
public:
	Flooder(int port, const std::string& out_path) : m_outPath(out_path)
	{
		m_pid = spawn_process({ QUORIX_TEST_MINER_BINARY, "--host", "127.0.0.1", "--port", std::to_string(port), "--user", "flood", "--flood" }, {},
			m_outPath);
	}
	~Flooder() { stop(); }

	bool started() const { return m_pid > 0; }
	void stop()
	{
		if (m_pid > 0) {
			stop_process(m_pid, 5000);
			m_pid = -1;
		}
	}

	// From the flooder's last count.
	uint64_t claims() const { return count().first; }
	uint64_t logins() const { return count().second; }

private:
	std::pair<uint64_t, uint64_t> count() const
	{
		std::ifstream f(m_outPath);
		std::pair<uint64_t, uint64_t> last{ 0, 0 };
		for (std::string line; std::getline(f, line);) {
			unsigned long long c, l;
			if (sscanf(line.c_str(), "test miner: flood, %llu claims over %llu logins", &c, &l) == 2) last = { c, l };
		}
		return last;
	}

	const std::string m_outPath;
	pid_t m_pid = -1;
};

size_t lines_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Lines about the flooder: its user name, or the connection bound it keeps hitting. The honest miner's blocks write
// lines of their own, as many as it finds.
size_t flood_lines_in(const std::string& text)
{
	size_t n = 0;
	std::istringstream s(text);
	for (std::string line; std::getline(s, line);) {
		n += ((line.find(" user flood") != std::string::npos) || (line.find(" share checks waiting") != std::string::npos)) ? 1 : 0;
	}
	return n;
}

TEST(StratumFlood, TheDaemonAnswersAndHonestBlocksGetThroughWhileALocalFlooderClaimsMadeUpBlocks)
{
	small_asan_quarantine();
	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, load_test_sidechain_json("flood"));
	ASSERT_TRUE(net.add_daemon(MonerodOptions())) << net.last_error();
	MonerodProcess& d = net.daemon(0);
	ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
	// The program's own log level: what an operator's log would hold.
	const uint32_t n = net.add_node({ { 0 }, 1, {}, {} }, 3);
	ProgramNode& node = net.node(n);
	ASSERT_TRUE(net.start_node(n)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&] { return net.stratum_open(n); })) << net.describe();
	const uint64_t start_height = net.daemon_height(0);

	// Settled use before the flood: start-up's allocations are done once the Stratum server takes miners.
	uint64_t rss_before = 0;
	size_t fds_before = 0;
	ASSERT_TRUE(process_use(node.process().pid(), rss_before, fds_before));
	const size_t log_before = node.log().size();

	ASSERT_TRUE(net.start_miner(n, "honest", true)) << net.last_error();
	const auto flood_start = Clock::now();
	TempDir flooder_dir("flooder");
	Flooder flooder(node.stratum_port(), flooder_dir.path() + "/out.txt");
	ASSERT_TRUE(flooder.started()) << strerror(errno);

	uint64_t rss_max = rss_before, rss_third = 0;
	size_t fds_max = fds_before;
	int64_t slowest_ms = 0;
	std::string slow_polls;
	uint32_t polls = 0, unanswered = 0, late = 0;
	std::string block;
	bool node_ran = true;
	// The log's length after the first FLOOD_SECONDS of flood: a wait for luck must not make it look longer.
	size_t log_window_end = 0;
	for (;;) {
		const auto poll_start = Clock::now();
		const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(poll_start - flood_start).count();
		if ((seconds >= FLOOD_SECONDS) && !block.empty() && (flooder.claims() > FLOOD_CLAIMS) && (flooder.logins() > FLOOD_LOGINS)) break;
		if (seconds >= MINING_SECONDS) break;

		std::string body;
		++polls;
		const auto call_start = Clock::now();
		const uint64_t own_wait = processor_wait_ns();
		const std::map<pid_t, uint64_t> daemon_waits = thread_waits_ns(d.pid());
		if ((d.post("/get_info", "{}", body, test_time::scaled_ms(3000)) != 200) || (body.find("\"OK\"") == std::string::npos)) {
			++unanswered;
		}
		const int64_t total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - call_start).count();
		// The time the call stood still because this machine gave no processor to the daemon or to this thread is
		// the machine's, not the node's: the longer of the two waits comes off (they may overlap).
		const uint64_t waited_ns = std::max(processor_wait_ns() - own_wait, longest_wait_ns(daemon_waits, thread_waits_ns(d.pid())));
		const int64_t ms = total_ms - std::min<int64_t>(total_ms, static_cast<int64_t>(waited_ns / 1000000));
		slowest_ms = std::max(slowest_ms, ms);
		if (ms >= 1000) {
			++late;
		}
		if (total_ms >= 500) {
			// With the daemon's height and the blocks the node had handed it by then.
			const size_t h = body.find("\"height\":");
			slow_polls += std::to_string(total_ms) + " ms (" + std::to_string(total_ms - ms) + " ms without a processor) at " +
				std::to_string(seconds) + " s, height " + ((h != std::string::npos) ? std::to_string(strtoull(body.c_str() + h + 9, nullptr, 10)) : "?") +
				", " + std::to_string(node.log_count("submit_block: height = ")) + " blocks handed over; ";
		}

		uint64_t rss;
		size_t fds;
		if (!process_use(node.process().pid(), rss, fds)) {
			node_ran = false;
			break;
		}
		rss_max = std::max(rss_max, rss);
		fds_max = std::max(fds_max, fds);
		if ((rss_third == 0) && (seconds >= FLOOD_SECONDS / 3)) rss_third = rss;
		if ((log_window_end == 0) && (seconds >= FLOOD_SECONDS)) log_window_end = node.log().size();

		// A found block of the node ("timestamp height id ...") that the daemon holds at that height.
		if (block.empty()) {
			for (const std::string& line : node.found_blocks()) {
				std::istringstream s(line);
				uint64_t ts = 0, height = 0;
				std::string id;
				if ((s >> ts >> height >> id) && (height > start_height) && (net.daemon_block_id(0, height) == id)) {
					block = line;
				}
			}
		}
		std::this_thread::sleep_until(poll_start + std::chrono::milliseconds(250));
	}
	uint64_t rss_end = 0;
	size_t fds_end = 0;
	node_ran = node_ran && process_use(node.process().pid(), rss_end, fds_end);
	flooder.stop();
	const std::string flood_log = node.log().substr(log_before, log_window_end ? log_window_end - log_before : std::string::npos);
	const int64_t flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_start).count();
	net.stop_miners();

	RecordProperty("flood_seconds", std::to_string(flood_seconds));
	RecordProperty("claims", std::to_string(flooder.claims()));
	RecordProperty("flooder_logins", std::to_string(flooder.logins()));
	RecordProperty("rss_kib", std::to_string(rss_before) + " " + std::to_string(rss_third) + " " + std::to_string(rss_max));
	RecordProperty("fds", std::to_string(fds_before) + " " + std::to_string(fds_max));
	RecordProperty("log_lines", std::to_string(lines_in(flood_log)) + " " + std::to_string(flood_lines_in(flood_log)));
	RecordProperty("slowest_get_info_ms", std::to_string(slowest_ms));
	RecordProperty("slow_get_info", slow_polls);
	RecordProperty("submitted", std::to_string(node.log_count("submit_block: height = ")));
	RecordProperty("daemon_errors", std::to_string(node.log_count("submit_block: daemon returned error")));
	RecordProperty("accepted", std::to_string(node.log_count("BLOCK ACCEPTED")));

	ASSERT_TRUE(node_ran) << net.describe();
	// The flood was one: many claims, and the node closed the flooder again and again.
	EXPECT_GT(flooder.claims(), FLOOD_CLAIMS);
	EXPECT_GT(flooder.logins(), FLOOD_LOGINS);

	EXPECT_EQ(unanswered, 0u) << "of " << polls << " get_info calls";
	// The flood once left the daemon silent for minutes. Here it answers every call, nearly all within a second, less
	// the time the machine gave the daemon no processor, where the build holds latency bounds (one in 50 may take
	// longer).
	if (test_time::LATENCY_BOUNDS) {
		EXPECT_LE(late * 50, polls) << late << " of " << polls << " get_info calls took a second or more besides waiting for a processor: "
			<< slow_polls << "\n"
			<< text_tail(node.log(), 20000);
	}

	EXPECT_FALSE(block.empty()) << "no block of the node's in the daemon's chain after " << flood_seconds << " s\n" << net.describe();
	EXPECT_GE(node.log_count("SHARE FOUND: mainchain height "), 1u);

	// A flood leaves no trace in the node's use: descriptors for the miners, the flooder's connection and the node's
	// own requests, not for the thousands of connections the flooder made, and memory that stops growing once the
	// flood's pools are filled.
	EXPECT_LE(fds_max, fds_before + 32);
	EXPECT_LE(fds_end, fds_before + 16);
#if defined(__SANITIZE_THREAD__)
	// ThreadSanitizer's shadow memory and trace history grow with the run whatever the node keeps (50 MiB in 36 s
	// seen); the other builds hold the tight bound.
	constexpr uint64_t LATE_GROWTH_KIB = 128 * 1024;
#else
	constexpr uint64_t LATE_GROWTH_KIB = 32 * 1024;
#endif
	EXPECT_LE(rss_end, rss_third + LATE_GROWTH_KIB) << rss_before << " KiB before the flood";
	EXPECT_LE(rss_max, rss_before + 256 * 1024);

	// The flood is told in a few lines a second, not one for each claim. (The few claims handed over before their
	// check, within the node's budget for such hand-overs, each get a line of their own.)
	EXPECT_LT(flood_lines_in(flood_log), 300u) << text_tail(flood_log, 20000);

	EXPECT_EQ(net.stop_node(n), 0) << net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

#include "quorix_main.h"

#include "params.h"
#include "support/file_kinds.h"
#include "support/hex.h"
#include "support/program_run.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using test::H;
using test::ProgramRun;

// librandomx keeps one small allocation when a large-page cache cannot be had; it is not ours to report.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:randomx_alloc_cache\n";
}

namespace {

// A mainnet address of two real public keys (Monero's project address re-encoded with this network's prefix).
const char WALLET[] = "VuA6eUYXYLkPUCWsW97CdRDcoRnP8HZkE6QdGPYorQkX4hKvfozJfWSYCBg3CSKxH1DMiCJ6JUSUbKjB55fvtws4ALDMT3KPVt";
// The testnet wallet of Monero's own unit tests.
const std::string MONERO_TESTNET_ADDRESS = "9svHk1wHPo3ULf2AZykghzcye6sitaRE4MaDjPC6uanTHCynHjJHZaiAb922PojE1GexhhRt1LVf5DC43feyrRZMLXQr3mk";

struct TempDir
{
	std::string path;
	TempDir()
	{
		const char* base = getenv("TMPDIR");
		std::string t = std::string((base && *base) ? base : "/tmp") + "/quorix-main-XXXXXX";
		EXPECT_NE(mkdtemp(&t[0]), nullptr);
		path = t;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	bool exists(const std::string& name) const { return std::filesystem::exists(path + "/" + name); }
};

EntryScan scan(const std::vector<std::string>& args)
{
	std::vector<const char*> argv{ "quorix" };
	for (const std::string& a : args) argv.push_back(a.c_str());
	return scan_arguments(static_cast<int>(argv.size()), argv.data());
}

std::vector<std::string> split_lines(const std::string& text)
{
	std::vector<std::string> lines;
	std::istringstream s(text);
	for (std::string line; std::getline(s, line);) lines.push_back(line);
	return lines;
}

} // namespace

TEST(ProgramEntry, ArgumentScan)
{
	struct Row { std::vector<std::string> args; EntryAction action; const char* params_file; };
	const Row rows[] = {
		{ {}, EntryAction::MissingWallet, "" },
		{ { "--help" }, EntryAction::Usage, "" },
		{ { "/?" }, EntryAction::Usage, "" },
		{ { "-h" }, EntryAction::Usage, "" },
		{ { "/h" }, EntryAction::Usage, "" },
		{ { "/help" }, EntryAction::Usage, "" },
		{ { "--wallet", "x", "--help" }, EntryAction::Usage, "" },
		{ { "--wallet", "x", "--version" }, EntryAction::Version, "" },
		{ { "-v" }, EntryAction::Version, "" },
		{ { "/v" }, EntryAction::Version, "" },
		{ { "/version" }, EntryAction::Version, "" },
		{ { "--version", "--help" }, EntryAction::Version, "" },
		{ { "--test", "--help" }, EntryAction::SelfTest, "" },
		// Switches count only as whole arguments.
		{ { "--wallet", "x", "/helpme", "-hv", "--versions" }, EntryAction::Run, "" },
		{ { "--params-file", "a.txt" }, EntryAction::Run, "a.txt" },
		{ { "--params-file", "a.txt", "--wallet", "x" }, EntryAction::ParamsFileCombined, "a.txt" },
		{ { "--params-file", "a.txt", "--params-file", "b.txt" }, EntryAction::ParamsFileCombined, "b.txt" },
		{ { "--params-file", "a.txt", "--help" }, EntryAction::Usage, "" },
		// The file name is skipped by the scan, whatever it looks like.
		{ { "--params-file", "--help" }, EntryAction::Run, "--help" },
		// Last, without a name: the options are read as usual.
		{ { "--wallet", "x", "--params-file" }, EntryAction::Run, "" },
	};
	for (const Row& row : rows) {
		std::string trace;
		for (const std::string& a : row.args) trace += a + ' ';
		SCOPED_TRACE(trace);
		const EntryScan s = scan(row.args);
		EXPECT_EQ(s.action, row.action);
		if (row.action != EntryAction::Usage) {
			EXPECT_EQ(s.params_file, row.params_file);
		}
	}
}

TEST(ProgramEntry, ThreadPoolSizeIsFourToEight)
{
	const std::pair<uint32_t, uint32_t> rows[] = { { 0, 4 }, { 1, 4 }, { 2, 4 }, { 4, 4 }, { 6, 6 }, { 8, 8 }, { 9, 8 }, { 32, 8 } };
	for (const auto& r : rows) {
		EXPECT_EQ(uv_threadpool_size(r.first), r.second) << r.first << " hardware threads";
	}
}

// The worker pool's warm-up on a crowded core: a start slower than a second is load, not a stuck pool. A child on one
// core beside hundreds of busy threads of its own, so that each thread waits over a second for its turn.
TEST(ProgramEntry, ThreadPoolWarmUpOutlastsACrowdedCore)
{
#if defined(__SANITIZE_THREAD__)
	// Four hundred threads on one core take ThreadSanitizer half a minute and more to schedule through; the fault is
	// one of scheduling, not of shared memory, and the other trees run the test.
	GTEST_SKIP() << "not under ThreadSanitizer";
#endif
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		cpu_set_t allowed;
		CPU_ZERO(&allowed);
		if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) _exit(2);
		int cpu = 0;
		while ((cpu < CPU_SETSIZE) && !CPU_ISSET(cpu, &allowed)) ++cpu;
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(cpu, &one);
		// The whole child on that core; the busy threads wait at a gate until all are made, so that making them is not
		// crowded out as well.
		if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(3);
		std::mutex m;
		std::condition_variable cv;
		bool open = false;
		std::atomic<bool> stop{ false };
		std::atomic<int> crowding{ 0 };
		std::vector<std::thread> busy;
		for (int i = 0; i < 400; ++i) {
			busy.emplace_back([&] {
				{
					std::unique_lock<std::mutex> lock(m);
					cv.wait(lock, [&] { return open; });
				}
				++crowding;
				while (!stop.load(std::memory_order_relaxed)) {
				}
			});
		}
		{
			std::lock_guard<std::mutex> lock(m);
			open = true;
		}
		cv.notify_all();
		while (crowding.load() < 400) std::this_thread::yield();
		init_uv_threadpool();
		stop = true;
		for (std::thread& t : busy) t.join();
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0))
		<< (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : ("exit " + std::to_string(WEXITSTATUS(status))).c_str());
}

TEST(ProgramEntry, FoundBlocksReader)
{
	const std::string id = "0123456789abcdefFEDCBA9876543210000102030405060708090a0b0c0d0e0f";
	struct Row
	{
		const char* name;
		std::string text;
		std::vector<FoundBlock> expected;
	};

	FoundBlock a;
	a.timestamp = 1700000000;
	a.height = 3100000;
	a.id = H(id);
	a.block_difficulty = difficulty_type(123456789012345ULL, 0);
	a.total_hashes = difficulty_type(~0ULL, ~0ULL);

	FoundBlock b;
	b.timestamp = -5;
	b.height = 7;
	b.id.h[0] = 0xAB;
	b.id.h[1] = 0xC0;
	b.block_difficulty = difficulty_type(1, 0);
	b.total_hashes = difficulty_type(2, 0);

	const std::string line_a = "1700000000 3100000 " + id + " 123456789012345 340282366920938463463374607431768211455";
	const Row rows[] = {
		{ "two lines", line_a + "\n-5 7 abc 1 2\n", { a, b } },
		{ "last line without a line end", line_a + "\n-5 7 abc 1 2", { a, b } },
		{ "CRLF", line_a + "\r\n-5 7 abc 1 2\r\n", { a, b } },
		{ "blank lines and leading blanks", "\n\n   " + line_a + "\n\n", { a } },
		{ "an id padded with zero bytes", "-5 7 ABC 1 2\n", { b } },
		{ "a record cut short is dropped", line_a + "\n-5 7 abc\n", { a } },
		{ "a record that ends after its difficulty is dropped", line_a + "\n-5 7 abc 1", { a } },
		{ "a bad time ends the reading", "x " + line_a + "\n" + line_a, {} },
		{ "empty", "", {} },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		std::istringstream in(row.text);
		std::vector<FoundBlock> blocks;
		read_found_blocks(in, blocks);
		ASSERT_EQ(blocks.size(), row.expected.size());
		for (size_t i = 0; i < blocks.size(); ++i) {
			EXPECT_EQ(blocks[i].timestamp, row.expected[i].timestamp) << i;
			EXPECT_EQ(blocks[i].height, row.expected[i].height) << i;
			EXPECT_EQ(blocks[i].id, row.expected[i].id) << i;
			EXPECT_EQ(blocks[i].block_difficulty, row.expected[i].block_difficulty) << i;
			EXPECT_EQ(blocks[i].total_hashes, row.expected[i].total_hashes) << i;
		}
	}

	TempDir dir;
	std::vector<FoundBlock> blocks(1);
	EXPECT_FALSE(read_found_blocks_file(dir.path + "/quorix.blocks", blocks));
	EXPECT_EQ(blocks.size(), 1u) << "a missing file leaves the list as it was";
	std::ofstream(dir.path + "/quorix.blocks") << line_a;
	blocks.clear();
	EXPECT_TRUE(read_found_blocks_file(dir.path + "/quorix.blocks", blocks));
	EXPECT_EQ(blocks.size(), 1u);
}

// A FIFO, a directory or a device in place of quorix.blocks is refused by its own read with one line, and the list
// is left as it was; a FIFO never holds the start.
TEST(ProgramEntry, FoundBlocksFileThatIsNotRegularIsRefused)
{
	for (const test::NotARegularFile& f : test::NOT_REGULAR_FILES) {
		SCOPED_TRACE(f.kind);
		TempDir dir;
		const std::string path = dir.path + "/quorix.blocks";
		ASSERT_TRUE(f.make(path));
		test::LogCapture log;
		std::vector<FoundBlock> blocks(1);
		bool ok = true;
		EXPECT_TRUE(test::ends_in_time(path, [&]() { ok = read_found_blocks_file(path, blocks); })) << "the reader waited on the file";
		EXPECT_FALSE(ok);
		EXPECT_EQ(blocks.size(), 1u);
		EXPECT_TRUE(log.wait_for("couldn't read " + path + " (not a regular file (" + f.kind + ")), no found blocks loaded")) << log.text();
	}
}

// The hashes are RandomX's own (the library is the reference implementation); light mode gives the same
// results as the dataset, which the full-mode run of the program checks.
TEST(ProgramEntry, SelfTestLinesAndResult)
{
	auto run = [](const SelfTestVector& v, int& status) {
		FILE* f = tmpfile();
		EXPECT_NE(f, nullptr);
		status = quorix_test(v, SelfTestMode::Light, f);
		fflush(f);
		rewind(f);
		std::string text;
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
		fclose(f);
		return text;
	};

	int status = -1;
	const std::vector<std::string> lines = split_lines(run(SELF_TEST_VECTOR, status));
	EXPECT_EQ(status, 0);
	ASSERT_EQ(lines.size(), 105u);
	EXPECT_EQ(lines[0], "Self-test started");
	EXPECT_EQ(lines[1], "RandomX cache allocated");
	EXPECT_EQ(lines[2], "RandomX cache initialized");
	EXPECT_EQ(lines[3], "RandomX VM created");
	for (int i = 0; i < 100; ++i) {
		EXPECT_EQ(lines[4 + i], "RandomX: calculating hash " + std::to_string(i) + "...done");
	}
	EXPECT_EQ(lines[104], "Self-test passed");

	const char wrong[] = "0000000000000000000000000000000000000000000000000000000000000000";
	const SelfTestVector bad{ SELF_TEST_VECTOR.key, SELF_TEST_VECTOR.input, wrong };
	const std::string text = run(bad, status);
	EXPECT_EQ(status, 1);
	const std::string expected_end = std::string("Invalid hash calculated: expected ") + wrong + ", got " + SELF_TEST_VECTOR.expected + "\n";
	ASSERT_GE(text.size(), expected_end.size());
	EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
	EXPECT_EQ(text.find("Self-test passed"), std::string::npos);
}

// The program itself, run as a user runs it.
TEST(ProgramBinary, InformationalOptionsAndRefusals)
{
	{
		SCOPED_TRACE("no arguments: the missing option is named, not the whole help");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, {}, dir.path);
		EXPECT_EQ(p.exit_code(), 1);
		EXPECT_EQ(p.err(), "--wallet is missing. Try \"quorix --help\".\n");
		EXPECT_EQ(p.out(), "");
		EXPECT_FALSE(dir.exists("quorix.log"));
		EXPECT_FALSE(dir.exists("quorix.tmp"));
	}
	for (const char* help : { "--help", "/?", "-h" }) {
		SCOPED_TRACE(help);
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--wallet", "x", help }, dir.path);
		EXPECT_EQ(p.exit_code(), 0);
		EXPECT_EQ(p.out(), Params::usage_text());
	}
	{
		SCOPED_TRACE("--version");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--wallet", "x", "--version" }, dir.path);
		EXPECT_EQ(p.exit_code(), 0);
		EXPECT_EQ(p.out(), build_version_string() + "\n");
	}
	{
		SCOPED_TRACE("unknown option");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--wallet", WALLET, "--bogus" }, dir.path);
		EXPECT_EQ(p.exit_code(), 1);
		// The error and where to look next, nothing that scrolls them away.
		EXPECT_NE(p.err().find("Unknown or invalid command line parameter \"--bogus\"\n"), std::string::npos) << p.err();
		EXPECT_EQ(p.out(), "Invalid or missing command line. Try \"quorix --help\".\n");
		EXPECT_FALSE(dir.exists("quorix.log"));
	}
	{
		SCOPED_TRACE("invalid wallet: the reason is shown");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--wallet", "4abc", "--no-color" }, dir.path);
		EXPECT_EQ(p.exit_code(), 1);
		EXPECT_NE(p.err().find("Wallet 4abc failed to decode"), std::string::npos) << p.err();
		EXPECT_NE(p.err().find("Invalid wallet address. Try \"quorix --help\"."), std::string::npos) << p.err();
		EXPECT_NE(p.out().find("Invalid or missing command line. Try \"quorix --help\".\n"), std::string::npos);
	}
	{
		// Well formed, only of the wrong network: one line says it all, on the command line or in a parameters file
		// (before, two more lines followed it: "Invalid wallet address" and "Invalid or missing command line").
		const std::string why = " is a Monero testnet address: this node mines on mainnet only, give a mainnet address\n";
		struct Row { const char* name; std::vector<std::string> args; std::string params_file; std::string err; };
		const Row rows[] = {
			{ "testnet wallet", { "--wallet", MONERO_TESTNET_ADDRESS, "--no-color" }, "", "Wallet " + MONERO_TESTNET_ADDRESS + why },
			{ "testnet address as the subaddress", { "--wallet", WALLET, "--subaddress", MONERO_TESTNET_ADDRESS }, "",
				"Subaddress " + MONERO_TESTNET_ADDRESS + why },
			{ "testnet wallet in a parameters file", { "--params-file", "params.txt" }, "wallet " + MONERO_TESTNET_ADDRESS + "\n",
				"Wallet " + MONERO_TESTNET_ADDRESS + why },
		};
		for (const Row& row : rows) {
			SCOPED_TRACE(row.name);
			TempDir dir;
			if (!row.params_file.empty()) std::ofstream(dir.path + "/params.txt") << row.params_file;
			ProgramRun p(QUORIX_BINARY, row.args, dir.path);
			EXPECT_EQ(p.exit_code(), 1);
			EXPECT_EQ(p.err(), row.err);
			EXPECT_EQ(p.out(), "");
			EXPECT_FALSE(dir.exists("quorix.log"));
		}
	}
	{
		SCOPED_TRACE("--params-file with other options");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--params-file", "a.txt", "--wallet", WALLET }, dir.path);
		EXPECT_EQ(p.exit_code(), 1);
		EXPECT_EQ(p.err(), "--params-file can't be combined with other command line parameters\n");
		EXPECT_EQ(p.out(), "");
	}
	{
		SCOPED_TRACE("missing parameters file");
		TempDir dir;
		ProgramRun p(QUORIX_BINARY, { "--params-file", "missing.txt" }, dir.path);
		EXPECT_EQ(p.exit_code(), 1);
		EXPECT_EQ(p.out(), "Invalid or missing command line. Try \"quorix --help\".\n");
	}
	// A FIFO, a directory or a device as the parameters file ends the start at once with its reason: a FIFO never
	// holds it (the program is killed at the deadline if it waits).
	for (const test::NotARegularFile& f : test::NOT_REGULAR_FILES) {
		SCOPED_TRACE(std::string("parameters file that is ") + f.kind);
		TempDir dir;
		ASSERT_TRUE(f.make(dir.path + "/params.txt"));
		ProgramRun p(QUORIX_BINARY, { "--params-file", "params.txt" }, dir.path);
		EXPECT_EQ(p.exit_code(static_cast<int>(test_time::scaled_s(10))), 1);
		EXPECT_EQ(p.out(), "Couldn't read params.txt (not a regular file (" + std::string(f.kind) + ")). Try \"quorix --help\".\n");
	}
}

// A node started from a parameters file runs until a stop signal and then ends with status 0, having set up the
// process as the platform needs: SIGPIPE and SIGTTIN ignored, the descriptor limit raised.
TEST(ProgramBinary, RunsUntilAStopSignal)
{
	struct Row { const char* name; int signum; bool disable_log; };
	const Row rows[] = { { "SIGINT", SIGINT, false }, { "SIGTERM with logging off", SIGTERM, true } };
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		const std::vector<std::string> listen = test::free_listen_options();
		std::ofstream(dir.path + "/params.txt") << "wallet = \"" << WALLET << "\"\n"
			<< "data-dir node # files go here\n--no-color\n" << (row.disable_log ? "disable-log\n" : "loglevel 1\n")
			<< listen[0] << ' ' << listen[1] << '\n' << listen[2] << ' ' << listen[3] << '\n';
		ProgramRun p(QUORIX_BINARY, { "--params-file", "params.txt" }, dir.path);
		ASSERT_TRUE(p.wait_until_caught(row.signum, 60)) << p.out() << p.err();

		EXPECT_TRUE(p.signal_in_mask("SigIgn", SIGPIPE));
		EXPECT_TRUE(p.signal_in_mask("SigIgn", SIGTTIN));
		EXPECT_FALSE(p.signal_in_mask("SigCgt", SIGTTIN)) << "signal 21 is SIGTTIN on Linux, not a stop signal";
		std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
		for (std::string line; std::getline(limits, line);) {
			if (line.rfind("Max open files", 0) == 0) {
				std::istringstream s(line.substr(14));
				std::string soft, hard;
				s >> soft >> hard;
				EXPECT_EQ(soft, hard) << line;
			}
		}

		kill(p.pid(), row.signum);
		EXPECT_EQ(p.exit_code(60), 0) << p.err();
		EXPECT_NE(p.out().find("Using \"node/\" for Quorix files\n"), std::string::npos) << p.out();
		EXPECT_TRUE(dir.exists("node"));
		if (row.disable_log) {
			EXPECT_FALSE(dir.exists("node/quorix.log"));
			EXPECT_EQ(p.out(), "Using \"node/\" for Quorix files\n");
		}
		else {
			const std::string log = test::read_file(dir.path + "/node/quorix.log");
			EXPECT_NE(log.find("uv_run exited, result = 0"), std::string::npos) << log;
			EXPECT_NE(log.find("Quorix stopped"), std::string::npos) << log;
		}
	}
}

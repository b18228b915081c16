// The program's stop signals, run for real in a child process.
#include "support/program_run.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorix {
namespace {

using test::ProgramRun;

// A mainnet address of two real public keys (Monero's project address re-encoded with this network's prefix).
const char WALLET[] = "VuA6eUYXYLkPUCWsW97CdRDcoRnP8HZkE6QdGPYorQkX4hKvfozJfWSYCBg3CSKxH1DMiCJ6JUSUbKjB55fvtws4ALDMT3KPVt";

struct TempDir
{
	std::string path;
	TempDir()
	{
		const char* base = getenv("TMPDIR");
		std::string t = std::string((base && *base) ? base : "/tmp") + "/quorix-prog-XXXXXX";
		EXPECT_NE(mkdtemp(&t[0]), nullptr);
		path = t;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
};

size_t count(const std::string& text, const std::string& what)
{
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
	return n;
}

TEST(ProgramSignals, StopSignalEndsTheNodeCleanly)
{
	struct Row { const char* name; int signum; const char* line; };
	const Row rows[] = { { "SIGINT", SIGINT, "caught SIGINT" }, { "SIGTERM", SIGTERM, "caught SIGTERM" }, { "SIGHUP", SIGHUP, "caught SIGHUP" } };
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		std::filesystem::create_directories(dir.path + "/api");
		std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--loglevel", "1", "--data-dir", "node/",
			"--data-api", "api", "--local-api" };
		for (const std::string& o : test::free_listen_options()) args.push_back(o);
		ProgramRun p(QUORIX_BINARY, args, dir.path);
		ASSERT_TRUE(p.wait_until_caught(row.signum, 60)) << p.out() << p.err();
		kill(p.pid(), row.signum);
		EXPECT_EQ(p.exit_code(60), 0) << p.err();

		const std::string log = test::read_file(dir.path + "/node/quorix.log");
		EXPECT_EQ(count(log, row.line), 1u) << log;
		EXPECT_EQ(count(log, "Quorix stopping"), 1u) << log;
		EXPECT_EQ(count(log, "uv_run exited, result = 0"), 1u) << log;
		EXPECT_LT(log.find(row.line), log.find("uv_run exited")) << log;
		EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/api/local"));
	}
}

TEST(ProgramSignals, LocalApiWithoutDataApiIsRefused)
{
	TempDir dir;
	std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--local-api", "--data-dir", "node/" };
	for (const std::string& o : test::free_listen_options()) args.push_back(o);
	ProgramRun p(QUORIX_BINARY, args, dir.path);
	EXPECT_EQ(p.exit_code(60), 1);
	const std::string log = test::read_file(dir.path + "/node/quorix.log");
	EXPECT_EQ(count(log, "--local-api and --stratum-api command line parameters can't be used without --data-api"), 1u) << log << p.out();
}

// A port that another program holds is the user's to change: the node names the port and the option and ends with
// status 1 before it builds anything (no log file, no cache file), where it used to panic once its daemon answered.
TEST(ProgramPorts, TakenPortIsNamedWithItsOptionAndEndsTheStart)
{
	const int held_port = test::free_port();
	const int held = test::raw_listen("127.0.0.1", held_port);
	ASSERT_GE(held, 0);
	const std::string taken = "127.0.0.1:" + std::to_string(held_port);
	const std::string free1 = "127.0.0.1:" + std::to_string(test::free_port());
	const std::string free2 = "127.0.0.1:" + std::to_string(test::free_port());
	const std::string in_use = "port " + std::to_string(held_port) + " on 127.0.0.1 is already in use";

	struct Row { const char* name; std::vector<std::string> args; std::string message; };
	const Row rows[] = {
		{ "stratum", { "--stratum", taken, "--p2p", free1 }, in_use + " (set by --stratum)\n" },
		{ "p2p", { "--stratum", free1, "--p2p", taken }, in_use + " (set by --p2p)\n" },
		{ "one port for both servers", { "--stratum", free2, "--p2p", free2 },
			"port " + free2.substr(10) + " on 127.0.0.1 is already in use (set by --p2p)\n" },
		{ "status page", { "--stratum", free1, "--p2p", free2, "--http-api", taken }, in_use + " (set by --http-api)\n" },
		{ "status page on a server's port", { "--stratum", free1, "--p2p", free2, "--http-api", free1 },
			"port " + free1.substr(10) + " on 127.0.0.1 is already in use (set by --http-api)\n" },
		{ "status page without a port", { "--stratum", free1, "--p2p", free2, "--http-api", "localhost" },
			"\"localhost\" is not IP:port (set by --http-api)\n" },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--data-dir", "node/" };
		args.insert(args.end(), row.args.begin(), row.args.end());
		ProgramRun p(QUORIX_BINARY, args, dir.path);
		EXPECT_EQ(p.exit_code(60), 1) << p.err();
		EXPECT_EQ(p.err(), row.message);
		EXPECT_FALSE(std::filesystem::exists(dir.path + "/node/quorix.cache"));
		EXPECT_FALSE(std::filesystem::exists(dir.path + "/node/quorix.log"));
	}
	test::raw_close(held);
}

// Listen lists and proxy addresses that the servers could not use ended in a panic once the daemon had answered (two
// ports in one list: "all sockets must be listening on the same port number", then an abort). Each is the user's to
// mend: one line that names the value and the option, status 1, before anything is built.
TEST(ProgramPorts, UnusableListenListsAndProxyEndTheStart)
{
	const std::string a = std::to_string(test::free_port());
	const std::string b = std::to_string(test::free_port());
	const std::string free_stratum = "127.0.0.1:" + std::to_string(test::free_port());
	const std::string free_p2p = "127.0.0.1:" + std::to_string(test::free_port());
	const std::string invalid_command_line = "Invalid or missing command line. Try \"quorix --help\".\n";

	struct Row { const char* name; std::vector<std::string> args; std::string err; std::string out; };
	const Row rows[] = {
		{ "--p2p on two ports", { "--p2p", "127.0.0.1:" + a + ",127.0.0.1:" + b },
			"two ports, " + a + " and " + b + ": all addresses must share one port (set by --p2p)\n", "" },
		{ "--stratum on two ports", { "--stratum", "127.0.0.1:" + a + ",[::1]:" + b },
			"two ports, " + a + " and " + b + ": all addresses must share one port (set by --stratum)\n", "" },
		{ "no port", { "--p2p", "0.0.0.0" }, "\"0.0.0.0\" is not IP:port (set by --p2p)\n", "" },
		{ "port 0", { "--p2p", "0.0.0.0:0" }, "\"0.0.0.0:0\" has no port from 1 to 65535 (set by --p2p)\n", "" },
		{ "port 65536", { "--stratum", "0.0.0.0:65536" }, "\"0.0.0.0:65536\" has no port from 1 to 65535 (set by --stratum)\n", "" },
		{ "a port with letters", { "--stratum", "0.0.0.0:33x" }, "\"0.0.0.0:33x\" has no port from 1 to 65535 (set by --stratum)\n", "" },
		{ "IPv6 without brackets", { "--stratum", "::1" },
			"\"::1\" is not an IP address and port (an IPv6 address goes in brackets: [::1]:3333) (set by --stratum)\n", "" },
		{ "a host name", { "--p2p", "localhost:" + a },
			"\"localhost:" + a + "\" is not an IP address and port (an IPv6 address goes in brackets: [::1]:3333) (set by --p2p)\n", "" },
		{ "commas only", { "--stratum", "," }, "no IP:port to listen on (set by --stratum)\n", "" },
		{ "a proxy by name", { "--socks5", "localhost:9050" },
			"Invalid SOCKS5 proxy address localhost:9050: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050", invalid_command_line },
		{ "a proxy without a port and a type given", { "--socks5", "127.0.0.1", "--socks5-proxy-type", "tor" },
			"Invalid SOCKS5 proxy address 127.0.0.1: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050", invalid_command_line },
		{ "two proxies", { "--socks5", "127.0.0.1:9050,127.0.0.1:9051" },
			"Invalid SOCKS5 proxy address 127.0.0.1:9050,127.0.0.1:9051: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050", invalid_command_line },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--data-dir", "node/", "--stratum", free_stratum, "--p2p", free_p2p };
		args.insert(args.end(), row.args.begin(), row.args.end());
		ProgramRun p(QUORIX_BINARY, args, dir.path);
		EXPECT_EQ(p.exit_code(60), 1) << p.err();
		if (row.out.empty()) {
			EXPECT_EQ(p.err(), row.err);
		}
		else {
			EXPECT_EQ(count(p.err(), row.err), 1u) << p.err();
		}
		EXPECT_EQ(p.out(), row.out);
		EXPECT_EQ(p.err().find("panic"), std::string::npos) << p.err();
		EXPECT_FALSE(std::filesystem::exists(dir.path + "/node/quorix.log"));
		EXPECT_FALSE(std::filesystem::exists(dir.path + "/node/quorix.cache"));
	}
}

// A side-chain config file that can't be used is the user's to mend, as a bad option is: its line and status 1, where
// the node used to panic (SIGABRT) after the line. Every field out of range on each side, files that are no JSON
// object, a missing and an empty file.
// Runs the program in `folder` with `args` (and free listen ports): a user's mistake ends the start with its line, on
// the terminal and in the log, and status 1, never an abort.
void expect_refused_start(const std::string& folder, std::vector<std::string> args, const std::string& line)
{
	for (const std::string& o : test::free_listen_options()) args.push_back(o);
	ProgramRun p(QUORIX_BINARY, args, folder);
	EXPECT_EQ(p.exit_code(60), 1) << p.err();
	EXPECT_EQ(count(p.err(), line), 1u) << p.err();
	const std::string log = test::read_file(folder + "/node/quorix.log");
	EXPECT_EQ(count(log, line), 1u) << log;
	for (const std::string& text : { p.out(), p.err(), log }) {
		EXPECT_EQ(text.find("panic"), std::string::npos) << text;
	}
}

TEST(ProgramDataApi, MissingFolderEndsTheStartWithItsLine)
{
	TempDir dir;
	expect_refused_start(dir.path, { "--wallet", WALLET, "--light-mode", "--no-color", "--data-dir", "node/", "--data-api", "missing", "--local-api" },
		"path missing/ doesn't exist");
}

TEST(ProgramSideChainConfig, UnusableFileEndsTheStartWithItsLine)
{
	const std::string long_text(129, 'n');
	struct Row { const char* name; std::string json; std::string line; bool file = true; };
	const Row rows[] = {
		{ "min_diff below", "{\"min_diff\":100}", "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "min_diff at 999", "{\"min_diff\":999}", "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "min_diff above", "{\"min_diff\":1000000001}", "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "block_time 0", "{\"block_time\":0}", "block_time is invalid (must be between 1 and 120)" },
		{ "block_time above", "{\"block_time\":121}", "block_time is invalid (must be between 1 and 120)" },
		{ "pplns_window below", "{\"pplns_window\":59}", "pplns_window is invalid (must be between 60 and 2160)" },
		{ "pplns_window above", "{\"pplns_window\":2161}", "pplns_window is invalid (must be between 60 and 2160)" },
		{ "uncle_penalty 0", "{\"uncle_penalty\":0}", "uncle_penalty is invalid (must be between 1 and 99)" },
		{ "uncle_penalty above", "{\"uncle_penalty\":100}", "uncle_penalty is invalid (must be between 1 and 99)" },
		{ "window too long", "{\"block_time\":60,\"pplns_window\":2000}", "PPLNS window is too large (more than 30 hours), this is unsafe" },
		{ "empty name", "{\"name\":\"\"}", "name can't be empty" },
		{ "name too long", "{\"name\":\"" + long_text + "\"}", "name is too long (must be 128 characters max)" },
		{ "password too long", "{\"password\":\"" + long_text + "\"}", "password is too long (must be 128 characters max)" },
		{ "control character", "{\"name\":\"a\\tb\"}", "invalid JSON data in config.json: name contains control characters" },
		{ "not JSON", "min_diff = 1000", "failed to parse JSON data in config.json" },
		{ "cut short", "{\"min_diff\":", "failed to parse JSON data in config.json" },
		{ "an array", "[{\"min_diff\":1000}]", "invalid JSON data in config.json: top level is not an object" },
		{ "a string", "\"min_diff\"", "invalid JSON data in config.json: top level is not an object" },
		{ "empty file", "", "failed to parse JSON data in config.json" },
		{ "missing file", "", "can't open config.json", false },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		if (row.file) {
			std::ofstream(dir.path + "/config.json") << row.json;
		}
		// With the data API, whose writer exists by the time the file is read: the half-built node must take it along,
		// or its wake-up handle keeps the loop and the program from ending.
		std::filesystem::create_directories(dir.path + "/api");
		expect_refused_start(dir.path, { "--wallet", WALLET, "--light-mode", "--no-color", "--data-dir", "node/", "--data-api", "api",
			"--sidechain-config", "config.json" }, row.line);
	}

	// Every field given, each in its range: the node starts on the file's settings and stops on a signal.
	TempDir dir;
	std::ofstream(dir.path + "/config.json") << "{\"name\":\"kavinth\",\"password\":\"\",\"block_time\":10,\"min_diff\":1000,\"pplns_window\":2160,\"uncle_penalty\":20}";
	std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--loglevel", "1", "--data-dir", "node/", "--sidechain-config", "config.json" };
	for (const std::string& o : test::free_listen_options()) args.push_back(o);
	ProgramRun p(QUORIX_BINARY, args, dir.path);
	ASSERT_TRUE(p.wait_until_caught(SIGINT, 60)) << p.out() << p.err();
	kill(p.pid(), SIGINT);
	EXPECT_EQ(p.exit_code(60), 0) << p.err();
	const std::string log = test::read_file(dir.path + "/node/quorix.log");
	EXPECT_EQ(count(log, "loading config from config.json"), 1u) << log;
	EXPECT_EQ(count(log, "uncle penalty = 20%"), 1u) << log;
	EXPECT_EQ(count(log, "uv_run exited, result = 0"), 1u) << log;
}

} // namespace
} // namespace quorix

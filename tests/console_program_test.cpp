// The console of the real program: commands piped into its standard input by a shell, and the TCP console
// reached with nc after reading the port and the cookie from the data API's console file with jq.
#include "support/program_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using test::ProgramRun;

// A mainnet address of two real public keys (Monero's project address re-encoded with this network's prefix).
const char WALLET[] = "VuA6eUYXYLkPUCWsW97CdRDcoRnP8HZkE6QdGPYorQkX4hKvfozJfWSYCBg3CSKxH1DMiCJ6JUSUbKjB55fvtws4ALDMT3KPVt";

size_t count(const std::string& text, const std::string& what)
{
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
	return n;
}

bool have_tools()
{
	return (std::system("command -v nc >/dev/null 2>&1 && command -v jq >/dev/null 2>&1") == 0);
}

// No daemon answers on port 9, so the node never reaches its second stage: the console must work without it.
const char NO_DAEMON[] = " --host 127.0.0.1 --rpc-port 9 --zmq-port 9";

TEST(ConsoleProgram, CommandsFromAShellPipe)
{
	const test::TempDir dir("console-pipe");
	std::string listen;
	for (const std::string& o : test::free_listen_options()) listen += ' ' + o;
	const std::string script = std::string("{ sleep 2; echo status; echo exit; } | exec \"$0\" --wallet ") + WALLET +
		" --light-mode --no-color --loglevel 3 --data-dir node/" + NO_DAEMON + listen;
	ProgramRun p("/bin/sh", { "-c", script, QUORIX_BINARY }, dir.path());
	EXPECT_EQ(p.exit_code(120), 0) << p.err();

	const std::string log = test::read_file(dir.path() + "/node/quorix.log");
	EXPECT_EQ(count(log, "processing stdin as UV_NAMED_PIPE"), 1u) << log;
	EXPECT_EQ(count(log, "tty or named pipe is not available"), 0u) << log;
	EXPECT_EQ(count(log, "SideChain status"), 1u) << log;
	EXPECT_EQ(count(log, "ConsoleCommands Node health: 0/10"), 1u) << log;
	EXPECT_EQ(count(log, "Stratum server not loaded"), 1u) << log;
	EXPECT_EQ(count(log, "uv_run exited, result = 0"), 1u) << log;
}

TEST(ConsoleProgram, TcpConsoleThroughNetcat)
{
	if (!have_tools()) {
		GTEST_SKIP() << "nc or jq is not installed (scripts/setup.sh installs both)";
	}
	const test::TempDir dir("console-tcp");
	std::filesystem::create_directories(dir.path() + "/api");
	std::vector<std::string> args = { "--wallet", WALLET, "--light-mode", "--no-color", "--loglevel", "6", "--data-dir", "node/",
		"--data-api", "api", "--local-api", "--host", "127.0.0.1", "--rpc-port", "9", "--zmq-port", "9" };
	for (const std::string& o : test::free_listen_options()) args.push_back(o);
	ProgramRun p(QUORIX_BINARY, args, dir.path());

	const std::string file = dir.path() + "/api/local/console";
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!std::filesystem::exists(file) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_TRUE(std::filesystem::exists(file)) << p.err();
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// A first connection with a wrong cookie is closed and runs nothing; then the real cookie runs two commands,
	// one written with a blank after the cookie and one without.
	const std::string script = "cd '" + dir.path() + "' && "
		"port=$(jq -r .tcp_port api/local/console) && cookie=$(jq -j .cookie api/local/console) && "
		"printf '%s' \"$cookie\" > cookie.txt && "
		"printf 'not the cookie at all, status\\n' | nc -N -w 10 127.0.0.1 \"$port\" && "
		"printf '%s status\\n%sexit\\n' \"$cookie\" \"$cookie\" | nc -N -w 10 127.0.0.1 \"$port\"";
	EXPECT_EQ(std::system(script.c_str()), 0);
	EXPECT_EQ(p.exit_code(120), 0) << p.err();

	const std::string log = test::read_file(dir.path() + "/node/quorix.log");
	EXPECT_EQ(count(log, "cookie check failed for 127.0.0.1:"), 1u) << log;
	EXPECT_EQ(count(log, "not the cookie"), 0u) << log;
	EXPECT_EQ(count(log, "SideChain status"), 1u) << log;
	EXPECT_EQ(count(log, "Node health: 0/10"), 1u) << log;
	EXPECT_EQ(count(log, "uv_run exited, result = 0"), 1u) << log;

	const std::string cookie = test::read_file(dir.path() + "/cookie.txt");
	ASSERT_EQ(cookie.size(), 20u);
	EXPECT_EQ(count(log, cookie), 0u) << log;
}

} // namespace
} // namespace quorix

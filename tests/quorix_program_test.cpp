// The program's stop signals, run for real in a child process.
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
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
		ProgramRun p(QUORIX_BINARY, { "--wallet", WALLET, "--light-mode", "--no-color", "--loglevel", "1", "--data-dir", "node/",
			"--data-api", "api", "--local-api" }, dir.path);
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
	ProgramRun p(QUORIX_BINARY, { "--wallet", WALLET, "--light-mode", "--no-color", "--local-api", "--data-dir", "node/" }, dir.path);
	EXPECT_EQ(p.exit_code(60), 1);
	const std::string log = test::read_file(dir.path + "/node/quorix.log");
	EXPECT_EQ(count(log, "--local-api and --stratum-api command line parameters can't be used without --data-api"), 1u) << log << p.out();
}

} // namespace
} // namespace quorix

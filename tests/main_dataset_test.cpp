// The program's --test builds the 2 GiB RandomX dataset on every hardware thread and hashes with it.
#include "quorix_main.h"

#include "support/program_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;

TEST(ProgramBinary, SelfTestWithTheDataset)
{
	const char* base = getenv("TMPDIR");
	std::string dir = std::string((base && *base) ? base : "/tmp") + "/quorix-selftest-XXXXXX";
	// mkdtemp overwrites the trailing XXXXXX in place, so it is handed the string's own writable
	// buffer and dir then holds the final name.
	ASSERT_NE(mkdtemp(&dir[0]), nullptr);

	std::vector<std::string> lines;
	int code = -1;
	{
		// The block ends p's life before the directory it ran in is removed below.
		test::ProgramRun p(QUORIX_BINARY, { "--test" }, dir);
		code = p.exit_code(540);
		std::istringstream s(p.out());
		for (std::string line; std::getline(s, line);) lines.push_back(line);
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);

	EXPECT_EQ(code, 0);
	// Six opening lines, 100 hash lines and the verdict make 107. It is an ASSERT because the
	// checks below index up to lines[106].
	ASSERT_EQ(lines.size(), 107u);
	const char* head[] = { "Self-test started", "RandomX cache allocated", "RandomX cache initialized", "RandomX dataset allocated",
		"RandomX dataset initialized", "RandomX VM created" };
	for (size_t i = 0; i < 6; ++i) {
		EXPECT_EQ(lines[i], head[i]);
	}
	for (int i = 0; i < 100; ++i) {
		EXPECT_EQ(lines[6 + i], "RandomX: calculating hash " + std::to_string(i) + "...done");
	}
	EXPECT_EQ(lines[106], "Self-test passed");
}

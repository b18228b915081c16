#include "quorix_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quorix {
namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

class ApiDir : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		m_oldMask = umask(022);
		const char* tmp = getenv("TMPDIR");
		std::string t = std::string((tmp && *tmp) ? tmp : "/tmp") + "/quorix_api_XXXXXX";
		ASSERT_NE(mkdtemp(&t[0]), nullptr);
		m_dir = t + "/";
	}

	void TearDown() override
	{
		m_api.reset();
		// Lets the closed wake-up finish closing.
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		std::error_code ec;
		fs::remove_all(m_dir, ec);
		umask(m_oldMask);
	}

	void make(bool local)
	{
		m_api = std::make_unique<quorix_api>(m_dir, local);
	}

	// Runs the default loop until the wake-up was handled and every file operation finished.
	void settle()
	{
		uv_loop_t* loop = uv_default_loop();
		uv_run(loop, UV_RUN_NOWAIT);
		for (int i = 0; (i < 100000) && (loop->active_reqs.count > 0); ++i) {
			uv_run(loop, UV_RUN_ONCE);
		}
		ASSERT_EQ(loop->active_reqs.count, 0u);
	}

	void set(quorix_api::Category c, const char* name, const std::string& text, bool secret = false)
	{
		m_api->set(c, name, [&](log::Stream& s) { s << text; }, secret);
	}

	static int mode_of(const std::string& path)
	{
		struct stat st;
		return (lstat(path.c_str(), &st) == 0) ? static_cast<int>(st.st_mode & 0777) : -1;
	}

	std::string m_dir;
	mode_t m_oldMask = 0;
	std::unique_ptr<quorix_api> m_api;
};

TEST_F(ApiDir, ChangedTextsOnlyAndMerging)
{
	make(false);
	EXPECT_TRUE(fs::is_directory(m_dir + "network"));
	EXPECT_TRUE(fs::is_directory(m_dir + "pool"));
	EXPECT_FALSE(fs::exists(m_dir + "local"));

	// The same text twice: one write.
	set(quorix_api::Category::POOL, "stats", "{\"a\":1}");
	settle();
	set(quorix_api::Category::POOL, "stats", "{\"a\":1}");
	settle();
	EXPECT_EQ(m_api->counter(), 1u);
	EXPECT_EQ(read_all(m_dir + "pool/stats"), "{\"a\":1}");
	EXPECT_EQ(mode_of(m_dir + "pool/stats"), 0644);

	// Two texts before the loop runs: only the second is written.
	set(quorix_api::Category::POOL, "stats", "first");
	set(quorix_api::Category::POOL, "stats", "second");
	settle();
	EXPECT_EQ(m_api->counter(), 2u);
	EXPECT_EQ(read_all(m_dir + "pool/stats"), "second");

	// An empty text for a file never set writes nothing; after a non-empty text it writes an empty file.
	set(quorix_api::Category::NETWORK, "stats", "");
	settle();
	EXPECT_EQ(m_api->counter(), 2u);
	EXPECT_FALSE(fs::exists(m_dir + "network/stats"));
	set(quorix_api::Category::NETWORK, "stats", "x");
	settle();
	set(quorix_api::Category::NETWORK, "stats", "");
	settle();
	EXPECT_EQ(m_api->counter(), 4u);
	EXPECT_TRUE(fs::exists(m_dir + "network/stats"));
	EXPECT_EQ(read_all(m_dir + "network/stats"), "");

	// Category values outside the table name the root.
	set(static_cast<quorix_api::Category>(7), "stats_mod", "root");
	settle();
	EXPECT_EQ(read_all(m_dir + "stats_mod"), "root");

	// No local directory without the local API: the write fails to open and nothing is left behind.
	set(quorix_api::Category::LOCAL, "p2p", "local");
	settle();
	EXPECT_FALSE(fs::exists(m_dir + "local"));

	// No temporary file remains anywhere.
	for (const auto& e : fs::recursive_directory_iterator(m_dir)) {
		const std::string n = e.path().filename().string();
		EXPECT_TRUE((n == "network") || (n == "pool") || (n == "stats") || (n == "stats_mod")) << n;
	}
}

TEST_F(ApiDir, RenderSizes)
{
	make(false);
	// {length, runs of the writer expected}
	struct Case { size_t size; int runs; };
	const Case cases[] = { { 0, 1 }, { 1, 1 }, { 1023, 1 }, { 1024, 2 }, { 5000, 2 } };
	for (const Case& c : cases) {
		int runs = 0;
		const std::string text(c.size, 'q');
		m_api->set(quorix_api::Category::POOL, "blocks", [&](log::Stream& s) { ++runs; s << text; });
		EXPECT_EQ(runs, c.runs) << c.size;
		settle();
		if (c.size > 0) {
			EXPECT_EQ(read_all(m_dir + "pool/blocks"), text) << c.size;
		}
	}

	// The second run gets room for twice what the first run tried to write; more than that is dropped.
	int runs = 0;
	m_api->set(quorix_api::Category::POOL, "blocks", [&](log::Stream& s) {
		s << std::string(1000, 'a') << std::string(100, 'b');
		if (++runs == 2) s << std::string(1100, 'c') << "d";
	});
	settle();
	EXPECT_EQ(read_all(m_dir + "pool/blocks"), std::string(1000, 'a') + std::string(100, 'b') + std::string(1100, 'c'));
}

TEST_F(ApiDir, TemporaryNamesModesAndPlantedLinks)
{
	make(true);
	ASSERT_TRUE(fs::is_directory(m_dir + "local"));

	// A link planted at the first temporary name must not be followed: the write takes the next number.
	const std::string victim = m_dir + "victim";
	std::ofstream(victim) << "keep";
	ASSERT_EQ(symlink(victim.c_str(), (m_dir + "pool/stats0").c_str()), 0);
	// And a plain file at the next name of another file (numbers count across files).
	std::ofstream(m_dir + "network/stats2") << "planted";

	set(quorix_api::Category::POOL, "stats", "pool");
	settle();
	EXPECT_EQ(read_all(victim), "keep");
	EXPECT_EQ(read_all(m_dir + "pool/stats"), "pool");
	EXPECT_EQ(m_api->counter(), 2u);

	set(quorix_api::Category::NETWORK, "stats", "network");
	settle();
	EXPECT_EQ(read_all(m_dir + "network/stats2"), "planted");
	EXPECT_EQ(read_all(m_dir + "network/stats"), "network");
	EXPECT_EQ(m_api->counter(), 4u);

	// Modes: local files 0640, secret local files 0600, elsewhere 0644.
	set(quorix_api::Category::LOCAL, "p2p", "p2p");
	set(quorix_api::Category::LOCAL, "console", "secret", true);
	settle();
	EXPECT_EQ(read_all(m_dir + "local/p2p"), "p2p");
	EXPECT_EQ(mode_of(m_dir + "local/p2p"), 0640);
	EXPECT_EQ(read_all(m_dir + "local/console"), "secret");
	EXPECT_EQ(mode_of(m_dir + "local/console"), 0600);
	EXPECT_EQ(mode_of(m_dir + "network/stats"), 0644);
	EXPECT_EQ(mode_of(m_dir + "pool/stats0"), 0777);  // the link itself, untouched
}

TEST_F(ApiDir, StopWritesPendingOnceThenNothing)
{
	make(false);
	set(quorix_api::Category::POOL, "stats", "pending");
	// The stop path closes the wake-up and writes what is pending once.
	m_api->on_stop();
	settle();
	EXPECT_EQ(read_all(m_dir + "pool/stats"), "pending");

	set(quorix_api::Category::POOL, "stats", "after stop");
	settle();
	EXPECT_EQ(read_all(m_dir + "pool/stats"), "pending");
	EXPECT_EQ(m_api->counter(), 1u);
}

// A long write is in flight when the node stops with a newer text pending: the newer text waits for it and lands
// last, and a text set after the stop is still not written.
TEST_F(ApiDir, StopWithAWriteInFlightEndsWithTheLastText)
{
	make(false);
	const std::string path = m_dir + "pool/stats";
	m_api->set_text(quorix_api::Category::POOL, "stats", std::string(32 << 20, 'o'));
	m_api->dump();
	ASSERT_EQ(m_api->counter(), 1u);

	m_api->set_text(quorix_api::Category::POOL, "stats", "last");
	m_api->on_stop();
	EXPECT_EQ(m_api->counter(), 1u) << "the last text must wait for the write in flight";
	m_api->set_text(quorix_api::Category::POOL, "stats", "after stop");
	settle();

	const std::string text = read_all(path);
	EXPECT_TRUE(text == "last") << "the file holds " << text.size() << " bytes";
	EXPECT_EQ(m_api->counter(), 2u);
}

TEST_F(ApiDir, PathWithoutSlashAndExistingDirectories)
{
	fs::create_directories(m_dir + "network");
	m_api = std::make_unique<quorix_api>(m_dir.substr(0, m_dir.size() - 1), false);
	EXPECT_EQ(m_api->root_path(), m_dir);
	set(quorix_api::Category::NETWORK, "stats", "n");
	settle();
	EXPECT_EQ(read_all(m_dir + "network/stats"), "n");
}

// Callers on other threads while the main loop writes: every file ends with its last text.
TEST_F(ApiDir, SetFromThreadsWhileTheLoopWrites)
{
	make(true);
	const char* names[] = { "stratum", "p2p", "miner", "console" };
	std::atomic<int> running{ 4 };
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 300; ++i) {
				m_api->set(quorix_api::Category::LOCAL, names[t], [&](log::Stream& s) { s << names[t] << '-' << i; });
			}
			--running;
		});
	}
	while (running.load() > 0) {
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}
	for (std::thread& th : threads) th.join();
	settle();
	for (const char* n : names) {
		EXPECT_EQ(read_all(m_dir + "local/" + n), std::string(n) + "-299");
	}
}

TEST(ApiDeath, MissingPathIsRefusedAndEmptyPathStopsTheProcess)
{
	// A folder that isn't there is the user's mistake (the program ends with status 1); the program never passes an
	// empty path.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	set_main_thread();
	EXPECT_THROW(quorix_api("/nonexistent_quorix_dir/x", false), std::runtime_error);
	EXPECT_DEATH(quorix_api("", false), "panic");
}

} // namespace
} // namespace quorix

// The logger is process-wide: ctest runs every case in its own process, so each may start and stop it.
#include "log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quorix {
static constexpr char log_category_prefix[] = "Test ";
} // namespace quorix

using namespace quorix;

namespace {

using test::TempDir;

std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) out.push_back(line);
	return out;
}

// Sends standard output and standard error to files while it lives.
struct CaptureConsole
{
	explicit CaptureConsole(const TempDir& dir) : m_outPath(dir.file("stdout")), m_errPath(dir.file("stderr"))
	{
		fflush(stdout);
		fflush(stderr);
		m_savedOut = dup(1);
		m_savedErr = dup(2);
		const int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int err = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(out, 1);
		dup2(err, 2);
		close(out);
		close(err);
	}
	void restore()
	{
		if (m_savedOut < 0) return;
		fflush(stdout);
		fflush(stderr);
		dup2(m_savedOut, 1);
		dup2(m_savedErr, 2);
		close(m_savedOut);
		close(m_savedErr);
		m_savedOut = m_savedErr = -1;
	}
	~CaptureConsole() { restore(); }
	std::string out() const { return read_file(m_outPath); }
	std::string err() const { return read_file(m_errPath); }

	std::string m_outPath, m_errPath;
	int m_savedOut = -1, m_savedErr = -1;
};

bool logger_thread_exists()
{
	DIR* d = opendir("/proc/self/task");
	if (!d) return false;
	bool found = false;
	while (dirent* e = readdir(d)) {
		if (e->d_name[0] == '.') continue;
		const std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
		if (comm == "Logger\n") found = true;
	}
	closedir(d);
	return found;
}

template<typename Pred>
bool wait_for(Pred pred, int ms = 30000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

// True when text is before, a timestamp "YYYY-MM-DD hh:mm:ss.ffff", then after. (Plain code rather than
// std::regex, whose libstdc++ implementation makes g++ 12 warn under the sanitizers.)
bool matches_with_timestamp(const std::string& text, const std::string& before, const std::string& after)
{
	static const std::string format = "dddd-dd-dd dd:dd:dd.dddd";
	if ((text.size() != before.size() + format.size() + after.size()) || (text.compare(0, before.size(), before) != 0) ||
		(text.compare(before.size() + format.size(), after.size(), after) != 0)) {
		return false;
	}
	for (size_t i = 0; i < format.size(); ++i) {
		const char c = text[before.size() + i];
		if ((format[i] == 'd') ? ((c < '0') || (c > '9')) : (c != format[i])) {
			return false;
		}
	}
	return true;
}

} // namespace

// Without a running logger a line is still built in full; check its record layout.
TEST(LogLine, RecordLayout)
{
	log::Entry e(log::Severity::Warning, "Util ");
	e << "hello";
	e.finish();

	const char* line = e.m_line;
	EXPECT_EQ(line[0], 1);
	const uint32_t end = static_cast<uint8_t>(line[1]) | (static_cast<uint32_t>(static_cast<uint8_t>(line[2])) << 8);
	const uint32_t L = static_cast<uint32_t>(e.m_pos);
	EXPECT_EQ(end, L + 1);
	EXPECT_EQ(line[L], '\n');

	const std::string text(line + 3, L - 3);
	EXPECT_TRUE(matches_with_timestamp(text, "\x1b[0;36m", "\x1b[0m \x1b[0;90mUtil \x1b[0;33mhello\x1b[0m")) << text;
}

// A message too long for the line loses whole pieces, never half of one, and always ends in a newline.
TEST(LogLine, OverlongMessageIsCutAtPieceBoundary)
{
	const std::string piece(100, 'a');
	log::Entry e(log::Severity::Notice, "Test ");
	for (int i = 0; i < 20; ++i) e << piece;
	e.finish();

	const uint32_t L = static_cast<uint32_t>(e.m_pos);
	EXPECT_LE(L, 1023u);
	EXPECT_EQ(e.m_line[L], '\n');
	const std::string text(e.m_line + 3, L - 3);
	const size_t first_a = text.find('a');
	ASSERT_NE(first_a, std::string::npos);
	const size_t last_a = text.find_last_of('a');
	EXPECT_EQ((last_a + 1 - first_a) % 100, 0u);
	EXPECT_GT(e.m_spilled, 0);
}

TEST(Logger, FileHasSeverityWordsAndNoEscapeBytes)
{
	TempDir dir;
	const std::string path = dir.file(log::LOG_FILE_NAME);
	log::CONSOLE_COLORS = true;
	log::start(false, true, path);
	// The thread names itself as it starts, and leaves /proc shortly after it is joined.
	EXPECT_TRUE(wait_for(logger_thread_exists));

	LOGINFO(1, "plain " << log::LightCyan << "notice" << log::NoColor);
	LOGWARN(1, "disk " << log::LightYellow << 42 << log::NoColor << " full");
	LOGERR(1, "broken");
	log::stop();
	EXPECT_TRUE(wait_for([]() { return !logger_thread_exists(); }));

	const std::string text = read_file(path);
	EXPECT_EQ(text.find('\x1b'), std::string::npos);
	const std::vector<std::string> lines = lines_of(text);
	ASSERT_EQ(lines.size(), 5u) << text;
	const char* const expected[] = {
		"NOTICE  ", " Log started",
		"NOTICE  ", " Test plain notice",
		"WARNING ", " Test disk 42 full",
		"ERROR   ", " Test broken",
		"NOTICE  ", " Log stopped",
	};
	for (size_t i = 0; i < lines.size(); ++i) {
		EXPECT_TRUE(matches_with_timestamp(lines[i], expected[i * 2], expected[i * 2 + 1])) << lines[i];
	}
}

TEST(Logger, ConsoleSplitsBySeverityAndHonoursColourSwitch)
{
	TempDir dir;
	{
		CaptureConsole console(dir);
		log::CONSOLE_COLORS = false;
		log::start(true, false, std::string());
		LOGINFO(1, "to " << log::Green << "stdout" << log::NoColor);
		LOGWARN(1, "to stderr");
		log::stop();
		console.restore();

		EXPECT_EQ(console.out().find('\x1b'), std::string::npos);
		EXPECT_EQ(console.err().find('\x1b'), std::string::npos);
		EXPECT_NE(console.out().find("Test to stdout\n"), std::string::npos) << console.out();
		EXPECT_EQ(console.out().find("to stderr"), std::string::npos);
		EXPECT_NE(console.err().find("Test to stderr\n"), std::string::npos) << console.err();
		// The last line before a normal end.
		const std::string out = console.out();
		const std::string last = "Log stopped\n";
		EXPECT_TRUE((out.size() >= last.size()) && (out.compare(out.size() - last.size(), last.size(), last) == 0)) << out;
	}
	// No log file was requested, so none appears.
	EXPECT_NE(access(dir.file(log::LOG_FILE_NAME).c_str(), F_OK), 0);
}

TEST(Logger, NoColorEnvironmentTurnsColoursOff)
{
	TempDir dir;
	CaptureConsole console(dir);
	log::CONSOLE_COLORS = true;
	setenv("NO_COLOR", "1", 1);
	log::start(true, false, std::string());
	EXPECT_FALSE(log::CONSOLE_COLORS.load());
	LOGINFO(1, log::Red << "plain");
	log::stop();
	console.restore();
	unsetenv("NO_COLOR");
	EXPECT_EQ(console.out().find('\x1b'), std::string::npos);
	EXPECT_NE(console.out().find("Test plain"), std::string::npos);
}

TEST(Logger, ColoursReachTheConsoleUnchanged)
{
	TempDir dir;
	CaptureConsole console(dir);
	unsetenv("NO_COLOR");
	log::CONSOLE_COLORS = true;
	log::start(true, false, std::string());
	LOGINFO(1, log::LightGreen << "green" << log::NoColor);
	log::stop();
	console.restore();
	EXPECT_NE(console.out().find("\x1b[0;90mTest \x1b[0m\x1b[0;92mgreen\x1b[0m\x1b[0m\n"), std::string::npos) << console.out();
}

TEST(Logger, RenamedOrDeletedLogFileIsRecreated)
{
	TempDir dir;
	const std::string path = dir.file(log::LOG_FILE_NAME);
	log::start(false, true, path);

	LOGINFO(1, "before rotation");
	ASSERT_TRUE(wait_for([&]() { return read_file(path).find("before rotation") != std::string::npos; }));
	ASSERT_EQ(rename(path.c_str(), dir.file("quorix.log.1").c_str()), 0);

	// Keep logging until the thread's next file check (at most every 500 ms) has recreated the file.
	int n = 0;
	const bool recreated = wait_for([&]() {
		LOGINFO(1, "after rotation " << n++);
		return read_file(path).find("after rotation") != std::string::npos;
	});
	EXPECT_TRUE(recreated);

	ASSERT_EQ(unlink(path.c_str()), 0);
	const bool recreated_again = wait_for([&]() {
		LOGINFO(1, "after deletion " << n++);
		return read_file(path).find("after deletion") != std::string::npos;
	});
	EXPECT_TRUE(recreated_again);
	log::stop();

	EXPECT_NE(read_file(dir.file("quorix.log.1")).find("before rotation"), std::string::npos);
	EXPECT_NE(read_file(path).find("Log stopped"), std::string::npos);
}

// A reader in the same process counts lines right after the events that logged them: flush() returns only once
// every line finished before it is in the file, from any thread, and a line logged after it is not waited for.
TEST(Logger, FlushWritesEveryEarlierLineBeforeItReturns)
{
	TempDir dir;
	const std::string path = dir.file(log::LOG_FILE_NAME);
	EXPECT_TRUE(log::flush());
	log::start(false, true, path);

	constexpr int THREADS = 4;
	constexpr int LINES = 500;
	for (int round = 0; round < 3; ++round) {
		std::vector<std::thread> writers;
		for (int t = 0; t < THREADS; ++t) {
			writers.emplace_back([t, round]() {
				for (int i = 0; i < LINES; ++i) {
					LOGINFO(1, "round " << round << " writer " << t << " line " << i);
				}
			});
		}
		for (std::thread& w : writers) {
			w.join();
		}
		ASSERT_TRUE(log::flush());
		const std::string text = read_file(path);
		size_t n = 0;
		const std::string needle = "round " + std::to_string(round) + " writer ";
		for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
			++n;
		}
		EXPECT_EQ(n, static_cast<size_t>(THREADS * LINES)) << "round " << round;
	}
	// A line read right after it was logged: the logger thread was asleep and has to be woken for it first.
	for (int i = 0; i < 50; ++i) {
		LOGINFO(1, "single line " << i << ".");
		ASSERT_TRUE(log::flush());
		ASSERT_NE(read_file(path).find("single line " + std::to_string(i) + "."), std::string::npos) << "line " << i;
	}
	log::stop();
	EXPECT_TRUE(log::flush());
}

// With the console stuck (a pipe nobody reads), the ring fills and further lines go straight to standard
// error; writers never wait for the logger thread.
TEST(Logger, FloodPastTheRingOverflowsToStderrWithoutBlocking)
{
	TempDir dir;
	CaptureConsole console(dir);
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	const int saved_out = dup(1);
	dup2(fds[1], 1);
	close(fds[1]);

	log::CONSOLE_COLORS = false;
	log::start(true, false, std::string());

	constexpr int THREADS = 4;
	constexpr int LINES = 6000;
	std::vector<std::thread> writers;
	std::atomic<int> done{ 0 };
	for (int t = 0; t < THREADS; ++t) {
		writers.emplace_back([&, t]() {
			for (int i = 0; i < LINES; ++i) LOGINFO(1, "flood " << t << ' ' << i);
			done.fetch_add(1);
		});
	}
	const bool writers_finished = wait_for([&]() { return done.load() == THREADS; }, 60000);

	// Drain the pipe so the logger thread can finish.
	std::string piped;
	std::thread reader([&]() {
		char buf[65536];
		for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) piped.append(buf, static_cast<size_t>(n));
	});
	for (std::thread& w : writers) w.join();
	log::stop();
	fflush(stdout);
	dup2(saved_out, 1);
	close(saved_out);
	reader.join();
	close(fds[0]);
	console.restore();

	EXPECT_TRUE(writers_finished);
	const std::string overflow = console.err();
	const size_t via_ring = lines_of(piped).size();
	const size_t via_stderr = lines_of(overflow).size();
	EXPECT_GT(via_stderr, 0u) << "the ring never filled";
	EXPECT_GE(via_ring, 8192u);
	// "started" and "stopped" plus every flood line, each exactly once on one of the two paths.
	EXPECT_EQ(via_ring + via_stderr, static_cast<size_t>(THREADS * LINES + 2));
	EXPECT_NE(overflow.find("Test flood "), std::string::npos);
}

TEST(Logger, DisabledLoggingBuildsNoLineAndStartsNoThread)
{
	log::start(false, false, std::string());
	EXPECT_EQ(log::GLOBAL_LOG_LEVEL.load(), -1);
	EXPECT_FALSE(logger_thread_exists());
	int evaluated = 0;
	LOGERR(0, "never " << ++evaluated);
	EXPECT_EQ(evaluated, 0);
	log::stop();
	log::GLOBAL_LOG_LEVEL = 3;
}

// The file is open once start() returns, opened by its caller: a logger thread that opened it whenever it first ran
// could take a descriptor number another thread had just closed, with nothing ordering the two for ThreadSanitizer.
// Ten rounds: a thread quick enough to open it first now and then does not hide the fault.
TEST(Logger, FileIsOpenWhenStartReturns)
{
	TempDir dir;
	CaptureConsole console(dir);
	const std::string unopenable = dir.file("missing-dir/quorix.log");
	int not_opened = 0, not_reported = 0;
	for (int round = 0; round < 10; ++round) {
		const std::string path = dir.file("quorix-" + std::to_string(round) + ".log");
		log::start(false, true, path);
		not_opened += (access(path.c_str(), F_OK) != 0);
		log::stop();
		const size_t before = console.err().size();
		log::start(true, true, unopenable);
		not_reported += (console.err().find("failed to open " + unopenable, before) == std::string::npos);
		log::stop();
	}
	console.restore();
	EXPECT_EQ(not_opened, 0) << "rounds without a log file when start() returned";
	EXPECT_EQ(not_reported, 0) << "rounds without the failure reported when start() returned";
}

TEST(Logger, UnopenableFileIsReportedAndConsoleGoesOn)
{
	TempDir dir;
	CaptureConsole console(dir);
	const std::string path = dir.file("missing-dir/quorix.log");
	log::start(true, true, path);
	LOGINFO(1, "still here");
	log::stop();
	console.restore();
	EXPECT_NE(console.err().find("failed to open " + path + ": error "), std::string::npos) << console.err();
	EXPECT_NE(console.out().find("still here"), std::string::npos);
}

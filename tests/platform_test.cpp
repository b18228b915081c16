#include "platform.h"
#include "pow_hash.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <pty.h>
#include <randomx.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorix;

namespace {

// Waits for a child with a deadline; kills it by PID when the deadline passes. -1: timed out or not exited.
int wait_child(pid_t pid, int seconds)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int status = 0;
	while (std::chrono::steady_clock::now() < deadline) {
		if (waitpid(pid, &status, WNOHANG) == pid) {
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -1;
}

// Runs f in a child process with stdin on fd (closed in the parent afterwards); returns its exit code.
template<typename F>
int in_child(int fd, F f)
{
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(fd, 0);
		_exit(f());
	}
	return wait_child(pid, 30);
}

} // namespace

TEST(Platform, StdinKinds)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	EXPECT_EQ(in_child(p[0], [] { return static_cast<int>(platform::stdin_kind()); }), static_cast<int>(platform::StdinKind::Pipe));
	close(p[0]);
	close(p[1]);

	const int null = open("/dev/null", O_RDONLY);
	ASSERT_GE(null, 0);
	EXPECT_EQ(in_child(null, [] { return static_cast<int>(platform::stdin_kind()); }), static_cast<int>(platform::StdinKind::Unavailable));
	close(null);
}

// A node started in the background of a shell ("quorix ... &") shares the terminal but is not in its foreground
// process group: it must see standard input as unavailable, and a read must fail instead of stopping the process.
TEST(Platform, BackgroundTerminalIsUnavailableAndReadingItDoesNotStop)
{
	int master = -1;
	const pid_t session = forkpty(&master, nullptr, nullptr, nullptr);
	ASSERT_GE(session, 0);
	if (session == 0) {
		// Session leader with the terminal as its controlling terminal, in the foreground.
		platform::init_process();
		if (platform::stdin_kind() != platform::StdinKind::Terminal) _exit(10);

		const pid_t background = fork();
		if (background == 0) {
			setpgid(0, 0);
			if (platform::stdin_kind() != platform::StdinKind::Unavailable) _exit(20);
			char c;
			const ssize_t n = read(0, &c, 1);
			_exit(((n < 0) && (errno == EIO)) ? 0 : 21);
		}
		int status = 0;
		// WUNTRACED: a stopped child is reported here instead of hanging the test.
		if (waitpid(background, &status, WUNTRACED) != background) _exit(30);
		if (WIFSTOPPED(status)) {
			kill(background, SIGKILL);
			_exit(31);
		}
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 32);
	}
	EXPECT_EQ(wait_child(session, 30), 0) << "10: foreground terminal not seen, 20: background terminal seen as usable, "
		"21: the read did not fail with EIO, 31: the background process was stopped";
	close(master);
}

// What the node reads at start is read only from a regular file: a FIFO (which would hold the start until a writer
// came), a device or a directory gives its reason at once. Each case runs in a child, so a hang fails by its deadline.
TEST(Platform, FilesReadAtStartAreRegularFilesOnly)
{
	quorix::test::TempDir dir("files");
	{
		const int fd = open(dir.file("file").c_str(), O_WRONLY | O_CREAT, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, "abc\n", 4), 4);
		close(fd);
	}
	ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
	struct Row { const char* name; std::string path; size_t max; bool ok; int err; const char* error; };
	const Row rows[] = {
		{ "regular file", dir.file("file"), 4, true, 0, "" },
		{ "one byte past the bound", dir.file("file"), 3, false, EFBIG, "larger than 3 bytes" },
		{ "missing", dir.file("none"), 4, false, ENOENT, nullptr },
		{ "FIFO", dir.file("fifo"), 4, false, EINVAL, "not a regular file (a FIFO)" },
		{ "directory", dir.file("dir"), 4, false, EINVAL, "not a regular file (a directory)" },
		{ "character device", "/dev/zero", 4, false, EINVAL, "not a regular file (a character device)" },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		const pid_t pid = fork();
		if (pid == 0) {
			std::string text, error;
			const bool ok = platform::read_regular_file(r.path, r.max, text, error);
			const int err = errno;
			bool good = (ok == r.ok) && (ok ? (text == "abc\n") : ((err == r.err) && !error.empty() && (!r.error || (error == r.error))));
			// The form that opens for writing too (the block cache) refuses the same.
			if (!r.ok && (r.err == EINVAL)) {
				const int fd = platform::open_regular_file(r.path, O_RDWR | O_CREAT, error, 0600);
				good = good && (fd < 0) && !error.empty();
			}
			_exit(good ? 0 : 1);
		}
		ASSERT_GT(pid, 0);
		EXPECT_EQ(wait_child(pid, 10), 0);
	}
}

namespace {

// The kernel's flags of the mapping that holds addr, from /proc/self/smaps ("hg": huge pages asked for).
std::string vm_flags_at(const void* addr)
{
	std::ifstream smaps("/proc/self/smaps");
	const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	bool in = false;
	for (std::string line; std::getline(smaps, line);) {
		unsigned long lo, hi;
		char dash;
		if (sscanf(line.c_str(), "%lx%c%lx ", &lo, &dash, &hi) == 3 && dash == '-') {
			in = (lo <= a) && (a < hi);
		}
		else if (in && line.compare(0, 8, "VmFlags:") == 0) {
			return line.substr(8) + " ";
		}
	}
	return std::string();
}

} // namespace

TEST(Platform, HugePagesAreAskedForWithinTheRangeOnly)
{
	// Too small or unaligned to hold one 2 MiB page: nothing to ask for.
	alignas(64) static char small[4096];
	EXPECT_FALSE(platform::advise_huge_pages(small, sizeof(small)));
	EXPECT_FALSE(platform::advise_huge_pages(nullptr, 64 << 20));

	std::ifstream mode_file("/sys/kernel/mm/transparent_hugepage/enabled");
	std::stringstream mode;
	mode << mode_file.rdbuf();
	if (mode.str().find("[never]") != std::string::npos || mode.str().empty()) {
		GTEST_SKIP() << "transparent huge pages are off on this machine";
	}

	// An unaligned range of a fresh mapping, as a RandomX dataset is: the whole 2 MiB pages inside it are advised.
	const size_t size = 16 << 20;
	char* map = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	char* data = map + 64;
	ASSERT_TRUE(platform::advise_huge_pages(data, size - 64));
	// The advice itself, not whether the kernel found free huge pages at the first touch (that depends on the
	// machine's memory at the time).
	EXPECT_NE(vm_flags_at(data + (8 << 20)).find(" hg "), std::string::npos) << vm_flags_at(data + (8 << 20));
	EXPECT_EQ(vm_flags_at(data).find(" hg "), std::string::npos) << "advice outside the whole pages of the range";
	munmap(map, size);
}

TEST(Platform, RandomXCacheMemoryIsAdvisedBeforeItIsFilled)
{
	std::ifstream mode_file("/sys/kernel/mm/transparent_hugepage/enabled");
	std::stringstream mode;
	mode << mode_file.rdbuf();
	if (mode.str().find("[never]") != std::string::npos || mode.str().empty()) {
		GTEST_SKIP() << "transparent huge pages are off on this machine";
	}
	EXPECT_FALSE(advise_cache_huge_pages(nullptr));

	randomx_cache* cache = randomx_alloc_cache(randomx_get_flags());
	ASSERT_NE(cache, nullptr);
	ASSERT_TRUE(advise_cache_huge_pages(cache));
	// The cache's own memory (its first member in RandomX 1.1.x), not the record that points to it.
	const uint8_t* memory;
	memcpy(&memory, cache, sizeof(memory));
	EXPECT_NE(vm_flags_at(memory + (128 << 20)).find(" hg "), std::string::npos);
	randomx_init_cache(cache, "seed", 4);
	randomx_release_cache(cache);
}

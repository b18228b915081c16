/*
 * Wraps Linux and POSIX calls for signals, descriptor limits, file access and TCP socket options.
 * The functions share no mutable data of their own: they act on their arguments, on the process or
 * on the descriptor they are given. read_regular_file goes through open_regular_file, which checks
 * the opened descriptor rather than the path and hands it to the caller to close. The file
 * functions save errno before the cleanup that follows, because later calls may overwrite it.
 */
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {
namespace platform {

// The extern declaration in the header gives this array external linkage; a namespace-scope const
// would otherwise be local to this source file.
const int STOP_SIGNALS[] = { SIGHUP, SIGINT, SIGTERM };
const size_t NUM_STOP_SIGNALS = sizeof(STOP_SIGNALS) / sizeof(STOP_SIGNALS[0]);

StopSignalsBlocked::StopSignalsBlocked()
{
	sigset_t stop;
	sigemptyset(&stop);
	for (size_t i = 0; i < NUM_STOP_SIGNALS; ++i) {
		sigaddset(&stop, STOP_SIGNALS[i]);
	}
	pthread_sigmask(SIG_BLOCK, &stop, &m_previous);
}

StopSignalsBlocked::~StopSignalsBlocked()
{
	// Puts back the saved mask instead of unblocking the three signals, so one that was blocked
	// before stays blocked. The mask belongs to a thread: destroy the object on the thread that
	// made it, and nested ones in reverse order.
	pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void init_process()
{
	struct sigaction sa = {};
	sa.sa_handler = SIG_IGN;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGPIPE, &sa, nullptr);
	sigaction(SIGTTIN, &sa, nullptr);

	struct rlimit limit;
	if ((getrlimit(RLIMIT_NOFILE, &limit) == 0) && (limit.rlim_cur < limit.rlim_max)) {
		limit.rlim_cur = limit.rlim_max;
		// A refusal is only printed; the process goes on with the old soft limit.
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
			perror("setrlimit(RLIMIT_NOFILE)");
		}
	}
}

StdinKind stdin_kind()
{
	if (isatty(STDIN_FILENO)) {
		const pid_t foreground = tcgetpgrp(STDIN_FILENO);
		return ((foreground >= 0) && (foreground == getpgrp())) ? StdinKind::Terminal : StdinKind::Unavailable;
	}

	struct stat st;
	if ((fstat(STDIN_FILENO, &st) == 0) && S_ISFIFO(st.st_mode)) {
		return StdinKind::Pipe;
	}
	return StdinKind::Unavailable;
}

bool advise_huge_pages(void* data, size_t size)
{
	constexpr uintptr_t HUGE_PAGE = 2 << 20;
	// Only huge pages lying wholly inside the range count, so the start rounds up and the end
	// rounds down. Data at 0x300000 with size 0x500000 gives 0x400000 to 0x800000, two pages; with
	// size 0x200000 both ends become 0x400000 and the result is false.
	const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
	const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
	if (!data || (end <= begin)) return false;
#ifdef MADV_HUGEPAGE
	return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
#else
	return false;
#endif
}

bool open_files_limit(unsigned long long& soft, unsigned long long& hard)
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
		return false;
	}
	soft = limit.rlim_cur;
	hard = limit.rlim_max;
	return true;
}

// Temporary file, fsync, rename over the old one; 0 or the C library error number (the old file is then kept).
int write_file_atomically(const std::string& path, const std::string& text)
{
	return write_file_atomically(path, text.data(), text.size());
}

// The temporary name is fixed, so a path may have only one writer at a time. It lies in the same
// directory because rename cannot cross file systems.
int write_file_atomically(const std::string& path, const void* data, size_t size)
{
	const uint8_t* bytes = static_cast<const uint8_t*>(data);
	const std::string tmp_path = path + ".tmp";

	const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		return errno;
	}

	int err = 0;
	// A write may take fewer bytes than asked, so the loop continues from what was accepted. Size
	// 0 skips it and produces an empty file.
	for (size_t done = 0; done < size;) {
		const ssize_t n = ::write(fd, bytes + done, size - done);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			err = errno;
			break;
		}
		done += static_cast<size_t>(n);
	}
	// Syncing has to come before the rename; otherwise a crash could leave the new name pointing
	// at data that never reached the disk.
	if (!err && (::fsync(fd) != 0)) {
		err = errno;
	}
	if ((::close(fd) != 0) && !err) {
		err = errno;
	}
	if (!err && (::rename(tmp_path.c_str(), path.c_str()) != 0)) {
		err = errno;
	}
	if (err) {
		::unlink(tmp_path.c_str());
	}
	return err;
}

namespace {

const char* file_kind(mode_t mode)
{
	if (S_ISDIR(mode)) return "a directory";
	if (S_ISFIFO(mode)) return "a FIFO";
	if (S_ISCHR(mode)) return "a character device";
	if (S_ISBLK(mode)) return "a block device";
	if (S_ISSOCK(mode)) return "a socket";
	return "not a plain file";
}

} // namespace

int open_regular_file(const std::string& path, int flags, std::string& error, unsigned int mode)
{
	// Non-blocking only for the open itself: a FIFO opened for reading would wait for a writer.
	const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
	if (fd < 0) {
		const int err = errno;
		error = strerror(err);
		errno = err;
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		const int err = errno;
		error = strerror(err);
		close(fd);
		errno = err;
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		error = std::string("not a regular file (") + file_kind(st.st_mode) + ')';
		close(fd);
		// No system call failed here, so errno is given a value for the caller.
		errno = EINVAL;
		return -1;
	}
	// F_SETFL replaces the whole set of status flags, so they are read first and only the one bit
	// is cleared.
	const int fl = fcntl(fd, F_GETFL);
	if ((fl < 0) || (fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)) {
		const int err = errno;
		error = strerror(err);
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}

bool read_regular_file(const std::string& path, size_t max_size, std::string& text, std::string& error)
{
	text.clear();
	const int fd = open_regular_file(path, O_RDONLY, error);
	if (fd < 0) {
		return false;
	}
	// One byte past the bound tells a file that is too large; its size as stat gave it is not trusted.
	const size_t cap = (max_size < SIZE_MAX) ? (max_size + 1) : max_size;
	text.resize(std::min<size_t>(cap, 65536));
	size_t got = 0;
	int err = 0;
	for (;;) {
		// A full buffer must grow before the next read: a read of length 0 returns 0 and would
		// pass for the end of the file. With max_size 100000 the buffer goes from 65536 to 100001
		// bytes, and filling that last byte means the file is too large.
		if (got == text.size()) {
			if (text.size() >= cap) {
				break;
			}
			text.resize(std::min(cap, text.size() * 2));
		}
		const ssize_t n = read(fd, &text[got], text.size() - got);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			err = errno;
			break;
		}
		if (n == 0) {
			break;
		}
		got += static_cast<size_t>(n);
	}
	close(fd);
	text.resize(got);
	if (err) {
		error = strerror(err);
		text.clear();
		errno = err;
		return false;
	}
	if (got > max_size) {
		error = "larger than " + std::to_string(max_size) + " bytes";
		text.clear();
		errno = EFBIG;
		return false;
	}
	return true;
}

bool set_tcp_user_timeout(int fd, unsigned int milliseconds)
{
	return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof(milliseconds)) == 0;
}

bool set_tcp_keepalive(int fd, unsigned int idle_seconds, unsigned int interval_seconds)
{
	const int on = 1;
	// The kernel rejects 0 for both times, so 0 becomes one second.
	const int idle = static_cast<int>(std::max(idle_seconds, 1U));
	const int interval = static_cast<int>(std::max(interval_seconds, 1U));
	return (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0) && (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0) &&
		(setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0);
}

uint64_t tcp_min_round_trip_us(int fd)
{
	// The kernel's own struct: glibc's copy of it stops before tcpi_min_rtt.
	struct tcp_info info;
	memset(&info, 0, sizeof(info));
	// In and out: the kernel replaces the buffer's size with the number of bytes it filled in.
	socklen_t size = sizeof(info);
	if ((fd < 0) || (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)) {
		return 0;
	}
	// An older kernel fills a shorter struct; one without a sample reports ~0.
	if (size < offsetof(struct tcp_info, tcpi_min_rtt) + sizeof(info.tcpi_min_rtt)) {
		return 0;
	}
	return (info.tcpi_min_rtt == ~0U) ? 0 : info.tcpi_min_rtt;
}

} // namespace platform
} // namespace quorix

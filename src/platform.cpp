#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {
namespace platform {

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
	const std::string tmp_path = path + ".tmp";

	const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		return errno;
	}

	int err = 0;
	for (size_t done = 0; done < text.size();) {
		const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			err = errno;
			break;
		}
		done += static_cast<size_t>(n);
	}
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


} // namespace platform
} // namespace quorix

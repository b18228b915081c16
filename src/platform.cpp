#include "platform.h"

#include <csignal>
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

} // namespace platform
} // namespace quorix

// Linked into the suites that host servers in their own process: SIGPIPE is ignored as the program ignores it, so a
// server writing to a peer that just went away gets EPIPE instead of killing the whole suite. Suites that check
// what a spawned program or script inherits leave this out.
#include <signal.h>

namespace {

const bool g_sigpipe_ignored = (signal(SIGPIPE, SIG_IGN) != SIG_ERR);

}  // namespace

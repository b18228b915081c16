// What the node needs of the operating system beyond libuv: process set-up before any thread starts, the
// signals that stop the node, and whether standard input may be read.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {
namespace platform {

// Run first in main, before any thread exists:
// - SIGPIPE is ignored, so a miner or peer resetting its connection gives EPIPE instead of killing the node;
// - SIGTTIN is ignored, so a read of the terminal from a background process group fails instead of stopping
//   the whole process;
// - the soft limit of open descriptors is raised to the hard limit (thousands of miners need more than 1024).
void init_process();

// The signals that stop the node: SIGHUP, SIGINT and SIGTERM. Linux has no break signal (its number 21 is
// SIGTTIN), so there is no fourth.
extern const int STOP_SIGNALS[];
extern const size_t NUM_STOP_SIGNALS;

// Keeps the stop signals off the calling thread while it lives, and off every thread started meanwhile (threads
// inherit the mask). A stop signal that lands in a library's blocking call fails that call with EINTR, and libzmq
// reports that as an error of whatever call it was in; with the signals blocked, the kernel hands them to another
// thread or holds them until the block ends, and they are handled on the main loop as usual.
class StopSignalsBlocked
{
public:
	StopSignalsBlocked();
	~StopSignalsBlocked();

	StopSignalsBlocked(const StopSignalsBlocked&) = delete;
	StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
	sigset_t m_previous;
};

enum class StdinKind
{
	// Not a terminal we own and not a pipe: the console does not read it.
	Unavailable,
	// A terminal whose foreground process group is ours.
	Terminal,
	// A pipe (named or not).
	Pipe,
};

// What standard input is. A terminal read from a background process group (started with "&") counts as
// unavailable: reading it would stop the process, or fail once SIGTTIN is ignored.
StdinKind stdin_kind();

// The soft and hard limits of open descriptors (diagnostics and tests); false when they cannot be read.
bool open_files_limit(unsigned long long& soft, unsigned long long& hard);

// Writes a temporary file beside `path`, syncs it and renames it over `path`: a crash or a full disk mid-way
// leaves the old file. 0, or the C library error number.
int write_file_atomically(const std::string& path, const std::string& text);
int write_file_atomically(const std::string& path, const void* data, size_t size);

// Opens a file the node reads at start (flags as for open(2); O_CLOEXEC is added) only when it is a regular file: a
// FIFO in its place would block the start until a writer came, a device could be read without end, and a directory
// is no file. The descriptor, or -1 with errno set (ENOENT for a missing file) and `error` a short reason for the
// log line ("not a regular file (a FIFO)", or the C library's text).
int open_regular_file(const std::string& path, int flags, std::string& error, unsigned int mode = 0);

// Reads a whole regular file (as opened above) of at most max_size bytes into text; false with errno and `error`
// set as above (EFBIG: larger than max_size).
bool read_regular_file(const std::string& path, size_t max_size, std::string& text, std::string& error);

// Asks the kernel to back [data, data + size) with 2 MiB pages where it can (transparent huge pages), before the
// memory is first touched. RandomX's full-mode hashing reads its 2 GiB dataset at random: with 4 KiB pages nearly
// every read misses the TLB, and it hashed three to four times slower. The stand-in for the large pages that need a
// reserved pool; false where the kernel declines (huge pages off, or not built in), which costs only speed.
bool advise_huge_pages(void* data, size_t size);

// Data sent on the connected TCP socket fd and left unacknowledged for this many milliseconds ends the connection
// (TCP_USER_TIMEOUT, Linux 2.6.37 on): a peer gone dark is noticed then, not after TCP's retransmission back-off ran
// its course. A connection with nothing to send notices nothing. False when the system refuses it.
bool set_tcp_user_timeout(int fd, unsigned int milliseconds);
// Probes the peer after idle_seconds without traffic, then every interval_seconds (SO_KEEPALIVE, TCP_KEEPIDLE,
// TCP_KEEPINTVL): a connection with nothing to send notices a peer gone dark too, within the user timeout when one is
// set (it decides when unanswered probes end the connection), and one the peer closed meanwhile at the next probe
// after an outage. False when the system refuses it.
bool set_tcp_keepalive(int fd, unsigned int idle_seconds, unsigned int interval_seconds);

// The smallest round trip of a TCP connection as the kernel measured it from its acknowledgements (tcpi_min_rtt), in
// microseconds: a figure the peer cannot inflate without a TCP stack of its own, and a minimum no shorter than the
// real path. 0 when the kernel has no sample yet, does not report it, or fd is no TCP socket.
uint64_t tcp_min_round_trip_us(int fd);

} // namespace platform
} // namespace quorix

// A real Monero daemon for tests: Debian's monerod in regtest, offline, on free loopback ports with its own
// temporary data directory. Started and stopped by PID; the data directory is removed on stop.
//
//     test::MonerodProcess d;                       // or d(options)
//     ASSERT_TRUE(d.start()) << d.last_error();
//     ... d.rpc_port(), d.zmq_pub_port(), d.json_rpc("generateblocks", "{...}") ...
//
// The daemon is killed with SIGKILL if the thread that started it exits (PR_SET_PDEATHSIG), so a crashed or
// timed-out test leaves no daemon behind; start it from the test's own thread.
//
// Debian's monerod 0.18.0.0 very rarely dies of SIGSEGV in its RPC server's socket handling under load (a close
// racing a new operation on the same socket). A watchdog starts a daemon that died of a crash signal again on its
// own data directory and ports, and says so on stderr: to the code under test that is a short outage, which it
// must ride out anyway. A daemon stopped through pause() or stop(), or one that exits by itself, is left alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

// The stored regtest chain that tests needing real heights start from (2,129 blocks; the RandomX seed block 2,048
// mined at difficulty 4,000): past the hard forks that shares must match, and >1000 blocks of headers.
std::string stored_chain_file();

struct MonerodOptions
{
	// "user:password" for --rpc-login (digest authentication), or empty for none.
	std::string rpc_login;
	uint64_t fixed_difficulty = 1;
	// Extra command-line arguments and "NAME=value" environment entries (e.g. SEEDHASH_EPOCH_BLOCKS=8).
	std::vector<std::string> extra_args;
	std::vector<std::string> extra_env;
	// A regtest database (an LMDB data.mdb) to start from: copied into the data directory and kept
	// (--keep-fakechain). Empty: a fresh chain.
	std::string chain_file;
	// Bound on waiting for the RPC server to answer after the start.
	int start_timeout_ms = 60000;
	// Bound on waiting for the exit after SIGTERM before SIGKILL.
	int stop_timeout_ms = 10000;
};

// Starts args[0] with args, this process's environment plus extra_env, stdin from /dev/null and stdout and
// stderr into out_path. The child gets SIGKILL when the calling thread exits. Its PID, or -1 (errno set).
// in_child, when given, runs in the child just before the program starts (async-signal-safe calls only); a result
// other than 0 ends the child with that exit status instead.
pid_t spawn_process(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& out_path,
	int (*in_child)(const void*) = nullptr, const void* in_child_arg = nullptr);

// SIGTERM, then SIGKILL when the child has not exited within timeout_ms; reaps it.
void stop_process(pid_t pid, int timeout_ms);

class MonerodProcess
{
public:
	MonerodProcess();
	explicit MonerodProcess(const MonerodOptions& options);
	~MonerodProcess();

	MonerodProcess(const MonerodProcess&) = delete;
	MonerodProcess& operator=(const MonerodProcess&) = delete;

	// Picks free ports, starts the daemon and waits until get_info answers. Retries with new ports when the
	// daemon exits early (a port taken in between). False with last_error() set when it does not come up.
	bool start();

	// SIGTERM, then SIGKILL after the bound; removes the data directory. Safe to call twice.
	void stop();

	// Stops the daemon but keeps its data directory and ports; resume() starts it again on them with the chain
	// it had. False (last_error() set) when it does not come up.
	// While a node runs in this process, take a daemon away with pause() and leave stop() until the node has
	// stopped: libuv closes descriptors with the close system call itself, which ThreadSanitizer does not see, so
	// the directory descriptor that removing the folder opens and closes may take a number a libuv thread had, and
	// with no ordering between the two threads the closedir is reported as a race on that descriptor.
	void pause();
	bool resume();

	bool running() const { return m_pid > 0; }
	pid_t pid() const { return m_pid; }
	// How often the watchdog started a crashed daemon again.
	int restarts() const { return m_restarts; }

	int rpc_port() const { return m_rpcPort; }
	int zmq_rpc_port() const { return m_zmqRpcPort; }
	int zmq_pub_port() const { return m_zmqPubPort; }
	int p2p_port() const { return m_p2pPort; }
	const std::string& data_dir() const { return m_dataDir; }
	const std::string& rpc_login() const { return m_options.rpc_login; }
	const std::string& last_error() const { return m_lastError; }

	// The daemon's own log and console output (for failure messages).
	std::string output_tail(size_t max_bytes = 4000) const;

	// Blocking requests with the configured login (test set-up only; the code under test has its own client).
	// Return the HTTP status (0 when the connection failed) and fill body.
	long post(const std::string& path, const std::string& request, std::string& body, int timeout_ms = 30000) const;
	long get(const std::string& path, std::string& body, int timeout_ms = 30000) const;

	// POSTs {"jsonrpc":"2.0","id":"0","method":METHOD,"params":PARAMS} to /json_rpc; the body, or empty on failure.
	std::string json_rpc(const std::string& method, const std::string& params_json = "{}", int timeout_ms = 30000) const;

	// A valid regtest (mainnet-format) wallet address for generateblocks.
	static const char* wallet_address();

	// Mines count blocks to wallet_address(); true when the daemon says "OK".
	bool generate_blocks(uint64_t count) const;

	// A TCP port on 127.0.0.1 for this process alone (test::free_port()).
	static int free_port();

private:
	bool start_once();
	bool launch(bool keep_chain);
	bool wait_ready();
	void watch();

	MonerodOptions m_options;
	std::atomic<pid_t> m_pid{ -1 };
	std::atomic<int> m_restarts{ 0 };

	// Held while the child is started, stopped or reaped, so that the watchdog and the test never reap it twice.
	std::mutex m_lock;
	std::condition_variable m_wake;
	bool m_watching = false;
	std::thread m_watchdog;
	int m_rpcPort = 0;
	int m_zmqRpcPort = 0;
	int m_zmqPubPort = 0;
	int m_p2pPort = 0;
	std::string m_dataDir;
	std::string m_lastError;
};

} // namespace test
} // namespace quorix

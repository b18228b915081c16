// A pool of real programs on loopback: regtest monerods (each behind a get_info shim), quorix nodes started as
// child processes of the test with their own folders, wallets, ports and peers, and quorix-test-miner processes on
// their Stratum ports. Children get SIGKILL when the test's thread dies, and everything is stopped by PID.
//
//     test::ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, sidechain_json);
//     ASSERT_TRUE(net.add_daemon(options)) << net.last_error();
//     const uint32_t a = net.add_node({ { 0 }, 1, {} });
//     ASSERT_TRUE(net.start_node(a)) << net.last_error();
//     ASSERT_TRUE(net.start_miner(a));
//
// Start it from the test's own thread.
#pragma once

#include "support/getinfo_shim.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorix {
namespace test {

// One child program: standard output and error into one file, SIGKILL when the starting thread exits.
class ChildProgram
{
public:
	ChildProgram() = default;
	~ChildProgram() { kill_now(); }

	ChildProgram(const ChildProgram&) = delete;
	ChildProgram& operator=(const ChildProgram&) = delete;

	// fd_limit: the child's soft and hard limit of open descriptors (0 keeps the inherited ones).
	bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out_path,
		uint64_t fd_limit = 0);
	// True while the process has not ended (reaps it when it has; its status is kept).
	bool running();
	// SIGTERM, then SIGKILL after timeout_ms. The exit code of a normal exit, -1 for a signal or a kill.
	int stop(int timeout_ms);
	// SIGKILL and reap.
	void kill_now();

	pid_t pid() const { return m_pid; }
	// "exit N", "signal N" or "running".
	std::string status_text() const;

private:
	pid_t m_pid = -1;
	int m_status = 0;
	bool m_ended = false;
};

// What a quorix-test-miner's output says: the hashes it has reported (every 500), and whether it has begun hashing
// (its dataset ready, or hashes reported).
uint64_t test_miner_hashes(const std::string& output);
bool test_miner_hashing(const std::string& output);

// Bounds on a wait for test miners' shares, which only end a failing run. A share takes about a thousand hashes,
// seconds on the dataset: twenty times that is luck no run needs (a chance of e^-20), and it is counted in work,
// which a loaded machine does not stretch (beside 12 busy loops on its two cores a miner made 10-25 hashes a second,
// a block a minute or two). The seconds only end a hang: a miner that has not begun hashing (the first dataset user
// in a build tree builds the dataset, about a minute on a busy two-core machine) or that stopped reporting hashes.
constexpr uint64_t MINER_HASHES_BOUND = 20000;
constexpr int MINER_DATASET_SECONDS = 600;
constexpr int MINER_STALL_SECONDS = 300;

// Waits until pred holds while test miners work (work: the hashes they have reported in all), within the bounds
// above: false once MINER_HASHES_BOUND hashes are reported without it, or none more for MINER_STALL_SECONDS, or when
// going (if given) says the wait cannot go on. `why` says which bound ended it and how far.
bool wait_for_mining_work(const std::function<bool()>& pred, const std::function<uint64_t()>& work, std::string& why,
	const std::function<bool(std::string&)>& going = nullptr);

struct ProgramNodeSpec
{
	// The node's daemons in host order (indexes of ProgramNetwork's daemons, reached through their shims).
	std::vector<uint32_t> daemons;
	// make_test_wallet(wallet) is the node's --wallet.
	uint32_t wallet = 0;
	// Nodes this one dials with --addpeers.
	std::vector<uint32_t> peers;
	std::vector<std::string> extra_args;
	// The node's limit of open descriptors, soft and hard (0: inherited), so that a test reaches it quickly.
	uint64_t fd_limit = 0;
};

class ProgramNode
{
public:
	ProgramNode(const std::string& dir, const ProgramNodeSpec& spec);

	const ProgramNodeSpec& spec() const { return m_spec; }
	const std::string& dir() const { return m_dir; }
	// Ends with '/', as --data-dir wants it.
	const std::string& data_dir() const { return m_dataDir; }
	const std::string& api_dir() const { return m_apiDir; }
	std::string log_path() const { return m_dataDir + "quorix.log"; }
	int p2p_port() const { return m_p2pPort; }
	int stratum_port() const { return m_stratumPort; }
	const TestWallet& wallet() const { return m_wallet; }
	const std::string& wallet_address() const { return m_walletAddress; }

	// The log as written so far (read on from where the last call stopped).
	const std::string& log();
	size_t log_count(const std::string& text);
	// The node writes its log from a thread of its own, a little after the event: a test that saw the event waits
	// for the line (true once the text is there at least `at_least` times, false after `seconds`).
	bool wait_log_count(const std::string& text, size_t at_least, int seconds);
	// Lines of the log that hold text.
	std::vector<std::string> log_lines(const std::string& text);
	// A data-API file ("pool/stats", "local/stratum", ...); empty when missing.
	std::string api(const std::string& name) const;
	// Lines of the node's found-blocks file.
	std::vector<std::string> found_blocks() const;

	// Fresh free ports, for a start that found one taken in the meantime.
	void new_ports();
	int loglevel = 6;

	ChildProgram& process() { return m_process; }
	std::vector<std::string>& args() { return m_args; }
	// Output of the program (standard output and error).
	std::string output() const;

private:
	ProgramNodeSpec m_spec;
	std::string m_dir;
	std::string m_dataDir;
	std::string m_apiDir;
	int m_p2pPort;
	int m_stratumPort;
	TestWallet m_wallet;
	std::string m_walletAddress;
	std::vector<std::string> m_args;
	ChildProgram m_process;
	std::string m_log;
};

class ProgramNetwork
{
public:
	// sidechain_json: the private side chain all nodes share (written to a file they all read).
	ProgramNetwork(const std::string& quorix_binary, const std::string& miner_binary, const std::string& sidechain_json);
	~ProgramNetwork();

	ProgramNetwork(const ProgramNetwork&) = delete;
	ProgramNetwork& operator=(const ProgramNetwork&) = delete;

	// Starts a daemon and its shim. From the test's thread.
	bool add_daemon(const MonerodOptions& options);
	// Prepares a node (folder, ports); nothing runs before start_node, which builds the command line with the
	// ports its peers have then.
	uint32_t add_node(const ProgramNodeSpec& spec, int loglevel = 6);
	bool start_node(uint32_t i);
	// True when the node ended because a port it was to listen on was taken (then new_ports() and start again).
	bool port_was_taken(uint32_t i);
	// Graceful stop (SIGTERM); the program's exit code, -1 when it had to be killed.
	int stop_node(uint32_t i, int timeout_ms = 60000);
	void kill_node(uint32_t i);
	// True once the node accepts connections on its Stratum port (its second start-up stage is done).
	bool stratum_open(uint32_t i) const;

	// Runs a command through node i's TCP console (port and cookie from its data-API console file); false when the
	// console could not be reached.
	bool console_command(uint32_t i, const std::string& command);

	// Connects to node i's P2P port from source_ip (another loopback address, so that a ban of it spares the
	// others), sends the bytes and waits until the node closes the connection; false when it stayed open for
	// timeout_ms or no connection was made.
	bool send_to_p2p(uint32_t i, const std::string& source_ip, const std::string& bytes, int timeout_ms = 20000);

	// A test miner on node i's Stratum port, logging in as `user`.
	// dataset: the miner hashes on the full RandomX dataset (2 GiB, built at its first job) instead of in light mode.
	bool start_miner(uint32_t node, const std::string& user, bool dataset = false);
	void stop_miners();
	// Test miners in the order they were started.
	uint32_t miner_count() const { return static_cast<uint32_t>(m_minerLogs.size()); }
	// The hashes test miner m has reported (every 500), and whether it has begun hashing (its dataset ready).
	uint64_t miner_hashes(uint32_t m) const;
	bool miner_hashing(uint32_t m) const;
	// Waits until pred holds while test miner m mines, with bounds that only end a failing run: it has not begun
	// hashing within MINER_DATASET_SECONDS (the first run in a build folder builds the dataset), then those of
	// wait_for_mining_work (luck is counted in work, which a busy machine does not stretch). `why` says which bound
	// ended the wait and how far.
	bool wait_mining(uint32_t m, const std::function<bool()>& pred, std::string& why);

	uint32_t daemon_count() const { return static_cast<uint32_t>(m_daemons.size()); }
	uint32_t node_count() const { return static_cast<uint32_t>(m_nodes.size()); }
	MonerodProcess& daemon(uint32_t i) { return *m_daemons[i]->daemon; }
	GetInfoShim& shim(uint32_t i) { return *m_daemons[i]->shim; }
	ProgramNode& node(uint32_t i) { return *m_nodes[i]; }
	const std::string& sidechain_json() const { return m_sidechainJson; }
	const std::string& last_error() const { return m_lastError; }

	// Polls pred every 100 ms until it holds; false at the deadline.
	static bool wait_until(int seconds, const std::function<bool()>& pred);

	// Every daemon's height (get_height), in order; 0 for a daemon that did not answer.
	uint64_t daemon_height(uint32_t i) const;
	// The id of the daemon's block at a height, empty when it has none.
	std::string daemon_block_id(uint32_t i, uint64_t height) const;

	// Failure context: each node's last log lines and program output, each miner's output.
	std::string describe(size_t tail_bytes = 3000);

	// Miners, nodes (SIGTERM, then SIGKILL), shims, daemons. Called by the destructor.
	void stop();

private:
	struct Daemon
	{
		std::unique_ptr<MonerodProcess> daemon;
		std::unique_ptr<GetInfoShim> shim;
	};

	std::vector<std::string> child_env(const std::string& dir) const;

	std::string m_quorix;
	std::string m_miner;
	std::string m_sidechainJson;
	std::unique_ptr<TempDir> m_root;
	std::string m_sidechainPath;
	std::vector<std::unique_ptr<Daemon>> m_daemons;
	std::vector<std::unique_ptr<ProgramNode>> m_nodes;
	std::vector<std::unique_ptr<ChildProgram>> m_miners;
	std::vector<std::string> m_minerLogs;
	std::string m_lastError;
};

// The tail of a text, from a line start.
std::string text_tail(const std::string& text, size_t max_bytes);

} // namespace test
} // namespace quorix

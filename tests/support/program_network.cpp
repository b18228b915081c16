/*
 * Runs the node, miner and daemon programs as child processes and watches them from the test
 * through their output files, API files and sockets. The network keeps daemons, nodes and miners
 * in lists and names them by index. A node's command line is put together when it starts, from the
 * ports of the daemons and peers its spec names, so those must have been added by then. Children
 * write under one temporary folder, and the waits poll those files until a condition holds or a
 * bound of time or work is reached. Shutdown goes from miners to nodes to daemons, so a node still
 * has its daemon while it ends.
 */
#include "support/program_network.h"

#include "support/program_run.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorix {
namespace test {

// Gives the figure of the last well-formed report, not a sum: "test miner: 100 hashes" followed
// later by "test miner: 250 hashes" gives 250. Other messages with the same prefix are passed
// over, and without a report the result is 0.
uint64_t test_miner_hashes(const std::string& output)
{
	const std::string key = "test miner: ";
	uint64_t hashes = 0;
	for (size_t pos = output.find(key); pos != std::string::npos; pos = output.find(key, pos + key.size())) {
		unsigned long long n = 0;
		char word[8] = {};
		// %7s fills at most seven characters and the terminator, which is all that word holds. A
		// longer word is cut to seven and so cannot equal the six letters of "hashes".
		if ((sscanf(output.c_str() + pos + key.size(), "%llu %7s", &n, word) == 2) && !strcmp(word, "hashes")) {
			hashes = n;
		}
	}
	return hashes;
}

// A miner that prints no dataset line counts as hashing from its first report above 0.
bool test_miner_hashing(const std::string& output)
{
	return (output.find("test miner: dataset ") != std::string::npos) || (test_miner_hashes(output) > 0);
}

// ---------------------------------------------------------------------------------------------------------------------
// ChildProgram

namespace {

// In the child between fork and exec: setrlimit only.
int set_fd_limit(const void* arg)
{
	// The pointer leads to start()'s own fd_limit parameter, which lives until spawn_process has
	// returned.
	const uint64_t n = *static_cast<const uint64_t*>(arg);
	// The hard limit is lowered with the soft one, so an unprivileged program cannot raise its
	// limit again.
	const rlimit r{ static_cast<rlim_t>(n), static_cast<rlim_t>(n) };
	return (setrlimit(RLIMIT_NOFILE, &r) == 0) ? 0 : 126;
}

} // namespace

// Ends and reaps an earlier child first, so one object never has two. The old status is cleared as
// well: after a failed start status_text() says "not started" instead of repeating how the former
// child ended.
bool ChildProgram::start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out_path,
	uint64_t fd_limit)
{
	kill_now();
	m_ended = false;
	m_status = 0;
	m_pid = fd_limit ? spawn_process(args, env, out_path, set_fd_limit, &fd_limit) : spawn_process(args, env, out_path);
	return m_pid > 0;
}

// This poll also reaps. The call that finds the child ended saves its status and sets m_pid to -1,
// so that a process id the kernel may give to another process is not signalled or waited for
// later. stop() and status_text() build on that saved status.
bool ChildProgram::running()
{
	if (m_pid <= 0) {
		return false;
	}
	int status = 0;
	const pid_t r = waitpid(m_pid, &status, WNOHANG);
	if (r == m_pid) {
		m_status = status;
		m_ended = true;
		m_pid = -1;
		return false;
	}
	// With WNOHANG, 0 means the child exists and has not ended yet.
	return r == 0;
}

// Gives the program's exit code, or -1 when it had to be killed, died of a signal or was never
// started. For a child that has already been reaped it sends nothing and answers from the saved
// status.
int ChildProgram::stop(int timeout_ms)
{
	if (m_pid > 0) {
		kill(m_pid, SIGTERM);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		// running() does the reaping here and comes before the clock, so a child that ends during
		// the last sleep still counts as ended by itself. Afterwards m_pid is above 0 only if the
		// time ran out.
		while (running() && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		if (m_pid > 0) {
			kill_now();
			return -1;
		}
	}
	if (!m_ended || !WIFEXITED(m_status)) {
		return -1;
	}
	return WEXITSTATUS(m_status);
}

// SIGKILL cannot be caught or ignored, so the wait without a time limit is for the kernel to end
// the process, not for the program to cooperate. The saved status then reads "signal 9", unless
// the child had ended by itself just before.
void ChildProgram::kill_now()
{
	if (m_pid > 0) {
		kill(m_pid, SIGKILL);
		int status = 0;
		waitpid(m_pid, &status, 0);
		m_status = status;
		m_ended = true;
		m_pid = -1;
	}
}

// Does not poll: a child that has ended is still "running" here until running(), stop() or
// kill_now() has reaped it.
std::string ChildProgram::status_text() const
{
	if (m_pid > 0) {
		return "running";
	}
	if (!m_ended) {
		return "not started";
	}
	if (WIFEXITED(m_status)) {
		return "exit " + std::to_string(WEXITSTATUS(m_status));
	}
	if (WIFSIGNALED(m_status)) {
		return "signal " + std::to_string(WTERMSIG(m_status));
	}
	return "ended";
}

// ---------------------------------------------------------------------------------------------------------------------
// ProgramNode

ProgramNode::ProgramNode(const std::string& dir, const ProgramNodeSpec& spec)
	: m_spec(spec)
	, m_dir(dir)
	, m_dataDir(dir + "/data/")
	, m_apiDir(dir + "/api")
	, m_p2pPort(MonerodProcess::free_port())
	, m_stratumPort(MonerodProcess::free_port())
	, m_wallet(make_test_wallet(spec.wallet))
	, m_walletAddress(m_wallet.wallet.encode())
{
	// mkdir makes one level only, so the node's own folder must be there already; add_node() makes
	// it first. The data path keeps its closing slash because file names are appended to it
	// directly.
	mkdir(m_dataDir.c_str(), 0700);
	mkdir(m_apiDir.c_str(), 0700);
}

// Takes effect at the next start_node(), which reads the ports anew. Nodes that have this one as a
// peer keep the old P2P port on their command line until they are started again.
void ProgramNode::new_ports()
{
	m_p2pPort = MonerodProcess::free_port();
	m_stratumPort = MonerodProcess::free_port();
}

// Reads only what was added since the last call: the length of m_log is also the file offset of
// the first byte not yet taken. The reference is to the cached text itself, which a later call may
// extend or clear.
const std::string& ProgramNode::log()
{
	// Opened at its end, so that tellg() gives the file's size.
	std::ifstream f(log_path(), std::ios::binary | std::ios::ate);
	if (f) {
		// A restarted program may have started the file afresh.
		if (static_cast<size_t>(f.tellg()) < m_log.size()) {
			m_log.clear();
		}
		f.seekg(static_cast<std::streamoff>(m_log.size()));
		std::stringstream s;
		s << f.rdbuf();
		const std::string more = s.str();
		// Only whole lines: the program may be in the middle of one.
		const size_t end = more.rfind('\n');
		// An unfinished line is left for the next call. With "a\nbc" in the file the cache takes
		// "a\n", and the next read starts at offset 2, where "bc" begins.
		if (end != std::string::npos) {
			m_log.append(more, 0, end + 1);
		}
	}
	return m_log;
}

// Counts occurrences, not lines: two on one line count twice. The text must not be empty, since
// the search moves on by its length.
size_t ProgramNode::log_count(const std::string& text)
{
	const std::string& l = log();
	size_t n = 0;
	for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + text.size())) {
		++n;
	}
	return n;
}

// The count covers the whole log so far, so to wait for a new occurrence pass the count taken
// before plus one.
bool ProgramNode::wait_log_count(const std::string& text, size_t at_least, int seconds)
{
	return ProgramNetwork::wait_until(seconds, [&] { return log_count(text) >= at_least; });
}

std::vector<std::string> ProgramNode::log_lines(const std::string& text)
{
	// Searched for the text, then each hit widened to its line: a flood's log runs to megabytes, and reading it line
	// by line each poll took the test process more time than the nodes it watches.
	const std::string& l = log();
	std::vector<std::string> lines;
	// Each round continues after the end of the line it found, so a line with several hits is
	// listed once.
	for (size_t pos = 0; pos < l.size();) {
		// An empty text matches at the current position, which lists every line.
		const size_t hit = text.empty() ? pos : l.find(text, pos);
		if (hit == std::string::npos) {
			break;
		}
		// In "ab\ncd\n" a hit at 4 finds the newline at 2, so its line starts at 3. A hit at 0 is
		// handled apart because hit - 1 would wrap around.
		const size_t start = (hit == 0) ? 0 : (l.rfind('\n', hit - 1) + 1);
		// npos is the largest size_t, so the minimum turns "no newline" into the end of the text.
		const size_t end = std::min(l.find('\n', hit), l.size());
		lines.push_back(l.substr(start, end - start));
		pos = end + 1;
	}
	return lines;
}

std::string ProgramNode::api(const std::string& name) const
{
	return read_file(m_apiDir + "/" + name);
}

std::vector<std::string> ProgramNode::found_blocks() const
{
	std::vector<std::string> lines;
	std::istringstream s(read_file(m_dataDir + "quorix.blocks"));
	for (std::string line; std::getline(s, line);) {
		if (!line.empty()) {
			lines.push_back(line);
		}
	}
	return lines;
}

std::string ProgramNode::output() const
{
	return read_file(m_dir + "/output.txt");
}

// ---------------------------------------------------------------------------------------------------------------------
// ProgramNetwork

ProgramNetwork::ProgramNetwork(const std::string& quorix_binary, const std::string& miner_binary, const std::string& sidechain_json)
	: m_quorix(quorix_binary)
	, m_miner(miner_binary)
	, m_sidechainJson(sidechain_json)
	, m_root(new TempDir("pool"))
	, m_sidechainPath(m_root->file("sidechain.json"))
{
	// The temporary stream is destroyed at the end of the statement, which flushes and closes the
	// file before a node can be started on it.
	std::ofstream(m_sidechainPath) << sidechain_json;
	// librandomx keeps one small allocation when a large-page cache cannot be had; libzmq is not built with
	// ThreadSanitizer, so its lock-free pipes look like races to it.
	std::ofstream(m_root->file("lsan.supp")) << "leak:randomx_alloc_cache\n";
	std::ofstream(m_root->file("tsan.supp")) << "race:libzmq.so\n";
}

ProgramNetwork::~ProgramNetwork()
{
	// Runs before the members are destroyed, so the children have ended by the time the object
	// holding their folder goes.
	stop();
}

std::vector<std::string> ProgramNetwork::child_env(const std::string&) const
{
	std::vector<std::string> env;
	env.push_back("LSAN_OPTIONS=suppressions=" + m_root->file("lsan.supp"));
	// Options the test itself was run with are kept in front, joined by a colon: "halt_on_error=1"
	// becomes "halt_on_error=1:suppressions=...".
	const char* tsan = getenv("TSAN_OPTIONS");
	env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + (tsan && *tsan ? ":" : "") +
		"suppressions=" + m_root->file("tsan.supp"));
	return env;
}

// The shim is built on the daemon's RPC port, so the daemon starts first. A pair joins the list
// only once both have started, so a failed attempt uses up no index.
bool ProgramNetwork::add_daemon(const MonerodOptions& options)
{
	std::unique_ptr<Daemon> d(new Daemon);
	d->daemon.reset(new MonerodProcess(options));
	if (!d->daemon->start()) {
		m_lastError = "monerod: " + d->daemon->last_error();
		return false;
	}
	d->shim.reset(new GetInfoShim(d->daemon->rpc_port()));
	if (!d->shim->start()) {
		m_lastError = "no socket for the get_info shim";
		return false;
	}
	m_daemons.push_back(std::move(d));
	return true;
}

// Starts nothing, but the node has its ports from here on. Nodes can therefore name each other as
// peers, even in a circle, provided all of them are added before the first is started.
uint32_t ProgramNetwork::add_node(const ProgramNodeSpec& spec, int loglevel)
{
	const uint32_t index = static_cast<uint32_t>(m_nodes.size());
	const std::string dir = m_root->file("node" + std::to_string(index));
	mkdir(dir.c_str(), 0700);
	std::unique_ptr<ProgramNode> node(new ProgramNode(dir, spec));
	node->loglevel = loglevel;
	m_nodes.push_back(std::move(node));
	return index;
}

// The arguments are rebuilt at each start, so a changed log level or new_ports() applies to a
// restart. An index in the spec that was not added makes at() throw. True means that the process
// was started, not that it listens yet; stratum_open() can tell that.
bool ProgramNetwork::start_node(uint32_t i)
{
	ProgramNode& n = *m_nodes.at(i);
	const ProgramNodeSpec& spec = n.spec();
	std::vector<std::string>& a = n.args();
	a = { m_quorix, "--wallet", n.wallet_address() };
	for (uint32_t d : spec.daemons) {
		// RPC goes to the shim in front of the daemon, while ZMQ goes straight to the daemon.
		a.insert(a.end(), { "--host", "127.0.0.1", "--rpc-port", std::to_string(m_daemons.at(d)->shim->port()),
			"--zmq-port", std::to_string(m_daemons.at(d)->daemon->zmq_pub_port()) });
	}
	a.insert(a.end(), { "--stratum", "127.0.0.1:" + std::to_string(n.stratum_port()),
		"--p2p", "127.0.0.1:" + std::to_string(n.p2p_port()),
		"--no-dns", "--light-mode", "--sidechain-config", m_sidechainPath,
		"--data-dir", n.data_dir(), "--data-api", n.api_dir(), "--local-api",
		"--no-color", "--no-console-log", "--loglevel", std::to_string(n.loglevel) });
	if (!spec.peers.empty()) {
		std::string peers;
		for (uint32_t p : spec.peers) {
			if (!peers.empty()) peers += ',';
			peers += "127.0.0.1:" + std::to_string(m_nodes.at(p)->p2p_port());
		}
		a.insert(a.end(), { "--addpeers", peers });
	}
	a.insert(a.end(), spec.extra_args.begin(), spec.extra_args.end());

	if (!n.process().start(a, child_env(n.dir()), n.dir() + "/output.txt", spec.fd_limit)) {
		m_lastError = "couldn't start node " + std::to_string(i);
		return false;
	}
	return true;
}

// False while the node runs, whatever its log says. After true, a caller can take new_ports() and
// start the node again.
bool ProgramNetwork::port_was_taken(uint32_t i)
{
	ProgramNode& n = *m_nodes.at(i);
	// The start-up's port check says so on standard error before any log exists; a port taken after it, in the log.
	return !n.process().running() &&
		((n.output().find(" is already in use (") != std::string::npos) || (n.log().find("EADDRINUSE") != std::string::npos));
}

int ProgramNetwork::stop_node(uint32_t i, int timeout_ms)
{
	return m_nodes.at(i)->process().stop(timeout_ms);
}

void ProgramNetwork::kill_node(uint32_t i)
{
	m_nodes.at(i)->process().kill_now();
}

// A completed connect shows that something listens on the port. The connection is closed at once
// with nothing sent.
bool ProgramNetwork::stratum_open(uint32_t i) const
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return false;
	}
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(m_nodes.at(i)->stratum_port()));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool ok = (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0);
	close(fd);
	return ok;
}

namespace {

// The caller owns the returned descriptor; -1 means failure, with nothing left open.
int connect_loopback(int port, const char* source_ip)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return -1;
	}
	if (source_ip) {
		sockaddr_in src{};
		src.sin_family = AF_INET;
		if ((inet_pton(AF_INET, source_ip, &src.sin_addr) != 1) || (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof(src)) != 0)) {
			close(fd);
			return -1;
		}
	}
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	// recv() gives up after 200 ms, so that wait_closed() gets to look at its deadline; a silent
	// peer would otherwise hold it for good.
	timeval tv{ 0, 200000 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

// Reads until the peer closes the connection; false at the deadline.
bool wait_closed(int fd, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	char buf[4096];
	while (std::chrono::steady_clock::now() < deadline) {
		const ssize_t n = recv(fd, buf, sizeof(buf), 0);
		// 0 is an orderly close, and an error such as ECONNRESET also means the connection is
		// gone. A time-out or an interrupted call just goes round again, and received data is
		// dropped.
		if ((n == 0) || ((n < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK) && (errno != EINTR))) {
			return true;
		}
	}
	return false;
}

} // namespace

// The node publishes its console port and cookie in an API file, and the cookie goes directly in
// front of the command on the same line. True means the whole line was handed to the socket, not
// that the command was carried out.
bool ProgramNetwork::console_command(uint32_t i, const std::string& command)
{
	rapidjson::Document d;
	const std::string file = m_nodes.at(i)->api("local/console");
	// The order matters: RapidJSON asserts when a missing member is read, so each HasMember()
	// stands before the access.
	if (d.Parse(file.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("tcp_port") || !d["tcp_port"].IsInt() ||
		!d.HasMember("cookie") || !d["cookie"].IsString()) {
		m_lastError = "no console file: " + file;
		return false;
	}
	const int fd = connect_loopback(d["tcp_port"].GetInt(), nullptr);
	if (fd < 0) {
		m_lastError = "couldn't connect to the console";
		return false;
	}
	const std::string line = std::string(d["cookie"].GetString()) + command + "\n";
	const bool ok = (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()));
	// Closing only the sending side marks the end of the input while the node can still answer.
	// The wait then gives it up to 5 seconds to close its side.
	shutdown(fd, SHUT_WR);
	wait_closed(fd, 5000);
	close(fd);
	return ok;
}

// True only when the node closed the connection in time. A failed connect also gives false, but
// sets the last error.
bool ProgramNetwork::send_to_p2p(uint32_t i, const std::string& source_ip, const std::string& bytes, int timeout_ms)
{
	const int fd = connect_loopback(m_nodes.at(i)->p2p_port(), source_ip.c_str());
	if (fd < 0) {
		m_lastError = "couldn't connect to the P2P port from " + source_ip;
		return false;
	}
	// Without MSG_NOSIGNAL, writing to a connection the node has already closed would raise
	// SIGPIPE and end the test process.
	send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
	const bool closed = wait_closed(fd, timeout_ms);
	close(fd);
	return closed;
}

// The output file is named after the user, so miners need different user names to keep their
// reports apart.
bool ProgramNetwork::start_miner(uint32_t node, const std::string& user, bool dataset)
{
	const std::string log = m_root->file("miner-" + user + ".txt");
	std::unique_ptr<ChildProgram> p(new ChildProgram);
	std::vector<std::string> args{ m_miner, "--port", std::to_string(m_nodes.at(node)->stratum_port()), "--user", user };
	if (dataset) args.push_back("--dataset");
	if (!p->start(args, child_env(m_root->path()), log)) {
		m_lastError = "couldn't start the test miner";
		return false;
	}
	// Both lists grow together, so one index means the same miner in each.
	m_miners.push_back(std::move(p));
	m_minerLogs.push_back(log);
	return true;
}

// The miners stay in the list, so their indexes and output files can still be used afterwards.
// They are stopped in turn, with up to 10 seconds for each.
void ProgramNetwork::stop_miners()
{
	for (auto& m : m_miners) {
		m->stop(10000);
	}
}

uint64_t ProgramNetwork::miner_hashes(uint32_t m) const
{
	return test_miner_hashes(read_file(m_minerLogs.at(m)));
}

bool ProgramNetwork::miner_hashing(uint32_t m) const
{
	return test_miner_hashing(read_file(m_minerLogs.at(m)));
}

// Bounds the wait by work done instead of total time, so a slow machine gets longer as long as its
// reports keep changing. It fails when going() says so, when the count reaches MINER_HASHES_BOUND,
// or when the count has not changed for MINER_STALL_SECONDS.
bool wait_for_mining_work(const std::function<bool()>& pred, const std::function<uint64_t()>& work, std::string& why,
	const std::function<bool(std::string&)>& going)
{
	using Clock = std::chrono::steady_clock;
	const auto secs = [](Clock::duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); };
	const auto began = Clock::now();
	uint64_t hashes = work();
	auto progress = began;
	for (;;) {
		if (pred()) {
			return true;
		}
		// An empty std::function tests as false, which makes this check optional. When it fails,
		// the reason it wrote is kept.
		if (going && !going(why)) {
			return false;
		}
		const uint64_t now_hashes = work();
		// A change in either direction is progress, so a count that starts again from a lower
		// figure also resets the stall clock.
		if (now_hashes != hashes) {
			hashes = now_hashes;
			progress = Clock::now();
		}
		if ((hashes >= MINER_HASHES_BOUND) || (Clock::now() - progress >= std::chrono::seconds(MINER_STALL_SECONDS))) {
			// One more look: the outcome may have come with the last report.
			if (pred()) {
				return true;
			}
			why = std::to_string(hashes) + " hashes reported (bound " + std::to_string(MINER_HASHES_BOUND) + ") in " + secs(Clock::now() - began) +
				" s of hashing, the last " + secs(Clock::now() - progress) + " s ago";
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

// Waits in two stages, because no hash count can show progress before hashing begins: first a
// plain time limit for the start, then the bound on work.
bool ProgramNetwork::wait_mining(uint32_t m, const std::function<bool()>& pred, std::string& why)
{
	const auto started = std::chrono::steady_clock::now();
	// The outcome itself also ends this stage, and the next one tests it first and returns at
	// once.
	if (!wait_until(MINER_DATASET_SECONDS, [&]() { return miner_hashing(m) || pred(); })) {
		why = "test miner " + std::to_string(m) + " did not begin hashing within " + std::to_string(MINER_DATASET_SECONDS) + " s";
		return false;
	}
	const auto to_begin = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
	if (wait_for_mining_work(pred, [&]() { return miner_hashes(m); }, why)) {
		return true;
	}
	why = "test miner " + std::to_string(m) + ": " + why + ", after " + std::to_string(to_begin) + " s to begin";
	return false;
}

// The condition is tested before the clock, so it runs at least once even with 0 seconds, and once
// more after the last sleep.
bool ProgramNetwork::wait_until(int seconds, const std::function<bool()>& pred)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	for (;;) {
		if (pred()) {
			return true;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

// 0 stands for any failure, such as a refused request or an unexpected reply, so a poll for a
// minimum height above 0 simply tries again.
uint64_t ProgramNetwork::daemon_height(uint32_t i) const
{
	std::string body;
	if (m_daemons.at(i)->daemon->post("/get_height", "{}", body, 5000) != 200) {
		return 0;
	}
	rapidjson::Document d;
	if (d.Parse(body.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("height") || !d["height"].IsUint64()) {
		return 0;
	}
	return d["height"].GetUint64();
}

// Empty when the reply lacks the block header or its hash. Two failed lookups compare equal, so
// check for an empty result before comparing daemons.
std::string ProgramNetwork::daemon_block_id(uint32_t i, uint64_t height) const
{
	const std::string body = m_daemons.at(i)->daemon->json_rpc("get_block_header_by_height",
		"{\"height\":" + std::to_string(height) + "}", 5000);
	rapidjson::Document d;
	if (d.Parse(body.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("result") || !d["result"].IsObject()) {
		return std::string();
	}
	const auto& r = d["result"];
	if (!r.HasMember("block_header") || !r["block_header"].IsObject() || !r["block_header"].HasMember("hash") ||
		!r["block_header"]["hash"].IsString()) {
		return std::string();
	}
	return r["block_header"]["hash"].GetString();
}

// Gives at most max_bytes and drops the line the cut falls in: for "one\ntwo\nthree" and 8 the cut
// is at 5, the next newline at 7, and the result is "three". Without a newline after the cut, the
// partial line is kept.
std::string text_tail(const std::string& text, size_t max_bytes)
{
	if (text.size() <= max_bytes) {
		return text;
	}
	size_t start = text.size() - max_bytes;
	const size_t nl = text.find('\n', start);
	if (nl != std::string::npos) {
		start = nl + 1;
	}
	return text.substr(start);
}

// Call it before stop(), which empties the list of daemons and so loses their part of the text.
std::string ProgramNetwork::describe(size_t tail_bytes)
{
	std::ostringstream s;
	// Reaps a node that ended, so that its status says how.
	for (auto& n : m_nodes) {
		n->process().running();
	}
	// A sanitizer's report ends a node at once; it comes first, since a long message is cut in the middle.
	for (size_t i = 0; i < m_nodes.size(); ++i) {
		const std::string out = m_nodes[i]->output();
		const size_t at = out.find("Sanitizer");
		if (at != std::string::npos) {
			// Goes back to the start of the line with the word, so the report's heading is not
			// cut.
			const size_t from = out.rfind('\n', at);
			s << "\n=== node " << i << " (" << m_nodes[i]->process().status_text() << ") sanitizer report:\n"
			  << out.substr((from == std::string::npos) ? 0 : from + 1, 2500);
		}
	}
	for (size_t i = 0; i < m_nodes.size(); ++i) {
		ProgramNode& n = *m_nodes[i];
		s << "\n=== node " << i << " (" << n.process().status_text() << ") log tail:\n" << text_tail(n.log(), tail_bytes);
		s << "\n=== node " << i << " output tail:\n" << text_tail(n.output(), tail_bytes / 3);
	}
	for (const std::string& m : m_minerLogs) {
		s << "\n=== " << m << ":\n" << text_tail(read_file(m), 600);
	}
	for (size_t i = 0; i < m_daemons.size(); ++i) {
		const MonerodProcess& d = *m_daemons[i]->daemon;
		s << "\n=== daemon " << i << " (" << (d.running() ? "running" : "stopped") << ", restarted " << d.restarts()
		  << " times) height " << daemon_height(static_cast<uint32_t>(i));
		if (!d.running()) {
			s << "\n" << d.output_tail(1500);
		}
	}
	return s.str();
}

// Can be called again, as the destructor does: ended children are left alone and the daemons are
// gone from the list.
void ProgramNetwork::stop()
{
	stop_miners();
	for (auto& n : m_nodes) {
		if (n->process().running()) {
			n->process().stop(30000);
		}
	}
	// QUORIX_KEEP_LOGS=<folder>: every node's log is copied there for a look after the run.
	if (const char* keep_dir = getenv("QUORIX_KEEP_LOGS")) {
		// GoogleTest gives null when no test is running, such as in a suite's set-up or tear-down;
		// the folder is then called "run".
		const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
		const std::string keep = std::string(keep_dir) + "/" + (t ? t->name() : "run");
		mkdir(keep.c_str(), 0700);
		for (size_t i = 0; i < m_nodes.size(); ++i) {
			// Done after the nodes have ended, so the copies hold their last lines, and while the
			// temporary folder still exists.
			std::ofstream(std::string(keep) + "/node" + std::to_string(i) + ".log") << read_file(m_nodes[i]->log_path());
			std::ofstream(std::string(keep) + "/node" + std::to_string(i) + ".out") << m_nodes[i]->output();
		}
	}
	for (auto& d : m_daemons) {
		// The shim goes before the daemon whose RPC port it was given.
		d->shim->stop();
		d->daemon->stop();
	}
	// Nodes and miners stay listed, so their logs can still be read after the stop, but daemon
	// indexes are no longer valid.
	m_daemons.clear();
}

} // namespace test
} // namespace quorix

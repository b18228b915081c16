/*
 * Runs the daemon as a child process with its own ports and data directory, and talks to it over
 * HTTP through libcurl. start() makes up to three tries; each prepares directory, ports and chain,
 * then launch() forks the child and wait_ready() polls it until it answers. After a success a
 * watchdog thread reaps a child that died and relaunches it if a crash signal ended it. m_lock
 * keeps pause(), resume() and the watchdog from handling the child at once, while stop() first
 * joins the watchdog and then works alone.
 */
#include "support/monerod_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorix {
namespace test {

namespace {

// A full path, because execve() does not search PATH.
constexpr const char* MONEROD = "/usr/bin/monerod";

// Monero's published general-fund address; regtest uses mainnet address formats.
constexpr const char* WALLET =
	"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A";

// Whichever thread makes the first request does libcurl's global set-up; threads arriving
// meanwhile wait for it.
void init_curl_once()
{
	static std::once_flag flag;
	std::call_once(flag, []() { curl_global_init(CURL_GLOBAL_ALL); });
}

// libcurl may call this several times for one body, so it appends. Returning anything but the full
// byte count would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user)
{
	static_cast<std::string*>(user)->append(data, size * count);
	return size * count;
}

// The steady clock keeps deadlines unaffected by changes to the wall clock.
int64_t now_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A null post_body makes this a GET. The result is 0 when the transfer failed, even if part of a
// body has already arrived.
long http_request(int port, const std::string& login, const std::string& path, const std::string* post_body,
	std::string& body, int timeout_ms)
{
	init_curl_once();
	body.clear();

	CURL* h = curl_easy_init();
	if (!h) {
		return 0;
	}

	const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
	curl_easy_setopt(h, CURLOPT_URL, url.c_str());
	curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
	// Requests may run in a process with several threads, so libcurl must not use signals for its
	// timeouts.
	curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
	// Keeps proxy settings in the environment from diverting loopback requests.
	curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
	curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
	curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
	curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

	curl_slist* headers = nullptr;
	if (post_body) {
		headers = curl_slist_append(headers, "Content-Type: application/json");
		curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
		// libcurl keeps only the pointer, so the string has to live until the transfer is over,
		// and its length is taken up to the first NUL.
		curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
	}
	if (!login.empty()) {
		curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
		curl_easy_setopt(h, CURLOPT_USERPWD, login.c_str());
	}

	long status = 0;
	if (curl_easy_perform(h) == CURLE_OK) {
		curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
	}

	curl_slist_free_all(headers);
	curl_easy_cleanup(h);
	return status;
}

} // namespace

MonerodProcess::MonerodProcess() : MonerodProcess(MonerodOptions{}) {}

MonerodProcess::MonerodProcess(const MonerodOptions& options) : m_options(options) {}

MonerodProcess::~MonerodProcess()
{
	stop();
}

int MonerodProcess::free_port()
{
	return test::free_port();
}

pid_t spawn_process(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& out_path,
	int (*in_child)(const void*), const void* in_child_arg)
{
	// An extra entry replaces the inherited one of the same name: the first of two would win.
	auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
	std::vector<std::string> env;
	// Names are compared up to the '=': with "TZ=UTC" in extra_env, an inherited "TZ=..." is left
	// out, whatever its value.
	for (char** e = environ; e && *e; ++e) {
		const std::string entry(*e);
		const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
			[&](const std::string& x) { return name_of(x) == name_of(entry); });
		if (!replaced) {
			env.push_back(entry);
		}
	}
	env.insert(env.end(), extra_env.begin(), extra_env.end());

	// Everything the child touches is prepared before fork: only async-signal-safe calls happen after it.
	std::vector<char*> argv, envp;
	// The pointers lead into args and env, so neither may change from here until execve().
	for (std::string& s : args) argv.push_back(&s[0]);
	argv.push_back(nullptr);
	for (std::string& s : env) envp.push_back(&s[0]);
	envp.push_back(nullptr);
	const pid_t parent = getpid();

	const pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// If the parent died before prctl() took effect, the death signal would not come. A
		// changed parent PID shows this, and the child ends itself.
		if (getppid() != parent) {
			_exit(127);
		}
		const int in = open("/dev/null", O_RDONLY);
		const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// If either open failed, the child keeps the streams it inherited.
		if ((in >= 0) && (out >= 0)) {
			dup2(in, 0);
			dup2(out, 1);
			dup2(out, 2);
		}
		if (in_child) {
			const int status = in_child(in_child_arg);
			if (status != 0) {
				_exit(status);
			}
		}
		execve(argv[0], argv.data(), envp.data());
		// Reached only when execve() failed. _exit() skips the exit handlers and the stdio buffers
		// copied from the parent.
		_exit(127);
	}
	return pid;
}

namespace {

// Polls every 20 ms and tries at least once, even with a timeout of 0. ECHILD counts as success,
// since there is no such child left to wait for.
bool reap(pid_t pid, int timeout_ms)
{
	const int64_t deadline = now_ms() + timeout_ms;
	do {
		int status;
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if ((r == pid) || ((r < 0) && (errno == ECHILD))) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	} while (now_ms() < deadline);
	return false;
}

} // namespace

// pid has to be above 0, because kill() takes 0 and negative values to mean groups of processes.
// After SIGKILL the wait is bounded too, at 5 s.
void stop_process(pid_t pid, int timeout_ms)
{
	kill(pid, SIGTERM);
	if (!reap(pid, timeout_ms)) {
		kill(pid, SIGKILL);
		reap(pid, 5000);
	}
}

const char* MonerodProcess::wallet_address()
{
	return WALLET;
}

bool MonerodProcess::start()
{
	if (running()) {
		return true;
	}
	for (int attempt = 0; attempt < 3; ++attempt) {
		if (start_once()) {
			// Until this point of a first start no watchdog exists, so wait_ready() alone reaps a
			// child that exits early.
			std::lock_guard<std::mutex> lock(m_lock);
			if (!m_watching) {
				m_watching = true;
				m_watchdog = std::thread([this]() { watch(); });
			}
			return true;
		}
		// Clears away the failed try's child and directory; m_lastError is left for the caller.
		stop();
	}
	return false;
}

// Holds m_lock except while waiting, so pause() and resume() block until a relaunch in progress
// has finished. The 100 ms timeout sets how soon a death is noticed, as nothing signals it.
void MonerodProcess::watch()
{
	std::unique_lock<std::mutex> lock(m_lock);
	while (m_watching) {
		m_wake.wait_for(lock, std::chrono::milliseconds(100));
		if (!m_watching || (m_pid <= 0)) {
			continue;
		}
		int status = 0;
		if (waitpid(m_pid, &status, WNOHANG) != m_pid) {
			continue;
		}
		const pid_t old = m_pid;
		// Once reaped, the PID may be given to another process, so it is forgotten before anything
		// else happens.
		m_pid = -1;
		const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
		// A status of 139 is signal 11 plus the core-dump bit, so it counts as a crash on SIGSEGV.
		// SIGKILL and SIGTERM are not in the list, so a daemon killed from outside stays down.
		const bool crashed = (sig == SIGSEGV) || (sig == SIGBUS) || (sig == SIGABRT) || (sig == SIGILL) || (sig == SIGFPE);
		if (!crashed) {
			fprintf(stderr, "monerod (pid %d) exited by itself (status %d)\n", static_cast<int>(old), status);
			continue;
		}
		// The output is printed before the relaunch because spawn_process() truncates stdout.txt.
		fprintf(stderr, "monerod (pid %d) died of signal %d; starting it again on its data and ports. Its output:\n%s\n",
			static_cast<int>(old), sig, output_tail(2000).c_str());
		++m_restarts;
		// The new child is tied to this thread (PR_SET_PDEATHSIG), which lives until stop().
		if (!launch(true)) {
			fprintf(stderr, "monerod did not come back: %s\n", m_lastError.c_str());
		}
	}
}

bool MonerodProcess::start_once()
{
	m_lastError.clear();

	std::string pattern = temp_root() + "/monerod-XXXXXX";
	char* dir_template = &pattern[0];
	if (!mkdtemp(dir_template)) {
		m_lastError = std::string("mkdtemp failed: ") + strerror(errno);
		return false;
	}
	// Stored as soon as the directory exists, so that stop() removes it if a later step fails.
	m_dataDir = dir_template;

	// Distinct ports: each was free when asked, but two asks can return the same one.
	int ports[4];
	// std::find returns ports + i when the new port is not among the earlier ones. After 5000 and
	// 5001, another 5000 is asked for again; a 0 leaves the loop and fails the try.
	for (int i = 0; i < 4; ++i) {
		do {
			ports[i] = free_port();
		} while ((ports[i] != 0) && (std::find(ports, ports + i, ports[i]) != ports + i));
		if (ports[i] == 0) {
			m_lastError = "no free port";
			return false;
		}
	}
	m_rpcPort = ports[0];
	m_zmqRpcPort = ports[1];
	m_zmqPubPort = ports[2];
	m_p2pPort = ports[3];

	// The daemon works on a copy, so the stored chain stays unchanged for other tests.
	if (!m_options.chain_file.empty()) {
		std::error_code ec;
		const std::string lmdb = m_dataDir + "/fake/lmdb";
		std::filesystem::create_directories(lmdb, ec);
		if (ec || !std::filesystem::copy_file(m_options.chain_file, lmdb + "/data.mdb", ec) || ec) {
			m_lastError = "couldn't copy " + m_options.chain_file + ": " + ec.message();
			return false;
		}
	}

	return launch(!m_options.chain_file.empty());
}

// Takes ports and directory from the members, so start, resume and watchdog relaunch share it and
// a relaunched daemon keeps its addresses. keep_chain has to be true whenever the directory holds
// a chain to continue; otherwise regtest starts afresh.
bool MonerodProcess::launch(bool keep_chain)
{
	std::vector<std::string> args = {
		MONEROD,
		"--regtest", "--offline", "--non-interactive", "--no-igd",
		"--fixed-difficulty", std::to_string(m_options.fixed_difficulty),
		"--data-dir", m_dataDir,
		"--log-file", m_dataDir + "/monerod.log",
		"--log-level", "1",
		"--p2p-bind-ip", "127.0.0.1", "--p2p-bind-port", std::to_string(m_p2pPort),
		"--rpc-bind-ip", "127.0.0.1", "--rpc-bind-port", std::to_string(m_rpcPort),
		"--rpc-ssl", "disabled",
		"--zmq-rpc-bind-ip", "127.0.0.1", "--zmq-rpc-bind-port", std::to_string(m_zmqRpcPort),
		"--zmq-pub", "tcp://127.0.0.1:" + std::to_string(m_zmqPubPort),
		"--check-updates", "disabled",
		"--disable-dns-checkpoints",
		"--disable-rpc-ban",
	};
	if (keep_chain) {
		args.push_back("--keep-fakechain");
	}
	if (!m_options.rpc_login.empty()) {
		args.push_back("--rpc-login");
		args.push_back(m_options.rpc_login);
	}
	args.insert(args.end(), m_options.extra_args.begin(), m_options.extra_args.end());

	const pid_t pid = spawn_process(std::move(args), m_options.extra_env, m_dataDir + "/stdout.txt");
	if (pid < 0) {
		m_lastError = std::string("fork failed: ") + strerror(errno);
		return false;
	}
	// Set before the wait, since wait_ready() checks this PID and stop() needs it to end a daemon
	// that never became ready.
	m_pid = pid;

	return wait_ready();
}

void MonerodProcess::pause()
{
	// With the lock held until m_pid is -1, the watchdog cannot take this exit for one of the
	// daemon's own.
	std::lock_guard<std::mutex> lock(m_lock);
	if (m_pid > 0) {
		stop_process(m_pid, m_options.stop_timeout_ms);
		m_pid = -1;
	}
}

bool MonerodProcess::resume()
{
	std::lock_guard<std::mutex> lock(m_lock);
	if (running()) {
		return true;
	}
	if (m_dataDir.empty()) {
		m_lastError = "not started before";
		return false;
	}
	// The new child is tied to the thread calling resume(), not to the one that called start().
	return launch(true);
}

bool MonerodProcess::wait_ready()
{
	const int64_t deadline = now_ms() + m_options.start_timeout_ms;
	const std::string req = R"({"jsonrpc":"2.0","id":"0","method":"get_info"})";
	while (now_ms() < deadline) {
		int status;
		// Noticing an exit here ends the wait at once and lets start() retry without using up the
		// whole timeout.
		const pid_t r = waitpid(m_pid, &status, WNOHANG);
		if (r == m_pid) {
			m_pid = -1;
			std::ostringstream s;
			s << "monerod exited early (status " << status << "): " << output_tail(2000);
			m_lastError = s.str();
			return false;
		}
		std::string body;
		// An HTTP 200 is not enough: the reply also has to report its status as OK, with the space
		// after the colon. Each request has 2 s, so the last one can overrun the deadline a
		// little.
		if ((post("/json_rpc", req, body, 2000) == 200) && (body.find("\"status\": \"OK\"") != std::string::npos)) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	m_lastError = "monerod RPC did not answer in time: " + output_tail(2000);
	return false;
}

void MonerodProcess::stop()
{
	{
		// The lock is released before the join, because the watchdog needs it to leave its wait.
		// After the join no other thread of this class relaunches or reaps the child.
		std::lock_guard<std::mutex> lock(m_lock);
		m_watching = false;
	}
	m_wake.notify_all();
	if (m_watchdog.joinable()) {
		m_watchdog.join();
	}
	if (m_pid > 0) {
		stop_process(m_pid, m_options.stop_timeout_ms);
		m_pid = -1;
	}
	if (!m_dataDir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(m_dataDir, ec);
		// The empty name makes a second stop() skip the removal and makes resume() refuse.
		m_dataDir.clear();
	}
}

std::string MonerodProcess::output_tail(size_t max_bytes) const
{
	std::string result;
	for (const char* name : { "/stdout.txt", "/monerod.log" }) {
		std::ifstream f(m_dataDir + name, std::ios::binary);
		std::stringstream s;
		s << f.rdbuf();
		std::string text = s.str();
		// The limit holds for each file separately: with 2000, a text of 5000 bytes loses its
		// first 3000, and the result can reach twice the limit plus labels. A file that cannot be
		// read gives an empty section.
		if (text.size() > max_bytes) {
			text.erase(0, text.size() - max_bytes);
		}
		result += std::string("[") + name + "] " + text + "\n";
	}
	return result;
}

long MonerodProcess::post(const std::string& path, const std::string& request, std::string& body, int timeout_ms) const
{
	return http_request(m_rpcPort, m_options.rpc_login, path, &request, body, timeout_ms);
}

long MonerodProcess::get(const std::string& path, std::string& body, int timeout_ms) const
{
	return http_request(m_rpcPort, m_options.rpc_login, path, nullptr, body, timeout_ms);
}

// params_json goes in unescaped. A JSON-RPC error sent with HTTP 200 is returned like any other
// body, so callers have to look inside.
std::string MonerodProcess::json_rpc(const std::string& method, const std::string& params_json, int timeout_ms) const
{
	const std::string req = R"({"jsonrpc":"2.0","id":"0","method":")" + method + R"(","params":)" + params_json + "}";
	std::string body;
	if (post("/json_rpc", req, body, timeout_ms) != 200) {
		body.clear();
	}
	return body;
}

bool MonerodProcess::generate_blocks(uint64_t count) const
{
	const std::string params = R"({"amount_of_blocks":)" + std::to_string(count) + R"(,"wallet_address":")" + WALLET +
		R"(","starting_nonce":0})";
	// Mining takes longer than a query, hence two minutes. A failed request gives an empty body,
	// in which the text is not found.
	const std::string body = json_rpc("generateblocks", params, 120000);
	return body.find("\"status\": \"OK\"") != std::string::npos;
}

std::string stored_chain_file()
{
	// Only builds the path; a missing file shows up when start_once() tries to copy it.
	return std::string(QUORIX_TEST_DATA) + "/monerod/regtest_2129_blocks_seed_diff_4000.mdb";
}

} // namespace test
} // namespace quorix

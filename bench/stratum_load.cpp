// Stratum load run: 10,000 logged-in miners on one Stratum server (a program, not part of the test run).
//
//   cmake --build build/release -j2 --target bench_stratum_load
//   build/release/bench_stratum_load                        # all cores
//   taskset -c 0,1 build/release/bench_stratum_load         # server and miners on two cores
//   build/release/bench_stratum_load --server-cpus 0,1      # server on two cores, miners on the others
// Options: --connections N (10000), --templates N (20), --addresses N (source addresses 127.0.0.2 on, 50),
// --submit-seconds N (12; 0 skips the submits), --server-cpus LIST. Environment: BENCH_LOG=file writes the
// server's log; PROBE_RT=1 runs the probe at real-time priority (root), which keeps the miners' side's own
// scheduling out of its figures on a loaded machine; PROBE_DEBUG=1 prints every probe wait over 2 ms.
// Runs for about 30 s and needs a descriptor limit above the connection count (it raises its soft limit).
//
// The server (a real block template, one Stratum server) runs in this process; a forked process holds the miners,
// so each side has its own descriptor limit and the RSS printed is the server's own. The miners are one epoll
// thread; a probe connection on its own thread sends a request every millisecond (a submit with a job id the
// server never gave, answered at once with an error) and times the replies. Per template: on_block is called
// as the node's loop would, and the time to the last job received by any miner is taken; the probe's replies
// during that fan-out show how long the server's loop stalled. Then every miner submits an ordinary share
// every 3 s (ten times the rate automatic difficulty aims at) and the submit-to-reply times are taken.
#include "stratum_rig.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

using namespace quorix;
using namespace quorix::bench;

namespace {

struct Options
{
	uint32_t connections = 10000;
	uint32_t templates = 20;
	uint32_t addresses = 50;
	int64_t submit_seconds = 12;
	std::vector<int> server_cpus;
};

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// VmRSS and VmHWM of this process in KiB.
void read_rss(uint64_t& rss, uint64_t& hwm)
{
	rss = hwm = 0;
	FILE* f = fopen("/proc/self/status", "r");
	if (!f) return;
	char line[256];
	while (fgets(line, sizeof(line), f)) {
		unsigned long long v;
		if (sscanf(line, "VmRSS: %llu", &v) == 1) rss = v;
		if (sscanf(line, "VmHWM: %llu", &v) == 1) hwm = v;
	}
	fclose(f);
}

// Control messages between the server process and the miners' process (one SEQPACKET datagram each).
enum MsgType : uint32_t { MSG_READY = 1, MSG_LOGGED_IN, MSG_FANOUT, MSG_FANOUT_DONE, MSG_SUBMIT, MSG_SUBMIT_DONE, MSG_QUIT, MSG_FAILED };

struct Msg
{
	uint32_t type = 0;
	uint32_t index = 0;
	int64_t t0 = 0;
	int64_t t1 = 0;
	uint64_t count = 0;
	uint64_t errors = 0;
	double v[8] = {};
};

bool send_msg(int fd, const Msg& m) { return send(fd, &m, sizeof(m), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(m)); }

bool recv_msg(int fd, Msg& m, int timeout_ms)
{
	pollfd p{ fd, POLLIN, 0 };
	if (poll(&p, 1, timeout_ms) <= 0) return false;
	return recv(fd, &m, sizeof(m), 0) == static_cast<ssize_t>(sizeof(m));
}

bool set_affinity(const std::vector<int>& cpus)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	for (int c : cpus) CPU_SET(c, &set);
	return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::vector<int> parse_cpu_list(const char* s)
{
	std::vector<int> cpus;
	while (*s) {
		char* end;
		const long a = strtol(s, &end, 10);
		long b = a;
		if (*end == '-') b = strtol(end + 1, &end, 10);
		for (long c = a; c <= b; ++c) cpus.push_back(static_cast<int>(c));
		s = (*end == ',') ? end + 1 : end;
		if (end == s && *s) break;
	}
	return cpus;
}

// Text between "key":" and the next quote, or "".
std::string json_text_after(const char* line, size_t len, const char* key)
{
	const std::string hay(line, len);
	const size_t p = hay.find(key);
	if (p == std::string::npos) return std::string();
	const size_t b = p + strlen(key);
	const size_t e = hay.find('"', b);
	return (e == std::string::npos) ? std::string() : hay.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------------------------------
// Miners' side

// The probe: one connection that asks and waits, one request per millisecond, from its own thread.
class Probe
{
public:
	struct Sample
	{
		int64_t sent;
		int64_t latency;
	};

	bool start(int port)
	{
		m_fd = test::raw_connect("127.0.0.1", port);
		if (m_fd < 0) return false;
		const std::string login = "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"probe+9999\",\"pass\":\"x\",\"agent\":\"quorix-load/1.0\",\"algo\":[\"rx/0\"]}}\n";
		if (!test::raw_send(m_fd, login)) return false;
		std::string line;
		if (!read_line(line, 20000) || line.find("\"status\":\"OK\"") == std::string::npos) return false;
		m_thread = std::thread([this]() { run(); });
		return true;
	}

	void stop()
	{
		m_stop = true;
		if (m_thread.joinable()) m_thread.join();
		if (m_fd >= 0) close(m_fd);
		m_fd = -1;
	}

	// Replies of requests in flight at some time within [from, to].
	std::vector<double> latencies_ms(int64_t from, int64_t to)
	{
		std::vector<double> out;
		std::lock_guard<std::mutex> lock(m_lock);
		for (const Sample& s : m_samples) {
			if ((s.sent <= to) && (s.sent + s.latency >= from)) out.push_back(static_cast<double>(s.latency) / 1e6);
		}
		return out;
	}

	uint64_t failures() const { return m_failures.load(); }

	std::mutex m_lock;
	std::vector<Sample> m_samples;

private:
	bool read_line(std::string& line, int timeout_ms)
	{
		const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
		for (;;) {
			const size_t p = m_pending.find('\n');
			if (p != std::string::npos) {
				line = m_pending.substr(0, p);
				m_pending.erase(0, p + 1);
				return true;
			}
			const int64_t left = deadline - now_ns();
			if (left <= 0) return false;
			pollfd pf{ m_fd, POLLIN, 0 };
			if (poll(&pf, 1, static_cast<int>(left / 1000000) + 1) <= 0) continue;
			char buf[4096];
			const ssize_t r = read(m_fd, buf, sizeof(buf));
			if (r <= 0) return false;
			m_pending.append(buf, static_cast<size_t>(r));
		}
	}

	void run()
	{
		if (getenv("PROBE_RT")) {
			sched_param sp{};
			sp.sched_priority = 1;
			if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) fprintf(stderr, "probe: no real-time priority\n");
		}
		uint32_t id = 100;
		while (!m_stop) {
			++id;
			const std::string req = "{\"id\":" + std::to_string(id) + ",\"method\":\"submit\",\"params\":{\"id\":\"x\",\"job_id\":\"ffffffff\","
				"\"nonce\":\"00000000\",\"result\":\"" + std::string(64, '0') + "\"}}\n";
			const std::string mark = "{\"id\":" + std::to_string(id) + ",";
			const int64_t t = now_ns();
			if (!test::raw_send(m_fd, req)) {
				++m_failures;
				return;
			}
			std::string line;
			bool answered = false;
			while (!answered) {
				if (!read_line(line, 30000)) {
					++m_failures;
					return;
				}
				// Job notifications come in between; only the answer counts.
				answered = (line.compare(0, mark.size(), mark) == 0);
			}
			const int64_t lat = now_ns() - t;
			{
				std::lock_guard<std::mutex> lock(m_lock);
				m_samples.push_back({ t, lat });
			}
			const timespec gap{ 0, 1000000 };
			nanosleep(&gap, nullptr);
		}
	}

	int m_fd = -1;
	std::string m_pending;
	std::thread m_thread;
	std::atomic<bool> m_stop{ false };
	std::atomic<uint64_t> m_failures{ 0 };
};

struct Conn
{
	int fd = -1;
	uint8_t state = 0; // 0 not yet, 1 connecting, 2 login sent, 3 logged in, 4 failed
	std::string job_id;
	std::string partial;
};

constexpr uint64_t CTL_TAG = UINT64_MAX;

int run_miners(int ctl, int port, const Options& opt)
{
	raise_fd_limit();
	if (!opt.server_cpus.empty()) {
		// The CPUs this process may use (taskset's), less the server's.
		cpu_set_t allowed;
		CPU_ZERO(&allowed);
		sched_getaffinity(0, sizeof(allowed), &allowed);
		std::vector<int> others;
		for (int c = 0; c < CPU_SETSIZE; ++c) {
			if (CPU_ISSET(c, &allowed) && std::find(opt.server_cpus.begin(), opt.server_cpus.end(), c) == opt.server_cpus.end()) {
				others.push_back(c);
			}
		}
		if (!others.empty()) set_affinity(others);
	}

	Msg m;
	if (!recv_msg(ctl, m, 120000) || m.type != MSG_READY) return 1;

	auto fail = [ctl](const char* what) {
		fprintf(stderr, "miners: %s\n", what);
		Msg f;
		f.type = MSG_FAILED;
		send_msg(ctl, f);
		return 1;
	};

	Probe probe;
	if (!probe.start(port)) return fail("probe login failed");

	const uint32_t n = opt.connections;
	std::vector<Conn> conns(n);
	const int ep = epoll_create1(0);
	{
		epoll_event ev{};
		ev.events = EPOLLIN;
		ev.data.u64 = CTL_TAG;
		epoll_ctl(ep, EPOLL_CTL_ADD, ctl, &ev);
	}

	sockaddr_in dst{};
	dst.sin_family = AF_INET;
	dst.sin_port = htons(static_cast<uint16_t>(port));
	dst.sin_addr.s_addr = htonl(0x7F000001);

	const std::string login = "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"load+9999\",\"pass\":\"x\",\"agent\":\"quorix-load/1.0\",\"algo\":[\"rx/0\"]}}\n";

	// At most this many connections between connect and login reply: the server's listen backlog is 128.
	constexpr uint32_t IN_FLIGHT = 64;
	uint32_t next_conn = 0, in_flight = 0, logged_in = 0, failed = 0;

	auto open_next = [&]() -> bool {
		Conn& c = conns[next_conn];
		c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		if (c.fd < 0) return false;
		const int one = 1;
		setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
		setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		sockaddr_in src{};
		src.sin_family = AF_INET;
		src.sin_addr.s_addr = htonl(0x7F000002 + next_conn % opt.addresses);
		if (bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return false;
		const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
		if (r != 0 && errno != EINPROGRESS) return false;
		epoll_event ev{};
		ev.events = EPOLLOUT;
		ev.data.u64 = next_conn;
		epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
		c.state = 1;
		++next_conn;
		++in_flight;
		return true;
	};

	// Job counting: every miner gets one job per template.
	uint64_t jobs_received = 0;
	int64_t last_job_ns = 0;
	bool lost = false;

	auto on_line = [&](Conn& c, const char* line, size_t len) {
		if (c.state == 2) {
			c.job_id = json_text_after(line, len, "\"job_id\":\"");
			if (c.job_id.empty()) {
				c.state = 4;
				++failed;
			}
			else {
				c.state = 3;
				++logged_in;
			}
			--in_flight;
			return;
		}
		std::string id = json_text_after(line, len, "\"job_id\":\"");
		if (!id.empty()) {
			c.job_id = std::move(id);
			++jobs_received;
			last_job_ns = now_ns();
		}
	};

	static char buf[65536];
	auto on_readable = [&](Conn& c) {
		for (;;) {
			const ssize_t r = read(c.fd, buf, sizeof(buf));
			if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
				epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
				lost = true;
				if (c.state == 2) {
					--in_flight;
					++failed;
				}
				c.state = 4;
				return;
			}
			if (r < 0) return;
			size_t start = 0;
			for (size_t i = 0; i < static_cast<size_t>(r); ++i) {
				if (buf[i] != '\n') continue;
				if (c.partial.empty()) {
					on_line(c, buf + start, i - start);
				}
				else {
					c.partial.append(buf + start, i - start);
					on_line(c, c.partial.data(), c.partial.size());
					c.partial.clear();
				}
				start = i + 1;
			}
			c.partial.append(buf + start, static_cast<size_t>(r) - start);
			if (static_cast<size_t>(r) < sizeof(buf)) return;
		}
	};

	// Logins.
	const int64_t login_start = now_ns();
	epoll_event evs[1024];
	while (logged_in + failed < n) {
		while (next_conn < n && in_flight < IN_FLIGHT) {
			if (!open_next()) return fail("socket/bind/connect failed (descriptor limit?)");
		}
		const int got = epoll_wait(ep, evs, 1024, 100);
		for (int k = 0; k < got; ++k) {
			if (evs[k].data.u64 == CTL_TAG) return fail("unexpected control message during logins");
			Conn& c = conns[evs[k].data.u64];
			if (c.state == 1) {
				int err = 0;
				socklen_t l = sizeof(err);
				getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &l);
				if (err || !test::raw_send(c.fd, login)) {
					epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
					c.state = 4;
					++failed;
					--in_flight;
					continue;
				}
				c.state = 2;
				epoll_event ev{};
				ev.events = EPOLLIN;
				ev.data.u64 = evs[k].data.u64;
				epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
			}
			else if (c.state >= 2 && c.state <= 3) {
				on_readable(c);
			}
		}
		if (now_ns() - login_start > 300LL * 1000000000) return fail("logins took over 5 minutes");
	}
	const int64_t login_end = now_ns();
	{
		// The probe on an idle server, for comparison.
		const timespec idle{ 0, 300000000 };
		nanosleep(&idle, nullptr);
		std::vector<double> base = probe.latencies_ms(login_end + 50000000, now_ns());
		Msg r;
		r.v[0] = percentile(base, 0.50);
		r.v[1] = percentile(base, 0.99);
		r.v[2] = static_cast<double>(base.size());
		r.type = MSG_LOGGED_IN;
		r.count = logged_in;
		r.errors = failed;
		r.t0 = login_start;
		r.t1 = login_end;
		send_msg(ctl, r);
	}
	if (failed) return 1;

	// Fan-outs: the server announces each on_block with its start time; the answer goes when every miner has
	// the template's job.
	bool have_fanout = false;
	Msg fanout;
	uint64_t jobs_expected = 0;
	std::vector<double> all_window;
	double r_sending_max = 0.0;
	for (;;) {
		const int got = epoll_wait(ep, evs, 1024, 100);
		for (int k = 0; k < got; ++k) {
			if (evs[k].data.u64 != CTL_TAG) {
				on_readable(conns[evs[k].data.u64]);
				continue;
			}
			Msg c;
			if (recv(ctl, &c, sizeof(c), 0) != static_cast<ssize_t>(sizeof(c))) return 1;
			if (c.type == MSG_FANOUT) {
				fanout = c;
				have_fanout = true;
				jobs_expected = static_cast<uint64_t>(n) * (c.index + 1);
			}
			else if (c.type == MSG_SUBMIT) {
				epoll_ctl(ep, EPOLL_CTL_DEL, ctl, nullptr);
				std::vector<int> fds;
				std::vector<std::string> ids;
				for (Conn& x : conns) {
					epoll_ctl(ep, EPOLL_CTL_DEL, x.fd, nullptr);
					fds.push_back(x.fd);
					ids.push_back(x.job_id);
				}
				const int64_t s0 = now_ns();
				const SubmitResult sr = run_submit_load(fds, ids, 3000, c.t0);
				const int64_t s1 = now_ns();
				std::vector<double> during = probe.latencies_ms(s0, s1);
				std::vector<double> win = all_window;
				Msg r;
				r.type = MSG_SUBMIT_DONE;
				r.count = sr.sent;
				r.errors = sr.errors + (sr.sent - std::min(sr.sent, sr.replies));
				r.v[0] = sr.p50_us;
				r.v[1] = sr.p99_us;
				r.v[2] = sr.max_us;
				r.v[3] = percentile(during, 0.99);
				r.v[4] = during.empty() ? 0.0 : during.back();
				r.v[5] = percentile(win, 0.50);
				r.v[6] = percentile(win, 0.99);
				r.v[7] = static_cast<double>(win.size());
				send_msg(ctl, r);
				Msg q;
				recv_msg(ctl, q, 60000);
				probe.stop();
				for (Conn& x : conns) close(x.fd);
				close(ep);
				return 0;
			}
			else {
				probe.stop();
				for (Conn& x : conns) close(x.fd);
				close(ep);
				return 0;
			}
		}
		if (lost) return fail("a miner lost its connection");
		if (have_fanout && jobs_received >= jobs_expected) {
			have_fanout = false;
			// The probe's request in flight at the last job has its answer within a few milliseconds.
			const timespec settle{ 0, 20000000 };
			nanosleep(&settle, nullptr);
			std::vector<double> win = probe.latencies_ms(fanout.t0, last_job_ns);
			all_window.insert(all_window.end(), win.begin(), win.end());
			// Requests sent after on_block returned: the stalls of the sending alone, without the blob building.
			std::vector<double> sending = probe.latencies_ms(fanout.t1, last_job_ns);
			if (getenv("PROBE_DEBUG")) {
				std::lock_guard<std::mutex> lock(probe.m_lock);
				for (const Probe::Sample& x : probe.m_samples) {
					if (x.sent + x.latency >= fanout.t0 && x.sent <= last_job_ns && x.latency > 2000000) {
						fprintf(stderr, "tpl %u: probe sent at +%.2f ms (on_block took %.2f, last job +%.2f) waited %.2f ms\n", fanout.index,
							(x.sent - fanout.t0) / 1e6, (fanout.t1 - fanout.t0) / 1e6, (last_job_ns - fanout.t0) / 1e6, x.latency / 1e6);
					}
				}
			}
			std::sort(sending.begin(), sending.end());
			r_sending_max = sending.empty() ? 0.0 : sending.back();
			Msg r;
			r.type = MSG_FANOUT_DONE;
			r.index = fanout.index;
			r.t1 = last_job_ns;
			r.count = win.size();
			r.errors = probe.failures();
			std::sort(win.begin(), win.end());
			r.v[0] = win.empty() ? 0.0 : win.back();
			r.v[1] = r_sending_max;
			send_msg(ctl, r);
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Server side

int run_server(int ctl, int port, pid_t miners, const Options& opt)
{
	if (!opt.server_cpus.empty() && !set_affinity(opt.server_cpus)) {
		fprintf(stderr, "could not pin the server to the given CPUs\n");
	}

	uint64_t rss_start, hwm;
	read_rss(rss_start, hwm);

	BenchRig rig(1000000000000ULL, nullptr, port);
	// The peak from here on: building the test chain above has its own.
	if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
		fputs("5", f);
		fclose(f);
	}
	uint64_t rss_server, rss_logged_in, rss_fanouts, rss_submits;
	read_rss(rss_server, hwm);

	Msg m;
	m.type = MSG_READY;
	send_msg(ctl, m);
	if (!recv_msg(ctl, m, 360000) || m.type != MSG_LOGGED_IN) {
		fprintf(stderr, "logins failed\n");
		return 1;
	}
	const double login_s = static_cast<double>(m.t1 - m.t0) / 1e9;
	printf("logged in: %" PRIu64 " miners from %u addresses in %.2f s (%u connections on the server)\n", m.count, opt.addresses,
		login_s, rig.server->num_connections());
	read_rss(rss_logged_in, hwm);
	printf("probe on the idle server: p50 %.3f ms, p99 %.3f ms (%.0f replies)\n", m.v[0], m.v[1], m.v[2]);

	std::vector<double> fanout_ms, blobs_ms, stall_ms, send_stall_ms, cpu_ms;
	printf("\n%-4s %10s %10s %10s %10s %14s %8s\n", "tpl", "blobs_ms", "lastjob_ms", "cpu_ms", "stall_ms", "send_stall_ms", "probes");
	for (uint32_t k = 0; k < opt.templates; ++k) {
		rig.next_template(static_cast<uint8_t>(10 + k));
		const timespec gap{ 0, 100000000 };
		nanosleep(&gap, nullptr);

		const int64_t c0 = cpu_ns();
		const int64_t t0 = now_ns();
		rig.server->on_block(rig.tpl);
		const int64_t t1 = now_ns();
		Msg f;
		f.type = MSG_FANOUT;
		f.index = k;
		f.t0 = t0;
		f.t1 = t1;
		send_msg(ctl, f);
		Msg d;
		if (!recv_msg(ctl, d, 60000) || d.type != MSG_FANOUT_DONE || d.index != k) {
			fprintf(stderr, "template %u: not every miner got its job within 60 s\n", k);
			return 1;
		}
		const int64_t c1 = cpu_ns();
		fanout_ms.push_back(static_cast<double>(d.t1 - t0) / 1e6);
		blobs_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
		stall_ms.push_back(d.v[0]);
		send_stall_ms.push_back(d.v[1]);
		// Includes the 20 ms the miners' side waits before it answers (the server is idle then).
		cpu_ms.push_back(static_cast<double>(c1 - c0) / 1e6);
		printf("%-4u %10.1f %10.1f %10.1f %10.2f %14.2f %8" PRIu64 "\n", k, blobs_ms.back(), fanout_ms.back(), cpu_ms.back(), stall_ms.back(),
			send_stall_ms.back(), d.count);
	}
	read_rss(rss_fanouts, hwm);

	auto row = [](const char* name, std::vector<double> v) {
		const double p50 = percentile(v, 0.50);
		const double p99 = percentile(v, 0.99);
		printf("%-42s %10.2f %10.2f %10.2f\n", name, p50, p99, v.back());
	};
	printf("\n%-42s %10s %10s %10s\n", "over templates (ms)", "p50", "p99", "max");
	row("on_block -> last job received", fanout_ms);
	row("on_block call (blobs built)", blobs_ms);
	row("server CPU per template", cpu_ms);
	row("longest probe stall in a fan-out", stall_ms);
	row("  the same, after on_block returned", send_stall_ms);

	Msg s;
	s.type = MSG_SUBMIT;
	s.t0 = opt.submit_seconds * 1000;
	if (opt.submit_seconds > 0) {
		send_msg(ctl, s);
		Msg r;
		if (!recv_msg(ctl, r, static_cast<int>(opt.submit_seconds * 1000 + 120000)) || r.type != MSG_SUBMIT_DONE) {
			fprintf(stderr, "submit run failed\n");
			return 1;
		}
		printf("%-42s %10.2f %10.2f %10s  (%.0f replies)\n", "probe reply in all fan-outs", r.v[5], r.v[6], "", r.v[7]);
		printf("\nsubmits: %" PRIu64 " shares in %" PRId64 " s (%.0f/s, one per miner every 3 s), %" PRIu64 " errors\n", r.count,
			opt.submit_seconds, static_cast<double>(r.count) / static_cast<double>(opt.submit_seconds), r.errors);
		printf("%-42s %10.2f %10.2f %10.2f\n", "submit -> reply (ms)", r.v[0] / 1000, r.v[1] / 1000, r.v[2] / 1000);
		printf("%-42s %10s %10.2f %10.2f\n", "probe reply during submits (ms)", "", r.v[3], r.v[4]);
	}
	read_rss(rss_submits, hwm);

	printf("\nserver RSS (MiB): start %.1f, server up %.1f, %u logged in %.1f, after fan-outs %.1f, after submits %.1f, peak %.1f\n",
		rss_start / 1024.0, rss_server / 1024.0, opt.connections, rss_logged_in / 1024.0, rss_fanouts / 1024.0, rss_submits / 1024.0,
		hwm / 1024.0);
	printf("per connection: %.1f KiB\n", static_cast<double>(rss_logged_in - rss_server) / opt.connections);

	Msg q;
	q.type = MSG_QUIT;
	send_msg(ctl, q);
	int status = 0;
	waitpid(miners, &status, 0);
	const int64_t gone = now_ns();
	while (rig.server->num_connections() > 0 && now_ns() - gone < 30LL * 1000000000) {
		const timespec tick{ 0, 1000000 };
		nanosleep(&tick, nullptr);
	}
	const int64_t closed = now_ns();
	const uint32_t left = rig.server->num_connections();
	rig.server.reset();
	printf("all miners gone: connections closed on the server in %.1f ms (%u left), server shut down in %.1f ms\n",
		static_cast<double>(closed - gone) / 1e6, left, static_cast<double>(now_ns() - closed) / 1e6);
	return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
	Options opt;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string a = argv[i];
		if (a == "--connections") opt.connections = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
		else if (a == "--templates") opt.templates = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
		else if (a == "--addresses") opt.addresses = std::max(1u, static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10)));
		else if (a == "--submit-seconds") opt.submit_seconds = strtoll(argv[i + 1], nullptr, 10);
		else if (a == "--server-cpus") opt.server_cpus = parse_cpu_list(argv[i + 1]);
		else {
			fprintf(stderr, "unknown option %s\n", argv[i]);
			return 2;
		}
	}
	if (opt.connections == 0 || opt.templates == 0 || opt.addresses > 250) {
		fprintf(stderr, "need --connections >= 1, --templates >= 1, --addresses <= 250\n");
		return 2;
	}

	raise_fd_limit();
	rlimit r;
	getrlimit(RLIMIT_NOFILE, &r);
	if (r.rlim_cur < opt.connections + 100) {
		fprintf(stderr, "descriptor limit %llu is too low for %u connections\n", static_cast<unsigned long long>(r.rlim_cur), opt.connections);
		return 1;
	}

	const int port = test::free_port();
	int ctl[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ctl) != 0) {
		perror("socketpair");
		return 1;
	}

	// Fork before any thread exists.
	const pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return 1;
	}
	if (pid == 0) {
		close(ctl[0]);
		_exit(run_miners(ctl[1], port, opt));
	}
	close(ctl[1]);

	printf("Stratum load: %u miners, %u templates, %u hardware threads, server CPUs %s\n", opt.connections, opt.templates,
		std::thread::hardware_concurrency(), opt.server_cpus.empty() ? "all" : "pinned");
	fflush(stdout);
	const int rc = run_server(ctl[0], port, pid, opt);
	if (rc != 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	return rc;
}

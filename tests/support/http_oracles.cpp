/*
 * Gives tests an outside view of a node: raw HTTP replies, the DOM a real browser builds, and
 * metrics as Prometheus's own parser reads them. HTTP replies are read from a bare socket, head
 * and body under one deadline. The browser and the parser run as child processes through
 * run_command, which feeds their input, collects both outputs and kills them when time is up. The
 * dumped DOM is then searched as plain text, by element id. Failures come back as values (a zero
 * status, an empty string, false with a reason), so callers have to look at them.
 */
#include "support/http_oracles.h"

#include "support/tcp_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace quorix {
namespace test {

std::string HttpReply::header(const std::string& name) const
{
	std::istringstream in(head);
	for (std::string line; std::getline(in, line);) {
		const size_t colon = line.find(':');
		// The status line is part of head too; "HTTP/1.1 200 OK" has no colon and is passed over
		// here.
		if (colon == std::string::npos) continue;
		std::string n = line.substr(0, colon);
		// The sizes are compared first because std::equal reads as many characters of name as n
		// has.
		if (n.size() != name.size() || !std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); })) {
			continue;
		}
		// getline cuts at the line feed only, so the carriage return is still there: " 12\r"
		// becomes "12".
		std::string v = line.substr(colon + 1);
		while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
		while (!v.empty() && v.front() == ' ') v.erase(0, 1);
		return v;
	}
	return std::string();
}

HttpReply read_http_reply(int fd, bool head_request, int timeout_ms)
{
	HttpReply r;
	std::string data;
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	size_t head_end = std::string::npos;
	while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
		const uint64_t now = wall_ms();
		if (now >= deadline) return r;
		// One byte at a time, so nothing after the blank line is taken from the socket and the
		// body read below starts exactly at the body.
		const std::string c = raw_recv(fd, 1, static_cast<int>(deadline - now));
		if (c.empty()) {
			r.closed = true;
			return r;
		}
		data += c;
	}
	r.head = data.substr(0, head_end + 2);
	if (r.head.compare(0, 9, "HTTP/1.1 ") == 0) {
		r.status = atoi(r.head.c_str() + 9);
	}
	const std::string length = r.header("Content-Length");
	// A HEAD reply may state a length without sending a body; waiting for those bytes would only
	// use up the deadline.
	const size_t n = (head_request || length.empty()) ? 0 : static_cast<size_t>(strtoull(length.c_str(), nullptr, 10));
	const uint64_t now = wall_ms();
	// The body gets what the head left of the deadline: 9700 of 10000 ms if the head took 300. The
	// subtraction is unsigned, hence the check before it.
	r.body = (n > 0) ? raw_recv(fd, n, static_cast<int>((deadline > now) ? (deadline - now) : 1)) : std::string();
	return r;
}

HttpReply http_get(int port, const std::string& path, int timeout_ms)
{
	HttpReply r;
	const int fd = raw_connect("127.0.0.1", port);
	if (fd < 0) return r;
	if (raw_send(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
		r = read_http_reply(fd, false, timeout_ms);
		// Overwrites what read_http_reply put in closed: the request asked for the connection to
		// end, and this is where that is observed.
		r.closed = raw_wait_closed(fd, 2000);
	}
	raw_close(fd);
	return r;
}

bool run_command(const std::vector<std::string>& argv, const std::string& stdin_text, std::string& out, std::string& err, int timeout_s)
{
	out.clear();
	err.clear();
	int in_pipe[2], out_pipe[2], err_pipe[2];
	// Close-on-exec keeps the pipe ends out of the new program, except the copies dup2 makes on 0,
	// 1 and 2. If the child kept its own copy of the input's write end, it would never see the end
	// of its input.
	if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) return false;
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(in_pipe[0], 0);
		dup2(out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		// A process group of its own: a browser's helpers go with it.
		setpgid(0, 0);
		std::vector<char*> args;
		for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		// Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
		// inherited from the parent, and the 127 makes run_command return false.
		_exit(127);
	}
	// The parent must drop the child's ends: while it held a write end of the output pipes, read
	// would never report their end.
	close(in_pipe[0]);
	close(out_pipe[1]);
	close(err_pipe[1]);
	if (pid < 0) {
		close(in_pipe[1]);
		close(out_pipe[0]);
		close(err_pipe[0]);
		return false;
	}

	// The input is written as the output is read, so neither side can block the other.
	size_t written = 0;
	int in_fd = in_pipe[1];
	if (stdin_text.empty()) {
		close(in_fd);
		in_fd = -1;
	}
	else {
		// A blocking write of more than the pipe can hold would stop this loop from draining the
		// outputs, even after poll reported room.
		fcntl(in_fd, F_SETFL, O_NONBLOCK);
	}
	bool out_open = true, err_open = true;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
	bool timed_out = false;
	while (out_open || err_open) {
		const auto now = std::chrono::steady_clock::now();
		if (now >= deadline) {
			timed_out = true;
			break;
		}
		// poll ignores negative descriptors, so a finished stream stays in its slot as -1 and the
		// indexes below keep their meaning.
		pollfd p[3] = { { out_open ? out_pipe[0] : -1, POLLIN, 0 }, { err_open ? err_pipe[0] : -1, POLLIN, 0 }, { in_fd, POLLOUT, 0 } };
		const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
		// At least 1 ms: a remainder of 0.4 ms is cut to 0, and poll would return at once, over
		// and over, until the deadline.
		if (poll(p, 3, std::max(1, ms)) < 0) break;
		char buf[65536];
		for (int i = 0; i < 2; ++i) {
			// A hang-up can come without POLLIN. It still has to be read, since the read returning
			// 0 is what marks the stream as finished.
			if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
				const ssize_t k = read(p[i].fd, buf, sizeof(buf));
				if (k <= 0) {
					(i == 0 ? out_open : err_open) = false;
				}
				else {
					(i == 0 ? out : err).append(buf, static_cast<size_t>(k));
				}
			}
		}
		if ((in_fd >= 0) && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
			const ssize_t k = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
			if (k > 0) written += static_cast<size_t>(k);
			if ((k < 0) || (written == stdin_text.size())) {
				close(in_fd);
				in_fd = -1;
			}
		}
	}
	// Still open when the outputs ended before all the input was taken.
	if (in_fd >= 0) close(in_fd);
	close(out_pipe[0]);
	close(err_pipe[0]);
	if (timed_out) {
		// The negative PID addresses the whole group; the second call reaches the child itself if
		// it had not yet made its group. Both come before waitpid, which would otherwise wait for
		// a process that is still running.
		kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	if (timed_out) {
		err += "\n(killed after " + std::to_string(timeout_s) + " s)";
		return false;
	}
	// A child ended by a signal has no exit status, so it counts as a failure as well.
	return WIFEXITED(status) && (WEXITSTATUS(status) == 0);
}

std::string chromium_binary()
{
	for (const char* path : { "/usr/bin/chromium-headless-shell", "/usr/bin/chromium" }) {
		if (access(path, X_OK) == 0) return path;
	}
	return std::string();
}

namespace {

std::vector<std::string> chromium_args(const std::string& binary, const std::string& dir)
{
	return { binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
		"--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + dir + "/chromium-profile" };
}

} // namespace

bool chromium_dump_dom(const std::string& url, const std::string& dir, std::string& dom, std::string& why)
{
	const std::string binary = chromium_binary();
	if (binary.empty()) {
		why = "no headless Chromium installed (scripts/setup.sh installs chromium-headless-shell)";
		return false;
	}
	std::vector<std::string> args = chromium_args(binary, dir);
	// The page's script runs before the dump; virtual time lets its timers and requests settle first.
	args.push_back("--virtual-time-budget=5000");
	args.push_back("--dump-dom");
	args.push_back(url);
	std::string err;
	if (!run_command(args, std::string(), dom, err, 120)) {
		why = "chromium failed: " + err.substr(0, 4000);
		return false;
	}
	return true;
}

bool parse_prometheus_text(const std::string& text, std::map<std::string, double>& samples, std::map<std::string, std::string>& types, std::string& why)
{
	// Prints one line per family ("T name type") and per sample ("S name{labels} value"). Line
	// feeds in label values are escaped so that a sample stays on one line, and %r writes a float
	// with enough digits for strtod to restore it.
	static const char* const script =
		"import sys\n"
		"try:\n"
		"    from prometheus_client.parser import text_string_to_metric_families\n"
		"except ImportError:\n"
		"    print('python3-prometheus-client is not installed (scripts/setup.sh installs it)', file=sys.stderr)\n"
		"    sys.exit(3)\n"
		"for f in text_string_to_metric_families(sys.stdin.read()):\n"
		"    print('T %s %s' % (f.name, f.type))\n"
		"    for s in f.samples:\n"
		"        labels = ','.join('%s=\"%s\"' % (k, s.labels[k].replace('\\n', '\\\\n')) for k in sorted(s.labels))\n"
		"        print('S %s%s %r' % (s.name, '{' + labels + '}' if labels else '', s.value))\n";
	std::string out, err;
	if (!run_command({ "/usr/bin/python3", "-c", script }, text, out, err, 60)) {
		why = "the Prometheus text parser refused the metrics: " + err.substr(0, 4000);
		return false;
	}
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);) {
		if (line.compare(0, 2, "T ") == 0) {
			const size_t sp = line.find(' ', 2);
			types[line.substr(2, sp - 2)] = line.substr(sp + 1);
		}
		else if (line.compare(0, 2, "S ") == 0) {
			// The last space, because label values may hold spaces: S a{b="x y"} 1.0 gives the key
			// a{b="x y"} and the value 1.
			const size_t sp = line.rfind(' ');
			samples[line.substr(2, sp - 2)] = strtod(line.c_str() + sp + 1, nullptr);
		}
	}
	return true;
}

namespace {

// Where the element with this id starts (its "<"), or npos.
size_t element_start(const std::string& dom, const std::string& id)
{
	const size_t at = dom.find("id=\"" + id + "\"");
	return (at == std::string::npos) ? at : dom.rfind('<', at);
}

std::string decode_entities(std::string s)
{
	// "&amp;" comes last, so "&amp;lt;" ends as the text "&lt;" and is not decoded a second time
	// into "<".
	const std::pair<const char*, const char*> entities[] = { { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&#39;", "'" }, { "&nbsp;", " " }, { "&amp;", "&" } };
	for (const auto& e : entities) {
		for (size_t p = s.find(e.first); p != std::string::npos; p = s.find(e.first, p + 1)) {
			s.replace(p, strlen(e.first), e.second);
		}
	}
	return s;
}

} // namespace

std::string element_text(const std::string& dom, const std::string& id)
{
	const size_t start = element_start(dom, id);
	if (start == std::string::npos) return std::string();
	const size_t name_end = dom.find_first_of(" >", start + 1);
	const std::string name = dom.substr(start + 1, name_end - start - 1);
	const size_t open_end = dom.find('>', start);
	// The element ends at its own closing tag; nested elements of the same name are counted.
	size_t depth = 1, p = open_end + 1, end = std::string::npos;
	// For <div id="a">x<div>y</div>z</div> the depth goes 1, 2, 1, 0, and end is left at the
	// second closing tag.
	while (depth > 0) {
		const size_t next_open = dom.find("<" + name, p);
		const size_t next_close = dom.find("</" + name + ">", p);
		if (next_close == std::string::npos) break;
		if ((next_open != std::string::npos) && (next_open < next_close)) {
			++depth;
			p = next_open + 1;
		}
		else {
			--depth;
			end = next_close;
			p = next_close + 1;
		}
	}
	if (end == std::string::npos) return std::string();
	std::string inner = dom.substr(open_end + 1, end - open_end - 1);
	std::string text;
	bool in_tag = false;
	// Each tag leaves a space, so the texts of neighbouring cells do not run together. Entities
	// are decoded afterwards, or a decoded "<" would be taken for the start of a tag.
	for (char c : inner) {
		if (c == '<') in_tag = true;
		else if (c == '>') { in_tag = false; text += ' '; }
		else if (!in_tag) text += c;
	}
	return decode_entities(text);
}

std::string element_attribute(const std::string& dom, const std::string& id, const std::string& attribute)
{
	const size_t start = element_start(dom, id);
	if (start == std::string::npos) return std::string();
	const size_t open_end = dom.find('>', start);
	const std::string tag = dom.substr(start, open_end - start);
	const size_t at = tag.find(" " + attribute + "=\"");
	if (at == std::string::npos) return std::string();
	// The 3 stands for the space, the equals sign and the opening quote around the name. The
	// leading space keeps "href" from matching inside "data-href".
	const size_t v = at + attribute.size() + 3;
	return decode_entities(tag.substr(v, tag.find('"', v) - v));
}

std::string status_value(const std::vector<std::string>& lines, const std::string& label)
{
	for (const std::string& l : lines) {
		const size_t at = l.find(label);
		if (at == std::string::npos) continue;
		// Skips the padding, one "=" and one space: with the label "Peers", "Peers   = 12" gives
		// "12".
		size_t v = at + label.size();
		while ((v < l.size()) && (l[v] == ' ')) ++v;
		if ((v < l.size()) && (l[v] == '=')) ++v;
		if ((v < l.size()) && (l[v] == ' ')) ++v;
		return l.substr(v);
	}
	// Not empty, so a failed comparison names the label that was missing.
	return "(no " + label + " line)";
}

} // namespace test
} // namespace quorix

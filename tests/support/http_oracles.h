// What the HTTP suites check the node's status page and metrics with: a plain HTTP/1.1 client on a loopback
// socket, a real headless Chromium (Debian's chromium-headless-shell or chromium, installed by scripts/setup.sh)
// and Python's prometheus_client text parser (Debian's python3-prometheus-client). The oracles are outside
// programs, started by PID with a deadline and a folder of their own.
#pragma once

#include "log.h"

#include <map>
#include <string>
#include <vector>

namespace quorix {
namespace test {

struct HttpReply
{
	// 0 when no status line came.
	int status = 0;
	std::string head;
	std::string body;
	// The connection ended after the reply (or no reply came).
	bool closed = false;

	// A header's value (the first one, name compared without case), or "".
	std::string header(const std::string& name) const;
};

// Reads one reply on an open connection: head, then Content-Length bytes of body (none for a HEAD request).
HttpReply read_http_reply(int fd, bool head_request = false, int timeout_ms = 10000);
// One request on a new connection to 127.0.0.1:port ("GET /path HTTP/1.1" with Host and Connection: close).
HttpReply http_get(int port, const std::string& path, int timeout_ms = 10000);

// Runs argv[0] (a path, or a name looked up in PATH) with stdin_text on its standard input; out gets its standard
// output, err its standard error. False when it could not start, did not end within timeout_s (it is killed by its
// PID then) or exited with a status other than 0.
bool run_command(const std::vector<std::string>& argv, const std::string& stdin_text, std::string& out, std::string& err, int timeout_s);

// The headless browser to use, or "" when none is installed.
std::string chromium_binary();
// Loads url in a fresh profile under dir and gives the DOM after the page's scripts ran. False (with why) when the
// browser is missing or fails.
bool chromium_dump_dom(const std::string& url, const std::string& dir, std::string& dom, std::string& why);

// Parses Prometheus text exposition with prometheus_client's own parser: every sample as "name{a="x",b="y"}"
// (labels sorted by name) to its value, and every family's type by name. False (with why) when the parser refuses
// the text or is missing.
bool parse_prometheus_text(const std::string& text, std::map<std::string, double>& samples, std::map<std::string, std::string>& types, std::string& why);

// The text of the element with this id in a DOM dump (markup inside removed, entities of text decoded), or "".
std::string element_text(const std::string& dom, const std::string& id);
// The value of an attribute of the element with this id, or "".
std::string element_attribute(const std::string& dom, const std::string& id, const std::string& attribute);

// The figures the console's `status` logs, for comparing the page and the metrics with.
// The text after "label = " on the first log line that has it (up to the line's end).
std::string status_value(const std::vector<std::string>& lines, const std::string& label);
// A value as the log writes it (the page and the metrics show figures in the same form).
template<typename T>
std::string logged(const T& v)
{
	char buf[128] = {};
	log::Stream s(buf);
	s << v;
	return std::string(buf, static_cast<size_t>(s.m_pos));
}

} // namespace test
} // namespace quorix

// What the node serves over --http-api, read-only: the status page ("/" with its script and style), the figures the
// page draws ("/status.json"), the data-API documents as they are now ("/api/..."), and Prometheus metrics
// ("/metrics", text exposition format 0.0.4). Every figure is one the console's status report, the workers table or
// the data API already gives; nothing here changes the node.
//
// The node keeps the page's chart samples (one a minute, 24 hours) in memory and in "status_history" in the data
// folder. Everything runs on the HTTP server's own loop thread; the node's figures are read under their own locks,
// as the console's status command reads them.
#pragma once

#include "http_server.h"
#include "status_history.h"
#include "stratum_server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {

class quorix;

// The pieces of the served documents that need nothing but their inputs (tests and the fuzzer use them too).
namespace http_content {

// A JSON string literal (quotes included). Besides what JSON requires, "<", ">" and "&" are escaped, so the text
// can never close an HTML element it is placed in.
std::string json_string(const std::string& s);

// Prometheus text exposition format 0.0.4: HELP and TYPE lines once per family, then its samples.
class MetricsWriter
{
public:
	enum class Type { Counter, Gauge };

	// Starts a family; name must match [a-zA-Z_:][a-zA-Z0-9_:]* (false, and nothing written, when it does not).
	bool family(const char* name, Type type, const char* help);
	// One sample of the current family; labels are name/value pairs (values escaped as the format asks).
	void sample(double value, const std::vector<std::pair<std::string, std::string>>& labels = {});
	void sample_u64(uint64_t value, const std::vector<std::pair<std::string, std::string>>& labels = {});

	const std::string& text() const { return m_text; }

	static bool valid_name(const char* name);
	static std::string escape_label_value(const std::string& v);
	static std::string escape_help(const std::string& v);
	// A sample value as the format writes it: integers exactly, NaN and infinities by name.
	static std::string format_value(double v);

private:
	std::string series(const std::vector<std::pair<std::string, std::string>>& labels) const;

	std::string m_text;
	std::string m_family;
};

// The page, its script and its style (built into the program: the page asks no other host for anything).
extern const char* const PAGE_HTML;
extern const char* const PAGE_JS;
extern const char* const PAGE_CSS;

} // namespace http_content

class NodeHttp
{
public:
	// Starts the server on the given "IP:port" list; the samples file is read from (and written to) `history_path`
	// (empty: kept in memory only). Stops the process when it cannot listen, as the other servers do (the program
	// checks the port first).
	NodeHttp(quorix* node, const std::string& listen_addresses, const std::string& history_path,
		const HTTPServer::Limits& limits = HTTPServer::Limits());
	// Stops the server and saves the samples.
	~NodeHttp();

	NodeHttp(const NodeHttp&) = delete;
	NodeHttp& operator=(const NodeHttp&) = delete;

	int port() const { return m_server ? m_server->listen_port() : -1; }
	HTTPServer* server() const { return m_server.get(); }

	// The documents as a request gets them (loop thread, or any thread while the tests hold the node still).
	std::string status_json();
	std::string metrics_text();

	// Tests: seconds between samples (60 by default); a sample taken now on the loop thread.
	static void set_sample_seconds_for_tests(uint64_t seconds);
	void sample_now();

private:
	struct Shared;

	void handle(const HttpRequest& request, HttpResponse& response);
	void on_tick();
	// This moment's figures; shares_found is the Stratum server's count (stratum: there is one).
	StatusHistory::Sample take_sample(uint32_t& shares_found, bool& stratum);

	quorix* m_node;
	std::string m_historyPath;
	// The samples and the rigs' figures: the loop thread, the Stratum loop (rigs) and the tests reach them.
	std::shared_ptr<Shared> m_shared;
	std::unique_ptr<HTTPServer> m_server;
	// The same server for the loop thread's own requests, which may come before m_server is set.
	std::atomic<HTTPServer*> m_serverSeen{ nullptr };
};

} // namespace quorix

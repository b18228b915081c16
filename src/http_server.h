// A small read-only HTTP/1.1 server on the node's TCP server base: GET and HEAD only, no request bodies, a fixed
// set of routes answered from memory by the owner's handler (nothing is ever read from disk by a request path).
//
// Bounds, each with its reason: a request head larger than MAX_HEAD is refused (memory); a head must arrive whole
// within the head time-out and an idle keep-alive connection closes after the idle time-out (slow senders hold no
// place for long); the server keeps at most `max_connections` connections and `max_per_address` from one address
// (one host cannot take them all); an address gets at most `requests_per_second` requests a second with a burst of
// `burst`, and all of them together `total_requests_per_second` (a flood of valid requests costs the node a bounded
// amount of work). An address whose request is malformed or that floods is banned for `ban_seconds` (loopback never
// is: a proxy on this machine stands for everyone behind it).
//
// The operator always gets the page: connections from this machine's loopback as seen on the socket (127.0.0.1,
// ::1; the server takes no PROXY header) have `operator_connections` of the places kept for them, a newcomer there
// that finds every place taken closes the oldest connection of another address that has not completed a request,
// and their requests are bounded by their own address's bucket only, not by the one of all addresses together.
#pragma once

#include "tcp_server.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tsl/robin_map.h>

namespace quorix {

struct HttpRequest
{
	enum class Method { Get, Head, Other };

	Method method = Method::Other;
	// The path, percent-decoded and checked (no "." or ".." segment, no encoded "/" or "\", no control
	// characters); the query string apart, undecoded.
	std::string path;
	std::string query;
	uint32_t version_minor = 1;
	// The client asked to keep the connection (HTTP/1.1 without "Connection: close").
	bool keep_alive = true;
};

class HttpRequestParser
{
public:
	// A request line and its headers together; what does not fit is refused with 431 (414 for the line alone).
	static constexpr size_t MAX_HEAD = 8192;
	static constexpr size_t MAX_REQUEST_LINE = 4096;
	static constexpr size_t MAX_HEADERS = 64;

	enum class Result { Incomplete, Complete, Error };

	// Looks at the bytes received so far. Complete: `request` is filled and `consumed` is the head's length (a
	// request has no body here). Error: `status` is the answer to give (400, 413, 414, 431, 501 or 505) before
	// closing the connection. Lines may end in CRLF or a bare LF.
	static Result parse(const char* data, size_t size, HttpRequest& request, size_t& consumed, int& status);

	// Percent-decodes and checks an origin-form path; false for anything the server will not look up.
	static bool decode_path(const char* data, size_t size, std::string& path);
};

struct HttpResponse
{
	int status = 200;
	std::string content_type = "text/plain; charset=utf-8";
	std::string body;
	// Extra header lines, each ending in CRLF.
	std::string headers;
	// An HTML page gets the strict content security policy.
	bool page = false;
};

// The reason phrase of a status code the server uses.
const char* http_reason(int status);

// Date in the IMF-fixdate form of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(int64_t unix_seconds);

struct HttpLimits
{
	uint32_t max_connections = 32;
	uint32_t max_per_address = 8;
	// Places of max_connections that other addresses never take: the operator's (loopback as seen on the socket).
	uint32_t operator_connections = 4;
	uint64_t head_timeout_ms = 10000;
	uint64_t idle_timeout_ms = 30000;
	uint32_t requests_per_second = 10;
	uint32_t burst = 40;
	// All addresses but the operator's together: every answer costs the node a look at its side chain, so a flood
	// from many addresses is bounded too (503 past it; the page comes back when the flood ends). The operator's
	// requests are bounded by its own address's bucket alone, so a flood never takes the page from it.
	uint32_t total_requests_per_second = 50;
	uint32_t total_burst = 100;
	uint64_t ban_seconds = 60;
	uint64_t max_write_queue = 1024 * 1024;
	uint64_t tick_ms = 250;
};

class HTTPServer : public TCPServer
{
public:
	using Limits = HttpLimits;

	// Runs on the server's loop thread for every well-formed GET or HEAD request.
	using Handler = std::function<void(const HttpRequest& request, HttpResponse& response)>;

	// Runs on the loop thread at every tick of the server's timer (Limits::tick_ms).
	using TickHook = std::function<void()>;

	// Listens on the list (every entry on one port) and starts the loop; a list that cannot be used stops the
	// process, as for the other servers (the program checks the port before).
	HTTPServer(const std::string& listen_addresses, Handler handler, const Limits& limits = Limits(), TickHook tick = TickHook());
	~HTTPServer() override;

	static constexpr const char* log_category() { return "HTTPServer "; }
	const char* get_log_category() const override { return log_category(); }

	int listen_port() const { return m_listenPort; }
	const Limits& limits() const { return m_limits; }

	// Runs f on the loop thread (any thread may call; nothing happens once the server stops).
	bool call_on_loop(std::function<void()>&& f);

	// Responses sent, requests refused for malformed heads, for the rate and for the connection bounds (loop
	// counters, read from any thread).
	uint64_t responses_sent() const { return m_responses.load(); }
	uint64_t refused_malformed() const { return m_refusedMalformed.load(); }
	uint64_t refused_rate() const { return m_refusedRate.load(); }
	uint64_t refused_connections() const { return m_refusedConnections.load(); }
	uint64_t refused_busy() const { return m_refusedBusy.load(); }
	// Connections closed to make room for the operator.
	uint64_t displaced() const { return m_displaced.load(); }
	// Addresses in the rate table now (any thread).
	size_t address_table_size() const { return m_addressTableSize.load(); }

	static constexpr uint32_t READ_BUF_SIZE = 4096;
	// The largest piece handed to one send (a longer response goes in several).
	static constexpr size_t SEND_CHUNK = 65536;

	struct HttpClient : public Client
	{
		HttpClient();
		~HttpClient() override {}

		static Client* create() { return new HttpClient(); }

		uint64_t size() const override { return sizeof(HttpClient); }
		void reset() override;
		bool on_connection_ready() override;
		bool on_read(const uint8_t* data, uint32_t size) override;

		HTTPServer* server() const { return static_cast<HTTPServer*>(m_owner); }

		uint8_t m_httpReadBuf[READ_BUF_SIZE];
		std::string m_pending;
		// Loop milliseconds by which the next thing must happen: the head's end, or the next request's start.
		uint64_t m_deadline;
		// The head being received has its first byte (the deadline is then the head's).
		bool m_inHead;
		// The answer said "close": the connection ends once the answer has left or the client has closed, and
		// nothing more it sends is read.
		bool m_closeAfterWrite;
		// Counted in the address table (undone when it leaves).
		bool m_counted;
		// From this machine's loopback as seen on the socket: the operator.
		bool m_operator;
		// A whole request head has arrived on this connection.
		bool m_completedRequest;
		raw_ip m_key;
	};

protected:
	void on_shutdown() override;

private:
	struct AddressState
	{
		uint32_t connections = 0;
		double tokens = 0.0;
		uint64_t refill_ms = 0;
	};

	// IPv4 addresses whole, IPv6 by /64: one host, as the ban list sees it.
	static raw_ip address_key(const HttpClient* client);

	bool admit(HttpClient* client);
	void release(HttpClient* client);
	// Closes the oldest connection of another address that has not completed a request; false when there is none.
	bool make_room_for_operator();
	// False when the address is over its rate (the caller answers 429).
	bool take_token(const raw_ip& key, uint64_t now_ms);
	// False when all addresses together are over theirs (the caller answers 503).
	bool take_total_token(uint64_t now_ms);
	// Handles every complete request in the buffer; false when the connection must close.
	bool process(HttpClient* client);
	// Sends a whole response; close_after: the connection ends once it is written.
	bool respond(HttpClient* client, const HttpResponse& response, bool head_only, bool close_after);
	void refuse(HttpClient* client, int status, bool ban);
	void on_tick();

	Handler m_handler;
	Limits m_limits;
	TickHook m_tickHook;
	uv_timer_t m_tickTimer;
	tsl::robin_map<raw_ip, AddressState, RawIpHasher> m_addresses;
	std::atomic<size_t> m_addressTableSize{ 0 };
	// Counted connections, the operator's and the others' (loop thread).
	uint32_t m_operatorConnections = 0;
	uint32_t m_otherConnections = 0;
	log::RateLimiter m_refusedLog;

	std::atomic<uint64_t> m_responses{ 0 };
	std::atomic<uint64_t> m_refusedMalformed{ 0 };
	std::atomic<uint64_t> m_refusedRate{ 0 };
	std::atomic<uint64_t> m_refusedConnections{ 0 };
	std::atomic<uint64_t> m_refusedBusy{ 0 };
	std::atomic<uint64_t> m_displaced{ 0 };
	// The server-wide bucket (loop thread).
	double m_totalTokens = -1.0;
	uint64_t m_totalRefillMs = 0;
};

} // namespace quorix

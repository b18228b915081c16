// The HTTP/1.1 server: request heads parsed as RFC 9112 gives them (with the leniencies it allows a server: bare LF
// line ends, empty lines before the request line), answers from the owner's handler, and the bounds on connections,
// head size, time and request rate.
#include "http_server.h"
#include "net_address.h"

#include "log.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace quorix {

static constexpr char log_category_prefix[] = "HTTPServer ";

namespace {

bool is_tchar(unsigned char c)
{
	if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
		return true;
	}
	return strchr("!#$%&'*+-.^_`|~", c) && (c != 0);
}

bool equals_nocase(const char* a, size_t n, const char* b)
{
	if (strlen(b) != n) {
		return false;
	}
	for (size_t i = 0; i < n; ++i) {
		if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) {
			return false;
		}
	}
	return true;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

// A line of the head: [begin, end) without its line end; next is where the following line starts.
struct Line
{
	const char* begin = nullptr;
	const char* end = nullptr;
	const char* next = nullptr;
};

// The next line in [p, limit), or false when its end has not arrived yet.
bool next_line(const char* p, const char* limit, Line& line)
{
	const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(limit - p)));
	if (!nl) {
		return false;
	}
	line.begin = p;
	line.end = ((nl > p) && (nl[-1] == '\r')) ? (nl - 1) : nl;
	line.next = nl + 1;
	return true;
}

// Whether a Connection header's value lists the token "close".
bool lists_close(const char* p, const char* end)
{
	while (p < end) {
		while ((p < end) && ((*p == ' ') || (*p == '\t') || (*p == ','))) ++p;
		const char* t = p;
		while ((p < end) && (*p != ',') && (*p != ' ') && (*p != '\t')) ++p;
		if (equals_nocase(t, static_cast<size_t>(p - t), "close")) {
			return true;
		}
	}
	return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Request heads

bool HttpRequestParser::decode_path(const char* data, size_t size, std::string& path)
{
	path.clear();
	if ((size == 0) || (data[0] != '/')) {
		return false;
	}
	path.reserve(size);
	for (size_t i = 0; i < size; ++i) {
		char c = data[i];
		if (c == '%') {
			if (i + 2 >= size) {
				return false;
			}
			const int hi = hex_value(data[i + 1]);
			const int lo = hex_value(data[i + 2]);
			if ((hi < 0) || (lo < 0)) {
				return false;
			}
			c = static_cast<char>(hi * 16 + lo);
			// An encoded separator would name a path the plain text does not show.
			if ((c == '/') || (c == '\\')) {
				return false;
			}
			i += 2;
		}
		else if (c == '\\') {
			return false;
		}
		const unsigned char u = static_cast<unsigned char>(c);
		if ((u < 0x20) || (u == 0x7F)) {
			return false;
		}
		path.push_back(c);
	}

	// No segment may be "." or "..": the routes are fixed, and a path that climbs is never one of them.
	size_t start = 1;
	while (start <= path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos) {
			end = path.size();
		}
		const size_t n = end - start;
		if (((n == 1) && (path[start] == '.')) || ((n == 2) && (path[start] == '.') && (path[start + 1] == '.'))) {
			return false;
		}
		start = end + 1;
	}
	return true;
}

HttpRequestParser::Result HttpRequestParser::parse(const char* data, size_t size, HttpRequest& request, size_t& consumed, int& status)
{
	consumed = 0;
	status = 0;
	const char* p = data;
	const char* const limit = data + std::min(size, MAX_HEAD);

	auto fail = [&status](int code) {
		status = code;
		return Result::Error;
	};

	// Empty lines before the request line are skipped (RFC 9112 2.2).
	Line line;
	for (;;) {
		if (!next_line(p, limit, line)) {
			if (size > MAX_HEAD) {
				return fail((static_cast<size_t>(limit - p) > MAX_REQUEST_LINE) ? 414 : 431);
			}
			return (static_cast<size_t>(limit - p) > MAX_REQUEST_LINE) ? fail(414) : Result::Incomplete;
		}
		if (line.end != line.begin) {
			break;
		}
		p = line.next;
	}
	if (static_cast<size_t>(line.end - line.begin) > MAX_REQUEST_LINE) {
		return fail(414);
	}

	// The head ends at its first empty line; until it has arrived nothing is judged but the sizes.
	const char* head_end = nullptr;
	size_t header_lines = 0;
	for (const char* q = line.next;;) {
		Line h;
		if (!next_line(q, limit, h)) {
			return (size > MAX_HEAD) ? fail(431) : Result::Incomplete;
		}
		if (h.end == h.begin) {
			head_end = h.next;
			break;
		}
		if (++header_lines > MAX_HEADERS) {
			return fail(431);
		}
		q = h.next;
	}

	// Request line: method SP request-target SP HTTP-version, single spaces.
	const char* sp1 = static_cast<const char*>(memchr(line.begin, ' ', static_cast<size_t>(line.end - line.begin)));
	if (!sp1 || (sp1 == line.begin)) {
		return fail(400);
	}
	for (const char* m = line.begin; m < sp1; ++m) {
		if (!is_tchar(static_cast<unsigned char>(*m))) {
			return fail(400);
		}
	}
	const char* target = sp1 + 1;
	const char* sp2 = static_cast<const char*>(memchr(target, ' ', static_cast<size_t>(line.end - target)));
	if (!sp2 || (sp2 == target)) {
		return fail(400);
	}
	const char* version = sp2 + 1;
	const size_t version_len = static_cast<size_t>(line.end - version);
	if ((version_len != 8) || (memcmp(version, "HTTP/", 5) != 0) || (version[5] < '0') || (version[5] > '9') ||
		(version[6] != '.') || (version[7] < '0') || (version[7] > '9')) {
		return fail(400);
	}
	// A later 1.x is answered as 1.1 (RFC 9110 2.5); another major version is not spoken here.
	if (version[5] != '1') {
		return fail(505);
	}
	request.version_minor = (version[7] == '0') ? 0 : 1;

	for (const char* t = target; t < sp2; ++t) {
		const unsigned char c = static_cast<unsigned char>(*t);
		if ((c <= 0x20) || (c >= 0x7F)) {
			return fail(400);
		}
	}

	const size_t method_len = static_cast<size_t>(sp1 - line.begin);
	if ((method_len == 3) && (memcmp(line.begin, "GET", 3) == 0)) {
		request.method = HttpRequest::Method::Get;
	}
	else if ((method_len == 4) && (memcmp(line.begin, "HEAD", 4) == 0)) {
		request.method = HttpRequest::Method::Head;
	}
	else {
		request.method = HttpRequest::Method::Other;
	}

	// Origin form, or the absolute form a client speaking to a proxy sends (its authority is not ours to judge).
	const char* path_begin = target;
	const size_t target_len = static_cast<size_t>(sp2 - target);
	if ((target_len >= 7) && equals_nocase(target, 7, "http://")) {
		path_begin = static_cast<const char*>(memchr(target + 7, '/', target_len - 7));
		if (!path_begin) {
			path_begin = sp2;
		}
	}
	const char* query = static_cast<const char*>(memchr(path_begin, '?', static_cast<size_t>(sp2 - path_begin)));
	const char* path_end = query ? query : sp2;
	if (path_begin == sp2) {
		request.path = "/";
	}
	else if (!decode_path(path_begin, static_cast<size_t>(path_end - path_begin), request.path)) {
		return fail(400);
	}
	request.query.assign(query ? query + 1 : sp2, query ? static_cast<size_t>(sp2 - query - 1) : 0);

	// Headers: field-name ":" OWS field-value OWS.
	uint32_t hosts = 0;
	bool close = (request.version_minor == 0);
	for (const char* q = line.next; q < head_end;) {
		Line h;
		if (!next_line(q, head_end, h) || (h.end == h.begin)) {
			break;
		}
		q = h.next;
		// A line that starts with white space continues the one before (obsolete folding): refused.
		if ((*h.begin == ' ') || (*h.begin == '\t')) {
			return fail(400);
		}
		const char* colon = static_cast<const char*>(memchr(h.begin, ':', static_cast<size_t>(h.end - h.begin)));
		if (!colon || (colon == h.begin)) {
			return fail(400);
		}
		for (const char* n = h.begin; n < colon; ++n) {
			// White space before the colon is refused (RFC 9112 5.1): it has been used to smuggle requests.
			if (!is_tchar(static_cast<unsigned char>(*n))) {
				return fail(400);
			}
		}
		const char* v = colon + 1;
		const char* v_end = h.end;
		while ((v < v_end) && ((*v == ' ') || (*v == '\t'))) ++v;
		while ((v_end > v) && ((v_end[-1] == ' ') || (v_end[-1] == '\t'))) --v_end;
		for (const char* c = v; c < v_end; ++c) {
			const unsigned char u = static_cast<unsigned char>(*c);
			if (((u < 0x20) && (u != '\t')) || (u == 0x7F)) {
				return fail(400);
			}
		}

		const size_t name_len = static_cast<size_t>(colon - h.begin);
		if (equals_nocase(h.begin, name_len, "host")) {
			++hosts;
		}
		else if (equals_nocase(h.begin, name_len, "content-length")) {
			if (v == v_end) {
				return fail(400);
			}
			for (const char* c = v; c < v_end; ++c) {
				if ((*c < '0') || (*c > '9')) {
					return fail(400);
				}
			}
			// This server reads no request body.
			for (const char* c = v; c < v_end; ++c) {
				if (*c != '0') {
					return fail(413);
				}
			}
		}
		else if (equals_nocase(h.begin, name_len, "transfer-encoding")) {
			return fail(501);
		}
		else if (equals_nocase(h.begin, name_len, "connection")) {
			if (lists_close(v, v_end)) {
				close = true;
			}
		}
	}

	// HTTP/1.1 requests carry exactly one Host (RFC 9112 3.2).
	if ((request.version_minor == 1) ? (hosts != 1) : (hosts > 1)) {
		return fail(400);
	}

	request.keep_alive = !close;
	consumed = static_cast<size_t>(head_end - data);
	return Result::Complete;
}

const char* http_reason(int status)
{
	switch (status) {
	case 200: return "OK";
	case 400: return "Bad Request";
	case 404: return "Not Found";
	case 405: return "Method Not Allowed";
	case 408: return "Request Timeout";
	case 413: return "Content Too Large";
	case 414: return "URI Too Long";
	case 429: return "Too Many Requests";
	case 431: return "Request Header Fields Too Large";
	case 500: return "Internal Server Error";
	case 501: return "Not Implemented";
	case 503: return "Service Unavailable";
	case 505: return "HTTP Version Not Supported";
	default: return "Unknown";
	}
}

std::string http_date(int64_t unix_seconds)
{
	static const char* const days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
	static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
	const time_t t = static_cast<time_t>(unix_seconds);
	tm g{};
	gmtime_r(&t, &g);
	char buf[40];
	snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday % 7], g.tm_mday, months[g.tm_mon % 12],
		g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
	return buf;
}

// ---------------------------------------------------------------------------------------------------------------------
// The server

HTTPServer::HttpClient::HttpClient()
	: Client(m_httpReadBuf, READ_BUF_SIZE)
	, m_httpReadBuf{}
	, m_deadline(0)
	, m_inHead(false)
	, m_closeAfterWrite(false)
	, m_counted(false)
	, m_operator(false)
	, m_completedRequest(false)
{
}

void HTTPServer::HttpClient::reset()
{
	if (m_counted && m_owner) {
		static_cast<HTTPServer*>(m_owner)->release(this);
	}
	m_counted = false;
	Client::reset();
	m_pending.clear();
	m_pending.shrink_to_fit();
	m_deadline = 0;
	m_inHead = false;
	m_closeAfterWrite = false;
	m_operator = false;
	m_completedRequest = false;
	m_key = raw_ip();
}

bool HTTPServer::HttpClient::on_connection_ready()
{
	return server()->admit(this);
}

bool HTTPServer::HttpClient::on_read(const uint8_t* data, uint32_t size)
{
	HTTPServer* s = server();
	if (m_closeAfterWrite) {
		// More after a request that asked to close: not read.
		uv_read_stop(reinterpret_cast<uv_stream_t*>(&m_socket));
		return true;
	}
	if (!m_inHead) {
		m_inHead = true;
		m_deadline = uv_now(&s->m_loop) + s->m_limits.head_timeout_ms;
	}
	m_pending.append(reinterpret_cast<const char*>(data), size);
	return s->process(this);
}

HTTPServer::HTTPServer(const std::string& listen_addresses, Handler handler, const Limits& limits, TickHook tick)
	: TCPServer(16, &HttpClient::create, std::string(), NO_PROXY, false)
	, m_handler(std::move(handler))
	, m_limits(limits)
	, m_tickHook(std::move(tick))
{
	m_loopLogCategory = log_category();
	m_maxWriteQueue = limits.max_write_queue;
	m_callbackBuf.resize(SEND_CHUNK, 0);

	int err = uv_timer_init(&m_loop, &m_tickTimer);
	if (err) {
		LOGERR(1, "failed to create timer, error " << uv_err_name(err));
		panic();
	}
	m_tickTimer.data = this;
	err = uv_timer_start(&m_tickTimer, [](uv_timer_t* t) { static_cast<HTTPServer*>(t->data)->on_tick(); }, limits.tick_ms, limits.tick_ms);
	if (err) {
		LOGERR(1, "failed to start timer, error " << uv_err_name(err));
		panic();
	}

	start_listening(listen_addresses);
}

HTTPServer::~HTTPServer()
{
	shutdown();
}

void HTTPServer::on_shutdown()
{
	uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_tickTimer);
	if (!uv_is_closing(h)) {
		uv_close(h, nullptr);
	}
}

bool HTTPServer::call_on_loop(std::function<void()>&& f)
{
	if (shutdown_started()) {
		return false;
	}
	return CallOnLoop(&m_loop, std::move(f));
}

raw_ip HTTPServer::address_key(const HttpClient* client)
{
	return (client->m_addressKind == 1) ? host_key(client->m_addr) : client->m_addr;
}

bool HTTPServer::admit(HttpClient* client)
{
	const uint64_t now = uv_now(&m_loop);
	client->m_deadline = now + m_limits.head_timeout_ms;
	client->m_key = address_key(client);
	client->m_operator = client->is_trusted_loopback();

	AddressState& a = m_addresses[client->m_key];
	m_addressTableSize = m_addresses.size();
	if (a.refill_ms == 0) {
		a.tokens = m_limits.burst;
		a.refill_ms = now;
	}

	// Others leave the operator's places free; the operator takes any free place, or the place of a connection
	// that has sent no whole request (a slow head) when none is free.
	const uint32_t others_max = m_limits.max_connections - std::min(m_limits.operator_connections, m_limits.max_connections);
	const uint32_t open = m_operatorConnections + m_otherConnections;
	bool room = (a.connections < m_limits.max_per_address) && (open < m_limits.max_connections);
	if (!client->m_operator) {
		room = room && (m_otherConnections < others_max);
	}
	else if (!room && (a.connections < m_limits.max_per_address)) {
		room = make_room_for_operator();
	}

	if (!room) {
		++m_refusedConnections;
		LOGWARN_LIMITED(m_refusedLog, 4, "refused a connection from " << static_cast<const char*>(client->m_addrString)
			<< ": " << open << " open, " << a.connections << " from that address");
		HttpResponse r;
		r.status = 503;
		r.body = "Too many connections\n";
		respond(client, r, false, true);
		return false;
	}
	++a.connections;
	++(client->m_operator ? m_operatorConnections : m_otherConnections);
	client->m_counted = true;
	return true;
}

void HTTPServer::release(HttpClient* client)
{
	client->m_counted = false;
	--(client->m_operator ? m_operatorConnections : m_otherConnections);
	auto it = m_addresses.find(client->m_key);
	if ((it != m_addresses.end()) && (it->second.connections > 0)) {
		--it.value().connections;
	}
}

bool HTTPServer::make_room_for_operator()
{
	// The list holds the newest connection first.
	for (Client* c = m_connectedClients->m_prev; c != m_connectedClients; c = c->m_prev) {
		HttpClient* victim = static_cast<HttpClient*>(c);
		if (victim->m_counted && !victim->m_operator && !victim->m_completedRequest && !victim->m_isClosing) {
			++m_displaced;
			LOGINFO(4, "closed the connection of " << static_cast<const char*>(victim->m_addrString)
				<< ", which has sent no whole request, to make room for the operator");
			release(victim);
			victim->close();
			return true;
		}
	}
	return false;
}

bool HTTPServer::take_token(const raw_ip& key, uint64_t now_ms)
{
	AddressState& a = m_addresses[key];
	m_addressTableSize = m_addresses.size();
	if (a.refill_ms == 0) {
		a.tokens = m_limits.burst;
		a.refill_ms = now_ms;
	}
	if (now_ms > a.refill_ms) {
		a.tokens = std::min<double>(m_limits.burst, a.tokens + static_cast<double>(now_ms - a.refill_ms) * m_limits.requests_per_second / 1000.0);
		a.refill_ms = now_ms;
	}
	if (a.tokens < 1.0) {
		return false;
	}
	a.tokens -= 1.0;
	return true;
}

bool HTTPServer::take_total_token(uint64_t now_ms)
{
	if (m_totalTokens < 0.0) {
		m_totalTokens = m_limits.total_burst;
		m_totalRefillMs = now_ms;
	}
	if (now_ms > m_totalRefillMs) {
		m_totalTokens = std::min<double>(m_limits.total_burst,
			m_totalTokens + static_cast<double>(now_ms - m_totalRefillMs) * m_limits.total_requests_per_second / 1000.0);
		m_totalRefillMs = now_ms;
	}
	if (m_totalTokens < 1.0) {
		return false;
	}
	m_totalTokens -= 1.0;
	return true;
}

void HTTPServer::refuse(HttpClient* client, int status, bool ban)
{
	HttpResponse r;
	r.status = status;
	r.body = std::string(http_reason(status)) + "\n";
	respond(client, r, false, true);
	if (ban) {
		client->ban(m_limits.ban_seconds);
	}
	client->close();
}

bool HTTPServer::process(HttpClient* client)
{
	while (!client->m_isClosing && !client->m_pending.empty()) {
		HttpRequest request;
		size_t consumed = 0;
		int status = 0;
		const HttpRequestParser::Result r = HttpRequestParser::parse(client->m_pending.data(), client->m_pending.size(), request, consumed, status);
		if (r == HttpRequestParser::Result::Incomplete) {
			return true;
		}
		if (r == HttpRequestParser::Result::Error) {
			++m_refusedMalformed;
			LOGWARN_LIMITED(m_refusedLog, 4, "malformed request from " << static_cast<const char*>(client->m_addrString) << ", answered " << status);
			refuse(client, status, true);
			return true;
		}
		client->m_pending.erase(0, consumed);
		client->m_completedRequest = true;

		const uint64_t now = uv_now(&m_loop);
		if (!take_token(client->m_key, now)) {
			++m_refusedRate;
			LOGWARN_LIMITED(m_refusedLog, 4, "too many requests from " << static_cast<const char*>(client->m_addrString));
			refuse(client, 429, true);
			return true;
		}
		if (!client->m_operator && !take_total_token(now)) {
			++m_refusedBusy;
			LOGWARN_LIMITED(m_refusedLog, 4, "too many requests from all addresses, refused one from " << static_cast<const char*>(client->m_addrString));
			refuse(client, 503, false);
			return true;
		}

		HttpResponse response;
		if (request.method == HttpRequest::Method::Other) {
			response.status = 405;
			response.headers = "Allow: GET, HEAD\r\n";
			response.body = "Method Not Allowed\n";
			request.keep_alive = false;
		}
		else {
			m_handler(request, response);
		}

		// The next request's time starts now; one already buffered starts its head at once.
		client->m_inHead = !client->m_pending.empty();
		client->m_deadline = now + (client->m_inHead ? m_limits.head_timeout_ms : m_limits.idle_timeout_ms);
		if (!respond(client, response, request.method == HttpRequest::Method::Head, !request.keep_alive)) {
			return false;
		}
		if (!request.keep_alive) {
			// The rest of what it sent is dropped: the connection ends once the answer is out, or as soon as the
			// client closes (reading goes on until it sends more, so its end is seen without waiting for a tick).
			client->m_pending.clear();
			client->m_closeAfterWrite = true;
			return true;
		}
	}
	return true;
}

bool HTTPServer::respond(HttpClient* client, const HttpResponse& response, bool head_only, bool close_after)
{
	std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + http_reason(response.status) + "\r\n";
	head += "Date: " + http_date(wall_seconds()) + "\r\n";
	head += "Content-Type: " + response.content_type + "\r\n";
	head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
	head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
	if (response.page) {
		// Everything the page uses comes from this server; no other host is ever asked.
		head += "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
			"img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
			"X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
	}
	head += response.headers;
	head += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";

	auto send_piece = [this, client](const char* data, size_t size) {
		return send(client, [data, size](uint8_t* buf, uint64_t buf_size) -> uint64_t {
			if (size > buf_size) {
				return 0;
			}
			memcpy(buf, data, size);
			return size;
		});
	};

	bool ok = true;
	if (head_only || response.body.empty() || (head.size() + response.body.size() > SEND_CHUNK)) {
		ok = send_piece(head.data(), std::min(head.size(), SEND_CHUNK));
		if (!head_only) {
			for (size_t off = 0; ok && (off < response.body.size()); off += SEND_CHUNK) {
				ok = send_piece(response.body.data() + off, std::min(SEND_CHUNK, response.body.size() - off));
			}
		}
	}
	else {
		head += response.body;
		ok = send_piece(head.data(), head.size());
	}
	++m_responses;
	return ok;
}

void HTTPServer::on_tick()
{
	const uint64_t now = uv_now(&m_loop);
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients;) {
		HttpClient* client = static_cast<HttpClient*>(c);
		c = c->m_next;
		if (client->m_isClosing) {
			continue;
		}
		// A connection whose answer said "close" ends once the answer has left; a client that does not read it
		// meets its deadline like any other.
		if (client->m_closeAfterWrite && (client->m_writeQueueBytes == 0)) {
			client->close();
			continue;
		}
		if (now >= client->m_deadline) {
			if (client->m_inHead && !client->m_closeAfterWrite) {
				LOGINFO(5, "request head from " << static_cast<const char*>(client->m_addrString) << " took too long, closing");
			}
			client->close();
		}
	}

	// Addresses without connections whose bucket is full again are forgotten: the table stays as small as the
	// connections it counts.
	for (auto it = m_addresses.begin(); it != m_addresses.end();) {
		const AddressState& a = it->second;
		const double refilled = a.tokens + static_cast<double>(now - std::min(now, a.refill_ms)) * m_limits.requests_per_second / 1000.0;
		if ((a.connections == 0) && (refilled >= m_limits.burst)) {
			it = m_addresses.erase(it);
		}
		else {
			++it;
		}
	}
	m_addressTableSize = m_addresses.size();

	if (m_tickHook) {
		m_tickHook();
	}
}

} // namespace quorix

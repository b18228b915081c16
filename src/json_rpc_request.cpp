/*
 * Runs one HTTP request per object, with libcurl doing the protocol work and a libuv loop
 * supplying socket events and time-outs. Call posts a Task to the loop, and the Task builds the
 * request there, which hands its transfer to libcurl. libcurl then says through socket_func and
 * timer_func what to wait for, and on_poll and on_timeout report back through socket_action. When
 * no transfer is running, shutdown releases the libcurl handles and closes the timer. The timer's
 * close callback delivers the outcome and deletes the request, so nothing may use the object after
 * that.
 */
#include "json_rpc_request.h"
#include "log.h"
#include "net_address.h"

#include <curl/curl.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quorix {

static constexpr char log_category_prefix[] = "JSONRPCRequest ";

// The same name has to reach both start and stop of the job tracker, or the two calls would not
// match.
static constexpr char CURL_CONTEXT_JOB[] = "CurlContext";

namespace {

// Zero selects the built-in time-out. The constructor reads these on the loop's thread while the
// setter may run on another, hence the atomics.
std::atomic<uint32_t> g_directConnectMs{ 0 };
std::atomic<uint32_t> g_proxyConnectMs{ 0 };

// A steady clock, so a change of the system time during a request cannot distort the measured
// duration.
uint64_t now_us()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::steady_clock::now().time_since_epoch()).count());
}

// libuv uses a handle's memory until its close callback runs, so an initialized handle is freed
// here and not right after uv_close. This reads nothing from the request, which may already be
// deleted by then.
void free_poll_handle(uv_handle_t* handle)
{
	delete reinterpret_cast<uv_poll_t*>(handle);
}

void free_timer_handle(uv_handle_t* handle)
{
	delete reinterpret_cast<uv_timer_t*>(handle);
}

// Characters that would change the meaning of the URL around the host part (user info, path, query, brackets).
bool is_valid_address(const std::string& address)
{
	if (address.empty()) {
		return false;
	}
	// A colon is let through because the constructor accepts IPv6 literals and adds the brackets
	// itself.
	for (const char c : address) {
		if ((static_cast<unsigned char>(c) <= 0x20) || (c == 0x7F) || (c == '/') || (c == '\\') || (c == '?') ||
			(c == '#') || (c == '@') || (c == '[') || (c == ']')) {
			return false;
		}
	}
	return true;
}

// Delivers a failure that happened before a request existed: only the close callback runs.
void report_failure(JSONRPCRequest::CallbackBase* cb, JSONRPCRequest::CallbackBase* close_cb, const char* error)
{
	// Takes ownership of both callbacks. An exception from the close callback is swallowed so that
	// both deletes still run, and because one caller is a destructor, from which it must not
	// escape.
	JSONRPCRequest::CallbackData data;
	data.error = error;
	try {
		(*close_cb)(data);
	}
	catch (...) {
	}
	delete cb;
	delete close_cb;
}

} // namespace

// The work posted to the loop. It owns both callbacks until it runs; a task destroyed without running
// (never queued, or dropped with the loop's queue) completes the request with "CallOnLoop failed".
struct JSONRPCRequest::Task
{
	Task(const std::string& address_, int port_, const std::string& req_, const std::string& auth_, const std::string& proxy_,
		bool ssl_, const std::string& fingerprint_, CallbackBase* cb_, CallbackBase* close_cb_, uv_loop_t* loop_, uint32_t time_limit_ms_)
		: address(address_), req(req_), auth(auth_), proxy(proxy_), fingerprint(fingerprint_), port(port_), ssl(ssl_)
		, cb(cb_), close_cb(close_cb_), loop(loop_), time_limit_ms(time_limit_ms_)
	{}

	// Clearing the source's pointers leaves one owner. Otherwise the moved-from task's destructor
	// would report a failure and delete callbacks that the new task still holds.
	Task(Task&& t) noexcept
		: address(std::move(t.address)), req(std::move(t.req)), auth(std::move(t.auth)), proxy(std::move(t.proxy))
		, fingerprint(std::move(t.fingerprint)), port(t.port), ssl(t.ssl), cb(t.cb), close_cb(t.close_cb), loop(t.loop)
		, time_limit_ms(t.time_limit_ms)
	{
		t.cb = nullptr;
		t.close_cb = nullptr;
	}

	Task(const Task&) = delete;
	Task& operator=(const Task&) = delete;
	Task& operator=(Task&&) = delete;

	~Task()
	{
		// Still set only when the task neither ran nor was moved from, since both of those clear
		// the pointer.
		if (close_cb) {
			LOGERR(1, "CallOnLoop failed");
			report_failure(cb, close_cb, "CallOnLoop failed");
		}
	}

	void operator()()
	{
		// The pointers leave the task before the request is built, so the destructor cannot report
		// the same request a second time.
		CallbackBase* response_cb = cb;
		CallbackBase* done_cb = close_cb;
		cb = nullptr;
		close_cb = nullptr;

		// The request owns the callbacks once its constructor returns, and frees itself after the close callback.
		try {
			// The object is not stored anywhere here: libcurl and the timer hold the pointers to
			// it. If the constructor throws, it has not deleted the callbacks, so the handler
			// below can still use them.
			new JSONRPCRequest(address, port, req, auth, proxy, ssl, response_cb, done_cb, loop, time_limit_ms);
		}
		catch (const std::exception& e) {
			report_failure(response_cb, done_cb, e.what());
		}
	}

	std::string address;
	std::string req;
	std::string auth;
	std::string proxy;
	std::string fingerprint;
	int port;
	bool ssl;
	CallbackBase* cb;
	CallbackBase* close_cb;
	uv_loop_t* loop;
	uint32_t time_limit_ms;
};

void JSONRPCRequest::Call(const std::string& address, int port, const std::string& req, const std::string& auth,
	const std::string& proxy, bool ssl, const std::string& ssl_fingerprint, CallbackBase* cb, CallbackBase* close_cb,
	uv_loop_t* loop, uint32_t time_limit_ms)
{
	if (!loop) {
		loop = uv_default_loop_checked();
	}

	// NotQueued: the task was destroyed here and has already completed the request with "CallOnLoop failed".
	// QueuedWakeFailed: the loop took the task before the wake failed, so it still runs there.
	const CallOnLoopResult result = CallOnLoopEx(loop, Task(address, port, req, auth, proxy, ssl, ssl_fingerprint, cb, close_cb, loop, time_limit_ms));
	if (result == CallOnLoopResult::QueuedWakeFailed) {
		LOGWARN(1, "uv_async_send failed, the request to " << address << " runs on the loop's next wake-up");
	}
}

void JSONRPCRequest::set_timeouts_for_tests(uint32_t direct_connect_ms, uint32_t proxy_connect_ms)
{
	g_directConnectMs = direct_connect_ms;
	g_proxyConnectMs = proxy_connect_ms;
}

// Builds the URL, sets up both libcurl handles and the timer, then starts the transfer. A failure
// before curl_multi_init has nothing to release and throws directly; later ones go through
// fail_construction, because a constructor that throws does not get its destructor run.
JSONRPCRequest::JSONRPCRequest(const std::string& address, int port, const std::string& req, const std::string& auth,
	const std::string& proxy, bool ssl, CallbackBase* cb, CallbackBase* close_cb, uv_loop_t* loop, uint32_t time_limit_ms)
	: m_callback(cb)
	, m_closeCallback(close_cb)
	, m_loop(loop)
	, m_timer(nullptr)
	, m_multiHandle(nullptr)
	, m_handle(nullptr)
	, m_req(req)
	, m_headers(nullptr)
	, m_startTime(0)
	, m_firstActivityTime(0)
	, m_proxy(proxy)
{
	m_pollHandles.reserve(2);

	// Refused before anything is sent: the caller asked for a secure channel and plain HTTP would leak the login.
	if (ssl) {
		LOGERR(1, "TLS is not supported, refusing the request to " << address);
		throw std::runtime_error("TLS is not supported");
	}

	if (!is_valid_address(address)) {
		LOGERR(1, "invalid host address, refusing the request");
		throw std::runtime_error("invalid host address");
	}

	m_url = "http://";
	if (address.find(':') != std::string::npos) {
		m_url += '[';
		m_url += address;
		m_url += ']';
	}
	else {
		m_url += address;
	}
	m_url += ':';
	m_url += std::to_string(port);
	// A path moves into the URL and leaves the body empty, so no POST data is set below and
	// libcurl falls back to GET.
	if (!m_req.empty() && (m_req[0] == '/')) {
		m_url += m_req;
		m_req.clear();
	}
	else {
		m_url += "/json_rpc";
	}

	// Never cut: a shortened URL would address another path or host.
	if (m_url.length() > MAX_URL_LENGTH) {
		LOGERR(1, "URL is too long (" << m_url.length() << " characters, at most " << MAX_URL_LENGTH << ")");
		throw std::runtime_error("URL is too long");
	}

	m_multiHandle = curl_multi_init();
	if (!m_multiHandle) {
		LOGERR(1, "curl_multi_init() failed");
		throw std::runtime_error("curl_multi_init() failed");
	}

#define MULTI_SETOPT(option, value, text) \
	do { \
		const CURLMcode r = curl_multi_setopt(m_multiHandle, option, value); \
		if (r != CURLM_OK) { \
			LOGERR(1, text ": " << curl_multi_strerror(r)); \
			fail_construction(text); \
		} \
	} while (0)

	// These callbacks must be in place before the easy handle is added, since libcurl uses them
	// from then on to ask for socket polling and time-outs.
	MULTI_SETOPT(CURLMOPT_SOCKETFUNCTION, socket_func, "curl_multi_setopt(m_multiHandle, CURLMOPT_SOCKETFUNCTION, socket_func) failed");
	MULTI_SETOPT(CURLMOPT_SOCKETDATA, this, "curl_multi_setopt(m_multiHandle, CURLMOPT_SOCKETDATA, this) failed");
	MULTI_SETOPT(CURLMOPT_TIMERFUNCTION, timer_func, "curl_multi_setopt(m_multiHandle, CURLMOPT_TIMERFUNCTION, timer_func) failed");
	MULTI_SETOPT(CURLMOPT_TIMERDATA, this, "curl_multi_setopt(m_multiHandle, CURLMOPT_TIMERDATA, this) failed");

#undef MULTI_SETOPT

	m_handle = curl_easy_init();
	if (!m_handle) {
		LOGERR(1, "curl_easy_init() failed");
		fail_construction("curl_easy_init() failed");
	}

#define EASY_SETOPT(option, value, text) \
	do { \
		const CURLcode r = curl_easy_setopt(m_handle, option, value); \
		if (r != CURLE_OK) { \
			LOGERR(1, text ": " << curl_easy_strerror(r)); \
			fail_construction(text); \
		} \
	} while (0)

	EASY_SETOPT(CURLOPT_BUFFERSIZE, static_cast<long>(RECEIVE_BUFFER_SIZE), "curl_easy_setopt(m_handle, CURLOPT_BUFFERSIZE, 102400L) failed");
	EASY_SETOPT(CURLOPT_WRITEFUNCTION, write_func, "curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, write_func) failed");
	EASY_SETOPT(CURLOPT_WRITEDATA, this, "curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this) failed");
	EASY_SETOPT(CURLOPT_URL, m_url.c_str(), "curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str()) failed");

	// Plain HTTP only, also after a redirect; no signals from the resolver in a multi-threaded process.
	EASY_SETOPT(CURLOPT_PROTOCOLS_STR, "http", "curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, \"http\") failed");
	EASY_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "http", "curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, \"http\") failed");
	EASY_SETOPT(CURLOPT_NOSIGNAL, 1L, "curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L) failed");

	if (!m_req.empty()) {
		// libcurl keeps this pointer and does not copy the body, so m_req must stay unchanged
		// until the easy handle is cleaned up.
		EASY_SETOPT(CURLOPT_POSTFIELDS, m_req.c_str(), "curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, m_req.c_str()) failed");
	}

	uint32_t timeout_ms = m_proxy.empty() ? g_directConnectMs.load() : g_proxyConnectMs.load();
	if (timeout_ms == 0) {
		timeout_ms = m_proxy.empty() ? 1000 : 5000;
	}
	long timeout = static_cast<long>(timeout_ms);
	long total_timeout = timeout * 10;
	// With the direct default of 1000 ms the total is 10000 ms. A limit of 3000 cuts the total to
	// 3000 and leaves the connect time-out at 1000; a limit of 500 cuts both to 500. A limit of
	// 10000 or more changes nothing.
	if ((time_limit_ms > 0) && (static_cast<long>(time_limit_ms) < total_timeout)) {
		total_timeout = static_cast<long>(time_limit_ms);
		timeout = std::min(timeout, total_timeout);
	}

	EASY_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, timeout, "curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, timeout) failed");
	EASY_SETOPT(CURLOPT_TIMEOUT_MS, total_timeout, "curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, total_timeout) failed");

	// libcurl refers to this list without copying it, so it is freed only after the easy handle.
	// If the allocation fails, the request goes out without this header.
	m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
	if (m_headers) {
		EASY_SETOPT(CURLOPT_HTTPHEADER, m_headers, "curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headers) failed");
	}

	// Digest only: the password never travels in clear, even if the server offers Basic.
	if (!auth.empty()) {
		EASY_SETOPT(CURLOPT_HTTPAUTH, CURLAUTH_DIGEST | CURLAUTH_ONLY, "curl_easy_setopt(m_handle, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST | CURLAUTH_ONLY) failed");
		EASY_SETOPT(CURLOPT_USERPWD, auth.c_str(), "curl_easy_setopt(m_handle, CURLOPT_USERPWD, auth.c_str()) failed");
	}

	bool use_proxy = false;
	if (!m_proxy.empty()) {
		if (is_localhost(address)) {
			LOGINFO(5, "not using proxy to connect to " << address);
		}
		else {
			use_proxy = true;
			// The host name is passed to the proxy and resolved there, so no local DNS lookup
			// reveals it.
			EASY_SETOPT(CURLOPT_PROXYTYPE, CURLPROXY_SOCKS5_HOSTNAME, "curl_easy_setopt(m_handle, CURLOPT_PROXYTYPE, CURLPROXY_SOCKS5_HOSTNAME) failed");
			EASY_SETOPT(CURLOPT_PROXY, m_proxy.c_str(), "curl_easy_setopt(m_handle, CURLOPT_PROXY, proxy.c_str()) failed");
		}
	}

	// Without a proxy of ours, proxy variables in the environment must not redirect the request either.
	if (!use_proxy) {
		EASY_SETOPT(CURLOPT_PROXY, "", "curl_easy_setopt(m_handle, CURLOPT_PROXY, \"\") failed");
	}

#undef EASY_SETOPT

	// The timer has to exist before curl_multi_add_handle, which can call timer_func, and on_timer
	// refuses a null timer.
	m_timer = new uv_timer_t;
	const int err = uv_timer_init(m_loop, m_timer);
	if (err) {
		LOGERR(1, "uv_timer_init failed, error " << uv_err_name(err));
		// A handle that failed to initialize is not known to the loop, so it is deleted directly
		// and not through uv_close.
		delete m_timer;
		m_timer = nullptr;
		fail_construction("uv_timer_init failed");
	}
	m_timer->data = this;

	const CURLMcode r = curl_multi_add_handle(m_multiHandle, m_handle);
	if (r != CURLM_OK) {
		LOGERR(1, "curl_multi_add_handle failed: " << curl_multi_strerror(r));
		fail_construction("curl_multi_add_handle failed");
	}

	// Placed after the last step that can call fail_construction, so a refused request leaves no
	// job running. The matching stop is in on_timer_closed.
	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->start(CURL_CONTEXT_JOB);
	}
	m_startTime = now_us();
}

JSONRPCRequest::~JSONRPCRequest() = default;

// Releases whatever exists so far, then throws. It leaves the callbacks alone, as the task still
// has to report the failure through them.
void JSONRPCRequest::fail_construction(const char* what)
{
	if (m_handle) {
		curl_easy_cleanup(m_handle);
		m_handle = nullptr;
	}
	if (m_multiHandle) {
		curl_multi_cleanup(m_multiHandle);
		m_multiHandle = nullptr;
	}
	if (m_headers) {
		curl_slist_free_all(m_headers);
		m_headers = nullptr;
	}
	if (m_timer) {
		// The timer outlives this object until the loop runs its close callback, so its link to
		// the object is cut first.
		m_timer->data = nullptr;
		uv_close(reinterpret_cast<uv_handle_t*>(m_timer), free_timer_handle);
		m_timer = nullptr;
	}
	throw std::runtime_error(what);
}

// socketp is null until on_socket assigns this object to the socket. Both pointers lead to the
// same request, so either will do.
int JSONRPCRequest::socket_func(CURL* /*easy*/, int s, int what, void* userp, void* socketp)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(socketp ? socketp : userp);
	return r->on_socket(s, what);
}

// A result of -1 from on_timer is passed on to libcurl, which treats it as an error.
int JSONRPCRequest::timer_func(CURLM* /*multi*/, long timeout_ms, void* userp)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(userp);
	return r->on_timer(r->m_timer, timeout_ms);
}

// Appends each piece of the body to the response. The first piece also sets the activity time if
// on_poll has not done so already.
size_t JSONRPCRequest::write_func(void* buffer, size_t size, size_t count, void* userp)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(userp);
	if (r->m_firstActivityTime == 0) {
		r->m_firstActivityTime = now_us();
	}

	std::vector<char>& response = r->m_callbackData.response;

	// Taking fewer bytes than offered makes libcurl fail the transfer with its write error.
	const size_t offered = size * count;
	// Cannot wrap around, because the response never grows past the maximum. With 100 bytes of
	// room and 16384 offered, 100 are taken and the transfer fails, so the success callback does
	// not get the cut body.
	const size_t room = MAX_RESPONSE_SIZE - response.size();
	const size_t n = (offered <= room) ? offered : room;

	const char* p = static_cast<const char*>(buffer);
	response.insert(response.end(), p, p + n);
	return n;
}

// Called by libcurl to start, change or end the watching of a socket. Each watched socket has one
// entry in m_pollHandles, and an existing handle is reused when just the direction changes.
int JSONRPCRequest::on_socket(int s, int what)
{
	if ((what == CURL_POLL_IN) || (what == CURL_POLL_OUT) || (what == CURL_POLL_INOUT)) {
		uv_poll_t* handle = nullptr;
		for (const auto& p : m_pollHandles) {
			if (p.first == s) {
				handle = p.second;
				break;
			}
		}

		if (!handle) {
			handle = new uv_poll_t;
			const int err = uv_poll_init_socket(m_loop, handle, s);
			if (err) {
				LOGERR(1, "uv_poll_init_socket failed: " << uv_err_name(err));
				// Initialization failed, so the loop does not hold the handle and it can be
				// deleted at once. Returning 0 keeps the transfer alive until libcurl's time-outs
				// end it.
				delete handle;
				LOGERR(1, "failed to start polling on socket " << s);
				return 0;
			}
			handle->data = this;
			m_pollHandles.emplace_back(s, handle);
		}

		if (m_multiHandle) {
			const CURLMcode r = curl_multi_assign(m_multiHandle, s, this);
			if (r != CURLM_OK) {
				LOGERR(1, "curl_multi_assign(action = " << what << ") failed: " << curl_multi_strerror(r));
			}
		}

		int events = 0;
		switch (what) {
		case CURL_POLL_IN: events = UV_READABLE; break;
		case CURL_POLL_OUT: events = UV_WRITABLE; break;
		default: events = UV_READABLE | UV_WRITABLE; break;
		}

		// On a handle that is already polling, this replaces the set of events, so no stop is
		// needed first.
		const int err = uv_poll_start(handle, events, on_poll);
		if (err) {
			LOGERR(1, "uv_poll_start failed with error " << uv_err_name(err));
		}
	}
	else {
		for (auto it = m_pollHandles.begin(); it != m_pollHandles.end(); ++it) {
			if (it->first == s) {
				// The handle is copied out before erase invalidates the iterator. With the entry
				// gone, a later socket that gets the same number receives a handle of its own.
				uv_poll_t* handle = it->second;
				m_pollHandles.erase(it);
				uv_poll_stop(handle);
				uv_close(reinterpret_cast<uv_handle_t*>(handle), free_poll_handle);
				break;
			}
		}

		// During the multi handle's own clean-up the field is already null and there is nothing to unassign.
		if (m_multiHandle) {
			const CURLMcode r = curl_multi_assign(m_multiHandle, s, nullptr);
			if (r != CURLM_OK) {
				LOGERR(1, "curl_multi_assign(action = " << what << ") failed: " << curl_multi_strerror(r));
			}
		}
	}

	return 0;
}

int JSONRPCRequest::on_timer(uv_timer_t* timer, long timeout_ms)
{
	if (!timer) {
		LOGERR(1, "on_timer: timer is not initialized/already destroyed");
		return -1;
	}

	// A negative value is libcurl's request to remove the timer.
	if (timeout_ms < 0) {
		uv_timer_stop(timer);
		return 0;
	}

	// One shot, as the repeat value is 0: libcurl asks again when it needs another. A time-out of
	// 0 still fires from the loop, so libcurl is not re-entered from inside its own callback.
	const int err = uv_timer_start(timer, on_timeout, static_cast<uint64_t>(timeout_ms), 0);
	if (err) {
		LOGERR(1, "uv_timer_start failed with error " << uv_err_name(err));
		return -1;
	}
	return 0;
}

void JSONRPCRequest::on_timeout(uv_timer_t* timer)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(timer->data);
	// CURL_SOCKET_TIMEOUT tells libcurl that time has passed, with no particular socket involved.
	r->socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void JSONRPCRequest::on_poll(uv_poll_t* handle, int status, int events)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(handle->data);

	int flags = 0;
	if (status == UV_EBADF) {
		// libuv's name for an error pending on the socket (POLLERR), such as a refused connect; it has stopped
		// polling. libcurl reads the error from the socket itself and ends the transfer with its own text, which
		// the close callback reports: nothing to log here.
		flags = CURL_CSELECT_ERR;
	}
	else if (status < 0) {
		LOGERR(1, "uv_poll_start returned error " << uv_err_name(status));
		flags = CURL_CSELECT_ERR;
	}
	else {
		if (events & UV_READABLE) {
			flags |= CURL_CSELECT_IN;
		}
		if (events & UV_WRITABLE) {
			flags |= CURL_CSELECT_OUT;
			// The first time the socket becomes writable marks the connection as made, which for a
			// direct request is the end of the measured time.
			if (r->m_firstActivityTime == 0) {
				r->m_firstActivityTime = now_us();
			}
		}
	}

	for (const auto& p : r->m_pollHandles) {
		if (p.second == handle) {
			// libcurl may call on_socket from here and change m_pollHandles, so the loop must not
			// go on after this call.
			r->socket_action(p.first, flags);
			return;
		}
	}
}

// Lets libcurl act on a socket event or time-out, collects a finished transfer, and shuts the
// request down once nothing is running.
void JSONRPCRequest::socket_action(int s, int ev_bitmask)
{
	// An error leaves the count unknown: keep going and let libcurl's own time-outs end the transfer.
	int running_handles = 1;

	if (m_multiHandle) {
		const CURLMcode r = curl_multi_socket_action(m_multiHandle, s, ev_bitmask, &running_handles);
		if (r != CURLM_OK) {
			LOGERR(1, "curl_multi_socket_action failed: " << curl_multi_strerror(r));
		}
		check_multi_info();
	}
	else {
		// The transfer is already finished and its handles are gone. Calling shutdown again does
		// no harm, as it returns when the timer is closing.
		running_handles = 0;
	}

	if (running_handles == 0) {
		shutdown();
	}
}

// Records the outcome of the finished transfer and frees both libcurl handles. An error text left
// empty here means that the transfer succeeded with HTTP status 200.
void JSONRPCRequest::check_multi_info()
{
	if (!m_multiHandle) {
		return;
	}

	int pending;
	CURLMsg* message;
	while ((message = curl_multi_info_read(m_multiHandle, &pending)) != nullptr) {
		if (message->msg != CURLMSG_DONE) {
			continue;
		}

		if (message->data.result != CURLE_OK) {
			m_callbackData.error = curl_easy_strerror(message->data.result);
		}
		else {
			long http_code = 0;
			curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &http_code);
			// Other statuses count as errors even when a body arrived, redirects included, because
			// libcurl is not told to follow them.
			if (http_code != 200) {
				m_callbackData.error = "HTTP error " + std::to_string(http_code);
			}
		}

		CURLM* multi = m_multiHandle;
		CURL* easy = m_handle;

		// Removing the easy handle invalidates the message, so its result is read above. The
		// fields are cleared before the clean-up because that can call on_socket, which must not
		// touch a multi handle being destroyed.
		curl_multi_remove_handle(multi, easy);
		m_multiHandle = nullptr;
		m_handle = nullptr;
		curl_easy_cleanup(easy);
		curl_multi_cleanup(multi);
		// The multi handle no longer exists, so the loop must not ask it for another message.
		return;
	}
}

// Releases everything except the callbacks and the object itself, which on_timer_closed handles.
void JSONRPCRequest::shutdown()
{
	for (const auto& p : m_pollHandles) {
		uv_poll_stop(p.second);
		uv_close(reinterpret_cast<uv_handle_t*>(p.second), free_poll_handle);
	}
	m_pollHandles.clear();

	// Makes repeated calls harmless: the timer is closed once, so the callbacks are run and freed
	// once.
	if (!m_timer || uv_is_closing(reinterpret_cast<uv_handle_t*>(m_timer))) {
		return;
	}

	// The transfer was not finished through check_multi_info: whatever arrived must not count as a success.
	if (m_handle) {
		if (m_callbackData.error.empty()) {
			m_callbackData.error = "transfer did not complete";
		}
		CURLM* multi = m_multiHandle;
		CURL* easy = m_handle;
		if (multi) {
			curl_multi_remove_handle(multi, easy);
		}
		m_handle = nullptr;
		curl_easy_cleanup(easy);
	}

	if (m_multiHandle) {
		CURLM* multi = m_multiHandle;
		m_multiHandle = nullptr;
		curl_multi_cleanup(multi);
	}

	// Comes after the easy handle's clean-up, as that handle refers to the list until then.
	curl_slist_free_all(m_headers);
	m_headers = nullptr;

	// Poll handles closed during the clean-up above.
	for (const auto& p : m_pollHandles) {
		uv_poll_stop(p.second);
		uv_close(reinterpret_cast<uv_handle_t*>(p.second), free_poll_handle);
	}
	m_pollHandles.clear();

	// Completion waits for this close callback, so the request is not deleted while libcurl or
	// socket_action is still on the call stack.
	uv_close(reinterpret_cast<uv_handle_t*>(m_timer), on_timer_closed);
}

// Final step of a request that was built: runs the callbacks, frees them and deletes the object.
void JSONRPCRequest::on_timer_closed(uv_handle_t* handle)
{
	JSONRPCRequest* r = static_cast<JSONRPCRequest*>(handle->data);
	delete reinterpret_cast<uv_timer_t*>(handle);
	r->m_timer = nullptr;

	CallbackData& data = r->m_callbackData;

	// A failed transfer can still carry a body, such as an error page. It skips the success
	// callback, but the close callback sees both the error and the body.
	if (data.error.empty() && !data.response.empty()) {
		// Through a proxy, the first activity would time the connection to the proxy and not to
		// the server, so the current time is used instead.
		uint64_t t = r->m_proxy.empty() ? r->m_firstActivityTime : 0;
		if (t == 0) {
			t = now_us();
		}
		// Microseconds to milliseconds: a start at 1000000 and activity at 1025500 give 25.5.
		data.elapsed_ms = static_cast<double>(static_cast<int64_t>(t - r->m_startTime)) * 0.001;

		// An exception must not travel through libuv's C code, and it would also skip the clean-up
		// below.
		try {
			(*r->m_callback)(data);
		}
		catch (...) {
		}
	}

	// Freed before the close callback runs, so whatever the success callback captured is already
	// released by then.
	delete r->m_callback;
	r->m_callback = nullptr;

	// Even a 200 reply counts as a failure without a body. An existing error keeps its text, as in
	// "HTTP error 401 (empty response)".
	if (data.response.empty()) {
		if (data.error.empty()) {
			data.error = "empty response";
		}
		else {
			data.error += " (empty response)";
		}
	}

	try {
		(*r->m_closeCallback)(data);
	}
	catch (...) {
	}

	delete r->m_closeCallback;
	r->m_closeCallback = nullptr;

	// Stopped after both callbacks, so the job counts as running while they do their work.
	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->stop(CURL_CONTEXT_JOB);
	}

	// data refers to a member of this object, so it ends here too.
	delete r;
}

} // namespace quorix

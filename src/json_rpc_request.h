// One HTTP exchange with a JSON-RPC server (the daemon, a merge-mined chain), run on a chosen libuv loop by
// libcurl's multi interface. Start it from any thread with JSONRPCRequest::Call; the outcome arrives through
// the callbacks on the loop's thread. Plain HTTP only.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Declared as libuv and libcurl declare them, so users of this header need neither library's headers.
extern "C" {
typedef struct uv_timer_s uv_timer_t;
typedef struct uv_poll_s uv_poll_t;
typedef struct uv_handle_s uv_handle_t;
typedef void CURL;
typedef void CURLM;
struct curl_slist;
}

namespace quorix {

class JSONRPCRequest
{
public:
	struct CallbackData
	{
		std::vector<char> response;
		std::string error;
		double elapsed_ms = 0.0;
	};

	using CallbackBase = Callback<void, const CallbackData&>::Base;

	// req: a JSON-RPC body POSTed to "/json_rpc", or a path starting with '/' fetched by GET.
	// auth: "user:password" for digest authentication, or empty. proxy: SOCKS5 "host:port", or empty; not used
	// for local hosts. ssl: TLS is not supported, so a request asking for it is refused. loop: null means the
	// default loop (main thread only). cb runs only on success with a non-empty body; close_cb runs exactly once,
	// last. Both are owned by the request from here on. time_limit_ms: when not 0, the whole exchange ends within
	// it (for a caller with a deadline of its own); it only ever shortens the usual time-outs.
	static void Call(const std::string& address, int port, const std::string& req, const std::string& auth,
		const std::string& proxy, bool ssl, const std::string& ssl_fingerprint, CallbackBase* cb, CallbackBase* close_cb,
		uv_loop_t* loop, uint32_t time_limit_ms = 0);

	template<typename T, typename U>
	static void Call(const std::string& address, int port, const std::string& req, const std::string& auth,
		const std::string& proxy, bool ssl, const std::string& ssl_fingerprint, T&& cb, U&& close_cb, uv_loop_t* loop,
		uint32_t time_limit_ms = 0)
	{
		Call(address, port, req, auth, proxy, ssl, ssl_fingerprint,
			Callback<void, const CallbackData&>::create(std::forward<T>(cb)),
			Callback<void, const CallbackData&>::create(std::forward<U>(close_cb)), loop, time_limit_ms);
	}

	// Connect time-outs in milliseconds (0: the normal 1 s, or 5 s through a proxy); the whole exchange gets ten
	// times the connect time-out. Only tests change these.
	static void set_timeouts_for_tests(uint32_t direct_connect_ms, uint32_t proxy_connect_ms);

	static constexpr size_t RECEIVE_BUFFER_SIZE = 102400;
	static constexpr size_t MAX_RESPONSE_SIZE = 0x2000000;
	static constexpr size_t MAX_URL_LENGTH = 1023;

private:
	JSONRPCRequest(const std::string& address, int port, const std::string& req, const std::string& auth,
		const std::string& proxy, bool ssl, CallbackBase* cb, CallbackBase* close_cb, uv_loop_t* loop, uint32_t time_limit_ms);
	~JSONRPCRequest();

	JSONRPCRequest(const JSONRPCRequest&) = delete;
	JSONRPCRequest& operator=(const JSONRPCRequest&) = delete;

	struct Task;

	static int socket_func(CURL* easy, int s, int what, void* userp, void* socketp);
	static int timer_func(CURLM* multi, long timeout_ms, void* userp);
	static size_t write_func(void* buffer, size_t size, size_t count, void* userp);

	int on_socket(int s, int what);
	int on_timer(uv_timer_t* timer, long timeout_ms);
	static void on_timeout(uv_timer_t* timer);
	static void on_poll(uv_poll_t* handle, int status, int events);
	void socket_action(int s, int ev_bitmask);
	void check_multi_info();
	void shutdown();
	static void on_timer_closed(uv_handle_t* handle);
	[[noreturn]] void fail_construction(const char* what);

	std::vector<std::pair<int, uv_poll_t*>> m_pollHandles;

	CallbackBase* m_callback;
	CallbackBase* m_closeCallback;

	uv_loop_t* m_loop;
	uv_timer_t* m_timer;
	CURLM* m_multiHandle;
	CURL* m_handle;

	std::string m_url;
	std::string m_req;

	CallbackData m_callbackData;

	curl_slist* m_headers;

	uint64_t m_startTime;
	uint64_t m_firstActivityTime;

	std::string m_proxy;
};

} // namespace quorix

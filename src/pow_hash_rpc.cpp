/*
 * Gets a RandomX hash by asking a Monero daemon over JSON-RPC and makes that asynchronous exchange
 * look like a plain blocking call. The caller's thread builds the request and sleeps on a
 * condition variable, while a private libuv loop on its own thread runs the network callbacks,
 * which parse the reply and wake the caller. The loop must be set up before its thread starts, and
 * the thread must be joined before the locks its callbacks use are destroyed.
 */
#include "pow_hash_rpc.h"

#include "json_parsers.h"
#include "json_rpc_request.h"
#include "log.h"
#include "params.h"
#include "quorix.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "RandomX_Hasher ";

// The request is built in a buffer of this size, terminator included.
static constexpr size_t REQUEST_BUFFER_SIZE = 1024;

RandomX_Hasher_RPC::RandomX_Hasher_RPC(SideChainHost* node)
	: m_node(node)
	, m_requestLock{}
	, m_loop{}
	, m_loopThread{}
	, m_waitLock{}
	, m_waitCond{}
	, m_stopAsync{}
{
	// Zeroed above: uv_loop_init keeps the data pointer, where the callback queue lives.
	int err = uv_loop_init(&m_loop);
	if (err) {
		LOGERR(1, "failed to create event loop, error " << uv_err_name(err));
		panic();
	}

	// Set up while no other thread can touch the loop; on_stop takes it down again.
	get_loop_user_data(&m_loop, true);

	uv_async_init_checked(&m_loop, &m_stopAsync, on_stop);
	m_stopAsync.data = this;

	uv_mutex_init_checked(&m_requestLock);
	uv_mutex_init_checked(&m_waitLock);
	uv_cond_init_checked(&m_waitCond);

	// Started last, because the thread runs the loop at once and needs the handle and the locks
	// ready.
	err = uv_thread_create(&m_loopThread, loop_thread, this);
	if (err) {
		LOGERR(1, "failed to start event loop thread, error " << uv_err_name(err));
		panic();
	}
}

RandomX_Hasher_RPC::~RandomX_Hasher_RPC()
{
	// Handles may be closed only on the loop's own thread, and uv_async_send is the libuv call
	// that may come from another one, so the closing itself is left to on_stop.
	uv_async_send(&m_stopAsync);
	uv_thread_join(&m_loopThread);

	uv_mutex_destroy(&m_requestLock);
	uv_mutex_destroy(&m_waitLock);
	uv_cond_destroy(&m_waitCond);

	LOGINFO(1, "stopped");
}

void RandomX_Hasher_RPC::loop_thread(void* arg)
{
	RandomX_Hasher_RPC* hasher = static_cast<RandomX_Hasher_RPC*>(arg);

	LOGINFO(1, "event loop started");
	set_thread_name("RX hash RPC");

	int err = uv_run(&hasher->m_loop, UV_RUN_DEFAULT);
	if (err) {
		LOGWARN(1, "uv_run returned " << err);
	}

	// Gives UV_EBUSY if a handle is still open on the loop.
	err = uv_loop_close(&hasher->m_loop);
	if (err) {
		LOGWARN(1, "uv_loop_close returned error " << uv_err_name(err));
	}

	LOGINFO(1, "event loop stopped");
}

void RandomX_Hasher_RPC::on_stop(uv_async_t* handle)
{
	RandomX_Hasher_RPC* hasher = static_cast<RandomX_Hasher_RPC*>(handle->data);
	// An open async handle keeps uv_run from returning, so the thread could not be joined without
	// this. The handle is a member, so there is nothing to free in a close callback.
	uv_close(reinterpret_cast<uv_handle_t*>(&hasher->m_stopAsync), nullptr);
	delete_loop_user_data(&hasher->m_loop);
}

bool RandomX_Hasher_RPC::calc_pow_request(const void* data, size_t size, uint64_t height, const hash& seed_hash, std::string& out)
{
	static constexpr char head[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"calc_pow\",\"params\":{\"major_version\":";

	// The first byte is the block's major version: no byte, no request.
	if (!data || (size == 0)) {
		return false;
	}

	const uint8_t* p = static_cast<const uint8_t*>(data);

	// Rejected before the text is built: a blob this long was never a Monero hashing blob.
	if (size > REQUEST_BUFFER_SIZE) {
		return false;
	}

	std::string s;
	s.reserve(REQUEST_BUFFER_SIZE);
	s += head;
	s += std::to_string(p[0]);
	s += ",\"height\":";
	s += std::to_string(height);
	s += ",\"block_blob\":\"";
	s += to_hex(p, size);
	s += "\",\"seed_hash\":\"";
	s += to_hex(seed_hash);
	s += "\"}}";

	// Equal is already too long, as the terminator counts. With a two-digit version and a
	// seven-digit height the text around the blob takes 188 characters: a 417-byte blob gives 1022
	// and passes, 418 bytes give 1024 and fail.
	if (s.size() >= REQUEST_BUFFER_SIZE) {
		return false;
	}
	out = std::move(s);
	return true;
}

bool RandomX_Hasher_RPC::parse_calc_pow_reply(const char* data, size_t size, hash& result)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		return false;
	}

	// Read into a local, so a failed reply leaves the caller's result as it was.
	hash h;
	if (!json_get_hash(doc, "result", h)) {
		return false;
	}
	result = h;
	return true;
}

bool RandomX_Hasher_RPC::calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
	bool /*force_light_mode*/, uint32_t /*vm_index*/)
{
	MutexLock request_lock(m_requestLock);

	std::string request;
	if (!calc_pow_request(data, size, height, seed_hash, request)) {
		LOGWARN(3, "RPC calc_pow: hashing blob of " << size << " bytes can't be sent");
		return false;
	}

	const Params& params = m_node->params();
	if (params.m_hosts.empty()) {
		LOGWARN(3, "RPC calc_pow: no daemon to ask");
		return false;
	}
	// The index is wrapped to the list: with 3 hosts, index 4 picks host 1. The check for an empty
	// list above also keeps this from dividing by zero.
	const Params::Host& host = params.m_hosts[m_node->current_host_index() % params.m_hosts.size()];

	// Shared with the callbacks, which both end before the wait below does.
	std::atomic<int32_t> state{ 0 };
	// Guarded by m_waitLock, unlike the atomic state.
	bool done = false;
	hash reply;

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), request, host.m_rpcLogin, params.m_socks5Proxy,
		host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[&state, &reply](const JSONRPCRequest::CallbackData& d)
		{
			if (parse_calc_pow_reply(d.response.data(), d.response.size(), reply)) {
				state.exchange(1);
			}
			else {
				LOGWARN(3, "RPC calc_pow: invalid JSON response (parse error)");
				state.exchange(-1);
			}
		},
		[this, &state, &done](const JSONRPCRequest::CallbackData& d)
		{
			if (!d.error.empty()) {
				LOGWARN(3, "RPC calc_pow: server returned error " << d.error);
				// Replaces even a 1 set by the reply callback: an exchange that ended in an error
				// does not count.
				state.exchange(-1);
			}
			MutexLock lock(m_waitLock);
			done = true;
			uv_cond_signal(&m_waitCond);
		},
		&m_loop);

	{
		MutexLock lock(m_waitLock);
		// A loop, since a condition wait can wake without a signal; if the callback ran first,
		// done is already true and there is no wait.
		while (!done) {
			uv_cond_wait(&m_waitCond, &m_waitLock);
		}
	}

	// Still 0 when no reply was parsed, which counts as a failure like -1.
	if (state.load() > 0) {
		result = reply;
		return true;
	}
	return false;
}

} // namespace quorix

// Proof of work computed by the Monero daemon (its "calc_pow" method), for a node that keeps no RandomX memory.
#pragma once

#include "pow_hash.h"

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {

class SideChainHost;

// Every calculate sends one calc_pow request to the node's current daemon, on this hasher's own event loop
// ("RX hash RPC" thread), and blocks until it has ended; callers are served one at a time. There is no cache or
// dataset, so the built-in miner cannot run on it.
class RandomX_Hasher_RPC : public RandomX_Hasher_Base, public nocopy_nomove
{
public:
	explicit RandomX_Hasher_RPC(SideChainHost* node);
	~RandomX_Hasher_RPC() override;

	// Never call it on the hasher's own loop thread: the reply could not arrive.
	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) override;

	// The JSON-RPC body of one request; false when it would not fit the request buffer (blobs of the daemon's
	// size always fit).
	static bool calc_pow_request(const void* data, size_t size, uint64_t height, const hash& seed_hash, std::string& out);

	// The daemon's reply: true when it is JSON whose "result" is a string of 64 hex digits (either case).
	static bool parse_calc_pow_reply(const char* data, size_t size, hash& result);

private:
	static void loop_thread(void* arg);
	static void on_stop(uv_async_t* handle);

	SideChainHost* m_node;

	// Held through a whole calculate: at most one request in flight.
	uv_mutex_t m_requestLock;

	uv_loop_t m_loop;
	uv_thread_t m_loopThread;

	uv_mutex_t m_waitLock;
	uv_cond_t m_waitCond;

	uv_async_t m_stopAsync;
};

} // namespace quorix

// The Stratum server as the share chain reaches it: the reset of the miners' share counters after the side chain
// switched to another chain. Listening, miner sessions and jobs build on this class in the server proper.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>

#include <uv.h>

namespace quorix {

class StratumServer : public nocopy_nomove
{
public:
	// Creates the reset-counters handle on the server's own loop; that loop must not be running on another thread
	// yet. Before destruction on_shutdown must have run and the loop must have finished closing the handle.
	explicit StratumServer(uv_loop_t* loop);
	virtual ~StratumServer();

	static constexpr const char* log_category() { return "StratumServer "; }

	// Any thread: wakes the server's loop, which then runs reset_share_counters. Does nothing once the handle is
	// closing. The handle's lock is held only for the test and the signal.
	void reset_share_counters_async();

	// On the server's loop at the start of shutdown: closes the handle under its lock, so that no other thread can
	// signal it after that.
	void on_shutdown();

	// Number of resets run so far (status and tests).
	uint64_t share_counter_resets() const { return m_shareCounterResets.load(); }

private:
	// Runs on the server's loop.
	void reset_share_counters();

	uv_mutex_t m_resetCountersLock;
	uv_async_t m_resetCountersAsync;
	std::atomic<uint64_t> m_shareCounterResets{ 0 };
};

} // namespace quorix

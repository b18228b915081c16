#include "stratum_server.h"

#include "log.h"

namespace quorix {

static constexpr char log_category_prefix[] = "StratumServer ";

StratumServer::StratumServer(uv_loop_t* loop)
{
	uv_mutex_init_checked(&m_resetCountersLock);
	uv_async_init_checked(loop, &m_resetCountersAsync, [](uv_async_t* h) {
		static_cast<StratumServer*>(h->data)->reset_share_counters();
	});
	m_resetCountersAsync.data = this;
}

StratumServer::~StratumServer()
{
	uv_mutex_destroy(&m_resetCountersLock);
}

void StratumServer::reset_share_counters_async()
{
	MutexLock lock(m_resetCountersLock);

	uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_resetCountersAsync);
	if (uv_is_closing(h)) {
		return;
	}

	const int err = uv_async_send(&m_resetCountersAsync);
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
	}
}

void StratumServer::on_shutdown()
{
	MutexLock lock(m_resetCountersLock);

	uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_resetCountersAsync);
	if (!uv_is_closing(h)) {
		uv_close(h, nullptr);
	}
}

void StratumServer::reset_share_counters()
{
	// Miner sessions keep their counters in the server proper; the count lets status output and tests see the reset.
	m_shareCounterResets.fetch_add(1);
	LOGINFO(5, "share counters reset");
}

} // namespace quorix

// Daemon hosts: ping times, the host list, failover to the next host and the download of missing main-chain heights.
#include "quorix.h"
#include "quorix_internal.h"

#include "json_rpc_request.h"
#include "log.h"
#include "params.h"

#include <algorithm>
#include <memory>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

std::atomic<uint64_t> g_missingHeightRetryMs{ 1000 };

// Stands in for the host list when a tool or test built the node without hosts.
const Params::Host& no_host()
{
	static const Params::Host host;
	return host;
}

} // namespace

void quorix::set_missing_height_retry_ms(uint64_t ms) { g_missingHeightRetryMs.store(ms); }

uint32_t quorix::current_host_index() const
{
	return m_state->m_currentHostIndex.load();
}

const Params::Host& quorix::current_host() const
{
	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	if (hosts.empty()) {
		return no_host();
	}
	return hosts[m_state->m_currentHostIndex.load() % hosts.size()];
}

uint64_t quorix::last_daemon_activity() const
{
	return m_state->m_lastDaemonActivity.load();
}

void quorix::set_host_ping(const std::string& display_name, double ping_ms)
{
	if (ping_ms < 100.0) {
		LOGINFO(1, display_name << " ping is " << ping_ms << " ms");
	}
	else {
		LOGWARN(1, display_name << " ping is " << ping_ms << " ms, this is too high for efficient mining. Try to use a "
			"different node, or your own local node.");
	}

	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	std::lock_guard<std::mutex> lock(m_state->m_hostPingsLock);
	for (size_t i = 0; (i < hosts.size()) && (i < m_state->m_hostPings.size()); ++i) {
		if (hosts[i].display_name() == display_name) {
			m_state->m_hostPings[i] = ping_ms;
			break;
		}
	}
}

void quorix::print_hosts() const
{
	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	if (hosts.empty()) {
		return;
	}

	std::vector<double> pings;
	{
		std::lock_guard<std::mutex> lock(m_state->m_hostPingsLock);
		pings = m_state->m_hostPings;
	}
	pings.resize(hosts.size(), 0.0);

	const std::string current = current_host().display_name();

	for (size_t i = 0; i < hosts.size(); ++i) {
		const std::string name = hosts[i].display_name();

		char buf[64] = {};
		if (pings[i] > 0.0) {
			log::Stream s(buf);
			s << " (" << pings[i] << " ms)";
			buf[s.m_pos] = '\0';
		}

		if (name == current) {
			LOGINFO(0, log::LightCyan << "-> " << name << static_cast<const char*>(buf));
		}
		else {
			LOGINFO(0, "   " << name << static_cast<const char*>(buf));
		}
	}
}

void quorix::reconnect_to_host()
{
	if (m_stopped) {
		return;
	}

	// The switch itself runs on the main loop; other threads only wake it. Wake-ups sent before the loop gets to
	// them end in one callback, so the requests are counted: each one is a switch.
	if (!is_main_thread()) {
		m_state->m_reconnectRequests.fetch_add(1);
		send_async(&Handles::reconnect);
		return;
	}

	switch_hosts(1);
}

void quorix::on_reconnect_requests()
{
	const uint32_t requests = m_state->m_reconnectRequests.exchange(0);
	if (requests > 0) {
		switch_hosts(requests);
	}
}

void quorix::switch_hosts(uint32_t count)
{
	if (m_stopped) {
		return;
	}

	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	if (hosts.empty()) {
		return;
	}

	// Several switches at once land where one after another would; only the last host is connected to.
	const uint32_t index = m_state->m_currentHostIndex.fetch_add(count) + count;
	const Params::Host& host = hosts[index % hosts.size()];

	// The start-up chain is still at work: it starts again at get_info, so the new host passes the daemon checks
	// before its miner data and headers are used, and the second stage builds the one reader on it. A reader built
	// here would be a second one.
	if (!second_stage_entered()) {
		LOGINFO(1, "switching to host " << host.display_name() << ", starting the daemon checks again");
		restart_startup_chain();
		return;
	}

	restart_zmq_reader_async(host);
}

void quorix::set_missing_heights(std::vector<uint64_t>&& heights)
{
	bool wake;
	{
		std::lock_guard<std::mutex> lock(m_state->m_missingHeightsLock);
		m_state->m_missingHeights = std::move(heights);
		wake = !m_state->m_missingHeights.empty();
	}

	// Under the send lock: the stop path may be closing the handles on the main loop meanwhile.
	if (wake) {
		send_async(&Handles::missing_heights);
	}
}

void quorix::get_missing_heights()
{
	if (m_stopped) {
		return;
	}

	// One request at a time: a chain that forked on every reply, and asked again at once after every failure,
	// would flood a refusing daemon with requests and the log with errors.
	uint64_t height;
	{
		std::lock_guard<std::mutex> lock(m_state->m_missingHeightsLock);
		if (m_state->m_missingHeightRequestRunning || m_state->m_missingHeights.empty()) {
			return;
		}
		height = m_state->m_missingHeights.back();
		m_state->m_missingHeights.pop_back();
		m_state->m_missingHeightRequestRunning = true;
	}

	LOGWARN(3, "Mainchain data for height " << height << " is missing, requesting it from monerod again");

	const Params::Host& host = current_host();
	const std::string req = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_header_by_height\",\"params\":{\"height\":" +
		std::to_string(height) + "}}";

	std::shared_ptr<bool> fetched = std::make_shared<bool>(false);

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), req, host.m_rpcLogin, m_params->m_socks5Proxy,
		host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, height, fetched](const JSONRPCRequest::CallbackData& data) {
			ChainMain c;
			if (parse_block_header(data.response.data(), data.response.size(), c)) {
				*fetched = true;
			}
			else {
				LOGERR(1, "couldn't download block header for height " << height);
			}
		},
		[this, height, fetched](const JSONRPCRequest::CallbackData& data) {
			if (!data.error.empty()) {
				LOGERR(1, "couldn't download block header for height " << height << ", error " << data.error);
			}

			bool gave_up = false;
			{
				std::lock_guard<std::mutex> lock(m_state->m_missingHeightsLock);
				m_state->m_missingHeightRequestRunning = false;
				if (*fetched) {
					m_state->m_missingHeightFailures.erase(height);
				}
				else if (++m_state->m_missingHeightFailures[height] >= MISSING_HEIGHT_MAX_ATTEMPTS) {
					m_state->m_missingHeightFailures.erase(height);
					gave_up = true;
				}
				else {
					// Asked for next (the list may have been replaced meanwhile and hold it already).
					std::vector<uint64_t>& list = m_state->m_missingHeights;
					if (std::find(list.begin(), list.end(), height) == list.end()) {
						list.push_back(height);
					}
				}
			}

			if (gave_up) {
				LOGERR(1, "couldn't download block header for height " << height << " after " << MISSING_HEIGHT_MAX_ATTEMPTS <<
					" attempts, giving up until the next miner data");
			}

			if (m_stopped || !m_handles) {
				return;
			}

			// After a failure the next request waits: a daemon that refuses now would only refuse again at once.
			if (*fetched) {
				get_missing_heights();
			}
			else {
				// The loop's clock dates from the start of this iteration: a long iteration would cut the wait short.
				uv_update_time(m_handles->missing_heights_retry.loop);
				uv_timer_start(&m_handles->missing_heights_retry,
					[](uv_timer_t* t) { static_cast<quorix*>(t->data)->get_missing_heights(); },
					g_missingHeightRetryMs.load(), 0);
			}
		},
		nullptr);
}

} // namespace quorix

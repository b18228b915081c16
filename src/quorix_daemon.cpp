// The daemon start-up chain: get_info, get_version, miner data and the block header download.
#include "quorix.h"
#include "quorix_internal.h"

#include "daemon_records.h"
#include "json_rpc_request.h"
#include "keccak.h"
#include "key_cache.h"
#include "log.h"
#include "mempool.h"
#include "pow_hash.h"
#include "side_chain.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

constexpr char GET_INFO_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_info\"}";
constexpr char GET_VERSION_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_version\"}";
constexpr char GET_MINER_DATA_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_miner_data\"}";

// Headers per range request: the daemon includes both ends, so start .. start + 1000.
constexpr uint64_t RANGE_SIZE = 1001;

// RandomX seed heights change every 2048 blocks.
constexpr uint64_t SEED_EPOCH = 2048;

// A daemon that does not answer get_info is asked again after 1 s, then 2, 4, ... up to this many seconds.
constexpr uint32_t GET_INFO_MAX_RETRY_SECONDS = 30;

// The length of one of those seconds (tests shorten it).
std::atomic<uint32_t> g_getInfoRetryUnitMs{ 1000 };

const char* seconds_unit(uint32_t n)
{
	return (n == 1) ? " second" : " seconds";
}

// The daemon option that publishes on the host's ZMQ address.
std::string zmq_pub_option(const Params::Host& host)
{
	const bool is_v6 = (host.m_address.find(':') != std::string::npos);
	return "--zmq-pub tcp://" + (is_v6 ? '[' + host.m_address + ']' : host.m_address) + ':' + std::to_string(host.m_zmqPort);
}

// The line above and below the new-miner-data notice.
const std::string MINER_DATA_RULE(111, '-');

std::string block_header_request(uint64_t height)
{
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_header_by_height\",\"params\":{\"height\":" +
		std::to_string(height) + "}}";
}

std::string block_headers_range_request(uint64_t start, uint64_t last)
{
	return "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_block_headers_range\",\"params\":{\"start_height\":" +
		std::to_string(start) + ",\"end_height\":" + std::to_string(last) + "}}";
}

uint64_t previous_seed_height(uint64_t height)
{
	const uint64_t s = randomx_seed_height(height);
	return (s >= SEED_EPOCH) ? (s - SEED_EPOCH) : 0;
}

// The seed heights a node at `height` still needs: s0, s0 - 2048, ... down to the first one at or below the seed
// height of the oldest kept block (never below 2047, so the walk ends above zero).
template<typename F>
void for_each_kept_seed_height(uint64_t height, uint64_t keep, F&& f)
{
	const uint64_t s0 = randomx_seed_height(height);
	const uint64_t q = (height > keep) ? randomx_seed_height(height - keep) : 0;
	const uint64_t floor = std::max<uint64_t>(q, SEED_EPOCH - 1);
	for (uint64_t s = s0;; s -= SEED_EPOCH) {
		f(s);
		if (s <= floor) {
			break;
		}
	}
}

quorix::LastRangeHandler& last_range_handler_for_tests()
{
	static quorix::LastRangeHandler handler;
	return handler;
}

struct RetryTimer
{
	uv_timer_t timer;
	quorix* node;
	std::function<void()> f;
};

void free_retry_timer(uv_handle_t* h)
{
	delete static_cast<RetryTimer*>(h->data);
}

} // namespace

void quorix::set_last_range_handler_for_tests(LastRangeHandler handler)
{
	last_range_handler_for_tests() = std::move(handler);
}

// ---------------------------------------------------------------------------------------------------------------------
// Retries: a second on a timer, so the main loop keeps serving signals, submissions and the data API meanwhile.

void quorix::retry_in_one_second(std::function<void()>&& f)
{
	retry_after_ms(1000, std::move(f));
}

void quorix::retry_after_ms(uint64_t ms, std::function<void()>&& f)
{
	if (stopped()) {
		return;
	}

	RetryTimer* t = new RetryTimer();
	t->node = this;
	t->f = std::move(f);
	t->timer.data = t;

	uv_loop_t* loop = uv_default_loop_checked();
	const int err = uv_timer_init(loop, &t->timer);
	if (err) {
		LOGERR(1, "failed to create a retry timer, error " << uv_err_name(err));
		delete t;
		return;
	}

	m_state->m_retryTimers.push_back(&t->timer);

	// The loop's clock may be stale (a long callback, or no loop run yet): the second counts from now.
	uv_update_time(loop);

	uv_timer_start(&t->timer, [](uv_timer_t* h) {
		RetryTimer* t = static_cast<RetryTimer*>(h->data);
		quorix* node = t->node;
		std::vector<uv_timer_t*>& timers = node->m_state->m_retryTimers;
		timers.erase(std::remove(timers.begin(), timers.end(), h), timers.end());

		std::function<void()> f = std::move(t->f);
		uv_close(reinterpret_cast<uv_handle_t*>(h), free_retry_timer);
		if (!node->stopped()) {
			f();
		}
	}, ms, 0);
}

void quorix::cancel_retries()
{
	for (uv_timer_t* h : m_state->m_retryTimers) {
		uv_timer_stop(h);
		uv_close(reinterpret_cast<uv_handle_t*>(h), free_retry_timer);
	}
	m_state->m_retryTimers.clear();
}

// ---------------------------------------------------------------------------------------------------------------------
// get_info and get_version

void quorix::get_info()
{
	m_state->m_startupChainStarted = true;
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), GET_INFO_REQUEST, host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, generation](const JSONRPCRequest::CallbackData& d) {
			if (!startup_reply_stale(generation, "get_info")) {
				on_get_info_reply(d.response.data(), d.response.size());
			}
		},
		[this, host, generation](const JSONRPCRequest::CallbackData& d) {
			// A failure of a replaced run must not move the host index on, nor send get_info again.
			if (d.error.empty() || startup_reply_stale(generation, "get_info")) {
				return;
			}
			// No daemon (or none that answers) is asked less and less often, so that the log is not flooded.
			const uint32_t seconds = get_info_retry_seconds(++m_state->m_getInfoFailures);
			LOGWARN(1, "get_info RPC request to host " << host.display_name() << " failed: " << d.error << ", trying again in " <<
				seconds << seconds_unit(seconds));
			if (!m_state->m_daemonHintGiven) {
				m_state->m_daemonHintGiven = true;
				LOGWARN(1, "is monerod running with --rpc-bind-port " << host.m_rpcPort << " and " << zmq_pub_option(host) << "?");
			}
			if (stopped()) {
				return;
			}
			retry_get_info_on_next_host(seconds);
		},
		nullptr);
}

uint32_t quorix::get_info_retry_seconds(uint32_t failures)
{
	uint32_t seconds = 1;
	for (uint32_t i = 1; (i < failures) && (seconds < GET_INFO_MAX_RETRY_SECONDS); ++i) {
		seconds *= 2;
	}
	return std::min(seconds, GET_INFO_MAX_RETRY_SECONDS);
}

void quorix::set_get_info_retry_unit_ms(uint32_t ms)
{
	g_getInfoRetryUnitMs = ms;
}

void quorix::retry_get_info_on_next_host(uint32_t seconds)
{
	retry_startup_step([this]() {
		m_state->m_currentHostIndex.fetch_add(1);
		get_info();
	}, static_cast<uint64_t>(seconds) * g_getInfoRetryUnitMs.load());
}

uint64_t quorix::startup_generation() const
{
	return m_state->m_startupGeneration;
}

bool quorix::startup_reply_stale(uint64_t generation, const char* method) const
{
	if (generation == m_state->m_startupGeneration) {
		return false;
	}
	LOGINFO(2, "ignoring the " << method << " reply to a request sent before the switch of hosts");
	return true;
}

void quorix::retry_startup_step(std::function<void()>&& f, uint64_t delay_ms)
{
	const uint64_t generation = startup_generation();
	retry_after_ms(delay_ms, [this, generation, f = std::move(f)]() {
		if (generation == startup_generation()) {
			f();
		}
	});
}

void quorix::restart_startup_chain()
{
	if (!m_state->m_startupChainStarted) {
		return;
	}
	++m_state->m_startupGeneration;

	// The new run starts from a clean slate. Its retries wait from scratch (before the second stage every waiting
	// retry is one of the chain's).
	cancel_retries();
	m_state->m_getInfoFailures = 0;
	m_state->m_daemonHintGiven = false;
	// The old run's miner-data request, if any, no longer counts: its completion leaves the flag to the new run.
	m_state->m_minerDataInFlight = false;
	// Its reply must go on to the header download even when it is byte for byte the old run's (the same daemon
	// behind another host, or the same host again): a duplicate would be ignored and the chain would stall.
	m_state->m_minerDataDigest = hash();
	// The old host's records (its miner data and headers) are fetched again from the new one; another daemon's
	// blocks above the new tip would otherwise stay and count among the newest.
	{
		WriteLock lock(m_state->m_mainchainLock);
		m_state->m_mainchainByHeight.clear();
		m_state->m_mainchainByHash.clear();
	}
	get_info();
}

void quorix::on_get_info_reply(const char* data, size_t size)
{
	if (stopped()) {
		return;
	}

	// The daemon answers: a failure from now on starts the back-off afresh.
	m_state->m_getInfoFailures = 0;

	DaemonInfo info;
	switch (read_get_info_reply(data, size, info)) {
	case DaemonReply::Ok:
		break;
	case DaemonReply::NoResult:
		LOGWARN(1, "get_info RPC response is invalid (\"result\" not found), trying again in 1 second");
		retry_get_info_on_next_host();
		return;
	case DaemonReply::Invalid:
		LOGWARN(1, "get_info RPC response is invalid, trying again in 1 second");
		retry_get_info_on_next_host();
		return;
	}

	if (!info.synchronized || info.busy_syncing) {
		LOGINFO(1, "monerod is " << (info.busy_syncing ? "busy syncing" : "not synchronized") << ", trying again in 1 second");
		retry_get_info_on_next_host();
		return;
	}

	const NetworkType daemon_type = info.network_type;
	const NetworkType sidechain_type = SideChain::network_type();
	if (daemon_type == sidechain_type) {
		get_version();
		return;
	}

	LOGERR(1, "monerod is on " << network_type_name(daemon_type) << ", but you're mining to a " << network_type_name(sidechain_type) << " sidechain");
	panic();
}

void quorix::get_version()
{
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), GET_VERSION_REQUEST, host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, generation](const JSONRPCRequest::CallbackData& d) {
			if (!startup_reply_stale(generation, "get_version")) {
				on_get_version_reply(d.response.data(), d.response.size());
			}
		},
		[this, generation](const JSONRPCRequest::CallbackData& d) {
			if (d.error.empty() || startup_reply_stale(generation, "get_version")) {
				return;
			}
			LOGWARN(1, "get_version RPC request failed: " << d.error << ", trying again in 1 second");
			if (stopped()) {
				return;
			}
			retry_startup_step([this]() { get_version(); });
		},
		nullptr);
}

void quorix::on_get_version_reply(const char* data, size_t size)
{
	if (stopped()) {
		return;
	}

	DaemonVersion v;
	switch (read_get_version_reply(data, size, v)) {
	case DaemonReply::Ok:
		break;
	case DaemonReply::NoResult:
		LOGWARN(1, "get_version RPC response is invalid (\"result\" not found), trying again in 1 second");
		retry_startup_step([this]() { get_version(); });
		return;
	case DaemonReply::Invalid:
		LOGWARN(1, "get_version RPC response is invalid, trying again in 1 second");
		retry_startup_step([this]() { get_version(); });
		return;
	}

	if (!v.status_ok) {
		LOGWARN(1, "get_version RPC failed, trying again in 1 second");
		retry_startup_step([this]() { get_version(); });
		return;
	}

	const uint64_t version = v.version;
	constexpr uint64_t required_major = 3;
	constexpr uint64_t required_minor = 10;
	constexpr uint64_t required = (required_major << 16) | required_minor;

	if (version >= required) {
		get_miner_data(true);
		return;
	}

	LOGERR(1, "monerod RPC v" << (version >> 16) << '.' << (version & 0xFFFF) << " is incompatible, update to RPC >= v" <<
		required_major << '.' << required_minor << " (Monero v0.18.0.0 or newer)");
	panic();
}

// ---------------------------------------------------------------------------------------------------------------------
// Miner data

void quorix::get_miner_data(bool retry)
{
	if (m_state->m_minerDataInFlight) {
		return;
	}
	m_state->m_minerDataInFlight = true;

	// Before the second stage its reply leads on to the header download: one from a replaced run of the start-up
	// chain is dropped (after the stage the run no longer changes).
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), GET_MINER_DATA_REQUEST, host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, host, generation](const JSONRPCRequest::CallbackData& d) {
			if (startup_reply_stale(generation, "get_miner_data")) {
				return;
			}
			parse_miner_data_reply(d.response.data(), d.response.size());
			set_host_ping(host.display_name(), d.elapsed_ms);
		},
		[this, host, retry, generation](const JSONRPCRequest::CallbackData& d) {
			// The switch cleared the flag for the new run, whose request may be the one in flight now.
			if (generation != startup_generation()) {
				return;
			}
			if (d.error.empty()) {
				m_state->m_minerDataInFlight = false;
				return;
			}

			if (retry) {
				LOGWARN(1, "get_miner_data RPC request to host " << host.display_name() << " failed: " << d.error << ", trying again in 1 second");
			}
			else {
				LOGWARN(1, "get_miner_data RPC request to host " << host.display_name() << " failed: " << d.error);
			}

			if (retry && !stopped()) {
				// The flag stays set for the second, as a blocking wait would have kept any other request out.
				retry_startup_step([this]() {
					m_state->m_minerDataInFlight = false;
					get_miner_data(true);
				});
			}
			else {
				m_state->m_minerDataInFlight = false;
			}
		},
		nullptr);
}

void quorix::parse_miner_data_reply(const char* data, size_t size)
{
	if (stopped()) {
		return;
	}

	hash digest;
	keccak_256(data, size, digest);
	if (digest == m_state->m_minerDataDigest) {
		LOGWARN(4, "Received a duplicate get_miner_data RPC response, ignoring it");
		return;
	}
	m_state->m_minerDataDigest = digest;

	MinerData miner_data;
	switch (read_miner_data_reply(data, size, miner_data)) {
	case MinerDataReply::Ok:
		break;
	case MinerDataReply::Invalid:
		LOGWARN(1, "get_miner_data RPC response is invalid, skipping it");
		return;
	case MinerDataReply::ParseFailed:
		LOGWARN(1, "get_miner_data RPC response failed to parse, skipping it");
		return;
	}

	handle_miner_data(miner_data);

	if (m_state->m_secondStageEntered.load() == 0) {
		download_block_headers1(miner_data.height);
	}
}

void quorix::handle_miner_data(MinerData& data)
{
	// The pool becomes the daemon's backlog; transactions already held keep the time they first arrived, the others
	// are candidates for the template built next.
	m_mempool->swap_backlog(data.tx_backlog);

	{
		WriteLock lock(m_state->m_mainchainLock);

		ChainMain& next = m_state->m_mainchainByHeight[data.height];
		next.height = data.height;
		next.difficulty = data.difficulty;

		if (data.height > 0) {
			ChainMain& top = m_state->m_mainchainByHeight[data.height - 1];
			top.height = data.height - 1;
			top.id = data.prev_id;
			m_state->m_mainchainByHash[top.id] = top;
		}

		// Old records go, except the RandomX seed heights that shares in the window may still need.
		const uint64_t keep = m_mainChainRecordsToKeep;
		std::vector<uint64_t> seeds;
		for_each_kept_seed_height(data.height, keep, [&seeds](uint64_t s) { seeds.push_back(s); });

		for (auto it = m_state->m_mainchainByHeight.begin();
			(it != m_state->m_mainchainByHeight.end()) && (it->first + keep < data.height);) {
			if (std::find(seeds.begin(), seeds.end(), it->first) != seeds.end()) {
				++it;
				continue;
			}
			m_state->m_mainchainByHash.erase(it->second.id);
			it = m_state->m_mainchainByHeight.erase(it);
		}
	}

	data.tx_backlog.clear();
	data.mark_received();

	{
		WriteLock lock(m_state->m_minerDataLock);
		// Merge-mining state is the node's, not the daemon's.
		data.aux_chains = m_state->m_minerData.aux_chains;
		data.aux_nonce = m_state->m_minerData.aux_nonce;
		m_state->m_minerData = data;
	}

	m_state->m_seedUpdatePending.exchange(true);

	// A peer's block of this height may have come before this miner data: the daemon can take it now.
	if (m_sideChain) {
		m_sideChain->submit_waiting_monero_blocks(data);
	}

	recompute_median_timestamp();
	// The template rebuilt below merge-mines the aux chains as they stand now.
	update_aux_data(hash());

	LOGINFO(2, "new miner data\n" << MINER_DATA_RULE <<
		"\nhost                    = " << current_host().display_name() <<
		"\nmajor_version           = " << static_cast<uint32_t>(data.major_version) <<
		"\nheight                  = " << data.height <<
		"\nprev_id                 = " << log::LightBlue << data.prev_id << log::NoColor <<
		"\nseed_hash               = " << log::LightBlue << data.seed_hash << log::NoColor <<
		"\ndifficulty              = " << data.difficulty <<
		"\nmedian_weight           = " << data.median_weight <<
		"\nalready_generated_coins = " << data.already_generated_coins <<
		"\ntransactions            = " << m_mempool->size() <<
		"\n" << MINER_DATA_RULE);

	if (m_sideChain && m_sideChain->precalc_finished() && g_keyDerivationCache) {
		g_keyDerivationCache->clear(static_cast<uint64_t>(m_state->m_lastMinerDataTime.load()));
	}
	m_state->m_lastMinerDataTime = steady_seconds();
	set_last_daemon_activity(static_cast<uint64_t>(steady_seconds()));

	if (is_main_thread()) {
		update_block_template();
	}
	else {
		update_block_template_async(false);
	}

	m_state->m_lastDaemonActivity = static_cast<uint64_t>(steady_seconds());

	if (m_state->m_secondStageEntered.load() == 0) {
		return;
	}

	set_missing_heights(missing_main_chain_heights(data.height));
}

std::vector<uint64_t> quorix::missing_main_chain_heights(uint64_t height) const
{
	const uint64_t keep = m_mainChainRecordsToKeep;
	std::vector<uint64_t> missing;

	ReadLock lock(m_state->m_mainchainLock);
	auto is_missing = [this](uint64_t h) {
		auto it = m_state->m_mainchainByHeight.find(h);
		return (it == m_state->m_mainchainByHeight.end()) || it->second.difficulty.empty();
	};

	for (uint64_t h = height; (h + keep > height) && (h >= 1); --h) {
		if (is_missing(h)) {
			missing.push_back(h);
		}
	}
	for_each_kept_seed_height(height, keep, [&](uint64_t s) {
		if (is_missing(s)) {
			missing.push_back(s);
		}
	});

	std::sort(missing.begin(), missing.end());
	missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
	return missing;
}

// ---------------------------------------------------------------------------------------------------------------------
// Block header download

void quorix::download_block_headers1(uint64_t height)
{
	const uint64_t prev_seed_height = previous_seed_height(height);
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), block_header_request(prev_seed_height), host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, prev_seed_height, height, generation](const JSONRPCRequest::CallbackData& d) {
			if (startup_reply_stale(generation, "get_block_header_by_height")) {
				return;
			}
			ChainMain block;
			if (parse_block_header(d.response.data(), d.response.size(), block)) {
				if (m_hasher) {
					m_hasher->set_old_seed(block.id);
				}
				download_block_headers2(height);
			}
			else {
				LOGERR(1, "fatal error: couldn't download block header for seed height " << prev_seed_height);
				retry_startup_step([this, height]() { download_block_headers1(height); });
			}
		},
		[this, prev_seed_height, height, generation](const JSONRPCRequest::CallbackData& d) {
			if (d.error.empty() || startup_reply_stale(generation, "get_block_header_by_height")) {
				return;
			}
			LOGERR(1, "fatal error: couldn't download block header for seed height " << prev_seed_height << ", error " << d.error);
			retry_startup_step([this, height]() { download_block_headers1(height); });
		},
		nullptr);
}

void quorix::download_block_headers2(uint64_t height)
{
	const uint64_t seed_height = randomx_seed_height(height);
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), block_header_request(seed_height), host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, seed_height, height, generation](const JSONRPCRequest::CallbackData& d) {
			if (startup_reply_stale(generation, "get_block_header_by_height")) {
				return;
			}
			ChainMain block;
			if (parse_block_header(d.response.data(), d.response.size(), block)) {
				const uint64_t keep = m_mainChainRecordsToKeep;
				const uint64_t start = (keep < height) ? randomx_seed_height(height - keep) : 0;
				download_block_headers3(start, height);
			}
			else {
				LOGERR(1, "fatal error: couldn't download block header for seed height " << seed_height);
				retry_startup_step([this, height]() { download_block_headers2(height); });
			}
		},
		[this, seed_height, height, generation](const JSONRPCRequest::CallbackData& d) {
			if (d.error.empty() || startup_reply_stale(generation, "get_block_header_by_height")) {
				return;
			}
			LOGERR(1, "fatal error: couldn't download block header for seed height " << seed_height << ", error " << d.error);
			retry_startup_step([this, height]() { download_block_headers2(height); });
		},
		nullptr);
}

void quorix::download_block_headers3(uint64_t start, uint64_t end)
{
	if (end - start <= RANGE_SIZE) {
		download_block_headers4(start, end);
		return;
	}

	const uint64_t last = start + RANGE_SIZE - 1;
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), block_headers_range_request(start, last), host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, start, last, end, generation](const JSONRPCRequest::CallbackData& d) {
			if (startup_reply_stale(generation, "get_block_headers_range")) {
				return;
			}
			if (parse_block_headers_range(d.response.data(), d.response.size()) == RANGE_SIZE) {
				download_block_headers3(last + 1, end);
			}
			else {
				LOGERR(1, "Couldn't download block headers for heights " << start << " - " << last);
				retry_startup_step([this, start, end]() { download_block_headers3(start, end); });
			}
		},
		[this, start, last, end, generation](const JSONRPCRequest::CallbackData& d) {
			if (d.error.empty() || startup_reply_stale(generation, "get_block_headers_range")) {
				return;
			}
			LOGERR(1, "Couldn't download block headers for heights " << start << " - " << last << ", error " << d.error);
			retry_startup_step([this, start, end]() { download_block_headers3(start, end); });
		},
		nullptr);
}

void quorix::download_block_headers4(uint64_t start, uint64_t end)
{
	const uint64_t generation = startup_generation();
	const Params::Host& host = current_host();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), block_headers_range_request(start, end - 1), host.m_rpcLogin,
		m_params->m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this, start, end, host, generation](const JSONRPCRequest::CallbackData& d) {
			if (startup_reply_stale(generation, "get_block_headers_range")) {
				return;
			}
			const LastRangeHandler& handler = last_range_handler_for_tests();
			if (handler) {
				handler(*this, d.response.data(), d.response.size(), start, end, host);
			}
			else {
				start_second_stage(d.response.data(), d.response.size(), start, end, host);
			}
		},
		[this, start, end, generation](const JSONRPCRequest::CallbackData& d) {
			if (d.error.empty() || startup_reply_stale(generation, "get_block_headers_range")) {
				return;
			}
			LOGERR(1, "Couldn't download block headers for heights " << start << " - " << end - 1 << ", error " << d.error);
			retry_startup_step([this, start, end]() { download_block_headers4(start, end); });
		},
		nullptr);
}

uint32_t quorix::parse_block_headers_range(const char* data, size_t size)
{
	std::vector<ChainMain> headers;
	switch (read_headers_range_reply(data, size, headers)) {
	case HeadersRangeReply::Ok:
		break;
	case HeadersRangeReply::InvalidJson:
		LOGERR(1, "parse_block_headers_range: invalid JSON response from daemon");
		return 0;
	case HeadersRangeReply::NoResult:
		LOGERR(1, "parse_block_headers_range: invalid JSON response from daemon: 'result' is not found or not an object");
		return 0;
	case HeadersRangeReply::NoHeaders:
		LOGERR(1, "parse_block_headers_range: invalid JSON response from daemon: 'headers' is not found or not an array");
		return 0;
	}

	uint64_t lowest = UINT64_MAX;
	uint64_t highest = 0;
	{
		WriteLock lock(m_state->m_mainchainLock);

		for (const ChainMain& c : headers) {
			lowest = std::min(lowest, c.height);
			highest = std::max(highest, c.height);
			m_state->m_mainchainByHeight[c.height] = c;
			m_state->m_mainchainByHash[c.id] = c;
		}

		LOGINFO(4, "parsed " << headers.size() << " block headers for heights " << lowest << " - " << highest);
	}

	return static_cast<uint32_t>(headers.size());
}

} // namespace quorix

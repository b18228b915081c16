#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "console.h"
#include "daemon_records.h"
#include "key_cache.h"
#include "log.h"
#include "mempool.h"
#include "miner.h"
#include "params.h"
#include "platform.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "pow_hash_rpc.h"
#include "quorix_api.h"
#include "quorix_http.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "crypto.h"
#include "wallet.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>
#include <mutex>
#include <unordered_map>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// Fixed text for the wallet check's test key pair (33 ASCII characters).
constexpr char WALLET_CHECK_SEED[] = "quorix wallet check: test keys 01";
static_assert(sizeof(WALLET_CHECK_SEED) - 1 == 33, "33 characters");

std::atomic<int64_t> g_stopWaitLimitMs{ 30000 };

// The mining wallet's keys must give a one-time output key: a key that is no curve point fails here.
bool wallet_keys_usable(const Wallet& w)
{
	hash pub, sec;
	generate_keys_from_seed(pub, sec, reinterpret_cast<const uint8_t*>(WALLET_CHECK_SEED), sizeof(WALLET_CHECK_SEED) - 1);

	std::unique_ptr<Cache> own;
	Cache* cache = g_keyDerivationCache;
	if (!cache) {
		own.reset(new Cache());
		cache = own.get();
	}

	hash derivation, eph_public_key;
	uint8_t view_tag = 0;
	return cache->get_key_derivation(w.view_public_key(), sec, 0, derivation, view_tag) &&
		cache->get_derived_public_key(derivation, 0, w.spend_public_key(), eph_public_key);
}

} // namespace

void print_subaddress_warning()
{
	LOGWARN(1, log::Yellow << "Subaddresses will be removed in Quorix v5 because Monero FCMP++/Carrot hardfork does not support them for mining");
	LOGWARN(1, log::Yellow << "It is strongly recommended to switch to a regular wallet address for mining at least a day before the hardfork");
}

void quorix::set_stop_wait_limit_ms(int64_t ms) { g_stopWaitLimitMs.store(ms); }
int64_t quorix::stop_wait_limit_ms() { return g_stopWaitLimitMs.load(); }

quorix::quorix(const Params& params)
	: m_params(&params)
	, m_state(new State())
	, m_startTime(static_cast<uint64_t>(steady_seconds()))
{
	LOGINFO(1, log::LightCyan << build_version_string());

	// Published before any background job can start.
	g_backgroundJobTracker = new BackgroundJobTracker();

	// Until the host list exists, the node keeps one ping time per daemon host here.
	m_state->m_hostPings.assign(params.m_hosts.size(), 0.0);

	if (params.m_subaddressGiven) {
		print_subaddress_warning();
	}

	// A failure from here on leaves nothing behind: the tracker, the handles and the data API made so far go again.
	auto fail = [this](const char* what) {
		delete m_api;
		m_api = nullptr;
		if (m_handles) {
			m_handles->close_all();
			m_handles = nullptr;
		}
		delete g_backgroundJobTracker;
		g_backgroundJobTracker = nullptr;
		throw std::runtime_error(what);
	};

	if (!wallet_keys_usable(params.m_wallet)) {
		LOGERR(1, log::Red << "Invalid wallet address: get_eph_public_key failed");
		fail("invalid wallet address");
	}

	switch (params.m_wallet.type()) {
	case NetworkType::Testnet:  LOGWARN(1, log::Yellow << "Mining to a testnet wallet address"); break;
	case NetworkType::Stagenet: LOGWARN(1, log::Yellow << "Mining to a stagenet wallet address"); break;
	default: break;
	}

	// The default loop of the main thread (tests that build a node without one marking get no warning line).
	uv_loop_t* loop = uv_default_loop();
	m_handles = new Handles();
	{
		struct AsyncInit { uv_async_t* h; uv_async_cb cb; };
		const AsyncInit asyncs[] = {
			{ &m_handles->submit_block, [](uv_async_t* h) { static_cast<quorix*>(h->data)->submit_block(); } },
			{ &m_handles->submit_aux_block, [](uv_async_t* h) { static_cast<quorix*>(h->data)->submit_aux_block(); } },
			{ &m_handles->update_block_template, [](uv_async_t* h) { static_cast<quorix*>(h->data)->update_block_template(); } },
			{ &m_handles->stop, [](uv_async_t* h) { static_cast<quorix*>(h->data)->on_stop(); } },
			{ &m_handles->reconnect, [](uv_async_t* h) { static_cast<quorix*>(h->data)->on_reconnect_requests(); } },
			{ &m_handles->missing_heights, [](uv_async_t* h) { static_cast<quorix*>(h->data)->get_missing_heights(); } },
		};
		for (const AsyncInit& a : asyncs) {
			const int err = uv_async_init(loop, a.h, a.cb);
			if (err) {
				LOGERR(1, log::Red << "uv_async_init failed, error " << uv_err_name(err));
				fail("uv_async_init failed");
			}
			a.h->data = this;
			++m_handles->initialised;
		}
	}

	uv_rwlock_init_checked(&m_state->m_mainchainLock);
	uv_rwlock_init_checked(&m_state->m_minerDataLock);

	for (uv_timer_t* t : { &m_handles->timer, &m_handles->missing_heights_retry, &m_handles->submit_block_retry }) {
		const int err = uv_timer_init(loop, t);
		if (err) {
			LOGERR(1, log::Red << "uv_timer_init failed, error " << uv_err_name(err));
			fail("uv_timer_init failed");
		}
		t->data = this;
		++m_handles->initialised;
	}

	if (!params.m_apiPath.empty()) {
		// A folder that isn't there was named in its log line already.
		try {
			m_api = new quorix_api(params.m_apiPath, params.m_localStats);
		}
		catch (const std::exception& e) {
			fail(e.what());
		}
	}
	else if (params.m_localStats) {
		LOGERR(1, log::Red << "--local-api and --stratum-api command line parameters can't be used without --data-api");
		fail("--local-api without --data-api");
	}

	// Before the hasher and the block template, which read its settings. A config file that can't be used was named
	// in its log line already.
	try {
		m_sideChain = new SideChain(this, params.m_wallet.type());
	}
	catch (const std::exception& e) {
		fail(e.what());
	}

	// Keep enough main-chain records to look back over the whole PPLNS window (four times its time span).
	const uint64_t needed = m_sideChain->pplns_window() * m_sideChain->block_time() * 4 / 120;
	if (needed > m_mainChainRecordsToKeep) {
		m_mainChainRecordsToKeep = needed;
	}

	if (params.m_disableRandomX) {
		m_hasher = new RandomX_Hasher_RPC(this);
	}
	else {
		m_hasher = new RandomX_Hasher(this);
	}

	create_share_lock();

	m_blockTemplate.reset(new BlockTemplate(m_sideChain, m_hasher));
	m_mempool.reset(new Mempool());

	m_minerLink.reset(new MinerLink(this));

	// Whatever arrives, the node's own work keeps its descriptors: its servers take incoming connections only up to
	// the limit less a reserve for that work and the outgoing P2P peers.
	unsigned long long fd_soft = 0, fd_hard = 0;
	if (platform::open_files_limit(fd_soft, fd_hard)) {
		const uint32_t bound = TCPServer::incoming_bound_for(fd_soft, TCPServer::OWN_WORK_DESCRIPTORS + params.m_maxOutgoingPeers);
		TCPServer::set_incoming_bound(bound);
		LOGINFO(4, "descriptor limit " << fd_soft << ": at most " << bound << " incoming connections, "
			<< StratumServer::places_for(bound, params.m_maxIncomingPeers) << " of them Stratum");
	}

	// A console that cannot start leaves the node running without one.
	try {
		m_console = new ConsoleCommands(this);
	}
	catch (...) {
		LOGERR(1, log::Red << "Couldn't start console commands handler");
		m_console = nullptr;
	}

	if (!params.m_httpApi.empty()) {
		m_http = new NodeHttp(this, params.m_httpApi, params.m_dataDir + StatusHistory::FILE_NAME);
	}
}

void quorix::delete_http()
{
	delete m_http;
	m_http = nullptr;
}

quorix::~quorix()
{
	// Its commands reach into the node, so it goes before anything else.
	delete m_console;
	m_console = nullptr;
	delete_http();

	// The program's teardown deleted the servers and the miner already; a node torn down otherwise must not leave
	// them running on its records.
	release_second_stage();

	// Requests still in flight end after the node: their callbacks find it gone.
	if (m_state->m_submitSelf) {
		*m_state->m_submitSelf = nullptr;
	}

	// A node torn down without its stop path (tools, tests) still leaves no handle behind on the default loop.
	cancel_retries();
	if (m_handles) {
		{
			std::scoped_lock lock(m_state->m_submitBlockLock, m_state->m_asyncSendLock);
			m_handles->close_all();
			m_handles = nullptr;
		}
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}

	uv_rwlock_destroy(&m_state->m_mainchainLock);
	uv_rwlock_destroy(&m_state->m_minerDataLock);

	delete m_api;
	m_api = nullptr;

	// The template and the mempool refer to the side chain; the side chain's workers to the hasher.
	m_blockTemplate.reset();
	m_mempool.reset();
	delete m_sideChain;
	m_sideChain = nullptr;
	delete m_hasher;
	m_hasher = nullptr;

	// Shutdown has waited for every job by now, unless it gave up on some (on_stop): those still report to the
	// tracker when they end, so it stays (reachable through its process-wide pointer) until the process exits.
	if (g_backgroundJobTracker && g_backgroundJobTracker->running_jobs().empty()) {
		delete g_backgroundJobTracker;
		g_backgroundJobTracker = nullptr;
	}
}

bool quorix::get_chain_main_by_hash(const hash& id, ChainMain& data) const
{
	uv_rwlock_rdlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHash.find(id);
	const bool found = (it != m_state->m_mainchainByHash.end());
	if (found) {
		data = it->second;
	}
	uv_rwlock_rdunlock(&m_state->m_mainchainLock);
	return found;
}

bool quorix::get_chain_main_by_height(uint64_t height, ChainMain& data) const
{
	uv_rwlock_rdlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHeight.find(height);
	const bool found = (it != m_state->m_mainchainByHeight.end());
	if (found) {
		data = it->second;
	}
	uv_rwlock_rdunlock(&m_state->m_mainchainLock);
	return found;
}

void quorix::add_chain_main(const ChainMain& data)
{
	uv_rwlock_wrlock(&m_state->m_mainchainLock);
	auto it = m_state->m_mainchainByHeight.find(data.height);
	if (it != m_state->m_mainchainByHeight.end()) {
		m_state->m_mainchainByHash.erase(it->second.id);
	}
	m_state->m_mainchainByHeight[data.height] = data;
	m_state->m_mainchainByHash[data.id] = data;

	// Drop records older than the kept range, but never the RandomX seed heights: verifying a share needs the
	// record at its seed height, which can lie up to 2112 blocks below the tip.
	const uint64_t next_height = m_state->m_mainchainByHeight.rbegin()->first + 1;
	const uint64_t keep = m_mainChainRecordsToKeep;
	const uint64_t s0 = randomx_seed_height(next_height);
	const uint64_t q = (next_height > keep) ? randomx_seed_height(next_height - keep) : 0;
	const uint64_t lowest_kept_seed = std::max<uint64_t>(q, 2047);

	for (auto it = m_state->m_mainchainByHeight.begin();
		(it != m_state->m_mainchainByHeight.end()) && (it->first + keep < next_height);) {
		const uint64_t h = it->first;
		bool is_seed = false;
		for (uint64_t s = s0;; s -= 2048) {
			if (s == h) {
				is_seed = true;
				break;
			}
			if ((s <= lowest_kept_seed) || (s < 2048)) {
				break;
			}
		}
		if (is_seed) {
			++it;
			continue;
		}
		m_state->m_mainchainByHash.erase(it->second.id);
		it = m_state->m_mainchainByHeight.erase(it);
	}
	uv_rwlock_wrunlock(&m_state->m_mainchainLock);

	// Shares may have waited for this record. Verifying reads main-chain records, so the lock is released first.
	if (m_sideChain && !data.difficulty.empty()) {
		m_sideChain->reverify_open_shares();
	}
}

MinerData quorix::get_miner_data() const
{
	uv_rwlock_rdlock(&m_state->m_minerDataLock);
	MinerData data = m_state->m_minerData;
	uv_rwlock_rdunlock(&m_state->m_minerDataLock);
	return data;
}

void quorix::set_miner_data(const MinerData& data)
{
	uv_rwlock_wrlock(&m_state->m_minerDataLock);
	m_state->m_minerData = data;
	uv_rwlock_wrunlock(&m_state->m_minerDataLock);
}

} // namespace quorix

// ---------------------------------------------------------------------------------------------------------------------
// Daemon records

namespace quorix {

bool quorix::parse_block_header(const char* data, size_t size, ChainMain& c)
{
	if (!read_block_header_reply(data, size, c)) {
		return false;
	}

	{
		WriteLock lock(m_state->m_mainchainLock);
		m_state->m_mainchainByHeight[c.height] = c;
		m_state->m_mainchainByHash[c.id] = c;
	}

	LOGINFO(4, "parsed block header for height " << c.height);
	return true;
}

void quorix::recompute_median_timestamp()
{
	constexpr size_t N = 60;
	uint64_t timestamps[N];
	bool enough;
	{
		ReadLock lock(m_state->m_mainchainLock);
		enough = (m_state->m_mainchainByHeight.size() >= N);
		if (enough) {
			auto it = m_state->m_mainchainByHeight.rbegin();
			for (size_t i = 0; i < N; ++i, ++it) {
				timestamps[i] = it->second.timestamp;
			}
		}
	}

	uint64_t median = 0;
	if (enough) {
		std::sort(timestamps, timestamps + N);
		median = (timestamps[N / 2] + timestamps[N / 2 + 1]) / 2;
		LOGINFO(4, "median timestamp updated to " << log::Gray << median);
	}

	WriteLock lock(m_state->m_minerDataLock);
	m_state->m_minerData.median_timestamp = median;
}

void quorix::start_mining(uint32_t threads)
{
	// The old miner goes first (workers joined) so two miners never hash side by side. Another start between the
	// two lock scopes wins: its miner is kept.
	stop_mining();

	// The miner's workers need a job from the start: before the first template there is none to give them.
	bool have_template;
	{
		ReadLock lock(m_blockTemplate->lock());
		have_template = !m_blockTemplate->template_blob().empty();
	}
	if (!have_template) {
		LOGWARN(1, "can't start mining yet: there is no block template, try again once the node has one");
		return;
	}

	std::lock_guard<std::mutex> lock(m_minerLock);
	if (!m_miner) {
		m_miner = new Miner(m_minerLink.get(), *m_blockTemplate, threads);
	}
}

void quorix::stop_mining()
{
	std::lock_guard<std::mutex> lock(m_minerLock);
	delete m_miner;
	m_miner = nullptr;
}

void quorix::with_miner(const std::function<void(Miner*)>& f)
{
	std::lock_guard<std::mutex> lock(m_minerLock);
	f(m_miner);
}

MinerHost* quorix::miner_host() const
{
	return m_minerLink.get();
}

double quorix::tip_reward_share() const
{
	return m_sideChain->tip_reward_share(m_params->m_wallet);
}

bool quorix::local_api_enabled() const
{
	return m_api && m_params->m_localStats;
}

void quorix::set_local_api(const char* name, const std::string& text)
{
	if (m_api) {
		m_api->set_text(quorix_api::Category::LOCAL, name, std::string(text));
	}
}

} // namespace quorix

// ---------------------------------------------------------------------------------------------------------------------
// Stop requests, the stop path and the stop signals

namespace quorix {

namespace {

struct StopSignals
{
	uv_signal_t handles[8];
	size_t count = 0;
};

StopSignals g_signals;

const char* signal_name(int signum)
{
	switch (signum) {
	case SIGHUP:  return "SIGHUP";
	case SIGINT:  return "SIGINT";
	case SIGTERM: return "SIGTERM";
	default:      return nullptr;
	}
}

void on_signal(uv_signal_t* handle, int signum)
{
	const char* name = signal_name(signum);
	if (name) {
		LOGINFO(1, "caught " << name);
	}
	else {
		LOGINFO(1, "caught signal " << signum);
	}
	LOGINFO(1, "stopping");

	// A second delivery of this signal is no longer handled (the default action applies again).
	uv_signal_stop(handle);

	static_cast<quorix*>(handle->data)->stop();
}

} // namespace

bool init_signals(quorix* node, bool install)
{
	static_assert(sizeof(g_signals.handles) / sizeof(uv_signal_t) >= 3, "one handle per stop signal");

	if (!install) {
		for (size_t i = 0; i < g_signals.count; ++i) {
			uv_signal_t* h = &g_signals.handles[i];
			uv_signal_stop(h);
			uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
		}
		g_signals.count = 0;
		return true;
	}

	uv_loop_t* loop = uv_default_loop_checked();
	for (size_t i = 0; i < platform::NUM_STOP_SIGNALS; ++i) {
		uv_signal_t* h = &g_signals.handles[i];
		uv_signal_init(loop, h);
		h->data = node;
		++g_signals.count;
		const int err = uv_signal_start(h, on_signal, platform::STOP_SIGNALS[i]);
		if (err) {
			LOGERR(1, log::Red << "failed to initialize signal, error " << err);
			return false;
		}
	}
	return true;
}

void quorix::stop()
{
	stop_mining();

	if (!m_stopped.exchange(true)) {
		++m_stopRequestsSent;
		send_async(&Handles::stop);
	}
}

void quorix::stop_on_setup_error()
{
	m_setupError = true;
	stop();
}

bool quorix::handles_closed() const
{
	return m_handles == nullptr;
}

void quorix::on_stop()
{
	if (!m_handles) {
		return;
	}

	// Found blocks get their last tries as the stop begins, all at once, not after the requests in flight end.
	submit_block();

	std::vector<std::pair<std::string, int32_t>> jobs;
	if (g_backgroundJobTracker) {
		jobs = g_backgroundJobTracker->running_jobs();
	}

	if (!jobs.empty()) {
		const int64_t now = steady_microseconds() / 1000;
		if (m_stopWaitStart == 0) {
			m_stopWaitStart = now;
		}

		// Jobs that never finish must not keep the node from stopping: after the wait limit they are abandoned.
		if (now - m_stopWaitStart < stop_wait_limit_ms()) {
			for (const auto& job : jobs) {
				LOGINFO(1, "waiting for " << job.second << " \"" << job.first << "\" jobs to finish");
			}
			uv_timer_start(&m_handles->timer, [](uv_timer_t* h) { static_cast<quorix*>(h->data)->on_stop(); }, 1000, 0);
			return;
		}

		for (const auto& job : jobs) {
			LOGWARN(1, "gave up waiting for " << job.second << " \"" << job.first << "\" jobs to finish, abandoning them");
		}
	}

	close_handles();
}

void quorix::close_handles()
{
	// The console goes first: no command may start work on a node that is closing. The status page reads what the
	// console reads.
	delete m_console;
	m_console = nullptr;
	delete_http();

	if (m_api) {
		m_api->on_stop();
	}

	cancel_retries();
	{
		// Other threads wake the loop through these handles under these locks.
		std::scoped_lock lock(m_state->m_submitBlockLock, m_state->m_asyncSendLock);
		m_handles->close_all();
		m_handles = nullptr;
	}

	init_signals(this, false);

	// Blocks waiting for a retry get their last try now, as a stopping node gives every block.
	submit_block();

	delete_loop_user_data(uv_default_loop_checked());
}

} // namespace quorix

// The second start-up stage (servers, built-in miner, ZMQ reader, merge-mining clients), the block template
// updates, the daemon's pool transactions and the teardown of what the second stage created.
#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "json_rpc_request.h"
#include "log.h"
#include "mempool.h"
#include "merge_mining_client_json_rpc.h"
#include "miner.h"
#include "p2p_server.h"
#include "pow_hash.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "zmq_reader.h"

#include <exception>
#include <memory>
#include <string>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// The reply is not read: only the round-trip time counts.
constexpr char HOST_PING_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"get_version\"}";

// Fees at or above this (6 XMR) are worth a new template at once.
constexpr uint64_t HIGH_FEE_THRESHOLD = 5999999999ULL;

} // namespace

void quorix::start_second_stage(const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& host)
{
	const uint32_t count = parse_block_headers_range(data, size);
	if ((end < start) || (count != end - start)) {
		LOGERR(1, "Couldn't download block headers for heights " << start << " - " << end - 1);
		download_block_headers4(start, end);
		return;
	}

	recompute_median_timestamp();

	if (m_state->m_secondStageEntered.exchange(1) != 0) {
		return;
	}

	m_state->m_ownP2PServer = new P2PServer(*m_sideChain, *m_params, this);

	{
		StratumServer::Config config;
		config.m_stratumAddresses = m_params->m_stratumAddresses;
		config.m_stratumBanTime = m_params->m_stratumBanTime;
		config.m_autoDiff = m_params->m_autoDiff;
		config.m_fullValidation = m_params->m_fullValidation;
		config.m_enableStratumHTTP = m_params->m_enableStratumHTTP;
		config.m_stratumProxyProtocol = m_params->m_stratumProxyProtocol;
		config.m_localStats = m_params->m_localStats;
		config.m_blockTemplate = m_blockTemplate.get();
		config.m_places = StratumServer::places_for(TCPServer::incoming_bound(), m_params->m_maxIncomingPeers);
		config.m_standingFile = m_params->m_dataDir + StratumStanding::FILE_NAME;
		// Logins are refused by the same judgement that sends the miners away (the pool network was reached, then
		// lost past the grace); the Stratum server is deleted before the P2P server (which only shuts down before
		// it), so the pointer read here is never stale.
		config.m_p2pNetworkLost = [this]() {
			P2PServer* p2p = p2p_server();
			return p2p && p2p->pool_network_lost();
		};

		StratumServer::ApiWriter writer;
		if (m_api) {
			writer = [this](const char* name, const std::function<void(log::Stream&)>& w) {
				m_api->set(quorix_api::Category::LOCAL, name, w);
			};
		}
		m_state->m_stratumServer = new StratumServer(this, m_sideChain, config, std::move(writer));
	}

	if (m_params->m_minerThreads) {
		start_mining(m_params->m_minerThreads);
	}

	// The reader may call the handlers from its worker before this function is done; the P2P server's daemon check
	// reads the pointer under the read lock and never sees a half-built reader. Host switches before this stage
	// build no reader, so there is none to replace.
	{
		WriteLock lock(m_state->m_zmqReaderLock.lock);
		if (m_state->m_zmqReader) {
			LOGERR(1, "a ZMQ reader runs already before the second stage, replacing it");
			delete m_state->m_zmqReader;
			m_state->m_zmqReader = nullptr;
		}
		try {
			m_state->m_zmqReader = new ZMQReader(host.m_address, host.m_zmqPort, m_params->m_socks5Proxy, this);
		}
		catch (const std::exception& e) {
			// The daemon answered over RPC, so its ZMQ feed is elsewhere than --zmq-port says, or it publishes
			// none: the user's to mend, as a bad option is.
			LOGERR(1, "Couldn't start ZMQ reader: exception " << e.what());
			LOGERR(1, "couldn't connect to monerod's ZMQ feed at " << host.m_address << ':' << host.m_zmqPort
				<< ": is monerod running with --zmq-pub tcp://" << host.m_address << ':' << host.m_zmqPort << "? Check --zmq-port.");
			stop_on_setup_error();
			return;
		}
		set_last_daemon_activity(static_cast<uint64_t>(steady_seconds()));
	}

	api_update_network_stats();

	get_miner_data(true);

	// A host given twice (same display text) is the answering host as well, and is not pinged.
	const std::string answering = host.display_name();
	for (const Params::Host& h : m_params->m_hosts) {
		std::string name = h.display_name();
		if (name == answering) {
			continue;
		}
		JSONRPCRequest::Call(h.m_address, static_cast<int>(h.m_rpcPort), HOST_PING_REQUEST, h.m_rpcLogin, m_params->m_socks5Proxy,
			h.m_rpcSSL, h.m_rpcSSL_Fingerprint,
			[this, name](const JSONRPCRequest::CallbackData& reply) { set_host_ping(name, reply.elapsed_ms); },
			[](const JSONRPCRequest::CallbackData&) {},
			nullptr);
	}

	std::vector<IMergeMiningClient*> clients;
	for (const Params::MergeMiningHost& h : m_params->m_mergeMiningHosts) {
		try {
			clients.push_back(new MergeMiningClientJSON_RPC(this, h.m_host, h.m_wallet, h.m_fingerprint, m_sideChain->consensus_hash()));
		}
		catch (...) {
			static constexpr char log_category_prefix[] = "MergeMiningClient ";
			LOGERR(1, "Failed to create merge mining client for " << h.m_host);
		}
	}
	{
		WriteLock lock(m_state->m_mergeMiningClientsLock.lock);
		// Empty at this point: the stage runs once.
		m_state->m_mergeMiningClients.swap(clients);
	}
	for (IMergeMiningClient* c : clients) {
		delete c;
	}

	m_state->m_startupComplete.exchange(true);
}

bool quorix::second_stage_entered() const
{
	return m_state->m_secondStageEntered.load() != 0;
}

bool quorix::startup_complete() const
{
	return m_state->m_startupComplete.load();
}

void quorix::set_last_daemon_activity(uint64_t seconds)
{
	m_state->m_lastDaemonActivity.store(seconds);
}

StratumServer* quorix::stratum_server() const
{
	return m_state->m_stratumServer.load();
}

void quorix::set_stratum_server_for_tests(StratumServer* server)
{
	m_state->m_stratumServer.store(server);
}

void quorix::with_zmq_reader(const std::function<void(ZMQReader*)>& f) const
{
	ReadLock lock(m_state->m_zmqReaderLock.lock);
	f(m_state->m_zmqReader);
}

struct quorix::ReaderRestart
{
	uv_work_t req;
	quorix* node;
	uint64_t number;
	Params::Host host;
	std::string proxy;
	ZMQReader* old_reader;
	ZMQReader* new_reader;
	std::string error;
};

void quorix::restart_zmq_reader_async(const Params::Host& host)
{
	ReaderRestart* restart = new ReaderRestart{ {}, this, ++m_state->m_readerSwitches, host, m_params->m_socks5Proxy, nullptr, nullptr, {} };
	restart->req.data = restart;

	// Out at once, so the daemon check and the handlers see no reader of the old host from now on.
	{
		WriteLock lock(m_state->m_zmqReaderLock.lock);
		restart->old_reader = m_state->m_zmqReader;
		m_state->m_zmqReader = nullptr;
	}
	// The switch counts as a sign of life: the daemon check must not switch again while the connect runs.
	set_last_daemon_activity(static_cast<uint64_t>(steady_seconds()));
	++m_state->m_readerRestartsRunning;

	// Both the join of the old reader's threads and the connect to a host that may not answer block.
	const int err = uv_queue_work(uv_default_loop_checked(), &restart->req,
		[](uv_work_t* req) {
			ReaderRestart* r = static_cast<ReaderRestart*>(req->data);
			delete r->old_reader;
			r->old_reader = nullptr;
			try {
				r->new_reader = new ZMQReader(r->host.m_address, r->host.m_zmqPort, r->proxy, r->node);
			}
			catch (const std::exception& e) {
				r->error = e.what();
			}
			catch (...) {
				r->error = "unknown exception";
			}
			// A later switch, or the stop, made this reader moot while it connected: it ends here, off the loop too.
			if (r->new_reader && r->node->zmq_reader_restart_is_moot(r->number)) {
				delete r->new_reader;
				r->new_reader = nullptr;
			}
		},
		[](uv_work_t* req, int /*status*/) {
			ReaderRestart* r = static_cast<ReaderRestart*>(req->data);
			r->node->finish_zmq_reader_restart(r);
		});

	if (err) {
		LOGERR(1, "Couldn't restart ZMQ reader: uv_queue_work failed, error " << uv_err_name(err));
		--m_state->m_readerRestartsRunning;
		delete restart->old_reader;
		delete restart;
	}
}

void quorix::finish_zmq_reader_restart(ReaderRestart* restart)
{
	std::unique_ptr<ReaderRestart> r(restart);

	if (!r->error.empty()) {
		--m_state->m_readerRestartsRunning;
		LOGERR(1, "Couldn't restart ZMQ reader: exception " << r->error);
		return;
	}

	// Moot since the worker looked (rare): the join of its threads is short.
	if (r->new_reader && zmq_reader_restart_is_moot(r->number)) {
		delete r->new_reader;
		r->new_reader = nullptr;
	}
	if (!r->new_reader) {
		--m_state->m_readerRestartsRunning;
		return;
	}

	{
		WriteLock lock(m_state->m_zmqReaderLock.lock);
		m_state->m_zmqReader = r->new_reader;
		set_last_daemon_activity(static_cast<uint64_t>(steady_seconds()));
	}
	--m_state->m_readerRestartsRunning;

	get_miner_data(false);
}

bool quorix::zmq_reader_restart_is_moot(uint64_t number) const
{
	// A later switch has its own reader coming, and a stopping node or one whose servers go takes none.
	return m_stopped || (number != m_state->m_readerSwitches.load());
}

uint32_t quorix::zmq_reader_restarts_running() const
{
	return m_state->m_readerRestartsRunning.load();
}

void quorix::for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const
{
	ReadLock lock(m_state->m_mergeMiningClientsLock.lock);
	for (IMergeMiningClient* c : m_state->m_mergeMiningClients) {
		f(*c);
	}
}

uint64_t quorix::template_updates() const
{
	return m_state->m_templateUpdates.load();
}

void quorix::delete_servers()
{
	// The status page reads the servers: it stops first.
	delete_http();

	// A host switch still building its reader puts none in from now on. The program's loop has ended with no such
	// work left; a node torn down otherwise (tools, tests) waits for it here, on the loop that finishes it.
	++m_state->m_readerSwitches;
	while (m_state->m_readerRestartsRunning.load() > 0) {
		uv_run(uv_default_loop(), UV_RUN_ONCE);
	}

	ZMQReader* reader;
	{
		WriteLock lock(m_state->m_zmqReaderLock.lock);
		reader = m_state->m_zmqReader;
		m_state->m_zmqReader = nullptr;
	}
	// Joins the reader's threads: no handler call runs after this.
	delete reader;

	stop_mining();

	// The P2P loop and its share checks reach the Stratum server (dropping its miners when the pool network is
	// lost, resetting their share counters on a new chain) through a pointer they took before: that loop ends
	// first. The P2P server stays in memory until after the Stratum server, whose loop still reaches it (share
	// broadcasts, the block cache); a server that is shutting down takes those calls.
	if (m_state->m_ownP2PServer) {
		m_state->m_ownP2PServer->shutdown();
	}

	delete m_state->m_stratumServer.exchange(nullptr);

	delete m_state->m_ownP2PServer;
	m_state->m_ownP2PServer = nullptr;
}

void quorix::release_second_stage()
{
	delete_servers();

	std::vector<IMergeMiningClient*> clients;
	{
		WriteLock lock(m_state->m_mergeMiningClientsLock.lock);
		clients.swap(m_state->m_mergeMiningClients);
	}
	for (IMergeMiningClient* c : clients) {
		delete c;
	}

	// Work still queued on the default loop (a seed change) refers to the node and its hasher. A node that went
	// through the stop path has none left; one torn down otherwise (tools, tests) waits for it here.
	uv_loop_t* loop = uv_default_loop();
	while (loop->active_reqs.count > 0) {
		uv_run(loop, UV_RUN_ONCE);
	}
}

bool quorix::send_async(uv_async_t Handles::* which)
{
	std::lock_guard<std::mutex> lock(m_state->m_asyncSendLock);
	if (!m_handles) {
		return false;
	}
	const int err = uv_async_send(&(m_handles->*which));
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
		return false;
	}
	return true;
}

void quorix::update_block_template_async(bool is_alternative)
{
	if (m_stopped) {
		return;
	}
	if (is_alternative) {
		m_state->m_resetMinerStats.exchange(true);
	}
	// Requests made before the main loop gets to it end in one rebuild.
	send_async(&Handles::update_block_template);
}

void quorix::update_block_template()
{
	const MinerData data = get_miner_data();

	if (m_state->m_seedUpdatePending.exchange(false)) {
		m_hasher->set_seed_async(data.seed_hash);
	}

	m_blockTemplate->update(data, *m_mempool, *m_params);
	++m_state->m_templateUpdates;

	{
		std::lock_guard<std::mutex> lock(m_minerLock);
		if (m_miner) {
			m_miner->on_block(*m_blockTemplate);
		}
	}

	if (StratumServer* stratum = stratum_server()) {
		stratum->on_block(*m_blockTemplate);
	}

	if (m_api && !m_stopped) {
		api_update_pool_stats();
		api_update_stats_mod();
	}

	if (m_state->m_resetMinerStats.exchange(false)) {
		std::lock_guard<std::mutex> lock(m_minerLock);
		if (m_miner) {
			m_miner->m_totalHashes.exchange(0);
			m_miner->m_sharesFound.exchange(0);
			m_miner->m_sharesFailed.exchange(0);
		}
	}
}

void quorix::handle_tx(TxMempoolData& tx)
{
	if ((tx.weight == 0) || (tx.fee == 0)) {
		LOGWARN(1, "invalid transaction: tx id = " << tx.id << ", size = " << tx.blob_size << ", weight = " << tx.weight <<
			", fee = " << static_cast<double>(tx.fee) / 1e6 << " um");
		return;
	}

	// A duplicate is warned about by the mempool and still goes through the steps below.
	m_mempool->add(tx);

	LOGINFO(5, "new tx id = " << log::LightBlue << tx.id << log::NoColor << ", size = " << log::Gray << tx.blob_size <<
		log::NoColor << ", weight = " << log::Gray << tx.weight << log::NoColor << ", fee = " << log::Gray <<
		static_cast<double>(tx.fee) / 1e6 << " um" << log::NoColor);

	if (tx.fee > HIGH_FEE_THRESHOLD) {
		LOGINFO(4, "high fee tx received: " << log::LightBlue << tx.id << log::NoColor << ", " << log::Amount{ tx.fee } <<
			" - updating block template");
		update_block_template_async(false);
	}

	set_last_daemon_activity(static_cast<uint64_t>(steady_seconds()));
}

void quorix::handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs)
{
	// The reader is created after the P2P server and deleted before it.
	if (P2PServer* p2p = p2p_server()) {
		p2p->broadcast_monero_blocks(blobs);
	}
}

} // namespace quorix

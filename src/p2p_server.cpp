#include "p2p_server.h"
#include "aux_job_donation.h"
#include "block_cache.h"
#include "keccak.h"
#include "log.h"
#include "net_address.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"

#include <algorithm>
#include <cstring>

#include <uv.h>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

// The auto proxy type follows the proxy's port: Tor's and I2P's usual SOCKS ports, anything else plain.
Params::ProxyType resolve_proxy_type(const std::string& proxy, Params::ProxyType type)
{
	if (type != Params::ProxyType::Auto) {
		return type;
	}
	const size_t k = proxy.rfind(':');
	const std::string port = (k == std::string::npos) ? std::string() : proxy.substr(k + 1);
	if (port == "9050") {
		return Params::ProxyType::Tor;
	}
	if (port == "4447") {
		return Params::ProxyType::I2P;
	}
	return Params::ProxyType::Plain;
}

uint32_t clamp_peers(uint32_t n)
{
	return std::min(std::max(n, P2PServer::MIN_PEERS), P2PServer::MAX_PEERS);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Peer software texts

void write_peer_software(log::Stream& s, uint64_t value)
{
	const uint32_t id = static_cast<uint32_t>(value);
	const uint32_t version = static_cast<uint32_t>(value >> 32);
	const bool known = (id == SOFTWARE_ID_QUORIX) || (id == SOFTWARE_ID_TALLYSCOPE);

	if (id == SOFTWARE_ID_QUORIX) {
		s << "Quorix v";
	}
	else if (id == SOFTWARE_ID_TALLYSCOPE) {
		s << "Tallyscope v";
	}
	else {
		s << "Unknown v";
	}

	// Known software switched to major.minor.patch after 3.10; everything else stays major.minor.
	if (known && (version > 0x0003000A)) {
		const uint32_t patch = version & 0xFF;
		s << (version >> 16) << '.' << ((version >> 8) & 0xFF);
		if (patch) {
			s << '.' << patch;
		}
	}
	else {
		s << (version >> 16) << '.' << (version & 0xFFFF);
	}
}

const char* peer_protocol_text(uint32_t protocol_version)
{
	static const char* texts[] = { " p1.0", " p1.1", " p1.2", " p1.3", " p1.4", " p1.5" };
	if ((protocol_version >= 0x00010000) && (protocol_version <= 0x00010005)) {
		return texts[protocol_version - 0x00010000];
	}
	return " p?";
}

// ---------------------------------------------------------------------------------------------------------------------
// Construction and destruction

P2PServer::P2PServer(SideChain& side_chain, const Params& params, SideChainHost* node)
	: TCPServer(16, P2PServer::create_client, params.m_socks5Proxy, resolve_proxy_type(params.m_socks5Proxy, params.m_socks5ProxyType), params.m_p2pProxyProtocol)
	, m_sideChain(side_chain)
	, m_node(node)
	, m_startTime(static_cast<uint64_t>(steady_seconds()))
	, m_initialPeers(params.m_p2pPeerList)
	, m_externalListenPort(params.m_p2pExternalPort)
	, m_maxOutgoingPeers(0)
	, m_maxIncomingPeers(0)
	, m_maxIncomingLocalhostPeers(0)
	, m_hasOnionKey(!params.m_onionPubkey.empty())
	, m_hasI2PKey(!params.m_i2pPubkey.empty())
	, m_timer{}
	, m_peerIds{}
	, m_proxyIsI2P(false)
	, m_peerTableLock{}
	, m_peerTableAsync{}
{
	const std::vector<uint8_t>& cid = m_sideChain.consensus_id();
	memcpy(m_consensusId.h, cid.data(), std::min(cid.size(), HASH_SIZE));

	// A burst of connections (a flood) must not crowd a returning peer's attempt out of the kernel's queue: each one
	// is taken off it and judged, and those without a slot are closed at once.
	m_listenBacklog = LISTEN_BACKLOG;

	if (params.m_blockCache) {
		m_cache.reset(new BlockCache(params.m_dataDir));
	}

	m_auxDonations.reset(new AuxJobDonations());

	seed_mt19937_64(m_rng);
	m_block.reset(new PoolBlock());
	m_lastBlob.reserve(MAX_BLOB_SIZE);
	m_proxyIsI2P = (m_socks5ProxyType == Params::ProxyType::I2P);
	m_noClearnetP2P = params.m_noClearnetP2P;
	m_dnsEnabled = params.m_dns;
	// The stale-share watch counts from the start: until a peer gives one, the start is the last time one could.
	m_lastPeerShareAt.store(m_startTime);

	// No message this server writes can be larger than a peer's receive buffer.
	m_callbackBuf.resize(READ_BUF_SIZE);

	m_rng.discard(10000);
	for (size_t i = 0; i < 4; ++i) {
		for (;;) {
			const uint64_t id = m_rng();
			if ((id != 0) && (std::find(m_peerIds, m_peerIds + i, id) == m_peerIds + i)) {
				m_peerIds[i] = id;
				break;
			}
		}
	}

	m_maxOutgoingPeers = clamp_peers(params.m_maxOutgoingPeers);
	m_maxIncomingPeers = clamp_peers(params.m_maxIncomingPeers);
	m_maxIncomingLocalhostPeers = clamp_peers(params.m_maxIncomingLocalhostPeers);

	uv_rwlock_init_checked(&m_cachedBlocksLock);
	uv_mutex_init_checked(&m_peerListLock);
	uv_mutex_init_checked(&m_peerTableLock);
	uv_mutex_init_checked(&m_pendingPeersLock);

	int err = uv_async_init(&m_loop, &m_peerTableAsync, on_peer_table_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_peerTableAsync.data = this;

	err = uv_async_init(&m_loop, &m_broadcastAsync, on_broadcast_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_broadcastAsync.data = this;

	err = uv_async_init(&m_loop, &m_connectToPeersAsync, on_connect_to_peers_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_connectToPeersAsync.data = this;

	err = uv_async_init(&m_loop, &m_localAuxDonationAsync, on_local_aux_donation_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_localAuxDonationAsync.data = this;

	err = uv_async_init(&m_loop, &m_moneroBlobsAsync, on_monero_blobs_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_moneroBlobsAsync.data = this;

	err = uv_timer_init(&m_loop, &m_timer);
	if (err) {
		LOGERR(1, "failed to create timer, error " << uv_err_name(err));
		panic();
	}
	m_timer.data = this;

	// Serve passes when the serving budgets' room is back (p2p_server_answers.cpp).
	err = uv_timer_init(&m_loop, &m_servingTimer);
	if (err) {
		LOGERR(1, "failed to create timer, error " << uv_err_name(err));
		panic();
	}
	m_servingTimer.data = this;

	if (m_cache) {
		// Parsing a cached share reads the side chain under its lock, and the side chain's pruning takes the
		// cached-block lock under its own: the map is filled first and put in place under the lock afterwards.
		m_cache->load_all(m_sideChain, *this);
		WriteLock lock(m_cachedBlocksLock);
		m_cachedBlocks = m_loadingCachedBlocks;
		m_loadingCachedBlocks = nullptr;
		m_cachedBlocksComplete = true;
	}

	err = uv_timer_start(&m_timer, on_timer_callback, 1000, m_timerIntervalSeconds * 1000);
	if (err) {
		LOGERR(1, "failed to start timer, error " << uv_err_name(err));
		panic();
	}

	m_dataDir = params.m_dataDir;
	load_peer_list();

	if (!params.m_p2pAddresses.empty()) {
		start_listening(params.m_p2pAddresses);
	}

	if (m_node) {
		m_node->set_p2p_server(this);
	}
}

P2PServer::~P2PServer()
{
	if (m_node) {
		m_node->clear_p2p_server(this);
	}

	shutdown();

	uv_mutex_destroy(&m_peerListLock);
	uv_mutex_destroy(&m_peerTableLock);
	uv_mutex_destroy(&m_pendingPeersLock);

	// No flush here: the OS writes the mapped pages back, and a slow disk must not hold up the shutdown.
	m_cache.reset();
	clear_cached_blocks();
	free_monero_checks();
	uv_rwlock_destroy(&m_cachedBlocksLock);
}

TCPServer::Client* P2PServer::create_client()
{
	return new P2PClient();
}

void P2PServer::on_shutdown()
{
	// A server that never ran its loop is a tool's or a test's: it has no peers worth keeping.
	if (m_loopThreadCreated.load()) {
		save_peer_list();
	}

	uv_timer_stop(&m_timer);
	uv_close(reinterpret_cast<uv_handle_t*>(&m_timer), nullptr);
	uv_timer_stop(&m_servingTimer);
	uv_close(reinterpret_cast<uv_handle_t*>(&m_servingTimer), nullptr);

	// Under the handles' locks, so that no other thread wakes them once they are closing.
	{
		std::lock_guard<std::mutex> lock(m_broadcastLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_broadcastAsync), nullptr);
	}
	{
		MutexLock lock(m_pendingPeersLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_connectToPeersAsync), nullptr);
	}
	{
		MutexLock lock(m_peerTableLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_peerTableAsync), nullptr);
	}
	{
		std::lock_guard<std::mutex> lock(m_localAuxDonationLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_localAuxDonationAsync), nullptr);
	}
	{
		std::lock_guard<std::mutex> lock(m_moneroBlobsLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_moneroBlobsAsync), nullptr);
	}
}

int P2PServer::external_listen_port() const
{
	return m_externalListenPort ? static_cast<int>(m_externalListenPort) : m_listenPort;
}

// ---------------------------------------------------------------------------------------------------------------------
// Timer

void P2PServer::on_timer_callback(uv_timer_t* timer)
{
	P2PServer* server = static_cast<P2PServer*>(timer->data);
	if (server->m_shutdownStarted.load() || (server->m_node && server->m_node->stopped())) {
		return;
	}
	server->on_timer();
}

bool P2PServer::flush_cache()
{
	if (!m_cache) {
		return false;
	}

	// Without a loop thread nobody would run the after-work step: flush in place.
	if (!m_loopThreadCreated.load()) {
		m_cache->flush();
		return true;
	}

	// msync and fsync can take seconds on a slow disk: a libuv worker does them. The cache's own flag makes a
	// second flush that starts while one runs return at once.
	uv_work_t* req = new uv_work_t{};
	req->data = m_cache.get();
	const int err = uv_queue_work(&m_loop, req,
		[](uv_work_t* req) {
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start("P2PServer::flush_cache");
			}
			static_cast<BlockCache*>(req->data)->flush();
		},
		[](uv_work_t* req, int /*status*/) {
			delete req;
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop("P2PServer::flush_cache");
			}
		});
	if (err) {
		LOGERR(1, "flush_cache: uv_queue_work failed, error " << uv_err_name(err));
		delete req;
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Status and peer table

void P2PServer::print_status()
{
	const size_t onion_keys = m_sideChain.recent_onion_keys().size();
	const size_t i2p_keys = m_sideChain.recent_i2p_keys().size();

	uint64_t start = m_node ? m_node->start_time() : 0;
	if (start == 0) {
		start = m_startTime;
	}
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const uint64_t uptime = (now > start) ? (now - start) : 0;

	MutexLock lock(m_peerListLock);
	LOGINFO(0, "status" <<
		"\nConnections     = " << m_numConnections.load() << " (" << m_numIncomingConnections.load() << " incoming, " << m_onionConnections.load() << " onion, " << m_i2pConnections.load() << " I2P)" <<
		"\nPeer list size  = " << m_peerTable.size() <<
		"\nOnion list size = " << onion_keys <<
		"\nI2P list size   = " << i2p_keys <<
		"\nUptime          = " << log::Duration{ uptime });
}

void P2PServer::request_peer_table()
{
	MutexLock lock(m_peerTableLock);
	uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_peerTableAsync);
	if (!uv_is_closing(h)) {
		uv_async_send(&m_peerTableAsync);
	}
}

void P2PServer::on_peer_table_async(uv_async_t* async)
{
	static_cast<P2PServer*>(async->data)->print_peer_table();
}

void P2PServer::print_peer_table()
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	uint32_t n = 0;

	// Every connection, those still in their handshake or that have not said where they listen too: each holds a
	// place, and the operator sees them all.
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const P2PClient* client = static_cast<const P2PClient*>(c);

		char software[32] = {};
		log::Stream s(software);
		if (client->m_remoteSoftwareVersion) {
			write_peer_software(s, (static_cast<uint64_t>(client->m_remoteSoftwareVersion) << 32) | client->m_remoteSoftwareId);
			s << peer_protocol_text(client->m_remoteProtocolVersion);
		}
		else if (!client->m_handshakeDone) {
			s << "(handshake)";
		}
		else if (client->m_remoteListenPort < 0) {
			s << "(no listen port)";
		}
		software[s.size()] = '\0';

		const uint64_t connected = (now > client->m_connectedAt) ? (now - client->m_connectedAt) : 0;
		LOGINFO(0, (client->m_isIncoming ? "I" : "O") << '\t'
			<< log::pad(log::Duration{ connected }, 16) << '\t'
			<< log::pad(client->m_pingMs, 4) << " ms\t\t"
			<< log::pad(std::string(software), 20) << '\t'
			<< log::pad(client->m_maxSideHeightSeen, 10) << '\t'
			<< static_cast<const char*>(client->m_addrString));
		++n;
	}

	LOGINFO(0, "Total: " << n << " peers");
}

// ---------------------------------------------------------------------------------------------------------------------
// Peer list

void P2PServer::remove_peer_from_list(const P2PClient* client)
{
	MutexLock lock(m_peerListLock);
	m_peerTable.remove(client->m_addressKind == 1, client->m_addr, client->m_remoteListenPort);
}

void P2PServer::remove_peer_from_list(const raw_ip& ip)
{
	MutexLock lock(m_peerListLock);
	m_peerTable.remove(ip);
}

void P2PServer::add_announced_peer(const P2PClient* client)
{
	if (client->m_addressKind == 2) {
		return;
	}

	bool is_v6 = (client->m_addressKind == 1);
	if (is_local_ip(is_v6, client->m_addr)) {
		return;
	}

	PeerListEntry e;
	e.addr = client->m_addr;
	if (is_v6 && e.addr.is_ipv4_mapped()) {
		is_v6 = false;
	}
	if (!is_v6) {
		memset(e.addr.data, 0, 10);
		e.addr.data[10] = 0xFF;
		e.addr.data[11] = 0xFF;
	}
	e.is_v6 = is_v6;
	e.port = client->m_remoteListenPort;
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	raw_ip localhost_v4;
	localhost_v4.data[10] = 0xFF;
	localhost_v4.data[11] = 0xFF;
	localhost_v4.data[12] = 127;
	localhost_v4.data[15] = 1;
	raw_ip localhost_v6;
	localhost_v6.data[15] = 1;

	const bool banned = is_banned(e.is_v6, e.addr);

	MutexLock lock(m_peerListLock);
	if (m_peerTable.contains(e.addr) || (!banned && (e.addr != localhost_v4) && (e.addr != localhost_v6))) {
		m_peerTable.announce(e, now);
	}
}

void P2PServer::mark_proven(const P2PClient* client)
{
	// Only an address this node chose and dialled: one that dials in chooses its address (a fresh one for each share
	// costs it nothing), as a told address costs it nothing. A host name is the proxy's, and a local address is
	// never dialled on a peer's word: neither enters the table.
	const int port = client->m_port;
	if (client->m_isIncoming || (client->m_addressKind == 2) || (port <= 0) || (port > 65535) || !is_public_peer_address(client->m_addr)) {
		return;
	}
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	MutexLock lock(m_peerListLock);
	m_peerTable.mark_proven(!client->m_addr.is_ipv4_mapped(), client->m_addr, port, now);
}

std::vector<PeerListEntry> P2PServer::anchor_peers() const
{
	MutexLock lock(m_peerListLock);
	return m_anchorPeers;
}

size_t P2PServer::peer_list_size() const
{
	MutexLock lock(m_peerListLock);
	return m_peerTable.size();
}

size_t P2PServer::proven_peer_count() const
{
	MutexLock lock(m_peerListLock);
	return m_peerTable.proven_count();
}

std::vector<PeerListEntry> P2PServer::peer_list() const
{
	MutexLock lock(m_peerListLock);
	return m_peerTable.entries();
}

void P2PServer::on_connect_failed(bool is_v6, const raw_ip& ip, int port)
{
	MutexLock lock(m_peerListLock);
	m_peerTable.on_connect_failed(is_v6, ip, port);
}

// ---------------------------------------------------------------------------------------------------------------------
// Share side: cached blocks, share parsing and broadcasts

// Called by BlockCache::load_all from the constructor, into a map that goes in place once it is complete.
void P2PServer::add_cached_block(const PoolBlock& block)
{
	if (m_cachedBlocksComplete) {
		LOGERR(1, "add_cached_block can only be called on startup. Fix the code!");
		return;
	}

	if (!m_loadingCachedBlocks) {
		m_loadingCachedBlocks = new std::unordered_map<hash, PoolBlock*>();
	}

	if (m_loadingCachedBlocks->find(block.m_sidechainId) == m_loadingCachedBlocks->end()) {
		m_loadingCachedBlocks->emplace(block.m_sidechainId, new PoolBlock(block));
	}
}

void P2PServer::clear_cached_blocks()
{
	WriteLock lock(m_cachedBlocksLock);

	if (!m_cachedBlocks) {
		return;
	}

	for (const auto& it : *m_cachedBlocks) {
		delete it.second;
	}
	delete m_cachedBlocks;
	m_cachedBlocks = nullptr;
}

bool P2PServer::has_cached_blocks() const
{
	ReadLock lock(m_cachedBlocksLock);
	return m_cachedBlocks != nullptr;
}

size_t P2PServer::cached_block_count() const
{
	ReadLock lock(m_cachedBlocksLock);
	return m_cachedBlocks ? m_cachedBlocks->size() : 0;
}

bool P2PServer::get_cached_block(const hash& id, PoolBlock& out) const
{
	ReadLock lock(m_cachedBlocksLock);
	if (!m_cachedBlocks) {
		return false;
	}
	auto it = m_cachedBlocks->find(id);
	if (it == m_cachedBlocks->end()) {
		return false;
	}
	out = *it->second;
	return true;
}

uint32_t P2PServer::deserialize_block(const uint8_t* buf, size_t size, bool compact, bool pruned_allowed, uint64_t received_timestamp)
{
	uint32_t result;

	// Peers relay the same share many times; skip the parse when the bytes are those of the last good one.
	if (!m_lastBlob.empty() && (compact == m_lastCompact) && (pruned_allowed == m_lastPrunedAllowed) &&
		(m_lastBlob.size() == size) && (memcmp(m_lastBlob.data(), buf, size) == 0)) {
		m_block->clear_local_state();
		result = 0;
	}
	else {
		result = m_block->deserialize(buf, size, m_sideChain, compact, pruned_allowed);
		if (result == 0) {
			// Shares that arrive may lack relatives: the timer looks for them from now on.
			m_checkMissingBlocks = true;
			m_lastBlob.assign(buf, buf + size);
			m_lastCompact = compact;
			m_lastPrunedAllowed = pruned_allowed;
		}
		else {
			// The record is partly overwritten now and no longer matches the remembered bytes.
			m_lastBlob.clear();
		}
	}

	m_block->m_receivedTime = received_timestamp;
	return result;
}

std::shared_ptr<P2PServer::Broadcast> P2PServer::make_broadcast(const PoolBlock& block, const PoolBlock* parent)
{
	size_t outputs_offset = 0;
	size_t outputs_size = 0;
	const std::vector<uint8_t> main_part = block.serialize_main_part(nullptr, nullptr, &outputs_offset, &outputs_size);
	const std::vector<uint8_t> side_part = block.serialize_side_part();
	if (main_part.empty() || (outputs_offset + outputs_size > main_part.size())) {
		return nullptr;
	}

	auto data = std::make_shared<Broadcast>();
	data->id = block.m_sidechainId;
	data->parent = block.m_parent;
	data->uncles = block.m_uncles;
	data->received_time = block.m_receivedTime;

	data->blob.reserve(main_part.size() + side_part.size());
	data->blob.insert(data->blob.end(), main_part.begin(), main_part.end());
	data->blob.insert(data->blob.end(), side_part.begin(), side_part.end());

	// Pruned: the outputs are replaced by their total, their encoded length and the share's id.
	uint64_t total_reward = 0;
	for (uint64_t a : block.m_outputAmounts) {
		total_reward += a & ((1ULL << 56) - 1);
	}
	std::vector<uint8_t>& pruned = data->pruned_blob;
	pruned.reserve(main_part.size() + side_part.size());
	pruned.insert(pruned.end(), main_part.begin(), main_part.begin() + outputs_offset);
	pruned.push_back(0);
	write_varint(total_reward, pruned);
	write_varint(outputs_size, pruned);
	pruned.insert(pruned.end(), block.m_sidechainId.h, block.m_sidechainId.h + HASH_SIZE);
	pruned.insert(pruned.end(), main_part.begin() + outputs_offset + outputs_size, main_part.end());
	const size_t main_pruned_size = pruned.size();
	pruned.insert(pruned.end(), side_part.begin(), side_part.end());

	// Compact: transaction ids the parent also has become their positions in the parent's list. The ids are the
	// last bytes of the main part in both the full and the pruned form.
	if (parent && (block.m_transactions.size() > 1) && (parent->m_transactions.size() > 1)) {
		const size_t num_tx = block.m_transactions.size() - 1;
		const size_t ids_size = num_tx * HASH_SIZE;
		if ((ids_size <= main_pruned_size) && (ids_size <= main_part.size())) {
			// The first position of an id counts when the parent lists it more than once.
			std::unordered_map<hash, size_t> parent_index;
			parent_index.reserve(parent->m_transactions.size());
			for (size_t i = 1; i < parent->m_transactions.size(); ++i) {
				parent_index.emplace(parent->m_transactions[i], i);
			}

			std::vector<uint8_t> entries;
			entries.reserve(num_tx * 2);
			size_t found = 0;
			for (size_t i = 1; i <= num_tx; ++i) {
				const hash& id = block.m_transactions[i];
				auto it = parent_index.find(id);
				if (it != parent_index.end()) {
					write_varint(it->second, entries);
					++found;
				}
				else {
					entries.push_back(0);
					entries.insert(entries.end(), id.h, id.h + HASH_SIZE);
				}
			}

			std::vector<uint8_t>& compact = data->compact_blob;
			compact.reserve(main_pruned_size - ids_size + entries.size() + side_part.size());
			compact.insert(compact.end(), pruned.begin(), pruned.begin() + (main_pruned_size - ids_size));
			compact.insert(compact.end(), entries.begin(), entries.end());
			compact.insert(compact.end(), side_part.begin(), side_part.end());

			std::vector<uint8_t>& compact_unpruned = data->compact_unpruned_blob;
			compact_unpruned.reserve(main_part.size() - ids_size + entries.size() + side_part.size());
			compact_unpruned.insert(compact_unpruned.end(), main_part.begin(), main_part.end() - ids_size);
			compact_unpruned.insert(compact_unpruned.end(), entries.begin(), entries.end());
			compact_unpruned.insert(compact_unpruned.end(), side_part.begin(), side_part.end());

			LOGINFO(6, "compact blob: " << found << '/' << num_tx << " transactions were found in the parent block");
		}
	}

	return data;
}

void P2PServer::broadcast(const PoolBlock& block, const PoolBlock* parent)
{
	if (m_shuttingDown.load()) {
		return;
	}

	if (m_node) {
		const uint64_t h = block.m_mainchainHeight;
		const uint64_t height = m_node->get_miner_data().height;
		if (h + 2 < height) {
			LOGWARN(3, "Trying to broadcast a stale block " << block.m_sidechainId << " (mainchain height " << h << ", current height is " << height << ')');
			return;
		}
		if (height + 2 < h) {
			LOGWARN(3, "Trying to broadcast a block " << block.m_sidechainId << " ahead on mainchain (mainchain height " << h << ", current height is " << height << ')');
			return;
		}
	}

	std::shared_ptr<Broadcast> data = make_broadcast(block, parent);
	if (!data) {
		return;
	}

	LOGINFO(5, "Broadcasting block " << block.m_sidechainId << " (height " << block.m_sidechainHeight << "): " << data->compact_blob.size() << '/' <<
		data->compact_unpruned_blob.size() << '/' << data->pruned_blob.size() << '/' << data->blob.size() << " bytes (compact/compact unpruned/pruned/full)");

	std::lock_guard<std::mutex> lock(m_broadcastLock);
	if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_broadcastAsync))) {
		return;
	}
	m_broadcastQueue.emplace_back(std::move(data));
	const int err = uv_async_send(&m_broadcastAsync);
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
		m_broadcastQueue.pop_back();
	}
}

std::vector<std::shared_ptr<P2PServer::Broadcast>> P2PServer::take_broadcasts()
{
	std::lock_guard<std::mutex> lock(m_broadcastLock);
	std::vector<std::shared_ptr<Broadcast>> result;
	result.swap(m_broadcastQueue);
	return result;
}

} // namespace quorix

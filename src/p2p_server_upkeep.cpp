// Connection upkeep on every timer tick: idle and silent peers, the fastest peer, the newer-version count, ageing of
// the peer list and new outgoing connections (clear net, and onion or I2P through the proxy); and connections to
// addresses the operator gave.
#include "p2p_server.h"
#include "log.h"
#include "net_address.h"
#include "onion_address.h"
#include "pool_block.h"
#include "side_chain.h"
#include "stratum_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

// Other onion and I2P nodes are assumed to listen here; seed nodes listen on the chain's default port.
constexpr int ONION_PEER_PORT = 28722;
constexpr int I2P_PEER_PORT = 28723;

constexpr uint64_t IDLE_SECONDS = 300;
constexpr uint64_t HANDSHAKE_IDLE_SECONDS = 10;
constexpr uint64_t NO_BROADCAST_SECONDS = 900;
constexpr uint64_t BROADCAST_GRACE_SECONDS = 10;
constexpr uint64_t PEER_LIST_ENTRY_LIFETIME = 3600;
constexpr size_t MONEROD_PEERS_PER_TICK = 25;

std::string host_part(const char* addr)
{
	const char* colon = strchr(addr, ':');
	return colon ? std::string(addr, static_cast<size_t>(colon - addr)) : std::string(addr);
}

std::string address_text(bool is_v6, const raw_ip& addr)
{
	char ip[INET6_ADDRSTRLEN] = {};
	inet_ntop(is_v6 ? AF_INET6 : AF_INET, is_v6 ? addr.data : addr.data + 12, ip, sizeof(ip));
	return ip;
}

bool is_good_peer(const P2PServer::P2PClient* c)
{
	return c->m_handshakeDone && !c->m_handshakeFailed && (c->m_remoteListenPort >= 0);
}

// The connection's peer listens on this port, as far as it matters: every node on this machine shares the loopback
// address, so there the port tells them apart; elsewhere one address is one node.
bool same_listener(const P2PServer::P2PClient* c, int port)
{
	return !c->is_localhost() || ((c->m_isIncoming ? c->m_remoteListenPort : c->m_port) == port);
}

} // namespace

int P2PServer::default_p2p_port() const
{
	switch (SideChain::builtin_chain_index(m_consensusId)) {
	case 1:
		return Params::DEFAULT_P2P_PORT_MINI;
	case 2:
		return Params::DEFAULT_P2P_PORT_NANO;
	default:
		return Params::DEFAULT_P2P_PORT;
	}
}

bool P2PServer::start_upkeep_connection(bool is_v6, const raw_ip& addr, int port)
{
	if (m_shutdownStarted.load()) {
		return false;
	}

	char ip[INET6_ADDRSTRLEN] = {};
	if (!inet_ntop(is_v6 ? AF_INET6 : AF_INET, is_v6 ? addr.data : addr.data + 12, ip, sizeof(ip))) {
		return false;
	}

	Client* client = get_client();
	client->m_owner = this;
	client->m_addressKind = is_v6 ? 1 : 0;
	client->m_addr = addr;
	client->m_port = port;
	snprintf(client->m_addrString, sizeof(client->m_addrString), is_v6 ? "[%s]:%d" : "%s:%d", ip, port);
	return connect_to_peer(client);
}

bool P2PServer::start_upkeep_connection(const std::string& host, int port)
{
	return connect_to_peer(host, port);
}

void P2PServer::update_peer_connections()
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	// A dial that does not connect in time is given up as a failed connection, so that its address (a lost link
	// back from an outage, say) may be dialled again now rather than when the kernel gives up.
	if (!m_shutdownStarted.load()) {
		abandon_slow_dials(CONNECT_TIMEOUT_SECONDS);
	}

	uint64_t tip_time = 0;
	{
		ReadLock lock(*m_sideChain.index_lock());
		if (const PoolBlock* tip = m_sideChain.chain_tip()) {
			tip_time = tip->m_localTimestamp;
		}
	}

	m_lowestPingPeer = nullptr;

	const bool has_proxy = !m_socks5Proxy.empty();
	std::unordered_set<raw_ip, RawIpHasher> connected;
	std::unordered_set<std::string> connected_hosts;
	connected.reserve(m_numConnections.load() + 1);
	if (has_proxy) {
		connected_hosts.reserve(m_numConnections.load() + 1);
	}

	bool has_good_peer = false;
	uint32_t counted = 0;
	uint32_t newer = 0;

	// The operator's links are neither limited to one per network group nor counted in one, nor replaced.
	std::unordered_set<const P2PClient*> operator_links;
	for (const OperatorPeer& peer : m_operatorPeers) {
		if (const P2PClient* client = find_connection(peer)) {
			operator_links.insert(client);
		}
	}

	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (client->m_isClosing) {
			continue;
		}
		const char* addr = client->m_addrString;

		const uint64_t idle_limit = client->m_handshakeDone ? IDLE_SECONDS : HANDSHAKE_IDLE_SECONDS;
		if (client->m_lastMessageAt && (now >= client->m_lastMessageAt + idle_limit)) {
			LOGWARN(5, "peer " << addr << " has been idle for " << (now - client->m_lastMessageAt) << " seconds, disconnecting");
			client->close();
			continue;
		}

		// A peer that has not said where it listens by now never will: it gets no broadcast and is in no peer list, and
		// the rotation and the stale rule would never close it.
		if (client->m_peerSince && (client->m_remoteListenPort < 0) && (now >= client->m_peerSince + LISTEN_PORT_SECONDS)) {
			LOGWARN(4, "peer " << addr << " did not say where it listens " << (now - client->m_peerSince) << " seconds after its handshake, disconnecting");
			client->m_evicted = true;
			if ((client->m_addressKind != 2) && !client->is_localhost()) {
				client->ban(BAN_SECONDS);
			}
			client->close();
			continue;
		}

		// A peer that stopped relaying shares is of no use to the chain: it gets the grace of 10 seconds after the
		// tip arrived and after its own last request, so that a share on its way is not held against it.
		const uint64_t b = client->m_lastBlockBroadcastAt;
		if (client->m_handshakeDone && b && tip_time && (now >= std::max(tip_time, client->m_lastBlockRequestAt) + BROADCAST_GRACE_SECONDS) &&
			(tip_time >= b + NO_BROADCAST_SECONDS)) {
			LOGWARN(5, "peer " << addr << " is not broadcasting blocks (last update " << (tip_time - b) << " seconds ago)");
			remove_peer_from_list(client);
			if ((client->m_addressKind != 2) && !client->is_localhost()) {
				client->ban(BAN_SECONDS);
			}
			client->close();
			continue;
		}

		if (client->m_addressKind != 2) {
			connected.insert(client->m_addr);
		}
		else if (has_proxy) {
			connected_hosts.insert(host_part(addr));
		}

		if (is_good_peer(client)) {
			has_good_peer = true;
			if ((client->m_pingMs >= 0) && (!m_lowestPingPeer || (client->m_pingMs < m_lowestPingPeer->m_pingMs))) {
				m_lowestPingPeer = client;
			}
			if ((client->m_remoteSoftwareId == SOFTWARE_ID_QUORIX) && client->m_remoteSoftwareVersion && !client->m_isIncoming) {
				++counted;
				if (client->m_remoteSoftwareVersion > SOFTWARE_VERSION) {
					++newer;
				}
			}
		}
	}

	m_newerVersionMajority = (static_cast<uint64_t>(newer) * 5 > counted);

	// The links that have brought the chain longest stay, whoever else is faster: neither rotation nor the stale
	// rule's extra link closes them (as Bitcoin Core protects a few outbound peers with a good chain).
	std::unordered_set<const P2PClient*> kept_links = operator_links;
	for (const P2PClient* client : longest_record_links(operator_links)) {
		kept_links.insert(client);
	}

	// Network groups of the outgoing links (those still connecting too): one link per group.
	std::unordered_set<uint64_t> groups;
	std::unordered_set<uint64_t> all_groups;
	std::vector<raw_ip> outgoing_addrs;
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const P2PClient* client = static_cast<const P2PClient*>(c);
		if (client->m_isClosing || (client->m_addressKind == 2)) {
			continue;
		}
		const uint64_t group = P2PPeerTable::network_group(client->m_addr);
		all_groups.insert(group);
		if (!client->m_isIncoming && (operator_links.find(client) == operator_links.end())) {
			groups.insert(group);
			outgoing_addrs.push_back(client->m_addr);
		}
	}
	for (const Client* c : m_connectingClients) {
		if (c->m_addressKind != 2) {
			groups.insert(P2PPeerTable::network_group(c->m_addr));
			all_groups.insert(P2PPeerTable::network_group(c->m_addr));
		}
	}

	for (auto it = m_rotatedOut.begin(); it != m_rotatedOut.end();) {
		it = (now >= it->second) ? m_rotatedOut.erase(it) : std::next(it);
	}
	for (auto it = m_reachedBackAt.begin(); it != m_reachedBackAt.end();) {
		it = (now >= it->second + REACH_BACK_RETRY_SECONDS) ? m_reachedBackAt.erase(it) : std::next(it);
	}
	auto usable = [this, &connected](const PeerListEntry& e) {
		return (connected.find(e.addr) == connected.end()) && (m_rotatedOut.find(e.addr) == m_rotatedOut.end());
	};

	uint32_t limit = m_maxOutgoingPeers.load();
	std::vector<PeerListEntry> anchors;
	std::vector<PeerListEntry> proven_picks;
	std::vector<PeerListEntry> picks;
	std::vector<PeerListEntry> stale_picks;
	uint32_t proven_links = 0;
	size_t proven_known = 0;
	size_t table_size = 0;
	const bool stale = has_good_peer && (tip_time != 0) && (now >= m_lastPeerShareAt.load() + stale_share_seconds());
	// The node's own shares left out of the chain its peers bring (watch_own_shares) call for the same extra link.
	const bool seek = stale || (has_good_peer && m_ownSharesLeftOut);
	{
		MutexLock lock(m_peerListLock);
		if ((m_timerTicks % 30) == 1) {
			m_peerTable.age(now, connected);
		}
		for (const raw_ip& addr : outgoing_addrs) {
			proven_links += m_peerTable.is_proven(addr) ? 1 : 0;
		}
		proven_known = m_peerTable.proven_count();
		table_size = m_peerTable.size();
		// The anchors of the last run are tried once, before anything else.
		if (!m_shutdownStarted.load()) {
			anchors.swap(m_anchorPeers);
		}
		// Proven addresses first (by weight), then the whole table, never two of one network group.
		std::unordered_set<uint64_t> g = groups;
		proven_picks = m_peerTable.pick(SIZE_MAX, true, g, m_rng, usable);
		g = groups;
		picks = m_peerTable.pick(SIZE_MAX, false, g, m_rng, usable);
		if (seek) {
			// First the addresses with the longest record of bringing the chain, where a fresh draw from a table that
			// an attacker filled would almost never find an honest node; then a draw into a network with no link.
			// The node's own lost links that fed it lately come first (an outage may have taken them), the most recent
			// feeder first.
			auto untried = [&](const PeerListEntry& e) { return usable(e) && (m_reachedBackAt.find(e.addr) == m_reachedBackAt.end()); };
			std::vector<const LostPeer*> lost;
			for (const LostPeer& p : m_lostPeers) {
				if (p.kept(now)) {
					lost.push_back(&p);
				}
			}
			std::sort(lost.begin(), lost.end(), [](const LostPeer* a, const LostPeer* b) { return a->fed_at > b->fed_at; });
			std::vector<PeerListEntry> known;
			for (const LostPeer* p : lost) {
				PeerListEntry e;
				e.is_v6 = p->is_v6;
				e.addr = p->addr;
				e.port = p->port;
				e.proven = true;
				known.push_back(e);
			}
			std::vector<PeerListEntry> proven = m_peerTable.proven_entries();
			std::stable_sort(proven.begin(), proven.end(), [](const PeerListEntry& a, const PeerListEntry& b) { return a.weight > b.weight; });
			known.insert(known.end(), proven.begin(), proven.end());
			known.insert(known.end(), m_lastRunAnchors.begin(), m_lastRunAnchors.end());
			for (const PeerListEntry& e : known) {
				if ((stale_picks.size() < REACH_BACK_TRIES) && untried(e) && (groups.find(P2PPeerTable::network_group(e.addr)) == groups.end()) &&
					!is_banned(e.is_v6, e.addr) && (std::find_if(stale_picks.begin(), stale_picks.end(), [&e](const PeerListEntry& x) { return x.addr == e.addr; }) == stale_picks.end())) {
					stale_picks.push_back(e);
				}
			}
			if (stale_picks.empty()) {
				g = all_groups;
				stale_picks = m_peerTable.pick(1, false, g, m_rng, untried);
			}
		}
	}

	// A link that gives nothing while others give is replaced, when there is another network to try.
	if (!m_shutdownStarted.load() && !picks.empty()) {
		rotate_outgoing(now, kept_links);
	}

	std::vector<PeerListEntry> daemon_peers;
	if (has_good_peer) {
		m_hadGoodPeer = true;
	}
	else if (!m_monerodPeerList.empty()) {
		LOGINFO(3, "Scanning monerod peers, " << m_monerodPeerList.size() << " left");
		for (size_t i = 0; (i < MONEROD_PEERS_PER_TICK) && !m_monerodPeerList.empty(); ++i) {
			daemon_peers.push_back(m_monerodPeerList.back());
			m_monerodPeerList.pop_back();
		}
		// An isolated node tries every address it has.
		limit = static_cast<uint32_t>(table_size + daemon_peers.size());
	}

	// Dials still on their way count too: a dial to an address that does not answer takes longer than a tick, and
	// counting only links that are up would dial the whole budget again at every tick, past the limit once they
	// connect (a table an attacker filled is mostly its addresses).
	uint32_t outgoing = m_numConnections.load() - m_numIncomingConnections.load() + static_cast<uint32_t>(m_connectingClients.size());

	// Onion or I2P peers: the recent keys of the side chain, then the seed nodes. Without clear net they get the
	// whole budget, else half of it. Each onion or I2P address is a network of its own: they have no structure to
	// group by, and they come from shares, which cost work.
	const bool tor = has_proxy && (m_socks5ProxyType == Params::ProxyType::Tor);
	const bool i2p = has_proxy && (m_socks5ProxyType == Params::ProxyType::I2P);
	if (tor || i2p) {
		std::vector<hash> keys = tor ? m_sideChain.recent_onion_keys() : m_sideChain.recent_i2p_keys();
		const std::vector<hash>& seeds = tor ? m_onionSeedKeys : m_i2pSeedKeys;
		keys.insert(keys.end(), seeds.begin(), seeds.end());

		const uint32_t hidden_limit = m_noClearnetP2P ? limit : (limit / 2);
		uint32_t n = tor ? m_onionConnections.load() : m_i2pConnections.load();
		while ((n < hidden_limit) && !keys.empty()) {
			const size_t i = static_cast<size_t>(m_rng() % keys.size());
			const hash& key = keys[i];
			const bool is_seed = std::find(seeds.begin(), seeds.end(), key) != seeds.end();
			const std::string host = tor ? make_onion_address(key) : encode_i2p_address(key);
			const int port = is_seed ? default_p2p_port() : (tor ? ONION_PEER_PORT : I2P_PEER_PORT);
			if ((connected_hosts.find(host) == connected_hosts.end()) && start_upkeep_connection(host, port)) {
				++n;
				++outgoing;
			}
			keys[i] = keys.back();
			keys.pop_back();
		}
	}

	if (!m_noClearnetP2P) {
		auto dial = [this, &outgoing](const PeerListEntry& e) {
			if (!m_shutdownStarted.load() && start_upkeep_connection(e.is_v6, e.addr, e.port)) {
				++outgoing;
				return true;
			}
			return false;
		};

		// One link per network group across all the picks: each pick below left out only the groups linked before.
		std::unordered_set<uint64_t> dialled;
		auto dial_once = [&](const PeerListEntry& e) {
			const uint64_t group = P2PPeerTable::network_group(e.addr);
			if ((groups.find(group) != groups.end()) || (dialled.find(group) != dialled.end()) || !usable(e) || !dial(e)) {
				return false;
			}
			dialled.insert(group);
			return true;
		};

		// The links that fed the last run most, whatever this node's own address now is.
		for (const PeerListEntry& e : anchors) {
			if (outgoing >= limit) {
				break;
			}
			if (dial_once(e)) {
				LOGINFO(4, "connecting to anchor peer " << address_text(e.is_v6, e.addr) << ", port " << e.port);
			}
		}

		// The node's own links that fed it lately keep their places: each is dialled at its own steps, in its own
		// place (one link per network group still), however full the rest is and whatever its last dial returned, and
		// the places of those not on their way count as taken for everything after. Every other lost peer comes last,
		// in the room the picks leave: any peer that dialled in is a lost link when it goes, and one that echoes a
		// share, drops its link and listens where it said would otherwise choose the node's outgoing links (peers
		// dialling in from many networks had theirs dialled first).
		uint32_t kept_places = 0;
		if (!m_shutdownStarted.load()) {
			kept_places = redial_lost_peers(now, true, dial_once,
				[&](const PeerListEntry& e) {
					const uint64_t group = P2PPeerTable::network_group(e.addr);
					return (groups.find(group) == groups.end()) && dialled.insert(group).second;
				});
		}
		const uint32_t pick_limit = (limit > kept_places) ? (limit - kept_places) : 0;

		// A part of the links goes to addresses that proved themselves (after a restart: those of the last run).
		const uint32_t proven_target = static_cast<uint32_t>(std::min<size_t>(limit / PROVEN_OUTGOING_DIVISOR, proven_known));
		for (const PeerListEntry& e : proven_picks) {
			if ((proven_links >= proven_target) || (outgoing >= pick_limit)) {
				break;
			}
			if (dial_once(e)) {
				++proven_links;
			}
		}
		for (const PeerListEntry& e : picks) {
			if (outgoing >= pick_limit) {
				break;
			}
			dial_once(e);
		}
		for (const PeerListEntry& e : daemon_peers) {
			if (outgoing >= pick_limit) {
				break;
			}
			if (connected.find(e.addr) == connected.end()) {
				dial(e);
			}
		}

		if (!m_shutdownStarted.load()) {
			redial_lost_peers(now, false, [&](const PeerListEntry& e) { return (outgoing < pick_limit) && dial_once(e); }, nullptr);
		}

		// No share from any peer for far longer than the pool's hashrate makes likely, or the node's own shares left
		// out of the chain: the peers may be hiding the pool network. One extra link, beyond the limit, to a network
		// group the node has no link to at all.
		if (seek && (now >= m_lastStaleAttemptAt + STALE_RETRY_SECONDS)) {
			m_lastStaleAttemptAt = now;
			const uint64_t quiet = now - m_lastPeerShareAt.load();
			if (stale && (now >= m_lastStaleWarningAt + ROTATE_QUIET_SECONDS)) {
				m_lastStaleWarningAt = now;
				LOGWARN(1, "no peer has sent a new share for " << quiet << " seconds (one is expected every " << m_sideChain.block_time() <<
					" seconds): this node's peers may be hiding the pool network from it, opening an extra outgoing connection to a peer that "
					"brought it the chain before or to another network; " << add_known_node_advice());
			}
			// Over the limit with nothing to close (every link kept), the extra links would pile up at each turn.
			if ((outgoing + kept_places > limit) && !close_quietest_outgoing(now, kept_links)) {
				stale_picks.clear();
			}
			// The first that can be dialled now: one whose dial fails at once (no route, a firewall) is passed over this
			// time, not for the next ten minutes (it may be a relay of the node's own in an outage).
			for (const PeerListEntry& e : stale_picks) {
				if (dial(e)) {
					m_reachedBackAt[e.addr] = now;
					LOGINFO(3, "extra outgoing connection to " << address_text(e.is_v6, e.addr) << ", port " << e.port <<
						(e.proven ? " (it brought this node the chain before)" : ""));
					break;
				}
			}
		}
	}

	if (!m_shutdownStarted.load()) {
		redial_operator_peers(now);
	}

	if (has_good_peer) {
		m_noPeerLogged = false;
	}
	else if (((m_timerTicks % 10) == 0) && (SideChain::network_type() == NetworkType::Mainnet)) {
		// A node alone by design (no peers given, no seed nodes, none ever met) is a normal set-up: one warning.
		// A node that has peers to reach and reaches none gets the error once each time it loses them all.
		const bool configured = !m_operatorPeers.empty() || !m_seedEndpoints.empty() || m_hadGoodPeer.load() || (peer_list_size() > 0);
		if (!m_noPeerLogged) {
			m_noPeerLogged = true;
			if (configured) {
				LOGERR(1, "no connections to other quorix nodes, check your monerod/quorix/network/firewall setup!!!");
			}
			else {
				LOGWARN(1, "no connections to other quorix nodes: none are configured (addpeers), this node mines alone");
			}
		}
		load_peer_list();
		if (m_monerodPeerList.empty() && !m_noClearnetP2P) {
			load_monerod_peer_list();
		}
	}

	// Miners of a node that lost the whole network would only mine a chain nobody else sees.
	if (pool_network_lost() && m_node) {
		if (StratumServer* stratum = m_node->stratum_server()) {
			stratum->drop_connections_async();
		}
	}
}

uint64_t P2PServer::stale_share_seconds() const
{
	return std::max(STALE_MIN_SECONDS, STALE_BLOCK_TIMES * m_sideChain.block_time());
}

std::vector<const P2PServer::P2PClient*> P2PServer::longest_record_links(const std::unordered_set<const P2PClient*>& operator_links) const
{
	// The record is the dialled address's, kept in the peer table across reconnects: a relay that restarts now and
	// then ranks as the links that never dropped, and before those that came after it (a connection's own record
	// starts at 0 at each reconnect, and an attacker's links that never drop would soon hold every kept place).
	std::vector<std::pair<P2PPeerTable::Record, const P2PClient*>> links;
	{
		MutexLock lock(m_peerListLock);
		for (const Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			const P2PClient* client = static_cast<const P2PClient*>(c);
			P2PPeerTable::Record record;
			if (!client->m_isClosing && !client->m_isIncoming && (client->m_addressKind != 2) && is_good_peer(client) &&
				(operator_links.find(client) == operator_links.end()) && m_peerTable.record(client->m_addr, client->m_port, record)) {
				links.emplace_back(record, client);
			}
		}
	}
	std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return P2PPeerTable::ranks_before(a.first, b.first); });
	std::vector<const P2PClient*> out;
	std::unordered_set<uint64_t> groups;
	for (const auto& link : links) {
		if (out.size() >= ANCHOR_PEERS) {
			break;
		}
		if (groups.insert(P2PPeerTable::network_group(link.second->m_addr)).second) {
			out.push_back(link.second);
		}
	}
	return out;
}

P2PServer::P2PClient* P2PServer::quietest_outgoing(const std::unordered_set<const P2PClient*>& kept, uint64_t& since) const
{
	P2PClient* quietest = nullptr;
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (client->m_isClosing || client->m_isIncoming || (client->m_addressKind == 2) || !is_good_peer(client) ||
			(kept.find(client) != kept.end())) {
			continue;
		}
		// Quiet since it last brought the chain, or since it came when it brought none: never for being a moment
		// behind another link. A link back in the place kept for it goes on with the lost link's clock.
		const uint64_t t = std::max(client->m_lastChainShareAt, client->m_fedBefore ? client->m_fedBefore : client->m_connectedAt);
		if (!quietest || (t < since)) {
			quietest = client;
			since = t;
		}
	}
	return quietest;
}

void P2PServer::close_outgoing_link(P2PClient* client, uint64_t now, const char* why)
{
	LOGINFO(4, "closing outgoing connection to " << static_cast<const char*>(client->m_addrString) << ": " << why);
	client->m_evicted = true;
	m_rotatedOut[client->m_addr] = now + ROTATE_QUIET_SECONDS;
	client->close();
}

bool P2PServer::close_quietest_outgoing(uint64_t now, const std::unordered_set<const P2PClient*>& kept)
{
	uint64_t since = 0;
	P2PClient* client = quietest_outgoing(kept, since);
	if (!client) {
		return false;
	}
	close_outgoing_link(client, now, "it brought nothing of the pool's chain for the longest time");
	return true;
}

void P2PServer::rotate_outgoing(uint64_t now, const std::unordered_set<const P2PClient*>& kept)
{
	// Only while another peer gives: a quiet pool network is no fault of one peer.
	if ((now < m_lastRotationAt + ROTATE_INTERVAL_SECONDS) || (now >= m_lastPeerShareAt.load() + ROTATE_QUIET_SECONDS)) {
		return;
	}
	uint64_t since = 0;
	P2PClient* client = quietest_outgoing(kept, since);
	if (client && (now >= since + ROTATE_QUIET_SECONDS)) {
		m_lastRotationAt = now;
		close_outgoing_link(client, now, "it brought nothing of the pool's chain while others did, trying another peer");
	}
}

void P2PServer::connect_to_peers(const std::string& peer_list)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	parse_address_list(peer_list, [this, now](bool is_v6, const std::string& /*address*/, const std::string& ip, int port) {
		auto it = std::find_if(m_operatorPeers.begin(), m_operatorPeers.end(),
			[&](const OperatorPeer& p) { return (p.host == ip) && (p.port == port) && (p.is_v6 == is_v6); });
		if (it == m_operatorPeers.end()) {
			OperatorPeer peer;
			peer.host = ip;
			peer.port = port;
			peer.is_v6 = is_v6;
			it = m_operatorPeers.insert(m_operatorPeers.end(), peer);
		}
		it->last_attempt = now;
		it->retry = REDIAL_FIRST_SECONDS;
		dial_operator_peer(*it);
	});
}

bool P2PServer::dial_operator_peer(OperatorPeer& peer)
{
	std::string ip = peer.host;
	bool is_v6 = peer.is_v6;
	bool started = false;

	const bool host_name = (ip.find_first_not_of("0123456789.") != std::string::npos) && (ip.find_first_not_of("0123456789abcdef:") != std::string::npos);
	if (!m_socks5Proxy.empty() && host_name) {
		started = connect_to_peer(ip, peer.port);
	}
	else {
		if (m_noClearnetP2P) {
			return false;
		}
		if (m_dnsEnabled && !resolve_host(ip, is_v6)) {
			return false;
		}
		peer.has_addr = parse_raw_ip(is_v6, ip, peer.addr);
		started = peer.has_addr && connect_to_peer(is_v6, ip.c_str(), peer.port);
	}

	if (!started) {
		LOGERR(5, "connect_to_peers: failed to connect to " << ip);
	}
	return started;
}

const P2PServer::P2PClient* P2PServer::find_connection(const OperatorPeer& peer) const
{
	for (const Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const P2PClient* client = static_cast<const P2PClient*>(c);
		if (client->m_isClosing) {
			continue;
		}
		if (client->m_addressKind == 2) {
			if (host_part(client->m_addrString) == peer.host) {
				return client;
			}
			continue;
		}
		if (peer.has_addr && (client->m_addr == peer.addr) && same_listener(client, peer.port)) {
			return client;
		}
	}
	return nullptr;
}

P2PServer::P2PClient* P2PServer::find_connection(const raw_ip& addr, int port) const
{
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (!client->m_isClosing && (client->m_addressKind != 2) && (client->m_addr == addr) && same_listener(client, port)) {
			return client;
		}
	}
	return nullptr;
}

void P2PServer::redial_operator_peers(uint64_t now)
{
	for (OperatorPeer& peer : m_operatorPeers) {
		if (const P2PClient* client = find_connection(peer)) {
			peer.retry = REDIAL_FIRST_SECONDS;
			peer.last_attempt = now;
			// The operator vouches for this peer: through its handshake, it is the pool network.
			if (client->m_countedAsPeer) {
				m_poolNetworkReached = true;
			}
			continue;
		}
		if (now >= peer.last_attempt + peer.retry) {
			peer.last_attempt = now;
			peer.retry = std::min(peer.retry * 2, std::max<uint64_t>(m_operatorPeerRetrySeconds, 1));
			LOGINFO(4, "connecting again to " << peer.host << ':' << peer.port);
			dial_operator_peer(peer);
		}
	}
}

void P2PServer::remember_lost_peer(const P2PClient* client, uint64_t now)
{
	// An incoming peer is found again at the port it announced, an outgoing one where it was dialled. A host name is
	// the operator's to redial (as is every address the operator gave), and a connection this node evicted is no
	// lost link. A local address is never dialled on a peer's word: onion and I2P peers arrive from 127.0.0.1, where
	// the port a peer announces may be any local service.
	const int port = client->m_isIncoming ? client->m_remoteListenPort : client->m_port;
	if (m_shutdownStarted.load() || (client->m_addressKind == 2) || (port <= 0) || client->m_handshakeFailed || client->m_evicted ||
		!is_public_peer_address(client->m_addr)) {
		return;
	}

	// When it last fed the node, on this connection or, for a link back in its kept place, on the lost one: only a
	// link that fed it lately keeps its place, so that one share long ago holds no place for the run.
	const uint64_t fed_at = client->last_fed_at();
	const bool fed = fed_at && (now < fed_at + LOST_LINK_KEEP_SECONDS);
	// What an entry is worth keeping: the node's own link that fed it lately, then a peer that dialled in and fed it
	// lately (its address is its own choice), then the rest. None is pushed out by one of a lower rank.
	auto rank = [now](const LostPeer& p) { return p.kept(now) ? 2 : (p.fed(now) ? 1 : 0); };
	const int new_rank = fed ? (client->m_isIncoming ? 1 : 2) : 0;
	const raw_ip host = P2PEviction::address_key(client->m_addr);
	const uint64_t group = P2PEviction::network_group(client->m_addr);
	size_t same_host = 0;
	size_t same_group = 0;
	auto it = m_lostPeers.end();
	for (auto p = m_lostPeers.begin(); p != m_lostPeers.end(); ++p) {
		if ((p->addr == client->m_addr) && (p->port == port)) {
			it = p;
		}
		same_host += (P2PEviction::address_key(p->addr) == host) ? 1 : 0;
		same_group += (P2PEviction::network_group(p->addr) == group) ? 1 : 0;
	}

	const bool known = (it != m_lostPeers.end());
	if (!known) {
		// The entry to give up: of this host or group when they hold their share, else of the full list, the one of
		// the lowest rank lost longest ago: the peer lost longest ago is the least likely to come back.
		auto weakest = [this, &rank](auto&& pred) {
			auto best = m_lostPeers.end();
			for (auto p = m_lostPeers.begin(); p != m_lostPeers.end(); ++p) {
				if (pred(*p) && ((best == m_lostPeers.end()) || (rank(*p) < rank(*best)) || ((rank(*p) == rank(*best)) && (p->lost_at < best->lost_at)))) {
					best = p;
				}
			}
			return best;
		};
		if (same_host >= LOST_PEERS_PER_ADDRESS) {
			it = weakest([&host](const LostPeer& p) { return P2PEviction::address_key(p.addr) == host; });
		}
		else if (same_group >= LOST_PEERS_PER_GROUP) {
			it = weakest([group](const LostPeer& p) { return P2PEviction::network_group(p.addr) == group; });
		}
		else if (m_lostPeers.size() >= LOST_PEERS_MAX) {
			it = weakest([](const LostPeer&) { return true; });
		}
		else {
			it = m_lostPeers.insert(m_lostPeers.end(), LostPeer());
		}
		if (rank(*it) > new_rank) {
			return;
		}
	}
	// A link that came and went between two ticks (never seen back) keeps what its entry had: when it last fed the
	// node, and whether it was one of the node's own links, through a short visit the other way. Its keep still ends
	// when it would have been quiet.
	const bool was_kept = known && it->kept(now);
	it->fed_at = known ? std::max(it->fed_at, fed_at) : fed_at;
	it->outgoing = was_kept || !client->m_isIncoming;
	it->is_v6 = (client->m_addressKind == 1);
	it->addr = client->m_addr;
	it->port = port;
	it->lost_at = now;
	it->next_attempt = now + REDIAL_FIRST_SECONDS;
	it->retry = REDIAL_FIRST_SECONDS;
}

uint32_t P2PServer::redial_lost_peers(uint64_t now, bool kept_links, const std::function<bool(const PeerListEntry&)>& dial,
	const std::function<bool(const PeerListEntry&)>& keep)
{
	uint32_t held = 0;
	for (size_t i = 0; i < m_lostPeers.size();) {
		LostPeer& p = m_lostPeers[i];
		P2PClient* back = find_connection(p.addr, p.port);
		if (back || (now >= p.lost_at + LOST_PEER_REDIAL_SECONDS) || is_banned(p.is_v6, p.addr)) {
			// Back in its place: the new link goes on with the lost one's clock (dropping and coming back resets
			// nothing of when it last fed the node).
			if (back && p.kept(now) && !back->m_isIncoming) {
				back->m_fedBefore = std::max(back->m_fedBefore, p.fed_at);
			}
			p = m_lostPeers.back();
			m_lostPeers.pop_back();
			continue;
		}
		const bool kept = p.kept(now);
		if (kept == kept_links) {
			PeerListEntry e;
			e.is_v6 = p.is_v6;
			e.addr = p.addr;
			e.port = p.port;
			bool dialled = false;
			// A dial to it on its way is waited for: once abandoned or failed, the next goes at once.
			if ((now >= p.next_attempt) && (m_pendingConnections.find(p.addr) == m_pendingConnections.end())) {
				dialled = dial(e);
				// A kept place is dialled every few seconds whatever the last dial returned: a dial that fails at once
				// (no route, a firewall's reject in an outage) keeps the place and its steps, so that the relay is
				// linked again within seconds of the outage's end (before, such a dial left the place to the picks and
				// the link was never dialled again). A relay that restarts is linked again within seconds of listening;
				// a dial to an address that does not answer is abandoned after CONNECT_TIMEOUT_SECONDS, which spaces
				// them out during an outage.
				if (dialled || kept) {
					const uint64_t most = std::max<uint64_t>(m_operatorPeerRetrySeconds, 1);
					p.retry = std::min(p.retry * 2, kept ? std::min(most, KEPT_LINK_REDIAL_SECONDS) : most);
					p.next_attempt = now + p.retry;
				}
				if (dialled) {
					LOGINFO(4, "connecting again to lost peer " << address_text(p.is_v6, p.addr) << ", port " << p.port);
				}
				else if (kept) {
					LOGINFO(4, "could not dial lost peer " << address_text(p.is_v6, p.addr) << ", port " << p.port << " now, its place stays kept");
				}
			}
			if (kept && !dialled && keep && keep(e)) {
				++held;
			}
		}
		++i;
	}
	return held;
}

bool P2PServer::network_lost() const
{
	const uint64_t since = m_peerlessSince.load();
	return since && (m_numPeers.load() == 0) && (static_cast<uint64_t>(steady_seconds()) >= since + NETWORK_LOST_GRACE_SECONDS);
}

void P2PServer::connect_to_peers_async(const std::string& peer_list)
{
	MutexLock lock(m_pendingPeersLock);
	if (!m_pendingPeers.empty()) {
		m_pendingPeers += ',';
	}
	m_pendingPeers += peer_list;
	if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_connectToPeersAsync))) {
		uv_async_send(&m_connectToPeersAsync);
	}
}

void P2PServer::on_connect_to_peers_async(uv_async_t* async)
{
	P2PServer* server = static_cast<P2PServer*>(async->data);

	std::string peers;
	{
		MutexLock lock(server->m_pendingPeersLock);
		peers.swap(server->m_pendingPeers);
	}
	if (!peers.empty()) {
		server->connect_to_peers(peers);
	}
}

} // namespace quorix

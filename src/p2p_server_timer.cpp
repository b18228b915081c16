// The P2P server's 2-second timer: its schedule, the daemon health check, the stale-template rebuild, the update
// notice, the local statistics file and the periodic expiries.
#include "p2p_server.h"
#include "log.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"

#include <cstring>

namespace quorix {

// Runs the periodic work of the P2P server. Each call of on_timer advances m_timerTicks, and
// timer_steps turns the new count into a bit mask that on_timer reads between the steps it runs on
// every tick. The health and update checks are called on every tick and decide for themselves
// whether there is anything to do. Code that follows the share chain holds the side chain's index
// lock for reading and stops at a parent the node does not hold. The statistics step writes the
// state of the links as JSON and hands it to the node.
static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

// Every step that is not on each tick has a fixed phase from the server's start, so that they spread over the minute.
constexpr uint64_t FLUSH_PERIOD = 30, FLUSH_PHASE = 2;
constexpr uint64_t STATS_PERIOD = 30, STATS_PHASE = 5;
constexpr uint64_t PRUNE_PERIOD = 30, PRUNE_PHASE = 7;
constexpr uint64_t SIDE_CHAIN_PERIOD = 30, SIDE_CHAIN_PHASE = 3;
// In ticks, like the periods above: 256 ticks are about 512 seconds. It has no phase, so the first
// turn is tick 256.
constexpr uint64_t EXPIRE_PERIOD = 256;
// One hour of 2-second ticks.
constexpr uint64_t UPDATE_CHECK_PERIOD = 3600 / 2;

// From here on the limits are in seconds and are compared with steady_seconds(), not with the tick
// count.
constexpr uint64_t PEER_LIST_SAVE_SECONDS = 300;
constexpr uint64_t TEMPLATE_MAX_AGE_SECONDS = 20;
constexpr uint64_t ZMQ_SILENCE_SECONDS = 300;
// Five shares in a row at two or more Monero blocks past the daemon's height: the daemon is behind, not the shares.
constexpr uint64_t STUCK_WALK = 5;
// With the daemon at height 100, a share counts as ahead from Monero height 102 on.
constexpr uint64_t STUCK_LEAD = 2;

// The times are unsigned: a t later than now gives 0 instead of wrapping round to a huge age.
uint64_t seconds_since(uint64_t now, uint64_t t)
{
	return (now > t) ? (now - t) : 0;
}

} // namespace

// The result depends on the two arguments alone. Tick 32 flushes the cache, 33 looks after the
// side chain, 35 writes the statistics and 37 prunes the rates; tick 256 only adds the expiry.
uint32_t P2PServer::timer_steps(uint64_t t, bool has_initial_peers)
{
	// This bit is returned alone, without TIMER_EVERY_TICK: the first tick does nothing but dial
	// the initial peers.
	if ((t == 1) && has_initial_peers) {
		return TIMER_CONNECT_INITIAL;
	}

	uint32_t steps = TIMER_EVERY_TICK;
	if ((t != 1) && ((t % FLUSH_PERIOD) == FLUSH_PHASE)) {
		steps |= TIMER_FLUSH_CACHE;
	}
	if ((t % STATS_PERIOD) == STATS_PHASE) {
		steps |= TIMER_LOCAL_STATS;
	}
	if ((t % EXPIRE_PERIOD) == 0) {
		steps |= TIMER_EXPIRE_SEEN;
	}
	if ((t % PRUNE_PERIOD) == PRUNE_PHASE) {
		steps |= TIMER_PRUNE_RATES;
	}
	if ((t % SIDE_CHAIN_PERIOD) == SIDE_CHAIN_PHASE) {
		steps |= TIMER_SIDE_CHAIN;
	}
	if ((t % UPDATE_CHECK_PERIOD) == 0) {
		steps |= TIMER_UPDATE_CHECK;
	}
	return steps;
}

// Returns whether the cache was flushed on this tick; the tick that dials the initial peers
// returns false.
bool P2PServer::on_timer()
{
	const uint64_t t = ++m_timerTicks;
	const uint32_t steps = timer_steps(t, !m_initialPeers.empty());

	if (steps & TIMER_CONNECT_INITIAL) {
		connect_to_peers(m_initialPeers);
		m_initialPeers.clear();
		return false;
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	const bool flushed = (steps & TIMER_FLUSH_CACHE) ? flush_cache() : false;

	// Shares are verified against the daemon's records, which the node has once its start-up is complete.
	if (!m_cachedBlocksQueued && m_node && m_node->startup_complete() && has_cached_blocks()) {
		add_cached_blocks_to_side_chain();
	}

	// Requests on their way too long are given up: their shares may be asked of other peers now.
	m_download.expire(static_cast<uint64_t>(steady_microseconds()) / 1000);
	if (m_checkMissingBlocks.load()) {
		download_missing_blocks();
	}
	pump_downloads();

	resume_held_peers();

	// The list is a ring and m_connectedClients is its head, not a peer: the walk starts after it
	// and ends on coming back to it.
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		// The listen port is negative until the peer has said where it listens; such a peer is not
		// asked yet.
		if (client->m_handshakeDone && !client->m_handshakeFailed && (client->m_remoteListenPort >= 0) && (now >= client->m_nextPeerListRequestAt)) {
			send_peer_list_request(client, now);
		}
	}

	if (now >= m_lastPeerListSave.load() + PEER_LIST_SAVE_SECONDS) {
		// Without a loop thread nobody would run the queued work.
		if (m_loopThreadCreated.load()) {
			save_peer_list_async();
		}
		else {
			save_peer_list();
		}
	}

	// Must follow the tick increment, as it reads m_timerTicks, and precede check_for_updates,
	// which reads the m_newerVersionMajority computed here. What watch_own_shares finds at the end
	// of a tick is acted on here at the next one.
	update_peer_connections();
	check_daemon_health();

	uint64_t template_updated = 0;
	// template_updated is read only if the node reports a time. A template updated at second 100
	// is rebuilt from second 120 on, and each later tick asks again until the node reports a newer
	// time.
	if (m_node && m_sideChain.precalc_finished() && m_node->block_template_updated_at(template_updated) &&
		(now >= template_updated + TEMPLATE_MAX_AGE_SECONDS)) {
		LOGINFO(4, "block template is 20 seconds old, updating it");
		m_node->update_block_template_async(false);
	}

	check_for_updates(false);

	if ((steps & TIMER_LOCAL_STATS) && m_node && m_node->local_api_enabled() && !m_node->stopped()) {
		api_update_local_stats();
	}

	if (steps & TIMER_EXPIRE_SEEN) {
		expire_monero_block_broadcasts(now);
		expire_aux_job_donations();
	}

	if (steps & TIMER_PRUNE_RATES) {
		// Sixty block times: the longest of the rate windows.
		const uint64_t window = m_sideChain.block_time() * 1000000 / 10 * 600;
		const uint64_t n = static_cast<uint64_t>(steady_microseconds());
		// The window is in microseconds: a block time of 10 seconds gives 600,000,000, or 600
		// seconds. While the clock is below the window, n - window would wrap round and every
		// entry would look old.
		if (n >= window) {
			for (auto it = m_sourceRates.begin(); it != m_sourceRates.end();) {
				if (it->second.start[0] < n - window) {
					it = m_sourceRates.erase(it);
				}
				else {
					++it;
				}
			}
		}
	}

	if (steps & TIMER_SIDE_CHAIN) {
		m_sideChain.expire_incoming();

		bool stuck = false;
		{
			// The lock is released before the warning and before watch_own_shares, which takes the
			// same lock itself in OwnShareWatch::check.
			ReadLock lock(*m_sideChain.index_lock());
			const PoolBlock* tip = m_sideChain.chain_tip();
			// With a block time of 10 seconds, the tip must be 300 seconds old by local time.
			// Without a tip the chain is not called stuck.
			stuck = tip && (now >= tip->m_localTimestamp + m_sideChain.block_time() * 30);
		}
		if (stuck) {
			LOGWARN(1, "Sidechain seems to be stuck and/or out of sync");
		}

		// Whether the node's own shares still reach the pool network (p2p_server_share_watch.cpp).
		watch_own_shares(now);
	}

	return flushed;
}

// Looks for three signs of trouble in turn: a stopped ZMQ reader, a daemon behind the shares, and
// ZMQ silence. The first one found asks for a reconnect and ends the check, so one call asks at
// most once.
void P2PServer::check_daemon_health()
{
	if (!m_node || !m_node->startup_complete()) {
		return;
	}

	// The reconnect is made whatever the verbosity lets through.
	if (!m_node->zmq_reader_running()) {
		LOGERR(1, "ZMQ is not running, restarting it");
		m_node->reconnect_to_host_async();
		return;
	}

	const Params& params = m_node->params();
	// The modulo keeps the index inside the host list; an empty list is handled first, since it
	// would mean a division by zero.
	const std::string host = params.m_hosts.empty() ? std::string() : params.m_hosts[m_node->current_host_index() % params.m_hosts.size()].display_name();

	const uint64_t height = m_node->get_miner_data().height;
	uint64_t ahead = 0;
	{
		ReadLock lock(*m_sideChain.index_lock());
		const std::unordered_map<hash, PoolBlock*>& blocks = m_sideChain.blocks_by_id();
		const PoolBlock* b = m_sideChain.chain_tip();
		// Only an unbroken run from the tip counts. With the daemon at 100, shares at 103, 103,
		// 102, 101 stop the walk at 3, which is not enough to reconnect.
		while (b && (ahead < STUCK_WALK) && (b->m_mainchainHeight >= height + STUCK_LEAD)) {
			++ahead;
			auto it = blocks.find(b->m_parent);
			b = (it != blocks.end()) ? it->second : nullptr;
		}
	}
	if (ahead >= STUCK_WALK) {
		LOGERR(1, "Host " << host << " seems to be stuck, reconnecting");
		m_node->reconnect_to_host_async();
		return;
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const uint64_t last_active = m_node->zmq_last_active();
	if (now >= last_active + ZMQ_SILENCE_SECONDS) {
		LOGERR(1, "no ZMQ messages received from host " << host << " in the last " << (now - last_active) <<
			" seconds, check your monerod/quorix/network/firewall setup!!!");
		m_node->reconnect_to_host_async();
	}
}

// Walks the parent line from the tip over at most one PPLNS window. Shares whose software id is
// not Quorix enter neither sum, and uncles are not visited.
void P2PServer::newer_version_difficulty(difficulty_type& total, difficulty_type& newer) const
{
	total = difficulty_type();
	newer = difficulty_type();

	ReadLock lock(*m_sideChain.index_lock());
	const std::unordered_map<hash, PoolBlock*>& blocks = m_sideChain.blocks_by_id();
	const PoolBlock* b = m_sideChain.chain_tip();
	for (uint64_t i = 0, n = m_sideChain.pplns_window(); b && (i < n); ++i) {
		if (b->m_sidechainExtra[0] == SOFTWARE_ID_QUORIX) {
			total += b->m_difficulty;
			if (b->m_sidechainExtra[1] > SOFTWARE_VERSION) {
				newer += b->m_difficulty;
			}
		}
		auto it = blocks.find(b->m_parent);
		b = (it != blocks.end()) ? it->second : nullptr;
	}
}

void P2PServer::check_for_updates(bool force) const
{
	// A cheap gate before the chain walk: upkeep sets the flag when more than a fifth of the
	// outgoing Quorix peers it counted run a newer version. The notice needs both the peers and
	// the shares to say so.
	bool count = m_newerVersionMajority.load();
	// A forced call skips both the hourly schedule and the wait for the side chain's
	// precalculation.
	if (!force) {
		if ((m_timerTicks % UPDATE_CHECK_PERIOD) != 0) {
			return;
		}
		count = count && m_sideChain.precalc_finished();
	}

	if (count) {
		difficulty_type total, newer;
		// With a total of 100, newer work of 20 gives the notice and 19 does not. An empty total
		// is ruled out apart, because 0 < 0 is false and would let the notice through.
		newer_version_difficulty(total, newer);

		// At least a fifth of the window's work comes from newer software.
		if (!total.empty() && !(newer * 5 < total)) {
			const char* stars = "********************************************************************************";
			LOGINFO(0, log::LightCyan << stars << log::NoColor);
			LOGINFO(0, log::LightCyan << "* An updated Quorix version is available, visit https://quorix.org for more information *" << log::NoColor);
			LOGINFO(0, log::LightCyan << stars << log::NoColor);
		}
	}

	if (m_node && m_node->params().m_subaddressGiven) {
		print_subaddress_warning();
	}
}

// Each peer is one JSON string of comma-separated fields: an incoming peer connected for 120
// seconds with a ping of 35 starts with I,120,35. Readers depend on the order of the fields.
std::string P2PServer::local_stats_text() const
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	uint64_t start = m_node ? m_node->start_time() : 0;
	if (start == 0) {
		start = m_startTime;
	}
	const uint64_t zmq_last_active = m_node ? m_node->zmq_last_active() : 0;

	std::string text;
	text.reserve(256);
	text += "{\"connections\":" + std::to_string(m_numConnections.load());
	text += ",\"incoming_connections\":" + std::to_string(m_numIncomingConnections.load());
	text += ",\"peer_list_size\":" + std::to_string(peer_list_size());
	text += ",\"peers\":[";

	bool first = true;
	for (const Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const P2PClient* client = static_cast<const P2PClient*>(c);

		std::string software;
		// A peer with version 0 leaves this field empty, but its comma is still written, so the
		// later fields keep their positions.
		if (client->m_remoteSoftwareVersion) {
			char buf[64] = {};
			log::Stream s(buf);
			// The version goes into the upper 32 bits and the software id into the lower.
			write_peer_software(s, (static_cast<uint64_t>(client->m_remoteSoftwareVersion) << 32) | client->m_remoteSoftwareId);
			software.assign(buf, std::min<size_t>(static_cast<size_t>(s.m_pos), 31));
		}

		if (!first) {
			text += ',';
		}
		first = false;
		text += '"';
		text += client->m_isIncoming ? 'I' : 'O';
		text += ',' + std::to_string(seconds_since(now, client->m_connectedAt));
		text += ',' + std::to_string(client->m_pingMs);
		text += ',' + software;
		text += ',' + std::to_string(client->m_maxSideHeightSeen);
		text += ',';
		text += static_cast<const char*>(client->m_addrString);
		text += '"';
	}

	text += "],\"uptime\":" + std::to_string(seconds_since(now, start));
	// This is an age in seconds, not a point in time. Without a node the last activity is taken as
	// 0, so the age is the whole clock value.
	text += ",\"zmq_last_active\":" + std::to_string(seconds_since(now, zmq_last_active));
	text += '}';
	return text;
}

void P2PServer::api_update_local_stats()
{
	if (m_node) {
		m_node->set_local_api("p2p", local_stats_text());
	}
}

} // namespace quorix

// The life of one peer connection: acceptance limits, duplicate addresses, disconnects and bans.
#include "p2p_server.h"
#include "log.h"

#include <algorithm>
#include <cstring>

namespace quorix {

// Takes a peer connection from its first callback to its teardown and keeps the server's shared
// counters in step. on_connect() stamps the connection, then on_connection_ready() runs the
// acceptance checks and sends the handshake challenge; relayed shares and blocks later feed
// on_chain_share() and on_useful_work(). on_disconnected() decides whether an early close is
// punished, while reset() gives back what the connection held in the eviction table, the proxy and
// peer counts, the download bookkeeping and the gift memory. Whatever acceptance adds to these has
// to be undone exactly once, which is why flags such as m_countedAsProxied travel with the client.
static constexpr char log_category_prefix[] = "P2PServer ";

// The starting values match those set by reset(), so a new field belongs in both places or a
// reused object carries over the last peer's value. The base class is constructed before
// m_p2pReadBuf, so it may only keep the buffer's address at this point.
P2PServer::P2PClient::P2PClient()
	: Client(m_p2pReadBuf, READ_BUF_SIZE)
	, m_p2pReadBuf{}
	, m_remotePeerId(0)
	, m_connectedAt(0)
	, m_countedAsProxied(false)
	, m_maxSideHeightSeen(0)
	, m_nextHandshakeMessage(static_cast<int32_t>(MessageId::HANDSHAKE_CHALLENGE))
	, m_challenge(0)
	, m_solutionSent(false)
	, m_handshakeDone(false)
	, m_handshakeFailed(false)
	, m_countedAsPeer(false)
	, m_evicted(false)
	, m_lastUsefulWorkAt(0)
	, m_peerSince(0)
	, m_fedBefore(0)
	, m_lastChainShareAt(0)
	, m_chainIntervals(0)
	, m_chainInterval(0)
	, m_remoteListenPort(-1)
	, m_peerListSentAt(0)
	, m_nextPeerListRequestAt(0)
	, m_peerListRequestSentAt(0)
	, m_pendingPeerListRequests(0)
	, m_remoteProtocolVersion(0x00010000)
	, m_remoteSoftwareVersion(0)
	, m_remoteSoftwareId(0)
	, m_pingMs(-1)
	, m_lastMessageAt(0)
	, m_lastBlockBroadcastAt(0)
	, m_lastBlockRequestAt(0)
	, m_recentBlockIdIndex(0)
	, m_lastAuxDonationAt(0)
	, m_downloadToken(0)
	, m_ancestorsPending(false)
	, m_ancestorsAskedCount(0)
	, m_requestsServed(0)
	, m_requestsFailed(0)
	, m_servingHeld(false)
	, m_servingHeldAt(0)
	, m_servingLogged(false)
	, m_servingUnread(false)
	, m_crossingWindowUsForTests(-1)
{
}

P2PServer::P2PClient::~P2PClient()
{
}

// The owner's bookkeeping comes first because it reads the address, token, flags and gifts of the
// ending connection, all before the fields are put back to their starting values.
void P2PServer::P2PClient::reset()
{
	P2PServer* owner = server();
	if (owner) {
		if (owner->m_lowestPingPeer == this) {
			owner->m_lowestPingPeer = nullptr;
		}
		// The flag keeps the decrement paired with the increment in accept_connection(): a proxied
		// connection refused as a duplicate was never counted.
		if ((m_addressKind == 2) && m_countedAsProxied) {
			--(owner->m_proxyIsI2P ? owner->m_i2pConnections : owner->m_onionConnections);
		}
		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		owner->m_eviction.remove(this, now);
		// Only a connection that was counted may lower m_numPeers, otherwise one that failed early
		// would push the count below zero. The peerless time starts when the last counted peer
		// goes, and is kept at 1 or more.
		if (m_countedAsPeer) {
			owner->remember_lost_peer(this, now);
			if (--owner->m_numPeers == 0) {
				owner->m_peerlessSince.store(std::max<uint64_t>(now, 1));
			}
		}
		// What it was asked for may be asked of others now.
		owner->m_download.on_connection_gone(m_downloadToken);
		// What it was given still earns its address nothing when it comes back.
		if (keeps_gifts_by_address()) {
			owner->m_giftMemory.keep(P2PEviction::address_key(m_addr), m_gifts, static_cast<uint64_t>(steady_microseconds()));
		}
	}

	Client::reset();

	m_remotePeerId = 0;
	m_connectedAt = 0;
	m_countedAsProxied = false;
	m_maxSideHeightSeen = 0;
	m_nextHandshakeMessage = static_cast<int32_t>(MessageId::HANDSHAKE_CHALLENGE);
	m_challenge = 0;
	m_solutionSent = false;
	m_handshakeDone = false;
	m_handshakeFailed = false;
	m_countedAsPeer = false;
	m_evicted = false;
	m_lastUsefulWorkAt = 0;
	m_peerSince = 0;
	m_fedBefore = 0;
	m_lastChainShareAt = 0;
	m_chainIntervals = 0;
	m_chainInterval = 0;
	m_remoteListenPort = -1;
	m_peerListSentAt = 0;
	m_nextPeerListRequestAt = 0;
	m_peerListRequestSentAt = 0;
	m_pendingPeerListRequests = 0;
	m_remoteProtocolVersion = 0x00010000;
	m_remoteSoftwareVersion = 0;
	m_remoteSoftwareId = 0;
	// Negative means no measurement yet, since 0 ms is a valid ping.
	m_pingMs = -1;
	m_pendingBlockRequests.clear();
	m_lastMessageAt = 0;
	m_lastBlockBroadcastAt = 0;
	m_lastBlockRequestAt = 0;
	for (hash& h : m_recentBlockIds) {
		h = hash();
	}
	m_recentBlockIdIndex = 0;
	m_lastMoneroBroadcastHash = hash();
	m_lastAuxDonationAt = 0;
	m_downloadToken = 0;
	m_ancestorsPending = false;
	m_ancestorsAskedFor = hash();
	m_ancestorsAskedCount = 0;
	m_requestsServed = 0;
	m_requestsFailed = 0;
	m_servingHeld = false;
	m_servingHeldAt = 0;
	m_servingLogged = false;
	m_servingUnread = false;
	m_servingQueue.clear();
	m_gifts.clear();
	m_crossingWindowUsForTests = -1;
}

bool P2PServer::P2PClient::on_connect()
{
	if (P2PServer* owner = server()) {
		// Each connection gets its own token, so an answer or request recorded for an earlier
		// connection is not credited to this one when the object is reused. The increment comes
		// first because P2PDownload reads 0 as nobody.
		m_downloadToken = ++owner->m_lastDownloadToken;
	}
	m_connectedAt = static_cast<uint64_t>(steady_seconds());
	// Silence is measured from the connection time, not from 0, before the first message arrives.
	m_lastMessageAt = m_connectedAt;
	return true;
}

// Proxied peers are compared by host name, localhost peers only meet their own limit, and the rest
// are compared by address. Only incoming connections of the last two groups compete for an
// eviction slot.
bool P2PServer::P2PClient::accept_connection()
{
	P2PServer* owner = server();
	if (!owner) {
		return false;
	}

	const char* addr = m_addrString;

	auto check_localhost_limit = [this, owner, addr]() {
		if (!m_isIncoming) {
			return true;
		}
		uint32_t n = 0;
		for (Client* c = owner->m_connectedClients->m_next; c != owner->m_connectedClients; c = c->m_next) {
			const P2PClient* other = static_cast<const P2PClient*>(c);
			if (other->m_isIncoming && (other->m_addressKind != 2) && other->is_localhost()) {
				// With a limit of 3, the fourth match raises n to 4 and refuses the connection.
				if (++n > owner->m_maxIncomingLocalhostPeers.load()) {
					LOGINFO(5, "Connection from " << log::Gray << addr << log::NoColor << " rejected (incoming localhost connections limit was reached)");
					return false;
				}
			}
		}
		return true;
	};

	if (m_addressKind == 2) {
		const char* colon = strchr(addr, ':');
		// The port is left out of the comparison: "abc.onion:1000" and "abc.onion:2000" both
		// reduce to the 9 characters "abc.onion", so the second is refused.
		const size_t len = colon ? static_cast<size_t>(colon - addr) : strlen(addr);

		for (Client* c = owner->m_connectedClients->m_next; c != owner->m_connectedClients; c = c->m_next) {
			if ((c == this) || (c->m_addressKind != 2)) {
				continue;
			}
			const char* other = c->m_addrString;
			const char* other_colon = strchr(other, ':');
			const size_t other_len = other_colon ? static_cast<size_t>(other_colon - other) : strlen(other);
			if ((len == other_len) && (memcmp(addr, other, len) == 0)) {
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " is already connected as " << log::Gray << other);
				return false;
			}
		}

		if (is_localhost() && !check_localhost_limit()) {
			return false;
		}

		// Set only once no check can refuse the connection any more, so reset() takes back exactly
		// what was added here.
		m_countedAsProxied = true;
		++(owner->m_proxyIsI2P ? owner->m_i2pConnections : owner->m_onionConnections);
		return true;
	}

	if (is_localhost()) {
		// Hidden-service peers all arrive from here: never duplicates of one another, only the separate limit.
		return check_localhost_limit() && (!m_isIncoming || owner->take_incoming_slot(this));
	}

	// Real IPv6 addresses count as the same peer when their first 8 bytes, the /64 network, agree.
	// IPv4-mapped addresses all share those bytes, so they need a full match or every IPv4 peer
	// would look like a duplicate.
	const bool real_v6 = !m_addr.is_ipv4_mapped();
	for (Client* c = owner->m_connectedClients->m_next; c != owner->m_connectedClients; c = c->m_next) {
		if ((c == this) || (c->m_addressKind == 2)) {
			continue;
		}
		const bool same = (c->m_addr == m_addr) || (real_v6 && !c->m_addr.is_ipv4_mapped() && (memcmp(c->m_addr.data, m_addr.data, 8) == 0));
		if (same) {
			LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " is already connected as " << log::Gray << static_cast<const char*>(c->m_addrString));
			return false;
		}
	}

	// The slot comes last because taking it can evict another peer: a duplicate must be turned
	// away before it costs anyone a connection.
	return !m_isIncoming || owner->take_incoming_slot(this);
}

// The newcomer is entered before the size is checked, so it competes on equal terms. With a limit
// of 10 and 10 peers held, the size becomes 11 and one must go; false means it was the newcomer,
// already removed again.
bool P2PServer::take_incoming_slot(P2PClient* client)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	m_eviction.add(client, client->m_addr, now);
	if (m_eviction.size() <= m_maxIncomingPeers.load()) {
		return true;
	}

	// Full: the connection with the weakest claim goes, which may be the newcomer itself. The others are taken off
	// the socket at once (accepted and closed), never left to wait in the listen backlog.
	P2PClient* victim = static_cast<P2PClient*>(const_cast<void*>(m_eviction.choose_victim(client)));
	if (!victim || (victim == client)) {
		m_eviction.remove(client, now);
		LOGINFO(5, "Connection from " << log::Gray << static_cast<const char*>(client->m_addrString) << log::NoColor << " rejected (incoming connections limit was reached)");
		return false;
	}

	LOGINFO(5, "peer " << log::Gray << static_cast<const char*>(victim->m_addrString) << log::NoColor << " gives its slot to " << log::Gray
		<< static_cast<const char*>(client->m_addrString) << log::NoColor << " (incoming connections limit was reached)");
	// The entry goes now rather than in the victim's reset(), so the next newcomer is measured
	// against the true number of slots.
	m_eviction.remove(victim, now, true);
	victim->m_evicted = true;
	victim->close();
	return true;
}

void P2PServer::P2PClient::on_useful_work(P2PEviction::Work work)
{
	P2PServer* owner = server();
	if (!owner || !m_handshakeDone) {
		return;
	}
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	// Kept at 1 or more so that it stays distinct from the 0 of a peer that has done no useful
	// work.
	m_lastUsefulWorkAt = std::max<uint64_t>(now, 1);
	owner->m_eviction.on_useful(this, work, now);
	if (work == P2PEviction::Work::Share) {
		owner->m_poolNetworkReached = true;
		owner->m_lastPeerShareAt.store(now);
	}
	else {
		// A share earns the serving exemption as any copy does (on_chain_share); a Monero block new to the node here.
		owner->m_serving.note_earned(serving_source(), static_cast<uint64_t>(steady_microseconds()));
	}
}

void P2PServer::P2PClient::on_chain_share(bool fresh)
{
	P2PServer* owner = server();
	if (!owner || !m_handshakeDone || m_handshakeFailed) {
		return;
	}
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	m_lastChainShareAt = std::max<uint64_t>(now, 1);
	// The added 1 keeps the first interval from being numbered 0, which stands for no interval
	// counted yet.
	const uint64_t interval = now / P2PEarning::RECORD_INTERVAL_SECONDS + 1;
	// Counts intervals with at least one share, not shares: arrivals in intervals 5, 5 and 7 raise
	// m_chainIntervals by 2.
	if (m_chainInterval != interval) {
		m_chainInterval = interval;
		++m_chainIntervals;
	}
	// Only a share proves the peer: anyone running a daemon can relay a Monero block for free.
	owner->mark_proven(this);
	// A relay a moment behind another feeds the node as much: it is served as the first is.
	owner->m_serving.note_earned(serving_source(), static_cast<uint64_t>(steady_microseconds()));
	if (fresh) {
		on_useful_work(P2PEviction::Work::Share);
	}
}

// Gifts are taken back under the same address key reset() stored them with, and only after
// acceptance. The challenge is drawn before the send so that the message and m_challenge agree.
bool P2PServer::P2PClient::on_connection_ready()
{
	P2PServer* owner = server();
	if (!owner || !accept_connection()) {
		return false;
	}

	if (keeps_gifts_by_address()) {
		owner->m_giftMemory.take(P2PEviction::address_key(m_addr), m_gifts, static_cast<uint64_t>(steady_microseconds()));
	}

	m_challenge = owner->m_rng();
	return send_handshake_challenge();
}

uint32_t P2PServer::P2PClient::peer_id_index() const
{
	const P2PServer* owner = server();

	if (m_isIncoming && (m_addressKind != 2) && is_localhost()) {
		// An incoming localhost connection does not show which hidden service it came through, so
		// the result combines both: 1 for onion, 2 for I2P, 3 when both keys exist.
		return (owner->m_hasOnionKey ? 1 : 0) + (owner->m_hasI2PKey ? 2 : 0);
	}

	if (!m_isIncoming && (m_addressKind == 2)) {
		// The colon in the pattern ties the suffix to the end of the host name, just before the
		// port.
		if (strstr(m_addrString, ".onion:")) {
			return 1;
		}
		if (strstr(m_addrString, ".b32.i2p:")) {
			return 2;
		}
	}

	return 0;
}

// Returns false on every path, so a caller can pass the result straight on as its own failure.
bool P2PServer::P2PClient::on_protocol_violation()
{
	P2PServer* owner = server();
	if (!owner) {
		return false;
	}
	owner->remove_peer_from_list(this);
	// Proxied and localhost peers are not banned, because a localhost ban would hit every
	// hidden-service peer arriving from there.
	if ((m_addressKind != 2) && !is_localhost()) {
		ban(BAN_SECONDS);
	}
	return false;
}

bool P2PServer::P2PClient::check_write_queue()
{
	const uint64_t queued = uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(&m_socket));
	// A peer that stops reading makes libuv's queue grow without bound; exactly MAX_WRITE_QUEUE
	// bytes still pass.
	if (queued > MAX_WRITE_QUEUE) {
		LOGWARN(4, "peer " << static_cast<const char*>(m_addrString) << " write queue is full (" << queued << " bytes), disconnecting this peer");
		return false;
	}
	return true;
}

void P2PServer::P2PClient::on_read_failed(int /*err*/)
{
	on_disconnected();
}

void P2PServer::P2PClient::on_disconnected()
{
	P2PServer* owner = server();
	if (!owner) {
		return;
	}

	// The pointer is dropped here as well as in reset(), so nobody picks a closing connection as
	// the fastest peer in between.
	if (owner->m_lowestPingPeer == this) {
		owner->m_lowestPingPeer = nullptr;
	}
	m_pingMs = -1;

	// Once the handshake is done, a disconnect is ordinary and costs the peer neither its list
	// entry nor a ban.
	if (m_handshakeDone) {
		return;
	}

	LOGWARN(5, "peer " << static_cast<const char*>(m_addrString) << " disconnected before finishing handshake");

	// A peer we dialled may close at once because it is full or already knows us: that is not misbehaviour.
	// It counts as a failed connection instead, which drops the entry after repeated failures.
	if (!m_isIncoming) {
		if (m_addressKind != 2) {
			owner->on_connect_failed(m_addressKind == 1, m_addr, m_port);
		}
		return;
	}

	owner->remove_peer_from_list(this);
	if (!is_localhost()) {
		ban(BAN_SECONDS);
	}
}

} // namespace quorix

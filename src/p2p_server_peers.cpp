// The peer-list exchange: PEER_LIST_REQUEST scheduling, the sampled answer with its version entry, and the merge
// of a peer's answer into the peer list.
#include "p2p_server.h"
#include "aux_job_donation.h"
#include "log.h"
#include "net_address.h"

#include <chrono>
#include <cstring>

namespace quorix {

// Asks peers for their peer lists, answers their requests and merges what they send back. A
// request is counted as pending once sent, and a further one is held back while that count is
// above zero. The answer picks a random sample of connected peers by walking the connection list
// once, then writes it as fixed-size entries; the first answer to a peer gives entry 0 to this
// node's versions. The merge reads the same layout, drops addresses that cannot be peers, hands
// the version entry to its own handler and puts the rest into the peer table under the peer-list
// lock.
static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

int64_t wall_nanoseconds()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_localhost_address(const raw_ip& ip)
{
	static constexpr uint8_t v4[16] = { 0,0,0,0,0,0,0,0,0,0,0xFF,0xFF,127,0,0,1 };
	static constexpr uint8_t v6[16] = { 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1 };
	return (memcmp(ip.data, v4, 16) == 0) || (memcmp(ip.data, v6, 16) == 0);
}

struct SampledPeer
{
	bool is_v6;
	raw_ip addr;
	// Signed like m_remoteListenPort; sampling skips negative values before the port is narrowed
	// to 16 bits.
	int32_t port;
};

} // namespace

bool is_reserved_ipv6_peer(const raw_ip& ip)
{
	const uint8_t* d = ip.data;

	// ::/96 holds the unspecified address, loopback and the deprecated IPv4-compatible form ::a.b.c.d.
	static constexpr uint8_t zero12[12] = {};
	// IPv4-mapped addresses do not match, as their bytes 10 and 11 are 0xFF.
	if (memcmp(d, zero12, sizeof(zero12)) == 0) {
		return true;
	}
	// ff00::/8 multicast
	if (d[0] == 0xFF) {
		return true;
	}
	// 2001:db8::/32 and 3fff::/20 documentation
	if ((d[0] == 0x20) && (d[1] == 0x01) && (d[2] == 0x0D) && (d[3] == 0xB8)) {
		return true;
	}
	// A /20 ends inside the third byte, so only its upper half counts: 3fff:0fff:: is reserved,
	// 3fff:1000:: is not.
	if ((d[0] == 0x3F) && (d[1] == 0xFF) && ((d[2] & 0xF0) == 0)) {
		return true;
	}
	return false;
}

bool is_public_peer_address(const raw_ip& ip)
{
	if (ip.is_ipv4_mapped()) {
		const uint8_t a = ip.data[12];
		// From 224 up lie multicast, reserved space and broadcast.
		return !is_local_ip(false, ip) && (a != 0) && (a != 127) && (a < 224);
	}
	return !is_local_ip(true, ip) && !is_reserved_ipv6_peer(ip);
}

void P2PServer::send_peer_list_request(P2PClient* client, uint64_t now)
{
	if (client->m_pendingPeerListRequests > 0) {
		return;
	}

	// Set before sending, so a failed send waits too. With now = 1000 the next request is due
	// between 1060 and 1120.
	client->m_nextPeerListRequestAt = now + 60 + (m_rng() % 61);

	const bool sent = send(client, [client](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(6, "sending PEER_LIST_REQUEST to " << static_cast<const char*>(client->m_addrString));
		if (buf_size < 1) {
			return 0;
		}
		buf[0] = static_cast<uint8_t>(MessageId::PEER_LIST_REQUEST);
		return 1;
	});

	if (sent) {
		++client->m_pendingPeerListRequests;
		client->m_peerListRequestSentAt = wall_nanoseconds();
	}
}

bool P2PServer::P2PClient::on_peer_list_request(const uint8_t* /*buf*/)
{
	P2PServer* owner = server();
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	// Zero means this peer has had no list yet, which also makes the coming answer the first.
	const uint64_t sent_at = m_peerListSentAt;

	SampledPeer peers[PEER_LIST_RESPONSE_MAX_ENTRIES];
	uint32_t num_peers = 0;
	bool first = false;

	// Entries go to one peer at most once a minute; within that time the answer is empty.
	if ((sent_at == 0) || (now >= sent_at + 60)) {
		m_peerListSentAt = now;
		first = (sent_at == 0);

		const uint32_t connections = owner->m_numConnections.load();
		// Up to 7 connections give 1 entry, 8 give 2, 40 give 10, up to the maximum.
		const uint32_t sample_size = (connections <= 7) ? 1 : std::min<uint32_t>(connections / 4, PEER_LIST_RESPONSE_MAX_ENTRIES);

		uint64_t k = 0;
		for (Client* c = owner->m_connectedClients->m_next; c != owner->m_connectedClients; c = c->m_next) {
			const P2PClient* other = static_cast<const P2PClient*>(c);
			if (!other->m_handshakeDone || other->m_handshakeFailed || (other->m_remoteListenPort < 0) ||
				(other->m_addressKind == 2) || (other->m_addr == m_addr)) {
				continue;
			}
			++k;
			const SampledPeer p{ other->m_addressKind == 1, other->m_addr, other->m_remoteListenPort };
			if (num_peers < sample_size) {
				peers[num_peers++] = p;
			}
			else {
				// Reservoir sampling: scales a random number to 0..k-1, so the k-th eligible peer
				// replaces a sampled one with probability sample_size / k. With sample_size 2 and
				// k = 3, j is 0, 1 or 2, and 2 drops the newcomer. Each eligible peer ends up
				// equally likely without counting them beforehand.
				const uint64_t j = static_cast<uint64_t>((static_cast<unsigned __int128>(owner->m_rng()) * k) >> 64);
				if (j < sample_size) {
					peers[j] = p;
				}
			}
		}

		if (first) {
			LOGINFO(5, "sending protocol version " << (owner->protocol_version() >> 16) << '.' << (owner->protocol_version() & 0xFFFF) <<
				", Quorix version " << (SOFTWARE_VERSION >> 16) << '.' << ((SOFTWARE_VERSION >> 8) & 0xFF) << '.' << (SOFTWARE_VERSION & 0xFF) <<
				" to peer " << log::Gray << static_cast<const char*>(m_addrString));
			// The version entry needs a slot even when no peer was sampled; peers[0] is then unset
			// and not read. If peers were sampled, the version entry takes the place of the first.
			if (num_peers == 0) {
				num_peers = 1;
			}
		}
	}

	// The size must equal what the builder writes: 2 header bytes, then 1 flag, 16 address and 2
	// port bytes per entry. The builder holds peers by reference, so it has to run before this
	// method returns.
	return send_answer(2 + static_cast<uint64_t>(num_peers) * PEER_LIST_ENTRY_SIZE, [this, &peers, num_peers, first](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(6, "sending PEER_LIST_RESPONSE to " << static_cast<const char*>(m_addrString));
		const uint64_t n = 2 + static_cast<uint64_t>(num_peers) * PEER_LIST_ENTRY_SIZE;
		if (buf_size < n) {
			return 0;
		}
		uint8_t* p = buf;
		*(p++) = static_cast<uint8_t>(MessageId::PEER_LIST_RESPONSE);
		*(p++) = static_cast<uint8_t>(num_peers);
		for (uint32_t i = 0; i < num_peers; ++i) {
			if (first && (i == 0)) {
				// The version entry: read as an address it is 255.255.255.255:65535, which nobody takes as a peer.
				const uint32_t words[3] = { server()->protocol_version(), SOFTWARE_VERSION, SOFTWARE_ID_QUORIX };
				*(p++) = 0;
				memcpy(p, words, sizeof(words));
				// The three words fill address bytes 0 to 11; these six bytes are the last four of
				// the address and the port.
				memset(p + sizeof(words), 0xFF, 6);
				p += 18;
				continue;
			}
			*(p++) = peers[i].is_v6 ? 1 : 0;
			memcpy(p, peers[i].addr.data, 16);
			p += 16;
			const uint16_t port = static_cast<uint16_t>(peers[i].port);
			memcpy(p, &port, 2);
			p += 2;
		}
		return n;
	});
}

// Expects buf to start at the count byte, after the message id, and to hold as many entries as
// that count says.
void P2PServer::P2PClient::on_peer_list_response(const uint8_t* buf)
{
	P2PServer* owner = server();
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const uint32_t n = buf[0];
	const uint8_t* p = buf + 1;

	MutexLock lock(owner->m_peerListLock);

	for (uint32_t i = 0; i < n; ++i, p += PEER_LIST_ENTRY_SIZE) {
		bool is_v6 = (p[0] != 0);
		raw_ip ip;
		memcpy(ip.data, p + 1, 16);
		uint16_t port;
		memcpy(&port, p + 17, 2);

		if (is_localhost_address(ip) || (port == 0)) {
			continue;
		}

		// An IPv4-mapped address flagged as IPv6 is handled as IPv4, so the flag cannot bypass the
		// IPv4 checks.
		if (is_v6 && !ip.is_ipv4_mapped()) {
			if (is_local_ip(true, ip) || is_reserved_ipv6_peer(ip)) {
				continue;
			}
		}
		else {
			is_v6 = false;
			if (is_local_ip(false, ip)) {
				continue;
			}
			const uint8_t a = ip.data[12];
			if ((a == 0) || (a == 127) || (a >= 224)) {
				const bool all_ff = (ip.data[12] == 0xFF) && (ip.data[13] == 0xFF) && (ip.data[14] == 0xFF) && (ip.data[15] == 0xFF);
				if (all_ff && (port == 0xFFFF)) {
					on_version_entry(ip);
				}
				continue;
			}
			// Overwrites whatever prefix the sender put there, so one IPv4 address has one form in
			// the table. This must come after the version check, because a version entry keeps its
			// words in these bytes.
			memset(ip.data, 0, 10);
			ip.data[10] = 0xFF;
			ip.data[11] = 0xFF;
		}

		// A known address is only seen again; a new one goes where its source's network may put it.
		if (!owner->m_peerTable.contains(ip) && owner->is_banned(is_v6, ip)) {
			continue;
		}
		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = ip;
		e.port = port;
		owner->m_peerTable.add(e, m_addr, now);
	}
}

void P2PServer::P2PClient::on_version_entry(const raw_ip& entry)
{
	uint32_t words[3];
	memcpy(words, entry.data, sizeof(words));

	const uint32_t version = words[0];
	if ((version >> 16) == 1) {
		// Capped at our own version and never lowered by a later entry: if ours is 1.3, a peer
		// announcing 1.5 is stored as 1.3, and a later 1.2 leaves it there. Another major version
		// resets it to 1.0.
		m_remoteProtocolVersion = std::max(std::min(version, server()->protocol_version()), m_remoteProtocolVersion);
	}
	else {
		m_remoteProtocolVersion = 0x00010000;
	}

	m_remoteSoftwareVersion = words[1];
	// An unrecognised id is stored as unknown; the warning below takes the raw value from
	// words[2].
	m_remoteSoftwareId = ((words[2] == SOFTWARE_ID_QUORIX) || (words[2] == SOFTWARE_ID_TALLYSCOPE)) ? words[2] : SOFTWARE_ID_UNKNOWN;

	const char* addr = m_addrString;
	char software[64] = {};
	log::Stream s(software);
	write_peer_software(s, (static_cast<uint64_t>(m_remoteSoftwareVersion) << 32) | m_remoteSoftwareId);
	software[s.size()] = '\0';
	LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " supports protocol version " << (m_remoteProtocolVersion >> 16) << '.' <<
		(m_remoteProtocolVersion & 0xFFFF) << ", runs " << static_cast<const char*>(software));

	if (m_remoteSoftwareId == SOFTWARE_ID_UNKNOWN) {
		LOGWARN(4, "peer " << addr << " runs an unknown software with id = " << log::Hex{ words[2] });
	}

	// A peer that can take donations gets the current one as soon as it says so.
	P2PServer* owner = server();
	const std::vector<uint8_t>& donation = owner->aux_job_donations().stored();
	// A stored donation stops being sent once its timestamp plus the lifetime reaches the current
	// wall-clock second.
	if ((m_remoteProtocolVersion >= AUX_JOB_DONATION_PROTOCOL_VERSION) && !donation.empty() &&
		(owner->aux_job_donations().stored_timestamp() + AUX_JOB_DONATION_LIFETIME > wall_seconds())) {
		owner->send_aux_job_donation(this, donation.data(), static_cast<uint32_t>(donation.size()));
	}
}

} // namespace quorix

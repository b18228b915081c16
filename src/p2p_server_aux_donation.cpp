// AUX_JOB_DONATION between peers: a received donation is checked (AuxJobDonations), handed to the node and relayed
// to the peers that understand it; the current one goes to every peer that says it does.
#include "p2p_server.h"
#include "aux_job_donation.h"
#include "log.h"
#include "merge_mining_client.h"
#include "quorix.h"

#include <cstring>

namespace quorix {

// Donations reach the peers by two paths that meet in broadcast_aux_job_donation: a message from a
// peer, judged first, and a payload of this node, left in a locked slot and picked up by a libuv
// async callback. m_auxDonations is shared by both and keeps the copy that is sent out. Whichever
// path a donation took, it goes no further if store() refuses it.
static constexpr char log_category_prefix[] = "P2PServer ";

bool P2PServer::P2PClient::on_aux_job_donation(const uint8_t* buf, uint32_t size)
{
	P2PServer* owner = server();

	std::vector<MergeMiningJob> jobs;
	int64_t timestamp = 0;
	int64_t last_at = static_cast<int64_t>(m_lastAuxDonationAt);
	const AuxJobDonations::Verdict verdict = owner->m_auxDonations->on_donation(buf, size, last_at, std::string(m_addrString), jobs, timestamp);
	// Written back before the verdict is looked at, so a time changed by on_donation is kept for
	// banned and ignored messages too.
	m_lastAuxDonationAt = static_cast<uint64_t>(last_at);

	if (verdict == AuxJobDonations::Verdict::Ban) {
		return false;
	}
	if (verdict == AuxJobDonations::Verdict::Ignored) {
		return true;
	}

	// The node stores the jobs under its own lock and then rebuilds its aux data for the first donated chain.
	SideChainHost* node = owner->m_node;
	if (node && !node->stopped()) {
		node->set_aux_job_donation(jobs);
	}

	// The sender is passed as the source so that the loop does not send its own donation back to
	// it.
	owner->broadcast_aux_job_donation(buf, size, timestamp, this, true);
	return true;
}

void P2PServer::broadcast_aux_job_donation(const uint8_t* payload, uint32_t size, int64_t timestamp, const P2PClient* source, bool dedupe_done)
{
	if (!m_auxDonations->store(payload, size, timestamp, dedupe_done)) {
		return;
	}

	// The stored copy: the payload may point into a connection's read buffer.
	const std::vector<uint8_t>& donation = m_auxDonations->stored();

	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if ((client == source) || !client->m_handshakeDone || client->m_handshakeFailed || (client->m_remoteListenPort < 0) ||
			(client->m_remoteProtocolVersion < AUX_JOB_DONATION_PROTOCOL_VERSION)) {
			continue;
		}
		send_aux_job_donation(client, donation.data(), static_cast<uint32_t>(donation.size()));
	}
}

// The message is one id byte, four bytes of size in host byte order, then the payload: 300 payload
// bytes make 305 in all, with 300 in the size field.
bool P2PServer::send_aux_job_donation(P2PClient* client, const uint8_t* payload, uint32_t size)
{
	const bool sent = send(client, [client, payload, size](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(6, "sending AUX_JOB_DONATION to " << static_cast<const char*>(client->m_addrString));
		// Widened before the addition, so a size near the 32-bit limit cannot wrap and pass the
		// buffer check.
		const uint64_t n = static_cast<uint64_t>(size) + 5;
		if (buf_size < n) {
			return 0;
		}
		buf[0] = static_cast<uint8_t>(MessageId::AUX_JOB_DONATION);
		memcpy(buf + 1, &size, sizeof(size));
		memcpy(buf + 5, payload, size);
		return n;
	});

	if (!sent) {
		LOGWARN(5, "failed to send AUX_JOB_DONATION to " << static_cast<const char*>(client->m_addrString) << ", disconnecting");
		client->close();
	}
	return sent;
}

void P2PServer::expire_aux_job_donations()
{
	m_auxDonations->expire_seen(wall_seconds());
}

// There is one slot, not a queue: a second call before the callback runs replaces the first
// payload, and libuv may merge both wakeups into one.
void P2PServer::donate_aux_jobs_async(std::vector<uint8_t>&& payload, int64_t timestamp)
{
	std::lock_guard<std::mutex> lock(m_localAuxDonationLock);
	if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_localAuxDonationAsync))) {
		return;
	}
	m_localAuxDonation = std::move(payload);
	m_localAuxDonationTimestamp = timestamp;
	uv_async_send(&m_localAuxDonationAsync);
}

void P2PServer::on_local_aux_donation_async(uv_async_t* async)
{
	P2PServer* server = static_cast<P2PServer*>(async->data);

	std::vector<uint8_t> payload;
	int64_t timestamp;
	{
		std::lock_guard<std::mutex> lock(server->m_localAuxDonationLock);
		// The swap leaves the slot empty, so a wakeup with nothing new sends nothing. The lock
		// ends before the broadcast, so donating threads do not wait for the sends.
		payload.swap(server->m_localAuxDonation);
		timestamp = server->m_localAuxDonationTimestamp;
	}
	if (!payload.empty()) {
		server->broadcast_aux_job_donation(payload.data(), static_cast<uint32_t>(payload.size()), timestamp, nullptr, false);
	}
}

// Replaces the whole object, so the donation stored under the previous key is dropped with it.
void P2PServer::set_aux_job_donation_master_key(const hash& key)
{
	m_auxDonations.reset(new AuxJobDonations(key));
}

} // namespace quorix

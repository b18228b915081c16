// Answers to peers' requests: paid from the serving budgets (p2p_server_serving.h). Past them a peer's requests wait in
// its queue, answered in their order once there is room, while the rest of what it sends is read as it comes; only a
// peer whose queue is full is held unread, as Bitcoin Core stops reading a peer whose send buffer is full. A request is
// answered late, never refused, so a node that named shares never answers them empty. The room that comes back goes to
// the waiting peers in turn, the least taken first (P2PServing::WaitLine), as Bitcoin Core serves its peers in turn so
// that one peer's backlog does not starve another; a request read while others wait for it queues behind them.
#include "p2p_server.h"
#include "log.h"
#include "pool_block.h"
#include "side_chain.h"

#include <poll.h>

#include <algorithm>
#include <new>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

P2PServing::Source P2PServer::P2PClient::serving_source() const
{
	return is_hidden() ? P2PServing::connection_source(m_downloadToken) : P2PServing::address_source(m_addr);
}

P2PServing::Verdict P2PServer::P2PClient::may_be_served()
{
	P2PServer* owner = server();
	P2PServing& serving = owner->m_serving;
	const uint64_t now = static_cast<uint64_t>(steady_microseconds());
	owner->update_serving_budgets(now);
	const P2PServing::Verdict verdict = serving.check(serving_source(), now);
	if (verdict == P2PServing::Verdict::Serve) {
		return verdict;
	}
	if (!m_servingLogged) {
		m_servingLogged = true;
		const double chain_mb = static_cast<double>(serving.chain_bytes()) / 1e6;
		if (verdict == P2PServing::Verdict::PeerSpent) {
			LOGWARN_LIMITED(owner->m_servingLog.of(m_addr, m_addressKind == 1), 3, "peer " << static_cast<const char*>(m_addrString) <<
				" took " << static_cast<double>(serving.peer_spent(serving_source(), now)) / 1e6 << " MB of answers, more than a peer gets (" <<
				static_cast<double>(serving.peer_budget()) / 1e6 << " MB for " << chain_mb << " MB of shares held): its requests wait");
		}
		else {
			LOGWARN_LIMITED(owner->m_serverServingLog, 3, "peers took more answers than this node serves all of them (" <<
				static_cast<double>(serving.server_budget()) / 1e6 << " MB for " << chain_mb << " MB of shares held): requests of " <<
				static_cast<const char*>(m_addrString) << " and others wait");
		}
	}
	return verdict;
}

P2PServer::P2PClient::RequestFate P2PServer::P2PClient::take_request(const uint8_t* message, uint32_t size)
{
	P2PServer* owner = server();
	if (m_servingQueue.empty()) {
		// While others wait for the server's budget, the room that comes back is theirs by the serve pass's order:
		// a request read meanwhile queues too, or a crowd that always has one arriving takes each refill first.
		const P2PServing::Verdict verdict = may_be_served();
		if ((verdict == P2PServing::Verdict::Serve) && !owner->m_servingLine) {
			return answer_request(message[0], message + 1) ? RequestFate::Taken : RequestFate::Failed;
		}
		// It waits for the server's budget (or behind those that do), not for its own: later ones queue behind it.
		if (verdict != P2PServing::Verdict::PeerSpent) {
			owner->m_servingLine = true;
		}
		m_servingHeld = true;
		m_servingHeldAt = static_cast<uint64_t>(steady_microseconds());
	}
	// Once one waits, every later one waits behind it: the answers go in the order of the requests.
	if (!m_servingQueue.push(message[0], message + 1, size - 1)) {
		hold_reading();
		return RequestFate::Held;
	}
	// The peer asked now, whenever it is answered (the grace of a peer that does not broadcast runs from it).
	if (message[0] == static_cast<uint8_t>(MessageId::BLOCK_REQUEST)) {
		m_lastBlockRequestAt = static_cast<uint64_t>(steady_seconds());
	}
	// With room, the head of the line is answered now (this request, if it is the least taken). A request that waits
	// for its own budget alone has nothing to pass.
	if (owner->m_servingLine) {
		owner->serve_waiting_peers(static_cast<uint64_t>(steady_microseconds()));
	}
	return RequestFate::Taken;
}

bool P2PServer::P2PClient::answer_request(uint8_t id, const uint8_t* payload)
{
	switch (static_cast<MessageId>(id)) {
	case MessageId::BLOCK_REQUEST:
		return on_block_request(payload);
	case MessageId::BLOCK_ANCESTORS_REQUEST:
		return on_block_ancestors_request(payload);
	case MessageId::PEER_LIST_REQUEST:
		return on_peer_list_request(payload);
	default:
		return false;
	}
}

void P2PServer::P2PClient::hold_reading()
{
	uv_read_stop(reinterpret_cast<uv_stream_t*>(&m_socket));
	m_servingUnread = true;
}

bool P2PServer::P2PClient::serve_waiting_request()
{
	const P2PServing::RequestQueue::Request r = m_servingQueue.front();
	m_servingQueue.pop();
	if (!answer_request(r.id, r.payload) || !check_write_queue()) {
		return false;
	}
	if (m_servingQueue.empty()) {
		m_servingHeld = false;
	}
	return true;
}

bool P2PServer::P2PClient::read_again()
{
	if (!m_servingUnread || m_servingQueue.full()) {
		return true;
	}
	m_servingUnread = false;
	const int err = uv_read_start(reinterpret_cast<uv_stream_t*>(&m_socket), Client::on_alloc, TCPServer::on_read);
	if (err) {
		LOGWARN(5, "peer " << static_cast<const char*>(m_addrString) << " could not be read again, error " << uv_err_name(err));
		return false;
	}
	// What waited in the read buffer, as if it had just come.
	return on_read(m_readBuf + m_bytesRead, 0);
}

namespace {

// The peer of an unread socket ended its side (or the connection failed): seen without reading what waits.
bool peer_gone(P2PServer::P2PClient* client)
{
	uv_os_fd_t fd;
	if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&client->m_socket), &fd) != 0) {
		return false;
	}
	pollfd p{ fd, POLLRDHUP, 0 };
	return (poll(&p, 1, 0) > 0) && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

} // namespace

void P2PServer::update_serving_budgets(uint64_t now_us)
{
	if (m_servingSizedAt && (now_us < m_servingSizedAt + SERVING_SIZE_INTERVAL_US)) {
		return;
	}
	m_servingSizedAt = now_us;
	uint64_t bytes = 0;
	{
		ReadLock lock(*m_sideChain.index_lock());
		for (const auto& it : m_sideChain.blocks_by_id()) {
			bytes += P2PServing::estimated_share_bytes(*it.second);
		}
	}
	m_serving.set_chain_bytes(bytes);
}

void P2PServer::serve_waiting_peers(uint64_t now_us)
{
	// Not within a pass (an answer never reads, but be sure), and only with room: a crowd's requests queued while
	// the budgets are spent cost no walk over the peers.
	if (m_servingPass) {
		return;
	}
	if ((m_serving.server_room(now_us) <= 0) && (m_serving.earned_room(now_us) <= 0)) {
		if (m_servingLine) {
			arm_serving_timer(now_us);
		}
		return;
	}
	m_servingPass = true;
	P2PServing::WaitLine<P2PClient>& line = m_servingWaitLine;
	line.clear();
	try {
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			P2PClient* client = static_cast<P2PClient*>(c);
			if (client->m_servingHeld && !client->m_isClosing && !client->m_servingQueue.empty()) {
				line.add(m_serving, client, client->serving_source(), client->m_servingHeldAt, now_us);
			}
		}
	}
	catch (const std::bad_alloc&) {
		// The line as far as it got; the rest waits for the next pass.
	}
	for (size_t i; (i = line.next(m_serving, now_us)) < line.size();) {
		P2PClient* client = line[i].peer;
		const uint64_t paid = m_serving.bytes_paid();
		const bool ok = client->serve_waiting_request();
		line.paid(m_serving, i, m_serving.bytes_paid() - paid, now_us);
		if (!ok) {
			client->close();
		}
		if (!ok || client->m_isClosing || client->m_servingQueue.empty()) {
			line.remove(i);
		}
	}
	m_servingLine = line.waits_for_server();
	m_servingEarnersWait = line.earner_waits();
	line.clear();
	m_servingPass = false;
	if (m_servingLine) {
		arm_serving_timer(now_us);
	}
}

void P2PServer::arm_serving_timer(uint64_t now_us)
{
	uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&m_servingTimer);
	if (uv_is_active(handle) || uv_is_closing(handle) || shutdown_started()) {
		return;
	}
	// Those left wait for room (a pass served whoever it could): the server's, or for an earner the earners'. At
	// least 1 ms, at most a tick: the tick serves them too.
	uint64_t us = m_serving.server_room_in(now_us);
	if (m_servingEarnersWait) {
		us = std::min(us, m_serving.earned_room_in(now_us));
	}
	const uint64_t ms = std::min<uint64_t>(us / 1000 + 1, m_timerIntervalSeconds * 1000);
	const int err = uv_timer_start(&m_servingTimer, on_serving_timer, ms, 0);
	if (err) {
		LOGWARN(4, "failed to start the serving timer, error " << uv_err_name(err));
	}
}

void P2PServer::on_serving_timer(uv_timer_t* timer)
{
	P2PServer* server = static_cast<P2PServer*>(timer->data);
	if (server->shutdown_started()) {
		return;
	}
	server->serve_waiting_peers(static_cast<uint64_t>(steady_microseconds()));
}

void P2PServer::resume_held_peers()
{
	const uint64_t now = static_cast<uint64_t>(steady_microseconds());
	update_serving_budgets(now);
	std::vector<P2PClient*> held;
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if ((client->m_servingHeld || client->m_servingUnread) && !client->m_isClosing) {
			held.push_back(client);
		}
	}
	// A held peer that left is let go now, not at the idle time-out: its address may come back meanwhile. A peer that
	// is read shows its end by itself.
	for (P2PClient* client : held) {
		if (client->m_servingUnread && peer_gone(client)) {
			LOGINFO(5, "held peer " << static_cast<const char*>(client->m_addrString) << " closed its connection");
			client->close();
		}
	}
	serve_waiting_peers(now);
	for (P2PClient* client : held) {
		// Another one's messages may have closed it meanwhile.
		if (!client->m_isClosing && !client->read_again()) {
			client->close();
		}
	}
}

} // namespace quorix

// Peer-to-peer message processing: the framing of the byte stream, the handshake and the message handlers.
#include "p2p_server.h"
#include "keccak.h"
#include "log.h"

#include <chrono>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

// Copies instead of casting the pointer, because a field in the byte stream may sit at any
// alignment. The value is taken in the host's byte order, as the senders in this file write it.
uint32_t read_u32(const uint8_t* p)
{
	uint32_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// Wall clock, so it can be set back between two readings; the ping calculation in on_read allows
// for a negative difference.
int64_t wall_nanoseconds()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t read_u64(const uint8_t* p)
{
	uint64_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// The proof-of-work search of one connection. The work runs on a libuv pool thread and reads only the job, the
// consensus ID and the connection's reset counter.
struct HandshakeSolutionJob
{
	// req.data points back to the job, which is how both libuv callbacks find it.
	uv_work_t req;
	// The object can be reused for another connection while the job runs. Compare reset_counter
	// with the client's own counter before trusting that it is still the same peer.
	P2PServer::P2PClient* client;
	P2PServer* server;
	uint32_t reset_counter;
	bool is_incoming;
	uint64_t challenge;
	// Next salt to try; salt and solution below belong together and hold the last attempt.
	uint64_t salt_counter;
	uint64_t salt;
	hash solution;
};

// Shared by the start and stop calls of the job tracker, so that the two name the same job.
const char* const SEARCH_JOB_NAME = "P2PServer::send_handshake_solution";

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Framing

bool P2PServer::P2PClient::on_read(const uint8_t* data, uint32_t size)
{
	P2PServer* owner = server();
	if (!owner) {
		return false;
	}

	const char* addr = m_addrString;

	// New bytes must lie directly behind those kept from the last read. The first test comes first
	// so that the subtraction in the last one cannot wrap below zero.
	if ((m_bytesRead > m_readBufSize) || (data != m_readBuf + m_bytesRead) || (size > m_readBufSize - m_bytesRead)) {
		LOGERR(1, "peer " << addr << " invalid data pointer or size in on_read()");
		return on_protocol_violation();
	}

	m_bytesRead += size;

	const uint8_t* buf = m_readBuf;
	uint32_t left = m_bytesRead;
	// These counters live for one call. A request is counted when its id is seen, so one that is
	// incomplete or held is counted again in the call that parses it again.
	uint32_t block_requests = 0;
	uint32_t peer_list_requests = 0;
	uint32_t ancestors_requests = 0;

	while (left > 0) {
		const uint8_t id = buf[0];
		// Bytes of the whole message at buf; 0 while it is incomplete.
		uint32_t consumed = 0;

		// Rejected before id is cast to MessageId, so the switch below sees no value above LAST.
		if (id > static_cast<uint8_t>(MessageId::LAST)) {
			LOGWARN(5, "peer " << addr << " sent an unknown message id " << static_cast<uint32_t>(id));
			return on_protocol_violation();
		}

		// Until the handshake is done and good, a message must be the one named by
		// m_nextHandshakeMessage. Done and failed together occur while our own solution is still
		// being searched for: the connection is then still open, but nothing more is accepted from
		// it.
		if (!m_handshakeDone || m_handshakeFailed) {
			if (id != m_nextHandshakeMessage) {
				LOGWARN(5, "peer " << addr << " didn't send handshake messages first");
				return on_protocol_violation();
			}

			if (id == static_cast<uint8_t>(MessageId::HANDSHAKE_CHALLENGE)) {
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent HANDSHAKE_CHALLENGE");
				// With too few bytes consumed stays 0, and the code after the switch keeps the
				// message until more arrives.
				if (left >= HANDSHAKE_CHALLENGE_SIZE) {
					if (!on_handshake_challenge(buf + 1)) {
						return on_protocol_violation();
					}
					// From here a second challenge is a violation, as the id no longer matches.
					m_nextHandshakeMessage = static_cast<int32_t>(MessageId::HANDSHAKE_SOLUTION);
					consumed = HANDSHAKE_CHALLENGE_SIZE;
				}
			}
			else {
				if (m_handshakeDone) {
					LOGWARN(4, "peer " << addr << " sent an unexpected HANDSHAKE_SOLUTION");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent HANDSHAKE_SOLUTION");
				if (left >= HANDSHAKE_SOLUTION_SIZE) {
					if (!on_handshake_solution(buf + 1)) {
						return on_protocol_violation();
					}
					consumed = HANDSHAKE_SOLUTION_SIZE;
				}
			}
		}
		else {
			switch (static_cast<MessageId>(id)) {
			case MessageId::HANDSHAKE_CHALLENGE:
				LOGWARN(4, "peer " << addr << " sent an unexpected HANDSHAKE_CHALLENGE");
				return on_protocol_violation();

			case MessageId::HANDSHAKE_SOLUTION:
				LOGWARN(4, "peer " << addr << " sent an unexpected HANDSHAKE_SOLUTION");
				return on_protocol_violation();

			case MessageId::LISTEN_PORT:
				// A negative port means that none was announced yet, so the message is accepted
				// once per connection.
				if (m_remoteListenPort >= 0) {
					LOGWARN(4, "peer " << addr << " sent an unexpected LISTEN_PORT");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent LISTEN_PORT");
				if (left >= LISTEN_PORT_SIZE) {
					int32_t port;
					memcpy(&port, buf + 1, sizeof(port));
					if ((port <= 0) || (port >= 65536)) {
						LOGWARN(5, "peer " << addr << " sent an invalid listen port number");
						return on_protocol_violation();
					}
					m_remoteListenPort = port;
					owner->add_announced_peer(this);
					consumed = LISTEN_PORT_SIZE;
				}
				break;

			case MessageId::BLOCK_REQUEST:
				if (++block_requests > MAX_BLOCK_REQUESTS_PER_READ) {
					LOGWARN(4, "peer " << addr << " sent too many BLOCK_REQUEST messages at once");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent BLOCK_REQUEST");
				if (left >= BLOCK_REQUEST_SIZE) {
					// Any fate other than Taken or Failed leaves consumed at 0. Parsing then stops
					// with the request whole at the front, and the messages behind it wait too, so
					// they are handled in the order they came.
					const RequestFate fate = take_request(buf, BLOCK_REQUEST_SIZE);
					if (fate == RequestFate::Failed) {
						return on_protocol_violation();
					}
					consumed = (fate == RequestFate::Taken) ? BLOCK_REQUEST_SIZE : 0;
				}
				break;

			case MessageId::BLOCK_RESPONSE:
				// An answer must belong to a request. The queue is in sending order and the answer
				// names no key in its header, so it is matched to the oldest request.
				if (m_pendingBlockRequests.empty()) {
					LOGWARN(4, "peer " << addr << " sent an unexpected BLOCK_RESPONSE");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent BLOCK_RESPONSE");
				if (left >= 5) {
					const uint32_t n = read_u32(buf + 1);
					// Tested before 5 + n is computed: without an upper limit, n = 0xFFFFFFFF
					// would wrap the 32-bit sum to 4 and pass the length test below. It also
					// refuses a big message without waiting for its body.
					if (n > MAX_BLOB_SIZE) {
						LOGWARN(4, "peer " << addr << " sent too big BLOCK_RESPONSE");
						return on_protocol_violation();
					}
					if (left >= 5 + n) {
						const uint64_t key = m_pendingBlockRequests.front();
						m_pendingBlockRequests.pop_front();
						// Its serve record: the tip request (key 0) asks for no share in particular.
						if (key) {
							++((n == 0) ? m_requestsFailed : m_requestsServed);
						}
						// An empty answer (n == 0) is reported as a miss. When on_answer returns
						// true the peer is dropped here, before its data is looked at.
						if (key && owner->m_download.on_answer(key, m_downloadToken, n == 0)) {
							LOGWARN(3, "peer " << addr << " does not serve the shares it named");
							return on_protocol_violation();
						}
						if (!on_block_response(buf + 5, n, key)) {
							return on_protocol_violation();
						}
						consumed = 5 + n;
						owner->pump_downloads();
					}
				}
				break;

			case MessageId::BLOCK_BROADCAST:
			case MessageId::BLOCK_BROADCAST_COMPACT: {
				// Both kinds share one layout, a 4-byte length and then the blob; the flag tells
				// the handler how to read the blob.
				const bool compact = (id == static_cast<uint8_t>(MessageId::BLOCK_BROADCAST_COMPACT));
				const char* name = compact ? "BLOCK_BROADCAST_COMPACT" : "BLOCK_BROADCAST";
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent " << name);
				if (left >= 5) {
					const uint32_t n = read_u32(buf + 1);
					if (n > MAX_BLOB_SIZE) {
						LOGWARN(4, "peer " << addr << " sent too big " << name);
						return on_protocol_violation();
					}
					if (left >= 5 + n) {
						if (!on_block_broadcast(buf + 5, n, compact)) {
							return on_protocol_violation();
						}
						consumed = 5 + n;
					}
				}
				break;
			}

			case MessageId::PEER_LIST_REQUEST:
				if (++peer_list_requests > MAX_PEER_LIST_REQUESTS_PER_READ) {
					LOGWARN(4, "peer " << addr << " sent too many PEER_LIST_REQUEST messages at once");
					return on_protocol_violation();
				}
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent PEER_LIST_REQUEST");
				{
					// The request is the id byte alone, so it is complete as soon as it is seen
					// and needs no length test.
					const RequestFate fate = take_request(buf, 1);
					if (fate == RequestFate::Failed) {
						return on_protocol_violation();
					}
					consumed = (fate == RequestFate::Taken) ? 1 : 0;
				}
				break;

			case MessageId::PEER_LIST_RESPONSE:
				if (m_pendingPeerListRequests < 1) {
					LOGWARN(4, "peer " << addr << " sent an unexpected PEER_LIST_RESPONSE");
					return on_protocol_violation();
				}
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent PEER_LIST_RESPONSE");
				if (left >= 2) {
					const uint32_t n = buf[1];
					if (n > PEER_LIST_RESPONSE_MAX_ENTRIES) {
						LOGWARN(5, "peer " << addr << " sent too long peer list (" << n << ')');
						return on_protocol_violation();
					}
					// One byte of id, one of count, then n fixed-size entries. The handler is
					// given the address of the count byte, not of the first entry.
					if (left >= 2 + PEER_LIST_ENTRY_SIZE * n) {
						--m_pendingPeerListRequests;
						// Ping is the time since the list was requested, cut to whole
						// milliseconds: 35,400,000 ns gives 35. If the wall clock was set back
						// meanwhile, the result is 0 and not negative.
						const int64_t elapsed = wall_nanoseconds() - m_peerListRequestSentAt;
						m_pingMs = (elapsed > 0) ? (elapsed / 1000000) : 0;
						on_peer_list_response(buf + 1);
						consumed = 2 + PEER_LIST_ENTRY_SIZE * n;
						// A version entry may have made this a peer that names the parent line.
						owner->pump_downloads();
					}
				}
				break;

			case MessageId::BLOCK_NOTIFY:
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent BLOCK_NOTIFY");
				// Same length as BLOCK_REQUEST: the id and one hash. The handler returns nothing,
				// so a notify cannot end the connection through this case.
				if (left >= BLOCK_REQUEST_SIZE) {
					on_block_notify(buf + 1);
					consumed = BLOCK_REQUEST_SIZE;
				}
				break;

			case MessageId::AUX_JOB_DONATION:
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent AUX_JOB_DONATION");
				if (left >= 5) {
					const uint32_t n = read_u32(buf + 1);
					if (n > MAX_BLOB_SIZE) {
						LOGWARN(4, "peer " << addr << " sent too big AUX_JOB_DONATION");
						return on_protocol_violation();
					}
					if (left >= 5 + n) {
						if (!on_aux_job_donation(buf + 5, n)) {
							return on_protocol_violation();
						}
						consumed = 5 + n;
					}
				}
				break;

			case MessageId::BLOCK_ANCESTORS_REQUEST:
				if (++ancestors_requests > MAX_BLOCK_ANCESTORS_REQUESTS_PER_READ) {
					LOGWARN(4, "peer " << addr << " sent too many BLOCK_ANCESTORS_REQUEST messages at once");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent BLOCK_ANCESTORS_REQUEST");
				if (left >= BLOCK_ANCESTORS_REQUEST_SIZE) {
					// Checked as it is read, also when its answer has to wait.
					uint16_t count;
					memcpy(&count, buf + 1 + HASH_SIZE, sizeof(count));
					if ((count == 0) || (count > P2PDownload::MAX_ANCESTORS)) {
						LOGWARN(4, "peer " << addr << " asked for " << count << " ancestors at once");
						return on_protocol_violation();
					}
					const RequestFate fate = take_request(buf, BLOCK_ANCESTORS_REQUEST_SIZE);
					if (fate == RequestFate::Failed) {
						return on_protocol_violation();
					}
					consumed = (fate == RequestFate::Taken) ? BLOCK_ANCESTORS_REQUEST_SIZE : 0;
				}
				break;

			case MessageId::BLOCK_ANCESTORS:
				if (!m_ancestorsPending) {
					LOGWARN(4, "peer " << addr << " sent an unexpected BLOCK_ANCESTORS");
					return on_protocol_violation();
				}
				LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent BLOCK_ANCESTORS");
				if (left >= BLOCK_ANCESTORS_HEAD_SIZE) {
					uint16_t n;
					memcpy(&n, buf + 1 + HASH_SIZE, sizeof(n));
					// Checked as soon as the head is there, so a peer that announces too many is
					// refused without waiting for the hashes. Fewer than asked for is accepted,
					// and 0 counts as a failed request.
					if (n > m_ancestorsAskedCount) {
						LOGWARN(4, "peer " << addr << " sent more ancestors than asked for (" << n << ')');
						return on_protocol_violation();
					}
					if (left >= BLOCK_ANCESTORS_HEAD_SIZE + HASH_SIZE * static_cast<uint32_t>(n)) {
						// One flag stands for the single outstanding request; once cleared, a
						// further BLOCK_ANCESTORS is refused until another request sets it.
						m_ancestorsPending = false;
						++((n == 0) ? m_requestsFailed : m_requestsServed);
						if (!on_block_ancestors(buf + 1, n)) {
							return on_protocol_violation();
						}
						consumed = BLOCK_ANCESTORS_HEAD_SIZE + HASH_SIZE * static_cast<uint32_t>(n);
						owner->pump_downloads();
					}
				}
				break;

			case MessageId::MONERO_BLOCK_BROADCAST:
				LOGINFO(6, "peer " << log::Gray << addr << log::NoColor << " sent MONERO_BLOCK_BROADCAST (" << left << " bytes in the buffer)");
				if (left >= 5) {
					const uint32_t n = read_u32(buf + 1);
					if (n > MAX_BLOB_SIZE) {
						LOGWARN(4, "peer " << addr << " sent too big MONERO_BLOCK_BROADCAST");
						return on_protocol_violation();
					}
					if (left >= 5 + n) {
						if (!on_monero_block_broadcast(buf + 5, n)) {
							return on_protocol_violation();
						}
						consumed = 5 + n;
					}
				}
				break;
			}
		}

		// Tested after each message, not once per read, so a long buffer stops being parsed at the
		// message after which the test fails.
		if (!check_write_queue()) {
			return false;
		}

		if (consumed == 0) {
			// Incomplete, or a request held with the rest (its peer's queue is full): keep it at the start of the
			// buffer and parse it again from its id when more arrives or the peer is read again.
			if (buf != m_readBuf) {
				// The two ranges may overlap, for example 100 bytes moved down by 40, which memcpy
				// does not allow.
				memmove(m_readBuf, buf, left);
			}
			// The next read must append exactly behind these bytes, which the check at the top of
			// on_read enforces.
			m_bytesRead = left;
			return true;
		}

		// Refreshed by whole messages only: a peer that trickles in an unfinished message does not
		// move this time forward.
		m_lastMessageAt = static_cast<uint64_t>(steady_seconds());
		buf += consumed;
		left -= consumed;

		// A handler closed the connection (a second connection to the same peer): nothing more to do here.
		if (m_isClosing) {
			break;
		}
	}

	// Reached when all bytes were parsed or the connection is closing; in the second case the
	// unparsed rest is dropped.
	m_bytesRead = 0;
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Handshake

void P2PServer::handshake_hash(uint64_t challenge, const hash& consensus_id, uint64_t salt, hash& out)
{
	// Laid out by hand as challenge, consensus ID, salt, so no struct padding enters the hash.
	// Both sides must build the same bytes. With the consensus ID among them, peers that differ in
	// it get different hashes and fail the handshake.
	uint8_t data[8 + HASH_SIZE + 8];
	memcpy(data, &challenge, 8);
	memcpy(data + 8, consensus_id.h, HASH_SIZE);
	memcpy(data + 8 + HASH_SIZE, &salt, 8);
	keccak_256(data, sizeof(data), out);
}

bool P2PServer::handshake_has_pow(const hash& solution)
{
	// Takes the last 8 bytes of the hash as a number and compares it with the 64-bit range divided
	// by the difficulty. With a difficulty of 4 the limit would be 0x3FFFFFFFFFFFFFFF, so about
	// one hash in four would pass; the expected number of tries equals the difficulty.
	return read_u64(solution.h + 24) <= UINT64_MAX / HANDSHAKE_DIFFICULTY;
}

bool P2PServer::P2PClient::send_handshake_challenge()
{
	P2PServer* owner = server();
	// The id sent depends on the connection's index into m_peerIds, so this node can appear under
	// more than one id. That is why on_handshake_challenge compares a received id with the whole
	// list.
	const uint64_t peer_id = owner->m_peerIds[peer_id_index()];

	return owner->send(this, [this, peer_id](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(5, "sending HANDSHAKE_CHALLENGE to " << log::Gray << static_cast<const char*>(m_addrString));
		if (buf_size < HANDSHAKE_CHALLENGE_SIZE) {
			return 0;
		}
		buf[0] = static_cast<uint8_t>(MessageId::HANDSHAKE_CHALLENGE);
		memcpy(buf + 1, &m_challenge, 8);
		memcpy(buf + 9, &peer_id, 8);
		return HANDSHAKE_CHALLENGE_SIZE;
	});
}

bool P2PServer::P2PClient::on_handshake_challenge(const uint8_t* buf)
{
	P2PServer* owner = server();
	const char* addr = m_addrString;

	const uint64_t challenge = read_u64(buf);
	const uint64_t peer_id = read_u64(buf + 8);

	if (peer_id == 0) {
		LOGWARN(5, "Peer " << addr << " uses invalid peer id 0");
		return false;
	}

	for (uint64_t id : owner->m_peerIds) {
		if (peer_id == id) {
			LOGWARN(5, "tried to connect to self at " << addr);
			return false;
		}
	}

	// Must be set before refuse_duplicate_peer, which compares this field with the other
	// connections.
	m_remotePeerId = peer_id;

	// A duplicate is closed but still returns true: it is no violation, and on_read leaves its
	// loop on m_isClosing.
	if (!refuse_duplicate_peer()) {
		send_handshake_solution(challenge);
	}
	return true;
}

bool P2PServer::P2PClient::refuse_duplicate_peer()
{
	P2PServer* owner = server();
	// The same peer id over a hidden and a non-hidden connection is not treated as a duplicate.
	const bool hidden = is_hidden();

	// The list is circular and m_connectedClients is its head, not a connection, so the walk
	// starts behind it and ends on coming back to it.
	for (Client* c = owner->m_connectedClients->m_next; c != owner->m_connectedClients; c = c->m_next) {
		const P2PClient* other = static_cast<const P2PClient*>(c);
		// Only connections counted as peers block a new one. An unfinished connection claiming the
		// same id does not, so two of them can both pass here during their handshakes; the check
		// is therefore repeated when a handshake completes.
		if ((other != this) && other->m_countedAsPeer && !other->m_isClosing && (other->m_remotePeerId == m_remotePeerId) && (other->is_hidden() == hidden)) {
			LOGWARN(5, "tried to connect to the same peer twice: current connection " << static_cast<const char*>(other->m_addrString) <<
				", new connection " << static_cast<const char*>(m_addrString));
			close();
			return true;
		}
	}
	return false;
}

void P2PServer::P2PClient::send_handshake_solution(uint64_t peer_challenge)
{
	P2PServer* owner = server();

	// Owned by the work request: the completion callback deletes it, or the error branch below
	// when queueing fails and no callback runs.
	HandshakeSolutionJob* job = new HandshakeSolutionJob{};
	job->req.data = job;
	job->client = this;
	job->server = owner;
	// Taken before queueing, so that a later reset of the client is seen as a difference by both
	// callbacks.
	job->reset_counter = m_resetCounter.load();
	job->is_incoming = m_isIncoming;
	job->challenge = peer_challenge;
	job->salt_counter = owner->m_rng();

	// The first callback runs on a pool thread and the second on the loop's thread. Sending,
	// closing and changing the client's state therefore belong in the second.
	const int err = uv_queue_work(&owner->m_loop, &job->req,
		[](uv_work_t* req) {
			HandshakeSolutionJob* job = static_cast<HandshakeSolutionJob*>(req->data);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start(SEARCH_JOB_NAME);
			}

			const hash& consensus_id = job->server->consensus_id();
			for (uint64_t iterations = 1;; ++iterations) {
				// Copied before the counter moves on, so that job->salt is the salt that produced
				// job->solution whichever way the loop ends.
				job->salt = job->salt_counter;
				handshake_hash(job->challenge, consensus_id, job->salt, job->solution);

				// The connection was closed and its object reused: the peer is gone.
				if (job->client->m_resetCounter.load() != job->reset_counter) {
					// The solution may lack proof of work here, but the completion sees the
					// changed counter and sends nothing.
					break;
				}
				// Only the connecting side pays for the handshake.
				if (job->is_incoming) {
					// The accepting side leaves after one hash. That hash still proves the
					// consensus ID to the peer, which asks for no work from the side it connected
					// to.
					break;
				}
				if (handshake_has_pow(job->solution)) {
					LOGINFO(5, "found handshake challenge solution after " << iterations << " iterations");
					break;
				}
				++job->salt_counter;
			}
		},
		[](uv_work_t* req, int /*status*/) {
			HandshakeSolutionJob* job = static_cast<HandshakeSolutionJob*>(req->data);
			P2PClient* client = job->client;

			// When the peer's valid solution came first and meanwhile another connection finished its handshake
			// with the same id, this one goes instead (refuse_duplicate_peer closes it).
			const bool current = (client->m_resetCounter.load() == job->reset_counter);
			// The order of the tests matters: refuse_duplicate_peer may close the client, so it
			// must not run once the object belongs to another connection.
			const bool refused = current && client->m_handshakeDone && !client->m_handshakeFailed && client->refuse_duplicate_peer();
			if (current && !refused) {
				const hash solution = job->solution;
				const uint64_t salt = job->salt;

				const bool sent = job->server->send(client, [client, &solution, salt](uint8_t* buf, uint64_t buf_size) -> uint64_t {
					LOGINFO(5, "sending HANDSHAKE_SOLUTION to " << log::Gray << static_cast<const char*>(client->m_addrString));
					// Asks for room for all three messages even when only the solution is written,
					// so the two appended ones always fit.
					if (buf_size < HANDSHAKE_SOLUTION_SIZE + LISTEN_PORT_SIZE + BLOCK_REQUEST_SIZE) {
						return 0;
					}
					uint8_t* p = buf;
					*(p++) = static_cast<uint8_t>(MessageId::HANDSHAKE_SOLUTION);
					memcpy(p, solution.h, HASH_SIZE);
					p += HASH_SIZE;
					memcpy(p, &salt, 8);
					p += 8;

					// The peer's valid solution came first: this write completes our side of the handshake.
					if (client->m_handshakeDone && !client->m_handshakeFailed) {
						p = client->append_listen_port_and_tip_request(p);
					}
					return static_cast<uint64_t>(p - buf);
				});

				if (sent) {
					// Set once the send succeeded. on_handshake_solution reads it to decide which
					// of the two finishes the handshake.
					client->m_solutionSent = true;
					// The peer's solution arrived during the search and was bad.
					// on_handshake_solution could only return true then, so the penalty and the
					// close happen here, after our solution was handed over for sending.
					if (client->m_handshakeDone && client->m_handshakeFailed) {
						client->on_protocol_violation();
						client->close();
					}
				}
				else {
					// Without our solution the peer cannot finish the handshake, so the connection
					// is given up.
					client->close();
				}
			}

			// Runs on every path, also for a closed or reused client, so the job is freed and its
			// start is matched by a stop.
			delete job;
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop(SEARCH_JOB_NAME);
			}
		});

	if (err) {
		LOGERR(1, "send_handshake_solution: uv_queue_work failed, error " << uv_err_name(err));
		delete job;
	}
}

bool P2PServer::P2PClient::on_handshake_solution(const uint8_t* buf)
{
	P2PServer* owner = server();
	const char* addr = m_addrString;

	hash solution;
	memcpy(solution.h, buf, HASH_SIZE);
	const uint64_t salt = read_u64(buf + HASH_SIZE);

	// Work is demanded of incoming peers only, matching the search, where the accepting side stops
	// after one hash. There is no early return: the hash is still checked below, and
	// m_handshakeFailed stays set even if it matches.
	if (m_isIncoming && !handshake_has_pow(solution)) {
		LOGWARN(5, "peer " << addr << " handshake doesn't have enough PoW");
		m_handshakeFailed = true;
	}

	hash check;
	// Repeats the peer's calculation with our own challenge and consensus ID and the salt it sent.
	// A match shows that it answered this challenge under the same consensus ID.
	handshake_hash(m_challenge, owner->m_consensusId, salt, check);

	if (check == solution) {
		m_handshakeDone = true;
		if (!m_handshakeFailed) {
			LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " handshake completed");
		}
	}
	else {
		LOGWARN(5, "peer " << addr << " handshake failed");
		// Done is set on failure too: it means that the peer's solution was judged, and
		// m_handshakeFailed holds the verdict. The completion of our search tests both.
		m_handshakeDone = true;
		m_handshakeFailed = true;
	}

	// Our solution is still being searched for: its completion sends the rest, or bans when this failed.
	if (!m_solutionSent) {
		return true;
	}

	if (m_handshakeFailed) {
		return false;
	}

	// Looks again, as another connection with this id may have become a peer since the challenge.
	// True is returned because the connection is already closed without being a violation.
	if (refuse_duplicate_peer()) {
		return true;
	}

	// Reached when our solution went out first. In the other order the search's completion appends
	// the same two messages to its own write, so either way they follow both solutions.
	return send_listen_port_and_tip_request();
}

bool P2PServer::P2PClient::send_listen_port_and_tip_request()
{
	return server()->send(this, [this](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(5, "sending LISTEN_PORT and BLOCK_REQUEST for the chain tip to " << log::Gray << static_cast<const char*>(m_addrString));
		if (buf_size < LISTEN_PORT_SIZE + BLOCK_REQUEST_SIZE) {
			return 0;
		}
		return static_cast<uint64_t>(append_listen_port_and_tip_request(buf) - buf);
	});
}

uint8_t* P2PServer::P2PClient::append_listen_port_and_tip_request(uint8_t* p)
{
	const char* addr = m_addrString;

	LOGINFO(5, "sending LISTEN_PORT to " << log::Gray << addr);
	const int32_t port = server()->external_listen_port();
	*(p++) = static_cast<uint8_t>(MessageId::LISTEN_PORT);
	memcpy(p, &port, sizeof(port));
	p += sizeof(port);

	LOGINFO(5, "sending BLOCK_REQUEST for the chain tip to " << log::Gray << addr);
	*(p++) = static_cast<uint8_t>(MessageId::BLOCK_REQUEST);
	// An all-zero hash asks for the chain tip instead of a particular share.
	memset(p, 0, HASH_SIZE);
	p += HASH_SIZE;

	// Both sides are through the handshake: from here on this connection is a pool peer.
	if (!m_countedAsPeer) {
		m_countedAsPeer = true;
		// Never 0, even if the steady clock still reads 0.
		m_peerSince = std::max<uint64_t>(static_cast<uint64_t>(steady_seconds()), 1);
		P2PServer* owner = server();
		++owner->m_numPeers;
		owner->m_peerlessSince.store(0);
		// Lets this connection count among the longest connected, which the eviction rules
		// protect.
		owner->m_eviction.on_handshake_done(this);
	}

	// The answer is matched to this key; the tip request's key is 0.
	m_pendingBlockRequests.push_back(0);
	m_lastBlockBroadcastAt = static_cast<uint64_t>(steady_seconds());

	// One past the last byte written; callers subtract their buffer start to get the length to
	// send.
	return p;
}

} // namespace quorix

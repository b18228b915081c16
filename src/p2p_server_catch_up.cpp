// Catching up with the pool network: the shares the node lacks are asked for once each (the download book,
// p2p_server_download.h), by the periodic download of missing relatives and by the walk down a peer's parent line
// (BLOCK_ANCESTORS_REQUEST and BLOCK_ANCESTORS, protocol 1.5), whose shares go to every peer that can serve them.
#include "p2p_server.h"
#include "log.h"
#include "pool_block.h"
#include "side_chain.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

uint64_t steady_ms()
{
	return static_cast<uint64_t>(steady_microseconds()) / 1000;
}

// The connection as the book ranks the peers it could ask.
P2PDownload::Peer download_peer(const P2PServer::P2PClient* client)
{
	P2PDownload::Peer p;
	p.token = client->m_downloadToken;
	p.served = client->m_requestsServed;
	p.failed = client->m_requestsFailed;
	p.pending = static_cast<uint32_t>(client->m_pendingBlockRequests.size());
	p.ping_ms = client->m_pingMs;
	return p;
}

} // namespace

bool P2PServer::P2PClient::has_pending_block_request(uint64_t key) const
{
	for (uint64_t k : m_pendingBlockRequests) {
		if (k == key) {
			return true;
		}
	}
	return false;
}

P2PServer::P2PClient* P2PServer::find_download_peer(uint64_t token) const
{
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (client->m_downloadToken == token) {
			return client;
		}
	}
	return nullptr;
}

void P2PServer::punish_peer(uint64_t token, const char* why)
{
	P2PClient* client = find_download_peer(token);
	if (!client || client->m_isClosing) {
		return;
	}
	LOGWARN(3, "peer " << static_cast<const char*>(client->m_addrString) << ' ' << why);
	client->on_protocol_violation();
	client->close();
}

bool P2PServer::held_height(const hash& id, uint64_t& height) const
{
	ReadLock lock(*m_sideChain.index_lock());
	auto it = m_sideChain.blocks_by_id().find(id);
	if (it == m_sideChain.blocks_by_id().end()) {
		return false;
	}
	height = it->second->m_sidechainHeight;
	return true;
}

bool P2PServer::vouched_share_lies(const P2PClient* client, const PoolBlock& block, const char* how)
{
	const bool lies = m_download.check_vouched(block_request_key(block.m_sidechainId), block.m_sidechainHeight, block.m_parent,
		[this](const hash& id, uint64_t& height) { return held_height(id, height); });
	if (lies) {
		LOGWARN(3, "peer " << static_cast<const char*>(client->m_addrString) << " sent block " << block.m_sidechainId << " (height = " <<
			block.m_sidechainHeight << ") " << how << ", whose height is not its parent's + 1");
	}
	return lies;
}

bool P2PServer::request_block(P2PClient* target, const hash& id, const char* tag, uint64_t namer)
{
	const uint64_t key = block_request_key(id);
	const uint64_t now = steady_ms();
	if (!m_download.can_request(key, now) || target->has_pending_block_request(key)) {
		return false;
	}
	if (!target->send_block_request(id, tag)) {
		return false;
	}
	m_download.on_sent(key, id, target->m_downloadToken, now, namer);
	target->m_pendingBlockRequests.push_back(key);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Missing-share download

void P2PServer::download_missing_blocks()
{
	// Each id once; the parent and at most the first two missing uncles of every share that waits for relatives.
	std::vector<hash> missing;
	{
		std::unordered_set<hash> seen;
		ReadLock lock(*m_sideChain.index_lock());
		const std::unordered_map<hash, PoolBlock*>& index = m_sideChain.blocks_by_id();
		auto want = [&](const hash& id) -> bool {
			if (id.empty() || (index.find(id) != index.end())) {
				return false;
			}
			if (seen.insert(id).second) {
				missing.push_back(id);
			}
			return true;
		};
		for (const auto& it : index) {
			const PoolBlock* b = it.second;
			if (b->m_verified) {
				continue;
			}
			want(b->m_parent);
			uint32_t uncles = 0;
			for (const hash& u : b->m_uncles) {
				if (want(u) && (++uncles >= 2)) {
					break;
				}
			}
		}
	}

	// Requests still on their way stay in the book: they are given up only on their timeout or when their peer
	// leaves, so that nothing is asked for twice.
	if (missing.empty()) {
		m_checkMissingBlocks = false;
		return;
	}

	std::vector<P2PClient*> ready;
	std::vector<P2PDownload::Peer> peers;
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (client->m_handshakeDone && !client->m_handshakeFailed && (client->m_remoteListenPort >= 0)) {
			ready.push_back(client);
			peers.push_back(download_peer(client));
		}
	}
	if (ready.empty()) {
		return;
	}

	ReadLock lock(m_cachedBlocksLock);

	// Each to a peer that has not answered it empty, the best served first, at random among equals. Before, a random
	// peer: beside a crowd that serves nothing, a share every 10 to 40 s.
	size_t with_room = 0;
	for (const P2PDownload::Peer& p : peers) {
		with_room += (p.pending <= 24) ? 1 : 0;
	}
	for (const hash& id : missing) {
		if (!with_room) {
			break;
		}
		const uint64_t key = block_request_key(id);
		const size_t i = m_download.pick(key, peers, false, m_rng() % ready.size(),
			[&](size_t j) { return (peers[j].pending <= 24) && !ready[j]->has_pending_block_request(key); });
		if (i == SIZE_MAX) {
			continue;
		}
		P2PClient* client = ready[i];

		if (m_cachedBlocks) {
			auto it = m_cachedBlocks->find(id);
			if (it != m_cachedBlocks->end()) {
				LOGINFO(5, "using cached block for id = " << id);
				if (!client->handle_incoming_block_async(it->second, 0, true)) {
					LOGERR(5, "download_missing_blocks: handle_incoming_block_async failed");
				}
				continue;
			}
		}

		if (request_block(client, id, "download_missing_blocks") && (++peers[i].pending > 24)) {
			--with_room;
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// The walk down the parent line

void P2PServer::start_walk(const PoolBlock& block, uint64_t sender)
{
	// Its parent is on its way already, or waits in the line, or came meanwhile.
	if ((block.m_sidechainHeight == 0) || m_download.find(block_request_key(block.m_parent)) || m_sideChain.block_by_id(block.m_parent)) {
		return;
	}

	// The share's height is its sender's word: the walk counts from it until the line shows otherwise. The sender
	// answers for it only where it vouched for the share: an honest node relays unasked, or answers as its tip, only a
	// share it verified, while one the node asked for (a walk share, a missing relative, an announced id) may be held
	// there unchecked, its parent missing.
	if (sender && !block.m_wantBroadcast && !m_download.tip_answer_of(sender, block_request_key(block.m_sidechainId))) {
		sender = 0;
	}

	// No deeper than the node keeps, and (on a chain of its own) not far below its tip: a fork deeper than that is
	// followed one share at a time.
	uint64_t floor = 0;
	{
		ReadLock lock(*m_sideChain.index_lock());
		const PoolBlock* tip = m_sideChain.chain_tip();
		if (tip) {
			if (tip->m_sidechainHeight + 2 >= block.m_sidechainHeight) {
				return;
			}
			floor = (tip->m_sidechainHeight > 10) ? (tip->m_sidechainHeight - 10) : 0;
		}
	}
	m_download.start_walk(block.m_parent, block.m_sidechainHeight, sender, m_sideChain.prune_depth() + 1, floor, steady_ms());
}

bool P2PServer::P2PClient::send_block_ancestors_request(const hash& id, uint32_t count)
{
	P2PServer* owner = server();
	const bool sent = owner->send(this, [this, &id, count](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(5, "sending BLOCK_ANCESTORS_REQUEST for " << count << " ancestors of " << id << " to " << log::Gray << static_cast<const char*>(m_addrString));
		if (buf_size < BLOCK_ANCESTORS_REQUEST_SIZE) {
			return 0;
		}
		const uint16_t n = static_cast<uint16_t>(count);
		buf[0] = static_cast<uint8_t>(MessageId::BLOCK_ANCESTORS_REQUEST);
		memcpy(buf + 1, id.h, HASH_SIZE);
		memcpy(buf + 1 + HASH_SIZE, &n, sizeof(n));
		return BLOCK_ANCESTORS_REQUEST_SIZE;
	});
	if (sent) {
		m_ancestorsPending = true;
		m_ancestorsAskedFor = id;
		m_ancestorsAskedCount = count;
		++owner->m_ancestorRequestsSent;
	}
	return sent;
}

bool P2PServer::P2PClient::on_block_ancestors_request(const uint8_t* buf)
{
	P2PServer* owner = server();
	SideChain& chain = owner->m_sideChain;

	hash id;
	memcpy(id.h, buf, HASH_SIZE);
	uint16_t count;
	memcpy(&count, buf + HASH_SIZE, sizeof(count));

	if ((count == 0) || (count > P2PDownload::MAX_ANCESTORS)) {
		LOGWARN(4, "peer " << static_cast<const char*>(m_addrString) << " asked for " << count << " ancestors at once");
		return false;
	}

	// Only what this node holds and serves: every id named here must be served (a share found invalid is not).
	std::vector<hash> ids;
	// The first of them that could still earn the peer, were they sent back (P2PGifts): the line goes down, so
	// these are the first ones named.
	size_t given = 0;
	{
		ReadLock lock(*chain.index_lock());
		const auto& blocks = chain.blocks_by_id();
		auto held = [&blocks](const hash& h) -> const PoolBlock* {
			auto it = blocks.find(h);
			return ((it != blocks.end()) && !it->second->m_invalid) ? it->second : nullptr;
		};
		const PoolBlock* tip = chain.chain_tip();
		for (const PoolBlock* b = held(id); b && (ids.size() < count);) {
			b = held(b->m_parent);
			if (b) {
				ids.push_back(b->m_sidechainId);
				if (tip && (given + 1 == ids.size()) && (b->m_sidechainHeight + P2PEarning::CHAIN_DEPTH >= tip->m_sidechainHeight)) {
					++given;
				}
			}
		}
	}

	const bool sent = send_answer(BLOCK_ANCESTORS_HEAD_SIZE + HASH_SIZE * ids.size(), [this, &id, &ids](uint8_t* out, uint64_t out_size) -> uint64_t {
		LOGINFO(5, "sending BLOCK_ANCESTORS (" << ids.size() << " ids) to " << log::Gray << static_cast<const char*>(m_addrString));
		const uint64_t size = BLOCK_ANCESTORS_HEAD_SIZE + HASH_SIZE * ids.size();
		if (out_size < size) {
			return 0;
		}
		const uint16_t n = static_cast<uint16_t>(ids.size());
		out[0] = static_cast<uint8_t>(MessageId::BLOCK_ANCESTORS);
		memcpy(out + 1, id.h, HASH_SIZE);
		memcpy(out + 1 + HASH_SIZE, &n, sizeof(n));
		uint8_t* p = out + BLOCK_ANCESTORS_HEAD_SIZE;
		for (const hash& h : ids) {
			memcpy(p, h.h, HASH_SIZE);
			p += HASH_SIZE;
		}
		return size;
	});
	if (sent) {
		const uint64_t now_us = static_cast<uint64_t>(steady_microseconds());
		for (size_t i = 0; i < given; ++i) {
			note_gift(ids[i], now_us);
		}
	}
	return sent;
}

bool P2PServer::P2PClient::on_block_ancestors(const uint8_t* buf, uint32_t count)
{
	P2PServer* owner = server();
	const char* addr = m_addrString;

	hash id;
	memcpy(id.h, buf, HASH_SIZE);
	if (id != m_ancestorsAskedFor) {
		LOGWARN(4, "peer " << addr << " sent BLOCK_ANCESTORS for a block that was not asked about");
		return false;
	}

	std::vector<hash> ids(count);
	for (uint32_t i = 0; i < count; ++i) {
		memcpy(ids[i].h, buf + HASH_SIZE + 2 + HASH_SIZE * i, HASH_SIZE);
	}
	LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " named " << count << " ancestors of " << id);

	uint64_t liar;
	{
		SideChain& chain = owner->m_sideChain;
		ReadLock lock(*chain.index_lock());
		const auto& blocks = chain.blocks_by_id();
		liar = owner->m_download.on_ancestors(m_downloadToken, id, ids, steady_ms(), [&blocks](const hash& h, hash& parent) {
			auto it = blocks.find(h);
			if (it == blocks.end()) {
				return false;
			}
			parent = it->second->m_parent;
			return true;
		});
	}
	if (liar) {
		LOGWARN(3, "peer " << addr << " named a parent line that contradicts the shares it names");
		return false;
	}
	return true;
}

void P2PServer::pump_downloads()
{
	const uint64_t now = steady_ms();

	// Requests given up on their timeout count against their peers' records.
	std::vector<uint64_t> given_up = m_download.take_given_up();
	if (!given_up.empty()) {
		std::sort(given_up.begin(), given_up.end());
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			P2PClient* client = static_cast<P2PClient*>(c);
			const auto r = std::equal_range(given_up.begin(), given_up.end(), client->m_downloadToken);
			client->m_requestsFailed += static_cast<uint32_t>(r.second - r.first);
		}
	}

	// More of the line, from a peer that holds it and has not said it does not: the best served, then the one that
	// named the deepest id known, else the least busy.
	hash id;
	uint64_t height;
	uint32_t count;
	if (m_download.wants_ancestors(id, height, count)) {
		const uint64_t namer = m_download.frontier_namer();
		P2PClient* best = nullptr;
		uint32_t best_rank = 0;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			P2PClient* client = static_cast<P2PClient*>(c);
			if (!client->ready_to_ask() || client->m_ancestorsPending || (client->m_remoteProtocolVersion < ANCESTORS_PROTOCOL_VERSION) ||
				((client->m_downloadToken != namer) && (client->m_maxSideHeightSeen < height)) || m_download.declined_ancestors(id, client->m_downloadToken)) {
				continue;
			}
			const uint32_t rank = client->serve_rank();
			if (!best || (rank < best_rank) ||
				((rank == best_rank) && ((client->m_downloadToken == namer) ||
					((best->m_downloadToken != namer) && (client->m_pendingBlockRequests.size() < best->m_pendingBlockRequests.size()))))) {
				best = client;
				best_rank = rank;
			}
		}
		if (best && best->send_block_ancestors_request(id, count)) {
			m_download.on_ancestors_sent(best->m_downloadToken, id, count, now);
		}
	}

	if (!m_download.has_room() || (m_download.waiting() == 0)) {
		return;
	}

	std::vector<P2PClient*> ready;
	std::vector<P2PDownload::Peer> peers;
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (client->ready_to_ask() && (client->m_pendingBlockRequests.size() < WALK_PENDING_BLOCK_REQUESTS)) {
			ready.push_back(client);
			peers.push_back(download_peer(client));
		}
	}
	if (ready.empty()) {
		return;
	}

	// Each share to a peer that has shown a side-chain height at least the share's (its namer holds it by its own
	// word) and has not answered it empty: the best served, then the least busy, then the lowest ping; or from the
	// node's own cache file where it is there. Shares no peer can take now wait at the front of the line.
	ReadLock cached_lock(m_cachedBlocksLock);
	std::vector<uint64_t> deferred;
	uint64_t key;
	const P2PDownload::Entry* e;
	while (m_download.has_room() && (deferred.size() < 64) && m_download.next_waiting(key, e)) {
		if (m_cachedBlocks) {
			auto it = m_cachedBlocks->find(e->id);
			if (it != m_cachedBlocks->end()) {
				LOGINFO(5, "using cached block for id = " << e->id);
				if (!ready.front()->handle_incoming_block_async(it->second, 0, true)) {
					LOGERR(5, "pump_downloads: handle_incoming_block_async failed");
				}
				m_download.on_delivered(key);
				continue;
			}
		}
		if (!m_download.has_credit(e->namer)) {
			deferred.push_back(key);
			break;
		}
		const uint64_t share_height = m_download.height_of(*e);
		const size_t i = m_download.pick(key, peers, true, 0, [&](size_t j) {
			const bool namer = (peers[j].token == e->namer);
			return (peers[j].pending < WALK_PENDING_BLOCK_REQUESTS) && (!e->namer_only || namer) &&
				(namer || (ready[j]->m_maxSideHeightSeen >= share_height)) && !ready[j]->has_pending_block_request(key);
		});
		if (i == SIZE_MAX) {
			deferred.push_back(key);
			bool room = false;
			for (const P2PDownload::Peer& p : peers) {
				room = room || (p.pending < WALK_PENDING_BLOCK_REQUESTS);
			}
			if (!room) {
				break;
			}
			continue;
		}
		P2PClient* target = ready[i];
		const hash share = e->id;
		if (!target->send_block_request(share, "download_parent_line")) {
			deferred.push_back(key);
			break;
		}
		m_download.on_sent(key, share, target->m_downloadToken, now);
		target->m_pendingBlockRequests.push_back(key);
		++peers[i].pending;
	}
	for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
		m_download.put_back(*it);
	}
}

} // namespace quorix

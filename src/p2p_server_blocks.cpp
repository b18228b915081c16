// Share exchange between peers: block requests and responses, notifications, broadcasts with their rate windows
// and main-chain height rules, the incoming share pipeline on libuv workers, and the sending of queued broadcasts.
#include "p2p_server.h"
#include "log.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "sha256.h"
#include "side_chain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

int64_t wall_nanoseconds()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t miner_data_height(SideChainHost* node)
{
	return node ? node->get_miner_data().height : 0;
}

// One share handed to a libuv worker, owned by the pipeline until its after-work step.
struct IncomingBlockJob
{
	uv_work_t req;
	PoolBlock block;
	P2PServer::P2PClient* client;
	P2PServer* server;
	SideChain* side_chain;
	uint32_t reset_counter;
	bool is_v6;
	raw_ip addr;
	std::vector<hash> missing_blocks;
	bool result;
	bool from_cache;
	// Came in a broadcast: the node did not ask for it.
	bool unasked;
	// Steady microsecond it was read (P2PClient::copy_may_earn).
	uint64_t read_at;
	// What it earns its sender (P2PEarning).
	P2PEarning::Credit credit;
};

const char* const INCOMING_JOB_NAME = "P2PServer::handle_incoming_block_async";
const char* const CACHED_JOB_NAME = "P2PServer::add_cached_blocks_to_side_chain";

// Peers sending junk blocks (block responses and broadcasts alike) get one line a second between them.
log::RateLimiter g_invalidBlockLog;

std::string ip_text(bool is_v6, const raw_ip& ip)
{
	char buf[64] = {};
	if (is_v6) {
		inet_ntop(AF_INET6, ip.data, buf, sizeof(buf));
	}
	else {
		inet_ntop(AF_INET, ip.data + 12, buf, sizeof(buf));
	}
	return buf;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Requests and responses

void P2PServer::P2PClient::record_block_id(const hash& id)
{
	m_recentBlockIds[m_recentBlockIdIndex % 8] = id;
	++m_recentBlockIdIndex;
}

bool P2PServer::P2PClient::has_recent_block_id(const hash& id) const
{
	for (const hash& h : m_recentBlockIds) {
		if (h == id) {
			return true;
		}
	}
	return false;
}

bool P2PServer::P2PClient::send_block_request(const hash& id, const char* tag)
{
	P2PServer* owner = server();
	const bool sent = owner->send(this, [this, &id, tag](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		LOGINFO(5, "[" << tag << "] sending BLOCK_REQUEST for id = " << id << " to " << log::Gray << static_cast<const char*>(m_addrString));
		if (buf_size < BLOCK_REQUEST_SIZE) {
			return 0;
		}
		buf[0] = static_cast<uint8_t>(MessageId::BLOCK_REQUEST);
		memcpy(buf + 1, id.h, HASH_SIZE);
		return BLOCK_REQUEST_SIZE;
	});
	if (sent) {
		++owner->m_blockRequestsSent;
	}
	return sent;
}

bool P2PServer::P2PClient::on_block_request(const uint8_t* buf)
{
	P2PServer* owner = server();
	SideChain& chain = owner->m_sideChain;

	m_lastBlockRequestAt = static_cast<uint64_t>(steady_seconds());

	hash id;
	memcpy(id.h, buf, HASH_SIZE);

	const uint64_t miner_height = miner_data_height(owner->m_node);

	std::vector<uint8_t> blob;
	std::vector<hash> notify;
	// What of it could still earn the peer, were it sent back (P2PGifts): the share, and the relatives announced.
	hash given;
	bool gives_block = false;
	std::vector<hash> given_relatives;
	{
		ReadLock lock(*chain.index_lock());

		const auto& blocks = chain.blocks_by_id();
		auto find = [&blocks](const hash& h) -> const PoolBlock* {
			auto it = blocks.find(h);
			return (it != blocks.end()) ? it->second : nullptr;
		};
		const PoolBlock* tip = chain.chain_tip();
		auto may_earn = [tip](const PoolBlock* b) { return tip && (b->m_sidechainHeight + P2PEarning::CHAIN_DEPTH >= tip->m_sidechainHeight); };

		const PoolBlock* block = nullptr;
		if (id.empty()) {
			block = chain.chain_tip();
			// A tip on an outdated Monero block is worth nothing to the peer.
			if (block && (block->m_mainchainHeight + 2 < miner_height)) {
				block = nullptr;
			}
		}
		else {
			block = find(id);
			if (!block) {
				LOGWARN(5, "got a request for block with id " << id << " but couldn't find it");
			}
			// A share this node found invalid is kept only so that it is not downloaded again: passed on, it would
			// get this node banned as its sender.
			else if (block->m_invalid) {
				LOGINFO(5, "got a request for block with id " << id << ", which is invalid: not serving it");
				block = nullptr;
			}
		}

		if (block) {
			blob = block->serialize_main_part();
			const std::vector<uint8_t> side = block->serialize_side_part();
			blob.insert(blob.end(), side.begin(), side.end());
			given = block->m_sidechainId;
			gives_block = may_earn(block);

			// Peers above 1.1 learn the relatives we hold, so they can ask for what they lack in one go. From 1.5 on
			// a peer asks for the parent line itself (BLOCK_ANCESTORS_REQUEST) when it lacks more than a share.
			if ((m_remoteProtocolVersion > 0x00010001) && (m_remoteProtocolVersion < ANCESTORS_PROTOCOL_VERSION)) {
				auto announce = [&](const PoolBlock* b) {
					notify.push_back(b->m_sidechainId);
					if (may_earn(b)) {
						given_relatives.push_back(b->m_sidechainId);
					}
				};
				const PoolBlock* parent = find(block->m_parent);
				if (parent) {
					announce(parent);
				}
				for (const hash& u : block->m_uncles) {
					if (const PoolBlock* uncle = find(u)) {
						announce(uncle);
					}
				}
				if (parent) {
					const PoolBlock* grandparent = find(parent->m_parent);
					if (grandparent) {
						announce(grandparent);
					}
				}
			}
		}
	}

	bool announced = false;
	const bool sent = send_answer(5 + blob.size() + BLOCK_REQUEST_SIZE * notify.size(), [this, &blob, &notify, &announced](uint8_t* out, uint64_t out_size) -> uint64_t {
		const char* addr = m_addrString;
		LOGINFO(5, "sending BLOCK_RESPONSE to " << log::Gray << addr);

		const uint64_t response_size = blob.size() + 5;
		if (out_size < response_size) {
			return 0;
		}

		uint8_t* p = out;
		if (out_size >= BLOCK_REQUEST_SIZE * notify.size() + response_size) {
			announced = true;
			for (const hash& h : notify) {
				LOGINFO(6, "sending BLOCK_NOTIFY for " << h << " to " << log::Gray << addr);
				*(p++) = static_cast<uint8_t>(MessageId::BLOCK_NOTIFY);
				memcpy(p, h.h, HASH_SIZE);
				p += HASH_SIZE;
			}
		}

		*(p++) = static_cast<uint8_t>(MessageId::BLOCK_RESPONSE);
		const uint32_t n = static_cast<uint32_t>(blob.size());
		memcpy(p, &n, sizeof(n));
		p += sizeof(n);
		if (n) {
			memcpy(p, blob.data(), n);
			p += n;
		}
		return static_cast<uint64_t>(p - out);
	});

	// Asked for, it earns the peer nothing; sent back unasked, it would be an echo.
	if (sent) {
		const uint64_t now_us = static_cast<uint64_t>(steady_microseconds());
		if (gives_block) {
			note_gift(given, now_us);
		}
		if (announced) {
			for (const hash& h : given_relatives) {
				note_gift(h, now_us);
			}
		}
	}
	return sent;
}

bool P2PServer::P2PClient::on_block_response(const uint8_t* buf, uint32_t size, uint64_t request_key)
{
	P2PServer* owner = server();
	SideChain& chain = owner->m_sideChain;
	const char* addr = m_addrString;

	const uint64_t now_us = static_cast<uint64_t>(steady_microseconds());
	const uint64_t now = now_us / 1000000;

	if (size == 0) {
		LOGINFO(5, "peer " << log::Gray << addr << log::NoColor << " sent an empty block response");
		if ((request_key == 0) && (now >= m_nextPeerListRequestAt)) {
			owner->send_peer_list_request(this, now);
		}
		return true;
	}

	std::lock_guard<std::mutex> lock(owner->m_parseLock);

	const uint32_t err = owner->deserialize_block(buf, size, false, false, now_us);
	if (err) {
		LOGWARN_LIMITED(g_invalidBlockLog, 3, "peer " << addr << " sent an invalid block, error " << err);
		return false;
	}

	PoolBlock& block = *owner->m_block;

	if (request_key) {
		if (block_request_key(block.m_sidechainId) != request_key) {
			LOGWARN(3, "peer " << addr << " sent a wrong block: expected " << log::HexBuf{ reinterpret_cast<const uint8_t*>(&request_key), sizeof(request_key) } <<
				", got " << block.m_sidechainId);
			return false;
		}
		// The share is what it is (its id is the hash of its content): a parent a run named for it, or a height its
		// neighbours on the line give it, that does not fit is a lie of whoever said it. A height that does not fit its
		// parent is the lie of the share itself, not of this peer: asked for it, it may hold it unchecked (its parent
		// missing there) as an honest node does.
		const P2PDownload::Arrival arrival = owner->m_download.check_arrival(request_key, block.m_sidechainHeight, block.m_parent, now_us / 1000,
			[owner](const hash& id, uint64_t& height) { return owner->held_height(id, height); });
		bool drop = false;
		auto punish = [&](uint64_t liar, const char* why) {
			if (liar == m_downloadToken) {
				drop = true;
			}
			else {
				owner->punish_peer(liar, why);
			}
		};
		if (arrival.false_namer) {
			LOGWARN(3, "block " << block.m_sidechainId << " (height = " << block.m_sidechainHeight << ") is not where its namer put it on the parent line");
			punish(arrival.false_namer, "named a parent line its shares contradict");
		}
		if (!arrival.height_liars.empty()) {
			LOGWARN(3, "block " << block.m_sidechainId << " (height = " << block.m_sidechainHeight << ") shows that a share above it on the parent line lied about its height");
		}
		for (uint64_t liar : arrival.height_liars) {
			punish(liar, "sent unasked or as its tip a share whose height is not its parent's + 1");
		}
		if (drop) {
			// Its sender is banned for its own word: the share, if it was sound, is asked of another peer.
			owner->m_download.on_delivered(request_key);
			return false;
		}
		if (arrival.share_lied) {
			LOGWARN(3, "peer " << addr << " sent block " << block.m_sidechainId << " (height = " << block.m_sidechainHeight <<
				"), whose height is not its parent's + 1: dropped, and asked for no more; it was asked for, so the peer is not blamed");
			return true;
		}
	}
	else {
		// Its own tip, which an honest node has verified: it vouches for it as for a broadcast.
		if (owner->vouched_share_lies(this, block, "as its tip")) {
			return false;
		}
		owner->m_download.on_tip_answer(m_downloadToken, block_request_key(block.m_sidechainId));
		const uint64_t miner_height = miner_data_height(owner->m_node);
		if (block.m_mainchainHeight + 2 < miner_height) {
			LOGWARN(4, "peer " << addr << " is mining on top of a stale block (mainchain height " << block.m_mainchainHeight <<
				", expected >= " << miner_height << ')');
			return false;
		}
		m_maxSideHeightSeen = std::max(m_maxSideHeightSeen, block.m_sidechainHeight);
		record_block_id(block.m_sidechainId);
		if (now >= m_nextPeerListRequestAt) {
			owner->send_peer_list_request(this, now);
		}
	}

	// While catching up the pre-calculation still runs: old shares must not be refused for their age then.
	const uint64_t window = chain.precalc_finished() ? (4 * chain.pplns_window() * chain.block_time()) : 0;
	const bool queued = handle_incoming_block_async(&block, window);
	// Not handed to a worker (outside the window, seen before): the request is done with.
	owner->m_download.on_delivered(block_request_key(block.m_sidechainId));
	return queued;
}

void P2PServer::P2PClient::on_block_notify(const uint8_t* buf)
{
	P2PServer* owner = server();

	hash id;
	memcpy(id.h, buf, HASH_SIZE);
	const uint64_t read_at = static_cast<uint64_t>(steady_microseconds());

	record_block_id(id);
	m_lastBlockBroadcastAt = read_at / 1000000;

	{
		SideChain& chain = owner->m_sideChain;
		bool held = false;
		P2PEarning::Credit credit = P2PEarning::Credit::None;
		{
			ReadLock lock(*chain.index_lock());
			auto it = chain.blocks_by_id().find(id);
			if (it != chain.blocks_by_id().end()) {
				held = true;
				m_maxSideHeightSeen = std::max(m_maxSideHeightSeen, it->second->m_sidechainHeight);
				credit = P2PEarning::judge(it->second, chain.chain_tip(), false);
			}
		}
		if (held) {
			// A relay announces the shares that a peer sent it before it could pass them on: it holds the chain as
			// much as that peer. Not when it is this node's own share, or one the node gave it: every relay
			// announces back what it got from here.
			if ((credit != P2PEarning::Credit::None) && copy_may_earn(id, read_at)) {
				on_chain_share(false);
			}
			return;
		}
	}

	LOGINFO(6, "Received an unknown block " << id << " in BLOCK_NOTIFY");

	if (m_pendingBlockRequests.size() > 24) {
		LOGINFO(5, "Too many pending block requests, ignoring it");
		return;
	}

	// Asked for once: not again while a request is on its way (to any peer) or the share is being checked.
	const uint64_t key = block_request_key(id);
	const uint64_t now_ms = static_cast<uint64_t>(steady_microseconds()) / 1000;
	if (!owner->m_download.can_request(key, now_ms)) {
		LOGINFO(6, "BLOCK_REQUEST for id = " << id << " was already sent");
		return;
	}
	if (has_pending_block_request(key)) {
		LOGINFO(6, "BLOCK_REQUEST for id = " << id << " was already sent to this peer");
		return;
	}

	if (!send_block_request(id, "on_block_notify")) {
		return;
	}

	// The peer named it: an empty answer counts against it.
	owner->m_download.on_sent(key, id, m_downloadToken, now_ms, m_downloadToken);
	m_pendingBlockRequests.push_back(key);
}

// ---------------------------------------------------------------------------------------------------------------------
// Broadcasts

hash P2PServer::broadcast_source_key(const P2PClient* client)
{
	uint8_t key[1 + sizeof(client->m_addrString)];
	size_t n = 0;

	if (client->m_addressKind == 2) {
		// Every connection to one host name through the proxy is one source.
		const char* text = client->m_addrString;
		const char* colon = strchr(text, ':');
		const size_t len = colon ? static_cast<size_t>(colon - text) : strnlen(text, sizeof(client->m_addrString));
		key[n++] = 0;
		memcpy(key + n, text, len);
		n += len;
	}
	else if (client->is_localhost()) {
		// Hidden-service peers all arrive from localhost: only their peer ids tell them apart.
		key[n++] = 1;
		memcpy(key + n, &client->m_remotePeerId, sizeof(client->m_remotePeerId));
		n += sizeof(client->m_remotePeerId);
	}
	else {
		// An IPv6 peer owns its whole /64, so the prefix is the source.
		key[n++] = 2;
		const size_t len = client->m_addr.is_ipv4_mapped() ? 16 : 8;
		memcpy(key + n, client->m_addr.data, len);
		n += len;
	}

	hash digest;
	sha256(key, n, digest);
	return digest;
}

bool P2PServer::check_broadcast_rate(const hash& source, uint64_t now, uint32_t& count, double& seconds)
{
	auto it = m_sourceRates.find(source);
	if (it == m_sourceRates.end()) {
		it = m_sourceRates.emplace(source, SourceRate{}).first;
		it->second.key = source;
	}
	SourceRate& r = it->second;

	// A tenth of a block time, six block times and sixty block times.
	const uint64_t t = m_sideChain.block_time() * 1000000 / 10;
	const uint64_t durations[3] = { t, t * 60, t * 600 };
	const uint32_t limits[3] = { 10, 60, 180 };

	for (int i = 0; i < 3; ++i) {
		if (r.start[i] + durations[i] <= now) {
			r.start[i] = now;
			r.count[i] = 1;
			continue;
		}
		if (++r.count[i] > limits[i]) {
			count = r.count[i];
			seconds = static_cast<double>(now - r.start[i]) / 1e6;
			return false;
		}
	}
	return true;
}

P2PServer::BroadcastHeight P2PServer::check_broadcast_height(const P2PClient* client, const PoolBlock& block, const MinerData& miner_data, int64_t now_ns) const
{
	if (block.m_prevId == miner_data.prev_id) {
		return BroadcastHeight::Accept;
	}

	const char* addr = client->m_addrString;
	const uint64_t h = block.m_mainchainHeight;
	const uint64_t H = miner_data.height;

	if (h < H) {
		if (H - h > 4) {
			LOGWARN(4, "peer " << addr << " broadcasted an unreasonably stale block (mainchain height " << h << ", expected >= " << H << ')');
			return BroadcastHeight::Ban;
		}
		// Right after a new Monero block, shares on the one before it are still in flight.
		const int64_t age = now_ns - static_cast<int64_t>(miner_data.time_received);
		if ((H - h == 1) && (age < 10001000000LL)) {
			return BroadcastHeight::Accept;
		}
		LOGWARN(5, "peer " << addr << " broadcasted a stale block (" << (age / 1000000) << " ms late, mainchain height " << h <<
			", expected >= " << H << "), ignoring it");
		return BroadcastHeight::Ignore;
	}

	if (h >= H + 2) {
		LOGWARN(3, "peer " << addr << " is ahead on mainchain (height " << h << ", your height " << H << "). Is your monerod stuck or lagging?");
	}
	else if (h == H) {
		LOGINFO(4, "peer " << log::Gray << addr << log::NoColor << " is mining on an alternative mainchain tip (height " << h << ')');
	}
	return BroadcastHeight::Accept;
}

bool P2PServer::P2PClient::on_block_broadcast(const uint8_t* buf, uint32_t size, bool compact)
{
	P2PServer* owner = server();
	const char* addr = m_addrString;

	if (size == 0) {
		LOGWARN(3, "peer " << addr << " broadcasted an empty block");
		return false;
	}

	const uint64_t now_us = static_cast<uint64_t>(steady_microseconds());

	// Before the parse: a flooding peer costs one hash and one lookup per message.
	uint32_t count = 0;
	double seconds = 0.0;
	if (!owner->check_broadcast_rate(broadcast_source_key(this), now_us, count, seconds)) {
		LOGWARN(4, "peer " << addr << " broadcasted " << count << " blocks in " << seconds << " seconds");
		return false;
	}

	std::lock_guard<std::mutex> lock(owner->m_parseLock);

	const uint32_t err = owner->deserialize_block(buf, size, compact, true, now_us);
	if (err) {
		LOGWARN_LIMITED(g_invalidBlockLog, 3, "peer " << addr << " sent an invalid block, error " << err);
		return false;
	}

	PoolBlock& block = *owner->m_block;

	m_maxSideHeightSeen = std::max(m_maxSideHeightSeen, block.m_sidechainHeight);
	record_block_id(block.m_sidechainId);

	if (owner->m_node) {
		const MinerData miner_data = owner->m_node->get_miner_data();
		switch (owner->check_broadcast_height(this, block, miner_data, wall_nanoseconds())) {
		case BroadcastHeight::Ban:
			return false;
		case BroadcastHeight::Ignore:
			return true;
		case BroadcastHeight::Accept:
			break;
		}
	}

	// Relayed unasked: an honest sender verified it, so a height known false is its own lie.
	if (owner->vouched_share_lies(this, block, "unasked")) {
		return false;
	}

	block.m_wantBroadcast = true;
	m_lastBlockBroadcastAt = now_us / 1000000;

	return handle_incoming_block_async(&block, 1800, false, true);
}

// ---------------------------------------------------------------------------------------------------------------------
// Incoming share pipeline

bool P2PServer::P2PClient::handle_incoming_block_async(const PoolBlock* block, uint64_t max_time_delta, bool from_cache, bool unasked)
{
	P2PServer* owner = server();
	SideChain& chain = owner->m_sideChain;
	const hash& id = block->m_sidechainId;

	if (max_time_delta && !chain.block_by_id(id)) {
		const int64_t now = wall_seconds();
		const int64_t ts = static_cast<int64_t>(block->m_timestamp);
		const uint64_t diff = (now >= ts) ? static_cast<uint64_t>(now - ts) : static_cast<uint64_t>(ts - now);
		const bool outside = diff > max_time_delta;

		if ((id != owner->m_timestampIds[0]) && (id != owner->m_timestampIds[1])) {
			owner->m_timestampIds[1] = owner->m_timestampIds[0];
			owner->m_timestampIds[0] = id;

			if (outside) {
				owner->m_timestampRejects = (owner->m_timestampRejects << 1) | 1;

				if ((log::GLOBAL_LOG_LEVEL.load() == 0) || (now < owner->m_lastTimestampWarning + 60)) {
					return true;
				}
				owner->m_lastTimestampWarning = now;

				LOGWARN(4, "peer " << static_cast<const char*>(m_addrString) << " sent a block " << id << " (mined by " << block->m_minerWallet <<
					") with an invalid timestamp " << block->m_timestamp << " (" << diff << " seconds " << ((ts > now) ? "ahead" : "behind") << ')');

				const int rejected = __builtin_popcountll(owner->m_timestampRejects);
				if (rejected > 60) {
					LOGWARN(1, "Your system clock might be invalid, or someone might be broadcasting invalid blocks: " << rejected <<
						" of 64 last blocks were rejected due to high timestamp diff");
				}
				return true;
			}
			owner->m_timestampRejects <<= 1;
		}
		else if (outside) {
			return true;
		}
	}

	// A copy counts as read when its message was, before any queue: the node's own copy sent meanwhile does not make
	// it an echo. A share without that time (handed over in the node itself) counts as read now.
	const uint64_t read_at = block->m_receivedTime ? block->m_receivedTime : static_cast<uint64_t>(steady_microseconds());

	if (chain.register_incoming(*block)) {
		LOGINFO(6, "block " << id << " (nonce " << block->m_nonce << ", extra_nonce " << block->m_extraNonce << ") was received before, skipping it");
		// A relay that brings a share a moment after another brings the chain as much as the first; an echo of what
		// this node gave the peer, or of its own share, brings nothing (nor is it kept to be credited later).
		if (unasked && !from_cache && copy_may_earn(id, read_at)) {
			owner->credit_copy(this, *block);
		}
		return true;
	}

	IncomingBlockJob* job = new IncomingBlockJob{};
	job->req.data = job;
	job->block = *block;
	job->client = this;
	job->server = owner;
	job->side_chain = &chain;
	job->reset_counter = m_resetCounter.load();
	job->is_v6 = (m_addressKind == 1);
	job->addr = m_addr;
	job->result = true;
	job->from_cache = from_cache;
	job->unasked = unasked && !from_cache;
	job->read_at = read_at;

	const int err = uv_queue_work(&owner->m_loop, &job->req,
		[](uv_work_t* req) {
			IncomingBlockJob* job = static_cast<IncomingBlockJob*>(req->data);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start(INCOMING_JOB_NAME);
			}

			const bool banned = !job->from_cache && job->server->is_banned(job->is_v6, job->addr);
			if (job->from_cache || (!banned && (job->client->m_resetCounter.load() == job->reset_counter))) {
				// Only a share the node did not ask for earns anything: what it asked for (a catch-up, a walk, a
				// missing relative) anyone can serve from the honest chain. Such a share, verified near the tip, is
				// the pool's chain brought; it is fresh work only when the chain did not hold it before and it is at
				// the tip once added (one refused for its difficulty or left unchecked for want of a PoW hash is
				// neither).
				const hash& id = job->block.m_sidechainId;
				SideChain& chain = *job->side_chain;
				const bool known = chain.block_by_id(id) != nullptr;
				job->result = chain.add_external_block(job->block, job->missing_blocks);
				if (job->result && job->unasked) {
					ReadLock lock(*chain.index_lock());
					auto it = chain.blocks_by_id().find(id);
					const PoolBlock* b = (it != chain.blocks_by_id().end()) ? it->second : nullptr;
					// The same share, not another with its side-chain id: nonces are outside the id.
					if (b && ((b->m_nonce != job->block.m_nonce) || (b->m_extraNonce != job->block.m_extraNonce))) {
						b = nullptr;
					}
					job->credit = P2PEarning::judge(b, chain.chain_tip(), !known);
				}
				return;
			}

			LOGWARN(4, "block " << job->block.m_sidechainId << " (height = " << job->block.m_sidechainHeight << ") from " <<
				ip_text(job->is_v6, job->addr) << " was not processed because the peer is " << (banned ? "banned" : "gone"));
			// Another peer's copy of the share must get through.
			job->side_chain->unregister_incoming(job->block);
		},
		[](uv_work_t* req, int /*status*/) {
			IncomingBlockJob* job = static_cast<IncomingBlockJob*>(req->data);
			// Judged on the loop thread, which keeps what the node gave each peer. The node's copy sent while this
			// one was checked was given after it was read: that does not make it an echo.
			if ((job->credit != P2PEarning::Credit::None) && !job->client->copy_may_earn(job->block.m_sidechainId, job->read_at)) {
				job->credit = P2PEarning::Credit::None;
			}
			job->client->post_handle_incoming_block(job->server, job->block, job->reset_counter, job->is_v6, job->addr, job->missing_blocks, job->result, job->from_cache,
				job->credit);
			delete job;
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop(INCOMING_JOB_NAME);
			}
		});

	if (err) {
		LOGERR(1, "handle_incoming_block_async: uv_queue_work failed, error " << uv_err_name(err));
		chain.unregister_incoming(*block);
		delete job;
		return false;
	}

	// Not asked for again until the worker is done with it.
	owner->m_download.on_processing(block_request_key(id), id);
	return true;
}

void P2PServer::P2PClient::post_handle_incoming_block(P2PServer* owner, const PoolBlock& block, uint32_t reset_counter, bool is_v6,
	const raw_ip& addr, const std::vector<hash>& missing_blocks, bool result, bool from_cache, P2PEarning::Credit credit)
{
	const bool same = (reset_counter == m_resetCounter.load());

	// Entered or refused: from here on a request for it is a request for a share the node holds or refused.
	owner->m_download.on_done(block_request_key(block.m_sidechainId));
	// Copies that peers brought while this one was checked earn what a copy of a held share earns.
	owner->credit_pending_copies(block.m_sidechainId, result);

	if (!result && from_cache) {
		LOGWARN(4, "cached block " << block.m_sidechainId << " (height = " << block.m_sidechainHeight << ") is invalid or outdated, dropped");
		return;
	}

	if (!result) {
		if (same && !m_isClosing && m_owner) {
			close();
		}
		// Forgotten before banned and banned before said: whoever sees the line or the ban sees the whole of it.
		// The line says what happened: loopback is never banned.
		owner->remove_peer_from_list(addr);
		const std::string who = same ? ("peer " + std::string(m_addrString)) : ip_text(is_v6, addr);
		if (owner->ban(is_v6, addr, BAN_SECONDS)) {
			LOGWARN(3, who << " sent an invalid share, banned for " << BAN_SECONDS << " seconds");
		}
		else {
			LOGWARN(3, who << " sent an invalid share, closed (not banned: this machine's loopback never is)");
		}
		return;
	}

	if (same && !from_cache && (credit != P2PEarning::Credit::None)) {
		on_chain_share(credit == P2PEarning::Credit::Fresh);
	}

	if (!missing_blocks.empty() && (missing_blocks.front() == block.m_parent)) {
		owner->start_walk(block, (same && !from_cache) ? m_downloadToken : 0);
	}

	if (!same || missing_blocks.empty()) {
		owner->pump_downloads();
		return;
	}

	// Asked of the sender, or of the fastest peer while catching up, but only of one whose record of serving this
	// node's requests ranks it at least as well as the sender's: the fastest of a crowd that serves nothing is no
	// better (P2PDownload::serve_rank). A relative that a better ranked peer could serve, or that the target answered
	// empty, waits at the front of the line for the best peer the walk's pick finds.
	P2PClient* target = this;
	P2PClient* fastest = owner->m_lowestPingPeer;
	if (!owner->m_sideChain.precalc_finished() && fastest && (fastest != this) && (fastest->m_maxSideHeightSeen >= block.m_sidechainHeight) &&
		(fastest->serve_rank() <= serve_rank())) {
		LOGINFO(5, "peer " << log::Gray << static_cast<const char*>(fastest->m_addrString) << log::NoColor << " is faster, sending BLOCK_REQUEST to it instead");
		target = fastest;
	}
	const uint64_t want_height = (block.m_sidechainHeight > 3) ? (block.m_sidechainHeight - 3) : 0;
	bool better_peer = false;
	const uint32_t target_rank = target->serve_rank();
	for (Client* c = owner->m_connectedClients->m_next; (target_rank > 0) && !better_peer && (c != owner->m_connectedClients); c = c->m_next) {
		const P2PClient* client = static_cast<const P2PClient*>(c);
		better_peer = client->ready_to_ask() && (client->m_pendingBlockRequests.size() < WALK_PENDING_BLOCK_REQUESTS) &&
			(client->m_maxSideHeightSeen >= want_height) && (client->serve_rank() < target_rank);
	}

	// Missing when the worker looked: some may have come since (their own workers finished first). Looked up before
	// the cached-block lock is taken: the side chain's pruning holds its own lock while it takes that one.
	std::vector<hash> still_missing;
	for (const hash& id : missing_blocks) {
		if (!owner->m_sideChain.block_by_id(id)) {
			still_missing.push_back(id);
		}
	}
	// Relatives more than two windows below the tip with less work than it are not worth a request: the pipeline
	// drops such a share as one that can matter no more, so it would only be asked for again. (A relative is lower
	// and has less cumulative difficulty than the share that names it.)
	{
		SideChain& chain = owner->m_sideChain;
		ReadLock lock(*chain.index_lock());
		const PoolBlock* tip = chain.chain_tip();
		if (tip && (block.m_sidechainHeight + chain.pplns_window() * 2 <= tip->m_sidechainHeight) &&
			(block.m_cumulativeDifficulty < tip->m_cumulativeDifficulty)) {
			still_missing.clear();
		}
	}

	{
		ReadLock lock(owner->m_cachedBlocksLock);

		for (const hash& id : still_missing) {
			if (owner->m_cachedBlocks) {
				auto it = owner->m_cachedBlocks->find(id);
				if (it != owner->m_cachedBlocks->end()) {
					LOGINFO(5, "using cached block for id = " << id);
					if (!target->handle_incoming_block_async(it->second, 0, true)) {
						LOGERR(5, "post_handle_incoming_block: handle_incoming_block_async failed");
					}
					continue;
				}
			}

			// The target has its fill of requests, answered it empty, or a better ranked peer is there: it waits at the
			// front of the line for the first peer with room (the periodic download would find it only at its next tick).
			const uint64_t key = block_request_key(id);
			if ((target->m_pendingBlockRequests.size() > 24) || better_peer || owner->m_download.declined(key, target->m_downloadToken)) {
				owner->m_download.want(id, want_height);
				continue;
			}

			const uint64_t now_ms = static_cast<uint64_t>(steady_microseconds()) / 1000;
			if (!owner->m_download.can_request(key, now_ms) || target->has_pending_block_request(key)) {
				continue;
			}

			if (!target->send_block_request(id, "post_handle_incoming_block")) {
				break;
			}

			owner->m_download.on_sent(key, id, target->m_downloadToken, now_ms);
			target->m_pendingBlockRequests.push_back(key);
		}
	}

	owner->pump_downloads();
}

void P2PServer::credit_copy(P2PClient* client, const PoolBlock& block)
{
	P2PEarning::Credit credit = P2PEarning::Credit::None;
	bool held = false;
	{
		ReadLock lock(*m_sideChain.index_lock());
		auto it = m_sideChain.blocks_by_id().find(block.m_sidechainId);
		if (it != m_sideChain.blocks_by_id().end()) {
			held = true;
			// The same share, not another with its side-chain id: nonces are outside the id.
			const PoolBlock* b = it->second;
			if ((b->m_nonce == block.m_nonce) && (b->m_extraNonce == block.m_extraNonce)) {
				credit = P2PEarning::judge(b, m_sideChain.chain_tip(), false);
			}
		}
	}
	if (credit != P2PEarning::Credit::None) {
		client->on_chain_share(false);
	}
	else if (!held) {
		m_earning.note_pending(block.m_sidechainId, client->m_downloadToken, static_cast<uint64_t>(steady_seconds()));
	}
}

void P2PServer::credit_pending_copies(const hash& id, bool passed)
{
	std::vector<uint64_t> tokens;
	m_earning.take_pending(id, static_cast<uint64_t>(steady_seconds()), tokens);
	if (!passed || tokens.empty()) {
		return;
	}
	P2PEarning::Credit credit;
	{
		ReadLock lock(*m_sideChain.index_lock());
		auto it = m_sideChain.blocks_by_id().find(id);
		credit = P2PEarning::judge((it != m_sideChain.blocks_by_id().end()) ? it->second : nullptr, m_sideChain.chain_tip(), false);
	}
	if (credit == P2PEarning::Credit::None) {
		return;
	}
	for (uint64_t token : tokens) {
		if (P2PClient* client = find_download_peer(token)) {
			client->on_chain_share(false);
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Sending queued broadcasts

void P2PServer::on_broadcast_async(uv_async_t* async)
{
	static_cast<P2PServer*>(async->data)->on_broadcast();
}

P2PServer::BroadcastForm P2PServer::choose_broadcast_form(uint32_t v, bool peer_has_block, bool peer_has_parent, bool peer_has_uncles,
	size_t full_size, size_t pruned_size, size_t compact_size, size_t compact_unpruned_size)
{
	// The peer sent or announced this share itself: its id is all it needs.
	if ((v > 0x00010001) && peer_has_block) {
		return BroadcastForm::Notify;
	}
	if (!peer_has_parent) {
		return BroadcastForm::Full;
	}
	if (!peer_has_uncles) {
		return ((v > 0x00010000) && compact_unpruned_size && (compact_unpruned_size < full_size)) ? BroadcastForm::CompactUnpruned : BroadcastForm::Full;
	}
	if (v <= 0x00010000) {
		return BroadcastForm::Pruned;
	}
	if (compact_size && (compact_size < pruned_size)) {
		return (compact_unpruned_size && (compact_unpruned_size < compact_size)) ? BroadcastForm::CompactUnpruned : BroadcastForm::Compact;
	}
	if (compact_unpruned_size && (compact_unpruned_size < pruned_size)) {
		return BroadcastForm::CompactUnpruned;
	}
	return BroadcastForm::Pruned;
}

P2PServer::BroadcastForm P2PServer::choose_broadcast_form(const P2PClient* client, const Broadcast& b)
{
	const bool has_block = client->has_recent_block_id(b.id);
	const bool has_parent = client->has_recent_block_id(b.parent);
	bool has_uncles = has_parent;
	for (size_t i = 0; has_uncles && (i < b.uncles.size()); ++i) {
		has_uncles = client->has_recent_block_id(b.uncles[i]);
	}
	return choose_broadcast_form(client->m_remoteProtocolVersion, has_block, has_parent, has_uncles, b.blob.size(), b.pruned_blob.size(),
		b.compact_blob.size(), b.compact_unpruned_blob.size());
}

void P2PServer::on_broadcast()
{
	const std::vector<std::shared_ptr<Broadcast>> list = take_broadcasts();
	if (list.empty()) {
		return;
	}

	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		P2PClient* client = static_cast<P2PClient*>(c);
		if (!client->m_handshakeDone || client->m_handshakeFailed || (client->m_remoteListenPort < 0)) {
			continue;
		}
		// Taken before the peer's sends: a copy it sends back from then on, past its crossing window, is an echo.
		const uint64_t given_at = static_cast<uint64_t>(steady_microseconds());

		for (const std::shared_ptr<Broadcast>& b : list) {
			const bool sent = send(client, [client, &b](uint8_t* buf, uint64_t buf_size) -> uint64_t {
				const char* addr = client->m_addrString;
				const BroadcastForm form = choose_broadcast_form(client, *b);

				if (form == BroadcastForm::Notify) {
					LOGINFO(6, "sending BLOCK_NOTIFY to " << log::Gray << addr);
					if (buf_size <= HASH_SIZE) {
						return 0;
					}
					buf[0] = static_cast<uint8_t>(MessageId::BLOCK_NOTIFY);
					memcpy(buf + 1, b->id.h, HASH_SIZE);
					return BLOCK_REQUEST_SIZE;
				}

				const std::vector<uint8_t>* blob = &b->blob;
				const char* label = "(full)            ";
				switch (form) {
				case BroadcastForm::Pruned:
					blob = &b->pruned_blob;
					label = "(pruned)          ";
					break;
				case BroadcastForm::Compact:
					blob = &b->compact_blob;
					label = "(compact)         ";
					break;
				case BroadcastForm::CompactUnpruned:
					blob = &b->compact_unpruned_blob;
					label = "(compact unpruned)";
					break;
				default:
					break;
				}
				const bool is_compact = (form == BroadcastForm::Compact) || (form == BroadcastForm::CompactUnpruned);

				if (form == BroadcastForm::Full) {
					LOGINFO(5, "sending BLOCK_BROADCAST " << label << " to " << log::Gray << addr);
				}
				else {
					LOGINFO(6, "sending BLOCK_BROADCAST " << label << " to " << log::Gray << addr);
				}

				const uint32_t n = static_cast<uint32_t>(blob->size());
				if (buf_size < static_cast<uint64_t>(n) + 5) {
					return 0;
				}
				buf[0] = static_cast<uint8_t>(is_compact ? MessageId::BLOCK_BROADCAST_COMPACT : MessageId::BLOCK_BROADCAST);
				memcpy(buf + 1, &n, sizeof(n));
				memcpy(buf + 5, blob->data(), n);
				return static_cast<uint64_t>(n) + 5;
			});

			if (!sent) {
				LOGWARN(5, "failed to broadcast a block to " << static_cast<const char*>(client->m_addrString) << ", disconnecting");
				client->close();
				break;
			}
			// A new share, in whatever form it went (the id alone included): the peer has it from here now.
			client->note_gift(b->id, given_at);
		}
	}

	const uint64_t now = static_cast<uint64_t>(steady_microseconds());
	for (const std::shared_ptr<Broadcast>& b : list) {
		if (b->received_time && (now >= b->received_time)) {
			LOGINFO(5, "Block " << b->id << " took " << (static_cast<double>(now - b->received_time) / 1e3) << " ms to process and relay to other peers");
		}
	}
}


// ---------------------------------------------------------------------------------------------------------------------
// Cached shares into the side chain at start

bool P2PServer::add_cached_blocks_to_side_chain()
{
	if (m_cachedBlocksQueued) {
		return false;
	}
	m_cachedBlocksQueued = true;

	// Worker step: copies the cached shares out (the first pruning frees the map, from this very thread), then
	// adds them lowest first, so that each share's parent and uncles are in the chain before it.
	auto work = [](P2PServer* server) {
		std::vector<PoolBlock> blocks;
		{
			ReadLock lock(server->m_cachedBlocksLock);
			if (!server->m_cachedBlocks) {
				return;
			}
			blocks.reserve(server->m_cachedBlocks->size());
			for (const auto& it : *server->m_cachedBlocks) {
				blocks.push_back(*it.second);
			}
		}
		std::sort(blocks.begin(), blocks.end(), [](const PoolBlock& a, const PoolBlock& b) {
			return (a.m_sidechainHeight != b.m_sidechainHeight) ? (a.m_sidechainHeight < b.m_sidechainHeight) : (a.m_sidechainId < b.m_sidechainId);
		});

		// A share whose seed has no RandomX cache yet would be ignored: let a running seed change finish first.
		if (server->m_node && server->m_node->hasher()) {
			server->m_node->hasher()->sync_wait();
		}

		SideChain& chain = server->m_sideChain;
		size_t added = 0;
		std::vector<hash> missing;
		for (PoolBlock& block : blocks) {
			if (server->m_shutdownStarted.load()) {
				return;
			}
			if (chain.block_by_id(block.m_sidechainId) || chain.register_incoming(block)) {
				continue;
			}
			// Each of them becomes the tip in turn, and a tip is passed on to peers: these are old news there,
			// and a peer bans a node that broadcasts shares of a long-gone Monero height.
			block.m_broadcasted = true;
			if (!chain.add_external_block(block, missing)) {
				LOGWARN(4, "cached block " << block.m_sidechainId << " (height = " << block.m_sidechainHeight << ") is invalid or outdated, dropped");
				continue;
			}
			if (chain.block_by_id(block.m_sidechainId)) {
				++added;
			}
		}

		uint64_t height = 0;
		{
			ReadLock lock(*chain.index_lock());
			if (const PoolBlock* tip = chain.chain_tip()) {
				height = tip->m_sidechainHeight;
			}
		}
		LOGINFO(1, "added " << added << " of " << blocks.size() << " cached blocks to the side chain, chain tip height " << height);
	};

	// Without a loop thread nobody would run the after-work step: add them in place.
	if (!m_loopThreadCreated.load()) {
		work(this);
		m_cachedBlocksAdded = true;
		return true;
	}

	struct Job
	{
		uv_work_t req;
		P2PServer* server;
		void (*work)(P2PServer*);
	};
	Job* job = new Job{};
	job->req.data = job;
	job->server = this;
	job->work = work;

	const int err = uv_queue_work(&m_loop, &job->req,
		[](uv_work_t* req) {
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start(CACHED_JOB_NAME);
			}
			Job* job = static_cast<Job*>(req->data);
			job->work(job->server);
		},
		[](uv_work_t* req, int /*status*/) {
			Job* job = static_cast<Job*>(req->data);
			job->server->m_cachedBlocksAdded = true;
			delete job;
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop(CACHED_JOB_NAME);
			}
		});
	if (err) {
		LOGERR(1, "add_cached_blocks_to_side_chain: uv_queue_work failed, error " << uv_err_name(err));
		delete job;
		return false;
	}
	return true;
}

} // namespace quorix

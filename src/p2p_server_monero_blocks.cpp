// Monero block relay: complete Monero blocks from peers are checked (90 % of the difficulty, one at a time on a
// libuv worker), submitted to the daemon and passed on; blocks the daemon publishes are passed on unchecked.
#include "json_parsers.h"
#include "json_rpc_request.h"
#include "merkle.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "sha256.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>
#include <uv.h>

#include <cstring>

namespace quorix {

// Two paths end in broadcast_monero_block. A peer's message is parsed, remembered by hash and
// queued as a job; queue_monero_check hashes it on a worker, and on_monero_check_done relays and
// submits it or bans the sender, then starts the next job. Blobs handed to broadcast_monero_blocks
// instead wait in m_moneroBlobs until the loop's async callback relays them. In both
// m_moneroChecks and m_moneroSubmitQueue the front element is the one in progress, so whoever
// pushes the first element starts the work. The seen map has its own mutex because worker and loop
// both change it.
static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

// Passed to both start and stop of the job tracker, so the two calls name the same job.
constexpr const char* CHECK_JOB_NAME = "P2PServer::on_monero_block_broadcast";

std::string address_text(bool is_v6, const raw_ip& ip)
{
	// Zeroed, so a failed inet_ntop yields an empty string. An IPv4 address sits in the last four
	// of the 16 bytes, hence the offset 12 below.
	char buf[64] = {};
	if (is_v6) {
		inet_ntop(AF_INET6, ip.data, buf, sizeof(buf));
	}
	else {
		inet_ntop(AF_INET, ip.data + 12, buf, sizeof(buf));
	}
	return buf;
}

uint32_t read_le32(const uint8_t* p)
{
	// Copied instead of cast, because a position in a message has no guaranteed alignment.
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

} // namespace

// One pending check. It is allocated by on_monero_block_broadcast, owned through m_moneroChecks
// and deleted on the loop once finished or dropped. The uv request is embedded, so the job must
// outlive both callbacks. If valid and invalid are both false, the block was not judged and nobody
// is punished.
struct MoneroBlockCheckJob
{
	uv_work_t req;
	P2PServer* server;
	P2PServer::P2PClient* client;
	// The client's counter when the message came. A different value later means the client object
	// no longer stands for the same connection, so addr and is_v6 are kept here as well.
	uint32_t reset_counter;
	bool is_v6;
	raw_ip addr;
	RandomX_Hasher_Base* hasher;
	hash block_hash;
	uint64_t height;
	hash seed;
	difficulty_type target;
	std::vector<uint8_t> payload;
	uint32_t tx_count;
	uint32_t hashes_offset;
	bool valid;
	bool invalid;
	// Above the node's own chain when it came: news to the node, not a block its daemon already had.
	bool fresh;
};

// Splits a message into two 4-byte lengths, the header (H bytes), the miner transaction (M bytes),
// a varint count and 32 bytes per transaction hash. The out fields are filled as parsing proceeds,
// so after a failure just those reached before it are set; the caller logs tx_count on BadTxCount
// because of this.
MoneroBroadcastCheck parse_monero_block_broadcast(const uint8_t* buf, uint32_t size, MoneroBroadcastLayout& out)
{
	if (size < 8) {
		return MoneroBroadcastCheck::BadSize;
	}
	const uint32_t H = read_le32(buf);
	const uint32_t M = read_le32(buf + 4);
	// 64-bit sum: the two words come from the wire.
	if ((H < 43) || (H > 128) || (M < 64) || (static_cast<uint64_t>(H) + M >= static_cast<uint64_t>(size) - 8)) {
		return MoneroBroadcastCheck::BadHeader;
	}
	// At least one byte is now left for the count: with H = 43 and M = 64 a size of 115 fails (107
	// >= 107), while 116 passes.
	out.header_size = H;
	out.miner_tx_size = M;

	const uint8_t* end = buf + size;
	const uint8_t* p = buf + 8 + H + M;
	uint64_t n = 0;
	bool done = false;
	// Seven bits per byte, lowest first: 0x96 0x01 gives 22 + 128 = 150. Five bytes can carry 35
	// bits, so the 32-bit limit is tested afterwards. A zero byte after the first would be a
	// padded encoding and is refused; a single zero byte is a valid count of 0.
	for (int i = 0; (i < 5) && (p < end); ++i) {
		const uint8_t b = *p++;
		if ((i > 0) && (b == 0)) {
			return MoneroBroadcastCheck::NoTxHashes;
		}
		n |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
		if (!(b & 0x80)) {
			done = true;
			break;
		}
	}
	if (!done || (n >= (1ULL << 32))) {
		return MoneroBroadcastCheck::NoTxHashes;
	}
	out.tx_count = static_cast<uint32_t>(n);
	// Counted from the block's start, after the two length words, as monero_hashing_blob expects.
	// With H = 43, M = 64 and a one-byte count it is 108.
	out.hashes_offset = static_cast<uint32_t>(p - (buf + 8));
	// The hashes must fill the rest exactly, with neither a missing nor a trailing byte. The
	// product is 64-bit, so a large count cannot wrap into a match.
	if ((n > 4094) || (n * 32 != static_cast<uint64_t>(end - p))) {
		return MoneroBroadcastCheck::BadTxCount;
	}

	const uint8_t* tx = buf + 8 + H;
	const uint8_t* tx_end = tx + M;
	// M is at least 64 here, so reading the first and last byte of the miner transaction stays in
	// bounds.
	if (tx[0] != 2) {
		return MoneroBroadcastCheck::NoTxVersion;
	}
	uint64_t unlock = 0;
	if (!read_varint(tx + 1, tx_end, unlock)) {
		return MoneroBroadcastCheck::NoUnlockHeight;
	}
	out.unlock_height = unlock;
	// Tested last, with out already complete: the caller ignores such a block but does not treat
	// the message as malformed.
	if (tx_end[-1] != 0) {
		return MoneroBroadcastCheck::BadRctByte;
	}
	return MoneroBroadcastCheck::Ok;
}

uint64_t monero_seed_height(uint64_t height)
{
	// The RandomX key changes every 2048 blocks with a lag of 64. Height 2112 gives 2047, rounded
	// down to 0; height 2113 gives 2048. The first branch also keeps the unsigned subtraction from
	// wrapping.
	return (height <= 64) ? 0 : ((height - 65) & ~static_cast<uint64_t>(2047));
}

difficulty_type monero_relay_target(const difficulty_type& difficulty)
{
	// Integer division rounds the tenth down, so 105 becomes 95. Dividing first keeps the
	// intermediate values within the difficulty's own range.
	return difficulty - difficulty / 10;
}

// SHA-256 of the block without the two length words. It serves to recognise repeats and is not the
// block id Monero uses. The size must be at least 8, or the unsigned subtraction wraps.
hash monero_block_hash(const uint8_t* payload, uint32_t size)
{
	hash h;
	sha256(payload + 8, size - 8, h);
	return h;
}

// The first eight bytes of the hash are the key of the seen map; two blocks sharing them would
// count as the same one.
uint64_t monero_block_key(const hash& block_hash)
{
	uint64_t k;
	memcpy(&k, block_hash.h, 8);
	return k;
}

// True just for a result whose status is "OK". Each return leaves a text for the log in what.
bool parse_submit_block_reply(const char* data, size_t size, std::string& what)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		what = "unreadable reply";
		return false;
	}
	// monerod answers a rejected block with HTTP 200 and a JSON-RPC error.
	auto e = doc.FindMember("error");
	// The mere presence of the member means rejection, even if it is null. A code of -7 with the
	// message "Block not accepted" gives: error -7 "Block not accepted".
	if (e != doc.MemberEnd()) {
		what = "error";
		if (e->value.IsObject()) {
			auto code = e->value.FindMember("code");
			if ((code != e->value.MemberEnd()) && code->value.IsInt64()) {
				what += " " + std::to_string(code->value.GetInt64());
			}
			auto message = e->value.FindMember("message");
			if ((message != e->value.MemberEnd()) && message->value.IsString()) {
				what += " \"" + std::string(message->value.GetString(), message->value.GetStringLength()) + '"';
			}
		}
		return false;
	}
	auto result = doc.FindMember("result");
	if ((result == doc.MemberEnd()) || !result->value.IsObject()) {
		what = "reply without result";
		return false;
	}
	auto status = result->value.FindMember("status");
	if ((status == result->value.MemberEnd()) || !status->value.IsString()) {
		what = "result without status";
		return false;
	}
	what = "status " + std::string(status->value.GetString(), status->value.GetStringLength());
	// Compared with the prefix included, so a status of "BUSY" returns false and leaves "status
	// BUSY" for the log.
	return what == "status OK";
}

// Returns true if the block was new. A repeat does not refresh the stored time, so an entry
// expires by its first sighting.
bool P2PServer::remember_monero_block_broadcast(const hash& block_hash)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	std::lock_guard<std::mutex> lock(m_moneroSeenLock);
	return m_moneroSeen.emplace(monero_block_key(block_hash), now).second;
}

// Undoes remember_monero_block_broadcast for a block that was dropped unchecked, so that a later
// copy is not taken for a repeat. Forgetting an absent block does nothing.
void P2PServer::forget_monero_block_broadcast(const hash& block_hash)
{
	std::lock_guard<std::mutex> lock(m_moneroSeenLock);
	m_moneroSeen.erase(monero_block_key(block_hash));
}

// The argument must come from the same clock as the stored times, steady_seconds. An entry exactly
// MONERO_SEEN_SECONDS old is still kept.
void P2PServer::expire_monero_block_broadcasts(uint64_t now)
{
	std::lock_guard<std::mutex> lock(m_moneroSeenLock);
	for (auto it = m_moneroSeen.begin(); it != m_moneroSeen.end();) {
		if (it->second + MONERO_SEEN_SECONDS < now) {
			it = m_moneroSeen.erase(it);
		}
		else {
			++it;
		}
	}
}

size_t P2PServer::monero_seen_count() const
{
	std::lock_guard<std::mutex> lock(m_moneroSeenLock);
	return m_moneroSeen.size();
}

// ---------------------------------------------------------------------------------------------------------------------
// Receiving

bool P2PServer::P2PClient::on_monero_block_broadcast(const uint8_t* buf, uint32_t size)
{
	P2PServer* owner = server();

	MoneroBroadcastLayout layout;
	// A malformed message returns false; a well-formed one that is merely ignored returns true, as
	// does a non-zero RCT byte.
	switch (parse_monero_block_broadcast(buf, size, layout)) {
	case MoneroBroadcastCheck::Ok:
		break;
	case MoneroBroadcastCheck::BadSize:
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST size: " << size);
		return false;
	case MoneroBroadcastCheck::BadHeader:
		// Both words can be read here, since a message shorter than 8 bytes has already ended as
		// BadSize.
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST header: " << read_le32(buf) << ", " << read_le32(buf + 4) << ", " << (size - 8));
		return false;
	case MoneroBroadcastCheck::NoTxHashes:
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST: tx_hashes not found");
		return false;
	case MoneroBroadcastCheck::BadTxCount:
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST: invalid number of transactions " << layout.tx_count);
		return false;
	case MoneroBroadcastCheck::NoTxVersion:
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST: TX_VERSION byte not found");
		return false;
	case MoneroBroadcastCheck::NoUnlockHeight:
		LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST: unlock_height not found");
		return false;
	case MoneroBroadcastCheck::BadRctByte:
		LOGWARN(6, "Invalid MONERO_BLOCK_BROADCAST: base RCT byte is not 0");
		return true;
	}

	SideChainHost* node = owner->m_node;
	if (!node) {
		return true;
	}

	const MinerData miner_data = node->get_miner_data();
	const uint64_t U = layout.unlock_height;
	// A miner transaction unlocks 60 blocks after its own height. At a current height of 1000, an
	// unlock height of 1000 still passes and means block 940. The second test keeps U - 60 from
	// wrapping.
	if ((U < miner_data.height) || (U < 60)) {
		LOGINFO(5, "Outdated MONERO_BLOCK_BROADCAST: unlock_height = " << U << ", current height = " << miner_data.height << " - ignored");
		return true;
	}

	const uint64_t height = U - 60;
	LOGINFO(6, "on_monero_block_broadcast: height = " << height);

	// This test and the seed lookup come before the block is remembered: a block turned away here
	// can still be checked when another copy arrives.
	if (owner->m_moneroChecks.size() >= MAX_MONERO_CHECKS) {
		LOGWARN(6, "Too many pending Monero block broadcasts, ignoring this one");
		return true;
	}

	ChainMain seed_block;
	if (!node->get_chain_main_by_height(monero_seed_height(height), seed_block)) {
		LOGWARN(3, "MONERO_BLOCK_BROADCAST: couldn't get seed for height " << height);
		return true;
	}

	// Stored even if the block turns out to be a repeat: broadcast_monero_block skips clients
	// whose last hash matches, so the block is not sent back to a peer that has it.
	m_lastMoneroBroadcastHash = monero_block_hash(buf, size);
	if (!owner->remember_monero_block_broadcast(m_lastMoneroBroadcastHash)) {
		LOGINFO(6, "Repeated MONERO_BLOCK_BROADCAST - ignored");
		return true;
	}

	// The current difficulty stands in when the chain has no record for this height.
	difficulty_type difficulty = miner_data.difficulty;
	ChainMain block_record;
	if (node->get_chain_main_by_height(height, block_record) && !block_record.difficulty.empty()) {
		difficulty = block_record.difficulty;
	}
	else {
		LOGWARN(3, "MONERO_BLOCK_BROADCAST: couldn't get difficulty at height " << height);
	}

	// Value-initialised, so both verdict flags start out false.
	MoneroBlockCheckJob* job = new MoneroBlockCheckJob{};
	job->req.data = job;
	job->server = owner;
	job->client = this;
	job->reset_counter = m_resetCounter.load();
	job->is_v6 = (m_addressKind == 1);
	job->addr = m_addr;
	job->hasher = node->hasher();
	job->block_hash = m_lastMoneroBroadcastHash;
	job->height = height;
	job->seed = seed_block.id;
	job->target = monero_relay_target(difficulty);
	// A copy, because the worker reads it after this handler has returned.
	job->payload.assign(buf, buf + size);
	job->tx_count = layout.tx_count;
	job->hashes_offset = layout.hashes_offset;
	job->fresh = height >= miner_data.height;

	owner->m_moneroChecks.push_back(job);
	// With other jobs waiting, on_monero_check_done will start this one in its turn. If starting
	// fails, the job is the sole element, so pop_back removes exactly this one and the block is
	// forgotten again.
	if ((owner->m_moneroChecks.size() == 1) && !owner->queue_monero_check(job)) {
		owner->forget_monero_block_broadcast(job->block_hash);
		owner->m_moneroChecks.pop_back();
		delete job;
	}
	return true;
}

namespace {

// Hashing blob of the block: header, merkle root of the miner transaction id and the transaction hashes, and the
// transaction count including the miner transaction.
std::vector<uint8_t> monero_hashing_blob(const MoneroBlockCheckJob& job)
{
	// The lengths and offsets were checked by parse_monero_block_broadcast and are not tested
	// again.
	const uint8_t* block = job.payload.data() + 8;
	const uint32_t H = read_le32(job.payload.data());
	const uint32_t M = read_le32(job.payload.data() + 4);

	std::vector<hash> hashes(static_cast<size_t>(job.tx_count) + 1);
	hashes[0] = calculate_miner_tx_id(block + H, M);
	// Without transactions the vector holds just the miner's id, and hashes[1] would be out of
	// range.
	if (job.tx_count) {
		memcpy(hashes[1].h, block + job.hashes_offset, static_cast<size_t>(job.tx_count) * 32);
	}
	const hash root = merkle_root(hashes);

	std::vector<uint8_t> blob(block, block + H);
	blob.insert(blob.end(), root.h, root.h + 32);
	// For 149 transactions the count written is 150, the bytes 0x96 0x01.
	write_varint(static_cast<uint64_t>(job.tx_count) + 1, blob);
	return blob;
}

} // namespace

// The first callback runs on a worker thread, the second on the loop after it. On false neither
// will run, and the job stays with the caller to clean up.
bool P2PServer::queue_monero_check(MoneroBlockCheckJob* job)
{
	const int err = uv_queue_work(&m_loop, &job->req,
		[](uv_work_t* req) {
			MoneroBlockCheckJob* job = static_cast<MoneroBlockCheckJob*>(req->data);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start(CHECK_JOB_NAME);
			}
			// Asked before the costly hash: a sender banned or disconnected while the job waited
			// is not worth the work. The early return leaves both flags false, and the second
			// callback still frees the job.
			if (job->server->is_banned(job->is_v6, job->addr) || (job->client->m_resetCounter.load() != job->reset_counter)) {
				job->server->forget_monero_block_broadcast(job->block_hash);
				return;
			}

			const std::vector<uint8_t> blob = monero_hashing_blob(*job);
			hash result;
			if (!job->hasher || !job->hasher->calculate(blob.data(), blob.size(), job->height, job->seed, result, false, 2)) {
				// Our hasher's failure says nothing about the block: no ban, and a later copy gets checked.
				LOGWARN(3, "MONERO_BLOCK_BROADCAST: failed to calculate PoW hash for height = " << job->height << ", block not checked");
				job->server->forget_monero_block_broadcast(job->block_hash);
				return;
			}
			if (job->target.check_pow(result)) {
				LOGINFO(6, "on_monero_block_broadcast: PoW check passed for height = " << job->height);
				job->valid = true;
			}
			else {
				LOGWARN(3, "Invalid MONERO_BLOCK_BROADCAST: diff check failed for height = " << job->height << ", PoW hash = " << result);
				job->invalid = true;
			}
		},
		[](uv_work_t* req, int /*status*/) {
			MoneroBlockCheckJob* job = static_cast<MoneroBlockCheckJob*>(req->data);
			// Deletes the job and the request inside it, so neither may be touched after this
			// call.
			job->server->on_monero_check_done(job);
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop(CHECK_JOB_NAME);
			}
		});
	if (err) {
		LOGERR(1, "on_monero_block_broadcast: uv_queue_work failed, error " << uv_err_name(err));
		return false;
	}
	return true;
}

// Acts on the verdict, then removes the job and starts the next. A job with neither flag set
// passes straight to the removal.
void P2PServer::on_monero_check_done(MoneroBlockCheckJob* job)
{
	const bool same = (job->client->m_resetCounter.load() == job->reset_counter);
	// The server closes this handle first when it shuts down: nothing is relayed, submitted or checked after that.
	const bool closing = uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_moneroBlobsAsync)) != 0;

	if (closing) {
		forget_monero_block_broadcast(job->block_hash);
	}
	else if (job->valid) {
		if (same && job->fresh) {
			job->client->on_useful_work(P2PEviction::Work::MoneroBlock);
		}
		const uint32_t size = static_cast<uint32_t>(job->payload.size());
		// Already recorded on arrival; without the last argument the relay would drop it as a
		// duplicate. If the client object has since been reset, no source is excluded, as it may
		// now stand for another peer.
		broadcast_monero_block(job->payload.data(), size, same ? job->client : nullptr, true);

		std::string req = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"submit_block\",\"params\":[\"";
		req += to_hex(job->payload.data() + 8, size - 8);
		req += "\"]}";
		m_moneroSubmitQueue.push_back(std::move(req));
		// A longer queue means a request is under way, and its close callback will take this block
		// in turn.
		if (m_moneroSubmitQueue.size() == 1) {
			submit_monero_blocks();
		}
	}
	else if (job->invalid && !is_banned(job->is_v6, job->addr)) {
		P2PClient* client = job->client;
		// A reset client is left alone, since the connection it holds now did not send this block;
		// the ban below still goes to the stored address.
		if (same && !client->m_isClosing && client->m_owner) {
			client->close();
		}
		// Forgotten before banned and banned before said, as for an invalid share.
		// The line says what happened: loopback is never banned.
		remove_peer_from_list(job->addr);
		const std::string who = same ? ("peer " + std::string(client->m_addrString)) : address_text(job->is_v6, job->addr);
		if (ban(job->is_v6, job->addr, BAN_SECONDS)) {
			LOGWARN(3, who << " sent an invalid Monero block, banned for " << BAN_SECONDS << " seconds");
		}
		else {
			LOGWARN(3, who << " sent an invalid Monero block, closed (not banned: this machine's loopback never is)");
		}
	}

	// Only the front job is ever handed to the worker, so the finished one is at the front.
	m_moneroChecks.pop_front();
	delete job;

	if (m_moneroChecks.empty()) {
		return;
	}
	// If the next job cannot start, no callback would come to advance the queue, so the remaining
	// jobs are dropped.
	if (closing || m_shuttingDown.load() || !queue_monero_check(m_moneroChecks.front())) {
		free_monero_checks();
	}
}

// Must not run while a job is with the worker, which would be left with a deleted object.
// Forgetting each block lets a later copy be checked.
void P2PServer::free_monero_checks()
{
	for (MoneroBlockCheckJob* job : m_moneroChecks) {
		forget_monero_block_broadcast(job->block_hash);
		delete job;
	}
	m_moneroChecks.clear();
}

// ---------------------------------------------------------------------------------------------------------------------
// Submission to the daemon

void P2PServer::submit_monero_blocks()
{
	// Sends the front request and leaves it in the queue until the close callback, which marks the
	// submission as busy for on_monero_check_done.
	LOGINFO(6, "submit_monero_blocks: started, queue size = " << m_moneroSubmitQueue.size());
	if (m_moneroSubmitQueue.empty()) {
		return;
	}
	if (!m_node || m_node->params().m_hosts.empty()) {
		m_moneroSubmitQueue.clear();
		return;
	}

	const Params& params = m_node->params();
	// The modulo keeps the index within the host list.
	const Params::Host& host = params.m_hosts[m_node->current_host_index() % params.m_hosts.size()];
	const uint64_t start = static_cast<uint64_t>(steady_microseconds());

	// The reply body is kept for the close callback, which runs last.
	auto reply = std::make_shared<std::string>();

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), m_moneroSubmitQueue.front(), host.m_rpcLogin,
		params.m_socks5Proxy, host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[reply](const JSONRPCRequest::CallbackData& data) { reply->assign(data.response.begin(), data.response.end()); },
		[this, reply, start](const JSONRPCRequest::CallbackData& data) {
			// A failed request is counted and then removed like a completed one; it is not
			// retried.
			if (!data.error.empty()) {
				LOGERR(3, "submit_monero_blocks: submit_block RPC request failed, error " << data.error);
				++m_moneroSubmitFailed;
			}
			else {
				const double ms = static_cast<double>(static_cast<uint64_t>(steady_microseconds()) - start) / 1e3;
				std::string what;
				if (parse_submit_block_reply(reply->data(), reply->size(), what)) {
					LOGINFO(4, "submit_monero_blocks: submit_block RPC completed in " << ms << " ms");
					++m_moneroSubmitted;
				}
				else {
					LOGERR(3, "submit_monero_blocks: daemon rejected the block, " << what);
					++m_moneroRejected;
				}
			}

			if (!m_moneroSubmitQueue.empty()) {
				m_moneroSubmitQueue.pop_front();
			}
			LOGINFO(6, "submit_monero_blocks: finished, queue size = " << m_moneroSubmitQueue.size());
			// The next request starts after the finished one has been popped, which keeps
			// submissions one at a time and in order.
			if (!m_moneroSubmitQueue.empty()) {
				submit_monero_blocks();
			}
		},
		&m_loop);
}

// ---------------------------------------------------------------------------------------------------------------------
// Relaying

void P2PServer::broadcast_monero_block(const uint8_t* payload, uint32_t size, const P2PClient* source, bool already_recorded)
{
	// Needed before hashing, because monero_block_hash subtracts 8 from the size.
	if (size < 8) {
		LOGWARN(3, "broadcast_monero_block: data_size is too small: " << size);
		return;
	}
	if (size > MAX_BLOB_SIZE) {
		LOGWARN(3, "broadcast_monero_block: data_size is too big: " << size);
		return;
	}

	const hash block_hash = monero_block_hash(payload, size);
	if (!already_recorded && !remember_monero_block_broadcast(block_hash)) {
		LOGINFO(6, "broadcast_monero_block: skipping duplicate broadcast");
		return;
	}

	// The list is circular with m_connectedClients as its sentinel. The next pointer is taken
	// before the body, which may close the client.
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients;) {
		P2PClient* client = static_cast<P2PClient*>(c);
		c = c->m_next;

		if ((client == source) || !client->m_handshakeDone || client->m_handshakeFailed || (client->m_remoteListenPort < 0) ||
			(client->m_remoteProtocolVersion < MONERO_BLOCK_PROTOCOL_VERSION) || (client->m_lastMoneroBroadcastHash == block_hash)) {
			continue;
		}

		const bool sent = send(client, [client, payload, size](uint8_t* buf, size_t buf_size) -> size_t {
			LOGINFO(6, "sending MONERO_BLOCK_BROADCAST to " << static_cast<const char*>(client->m_addrString));
			// One byte of message id and four of length precede the payload, so 116 bytes need
			// 121. Returning 0 writes nothing when the buffer is too small.
			if (buf_size < static_cast<size_t>(size) + 5) {
				return 0;
			}
			buf[0] = static_cast<uint8_t>(MessageId::MONERO_BLOCK_BROADCAST);
			memcpy(buf + 1, &size, 4);
			memcpy(buf + 5, payload, size);
			return static_cast<size_t>(size) + 5;
		});
		if (!sent) {
			LOGWARN(5, "failed to send MONERO_BLOCK_BROADCAST to " << static_cast<const char*>(client->m_addrString) << ", disconnecting");
			client->close();
		}
	}
}

// Hands blobs over to the loop thread. If none are pending, the caller's vector is swapped and
// comes back empty; otherwise its blobs are copied and it stays as it was.
void P2PServer::broadcast_monero_blocks(std::vector<std::vector<uint8_t>>& blobs)
{
	std::lock_guard<std::mutex> lock(m_moneroBlobsLock);
	if (m_moneroBlobs.empty()) {
		m_moneroBlobs.swap(blobs);
	}
	else {
		m_moneroBlobs.insert(m_moneroBlobs.end(), blobs.begin(), blobs.end());
	}
	if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_moneroBlobsAsync))) {
		return;
	}
	// libuv may merge several sends into one callback, which is why the blobs are collected in a
	// list and the callback takes the whole of it.
	const int err = uv_async_send(&m_moneroBlobsAsync);
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
	}
}

void P2PServer::on_monero_blobs_async(uv_async_t* async)
{
	P2PServer* server = static_cast<P2PServer*>(async->data);
	std::vector<std::vector<uint8_t>> blobs;
	{
		// Held just for the swap, so threads adding blobs do not wait for the relaying.
		std::lock_guard<std::mutex> lock(server->m_moneroBlobsLock);
		blobs.swap(server->m_moneroBlobs);
	}
	for (const std::vector<uint8_t>& blob : blobs) {
		if (!blob.empty()) {
			// Not recorded yet, so a block already received from a peer is skipped here, and one
			// relayed here makes a peer's later copy a repeat.
			server->broadcast_monero_block(blob.data(), static_cast<uint32_t>(blob.size()), nullptr, false);
		}
	}
}

} // namespace quorix

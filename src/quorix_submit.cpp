// Submission of the Monero blocks found by miners and peers to the daemon.
#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "json_parsers.h"
#include "json_rpc_request.h"
#include "log.h"
#include "p2p_server.h"
#include "sha256.h"
#include "side_chain.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

constexpr char REQUEST_PREFIX[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"submit_block\",\"params\":[\"";
constexpr char REQUEST_SUFFIX[] = "\"]}";

// What the lines about one submission name.
struct SubmitContext
{
	uint64_t height = 0;
	difficulty_type difficulty;
	uint32_t template_id = 0;
	uint32_t nonce = 0;
	uint32_t extra_nonce = 0;
	hash mm_root;
	bool external = false;
};

// Logs the daemon's answer; true when it is a verdict (accepted, or refused with a reason).
bool on_submit_block_reply(const SubmitContext& ctx, const JSONRPCRequest::CallbackData& data)
{
	std::string message;
	switch (quorix::read_submit_block_reply(data.response.data(), data.response.size(), message)) {
	case 0:
		LOGINFO(0, log::LightGreen << "submit_block: BLOCK ACCEPTED at height " << ctx.height << " and difficulty = " << ctx.difficulty);
		return true;
	case 1:
		if (ctx.external) {
			LOGWARN(3, "submit_block (external blob): daemon returned error: " << message);
		}
		else {
			LOGERR(0, "submit_block: daemon returned error: '" << message << "', template id = " << ctx.template_id
				<< ", nonce = " << ctx.nonce << ", extra_nonce = " << ctx.extra_nonce << ", mm_root = " << ctx.mm_root);
		}
		return true;
	case 2:
		LOGERR(0, "submit_block: invalid JSON response from daemon: 'error' is not an object");
		return false;
	case 3:
		LOGERR(0, "submit_block: invalid JSON response from daemon");
		return false;
	default:
		LOGWARN(0, "submit_block: daemon sent unrecognizable reply: " << log::Text{ data.response.data(), data.response.size() });
		return false;
	}
}

// Logs a request's end; true when the daemon's answer was a verdict.
bool on_submit_block_done(const SubmitContext& ctx, int64_t start_us, const JSONRPCRequest::CallbackData& data)
{
	if (!data.error.empty()) {
		if (ctx.external) {
			LOGWARN(3, "submit_block (external blob): RPC request failed, error " << data.error);
		}
		else {
			LOGERR(0, "submit_block: RPC request failed, error " << data.error);
		}
		return false;
	}
	const bool verdict = on_submit_block_reply(ctx, data);
	char ms[32];
	snprintf(ms, sizeof(ms), "%.3f", static_cast<double>(steady_microseconds() - start_us) * 0.001);
	LOGINFO(4, "submit_block RPC completed in " << static_cast<const char*>(ms) << " ms");
	return verdict;
}

bool same_block(const quorix::PendingBlockSubmission& a, const quorix::PendingBlockSubmission& b)
{
	if (a.blob.empty() != b.blob.empty()) {
		return false;
	}
	if (a.blob.empty()) {
		return (a.template_id == b.template_id) && (a.nonce == b.nonce) && (a.extra_nonce == b.extra_nonce);
	}
	return a.blob == b.blob;
}

const char* source_name(const BlockSource& s)
{
	switch (s.kind) {
	case BlockSource::Kind::StratumClient: return "Stratum client";
	case BlockSource::Kind::BuiltInMiner:  return "built-in miner";
	default:                               return "peer";
	}
}

int64_t now_ms()
{
	return steady_microseconds() / 1000;
}

template<typename Block>
SubmitContext context_of(const Block& b)
{
	SubmitContext ctx;
	ctx.height = b.label_height;
	ctx.difficulty = b.label_difficulty;
	ctx.template_id = b.claim.template_id;
	ctx.nonce = b.claim.nonce;
	ctx.extra_nonce = b.claim.extra_nonce;
	ctx.mm_root = b.mm_root;
	ctx.external = b.external;
	return ctx;
}

// One submit_block request; everything about its outcome is in the completion handler's data.
template<typename Done>
void send_submit_block(const Params& params, const Params::Host& host, const std::string& request, Done&& done, uv_loop_t* loop,
	uint32_t time_limit_ms = 0)
{
	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), request, host.m_rpcLogin, params.m_socks5Proxy,
		host.m_rpcSSL, host.m_rpcSSL_Fingerprint, [](const JSONRPCRequest::CallbackData&) {}, std::forward<Done>(done), loop,
		time_limit_ms);
}

} // namespace

std::string quorix::submit_block_request(const std::vector<uint8_t>& blob, size_t nonce_offset, uint32_t nonce,
	size_t extra_nonce_offset, uint32_t extra_nonce, size_t mm_root_offset, const hash& mm_root, std::vector<uint8_t>& submitted)
{
	static const char digits[] = "0123456789abcdef";

	std::string request;
	request.reserve(blob.size() * 2 + 128);
	request.append(REQUEST_PREFIX);

	submitted.clear();
	submitted.reserve(blob.size());

	for (size_t i = 0; i < blob.size(); ++i) {
		uint8_t b;
		if (nonce_offset && (nonce_offset <= i) && (i < nonce_offset + sizeof(uint32_t))) {
			b = static_cast<uint8_t>(nonce >> ((i - nonce_offset) * 8));
		}
		else if (extra_nonce_offset && (extra_nonce_offset <= i) && (i < extra_nonce_offset + sizeof(uint32_t))) {
			b = static_cast<uint8_t>(extra_nonce >> ((i - extra_nonce_offset) * 8));
		}
		else if (mm_root_offset && (mm_root_offset <= i) && (i < mm_root_offset + HASH_SIZE)) {
			b = mm_root.h[i - mm_root_offset];
		}
		else {
			b = blob[i];
		}
		request.push_back(digits[b >> 4]);
		request.push_back(digits[b & 15]);
		submitted.push_back(b);
	}

	request.append(REQUEST_SUFFIX);
	return request;
}

int quorix::read_submit_block_reply(const char* data, size_t size, std::string& message)
{
	rapidjson::Document doc;
	if (!data || !json_parse(doc, data, size) || !doc.IsObject()) {
		return 3;
	}

	auto error = doc.FindMember("error");
	if (error != doc.MemberEnd()) {
		if (!error->value.IsObject()) {
			return 2;
		}
		auto m = error->value.FindMember("message");
		if ((m != error->value.MemberEnd()) && m->value.IsString()) {
			message.assign(m->value.GetString(), m->value.GetStringLength());
		}
		else {
			message = "unknown error";
		}
		return 1;
	}

	auto result = doc.FindMember("result");
	if ((result != doc.MemberEnd()) && result->value.IsObject()) {
		auto status = result->value.FindMember("status");
		if ((status != result->value.MemberEnd()) && status->value.IsString() && (status->value.GetStringLength() == 2) &&
			(memcmp(status->value.GetString(), "OK", 2) == 0)) {
			return 0;
		}
	}
	return 4;
}

bool quorix::read_block_height(const uint8_t* data, size_t size, uint64_t& height)
{
	if (!data) {
		return false;
	}
	const uint8_t* p = data;
	const uint8_t* e = data + size;
	uint64_t v;

	// Header: major and minor version, timestamp, previous block id, nonce.
	for (int i = 0; i < 3; ++i) {
		if (!(p = read_varint(p, e, v))) {
			return false;
		}
	}
	if (static_cast<size_t>(e - p) < HASH_SIZE + sizeof(uint32_t)) {
		return false;
	}
	p += HASH_SIZE + sizeof(uint32_t);

	// Miner transaction: version, unlock time, one input of the coinbase kind, which holds the height.
	constexpr uint8_t TXIN_GEN = 0xFF;
	uint64_t inputs;
	if (!(p = read_varint(p, e, v)) || !(p = read_varint(p, e, v)) || !(p = read_varint(p, e, inputs)) || (inputs != 1) ||
		(p >= e) || (*p != TXIN_GEN)) {
		return false;
	}
	return read_varint(p + 1, e, height) != nullptr;
}

namespace {

constexpr size_t NONE = SIZE_MAX;

// A queued block by its sequence number (end() when it is gone).
template<typename Queue>
auto find_queued(Queue& queue, uint64_t seq)
{
	return std::find_if(queue.begin(), queue.end(), [seq](const auto& q) { return q.seq == seq; });
}

template<typename Queue>
bool same_class(const Queue& queue, size_t i, const BlockSource& source)
{
	return queue[i].claim.source.checked == source.checked;
}

// Claims queued by this source in the class of `source` (checked or not).
template<typename Queue>
size_t claims_of(const Queue& queue, const BlockSource& source)
{
	size_t n = 0;
	for (size_t i = 0; i < queue.size(); ++i) {
		n += (same_class(queue, i, source) && (queue[i].claim.source == source)) ? 1 : 0;
	}
	return n;
}

// The index of the queued block to send next among those that may go (NONE when none may): a checked block before
// any unchecked claim, then a source with fewer claims of its class, so a single real block goes before a flood of
// made-up ones, then the oldest.
template<typename Queue, typename MayGo>
size_t next_block(const Queue& queue, MayGo&& may_go)
{
	size_t best = NONE;
	bool best_checked = false;
	size_t best_count = 0;
	for (size_t i = 0; i < queue.size(); ++i) {
		if (queue[i].in_flight || !may_go(queue[i])) {
			continue;
		}
		const bool checked = queue[i].claim.source.checked;
		const size_t n = claims_of(queue, queue[i].claim.source);
		if ((best == NONE) || (checked && !best_checked) || ((checked == best_checked) && (n < best_count))) {
			best = i;
			best_checked = checked;
			best_count = n;
		}
	}
	return best;
}

// The newest claim not in flight of the source with the most claims in a class, when that source has more than
// `more_than`; NONE otherwise.
template<typename Queue>
size_t newest_of_largest_source(const Queue& queue, bool checked, size_t more_than)
{
	size_t victim = NONE;
	size_t victim_count = more_than;
	for (size_t i = 0; i < queue.size(); ++i) {
		const BlockSource& s = queue[i].claim.source;
		if (s.checked != checked) {
			continue;
		}
		size_t n = 0;
		size_t newest = NONE;
		for (size_t j = 0; j < queue.size(); ++j) {
			if (same_class(queue, j, s) && (queue[j].claim.source == s)) {
				++n;
				if (!queue[j].in_flight) {
					newest = j;
				}
			}
		}
		if ((newest != NONE) && (n > victim_count)) {
			victim = newest;
			victim_count = n;
		}
	}
	return victim;
}

// What a full queue gives up for a newcomer that has `own` claims of its class queued (NONE: the newcomer itself).
// A checked block takes the place of any unchecked claim. Within a class, the source with the most claims loses its
// newest, but only when it has more than the newcomer's source would then have: the only claim of a source is never
// dropped for another claim of its class.
template<typename Queue>
size_t room_for(const Queue& queue, const BlockSource& newcomer, size_t own)
{
	if (newcomer.checked) {
		const size_t unchecked = newest_of_largest_source(queue, false, 0);
		if (unchecked != NONE) {
			return unchecked;
		}
	}
	return newest_of_largest_source(queue, newcomer.checked, own + 1);
}

} // namespace

void quorix::hand_over_block(PendingBlockSubmission&& block)
{
	uint64_t seq = 0;
	{
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
		std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;

		for (QueuedBlock& b : queue) {
			if (same_block(b.claim, block)) {
				// A claim queued before its check, handed over again after it: a checked block from now on.
				if (block.source.checked && !b.claim.source.checked) {
					b.claim.source.checked = true;
					LOGINFO(1, "submit_block: the queued block (template id = " << block.template_id << ", nonce = " << block.nonce
						<< ", extra_nonce = " << block.extra_nonce << ", " << block.blob.size() << " bytes) has its proof of work checked now");
				}
				else {
					LOGINFO(1, "submit_block: the same block (template id = " << block.template_id << ", nonce = " << block.nonce
						<< ", extra_nonce = " << block.extra_nonce << ", " << block.blob.size() << " bytes) is queued already");
				}
				return;
			}
		}

		// One source may not crowd out the others of its class, whatever it claims.
		const size_t own = claims_of(queue, block.source);
		if (own >= MAX_PENDING_BLOCKS_PER_SOURCE) {
			LOGWARN(0, "submit_block: " << source_name(block.source) << " " << block.source.id << " has " << own
				<< " blocks waiting already, template id = " << block.template_id << ", nonce = " << block.nonce
				<< ", extra_nonce = " << block.extra_nonce << " is dropped");
			return;
		}

		if (queue.size() >= MAX_PENDING_BLOCKS) {
			const size_t victim = room_for(queue, block.source, own);
			if (victim == NONE) {
				LOGWARN(0, "submit_block: " << MAX_PENDING_BLOCKS << " blocks are waiting to be submitted already, template id = "
					<< block.template_id << ", nonce = " << block.nonce << ", extra_nonce = " << block.extra_nonce << " is dropped");
				return;
			}
			const PendingBlockSubmission& v = queue[victim].claim;
			LOGWARN(0, "submit_block: " << MAX_PENDING_BLOCKS << " blocks are waiting to be submitted already, the newest "
				<< (v.source.checked ? "" : "unchecked ") << "claim of " << source_name(v.source) << " " << v.source.id << " ("
				<< claims_of(queue, v.source) << " blocks waiting), template id = " << v.template_id << ", nonce = " << v.nonce
				<< ", extra_nonce = " << v.extra_nonce << " is dropped");
			queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(victim));
		}

		// The block's place, taken before the cost of building its request.
		QueuedBlock b;
		b.claim = block;
		b.claim.pending = true;
		b.seq = seq = m_state->m_nextBlockSeq++;
		queue.push_back(std::move(b));
	}

	// Built now: a block waiting for a busy daemon must not outlive its template.
	QueuedBlock built;
	const bool ok = build_block_request(block, built);

	bool submit_now = false;
	{
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
		std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;
		auto it = find_queued(queue, seq);
		if (it == queue.end()) {
			// Dropped for a checked block meanwhile (logged there).
			return;
		}
		if (!ok) {
			queue.erase(it);
			return;
		}
		it->built = true;
		it->external = built.external;
		it->request = std::move(built.request);
		it->height = built.height;
		it->label_height = built.label_height;
		it->label_difficulty = built.label_difficulty;
		it->mm_root = built.mm_root;
		it->round_start = built.round_start;

		// The handles go away under this lock on the stop path: a stopping node submits on this thread instead.
		if (m_stopped.load()) {
			submit_now = true;
		}
		else if (m_handles) {
			const int err = uv_async_send(&m_handles->submit_block);
			if (err) {
				LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
			}
		}
	}

	if (submit_now) {
		LOGWARN(0, "quorix is shutting down, but a block was found. Trying to submit it anyway!");
		submit_block();
	}
}

void quorix::submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source)
{
	PendingBlockSubmission block;
	block.template_id = template_id;
	block.nonce = nonce;
	block.extra_nonce = extra_nonce;
	block.source = source;
	hand_over_block(std::move(block));
}

void quorix::submit_block_async(std::vector<uint8_t>&& blob, const BlockSource& source)
{
	PendingBlockSubmission block;
	block.blob = std::move(blob);
	block.source = source;
	hand_over_block(std::move(block));
}

quorix::PendingBlockSubmission quorix::take_pending_block_submission()
{
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;
	PendingBlockSubmission result;
	const size_t i = next_block(queue, [](const QueuedBlock&) { return true; });
	if (i != NONE) {
		result = std::move(queue[i].claim);
		queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
	}
	return result;
}

size_t quorix::pending_block_count() const
{
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	return m_state->m_pendingBlocks.size();
}

bool quorix::submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce)
{
	LOGINFO(3, "submit_sidechain_block: template id = " << template_id << ", nonce = " << nonce << ", extra_nonce = " << extra_nonce);
	if (!m_blockTemplate->submit_sidechain_block(template_id, nonce, extra_nonce)) {
		return false;
	}
	// The share's Monero block went to the daemon before the share was checked: its announcement may be in already.
	m_sideChain->report_watched_block();
	return true;
}

uint64_t quorix::main_chain_tip() const
{
	uint64_t tip = 0;
	{
		ReadLock lock(m_state->m_minerDataLock);
		if (m_state->m_minerData.height > 0) {
			tip = m_state->m_minerData.height - 1;
		}
	}
	ReadLock lock(m_state->m_mainchainLock);
	if (!m_state->m_mainchainByHeight.empty()) {
		tip = std::max(tip, m_state->m_mainchainByHeight.rbegin()->first);
	}
	return tip;
}

bool quorix::build_block_request(const PendingBlockSubmission& claim, QueuedBlock& block)
{
	std::vector<uint8_t> template_blob;
	const std::vector<uint8_t>* blob = &claim.blob;
	size_t nonce_offset = 0;
	size_t extra_nonce_offset = 0;
	size_t mm_root_offset = 0;

	// The labels of the lines: the current template unless the block's own template is still known. This runs on
	// the finder's thread while the main loop may rebuild the template: read under its lock.
	{
		ReadLock lock(m_blockTemplate->lock());
		block.label_height = m_blockTemplate->height();
		block.label_difficulty = m_blockTemplate->difficulty();
	}
	block.height = block.label_height;

	if (claim.blob.empty()) {
		uint64_t height, sidechain_height;
		difficulty_type difficulty, aux_difficulty, sidechain_difficulty;
		if (m_blockTemplate->get_difficulties(claim.template_id, height, sidechain_height, difficulty, aux_difficulty, sidechain_difficulty)) {
			block.label_height = height;
			block.label_difficulty = difficulty;
			block.height = height;
		}

		template_blob = m_blockTemplate->get_block_template_blob(claim.template_id, claim.extra_nonce, nonce_offset,
			extra_nonce_offset, mm_root_offset, block.mm_root);
		blob = &template_blob;

		LOGINFO(0, log::LightGreen << "submit_block: height = " << block.label_height << ", template id = " << claim.template_id
			<< ", nonce = " << claim.nonce << ", extra_nonce = " << claim.extra_nonce << ", mm_root = " << block.mm_root);

		if (template_blob.empty()) {
			LOGERR(0, "submit_block: couldn't find block template with id " << claim.template_id);
			return false;
		}
	}
	else {
		block.external = true;
		LOGINFO(0, log::LightGreen << "submit_block: height = " << block.label_height << ", external blob (" << claim.blob.size() << " bytes)");
		uint64_t height;
		if (read_block_height(claim.blob.data(), claim.blob.size(), height)) {
			block.height = height;
		}
	}

	std::vector<uint8_t> submitted;
	block.request = submit_block_request(*blob, nonce_offset, claim.nonce, extra_nonce_offset, claim.extra_nonce,
		mm_root_offset, block.mm_root, submitted);

	// The P2P server then takes this block as seen when peers send it back.
	if (P2PServer* p2p = p2p_server()) {
		hash id;
		sha256(submitted.data(), submitted.size(), id);
		p2p->remember_monero_block_broadcast(id);
	}

	block.round_start = current_host_index();
	return true;
}

void quorix::schedule_block_submission(int64_t delay_ms)
{
	if (!m_handles) {
		return;
	}
	uv_timer_t* t = &m_handles->submit_block_retry;
	// The loop's clock may be stale after a long callback: the wait counts from now.
	uv_update_time(t->loop);
	uv_timer_start(t, [](uv_timer_t* h) { static_cast<quorix*>(h->data)->submit_block(); }, static_cast<uint64_t>(delay_ms), 0);
}

void quorix::submit_block()
{
	if (m_stopped.load()) {
		submit_blocks_while_stopping();
		return;
	}

	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	std::vector<uint8_t>& host_busy = m_state->m_submitHostBusy;
	host_busy.resize(hosts.size(), 0);
	if (!m_state->m_submitSelf) {
		m_state->m_submitSelf = std::make_shared<quorix*>(this);
	}

	int64_t next_retry = -1;
	for (;;) {
		const int64_t now = now_ms();
		uint64_t seq = 0;
		uint32_t host_index = 0;
		std::string request;
		SubmitContext ctx;
		next_retry = -1;
		{
			std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
			std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;

			if (hosts.empty()) {
				if (!queue.empty()) {
					LOGERR(0, "submit_block: no daemon host to submit to, " << queue.size() << " blocks dropped");
					queue.clear();
				}
				return;
			}

			// At most one request per daemon: a block whose host is busy waits for that host's answer.
			const size_t i = next_block(queue, [&](const QueuedBlock& q) {
				if (!q.built || q.last_tries) {
					return false;
				}
				if (q.retry_at_ms > now) {
					if ((next_retry < 0) || (q.retry_at_ms < next_retry)) {
						next_retry = q.retry_at_ms;
					}
					return false;
				}
				return host_busy[(q.round_start + q.tried) % hosts.size()] == 0;
			});
			if (i == NONE) {
				break;
			}
			QueuedBlock& b = queue[i];
			b.in_flight = 1;
			seq = b.seq;
			host_index = static_cast<uint32_t>((b.round_start + b.tried) % hosts.size());
			request = b.request;
			ctx = context_of(b);
		}
		host_busy[host_index] = 1;

		const int64_t start_us = steady_microseconds();
		std::shared_ptr<quorix*> self = m_state->m_submitSelf;
		send_submit_block(*m_params, hosts[host_index], request,
			[ctx, start_us, self, seq, host_index](const JSONRPCRequest::CallbackData& data) {
				const bool verdict = on_submit_block_done(ctx, start_us, data);
				if (quorix* node = *self) {
					node->on_block_submitted(seq, host_index, verdict);
				}
			},
			nullptr);
	}

	if (next_retry >= 0) {
		schedule_block_submission(std::max<int64_t>(next_retry - now_ms(), 0));
	}
}

namespace {

// A request of a block sent as a stopping node's last try has ended. True when the block is done with: a verdict,
// or no request of its last tries left.
template<typename Block>
bool last_try_ended(Block& b, bool verdict)
{
	if (b.in_flight > 0) {
		--b.in_flight;
	}
	if (verdict) {
		return true;
	}
	if (b.in_flight == 0) {
		LOGERR(0, "submit_block: no daemon gave a verdict for the block at height " << b.height << " before the stop");
		return true;
	}
	return false;
}

} // namespace

void quorix::on_block_submitted(uint64_t seq, uint32_t host, bool verdict)
{
	std::vector<uint8_t>& host_busy = m_state->m_submitHostBusy;
	if (host < host_busy.size()) {
		host_busy[host] = 0;
	}

	const bool stopping = m_stopped.load();
	const uint64_t tip = main_chain_tip();
	const std::vector<Params::Host>& hosts = m_params->m_hosts;
	{
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
		std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;
		auto it = find_queued(queue, seq);
		if (it == queue.end()) {
			// Taken out meanwhile (take_pending_block_submission), or a verdict came through another request.
		}
		// Its last tries went out while this request was in flight: it ends with them.
		else if (it->last_tries) {
			if (last_try_ended(*it, verdict)) {
				queue.erase(it);
			}
		}
		// A daemon's verdict is final: the block was either taken, or refused for a reason a retry does not change.
		else if (verdict) {
			queue.erase(it);
		}
		else if (!stopping && (it->height + 2 <= tip)) {
			LOGERR(0, "submit_block: giving up on the block at height " << it->height << ": the main chain is at height " << tip
				<< " already, template id = " << it->claim.template_id << ", nonce = " << it->claim.nonce << ", extra_nonce = "
				<< it->claim.extra_nonce);
			queue.erase(it);
		}
		else {
			QueuedBlock& b = *it;
			b.in_flight = 0;
			++b.tried;
			if (stopping) {
				// A stopping node tries the hosts left in this round at once (below).
			}
			else if (b.tried < hosts.size()) {
				b.retry_at_ms = 0;
				LOGWARN(0, "submit_block: no verdict for the block at height " << b.height << " from " << hosts[host].display_name()
					<< ", trying " << hosts[(b.round_start + b.tried) % hosts.size()].display_name() << " now");
			}
			else {
				++b.rounds;
				b.tried = 0;
				b.round_start = current_host_index();
				const int64_t delay = std::min(SUBMIT_RETRY_FIRST_MS << std::min<uint32_t>(b.rounds - 1, 16), SUBMIT_RETRY_MAX_MS);
				b.retry_at_ms = now_ms() + delay;
				LOGWARN(0, "submit_block: no daemon gave a verdict for the block at height " << b.height << ", trying "
					<< hosts[b.round_start % hosts.size()].display_name() << " again in " << delay << " ms (retry " << b.rounds << ')');
			}
		}
	}

	if (stopping) {
		submit_block();
	}
	else {
		schedule_block_submission(0);
	}
}

namespace {

std::atomic<int64_t> g_stopSubmitLimitMs{ quorix::STOP_SUBMIT_LIMIT_MS };

} // namespace

void quorix::set_stop_submit_limit_ms(int64_t ms) { g_stopSubmitLimitMs.store(ms); }
int64_t quorix::stop_submit_limit_ms() { return g_stopSubmitLimitMs.load(); }

void quorix::submit_blocks_while_stopping()
{
	const std::vector<Params::Host>& hosts = m_params->m_hosts;

	struct LastTry
	{
		uint64_t seq;
		uint32_t host;
		std::string request;
		SubmitContext ctx;
	};
	std::vector<LastTry> tries;
	int64_t time_left_ms = 0;
	{
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
		std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;

		// One deadline for the whole stop, whichever thread gives which block its last tries. It counts from the
		// first last try made, not from the stop's start: the stop may wait long for background jobs, and a block
		// found meanwhile is owed its tries.
		const int64_t now = now_ms();
		int64_t& deadline = m_state->m_stopSubmitDeadlineMs;

		for (auto it = queue.begin(); it != queue.end();) {
			QueuedBlock& b = *it;
			// Not built yet: its hand-over sends it once it is.
			if (!b.built || b.last_tries) {
				++it;
				continue;
			}
			b.last_tries = true;

			if (!hosts.empty() && (deadline == 0)) {
				deadline = now + stop_submit_limit_ms();
			}
			if (hosts.empty() || (deadline <= now)) {
				if (hosts.empty()) {
					LOGERR(0, "submit_block: no daemon host to submit to");
				}
				else {
					LOGERR(0, "submit_block: the stop's time for submissions is over, the block at height " << b.height
						<< " (template id = " << b.claim.template_id << ", nonce = " << b.claim.nonce << ", extra_nonce = "
						<< b.claim.extra_nonce << ") is not submitted");
				}
				// A request in flight still ends it.
				it = (b.in_flight == 0) ? queue.erase(it) : (it + 1);
				continue;
			}

			// Each host at most once: the hosts this round has not tried yet, after the one a request in flight
			// waits for, or all of them for a finished round.
			if ((b.in_flight == 0) && (b.tried >= hosts.size())) {
				b.tried = 0;
				b.round_start = current_host_index();
			}
			for (uint32_t k = b.tried + b.in_flight; k < hosts.size(); ++k) {
				tries.push_back({ b.seq, static_cast<uint32_t>((b.round_start + k) % hosts.size()), b.request, context_of(b) });
				++b.in_flight;
			}
			b.tried = static_cast<uint32_t>(hosts.size());
			++it;
		}
		time_left_ms = deadline - now;
	}

	if (tries.empty()) {
		return;
	}

	// The default loop may run no more, or not on this thread: the last tries run on a loop of this thread's own,
	// all at once, and none of them past the deadline.
	uv_loop_t loop;
	memset(&loop, 0, sizeof(loop));
	int err = uv_loop_init(&loop);
	if (err) {
		LOGERR(0, "submit_block: failed to create event loop, error " << uv_err_name(err));
		for (const LastTry& t : tries) {
			on_last_try_ended(t.seq, false);
		}
		return;
	}
	get_loop_user_data(&loop, true);

	// The loop's queue goes when the last request has ended, and with it the last thing keeping the loop alive.
	// One count is this function's own, so that a request failing at once cannot end the loop before the others
	// are handed to it.
	size_t running = 1;
	uv_loop_t* loop_ptr = &loop;
	auto release = [&running, loop_ptr]() {
		if (--running == 0) {
			delete_loop_user_data(loop_ptr);
		}
	};

	const uint32_t time_limit_ms = static_cast<uint32_t>(std::min<int64_t>(time_left_ms, UINT32_MAX));
	for (const LastTry& t : tries) {
		++running;
		const int64_t start_us = steady_microseconds();
		const uint64_t seq = t.seq;
		const SubmitContext ctx = t.ctx;
		send_submit_block(*m_params, hosts[t.host], t.request,
			[this, ctx, start_us, seq, &release](const JSONRPCRequest::CallbackData& data) {
				on_last_try_ended(seq, on_submit_block_done(ctx, start_us, data));
				release();
			},
			loop_ptr, time_limit_ms);
	}
	release();

	uv_run(&loop, UV_RUN_DEFAULT);
	err = uv_loop_close(&loop);
	if (err) {
		LOGWARN(1, "submit_block: uv_loop_close returned error " << uv_err_name(err));
	}
}

void quorix::on_last_try_ended(uint64_t seq, bool verdict)
{
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	std::deque<QueuedBlock>& queue = m_state->m_pendingBlocks;
	auto it = find_queued(queue, seq);
	if ((it != queue.end()) && last_try_ended(*it, verdict)) {
		queue.erase(it);
	}
}

} // namespace quorix

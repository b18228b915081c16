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

#include <cstdio>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

constexpr char REQUEST_PREFIX[] = "{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"submit_block\",\"params\":[\"";
constexpr char REQUEST_SUFFIX[] = "\"]}";

// What the reply handler needs to label its lines.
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

void on_submit_block_reply(const SubmitContext& ctx, const JSONRPCRequest::CallbackData& data)
{
	std::string message;
	switch (quorix::read_submit_block_reply(data.response.data(), data.response.size(), message)) {
	case 0:
		LOGINFO(0, log::LightGreen << "submit_block: BLOCK ACCEPTED at height " << ctx.height << " and difficulty = " << ctx.difficulty);
		break;
	case 1:
		if (ctx.external) {
			LOGWARN(3, "submit_block (external blob): daemon returned error: " << message);
		}
		else {
			LOGERR(0, "submit_block: daemon returned error: '" << message << "', template id = " << ctx.template_id
				<< ", nonce = " << ctx.nonce << ", extra_nonce = " << ctx.extra_nonce << ", mm_root = " << ctx.mm_root);
		}
		break;
	case 2:
		LOGERR(0, "submit_block: invalid JSON response from daemon: 'error' is not an object");
		break;
	case 3:
		LOGERR(0, "submit_block: invalid JSON response from daemon");
		break;
	default:
		LOGWARN(0, "submit_block: daemon sent unrecognizable reply: " << log::Text{ data.response.data(), data.response.size() });
		break;
	}
}

void on_submit_block_done(bool external, int64_t start_us, const JSONRPCRequest::CallbackData& data)
{
	if (!data.error.empty()) {
		if (external) {
			LOGWARN(3, "submit_block (external blob): RPC request failed, error " << data.error);
		}
		else {
			LOGERR(0, "submit_block: RPC request failed, error " << data.error);
		}
		return;
	}
	char ms[32];
	snprintf(ms, sizeof(ms), "%.3f", static_cast<double>(steady_microseconds() - start_us) * 0.001);
	LOGINFO(4, "submit_block RPC completed in " << static_cast<const char*>(ms) << " ms");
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

void quorix::hand_over_block(PendingBlockSubmission&& block)
{
	bool submit_now = false;
	{
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);

		// Each waiting block is submitted: a later hand-over (perhaps a miner's made-up claim) never replaces one.
		if (m_state->m_pendingBlocks.size() >= MAX_PENDING_BLOCKS) {
			LOGERR(0, "submit_block: " << MAX_PENDING_BLOCKS << " blocks are waiting to be submitted already, template id = "
				<< block.template_id << ", nonce = " << block.nonce << ", extra_nonce = " << block.extra_nonce << " is dropped");
			return;
		}
		m_state->m_pendingBlocks.push_back(std::move(block));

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

void quorix::submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce)
{
	PendingBlockSubmission block;
	block.pending = true;
	block.template_id = template_id;
	block.nonce = nonce;
	block.extra_nonce = extra_nonce;
	hand_over_block(std::move(block));
}

void quorix::submit_block_async(std::vector<uint8_t>&& blob)
{
	PendingBlockSubmission block;
	block.pending = true;
	block.blob = std::move(blob);
	hand_over_block(std::move(block));
}

quorix::PendingBlockSubmission quorix::take_pending_block_submission()
{
	std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
	PendingBlockSubmission result;
	if (!m_state->m_pendingBlocks.empty()) {
		result = std::move(m_state->m_pendingBlocks.front());
		m_state->m_pendingBlocks.pop_front();
	}
	return result;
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

void quorix::submit_block()
{
	for (;;) {
		PendingBlockSubmission block = take_pending_block_submission();
		if (!block.pending) {
			return;
		}

		SubmitContext ctx;
		std::vector<uint8_t> blob;
		size_t nonce_offset = 0;
		size_t extra_nonce_offset = 0;
		size_t mm_root_offset = 0;

		// The labels of the lines: the current template unless the block's own template is still known.
		ctx.height = m_blockTemplate->height();
		ctx.difficulty = m_blockTemplate->difficulty();

		if (block.blob.empty()) {
			ctx.template_id = block.template_id;
			ctx.nonce = block.nonce;
			ctx.extra_nonce = block.extra_nonce;

			uint64_t height, sidechain_height;
			difficulty_type difficulty, aux_difficulty, sidechain_difficulty;
			if (m_blockTemplate->get_difficulties(block.template_id, height, sidechain_height, difficulty, aux_difficulty, sidechain_difficulty)) {
				ctx.height = height;
				ctx.difficulty = difficulty;
			}

			blob = m_blockTemplate->get_block_template_blob(block.template_id, block.extra_nonce, nonce_offset, extra_nonce_offset,
				mm_root_offset, ctx.mm_root);

			LOGINFO(0, log::LightGreen << "submit_block: height = " << ctx.height << ", template id = " << ctx.template_id
				<< ", nonce = " << ctx.nonce << ", extra_nonce = " << ctx.extra_nonce << ", mm_root = " << ctx.mm_root);

			if (blob.empty()) {
				LOGERR(0, "submit_block: couldn't find block template with id " << block.template_id);
				continue;
			}
		}
		else {
			blob = std::move(block.blob);
			ctx.external = true;
			LOGINFO(0, log::LightGreen << "submit_block: height = " << ctx.height << ", external blob (" << blob.size() << " bytes)");
		}

		std::vector<uint8_t> submitted;
		const std::string request = submit_block_request(blob, nonce_offset, ctx.nonce, extra_nonce_offset, ctx.extra_nonce,
			mm_root_offset, ctx.mm_root, submitted);

		// The P2P server then takes this block as seen when peers send it back.
		if (P2PServer* p2p = p2p_server()) {
			hash id;
			sha256(submitted.data(), submitted.size(), id);
			p2p->remember_monero_block_broadcast(id);
		}

		const std::vector<Params::Host>& hosts = m_params->m_hosts;
		if (hosts.empty()) {
			LOGERR(0, "submit_block: no daemon host to submit to");
			continue;
		}
		const Params::Host& host = hosts[current_host_index() % hosts.size()];

		// Once the node is stopping the default loop may run no more: the request runs to its end on a loop of
		// this thread's own.
		const bool own_loop = m_stopped.load();
		uv_loop_t loop;
		memset(&loop, 0, sizeof(loop));
		if (own_loop) {
			const int err = uv_loop_init(&loop);
			if (err) {
				LOGERR(0, "submit_block: failed to create event loop, error " << uv_err_name(err));
				continue;
			}
			get_loop_user_data(&loop, true);
		}

		const bool external = ctx.external;
		const int64_t start_us = steady_microseconds();
		uv_loop_t* loop_ptr = own_loop ? &loop : nullptr;

		JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), request, host.m_rpcLogin, m_params->m_socks5Proxy,
			host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
			[ctx](const JSONRPCRequest::CallbackData& data) { on_submit_block_reply(ctx, data); },
			[external, start_us, loop_ptr](const JSONRPCRequest::CallbackData& data) {
				on_submit_block_done(external, start_us, data);
				if (loop_ptr) {
					delete_loop_user_data(loop_ptr);
				}
			},
			loop_ptr);

		if (own_loop) {
			uv_run(&loop, UV_RUN_DEFAULT);
			const int err = uv_loop_close(&loop);
			if (err) {
				LOGWARN(1, "submit_block: uv_loop_close returned error " << uv_err_name(err));
			}
		}
	}
}

} // namespace quorix

/*
 * Runs a merge-mining client over JSON-RPC on a libuv loop thread of its own. The constructor
 * checks its input, starts the thread and asks for the chain id; a usable answer starts the poll
 * timer, and polls fetch aux jobs that are stored under m_lock for get_job. Replaced jobs move
 * into a ring, so a late solution can still find the blob it belongs to. Solutions share a few
 * in-flight slots and a waiting queue, both under m_submitLock, and each completed request frees a
 * slot for the next. The destructor wakes the loop, which closes its handles, and then waits for
 * the thread to end.
 */
#include "merge_mining_client_json_rpc.h"

#include "json_parsers.h"
#include "log.h"
#include "params.h"
#include "quorix.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace quorix {

static constexpr char log_category_prefix[] = "MergeMiningClientJSON_RPC ";

namespace {

constexpr uint64_t POLL_INTERVAL_MS = 500;
constexpr uint64_t JOB_LIFETIME_SECONDS = 1800;
constexpr uint64_t CHAIN_ID_RETRY_MS = 1000;
constexpr uint64_t CHAIN_ID_RETRY_MAX_MS = 30000;

// Atomic because the setters and the loop thread that reads these values may run on different
// threads. A poll interval of 0 means "not set" and selects POLL_INTERVAL_MS.
std::atomic<uint32_t> g_retryScaleNum{ 1 };
std::atomic<uint32_t> g_retryScaleDen{ 1 };
std::atomic<uint64_t> g_pollIntervalMs{ 0 };

// Multiplies before dividing, so a fraction below one keeps its precision: 1000 ms at 1/100 gives
// 10, where dividing first would give 0. A denominator of 0 counts as 1.
uint64_t scaled_delay(uint64_t ms)
{
	const uint64_t den = g_retryScaleDen.load();
	return ms * g_retryScaleNum.load() / (den ? den : 1);
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void write_hex_string(Writer& w, const uint8_t* data, size_t size)
{
	const std::string s = to_hex(data, size);
	w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Leaves the JSON object open: the caller adds "params" if the method has any and must close the
// object itself. The id can be constant because each reply is handled by the callbacks of the call
// that sent the request, not looked up by id.
void write_request_head(Writer& w, const char* method)
{
	w.StartObject();
	w.Key("jsonrpc");
	w.String("2.0");
	w.Key("id");
	w.String("0");
	w.Key("method");
	w.String(method);
}

// Reasons shared by every reply: the body must be a JSON object without "error" and with "result".
const rapidjson::Value* reply_result(rapidjson::Document& doc, const char* data, size_t size, bool error_message_member,
	std::string& reason)
{
	// The returned pointer refers into doc, so the caller has to keep doc alive for as long as it
	// reads the result.
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		reason = "parsing failed";
		return nullptr;
	}

	// The presence of the member decides, not its value: a reply with "error": null is also
	// treated as failed, with the "unknown error" text.
	auto err = doc.FindMember("error");
	if (err != doc.MemberEnd()) {
		const rapidjson::Value& e = err->value;
		if (e.IsString()) {
			reason.assign(e.GetString(), e.GetStringLength());
		}
		else if (error_message_member && e.IsObject() && e.HasMember("message") && e["message"].IsString()) {
			reason.assign(e["message"].GetString(), e["message"].GetStringLength());
		}
		else {
			reason = "an unknown error occurred";
		}
		return nullptr;
	}

	auto result = doc.FindMember("result");
	if (result == doc.MemberEnd()) {
		reason = "\"result\" field not found";
		return nullptr;
	}
	return &result->value;
}

} // namespace

MergeMiningClientJSON_RPC::MergeMiningClientJSON_RPC(SideChainHost* node, const std::string& host, const std::string& wallet,
	const std::string& fingerprint, const hash& sidechain_consensus_id)
	: MergeMiningClientShared(node, wallet, sidechain_consensus_id)
	, m_fingerprint(fingerprint)
	, m_loop{}
	, m_loopThread{}
	, m_timer{}
	, m_retryTimer{}
	, m_wakeup{}
{
	bool tls = false;
	if (!parse_host(host, m_host, m_port, tls)) {
		if (tls) {
			LOGERR(1, "Quorix was built without TLS support, can't connect to " << host);
		}
		else {
			LOGERR(1, "Invalid host " << host);
		}
		throw std::runtime_error("invalid host");
	}

	// The text goes into every request and into the data-API file.
	if (!is_valid_wallet(wallet)) {
		LOGERR(1, "Invalid wallet for " << host);
		throw std::runtime_error("invalid wallet");
	}

	int err = uv_loop_init(&m_loop);
	if (err) {
		LOGERR(1, "failed to create event loop, error " << uv_err_name(err));
		throw std::runtime_error("failed to create event loop");
	}

	get_loop_user_data(&m_loop, true);

	// A constructor that throws never gets its destructor called, so a failure after uv_loop_init
	// has to be cleaned up here. uv_close only schedules the closing, hence the extra uv_run:
	// uv_loop_close refuses a loop that still has open handles. Handles that are already closing
	// are skipped because libuv does not allow closing one twice.
	auto fail = [this](const char* what) {
		delete_loop_user_data(&m_loop);
		// Close whatever was initialised before the loop itself.
		uv_walk(&m_loop, [](uv_handle_t* h, void*) { if (!uv_is_closing(h)) uv_close(h, nullptr); }, nullptr);
		uv_run(&m_loop, UV_RUN_DEFAULT);
		uv_loop_close(&m_loop);
		throw std::runtime_error(what);
	};

	// Besides carrying the shutdown signal, this handle keeps uv_run from returning while no timer
	// is active and no request is pending, for instance before the first chain-id reply.
	err = uv_async_init(&m_loop, &m_wakeup, on_wakeup);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		fail("uv_async_init failed");
	}
	m_wakeup.data = this;

	err = uv_timer_init(&m_loop, &m_timer);
	if (!err) {
		err = uv_timer_init(&m_loop, &m_retryTimer);
	}
	if (err) {
		LOGERR(1, "failed to create timer, error " << uv_err_name(err));
		fail("failed to create timer");
	}
	m_timer.data = this;
	m_retryTimer.data = this;

	// Started only after the data pointers of all three handles are set, since their callbacks
	// cast data back to the client without a null check.
	err = uv_thread_create(&m_loopThread, run_loop, this);
	if (err) {
		LOGERR(1, "failed to start event loop thread, error " << uv_err_name(err));
		fail("failed to start event loop thread");
	}

	merge_mining_get_chain_id();
}

// uv_async_send is the one libuv call that may be made from another thread, so the actual teardown
// is left to on_wakeup. The join must come before the members are destroyed, because the loop
// thread and its pending callbacks use them through a raw pointer.
MergeMiningClientJSON_RPC::~MergeMiningClientJSON_RPC()
{
	uv_async_send(&m_wakeup);
	uv_thread_join(&m_loopThread);

	LOGINFO(1, "stopped");
}

void MergeMiningClientJSON_RPC::run_loop(void* data)
{
	MergeMiningClientJSON_RPC* client = static_cast<MergeMiningClientJSON_RPC*>(data);

	LOGINFO(1, "event loop started");
	set_thread_name("MM JSON RPC");

	// Returns once on_wakeup has closed the handles and the remaining requests have finished. Only
	// then can uv_loop_close succeed, so the loop is closed here on its own thread and not in the
	// destructor.
	int err = uv_run(&client->m_loop, UV_RUN_DEFAULT);
	if (err) {
		LOGWARN(1, "uv_run returned " << err);
	}

	err = uv_loop_close(&client->m_loop);
	if (err) {
		LOGWARN(1, "uv_loop_close returned error " << uv_err_name(err));
	}

	LOGINFO(1, "event loop stopped");
}

// Shuts down on the loop thread. The flag is set first, so callbacks that run later start no new
// poll or retry. Closing the submit queue under its lock makes send_submit_request turn away
// callers on other threads from then on. Solutions still waiting for a slot are discarded, while
// those in flight are left to complete.
void MergeMiningClientJSON_RPC::on_wakeup(uv_async_t* handle)
{
	MergeMiningClientJSON_RPC* client = static_cast<MergeMiningClientJSON_RPC*>(handle->data);

	// Requests still in flight end on their own (their completions see this flag and start nothing new).
	client->m_shuttingDown = true;
	{
		std::lock_guard<std::mutex> lock(client->m_submitLock);
		client->m_submitClosed = true;
		client->m_submitQueue.clear();
	}

	uv_timer_stop(&client->m_timer);
	uv_timer_stop(&client->m_retryTimer);
	uv_close(reinterpret_cast<uv_handle_t*>(&client->m_timer), nullptr);
	uv_close(reinterpret_cast<uv_handle_t*>(&client->m_retryTimer), nullptr);
	uv_close(reinterpret_cast<uv_handle_t*>(&client->m_wakeup), nullptr);
	delete_loop_user_data(&client->m_loop);
}

// ---------------------------------------------------------------------------------------------------------------------
// Host, requests and replies

bool MergeMiningClientJSON_RPC::parse_host(const std::string& text, std::string& host, uint32_t& port, bool& tls)
{
	static constexpr char tls_prefix[] = "https://";

	tls = false;
	if (text.compare(0, sizeof(tls_prefix) - 1, tls_prefix) == 0) {
		tls = true;
		return false;
	}

	std::string h = text;
	uint64_t p = 80;

	// Splits at the last colon, because an IPv6 address has colons of its own. "[::1]:8080"
	// becomes "[::1]" and 8080, and the brackets are then removed to leave "::1". Without any
	// colon the port stays 80.
	const size_t colon = h.rfind(':');
	if (colon != std::string::npos) {
		// Starting from 0 makes "host:" with no digits fail the range check below instead of
		// falling back to port 80.
		p = 0;
		for (size_t i = colon + 1; (i < h.size()) && (h[i] >= '0') && (h[i] <= '9'); ++i) {
			p = p * 10 + static_cast<uint64_t>(h[i] - '0');
			// Stopping at the first value above 65535 keeps a long run of digits from overflowing
			// p; the out-of-range value is then refused below.
			if (p > 65535) {
				break;
			}
		}
		h.resize(colon);

		if ((h.size() > 2) && (h.find(':') != std::string::npos) && (h.front() == '[') && (h.back() == ']')) {
			h = h.substr(1, h.size() - 2);
		}
	}

	if (h.empty() || (p < 1) || (p > 65535)) {
		return false;
	}

	// Written only on success, so a refused text leaves the caller's host and port as they were.
	host = h;
	port = static_cast<uint32_t>(p);
	return true;
}

std::string MergeMiningClientJSON_RPC::chain_id_request()
{
	rapidjson::StringBuffer buf;
	Writer w(buf);
	write_request_head(w, "merge_mining_get_chain_id");
	w.EndObject();
	return std::string(buf.GetString(), buf.GetSize());
}

std::string MergeMiningClientJSON_RPC::aux_block_request(const std::string& wallet, const hash& aux_hash, uint64_t height,
	const hash& prev_id)
{
	rapidjson::StringBuffer buf;
	Writer w(buf);
	write_request_head(w, "merge_mining_get_aux_block");
	w.Key("params");
	w.StartObject();
	w.Key("address");
	w.String(wallet.data(), static_cast<rapidjson::SizeType>(wallet.size()));
	w.Key("aux_hash");
	// Names the job the client already holds, so the server can answer without an "aux_hash" when
	// nothing has changed; parse_aux_block_reply reads such an answer as Unchanged.
	write_hex_string(w, aux_hash.h, HASH_SIZE);
	w.Key("height");
	w.Uint64(height);
	w.Key("prev_id");
	write_hex_string(w, prev_id.h, HASH_SIZE);
	w.EndObject();
	w.EndObject();
	return std::string(buf.GetString(), buf.GetSize());
}

std::string MergeMiningClientJSON_RPC::submit_solution_request(const std::vector<uint8_t>& aux_blob, const hash& aux_hash,
	const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t path, const hash& seed_hash)
{
	// Large enough for the whole text, so it is built without growing.
	rapidjson::StringBuffer buf(nullptr, 256 + 2 * (aux_blob.size() + blob.size() + HASH_SIZE) + 67 * merkle_proof.size());
	Writer w(buf);
	write_request_head(w, "merge_mining_submit_solution");
	w.Key("params");
	w.StartObject();
	w.Key("aux_blob");
	write_hex_string(w, aux_blob.data(), aux_blob.size());
	w.Key("aux_hash");
	write_hex_string(w, aux_hash.h, HASH_SIZE);
	w.Key("blob");
	write_hex_string(w, blob.data(), blob.size());
	w.Key("merkle_proof");
	w.StartArray();
	for (const hash& h : merkle_proof) {
		write_hex_string(w, h.h, HASH_SIZE);
	}
	w.EndArray();
	w.Key("path");
	w.Uint(path);
	w.Key("seed_hash");
	write_hex_string(w, seed_hash.h, HASH_SIZE);
	w.EndObject();
	w.EndObject();
	return std::string(buf.GetString(), buf.GetSize());
}

bool MergeMiningClientJSON_RPC::parse_chain_id_reply(const char* data, size_t size, ChainIdReply& out, std::string& reason)
{
	rapidjson::Document doc;
	const rapidjson::Value* result = reply_result(doc, data, size, false, reason);
	if (!result) {
		return false;
	}

	if (!result->IsObject() || !result->HasMember("chain_id")) {
		reason = "couldn't parse result";
		return false;
	}

	hash id;
	// Parsed into a local first, so out is untouched when the id is invalid. The ticker and
	// denomination are extras: their absence does not fail the reply.
	if (!json_get_hash(*result, "chain_id", id)) {
		reason = "invalid chain_id";
		return false;
	}

	out.chain_id = id;
	json_get_string(*result, "ticker", out.ticker);
	json_get_optional_u64(*result, "denomination", out.denomination);
	return true;
}

// Checks every required field before writing to out, so Failed and Unchanged both leave it
// untouched. Only Failed sets a reason of its own. The hash is compared before the blob is
// decoded, so a repeated job costs no decoding and needs no valid blob or difficulty.
MergeMiningClientJSON_RPC::AuxBlockResult MergeMiningClientJSON_RPC::parse_aux_block_reply(const char* data, size_t size,
	const hash& current_aux_hash, AuxBlockReply& out, std::string& reason)
{
	rapidjson::Document doc;
	const rapidjson::Value* result = reply_result(doc, data, size, false, reason);
	if (!result) {
		return AuxBlockResult::Failed;
	}

	if (!result->IsObject()) {
		reason = "couldn't parse result";
		return AuxBlockResult::Failed;
	}

	if (!result->HasMember("aux_hash")) {
		return AuxBlockResult::Unchanged;
	}

	hash aux_hash;
	if (!json_get_hash(*result, "aux_hash", aux_hash)) {
		reason = "invalid aux_hash";
		return AuxBlockResult::Failed;
	}

	if (aux_hash == current_aux_hash) {
		return AuxBlockResult::Unchanged;
	}

	auto blob = result->FindMember("aux_blob");
	// An odd number of hex digits cannot form whole bytes. It has to be refused here because the
	// division by two below would silently round it down.
	if ((blob == result->MemberEnd()) || !blob->value.IsString() || (blob->value.GetStringLength() % 2)) {
		reason = "invalid aux_blob";
		return AuxBlockResult::Failed;
	}
	std::vector<uint8_t> aux_blob(blob->value.GetStringLength() / 2);
	if (!from_hex(blob->value.GetString(), blob->value.GetStringLength(), aux_blob.data(), aux_blob.size())) {
		reason = "invalid aux_blob";
		return AuxBlockResult::Failed;
	}

	auto diff = result->FindMember("aux_diff");
	// IsUint64 refuses negative, fractional and quoted numbers, as well as values that do not fit
	// in 64 bits.
	if ((diff == result->MemberEnd()) || !diff->value.IsUint64()) {
		reason = "invalid aux_diff";
		return AuxBlockResult::Failed;
	}

	out.aux_hash = aux_hash;
	out.aux_blob = std::move(aux_blob);
	out.aux_diff = diff->value.GetUint64();
	json_get_optional_u64(*result, "aux_height", out.aux_height);
	json_get_optional_u64(*result, "aux_reward", out.aux_reward);
	json_get_optional_u64(*result, "aux_fees", out.aux_fees);
	return AuxBlockResult::Changed;
}

bool MergeMiningClientJSON_RPC::parse_submit_solution_reply(const char* data, size_t size, std::string& status_or_reason)
{
	rapidjson::Document doc;
	// The only caller that passes true, so an error object's "message" text reaches the log for a
	// refused solution; the other two parsers report such an object as an unknown error.
	const rapidjson::Value* result = reply_result(doc, data, size, true, status_or_reason);
	if (!result) {
		return false;
	}

	if (!result->IsObject()) {
		status_or_reason = "couldn't parse result";
		return false;
	}

	auto status = result->FindMember("status");
	if ((status == result->MemberEnd()) || !status->value.IsString()) {
		status_or_reason = "invalid status";
		return false;
	}

	if (status->value.GetStringLength() == 0) {
		status_or_reason = "accepted";
	}
	else {
		status_or_reason.assign(status->value.GetString(), status->value.GetStringLength());
	}
	return true;
}

// Compares with the powers of ten from 1 to 10^19, the largest that fits in 64 bits. The break at
// i == 19 leaves before d is multiplied once more, which would overflow. 0 is not valid.
bool MergeMiningClientJSON_RPC::is_valid_denomination(uint64_t denomination)
{
	uint64_t d = 1;
	for (int i = 0; i <= 19; ++i, d *= 10) {
		if (denomination == d) {
			return true;
		}
		if (i == 19) {
			break;
		}
	}
	return false;
}

// Prints whole coins, a point and the remainder. With a denomination of 1000000, digits is 6 and
// an amount of 1234567 gives "1.234567". The digit count is right only for a power of ten, which
// on_chain_id_reply ensures for the stored value. An unknown amount prints "N/A", still followed
// by the ticker if there is one.
void MergeMiningClientJSON_RPC::write_amount(log::Stream& s, const std::optional<uint64_t>& amount,
	const std::optional<uint64_t>& denomination, const std::optional<std::string>& ticker)
{
	if (!amount) {
		s << "N/A";
	}
	else if (denomination && (*denomination > 9)) {
		const uint64_t d = *denomination;
		int digits = 0;
		for (uint64_t x = d; x > 1; x /= 10) {
			++digits;
		}
		s.write_u64(*amount / d);
		s << '.';
		// The width gives the remainder one place per zero of the denomination, so that 5 out of
		// 1000000 does not read as ".5". The stream's previous width is put back for whatever is
		// written next.
		const int32_t width = s.m_numberWidth;
		s.m_numberWidth = digits;
		s.write_u64(*amount % d);
		s.m_numberWidth = width;
	}
	else {
		s.write_u64(*amount);
	}

	if (ticker) {
		s << ' ' << *ticker;
	}
}

// Doubles from one second: 0 failures give 1000 ms, 1 gives 2000, 4 give 16000. From 5 on, 32000
// is cut to 30000. The loop ends as soon as the limit is reached, so a large count can neither
// overflow the delay nor cost time.
uint64_t MergeMiningClientJSON_RPC::chain_id_retry_delay_ms(uint32_t failures)
{
	uint64_t delay = CHAIN_ID_RETRY_MS;
	for (uint32_t i = 0; (i < failures) && (delay < CHAIN_ID_RETRY_MAX_MS); ++i) {
		delay *= 2;
	}
	return (delay < CHAIN_ID_RETRY_MAX_MS) ? delay : CHAIN_ID_RETRY_MAX_MS;
}

void MergeMiningClientJSON_RPC::set_retry_delay_scale_for_tests(uint32_t num, uint32_t den)
{
	g_retryScaleNum = num;
	g_retryScaleDen = den;
}

void MergeMiningClientJSON_RPC::set_poll_interval_for_tests(uint64_t ms)
{
	g_pollIntervalMs = ms;
}

// ---------------------------------------------------------------------------------------------------------------------
// Chain id

void MergeMiningClientJSON_RPC::merge_mining_get_chain_id()
{
	// One chain-id request at a time: the next one is sent only after this one ended (from a timer).
	JSONRPCRequest::Call(m_host, static_cast<int>(m_port), chain_id_request(), std::string(), m_node->params().m_socks5Proxy,
		m_hostTLS, m_fingerprint,
		[this](const JSONRPCRequest::CallbackData& data)
		{
			on_chain_id_reply(data.response.data(), data.response.size(), data.elapsed_ms);
		},
		[this](const JSONRPCRequest::CallbackData& data)
		{
			// This callback also runs after a successful request, with an empty error. A reply
			// that arrived but could not be used is rescheduled by on_chain_id_reply instead.
			if (!data.error.empty()) {
				LOGERR(1, "couldn't get merge mining id from " << m_host << ':' << m_port << ", error " << data.error);
				// A server that is not up yet (or restarting) is asked again, less and less often.
				schedule_chain_id_retry(chain_id_retry_delay_ms(m_chainIdFailures));
				// The delay is computed before the count goes up, so the first failure waits one
				// second. The delay stops growing at 5 failures, so the cap of 32 changes no delay
				// and merely bounds the counter.
				if (m_chainIdFailures < 32) {
					++m_chainIdFailures;
				}
			}
		},
		&m_loop);
}

void MergeMiningClientJSON_RPC::schedule_chain_id_retry(uint64_t delay_ms)
{
	if (m_shuttingDown) {
		return;
	}

	LOGINFO(5, "merge_mining_get_chain_id: next try in " << delay_ms << " ms");

	// A repeat of 0 makes this a one-shot timer; each further failure arms it again. The flag is
	// checked once more when it fires, as shutdown may have begun in between.
	const int err = uv_timer_start(&m_retryTimer,
		[](uv_timer_t* timer)
		{
			MergeMiningClientJSON_RPC* client = static_cast<MergeMiningClientJSON_RPC*>(timer->data);
			if (!client->m_shuttingDown) {
				client->merge_mining_get_chain_id();
			}
		},
		scaled_delay(delay_ms), 0);

	if (err) {
		LOGERR(1, "failed to start timer, error " << uv_err_name(err));
	}
}

void MergeMiningClientJSON_RPC::on_chain_id_reply(const char* data, size_t size, double elapsed_ms)
{
	ChainIdReply reply;
	std::string reason;
	if (!parse_chain_id_reply(data, size, reply, reason)) {
		LOGWARN(3, "merge_mining_get_chain_id RPC call failed: " << reason << ". Trying again in 1 second.");
		// From a timer: nothing waits here and no lock is held, so get_job callers are never blocked.
		schedule_chain_id_retry(CHAIN_ID_RETRY_MS);
		// The server did answer, so the back-off for an unreachable server starts over from one
		// second.
		m_chainIdFailures = 0;
		return;
	}

	bool bad_denomination = false;
	{
		WriteLock lock(m_lock);
		m_job.chain_id = reply.chain_id;
		m_chainTicker = reply.ticker;
		m_chainDenomination = reply.denomination;
		// An unusable denomination is dropped and not treated as a failure: the chain id is still
		// good, and amounts are then printed in atomic units. The warning comes after the lock is
		// released and reads the value from reply, since the member has been reset.
		if (m_chainDenomination && !is_valid_denomination(*m_chainDenomination)) {
			bad_denomination = true;
			m_chainDenomination.reset();
		}
	}
	m_chainIdFailures = 0;

	if (bad_denomination) {
		LOGWARN(3, m_host << " set an invalid coin denomination value of " << *reply.denomination);
	}

	LOGINFO(1, m_host << ':' << m_port << " uses chain_id " << log::LightCyan << reply.chain_id << log::NoColor);
	if (elapsed_ms > 0.0) {
		LOGINFO(1, m_host << ':' << m_port << " ping is " << elapsed_ms << " ms");
	}

	// Polling starts only here, once a chain id is known. The timeout of 0 makes the first poll
	// run on the next loop iteration instead of after a full interval. An interval set for tests
	// takes effect at this point.
	const int err = uv_timer_start(&m_timer,
		[](uv_timer_t* timer) { static_cast<MergeMiningClientJSON_RPC*>(timer->data)->on_timer(); },
		0, g_pollIntervalMs.load() ? g_pollIntervalMs.load() : POLL_INTERVAL_MS);
	if (err) {
		LOGERR(1, "failed to start timer, error " << uv_err_name(err));
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Aux jobs

void MergeMiningClientJSON_RPC::on_timer()
{
	if (m_shuttingDown || m_node->stopped()) {
		return;
	}

	const MinerData data = m_node->get_miner_data();

	// Polls also come from finished submissions, not just from the timer, and a slow server may
	// take longer than one interval. The flag limits this to one aux-block request at a time. The
	// request's completion callback clears it on success and on failure alike; if it stayed set,
	// polling would stop for good.
	if (m_getJobRunning) {
		return;
	}
	m_getJobRunning = true;

	// Copied under the lock so that the lock is not held while the request is built and sent.
	hash aux_hash;
	{
		ReadLock lock(m_lock);
		aux_hash = m_job.aux_hash;
	}

	merge_mining_get_aux_block(data.height, data.prev_id, aux_hash);
}

void MergeMiningClientJSON_RPC::merge_mining_get_aux_block(uint64_t height, const hash& prev_id, const hash& aux_hash)
{
	JSONRPCRequest::Call(m_host, static_cast<int>(m_port), aux_block_request(m_wallet, aux_hash, height, prev_id),
		std::string(), m_node->params().m_socks5Proxy, m_hostTLS, m_fingerprint,
		[this](const JSONRPCRequest::CallbackData& data)
		{
			on_aux_block_reply(data.response.data(), data.response.size());
		},
		[this](const JSONRPCRequest::CallbackData& data)
		{
			if (!data.error.empty()) {
				LOGERR(3, "couldn't get merge mining job from " << m_host << ':' << m_port << ", error " << data.error);
			}
			m_getJobRunning = false;
		},
		&m_loop);
}

void MergeMiningClientJSON_RPC::on_aux_block_reply(const char* data, size_t size)
{
	// Only this thread changes the job, so it can be read here without the lock; the lock is taken to change it.
	AuxBlockReply reply;
	std::string reason;
	const AuxBlockResult result = parse_aux_block_reply(data, size, m_job.aux_hash, reply, reason);

	if (result == AuxBlockResult::Failed) {
		LOGWARN(3, "merge_mining_get_aux_block RPC call failed: " << reason);
		return;
	}
	if (result == AuxBlockResult::Unchanged) {
		return;
	}

	hash chain_id;
	{
		WriteLock lock(m_lock);

		// The replaced job is saved before its fields are overwritten. The blob is moved, not
		// copied, because the next assignment gives m_job a new one.
		const hash old_aux_hash = m_job.aux_hash;
		std::vector<uint8_t> old_aux_blob = std::move(m_job.aux_blob);

		m_job.aux_blob = std::move(reply.aux_blob);
		m_job.aux_hash = reply.aux_hash;
		// The reply carries a 64-bit difficulty, so the other half is zero.
		m_job.aux_diff = difficulty_type(reply.aux_diff, 0);
		// Set only when the job changes; an Unchanged reply returns earlier and does not renew it.
		// get_job measures the job's age from this value, while m_lastUpdateTime holds the
		// wall-clock time that api_status reports.
		m_job.last_update = static_cast<uint64_t>(steady_seconds());
		m_auxHeight = reply.aux_height;
		m_auxReward = reply.aux_reward;
		m_auxFees = reply.aux_fees;
		m_lastUpdateTime = static_cast<uint64_t>(wall_seconds());

		chain_id = m_job.chain_id;
		if (!chain_id.empty()) {
			// The index counts upwards and is reduced to a slot only on use, so each new entry
			// overwrites the oldest. Hash and blob share the slot, which is how
			// submit_solution_for gets from one to the other.
			const size_t slot = m_previousAuxHashesIndex % RING_SIZE;
			m_previousAuxHashes[slot] = old_aux_hash;
			m_previousAuxBlobs[slot] = std::move(old_aux_blob);
			++m_previousAuxHashesIndex;
		}
	}

	if (!chain_id.empty()) {
		// Called after the write lock is released, so that a get_job call made in response does
		// not block on m_lock.
		m_node->update_aux_data(chain_id);
	}
}

bool MergeMiningClientJSON_RPC::get_job(MergeMiningJob& job) const
{
	ReadLock lock(m_lock);

	// No chain id or no difficulty yet means that no job has been received; this is normal after
	// startup and is not logged.
	if (m_job.chain_id.empty() || m_job.aux_diff.empty()) {
		return false;
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	// A job is served for less than 1800 seconds: one stored at second 1000 is still returned at
	// 2799 and refused at 2800. On refusal, job is left as it was.
	if (now < m_job.last_update + JOB_LIFETIME_SECONDS) {
		job = m_job;
		return true;
	}

	LOGWARN(4, m_host << ':' << m_port << " merge mining data is outdated (" << (now - m_job.last_update) << " seconds old)");
	return false;
}

// ---------------------------------------------------------------------------------------------------------------------
// Solutions

void MergeMiningClientJSON_RPC::submit_solution(const std::vector<uint8_t>& coinbase_merkle_proof,
	const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
	const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path)
{
	std::string request;
	{
		// One lock covers the blob and the hash, so both come from the same job even if a poll
		// replaces it meanwhile. It is released before sending, since a finished request can lead
		// to on_timer, which takes m_lock again.
		ReadLock lock(m_lock);
		request = submit_solution_request(m_job.aux_blob, m_job.aux_hash, blob, merkle_proof, merkle_proof_path, seed_hash);
	}
	(void)coinbase_merkle_proof;
	(void)hashing_blob;
	(void)nonce_offset;
	send_submit_request(std::move(request));
}

void MergeMiningClientJSON_RPC::submit_solution_for(const hash& aux_hash, const std::vector<uint8_t>& coinbase_merkle_proof,
	const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
	const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path)
{
	(void)coinbase_merkle_proof;
	(void)hashing_blob;
	(void)nonce_offset;

	std::string request;
	{
		ReadLock lock(m_lock);

		const std::vector<uint8_t>* aux_blob = nullptr;
		if (aux_hash == m_job.aux_hash) {
			aux_blob = &m_job.aux_blob;
		}
		else {
			// Newest replaced job first: a hash that came back names its latest blob.
			for (uint32_t k = 1; k <= RING_SIZE; ++k) {
				// The index already points past the last write, so k = 1 is the job replaced most
				// recently: with an index of 5, it looks at slot 4 % RING_SIZE first.
				const size_t slot = (m_previousAuxHashesIndex - k) % RING_SIZE;
				if (m_previousAuxHashes[slot] == aux_hash) {
					aux_blob = &m_previousAuxBlobs[slot];
					break;
				}
			}
		}

		if (aux_blob) {
			// Built while the lock is held, because aux_blob points into storage that the next job
			// change would move or overwrite.
			request = submit_solution_request(*aux_blob, aux_hash, blob, merkle_proof, merkle_proof_path, seed_hash);
		}
	}

	// A built request is never empty, since it holds at least the JSON braces, so an empty one
	// means that neither the current job nor the ring has this hash.
	if (request.empty()) {
		LOGWARN(3, "merge_mining_submit_solution to " << m_host << ':' << m_port << " skipped: aux job " << aux_hash <<
			" is no longer known");
		return;
	}

	send_submit_request(std::move(request));
}

// Sends a request, queues it or drops it. The duplicate check and the claiming of a slot happen
// under one lock; otherwise two threads with the same solution could both pass the check. Bodies
// are compared as whole texts, so a solution that differs in any field counts as a new one.
void MergeMiningClientJSON_RPC::send_submit_request(std::string&& request)
{
	uint64_t id = 0;
	{
		std::lock_guard<std::mutex> lock(m_submitLock);
		if (m_submitClosed) {
			return;
		}

		const auto same = [&request](const std::string& body) { return body == request; };
		if (std::any_of(m_submitsInFlight.begin(), m_submitsInFlight.end(), [&same](const SubmitRequest& r) { return same(r.body); }) ||
			std::any_of(m_submitQueue.begin(), m_submitQueue.end(), same)) {
			LOGINFO(4, "merge_mining_submit_solution to " << m_host << ':' << m_port << ": the same solution is being submitted already");
			return;
		}

		if (m_submitsInFlight.size() < MAX_SUBMITS_IN_FLIGHT) {
			id = ++m_lastSubmitId;
			// Stores a copy because request itself is still needed for posting below, whereas the
			// queue can take it over by move.
			m_submitsInFlight.push_back(SubmitRequest{ id, request });
		}
		else if (m_submitQueue.size() < MAX_QUEUED_SUBMITS) {
			m_submitQueue.push_back(std::move(request));
			return;
		}
		else {
			// The waiting ones stay: a flood loses its newest solutions, not an older real one.
			LOGWARN(3, "merge_mining_submit_solution to " << m_host << ':' << m_port << ": " << MAX_SUBMITS_IN_FLIGHT <<
				" solutions in flight and " << MAX_QUEUED_SUBMITS << " waiting already, the newest is dropped");
			return;
		}
	}

	// Posted after m_submitLock is released: completion calls on_submit_request_done, which locks
	// the same non-recursive mutex and would deadlock if the call completed at once.
	post_submit_request(id, request);
}

void MergeMiningClientJSON_RPC::post_submit_request(uint64_t id, const std::string& request)
{
	JSONRPCRequest::Call(m_host, static_cast<int>(m_port), request, std::string(), m_node->params().m_socks5Proxy,
		m_hostTLS, m_fingerprint,
		[this](const JSONRPCRequest::CallbackData& data)
		{
			std::string text;
			if (parse_submit_solution_reply(data.response.data(), data.response.size(), text)) {
				LOGINFO(0, log::LightGreen << "merge_mining_submit_solution to " << m_host << ':' << m_port << ": " << text);
			}
			else {
				LOGWARN(3, "merge_mining_submit_solution to " << m_host << ':' << m_port << " failed: " << text);
			}
		},
		[this, id](const JSONRPCRequest::CallbackData& data)
		{
			if (!data.error.empty()) {
				LOGERR(3, "couldn't submit merge mining solution to " << m_host << ':' << m_port << ", error " << data.error);
			}
			// The slot is released here and not in the reply callback, so a request that never got
			// an answer frees its slot too.
			on_submit_request_done(id);
			// A solved job is over: ask for the next one now.
			on_timer();
		},
		&m_loop);
}

void MergeMiningClientJSON_RPC::on_submit_request_done(uint64_t id)
{
	// Ids are incremented before use and so start at 1, which leaves 0 to mean that nothing is to
	// be sent.
	uint64_t next_id = 0;
	std::string next;
	{
		std::lock_guard<std::mutex> lock(m_submitLock);
		m_submitsInFlight.erase(std::remove_if(m_submitsInFlight.begin(), m_submitsInFlight.end(),
			[id](const SubmitRequest& r) { return r.id == id; }), m_submitsInFlight.end());

		// Moves at most one waiting request, the oldest, into the slot just freed; its own
		// completion then brings in the next, so the queue drains step by step. After shutdown
		// nothing more is sent.
		if (!m_submitClosed && !m_submitQueue.empty() && (m_submitsInFlight.size() < MAX_SUBMITS_IN_FLIGHT)) {
			next = std::move(m_submitQueue.front());
			m_submitQueue.pop_front();
			next_id = ++m_lastSubmitId;
			m_submitsInFlight.push_back(SubmitRequest{ next_id, next });
		}
	}

	// Outside the lock: a request that cannot be posted completes on this thread at once.
	if (next_id) {
		post_submit_request(next_id, next);
	}
}

// Looks at the queue alone: with both slots busy there is still room as long as fewer than 8
// requests wait. The answer is a snapshot, so send_submit_request checks the limits again itself.
bool MergeMiningClientJSON_RPC::accepts_solutions() const
{
	std::lock_guard<std::mutex> lock(m_submitLock);
	return !m_submitClosed && (m_submitQueue.size() < MAX_QUEUED_SUBMITS);
}

size_t MergeMiningClientJSON_RPC::pending_submissions() const
{
	std::lock_guard<std::mutex> lock(m_submitLock);
	return m_submitsInFlight.size() + m_submitQueue.size();
}

// ---------------------------------------------------------------------------------------------------------------------
// Status

void MergeMiningClientJSON_RPC::print_status() const
{
	// Held for the whole output, so that height, difficulty, reward and fees belong to the same
	// job.
	ReadLock lock(m_lock);

	char reward_buf[128];
	log::Stream reward(reward_buf);
	write_amount(reward, m_auxReward, m_chainDenomination, m_chainTicker);

	char fees_buf[128];
	log::Stream fees(fees_buf);
	write_amount(fees, m_auxFees, m_chainDenomination, m_chainTicker);

	LOGINFO(0, "status" <<
		"\nHost       = " << m_host << ':' << m_port <<
		"\nWallet     = " << m_wallet <<
		"\nHeight     = " << m_auxHeight <<
		"\nDifficulty = " << m_job.aux_diff <<
		"\nReward     = " << log::Text{ reward.data(), static_cast<size_t>(reward.size()) } <<
		"\nFees       = " << log::Text{ fees.data(), static_cast<size_t>(fees.size()) });
}

void MergeMiningClientJSON_RPC::api_status(log::Stream& s) const
{
	ReadLock lock(m_lock);

	// The ticker is the server's text: written through the JSON writer so the file stays valid JSON.
	rapidjson::StringBuffer buf;
	Writer w(buf);
	w.StartObject();
	w.Key("api");
	w.String("JSON RPC");
	w.Key("id");
	write_hex_string(w, m_job.chain_id.h, HASH_SIZE);
	// Values that the server did not send are left out instead of being written as 0, so a reader
	// can tell "unknown" from a real zero. The id, difficulty and timestamp are written even
	// before the first job.
	if (m_chainTicker) {
		w.Key("ticker");
		w.String(m_chainTicker->data(), static_cast<rapidjson::SizeType>(m_chainTicker->size()));
	}
	if (m_chainDenomination) {
		w.Key("denomination");
		w.Uint64(*m_chainDenomination);
	}
	const std::string host = m_host + ':' + std::to_string(m_port);
	w.Key("host");
	w.String(host.data(), static_cast<rapidjson::SizeType>(host.size()));
	w.Key("wallet");
	w.String(m_wallet.data(), static_cast<rapidjson::SizeType>(m_wallet.size()));
	if (m_auxHeight) {
		w.Key("height");
		w.Uint64(*m_auxHeight);
	}
	w.Key("difficulty");
	// The low half holds the whole value, because on_aux_block_reply stores a 64-bit difficulty
	// with a zero for the other part.
	w.Uint64(m_job.aux_diff.lo);
	if (m_auxReward) {
		w.Key("reward");
		w.Uint64(*m_auxReward);
	}
	if (m_auxFees) {
		w.Key("fees");
		w.Uint64(*m_auxFees);
	}
	w.Key("timestamp");
	w.Uint64(m_lastUpdateTime);
	w.EndObject();

	s.write(buf.GetString(), buf.GetSize());
}

const char* MergeMiningClientJSON_RPC::log_category() const
{
	return log_category_prefix;
}

} // namespace quorix

/*
 * Accepts miners' connections, cuts their bytes into lines and turns each line into a login, a
 * share submission or a keepalive. A new connection must first get a place, then waits in a queue
 * ordered by login deadline that a timer checks. Its bytes go from process_request() through
 * frame_lines() to handle_json_request(), and a line that fails there ends in drop_misbehaving().
 * Requests for work on the loop arrive through async handles, which are signalled and closed under
 * the same locks. The constructor starts the loop last, and the destructor destroys the locks only
 * after shutdown().
 */
#include "stratum_server.h"

#include "log.h"
#include "platform.h"
#include "quorix.h"
#include "side_chain.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorix {

static constexpr char log_category_prefix[] = "StratumServer ";

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr uint64_t RNG_WARMUP_DRAWS = 10000;

bool is_nano_chain(const SideChain* side_chain)
{
	// A null side chain counts as not nano; the test comes first because consensus_hash() needs an
	// object.
	return side_chain && (SideChain::builtin_chain_index(side_chain->consensus_hash()) == SideChain::BUILTIN_NANO_CHAIN);
}

// Writes "{"id":<id>,"jsonrpc":"2.0","error":{"message":"<message>"}}\n"; 0 when it does not fit.
uint64_t write_error_reply(uint8_t* buf, uint64_t buf_size, uint32_t id, const char* message)
{
	// The clamp keeps the size positive when it is narrowed to int.
	log::Stream s(reinterpret_cast<char*>(buf), static_cast<int>(std::min<uint64_t>(buf_size, INT32_MAX)));
	// The message goes between the quotes as it is, so callers must pass text without quotes,
	// backslashes or line breaks, or the reply is no longer one line of valid JSON.
	s << "{\"id\":" << id << ",\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"" << message << "\"}}\n";
	return s.m_spilled ? 0 : static_cast<uint64_t>(s.m_pos);
}

} // namespace

uint64_t StratumServer::write_keepalive_reply(uint8_t* buf, uint64_t buf_size, uint32_t id)
{
	log::Stream s(reinterpret_cast<char*>(buf), static_cast<int>(std::min<uint64_t>(buf_size, INT32_MAX)));
	s << "{\"id\":" << id << ",\"jsonrpc\":\"2.0\",\"error\":null,\"result\":{\"status\":\"KEEPALIVED\"}}\n";
	// A reply cut short by the buffer is reported as 0 bytes, so half a JSON line is never passed
	// off as a whole one.
	return s.m_spilled ? 0 : static_cast<uint64_t>(s.m_pos);
}

// ---------------------------------------------------------------------------------------------------------------------
// Server

StratumServer::StratumServer(SideChainHost* node, SideChain* side_chain, const Config& config, ApiWriter api_writer)
	: TCPServer(LISTEN_BACKLOG, &StratumClient::create, std::string(), NO_PROXY, config.m_stratumProxyProtocol)
	, m_node(node)
	, m_sideChain(side_chain)
	, m_config(config)
	, m_apiWriter(std::move(api_writer))
	, m_autoDiff(config.m_autoDiff)
	, m_fullValidation(config.m_fullValidation)
	, m_nanoChain(is_nano_chain(side_chain))
	, m_extraNonce(0)
	, m_cumulativeHashes(0)
	, m_cumulativeHashesAtLastShare(0)
	, m_hashrateDataHead(0)
	, m_hashrateData15m(0)
	, m_hashrateData1h(0)
	, m_hashrateData24h(0)
	, m_cumulativeFoundSharesDiff(0.0)
	, m_totalFoundShares(0)
	, m_totalFailedShares(0)
	, m_lastShareFoundTime(0)
	, m_totalStratumShares(0)
	, m_banTime(config.m_stratumBanTime)
	, m_apiLastUpdateTime(0)
	, m_standing(config.m_stratumBanTime)
	, m_clientsWithoutRx2(0)
{
	m_loopLogCategory = log_category();
	m_places.set_places(config.m_places);
	if (!config.m_standingFile.empty()) {
		m_standing.load(config.m_standingFile, static_cast<uint64_t>(steady_seconds()), wall_seconds());
		// Counts the save interval from the load, so the first periodic save_standing() waits a
		// full interval instead of writing at once.
		m_lastStandingSave = static_cast<uint64_t>(steady_seconds());
	}
	if (config.m_places < 2 * OTHER_INCOMING_SOCKETS) {
		LOGWARN(1, "the descriptor limit leaves room for only " << config.m_places << " Stratum connections, raise it (ulimit -n)");
	}

	seed_mt19937_64(m_rng);
	memset(m_jsonValueChunk, 0, sizeof(m_jsonValueChunk));
	memset(m_jsonStackChunk, 0, sizeof(m_jsonStackChunk));

	m_callbackBuf.resize(SEND_BUF_SIZE, 0);

	// A Mersenne Twister can give poorly mixed numbers right after seeding, so the first draws are
	// thrown away before anything uses them.
	m_rng.discard(RNG_WARMUP_DRAWS);

	m_hashrateData[0] = { static_cast<uint64_t>(steady_seconds()), 0 };

	uv_mutex_init_checked(&m_resetCountersLock);
	uv_mutex_init_checked(&m_showWorkersLock);
	uv_mutex_init_checked(&m_rngLock);
	uv_mutex_init_checked(&m_blobsReadyLock);
	uv_rwlock_init_checked(&m_hashrateDataLock);

	// draw_random() takes m_rngLock, so this has to stay below the lock's initialisation. The
	// shift keeps the upper 32 bits of the 64-bit draw.
	m_extraNonce.store(static_cast<uint32_t>(draw_random() >> 32));

	// The callback finds the server through the handle's data pointer, which is set only after the
	// init call. That order works because the loop is not started until the end of the
	// constructor.
	uv_async_init_checked(&m_loop, &m_resetCountersAsync, [](uv_async_t* h) {
		static_cast<StratumServer*>(h->data)->reset_share_counters();
	});
	m_resetCountersAsync.data = this;

	uv_async_init_checked(&m_loop, &m_showWorkersAsync, [](uv_async_t* h) {
		static_cast<StratumServer*>(h->data)->show_workers();
	});
	m_showWorkersAsync.data = this;

	uv_async_init_checked(&m_loop, &m_blobsReadyAsync, [](uv_async_t* h) {
		static_cast<StratumServer*>(h->data)->on_blobs_ready();
	});
	m_blobsReadyAsync.data = this;

	// Its own timer, not a virtual hook of the base's tick: that would run on the loop while a derived server's
	// constructor is still going.
	int err = uv_timer_init(&m_loop, &m_loginTimer);
	if (err) {
		LOGERR(1, "failed to create timer, error " << uv_err_name(err));
		panic();
	}
	m_loginTimer.data = this;
	// The timer repeats, so a silent client is closed at the first tick at or after its deadline,
	// which can be up to about one interval late. Milliseconds are used here to match
	// m_loginDeadlineMs.
	err = uv_timer_start(&m_loginTimer, [](uv_timer_t* t) {
		static_cast<StratumServer*>(t->data)->close_late_logins(static_cast<uint64_t>(steady_microseconds() / 1000));
	}, LOGIN_CHECK_INTERVAL_MS, LOGIN_CHECK_INTERVAL_MS);
	if (err) {
		LOGERR(1, "failed to start timer, error " << uv_err_name(err));
		panic();
	}

	// This has to stay the last step: once the loop runs, its callbacks use the locks, handles and
	// members set up above. Without addresses to listen on, the loop is still needed for the timer
	// and the async handles.
	if (m_config.m_stratumAddresses.empty()) {
		start_loop_thread();
	}
	else {
		start_listening(m_config.m_stratumAddresses);
	}
}

StratumServer::~StratumServer()
{
	// The locks must outlive this call: on_shutdown() takes three of them, and work still running
	// on the loop may take them too.
	shutdown();

	uv_mutex_destroy(&m_resetCountersLock);
	uv_mutex_destroy(&m_showWorkersLock);
	uv_mutex_destroy(&m_rngLock);
	uv_mutex_destroy(&m_blobsReadyLock);
	uv_rwlock_destroy(&m_hashrateDataLock);
}

void StratumServer::on_shutdown()
{
	{
		// Closing under the lock that send_async_unless_closing() takes means a sender either
		// signals before the close or sees the handle closing and gives up. The uv_is_closing()
		// test matters because libuv does not allow a handle to be closed twice.
		MutexLock lock(m_resetCountersLock);
		uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_resetCountersAsync);
		if (!uv_is_closing(h)) {
			uv_close(h, nullptr);
		}
	}
	{
		MutexLock lock(m_showWorkersLock);
		uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_showWorkersAsync);
		if (!uv_is_closing(h)) {
			uv_close(h, nullptr);
		}
	}
	{
		MutexLock lock(m_blobsReadyLock);
		uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&m_blobsReadyAsync);
		if (!uv_is_closing(h)) {
			uv_close(h, nullptr);
		}
		// Dropped under the same lock as the handle's close, so no blobs are left pending for a
		// callback that will not come.
		m_pendingBlobs.reset();
	}
	m_currentBlobs.reset();

	uv_handle_t* login_timer = reinterpret_cast<uv_handle_t*>(&m_loginTimer);
	if (!uv_is_closing(login_timer)) {
		uv_close(login_timer, nullptr);
	}

	// Share checks still waiting never run; the one with libuv finishes and finds the queue empty.
	drop_waiting_share_checks();

	// Written on this thread: a save queued on a loop that is shutting down could not be relied on
	// to finish.
	save_standing(true);
}

void StratumServer::save_standing(bool now)
{
	if (m_config.m_standingFile.empty()) {
		return;
	}
	const uint64_t now_steady = static_cast<uint64_t>(steady_seconds());
	// A periodic call writes only when something changed and the interval has passed; a call with
	// now set skips both tests.
	if (!now && (!m_standing.changed() || (now_steady < m_lastStandingSave + StratumStanding::SAVE_INTERVAL_SECONDS))) {
		return;
	}
	m_lastStandingSave = now_steady;
	if (!m_standingWriter) {
		m_standingWriter = std::make_shared<StandingWriter>();
	}

	// Holds its own copy of the path and text and a share of the writer, so the worker thread
	// never touches the server and the lock lives as long as any save that needs it.
	struct Save
	{
		uv_work_t req;
		std::shared_ptr<StandingWriter> writer;
		uint64_t seq;
		std::string path, text;
	};
	Save* save = new Save{ {}, m_standingWriter, ++m_standingWriter->started, m_config.m_standingFile,
		m_standing.serialize(now_steady, wall_seconds()) };
	save->req.data = save;
	// A later save may have been written already: an older one never replaces it.
	auto write = [](uv_work_t* req) {
		Save* s = static_cast<Save*>(req->data);
		// Held during the file write as well, so two saves never write the path at the same time,
		// and the one at shutdown waits for a worker that is halfway through.
		std::lock_guard<std::mutex> l(s->writer->lock);
		// If save 1 is still queued when the shutdown writes save 2, written becomes 2; when the
		// worker reaches save 1 it finds 1 < 2 and leaves the newer file alone.
		if (s->seq < s->writer->written) {
			return;
		}
		const int err = platform::write_file_atomically(s->path, s->text);
		if (err) {
			LOGERR(1, "failed to save " << s->path << ": error " << err);
			return;
		}
		s->writer->written = s->seq;
	};
	// Marked before the write is handed over, since the text is already taken: a change made while
	// the worker writes sets the flag again, whereas marking it afterwards would lose that change.
	m_standing.saved();
	// The Save is freed exactly once: by the completion callback if libuv took the work, which
	// also runs for cancelled work, or here if it was written directly. A queue that refuses the
	// work falls back to a direct write.
	if (now || (uv_queue_work(&m_loop, &save->req, write, [](uv_work_t* req, int) { delete static_cast<Save*>(req->data); }) != 0)) {
		write(&save->req);
		delete save;
	}
}

namespace {

// uv_async_send() may be called from any thread, but not on a closed handle, hence the test under
// the lock. libuv may merge several sends into one callback, so a handler must not count on
// running once per request.
void send_async_unless_closing(uv_mutex_t& lock, uv_async_t& async)
{
	MutexLock l(lock);
	if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&async))) {
		return;
	}
	const int err = uv_async_send(&async);
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
	}
}

} // namespace

void StratumServer::reset_share_counters_async()
{
	send_async_unless_closing(m_resetCountersLock, m_resetCountersAsync);
}

void StratumServer::show_workers_async()
{
	send_async_unless_closing(m_showWorkersLock, m_showWorkersAsync);
}

uint64_t StratumServer::draw_random()
{
	// Each draw changes the generator's state, so callers on different threads must take turns.
	MutexLock lock(m_rngLock);
	return m_rng();
}

void StratumServer::print_status()
{
	update_hashrate_data(0, static_cast<uint64_t>(steady_seconds()));
	print_stratum_status();
}

// ---------------------------------------------------------------------------------------------------------------------
// Clients

StratumServer::StratumClient::StratumClient()
	: Client(m_stratumReadBuf, STRATUM_BUF_SIZE)
	, m_requestBufLen(0)
	, m_clientId(0)
	, m_jobCounter(0)
	, m_connectTime(0)
	, m_jobs{}
	, m_autoDiffData{}
	, m_autoDiffWindowSum(0)
	, m_autoDiffIndex(0)
	, m_customDiff{}
	, m_autoDiff{}
	, m_customUser{}
	, m_lastJobTarget(0)
	, m_score(0)
	, m_numSharesSubmitted(0)
	, m_numSharesFound(0)
	, m_rx2Support(0)
	, m_lastShareTime(0)
	, m_submittedJobId{}
	, m_pendingChecks(0)
	, m_claimsInCheck(0)
	, m_workShown(0)
	, m_workedChecks(0)
	, m_workProofPending(false)
	, m_lastWorkProof(0)
	, m_madeUpClaim(false)
	, m_madeUpShare(false)
	, m_loginPrev(nullptr)
	, m_loginNext(nullptr)
	, m_loginDeadlineMs(0)
	, m_awaitingLogin(false)
{
	memset(m_stratumReadBuf, 0, sizeof(m_stratumReadBuf));
	memset(m_requestBuf, 0, sizeof(m_requestBuf));
}

void StratumServer::StratumClient::reset()
{
	// A negative m_rx2Support means this client is counted in m_clientsWithoutRx2. The count is
	// given back before the field is zeroed below, or it would stay too high for good.
	if ((m_rx2Support < 0) && m_owner) {
		server()->m_clientsWithoutRx2.fetch_sub(1);
	}

	// What a leaving connection left queued must not pile up behind it.
	if (m_pendingChecks && m_owner) {
		server()->on_client_left(this);
	}
	// The places and the login queue hold plain pointers to this object, which is reused for later
	// connections; a pointer left behind would then speak for a different client. This comes
	// before Client::reset() because server() is still needed.
	if (m_owner) {
		server()->m_places.remove(this);
		server()->stop_awaiting_login(this);
	}

	Client::reset();

	m_requestBuf[0] = '\0';
	m_requestBufLen = 0;
	m_clientId = 0;
	m_jobCounter = 0;
	m_connectTime = 0;
	for (ClientJob& job : m_jobs) {
		job.m_id = 0;
	}
	m_autoDiffWindowSum = 0;
	m_autoDiffIndex = 0;
	m_customDiff = difficulty_type();
	m_autoDiff = difficulty_type();
	m_customUser[0] = '\0';
	m_lastJobTarget = 0;
	m_score = 0;
	m_numSharesSubmitted = 0;
	m_numSharesFound = 0;
	m_lastShareTime = 0;
	m_rx2Support = 0;
	for (uint32_t i = 0; i < 4; ++i) {
		// A reused connection object gives back what a busy miner's nonce sets grew to.
		tsl::robin_set<uint32_t>().swap(m_submittedNonces[i]);
		m_submittedJobId[i] = 0;
	}
	m_pendingChecks = 0;
	m_claimsInCheck = 0;
	m_workShown = 0;
	m_workedChecks = 0;
	m_workProofPending = false;
	m_lastWorkProof = 0;
	m_madeUpClaim = false;
	m_madeUpShare = false;
}

bool StratumServer::StratumClient::on_connection_ready()
{
	const int64_t now_us = steady_microseconds();
	// Set before take_place(), which uses it as the current time for both the address's standing
	// and its place.
	m_connectTime = static_cast<uint64_t>(now_us / 1000000);
	StratumServer* s = server();
	if (!s->take_place(this)) {
		return false;
	}
	// Joined only once the place is granted, so a refused connection never enters the queue.
	s->await_login(this, static_cast<uint64_t>(now_us / 1000));
	return true;
}

void StratumServer::await_login(StratumClient* client, uint64_t now_ms)
{
	// The timeout is the same for all and the clock is steady, so adding at the tail keeps the
	// list sorted by deadline and close_late_logins() need only look at the head. The client must
	// not be queued already, or its old neighbours would keep stale links.
	client->m_loginDeadlineMs = now_ms + LOGIN_TIMEOUT_SECONDS * 1000;
	client->m_loginPrev = m_loginTail;
	client->m_loginNext = nullptr;
	(m_loginTail ? m_loginTail->m_loginNext : m_loginHead) = client;
	m_loginTail = client;
	client->m_awaitingLogin = true;
}

void StratumServer::stop_awaiting_login(StratumClient* client)
{
	// Makes a second call harmless: reset() calls this for a client whether or not it is still
	// queued. A missing neighbour on either side means the head or the tail is what has to move.
	if (!client->m_awaitingLogin) {
		return;
	}
	(client->m_loginPrev ? client->m_loginPrev->m_loginNext : m_loginHead) = client->m_loginNext;
	(client->m_loginNext ? client->m_loginNext->m_loginPrev : m_loginTail) = client->m_loginPrev;
	client->m_loginPrev = client->m_loginNext = nullptr;
	client->m_awaitingLogin = false;
}

void StratumServer::close_late_logins(uint64_t now_ms)
{
	// A slow sender keeps its descriptor and its place only this long, whether or not a job goes out.
	while (m_loginHead && (now_ms >= m_loginHead->m_loginDeadlineMs)) {
		StratumClient* client = m_loginHead;
		// Unlinked before anything else, so each pass shortens the list and the loop ends even
		// when the client has logged in or is already closing and is merely skipped.
		stop_awaiting_login(client);
		if (client->logged_in() || client->m_isClosing) {
			continue;
		}
		LOGWARN(4, "client " << static_cast<const char*>(client->m_addrString) << " didn't send login data");
		drop_misbehaving(client);
		client->close();
	}
}

uint32_t StratumServer::places_for(uint32_t incoming_bound, uint32_t p2p_incoming_peers)
{
	// Summed in 64 bits so that a huge peer count cannot wrap. If the other sockets use up the
	// whole bound the result is 0, not a wrapped subtraction, and it is never more than
	// MAX_PLACES.
	const uint64_t others = static_cast<uint64_t>(p2p_incoming_peers) + OTHER_INCOMING_SOCKETS;
	return (incoming_bound > others) ? static_cast<uint32_t>(std::min<uint64_t>(incoming_bound - others, MAX_PLACES)) : 0;
}

bool StratumServer::take_place(StratumClient* client)
{
	// The same key serves the standing and the places, so what an address has earned and what it
	// holds are looked up for the same group.
	const raw_ip key = CheckQueue::address_key(client->m_addr);
	const uint64_t now = client->m_connectTime;
	const StratumPlaces::Standing standing{ m_standing.count(key, now), m_standing.until(key, now) };
	// admit() gives the verdict; carrying it out, by closing the evicted client and adding the new
	// one, is left to the code below.
	const StratumPlaces::Verdict v = m_places.admit(key, now, standing);
	if (!v.take) {
		LOGWARN_LIMITED(m_placeRefusedLog, 4, "client " << static_cast<const char*>(client->m_addrString) << " refused: its address holds "
			<< m_places.held(key) << " of " << m_places.size() << " places (" << m_places.places() << " in all, "
			<< m_places.per_address() << " per address without work shown)");
		return false;
	}
	if (v.evict) {
		StratumClient* other = static_cast<StratumClient*>(v.evict);
		LOGINFO_LIMITED(m_placeTakenLog, 4, "all " << m_places.places() << " places taken: client " << static_cast<const char*>(other->m_addrString)
			<< " (no work shown) makes room for " << static_cast<const char*>(client->m_addrString) << (v.protect_until ? " (its address has work)" : ""));
		// The place is freed here and not left to the close, which libuv completes later, so that
		// the new client can be added right away.
		m_places.remove(other);
		other->close();
	}
	m_places.add(key, client, now, v.protect_until);
	return true;
}

bool StratumServer::StratumClient::is_local() const
{
	static const uint8_t localhost_v4[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1 };
	static const uint8_t localhost_v6[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	return (memcmp(m_addr.data, localhost_v4, 16) == 0) || (memcmp(m_addr.data, localhost_v6, 16) == 0);
}

// The tail of an unfinished line stays in buf, with its size in len, until the next call. For
// example, "a", newline, "b", newline, "c" gives two callbacks of size 1 and leaves "c" with len
// 1. After an overflow or a nonzero callback result, the rest of the data is dropped.
StratumServer::FrameResult StratumServer::frame_lines(char* buf, uint32_t& len, const uint8_t* data, uint32_t size, LineCallbackBase& on_line)
{
	// Without this, the unsigned subtraction from STRATUM_BUF_SIZE below would wrap and let the
	// copy run past the buffer.
	if (len > STRATUM_BUF_SIZE) {
		len = 0;
		return FrameResult::Overflow;
	}

	// The limit is per line (its newline included): a proxy's burst of many short lines in one read is fine.
	const uint8_t* p = data;
	const uint8_t* const end = data + size;
	while (p < end) {
		const uint8_t* nl = static_cast<const uint8_t*>(memchr(p, '\n', static_cast<size_t>(end - p)));
		const uint32_t piece = static_cast<uint32_t>((nl ? nl : end) - p);

		// Counting the newline reserves the byte for the NUL. With a limit of 10 and 8 bytes held,
		// one more byte and a newline fit, while two and a newline overflow.
		if (piece + (nl ? 1u : 0u) > STRATUM_BUF_SIZE - len) {
			len = 0;
			return FrameResult::Overflow;
		}

		memcpy(buf + len, p, piece);
		len += piece;
		if (!nl) {
			break;
		}

		// The line is handed over NUL-terminated in place of its newline, then its bytes are free again.
		buf[len] = '\0';
		const uint32_t line_size = len;
		// Cleared before the callback, which may close the connection: len is not written again
		// unless the loop goes on to another line.
		len = 0;
		p = nl + 1;

		// 0 goes on to the next line, 1 reports a bad line, and another value stops without blame.
		const int r = on_line(buf, line_size);
		if (r) {
			return (r == 1) ? FrameResult::LineFailed : FrameResult::Stopped;
		}
	}
	return FrameResult::Ok;
}

int StratumServer::http_probe_kind(const char* line, uint32_t size, bool http_enabled)
{
	// The size test keeps both comparisons inside the line. A JSON object starts with a brace, so
	// a real request is never taken for a probe.
	if (!http_enabled || (size < 4)) {
		return 0;
	}
	if (memcmp(line, "GET ", 4) == 0) {
		return 1;
	}
	if (memcmp(line, "HEAD", 4) == 0) {
		return 2;
	}
	return 0;
}

const char* StratumServer::parse_envelope(PoolDocument& doc, char* line, uint32_t& id, RequestMethod& method)
{
	// Set first, so each early return leaves None and the caller's switch ends at the rejection
	// that logs the returned reason.
	method = RequestMethod::None;

	if (!json_parse_in_place(doc, line)) {
		return "parse error";
	}
	if (!doc.IsObject()) {
		return "not an object";
	}

	auto id_it = doc.FindMember("id");
	if (id_it == doc.MemberEnd()) {
		return "'id' field not found";
	}
	// Accepts 0 to 4294967295; a negative, fractional or quoted id is refused.
	if (!id_it->value.IsUint()) {
		return "'id' field is not an integer";
	}

	auto method_it = doc.FindMember("method");
	if (method_it == doc.MemberEnd()) {
		return "'method' field not found";
	}
	if (!method_it->value.IsString()) {
		return "'method' field is not a string";
	}

	id = id_it->value.GetUint();

	const char* m = method_it->value.GetString();
	const size_t n = method_it->value.GetStringLength();
	// Lengths are compared first, so a prefix such as "log" does not match and memcmp() stays
	// within both strings.
	auto is = [m, n](const char* name, size_t name_len) { return (n == name_len) && (memcmp(m, name, n) == 0); };

	if (is("login", 5)) {
		method = RequestMethod::Login;
	}
	else if (is("submit", 6)) {
		method = RequestMethod::Submit;
	}
	else if (is("keepalived", 10)) {
		method = RequestMethod::Keepalived;
	}
	else {
		return "unknown method";
	}
	return nullptr;
}

bool StratumServer::StratumClient::process_request(const uint8_t* data, uint32_t size)
{
	StratumServer* s = server();
	if (!s) {
		return false;
	}

	// The base reads every chunk into the socket buffer's start; the bytes are taken over here.
	const FrameResult r = frame_lines(m_requestBuf, m_requestBufLen, data, size, [this, s](char* line, uint32_t line_size) -> int {
		const int probe = http_probe_kind(line, line_size, s->stratum_http());
		if (probe) {
			LOGINFO(5, "client " << log::Gray << static_cast<const char*>(m_addrString) << log::NoColor
				<< " sent an HTTP " << ((probe == 1) ? "GET" : "HEAD") << " request");
			send_http_response(probe == 1);
			close();
			// Stops at the request line: the HTTP headers that follow would otherwise be read as
			// broken JSON and count against the client.
			return 2;
		}
		if (!s->handle_json_request(this, line, line_size)) {
			return 1;
		}
		// A handler may have closed the connection: the rest of the buffer goes with it.
		return m_isClosing ? 2 : 0;
	});

	// Stopped counts as success because the connection was closed on purpose. An overlong or
	// failed line goes on to drop_misbehaving() and gives false.
	switch (r) {
	case FrameResult::Ok:
	case FrameResult::Stopped:
		return true;
	case FrameResult::Overflow:
		LOGWARN(4, "client " << static_cast<const char*>(m_addrString) << " sent too long Stratum message");
		break;
	case FrameResult::LineFailed:
		break;
	}

	s->drop_misbehaving(this);
	return false;
}

bool StratumServer::handle_json_request(StratumClient* client, char* line, uint32_t size)
{
	(void)size;

	// Every parse starts over at the front of the two fixed chunks; only a request that outgrows them makes the
	// pools take heap chunks, which their destructors give back.
	rapidjson::MemoryPoolAllocator<> value_pool(m_jsonValueChunk, sizeof(m_jsonValueChunk), JSON_EXTRA_CHUNK_SIZE);
	rapidjson::MemoryPoolAllocator<> stack_pool(m_jsonStackChunk, sizeof(m_jsonStackChunk), JSON_EXTRA_CHUNK_SIZE);
	// Declared after its two pools so that it is destroyed before them. The chunks belong to the
	// server and are shared by all clients, so only one request can be parsed at a time.
	PoolDocument doc(&value_pool, 1024, &stack_pool);

	uint32_t id = 0;
	RequestMethod method;
	const char* reason = parse_envelope(doc, line, id, method);

	switch (method) {
	case RequestMethod::Login:
		LOGINFO(6, "incoming login from " << log::Gray << static_cast<const char*>(client->m_addrString));
		return client->process_login(doc, id);
	case RequestMethod::Submit:
		LOGINFO(6, "incoming share from " << log::Gray << static_cast<const char*>(client->m_addrString));
		return client->process_submit(doc, id);
	case RequestMethod::Keepalived:
		LOGINFO(6, "incoming keepalive from " << log::Gray << static_cast<const char*>(client->m_addrString));
		// XMRig sends it after a minute without a share and drops a connection whose request stays unanswered
		// for 20 s, so a logged-in miner gets the answer pools give. Before a login there is no session to keep
		// alive: nothing is sent, and the login deadline still runs.
		if (!client->logged_in()) {
			return true;
		}
		return send(client, [id](uint8_t* buf, uint64_t buf_size) {
			return write_keepalive_reply(buf, buf_size, id);
		});
	case RequestMethod::None:
		break;
	}

	LOGWARN(4, log::Yellow << "client " << static_cast<const char*>(client->m_addrString) << " invalid JSON request (" << reason << ')');
	return false;
}

bool StratumServer::StratumClient::send_error(uint32_t id, const char* message)
{
	StratumServer* s = server();
	if (!s) {
		return false;
	}
	// The lambda keeps only the pointer, so the message must stay valid until the writer has run.
	return s->send(this, [id, message](uint8_t* buf, uint64_t buf_size) {
		return write_error_reply(buf, buf_size, id, message);
	});
}

bool StratumServer::StratumClient::send_http_response(bool with_body)
{
	StratumServer* s = server();
	if (!s) {
		return false;
	}
	return s->send(this, [with_body](uint8_t* buf, uint64_t buf_size) -> uint64_t {
		// The head is the front part of HTTP_REPLY, so one buffer serves both: GET gets all of it,
		// HEAD stops where the body begins.
		const uint64_t n = with_body ? HTTP_REPLY_SIZE : HTTP_HEAD_SIZE;
		if (buf_size < n) {
			return 0;
		}
		memcpy(buf, HTTP_REPLY, n);
		return n;
	});
}

} // namespace quorix

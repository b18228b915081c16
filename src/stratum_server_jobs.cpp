// Stratum logins and jobs: the login request, the first job built from the current block template, and the
// fan-out of every new template to all logged-in miners in slices of the Stratum loop.
#include "stratum_server.h"

#include "block_template.h"
#include "log.h"
#include "pool_block.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>

namespace quorix {

// Turns login requests and new block templates into Stratum jobs. process_login() checks a request
// and on_login() answers it with a job from the current template. on_block() prepares one blob per
// connection in a HashingBlobSet, hands it over through m_pendingBlobs under m_blobsReadyLock and
// wakes on_blobs_ready(), which works through m_currentBlobs in as many slices as it needs. Both
// paths record a job in the client's m_jobs before sending it. Logins draw extra nonces from
// m_extraNonce, which on_block() moves past its own range. Targets run opposite to difficulty: a
// larger one is easier.
static constexpr char log_category_prefix[] = "StratumServer ";

namespace {

// Appends text to a fixed buffer; any overflow makes the whole message fail.
struct TextWriter
{
	TextWriter(uint8_t* buf, uint64_t size) : m_p(reinterpret_cast<char*>(buf)), m_begin(m_p), m_end(m_p + size) {}

	// Room is checked before copying and m_overflow stays set, so a short piece after a failed
	// long one can't slip in and leave a message with a hole.
	void text(const char* s, size_t n)
	{
		if (m_overflow || (static_cast<size_t>(m_end - m_p) < n)) {
			m_overflow = true;
			return;
		}
		memcpy(m_p, s, n);
		m_p += n;
	}

	template<size_t N>
	void lit(const char (&s)[N]) { text(s, N - 1); }

	// Digits come out lowest first, so tmp is filled from its end. The do-while makes zero print
	// as "0" and not as nothing.
	void dec(uint64_t v)
	{
		char tmp[24];
		int n = 0;
		do {
			tmp[sizeof(tmp) - 1 - n++] = static_cast<char>('0' + (v % 10));
			v /= 10;
		} while (v);
		text(tmp + sizeof(tmp) - n, n);
	}

	// Lower-case hex without leading zeros.
	void hex(uint64_t v)
	{
		char tmp[16];
		int n = 0;
		do {
			tmp[sizeof(tmp) - 1 - n++] = "0123456789abcdef"[v & 15];
			v >>= 4;
		} while (v);
		text(tmp + sizeof(tmp) - n, n);
	}

	void bytes_hex(const uint8_t* data, uint64_t size)
	{
		if (m_overflow || (static_cast<uint64_t>(m_end - m_p) < size * 2)) {
			m_overflow = true;
			return;
		}
		for (uint64_t i = 0; i < size; ++i) {
			*m_p++ = "0123456789abcdef"[data[i] >> 4];
			*m_p++ = "0123456789abcdef"[data[i] & 15];
		}
	}

	void target(uint64_t t)
	{
		char tmp[16];
		text(tmp, StratumServer::write_target_hex(tmp, t));
	}

	uint64_t result() const { return m_overflow ? 0 : static_cast<uint64_t>(m_p - m_begin); }

	char* m_p;
	char* m_begin;
	char* m_end;
	bool m_overflow = false;
};

// The job object shared by the login reply and the "job" notification.
void write_job_members(TextWriter& w, const uint8_t* blob, uint64_t blob_size, uint32_t job_id, uint64_t target,
	uint64_t height, const hash& seed_hash)
{
	w.lit("{\"blob\":\"");
	w.bytes_hex(blob, blob_size);
	w.lit("\",\"job_id\":\"");
	w.hex(job_id);
	w.lit("\",\"target\":\"");
	w.target(target);
	w.lit("\",\"algo\":\"rx/0\",\"height\":");
	w.dec(height);
	w.lit(",\"seed_hash\":\"");
	w.bytes_hex(seed_hash.h, HASH_SIZE);
	w.lit("\"}");
}

// The easiest of the three targets a template allows.
uint64_t template_max_target(const difficulty_type& sidechain, const difficulty_type& mainchain, const difficulty_type& aux)
{
	// The largest target is the easiest. A miner reports only hashes that meet its target, so a
	// harder one would hide hashes good enough for another of the three.
	return std::max(std::max(StratumServer::target_of(sidechain), StratumServer::target_of(mainchain)),
		StratumServer::target_of(aux));
}

} // namespace

// Gives 2^64 / d rounded up, which is 1 once d has a high half. For 1 the result wouldn't fit and
// for 0 there is none, so both get UINT64_MAX. For d = 2, (2^64 - 1) / 2 + 1 is exactly 2^63.
uint64_t StratumServer::target_of(const difficulty_type& d)
{
	if (d.hi) {
		return 1;
	}
	if (d.lo <= 1) {
		return UINT64_MAX;
	}
	// ceil(2^64 / d) = floor((2^64 - 1) / d) + 1 for every d >= 2.
	return (UINT64_MAX / d.lo) + 1;
}

// Writes the bytes lowest first, without a terminating zero. Above SHORT_TARGET_THRESHOLD only the
// upper four bytes go out and the lower 32 bits are dropped: an upper half of 0x00001234 becomes
// "34120000". Otherwise all eight are written, so out needs room for 16 characters.
uint32_t StratumServer::write_target_hex(char* out, uint64_t target)
{
	const uint32_t first = (target > SHORT_TARGET_THRESHOLD) ? 4 : 0;
	uint32_t n = 0;
	for (uint32_t i = first; i < 8; ++i) {
		const uint8_t b = static_cast<uint8_t>(target >> (i * 8));
		out[n++] = "0123456789abcdef"[b >> 4];
		out[n++] = "0123456789abcdef"[b & 15];
	}
	return n;
}

uint64_t StratumServer::write_job_notification(uint8_t* buf, uint64_t buf_size, const uint8_t* blob, uint64_t blob_size,
	uint32_t job_id, uint64_t target, uint64_t height, const hash& seed_hash)
{
	TextWriter w(buf, buf_size);
	w.lit("{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":");
	write_job_members(w, blob, blob_size, job_id, target, height, seed_hash);
	w.lit("}\n");
	return w.result();
}

uint64_t StratumServer::write_login_reply(uint8_t* buf, uint64_t buf_size, uint32_t id, uint32_t client_id, const uint8_t* blob,
	uint64_t blob_size, uint32_t job_id, uint64_t target, uint64_t height, const hash& seed_hash)
{
	TextWriter w(buf, buf_size);
	w.lit("{\"id\":");
	w.dec(id);
	w.lit(",\"jsonrpc\":\"2.0\",\"result\":{\"id\":\"");
	w.hex(client_id);
	w.lit("\",\"job\":");
	write_job_members(w, blob, blob_size, job_id, target, height, seed_hash);
	w.lit(",\"extensions\":[\"algo\"],\"status\":\"OK\"}}\n");
	return w.result();
}

// ---------------------------------------------------------------------------------------------------------------------
// Login

int32_t StratumServer::rx2_support_from_agent(const char* agent, size_t length)
{
	// Ten is the six characters of "XMRig/" plus the four compared at the end; the longer prefix
	// needs 12 + 4 = 16. This keeps each memcmp inside the text.
	if (!agent || (length < 10)) {
		return 0;
	}
	const char* version;
	if (memcmp(agent, "XMRig/", 6) == 0) {
		version = agent + 6;
	}
	else if ((length >= 16) && (memcmp(agent, "xmrig-proxy/", 12) == 0)) {
		version = agent + 12;
	}
	else {
		return 0;
	}
	// Plain text order, as the miners' versions have always compared here.
	return (memcmp(version, "6.26", 4) < 0) ? -1 : 1;
}

// Returns null on success, else the text for the log. rx2_support is 1 for yes, -1 for no and 0
// for unknown. login stays null on an error and otherwise points into the request, so it must not
// outlive it. The request must already be a JSON object, as FindMember() requires.
const char* StratumServer::read_login_params(const rapidjson::Value& request, const char*& login, int32_t& rx2_support)
{
	login = nullptr;
	rx2_support = 0;

	auto params = request.FindMember("params");
	if (params == request.MemberEnd()) {
		return "invalid JSON login request ('params' field not found)";
	}
	if (!params->value.IsObject()) {
		return "invalid JSON login request ('params' field is not an object)";
	}

	auto login_it = params->value.FindMember("login");
	if (login_it == params->value.MemberEnd()) {
		return "invalid login params ('login' field not found)";
	}
	if (!login_it->value.IsString()) {
		return "invalid login params ('login' field is not a string)";
	}

	auto algo = params->value.FindMember("algo");
	if (algo != params->value.MemberEnd()) {
		if (!algo->value.IsArray()) {
			return "invalid JSON login request ('algo' field is not an array)";
		}
		// A list of algorithms settles the matter, even an empty one: without "rx/2" the answer is
		// no. The agent is consulted only when the list is absent.
		rx2_support = -1;
		for (const rapidjson::Value& a : algo->value.GetArray()) {
			if (!a.IsString()) {
				return "invalid JSON login request ('algo[]' element is not a string)";
			}
			if ((a.GetStringLength() == 4) && (memcmp(a.GetString(), "rx/2", 4) == 0)) {
				rx2_support = 1;
				break;
			}
		}
	}
	else {
		auto agent = params->value.FindMember("agent");
		if ((agent != params->value.MemberEnd()) && agent->value.IsString()) {
			rx2_support = rx2_support_from_agent(agent->value.GetString(), agent->value.GetStringLength());
		}
	}

	login = login_it->value.GetString();
	return nullptr;
}

// Reads the number after the last '.' or '+': "rig+50000" gives 50001, or MIN_JOB_DIFFICULTY if
// that is larger. 0 means no fixed difficulty, as for "rig+50000.a", where the text after the last
// separator has no number.
uint64_t StratumServer::fixed_difficulty_from_login(const char* login)
{
	const char* sep = nullptr;
	for (const char* p = login; *p; ++p) {
		if ((*p == '.') || (*p == '+')) {
			sep = p;
		}
	}
	if (!sep) {
		return 0;
	}
	// strtoull: leading blanks and a sign allowed, stops at the first non-digit, saturates.
	const uint64_t v = strtoull(sep + 1, nullptr, 10);
	if (v == 0) {
		return 0;
	}
	return std::max<uint64_t>(v + 1, MIN_JOB_DIFFICULTY);
}

// Stops at the first '.' or '+', so "rig1+50000" gives "rig1". Dropped characters don't count
// toward the 31 that fit, and the name may end up empty.
void StratumServer::worker_name_from_login(const char* login, char (&out)[32])
{
	uint32_t n = 0;
	for (const char* p = login; *p && (*p != '+') && (*p != '.') && (n < sizeof(out) - 1); ++p) {
		const unsigned char c = static_cast<unsigned char>(*p);
		// The name goes into log lines, the workers table and JSON files unescaped.
		if ((c < 0x20) || (c > 0x7E) || (c == ',') || (c == '"') || (c == '\\')) {
			continue;
		}
		out[n++] = static_cast<char>(c);
	}
	out[n] = '\0';
}

bool StratumServer::StratumClient::process_login(const rapidjson::Value& request, uint32_t id)
{
	StratumServer* s = server();
	if (!s) {
		return false;
	}

	const char* login;
	int32_t rx2;
	const char* error = read_login_params(request, login, rx2);
	if (error) {
		LOGWARN(4, log::Yellow << "client " << static_cast<const char*>(m_addrString) << ' ' << error);
		return false;
	}

	// A farm of old miners, or one reconnecting in a loop, would repeat these for every login.
	if (rx2 < 0) {
		LOGWARN_LIMITED(s->m_noRx2LoginLog.of(m_addr, m_addressKind == 1), 3, log::Yellow << "client " << static_cast<const char*>(m_addrString)
			<< " doesn't support RandomX v2, it won't be able to mine after the Monero hardfork. Update it to the latest version.");
	}
	else if (rx2 == 0) {
		LOGWARN_LIMITED(s->m_unknownRx2LoginLog.of(m_addr, m_addressKind == 1), 3, log::Yellow << "client " << static_cast<const char*>(m_addrString)
			<< ": RandomX v2 support status is unknown. Update it to the latest version.");
	}

	return s->on_login(this, id, login, rx2);
}

// True also covers the refusal sent when the network is lost, where the connection is closed here
// after the reply. m_clientId is set only once the login reply was sent, so a login that fails
// midway doesn't count as logged in.
bool StratumServer::on_login(StratumClient* client, uint32_t id, const char* login, int32_t rx2_support)
{
	if (client->m_clientId) {
		LOGWARN(4, log::Yellow << "client " << static_cast<const char*>(client->m_addrString) << " tried to login, but it's already logged in");
		return false;
	}

	if (m_config.m_p2pNetworkLost && m_config.m_p2pNetworkLost()) {
		if (!send(client, [id](uint8_t* buf, uint64_t buf_size) {
			TextWriter w(buf, buf_size);
			w.lit("{\"id\":");
			w.dec(id);
			w.lit(",\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"Disconnected from Quorix network\"}}\n");
			return w.result();
		})) {
			return false;
		}
		client->close();
		return true;
	}

	const BlockTemplate* block = m_config.m_blockTemplate;
	if (!block) {
		// Only tools and tests run a server without a template.
		return client->send_error(id, "Login is not available yet");
	}

	client->m_rx2Support = rx2_support;
	if (rx2_support < 0) {
		m_clientsWithoutRx2.fetch_add(1);
	}

	// Gives each login a number past the range on_block() set aside: with a start of 1000 and 50
	// connections, its blobs use 1000 to 1049 and the next login gets 1050.
	const uint32_t extra_nonce = m_extraNonce.fetch_add(1);

	uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
	uint32_t blob_size;
	uint64_t height;
	uint32_t template_id;
	difficulty_type mainchain_diff, aux_diff, sidechain_diff;
	hash seed_hash;
	{
		// One lock covers the blob and the values that describe it. Read separately, a template
		// change in between could pair one template's blob with another's height or seed hash.
		ReadLock lock(block->lock());
		height = block->height();
		template_id = block->template_id();
		mainchain_diff = block->difficulty();
		aux_diff = block->aux_difficulty();
		sidechain_diff = block->pool_block().m_difficulty;
		seed_hash = block->seed_hash();
		blob_size = block->get_hashing_blob_nolock(extra_nonce, blob);
	}
	if (blob_size > sizeof(blob)) {
		// The template reports oversized headers itself; never read past the buffer here.
		return false;
	}

	const uint64_t max_target = template_max_target(sidechain_diff, mainchain_diff, aux_diff);

	const uint64_t fixed = fixed_difficulty_from_login(login);
	if (fixed) {
		client->m_customDiff = difficulty_type(fixed, 0);
		LOGINFO(5, "client " << log::Gray << static_cast<const char*>(client->m_addrString) << log::NoColor << " set custom difficulty " << fixed);
	}

	uint64_t target;
	if (fixed) {
		// A job is never harder than the template's easiest target: a miner asking for 1,000,000
		// when the lowest difficulty is 200,000 gets the target for 200,000, or TARGET_CAP if that
		// is smaller.
		target = std::min(std::max(target_of(client->m_customDiff), max_target), TARGET_CAP);
	}
	else if (m_autoDiff) {
		target = std::min(std::max(max_target, START_TARGET), TARGET_CAP);
	}
	else {
		target = std::min(max_target, TARGET_CAP);
	}

	worker_name_from_login(login, client->m_customUser);
	if (client->m_customUser[0]) {
		LOGINFO(5, "client " << log::Gray << static_cast<const char*>(client->m_addrString) << log::NoColor << " set custom user " << static_cast<const char*>(client->m_customUser));
	}

	// Four slots used in turn: job 5 overwrites job 1, as 5 & 3 and 1 & 3 are both 1. The entry is
	// in place before the miner can answer.
	const uint32_t job_id = ++client->m_jobCounter;
	client->m_jobs[job_id & 3] = { job_id, extra_nonce, template_id, target };
	client->m_lastJobTarget = target;

	uint32_t client_id;
	{
		MutexLock lock(m_rngLock);
		uint64_t r;
		// An id of 0 means not logged in, so an upper half of 0 is drawn again.
		do {
			r = m_rng();
		} while ((r >> 32) == 0);
		client_id = static_cast<uint32_t>(r >> 32);
	}

	const bool ok = send(client, [&](uint8_t* buf, uint64_t buf_size) {
		return write_login_reply(buf, buf_size, id, client_id, blob, blob_size, job_id, target, height, seed_hash);
	});
	if (!ok) {
		return false;
	}
	client->m_clientId = client_id;
	stop_awaiting_login(client);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Jobs

uint64_t StratumServer::job_target(StratumClient* client, uint64_t max_target, uint64_t now_seconds) const
{
	if (!client->m_customDiff.empty()) {
		return std::min(std::max(target_of(client->m_customDiff), max_target), TARGET_CAP);
	}
	if (!m_autoDiff) {
		return std::min(max_target, TARGET_CAP);
	}

	const uint64_t limit = std::max(max_target, LOWEST_AUTO_TARGET);

	if (!client->m_autoDiff.empty()) {
		// The entry just before the write position in the ring of 64. Times keep only 16 bits, and
		// cutting the difference to 16 bits too carries it over the wrap: last = 65530 and now =
		// 65546, cut to 10, give 16 seconds.
		const uint16_t last = client->m_autoDiffData[(client->m_autoDiffIndex - 1) % 64].m_time;
		const uint16_t silence = static_cast<uint16_t>(static_cast<uint16_t>(now_seconds) - last);
		if (silence > AUTODIFF_DECAY_SECONDS) {
			difficulty_type a = client->m_autoDiff;
			// Takes off an eighth and stores the result, so each new job during the silence is
			// easier still: 800,000 becomes 700,000, then 612,500, down to MIN_JOB_DIFFICULTY.
			a -= difficulty_type(a) /= 8;
			if (a < difficulty_type(MIN_JOB_DIFFICULTY, 0)) {
				a = difficulty_type(MIN_JOB_DIFFICULTY, 0);
			}
			client->m_autoDiff = a;
		}
		return std::min(std::max(target_of(client->m_autoDiff), limit), TARGET_CAP);
	}

	uint64_t t = std::max(limit, START_TARGET);
	// With no estimate yet, the target doubles for each full 16 seconds connected: after 50
	// seconds, 50 / 16 = 3 doublings make it 8 times the start, up to TARGET_CAP. A clock not past
	// m_connectTime gives 0, not a huge unsigned difference.
	const uint64_t k = (now_seconds > client->m_connectTime) ? (now_seconds - client->m_connectTime) / 16 : 0;
	for (uint64_t i = 0; (i < k) && (t <= TARGET_CAP - 1); ++i) {
		// Compared with half the cap before doubling, so t can neither overflow nor pass the cap.
		t = (t > TARGET_CAP / 2) ? TARGET_CAP : (t * 2);
	}
	return std::min(t, TARGET_CAP);
}

void StratumServer::on_block(const BlockTemplate& block)
{
	LOGINFO(4, "new block template at height " << block.height());

	const uint32_t n = num_connections();
	if (n == 0) {
		LOGINFO(4, "no clients connected");
	}
	else {
		const uint32_t extra_nonce_start = static_cast<uint32_t>(draw_random() >> 32);
		m_extraNonce.store(extra_nonce_start + n);

		std::unique_ptr<HashingBlobSet> set(new HashingBlobSet());
		set->m_extraNonceStart = extra_nonce_start;
		set->m_numBlobs = n;

		uint64_t height, nonce_offset;
		difficulty_type difficulty, aux_difficulty, sidechain_difficulty;
		hash seed_hash;
		uint32_t template_id;
		const uint32_t blob_size = block.get_hashing_blobs(extra_nonce_start, n, set->m_blobs, height, difficulty,
			aux_difficulty, sidechain_difficulty, seed_hash, nonce_offset, template_id);

		set->m_blobSize = blob_size;
		set->m_height = height;
		set->m_seedHash = seed_hash;
		set->m_templateId = template_id;

		if ((blob_size < BlockTemplate::HASHING_BLOB_MIN_SIZE) || (blob_size > BlockTemplate::HASHING_BLOB_MAX_SIZE)) {
			LOGERR(1, "internal error: get_hashing_blobs returned wrong sized blobs (" << blob_size << " bytes)");
			return;
		}
		// on_blobs_ready() finds a blob by multiplying its index by m_blobSize, so too little data
		// would make it read past the end.
		if (set->m_blobs.size() != static_cast<uint64_t>(n) * blob_size) {
			LOGERR(1, "internal error: get_hashing_blobs returned wrong amount of data");
			return;
		}

		set->m_maxTarget = std::min(template_max_target(sidechain_difficulty, difficulty, aux_difficulty), TARGET_CAP);

		// A set still waiting is replaced and freed, so miners go straight to the newest template.
		// A closing handle must not be signalled, hence the check first.
		MutexLock lock(m_blobsReadyLock);
		if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_blobsReadyAsync))) {
			return;
		}
		m_pendingBlobs = std::move(set);
		const int err = uv_async_send(&m_blobsReadyAsync);
		if (err) {
			LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
			m_pendingBlobs.reset();
		}
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	update_hashrate_data(0, now);
	try_api_update_local_stats(now);
}

// The caller must hold m_blobsReadyLock.
void StratumServer::send_blobs_ready_async_nolock()
{
	if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&m_blobsReadyAsync))) {
		return;
	}
	const int err = uv_async_send(&m_blobsReadyAsync);
	if (err) {
		LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
	}
}

// Sends one template's jobs and signals itself to go on when the slice is used up. Progress is
// kept in m_currentBlobs, and a newer template waits in m_pendingBlobs until this one is done.
// libuv may merge signals, so the code goes by what is pending, not by the number of calls.
void StratumServer::on_blobs_ready()
{
	const int64_t start_us = steady_microseconds();
	const uint64_t now = static_cast<uint64_t>(start_us / 1000000);

	if (!m_currentBlobs) {
		MutexLock lock(m_blobsReadyLock);
		m_currentBlobs = std::move(m_pendingBlobs);
		if (!m_currentBlobs) {
			return;
		}
	}

	HashingBlobSet& set = *m_currentBlobs;

	// The client list is made once, on the first slice, with each one's m_resetCounter, because
	// connections may come and go between slices.
	if (set.m_clients.empty() && (set.m_numBatches == 0)) {
		LOGINFO(5, "sending new job to " << num_connections() << " clients");
		set.m_clients.reserve(num_connections());
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			set.m_clients.push_back({ static_cast<StratumClient*>(c), c->m_resetCounter.load() });
		}
	}

	if (!set.m_clients.empty()) {
		++set.m_numBatches;
		uint32_t taken = 0;

		while (!set.m_clients.empty()) {
			// The clock is read once per FANOUT_CHECK_EVERY clients and not before the first, so
			// each slice makes progress.
			if ((taken > 0) && (taken % FANOUT_CHECK_EVERY == 0) &&
				(steady_microseconds() - start_us >= static_cast<int64_t>(FANOUT_SLICE_US))) {
				const int err = uv_async_send(&m_blobsReadyAsync);
				if (!err) {
					return;
				}
				// With no wake-up to count on, this slice carries on with the remaining clients.
				LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
			}

			const HashingBlobSet::Entry e = set.m_clients.back();
			set.m_clients.pop_back();
			++set.m_numClientsProcessed;
			++taken;

			StratumClient* client = e.m_client;
			if (client->m_resetCounter.load() != e.m_resetCounter) {
				continue;
			}

			// Connections without a login get no job; the login timer keeps their deadline.
			if (!client->m_clientId) {
				continue;
			}

			// More clients may be logged in by now than on_block() counted, and m_blobs has
			// nothing for them.
			if (set.m_numJobsSent >= set.m_numBlobs) {
				continue;
			}

			const uint64_t target = job_target(client, set.m_maxTarget, now);
			const uint32_t job_id = ++client->m_jobCounter;
			// Blob i belongs to extra nonce m_extraNonceStart + i, so both must use the same
			// m_numJobsSent: with a start of 1000, the fourth job sent is blob 3 with extra nonce
			// 1003.
			client->m_jobs[job_id & 3] = { job_id, set.m_extraNonceStart + set.m_numJobsSent, set.m_templateId, target };
			client->m_lastJobTarget = target;

			const uint8_t* blob = set.m_blobs.data() + static_cast<uint64_t>(set.m_numJobsSent) * set.m_blobSize;
			const uint64_t blob_size = set.m_blobSize;
			const uint64_t height = set.m_height;
			const hash seed_hash = set.m_seedHash;

			const bool ok = send(client, [blob, blob_size, job_id, target, height, seed_hash](uint8_t* buf, uint64_t buf_size) {
				return write_job_notification(buf, buf_size, blob, blob_size, job_id, target, height, seed_hash);
			});
			if (ok) {
				// Counted only on success, so a blob whose send failed goes to the next client.
				++set.m_numJobsSent;
			}
			else {
				client->close();
			}
		}
	}

	// Logged before the move below, which frees what set refers to.
	LOGINFO(3, "sent new job to " << set.m_numJobsSent << '/' << set.m_numClientsProcessed << " clients in " << set.m_numBatches << " batches");

	MutexLock lock(m_blobsReadyLock);
	// Leaves m_currentBlobs null when nothing waits, and the next wake-up then takes
	// m_pendingBlobs itself. A set that was waiting needs a new signal, since the one from
	// on_block() may be used up.
	m_currentBlobs = std::move(m_pendingBlobs);
	if (m_currentBlobs) {
		send_blobs_ready_async_nolock();
	}
}

} // namespace quorix

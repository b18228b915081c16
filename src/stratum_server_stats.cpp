// The Stratum server's statistics: the per-second ring of cumulative hashes, efforts, the status block, the
// workers table and the local "stratum" file.
#include "stratum_server.h"

#include "log.h"
#include "quorix.h"
#include "side_chain.h"

#include <cstring>

namespace quorix {

// Keeps the server's running totals under m_hashrateDataLock and turns them into hashrates,
// efforts and reports. update_hashrate_data feeds a ring whose entries hold a second and the total
// hashes up to it, and moves three window starts along behind the head, so a rate needs only two
// entries and no summing. collect_stats copies the totals under the read lock, and both the status
// log and the "stratum" output are built from that copy. Per-connection data has no lock here: it
// belongs to the server's event loop, so whatever walks the client list has to run there.
static constexpr char log_category_prefix[] = "StratumServer ";

namespace {

// Window lengths are in seconds, the unit of the ring's timestamps.
constexpr uint64_t WINDOW_15M = 900;
constexpr uint64_t WINDOW_1H = 3600;
constexpr uint64_t WINDOW_24H = 86400;

// The automatic difficulty aims at one share every 30 seconds, so it divided by 30 is the miner's hashrate.
constexpr uint64_t AUTO_DIFF_SHARE_TIME = 30;

double to_double(const difficulty_type& d)
{
	// The high half counts in units of 2^64. A double keeps 53 significant bits, enough for
	// percentages but not for exact comparisons.
	return static_cast<double>(d.hi) * 18446744073709551616.0 + static_cast<double>(d.lo);
}

} // namespace

uint64_t StratumServer::window_rate(const HashrateEntry& head, const HashrateEntry& start)
{
	// With one entry in the window, head and start are the same; returning 0 avoids a division by
	// zero and an unsigned wrap. Otherwise 900000 hashes over 900 seconds give 1000 per second.
	if (head.m_time <= start.m_time) {
		return 0;
	}
	return (head.m_hashes - start.m_hashes) / (head.m_time - start.m_time);
}

difficulty_type StratumServer::sidechain_difficulty() const
{
	return m_sideChain ? m_sideChain->difficulty() : difficulty_type();
}

// Effort is the hashes done since the last found share, as a percentage of the current side chain
// difficulty: 150 means one and a half times the expected work. An unknown or zero difficulty
// gives 0.
double StratumServer::current_effort(uint64_t total_hashes, uint64_t effort_base) const
{
	const double diff = to_double(sidechain_difficulty());
	if (diff <= 0.0) {
		return 0.0;
	}
	// check_share moves the base to the total plus the share's own difficulty before
	// update_hashrate_data adds those hashes. In between the base is ahead of the total, and a
	// plain subtraction would wrap to a huge number.
	const uint64_t done = (total_hashes > effort_base) ? (total_hashes - effort_base) : 0;
	return static_cast<double>(done) * 100.0 / diff;
}

difficulty_type StratumServer::job_difficulty(uint64_t last_job_target, const difficulty_type& sidechain_difficulty)
{
	// Target 0 would divide by zero, and target 1 would overflow to 0 in the formula below, so
	// both report the side chain difficulty. Target 2 gives (2^63 - 1) + 1 = 2^63.
	if (last_job_target < 2) {
		return sidechain_difficulty;
	}
	// ceil(2^64 / t) for t >= 2 is always floor((2^64 - 1) / t) + 1.
	return difficulty_type(UINT64_MAX / last_job_target + 1, 0);
}

// Takes the work of one accepted share and the second it belongs to. With hashes at 0 the totals
// stay as they are, but the ring and its windows still move on to the timestamp.
void StratumServer::update_hashrate_data(uint64_t hashes, uint64_t timestamp)
{
	uint64_t advice_rate = 0;
	{
		WriteLock lock(m_hashrateDataLock);

		if (hashes) {
			m_cumulativeHashes += hashes;
			++m_totalStratumShares;

			// Looked at on every 64th share only, using the 24h window as it stood before this
			// share. The rate is just noted here and logged after the lock is released, so readers
			// don't wait for the log.
			if (m_nanoChain && ((m_totalStratumShares % 64) == 0)) {
				const HashrateEntry& head = m_hashrateData[m_hashrateDataHead];
				const HashrateEntry& start = m_hashrateData[m_hashrateData24h];
				if (head.m_time > start.m_time) {
					const uint64_t rate = (head.m_hashes - start.m_hashes) / (head.m_time - start.m_time);
					if (rate > NANO_ADVICE_RATE) {
						advice_rate = rate;
					}
				}
			}
		}

		HashrateEntry* head = m_hashrateData + m_hashrateDataHead;
		// Shares of the same second overwrite one entry, so the ring advances by time and not by
		// share count. The entry stores the running total, which makes the difference of two
		// entries the work done between them.
		if (head->m_time == timestamp) {
			head->m_hashes = m_cumulativeHashes;
		}
		else {
			m_hashrateDataHead = (m_hashrateDataHead + 1) % HASHRATE_RING_SIZE;
			m_hashrateData[m_hashrateDataHead] = { timestamp, m_cumulativeHashes };
		}

		// Each start rests on the oldest entry that is not older than its window.
		auto advance = [this, timestamp](uint64_t& start, uint64_t window) {
			// Adding the window to the entry's time avoids the wrap that subtracting it from a
			// small timestamp would cause. At timestamp 10000 with window 900, an entry at 9099 is
			// passed and one at 9100 stays. Stopping at the head keeps the start on a valid entry
			// after a long pause; the rate is then 0.
			while ((start != m_hashrateDataHead) && (m_hashrateData[start].m_time + window < timestamp)) {
				start = (start + 1) % HASHRATE_RING_SIZE;
			}
		};
		advance(m_hashrateData15m, WINDOW_15M);
		advance(m_hashrateData1h, WINDOW_1H);
		advance(m_hashrateData24h, WINDOW_24H);
	}

	if (advice_rate) {
		LOGINFO(0, log::LightRed << "Your hashrate is " << log::Hashrate{ advice_rate, true }
			<< ". Please switch from Quorix-nano to Quorix-mini or Quorix-main. Quorix-nano is recommended only for small-scale miners.");
	}
}

StratumServer::Stats StratumServer::collect_stats() const
{
	Stats st;
	// These two are copied out with the rest so that the efforts can be worked out after the lock
	// is released, from values of the same moment.
	uint64_t effort_base;
	double found_diff_sum;
	{
		ReadLock lock(m_hashrateDataLock);

		const HashrateEntry& head = m_hashrateData[m_hashrateDataHead];
		st.hashrate_15m = window_rate(head, m_hashrateData[m_hashrateData15m]);
		st.hashrate_1h = window_rate(head, m_hashrateData[m_hashrateData1h]);
		st.hashrate_24h = window_rate(head, m_hashrateData[m_hashrateData24h]);
		st.total_hashes = m_cumulativeHashes;
		st.total_stratum_shares = m_totalStratumShares;
		st.last_share_found_time = m_lastShareFoundTime;
		st.shares_found = m_totalFoundShares;
		st.shares_failed = m_totalFailedShares;
		effort_base = m_cumulativeHashesAtLastShare;
		found_diff_sum = m_cumulativeFoundSharesDiff;
	}

	// The side chain's lock is never taken while the statistics lock is held.
	st.average_effort = (found_diff_sum > 0.0) ? (static_cast<double>(effort_base) * 100.0 / found_diff_sum) : 0.0;
	st.current_effort = current_effort(st.total_hashes, effort_base);
	return st;
}

StratumServer::Stats StratumServer::get_stats() const
{
	return collect_stats();
}

// Books a found share and returns its effort in percent. The share's own hashes count towards it:
// with a total of 900, a base of 400, a share of 100 and a difficulty of 250, x is 1000 and the
// effort is 600 * 100 / 250 = 240. The next share's effort then starts from x.
double StratumServer::record_found_share(uint64_t share_difficulty, double sidechain_difficulty, int64_t now)
{
	WriteLock lock(m_hashrateDataLock);
	const uint64_t x = m_cumulativeHashes + share_difficulty;
	const double effort = (sidechain_difficulty > 0.0) ? (static_cast<double>(x - m_cumulativeHashesAtLastShare) * 100.0 / sidechain_difficulty) : 0.0;
	m_cumulativeFoundSharesDiff += sidechain_difficulty;
	++m_totalFoundShares;
	m_cumulativeHashesAtLastShare = x;
	m_lastShareFoundTime = now;
	return effort;
}

void StratumServer::print_stratum_status()
{
	const Stats st = collect_stats();

	char failed_buf[128];
	log::Stream failed(failed_buf);
	// The text brings its own leading newline, so with no failures the status block has neither
	// the line nor a gap.
	if (st.shares_failed) {
		failed << log::Yellow << "\nQuorix shares failed = " << st.shares_failed << log::NoColor;
	}

	LOGINFO(0, "status" <<
		"\nHashrate (15m est)   = " << log::Hashrate{ st.hashrate_15m, true } <<
		"\nHashrate (1h  est)   = " << log::Hashrate{ st.hashrate_1h, true } <<
		"\nHashrate (24h est)   = " << log::Hashrate{ st.hashrate_24h, true } <<
		"\nStratum hashes       = " << st.total_hashes <<
		"\nStratum shares       = " << st.total_stratum_shares <<
		"\nQuorix shares found  = " << st.shares_found <<
		log::Text{ failed.data(), static_cast<size_t>(failed.size()) } <<
		"\nAverage effort       = " << st.average_effort << '%' <<
		"\nCurrent effort       = " << st.current_effort << '%' <<
		"\nConnections          = " << num_connections() << " (" << num_incoming_connections() << " incoming)");
}

void StratumServer::reset_share_counters()
{
	// The client list is a ring with m_connectedClients as its sentinel, which is not a connection
	// itself: the walk starts after it and ends on returning to it.
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		StratumClient* client = static_cast<StratumClient*>(c);
		client->m_numSharesSubmitted = 0;
		client->m_numSharesFound = 0;
	}

	{
		WriteLock lock(m_hashrateDataLock);
		// The hash total is left running because the ring's rates are differences of it. Moving
		// the base up to it restarts the current effort from 0.
		m_cumulativeHashesAtLastShare = m_cumulativeHashes;
		m_totalFoundShares = 0;
		m_totalFailedShares = 0;
		m_lastShareFoundTime = 0;
	}

	m_shareCounterResets.fetch_add(1);
	LOGINFO(5, "share counters reset");
}

void StratumServer::show_workers()
{
	const difficulty_type diff = sidechain_difficulty();
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	int addr_len = 0;
	uint32_t n = 0;
	// A first pass finds the longest address, so that the columns line up for IPv4 and IPv6
	// clients alike.
	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		addr_len = std::max(addr_len, static_cast<int>(strlen(c->m_addrString)));
	}
	const int addr_width = addr_len + 8;

	LOGINFO(0, log::pad<const char*>("IP:port", addr_width) << "TLS    " << "rx/2   " << log::pad<const char*>("uptime", 20)
		<< log::pad<const char*>("difficulty", 20) << log::pad<const char*>("hashrate", 15) << log::pad<const char*>("shares", 12)
		<< "name");

	for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const StratumClient* client = static_cast<const StratumClient*>(c);
		++n;

		// The buffers are handed on as C strings, so the zero fill gives the text its end.
		char shares_buf[32] = {};
		log::Stream shares(shares_buf);
		shares << client->m_numSharesFound << '/' << client->m_numSharesSubmitted;

		char rate_buf[64] = {};
		log::Stream rate(rate_buf);
		// The column stays blank while automatic difficulty is off or this client has no value
		// yet.
		if (m_autoDiff && !client->m_autoDiff.empty()) {
			rate << log::Hashrate{ client->m_autoDiff.lo / AUTO_DIFF_SHARE_TIME, true };
		}

		const uint64_t uptime = (now > client->m_connectTime) ? (now - client->m_connectTime) : 0;

		LOGINFO(0, log::pad<const char*>(static_cast<const char*>(client->m_addrString), addr_width)
			<< "no     "
			<< ((client->m_rx2Support > 0) ? "yes    " : "no     ")
			<< log::pad(log::Duration{ uptime }, 20)
			<< log::pad(job_difficulty(client->m_lastJobTarget, diff), 20)
			<< log::pad<const char*>(rate_buf, 15)
			<< log::pad<const char*>(shares_buf, 12)
			<< (client->m_clientId ? static_cast<const char*>(client->m_customUser) : "not logged in"));
	}

	LOGINFO(0, "Total: " << n << " workers");
}

// Returns false without ever calling done once shutdown has started. Otherwise the list is built
// later on the loop's thread and done runs there too, so it must not block the loop or rely on the
// caller's stack.
bool StratumServer::collect_workers(std::function<void(std::vector<WorkerInfo>&&)> done)
{
	if (shutdown_started()) {
		return false;
	}
	// Connection state is the loop's alone.
	return CallOnLoop(&m_loop, [this, done = std::move(done)]() {
		const difficulty_type diff = sidechain_difficulty();
		const uint64_t now = static_cast<uint64_t>(steady_seconds());
		const int64_t wall = wall_seconds();
		std::vector<WorkerInfo> workers;
		for (const Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			const StratumClient* client = static_cast<const StratumClient*>(c);
			WorkerInfo w;
			w.name = client->m_clientId ? static_cast<const char*>(client->m_customUser) : "not logged in";
			// update_auto_diff leaves the high half at 0, so the low half is the whole difficulty:
			// 300000 / 30 is 10000 hashes per second.
			w.hashrate = client->m_autoDiff.lo / AUTO_DIFF_SHARE_TIME;
			w.difficulty = job_difficulty(client->m_lastJobTarget, diff);
			w.uptime = (now > client->m_connectTime) ? (now - client->m_connectTime) : 0;
			if (client->m_lastShareTime) {
				// Share times are kept on the steady clock, which has no calendar meaning, so the
				// share's age is subtracted from the wall clock: now 5000, share at 4970 and wall
				// 1000000 give 999970. The min keeps the age from wrapping if the share is later
				// than now.
				w.last_share = wall - static_cast<int64_t>(now - std::min(now, client->m_lastShareTime));
			}
			w.shares_found = client->m_numSharesFound;
			w.shares_submitted = client->m_numSharesSubmitted;
			workers.push_back(std::move(w));
		}
		done(std::move(workers));
	});
}

bool StratumServer::try_api_update_local_stats(uint64_t timestamp)
{
	if (!m_apiWriter || !m_config.m_localStats || (m_node && m_node->stopped())) {
		return false;
	}

	uint64_t last = m_apiLastUpdateTime.load();
	// Several threads may get here at once. The exchange succeeds only if nobody has changed the
	// time since it was read, so one caller per interval writes and the others return false.
	if ((timestamp < last + API_UPDATE_INTERVAL) || !m_apiLastUpdateTime.compare_exchange_strong(last, timestamp)) {
		return false;
	}

	api_update_local_stats(timestamp);
	return true;
}

void StratumServer::api_update_local_stats(uint64_t timestamp)
{
	if (!m_apiWriter) {
		return;
	}

	// The totals are taken on the calling thread, which may be a share check's worker. They are
	// captured by value because the queued call can run after this function has returned.
	const Stats st = collect_stats();
	const uint32_t connections = num_connections();
	const uint32_t incoming = num_incoming_connections();
	const double reward_share = (m_sideChain && m_node) ? m_sideChain->tip_reward_share(m_node->params().m_wallet) : 0.0;

	// The workers array reads connection state, which only the server's loop may touch.
	CallOnLoop(&m_loop, [this, st, connections, incoming, reward_share, timestamp]() {
		m_apiWriter("stratum", [this, &st, connections, incoming, reward_share, timestamp](log::Stream& s) {
			write_local_stats(s, st, connections, incoming, reward_share, timestamp);
		});
	});
}

// The timestamp has to come from the steady clock, like m_connectTime, or the uptimes are
// meaningless; last_share_found_time, in contrast, is wall time.
void StratumServer::write_local_stats(log::Stream& s, const Stats& st, uint32_t connections, uint32_t incoming,
	double reward_share, uint64_t timestamp) const
{
	const difficulty_type diff = sidechain_difficulty();

	s << "{\"hashrate_15m\":" << st.hashrate_15m
		<< ",\"hashrate_1h\":" << st.hashrate_1h
		<< ",\"hashrate_24h\":" << st.hashrate_24h
		<< ",\"total_hashes\":" << st.total_hashes
		<< ",\"total_stratum_shares\":" << st.total_stratum_shares
		<< ",\"last_share_found_time\":" << st.last_share_found_time
		<< ",\"shares_found\":" << st.shares_found
		<< ",\"shares_failed\":" << st.shares_failed
		<< ",\"average_effort\":" << st.average_effort
		<< ",\"current_effort\":" << st.current_effort
		<< ",\"connections\":" << connections
		<< ",\"incoming_connections\":" << incoming
		<< ",\"block_reward_share_percent\":" << (reward_share * 100.0)
		<< ",\"wallet\":\"";
	if (m_node) {
		// As the user gave it: with a subaddress the mining wallet is a main address built for the payouts, which
		// the user never typed.
		s << m_node->params().m_walletText;
	}
	s << "\",\"workers\":[";

	bool first = true;
	for (const Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
		const StratumClient* client = static_cast<const StratumClient*>(c);
		const uint64_t uptime = (timestamp > client->m_connectTime) ? (timestamp - client->m_connectTime) : 0;

		if (!first) {
			s << ',';
		}
		first = false;

		// Each worker is one JSON string of comma-separated fields, not an object: address,
		// uptime, difficulty, hashrate, name. Readers depend on this order.
		s << '"' << static_cast<const char*>(client->m_addrString) << ',' << uptime << ','
			<< job_difficulty(client->m_lastJobTarget, diff) << ','
			<< (client->m_autoDiff.lo / AUTO_DIFF_SHARE_TIME) << ','
			<< (client->m_clientId ? static_cast<const char*>(client->m_customUser) : "not logged in") << '"';
	}
	s << "]}";
}

} // namespace quorix

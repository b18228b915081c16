// The queue of share checks waiting for RandomX, and what decides a block claim's road: the server-wide budget
// of claims handed to the node before their check, the addresses caught making one up, what a leaving connection
// leaves behind, and what misbehaving costs.
//
// The policy. A connection's work: the job difficulty of its shares whose PoW checked out, and 0 for good once it
// made up a claim; the same work ranks its checks and protects its place. An address (IPv4, or an IPv6 /64) has
// work while a connection there showed work within the ban time, whether it is still connected or not; its standing
// is the most connections there that held work at once within the ban time. Standing is kept in the data folder
// across restarts (bounded, and never for longer than a ban time from the start).
//
// | lane (served in this order) | what enters                                  | served                          |
// |-----------------------------|----------------------------------------------|---------------------------------|
// | WORKED_CLAIMS               | claims of connections with work              | first; by rank, then arrival    |
// | WORKED_SHARES               | their other checks                           | next; by rank, then arrival     |
// | WORKED_ADDRESS              | checks of connections without work of their  | next; addresses in turn         |
// |                             | own at an address with work, that made none  |                                 |
// |                             | up (a rig that reconnects, a NAT's newcomer) |                                 |
// |                             | while no share or claim made up there within |                                 |
// |                             | the ban time                                 |                                 |
// | CLAIMS                      | claims of connected miners without work      | then; these two in turn with    |
// | SUSPECT_CLAIMS              | claims of connections that left or made one  | SHARES, CLAIMS before SUSPECT;  |
// |                             | up, or whose address made one up lately      | addresses in turn within each   |
// | SHARES                      | other checks (a newcomer's first work check) |                                 |
//
// Rank: the work divided by the connection's checks in the worked lanes plus one, so the same work over more checks
// or connections buys no more room. When a lane is full:
// - a worked lane gives its lowest-ranked check to the lanes below (only more work can take a miner's room);
// - past a lane's bound a check is refused ("Couldn't check PoW"; a look at work only is answered unchecked);
// - past its address's bound, the connection holding the most places there (one that left first) gives its newest
//   check that is not a claim handed to the node to one holding at least two fewer; else the check is refused, and
//   when its sender holds the most there (no connection there holds more), a sender of ordinary shares, or of claims
//   once caught making one up, is a flooder: dropped as below. One holding fewer only has its check refused.
// A claim already handed to the node keeps its check past every bound, and is never the one given up: that check
// finds out a made-up one.
//
// What it costs:
// - a made-up share or claim: misbehaving (below), at once: its connection is closed with all its waiting checks,
//   claims handed to the node too (the daemon judges those). For the ban time its address's connections without
//   work of their own lose WORKED_ADDRESS (their waiting checks too) and take turns with the newcomers, while those
//   with work keep their lanes; a made-up claim also checks its address's claims of connections without work before
//   the hand-over (in SUSPECT_CLAIMS) for the ban time, and every claim for CLAIM_GATE_CLOSED_SECONDS;
// - misbehaving (a made-up share or claim, a bad line, no login within LOGIN_TIMEOUT_SECONDS of opening, whether or
//   not a job goes out, a flood, a score below MIN_SCORE): its connection is closed with its waiting checks, and its
//   address is banned unless it has work (never this machine). A ban refuses the address's new connections only:
//   those already there did nothing wrong and are answered on their merits (a NAT's rigs lose nothing to a
//   neighbour), and a faker there can repeat at most once a ban time until the address has work.
// A connection that left before its verdict: a bad share bans its address on the same terms.
// Which connections the server keeps at all (its places, and who gives way when they are full) is StratumPlaces':
// a made-up share ends whatever protected a place (work or standing) and makes it the first to give way; a
// protection that ends otherwise leaves the place its real age.
//
// | places (when the server is full)  | who gives way                                                         |
// |-----------------------------------|-----------------------------------------------------------------------|
// | connections with work             | never                                                                 |
// | a reconnecting rig of an address  | never, until it shows work of its own or the standing ends; up to the |
// | with standing N (N places)        | standing's count, it takes any place without work                     |
// | connections without work          | counted by address and by network group (IPv4 /16, IPv6 /32): a       |
// |                                   | newcomer takes the newest place of the address holding the most in    |
// |                                   | the group holding the most, when that group holds two more than its   |
// |                                   | own; else within its own group, by address; else, past GRACE_SECONDS, |
// |                                   | the oldest by the real age of its place, a protected one's too once   |
// |                                   | its standing ended (from its group or a bigger one)                   |
// | a connection that made up a share | is closed at once with its place; until the close is done its place   |
// |                                   | is the first to give way, whatever protected it, grace or not         |
#include "stratum_server.h"

#include "log.h"

#include <algorithm>
#include <map>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "StratumServer ";

// ---------------------------------------------------------------------------------------------------------------------
// CheckQueue

raw_ip StratumServer::CheckQueue::address_key(const raw_ip& ip)
{
	static constexpr uint8_t v4_prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
	if (memcmp(ip.data, v4_prefix, sizeof(v4_prefix)) == 0) {
		return ip;
	}
	// One IPv6 subscriber usually gets a whole /64: its addresses are one address here.
	raw_ip key = ip;
	memset(key.data + 8, 0, sizeof(key.data) - 8);
	return key;
}

size_t StratumServer::CheckQueue::lane_bound(Lane lane)
{
	switch (lane) {
	case WORKED_CLAIMS:  return MAX_WAITING_WORKED_CLAIMS;
	case WORKED_SHARES:  return MAX_WAITING_WORKED_SHARES;
	case CLAIMS:         return MAX_WAITING_CLAIMS;
	case SUSPECT_CLAIMS: return MAX_WAITING_SUSPECT_CLAIMS;
	// WORKED_ADDRESS, SHARES
	default:             return MAX_WAITING_SHARES;
	}
}

size_t StratumServer::CheckQueue::address_bound(Lane lane)
{
	switch (lane) {
	case CLAIMS:
	case SUSPECT_CLAIMS: return MAX_WAITING_CLAIMS_PER_ADDRESS;
	case WORKED_ADDRESS:
	case SHARES:         return MAX_WAITING_SHARES_PER_ADDRESS;
	// Work, not addresses, buys room there.
	default:             return SIZE_MAX;
	}
}

size_t StratumServer::CheckQueue::size() const
{
	size_t n = 0;
	for (uint32_t lane = 0; lane < LANES; ++lane) {
		n += size(static_cast<Lane>(lane));
	}
	return n;
}

size_t StratumServer::CheckQueue::waiting(Lane lane, const raw_ip& key) const
{
	if (worked(lane)) {
		return static_cast<size_t>(std::count_if(m_ranked[lane].begin(), m_ranked[lane].end(),
			[&key](const ShareCheck* c) { return address_key(c->m_rawIP) == key; }));
	}
	const LaneQueue& q = m_lanes[lane];
	auto it = q.m_byAddress.find(key);
	return (it != q.m_byAddress.end()) ? it->second.size() : 0;
}

StratumServer::ShareCheck* StratumServer::CheckQueue::push(ShareCheck* check, Lane lane, bool force)
{
	if (worked(lane)) {
		std::set<ShareCheck*, ByRank>& q = m_ranked[lane];
		check->m_seq = m_nextSeq++;
		if (force || (q.size() < lane_bound(lane))) {
			q.insert(check);
			return nullptr;
		}
		auto lowest = std::prev(q.end());
		if (!ByRank()(check, *lowest)) {
			return check;
		}
		ShareCheck* out = *lowest;
		q.erase(lowest);
		q.insert(check);
		return out;
	}

	LaneQueue& q = m_lanes[lane];
	if (!force && (q.m_size >= lane_bound(lane))) {
		return check;
	}
	const raw_ip key = address_key(check->m_rawIP);
	auto it = q.m_byAddress.find(key);
	if (it == q.m_byAddress.end()) {
		q.m_byAddress.emplace(key, std::deque<ShareCheck*>{ check });
		q.m_turns.push_back(key);
	}
	else {
		if (!force && (it->second.size() >= address_bound(lane))) {
			return check;
		}
		it.value().push_back(check);
	}
	++q.m_size;
	return nullptr;
}

StratumServer::ShareCheck* StratumServer::CheckQueue::pop_from(LaneQueue& q)
{
	if (q.m_turns.empty()) {
		return nullptr;
	}
	const raw_ip key = q.m_turns.front();
	q.m_turns.pop_front();

	auto it = q.m_byAddress.find(key);
	std::deque<ShareCheck*>& checks = it.value();
	ShareCheck* check = checks.front();
	checks.pop_front();
	--q.m_size;

	if (checks.empty()) {
		q.m_byAddress.erase(it);
	}
	else {
		q.m_turns.push_back(key);
	}
	return check;
}

StratumServer::ShareCheck* StratumServer::CheckQueue::pop()
{
	for (std::set<ShareCheck*, ByRank>& q : m_ranked) {
		if (!q.empty()) {
			ShareCheck* check = *q.begin();
			q.erase(q.begin());
			return check;
		}
	}

	if (ShareCheck* check = pop_from(m_lanes[WORKED_ADDRESS])) {
		return check;
	}

	// Ordinary checks take turns with the claims: a spray of claims must not keep a newcomer from showing its work.
	// Among the claims, a connected miner's go before those of connections that left or were caught, so a spray
	// that leaves at once does not delay a miner that stays.
	LaneQueue& shares = m_lanes[SHARES];
	if (!m_sharesNext || (shares.m_size == 0)) {
		for (Lane lane : { CLAIMS, SUSPECT_CLAIMS }) {
			if (ShareCheck* check = pop_from(m_lanes[lane])) {
				m_sharesNext = true;
				return check;
			}
		}
	}
	m_sharesNext = false;
	return pop_from(shares);
}

void StratumServer::CheckQueue::take_from(LaneQueue& q, const raw_ip& key, const std::function<bool(const ShareCheck&)>& take,
	std::vector<ShareCheck*>& out)
{
	auto it = q.m_byAddress.find(key);
	if (it == q.m_byAddress.end()) {
		return;
	}
	std::deque<ShareCheck*>& checks = it.value();
	const size_t before = out.size();
	auto kept = std::stable_partition(checks.begin(), checks.end(), [&take](const ShareCheck* c) { return !take(*c); });
	out.insert(out.end(), kept, checks.end());
	checks.erase(kept, checks.end());
	q.m_size -= out.size() - before;

	if (checks.empty()) {
		q.m_byAddress.erase(it);
		q.m_turns.erase(std::find(q.m_turns.begin(), q.m_turns.end(), key));
	}
}

std::vector<StratumServer::ShareCheck*> StratumServer::CheckQueue::take_if(const raw_ip* key, Lane lane, const std::function<bool(const ShareCheck&)>& take)
{
	std::vector<ShareCheck*> out;
	if (worked(lane)) {
		std::set<ShareCheck*, ByRank>& q = m_ranked[lane];
		for (auto it = q.begin(); it != q.end();) {
			if (take(**it) && (!key || (address_key((*it)->m_rawIP) == *key))) {
				out.push_back(*it);
				it = q.erase(it);
			}
			else {
				++it;
			}
		}
		return out;
	}
	if (key) {
		take_from(m_lanes[lane], *key, take, out);
		return out;
	}
	LaneQueue& q = m_lanes[lane];
	// Keys first: take_from changes the map it walks.
	std::vector<raw_ip> keys(q.m_turns.begin(), q.m_turns.end());
	for (const raw_ip& k : keys) {
		take_from(q, k, take, out);
	}
	return out;
}

std::vector<StratumServer::ShareCheck*> StratumServer::CheckQueue::take_all()
{
	std::vector<ShareCheck*> out;
	for (uint32_t lane = 0; lane < LANES; ++lane) {
		std::vector<ShareCheck*> v = take_if(nullptr, static_cast<Lane>(lane), [](const ShareCheck&) { return true; });
		out.insert(out.end(), v.begin(), v.end());
	}
	return out;
}

// ---------------------------------------------------------------------------------------------------------------------
// The server's side of the queue

void StratumServer::queue_share_check(ShareCheck* item)
{
	const int err = uv_queue_work(&m_loop, &item->m_req, on_share_found, on_after_share_found);
	if (err) {
		LOGERR(1, "uv_queue_work failed, error " << uv_err_name(err));
		on_share_found(&item->m_req);
		on_after_share_found(&item->m_req, 0);
	}
}

void StratumServer::release_share_check(ShareCheck* check)
{
	StratumClient* client = check->m_client;
	if (client->m_resetCounter.load() == check->m_clientResetCounter) {
		--client->m_pendingChecks;
		if (check->claim() && !check->m_submitAfterCheck) {
			--client->m_claimsInCheck;
		}
		if (check->m_worked) {
			--client->m_workedChecks;
		}
		if (check->m_workProof) {
			client->m_workProofPending = false;
		}
	}
	delete check;
}

size_t StratumServer::release_share_checks(const std::vector<ShareCheck*>& checks)
{
	for (ShareCheck* c : checks) {
		release_share_check(c);
	}
	return checks.size();
}

void StratumServer::drop_waiting_share_checks()
{
	const size_t dropped = release_share_checks(m_checkQueue.take_all());
	if (dropped) {
		LOGINFO(1, "dropped " << dropped << " waiting share checks");
	}
}

StratumServer::CheckQueue::Lane StratumServer::unworked_lane(const ShareCheck& check, uint64_t now_seconds) const
{
	const StratumClient* client = check.m_client;
	const bool left = (client->m_resetCounter.load() != check.m_clientResetCounter);
	if (!left && !client->m_madeUpShare && address_worked(check.m_rawIP, now_seconds) && !address_made_up(check.m_rawIP, now_seconds)) {
		return CheckQueue::WORKED_ADDRESS;
	}
	if (!check.claim()) {
		return CheckQueue::SHARES;
	}
	return (left || client->m_madeUpClaim || is_fake_claimer(check.m_rawIP, now_seconds)) ? CheckQueue::SUSPECT_CLAIMS : CheckQueue::CLAIMS;
}

namespace {

// A claim the node has already: its check is what finds out a made-up one.
bool handed_over(const StratumServer::ShareCheck& check)
{
	return check.claim() && !check.m_submitAfterCheck;
}

} // namespace

bool StratumServer::enqueue_share_check(ShareCheck* check, CheckQueue::Lane lane, uint64_t now_seconds)
{
	// The unchecked budget keeps the claims handed over few, so they may go past the bounds.
	ShareCheck* out = m_checkQueue.push(check, lane, handed_over(*check) && !CheckQueue::worked(lane));
	if (!out) {
		return true;
	}
	if (out != check) {
		demote_share_check(out, now_seconds);
		return true;
	}
	if (CheckQueue::worked(lane)) {
		demote_share_check(check, now_seconds);
		return true;
	}

	const raw_ip key = CheckQueue::address_key(check->m_rawIP);
	const bool own_bound = (m_checkQueue.waiting(lane, key) >= CheckQueue::address_bound(lane));
	StratumClient* client = check->m_client;

	// The sender holds at least as many of its address's places in the lane as any other connection there.
	bool holds_most = false;
	if (own_bound) {
		// A connection that left gives its newest place first; else the connection holding the most of its
		// address's places gives its newest one to a connection holding fewer: a flooder behind one address (a NAT,
		// a /64, this machine), reconnecting or not, must not keep its connected neighbours out.
		// Places held, and the newest check that may be given up: a claim handed to the node never is.
		using Holder = std::pair<const StratumClient*, uint32_t>;
		struct Held { size_t count = 0; const ShareCheck* newest = nullptr; };
		std::map<Holder, Held> held;
		Holder left(nullptr, 0);
		m_checkQueue.take_if(&key, lane, [&held, &left](const ShareCheck& c) {
			const Holder h(c.m_client, c.m_clientResetCounter);
			Held& x = held[h];
			++x.count;
			if (!handed_over(c)) {
				x.newest = &c;
			}
			if (c.m_client->m_resetCounter.load() != c.m_clientResetCounter) {
				left = h;
			}
			return false;
		});
		auto most = std::max_element(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.second.count < y.second.count; });
		if (left.first) {
			most = held.find(left);
		}
		const auto own = held.find(Holder(client, check->m_clientResetCounter));
		const size_t own_count = (own != held.end()) ? own->second.count : 0;
		holds_most = (own_count > 0) && std::all_of(held.begin(), held.end(), [own_count](const auto& x) { return x.second.count <= own_count; });
		if ((most != held.end()) && most->second.newest &&
			(left.first || (most->second.count > ((own != held.end()) ? own->second.count : 0) + 1))) {
			const ShareCheck* newest = most->second.newest;
			std::vector<ShareCheck*> given = m_checkQueue.take_if(&key, lane, [newest](const ShareCheck& c) { return &c == newest; });
			for (ShareCheck* c : given) {
				refuse_share_check(c);
			}
			if (!m_checkQueue.push(check, lane)) {
				return true;
			}
		}
	}

	// The sender holds the most of its address's places (one holding fewer is only refused): ordinary shares (a burst
	// of an honest miner's aux claims must not cost it the connection) or claims once caught making one up come
	// from a flooder.
	const bool flooder = holds_most && !check->m_workProof && (!check->claim() || client->m_madeUpClaim);
	if (!check->m_workProof) {
		LOGWARN_LIMITED(m_checkQueueFullLog, 3, "client " << static_cast<const char*>(check->m_address) << ": "
			<< (check->claim() ? "claim" : "share") << " checks of " << (own_bound ? "its address" : "its lane")
			<< " are at their bound (" << m_checkQueue.size(lane) << " waiting); " << (flooder ? "dropping it" : "not checked"));
	}
	if (flooder) {
		release_share_check(check);
		return false;
	}
	refuse_share_check(check);
	return true;
}

void StratumServer::demote_share_check(ShareCheck* check, uint64_t now_seconds)
{
	StratumClient* client = check->m_client;
	const bool left = (client->m_resetCounter.load() != check->m_clientResetCounter);
	if (check->m_worked && !left) {
		--client->m_workedChecks;
	}
	check->m_worked = false;
	check->m_rank = 0;
	// A departed connection's ordinary checks are not worth one.
	if (left && !check->claim()) {
		release_share_check(check);
		return;
	}
	if (ShareCheck* out = m_checkQueue.push(check, unworked_lane(*check, now_seconds), handed_over(*check))) {
		refuse_share_check(out);
	}
}

void StratumServer::refuse_share_check(ShareCheck* check)
{
	StratumClient* client = check->m_client;
	if (client->m_resetCounter.load() == check->m_clientResetCounter) {
		if (check->m_workProof) {
			// Only a look at the connection's work: the share is answered as any share that is not checked.
			check->m_workProof = false;
			client->m_workProofPending = false;
			check->m_queued = false;
			check_share(*check);
			answer_share(*check);
		}
		else {
			client->send_error(check->m_id, share_result_message(SHARE_COULDNT_CHECK));
		}
	}
	release_share_check(check);
}

void StratumServer::on_client_left(StratumClient* client)
{
	const raw_ip key = CheckQueue::address_key(client->m_addr);
	const uint32_t reset_counter = client->m_resetCounter.load();
	auto its_own = [client, reset_counter](const ShareCheck& c) {
		return (c.m_client == client) && (c.m_clientResetCounter == reset_counter);
	};
	// It made up a claim already: the rest of its claims are not worth a check once nobody waits for them. Else a
	// claim may be a real block, whoever sent it: one without work behind it waits on behind the connected miners'
	// claims; one with work keeps its rank.
	const bool made_up = client->m_madeUpClaim;

	size_t dropped = 0;
	for (uint32_t i = 0; i < CheckQueue::LANES; ++i) {
		const CheckQueue::Lane lane = static_cast<CheckQueue::Lane>(i);
		// Nobody waits for the answers to its ordinary shares, and they can no longer make the side chain sooner
		// than the miner's next ones: checking them would only let a reconnecting flooder pile up checks.
		std::vector<ShareCheck*> taken = m_checkQueue.take_if(&key, lane, [&](const ShareCheck& c) {
			return its_own(c) && (made_up || !c.claim() || (lane == CheckQueue::CLAIMS) || (lane == CheckQueue::WORKED_ADDRESS));
		});
		for (ShareCheck* c : taken) {
			if (made_up || !c->claim()) {
				release_share_check(c);
				++dropped;
			}
			else if (ShareCheck* out = m_checkQueue.push(c, CheckQueue::SUSPECT_CLAIMS, handed_over(*c))) {
				release_share_check(out);
				++dropped;
			}
		}
	}

	if (dropped) {
		LOGINFO(5, "client " << static_cast<const char*>(client->m_addrString) << " left, dropped its " << dropped << " waiting share checks");
	}
}

void StratumServer::drop_misbehaving(StratumClient* client)
{
	const raw_ip key = CheckQueue::address_key(client->m_addr);
	const uint32_t reset_counter = client->m_resetCounter.load();
	size_t dropped = 0;
	// A connection caught making up work has nothing left worth a check, not even a claim handed over: the daemon
	// judges that one.
	const bool caught = client->m_madeUpShare;
	for (uint32_t lane = 0; lane < CheckQueue::LANES; ++lane) {
		dropped += release_share_checks(m_checkQueue.take_if(&key, static_cast<CheckQueue::Lane>(lane), [&](const ShareCheck& c) {
			return (c.m_client == client) && (c.m_clientResetCounter == reset_counter) && (caught || !handed_over(c));
		}));
	}
	if (dropped) {
		LOGINFO(5, "client " << static_cast<const char*>(client->m_addrString) << " dropped with its " << dropped << " waiting share checks");
	}

	if (!client->is_local()) {
		if (address_worked(client->m_addr, static_cast<uint64_t>(steady_seconds()))) {
			LOGINFO(4, "client " << static_cast<const char*>(client->m_addrString) << " dropped; its address is not banned: a connection there has shown work lately");
		}
		else {
			client->ban(m_banTime);
		}
	}
}

bool StratumServer::address_worked(const raw_ip& ip, uint64_t now_seconds) const
{
	return m_standing.worked(CheckQueue::address_key(ip), now_seconds);
}

bool StratumServer::address_made_up(const raw_ip& ip, uint64_t now_seconds) const
{
	auto it = m_madeUpAddresses.find(CheckQueue::address_key(ip));
	return (it != m_madeUpAddresses.end()) && (now_seconds < it->second);
}

bool StratumServer::is_fake_claimer(const raw_ip& ip, uint64_t now_seconds) const
{
	auto it = m_fakeClaimers.find(CheckQueue::address_key(ip));
	return (it != m_fakeClaimers.end()) && (now_seconds < it->second);
}

bool StratumServer::check_claims_first(StratumClient* client, uint64_t now_seconds)
{
	return client->m_madeUpClaim || (client->m_claimsInCheck > 0) || ((work_of(*client) == 0) && is_fake_claimer(client->m_addr, now_seconds));
}

bool StratumServer::take_unchecked_claim(uint64_t now_ms)
{
	if (now_ms < m_claimGateClosedUntilMs) {
		return false;
	}
	// The budget as the time it would be full again: each claim taken moves it one interval on, and a claim may
	// be taken while that time is at most a burst's worth of intervals ahead.
	const uint64_t full_at = std::max(m_uncheckedClaimsFullAtMs, now_ms);
	if (full_at - now_ms > (UNCHECKED_CLAIM_BURST - 1) * UNCHECKED_CLAIM_INTERVAL_MS) {
		return false;
	}
	m_uncheckedClaimsFullAtMs = full_at + UNCHECKED_CLAIM_INTERVAL_MS;
	return true;
}

namespace {

// Remembers an address until a steady second, in a map that stays within its bound: past it, expired entries are
// pruned, then any one goes.
void remember_address(tsl::robin_map<raw_ip, uint64_t, RawIpHasher>& map, const raw_ip& key, uint64_t until, uint64_t now)
{
	if ((map.size() >= StratumServer::MAX_REMEMBERED_ADDRESSES) && (map.find(key) == map.end())) {
		for (auto it = map.begin(); it != map.end();) {
			it = (it->second <= now) ? map.erase(it) : std::next(it);
		}
		if (map.size() >= StratumServer::MAX_REMEMBERED_ADDRESSES) {
			map.erase(map.begin());
		}
	}
	map[key] = until;
}

} // namespace

void StratumServer::credit_work(const ShareCheck& check)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const raw_ip key = CheckQueue::address_key(check.m_rawIP);

	StratumClient* client = check.m_client;
	if (client->m_resetCounter.load() == check.m_clientResetCounter) {
		const uint64_t w = client->m_workShown + check.m_shareDifficulty;
		client->m_workShown = (w < client->m_workShown) ? UINT64_MAX : std::max<uint64_t>(w, 1);
		// One notion of work: what ranks its checks protects its place, and a made-up claim ends both for good.
		m_places.set_worked(client, work_of(*client) > 0);
	}

	// The address has work even when the connection has left since: a rig that reconnects keeps its standing, and
	// a farm as many places as it held with work at once.
	m_standing.on_work(key, m_places.worked(key), now);
	save_standing(false);
}

void StratumServer::on_made_up_share(const ShareCheck& check)
{
	StratumClient* client = check.m_client;
	const bool same_client = (client->m_resetCounter.load() == check.m_clientResetCounter);
	if (same_client) {
		client->m_workShown = 0;
		m_places.set_worked(client, false);
		client->m_madeUpShare = true;
		if (check.claim()) {
			client->m_madeUpClaim = true;
		}
	}
	if (check.claim()) {
		remember_fake_claimer(check);
	}

	const raw_ip key = CheckQueue::address_key(check.m_rawIP);
	const uint32_t reset_counter = check.m_clientResetCounter;
	auto its_own = [client, reset_counter](const ShareCheck& c) {
		return (c.m_client == client) && (c.m_clientResetCounter == reset_counter);
	};
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	// The address's work no longer speaks for its connections without work of their own: a spray from behind one
	// real share must take turns with the newcomers, its waiting checks too. Its rigs with work keep their lanes.
	remember_address(m_madeUpAddresses, key, now + m_banTime, now);
	for (ShareCheck* c : m_checkQueue.take_if(&key, CheckQueue::WORKED_ADDRESS, [](const ShareCheck&) { return true; })) {
		demote_share_check(c, now);
	}

	if (!same_client) {
		// It left: what else it claimed is not worth a check any more. Its neighbours' claims are theirs.
		if (check.claim()) {
			size_t dropped = 0;
			for (CheckQueue::Lane lane : { CheckQueue::WORKED_CLAIMS, CheckQueue::SUSPECT_CLAIMS }) {
				dropped += release_share_checks(m_checkQueue.take_if(&key, lane, its_own));
			}
			if (dropped) {
				LOGINFO(5, "client " << static_cast<const char*>(check.m_address) << ": dropped " << dropped
					<< " waiting block claims of its connection that left");
			}
		}
		return;
	}

	// Its checks lose the standing they had: they wait behind every miner's that has shown work, and behind its
	// address's newcomers.
	for (CheckQueue::Lane lane : { CheckQueue::WORKED_CLAIMS, CheckQueue::WORKED_SHARES, CheckQueue::CLAIMS }) {
		if ((lane == CheckQueue::CLAIMS) && !client->m_madeUpClaim) {
			continue;
		}
		for (ShareCheck* c : m_checkQueue.take_if(&key, lane, its_own)) {
			demote_share_check(c, now);
		}
	}
}

void StratumServer::remember_fake_claimer(const ShareCheck& check)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const raw_ip key = CheckQueue::address_key(check.m_rawIP);
	const bool known = is_fake_claimer(key, now);

	// Made-up claims come from fresh addresses as easily as from one: for a while every claim is checked first.
	m_claimGateClosedUntilMs = static_cast<uint64_t>(steady_microseconds() / 1000) + CLAIM_GATE_CLOSED_SECONDS * 1000;

	// Local addresses are never banned, so this is what keeps a local flooder's reconnections in check: its
	// connections that have shown no work get their claims checked first.
	remember_address(m_fakeClaimers, key, now + m_banTime, now);

	if (!known) {
		LOGWARN_LIMITED(m_fakeClaimLog, 1, "client " << static_cast<const char*>(check.m_address) << " claimed "
			<< (check.m_blockClaim ? "a mainchain" : "an aux") << " block with invalid PoW; its claims are checked before they go to the daemon for the next " << m_banTime << " seconds");
	}
}

} // namespace quorix

// The queue of share checks waiting for RandomX, and what decides a block claim's road: the server-wide budget
// of claims handed to the node before their check, the addresses caught making one up, and what a leaving
// connection leaves behind.
#include "stratum_server.h"

#include "log.h"

#include <algorithm>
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
	case CLAIMS:         return MAX_WAITING_CLAIMS;
	case SUSPECT_CLAIMS: return MAX_WAITING_SUSPECT_CLAIMS;
	default:             return MAX_WAITING_SHARES;
	}
}

size_t StratumServer::CheckQueue::address_bound(Lane lane)
{
	return (lane == SHARES) ? MAX_WAITING_SHARES_PER_ADDRESS : MAX_WAITING_CLAIMS_PER_ADDRESS;
}

size_t StratumServer::CheckQueue::waiting(Lane lane, const raw_ip& key) const
{
	const LaneQueue& q = m_lanes[lane];
	auto it = q.m_byAddress.find(key);
	return (it != q.m_byAddress.end()) ? it->second.size() : 0;
}

bool StratumServer::CheckQueue::push(ShareCheck* check, Lane lane)
{
	LaneQueue& q = m_lanes[lane];
	if (q.m_size >= lane_bound(lane)) {
		return false;
	}
	const raw_ip key = address_key(check->m_rawIP);
	auto it = q.m_byAddress.find(key);
	if (it == q.m_byAddress.end()) {
		q.m_byAddress.emplace(key, std::deque<ShareCheck*>{ check });
		q.m_turns.push_back(key);
	}
	else {
		if (it->second.size() >= address_bound(lane)) {
			return false;
		}
		it.value().push_back(check);
	}
	++q.m_size;
	return true;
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
	if (ShareCheck* check = pop_from(m_lanes[CLAIMS])) {
		return check;
	}

	LaneQueue& suspect = m_lanes[SUSPECT_CLAIMS];
	LaneQueue& shares = m_lanes[SHARES];
	const bool shares_first = m_sharesNext ? (shares.m_size > 0) : (suspect.m_size == 0);
	ShareCheck* check = pop_from(shares_first ? shares : suspect);
	if (check) {
		m_sharesNext = !shares_first;
	}
	return check;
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
	if (key) {
		take_from(m_lanes[lane], *key, take, out);
		return out;
	}
	for (LaneQueue& q : m_lanes) {
		// Keys first: take_from changes the map it walks.
		std::vector<raw_ip> keys(q.m_turns.begin(), q.m_turns.end());
		for (const raw_ip& k : keys) {
			take_from(q, k, take, out);
		}
	}
	return out;
}

std::vector<StratumServer::ShareCheck*> StratumServer::CheckQueue::take_all()
{
	return take_if(nullptr, CLAIMS, [](const ShareCheck&) { return true; });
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

void StratumServer::on_client_left(StratumClient* client)
{
	const raw_ip key = CheckQueue::address_key(client->m_addr);
	const uint32_t reset_counter = client->m_resetCounter.load();
	auto its_own = [client, reset_counter](const ShareCheck& c) {
		return (c.m_client == client) && (c.m_clientResetCounter == reset_counter);
	};

	// Nobody waits for the answers to its ordinary shares, and they can no longer make the side chain sooner than
	// the miner's next ones: checking them would only let a reconnecting flooder pile up checks without bound.
	size_t dropped = release_share_checks(m_checkQueue.take_if(&key, CheckQueue::SHARES, its_own));

	std::vector<ShareCheck*> claims = m_checkQueue.take_if(&key, CheckQueue::CLAIMS, its_own);
	if (client->m_claimsCheckedFirst) {
		// It made up a claim already: the rest of its claims are not worth a check once nobody waits for them.
		dropped += release_share_checks(claims);
		dropped += release_share_checks(m_checkQueue.take_if(&key, CheckQueue::SUSPECT_CLAIMS, its_own));
	}
	else {
		// A claim may be a real block, whoever sent it: it waits on behind the connected miners' claims.
		for (ShareCheck* c : claims) {
			if (!m_checkQueue.push(c, CheckQueue::SUSPECT_CLAIMS)) {
				release_share_check(c);
				++dropped;
			}
		}
	}

	if (dropped) {
		LOGINFO(5, "client " << static_cast<const char*>(client->m_addrString) << " left, dropped its " << dropped << " waiting share checks");
	}
}

bool StratumServer::is_fake_claimer(const raw_ip& ip, uint64_t now_seconds) const
{
	auto it = m_fakeClaimers.find(CheckQueue::address_key(ip));
	return (it != m_fakeClaimers.end()) && (now_seconds < it->second);
}

bool StratumServer::check_claims_first(StratumClient* client, uint64_t now_seconds)
{
	if (!client->m_claimsCheckedFirst && is_fake_claimer(client->m_addr, now_seconds)) {
		client->m_claimsCheckedFirst = true;
	}
	return client->m_claimsCheckedFirst || (client->m_claimsInCheck > 0);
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

void StratumServer::remember_fake_claimer(const ShareCheck& check)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const raw_ip key = CheckQueue::address_key(check.m_rawIP);
	const bool known = is_fake_claimer(key, now);

	// Made-up claims come from fresh addresses as easily as from one: for a while every claim is checked first.
	m_claimGateClosedUntilMs = static_cast<uint64_t>(steady_microseconds() / 1000) + CLAIM_GATE_CLOSED_SECONDS * 1000;

	// Local addresses are never banned, so this is what keeps a local flooder's reconnections in check.
	if (!known && (m_fakeClaimers.size() >= MAX_FAKE_CLAIMERS)) {
		for (auto it = m_fakeClaimers.begin(); it != m_fakeClaimers.end();) {
			it = (it->second <= now) ? m_fakeClaimers.erase(it) : std::next(it);
		}
		if (m_fakeClaimers.size() >= MAX_FAKE_CLAIMERS) {
			m_fakeClaimers.erase(m_fakeClaimers.begin());
		}
	}
	m_fakeClaimers[key] = now + m_banTime;

	// Claims of its connections that left are not worth a check any more; those of its connected ones wait behind
	// every other connected miner's claims from now on.
	auto left = [](const ShareCheck& c) { return c.m_client->m_resetCounter.load() != c.m_clientResetCounter; };
	const size_t dropped = release_share_checks(m_checkQueue.take_if(&key, CheckQueue::SUSPECT_CLAIMS, left));
	for (ShareCheck* c : m_checkQueue.take_if(&key, CheckQueue::CLAIMS, [](const ShareCheck&) { return true; })) {
		if (!m_checkQueue.push(c, CheckQueue::SUSPECT_CLAIMS)) {
			release_share_check(c);
		}
	}
	if (dropped) {
		LOGINFO(5, "client " << static_cast<const char*>(check.m_address) << ": dropped " << dropped
			<< " waiting block claims of its address's connections that left");
	}

	if (!known) {
		LOGWARN_LIMITED(m_fakeClaimLog, 1, "client " << static_cast<const char*>(check.m_address) << " claimed "
			<< (check.m_blockClaim ? "a mainchain" : "an aux") << " block with invalid PoW; its claims are checked before they go to the daemon for the next " << m_banTime << " seconds");
	}
}

} // namespace quorix

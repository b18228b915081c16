/*
 * Keeps the books on who holds a place and picks who must give one up. admit() moves ended
 * protections and returns a verdict, but records nothing about the newcomer: that takes a call to
 * add(), after which set_worked() and remove() follow the connection's life. A holder without work
 * stands in m_byAge, in its address's list and in the counts that rank addresses and groups. These
 * must change together, which join_unworked() and leave_unworked() see to. Nothing here locks, so
 * calls must not overlap.
 */
#include "stratum_server_places.h"

#include <cstring>

namespace quorix {

namespace {

// Connections past their grace looked at for one that may give way, before a newcomer is refused.
constexpr uint32_t MAX_GRACE_SCAN = 64;

} // namespace

// An IPv4-mapped key has the IPv4 address in bytes 12 to 15, so clearing the last two leaves its
// /16. Otherwise the first four bytes stay.
raw_ip StratumPlaces::group_of(const raw_ip& key)
{
	raw_ip g = key;
	if (key.is_ipv4_mapped()) {
		g.data[14] = 0;
		g.data[15] = 0;
	}
	else {
		memset(g.data + 4, 0, sizeof(g.data) - 4);
	}
	return g;
}

uint32_t StratumPlaces::held(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? static_cast<uint32_t>(it->second.holders.size()) : 0;
}

uint32_t StratumPlaces::unworked(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? static_cast<uint32_t>(it->second.unworked.size()) : 0;
}

uint32_t StratumPlaces::worked(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? it->second.worked : 0;
}

uint32_t StratumPlaces::protected_places(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? it->second.protected_places : 0;
}

uint32_t StratumPlaces::group_unworked(const raw_ip& key) const
{
	auto it = m_groups.find(group_of(key));
	return (it != m_groups.end()) ? it->second.unworked : 0;
}

// Skips connections already closing: they stay listed until remove(), and picking one again would
// free no further place.
StratumPlaces::Holder* StratumPlaces::first_open(const ByAge& holders, bool newest) const
{
	if (newest) {
		for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
			if (!it->second->m_isClosing) {
				return it->second;
			}
		}
		return nullptr;
	}
	for (const auto& h : holders) {
		if (!h.second->m_isClosing) {
			return h.second;
		}
	}
	return nullptr;
}

// Starts at the address with the most places without work and moves on when all its holders there
// are closing. Ranked addresses have an entry in m_byAddress, so find() needs no check.
StratumPlaces::Holder* StratumPlaces::giver_in(const raw_ip& group) const
{
	auto g = m_groups.find(group);
	if (g == m_groups.end()) {
		return nullptr;
	}
	for (auto it = g->second.ranked.rbegin(); it != g->second.ranked.rend(); ++it) {
		if (Holder* h = first_open(m_byAddress.find(it->second)->second.unworked, true)) {
			return h;
		}
	}
	return nullptr;
}

StratumPlaces::Verdict StratumPlaces::admit(const raw_ip& key, uint64_t now, const Standing& standing)
{
	// Comes first so that protections that have ended count as places without work below.
	expire(now);

	Verdict v;
	auto a = m_byAddress.find(key);
	const uint32_t own = (a != m_byAddress.end()) ? static_cast<uint32_t>(a->second.unworked.size()) : 0;
	// With standing for 5 connections, 2 worked and 2 protected places leave room for one more
	// protected; at 5 the ordinary rules apply.
	const uint32_t kept = (a != m_byAddress.end()) ? (a->second.worked + a->second.protected_places) : 0;
	const raw_ip group = group_of(key);
	const uint32_t own_group = group_unworked(key);
	auto take = [&v](Holder* evict) {
		v.take = true;
		v.evict = evict;
		return v;
	};

	// A rig of a farm with standing outranks every connection without work.
	if ((standing.until > now) && (standing.count > kept)) {
		v.protect_until = standing.until;
		if (size() < m_places) {
			return take(nullptr);
		}
		Holder* h = m_rankedGroups.empty() ? nullptr : giver_in(m_rankedGroups.rbegin()->second);
		if (!h) {
			h = first_open(m_byAge, false);
		}
		if (h) {
			return take(h);
		}
		v.protect_until = 0;
		return v;
	}

	if (own >= m_addressBound) {
		return v;
	}
	if (size() < m_places) {
		return take(nullptr);
	}

	// One more than the newcomer's group or address would hold after the move: else the two would only swap places.
	if (!m_rankedGroups.empty() && (m_rankedGroups.rbegin()->first > own_group + 1)) {
		// Counts of 5 and 3 become 4 and 4 after the move; 4 and 3 would only turn into 3 and 4,
		// so they don't qualify.
		if (Holder* h = giver_in(m_rankedGroups.rbegin()->second)) {
			return take(h);
		}
	}
	auto g = m_groups.find(group);
	if ((g != m_groups.end()) && !g->second.ranked.empty() && (g->second.ranked.rbegin()->first > own + 1)) {
		if (Holder* h = first_open(m_byAddress.find(g->second.ranked.rbegin()->second)->second.unworked, true)) {
			return take(h);
		}
	}

	// A flood from many addresses, one place each: the oldest past its grace gives way to an address holding none,
	// unless that would leave the newcomer's group holding more than the giver's.
	if (own == 0) {
		// Bounds the time spent on one newcomer; closing entries count too. A place taken at 1000
		// is past its grace from 1600 on.
		uint32_t scanned = 0;
		for (const auto& entry : m_byAge) {
			Holder* h = entry.second;
			const Place& p = m_keys.find(h)->second;
			// In age order: the first within its grace ends the scan, as every one after it is younger.
			if ((!p.made_up && (now < p.since + GRACE_SECONDS)) || (++scanned > MAX_GRACE_SCAN)) {
				break;
			}
			if (h->m_isClosing) {
				continue;
			}
			const raw_ip giver_group = group_of(p.key);
			if ((giver_group == group) || (group_unworked(giver_group) > own_group)) {
				return take(h);
			}
		}
	}
	return v;
}

// Call it after the address's own list has changed: the old count is worked out from the new one.
// With 3 now and a delta of 1 it was 2, so the pair {2, key} is replaced by {3, key}. Zero counts
// aren't ranked, and an emptied group is erased.
void StratumPlaces::add_unworked(const raw_ip& key, int32_t delta)
{
	Address& a = m_byAddress.find(key).value();
	const uint32_t after = static_cast<uint32_t>(a.unworked.size());
	const uint32_t before = static_cast<uint32_t>(static_cast<int64_t>(after) - delta);

	const raw_ip group = group_of(key);
	Group& g = m_groups[group];
	if (before > 0) {
		g.ranked.erase({ before, key });
	}
	if (after > 0) {
		g.ranked.insert({ after, key });
	}
	if (g.unworked > 0) {
		m_rankedGroups.erase({ g.unworked, group });
	}
	g.unworked = static_cast<uint32_t>(static_cast<int64_t>(g.unworked) + delta);
	if (g.unworked > 0) {
		m_rankedGroups.insert({ g.unworked, group });
	}
	else {
		m_groups.erase(group);
	}
}

void StratumPlaces::join_unworked(Holder* holder, Place& p)
{
	p.state = State::UNWORKED;
	ByAge& own = m_byAddress.find(p.key).value().unworked;
	// A made-up share sorts last here, where the newest is picked first, and first in m_byAge,
	// where the oldest is.
	p.own = own.emplace(p.made_up ? UINT64_MAX : p.since, holder);
	p.age = m_byAge.emplace(p.made_up ? 0 : p.since, holder);
	add_unworked(p.key, 1);
}

void StratumPlaces::leave_unworked(Place& p)
{
	m_byAddress.find(p.key).value().unworked.erase(p.own);
	m_byAge.erase(p.age);
	add_unworked(p.key, -1);
}

void StratumPlaces::expire(uint64_t now)
{
	// A protection that ends exactly at now is over, matching the test in add().
	while (!m_protected.empty() && (m_protected.begin()->first <= now)) {
		Holder* h = m_protected.begin()->second;
		m_protected.erase(m_protected.begin());
		Place& p = m_keys.find(h).value();
		--m_byAddress.find(p.key).value().protected_places;
		join_unworked(h, p);
	}
}

// Doesn't check for a free place, which is admit()'s part. A holder that already has one is left
// as it is.
void StratumPlaces::add(const raw_ip& key, Holder* holder, uint64_t now, uint64_t protect_until)
{
	if (m_keys.find(holder) != m_keys.end()) {
		return;
	}
	Address& a = m_byAddress[key];
	a.holders.insert(holder);
	Place& p = m_keys.emplace(holder, Place{ key, now, State::UNWORKED, false, {}, {}, {} }).first.value();
	if (protect_until > now) {
		p.state = State::PROTECTED;
		p.protection = m_protected.emplace(protect_until, holder);
		++a.protected_places;
	}
	else {
		join_unworked(holder, p);
	}
}

void StratumPlaces::set_worked(Holder* holder, bool worked)
{
	auto k = m_keys.find(holder);
	if (k == m_keys.end()) {
		return;
	}
	Place& p = k.value();
	// Work shown again, or a second made-up share: nothing changes. Anything else leaves what it held before.
	if (worked ? (p.state == State::WORKED) : ((p.state == State::UNWORKED) && p.made_up)) {
		return;
	}
	// The old state is left completely before the new one begins, as leave_unworked() needs the
	// iterators in p that join_unworked() overwrites.
	Address& a = m_byAddress.find(p.key).value();
	if (p.state == State::UNWORKED) {
		leave_unworked(p);
	}
	else if (p.state == State::PROTECTED) {
		m_protected.erase(p.protection);
		--a.protected_places;
	}
	else {
		--a.worked;
	}

	if (worked) {
		p.state = State::WORKED;
		++a.worked;
	}
	else {
		// A made-up share: the first to give way, whatever held its place.
		p.made_up = true;
		join_unworked(holder, p);
	}
}

void StratumPlaces::remove(Holder* holder)
{
	auto k = m_keys.find(holder);
	if (k == m_keys.end()) {
		return;
	}
	Place& p = k.value();
	const raw_ip key = p.key;
	// Must come before the address entry can go, because leave_unworked() looks it up.
	if (p.state == State::UNWORKED) {
		leave_unworked(p);
	}
	auto it = m_byAddress.find(key);
	Address& a = it.value();
	if (p.state == State::PROTECTED) {
		m_protected.erase(p.protection);
		--a.protected_places;
	}
	else if (p.state == State::WORKED) {
		--a.worked;
	}
	m_keys.erase(k);
	a.holders.erase(holder);
	// Keeps addresses that no longer hold a place from piling up in the map.
	if (a.holders.empty()) {
		m_byAddress.erase(it);
	}
}

} // namespace quorix

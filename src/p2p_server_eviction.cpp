// Which incoming peer connection gives way at the incoming limit. Every step is O(log n) in the connections tracked.
#include "p2p_server_eviction.h"
#include "net_address.h"

#include <cstring>
#include <iterator>

namespace quorix {

uint64_t P2PEviction::network_group(const raw_ip& addr)
{
	// The top bit tells the families apart: an IPv4 /16 and an IPv6 /32 never share a key.
	auto ipv4_group = [](uint8_t a, uint8_t b) { return (static_cast<uint64_t>(1) << 63) | (static_cast<uint64_t>(a) << 8) | b; };
	if (addr.is_ipv4_mapped()) {
		return ipv4_group(addr.data[12], addr.data[13]);
	}
	// 6to4 (2002:AABB:CCDD::/48) and Teredo (2001:0000::/32, the client's IPv4 address inverted in the last 32 bits)
	// are the IPv4 network they carry: whoever holds an IPv4 /16 holds its 6to4 and Teredo addresses too.
	if ((addr.data[0] == 0x20) && (addr.data[1] == 0x02)) {
		return ipv4_group(addr.data[2], addr.data[3]);
	}
	if ((addr.data[0] == 0x20) && (addr.data[1] == 0x01) && (addr.data[2] == 0) && (addr.data[3] == 0)) {
		return ipv4_group(static_cast<uint8_t>(~addr.data[12]), static_cast<uint8_t>(~addr.data[13]));
	}
	return (static_cast<uint64_t>(addr.data[0]) << 24) | (static_cast<uint64_t>(addr.data[1]) << 16) |
		(static_cast<uint64_t>(addr.data[2]) << 8) | addr.data[3];
}

raw_ip P2PEviction::address_key(const raw_ip& addr)
{
	return host_key(addr);
}

bool P2PEviction::is_returning(const raw_ip& addr, uint64_t now) const
{
	auto it = m_returning.find(address_key(addr));
	return (it != m_returning.end()) && (now < it->second + RETURNING_SECONDS);
}

void P2PEviction::remember_earned(const raw_ip& key, uint64_t now)
{
	auto it = m_returning.find(key);
	if (it != m_returning.end()) {
		m_returningOrder.erase({ it->second, key });
		it->second = now;
	}
	else {
		if (m_returning.size() >= RETURNING_MAX) {
			m_returning.erase(m_returningOrder.begin()->second);
			m_returningOrder.erase(m_returningOrder.begin());
		}
		m_returning.emplace(key, now);
	}
	m_returningOrder.emplace(now, key);
}

template<typename K, typename H>
void P2PEviction::Recent<K, H>::note(const K& key, uint64_t now, size_t max)
{
	auto it = at.find(key);
	if (it != at.end()) {
		order.erase({ it->second, key });
		it->second = now;
	}
	else {
		if (at.size() >= max) {
			at.erase(order.begin()->second);
			order.erase(order.begin());
		}
		at.emplace(key, now);
	}
	order.emplace(now, key);
}

template<typename K, typename H>
bool P2PEviction::Recent<K, H>::within(const K& key, uint64_t now, uint64_t seconds) const
{
	auto it = at.find(key);
	return (it != at.end()) && (now < it->second + seconds);
}

void P2PEviction::add(Id id, const raw_ip& addr, uint64_t now)
{
	Entry e;
	e.key = address_key(addr);
	e.group = network_group(addr);
	e.seq = m_nextSeq++;
	e.returning = is_returning(addr, now);
	e.barred = !e.returning && (m_gaveWayAddr.within(e.key, now, GAVE_WAY_SECONDS) || m_gaveWayGroup.within(e.group, now, GAVE_WAY_SECONDS));
	Entry& stored = m_entries.emplace(id, e).first->second;
	update(id, stored);
}

void P2PEviction::on_handshake_done(Id id)
{
	auto it = m_entries.find(id);
	if ((it == m_entries.end()) || it->second.handshake_done) {
		return;
	}
	Entry& e = it->second;
	e.handshake_done = true;
	m_longest.emplace(e.seq, id);
	// The one it pushed out of the oldest few, if it came before.
	update_rank(m_longest, false, LONGEST_CONNECTED_PROTECTED);
	update(id, e);
}

void P2PEviction::on_useful(Id id, Work work, uint64_t now)
{
	auto it = m_entries.find(id);
	if (it == m_entries.end()) {
		return;
	}
	Entry& e = it->second;
	const size_t k = static_cast<size_t>(work);
	Ranking& ranking = m_workers[k];
	if (e.work_seq[k]) {
		ranking.erase({ e.work_seq[k], id });
	}
	e.work_seq[k] = m_nextWorkSeq++;
	ranking.emplace(e.work_seq[k], id);

	e.earned = true;
	update(id, e);
	// The giver it displaced from the newest few.
	update_rank(ranking, true, PROTECTED_PER_WORK);
	remember_earned(e.key, now);
}

void P2PEviction::remove(Id id, uint64_t now, bool gave_way)
{
	auto it = m_entries.find(id);
	if (it == m_entries.end()) {
		return;
	}
	Entry& e = it->second;
	if (e.earned) {
		remember_earned(e.key, now);
	}
	if (gave_way) {
		m_gaveWayAddr.note(e.key, now, GAVE_WAY_MAX);
		m_gaveWayGroup.note(e.group, now, GAVE_WAY_MAX);
	}
	if (e.candidate) {
		erase_candidate(id, e);
	}
	const bool was_longest = m_longest.erase({ e.seq, id }) != 0;
	bool was_worker[WORK_KINDS] = {};
	for (size_t k = 0; k < WORK_KINDS; ++k) {
		was_worker[k] = e.work_seq[k] && (m_workers[k].erase({ e.work_seq[k], id }) != 0);
	}
	m_entries.erase(it);

	// Whoever moved up into a protected rank.
	if (was_longest) {
		update_rank(m_longest, false, LONGEST_CONNECTED_PROTECTED - 1);
	}
	for (size_t k = 0; k < WORK_KINDS; ++k) {
		if (was_worker[k]) {
			update_rank(m_workers[k], true, PROTECTED_PER_WORK - 1);
		}
	}
}

P2PEviction::Id P2PEviction::choose_victim(Id newcomer)
{
	// The newcomer is judged as Bitcoin Core judges its inbound peers, from outside: the choice is made among the
	// others, and the newcomer stays out only where it would displace a member of its own network group.
	auto nit = newcomer ? m_entries.find(newcomer) : m_entries.end();
	const bool newcomer_candidate = (nit != m_entries.end()) && nit->second.candidate;
	if (newcomer_candidate) {
		erase_candidate(newcomer, nit->second);
	}

	Id victim = nullptr;
	if (!m_groups.empty()) {
		const uint64_t group = std::get<2>(*m_groups.rbegin());
		victim = m_candidates.at(group).rbegin()->second;
	}

	if (newcomer_candidate) {
		insert_candidate(newcomer, nit->second);
		if (!victim || nit->second.barred || (m_entries.at(victim).group == nit->second.group)) {
			return newcomer;
		}
	}
	return victim;
}

bool P2PEviction::is_protected(Id id) const
{
	auto it = m_entries.find(id);
	return (it != m_entries.end()) && !it->second.candidate;
}

bool P2PEviction::is_protected_for(Id id, Work work) const
{
	auto it = m_entries.find(id);
	const size_t k = static_cast<size_t>(work);
	return (it != m_entries.end()) && it->second.work_seq[k] && in_top(m_workers[k], true, PROTECTED_PER_WORK, id);
}

bool P2PEviction::in_top(const Ranking& ranking, bool newest_first, size_t n, Id id)
{
	size_t rank = 0;
	if (newest_first) {
		for (auto it = ranking.rbegin(); (it != ranking.rend()) && (rank < n); ++it, ++rank) {
			if (it->second == id) {
				return true;
			}
		}
	}
	else {
		for (auto it = ranking.begin(); (it != ranking.end()) && (rank < n); ++it, ++rank) {
			if (it->second == id) {
				return true;
			}
		}
	}
	return false;
}

bool P2PEviction::should_be_candidate(Id id, const Entry& e) const
{
	for (size_t k = 0; k < WORK_KINDS; ++k) {
		if (e.work_seq[k] && in_top(m_workers[k], true, PROTECTED_PER_WORK, id)) {
			return false;
		}
	}
	// A peer that earned a slot before gets its handshake done in peace; after that it earns its place anew.
	if (e.returning && !e.handshake_done) {
		return false;
	}
	return !(e.handshake_done && in_top(m_longest, false, LONGEST_CONNECTED_PROTECTED, id));
}

void P2PEviction::update(Id id, Entry& e)
{
	const bool want = should_be_candidate(id, e);
	if (want && !e.candidate) {
		insert_candidate(id, e);
	}
	else if (!want && e.candidate) {
		erase_candidate(id, e);
	}
}

void P2PEviction::update_rank(const Ranking& ranking, bool newest_first, size_t rank)
{
	if (rank >= ranking.size()) {
		return;
	}
	const auto d = static_cast<std::ptrdiff_t>(rank);
	const Id id = newest_first ? std::next(ranking.rbegin(), d)->second : std::next(ranking.begin(), d)->second;
	update(id, m_entries.at(id));
}

void P2PEviction::insert_candidate(Id id, Entry& e)
{
	Members& members = m_candidates[e.group];
	if (!members.empty()) {
		m_groups.erase({ members.size(), members.rbegin()->first, e.group });
	}
	members.emplace(e.seq, id);
	m_groups.emplace(members.size(), members.rbegin()->first, e.group);
	e.candidate = true;
}

void P2PEviction::erase_candidate(Id id, Entry& e)
{
	auto it = m_candidates.find(e.group);
	Members& members = it->second;
	m_groups.erase({ members.size(), members.rbegin()->first, e.group });
	members.erase({ e.seq, id });
	if (members.empty()) {
		m_candidates.erase(it);
	}
	else {
		m_groups.emplace(members.size(), members.rbegin()->first, e.group);
	}
	e.candidate = false;
}

} // namespace quorix

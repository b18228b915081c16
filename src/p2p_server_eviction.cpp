// Which incoming peer connection gives way at the incoming limit. Every step is O(log n) in the connections tracked.
#include "p2p_server_eviction.h"

#include <cstring>
#include <iterator>

namespace quorix {

uint64_t P2PEviction::network_group(const raw_ip& addr)
{
	// The top bit tells the families apart: an IPv4 /16 and an IPv6 /32 never share a key.
	if (addr.is_ipv4_mapped()) {
		return (static_cast<uint64_t>(1) << 63) | (static_cast<uint64_t>(addr.data[12]) << 8) | addr.data[13];
	}
	return (static_cast<uint64_t>(addr.data[0]) << 24) | (static_cast<uint64_t>(addr.data[1]) << 16) |
		(static_cast<uint64_t>(addr.data[2]) << 8) | addr.data[3];
}

raw_ip P2PEviction::address_key(const raw_ip& addr)
{
	// One IPv6 host holds a whole /64.
	raw_ip key = addr;
	if (!addr.is_ipv4_mapped()) {
		memset(key.data + 8, 0, 8);
	}
	return key;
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

void P2PEviction::add(Id id, const raw_ip& addr, uint64_t now)
{
	Entry e;
	e.key = address_key(addr);
	e.group = network_group(addr);
	e.seq = m_nextSeq++;
	e.returning = is_returning(addr, now);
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
	if (!e.earned) {
		m_quiet.emplace(e.seq, id);
		update_rank(LONGEST_CONNECTED_PROTECTED);
	}
	update(id, e);
}

void P2PEviction::on_earned(Id id, uint64_t now)
{
	auto it = m_entries.find(id);
	if (it == m_entries.end()) {
		return;
	}
	Entry& e = it->second;
	if (!e.earned) {
		e.earned = true;
		if (m_quiet.erase({ e.seq, id })) {
			update_rank(LONGEST_CONNECTED_PROTECTED - 1);
		}
		update(id, e);
	}
	remember_earned(e.key, now);
}

void P2PEviction::remove(Id id, uint64_t now)
{
	auto it = m_entries.find(id);
	if (it == m_entries.end()) {
		return;
	}
	Entry& e = it->second;
	if (e.earned) {
		remember_earned(e.key, now);
	}
	if (e.candidate) {
		erase_candidate(id, e);
	}
	const bool was_quiet = m_quiet.erase({ e.seq, id }) != 0;
	m_entries.erase(it);
	if (was_quiet) {
		update_rank(LONGEST_CONNECTED_PROTECTED - 1);
	}
}

P2PEviction::Id P2PEviction::choose_victim() const
{
	if (m_groups.empty()) {
		return nullptr;
	}
	const uint64_t group = std::get<2>(*m_groups.rbegin());
	const Members& members = m_candidates.at(group);
	return members.rbegin()->second;
}

bool P2PEviction::is_veteran(Id id, const Entry& e) const
{
	if (!e.handshake_done || e.earned) {
		return false;
	}
	size_t rank = 0;
	for (auto it = m_quiet.begin(); (it != m_quiet.end()) && (rank < LONGEST_CONNECTED_PROTECTED); ++it, ++rank) {
		if (it->second == id) {
			return true;
		}
	}
	return false;
}

bool P2PEviction::should_be_candidate(Id id, const Entry& e) const
{
	if (e.earned) {
		return false;
	}
	// A peer that earned a slot before gets its handshake done in peace; after that it earns its place anew.
	if (e.returning && !e.handshake_done) {
		return false;
	}
	return !is_veteran(id, e);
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

void P2PEviction::update_rank(size_t rank)
{
	if (rank >= m_quiet.size()) {
		return;
	}
	const Id id = std::next(m_quiet.begin(), static_cast<std::ptrdiff_t>(rank))->second;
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

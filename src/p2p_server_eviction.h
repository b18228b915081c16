// Which incoming peer connection gives way when the incoming slots are full. A new connection is always taken in
// and judged with the others: a connection that has not earned its slot may lose it. Earned means the peer finished
// its handshake and sent a valid share; the longest-connected peers past their handshake, and peers coming back from
// an address that earned a slot lately (while they redo their handshake), are protected as well. Among the rest, the
// youngest connection of the network group (IPv4 /16, IPv6 /32) holding the most of them gives way, so that a flood
// from a few networks only displaces itself and a peer from a distinct network stays.
#pragma once

#include "tcp_server.h"

#include <cstdint>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quorix {

class P2PEviction
{
public:
	// Opaque identity of one connection (the caller's connection object).
	using Id = const void*;

	// Handshake-finished connections that have not sent a share yet, oldest first, kept whatever comes.
	static constexpr size_t LONGEST_CONNECTED_PROTECTED = 4;
	// An address that earned a slot is let back in ahead of a flood for this long after it was last seen earning.
	static constexpr uint64_t RETURNING_SECONDS = 3600;
	// Addresses remembered as having earned a slot; past it the oldest are forgotten.
	static constexpr size_t RETURNING_MAX = 1024;

	// IPv4 /16 or IPv6 /32 (IPv4 is held as ::ffff:a.b.c.d).
	static uint64_t network_group(const raw_ip& addr);

	// A new incoming connection from addr at now (steady seconds). Ids must be unique among the tracked ones.
	void add(Id id, const raw_ip& addr, uint64_t now);
	// The connection finished its handshake (it may now count among the longest connected).
	void on_handshake_done(Id id);
	// The connection sent a valid share: it keeps its slot, and its address is remembered as earning at now.
	void on_earned(Id id, uint64_t now);
	// The connection is gone at now; an earned one leaves its address remembered. Does nothing for an id not tracked.
	void remove(Id id, uint64_t now);

	// The connection that gives way now, or null when every connection is protected. It may be the newest one.
	Id choose_victim() const;

	bool tracks(Id id) const { return m_entries.find(id) != m_entries.end(); }
	size_t size() const { return m_entries.size(); }

private:
	struct Entry
	{
		raw_ip key;
		uint64_t group;
		uint64_t seq;
		bool handshake_done = false;
		bool earned = false;
		bool returning = false;
		// In m_candidates (may give way).
		bool candidate = false;
	};

	// Connections that may give way, by group; each group's members ordered by arrival.
	using Members = std::set<std::pair<uint64_t, Id>>;

	static raw_ip address_key(const raw_ip& addr);
	bool should_be_candidate(Id id, const Entry& e) const;
	// Puts the entry in or out of the candidates to match should_be_candidate.
	void update(Id id, Entry& e);
	void insert_candidate(Id id, Entry& e);
	void erase_candidate(Id id, Entry& e);
	// Veterans are the first LONGEST_CONNECTED_PROTECTED of m_quiet; updates the one whose rank changed.
	void update_rank(size_t rank);
	bool is_veteran(Id id, const Entry& e) const;

	bool is_returning(const raw_ip& addr, uint64_t now) const;
	void remember_earned(const raw_ip& key, uint64_t now);

	std::unordered_map<Id, Entry> m_entries;
	std::unordered_map<uint64_t, Members> m_candidates;
	// (candidates, newest member's seq, group) of every group with a candidate: the last one gives way first.
	std::set<std::tuple<size_t, uint64_t, uint64_t>> m_groups;
	// Handshake-finished connections without a share yet, by arrival.
	std::set<std::pair<uint64_t, Id>> m_quiet;
	uint64_t m_nextSeq = 0;

	// Address (IPv4, or IPv6 /64) -> steady second it last earned a slot; oldest first in m_returningOrder.
	std::unordered_map<raw_ip, uint64_t, RawIpHasher> m_returning;
	std::set<std::pair<uint64_t, raw_ip>> m_returningOrder;
};

} // namespace quorix

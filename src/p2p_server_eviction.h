// Which incoming peer connection gives way when the incoming slots are full. A new connection is always taken in
// and judged with the others: a connection that has not earned its slot may lose it. A slot is earned by work only:
// giving the node something new that passed its checks (a share new to the side chain, a Monero block new to the
// node). A few peers per kind of work are protected, those that gave it most recently; a few of the longest-connected
// peers past their handshake (whether they did work or not: work never leaves a peer less protected), and peers
// coming back from an address that earned a slot lately (while they redo their handshake), are protected as well.
// Since only a few are protected in each way, a newcomer can always win a slot from the rest: the youngest
// connection of the network group (IPv4 /16, IPv6 /32) holding the most of them gives way, so that a flood from a
// few networks only displaces itself and a peer from a distinct network gets in. A connection that gave way leaves
// its address and its network group barred from displacing anyone for GAVE_WAY_SECONDS: squatters that reconnect at
// once cannot take the slot back from the peer that took it.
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

	// The kinds of useful work a peer can do for the node; each protects its own few peers.
	enum class Work { Share, MoneroBlock };
	static constexpr size_t WORK_KINDS = 2;

	// Peers protected for each kind of work, the most recent givers first.
	static constexpr size_t PROTECTED_PER_WORK = 4;
	// Handshake-finished connections, oldest first, kept whatever comes.
	static constexpr size_t LONGEST_CONNECTED_PROTECTED = 4;
	// An address that earned a slot is let back in ahead of a flood for this long after it was last seen earning.
	static constexpr uint64_t RETURNING_SECONDS = 3600;
	// Addresses remembered as having earned a slot; past it the oldest are forgotten.
	static constexpr size_t RETURNING_MAX = 1024;
	// An address or network group whose connection gave way displaces nobody for this long; as many of each are
	// remembered, the oldest forgotten first.
	static constexpr uint64_t GAVE_WAY_SECONDS = 600;
	static constexpr size_t GAVE_WAY_MAX = 1024;

	// IPv4 /16 or IPv6 /32 (IPv4 is held as ::ffff:a.b.c.d); a 6to4 or Teredo address is the IPv4 /16 it carries.
	static uint64_t network_group(const raw_ip& addr);
	// One host: an IPv4 address or an IPv6 /64 (6to4 and Teredo too: a ban or a host's share stays per /64).
	static raw_ip address_key(const raw_ip& addr);

	// A new incoming connection from addr at now (steady seconds). Ids must be unique among the tracked ones.
	void add(Id id, const raw_ip& addr, uint64_t now);
	// The connection finished its handshake (it may now count among the longest connected).
	void on_handshake_done(Id id);
	// The connection gave new, checked work of this kind at now: it becomes the most recent giver of that kind, and
	// its address is remembered as earning.
	void on_useful(Id id, Work work, uint64_t now);
	// The connection is gone at now; one that earned leaves its address remembered, and one that gave way (was
	// chosen to make room) leaves its address and group barred. Does nothing for an id not tracked.
	void remove(Id id, uint64_t now, bool gave_way = false);

	// The connection that gives way now for newcomer (which may be null), or null when every connection is protected.
	// The newcomer itself gives way when its own network group is the one to give way, when no other can, or when
	// its address or group gave way within GAVE_WAY_SECONDS (unless it comes back from an address that earned).
	Id choose_victim(Id newcomer = nullptr);

	bool tracks(Id id) const { return m_entries.find(id) != m_entries.end(); }
	// Tracked and not among those that may give way.
	bool is_protected(Id id) const;
	// Among the few protected for this kind of work.
	bool is_protected_for(Id id, Work work) const;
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
		// Its address or group gave way lately: it displaces nobody.
		bool barred = false;
		// Order of its latest useful work of each kind (0 = none).
		uint64_t work_seq[WORK_KINDS] = {};
		// In m_candidates (may give way).
		bool candidate = false;
	};

	// Connections that may give way, by group; each group's members ordered by arrival.
	using Members = std::set<std::pair<uint64_t, Id>>;
	using Ranking = std::set<std::pair<uint64_t, Id>>;

	bool should_be_candidate(Id id, const Entry& e) const;
	// Puts the entry in or out of the candidates to match should_be_candidate.
	void update(Id id, Entry& e);
	void insert_candidate(Id id, Entry& e);
	void erase_candidate(Id id, Entry& e);
	// Re-judges the entry at this rank of a ranking (from its protected end), whose protection may have changed.
	void update_rank(const Ranking& ranking, bool newest_first, size_t rank);
	static bool in_top(const Ranking& ranking, bool newest_first, size_t n, Id id);

	bool is_returning(const raw_ip& addr, uint64_t now) const;
	void remember_earned(const raw_ip& key, uint64_t now);

	std::unordered_map<Id, Entry> m_entries;
	std::unordered_map<uint64_t, Members> m_candidates;
	// (candidates, newest member's seq, group) of every group with a candidate: the last one gives way first.
	std::set<std::tuple<size_t, uint64_t, uint64_t>> m_groups;
	// Handshake-finished connections, by arrival.
	Ranking m_longest;
	// Connections that did useful work, by the order of their latest work of each kind.
	Ranking m_workers[WORK_KINDS];
	uint64_t m_nextSeq = 0;
	uint64_t m_nextWorkSeq = 1;

	// Address (IPv4, or IPv6 /64) -> steady second it last earned a slot; oldest first in m_returningOrder.
	std::unordered_map<raw_ip, uint64_t, RawIpHasher> m_returning;
	std::set<std::pair<uint64_t, raw_ip>> m_returningOrder;

	// Keys (an address key, or a network group) -> steady second they last gave way; oldest first in the order.
	template<typename K, typename H>
	struct Recent
	{
		std::unordered_map<K, uint64_t, H> at;
		std::set<std::pair<uint64_t, K>> order;
		void note(const K& key, uint64_t now, size_t max);
		bool within(const K& key, uint64_t now, uint64_t seconds) const;
	};
	Recent<raw_ip, RawIpHasher> m_gaveWayAddr;
	Recent<uint64_t, std::hash<uint64_t>> m_gaveWayGroup;
};

} // namespace quorix

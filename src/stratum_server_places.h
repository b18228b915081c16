// The Stratum server's places: how many connections it keeps, how many of them one address may hold, and which
// connection gives way when the server is full. Addresses are keyed as the check queue keys them (an IPv4 address,
// or an IPv6 /64); addresses make up network groups (an IPv4 /16, an IPv6 /32), so that thousands of addresses
// from one network weigh no more than one. Only connections that have shown no work ever give way, and only they
// count against their address and group: a miner farm's rigs that have shown work never keep its next rig out, and
// an address with standing (connections there showed work lately) gets that many places back at once, protected.
#pragma once

#include "tcp_server.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace quorix {

class StratumPlaces
{
public:
	using Holder = TCPServer::Client;

	// A connection without work keeps its place this long against connections from networks that hold as few
	// places as its own: a new miner's first job has a difficulty of about 500,000, which a 1 kH/s CPU meets in
	// about 500 s on average (a slower miner shows work sooner with a fixed difficulty in its login). Against a
	// flood from one network it keeps its place for good: its own network never holds the most.
	static constexpr uint64_t GRACE_SECONDS = 600;

	// The share of the places one address may hold without work shown.
	static uint32_t address_bound(uint32_t places) { return (places > 1) ? (places / 2) : places; }

	// The network group of an address key: its IPv4 /16 or IPv6 /32.
	static raw_ip group_of(const raw_ip& key);

	explicit StratumPlaces(uint32_t places = UINT32_MAX) : m_places(places), m_addressBound(address_bound(places)) {}

	void set_places(uint32_t places)
	{
		m_places = places;
		m_addressBound = address_bound(places);
	}

	// What an address earned by work lately: how many of its connections held work at once, and until when
	// (steady seconds) that counts.
	struct Standing
	{
		uint32_t count;
		uint64_t until;
	};

	struct Verdict
	{
		// The new connection gets a place.
		bool take = false;
		// The connection that gives its place up for it (closed by the caller), or null.
		Holder* evict = nullptr;
		// The place is protected until then (one of its address's standing), or 0.
		uint64_t protect_until = 0;
	};

	// What a new connection from `key` gets at `now` (seconds).
	// - Its address has standing for more connections than it holds with work or protection: it takes a protected
	//   place, a free one or that of a connection without work (from the group holding the most, else the oldest).
	// - Else refused when its address holds its share of places without work. A free place is taken. When the
	//   server is full, a connection without work gives way: from the group holding the most, when it holds more
	//   than the newcomer's group would after the move; else from the address holding the most in the newcomer's
	//   own group, on the same terms; else, when the newcomer's address holds none, the oldest connection past its
	//   grace (by the real age of its place; one that made up a share first, grace or not), from the newcomer's group
	//   or one holding more. Else refused.
	// Within a group, the address holding the most gives way, its newest connection first.
	Verdict admit(const raw_ip& key, uint64_t now, const Standing& standing);
	Verdict admit(const raw_ip& key, uint64_t now) { return admit(key, now, Standing{ 0, 0 }); }

	// A connection takes its place; protect_until from the verdict.
	void add(const raw_ip& key, Holder* holder, uint64_t now, uint64_t protect_until = 0);
	// The holder has shown work, or made up a share (then it is the first to give way, whatever held its place:
	// work, protection or nothing): holders with work never give way.
	void set_worked(Holder* holder, bool worked);
	// Does nothing for a holder without a place.
	void remove(Holder* holder);

	bool holds(const Holder* holder) const { return m_keys.find(const_cast<Holder*>(holder)) != m_keys.end(); }
	uint32_t held(const raw_ip& key) const;
	// Places of the address held by connections without work (protected ones not counted), with work, protected.
	uint32_t unworked(const raw_ip& key) const;
	uint32_t worked(const raw_ip& key) const;
	uint32_t protected_places(const raw_ip& key) const;
	// Places of the network group held by connections without work.
	uint32_t group_unworked(const raw_ip& key) const;
	uint32_t size() const { return static_cast<uint32_t>(m_keys.size()); }
	uint32_t places() const { return m_places; }
	uint32_t per_address() const { return m_addressBound; }

private:
	enum class State : uint8_t
	{
		UNWORKED,
		WORKED,
		// One of its address's standing: never gives way until it shows work of its own or the standing ends.
		PROTECTED,
	};
	// Holders by the second their place was taken, oldest first (arrival order among equals).
	using ByAge = std::multimap<uint64_t, Holder*>;
	struct Place
	{
		raw_ip key;
		uint64_t since;
		State state;
		// It made up a share: the first to give way, past its grace or not.
		bool made_up;
		// Where it stands in m_byAge and in its address's list (holders without work only), or in m_protected.
		ByAge::iterator age;
		ByAge::iterator own;
		std::multimap<uint64_t, Holder*>::iterator protection;
	};
	struct Address
	{
		tsl::robin_set<Holder*> holders;
		// Holders without work by their place's age (a place that made up a share counts as the newest: its
		// address's newest gives way first).
		ByAge unworked;
		uint32_t worked = 0;
		uint32_t protected_places = 0;
	};
	struct Group
	{
		uint32_t unworked = 0;
		// (places without work, address key) of its addresses holding any.
		std::set<std::pair<uint32_t, raw_ip>> ranked;
	};

	// Bookkeeping of a holder entering or leaving the places without work: by the real age of its place, whatever
	// held it before (a protection that ended, or work lost to a made-up share: then it goes first).
	void join_unworked(Holder* holder, Place& p);
	void leave_unworked(Place& p);
	void add_unworked(const raw_ip& key, int32_t delta);
	// Protected places whose standing ended give way like any other without work, first.
	void expire(uint64_t now);
	// The newest connection without work of the address holding the most in the group; null when none can go.
	Holder* giver_in(const raw_ip& group) const;
	Holder* first_open(const ByAge& holders, bool newest) const;

	uint32_t m_places;
	uint32_t m_addressBound;
	tsl::robin_map<Holder*, Place> m_keys;
	tsl::robin_map<raw_ip, Address, RawIpHasher> m_byAddress;
	tsl::robin_map<raw_ip, Group, RawIpHasher> m_groups;
	// (places without work, group) of the groups holding any, to find the one holding the most at once.
	std::set<std::pair<uint32_t, raw_ip>> m_rankedGroups;
	// Holders without work, oldest first (those that made up a share before all).
	ByAge m_byAge;
	// Protected holders by the end of their standing.
	std::multimap<uint64_t, Holder*> m_protected;
};

} // namespace quorix

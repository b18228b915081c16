// The Stratum server's places: how many connections it keeps, how many of them one address may hold, and which
// connection gives way when the server is full. Addresses are keyed as the check queue keys them (an IPv4 address,
// or an IPv6 /64). Only connections that have shown no work ever give way, and they count against their address;
// a miner farm's rigs that have shown work never keep its next rig out.
#pragma once

#include "tcp_server.h"

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <utility>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace quorix {

class StratumPlaces
{
public:
	using Holder = TCPServer::Client;
	// Whether a holder has shown work.
	using WorkedFn = std::function<bool(const Holder*)>;
	// How many holders of an address key have shown work.
	using WorkedAtFn = std::function<uint32_t(const raw_ip&)>;

	// A connection without work keeps its place this long whatever comes: a slow honest miner needs minutes for its
	// first share. Older, it may give way to an address that holds fewer places than its own.
	static constexpr uint64_t GRACE_SECONDS = 600;

	// The share of the places one address may hold without work shown.
	static uint32_t address_bound(uint32_t places) { return (places > 1) ? (places / 2) : places; }

	explicit StratumPlaces(uint32_t places = UINT32_MAX) : m_places(places), m_addressBound(address_bound(places)) {}

	void set_places(uint32_t places)
	{
		m_places = places;
		m_addressBound = address_bound(places);
	}

	struct Verdict
	{
		// The new connection gets a place.
		bool take = false;
		// The connection that gives its place up for it (closed by the caller), or null.
		Holder* evict = nullptr;
	};

	// What a new connection from `key` gets at `now` (seconds). Refused when its address holds its share of places
	// without work. When the server is full it takes the place of a connection without work from the address that
	// holds the most of those, if that address holds more than the newcomer's would after the move; when every
	// address holds as few (a flood from many addresses), the oldest connection without work past its grace gives way
	// to an address holding fewer. Else refused.
	Verdict admit(const raw_ip& key, const WorkedFn& worked, const WorkedAtFn& worked_at, uint64_t now);

	void add(const raw_ip& key, Holder* holder, uint64_t now);
	// Does nothing for a holder without a place.
	void remove(Holder* holder);

	bool holds(const Holder* holder) const { return m_keys.find(const_cast<Holder*>(holder)) != m_keys.end(); }
	uint32_t held(const raw_ip& key) const;
	uint32_t size() const { return static_cast<uint32_t>(m_keys.size()); }
	uint32_t places() const { return m_places; }
	uint32_t per_address() const { return m_addressBound; }

private:
	uint32_t unworked(const raw_ip& key, uint32_t held, const WorkedAtFn& worked_at) const;

	uint32_t m_places;
	uint32_t m_addressBound;
	struct Place
	{
		raw_ip key;
		uint64_t since;
		// In m_byAge while the holder may still be without work.
		std::list<Holder*>::iterator age;
		bool aging;
	};
	// Holder -> its place.
	tsl::robin_map<Holder*, Place> m_keys;
	// Holders in the order they took their places, oldest first; those found with work leave it for good.
	std::list<Holder*> m_byAge;
	// Address key -> its holders.
	tsl::robin_map<raw_ip, tsl::robin_set<Holder*>, RawIpHasher> m_byAddress;
	// (places held, address key), to find the address holding the most without a walk over all of them.
	std::set<std::pair<uint32_t, raw_ip>> m_ranked;
};

} // namespace quorix

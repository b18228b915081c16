// The Stratum server's places: how many connections it keeps, how many of them one address may hold, and which
// connection gives way when the server is full. Addresses are keyed as the check queue keys them (an IPv4 address,
// or an IPv6 /64). Only connections that have shown no work ever give way, and only they count against their
// address: a miner farm's rigs that have shown work never keep its next rig out.
#pragma once

#include "tcp_server.h"

#include <cstdint>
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

	// A connection without work keeps its place this long whatever comes: a slow honest miner needs minutes for its
	// first share. Older, it may give way to a new address when every address holds as few places.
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
	// holds the most of those, if that address holds more than the newcomer's would after the move; else, when its
	// address holds none (a flood from many addresses, one place each), the oldest connection without work gives way
	// if past its grace, or at once to an address where a connection showed work lately (`address_worked`: a rig
	// that reconnects). Else refused.
	Verdict admit(const raw_ip& key, uint64_t now, bool address_worked = false);

	void add(const raw_ip& key, Holder* holder, uint64_t now);
	// The holder has shown work, or lost it to a made-up share (then it is the first to give way): holders with work
	// never give way.
	void set_worked(Holder* holder, bool worked);
	// Does nothing for a holder without a place.
	void remove(Holder* holder);

	bool holds(const Holder* holder) const { return m_keys.find(const_cast<Holder*>(holder)) != m_keys.end(); }
	uint32_t held(const raw_ip& key) const;
	// Places of the address held by connections without work.
	uint32_t unworked(const raw_ip& key) const;
	uint32_t size() const { return static_cast<uint32_t>(m_keys.size()); }
	uint32_t places() const { return m_places; }
	uint32_t per_address() const { return m_addressBound; }

private:
	struct Place
	{
		raw_ip key;
		uint64_t since;
		bool worked;
		// Where it stands in m_byAge (holders without work only).
		std::list<Holder*>::iterator age;
	};
	struct Address
	{
		tsl::robin_set<Holder*> holders;
		uint32_t worked = 0;
		uint32_t unworked() const { return static_cast<uint32_t>(holders.size()) - worked; }
	};

	// Moves the address in m_ranked after its count of places without work changed from `before`.
	void rerank(const raw_ip& key, uint32_t before, uint32_t after);

	uint32_t m_places;
	uint32_t m_addressBound;
	tsl::robin_map<Holder*, Place> m_keys;
	tsl::robin_map<raw_ip, Address, RawIpHasher> m_byAddress;
	// (places without work, address key) of the addresses holding any, to find the one holding the most at once.
	std::set<std::pair<uint32_t, raw_ip>> m_ranked;
	// Holders without work, oldest first.
	std::list<Holder*> m_byAge;
};

} // namespace quorix

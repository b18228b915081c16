// The node's table of peer addresses, in the manner of Bitcoin Core's address manager: whoever answers first must
// not own the node's view of the pool network. Addresses live in buckets chosen by a keyed hash that only this node
// knows, so nobody can aim an address at a slot:
// - "new" holds what the node was told (peer lists, the peer file, seed nodes, a peer's own listening port). The
//   bucket of an address depends on the network group of its source (the peer that told us) and on its own group,
//   and one source group reaches only NEW_BUCKETS_PER_SOURCE_GROUP buckets: a few sources, however much they
//   announce, fill only their own small share. One address group holds at most NEW_PER_ADDRESS_GROUP addresses.
// - "proven" holds addresses the node dialled whose peer then brought it the pool's chain (a share passed on unasked
//   that the node holds verified near its tip, first or not: see P2PEarning). Nothing learned from a peer ever displaces a proven address, and a newly proven one displaces another only
//   when that one has not proven itself for PROVEN_REFRESH_SECONDS (it goes back to "new"). Proof has weight: one
//   for each PROVEN_WEIGHT_SECONDS in which the peer brought the chain, up to PROVEN_WEIGHT_MAX, so that a peer that
//   fed the node for hours counts for more than many addresses that brought one share each, and a relay that is
//   always a moment behind another counts as much as that one.
// An address takes a free slot of its bucket; in a full bucket, the slot at its own place keeps its address unless
// that one is failing or stale: first come keeps its place, which bounds what a flood can push out to its buckets.
// The outgoing pick draws at random, never two of one network group (IPv4 /16, IPv6 /32, 6to4 and Teredo by the IPv4
// address they carry; an address that is not public is a group of its own, since no peer can announce one): from the
// proven part by weight, or from the whole table alike.
// Not thread-safe: its owner holds a lock around every call.
#pragma once

#include "tcp_server.h"
#include "util.h"

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorix {

// One known peer address. IPv4 is held as ::ffff:a.b.c.d with is_v6 false.
struct PeerListEntry
{
	bool is_v6 = false;
	raw_ip addr;
	int32_t port = 0;
	uint32_t num_failed_connections = 0;
	uint64_t last_seen = 0;
	// The node dialled it and its peer then brought the pool's chain (P2PEarning).
	bool proven = false;
	// Proven: the intervals (P2PPeerTable::PROVEN_WEIGHT_SECONDS) in which its peer brought such a share, from 1 up
	// to PROVEN_WEIGHT_MAX; saved in the proven peer file. 0 for an address that is not proven.
	uint32_t weight = 0;
	// Proven: its record of this run, not saved: the intervals in which its peer brought such a share, up to
	// P2PPeerTable::RECORD_FULL_INTERVALS, and the steady second it first did (0: not in this run). The record is the
	// address's, not a connection's: a relay that restarts keeps it. The kept outgoing links and the anchors are
	// chosen by it: the longest record of this run, not the most shares, which a peer that races others to each one
	// would win.
	uint32_t run_intervals = 0;
	uint64_t first_chain_at = 0;
	// Network group (P2PPeerTable::network_group) of the peer that told the node of it; 0 when unknown. Saved with
	// the address, so that a restart does not spread a few sources' addresses over the whole table.
	uint64_t source_group = 0;
};

// Addresses a peer list must never hand out as IPv6 peers although is_local_ip lets them through: unspecified,
// IPv4-compatible ::a.b.c.d, multicast and the documentation ranges.
bool is_reserved_ipv6_peer(const raw_ip& ip);
// An address the peer list would hold and the node may dial on a peer's word: not local, private or reserved
// (IPv4 0/8, 127/8 and 224/3 besides is_local_ip's ranges; IPv6 is_reserved_ipv6_peer's). Judged by its bytes.
bool is_public_peer_address(const raw_ip& ip);

class P2PPeerTable
{
public:
	static constexpr size_t BUCKET_SIZE = 16;
	// 4,096 addresses the node was told of.
	static constexpr size_t NEW_BUCKETS = 256;
	// Buckets one source network group can reach: 7 of 256, so that eight /16s and an IPv6 /32 fill at most
	// 9 x 7 x 16 = 1,008 slots, under a quarter of the table.
	static constexpr size_t NEW_BUCKETS_PER_SOURCE_GROUP = 7;
	// Addresses of one network group in "new", whatever their sources.
	static constexpr size_t NEW_PER_ADDRESS_GROUP = 32;
	// 512 proven addresses; one network group reaches 4 of these buckets.
	static constexpr size_t PROVEN_BUCKETS = 32;
	static constexpr size_t PROVEN_BUCKETS_PER_GROUP = 4;
	static constexpr size_t CAPACITY = (NEW_BUCKETS + PROVEN_BUCKETS) * BUCKET_SIZE;
	// Failed outgoing attempts in a row that remove an address.
	static constexpr uint32_t MAX_FAILED_CONNECTIONS = 10;
	// A "new" address that failed this often may give its slot to another.
	static constexpr uint32_t FAILING_CONNECTIONS = 3;
	// Unconfirmed for this long, an address is dropped: new ones after an hour, proven ones after a week.
	static constexpr uint64_t NEW_LIFETIME_SECONDS = 3600;
	static constexpr uint64_t PROVEN_LIFETIME_SECONDS = 7 * 86400;
	// A proven address keeps its slot against another newly proven one for this long after its last proof.
	static constexpr uint64_t PROVEN_REFRESH_SECONDS = 3600;
	// The weight of a proven address grows by one for each interval of this length in which its peer brought a
	// share, up to the maximum (a day of minutes): many shares at once weigh what one does.
	static constexpr uint64_t PROVEN_WEIGHT_SECONDS = 60;
	static constexpr uint32_t PROVEN_WEIGHT_MAX = 1440;
	// A record of this run is full at ten intervals (ten minutes of bringing the chain show a relay). Among full
	// records the address that brought the chain first in this run comes first: an attacker whose links came later
	// cannot overtake the relays that were there before it by never dropping, nor by the minutes a relay missed
	// while it restarted.
	static constexpr uint32_t RECORD_FULL_INTERVALS = 10;
	// A proven address's failed dials count at most one in this long: a lost link that fed the node is dialled again
	// every few seconds, and a relay that restarts must not be forgotten, with its record, for the dials that found
	// it down.
	static constexpr uint64_t PROVEN_FAILURE_SECONDS = 60;

	// What ranks addresses by their record of this run (the kept outgoing links, the anchors).
	struct Record
	{
		uint32_t intervals = 0;
		uint64_t first_at = 0;
		uint32_t weight = 0;
		uint64_t seq = 0;
	};
	// a ranks before b: the longer record (RECORD_FULL_INTERVALS at most), then the one that brought the chain first
	// in this run, then the heavier, then the one known longer.
	static bool ranks_before(const Record& a, const Record& b);

	// secret: 128 bits only this node knows (the bucket hashes' key).
	P2PPeerTable(uint64_t k0, uint64_t k1);
	// With a key from the system's random source.
	P2PPeerTable();

	// P2PEviction::network_group for a public address; every other address is a group of its own.
	static uint64_t network_group(const raw_ip& addr);

	enum class Added { New, Refreshed, Rejected };
	// An address the node was told of by source (the address of the peer that said it; for the peer file, seeds or
	// a peer's own listening port, the address itself). A known address only has its last_seen refreshed (port and
	// failures stay). A new one takes its slot in "new" if that is free or held by a failing or stale address.
	Added add(const PeerListEntry& e, const raw_ip& source, uint64_t now);
	// The same with the source's network group (from the peer file).
	Added add_from_group(const PeerListEntry& e, uint64_t source_group, uint64_t now);
	// A connected peer announced its listening port: the address gets it, its failures are cleared and it is seen
	// now; unknown, it is added with itself as the source.
	Added announce(const PeerListEntry& e, uint64_t now);
	// The peer the node dialled at this address and port brought the pool's chain: the address moves to "proven"
	// (added when it was not known) with this port, weight 1 or, in a new interval, one more (and one more interval
	// of this run's record, which starts now when it is the first). False when its proven slot stays with an address
	// proven lately.
	bool mark_proven(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now);
	// A proven address of the last run (the proven peer file) with the weight it had (at least 1, at most the
	// maximum); its intervals of this run start at 0. False as for mark_proven.
	bool add_proven(bool is_v6, const raw_ip& addr, int32_t port, uint32_t weight, uint64_t now);

	// Removal by address (any port), or by address, family and port. True when an entry went.
	bool remove(const raw_ip& addr);
	bool remove(bool is_v6, const raw_ip& addr, int32_t port);
	// An outgoing attempt to (is_v6, addr, port) failed at now (steady seconds; the first form reads the clock):
	// counted, a proven address's at most once in PROVEN_FAILURE_SECONDS, and the address goes at
	// MAX_FAILED_CONNECTIONS.
	void on_connect_failed(bool is_v6, const raw_ip& addr, int32_t port);
	void on_connect_failed(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now);
	// Connected addresses are seen now; those unconfirmed past their lifetime go.
	void age(uint64_t now, const std::unordered_set<raw_ip, RawIpHasher>& connected);
	void clear();

	size_t size() const { return m_new.size() + m_proven.size(); }
	size_t new_count() const { return m_new.size(); }
	size_t proven_count() const { return m_proven.size(); }
	bool contains(const raw_ip& addr) const { return m_byAddr.find(addr) != m_byAddr.end(); }
	bool is_proven(const raw_ip& addr) const;
	// Copies of the entries, proven first, each part in the order its addresses came in.
	std::vector<PeerListEntry> entries() const;
	std::vector<PeerListEntry> proven_entries() const;
	// The record of this run of the proven address dialled at addr and port; false when it has none (it brought
	// nothing in this run, is not proven, or is proven at another port).
	bool record(const raw_ip& addr, int32_t port, Record& out) const;
	// The proven addresses with a record of this run (at least one interval each), ranked by it (ranks_before), at
	// most one of a network group and n in all: the links a restart dials first.
	std::vector<PeerListEntry> anchors(size_t n) const;

	// Up to n entries to dial, from the proven part only (drawn by weight without replacement: the heavier an
	// address, the likelier it comes early) or from all (each alike): none of a group in groups and at most one of
	// each group (the groups picked are added to groups), each passing usable(entry).
	template<typename F>
	std::vector<PeerListEntry> pick(size_t n, bool proven_only, std::unordered_set<uint64_t>& groups, std::mt19937_64& rng, F&& usable) const
	{
		std::vector<PeerListEntry> out;
		auto consider = [&](uint32_t id) {
			const Entry& e = m_entries[id];
			if ((groups.find(e.group) == groups.end()) && usable(static_cast<const PeerListEntry&>(e))) {
				groups.insert(e.group);
				out.push_back(e);
			}
		};
		if (proven_only) {
			const std::vector<uint32_t> ids = weighted_proven_order(rng);
			for (size_t i = 0; (i < ids.size()) && (out.size() < n); ++i) {
				consider(ids[i]);
			}
			return out;
		}
		std::vector<uint32_t> ids(m_proven);
		ids.insert(ids.end(), m_new.begin(), m_new.end());
		// A lazy shuffle: each draw takes one of the ids not drawn yet.
		for (size_t i = 0; (i < ids.size()) && (out.size() < n); ++i) {
			const size_t j = i + static_cast<size_t>(rng() % (ids.size() - i));
			std::swap(ids[i], ids[j]);
			consider(ids[i]);
		}
		return out;
	}

	// Where an address would go in each part (tests).
	size_t new_bucket(const raw_ip& addr, const raw_ip& source) const { return new_bucket_of(addr, network_group(source)); }
	size_t new_bucket_of(const raw_ip& addr, uint64_t source_group) const;
	size_t proven_bucket(const raw_ip& addr) const;

private:
	struct Entry : PeerListEntry
	{
		uint64_t group = 0;
		uint64_t seq = 0;
		uint64_t last_proven = 0;
		// The weight interval (now / PROVEN_WEIGHT_SECONDS) that last added to the weight.
		uint64_t weighed_in = UINT64_MAX;
		// Steady second of the last failed dial counted against a proven address (0: none).
		uint64_t failure_counted_at = 0;
		// Position in m_newSlots or m_provenSlots, and in m_new or m_proven.
		uint32_t slot = 0;
		uint32_t list_pos = 0;
		bool live = false;
	};
	static constexpr uint32_t EMPTY = 0xFFFFFFFFu;

	uint64_t hash(uint64_t tag, uint64_t a, uint64_t b) const;
	uint64_t hash_addr(uint64_t tag, const raw_ip& addr, uint64_t b) const;
	size_t slot_in(size_t bucket, const raw_ip& addr, bool proven) const;

	uint32_t alloc(const PeerListEntry& e, uint64_t now);
	// Takes the entry out of its part (slot, list, group count) and frees it.
	void erase(uint32_t id);
	// The entry of exactly this address, family and port; false when there is none.
	bool find_exact(bool is_v6, const raw_ip& addr, int32_t port, uint32_t& id) const;
	void unlink(uint32_t id);
	void place_new(uint32_t id, size_t slot);
	void place_proven(uint32_t id, size_t slot);
	bool failing_or_stale(const Entry& e, uint64_t now) const;
	static Record record_of(const Entry& e);
	// The address as proven (moved from "new" or added) with this port; EMPTY when its proven slot stays with an
	// address proven lately.
	uint32_t enter_proven(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now);
	// The proven ids in a random order where each comes before the rest with a chance in proportion to its weight.
	std::vector<uint32_t> weighted_proven_order(std::mt19937_64& rng) const;

	uint64_t m_k0;
	uint64_t m_k1;
	std::vector<Entry> m_entries;
	std::vector<uint32_t> m_free;
	std::unordered_map<raw_ip, uint32_t, RawIpHasher> m_byAddr;
	std::vector<uint32_t> m_newSlots;
	std::vector<uint32_t> m_provenSlots;
	std::vector<uint32_t> m_new;
	std::vector<uint32_t> m_proven;
	std::unordered_map<uint64_t, uint32_t> m_newPerGroup;
	uint64_t m_nextSeq = 0;
};

} // namespace quorix

// The peer table: keyed buckets of addresses the node was told of and of addresses proven by work.
#include "p2p_server_peer_table.h"
#include "p2p_server_eviction.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace quorix {

namespace {

// Tags keep the hashes of the different choices apart.
constexpr uint64_t TAG_NEW_SOURCE = 1;
constexpr uint64_t TAG_NEW_BUCKET = 2;
constexpr uint64_t TAG_PROVEN_ADDR = 3;
constexpr uint64_t TAG_PROVEN_BUCKET = 4;
constexpr uint64_t TAG_NEW_SLOT = 5;
constexpr uint64_t TAG_PROVEN_SLOT = 6;
constexpr uint64_t TAG_OWN_GROUP = 7;

// std::random_device yields 32-bit values, so two draws fill the 64 bits. The cast has to come
// before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t random_key()
{
	std::random_device rd;
	return (static_cast<uint64_t>(rd()) << 32) | rd();
}

} // namespace

P2PPeerTable::P2PPeerTable(uint64_t k0, uint64_t k1)
	: m_k0(k0)
	, m_k1(k1)
	, m_newSlots(NEW_BUCKETS * BUCKET_SIZE, EMPTY)
	, m_provenSlots(PROVEN_BUCKETS * BUCKET_SIZE, EMPTY)
{
}

P2PPeerTable::P2PPeerTable() : P2PPeerTable(random_key(), random_key())
{
}

// The hash here uses a fixed key, not m_k0 and m_k1, so an address has the same group in every
// table and a source_group stored by one run still matches in the next. The shift by 2 clears the
// top two bits, which leaves bit 62 free to serve as the marker.
uint64_t P2PPeerTable::network_group(const raw_ip& addr)
{
	if (is_public_peer_address(addr)) {
		return P2PEviction::network_group(addr);
	}
	// Bit 62 set keeps these apart from the groups above, which never set it.
	return (static_cast<uint64_t>(1) << 62) | (siphash13(TAG_OWN_GROUP, 0, addr.data, sizeof(addr.data)) >> 2);
}

uint64_t P2PPeerTable::hash(uint64_t tag, uint64_t a, uint64_t b) const
{
	const uint64_t words[3] = { tag, a, b };
	return siphash13(m_k0, m_k1, words, sizeof(words));
}

uint64_t P2PPeerTable::hash_addr(uint64_t tag, const raw_ip& addr, uint64_t b) const
{
	uint8_t buf[32];
	memcpy(buf, &tag, 8);
	memcpy(buf + 8, addr.data, 16);
	memcpy(buf + 24, &b, 8);
	return siphash13(m_k0, m_k1, buf, sizeof(buf));
}

// Two steps bound the reach of a source. The address group and source group pick k from 0 to 6,
// then the source group and k pick the bucket, so one source group has at most 7 possible buckets.
// Only the group of the address counts: all addresses of one group told by one source group
// compete for the same 16 slots.
size_t P2PPeerTable::new_bucket_of(const raw_ip& addr, uint64_t source_group) const
{
	const uint64_t k = hash(TAG_NEW_SOURCE, network_group(addr), source_group) % NEW_BUCKETS_PER_SOURCE_GROUP;
	return static_cast<size_t>(hash(TAG_NEW_BUCKET, source_group, k) % NEW_BUCKETS);
}

// Here the address itself picks k from 0 to 3, and its group with k picks the bucket. The source
// plays no part, so an address has one proven bucket whoever told the node of it.
size_t P2PPeerTable::proven_bucket(const raw_ip& addr) const
{
	const uint64_t k = hash_addr(TAG_PROVEN_ADDR, addr, 0) % PROVEN_BUCKETS_PER_GROUP;
	return static_cast<size_t>(hash(TAG_PROVEN_BUCKET, network_group(addr), k) % PROVEN_BUCKETS);
}

// Probing wraps inside the bucket: from place 14 it tries 14, 15, 0, 1 and so on. It serves
// placement only. Lookups go through m_byAddr and each entry remembers its slot, so emptying a
// slot breaks no probe chain.
size_t P2PPeerTable::slot_in(size_t bucket, const raw_ip& addr, bool proven) const
{
	// The first free slot from the address's own place on, else that place itself (whose holder it may displace).
	const std::vector<uint32_t>& slots = proven ? m_provenSlots : m_newSlots;
	const size_t pos = static_cast<size_t>(hash_addr(proven ? TAG_PROVEN_SLOT : TAG_NEW_SLOT, addr, bucket) % BUCKET_SIZE);
	for (size_t i = 0; i < BUCKET_SIZE; ++i) {
		const size_t slot = bucket * BUCKET_SIZE + (pos + i) % BUCKET_SIZE;
		if (slots[slot] == EMPTY) {
			return slot;
		}
	}
	return bucket * BUCKET_SIZE + pos;
}

bool P2PPeerTable::failing_or_stale(const Entry& e, uint64_t now) const
{
	return (e.num_failed_connections >= FAILING_CONNECTIONS) || (now > e.last_seen + NEW_LIFETIME_SECONDS);
}

// Growing m_entries may move it, so references to entries do not survive this call, and e must not
// refer to an element of m_entries. Ids stay valid. A reused id starts from a blank Entry, so
// nothing of its last holder, such as weighed_in or failure_counted_at, carries over.
uint32_t P2PPeerTable::alloc(const PeerListEntry& e, uint64_t now)
{
	uint32_t id;
	if (!m_free.empty()) {
		id = m_free.back();
		m_free.pop_back();
	}
	else {
		id = static_cast<uint32_t>(m_entries.size());
		m_entries.emplace_back();
	}
	Entry& x = m_entries[id];
	x = Entry();
	// Copies the caller's base fields only. The lines after it reset the proven state, so a weight
	// or record in e does not enter with the address.
	static_cast<PeerListEntry&>(x) = e;
	x.proven = false;
	x.weight = 0;
	x.run_intervals = 0;
	x.first_chain_at = 0;
	x.last_seen = now;
	x.group = network_group(e.addr);
	x.seq = m_nextSeq++;
	x.live = true;
	return id;
}

// The slot must be EMPTY and the address absent from m_byAddr. An old holder overwritten here
// would stay in m_new and in the group count without a slot.
void P2PPeerTable::place_new(uint32_t id, size_t slot)
{
	Entry& e = m_entries[id];
	++m_newPerGroup[e.group];
	e.proven = false;
	e.slot = static_cast<uint32_t>(slot);
	e.list_pos = static_cast<uint32_t>(m_new.size());
	m_new.push_back(id);
	m_newSlots[slot] = id;
	m_byAddr[e.addr] = id;
}

void P2PPeerTable::place_proven(uint32_t id, size_t slot)
{
	Entry& e = m_entries[id];
	e.proven = true;
	e.slot = static_cast<uint32_t>(slot);
	e.list_pos = static_cast<uint32_t>(m_proven.size());
	m_proven.push_back(id);
	m_provenSlots[slot] = id;
	m_byAddr[e.addr] = id;
}

// Must run while e.proven still names the part the entry is in, because that flag selects the
// list, the slots and the group count. The id is not freed, so enter_proven can move an entry and
// keep its seq and source_group.
void P2PPeerTable::unlink(uint32_t id)
{
	Entry& e = m_entries[id];
	std::vector<uint32_t>& list = e.proven ? m_proven : m_new;
	const uint32_t last = list.back();
	// The last id fills the gap, which makes removal constant time but scrambles the list order.
	// With ids 4, 7, 9, removing 4 leaves 9, 7. If the entry is itself the last, the two
	// assignments change nothing.
	list[e.list_pos] = last;
	m_entries[last].list_pos = e.list_pos;
	list.pop_back();
	(e.proven ? m_provenSlots : m_newSlots)[e.slot] = EMPTY;
	if (!e.proven) {
		auto it = m_newPerGroup.find(e.group);
		if (--it->second == 0) {
			m_newPerGroup.erase(it);
		}
	}
	m_byAddr.erase(e.addr);
}

void P2PPeerTable::erase(uint32_t id)
{
	unlink(id);
	m_entries[id].live = false;
	m_free.push_back(id);
}

P2PPeerTable::Added P2PPeerTable::add(const PeerListEntry& e, const raw_ip& source, uint64_t now)
{
	return add_from_group(e, network_group(source), now);
}

// Both refusals come before the holder is erased, so a rejected address costs the table nothing.
P2PPeerTable::Added P2PPeerTable::add_from_group(const PeerListEntry& e, uint64_t source_group, uint64_t now)
{
	auto it = m_byAddr.find(e.addr);
	if (it != m_byAddr.end()) {
		m_entries[it->second].last_seen = now;
		return Added::Refreshed;
	}

	const size_t slot = slot_in(new_bucket_of(e.addr, source_group), e.addr, false);
	const uint32_t holder = m_newSlots[slot];
	if ((holder != EMPTY) && !failing_or_stale(m_entries[holder], now)) {
		return Added::Rejected;
	}
	const uint64_t group = network_group(e.addr);
	auto g = m_newPerGroup.find(group);
	const uint32_t in_group = (g != m_newPerGroup.end()) ? g->second : 0;
	const bool frees_one = (holder != EMPTY) && (m_entries[holder].group == group);
	// A holder of the same group makes room for the newcomer: with 32 in the group, 31 is compared
	// and the address may enter, while with a holder of another group it is refused. The
	// subtraction cannot wrap, since such a holder is itself counted in in_group.
	if (in_group - (frees_one ? 1 : 0) >= NEW_PER_ADDRESS_GROUP) {
		return Added::Rejected;
	}
	if (holder != EMPTY) {
		erase(holder);
	}

	const uint32_t id = alloc(e, now);
	m_entries[id].num_failed_connections = 0;
	m_entries[id].source_group = source_group;
	place_new(id, slot);
	return Added::New;
}

P2PPeerTable::Added P2PPeerTable::announce(const PeerListEntry& e, uint64_t now)
{
	auto it = m_byAddr.find(e.addr);
	if (it != m_byAddr.end()) {
		Entry& x = m_entries[it->second];
		x.port = e.port;
		x.num_failed_connections = 0;
		x.last_seen = now;
		return Added::Refreshed;
	}
	return add(e, e.addr, now);
}

// A known address gets its port, family, cleared failures and last_seen before the slot is
// checked, so these changes stay even when EMPTY is returned. Callers set last_proven themselves
// after a success.
uint32_t P2PPeerTable::enter_proven(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now)
{
	uint32_t id = EMPTY;
	auto it = m_byAddr.find(addr);
	if (it != m_byAddr.end()) {
		id = it->second;
		Entry& e = m_entries[id];
		e.port = port;
		e.is_v6 = is_v6;
		e.num_failed_connections = 0;
		e.last_seen = now;
		if (e.proven) {
			return id;
		}
	}

	const size_t slot = slot_in(proven_bucket(addr), addr, true);
	const uint32_t holder = m_provenSlots[slot];
	// A holder last proven at second 1000 keeps the slot up to 4599 and can be displaced from 4600
	// on.
	if ((holder != EMPTY) && (now < m_entries[holder].last_proven + PROVEN_REFRESH_SECONDS)) {
		return EMPTY;
	}

	// Unlinked but not freed, the id is not in m_free, so the alloc for the displaced address
	// below cannot hand it out.
	if (id != EMPTY) {
		unlink(id);
	}
	else {
		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = addr;
		e.port = port;
		id = alloc(e, now);
	}

	if (holder != EMPTY) {
		// The one it displaces goes back to what the node was told of, if its place there is free; its weight is
		// that of a proven address and stays behind.
		Entry& old = m_entries[holder];
		// Copied before the erase, because add_from_group may reuse the freed id and overwrite the
		// entry that old refers to. Passing seen as the time keeps the address's real age, so
		// being displaced does not make it look fresh.
		const PeerListEntry copy = old;
		const uint64_t seen = old.last_seen;
		erase(holder);
		PeerListEntry back = copy;
		back.proven = false;
		if (add_from_group(back, back.source_group ? back.source_group : network_group(back.addr), seen) == Added::New) {
			// add_from_group starts every address at zero failures, so the count is put back here.
			m_entries[m_byAddr[back.addr]].num_failed_connections = copy.num_failed_connections;
		}
	}

	place_proven(id, slot);
	return id;
}

bool P2PPeerTable::mark_proven(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now)
{
	const uint32_t id = enter_proven(is_v6, addr, port, now);
	if (id == EMPTY) {
		return false;
	}
	Entry& e = m_entries[id];
	e.last_proven = now;
	const uint64_t interval = now / PROVEN_WEIGHT_SECONDS;
	// Intervals are fixed minutes of the clock: shares at seconds 60 and 119 count once, while 119
	// and 120 count twice. weighed_in starts at UINT64_MAX, so the first share counts whatever the
	// time.
	if (e.weighed_in != interval) {
		e.weighed_in = interval;
		e.weight = std::min(e.weight + 1, PROVEN_WEIGHT_MAX);
		e.run_intervals = std::min(e.run_intervals + 1, RECORD_FULL_INTERVALS);
	}
	if (!e.first_chain_at) {
		e.first_chain_at = std::max<uint64_t>(now, 1);
	}
	return true;
}

bool P2PPeerTable::add_proven(bool is_v6, const raw_ip& addr, int32_t port, uint32_t weight, uint64_t now)
{
	const uint32_t id = enter_proven(is_v6, addr, port, now);
	if (id == EMPTY) {
		return false;
	}
	Entry& e = m_entries[id];
	e.last_proven = now;
	// The given weight is clamped first, 0 to 1 and 5000 to 1440, and a heavier weight already
	// held is kept. weighed_in is left alone, so the first share of this run still adds one.
	e.weight = std::max<uint32_t>(e.weight, std::min(std::max<uint32_t>(weight, 1), PROVEN_WEIGHT_MAX));
	return true;
}

bool P2PPeerTable::is_proven(const raw_ip& addr) const
{
	auto it = m_byAddr.find(addr);
	return (it != m_byAddr.end()) && m_entries[it->second].proven;
}

bool P2PPeerTable::remove(const raw_ip& addr)
{
	auto it = m_byAddr.find(addr);
	if (it == m_byAddr.end()) {
		return false;
	}
	erase(it->second);
	return true;
}

bool P2PPeerTable::find_exact(bool is_v6, const raw_ip& addr, int32_t port, uint32_t& id) const
{
	auto it = m_byAddr.find(addr);
	if ((it == m_byAddr.end()) || (m_entries[it->second].is_v6 != is_v6) || (m_entries[it->second].port != port)) {
		return false;
	}
	id = it->second;
	return true;
}

bool P2PPeerTable::remove(bool is_v6, const raw_ip& addr, int32_t port)
{
	uint32_t id;
	if (!find_exact(is_v6, addr, port, id)) {
		return false;
	}
	erase(id);
	return true;
}

void P2PPeerTable::on_connect_failed(bool is_v6, const raw_ip& addr, int32_t port)
{
	on_connect_failed(is_v6, addr, port, static_cast<uint64_t>(steady_seconds()));
}

// The port must match, so a failed dial to a port the address no longer has does not count against
// it. Both forms need times from the same clock, since failure_counted_at is compared across
// calls.
void P2PPeerTable::on_connect_failed(bool is_v6, const raw_ip& addr, int32_t port, uint64_t now)
{
	uint32_t id;
	if (!find_exact(is_v6, addr, port, id)) {
		return;
	}
	Entry& e = m_entries[id];
	if (e.proven) {
		// Ten counted failures therefore span at least 540 seconds for a proven address. Failures
		// inside the window are dropped, not postponed.
		if (e.failure_counted_at && (now < e.failure_counted_at + PROVEN_FAILURE_SECONDS)) {
			return;
		}
		e.failure_counted_at = std::max<uint64_t>(now, 1);
	}
	if (++e.num_failed_connections >= MAX_FAILED_CONNECTIONS) {
		erase(id);
	}
}

// Ids are collected first and erased afterwards, because erase reorders the very lists being
// walked. Connected addresses are refreshed before the test, so a live link keeps its entry
// however long ago it was announced.
void P2PPeerTable::age(uint64_t now, const std::unordered_set<raw_ip, RawIpHasher>& connected)
{
	std::vector<uint32_t> gone;
	for (const std::vector<uint32_t>* list : { &m_new, &m_proven }) {
		for (uint32_t id : *list) {
			Entry& e = m_entries[id];
			if (connected.find(e.addr) != connected.end()) {
				e.last_seen = now;
			}
			const uint64_t lifetime = e.proven ? PROVEN_LIFETIME_SECONDS : NEW_LIFETIME_SECONDS;
			if (e.last_seen + lifetime < now) {
				gone.push_back(id);
			}
		}
	}
	for (uint32_t id : gone) {
		erase(id);
	}
}

// The slot vectors are refilled, not emptied, because slot_in indexes them at full size. The hash
// key and m_nextSeq stay, so addresses map to the same buckets and later entries still get higher
// seq values.
void P2PPeerTable::clear()
{
	m_entries.clear();
	m_free.clear();
	m_byAddr.clear();
	std::fill(m_newSlots.begin(), m_newSlots.end(), EMPTY);
	std::fill(m_provenSlots.begin(), m_provenSlots.end(), EMPTY);
	m_new.clear();
	m_proven.clear();
	m_newPerGroup.clear();
}

std::vector<PeerListEntry> P2PPeerTable::proven_entries() const
{
	std::vector<uint32_t> ids(m_proven);
	// Removals scramble m_proven, so the order of arrival is restored from seq. An address
	// displaced to "new" got a fresh seq there and counts as arriving then.
	std::sort(ids.begin(), ids.end(), [this](uint32_t a, uint32_t b) { return m_entries[a].seq < m_entries[b].seq; });
	std::vector<PeerListEntry> out;
	out.reserve(ids.size());
	for (uint32_t id : ids) {
		out.push_back(m_entries[id]);
	}
	return out;
}

std::vector<uint32_t> P2PPeerTable::weighted_proven_order(std::mt19937_64& rng) const
{
	// Weighted sampling without replacement (Efraimidis and Spirakis): each id draws -ln(u) / weight for a uniform
	// u in (0, 1], and the ids go in the order of their draws.
	std::vector<std::pair<double, uint32_t>> keys;
	keys.reserve(m_proven.size());
	for (uint32_t id : m_proven) {
		// The top 53 bits plus one give 1 to 2^53, so u is never 0 and the logarithm stays finite.
		// For u = 0.5, weight 1 draws about 0.693 and weight 10 about 0.069, which puts the
		// heavier one earlier.
		const double u = static_cast<double>((rng() >> 11) + 1) * 0x1p-53;
		keys.emplace_back(-std::log(u) / std::max<uint32_t>(m_entries[id].weight, 1), id);
	}
	std::sort(keys.begin(), keys.end());
	std::vector<uint32_t> ids;
	ids.reserve(keys.size());
	for (const auto& k : keys) {
		ids.push_back(k.second);
	}
	return ids;
}

P2PPeerTable::Record P2PPeerTable::record_of(const Entry& e)
{
	Record r;
	r.intervals = std::min(e.run_intervals, RECORD_FULL_INTERVALS);
	r.first_at = e.first_chain_at;
	r.weight = e.weight;
	r.seq = e.seq;
	return r;
}

// seq differs between entries, so two of them never tie and the sort in anchors has one possible
// result. With 10 intervals each, a first_at of 500 ranks before 900 even if the second is
// heavier; with 9 intervals it would rank after.
bool P2PPeerTable::ranks_before(const Record& a, const Record& b)
{
	if (a.intervals != b.intervals) {
		return a.intervals > b.intervals;
	}
	if (a.first_at != b.first_at) {
		return a.first_at < b.first_at;
	}
	if (a.weight != b.weight) {
		return a.weight > b.weight;
	}
	return a.seq < b.seq;
}

// An address loaded by add_proven has no record until mark_proven counts an interval for it. out
// is left untouched when the result is false.
bool P2PPeerTable::record(const raw_ip& addr, int32_t port, Record& out) const
{
	auto it = m_byAddr.find(addr);
	if (it == m_byAddr.end()) {
		return false;
	}
	const Entry& e = m_entries[it->second];
	if (!e.proven || (e.port != port) || (e.run_intervals == 0)) {
		return false;
	}
	out = record_of(e);
	return true;
}

std::vector<PeerListEntry> P2PPeerTable::anchors(size_t n) const
{
	std::vector<uint32_t> ids;
	for (uint32_t id : m_proven) {
		if (m_entries[id].run_intervals > 0) {
			ids.push_back(id);
		}
	}
	std::sort(ids.begin(), ids.end(), [this](uint32_t a, uint32_t b) { return ranks_before(record_of(m_entries[a]), record_of(m_entries[b])); });
	std::vector<PeerListEntry> out;
	std::unordered_set<uint64_t> groups;
	for (size_t i = 0; (i < ids.size()) && (out.size() < n); ++i) {
		const Entry& e = m_entries[ids[i]];
		// insert both tests and claims the group. As the ids are already ranked, the one kept for
		// a group is its best.
		if (groups.insert(e.group).second) {
			out.push_back(e);
		}
	}
	return out;
}

std::vector<PeerListEntry> P2PPeerTable::entries() const
{
	// Each part is sorted by itself, so seq may drop where the "new" entries begin.
	std::vector<PeerListEntry> out = proven_entries();
	std::vector<uint32_t> ids(m_new);
	std::sort(ids.begin(), ids.end(), [this](uint32_t a, uint32_t b) { return m_entries[a].seq < m_entries[b].seq; });
	out.reserve(out.size() + ids.size());
	for (uint32_t id : ids) {
		out.push_back(m_entries[id]);
	}
	return out;
}

} // namespace quorix

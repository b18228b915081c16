#include "key_cache.h"
#include "crypto.h"
#include "thread_pool.h"

#include <tsl/robin_set.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace quorix {

Cache* g_keyDerivationCache = nullptr;

namespace {

template<size_t N>
struct ByteKey
{
	uint8_t data[N];
	bool operator==(const ByteKey& b) const { return memcmp(data, b.data, N) == 0; }
};

using DerivationKey = ByteKey<HASH_SIZE * 2>;  // public key || secret key
using PublicKeyKey = ByteKey<72>;              // derivation || base key || output index (little-endian)
using TxKeyKey = ByteKey<HASH_SIZE * 2>;       // seed || previous id
using PointKey = hash;

inline uint64_t key_hash(const ByteKey<64>& k) { return siphash(k.data, sizeof(k.data)); }
inline uint64_t key_hash(const ByteKey<72>& k) { return siphash_cache_key(k.data); }
inline uint64_t key_hash(const hash& k) { return siphash_hash(k); }

// Node-based hash set. The nodes live in slabs and the set's buckets hold a node's 32-bit number, so a large map
// costs little more than its entries. Walking every entry (pruning, clearing by time) reads the slabs in order;
// erasing many entries marks them first and then takes them out in one pass over the buckets in memory order,
// so neither pass waits on a cache miss per entry. An erased node's slot is reused by the next insert, and
// freeing a map of a million entries frees a few thousand slabs. The map's iteration order is the slabs' order.
template<typename Key, typename Entry>
class NodeMap
{
public:
	struct Node
	{
		Key key;
		Entry entry;
	};

	explicit NodeMap(size_t buckets = 0) : m_set(buckets, Hasher{ this }, Equal{ this }) {}

	~NodeMap()
	{
		if (!std::is_trivially_destructible<Node>::value) {
			visit([this](uint32_t h) { node(h)->~Node(); });
		}
	}

	NodeMap(const NodeMap&) = delete;
	NodeMap& operator=(const NodeMap&) = delete;

	Entry* find(const Key& key)
	{
		auto it = m_set.find(key);
		return (it != m_set.end()) ? &node(*it)->entry : nullptr;
	}

	// Inserts unless the key is present; returns the stored entry and whether it is new.
	std::pair<Entry*, bool> insert(const Key& key, const Entry& entry)
	{
		auto it = m_set.find(key);
		if (it != m_set.end()) {
			return { &node(*it)->entry, false };
		}
		bool reused;
		const uint32_t h = allocate(reused);
		Node* n = new (node(h)) Node{ key, entry };
		set_live(h, true);
		try {
			m_set.insert(h);
		}
		catch (...) {
			// The slot goes back where it came from, which needs no allocation: a slot taken off the free list
			// left its room there.
			n->~Node();
			set_live(h, false);
			if (reused) {
				m_free.push_back(h);
			}
			else {
				--m_next;
			}
			throw;
		}
		return { &n->entry, true };
	}

	size_t size() const { return m_set.size(); }

	template<typename F>
	void for_each(F&& f) const
	{
		visit([this, &f](uint32_t h) { f(static_cast<const Node*>(node(h))->entry); });
	}

	// Calls pred on every entry in the map's iteration order and erases those it returns true for. All or nothing:
	// everything that can throw (the marks, room on the free list for every erased slot) comes before the first
	// change, so the map stays whole whatever fails.
	template<typename Pred>
	void erase_if(Pred&& pred)
	{
		std::vector<uint64_t> marks(m_live.size(), 0);
		size_t doomed = 0;
		visit([this, &pred, &marks, &doomed](uint32_t h) {
			if (pred(node(h)->entry)) {
				marks[h / 64] |= (1ULL << (h % 64));
				++doomed;
			}
		});
		if (doomed == 0) {
			return;
		}
		m_free.reserve(m_free.size() + doomed);

		for (auto it = m_set.begin(); (doomed > 0) && (it != m_set.end());) {
			const uint32_t h = *it;
			if (marks[h / 64] & (1ULL << (h % 64))) {
				it = m_set.erase(it);
				--doomed;
			}
			else {
				++it;
			}
		}

		for_each_bit(marks, [this](uint32_t h) { release(h); });
	}

	// Every live slot is an entry the index finds as itself, and nothing else is (tests).
	bool whole() const
	{
		size_t live = 0;
		bool found = true;
		visit([this, &live, &found](uint32_t h) {
			++live;
			auto it = m_set.find(node(h)->key);
			found = found && (it != m_set.end()) && (*it == h);
		});
		return found && (live == m_set.size());
	}

private:
	static constexpr uint32_t SLAB_SHIFT = (sizeof(Node) <= 128) ? 9 : ((sizeof(Node) <= 512) ? 7 : 6);
	static constexpr uint32_t SLAB_NODES = 1U << SLAB_SHIFT;

	using Storage = typename std::aligned_storage<sizeof(Node), alignof(Node)>::type;

	struct Hasher
	{
		using is_transparent = void;
		const NodeMap* map = nullptr;
		size_t operator()(uint32_t h) const { return static_cast<size_t>(key_hash(map->node(h)->key)); }
		size_t operator()(const Key& k) const { return static_cast<size_t>(key_hash(k)); }
	};

	struct Equal
	{
		using is_transparent = void;
		const NodeMap* map = nullptr;
		bool operator()(uint32_t a, uint32_t b) const { return map->node(a)->key == map->node(b)->key; }
		bool operator()(uint32_t a, const Key& b) const { return map->node(a)->key == b; }
		bool operator()(const Key& a, uint32_t b) const { return a == map->node(b)->key; }
	};

	Node* node(uint32_t h) const { return reinterpret_cast<Node*>(&m_slabs[h >> SLAB_SHIFT][h & (SLAB_NODES - 1)]); }

	// Calls f(node number) for every bit set, in order. f may clear bits of `bits` already passed.
	template<typename F>
	static void for_each_bit(const std::vector<uint64_t>& bits, F&& f)
	{
		for (size_t w = 0; w < bits.size(); ++w) {
			for (uint64_t b = bits[w]; b; b &= b - 1) {
				f(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(b))));
			}
		}
	}

	// Calls f(node number) for every live node, in slab order.
	template<typename F>
	void visit(F&& f) const { for_each_bit(m_live, f); }

	void set_live(uint32_t h, bool live)
	{
		const uint64_t bit = 1ULL << (h % 64);
		m_live[h / 64] = live ? (m_live[h / 64] | bit) : (m_live[h / 64] & ~bit);
	}

	uint32_t allocate(bool& reused)
	{
		reused = !m_free.empty();
		if (reused) {
			const uint32_t h = m_free.back();
			m_free.pop_back();
			return h;
		}
		if ((m_next >> SLAB_SHIFT) == m_slabs.size()) {
			// Bits first: a slab is only there with its bits.
			m_live.resize((m_slabs.size() + 1) * (SLAB_NODES / 64), 0);
			std::unique_ptr<Storage[]> slab(new Storage[SLAB_NODES]);
			m_slabs.push_back(std::move(slab));
		}
		return m_next++;
	}

	// Only where the free list has room for h (erase_if reserves it): never throws.
	void release(uint32_t h)
	{
		node(h)->~Node();
		set_live(h, false);
		m_free.push_back(h);
	}

	std::vector<std::unique_ptr<Storage[]>> m_slabs;
	std::vector<uint64_t> m_live;    // one bit per slot of every slab
	std::vector<uint32_t> m_free;
	uint32_t m_next = 0;             // slots ever handed out
	tsl::robin_set<uint32_t, Hasher, Equal, std::allocator<uint32_t>, true> m_set;
};

inline uint32_t now_seconds() { return static_cast<uint32_t>(steady_seconds()); }

// Keeps exactly `keep` entries of a map that holds more than `limit`: every entry younger than the boundary
// age, and of the boundary age itself as many as fit, in the map's iteration order.
template<typename Map>
void prune_map(Map& map, size_t limit, size_t keep)
{
	// keep above limit is refused when the limits are set; were it not, nothing would be pruned here rather than
	// the count below wrapping.
	if ((map.size() <= limit) || (map.size() <= keep)) {
		return;
	}

	const uint32_t now = now_seconds();

	std::map<uint32_t, size_t> ages;
	map.for_each([&ages, now](const auto& e) { ++ages[now - e.m_timestamp]; });

	size_t n = 0;
	uint32_t boundary_age = 0;
	for (const auto& a : ages) {
		n += a.second;
		boundary_age = a.first;
		if (n >= keep) {
			break;
		}
	}

	size_t excess = n - keep;
	const uint32_t boundary = now - boundary_age;
	map.erase_if([&excess, boundary](const auto& e) {
		if ((excess > 0) && (e.m_timestamp == boundary)) {
			--excess;
			return true;
		}
		return static_cast<int32_t>(e.m_timestamp - boundary) < 0;
	});
}

DerivationKey make_derivation_key(const hash& public_key, const hash& secret_key)
{
	DerivationKey k;
	memcpy(k.data, public_key.h, HASH_SIZE);
	memcpy(k.data + HASH_SIZE, secret_key.h, HASH_SIZE);
	return k;
}

PublicKeyKey make_public_key_key(const hash& derivation, const hash& base_key, uint64_t output_index)
{
	PublicKeyKey k;
	memcpy(k.data, derivation.h, HASH_SIZE);
	memcpy(k.data + HASH_SIZE, base_key.h, HASH_SIZE);
	for (int i = 0; i < 8; ++i) {
		k.data[HASH_SIZE * 2 + i] = static_cast<uint8_t>(output_index >> (8 * i));
	}
	return k;
}

// Slot lookup: the tag recorded for this output index, if any.
bool find_view_tag(const DerivationEntry& e, uint64_t output_index, uint8_t& view_tag)
{
	for (uint32_t slot : e.m_viewTags) {
		if (slot == DerivationEntry::EMPTY_SLOT) {
			break;
		}
		if ((slot >> 8) == output_index) {
			view_tag = static_cast<uint8_t>(slot);
			return true;
		}
	}
	return false;
}

// Records a tag in the first empty slot; nothing when an equal value comes first or all slots are taken.
// An index that does not fit the packed form is never recorded: its truncated value would answer a lookup for
// another index with the wrong tag.
void record_view_tag(DerivationEntry& e, uint64_t output_index, uint8_t view_tag)
{
	if (output_index > DerivationEntry::MAX_SLOT_INDEX) {
		return;
	}
	const uint32_t v = (static_cast<uint32_t>(output_index) << 8) | view_tag;
	for (uint32_t& slot : e.m_viewTags) {
		if (slot == DerivationEntry::EMPTY_SLOT) {
			slot = v;
			return;
		}
		if (slot == v) {
			return;
		}
	}
}

DerivationEntry new_derivation_entry(const hash& derivation, uint32_t timestamp)
{
	DerivationEntry e;
	e.m_derivation = derivation;
	for (uint32_t& slot : e.m_viewTags) {
		slot = DerivationEntry::EMPTY_SLOT;
	}
	e.m_timestamp = timestamp;
	return e;
}

struct ViewKeyEntry
{
	std::shared_ptr<const ViewKeyTable> m_table;
	uint32_t m_uses;
	bool m_building;  // a thread is building the table: the others go without it meanwhile
	uint32_t m_timestamp;  // last use
};

// A table costs about as much to build as one derivation without it, and halves each derivation after: worth it
// from a key's second use on (a wallet recurs in every share of the window it is paid in).
constexpr uint32_t VIEW_KEY_TABLE_USES = 2;

// Tables built at once: one inversion for this many, and a bounded scratch.
constexpr size_t VIEW_KEY_TABLES_PER_BUILD = 64;

constexpr size_t DERIVATIONS_BUCKETS = 8192;
constexpr size_t PUBLIC_KEYS_BUCKETS = 8192;
constexpr size_t TX_KEYS_BUCKETS = 64;
constexpr size_t POINTS_BUCKETS = 64;

} // namespace

struct Cache::DerivationMap : NodeMap<DerivationKey, DerivationEntry> { using NodeMap::NodeMap; };
struct Cache::PublicKeyMap : NodeMap<PublicKeyKey, PublicKeyEntry> { using NodeMap::NodeMap; };
struct Cache::TxKeyMap : NodeMap<TxKeyKey, TxKeyEntry> { using NodeMap::NodeMap; };
struct Cache::PointMap : NodeMap<PointKey, PointEntry> { using NodeMap::NodeMap; };
struct Cache::ViewKeyMap : NodeMap<PointKey, ViewKeyEntry> { using NodeMap::NodeMap; };

namespace {

// Puts an empty map in place of a full one under its lock; the full one is freed after the lock is released.
template<typename Map>
void replace_map(uv_rwlock_t& lock, std::unique_ptr<Map>& map, size_t buckets)
{
	std::unique_ptr<Map> old(new Map(buckets));
	WriteLock guard(lock);
	map.swap(old);
}

} // namespace

namespace {

const CacheLimits& checked_limits(const CacheLimits& l)
{
	// Pruning keeps `keep` of a map holding more than `limit`: a keep above its limit is a mistake.
	if ((l.derivations_keep > l.derivations_limit) || (l.public_keys_keep > l.public_keys_limit) || (l.tx_keys_keep > l.tx_keys_limit) ||
		(l.points_keep > l.points_limit) || (l.view_keys_keep > l.view_keys_limit)) {
		throw std::invalid_argument("key cache limits: an entry count to keep is above its limit");
	}
	return l;
}

} // namespace

Cache::Cache(const CacheLimits& limits)
	: m_limits(checked_limits(limits))
	, m_derivations(new DerivationMap())
	, m_publicKeys(new PublicKeyMap())
	, m_txKeys(new TxKeyMap())
	, m_points(new PointMap())
	, m_viewKeys(new ViewKeyMap())
{
	uv_rwlock_init_checked(&m_derivationsLock);
	uv_rwlock_init_checked(&m_publicKeysLock);
	uv_rwlock_init_checked(&m_txKeysLock);
	uv_rwlock_init_checked(&m_pointsLock);
	uv_rwlock_init_checked(&m_viewKeysLock);
}

Cache::~Cache()
{
	m_derivations.reset();
	m_publicKeys.reset();
	m_txKeys.reset();
	m_points.reset();
	m_viewKeys.reset();

	uv_rwlock_destroy(&m_derivationsLock);
	uv_rwlock_destroy(&m_publicKeysLock);
	uv_rwlock_destroy(&m_txKeysLock);
	uv_rwlock_destroy(&m_pointsLock);
	uv_rwlock_destroy(&m_viewKeysLock);
}

bool Cache::get_point(const hash& key, ExtendedPoint& point, CachedPoint (*table)[8])
{
	{
		ReadLock lock(m_pointsLock);
		if (const PointEntry* e = m_points->find(key)) {
			if (!e->m_valid) {
				return false;
			}
			if (!table) {
				point = e->m_point;
				return true;
			}
			if (e->m_hasTable) {
				point = e->m_point;
				memcpy(*table, e->m_table, sizeof(e->m_table));
				return true;
			}
		}
	}

	PointEntry entry{};
	entry.m_valid = (point_from_bytes(entry.m_point, key.h) == 0);
	if (entry.m_valid && table) {
		point_odd_multiples(entry.m_table, entry.m_point);
		entry.m_hasTable = true;
	}
	entry.m_timestamp = now_seconds();

	{
		WriteLock lock(m_pointsLock);
		const auto r = m_points->insert(key, entry);
		if (!r.second && entry.m_hasTable && !r.first->m_hasTable) {
			memcpy(r.first->m_table, entry.m_table, sizeof(entry.m_table));
			r.first->m_hasTable = true;
		}
		prune_map(*m_points, m_limits.points_limit, m_limits.points_keep);
	}

	if (!entry.m_valid) {
		return false;
	}
	point = entry.m_point;
	if (table) {
		memcpy(*table, entry.m_table, sizeof(entry.m_table));
	}
	return true;
}

bool Cache::get_key_derivation(const hash& public_key, const hash& secret_key, uint64_t output_index, hash& derivation, uint8_t& view_tag)
{
	derivation = hash();
	const DerivationKey key = make_derivation_key(public_key, secret_key);

	bool found = false;
	{
		ReadLock lock(m_derivationsLock);
		if (const DerivationEntry* e = m_derivations->find(key)) {
			found = true;
			derivation = e->m_derivation;
			if (find_view_tag(*e, output_index, view_tag)) {
				return true;
			}
		}
	}

	if (!found) {
		std::vector<std::shared_ptr<const ViewKeyTable>> comb;
		if (comb_scalar_ok(secret_key)) {
			view_key_tables({ &public_key }, comb);
		}
		ProjectivePoint r;
		if (!comb.empty() && comb[0]) {
			key_derivation_point(r, *comb[0], secret_key);
		}
		else {
			ExtendedPoint point;
			CachedPoint table[8];
			if (!get_point(public_key, point, &table)) {
				return false;
			}
			int8_t digits[256];
			scalar_slide(digits, secret_key.h);
			key_derivation_point(r, table, digits);
		}
		point_to_bytes(derivation.h, r);
	}

	const uint8_t tag = derive_view_tag(derivation, output_index);
	view_tag = tag;

	// Nothing to store: the derivation is there and this index has no slot form.
	if (found && (output_index > DerivationEntry::MAX_SLOT_INDEX)) {
		return true;
	}

	const uint32_t t = now_seconds();
	{
		WriteLock lock(m_derivationsLock);
		DerivationEntry* e = m_derivations->insert(key, new_derivation_entry(derivation, t)).first;
		record_view_tag(*e, output_index, tag);
		prune_derivations();
	}
	return true;
}

bool Cache::get_derived_public_key(const hash& derivation, uint64_t output_index, const hash& base_key, hash& derived_key)
{
	const PublicKeyKey key = make_public_key_key(derivation, base_key, output_index);
	{
		ReadLock lock(m_publicKeysLock);
		if (const PublicKeyEntry* e = m_publicKeys->find(key)) {
			derived_key = e->m_key;
			return true;
		}
	}

	ExtendedPoint base;
	if (!get_point(base_key, base, nullptr)) {
		return false;
	}
	ProjectivePoint r;
	derived_public_key_point(r, derivation, output_index, base);
	point_to_bytes(derived_key.h, r);

	const uint32_t t = now_seconds();
	{
		WriteLock lock(m_publicKeysLock);
		m_publicKeys->insert(key, PublicKeyEntry{ derived_key, t });
		prune_public_keys();
	}
	return true;
}

void Cache::get_tx_keys(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id)
{
	if (Cache* c = g_keyDerivationCache) {
		c->get_tx_keys_impl(public_key, secret_key, seed, prev_id);
	}
	else {
		generate_tx_keys(public_key, secret_key, seed, prev_id);
	}
}

void Cache::get_tx_keys_impl(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id)
{
	TxKeyKey key;
	memcpy(key.data, seed.h, HASH_SIZE);
	memcpy(key.data + HASH_SIZE, prev_id.h, HASH_SIZE);
	{
		ReadLock lock(m_txKeysLock);
		if (const TxKeyEntry* e = m_txKeys->find(key)) {
			public_key = e->m_pub;
			secret_key = e->m_sec;
			return;
		}
	}

	generate_tx_keys(public_key, secret_key, seed, prev_id);

	const uint32_t t = now_seconds();
	{
		WriteLock lock(m_txKeysLock);
		m_txKeys->insert(key, TxKeyEntry{ public_key, secret_key, t });
		prune_map(*m_txKeys, m_limits.tx_keys_limit, m_limits.tx_keys_keep);
	}
}

void Cache::view_key_tables(const std::vector<const hash*>& keys, std::vector<std::shared_ptr<const ViewKeyTable>>& tables)
{
	tables.assign(keys.size(), nullptr);
	// Room for every key first: a key marked for building is always in the list that gives its room back.
	std::vector<size_t> due;
	due.reserve(keys.size());

	const uint32_t t = now_seconds();
	{
		WriteLock lock(m_viewKeysLock);
		try {
			for (size_t i = 0; i < keys.size(); ++i) {
				ViewKeyEntry* e = m_viewKeys->insert(*keys[i], ViewKeyEntry{ nullptr, 0, false, t }).first;
				e->m_timestamp = t;
				if (e->m_table) {
					tables[i] = e->m_table;
				}
				// A table counts against the limit from here, while it is built outside the lock: callers at
				// the same time share the room, they do not each get all of it.
				else if (!e->m_building && (++e->m_uses >= VIEW_KEY_TABLE_USES) &&
					(m_numViewKeyTables + m_numViewKeyTablesBuilding < m_limits.view_key_tables_limit)) {
					e->m_building = true;
					++m_numViewKeyTablesBuilding;
					due.push_back(i);
				}
			}
			if (m_viewKeys->size() > m_limits.view_keys_limit) {
				prune_map(*m_viewKeys, m_limits.view_keys_limit, m_limits.view_keys_keep);
				count_view_key_tables();
			}
		}
		catch (...) {
			end_view_key_builds(keys, due);
			throw;
		}
	}

	if (due.empty()) {
		return;
	}

	std::vector<std::shared_ptr<ViewKeyTable>> made;
	std::vector<size_t> made_for;
	try {
		std::vector<FieldElement> scratch(comb_tables_scratch<ViewKeyTable>(std::min(due.size(), VIEW_KEY_TABLES_PER_BUILD)));
		std::vector<ExtendedPoint> points;
		std::vector<ViewKeyTable*> out;
		for (size_t begin = 0; begin < due.size(); begin += VIEW_KEY_TABLES_PER_BUILD) {
			const size_t end = std::min(due.size(), begin + VIEW_KEY_TABLES_PER_BUILD);
			points.clear();
			out.clear();
			for (size_t k = begin; k < end; ++k) {
				ExtendedPoint a;
				if (!get_point(*keys[due[k]], a, nullptr)) {
					continue;
				}
				points.emplace_back();
				point_mul_cofactor(points.back(), a);
				made.push_back(std::make_shared<ViewKeyTable>());
				made_for.push_back(due[k]);
				out.push_back(made.back().get());
			}
			comb_tables_build(out.data(), points.data(), points.size(), scratch.data());
		}
	}
	catch (...) {
		// No table from this call: its keys are free to be built by the next use, and the room is given back.
		WriteLock lock(m_viewKeysLock);
		end_view_key_builds(keys, due);
		throw;
	}

	WriteLock lock(m_viewKeysLock);
	// The room goes back and the tables are counted as they are held, under one lock: no caller sees the gap.
	end_view_key_builds(keys, due);
	for (size_t k = 0; k < made.size(); ++k) {
		// Gone when pruned or cleared meanwhile: the table is kept anyway, the entry comes back.
		ViewKeyEntry* e = m_viewKeys->insert(*keys[made_for[k]], ViewKeyEntry{ nullptr, VIEW_KEY_TABLE_USES, false, t }).first;
		if (!e->m_table) {
			e->m_table = std::move(made[k]);
			++m_numViewKeyTables;
		}
		tables[made_for[k]] = e->m_table;
	}
}

void Cache::end_view_key_builds(const std::vector<const hash*>& keys, const std::vector<size_t>& due) noexcept
{
	for (size_t i : due) {
		if (ViewKeyEntry* e = m_viewKeys->find(*keys[i])) {
			e->m_building = false;
		}
	}
	m_numViewKeyTablesBuilding -= due.size();
}

void Cache::count_view_key_tables()
{
	size_t n = 0;
	m_viewKeys->for_each([&n](const ViewKeyEntry& e) { n += (e.m_table != nullptr); });
	m_numViewKeyTables = n;
}

void Cache::prune_derivations()
{
	prune_map(*m_derivations, m_limits.derivations_limit, m_limits.derivations_keep);
}

void Cache::prune_public_keys()
{
	prune_map(*m_publicKeys, m_limits.public_keys_limit, m_limits.public_keys_keep);
}

void Cache::clear(uint64_t t)
{
	if (t) {
		const uint32_t t32 = static_cast<uint32_t>(t);
		auto older = [t32](const auto& e) { return static_cast<int32_t>(e.m_timestamp - t32) < 0; };
		{
			WriteLock lock(m_derivationsLock);
			m_derivations->erase_if(older);
		}
		{
			WriteLock lock(m_publicKeysLock);
			m_publicKeys->erase_if(older);
		}
		{
			WriteLock lock(m_txKeysLock);
			m_txKeys->erase_if(older);
		}
		{
			WriteLock lock(m_viewKeysLock);
			m_viewKeys->erase_if(older);
			count_view_key_tables();
		}
		return;
	}

	replace_map(m_derivationsLock, m_derivations, DERIVATIONS_BUCKETS);
	replace_map(m_publicKeysLock, m_publicKeys, PUBLIC_KEYS_BUCKETS);
	replace_map(m_txKeysLock, m_txKeys, TX_KEYS_BUCKETS);
	replace_map(m_pointsLock, m_points, POINTS_BUCKETS);
	std::unique_ptr<ViewKeyMap> old(new ViewKeyMap(POINTS_BUCKETS));
	{
		WriteLock lock(m_viewKeysLock);
		m_viewKeys.swap(old);
		m_numViewKeyTables = 0;
	}
}

size_t Cache::num_derivations() { ReadLock lock(m_derivationsLock); return m_derivations->size(); }
size_t Cache::num_public_keys() { ReadLock lock(m_publicKeysLock); return m_publicKeys->size(); }
size_t Cache::num_tx_keys() { ReadLock lock(m_txKeysLock); return m_txKeys->size(); }
size_t Cache::num_points() { ReadLock lock(m_pointsLock); return m_points->size(); }
size_t Cache::num_view_key_tables() { ReadLock lock(m_viewKeysLock); return m_numViewKeyTables; }

bool Cache::maps_whole()
{
	bool ok;
	{ ReadLock lock(m_derivationsLock); ok = m_derivations->whole(); }
	{ ReadLock lock(m_publicKeysLock); ok = m_publicKeys->whole() && ok; }
	{ ReadLock lock(m_txKeysLock); ok = m_txKeys->whole() && ok; }
	{ ReadLock lock(m_pointsLock); ok = m_points->whole() && ok; }
	ReadLock lock(m_viewKeysLock);
	size_t tables = 0;
	m_viewKeys->for_each([&tables](const ViewKeyEntry& e) { tables += (e.m_table != nullptr); });
	return m_viewKeys->whole() && (tables == m_numViewKeyTables) && ok;
}

bool Cache::find_derivation_entry(const hash& public_key, const hash& secret_key, DerivationEntry& out)
{
	ReadLock lock(m_derivationsLock);
	const DerivationEntry* e = m_derivations->find(make_derivation_key(public_key, secret_key));
	if (e) out = *e;
	return e != nullptr;
}

bool Cache::find_point_entry(const hash& key, PointEntry& out)
{
	ReadLock lock(m_pointsLock);
	const PointEntry* e = m_points->find(key);
	if (e) out = *e;
	return e != nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Batches

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	asm volatile("yield");
#endif
}

// Spins until the counter reaches the target; after 10,000 checks gives the processor away between checks.
inline void wait_for(const std::atomic<uint32_t>& counter, uint32_t target)
{
	uint32_t checks = 0;
	while (counter.load(std::memory_order_acquire) < target) {
		if (checks < 10000) {
			++checks;
			cpu_relax();
		}
		else {
			std::this_thread::yield();
		}
	}
}

// Computes n points in parallel and encodes them all with one field inversion (Montgomery's trick: running
// products within each chunk, combined across chunks by one part). compute(i, p) fills the projective point of
// item i and returns false for an item that has none; encode(i, bytes) receives every item's encoding.
template<typename Compute, typename Encode>
void parallel_points(size_t n, ThreadPool& pool, uint32_t hardware_threads, Compute&& compute, Encode&& encode)
{
	std::vector<PointBatchRecord> records(n);  // zero-filled
	std::atomic<uint32_t> barrier{ 0 };

	parallel_run_on(pool, hardware_threads, [&](uint32_t part, uint32_t parts) {
		const uint32_t P = static_cast<uint32_t>(std::min<uint64_t>(n, parts));
		if (part >= P) {
			return;
		}

		auto chunk_begin = [n, P](uint64_t j) { return static_cast<size_t>(j * n / P); };
		const size_t begin = chunk_begin(part);
		const size_t end = chunk_begin(part + 1);

		for (size_t i = begin; i < end; ++i) {
			PointBatchRecord& r = records[i];
			if (!compute(i, r.p)) {
				r.p.X = FE_ONE;
				r.p.Y = FE_ONE;
				r.p.Z = FE_ONE;
			}
			if (i == begin) {
				r.product = r.p.Z;
			}
			else {
				field_mul(r.product, records[i - 1].product, r.p.Z);
			}
		}

		if (barrier.fetch_add(1, std::memory_order_acq_rel) + 1 == P) {
			// Inverse of every chunk's product from a single inversion.
			FieldElement c_prev = records[chunk_begin(1) - 1].product;
			records[chunk_begin(1) - 1].inverse = c_prev;
			for (uint32_t j = 1; j < P; ++j) {
				PointBatchRecord& last = records[chunk_begin(j + 1) - 1];
				field_mul(last.inverse, c_prev, last.product);
				c_prev = last.inverse;
			}
			FieldElement r;
			field_invert(r, c_prev);
			for (uint32_t j = P - 1; j >= 1; --j) {
				PointBatchRecord& last = records[chunk_begin(j + 1) - 1];
				const FieldElement& c_before = records[chunk_begin(j) - 1].inverse;
				FieldElement product = last.product;
				field_mul(last.inverse, r, c_before);
				field_mul(r, r, product);
			}
			records[chunk_begin(1) - 1].inverse = r;
		}
		else {
			wait_for(barrier, P);
		}
		barrier.fetch_add(1, std::memory_order_acq_rel);
		wait_for(barrier, 2 * P);

		FieldElement r = records[end - 1].inverse;
		for (size_t j = end - 1; j > begin; --j) {
			const FieldElement z = records[j].p.Z;
			field_mul(records[j].inverse, r, records[j - 1].product);
			field_mul(r, r, z);
		}
		records[begin].inverse = r;

		for (size_t i = begin; i < end; ++i) {
			const PointBatchRecord& rec = records[i];
			FieldElement x, y;
			field_mul(x, rec.p.X, rec.inverse);
			field_mul(y, rec.p.Y, rec.inverse);
			hash out;
			field_to_bytes(out.h, y);
			out.h[31] ^= static_cast<uint8_t>(field_is_negative(x) << 7);
			encode(i, out);
		}
	});
}

} // namespace

bool Cache::batch_public_keys(const std::vector<batch_public_key_input>& inputs, std::vector<std::pair<hash, bool>>& results)
{
	return batch_public_keys(inputs, results, thread_pool(), hardware_thread_count());
}

bool Cache::batch_derivations(const std::vector<std::pair<hash, uint64_t>>& inputs, const hash& secret_key, std::vector<std::pair<hash, int>>& results)
{
	return batch_derivations(inputs, secret_key, results, thread_pool(), hardware_thread_count());
}

bool Cache::batch_public_keys(const std::vector<batch_public_key_input>& inputs, std::vector<std::pair<hash, bool>>& results, ThreadPool& pool, uint32_t hardware_threads)
{
	results.clear();
	results.reserve(inputs.size());
	std::atomic<bool> success{ true };

	std::vector<size_t> misses;
	{
		ReadLock lock(m_publicKeysLock);
		for (size_t i = 0; i < inputs.size(); ++i) {
			const batch_public_key_input& in = inputs[i];
			if (const PublicKeyEntry* e = m_publicKeys->find(make_public_key_key(in.derivation, in.base_key, in.output_index))) {
				results.emplace_back(e->m_key, true);
			}
			else {
				misses.push_back(i);
				results.emplace_back(hash(), false);
			}
		}
	}

	if (misses.empty()) {
		return success;
	}

	parallel_points(misses.size(), pool, hardware_threads,
		[&](size_t k, ProjectivePoint& p) {
			const batch_public_key_input& in = inputs[misses[k]];
			ExtendedPoint base;
			if (!get_point(in.base_key, base, nullptr)) {
				results[misses[k]].second = false;
				success = false;
				return false;
			}
			results[misses[k]].second = true;
			derived_public_key_point(p, in.derivation, in.output_index, base);
			return true;
		},
		[&](size_t k, const hash& encoded) { results[misses[k]].first = encoded; });

	const uint32_t t = now_seconds();
	{
		WriteLock lock(m_publicKeysLock);
		for (size_t i : misses) {
			if (results[i].second) {
				const batch_public_key_input& in = inputs[i];
				m_publicKeys->insert(make_public_key_key(in.derivation, in.base_key, in.output_index), PublicKeyEntry{ results[i].first, t });
			}
		}
		prune_public_keys();
	}
	return success;
}

bool Cache::batch_derivations(const std::vector<std::pair<hash, uint64_t>>& inputs, const hash& secret_key, std::vector<std::pair<hash, int>>& results, ThreadPool& pool, uint32_t hardware_threads)
{
	results.clear();
	results.reserve(inputs.size());
	std::atomic<bool> success{ true };

	std::vector<size_t> derivation_misses, tag_misses;
	{
		ReadLock lock(m_derivationsLock);
		for (size_t i = 0; i < inputs.size(); ++i) {
			const DerivationEntry* e = m_derivations->find(make_derivation_key(inputs[i].first, secret_key));
			if (!e) {
				derivation_misses.push_back(i);
				tag_misses.push_back(i);
				results.emplace_back(hash(), 0);
				continue;
			}
			uint8_t tag;
			if (find_view_tag(*e, inputs[i].second, tag)) {
				results.emplace_back(e->m_derivation, tag);
			}
			else {
				tag_misses.push_back(i);
				results.emplace_back(e->m_derivation, 0);
			}
		}
	}

	if (!derivation_misses.empty()) {
		int8_t digits[256];
		scalar_slide(digits, secret_key.h);

		std::vector<std::shared_ptr<const ViewKeyTable>> comb;
		if (comb_scalar_ok(secret_key)) {
			std::vector<const hash*> keys;
			keys.reserve(derivation_misses.size());
			for (size_t i : derivation_misses) {
				keys.push_back(&inputs[i].first);
			}
			view_key_tables(keys, comb);
		}

		parallel_points(derivation_misses.size(), pool, hardware_threads,
			[&](size_t k, ProjectivePoint& p) {
				if (!comb.empty() && comb[k]) {
					key_derivation_point(p, *comb[k], secret_key);
					return true;
				}
				ExtendedPoint point;
				CachedPoint table[8];
				if (!get_point(inputs[derivation_misses[k]].first, point, &table)) {
					results[derivation_misses[k]].second = -1;
					success = false;
					return false;
				}
				key_derivation_point(p, table, digits);
				return true;
			},
			[&](size_t k, const hash& encoded) { results[derivation_misses[k]].first = encoded; });
	}

	if (!tag_misses.empty()) {
		const size_t m = tag_misses.size();
		parallel_run_on(pool, hardware_threads, [&](uint32_t part, uint32_t parts) {
			const size_t begin = static_cast<size_t>(static_cast<uint64_t>(part) * m / parts);
			const size_t end = static_cast<size_t>(static_cast<uint64_t>(part + 1) * m / parts);
			for (size_t k = begin; k < end; ++k) {
				std::pair<hash, int>& r = results[tag_misses[k]];
				if (r.second != -1) {
					r.second = derive_view_tag(r.first, inputs[tag_misses[k]].second);
				}
			}
		});
	}

	const uint32_t t = now_seconds();
	if (!derivation_misses.empty() || !tag_misses.empty()) {
		WriteLock lock(m_derivationsLock);
		for (size_t i : derivation_misses) {
			if (results[i].second != -1) {
				m_derivations->insert(make_derivation_key(inputs[i].first, secret_key), new_derivation_entry(results[i].first, t));
			}
		}
		if (!derivation_misses.empty()) {
			prune_derivations();
		}
		for (size_t i : tag_misses) {
			if (results[i].second != -1) {
				if (DerivationEntry* e = m_derivations->find(make_derivation_key(inputs[i].first, secret_key))) {
					record_view_tag(*e, inputs[i].second, static_cast<uint8_t>(results[i].second));
				}
			}
		}
	}
	return success;
}

void create_key_derivation_cache()
{
	if (!g_keyDerivationCache) {
		g_keyDerivationCache = new Cache();
	}
}

void destroy_key_derivation_cache()
{
	Cache* c = g_keyDerivationCache;
	g_keyDerivationCache = nullptr;
	delete c;
}

} // namespace quorix

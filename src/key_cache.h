// Process-wide cache of key derivations with their view tags, derived one-time public keys, transaction key
// pairs, decoded public keys (with odd-multiples tables) and comb tables of recurring view keys, and the batch
// forms that fill it in parallel.
//
// Five maps, each behind its own read-write lock. No operation holds two of these locks at once, and no lock is
// held during a scalar multiplication: lookups copy out under a shared lock, computations run unlocked, and the
// insert (first writer wins, values are identical) happens under the write lock afterwards.
#pragma once

#include "crypto.h"
#include "ed25519.h"
#include "util.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <uv.h>

namespace quorix {

class ThreadPool;

struct DerivationEntry
{
	static constexpr uint32_t EMPTY_SLOT = 0xFFFFFFFFU;
	static constexpr int NUM_VIEW_TAGS = 7;
	// Output indices that fit a slot: the slot packs (index << 8) | tag into 32 bits.
	static constexpr uint64_t MAX_SLOT_INDEX = (1ULL << 24) - 1;

	hash m_derivation;
	uint32_t m_viewTags[NUM_VIEW_TAGS];  // used slots first
	uint32_t m_timestamp;
};

struct PublicKeyEntry
{
	hash m_key;
	uint32_t m_timestamp;
};

struct TxKeyEntry
{
	hash m_pub;
	hash m_sec;
	uint32_t m_timestamp;
};

struct PointEntry
{
	bool m_valid;
	ExtendedPoint m_point;
	bool m_hasTable;
	CachedPoint m_table[8];  // P, 3P, ..., 15P when m_hasTable
	uint32_t m_timestamp;
};

struct batch_public_key_input
{
	hash derivation;
	uint64_t output_index;
	hash base_key;
};

// Work record of one missing item of a batch: its point, the running product of its chunk's Z values and
// its slot of the shared inversion.
struct PointBatchRecord
{
	ProjectivePoint p;
	FieldElement product;
	FieldElement inverse;
};

// Size bounds: a map holding more than `limit` entries is pruned to the newest `keep`.
struct CacheLimits
{
	size_t derivations_limit = 1000000, derivations_keep = 500000;
	size_t public_keys_limit = 1000000, public_keys_keep = 500000;
	size_t tx_keys_limit = 10000, tx_keys_keep = 5000;
	size_t points_limit = 20000, points_keep = 10000;
	// Comb tables of view keys (ViewKeyTable, 7.7 KB each): at most this many, 31.5 MB, whatever the number of
	// callers (a table counts from the moment it is due to be built). Built on a key's second use in a derivation
	// while there is room; a table goes with its key's use counter: unused since clear(t), pruned with the
	// counters below, or on clear(0).
	size_t view_key_tables_limit = 4096;
	// Use counters of view keys (with or without a table), pruned like the maps above.
	size_t view_keys_limit = 20000, view_keys_keep = 10000;
};

class Cache : public nocopy_nomove
{
public:
	// Throws std::invalid_argument when a map's entries to keep are above its limit.
	explicit Cache(const CacheLimits& limits = CacheLimits());
	~Cache();

	// Decodes a public key, with its odd-multiples table when `table` is given. False (nothing written) when the
	// key is not a point; the failure is remembered.
	bool get_point(const hash& key, ExtendedPoint& point, CachedPoint (*table)[8]);

	// 8*s*A and the view tag of one output. False only when A is not a point: the derivation is then all zero
	// and the view tag untouched.
	bool get_key_derivation(const hash& public_key, const hash& secret_key, uint64_t output_index, hash& derivation, uint8_t& view_tag);

	// Hs(derivation || varint(i))*G + B. False (key untouched) only when B is not a point.
	bool get_derived_public_key(const hash& derivation, uint64_t output_index, const hash& base_key, hash& derived_key);

	// The transaction key pair of a share from its seed and the previous Monero block id. Uses the process-wide
	// instance when it exists and computes directly otherwise.
	static void get_tx_keys(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id);

	// t != 0: drops derivations, derived keys and transaction keys inserted before steady second t, and view-key
	// tables and counters last used before it (points stay). t == 0: empties all maps.
	void clear(uint64_t t);

	// Many values at once: hits from the cache, misses computed in parallel on the thread pool with one shared
	// field inversion, then stored. Result i belongs to input i. False when some key was not a point: that
	// item's result is (01 00..00 80, false) or (01 00..00 80, -1).
	bool batch_public_keys(const std::vector<batch_public_key_input>& inputs, std::vector<std::pair<hash, bool>>& results);
	bool batch_derivations(const std::vector<std::pair<hash, uint64_t>>& inputs, const hash& secret_key, std::vector<std::pair<hash, int>>& results);

	// The same on a given pool as if the machine had `hardware_threads` hardware threads (tests, benchmarks).
	bool batch_public_keys(const std::vector<batch_public_key_input>& inputs, std::vector<std::pair<hash, bool>>& results, ThreadPool& pool, uint32_t hardware_threads);
	bool batch_derivations(const std::vector<std::pair<hash, uint64_t>>& inputs, const hash& secret_key, std::vector<std::pair<hash, int>>& results, ThreadPool& pool, uint32_t hardware_threads);

	// Entry counts (diagnostics and tests).
	size_t num_derivations();
	size_t num_public_keys();
	size_t num_tx_keys();
	size_t num_points();
	size_t num_view_key_tables();

	// Every map holds exactly the entries its index finds, and the table count is the tables held (tests: after
	// an operation that threw).
	bool maps_whole();

	// Copies of stored entries (tests); false when absent.
	bool find_derivation_entry(const hash& public_key, const hash& secret_key, DerivationEntry& out);
	bool find_point_entry(const hash& key, PointEntry& out);

	struct DerivationMap;
	struct PublicKeyMap;
	struct TxKeyMap;
	struct PointMap;
	struct ViewKeyMap;

private:
	// tables[i]: the comb table of *keys[i], null when it has none (yet). Builds the tables that are due, all with
	// one field inversion, on the calling thread.
	void view_key_tables(const std::vector<const hash*>& keys, std::vector<std::shared_ptr<const ViewKeyTable>>& tables);
	// Under the write lock: keys[i] for i in due are no longer being built, and their room is given back.
	void end_view_key_builds(const std::vector<const hash*>& keys, const std::vector<size_t>& due) noexcept;
	void count_view_key_tables();

	void get_tx_keys_impl(hash& public_key, hash& secret_key, const hash& seed, const hash& prev_id);
	void prune_derivations();
	void prune_public_keys();

	CacheLimits m_limits;

	uv_rwlock_t m_derivationsLock;
	std::unique_ptr<DerivationMap> m_derivations;

	uv_rwlock_t m_publicKeysLock;
	std::unique_ptr<PublicKeyMap> m_publicKeys;

	uv_rwlock_t m_txKeysLock;
	std::unique_ptr<TxKeyMap> m_txKeys;

	uv_rwlock_t m_pointsLock;
	std::unique_ptr<PointMap> m_points;

	uv_rwlock_t m_viewKeysLock;
	std::unique_ptr<ViewKeyMap> m_viewKeys;
	size_t m_numViewKeyTables = 0;
	// Tables being built outside the lock; they count against the limit already.
	size_t m_numViewKeyTablesBuilding = 0;
};

// Null before create_key_derivation_cache and after destroy_key_derivation_cache.
extern Cache* g_keyDerivationCache;

void create_key_derivation_cache();
void destroy_key_derivation_cache();

} // namespace quorix

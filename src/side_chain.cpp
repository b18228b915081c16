/*
 * Keeps the side chain's settings and its index of shares, and derives from them what a share has
 * to pay and how hard the next one must be. The constructor settles and checks the settings, then
 * turns them into the consensus ID. get_shares and get_difficulty walk back from a share through
 * parents and uncles; they read m_blocksById without locking, so their caller holds
 * m_sidechainLock. get_outputs_blob takes that lock itself and chains get_shares, split_reward,
 * output_derivations and output_keys into the list of payouts.
 */
#include "side_chain.h"

#include "crypto.h"
#include "json_parsers.h"
#include "keccak.h"
#include "key_cache.h"
#include "log.h"
#include "params.h"
#include "platform.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "wallet.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <pthread.h>

#include <randomx.h>
#include <rapidjson/document.h>

namespace quorix {

static constexpr char log_category_prefix[] = "SideChain ";

// Shared by the whole process: the first SideChain sets it, and a later one must ask for the same
// network or its constructor panics.
std::atomic<NetworkType> SideChain::s_networkType{ NetworkType::Invalid };

namespace {

// Built-in chains this node can join without a configuration file.
constexpr char MAIN_CHAIN_NAME[] = "kavinth";
constexpr char MINI_CHAIN_NAME[] = "kavinth-mini";
constexpr char NANO_CHAIN_NAME[] = "kavinth-nano";

constexpr uint64_t DEFAULT_BLOCK_TIME = 10;
constexpr uint64_t DEFAULT_MIN_DIFF = 1000;
constexpr uint64_t DEFAULT_PPLNS_WINDOW = 2160;
constexpr uint64_t DEFAULT_UNCLE_PENALTY = 20;

constexpr uint64_t MAX_BLOCK_TIME = 120;
constexpr uint64_t MIN_MAINNET_DIFF = 1000;
constexpr uint64_t MAX_MAINNET_DIFF = 1000000000;
constexpr uint64_t MIN_PPLNS_WINDOW = 60;
constexpr uint64_t MAX_PPLNS_WINDOW = 2160;
// Bounds block_time times pplns_window. With the largest window of 2160, block_time can be 50 at
// most: 50 * 2160 = 108000 seconds is exactly 30 hours.
constexpr uint64_t MAX_WINDOW_HOURS = 30;
constexpr size_t MAX_NAME_LENGTH = 128;

// Consensus IDs of the three built-in chains with their default settings on mainnet, taken instead of computing them
// (seconds of RandomX work at every start). Each is the value the RandomX-cache fold gives for its input.
struct BuiltinConsensusId
{
	const char* input;
	size_t input_size;
	uint8_t id[HASH_SIZE];
};

// The inputs contain zero bytes, so the length comes from sizeof without the terminator; strlen
// would stop after the network name.
#define QUORIX_BUILTIN_INPUT(s) s, sizeof(s) - 1

// An entry must equal the output of consensus_id_input() byte for byte, or it is not matched and
// the ID is computed instead. The literals are split before the numbers because a zero escape
// followed directly by the digits 10 would be read as one octal escape.
const BuiltinConsensusId builtin_consensus_ids[] = {
	{ QUORIX_BUILTIN_INPUT("mainnet\0kavinth\0\0" "10\0" "1000\0" "2160\0" "20\0"),
		{ 0xf9, 0x67, 0x4f, 0x05, 0xb0, 0x3c, 0x57, 0xec, 0xcb, 0x55, 0x8c, 0xb3, 0xf5, 0xbc, 0x4f, 0xa2,
		  0xec, 0xdd, 0xaf, 0x9f, 0x06, 0x98, 0xf1, 0x66, 0x7a, 0x49, 0xb9, 0xdd, 0x13, 0x0a, 0xa2, 0xde } },
	{ QUORIX_BUILTIN_INPUT("mainnet\0kavinth-mini\0\0" "10\0" "1000\0" "2160\0" "20\0"),
		{ 0xd5, 0xec, 0x26, 0xd7, 0xc1, 0x40, 0xef, 0x82, 0xfa, 0x51, 0x88, 0x7d, 0xe1, 0xc0, 0xca, 0x68,
		  0xc9, 0xb2, 0xe9, 0x37, 0x59, 0xe6, 0x22, 0x3b, 0x9c, 0xaa, 0xb8, 0xb6, 0x62, 0x3e, 0x2f, 0x5d } },
	{ QUORIX_BUILTIN_INPUT("mainnet\0kavinth-nano\0\0" "30\0" "1000\0" "2160\0" "10\0"),
		{ 0x95, 0x34, 0xc4, 0x8c, 0xe8, 0x52, 0xc3, 0x8c, 0x55, 0x34, 0xaa, 0x7c, 0xbb, 0x4b, 0x85, 0x71,
		  0xae, 0x42, 0x68, 0x48, 0x20, 0x28, 0xc6, 0xf4, 0x22, 0x44, 0xf8, 0xe0, 0x69, 0x99, 0xed, 0xb6 } },
};

#undef QUORIX_BUILTIN_INPUT

// Parallel to builtin_consensus_ids: builtin_name() uses the index of the matching ID here, so
// both arrays must keep the same order. The assertion checks just the count.
const char* const builtin_consensus_names[] = { "default", "mini", "nano" };
static_assert(sizeof(builtin_consensus_names) / sizeof(builtin_consensus_names[0]) == sizeof(builtin_consensus_ids) / sizeof(builtin_consensus_ids[0]), "one name per built-in chain");

// Added at run time by add_known_consensus_id; looked up after the built-in ones.
struct KnownConsensusId
{
	std::vector<uint8_t> input;
	hash id;
};

// A function's own static: entries may be added by other files' static initialisers.
std::vector<KnownConsensusId>& known_consensus_ids()
{
	static std::vector<KnownConsensusId> ids;
	return ids;
}

// std::mutex has a constexpr constructor, so the lock is ready even when another file's static
// initialiser adds an entry.
std::mutex known_consensus_ids_lock;

// RandomX cache: 256 MiB folded into 1009 blocks of 16 bytes.
constexpr size_t RANDOMX_CACHE_SIZE = 268435456;
constexpr size_t FOLD_BLOCK_SIZE = 16;
constexpr size_t FOLD_BLOCKS = 1009;

// Wallet identity in the PPLNS window: both public keys, byte for byte.
struct WalletKey
{
	hash spend;
	hash view;
	bool operator==(const WalletKey& b) const { return (spend == b.spend) && (view == b.view); }
};

struct WalletKeyHash
{
	size_t operator()(const WalletKey& k) const { return static_cast<size_t>(siphash(&k, sizeof(k))); }
};

// The hash runs over the raw object. Padding bytes could make equal keys hash differently, and
// this check rules padding out.
static_assert(sizeof(WalletKey) == HASH_SIZE * 2, "WalletKey must be the 64 key bytes");

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Construction and configuration

SideChain::SideChain(SideChainHost* node, NetworkType type)
	: m_node(node)
	, m_name(MAIN_CHAIN_NAME)
	, m_blockTime(DEFAULT_BLOCK_TIME)
	, m_minDiff(DEFAULT_MIN_DIFF, 0)
	, m_pplnsWindow(DEFAULT_PPLNS_WINDOW)
	, m_unclePenalty(DEFAULT_UNCLE_PENALTY)
{
	// Without a node the chain keeps the main name and the default settings, and no config file is
	// read.
	if (node) {
		const Params& p = node->params();
		if (p.m_mini) {
			m_name = MINI_CHAIN_NAME;
		}
		else if (p.m_nano) {
			m_name = NANO_CHAIN_NAME;
		}
	}

	// On failure compare_exchange_strong stores the current value in expected. A second chain of
	// the same type therefore passes the inequality test, while a different type goes on to
	// panic().
	NetworkType expected = NetworkType::Invalid;
	if (!s_networkType.compare_exchange_strong(expected, type) && (expected != type)) {
		LOGERR(1, "can't run both " << network_type_name(expected) << " and " << network_type_name(type) << " at the same time");
		panic();
	}
	LOGINFO(1, "network type  = " << network_type_name(type));

	// The name tested here comes from the parameters, before the file is read. The file can still
	// override both values, but a file that just sets this name does not bring them in.
	if (m_name == NANO_CHAIN_NAME) {
		m_blockTime = 30;
		m_unclePenalty = 10;
	}

	if (m_node) {
		// The file is applied to a copy: keys it leaves out keep the current values, and the
		// members change only after the whole file was accepted.
		Config config{ m_name, m_password, m_blockTime, m_minDiff, m_pplnsWindow, m_unclePenalty };
		if (!read_config_file(m_node->params().m_sidechainConfig, config)) {
			throw std::runtime_error("the side-chain config file can't be used");
		}
		m_name = std::move(config.name);
		m_password = std::move(config.password);
		m_blockTime = config.block_time;
		m_minDiff = config.min_diff;
		m_pplnsWindow = config.pplns_window;
		m_unclePenalty = config.uncle_penalty;
	}

	// Has to run after the file is applied, because read_config_file() leaves the ranges to this
	// check.
	if (!validate_config()) {
		throw std::runtime_error("the side-chain settings are invalid");
	}

	m_curDifficulty = m_minDiff;

	uv_rwlock_init_checked(&m_sidechainLock);
	uv_rwlock_init_checked(&m_recentAnnouncementsLock);
	uv_rwlock_init_checked(&m_curDifficultyLock);
	uv_rwlock_init_checked(&m_watchBlockLock);

	m_difficultyData.reserve(m_pplnsWindow);

	LOGINFO(1, "generating consensus ID");
	const hash id = compute_consensus_id(consensus_id_input());

	m_consensusId.assign(id.h, id.h + HASH_SIZE);
	m_consensusIdText = consensus_id_text(id);
	LOGINFO(1, "consensus ID = " << log::LightCyan << m_consensusIdText << log::NoColor);
	m_consensusHash = id;

	LOGINFO(4, "running " << 1 << " pre-calculation workers");
	m_precalcWorkers.emplace_back(&SideChain::precalc_worker, this);
	// Named here rather than by the thread itself, so the name is in place when the constructor returns.
	const int err = pthread_setname_np(m_precalcWorkers.back().native_handle(), "Precalc");
	if (err) {
		LOGERR(1, "pthread_setname_np failed for Precalc, error " << err);
	}
	m_precalcSeenKeys.reset(new SeenKeys(524288));
}

SideChain::~SideChain()
{
	// The pre-calculation thread reads shares without the index lock: stop it before any share goes away.
	finish_precalc();

	// A share must be in m_blocksById or in m_delayedFree but not in both, or it would be deleted
	// twice. The indexes by height and Merkle root hold the same pointers and are just cleared.
	for (auto& it : m_blocksById) {
		delete it.second;
	}
	for (auto& it : m_delayedFree) {
		delete it.second;
	}
	m_blocksById.clear();
	m_blocksByHeight.clear();
	m_blocksByMerkleRoot.clear();
	m_delayedFree.clear();

	uv_rwlock_destroy(&m_sidechainLock);
	uv_rwlock_destroy(&m_recentAnnouncementsLock);
	uv_rwlock_destroy(&m_curDifficultyLock);
	uv_rwlock_destroy(&m_watchBlockLock);
}

static constexpr size_t MAX_CONFIG_FILE_SIZE = 1 << 20;

// Applies a JSON file to config. An empty path counts as success and leaves config as it is; an
// unreadable file, broken JSON, a top level that is no object or control characters in the text
// fields give false.
bool SideChain::read_config_file(const std::string& path, Config& config)
{
	if (path.empty()) {
		LOGINFO(1, "using default config");
		return true;
	}

	LOGINFO(1, "loading config from " << log::LightCyan << path << log::NoColor);

	// Read like every other file at start: a FIFO, a device or a directory in its place is refused at once instead of
	// hanging or reading without end, and the size is bounded (a real config is a few hundred bytes).
	std::string text, error;
	if (!platform::read_regular_file(path, MAX_CONFIG_FILE_SIZE, text, error)) {
		LOGERR(1, "can't open " << path << ": " << error);
		return false;
	}

	rapidjson::Document doc;
	if (!json_parse(doc, text.data(), text.size())) {
		LOGERR(1, "failed to parse JSON data in " << path);
		return false;
	}

	if (!doc.IsObject()) {
		LOGERR(1, "invalid JSON data in " << path << ": top level is not an object");
		return false;
	}

	// The consensus ID input ends each field with a zero byte: a control character in the name or the password
	// would let two different chains share one ID. Such text is refused and never logged.
	for (const char* key : { "name", "password" }) {
		auto it = doc.FindMember(key);
		if ((it != doc.MemberEnd()) && it->value.IsString()) {
			// The length comes from RapidJSON because a JSON string can contain an escaped zero
			// byte, which is one of the characters looked for and would end a strlen early.
			const char* p = it->value.GetString();
			const char* e = p + it->value.GetStringLength();
			// The cast keeps UTF-8 text usable: where char is signed, bytes from 0x80 up would be
			// negative and compare below 0x20.
			if (std::any_of(p, e, [](char c) { return static_cast<uint8_t>(c) < 0x20; })) {
				LOGERR(1, "invalid JSON data in " << path << ": " << key << " contains control characters");
				return false;
			}
		}
	}

	// A key with a value of the wrong type is ignored, keeping the setting as it was.
	auto it = doc.FindMember("name");
	if ((it != doc.MemberEnd()) && it->value.IsString()) {
		config.name.assign(it->value.GetString(), it->value.GetStringLength());
	}

	it = doc.FindMember("password");
	if ((it != doc.MemberEnd()) && it->value.IsString()) {
		config.password.assign(it->value.GetString(), it->value.GetStringLength());
	}

	it = doc.FindMember("block_time");
	// A negative or fractional number fails IsUint64() as well, so a block_time of -5 leaves the
	// earlier value in place.
	if ((it != doc.MemberEnd()) && it->value.IsUint64()) {
		config.block_time = it->value.GetUint64();
	}

	it = doc.FindMember("min_diff");
	if ((it != doc.MemberEnd()) && it->value.IsUint64()) {
		const uint64_t d = it->value.GetUint64();
		// Zero is treated like a missing key. Other values go through, and check_config() may
		// still refuse them.
		if (d) {
			config.min_diff = difficulty_type(d, 0);
		}
	}

	it = doc.FindMember("pplns_window");
	if ((it != doc.MemberEnd()) && it->value.IsUint64()) {
		config.pplns_window = it->value.GetUint64();
	}

	it = doc.FindMember("uncle_penalty");
	if ((it != doc.MemberEnd()) && it->value.IsUint64()) {
		config.uncle_penalty = it->value.GetUint64();
	}

	return true;
}

// Tests the settings in a fixed order and reports the first that fails; on success error is
// cleared. It uses no member, so settings can be checked without a chain object.
bool SideChain::check_config(const std::string& name, const std::string& password, uint64_t block_time,
	const difficulty_type& min_diff, uint64_t pplns_window, uint64_t uncle_penalty, NetworkType type, std::string& error)
{
	char buf[1024];
	log::Stream s(buf);

	if (name.empty()) {
		s << "name can't be empty";
	}
	else if (name.length() > MAX_NAME_LENGTH) {
		s << "name is too long (must be 128 characters max)";
	}
	else if (password.length() > MAX_NAME_LENGTH) {
		s << "password is too long (must be 128 characters max)";
	}
	else if ((block_time < 1) || (block_time > MAX_BLOCK_TIME)) {
		s << "block_time is invalid (must be between 1 and " << MAX_BLOCK_TIME << ")";
	}
	// Test networks may use any difficulty floor.
	else if ((type == NetworkType::Mainnet) &&
		((min_diff.hi != 0) || (min_diff.lo < MIN_MAINNET_DIFF) || (min_diff.lo > MAX_MAINNET_DIFF))) {
		s << "min_diff is invalid (must be between " << MIN_MAINNET_DIFF << " and " << MAX_MAINNET_DIFF << ")";
	}
	else if ((pplns_window < MIN_PPLNS_WINDOW) || (pplns_window > MAX_PPLNS_WINDOW)) {
		s << "pplns_window is invalid (must be between 60 and 2160)";
	}
	else if ((uncle_penalty < 1) || (uncle_penalty > 99)) {
		s << "uncle_penalty is invalid (must be between 1 and 99)";
	}
	// Both factors are bounded above by now, so the product cannot overflow.
	else if (block_time * pplns_window > MAX_WINDOW_HOURS * 3600) {
		s << "PPLNS window is too large (more than " << MAX_WINDOW_HOURS << " hours), this is unsafe";
	}
	else {
		error.clear();
		return true;
	}

	error = s.str();
	return false;
}

// Reads s_networkType, so the constructor has to set the network before calling this.
bool SideChain::validate_config() const
{
	std::string error;
	if (!check_config(m_name, m_password, m_blockTime, m_minDiff, m_pplnsWindow, m_unclePenalty, s_networkType.load(), error)) {
		LOGERR(1, error);
		return false;
	}

	LOGINFO(1, "pool name     = " << m_name);
	LOGINFO(1, "block time    = " << m_blockTime << " seconds");
	LOGINFO(1, "min diff      = " << m_minDiff);
	LOGINFO(1, "PPLNS window  = " << m_pplnsWindow << " blocks");
	LOGINFO(1, "uncle penalty = " << m_unclePenalty << "%");

	return true;
}

// Writes the settings as text, each field ended by a zero byte. The order and the formatting of
// the fields decide the consensus ID, so a change to either gives the same settings another ID and
// stops the built-in table from matching.
std::vector<uint8_t> SideChain::consensus_id_input() const
{
	// Built in a log-line buffer: with the limits above the input stays far below its size.
	char buf[1024];
	log::Stream s(buf);

	s << network_type_name(s_networkType.load()) << '\0'
		<< m_name << '\0'
		<< m_password << '\0'
		<< m_blockTime << '\0'
		<< m_minDiff << '\0'
		<< m_pplnsWindow << '\0'
		<< m_unclePenalty << '\0';

	// Copied by size, because zero bytes are part of the data.
	return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// Compares the ID and not the name, so a chain that borrows a built-in name but has other settings
// gets null.
const char* SideChain::builtin_name() const
{
	for (size_t i = 0; i < sizeof(builtin_consensus_ids) / sizeof(builtin_consensus_ids[0]); ++i) {
		if (memcmp(m_consensusHash.h, builtin_consensus_ids[i].id, HASH_SIZE) == 0) {
			return builtin_consensus_names[i];
		}
	}
	return nullptr;
}

// Tries the built-in table, then the run-time list, and computes the ID from a RandomX cache only
// when neither has the input. allocated_cache, if given, tells the caller whether that slow last
// step was taken.
hash SideChain::compute_consensus_id(const std::vector<uint8_t>& input, bool* allocated_cache)
{
	if (allocated_cache) {
		*allocated_cache = false;
	}

	for (const BuiltinConsensusId& b : builtin_consensus_ids) {
		if ((input.size() == b.input_size) && (memcmp(input.data(), b.input, b.input_size) == 0)) {
			hash id;
			memcpy(id.h, b.id, HASH_SIZE);
			return id;
		}
	}

	{
		std::lock_guard<std::mutex> lock(known_consensus_ids_lock);
		for (const KnownConsensusId& k : known_consensus_ids()) {
			if (k.input == input) {
				return k.id;
			}
		}
	}

	if (allocated_cache) {
		*allocated_cache = true;
	}
	return compute_consensus_id_from_randomx_cache(input.data(), input.size());
}

// The ID is taken as given. If the same input is added twice, the earlier entry wins, because the
// lookup stops at its first match.
void SideChain::add_known_consensus_id(const std::vector<uint8_t>& input, const hash& id)
{
	std::lock_guard<std::mutex> lock(known_consensus_ids_lock);
	known_consensus_ids().push_back({ input, id });
}

// Returns the position in the built-in table, 0 to 2, or -1 for an ID that is not in it.
int SideChain::builtin_chain_index(const hash& id)
{
	for (size_t i = 0; i < sizeof(builtin_consensus_ids) / sizeof(builtin_consensus_ids[0]); ++i) {
		if (memcmp(id.h, builtin_consensus_ids[i].id, HASH_SIZE) == 0) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

// Folds the cache memory into 1009 16-byte blocks: block i mod 1009 XOR every block i of the memory. The memory is
// left as it is: the cache goes back for reuse, and RandomX does not fill it again for the same key.
// The memory is this call's own, written by one thread; ThreadSanitizer has nothing to find in it, and checking its
// 256 MiB read by read (and the shadow memory that takes) was most of the time of every test that makes a side chain
// of its own.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#endif
static void fold_randomx_cache(const uint8_t* memory, uint64_t (&folded)[FOLD_BLOCKS * 2])
{
	const uint64_t* p = reinterpret_cast<const uint64_t*>(memory);
	constexpr size_t words_per_block = FOLD_BLOCK_SIZE / sizeof(uint64_t);
	constexpr size_t total_blocks = RANDOMX_CACHE_SIZE / FOLD_BLOCK_SIZE;
	// The first 1009 blocks are the starting value, so the loop begins at block 1009 with j = 0.
	// The cache has 16777216 blocks: 16627 full passes cover 16776643 of them, and the last 573
	// end up in folded blocks 0 to 572.
	memcpy(folded, memory, sizeof(folded));
	for (size_t i = FOLD_BLOCKS, j = 0; i < total_blocks; ++i) {
		folded[j * words_per_block + 0] ^= p[i * words_per_block + 0];
		folded[j * words_per_block + 1] ^= p[i * words_per_block + 1];
		if (++j == FOLD_BLOCKS) {
			j = 0;
		}
	}
}

// The input is the key that fills the cache, and the ID is the Keccak-256 hash of the folded
// cache, 1009 * 16 = 16144 bytes. A missing cache or missing cache memory ends in panic(), not in
// a placeholder ID.
hash SideChain::compute_consensus_id_from_randomx_cache(const uint8_t* input, size_t size)
{
	const randomx_flags flags = randomx_get_flags();

	randomx_cache* cache = alloc_randomx_cache(flags);
	if (!cache) {
		LOGERR(1, "couldn't allocate RandomX cache, aborting");
		panic();
	}

	randomx_init_cache(cache, input, size);

	uint8_t* memory = randomx_cache_memory(cache);
	if (!memory) {
		LOGERR(1, "RandomX cache layout is not the expected one, aborting");
		panic();
	}

	uint64_t folded[FOLD_BLOCKS * 2];
	static_assert(sizeof(folded) == FOLD_BLOCKS * FOLD_BLOCK_SIZE, "16-byte blocks");
	fold_randomx_cache(memory, folded);
	// folded is a separate copy, so the cache can go back before the hash is taken; memory must
	// not be used after this line.
	release_randomx_cache(cache);

	return keccak_256(folded, sizeof(folded));
}

std::string SideChain::consensus_id_text(const hash& id)
{
	std::string s = to_hex(id);
	// Digits 9..56 (counting from 1): the first and last 8 stay readable.
	for (size_t i = 8; i < 56; ++i) {
		s[i] = '*';
	}
	return s;
}

// A difficulty has two 64-bit halves, so a read without the lock could mix an old half with a new
// one.
difficulty_type SideChain::difficulty() const
{
	ReadLock lock(m_curDifficultyLock);
	return m_curDifficulty;
}

// ---------------------------------------------------------------------------------------------------------------------
// Seen-share filter and lookups

SideChain::IncomingKey SideChain::incoming_key(const PoolBlock& block)
{
	// The key is the share's ID followed by the two nonces, so the same ID with another nonce
	// counts as a different share. The shifts put the low byte first on any host.
	IncomingKey key;
	memcpy(key.data, block.m_sidechainId.h, HASH_SIZE);
	const uint32_t n = block.m_nonce;
	const uint32_t e = block.m_extraNonce;
	for (int i = 0; i < 4; ++i) {
		key.data[HASH_SIZE + i] = static_cast<uint8_t>(n >> (i * 8));
		key.data[HASH_SIZE + 4 + i] = static_cast<uint8_t>(e >> (i * 8));
	}
	return key;
}

// Returns true when the share can be skipped, either because its key is already registered or
// because it is too far behind. With a window of 2160 that means more than 4320 heights below the
// tip. A first arrival is recorded and returns false.
bool SideChain::register_incoming(const PoolBlock& block)
{
	// A share this far behind the tip with less work can't matter any more.
	const PoolBlock* tip = m_chainTip.load();
	if (tip && (block.m_sidechainHeight + m_pplnsWindow * 2 < tip->m_sidechainHeight) &&
		(block.m_cumulativeDifficulty < tip->m_cumulativeDifficulty)) {
		return true;
	}

	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	const IncomingKey key = incoming_key(block);

	std::lock_guard<std::mutex> lock(m_incomingBlocksLock);
	// emplace leaves an existing entry and its time alone, so repeated arrivals do not extend its
	// lifetime.
	return !m_incomingBlocks.emplace(key, now).second;
}

// Forgets the share, so its next arrival passes register_incoming() as new.
void SideChain::unregister_incoming(const PoolBlock& block)
{
	const IncomingKey key = incoming_key(block);
	std::lock_guard<std::mutex> lock(m_incomingBlocksLock);
	m_incomingBlocks.erase(key);
}

void SideChain::expire_incoming()
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	std::lock_guard<std::mutex> lock(m_incomingBlocksLock);
	for (auto it = m_incomingBlocks.begin(); it != m_incomingBlocks.end();) {
		// Adding the lifetime on the left avoids a subtraction that would wrap if the stored time
		// were later than now.
		if (it->second + SEEN_SHARE_LIFETIME <= now) {
			it = m_incomingBlocks.erase(it);
		}
		else {
			++it;
		}
	}
}

// Returns null for an unknown ID. The lock covers the lookup but not the use of the pointer, so a
// caller must not hold on to it past the delay before pruned shares are destroyed.
PoolBlock* SideChain::block_by_id(const hash& id) const
{
	ReadLock lock(m_sidechainLock);
	auto it = m_blocksById.find(id);
	return (it != m_blocksById.end()) ? it->second : nullptr;
}

// False means either that the share is unknown or that get_difficulty() has not filled in its next
// difficulty yet; result is left unchanged in both cases.
bool SideChain::get_cached_next_difficulty(const hash& id, difficulty_type& result) const
{
	ReadLock lock(m_sidechainLock);
	auto it = m_blocksById.find(id);
	if ((it == m_blocksById.end()) || it->second->m_nextDifficulty.empty()) {
		return false;
	}
	result = it->second->m_nextDifficulty;
	return true;
}

// Returns the part of the tip's payout that goes to w, from 0 to 1. It derives the one-time key w
// would have at each output position and compares it with the stored one, so a wallet that is not
// paid gives 0.
double SideChain::tip_reward_share(const Wallet& w) const
{
	ReadLock lock(m_sidechainLock);

	const PoolBlock* tip = m_chainTip.load();
	if (!tip || tip->m_outputAmounts.empty()) {
		return 0.0;
	}

	uint64_t found = 0;
	uint64_t sum = 0;
	for (size_t i = 0, n = tip->m_outputAmounts.size(); i < n; ++i) {
		// An entry holds the view tag in its top byte and the amount in the low 56 bits.
		const uint64_t amount = tip->m_outputAmounts[i] & 0x00FFFFFFFFFFFFFFULL;
		// get_shares() merges the weight of a wallet into one entry, so one match is enough; after
		// it the loop just adds up the remaining amounts.
		if (!found && (i < tip->m_outputKeys.size())) {
			hash derivation, key;
			uint8_t view_tag = 0;
			bool ok;
			// Both branches take the same steps. The one-byte view tag is compared first because
			// it rules out about 255 of 256 foreign outputs before the second elliptic-curve
			// operation.
			if (g_keyDerivationCache) {
				ok = g_keyDerivationCache->get_key_derivation(w.view_public_key(), tip->m_txSecretKey, i, derivation, view_tag) &&
					(view_tag == static_cast<uint8_t>(tip->m_outputAmounts[i] >> 56)) &&
					g_keyDerivationCache->get_derived_public_key(derivation, i, w.spend_public_key(), key);
			}
			else {
				ok = generate_key_derivation(w.view_public_key(), tip->m_txSecretKey, derivation) &&
					(derive_view_tag(derivation, i) == static_cast<uint8_t>(tip->m_outputAmounts[i] >> 56)) &&
					derive_public_key(derivation, i, w.spend_public_key(), key);
			}
			if (ok && (key == tip->m_outputKeys[i])) {
				found = amount;
			}
		}
		sum += amount;
	}

	return sum ? (static_cast<double>(found) / static_cast<double>(sum)) : 0.0;
}

std::vector<hash> SideChain::recent_onion_keys() const
{
	ReadLock lock(m_recentAnnouncementsLock);
	std::vector<hash> result;
	result.reserve(m_recentOnionKeys.size());
	for (const auto& it : m_recentOnionKeys) {
		result.push_back(it.first);
	}
	return result;
}

std::vector<hash> SideChain::recent_i2p_keys() const
{
	ReadLock lock(m_recentAnnouncementsLock);
	std::vector<hash> result;
	result.reserve(m_recentI2PKeys.size());
	for (const auto& it : m_recentI2PKeys) {
		result.push_back(it.first);
	}
	return result;
}

// A key that is already known gets the new time; empty keys are skipped.
void SideChain::note_recent_keys(bool i2p, const std::vector<hash>& keys)
{
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	WriteLock lock(m_recentAnnouncementsLock);
	std::unordered_map<hash, uint64_t>& m = i2p ? m_recentI2PKeys : m_recentOnionKeys;
	for (const hash& k : keys) {
		if (!k.empty()) {
			m[k] = now;
		}
	}
}

size_t SideChain::recent_wallet_count() const
{
	ReadLock lock(m_recentAnnouncementsLock);
	return m_recentWallets.size();
}

// Takes ownership of block. If its ID is already indexed, the block is deleted here, so the caller
// must not use the pointer again without looking it up. The chain tip is not moved.
void SideChain::insert_block_for_tests(PoolBlock* block)
{
	WriteLock lock(m_sidechainLock);
	if (!m_blocksById.emplace(block->m_sidechainId, block).second) {
		delete block;
		return;
	}
	m_blocksByHeight[block->m_sidechainHeight].push_back(block);
	m_blocksByMerkleRoot.emplace(block->m_mergeMiningRoot, block);
}

// ---------------------------------------------------------------------------------------------------------------------
// PPLNS window

bool pplns_wallet_less(const Wallet& a, const Wallet& b)
{
	// The view key decides between equal spend keys, so two wallets tie only when both keys match,
	// the same identity that WalletKey uses.
	if (a.spend_public_key() != b.spend_public_key()) {
		return a.spend_public_key() < b.spend_public_key();
	}
	return a.view_public_key() < b.view_public_key();
}

void shuffle_pplns_shares(std::vector<PplnsShare>& shares, const hash& tx_key_seed)
{
	const uint64_t n = shares.size();
	if (n < 2) {
		return;
	}

	// The order depends on nothing but the seed and the incoming order, so the list must be sorted
	// before the call for nodes to agree on the result.
	const hash h = keccak_256(tx_key_seed.h, HASH_SIZE);
	uint64_t x = h.word(0);
	// Xorshift maps zero to zero, which would make j equal to i on each step and leave the list as
	// it was.
	if (x == 0) {
		x = 1;
	}

	// xorshift64* drawing j uniformly from [i, n) by a 128-bit multiply-high.
	for (uint64_t i = 0; i + 1 < n; ++i) {
		x ^= x >> 12;
		x ^= x << 25;
		x ^= x >> 27;
		// The product is kept as the state for the next draw, so it must not be moved into a
		// separate output value.
		x *= 0x2545F4914F6CDD1DULL;
		// The high half of the product is below n - i, so j stays in range. With n = 10, i = 4 and
		// x = 2^63, it is 6 / 2 = 3 and j is 7.
		const uint64_t j = i + static_cast<uint64_t>((static_cast<unsigned __int128>(n - i) * x) >> 64);
		std::swap(shares[i], shares[j]);
	}
}

// Lists the wallets paid by tip, one entry per wallet with its summed difficulty, in payout order.
// If the mainchain difficulty, a parent or an uncle is missing it returns false and leaves shares
// and bottom_height untouched.
bool SideChain::get_shares(const PoolBlock* tip, std::vector<PplnsShare>& shares, uint64_t* bottom_height, bool quiet) const
{
	const int warn_level = quiet ? 6 : 3;

	if (tip->m_txKeySeed.empty()) {
		LOGERR(1, "tx key seed is not set, fix the code!");
	}

	// Weight limit: twice the Monero difficulty at the share's RandomX seed height; 0 for a genesis share.
	difficulty_type max_pplns_weight;
	// With the limit left at 0, a genesis share is the whole window: its own non-zero weight
	// crosses the limit on the first pass.
	if (!tip->m_parent.empty()) {
		const uint64_t seed_height = randomx_seed_height(tip->m_mainchainHeight);

		ChainMain data;
		if (!m_node || !m_node->get_chain_main_by_height(seed_height, data) || data.difficulty.empty()) {
			LOGWARN(warn_level, "get_shares: couldn't get mainchain difficulty for height = " << seed_height);
			return false;
		}

		LOGINFO(6, "get_shares: parent = " << tip->m_parent << ", height = " << tip->m_sidechainHeight
			<< ", Monero height = " << tip->m_mainchainHeight << ", seed height = " << seed_height
			<< ", mainchain_diff = " << data.difficulty);

		max_pplns_weight = data.difficulty * 2;
	}

	// Distinct wallets with their weights; the map points into the entry list.
	std::vector<PplnsShare> entries;
	// Maps to positions and not to addresses, which stay valid when entries grows and moves its
	// elements.
	std::unordered_map<WalletKey, size_t, WalletKeyHash> index;
	entries.reserve(m_pplnsWindow * 2);
	index.reserve(m_pplnsWindow * 2);

	auto add_weight = [&entries, &index](const Wallet& w, const difficulty_type& weight) {
		const WalletKey key{ w.spend_public_key(), w.view_public_key() };
		auto it = index.emplace(key, entries.size());
		if (it.second) {
			PplnsShare s;
			s.m_weight = weight;
			// Points into the share itself, so the list may be used just as long as that share
			// exists.
			s.m_wallet = &w;
			entries.push_back(s);
		}
		else {
			entries[it.first->second].m_weight += weight;
		}
	};

	auto find = [this](const hash& id) -> const PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	const PoolBlock* cur = tip;
	difficulty_type pplns_weight;

	for (uint64_t block_depth = 0;;) {
		difficulty_type cur_weight = cur->m_difficulty;

		for (const hash& uncle_id : cur->m_uncles) {
			const PoolBlock* uncle = find(uncle_id);
			if (!uncle) {
				LOGWARN(warn_level, "get_shares: can't find uncle block at height = " << cur->m_sidechainHeight << ", id = " << uncle_id);
				LOGWARN(warn_level, "get_shares: can't calculate shares for block at height = " << tip->m_sidechainHeight
					<< ", id = " << tip->m_sidechainId << ", mainchain height = " << tip->m_mainchainHeight);
				return false;
			}

			// Uncles at or beyond the window's depth earn nothing.
			if (tip->m_sidechainHeight - uncle->m_sidechainHeight >= m_pplnsWindow) {
				continue;
			}

			// The penalty goes to the block that included the uncle.
			const difficulty_type uncle_penalty = uncle->m_difficulty * m_unclePenalty / 100;
			// Subtracting the rounded penalty loses nothing: for an uncle of difficulty 1004 at
			// 20%, 1004 * 20 / 100 = 200 goes to the including block and 804 to the uncle's miner.
			const difficulty_type uncle_weight = uncle->m_difficulty - uncle_penalty;

			// An uncle that would pass the limit is dropped together with its penalty, and the
			// next uncle is still tried. The weight of cur is not in the sum yet, as it is added
			// after its uncles.
			if (pplns_weight + uncle_weight > max_pplns_weight) {
				continue;
			}

			cur_weight += uncle_penalty;
			add_weight(uncle->m_minerWallet, uncle_weight);
			pplns_weight += uncle_weight;
		}

		add_weight(cur->m_minerWallet, cur_weight);
		pplns_weight += cur_weight;

		// The block that crosses the limit still counts in full.
		if (pplns_weight > max_pplns_weight) {
			break;
		}

		// Counts the shares on the parent line and not the uncles, so a window of 2160 visits at
		// most 2160 parents deep, tip included.
		++block_depth;
		if (block_depth >= m_pplnsWindow) {
			break;
		}

		if (cur->m_sidechainHeight == 0) {
			break;
		}

		const PoolBlock* parent = find(cur->m_parent);
		// A gap fails the call, because a window cut short would split the reward differently.
		if (!parent) {
			LOGWARN(warn_level, "get_shares: can't find parent block at height = " << cur->m_sidechainHeight - 1 << ", id = " << cur->m_parent);
			LOGWARN(warn_level, "get_shares: can't calculate shares for block at height = " << tip->m_sidechainHeight
				<< ", id = " << tip->m_sidechainId << ", mainchain height = " << tip->m_mainchainHeight);
			return false;
		}
		cur = parent;
	}

	// This is the lowest share reached on the parent line; an uncle that was counted can lie below
	// it.
	if (bottom_height) {
		*bottom_height = cur->m_sidechainHeight;
	}

	// The wallets are distinct, so this order is total and the same on every node.
	std::sort(entries.begin(), entries.end(), [](const PplnsShare& a, const PplnsShare& b) {
		return pplns_wallet_less(*a.m_wallet, *b.m_wallet);
	});

	shuffle_pplns_shares(entries, tip->m_txKeySeed);

	LOGINFO(6, "get_shares: parent = " << tip->m_parent << ", " << entries.size()
		<< " unique wallets in PPLNS window, PPLNS weight = " << pplns_weight);

	shares = std::move(entries);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Reward split

bool split_reward(uint64_t reward, const std::vector<PplnsShare>& shares, std::vector<uint64_t>& rewards)
{
	// Fills rewards in the order of shares, one amount per entry. An empty list has no weight and
	// returns false.
	const size_t n = shares.size();

	difficulty_type total_weight;
	for (const PplnsShare& s : shares) {
		total_weight += s.m_weight;
	}

	if (total_weight.empty()) {
		LOGERR(1, "total_weight is 0. Check the code!");
		return false;
	}

	rewards.clear();
	rewards.reserve(n);

	// Each amount is the difference of two rounded-down cumulative values, so no atomic unit is lost or created.
	difficulty_type w;
	uint64_t reward_given = 0;
	for (size_t i = 0; i < n; ++i) {
		w += shares[i].m_weight;
		// A reward of 100 over weights 1, 1 and 1 gives the cumulative values 33, 66 and 100, so
		// the amounts are 33, 33 and 34. On the last entry w equals total_weight, which makes the
		// final value the full reward.
		const uint64_t next_value = ((w * reward) / total_weight).lo;
		const uint64_t amount = next_value - reward_given;
		// get_outputs_blob() stores the view tag in the top byte of an amount, so an amount must
		// fit in 56 bits.
		if (amount > 0x00FFFFFFFFFFFFFFULL) {
			LOGERR(1, "Reward of " << log::Amount{ reward } << " is too big for the current split.");
			return false;
		}
		rewards.push_back(amount);
		reward_given = next_value;
	}

	uint64_t sum = 0;
	for (uint64_t r : rewards) {
		sum += r;
	}

	if (sum != reward) {
		LOGERR(1, "miners got incorrect reward. This should never happen because math says so. Check the code!");
		return false;
	}

	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Difficulty

int SideChain::get_difficulty(PoolBlock* block, std::vector<DifficultyData>& difficultyData, difficulty_type& result) const
{
	// Returns 0 on success, 1 when a share in the walk is missing and 2 when the timestamps are
	// too far apart. A result is remembered in the block, so later calls skip the walk; a failure
	// is not, so it can be tried again once the data is there.
	if (!block->m_nextDifficulty.empty()) {
		result = block->m_nextDifficulty;
		return 0;
	}

	// The caller's vector is scratch space, and its old contents are lost.
	difficultyData.clear();

	auto find = [this](const hash& id) -> const PoolBlock* {
		auto it = m_blocksById.find(id);
		return (it != m_blocksById.end()) ? it->second : nullptr;
	};

	const PoolBlock* cur = block;
	uint64_t t_min = UINT64_MAX;
	uint64_t block_depth = 0;

	for (;;) {
		difficultyData.push_back(DifficultyData{ cur->m_timestamp, cur->m_cumulativeDifficulty });
		t_min = std::min(t_min, cur->m_timestamp);

		for (const hash& uncle_id : cur->m_uncles) {
			const PoolBlock* uncle = find(uncle_id);
			if (!uncle) {
				LOGWARN(3, "get_difficulty: can't find uncle block at height = " << cur->m_sidechainHeight << ", id = " << uncle_id);
				LOGWARN(3, "get_difficulty: can't calculate diff for block at height = " << block->m_sidechainHeight
					<< ", id = " << block->m_sidechainId << ", mainchain height = " << block->m_mainchainHeight);
				return 1;
			}

			// An uncle outside the window does not count, but it must still be present, since the
			// check above comes first.
			if (block->m_sidechainHeight - uncle->m_sidechainHeight < m_pplnsWindow) {
				difficultyData.push_back(DifficultyData{ uncle->m_timestamp, uncle->m_cumulativeDifficulty });
				t_min = std::min(t_min, uncle->m_timestamp);
			}
		}

		++block_depth;
		if ((block_depth >= m_pplnsWindow) || (cur->m_sidechainHeight == 0)) {
			break;
		}

		const PoolBlock* parent = find(cur->m_parent);
		if (!parent) {
			LOGWARN(3, "get_difficulty: can't find parent block at height = " << cur->m_sidechainHeight - 1 << ", id = " << cur->m_parent);
			LOGWARN(3, "get_difficulty: can't calculate diff for block at height = " << block->m_sidechainHeight
				<< ", id = " << block->m_sidechainId << ", mainchain height = " << block->m_mainchainHeight);
			return 1;
		}
		cur = parent;
	}

	// Timestamps as 32-bit offsets from the earliest one; the order statistics run on these.
	static thread_local std::vector<uint32_t> offsets;
	// The vector is kept per thread to reuse its allocation, so it still holds the values of the
	// previous call.
	offsets.clear();
	offsets.reserve(difficultyData.size());

	for (const DifficultyData& d : difficultyData) {
		const uint64_t delta = d.m_timestamp - t_min;
		// The subtraction cannot wrap because t_min is the smallest timestamp. A larger gap is
		// refused, as cutting it to 32 bits would put the share at a wrong place in the order.
		if (delta > UINT32_MAX) {
			LOGWARN(3, "get_difficulty: too large timestamp delta " << delta);
			LOGWARN(3, "get_difficulty: can't calculate diff for block at height = " << block->m_sidechainHeight
				<< ", id = " << block->m_sidechainId << ", mainchain height = " << block->m_mainchainHeight);
			return 2;
		}
		offsets.push_back(static_cast<uint32_t>(delta));
	}

	// Trim the earliest and the latest tenth of the timestamps.
	const size_t n = offsets.size();
	// Rounded up, so cut is at least 1. For n = 20 it is 2, and the bounds are sorted positions 1
	// and 18; for n = 1 both are 0. The list holds at least block itself, so n is not 0.
	const size_t cut = (n + 9) / 10;
	const size_t index1 = cut - 1;
	const size_t index2 = n - cut;

	// nth_element settles one position without a full sort. The second call rearranges the array
	// again, so o1 has to be read before it.
	std::nth_element(offsets.begin(), offsets.begin() + index1, offsets.end());
	const uint32_t o1 = offsets[index1];
	std::nth_element(offsets.begin(), offsets.begin() + index2, offsets.end());
	const uint32_t o2 = offsets[index2];

	const uint64_t timestamp1 = t_min + o1;
	const uint64_t timestamp2 = t_min + o2;

	// At least one second per position between the bounds, never zero.
	uint64_t delta_t = (index1 < index2) ? (index2 - index1) : 1;
	// With bounds at positions 1 and 18, delta_t is at least 17 even if the timestamps are closer
	// together, which limits how far bunched timestamps can raise the result.
	if (timestamp1 < timestamp2) {
		delta_t = std::max<uint64_t>(delta_t, o2 - o1);
	}

	// Starts as an inverted range. The entry that supplied timestamp1 passes the filter below, so
	// both values get set and diff2 - diff1 cannot wrap.
	difficulty_type diff1{ UINT64_MAX, UINT64_MAX };
	difficulty_type diff2{ 0, 0 };

	for (const DifficultyData& d : difficultyData) {
		if ((timestamp1 <= d.m_timestamp) && (d.m_timestamp <= timestamp2)) {
			if (d.m_cumulativeDifficulty < diff1) {
				diff1 = d.m_cumulativeDifficulty;
			}
			if (diff2 < d.m_cumulativeDifficulty) {
				diff2 = d.m_cumulativeDifficulty;
			}
		}
	}

	const difficulty_type delta_diff = diff2 - diff1;

	// This is work per second times the target block time: 100000 over 500 seconds at 10 seconds
	// per block gives 100000 * 10 / 500 = 2000. Dividing first would lose precision.
	result = (delta_diff * m_blockTime) / delta_t;

	if (result < m_minDiff) {
		result = m_minDiff;
	}

	// Written into the share although the method is const; get_cached_next_difficulty() reads it
	// from there under m_sidechainLock.
	block->m_nextDifficulty = result;
	return 0;
}

// ---------------------------------------------------------------------------------------------------------------------
// Outputs blob rebuild

namespace {

// Appends 34 fixed bytes plus the varint. amount must be the plain value, without the view tag in
// its top byte.
void write_output(std::vector<uint8_t>& blob, uint64_t amount, const hash& key, uint8_t view_tag)
{
	write_varint(amount, blob);
	blob.push_back(3);  // output to a tagged key
	blob.insert(blob.end(), key.h, key.h + HASH_SIZE);
	blob.push_back(view_tag);
}

} // namespace

// Derivation and view tag of every window entry (entry i pays output i); tag -1 where the view key is no point.
// Through the process-wide key cache (in parallel, reusing earlier results) when it exists, directly otherwise.
bool SideChain::output_derivations(const std::vector<PplnsShare>& shares, const hash& tx_secret_key, std::vector<std::pair<hash, int>>& results, uint32_t threads) const
{
	// Entry i is passed with its index because the view tag depends on the output position as well
	// as on the key.
	if (g_keyDerivationCache) {
		std::vector<std::pair<hash, uint64_t>> inputs;
		inputs.reserve(shares.size());
		for (size_t i = 0; i < shares.size(); ++i) {
			inputs.emplace_back(shares[i].m_wallet->view_public_key(), i);
		}
		return g_keyDerivationCache->batch_derivations(inputs, tx_secret_key, results, batch_pool(), threads ? threads : batch_threads());
	}

	bool ok = true;
	results.clear();
	results.reserve(shares.size());
	for (size_t i = 0; i < shares.size(); ++i) {
		hash derivation;
		if (generate_key_derivation(shares[i].m_wallet->view_public_key(), tx_secret_key, derivation)) {
			results.emplace_back(derivation, derive_view_tag(derivation, i));
		}
		else {
			// The placeholder keeps results aligned with shares, so get_outputs_blob() can log the
			// index that failed.
			results.emplace_back(hash(), -1);
			ok = false;
		}
	}
	return ok;
}

// One-time output key of every window entry.
bool SideChain::output_keys(const std::vector<PplnsShare>& shares, const std::vector<std::pair<hash, int>>& derivations, std::vector<std::pair<hash, bool>>& results, uint32_t threads) const
{
	// derivations must come from output_derivations() for the same shares in the same order:
	// element i is combined with spend key i and output index i.
	if (g_keyDerivationCache) {
		std::vector<batch_public_key_input> inputs;
		inputs.reserve(shares.size());
		for (size_t i = 0; i < shares.size(); ++i) {
			inputs.push_back(batch_public_key_input{ derivations[i].first, i, shares[i].m_wallet->spend_public_key() });
		}
		return g_keyDerivationCache->batch_public_keys(inputs, results, batch_pool(), threads ? threads : batch_threads());
	}

	bool ok = true;
	results.clear();
	results.reserve(shares.size());
	for (size_t i = 0; i < shares.size(); ++i) {
		hash key;
		const bool b = derive_public_key(derivations[i].first, i, shares[i].m_wallet->spend_public_key(), key);
		results.emplace_back(key, b);
		ok = ok && b;
	}
	return ok;
}

// Writes the output count and the outputs into blob and stores the same outputs in block. It
// returns false when the window can't be built, the split fails or a key can't be derived.
bool SideChain::get_outputs_blob(PoolBlock* block, uint64_t total_reward, std::vector<uint8_t>& blob) const
{
	blob.clear();

	std::vector<PplnsShare> shares;
	std::vector<uint64_t> rewards;
	{
		ReadLock lock(m_sidechainLock);

		// A share we already hold: copy its outputs, no elliptic-curve work.
		if (!block->m_sidechainId.empty()) {
			auto it = m_blocksById.find(block->m_sidechainId);
			if (it != m_blocksById.end()) {
				const PoolBlock* b = it->second;
				const size_t n = b->m_outputKeys.size();

				// 39 is an estimate, 34 fixed bytes and 5 for the amount; the vector grows if the
				// varints are longer.
				blob.reserve(n * 39 + 64);
				write_varint(n, blob);

				uint64_t reward = 0;
				for (size_t i = 0; i < n; ++i) {
					const uint64_t amount = b->m_outputAmounts[i] & 0x00FFFFFFFFFFFFFFULL;
					write_output(blob, amount, b->m_outputKeys[i], static_cast<uint8_t>(b->m_outputAmounts[i] >> 56));
					reward += amount;
				}

				block->m_outputKeys = b->m_outputKeys;
				block->m_outputAmounts = b->m_outputAmounts;

				// A known share has fixed amounts, so total_reward is checked against their sum.
				// blob and the outputs of block are filled in even when the two differ.
				return reward == total_reward;
			}
		}

		// The window walk needs the index to hold still, so it runs under the lock. The slower
		// elliptic-curve work below uses just the wallet pointers and runs without it.
		if (!get_shares(block, shares)) {
			return false;
		}

		if (!split_reward(total_reward, shares, rewards) || (rewards.size() != shares.size())) {
			return false;
		}
	}

	// The lock is released: the wallets stay alive because pruned shares are destroyed only a minute later.
	const size_t n = shares.size();

	LOGINFO(6, "get_outputs_blob batch start");

	std::vector<std::pair<hash, int>> derivations;
	if (!output_derivations(shares, block->m_txSecretKey, derivations)) {
		for (size_t i = 0; i < derivations.size(); ++i) {
			if (derivations[i].second < 0) {
				LOGWARN(6, "batch_derivations failed at index " << i);
			}
		}
		return false;
	}

	LOGINFO(6, "get_outputs_blob batch, stage 2 start");

	std::vector<std::pair<hash, bool>> keys;
	if (!output_keys(shares, derivations, keys)) {
		for (size_t i = 0; i < keys.size(); ++i) {
			if (!keys[i].second) {
				LOGWARN(6, "batch_public_keys failed at index " << i);
			}
		}
		return false;
	}

	LOGINFO(6, "get_outputs_blob batch end");

	blob.reserve(n * 39 + 64);
	write_varint(n, blob);

	block->m_outputKeys.clear();
	block->m_outputAmounts.clear();
	block->m_outputKeys.reserve(n);
	block->m_outputAmounts.reserve(n);

	for (size_t i = 0; i < n; ++i) {
		const uint8_t view_tag = static_cast<uint8_t>(derivations[i].second);
		write_output(blob, rewards[i], keys[i].first, view_tag);
		block->m_outputKeys.push_back(keys[i].first);
		// split_reward() kept the amount within 56 bits, so the tag in bits 56 to 63 cannot
		// overlap it. The blob gets the plain amount and the share the packed one.
		block->m_outputAmounts.push_back(rewards[i] | (static_cast<uint64_t>(view_tag) << 56));
	}

	block->m_outputKeys.shrink_to_fit();
	block->m_outputAmounts.shrink_to_fit();

	return true;
}

} // namespace quorix

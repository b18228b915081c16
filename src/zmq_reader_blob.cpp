// Rebuilding a Monero block blob from the daemon's json-full-chain_main block object, so that the node can relay
// whole blocks to its peers. The tail after the 8-byte size prefix is the block in the daemon's own serialization.
#include "zmq_reader.h"

#include "json_parsers.h"
#include "log.h"
#include "pool_block.h"

#include <rapidjson/document.h>

#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "ZMQReader ";

namespace {

// Room for a typical block without reallocating.
constexpr size_t BLOB_RESERVE = 16384;

constexpr uint8_t TXIN_GEN = 0xFF;
constexpr uint8_t TXOUT_TO_TAGGED_KEY = 0x03;
constexpr uint8_t RCT_TYPE_NULL = 0x00;

// RapidJSON's IsUint holds only for a non-negative integer that fits 32 bits, so a negative
// number, a fraction, a string or 4294967296 gives false. On false, out is left as it was, and the
// caller must not read it.
bool get_u32(const rapidjson::Value& v, const char* name, uint32_t& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (!m || !m->IsUint()) {
		return false;
	}
	out = m->GetUint();
	return true;
}

bool get_u64(const rapidjson::Value& v, const char* name, uint64_t& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (!m || !m->IsUint64()) {
		return false;
	}
	out = m->GetUint64();
	return true;
}

// Appends the bytes of a hex string of exactly size * 2 digits.
bool append_hex(const rapidjson::Value& s, size_t size, std::vector<uint8_t>& out)
{
	// GetStringLength needs a JSON string, so callers check IsString first. The exact length test
	// fixes how many bytes the output grows by: a 32-byte field takes 64 digits and nothing else.
	if (s.GetStringLength() != size * 2) {
		return false;
	}
	const size_t pos = out.size();
	out.resize(pos + size);
	if (!from_hex(s.GetString(), s.GetStringLength(), out.data() + pos, size)) {
		// Shrinks the buffer back to its old length, so a string with bad digits leaves no partial
		// field behind.
		out.resize(pos);
		return false;
	}
	return true;
}

// Pointer and length go together because a JSON string may contain a NUL character, where a plain
// C string would end early.
log::Text text(const rapidjson::Value& s) { return log::Text{ s.GetString(), s.GetStringLength() }; }

void write_u32_le(uint32_t v, uint8_t* out)
{
	// Shifting instead of copying memory makes the result independent of the host's byte order:
	// 0x01020304 becomes 04 03 02 01.
	for (int i = 0; i < 4; ++i) {
		out[i] = static_cast<uint8_t>(v >> (i * 8));
	}
}

} // namespace

// Looks up the members first and allocates the blob only when they are present. Hex contents and
// the fields of each output are checked while they are appended, strictly in serialization order.
// The size prefix goes in last, once both sizes are known.
std::vector<uint8_t> construct_monero_block_blob(const rapidjson::Value& block, std::vector<hash>& tx_hashes)
{
	tx_hashes.clear();

// A macro, because it has to return from the enclosing function; the do/while makes it one
// statement. It clears tx_hashes again since a failure in the hash loop comes after some ids were
// already added.
#define BLOB_FAIL(...) \
	do { \
		LOGWARN(3, "construct_monero_block_blob: " << __VA_ARGS__); \
		tx_hashes.clear(); \
		return {}; \
	} while (0)

	uint32_t major_version, minor_version, nonce;
	uint64_t timestamp;
	const rapidjson::Value* prev_id = json_find_member(block, "prev_id");
	if (!get_u32(block, "major_version", major_version) || !get_u32(block, "minor_version", minor_version) ||
		!get_u64(block, "timestamp", timestamp) || !prev_id || !prev_id->IsString() ||
		!get_u32(block, "nonce", nonce)) {
		return {};
	}

	const rapidjson::Value* miner_tx = json_find_member(block, "miner_tx");
	if (!miner_tx || !miner_tx->IsObject()) {
		BLOB_FAIL("miner_tx not found or is not an object");
	}

	uint32_t tx_version;
	if (!get_u32(*miner_tx, "version", tx_version)) {
		BLOB_FAIL("version not found");
	}

	uint64_t unlock_time;
	if (!get_u64(*miner_tx, "unlock_time", unlock_time)) {
		BLOB_FAIL("unlock_time not found");
	}
	// The coinbase height is computed below by subtracting this constant. A smaller unlock time
	// would wrap around to a huge unsigned height.
	if (unlock_time < MINER_TX_UNLOCK_BLOCKS) {
		BLOB_FAIL("invalid unlock_height " << unlock_time);
	}

	const rapidjson::Value* extra = json_find_member(*miner_tx, "extra");
	if (!extra || !extra->IsString()) {
		BLOB_FAIL("extra not found");
	}

	const rapidjson::Value* outputs = json_find_member(*miner_tx, "outputs");
	if (!outputs || !outputs->IsArray()) {
		BLOB_FAIL("outputs not found or is not an array");
	}

	const rapidjson::Value* hashes = json_find_member(block, "tx_hashes");
	if (!hashes || !hashes->IsArray()) {
		BLOB_FAIL("tx_hashes not found or is not an array");
	}
	const size_t num_hashes = hashes->Size();
	// Bounds the count before it is used to reserve memory for tx_hashes.
	if (num_hashes > MONERO_BLOCK_MAX_TX_HASHES) {
		BLOB_FAIL("tx_hashes is too big (" << num_hashes << ")");
	}

	std::vector<uint8_t> blob;
	blob.reserve(BLOB_RESERVE);

	// Header
	blob.push_back(static_cast<uint8_t>(major_version));
	blob.push_back(static_cast<uint8_t>(minor_version));
	write_varint(timestamp, blob);
	if (!append_hex(*prev_id, HASH_SIZE, blob)) {
		BLOB_FAIL("invalid prev_id " << text(*prev_id));
	}
	uint8_t nonce_bytes[4];
	write_u32_le(nonce, nonce_bytes);
	blob.insert(blob.end(), nonce_bytes, nonce_bytes + 4);
	// The blob holds nothing but the header here. With timestamp 1750000000, a 5-byte varint, that
	// is 1 + 1 + 5 + 32 + 4 = 43 bytes.
	const size_t header_size = blob.size();

	// Miner transaction: one coinbase input whose height follows from the unlock time
	blob.push_back(static_cast<uint8_t>(tx_version));
	write_varint(unlock_time, blob);
	blob.push_back(1);
	blob.push_back(TXIN_GEN);
	// The coinbase height: miner outputs unlock that many blocks after their own block.
	write_varint(unlock_time - MINER_TX_UNLOCK_BLOCKS, blob);

	const size_t num_outputs = outputs->Size();
	if (num_outputs == 0) {
		BLOB_FAIL("outputs array is empty");
	}
	if (num_outputs > MONERO_BLOCK_MAX_OUTPUTS) {
		BLOB_FAIL("outputs array is too big (" << num_outputs << ")");
	}
	write_varint(num_outputs, blob);

	for (const rapidjson::Value& output : outputs->GetArray()) {
		uint64_t amount;
		if (!get_u64(output, "amount", amount)) {
			BLOB_FAIL("amount not found or is not UInt64");
		}
		const rapidjson::Value* tagged_key = json_find_member(output, "to_tagged_key");
		if (!tagged_key || !tagged_key->IsObject()) {
			BLOB_FAIL("to_tagged_key not found or is not an object");
		}
		const rapidjson::Value* key = json_find_member(*tagged_key, "key");
		if (!key || !key->IsString()) {
			BLOB_FAIL("key not found or is not a string");
		}
		const rapidjson::Value* view_tag = json_find_member(*tagged_key, "view_tag");
		if (!view_tag || !view_tag->IsString()) {
			BLOB_FAIL("view_tag not found or is not a string");
		}

		write_varint(amount, blob);
		blob.push_back(TXOUT_TO_TAGGED_KEY);
		if (!append_hex(*key, HASH_SIZE, blob)) {
			BLOB_FAIL("invalid key " << text(*key));
		}
		if (!append_hex(*view_tag, 1, blob)) {
			BLOB_FAIL("invalid view_tag " << text(*view_tag));
		}
	}

	const size_t extra_len = extra->GetStringLength();
	// The length counts hex digits, two per byte, so an odd length cannot be whole bytes and the
	// minimum of 33 bytes means 66 digits.
	if ((extra_len % 2) || (extra_len < MONERO_BLOCK_MIN_EXTRA_SIZE * 2)) {
		BLOB_FAIL("invalid extra " << text(*extra));
	}
	write_varint(extra_len / 2, blob);
	if (!append_hex(*extra, extra_len / 2, blob)) {
		BLOB_FAIL("invalid extra " << text(*extra));
	}
	// This byte ends the miner transaction, so it must be appended before the size is taken on the
	// next line.
	blob.push_back(RCT_TYPE_NULL);
	const size_t miner_tx_size = blob.size() - header_size;

	write_varint(num_hashes, blob);
	tx_hashes.reserve(num_hashes);
	for (const rapidjson::Value& h : hashes->GetArray()) {
		if (!h.IsString()) {
			BLOB_FAIL("tx_hash is not a string");
		}
		if (!append_hex(h, HASH_SIZE, blob)) {
			BLOB_FAIL("invalid tx_hash " << text(h));
		}
		hash id;
		// The id is copied from the bytes just appended, which saves decoding the hex twice and
		// keeps both in the same order.
		memcpy(id.h, blob.data() + blob.size() - HASH_SIZE, HASH_SIZE);
		tx_hashes.push_back(id);
	}

#undef BLOB_FAIL

	uint8_t sizes[8];
	write_u32_le(static_cast<uint32_t>(header_size), sizes);
	write_u32_le(static_cast<uint32_t>(miner_tx_size), sizes + 4);
	// Both sizes were measured before this insertion, so neither counts the 8 prefix bytes. A
	// reader of the blob finds the transaction count at offset 8 + header_size + miner_tx_size.
	blob.insert(blob.begin(), sizes, sizes + 8);
	return blob;
}

} // namespace quorix

#include "wallet.h"
#include "ed25519.h"
#include "keccak.h"

#include <algorithm>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "Wallet ";

namespace {

constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr int FULL_BLOCK_SIZE = 8;
constexpr int FULL_ENCODED_BLOCK_SIZE = 11;

// Base58 digits needed for a block of n bytes.
constexpr int ENCODED_BLOCK_SIZES[FULL_BLOCK_SIZE + 1] = { 0, 2, 3, 5, 6, 7, 9, 10, 11 };

// Everything after the prefix varint: spend key, view key, checksum.
constexpr size_t KEYS_AND_CHECKSUM_SIZE = 2 * HASH_SIZE + 4;

constexpr size_t text_length(size_t payload_size)
{
	return (payload_size / FULL_BLOCK_SIZE) * FULL_ENCODED_BLOCK_SIZE + ENCODED_BLOCK_SIZES[payload_size % FULL_BLOCK_SIZE];
}

static_assert(text_length(3 + KEYS_AND_CHECKSUM_SIZE) == Wallet::ADDRESS_LENGTH, "");
static_assert(text_length(1 + KEYS_AND_CHECKSUM_SIZE) == Wallet::MONERO_ADDRESS_LENGTH, "");
static_assert(3 + KEYS_AND_CHECKSUM_SIZE == Wallet::PAYLOAD_SIZE, "");

// Every prefix that is read, with the length of its varint: a prefix read from a varint of another length (a
// 3-byte varint holding 18, say) is refused, so every wallet has one text per form.
struct PrefixInfo
{
	uint64_t prefix;
	size_t varint_size;
	NetworkType network;
	bool subaddress;
};

constexpr PrefixInfo PREFIXES[] = {
	{ Wallet::MAINNET_PREFIX, 3, NetworkType::Mainnet, false },
	{ Wallet::MAINNET_SUBADDRESS_PREFIX, 3, NetworkType::Mainnet, true },
	{ Wallet::MONERO_MAINNET_PREFIX, 1, NetworkType::Mainnet, false },
	{ Wallet::MONERO_MAINNET_SUBADDRESS_PREFIX, 1, NetworkType::Mainnet, true },
	{ Wallet::MONERO_TESTNET_PREFIX, 1, NetworkType::Testnet, false },
	{ Wallet::MONERO_TESTNET_SUBADDRESS_PREFIX, 1, NetworkType::Testnet, true },
	{ Wallet::MONERO_STAGENET_PREFIX, 1, NetworkType::Stagenet, false },
	{ Wallet::MONERO_STAGENET_SUBADDRESS_PREFIX, 1, NetworkType::Stagenet, true },
};

const PrefixInfo* find_prefix(uint64_t prefix)
{
	for (const PrefixInfo& p : PREFIXES) {
		if (p.prefix == prefix) {
			return &p;
		}
	}
	return nullptr;
}

// Monero's one-byte prefixes are written as read; anything else in this network's 3-byte form.
size_t prefix_varint_size(uint64_t prefix)
{
	const PrefixInfo* p = find_prefix(prefix);
	return p ? p->varint_size : 3;
}

struct ReverseAlphabet
{
	int8_t data[256];

	constexpr ReverseAlphabet() : data{}
	{
		for (int i = 0; i < 256; ++i) data[i] = -1;
		for (int i = 0; i < 58; ++i) data[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
	}
};

constexpr ReverseAlphabet REVERSE_ALPHABET;

// Decodes one block of base58 digits into size bytes (big-endian). Refuses invalid characters and values that
// do not fit: for a full block anything past 2^64 - 1, for a short last block anything past its bytes, so
// that every wallet has exactly one text.
bool decode_block(const char* text, int text_size, uint8_t* out, int size)
{
	uint64_t rest = 0;
	uint64_t order = 1;
	for (int i = text_size - 1; i >= 1; --i) {
		const int digit = REVERSE_ALPHABET.data[static_cast<uint8_t>(text[i])];
		if (digit < 0) {
			return false;
		}
		rest += static_cast<uint64_t>(digit) * order;
		order *= 58;
	}

	const int first = REVERSE_ALPHABET.data[static_cast<uint8_t>(text[0])];
	if (first < 0) {
		return false;
	}
	const unsigned __int128 term = static_cast<unsigned __int128>(first) * order;
	if ((term >> 64) != 0) {
		return false;
	}
	const uint64_t value = static_cast<uint64_t>(term) + rest;
	if (value < rest) {
		return false;
	}
	if ((size < 8) && ((value >> (8 * size)) != 0)) {
		return false;
	}

	for (int i = size - 1; i >= 0; --i) {
		out[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
	}
	return true;
}

void encode_block(const uint8_t* data, int size, char* out, int text_size)
{
	uint64_t value = 0;
	for (int i = 0; i < size; ++i) {
		value = (value << 8) | data[i];
	}
	for (int i = text_size - 1; i >= 0; --i) {
		out[i] = ALPHABET[value % 58];
		value /= 58;
	}
}

// The base58 text of a payload, block by block; returns the text length.
size_t encode_payload(const uint8_t* payload, size_t size, char* out)
{
	size_t pos = 0;
	for (size_t i = 0; i < size; i += FULL_BLOCK_SIZE) {
		const int n = static_cast<int>(std::min<size_t>(FULL_BLOCK_SIZE, size - i));
		encode_block(payload + i, n, out + pos, ENCODED_BLOCK_SIZES[n]);
		pos += static_cast<size_t>(ENCODED_BLOCK_SIZES[n]);
	}
	return pos;
}

bool decode_payload(const char* text, uint8_t* payload, size_t size)
{
	size_t pos = 0;
	for (size_t i = 0; i < size; i += FULL_BLOCK_SIZE) {
		const int n = static_cast<int>(std::min<size_t>(FULL_BLOCK_SIZE, size - i));
		if (!decode_block(text + pos, ENCODED_BLOCK_SIZES[n], payload + i, n)) {
			return false;
		}
		pos += static_cast<size_t>(ENCODED_BLOCK_SIZES[n]);
	}
	return true;
}

// Keccak-256 of the payload before the checksum, first 4 bytes little-endian.
uint32_t payload_checksum(const uint8_t* payload, size_t size)
{
	const hash h = keccak_256(payload, size - 4);
	return static_cast<uint32_t>(h.h[0]) | (static_cast<uint32_t>(h.h[1]) << 8) |
		(static_cast<uint32_t>(h.h[2]) << 16) | (static_cast<uint32_t>(h.h[3]) << 24);
}

// Writes the prefix as a varint of exactly `size` bytes (1 or 3).
void write_prefix(uint64_t prefix, size_t size, uint8_t* out)
{
	if (size == 1) {
		out[0] = static_cast<uint8_t>(prefix & 0x7F);
		return;
	}
	out[0] = static_cast<uint8_t>((prefix & 0x7F) | 0x80);
	out[1] = static_cast<uint8_t>(((prefix >> 7) & 0x7F) | 0x80);
	out[2] = static_cast<uint8_t>((prefix >> 14) & 0x7F);
}

bool key_is_point(const hash& key)
{
	ExtendedPoint p;
	return point_from_bytes(p, key.h) == 0;
}

} // namespace

Wallet::Wallet()
	: m_prefix(0)
	, m_checksum(0)
	, m_networkType(NetworkType::Invalid)
	, m_isSubaddress(false)
{
}

bool Wallet::set_invalid()
{
	m_networkType = NetworkType::Invalid;
	return false;
}

bool Wallet::decode(const char* address, NetworkType* network)
{
	m_networkType = NetworkType::Invalid;
	if (network) {
		*network = NetworkType::Invalid;
	}

	if (!address) {
		return false;
	}

	// The text length gives the form: its payload size and so the size of the prefix varint.
	size_t payload_size;
	switch (strnlen(address, ADDRESS_LENGTH + 1)) {
	case ADDRESS_LENGTH:        payload_size = 3 + KEYS_AND_CHECKSUM_SIZE; break;
	case MONERO_ADDRESS_LENGTH: payload_size = 1 + KEYS_AND_CHECKSUM_SIZE; break;
	default: return false;
	}
	const size_t varint_size = payload_size - KEYS_AND_CHECKSUM_SIZE;

	uint8_t payload[PAYLOAD_SIZE];
	if (!decode_payload(address, payload, payload_size)) {
		return false;
	}

	// Every byte of the varint but its last has the top bit set.
	m_prefix = 0;
	for (size_t i = 0; i < varint_size; ++i) {
		m_prefix |= static_cast<uint64_t>(payload[i] & 0x7F) << (7 * i);
		const bool more = (payload[i] & 0x80) != 0;
		if (more != (i + 1 < varint_size)) {
			return false;
		}
	}

	const PrefixInfo* info = find_prefix(m_prefix);
	if (!info || (info->varint_size != varint_size)) {
		return false;
	}
	m_networkType = info->network;
	m_isSubaddress = info->subaddress;

	const uint8_t* keys = payload + varint_size;
	memcpy(m_spendKey.h, keys, HASH_SIZE);
	memcpy(m_viewKey.h, keys + HASH_SIZE, HASH_SIZE);
	const uint8_t* c = keys + 2 * HASH_SIZE;
	m_checksum = static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
		(static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);

	if (payload_checksum(payload, payload_size) != m_checksum) {
		m_networkType = NetworkType::Invalid;
	}

	if (!key_is_point(m_spendKey) || !key_is_point(m_viewKey)) {
		m_networkType = NetworkType::Invalid;
	}

	if (!torsion_check()) {
		log_torsion_warning();
		m_networkType = NetworkType::Invalid;
		return false;
	}

	// This node mines Monero's mainnet only.
	if (network) {
		*network = m_networkType;
	}
	if (m_networkType != NetworkType::Mainnet) {
		m_networkType = NetworkType::Invalid;
		return false;
	}
	return true;
}

bool Wallet::assign(const hash& spend_key, const hash& view_key, NetworkType type)
{
	if (!key_is_point(spend_key)) {
		return false;
	}
	if ((type != NetworkType::Mainnet) || !key_is_point(view_key)) {
		return false;
	}

	uint8_t payload[PAYLOAD_SIZE];
	write_prefix(MAINNET_PREFIX, 3, payload);
	memcpy(payload + 3, spend_key.h, HASH_SIZE);
	memcpy(payload + 3 + HASH_SIZE, view_key.h, HASH_SIZE);

	m_prefix = MAINNET_PREFIX;
	m_spendKey = spend_key;
	m_viewKey = view_key;
	m_checksum = payload_checksum(payload, PAYLOAD_SIZE);
	m_networkType = NetworkType::Mainnet;
	m_isSubaddress = false;

	if (!torsion_check()) {
		log_torsion_warning();
	}
	return true;
}

size_t Wallet::encode(char* out) const
{
	const size_t varint_size = prefix_varint_size(m_prefix);
	const size_t payload_size = varint_size + KEYS_AND_CHECKSUM_SIZE;

	uint8_t payload[PAYLOAD_SIZE];
	write_prefix(m_prefix, varint_size, payload);
	uint8_t* keys = payload + varint_size;
	memcpy(keys, m_spendKey.h, HASH_SIZE);
	memcpy(keys + HASH_SIZE, m_viewKey.h, HASH_SIZE);
	for (int i = 0; i < 4; ++i) {
		keys[2 * HASH_SIZE + i] = static_cast<uint8_t>(m_checksum >> (8 * i));
	}
	return encode_payload(payload, payload_size, out);
}

std::string Wallet::encode() const
{
	char buf[ADDRESS_LENGTH];
	return std::string(buf, encode(buf));
}

bool Wallet::torsion_check() const
{
	for (const hash* key : { &m_spendKey, &m_viewKey }) {
		ExtendedPoint p;
		if (point_from_bytes(p, key->h) != 0) {
			return false;
		}
		if (point_is_small_order(p) || !point_is_torsion_free(p)) {
			return false;
		}
	}
	return true;
}

void Wallet::log_torsion_warning() const
{
	LOGWARN(1, "Torsion check failed for wallet " << *this << "! It will not be compatible with FCMP++.");
}

} // namespace quorix

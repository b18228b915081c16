#include "wallet.h"
#include "ed25519.h"
#include "keccak.h"

#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "Wallet ";

namespace {

constexpr char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr int FULL_BLOCK_SIZE = 8;
constexpr int FULL_ENCODED_BLOCK_SIZE = 11;
constexpr int LAST_BLOCK_SIZE = Wallet::PAYLOAD_SIZE % FULL_BLOCK_SIZE;  // 7
constexpr int LAST_ENCODED_BLOCK_SIZE = 10;
constexpr int NUM_FULL_BLOCKS = Wallet::PAYLOAD_SIZE / FULL_BLOCK_SIZE;  // 8

static_assert(NUM_FULL_BLOCKS * FULL_ENCODED_BLOCK_SIZE + LAST_ENCODED_BLOCK_SIZE == Wallet::ADDRESS_LENGTH, "");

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
// do not fit: for a full block anything past 2^64 - 1, for the short last block anything past its 7 bytes, so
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

uint32_t payload_checksum(const uint8_t* payload)
{
	const hash h = keccak_256(payload, Wallet::PAYLOAD_SIZE - 4);
	return static_cast<uint32_t>(h.h[0]) | (static_cast<uint32_t>(h.h[1]) << 8) |
		(static_cast<uint32_t>(h.h[2]) << 16) | (static_cast<uint32_t>(h.h[3]) << 24);
}

void write_prefix(uint64_t prefix, uint8_t* out)
{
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

bool Wallet::decode(const char* address)
{
	m_networkType = NetworkType::Invalid;

	if (!address || (strnlen(address, ADDRESS_LENGTH + 1) != ADDRESS_LENGTH)) {
		return false;
	}

	uint8_t payload[PAYLOAD_SIZE];
	for (int i = 0; i < NUM_FULL_BLOCKS; ++i) {
		if (!decode_block(address + i * FULL_ENCODED_BLOCK_SIZE, FULL_ENCODED_BLOCK_SIZE, payload + i * FULL_BLOCK_SIZE, FULL_BLOCK_SIZE)) {
			return false;
		}
	}
	if (!decode_block(address + NUM_FULL_BLOCKS * FULL_ENCODED_BLOCK_SIZE, LAST_ENCODED_BLOCK_SIZE, payload + NUM_FULL_BLOCKS * FULL_BLOCK_SIZE, LAST_BLOCK_SIZE)) {
		return false;
	}

	// The prefix is always a 3-byte varint.
	if ((payload[0] & 0x80) == 0) {
		m_prefix = payload[0];
		return false;
	}
	if ((payload[1] & 0x80) == 0) {
		m_prefix = (payload[0] & 0x7F) | (static_cast<uint64_t>(payload[1]) << 7);
		return false;
	}
	m_prefix = (payload[0] & 0x7F) | (static_cast<uint64_t>(payload[1] & 0x7F) << 7) | (static_cast<uint64_t>(payload[2]) << 14);
	if (payload[2] & 0x80) {
		return false;
	}

	switch (m_prefix) {
	case MAINNET_PREFIX:
		m_networkType = NetworkType::Mainnet;
		m_isSubaddress = false;
		break;
	case MAINNET_SUBADDRESS_PREFIX:
		m_networkType = NetworkType::Mainnet;
		m_isSubaddress = true;
		break;
	default:
		return false;
	}

	memcpy(m_spendKey.h, payload + 3, HASH_SIZE);
	memcpy(m_viewKey.h, payload + 3 + HASH_SIZE, HASH_SIZE);
	m_checksum = static_cast<uint32_t>(payload[67]) | (static_cast<uint32_t>(payload[68]) << 8) |
		(static_cast<uint32_t>(payload[69]) << 16) | (static_cast<uint32_t>(payload[70]) << 24);

	if (payload_checksum(payload) != m_checksum) {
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

	return m_networkType == NetworkType::Mainnet;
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
	write_prefix(MAINNET_PREFIX, payload);
	memcpy(payload + 3, spend_key.h, HASH_SIZE);
	memcpy(payload + 3 + HASH_SIZE, view_key.h, HASH_SIZE);

	m_prefix = MAINNET_PREFIX;
	m_spendKey = spend_key;
	m_viewKey = view_key;
	m_checksum = payload_checksum(payload);
	m_networkType = NetworkType::Mainnet;
	m_isSubaddress = false;

	if (!torsion_check()) {
		log_torsion_warning();
	}
	return true;
}

void Wallet::encode(char* out) const
{
	uint8_t payload[PAYLOAD_SIZE];
	write_prefix(m_prefix, payload);
	memcpy(payload + 3, m_spendKey.h, HASH_SIZE);
	memcpy(payload + 3 + HASH_SIZE, m_viewKey.h, HASH_SIZE);
	for (int i = 0; i < 4; ++i) {
		payload[67 + i] = static_cast<uint8_t>(m_checksum >> (8 * i));
	}

	for (int i = 0; i < NUM_FULL_BLOCKS; ++i) {
		encode_block(payload + i * FULL_BLOCK_SIZE, FULL_BLOCK_SIZE, out + i * FULL_ENCODED_BLOCK_SIZE, FULL_ENCODED_BLOCK_SIZE);
	}
	encode_block(payload + NUM_FULL_BLOCKS * FULL_BLOCK_SIZE, LAST_BLOCK_SIZE, out + NUM_FULL_BLOCKS * FULL_ENCODED_BLOCK_SIZE, LAST_ENCODED_BLOCK_SIZE);
}

std::string Wallet::encode() const
{
	char buf[ADDRESS_LENGTH];
	encode(buf);
	return std::string(buf, ADDRESS_LENGTH);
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

/*
 * Turns 32-byte values into Tor and I2P host texts and back, with one base32 encoder and decoder
 * shared by both. Parsing checks the suffix and the exact length before it decodes, because the
 * decoder is given a fixed character count and not the text's own size. The onion parser then
 * rebuilds the address from the decoded key and compares the texts, so make_onion_address also
 * defines what is accepted. Each failed check goes through a local reject, which reports the
 * reason and returns an empty hash.
 */
#include "onion_address.h"
#include "ed25519.h"
#include "keccak.h"
#include "log.h"

#include <cstring>

namespace quorix {

namespace {

constexpr char BASE32_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

constexpr char ONION_SUFFIX[] = ".onion";
constexpr size_t ONION_SUFFIX_SIZE = sizeof(ONION_SUFFIX) - 1;
constexpr size_t ONION_ADDRESS_SIZE = 62;
constexpr size_t ONION_PAYLOAD_SIZE = 35;  // key, checksum, version
constexpr uint8_t ONION_VERSION = 3;

constexpr char I2P_SUFFIX[] = ".b32.i2p";
constexpr size_t I2P_SUFFIX_SIZE = sizeof(I2P_SUFFIX) - 1;
constexpr size_t I2P_ADDRESS_SIZE = 60;

std::string base32_encode(const uint8_t* data, size_t size)
{
	std::string out;
	out.reserve((size * 8 + 4) / 5);
	// Bits already written stay in the upper part of acc and are shifted out or masked off; at
	// most 12 bits are pending at a time.
	uint32_t acc = 0;
	int bits = 0;
	for (size_t i = 0; i < size; ++i) {
		acc = (acc << 8) | data[i];
		bits += 8;
		while (bits >= 5) {
			bits -= 5;
			out.push_back(BASE32_ALPHABET[(acc >> bits) & 31]);
		}
	}
	// The last partial group is filled with zero bits on the right. A single byte 0xFF gives 31
	// ('7'), then its three remaining bits become 11100 = 28 ('4').
	if (bits > 0) {
		out.push_back(BASE32_ALPHABET[(acc << (5 - bits)) & 31]);
	}
	return out;
}

// Both letter cases map to 0-25 and '2'-'7' to 26-31, so '0', '1', '8' and '9' give -1.
int base32_value(char c)
{
	if ((c >= 'a') && (c <= 'z')) return c - 'a';
	if ((c >= 'A') && (c <= 'Z')) return c - 'A';
	if ((c >= '2') && (c <= '7')) return c - '2' + 26;
	return -1;
}

// Reads characters into up to `size` bytes, most significant bits first; leftover bits are dropped.
// False at the first character outside the alphabet.
bool base32_decode(const char* text, size_t text_size, uint8_t* out, size_t size)
{
	uint32_t acc = 0;
	int bits = 0;
	size_t pos = 0;
	for (size_t i = 0; i < text_size; ++i) {
		const int v = base32_value(text[i]);
		if (v < 0) {
			return false;
		}
		acc = (acc << 5) | static_cast<uint32_t>(v);
		bits += 5;
		if (bits >= 8) {
			bits -= 8;
			// Characters past a full output are still checked against the alphabet, but their
			// bytes are not stored.
			if (pos < size) {
				out[pos++] = static_cast<uint8_t>(acc >> bits);
			}
		}
	}
	return true;
}

// Only the first occurrence counts: "a.onion.onion" fails, as its first match is not at the end.
// The match is case-sensitive.
bool ends_with_first(const std::string& text, const char* suffix, size_t suffix_size)
{
	const size_t pos = text.find(suffix);
	return (pos != std::string::npos) && (pos + suffix_size == text.size());
}

void fail(std::string* error, const std::string& reason)
{
	if (error) {
		*error = reason;
	}
}

} // namespace

std::string make_onion_address(const hash& key)
{
	// The 15 bytes leave out the literal's terminator. The total of 48 bytes fits in one SHA3-256
	// block of 136.
	uint8_t buf[15 + HASH_SIZE + 1];
	memcpy(buf, ".onion checksum", 15);
	memcpy(buf + 15, key.h, HASH_SIZE);
	buf[15 + HASH_SIZE] = ONION_VERSION;

	uint8_t digest[32];
	sha3_256_one_block(buf, sizeof(buf), digest);

	uint8_t payload[ONION_PAYLOAD_SIZE];
	memcpy(payload, key.h, HASH_SIZE);
	payload[32] = digest[0];
	payload[33] = digest[1];
	payload[34] = ONION_VERSION;

	return base32_encode(payload, sizeof(payload)) + ONION_SUFFIX;
}

hash parse_onion_address(const std::string& text, std::string* error)
{
	static constexpr char log_category_prefix[] = "Util ";

	auto reject = [&text, error](const std::string& reason) {
		fail(error, reason);
		LOGWARN(3, "Invalid onion address \"" << text << '"' << reason);
		return hash();
	};

	if ((text.size() <= 5) || !ends_with_first(text, ONION_SUFFIX, ONION_SUFFIX_SIZE)) {
		return reject(std::string(": doesn't end with \"") + ONION_SUFFIX + '"');
	}
	if (text.size() != ONION_ADDRESS_SIZE) {
		return reject(": expected length 62, got " + std::to_string(text.size()));
	}

	uint8_t payload[ONION_PAYLOAD_SIZE] = {};
	hash key;
	if (base32_decode(text.data(), ONION_ADDRESS_SIZE - ONION_SUFFIX_SIZE, payload, sizeof(payload))) {
		memcpy(key.h, payload, HASH_SIZE);
	}
	// A failed decode leaves key empty, so this one test covers both bad characters and an
	// all-zero key.
	if (key.empty()) {
		return reject(": has invalid character(s)");
	}

	// Tested before the checksum, since the rebuilt address always carries version 3 and another
	// version would be reported as a checksum failure.
	if (payload[34] != ONION_VERSION) {
		return reject(": invalid version " + std::to_string(payload[34]));
	}

	// The decoder takes capitals but the rebuilt text is lower case.
	std::string lower = text;
	for (char& c : lower) {
		if ((c >= 'A') && (c <= 'Z')) c = static_cast<char>(c - 'A' + 'a');
	}
	if (lower != make_onion_address(key)) {
		return reject(": checksum failed");
	}

	// A matching checksum can be computed for any 32 bytes, so it doesn't show that they decode to
	// a curve point.
	ExtendedPoint p;
	if (point_from_bytes(p, key.h) != 0) {
		return reject(": invalid ed25519 pubkey");
	}

	return key;
}

std::string encode_i2p_address(const hash& value)
{
	return base32_encode(value.h, HASH_SIZE) + I2P_SUFFIX;
}

hash decode_i2p_address(const std::string& text, std::string* error)
{
	static constexpr char log_category_prefix[] = "I2P ";

	auto reject = [&text, error](const std::string& reason) {
		fail(error, reason);
		LOGWARN(3, "Invalid I2P address \"" << text << '"' << reason);
		return hash();
	};

	if ((text.size() <= 7) || !ends_with_first(text, I2P_SUFFIX, I2P_SUFFIX_SIZE)) {
		return reject(std::string(": doesn't end with \"") + I2P_SUFFIX + '"');
	}
	if (text.size() != I2P_ADDRESS_SIZE) {
		return reject(": expected length 60, got " + std::to_string(text.size()));
	}

	hash value;
	// A failed decode may have filled part of value; reject returns a fresh hash instead.
	if (!base32_decode(text.data(), I2P_ADDRESS_SIZE - I2P_SUFFIX_SIZE, value.h, HASH_SIZE) || value.empty()) {
		return reject(": has invalid character(s)");
	}
	return value;
}

} // namespace quorix

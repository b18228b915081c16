// Tor v3 onion-service addresses and I2P ".b32.i2p" addresses: the 32-byte values that travel in shares and peer
// lists, and their texts (RFC 4648 base32, lower case, no padding).
#pragma once

#include "util.h"

#include <string>

namespace quorix {

// 56 base32 characters of key || checksum (2 bytes of SHA3-256(".onion checksum" || key || 03)) || 03, ".onion".
std::string make_onion_address(const hash& key);

// The service's public key; the zero hash when the text is not a valid address (logged at level 3). When given,
// `error` receives the reason, as it follows the quoted text in the log line.
hash parse_onion_address(const std::string& text, std::string* error = nullptr);

// 52 base32 characters of the 32-byte value (four zero bits of padding), ".b32.i2p".
std::string encode_i2p_address(const hash& value);

// The 32-byte value; the zero hash when the text is not valid (logged at level 3), with the reason in `error`.
hash decode_i2p_address(const std::string& text, std::string* error = nullptr);

} // namespace quorix

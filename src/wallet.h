// Payout addresses: a network prefix and two Ed25519 public keys, written as 98 characters of block-wise base58
// with a Keccak-256 checksum.
#pragma once

#include "log.h"
#include "util.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {

class Wallet
{
public:
	static constexpr uint64_t MAINNET_PREFIX = 25516;
	static constexpr uint64_t MAINNET_SUBADDRESS_PREFIX = 18604;
	static constexpr size_t ADDRESS_LENGTH = 98;
	static constexpr size_t PAYLOAD_SIZE = 71;

	Wallet();
	Wallet(const Wallet& b) = default;
	Wallet& operator=(const Wallet& b) = default;

	// Parses a NUL-terminated address text; false (network type invalid) for anything but a valid mainnet address.
	explicit Wallet(const char* address) : Wallet() { decode(address); }

	bool set_invalid();
	bool decode(const char* address);

	// A main address from two public keys; false (wallet unchanged) for a key that is not a point or a network
	// other than mainnet. A key with a torsion component only logs a warning.
	bool assign(const hash& spend_key, const hash& view_key, NetworkType type);

	// Writes exactly ADDRESS_LENGTH characters, no terminator.
	void encode(char* out) const;
	std::string encode() const;

	// Both keys decode, neither has small order, both lie in the prime-order subgroup.
	bool torsion_check() const;

	bool valid() const { return m_networkType != NetworkType::Invalid; }
	NetworkType type() const { return m_networkType; }
	uint64_t prefix() const { return m_prefix; }
	bool is_subaddress() const { return m_isSubaddress; }
	uint32_t checksum() const { return m_checksum; }
	const hash& spend_public_key() const { return m_spendKey; }
	const hash& view_public_key() const { return m_viewKey; }

	bool operator==(const Wallet& b) const { return (m_spendKey == b.m_spendKey) && (m_viewKey == b.m_viewKey); }
	bool operator!=(const Wallet& b) const { return !(*this == b); }

	uint64_t m_prefix;
	hash m_spendKey;
	hash m_viewKey;
	uint32_t m_checksum;
	NetworkType m_networkType;
	bool m_isSubaddress;

private:
	void log_torsion_warning() const;
};

namespace log {

// Appends the 98 address characters when they fit in the line; otherwise counts them as dropped.
inline Stream& operator<<(Stream& s, const Wallet& w)
{
	char buf[Wallet::ADDRESS_LENGTH];
	w.encode(buf);
	s.write(buf, sizeof(buf));
	return s;
}

} // namespace log

} // namespace quorix

// Payout addresses: a network prefix and two Ed25519 public keys, written in block-wise base58 with a Keccak-256
// checksum. Two text forms give the same keys: this network's own (a 3-byte prefix, 98 characters) and Monero's
// standard one (a 1-byte prefix, 95 characters) that Monero wallets show.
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
	static constexpr uint64_t MONERO_MAINNET_PREFIX = 18;
	static constexpr uint64_t MONERO_MAINNET_SUBADDRESS_PREFIX = 42;
	static constexpr uint64_t MONERO_TESTNET_PREFIX = 53;
	static constexpr uint64_t MONERO_TESTNET_SUBADDRESS_PREFIX = 63;
	static constexpr uint64_t MONERO_STAGENET_PREFIX = 24;
	static constexpr uint64_t MONERO_STAGENET_SUBADDRESS_PREFIX = 36;

	// The longest text (this network's form); Monero's form is MONERO_ADDRESS_LENGTH.
	static constexpr size_t ADDRESS_LENGTH = 98;
	static constexpr size_t MONERO_ADDRESS_LENGTH = 95;
	static constexpr size_t PAYLOAD_SIZE = 71;

	Wallet();
	Wallet(const Wallet& b) = default;
	Wallet& operator=(const Wallet& b) = default;

	// Parses a NUL-terminated address text; false (network type invalid) for anything but a valid mainnet address.
	explicit Wallet(const char* address) : Wallet() { decode(address); }

	bool set_invalid();

	// Either text form of a mainnet address. A well-formed address of Monero's testnet or stagenet is refused too;
	// `network`, when given, then names its network (else it is set to invalid), so the caller can say why.
	bool decode(const char* address, NetworkType* network = nullptr);

	// A main address from two public keys; false (wallet unchanged) for a key that is not a point or a network
	// other than mainnet. A key with a torsion component only logs a warning.
	bool assign(const hash& spend_key, const hash& view_key, NetworkType type);

	// Writes the text in the form it was read in (assign gives this network's form) into a buffer of at least
	// ADDRESS_LENGTH characters, no terminator; returns its length.
	size_t encode(char* out) const;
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

// Appends the address text when it fits in the line; otherwise counts it as dropped.
inline Stream& operator<<(Stream& s, const Wallet& w)
{
	char buf[Wallet::ADDRESS_LENGTH];
	s.write(buf, w.encode(buf));
	return s;
}

} // namespace log

} // namespace quorix

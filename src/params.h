// The node's start-up settings: the command line (or a parameters file) read into option groups, the wallets
// derived from them and the ordered list of Monero daemons. Built once on the main thread before the node
// exists, then only read, by every thread, without a lock.
#pragma once

#include "util.h"
#include "wallet.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace quorix {

struct Params
{
	// One option: its name without the leading "--", then its values.
	using Group = std::vector<std::string>;
	using Groups = std::vector<Group>;

	enum class ProxyType : int
	{
		Invalid = -1,
		Auto = 0,
		Plain = 1,
		Tor = 2,
		I2P = 3,
	};

	static constexpr uint32_t DEFAULT_RPC_PORT = 27081;
	static constexpr uint32_t DEFAULT_ZMQ_PORT = 27083;
	static constexpr uint32_t DEFAULT_P2P_PORT = 27889;
	static constexpr uint32_t DEFAULT_P2P_PORT_MINI = 27888;
	static constexpr uint32_t DEFAULT_P2P_PORT_NANO = 37890;
	static constexpr uint32_t DEFAULT_STRATUM_PORT = 3333;
	static constexpr uint64_t DEFAULT_STRATUM_BAN_TIME = 600;
	static constexpr uint64_t MAX_STRATUM_BAN_TIME = (1ULL << 34) - 1;
	static constexpr int MAX_LOG_LEVEL = 6;
	static constexpr uint32_t MIN_PEERS = 10;
	static constexpr uint32_t MAX_PEERS = 450;
	static constexpr uint32_t MAX_MINING_THREADS = 64;
	static constexpr size_t MAX_MERGE_MINING_CHAINS = 10;

	struct Host
	{
		std::string m_address = "127.0.0.1";
		uint32_t m_rpcPort = DEFAULT_RPC_PORT;
		uint32_t m_zmqPort = DEFAULT_ZMQ_PORT;
		// User name, optionally ":" and password.
		std::string m_rpcLogin;
		// Handed to every daemon request; no option sets them.
		bool m_rpcSSL = false;
		std::string m_rpcSSL_Fingerprint;
		// Filled at construction: the address as given, the ports and, when it was resolved, the address used.
		std::string m_displayName;

		// m_displayName once built, else address ":RPC " port ":ZMQ " port.
		std::string display_name() const;

		// True, after the invalid-host error line, for an empty address, a zero port or equal ports.
		bool invalid() const;
	};

	struct MergeMiningHost
	{
		std::string m_host;
		std::string m_wallet;
		// Optional SPKI fingerprint; empty when not given.
		std::string m_fingerprint;
	};

	// Every field at its default; the host list and listen lists stay empty (tools and tests fill what they use).
	Params() = default;

	// Applies the groups in order and completes the settings. An unknown or unusable option, an onion or I2P
	// address that does not parse, or a daemon host that cannot be resolved throws std::runtime_error after
	// its message.
	explicit Params(const Groups& groups);

	Params(Params&&) = default;
	Params& operator=(Params&&) = default;
	Params(const Params&) = default;
	Params& operator=(const Params&) = default;

	// Applies one group; false for an unknown name or a missing, empty or unusable value.
	bool parse_option(const Group& group);

	// Consistency checks; logs the reason when it returns false.
	bool valid() const;

	// The arguments after the program name, grouped: "--name" (at least three characters) opens a group,
	// anything else is a value of the group opened last; arguments before the first option are dropped.
	static Groups group_command_line(int argc, const char* const* argv);

	// A parameters file: one option a line, "name value", "name = \"value\"", "#" comments.
	static void read_params_line(const std::string& line, Groups& groups);
	static Groups read_params_file(std::istream& in);

	// Both address families on one port: the listen list a server gets when none is given.
	static std::string default_listen_addresses(uint32_t port);

	// The help text; the example line names the program "quorix".
	static std::string usage_text();
	static void print_usage(FILE* out = stdout);

	std::vector<Host> m_hosts;
	std::vector<MergeMiningHost> m_mergeMiningHosts;

	// Proof of work: light mode keeps RandomX to its two caches (no 2 GiB dataset).
	bool m_lightMode = false;

	// The --wallet address as given (m_mainWallet; m_walletGiven tells a missing option from a text that did not
	// decode) and the --subaddress (m_subaddress, invalid when none or when it did not decode; m_subaddressGiven
	// tells the two apart). Either text form of Monero's mainnet is read.
	Wallet m_mainWallet;
	Wallet m_subaddress;
	bool m_walletGiven = false;
	bool m_subaddressGiven = false;
	std::string m_subaddressText;

	// The wallet this node mines to (the subaddress's spend key with the main wallet's view key, or the main
	// wallet) and the address text the user gave for it (the subaddress, else the wallet), written in payout lines
	// and the local API. Invalid, with 98 zero characters, until a valid --wallet is read.
	Wallet m_wallet;
	std::string m_walletText;

	std::string m_stratumAddresses;
	// Peer-to-peer network. An empty listen list makes a P2P server without sockets (tools and tests); the
	// option reader fills the side chain's default list.
	std::string m_p2pAddresses;
	std::string m_p2pPeerList;            // addpeers

	// Data directory: empty (working directory) or ending in a path separator.
	std::string m_dataDir;

	// Logging. m_logFilePath empty: the log file is "quorix.log" in the data directory.
	int m_logLevel = 3;
	bool m_noColor = false;
	std::string m_logFilePath;
	bool m_consoleLog = true;
	bool m_fileLog = true;

	// Side-chain choice: the built-in mini or nano chain, or a chain described by a configuration file.
	std::string m_sidechainConfig;

	// Data-API directory (empty: no data API) and its local/ files.
	std::string m_apiPath;
	bool m_localStats = false;

	uint64_t m_stratumBanTime = DEFAULT_STRATUM_BAN_TIME;

	// Block cache file (off with --no-cache).
	bool m_blockCache = true;
	bool m_disableRandomX = false;

	uint32_t m_maxOutgoingPeers = MIN_PEERS;
	uint32_t m_maxIncomingPeers = MAX_PEERS;
	uint32_t m_maxIncomingLocalhostPeers = MIN_PEERS;

	// Built-in miner threads; 0: no miner.
	uint32_t m_minerThreads = 0;

	bool m_mini = false;
	bool m_nano = false;

	bool m_autoDiff = true;

	// SOCKS5 proxy "IP:port" for outgoing connections, or empty.
	std::string m_socks5Proxy;
	ProxyType m_socks5ProxyType = ProxyType::Auto;

	bool m_dns = true;
	uint32_t m_p2pExternalPort = 0;       // 0: announce the port we listen on
	bool m_enableStratumHTTP = true;
	std::string m_adkf;
	bool m_fullValidation = false;

	// This node's onion-service address and public key, I2P address and destination hash; keys all zero when
	// not given.
	std::string m_onionAddress;
	hash m_onionPubkey;
	std::string m_i2pAddress;
	hash m_i2pPubkey;

	bool m_noClearnetP2P = false;
	bool m_stratumProxyProtocol = false;
	bool m_p2pProxyProtocol = false;

	// Read-only status page and metrics: "IP:port" list of the HTTP server, or empty (off).
	std::string m_httpApi;

	// Sets the data directory, always with a trailing separator when not empty.
	void set_data_dir(const std::string& dir) { m_dataDir = ensure_trailing_slash(dir); }

private:
	void finish();
	void resolve_hosts();
	void choose_data_dir();
};

// A number as the options read it: base 10, stops at the first non-digit, 0 without digits, the type's
// largest value on overflow.
uint64_t parse_option_number(const std::string& text, uint64_t max_value);
int32_t parse_option_int32(const std::string& text);

// A --socks5 value the servers can use: one numeric IP address (IPv6 optionally in brackets) and a port 1..65535.
bool socks5_proxy_address_valid(const std::string& text);

// The refusal of an address of Monero's testnet or stagenet ("<what><text> is a Monero testnet address: ..."), which is
// well formed but of no use to a mainnet node; empty for any other text.
std::string wrong_network_refusal(const char* what, const std::string& text);

} // namespace quorix

// The node's parsed options. Filled by the command-line reader; every component reads its own settings here.
#pragma once

#include "util.h"
#include "wallet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorix {

struct Params
{
	enum class ProxyType : int
	{
		Auto = 0,
		Plain = 1,
		Tor = 2,
		I2P = 3,
	};

	struct Host
	{
		std::string m_address;
		uint32_t m_rpcPort = 18081;
		uint32_t m_zmqPort = 18083;
		std::string m_rpcLogin;
		bool m_rpcSSL = false;
		std::string m_rpcSSL_Fingerprint;

		// address ":RPC " port ":ZMQ " port
		std::string display_name() const;
	};

	// Mining wallet and its address text as configured (written in payout lines).
	Wallet m_wallet;
	std::string m_walletText;

	// Subaddress the node mines to (invalid when none) and the node's onion-service public key and I2P destination
	// hash (all zero when not given); shares announce them in their aux data.
	Wallet m_subaddress;
	hash m_onionPubkey;
	hash m_i2pPubkey;

	// Side-chain choice: the built-in mini or nano chain, or a chain described by a configuration file.
	bool m_mini = false;
	bool m_nano = false;
	std::string m_sidechainConfig;

	// Block cache file (off with --no-cache).
	bool m_blockCache = true;

	// Data directory: empty or ending in a path separator.
	std::string m_dataDir;

	// Logging
	int m_logLevel = 3;
	bool m_noColor = false;
	bool m_dns = true;
	std::string m_logFilePath;
	bool m_consoleLog = true;
	bool m_fileLog = true;

	std::vector<Host> m_hosts;

	// Proof of work: light mode keeps RandomX to its two caches (no 2 GiB dataset).
	bool m_lightMode = false;

	// Merge-mined chains (--merge-mine host wallet [fingerprint]), and the setting that makes the node look for
	// their solutions in peers' shares (on when not empty).
	struct MergeMiningHost
	{
		std::string m_host;
		std::string m_wallet;
		std::string m_fingerprint;
	};
	std::vector<MergeMiningHost> m_mergeMiningHosts;
	std::string m_adkf;

	// Peer-to-peer network. An empty listen list makes a P2P server without sockets (tools and tests); the
	// command-line reader fills the side chain's default list.
	std::string m_p2pAddresses;
	std::string m_p2pPeerList;            // addpeers
	uint32_t m_p2pExternalPort = 0;       // 0: announce the port we listen on
	bool m_p2pProxyProtocol = false;
	uint32_t m_maxOutgoingPeers = 10;
	uint32_t m_maxIncomingPeers = 450;
	uint32_t m_maxIncomingLocalhostPeers = 10;
	bool m_noClearnetP2P = false;

	// SOCKS5 proxy for outgoing peer connections ("IP:port", empty: none).
	std::string m_socks5Proxy;
	ProxyType m_socks5ProxyType = ProxyType::Auto;

	// Sets the data directory, always with a trailing separator when not empty.
	void set_data_dir(const std::string& dir) { m_dataDir = ensure_trailing_slash(dir); }
};

} // namespace quorix

/*
 * Turns option groups (a name followed by its values), read from the command line or a parameters
 * file, into the settings a node runs with. The constructor applies the groups in order through
 * parse_option() and then calls finish(), which derives what depends on several options: hosts,
 * listen addresses, mining wallet, data directory and proxy type. Unknown options, missing values,
 * bad onion or I2P addresses and unresolvable hosts throw at once. Softer problems, such as a
 * wallet that does not decode, are logged and remembered, so the caller has to ask valid() before
 * using the object.
 */
#include "params.h"

#include "log.h"
#include "net_address.h"
#include "onion_address.h"

#include <uv.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace quorix {

static constexpr char log_category_prefix[] = "Params ";

// Reading stops at the first character that is not a digit and no error is reported: "12x" gives
// 12 and "abc" gives 0. Callers for which 0 is not acceptable have to raise it themselves, as
// clamp_port() does.
uint64_t parse_option_number(const std::string& text, uint64_t max_value)
{
	// strtoul's reading: leading blanks and a sign are accepted; a negative number wraps to a huge one, so it
	// ends at the largest value like any other overflow.
	const char* p = text.c_str();
	while (isspace(static_cast<unsigned char>(*p))) ++p;
	bool negative = false;
	if ((*p == '+') || (*p == '-')) {
		negative = (*p == '-');
		++p;
	}
	uint64_t value = 0;
	bool overflow = false;
	for (; (*p >= '0') && (*p <= '9'); ++p) {
		const uint64_t digit = static_cast<uint64_t>(*p - '0');
		// Tests before multiplying, so the sum can't pass max_value or wrap. With a limit of 65535
		// and value 6553, digit 5 gives (65535 - 5) / 10 = 6553 and is accepted, while digit 6
		// gives 6552 and overflows. The subtraction needs max_value to be at least 9.
		if (value > (max_value - digit) / 10) {
			overflow = true;
		}
		else {
			value = value * 10 + digit;
		}
	}
	// The flag decides the result whatever later digits did to value. "-5" ends at max_value,
	// while "-0" is still 0.
	if (overflow || (negative && value)) {
		return max_value;
	}
	return value;
}

// Signed counterpart of parse_option_number(): a minus sign is honoured, and results out of range
// stop at the nearest int32_t limit. Text without digits gives 0.
int32_t parse_option_int32(const std::string& text)
{
	const char* p = text.c_str();
	while (isspace(static_cast<unsigned char>(*p))) ++p;
	bool negative = false;
	if ((*p == '+') || (*p == '-')) {
		negative = (*p == '-');
		++p;
	}
	int64_t value = 0;
	for (; (*p >= '0') && (*p <= '9'); ++p) {
		value = value * 10 + (*p - '0');
		// The cap is 2147483648, one above INT32_MAX, because that is the magnitude of INT32_MIN.
		// Applying it after each digit also keeps value * 10 far inside int64_t, however long the
		// text is.
		if (value > static_cast<int64_t>(INT32_MAX) + 1) {
			value = static_cast<int64_t>(INT32_MAX) + 1;
		}
	}
	if (negative) {
		return static_cast<int32_t>(-value);
	}
	// A positive number that hit the cap is one too large for the type, so it is brought down to
	// 2147483647 here.
	return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

bool socks5_proxy_address_valid(const std::string& text)
{
	// One IP address (an IPv6 one may stand in brackets) and a port 1..65535: the servers connect to it as it stands.
	const size_t colon = text.rfind(':');
	// The last colon separates the port, which lets an IPv6 address keep its own colons. Allowing
	// at most five characters after it bounds the number at 99999, so the uint32_t below can't
	// overflow.
	if ((colon == std::string::npos) || (colon + 1 >= text.size()) || (text.size() - colon - 1 > 5)) {
		return false;
	}
	uint32_t port = 0;
	for (size_t i = colon + 1; i < text.size(); ++i) {
		if ((text[i] < '0') || (text[i] > '9')) {
			return false;
		}
		port = port * 10 + static_cast<uint32_t>(text[i] - '0');
	}
	if ((port < 1) || (port > 65535)) {
		return false;
	}
	std::string ip = text.substr(0, colon);
	// With the port cut off, a remaining colon means IPv6. "[::1]:9050" leaves "[::1]", which
	// loses its brackets and is parsed as "::1". Brackets around an IPv4 address stay in place,
	// and inet_pton refuses them.
	const bool is_v6 = (ip.find(':') != std::string::npos);
	if (is_v6 && !ip.empty() && (ip.front() == '[')) ip.erase(0, 1);
	if (is_v6 && !ip.empty() && (ip.back() == ']')) ip.pop_back();
	uint8_t buf[16];
	// inet_pton does no name lookup, so a host name fails here, and so does the empty address of
	// ":9050".
	return inet_pton(is_v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) == 1;
}

// resolve_hosts() fills m_displayName; the composed text serves hosts that have not gone through
// it yet.
std::string Params::Host::display_name() const
{
	if (!m_displayName.empty()) {
		return m_displayName;
	}
	return m_address + ":RPC " + std::to_string(m_rpcPort) + ":ZMQ " + std::to_string(m_zmqPort);
}

// Both ports must be set and must differ, since RPC and ZMQ are separate services on the node. A
// true result also writes a log line, so calling this repeatedly for one host repeats the message.
bool Params::Host::invalid() const
{
	if (m_address.empty() || (m_rpcPort == 0) || (m_zmqPort == 0) || (m_rpcPort == m_zmqPort)) {
		LOGERR(1, "Invalid host " << m_address << ':' << m_rpcPort << ":ZMQ:" << m_zmqPort << ". Try \"quorix --help\".");
		return true;
	}
	return false;
}

Params::Params(const Groups& groups)
{
	// Groups are applied in the order given, so for an option holding a single value the last
	// occurrence wins. Groups without a name are passed over, not refused.
	for (const Group& group : groups) {
		if (group.empty() || group[0].empty()) {
			continue;
		}
		if (!parse_option(group)) {
			// The caller adds where to look next; the whole help would scroll this line away.
			fprintf(stderr, "Unknown or invalid command line parameter \"--%s\"\n", group[0].c_str());
			throw std::runtime_error("invalid command line parameter");
		}
	}
	// Has to wait until the last group is in: the default p2p port, for example, depends on --mini
	// wherever that stood among the options.
	finish();
}

namespace {

// The value an option needs: present and not empty.
const std::string* value_of(const Params::Group& group, size_t i = 1)
{
	// Index 0 is the option's name, so values start at 1. An empty value counts as missing, which
	// makes --wallet "" refused just like a bare --wallet. The pointer refers into the group and
	// is good only as long as the group is.
	return ((group.size() > i) && !group[i].empty()) ? &group[i] : nullptr;
}

// Decodes a wallet text of an option; a failure is logged (and refused later by valid()). An address of Monero's
// testnet or stagenet is well formed but of no use here: the message names its network.
void decode_wallet_option(const char* what, const std::string& text, Wallet& wallet)
{
	if (wallet.decode(text.c_str())) {
		return;
	}
	// Asks a second time with the network reported. An empty answer means the text is not a
	// testnet or stagenet address, and the general message is used. The text is appended directly
	// to what, so what has to bring its own trailing blank.
	const std::string refusal = wrong_network_refusal(what, text);
	if (!refusal.empty()) {
		LOGERR(1, refusal);
	}
	else {
		LOGERR(1, what << text << " failed to decode");
	}
}

uint32_t clamp_port(const std::string& text)
{
	// Zero, or text without digits, becomes port 1, and "70000" becomes 65535, so the result lies
	// in 1..65535 and is never the 0 that Host::invalid() rejects.
	return static_cast<uint32_t>(std::max<uint64_t>(parse_option_number(text, 65535), 1));
}

uint32_t clamp_peers(const std::string& text)
{
	// Out of range input is moved to a limit, not refused: "-1" reads as UINT32_MAX and ends at
	// MAX_PEERS, "0" ends at MIN_PEERS.
	const uint32_t n = static_cast<uint32_t>(parse_option_number(text, UINT32_MAX));
	return std::max(std::min(n, Params::MAX_PEERS), Params::MIN_PEERS);
}

} // namespace

// Applies one group. False means an unknown name or a missing or unusable value, and the
// constructor turns it into an exception. True does not mean the value is good: addresses are
// stored as given and judged in finish() or valid(). Values beyond those an option reads are
// ignored.
bool Params::parse_option(const Group& group)
{
	if (group.empty()) {
		return false;
	}
	const std::string& name = group[0];
	const std::string* value = value_of(group);

	// --rpc-port, --zmq-port and --rpc-login change the last host; before any --host that is the default one.
	auto last_host = [this]() -> Host& {
		if (m_hosts.empty()) {
			m_hosts.emplace_back();
		}
		return m_hosts.back();
	};

	if (name == "wallet") {
		if (!value) return false;
		// Set before decoding, so valid() can tell a missing --wallet from one whose address is
		// bad.
		m_walletGiven = true;
		decode_wallet_option("Wallet ", *value, m_mainWallet);
		return true;
	}
	if (name == "subaddress") {
		if (!value) return false;
		m_subaddressGiven = true;
		// Keeps the text as typed, because a subaddress that failed to decode can't be encoded
		// again for the message in valid().
		m_subaddressText = *value;
		decode_wallet_option("Subaddress ", *value, m_subaddress);
		return true;
	}
	if (name == "host") {
		if (!value) return false;
		if (m_hosts.empty()) {
			m_hosts.emplace_back();
			m_hosts.back().m_address = *value;
		}
		else {
			// A host inherits the ports of the one before it, not its login.
			Host h;
			h.m_address = *value;
			// With "--host A --rpc-port 1001 --host B", B starts at 1001 too, until an --rpc-port
			// of its own follows.
			h.m_rpcPort = m_hosts.back().m_rpcPort;
			h.m_zmqPort = m_hosts.back().m_zmqPort;
			m_hosts.push_back(h);
		}
		return true;
	}
	if (name == "rpc-port") {
		if (!value) return false;
		last_host().m_rpcPort = clamp_port(*value);
		return true;
	}
	if (name == "zmq-port") {
		if (!value) return false;
		last_host().m_zmqPort = clamp_port(*value);
		return true;
	}
	if (name == "rpc-login") {
		if (!value) return false;
		last_host().m_rpcLogin = *value;
		return true;
	}

	// Options whose text is stored unchanged. The member pointer says which field to write, so a
	// further option of this kind needs just a row in the table.
	struct TextOption { const char* name; std::string Params::* field; };
	static const TextOption text_options[] = {
		{ "stratum", &Params::m_stratumAddresses },
		{ "p2p", &Params::m_p2pAddresses },
		{ "addpeers", &Params::m_p2pPeerList },
		{ "data-dir", &Params::m_dataDir },
		{ "log-file", &Params::m_logFilePath },
		{ "sidechain-config", &Params::m_sidechainConfig },
		{ "data-api", &Params::m_apiPath },
		{ "socks5", &Params::m_socks5Proxy },
		{ "adkf", &Params::m_adkf },
		{ "onion-address", &Params::m_onionAddress },
		{ "i2p-address", &Params::m_i2pAddress },
		// Status page and metrics.
		{ "http-api", &Params::m_httpApi },
	};
	for (const TextOption& o : text_options) {
		if (name == o.name) {
			if (!value) return false;
			this->*o.field = *value;
			return true;
		}
	}

	// Options without a value. The third column is what the option's presence writes: the "no-"
	// switches for features that default to on write false, while those with a field of their own,
	// such as m_noClearnetP2P, write true.
	struct FlagOption { const char* name; bool Params::* field; bool value; };
	static const FlagOption flag_options[] = {
		{ "light-mode", &Params::m_lightMode, true },
		{ "no-console-log", &Params::m_consoleLog, false },
		{ "no-log-file", &Params::m_fileLog, false },
		{ "local-api", &Params::m_localStats, true },
		{ "stratum-api", &Params::m_localStats, true },
		{ "no-cache", &Params::m_blockCache, false },
		{ "no-randomx", &Params::m_disableRandomX, true },
		{ "mini", &Params::m_mini, true },
		{ "nano", &Params::m_nano, true },
		{ "no-autodiff", &Params::m_autoDiff, false },
		{ "no-stratum-http", &Params::m_enableStratumHTTP, false },
		{ "full-validation", &Params::m_fullValidation, true },
		{ "no-clearnet-p2p", &Params::m_noClearnetP2P, true },
		{ "stratum-proxy-protocol", &Params::m_stratumProxyProtocol, true },
		{ "p2p-proxy-protocol", &Params::m_p2pProxyProtocol, true },
	};
	for (const FlagOption& o : flag_options) {
		if (name == o.name) {
			this->*o.field = o.value;
			return true;
		}
	}

	if (name == "disable-log") {
		m_consoleLog = false;
		m_fileLog = false;
		return true;
	}
	if (name == "no-color") {
		m_noColor = true;
		log::CONSOLE_COLORS.store(false);
		return true;
	}
	if (name == "no-dns") {
		// resolve_hosts() reads m_dns once the options are in, so this works for hosts named
		// earlier on the line too. A host name is then refused unless a proxy is set.
		m_dns = false;
		disable_resolve_host.store(true);
		return true;
	}
	if (name == "stratum-ban-time") {
		if (!value) return false;
		// Read at full width here; finish() brings it into range, so the warning about the
		// adjustment can be logged there.
		m_stratumBanTime = parse_option_number(*value, UINT64_MAX);
		return true;
	}
	if (name == "loglevel") {
		if (!value) return false;
		// Negative levels and text without digits end at 0, large ones at MAX_LOG_LEVEL.
		m_logLevel = std::max(std::min(parse_option_int32(*value), MAX_LOG_LEVEL), 0);
		// At once, so it governs the later lines of the option reader.
		log::GLOBAL_LOG_LEVEL.store(m_logLevel);
		return true;
	}
	if ((name == "out-peers") || (name == "outpeers")) {
		if (!value) return false;
		m_maxOutgoingPeers = clamp_peers(*value);
		return true;
	}
	if ((name == "in-peers") || (name == "inpeers")) {
		if (!value) return false;
		m_maxIncomingPeers = clamp_peers(*value);
		return true;
	}
	if ((name == "in-peers-localhost") || (name == "inpeers-localhost")) {
		if (!value) return false;
		m_maxIncomingLocalhostPeers = clamp_peers(*value);
		return true;
	}
	if (name == "start-mining") {
		if (!value) return false;
		// "0" or text without digits still starts one thread, and larger numbers stop at
		// MAX_MINING_THREADS.
		const uint64_t n = parse_option_number(*value, MAX_MINING_THREADS);
		m_minerThreads = static_cast<uint32_t>(std::max<uint64_t>(n, 1));
		return true;
	}
	if (name == "p2p-external-port") {
		if (!value) return false;
		m_p2pExternalPort = clamp_port(*value);
		return true;
	}
	if (name == "socks5-proxy-type") {
		if (!value) return false;
		std::string t = *value;
		// The type is matched without regard to case. The lambda takes unsigned char because
		// tolower is undefined for negative char values other than EOF.
		std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
		if (t == "auto") m_socks5ProxyType = ProxyType::Auto;
		else if (t == "plain") m_socks5ProxyType = ProxyType::Plain;
		else if (t == "tor") m_socks5ProxyType = ProxyType::Tor;
		else if (t == "i2p") m_socks5ProxyType = ProxyType::I2P;
		else {
			m_socks5ProxyType = ProxyType::Invalid;
			return false;
		}
		return true;
	}
	if (name == "merge-mine") {
		// The values are positional: host, wallet, then an optional fingerprint that is left empty
		// when absent. Each use of the option adds a chain; valid() checks their number.
		const std::string* host = value_of(group, 1);
		const std::string* wallet = value_of(group, 2);
		if (!host || !wallet) return false;
		const std::string* fingerprint = value_of(group, 3);
		m_mergeMiningHosts.push_back(MergeMiningHost{ *host, *wallet, fingerprint ? *fingerprint : std::string() });
		return true;
	}

	// --help, --version, --test and --params-file are answered before the options are read; here, as in a
	// parameters file, they are unknown like any other name.
	return false;
}

// Completes the settings from the options. The order matters: the host list is cleaned before it
// is resolved, because a lookup that fails throws, and an unusable entry should not stop the start
// that way.
void Params::finish()
{
	if (!m_onionAddress.empty()) {
		m_onionPubkey = parse_onion_address(m_onionAddress);
		if (m_onionPubkey.empty()) {
			LOGERR(1, "Failed to parse \"" << m_onionAddress << '"');
			throw std::runtime_error("invalid onion address");
		}
	}
	if (!m_i2pAddress.empty()) {
		m_i2pPubkey = decode_i2p_address(m_i2pAddress);
		if (m_i2pPubkey.empty()) {
			LOGERR(1, "Failed to parse \"" << m_i2pAddress << '"');
			throw std::runtime_error("invalid I2P address");
		}
	}

	// A bad host costs a log line, not the start. If none survives, a default host takes its
	// place, so m_hosts is not empty afterwards.
	m_hosts.erase(std::remove_if(m_hosts.begin(), m_hosts.end(), [](const Host& h) { return h.invalid(); }), m_hosts.end());
	if (m_hosts.empty()) {
		m_hosts.emplace_back();
	}

	// mini wins when both are set; valid() refuses the combination afterwards.
	const uint32_t p2p_port = m_mini ? DEFAULT_P2P_PORT_MINI : (m_nano ? DEFAULT_P2P_PORT_NANO : DEFAULT_P2P_PORT);
	// Overwrites a given --p2p instead of yielding to it, so the server can't be left listening on
	// an outside interface.
	if (m_noClearnetP2P) {
		m_p2pAddresses = "127.0.0.1:" + std::to_string(p2p_port);
	}
	else if (m_p2pAddresses.empty()) {
		m_p2pAddresses = default_listen_addresses(p2p_port);
	}

	if (m_stratumAddresses.empty()) {
		m_stratumAddresses = default_listen_addresses(DEFAULT_STRATUM_PORT);
	}

	if (m_stratumBanTime == 0) {
		LOGWARN(1, "Value for --stratum-ban-time is too low, adjusting to 1");
		m_stratumBanTime = 1;
	}
	else if (m_stratumBanTime > MAX_STRATUM_BAN_TIME) {
		LOGWARN(1, "Value for --stratum-ban-time is too high, adjusting to " << MAX_STRATUM_BAN_TIME);
		m_stratumBanTime = MAX_STRATUM_BAN_TIME;
	}

	if (m_mainWallet.valid()) {
		if (m_subaddress.valid()) {
			Wallet w;
			// The mining wallet joins the subaddress's spend key with the main wallet's view key.
			// For a real subaddress this pair encodes as neither of the two addresses, so
			// m_walletText keeps the subaddress itself for display.
			if (w.assign(m_subaddress.spend_public_key(), m_mainWallet.view_public_key(), m_mainWallet.type())) {
				m_wallet = w;
				m_walletText = m_subaddress.encode();
			}
			else {
				LOGERR(1, "Failed to configure the mining wallet, falling back to " << m_mainWallet);
				m_wallet = m_mainWallet;
				m_walletText = m_mainWallet.encode();
			}
		}
		else {
			// Also reached when --subaddress was given but did not decode. The fallback does not
			// go unnoticed: valid() refuses that case through m_subaddressGiven.
			m_wallet = m_mainWallet;
			m_walletText = m_mainWallet.encode();
		}
	}
	else {
		m_wallet.set_invalid();
		// Zeros keep the text at the length of an address. valid() refuses the settings anyway,
		// since the main wallet is not valid.
		m_walletText.assign(Wallet::ADDRESS_LENGTH, '0');
	}

	resolve_hosts();
	choose_data_dir();

	// Guesses the type from the port, unless one was given. A proxy at port 9050 becomes Tor, one
	// at 4447 I2P, one at 1080 Plain. Without a colon the port stays 0 and the type becomes
	// Invalid, which valid() reports.
	if (!m_socks5Proxy.empty() && (m_socks5ProxyType == ProxyType::Auto)) {
		const size_t colon = m_socks5Proxy.rfind(':');
		uint64_t port = 0;
		if ((colon != std::string::npos) && (colon + 1 < m_socks5Proxy.length())) {
			// The limit is UINT64_MAX and not 65535 so that a port like 70000 stays recognisably
			// out of range instead of being lowered to a valid one.
			port = parse_option_number(m_socks5Proxy.substr(colon + 1), UINT64_MAX);
		}
		if ((port == 0) || (port > 65535)) {
			m_socks5ProxyType = ProxyType::Invalid;
		}
		else if (port == 4447) {
			m_socks5ProxyType = ProxyType::I2P;
		}
		else if (port == 9050) {
			m_socks5ProxyType = ProxyType::Tor;
		}
		else {
			m_socks5ProxyType = ProxyType::Plain;
		}
	}
}

// Replaces each host name by its IP address, when no proxy does that later, and builds the name
// shown for the host. One failing host throws, even if others would resolve.
void Params::resolve_hosts()
{
	static constexpr size_t MAX_DISPLAY_NAME = 1023;

	for (Host& h : m_hosts) {
		const std::string given = h.m_address;
		if (m_socks5Proxy.empty()) {
			if (m_dns) {
				bool is_v6 = false;
				if (!resolve_host(h.m_address, is_v6)) {
					LOGERR(1, "resolve_host failed for " << given);
					throw std::runtime_error("resolve_host failed");
				}
			}
			else if (given.find_first_not_of("0123456789.:") != std::string::npos) {
				LOGERR(1, "Can't resolve hostname " << given << " with DNS disabled");
				throw std::runtime_error("hostname with DNS disabled");
			}
		}
		// With a proxy the address stays as given: the proxy resolves it.

		std::string name = given + (h.m_rpcSSL ? ":RPC-SSL " : ":RPC ") + std::to_string(h.m_rpcPort) + ":ZMQ " + std::to_string(h.m_zmqPort);
		if (h.m_address != given) {
			name += " (" + h.m_address + ')';
		}
		if (name.length() > MAX_DISPLAY_NAME) {
			name.resize(MAX_DISPLAY_NAME);
		}
		h.m_displayName = std::move(name);
	}
}

// Picks the folder in this order: --data-dir, the working directory, the home directory. An empty
// m_dataDir stands for the working directory, and it is also what remains if the home directory
// can't be found. Just the path is composed here; no folder is created.
void Params::choose_data_dir()
{
	if (!m_dataDir.empty()) {
		m_dataDir = ensure_trailing_slash(m_dataDir);
		return;
	}

	// The working directory when we may write there, else a folder in the user's home directory.
	static constexpr char TEST_FILE[] = "quorix.tmp";
	// Tries a real write, since opening a file does not prove that data can be stored. The byte is
	// buffered, so a full disk may show up only when fclose flushes it; hence both results count.
	// The test file is removed either way.
	if (FILE* f = fopen(TEST_FILE, "wb")) {
		const bool written = (fputc(' ', f) != EOF);
		const bool closed = (fclose(f) == 0);
		remove(TEST_FILE);
		if (written && closed) {
			return;
		}
	}

	char buf[1024];
	size_t size = sizeof(buf);
	// On success size holds the length without the terminating zero, which is what assign() needs.
	// A path too long for the buffer makes the call fail.
	if (uv_os_homedir(buf, &size) == 0) {
		m_dataDir.assign(buf, size);
		if (m_dataDir.empty() || (m_dataDir.back() != '/')) {
			m_dataDir += '/';
		}
		m_dataDir += ".quorix/";
		// Each sidechain gets its own folder, so their files don't mix. Testing mini first matches
		// the port choice in finish().
		if (m_mini) {
			m_dataDir += "mini/";
		}
		else if (m_nano) {
			m_dataDir += "nano/";
		}
	}
}

// Judges the finished settings and stops at the first problem, which it logs. It changes nothing,
// so what it sees is what finish() left, including an Invalid proxy type.
bool Params::valid() const
{
	if (!m_walletGiven) {
		LOGERR(1, "--wallet is missing. Try \"quorix --help\".");
		return false;
	}
	if (!m_mainWallet.valid() || !m_wallet.valid()) {
		LOGERR(1, "Invalid wallet address. Try \"quorix --help\".");
		return false;
	}
	// The view key of the mining wallet is taken from this address, and a subaddress does not
	// carry the wallet's main view key.
	if (m_mainWallet.is_subaddress()) {
		LOGERR(1, "Wallet address must be a main address (starting with 4...). Try \"quorix --help\".");
		return false;
	}
	if (m_subaddress.valid()) {
		// Decoding accepts main addresses as well, so a main address given to --subaddress gets
		// this far and is stopped here.
		if (!m_subaddress.is_subaddress()) {
			LOGERR(1, "Subaddress must start with 8... Try \"quorix --help\".");
			return false;
		}
		if (m_subaddress.type() != m_mainWallet.type()) {
			LOGERR(1, "Subaddress must belong to the same network type as the main wallet address. Try \"quorix --help\".");
			return false;
		}
		if (!m_mainWallet.torsion_check()) {
			LOGERR(1, m_mainWallet << " didn't pass the torsion check. It will be incompatible with FCMP++.");
			return false;
		}
	}
	else {
		if (!m_mainWallet.torsion_check()) {
			LOGERR(1, m_mainWallet << " didn't pass the torsion check. It will be incompatible with FCMP++.");
			return false;
		}
		// finish() has already fallen back to the main wallet in this case. Refusing here keeps a
		// mistyped subaddress from quietly sending rewards to the other address.
		if (m_subaddressGiven) {
			// It did not decode: name it as it was given.
			if (!m_subaddress.torsion_check()) {
				LOGERR(1, m_subaddressText << " didn't pass the torsion check. It will be incompatible with FCMP++.");
			}
			else {
				LOGERR(1, m_subaddressText << " is invalid");
			}
			return false;
		}
	}
	if (m_mergeMiningHosts.size() > MAX_MERGE_MINING_CHAINS) {
		LOGERR(1, "Too many merge mining blockchains.");
		return false;
	}
	if (m_mini && m_nano) {
		LOGERR(1, "You can't have both --mini and --nano in the command line");
		return false;
	}
	// Comes from the port guess in finish(). An unknown name given to --socks5-proxy-type never
	// gets here, because it makes the constructor throw.
	if (m_socks5ProxyType == ProxyType::Invalid) {
		LOGERR(1, "Invalid SOCKS5 proxy type. Check the --socks5 and --socks5-proxy-type parameters.");
		return false;
	}
	// A type given outright skips the port's guess above, not this: the servers connect to the proxy as it stands (a
	// host name stopped the process, an address without a port left every proxied connection failing).
	if (!m_socks5Proxy.empty() && !socks5_proxy_address_valid(m_socks5Proxy)) {
		LOGERR(1, "Invalid SOCKS5 proxy address " << m_socks5Proxy << ": give one IP:port, for example 127.0.0.1:9050 or [::1]:9050");
		return false;
	}
	return true;
}

// Splits the arguments into groups, skipping the program name: "--host A --mini" gives {host, A}
// and {mini}. Values ahead of the first option are dropped.
Params::Groups Params::group_command_line(int argc, const char* const* argv)
{
	Groups groups;
	for (int i = 1; i < argc; ++i) {
		const char* arg = argv[i];
		// An option needs two dashes and at least one more character. A lone "--" or a single dash
		// is a value, so "--loglevel -1" passes "-1" on as a number.
		if ((strlen(arg) >= 3) && (arg[0] == '-') && (arg[1] == '-')) {
			groups.push_back(Group{ std::string(arg + 2) });
		}
		else if (!groups.empty()) {
			groups.back().emplace_back(arg);
		}
	}
	return groups;
}

// Reads one line into at most one group, in the shape group_command_line() produces. For "loglevel
// = 3 # quiet" the first blank ends the name, "=" and the next blank are skipped, "3" becomes the
// value, and "#" ends the line, giving {loglevel, 3}. The state starts afresh with each call, so a
// value can't continue on the next line.
void Params::read_params_line(const std::string& line, Groups& groups)
{
	enum class State { BeforeName, Name, BetweenValues, Unquoted, Quoted };

	auto is_letter = [](char c) { return ((c >= 'A') && (c <= 'Z')) || ((c >= 'a') && (c <= 'z')); };
	auto is_digit = [](char c) { return (c >= '0') && (c <= '9'); };

	State state = State::BeforeName;
	for (size_t i = 0, n = line.length(); i < n; ++i) {
		const char c = line[i];
		switch (state) {
		case State::BeforeName:
			// Anything before the first letter is skipped, so "--mini" and "mini" read the same in
			// a file.
			if (is_letter(c)) {
				groups.push_back(Group{ std::string(1, c) });
				state = State::Name;
			}
			else if (c == '#') {
				return;
			}
			break;

		case State::Name:
			if (is_letter(c) || is_digit(c) || (c == '-')) {
				groups.back()[0] += c;
			}
			else if (c == '#') {
				return;
			}
			else {
				state = State::BetweenValues;
			}
			break;

		case State::BetweenValues:
			if ((c == ' ') || (c == '\t') || (c == '=')) {
				break;
			}
			if (c == '#') {
				return;
			}
			if (c == '"') {
				// The empty value is added at the opening quote, so "" still counts as a value and
				// keeps later ones in their positions. value_of() then treats it as missing.
				groups.back().emplace_back();
				state = State::Quoted;
			}
			else {
				groups.back().emplace_back(1, c);
				state = State::Unquoted;
			}
			break;

		case State::Unquoted:
			// An equals sign or a tab is part of the value once it has begun; a blank ends it and
			// "#" cuts off the rest. Values containing a blank or "#" need quotes.
			if (c == ' ') {
				state = State::BetweenValues;
			}
			else if (c == '#') {
				return;
			}
			else {
				groups.back().back() += c;
			}
			break;

		case State::Quoted:
			if (c == '\\') {
				// A backslash at the very end of the line is dropped.
				if (i + 1 < n) {
					groups.back().back() += line[++i];
				}
			}
			else if (c == '"') {
				// More values may follow after the closing quote, as --merge-mine needs. If the
				// quote is never closed, the value is the rest of the line.
				state = State::BetweenValues;
			}
			else {
				groups.back().back() += c;
			}
			break;
		}
	}
}

Params::Groups Params::read_params_file(std::istream& in)
{
	Groups groups;
	for (std::string line; std::getline(in, line);) {
		// A file written on Windows keeps its carriage returns otherwise, inside the last value.
		if (!line.empty() && (line.back() == '\r')) {
			line.pop_back();
		}
		read_params_line(line, groups);
	}
	return groups;
}

std::string Params::default_listen_addresses(uint32_t port)
{
	return "[::]:" + std::to_string(port) + ",0.0.0.0:" + std::to_string(port);
}

// Builds the help from the same constants and default values the options use, so the numbers shown
// follow a change to them. A row with an empty option continues the help of the row above.
std::string Params::usage_text()
{
	struct Line { const char* option; std::string help; };
	const std::string p = std::to_string(DEFAULT_P2P_PORT);
	const std::string peers = " (any value between " + std::to_string(MIN_PEERS) + " and " + std::to_string(MAX_PEERS) + ")";
	// The values a node starts with when the option is not given.
	const Params defaults;
	const Line lines[] = {
		{ "--wallet", "Main wallet address (the one that starts with 4...). To mine to a subaddress of this wallet, use it together with --subaddress" },
		{ "--subaddress", "Subaddress to mine to. It must belong to the same wallet that was specified with --wallet parameter" },
		{ "--host", "IP address of your Monero node, default is 127.0.0.1. May be repeated, each --host followed by its own --rpc-port, --zmq-port and --rpc-login: the next host is used when the current one fails" },
		{ "--rpc-port", "monerod RPC API port number, default is " + std::to_string(DEFAULT_RPC_PORT) },
		{ "--zmq-port", "monerod ZMQ pub port number, default is " + std::to_string(DEFAULT_ZMQ_PORT) + " (same port as in monerod's \"--zmq-pub\" command line parameter)" },
		{ "--stratum", "Comma-separated list of IP:port for stratum server to listen on, default is " + default_listen_addresses(DEFAULT_STRATUM_PORT) },
		{ "--p2p", "Comma-separated list of IP:port for p2p server to listen on, default is " + default_listen_addresses(DEFAULT_P2P_PORT) +
			" (port " + std::to_string(DEFAULT_P2P_PORT_MINI) + " with --mini, " + std::to_string(DEFAULT_P2P_PORT_NANO) + " with --nano)" },
		{ "--addpeers", "Comma-separated list of IP:port of other quorix nodes to connect to. Nodes on this machine (127.0.0.1, ::1) are connected to directly, also with --socks5" },
		{ "--stratum-ban-time N", "Number of seconds to ban misbehaving stratum client, default is " + std::to_string(DEFAULT_STRATUM_BAN_TIME) },
		{ "--light-mode", "Don't allocate RandomX dataset, saves 2GB of RAM" },
		{ "--loglevel", "Verbosity of the log, integer number between 0 and " + std::to_string(MAX_LOG_LEVEL) + ", default is " + std::to_string(defaults.m_logLevel) },
		{ "--data-dir", "Path to store general quorix files (log, cache, peer data, etc.), default is current directory, or ~/.quorix/ "
			"(~/.quorix/mini/, ~/.quorix/nano/) when quorix can't write there" },
		{ "--log-file", "Path to the log file, default is \"quorix.log\" in the --data-dir directory" },
		{ "--no-console-log", "Disable logging to the console" },
		{ "--no-log-file", "Disable logging to the file" },
		{ "--disable-log", "Equivalent to --no-console-log --no-log-file, disables logging entirely and saves ~8 MB of memory" },
		{ "--sidechain-config", "Name of the quorix sidechain parameters file (only use it if you run your own sidechain)" },
		{ "--data-api", "Path to the quorix JSON data (use it in tandem with an external web-server). Not affected by --data-dir setting!" },
		{ "--local-api", "Enable /local/ path in api path for Stratum Server and built-in miner statistics" },
		{ "--stratum-api", "An alias for --local-api" },
		{ "--no-cache", "Disable quorix.cache" },
		{ "--no-color", "Disable colors in console output" },
		{ "--no-randomx", "Disable internal RandomX hasher: quorix will use RPC calls to monerod to check PoW hashes" },
		{ "--out-peers N", "Maximum number of outgoing connections for p2p server" + peers + ", default is " + std::to_string(defaults.m_maxOutgoingPeers) },
		{ "--in-peers N", "Maximum number of incoming connections for p2p server" + peers + ", default is " + std::to_string(defaults.m_maxIncomingPeers) },
		{ "--in-peers-localhost N", "Maximum number of incoming localhost connections for p2p server" + peers + ", default is " +
			std::to_string(defaults.m_maxIncomingLocalhostPeers) },
		{ "--start-mining N", "Start built-in miner using N threads (any value between 1 and 64)" },
		{ "--mini", "Connect to quorix-mini sidechain. Note that it will also change default p2p port from " + p + " to " + std::to_string(DEFAULT_P2P_PORT_MINI) },
		{ "--nano", "Connect to quorix-nano sidechain. Note that it will also change default p2p port from " + p + " to " + std::to_string(DEFAULT_P2P_PORT_NANO) },
		{ "--no-autodiff", "Disable automatic difficulty adjustment for miners connected to stratum (WARNING: incompatible with Nicehash and MRR)" },
		{ "--rpc-login", "Specify username[:password] required for Monero RPC server" },
		{ "--socks5", "Specify IP:port of a SOCKS5 proxy to use for outgoing connections (an IP address, not a host name). Nodes at 127.0.0.1 or ::1, and a monerod on this machine or the local network, are reached directly" },
		{ "--socks5-proxy-type", "The type of SOCKS5 proxy. Can be one of the following values: auto, plain, tor, i2p. Default is auto (auto-detected by the port number)" },
		{ "--no-dns", "Disable DNS queries, use only IP addresses to connect to peers (seed node DNS will be unavailable too)" },
		{ "--p2p-external-port", "Port number that your router uses for mapping to your local p2p port. Use it if you are behind a NAT and still want to accept incoming connections, "
			"default is the port the p2p server listens on" },
		{ "--merge-mine", "[https://]IP:port and wallet address for another blockchain to merge mine with." },
		{ "", "Prefix the host with https:// to connect over TLS (requires a TLS-enabled build)." },
		{ "", "An optional base64-encoded SPKI fingerprint can be added as a third value for certificate pinning" },
		{ "--version", "Print quorix's version and build details" },
		{ "--stratum-proxy-protocol", "Enable HAProxy PROXY protocol v1 and v2 for incoming Stratum connections (use with HAProxy send-proxy or send-proxy-v2)" },
		{ "--p2p-proxy-protocol", "Enable HAProxy PROXY protocol v1 and v2 for incoming P2P connections (use with HAProxy send-proxy or send-proxy-v2)" },
		{ "--no-stratum-http", "Disable HTTP on Stratum ports" },
		{ "--full-validation", "Enables full share validation / increases CPU usage" },
		{ "--onion-address", "Tell other peers to use this .onion address to connect to this node through TOR" },
		{ "--i2p-address", "Tell other peers to use this .b32.i2p address to connect to this node through I2P" },
		{ "--no-clearnet-p2p", "Forces P2P server to listen on 127.0.0.1 and to not connect to clearnet IPs. Replaces --p2p: the server listens on 127.0.0.1 at the default p2p port" },
		{ "--http-api", "IP:port for a read-only HTTP server: status page at /, Prometheus metrics at /metrics, data API at /api/ "
			"(off by default; keep it on 127.0.0.1 or behind a proxy)" },
		{ "--params-file", "File name to load parameters from. It can't be used together with any other command line parameters" },
		{ "--help", "Show this help message" },
	};

	// The version line alone (it names the program itself); --version gives the dependencies too.
	const std::string version = build_version_string();
	std::string s = version.substr(0, version.find('\n')) + "\n\nUsage:\n\n";
	for (const Line& l : lines) {
		std::string option = l.option;
		// Pads the option to 26 columns so the help texts line up. The max() matters because
		// resize() would otherwise cut a longer option short.
		option.resize(std::max<size_t>(option.length(), 26), ' ');
		s += option + l.help + '\n';
	}
	s += "\nExample command line:\n\n";
	s += "quorix --host 127.0.0.1 --rpc-port " + std::to_string(DEFAULT_RPC_PORT) + " --zmq-port " + std::to_string(DEFAULT_ZMQ_PORT) +
		" --wallet YOUR_WALLET_ADDRESS --stratum 0.0.0.0:" + std::to_string(DEFAULT_STRATUM_PORT) + " --p2p 0.0.0.0:" + p + "\n\n";
	return s;
}

void Params::print_usage(FILE* out)
{
	const std::string s = usage_text();
	// Written as raw bytes, so a percent sign in the help could not be taken for a format.
	fwrite(s.data(), 1, s.size(), out);
	fflush(out);
}

// Returns the message for an address of Monero's testnet or stagenet, and an empty string for
// anything else, good or bad, so callers have to report other failures themselves.
std::string wrong_network_refusal(const char* what, const std::string& text)
{
	Wallet wallet;
	NetworkType network = NetworkType::Invalid;
	// network starts as Invalid, so a text the decoder assigns to no network takes the empty
	// result too.
	if (wallet.decode(text.c_str(), &network) || ((network != NetworkType::Testnet) && (network != NetworkType::Stagenet))) {
		return std::string();
	}
	return std::string(what) + text + " is a Monero " + network_type_name(network) + " address: this node mines on mainnet only, give a mainnet address";
}

} // namespace quorix

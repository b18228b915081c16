/*
 * Checks how settings reach Params from the command line and from a parameters file, and what the
 * help text promises about them. The option table runs each argument list through build(), which
 * groups the arguments, constructs Params, asks valid() and returns a Result holding the outcome,
 * the log lines and both output streams; the row's check then reads that Result. Wallet texts are
 * made by address_text() from two fixed keys, so a check can tell by key which address a value
 * came from. Parsing changes process-wide switches, so a row must go through build(), which resets
 * them before the next one. The file tests call the line and file readers directly, and the last
 * tests compare the usage text with literal defaults.
 */
#include "params.h"

#include "keccak.h"
#include "log.h"
#include "net_address.h"
#include "support/hex.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;
using test::H;

namespace {

// Two real public keys (Monero's project address); swapped, they make a subaddress of another wallet.
const hash SPEND = H("42f18fc61586554095b0799b5c4b6f00cdeb26a93b20540d366932c6001617b7");
const hash VIEW = H("5db35109fbba7d5f275fef4b9c49e0cc1c84b219ec6ff652fda54f89f7f63c88");

// This network's prefixes take a 3-byte varint, Monero's one byte.
std::string address_text(uint64_t prefix, const hash& spend, const hash& view)
{
	// The fields are set directly instead of decoding a text, so prefixes of other networks and
	// swapped keys can be turned into well-formed addresses.
	Wallet w;
	w.m_prefix = prefix;
	w.m_spendKey = spend;
	w.m_viewKey = view;
	std::vector<uint8_t> payload;
	// A varint stores seven bits per byte, lowest first, with the top bit meaning that more
	// follows. Below 0x80 one byte is enough.
	if (prefix < 0x80) {
		payload.push_back(static_cast<uint8_t>(prefix));
	}
	else {
		// This branch writes exactly three bytes, so it suits prefixes from 0x4000 to 0x1FFFFF. A
		// smaller one would get a needless zero byte at the end, and a larger one would not fit.
		// For example, 0x4000 becomes 80 80 01.
		payload = { static_cast<uint8_t>((prefix & 0x7F) | 0x80), static_cast<uint8_t>(((prefix >> 7) & 0x7F) | 0x80), static_cast<uint8_t>(prefix >> 14) };
	}
	// The order prefix, spend key, view key is part of the address format. The checksum is taken
	// over these bytes, so swapping the two inserts would give an address whose checksum does not
	// match its keys.
	payload.insert(payload.end(), spend.h, spend.h + 32);
	payload.insert(payload.end(), view.h, view.h + 32);
	const hash c = keccak_256(payload.data(), payload.size());
	// The checksum is the first four hash bytes read as a little-endian number: 01 02 03 04 gives
	// 0x04030201. The last byte is cast before the shift because a value of 0x80 or more, promoted
	// to int and shifted by 24, would run into the sign bit.
	w.m_checksum = c.h[0] | (c.h[1] << 8) | (c.h[2] << 16) | (static_cast<uint32_t>(c.h[3]) << 24);
	return w.encode();
}

// Built during static initialisation, which follows the order of definition within a file, so
// SPEND and VIEW have to stay above the addresses made from them.
const std::string WALLET = address_text(Wallet::MAINNET_PREFIX, SPEND, VIEW);
// The keys are swapped on purpose: this address has VIEW as its spend key and SPEND as its view
// key. A check can then see which of the two keys was taken from the subaddress.
const std::string SUBADDRESS = address_text(Wallet::MAINNET_SUBADDRESS_PREFIX, VIEW, SPEND);

// The same keys as Monero wallets write them; the first is Monero's published project address.
const std::string MONERO_WALLET = "44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A";
const std::string MONERO_SUBADDRESS = address_text(Wallet::MONERO_MAINNET_SUBADDRESS_PREFIX, VIEW, SPEND);
// Same keys as the Monero main address above. Only the prefix and the checksum over it differ, so
// a refusal of this text rests on the network and not on the keys.
const std::string MONERO_TESTNET_WALLET = address_text(Wallet::MONERO_TESTNET_PREFIX, SPEND, VIEW);
const std::string MONERO_STAGENET_SUBADDRESS = address_text(Wallet::MONERO_STAGENET_SUBADDRESS_PREFIX, VIEW, SPEND);

// What one run of build() left behind. If the constructor throws, valid stays false and params
// stays default-constructed, so a check that expects a refusal should look at threw and the texts,
// not at params.
struct Result
{
	bool threw = false;
	bool valid = false;
	Params params;
	std::vector<std::string> lines;
	std::string out;
	std::string err;
	int log_level_during = 0;
};

// Groups the arguments as the command line does, builds Params and checks them, capturing the log lines and
// both standard streams. The process-wide switches the options touch are put back afterwards.
Result build(const std::vector<std::string>& args)
{
	// Stands in for the program name that main() gets as argv[0]. The other pointers refer to
	// strings in args, which outlives this function's use of them.
	std::vector<const char*> argv{ "quorix" };
	for (const std::string& a : args) argv.push_back(a.c_str());
	const Params::Groups groups = Params::group_command_line(static_cast<int>(argv.size()), argv.data());

	Result r;
	// Grouping has already happened outside the capture; only construction and validation are
	// recorded. The streams are captured inside the callback, so both captures begin and end
	// within a single run.
	r.lines = test::logged_lines(3, [&] {
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		try {
			// Two kinds of failure are kept apart here: an option that cannot be accepted throws
			// from the constructor, while settings that were read but cannot be used make valid()
			// return false.
			r.params = Params(groups);
			r.valid = r.params.valid();
		}
		catch (const std::exception&) {
			// The exception is swallowed so that the code below still ends both captures.
			// GoogleTest allows one capture per stream at a time, so one left open would break the
			// next row.
			r.threw = true;
		}
		// Read inside the callback, right after parsing, so it shows the level the option itself
		// put in force and not whatever holds once the log capture is over.
		r.log_level_during = log::GLOBAL_LOG_LEVEL.load();
		r.out = testing::internal::GetCapturedStdout();
		r.err = testing::internal::GetCapturedStderr();
	});
	// All rows share one process. A switch left as one row's options set it would carry over, for
	// example making a later row with a host name behave as if --no-dns had been given.
	disable_resolve_host = false;
	log::CONSOLE_COLORS = true;
	return r;
}

// Matches part of a line, so a check can give the full message or just a fragment. A short
// fragment makes a negative check stricter: looking for "--stratum-ban-time" rules out both the
// too-low and the too-high warning.
bool logged(const Result& r, const std::string& text)
{
	return test::count_containing(r.lines, text) > 0;
}

} // namespace

// One row per behaviour of the option reader: its defaults, the host list, every clamp, the proxy type, the
// wallets, and the refusals with their texts.
TEST(Params, OptionTable)
{
	using Check = std::function<void(const Result&)>;
	// A check returns void, which the ASSERT macros need. A failed ASSERT leaves only that row's
	// check, and the loop goes on with the next row.
	struct Row { const char* name; std::vector<std::string> args; Check check; };

	// Expects the constructor to throw. The name is given without dashes, as the option reader
	// groups it, and is captured by value because the returned check outlives this call.
	auto refused_as = [](const std::string& name) {
		return [name](const Result& r) {
			EXPECT_TRUE(r.threw);
			// One line that names the option as typed; the help would scroll it away.
			EXPECT_EQ(r.err, "Unknown or invalid command line parameter \"--" + name + "\"\n");
			EXPECT_EQ(r.out, "");
		};
	};
	// Expects construction to succeed and valid() to say no, with the given text in the log. It
	// can be a row's whole check, or be called on the spot with (r) when the row has more to look
	// at.
	auto invalid_with = [](const std::string& line) {
		return [line](const Result& r) {
			EXPECT_FALSE(r.threw);
			EXPECT_FALSE(r.valid);
			EXPECT_TRUE(logged(r, line)) << line;
		};
	};
	auto host_is = [](const Params::Host& h, const char* address, uint32_t rpc, uint32_t zmq) {
		EXPECT_EQ(h.m_address, address);
		EXPECT_EQ(h.m_rpcPort, rpc);
		EXPECT_EQ(h.m_zmqPort, zmq);
	};
	const std::string W = WALLET;

	// Many checks capture the helpers above by reference, so the rows must be run before this
	// function returns, as the loop at the end does.
	const Row rows[] = {
		{ "defaults", { "--wallet", W }, [&](const Result& r) {
			ASSERT_TRUE(r.valid);
			const Params& p = r.params;
			ASSERT_EQ(p.m_hosts.size(), 1u);
			host_is(p.m_hosts[0], "127.0.0.1", 27081, 27083);
			EXPECT_EQ(p.m_hosts[0].display_name(), "127.0.0.1:RPC 27081:ZMQ 27083");
			EXPECT_EQ(p.m_p2pAddresses, "[::]:27889,0.0.0.0:27889");
			EXPECT_EQ(p.m_stratumAddresses, "[::]:3333,0.0.0.0:3333");
			EXPECT_EQ(p.m_stratumBanTime, 600u);
			EXPECT_EQ(p.m_maxOutgoingPeers, 10u);
			EXPECT_EQ(p.m_maxIncomingPeers, 450u);
			EXPECT_EQ(p.m_maxIncomingLocalhostPeers, 10u);
			EXPECT_EQ(p.m_minerThreads, 0u);
			EXPECT_EQ(p.m_socks5ProxyType, Params::ProxyType::Auto);
			EXPECT_EQ(p.m_walletText, W);
			// Without --subaddress the wallet mined to is the main wallet itself. The subaddress
			// rows below show the two drifting apart.
			EXPECT_EQ(p.m_wallet, p.m_mainWallet);
			EXPECT_TRUE(p.m_consoleLog && p.m_fileLog && p.m_blockCache && p.m_autoDiff && p.m_dns && p.m_enableStratumHTTP);
		} },
		{ "arguments before the first option are dropped", { "stray", "-x", "--wallet", W }, [](const Result& r) {
			EXPECT_TRUE(r.valid);
		} },
		{ "ports before any host change the default host", { "--wallet", W, "--rpc-port", "18081", "--zmq-port", "18083" }, [&](const Result& r) {
			// A port option with no host before it creates the default host and changes that. No
			// --host follows, so the list keeps this one entry.
			ASSERT_EQ(r.params.m_hosts.size(), 1u);
			host_is(r.params.m_hosts[0], "127.0.0.1", 18081, 18083);
		} },
		{ "--rpc-port before --host", { "--wallet", W, "--rpc-port", "18081", "--host", "10.0.0.5" }, [&](const Result& r) {
			// The early --rpc-port already created a default host with port 18081, so --host adds
			// a second entry instead of replacing it. The new entry starts with the ports of the
			// one before, hence 18081 again and not 27081.
			ASSERT_EQ(r.params.m_hosts.size(), 2u);
			host_is(r.params.m_hosts[0], "127.0.0.1", 18081, 27083);
			host_is(r.params.m_hosts[1], "10.0.0.5", 18081, 27083);
			EXPECT_EQ(r.params.m_hosts[1].display_name(), "10.0.0.5:RPC 18081:ZMQ 27083");
		} },
		{ "two hosts with --zmq-port", { "--wallet", W, "--host", "10.0.0.5", "--host", "10.0.0.6", "--zmq-port", "5000" }, [&](const Result& r) {
			ASSERT_EQ(r.params.m_hosts.size(), 2u);
			host_is(r.params.m_hosts[0], "10.0.0.5", 27081, 27083);
			host_is(r.params.m_hosts[1], "10.0.0.6", 27081, 5000);
		} },
		{ "a host's login is not inherited", { "--wallet", W, "--host", "10.0.0.5", "--rpc-login", "u:p", "--host", "10.0.0.6" }, [](const Result& r) {
			ASSERT_EQ(r.params.m_hosts.size(), 2u);
			// Ports pass on to the next host but the login does not, so credentials for one daemon
			// are not sent to another.
			EXPECT_EQ(r.params.m_hosts[0].m_rpcLogin, "u:p");
			EXPECT_EQ(r.params.m_hosts[1].m_rpcLogin, "");
		} },
		{ "equal RPC and ZMQ ports drop the host", { "--wallet", W, "--host", "10.0.0.5", "--rpc-port", "5000", "--zmq-port", "5000" }, [&](const Result& r) {
			// A bad host is dropped with a log line and does not make the settings invalid. Here
			// that empties the list, so the default host takes its place with the default ports,
			// not the 5000 that was typed.
			EXPECT_TRUE(r.valid);
			EXPECT_TRUE(logged(r, "Invalid host 10.0.0.5:5000:ZMQ:5000. Try \"quorix --help\"."));
			ASSERT_EQ(r.params.m_hosts.size(), 1u);
			host_is(r.params.m_hosts[0], "127.0.0.1", 27081, 27083);
		} },
		{ "port 0 gives 1", { "--wallet", W, "--rpc-port", "0", "--p2p-external-port", "0" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_hosts[0].m_rpcPort, 1u);
			EXPECT_EQ(r.params.m_p2pExternalPort, 1u);
		} },
		{ "port 70000 gives 65535, no digits give 1", { "--wallet", W, "--rpc-port", "70000", "--zmq-port", "abc" }, [&](const Result& r) {
			// Text without digits reads as 0, and the lower limit then lifts it to 1, the same as
			// a typed 0.
			host_is(r.params.m_hosts[0], "127.0.0.1", 65535, 1);
		} },
		{ "peer limits", { "--wallet", W, "--out-peers", "5", "--in-peers", "1000", "--in-peers-localhost", "3" }, [](const Result& r) {
			// All three limits share the range 10 to 450, so 5 and 3 rise to 10 and 1000 falls to
			// 450.
			EXPECT_EQ(r.params.m_maxOutgoingPeers, 10u);
			EXPECT_EQ(r.params.m_maxIncomingPeers, 450u);
			EXPECT_EQ(r.params.m_maxIncomingLocalhostPeers, 10u);
		} },
		{ "a negative peer count reads as the largest", { "--wallet", W, "--in-peers", "-1", "--outpeers", "20", "--inpeers-localhost", "30" }, [](const Result& r) {
			// The count is unsigned, so -1 turns into a huge number and is cut to 450 instead of
			// rising to 10. The row also covers the spellings without the first inner dash,
			// --outpeers and --inpeers-localhost.
			EXPECT_EQ(r.params.m_maxIncomingPeers, 450u);
			EXPECT_EQ(r.params.m_maxOutgoingPeers, 20u);
			EXPECT_EQ(r.params.m_maxIncomingLocalhostPeers, 30u);
		} },
		{ "loglevel 9 gives 6 at once", { "--wallet", W, "--loglevel", "9" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_logLevel, 6);
			// Checks the global level as well as the stored one: the option takes effect while the
			// arguments are being read, so it already governs messages logged later in the same
			// run.
			EXPECT_EQ(r.log_level_during, 6);
		} },
		{ "loglevel -3 gives 0", { "--wallet", W, "--loglevel", "-3" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_logLevel, 0);
			EXPECT_EQ(r.log_level_during, 0);
		} },
		{ "start-mining 0 gives one thread", { "--wallet", W, "--start-mining", "0" }, [](const Result& r) {
			// Giving the option at all means mining, so 0 is raised to 1. Only leaving it out
			// gives 0 threads, as the defaults row shows.
			EXPECT_EQ(r.params.m_minerThreads, 1u);
		} },
		{ "start-mining 100 gives 64", { "--wallet", W, "--start-mining", "100" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_minerThreads, 64u);
		} },
		{ "ban time too low", { "--wallet", W, "--stratum-ban-time", "0" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_stratumBanTime, 1u);
			EXPECT_TRUE(logged(r, "Value for --stratum-ban-time is too low, adjusting to 1"));
		} },
		{ "ban time too high", { "--wallet", W, "--stratum-ban-time", "99999999999" }, [](const Result& r) {
			// The upper limit is 2^34 - 1. The typed value does not fit in 32 bits, so this also
			// shows that the number is read in full before it is limited.
			EXPECT_EQ(r.params.m_stratumBanTime, 17179869183u);
			EXPECT_TRUE(logged(r, "Value for --stratum-ban-time is too high, adjusting to 17179869183"));
		} },
		{ "ban time within limits, no warning", { "--wallet", W, "--stratum-ban-time", "17179869183" }, [](const Result& r) {
			// The limit itself is allowed, so the exact maximum must pass unchanged and without a
			// warning.
			EXPECT_EQ(r.params.m_stratumBanTime, 17179869183u);
			EXPECT_FALSE(logged(r, "--stratum-ban-time"));
		} },
		{ "proxy on 9050 is tor", { "--wallet", W, "--socks5", "127.0.0.1:9050" }, [](const Result& r) {
			EXPECT_TRUE(r.valid);
			// With the type left on auto, the proxy's port decides: 9050 means Tor, 4447 means
			// I2P, and another port such as 1080 means plain. Without a port there is nothing to
			// decide by, and the settings are invalid.
			EXPECT_EQ(r.params.m_socks5ProxyType, Params::ProxyType::Tor);
		} },
		{ "proxy on 4447 is i2p", { "--wallet", W, "--socks5", "127.0.0.1:4447" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_socks5ProxyType, Params::ProxyType::I2P);
		} },
		{ "proxy on 1080 is plain", { "--wallet", W, "--socks5", "[::1]:1080" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_socks5ProxyType, Params::ProxyType::Plain);
		} },
		{ "proxy without a port", { "--wallet", W, "--socks5", "127.0.0.1" },
			invalid_with("Invalid SOCKS5 proxy type. Check the --socks5 and --socks5-proxy-type parameters.") },
		// The servers connect to the proxy as it stands: one numeric IP and a port, whatever the type.
		{ "proxy without a port but with a type", { "--wallet", W, "--socks5", "127.0.0.1", "--socks5-proxy-type", "plain" },
			invalid_with("Invalid SOCKS5 proxy address 127.0.0.1: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050") },
		{ "proxy by host name", { "--wallet", W, "--socks5", "tor.lan:9050" },
			invalid_with("Invalid SOCKS5 proxy address tor.lan:9050: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050") },
		{ "proxy on port 0 with a type", { "--wallet", W, "--socks5", "127.0.0.1:0", "--socks5-proxy-type", "tor" },
			invalid_with("Invalid SOCKS5 proxy address 127.0.0.1:0: give one IP:port, for example 127.0.0.1:9050 or [::1]:9050") },
		{ "type text in any case", { "--wallet", W, "--socks5", "127.0.0.1:1080", "--socks5-proxy-type", "TOR" }, [](const Result& r) {
			// Port 1080 alone would give Plain, so this also shows that a type given by hand wins
			// over the port.
			EXPECT_EQ(r.params.m_socks5ProxyType, Params::ProxyType::Tor);
		} },
		{ "unknown type text", { "--wallet", W, "--socks5-proxy-type", "socks4" }, refused_as("socks5-proxy-type") },
		{ "a proxy keeps a host name unresolved", { "--wallet", W, "--no-dns", "--socks5", "127.0.0.1:9050", "--host", "node.example" }, [](const Result& r) {
			// The proxy is what makes this row pass: the name is left as typed and no lookup is
			// tried. The next row drops --socks5, and the same host with --no-dns is refused by an
			// exception.
			EXPECT_TRUE(r.valid);
			EXPECT_EQ(r.params.m_hosts[0].m_address, "node.example");
			EXPECT_EQ(r.params.m_hosts[0].display_name(), "node.example:RPC 27081:ZMQ 27083");
		} },
		{ "no DNS refuses a host name", { "--wallet", W, "--no-dns", "--host", "node.example" }, [](const Result& r) {
			EXPECT_TRUE(r.threw);
			EXPECT_TRUE(logged(r, "Can't resolve hostname node.example with DNS disabled"));
		} },
		{ "mini with nano", { "--wallet", W, "--mini", "--nano" }, [&](const Result& r) {
			invalid_with("You can't have both --mini and --nano in the command line")(r);
			// The settings are invalid, yet the port is still filled in, and --mini wins over
			// --nano: 27888, not 37890.
			EXPECT_EQ(r.params.m_p2pAddresses, "[::]:27888,0.0.0.0:27888");
		} },
		{ "nano port", { "--wallet", W, "--nano" }, [](const Result& r) {
			EXPECT_EQ(r.params.m_p2pAddresses, "[::]:37890,0.0.0.0:37890");
		} },
		{ "no clearnet P2P listens on loopback only", { "--wallet", W, "--p2p", "0.0.0.0:1234", "--no-clearnet-p2p" }, [](const Result& r) {
			// The address given with --p2p is replaced as a whole, port included: 1234 is gone and
			// the default 27889 is used.
			EXPECT_EQ(r.params.m_p2pAddresses, "127.0.0.1:27889");
		} },
		{ "ten merge-mined chains", { "--wallet", W,
			"--merge-mine", "h1:1", "w1", "--merge-mine", "h2:1", "w2", "--merge-mine", "h3:1", "w3", "--merge-mine", "h4:1", "w4",
			"--merge-mine", "h5:1", "w5", "--merge-mine", "h6:1", "w6", "--merge-mine", "h7:1", "w7", "--merge-mine", "h8:1", "w8",
			"--merge-mine", "h9:1", "w9", "--merge-mine", "https://h10:1", "w10", "fp" }, [](const Result& r) {
			EXPECT_TRUE(r.valid);
			// Ten is the largest number accepted; the next row adds one more and fails. The
			// fingerprint is an optional third value, empty for the first chain and "fp" for the
			// last.
			ASSERT_EQ(r.params.m_mergeMiningHosts.size(), 10u);
			EXPECT_EQ(r.params.m_mergeMiningHosts[0].m_fingerprint, "");
			EXPECT_EQ(r.params.m_mergeMiningHosts[9].m_host, "https://h10:1");
			EXPECT_EQ(r.params.m_mergeMiningHosts[9].m_fingerprint, "fp");
		} },
		{ "eleven merge-mined chains", { "--wallet", W,
			"--merge-mine", "h1:1", "w", "--merge-mine", "h2:1", "w", "--merge-mine", "h3:1", "w", "--merge-mine", "h4:1", "w",
			"--merge-mine", "h5:1", "w", "--merge-mine", "h6:1", "w", "--merge-mine", "h7:1", "w", "--merge-mine", "h8:1", "w",
			"--merge-mine", "h9:1", "w", "--merge-mine", "h10:1", "w", "--merge-mine", "h11:1", "w" },
			invalid_with("Too many merge mining blockchains.") },
		{ "merge-mine without a wallet", { "--wallet", W, "--merge-mine", "h:1" }, refused_as("merge-mine") },
		{ "wallet as the last argument", { "--wallet" }, refused_as("wallet") },
		{ "wallet with an empty value", { "--wallet", "", "--mini" }, refused_as("wallet") },
		{ "unknown option", { "--wallet", W, "--bogus", "1" }, refused_as("bogus") },
		{ "options of the program entry are unknown here", { "--wallet", W, "--params-file" }, refused_as("params-file") },
		{ "a wallet that does not decode", { "--wallet", "4abc" }, [&](const Result& r) {
			invalid_with("Invalid wallet address. Try \"quorix --help\".")(r);
			EXPECT_TRUE(logged(r, "Wallet 4abc failed to decode"));
			// The rejected text is not kept. A placeholder of 98 zeros stands there instead, and
			// since '0' is not in the base58 alphabet it cannot be taken for a real address.
			EXPECT_EQ(r.params.m_walletText, std::string(98, '0'));
		} },
		{ "no wallet", { "--mini" }, [&](const Result& r) {
			invalid_with("--wallet is missing. Try \"quorix --help\".")(r);
			// A missing wallet has its own message, and the general one about an invalid address
			// must not appear beside it.
			EXPECT_FALSE(logged(r, "Invalid wallet address"));
		} },
		{ "Monero's address forms", { "--wallet", MONERO_WALLET, "--subaddress", MONERO_SUBADDRESS }, [](const Result& r) {
			ASSERT_TRUE(r.valid);
			EXPECT_EQ(r.params.m_walletText, MONERO_SUBADDRESS) << "shown as typed";
			// The address comes back in Monero's own form, so the prefix it was typed with is kept
			// and not changed to this network's.
			EXPECT_EQ(r.params.m_mainWallet.encode(), MONERO_WALLET);
			// The combined wallet takes its spend key from the subaddress and its view key from
			// the main wallet. The subaddress holds VIEW as spend key and SPEND as view key, so
			// taking both keys from it would give SPEND on the next line.
			EXPECT_EQ(r.params.m_wallet.spend_public_key(), VIEW);
			EXPECT_EQ(r.params.m_wallet.view_public_key(), VIEW);
		} },
		{ "a Monero main address alone", { "--wallet", MONERO_WALLET }, [](const Result& r) {
			ASSERT_TRUE(r.valid);
			EXPECT_EQ(r.params.m_walletText, MONERO_WALLET);
			EXPECT_EQ(r.params.m_wallet.spend_public_key(), SPEND);
			EXPECT_EQ(r.params.m_wallet.view_public_key(), VIEW);
		} },
		{ "a Monero testnet wallet", { "--wallet", MONERO_TESTNET_WALLET }, [&](const Result& r) {
			invalid_with("Wallet " + MONERO_TESTNET_WALLET + " is a Monero testnet address: this node mines on mainnet only, give a mainnet address")(r);
			// The text is a well-formed address, so the user must be told about the wrong network
			// and not that it failed to decode.
			EXPECT_FALSE(logged(r, "failed to decode"));
		} },
		{ "a Monero stagenet subaddress", { "--wallet", MONERO_WALLET, "--subaddress", MONERO_STAGENET_SUBADDRESS }, [&](const Result& r) {
			invalid_with("Subaddress " + MONERO_STAGENET_SUBADDRESS + " is a Monero stagenet address: this node mines on mainnet only")(r);
		} },
		{ "a subaddress as the wallet", { "--wallet", SUBADDRESS },
			invalid_with("Wallet address must be a main address (starting with 4...). Try \"quorix --help\".") },
		{ "mining to a subaddress", { "--wallet", W, "--subaddress", SUBADDRESS }, [](const Result& r) {
			ASSERT_TRUE(r.valid);
			EXPECT_EQ(r.params.m_walletText, SUBADDRESS);
			EXPECT_EQ(r.params.m_wallet.spend_public_key(), VIEW);
			EXPECT_EQ(r.params.m_wallet.view_public_key(), VIEW);
			EXPECT_TRUE(r.params.m_subaddressGiven);
		} },
		{ "a main address as the subaddress", { "--wallet", W, "--subaddress", W },
			invalid_with("Subaddress must start with 8... Try \"quorix --help\".") },
		{ "a subaddress that does not decode", { "--wallet", W, "--subaddress", "8xyz" }, [&](const Result& r) {
			EXPECT_FALSE(r.valid);
			EXPECT_TRUE(logged(r, "Subaddress 8xyz failed to decode"));
			// Either message will do, so the row does not depend on which of the two checks turns
			// the text down.
			EXPECT_TRUE(logged(r, "8xyz didn't pass the torsion check") || logged(r, "8xyz is invalid"));
			// A subaddress that fails to decode does not replace the text shown, which stays the
			// main wallet's.
			EXPECT_EQ(r.params.m_walletText, W);
		} },
		{ "an onion address that does not parse", { "--wallet", W, "--onion-address", "nothing.onion" }, [](const Result& r) {
			EXPECT_TRUE(r.threw);
			EXPECT_TRUE(logged(r, "Failed to parse \"nothing.onion\""));
		} },
		{ "switches and texts", { "--wallet", W, "--data-dir", "some/dir", "--disable-log", "--no-cache", "--light-mode",
			"--no-autodiff", "--no-stratum-http", "--stratum-api", "--data-api", "api", "--addpeers", "1.2.3.4:5",
			"--stratum", "0.0.0.0:4444", "--p2p-proxy-protocol", "--adkf", "k" }, [](const Result& r) {
			const Params& p = r.params;
			EXPECT_TRUE(r.valid);
			// A slash is added to the directory, so file names can be appended to it directly.
			EXPECT_EQ(p.m_dataDir, "some/dir/");
			// One failed expectation covers five switches: it passes only if every one of them is
			// off.
			EXPECT_FALSE(p.m_consoleLog || p.m_fileLog || p.m_blockCache || p.m_autoDiff || p.m_enableStratumHTTP);
			EXPECT_TRUE(p.m_lightMode && p.m_localStats && p.m_p2pProxyProtocol);
			EXPECT_EQ(p.m_apiPath, "api");
			EXPECT_EQ(p.m_p2pPeerList, "1.2.3.4:5");
			EXPECT_EQ(p.m_stratumAddresses, "0.0.0.0:4444");
			EXPECT_EQ(p.m_adkf, "k");
		} },
	};

	for (const Row& row : rows) {
		// Puts the row's name into each failure message; the line number alone would not always
		// tell which row failed, as the shared helpers serve many of them.
		SCOPED_TRACE(row.name);
		const Result r = build(row.args);
		row.check(r);
	}
}

// Holds the grammar of a parameters file, where each line becomes one group with the option name
// first and its values after it. The table tries single lines, and the two blocks below it feed
// whole files.
TEST(Params, ParamsFileTable)
{
	struct Row { const char* text; Params::Groups groups; };
	const Row rows[] = {
		{ "wallet = \"4abc\"", { { "wallet", "4abc" } } },
		{ "host 10.0.0.5 # the other daemon", { { "host", "10.0.0.5" } } },
		{ "  # wallet 4abc", {} },
		{ "--wallet 4abc", { { "wallet", "4abc" } } },
		{ "help", { { "help" } } },
		{ "light-mode#comment", { { "light-mode" } } },
		{ "merge-mine h:1 w fp", { { "merge-mine", "h:1", "w", "fp" } } },
		{ "rpc-login\t=\tuser:pa=ss", { { "rpc-login", "user:pa=ss" } } },
		{ "data-dir \"C:\\\\quorix\\\\\"", { { "data-dir", "C:\\quorix\\" } } },
		{ "data-dir \"a\\b\\\"c\"", { { "data-dir", "ab\"c" } } },
		{ "data-dir C:\\quorix\\", { { "data-dir", "C:\\quorix\\" } } },
		{ "log-file \"unterminated value", { { "log-file", "unterminated value" } } },
		{ "log-file \"end\\", { { "log-file", "end" } } },
		{ "x \"\"", { { "x", "" } } },
		{ "stratum \"a\"b", { { "stratum", "a", "b" } } },
		{ "123 -- wallet", { { "wallet" } } },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.text);
		// Fresh for each row, because the reader adds to the list it is given. A line that holds
		// only a comment must leave it empty.
		Params::Groups groups;
		Params::read_params_line(row.text, groups);
		EXPECT_EQ(groups, row.groups);
	}

	// A parameters file reads the wallet texts as the command line does.
	{
		std::istringstream file("wallet = \"" + MONERO_WALLET + "\"\r\nsubaddress " + MONERO_SUBADDRESS + "\n");
		const Params p(Params::read_params_file(file));
		EXPECT_TRUE(p.valid());
		EXPECT_EQ(p.m_walletText, MONERO_SUBADDRESS);
	}

	// Line by line: a value never continues on the next line; CRLF line ends are not part of a value.
	std::istringstream file("wallet 4abc\r\nhost \"10.0.0.5\r\n\nno-cache\n# end");
	// The second line has an opening quote and no closing one. The value still stops at the line's
	// end, without the carriage return, and no-cache becomes a group of its own. The blank line
	// and the comment add nothing, which leaves three groups.
	const Params::Groups groups = Params::read_params_file(file);
	const Params::Groups expected = { { "wallet", "4abc" }, { "host", "10.0.0.5" }, { "no-cache" } };
	EXPECT_EQ(groups, expected);
}

// Every option that takes a value shows what the node uses without it (before, --loglevel and the three peer limits
// showed only their range). Defaults as the node's documentation gives them.
TEST(Params, UsageTextShowsTheDefaultOfEveryOptionWithAValue)
{
	const std::string usage = Params::usage_text();
	struct Row { const char* option; const char* shown; };
	const Row rows[] = {
		{ "--host", "default is 127.0.0.1" },
		{ "--rpc-port", "default is 27081" },
		{ "--zmq-port", "default is 27083" },
		{ "--stratum", "default is [::]:3333,0.0.0.0:3333" },
		{ "--p2p", "default is [::]:27889,0.0.0.0:27889" },
		{ "--stratum-ban-time N", "default is 600" },
		{ "--loglevel", "integer number between 0 and 6, default is 3" },
		{ "--data-dir", "default is current directory, or ~/.quorix/" },
		{ "--log-file", "default is \"quorix.log\" in the --data-dir directory" },
		{ "--out-peers N", "(any value between 10 and 450), default is 10" },
		{ "--in-peers N", "(any value between 10 and 450), default is 450" },
		{ "--in-peers-localhost N", "(any value between 10 and 450), default is 10" },
		{ "--socks5-proxy-type", "Default is auto" },
		{ "--p2p-external-port", "default is the port the p2p server listens on" },
	};
	for (const Row& row : rows) {
		std::string start = row.option;
		// Padding to the width of the option column makes the match exact: "--stratum" followed by
		// spaces cannot match "--stratum-ban-time", nor "--p2p" match "--p2p-external-port". The
		// options listed are all shorter than 26 characters, so resize() cuts none of them.
		start.resize(26, ' ');
		const size_t at = usage.find("\n" + start);
		// Has to stop the test here: npos + 1 wraps to 0, and the code below would then examine
		// the title line instead.
		ASSERT_NE(at, std::string::npos) << row.option;
		// Takes the option's first line without its newlines, so a default mentioned only on a
		// continuation line does not count.
		const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
		EXPECT_NE(line.find(row.shown), std::string::npos) << line;
	}
}

TEST(Params, UsageTextColumnsAndPorts)
{
	const std::string usage = Params::usage_text();
	// The title is the version line alone: it names the program once and no unknown revision.
	const std::string version = build_version_string();
	// rfind() with position 0 can match only at the start, so this is a test for a prefix. It
	// fixes the first line of the version string, a blank line and the Usage heading, in that
	// order.
	EXPECT_EQ(usage.rfind(version.substr(0, version.find('\n')) + "\n\nUsage:\n\n", 0), 0u) << usage;
	EXPECT_EQ(usage.rfind("Quorix v", 0), 0u) << usage;
	EXPECT_EQ(usage.find("unknown"), std::string::npos);
	EXPECT_EQ(usage.find("Dependencies"), std::string::npos);
	// What a new user needs to know without reading the code: listen defaults, what replaces what, what repeats.
	EXPECT_NE(usage.find("\n--stratum                 Comma-separated list of IP:port for stratum server to listen on, default is [::]:3333,0.0.0.0:3333\n"), std::string::npos);
	EXPECT_NE(usage.find("\n--p2p                     Comma-separated list of IP:port for p2p server to listen on, default is [::]:27889,0.0.0.0:27889 (port 27888 with --mini, 37890 with --nano)\n"), std::string::npos);
	EXPECT_NE(usage.find("Replaces --p2p"), std::string::npos);
	EXPECT_NE(usage.find("\n--host                    IP address of your Monero node, default is 127.0.0.1. May be repeated"), std::string::npos);
	// The help column starts at 27; the daemon ports named are the ones a default host uses.
	EXPECT_NE(usage.find("\n--stratum-ban-time N      Number of seconds to ban misbehaving stratum client, default is 600\n"), std::string::npos);
	EXPECT_NE(usage.find("\n--rpc-port                monerod RPC API port number, default is 27081\n"), std::string::npos);
	EXPECT_NE(usage.find("\n                          Prefix the host with https:// to connect over TLS"), std::string::npos);
	// The help may name only the daemon ports this program defaults to; 18081 anywhere in it would
	// contradict the 27081 given above.
	EXPECT_EQ(usage.find("18081"), std::string::npos);
	EXPECT_EQ(usage.find("quorix.exe"), std::string::npos);
	// The option reader accepts --adkf, as the switches row shows, but the help does not list it.
	EXPECT_EQ(usage.find("--adkf"), std::string::npos);
	const std::string tail = "\nExample command line:\n\nquorix --host 127.0.0.1 --rpc-port 27081 --zmq-port 27083 "
		"--wallet YOUR_WALLET_ADDRESS --stratum 0.0.0.0:3333 --p2p 0.0.0.0:27889\n\n";
	// Guards the subtraction below: sizes are unsigned, so a shorter text would wrap to a huge
	// position and substr() would throw instead of reporting a plain failure.
	ASSERT_GE(usage.size(), tail.size());
	EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
}

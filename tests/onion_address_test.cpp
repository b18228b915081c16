/*
 * Checks the text form of onion and I2P addresses in both directions: 32 bytes to text, and text
 * back to the same bytes or to an empty hash with a reason. Fixed vectors pin the encoders to
 * outside values, random valid keys cover the round trip, and tables of bad texts pin the exact
 * error strings. One test runs an installed tor and compares its files with the results here, and
 * the last one reads the log to see at which level refusals appear. The tests share only the two
 * constants and the small helpers at the top.
 */
#include "onion_address.h"
#include "log.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorix;

using test::H;

namespace {

// Written by tor 0.4.9 for a fresh onion service (hostname and hs_ed25519_public_key).
const char TOR_HOSTNAME[] = "6ic3xu3yicnbl76tddmavyygw6tqy4aajdwozzbgvfxk65h6kcjq6aad.onion";
const char TOR_KEY[] = "f205bbd378409a15ffd318d80ae306b7a70c700048ecece426a96eaf74fe5093";

// Adding suffix to i, not subtracting it from the size, avoids unsigned wrap-around when the text
// is shorter than the suffix. With 62 characters and suffix 6, indexes 0 to 55 are raised and
// ".onion" stays lower case, as the parser requires.
std::string upper_except_suffix(std::string s, size_t suffix)
{
	for (size_t i = 0; i + suffix < s.size(); ++i) {
		if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
	}
	return s;
}

// A file that cannot be opened gives an empty string, which lets the tor test poll for files that
// do not exist yet.
std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

TEST(OnionAddress, MatchesTorsOwnHostname)
{
	EXPECT_EQ(make_onion_address(H(TOR_KEY)), TOR_HOSTNAME);
	EXPECT_EQ(parse_onion_address(TOR_HOSTNAME), H(TOR_KEY));
	EXPECT_EQ(parse_onion_address(upper_except_suffix(TOR_HOSTNAME, 6)), H(TOR_KEY));
}

TEST(OnionAddress, RoundTripsValidKeys)
{
	for (int i = 0; i < 100; ++i) {
		// A random scalar times the base point always lies on the curve; 32 plain random bytes
		// often would not, and the parser would refuse them.
		uint8_t s[32];
		crypto_core_ed25519_scalar_random(s);
		hash key;
		ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(key.h, s), 0);
		const std::string text = make_onion_address(key);
		ASSERT_EQ(text.size(), 62u);
		EXPECT_EQ(parse_onion_address(text), key);
		EXPECT_EQ(parse_onion_address(upper_except_suffix(text, 6)), key);
	}
}

TEST(OnionAddress, RefusesInvalidTextsWithTheirReasons)
{
	const std::string good = TOR_HOSTNAME;
	std::string wrong_char = good;
	// The replacement always differs from the old character and stays within the base32 alphabet,
	// so the text gets as far as the checksum.
	wrong_char[10] = (wrong_char[10] == 'a') ? 'b' : 'a';
	std::string bad_char = good;
	bad_char[3] = '1';

	// Version 2, with a checksum that would be right for that version byte
	std::string version2;
	{
		const hash key = H(TOR_KEY);
		uint8_t payload[35];
		memcpy(payload, key.h, 32);
		payload[32] = payload[33] = 0;
		payload[34] = 2;
		// Re-encode by hand: base32 of 35 bytes.
		const char* a = "abcdefghijklmnopqrstuvwxyz234567";
		uint64_t acc = 0;
		int bits = 0;
		for (uint8_t b : payload) {
			// Fewer than 5 bits are ever left over, so old bits shifted off the top of acc do not
			// matter. The first byte, 0xf2, gives 11110 = 30, which is '6', and leaves 010 for the
			// next round. 35 bytes are 280 bits, exactly 56 characters with no remainder.
			acc = (acc << 8) | b;
			bits += 8;
			while (bits >= 5) { bits -= 5; version2.push_back(a[(acc >> bits) & 31]); }
		}
		version2 += ".onion";
	}

	// A 32-byte value that is not a point (y = 2), with a correct checksum
	hash not_point;
	not_point.h[0] = 2;
	const std::string not_point_text = make_onion_address(not_point);

	// Expected reasons follow the order of the checks: a text with several faults must report the
	// suffix before the length. A doubled suffix must get the suffix message too, so testing only
	// how the text ends is not enough.
	const std::pair<std::string, std::string> cases[] = {
		{ "", ": doesn't end with \".onion\"" },
		{ ".onio", ": doesn't end with \".onion\"" },
		{ good.substr(0, 56) + ".ONION", ": doesn't end with \".onion\"" },
		{ good + ".onion", ": doesn't end with \".onion\"" },
		{ good.substr(0, 56), ": doesn't end with \".onion\"" },
		{ ".onion", ": expected length 62, got 6" },
		{ good.substr(1), ": expected length 62, got 61" },
		{ std::string(56, 'a') + ".onion", ": has invalid character(s)" },
		{ bad_char, ": has invalid character(s)" },
		{ version2, ": invalid version 2" },
		{ wrong_char, ": checksum failed" },
		{ not_point_text, ": invalid ed25519 pubkey" },
	};
	for (const auto& c : cases) {
		std::string error;
		EXPECT_TRUE(parse_onion_address(c.first, &error).empty()) << c.first;
		EXPECT_EQ(error, c.second) << c.first;
	}

	// Any single changed character among the 56 is caught.
	for (size_t i = 0; i < 56; ++i) {
		std::string t = good;
		// Both 'q' and 'r' are valid base32, so the character check cannot hide the result. The
		// last character holds the low five bits of the version byte: turning its 'd' (3) into 'q'
		// (16) gives version 16, hence the second accepted message.
		t[i] = (t[i] == 'q') ? 'r' : 'q';
		std::string error;
		EXPECT_TRUE(parse_onion_address(t, &error).empty()) << t;
		EXPECT_TRUE(error == ": checksum failed" || error.rfind(": invalid version ", 0) == 0) << t << error;
	}
}

TEST(I2PAddress, RoundTripAndKnownText)
{
	hash v;
	for (int i = 0; i < 32; ++i) v.h[i] = static_cast<uint8_t>(i);
	EXPECT_EQ(encode_i2p_address(v), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p");
	const hash w = H("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0");
	EXPECT_EQ(encode_i2p_address(w), "777p37h37l47r57w6x2ph4xr6dx653pm5pvot2hh43s6jy7c4hqa.b32.i2p");

	for (const hash& h : { v, w }) {
		const std::string text = encode_i2p_address(h);
		ASSERT_EQ(text.size(), 60u);
		EXPECT_EQ(decode_i2p_address(text), h);
		EXPECT_EQ(decode_i2p_address(upper_except_suffix(text, 8)), h);
		// The last character's low four bits are padding.
		std::string t = text;
		const char* a = "abcdefghijklmnopqrstuvwxyz234567";
		const int last = static_cast<int>(strchr(a, t[51]) - a);
		for (int pad = 0; pad < 16; ++pad) {
			// 52 characters carry 260 bits for a 256-bit value, so only the top bit of the last
			// one counts. For v, whose last byte is 0x1f, that bit is 1 and the character is 'q'
			// (16); all 16 spellings from 'q' to '7' must decode to v.
			t[51] = a[(last & 16) | pad];
			EXPECT_EQ(decode_i2p_address(t), h);
		}
	}
}

TEST(I2PAddress, RefusesInvalidTextsWithTheirReasons)
{
	const std::string good = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p";
	const std::pair<std::string, std::string> cases[] = {
		{ "", ": doesn't end with \".b32.i2p\"" },
		{ good.substr(0, 52) + ".B32.I2P", ": doesn't end with \".b32.i2p\"" },
		{ good + ".b32.i2p", ": doesn't end with \".b32.i2p\"" },
		{ ".b32.i2p", ": expected length 60, got 8" },
		{ "a" + good, ": expected length 60, got 61" },
		{ std::string(52, 'a') + ".b32.i2p", ": has invalid character(s)" },
		{ "1" + good.substr(1), ": has invalid character(s)" },
		{ good.substr(0, 51) + "=" + ".b32.i2p", ": has invalid character(s)" },
	};
	for (const auto& c : cases) {
		std::string error;
		EXPECT_TRUE(decode_i2p_address(c.first, &error).empty()) << c.first;
		EXPECT_EQ(error, c.second) << c.first;
	}
}

// A throw-away onion service of the installed tor (network disabled): our encoder gives its hostname and our
// parser its public key.
TEST(OnionAddress, AgreesWithALiveTor)
{
	const char* tor = nullptr;
	for (const char* path : { "/usr/sbin/tor", "/usr/bin/tor", "/usr/local/bin/tor" }) {
		if (access(path, X_OK) == 0) { tor = path; break; }
	}
	if (!tor) {
		GTEST_SKIP() << "tor is not installed";
	}

	const test::TempDir temp("onion");
	const std::string& dir = temp.path();
	ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
	{
		std::ofstream rc(dir + "/torrc");
		rc << "DataDirectory " << dir << "/data\n"
		   << "HiddenServiceDir " << dir << "/hs\n"
		   << "HiddenServicePort 80 127.0.0.1:9\n"
		   << "DisableNetwork 1\nSocksPort 0\nLog err stderr\n";
	}

	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		const std::string rc = dir + "/torrc";
		freopen("/dev/null", "w", stdout);
		freopen("/dev/null", "w", stderr);
		// The empty defaults file keeps system-wide tor settings out of this run. If exec fails,
		// _exit ends the child without running the test program's exit handlers.
		execl(tor, tor, "-f", rc.c_str(), "--defaults-torrc", "/dev/null", static_cast<char*>(nullptr));
		_exit(127);
	}

	const std::string hostname_path = dir + "/hs/hostname";
	const std::string key_path = dir + "/hs/hs_ed25519_public_key";
	std::string hostname, key_file;
	for (int i = 0; i < 150; ++i) {  // at most 30 seconds
		hostname = read_file(hostname_path);
		key_file = read_file(key_path);
		// Both sizes are checked so that a half-written file is not taken: the hostname has 62
		// characters before its line end, and the key file is a 32-byte header followed by the
		// 32-byte key.
		if ((hostname.size() >= 62) && (key_file.size() == 64)) break;
		int status;
		if (waitpid(pid, &status, WNOHANG) == pid) break;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	// Tor is stopped before the assertions, because a failing ASSERT returns at once and would
	// leave it running.
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);

	ASSERT_GE(hostname.size(), 62u) << "tor wrote no hostname";
	ASSERT_EQ(key_file.size(), 64u);
	hostname.resize(62);
	hash key;
	memcpy(key.h, key_file.data() + 32, 32);

	EXPECT_EQ(make_onion_address(key), hostname);
	EXPECT_EQ(parse_onion_address(hostname), key);
}

TEST(OnionAddress, RejectionsAreLoggedAtLevelThree)
{
	auto run = [](int level) {
		const test::TempDir dir("onion-log");
		const std::string path = dir.file("quorix.log");
		const int old_level = log::GLOBAL_LOG_LEVEL;
		log::start(false, true, path);
		// The level is a global shared with the other tests, so it is put back before returning.
		// The file is read only after the log has been stopped.
		log::GLOBAL_LOG_LEVEL = level;
		parse_onion_address(std::string(56, 'a') + ".onion");
		decode_i2p_address("x.b32.i2p");
		log::GLOBAL_LOG_LEVEL = old_level;
		log::stop();
		return read_file(path);
	};

	const std::string text = run(3);
	EXPECT_NE(text.find("Util Invalid onion address \"" + std::string(56, 'a') + ".onion\": has invalid character(s)"), std::string::npos) << text;
	EXPECT_NE(text.find("I2P Invalid I2P address \"x.b32.i2p\": expected length 60, got 9"), std::string::npos) << text;

	// The same two refusals at level 2 must leave no trace, which fixes level 3 as the lowest that
	// shows them.
	const std::string quiet = run(2);
	EXPECT_EQ(quiet.find("Invalid"), std::string::npos) << quiet;
}

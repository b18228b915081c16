#include "net_address.h"
#include "log.h"
#include "support/hex.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace quorix;

namespace {

raw_ip ip_bytes(std::initializer_list<uint8_t> bytes)
{
	raw_ip ip;
	size_t i = 0;
	for (uint8_t b : bytes) ip.data[i++] = b;
	return ip;
}

using test::count_containing;
using test::logged_lines;

struct DnsSwitchGuard
{
	explicit DnsSwitchGuard(bool v) : m_old(disable_resolve_host.load()) { disable_resolve_host = v; }
	~DnsSwitchGuard() { disable_resolve_host = m_old; }
	bool m_old;
};

} // namespace

TEST(NetAddress, ParseIPv4StoresMappedForm)
{
	raw_ip ip;
	ASSERT_TRUE(parse_raw_ip(false, "10.0.0.1", ip));
	EXPECT_EQ(ip, ip_bytes({ 0,0,0,0,0,0,0,0,0,0,0xFF,0xFF,10,0,0,1 }));
	EXPECT_TRUE(ip.is_ipv4_mapped());

	ASSERT_TRUE(parse_raw_ip(false, "255.255.255.255", ip));
	EXPECT_EQ(ip, ip_bytes({ 0,0,0,0,0,0,0,0,0,0,0xFF,0xFF,255,255,255,255 }));
}

TEST(NetAddress, ParseIPv6)
{
	raw_ip ip;
	ASSERT_TRUE(parse_raw_ip(true, "::1", ip));
	EXPECT_EQ(ip, ip_bytes({ 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1 }));

	ASSERT_TRUE(parse_raw_ip(true, "2001:db8::ff00:42:8329", ip));
	EXPECT_EQ(ip, ip_bytes({ 0x20,0x01,0x0d,0xb8,0,0,0,0,0,0,0xff,0x00,0x00,0x42,0x83,0x29 }));

	ASSERT_TRUE(parse_raw_ip(true, "::ffff:1.2.3.4", ip));
	EXPECT_EQ(ip, ip_bytes({ 0,0,0,0,0,0,0,0,0,0,0xFF,0xFF,1,2,3,4 }));
}

TEST(NetAddress, ParseFailureLeavesOutputUntouched)
{
	const raw_ip sentinel = ip_bytes({ 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 });
	for (const auto& c : std::vector<std::pair<bool, const char*>>{
		{ true, "10.0.0.1" },        // IPv4 text with the IPv6 parser
		{ false, "::1" },
		{ false, "256.0.0.1" },
		{ false, "1.2.3" },
		{ false, "" },
		{ true, "" },
		{ true, "1:2:3:4:5:6:7:8:9" },
		{ false, "localhost" },
	}) {
		raw_ip ip = sentinel;
		EXPECT_FALSE(parse_raw_ip(c.first, c.second, ip)) << c.second;
		EXPECT_EQ(ip, sentinel) << c.second;
	}
}

TEST(NetAddress, LocalRanges)
{
	struct Case { bool is_v6; const char* text; bool local; };
	const Case cases[] = {
		{ false, "10.0.0.1", true },
		{ false, "10.255.255.255", true },
		{ false, "11.0.0.1", false },
		{ false, "9.255.255.255", false },
		{ false, "172.15.255.255", false },
		{ false, "172.16.0.1", true },
		{ false, "172.31.255.255", true },
		{ false, "172.32.0.1", false },
		{ false, "192.168.1.10", true },
		{ false, "192.169.0.1", false },
		{ false, "169.254.1.1", true },
		{ false, "169.253.1.1", false },
		{ false, "127.0.0.1", true },
		{ false, "127.255.0.7", true },
		{ false, "8.8.8.8", false },
		{ false, "0.0.0.0", false },
		{ true, "::1", true },
		{ true, "::", false },
		{ true, "::2", false },
		{ true, "fc00::1", true },
		{ true, "fd00::1", true },
		{ true, "fe00::1", false },
		{ true, "fe80::1", true },
		{ true, "febf::1", true },
		{ true, "fec0::1", false },
		{ true, "fe7f::1", false },
		{ true, "2001:db8::1", false },
		// An IPv4-mapped address flagged as IPv6 is judged as IPv6.
		{ true, "::ffff:127.0.0.1", false },
		{ true, "::ffff:10.0.0.1", false },
	};
	for (const Case& c : cases) {
		raw_ip ip;
		ASSERT_TRUE(parse_raw_ip(c.is_v6, c.text, ip)) << c.text;
		EXPECT_EQ(is_local_ip(c.is_v6, ip), c.local) << c.text;
	}
}

TEST(NetAddress, Localhost)
{
	struct Case { const char* host; bool local; };
	const Case cases[] = {
		{ "localhost", true },
		{ "127.0.0.1", true },
		{ "::1", true },
		{ "10.1.2.3", true },
		{ "192.168.1.10", true },
		{ "fd00::1", true },
		{ "fe80::1", true },
		{ "LOCALHOST", false },
		{ "Localhost", false },
		{ "localhost.", false },
		{ " localhost", false },
		{ "localhost.localdomain", false },
		{ "8.8.8.8", false },
		{ "example.com", false },
		{ "node.moneroworld.com", false },
		{ "FD00::1", false },          // upper-case hex is not accepted
		{ "", false },
		{ "abc", false },              // hex-looking but not an address
		{ "127.0.0.1:18081", false },  // has ':' so parsed as IPv6 and fails
		{ "::ffff:127.0.0.1", false },
	};
	for (const Case& c : cases) {
		EXPECT_EQ(is_localhost(c.host), c.local) << '"' << c.host << '"';
	}
}

TEST(NetAddress, ResolveWithDnsSwitchOff)
{
	DnsSwitchGuard guard(true);
	for (const char* text : { "localhost", "127.0.0.1", "::1" }) {
		std::string host = text;
		bool is_v6 = true;
		EXPECT_FALSE(resolve_host(host, is_v6));
		EXPECT_EQ(host, text);
		EXPECT_TRUE(is_v6);
	}
}

TEST(NetAddress, ResolveNumericAddresses)
{
	DnsSwitchGuard guard(false);

	std::string host = "0:0::0:1";
	bool is_v6 = false;
	ASSERT_TRUE(resolve_host(host, is_v6));
	EXPECT_TRUE(is_v6);
	EXPECT_EQ(host, "::1");

	host = "2001:0db8:0000:0000:0000:0000:0000:0001";
	is_v6 = false;
	// AI_ADDRCONFIG may drop IPv6 answers on a machine without IPv6; then the IPv4-only retry fails too.
	if (resolve_host(host, is_v6)) {
		EXPECT_TRUE(is_v6);
		EXPECT_EQ(host, "2001:db8::1");
	}

	host = "127.0.0.1";
	is_v6 = true;
	ASSERT_TRUE(resolve_host(host, is_v6));
	EXPECT_FALSE(is_v6);
	EXPECT_EQ(host, "127.0.0.1");
}

// Only names the hosts file answers: tests never ask a name server.
TEST(NetAddress, ResolveLocalName)
{
	DnsSwitchGuard guard(false);

	// "localhost" comes from /etc/hosts, never from the network.
	std::string host = "localhost";
	bool is_v6 = false;
	ASSERT_TRUE(resolve_host(host, is_v6));
	EXPECT_TRUE(host == "127.0.0.1" || host == "::1") << host;
}

TEST(NetAddress, LogLines)
{
	const std::vector<std::string> lines = logged_lines(5, []() {
		raw_ip ip;
		parse_raw_ip(true, "10.0.0.1", ip);
		parse_raw_ip(false, "1.2.3", ip);
		EXPECT_FALSE(is_localhost("fe80::zz"));   // 'z' is refused before parsing: no line
		EXPECT_FALSE(is_localhost("fe80:::1"));   // parsed and failed: one line

		bool is_v6;
		{
			DnsSwitchGuard guard(true);
			std::string host = "example.com";
			resolve_host(host, is_v6);
		}
		std::string host = "localhost";
		resolve_host(host, is_v6);
	});

	// libuv's error text (uv_strerror of UV_EINVAL), not the error's name.
	EXPECT_EQ(count_containing(lines, "Util failed to parse IPv6 address 10.0.0.1, error invalid argument"), 1u);
	EXPECT_EQ(count_containing(lines, "Util failed to parse IPv4 address 1.2.3, error invalid argument"), 1u);
	EXPECT_EQ(count_containing(lines, "failed to parse IPv6 address fe80:::1, error invalid argument"), 1u);
	EXPECT_EQ(count_containing(lines, "EINVAL"), 0u);
	EXPECT_EQ(count_containing(lines, "fe80::zz"), 0u);
	EXPECT_EQ(count_containing(lines, "Util resolve_host was called with DNS disabled for host example.com"), 1u);
	EXPECT_EQ(count_containing(lines, "localhost resolved to 127.0.0.1"), 1u);
}

// TXT answers as dnsmasq sent them: a record of three strings ("1.2.3.4:37889", "5.6.7.8:37889", "second") and a
// record of one empty string. Strings or records that run past their bounds, and cut messages, are refused; records
// of other types are passed over.
TEST(NetAddress, DnsTxtAnswers)
{
	const std::string three = "1234858000010001000000000573656564730671756f72697804746573740000100001c00c00100001000000000023"
		"0d312e322e332e343a33373838390d352e362e372e383a3337383839067365636f6e64";
	const std::string empty = "12348580000100010000000005656d7074790671756f72697804746573740000100001c00c0010000100000000000100";

	auto strings = [](const std::vector<uint8_t>& msg, bool& ok) {
		std::vector<std::string> v;
		ok = parse_dns_txt_answer(msg.data(), msg.size(), [&v](const char* s, size_t n) { v.emplace_back(s, n); });
		return v;
	};

	bool ok = false;
	EXPECT_EQ(strings(test::from_hex_vec(three), ok), (std::vector<std::string>{ "1.2.3.4:37889", "5.6.7.8:37889", "second" }));
	EXPECT_TRUE(ok);
	EXPECT_EQ(strings(test::from_hex_vec(empty), ok), std::vector<std::string>{ "" });
	EXPECT_TRUE(ok);

	// The first string's length byte (offset 47) says 14: the last string then runs past the record.
	std::vector<uint8_t> bad = test::from_hex_vec(three);
	bad[47] = 0x0e;
	strings(bad, ok);
	EXPECT_FALSE(ok);

	// The record's length (offsets 45, 46) one byte longer than the message.
	bad = test::from_hex_vec(three);
	bad[46] = 0x24;
	strings(bad, ok);
	EXPECT_FALSE(ok);

	// Cut short, and cut inside the header.
	bad = test::from_hex_vec(three);
	bad.resize(bad.size() - 5);
	strings(bad, ok);
	EXPECT_FALSE(ok);
	bad.resize(7);
	strings(bad, ok);
	EXPECT_FALSE(ok);

	// The same record as type A (offsets 37, 38): not a TXT record, nothing handed over.
	bad = test::from_hex_vec(three);
	bad[38] = 0x01;
	EXPECT_TRUE(strings(bad, ok).empty());
	EXPECT_TRUE(ok);
}

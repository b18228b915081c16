// The PROXY protocol header a balancer sends in front of a connection: the text form (HAProxy's send-proxy) and the
// binary form (send-proxy-v2), read from the bytes as they arrive. The text lines are the examples of HAProxy's PROXY
// protocol document (its example line and its worst cases of 56, 104, 107 and 15 bytes).
#include "proxy_header.h"

#include "net_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

using namespace quorix;

namespace {

ProxyHeader parse(const std::string& bytes, size_t max_size = 1024)
{
	return parse_proxy_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), max_size);
}

std::string address_text(const ProxyHeader& h)
{
	char buf[64] = {};
	if (h.source_is_v6) {
		inet_ntop(AF_INET6, h.source.data, buf, sizeof(buf));
	}
	else {
		inet_ntop(AF_INET, h.source.data + 12, buf, sizeof(buf));
	}
	return buf;
}

const std::string FFFF6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// HAProxy's send-proxy-v2 header for a TCP over IPv4 client: signature, version 2 and command PROXY, AF_INET and
// STREAM, 12 bytes of addresses and ports.
std::string v2_ipv4(const char* src, uint16_t src_port, const char* dst, uint16_t dst_port)
{
	std::string h("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\x00\x0C", 16);
	std::string a(4, '\0'), b(4, '\0');
	inet_pton(AF_INET, src, &a[0]);
	inet_pton(AF_INET, dst, &b[0]);
	h += a + b;
	h += static_cast<char>(src_port >> 8);
	h += static_cast<char>(src_port & 0xFF);
	h += static_cast<char>(dst_port >> 8);
	h += static_cast<char>(dst_port & 0xFF);
	return h;
}

} // namespace

TEST(ProxyHeader, TextFormKnownAnswers)
{
	struct Row
	{
		const char* name;
		std::string line;
		bool has_source;
		bool is_v6;
		std::string address;
		int port;
	};
	const Row rows[] = {
		{ "the document's example", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", true, false, "192.168.0.1", 56324 },
		{ "worst case TCP4, 56 bytes", "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", true, false, "255.255.255.255", 65535 },
		{ "worst case TCP6, 104 bytes", "PROXY TCP6 " + FFFF6 + " " + FFFF6 + " 65535 65535\r\n", true, true, FFFF6, 65535 },
		{ "worst case UNKNOWN, 107 bytes", "PROXY UNKNOWN " + FFFF6 + " " + FFFF6 + " 65535 65535\r\n", false, false, "", 0 },
		{ "UNKNOWN alone, 15 bytes", "PROXY UNKNOWN\r\n", false, false, "", 0 },
		{ "TCP6 short form", "PROXY TCP6 2001:db8::5 ::1 443 3333\r\n", true, true, "2001:db8::5", 443 },
		{ "port 0", "PROXY TCP4 10.0.0.1 10.0.0.2 0 3333\r\n", true, false, "10.0.0.1", 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		// Whatever follows the header is the client's own data.
		const ProxyHeader h = parse(r.line + "{\"id\":1}\n");
		ASSERT_EQ(h.status, ProxyHeader::Status::Ok) << h.reason;
		EXPECT_EQ(h.version, 1u);
		EXPECT_EQ(h.size, r.line.size());
		EXPECT_EQ(h.has_source, r.has_source);
		if (r.has_source) {
			EXPECT_EQ(h.source_is_v6, r.is_v6);
			EXPECT_EQ(address_text(h), r.address);
			EXPECT_EQ(h.source_port, r.port);
		}

		// Every shorter piece is the start of a header that may still come: nothing is decided before the CR LF.
		for (size_t n = 0; n < r.line.size(); ++n) {
			EXPECT_EQ(parse(r.line.substr(0, n)).status, ProxyHeader::Status::NeedMore) << n;
		}
	}
	EXPECT_EQ(std::string("PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n").size(), 56u);
	EXPECT_EQ(("PROXY TCP6 " + FFFF6 + " " + FFFF6 + " 65535 65535\r\n").size(), 104u);
	EXPECT_EQ(("PROXY UNKNOWN " + FFFF6 + " " + FFFF6 + " 65535 65535\r\n").size(), ProxyHeader::V1_MAX_SIZE);
}

TEST(ProxyHeader, TextFormRefusals)
{
	struct Row { const char* name; std::string bytes; const char* reason; size_t max_size = 1024; };
	const Row rows[] = {
		{ "no CR LF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", "PROXY protocol v1 header is longer than 107 bytes" },
		{ "LF alone", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "PROXY protocol v1 header holds a byte that is not text (0x0a)" },
		{ "CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rx", "PROXY protocol v1 header has a CR without an LF" },
		{ "a byte that is not text", std::string("PROXY TCP4 1.2.3.4\x00", 19), "PROXY protocol v1 header holds a byte that is not text (0x00)" },
		{ "two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", "PROXY protocol v1 header is malformed" },
		{ "a field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "PROXY protocol v1 header is malformed" },
		{ "a field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "PROXY protocol v1 header is malformed" },
		{ "a space at the end", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "PROXY protocol v1 header is malformed" },
		{ "UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY protocol v1 unsupported protocol" },
		{ "lower case", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", "PROXY protocol v1 unsupported protocol" },
		{ "UNKNOWNX", "PROXY UNKNOWNX\r\n", "PROXY protocol v1 header is malformed" },
		{ "TCP4 with an IPv6 source", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", "PROXY protocol v1 invalid source address" },
		{ "TCP6 with an IPv4 source", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", "PROXY protocol v1 invalid source address" },
		{ "a host name", "PROXY TCP4 localhost 5.6.7.8 1 2\r\n", "PROXY protocol v1 invalid source address" },
		{ "a bad destination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", "PROXY protocol v1 invalid destination address" },
		{ "port 65536", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "PROXY protocol v1 invalid source port" },
		{ "a signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", "PROXY protocol v1 invalid source port" },
		{ "a long destination port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 000002\r\n", "PROXY protocol v1 invalid destination port" },
		{ "longer than a small buffer", "PROXY TCP4 255.255.255.255 255.255.255.255 65535", "PROXY protocol v1 header too large (more than 48 bytes)", 48 },
		// Found by the fuzzer: the CR fills the buffer, so its LF can never arrive.
		{ "a CR that fills a small buffer", "PROXY TCP4 1.2.3.4 5.6.7.8 11 22\r", "PROXY protocol v1 header too large (more than 33 bytes)", 33 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		const ProxyHeader h = parse(r.bytes, r.max_size);
		EXPECT_EQ(h.status, ProxyHeader::Status::Invalid);
		EXPECT_STREQ(h.reason, r.reason);
	}
}

TEST(ProxyHeader, BinaryFormAndWhatIsNeitherForm)
{
	// The header HAProxy sends for a client at 203.0.113.7:4567, then the client's line.
	const std::string v2 = v2_ipv4("203.0.113.7", 4567, "127.0.0.1", 3333);
	ASSERT_EQ(v2.size(), 28u);
	const ProxyHeader h = parse(v2 + "{}\n");
	ASSERT_EQ(h.status, ProxyHeader::Status::Ok) << h.reason;
	EXPECT_EQ(h.version, 2u);
	EXPECT_EQ(h.size, 28u);
	EXPECT_TRUE(h.has_source);
	EXPECT_EQ(address_text(h), "203.0.113.7");
	EXPECT_EQ(h.source_port, 4567);
	for (size_t n = 0; n < v2.size(); ++n) {
		EXPECT_EQ(parse(v2.substr(0, n)).status, ProxyHeader::Status::NeedMore) << n;
	}

	// A client that speaks first with no header at all: refused once 16 bytes are there (a v2 header's fixed part);
	// bytes that begin "PROXY " wait for the line instead.
	const std::string login = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"login\"}\n";
	EXPECT_EQ(parse(login.substr(0, 15)).status, ProxyHeader::Status::NeedMore);
	const ProxyHeader no_header = parse(login);
	EXPECT_EQ(no_header.status, ProxyHeader::Status::Invalid);
	EXPECT_STREQ(no_header.reason, "invalid PROXY protocol v2 signature");
	EXPECT_EQ(parse("PROXY TCP4 1.2.3.4 ").status, ProxyHeader::Status::NeedMore);
	EXPECT_STREQ(parse("PROXZ TCP4 1.2.3.4 5.6.7.8 1 2\r\n").reason, "invalid PROXY protocol v2 signature");
}

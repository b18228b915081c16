/*
 * Parses address text into 16-byte raw addresses, tells local ones apart, resolves host names and
 * fetches DNS TXT records. IPv4 is stored in IPv6-mapped form, with its four octets in bytes 12 to
 * 15, and the local check reads them from there. Host names go through getaddrinfo and TXT queries
 * through a resolver state of their own, so the DNS server set here affects only the latter. That
 * server setting is shared between threads under a mutex.
 */
#include "net_address.h"
#include "log.h"

#include <uv.h>

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quorix {

static constexpr char log_category_prefix[] = "Util ";

// Read by resolve_host at each call; a set flag makes it fail before any lookup.
std::atomic<bool> disable_resolve_host{ false };

// out is written only on success; a failure is logged and leaves it as it was.
bool parse_raw_ip(bool is_v6, const char* address, raw_ip& out)
{
	if (is_v6) {
		sockaddr_in6 addr6;
		const int err = uv_ip6_addr(address, 0, &addr6);
		if (err == 0) {
			memcpy(out.data, &addr6.sin6_addr, sizeof(out.data));
			return true;
		}
		LOGWARN(1, "failed to parse IPv6 address " << address << ", error " << uv_strerror(err));
		return false;
	}

	sockaddr_in addr4;
	const int err = uv_ip4_addr(address, 0, &addr4);
	if (err == 0) {
		raw_ip ip;
		ip.data[10] = 0xFF;
		ip.data[11] = 0xFF;
		memcpy(ip.data + 12, &addr4.sin_addr, 4);
		out = ip;
		return true;
	}
	LOGWARN(1, "failed to parse IPv4 address " << address << ", error " << uv_strerror(err));
	return false;
}

bool is_local_ip(bool is_v6, const raw_ip& ip)
{
	const uint8_t* d = ip.data;

	if (is_v6) {
		static constexpr uint8_t loopback[16] = { 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1 };
		if (memcmp(d, loopback, sizeof(loopback)) == 0) {
			return true;
		}
		// fc00::/7 unique local
		if ((d[0] & 0xFE) == 0xFC) {
			return true;
		}
		// fe80::/10 link-local
		return (d[0] == 0xFE) && ((d[1] & 0xC0) == 0x80);
	}

	const uint8_t a = d[12];
	const uint8_t b = d[13];

	return (a == 10) ||
		((a == 172) && (b >= 16) && (b <= 31)) ||
		((a == 192) && (b == 168)) ||
		((a == 169) && (b == 254)) ||
		(a == 127);
}

bool is_localhost(const std::string& host)
{
	if (host.empty()) {
		return false;
	}
	if (host == "localhost") {
		return true;
	}

	// Lets through only characters of a literal address, so most host names end here without a
	// parse warning and none is looked up. A name such as "cafe" passes but then fails to parse as
	// IPv4. Uppercase hex digits are refused.
	for (const char c : host) {
		const bool ok = ((c >= '0') && (c <= '9')) || ((c >= 'a') && (c <= 'f')) || (c == '.') || (c == ':');
		if (!ok) {
			return false;
		}
	}

	const bool is_v6 = (host.find(':') != std::string::npos);
	raw_ip ip;
	return parse_raw_ip(is_v6, host, ip) && is_local_ip(is_v6, ip);
}

// Uses the first address returned and replaces host with its text. When the lookup fails, host and
// is_v6 stay unchanged.
bool resolve_host(std::string& host, bool& is_v6)
{
	if (disable_resolve_host.load(std::memory_order_relaxed)) {
		LOGERR(1, "resolve_host was called with DNS disabled for host " << host);
		return false;
	}

	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_ADDRCONFIG;

	addrinfo* r = nullptr;
	int err = getaddrinfo(host.c_str(), nullptr, &hints, &r);
	if ((err != 0) || !r) {
		LOGWARN(4, "getaddrinfo failed for " << host << ": " << gai_strerror(err) << ", retrying with IPv4 only");
		if (r) {
			freeaddrinfo(r);
			r = nullptr;
		}
		// The second attempt asks for IPv4 alone, in case the query for both families was what
		// failed.
		hints.ai_family = AF_INET;
		err = getaddrinfo(host.c_str(), nullptr, &hints, &r);
	}

	if ((err == 0) && r) {
		const void* addr;
		if (r->ai_family == AF_INET6) {
			addr = &reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr;
			is_v6 = true;
		}
		else {
			addr = &reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
			is_v6 = false;
		}

		char addr_str[64] = {};
		if (inet_ntop(r->ai_family, addr, addr_str, sizeof(addr_str))) {
			LOGINFO(5, log::LightCyan << host << log::NoColor << " resolved to " << log::Gray << addr_str);
			host = addr_str;
		}

		// addr points into this list, so it is freed only after the address was turned into text.
		freeaddrinfo(r);
		return true;
	}

	if (r) {
		freeaddrinfo(r);
	}
	LOGWARN(3, "getaddrinfo failed for " << host << ": " << gai_strerror(err));
	return false;
}

namespace {

// Guards address and port together, so a lookup cannot combine the address of one setting with the
// port of another.
std::mutex g_dnsServerLock;
std::string g_dnsServerIP;
int g_dnsServerPort = 0;

} // namespace

void set_dns_server(const std::string& ipv4, int port)
{
	std::lock_guard<std::mutex> lock(g_dnsServerLock);
	g_dnsServerIP = ipv4;
	g_dnsServerPort = port;
}

// Calls back once per character-string, so a record made of several strings arrives in pieces. The
// text is not null-terminated. Strings already delivered are not withdrawn when a later record
// turns out malformed and the result is false.
bool parse_dns_txt_answer(const uint8_t* msg, size_t size, const std::function<void(const char* text, size_t size)>& callback)
{
	if (!msg || (size > NS_MAXMSG)) {
		return false;
	}

	ns_msg handle;
	if (ns_initparse(msg, static_cast<int>(size), &handle) != 0) {
		return false;
	}

	const int n = ns_msg_count(handle, ns_s_an);
	for (int i = 0; i < n; ++i) {
		ns_rr rr;
		if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) {
			return false;
		}
		// An answer may hold other records too, such as the CNAME that led to the text.
		if ((ns_rr_type(rr) != ns_t_txt) || (ns_rr_class(rr) != ns_c_in)) {
			continue;
		}

		// RDATA: length-prefixed character-strings, none of which may run past the record.
		const uint8_t* p = ns_rr_rdata(rr);
		const uint8_t* end = p + ns_rr_rdlen(rr);
		while (p < end) {
			const size_t k = *(p++);
			// Compared with the bytes left, not by advancing p first: a prefix of 5 with 3 bytes
			// remaining is rejected before anything is read.
			if (k > static_cast<size_t>(end - p)) {
				return false;
			}
			callback(reinterpret_cast<const char*>(p), k);
			p += k;
		}
	}

	return true;
}

bool get_dns_txt_records(const std::string& host, const std::function<void(const char* text, size_t size)>& callback)
{
	// The thread-safe resolver state: each lookup has its own, so seed queries may run on any thread.
	struct __res_state state;
	memset(&state, 0, sizeof(state));
	if (res_ninit(&state) != 0) {
		LOGWARN(3, "res_ninit failed for " << host);
		return false;
	}

	{
		// Held only while the setting is copied, so a slow query does not block other threads.
		std::lock_guard<std::mutex> lock(g_dnsServerLock);
		if (!g_dnsServerIP.empty()) {
			sockaddr_in addr{};
			addr.sin_family = AF_INET;
			addr.sin_port = htons(static_cast<uint16_t>(g_dnsServerPort));
			if (inet_pton(AF_INET, g_dnsServerIP.c_str(), &addr.sin_addr) == 1) {
				// Replaces the system's server list with this single entry. If the text is not an
				// IPv4 address, the system's servers stay in use.
				state.nsaddr_list[0] = addr;
				state.nscount = 1;
			}
		}
	}

	std::vector<uint8_t> answer(NS_MAXMSG);
	const int n = res_nquery(&state, host.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
	// Closed before the result is examined, so both outcomes release the resolver; the answer
	// lives in its own buffer.
	res_nclose(&state);

	if (n < 0) {
		return false;
	}
	// The resolver can report a length greater than the buffer for a truncated answer, hence the
	// limit.
	return parse_dns_txt_answer(answer.data(), std::min<size_t>(static_cast<size_t>(n), answer.size()), callback);
}

// Keeps the first 64 bits of an IPv6 address, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share a key.
// A mapped IPv4 address is kept whole, since its octets lie in the half that would be cleared.
raw_ip host_key(const raw_ip& ip)
{
	raw_ip key = ip;
	if (!ip.is_ipv4_mapped()) {
		memset(key.data + 8, 0, 8);
	}
	return key;
}

} // namespace quorix

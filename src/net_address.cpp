#include "net_address.h"
#include "log.h"

#include <uv.h>

#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

namespace quorix {

static constexpr char log_category_prefix[] = "Util ";

std::atomic<bool> disable_resolve_host{ false };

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

		freeaddrinfo(r);
		return true;
	}

	if (r) {
		freeaddrinfo(r);
	}
	LOGWARN(3, "getaddrinfo failed for " << host << ": " << gai_strerror(err));
	return false;
}

} // namespace quorix

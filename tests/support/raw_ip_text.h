// Test addresses from their text: "10.0.0.7" as an IPv4-mapped raw_ip, "2001:db8::1" as IPv6.
#pragma once

#include "util.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace quorix {

// IPv4 text to its IPv4-mapped form; all zeros when the text is no IPv4 address.
inline raw_ip ipv4(const char* text)
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	if (inet_pton(AF_INET, text, ip.data + 12) != 1) {
		return raw_ip();
	}
	return ip;
}

// IPv4 or IPv6 text; all zeros when it is neither.
inline raw_ip ip_of(const std::string& text)
{
	if (text.find(':') == std::string::npos) {
		return ipv4(text.c_str());
	}
	raw_ip ip;
	if (inet_pton(AF_INET6, text.c_str(), ip.data) != 1) {
		return raw_ip();
	}
	return ip;
}

} // namespace quorix

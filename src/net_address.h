// Address text parsing, local-address classification and host name resolution.
#pragma once

#include "util.h"

#include <atomic>
#include <string>

namespace quorix {

// Set by the no-DNS option: while true, resolve_host never asks the resolver.
extern std::atomic<bool> disable_resolve_host;

// Parses IPv6 text (is_v6) or IPv4 text (stored as ::ffff:a.b.c.d). On failure logs a warning and leaves out untouched.
bool parse_raw_ip(bool is_v6, const char* address, raw_ip& out);
inline bool parse_raw_ip(bool is_v6, const std::string& address, raw_ip& out) { return parse_raw_ip(is_v6, address.c_str(), out); }

// Loopback, private and link-local ranges. An IPv4-mapped address passed with is_v6 true is judged as IPv6.
bool is_local_ip(bool is_v6, const raw_ip& ip);

// True for "localhost" and for numeric addresses (lower-case hex only) that is_local_ip accepts.
bool is_localhost(const std::string& host);

// Replaces host by the text of the first address the system resolver gives; blocks while it resolves.
bool resolve_host(std::string& host, bool& is_v6);

} // namespace quorix

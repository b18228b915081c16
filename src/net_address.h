// Address text parsing, local-address classification and host name resolution.
#pragma once

#include "util.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorix {

// Set by the no-DNS option: while true, resolve_host never asks the resolver.
extern std::atomic<bool> disable_resolve_host;

// Parses IPv6 text (is_v6) or IPv4 text (stored as ::ffff:a.b.c.d). On failure logs a warning and leaves out untouched.
bool parse_raw_ip(bool is_v6, const char* address, raw_ip& out);
inline bool parse_raw_ip(bool is_v6, const std::string& address, raw_ip& out) { return parse_raw_ip(is_v6, address.c_str(), out); }

// Loopback, private and link-local ranges. An IPv4-mapped address passed with is_v6 true is judged as IPv6.
bool is_local_ip(bool is_v6, const raw_ip& ip);

// One host, as bans and per-address limits count them: an IPv6 host holds a whole /64, so the last 8 bytes are
// cleared; IPv4 (kept as ::ffff:a.b.c.d) stays whole.
raw_ip host_key(const raw_ip& ip);

// True for "localhost" and for numeric addresses (lower-case hex only) that is_local_ip accepts.
bool is_localhost(const std::string& host);

// Replaces host by the text of the first address the system resolver gives; blocks while it resolves.
bool resolve_host(std::string& host, bool& is_v6);

// Every character-string of every TXT record of host (DNS, class IN), in answer order; blocks while it asks.
// False when the query fails (no such name, no TXT records, no answer, or an answer that does not parse).
bool get_dns_txt_records(const std::string& host, const std::function<void(const char* text, size_t size)>& callback);

// The TXT character-strings of a DNS answer message. False when the message is malformed; strings of the records
// before the fault have been handed over by then.
bool parse_dns_txt_answer(const uint8_t* msg, size_t size, const std::function<void(const char* text, size_t size)>& callback);

// The name server for get_dns_txt_records as an IPv4 address and port; an empty address restores the system's
// configuration. Tests point the lookups at a server of their own with it.
void set_dns_server(const std::string& ipv4, int port);

} // namespace quorix

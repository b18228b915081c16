// The header a load balancer puts in front of a connection it passes on, telling who the client really is: the PROXY
// protocol of HAProxy, in its text form (version 1, "send-proxy") and its binary form (version 2, "send-proxy-v2").
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>

namespace quorix {

struct ProxyHeader
{
	enum class Status { NeedMore, Invalid, Ok };

	// The longest version-1 line, its CR LF included.
	static constexpr size_t V1_MAX_SIZE = 107;
	// A version-2 header's fixed part: signature, version and command, family, length.
	static constexpr size_t V2_FIXED_SIZE = 16;

	Status status = Status::NeedMore;
	// 1 or 2 once the first bytes tell; 0 before.
	uint32_t version = 0;
	// Ok: the bytes the header takes from the start of the connection's data.
	uint32_t size = 0;
	// Ok: the header names the client (v1 TCP4 or TCP6, v2 command PROXY over IPv4 or IPv6). Without it (v1 UNKNOWN,
	// v2 LOCAL: the balancer's own health check) the connection keeps its socket's address.
	bool has_source = false;
	bool source_is_v6 = false;
	raw_ip source;
	int source_port = 0;
	// Invalid: what is wrong, for the log line.
	char reason[96] = {};
};

// Reads a header from the first `size` bytes a connection sent. A header that can only be longer than `max_size`
// (the read buffer) is invalid. NeedMore: the bytes so far are the start of a header that may still be valid. Bytes
// that begin neither form are read as a version-2 header, so they are refused once its 16 fixed bytes are there.
ProxyHeader parse_proxy_header(const uint8_t* data, size_t size, size_t max_size);

} // namespace quorix

/*
 * Recognises a PROXY protocol header at the start of a connection's bytes and extracts the
 * client's address and port from it. The first bytes choose the text or the binary parser, and
 * each returns a fresh ProxyHeader whose status stays NeedMore until the header is complete or
 * refused. Nothing is remembered between calls, so the caller has to pass the data from its first
 * byte again when more has arrived. Both parsers store IPv4 addresses in the IPv4-mapped IPv6
 * form, so later code sees one layout.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quorix {

namespace {

constexpr char V1_PREFIX[] = "PROXY ";
constexpr size_t V1_PREFIX_SIZE = sizeof(V1_PREFIX) - 1;
constexpr uint8_t V2_SIGNATURE[12] = { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A };

// Declared apart from its definition because GCC does not accept the attribute there; it makes the
// compiler check the arguments against the format.
ProxyHeader invalid(ProxyHeader h, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Works on a copy of the header, so a version already found is kept in the result. A reason too
// long for its array is cut, with the terminator in place.
ProxyHeader invalid(ProxyHeader h, const char* format, ...)
{
	h.status = ProxyHeader::Status::Invalid;
	va_list args;
	va_start(args, format);
	vsnprintf(h.reason, sizeof(h.reason), format, args);
	va_end(args);
	return h;
}

// One field of the version-1 line: [begin, end).
struct Field
{
	const char* begin;
	const char* end;
	size_t size() const { return static_cast<size_t>(end - begin); }
	bool is(const char* text) const { return (size() == strlen(text)) && (memcmp(begin, text, size()) == 0); }
};

bool parse_v1_address(const Field& f, bool is_v6, raw_ip& out)
{
	// inet_pton needs a terminated string and the field has no terminator, hence the copy. The
	// longest IPv6 text is 45 characters, so no valid address is turned away for its length.
	char text[48];
	if (f.size() >= sizeof(text)) {
		return false;
	}
	memcpy(text, f.begin, f.size());
	text[f.size()] = '\0';
	if (is_v6) {
		return inet_pton(AF_INET6, text, out.data) == 1;
	}
	out = raw_ip();
	out.data[10] = 0xFF;
	out.data[11] = 0xFF;
	return inet_pton(AF_INET, text, out.data + 12) == 1;
}

// Decimal 0..65535, one to five digits.
bool parse_v1_port(const Field& f, int& port)
{
	// Five digits give at most 99999, so the sum below cannot overflow an int.
	if ((f.size() < 1) || (f.size() > 5)) {
		return false;
	}
	int value = 0;
	for (const char* p = f.begin; p < f.end; ++p) {
		if ((*p < '0') || (*p > '9')) {
			return false;
		}
		value = value * 10 + (*p - '0');
	}
	if (value > 65535) {
		return false;
	}
	port = value;
	return true;
}

// "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n", or "PROXY UNKNOWN" with anything up
// to the CR LF; single spaces between the fields.
ProxyHeader parse_v1(const uint8_t* data, size_t size, size_t max_size)
{
	ProxyHeader h;
	h.version = 1;
	if (size < V1_PREFIX_SIZE) {
		return h;
	}

	// The line ends at the first CR, which must be followed by LF; everything before it is printable text.
	const size_t limit = std::min(size, ProxyHeader::V1_MAX_SIZE);
	// 0 means no line end was found; a real one lies at 6 or later, behind the prefix.
	size_t end = 0;
	for (size_t i = V1_PREFIX_SIZE; i < limit; ++i) {
		const uint8_t c = data[i];
		if (c == '\r') {
			// The LF would be byte 108 or later. The last CR that fits is at index 105, which
			// makes a line of exactly 107 bytes.
			if (i + 1 >= ProxyHeader::V1_MAX_SIZE) {
				break;
			}
			// The LF may simply not have arrived yet, so this is not an error.
			if (i + 1 >= size) {
				break;
			}
			if (data[i + 1] != '\n') {
				return invalid(h, "PROXY protocol v1 header has a CR without an LF");
			}
			end = i;
			break;
		}
		if ((c < 0x20) || (c > 0x7E)) {
			return invalid(h, "PROXY protocol v1 header holds a byte that is not text (0x%02x)", c);
		}
	}
	// Without a line end, more data helps only while both the protocol's limit and the caller's
	// buffer have room left.
	if (end == 0) {
		if (limit >= ProxyHeader::V1_MAX_SIZE) {
			return invalid(h, "PROXY protocol v1 header is longer than %zu bytes", ProxyHeader::V1_MAX_SIZE);
		}
		if (size >= max_size) {
			return invalid(h, "PROXY protocol v1 header too large (more than %zu bytes)", max_size);
		}
		return h;
	}
	if (end + 2 > max_size) {
		return invalid(h, "PROXY protocol v1 header too large (%zu bytes)", end + 2);
	}

	const char* line = reinterpret_cast<const char*>(data) + V1_PREFIX_SIZE;
	const char* const line_end = reinterpret_cast<const char*>(data) + end;

	// The balancer could not tell who the client is (its own check, or a family it does not pass on).
	static constexpr char UNKNOWN[] = "UNKNOWN";
	// The word must end at a space or at the line's end: "UNKNOWNX" goes on to the field split and
	// is refused there.
	const size_t unknown_size = sizeof(UNKNOWN) - 1;
	if ((static_cast<size_t>(line_end - line) >= unknown_size) && (memcmp(line, UNKNOWN, unknown_size) == 0) &&
		((line + unknown_size == line_end) || (line[unknown_size] == ' '))) {
		h.status = ProxyHeader::Status::Ok;
		h.size = static_cast<uint32_t>(end + 2);
		return h;
	}

	Field fields[5];
	size_t n = 0;
	for (const char* p = line;;) {
		const char* space = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(line_end - p)));
		const char* field_end = space ? space : line_end;
		// Tested before the store, so a sixth field cannot run past the array. An empty field
		// comes from a doubled, leading or trailing space.
		if ((n == 5) || (field_end == p)) {
			return invalid(h, "PROXY protocol v1 header is malformed");
		}
		fields[n++] = Field{ p, field_end };
		if (!space) {
			break;
		}
		p = space + 1;
	}
	if (n != 5) {
		return invalid(h, "PROXY protocol v1 header is malformed");
	}

	bool is_v6;
	if (fields[0].is("TCP4")) {
		is_v6 = false;
	}
	else if (fields[0].is("TCP6")) {
		is_v6 = true;
	}
	else {
		return invalid(h, "PROXY protocol v1 unsupported protocol");
	}

	raw_ip source, destination;
	int source_port = 0, destination_port = 0;
	if (!parse_v1_address(fields[1], is_v6, source)) {
		return invalid(h, "PROXY protocol v1 invalid source address");
	}
	// The destination is checked for form only and is not passed on.
	if (!parse_v1_address(fields[2], is_v6, destination)) {
		return invalid(h, "PROXY protocol v1 invalid destination address");
	}
	if (!parse_v1_port(fields[3], source_port)) {
		return invalid(h, "PROXY protocol v1 invalid source port");
	}
	if (!parse_v1_port(fields[4], destination_port)) {
		return invalid(h, "PROXY protocol v1 invalid destination port");
	}

	h.status = ProxyHeader::Status::Ok;
	h.size = static_cast<uint32_t>(end + 2);
	h.has_source = true;
	h.source_is_v6 = is_v6;
	h.source = source;
	h.source_port = source_port;
	return h;
}

ProxyHeader parse_v2(const uint8_t* data, size_t size, size_t max_size)
{
	ProxyHeader h;
	if (size < ProxyHeader::V2_FIXED_SIZE) {
		return h;
	}
	if (memcmp(data, V2_SIGNATURE, sizeof(V2_SIGNATURE)) != 0) {
		return invalid(h, "invalid PROXY protocol v2 signature");
	}

	// The high half of the byte is the version, the low half the command: 0x21 is version 2,
	// command 1.
	const uint32_t version = data[12] >> 4;
	const uint32_t command = data[12] & 15;
	if (version != 2) {
		return invalid(h, "unsupported PROXY protocol version %u", version);
	}
	h.version = 2;
	if (command > 1) {
		return invalid(h, "invalid PROXY protocol command %u", command);
	}

	// Big-endian count of the bytes after the fixed part: 0x00 0x0C is 12, for a header of 28
	// bytes.
	const uint32_t length = (static_cast<uint32_t>(data[14]) << 8) | data[15];
	const size_t header_size = ProxyHeader::V2_FIXED_SIZE + length;
	// Comes before the NeedMore return, or the caller would wait for bytes its buffer can't hold.
	if (header_size > max_size) {
		return invalid(h, "PROXY protocol v2 header too large (%zu bytes)", header_size);
	}
	if (size < header_size) {
		return h;
	}

	// LOCAL: the balancer speaks for itself; the address block, if any, is skipped.
	if (command == 1) {
		const uint32_t family = data[13] >> 4;
		if (family == 1) {
			// Two 4-byte addresses and two 2-byte ports. The source port follows both addresses,
			// at 16 + 8 = 24. A longer block is accepted, and its extra bytes are counted in the
			// header's size.
			if (length < 12) {
				return invalid(h, "PROXY protocol v2 IPv4 address data too short (%u bytes)", length);
			}
			h.source = raw_ip();
			h.source.data[10] = 0xFF;
			h.source.data[11] = 0xFF;
			memcpy(h.source.data + 12, data + 16, 4);
			h.source_port = (static_cast<int>(data[24]) << 8) | data[25];
			h.source_is_v6 = false;
		}
		else if (family == 2) {
			// Two 16-byte addresses and two ports, so the source port is at 16 + 32 = 48.
			if (length < 36) {
				return invalid(h, "PROXY protocol v2 IPv6 address data too short (%u bytes)", length);
			}
			memcpy(h.source.data, data + 16, 16);
			h.source_port = (static_cast<int>(data[48]) << 8) | data[49];
			h.source_is_v6 = true;
		}
		else {
			return invalid(h, "PROXY protocol v2 unsupported address family %u", family);
		}
		h.has_source = true;
	}

	h.status = ProxyHeader::Status::Ok;
	h.size = static_cast<uint32_t>(header_size);
	return h;
}

} // namespace

ProxyHeader parse_proxy_header(const uint8_t* data, size_t size, size_t max_size)
{
	// Zero bytes would match the text prefix below and be reported as version 1.
	if (size == 0) {
		return ProxyHeader();
	}
	// The text form starts with "PROXY ", the binary form with CR: a byte or two tell them apart.
	const size_t n = std::min(size, V1_PREFIX_SIZE);
	// Compares only what has arrived: "PRO" goes to parse_v1, which asks for more.
	if (memcmp(data, V1_PREFIX, n) == 0) {
		return parse_v1(data, size, max_size);
	}
	return parse_v2(data, size, max_size);
}

} // namespace quorix

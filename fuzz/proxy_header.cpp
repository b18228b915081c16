// libFuzzer target for the PROXY protocol header a balancer puts in front of a connection (the text form "PROXY ...\r\n"
// and the binary form): the bytes arrive in pieces, as reads do, into a buffer of the size the first byte picks. The
// reader must never look past what arrived, must decide once it has a whole header or 107 bytes of a text one, and
// must agree with itself however the bytes were cut.
#include "proxy_header.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 2) {
		return 0;
	}
	// Read buffers from 32 bytes (smaller than some headers) to 1,024 (Stratum's), and the piece size of each read.
	const size_t max_size = 32 + (static_cast<size_t>(data[0]) * 4);
	const size_t piece = 1 + (data[1] % 64);
	data += 2;
	size -= 2;
	if (size > max_size) {
		size = max_size;
	}

	// A copy of exactly what arrived, so reading past it is caught.
	uint8_t* buf = new uint8_t[max_size];
	const ProxyHeader whole = parse_proxy_header(data, size, max_size);

	ProxyHeader h;
	size_t have = 0;
	while (have < size) {
		const size_t n = (size - have < piece) ? (size - have) : piece;
		memcpy(buf + have, data + have, n);
		have += n;
		uint8_t* exact = new uint8_t[have];
		memcpy(exact, buf, have);
		h = parse_proxy_header(exact, have, max_size);
		delete[] exact;
		if (h.status != ProxyHeader::Status::NeedMore) {
			break;
		}
	}
	delete[] buf;

	if (h.status == ProxyHeader::Status::Ok) {
		// A header is never longer than what arrived or the buffer, and a text one fits its 107 bytes.
		if ((h.size == 0) || (h.size > have) || (h.size > max_size) || ((h.version == 1) && (h.size > ProxyHeader::V1_MAX_SIZE))) {
			__builtin_trap();
		}
		if (h.has_source && ((h.source_port < 0) || (h.source_port > 65535))) {
			__builtin_trap();
		}
		// Cut anywhere, the same bytes give the same header.
		if ((whole.status != ProxyHeader::Status::Ok) || (whole.size != h.size) || (whole.has_source != h.has_source) ||
			(h.has_source && ((whole.source != h.source) || (whole.source_port != h.source_port)))) {
			__builtin_trap();
		}
	}
	else if (h.status == ProxyHeader::Status::Invalid) {
		if ((h.reason[0] == '\0') || (whole.status != ProxyHeader::Status::Invalid)) {
			__builtin_trap();
		}
	}
	else if ((h.version == 1) && ((have >= ProxyHeader::V1_MAX_SIZE) || (have >= max_size))) {
		// A text header decides within its 107 bytes, or once the buffer is full.
		__builtin_trap();
	}
	return 0;
}

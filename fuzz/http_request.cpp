// libFuzzer target for the status page's HTTP request heads: arbitrary bytes, fed whole and then in pieces as a
// slow client would send them, go through the parser. Whatever it accepts must name a checked path (no dot
// segment, no control character, no backslash) and a head no longer than the bound; whatever it refuses gets an
// answer the server knows; and reading the same bytes in pieces must come to the same end.
#include "http_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quorix;

namespace {

void check_request(const HttpRequest& r)
{
	if (r.path.empty() || (r.path[0] != '/')) abort();
	for (char c : r.path) {
		const unsigned char u = static_cast<unsigned char>(c);
		if ((u < 0x20) || (u == 0x7F) || (c == '\\')) abort();
	}
	const std::string p = r.path + "/";
	if ((p.find("/../") != std::string::npos) || (p.find("/./") != std::string::npos)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const char* text = reinterpret_cast<const char*>(data);
	HttpRequest whole;
	size_t consumed = 0;
	int status = 0;
	const HttpRequestParser::Result r = HttpRequestParser::parse(text, size, whole, consumed, status);
	if (r == HttpRequestParser::Result::Complete) {
		if ((consumed == 0) || (consumed > size) || (consumed > HttpRequestParser::MAX_HEAD)) abort();
		check_request(whole);
	}
	else if (r == HttpRequestParser::Result::Error) {
		if (!status || !strcmp(http_reason(status), "Unknown")) abort();
	}
	else if (size > HttpRequestParser::MAX_HEAD) {
		abort();
	}

	// Piece by piece, as the server sees a slow sender: the first end reached is the same.
	for (size_t n = 1; n <= size; n += 1 + n / 8) {
		HttpRequest part;
		size_t c = 0;
		int st = 0;
		const HttpRequestParser::Result pr = HttpRequestParser::parse(text, n, part, c, st);
		if (pr == HttpRequestParser::Result::Incomplete) continue;
		if (n == size) break;
		// An end found early must be the end of the whole input too.
		if ((pr != r) || ((pr == HttpRequestParser::Result::Complete) && ((c != consumed) || (part.path != whole.path)))) abort();
		break;
	}
	return 0;
}

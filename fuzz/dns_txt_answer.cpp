// libFuzzer target for DNS TXT answers (the seed nodes' records): arbitrary bytes as a whole answer message go
// through the message parser and the character-string walk of each TXT record.
#include "net_address.h"

#include <cstddef>
#include <cstdint>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	size_t total = 0;
	parse_dns_txt_answer(data, size, [&total](const char* text, size_t n) {
		// Every byte handed over must lie inside the message.
		if ((n > 0) && ((text[0] == 1) || (text[n - 1] == 1))) {
			++total;
		}
		total += n;
	});
	return 0;
}

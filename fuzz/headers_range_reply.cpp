// libFuzzer target for the reader of the daemon's get_block_headers_range replies: any byte string must give a
// result and some complete headers, never a crash, a read past the given bytes or a leak.
#include "daemon_records.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace quorix;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// An exact-size copy, so that any read past the reply's end is caught.
	std::unique_ptr<char[]> buf(new char[size ? size : 1]);
	memcpy(buf.get(), data, size);
	std::vector<ChainMain> headers;
	read_headers_range_reply(buf.get(), size, headers);
	return 0;
}

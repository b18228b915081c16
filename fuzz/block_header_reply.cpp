// libFuzzer target for the reader of the daemon's get_block_header_by_height replies: any byte string must give
// true or false, never a crash, a read past the given bytes or a leak.
#include "daemon_records.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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
	ChainMain c;
	read_block_header_reply(buf.get(), size, c);
	return 0;
}

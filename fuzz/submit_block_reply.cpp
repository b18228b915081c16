// libFuzzer target for the daemon's submit_block reply: any bytes give accepted or not, never a crash.
#include "p2p_server.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string what;
	parse_submit_block_reply(reinterpret_cast<const char*>(data), size, what);
	return 0;
}

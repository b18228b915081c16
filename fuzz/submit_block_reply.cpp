// libFuzzer target for the daemon's submit_block reply, as the P2P relay and the node's own block submission read
// it: any bytes give accepted or not (and a message only for a refusal), never a crash.
#include "p2p_server.h"
#include "quorix.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string what;
	parse_submit_block_reply(reinterpret_cast<const char*>(data), size, what);

	std::string message;
	const int kind = ::quorix::quorix::read_submit_block_reply(reinterpret_cast<const char*>(data), size, message);
	if ((kind < 0) || (kind > 4) || ((kind != 1) && !message.empty())) {
		__builtin_trap();
	}
	return 0;
}

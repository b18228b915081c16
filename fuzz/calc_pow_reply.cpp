// libFuzzer target for the daemon's calc_pow reply: any bytes give true with a hash or false, never a crash.
#include "pow_hash_rpc.h"

#include <cstddef>
#include <cstdint>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	hash h;
	RandomX_Hasher_RPC::parse_calc_pow_reply(reinterpret_cast<const char*>(data), size, h);
	return 0;
}

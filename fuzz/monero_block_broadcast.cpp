// libFuzzer target for the receipt checks of a relayed Monero block: any bytes give a verdict, never a crash or a
// read outside the payload.
#include "p2p_server.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > P2PServer::MAX_BLOB_SIZE) {
		return 0;
	}
	// An exact-size copy, so that the sanitizer sees any read past the end.
	const std::vector<uint8_t> payload(data, data + size);
	MoneroBroadcastLayout layout;
	parse_monero_block_broadcast(payload.data(), static_cast<uint32_t>(size), layout);
	return 0;
}

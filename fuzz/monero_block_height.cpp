// libFuzzer target for the height a Monero block blob's miner transaction holds, as the node reads it from a peer's
// block before submitting it: any bytes give a height or false, never a read past the end.
#include "quorix.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// A copy of exactly the input's size, so that AddressSanitizer sees any read past its end.
	const std::vector<uint8_t> blob(data, data + size);
	uint64_t height = 0;
	::quorix::quorix::read_block_height(blob.data(), blob.size(), height);
	return 0;
}

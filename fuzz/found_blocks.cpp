// libFuzzer target for the found-blocks file reader: any bytes give a list of records, never a crash.
#include "quorix_main.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
	std::vector<FoundBlock> blocks;
	read_found_blocks(in, blocks);
	// Every record takes at least five characters of the file.
	if (blocks.size() * 5 > size + 5) {
		__builtin_trap();
	}
	return 0;
}

// The daemon start-up chain: get_info, get_version, miner data and the block header download.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

uint32_t quorix::parse_block_headers_range(const char* data, size_t size)
{
	(void)data;
	(void)size;
	return 0;
}

void quorix::download_block_headers4(uint64_t start, uint64_t end)
{
	(void)start;
	(void)end;
}

void quorix::get_miner_data(bool retry)
{
	(void)retry;
}

} // namespace quorix

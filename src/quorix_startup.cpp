// The second start-up stage: the servers, the miner, the ZMQ reader and the merge-mining clients.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

void quorix::start_second_stage(const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& host)
{
	(void)data;
	(void)size;
	(void)start;
	(void)end;
	(void)host;
}

} // namespace quorix

// libFuzzer target for the reader of the daemon's get_miner_data replies: any byte string must give a result code,
// never a crash, a read past the given bytes or a leak.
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
	std::unique_ptr<char[]> buf(new char[size ? size : 1]);
	memcpy(buf.get(), data, size);
	MinerData d;
	read_miner_data_reply(buf.get(), size, d);
	return 0;
}

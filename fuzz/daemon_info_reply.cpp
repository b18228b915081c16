// libFuzzer target for the readers of the daemon's get_info and get_version replies: any byte string must give a
// result, never a crash, a read past the given bytes or a leak.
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
	DaemonInfo info;
	read_get_info_reply(buf.get(), size, info);
	DaemonVersion version;
	read_get_version_reply(buf.get(), size, version);
	return 0;
}

// libFuzzer target for the parameters-file reader: any bytes give option groups, and every group goes through the
// option rules, never a crash. Construction (which resolves daemon hosts) is left out.
#include "log.h"
#include "params.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
	const Params::Groups groups = Params::read_params_file(in);

	// Logging stays off: the options write only process-wide switches.
	log::GLOBAL_LOG_LEVEL = -1;
	Params p;
	for (const Params::Group& g : groups) {
		if (g.empty() || g[0].empty()) {
			__builtin_trap();
		}
		p.parse_option(g);
	}
	log::GLOBAL_LOG_LEVEL = -1;
	return 0;
}

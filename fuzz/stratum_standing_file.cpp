// libFuzzer target for the Stratum server's record of addresses with work, as read at start: arbitrary bytes go
// through the whole parse (header, address keys, numbers, ranges, repeats, size bounds). What it accepts must keep
// every entry within the bounds, and written out and read again it must give the same record.
// With FUZZ_SEED_DIR set, start-up writes a record the server wrote there as a seed input.
#include "log.h"
#include "stratum_standing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

using namespace quorix;

namespace {

// The record's lines in order: the map behind it has no order of its own.
std::vector<std::string> sorted_lines(const std::string& text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) lines.push_back(line);
	std::sort(lines.begin(), lines.end());
	return lines;
}

} // namespace

constexpr uint64_t BAN_TIME = 600;
constexpr uint64_t NOW_STEADY = 1000;
constexpr int64_t NOW_WALL = 1700000000;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (const char* dir = getenv("FUZZ_SEED_DIR")) {
		StratumStanding s(BAN_TIME);
		raw_ip v4;
		v4.data[10] = v4.data[11] = 0xFF;
		v4.data[12] = 10;
		s.on_work(v4, 3, NOW_STEADY - 10);
		raw_ip v6;
		v6.data[0] = 0x20;
		v6.data[1] = 0x01;
		s.on_work(v6, 1, NOW_STEADY - 100);
		std::ofstream(std::string(dir) + "/record") << s.serialize(NOW_STEADY, NOW_WALL);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static bool quiet = (log::GLOBAL_LOG_LEVEL = -1, true);
	(void)quiet;

	StratumStanding standing(BAN_TIME);
	std::string error;
	if (!standing.parse(reinterpret_cast<const char*>(data), size, NOW_STEADY, NOW_WALL, error)) {
		if (standing.size() != 0 || error.empty()) {
			abort();
		}
		return 0;
	}
	if (standing.size() > StratumStanding::MAX_ADDRESSES) {
		abort();
	}
	const std::string text = standing.serialize(NOW_STEADY, NOW_WALL);
	StratumStanding again(BAN_TIME);
	if (!again.parse(text.data(), text.size(), NOW_STEADY, NOW_WALL, error) || (again.size() != standing.size()) ||
		(sorted_lines(again.serialize(NOW_STEADY, NOW_WALL)) != sorted_lines(text))) {
		abort();
	}
	return 0;
}

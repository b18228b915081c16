// libFuzzer target for the Stratum server's record of addresses with work, as read at start: arbitrary bytes go
// through the whole parse (header, address keys, numbers, ranges, repeats, size bounds). What it accepts must keep
// every entry within the bounds, and written out and read again it must give the same record.
#include "log.h"
#include "stratum_standing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static bool quiet = (log::GLOBAL_LOG_LEVEL = -1, true);
	(void)quiet;
	constexpr uint64_t BAN_TIME = 600;
	constexpr uint64_t NOW_STEADY = 1000;
	constexpr int64_t NOW_WALL = 1700000000;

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

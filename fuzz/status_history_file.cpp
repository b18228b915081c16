// libFuzzer target for the status page's chart samples as read at start ("status_history"): arbitrary bytes go
// through the whole parse (header, sample and payout lines, numbers, growing times, size bounds, samples dated after
// now). What it accepts must keep within the bounds, and written out and read again it must give the same record.
// With FUZZ_SEED_DIR set, start-up writes a record the node wrote there as a seed input.
#include "log.h"
#include "status_history.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quorix;

constexpr int64_t NOW = 1700000000;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (const char* dir = getenv("FUZZ_SEED_DIR")) {
		StatusHistory h;
		for (int64_t i = 5; i >= 1; --i) h.add({ NOW - i * 60, 1000 + static_cast<uint64_t>(i), 50000, static_cast<uint64_t>(i % 2), 3, 10 });
		h.add_payout({ 3000000, 600000000000ull });
		std::ofstream(std::string(dir) + "/record") << h.serialize();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static bool quiet = (log::GLOBAL_LOG_LEVEL = -1, true);
	(void)quiet;

	StatusHistory h;
	std::string error;
	if (!h.parse(reinterpret_cast<const char*>(data), size, NOW, error)) {
		if (!h.samples().empty() || !h.payouts().empty() || error.empty()) abort();
		return 0;
	}
	if ((h.samples().size() > StatusHistory::MAX_SAMPLES) || (h.payouts().size() > StatusHistory::MAX_PAYOUTS)) abort();
	for (size_t i = 1; i < h.samples().size(); ++i) {
		if (h.samples()[i].time <= h.samples()[i - 1].time) abort();
	}
	// Nothing dated beyond the skew after now is kept.
	if (!h.samples().empty() && (h.samples().back().time > NOW + StatusHistory::FUTURE_SKEW_SECONDS)) abort();
	const std::string text = h.serialize();
	StatusHistory again;
	if (!again.parse(text.data(), text.size(), NOW, error) || !(again.samples() == h.samples()) || !(again.payouts() == h.payouts())) abort();
	return 0;
}

// libFuzzer target for AUX_JOB_DONATION payloads: arbitrary bytes go through every check of a received donation
// (size, expiry, both signature checks with their point decoding, timestamp, entry layout, seen keys). The per-peer
// rate limit is reset for each input so that every input is examined.
#include "aux_job_donation.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static bool quiet = (log::GLOBAL_LOG_LEVEL = -1, true);
	(void)quiet;
	static AuxJobDonations donations;

	if (size > 131067) {
		return 0;
	}
	int64_t last_at = 0;
	std::vector<MergeMiningJob> jobs;
	int64_t timestamp = 0;
	donations.on_donation(data, static_cast<uint32_t>(size), last_at, "fuzz", jobs, timestamp);
	if (donations.seen_count() > 100000) {
		donations.expire_seen(INT64_MAX);
	}
	return 0;
}

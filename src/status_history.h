// What the status page draws its charts from: one sample a minute of this node's and the pool's hashrate, the
// shares this node found and its peers, for the last 24 hours, and the payouts of the blocks the pool found. The
// record is bounded and kept in the data folder across restarts ("status_history"), written whole through a
// temporary file and read back with the usual checks: a damaged file is named in one log line and ignored.
//
// The samples are dated by the wall clock, which can be wrong: a sample dated more than FUTURE_SKEW_SECONDS after
// now came from a clock that ran ahead. Read from the file it is dropped (one log line), and so never saved again;
// a new sample drops those after it the same way, so a clock stepped back stops the charts for at most the skew,
// not for the whole step (nor, once saved, for good).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace quorix {

class StatusHistory
{
public:
	static constexpr uint64_t SAMPLE_SECONDS = 60;
	static constexpr uint64_t KEEP_SECONDS = 24 * 3600;
	// One a minute for a day, and room for a clock that ran a little fast.
	static constexpr size_t MAX_SAMPLES = KEEP_SECONDS / SAMPLE_SECONDS + 60;
	static constexpr size_t MAX_PAYOUTS = 64;
	// Two samples' worth: the clock corrections of a synchronised clock stay well within it.
	static constexpr int64_t FUTURE_SKEW_SECONDS = 2 * SAMPLE_SECONDS;
	// The longest line of the file, and so its largest size.
	static constexpr size_t MAX_LINE = 160;
	static constexpr size_t MAX_FILE_SIZE = (MAX_SAMPLES + MAX_PAYOUTS + 1) * MAX_LINE;
	static constexpr char FILE_NAME[] = "status_history";
	static constexpr char FILE_HEADER[] = "quorix status history 1";

	struct Sample
	{
		// Wall-clock seconds.
		int64_t time = 0;
		// This node's Stratum hashrate (15-minute estimate) and the pool's, hashes a second.
		uint64_t hashrate = 0;
		uint64_t pool_hashrate = 0;
		// Shares of the side chain this node's miners found since the sample before.
		uint64_t shares = 0;
		uint32_t peers_in = 0;
		uint32_t peers_out = 0;

		bool operator==(const Sample& o) const
		{
			return (time == o.time) && (hashrate == o.hashrate) && (pool_hashrate == o.pool_hashrate) && (shares == o.shares) &&
				(peers_in == o.peers_in) && (peers_out == o.peers_out);
		}
	};

	// This node's wallet's part of a Monero block the pool found.
	struct Payout
	{
		uint64_t height = 0;
		uint64_t amount = 0;

		bool operator==(const Payout& o) const { return (height == o.height) && (amount == o.amount); }
	};

	// Appends a sample; older samples than KEEP_SECONDS before it go, and so do those dated more than
	// FUTURE_SKEW_SECONDS after it (the clock went back: one log line). A sample not later than the last one left
	// replaces nothing and is dropped.
	bool add(const Sample& s);
	// Records a payout (a height already known is replaced); the oldest goes past MAX_PAYOUTS.
	void add_payout(const Payout& p);

	const std::deque<Sample>& samples() const { return m_samples; }
	const std::deque<Payout>& payouts() const { return m_payouts; }
	bool changed() const { return m_changed; }
	void saved() { m_changed = false; }

	std::string serialize() const;
	// Replaces the record with a file's text. A damaged text (a header that is not ours, a line that is not a
	// sample or a payout, times that do not grow, too many lines or bytes) leaves the record empty and gives false
	// with the reason. Samples older than KEEP_SECONDS before now are skipped, and so are those dated more than
	// FUTURE_SKEW_SECONDS after now (counted in from_future()).
	bool parse(const char* data, size_t size, int64_t now, std::string& error);
	// Samples the last parse skipped as dated after now.
	size_t from_future() const { return m_fromFuture; }

	// Reads the file; one log line when it is missing, damaged or cannot be read (the record then starts empty).
	void load(const std::string& path, int64_t now);
	// Writes it whole; false (with a log line) when it could not be.
	bool save(const std::string& path);

private:
	std::deque<Sample> m_samples;
	std::deque<Payout> m_payouts;
	bool m_changed = false;
	size_t m_fromFuture = 0;
};

} // namespace quorix

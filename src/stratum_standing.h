// The Stratum server's record of addresses where connections showed work lately: how many connections there held
// work at once, and until when that counts. A rig that reconnects, or a farm's rigs coming back after a drop or a
// restart of the node, take their places back at once and keep their lane in the check queue. The record is
// bounded and kept in the data folder across restarts. Addresses are keyed as the check queue keys them (an IPv4
// address, or an IPv6 /64).
#pragma once

#include "tcp_server.h"
#include "util.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <tsl/robin_map.h>

namespace quorix {

class StratumStanding
{
public:
	// Addresses remembered; past it, expired ones are pruned, then any one goes.
	static constexpr size_t MAX_ADDRESSES = 65536;
	// No address stands for more connections than the server ever keeps.
	static constexpr uint32_t MAX_COUNT = 65536;
	// The longest text line of the file, and so its largest size.
	static constexpr size_t MAX_LINE = 96;
	static constexpr size_t MAX_FILE_SIZE = (MAX_ADDRESSES + 1) * MAX_LINE;
	static constexpr char FILE_NAME[] = "stratum_standing";
	static constexpr char FILE_HEADER[] = "quorix stratum standing 1";
	// Seconds between two saves while work comes in (the record is saved at stop too).
	static constexpr uint64_t SAVE_INTERVAL_SECONDS = 60;

	struct Entry
	{
		// The most connections there that held work at once, counted until count_until; the address stands until
		// `until` (the last work shown there plus the ban time). Steady seconds.
		uint32_t count;
		uint64_t count_until;
		uint64_t until;
	};

	explicit StratumStanding(uint64_t ban_time) : m_banTime(ban_time) {}

	// A connection at `key` showed work at `now`; `worked_now` connections there hold work at once, this one too.
	void on_work(const raw_ip& key, uint32_t worked_now, uint64_t now);
	// A connection there showed work within the ban time.
	bool worked(const raw_ip& key, uint64_t now) const { return until(key, now) > now; }
	// Connections there that held work at once within the ban time (0 when none), and when that standing ends.
	uint32_t count(const raw_ip& key, uint64_t now) const;
	uint64_t until(const raw_ip& key, uint64_t now) const;
	size_t size() const { return m_entries.size(); }
	bool changed() const { return m_changed; }

	// The record as the file holds it: wall-clock times, expired entries left out.
	std::string serialize(uint64_t now_steady, int64_t now_wall) const;
	// Replaces the record with a file's text. A damaged text (a line that is not an entry, an address key that is
	// not one, a count out of range, a repeated address, too many lines or bytes) leaves the record empty and gives
	// false with the reason. Expired entries are skipped; no entry stands longer than the ban time from now, so a
	// file cannot give an address more standing than it could have earned.
	bool parse(const char* data, size_t size, uint64_t now_steady, int64_t now_wall, std::string& error);

	// Reads the file in the data folder; one log line when it is missing, damaged or cannot be read (then the record
	// starts empty).
	void load(const std::string& path, uint64_t now_steady, int64_t now_wall);
	// What changed so far is on its way to the file.
	void saved() { m_changed = false; }

	// Whether `key` is an address key: an IPv4-mapped address, or an IPv6 address whose low 64 bits are zero.
	static bool is_address_key(const raw_ip& key);

private:
	uint64_t m_banTime;
	tsl::robin_map<raw_ip, Entry, RawIpHasher> m_entries;
	bool m_changed = false;
};

} // namespace quorix

/*
 * Remembers for each address how many connections there held work at once, and turns that into
 * text and back so it survives a restart. on_work writes the entries, count and until read them,
 * and an expired entry answers as absent until new work renews it or a full table sweeps it out.
 * Times in memory are steady seconds and times in the text are wall-clock seconds; serialize and
 * parse convert between them with the two clock readings passed in, which must belong to the same
 * moment. load wraps parse and leaves the record empty on failure.
 */
#include "stratum_standing.h"

#include "log.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "StratumServer ";

constexpr char StratumStanding::FILE_NAME[];
constexpr char StratumStanding::FILE_HEADER[];

bool StratumStanding::is_address_key(const raw_ip& key)
{
	if (key.is_ipv4_mapped()) {
		return true;
	}
	static constexpr uint8_t zeros[8] = {};
	// The last eight bytes are the low half of the address: 2001:db8:: with zeros there passes as
	// a /64 key, 2001:db8::1 does not.
	return memcmp(key.data + 8, zeros, sizeof(zeros)) == 0;
}

void StratumStanding::on_work(const raw_ip& key, uint32_t worked_now, uint64_t now)
{
	// Zero becomes 1, so a stored count stays in the range 1 to MAX_COUNT that parse demands of a
	// saved line.
	worked_now = std::min(std::max<uint32_t>(worked_now, 1), MAX_COUNT);
	auto it = m_entries.find(key);
	if (it == m_entries.end()) {
		if (m_entries.size() >= MAX_ADDRESSES) {
			for (auto i = m_entries.begin(); i != m_entries.end();) {
				i = (i->second.until <= now) ? m_entries.erase(i) : std::next(i);
			}
			// Nothing had expired, so an arbitrary live entry gives way and the table stays within
			// the address limit parse enforces.
			if (m_entries.size() >= MAX_ADDRESSES) {
				m_entries.erase(m_entries.begin());
			}
		}
		it = m_entries.emplace(key, Entry{ 0, 0, 0 }).first;
	}
	Entry& e = it.value();
	// A farm's count lasts a ban time from when that many last held work at once; then it falls to what holds
	// work now. A rig reconnecting again and again holds one at a time: it never counts for more.
	if ((worked_now >= e.count) || (now >= e.count_until)) {
		// With a ban time of 600, 50 workers at second 1000 hold the count until 1600. One worker
		// at 1200 moves just `until`, to 1800; one at 1600 sets the count to 1.
		e.count = worked_now;
		e.count_until = now + m_banTime;
	}
	e.until = now + m_banTime;
	m_changed = true;
}

uint32_t StratumStanding::count(const raw_ip& key, uint64_t now) const
{
	auto it = m_entries.find(key);
	if ((it == m_entries.end()) || (now >= it->second.until)) {
		return 0;
	}
	// Past count_until the address still stands for having shown work, so it counts as one.
	return (now < it->second.count_until) ? it->second.count : 1;
}

uint64_t StratumStanding::until(const raw_ip& key, uint64_t now) const
{
	auto it = m_entries.find(key);
	return ((it != m_entries.end()) && (now < it->second.until)) ? it->second.until : 0;
}

std::string StratumStanding::serialize(uint64_t now_steady, int64_t now_wall) const
{
	std::string text = FILE_HEADER;
	text += '\n';
	text.reserve(m_entries.size() * 64);
	// At steady 500 and wall 10000 the offset is 9500, so an entry ending at steady 800 is written
	// as 10300.
	const int64_t offset = now_wall - static_cast<int64_t>(now_steady);
	for (const auto& kv : m_entries) {
		const Entry& e = kv.second;
		if (e.until <= now_steady) {
			continue;
		}
		// A lapsed count is written as ending now; parse turns that into zero seconds left, and
		// count then gives 1.
		const uint64_t count_until = std::max(e.count_until, now_steady);
		text += to_hex(kv.first.data, sizeof(kv.first.data));
		text += ' ' + std::to_string(e.count) + ' ' + std::to_string(static_cast<int64_t>(count_until) + offset) + ' ' +
			std::to_string(static_cast<int64_t>(e.until) + offset) + '\n';
	}
	return text;
}

namespace {

// A decimal number of at most 18 digits, nothing else: it cannot wrap a signed 64-bit value.
bool read_number(const char*& p, const char* end, int64_t& out)
{
	const char* start = p;
	int64_t v = 0;
	while ((p < end) && (*p >= '0') && (*p <= '9')) {
		if (p - start >= 18) {
			return false;
		}
		v = v * 10 + (*p - '0');
		++p;
	}
	out = v;
	return p > start;
}

} // namespace

bool StratumStanding::parse(const char* data, size_t size, uint64_t now_steady, int64_t now_wall, std::string& error)
{
	m_entries.clear();
	m_changed = false;
	auto fail = [this, &error](const std::string& why) {
		m_entries.clear();
		error = why;
		return false;
	};

	if (size > MAX_FILE_SIZE) {
		return fail("larger than " + std::to_string(MAX_FILE_SIZE) + " bytes");
	}
	const char* end = data + size;
	const char* p = data;
	size_t line_no = 0;
	while (p < end) {
		const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
		if (!nl) {
			return fail("line " + std::to_string(line_no + 1) + " has no line feed");
		}
		const char* line_end = nl;
		const std::string where = "line " + std::to_string(line_no + 1);
		if (static_cast<size_t>(line_end - p) > MAX_LINE) {
			return fail(where + " is too long");
		}
		if (line_no == 0) {
			if ((static_cast<size_t>(line_end - p) != strlen(FILE_HEADER)) || (memcmp(p, FILE_HEADER, strlen(FILE_HEADER)) != 0)) {
				return fail("not a standing record");
			}
		}
		else {
			if (m_entries.size() >= MAX_ADDRESSES) {
				return fail("more than " + std::to_string(MAX_ADDRESSES) + " addresses");
			}
			raw_ip key;
			const size_t hex_len = sizeof(key.data) * 2;
			// The length test comes first, so from_hex and p[hex_len] stay inside this line.
			if ((static_cast<size_t>(line_end - p) < hex_len + 1) || !from_hex(p, hex_len, key.data, sizeof(key.data)) || (p[hex_len] != ' ')) {
				return fail(where + ": no address key");
			}
			if (!is_address_key(key)) {
				return fail(where + ": not an address key");
			}
			const char* q = p + hex_len + 1;
			int64_t count = 0, count_until = 0, until = 0;
			// q is compared with line_end before each separator is read, so a short line fails
			// without a read past its end.
			if (!read_number(q, line_end, count) || (q == line_end) || (*q++ != ' ') ||
				!read_number(q, line_end, count_until) || (q == line_end) || (*q++ != ' ') ||
				!read_number(q, line_end, until) || (q != line_end)) {
				return fail(where + ": not three numbers");
			}
			if ((count < 1) || (count > static_cast<int64_t>(MAX_COUNT)) || (count_until > until)) {
				return fail(where + ": count or times out of range");
			}
			if (m_entries.find(key) != m_entries.end()) {
				return fail(where + ": address repeated");
			}
			// Standing from before the ban time was shortened, or from a clock that went back, ends within a ban
			// time from now.
			const int64_t latest = now_wall + static_cast<int64_t>(m_banTime);
			// With a ban time of 600 at wall time 10000, a stored 12000 is cut to 10600, which
			// leaves 600 seconds.
			until = std::min(until, latest) - now_wall;
			count_until = std::min(count_until, latest) - now_wall;
			if (until > 0) {
				const uint64_t base = now_steady;
				m_entries.emplace(key, Entry{ static_cast<uint32_t>(count), base + static_cast<uint64_t>(std::max<int64_t>(count_until, 0)),
					base + static_cast<uint64_t>(until) });
			}
		}
		p = nl + 1;
		++line_no;
	}
	if (line_no == 0) {
		return fail("empty");
	}
	return true;
}

void StratumStanding::load(const std::string& path, uint64_t now_steady, int64_t now_wall)
{
	m_entries.clear();
	std::string text, why;
	if (!platform::read_regular_file(path, MAX_FILE_SIZE, text, why)) {
		if (errno == ENOENT) {
			LOGINFO(1, "no " << path << " yet: starting with no addresses with work");
		}
		else {
			LOGWARN(1, "couldn't read " << path << " (" << why << "): starting with no addresses with work");
		}
		return;
	}
	std::string error;
	if (!parse(text.data(), text.size(), now_steady, now_wall, error)) {
		LOGWARN(1, path << " is damaged (" << error << "): starting with no addresses with work");
		return;
	}
	LOGINFO(3, "loaded " << m_entries.size() << " addresses with work from " << path);
}

} // namespace quorix

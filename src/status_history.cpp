// The status page's record of samples and payouts, and its file.
#include "status_history.h"

#include "log.h"
#include "platform.h"

#include <cerrno>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "HTTPServer ";

namespace {

// A decimal number of at most 19 digits (every value fits in 63 bits), or false.
bool read_number(const char*& p, const char* end, uint64_t& out)
{
	const char* start = p;
	uint64_t v = 0;
	while ((p < end) && (*p >= '0') && (*p <= '9')) {
		// A 20th digit fails the read, leading zeros included. The largest value accepted,
		// nineteen nines, is below 2^64, so the multiplication never wraps.
		if (p - start >= 19) {
			return false;
		}
		v = v * 10 + static_cast<uint64_t>(*p - '0');
		++p;
	}
	out = v;
	// At least one digit is needed: an empty run, such as before a second blank or a minus sign,
	// gives false.
	return p > start;
}

// Numbers separated by single blanks, exactly `count` of them up to the line's end.
bool read_numbers(const char* p, const char* end, uint64_t* out, size_t count)
{
	for (size_t i = 0; i < count; ++i) {
		if (i > 0) {
			if ((p == end) || (*p++ != ' ')) {
				return false;
			}
		}
		if (!read_number(p, end, out[i])) {
			return false;
		}
	}
	// Anything after the last number fails the line, even a single trailing blank.
	return p == end;
}

} // namespace

bool StatusHistory::add(const Sample& s)
{
	// With samples at 940 and 1000 and a new one at 850, the limit is 850 + 120 = 970: 1000 goes,
	// 940 stays, and the new sample is then refused because it is not later than 940. The record
	// has changed all the same, so m_changed is set before that return.
	size_t ahead = 0;
	while (!m_samples.empty() && (m_samples.back().time > s.time + FUTURE_SKEW_SECONDS)) {
		m_samples.pop_back();
		++ahead;
	}
	if (ahead) {
		m_changed = true;
		LOGWARN(1, "the clock went back: dropped " << ahead << " chart samples dated more than " << FUTURE_SKEW_SECONDS << " s after now");
	}
	// Keeps the times strictly growing, which parse() demands of the file.
	if (!m_samples.empty() && (s.time <= m_samples.back().time)) {
		return false;
	}
	m_samples.push_back(s);
	// The new sample is never too old against itself, so at least that one stays. The count limit
	// is 1440 + 60 = 1500.
	while (!m_samples.empty() && ((m_samples.front().time + static_cast<int64_t>(KEEP_SECONDS) < s.time) || (m_samples.size() > MAX_SAMPLES))) {
		m_samples.pop_front();
	}
	m_changed = true;
	return true;
}

void StatusHistory::add_payout(const Payout& p)
{
	// Heights must stay unique because parse() rejects a file that repeats one. A replaced payout
	// keeps its place in the queue, so the one dropped below is the earliest added, not the lowest
	// height.
	for (Payout& q : m_payouts) {
		if (q.height == p.height) {
			q = p;
			m_changed = true;
			return;
		}
	}
	m_payouts.push_back(p);
	if (m_payouts.size() > MAX_PAYOUTS) {
		m_payouts.pop_front();
	}
	m_changed = true;
}

std::string StatusHistory::serialize() const
{
	std::string s = std::string(FILE_HEADER) + '\n';
	char line[MAX_LINE + 1];
	for (const Sample& x : m_samples) {
		// The longest sample line has 108 characters with its line feed (four numbers of 20, two
		// of 10, the letter and six blanks), so it fits both this buffer and the MAX_LINE check in
		// parse().
		snprintf(line, sizeof(line), "s %lld %llu %llu %llu %u %u\n", static_cast<long long>(x.time), static_cast<unsigned long long>(x.hashrate),
			static_cast<unsigned long long>(x.pool_hashrate), static_cast<unsigned long long>(x.shares), x.peers_in, x.peers_out);
		s += line;
	}
	for (const Payout& p : m_payouts) {
		snprintf(line, sizeof(line), "p %llu %llu\n", static_cast<unsigned long long>(p.height), static_cast<unsigned long long>(p.amount));
		s += line;
	}
	return s;
}

bool StatusHistory::parse(const char* data, size_t size, int64_t now, std::string& error)
{
	m_samples.clear();
	m_payouts.clear();
	// Nothing waits to be saved after a parse; load() sets the flag again when samples from the
	// future were left out.
	m_changed = false;
	m_fromFuture = 0;
	auto fail = [this, &error](const std::string& why) {
		m_samples.clear();
		m_payouts.clear();
		m_fromFuture = 0;
		error = why;
		return false;
	};

	if (size > MAX_FILE_SIZE) {
		return fail("larger than " + std::to_string(MAX_FILE_SIZE) + " bytes");
	}

	const char* p = data;
	const char* const end = data + size;
	size_t line_no = 0;
	int64_t last_time = INT64_MIN;
	size_t samples = 0;
	while (p < end) {
		const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
		if (!nl) {
			// A text cut off within its last line is caught here, since serialize() ends each line
			// with a line feed.
			return fail("line " + std::to_string(line_no + 1) + " has no line feed");
		}
		const std::string where = "line " + std::to_string(line_no + 1);
		if (static_cast<size_t>(nl - p) > MAX_LINE) {
			return fail(where + " is too long");
		}
		if (line_no == 0) {
			if ((static_cast<size_t>(nl - p) != strlen(FILE_HEADER)) || (memcmp(p, FILE_HEADER, strlen(FILE_HEADER)) != 0)) {
				return fail("not a status history");
			}
		}
		else if ((nl - p >= 2) && (p[0] == 's') && (p[1] == ' ')) {
			uint64_t v[6];
			if (!read_numbers(p + 2, nl, v, 6) || (v[4] > UINT32_MAX) || (v[5] > UINT32_MAX)) {
				return fail(where + ": not a sample");
			}
			const int64_t t = static_cast<int64_t>(v[0]);
			// last_time and the count below also follow samples that are then skipped, so order
			// and number are checked over the whole file.
			if (t <= last_time) {
				return fail(where + ": times do not grow");
			}
			if (++samples > MAX_SAMPLES) {
				return fail("more than " + std::to_string(MAX_SAMPLES) + " samples");
			}
			last_time = t;
			// With limits of 120 and 86400 seconds, now + 120 and now - 86400 are still kept, now
			// + 121 is counted as future, and now - 86401 is skipped without being counted.
			if (t > now + FUTURE_SKEW_SECONDS) {
				++m_fromFuture;
			}
			else if (t + static_cast<int64_t>(KEEP_SECONDS) >= now) {
				m_samples.push_back(Sample{ t, v[1], v[2], v[3], static_cast<uint32_t>(v[4]), static_cast<uint32_t>(v[5]) });
			}
		}
		else if ((nl - p >= 2) && (p[0] == 'p') && (p[1] == ' ')) {
			uint64_t v[2];
			if (!read_numbers(p + 2, nl, v, 2)) {
				return fail(where + ": not a payout");
			}
			if (m_payouts.size() >= MAX_PAYOUTS) {
				return fail("more than " + std::to_string(MAX_PAYOUTS) + " payouts");
			}
			for (const Payout& q : m_payouts) {
				if (q.height == v[0]) {
					return fail(where + ": payout height repeated");
				}
			}
			m_payouts.push_back(Payout{ v[0], v[1] });
		}
		else {
			return fail(where + ": not a sample or a payout");
		}
		p = nl + 1;
		++line_no;
	}
	if (line_no == 0) {
		return fail("empty");
	}
	return true;
}

void StatusHistory::load(const std::string& path, int64_t now)
{
	m_samples.clear();
	m_payouts.clear();
	std::string text, why;
	if (!platform::read_regular_file(path, MAX_FILE_SIZE, text, why)) {
		if (errno == ENOENT) {
			LOGINFO(3, "no " << path << " yet: the charts start now");
		}
		else {
			LOGWARN(1, "couldn't read " << path << " (" << why << "): the charts start now");
		}
		return;
	}
	std::string error;
	if (!parse(text.data(), text.size(), now, error)) {
		LOGWARN(1, path << " is damaged (" << error << "): the charts start now");
		return;
	}
	if (m_fromFuture) {
		// Gone from the record, they are gone from the file at its next save.
		m_changed = true;
		LOGWARN(1, path << " has " << m_fromFuture << " chart samples dated more than " << FUTURE_SKEW_SECONDS
			<< " s after now (the clock was ahead when they were taken): dropped them");
	}
	LOGINFO(3, "loaded " << m_samples.size() << " chart samples from " << path);
}

bool StatusHistory::save(const std::string& path)
{
	const int err = platform::write_file_atomically(path, serialize());
	if (err) {
		LOGERR(1, "failed to save " << path << ": error " << err);
		return false;
	}
	// Cleared only after the write succeeded, so changed() still reports unsaved data after a
	// failure.
	m_changed = false;
	return true;
}

} // namespace quorix

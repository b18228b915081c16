/*
 * Turns numbers, hashes, addresses, amounts and durations into text in a bounded stream, and
 * decides when a repeated line may be logged. The number writers build their digits from the end
 * of a local buffer and pass them to write() in one call, so a number that does not fit is dropped
 * whole, not cut. They share the stream's m_numberWidth as a minimum digit count, filled with
 * zeros. The padded writers run the plain ones on a scratch stream first. The rate limiter works
 * apart from this, on two atomics.
 */
#include "log.h"

#include <arpa/inet.h>
#include <cstdio>

namespace quorix {
namespace log {

namespace {

constexpr int MAX_NUMBER_WIDTH = 80;
// The largest 128-bit value has 39 decimal digits, so this cap cuts only zero fill.
constexpr int MAX_DIFFICULTY_WIDTH = 40;
constexpr int PADDED_CAPACITY = 1023;

// Sets the minimum digit count for one scope and puts the previous one back, so a caller's own
// width survives.
struct NumberWidthGuard
{
	NumberWidthGuard(Stream& s, int width) : m_s(s), m_old(s.m_numberWidth) { s.m_numberWidth = width; }
	~NumberWidthGuard() { m_s.m_numberWidth = m_old; }
	Stream& m_s;
	int m_old;
};

// Renders into a scratch stream, pads with spaces to the width, appends the result as one piece.
template<typename F>
void write_padded(Stream& target, int width, F&& render)
{
	char buf[PADDED_CAPACITY + 1];
	Stream s(buf);
	render(s);
	// A full scratch stream drops further spaces and m_pos stops growing, so a larger width would
	// make the loop below endless.
	if (width > PADDED_CAPACITY) {
		width = PADDED_CAPACITY;
	}
	while (s.m_pos < width) {
		s.write(" ", 1);
	}
	// Text longer than the width is passed on uncut.
	target.write(buf, static_cast<size_t>(s.m_pos));
}

} // namespace

bool RateLimiter::allow(int64_t now_us, uint64_t& held_back)
{
	int64_t next = m_nextUs.load();
	// Threads that read the same m_nextUs race on the exchange; one wins and the others count as
	// held back. With an interval of 1000000, a line at 5000000 blocks calls until 6000000.
	if ((now_us < next) || !m_nextUs.compare_exchange_strong(next, now_us + m_intervalUs)) {
		m_heldBack.fetch_add(1);
		return false;
	}
	// Reading and zeroing in one step keeps a concurrent increment from being lost: it lands in
	// this count or the next.
	held_back = m_heldBack.exchange(0);
	return true;
}

void Stream::write_held_back(uint64_t count)
{
	if (count) {
		*this << " (" << count << " more like it held back)";
	}
}

void Stream::write_u64(uint64_t v)
{
	char buf[MAX_NUMBER_WIDTH];
	const int width = (m_numberWidth < MAX_NUMBER_WIDTH) ? m_numberWidth : MAX_NUMBER_WIDTH;
	int n = 0;
	// Runs at least once, so 0 gives "0"; with width 12, 5 gives "000000000005".
	do {
		buf[MAX_NUMBER_WIDTH - 1 - n] = static_cast<char>('0' + (v % 10));
		v /= 10;
		++n;
	} while (((v != 0) || (n < width)) && (n < MAX_NUMBER_WIDTH));
	write(buf + MAX_NUMBER_WIDTH - n, static_cast<size_t>(n));
}

void Stream::write_i64(int64_t v)
{
	char buf[MAX_NUMBER_WIDTH + 1];
	const int width = (m_numberWidth < MAX_NUMBER_WIDTH) ? m_numberWidth : MAX_NUMBER_WIDTH;
	// Negating as unsigned keeps INT64_MIN free of signed overflow.
	uint64_t u = (v < 0) ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
	int n = 0;
	do {
		buf[MAX_NUMBER_WIDTH - n] = static_cast<char>('0' + (u % 10));
		u /= 10;
		++n;
	} while (((u != 0) || (n < width)) && (n < MAX_NUMBER_WIDTH));
	// The sign comes after the zero fill and outside the width: -5 at width 3 gives "-005".
	if (v < 0) {
		buf[MAX_NUMBER_WIDTH - n] = '-';
		++n;
	}
	write(buf + MAX_NUMBER_WIDTH + 1 - n, static_cast<size_t>(n));
}

void Stream::write_hex(uint32_t v)
{
	static constexpr char digits[] = "0123456789abcdef";
	char buf[MAX_NUMBER_WIDTH];
	const int width = (m_numberWidth < MAX_NUMBER_WIDTH) ? m_numberWidth : MAX_NUMBER_WIDTH;
	int n = 0;
	do {
		buf[MAX_NUMBER_WIDTH - 1 - n] = digits[v & 15];
		v >>= 4;
		++n;
	} while (((v != 0) || (n < width)) && (n < MAX_NUMBER_WIDTH));
	write(buf + MAX_NUMBER_WIDTH - n, static_cast<size_t>(n));
}

void Stream::write_double(double v)
{
	char buf[32];
	int n = snprintf(buf, sizeof(buf), "%.3f", v);
	if (n < 0) return;
	// snprintf returns the untruncated length, which could reach past buf.
	if (n > 31) n = 31;
	write(buf, static_cast<size_t>(n));
}

void Stream::write_hex_buf(const uint8_t* data, size_t size)
{
	static constexpr char digits[] = "0123456789abcdef";
	// Built in chunks so a long blob is still one piece: dropped whole when it does not fit.
	// Compared as size against half the room: doubling a huge size would wrap around.
	if (size > room() / 2) {
		add_spilled((size > SIZE_MAX / 2) ? SIZE_MAX : size * 2);
		return;
	}
	// Stores directly, without write(), because the check above has already secured two characters
	// per byte.
	for (size_t i = 0; i < size; ++i) {
		m_buf[m_pos++] = digits[data[i] >> 4];
		m_buf[m_pos++] = digits[data[i] & 15];
	}
}

void Stream::write_hash(const hash& h)
{
	write_hex_buf(h.h, HASH_SIZE);
}

void Stream::write_difficulty(const difficulty_type& d)
{
	char buf[MAX_DIFFICULTY_WIDTH];
	const int width = (m_numberWidth < MAX_DIFFICULTY_WIDTH) ? m_numberWidth : MAX_DIFFICULTY_WIDTH;
	unsigned __int128 v = (static_cast<unsigned __int128>(d.hi) << 64) | d.lo;
	int n = 0;
	do {
		buf[MAX_DIFFICULTY_WIDTH - 1 - n] = static_cast<char>('0' + static_cast<int>(v % 10));
		v /= 10;
		++n;
	} while (((v != 0) || (n < width)) && (n < MAX_DIFFICULTY_WIDTH));
	write(buf + MAX_DIFFICULTY_WIDTH - n, static_cast<size_t>(n));
}

void Stream::write_raw_ip(const raw_ip& ip)
{
	char buf[64];
	const char* text;
	if (ip.is_ipv4_mapped()) {
		// A mapped IPv4 address sits in the last 4 of the 16 bytes.
		text = inet_ntop(AF_INET, ip.data + 12, buf, sizeof(buf));
	}
	else {
		text = inet_ntop(AF_INET6, ip.data, buf, sizeof(buf));
	}
	if (!text) {
		write("N/A", 3);
		return;
	}
	write(text, strlen(text));
}

void Stream::write_amount(uint64_t amount)
{
	constexpr uint64_t ATOMIC_UNITS = 1000000000000ULL;
	{
		NumberWidthGuard g(*this, 1);
		write_u64(amount / ATOMIC_UNITS);
	}
	write(".", 1);
	{
		// The remainder needs its leading zeros: 1000000000005 gives "1.000000000005 KAV".
		NumberWidthGuard g(*this, 12);
		write_u64(amount % ATOMIC_UNITS);
	}
	write(" KAV", 4);
}

void Stream::write_duration(uint64_t seconds)
{
	// Days appear only from 86400 seconds on: 90061 gives "1d 1h 1m 1s", 59 gives "0h 0m 59s".
	if (seconds >= 86400) {
		write_i64(static_cast<int64_t>(seconds / 86400));
		write("d ", 2);
	}
	write_i64(static_cast<int64_t>((seconds / 3600) % 24));
	write("h ", 2);
	write_i64(static_cast<int64_t>((seconds / 60) % 60));
	write("m ", 2);
	write_i64(static_cast<int64_t>(seconds % 60));
	write("s", 1);
}

void Stream::write_hashrate(uint64_t hashrate, bool valid)
{
	if (!valid) {
		return;
	}
	char buf[32];
	int n;
	if (hashrate < 1000) {
		n = snprintf(buf, sizeof(buf), "%u %s", static_cast<uint32_t>(hashrate), "H/s");
	}
	else {
		static constexpr const char* units[] = { "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s" };
		double magnitude = 1e3;
		int i = 0;
		// 1500000 stops at magnitude 1e6 and prints "1.500 MH/s"; the bound on i keeps the index
		// within units.
		while ((i < 5) && (static_cast<double>(hashrate) >= magnitude * 1e3)) {
			magnitude *= 1e3;
			++i;
		}
		n = snprintf(buf, sizeof(buf), "%.3f %s", static_cast<double>(hashrate) / magnitude, units[i]);
	}
	if (n < 0) return;
	if (n > 31) n = 31;
	write(buf, static_cast<size_t>(n));
}

void Stream::write_optional_string(const std::optional<std::string>& s)
{
	if (s) {
		write(s->data(), s->size());
	}
	else {
		write("N/A", 3);
	}
}

void Stream::write_optional_u64(const std::optional<uint64_t>& v)
{
	if (v) {
		write_u64(*v);
	}
	else {
		write("N/A", 3);
	}
}

void Stream::write_padded_string(const std::string& s, int width)
{
	write_padded(*this, width, [&s](Stream& t) {
		if (s.size() < 1024) {
			t.write(s.data(), s.size());
		}
	});
}

void Stream::write_padded_text(const char* s, int width)
{
	write_padded(*this, width, [s](Stream& t) { t.write(s, strlen(s)); });
}

void Stream::write_padded_u64(uint64_t v, int width)
{
	write_padded(*this, width, [v](Stream& t) { t.write_u64(v); });
}

void Stream::write_padded_i64(int64_t v, int width)
{
	write_padded(*this, width, [v](Stream& t) { t.write_i64(v); });
}

void Stream::write_padded_duration(uint64_t seconds, int width)
{
	// The scratch stream joins the duration's several pieces, so the target takes or drops them
	// together.
	write_padded(*this, width, [seconds](Stream& t) { t.write_duration(seconds); });
}

void Stream::write_padded_hashrate(uint64_t hashrate, int width)
{
	write_padded(*this, width, [hashrate](Stream& t) { t.write_hashrate(hashrate, true); });
}

void Stream::write_padded_difficulty(const difficulty_type& d, int width)
{
	write_padded(*this, width, [&d](Stream& t) { t.write_difficulty(d); });
}

} // namespace log
} // namespace quorix

// Bounded text builder for log lines and other short texts, and the logging macros.
//
// Usage: each .cpp that logs defines, inside namespace quorix,
//     static constexpr char log_category_prefix[] = "SideChain ";
// and writes LOGINFO(3, "loaded " << n << " blocks"), LOGWARN(1, ...), LOGERR(1, ...).
// A line is built only when the verbosity level is at least the line's level.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix {
namespace log {

// Process-wide verbosity level 0..6 (default 3); -1 when logging is off entirely.
extern std::atomic<int> GLOBAL_LOG_LEVEL;
// Colours are on unless the no-colour option or a non-empty NO_COLOR turned them off.
extern std::atomic<bool> CONSOLE_COLORS;

enum class Severity : uint8_t { Notice = 0, Warning = 1, Error = 2 };

// Colour codes embedded in log texts (ESC "[0;NNm"); the logger strips them for the file.
struct Colour { const char* code; size_t len; };
constexpr Colour NoColor     { "\x1b[0m", 4 };
constexpr Colour Red         { "\x1b[0;31m", 7 };
constexpr Colour Green       { "\x1b[0;32m", 7 };
constexpr Colour Yellow      { "\x1b[0;33m", 7 };
constexpr Colour Cyan        { "\x1b[0;36m", 7 };
constexpr Colour Gray        { "\x1b[0;90m", 7 };
constexpr Colour LightRed    { "\x1b[0;91m", 7 };
constexpr Colour LightGreen  { "\x1b[0;92m", 7 };
constexpr Colour LightYellow { "\x1b[0;93m", 7 };
constexpr Colour LightBlue   { "\x1b[0;94m", 7 };
constexpr Colour LightCyan   { "\x1b[0;96m", 7 };

// Value wrappers that pick a writer through operator<<.
struct Hex { uint32_t value; };
struct Amount { uint64_t value; };
struct Duration { uint64_t value; };
struct Hashrate { uint64_t value; bool valid = true; };
struct HexBuf { const uint8_t* data; size_t size; };
// Written at the end of a rate-limited line: nothing, or " (N more like it held back)".
struct HeldBack { uint64_t count; };
// A ready-made text appended as one piece.
struct Text { const char* data; size_t size; };
template<typename T> struct Padded { T value; int width; };
template<typename T> Padded<T> pad(T value, int width) { return Padded<T>{ value, width }; }

struct Stream
{
	// Over a caller's buffer of buf_size bytes; one byte is always left for a terminator or newline. An empty
	// buffer gives capacity 0 (everything spills), never a negative capacity that would read as unbounded.
	Stream(char* buf, int buf_size) : m_pos(0), m_numberWidth(1), m_buf(buf), m_bufSize((buf_size > 0) ? (buf_size - 1) : 0), m_spilled(0) {}

	template<size_t N>
	explicit Stream(char (&buf)[N]) : Stream(buf, static_cast<int>(N)) {}

	// Appends one piece whole, or drops it whole and counts it in m_spilled.
	void write(const char* data, size_t size)
	{
		if (size <= room()) {
			memcpy(m_buf + m_pos, data, size);
			m_pos += static_cast<int>(size);
		}
		else {
			add_spilled(size);
		}
	}

	// Bytes still free.
	size_t room() const { return (m_pos < m_bufSize) ? static_cast<size_t>(m_bufSize - m_pos) : 0; }

	// Saturates rather than overflowing on absurd sizes.
	void add_spilled(size_t size)
	{
		const size_t left = static_cast<size_t>(INT32_MAX - m_spilled);
		m_spilled = (size < left) ? (m_spilled + static_cast<int32_t>(size)) : INT32_MAX;
	}

	void write_u8(uint8_t v) { write_u64(v); }
	void write_u16(uint16_t v) { write_u64(v); }
	void write_u32(uint32_t v) { write_u64(v); }
	void write_u64(uint64_t v);
	void write_i32(int32_t v) { write_i64(v); }
	void write_i64(int64_t v);
	void write_hex(uint32_t v);
	void write_double(double v);
	void write_hash(const hash& h);
	void write_hex_buf(const uint8_t* data, size_t size);
	void write_difficulty(const difficulty_type& d);
	void write_raw_ip(const raw_ip& ip);
	void write_amount(uint64_t amount);
	void write_duration(uint64_t seconds);
	void write_hashrate(uint64_t hashrate, bool valid);
	void write_optional_string(const std::optional<std::string>& s);
	void write_optional_u64(const std::optional<uint64_t>& v);
	void write_held_back(uint64_t count);

	void write_padded_string(const std::string& s, int width);
	void write_padded_text(const char* s, int width);
	void write_padded_u64(uint64_t v, int width);
	void write_padded_i64(int64_t v, int width);
	void write_padded_duration(uint64_t seconds, int width);
	void write_padded_hashrate(uint64_t hashrate, int width);
	void write_padded_difficulty(const difficulty_type& d, int width);

	Stream& operator<<(const char* s) { write(s, strlen(s)); return *this; }
	Stream& operator<<(char* s) { write(s, strlen(s)); return *this; }
	Stream& operator<<(const std::string& s) { write(s.data(), s.size()); return *this; }
	Stream& operator<<(char c) { write(&c, 1); return *this; }
	Stream& operator<<(bool b) { return operator<<(b ? "true" : "false"); }
	Stream& operator<<(uint8_t v) { write_u64(v); return *this; }
	Stream& operator<<(uint16_t v) { write_u64(v); return *this; }
	Stream& operator<<(uint32_t v) { write_u64(v); return *this; }
	Stream& operator<<(unsigned long v) { write_u64(v); return *this; }
	Stream& operator<<(unsigned long long v) { write_u64(v); return *this; }
	Stream& operator<<(int8_t v) { write_i64(v); return *this; }
	Stream& operator<<(int16_t v) { write_i64(v); return *this; }
	Stream& operator<<(int32_t v) { write_i64(v); return *this; }
	Stream& operator<<(long v) { write_i64(v); return *this; }
	Stream& operator<<(long long v) { write_i64(v); return *this; }
	Stream& operator<<(double v) { write_double(v); return *this; }
	Stream& operator<<(float v) { write_double(v); return *this; }
	Stream& operator<<(const hash& h) { write_hash(h); return *this; }
	Stream& operator<<(const difficulty_type& d) { write_difficulty(d); return *this; }
	Stream& operator<<(const raw_ip& ip) { write_raw_ip(ip); return *this; }
	Stream& operator<<(const Colour& c) { write(c.code, c.len); return *this; }
	Stream& operator<<(const Hex& v) { write_hex(v.value); return *this; }
	Stream& operator<<(const Amount& v) { write_amount(v.value); return *this; }
	Stream& operator<<(const Duration& v) { write_duration(v.value); return *this; }
	Stream& operator<<(const Hashrate& v) { write_hashrate(v.value, v.valid); return *this; }
	Stream& operator<<(const HexBuf& v) { write_hex_buf(v.data, v.size); return *this; }
	Stream& operator<<(const Text& v) { write(v.data, v.size); return *this; }
	Stream& operator<<(const HeldBack& v) { write_held_back(v.count); return *this; }
	Stream& operator<<(const std::optional<std::string>& v) { write_optional_string(v); return *this; }
	Stream& operator<<(const std::optional<uint64_t>& v) { write_optional_u64(v); return *this; }
	Stream& operator<<(const Padded<std::string>& v) { write_padded_string(v.value, v.width); return *this; }
	Stream& operator<<(const Padded<const char*>& v) { write_padded_text(v.value, v.width); return *this; }
	Stream& operator<<(const Padded<uint64_t>& v) { write_padded_u64(v.value, v.width); return *this; }
	Stream& operator<<(const Padded<int64_t>& v) { write_padded_i64(v.value, v.width); return *this; }
	Stream& operator<<(const Padded<Duration>& v) { write_padded_duration(v.value.value, v.width); return *this; }
	Stream& operator<<(const Padded<Hashrate>& v) { write_padded_hashrate(v.value.value, v.width); return *this; }
	Stream& operator<<(const Padded<difficulty_type>& v) { write_padded_difficulty(v.value, v.width); return *this; }

	// Text written so far (not terminated).
	const char* data() const { return m_buf; }
	int size() const { return m_pos; }
	std::string str() const { return std::string(m_buf, static_cast<size_t>(m_pos)); }

	int32_t m_pos;
	int32_t m_numberWidth;
	char* m_buf;
	int32_t m_bufSize;
	int32_t m_spilled;
};

// One log line: the stream over its own 1024-byte record (header bytes, text, newline).
struct Entry : public Stream
{
	Entry(Severity severity, const char* category);
	Entry(const Entry&) = delete;
	Entry& operator=(const Entry&) = delete;

	// Appends the reset code and hands the line to the logger (discarded when no logger runs).
	void finish();

	char m_line[1024];
};

void log_begin(Stream& s, char* line, Severity severity);
void log_end(Stream& s, char* line);

// Lets one kind of repeated line through at most once per interval and counts the ones held back in between,
// so a flood of identical events (a full descriptor table, a misbehaving peer) costs about a line a second
// instead of one per event. Any thread.
class RateLimiter
{
public:
	static constexpr int64_t DEFAULT_INTERVAL_US = 1000000;

	explicit RateLimiter(int64_t interval_us = DEFAULT_INTERVAL_US) : m_intervalUs(interval_us) {}

	// True when a line may be written at now_us (steady clock); held_back is then the number of lines held back
	// since the last one written. False counts this one as held back.
	bool allow(int64_t now_us, uint64_t& held_back);
	bool allow(uint64_t& held_back) { return allow(steady_microseconds(), held_back); }

private:
	const int64_t m_intervalUs;
	std::atomic<int64_t> m_nextUs{ INT64_MIN };
	std::atomic<uint64_t> m_heldBack{ 0 };
};

// Name of the log file in the data directory.
constexpr char LOG_FILE_NAME[] = "quorix.log";

// Starts the "Logger" thread; with both outputs off sets the verbosity to -1 and starts nothing. The path is
// the log file's full path (LOG_FILE_NAME in the working directory when empty).
void start(bool console_log, bool file_log, const std::string& log_file_path);
// Prints every queued line and ends the thread; later lines are discarded.
void stop();
// Returns once every line finished before the call is written out (the file flushed), or after timeout_ms; false
// then. True at once when no logger runs. For readers of the log file in the same process.
bool flush(int timeout_ms = 10000);

// Removes every colour code in place (ESC up to and including the next 'm'); returns the new size.
size_t strip_colour_codes(char* text, size_t size);

} // namespace log
} // namespace quorix

#define QUORIX_LOG_LINE(level, severity, ...) \
	do { \
		if (::quorix::log::GLOBAL_LOG_LEVEL.load(std::memory_order_relaxed) >= (level)) { \
			::quorix::log::Entry quorix_log_entry_(::quorix::log::Severity::severity, log_category_prefix); \
			quorix_log_entry_ << __VA_ARGS__; \
			quorix_log_entry_.finish(); \
		} \
	} while (0)

#define LOGINFO(level, ...) QUORIX_LOG_LINE(level, Notice, __VA_ARGS__)
#define LOGWARN(level, ...) QUORIX_LOG_LINE(level, Warning, __VA_ARGS__)
#define LOGERR(level, ...) QUORIX_LOG_LINE(level, Error, __VA_ARGS__)

// The same lines through a log::RateLimiter: at most one per its interval, with the count held back since.
#define QUORIX_LOG_LINE_LIMITED(limiter, level, severity, ...) \
	do { \
		uint64_t quorix_held_back_ = 0; \
		if ((::quorix::log::GLOBAL_LOG_LEVEL.load(std::memory_order_relaxed) >= (level)) && (limiter).allow(quorix_held_back_)) { \
			QUORIX_LOG_LINE(level, severity, __VA_ARGS__ << ::quorix::log::HeldBack{ quorix_held_back_ }); \
		} \
	} while (0)

#define LOGINFO_LIMITED(limiter, level, ...) QUORIX_LOG_LINE_LIMITED(limiter, level, Notice, __VA_ARGS__)
#define LOGWARN_LIMITED(limiter, level, ...) QUORIX_LOG_LINE_LIMITED(limiter, level, Warning, __VA_ARGS__)
#define LOGERR_LIMITED(limiter, level, ...) QUORIX_LOG_LINE_LIMITED(limiter, level, Error, __VA_ARGS__)

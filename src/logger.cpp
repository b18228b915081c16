// The "Logger" thread: writers on any thread drop finished lines into a lock-free ring; one thread prints
// them to the console and the log file, so no writer ever waits for a terminal or a disk.
#include "log.h"

#include <sys/stat.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace quorix {

static constexpr char log_category_prefix[] = "Log ";

namespace log {

std::atomic<int> GLOBAL_LOG_LEVEL{ 3 };
std::atomic<bool> CONSOLE_COLORS{ true };

namespace {

constexpr uint32_t SLOT_SIZE = 1024;
constexpr uint32_t RING_SIZE = 8u << 20;
// Fullness limit: all 8192 slots may be in use at once.
constexpr uint32_t RING_CLAIM_LIMIT = RING_SIZE - SLOT_SIZE;
constexpr int64_t FILE_CHECK_INTERVAL_US = 500000;

struct Logger
{
	uint8_t* m_buffer = nullptr;
	std::atomic<uint32_t> m_writePos{ 0 };
	std::atomic<uint32_t> m_readPos{ 0 };
	uv_cond_t m_cond;
	// Under m_mutex: the read position up to which lines are written out, and its signal for flush().
	uint32_t m_flushedPos = 0;
	uv_cond_t m_flushedCond;
	uv_mutex_t m_mutex;
	uv_thread_t m_thread;
	bool m_stopped = false;
	std::ofstream m_logFile;
	std::string m_logFilePath;
	bool m_consoleLog = false;
	bool m_fileLog = false;
	int64_t m_lastFileCheck = 0;
	std::atomic<bool> m_waiting{ false };

	// Identity of the open log file, to notice it being renamed or deleted.
	dev_t m_fileDev = 0;
	ino_t m_fileIno = 0;

	void run();
	void drain();
	void print(uint8_t* slot);
	void open_log_file();
	void check_log_file();
};

std::atomic<Logger*> g_logger{ nullptr };
// Writers between loading g_logger and finishing with it; the stop waits for them before freeing the ring.
std::atomic<int32_t> g_activeWriters{ 0 };
std::atomic<bool> g_stopRequested{ false };

int64_t monotonic_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline void put2(char* p, unsigned v) { p[0] = static_cast<char>('0' + v / 10); p[1] = static_cast<char>('0' + v % 10); }

void print_to_console(uint8_t severity, const char* text, size_t size)
{
	fwrite(text, 1, size, (severity == static_cast<uint8_t>(Severity::Notice)) ? stdout : stderr);
}

void Logger::open_log_file()
{
	m_fileDev = 0;
	m_fileIno = 0;
	if (m_logFile.is_open()) {
		m_logFile.close();
	}
	m_logFile.clear();

	errno = 0;
	m_logFile.open(m_logFilePath, std::ios::out | std::ios::app | std::ios::binary);

	int err = errno;
	bool ok = m_logFile.is_open();
	if (ok) {
		struct stat st;
		if (stat(m_logFilePath.c_str(), &st) == 0) {
			m_fileDev = st.st_dev;
			m_fileIno = st.st_ino;
		}
		else {
			err = errno;
			ok = false;
		}
	}

	if (!ok && m_consoleLog) {
		fprintf(stderr, "failed to open %s: error %d\n", m_logFilePath.c_str(), err);
	}
}

void Logger::check_log_file()
{
	struct stat st;
	if (stat(m_logFilePath.c_str(), &st) != 0) {
		if (errno == ENOENT) {
			open_log_file();
		}
		return;
	}
	if (m_fileDev && m_fileIno && S_ISREG(st.st_mode) && ((st.st_dev != m_fileDev) || (st.st_ino != m_fileIno))) {
		open_log_file();
	}
}

void Logger::print(uint8_t* slot)
{
	const uint8_t severity = static_cast<uint8_t>(slot[0] - 1);
	const uint32_t end = static_cast<uint32_t>(slot[1]) | (static_cast<uint32_t>(slot[2]) << 8);
	// end is L + 1 where L is the newline's index; the text is bytes 3..L.
	if ((end <= 3) || (end > SLOT_SIZE)) {
		return;
	}
	char* text = reinterpret_cast<char*>(slot + 3);
	size_t size = end - 3;

	const bool colours = CONSOLE_COLORS.load(std::memory_order_relaxed);
	if (!colours) {
		size = strip_colour_codes(text, size);
	}

	if (m_consoleLog) {
		print_to_console(severity, text, size);
	}

	if (m_fileLog && m_logFile.is_open()) {
		if (colours) {
			size = strip_colour_codes(text, size);
		}
		static constexpr const char* words[3] = { "NOTICE  ", "WARNING ", "ERROR   " };
		m_logFile.write(words[(severity < 3) ? severity : 2], 8);
		m_logFile.write(text, static_cast<std::streamsize>(size));
	}
}

// Prints every claimed slot up to the latest write position, in claim order.
void Logger::drain()
{
	uint32_t read = m_readPos.load(std::memory_order_relaxed);
	for (uint32_t snapshot = m_writePos.load(std::memory_order_acquire); read != snapshot; snapshot = m_writePos.load(std::memory_order_acquire)) {
		while (read != snapshot) {
			uint8_t* slot = m_buffer + (read % RING_SIZE);
			// A writer that claimed the slot may still be copying into it.
			while (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == 0) {
				std::this_thread::yield();
			}
			print(slot);
			__atomic_store_n(slot, static_cast<uint8_t>(0), __ATOMIC_RELAXED);
			read = m_readPos.fetch_add(SLOT_SIZE, std::memory_order_release) + SLOT_SIZE;
		}
	}
}

void Logger::run()
{
	set_thread_name("Logger");

	for (;;) {
		uv_mutex_lock(&m_mutex);
		// Announce the sleep before looking at the ring: a writer that claims a slot after this check
		// sees m_waiting and wakes us under the mutex, so no wake-up is lost.
		m_waiting.store(true);
		if (m_readPos.load() == m_writePos.load()) {
			if (m_stopped) {
				m_waiting.store(false);
				uv_mutex_unlock(&m_mutex);
				break;
			}
			uv_cond_wait(&m_cond, &m_mutex);
		}
		m_waiting.store(false);
		uv_mutex_unlock(&m_mutex);

		drain();

		if (m_fileLog && m_logFile.is_open()) {
			m_logFile.flush();
			const int64_t now = monotonic_us();
			if (now - m_lastFileCheck >= FILE_CHECK_INTERVAL_US) {
				m_lastFileCheck = now;
				check_log_file();
			}
		}

		fflush(stdout);
		fflush(stderr);

		uv_mutex_lock(&m_mutex);
		m_flushedPos = m_readPos.load();
		uv_cond_broadcast(&m_flushedCond);
		uv_mutex_unlock(&m_mutex);
	}
}

// Hands a finished line to the ring; bypasses it to standard error when the ring is full.
void hand_over(uint8_t* line, uint32_t newline_index)
{
	g_activeWriters.fetch_add(1);
	Logger* logger = g_logger.load();
	if (!logger) {
		g_activeWriters.fetch_sub(1);
		return;
	}

	uint32_t w;
	bool claimed = false;
	for (;;) {
		// Read position first: it never passes the write position read after it, so the distance is exact
		// or an over-estimate, never a wrapped-around one.
		const uint32_t r = logger->m_readPos.load(std::memory_order_acquire);
		w = logger->m_writePos.load();
		if (w - r > RING_CLAIM_LIMIT) {
			break;
		}
		if (logger->m_writePos.compare_exchange_weak(w, w + SLOT_SIZE)) {
			claimed = true;
			break;
		}
	}

	if (claimed) {
		uint8_t* slot = logger->m_buffer + (w % RING_SIZE);
		memcpy(slot + 1, line + 1, newline_index);
		__atomic_store_n(slot, static_cast<uint8_t>(line[0] + 1), __ATOMIC_RELEASE);

		if (logger->m_waiting.load()) {
			uv_mutex_lock(&logger->m_mutex);
			uv_cond_signal(&logger->m_cond);
			uv_mutex_unlock(&logger->m_mutex);
		}
	}
	else if (logger->m_consoleLog && (newline_index + 1 > 3)) {
		char* text = reinterpret_cast<char*>(line + 3);
		size_t size = newline_index - 2;
		if (!CONSOLE_COLORS.load(std::memory_order_relaxed)) {
			size = strip_colour_codes(text, size);
		}
		fwrite(text, 1, size, stderr);
	}

	g_activeWriters.fetch_sub(1);
}

} // namespace

Entry::Entry(Severity severity, const char* category) : Stream(m_line, 1024)
{
	log_begin(*this, m_line, severity);
	*this << Gray << category;
	switch (severity) {
	case Severity::Notice: *this << NoColor; break;
	case Severity::Warning: *this << Yellow; break;
	case Severity::Error: *this << Red; break;
	}
}

void Entry::finish()
{
	*this << NoColor;
	log_end(*this, m_line);
}

void log_begin(Stream& s, char* line, Severity severity)
{
	s.m_buf = line;
	s.m_bufSize = 1023;
	s.m_spilled = 0;
	s.m_numberWidth = 1;
	s.m_pos = 3;
	line[0] = static_cast<char>(severity);
	line[1023] = 0;

	s << Cyan;

	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	tm t;
	gmtime_r(&ts.tv_sec, &t);

	// "YYYY-MM-DD HH:MM:SS.ffff", the fraction in units of 100 microseconds.
	char buf[32];
	const unsigned year = static_cast<unsigned>(t.tm_year + 1900) % 10000;
	put2(buf, year / 100);
	put2(buf + 2, year % 100);
	buf[4] = '-';
	put2(buf + 5, static_cast<unsigned>(t.tm_mon + 1));
	buf[7] = '-';
	put2(buf + 8, static_cast<unsigned>(t.tm_mday));
	buf[10] = ' ';
	put2(buf + 11, static_cast<unsigned>(t.tm_hour));
	buf[13] = ':';
	put2(buf + 14, static_cast<unsigned>(t.tm_min));
	buf[16] = ':';
	put2(buf + 17, static_cast<unsigned>(t.tm_sec));
	buf[19] = '.';
	const unsigned frac = static_cast<unsigned>(ts.tv_nsec / 100000);
	put2(buf + 20, frac / 100);
	put2(buf + 22, frac % 100);
	s.write(buf, 24);

	s << NoColor << ' ';
}

void log_end(Stream& s, char* line)
{
	const uint32_t L = static_cast<uint32_t>(s.m_pos);
	line[1] = static_cast<char>((L + 1) & 0xFF);
	line[2] = static_cast<char>((L + 1) >> 8);
	line[L] = '\n';
	hand_over(reinterpret_cast<uint8_t*>(line), L);
}

void start(bool console_log, bool file_log, const std::string& log_file_path)
{
	if (!console_log && !file_log) {
		GLOBAL_LOG_LEVEL.store(-1);
		return;
	}
	if (g_logger.load()) {
		return;
	}

	Logger* logger = new Logger();
	logger->m_consoleLog = console_log;
	logger->m_fileLog = file_log;
	logger->m_logFilePath = log_file_path.empty() ? std::string(LOG_FILE_NAME) : log_file_path;
	setlocale(LC_ALL, "C");

	logger->m_buffer = static_cast<uint8_t*>(calloc(RING_SIZE, 1));
	if (!logger->m_buffer) {
		fprintf(stderr, "failed to allocate the logger's ring buffer, aborting\n");
		abort();
	}

	int err = uv_cond_init(&logger->m_cond);
	if (err) {
		fprintf(stderr, "failed to init m_cond in the logger thread (%s), aborting\n", uv_strerror(err));
		abort();
	}
	err = uv_cond_init(&logger->m_flushedCond);
	if (err) {
		fprintf(stderr, "failed to init m_flushedCond in the logger thread (%s), aborting\n", uv_strerror(err));
		abort();
	}
	err = uv_mutex_init(&logger->m_mutex);
	if (err) {
		fprintf(stderr, "failed to init m_mutex in the logger thread (%s), aborting\n", uv_strerror(err));
		abort();
	}

	// A Linux terminal interprets the colour codes as they are: no console mode to set.

	const char* no_color = getenv("NO_COLOR");
	if (no_color && *no_color) {
		CONSOLE_COLORS.store(false);
	}

	// Opened on the caller's thread, before the logger thread exists, so that the descriptor is taken in the order
	// of the caller's own work. Opened by the thread whenever it first ran, it took a number that another thread's
	// event loop had just closed with nothing ordering the two (libuv closes through a raw system call, unseen by
	// ThreadSanitizer, which then reports the two openings of one descriptor as a race). Reopening a renamed or
	// deleted file stays with the thread.
	if (file_log) {
		logger->open_log_file();
	}

	err = uv_thread_create(&logger->m_thread, [](void* arg) { static_cast<Logger*>(arg)->run(); }, logger);
	if (err) {
		fprintf(stderr, "failed to start logger thread (%s), aborting\n", uv_strerror(err));
		abort();
	}

	g_stopRequested.store(false);
	g_logger.store(logger);

	LOGINFO(0, "started");
}

bool flush(int timeout_ms)
{
	// Counted as a writer, so that a stop meanwhile waits before it frees the logger.
	g_activeWriters.fetch_add(1);
	Logger* logger = g_logger.load();
	bool done = true;
	if (logger) {
		const uint32_t target = logger->m_writePos.load();
		const int64_t deadline = monotonic_us() + static_cast<int64_t>(timeout_ms) * 1000;
		uv_mutex_lock(&logger->m_mutex);
		// Positions wrap around: compare their distance.
		while (static_cast<int32_t>(logger->m_flushedPos - target) < 0) {
			const int64_t left = deadline - monotonic_us();
			if (logger->m_stopped || (left <= 0)) {
				done = false;
				break;
			}
			// The logger may be asleep with the lines still queued only if their writers are mid-way: wake it.
			uv_cond_signal(&logger->m_cond);
			uv_cond_timedwait(&logger->m_flushedCond, &logger->m_mutex, static_cast<uint64_t>(std::min<int64_t>(left, 10000)) * 1000);
		}
		uv_mutex_unlock(&logger->m_mutex);
	}
	g_activeWriters.fetch_sub(1);
	return done;
}

void stop()
{
	Logger* logger = g_logger.load();
	if (!logger) {
		return;
	}
	// Only one caller stops (the program's end and a panic may race).
	if (g_stopRequested.exchange(true)) {
		return;
	}

	// Logged before taking m_mutex: a writer that wakes the thread takes that mutex itself.
	LOGINFO(0, "stopped");

	uv_mutex_lock(&logger->m_mutex);
	logger->m_stopped = true;
	uv_cond_signal(&logger->m_cond);
	uv_mutex_unlock(&logger->m_mutex);

	uv_thread_join(&logger->m_thread);

	g_logger.store(nullptr);
	while (g_activeWriters.load() != 0) {
		std::this_thread::yield();
	}

	// Lines claimed between the thread's last pass and the pointer's removal are still printed.
	logger->drain();
	if (logger->m_logFile.is_open()) {
		logger->m_logFile.close();
	}
	fflush(stdout);
	fflush(stderr);

	uv_cond_destroy(&logger->m_cond);
	uv_cond_destroy(&logger->m_flushedCond);
	uv_mutex_destroy(&logger->m_mutex);
	free(logger->m_buffer);
	delete logger;
}

size_t strip_colour_codes(char* text, size_t size)
{
	size_t out = 0;
	for (size_t i = 0; i < size; ++i) {
		if (text[i] == '\x1b') {
			while ((i < size) && (text[i] != 'm')) ++i;
			continue;
		}
		text[out++] = text[i];
	}
	return out;
}

} // namespace log
} // namespace quorix

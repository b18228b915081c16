// The logger thread arrives in a following change; until then no logger exists and lines are discarded,
// which is what happens before log::start as well.
#include "log.h"

namespace quorix {
namespace log {

std::atomic<int> GLOBAL_LOG_LEVEL{ 3 };
std::atomic<bool> CONSOLE_COLORS{ true };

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
}

void log_end(Stream& s, char* line)
{
	(void)s;
	(void)line;
}

void start(bool, bool, const std::string&) {}
void stop() {}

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

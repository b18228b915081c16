// The console's input side: standard input, the loopback TCP console with its cookie, line splitting and the
// command lookup.
#include "console.h"

#include "log.h"
#include "platform.h"
#include "quorix.h"
#include "quorix_api.h"
#include "util.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>

namespace quorix {

static constexpr char log_category_prefix[] = "ConsoleCommands ";

namespace {

// Longest text of a line shown in a warning; the rest of a long line would not fit a log entry anyway.
constexpr size_t MAX_SHOWN_TEXT = 512;

// Bytes outside 32..126 become '?', so a line cannot move the cursor or colour the log.
std::string shown_text(const char* data, size_t size)
{
	std::string s(data, std::min(size, MAX_SHOWN_TEXT));
	for (char& c : s) {
		if ((c < 32) || (c > 126)) {
			c = '?';
		}
	}
	return s;
}

bool system_random_bytes(uint8_t* buf, size_t size)
{
	while (size > 0) {
		const ssize_t n = getrandom(buf, size, 0);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		buf += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Lines, the cookie and the command lookup

const ConsoleCommands::Command* ConsoleCommands::find_command(const char* line, size_t size)
{
	const Command* best = nullptr;
	for (const Command* row = command_table; row->name_length; ++row) {
		if ((size >= row->name_length) && (memcmp(line, row->name, row->name_length) == 0)) {
			if (!best || (row->name_length > best->name_length)) {
				best = row;
			}
		}
	}
	return best;
}

bool ConsoleCommands::cookie_matches(const char* line, size_t size, const std::string& cookie)
{
	if ((cookie.size() != COOKIE_SIZE) || (size < COOKIE_SIZE)) {
		return false;
	}
	// Every byte is compared whatever the earlier ones gave, so the time taken tells nothing of a guess.
	uint8_t diff = 0;
	for (size_t i = 0; i < COOKIE_SIZE; ++i) {
		diff |= static_cast<uint8_t>(line[i] ^ cookie[i]);
	}
	return diff == 0;
}

ConsoleCommands::InputStatus ConsoleCommands::split_input(PendingInput& pending, const char* data, size_t size, const std::string& cookie, const LineCallback& on_line)
{
	InputStatus status;
	const bool tcp = !cookie.empty();
	std::string& text = pending.text;
	text.append(data, size);

	for (;;) {
		const size_t end = text.find_first_of("\r\n");

		if (end == std::string::npos) {
			if (text.size() > MAX_PENDING_LINE) {
				text.clear();
				if (!pending.skipping) {
					status.result = InputResult::Overflow;
				}
				// The TCP connection is closed; standard input throws the rest of the line away as it comes.
				pending.skipping = !tcp;
			}
			return status;
		}

		// Drops the line and the line ends right after it.
		auto drop_line = [&text, end]() {
			const size_t next = text.find_first_not_of("\r\n", end + 1);
			if (next == std::string::npos) {
				text.clear();
			}
			else {
				text.erase(0, next);
			}
		};

		if (pending.skipping || (end > MAX_PENDING_LINE)) {
			if (!pending.skipping) {
				status.result = InputResult::Overflow;
				if (tcp) {
					text.clear();
					return status;
				}
			}
			pending.skipping = false;
			drop_line();
			continue;
		}

		const char* line = text.data();
		size_t length = end;

		if (tcp) {
			// Nothing of a line that fails here may reach the log: it may hold a real cookie mistyped by one byte.
			if ((length <= COOKIE_SIZE) || !cookie_matches(line, length, cookie)) {
				status.result = InputResult::CookieFailed;
				status.failed_line_length = length;
				text.clear();
				pending.skipping = false;
				return status;
			}
			line += COOKIE_SIZE;
			length -= COOKIE_SIZE;
			// "<cookie> <command>" reads better in a script than the two run together; both are taken.
			if ((length > 0) && (line[0] == ' ')) {
				++line;
				--length;
			}
		}

		const Command* row = find_command(line, length);
		std::string args;
		if (row && (length > row->name_length)) {
			// The character right after the name is skipped whatever it is, then any blanks.
			size_t i = row->name_length + 1;
			while ((i < length) && ((line[i] == ' ') || (line[i] == '\t'))) {
				++i;
			}
			args.assign(line + i, length - i);
		}

		// Standard input shows everything pending (it is the operator's own text); the TCP console only the
		// line itself and its end, never lines behind it that carry the cookie.
		const std::string shown = tcp ? shown_text(line, length + 1) : shown_text(text.data(), text.size());

		if (!row) {
			on_line(LineKind::Unknown, nullptr, args, shown);
		}
		else if (row->arguments[0] && args.empty()) {
			on_line(LineKind::MissingArguments, row, args, shown);
		}
		else {
			on_line(LineKind::Run, row, args, shown);
		}

		drop_line();
	}
}

bool ConsoleCommands::make_cookie(std::string& cookie, const RandomBytes& random_bytes)
{
	cookie.clear();
	uint8_t buf[64];
	while (cookie.size() < COOKIE_SIZE) {
		const bool ok = random_bytes ? random_bytes(buf, sizeof(buf)) : system_random_bytes(buf, sizeof(buf));
		if (!ok) {
			cookie.clear();
			return false;
		}
		for (uint8_t b : buf) {
			// 190 = 2 x 95: bytes above it would favour the first characters, so they are drawn again.
			if ((b < 190) && (cookie.size() < COOKIE_SIZE)) {
				cookie.push_back(static_cast<char>(32 + (b % 95)));
			}
		}
	}
	return true;
}

void ConsoleCommands::write_console_file(log::Stream& s, int handle_type, int port, const std::string& cookie)
{
	s << "{\"mode\":\"";
	if (handle_type == UV_TTY) {
		s << "tty";
	}
	else if (handle_type == UV_NAMED_PIPE) {
		s << "pipe";
	}
	else {
		s << static_cast<int32_t>(handle_type);
	}
	s << "\",\"tcp_port\":" << static_cast<int32_t>(port) << ",\"cookie\":\"";
	for (char c : cookie) {
		if ((c == '"') || (c == '\\')) {
			s << '\\';
		}
		s << c;
	}
	s << "\"}";
}

// ---------------------------------------------------------------------------------------------------------------------
// Construction and shutdown

ConsoleCommands::ConsoleClient::ConsoleClient()
	: Client(m_consoleReadBuf, READ_BUF_SIZE)
	, m_consoleReadBuf{}
{
}

void ConsoleCommands::ConsoleClient::reset()
{
	Client::reset();
	m_pending.text.clear();
	m_pending.text.shrink_to_fit();
	m_pending.skipping = false;
}

bool ConsoleCommands::ConsoleClient::on_read(const uint8_t* data, uint32_t size)
{
	return static_cast<ConsoleCommands*>(m_owner)->process_input(m_pending, reinterpret_cast<const char*>(data), size, this);
}

ConsoleCommands::ConsoleCommands(quorix* node)
	: TCPServer(1, &ConsoleClient::create, std::string(), NO_PROXY, false)
	, m_node(node)
	, m_tty{}
	, m_pipe{}
	, m_stdinBuf{}
{
	m_loopLogCategory = log_category();

	m_stdinHandleType = static_cast<int>(uv_guess_handle(0));
	LOGINFO(3, "uv_guess_handle returned " << m_stdinHandleType);

	// A terminal only while we are its foreground process (a background read would stop the process); a pipe
	// through a copy of the descriptor, so that closing our handle leaves descriptor 0 to the process.
	const platform::StdinKind kind = platform::stdin_kind();
	if (kind == platform::StdinKind::Terminal) {
		LOGINFO(3, "processing stdin as UV_TTY");
		const int err = uv_tty_init(&m_loop, &m_tty, 0, 1);
		if (err) {
			LOGERR(1, "uv_tty_init failed, error " << uv_err_name(err));
			fail();
		}
		m_stdinHandle = reinterpret_cast<uv_stream_t*>(&m_tty);
	}
	else if (kind == platform::StdinKind::Pipe) {
		LOGINFO(3, "processing stdin as UV_NAMED_PIPE");
		int err = uv_pipe_init(&m_loop, &m_pipe, 0);
		if (err) {
			LOGERR(1, "uv_pipe_init failed, error " << uv_err_name(err));
			fail();
		}
		m_stdinHandle = reinterpret_cast<uv_stream_t*>(&m_pipe);
		const int fd = dup(0);
		err = (fd < 0) ? uv_translate_sys_error(errno) : uv_pipe_open(&m_pipe, fd);
		if (err) {
			if (fd >= 0) {
				close(fd);
			}
			LOGERR(1, "uv_pipe_open failed, error " << uv_err_name(err));
			fail();
		}
	}
	else {
		// A service or a test harness runs without a terminal: only standard-input commands are lost.
		LOGWARN(1, "tty or named pipe is not available: commands are not read from standard input");
	}

	if (m_stdinHandle) {
		m_stdinHandle->data = this;
		const int err = uv_read_start(m_stdinHandle, allocate_stdin_buffer, on_stdin_read);
		if (err) {
			LOGERR(1, "uv_read_start failed, error " << uv_err_name(err));
			fail();
		}
	}

	if (node && node->api() && node->params().m_localStats) {
		// The port needs no secrecy, only a spread over the dynamic range.
		std::mt19937_64 rng;
		seed_mt19937_64(rng);
		rng.discard(10000);

		for (uint32_t i = 0; (i < PORT_TRIES) && (m_listenPort < 0); ++i) {
			const int port = static_cast<int>((rng() & 0x3FFF) | 0xC000);
			std::string address;
			listen_on_address(false, "127.0.0.1", port, address);
		}
		if (m_listenPort < 0) {
			LOGERR(1, "failed to listen on TCP port");
			fail();
		}

		if (!make_cookie(m_cookie)) {
			LOGERR(1, "failed to draw the console cookie, error " << strerror(errno));
			fail();
		}

		const int handle_type = m_stdinHandleType;
		const int port = m_listenPort;
		const std::string cookie = m_cookie;
		node->api()->set(quorix_api::Category::LOCAL, "console",
			[handle_type, port, &cookie](log::Stream& s) { write_console_file(s, handle_type, port, cookie); }, true);
	}

	const int err = uv_thread_create(&m_loopThread, loop, this);
	if (err) {
		LOGERR(1, "failed to start event loop thread, error " << uv_err_name(err));
		fail();
	}
	m_loopThreadCreated.exchange(true);
}

ConsoleCommands::~ConsoleCommands()
{
	shutdown();
}

void ConsoleCommands::fail()
{
	// Without a loop thread this closes everything on the calling thread (the standard-input handle too).
	shutdown();
	throw std::exception();
}

void ConsoleCommands::on_shutdown()
{
	if (m_stdinHandle) {
		uv_handle_t* h = reinterpret_cast<uv_handle_t*>(m_stdinHandle);
		if (!uv_is_closing(h)) {
			uv_close(h, nullptr);
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Input

void ConsoleCommands::allocate_stdin_buffer(uv_handle_t* handle, size_t /*suggested_size*/, uv_buf_t* buf)
{
	ConsoleCommands* console = static_cast<ConsoleCommands*>(handle->data);
	if (console->m_stdinBufInUse) {
		buf->base = nullptr;
		buf->len = 0;
		return;
	}
	console->m_stdinBufInUse = true;
	buf->base = console->m_stdinBuf;
	buf->len = sizeof(console->m_stdinBuf);
}

void ConsoleCommands::on_stdin_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
	ConsoleCommands* console = static_cast<ConsoleCommands*>(stream->data);
	if (nread > 0) {
		console->process_input(console->m_stdinPending, buf->base, static_cast<uint32_t>(nread), nullptr);
	}
	else if (nread < 0) {
		LOGWARN(4, "read error " << uv_err_name(static_cast<int>(nread)));
	}
	console->m_stdinBufInUse = false;
}

bool ConsoleCommands::process_input(PendingInput& pending, const char* data, uint32_t size, Client* tcp_client)
{
	const bool tcp = (tcp_client != nullptr);
	if (tcp && m_cookie.empty()) {
		return false;
	}

	quorix* node = m_node;
	const InputStatus status = split_input(pending, data, size, tcp ? m_cookie : std::string(),
		[node](LineKind kind, const Command* row, const std::string& args, const std::string& shown) {
			switch (kind) {
			case LineKind::Run:
				row->handler(node, args.c_str());
				break;
			case LineKind::MissingArguments:
				LOGWARN(0, row->name << " requires arguments");
				help_command(node, "");
				break;
			case LineKind::Unknown:
				LOGWARN(0, "Unknown command " << shown);
				help_command(node, "");
				break;
			}
		});

	switch (status.result) {
	case InputResult::Ok:
		return true;
	case InputResult::CookieFailed:
		LOGWARN(4, "cookie check failed for " << static_cast<const char*>(tcp_client->m_addrString) << " (a line of "
			<< static_cast<uint64_t>(status.failed_line_length) << " bytes), closing the connection");
		return false;
	case InputResult::Overflow:
		if (tcp) {
			LOGWARN(1, "console line from " << static_cast<const char*>(tcp_client->m_addrString) << " is longer than "
				<< static_cast<uint64_t>(MAX_PENDING_LINE) << " bytes, closing the connection");
			return false;
		}
		LOGWARN(1, "console line longer than " << static_cast<uint64_t>(MAX_PENDING_LINE) << " bytes, dropped");
		return true;
	}
	return true;
}

void ConsoleCommands::run_line(const std::string& line)
{
	PendingInput pending;
	const std::string text = line + '\n';
	process_input(pending, text.data(), static_cast<uint32_t>(text.size()), nullptr);
}

} // namespace quorix

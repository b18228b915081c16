// libFuzzer target for the console's read path: line splitting over chunks, the TCP cookie check and the command
// lookup. The first byte picks the chunk size (1..128) and, by its top bit, standard input or a TCP connection;
// the rest is what the operator or a local client sends.
#include "console.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const size_t chunk = static_cast<size_t>(data[0] & 0x7F) + 1;
	// A cookie with both characters that the console file escapes.
	static const std::string tcp_cookie = "0123456789\"\\abcdefgh";
	const std::string cookie = (data[0] & 0x80) ? tcp_cookie : std::string();
	++data;
	--size;

	ConsoleCommands::PendingInput pending;
	bool stopped = false;
	while ((size > 0) && !stopped) {
		const size_t n = (size < chunk) ? size : chunk;
		const ConsoleCommands::InputStatus status = ConsoleCommands::split_input(pending, reinterpret_cast<const char*>(data), n, cookie,
			[](ConsoleCommands::LineKind kind, const ConsoleCommands::Command* row, const std::string& args, const std::string& shown) {
				if ((kind == ConsoleCommands::LineKind::Unknown) != (row == nullptr)) {
					__builtin_trap();
				}
				if ((kind == ConsoleCommands::LineKind::MissingArguments) && (!args.empty() || !row->arguments[0])) {
					__builtin_trap();
				}
				for (char c : shown) {
					if ((c < 32) || (c > 126)) {
						__builtin_trap();
					}
				}
				if (!args.empty() && ((args[0] == ' ') || (args[0] == '\t'))) {
					__builtin_trap();
				}
			});
		// Nothing pending ever outgrows the cap by more than one read.
		if (pending.text.size() > ConsoleCommands::MAX_PENDING_LINE + chunk) {
			__builtin_trap();
		}
		if (!cookie.empty() && (status.result != ConsoleCommands::InputResult::Ok)) {
			if (!pending.text.empty()) {
				__builtin_trap();
			}
			stopped = true;
		}
		data += n;
		size -= n;
	}

	// The number readers of the commands stay in their ranges whatever the text.
	const std::string rest = pending.text;
	const int32_t level = console_log_level(rest.c_str());
	const uint32_t peers = console_peer_limit(rest.c_str());
	const uint32_t threads = console_mining_threads(rest.c_str());
	if ((level < 0) || (level > 6) || (peers < 10) || (peers > 450) || (threads < 1) || (threads > 64)) {
		__builtin_trap();
	}
	return 0;
}

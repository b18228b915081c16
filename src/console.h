// The operator's console: command lines from standard input (a terminal or a pipe) and from a TCP console on the
// loopback address, whose every line starts with a random cookie that local tools read from the data API's
// "local/console" file. Commands run on the console's own loop thread and answer through the log only.
#pragma once

#include "tcp_server.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorix {

class quorix;

namespace log {
struct Stream;
}

class ConsoleCommands : public TCPServer
{
public:
	// Throws (a plain std::exception) when standard input cannot be opened or read, no console port could be
	// had, or the loop thread does not start; the reason is logged first.
	explicit ConsoleCommands(quorix* node);
	~ConsoleCommands() override;

	static constexpr const char* log_category() { return "ConsoleCommands "; }

	static constexpr uint32_t COOKIE_SIZE = 20;
	static constexpr uint32_t READ_BUF_SIZE = 1024;
	// A line still incomplete beyond this many bytes is dropped (standard input) or ends the connection (TCP).
	static constexpr size_t MAX_PENDING_LINE = 4096;
	static constexpr uint32_t PORT_TRIES = 10;

	using Handler = void (*)(quorix* node, const char* args);

	struct Command
	{
		const char* name;
		uint32_t name_length;
		// Shown in the help list; a non-empty text also means the command needs arguments.
		const char* arguments;
		const char* description;
		Handler handler;
	};

	// The commands in help-list order; a row with name_length 0 ends it.
	static const Command command_table[];

	// The row whose whole name begins the line; the longest such name wins. Null when none matches.
	static const Command* find_command(const char* line, size_t size);

	// Text received from one source (standard input or one TCP connection) and not yet processed.
	struct PendingInput
	{
		std::string text;
		// The last line outgrew the cap: everything up to its end is thrown away.
		bool skipping = false;
	};

	enum class LineKind { Run, MissingArguments, Unknown };
	// One complete line: what to do, the matching row (null for Unknown), the arguments and, for the warnings,
	// the text to show (the bytes outside 32..126 as '?').
	using LineCallback = std::function<void(LineKind kind, const Command* row, const std::string& args, const std::string& shown)>;

	enum class InputResult { Ok, Overflow, CookieFailed };
	struct InputStatus
	{
		InputResult result = InputResult::Ok;
		// Length of the line that failed the cookie check.
		size_t failed_line_length = 0;
	};

	// Appends the bytes and hands every complete line (ended by CR or LF) to on_line. A non-empty cookie makes it
	// the TCP console: each line must start with the cookie and go on after it, with or without one blank in
	// between; the first line that does not stops the processing (CookieFailed, nothing of that line or after it
	// handed on), and so does a line outgrowing the cap (Overflow). Either way the pending text is dropped. On standard input an overlong line
	// is dropped up to its end and processing goes on (Overflow is still reported, once per line).
	static InputStatus split_input(PendingInput& pending, const char* data, size_t size, const std::string& cookie, const LineCallback& on_line);

	// Constant-time comparison of the first COOKIE_SIZE bytes of the line with the cookie.
	static bool cookie_matches(const char* line, size_t size, const std::string& cookie);

	// COOKIE_SIZE printable characters (32..126) from the system's random source, each drawn without bias.
	// random_bytes fills a buffer and returns false on failure (tests pass their own).
	using RandomBytes = std::function<bool(uint8_t* buf, size_t size)>;
	static bool make_cookie(std::string& cookie, const RandomBytes& random_bytes = RandomBytes());

	// The "console" file of the local data API: {"mode":..,"tcp_port":..,"cookie":".."}.
	static void write_console_file(log::Stream& s, int handle_type, int port, const std::string& cookie);

	// Loop thread only (tests: any single thread while the loop has no input): runs the lines of the input. A TCP
	// client is named for the log lines; false when its connection must be closed.
	bool process_input(PendingInput& pending, const char* data, uint32_t size, Client* tcp_client);

	// Runs one command line as typed at the console (tests and tools); any thread while the loop is idle.
	void run_line(const std::string& line);

	// The TCP console's cookie (empty when it is off) and port (-1 when off).
	const std::string& cookie() const { return m_cookie; }
	int tcp_port() const { return m_listenPort; }
	// What uv_guess_handle said about standard input.
	int stdin_handle_type() const { return m_stdinHandleType; }

	const char* get_log_category() const override { return log_category(); }

	struct ConsoleClient : public Client
	{
		ConsoleClient();
		~ConsoleClient() override {}

		static Client* create() { return new ConsoleClient(); }

		uint64_t size() const override { return sizeof(ConsoleClient); }
		void reset() override;
		bool on_connection_ready() override { return true; }
		bool on_read(const uint8_t* data, uint32_t size) override;

		uint8_t m_consoleReadBuf[READ_BUF_SIZE];
		PendingInput m_pending;
	};

protected:
	void on_shutdown() override;

private:
	static void allocate_stdin_buffer(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);
	static void on_stdin_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

	// Logs the reason, stops what was started and throws.
	[[noreturn]] void fail();

	quorix* m_node;

	uv_tty_t m_tty;
	uv_pipe_t m_pipe;
	uv_stream_t* m_stdinHandle = nullptr;
	int m_stdinHandleType = 0;

	char m_stdinBuf[READ_BUF_SIZE];
	bool m_stdinBufInUse = false;
	PendingInput m_stdinPending;

	std::string m_cookie;
};

// ---- The commands. Each runs on the console's loop thread and reports through the log.
void help_command(quorix* node, const char* args);
void print_status_command(quorix* node, const char* args);
void loglevel_command(quorix* node, const char* args);
void addpeers_command(quorix* node, const char* args);
void droppeers_command(quorix* node, const char* args);
void peers_command(quorix* node, const char* args);
void workers_command(quorix* node, const char* args);
void bans_command(quorix* node, const char* args);
void hosts_command(quorix* node, const char* args);
void next_host_command(quorix* node, const char* args);
void outpeers_command(quorix* node, const char* args);
void inpeers_command(quorix* node, const char* args);
void inpeers_localhost_command(quorix* node, const char* args);
void start_mining_command(quorix* node, const char* args);
void stop_mining_command(quorix* node, const char* args);
void exit_command(quorix* node, const char* args);
void version_command(quorix* node, const char* args);

// Number arguments as the commands read them: the log level clamped to 0..6, a peer limit to 10..450 and a miner
// thread count to 1..64.
int32_t console_log_level(const char* args);
uint32_t console_peer_limit(const char* args);
uint32_t console_mining_threads(const char* args);

// ---- The status report's parts that need nothing but their inputs.
namespace console_status {

constexpr uint32_t CHART_POSITIONS = 30;

// What the health check looks at.
struct HealthInputs
{
	bool stratum_loaded = false;
	uint32_t stratum_connections = 0;
	uint32_t stratum_without_rx2 = 0;
	bool p2p_loaded = false;
	uint32_t p2p_connections = 0;
	uint32_t p2p_incoming = 0;
	bool sidechain_tip = false;
	bool precalc_finished = false;
	bool monero_lagging = false;
	bool sidechain_stuck = false;
};

struct Health
{
	// Starts at 10; may go below 0 (the report shows 0 then).
	int32_t score = 10;
	std::vector<const char*> problems;
};

Health evaluate_health(const HealthInputs& in);
// The health line and one line per problem, in the console's category.
void print_health(const Health& health);

// "." for no shares at a position, the digit for 1..9, "+" for 10 or more.
std::string chart(const uint32_t (&counts)[CHART_POSITIONS]);

// Position in the chart of a block at this depth (0 the tip) of a window of this many blocks.
uint32_t chart_position(uint64_t depth, uint64_t window_size);

// Everything the status report says of the side chain, the PPLNS window and the node's health, taken once: the
// report prints it, and the status page and the metrics show the same figures.
struct StatusFigures
{
	difficulty_type sidechain_difficulty;
	uint64_t pool_hashrate = 0;
	uint64_t network_hashrate = 0;
	uint64_t window_size = 0;
	uint64_t blocks = 0;
	uint64_t uncles = 0;
	uint64_t orphans = 0;
	uint64_t own_orphans = 0;
	uint32_t own_blocks[CHART_POSITIONS] = {};
	uint32_t own_uncles[CHART_POSITIONS] = {};
	difficulty_type own_weight;
	difficulty_type total_weight;
	bool has_tip = false;
	uint64_t tip_height = 0;
	uint64_t tip_mainchain_height = 0;
	// Monotonic second at which this node received the tip, and the tip's own (wall-clock) timestamp.
	uint64_t tip_received = 0;
	uint64_t tip_timestamp = 0;

	std::string host_text;
	uint64_t template_height = 0;
	std::string chain_id;
	uint64_t own_hashrate = 0;
	uint64_t own_reward = 0;
	double reward_share = 0.0;
	std::string wallet_text;

	HealthInputs health_inputs;
	Health health;

	uint64_t own_block_total() const { uint64_t n = 0; for (uint32_t c : own_blocks) n += c; return n; }
	uint64_t own_uncle_total() const { uint64_t n = 0; for (uint32_t c : own_uncles) n += c; return n; }
	// Seconds the window's weight takes at the pool's hashrate (0 without one).
	uint64_t window_duration() const;
};

// Takes the figures: the side chain under its read lock, then the servers' counters for the health check. Quiet: the
// orphans and a failed window walk are not logged (the status page and metrics ask for the figures often).
StatusFigures collect_status(quorix* node, bool quiet = false);

} // namespace console_status

} // namespace quorix

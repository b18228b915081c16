// The console: line splitting and the command lookup, the TCP console's cookie, the commands' number clamps, the
// commands run against a real node, and the status report's health score and charts.
#include "console.h"

#include "json_parsers.h"
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/log_lines.h"
#include "support/program_run.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using Kind = ConsoleCommands::LineKind;

// A loopback socket that only notes whether someone connected.
struct Listener
{
	// The port stays 0 and the descriptor -1 until open() succeeds in getting them, so the
	// destructor can tell whether there is a socket to close.
	int fd = -1;
	int port = 0;

	bool open(const char* ip)
	{
		// Non-blocking, so that accept() in accepted_within() returns an error and does not hang
		// if the waiting connection vanishes between poll() and accept().
		fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		inet_pton(AF_INET, ip, &addr.sin_addr);
		socklen_t len = sizeof(addr);
		// sin_port is still 0 here, which lets the kernel pick a free port; getsockname() then
		// overwrites addr with the port chosen. On failure the descriptor is left in fd for the
		// destructor to close.
		if ((fd < 0) || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) || listen(fd, 4) ||
			getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
			return false;
		}
		port = ntohs(addr.sin_port);
		return true;
	}

	bool accepted_within(int timeout_ms)
	{
		pollfd p{ fd, POLLIN, 0 };
		// Anything but 1 means no connection: 0 is the timeout, -1 an error.
		if (poll(&p, 1, timeout_ms) != 1) return false;
		const int c = accept(fd, nullptr, nullptr);
		if (c < 0) return false;
		// The accepted socket is closed at once, so the dialling side sees a connection that opens
		// and then ends without a byte. Each call takes one connection from the queue.
		close(c);
		return true;
	}

	~Listener() { if (fd >= 0) close(fd); }
};

// One callback of split_input(), kept as copies because the callback only gets references and a
// pointer to the table row. The name is empty when no row matched.
struct SeenLine
{
	Kind kind;
	std::string name;
	std::string args;
	std::string shown;
};

// Feeds the chunks one by one and records every line handed on.
std::vector<SeenLine> feed(const std::vector<std::string>& chunks, const std::string& cookie = std::string(),
	ConsoleCommands::InputResult* last = nullptr)
{
	std::vector<SeenLine> seen;
	// One pending buffer serves all chunks, which is what lets a line begin in one chunk and end
	// in another. An empty cookie means that lines are taken without a cookie check, as for
	// standard input.
	ConsoleCommands::PendingInput pending;
	for (const std::string& c : chunks) {
		const auto status = ConsoleCommands::split_input(pending, c.data(), c.size(), cookie,
			[&seen](Kind kind, const ConsoleCommands::Command* row, const std::string& args, const std::string& shown) {
				seen.push_back({ kind, row ? row->name : "", args, shown });
			});
		// Overwritten after each chunk, so the caller gets the result of the final chunk only;
		// with no chunks it is left untouched. A failure does not stop the feeding.
		if (last) {
			*last = status.result;
		}
	}
	return seen;
}

std::string describe(const std::vector<SeenLine>& seen)
{
	std::string s;
	for (const SeenLine& l : seen) {
		s += "[" + std::to_string(static_cast<int>(l.kind)) + " " + l.name + " '" + l.args + "' '" + l.shown + "'] ";
	}
	return s;
}

TEST(ConsoleInput, LinesAreSplitAndMatchedByTheLongestCommandName)
{
	struct Row
	{
		const char* what;
		std::vector<std::string> chunks;
		std::vector<SeenLine> expected;
	};
	const Row rows[] = {
		{ "CR LF runs the command once", { "status\r\n" }, { { Kind::Run, "status", "", "" } } },
		{ "two commands in one read", { "help\nversion\n" }, { { Kind::Run, "help", "", "" }, { Kind::Run, "version", "", "" } } },
		{ "a line over several reads runs at its end", { "sta", "tu", "s", "\n" }, { { Kind::Run, "status", "", "" } } },
		{ "nothing runs before the line end", { "status" }, {} },
		{ "empty line is unknown", { "\n" }, { { Kind::Unknown, "", "", "?" } } },
		{ "unknown shows the pending text", { "foo\r\n" }, { { Kind::Unknown, "", "", "foo??" } } },
		{ "prefix: statusXYZ runs status", { "statusXYZ\n" }, { { Kind::Run, "status", "YZ", "" } } },
		{ "help with text after a space", { "help me please\n" }, { { Kind::Run, "help", "me please", "" } } },
		{ "longest name wins", { "inpeers_localhost 20\n" }, { { Kind::Run, "inpeers_localhost", "20", "" } } },
		{ "shorter name still matches", { "inpeers 20\n" }, { { Kind::Run, "inpeers", "20", "" } } },
		{ "blanks before the arguments", { "loglevel \t  4\n" }, { { Kind::Run, "loglevel", "4", "" } } },
		{ "missing arguments", { "loglevel\n" }, { { Kind::MissingArguments, "loglevel", "", "" } } },
		{ "only blanks are no arguments", { "loglevel   \n" }, { { Kind::MissingArguments, "loglevel", "", "" } } },
		{ "empty lines after a line end are skipped", { "status\r\n\r\n\nhelp\n" }, { { Kind::Run, "status", "", "" }, { Kind::Run, "help", "", "" } } },
	};
	for (const Row& row : rows) {
		const std::vector<SeenLine> seen = feed(row.chunks);
		// This has to be an ASSERT: the loop below indexes both vectors by the same i, and a
		// differing size would read past the end of one of them.
		ASSERT_EQ(seen.size(), row.expected.size()) << row.what << ": " << describe(seen);
		for (size_t i = 0; i < seen.size(); ++i) {
			EXPECT_EQ(seen[i].kind, row.expected[i].kind) << row.what << ": " << describe(seen);
			EXPECT_EQ(seen[i].name, row.expected[i].name) << row.what;
			EXPECT_EQ(seen[i].args, row.expected[i].args) << row.what;
			// An empty expected text means "not checked", so the Run and MissingArguments rows
			// make no claim about what was shown.
			if (!row.expected[i].shown.empty()) {
				EXPECT_EQ(seen[i].shown, row.expected[i].shown) << row.what;
			}
		}
	}
}

TEST(ConsoleInput, TcpLinesNeedTheCookieAndStopAtTheFirstFailure)
{
	// The cookie holds a quote, a backslash, a blank and a tilde on purpose of coverage: since a
	// blank may be part of it, the check has to go by its fixed length and cannot split the line
	// at the first blank.
	const std::string cookie = "ab\"de\\ghij klmnop~rs";
	ASSERT_EQ(cookie.size(), ConsoleCommands::COOKIE_SIZE);
	using R = ConsoleCommands::InputResult;

	struct Row
	{
		const char* what;
		std::string input;
		R result;
		std::vector<std::string> names; // "?" for an unknown line
	};
	// After the cookie one blank is swallowed and the rest must begin with a command name. With
	// two blanks the rest is " status", which matches nothing and is Unknown, yet the result stays
	// Ok: only the cookie decides about failure. In the last row "bad" shifts the cookie by three
	// characters, so that line fails and the valid "version" line behind it is never handed on.
	const Row rows[] = {
		{ "cookie and command", cookie + "status\n", R::Ok, { "status" } },
		{ "one blank after the cookie is allowed", cookie + " status\n", R::Ok, { "status" } },
		{ "a blank after the cookie, then arguments", cookie + " loglevel 2\n", R::Ok, { "loglevel" } },
		{ "only one blank", cookie + "  status\n", R::Ok, { "?" } },
		{ "a blank alone is no command", cookie + " \n", R::Ok, { "?" } },
		{ "the cookie alone fails", cookie + "\n", R::CookieFailed, {} },
		{ "a wrong cookie fails", "xb\"de\\ghij klmnop~rsstatus\n", R::CookieFailed, {} },
		{ "a short line fails", "status\n", R::CookieFailed, {} },
		{ "good lines before a bad one run, nothing after it", cookie + "help\nbad" + cookie + "status\n" + cookie + "version\n", R::CookieFailed, { "help" } },
	};
	for (const Row& row : rows) {
		R result = R::Ok;
		const std::vector<SeenLine> seen = feed({ row.input }, cookie, &result);
		EXPECT_EQ(result, row.result) << row.what;
		ASSERT_EQ(seen.size(), row.names.size()) << row.what << ": " << describe(seen);
		for (size_t i = 0; i < seen.size(); ++i) {
			EXPECT_EQ((seen[i].kind == Kind::Unknown) ? "?" : seen[i].name, row.names[i]) << row.what;
			// What a warning would show never holds the cookie.
			EXPECT_EQ(seen[i].shown.find(cookie), std::string::npos) << row.what;
		}
	}

	// After the cookie, an unknown line shows itself and its end, not the lines behind it.
	const std::vector<SeenLine> seen = feed({ cookie + "foo\n" + cookie + "help\n" }, cookie);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].shown, "foo?");
}

TEST(ConsoleInput, AnEndlessLineIsCutAtTheCap)
{
	using R = ConsoleCommands::InputResult;
	// Five chunks make 5000 characters without a line end, so MAX_PENDING_LINE has to be below
	// 5000 for either half of this test to see an overflow.
	const std::string chunk(1000, 'a');
	std::vector<std::string> chunks(5, chunk);

	{
		SCOPED_TRACE("TCP: overflow, everything dropped");
		// The input is all 'a' and could never match this cookie, yet Overflow is expected and not
		// CookieFailed: the cookie is judged when a line ends, and this one never does.
		const std::string cookie(ConsoleCommands::COOKIE_SIZE, 'c');
		ConsoleCommands::PendingInput pending;
		R result = R::Ok;
		for (const std::string& c : chunks) {
			result = ConsoleCommands::split_input(pending, c.data(), c.size(), cookie, [](Kind, const ConsoleCommands::Command*, const std::string&, const std::string&) {
				ADD_FAILURE() << "no line may run";
			}).result;
			EXPECT_LE(pending.text.size(), ConsoleCommands::MAX_PENDING_LINE);
		}
		// result holds what the fifth chunk returned, and the buffer must be empty after it, so an
		// overflow leaves no part of the line behind.
		EXPECT_EQ(result, R::Overflow);
		EXPECT_TRUE(pending.text.empty());
	}
	{
		SCOPED_TRACE("standard input: the overlong line is dropped up to its end, the next line runs");
		// The first line of this sixth chunk is the end of the overlong one. If pending did not
		// remember that it is still dropping, "tail of the long line" would come out as an Unknown
		// line and seen would hold two entries.
		chunks.push_back("tail of the long line\nstatus\n");
		R result = R::Ok;
		ConsoleCommands::PendingInput pending;
		std::vector<SeenLine> seen;
		int overflows = 0;
		for (const std::string& c : chunks) {
			result = ConsoleCommands::split_input(pending, c.data(), c.size(), std::string(),
				[&seen](Kind kind, const ConsoleCommands::Command* row, const std::string& args, const std::string& shown) {
					seen.push_back({ kind, row ? row->name : "", args, shown });
				}).result;
			overflows += (result == R::Overflow) ? 1 : 0;
			EXPECT_LE(pending.text.size(), ConsoleCommands::MAX_PENDING_LINE);
		}
		// The overflow is reported once for the whole line, not again for each later chunk that is
		// dropped, so a caller that warns on it warns once.
		EXPECT_EQ(overflows, 1);
		ASSERT_EQ(seen.size(), 1u) << describe(seen);
		EXPECT_EQ(seen[0].name, "status");
	}
}

// There are 95 printable characters, and 190 is twice 95, so every character has exactly two byte
// values. Taking the remainder of bytes from 190 to 255 as well would give the first 66 characters
// a third value and make them more likely.
TEST(ConsoleCookie, DrawnWithoutBiasAndComparedWhole)
{
	// Known bytes: 0 and 95 give the space, 94 and 189 the tilde, 190 and above are drawn again.
	std::vector<uint8_t> source = { 255, 190, 0, 94, 95, 189, 33, 200, 128 };
	// The position runs on across calls and wraps round, so the source never ends and
	// make_cookie() may ask for blocks of any size. Three of the nine bytes are drawn again and
	// six give a character, so 20 characters take three full rounds and the first four bytes of a
	// fourth, 31 bytes in all.
	size_t at = 0;
	std::string cookie;
	ASSERT_TRUE(ConsoleCommands::make_cookie(cookie, [&](uint8_t* buf, size_t size) {
		for (size_t i = 0; i < size; ++i) buf[i] = source[(at++) % source.size()];
		return true;
	}));
	ASSERT_EQ(cookie.size(), ConsoleCommands::COOKIE_SIZE);
	// 0 -> ' ', 94 -> '~', 95 -> ' ', 189 -> '~', 33 -> 'A', 128 -> 33 + 32 = 'A'; the cycle repeats.
	EXPECT_EQ(cookie.substr(0, 6), " ~ ~AA");

	// A failing random source must surface as false; a caller must not go on with whatever the
	// string then holds.
	EXPECT_FALSE(ConsoleCommands::make_cookie(cookie, [](uint8_t*, size_t) { return false; }));

	// The system source: printable characters only, and two cookies differ.
	std::string a, b;
	ASSERT_TRUE(ConsoleCommands::make_cookie(a));
	ASSERT_TRUE(ConsoleCommands::make_cookie(b));
	EXPECT_NE(a, b);
	for (char c : a) {
		EXPECT_TRUE((c >= 32) && (c <= 126)) << static_cast<int>(c);
	}

	EXPECT_TRUE(ConsoleCommands::cookie_matches(a.data(), a.size(), a));
	std::string other = a;
	// Only the lowest bit of the last character differs, so a comparison that covers just a prefix
	// would still accept it.
	other.back() ^= 1;
	EXPECT_FALSE(ConsoleCommands::cookie_matches(other.data(), other.size(), a));
	// The bytes given are all right but one is missing: the length has to be compared too.
	EXPECT_FALSE(ConsoleCommands::cookie_matches(a.data(), a.size() - 1, a));
}

TEST(ConsoleFile, JsonEscapesQuotesAndBackslashes)
{
	struct Row { int type; const char* cookie; const char* expected; };
	// Terminal and pipe have names of their own as the mode, while a file is written as its handle
	// type number, still as a JSON string. The cookie can contain quotes and backslashes, so both
	// must be escaped for the file to stay valid JSON.
	const Row rows[] = {
		{ UV_TTY, "a\"b\\c", "{\"mode\":\"tty\",\"tcp_port\":50000,\"cookie\":\"a\\\"b\\\\c\"}" },
		{ UV_NAMED_PIPE, "x", "{\"mode\":\"pipe\",\"tcp_port\":50000,\"cookie\":\"x\"}" },
		{ UV_FILE, "x", "{\"mode\":\"" "17" "\",\"tcp_port\":50000,\"cookie\":\"x\"}" },
	};
	static_assert(UV_FILE == 17, "libuv's handle type number of a file");
	for (const Row& row : rows) {
		char buf[256];
		log::Stream s(buf);
		ConsoleCommands::write_console_file(s, row.type, 50000, row.cookie);
		EXPECT_EQ(s.str(), row.expected);

		// Parsing the text back shows that the escapes decode to the raw cookie, which is what a
		// reader of the file has to send.
		rapidjson::Document doc;
		ASSERT_TRUE(json_parse(doc, s.data(), static_cast<size_t>(s.size())));
		EXPECT_STREQ(doc["cookie"].GetString(), row.cookie);
	}
}

TEST(ConsoleCommandsTable, NumberClamps)
{
	struct Row { const char* args; int32_t level; uint32_t peers; uint32_t threads; };
	// The bounds are 0 to 6 for the level, 10 to 450 for peers and 1 to 64 for threads. Text that
	// is no number counts as 0 and so ends at the lower bound. A negative number gives level 0,
	// but the upper bound for peers and threads. In " +4x" the blank and the plus are accepted and
	// the x is ignored, which leaves 4.
	const Row rows[] = {
		{ "9", 6, 10, 9 },
		{ "-3", 0, 450, 64 },
		{ "word", 0, 10, 1 },
		{ "0", 0, 10, 1 },
		{ "5", 5, 10, 5 },
		{ "20", 6, 20, 20 },
		{ "100", 6, 100, 64 },
		{ "1000", 6, 450, 64 },
		{ " +4x", 4, 10, 4 },
		{ "99999999999", 6, 450, 64 },
		{ "-99999999999", 0, 450, 64 },
	};
	for (const Row& row : rows) {
		EXPECT_EQ(console_log_level(row.args), row.level) << row.args;
		EXPECT_EQ(console_peer_limit(row.args), row.peers) << row.args;
		EXPECT_EQ(console_mining_threads(row.args), row.threads) << row.args;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// The status report's parts

TEST(ConsoleStatus, HealthScoreTable)
{
	using console_status::HealthInputs;
	// The baseline that scores 10 without a problem. The rows below copy it and spoil single
	// fields, so each expected score is 10 minus what those fields cost.
	HealthInputs all_good;
	all_good.stratum_loaded = true;
	all_good.stratum_connections = 3;
	all_good.p2p_loaded = true;
	all_good.p2p_connections = 10;
	all_good.p2p_incoming = 2;
	all_good.sidechain_tip = true;
	all_good.precalc_finished = true;

	struct Row
	{
		const char* what;
		HealthInputs in;
		int32_t shown;
		const char* colour;
		std::vector<std::string> problems;
	};
	// No incoming connections, a side chain that has just synced and no Stratum connections cost 1
	// point each; connections without RandomX v2 cost 2, however many there are. All four together
	// give 10 - 1 - 1 - 1 - 2 = 5.
	std::vector<Row> rows;
	rows.push_back({ "everything runs", all_good, 10, "\x1b[0;92m", {} });
	{
		HealthInputs in = all_good;
		// push_back() copies the inputs, so changing them afterwards leaves the earlier row as it
		// was and the next row adds to the same faults.
		in.p2p_incoming = 0;
		rows.push_back({ "no incoming", in, 9, "\x1b[0;92m", { "No incoming p2p connections" } });
		in.stratum_without_rx2 = 1;
		rows.push_back({ "no incoming and no RandomX v2", in, 7, "\x1b[0;93m", { "No incoming p2p connections", "Some stratum connections don't support RandomX v2" } });
	}
	{
		HealthInputs in = all_good;
		in.monero_lagging = true;
		in.sidechain_stuck = true;
		rows.push_back({ "lagging and stuck", in, 0, "\x1b[0;91m", { "Your Monero node is lagging", "Sidechain seems to be stuck and/or out of sync" } });
		// The list must hold every problem in this fixed order even when the score is already used
		// up; the score shown stops at 0.
		in.precalc_finished = false;
		in.stratum_connections = 0;
		in.stratum_without_rx2 = 2;
		in.p2p_incoming = 0;
		rows.push_back({ "never below 0", in, 0, "\x1b[0;91m", { "No incoming p2p connections",
			"Sidechain just synced, it needs a few minutes to confirm that everything is ok", "Your Monero node is lagging",
			"Sidechain seems to be stuck and/or out of sync", "No stratum connections", "Some stratum connections don't support RandomX v2" } });
	}
	{
		HealthInputs in = all_good;
		// A server that is not loaded is reported alone: its zero connections do not add "No
		// stratum connections" as a second complaint.
		in.stratum_loaded = false;
		in.stratum_connections = 0;
		rows.push_back({ "no Stratum server", in, 0, "\x1b[0;91m", { "Stratum server not loaded" } });
	}
	{
		HealthInputs in;
		rows.push_back({ "nothing loaded", in, 0, "\x1b[0;91m", { "Stratum server not loaded", "P2P server not loaded", "Sidechain not loaded" } });
		// With the P2P server loaded but no connections at all, only "No p2p connections" is
		// reported, although the incoming count is 0 as well.
		in.p2p_loaded = true;
		in.stratum_loaded = true;
		in.stratum_connections = 1;
		in.sidechain_tip = true;
		in.precalc_finished = true;
		rows.push_back({ "no p2p connections", in, 0, "\x1b[0;91m", { "No p2p connections" } });
	}
	{
		HealthInputs in = all_good;
		in.precalc_finished = false;
		in.stratum_connections = 0;
		in.p2p_incoming = 0;
		rows.push_back({ "three small problems", in, 7, "\x1b[0;93m", { "No incoming p2p connections",
			"Sidechain just synced, it needs a few minutes to confirm that everything is ok", "No stratum connections" } });
		in.stratum_without_rx2 = 1;
		in.sidechain_stuck = false;
		in.monero_lagging = false;
		rows.push_back({ "five from the top", in, 5, "\x1b[0;93m", { "No incoming p2p connections",
			"Sidechain just synced, it needs a few minutes to confirm that everything is ok", "No stratum connections",
			"Some stratum connections don't support RandomX v2" } });
	}

	// The colour switch is global and is put back after the loop. The loop uses EXPECT only,
	// because a failed ASSERT would return early and leave colours on for the tests that follow.
	const bool colours = log::CONSOLE_COLORS.load();
	log::CONSOLE_COLORS = true;
	for (const Row& row : rows) {
		const console_status::Health h = console_status::evaluate_health(row.in);
		// The raw score may be negative when several faults add up, so it is cut at 0 before it is
		// compared with the number the report prints.
		EXPECT_EQ(std::max(h.score, 0), row.shown) << row.what;
		std::vector<std::string> problems(h.problems.begin(), h.problems.end());
		EXPECT_EQ(problems, row.problems) << row.what;

		const std::string lines = [&] {
			std::string all;
			for (const std::string& l : test::logged_lines(0, [&] { console_status::print_health(h); })) all += l + "\n";
			return all;
		}();
		// Colours are on here, so this search also requires that no colour code stands between the
		// label and the number.
		EXPECT_NE(lines.find("ConsoleCommands Node health: " + std::to_string(row.shown) + "/10"), std::string::npos) << row.what << "\n" << lines;
		for (const std::string& p : row.problems) {
			EXPECT_NE(lines.find(p), std::string::npos) << row.what << ": " << p;
		}
		const console_status::Health again = console_status::evaluate_health(row.in);
		const int32_t s = again.score;
		// Green from 8 up, yellow from 5 to 7, red below. The raw score is used, and a negative
		// one is red like 0.
		const char* expected_colour = (s > 7) ? "\x1b[0;92m" : ((s >= 5) ? "\x1b[0;93m" : "\x1b[0;91m");
		EXPECT_STREQ(expected_colour, row.colour) << row.what;
	}
	log::CONSOLE_COLORS = colours;
}

TEST(ConsoleStatus, ChartMarksAndPositions)
{
	uint32_t counts[console_status::CHART_POSITIONS] = {};
	counts[0] = 1;
	counts[1] = 9;
	counts[2] = 10;
	counts[3] = 250;
	counts[29] = 3;
	// An empty position is a dot, 1 to 9 appear as the digit and 10 or more as a plus, so the
	// chart keeps one character per position: 30 in all.
	EXPECT_EQ(console_status::chart(counts), "19++.........................3");

	struct Row { uint64_t depth, window; uint32_t position; };
	// The rows fit depth * 29 / (window - 1), rounded down, which puts the newest share at 0 and
	// the oldest at 29. For 1080 of 2160 that is 31320 / 2159 = 14.5, so 14, whereas depth * 30 /
	// window would give 15. A window of 1 would divide by zero and has to yield 0 by itself.
	const Row rows[] = { { 0, 1, 0 }, { 0, 2, 0 }, { 1, 2, 29 }, { 0, 2160, 0 }, { 2159, 2160, 29 }, { 1080, 2160, 14 }, { 59, 60, 29 } };
	for (const Row& row : rows) {
		EXPECT_EQ(console_status::chart_position(row.depth, row.window), row.position) << row.depth << " of " << row.window;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Commands against a real node

Params node_params()
{
	Params p;
	const test::TestWallet w = test::make_test_wallet(0);
	p.m_wallet = w.wallet;
	// This text is not derived from the wallet above. The status report prints it as it is, and a
	// test below looks for exactly this string.
	p.m_walletText = "test-wallet-address";
	p.m_lightMode = true;
	p.m_blockCache = false;
	return p;
}

std::string joined(const std::vector<std::string>& lines)
{
	// Every line gets its own line end, the last one too, so a search can include "\n" to pin the
	// end of a line.
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

TEST(ConsoleNode, HelpListsTheTableWithPaddedColumns)
{
	// Marks this thread as the main one before the node is built, because
	// uv_default_loop_checked() logs an error when any other thread calls it.
	set_main_thread();
	Params p = node_params();
	quorix node(p);
	ASSERT_NE(node.console(), nullptr);
	// Without the data API there is no TCP console.
	EXPECT_TRUE(node.console()->cookie().empty());
	EXPECT_EQ(node.console()->tcp_port(), -1);

	const auto lines = test::logged_lines(0, [&] { node.console()->run_line("help"); });
	EXPECT_EQ(test::count_containing(lines, "ConsoleCommands List of commands"), 1u) << joined(lines);
	// The name column is 20 characters wide and the argument column 12, so a command without
	// arguments, like help, has its description start after 32 characters.
	EXPECT_EQ(test::count_containing(lines, "loglevel            <level>     set log level"), 1u) << joined(lines);
	EXPECT_EQ(test::count_containing(lines, "inpeers_localhost   <N>         set maximum number of incoming localhost connections"), 1u);
	EXPECT_EQ(test::count_containing(lines, "help                            display list of commands"), 1u);
	size_t rows = 0;
	// The table ends with a row whose name length is 0. Every description must be printed once,
	// and the total of 17 has to be raised when a command is added.
	for (const ConsoleCommands::Command* row = ConsoleCommands::command_table; row->name_length; ++row) {
		rows += test::count_containing(lines, row->description);
	}
	EXPECT_EQ(rows, 17u);

	// An empty line and a command without its arguments print the list after their warning.
	const auto more = test::logged_lines(0, [&] { node.console()->run_line(""); node.console()->run_line("loglevel"); });
	EXPECT_EQ(test::count_containing(more, "Unknown command ?"), 1u) << joined(more);
	EXPECT_EQ(test::count_containing(more, "loglevel requires arguments"), 1u) << joined(more);
	EXPECT_EQ(test::count_containing(more, "List of commands"), 2u);
}

TEST(ConsoleNode, CommandsDriveTheP2PServerTheLogLevelAndTheStop)
{
	set_main_thread();
	Params p = node_params();
	quorix node(p);
	ConsoleCommands* console = node.console();
	ASSERT_NE(console, nullptr);

	// Before the P2P server exists its commands do nothing.
	console->run_line("outpeers 20");
	console->run_line("addpeers 127.0.0.1:1");

	{
		// A listening server runs its loop, which dials the addpeers addresses.
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
		P2PServer p2p(node.side_chain(), p, &node);
		// The constructor makes the server known to the node, which is how the console commands
		// find it. The inner block destroys the server before the node it points to.
		ASSERT_EQ(node.p2p_server(), &p2p);
		// Remembered to show that "inpeers_localhost 20" is not taken for the shorter "inpeers",
		// which would change this limit instead.
		const uint32_t incoming = p2p.max_incoming_peers();

		const auto lines = test::logged_lines(0, [&] {
			console->run_line("outpeers 5");
			console->run_line("inpeers_localhost 20");
		});
		// 5 is below the smallest limit and is raised to 10; the log line reports the value in
		// force, not the one typed.
		EXPECT_EQ(p2p.max_outgoing_peers(), 10u);
		EXPECT_EQ(p2p.max_incoming_localhost_peers(), 20u);
		EXPECT_EQ(p2p.max_incoming_peers(), incoming);
		EXPECT_EQ(test::count_containing(lines, "max outgoing peers set to 10"), 1u) << joined(lines);
		EXPECT_EQ(test::count_containing(lines, "max incoming localhost peers set to 20"), 1u) << joined(lines);

		console->run_line("inpeers 1000");
		EXPECT_EQ(p2p.max_incoming_peers(), 450u);
		console->run_line("outpeers -1");
		EXPECT_EQ(p2p.max_outgoing_peers(), 450u);

		// Two addpeers commands: the server dials both addresses (two loopback IPs, as it keeps one pending
		// connection per IP).
		Listener a, b;
		ASSERT_TRUE(a.open("127.0.0.1") && b.open("127.0.0.2"));
		bool dialled_a = false, dialled_b = false;
		// The waiting is done inside the captured call, so the log lines written while the server
		// dials are there to be printed if an address is not reached.
		const auto peer_lines = test::logged_lines(6, [&] {
			console->run_line("addpeers 127.0.0.1:" + std::to_string(a.port));
			console->run_line("addpeers 127.0.0.2:" + std::to_string(b.port));
			dialled_a = a.accepted_within(10000);
			dialled_b = b.accepted_within(10000);
		});
		EXPECT_TRUE(dialled_a && dialled_b) << joined(peer_lines);
	}

	// The log level is global to the process, so it is put back after the two commands that change
	// it.
	const int old_level = log::GLOBAL_LOG_LEVEL.load();
	console->run_line("loglevel 9");
	EXPECT_EQ(log::GLOBAL_LOG_LEVEL.load(), 6);
	console->run_line("loglevel -3");
	EXPECT_EQ(log::GLOBAL_LOG_LEVEL.load(), 0);
	log::GLOBAL_LOG_LEVEL = old_level;

	// stop_mining without a miner does nothing; exit twice stops once.
	console->run_line("stop_mining");
	console->run_line("exit");
	console->run_line("exit");
	EXPECT_TRUE(node.stopped());
	EXPECT_EQ(node.stop_requests_sent(), 1u);
}

TEST(ConsoleNode, StatusWithoutServersAndWithAZeroPoolHashrate)
{
	set_main_thread();
	Params p = node_params();
	quorix node(p);
	ASSERT_NE(node.console(), nullptr);

	// Below the block time the pool hashrate is 0: the window duration has nothing to divide by.
	node.side_chain().set_difficulty_for_tests(difficulty_type(1, 0));
	const auto lines = test::logged_lines(0, [&] { node.console()->run_line("status"); });
	const std::string all = joined(lines);
	EXPECT_NE(all.find("PPLNS window duration     = unknown"), std::string::npos) << all;
	// The node runs the main chain with its default settings: a built-in chain is shown by its name.
	EXPECT_NE(all.find("Side chain ID             = default\n"), std::string::npos) << all;
	// The height reads 1 without any share, just as it does with one genesis share in the next
	// test, so it does not tell whether the chain is loaded.
	EXPECT_NE(all.find("Side chain height         = 1"), std::string::npos) << all;
	EXPECT_NE(all.find("PPLNS window              = 0 blocks (+0 uncles, 0 orphans)"), std::string::npos) << all;
	EXPECT_NE(all.find("Your wallet address       = test-wallet-address"), std::string::npos) << all;
	EXPECT_NE(all.find("Block reward share        = 0.000% (0.000000000000 KAV)"), std::string::npos) << all;
	// The lines about the operator's own hashrate and shares are left out altogether when there
	// are no shares, rather than printed as zero.
	EXPECT_EQ(all.find("Your hashrate (pool-side)"), std::string::npos) << all;
	EXPECT_EQ(all.find("Your shares position"), std::string::npos) << all;
	EXPECT_EQ(test::count_containing(lines, "Node health: 0/10"), 1u) << all;
	EXPECT_EQ(test::count_containing(lines, "Stratum server not loaded"), 1u);
	EXPECT_EQ(test::count_containing(lines, "P2P server not loaded"), 1u);
	EXPECT_EQ(test::count_containing(lines, "Sidechain not loaded"), 1u);
}

TEST(ConsoleNode, StatusCountsAWindowOfOneShare)
{
	set_main_thread();
	Params p = node_params();
	quorix node(p);
	ASSERT_NE(node.console(), nullptr);

	// One genesis share of the operator's wallet: the whole window, at position 0.
	test::RawBlock r;
	// The share must pay the same wallet the node was started with, or the report would not count
	// it as the operator's own.
	r.wallet = &p.m_wallet;
	r.difficulty = difficulty_type(1000000, 0);
	PoolBlock* tip = test::add_raw_block(node.side_chain(), r);
	ASSERT_NE(tip, nullptr);
	node.side_chain().set_chain_tip_for_tests(tip);
	// Set apart from the share's own difficulty of 1000000: the hashrate expected below follows
	// from this value.
	node.side_chain().set_difficulty_for_tests(difficulty_type(100000, 0));

	const auto lines = test::logged_lines(0, [&] { node.console()->run_line("status"); });
	const std::string all = joined(lines);
	EXPECT_NE(all.find("PPLNS window              = 1 blocks (+0 uncles, 0 orphans)"), std::string::npos) << all;
	EXPECT_NE(all.find("Your shares               = 1 blocks (+0 uncles, 0 orphans)"), std::string::npos) << all;
	EXPECT_NE(all.find("Your shares position      = [1.............................]"), std::string::npos) << all;
	EXPECT_EQ(all.find("Your uncles position"), std::string::npos) << all;
	// 100000 / 10 s, and all of the window is ours.
	EXPECT_NE(all.find("Your hashrate (pool-side) = 10.000 kH/s"), std::string::npos) << all;
	EXPECT_NE(all.find("Side chain height         = 1"), std::string::npos) << all;
	EXPECT_EQ(test::count_containing(lines, "Sidechain not loaded"), 0u) << all;
	node.side_chain().set_chain_tip_for_tests(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------------
// The TCP console of a node with the local data API

TEST(ConsoleTcp, CookieLinesRunAndFailuresCloseTheConnection)
{
	set_main_thread();
	const test::TempDir dir("console");
	Params p = node_params();
	// The path needs its trailing slash, since "local/console" is appended to it without one.
	p.m_apiPath = dir.path() + "/api/";
	std::filesystem::create_directories(p.m_apiPath);
	p.m_localStats = true;

	// The capture starts before the node is built and so also sees what is logged during start-up,
	// which matters for the final check that the cookie was never logged.
	test::LogCapture log;
	const int old_level = 6;
	quorix node(p);
	ConsoleCommands* console = node.console();
	ASSERT_NE(console, nullptr);
	const std::string cookie = console->cookie();
	const int port = console->tcp_port();
	ASSERT_EQ(cookie.size(), ConsoleCommands::COOKIE_SIZE);
	// 49152 to 65535 is the range set aside for dynamic ports, which no registered service claims.
	ASSERT_GE(port, 49152);
	ASSERT_LE(port, 65535);

	{
		SCOPED_TRACE("the console file: JSON with the port and the cookie, readable by the owner alone");
		const std::string path = p.m_apiPath + "local/console";
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (!std::filesystem::exists(path) && (std::chrono::steady_clock::now() < deadline)) {
			// This test has no uv_run() blocking on the default loop, so the loop is turned by
			// hand while waiting for the file.
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		// A file exists from the moment it is created, before its content is complete. The extra
		// turns give the loop the chance to finish the write before the file is read.
		for (int i = 0; i < 10; ++i) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		ASSERT_TRUE(std::filesystem::exists(path));
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		const std::string text = test::read_file(path);
		rapidjson::Document doc;
		ASSERT_TRUE(json_parse(doc, text.data(), text.size())) << text;
		EXPECT_EQ(doc["tcp_port"].GetInt(), port);
		EXPECT_EQ(std::string(doc["cookie"].GetString()), cookie);
		EXPECT_TRUE(doc["mode"].IsString());
	}

	{
		SCOPED_TRACE("cookie and command run, with or without one blank between them");
		const int fd = test::raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		// Three lines in one send. The third has two blanks after the cookie; one is swallowed and
		// the other stays, which is why the warning below has two blanks before "status".
		ASSERT_TRUE(test::raw_send(fd, cookie + "loglevel 5\n" + cookie + " loglevel 4\n" + cookie + "  status\n"));
		EXPECT_TRUE(log.wait_for("log level set to 5"));
		EXPECT_TRUE(log.wait_for("log level set to 4"));
		EXPECT_TRUE(log.wait_for("Unknown command  status?"));
		// An unknown command after a good cookie is only a warning and must not close the
		// connection.
		EXPECT_TRUE(test::raw_stays_open(fd, 200));
		test::raw_close(fd);
		// Back from 4 to the level that the wrong-cookie block below expects to find unchanged.
		log::GLOBAL_LOG_LEVEL = old_level;
	}
	{
		SCOPED_TRACE("the cookie alone fails and closes the connection");
		const int fd = test::raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(test::raw_send(fd, cookie + "\n"));
		EXPECT_TRUE(test::raw_wait_closed(fd));
		test::raw_close(fd);
		// 20 bytes is the cookie's length: the line end is not counted, and the log gives the
		// length in place of the text.
		EXPECT_TRUE(log.wait_for("(a line of 20 bytes), closing the connection"));
	}
	{
		SCOPED_TRACE("a wrong cookie closes the connection; nothing after it runs");
		std::string wrong = cookie;
		// The replacement depends on the character already there, so the cookie is certain to
		// differ even if it holds an 'x' at this place.
		wrong[5] = (wrong[5] == 'x') ? 'y' : 'x';
		const int fd = test::raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(test::raw_send(fd, wrong + "loglevel 2\n" + cookie + "loglevel 1\n"));
		EXPECT_TRUE(test::raw_wait_closed(fd));
		test::raw_close(fd);
		// 20 bytes of cookie and 10 of "loglevel 2" make 30.
		EXPECT_TRUE(log.wait_for("(a line of 30 bytes), closing the connection"));
		// Neither level 2 from the bad line nor level 1 from the valid line after it may have been
		// set.
		EXPECT_EQ(log::GLOBAL_LOG_LEVEL.load(), old_level);
	}
	{
		SCOPED_TRACE("an endless line is cut at the cap");
		const int fd = test::raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		const std::string endless = cookie + std::string(ConsoleCommands::MAX_PENDING_LINE, 'z');
		// The cookie alone puts this 20 bytes over the cap. The results of both sends are ignored,
		// because the server may close the connection before all of it is written.
		test::raw_send(fd, endless);
		test::raw_send(fd, std::string(1000, 'z'));
		EXPECT_TRUE(test::raw_wait_closed(fd));
		test::raw_close(fd);
		// No bracket after "bytes", unlike the cookie failures logged above, so those earlier
		// lines cannot satisfy this wait.
		EXPECT_TRUE(log.wait_for("bytes, closing the connection"));
	}

	// The capture ends before the counting, so the checks below look at a text that no longer
	// grows.
	log.stop();
	// Neither the cookie nor the text around it reached the log.
	EXPECT_EQ(log.count(cookie), 0u) << log.text();
	EXPECT_EQ(log.count("zzzz"), 0u);
	EXPECT_EQ(log.count("loglevel 2"), 0u);
}

} // namespace
} // namespace quorix

// The console's commands: the table, the help list and the handlers. Handlers run on the console's loop thread;
// work that belongs to another loop is handed over by waking that loop.
#include "console.h"

#include "log.h"
#include "p2p_server.h"
#include "quorix.h"
#include "stratum_server.h"
#include "util.h"

#include <cctype>
#include <cstdint>

namespace quorix {

// Ties the words an operator types to handlers and turns their argument text into bounded numbers.
// The table gives every command a handler of one common signature, and the help list walks that
// same table, so a new row shows up there by itself. Handlers that take a number pass the text
// through a console function, which parses it and clamps the result before the node or a server
// sees it. Where the node or server a handler needs is null, that part of the command is skipped
// without a message.
static constexpr char log_category_prefix[] = "ConsoleCommands ";

// The length is the literal's size less its ending zero, 5 - 1 = 4 for "help". The name must
// therefore be a string literal; a pointer would give the size of the pointer.
#define QUORIX_COMMAND(name, args, description, handler) { name, sizeof(name) - 1, args, description, handler }

// The row with length 0 has to stay last, because the help loop has no other end. Its handler is
// null and must not be called.
const ConsoleCommands::Command ConsoleCommands::command_table[] = {
	QUORIX_COMMAND("help", "", "display list of commands", help_command),
	QUORIX_COMMAND("status", "", "display quorix status", print_status_command),
	QUORIX_COMMAND("loglevel", "<level>", "set log level", loglevel_command),
	QUORIX_COMMAND("addpeers", "<peeraddr>", "add peer", addpeers_command),
	QUORIX_COMMAND("droppeers", "", "disconnect all peers", droppeers_command),
	QUORIX_COMMAND("peers", "", "show all peers", peers_command),
	QUORIX_COMMAND("workers", "", "show all connected workers", workers_command),
	QUORIX_COMMAND("bans", "", "show all banned IPs", bans_command),
	QUORIX_COMMAND("hosts", "", "show Monero hosts", hosts_command),
	QUORIX_COMMAND("next_host", "", "switch to the next Monero host", next_host_command),
	QUORIX_COMMAND("outpeers", "<N>", "set maximum number of outgoing connections", outpeers_command),
	QUORIX_COMMAND("inpeers", "<N>", "set maximum number of incoming connections", inpeers_command),
	QUORIX_COMMAND("inpeers_localhost", "<N>", "set maximum number of incoming localhost connections", inpeers_localhost_command),
	QUORIX_COMMAND("start_mining", "<threads>", "start mining", start_mining_command),
	QUORIX_COMMAND("stop_mining", "", "stop mining", stop_mining_command),
	QUORIX_COMMAND("exit", "", "terminate quorix", exit_command),
	QUORIX_COMMAND("version", "", "show quorix version", version_command),
	{ "", 0, "", "", nullptr },
};

#undef QUORIX_COMMAND

// ---------------------------------------------------------------------------------------------------------------------
// Numbers as the C library's strtol/strtoul read them into 32 bits: blanks and a sign first, then digits up to the
// first other character; no digits read as 0, too large as the type's largest value.

namespace {

struct ParsedNumber
{
	bool negative = false;
	// Stays set once the digits have passed UINT32_MAX, whatever the sign.
	bool too_large = false;
	// 64 bits wide so that UINT32_MAX + 1, the value kept for a number that is too large, still
	// fits.
	uint64_t magnitude = 0;
};

ParsedNumber parse_number(const char* s)
{
	ParsedNumber n;
	if (!s) {
		return n;
	}
	// The cast matters for bytes above 127: where char is signed they would be negative, and
	// isspace is undefined for such values.
	while (isspace(static_cast<unsigned char>(*s))) {
		++s;
	}
	if ((*s == '+') || (*s == '-')) {
		n.negative = (*s == '-');
		++s;
	}
	for (; (*s >= '0') && (*s <= '9'); ++s) {
		n.magnitude = n.magnitude * 10 + static_cast<uint64_t>(*s - '0');
		// Going back to 4294967296 after every digit too many keeps the 64-bit product from
		// wrapping, however long the text is: the next step gives at most 42949672969, which is
		// over the limit again.
		if (n.magnitude > UINT32_MAX) {
			n.too_large = true;
			n.magnitude = static_cast<uint64_t>(UINT32_MAX) + 1;
		}
	}
	return n;
}

// A minus sign wraps the value as strtoul does: "-5" gives 4294967291, which the callers' clamps
// then bring to their upper limit, not the lower one.
uint32_t read_u32(const char* s)
{
	const ParsedNumber n = parse_number(s);
	if (n.too_large) {
		return UINT32_MAX;
	}
	const uint32_t v = static_cast<uint32_t>(n.magnitude);
	return n.negative ? (0u - v) : v;
}

// Needs no test of too_large, since the magnitude kept for it, 4294967296, is beyond both bounds.
// The negation is done in 64 bits because 2147483648, the magnitude of INT32_MIN, does not fit a
// positive int32_t.
int32_t read_i32(const char* s)
{
	const ParsedNumber n = parse_number(s);
	if (n.negative) {
		return (n.magnitude > static_cast<uint64_t>(INT32_MAX) + 1) ? INT32_MIN : static_cast<int32_t>(-static_cast<int64_t>(n.magnitude));
	}
	return (n.magnitude > static_cast<uint64_t>(INT32_MAX)) ? INT32_MAX : static_cast<int32_t>(n.magnitude);
}

} // namespace

// Text without digits reads as 0 and so selects level 0; "9" gives 6 and "-1" gives 0.
int32_t console_log_level(const char* args)
{
	const int32_t v = read_i32(args);
	return (v < 0) ? 0 : ((v > 6) ? 6 : v);
}

// Text without digits reads as 0 and is raised to the minimum, while "1000" is cut to the maximum.
uint32_t console_peer_limit(const char* args)
{
	uint32_t v = read_u32(args);
	v = std::min<uint32_t>(v, P2PServer::MAX_PEERS);
	return std::max<uint32_t>(v, P2PServer::MIN_PEERS);
}

// 0 becomes 1, so text without digits still asks for one thread.
uint32_t console_mining_threads(const char* args)
{
	const uint32_t v = read_u32(args);
	return (v > 64) ? 64 : ((v == 0) ? 1 : v);
}

// ---------------------------------------------------------------------------------------------------------------------
// Handlers

void help_command(quorix* /*node*/, const char* /*args*/)
{
	LOGINFO(0, "List of commands");
	for (const ConsoleCommands::Command* row = ConsoleCommands::command_table; row->name_length; ++row) {
		// The longest name has 17 characters and the longest argument text 10, so both fit their
		// widths of 20 and 12; a longer one needs wider columns here.
		LOGINFO(0, log::pad(row->name, 20) << log::pad(row->arguments, 12) << row->description);
	}
}

void loglevel_command(quorix* /*node*/, const char* args)
{
	const int32_t level = console_log_level(args);
	log::GLOBAL_LOG_LEVEL.store(level);
	LOGINFO(0, "log level set to " << level);
}

void addpeers_command(quorix* node, const char* args)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->connect_to_peers_async(args);
	}
}

void droppeers_command(quorix* node, const char* /*args*/)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->drop_connections_async();
	}
}

void peers_command(quorix* node, const char* /*args*/)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->request_peer_table();
	}
}

void workers_command(quorix* node, const char* /*args*/)
{
	StratumServer* stratum = node ? node->stratum_server() : nullptr;
	if (stratum) {
		stratum->show_workers_async();
	}
}

// The two servers are checked separately, so the bans of one are still listed when the other is
// absent.
void bans_command(quorix* node, const char* /*args*/)
{
	if (!node) {
		return;
	}
	if (StratumServer* stratum = node->stratum_server()) {
		stratum->print_bans();
	}
	if (P2PServer* p2p = node->p2p_server()) {
		p2p->print_bans();
	}
}

void hosts_command(quorix* node, const char* /*args*/)
{
	if (node) {
		node->print_hosts();
	}
}

void next_host_command(quorix* node, const char* /*args*/)
{
	if (node) {
		node->reconnect_to_host();
	}
}

void outpeers_command(quorix* node, const char* args)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->set_max_outgoing_peers(console_peer_limit(args));
		// Logs the limit as read back from the server, not the number typed, so a clamped argument
		// shows up in the answer.
		LOGINFO(0, "max outgoing peers set to " << p2p->max_outgoing_peers());
	}
}

void inpeers_command(quorix* node, const char* args)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->set_max_incoming_peers(console_peer_limit(args));
		LOGINFO(0, "max incoming peers set to " << p2p->max_incoming_peers());
	}
}

void inpeers_localhost_command(quorix* node, const char* args)
{
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->set_max_incoming_localhost_peers(console_peer_limit(args));
		LOGINFO(0, "max incoming localhost peers set to " << p2p->max_incoming_localhost_peers());
	}
}

void start_mining_command(quorix* node, const char* args)
{
	if (node) {
		node->start_mining(console_mining_threads(args));
	}
}

void stop_mining_command(quorix* node, const char* /*args*/)
{
	if (node) {
		node->stop_mining();
	}
}

void exit_command(quorix* node, const char* /*args*/)
{
	if (node) {
		node->stop();
	}
}

// The version is logged even without a node; the update check needs the P2P server.
void version_command(quorix* node, const char* /*args*/)
{
	LOGINFO(0, log::LightCyan << build_version_string());
	P2PServer* p2p = node ? node->p2p_server() : nullptr;
	if (p2p) {
		p2p->check_for_updates(true);
	}
}

} // namespace quorix

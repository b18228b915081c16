// Readers of the Monero daemon's JSON-RPC replies that fill the daemon records (ChainMain, MinerData).
// Both take the reply body as bytes of the given length; nothing needs a terminator.
#pragma once

#include "quorix.h"

#include <cstddef>
#include <vector>

namespace quorix {

// A get_block_header_by_height reply into a complete ChainMain. False (with the reason logged as an error) when the
// reply is not usable; `out` may then hold the fields read before the failing one.
bool read_block_header_reply(const char* data, size_t size, ChainMain& out);

enum class MinerDataReply
{
	Ok,
	Invalid,         // not JSON, not an object, or no "result"
	ParseFailed,     // a required field of "result" is missing or malformed
};

// A get_miner_data reply into a MinerData (median timestamp 0, no aux chains, aux nonce 0, backlog entries with
// blob size 0 and receive time 0). Logs nothing: the node decides what a failure means.
MinerDataReply read_miner_data_reply(const char* data, size_t size, MinerData& out);

// What a get_info reply says of the daemon.
struct DaemonInfo
{
	bool busy_syncing = false;
	bool synchronized = false;
	// Stagenet wins over testnet, testnet over mainnet; none set is Invalid.
	NetworkType network_type = NetworkType::Invalid;
};

// What a get_version reply says.
struct DaemonVersion
{
	// "status" is exactly "OK".
	bool status_ok = false;
	// Major number in the high 16 bits, minor in the low 16.
	uint64_t version = 0;
};

enum class DaemonReply
{
	Ok,
	NoResult,        // not JSON, not an object, or no "result"
	Invalid,         // "result" is no object, or a member is missing or of the wrong type
};

// A get_info reply: "busy_syncing", "synchronized", "mainnet", "testnet" and "stagenet", all booleans. Logs nothing.
DaemonReply read_get_info_reply(const char* data, size_t size, DaemonInfo& out);

// A get_version reply: "status" a string and "version" a whole number in 0..2^64-1. Logs nothing.
DaemonReply read_get_version_reply(const char* data, size_t size, DaemonVersion& out);

enum class HeadersRangeReply
{
	Ok,
	InvalidJson,     // not JSON, or not an object
	NoResult,        // "result" missing or not an object
	NoHeaders,       // "headers" missing or not an array
};

// A get_block_headers_range reply: every header that has all of a ChainMain's fields goes to `out`, in order; the
// others are skipped without a trace. Logs nothing.
HeadersRangeReply read_headers_range_reply(const char* data, size_t size, std::vector<ChainMain>& out);

} // namespace quorix

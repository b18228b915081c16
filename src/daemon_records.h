// Readers of the Monero daemon's JSON-RPC replies that fill the daemon records (ChainMain, MinerData).
// Both take the reply body as bytes of the given length; nothing needs a terminator.
#pragma once

#include "quorix.h"

#include <cstddef>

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

} // namespace quorix

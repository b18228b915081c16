// libFuzzer target for the replies of a merge-mined chain's server (chain id, aux block, solution submission):
// any bytes give a result or a failure reason, never a crash.
#include "merge_mining_client_json_rpc.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const char* text = reinterpret_cast<const char*>(data);
	std::string reason;

	MergeMiningClientJSON_RPC::ChainIdReply chain;
	MergeMiningClientJSON_RPC::parse_chain_id_reply(text, size, chain, reason);

	MergeMiningClientJSON_RPC::AuxBlockReply aux;
	MergeMiningClientJSON_RPC::parse_aux_block_reply(text, size, hash(), aux, reason);

	MergeMiningClientJSON_RPC::parse_submit_solution_reply(text, size, reason);
	return 0;
}

// libFuzzer target for the daemon's /get_peer_list answer: arbitrary bytes go through the JSON parser and the
// element rules (host text or decimal form, last_seen, filters, duplicates) into the daemon peer list.
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"

#include <cstddef>
#include <cstdint>

using namespace quorix;

namespace {
P2PServer* g_server = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	static SideChain chain(nullptr, NetworkType::Mainnet);
	static Params params;
	params.m_blockCache = false;
	params.m_dataDir = "/nonexistent-quorix-fuzz/";
	// Without listen addresses no loop thread runs: the fuzzer's thread stands in for it.
	g_server = new P2PServer(chain, params);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	g_server->on_monerod_peer_list(reinterpret_cast<const char*>(data), size);
	return 0;
}

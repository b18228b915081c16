// libFuzzer target for the peer file's lines: arbitrary bytes go through the same line joining as the loader and
// then into the peer-list merge (address-list parser, IP parser, local/reserved filters, duplicates, cap).
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"

#include <cstddef>
#include <cstdint>
#include <string>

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
	// A data directory that holds no peer file.
	params.m_dataDir = "/nonexistent-quorix-fuzz/";
	// Never destroyed, like the other P2P targets: the process ends with the fuzzer.
	g_server = new P2PServer(chain, params);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string list;
	std::string line;
	for (size_t i = 0; i <= size; ++i) {
		if ((i == size) || (data[i] == '\n')) {
			if (!line.empty()) {
				if (!list.empty()) list += ',';
				list += line;
			}
			line.clear();
		}
		else {
			line += static_cast<char>(data[i]);
		}
	}
	g_server->add_peers_from_list(list);
	return 0;
}

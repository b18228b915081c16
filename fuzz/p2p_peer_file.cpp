// libFuzzer target for the peer files: arbitrary bytes go through the files' own reader into the peer table, as the
// peer file, as the proven-peer file (with its weights) and as the anchor file, and, joined into one list as seed
// answers are, through the address-list parser (IP parser, local/reserved filters, duplicates, the table's buckets).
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

	const std::string text(reinterpret_cast<const char*>(data), size);
	size_t damaged = 0;
	g_server->add_peers_from_file_text(text, false, damaged);
	g_server->add_peers_from_file_text(text, true, damaged);
	g_server->add_anchors_from_file_text(text, damaged);
	return 0;
}

// libFuzzer target for the daemon's ZMQ messages: any byte string, taken as one whole message ("topic:json"),
// must give handler calls or warnings, never a crash, a leak or a blob whose size prefix does not fit it.
// With FUZZ_SEED_DIR set, start-up writes frames a real daemon published there as seed inputs.
#include "log.h"
#include "zmq_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quorix;

namespace {

const char* const SEEDS[] = {
	"json-minimal-txpool_add:[{\"id\":\"565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea\","
	"\"blob_size\":2166,\"weight\":2166,\"fee\":2605200000}]",

	"json-full-miner_data:{\"major_version\":16,\"height\":307,\"prev_id\":"
	"\"d246f70e9665f4f7aac5295e793645ea8351a7bfe2175c290f72e0fde1437f91\",\"seed_hash\":"
	"\"418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3\",\"difficulty\":\"0x1\","
	"\"median_weight\":300000,\"already_generated_coins\":10780868750606798,\"tx_backlog\":[{\"id\":"
	"\"35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1\",\"weight\":2166,\"fee\":2605200000}]}",

	"json-full-chain_main:[{\"major_version\":16,\"minor_version\":16,\"timestamp\":1797098371,\"prev_id\":"
	"\"c45da5f9c5975beae5f70449001aa3be2b720f956b827cf7a716638e2531669a\",\"nonce\":0,\"miner_tx\":{\"version\":2,"
	"\"unlock_time\":366,\"inputs\":[{\"gen\":{\"height\":306}}],\"outputs\":[{\"amount\":35169086683331,"
	"\"to_tagged_key\":{\"key\":\"888a345c0be36209ddafea490114cbba3da747e757c91cdc849411732419a0c4\","
	"\"view_tag\":\"fe\"}}],\"extra\":\"01c106d214f67a32127a073b9c8e692cb9797344a3307a97de218565be9defb3d9020100\","
	"\"signatures\":[],\"ringct\":{\"type\":0}},\"tx_hashes\":["
	"\"35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1\","
	"\"565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea\"]}]",
};

uint32_t read_u32_le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

class Handler : public MinerCallbackHandler
{
public:
	void handle_tx(TxMempoolData&) override {}
	void handle_miner_data(MinerData& data) override
	{
		if (data.tx_backlog.size() > ZMQ_MAX_TX_BACKLOG) abort();
	}
	void handle_chain_main(ChainMain&, std::string_view, const std::vector<hash>& tx_ids) override
	{
		if (tx_ids.size() > MONERO_BLOCK_MAX_TX_HASHES) abort();
	}
	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) override
	{
		if (blobs.size() > ZMQ_MAX_CHAIN_MAIN_BLOCKS) abort();
		for (const std::vector<uint8_t>& b : blobs) {
			// Header, miner transaction and at least the transaction count follow the prefix.
			if ((b.size() < 9) || (8ULL + read_u32_le(b.data()) + read_u32_le(b.data() + 4) >= b.size())) abort();
		}
	}
};

Handler g_handler;
ZMQMessageParser* g_parser = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	g_parser = new ZMQMessageParser(&g_handler);
	if (const char* dir = getenv("FUZZ_SEED_DIR")) {
		int i = 0;
		for (const char* seed : SEEDS) {
			const std::string path = std::string(dir) + "/daemon_frame_" + std::to_string(i++);
			if (FILE* f = fopen(path.c_str(), "wb")) {
				fwrite(seed, 1, strlen(seed), f);
				fclose(f);
			}
		}
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	g_parser->parse(reinterpret_cast<const char*>(data), size);
	return 0;
}

// libFuzzer target for the message handlers after a completed handshake: peer lists (requests, answers and version
// entries), share requests, responses, notifications and broadcasts, aux job donations, and the incoming share
// pipeline behind them.
// Input: byte 0 sets the peer's protocol version (1.0 to 1.5) and whether a tip request is outstanding, byte 1 the
// outstanding peer-list requests and whether an ancestor request (of the all-zero id, for up to 512 ids) is on its
// way, byte 2 seeds the read sizes; the rest is the stream from the peer. BLOCK_ANCESTORS answers go through the walk.
#include "log.h"
#include "p2p_server.h"
#include "p2p_fuzz_server.h"
#include "params.h"
#include "pow_hash.h"
#include "quorix.h"
#include "side_chain.h"
#include "keccak.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace quorix;

namespace {

using ::quorix::fuzz::FuzzServer;

// Every hash meets the share difficulty, so parsed shares reach verification.
class EasyHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void*, size_t, uint64_t, const hash&, hash& result, bool, uint32_t) override
	{
		result = hash();
		result.h[0] = 1;
		return true;
	}
};

// A node that knows a record for every Monero height and none by id.
class FuzzHost : public SideChainHost
{
public:
	const Params& params() const override { return m_params; }
	RandomX_Hasher_Base* hasher() const override { return const_cast<EasyHasher*>(&m_hasher); }
	bool get_chain_main_by_hash(const hash&, ChainMain&) const override { return false; }
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override
	{
		data = ChainMain();
		data.height = height;
		data.difficulty = difficulty_type(1000000000000ULL, 0);
		data.id = keccak_256(reinterpret_cast<const uint8_t*>(&height), sizeof(height));
		return true;
	}
	MinerData get_miner_data() const override { return m_minerData; }
	void submit_block_async(std::vector<uint8_t>&&, const BlockSource&) override {}
	void update_block_template_async(bool) override {}
	void api_update_block_found(const ChainMain*, const PoolBlock*, bool) override {}
	bool stopped() const override { return false; }

	Params m_params;
	EasyHasher m_hasher;
	MinerData m_minerData;
};

FuzzServer* g_server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	static FuzzHost host;
	host.m_params.m_blockCache = false;
	// Peer files go nowhere: the fuzzer must not write into the folder it runs in.
	host.m_params.m_dataDir = "/nonexistent-quorix-fuzz/";
	host.m_minerData.height = 3000000;
	static SideChain chain(&host, NetworkType::Mainnet);
	g_server = new FuzzServer(chain, host.m_params, &host);
	if (!g_server->open_listener()) {
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 3) {
		return 0;
	}
	g_server->run(data, size, [](P2PServer::P2PClient* client, const uint8_t* data) {
		// Past the handshake and LISTEN_PORT, as after a real exchange.
		client->m_nextHandshakeMessage = static_cast<int32_t>(MessageId::HANDSHAKE_SOLUTION);
		client->m_remotePeerId = 1;
		client->m_handshakeDone = true;
		client->m_solutionSent = true;
		client->m_remoteListenPort = 18080;
		client->m_remoteProtocolVersion = 0x00010000 + (data[0] % 6);
		if (data[0] & 0x80) {
			client->m_pendingBlockRequests.push_back(0);
		}
		client->m_pendingPeerListRequests = data[1] & 3;
		if (data[1] & 4) {
			client->m_ancestorsPending = true;
			client->m_ancestorsAskedFor = hash();
			client->m_ancestorsAskedCount = P2PDownload::MAX_ANCESTORS;
		}
	});
	return 0;
}

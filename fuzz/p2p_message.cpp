// libFuzzer target for the peer-to-peer read path: arbitrary bytes, cut into arbitrary reads, go to a connected
// client's on_read in any phase of the handshake. No crash, no leak, and memory stays bounded.
// Input: byte 0 picks the phase (awaiting challenge, awaiting solution, open), byte 1 the outstanding requests and
// whether the serving budget of all peers is spent (its requests wait, then are answered), byte 2 seeds the read
// sizes; the rest is the stream from the peer.
#include "log.h"
#include "p2p_server.h"
#include "p2p_fuzz_server.h"
#include "params.h"
#include "side_chain.h"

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

FuzzServer* g_server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	static SideChain chain(nullptr, NetworkType::Mainnet);
	static Params params;
	params.m_blockCache = false;
	// Peer files go nowhere: the fuzzer must not write into the folder it runs in.
	params.m_dataDir = "/nonexistent-quorix-fuzz/";
	g_server = new FuzzServer(chain, params);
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
		// The serving budgets start whole for each input; with bit 3 of byte 1 the budget of all peers is spent, so
		// that requests wait in the peer's queue (and, with it full, unread).
		P2PServing& serving = g_server->serving();
		serving = P2PServing();
		if (data[1] & 8) {
			serving.pay(P2PServing::address_source(raw_ip()), serving.server_budget() * 2, static_cast<uint64_t>(steady_microseconds()));
		}
		const uint8_t phase = data[0] % 3;
		if (phase >= 1) {
			client->m_nextHandshakeMessage = static_cast<int32_t>(MessageId::HANDSHAKE_SOLUTION);
			client->m_remotePeerId = 1;
		}
		if (phase == 2) {
			client->m_handshakeDone = true;
			client->m_solutionSent = true;
			client->m_pendingPeerListRequests = data[1] & 3;
			if (data[1] & 4) {
				client->m_pendingBlockRequests.push_back(0);
			}
		}
	}, [](P2PServer::P2PClient*) {
		// Room again: what waited is answered, in its order, as at the timer's tick.
		g_server->serving() = P2PServing();
		g_server->resume_held_peers();
	});
	return 0;
}

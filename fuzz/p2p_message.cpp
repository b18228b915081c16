// libFuzzer target for the peer-to-peer read path: arbitrary bytes, cut into arbitrary reads, go to a connected
// client's on_read in any phase of the handshake. No crash, no leak, and memory stays bounded.
// Input: byte 0 picks the phase (awaiting challenge, awaiting solution, open), byte 1 the outstanding requests,
// byte 2 seeds the read sizes; the rest is the stream from the peer.
#include "log.h"
#include "p2p_server.h"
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

// Without listen addresses the server runs no loop thread: the fuzzer's thread is its loop thread.
class FuzzServer : public P2PServer
{
public:
	using P2PServer::P2PServer;

	bool open_listener()
	{
		m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		return (m_listenFd >= 0) && (bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) &&
			(listen(m_listenFd, 16) == 0) && (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0) &&
			((m_listenAddr = a), true);
	}

	void run(const uint8_t* data, size_t size)
	{
		const int peer = socket(AF_INET, SOCK_STREAM, 0);
		if ((peer < 0) || (::connect(peer, reinterpret_cast<sockaddr*>(&m_listenAddr), sizeof(m_listenAddr)) != 0)) {
			abort();
		}
		const int fd = accept(m_listenFd, nullptr, nullptr);
		if (fd < 0) {
			abort();
		}
		fcntl(peer, F_SETFL, O_NONBLOCK);

		P2PClient* client = static_cast<P2PClient*>(get_client());
		client->m_owner = this;
		if (uv_tcp_init(&m_loop, &client->m_socket) || uv_tcp_open(&client->m_socket, fd)) {
			abort();
		}
		client->m_socket.data = client;
		// Any non-null stream marks the connection incoming.
		on_new_client(reinterpret_cast<uv_stream_t*>(&m_loop), client);
		const uint32_t counter = client->m_resetCounter.load();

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

		uint32_t seed = data[2] | 1;
		data += 3;
		size -= 3;

		while ((size > 0) && (client->m_resetCounter.load() == counter) && !client->m_isClosing) {
			seed = seed * 1103515245u + 12345u;
			const uint32_t room = client->m_readBufSize - client->m_bytesRead;
			size_t n = std::min<size_t>(size, 1 + (seed >> 16) % 4096);
			n = std::min<size_t>(n, room);
			if (n == 0) {
				break;
			}
			uint8_t* dst = client->m_readBuf + client->m_bytesRead;
			memcpy(dst, data, n);
			data += n;
			size -= n;
			if (!client->on_read(dst, static_cast<uint32_t>(n))) {
				client->close();
			}
			pump(peer);
		}

		if (client->m_resetCounter.load() == counter) {
			client->close();
		}
		// Until the connection object is back in the pool and every handshake search has finished.
		while ((client->m_resetCounter.load() == counter) || (m_loop.active_reqs.count > 0)) {
			pump(peer);
		}
		::close(peer);
	}

private:
	void pump(int peer)
	{
		uv_run(&m_loop, UV_RUN_NOWAIT);
		char buf[65536];
		while (recv(peer, buf, sizeof(buf), 0) > 0) {
		}
	}

	int m_listenFd = -1;
	sockaddr_in m_listenAddr{};
};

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
	g_server->run(data, size);
	return 0;
}

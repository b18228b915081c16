// The connected-client harness shared by the P2P fuzz targets: a server without listen addresses (the fuzzer's
// thread is its loop thread), one loopback connection per input, and the input fed to the client's on_read in
// reads of arbitrary sizes.
#pragma once

#include "p2p_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorix {
namespace fuzz {

// Without listen addresses the server runs no loop thread: the fuzzer's thread is its loop thread.
class FuzzServer : public P2PServer
{
public:
	using P2PServer::P2PServer;

	// Dials nobody: an address from the input (a peer list, a lost peer's port) would be a real connection attempt,
	// and where the network drops packets one such attempt holds the input for minutes.
	bool start_upkeep_connection(bool, const raw_ip&, int) override { return false; }
	bool start_upkeep_connection(const std::string&, int) override { return false; }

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

	using P2PServer::resume_held_peers;

	// Input: bytes 0 and 1 go to setup (the client's state before the stream), byte 2 seeds the read sizes, the rest
	// is the stream from the peer. Needs at least 3 bytes. after: what the loop does with the client once the stream
	// is read, while it is open.
	template<typename Setup>
	void run(const uint8_t* data, size_t size, Setup&& setup)
	{
		run(data, size, std::forward<Setup>(setup), [](P2PClient*) {});
	}

	template<typename Setup, typename After>
	void run(const uint8_t* data, size_t size, Setup&& setup, After&& after)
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

		setup(client, data);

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

		if ((client->m_resetCounter.load() == counter) && !client->m_isClosing) {
			after(client);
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

} // namespace fuzz
} // namespace quorix

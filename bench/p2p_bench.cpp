// P2P handshake costs: the proof-of-work search alone, a whole outgoing handshake of our server (connect, search,
// the peer's answer, LISTEN_PORT and the tip request), and incoming connections accepted per second, each one
// handshaken by a test peer (whose own search is part of the time).
#include "log.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/tcp_test_util.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>

using namespace quorix;
using namespace quorix::test;

namespace {

SideChain& chain()
{
	static SideChain* c = [] {
		log::GLOBAL_LOG_LEVEL = 0;
		return new SideChain(nullptr, NetworkType::Mainnet);
	}();
	return *c;
}

std::unique_ptr<P2PServer> make_server()
{
	static Params params;
	params.m_blockCache = false;
	params.m_maxIncomingLocalhostPeers = 450;
	params.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	return std::unique_ptr<P2PServer>(new P2PServer(chain(), params));
}

void BM_HandshakeSearch(benchmark::State& state)
{
	const hash cid = chain().consensus_hash();
	std::mt19937_64 rng(12345);
	uint64_t hashes = 0;
	for (auto _ : state) {
		const uint64_t challenge = rng();
		uint64_t salt = rng();
		hash h;
		for (;; ++salt) {
			++hashes;
			P2PServer::handshake_hash(challenge, cid, salt, h);
			if (P2PServer::handshake_has_pow(h)) {
				break;
			}
		}
		benchmark::DoNotOptimize(h);
	}
	state.counters["hashes_per_search"] = static_cast<double>(hashes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HandshakeSearch)->Unit(benchmark::kMillisecond);

// Our server dials a peer that listens here and answers at once; the time ends when our LISTEN_PORT and tip
// request arrive, which our server sends only once its own solution (with the work) is written.
void BM_OutgoingHandshake(benchmark::State& state)
{
	auto server = make_server();
	const hash cid = chain().consensus_hash();

	const int lfd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
	listen(lfd, 16);
	getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
	const int port = ntohs(a.sin_port);

	uint64_t peer_id = 1;
	for (auto _ : state) {
		std::promise<void> started;
		CallOnLoop(server->get_loop(), [&]() {
			server->connect_to_peer(false, "127.0.0.1", port);
			started.set_value();
		});
		started.get_future().wait();

		const int fd = accept(lfd, nullptr, nullptr);
		const std::string c = raw_recv(fd, 17);
		if (c.size() != 17) {
			state.SkipWithError("no challenge");
			break;
		}
		uint64_t their_challenge;
		memcpy(&their_challenge, c.data() + 1, 8);

		++peer_id;
		std::vector<uint8_t> out = p2p_challenge_message(peer_id * 31, peer_id);
		const std::vector<uint8_t> sol = p2p_solution_message(their_challenge, cid, 0);
		out.insert(out.end(), sol.begin(), sol.end());
		raw_send(fd, out.data(), out.size());

		if (raw_recv(fd, 79).size() != 79) {
			state.SkipWithError("no solution");
			break;
		}
		close(fd);
	}
	close(lfd);
}
BENCHMARK(BM_OutgoingHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect, full handshake (the test peer searches for its solution), close: one accepted connection per iteration.
void BM_AcceptedConnections(benchmark::State& state)
{
	auto server = make_server();
	const int port = server->listen_port();
	uint64_t peer_id = 1000;
	for (auto _ : state) {
		++peer_id;
		P2PTestPeer peer(chain().consensus_hash(), peer_id, peer_id * 7);
		if (!peer.connect(port) || !peer.handshake()) {
			state.SkipWithError("handshake failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

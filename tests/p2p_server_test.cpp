// The P2P server's connections, framing and handshake over real loopback sockets. The peer side is a blocking
// socket that writes the protocol byte by byte (support/p2p_test_peer), or another P2P server. Only 127.0.0.1 is
// localhost: rules that spare localhost (bans, duplicate addresses) are tested from 127.0.0.2 and up.
#include "p2p_server.h"
#include "support/p2p_test_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;

struct TestP2PServer : public test::P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	// Stop the loop before this class's part goes: the loop thread calls virtual hooks until then.
	~TestP2PServer() override { shutdown(); }

	using TCPServer::m_numIncomingConnections;



	// Copies of the connections' state, taken on the loop thread.
	struct ClientState
	{
		std::string addr;
		bool incoming;
		bool done;
		bool failed;
		int32_t listen_port;
		std::vector<uint64_t> pending;
		uint32_t bytes_read;
	};
	std::vector<ClientState> states()
	{
		std::vector<ClientState> v;
		on_loop([this, &v]() {
			for (P2PClient* c : clients()) {
				v.push_back({ c->m_addrString, c->m_isIncoming, c->m_handshakeDone, c->m_handshakeFailed, c->m_remoteListenPort,
					std::vector<uint64_t>(c->m_pendingBlockRequests.begin(), c->m_pendingBlockRequests.end()), c->m_bytesRead });
			}
		});
		return v;
	}

	void add_peer(const char* ipv4, int port)
	{
		PeerListEntry e;
		e.addr.data[10] = 0xFF;
		e.addr.data[11] = 0xFF;
		inet_pton(AF_INET, ipv4, e.addr.data + 12);
		e.port = port;
		MutexLock lock(m_peerListLock);
		m_peerTable.add(e, e.addr, static_cast<uint64_t>(steady_seconds()));
	}

	bool connect_to(const char* ip, int port)
	{
		bool started = false;
		on_loop([&]() { started = connect_to_peer(false, ip, port); });
		return started;
	}
};

// The built-in main chain, and the mini chain for a second consensus ID.
struct Chains
{
	Chains()
	{
		mini_host.m_params.m_mini = true;
		main.reset(new SideChain(nullptr, NetworkType::Mainnet));
		mini.reset(new SideChain(&mini_host, NetworkType::Mainnet));
	}

	TestHost mini_host;
	std::unique_ptr<SideChain> main;
	std::unique_ptr<SideChain> mini;
};

// Built once per process and kept until exit: each side chain runs a worker thread.
Chains& chains()
{
	static Chains* c = new Chains();
	return *c;
}

Params p2p_params(int port, const char* ip = "127.0.0.1")
{
	Params p;
	p.m_blockCache = false;
	p.m_p2pAddresses = std::string(ip) + ":" + std::to_string(port);
	p.set_data_dir(test::fresh_data_dir());
	return p;
}

struct Node
{
	explicit Node(Params params, SideChain* chain = nullptr)
		: m_params(std::move(params))
		, server(chain ? *chain : *chains().main, m_params)
	{
	}

	Params m_params;
	TestP2PServer server;
	int port() const { return server.listen_port(); }
};

std::unique_ptr<Node> make_node(const char* ip = "127.0.0.1", SideChain* chain = nullptr)
{
	return std::unique_ptr<Node>(new Node(p2p_params(free_port(), ip), chain));
}

// Reads whatever the server answers for timeout_ms; false when it closes the connection.
bool open_after_answers(int fd, int timeout_ms)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	for (;;) {
		const uint64_t now = wall_ms();
		if (now >= deadline) {
			return true;
		}
		pollfd p{ fd, POLLIN, 0 };
		if (poll(&p, 1, static_cast<int>(deadline - now)) <= 0) {
			return true;
		}
		uint8_t buf[4096];
		const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n == 0) {
			return false;
		}
	}
}

uint32_t u32_at(const std::string& s, size_t offset)
{
	uint32_t v;
	memcpy(&v, s.data() + offset, 4);
	return v;
}

uint64_t u64_at(const std::string& s, size_t offset)
{
	uint64_t v;
	memcpy(&v, s.data() + offset, 8);
	return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Handshake proof of work

// The bound is floor((2^64 - 1) / 10000) on bytes 24..31 read as a little-endian number.
TEST(P2PHandshake, ProofOfWorkBound)
{
	EXPECT_EQ(UINT64_MAX / P2PServer::HANDSHAKE_DIFFICULTY, 1844674407370955ULL);
	struct Row { uint64_t x; bool pass; };
	const Row rows[] = { { 0, true }, { 1844674407370955ULL, true }, { 1844674407370956ULL, false }, { UINT64_MAX, false } };
	for (const Row& r : rows) {
		hash h;
		memset(h.h, 0xFF, 24);
		memcpy(h.h + 24, &r.x, 8);
		EXPECT_EQ(P2PServer::handshake_has_pow(h), r.pass) << r.x;
	}
}

// For a fixed challenge and the main chain's consensus ID the first salt from 0 with enough work is a known value;
// the accepting side takes it and refuses the salt before it, whose hash is right but lacks the work. The
// connecting side does not test the work of the side it dialled.
TEST(P2PHandshake, AcceptingSideChecksTheWork)
{
	const uint64_t challenge = 0x0123456789ABCDEFULL;
	const hash cid = chains().main->consensus_hash();
	const uint64_t salt = p2p_find_salt(challenge, cid, 0);

	// Known answer, from a separate Keccak-256 written for this check: salt 3827 and its hash.
	EXPECT_EQ(to_hex(cid), "f9674f05b03c57eccb558cb3f5bc4fa2ecddaf9f0698f1667a49b9dd130aa2de");
	ASSERT_EQ(salt, 3827u);
	hash h;
	P2PServer::handshake_hash(challenge, cid, salt, h);
	EXPECT_EQ(to_hex(h), "abae6950d0d2b48695222fbcf80619d4be7d93e4f43b10ccfb3a7f98806f0100");

	Params params;
	params.m_blockCache = false;
	P2PServer server(*chains().main, params);

	struct Row { bool incoming; uint64_t salt; bool corrupt; bool failed; const char* log; };
	const Row rows[] = {
		{ true, salt, false, false, "peer 127.0.0.2:1 handshake completed" },
		{ true, salt - 1, false, true, "peer 127.0.0.2:1 handshake doesn't have enough PoW" },
		{ false, salt - 1, false, false, "peer 127.0.0.2:1 handshake completed" },
		{ false, salt, true, true, "peer 127.0.0.2:1 handshake failed" },
	};
	for (const Row& r : rows) {
		std::vector<uint8_t> msg = p2p_solution_message(challenge, cid, r.salt);
		if (r.corrupt) {
			msg[5] ^= 1;
		}
		std::unique_ptr<P2PClient> client(static_cast<P2PClient*>(P2PServer::create_client()));
		client->m_owner = &server;
		client->m_isIncoming = r.incoming;
		client->m_challenge = challenge;
		strcpy(client->m_addrString, "127.0.0.2:1");

		LogCapture log;
		// Our own solution is not written yet: the handler only records the result.
		EXPECT_TRUE(client->on_handshake_solution(msg.data() + 1));
		EXPECT_TRUE(log.wait_for(r.log)) << r.log;
		EXPECT_TRUE(client->m_handshakeDone);
		EXPECT_EQ(client->m_handshakeFailed, r.failed) << r.salt;
		client->m_owner = nullptr;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Handshake on the wire

// The accepting side's messages byte by byte: challenge 17 bytes, solution 41, then LISTEN_PORT 5 and the tip
// request 33 written together (38) when our solution arrives after theirs was written.
TEST(P2PHandshake, MessagesAreByteExact)
{
	LogCapture log;
	auto node = make_node();
	P2PTestPeer peer(node->server.consensus_id());
	ASSERT_TRUE(peer.connect(node->port(), "127.0.0.2"));
	EXPECT_EQ(peer.server_peer_id(), node->server.peer_id(0));

	ASSERT_TRUE(peer.handshake());
	const std::string& rest = peer.after_handshake();
	EXPECT_EQ(rest[0], 2);
	EXPECT_EQ(u32_at(rest, 1), static_cast<uint32_t>(node->port()));
	EXPECT_EQ(rest.substr(5), std::string(1, '\3') + std::string(32, '\0'));
	EXPECT_TRUE(log.wait_for("sending LISTEN_PORT and BLOCK_REQUEST for the chain tip to 127.0.0.2:"));
	EXPECT_TRUE(log.wait_for("handshake completed"));

	ASSERT_TRUE(peer.send(p2p_listen_port_message(28889)));
	ASSERT_TRUE(wait_until([&]() {
		const auto s = node->server.states();
		return (s.size() == 1) && (s[0].listen_port == 28889);
	}));
	const auto s = node->server.states();
	EXPECT_TRUE(s[0].done);
	EXPECT_FALSE(s[0].failed);
	EXPECT_EQ(s[0].pending, std::vector<uint64_t>{ 0 });
}

// Our challenge and solution in one read: the server's search has not finished, so its solution, LISTEN_PORT
// and the tip request leave in one 79-byte write. The announced port is the external port when one is set.
TEST(P2PHandshake, PeerSolutionFirstGivesOneWrite)
{
	LogCapture log;
	Params params = p2p_params(free_port());
	params.m_p2pExternalPort = 40123;
	Node node(params);

	P2PTestPeer peer(node.server.consensus_id());
	ASSERT_TRUE(peer.connect(node.port(), "127.0.0.2"));
	std::vector<uint8_t> both = p2p_challenge_message(peer.challenge(), peer.peer_id());
	const uint64_t salt = p2p_find_salt(peer.server_challenge(), peer.consensus_id(), 77);
	const std::vector<uint8_t> solution = p2p_solution_message(peer.server_challenge(), peer.consensus_id(), salt);
	both.insert(both.end(), solution.begin(), solution.end());
	ASSERT_TRUE(peer.send(both));

	const std::string r = peer.recv(79);
	ASSERT_EQ(r.size(), 79u);
	EXPECT_EQ(r[0], 1);
	const hash expected = p2p_handshake_hash(peer.challenge(), peer.consensus_id(), u64_at(r, 33));
	EXPECT_EQ(memcmp(expected.h, r.data() + 1, 32), 0);
	EXPECT_EQ(r[41], 2);
	EXPECT_EQ(u32_at(r, 42), 40123u);
	EXPECT_EQ(r.substr(46), std::string(1, '\3') + std::string(32, '\0'));

	EXPECT_TRUE(log.wait_for("sending BLOCK_REQUEST for the chain tip to 127.0.0.2:"));
	EXPECT_EQ(log.count("sending LISTEN_PORT and BLOCK_REQUEST"), 0u);
	EXPECT_EQ(log.count("sending HANDSHAKE_SOLUTION to 127.0.0.2:"), 1u);
}

// ---------------------------------------------------------------------------------------------------------------------
// Framing

// Each row runs on its own connection from its own address after a full handshake.
TEST(P2PFraming, MessageTable)
{
	auto node = make_node();
	TestP2PServer& server = node->server;

	auto repeat = [](std::vector<uint8_t> one, int n) {
		std::vector<uint8_t> v;
		for (int i = 0; i < n; ++i) v.insert(v.end(), one.begin(), one.end());
		return v;
	};
	const std::vector<uint8_t> block_request(33, 0);
	std::vector<uint8_t> req = block_request;
	req[0] = 3;

	std::vector<uint8_t> requests_101 = repeat(req, 100);
	requests_101.insert(requests_101.end(), req.begin(), req.begin() + 10);

	// Filler that no handler parses: broadcasts and responses are parsed as shares now.
	const std::vector<uint8_t> big = p2p_sized_message(10, P2PServer::MAX_BLOB_SIZE);
	std::vector<uint8_t> too_big = p2p_sized_message(5, 0);
	too_big[1] = 0xFC; too_big[2] = 0xFF; too_big[3] = 0x01; // 131,068

	std::vector<uint8_t> long_list{ 7, 17 };
	long_list.resize(2 + 19 * 17, 0);
	// Ancestors of an id the node does not hold (answered with none); one asking for 513 at once.
	std::vector<uint8_t> ancestors(35, 0x55);
	ancestors[0] = 12;
	ancestors[33] = 16;
	ancestors[34] = 0;
	std::vector<uint8_t> too_many_ancestors = ancestors;
	too_many_ancestors[33] = 0x01;
	too_many_ancestors[34] = 0x02;
	std::vector<uint8_t> unasked_ancestors(35, 0);
	unasked_ancestors[0] = 13;
	std::vector<uint8_t> two_ports = p2p_listen_port_message(65535);
	const std::vector<uint8_t> second = p2p_listen_port_message(1000);
	two_ports.insert(two_ports.end(), second.begin(), second.end());

	struct Row
	{
		const char* name;
		std::vector<std::vector<uint8_t>> chunks;
		bool open;
		const char* log;
		int pending_peer_lists = 0;
		int32_t listen_port = -1;
	};
	const std::vector<Row> rows = {
		{ "100 BLOCK_REQUESTs in one read", { repeat(req, 100) }, true, nullptr },
		{ "101st BLOCK_REQUEST, incomplete", { requests_101 }, false, " sent too many BLOCK_REQUEST messages at once" },
		{ "payload 131067 in pieces", { { big.begin(), big.begin() + 3 }, { big.begin() + 3, big.begin() + 70000 }, { big.begin() + 70000, big.end() } }, true, nullptr },
		{ "payload 131068", { too_big }, false, " sent too big BLOCK_BROADCAST" },
		{ "LISTEN_PORT 0", { p2p_listen_port_message(0) }, false, " sent an invalid listen port number" },
		{ "LISTEN_PORT 65536", { p2p_listen_port_message(65536) }, false, " sent an invalid listen port number" },
		{ "LISTEN_PORT 65535", { p2p_listen_port_message(65535) }, true, nullptr, 0, 65535 },
		{ "second LISTEN_PORT", { two_ports }, false, " sent an unexpected LISTEN_PORT" },
		{ "PEER_LIST_RESPONSE unasked", { { 7, 0 } }, false, " sent an unexpected PEER_LIST_RESPONSE" },
		{ "PEER_LIST_RESPONSE of 17", { long_list }, false, " sent too long peer list (17)", 1 },
		{ "PEER_LIST_RESPONSE of 0", { { 7, 0 } }, true, nullptr, 1 },
		{ "10 PEER_LIST_REQUESTs", { std::vector<uint8_t>(10, 6) }, true, nullptr },
		{ "11 PEER_LIST_REQUESTs", { std::vector<uint8_t>(11, 6) }, false, " sent too many PEER_LIST_REQUEST messages at once" },
		{ "10 BLOCK_ANCESTORS_REQUESTs", { repeat(ancestors, 10) }, true, nullptr },
		{ "11 BLOCK_ANCESTORS_REQUESTs", { repeat(ancestors, 11) }, false, " sent too many BLOCK_ANCESTORS_REQUEST messages at once" },
		{ "513 ancestors at once", { too_many_ancestors }, false, " ancestors at once" },
		{ "BLOCK_ANCESTORS unasked", { unasked_ancestors }, false, " sent an unexpected BLOCK_ANCESTORS" },
		{ "id 14", { { 14 } }, false, " sent an unknown message id 14" },
		{ "id 255", { { 255 } }, false, " sent an unknown message id 255" },
		{ "challenge after the handshake", { p2p_challenge_message(1, 2) }, false, " sent an unexpected HANDSHAKE_CHALLENGE" },
		{ "answer to the tip request", { { 4, 0, 0, 0, 0 } }, true, nullptr },
		{ "answer nobody asked for", { { 4, 0, 0, 0, 0, 4, 0, 0, 0, 0 } }, false, " sent an unexpected BLOCK_RESPONSE" },
	};

	int n = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		const std::string source = "127.0.0." + std::to_string(10 + n++);
		LogCapture log;
		P2PTestPeer peer(server.consensus_id(), 1000 + n);
		ASSERT_TRUE(peer.connect(node->port(), source.c_str()));
		ASSERT_TRUE(peer.handshake());
		if (r.pending_peer_lists) {
			ASSERT_TRUE(server.on_loop([&]() {
				for (P2PClient* c : server.clients()) c->m_pendingPeerListRequests = r.pending_peer_lists;
			}));
		}
		for (const auto& chunk : r.chunks) {
			ASSERT_TRUE(peer.send(chunk));
			if (r.open && (r.chunks.size() > 1)) {
				// Pieces that arrive together would still be a correct test, just a weaker one.
				usleep(20000);
			}
		}
		if (r.open) {
			ASSERT_TRUE(wait_until([&]() {
				const auto s = server.states();
				return (s.size() == 1) && (s[0].bytes_read == 0) && (s[0].listen_port == r.listen_port);
			}));
			// Requests are answered now: what matters is that the server does not hang up.
			EXPECT_TRUE(open_after_answers(peer.fd(), 100));
			EXPECT_FALSE(server.is_banned(false, ipv4(source.c_str())));
		}
		else {
			EXPECT_TRUE(peer.wait_closed());
			EXPECT_TRUE(log.wait_for("peer " + source + ":"));
			EXPECT_TRUE(log.wait_for(r.log)) << log.text();
			EXPECT_TRUE(server.is_banned(false, ipv4(source.c_str())));
		}
		peer.close();
		ASSERT_TRUE(wait_until([&]() { return server.states().empty(); }));
	}
}

// Before the handshake only the expected handshake message is admitted.
TEST(P2PFraming, HandshakeMessagesFirst)
{
	auto node = make_node();
	struct Row { const char* source; std::vector<uint8_t> bytes; };
	std::vector<uint8_t> notify(33, 0);
	notify[0] = 9;
	const std::vector<Row> rows = {
		{ "127.0.0.2", notify },
		{ "127.0.0.3", p2p_listen_port_message(1000) },
		{ "127.0.0.4", p2p_solution_message(1, node->server.consensus_id(), 0) },
	};
	for (const Row& r : rows) {
		LogCapture log;
		P2PTestPeer peer(node->server.consensus_id());
		ASSERT_TRUE(peer.connect(node->port(), r.source));
		ASSERT_TRUE(peer.send(r.bytes));
		EXPECT_TRUE(peer.wait_closed());
		EXPECT_TRUE(log.wait_for(std::string("peer ") + r.source + ":"));
		EXPECT_TRUE(log.wait_for(" didn't send handshake messages first"));
		EXPECT_TRUE(node->server.is_banned(false, ipv4(r.source)));
	}
}

// A violation bans the address (never localhost), drops its peer-list entry and closes the connection.
TEST(P2PFraming, ViolationBansAndForgetsThePeer)
{
	auto node = make_node();
	TestP2PServer& server = node->server;

	for (const char* source : { "127.0.0.2", "127.0.0.1" }) {
		SCOPED_TRACE(source);
		LogCapture log;
		P2PTestPeer peer(server.consensus_id());
		ASSERT_TRUE(peer.connect(node->port(), source));
		ASSERT_TRUE(peer.handshake());
		ASSERT_TRUE(peer.send(p2p_listen_port_message(34567)));
		ASSERT_TRUE(wait_until([&]() { const auto s = server.states(); return (s.size() == 1) && (s[0].listen_port == 34567); }));

		// Loopback addresses never enter the list by themselves; put the entry there as if they had.
		server.add_peer(source, 34567);
		server.add_peer("8.8.8.8", 34567);
		ASSERT_EQ(server.peer_list_size(), 2u);

		ASSERT_TRUE(peer.send({ 14 }));
		EXPECT_TRUE(peer.wait_closed());
		ASSERT_TRUE(log.wait_for(" sent an unknown message id 14"));
		const auto list = server.peer_list();
		ASSERT_EQ(list.size(), 1u);
		EXPECT_EQ(list[0].addr, ipv4("8.8.8.8"));
		server.remove_peer_from_list(ipv4("8.8.8.8"));

		const bool localhost = (strcmp(source, "127.0.0.1") == 0);
		ASSERT_TRUE(wait_until([&]() { return server.states().empty(); }));
		EXPECT_EQ(log.count(" banned for 600 seconds"), localhost ? 0u : 1u) << log.text();
	}
}

// A peer that reads nothing while we write to it is dropped once more than 4 MiB wait, without a ban.
TEST(P2PFraming, FullWriteQueueDisconnectsWithoutBan)
{
	auto node = make_node();
	TestP2PServer& server = node->server;
	LogCapture log;

	P2PTestPeer peer(server.consensus_id());
	ASSERT_TRUE(peer.connect(node->port(), "127.0.0.2", 4096));
	ASSERT_TRUE(peer.handshake());

	ASSERT_TRUE(server.on_loop([&]() {
		for (P2PClient* c : server.clients()) {
			for (int i = 0; i < 96; ++i) {
				server.send(c, [](uint8_t* buf, uint64_t size) -> uint64_t { memset(buf, 9, size); return size; });
			}
		}
	}));
	std::vector<uint8_t> req(33, 0);
	req[0] = 3;
	ASSERT_TRUE(peer.send(req));

	ASSERT_TRUE(log.wait_for(" write queue is full ("));
	EXPECT_TRUE(log.wait_for(" bytes), disconnecting this peer"));
	ASSERT_TRUE(wait_until([&]() { return server.states().empty(); }));
	EXPECT_FALSE(server.is_banned(false, ipv4("127.0.0.2")));
	EXPECT_EQ(log.count(" banned for "), 0u);
}

// ---------------------------------------------------------------------------------------------------------------------
// Limits and duplicates

TEST(P2PLimits, OptionsAreClamped)
{
	Params params;
	params.m_blockCache = false;
	params.m_maxOutgoingPeers = 5;
	params.m_maxIncomingPeers = 1000;
	params.m_maxIncomingLocalhostPeers = 0;
	P2PServer server(*chains().main, params);
	EXPECT_EQ(server.max_outgoing_peers(), 10u);
	EXPECT_EQ(server.max_incoming_peers(), 450u);
	EXPECT_EQ(server.max_incoming_localhost_peers(), 10u);
}

// With in-peers 450 the 450th incoming peer gets its challenge and the 451st is refused.
TEST(P2PLimits, IncomingLimit)
{
	auto node = make_node();
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (int i = 0; i < 450; ++i) {
		const std::string source = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
		peers.emplace_back(new P2PTestPeer(node->server.consensus_id()));
		ASSERT_TRUE(peers.back()->connect(node->port(), source.c_str())) << i;
	}

	LogCapture log;
	P2PTestPeer last(node->server.consensus_id());
	EXPECT_FALSE(last.connect(node->port(), "127.0.5.1"));
	EXPECT_TRUE(log.wait_for("Connection from 127.0.5.1:"));
	EXPECT_TRUE(log.wait_for(" rejected (incoming connections limit was reached)"));
	// The refused connection counts until its close callback has run on the loop thread.
	EXPECT_TRUE(wait_until([&]() { return node->server.num_incoming_connections() == 450u; }))
		<< node->server.num_incoming_connections();
}

// A second connection from one address is refused; localhost is never a duplicate but has its own limit.
TEST(P2PLimits, DuplicatesAndLocalhost)
{
	auto node = make_node();
	LogCapture log;

	P2PTestPeer a(node->server.consensus_id()), b(node->server.consensus_id()), other(node->server.consensus_id());
	ASSERT_TRUE(a.connect(node->port(), "127.0.0.2"));
	EXPECT_FALSE(b.connect(node->port(), "127.0.0.2"));
	EXPECT_TRUE(log.wait_for(" is already connected as 127.0.0.2:"));
	EXPECT_TRUE(other.connect(node->port(), "127.0.0.3"));

	std::vector<std::unique_ptr<P2PTestPeer>> local;
	for (int i = 0; i < 10; ++i) {
		local.emplace_back(new P2PTestPeer(node->server.consensus_id()));
		ASSERT_TRUE(local.back()->connect(node->port(), "127.0.0.1")) << i;
	}
	P2PTestPeer eleventh(node->server.consensus_id());
	EXPECT_FALSE(eleventh.connect(node->port(), "127.0.0.1"));
	EXPECT_TRUE(log.wait_for(" rejected (incoming localhost connections limit was reached)"));
	EXPECT_EQ(log.count(" rejected (incoming connections limit was reached)"), 0u);
}

// Address rules that loopback sockets cannot reach (IPv6, host names), on connections linked in by hand into a
// server whose loop does not run.
TEST(P2PLimits, DuplicateAddressRules)
{
	Params params;
	params.m_blockCache = false;
	TestP2PServer server(*chains().main, params);

	std::vector<std::unique_ptr<P2PClient>> linked;
	auto make = [&](int kind, const char* text, int port, bool incoming) {
		std::unique_ptr<P2PClient> c(static_cast<P2PClient*>(P2PServer::create_client()));
		c->m_owner = &server;
		c->m_addressKind = kind;
		c->m_isIncoming = incoming;
		c->m_port = port;
		if (kind == 1) {
			inet_pton(AF_INET6, text, c->m_addr.data);
			c->init_addr_string();
		}
		else if (kind == 0) {
			c->m_addr = ipv4(text);
			c->init_addr_string();
		}
		else {
			snprintf(c->m_addrString, sizeof(c->m_addrString), "%s:%d", text, port);
		}
		return c;
	};
	auto link = [&](std::unique_ptr<P2PClient> c) {
		TCPServer::Client* head = server.m_connectedClients;
		c->m_prev = head;
		c->m_next = head->m_next;
		head->m_next->m_prev = c.get();
		head->m_next = c.get();
		linked.push_back(std::move(c));
	};
	link(make(1, "2001:db8::7", 1, true));
	link(make(0, "10.1.2.3", 1, true));
	link(make(2, "abcdef.onion", 28722, false));

	struct Row { int kind; const char* addr; int port; bool accepted; };
	const Row rows[] = {
		{ 1, "2001:db8::5", 2, false },
		{ 1, "2001:db8:0:1::5", 2, true },
		{ 0, "10.1.2.3", 2, false },
		{ 0, "10.1.2.4", 2, true },
		{ 2, "abcdef.onion", 28723, false },
		{ 2, "abcdeg.onion", 28722, true },
		{ 1, "::1", 2, true },
	};
	LogCapture log;
	for (const Row& r : rows) {
		auto c = make(r.kind, r.addr, r.port, r.kind != 2);
		EXPECT_EQ(c->accept_connection(), r.accepted) << r.addr << ":" << r.port;
		c->m_owner = nullptr;
	}
	EXPECT_EQ(server.onion_connections(), 1u);
	EXPECT_TRUE(log.wait_for("peer abcdef.onion:28723 is already connected as abcdef.onion:28722"));

	// Unlink before the server's shutdown walks its list.
	server.m_connectedClients->m_next = server.m_connectedClients;
	server.m_connectedClients->m_prev = server.m_connectedClients;
	for (auto& c : linked) c->m_owner = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------------
// Disconnects before the handshake

TEST(P2PDisconnect, IncomingPeerClosingEarlyIsBannedUnlessLocalhost)
{
	auto node = make_node();
	for (const char* source : { "127.0.0.2", "127.0.0.1" }) {
		SCOPED_TRACE(source);
		LogCapture log;
		P2PTestPeer peer(node->server.consensus_id());
		ASSERT_TRUE(peer.connect(node->port(), source));
		peer.close();
		ASSERT_TRUE(log.wait_for(std::string("peer ") + source + ":"));
		ASSERT_TRUE(log.wait_for(" disconnected before finishing handshake"));
		ASSERT_TRUE(wait_until([&]() { return node->server.states().empty(); }));
		const bool localhost = (strcmp(source, "127.0.0.1") == 0);
		EXPECT_EQ(log.count(" banned for 600 seconds"), localhost ? 0u : 1u);
		EXPECT_EQ(node->server.is_banned(false, ipv4(source)), !localhost);
	}
}

// A node we dial that is full closes at once: that costs it a failed-connection count, not a ban.
TEST(P2PDisconnect, FullPeerWeDialIsNotBanned)
{
	Params full_params = p2p_params(free_port(), "127.0.0.3");
	full_params.m_maxIncomingPeers = 10;
	Node full(full_params);
	std::vector<std::unique_ptr<P2PTestPeer>> peers;
	for (int i = 0; i < 10; ++i) {
		peers.emplace_back(new P2PTestPeer(full.server.consensus_id()));
		const std::string source = "127.0.1." + std::to_string(1 + i);
		ASSERT_TRUE(peers.back()->connect(full.port(), source.c_str(), 0, "127.0.0.3"));
	}

	auto node = make_node();
	node->server.add_peer("127.0.0.3", full.port());

	LogCapture log;
	ASSERT_TRUE(node->server.connect_to("127.0.0.3", full.port()));
	ASSERT_TRUE(log.wait_for(" rejected (incoming connections limit was reached)"));
	ASSERT_TRUE(log.wait_for("peer 127.0.0.3:" + std::to_string(full.port()) + " disconnected before finishing handshake"));
	ASSERT_TRUE(wait_until([&]() { return node->server.states().empty(); }));

	EXPECT_FALSE(node->server.is_banned(false, ipv4("127.0.0.3")));
	const auto list = node->server.peer_list();
	ASSERT_EQ(list.size(), 1u);
	EXPECT_EQ(list[0].num_failed_connections, 1u);
}

// ---------------------------------------------------------------------------------------------------------------------
// Status and peer table

TEST(P2PStatus, SoftwareAndProtocolTexts)
{
	struct Row { uint32_t id; uint32_t version; const char* text; };
	const Row rows[] = {
		{ SOFTWARE_ID_QUORIX, 0x00041201, "Quorix v4.18.1" },
		{ SOFTWARE_ID_QUORIX, 0x00041200, "Quorix v4.18" },
		{ SOFTWARE_ID_QUORIX, 0x0003000A, "Quorix v3.10" },
		{ SOFTWARE_ID_TALLYSCOPE, 0x0003000B, "Tallyscope v3.0.11" },
		{ SOFTWARE_ID_TALLYSCOPE, 0x0003000A, "Tallyscope v3.10" },
		{ 0x12345678, 0x00041201, "Unknown v4.4609" },
		{ SOFTWARE_ID_UNKNOWN, 0, "Unknown v0.0" },
	};
	for (const Row& r : rows) {
		char buf[64] = {};
		log::Stream s(buf);
		write_peer_software(s, (static_cast<uint64_t>(r.version) << 32) | r.id);
		EXPECT_EQ(s.str(), r.text);
	}
	EXPECT_EQ(memcmp("TaSc", &SOFTWARE_ID_TALLYSCOPE, 4), 0);

	struct P { uint32_t v; const char* text; };
	const P protocols[] = { { 0x00010000, " p1.0" }, { 0x00010004, " p1.4" }, { 0x00010005, " p1.5" }, { 0x00010006, " p?" }, { 0x00020000, " p?" }, { 0, " p?" } };
	for (const P& p : protocols) {
		EXPECT_STREQ(peer_protocol_text(p.v), p.text) << p.v;
	}
}

TEST(P2PStatus, StatusAndPeerTable)
{
	auto node = make_node();
	TestP2PServer& server = node->server;

	P2PTestPeer listed(server.consensus_id(), 1), handshaking(server.consensus_id(), 2);
	ASSERT_TRUE(listed.connect(node->port(), "127.0.0.2"));
	ASSERT_TRUE(listed.handshake());
	ASSERT_TRUE(listed.send(p2p_listen_port_message(28889)));
	ASSERT_TRUE(handshaking.connect(node->port(), "127.0.0.3"));
	ASSERT_TRUE(wait_until([&]() {
		const auto s = server.states();
		return (s.size() == 2) && ((s[0].listen_port == 28889) || (s[1].listen_port == 28889));
	}));
	ASSERT_TRUE(server.on_loop([&]() {
		for (P2PClient* c : server.clients()) {
			if (c->m_remoteListenPort < 0) {
				continue;
			}
			c->m_remoteSoftwareId = 0x12345678;
			c->m_remoteSoftwareVersion = 0x00041201;
			c->m_remoteProtocolVersion = 0x00020000;
			c->m_maxSideHeightSeen = 1234;
		}
	}));

	LogCapture log;
	server.request_peer_table();
	ASSERT_TRUE(log.wait_for("P2PServer Total: 2 peers"));
	const std::string text = log.text();
	const std::string row = std::string(" ms\t\t") + "Unknown v4.4609 p?  " + "\t" + "1234      " + "\t" + "127.0.0.2:";
	EXPECT_NE(text.find("P2PServer I\t0h 0m "), std::string::npos) << text;
	EXPECT_NE(text.find("\t-1   ms\t\t"), std::string::npos) << text;
	EXPECT_NE(text.find(row), std::string::npos) << text;
	// One still in its handshake holds a place too: the operator sees it.
	EXPECT_NE(text.find("(handshake)         \t0         \t127.0.0.3:"), std::string::npos) << text;

	server.print_status();
	ASSERT_TRUE(log.wait_for("Uptime          = "));
	EXPECT_NE(log.text().find("P2PServer status\n"
		"Connections     = 2 (2 incoming, 0 onion, 0 I2P)\n"
		"Peer list size  = 0\n"
		"Onion list size = 0\n"
		"I2P list size   = 0\n"
		"Uptime          = 0h 0m "), std::string::npos) << log.text();
}

TEST(P2PStatus, EmptyPeerTable)
{
	auto node = make_node();
	LogCapture log;
	node->server.request_peer_table();
	ASSERT_TRUE(log.wait_for("P2PServer Total: 0 peers"));
}

// ---------------------------------------------------------------------------------------------------------------------
// Our own servers together

namespace {

// The connection of `server` to the node listening on `port` (or from it, for incoming ones) is open and has the
// peer's listening port and our tip request.
bool linked(TestP2PServer& server, int peer_port, bool incoming)
{
	for (const auto& s : server.states()) {
		// The tip request is pending, or answered (empty: the chain has no tip).
		if ((s.incoming == incoming) && s.done && !s.failed && (s.listen_port == peer_port) && (s.pending.size() <= 1)) {
			return true;
		}
	}
	return false;
}

} // namespace

TEST(P2PNodes, TwoAndThreeNodesHandshake)
{
	LogCapture log;
	auto a = make_node(), b = make_node(), c = make_node();

	ASSERT_TRUE(a->server.connect_to("127.0.0.1", b->port()));
	ASSERT_TRUE(wait_until([&]() { return linked(a->server, b->port(), false) && linked(b->server, a->port(), true); }));

	ASSERT_TRUE(b->server.connect_to("127.0.0.1", c->port()));
	ASSERT_TRUE(c->server.connect_to("127.0.0.1", a->port()));
	ASSERT_TRUE(wait_until([&]() {
		return linked(b->server, c->port(), false) && linked(c->server, b->port(), true) &&
			linked(c->server, a->port(), false) && linked(a->server, c->port(), true);
	}));

	EXPECT_EQ(a->server.states().size(), 2u);
	EXPECT_EQ(log.count("found handshake challenge solution after "), 3u);
	EXPECT_EQ(log.count(" handshake failed"), 0u);
	EXPECT_EQ(log.count(" disconnected before finishing handshake"), 0u);
}

TEST(P2PNodes, DifferentConsensusIdsFailOnBothSides)
{
	ASSERT_NE(chains().main->consensus_hash(), chains().mini->consensus_hash());
	LogCapture log;
	auto a = make_node();
	auto b = make_node("127.0.0.1", chains().mini.get());

	ASSERT_TRUE(a->server.connect_to("127.0.0.1", b->port()));
	ASSERT_TRUE(wait_until([&]() { return log.count(" handshake failed") == 2; })) << log.text();
	EXPECT_TRUE(log.wait_for("peer 127.0.0.1:" + std::to_string(b->port()) + " handshake failed"));
	ASSERT_TRUE(wait_until([&]() { return a->server.states().empty() && b->server.states().empty(); }));
	EXPECT_EQ(log.count(" handshake completed"), 0u);
}

TEST(P2PNodes, DiallingOwnPortIsSelf)
{
	for (const char* ip : { "127.0.0.1", "127.0.0.2" }) {
		SCOPED_TRACE(ip);
		LogCapture log;
		auto a = make_node(ip);
		ASSERT_TRUE(a->server.connect_to(ip, a->port()));
		ASSERT_TRUE(log.wait_for(std::string("tried to connect to self at ") + ip + ":" + std::to_string(a->port())));
		ASSERT_TRUE(wait_until([&]() { return a->server.states().empty(); }));
		const bool localhost = (strcmp(ip, "127.0.0.1") == 0);
		EXPECT_EQ(a->server.is_banned(false, ipv4(ip)), !localhost);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Peer ids, connection reset and the peer-list rules of this layer

// Incoming localhost connections carry hidden-service traffic: they get the id of the node's hidden identities.
TEST(P2PHandshake, PeerIdFollowsTheConnectionClass)
{
	Params params = p2p_params(free_port());
	params.m_onionPubkey.h[0] = 1;
	params.m_i2pPubkey.h[5] = 2;
	Node node(params);

	std::vector<uint64_t> ids;
	for (size_t i = 0; i < 4; ++i) {
		ids.push_back(node.server.peer_id(i));
		EXPECT_NE(ids.back(), 0u);
	}
	EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 4u);

	P2PTestPeer local(node.server.consensus_id()), remote(node.server.consensus_id());
	ASSERT_TRUE(local.connect(node.port(), "127.0.0.1"));
	ASSERT_TRUE(remote.connect(node.port(), "127.0.0.2"));
	EXPECT_EQ(local.server_peer_id(), ids[3]);
	EXPECT_EQ(remote.server_peer_id(), ids[0]);
}

TEST(P2PConnection, ResetClearsEveryField)
{
	std::unique_ptr<P2PClient> c(static_cast<P2PClient*>(P2PServer::create_client()));
	c->m_remoteListenPort = 5;
	c->m_pingMs = 7;
	c->m_remoteProtocolVersion = 0x00010004;
	c->m_pendingBlockRequests.push_back(0);
	c->m_handshakeDone = true;
	c->m_nextHandshakeMessage = 1;
	c->m_recentBlockIds[3].h[0] = 1;
	const uint32_t counter = c->m_resetCounter.load();
	c->reset();
	EXPECT_EQ(c->m_remoteListenPort, -1);
	EXPECT_EQ(c->m_pingMs, -1);
	EXPECT_EQ(c->m_remoteProtocolVersion, 0x00010000u);
	EXPECT_TRUE(c->m_pendingBlockRequests.empty());
	EXPECT_FALSE(c->m_handshakeDone);
	EXPECT_EQ(c->m_nextHandshakeMessage, 0);
	EXPECT_TRUE(c->m_recentBlockIds[3].empty());
	EXPECT_EQ(c->m_port, -1);
	EXPECT_EQ(c->m_resetCounter.load(), counter + 1);
}

TEST(P2PPeerList, AnnouncedPeersAndFailedConnections)
{
	Params params;
	params.m_blockCache = false;
	TestP2PServer server(*chains().main, params);

	auto announce = [&](const char* ip, int32_t port) {
		std::unique_ptr<P2PClient> c(static_cast<P2PClient*>(P2PServer::create_client()));
		c->m_owner = &server;
		c->m_addr = ipv4(ip);
		c->m_remoteListenPort = port;
		server.add_announced_peer(c.get());
		c->m_owner = nullptr;
	};

	// Private and loopback addresses never enter the list.
	announce("10.0.0.1", 1000);
	announce("192.168.1.1", 1000);
	announce("127.0.0.1", 1000);
	EXPECT_EQ(server.peer_list_size(), 0u);

	announce("8.8.4.4", 1000);
	for (int i = 0; i < 3; ++i) {
		server.on_connect_failed(false, ipv4("8.8.4.4"), 1000);
	}
	// A failure of an address or port not in the list changes nothing.
	server.on_connect_failed(false, ipv4("8.8.4.5"), 1000);
	server.on_connect_failed(false, ipv4("8.8.4.4"), 1001);
	ASSERT_EQ(server.peer_list_size(), 1u);
	EXPECT_EQ(server.peer_list()[0].num_failed_connections, 3u);

	// The peer connects again and announces another port: new port, failures forgotten.
	announce("8.8.4.4", 2000);
	ASSERT_EQ(server.peer_list_size(), 1u);
	EXPECT_EQ(server.peer_list()[0].port, 2000);
	EXPECT_EQ(server.peer_list()[0].num_failed_connections, 0u);

	for (int i = 0; i < 9; ++i) {
		server.on_connect_failed(false, ipv4("8.8.4.4"), 2000);
	}
	EXPECT_EQ(server.peer_list_size(), 1u);
	server.on_connect_failed(false, ipv4("8.8.4.4"), 2000);
	EXPECT_EQ(server.peer_list_size(), 0u);

	// A banned address is not added.
	server.ban(false, ipv4("8.8.8.8"), 600);
	announce("8.8.8.8", 1000);
	EXPECT_EQ(server.peer_list_size(), 0u);
}

// A peer id is shown to anyone who connects, so a connection can claim another node's id. Only a finished
// handshake holds an id: a claim made first but left unfinished does not shut the real node out, a claim that
// finishes after the real node did is refused, and a claim against an established connection is refused at once.
// The established connection stays up through all of it.
TEST(P2PHandshake, CopiedPeerIdNeverDisplacesTheRealPeer)
{
	LogCapture log;
	auto victim = make_node(), real = make_node("127.0.0.2");
	const hash& cid = victim->server.consensus_id();
	const uint64_t real_id = real->server.peer_id(0);

	// The claim comes first and stops before its solution.
	P2PTestPeer squatter(cid, real_id);
	ASSERT_TRUE(squatter.connect(victim->port(), "127.0.0.3"));
	ASSERT_TRUE(squatter.send(p2p_challenge_message(squatter.challenge(), real_id)));
	ASSERT_EQ(squatter.recv(41).size(), 41u) << "the claim was taken as a challenge";

	ASSERT_TRUE(victim->server.connect_to("127.0.0.2", real->port()));
	ASSERT_TRUE(wait_until([&]() { return linked(victim->server, real->port(), false); }, 20000)) << log.text();

	// Finishing the claim now is a second connection to a peer that is connected.
	const uint64_t salt = p2p_find_salt(squatter.server_challenge(), cid);
	ASSERT_TRUE(squatter.send(p2p_solution_message(squatter.server_challenge(), cid, salt)));
	EXPECT_TRUE(squatter.wait_closed());

	// A claim against the established connection is refused at its challenge.
	P2PTestPeer copier(cid, real_id);
	ASSERT_TRUE(copier.connect(victim->port(), "127.0.0.4"));
	EXPECT_FALSE(copier.handshake());
	EXPECT_TRUE(copier.wait_closed());

	// The logger writes on its own thread: the second refusal's line may come after the close.
	const std::string refusal = "tried to connect to the same peer twice: current connection 127.0.0.2:" + std::to_string(real->port());
	EXPECT_TRUE(wait_until([&]() { return log.count(refusal) >= 2; }, 10000)) << log.text();
	EXPECT_EQ(log.count(refusal), 2u) << log.text();
	EXPECT_TRUE(linked(victim->server, real->port(), false));
	EXPECT_TRUE(wait_until([&]() { return victim->server.num_connections() == 1; }, 10000));
	EXPECT_EQ(victim->server.num_peers(), 1u);
	// Neither refusal was a ban.
	EXPECT_FALSE(victim->server.is_banned(false, ipv4("127.0.0.3")));
	EXPECT_FALSE(victim->server.is_banned(false, ipv4("127.0.0.4")));
}

// Only connections through the handshake are peers: a bare TCP connection is not the pool network.
TEST(P2PConnection, OnlyHandshakenConnectionsArePeers)
{
	auto node = make_node();
	P2PTestPeer bare(node->server.consensus_id(), 0x1111), peer(node->server.consensus_id(), 0x2222);
	ASSERT_TRUE(bare.connect(node->port(), "127.0.0.2"));
	ASSERT_TRUE(wait_until([&]() { return node->server.num_connections() == 1; }, 10000));
	EXPECT_EQ(node->server.num_peers(), 0u);

	ASSERT_TRUE(peer.connect(node->port(), "127.0.0.3"));
	ASSERT_TRUE(peer.handshake());
	ASSERT_TRUE(wait_until([&]() { return node->server.num_peers() == 1; }, 10000));
	EXPECT_EQ(node->server.num_connections(), 2u);

	peer.close();
	ASSERT_TRUE(wait_until([&]() { return node->server.num_peers() == 0; }, 10000));
	bare.close();
	ASSERT_TRUE(wait_until([&]() { return node->server.num_connections() == 0; }, 10000));
	EXPECT_EQ(node->server.num_peers(), 0u);
}

// An address the operator gave stays known although loopback and private addresses never enter the peer list:
// when the node there goes away and comes back on its port, the node that was given it dials it again (at most
// once per retry period; the test shortens the period from its default minute).
TEST(P2PNodes, OperatorPeerIsDialledAgainAfterItRestarts)
{
	LogCapture log;
	const int a_port = free_port();
	std::unique_ptr<Node> a(new Node(p2p_params(a_port)));

	Params b_params = p2p_params(free_port());
	b_params.m_p2pPeerList = "127.0.0.1:" + std::to_string(a_port);
	Node b(b_params);
	ASSERT_TRUE(b.server.on_loop([&]() { b.server.set_operator_peer_retry_seconds(2); }));
	ASSERT_TRUE(wait_until([&]() { return linked(b.server, a_port, false); }, 20000)) << log.text();
	EXPECT_EQ(b.server.peer_list_size(), 0u) << "a loopback address never enters the peer list";

	a.reset();
	ASSERT_TRUE(wait_until([&]() { return b.server.num_peers() == 0; }, 20000));

	a.reset(new Node(p2p_params(a_port)));
	ASSERT_EQ(a->port(), a_port);
	ASSERT_TRUE(wait_until([&]() { return linked(b.server, a_port, false); }, 30000)) << log.text();
	EXPECT_GE(log.count("connecting again to 127.0.0.1:" + std::to_string(a_port)), 1u);
	EXPECT_EQ(b.server.peer_list_size(), 0u);
}

// A full node takes every new connection in and lets the weakest claim go: bare connections from one network give
// way to a real peer from another, and a newcomer from the flooding network gives way itself.
TEST(P2PNodes, FullNodeMakesRoomForAPeerFromAnotherNetwork)
{
	LogCapture log;
	Params full_params = p2p_params(free_port(), "127.0.0.3");
	full_params.m_maxIncomingPeers = 10;
	Node full(full_params);
	std::vector<int> flood;
	for (int i = 0; i < 10; ++i) {
		const std::string source = "127.50.0." + std::to_string(1 + i);
		flood.push_back(raw_connect("127.0.0.3", full.port(), source.c_str()));
		ASSERT_GE(flood.back(), 0);
	}
	ASSERT_TRUE(wait_until([&]() { return full.server.states().size() == 10; }));

	auto node = make_node();
	ASSERT_TRUE(node->server.connect_to("127.0.0.3", full.port()));
	ASSERT_TRUE(wait_until([&]() { return linked(full.server, node->port(), true) && linked(node->server, full.port(), false); }, 20000)) << log.text();
	EXPECT_TRUE(raw_wait_closed(flood.back())) << "the youngest of the flooding network gives way";
	EXPECT_EQ(log.count(" gives its slot to 127.0.0.1"), 1u) << log.text();

	const int late = raw_connect("127.0.0.3", full.port(), "127.50.1.1");
	ASSERT_GE(late, 0);
	EXPECT_TRUE(raw_wait_closed(late)) << "a newcomer from the flooding network takes no slot";
	EXPECT_TRUE(linked(full.server, node->port(), true));
	EXPECT_TRUE(wait_until([&]() { return full.server.states().size() == 10; })) << "the other nine of the flood keep their slots";

	raw_close(late);
	for (int fd : flood) raw_close(fd);
}

// A burst of connection attempts while the loop is busy waits in the kernel's queue for the loop to judge, however
// full the node is: none is dropped, to be retried by its peer only seconds later.
TEST(P2PNodes, ABurstOfConnectionsWaitsForTheLoopInsteadOfBeingDropped)
{
	auto node = make_node();
	std::atomic<bool> busy{ false };
	std::thread blocker([&]() {
		node->server.on_loop([&]() {
			busy = true;
			std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		});
	});
	ASSERT_TRUE(wait_until([&]() { return busy.load(); }));

	constexpr int BURST = 200;
	std::vector<pollfd> fds;
	for (int i = 0; i < BURST; ++i) {
		const std::string source = "127.60." + std::to_string(i / 200) + '.' + std::to_string(i % 200 + 1);
		const int fd = raw_connect_nonblocking(source.c_str(), node->port());
		ASSERT_GE(fd, 0);
		fds.push_back({ fd, POLLOUT, 0 });
	}
	// The kernel completes every handshake it has room to queue at once; a dropped one would wait a second or more.
	size_t connected = 0;
	const uint64_t deadline = wall_ms() + 500;
	while ((connected < fds.size()) && (wall_ms() < deadline)) {
		poll(fds.data(), fds.size(), 50);
		connected = 0;
		for (pollfd& p : fds) {
			if (p.revents & POLLOUT) p.events = 0;
			if (!p.events) ++connected;
		}
	}
	blocker.join();
	EXPECT_EQ(connected, fds.size());
	for (const pollfd& p : fds) raw_close(p.fd);
}

// A peer on a local address is not dialled back when the link drops, whichever side dialled: onion and I2P peers
// arrive from 127.0.0.1, where the port a peer announces may be any local service. (Public addresses are dialled
// back; the upkeep suite shows when.)
TEST(P2PNodes, APeerOnALocalAddressIsNotDialledBackWhenTheLinkDrops)
{
	LogCapture log;
	auto a = make_node(), b = make_node();
	ASSERT_TRUE(b->server.connect_to("127.0.0.1", a->port()));
	ASSERT_TRUE(wait_until([&]() { return linked(a->server, b->port(), true) && linked(b->server, a->port(), false); }, 20000)) << log.text();

	ASSERT_TRUE(a->server.on_loop([&]() {
		for (P2PServer::P2PClient* c : a->server.clients()) c->close();
	}));
	// Each side notes a lost peer as its connection goes, before it stops counting it.
	ASSERT_TRUE(wait_until([&]() { return (a->server.num_peers() == 0) && (b->server.num_peers() == 0); }, 10000));
	size_t lost_a = 1, lost_b = 1;
	ASSERT_TRUE(a->server.on_loop([&]() { lost_a = a->server.lost_peer_count(); }));
	ASSERT_TRUE(b->server.on_loop([&]() { lost_b = b->server.lost_peer_count(); }));
	EXPECT_EQ(lost_a, 0u);
	EXPECT_EQ(lost_b, 0u);
	EXPECT_EQ(log.count("connecting again to lost peer"), 0u) << log.text();
}

// Monero block relay: the receipt checks of MONERO_BLOCK_BROADCAST, the block key and its expiry, and the
// check/submit/relay pipeline of a P2P server with a fake node, a gated fake hasher, test peers on 127.0.0.2 and up
// (127.0.0.1 is localhost and never banned) and a fake daemon answering submit_block on loopback.
#include "keccak.h"
#include "p2p_server.h"
#include "support/p2p_test_server.h"
#include "params.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "support/hex.h"
#include "support/merge_mining_server.h"
#include "support/p2p_test_peer.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;

// Block 300 of a regtest chain as monerod's get_block returned it (tests/data/monerod/get_block_300.json): a 43-byte
// header, an 87-byte miner transaction unlocking at 360, and no other transactions.
const char BLOCK_300[] =
	"1010bb91f6d8066cdc8ce1528d453c51c6255eb07c2d35e1140eccc5c3c8e595a012841b1603aa0000000002e80201ffac02018594dd92b5ff"
	"07035cf16e5b95b1bb6f3900351bb6dcf9215b3d249ac17dd0669f34e477550ffd7741240136b7c7153bcfe199fc13d4c6e9f554043b400aa"
	"2a9d36377b667eca05d7122780201000000";
const char BLOCK_300_ID[] = "df1e2da33e9d1b39a3390059f05886cd1d988e64a3581a27e1aa69ba5cea7871";

void put_u32(std::vector<uint8_t>& v, uint32_t x)
{
	const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);
	v.insert(v.end(), p, p + 4);
}

// A payload with the given layout. The header is filled from `tag`, so different tags give different blocks.
struct Layout
{
	uint32_t H = 43;
	uint32_t M = 64;
	uint64_t N = 0;
	uint64_t unlock = 360;
	uint8_t version = 2;
	uint8_t last = 0;
	std::vector<uint8_t> count;  // raw count bytes in place of varint(N)
	uint32_t extra_tail = 0;     // bytes after the hashes
	uint32_t tag = 0;
};

std::vector<uint8_t> make_payload(const Layout& l)
{
	std::vector<uint8_t> v;
	put_u32(v, l.H);
	put_u32(v, l.M);
	for (uint32_t i = 0; i < l.H; ++i) {
		v.push_back(static_cast<uint8_t>(l.tag >> (8 * (i % 4))));
	}
	std::vector<uint8_t> tx{ l.version };
	write_varint(l.unlock, tx);
	tx.resize(l.M, 0x55);
	tx.back() = l.last;
	v.insert(v.end(), tx.begin(), tx.end());
	if (l.count.empty()) {
		write_varint(l.N, v);
	}
	else {
		v.insert(v.end(), l.count.begin(), l.count.end());
	}
	v.resize(v.size() + 32 * l.N + l.extra_tail, 0x77);
	return v;
}

// Size words in front of a block blob: header and miner transaction sizes.
std::vector<uint8_t> with_sizes(const std::vector<uint8_t>& block, uint32_t H, uint32_t M)
{
	std::vector<uint8_t> v;
	put_u32(v, H);
	put_u32(v, M);
	v.insert(v.end(), block.begin(), block.end());
	return v;
}

TEST(MoneroRelayChecks, ReceiptTable)
{
	using C = MoneroBroadcastCheck;
	struct Row { const char* name; std::vector<uint8_t> payload; C result; };

	auto L = [](auto f) { Layout l; f(l); return make_payload(l); };
	const std::vector<Row> rows = {
		{ "7 bytes", std::vector<uint8_t>(7, 0), C::BadSize },
		{ "8 bytes", std::vector<uint8_t>{ 43, 0, 0, 0, 64, 0, 0, 0 }, C::BadHeader },
		{ "H 42", L([](Layout& l) { l.H = 42; }), C::BadHeader },
		{ "H 129", L([](Layout& l) { l.H = 129; }), C::BadHeader },
		{ "H 128", L([](Layout& l) { l.H = 128; }), C::Ok },
		{ "M 63", L([](Layout& l) { l.M = 63; }), C::BadHeader },
		{ "no byte after the miner tx", [] { Layout l; auto v = make_payload(l); v.pop_back(); return v; }(), C::BadHeader },
		{ "size words wrap", [] { Layout l; auto v = make_payload(l); v[7] = 0xFF; return v; }(), C::BadHeader },
		{ "N 0 without tail", L([](Layout&) {}), C::Ok },
		{ "N 0 with a tail byte", L([](Layout& l) { l.extra_tail = 1; }), C::BadTxCount },
		{ "N 3", L([](Layout& l) { l.N = 3; }), C::Ok },
		{ "N 3 one hash byte short", [] { Layout l; l.N = 3; auto v = make_payload(l); v.pop_back(); return v; }(), C::BadTxCount },
		{ "N 4094", L([](Layout& l) { l.N = 4094; }), C::Ok },
		{ "N 4095", L([](Layout& l) { l.N = 4095; }), C::BadTxCount },
		{ "count 0x80 0x00", L([](Layout& l) { l.count = { 0x80, 0x00 }; }), C::NoTxHashes },
		{ "count runs off the end", L([](Layout& l) { l.count = { 0x80 }; }), C::NoTxHashes },
		{ "count 2^32", L([](Layout& l) { l.count = { 0x80, 0x80, 0x80, 0x80, 0x10 }; }), C::NoTxHashes },
		{ "count fifth byte continues", L([](Layout& l) { l.count = { 0x81, 0x80, 0x80, 0x80, 0x80, 0x00 }; }), C::NoTxHashes },
		{ "tx version 1", L([](Layout& l) { l.version = 1; }), C::NoTxVersion },
		{ "unlock time non-canonical", [] { Layout l; auto v = make_payload(l); v[8 + 43 + 1] = 0x80; v[8 + 43 + 2] = 0x00; return v; }(), C::NoUnlockHeight },
		{ "unlock time runs off the miner tx", [] { Layout l; auto v = make_payload(l); memset(v.data() + 8 + 43 + 1, 0xFF, 63); return v; }(), C::NoUnlockHeight },
		{ "last miner-tx byte 1", L([](Layout& l) { l.last = 1; }), C::BadRctByte },
		{ "block 300", with_sizes(from_hex_vec(BLOCK_300), 43, 87), C::Ok },
	};
	for (const Row& r : rows) {
		MoneroBroadcastLayout out;
		EXPECT_EQ(parse_monero_block_broadcast(r.payload.data(), static_cast<uint32_t>(r.payload.size()), out), r.result) << r.name;
	}

	MoneroBroadcastLayout out;
	const std::vector<uint8_t> b = with_sizes(from_hex_vec(BLOCK_300), 43, 87);
	ASSERT_EQ(parse_monero_block_broadcast(b.data(), static_cast<uint32_t>(b.size()), out), MoneroBroadcastCheck::Ok);
	EXPECT_EQ(out.unlock_height, 360u);
	EXPECT_EQ(out.tx_count, 0u);
	EXPECT_EQ(out.hashes_offset, 131u);

	Layout l;
	l.N = 2;
	const std::vector<uint8_t> v = make_payload(l);
	ASSERT_EQ(parse_monero_block_broadcast(v.data(), static_cast<uint32_t>(v.size()), out), MoneroBroadcastCheck::Ok);
	EXPECT_EQ(out.tx_count, 2u);
	EXPECT_EQ(out.hashes_offset, 43u + 64u + 1u);
}

TEST(MoneroRelayChecks, SeedTargetAndKey)
{
	struct SeedRow { uint64_t h, seed; };
	for (const SeedRow& r : { SeedRow{ 0, 0 }, SeedRow{ 64, 0 }, SeedRow{ 65, 0 }, SeedRow{ 2112, 0 }, SeedRow{ 2113, 2048 }, SeedRow{ 4161, 4096 } }) {
		EXPECT_EQ(monero_seed_height(r.h), r.seed) << r.h;
	}

	EXPECT_EQ(monero_relay_target(difficulty_type(1000, 0)), difficulty_type(900, 0));
	EXPECT_EQ(monero_relay_target(difficulty_type(19, 0)), difficulty_type(18, 0));
	EXPECT_EQ(monero_relay_target(difficulty_type(1, 0)), difficulty_type(1, 0));
	EXPECT_EQ(monero_relay_target(difficulty_type(0, 1)), difficulty_type(16602069666338596455ULL, 0));

	// SHA-256("abc") = ba7816bf 8f01cfea ... (FIPS 180-2): the size words stay out of the hash.
	const uint8_t payload[] = { 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 'c' };
	const hash h = monero_block_hash(payload, sizeof(payload));
	EXPECT_EQ(to_hex(h).substr(0, 16), "ba7816bf8f01cfea");
	EXPECT_EQ(monero_block_key(h), 0xeacf018fbf1678baULL);
}

std::string read_fixture(const char* name)
{
	const std::string path = std::string(QUORIX_TEST_DATA) + "/monerod/" + name;
	FILE* f = fopen(path.c_str(), "rb");
	EXPECT_NE(f, nullptr) << path;
	std::string s;
	if (f) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
		fclose(f);
	}
	return s;
}

// monerod's own submit_block replies: a rejection comes with HTTP 200 and a JSON-RPC error.
TEST(MoneroRelayChecks, SubmitBlockReplies)
{
	struct Row { std::string reply; bool ok; const char* what; };
	const std::vector<Row> rows = {
		{ read_fixture("submit_block_ok.json"), true, "status OK" },
		{ read_fixture("submit_block_garbage.json"), false, "error -6 \"Wrong block blob\"" },
		{ read_fixture("submit_block_rejected_bad_unlock.json"), false, "error -7 \"Block not accepted\"" },
		{ "{\"result\":{\"status\":\"BUSY\"}}", false, "status BUSY" },
		{ "{\"result\":{}}", false, "result without status" },
		{ "{\"error\":5}", false, "error" },
		{ "", false, "unreadable reply" },
		{ "[1,2]", false, "unreadable reply" },
	};
	for (const Row& r : rows) {
		std::string what;
		EXPECT_EQ(parse_submit_block_reply(r.reply.data(), r.reply.size(), what), r.ok) << r.reply;
		EXPECT_EQ(what, r.what) << r.reply;
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Server side

// Returns a set hash after the gate opens; records every call. A hash of top word w passes a target T when
// w * T < 2^64, so PASS_90 meets 900 (90 % of 1000) but not 1000.
constexpr uint64_t PASS_90 = 19417625340746896ULL;   // floor(2^64 / 950)
constexpr uint64_t FAIL_90 = 21702051851423001ULL;   // floor(2^64 / 850)

class GateHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed, hash& result, bool light, uint32_t vm) override
	{
		std::unique_lock<std::mutex> lock(m_lock);
		++m_inFlight;
		m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
		m_blob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
		m_height = height;
		m_seed = seed;
		m_light = light;
		m_vm = vm;
		m_cond.notify_all();
		m_cond.wait(lock, [this]() { return m_open; });
		--m_inFlight;
		++m_calls;
		m_cond.notify_all();
		if (m_fail) {
			return false;
		}
		result = hash();
		memcpy(result.h + 24, &m_top, 8);
		return true;
	}

	void set(bool open, bool fail, uint64_t top)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_open = open;
		m_fail = fail;
		m_top = top;
		m_cond.notify_all();
	}

	bool wait_calls(uint32_t n)
	{
		std::unique_lock<std::mutex> lock(m_lock);
		return m_cond.wait_for(lock, std::chrono::seconds(30), [&]() { return m_calls >= n; });
	}

	uint32_t calls()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_calls;
	}

	uint32_t max_in_flight()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_maxInFlight;
	}

	bool wait_in_flight()
	{
		std::unique_lock<std::mutex> lock(m_lock);
		return m_cond.wait_for(lock, std::chrono::seconds(30), [&]() { return m_inFlight > 0; });
	}

	std::mutex m_lock;
	std::condition_variable m_cond;
	bool m_open = true;
	bool m_fail = false;
	uint64_t m_top = PASS_90;
	uint32_t m_inFlight = 0;
	uint32_t m_maxInFlight = 0;
	uint32_t m_calls = 0;
	std::vector<uint8_t> m_blob;
	uint64_t m_height = 0;
	hash m_seed;
	bool m_light = true;
	uint32_t m_vm = 0;
};

class GateHost : public TestHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return const_cast<GateHasher*>(&m_gate); }
	GateHasher m_gate;
};

struct TestP2PServer : public test::P2PTestServer
{
	using P2PTestServer::P2PTestServer;
	~TestP2PServer() override { shutdown(); }



	// Connections that finished the handshake, announced a listen port and the given protocol version.
	size_t ready_peers(uint32_t version)
	{
		size_t n = 0;
		on_loop([&]() {
			for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
				const P2PClient* p = static_cast<const P2PClient*>(c);
				n += (p->m_handshakeDone && (p->m_remoteListenPort >= 0) && (p->m_remoteProtocolVersion == version)) ? 1 : 0;
			}
		});
		return n;
	}

	size_t pending_checks()
	{
		size_t n = 0;
		on_loop([&]() { n = monero_checks_pending(); });
		return n;
	}
};

std::vector<uint8_t> message(const std::vector<uint8_t>& payload)
{
	std::vector<uint8_t> m{ static_cast<uint8_t>(MessageId::MONERO_BLOCK_BROADCAST) };
	put_u32(m, static_cast<uint32_t>(payload.size()));
	m.insert(m.end(), payload.begin(), payload.end());
	return m;
}

const char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

// A node at Monero height 300 (difficulty 1000, seed block 0 known) with a P2P server and a fake daemon.
struct RelayFixture : public ::testing::Test
{
	void SetUp() override
	{
		config.reset(new TempConfigFile(CHAIN_CONFIG));
		host.m_params.m_sidechainConfig = config->path();
		host.m_params.m_blockCache = false;
		host.m_params.m_hosts.resize(1);
		host.m_params.m_hosts[0].m_address = "127.0.0.1";
		host.m_params.m_hosts[0].m_rpcPort = static_cast<uint32_t>(daemon.port());
		host.m_minerData.height = 300;
		host.m_minerData.difficulty = difficulty_type(5000, 0);
		host.add_chain_main(0, difficulty_type(1, 0));
		host.add_chain_main(300, difficulty_type(1000, 0));
		chain.reset(new SideChain(&host, NetworkType::Mainnet));

		Params p = host.m_params;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		p.set_data_dir(test::fresh_data_dir());
		server.reset(new TestP2PServer(*chain, p, &host));

		daemon.set_reply("submit_block", read_fixture("submit_block_ok.json"));
	}

	void TearDown() override
	{
		host.m_gate.set(true, false, PASS_90);
		server.reset();
	}

	// Handshake, empty tip answer, the version entry and a listen port.
	bool ready(P2PTestPeer& peer, const char* source, uint32_t version)
	{
		if (!peer.connect(server->listen_port(), source) || !peer.handshake()) return false;
		if (!peer.send({ 4, 0, 0, 0, 0 })) return false;
		if (peer.recv(1) != std::string(1, '\x06')) return false;
		std::vector<uint8_t> answer{ 7, 1, 0 };
		const uint32_t words[4] = { version, P2PServer::SOFTWARE_VERSION, 0, 0xFFFFFFFF };
		const uint8_t* w = reinterpret_cast<const uint8_t*>(words);
		answer.insert(answer.end(), w, w + 16);
		answer.push_back(0xFF);
		answer.push_back(0xFF);
		return peer.send(answer) && peer.send(p2p_listen_port_message(37889));
	}

	GateHost host;
	MergeMiningTestServer daemon;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<TestP2PServer> server;
};

// A real block meeting 90 % but not all of the difficulty: hashed on VM slot 2 with the right seed and height,
// relayed to the other 1.4 peer only, submitted as the daemon expects; the daemon's -6 answer counts as a rejection.
TEST_F(RelayFixture, ValidBlockIsRelayedAndSubmitted)
{
	daemon.set_reply("submit_block", read_fixture("submit_block_garbage.json"));

	P2PTestPeer sender(server->consensus_id(), 1);
	P2PTestPeer newer(server->consensus_id(), 2);
	P2PTestPeer older(server->consensus_id(), 3);
	ASSERT_TRUE(ready(sender, "127.0.0.2", 0x00010004));
	ASSERT_TRUE(ready(newer, "127.0.0.3", 0x00010004));
	ASSERT_TRUE(ready(older, "127.0.0.4", 0x00010003));
	ASSERT_TRUE(wait_until([&]() { return (server->ready_peers(0x00010004) == 2) && (server->ready_peers(0x00010003) == 1); }));

	const std::vector<uint8_t> block = from_hex_vec(BLOCK_300);
	const std::vector<uint8_t> payload = with_sizes(block, 43, 87);
	ASSERT_TRUE(sender.send(message(payload)));

	const std::vector<uint8_t> m = message(payload);
	EXPECT_EQ(newer.recv(m.size()), std::string(m.begin(), m.end()));
	ASSERT_TRUE(daemon.wait_count("submit_block", 1));
	EXPECT_EQ(daemon.bodies("submit_block")[0],
		"{\"jsonrpc\":\"2.0\",\"id\":\"0\",\"method\":\"submit_block\",\"params\":[\"" + std::string(BLOCK_300) + "\"]}");
	ASSERT_TRUE(wait_until([&]() { return server->monero_blocks_rejected() == 1; }));
	EXPECT_EQ(server->monero_blocks_submitted(), 0u);

	{
		std::lock_guard<std::mutex> lock(host.m_gate.m_lock);
		EXPECT_EQ(host.m_gate.m_vm, 2u);
		EXPECT_FALSE(host.m_gate.m_light);
		EXPECT_EQ(host.m_gate.m_height, 300u);
		ChainMain seed;
		ASSERT_TRUE(host.get_chain_main_by_height(0, seed));
		EXPECT_EQ(host.m_gate.m_seed, seed.id);
		// Hashed behind its varint size, the hashing blob gives monerod's block id.
		std::vector<uint8_t> id_data;
		write_varint(host.m_gate.m_blob.size(), id_data);
		id_data.insert(id_data.end(), host.m_gate.m_blob.begin(), host.m_gate.m_blob.end());
		hash id;
		keccak_256(id_data.data(), id_data.size(), id);
		EXPECT_EQ(to_hex(id), BLOCK_300_ID);
	}

	// The same block again, from the peer that got it relayed: not checked a second time.
	ASSERT_TRUE(newer.send(message(payload)));
	daemon.set_reply("submit_block", read_fixture("submit_block_ok.json"));
	Layout l;
	l.tag = 7;
	l.unlock = 360;
	ASSERT_TRUE(newer.send(message(make_payload(l))));
	ASSERT_TRUE(wait_until([&]() { return server->monero_blocks_submitted() == 1; }));
	EXPECT_EQ(host.m_gate.calls(), 2u);
	EXPECT_EQ(server->monero_blocks_rejected(), 1u);
	EXPECT_FALSE(server->is_banned(false, ipv4("127.0.0.2")));

	// The 1.3 peer got nothing: the next thing it reads is the close at shutdown.
	server.reset();
	EXPECT_EQ(older.recv(1, 5000), "");
}

// A hash we could not compute bans nobody and forgets the key; a computed hash below 90 % bans the sender.
TEST_F(RelayFixture, FailedHashForgetsAndMissedTargetBans)
{
	P2PTestPeer a(server->consensus_id(), 1);
	ASSERT_TRUE(ready(a, "127.0.0.2", 0x00010004));

	Layout l;
	l.tag = 1;
	const std::vector<uint8_t> m = message(make_payload(l));

	host.m_gate.set(true, true, PASS_90);
	ASSERT_TRUE(a.send(m));
	ASSERT_TRUE(host.m_gate.wait_calls(1));
	ASSERT_TRUE(wait_until([&]() { return (server->pending_checks() == 0) && (server->monero_seen_count() == 0); }));

	// Ignored without a ban: last miner-tx byte not 0, unlock time 59 (outdated), unlock below the current height.
	for (auto f : { +[](Layout& x) { x.last = 1; }, +[](Layout& x) { x.unlock = 59; }, +[](Layout& x) { x.unlock = 299; } }) {
		Layout b;
		b.tag = 2;
		f(b);
		ASSERT_TRUE(a.send(message(make_payload(b))));
	}

	// The same block again is checked again, now with a hash that misses 90 %.
	host.m_gate.set(true, false, FAIL_90);
	ASSERT_TRUE(a.send(m));
	ASSERT_TRUE(a.wait_closed());
	EXPECT_EQ(host.m_gate.calls(), 2u);
	// The ban follows the close on the loop thread.
	EXPECT_TRUE(wait_until([&]() { return server->is_banned(false, ipv4("127.0.0.2")); }));
	EXPECT_EQ(server->monero_seen_count(), 1u);
	EXPECT_EQ(daemon.count("submit_block"), 0u);
}

TEST_F(RelayFixture, MalformedBroadcastBans)
{
	P2PTestPeer a(server->consensus_id(), 1);
	ASSERT_TRUE(ready(a, "127.0.0.2", 0x00010004));
	Layout l;
	l.count = { 0x80, 0x00 };
	ASSERT_TRUE(a.send(message(make_payload(l))));
	ASSERT_TRUE(a.wait_closed());
	EXPECT_TRUE(server->is_banned(false, ipv4("127.0.0.2")));
}

// At most 60 blocks wait, and only one is in the hasher at a time; all 60 reach the daemon in turn.
TEST_F(RelayFixture, CheckQueueIsBoundedAndSerial)
{
	P2PTestPeer a(server->consensus_id(), 1);
	ASSERT_TRUE(ready(a, "127.0.0.2", 0x00010004));

	host.m_gate.set(false, false, PASS_90);
	for (uint32_t i = 0; i < 62; ++i) {
		Layout l;
		l.tag = 100 + i;
		ASSERT_TRUE(a.send(message(make_payload(l))));
	}
	ASSERT_TRUE(host.m_gate.wait_in_flight());
	// Keys are recorded only for the queued blocks; the last two were turned away before that.
	ASSERT_TRUE(wait_until([&]() { return server->monero_seen_count() == 60; }));
	EXPECT_EQ(server->pending_checks(), 60u);

	host.m_gate.set(true, false, PASS_90);
	ASSERT_TRUE(host.m_gate.wait_calls(60));
	ASSERT_TRUE(daemon.wait_count("submit_block", 60, 60000));
	ASSERT_TRUE(wait_until([&]() { return server->monero_blocks_submitted() == 60; }));
	EXPECT_EQ(host.m_gate.max_in_flight(), 1u);
	EXPECT_EQ(host.m_gate.calls(), 60u);
	EXPECT_EQ(server->pending_checks(), 0u);
}

// Shutting down with a block in the hasher and more waiting: no crash, no leak, nothing left behind (the gate opens
// while the server is closing, whichever comes first).
TEST_F(RelayFixture, ShutdownWithQueuedChecks)
{
	P2PTestPeer a(server->consensus_id(), 1);
	ASSERT_TRUE(ready(a, "127.0.0.2", 0x00010004));
	host.m_gate.set(false, false, PASS_90);
	for (uint32_t i = 0; i < 3; ++i) {
		Layout l;
		l.tag = 200 + i;
		ASSERT_TRUE(a.send(message(make_payload(l))));
	}
	ASSERT_TRUE(host.m_gate.wait_in_flight());
	ASSERT_TRUE(wait_until([&]() { return server->monero_seen_count() == 3; }));

	std::thread opener([this]() {
		usleep(100000);
		host.m_gate.set(true, false, PASS_90);
	});
	server.reset();
	opener.join();
}

// Keys live 21,600 s; blocks from the daemon are relayed once, unchecked, to ready 1.4 peers.
TEST_F(RelayFixture, KeysExpireAndDaemonBlocksRelayOnce)
{
	P2PTestPeer a(server->consensus_id(), 1);
	ASSERT_TRUE(ready(a, "127.0.0.2", 0x00010004));
	ASSERT_TRUE(wait_until([&]() { return server->ready_peers(0x00010004) == 1; }));

	const std::vector<uint8_t> payload = with_sizes(from_hex_vec(BLOCK_300), 43, 87);
	std::vector<std::vector<uint8_t>> blobs{ payload, payload, {} };
	server->broadcast_monero_blocks(blobs);
	const std::vector<uint8_t> m = message(payload);
	EXPECT_EQ(a.recv(m.size()), std::string(m.begin(), m.end()));
	EXPECT_EQ(a.recv(1, 500), "");
	EXPECT_EQ(host.m_gate.calls(), 0u);
	EXPECT_EQ(server->monero_seen_count(), 1u);

	std::vector<std::vector<uint8_t>> none;
	server->broadcast_monero_blocks(none);

	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	server->expire_monero_block_broadcasts(now + P2PServer::MONERO_SEEN_SECONDS - 1);
	EXPECT_EQ(server->monero_seen_count(), 1u);
	server->expire_monero_block_broadcasts(now + P2PServer::MONERO_SEEN_SECONDS + 2);
	EXPECT_EQ(server->monero_seen_count(), 0u);

	hash h = monero_block_hash(payload.data(), static_cast<uint32_t>(payload.size()));
	EXPECT_TRUE(server->remember_monero_block_broadcast(h));
	EXPECT_FALSE(server->remember_monero_block_broadcast(h));
	server->forget_monero_block_broadcast(h);
	EXPECT_TRUE(server->remember_monero_block_broadcast(h));
}

// A valid Monero block earns its peer a protected slot only when it is news to the node: above the chain it mines on.
// One at a height its daemon already has (the block is still relayed and submitted) earns nothing. Neither is proof
// of the pool network: any Monero node can relay a Monero block, only a share shows the pool.
TEST_F(RelayFixture, OnlyABlockNewToTheNodeEarnsASlot)
{
	host.add_chain_main(299, difficulty_type(1000, 0));
	P2PTestPeer known(server->consensus_id(), 1), news(server->consensus_id(), 2);
	ASSERT_TRUE(ready(known, "127.0.0.2", 0x00010004));
	ASSERT_TRUE(ready(news, "127.0.0.3", 0x00010004));
	ASSERT_TRUE(wait_until([&]() { return server->ready_peers(0x00010004) == 2; }));

	Layout old_height;
	old_height.tag = 1;
	old_height.unlock = 359;
	Layout new_height;
	new_height.tag = 2;
	new_height.unlock = 360;
	ASSERT_TRUE(known.send(message(make_payload(old_height))));
	ASSERT_TRUE(news.send(message(make_payload(new_height))));

	// A block is submitted after the outcome of its check.
	ASSERT_TRUE(wait_until([&]() { return server->monero_blocks_submitted() == 2; }));
	EXPECT_TRUE(server->slot_protected_for("127.0.0.3", P2PEviction::Work::MoneroBlock));
	EXPECT_FALSE(server->slot_protected_for("127.0.0.2", P2PEviction::Work::MoneroBlock));
	EXPECT_FALSE(server->slot_protected_for("127.0.0.3", P2PEviction::Work::Share));
	EXPECT_FALSE(server->pool_network_reached()) << "a Monero block from a peer counted as reaching the pool network";
}

} // namespace

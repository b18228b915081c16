// AUX_JOB_DONATION over real loopback connections: what the node gets, who the donation is relayed to, the bans
// for malformed messages, the donation given to a peer after its version entry, and the expiry of seen keys.
// Donations are signed with libsodium by a test master key that the server is told to trust.
#include "p2p_server.h"
#include "aux_job_donation.h"
#include "merge_mining_client.h"
#include "params.h"
#include "side_chain.h"
#include "support/p2p_test_peer.h"
#include "support/p2p_test_server.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using P2PClient = P2PServer::P2PClient;

const char CHAIN_CONFIG[] = "{\"name\":\"donation-test\",\"pplns_window\":60,\"block_time\":10}";

using Chain = TestSideChain;

Chain& chain()
{
	static Chain* c = new Chain(CHAIN_CONFIG);
	return *c;
}

// The node's side of a donation: the job lists it was handed (the node itself then rebuilds its aux data).
struct DonationHost : public TestHost
{
	bool stopped() const override { return m_stop; }
	void set_aux_job_donation(const std::vector<MergeMiningJob>& jobs) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_donations.push_back(jobs);
	}

	std::atomic<bool> m_stop{ false };
	std::vector<std::vector<MergeMiningJob>> m_donations;
};

struct DonationServer : public P2PTestServer
{
	DonationServer(const Params& params, SideChainHost* node) : P2PTestServer(*chain().chain, params, node)
	{
		// Only what the test triggers reaches the peers.
		on_loop([this]() { uv_timer_stop(&m_timer); });
	}
	~DonationServer() override { shutdown(); }

	P2PClient* find(const char* ip)
	{
		for (P2PClient* c : clients()) {
			if (strncmp(c->m_addrString, ip, strlen(ip)) == 0 && (c->m_addrString[strlen(ip)] == ':')) {
				return c;
			}
		}
		return nullptr;
	}
};

struct KeyPair
{
	uint8_t pk[crypto_sign_PUBLICKEYBYTES];
	uint8_t sk[crypto_sign_SECRETKEYBYTES];

	explicit KeyPair(uint8_t seed_byte)
	{
		uint8_t seed[crypto_sign_SEEDBYTES];
		memset(seed, seed_byte, sizeof(seed));
		crypto_sign_seed_keypair(pk, sk, seed);
	}

	hash public_key() const
	{
		hash h;
		memcpy(h.h, pk, HASH_SIZE);
		return h;
	}
};

hash filled(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

// Entries with chain id k, aux hash k + 0x10 and difficulty k; extra bytes make a malformed size.
std::vector<uint8_t> make_donation(const KeyPair& master, const KeyPair& secondary, int64_t expiry, int64_t timestamp, size_t entries,
	size_t extra_bytes = 0)
{
	std::vector<uint8_t> v(112 + entries * 80 + extra_bytes + 64);
	memcpy(v.data(), secondary.pk, 32);
	memcpy(v.data() + 32, &expiry, 8);
	crypto_sign_detached(v.data() + 40, nullptr, v.data(), 40, master.sk);
	memcpy(v.data() + 104, &timestamp, 8);
	for (size_t i = 0; i < entries; ++i) {
		uint8_t* e = v.data() + 112 + i * 80;
		memset(e, static_cast<int>(0xC0 + i), 32);
		memset(e + 32, static_cast<int>(0xD0 + i), 32);
		const uint64_t diff = 1000 + i;
		memcpy(e + 64, &diff, 8);
	}
	crypto_sign_detached(v.data() + v.size() - 64, nullptr, v.data() + 104, v.size() - 168, secondary.sk);
	return v;
}

std::vector<uint8_t> donation_message(const std::vector<uint8_t>& payload)
{
	std::vector<uint8_t> m{ 10 };
	const uint32_t n = static_cast<uint32_t>(payload.size());
	m.insert(m.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
	m.insert(m.end(), payload.begin(), payload.end());
	return m;
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::atomic<int64_t> g_wall{ 0 };
int64_t test_wall() { return g_wall.load(); }

class P2PAuxDonation : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_GE(sodium_init(), 0);
		g_wall = wall_seconds();
		m_now = g_wall.load();
		set_wall_clock_override(test_wall);

		Params p;
		p.m_blockCache = false;
		p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
		m_server.reset(new DonationServer(p, &m_host));
		m_server->on_loop([this]() { m_server->set_aux_job_donation_master_key(m_master.public_key()); });
	}

	void TearDown() override
	{
		m_peers.clear();
		m_server.reset();
		set_wall_clock_override(nullptr);
	}

	// A peer from ip that finished the handshake and announced its port; the server sees it with this protocol.
	P2PTestPeer& add_peer(const char* ip, uint32_t protocol)
	{
		m_peers.emplace_back(new P2PTestPeer(m_server->consensus_id(), 0x1000 + m_peers.size()));
		P2PTestPeer& peer = *m_peers.back();
		EXPECT_TRUE(peer.connect(m_server->listen_port(), ip));
		EXPECT_TRUE(peer.handshake());
		EXPECT_TRUE(peer.send(p2p_listen_port_message(5000)));
		EXPECT_TRUE(wait_until([&]() {
			bool ready = false;
			m_server->on_loop([&]() {
				P2PClient* c = m_server->find(ip);
				ready = c && (c->m_remoteListenPort == 5000);
				if (ready) {
					c->m_remoteProtocolVersion = protocol;
				}
			});
			return ready;
		}));
		return peer;
	}

	bool connected(const char* ip)
	{
		bool yes = false;
		m_server->on_loop([&]() {
			const P2PClient* c = m_server->find(ip);
			yes = c && !c->m_isClosing;
		});
		return yes;
	}

	DonationHost m_host;
	std::unique_ptr<DonationServer> m_server;
	std::vector<std::unique_ptr<P2PTestPeer>> m_peers;
	KeyPair m_master{ 0x4D };
	KeyPair m_secondary{ 0x53 };
	int64_t m_now = 0;
};

} // namespace

// A valid donation reaches the node (its jobs in entry order) and every ready peer of protocol 1.3 or higher
// but its sender, byte for byte. The same bytes from another peer change nothing; a newer donation while the node
// stops is still stored and relayed, but not handed to the node.
TEST_F(P2PAuxDonation, AcceptedHandedOverAndRelayed)
{
	P2PTestPeer& source = add_peer("127.0.0.2", 0x00010003);
	P2PTestPeer& p13 = add_peer("127.0.0.3", 0x00010003);
	P2PTestPeer& p12 = add_peer("127.0.0.4", 0x00010002);
	P2PTestPeer& p14 = add_peer("127.0.0.5", 0x00010004);

	const std::vector<uint8_t> d = make_donation(m_master, m_secondary, m_now + 10000, m_now, 2);
	const std::string message = as_string(donation_message(d));
	ASSERT_TRUE(source.send(donation_message(d)));

	EXPECT_EQ(p13.recv(message.size()), message);
	EXPECT_EQ(p14.recv(message.size()), message);
	EXPECT_EQ(p12.recv(1, 300), "");
	EXPECT_EQ(source.recv(1, 100), "");

	{
		std::lock_guard<std::mutex> lock(m_host.m_lock);
		ASSERT_EQ(m_host.m_donations.size(), 1u);
		const std::vector<MergeMiningJob>& jobs = m_host.m_donations[0];
		ASSERT_EQ(jobs.size(), 2u);
		EXPECT_EQ(jobs[1].chain_id, filled(0xC1));
		EXPECT_EQ(jobs[1].aux_hash, filled(0xD1));
		EXPECT_EQ(jobs[1].aux_diff.lo, 1001u);
		EXPECT_EQ(jobs[1].aux_diff.hi, 0u);
		EXPECT_TRUE(jobs[1].aux_blob.empty());
		EXPECT_EQ(jobs[0].chain_id, filled(0xC0));
	}
	bool stored = false;
	m_server->on_loop([&]() { stored = m_server->aux_job_donations().stored() == d; });
	EXPECT_TRUE(stored);

	// The relayed copy comes back from a peer: nothing happens.
	ASSERT_TRUE(p13.send(donation_message(d)));
	EXPECT_EQ(p14.recv(1, 300), "");
	EXPECT_TRUE(connected("127.0.0.3"));

	m_host.m_stop = true;
	const std::vector<uint8_t> d2 = make_donation(m_master, m_secondary, m_now + 10000, m_now + 1, 1);
	const std::string message2 = as_string(donation_message(d2));
	ASSERT_TRUE(p14.send(donation_message(d2)));
	EXPECT_EQ(source.recv(message2.size()), message2);
	EXPECT_EQ(p13.recv(message2.size()), message2);
	std::lock_guard<std::mutex> lock(m_host.m_lock);
	EXPECT_EQ(m_host.m_donations.size(), 1u);
}

// 255 bytes, 257 bytes with valid signatures, and an empty payload once a donation is stored get the sender banned
// and disconnected; an empty payload before that equals the empty stored donation and is accepted silently.
TEST_F(P2PAuxDonation, MalformedDonationsBan)
{
	// The peer-list request behind the empty donation is answered: the connection lived through it.
	P2PTestPeer& early = add_peer("127.0.0.2", 0x00010003);
	std::vector<uint8_t> m = donation_message({});
	m.push_back(6);
	ASSERT_TRUE(early.send(m));
	EXPECT_EQ(early.recv(1), std::string(1, '\x07'));
	EXPECT_TRUE(connected("127.0.0.2"));

	struct Row
	{
		const char* ip;
		std::vector<uint8_t> payload;
	};
	std::vector<uint8_t> short_one = make_donation(m_master, m_secondary, m_now + 10000, m_now, 1);
	short_one.pop_back();
	const Row rows[] = {
		{ "127.0.0.3", short_one },
		{ "127.0.0.4", make_donation(m_master, m_secondary, m_now + 10000, m_now, 1, 1) },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.payload.size());
		P2PTestPeer& peer = add_peer(r.ip, 0x00010003);
		ASSERT_TRUE(peer.send(donation_message(r.payload)));
		EXPECT_TRUE(peer.wait_closed());
		raw_ip ip = ipv4(r.ip);
		EXPECT_TRUE(m_server->is_banned(false, ip));
	}

	P2PTestPeer& donor = add_peer("127.0.0.5", 0x00010003);
	ASSERT_TRUE(donor.send(donation_message(make_donation(m_master, m_secondary, m_now + 10000, m_now, 1))));
	ASSERT_TRUE(wait_until([&]() {
		bool stored = false;
		m_server->on_loop([&]() { stored = !m_server->aux_job_donations().stored().empty(); });
		return stored;
	}));
	P2PTestPeer& late = add_peer("127.0.0.6", 0x00010003);
	ASSERT_TRUE(late.send(donation_message({})));
	EXPECT_TRUE(late.wait_closed());
	EXPECT_TRUE(m_server->is_banned(false, ipv4("127.0.0.6")));
	EXPECT_TRUE(connected("127.0.0.5"));
}

// The stored donation (here the node's own, through the local slot) goes to a peer right after a version entry of
// 1.3 or higher, not to a 1.2 peer, and not once it is 3600 seconds old. Its key is forgotten after 10800 seconds.
TEST_F(P2PAuxDonation, GivenAfterTheVersionEntry)
{
	const std::vector<uint8_t> d = make_donation(m_master, m_secondary, m_now + 100000, m_now, 1);
	m_server->donate_aux_jobs_async(std::vector<uint8_t>(d), m_now);
	ASSERT_TRUE(wait_until([&]() {
		bool stored = false;
		m_server->on_loop([&]() { stored = m_server->aux_job_donations().stored() == d; });
		return stored;
	}));

	auto version_answer = [this](P2PTestPeer& peer, const char* ip, uint32_t protocol) {
		m_server->on_loop([&]() { m_server->send_peer_list_request(m_server->find(ip), static_cast<uint64_t>(steady_seconds())); });
		EXPECT_EQ(peer.recv(1), std::string(1, '\x06'));
		std::vector<uint8_t> m{ 7, 1, 0 };
		const uint32_t words[3] = { protocol, P2PServer::SOFTWARE_VERSION, 0 };
		m.insert(m.end(), reinterpret_cast<const uint8_t*>(words), reinterpret_cast<const uint8_t*>(words) + 12);
		m.insert(m.end(), 6, 0xFF);
		EXPECT_TRUE(peer.send(m));
	};

	const std::string message = as_string(donation_message(d));
	P2PTestPeer& p13 = add_peer("127.0.0.2", 0x00010000);
	version_answer(p13, "127.0.0.2", 0x00010003);
	EXPECT_EQ(p13.recv(message.size()), message);

	P2PTestPeer& p12 = add_peer("127.0.0.3", 0x00010000);
	version_answer(p12, "127.0.0.3", 0x00010002);
	EXPECT_EQ(p12.recv(1, 300), "");

	g_wall = m_now + 3600;
	P2PTestPeer& late = add_peer("127.0.0.4", 0x00010000);
	version_answer(late, "127.0.0.4", 0x00010004);
	EXPECT_EQ(late.recv(1, 300), "");

	size_t seen = 0;
	g_wall = m_now + 10800;
	m_server->on_loop([&]() { m_server->expire_aux_job_donations(); seen = m_server->aux_job_donations().seen_count(); });
	EXPECT_EQ(seen, 1u);
	g_wall = m_now + 10801;
	m_server->on_loop([&]() { m_server->expire_aux_job_donations(); seen = m_server->aux_job_donations().seen_count(); });
	EXPECT_EQ(seen, 0u);
}

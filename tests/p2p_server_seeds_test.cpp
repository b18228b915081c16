// Seed nodes and the onion and I2P peer files. DNS TXT lookups go to a dnsmasq that the test starts on 127.0.0.1
// with its own port and records; the getaddrinfo fallback is tried only with "localhost", so nothing leaves the
// machine.
#include "p2p_server.h"
#include "net_address.h"
#include "onion_address.h"
#include "params.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

const char DNSMASQ[] = "/usr/sbin/dnsmasq";

// A built-in chain's settings (its consensus ID is in the table, so it selects seeds), and a private one.
const char BUILTIN_CONFIG[] = "{\"name\":\"kavinth\",\"password\":\"\",\"block_time\":10,\"min_diff\":1000,\"pplns_window\":2160,\"uncle_penalty\":20}";

using Chain = TestSideChain;

struct SeedServer : public P2PServer
{
	using P2PServer::P2PServer;
	using P2PServer::m_seedEndpoints;
};

// dnsmasq on a free loopback port serving only the given TXT records, stopped by its pid.
class DnsServer
{
public:
	explicit DnsServer(const std::vector<std::string>& txt_records)
		: m_port(free_port())
	{
		// The records go through a configuration file: only there does dnsmasq read quoted strings with commas.
		{
			std::ofstream conf(m_dir.file("dnsmasq.conf"));
			for (const std::string& r : txt_records) {
				conf << "txt-record=" << r << "\n";
			}
		}
		std::vector<std::string> argv = { DNSMASQ, "--keep-in-foreground", "--conf-file=" + m_dir.file("dnsmasq.conf"), "--no-resolv",
			"--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(m_port), "--pid-file=",
			"--log-facility=/dev/null" };
		if (geteuid() == 0) {
			argv.push_back("--user=root");
		}
		m_process.reset(new ChildProcess(argv));
		m_ready = wait_port_open("127.0.0.1", m_port, 10000);
		set_dns_server("127.0.0.1", m_port);
	}

	~DnsServer()
	{
		set_dns_server(std::string(), 0);
	}

	bool ready() const { return m_ready; }

private:
	TempDir m_dir{ "dnsmasq" };
	int m_port;
	bool m_ready = false;
	std::unique_ptr<ChildProcess> m_process;
};

const std::vector<std::string> RECORDS = {
	"seeds.quorix.test,\"1.2.3.4:37889,5.6.7.8:37889\",second",
	"more.quorix.test,\"[2a00:1450::1]:37889\"",
	"empty.quorix.test,\"\"",
};

std::string read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

hash filled(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

} // namespace

// TXT strings come in answer order; an answer with an empty string counts as an answer (no name lookup follows);
// a name the server refuses falls back to its own addresses on the given port.
TEST(P2PSeeds, TxtRecordsAndFallback)
{
	if (access(DNSMASQ, X_OK) != 0) {
		GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)";
	}
	DnsServer dns(RECORDS);
	ASSERT_TRUE(dns.ready());

	std::vector<std::string> strings;
	ASSERT_TRUE(get_dns_txt_records("seeds.quorix.test", [&](const char* s, size_t n) { strings.emplace_back(s, n); }));
	EXPECT_EQ(strings, (std::vector<std::string>{ "1.2.3.4:37889,5.6.7.8:37889", "second" }));
	strings.clear();
	EXPECT_TRUE(get_dns_txt_records("empty.quorix.test", [&](const char* s, size_t n) { strings.emplace_back(s, n); }));
	EXPECT_EQ(strings, std::vector<std::string>{ "" });
	EXPECT_FALSE(get_dns_txt_records("localhost", [&](const char*, size_t) {}));

	Chain c(BUILTIN_CONFIG);
	Params p;
	p.m_blockCache = false;
	const TempDir dir("seeds");
	p.set_data_dir(dir.path());
	SeedServer server(*c.chain, p);

	LogCapture log;
	std::string list = "9.9.9.9:1";
	server.query_seed_nodes(list, { "seeds.quorix.test", "empty.quorix.test", "more.quorix.test", "localhost", "", "never.quorix.test" }, 27889);
	log.stop();
	EXPECT_EQ(list.rfind("9.9.9.9:1,1.2.3.4:37889,5.6.7.8:37889,second,[2a00:1450::1]:37889,127.0.0.1:27889", 0), 0u) << list;
	EXPECT_EQ(log.count("loading peers from "), 4u);
	EXPECT_EQ(log.count("getaddrinfo failed for "), 0u);
	// Only the "loading peers from" line: nothing added, nothing resolved.
	EXPECT_EQ(log.count(" from empty.quorix.test"), 1u);
	EXPECT_EQ(log.count("added second from seeds.quorix.test"), 1u);
	EXPECT_GE(log.count("added 127.0.0.1:27889 from localhost"), 1u);
}

// Seeds are asked only on a built-in chain with DNS on; their public addresses join the peer list like the file's.
TEST(P2PSeeds, OnlyBuiltInChainsWithDns)
{
	if (access(DNSMASQ, X_OK) != 0) {
		GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)";
	}
	DnsServer dns(RECORDS);
	ASSERT_TRUE(dns.ready());

	Chain builtin(BUILTIN_CONFIG);
	Chain private_chain("{\"name\":\"seeds-private\",\"pplns_window\":60,\"block_time\":10}");
	EXPECT_EQ(SideChain::builtin_chain_index(builtin.chain->consensus_hash()), 0);
	EXPECT_EQ(SideChain::builtin_chain_index(private_chain.chain->consensus_hash()), -1);

	struct Row
	{
		Chain* chain;
		bool dns;
		size_t added;
	};
	const Row rows[] = { { &builtin, true, 3 }, { &builtin, false, 0 }, { &private_chain, true, 0 } };
	for (const Row& r : rows) {
		Params p;
		p.m_blockCache = false;
		p.m_dns = r.dns;
		const TempDir dir("seeds");
		p.set_data_dir(dir.path());
		SeedServer server(*r.chain->chain, p);
		server.m_seedEndpoints = { "seeds.quorix.test", "more.quorix.test", "" };

		LogCapture log;
		server.load_peer_list();
		log.stop();
		EXPECT_EQ(log.count("loading peers from "), r.added ? 2u : 0u);
		EXPECT_EQ(log.count("peer list loaded (" + std::to_string(r.added) + " peers)"), 1u) << log.text();
		EXPECT_EQ(server.peer_list().size(), r.added);
	}
}

// The seeds as the upkeep would dial them, recorded instead ("ip:port"); never listening, so no loop thread calls
// the override while the server is being built.
struct SeedDialServer : public SeedServer
{
	using SeedServer::SeedServer;
	using P2PServer::dial_known_nodes_now;

	std::vector<std::string> m_attempts;

	bool start_upkeep_connection(bool is_v6, const raw_ip& addr, int port) override
	{
		char ip[64] = {};
		inet_ntop(is_v6 ? AF_INET6 : AF_INET, is_v6 ? addr.data : addr.data + 12, ip, sizeof(ip));
		m_attempts.push_back(std::string(ip) + ':' + std::to_string(port));
		return true;
	}
};

// When the node's own shares stay out of the chain its peers bring, the seed nodes are dialled at once (on a
// built-in chain with DNS on, as they are asked at a start), each address they give that is no local one.
TEST(P2PSeeds, DialledAtOnceWhenTheNodesSharesAreLeftOut)
{
	if (access(DNSMASQ, X_OK) != 0) {
		GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)";
	}
	DnsServer dns({ "seeds.quorix.test,\"1.2.3.4:37889,127.0.0.1:37889,5.6.7.8:37889\",second", "more.quorix.test,\"[2a00:1450::1]:37889\"" });
	ASSERT_TRUE(dns.ready());

	Chain builtin(BUILTIN_CONFIG);
	Chain private_chain("{\"name\":\"seeds-private\",\"pplns_window\":60,\"block_time\":10}");
	struct Row
	{
		Chain* chain;
		bool dns;
		std::vector<std::string> attempts;
	};
	const Row rows[] = {
		{ &builtin, true, { "1.2.3.4:37889", "5.6.7.8:37889", "2a00:1450::1:37889" } },
		{ &builtin, false, {} },
		{ &private_chain, true, {} },
	};
	for (const Row& r : rows) {
		Params p;
		p.m_blockCache = false;
		p.m_dns = r.dns;
		const TempDir dir("seeds");
		p.set_data_dir(dir.path());
		SeedDialServer server(*r.chain->chain, p);
		server.m_seedEndpoints = { "seeds.quorix.test", "more.quorix.test", "" };
		server.dial_known_nodes_now(static_cast<uint64_t>(steady_seconds()));
		EXPECT_EQ(server.m_attempts, r.attempts);
	}
}

// The onion file is read only with a Tor proxy, the I2P file only with an I2P proxy; their valid keys join the
// side chain's recent keys, and every known key is written back (also without such a proxy).
TEST(P2PSeeds, OnionAndI2PFiles)
{
	Chain c(BUILTIN_CONFIG);
	const TempDir dir("hidden");
	const hash onion[2] = { filled(0x11), filled(0x22) };
	const hash i2p[2] = { filled(0x33), filled(0x44) };
	std::ofstream(dir.file(P2PServer::ONION_PEER_FILE_NAME)) << make_onion_address(onion[0]) << "\n\nnot-an-address.onion\n" << make_onion_address(onion[1]) << "\n";
	std::ofstream(dir.file(P2PServer::I2P_PEER_FILE_NAME)) << encode_i2p_address(i2p[0]) << "\n" << encode_i2p_address(i2p[1]) << "\n";

	auto sorted = [](std::vector<hash> v) {
		std::sort(v.begin(), v.end());
		return v;
	};

	{
		Params p;
		p.m_blockCache = false;
		p.set_data_dir(dir.path());
		p.m_socks5Proxy = "127.0.0.1:1080";
		SeedServer plain(*c.chain, p);
		EXPECT_TRUE(c.chain->recent_onion_keys().empty());
		EXPECT_TRUE(c.chain->recent_i2p_keys().empty());
	}
	{
		Params p;
		p.m_blockCache = false;
		p.set_data_dir(dir.path());
		p.m_socks5Proxy = "127.0.0.1:9050";
		SeedServer tor(*c.chain, p);
		EXPECT_EQ(sorted(c.chain->recent_onion_keys()), sorted({ onion[0], onion[1] }));
		EXPECT_TRUE(c.chain->recent_i2p_keys().empty());
	}
	{
		Params p;
		p.m_blockCache = false;
		p.set_data_dir(dir.path());
		p.m_socks5Proxy = "127.0.0.1:4447";
		SeedServer i2p_server(*c.chain, p);
		EXPECT_EQ(sorted(c.chain->recent_i2p_keys()), sorted({ i2p[0], i2p[1] }));
	}

	const TempDir out("hidden-out");
	Params p;
	p.m_blockCache = false;
	p.set_data_dir(out.path());
	SeedServer server(*c.chain, p);
	LogCapture log;
	server.save_peer_list();
	log.stop();
	EXPECT_EQ(log.count("onion peer list saved (2 peers)"), 1u);
	EXPECT_EQ(log.count("I2P peer list saved (2 peers)"), 1u);
	const std::string onion_text = read_file(out.file(P2PServer::ONION_PEER_FILE_NAME));
	const std::string i2p_text = read_file(out.file(P2PServer::I2P_PEER_FILE_NAME));
	EXPECT_EQ(onion_text.size(), 2 * (56 + 6 + 1));
	EXPECT_EQ(i2p_text.size(), 2 * (52 + 8 + 1));
	for (int i = 0; i < 2; ++i) {
		EXPECT_NE(onion_text.find(make_onion_address(onion[i]) + "\n"), std::string::npos);
		EXPECT_NE(i2p_text.find(encode_i2p_address(i2p[i]) + "\n"), std::string::npos);
	}
}

// A server that ran its loop saves its peer list when it shuts down.
TEST(P2PSeeds, SavedAtShutdown)
{
	Chain c(BUILTIN_CONFIG);
	const TempDir dir("shutdown");
	Params p;
	p.m_blockCache = false;
	p.set_data_dir(dir.path());
	p.m_p2pAddresses = "127.0.0.1:" + std::to_string(free_port());
	{
		SeedServer server(*c.chain, p);
		ASSERT_EQ(server.add_peers_from_list("1.2.3.4:5,[2a00:1450::1]:6"), 2u);
		server.shutdown();
	}
	EXPECT_EQ(read_file(dir.file(P2PServer::PEER_FILE_NAME)), "1.2.3.4:5 g8000000000000102\n[2a00:1450::1]:6 g2a001450\n");
}

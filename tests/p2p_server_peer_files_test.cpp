// The peer file: loading with its filters, the exact saved form, reloading, and a save that cannot be written.
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/file_kinds.h"
#include "support/raw_ip_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

const char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

struct Files
{
	Files() : config(CHAIN_CONFIG), dir("peer-files")
	{
		host.m_params.m_sidechainConfig = config.path();
		host.m_params.m_blockCache = false;
		host.m_params.set_data_dir(dir.path());
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
	}

	std::unique_ptr<P2PServer> server() { return std::unique_ptr<P2PServer>(new P2PServer(*chain, host.m_params, &host)); }

	void write(const std::string& text) const { std::ofstream(dir.file(P2PServer::PEER_FILE_NAME), std::ios::binary) << text; }
	std::string read(const char* name = P2PServer::PEER_FILE_NAME) const
	{
		std::ifstream f(dir.file(name), std::ios::binary);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	TestHost host;
	TempConfigFile config;
	TempDir dir;
	std::unique_ptr<SideChain> chain;
};

} // namespace

// Public IPv4 and IPv6 lines are taken; a second port of the same address, an empty line, a private address and
// a documentation IPv6 address are not; a mapped IPv4 address written as IPv6 becomes an IPv4 entry. Saved in list
// order in the same forms, each with the network group of its source (here the address's own: IPv4 /16 with the
// top bit set, IPv6 /32); loading the saved file again adds nothing.
TEST(P2PPeerFiles, LoadSaveRoundTrip)
{
	Files t;
	t.write("1.2.3.4:1000\n[2a00:1450::1]:2000\n1.2.3.4:1001\n\n192.168.1.1:5\n[2001:db8::1]:6\n[::ffff:5.6.7.8]:7\n");

	LogCapture log;
	std::unique_ptr<P2PServer> server = t.server();
	EXPECT_TRUE(log.wait_for("peer list loaded (3 peers)")) << log.text();

	const std::vector<PeerListEntry> list = server->peer_list();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_FALSE(list[0].is_v6);
	EXPECT_EQ(list[0].port, 1000);
	EXPECT_TRUE(list[1].is_v6);
	EXPECT_EQ(list[1].port, 2000);
	EXPECT_FALSE(list[2].is_v6);
	EXPECT_EQ(list[2].port, 7);

	server->save_peer_list();
	EXPECT_EQ(t.read(), "1.2.3.4:1000 g8000000000000102\n[2a00:1450::1]:2000 g2a001450\n5.6.7.8:7 g8000000000000506\n");
	EXPECT_NE(server->last_peer_list_save(), 0u);
	struct stat st;
	EXPECT_NE(stat(t.dir.file("quorix_peers.txt.tmp").c_str(), &st), 0);

	server->load_peer_list();
	EXPECT_TRUE(log.wait_for("peer list loaded (0 peers)"));
	EXPECT_EQ(server->peer_list().size(), 3u);
	server->shutdown();
}

// A save that cannot write logs the error on every try, keeps the old file as it was and does not count as a save.
TEST(P2PPeerFiles, FailedSaveKeepsTheOldFile)
{
	Files t;
	t.write("1.2.3.4:1000\n");
	// The temporary file's place is taken by a directory: no write can open it, not even as root.
	ASSERT_EQ(mkdir(t.dir.file("quorix_peers.txt.tmp").c_str(), 0755), 0);

	std::unique_ptr<P2PServer> server = t.server();
	ASSERT_EQ(server->add_peers_from_list("9.9.9.9:9"), 1u);

	LogCapture log;
	server->save_peer_list();
	server->save_peer_list();
	EXPECT_TRUE(log.wait_for("failed to save peer list " + t.dir.file("quorix_peers.txt") + ": error "));
	log.stop();
	EXPECT_EQ(log.count("failed to save peer list "), 2u);
	EXPECT_EQ(t.read(), "1.2.3.4:1000\n");
	EXPECT_EQ(server->last_peer_list_save(), 0u);
	server->shutdown();
}

// Proven peers go first in the peer file and again in a file of their own with their weights; a restarted node takes
// them back as proven with those weights, ahead of the rest. A proven line without a weight (an older node's) weighs 1.
// An old node's peer file (no proven file beside it) loads as before.
TEST(P2PPeerFiles, ProvenPeersComeBackFirst)
{
	Files t;
	t.write("1.2.3.4:1000\n5.6.7.8:2000\n");
	std::unique_ptr<P2PServer> server = t.server();
	ASSERT_EQ(server->peer_list().size(), 2u);
	EXPECT_EQ(server->proven_peer_count(), 0u);

	size_t damaged = 0;
	ASSERT_EQ(server->add_peers_from_file_text("5.6.7.8:2001 w37\n[2a00:1450::9]:3000", true, damaged), 2u);
	EXPECT_EQ(damaged, 0u);
	server->save_peer_list();
	server->shutdown();
	server.reset();
	EXPECT_EQ(t.read(), "5.6.7.8:2001\n[2a00:1450::9]:3000\n1.2.3.4:1000 g8000000000000102\n");
	EXPECT_EQ(t.read(P2PServer::PROVEN_PEER_FILE_NAME), "5.6.7.8:2001 w37\n[2a00:1450::9]:3000 w1\n");

	LogCapture log;
	server = t.server();
	EXPECT_TRUE(log.wait_for("proven peers loaded (2 peers), dialling them first")) << log.text();
	const std::vector<PeerListEntry> list = server->peer_list();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_TRUE(list[0].proven);
	EXPECT_EQ(list[0].port, 2001);
	EXPECT_EQ(list[0].weight, 37u);
	EXPECT_TRUE(list[1].proven);
	EXPECT_TRUE(list[1].is_v6);
	EXPECT_EQ(list[1].weight, 1u);
	EXPECT_FALSE(list[2].proven);
	server->shutdown();
}

std::atomic<int64_t> g_steadyNow{ 0 };
int64_t steady_now() { return g_steadyNow.load() * 1000000; }

// The outgoing links that brought the chain in the most minutes of a run (one of a network group, four at most,
// longest first) are saved as anchors and come back at the next start as the peers to dial first. A run whose links
// brought nothing yet leaves the last run's anchors in place: a quick second restart keeps them.
TEST(P2PPeerFiles, AnchorsComeBackFirst)
{
	Files t;
	std::unique_ptr<P2PServer> server = t.server();
	struct Link
	{
		const char* addr;
		int port;
		bool incoming;
		int minutes;
	};
	const Link links[] = { { "5.1.0.1", 1001, false, 2 }, { "5.2.0.1", 1002, false, 6 }, { "5.2.0.2", 1003, false, 4 }, { "5.3.0.1", 1004, false, 1 },
		{ "5.4.0.1", 1005, false, 3 }, { "5.5.0.1", 1006, true, 9 }, { "5.6.0.1", 1007, false, 1 } };
	g_steadyNow = steady_seconds() + 100000;
	set_steady_clock_override(steady_now);
	for (const Link& l : links) {
		std::unique_ptr<P2PServer::P2PClient> client(static_cast<P2PServer::P2PClient*>(P2PServer::create_client()));
		client->m_addr = ipv4(l.addr);
		client->m_port = l.port;
		client->m_isIncoming = l.incoming;
		client->m_remoteListenPort = 2000;
		for (int m = 0; m < l.minutes; ++m) {
			g_steadyNow += 60;
			server->mark_proven(client.get());
		}
	}
	set_steady_clock_override(nullptr);
	server->save_peer_list();
	const std::string anchors = "5.2.0.1:1002\n5.4.0.1:1005\n5.1.0.1:1001\n5.3.0.1:1004\n";
	EXPECT_EQ(t.read(P2PServer::ANCHOR_PEER_FILE_NAME), anchors);
	server->shutdown();
	server.reset();

	LogCapture log;
	server = t.server();
	EXPECT_TRUE(log.wait_for("anchor peers loaded (4 peers), dialling them before any other")) << log.text();
	std::string back;
	for (const PeerListEntry& e : server->anchor_peers()) {
		back += std::to_string(e.addr.data[12]) + "." + std::to_string(e.addr.data[13]) + ".0.1:" + std::to_string(e.port) + "\n";
	}
	EXPECT_EQ(back, anchors);
	server->save_peer_list();
	EXPECT_EQ(t.read(P2PServer::ANCHOR_PEER_FILE_NAME), anchors);
	server->shutdown();
}

// The anchor file is read as the first four public addresses of different network groups (IPv4 /16, IPv6 /32, 6to4
// and Teredo by the IPv4 address they carry), in the file's order: a file that names local services or crowds one
// network cannot make them the first dials after a restart.
TEST(P2PPeerFiles, AnchorsReadBackAsOnePublicAddressAGroup)
{
	struct Row
	{
		const char* what;
		std::string text;
		std::vector<std::string> kept;
		size_t damaged;
	};
	// Addresses the node never dials; the ones written as IPv4 in IPv6 form and the IPv4 reserved ranges get past
	// the file's own filter for local addresses and are dropped by the anchors' test for public ones.
	const std::string not_public =
		"0.1.2.3:1\n224.0.0.1:2\n240.1.2.3:3\n255.255.255.255:4\n[::ffff:127.0.0.1]:5\n[::ffff:10.1.2.3]:6\n"
		"[::ffff:192.168.1.1]:7\n10.0.0.1:8\n172.16.0.1:9\n192.168.1.1:10\n169.254.1.1:11\n127.0.0.1:12\n[::1]:13\n"
		"[fe80::1]:14\n[fd00::1]:15\n[2001:db8::1]:16\n[ff02::1]:17\n[::]:18\n[::1.2.3.4]:19\n[3fff::1]:20\n";
	// 2002:0506:0101::/48 carries 5.6.1.1; 2001:0:4136:e378:8000:63bf:f7f7:fbfb carries 8.8.4.4 (inverted).
	const char* six_to_four = "[2002:506:101::1]:1003\n";
	const char* teredo = "[2001:0:4136:e378:8000:63bf:f7f7:fbfb]:1006\n";
	const Row rows[] = {
		{ "not public, one of a group, damaged lines, then more than four good ones",
			not_public + "5.6.7.8:1000\n5.6.200.1:1001\n[::ffff:5.6.1.1]:1002\n" + six_to_four + "not an address\n5.7.0.1:99999\n"
				"[2a00:1450:4001::1]:1004\n[2a00:1450:ffff::2]:1005\n[2a00:1450:4001::1]\n" + teredo + "8.8.8.8:1007\n9.9.9.9:1008\n"
				"1.1.1.1:1009\n",
			{ "5.6.7.8:1000", "[2a00:1450:4001::1]:1004", "[2001:0:4136:e378:8000:63bf:f7f7:fbfb]:1006", "9.9.9.9:1008" }, 3 },
		{ "a tunnel's address first takes the IPv4 /16 it carries",
			std::string(six_to_four) + "5.6.7.8:1000\n" + teredo + "8.8.8.8:1007\n[2002:808:1::1]:1010\n",
			{ "[2002:506:101::1]:1003", "[2001:0:4136:e378:8000:63bf:f7f7:fbfb]:1006" }, 0 },
		{ "the same address twice, on two ports", "5.6.7.8:1000\n5.6.7.8:1001\n[2a00:1450::1]:1\n[2a00:1450::1]:2\n",
			{ "5.6.7.8:1000", "[2a00:1450::1]:1" }, 0 },
		{ "nothing public", not_public + "garbage\n", {}, 1 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		Files t;
		std::ofstream(t.dir.file(P2PServer::ANCHOR_PEER_FILE_NAME), std::ios::binary) << r.text;
		LogCapture log;
		// Read at start; a server that does not listen runs no loop, so nothing dials the anchors away meanwhile.
		std::unique_ptr<P2PServer> server = t.server();
		std::vector<std::string> kept;
		for (const PeerListEntry& e : server->anchor_peers()) {
			char buf[INET6_ADDRSTRLEN] = {};
			if (e.is_v6) {
				ASSERT_NE(inet_ntop(AF_INET6, e.addr.data, buf, sizeof(buf)), nullptr);
				kept.push_back(std::string("[") + buf + "]:" + std::to_string(e.port));
			}
			else {
				ASSERT_NE(inet_ntop(AF_INET, e.addr.data + 12, buf, sizeof(buf)), nullptr);
				kept.push_back(std::string(buf) + ":" + std::to_string(e.port));
			}
		}
		EXPECT_EQ(kept, r.kept);
		log.stop();
		EXPECT_EQ(log.count("entries are no IP address and port"), r.damaged ? 1u : 0u) << log.text();
		if (r.damaged) {
			EXPECT_EQ(log.count(": " + std::to_string(r.damaged) + " entries are no IP address and port"), 1u) << log.text();
		}
		server->shutdown();
	}
}

// A damaged, hostile or strange peer file gets one line and the node goes on with what it can use.
TEST(P2PPeerFiles, DamagedFilesGetOneLine)
{
	struct Row
	{
		const char* what;
		const char* file;
		// 0: text, 1: a FIFO, 2: 17 MiB
		int kind;
		std::string text;
		const char* line;
		size_t peers;
		size_t anchors;
	};
	std::string junk;
	for (int i = 0; i < 20000; ++i) {
		junk += (i % 3) ? "\x01\xff garbage :: ]]\n" : "999.1.1.1:5\n";
	}
	std::string many_anchors;
	for (int i = 0; i < 20000; ++i) {
		many_anchors += "5." + std::to_string(i % 250) + ".0." + std::to_string(1 + i / 250) + ":7\n";
	}
	const char* damaged = "entries are no IP address and port, skipped them";
	const Row rows[] = {
		{ "garbage lines around good ones", P2PServer::PEER_FILE_NAME, 0, "1.2.3.4:1000\n" + junk + "5.6.7.8:2000\n1.2.3.5:99999\nhost.name:5\n", damaged, 2, 0 },
		{ "garbage in the proven file", P2PServer::PROVEN_PEER_FILE_NAME, 0, junk + "[2a00:1450::1]:5\n", damaged, 1, 0 },
		{ "damaged fields in the proven file: weight 0, not a number, twice, too long, empty, unknown, a trailing space",
			P2PServer::PROVEN_PEER_FILE_NAME, 0,
			"1.2.3.4:5 w0\n1.2.3.5:5 wx\n1.2.3.6:5 w1 w2\n1.2.3.7:5 w1234567890\n1.2.3.8:5 w\n1.2.3.9:5 z1\n1.2.3.10:5 \n1.2.3.11:5  w1\n"
			"[2a00:1450::1]:5 w9\n1.2.4.1:5 w1 g8000000000000102\n",
			damaged, 2, 0 },
		{ "garbage in the anchor file", P2PServer::ANCHOR_PEER_FILE_NAME, 0, junk + "5.6.7.8:9\n10.1.1.1:9\n", damaged, 0, 1 },
		{ "an anchor file of 20,000 addresses: the first four", P2PServer::ANCHOR_PEER_FILE_NAME, 0, many_anchors + "1.2.3.5:99999\n", damaged, 0, 4 },
		{ "a FIFO in place of the peer file", P2PServer::PEER_FILE_NAME, 1, "", "couldn't read", 0, 0 },
		{ "a FIFO in place of the proven file", P2PServer::PROVEN_PEER_FILE_NAME, 1, "", "couldn't read", 0, 0 },
		{ "a FIFO in place of the anchor file", P2PServer::ANCHOR_PEER_FILE_NAME, 1, "", "couldn't read", 0, 0 },
		{ "a peer file of 17 MiB", P2PServer::PEER_FILE_NAME, 2, "", "couldn't read", 0, 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		Files t;
		const std::string path = t.dir.file(r.file);
		if (r.kind == 1) {
			ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
		}
		else if (r.kind == 2) {
			std::ofstream(path, std::ios::binary) << "1.2.3.4:1000\n";
			ASSERT_EQ(truncate(path.c_str(), 17 << 20), 0);
		}
		else {
			std::ofstream(path, std::ios::binary) << r.text;
		}
		LogCapture log;
		// A reader that waited on the FIFO would hold the start for good: it fails here at a deadline instead.
		std::unique_ptr<P2PServer> server;
		EXPECT_TRUE(ends_in_time(path, [&]() { server = t.server(); })) << "the start waited on " << r.file;
		EXPECT_TRUE(log.wait_for("peer list loaded (")) << log.text();
		log.stop();
		EXPECT_EQ(log.count(r.line), 1u) << log.text().substr(0, 2000);
		EXPECT_EQ(log.count("failed to parse"), 0u);
		EXPECT_EQ(log.count("invalid IP:port"), 0u);
		EXPECT_EQ(server->peer_list().size(), r.peers);
		EXPECT_EQ(server->anchor_peers().size(), r.anchors);
		server->shutdown();
	}
}

// What a few sources told the node stays theirs across a restart: the saved source group puts the addresses back
// into the few buckets of that source, where without it each address would be a source of its own.
TEST(P2PPeerFiles, AddressesKeepTheirSourceAcrossARestart)
{
	for (bool with_source : { true, false }) {
		SCOPED_TRACE(with_source ? "with the source saved" : "an older file, without sources");
		Files t;
		std::string text;
		for (uint32_t i = 0; i < 1000; ++i) {
			// Each address in a /16 of its own.
			text += std::to_string(11 + (i >> 8)) + "." + std::to_string(i & 0xFF) + ".0.1:5" + (with_source ? " g800000000000c01" : "") + "\n";
		}
		t.write(text);
		std::unique_ptr<P2PServer> server = t.server();
		const size_t n = server->peer_list().size();
		if (with_source) {
			EXPECT_LE(n, P2PPeerTable::NEW_BUCKETS_PER_SOURCE_GROUP * P2PPeerTable::BUCKET_SIZE);
		}
		else {
			EXPECT_GT(n, 500u);
		}
		server->shutdown();
	}
}

// A FIFO, a directory or a device in the peer file's place is refused by the peer list's own read, with one line, and
// the node goes on without it; a FIFO never holds the load.
TEST(P2PPeerFiles, AFileThatIsNotRegularIsRefused)
{
	for (const NotARegularFile& f : NOT_REGULAR_FILES) {
		SCOPED_TRACE(f.kind);
		Files t;
		std::unique_ptr<P2PServer> server = t.server();
		const std::string path = t.dir.file(P2PServer::PEER_FILE_NAME);
		ASSERT_TRUE(f.make(path));
		LogCapture log;
		EXPECT_TRUE(ends_in_time(path, [&]() { server->load_peer_list(); })) << "the peer list waited on the file";
		EXPECT_TRUE(log.wait_for("couldn't read " + path + " (not a regular file (" + f.kind + ")), not using it")) << log.text();
		EXPECT_TRUE(server->peer_list().empty());
		server->shutdown();
	}
}

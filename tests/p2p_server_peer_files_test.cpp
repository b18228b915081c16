// The peer file: loading with its filters, the exact saved form, reloading, and a save that cannot be written.
#include "p2p_server.h"
#include "params.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/tcp_test_util.h"
#include "support/file_kinds.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
	std::string read() const
	{
		std::ifstream f(dir.file(P2PServer::PEER_FILE_NAME), std::ios::binary);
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

// Proven peers go first in the peer file and again in a file of their own; a restarted node takes them back as
// proven, ahead of the rest. An old node's peer file (no proven file beside it) loads as before.
TEST(P2PPeerFiles, ProvenPeersComeBackFirst)
{
	Files t;
	t.write("1.2.3.4:1000\n5.6.7.8:2000\n");
	std::unique_ptr<P2PServer> server = t.server();
	ASSERT_EQ(server->peer_list().size(), 2u);
	EXPECT_EQ(server->proven_peer_count(), 0u);

	size_t damaged = 0;
	ASSERT_EQ(server->add_peers_from_file_text("5.6.7.8:2001\n[2a00:1450::9]:3000", true, damaged), 2u);
	EXPECT_EQ(damaged, 0u);
	server->save_peer_list();
	server->shutdown();
	server.reset();
	EXPECT_EQ(t.read(), "5.6.7.8:2001\n[2a00:1450::9]:3000\n1.2.3.4:1000 g8000000000000102\n");
	std::ifstream f(t.dir.file(P2PServer::PROVEN_PEER_FILE_NAME), std::ios::binary);
	std::stringstream proven;
	proven << f.rdbuf();
	EXPECT_EQ(proven.str(), "5.6.7.8:2001\n[2a00:1450::9]:3000\n");

	LogCapture log;
	server = t.server();
	EXPECT_TRUE(log.wait_for("proven peers loaded (2 peers), dialling them first")) << log.text();
	const std::vector<PeerListEntry> list = server->peer_list();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_TRUE(list[0].proven);
	EXPECT_EQ(list[0].port, 2001);
	EXPECT_TRUE(list[1].proven);
	EXPECT_TRUE(list[1].is_v6);
	EXPECT_FALSE(list[2].proven);
	server->shutdown();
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
	};
	std::string junk;
	for (int i = 0; i < 20000; ++i) {
		junk += (i % 3) ? "\x01\xff garbage :: ]]\n" : "999.1.1.1:5\n";
	}
	const Row rows[] = {
		{ "garbage lines around good ones", P2PServer::PEER_FILE_NAME, 0, "1.2.3.4:1000\n" + junk + "5.6.7.8:2000\n1.2.3.5:99999\nhost.name:5\n",
			"entries are no IP address and port, skipped them", 2 },
		{ "garbage in the proven file", P2PServer::PROVEN_PEER_FILE_NAME, 0, junk + "[2a00:1450::1]:5\n", "entries are no IP address and port, skipped them", 1 },
		{ "a FIFO in place of the peer file", P2PServer::PEER_FILE_NAME, 1, "", "couldn't read", 0 },
		{ "a FIFO in place of the proven file", P2PServer::PROVEN_PEER_FILE_NAME, 1, "", "couldn't read", 0 },
		{ "a peer file of 17 MiB", P2PServer::PEER_FILE_NAME, 2, "", "couldn't read", 0 },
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
		std::unique_ptr<P2PServer> server = t.server();
		EXPECT_TRUE(log.wait_for("peer list loaded (")) << log.text();
		log.stop();
		EXPECT_EQ(log.count(r.line), 1u) << log.text().substr(0, 2000);
		EXPECT_EQ(log.count("failed to parse"), 0u);
		EXPECT_EQ(log.count("invalid IP:port"), 0u);
		EXPECT_EQ(server->peer_list().size(), r.peers);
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

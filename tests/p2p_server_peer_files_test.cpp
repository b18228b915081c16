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
// order in the same forms; loading the saved file again adds nothing.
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
	EXPECT_EQ(t.read(), "1.2.3.4:1000\n[2a00:1450::1]:2000\n5.6.7.8:7\n");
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

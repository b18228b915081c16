// A node killed with SIGKILL and started again finds its way back from its own files alone: the shares in its
// block cache and the peers in its peer file, and then catches up with what the network made meanwhile.
//
// On plain loopback every address is local and never enters a peer list, so the test runs itself again inside a
// network namespace of its own (tests/support/net_namespace.h), where the nodes listen on addresses the node takes
// for public ones. The killed node is a harness node in a process of its own (quorix-harness-node).
#include "support/harness_child.h"
#include "support/monerod_process.h"
#include "support/multi_node.h"
#include "support/net_namespace.h"
#include "support/p2p_test_server.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::ChildStatus;
using test::read_child_status;
using test::stop_child;
using test::wait_until;

// Set in the copy of the test that runs inside the namespace.
constexpr char INSIDE_NAMESPACE[] = "QUORIX_REJOIN_IN_NAMESPACE";
// The node that is killed, and the node it knows.
constexpr char CHILD_ADDRESS[] = "198.18.0.1";
constexpr char PEER_ADDRESS[] = "198.18.0.2";

bool file_has_line(const std::string& path, const std::string& line)
{
	std::ifstream f(path);
	for (std::string l; std::getline(f, l);) {
		// An address the node was told of carries its source's network group after a space.
		if (l.substr(0, l.find(' ')) == line) {
			return true;
		}
	}
	return false;
}

// Runs inside the namespace: a daemon and one node in this process, the other node in a child process. What the
// child learns of its peer is exact: the address it dialled and the port the peer announced. (The other way round
// it is not: on one interface a connection's source address is its destination, so the peer files the child
// under the peer's own address. Nothing here depends on that.)
void killed_node_rejoins()
{
	test::MultiNodeNetwork net;
	ASSERT_TRUE(net.start_daemons(1, 3)) << net.last_error();
	test::HarnessNodeOptions options;
	options.listen_address = PEER_ADDRESS;
	ASSERT_TRUE(net.add_node(options, { 0 })) << net.last_error();
	test::HarnessNode& peer = net.node(0);
	const std::string peer_line = std::string(PEER_ADDRESS) + ":" + std::to_string(peer.p2p_port());

	const test::TempDir dir("child");
	const std::string peer_file = dir.file("quorix_peers.txt");
	auto spawn = [&](bool first_run) {
		std::vector<std::string> args{ QUORIX_HARNESS_NODE, "--rpc-port", std::to_string(net.daemon(0).rpc_port()), "--zmq-port",
			std::to_string(net.daemon(0).zmq_pub_port()), "--data-dir", dir.path(), "--listen", CHILD_ADDRESS };
		// Only the first run is told where its peer is; the second one has its files.
		if (first_run) {
			args.insert(args.end(), { "--addpeers", peer_line, "--make-shares" });
		}
		unlink(dir.file("status").c_str());
		return test::spawn_process(args, {}, dir.file(first_run ? "child1.txt" : "child2.txt"));
	};

	// The child makes shares alongside the peer until it has made some, agrees with it on the tip and has saved
	// the peer it learnt.
	pid_t pid = spawn(true);
	ASSERT_GT(pid, 0);
	ChildStatus st;
	const bool synced = wait_until([&]() {
		peer.make_share();
		std::this_thread::sleep_for(1s);
		return read_child_status(dir.path(), st) && (st.shares >= 5) && (st.tip == to_hex(peer.tip_id())) && file_has_line(peer_file, peer_line);
	}, 120000);
	if (!synced) {
		test::stop_process(pid, 1000);
		FAIL() << "child did not sync, status " << st.tip << ' ' << st.height << ' ' << st.shares << ", peer file:\n"
			<< test::read_file(peer_file) << "\nchild output:\n" << test::read_file(dir.file("child1.txt"));
	}
	const uint64_t height_at_kill = st.height;
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(status));

	// Shares made while it is gone.
	for (int i = 0; i < 10; ++i) {
		ASSERT_TRUE(peer.make_share());
		std::this_thread::sleep_for(1s);
	}

	pid = spawn(false);
	ASSERT_GT(pid, 0);
	const bool caught_up = wait_until([&]() { return read_child_status(dir.path(), st) && (st.tip == to_hex(peer.tip_id())); }, 90000);
	const int exit_code = stop_child(pid);
	const std::string output = test::read_file(dir.file("child2.txt"));
	ASSERT_TRUE(caught_up) << "status " << st.tip << ' ' << st.height << ' ' << st.connections << "\n" << output;
	EXPECT_EQ(exit_code, 0) << output;
	// The killed run left no report behind either.
	EXPECT_EQ(test::read_file(dir.file("child1.txt")).find("Sanitizer"), std::string::npos) << test::read_file(dir.file("child1.txt"));
	EXPECT_EQ(st.loaded_peers, 1u) << "the restarted node read its peer from the peer file";
	EXPECT_GE(st.connections, 1u);
	EXPECT_GE(st.cached, 5u) << "the restarted node read its shares back from the cache file";
	EXPECT_GE(st.height, height_at_kill + 10);

	// The node's loop (and its sockets) are gone before the child's directory goes.
	net.stop();
}

TEST(NodeRejoin, KilledNodeRejoinsFromItsCacheAndPeerFile)
{
	if (getenv(INSIDE_NAMESPACE)) {
		killed_node_rejoins();
		return;
	}

	const test::TempDir dir("rejoin");
	const std::string out = dir.file("inside.txt");
	const pid_t pid = test::spawn_in_net_namespace({ "/proc/self/exe", "--gtest_filter=NodeRejoin.KilledNodeRejoinsFromItsCacheAndPeerFile" },
		{ std::string(INSIDE_NAMESPACE) + "=1" }, out, { CHILD_ADDRESS, PEER_ADDRESS });
	ASSERT_GT(pid, 0);

	int status = 0;
	const bool ended = wait_until([&]() { return waitpid(pid, &status, WNOHANG) == pid; }, 400000);
	if (!ended) {
		test::stop_process(pid, 5000);
		FAIL() << "the test inside the namespace did not end in time:\n" << test::read_file(out);
	}
	if (WIFEXITED(status) && (WEXITSTATUS(status) == test::NET_NAMESPACE_UNAVAILABLE)) {
		GTEST_SKIP() << "no network namespace can be made here (needs unprivileged user namespaces or CAP_SYS_ADMIN)";
	}
	const std::string output = test::read_file(out);
	EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0) && (output.find("[  PASSED  ] 1 test.") != std::string::npos))
		<< "wait status " << status << "\n" << output;
}

} // namespace
} // namespace quorix

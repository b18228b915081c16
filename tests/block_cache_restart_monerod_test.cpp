// A node with no peers keeps its side chain across a restart: the shares in its block cache go back into the chain
// at start, verified as usual, before any peer connects. Both a graceful stop (SIGTERM) and a kill (SIGKILL) leave
// the cache file behind. The node is a harness node in a process of its own (quorix-harness-node).
#include "support/harness_child.h"
#include "support/monerod_process.h"
#include "support/multi_node.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorix {
namespace {

using test::ChildStatus;
using test::read_child_status;
using test::stop_child;
using test::wait_until;

constexpr uint32_t SHARES = 6;

TEST(BlockCacheRestart, NodeWithoutPeersKeepsItsChain)
{
	test::MultiNodeNetwork net;
	ASSERT_TRUE(net.start_daemons(1, 3)) << net.last_error();

	for (const bool kill_it : { false, true }) {
		SCOPED_TRACE(kill_it ? "SIGKILL" : "SIGTERM");
		const test::TempDir dir("cache-restart");
		auto spawn = [&](bool make_shares, const char* out) {
			std::vector<std::string> args{ QUORIX_HARNESS_NODE, "--rpc-port", std::to_string(net.daemon(0).rpc_port()), "--zmq-port",
				std::to_string(net.daemon(0).zmq_pub_port()), "--data-dir", dir.path(), "--loglevel", "4" };
			if (make_shares) {
				args.insert(args.end(), { "--solo-shares", std::to_string(SHARES) });
			}
			unlink(dir.file("status").c_str());
			return test::spawn_process(args, {}, dir.file(out));
		};

		pid_t pid = spawn(true, "run1.txt");
		ASSERT_GT(pid, 0);
		ChildStatus before;
		const bool made = wait_until([&]() { return read_child_status(dir.path(), before) && (before.shares == SHARES) && (before.height + 1 == SHARES); }, 90000);
		if (!made) {
			test::stop_process(pid, 1000);
			FAIL() << "status " << before.tip << ' ' << before.height << ' ' << before.shares << "\n" << test::read_file(dir.file("run1.txt"));
		}
		EXPECT_EQ(before.connections, 0u);

		if (kill_it) {
			ASSERT_EQ(kill(pid, SIGKILL), 0);
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
		}
		else {
			EXPECT_EQ(stop_child(pid), 0) << test::read_file(dir.file("run1.txt"));
		}

		pid = spawn(false, "run2.txt");
		ASSERT_GT(pid, 0);
		ChildStatus after;
		const bool restored = wait_until([&]() { return read_child_status(dir.path(), after) && (after.tip == before.tip); }, 60000);
		const int exit_code = stop_child(pid);
		const std::string output = test::read_file(dir.file("run2.txt"));
		ASSERT_TRUE(restored) << "status " << after.tip << ' ' << after.height << ' ' << after.cached << ", before " << before.tip << ' ' << before.height
							  << "\n" << output;
		EXPECT_EQ(after.height, before.height);
		EXPECT_EQ(after.cached, static_cast<size_t>(SHARES));
		EXPECT_EQ(after.connections, 0u);
		EXPECT_EQ(after.shares, 0u);
		EXPECT_NE(output.find("added " + std::to_string(SHARES) + " of " + std::to_string(SHARES) + " cached blocks to the side chain"), std::string::npos) << output;
		EXPECT_EQ(exit_code, 0) << output;
	}
}

} // namespace
} // namespace quorix

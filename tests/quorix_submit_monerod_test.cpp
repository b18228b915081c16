// Found blocks reach a real regtest daemon through its outages. An in-process node behind the get_info shim runs its
// Stratum server; a test miner's share is a Monero block as well (every hash meets the daemon's fixed difficulty 1)
// and is handed to the daemon before any check of the share. The daemon restarts just as the block is found, or the
// node's current daemon host is gone: either way the daemon accepts the block, once.
#include "quorix.h"

#include "block_template.h"
#include "log.h"
#include "params.h"
#include "support/getinfo_shim.h"
#include "support/monerod_process.h"
#include "support/node_on_regtest.h"
#include "support/regtest_node.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace {

using test::GetInfoShim;
using test::MonerodProcess;
using test::StratumTestMiner;
using Clock = std::chrono::steady_clock;

class SubmitOnRegtest : public test::NodeOnRegtest
{
protected:
	// A node with its Stratum server on a free port and the daemon's RPC reached through these shims, in order.
	Params node_params(const MonerodProcess& d, const std::vector<const GetInfoShim*>& shims)
	{
		Params params = test::regtest_node_params(d, m_dataDir.path(), m_chain.path());
		params.m_walletText = params.m_wallet.encode();
		params.m_hosts.clear();
		for (const GetInfoShim* shim : shims) {
			Params::Host host;
			host.m_address = "127.0.0.1";
			host.m_rpcPort = static_cast<uint32_t>(shim->port());
			host.m_zmqPort = static_cast<uint32_t>(d.zmq_pub_port());
			params.m_hosts.push_back(host);
		}
		m_stratumPort = test::free_port();
		params.m_stratumAddresses = "127.0.0.1:" + std::to_string(m_stratumPort);
		return params;
	}

	// The node's lines about blocks, for failure messages.
	std::string block_lines() const
	{
		std::istringstream in(log_text());
		std::string out;
		for (std::string line; std::getline(in, line);) {
			if ((line.find("submit") != std::string::npos) || (line.find("BLOCK") != std::string::npos) ||
				(line.find("mainchain block") != std::string::npos)) {
				out += line + '\n';
			}
		}
		return out;
	}

	// Runs the node with a miner logged in; `outage` takes a daemon away just before the miner finds a block, and
	// `meanwhile` runs while the node works to submit it (given its height). The daemon must end up with the block.
	void find_block_during_outage(quorix& node, const MonerodProcess& d, const std::function<void()>& outage,
		const std::function<void(uint64_t)>& meanwhile)
	{
		run(node, [&] {
			// The whole start-up is done (the ZMQ reader starts after the Stratum server) before a daemon goes away.
			const bool serving = wait_until(node, [&] {
				if (!node.startup_complete() || !node.zmq_reader_running() || !node.stratum_server()) return false;
				ReadLock lock(node.block_template().lock());
				return !node.block_template().template_blob().empty();
			}, 90);
			StratumTestMiner miner;
			StratumTestMiner::Job job;
			ASSERT_TRUE(serving && miner.connect("127.0.0.1", m_stratumPort) && miner.login("rig", job, 10000)) << miner.last_line();

			outage();
			miner.submit(job, 1, block_only_result(), 10000);
			meanwhile(job.height);

			ASSERT_TRUE(wait_until(node, [&] { return log_count("BLOCK ACCEPTED") > 0; }, 90))
				<< "the block was not accepted\n" << block_lines();
			// Checked here: a daemon this thread started again ends with it.
			expect_accepted_once(d, job.height);
		}, 240);
		EXPECT_EQ(log_count("BLOCK ACCEPTED"), 1u);
	}

	// The block the node found is the daemon's block at the job's height (its blob holds the merge-mining root the
	// node wrote into it), and the node sent it until one daemon accepted it, once. The node's found-block record
	// needs the share in the side chain too, which this refused share is not.
	void expect_accepted_once(const MonerodProcess& d, uint64_t height)
	{
		EXPECT_EQ(log_count("submit_block: BLOCK ACCEPTED at height " + std::to_string(height)), 1u) << block_lines();
		const std::string text = log_text();
		const std::string line = "submit_block: height = " + std::to_string(height) + ", template id = ";
		const size_t p = text.find(line);
		ASSERT_NE(p, std::string::npos) << block_lines();
		const size_t r = text.find("mm_root = ", p);
		ASSERT_NE(r, std::string::npos);
		const std::string root = text.substr(r + 10, 2 * HASH_SIZE);

		const std::string reply = d.json_rpc("get_block", "{\"height\":" + std::to_string(height) + "}");
		EXPECT_NE(reply.find("\"blob\": \""), std::string::npos) << reply;
		EXPECT_NE(reply.find(root), std::string::npos) << "the daemon's block at " << height << " is not the node's";
		const std::string tip = d.json_rpc("get_block_count");
		EXPECT_NE(tip.find("\"count\": " + std::to_string(height + 1)), std::string::npos) << tip;
	}

	// A result that meets difficulty 1 (the daemon's) but not the side chain's: the share is refused, its block
	// goes to the daemon.
	static hash block_only_result()
	{
		hash h;
		memset(h.h, 0xFF, HASH_SIZE);
		return h;
	}

	test::TempDir m_dataDir{ "submit_node" };
	test::TempConfigFile m_chain{ "{\"name\":\"regtest-submit-" + std::to_string(getpid()) +
		"\",\"password\":\"\",\"block_time\":2,\"min_diff\":1000,\"pplns_window\":60,\"uncle_penalty\":20}" };
	int m_stratumPort = 0;
};

TEST_F(SubmitOnRegtest, BlockFoundWhileTheDaemonRestartsIsAcceptedOnceItIsBack)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
	GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());

	// The daemon goes down just before the block is found, and is back 5 s later (its RPC refuses meanwhile).
	const Params params = node_params(d, { &shim });
	quorix node(params);
	Clock::time_point down;
	find_block_during_outage(node, d, [&] {
		d.pause();
		down = Clock::now();
	}, [&](uint64_t height) {
		ASSERT_TRUE(wait_until(node, [&] { return log_count("no daemon gave a verdict for the block at height " +
			std::to_string(height)) >= 2; }, 30)) << "the block was not retried\n" << block_lines();
		std::this_thread::sleep_until(down + std::chrono::seconds(5));
		ASSERT_TRUE(d.resume()) << d.last_error();
	});
}

TEST_F(SubmitOnRegtest, BlockReachesTheSecondHostWhenTheCurrentOneIsGone)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
	GetInfoShim first(d.rpc_port());
	GetInfoShim second(d.rpc_port());
	ASSERT_TRUE(first.start());
	ASSERT_TRUE(second.start());

	// The node's current host goes away; nothing has switched the node to the other one yet.
	const Params params = node_params(d, { &first, &second });
	quorix node(params);
	const int gone = first.port();
	find_block_during_outage(node, d, [&] {
		first.stop();
		ASSERT_EQ(node.current_host().m_rpcPort, static_cast<uint32_t>(gone));
	}, [&](uint64_t height) {
		EXPECT_TRUE(wait_until(node, [&] { return log_count("submit_block: no verdict for the block at height " +
			std::to_string(height) + " from 127.0.0.1:RPC " + std::to_string(gone)) == 1; }, 30)) << block_lines();
	});
}

} // namespace
} // namespace quorix

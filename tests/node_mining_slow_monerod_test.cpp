// A whole pool on real regtest daemons: an in-process node behind the get_info shim, with its Stratum server on a
// private side chain (minimum difficulty 1000) and light-mode RandomX, and the Stratum test miner hashing for it.
// Jobs follow every new daemon block and hash as the node checks them; mined shares enter the side chain and become
// Monero blocks the daemon accepts; and the node moves to a second daemon when the first one is gone.
//
// The daemons run at fixed difficulty 1: generateblocks mines at once, and every share of the side chain's minimum
// difficulty (1000, the lowest job difficulty too) is a Monero block as well, so two test miners on the full RandomX
// dataset (built once per build tree and saved there) find blocks within seconds.
#include "quorix.h"

#include "block_template.h"
#include "key_cache.h"
#include "log.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "support/getinfo_shim.h"
#include "support/hex.h"
#include "support/monerod_process.h"
#include "support/node_loop.h"
#include "support/node_on_regtest.h"
#include "support/program_network.h"
#include "support/program_run.h"
#include "support/share_factory.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"
#include "support/tsan_libzmq.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace {

// The wait for shares ends as soon as they are in; its bounds are the test miners' (MINER_HASHES_BOUND and the rest,
// support/program_network.h). The node runs until the scenario ends or this bound on a hang, short of ctest's 900 s
// for a mining test.
constexpr int RUN_SECONDS = 840;

using test::GetInfoShim;
using test::MonerodProcess;
using test::StratumTestMiner;

using Clock = std::chrono::steady_clock;

struct DaemonHeader
{
	uint64_t height = 0;
	std::string hash;
};

bool daemon_header(const MonerodProcess& d, const std::string& method, const std::string& params, DaemonHeader& h)
{
	const std::string reply = d.json_rpc(method, params);
	rapidjson::Document doc;
	doc.Parse(reply.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result") || !doc["result"].HasMember("block_header")) {
		return false;
	}
	const rapidjson::Value& b = doc["result"]["block_header"];
	h.height = b["height"].GetUint64();
	h.hash = b["hash"].GetString();
	return true;
}

bool daemon_tip(const MonerodProcess& d, DaemonHeader& h) { return daemon_header(d, "get_last_block_header", "{}", h); }

bool daemon_block_at(const MonerodProcess& d, uint64_t height, DaemonHeader& h)
{
	return daemon_header(d, "get_block_header_by_height", "{\"height\":" + std::to_string(height) + "}", h);
}

// The block's blob as the daemon holds it (empty when it has none at that height).
std::string daemon_block_blob(const MonerodProcess& d, uint64_t height)
{
	const std::string reply = d.json_rpc("get_block", "{\"height\":" + std::to_string(height) + "}");
	rapidjson::Document doc;
	doc.Parse(reply.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result") || !doc["result"].HasMember("blob")) {
		return std::string();
	}
	return doc["result"]["blob"].GetString();
}

// The previous block's id in a job's hashing blob: the 32 bytes just before the nonce.
std::string prev_id_of(const StratumTestMiner::Job& job)
{
	if (job.nonce_offset < HASH_SIZE) return std::string();
	return to_hex(job.blob.data() + (job.nonce_offset - HASH_SIZE), HASH_SIZE);
}

std::string reply_error(const std::string& line)
{
	rapidjson::Document d;
	if (d.Parse(line.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("error") || !d["error"].IsObject() ||
		!d["error"].HasMember("message") || !d["error"]["message"].IsString()) {
		return std::string();
	}
	return d["error"]["message"].GetString();
}

// Settings of the node under test: light-mode RandomX (shares are checked as a pool node checks them), a private side
// chain at the lowest minimum difficulty, Stratum and P2P on free loopback ports, and the daemons in order.
struct PoolNode
{
	PoolNode(const std::vector<std::pair<const GetInfoShim*, const MonerodProcess*>>& hosts, bool full_validation)
		: chain("{\"name\":\"regtest-pool-" + std::to_string(getpid()) + "\",\"password\":\"\",\"block_time\":2,\"min_diff\":1000,"
			"\"pplns_window\":60,\"uncle_penalty\":20}")
	{
		params.m_wallet = test::make_test_wallet(0).wallet;
		params.m_walletText = params.m_wallet.encode();
		params.m_lightMode = true;
		params.m_blockCache = false;
		params.m_dns = false;
		params.m_fullValidation = full_validation;
		params.m_sidechainConfig = chain.path();
		params.set_data_dir(dir.path());
		params.m_apiPath = dir.file("api");
		std::filesystem::create_directories(params.m_apiPath);
		stratum_port = test::free_port();
		params.m_stratumAddresses = "127.0.0.1:" + std::to_string(stratum_port);
		// A listening P2P server runs its loop, and with it the timer's daemon check; no peer is ever known.
		params.m_p2pAddresses = "127.0.0.1:" + std::to_string(test::free_port());
		for (const auto& h : hosts) {
			Params::Host host;
			host.m_address = "127.0.0.1";
			host.m_rpcPort = static_cast<uint32_t>(h.first->port());
			host.m_zmqPort = static_cast<uint32_t>(h.second->zmq_pub_port());
			params.m_hosts.push_back(host);
		}
	}

	test::TempDir dir{ "pool_node" };
	test::TempConfigFile chain;
	Params params;
	int stratum_port = 0;
};

class PoolOnRegtest : public test::NodeOnRegtest
{
protected:
	// The node's Stratum server is up and its template stands on the daemon's tip.
	static bool wait_for_template_on(quorix& node, const MonerodProcess& d, int seconds)
	{
		DaemonHeader tip;
		if (!daemon_tip(d, tip)) return false;
		const hash prev = test::H(tip.hash);
		return wait_until(node, [&] {
			if (!node.stratum_server()) return false;
			const BlockTemplate& t = node.block_template();
			ReadLock lock(t.lock());
			return (t.height() == tip.height + 1) && (t.prev_id() == prev) && !t.template_blob().empty();
		}, seconds);
	}

};

// The stand-alone test miner (quorix-test-miner --dataset) on the node's Stratum port. A process of its own, so that
// the 2 GiB dataset it maps counts against it and not against the test's process: when memory runs out the kernel
// kills the process with the most resident pages, mapped file pages included, and with the miners as threads that
// was the test's (3.1 GB, 2.2 GB of it the dataset). One that ends while it should mine is started again, twice at
// most, and says so.
class MinerProcess
{
public:
	MinerProcess(int port, const std::string& user, const test::TempDir& dir)
		: m_user(user)
		, m_args{ QUORIX_TEST_MINER_BINARY, "--port", std::to_string(port), "--user", user, "--dataset" }
		, m_out(dir.file("miner-" + user + ".txt"))
		, m_supp(dir.file("miner.lsan.supp"))
	{}
	~MinerProcess() { stop(); }

	bool start()
	{
		// librandomx keeps one small allocation when a large-page cache cannot be had; it is not ours to report.
		std::ofstream(m_supp) << "leak:randomx_alloc_cache\n";
		return m_process.start(m_args, { "LSAN_OPTIONS=suppressions=" + m_supp }, m_out);
	}
	void stop() { m_process.stop(10000); }

	std::string output() const { return test::read_file(m_out); }
	uint64_t hashes() const { return m_hashesBefore + test::test_miner_hashes(output()); }
	bool hashing() const { return test::test_miner_hashing(output()); }

	// True while it runs, or once started again after it ended; false when it ended a third time.
	bool keep_running()
	{
		if (m_process.running()) return true;
		if (m_restarts >= 2) return false;
		++m_restarts;
		const std::string out = output();
		std::printf("test miner %s ended (%s); started again. Its output:\n%s\n", m_user.c_str(), m_process.status_text().c_str(),
			out.substr((out.size() > 2000) ? (out.size() - 2000) : 0).c_str());
		m_hashesBefore += test::test_miner_hashes(out);
		return start();
	}

	std::string describe() const
	{
		const std::string out = output();
		return "test miner " + m_user + " (" + m_process.status_text() + ", " + std::to_string(hashes()) + " hashes):\n" +
			out.substr((out.size() > 1500) ? (out.size() - 1500) : 0);
	}

private:
	std::string m_user;
	std::vector<std::string> m_args;
	std::string m_out;
	std::string m_supp;
	test::ChildProgram m_process;
	uint32_t m_restarts = 0;
	uint64_t m_hashesBefore = 0;
};

// Two test miners on the node's Stratum port, the second started once the first hashes (so that only one builds the
// dataset where no run has saved it yet); waits until cond holds while they mine. False, with the reason, when the
// node stopped or at one of the test miners' bounds: none hashing within MINER_DATASET_SECONDS, MINER_HASHES_BOUND
// hashes done, no hash reported for MINER_STALL_SECONDS.
bool mine_until(const quorix& node, MinerProcess& a, MinerProcess& b, const std::function<bool()>& cond, std::string& why)
{
	if (!a.start()) {
		why = "the test miner did not start";
		return false;
	}
	const bool began = test::ProgramNetwork::wait_until(test::MINER_DATASET_SECONDS, [&]() { return node.stopped() || !a.keep_running() || a.hashing(); });
	if (!began || !a.hashing()) {
		why = (node.stopped() ? std::string("the node stopped") : "the first test miner not hashing within " + std::to_string(test::MINER_DATASET_SECONDS) + " s") +
			'\n' + a.describe();
		return false;
	}
	if (!b.start()) {
		why = "the second test miner did not start";
		return false;
	}
	const bool met = test::wait_for_mining_work(cond, [&]() { return a.hashes() + b.hashes(); }, why, [&](std::string& stop) {
		if (node.stopped()) {
			stop = "the node stopped";
			return false;
		}
		if (!a.keep_running() || !b.keep_running()) {
			stop = "a test miner ended three times";
			return false;
		}
		return true;
	});
	if (met) return true;
	why += '\n' + a.describe() + '\n' + b.describe();
	return false;
}

// A nonce whose hash misses the job's target, and that hash.
bool low_diff_nonce(StratumTestMiner& m, const StratumTestMiner::Job& job, uint32_t& nonce, hash& result)
{
	for (nonce = 1; nonce < 100; ++nonce) {
		if (!m.hash_nonce(job, nonce, result)) return false;
		if (!StratumTestMiner::meets_target(result, job.target)) return true;
	}
	return false;
}

// A miner whose jobs that arrive while it waits for a reply are kept for later.
struct MinerSession
{
	StratumTestMiner m;
	std::deque<StratumTestMiner::Job> early_jobs;

	// The reply's error message ("" for none) to a submit; "(no reply)" when none came.
	std::string submit(const StratumTestMiner::Job& job, uint32_t nonce, const hash& result)
	{
		std::string line = m.submit(job, nonce, result, 30000);
		for (StratumTestMiner::Job j; !line.empty() && m.job_from_line(line, j); line = m.read_line(30000)) {
			early_jobs.push_back(j);
		}
		return line.empty() ? "(no reply)" : reply_error(line);
	}

	// Waits for a job on top of the given block, skipping older ones still on their way.
	bool job_on(const DaemonHeader& tip, StratumTestMiner::Job& job, int seconds)
	{
		const auto deadline = Clock::now() + std::chrono::seconds(seconds);
		while (Clock::now() < deadline) {
			bool got;
			if (!early_jobs.empty()) {
				job = early_jobs.front();
				early_jobs.pop_front();
				got = true;
			}
			else {
				got = m.next_job(job, 1000);
			}
			if (got && (job.height == tip.height + 1) && (prev_id_of(job) == tip.hash)) return true;
		}
		return false;
	}
};

TEST_F(PoolOnRegtest, JobsFollowEachNewBlockAndHashAsTheNodeChecksThem)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
	GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());
	DaemonHeader genesis;
	ASSERT_TRUE(daemon_block_at(d, 0, genesis));

	// Every share is hashed by the node (--full-validation): a result that is not the node's own hash is refused as
	// invalid, the right one that misses the target as low difficulty.
	PoolNode pool({ { &shim, &d } }, true);
	quorix node(pool.params);
	std::vector<StratumTestMiner::Job> jobs;
	std::vector<DaemonHeader> tips;
	std::vector<std::string> low_diff_replies;
	std::string wrong_hash_reply;

	run(node, [&] {
		ASSERT_TRUE(wait_for_template_on(node, d, 90)) << "no template on the daemon's tip";

		MinerSession miner;
		ASSERT_TRUE(miner.m.connect("127.0.0.1", pool.stratum_port));
		StratumTestMiner::Job job;
		ASSERT_TRUE(miner.m.login("rig1", job, 10000)) << miner.m.last_line();
		DaemonHeader tip;
		ASSERT_TRUE(daemon_tip(d, tip));

		for (int i = 0;; ++i) {
			jobs.push_back(job);
			tips.push_back(tip);
			uint32_t nonce;
			hash result;
			ASSERT_TRUE(low_diff_nonce(miner.m, job, nonce, result));
			// At the daemon's difficulty 1 the share is a Monero block too, handed to the daemon before any check.
			low_diff_replies.push_back(miner.submit(job, nonce, result));
			ASSERT_TRUE(wait_until(node, [&] { return log_count("BLOCK ACCEPTED") == static_cast<size_t>(i) + 1; }, 60));
			// Three bad shares are as many as a miner may send before it is closed.
			if (i == 2) break;

			ASSERT_TRUE(d.generate_blocks(1)) << d.output_tail();
			ASSERT_TRUE(daemon_tip(d, tip));
			ASSERT_TRUE(miner.job_on(tip, job, 60)) << "no job on block " << tip.height << " " << tip.hash;
		}

		// Another miner's result that is not the hash of its job's blob. Whether it went to the daemon before its
		// check depends on the Stratum server's budget of unchecked claims (the three blocks above may have spent
		// it); either way its reply is the check's.
		ASSERT_TRUE(wait_for_template_on(node, d, 60));
		MinerSession other;
		ASSERT_TRUE(other.m.connect("127.0.0.1", pool.stratum_port));
		StratumTestMiner::Job other_job;
		ASSERT_TRUE(other.m.login("rig2", other_job, 10000));
		uint32_t nonce;
		hash result;
		ASSERT_TRUE(low_diff_nonce(other.m, other_job, nonce, result));
		result.h[0] ^= 1;
		wrong_hash_reply = other.submit(other_job, nonce, result);
	}, 240);

	ASSERT_EQ(jobs.size(), 3u) << log_text().substr(0, 20000);
	for (size_t i = 0; i < jobs.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(jobs[i].height, tips[i].height + 1);
		EXPECT_EQ(prev_id_of(jobs[i]), tips[i].hash);
		EXPECT_EQ(jobs[i].seed_hash, test::H(genesis.hash)) << "regtest heights below 2112 hash with the genesis seed";
		EXPECT_EQ(jobs[i].target, StratumServer::TARGET_CAP & 0xFFFFFFFF00000000ULL) << jobs[i].target_text;
		EXPECT_EQ(low_diff_replies[i], "Low diff share");
		if (i > 0) {
			// The generated block, and the one the previous share made.
			EXPECT_EQ(tips[i].height, tips[i - 1].height + 2);
		}
	}
	EXPECT_EQ(wrong_hash_reply, "Invalid PoW");
	EXPECT_EQ(log_count("INVALID SHARE"), 0u) << "no share reached the side chain's difficulty";

	d.stop();
}

// The node's shares in its side chain: height and the Monero block each one is, as hex.
std::vector<std::pair<uint64_t, std::string>> side_chain_blocks(quorix& node)
{
	std::vector<std::pair<uint64_t, std::string>> v;
	SideChain& sc = node.side_chain();
	ReadLock lock(*sc.index_lock());
	for (const auto& kv : sc.blocks_by_id()) {
		const std::vector<uint8_t> blob = kv.second->serialize_main_part();
		v.emplace_back(kv.second->m_sidechainHeight, to_hex(blob.data(), blob.size()));
	}
	return v;
}

uint64_t side_chain_height(quorix& node)
{
	SideChain& sc = node.side_chain();
	ReadLock lock(*sc.index_lock());
	const PoolBlock* tip = sc.chain_tip();
	return tip ? tip->m_sidechainHeight : 0;
}

// The heights above `from` at which the daemon's block is one of the node's shares, byte for byte.
std::vector<uint64_t> daemon_blocks_of_node(const MonerodProcess& d, uint64_t from, uint64_t to, quorix& node)
{
	const std::vector<std::pair<uint64_t, std::string>> shares = side_chain_blocks(node);
	std::vector<uint64_t> heights;
	for (uint64_t height = from + 1; height <= to; ++height) {
		const std::string blob = daemon_block_blob(d, height);
		for (const auto& s : shares) {
			if (!blob.empty() && (s.second == blob)) heights.push_back(height);
		}
	}
	return heights;
}

TEST_F(PoolOnRegtest, MinedSharesGrowTheSideChainAndTheDaemonAcceptsTheBlocks)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
	GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());
	DaemonHeader start;
	ASSERT_TRUE(daemon_tip(d, start));

	PoolNode pool({ { &shim, &d } }, false);
	quorix node(pool.params);
	uint64_t sidechain_height = 0;
	uint64_t hashes = 0;
	std::vector<uint64_t> node_blocks;
	const auto mining_start = Clock::now();

	run(node, [&] {
		ASSERT_TRUE(wait_for_template_on(node, d, 90)) << "no template on the daemon's tip";
		MinerProcess a(pool.stratum_port, "rig1", pool.dir), b(pool.stratum_port, "rig2", pool.dir);
		std::string why;
		EXPECT_TRUE(mine_until(node, a, b, [&] {
			return (log_count("SHARE FOUND") >= 2) && (side_chain_height(node) >= 1) && (log_count("BLOCK ACCEPTED") >= 1);
		}, why)) << why;
		a.stop();
		b.stop();
		hashes = a.hashes() + b.hashes();
		// The daemon holds a block before the node hears of it (the daemon's note of its new tip comes after the
		// reply to the submit): the node is given the time to report each block of its own the daemon holds, once
		// none is still on its way to the daemon. These are the blocks checked below: one the node hands over after
		// this look (a share still in its Stratum queue) may reach the daemon while the node stops.
		EXPECT_TRUE(wait_until(node, [&] {
			if (node.pending_block_count() != 0) return false;
			DaemonHeader now;
			if (!daemon_tip(d, now)) return false;
			const std::string text = log_text();
			node_blocks = daemon_blocks_of_node(d, start.height, now.height, node);
			for (uint64_t h : node_blocks) {
				if (text.find("BLOCK FOUND: main chain block at height " + std::to_string(h) + " was mined by you") == std::string::npos) return false;
			}
			return true;
		}, 60)) << "a block of the node's that the daemon holds is not reported as found";
		sidechain_height = side_chain_height(node);
	}, RUN_SECONDS);

	// Hashes the miners made and the seconds since the node was made.
	RecordProperty("hashes", std::to_string(hashes));
	RecordProperty("seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mining_start).count()));
	const std::string text = log_text();
	EXPECT_GE(log_count("SHARE FOUND: mainchain height "), 2u);
	EXPECT_GE(sidechain_height, 1u) << "the second share builds on the first";
	EXPECT_GE(log_count("submit_block: BLOCK ACCEPTED at height "), 1u);

	DaemonHeader tip;
	ASSERT_TRUE(daemon_tip(d, tip));
	EXPECT_GT(tip.height, start.height);
	EXPECT_FALSE(node_blocks.empty()) << "the daemon's new blocks are not the node's";
	// Each is reported as found, though the daemon announces it before the share is in the side chain.
	for (uint64_t h : node_blocks) {
		EXPECT_NE(text.find("BLOCK FOUND: main chain block at height " + std::to_string(h) + " was mined by you"), std::string::npos) << h;
	}

	if (HasFailure()) {
		ADD_FAILURE() << text.substr(0, 30000);
	}
	d.stop();
}

// Two daemons behind their shims as the node's hosts: the first goes away, the P2P timer's daemon check finds its feed
// stopped and moves the node to the second, whose chain the templates then follow, and a block mined there comes
// back through its ZMQ feed as found. (The console's next_host makes the same switch at once; here the check is the
// only one to switch, so the test knows where the node ends up.)
TEST_F(PoolOnRegtest, SwitchesToTheSecondDaemonAndRecordsTheBlockFoundThere)
{
	// Same regtest genesis; the second daemon is two blocks ahead, which the node learns only after the switch.
	MonerodProcess d0, d1;
	ASSERT_TRUE(d0.start()) << d0.last_error();
	ASSERT_TRUE(d1.start()) << d1.last_error();
	GetInfoShim shim0(d0.rpc_port()), shim1(d1.rpc_port());
	ASSERT_TRUE(shim0.start());
	ASSERT_TRUE(shim1.start());

	PoolNode pool({ { &shim0, &d0 }, { &shim1, &d1 } }, false);
	quorix node(pool.params);
	uint32_t index_after = 0;
	DaemonHeader before_mining;
	uint64_t hashes = 0;
	const auto mining_start = Clock::now();

	run(node, [&] {
		ASSERT_TRUE(wait_for_template_on(node, d0, 90)) << "no template on the first daemon's tip";
		ASSERT_EQ(node.current_host_index(), 0u);
		ASSERT_TRUE(d1.generate_blocks(2)) << d1.output_tail();

		// Gone, its folder kept until the node has stopped (see MonerodProcess::pause).
		d0.pause();
		ASSERT_TRUE(wait_until(node, [&] { return node.current_host_index() != 0; }, 30)) << "no switch";
		index_after = node.current_host_index();
		ASSERT_TRUE(wait_for_template_on(node, d1, 60)) << "the template does not follow the second daemon";
		ASSERT_TRUE(daemon_tip(d1, before_mining));

		MinerProcess a(pool.stratum_port, "rig1", pool.dir), b(pool.stratum_port, "rig2", pool.dir);
		std::string why;
		EXPECT_TRUE(mine_until(node, a, b, [&] {
			return (log_count("BLOCK FOUND") >= 1) && !test::read_file(node.found_blocks_path()).empty();
		}, why)) << why;
		a.stop();
		b.stop();
		hashes = a.hashes() + b.hashes();
	}, RUN_SECONDS);

	// Hashes the miners made and the seconds since the node was made.
	RecordProperty("hashes", std::to_string(hashes));
	RecordProperty("seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mining_start).count()));
	const std::string text = log_text();
	EXPECT_EQ(index_after, 1u);
	EXPECT_EQ(node.current_host_index(), 1u);
	EXPECT_NE(text.find("ZMQ is not running, restarting it"), std::string::npos);
	EXPECT_GE(log_count("submit_block: BLOCK ACCEPTED at height "), 1u);
	EXPECT_GE(log_count("BLOCK FOUND: main chain block at height "), 1u);

	DaemonHeader tip;
	ASSERT_TRUE(daemon_tip(d1, tip));
	EXPECT_GT(tip.height, before_mining.height);

	// "timestamp height id difficulty total_hashes": the block the second daemon has at that height.
	const std::string line = test::read_file(node.found_blocks_path());
	std::istringstream in(line);
	int64_t timestamp = 0;
	uint64_t height = 0;
	std::string id, difficulty, total;
	in >> timestamp >> height >> id >> difficulty >> total;
	DaemonHeader found;
	ASSERT_TRUE(daemon_block_at(d1, height, found)) << line;
	EXPECT_EQ(id, found.hash) << line;
	EXPECT_GT(height, before_mining.height) << line;
	EXPECT_EQ(difficulty, "1") << line;
	EXPECT_NE(text.find("BLOCK FOUND: main chain block at height " + std::to_string(height)), std::string::npos);

	if (HasFailure()) {
		ADD_FAILURE() << text.substr(0, 30000);
	}
	d1.stop();
}

} // namespace
} // namespace quorix

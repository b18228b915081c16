// A whole pool on real regtest daemons: an in-process node behind the get_info shim, with its Stratum server on a
// private side chain (minimum difficulty 1000) and light-mode RandomX, and the Stratum test miner hashing for it.
// Jobs follow every new daemon block and hash as the node checks them; mined shares enter the side chain and become
// Monero blocks the daemon accepts; and the node moves to a second daemon when the first one is gone.
//
// The daemons run at fixed difficulty 1: generateblocks mines at once, and every share of the side chain's minimum
// difficulty (1000, the lowest job difficulty too) is a Monero block as well, so two miner threads on the full
// RandomX dataset (built once per build tree and saved there) find blocks within seconds.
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
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace {

// A share takes about a thousand hashes, seconds on the dataset. The wait ends as soon as the shares are in; this only
// bounds a failing run, which may first build the dataset (about a minute on a busy two-core machine).
constexpr int MINING_SECONDS = 240;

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

// A miner on its own thread, hashing on the process's dataset: hashes its newest job, submits every result that meets
// the job's target and follows new jobs, until stopped.
class MiningThread
{
public:
	MiningThread(int port, const std::string& user) : m_port(port), m_user(user) {}
	~MiningThread() { stop(); }

	bool start()
	{
		m_miner.hash_with_dataset();
		if (!m_miner.connect("127.0.0.1", m_port) || !m_miner.login(m_user, m_job, 10000)) return false;
		m_thread = std::thread([this] { work(); });
		return true;
	}

	void stop()
	{
		m_stop = true;
		if (m_thread.joinable()) m_thread.join();
		m_miner.disconnect();
	}

	uint32_t submitted() const { return m_submitted.load(); }
	uint64_t hashes() const { return m_hashes.load(); }

private:
	void work()
	{
		uint32_t next = 0;
		while (!m_stop && (m_miner.fd() >= 0)) {
			uint32_t nonce;
			hash result;
			const bool found = m_miner.mine(m_job, next, 4, nonce, result);
			m_hashes += found ? (nonce - next + 1) : 4;
			next = found ? nonce + 1 : next + 4;
			// Replies are not awaited: the node's log tells what became of the shares.
			std::string line;
			if (found) {
				line = m_miner.submit(m_job, nonce, result, 0);
				++m_submitted;
			}
			for (line = line.empty() ? m_miner.read_line(0) : line; !line.empty(); line = m_miner.read_line(0)) {
				StratumTestMiner::Job newer;
				if (m_miner.job_from_line(line, newer)) {
					m_job = newer;
					next = 0;
				}
			}
		}
	}

	const int m_port;
	const std::string m_user;
	StratumTestMiner m_miner;
	StratumTestMiner::Job m_job;
	std::atomic<bool> m_stop{ false };
	std::atomic<uint32_t> m_submitted{ 0 };
	std::atomic<uint64_t> m_hashes{ 0 };
	std::thread m_thread;
};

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
		MiningThread a(pool.stratum_port, "rig1"), b(pool.stratum_port, "rig2");
		ASSERT_TRUE(a.start());
		ASSERT_TRUE(b.start());
		EXPECT_TRUE(wait_until(node, [&] {
			return (log_count("SHARE FOUND") >= 2) && (side_chain_height(node) >= 1) && (log_count("BLOCK ACCEPTED") >= 1);
		}, MINING_SECONDS)) << "shares submitted: " << a.submitted() + b.submitted();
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
	}, MINING_SECONDS + 120);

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

		MiningThread a(pool.stratum_port, "rig1"), b(pool.stratum_port, "rig2");
		ASSERT_TRUE(a.start());
		ASSERT_TRUE(b.start());
		EXPECT_TRUE(wait_until(node, [&] {
			return (log_count("BLOCK FOUND") >= 1) && !test::read_file(node.found_blocks_path()).empty();
		}, MINING_SECONDS)) << "shares submitted: " << a.submitted() + b.submitted();
		a.stop();
		b.stop();
		hashes = a.hashes() + b.hashes();
	}, MINING_SECONDS + 120);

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

// The node's built-in miner: started over the node's template, told of every template update, replaced, stopped,
// and gone before the node's stop path ends. Workers hash for real with the node's light-mode hasher.
#include "quorix.h"

#include "block_template.h"
#include "miner.h"
#include "params.h"
#include "pow_hash.h"
#include "side_chain_fixture.h"
#include "support/log_lines.h"
#include "support/miner_threads.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <uv.h>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

std::string all(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

size_t index_of(const std::vector<std::string>& lines, const std::string& text)
{
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].find(text) != std::string::npos) return i;
	}
	return lines.size();
}

MinerData miner_data(uint64_t height)
{
	MinerData d;
	d.major_version = 16;
	d.height = height;
	d.prev_id = test::test_hash(1);
	d.seed_hash = test::test_hash(2);
	// Out of reach: no block is found while the workers hash.
	d.difficulty = difficulty_type(1000000000000ULL, 0);
	d.median_weight = 300000;
	d.already_generated_coins = UINT64_MAX;
	return d;
}

class NodeMiner : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		m_params.m_wallet = test::make_test_wallet(0).wallet;
		m_params.m_lightMode = true;
		m_params.m_apiPath = m_dir.path();
		m_params.m_localStats = true;
	}

	// The node with a template at `height` and its hasher keyed for that template's seed.
	void make_node(uint64_t height = 3000000)
	{
		m_node.reset(new quorix(m_params));
		// Keyed first, so that the template update finds the seed in place and queues no seed change of its own.
		RandomX_Hasher* hasher = dynamic_cast<RandomX_Hasher*>(m_node->hasher());
		ASSERT_NE(hasher, nullptr);
		hasher->set_seed(test::test_hash(2));
		m_node->set_miner_data(miner_data(height));
		m_node->update_block_template();
	}

	// The workers run at idle priority, which on a loaded machine gives them no time at all: the tests that wait for
	// their hashes move them to normal scheduling. False when not all of them were moved.
	bool start_mining(uint32_t threads)
	{
		m_node->start_mining(threads);
		return test::miner_workers_at_normal_priority(threads);
	}

	std::shared_ptr<const Miner::Job> job()
	{
		std::shared_ptr<const Miner::Job> j;
		m_node->with_miner([&](Miner* m) { if (m) j = m->current_job(); });
		return j;
	}

	// Waits (bounded) until a worker took a nonce of the current job: the workers hash with the node's hasher.
	bool wait_for_hashing()
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (std::chrono::steady_clock::now() < end) {
			std::shared_ptr<const Miner::Job> j = job();
			if (j && (j->nonce.load() < 0xFFFFFFFFU)) return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}

	// Runs the default loop to its end; the body requests the stop.
	template<typename F>
	std::vector<std::string> run_to_stop(F&& body)
	{
		return logged_lines(1, [&] {
			ASSERT_TRUE(init_signals(m_node.get(), true));
			body();
			EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_DEFAULT), 0);
			EXPECT_TRUE(m_node->handles_closed());
		});
	}

	std::string local_file(const char* name) const
	{
		std::ifstream f(m_dir.file(std::string("local/") + name));
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	test::TempDir m_dir{ "node_miner" };
	Params m_params;
	std::unique_ptr<quorix> m_node;
};

// The miner's job is the node's template; each template update gives it the new one; a statistics reset asked for
// with an alternative template zeroes the counters at the next update.
TEST_F(NodeMiner, FollowsTheNodesTemplate)
{
	make_node();
	ASSERT_TRUE(start_mining(2));

	std::shared_ptr<const Miner::Job> j = job();
	ASSERT_TRUE(j);
	m_node->with_miner([](Miner* m) { ASSERT_NE(m, nullptr); EXPECT_EQ(m->threads(), 2u); EXPECT_EQ(m->started_workers(), 2u); });

	const BlockTemplate& tpl = m_node->block_template();
	auto expect_template_job = [&](const std::shared_ptr<const Miner::Job>& jb, uint64_t height) {
		EXPECT_EQ(jb->height, height);
		uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		uint64_t h = 0, nonce_offset = 0;
		difficulty_type diff, aux_diff, side_diff;
		hash seed;
		const uint32_t size = tpl.get_hashing_blob(jb->template_id, jb->extra_nonce, blob, h, diff, aux_diff, side_diff, seed, nonce_offset);
		ASSERT_GE(size, BlockTemplate::HASHING_BLOB_MIN_SIZE);
		EXPECT_EQ(jb->blob_size, size);
		EXPECT_EQ(memcmp(jb->blob, blob, size), 0);
		EXPECT_EQ(jb->nonce_offset, nonce_offset);
		EXPECT_EQ(jb->difficulty, diff);
		EXPECT_EQ(h, height);
	};
	{
		ReadLock lock(tpl.lock());
		EXPECT_EQ(j->template_id, tpl.template_id());
	}
	expect_template_job(j, 3000000);
	ASSERT_TRUE(wait_for_hashing());

	// A new template reaches the miner; the hashes of the job just ended count.
	m_node->set_miner_data(miner_data(3000001));
	m_node->update_block_template();
	std::shared_ptr<const Miner::Job> j2 = job();
	ASSERT_TRUE(j2);
	EXPECT_NE(j2->template_id, j->template_id);
	expect_template_job(j2, 3000001);
	m_node->with_miner([](Miner* m) { EXPECT_GT(m->m_totalHashes.load(), 0u); });

	// An alternative template resets the statistics at the next update.
	m_node->update_block_template_async(true);
	m_node->update_block_template();
	m_node->with_miner([](Miner* m) {
		EXPECT_EQ(m->m_totalHashes.load(), 0u);
		EXPECT_EQ(m->m_sharesFound.load(), 0u);
		EXPECT_EQ(m->m_sharesFailed.load(), 0u);
	});

	// What the miner hands back: a share of an unknown template is refused; aux solutions wait for the main loop,
	// where these (no template; two different ones, a repeat would be queued once) submit nothing.
	MinerHost* host = m_node->miner_host();
	EXPECT_EQ(host->hasher(), m_node->hasher());
	EXPECT_FALSE(host->stopped());
	EXPECT_TRUE(host->local_api_enabled());
	EXPECT_EQ(host->tip_reward_share(), 0.0);
	EXPECT_FALSE(host->submit_sidechain_block(j2->template_id + 1000, 0, 0));
	const auto lines = logged_lines(3, [&] {
		host->submit_aux_block_async({ AuxBlockSolution{}, AuxBlockSolution{ hash(), 0, 1, 0 } });
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	});
	EXPECT_EQ(count_containing(lines, "submit_aux_block: invalid hashing_blob_size (0 bytes)"), 2u) << all(lines);

	m_node->stop_mining();
	EXPECT_FALSE(job());
}

// Before the first template there is no job for the workers: no miner, one warning line.
TEST_F(NodeMiner, NoMinerWithoutATemplate)
{
	m_node.reset(new quorix(m_params));
	const auto lines = logged_lines(1, [&] { m_node->start_mining(2); });
	EXPECT_EQ(count_containing(lines, "can't start mining yet: there is no block template, try again once the node has one"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "worker thread"), 0u) << all(lines);
	m_node->with_miner([](Miner* m) { EXPECT_EQ(m, nullptr); });
}

// A second start replaces the miner: the old one's workers have all stopped before the new ones start.
TEST_F(NodeMiner, StartTwiceReplaces)
{
	make_node();
	const auto lines = logged_lines(1, [&] {
		ASSERT_TRUE(start_mining(1));
		ASSERT_TRUE(wait_for_hashing());
		ASSERT_TRUE(start_mining(3));
		m_node->with_miner([](Miner* m) { ASSERT_NE(m, nullptr); EXPECT_EQ(m->threads(), 3u); });
		ASSERT_TRUE(wait_for_hashing());
		m_node->stop_mining();
	});
	const size_t old_stopped = index_of(lines, "worker thread 1/1 stopped");
	ASSERT_LT(old_stopped, lines.size()) << all(lines);
	EXPECT_EQ(count_containing(lines, "worker thread 1/1 started"), 1u) << all(lines);
	for (const char* text : { "worker thread 1/3 started", "worker thread 2/3 started", "worker thread 3/3 started" }) {
		const size_t i = index_of(lines, text);
		ASSERT_LT(i, lines.size()) << text << "\n" << all(lines);
		EXPECT_GT(i, old_stopped) << text << "\n" << all(lines);
	}
	for (const char* text : { "worker thread 1/3 stopped", "worker thread 2/3 stopped", "worker thread 3/3 stopped" }) {
		EXPECT_EQ(count_containing(lines, text), 1u) << text << "\n" << all(lines);
	}
}

// stop_mining ends the workers; the node's stop path then runs to its end with no miner.
TEST_F(NodeMiner, StopMiningThenNodeStop)
{
	make_node();
	ASSERT_TRUE(start_mining(2));
	ASSERT_TRUE(wait_for_hashing());
	const auto mining = logged_lines(1, [&] { m_node->stop_mining(); });
	EXPECT_EQ(count_containing(mining, "worker thread 1/2 stopped"), 1u) << all(mining);
	EXPECT_EQ(count_containing(mining, "worker thread 2/2 stopped"), 1u) << all(mining);
	EXPECT_FALSE(job());
	m_node->stop_mining();

	const auto lines = run_to_stop([&] { m_node->stop(); });
	EXPECT_EQ(count_containing(lines, "worker thread"), 0u) << all(lines);
	EXPECT_EQ(m_node->stop_requests_sent(), 1u);
	m_node.reset();
}

// A node stopped while its miner hashes (the console's exit from another thread, or a signal) deletes the miner first:
// every worker stops once, the closing "miner" file reaches the data API's last dump, the loop returns.
TEST_F(NodeMiner, NodeStopWithARunningMiner)
{
	for (int row = 0; row < 2; ++row) {
		SCOPED_TRACE(row == 0 ? "stop from another thread" : "SIGINT");
		make_node();
		ASSERT_TRUE(start_mining(2));
		ASSERT_TRUE(wait_for_hashing());
		const auto lines = run_to_stop([&] {
			if (row == 0) {
				std::thread([&] { m_node->stop(); }).join();
			}
			else {
				raise(SIGINT);
			}
		});
		EXPECT_FALSE(job());
		EXPECT_EQ(count_containing(lines, "worker thread 1/2 stopped"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "worker thread 2/2 stopped"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "caught SIGINT"), (row == 0) ? 0u : 1u) << all(lines);
		EXPECT_EQ(m_node->stop_requests_sent(), 1u);
		EXPECT_NE(local_file("miner").find("\"threads\":0,"), std::string::npos) << local_file("miner");
		m_node.reset();
	}
}

} // namespace
} // namespace quorix

// The built-in miner: workers without RandomX memory, status text, the "miner" data-API file, jobs made from a real
// template, and job switches under a storm of template changes.
#include "miner.h"

#include "block_template.h"
#include "mempool.h"
#include "merkle.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "pow_hash_rpc.h"
#include "side_chain.h"
#include "side_chain_fixture.h"
#include "support/log_lines.h"
#include "support/miner_threads.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <randomx.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quorix {
namespace {

// Records what the miner hands to the node.
class FakeMinerHost : public MinerHost
{
public:
	RandomX_Hasher_Base* hasher() const override { return m_hasher; }
	bool stopped() const override { return m_stopped.load(); }

	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource&) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_blocks.push_back({ template_id, nonce, extra_nonce });
		m_cv.notify_all();
	}
	void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_aux.insert(m_aux.end(), solutions.begin(), solutions.end());
	}
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override
	{
		bool ok;
		{
			std::lock_guard<std::mutex> lock(m_lock);
			m_shares.push_back({ template_id, nonce, extra_nonce });
			ok = m_onShare ? m_onShare(template_id, nonce, extra_nonce) : m_acceptShares;
			m_cv.notify_all();
		}
		return ok;
	}
	double tip_reward_share() const override { return 0.125; }
	bool local_api_enabled() const override { return m_api; }
	void set_local_api(const char* name, const std::string& text) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		EXPECT_STREQ(name, "miner");
		m_files.push_back(text);
	}

	struct Found { uint32_t template_id, nonce, extra_nonce; };

	RandomX_Hasher_Base* m_hasher = nullptr;
	std::atomic<bool> m_stopped{ false };
	bool m_api = true;
	bool m_acceptShares = true;
	std::function<bool(uint32_t, uint32_t, uint32_t)> m_onShare;

	std::mutex m_lock;
	std::condition_variable m_cv;
	std::vector<Found> m_blocks;
	std::vector<Found> m_shares;
	std::vector<AuxBlockSolution> m_aux;
	std::vector<std::string> m_files;
};

// A real template over an empty side chain, optionally with aux chains.
struct Template
{
	explicit Template(const std::vector<AuxChainData>& aux = {})
	{
		data = test::make_miner_data(3000000);
		data.aux_chains = aux;
		if (!aux.empty()) {
			const uint32_t n = static_cast<uint32_t>(aux.size() + 1);
			for (uint32_t nonce = 0;; ++nonce) {
				std::set<uint32_t> slots{ get_aux_slot(sc.chain->consensus_hash(), nonce, n) };
				for (const AuxChainData& c : aux) slots.insert(get_aux_slot(c.chain_id, nonce, n));
				if (slots.size() == n) {
					data.aux_nonce = nonce;
					break;
				}
			}
		}
		tpl.update(data, mempool, sc.host.m_params);
	}

	test::TestSideChain sc;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data;
};

TEST(Miner, DaemonHasherLeavesEveryWorkerWithoutMemory)
{
	Template t;
	test::TestHost node;
	RandomX_Hasher_RPC rpc(&node);
	FakeMinerHost host;
	host.m_hasher = &rpc;
	host.m_api = false;

	std::string status;
	const auto lines = test::logged_lines(1, [&] {
		Miner miner(&host, t.tpl, 3);
		EXPECT_EQ(miner.started_workers(), 3u);
		status = Miner::status_text(miner.threads(), 0, miner.m_sharesFound.load(), miner.m_sharesFailed.load());
	});
	for (int i = 1; i <= 3; ++i) {
		const std::string w = "Miner worker thread " + std::to_string(i) + "/3";
		EXPECT_EQ(test::count_containing(lines, w + " started"), 1u);
		EXPECT_EQ(test::count_containing(lines, w + ": RandomX cache and dataset are not ready"), 1u);
		EXPECT_EQ(test::count_containing(lines, w + " stopped"), 1u);
	}
	EXPECT_EQ(status, "status\nThreads       = 3\nHashrate      = 0 H/s\nShares found  = 0");
}

TEST(Miner, StatusShowsSharesFailedOnlyWhenNonZero)
{
	struct Case { uint64_t hashrate; uint32_t found, failed; const char* text; };
	const Case cases[] = {
		{ 0, 0, 0, "status\nThreads       = 4\nHashrate      = 0 H/s\nShares found  = 0" },
		{ 1234, 7, 0, "status\nThreads       = 4\nHashrate      = 1.234 kH/s\nShares found  = 7" },
		{ 999, 1, 2, "status\nThreads       = 4\nHashrate      = 999 H/s\nShares found  = 1\x1b[0;33m\nShares failed = 2\x1b[0m" },
	};
	for (const Case& c : cases) {
		EXPECT_EQ(Miner::status_text(4, c.hashrate, c.found, c.failed), c.text);
	}
}

TEST(Miner, ApiFileMembersInOrder)
{
	EXPECT_EQ(Miner::api_text(1234, 5000000000ULL, 65432, 3, 1, 12.5, 4, 1700000000),
		"{\"current_hashrate\":1234,\"total_hashes\":5000000000,\"time_running\":65.432,\"shares_found\":3,\"shares_failed\":1,"
		"\"block_reward_share_percent\":12.500,\"threads\":4,\"timestamp\":1700000000}");
	EXPECT_EQ(Miner::api_text(0, 0, 7, 0, 0, 0.0, 0, 5),
		"{\"current_hashrate\":0,\"total_hashes\":0,\"time_running\":0.007,\"shares_found\":0,\"shares_failed\":0,"
		"\"block_reward_share_percent\":0.000,\"threads\":0,\"timestamp\":5}");
}

// The first job's hashes enter total hashes when the second job comes; the closing file has no hashrate, no running
// time and no threads, and counts the hashes of the job still open.
TEST(Miner, ApiFileOnNewJobsAndAtTheEnd)
{
	Template t;
	FakeMinerHost host;
	{
		Miner miner(&host, t.tpl, 0);
		ASSERT_EQ(host.m_files.size(), 1u);
		EXPECT_NE(host.m_files[0].find("\"current_hashrate\":0,\"total_hashes\":0,"), std::string::npos) << host.m_files[0];

		miner.current_job()->nonce.fetch_sub(10);
		EXPECT_EQ(miner.m_totalHashes.load(), 0u);
		miner.on_block(t.tpl);
		EXPECT_EQ(miner.m_totalHashes.load(), 10u);
		ASSERT_EQ(host.m_files.size(), 2u);
		const std::string& f = host.m_files[1];
		EXPECT_NE(f.find("\"total_hashes\":10,\"time_running\":"), std::string::npos) << f;
		EXPECT_NE(f.find(",\"shares_found\":0,\"shares_failed\":0,\"block_reward_share_percent\":12.500,\"threads\":0,\"timestamp\":"),
			std::string::npos) << f;

		miner.current_job()->nonce.fetch_sub(5);
		miner.m_sharesFound = 2;
		miner.m_sharesFailed = 1;
	}
	ASSERT_EQ(host.m_files.size(), 3u);
	const std::string& f = host.m_files[2];
	const std::string head = "{\"current_hashrate\":0,\"total_hashes\":15,\"time_running\":0.000,\"shares_found\":2,\"shares_failed\":1,"
		"\"block_reward_share_percent\":12.500,\"threads\":0,\"timestamp\":";
	EXPECT_EQ(f.substr(0, head.size()), head);
	EXPECT_EQ(f.back(), '}');

	// No file without the local API or while the node stops.
	host.m_files.clear();
	host.m_api = false;
	{ Miner miner(&host, t.tpl, 0); }
	host.m_api = true;
	host.m_stopped = true;
	{ Miner miner(&host, t.tpl, 0); }
	EXPECT_TRUE(host.m_files.empty());
}

// A job from a real template: its fields are the template's and its blob is the template's hashing blob for the
// job's extra nonce; every worker copy carries a distinct nonce of that job.
TEST(Miner, JobFromATemplate)
{
	const std::vector<AuxChainData> aux = { AuxChainData{ test::test_hash(901), test::test_hash(911), difficulty_type(0x20, 0) },
		AuxChainData{ test::test_hash(902), test::test_hash(912), difficulty_type(0x10, 0) } };
	Template t(aux);
	FakeMinerHost host;
	Miner miner(&host, t.tpl, 0);
	std::shared_ptr<const Miner::Job> job = miner.current_job();
	ASSERT_TRUE(job);

	uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
	uint64_t height = 0, nonce_offset = 0;
	difficulty_type diff, aux_diff, side_diff;
	hash seed;
	const uint32_t size = t.tpl.get_hashing_blob(job->template_id, job->extra_nonce, blob, height, diff, aux_diff, side_diff, seed, nonce_offset);
	ASSERT_GE(size, BlockTemplate::HASHING_BLOB_MIN_SIZE);
	EXPECT_EQ(job->blob_size, size);
	EXPECT_EQ(memcmp(job->blob, blob, size), 0);
	EXPECT_EQ(job->height, 3000000u);
	EXPECT_EQ(job->nonce_offset, nonce_offset);
	EXPECT_EQ(job->difficulty, diff);
	EXPECT_EQ(job->aux_difficulty, aux_diff);
	EXPECT_EQ(job->aux_difficulty, difficulty_type(0x10, 0));
	EXPECT_EQ(job->sidechain_difficulty, side_diff);
	ASSERT_EQ(job->aux_chains.size(), 2u);
	EXPECT_EQ(job->aux_chains[0].chain_id, aux[0].chain_id);
	EXPECT_EQ(job->aux_chains[1].difficulty, aux[1].difficulty);
	EXPECT_EQ(miner.nonce_counter(), (static_cast<uint64_t>(job->extra_nonce) << 32) | 0xFFFFFFFFU);

	Miner::JobReader reader(miner);
	Miner::WorkerJob a, b;
	reader.prepare(a);
	reader.prepare(b);
	EXPECT_EQ(a.nonce_value, (static_cast<uint64_t>(job->extra_nonce) << 32) | 0xFFFFFFFFU);
	EXPECT_EQ(b.nonce_value, (static_cast<uint64_t>(job->extra_nonce) << 32) | 0xFFFFFFFEU);
	EXPECT_EQ(memcmp(b.blob + nonce_offset, "\xFE\xFF\xFF\xFF", 4), 0);
	EXPECT_EQ(memcmp(b.blob, blob, nonce_offset), 0);
	EXPECT_EQ(memcmp(b.blob + nonce_offset + 4, blob + nonce_offset + 4, size - nonce_offset - 4), 0);

	// A new job of the same template draws another extra nonce, and readers move to it.
	miner.on_block(t.tpl);
	std::shared_ptr<const Miner::Job> job2 = miner.current_job();
	EXPECT_NE(job2->extra_nonce, job->extra_nonce);
	reader.prepare(a);
	EXPECT_EQ(a.job, job2);
	EXPECT_EQ(a.nonce_value >> 32, job2->extra_nonce);
}

// Jobs whose every field is derived from one number, so a copy mixing two jobs is seen at once.
std::shared_ptr<Miner::Job> synthetic_job(uint32_t k)
{
	std::shared_ptr<Miner::Job> job = std::make_shared<Miner::Job>();
	job->blob_size = 76 + (k % 53);
	memset(job->blob, static_cast<int>(k & 0xFF), job->blob_size);
	job->template_id = k;
	job->difficulty = difficulty_type(k, 1);
	job->aux_difficulty = difficulty_type(k, 2);
	job->sidechain_difficulty = difficulty_type(k, 3);
	job->height = k;
	job->sidechain_height = k;
	job->nonce_offset = 39;
	job->extra_nonce = k * 7;
	for (uint32_t i = 0; i < k % 6; ++i) {
		job->aux_chains.push_back(AuxChainData{ test::test_hash(k, i), test::test_hash(k, i + 100), difficulty_type(k + i, 0) });
	}
	return job;
}

// Thousands of job switches per second (several aux chains each) while reader threads copy jobs as fast as they
// can: no copy mixes two jobs, no nonce is handed out twice, and (under the sanitizers) nothing is read after it
// was freed or while it was written.
TEST(Miner, JobSwitchStormTearsNoJob)
{
	Template t;
	FakeMinerHost host;
	host.m_api = false;
	Miner miner(&host, t.tpl, 0);

	// Ids below FIRST are the real template's.
	constexpr uint32_t FIRST = 100;
	constexpr uint32_t JOBS = 20000;
	constexpr int READERS = 3;
	std::atomic<bool> done{ false };
	std::atomic<uint64_t> copies{ 0 }, torn{ 0 }, switches_seen{ 0 };
	std::vector<std::set<uint64_t>> taken(READERS);

	auto reader_loop = [&](int r) {
		Miner::JobReader reader(miner);
		Miner::WorkerJob w;
		uint32_t last = 0;
		while (!done.load()) {
			reader.prepare(w);
			const Miner::Job& j = *w.job;
			const uint32_t k = j.template_id;
			if (k < FIRST) {
				continue;
			}
			bool ok = (j.blob_size == 76 + (k % 53)) && (j.difficulty == difficulty_type(k, 1)) &&
				(j.aux_difficulty == difficulty_type(k, 2)) && (j.sidechain_difficulty == difficulty_type(k, 3)) &&
				(j.height == k) && (j.sidechain_height == k) && ((w.nonce_value >> 32) == k * 7) && (j.aux_chains.size() == k % 6);
			for (size_t i = 0; ok && (i < j.aux_chains.size()); ++i) {
				ok = (j.aux_chains[i].chain_id == test::test_hash(k, i)) && (j.aux_chains[i].difficulty == difficulty_type(k + i, 0));
			}
			for (uint32_t b = 0; ok && (b < j.blob_size); ++b) {
				if ((b < 39) || (b >= 43)) ok = (w.blob[b] == static_cast<uint8_t>(k));
			}
			uint32_t nonce;
			memcpy(&nonce, w.blob + 39, 4);
			ok = ok && (nonce == static_cast<uint32_t>(w.nonce_value));
			torn += ok ? 0 : 1;
			taken[r].insert(w.nonce_value);
			switches_seen += (k != last) ? 1 : 0;
			last = k;
			++copies;
		}
	};
	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; ++r) readers.emplace_back(reader_loop, r);

	// At least JOBS switches, and on until the readers copied enough of them to mean something: on a busy machine
	// the readers may get little of the processor while the switches go on.
	const auto start = std::chrono::steady_clock::now();
	uint32_t k = FIRST;
	for (; (k < FIRST + JOBS) || (((copies.load() <= 1000) || (switches_seen.load() <= 100)) && (k < FIRST + 100 * JOBS)); ++k) {
		ASSERT_TRUE(miner.publish_job(synthetic_job(k)));
		if ((k % 16) == 0) std::this_thread::yield();
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	done = true;
	for (std::thread& th : readers) th.join();

	const uint32_t jobs = k - FIRST;
	EXPECT_EQ(torn.load(), 0u);
	EXPECT_GT(copies.load(), 1000u);
	EXPECT_GT(switches_seen.load(), 100u);
	EXPECT_GT(jobs / seconds, 1000.0) << "job switches per second";
	std::cout << "job switches per second: " << static_cast<uint64_t>(jobs / seconds) << ", copies: " << copies.load() << std::endl;

	// Each (extra nonce, nonce) pair went to one copy only.
	size_t total = 0;
	std::set<uint64_t> all;
	for (const auto& s : taken) {
		total += s.size();
		all.insert(s.begin(), s.end());
	}
	EXPECT_EQ(all.size(), total);
}

// A light RandomX cache for the workers. A worker reads the seed counter at every hash: the reads are counted per
// thread, so a test waits on a condition for the workers' progress rather than polling or sleeping.
class CacheHasher : public RandomX_Hasher_Base
{
public:
	CacheHasher()
	{
		m_cache = randomx_alloc_cache(randomx_get_flags());
		if (m_cache) randomx_init_cache(m_cache, "miner test", 10);
	}
	~CacheHasher() override { if (m_cache) randomx_release_cache(m_cache); }
	randomx_cache* cache() const override { return m_cache; }
	uint32_t seed_counter() const override
	{
		{
			std::lock_guard<std::mutex> lock(m_readsLock);
			++m_reads[std::this_thread::get_id()];
			++m_totalReads;
		}
		m_readsChanged.notify_all();
		return m_seedCounter.load();
	}
	void sync_wait() override { ++m_syncWaits; }
	bool calculate(const void*, size_t, uint64_t, const hash&, hash&, bool, uint32_t) override { return false; }

	uint64_t total_reads() const
	{
		std::lock_guard<std::mutex> lock(m_readsLock);
		return m_totalReads;
	}
	// Waits (bounded) until the counter was read `total` times in all.
	bool wait_for_total_reads(uint64_t total) const
	{
		std::unique_lock<std::mutex> lock(m_readsLock);
		return m_readsChanged.wait_for(lock, std::chrono::seconds(60), [&] { return m_totalReads >= total; });
	}
	// Waits (bounded) until `threads` threads read the counter at least `each` times each.
	bool wait_for_reads_of_each(size_t threads, uint64_t each) const
	{
		std::unique_lock<std::mutex> lock(m_readsLock);
		return m_readsChanged.wait_for(lock, std::chrono::seconds(60), [&] {
			return static_cast<size_t>(std::count_if(m_reads.begin(), m_reads.end(), [&](const auto& r) { return r.second >= each; })) >= threads;
		});
	}

	std::atomic<uint32_t> m_seedCounter{ 1 };
	std::atomic<uint32_t> m_syncWaits{ 0 };

private:
	randomx_cache* m_cache = nullptr;

	mutable std::mutex m_readsLock;
	mutable std::condition_variable m_readsChanged;
	mutable std::map<std::thread::id, uint64_t> m_reads;
	mutable uint64_t m_totalReads = 0;
};

// Real workers hashing while jobs (with aux chains) are replaced as fast as possible; the sanitizers watch for a
// job freed or written under a worker. The synthetic difficulties are out of reach, so no result names them.
TEST(Miner, WorkersHashThroughAJobSwitchStorm)
{
	Template t;
	CacheHasher hasher;
	ASSERT_TRUE(hasher.cache());
	FakeMinerHost host;
	host.m_api = false;
	host.m_hasher = &hasher;
	{
		Miner miner(&host, t.tpl, 2);
		ASSERT_EQ(miner.started_workers(), 2u);
		ASSERT_TRUE(test::miner_workers_at_normal_priority(2));
		// At least 2 s and 2048 switches. On a core they share with this thread the workers may hash only while it
		// waits, so every 512 jobs it waits for a few more of their hashes.
		const auto start = std::chrono::steady_clock::now();
		uint32_t k = 100;
		uint64_t hashes = 0;
		while ((k - 100 < 2048) || (std::chrono::steady_clock::now() - start < std::chrono::seconds(2))) {
			if ((k % 512) == 0) {
				ASSERT_TRUE(hasher.wait_for_total_reads(hasher.total_reads() + 4)) << "the workers stopped hashing";
			}
			std::shared_ptr<const Miner::Job> old = miner.current_job();
			ASSERT_TRUE(miner.publish_job(synthetic_job(k++)));
			hashes += 0xFFFFFFFFU - old->nonce.load();
		}
		EXPECT_GT(hashes, 0u);
	}
	std::lock_guard<std::mutex> lock(host.m_lock);
	EXPECT_TRUE(host.m_blocks.empty());
	EXPECT_TRUE(host.m_aux.empty());
	// A worker's first hash or two may still be of the real template (side-chain difficulty 1000): nothing else.
	for (const FakeMinerHost::Found& f : host.m_shares) EXPECT_LT(f.template_id, 100u);
}

// The cache at once and the dataset only when its build ends, as the node's hasher hands them out: a seed change
// moves the counter, sync_wait returns once the change running at the call has ended, and the dataset reads as
// null while it is rebuilt. The dataset is allocated but never built: workers hash with it all the same.
class DatasetHasher : public CacheHasher
{
public:
	DatasetHasher() : m_dataset(randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT))
	{
		// A full hash reads 16384 random dataset items, and here a read of an untouched page allocates it: the
		// untouched 2 GiB would fill up as the workers hash. So the pages are mapped over with one small shared
		// buffer, repeated (all zeros, as a dataset that was never built). RandomX 1.1 keeps the memory pointer first
		// in its opaque dataset, as the side chain relies on for the cache.
		if (!m_dataset) return;
		uint8_t* memory;
		memcpy(&memory, m_dataset, sizeof(memory));
		const int fd = memfd_create("dataset", MFD_CLOEXEC);
		if (!memory || (reinterpret_cast<void*>(memory) == reinterpret_cast<void*>(m_dataset)) || (fd < 0) ||
			(ftruncate(fd, static_cast<off_t>(CHUNK)) != 0)) {
			m_mapped = false;
		}
		// Whole pages only: the allocator keeps its own data just before the dataset.
		const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
		const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE) & ~(page - 1);
		for (uintptr_t p = (reinterpret_cast<uintptr_t>(memory) + page - 1) & ~(page - 1); m_mapped && (p < end); p += CHUNK) {
			const size_t size = std::min<uintptr_t>(CHUNK, end - p);
			m_mapped = (mmap(reinterpret_cast<void*>(p), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED);
		}
		if (fd >= 0) close(fd);
	}
	~DatasetHasher() override { if (m_dataset) randomx_release_dataset(m_dataset); }

	randomx_dataset* dataset() const override { return m_ready.load() ? m_dataset : nullptr; }
	void sync_wait() override
	{
		std::unique_lock<std::mutex> lock(m_lock);
		++m_waits;
		m_changed.notify_all();
		const uint64_t ended = m_ended;
		m_changed.wait(lock, [&] { return !m_changing || (m_ended != ended); });
	}

	bool allocated() const { return m_dataset && m_mapped; }

	// A seed change begins: the dataset is gone until it ends.
	void begin_change()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_changing = true;
		m_ready = false;
		++m_seedCounter;
	}
	// The change ends with the dataset built, or (a build cut short, light mode) without one.
	void end_change(bool dataset_built)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_ready = dataset_built;
		m_changing = false;
		++m_ended;
		m_changed.notify_all();
	}
	// Waits (bounded) until sync_wait was called `n` times in all.
	bool wait_for_waits(uint64_t n)
	{
		std::unique_lock<std::mutex> lock(m_lock);
		return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_waits >= n; });
	}

private:
	static constexpr uintptr_t CHUNK = 2 * 1024 * 1024;

	randomx_dataset* m_dataset;
	bool m_mapped = true;
	std::atomic<bool> m_ready{ false };

	std::mutex m_lock;
	std::condition_variable m_changed;
	bool m_changing = false;
	uint64_t m_ended = 0;
	uint64_t m_waits = 0;
};

// A miner started while the dataset is built (at start-up, or from the console during a seed change) begins on the
// cache and moves to the dataset as soon as the build ends; a rebuild keeps it there, and only a change that leaves
// no dataset sends it back to the cache.
TEST(Miner, WorkersMoveToTheDatasetOnceItIsBuilt)
{
	Template t;
	DatasetHasher hasher;
	ASSERT_TRUE(hasher.cache());
	ASSERT_TRUE(hasher.allocated());
	FakeMinerHost host;
	host.m_api = false;
	host.m_hasher = &hasher;

	// Every hash is a share, so the test sees the workers hash after each change.
	std::shared_ptr<Miner::Job> job = synthetic_job(100);
	job->sidechain_difficulty = difficulty_type(1, 0);
	auto shares_after = [&](size_t count) {
		std::unique_lock<std::mutex> lock(host.m_lock);
		const size_t target = host.m_shares.size() + count;
		return host.m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return host.m_shares.size() >= target; });
	};

	const bool ended_with_dataset[] = { true, true, false };
	const auto lines = test::logged_lines(1, [&] {
		hasher.begin_change();
		Miner miner(&host, t.tpl, 2);
		ASSERT_EQ(miner.started_workers(), 2u);
		ASSERT_TRUE(test::miner_workers_at_normal_priority(2));
		ASSERT_TRUE(miner.publish_job(job));
		uint64_t waits = 0;
		for (const bool built : ended_with_dataset) {
			if (waits) hasher.begin_change();
			// Both workers wait for this change to end.
			waits += 2;
			ASSERT_TRUE(hasher.wait_for_waits(waits));
			hasher.end_change(built);
			ASSERT_TRUE(shares_after(4));
		}
		miner.stop();
	});

	for (int i = 1; i <= 2; ++i) {
		const std::string w = "worker thread " + std::to_string(i) + "/2";
		EXPECT_EQ(test::count_containing(lines, w + " hashes with the RandomX cache (light mode)"), 2u) << w << ": at the start and after the last change";
		EXPECT_EQ(test::count_containing(lines, w + " hashes with the RandomX dataset (full mode)"), 1u) << w << ": after the first build, kept through the rebuild";
	}
}

// Every hash meets the Monero, aux and side-chain difficulties of this job: blocks, the aux chains within reach and
// shares go to the node with the nonce and extra nonce of the hashed copy; refused shares count as failed. A seed
// change makes each worker pause and resume.
TEST(Miner, ResultsGoToTheNode)
{
	Template t;
	CacheHasher hasher;
	ASSERT_TRUE(hasher.cache());
	FakeMinerHost host;
	host.m_api = false;
	host.m_hasher = &hasher;
	host.m_acceptShares = false;

	std::shared_ptr<Miner::Job> job = synthetic_job(100);
	job->difficulty = difficulty_type(1, 0);
	job->aux_difficulty = difficulty_type(1, 0);
	job->sidechain_difficulty = difficulty_type(1, 0);
	job->aux_chains = { AuxChainData{ test::test_hash(1), test::test_hash(2), difficulty_type(1, 0) },
		AuxChainData{ test::test_hash(3), test::test_hash(4), difficulty_type(5, 1) },
		AuxChainData{ test::test_hash(5), test::test_hash(6), difficulty_type(1, 0) } };

	uint32_t found = 0, failed = 0;
	const auto lines = test::logged_lines(5, [&] {
		Miner miner(&host, t.tpl, 2);
		ASSERT_TRUE(test::miner_workers_at_normal_priority(2));
		ASSERT_TRUE(miner.publish_job(job));
		auto wait_for = [&](size_t shares) {
			std::unique_lock<std::mutex> lock(host.m_lock);
			return host.m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
				return std::count_if(host.m_shares.begin(), host.m_shares.end(), [](const FakeMinerHost::Found& f) { return f.template_id == 100; }) >=
					static_cast<long>(shares);
			});
		};
		ASSERT_TRUE(wait_for(2));
		// Both workers are past their first wait (three reads of the counter there, one at the next hash).
		ASSERT_TRUE(hasher.wait_for_reads_of_each(2, 4));
		hasher.m_seedCounter = 2;
		// Each worker waits once at its start and once for the change.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while ((hasher.m_syncWaits.load() < 4) && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_EQ(hasher.m_syncWaits.load(), 4u);
		ASSERT_TRUE(wait_for(6));
		miner.stop();
		found = miner.m_sharesFound.load();
		failed = miner.m_sharesFailed.load();
	});

	std::lock_guard<std::mutex> lock(host.m_lock);
	EXPECT_EQ(found, 0u);
	EXPECT_GE(failed, 4u);
	std::set<uint64_t> block_nonces;
	for (const FakeMinerHost::Found& b : host.m_blocks) {
		if (b.template_id != 100) continue;
		EXPECT_EQ(b.extra_nonce, 700u);
		block_nonces.insert(b.nonce);
	}
	EXPECT_GE(block_nonces.size(), 4u);
	size_t aux100 = 0;
	for (const AuxBlockSolution& a : host.m_aux) {
		if (a.template_id != 100) continue;
		++aux100;
		EXPECT_TRUE((a.chain_id == test::test_hash(1)) || (a.chain_id == test::test_hash(5)));
		EXPECT_EQ(a.extra_nonce, 700u);
		EXPECT_EQ(block_nonces.count(a.nonce), 1u);
	}
	EXPECT_GE(aux100, 8u);
	EXPECT_GE(test::count_containing(lines, "found a mainchain block at height 100, submitting it"), 4u);
	EXPECT_GE(test::count_containing(lines, "AUX BLOCK FOUND: chain_id " + to_hex(test::test_hash(5)) + ", diff 1, worker thread "), 4u);
	EXPECT_GE(test::count_containing(lines, "SHARE FOUND: mainchain height 100, sidechain height 100, diff 1, worker thread "), 4u);
	for (int i = 1; i <= 2; ++i) {
		const std::string w = "worker thread " + std::to_string(i) + "/2";
		EXPECT_EQ(test::count_containing(lines, w + " paused (waiting for RandomX cache/dataset update)"), 2u) << w;
		EXPECT_EQ(test::count_containing(lines, w + " resumed"), 2u) << w;
	}
}

TEST(Miner, RefusesAJobWhoseNonceDoesNotFit)
{
	Template t;
	FakeMinerHost host;
	host.m_api = false;
	Miner miner(&host, t.tpl, 0);
	std::shared_ptr<Miner::Job> job = synthetic_job(5);
	job->nonce_offset = job->blob_size - 3;
	const auto lines = test::logged_lines(1, [&] { EXPECT_FALSE(miner.publish_job(job)); });
	EXPECT_EQ(test::count_containing(lines, "no job made"), 1u);
	EXPECT_NE(miner.current_job()->template_id, 5u);
}

TEST(Miner, IdlePriority)
{
	std::thread th([] {
		ASSERT_TRUE(Miner::set_idle_priority());
		EXPECT_EQ(sched_getscheduler(0), SCHED_IDLE);
	});
	th.join();
}

} // namespace
} // namespace quorix

// The built-in miner: RandomX on the local processor over the node's current block template, on worker threads at
// idle priority. Results that meet the Monero, aux-chain or side-chain difficulty go back to the node.
//
// Jobs are immutable snapshots: `on_block` builds a new one and swaps the shared pointer under a short lock; each
// worker holds a reference to the job it hashes, so a job can never change or be freed under a reader. Each job
// carries its own nonce counter, so a nonce is always paired with the blob and extra nonce it was taken for.
#pragma once

#include "quorix.h"
#include "util.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <uv.h>

namespace quorix {

class BlockTemplate;
class RandomX_Hasher_Base;

// A solution of a merge-mined chain found by the miner.
struct AuxBlockSolution
{
	hash chain_id;
	uint32_t template_id = 0;
	uint32_t nonce = 0;
	uint32_t extra_nonce = 0;
};

// What the miner needs of the node; the node implements it, tests fake it. Every method may be called from any
// thread.
class MinerHost
{
public:
	virtual ~MinerHost() = default;

	virtual RandomX_Hasher_Base* hasher() const = 0;
	virtual bool stopped() const = 0;

	// A Monero block found: returns at once, the node builds and submits it.
	virtual void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source) = 0;
	// Merge-mined chain solutions found: returns at once.
	virtual void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) = 0;
	// A side-chain share found; false when the node refuses it.
	virtual bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) = 0;

	// Fraction of the side-chain tip's reward paid to the node's wallet.
	virtual double tip_reward_share() const = 0;

	// True when the node has a data API with the local files enabled.
	virtual bool local_api_enabled() const = 0;
	// Writes the local data-API file `name`.
	virtual void set_local_api(const char* name, const std::string& text) = 0;
};

class Miner : public nocopy_nomove
{
public:
	struct Job
	{
		uint8_t blob[128] = {};
		uint32_t blob_size = 0;
		uint32_t template_id = 0;
		difficulty_type difficulty;
		difficulty_type aux_difficulty;
		difficulty_type sidechain_difficulty;
		uint64_t height = 0;
		uint64_t sidechain_height = 0;
		uint64_t nonce_offset = 0;
		uint32_t extra_nonce = 0;
		std::vector<AuxChainData> aux_chains;

		// Next nonce to hand out, downwards from all ones; the only part that changes after publication.
		mutable std::atomic<uint32_t> nonce{ 0xFFFFFFFFU };
	};

	// The constructor makes the first job from `block_template` and starts `threads` workers.
	Miner(MinerHost* node, const BlockTemplate& block_template, uint32_t threads);
	~Miner();

	// A worker's own copy of a job: the job it came from (kept alive by this reference), the blob with one nonce
	// written in, and the counter value that nonce came from (low 32 bits the nonce, high 32 the extra nonce).
	struct WorkerJob
	{
		std::shared_ptr<const Job> job;
		uint8_t blob[128];
		uint64_t nonce_value = 0;
	};

	// Follows the current job for one worker; takes the job lock only when a new job was published.
	class JobReader
	{
	public:
		explicit JobReader(const Miner& miner) : m_miner(miner) {}
		// Copies the newest job into out and takes one nonce of it. There is always a job (the constructor made one).
		void prepare(WorkerJob& out);

	private:
		const Miner& m_miner;
		std::shared_ptr<const Job> m_current;
		uint64_t m_generation = ~0ULL;
	};

	// Stops and joins the workers (the destructor does it too). Same caller as on_block.
	void stop();

	// Makes the template the current job. One caller at a time (the node's miner mutex).
	void on_block(const BlockTemplate& block_template);

	// Makes `job` the current job; a job whose nonce does not fit in its blob is refused (false). One caller at a
	// time, like on_block.
	bool publish_job(std::shared_ptr<Job> job);

	// The current job (never changes once published); null before the first one.
	std::shared_ptr<const Job> current_job() const;

	void print_status();

	// (extra nonce << 32) | next nonce of the current job; all ones before the first job.
	uint64_t nonce_counter() const;

	uint32_t threads() const { return m_threads; }
	// Workers whose thread started (they may have ended since); 0 after stop.
	size_t started_workers() const { return m_workers.size(); }

	// The node zeroes these when asked to reset the statistics.
	std::atomic<uint64_t> m_totalHashes{ 0 };
	std::atomic<uint32_t> m_sharesFound{ 0 };
	std::atomic<uint32_t> m_sharesFailed{ 0 };

	// The "miner" data-API file: one JSON object, members in this order.
	static std::string api_text(uint64_t current_hashrate, uint64_t total_hashes, uint64_t time_running_ms, uint32_t shares_found,
		uint32_t shares_failed, double block_reward_share_percent, uint32_t threads, int64_t timestamp);

	// The status text (without the log prefix).
	static std::string status_text(uint32_t threads, uint64_t hashrate, uint32_t shares_found, uint32_t shares_failed);

	// Idle scheduling for the calling thread: SCHED_IDLE, else nice 19. False when neither could be set.
	static bool set_idle_priority();

private:
	struct WorkerData
	{
		Miner* miner;
		uint32_t index;
		uint32_t count;
		uv_thread_t handle;
	};

	static void run(void* arg);
	void run(WorkerData* data);
	void write_api(uint64_t hashes, double seconds, bool closing);

	MinerHost* m_node;
	uint32_t m_threads;
	std::vector<WorkerData*> m_workers;
	std::atomic<bool> m_stop{ false };
	int64_t m_startTime;
	std::mt19937_64 m_rng;
	std::atomic<int64_t> m_jobTime;

	mutable std::mutex m_jobLock;
	std::shared_ptr<const Job> m_job;
	// Moves at every publication, so workers look at the lock only when there is something new.
	std::atomic<uint64_t> m_jobGeneration{ 0 };
};

} // namespace quorix

/*
 * Runs the mining threads and feeds them jobs made from block templates. A new template becomes a
 * job that replaces the current one under the job lock; the generation counter then tells each
 * worker to fetch it at its next nonce. Workers keep two inputs in flight, compare every result
 * with three difficulties and hand solutions to the node. Hash counts are derived from how far a
 * job's nonce counter has fallen, so totals are brought up to date when a job is replaced. A
 * change of the RandomX seed is noticed between hashes and makes a worker renew its memory and
 * restart its pipeline.
 */
#include "miner.h"

#include "block_template.h"
#include "log.h"
#include "pool_block.h"
#include "pow_hash.h"

#include <randomx.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorix {

static constexpr char log_category_prefix[] = "Miner ";

namespace {

// Monotonic time, of use only for differences; a change of the wall clock does not disturb the
// rates.
int64_t steady_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A VM for worker i of n: full mode over the dataset when there is one, else light mode over the cache. Null, with
// the error logged, when RandomX refuses it.
randomx_vm* create_vm(uint32_t i, uint32_t n, randomx_cache* cache, randomx_dataset* dataset)
{
	// Full mode whenever there is a dataset: the cache is then not used.
	const bool full_mode = (dataset != nullptr);
	randomx_flags flags = randomx_get_flags();
	if (full_mode) {
		flags = static_cast<randomx_flags>(flags | RANDOMX_FLAG_FULL_MEM);
		cache = nullptr;
	}
	// A refusal of large pages costs only a warning: the second attempt uses the same flags
	// without them.
	randomx_vm* vm = RANDOMX_VM_LARGE_PAGES ? randomx_create_vm(static_cast<randomx_flags>(flags | RANDOMX_FLAG_LARGE_PAGES), cache, dataset) : nullptr;
	if (!vm) {
		if (RANDOMX_VM_LARGE_PAGES) {
			LOGWARN(1, "couldn't allocate RandomX VM using large pages");
		}
		vm = randomx_create_vm(flags, cache, dataset);
		if (!vm) {
			LOGERR(1, "couldn't allocate RandomX VM");
			return nullptr;
		}
	}
	LOGINFO(1, "worker thread " << i << '/' << n << (full_mode ? " hashes with the RandomX dataset (full mode)" :
		" hashes with the RandomX cache (light mode)"));
	return vm;
}

} // namespace

// m_jobTime is initialized from m_startTime, which therefore has to stay declared before it in the
// class.
Miner::Miner(MinerHost* node, const BlockTemplate& block_template, uint32_t threads)
	: m_node(node)
	, m_threads(threads)
	, m_startTime(steady_ns())
	, m_jobTime(m_startTime)
{
	seed_mt19937_64(m_rng);
	m_rng.discard(10000);

	// The first job must be published before a thread starts, since JobReader::prepare
	// dereferences the current job without a null check.
	on_block(block_template);

	m_workers.reserve(threads);
	for (uint32_t i = 1; i <= threads; ++i) {
		// Owned by m_workers once the thread runs and deleted in stop(). If the thread cannot
		// start, it is deleted here and mining goes on with fewer workers.
		WorkerData* w = new WorkerData{ this, i, threads, {} };
		const int err = uv_thread_create(&w->handle, &Miner::run, w);
		if (err) {
			LOGERR(1, "failed to start worker thread " << i << '/' << threads << ", error " << uv_err_name(err));
			delete w;
			continue;
		}
		m_workers.push_back(w);
	}
}

Miner::~Miner()
{
	// The workers are joined first, so the closing figures are written when no worker can change
	// them any more.
	stop();
	write_api(0, 0.0, true);
}

void Miner::stop()
{
	// The flag is read once per loop pass, so the join waits for the hash in progress. The data is
	// deleted only after its thread has ended, and a second call finds an empty list.
	m_stop.store(true);
	for (WorkerData* w : m_workers) {
		uv_thread_join(&w->handle);
		delete w;
	}
	m_workers.clear();
}

std::shared_ptr<const Miner::Job> Miner::current_job() const
{
	std::lock_guard<std::mutex> lock(m_jobLock);
	return m_job;
}

uint64_t Miner::nonce_counter() const
{
	std::shared_ptr<const Job> job = current_job();
	if (!job) {
		// With all low bits set, callers that subtract the low half from 0xFFFFFFFF get zero
		// hashes.
		return ~0ULL;
	}
	return (static_cast<uint64_t>(job->extra_nonce) << 32) | job->nonce.load();
}

void Miner::on_block(const BlockTemplate& block_template)
{
	std::shared_ptr<Job> job = std::make_shared<Job>();
	// Each job restarts its nonces from the top, so the random extra nonce is what sets apart two
	// jobs made from one template. The generator has no lock and relies on the single caller.
	job->extra_nonce = static_cast<uint32_t>(m_rng() >> 32);
	{
		// One read lock covers all these fields, so they and the blob describe the same template.
		ReadLock lock(block_template.lock());
		job->height = block_template.height();
		job->sidechain_height = block_template.pool_block().m_sidechainHeight;
		job->difficulty = block_template.difficulty();
		job->aux_difficulty = block_template.aux_difficulty();
		job->sidechain_difficulty = block_template.pool_block().m_difficulty;
		job->nonce_offset = block_template.nonce_offset();
		job->template_id = block_template.template_id();
		job->blob_size = block_template.get_hashing_blob_nolock(job->extra_nonce, job->blob);
	}
	job->aux_chains = block_template.get_aux_chains(job->template_id);
	publish_job(std::move(job));
}

bool Miner::publish_job(std::shared_ptr<Job> job)
{
	// prepare() copies the blob and writes four nonce bytes without further checks, so both bounds
	// are enforced here. A refused job leaves the previous one current.
	if (!job || (job->blob_size > sizeof(job->blob)) || (job->nonce_offset + sizeof(uint32_t) > job->blob_size)) {
		LOGERR(1, "no job made: the template's hashing blob is not usable");
		return false;
	}

	std::shared_ptr<const Job> old;
	{
		std::lock_guard<std::mutex> lock(m_jobLock);
		old = std::move(m_job);
		m_job = std::move(job);
		// Raised inside the lock, so a reader holding the lock sees a job and a generation that
		// belong together.
		m_jobGeneration.fetch_add(1, std::memory_order_release);
	}

	const int64_t now = steady_ns();
	const int64_t previous = m_jobTime.exchange(now);
	// The counter starts at 0xFFFFFFFF and falls by one per nonce: at 0xFFFFFFF0, 15 have been
	// taken. This counts nonces handed out, not hashes finished.
	const uint32_t hashes = old ? (0xFFFFFFFFU - old->nonce.load()) : 0;
	m_totalHashes.fetch_add(hashes);

	write_api(hashes, static_cast<double>(now - previous) * 1e-9, false);
	return true;
}

void Miner::write_api(uint64_t hashes, double seconds, bool closing)
{
	if (!m_node->local_api_enabled() || m_node->stopped()) {
		return;
	}
	const double share_percent = m_node->tip_reward_share() * 100.0;
	const int64_t timestamp = wall_seconds();

	if (closing) {
		const uint64_t counter = nonce_counter();
		// m_totalHashes holds only jobs already replaced, so the share of the last job is added
		// here. The cast drops the extra nonce from the upper half.
		const uint64_t total = m_totalHashes.load() + (0xFFFFFFFFU - static_cast<uint32_t>(counter));
		m_node->set_local_api("miner", api_text(0, total, 0, m_sharesFound.load(), m_sharesFailed.load(), share_percent, 0, timestamp));
		return;
	}

	// The rate covers the life of the replaced job alone; an empty time span gives 0 instead of a
	// division by zero.
	const uint64_t hashrate = (seconds > 0.0) ? static_cast<uint64_t>(static_cast<double>(hashes) / seconds) : 0;
	const uint64_t running_ms = static_cast<uint64_t>((steady_ns() - m_startTime) / 1000000);
	m_node->set_local_api("miner", api_text(hashrate, m_totalHashes.load(), running_ms, m_sharesFound.load(), m_sharesFailed.load(),
		share_percent, m_threads, timestamp));
}

std::string Miner::api_text(uint64_t current_hashrate, uint64_t total_hashes, uint64_t time_running_ms, uint32_t shares_found,
	uint32_t shares_failed, double block_reward_share_percent, uint32_t threads, int64_t timestamp)
{
	char buf[512];
	// Milliseconds are split into seconds and three padded digits: 12045 is printed as 12.045.
	const int n = snprintf(buf, sizeof(buf),
		"{\"current_hashrate\":%" PRIu64 ",\"total_hashes\":%" PRIu64 ",\"time_running\":%" PRIu64 ".%03u,\"shares_found\":%u,"
		"\"shares_failed\":%u,\"block_reward_share_percent\":%.3f,\"threads\":%u,\"timestamp\":%" PRId64 "}",
		current_hashrate, total_hashes, time_running_ms / 1000, static_cast<unsigned>(time_running_ms % 1000), shares_found,
		shares_failed, block_reward_share_percent, threads, timestamp);
	// snprintf returns the length it wanted, which can exceed the buffer, so it is cut to what was
	// stored; an error gives an empty string.
	return std::string(buf, (n > 0) ? std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1) : 0);
}

std::string Miner::status_text(uint32_t threads, uint64_t hashrate, uint32_t shares_found, uint32_t shares_failed)
{
	char buf[512];
	log::Stream s(buf);
	s << "status" <<
		"\nThreads       = " << threads <<
		"\nHashrate      = " << log::Hashrate{ hashrate } <<
		"\nShares found  = " << shares_found;
	if (shares_failed) {
		s << log::Yellow << "\nShares failed = " << shares_failed << log::NoColor;
	}
	return std::string(buf, static_cast<size_t>(s.m_pos));
}

void Miner::print_status()
{
	// Only nonces of the current job are counted, which is why the time is taken from its
	// publication and not from the start of the miner.
	const uint32_t hashes = 0xFFFFFFFFU - static_cast<uint32_t>(nonce_counter());
	const double seconds = static_cast<double>(steady_ns() - m_jobTime.load()) * 1e-9;
	const uint64_t hashrate = (seconds > 0.0) ? static_cast<uint64_t>(hashes / seconds) : 0;
	const std::string text = status_text(m_threads, hashrate, m_sharesFound.load(), m_sharesFailed.load());
	LOGINFO(0, log::Text{ text.data(), text.size() });
}

void Miner::JobReader::prepare(WorkerJob& out)
{
	// While the generation stands still, the lock is not touched. m_generation starts at all ones,
	// so the first call fetches the job.
	const uint64_t g = m_miner.m_jobGeneration.load(std::memory_order_acquire);
	if (g != m_generation) {
		std::lock_guard<std::mutex> lock(m_miner.m_jobLock);
		m_current = m_miner.m_job;
		// Relaxed order is enough because the writer raises the counter under this same mutex.
		m_generation = m_miner.m_jobGeneration.load(std::memory_order_relaxed);
	}
	// Skips the shared reference count, which all workers would otherwise contend for at every
	// nonce.
	if (out.job != m_current) {
		out.job = m_current;
	}
	const Job& job = *out.job;
	memcpy(out.blob, job.blob, job.blob_size);
	// The atomic decrement gives each caller a different nonce. Nothing else is ordered by it, so
	// relaxed is enough.
	const uint32_t nonce = job.nonce.fetch_sub(1, std::memory_order_relaxed);
	out.nonce_value = (static_cast<uint64_t>(job.extra_nonce) << 32) | nonce;
	// Overwrites the nonce field in the worker's copy; the shared blob stays as published.
	memcpy(out.blob + job.nonce_offset, &nonce, sizeof(nonce));
}

bool Miner::set_idle_priority()
{
	sched_param param{};
	// SCHED_IDLE accepts only a static priority of 0.
	param.sched_priority = 0;
	if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) {
		return true;
	}
	// Without SCHED_IDLE the lowest nice value of this thread alone (Linux nice is per thread).
	return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19) == 0;
}

void Miner::run(void* arg)
{
	WorkerData* data = static_cast<WorkerData*>(arg);
	data->miner->run(data);
}

void Miner::run(WorkerData* data)
{
	const uint32_t i = data->index;
	const uint32_t n = data->count;

	LOGINFO(1, "worker thread " << i << '/' << n << " started");
	{
		char name[32];
		snprintf(name, sizeof(name), "Miner %u/%u", i, n);
		set_thread_name(name);
	}
	set_idle_priority();

	RandomX_Hasher_Base* hasher = m_node->hasher();
	randomx_cache* cache = hasher ? hasher->cache() : nullptr;
	randomx_dataset* dataset = hasher ? hasher->dataset() : nullptr;
	if (!cache && !dataset) {
		LOGERR(1, "worker thread " << i << '/' << n << ": RandomX cache and dataset are not ready");
		LOGINFO(1, "worker thread " << i << '/' << n << " stopped");
		return;
	}

	bool full_mode = (dataset != nullptr);
	randomx_vm* vm = create_vm(i, n, cache, dataset);
	if (!vm) {
		LOGINFO(1, "worker thread " << i << '/' << n << " stopped");
		return;
	}

	// RandomX is used as a pipeline: each call finishes one input and starts the next. Two slots
	// are needed because an input's job and nonce must survive until its result comes out, one
	// call later.
	WorkerJob copies[2];
	JobReader reader(*this);

	uint32_t seed_counter = 0;
	bool first = true;
	uint32_t h = 0;
	std::vector<AuxBlockSolution> aux_solutions;

	while (!m_stop.load(std::memory_order_relaxed)) {
		if (hasher->seed_counter() != seed_counter) {
			LOGINFO(5, "worker thread " << i << '/' << n << " paused (waiting for RandomX cache/dataset update)");
			// Read before the wait: a change that begins after it moves the counter again and is seen below.
			const uint32_t counter = hasher->seed_counter();
			hasher->sync_wait();
			randomx_cache* c = hasher->cache();
			randomx_dataset* d = hasher->dataset();
			if (hasher->seed_counter() != counter) {
				// Another change began meanwhile: what was read may be half of it (no dataset during its rebuild).
				continue;
			}
			if (!c && !d) {
				// Memory not ready (a rebuild cut short): try again later rather than hash with none.
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
				continue;
			}
			// The dataset appears only at the end of a seed change, also of the first one (a worker started during
			// the build begins on the cache), so the mode is chosen again here: full as soon as there is a dataset,
			// light only when none is left.
			const bool full = (d != nullptr);
			bool repoint = true;
			if (full != full_mode) {
				randomx_vm* other = create_vm(i, n, c, d);
				// The old VM is destroyed only once its replacement exists, so a refusal leaves
				// the worker something to go on with.
				if (other) {
					randomx_destroy_vm(vm);
					vm = other;
					full_mode = full;
					// The new VM was created over the current memory and needs no second binding.
					repoint = false;
				}
			}
			if (full_mode ? !d : !c) {
				// RandomX refused the VM of the other mode, and this one's memory is gone.
				break;
			}
			// Stored only after the memory proved usable: the earlier exits to the loop head leave
			// the old value, so the next pass tries again.
			seed_counter = counter;
			// RandomX needs the VM bound again after its memory is rebuilt for a new key, even if
			// the pointer is the same.
			if (repoint) {
				if (full_mode) {
					randomx_vm_set_dataset(vm, d);
				}
				else {
					randomx_vm_set_cache(vm, c);
				}
			}
			// The input in flight was started under the old key: start over.
			first = true;
			LOGINFO(5, "worker thread " << i << '/' << n << " resumed");
		}

		if (first) {
			reader.prepare(copies[h]);
			randomx_calculate_hash_first(vm, copies[h].blob, copies[h].job->blob_size);
		}

		WorkerJob& cur = copies[h];
		WorkerJob& next = copies[h ^ 1];
		reader.prepare(next);

		hash result;
		try {
			// The input passed is next, but the result belongs to cur, whose calculation began in
			// the previous call.
			randomx_calculate_hash_next(vm, next.blob, next.job->blob_size, result.h);
		}
		catch (const std::exception& e) {
			const std::string input = to_hex(cur.blob, cur.job->blob_size);
			LOGERR(0, "Failed to calculate RandomX hash: exception \"" << e.what() << "\". Is your CPU/RAM unstable?\n"
				"Failed RandomX hash input: " << input);
			// The largest possible hash value, so that a half-written result is not mistaken for a
			// solution; the worker then carries on.
			memset(result.h, 0xFF, HASH_SIZE);
		}

		const Job& job = *cur.job;
		const uint32_t nonce = static_cast<uint32_t>(cur.nonce_value);
		const uint32_t extra_nonce = static_cast<uint32_t>(cur.nonce_value >> 32);

		// The three checks are independent: one result may be a mainchain block, an aux block and
		// a share at once.
		if (job.difficulty.check_pow(result)) {
			LOGINFO(0, log::Green << "worker thread " << i << '/' << n << " found a mainchain block at height " << job.height <<
				", submitting it" << log::NoColor);
			m_node->submit_block_async(job.template_id, nonce, extra_nonce, BlockSource::built_in_miner());
		}

		// This gate comes before the chains' own difficulties, so aux_difficulty must not exceed
		// the lowest of them, or solutions for that chain would be passed over.
		if (job.aux_difficulty.check_pow(result)) {
			aux_solutions.clear();
			for (const AuxChainData& aux : job.aux_chains) {
				if (aux.difficulty.check_pow(result)) {
					LOGINFO(0, log::Green << "AUX BLOCK FOUND: chain_id " << aux.chain_id << ", diff " << aux.difficulty <<
						", worker thread " << i << '/' << n << log::NoColor);
					aux_solutions.push_back(AuxBlockSolution{ aux.chain_id, job.template_id, nonce, extra_nonce });
				}
			}
			if (!aux_solutions.empty()) {
				m_node->submit_aux_block_async(aux_solutions);
			}
		}

		if (job.sidechain_difficulty.check_pow(result)) {
			LOGINFO(0, log::Green << "SHARE FOUND: mainchain height " << job.height << ", sidechain height " << job.sidechain_height <<
				", diff " << job.sidechain_difficulty << ", worker thread " << i << '/' << n << log::NoColor);
			// Counted before the node answers and taken back on refusal.
			m_sharesFound.fetch_add(1);
			if (!m_node->submit_sidechain_block(job.template_id, nonce, extra_nonce)) {
				uint32_t found = m_sharesFound.load();
				// The node may zero the counter in between. A plain subtraction would then wrap to
				// 4294967295, so the loop decrements only a value above zero.
				while ((found > 0) && !m_sharesFound.compare_exchange_weak(found, found - 1)) {}
				m_sharesFailed.fetch_add(1);
			}
		}

		std::this_thread::yield();
		first = false;
		// The input just started becomes cur in the next pass, and the finished slot is free to be
		// refilled.
		h ^= 1;
	}

	randomx_destroy_vm(vm);
	LOGINFO(1, "worker thread " << i << '/' << n << " stopped");
}

} // namespace quorix

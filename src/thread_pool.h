// Process-wide pool of worker threads for computations split over all cores while the caller waits.
#pragma once

#include "util.h"

#include <atomic>
#include <memory>
#include <thread>

namespace quorix {

class ThreadPool : public nocopy_nomove
{
public:
	ThreadPool();
	~ThreadPool();

	// Makes n distinct workers, each idle or newly created, run the job once each, all at the same time.
	// Returns without waiting.
	void run(const std::shared_ptr<Callback<void>::Base>& job, uint32_t n);

	size_t num_workers();
	// Workers that are asleep with nothing pending (diagnostics and tests).
	size_t num_idle_workers();

private:
	struct Worker;
	static void worker_thread(void* arg);

	uv_rwlock_t m_lock;
	std::vector<Worker*> m_workers;
};

// Set by the program entry while the pool exists; parallel_run falls back to a private pool otherwise.
extern ThreadPool* g_threadPool;

ThreadPool& thread_pool();
uint32_t hardware_thread_count();

// Number of parts a call is split into on a machine with this many hardware threads.
constexpr uint32_t parallel_run_parts(uint32_t hardware_threads)
{
	return (hardware_threads > 16) ? 16 : ((hardware_threads < 2) ? 1 : hardware_threads);
}

namespace detail {

template<typename F>
struct ParallelWork
{
	template<typename G>
	ParallelWork(G&& f, int32_t parts) : m_func(std::forward<G>(f)), m_nextIndex(0), m_finished(0), m_parts(parts) {}

	void run_part()
	{
		const int32_t index = m_nextIndex.fetch_add(1);
		if constexpr (std::is_invocable_v<F&, uint32_t, uint32_t>) {
			m_func(static_cast<uint32_t>(index), static_cast<uint32_t>(m_parts));
		}
		else {
			(void)index;
			m_func();
		}
	}

	F m_func;
	std::atomic<int32_t> m_nextIndex;
	std::atomic<int32_t> m_finished;
	int32_t m_parts;
};

} // namespace detail

// Runs the work function once per part, each part on its own thread at the same time (parts may wait for
// each other), one of them on the calling thread. The function takes (part index, number of parts), or
// nothing and pulls its items from a counter it shares with its copies.
template<typename F>
void parallel_run_on(ThreadPool& pool, uint32_t hardware_threads, F&& func, bool wait = true)
{
	using Func = std::decay_t<F>;
	const uint32_t parts = parallel_run_parts(hardware_threads);
	if (parts < 2) {
		if constexpr (std::is_invocable_v<Func&, uint32_t, uint32_t>) {
			func(0u, 1u);
		}
		else {
			func();
		}
		return;
	}

	const int32_t extra = static_cast<int32_t>(parts - 1);
	auto work = std::make_shared<detail::ParallelWork<Func>>(std::forward<F>(func), static_cast<int32_t>(parts));

	std::shared_ptr<Callback<void>::Base> job(Callback<void>::create([work, wait]() {
		work->run_part();
		if (wait) {
			work->m_finished.fetch_add(1);
		}
	}));
	pool.run(job, static_cast<uint32_t>(extra));
	job.reset();

	work->run_part();

	if (wait) {
		while (work->m_finished.load() < extra) {
			std::this_thread::yield();
		}
	}
}

template<typename F>
void parallel_run(F&& func, bool wait = true)
{
	parallel_run_on(thread_pool(), hardware_thread_count(), std::forward<F>(func), wait);
}

} // namespace quorix

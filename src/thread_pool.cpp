#include "thread_pool.h"
#include "log.h"

#include <uv.h>

#include <sched.h>

namespace quorix {

static constexpr char log_category_prefix[] = "ThreadPool ";

ThreadPool* g_threadPool = nullptr;

namespace {
// Numbers worker names in the order the threads start, across every pool of the process.
std::atomic<uint32_t> g_workerCounter{ 0 };
} // namespace

struct ThreadPool::Worker
{
	bool m_stop = false;
	uv_thread_t m_thread;
	// Held by the worker except while it sleeps, so a busy worker cannot be locked by others.
	uv_mutex_t m_mutex;
	uv_cond_t m_cond;
	std::shared_ptr<Callback<void>::Base> m_job;
};

ThreadPool::ThreadPool()
{
	uv_rwlock_init_checked(&m_lock);
}

ThreadPool::~ThreadPool()
{
	for (Worker* w : m_workers) {
		uv_mutex_lock(&w->m_mutex);
		w->m_stop = true;
		uv_cond_signal(&w->m_cond);
		uv_mutex_unlock(&w->m_mutex);

		uv_thread_join(&w->m_thread);

		uv_cond_destroy(&w->m_cond);
		uv_mutex_destroy(&w->m_mutex);
		delete w;
	}
	m_workers.clear();
	uv_rwlock_destroy(&m_lock);
}

void ThreadPool::worker_thread(void* arg)
{
	Worker* w = static_cast<Worker*>(arg);

	uv_mutex_lock(&w->m_mutex);

	char name[32];
	log::Stream s(name);
	s << "ThreadPool " << g_workerCounter.fetch_add(1);
	name[s.m_pos] = '\0';
	set_thread_name(name);

	for (;;) {
		std::shared_ptr<Callback<void>::Base> job = std::move(w->m_job);
		w->m_job.reset();
		if (job) {
			(*job)();
			job.reset();
		}
		if (w->m_stop) {
			break;
		}
		uv_cond_wait(&w->m_cond, &w->m_mutex);
	}

	uv_mutex_unlock(&w->m_mutex);
}

void ThreadPool::run(const std::shared_ptr<Callback<void>::Base>& job, uint32_t n)
{
	uint32_t served = 0;
	if (n == 0) {
		return;
	}

	{
		ReadLock lock(m_lock);
		for (Worker* w : m_workers) {
			if (uv_mutex_trylock(&w->m_mutex) != 0) {
				continue;
			}
			if (w->m_job) {
				uv_mutex_unlock(&w->m_mutex);
				continue;
			}
			w->m_job = job;
			uv_cond_signal(&w->m_cond);
			uv_mutex_unlock(&w->m_mutex);
			if (++served >= n) {
				return;
			}
		}
	}

	WriteLock lock(m_lock);
	m_workers.reserve(m_workers.size() + (n - served));
	for (; served < n; ++served) {
		Worker* w = new Worker();
		w->m_job = job;
		uv_mutex_init_checked(&w->m_mutex);
		uv_cond_init_checked(&w->m_cond);

		const int err = uv_thread_create(&w->m_thread, worker_thread, w);
		if (err) {
			LOGERR(1, "failed to create a thread, error " << uv_strerror(err));
			panic();
		}
		m_workers.push_back(w);
	}
}

size_t ThreadPool::num_workers()
{
	ReadLock lock(m_lock);
	return m_workers.size();
}

size_t ThreadPool::num_idle_workers()
{
	ReadLock lock(m_lock);
	size_t n = 0;
	for (Worker* w : m_workers) {
		if (uv_mutex_trylock(&w->m_mutex) == 0) {
			if (!w->m_job) ++n;
			uv_mutex_unlock(&w->m_mutex);
		}
	}
	return n;
}

ThreadPool& thread_pool()
{
	if (ThreadPool* p = g_threadPool) {
		return *p;
	}
	// Used only when the program entry has not created the pool (tools, tests).
	static ThreadPool fallback;
	return fallback;
}

uint32_t hardware_thread_count()
{
	// The CPUs this process may run on (taskset, container cpusets), not all the machine has: parts beyond them
	// only crowd the threads that share those CPUs, such as the Stratum loop while job blobs are built.
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if ((sched_getaffinity(0, sizeof(allowed), &allowed) == 0) && (CPU_COUNT(&allowed) > 0)) {
		return static_cast<uint32_t>(CPU_COUNT(&allowed));
	}
	const unsigned int n = std::thread::hardware_concurrency();
	return n ? n : 1;
}

} // namespace quorix

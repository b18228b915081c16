/*
 * Keeps the pending transactions in a hash map behind one read-write lock. Each change holds the
 * write lock throughout, so a reader sees the pool before or after a backlog swap, not half
 * replaced.
 */
#include "mempool.h"

#include "log.h"

#include <uv.h>

namespace quorix {

static constexpr char log_category_prefix[] = "Mempool ";

Mempool::Mempool()
{
	uv_rwlock_init_checked(&m_lock);
}

Mempool::~Mempool()
{
	uv_rwlock_destroy(&m_lock);
}

void Mempool::add(const TxMempoolData& tx)
{
	bool added;
	{
		// The lock ends with this block, so the warning below is logged without holding up
		// readers.
		WriteLock lock(m_lock);
		added = m_transactions.emplace(tx.id, tx).second;
	}
	if (!added) {
		LOGWARN(1, "duplicate transaction with id = " << tx.id << ", skipped");
	}
}

void Mempool::swap_backlog(std::vector<TxMempoolData>& backlog)
{
	WriteLock lock(m_lock);

	// Receive times are copied out first, because clear() destroys the old entries.
	for (TxMempoolData& tx : backlog) {
		auto it = m_transactions.find(tx.id);
		if (it != m_transactions.end()) {
			tx.time_received = it->second.time_received;
		}
	}

	m_transactions.clear();
	m_transactions.reserve(backlog.size());
	for (const TxMempoolData& tx : backlog) {
		m_transactions.emplace(tx.id, tx);
	}
}

void Mempool::remove(const std::vector<hash>& ids)
{
	WriteLock lock(m_lock);
	for (const hash& id : ids) {
		m_transactions.erase(id);
	}
}

size_t Mempool::size() const
{
	ReadLock lock(m_lock);
	return m_transactions.size();
}

} // namespace quorix

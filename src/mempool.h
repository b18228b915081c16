// The node's pool of pending Monero transactions, as the daemon reports them: one entry per transaction id.
#pragma once

#include "quorix.h"  // TxMempoolData
#include "util.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace quorix {

class Mempool : public nocopy_nomove
{
public:
	Mempool();
	~Mempool();

	// Inserts tx unless its id is present; a present id keeps the stored entry (warning logged).
	void add(const TxMempoolData& tx);

	// Makes the pool equal to the daemon's backlog. A transaction already held keeps its receive time (written back
	// into the backlog's entry); a new one keeps the backlog's own, 0 from the daemon: it has already spread through
	// the network, so a template may take it at once. A repeated id keeps the first.
	void swap_backlog(std::vector<TxMempoolData>& backlog);

	// Removes every listed id; ids not held are ignored.
	void remove(const std::vector<hash>& ids);

	size_t size() const;

	// Calls f(const TxMempoolData&) for every entry under the read lock; f must not call back into the pool.
	template<typename F>
	void for_each(F&& f) const
	{
		ReadLock lock(m_lock);
		for (const auto& it : m_transactions) {
			f(it.second);
		}
	}

private:
	mutable uv_rwlock_t m_lock;
	std::unordered_map<hash, TxMempoolData> m_transactions;
};

} // namespace quorix

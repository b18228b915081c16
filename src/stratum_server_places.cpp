#include "stratum_server_places.h"

#include <algorithm>

namespace quorix {

uint32_t StratumPlaces::held(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? static_cast<uint32_t>(it->second.size()) : 0;
}

uint32_t StratumPlaces::unworked(const raw_ip& key, uint32_t held, const WorkedAtFn& worked_at) const
{
	return held - std::min(held, worked_at(key));
}

StratumPlaces::Verdict StratumPlaces::admit(const raw_ip& key, const WorkedFn& worked, const WorkedAtFn& worked_at) const
{
	Verdict v;
	const uint32_t own = unworked(key, held(key), worked_at);
	if (own >= m_addressBound) {
		return v;
	}
	if (size() < m_places) {
		v.take = true;
		return v;
	}

	// The address holding the most places without work: an address's count of those is at most its count of places,
	// so the walk down the ranking stops at the first address that holds no more places than the best found.
	const raw_ip* from = nullptr;
	uint32_t most = 0;
	for (auto it = m_ranked.rbegin(); (it != m_ranked.rend()) && (it->first > most); ++it) {
		const uint32_t n = unworked(it->second, it->first, worked_at);
		if (n > most) {
			most = n;
			from = &it->second;
		}
	}
	// One more than the newcomer's address would hold after the move: else the two would only swap places.
	if (!from || (most <= own + 1)) {
		return v;
	}
	for (Holder* h : m_byAddress.find(*from)->second) {
		if (!h->m_isClosing && !worked(h)) {
			v.take = true;
			v.evict = h;
			return v;
		}
	}
	return v;
}

void StratumPlaces::add(const raw_ip& key, Holder* holder)
{
	if (!m_keys.emplace(holder, key).second) {
		return;
	}
	tsl::robin_set<Holder*>& holders = m_byAddress[key];
	const uint32_t n = static_cast<uint32_t>(holders.size());
	if (n > 0) {
		m_ranked.erase({ n, key });
	}
	holders.insert(holder);
	m_ranked.insert({ n + 1, key });
}

void StratumPlaces::remove(Holder* holder)
{
	auto k = m_keys.find(holder);
	if (k == m_keys.end()) {
		return;
	}
	const raw_ip key = k->second;
	m_keys.erase(k);

	auto it = m_byAddress.find(key);
	const uint32_t n = static_cast<uint32_t>(it->second.size());
	m_ranked.erase({ n, key });
	it.value().erase(holder);
	if (n > 1) {
		m_ranked.insert({ n - 1, key });
	}
	else {
		m_byAddress.erase(it);
	}
}

} // namespace quorix

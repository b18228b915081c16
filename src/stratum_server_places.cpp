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

StratumPlaces::Verdict StratumPlaces::admit(const raw_ip& key, const WorkedFn& worked, const WorkedAtFn& worked_at, uint64_t now)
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
	if (from && (most > own + 1)) {
		for (Holder* h : m_byAddress.find(*from)->second) {
			if (!h->m_isClosing && !worked(h)) {
				v.take = true;
				v.evict = h;
				return v;
			}
		}
	}

	// Every address holds about as many: the oldest place without work, past its grace, from an address that holds
	// more than the newcomer's would after the move. Holders found with work leave the walk for good, so a farm's
	// rigs are stepped over once, not at every newcomer.
	for (auto it = m_byAge.begin(); it != m_byAge.end();) {
		Holder* h = *it;
		Place& p = m_keys.find(h).value();
		if (worked(h)) {
			p.aging = false;
			it = m_byAge.erase(it);
			continue;
		}
		if (now < p.since + GRACE_SECONDS) {
			break;
		}
		if (!h->m_isClosing && (unworked(p.key, held(p.key), worked_at) > own)) {
			v.take = true;
			v.evict = h;
			return v;
		}
		++it;
	}
	return v;
}

void StratumPlaces::add(const raw_ip& key, Holder* holder, uint64_t now)
{
	if (m_keys.find(holder) != m_keys.end()) {
		return;
	}
	m_keys.emplace(holder, Place{ key, now, m_byAge.insert(m_byAge.end(), holder), true });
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
	const raw_ip key = k->second.key;
	if (k->second.aging) {
		m_byAge.erase(k->second.age);
	}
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

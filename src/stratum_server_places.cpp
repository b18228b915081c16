#include "stratum_server_places.h"

namespace quorix {

uint32_t StratumPlaces::held(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? static_cast<uint32_t>(it->second.holders.size()) : 0;
}

uint32_t StratumPlaces::unworked(const raw_ip& key) const
{
	auto it = m_byAddress.find(key);
	return (it != m_byAddress.end()) ? it->second.unworked() : 0;
}

StratumPlaces::Verdict StratumPlaces::admit(const raw_ip& key, uint64_t now, bool address_worked)
{
	Verdict v;
	const uint32_t own = unworked(key);
	if (own >= m_addressBound) {
		return v;
	}
	if (size() < m_places) {
		v.take = true;
		return v;
	}

	// One more than the newcomer's address would hold after the move: else the two would only swap places.
	if (!m_ranked.empty() && (m_ranked.rbegin()->first > own + 1)) {
		for (Holder* h : m_byAddress.find(m_ranked.rbegin()->second)->second.holders) {
			if (!h->m_isClosing && !m_keys.find(h)->second.worked) {
				v.take = true;
				v.evict = h;
				return v;
			}
		}
	}

	// A rig with work behind its address outranks every connection without work; the newcomer's address then holds
	// one place without work, so it takes no second one this way.
	if (own == 0) {
		for (Holder* h : m_byAge) {
			if (!address_worked && (now < m_keys.find(h)->second.since + GRACE_SECONDS)) {
				break;
			}
			if (!h->m_isClosing) {
				v.take = true;
				v.evict = h;
				return v;
			}
		}
	}
	return v;
}

void StratumPlaces::rerank(const raw_ip& key, uint32_t before, uint32_t after)
{
	if (before > 0) {
		m_ranked.erase({ before, key });
	}
	if (after > 0) {
		m_ranked.insert({ after, key });
	}
}

void StratumPlaces::add(const raw_ip& key, Holder* holder, uint64_t now)
{
	if (m_keys.find(holder) != m_keys.end()) {
		return;
	}
	m_keys.emplace(holder, Place{ key, now, false, m_byAge.insert(m_byAge.end(), holder) });
	Address& a = m_byAddress[key];
	const uint32_t before = a.unworked();
	a.holders.insert(holder);
	rerank(key, before, a.unworked());
}

void StratumPlaces::set_worked(Holder* holder, bool worked)
{
	auto k = m_keys.find(holder);
	if ((k == m_keys.end()) || (k->second.worked == worked)) {
		return;
	}
	Place& p = k.value();
	Address& a = m_byAddress.find(p.key).value();
	const uint32_t before = a.unworked();
	p.worked = worked;
	if (worked) {
		++a.worked;
		m_byAge.erase(p.age);
	}
	else {
		// Lost to a made-up share: the first to give way.
		--a.worked;
		p.since = 0;
		p.age = m_byAge.insert(m_byAge.begin(), holder);
	}
	rerank(p.key, before, a.unworked());
}

void StratumPlaces::remove(Holder* holder)
{
	auto k = m_keys.find(holder);
	if (k == m_keys.end()) {
		return;
	}
	const Place p = k->second;
	m_keys.erase(k);
	if (!p.worked) {
		m_byAge.erase(p.age);
	}

	auto it = m_byAddress.find(p.key);
	Address& a = it.value();
	const uint32_t before = a.unworked();
	a.holders.erase(holder);
	if (p.worked) {
		--a.worked;
	}
	rerank(p.key, before, a.unworked());
	if (a.holders.empty()) {
		m_byAddress.erase(it);
	}
}

} // namespace quorix

// What a peer earns by the shares it brings (P2PEarning).
#include "p2p_server_earning.h"
#include "pool_block.h"

#include <algorithm>

namespace quorix {

P2PEarning::Credit P2PEarning::judge(const PoolBlock* held, const PoolBlock* tip, bool fresh)
{
	if (!held || !tip || !held->m_verified || held->m_invalid) {
		return Credit::None;
	}
	if (fresh && (held->m_sidechainHeight >= tip->m_sidechainHeight)) {
		return Credit::Fresh;
	}
	return (held->m_sidechainHeight + CHAIN_DEPTH >= tip->m_sidechainHeight) ? Credit::Chain : Credit::None;
}

void P2PEarning::expire(uint64_t now)
{
	m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(), [now](const Pending& p) { return now >= p.at + PENDING_SECONDS; }),
		m_pending.end());
}

void P2PEarning::note_pending(const hash& id, uint64_t token, uint64_t now)
{
	for (const Pending& p : m_pending) {
		if ((p.id == id) && (p.token == token)) {
			return;
		}
	}
	if (m_pending.size() >= PENDING_MAX) {
		expire(now);
	}
	if (m_pending.size() >= PENDING_MAX) {
		// The oldest goes: a flood of copies of shares that never finish their check only pushes out its own.
		m_pending.erase(std::min_element(m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) { return a.at < b.at; }));
	}
	m_pending.push_back(Pending{ id, token, now });
}

void P2PEarning::take_pending(const hash& id, uint64_t now, std::vector<uint64_t>& tokens)
{
	tokens.clear();
	for (auto it = m_pending.begin(); it != m_pending.end();) {
		if (it->id == id) {
			if (now < it->at + PENDING_SECONDS) {
				tokens.push_back(it->token);
			}
			it = m_pending.erase(it);
		}
		else {
			++it;
		}
	}
}

} // namespace quorix

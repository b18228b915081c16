// What a peer earns by the shares it brings (P2PEarning), and what the node gave each peer (P2PGifts).
#include "p2p_server_earning.h"
#include "p2p_server.h"
#include "platform.h"
#include "pool_block.h"

#include <uv.h>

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

void P2PGifts::note(uint64_t key, uint64_t now_us)
{
	if (given_at(key)) {
		return;
	}
	// 0 marks a free place.
	m_gifts[m_next] = Gift{ key, std::max<uint64_t>(now_us, 1) };
	m_next = (m_next + 1) % SIZE;
}

uint64_t P2PGifts::given_at(uint64_t key) const
{
	for (const Gift& g : m_gifts) {
		if ((g.key == key) && g.at) {
			return g.at;
		}
	}
	return 0;
}

uint64_t P2PGifts::last_at() const
{
	uint64_t t = 0;
	for (const Gift& g : m_gifts) {
		t = std::max(t, g.at);
	}
	return t;
}

void P2PGiftMemory::keep(const raw_ip& host, const P2PGifts& gifts, uint64_t now_us)
{
	const uint64_t last = gifts.last_at();
	if (!last || (now_us >= last + KEEP_US)) {
		return;
	}
	// Linear: at most MAX entries, once per connection that ends or begins.
	m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(), [now_us](const Kept& k) { return now_us >= k.last + KEEP_US; }), m_kept.end());
	for (Kept& k : m_kept) {
		if (k.host == host) {
			k.gifts = gifts;
			k.last = last;
			return;
		}
	}
	if (m_kept.size() < MAX) {
		m_kept.push_back(Kept{ host, gifts, last });
		return;
	}
	auto oldest = std::min_element(m_kept.begin(), m_kept.end(), [](const Kept& a, const Kept& b) { return a.last < b.last; });
	if (oldest->last < last) {
		*oldest = Kept{ host, gifts, last };
	}
}

void P2PGiftMemory::take(const raw_ip& host, P2PGifts& gifts, uint64_t now_us)
{
	for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
		if (it->host == host) {
			if (now_us < it->last + KEEP_US) {
				gifts = it->gifts;
			}
			*it = m_kept.back();
			m_kept.pop_back();
			return;
		}
	}
}

void P2PGifts::clear()
{
	m_gifts.fill(Gift{});
	m_next = 0;
}

void P2PServer::P2PClient::note_gift(const hash& id, uint64_t now_us)
{
	m_gifts.note(block_request_key(id), now_us);
}

uint64_t P2PServer::P2PClient::crossing_window_us() const
{
	if (m_crossingWindowUsForTests >= 0) {
		return static_cast<uint64_t>(m_crossingWindowUsForTests);
	}
	uv_os_fd_t fd = -1;
	if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&m_socket), &fd) != 0) {
		return 0;
	}
	return P2PEarning::crossing_window(platform::tcp_min_round_trip_us(fd));
}

bool P2PServer::P2PClient::copy_may_earn(const hash& id, uint64_t read_at) const
{
	const P2PServer* owner = server();
	// A connection whose peer has not said where it listens is given nothing (no broadcast reaches it): what it
	// copies onto it, the node gave the peer's other links. It earns nothing until it has said so; it is closed soon.
	if (!owner || (m_remoteListenPort < 0)) {
		return false;
	}
	// The kernel is asked only when the copy came after a gift.
	const uint64_t given_at = m_gifts.given_at(block_request_key(id));
	if (given_at && (read_at >= given_at) && P2PEarning::is_echo(given_at, read_at, crossing_window_us())) {
		return false;
	}
	return !owner->m_ownShareWatch.is_own(id);
}

} // namespace quorix

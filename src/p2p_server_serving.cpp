// What a peer's requests can make the node send: the budgets of every source and of the server, sized from the chain.
#include "p2p_server_serving.h"
#include "net_address.h"
#include "p2p_server_eviction.h"
#include "pool_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace quorix {

namespace {

constexpr uint64_t REFILL_US = P2PServing::REFILL_SECONDS * 1000000ULL;
constexpr uint64_t EARNED_US = P2PServing::EARNED_SECONDS * 1000000ULL;
constexpr double TAKEN_HALF_LIFE_US = P2PServing::TAKEN_HALF_LIFE_SECONDS * 1e6;
// The one group of every connection source, bit 62: never set by P2PEviction::network_group (bit 63 and 16 bits
// for IPv4, 32 bits for IPv6).
constexpr uint64_t HIDDEN_GROUP = static_cast<uint64_t>(1) << 62;

int64_t room(uint64_t size, uint64_t spent)
{
	return static_cast<int64_t>(size) - static_cast<int64_t>(spent);
}

} // namespace

P2PServing::Source P2PServing::address_source(const raw_ip& addr)
{
	Source s;
	s.address = host_key(addr);
	return s;
}

P2PServing::Source P2PServing::connection_source(uint64_t connection)
{
	Source s;
	s.connection = connection;
	return s;
}

uint64_t P2PServing::group_of(const Source& source)
{
	// Hidden peers are one network to the node, which cannot tell them apart: a group each would let a crowd that
	// reconnects over the hidden service outweigh every clear-net network by its number.
	return source.connection ? HIDDEN_GROUP : P2PEviction::network_group(source.address);
}

size_t P2PServing::SourceHasher::operator()(const Source& s) const noexcept
{
	uint8_t buf[sizeof(s.address.data) + sizeof(s.connection)];
	memcpy(buf, s.address.data, sizeof(s.address.data));
	memcpy(buf + sizeof(s.address.data), &s.connection, sizeof(s.connection));
	return static_cast<size_t>(siphash(buf, sizeof(buf)));
}

uint64_t P2PServing::estimated_share_bytes(const PoolBlock& block)
{
	uint64_t n = SHARE_FIXED_BYTES + SHARE_OUTPUT_BYTES * block.m_outputAmounts.size();
	// Entry 0 of the transactions is the miner transaction's slot, not on the wire.
	const size_t transactions = block.m_transactions.empty() ? 0 : (block.m_transactions.size() - 1);
	n += HASH_SIZE * (transactions + block.m_uncles.size() + block.m_mergeMiningProof.size());
	for (const auto& entry : block.m_auxData) {
		n += HASH_SIZE + 2 + entry.second.size();
	}
	return n;
}

void P2PServing::Budget::refill(uint64_t size, uint64_t now_us)
{
	if (now_us <= at) {
		return;
	}
	if (spent == 0) {
		at = now_us;
		return;
	}
	// Only the time of the whole bytes given back is used up: frequent calls lose nothing of the rest.
	const unsigned __int128 back = static_cast<unsigned __int128>(size) * (now_us - at) / REFILL_US;
	if (back >= spent) {
		spent = 0;
		at = now_us;
		return;
	}
	spent -= static_cast<uint64_t>(back);
	at += static_cast<uint64_t>(back * REFILL_US / size);
}

double P2PServing::Level::decayed(uint64_t now_us)
{
	if (now_us > at) {
		bytes *= std::exp2(-static_cast<double>(now_us - at) / TAKEN_HALF_LIFE_US);
		// Less than a byte is nothing (and no subnormal arithmetic on a level long forgotten).
		if (bytes < 1.0) {
			bytes = 0;
		}
	}
	at = now_us;
	return bytes;
}

P2PServing::Verdict P2PServing::check(const Source& source, uint64_t now_us)
{
	if (peer_room(source, now_us) <= 0) {
		return Verdict::PeerSpent;
	}
	if (server_room(now_us) > 0) {
		return Verdict::Serve;
	}
	// The server's budget is there for the node's upload; a crowd of askers that spends it must not leave the peers
	// that bring the node its shares without answers, within a budget of their own.
	if (earned(source, now_us) && (earned_room(now_us) > 0)) {
		return Verdict::Serve;
	}
	return Verdict::ServerSpent;
}

void P2PServing::note_earned(const Source& source, uint64_t now_us)
{
	auto it = m_earned.find(source);
	if (it != m_earned.end()) {
		it->second = now_us;
		return;
	}
	// Not remembered, it is only served as any other source is.
	try {
		make_earned_room(now_us);
		m_earned.emplace(source, now_us);
	}
	catch (const std::bad_alloc&) {
	}
}

bool P2PServing::earned(const Source& source, uint64_t now_us) const
{
	if (m_earned.empty()) {
		return false;
	}
	auto it = m_earned.find(source);
	if (it == m_earned.end()) {
		return false;
	}
	// Within EARNED_SECONDS of the earning either way: a clock that jumps back by more ends it, as one that jumps on.
	const uint64_t at = it->second;
	return (now_us < at + EARNED_US) && (at < now_us + EARNED_US);
}

void P2PServing::make_earned_room(uint64_t now_us)
{
	if (m_earned.size() < MAX_EARNED_SOURCES) {
		return;
	}
	std::vector<std::pair<uint64_t, Source>> oldest;
	oldest.reserve(m_earned.size());
	for (auto it = m_earned.begin(); it != m_earned.end();) {
		if (now_us >= it->second + EARNED_US) {
			it = m_earned.erase(it);
			continue;
		}
		oldest.emplace_back(it->second, it->first);
		++it;
	}
	if (m_earned.size() < MAX_EARNED_SOURCES) {
		return;
	}
	const size_t n = MAX_EARNED_SOURCES / EVICT_DIVISOR;
	std::nth_element(oldest.begin(), oldest.begin() + n, oldest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	for (size_t i = 0; i < n; ++i) {
		m_earned.erase(oldest[i].second);
	}
}

void P2PServing::make_room(uint64_t now_us)
{
	if (m_sources.size() < MAX_SOURCES) {
		return;
	}
	const uint64_t size = peer_budget();
	// Those whose budgets came back first, the least taken of them first; then those owing least. A debt is what
	// bounds a source; a level only orders it among those that wait.
	std::vector<std::pair<std::pair<uint64_t, double>, Source>> owing;
	owing.reserve(m_sources.size());
	for (auto it = m_sources.begin(); it != m_sources.end();) {
		it->second.budget.refill(size, now_us);
		const double taken = it->second.taken.decayed(now_us);
		if ((it->second.budget.spent == 0) && (taken == 0)) {
			it = m_sources.erase(it);
			continue;
		}
		owing.emplace_back(std::make_pair(it->second.budget.spent, taken), it->first);
		++it;
	}
	if (m_sources.size() < MAX_SOURCES) {
		return;
	}
	// An eighth at once, so the next new sources find room without a walk each.
	const size_t n = MAX_SOURCES / EVICT_DIVISOR;
	std::nth_element(owing.begin(), owing.begin() + n, owing.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	for (size_t i = 0; i < n; ++i) {
		m_sources.erase(owing[i].second);
	}
}

void P2PServing::make_group_room(uint64_t now_us)
{
	if (m_groups.size() < MAX_GROUPS) {
		return;
	}
	std::vector<std::pair<double, uint64_t>> levels;
	levels.reserve(m_groups.size());
	for (auto it = m_groups.begin(); it != m_groups.end();) {
		const double taken = it->second.decayed(now_us);
		if (taken == 0) {
			it = m_groups.erase(it);
			continue;
		}
		levels.emplace_back(taken, it->first);
		++it;
	}
	if (m_groups.size() < MAX_GROUPS) {
		return;
	}
	const size_t n = MAX_GROUPS / EVICT_DIVISOR;
	std::nth_element(levels.begin(), levels.begin() + n, levels.end());
	for (size_t i = 0; i < n; ++i) {
		m_groups.erase(levels[i].second);
	}
}

void P2PServing::pay(const Source& source, uint64_t bytes, uint64_t now_us)
{
	const uint64_t group = group_of(source);
	auto g = m_groups.find(group);
	if (g == m_groups.end()) {
		make_group_room(now_us);
		g = m_groups.emplace(group, Level{ 0, now_us }).first;
	}
	auto it = m_sources.find(source);
	if (it == m_sources.end()) {
		try {
			make_room(now_us);
			it = m_sources.emplace(source, SourceEntry{ Budget{ 0, now_us }, Level{ 0, now_us } }).first;
		}
		catch (...) {
			// Nothing paid: a group entered for it goes again.
			if (g->second.bytes == 0) {
				m_groups.erase(g);
			}
			throw;
		}
	}
	it->second.budget.refill(peer_budget(), now_us);
	const uint64_t server_size = server_budget();
	m_server.refill(server_size, now_us);
	// The earners' budget is for what the server's cannot give: it pays only the part past the server's room, so
	// that earners catching up while there is room leave it whole for when a crowd has spent the server's. An answer
	// the server's room let through puts the earners' budget into debt no more than it has room: its overdraw is the
	// server's debt, as any source's (else earners' large answers into small refills would keep it in a debt that
	// grows for as long as they come).
	if (earned(source, now_us)) {
		const int64_t server_room = room(server_size, m_server.spent);
		uint64_t past = bytes;
		if (server_room > 0) {
			past = (bytes > static_cast<uint64_t>(server_room)) ? (bytes - static_cast<uint64_t>(server_room)) : 0;
			if (past) {
				past = std::min<uint64_t>(past, static_cast<uint64_t>(std::max<int64_t>(earned_room(now_us), 0)));
			}
		}
		if (past) {
			m_earnedBudget.refill(earned_budget(), now_us);
			m_earnedBudget.spent += past;
		}
	}
	it->second.budget.spent += bytes;
	m_server.spent += bytes;
	it->second.taken.decayed(now_us);
	it->second.taken.bytes += static_cast<double>(bytes);
	g->second.decayed(now_us);
	g->second.bytes += static_cast<double>(bytes);
	m_bytesPaid += bytes;
}

namespace {

// Until a byte of room is back, for a budget of this size with this room left.
uint64_t room_in(uint64_t size, int64_t left)
{
	if (left > 0) {
		return 0;
	}
	const unsigned __int128 us = (static_cast<unsigned __int128>(1 - left) * REFILL_US + size - 1) / size;
	return (us > UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(us);
}

} // namespace

uint64_t P2PServing::server_room_in(uint64_t now_us)
{
	return room_in(server_budget(), server_room(now_us));
}

uint64_t P2PServing::earned_room_in(uint64_t now_us)
{
	return room_in(earned_budget(), earned_room(now_us));
}

int64_t P2PServing::peer_room(const Source& source, uint64_t now_us)
{
	return room(peer_budget(), peer_spent(source, now_us));
}

int64_t P2PServing::server_room(uint64_t now_us)
{
	const uint64_t size = server_budget();
	m_server.refill(size, now_us);
	return room(size, m_server.spent);
}

int64_t P2PServing::earned_room(uint64_t now_us)
{
	const uint64_t size = earned_budget();
	m_earnedBudget.refill(size, now_us);
	return room(size, m_earnedBudget.spent);
}

uint64_t P2PServing::peer_spent(const Source& source, uint64_t now_us)
{
	auto it = m_sources.find(source);
	if (it == m_sources.end()) {
		return 0;
	}
	it->second.budget.refill(peer_budget(), now_us);
	return it->second.budget.spent;
}

double P2PServing::taken(const Source& source, uint64_t now_us)
{
	auto it = m_sources.find(source);
	return (it != m_sources.end()) ? it->second.taken.decayed(now_us) : 0;
}

double P2PServing::group_taken(uint64_t group, uint64_t now_us)
{
	auto it = m_groups.find(group);
	return (it != m_groups.end()) ? it->second.decayed(now_us) : 0;
}

bool P2PServing::RequestQueue::push(uint8_t id, const uint8_t* payload, size_t size)
{
	if (full() || (size > MAX_REQUEST_PAYLOAD)) {
		return false;
	}
	Request& r = m_requests[(m_head + m_size) % MAX_QUEUED_REQUESTS];
	r.id = id;
	if (size) {
		memcpy(r.payload, payload, size);
	}
	++m_size;
	return true;
}

void P2PServing::RequestQueue::pop()
{
	if (m_size) {
		m_head = (m_head + 1) % MAX_QUEUED_REQUESTS;
		--m_size;
	}
}

void P2PServing::RequestQueue::clear()
{
	m_head = 0;
	m_size = 0;
}

} // namespace quorix

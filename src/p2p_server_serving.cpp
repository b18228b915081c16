// What a peer's requests can make the node send: the budgets of every source and of the server, sized from the chain.
#include "p2p_server_serving.h"
#include "net_address.h"
#include "pool_block.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace quorix {

namespace {

constexpr uint64_t REFILL_US = P2PServing::REFILL_SECONDS * 1000000ULL;
constexpr uint64_t EARNED_US = P2PServing::EARNED_SECONDS * 1000000ULL;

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
	std::vector<std::pair<uint64_t, Source>> owing;
	owing.reserve(m_sources.size());
	for (auto it = m_sources.begin(); it != m_sources.end();) {
		it->second.refill(size, now_us);
		if (it->second.spent == 0) {
			it = m_sources.erase(it);
			continue;
		}
		owing.emplace_back(it->second.spent, it->first);
		++it;
	}
	if (m_sources.size() < MAX_SOURCES) {
		return;
	}
	// Every source still owes: those owing least go, an eighth at once, so the next new sources find room without
	// a walk each.
	const size_t n = MAX_SOURCES / EVICT_DIVISOR;
	std::nth_element(owing.begin(), owing.begin() + n, owing.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	for (size_t i = 0; i < n; ++i) {
		m_sources.erase(owing[i].second);
	}
}

void P2PServing::pay(const Source& source, uint64_t bytes, uint64_t now_us)
{
	auto it = m_sources.find(source);
	if (it == m_sources.end()) {
		make_room(now_us);
		it = m_sources.emplace(source, Budget{ 0, now_us }).first;
	}
	it->second.refill(peer_budget(), now_us);
	m_server.refill(server_budget(), now_us);
	it->second.spent += bytes;
	m_server.spent += bytes;
	if (earned(source, now_us)) {
		m_earnedBudget.refill(earned_budget(), now_us);
		m_earnedBudget.spent += bytes;
	}
	m_bytesPaid += bytes;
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
	it->second.refill(peer_budget(), now_us);
	return it->second.spent;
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

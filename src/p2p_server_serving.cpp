// What a peer's requests can make the node send: the budgets of every source and of the server, sized from the chain.
#include "p2p_server_serving.h"
#include "net_address.h"
#include "pool_block.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace quorix {

namespace {

constexpr uint64_t REFILL_US = P2PServing::REFILL_SECONDS * 1000000ULL;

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
	if (server_room(now_us) <= 0) {
		return Verdict::ServerSpent;
	}
	return Verdict::Serve;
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

uint64_t P2PServing::peer_spent(const Source& source, uint64_t now_us)
{
	auto it = m_sources.find(source);
	if (it == m_sources.end()) {
		return 0;
	}
	it->second.refill(peer_budget(), now_us);
	return it->second.spent;
}

} // namespace quorix

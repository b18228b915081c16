// The queue of waiting share checks on its own: the order of its lanes, checks ranked by work ahead of the others,
// addresses (IPv6 by /64) taking turns within a lane without work, its bounds per address and per lane, and taking
// one address's checks out.
#include "stratum_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

namespace quorix {
namespace {

using Queue = StratumServer::CheckQueue;
using Check = StratumServer::ShareCheck;

raw_ip ip_of(const std::string& text)
{
	raw_ip ip{};
	if (text.find(':') == std::string::npos) {
		ip.data[10] = ip.data[11] = 0xFF;
		EXPECT_EQ(inet_pton(AF_INET, text.c_str(), ip.data + 12), 1) << text;
	}
	else {
		EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), ip.data), 1) << text;
	}
	return ip;
}

// Checks named by their nonces; the queue does not own them.
struct Checks
{
	Check* make(const std::string& address, uint32_t nonce, uint64_t rank = 0)
	{
		m_all.emplace_back(new Check{});
		Check* c = m_all.back().get();
		c->m_rawIP = ip_of(address);
		c->m_nonce = nonce;
		c->m_rank = rank;
		return c;
	}

	static std::vector<uint32_t> drain(Queue& q)
	{
		std::vector<uint32_t> nonces;
		while (Check* c = q.pop()) {
			nonces.push_back(c->m_nonce);
		}
		return nonces;
	}

	std::vector<std::unique_ptr<Check>> m_all;
};

// Checks of an address with work go before the others; without work behind them, ordinary checks take turns with
// the claims (a spray of claims starves no newcomer), and a connected miner's claims go before suspect ones (a spray
// that leaves at once does not delay a miner that stays).
TEST(StratumCheckQueue, SharesTakeTurnsWithClaimsAndConnectedClaimsGoFirst)
{
	Checks c;
	Queue q;
	for (uint32_t i = 1; i <= 3; ++i) {
		ASSERT_EQ(q.push(c.make("10.0.0.1", i), Queue::SHARES), nullptr);
	}
	for (uint32_t i = 11; i <= 12; ++i) {
		ASSERT_EQ(q.push(c.make("10.0.0.2", i), Queue::SUSPECT_CLAIMS), nullptr);
	}
	ASSERT_EQ(q.push(c.make("10.0.0.3", 21), Queue::CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.1", 22), Queue::CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.4", 41), Queue::WORKED_ADDRESS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.4", 42), Queue::WORKED_ADDRESS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.5", 51), Queue::WORKED_ADDRESS), nullptr);
	EXPECT_EQ(q.size(), 10u);

	const std::vector<uint32_t> expected = { 41, 51, 42, 21, 1, 22, 2, 11, 3, 12 };
	EXPECT_EQ(Checks::drain(q), expected);
	EXPECT_EQ(q.size(), 0u);

	// A claim that comes while ordinary checks wait is still the next one.
	ASSERT_EQ(q.push(c.make("10.0.0.1", 31), Queue::SHARES), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.1", 32), Queue::SHARES), nullptr);
	EXPECT_EQ(q.pop()->m_nonce, 31u);
	ASSERT_EQ(q.push(c.make("10.0.0.9", 33), Queue::CLAIMS), nullptr);
	EXPECT_EQ(q.pop()->m_nonce, 33u);
	EXPECT_EQ(q.pop()->m_nonce, 32u);
	EXPECT_EQ(q.pop(), nullptr);
}

// Checks with work behind them go first, highest rank first (arrival breaks ties), claims before shares, whatever
// waits in the lanes without work and whichever address they come from.
TEST(StratumCheckQueue, WorkedChecksGoFirstByRank)
{
	Checks c;
	Queue q;
	ASSERT_EQ(q.push(c.make("10.0.0.1", 1), Queue::CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.2", 2), Queue::SUSPECT_CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.3", 3, 1000), Queue::WORKED_SHARES), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.4", 4, 500), Queue::WORKED_CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.4", 5, 5000), Queue::WORKED_CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.5", 6, 500), Queue::WORKED_CLAIMS), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.6", 7, 2000), Queue::WORKED_SHARES), nullptr);
	EXPECT_EQ(q.size(Queue::WORKED_CLAIMS), 3u);
	EXPECT_EQ(q.waiting(Queue::WORKED_CLAIMS, Queue::address_key(ip_of("10.0.0.4"))), 2u);

	const std::vector<uint32_t> expected = { 5, 4, 6, 7, 3, 1, 2 };
	EXPECT_EQ(Checks::drain(q), expected);
}

// A full worked lane gives up its lowest-ranked check for one of higher rank; one ranked no higher than the lowest
// is handed back. Only more work than a check's own can take its room.
TEST(StratumCheckQueue, FullWorkedLaneGivesUpItsLowestRank)
{
	for (Queue::Lane lane : { Queue::WORKED_CLAIMS, Queue::WORKED_SHARES }) {
		SCOPED_TRACE(lane);
		Checks c;
		Queue q;
		const size_t bound = Queue::lane_bound(lane);
		Check* lowest = c.make("10.0.0.1", 0, 10);
		ASSERT_EQ(q.push(lowest, lane), nullptr);
		for (uint32_t i = 1; i < bound; ++i) {
			// Spread over many addresses: work, not addresses, buys room here.
			ASSERT_EQ(q.push(c.make("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), i, 100), lane), nullptr);
		}
		Check* equal = c.make("10.2.0.1", 90000, 10);
		EXPECT_EQ(q.push(equal, lane), equal) << "a check of no higher rank took the lowest one's room";
		Check* higher = c.make("10.2.0.2", 90001, 11);
		EXPECT_EQ(q.push(higher, lane), lowest);
		EXPECT_EQ(q.size(lane), bound);
		// Taken past the bound when asked.
		EXPECT_EQ(q.push(equal, lane, true), nullptr);
		EXPECT_EQ(q.size(lane), bound + 1);
		const std::vector<uint32_t> order = Checks::drain(q);
		EXPECT_EQ(order[bound - 1], 90001u);
		EXPECT_EQ(order[bound], 90000u);
	}
}

TEST(StratumCheckQueue, AddressesTakeTurnsAndIPv6GoesBySlash64)
{
	struct Row { const char* a; const char* b; bool same; };
	const Row rows[] = {
		{ "10.0.0.1", "10.0.0.2", false },
		{ "127.1.0.1", "127.1.0.1", true },
		{ "2001:db8::1", "2001:db8::ffff:1", true },
		{ "2001:db8::1", "2001:db8:0:1::1", false },
		{ "::ffff:10.0.0.1", "10.0.0.1", true },
		{ "2001:db8::a00:1", "10.0.0.1", false },
	};
	for (const Row& r : rows) {
		const bool same = (Queue::address_key(ip_of(r.a)) == Queue::address_key(ip_of(r.b)));
		EXPECT_EQ(same, r.same) << r.a << " and " << r.b;
	}

	// Four checks of one /64, then one each of another /64 and an IPv4 address: each waits for one of the first.
	Checks c;
	Queue q;
	for (uint32_t i = 1; i <= 4; ++i) {
		ASSERT_EQ(q.push(c.make("2001:db8::" + std::to_string(i), i), Queue::SHARES), nullptr);
	}
	ASSERT_EQ(q.push(c.make("2001:db8:0:1::1", 10), Queue::SHARES), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.1", 20), Queue::SHARES), nullptr);
	const std::vector<uint32_t> expected = { 1, 10, 20, 2, 3, 4 };
	EXPECT_EQ(Checks::drain(q), expected);
}

TEST(StratumCheckQueue, BoundsPerAddressAndPerLane)
{
	struct Row { Queue::Lane lane; size_t per_address; size_t total; };
	const Row rows[] = {
		{ Queue::CLAIMS, StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS, StratumServer::MAX_WAITING_CLAIMS },
		{ Queue::SUSPECT_CLAIMS, StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS, StratumServer::MAX_WAITING_SUSPECT_CLAIMS },
		{ Queue::SHARES, StratumServer::MAX_WAITING_SHARES_PER_ADDRESS, StratumServer::MAX_WAITING_SHARES },
		{ Queue::WORKED_ADDRESS, StratumServer::MAX_WAITING_SHARES_PER_ADDRESS, StratumServer::MAX_WAITING_SHARES },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.lane);
		Checks c;
		Queue q;
		uint32_t nonce = 0;
		// One address up to its bound; one more of it is refused, another address's is not.
		for (size_t i = 0; i < r.per_address; ++i) {
			ASSERT_EQ(q.push(c.make("2001:db8::1", ++nonce), r.lane), nullptr);
		}
		EXPECT_NE(q.push(c.make("2001:db8::2", ++nonce), r.lane), nullptr) << "the same /64 went past its bound";
		EXPECT_EQ(q.push(c.make("10.0.0.1", ++nonce), r.lane), nullptr);

		// Fresh addresses up to the lane's bound, then nothing more.
		uint32_t n = 1;
		while (q.size(r.lane) < r.total) {
			const std::string a = "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
			ASSERT_EQ(q.push(c.make(a, ++nonce), r.lane), nullptr);
			++n;
		}
		EXPECT_NE(q.push(c.make("10.2.0.1", ++nonce), r.lane), nullptr) << "the lane went past its bound";
		// The other lanes have their own room.
		EXPECT_EQ(q.push(c.make("10.2.0.1", ++nonce), (r.lane == Queue::SHARES) ? Queue::CLAIMS : Queue::SHARES), nullptr);
		EXPECT_EQ(q.size(), r.total + 1);
		EXPECT_EQ(Checks::drain(q).size(), r.total + 1);
	}
}

TEST(StratumCheckQueue, TakingOneAddressesChecksKeepsTheTurnsOfTheOthers)
{
	Checks c;
	Queue q;
	const raw_ip a = Queue::address_key(ip_of("10.0.0.1"));
	for (uint32_t i = 1; i <= 4; ++i) {
		ASSERT_EQ(q.push(c.make("10.0.0.1", i), Queue::SHARES), nullptr);
	}
	ASSERT_EQ(q.push(c.make("10.0.0.2", 10), Queue::SHARES), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.1", 5), Queue::CLAIMS), nullptr);

	// The odd ones of the address, in their order; the same address in another lane is not touched.
	std::vector<Check*> taken = q.take_if(&a, Queue::SHARES, [](const Check& x) { return (x.m_nonce & 1) != 0; });
	ASSERT_EQ(taken.size(), 2u);
	EXPECT_EQ(taken[0]->m_nonce, 1u);
	EXPECT_EQ(taken[1]->m_nonce, 3u);
	EXPECT_EQ(q.waiting(Queue::SHARES, a), 2u);

	// All of them: the address leaves the turns.
	taken = q.take_if(&a, Queue::SHARES, [](const Check&) { return true; });
	EXPECT_EQ(taken.size(), 2u);
	EXPECT_EQ(q.waiting(Queue::SHARES, a), 0u);
	const std::vector<uint32_t> expected = { 5, 10 };
	EXPECT_EQ(Checks::drain(q), expected);

	ASSERT_EQ(q.push(c.make("10.0.0.1", 6), Queue::SHARES), nullptr);
	ASSERT_EQ(q.push(c.make("10.0.0.3", 7), Queue::SUSPECT_CLAIMS), nullptr);
	EXPECT_EQ(q.take_all().size(), 2u);
	EXPECT_EQ(q.size(), 0u);
	EXPECT_EQ(q.pop(), nullptr);
}

} // namespace
} // namespace quorix

// What a peer's requests can make the node send. Every answer to a peer's request (BLOCK_RESPONSE with the
// announcements that come with it, BLOCK_ANCESTORS, PEER_LIST_RESPONSE) is paid from two budgets: its source's and
// the server's, for all peers together. A source is an address (IPv4, IPv6 /64): a reconnect costs an attacker one
// cheap handshake, so the budget of the last connection carries over to the next. Peers that share one address by
// design (hidden services arriving from loopback, peers reached by name through the proxy) are a source each.
//
// Both budgets are sized from the chain the node holds (the bytes of its shares, estimated from their parts), not in
// bytes, so that a node holding a full main-chain window (2,160 shares paying 1,000 wallets each, some 40 KB a share)
// serves its catch-up as readily as a small one's: a source may take the chain PEER_CHAIN_COPIES times at once, all
// sources together SERVER_CHAIN_COPIES times; what was taken comes back in full over REFILL_SECONDS. A catch-up takes
// the chain about once (the shares, and 32 bytes an id of the parent line); a peer that asks again for what it was
// given, or for more than the chain holds, runs out.
//
// A request is served while both budgets have room left; its answer is paid in full even when it is larger than the
// room (its size is known only once it is looked up), and the debt is paid back before the next. Past either budget
// the peer's requests wait (RequestQueue), answered late rather than refused, while the rest of what it sends is read
// as it comes: a crowd of askers that keeps the server's budget spent must not leave the node deaf to the peers that
// bring it shares. An empty answer is no option: an honest asker holds an empty answer to an id this node named
// against it, and bans the node at the fourth (P2PDownload::MAX_UNSERVED).
//
// A source that fed the node (note_earned) is served past the server's budget for EARNED_SECONDS after its last
// earning, within a third budget for all such sources together, so that earners cannot take the node's upload
// without bound either; that budget pays only for what the server's had no room for.
//
// Who gets the server's budget as it comes back: what each source and each network group (IPv4 /16, IPv6 /32; all
// connection sources one group) was served is kept as a level that halves every TAKEN_HALF_LIFE_SECONDS, and
// the peers that wait are answered one answer at a time, the least taken group first, then the least taken source,
// then the longest waiting (WaitLine). A crowd of askers from ever new addresses must not keep a new node from
// syncing: what it took counts against it, and a crowd from one network (or over the hidden service) weighs as one
// group however many addresses (or connections) it has. The budgets still bound what anyone takes; the order only says who gets each refill.
//
// Loop thread only: the check and the payment are made on it, one request after the other.
#pragma once

#include "tcp_server.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorix {

struct PoolBlock;

class P2PServing
{
public:
	// A source's budget: the chain this many times, plus a floor for a chain that is young (or none).
	static constexpr uint64_t PEER_CHAIN_COPIES = 2;
	static constexpr uint64_t PEER_MIN_BYTES = 1024 * 1024;
	// All sources together: the chain this many times, plus a floor.
	static constexpr uint64_t SERVER_CHAIN_COPIES = 8;
	static constexpr uint64_t SERVER_MIN_BYTES = 4 * 1024 * 1024;
	// All earning sources together, past the server's budget: the chain this many times, plus a floor. As much as one
	// source may take and a floor more: a new node that earned catches up a whole window (about the chain once) even
	// while a crowd keeps the server's budget spent, and on a large chain the node's upload stays within a quarter
	// more than the server's budget.
	static constexpr uint64_t EARNED_CHAIN_COPIES = 2;
	static constexpr uint64_t EARNED_MIN_BYTES = 2 * 1024 * 1024;
	// What a source earned lasts this long after its last earning.
	static constexpr uint64_t EARNED_SECONDS = 600;
	// Earning sources remembered at most (one new share earns one source); past it those whose status ran out go
	// first, else the eighth that earned longest ago.
	static constexpr size_t MAX_EARNED_SOURCES = 1024;
	// What was taken of a budget comes back, evenly, in this time (a budget taken whole is whole again after it).
	static constexpr uint64_t REFILL_SECONDS = 600;
	// Sources remembered at most; past it those whose budgets came back go first, else the eighth owing least.
	static constexpr size_t MAX_SOURCES = 4096;
	static constexpr size_t EVICT_DIVISOR = 8;
	// The estimate of a share's bytes on the wire: its fixed parts (about 300 bytes with varints of the usual
	// sizes), each output (a 5-6 byte amount, a key, its type and view tag), and each 32-byte id it carries
	// (transactions, uncles, the merge-mining proof).
	static constexpr uint64_t SHARE_FIXED_BYTES = 300;
	static constexpr uint64_t SHARE_OUTPUT_BYTES = 40;
	// What a source and its network group were served is remembered with this half-life: a catch-up for about an hour.
	static constexpr uint64_t TAKEN_HALF_LIFE_SECONDS = 3600;
	// Network groups remembered at most; past it the eighth with the least taken go.
	static constexpr size_t MAX_GROUPS = 4096;

	// Who pays: an address (its host_key) or one connection.
	struct Source
	{
		raw_ip address;
		uint64_t connection = 0;

		bool operator==(const Source& b) const { return (address == b.address) && (connection == b.connection); }
	};
	static Source address_source(const raw_ip& addr);
	static Source connection_source(uint64_t connection);
	// The network group of a source: its address's IPv4 /16 or IPv6 /32 (P2PEviction::network_group); every
	// connection source is in one group, that of all hidden peers (each still a source of its own).
	static uint64_t group_of(const Source& source);

	// The bytes of a share as a BLOCK_RESPONSE carries it, estimated without serialising it.
	static uint64_t estimated_share_bytes(const PoolBlock& block);

	// Sizes every budget from the bytes of the shares the node holds.
	void set_chain_bytes(uint64_t bytes) { m_chainBytes = bytes; }
	uint64_t chain_bytes() const { return m_chainBytes; }
	uint64_t peer_budget() const { return PEER_CHAIN_COPIES * m_chainBytes + PEER_MIN_BYTES; }
	uint64_t server_budget() const { return SERVER_CHAIN_COPIES * m_chainBytes + SERVER_MIN_BYTES; }
	uint64_t earned_budget() const { return EARNED_CHAIN_COPIES * m_chainBytes + EARNED_MIN_BYTES; }

	// The source gave the node work that earns (P2PClient::on_useful_work) at now_us: for EARNED_SECONDS from now it
	// is served past the server's budget, within the earners' budget.
	void note_earned(const Source& source, uint64_t now_us);
	bool earned(const Source& source, uint64_t now_us) const;
	size_t earned_sources() const { return m_earned.size(); }

	enum class Verdict { Serve, PeerSpent, ServerSpent };
	// Whether a request of the source may be answered at now_us (steady microseconds): its own budget has room, and
	// the server's, or else the source earned and the earners' budget has room.
	Verdict check(const Source& source, uint64_t now_us);
	// Pays for an answer of this many bytes, before it is sent: from the source's budget and the server's, and while
	// the source earned, the part the server's budget had no room for from the earners'; raises the levels of the
	// source and its group. When it throws (no memory for a new source or group), nothing was paid and the answer must
	// not go.
	void pay(const Source& source, uint64_t bytes, uint64_t now_us);

	// Microseconds from now_us until the server's budget (the earners') has room again; 0 when it has.
	uint64_t server_room_in(uint64_t now_us);
	uint64_t earned_room_in(uint64_t now_us);
	// Room left at now_us; negative while a debt is being paid back.
	int64_t peer_room(const Source& source, uint64_t now_us);
	int64_t server_room(uint64_t now_us);
	int64_t earned_room(uint64_t now_us);
	// What the source took of its budget and has not got back yet.
	uint64_t peer_spent(const Source& source, uint64_t now_us);
	size_t sources() const { return m_sources.size(); }
	uint64_t bytes_paid() const { return m_bytesPaid; }
	// What was served to the source, and to the group, decayed to now_us (bytes; 0 when not remembered).
	double taken(const Source& source, uint64_t now_us);
	double group_taken(uint64_t group, uint64_t now_us);
	size_t groups() const { return m_groups.size(); }

	// A peer's requests that wait for room, at most: what an honest asker has pending at once, ASKER_BLOCK_REQUESTS
	// BLOCK_REQUESTs (it asks no more while as many are unanswered), its one BLOCK_ANCESTORS_REQUEST and its one
	// PEER_LIST_REQUEST. Past it the peer's messages wait unread.
	static constexpr size_t ASKER_BLOCK_REQUESTS = 25;
	static constexpr size_t MAX_QUEUED_REQUESTS = ASKER_BLOCK_REQUESTS + 2;
	// The largest request after its id byte: BLOCK_ANCESTORS_REQUEST's block id and count.
	static constexpr size_t MAX_REQUEST_PAYLOAD = 34;

	// The requests of one peer that wait for room, oldest first: fixed records in a ring kept in the connection, so
	// a request waits without an allocation. Answers keep the order of the requests (an asker matches each
	// BLOCK_RESPONSE to its oldest request), so once one waits, every later one of the peer waits behind it.
	class RequestQueue
	{
	public:
		struct Request
		{
			uint8_t id;
			uint8_t payload[MAX_REQUEST_PAYLOAD];
		};

		// False when full (nothing is queued then). size: the payload's bytes, at most MAX_REQUEST_PAYLOAD.
		bool push(uint8_t id, const uint8_t* payload, size_t size);
		const Request& front() const { return m_requests[m_head]; }
		void pop();
		size_t size() const { return m_size; }
		bool empty() const { return m_size == 0; }
		bool full() const { return m_size == MAX_QUEUED_REQUESTS; }
		void clear();

	private:
		Request m_requests[MAX_QUEUED_REQUESTS];
		size_t m_head = 0;
		size_t m_size = 0;
	};

	// The peers whose requests wait, in the order they are answered while the budgets have room: the least taken
	// group first, then the least taken source, then the one waiting longest; one answer at a time, after which the
	// levels of the answered one's group and source rise by what it was paid. Built anew for each serve pass from the
	// levels at the pass's time (decay keeps their order, so only payments move it); a pass over n peers costs O(n) an
	// answer. Peer: the caller's connection type, never dereferenced here.
	template<typename Peer>
	class WaitLine
	{
	public:
		struct Entry
		{
			Peer* peer;
			Source source;
			uint64_t group;
			double group_taken;
			double source_taken;
			uint64_t since;
			// Its source's own budget has no room: it waits for that, not for the server's.
			bool source_spent;
			bool earned;
		};

		void clear() { m_entries.clear(); }
		void reserve(size_t n) { m_entries.reserve(n); }
		size_t size() const { return m_entries.size(); }
		Entry& operator[](size_t i) { return m_entries[i]; }

		// A peer of this source that waits since `since` (its order among equals).
		void add(P2PServing& serving, Peer* peer, const Source& source, uint64_t since, uint64_t now_us)
		{
			const uint64_t group = group_of(source);
			m_entries.push_back(Entry{ peer, source, group, serving.group_taken(group, now_us), serving.taken(source, now_us), since,
				serving.peer_room(source, now_us) <= 0, serving.earned(source, now_us) });
		}

		// The index of the one to answer next at now_us, or size() when none may be answered: a source whose own
		// budget is spent waits for it; past the server's budget only earners are answered, within the earners'.
		size_t next(P2PServing& serving, uint64_t now_us)
		{
			const bool server = serving.server_room(now_us) > 0;
			const bool earners = !server && (serving.earned_room(now_us) > 0);
			if (!server && !earners) {
				return m_entries.size();
			}
			size_t best = m_entries.size();
			for (size_t i = 0; i < m_entries.size(); ++i) {
				const Entry& e = m_entries[i];
				if (e.source_spent || (!server && !e.earned)) {
					continue;
				}
				if ((best == m_entries.size()) || before(e, m_entries[best])) {
					best = i;
				}
			}
			return best;
		}

		// The one at i was paid `bytes` for an answer: the levels of its group and source rise in every entry that
		// shares them, and whether its source's budget is spent now.
		void paid(P2PServing& serving, size_t i, uint64_t bytes, uint64_t now_us)
		{
			const Source source = m_entries[i].source;
			const uint64_t group = m_entries[i].group;
			const bool spent = serving.peer_room(source, now_us) <= 0;
			for (Entry& e : m_entries) {
				if (e.group == group) {
					e.group_taken += static_cast<double>(bytes);
				}
				if (e.source == source) {
					e.source_taken += static_cast<double>(bytes);
					e.source_spent = spent;
				}
			}
		}

		// Done with the one at i (nothing more waits, or it closed); the order of the rest does not matter.
		void remove(size_t i)
		{
			m_entries[i] = m_entries.back();
			m_entries.pop_back();
		}

		// Whether one that is left waits for the server's budget (or the earners') rather than its own; and an
		// earner that does.
		bool waits_for_server() const
		{
			for (const Entry& e : m_entries) {
				if (!e.source_spent) {
					return true;
				}
			}
			return false;
		}
		bool earner_waits() const
		{
			for (const Entry& e : m_entries) {
				if (!e.source_spent && e.earned) {
					return true;
				}
			}
			return false;
		}

	private:
		static bool before(const Entry& a, const Entry& b)
		{
			if (a.group_taken != b.group_taken) {
				return a.group_taken < b.group_taken;
			}
			if (a.source_taken != b.source_taken) {
				return a.source_taken < b.source_taken;
			}
			return a.since < b.since;
		}

		std::vector<Entry> m_entries;
	};

private:
	struct Budget
	{
		uint64_t spent = 0;
		uint64_t at = 0;
		// Gives back what came back since `at`, for a budget of this size.
		void refill(uint64_t size, uint64_t now_us);
	};
	// Bytes served, halving every TAKEN_HALF_LIFE_SECONDS. A clock that went back (now before `at`) decays nothing
	// and starts again from now: a level is never negative, infinite or NaN, whatever the clock does.
	struct Level
	{
		double bytes = 0;
		uint64_t at = 0;
		double decayed(uint64_t now_us);
	};
	struct SourceEntry
	{
		Budget budget;
		Level taken;
	};
	struct SourceHasher
	{
		size_t operator()(const Source& s) const noexcept;
	};

	// Room is made for a new source before it is entered (a failed allocation there leaves the table as it was, or
	// only without sources whose budgets came back); for a new group likewise.
	void make_room(uint64_t now_us);
	void make_earned_room(uint64_t now_us);
	void make_group_room(uint64_t now_us);

	uint64_t m_chainBytes = 0;
	Budget m_server;
	std::unordered_map<Source, SourceEntry, SourceHasher> m_sources;
	std::unordered_map<uint64_t, Level> m_groups;
	// Earning sources and the steady microsecond of their last earning; the budget all of them share.
	std::unordered_map<Source, uint64_t, SourceHasher> m_earned;
	Budget m_earnedBudget;
	uint64_t m_bytesPaid = 0;
};

} // namespace quorix

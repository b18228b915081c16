// The peer-to-peer server: a TCPServer with one P2PClient per peer connection. This file pair and its
// p2p_server_*.cpp companions hold the connections and their limits, the message framing, the handshake, the
// status output and the peer list; the share chain's side (block cache, cached-block map, share parsing,
// broadcast queue) lives here too.
#pragma once

#include "log.h"
#include "p2p_server_download.h"
#include "p2p_server_earning.h"
#include "p2p_server_eviction.h"
#include "p2p_server_peer_table.h"
#include "p2p_server_serving.h"
#include "p2p_server_share_watch.h"
#include "params.h"
#include "quorix.h"
#include "tcp_server.h"
#include "util.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorix {

class PoolBlock;
class SideChain;
class SideChainHost;
class BlockCache;
class AuxJobDonations;

// The one-byte id that starts every peer-to-peer message.
enum class MessageId : uint8_t
{
	HANDSHAKE_CHALLENGE = 0,
	HANDSHAKE_SOLUTION = 1,
	LISTEN_PORT = 2,
	BLOCK_REQUEST = 3,
	BLOCK_RESPONSE = 4,
	BLOCK_BROADCAST = 5,
	PEER_LIST_REQUEST = 6,
	PEER_LIST_RESPONSE = 7,
	BLOCK_BROADCAST_COMPACT = 8,
	BLOCK_NOTIFY = 9,
	AUX_JOB_DONATION = 10,
	MONERO_BLOCK_BROADCAST = 11,
	// From protocol 1.5: a peer asks for the parent line of a share, and gets the ids it holds of it.
	BLOCK_ANCESTORS_REQUEST = 12,
	BLOCK_ANCESTORS = 13,
	LAST = BLOCK_ANCESTORS,
};

// Request key of a block id (0 stands for the chain-tip request).
inline uint64_t block_request_key(const hash& id) { return siphash_hash(id); }

// Peer software ids as they travel in the version entry; anything else is kept as SOFTWARE_ID_UNKNOWN.
constexpr uint32_t SOFTWARE_ID_QUORIX = 0;
constexpr uint32_t SOFTWARE_ID_TALLYSCOPE = 0x63536154; // "TaSc" read as a little-endian u32
constexpr uint32_t SOFTWARE_ID_UNKNOWN = 0xFFFFFFFF;

// Appends a peer's software name and version; value = software version << 32 | software id.
void write_peer_software(log::Stream& s, uint64_t value);
// " p1.0" .. " p1.5", or " p?" for any other protocol version.
const char* peer_protocol_text(uint32_t protocol_version);

// Receipt checks of a MONERO_BLOCK_BROADCAST payload (the two size words, then the block as Monero serializes it).
enum class MoneroBroadcastCheck { Ok, BadSize, BadHeader, NoTxHashes, BadTxCount, NoTxVersion, NoUnlockHeight, BadRctByte };

struct MoneroBroadcastLayout
{
	uint32_t header_size = 0;
	uint32_t miner_tx_size = 0;
	uint32_t tx_count = 0;
	// Position of the first transaction hash, counted from payload offset 8.
	uint32_t hashes_offset = 0;
	uint64_t unlock_height = 0;
};

MoneroBroadcastCheck parse_monero_block_broadcast(const uint8_t* buf, uint32_t size, MoneroBroadcastLayout& out);
// Height of the block whose id seeds RandomX for a block at this height.
uint64_t monero_seed_height(uint64_t height);
// A relayed block needs 90 % of the difficulty: D - floor(D / 10).
difficulty_type monero_relay_target(const difficulty_type& difficulty);
// SHA-256 of the block (the payload after its two size words) and its dedupe key, the hash's first 8 bytes as LE64.
hash monero_block_hash(const uint8_t* payload, uint32_t size);
uint64_t monero_block_key(const hash& block_hash);
// A submit_block reply: true only for status "OK"; what gets the status or the daemon's error for the log.
bool parse_submit_block_reply(const char* data, size_t size, std::string& what);

struct MoneroBlockCheckJob;

class P2PServer : public TCPServer
{
public:
	static constexpr uint32_t PROTOCOL_VERSION = 0x00010005;                  // 1.5
	// What the versions bring; a peer's version (capped at ours) gates each.
	static constexpr uint32_t MONERO_BLOCK_PROTOCOL_VERSION = 0x00010004;     // MONERO_BLOCK_BROADCAST
	// BLOCK_ANCESTORS_REQUEST and BLOCK_ANCESTORS; a BLOCK_RESPONSE comes without BLOCK_NOTIFYs of its relatives.
	static constexpr uint32_t ANCESTORS_PROTOCOL_VERSION = 0x00010005;
	static constexpr uint32_t SOFTWARE_VERSION = (4 << 16) | (18 << 8) | 1;   // 4.18.1

	// The largest message fills a connection's receive buffer exactly: 5 bytes of head and this much payload.
	static constexpr uint32_t READ_BUF_SIZE = 131072;
	static constexpr uint32_t MAX_BLOB_SIZE = READ_BUF_SIZE - 5;

	static constexpr uint32_t HANDSHAKE_CHALLENGE_SIZE = 17;
	static constexpr uint32_t HANDSHAKE_SOLUTION_SIZE = 41;
	static constexpr uint32_t LISTEN_PORT_SIZE = 5;
	static constexpr uint32_t BLOCK_REQUEST_SIZE = 33;
	static constexpr uint32_t PEER_LIST_ENTRY_SIZE = 19;
	static constexpr uint32_t PEER_LIST_RESPONSE_MAX_ENTRIES = 16;
	// BLOCK_ANCESTORS_REQUEST: id byte, block id, u16 count. BLOCK_ANCESTORS: the same head (the count of ids that
	// follow), then the ids: the block's parent, its parent, ...
	static constexpr uint32_t BLOCK_ANCESTORS_REQUEST_SIZE = 35;
	static constexpr uint32_t BLOCK_ANCESTORS_HEAD_SIZE = 35;
	static constexpr uint32_t MAX_BLOCK_ANCESTORS_REQUESTS_PER_READ = 10;
	// Of the 25 block requests of ours a peer may have pending, the walk leaves the last two to the other paths (the
	// uncles of new shares, announcements).
	static constexpr uint32_t WALK_PENDING_BLOCK_REQUESTS = 23;

	// The connecting side must find a salt whose hash meets this difficulty (10,000 hashes on average).
	static constexpr uint64_t HANDSHAKE_DIFFICULTY = 10000;

	static constexpr uint64_t BAN_SECONDS = 600;
	static constexpr uint64_t MAX_WRITE_QUEUE = 4 * 1024 * 1024;
	static constexpr uint32_t MAX_BLOCK_REQUESTS_PER_READ = 100;
	static constexpr uint32_t MAX_PEER_LIST_REQUESTS_PER_READ = 10;
	static constexpr size_t PEER_LIST_MAX_SIZE = 5000;
	static constexpr uint32_t MIN_PEERS = 10;
	static constexpr uint32_t MAX_PEERS = 450;
	// Connections the kernel may hold for the loop to accept (the system's somaxconn caps it).
	static constexpr int LISTEN_BACKLOG = 1024;

	// Creates and loads the block cache unless the node runs with --no-cache, then listens on the p2p addresses.
	// node may be null (tools, tests): broadcasts are then not filtered by the main-chain height. Without listen
	// addresses no loop thread runs, and the caller may use the share side from its own thread.
	P2PServer(SideChain& side_chain, const Params& params, SideChainHost* node = nullptr);
	~P2PServer() override;

	static constexpr const char* log_category() { return "P2PServer "; }

	// One peer connection. Everything here runs on the server's loop thread unless it says otherwise.
	struct P2PClient : public TCPServer::Client
	{
		P2PClient();
		~P2PClient() override;

		uint64_t size() const override { return sizeof(P2PClient); }
		void reset() override;
		bool on_connect() override;
		bool on_connection_ready() override;
		bool on_read(const uint8_t* data, uint32_t size) override;
		void on_read_failed(int err) override;
		void on_disconnected() override;

		P2PServer* server() const { return static_cast<P2PServer*>(m_owner); }

		// Limits, duplicate addresses and the proxied-connection count of on_connection_ready; false refuses.
		bool accept_connection();
		// This peer gave new work that passed the checks: a share it sent unasked (a broadcast, never an answer to a
		// request of ours) that is new to the side chain, verified and at its tip once added; or a Monero block new to
		// the node. Its incoming slot is earned for a while; a share also means the pool network is reached and restarts
		// the stale-share clock.
		void on_useful_work(P2PEviction::Work work);
		// This peer brought, unasked, a share of the pool's chain (P2PEarning: first or not; fresh: new to the side
		// chain and at its tip). It counts in the link's record, proves the address when this node dialled it
		// (P2PServer::mark_proven) and earns its address the serving exemption for a while.
		void on_chain_share(bool fresh);
		// It brought the chain on this connection: its peer fed the node.
		bool brought_chain() const { return m_lastChainShareAt != 0; }

		// 127.0.0.1 or ::1 as seen on the socket (never an address from a PROXY header or a host name).
		bool is_localhost() const { return is_trusted_loopback(); }
		// Made by host name through the proxy, or incoming from localhost (hidden services arrive that way).
		bool is_hidden() const { return (m_addressKind == 2) || (m_isIncoming && is_localhost()); }
		// Index of the peer id this node announces on this connection.
		uint32_t peer_id_index() const;
		// Closes this connection (no ban) when another connection of its class with the same peer id has finished
		// its handshake. Only a finished handshake holds an id: a connection still in it cannot lock the real
		// peer out, and a later claim of the id never closes the connection that holds it. True when refused.
		bool refuse_duplicate_peer();

		// The 600-second ban (not for localhost), the peer-list removal; returns false for the caller to close.
		bool on_protocol_violation();
		// Writes nothing and returns false when the peer does not read what we send.
		bool check_write_queue();

		// Handshake
		bool send_handshake_challenge();
		bool on_handshake_challenge(const uint8_t* buf);
		void send_handshake_solution(uint64_t peer_challenge);
		bool on_handshake_solution(const uint8_t* buf);
		uint8_t* append_listen_port_and_tip_request(uint8_t* p);
		bool send_listen_port_and_tip_request();

		bool on_block_request(const uint8_t* buf);
		bool on_block_response(const uint8_t* buf, uint32_t size, uint64_t request_key);
		bool on_block_broadcast(const uint8_t* buf, uint32_t size, bool compact);
		bool on_peer_list_request(const uint8_t* buf);
		void on_peer_list_response(const uint8_t* buf);
		void on_block_notify(const uint8_t* buf);
		bool on_aux_job_donation(const uint8_t* buf, uint32_t size);
		bool on_monero_block_broadcast(const uint8_t* buf, uint32_t size);

		// The version entry of a peer-list answer (protocol, software version and id); loop thread.
		void on_version_entry(const raw_ip& entry);

		// Records an id this peer sent or announced (ring of the last 8).
		void record_block_id(const hash& id);
		bool has_recent_block_id(const hash& id) const;
		// Writes a BLOCK_REQUEST; tag names the caller in the log line.
		bool send_block_request(const hash& id, const char* tag);

		// The incoming share pipeline: screens a share on the loop thread and queues its processing on a libuv
		// worker. max_time_delta 0 turns the timestamp check off. False only when the work could not be queued.
		// A share from this node's own cache file (from_cache) is charged to nobody: the peer only serves its
		// missing relatives, and an invalid cached share is dropped without a ban. unasked: the peer broadcast it
		// (only such a share can earn the peer anything).
		bool handle_incoming_block_async(const PoolBlock* block, uint64_t max_time_delta, bool from_cache = false, bool unasked = false);
		// Loop thread, after the worker: bans on an invalid share, else asks for the missing relatives.
		// credit: what the share earns its sender (P2PEarning: it came unasked and is held verified near the tip).
		void post_handle_incoming_block(P2PServer* owner, const PoolBlock& block, uint32_t reset_counter, bool is_v6, const raw_ip& addr,
			const std::vector<hash>& missing_blocks, bool result, bool from_cache = false, P2PEarning::Credit credit = P2PEarning::Credit::None);

		alignas(8) uint8_t m_p2pReadBuf[READ_BUF_SIZE];

		uint64_t m_remotePeerId;
		uint64_t m_connectedAt;
		bool m_countedAsProxied;
		uint64_t m_maxSideHeightSeen;

		int32_t m_nextHandshakeMessage;
		uint64_t m_challenge;
		bool m_solutionSent;
		bool m_handshakeDone;
		bool m_handshakeFailed;
		// Counted in the server's handshaken peers (set when both sides' solutions are through).
		bool m_countedAsPeer;
		// Closed by this node to make room (it gave its incoming slot away, or an outgoing link that gave nothing was
		// replaced): not a lost link to restore.
		bool m_evicted;
		// Steady second of the last useful work (see on_useful_work) on this connection; 0 = none.
		uint64_t m_lastUsefulWorkAt;
		// Steady second at which both sides were through the handshake (0 = not yet): the peer must say where it
		// listens soon after (LISTEN_PORT_SECONDS).
		uint64_t m_peerSince;
		// This link took back the place kept for a lost link of the node's own to its address: when that link last fed
		// the node (0 = none). Its quiet clock goes on from there, so that dropping and coming back resets nothing.
		uint64_t m_fedBefore;
		// The last time it fed the node: brought the chain or useful work on this connection, or, for a link back in
		// its kept place, on the lost one (0 = never).
		uint64_t last_fed_at() const { return std::max(std::max(m_lastChainShareAt, m_lastUsefulWorkAt), m_fedBefore); }
		// Steady second of its last share of the chain (see on_chain_share); 0 = none yet. The record: the intervals
		// (P2PEarning::RECORD_INTERVAL_SECONDS) in which it brought the chain on this connection, and the last one.
		uint64_t m_lastChainShareAt;
		uint32_t m_chainIntervals;
		uint64_t m_chainInterval;
		int32_t m_remoteListenPort;

		uint64_t m_peerListSentAt;
		uint64_t m_nextPeerListRequestAt;
		int64_t m_peerListRequestSentAt;
		int32_t m_pendingPeerListRequests;

		uint32_t m_remoteProtocolVersion;
		uint32_t m_remoteSoftwareVersion;
		uint32_t m_remoteSoftwareId;
		int64_t m_pingMs;

		std::deque<uint64_t> m_pendingBlockRequests;

		uint64_t m_lastMessageAt;
		uint64_t m_lastBlockBroadcastAt;
		uint64_t m_lastBlockRequestAt;

		hash m_recentBlockIds[8];
		uint32_t m_recentBlockIdIndex;
		hash m_lastMoneroBroadcastHash;
		uint64_t m_lastAuxDonationAt;

		// Catch-up downloads (p2p_server_catch_up.cpp): this connection's token in the download book (given at
		// connect, never reused), and the one BLOCK_ANCESTORS_REQUEST it may have on its way.
		uint64_t m_downloadToken;
		bool m_ancestorsPending;
		hash m_ancestorsAskedFor;
		uint32_t m_ancestorsAskedCount;

		bool on_block_ancestors_request(const uint8_t* buf);
		bool on_block_ancestors(const uint8_t* buf, uint32_t count);

		// Its serve record of this node's requests (p2p_server_catch_up.cpp): shares it served (a BLOCK_RESPONSE with
		// the share asked for, a BLOCK_ANCESTORS that named ids) and requests it failed (answered empty, or given up
		// after P2PDownload::REQUEST_TIMEOUT_MS). Every path that picks a peer to ask ranks by it first
		// (P2PDownload::serve_rank).
		uint32_t m_requestsServed;
		uint32_t m_requestsFailed;
		uint32_t serve_rank() const { return P2PDownload::serve_rank(m_requestsServed, m_requestsFailed); }
		// Past its handshake, listening, and not closing: a peer the catch-up may ask.
		bool ready_to_ask() const { return m_handshakeDone && !m_handshakeFailed && (m_remoteListenPort >= 0) && !m_isClosing; }

		// Answers to this peer's requests (p2p_server_answers.cpp). Who pays for them: its address, or the connection
		// itself where peers share one address (hidden services arrive from loopback; peers by name through the proxy).
		P2PServing::Source serving_source() const;
		// Whether its next request may be answered now by the budgets; when not, one line for the peer (once per
		// connection, and per address at most once per SERVING_LOG_INTERVAL_US): the request waits (take_request).
		P2PServing::Verdict may_be_served();
		// A complete request whose size and fields were checked (message: its id byte, then size - 1 bytes): answered
		// now, or queued behind those of the peer that wait (Taken); with the queue full, the peer's messages wait
		// unread from this one on (Held: the caller keeps it in the read buffer); Failed when its answer failed.
		enum class RequestFate { Taken, Held, Failed };
		RequestFate take_request(const uint8_t* message, uint32_t size);
		// Answers one request (its id and the bytes after the id); false when the answer failed.
		bool answer_request(uint8_t id, const uint8_t* payload);
		// Answers the oldest of its waiting requests (P2PServer::serve_waiting_peers chose it); false when the
		// connection must close.
		bool serve_waiting_request();
		// Reads it again once its queue has room (what waited in the read buffer first); false when it must close.
		bool read_again();
		// Its messages wait unread from here on, in the read buffer and the socket, until the timer resumes them.
		void hold_reading();
		// Pays for the answer to one of its requests (size bytes as written) from its budgets, then sends it: every
		// answer a peer's request makes the node send goes through here.
		template<typename T>
		bool send_answer(uint64_t size, T&& callback)
		{
			P2PServer* owner = server();
			owner->m_serving.pay(serving_source(), size, static_cast<uint64_t>(steady_microseconds()));
			return owner->send(this, std::forward<T>(callback));
		}

		// Its requests wait for the serving budgets since m_servingHeldAt (steady microseconds), in m_servingQueue;
		// with the queue full, its messages wait unread too (m_servingUnread); the line about it was written.
		bool m_servingHeld;
		uint64_t m_servingHeldAt;
		bool m_servingLogged;
		bool m_servingUnread;
		P2PServing::RequestQueue m_servingQueue;
		bool send_block_ancestors_request(const hash& id, uint32_t count);
		bool has_pending_block_request(uint64_t key) const;

		// What this node gave the peer, so that an echo of it earns the peer nothing (P2PEarning, P2PGifts;
		// p2p_server_earning.cpp). Tests set the crossing window (microseconds; -1: the kernel's), since round trips
		// on loopback are microseconds.
		P2PGifts m_gifts;
		int64_t m_crossingWindowUsForTests;
		// Its gifts belong to its address (P2PGiftMemory): a clear-net peer; hidden and loopback peers share one
		// address, so theirs stay the connection's.
		bool keeps_gifts_by_address() const { return (m_addressKind != 2) && !is_localhost(); }
		// Records a share given to the peer now (steady microseconds); the caller gives only shares that can still earn.
		void note_gift(const hash& id, uint64_t now_us);
		// A copy that came less than this after the gift crossed the node's own: the connection's smallest round trip
		// as the kernel measured it (0 before its first sample), at most P2PEarning::CROSSING_WINDOW_MAX_US; a test's
		// window as it set it.
		uint64_t crossing_window_us() const;
		// Whether the peer's copy of the share, read at read_at (steady microseconds), may earn: it is none of the
		// node's own shares, and no echo of one the node gave it.
		bool copy_may_earn(const hash& id, uint64_t read_at) const;
	};

	static Client* create_client();

	// TCPServer hooks
	void print_status() override;
	int external_listen_port() const override;
	void on_connect_failed(bool is_v6, const raw_ip& ip, int port) override;
	const char* get_log_category() const override { return log_category(); }
	const char* proxy_protocol_option() const override { return "--p2p-proxy-protocol"; }

	// Any thread: has the loop print the peer table. Ignored once the server is shutting down.
	void request_peer_table();
	// Loop thread.
	void print_peer_table();

	// Peer-list exchange (loop thread): one PEER_LIST_REQUEST unless one is outstanding; now is steady seconds.
	void send_peer_list_request(P2PClient* client, uint64_t now);

	// Broadcast rate windows of one source (a host name, a localhost peer id, an IPv4 address or an IPv6 /64).
	struct SourceRate
	{
		hash key;
		uint64_t start[3] = {};
		uint32_t count[3] = {};
	};
	// SHA-256 of the source key of a connection.
	static hash broadcast_source_key(const P2PClient* client);
	// Counts one broadcast of the source at now (steady microseconds). False with the failing window's count and
	// age when a limit is passed. Loop thread.
	bool check_broadcast_rate(const hash& source, uint64_t now, uint32_t& count, double& seconds);
	size_t source_rate_count() const { return m_sourceRates.size(); }

	// Where a broadcast share stands against the current miner data.
	enum class BroadcastHeight { Accept, Ignore, Ban };
	BroadcastHeight check_broadcast_height(const P2PClient* client, const PoolBlock& block, const MinerData& miner_data, int64_t now_ns) const;

	// Outcomes of the last 64 timestamp checks of incoming shares, newest in bit 0 (1 = rejected).
	uint64_t timestamp_reject_history() const { return m_timestampRejects; }

	// The peer file: "a.b.c.d:port" or "[v6]:port", one a line, in list order.
	static constexpr const char* PEER_FILE_NAME = "quorix_peers.txt";
	std::string peer_file_path() const;
	// Tor v3 and I2P addresses that shares announced, one a line; read only with a Tor or an I2P proxy.
	static constexpr const char* ONION_PEER_FILE_NAME = "quorix_onion_peers.txt";
	static constexpr const char* I2P_PEER_FILE_NAME = "quorix_i2p_peers.txt";
	// Adds the peers of the seed nodes (built-in chains, DNS on) and of the file; nothing already listed, local,
	// reserved, banned or past the cap. With a Tor or I2P proxy the onion or I2P file's keys go to the side chain.
	void load_peer_list();
	// Appends to a "," separated list what each endpoint gives: the strings of its TXT records, or else its own
	// addresses with this port.
	void query_seed_nodes(std::string& list, const std::vector<std::string>& endpoints, int port) const;
	// Any thread; one save at a time. Replaces the file only once the new one is on disk.
	void save_peer_list();
	// Loop thread: save_peer_list on a libuv worker.
	void save_peer_list_async();
	// Merges a "," separated address list into the peer list; returns the number added.
	size_t add_peers_from_list(const std::string& list);
	uint64_t last_peer_list_save() const { return m_lastPeerListSave.load(); }

	// The proven addresses (see mark_proven), one a line as in the peer file with " w" and the weight: dialled first
	// after a restart by weight, whatever this node's own address now is. Older nodes ignore it; the peer file holds
	// them too.
	static constexpr const char* PROVEN_PEER_FILE_NAME = "quorix_proven_peers.txt";
	// The outgoing links that brought this node the most shares in its run (P2PPeerTable::anchors), one a line as in
	// the peer file: the next run dials them before any other, whatever its own address. Written with the peer file
	// once one of this run's links brought a share; only the first ANCHOR_PEERS of other network groups are read.
	static constexpr const char* ANCHOR_PEER_FILE_NAME = "quorix_anchor_peers.txt";
	static constexpr size_t ANCHOR_PEERS = 4;
	// Reads a peer file into the table (proven: as proven addresses); a file that cannot be read, or damaged
	// entries, get one line. Returns the number added.
	size_t load_peer_file(const std::string& path, bool proven);
	// The entries of a peer file's text ("," or line feed separated), parsed without a log line each; damaged counts
	// those that are no IP address and port.
	size_t add_peers_from_file_text(const std::string& text, bool proven, size_t& damaged);
	// The anchor file, read as a peer file (one line when damaged or unreadable) into the anchors to dial; returns
	// how many there are.
	size_t load_anchor_file();
	size_t add_anchors_from_file_text(const std::string& text, size_t& damaged);
	// The anchors still to dial (any thread).
	std::vector<PeerListEntry> anchor_peers() const;

	// Peer list (any thread; each takes the peer-list lock).
	void remove_peer_from_list(const P2PClient* client);
	void remove_peer_from_list(const raw_ip& ip);
	// A connected peer announced its listening port: add or refresh its entry.
	void add_announced_peer(const P2PClient* client);
	size_t peer_list_size() const;
	// Proven entries first (see P2PPeerTable::entries).
	std::vector<PeerListEntry> peer_list() const;
	size_t proven_peer_count() const;
	// The peer gave, unasked, a share new to the side chain at its tip (see P2PClient::on_useful_work): the address
	// and port this node dialled become proven, or weigh more. A connection that came in proves nothing. Loop thread.
	void mark_proven(const P2PClient* client);

	// Handshake hash: Keccak-256 of (challenge as 8 little-endian bytes, consensus ID, salt as 8 little-endian bytes).
	static void handshake_hash(uint64_t challenge, const hash& consensus_id, uint64_t salt, hash& out);
	// Bytes 24..31 of the hash as a little-endian number, times the difficulty, stay below 2^64.
	static bool handshake_has_pow(const hash& solution);

	const hash& consensus_id() const { return m_consensusId; }
	uint64_t peer_id(size_t index) const { return m_peerIds[index]; }
	uint32_t max_outgoing_peers() const { return m_maxOutgoingPeers.load(); }
	uint32_t max_incoming_peers() const { return m_maxIncomingPeers.load(); }
	uint32_t max_incoming_localhost_peers() const { return m_maxIncomingLocalhostPeers.load(); }
	uint32_t onion_connections() const { return m_onionConnections.load(); }

	// ---- What the console drives (any thread).
	void set_max_outgoing_peers(uint32_t n) { m_maxOutgoingPeers.store(n); }
	void set_max_incoming_peers(uint32_t n) { m_maxIncomingPeers.store(n); }
	void set_max_incoming_localhost_peers(uint32_t n) { m_maxIncomingLocalhostPeers.store(n); }

	uint32_t i2p_connections() const { return m_i2pConnections.load(); }
	uv_loop_t* get_loop() { return &m_loop; }
	int listen_port() const { return m_listenPort; }

	// Share side
	BlockCache* cache() const { return m_cache.get(); }

	// Start-up only: keeps a copy of a share read from the block cache unless one with that id is held already.
	void add_cached_block(const PoolBlock& block);
	// Frees the cached-block map for good (the side chain has caught up by then).
	void clear_cached_blocks();
	// Once the node can verify shares (its start-up is complete), adds the cached shares to the side chain on a
	// libuv worker, lowest first and verified as any share from a peer, so that a node without reachable peers
	// keeps its chain across a restart. Loop thread; runs once. False when nothing was queued.
	bool add_cached_blocks_to_side_chain();
	bool cached_blocks_added() const { return m_cachedBlocksAdded.load(); }
	bool has_cached_blocks() const;
	size_t cached_block_count() const;
	// Copies a cached share out; false when the map is gone or does not hold the id.
	bool get_cached_block(const hash& id, PoolBlock& out) const;

	// Parses a share into the server's reusable record. Returns the reader's code (0 on success).
	uint32_t deserialize_block(const uint8_t* buf, size_t size, bool compact, bool pruned_allowed, uint64_t received_timestamp);
	const PoolBlock& parsed_block() const { return *m_block; }
	PoolBlock& parsed_block() { return *m_block; }

	// Queues a share for all peers in full, pruned and (when both the share and its parent carry transactions)
	// compact form. Called by the side chain under its index lock: it only builds the blobs and queues them.
	void broadcast(const PoolBlock& block, const PoolBlock* parent);

	struct Broadcast
	{
		hash id;
		std::vector<uint8_t> blob;
		std::vector<uint8_t> pruned_blob;
		std::vector<uint8_t> compact_blob;
		std::vector<uint8_t> compact_unpruned_blob;
		hash parent;
		std::vector<hash> uncles;
		// Steady microseconds when the share arrived (0 when unknown).
		uint64_t received_time = 0;
	};
	// Builds the four forms of a share once: full; pruned (outputs replaced by their total, their encoded length and
	// the id); compact and compact unpruned (pruned or full with each transaction id replaced by its position in the
	// parent's list, or 0 + id), built only when the share and the parent both carry transactions. Null when the
	// share does not serialise.
	static std::shared_ptr<Broadcast> make_broadcast(const PoolBlock& block, const PoolBlock* parent);

	// What a peer gets of a queued share. All size comparisons are strict: at equal sizes the pruned form wins over
	// a compact one and the full form over the compact unpruned one.
	enum class BroadcastForm { Notify, Full, Pruned, Compact, CompactUnpruned };
	static BroadcastForm choose_broadcast_form(uint32_t protocol_version, bool peer_has_block, bool peer_has_parent, bool peer_has_uncles,
		size_t full_size, size_t pruned_size, size_t compact_size, size_t compact_unpruned_size);
	// The peer's choice for one queued share, from its ring of recent ids.
	static BroadcastForm choose_broadcast_form(const P2PClient* client, const Broadcast& b);

	// Takes the queued broadcasts out (the network loop sends them).
	std::vector<std::shared_ptr<Broadcast>> take_broadcasts();

	// ---- Timer (p2p_server_timer.cpp). Loop thread (or the owner's thread when the server has no loop thread).

	// The periodic steps of one tick, chosen by the tick number alone (see timer_steps).
	enum TimerStep : uint32_t
	{
		TIMER_CONNECT_INITIAL = 1u << 0,   // tick 1 with addpeers: connect to them and do nothing else
		TIMER_EVERY_TICK      = 1u << 1,   // missing blocks, peer-list requests and save, upkeep, daemon health, template age
		TIMER_FLUSH_CACHE     = 1u << 2,   // t mod 30 = 2, not on tick 1
		TIMER_LOCAL_STATS     = 1u << 3,   // t mod 30 = 5
		TIMER_EXPIRE_SEEN     = 1u << 4,   // t mod 256 = 0: relay deduplication sets
		TIMER_PRUNE_RATES     = 1u << 5,   // t mod 30 = 7: broadcast rate map
		TIMER_SIDE_CHAIN      = 1u << 6,   // t mod 30 = 3: seen-share expiry and the stuck-chain warning
		TIMER_UPDATE_CHECK    = 1u << 7,   // t mod 1800 = 0
	};
	static uint32_t timer_steps(uint64_t tick, bool has_initial_peers);

	// One run of the timer body (tick + 1). Returns true when this tick queued (or did) the block-cache flush.
	bool on_timer();
	uint64_t timer_ticks() const { return m_timerTicks; }

	// Reconnects the node to its next daemon host when its ZMQ feed stopped, when the daemon is two or more blocks
	// behind the side chain's last five shares, or when it sent nothing for 300 seconds.
	void check_daemon_health();
	// The hourly (or forced, from the console: any thread) check for a newer software version in the PPLNS window.
	void check_for_updates(bool force = false) const;
	// Difficulty of the PPLNS window's shares of this software: all of them, and those of a newer version.
	void newer_version_difficulty(difficulty_type& total, difficulty_type& newer) const;
	// The "p2p" file of the data API's local directory.
	void api_update_local_stats();
	std::string local_stats_text() const;
	// The upkeep's newer-version flag, set by tests.
	void set_newer_version_majority_for_tests(bool b) { m_newerVersionMajority.store(b); }

	void set_shutting_down() { m_shuttingDown.store(true); }

	// Loop thread: sends the queued broadcasts to every ready peer in the smallest form it can rebuild.
	void on_broadcast();

	// Monero block relay. Loop thread unless noted.
	static constexpr size_t MAX_MONERO_CHECKS = 60;
	static constexpr uint64_t MONERO_SEEN_SECONDS = 21600;
	void broadcast_monero_blocks(std::vector<std::vector<uint8_t>>& blobs);   // any thread
	void broadcast_monero_block(const uint8_t* payload, uint32_t size, const P2PClient* source, bool already_recorded);
	bool remember_monero_block_broadcast(const hash& block_hash);             // any thread
	void forget_monero_block_broadcast(const hash& block_hash);               // any thread
	// Drops keys recorded more than MONERO_SEEN_SECONDS before now (steady seconds); the timer calls it.
	void expire_monero_block_broadcasts(uint64_t now);
	size_t monero_seen_count() const;
	void submit_monero_blocks();
	size_t monero_checks_pending() const { return m_moneroChecks.size(); }
	size_t monero_submits_pending() const { return m_moneroSubmitQueue.size(); }
	uint64_t monero_blocks_submitted() const { return m_moneroSubmitted.load(); }
	uint64_t monero_blocks_rejected() const { return m_moneroRejected.load(); }
	uint64_t monero_submit_failures() const { return m_moneroSubmitFailed.load(); }

	// Loop thread, each tick while shares wait for relatives: asks random ready peers for the parent and the first
	// two missing uncles of every unverified share (cached shares instead where held), none that is on its way or
	// being checked; a tick that finds nothing missing stops the ticks' search until the next share comes.
	void download_missing_blocks();

	bool check_missing_blocks() const { return m_checkMissingBlocks; }

	// ---- Catch-up downloads (p2p_server_catch_up.cpp). Loop thread unless noted.
	// The protocol version this node speaks and announces (tests set an older one to play a node without 1.5).
	uint32_t protocol_version() const { return m_protocolVersion; }
	void set_protocol_version_for_tests(uint32_t v) { m_protocolVersion = v; }
	// Writes a BLOCK_REQUEST for id to target unless a request for it is on its way or the share is being checked.
	// namer: the connection whose announcement made us ask (0: none). False when nothing was sent.
	bool request_block(P2PClient* target, const hash& id, const char* tag, uint64_t namer = 0);
	// Sends what the walk allows now: more of the parent line, and its shares to the peers that can serve them.
	void pump_downloads();
	const P2PDownload& download_book() const { return m_download; }
	// The serving budgets (loop thread).
	P2PServing& serving() { return m_serving; }
	// Lines about peers held for their budgets: at most one per address (and one about all peers) in this time.
	static constexpr int64_t SERVING_LOG_INTERVAL_US = static_cast<int64_t>(P2PServing::REFILL_SECONDS) * 1000000;
	// Any thread.
	uint64_t block_requests_sent() const { return m_blockRequestsSent.load(); }
	uint64_t ancestor_requests_sent() const { return m_ancestorRequestsSent.load(); }

	// Outgoing connections and peer upkeep (loop thread unless noted). The timer runs update_peer_connections on
	// every tick (which also dials the operator's peers again), and connect_to_peers with the addpeers text on its
	// first tick.
	void update_peer_connections();
	// Connects to every address of a "," separated list (host names through the proxy, or resolved) and keeps each
	// as an operator peer.
	void connect_to_peers(const std::string& peer_list);
	// Any thread (the console's addpeers): the loop connects to these soon.
	void connect_to_peers_async(const std::string& peer_list);
	// Loop thread, each tick: dials again every operator peer without a connection whose last attempt is old enough.
	void redial_operator_peers(uint64_t now);
	// A connection past its handshake was seen (drives the isolated-node notice only).
	bool had_good_peer() const { return m_hadGoodPeer.load(); }
	// The pool network was reached: a peer gave the node a share it accepted (new to the side chain), or a peer the
	// operator named (addpeers) finished its handshake. A handshake alone proves nothing: anyone can make one.
	bool pool_network_reached() const { return m_poolNetworkReached.load(); }
	// The node has had no peer past its handshake for NETWORK_LOST_GRACE_SECONDS (any thread). A lost link is
	// usually back within seconds: until then the miners keep their connections and logins go on.
	static constexpr uint64_t NETWORK_LOST_GRACE_SECONDS = 20;
	bool network_lost() const;
	// The one judgement of every rule about the pool network (any thread): it was reached and is now lost. Then the
	// miners are sent away and logins refused until a peer is back; a node that never reached it mines alone.
	bool pool_network_lost() const { return pool_network_reached() && network_lost(); }
	// Connections whose handshake completed, for the "pool network reached" judgement (any thread). A bare TCP
	// connection is no pool network.
	uint32_t num_peers() const { return m_numPeers.load(); }
	// Addresses the operator gave (addpeers option and console command) are kept and dialled again whenever there
	// is no connection to them: first after REDIAL_FIRST_SECONDS, then twice as long after each attempt, at most
	// this many seconds apart.
	static constexpr uint64_t OPERATOR_PEER_RETRY_SECONDS = 60;
	static constexpr uint64_t REDIAL_FIRST_SECONDS = 1;
	// Peers lost after their handshake are dialled again the same way at the listening port they announced (an
	// incoming peer's too, so that either side restores the link), for this long and this many at a time. Only
	// public addresses (is_public_peer_address): a peer must not steer the node's dials at local services. One
	// address (a host, see P2PEviction::address_key) and one network group hold only a few entries, so that junk
	// handshakes from a few networks only push out their own; the node's own links that fed it go last, then peers
	// that dialled in and fed it, never pushed out by a peer of a lower rank.
	static constexpr uint64_t LOST_PEER_REDIAL_SECONDS = 600;
	// A lost outgoing link that fed the node lately (within this long before it went: a link the rotation would not
	// have closed for being quiet, ROTATE_QUIET_SECONDS) keeps its place until this long after it last fed the node,
	// whatever its dials return and whoever else wants the place (the picks, other lost peers, extra links): its
	// place counts as taken. It is dialled at its own steps while kept, 1, 2 and 4 s after it went, then every
	// KEPT_LINK_REDIAL_SECONDS, also while every other place is full; after that it is a lost peer as any other. So
	// a relay that restarts, or comes back from an outage of up to some nine minutes, is linked again within seconds,
	// whether its dials timed out, were refused or failed at once; and a peer that fed the node once cannot hold a
	// place by dropping and coming back, since a link back in its kept place goes on with the lost one's clock
	// (P2PClient::m_fedBefore). Only the node's own links are kept: a peer that dialled in chose its address, and
	// one that echoes a share and drops would otherwise choose where the node dials.
	static constexpr uint64_t LOST_LINK_KEEP_SECONDS = 600;
	static constexpr uint64_t KEPT_LINK_REDIAL_SECONDS = 4;
	// An outgoing dial not connected after this long is abandoned as a failed connection (the upkeep's tick): a dial
	// to an address that does not answer would hold its address (no second dial while one is on its way) until the
	// kernel gives up, some two minutes with SYNs up to a minute apart, and a relay back from an outage would wait
	// for the next of them.
	static constexpr uint64_t CONNECT_TIMEOUT_SECONDS = 10;
	// Data a peer leaves unacknowledged this long ends its connection (TCP_USER_TIMEOUT), instead of sitting in TCP's
	// retransmission back-off, which can leave a link dead for a minute after an outage ended: the node then dials
	// the lost link again.
	static constexpr uint32_t USER_TIMEOUT_SECONDS = 30;
	uint32_t user_timeout_ms() const override { return USER_TIMEOUT_SECONDS * 1000; }
	// A link with nothing to send is probed after this long without traffic: a link that died in an outage ends within
	// the user timeout whatever the node sends, and one whose peer closed it meanwhile at the first probe after the
	// outage, and the node dials it again (before, such a link went unnoticed until the node's next peer-list request,
	// up to two minutes later).
	static constexpr uint32_t KEEPALIVE_IDLE_SECONDS = 15;
	uint32_t keepalive_idle_seconds() const override { return KEEPALIVE_IDLE_SECONDS; }
	// When its peers seem to hide the pool network, the node reaches back to addresses that brought it the chain
	// before (proven ones, heaviest first, then the last run's anchors) before fresh draws from the table; one it
	// dialled so is tried again only after this long.
	static constexpr uint64_t REACH_BACK_RETRY_SECONDS = 600;
	// Of these, the first whose dial starts is the extra link; one whose dial fails at once is not held back.
	static constexpr size_t REACH_BACK_TRIES = 8;
	// A peer says where it listens (LISTEN_PORT) in the write that ends its handshake. One that has not this long
	// after both sides were through it is closed, its address banned: broadcasts, peer lists, the rotation and the
	// stale rule pass over a connection that has not, so it would hold a place none of them can close and earn by
	// copies of shares the node gave only its other links.
	static constexpr uint64_t LISTEN_PORT_SECONDS = 10;
	static constexpr size_t LOST_PEERS_MAX = 32;
	static constexpr size_t LOST_PEERS_PER_ADDRESS = 1;
	static constexpr size_t LOST_PEERS_PER_GROUP = 4;
	size_t lost_peer_count() const { return m_lostPeers.size(); }   // loop thread
	// A part of the outgoing links (limit / PROVEN_OUTGOING_DIVISOR) goes to proven addresses when any are known.
	static constexpr uint32_t PROVEN_OUTGOING_DIVISOR = 2;
	// An outgoing link that gave no share new to the side chain for ROTATE_QUIET_SECONDS while another peer did is
	// closed (at most one every ROTATE_INTERVAL_SECONDS) and its address left out of the pick for as long.
	static constexpr uint64_t ROTATE_QUIET_SECONDS = 600;
	static_assert(LOST_LINK_KEEP_SECONDS == ROTATE_QUIET_SECONDS, "a kept place lasts as long as its link would not be quiet");
	static constexpr uint64_t ROTATE_INTERVAL_SECONDS = 60;
	// No peer gave a share new to the side chain for STALE_BLOCK_TIMES block times (at least STALE_MIN_SECONDS),
	// where the pool's hashrate brings one every block time: the node's peers may be hiding the pool network. It
	// warns and dials one extra outgoing link, to a network group it has no link to, every STALE_RETRY_SECONDS
	// (closing the quietest outgoing link first once it has the extra one).
	static constexpr uint64_t STALE_BLOCK_TIMES = 60;
	static constexpr uint64_t STALE_MIN_SECONDS = 300;
	static constexpr uint64_t STALE_RETRY_SECONDS = 120;
	uint64_t stale_share_seconds() const;
	uint64_t last_peer_share_at() const { return m_lastPeerShareAt.load(); }
	// Any thread: a share this node's own rigs found entered the side chain. The timer judges whether such shares
	// reach the pool network (OwnShareWatch, p2p_server_share_watch.cpp); when they stop, the node warns, dials its
	// addpeers and seed nodes again at once and opens the stale rule's extra links until one gets in again.
	void note_own_share(const PoolBlock& block);
	const OwnShareWatch& own_share_watch() const { return m_ownShareWatch; }
	void set_operator_peer_retry_seconds(uint64_t seconds) { m_operatorPeerRetrySeconds = seconds; }
	size_t operator_peer_count() const { return m_operatorPeers.size(); }   // loop thread
	bool newer_version_majority() const { return m_newerVersionMajority.load(); }
	const P2PClient* lowest_ping_peer() const { return m_lowestPingPeer; }
	// The side chain's default P2P port: 27888 mini, 37890 nano, 27889 main and any private chain.
	int default_p2p_port() const;
	// Asks the daemon for its peer list; the answer fills the daemon peer list on the loop thread.
	void load_monerod_peer_list();
	// Loop thread: a /get_peer_list answer (the daemon peer list stays as it was when it is not usable).
	void on_monerod_peer_list(const char* data, size_t size);
	const std::vector<PeerListEntry>& monerod_peer_list() const { return m_monerodPeerList; }

	// Aux job donations (loop thread unless noted). The timer calls expire_aux_job_donations every 256 ticks.
	// Makes the payload the server's donation (unless dedupe_done is false and its key was seen before) and sends
	// it to every ready peer of protocol 1.3 or higher except the source.
	void broadcast_aux_job_donation(const uint8_t* payload, uint32_t size, int64_t timestamp, const P2PClient* source, bool dedupe_done);
	// One AUX_JOB_DONATION to one peer; a peer that cannot take it is disconnected (false).
	bool send_aux_job_donation(P2PClient* client, const uint8_t* payload, uint32_t size);
	void expire_aux_job_donations();
	// Any thread: a donation of this node's own, stored and relayed by the loop.
	void donate_aux_jobs_async(std::vector<uint8_t>&& payload, int64_t timestamp);
	const AuxJobDonations& aux_job_donations() const { return *m_auxDonations; }
	// Checks donations against another master key from now on, forgetting what was stored (tests).
	void set_aux_job_donation_master_key(const hash& key);

protected:
	void on_shutdown() override;

	static void on_broadcast_async(uv_async_t* async);

	static void on_timer_callback(uv_timer_t* timer);
	static void on_peer_table_async(uv_async_t* async);

	SideChain& m_sideChain;
	SideChainHost* m_node;
	hash m_consensusId;
	uint64_t m_startTime;

	std::unique_ptr<BlockCache> m_cache;
	mutable uv_rwlock_t m_cachedBlocksLock;
	std::unordered_map<hash, PoolBlock*>* m_cachedBlocks = nullptr;
	// The map being filled from the block cache during construction, without the lock (see the constructor).
	std::unordered_map<hash, PoolBlock*>* m_loadingCachedBlocks = nullptr;
	bool m_cachedBlocksComplete = false;

	std::string m_initialPeers;
	uint32_t m_externalListenPort;
	std::atomic<uint32_t> m_maxOutgoingPeers;
	std::atomic<uint32_t> m_maxIncomingPeers;
	std::atomic<uint32_t> m_maxIncomingLocalhostPeers;
	bool m_hasOnionKey;
	bool m_hasI2PKey;

	// Seeded from the system's random source; after construction drawn only on the loop thread.
	std::mt19937_64 m_rng;

	// Guards the scratch block and the last parsed blob from the parse until the handler is done with it.
	std::mutex m_parseLock;
	std::unique_ptr<PoolBlock> m_block;
	std::vector<uint8_t> m_lastBlob;
	bool m_lastCompact = false;
	bool m_lastPrunedAllowed = false;

	uv_timer_t m_timer;
	uint64_t m_timerTicks = 0;
	uint64_t m_timerIntervalSeconds = 2;
	// Queues the block-cache flush on a libuv worker (in place without a loop thread); false when not queued.
	bool flush_cache();

	// Clear net, onion, I2P, onion and I2P; nonzero and pairwise different.
	uint64_t m_peerIds[4];

	mutable uv_mutex_t m_peerListLock;
	P2PPeerTable m_peerTable;
	// The anchor file's peers, dialled once by the next upkeep before any other (under m_peerListLock).
	std::vector<PeerListEntry> m_anchorPeers;
	// The same, kept for the node's reach back when its peers seem to hide the pool network (under m_peerListLock).
	std::vector<PeerListEntry> m_lastRunAnchors;

	std::string m_dataDir;
	std::mutex m_peerListSaveLock;
	std::atomic<uint64_t> m_lastPeerListSave{ 0 };

	std::atomic<uint32_t> m_onionConnections{ 0 };
	std::atomic<uint32_t> m_i2pConnections{ 0 };
	bool m_proxyIsI2P;

	std::mutex m_broadcastLock;
	std::vector<std::shared_ptr<Broadcast>> m_broadcastQueue;
	uv_async_t m_broadcastAsync;
	std::atomic<bool> m_checkMissingBlocks{ false };

	std::unordered_map<hash, SourceRate> m_sourceRates;

	// Timestamp check of incoming shares (loop thread): the last two ids examined, the reject history and the
	// wall-clock second of the last warning.
	hash m_timestampIds[2];
	uint64_t m_timestampRejects = 0;
	int64_t m_lastTimestampWarning = 0;

	// What peers' requests make the node send (p2p_server_serving.h, p2p_server_answers.cpp); loop thread.
	P2PServing m_serving;
	AddressLogLimiter m_servingLog{ SERVING_LOG_INTERVAL_US };
	log::RateLimiter m_serverServingLog{ SERVING_LOG_INTERVAL_US };
	// Sizes the serving budgets from the shares the side chain holds, when they were last sized before this interval;
	// before a request is judged, and at each timer tick.
	static constexpr uint64_t SERVING_SIZE_INTERVAL_US = 2000000;
	uint64_t m_servingSizedAt = 0;
	void update_serving_budgets(uint64_t now_us);
	// Answers held peers' waiting requests while the budgets have room (serve_waiting_peers), reads those whose
	// queue has room again, and lets go those that closed their connection; each timer tick.
	void resume_held_peers();
	// A serve pass: while the server's budget (or for earners the earners') has room, the waiting requests are
	// answered one at a time in the order of P2PServing::WaitLine, the least taken group and source first. Runs when
	// a request is queued, when the room is back and at each tick; not within itself. m_servingLine: a peer's requests
	// wait for the server's budget (or the earners'), so a new request of another peer queues behind them rather than
	// being answered at once.
	void serve_waiting_peers(uint64_t now_us);
	bool m_servingLine = false;
	bool m_servingPass = false;
	P2PServing::WaitLine<P2PClient> m_servingWaitLine;
	// While requests wait for the server's budget (or the earners'), a pass also runs when its room is back: an
	// asker answered in a pass asks again right after it, when the rest of the room has gone to the line and the next
	// answer overdrew it; the tick alone would serve it in bursts of what it has pending and leave the rest to the
	// crowd. Initialised with the timer, closed at shutdown.
	uv_timer_t m_servingTimer{};
	bool m_servingEarnersWait = false;
	void arm_serving_timer(uint64_t now_us);
	static void on_serving_timer(uv_timer_t* timer);

	// What peers earn by the shares they bring (loop thread).
	P2PEarning m_earning;
	P2PGiftMemory m_giftMemory;
	// A peer brought, unasked, a copy of a share the node had already (a broadcast, or an announcement when only the id
	// is known): it brings the chain when the node holds the share verified near its tip; while the first copy is
	// still being checked, it is credited once the check ends.
	void credit_copy(P2PClient* client, const PoolBlock& block);
	void credit_pending_copies(const hash& id, bool passed);

	// Catch-up downloads (loop thread): every share asked for until it is checked, and the walk.
	P2PDownload m_download;
	uint64_t m_lastDownloadToken = 0;
	uint32_t m_protocolVersion = PROTOCOL_VERSION;
	std::atomic<uint64_t> m_blockRequestsSent{ 0 };
	std::atomic<uint64_t> m_ancestorRequestsSent{ 0 };
	// The connection with this token, or null.
	P2PClient* find_download_peer(uint64_t token) const;
	// A peer whose word about the parent line proved false, or that vouched for a share whose height is not its
	// parent's + 1 (the reason, for the log): banned and closed.
	void punish_peer(uint64_t token, const char* why);
	// A share at the end of the pipeline whose parent is missing: a walk down the line starts from it. sender: the
	// download token of the connection it came from (0: the cache file), which pays if its height proves false only
	// where it vouched for the share (relayed it unasked, or answered the tip request with it).
	void start_walk(const PoolBlock& block, uint64_t sender);
	// A share that came unasked (how: for the log), or as a peer's tip, whose height is known false: refused, with a
	// line; the caller drops the peer. An honest node sends such shares only once it has verified them.
	bool vouched_share_lies(const P2PClient* client, const PoolBlock& block, const char* how);
	// The side chain's height of a share it holds.
	bool held_height(const hash& id, uint64_t& height) const;

	P2PClient* m_lowestPingPeer = nullptr;

	uv_mutex_t m_peerTableLock;
	uv_async_t m_peerTableAsync;

	std::atomic<bool> m_shuttingDown{ false };

	// Monero block relay
	void on_monero_check_done(MoneroBlockCheckJob* job);
	bool queue_monero_check(MoneroBlockCheckJob* job);
	void free_monero_checks();
	static void on_monero_blobs_async(uv_async_t* async);

	std::mutex m_moneroBlobsLock;
	std::vector<std::vector<uint8_t>> m_moneroBlobs;
	uv_async_t m_moneroBlobsAsync;
	mutable std::mutex m_moneroSeenLock;
	std::unordered_map<uint64_t, uint64_t> m_moneroSeen;
	std::deque<MoneroBlockCheckJob*> m_moneroChecks;
	std::deque<std::string> m_moneroSubmitQueue;
	std::atomic<uint64_t> m_moneroSubmitted{ 0 };
	std::atomic<uint64_t> m_moneroRejected{ 0 };
	std::atomic<uint64_t> m_moneroSubmitFailed{ 0 };

	// Outgoing connections and peer upkeep
	// One outgoing attempt of the upkeep, by address or by host name through the proxy; false when it did not
	// start. Virtual so that tests can count attempts without dialling.
	virtual bool start_upkeep_connection(bool is_v6, const raw_ip& addr, int port);
	virtual bool start_upkeep_connection(const std::string& host, int port);
	static void on_connect_to_peers_async(uv_async_t* async);

	std::atomic<bool> m_hadGoodPeer{ false };
	std::atomic<bool> m_poolNetworkReached{ false };
	std::atomic<uint32_t> m_numPeers{ 0 };

	// What the operator gave, by address text and port; loop thread only.
	struct OperatorPeer
	{
		std::string host;
		int port = 0;
		bool is_v6 = false;
		// Steady seconds of the last dial, and the wait before the next one while unconnected.
		uint64_t last_attempt = 0;
		uint64_t retry = REDIAL_FIRST_SECONDS;
		// The address the last dial went to (a host name resolved), for finding its connection.
		bool has_addr = false;
		raw_ip addr;
	};
	std::vector<OperatorPeer> m_operatorPeers;
	uint64_t m_operatorPeerRetrySeconds = OPERATOR_PEER_RETRY_SECONDS;
	// Dials one operator peer (host names through the proxy, or resolved); false when no attempt started.
	bool dial_operator_peer(OperatorPeer& peer);
	bool is_connected_to(const OperatorPeer& peer) const { return find_connection(peer) != nullptr; }
	// The open connection to this operator peer, or null.
	const P2PClient* find_connection(const OperatorPeer& peer) const;
	// A connection to this address and listening port (on loopback the port tells nodes apart) is open.
	bool is_connected_to(const raw_ip& addr, int port) const { return find_connection(addr, port) != nullptr; }
	P2PClient* find_connection(const raw_ip& addr, int port) const;

	// A peer whose link ended after the handshake, to dial again with back-off; loop thread only.
	struct LostPeer
	{
		bool is_v6 = false;
		raw_ip addr;
		int port = 0;
		uint64_t lost_at = 0;
		uint64_t next_attempt = 0;
		uint64_t retry = 0;
		// When the peer last fed the node (brought the chain, or a Monero block new to the node; see
		// P2PClient::last_fed_at), 0 = never.
		uint64_t fed_at = 0;
		// The node had dialled it: the place was one of its outgoing links.
		bool outgoing = false;
		// It fed the node lately: the rotation would not have closed its link for being quiet.
		bool fed(uint64_t now) const { return fed_at && (now < fed_at + LOST_LINK_KEEP_SECONDS); }
		// One of the node's own links that fed it lately: its place is kept, whatever its dials return, and it is
		// dialled at its own steps.
		bool kept(uint64_t now) const { return outgoing && fed(now); }
	};
	std::vector<LostPeer> m_lostPeers;

	// Rotation of outgoing links and the stale-share watch (loop thread unless atomic).
	std::atomic<uint64_t> m_lastPeerShareAt{ 0 };
	uint64_t m_lastRotationAt = 0;
	uint64_t m_lastStaleAttemptAt = 0;
	uint64_t m_lastStaleWarningAt = 0;
	// Addresses of replaced links -> steady second until which the pick leaves them out.
	std::unordered_map<raw_ip, uint64_t, RawIpHasher> m_rotatedOut;
	// The own-share watch (loop thread): its judgement, the time of the next warning, what it does when it warns.
	OwnShareWatch m_ownShareWatch;
	bool m_ownSharesLeftOut = false;
	uint64_t m_nextOwnSharesWarningAt = 0;
	// Judges the own shares due (the timer, once a minute); warns and dials when they stay out of the chain.
	void watch_own_shares(uint64_t now);
	// Dials now every operator peer without a link and every seed node (built-in chains, DNS on) not linked.
	void dial_known_nodes_now(uint64_t now);
	// The warnings' advice to the operator: the option and the port to add a node it knows.
	std::string add_known_node_advice() const;
	// Closes the outgoing link that brought nothing of the chain longest when it qualifies (see ROTATE_QUIET_SECONDS);
	// loop thread. kept: links left alone (the operator's, the longest records).
	void rotate_outgoing(uint64_t now, const std::unordered_set<const P2PClient*>& kept);
	// The outgoing link, not a kept one, that brought nothing of the chain for the longest time (since: from when), or
	// null.
	P2PClient* quietest_outgoing(const std::unordered_set<const P2PClient*>& kept, uint64_t& since) const;
	// False when there is none to close.
	bool close_quietest_outgoing(uint64_t now, const std::unordered_set<const P2PClient*>& kept);
	// The outgoing links (not the operator's, clear net) whose dialled address has the longest record of this run in
	// the peer table (P2PPeerTable::ranks_before; a reconnect keeps it), one of a network group, at most ANCHOR_PEERS.
	std::vector<const P2PClient*> longest_record_links(const std::unordered_set<const P2PClient*>& operator_links) const;
	// Addresses the node reached back to (see REACH_BACK_RETRY_SECONDS) -> the steady second it dialled them.
	std::unordered_map<raw_ip, uint64_t, RawIpHasher> m_reachedBackAt;
	// Closes it without a ban; the pick leaves its address out for ROTATE_QUIET_SECONDS and it is no lost link.
	void close_outgoing_link(P2PClient* client, uint64_t now, const char* why);
	// A handshaken connection is going away (reset): remember where its peer listens.
	void remember_lost_peer(const P2PClient* client, uint64_t now);
	// Dials the lost peers due for another attempt, the node's own links that fed it lately (kept_links:
	// LostPeer::kept) or the others, through dial, which says whether it dialled. A kept one is dialled at its own
	// steps whatever dial returns: its place is kept for it. Any other that was not dialled (no room in the outgoing
	// budget, a network group already linked, a dial still on its way) waits for a later tick, its back-off
	// unchanged. For each kept one with no dial of this tick, keep (when given) says whether its place is held for it
	// (not while a dial to it is on its way, or its network group has a link); returns the places held. A lost link
	// found back passes on when it last fed the node (P2PClient::m_fedBefore).
	uint32_t redial_lost_peers(uint64_t now, bool kept_links, const std::function<bool(const PeerListEntry&)>& dial,
		const std::function<bool(const PeerListEntry&)>& keep);

	// Incoming slots at the limit: who gives way to a new connection (loop thread).
	P2PEviction m_eviction;
	// Takes a slot for a new incoming connection, displacing one that has not earned its own when full; false
	// when the newcomer itself gives way.
	bool take_incoming_slot(P2PClient* client);
	// Steady second the last pool peer went away, 0 while there is one or before the first.
	std::atomic<uint64_t> m_peerlessSince{ 0 };
	// The no-peer notice of the upkeep: once per loss where peers are configured, once for good where none are.
	bool m_noPeerLogged = false;

	std::atomic<bool> m_cachedBlocksAdded{ false };
	bool m_cachedBlocksQueued = false;
	std::atomic<bool> m_newerVersionMajority{ false };
	bool m_noClearnetP2P = false;
	bool m_dnsEnabled = true;
	mutable uv_mutex_t m_pendingPeersLock;
	std::string m_pendingPeers;
	uv_async_t m_connectToPeersAsync;
	// The daemon's peers on the default port, most recently seen last; loop thread only.
	std::vector<PeerListEntry> m_monerodPeerList;
	// Seed nodes of the built-in chains (deployment data): DNS names with TXT records or addresses, onion service
	// keys and I2P destinations.
	std::vector<std::string> m_seedEndpoints;
	std::vector<hash> m_onionSeedKeys;
	std::vector<hash> m_i2pSeedKeys;

	// Aux job donations
	static void on_local_aux_donation_async(uv_async_t* async);
	std::unique_ptr<AuxJobDonations> m_auxDonations;
	std::mutex m_localAuxDonationLock;
	std::vector<uint8_t> m_localAuxDonation;
	int64_t m_localAuxDonationTimestamp = 0;
	uv_async_t m_localAuxDonationAsync;
};

} // namespace quorix

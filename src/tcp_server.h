// Base of every TCP service of the node (peer-to-peer, Stratum, console): one libuv loop on its own thread,
// listening sockets sharing one port, pooled client objects, outgoing connections (direct or through SOCKS5),
// PROXY protocol (v1 or v2) in front of incoming connections, pooled write buffers, bans and a bounded shutdown.
#pragma once

#include "log.h"
#include "params.h"
#include "util.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

namespace quorix {

struct RawIpHasher
{
	size_t operator()(const raw_ip& ip) const noexcept { return static_cast<size_t>(siphash(ip.data, sizeof(ip.data))); }
};

// Lines about one address (a rig, a peer, a balancer): each address's line is written at most once per interval,
// however often the address connects again, with the count held back for that address since ("N more like it held
// back"). IPv6 addresses count by their /64, as bans do. At most MAX_ADDRESSES are remembered: when all are in their
// interval, lines of further addresses share one once-a-second limit. Any thread.
class AddressLogLimiter
{
public:
	static constexpr size_t MAX_ADDRESSES = 4096;

	explicit AddressLogLimiter(int64_t interval_us) : m_intervalUs(interval_us) {}

	// True when a line about this address may be written at now_us (steady clock); held_back is then the number of
	// its lines held back since the last one written. False counts this one as held back.
	bool allow(const raw_ip& ip, bool is_v6, int64_t now_us, uint64_t& held_back);

	// What the LOG*_LIMITED macros take: the limiter for one address.
	struct Slot
	{
		AddressLogLimiter& limiter;
		raw_ip ip;
		bool is_v6;
		bool allow(uint64_t& held_back) { return limiter.allow(ip, is_v6, steady_microseconds(), held_back); }
	};
	Slot of(const raw_ip& ip, bool is_v6) { return Slot{ *this, ip, is_v6 }; }

private:
	struct Entry
	{
		int64_t next_us;
		uint64_t held_back;
	};

	const int64_t m_intervalUs;
	std::mutex m_lock;
	tsl::robin_map<raw_ip, Entry, RawIpHasher> m_entries;
	log::RateLimiter m_overflow;
};

class TCPServer : public nocopy_nomove
{
public:
	struct Client;

	using allocate_client_callback = Client* (*)();
	// Fills the send scratch buffer (pointer, capacity) and returns the message length, or 0 on failure.
	using SendCallbackBase = Callback<uint64_t, uint8_t*, uint64_t>::Base;
	// One entry of an address list: IPv6 flag, the entry as written, the address alone, the port.
	using AddressCallbackBase = Callback<void, bool, const std::string&, const std::string&, int>::Base;

	// The proxy kind is kept for the derived server only; servers without a proxy pass -1 (NO_PROXY).
	TCPServer(int backlog, allocate_client_callback allocate_client, const std::string& socks5_proxy, Params::ProxyType proxy_type, bool proxy_protocol);

	static constexpr Params::ProxyType NO_PROXY = static_cast<Params::ProxyType>(-1);
	virtual ~TCPServer();

	// Listens on every entry of the list (all on one port) and starts the loop thread. Any failure stops the process.
	void start_listening(const std::string& listen_addresses);
	// Opens one listening socket; address is the text for log lines, built from ip and port when empty.
	bool listen_on_address(bool is_v6, const std::string& ip, int port, std::string& address);

	static void parse_address_list_internal(const std::string& list, AddressCallbackBase& callback);

	// A listen list that cannot be used, found before any server exists: a mistake in the list itself (`text` says
	// what), or an address the system refuses (`error`).
	struct ListenProblem
	{
		std::string ip;
		int port = 0;
		int error = 0;  // errno of bind or listen
		std::string text;
	};

	// The mistakes in a listen list that would stop start_listening: an entry that is not IP:port, a port outside
	// 1..65535, an address that does not parse, two ports, no entry at all. Empty entries (a comma too many) are
	// skipped as start_listening skips them. Empty text when the list is usable.
	static std::string listen_list_mistake(const std::string& list);

	// Opens a listening socket on every entry of the list as start_listening would and keeps them in `held`
	// (the caller closes them), so that a port that two lists share shows up too. False at the first entry
	// that cannot be used, or for a list with a mistake, described in `problem`. Plain sockets: no loop is
	// needed, nothing blocks.
	static bool probe_listen_addresses(const std::string& list, std::vector<int>& held, ListenProblem& problem);

	template<typename T>
	static void parse_address_list(const std::string& list, T&& callback)
	{
		typename Callback<void, bool, const std::string&, const std::string&, int>::template Derived<std::decay_t<T>> cb(std::forward<T>(callback));
		parse_address_list_internal(list, cb);
	}

	// Outgoing connections; loop thread only. The last form takes a client from get_client() with owner, kind,
	// address, port and address text set; it owns the object from then on, whatever it returns.
	bool connect_to_peer(bool is_v6, const char* ip, int port);
	bool connect_to_peer(const std::string& domain, int port);
	bool connect_to_peer(Client* client);
	// Loop thread: abandons every outgoing attempt not connected within this many seconds (steady clock) as a failed
	// connection: its connect callback sees UV_ECANCELED and reports the failure, and its address may be dialled
	// again at once. Returns how many went.
	uint32_t abandon_slow_dials(uint64_t seconds);

	// Any thread. Loopback (127.0.0.1, ::1) is never banned; IPv6 is banned by its /64. True when the address is
	// banned now, false for loopback (a caller's log line must not say otherwise).
	bool ban(bool is_v6, raw_ip ip, uint64_t seconds);
	bool is_banned(bool is_v6, raw_ip ip);

	// Loop thread only. Returns true when the write started (or the client is already closing).
	bool send_internal(Client* client, SendCallbackBase& callback);

	template<typename T>
	bool send(Client* client, T&& callback)
	{
		typename Callback<uint64_t, uint8_t*, uint64_t>::template Derived<std::decay_t<T>> cb(std::forward<T>(callback));
		return send_internal(client, cb);
	}

	// Stops the server and returns when its loop has ended. Safe to call more than once. A server whose loop
	// thread never started stops at once on the calling thread, without waiting for anything.
	void shutdown();
	// Any thread, also while another thread shuts the server down: closes every client connection, keeps
	// listening. Does nothing once shutdown has begun.
	void drop_connections_async();
	// Any thread: shutdown has been called.
	bool shutdown_started() const { return m_shutdownStarted.load() != 0; }

	virtual void print_status();
	virtual int external_listen_port() const { return m_listenPort; }
	// Set on each connection once it is up, in either direction (TCP_USER_TIMEOUT): data unacknowledged this long
	// ends it. 0 leaves the system's behaviour.
	virtual uint32_t user_timeout_ms() const { return 0; }
	// With a user timeout: TCP keepalive probes after this many seconds without traffic (every KEEPALIVE_INTERVAL_SECONDS),
	// so that a connection with nothing to send ends within the user timeout of an outage too. 0: none.
	virtual uint32_t keepalive_idle_seconds() const { return 0; }
	static constexpr uint32_t KEEPALIVE_INTERVAL_SECONDS = 5;
	virtual void on_connect_failed(bool is_v6, const raw_ip& ip, int port);
	virtual void print_bans();
	virtual const char* get_log_category() const;
	// The option that turns the PROXY protocol on for this server, named when a connection brings no valid header.
	virtual const char* proxy_protocol_option() const { return "the PROXY protocol option"; }

	// Descriptors the node keeps for its own work besides outgoing P2P peers: daemon RPC and ZMQ connections of
	// every host, the loops' own handles, the console's socket, the log, the block cache and data-API files.
	static constexpr uint64_t OWN_WORK_DESCRIPTORS = 256;
	// Incoming connections of all servers together stop at limit - reserve (0 when the reserve takes it all).
	static uint32_t incoming_bound_for(uint64_t descriptor_limit, uint64_t reserve);
	// Process-wide: servers accept-and-close new connections while this many incoming ones are open (by default
	// there is no bound: tools and tests). Any thread; the node sets it once before its servers start.
	static void set_incoming_bound(uint32_t bound) { s_incomingBound.store(bound); }
	static uint32_t incoming_bound() { return s_incomingBound.load(); }
	// Incoming connections of all servers open now.
	static uint32_t incoming_sockets() { return s_incomingSockets.load(); }

	uint32_t num_connections() const { return m_numConnections.load(); }
	uint32_t num_incoming_connections() const { return m_numIncomingConnections.load(); }

	// Size class of an n-byte message (n >= 1) and that class's buffer capacity.
	static uint32_t write_buf_class(uint64_t n, uint64_t* capacity = nullptr);

	// A client whose queued writes would hold more than this many bytes of write buffers is dropped.
	static constexpr uint64_t DEFAULT_MAX_WRITE_QUEUE = 16 * 1024 * 1024;
	// Process-wide bound on the write buffers held by queued writes of all servers together. A send that would
	// pass it drops the sending server's client with the largest queue first (which may be the sender).
	static constexpr uint64_t DEFAULT_WRITE_BUDGET = 128 * 1024 * 1024;
	static void set_write_budget(uint64_t bytes) { s_writeBudget = bytes; }
	static uint64_t write_budget() { return s_writeBudget.load(); }
	// Bytes of write buffers held by queued writes of all servers now.
	static uint64_t queued_write_bytes() { return s_queuedWriteBytes.load(); }

	// Pooled write buffers left unused for this long are freed, down to the reserve below.
	static constexpr uint64_t WRITE_BUF_POOL_RESERVE = 1024 * 1024;
	// An incoming connection that has not completed its PROXY protocol header by then is closed.
	static constexpr uint64_t PROXY_HEADER_TIMEOUT_MS = 10000;

	struct WriteBuf
	{
		uv_write_t m_write;
		Client* m_client;
		uint8_t* m_data;
		uint64_t m_dataCapacity;
		WriteBuf* m_next;
	};

	// What one queued write holds: the request with its links and the data block.
	static constexpr uint64_t write_buf_cost(uint64_t capacity) { return sizeof(WriteBuf) + capacity; }

	// One connection. Objects are pooled and reused, never freed while the loop runs: a thread that holds a
	// client pointer across loop iterations compares m_resetCounter to notice that the object was reused.
	struct Client : public nocopy_nomove
	{
		// The derived client owns the read buffer (console and Stratum 1024 bytes, peer-to-peer 131072).
		Client(uint8_t* read_buf, uint32_t read_buf_size);
		virtual ~Client() {}

		virtual uint64_t size() const = 0;
		// Derived clients extend it and call the base.
		virtual void reset();
		virtual bool on_connect() { return true; }
		// The connection can carry the derived protocol (after any PROXY header or SOCKS5 exchange).
		virtual bool on_connection_ready() = 0;
		// New bytes at m_readBuf + m_bytesRead; the derived client adds them to m_bytesRead itself.
		virtual bool on_read(const uint8_t* data, uint32_t size) = 0;
		virtual void on_connect_error(int status) {}
		virtual void on_read_failed(int err) {}
		virtual void on_disconnected() {}

		void close();
		// Bans the address and says so in the log; false (and no such line) when it is this machine's loopback
		// as seen on the socket, which is never banned.
		bool ban(uint64_t seconds);
		void init_addr_string();

		// True when the peer is this machine's loopback address as seen on the socket itself. An address taken
		// from a PROXY header never counts, so a balancer cannot hand its loopback privileges to remote peers.
		bool is_trusted_loopback() const;

		static void on_alloc(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf);

		void on_proxy_protocol(const uint8_t* data, uint32_t size);
		void on_proxy_handshake(const uint8_t* data, uint32_t size);
		// Common end of the PROXY and SOCKS5 steps: hand the connection and any bytes behind the header over.
		void on_ready_after_proxy();
		bool check_read_pointer(const uint8_t* data, uint32_t size, const char* where);

		uint8_t* m_readBuf;
		uint32_t m_readBufSize;

		TCPServer* m_owner;
		Client* m_prev;
		Client* m_next;

		uv_tcp_t m_socket;
		// Outgoing connect request; kept here (not in the read buffer) so it is always suitably aligned.
		uv_connect_t m_connectRequest;
		// Steady microseconds when the outgoing attempt started (abandon_slow_dials); 0 before it did.
		int64_t m_connectStartedAt;

		int m_addressKind; // 0 IPv4, 1 IPv6, 2 domain name (through the SOCKS5 proxy only)
		bool m_isIncoming;
		bool m_readBufInUse;
		bool m_isClosing;
		// The address came from a PROXY protocol header (or the connection came through a balancer at all).
		bool m_addressFromProxy;
		uint32_t m_bytesRead;

		raw_ip m_addr;
		int m_port;
		char m_addrString[72];

		uint32_t m_socks5State;     // 0 none or done, 1 greeting sent, 2 CONNECT sent
		uint8_t m_proxyProtocolState; // 0 none, 1 waiting for the header, 2 header done
		// Set when closing started through close() or close_sockets(): the queued bytes are on their way back.
		bool m_writeQueueReleasing;
		// Loop time (ms) by which the PROXY protocol header must be complete.
		uint64_t m_proxyHeaderDeadline;
		// Write buffers (write_buf_cost) of this client's writes that libuv has not completed yet.
		uint64_t m_writeQueueBytes;

		std::atomic<uint32_t> m_resetCounter;
	};

protected:
	// Runs on the loop thread when shutdown begins: the derived server closes its own handles here.
	virtual void on_shutdown() {}

	// Whether a PROXY protocol header is accepted from this socket peer. Only a balancer on this machine or the
	// local network may tell us who a client is.
	virtual bool is_proxy_peer_trusted(bool is_v6, const raw_ip& ip) const;

	void close_sockets(bool listen_sockets_too);
	void return_write_buf(WriteBuf* buf);
	void grow_write_buf_pool(uint32_t cls);
	// Frees buffers that stayed unused in the pool since the last call, down to m_writeBufPoolReserve.
	void trim_write_buf_pool();
	void free_write_buf_pool();
	// Keeps the process-wide budget by dropping this server's largest queues, and takes `cost` of it for the sender
	// (given back if its write does not start); false when the sender was dropped.
	bool make_room_in_write_budget(Client* client, uint64_t cost);
	// Starts a client's closing; every path that closes a connected client goes through here.
	void mark_closing(Client* client);
	void close_expired_proxy_headers();
	// A connection that brought no valid PROXY protocol header: logged (once a minute per address) and closed.
	void refuse_proxy_header(Client* client, const char* reason);
	bool ban_internal(bool is_v6, raw_ip ip, uint64_t seconds, bool loopback_exempt);
	bool is_banned_internal(bool is_v6, raw_ip ip, bool loopback_exempt);

	Client* get_client();
	void return_client_to_pool(Client* client);

	static void loop(void* data);
	void run_loop(bool preallocate_clients);
	void start_loop_thread();
	// The first steps of every shutdown: the derived handles, all sockets and the base's own handles.
	void close_all_handles();
	// After the loop ran: closes it and frees the pooled objects.
	void finish_loop();

	static void on_new_connection(uv_stream_t* server, int status);
	void on_new_client(uv_stream_t* server, Client* client);
	static void on_connection_close(uv_handle_t* handle);
	static void on_connection_error(uv_handle_t* handle);
	static void on_connect_complete(uv_connect_t* req, int status);
	static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
	static void on_write_done(uv_write_t* req, int status);

	static void on_drop_connections(uv_async_t* async);
	static void on_shutdown_async(uv_async_t* async);
	static void on_shutdown_prepare(uv_prepare_t* prepare);
	static void on_shutdown_timer(uv_timer_t* timer);
	static void on_housekeeping_timer(uv_timer_t* timer);
	static void on_accept_turn_end(uv_check_t* check);

	bool send_socks5_greeting(Client* client);
	bool send_socks5_connect(Client* client);

	std::vector<WriteBuf*> m_writeBufferPool;
	allocate_client_callback m_allocateClient;
	std::vector<uv_tcp_t*> m_listenSocketsV6;
	std::vector<uv_tcp_t*> m_listenSocketsV4;
	std::vector<uint8_t> m_callbackBuf;
	int m_backlog;
	// The kernel's queue of connections waiting for accept when larger than m_backlog (0: m_backlog). The loop takes
	// every waiting connection at each turn; a short queue only makes the kernel drop the connection attempts of a
	// burst, and a peer whose attempt is dropped retries after seconds.
	int m_listenBacklog = 0;
	// The libuv error of the last bind or listen that failed, 0 when none.
	int m_listenError = 0;
	// libuv accepts for as long as the kernel has connections waiting: a flood that refills the queue as fast as the
	// loop empties it would keep the loop there, and no peer's data, timer or async would run again. So at most this
	// many are taken per loop turn; the next one stays with libuv (which stops watching its listener) and is taken at
	// the end of the turn, after the other ready sockets, which watches the listener again.
	static constexpr uint32_t ACCEPTS_PER_TURN = 16;
	uint32_t m_acceptsThisTurn = 0;
	std::vector<uv_stream_t*> m_deferredListeners;
	uv_check_t m_acceptTurnEnd;
	uv_thread_t m_loopThread;
	std::atomic<bool> m_loopThreadCreated;
	const char* m_loopLogCategory = "TCPServer ";
	const char* m_proxyProtocolOption = "the PROXY protocol option";
	// Connections without a valid PROXY protocol header, or from a peer that may not send one (loop thread).
	static constexpr int64_t PROXY_HEADER_LOG_INTERVAL_US = 60 * 1000000LL;
	AddressLogLimiter m_proxyHeaderLog{ PROXY_HEADER_LOG_INTERVAL_US };
	// Accept errors come in floods when the descriptor table is full: one line a second with a count (loop thread).
	log::RateLimiter m_acceptErrorLog;
	// Connections refused at the incoming bound: one line a second with a count (loop thread).
	log::RateLimiter m_incomingBoundLog;

	std::string m_socks5Proxy;
	Params::ProxyType m_socks5ProxyType;
	bool m_socks5ProxyV6;
	raw_ip m_socks5ProxyIP;
	int m_socks5ProxyPort;
	bool m_proxyProtocol;

	std::atomic<int> m_shutdownStarted;
	int m_listenPort;
	uv_loop_t m_loop;

	std::vector<Client*> m_clientPool;
	Client* m_connectedClients;
	std::atomic<uint32_t> m_numConnections;
	std::atomic<uint32_t> m_numIncomingConnections;

	uv_mutex_t m_bansLock;
	// Makes drop_connections_async's check of m_shutdownStarted and its signal one step with respect to
	// shutdown, which sets the flag and closes m_dropConnectionsAsync under it. Never held with m_bansLock.
	uv_mutex_t m_dropConnectionsLock;
	tsl::robin_map<raw_ip, uint64_t, RawIpHasher> m_bans;
	// Size of m_bans at which a new ban first sweeps out the expired entries: a spray from ever new addresses would
	// otherwise keep one entry per address for the server's whole life. Twice what is left after each sweep, so a
	// sweep costs O(1) per ban.
	static constexpr size_t BANS_SWEEP_MIN = 1024;
	size_t m_bansSweepAt = BANS_SWEEP_MIN;
	tsl::robin_set<raw_ip, RawIpHasher> m_pendingConnections;
	// Outgoing attempts not yet connected; shutdown closes them so it need not wait for the OS to time them out.
	tsl::robin_set<Client*> m_connectingClients;

	uv_async_t m_dropConnectionsAsync;
	uv_async_t m_shutdownAsync;
	uv_prepare_t m_shutdownPrepare;
	uv_timer_t m_shutdownTimer;
	int m_shutdownCountdown;
	uint32_t m_numHandles;

	// Seconds the shutdown waits for handles to close before it stops the loop by force.
	int m_shutdownSeconds = 30;
	uint64_t m_maxWriteQueue = DEFAULT_MAX_WRITE_QUEUE;
	// Write buffers and data blocks created so far (a warm pool creates none).
	uint64_t m_writeBufAllocations = 0;

	// Per size class: buffers in the free list, and the fewest there were since the last trim.
	std::vector<uint32_t> m_writeBufPoolCount;
	std::vector<uint32_t> m_writeBufPoolLowWater;
	// write_buf_cost of every pooled buffer.
	uint64_t m_pooledWriteBytes = 0;
	uint64_t m_writeBufPoolReserve = WRITE_BUF_POOL_RESERVE;
	// Queued bytes of this server's clients that are closing: released within this loop iteration.
	uint64_t m_closingWriteBytes = 0;

	// Once a second: PROXY header deadlines, and every WRITE_BUF_TRIM_TICKS ticks the pool trim.
	static constexpr uint32_t WRITE_BUF_TRIM_TICKS = 10;
	uv_timer_t m_housekeepingTimer;
	uint64_t m_housekeepingIntervalMs = 1000;
	uint32_t m_housekeepingTicks = 0;
	uint64_t m_proxyHeaderTimeoutMs = PROXY_HEADER_TIMEOUT_MS;

	// Runs inside drop_connections_async between its check and its signal (tests widen the window with it).
	std::function<void()> m_dropConnectionsHook;

	static std::atomic<uint32_t> s_incomingSockets;
	static std::atomic<uint32_t> s_incomingBound;
	static std::atomic<uint64_t> s_queuedWriteBytes;
	static std::atomic<uint64_t> s_writeBudget;
};

} // namespace quorix

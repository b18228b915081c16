/*
 * Runs a TCP server on one libuv loop: it accepts and dials connections, takes them through an
 * optional PROXY header or SOCKS5 handshake, hands the bytes to the derived client and queues what
 * it sends. Listening sockets are set up on the creating thread; after start_loop_thread the
 * clients, write buffers and connection lists belong to the loop thread. Other threads reach it
 * through async signals, atomics and the locked ban table. Client objects and write buffers are
 * pooled, and go back to their pools from libuv callbacks. The incoming-socket count and the
 * queued-write budget are shared by all servers in the process.
 */
#include "tcp_server.h"

#include "log.h"
#include "net_address.h"
#include "platform.h"
#include "proxy_header.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorix {

// Each server's loop thread replaces this with its server's category, so lines carry the server's name.
static thread_local const char* log_category_prefix = "TCPServer ";

namespace {

raw_ip make_localhost_ipv4()
{
	raw_ip ip;
	ip.data[10] = 0xFF;
	ip.data[11] = 0xFF;
	ip.data[12] = 127;
	ip.data[15] = 1;
	return ip;
}

raw_ip make_localhost_ipv6()
{
	raw_ip ip;
	ip.data[15] = 1;
	return ip;
}

const raw_ip LOCALHOST_IPV4 = make_localhost_ipv4();
const raw_ip LOCALHOST_IPV6 = make_localhost_ipv6();

bool is_loopback_address(const raw_ip& ip)
{
	return (ip == LOCALHOST_IPV4) || (ip == LOCALHOST_IPV6);
}

uint64_t steady_nanoseconds()
{
	return static_cast<uint64_t>(steady_microseconds()) * 1000U;
}

// Runs as the close callback: libuv uses the handle's memory until then, so a listening socket
// must not be deleted right after uv_close.
void free_listen_socket(uv_handle_t* handle)
{
	delete reinterpret_cast<uv_tcp_t*>(handle);
}

void count_handle(uv_handle_t*, void* arg)
{
	++*static_cast<uint32_t*>(arg);
}

// A handle that is closing is still counted until its close callback is due, which is what lets
// the shutdown see whether anything is outstanding.
uint32_t count_loop_handles(uv_loop_t* loop)
{
	uint32_t n = 0;
	uv_walk(loop, count_handle, &n);
	return n;
}

} // namespace

// Lets one log line through per address and interval. held_back is written when a line is allowed,
// with the number of lines suppressed since the last one; on a plain refusal the caller's value
// stays as it was.
bool AddressLogLimiter::allow(const raw_ip& ip, bool is_v6, int64_t now_us, uint64_t& held_back)
{
	const raw_ip key = is_v6 ? host_key(ip) : ip;

	std::lock_guard<std::mutex> lock(m_lock);
	auto it = m_entries.find(key);
	if (it == m_entries.end()) {
		if (m_entries.size() >= MAX_ADDRESSES) {
			// The sweep runs just when the table is full, so the usual call costs one lookup. An
			// entry dropped here may lose its held-back number, but its address was free to log
			// again anyway.
			for (auto e = m_entries.begin(); e != m_entries.end();) {
				e = (now_us >= e->second.next_us) ? m_entries.erase(e) : std::next(e);
			}
		}
		if (m_entries.size() >= MAX_ADDRESSES) {
			// With no expired entry to drop, new addresses share one limiter: a flood of distinct
			// addresses then neither grows the table nor fills the log.
			return m_overflow.allow(now_us, held_back);
		}
		m_entries.emplace(key, Entry{ now_us + m_intervalUs, 0 });
		held_back = 0;
		return true;
	}

	Entry& e = it.value();
	if (now_us < e.next_us) {
		++e.held_back;
		return false;
	}
	held_back = e.held_back;
	// After one allowed line and four refused ones, the next allowed call reports 4 and starts a
	// new interval with the number back at zero.
	e = Entry{ now_us + m_intervalUs, 0 };
	return true;
}

// Incoming sockets open across all servers of the process: on_new_connection adds one, and
// on_connection_close takes it away for a client that was linked as incoming.
std::atomic<uint32_t> TCPServer::s_incomingSockets{ 0 };
// UINT32_MAX stands for no bound. incoming_bound_for stops one below it, so a computed bound
// cannot be mistaken for that.
std::atomic<uint32_t> TCPServer::s_incomingBound{ UINT32_MAX };
// The cost of the write buffers handed to libuv and not yet finished, summed over all servers.
// make_room_in_write_budget adds to it, and on_write_done or a failed uv_write subtracts the same
// cost.
std::atomic<uint64_t> TCPServer::s_queuedWriteBytes{ 0 };
std::atomic<uint64_t> TCPServer::s_writeBudget{ TCPServer::DEFAULT_WRITE_BUDGET };

// ---------------------------------------------------------------------------------------------------------------------
// Construction and listening

TCPServer::TCPServer(int backlog, allocate_client_callback allocate_client, const std::string& socks5_proxy, Params::ProxyType proxy_type, bool proxy_protocol)
	: m_allocateClient(allocate_client)
	, m_backlog(backlog)
	, m_loopThread{}
	, m_loopThreadCreated(false)
	, m_socks5Proxy(socks5_proxy)
	, m_socks5ProxyType(proxy_type)
	, m_socks5ProxyV6(false)
	, m_socks5ProxyPort(-1)
	, m_proxyProtocol(proxy_protocol)
	, m_shutdownStarted(0)
	, m_listenPort(-1)
	, m_loop{}
	, m_connectedClients(nullptr)
	, m_numConnections(0)
	, m_numIncomingConnections(0)
	, m_dropConnectionsAsync{}
	, m_shutdownAsync{}
	, m_shutdownPrepare{}
	, m_shutdownTimer{}
	, m_shutdownCountdown(30)
	, m_numHandles(0)
	, m_housekeepingTimer{}
{
	int err = uv_loop_init(&m_loop);
	if (err) {
		LOGERR(1, "failed to create event loop, error " << uv_err_name(err));
		panic();
	}

	get_loop_user_data(&m_loop, true);

	// The async handles are set up here, before any loop thread exists, because uv_async_init is
	// not thread-safe. Other threads may then use uv_async_send on them.
	err = uv_async_init(&m_loop, &m_dropConnectionsAsync, on_drop_connections);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_dropConnectionsAsync.data = this;

	err = uv_async_init(&m_loop, &m_shutdownAsync, on_shutdown_async);
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_shutdownAsync.data = this;

	err = uv_timer_init(&m_loop, &m_housekeepingTimer);
	if (err) {
		LOGERR(1, "uv_timer_init failed, error " << uv_err_name(err));
		panic();
	}
	m_housekeepingTimer.data = this;

	// The handle is just initialised here. on_new_connection starts it with the first accept of a
	// turn, and an idle check handle does not keep the loop busy.
	err = uv_check_init(&m_loop, &m_acceptTurnEnd);
	if (err) {
		LOGERR(1, "uv_check_init failed, error " << uv_err_name(err));
		panic();
	}
	m_acceptTurnEnd.data = this;

	uv_mutex_init_checked(&m_bansLock);
	uv_mutex_init_checked(&m_dropConnectionsLock);

	// This client is the head of a circular list, not a connection. Pointing at itself it means an
	// empty list, and linking or unlinking a real client needs no null checks.
	m_connectedClients = m_allocateClient();
	m_connectedClients->m_prev = m_connectedClients;
	m_connectedClients->m_next = m_connectedClients;

	// With several entries the last valid one wins. With none the port stays -1, which
	// connect_to_peer tests before it dials through the proxy.
	if (!m_socks5Proxy.empty()) {
		parse_address_list(m_socks5Proxy, [this](bool is_v6, const std::string& /*address*/, const std::string& ip, int port) {
			if (!parse_raw_ip(is_v6, ip, m_socks5ProxyIP)) {
				panic();
			}
			m_socks5ProxyV6 = is_v6;
			m_socks5ProxyPort = port;
		});
	}
}

TCPServer::~TCPServer()
{
	// shutdown joins the loop thread, if there is one, so it must come before the locks and the
	// list head that thread uses are destroyed.
	if (m_shutdownStarted.load() == 0) {
		LOGERR(1, "TCP wasn't shutdown properly");
		shutdown();
	}

	uv_mutex_destroy(&m_bansLock);
	uv_mutex_destroy(&m_dropConnectionsLock);
	delete m_connectedClients;
}

// Splits the list at commas and calls back once per entry with a port from 1 to 65535. An entry
// without a colon is skipped silently and a bad port is logged, so a caller that needs at least
// one address must check for that itself, as start_listening does through m_listenPort.
void TCPServer::parse_address_list_internal(const std::string& list, AddressCallbackBase& callback)
{
	if (list.empty()) {
		return;
	}

	size_t start = 0;
	for (;;) {
		size_t end = list.find(',', start);
		if (end == std::string::npos) {
			end = list.size();
		}

		const std::string entry = list.substr(start, end - start);
		// The last colon separates the port, so \"[::1]:3333\" gives \"[::1]\" and 3333. A colon
		// left in the address part is what marks it as IPv6.
		const size_t k = entry.rfind(':');

		if (k != std::string::npos) {
			std::string ip = entry.substr(0, k);
			const bool is_v6 = (ip.find(':') != std::string::npos);
			if (is_v6) {
				if (!ip.empty() && (ip.front() == '[')) {
					ip.erase(0, 1);
				}
				if (!ip.empty() && (ip.back() == ']')) {
					ip.pop_back();
				}
			}

			// Leading digits only; anything that does not fit a port is invalid, however long the number.
			uint32_t port = 0;
			for (size_t i = k + 1; (i < entry.size()) && (entry[i] >= '0') && (entry[i] <= '9'); ++i) {
				// The value sticks at 65536 once it gets there: 65536 * 10 + 9 still fits 32 bits
				// and is cut back again, so a long run of digits cannot wrap around into a valid
				// port.
				port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(entry[i] - '0'), 65536);
			}

			if ((port >= 1) && (port <= 65535)) {
				callback(is_v6, entry, ip, static_cast<int>(port));
			}
			else {
				LOGERR(1, "invalid IP:port " << entry);
			}
		}

		if (end >= list.size()) {
			break;
		}
		start = end + 1;
	}
}

// Binds each address on the calling thread and starts the loop thread last, because libuv handles
// must not be touched from two threads. A failure on one address ends the process; the server does
// not run on a part of its list.
void TCPServer::start_listening(const std::string& listen_addresses)
{
	if (listen_addresses.empty()) {
		LOGERR(1, "listen address not set");
		panic();
	}

	parse_address_list(listen_addresses, [this](bool is_v6, const std::string& /*address*/, const std::string& ip, int port) {
		std::string address;
		if (!listen_on_address(is_v6, ip, port, address)) {
			// The start-up checks the ports before anything is built, so this is a port taken since then: the
			// user's to free, not a fault of the program.
			if (m_listenError == UV_EADDRINUSE) {
				LOGERR(1, "port " << port << " on " << ip << " is already in use");
				fprintf(stderr, "port %d on %s is already in use\n", port, ip.c_str());
				fflush(stderr);
				log::stop();
				// _exit runs no destructors and flushes no stdio buffers, hence the explicit
				// fflush and log::stop before it.
				_exit(1);
			}
			panic();
		}
	});

	// The port is set by the first address that listens, so a negative one means the list held no
	// usable entry.
	if (m_listenPort < 0) {
		LOGERR(1, "failed to start listening - configuration error");
		panic();
	}

	start_loop_thread();
}

void TCPServer::start_loop_thread()
{
	// Asked here, on the creating thread: the loop thread makes no virtual call before it has work.
	m_loopLogCategory = get_log_category();
	m_proxyProtocolOption = proxy_protocol_option();

	const int err = uv_thread_create(&m_loopThread, loop, this);
	if (err) {
		LOGERR(1, "failed to start event loop thread, error " << uv_err_name(err));
		panic();
	}
	// shutdown reads this flag to choose between signalling and joining the thread and closing the
	// handles itself.
	m_loopThreadCreated = true;
}

std::string TCPServer::listen_list_mistake(const std::string& list)
{
	int first_port = 0;
	size_t start = 0;
	for (;;) {
		size_t end = list.find(',', start);
		if (end == std::string::npos) {
			end = list.size();
		}
		const std::string entry = list.substr(start, end - start);
		if (!entry.empty()) {
			const size_t k = entry.rfind(':');
			if (k == std::string::npos) {
				return '"' + entry + "\" is not IP:port";
			}
			const std::string port_text = entry.substr(k + 1);
			uint32_t port = 0;
			// A text longer than five characters or with a non-digit turns this false for good.
			// The port sum may then hold nonsense, but the test below looks at `digits` first.
			bool digits = !port_text.empty() && (port_text.size() <= 5);
			for (char c : port_text) {
				digits = digits && (c >= '0') && (c <= '9');
				port = port * 10 + static_cast<uint32_t>(c - '0');
			}
			if (!digits || (port < 1) || (port > 65535)) {
				return '"' + entry + "\" has no port from 1 to 65535";
			}

			// As parse_address_list reads it: an IPv6 address has a colon of its own and may stand in brackets.
			std::string ip = entry.substr(0, k);
			const bool is_v6 = (ip.find(':') != std::string::npos);
			if (is_v6 && !ip.empty() && (ip.front() == '[')) ip.erase(0, 1);
			if (is_v6 && !ip.empty() && (ip.back() == ']')) ip.pop_back();
			// The libuv parsers accept numeric addresses and resolve no names, so a host name is
			// reported here as a mistake.
			sockaddr_storage addr{};
			const int err = is_v6 ? uv_ip6_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in6*>(&addr))
				: uv_ip4_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in*>(&addr));
			if (err) {
				return '"' + entry + "\" is not an IP address and port (an IPv6 address goes in brackets: [::1]:3333)";
			}

			if (first_port == 0) {
				first_port = static_cast<int>(port);
			}
			else if (first_port != static_cast<int>(port)) {
				return "two ports, " + std::to_string(first_port) + " and " + std::to_string(port) + ": all addresses must share one port";
			}
		}
		if (end >= list.size()) {
			break;
		}
		start = end + 1;
	}
	if (first_port == 0) {
		return "no IP:port to listen on";
	}
	return std::string();
}

// Opens, binds and listens on each address to learn whether the server could. The descriptors stay
// open in `held`, on failure too, and are the caller's to close. While they are open the ports
// stay taken, so a server that listens on them before that gets an address-in-use error.
bool TCPServer::probe_listen_addresses(const std::string& list, std::vector<int>& held, ListenProblem& problem)
{
	const std::string mistake = listen_list_mistake(list);
	if (!mistake.empty()) {
		problem = ListenProblem{};
		problem.text = mistake;
		return false;
	}

	bool ok = true;
	parse_address_list(list, [&held, &problem, &ok](bool is_v6, const std::string& /*address*/, const std::string& ip, int port) {
		// The list parser cannot be stopped from inside its callback, so after the first failure
		// the remaining entries are passed over and the problem keeps describing the first one.
		if (!ok) {
			return;
		}
		// IPv6 addresses in brackets, as the lists write them.
		auto fail = [&](int error) {
			problem = ListenProblem{ is_v6 ? ('[' + ip + ']') : ip, port, error, std::string() };
			ok = false;
		};

		// Parsed as listen_on_address parses it.
		sockaddr_storage addr{};
		const int err = is_v6 ? uv_ip6_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in6*>(&addr))
			: uv_ip4_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in*>(&addr));
		if (err) {
			// On this platform libuv errors are negated errno values; the sign is turned so that
			// problem.error holds a plain errno on each path.
			return fail(-err);
		}
		const socklen_t addr_size = is_v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);

		const int fd = ::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			return fail(errno);
		}
		// Stored before anything else can fail, so the caller can close it whatever happens next.
		held.push_back(fd);

		// The options libuv sets on a listening socket, so the probe refuses exactly what the server would.
		const int on = 1;
		setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		if (is_v6) {
			setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
		}
		if ((::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_size) != 0) || (::listen(fd, 1) != 0)) {
			return fail(errno);
		}
	});
	return ok;
}

// Creates one listening socket on the loop and records it by family. The first success fixes
// m_listenPort, and a later address with another port is refused. An empty `address` is filled
// with the printable form for the log lines.
bool TCPServer::listen_on_address(bool is_v6, const std::string& ip, int port, std::string& address)
{
	if ((m_listenPort >= 0) && (m_listenPort != port)) {
		LOGERR(1, "all sockets must be listening on the same port number, fix the command line");
		return false;
	}

	// On the heap because the handle must outlive this call and, after uv_close, last until
	// free_listen_socket runs.
	uv_tcp_t* socket = new uv_tcp_t{};

	int err = uv_tcp_init(&m_loop, socket);
	if (err) {
		LOGERR(1, "failed to create tcp server handle, error " << uv_err_name(err));
		// A handle that failed to initialise is unknown to libuv and is deleted directly. From
		// here on every failure must go through uv_close, or the loop would keep a pointer to
		// freed memory.
		delete socket;
		return false;
	}
	socket->data = this;

	auto fail = [socket]() {
		uv_close(reinterpret_cast<uv_handle_t*>(socket), free_listen_socket);
		return false;
	};

	err = uv_tcp_nodelay(socket, 1);
	if (err) {
		LOGERR(1, "failed to set tcp_nodelay on tcp server handle, error " << uv_err_name(err));
		return fail();
	}

	if (address.empty()) {
		char buf[64];
		snprintf(buf, sizeof(buf), is_v6 ? "[%s]:%d" : "%s:%d", ip.c_str(), port);
		address = buf;
	}

	sockaddr_storage addr{};
	if (is_v6) {
		err = uv_ip6_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in6*>(&addr));
		if (err) {
			LOGERR(1, "failed to parse IPv6 address " << ip << ", error " << uv_err_name(err));
			return fail();
		}
		err = uv_tcp_bind(socket, reinterpret_cast<sockaddr*>(&addr), UV_TCP_IPV6ONLY);
		if (err) {
			m_listenError = err;
			LOGERR(1, "failed to bind tcp server IPv6 socket " << address << ", error " << uv_err_name(err));
			return fail();
		}
	}
	else {
		err = uv_ip4_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in*>(&addr));
		if (err) {
			LOGERR(1, "failed to parse IPv4 address " << ip << ", error " << uv_err_name(err));
			return fail();
		}
		err = uv_tcp_bind(socket, reinterpret_cast<sockaddr*>(&addr), 0);
		if (err) {
			m_listenError = err;
			LOGERR(1, "failed to bind tcp server IPv4 socket " << address << ", error " << uv_err_name(err));
			return fail();
		}
	}

	err = uv_listen(reinterpret_cast<uv_stream_t*>(socket), (m_listenBacklog > 0) ? m_listenBacklog : m_backlog, on_new_connection);
	if (err) {
		// libuv reports a port in use from uv_listen rather than from uv_tcp_bind, so the code
		// kept here is the one start_listening usually compares with UV_EADDRINUSE.
		m_listenError = err;
		LOGERR(1, "failed to listen on tcp server socket " << address << ", error " << uv_err_name(err));
		return fail();
	}

	(is_v6 ? m_listenSocketsV6 : m_listenSocketsV4).push_back(socket);
	if (m_listenPort < 0) {
		m_listenPort = port;
	}

	LOGINFO(1, "listening on " << log::Gray << address);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// The loop thread

void TCPServer::loop(void* data)
{
	TCPServer* server = static_cast<TCPServer*>(data);

	// The variable is thread-local, so this changes the prefix of this loop thread's lines and of
	// no other server's.
	log_category_prefix = server->m_loopLogCategory;

	// Thread names are limited to 15 characters: keep both ends of a longer category.
	const std::string category = log_category_prefix ? log_category_prefix : "";
	std::string name;
	if (category.size() < 2) {
		name = "TCPServer";
	}
	else if (category.size() - 1 <= 15) {
		name = category.substr(0, category.size() - 1);
	}
	else {
		// The category ends in a space, which is dropped. \"ExampleLongServer \" has 18
		// characters: the first seven and the seven before the space give \"Example-gServer\", 15
		// in all.
		name = category.substr(0, 7) + '-' + category.substr(category.size() - 8, 7);
	}
	set_thread_name(name.c_str());

	LOGINFO(1, "event loop started");
	server->run_loop(true);
	LOGINFO(1, "event loop stopped");
}

void TCPServer::run_loop(bool preallocate_clients)
{
	// A message is built in the callback buffer and cannot be larger, so the class of that
	// buffer's size is the highest one a send needs. The three per-class vectors must keep the
	// same length.
	const size_t num_classes = m_callbackBuf.empty() ? 1 : (write_buf_class(m_callbackBuf.size()) + 1);
	m_writeBufferPool.assign(num_classes, nullptr);
	m_writeBufPoolCount.assign(num_classes, 0);
	m_writeBufPoolLowWater.assign(num_classes, 0);
	m_pooledWriteBytes = 0;

	if (preallocate_clients) {
		m_clientPool.reserve(std::max(m_backlog, 0));
		// Clients made up front spare the first connections an allocation. When the pool runs dry
		// get_client makes more, so this number is no limit.
		for (int i = 0; i < m_backlog; ++i) {
			m_clientPool.push_back(m_allocateClient());
		}
	}

	if (m_housekeepingIntervalMs > 0) {
		uv_timer_start(&m_housekeepingTimer, on_housekeeping_timer, m_housekeepingIntervalMs, m_housekeepingIntervalMs);
	}

	// Returns once no active handle or request is left, or after uv_stop; a non-zero result means
	// it was stopped with some still open.
	const int err = uv_run(&m_loop, UV_RUN_DEFAULT);
	if (err) {
		LOGWARN(1, "uv_run returned " << err);
	}

	finish_loop();
}

// Must run after the last uv_run: close and write callbacks put clients and buffers back into the
// pools freed here. uv_loop_close refuses with UV_EBUSY while handles remain, which is logged and
// does not stop the rest.
void TCPServer::finish_loop()
{
	const int err = uv_loop_close(&m_loop);
	if (err) {
		LOGWARN(1, "uv_loop_close returned error " << uv_err_name(err));
	}

	free_write_buf_pool();

	for (Client* client : m_clientPool) {
		delete client;
	}
	m_clientPool.clear();
}

const char* TCPServer::get_log_category() const
{
	return log_category_prefix;
}

// ---------------------------------------------------------------------------------------------------------------------
// Clients

TCPServer::Client::Client(uint8_t* read_buf, uint32_t read_buf_size)
	: m_readBuf(read_buf)
	, m_readBufSize(read_buf ? read_buf_size : 0)
	, m_owner(nullptr)
	, m_prev(nullptr)
	, m_next(nullptr)
	, m_socket{}
	, m_connectRequest{}
	, m_connectStartedAt(0)
	, m_addressKind(0)
	, m_isIncoming(false)
	, m_readBufInUse(false)
	, m_isClosing(false)
	, m_addressFromProxy(false)
	, m_bytesRead(0)
	, m_addr(LOCALHOST_IPV4)
	, m_port(0)
	, m_addrString{}
	, m_socks5State(0)
	, m_proxyProtocolState(0)
	, m_writeQueueReleasing(false)
	, m_proxyHeaderDeadline(0)
	, m_writeQueueBytes(0)
	, m_resetCounter(0)
{
}

// Prepares the object for its next connection. The counter is not cleared but raised, so code that
// remembered its value can tell that the same pointer now stands for another connection.
void TCPServer::Client::reset()
{
	m_resetCounter.fetch_add(1);

	// A null owner marks a client without a connection: close then does nothing and send_internal
	// refuses to send.
	m_owner = nullptr;
	m_prev = nullptr;
	m_next = nullptr;
	memset(&m_socket, 0, sizeof(m_socket));
	memset(&m_connectRequest, 0, sizeof(m_connectRequest));
	m_connectStartedAt = 0;
	m_addressKind = 0;
	m_isIncoming = false;
	m_readBufInUse = false;
	m_isClosing = false;
	m_addressFromProxy = false;
	m_bytesRead = 0;
	m_port = -1;
	m_addr = LOCALHOST_IPV4;
	m_addrString[0] = '\0';
	m_socks5State = 0;
	m_proxyProtocolState = 0;
	m_writeQueueReleasing = false;
	m_proxyHeaderDeadline = 0;
	m_writeQueueBytes = 0;

	if (m_readBuf && m_readBufSize) {
		m_readBuf[0] = 0;
		m_readBuf[m_readBufSize - 1] = 0;
	}
}

void TCPServer::Client::init_addr_string()
{
	char ip[64];
	const char* text;
	if (m_addressKind == 1) {
		text = inet_ntop(AF_INET6, m_addr.data, ip, sizeof(ip));
	}
	else {
		// The IPv4 address sits in the last four of the 16 bytes, after the ::ffff: prefix.
		text = inet_ntop(AF_INET, m_addr.data + 12, ip, sizeof(ip));
	}
	if (!text) {
		return;
	}
	ip[56] = '\0';
	snprintf(m_addrString, sizeof(m_addrString), (m_addressKind == 1) ? "[%s]:%d" : "%s:%d", ip, m_port);
}

bool TCPServer::Client::is_trusted_loopback() const
{
	return !m_addressFromProxy && (m_addressKind != 2) && is_loopback_address(m_addr);
}

// Can be called repeatedly, since a closing or ownerless client returns at once. The object stays
// linked and readable after this call; on_connection_close unlinks it and returns it to the pool
// in a later step of the loop.
void TCPServer::Client::close()
{
	if (m_isClosing || !m_owner) {
		return;
	}
	m_owner->mark_closing(this);

	uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(&m_socket);
	uv_read_stop(stream);

	uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&m_socket);
	if (!uv_is_closing(handle)) {
		uv_close(handle, TCPServer::on_connection_close);
	}
}

// Bans the address but leaves the connection open; closing it is up to the caller. False means
// nothing was banned, either for want of an owner or because the socket itself showed a loopback
// address. One named by a PROXY header gets no such exemption.
bool TCPServer::Client::ban(uint64_t seconds)
{
	if (!m_owner) {
		return false;
	}
	if (!m_owner->ban_internal(m_addressKind == 1, m_addr, seconds, !m_addressFromProxy)) {
		LOGINFO(5, "peer " << static_cast<const char*>(m_addrString) << " is not banned: this machine's loopback never is");
		return false;
	}
	LOGWARN(3, "peer " << static_cast<const char*>(m_addrString) << " banned for " << seconds << " seconds");
	return true;
}

TCPServer::Client* TCPServer::get_client()
{
	if (m_clientPool.empty()) {
		return m_allocateClient();
	}
	// The reset is done when a client is taken out, so a path that puts one back without cleaning
	// it, such as on_connection_error, leaves nothing behind for the next connection.
	Client* client = m_clientPool.back();
	m_clientPool.pop_back();
	client->reset();
	return client;
}

void TCPServer::return_client_to_pool(Client* client)
{
	m_clientPool.push_back(client);
}

// Descriptors left for incoming connections after the reserve: a limit of 1024 and a reserve of
// 200 give 824. A limit at or below the reserve gives 0, which refuses every incoming connection
// rather than wrapping to a huge number.
uint32_t TCPServer::incoming_bound_for(uint64_t descriptor_limit, uint64_t reserve)
{
	if (descriptor_limit <= reserve) {
		return 0;
	}
	return static_cast<uint32_t>(std::min<uint64_t>(descriptor_limit - reserve, UINT32_MAX - 1));
}

// Called by libuv for a waiting connection and by on_accept_turn_end for a postponed one. It
// accepts at most ACCEPTS_PER_TURN per loop turn across all listeners, so a burst of new peers
// cannot hold up reads and writes. Then it claims a place under the process-wide bound and passes
// the client to on_new_client.
void TCPServer::on_new_connection(uv_stream_t* listen_socket, int status)
{
	TCPServer* server = static_cast<TCPServer*>(listen_socket->data);
	if (server->m_shutdownStarted.load()) {
		return;
	}

	if (status < 0) {
		LOGWARN_LIMITED(server->m_acceptErrorLog, 1, "new connection error " << uv_strerror(status));
		return;
	}

	// This turn's share is used up: leave the connection with libuv until the turn ends.
	if (server->m_acceptsThisTurn >= ACCEPTS_PER_TURN) {
		// Each listener is listed once, because libuv holds a single accepted connection per
		// listening socket until uv_accept takes it.
		if (std::find(server->m_deferredListeners.begin(), server->m_deferredListeners.end(), listen_socket) == server->m_deferredListeners.end()) {
			server->m_deferredListeners.push_back(listen_socket);
		}
		return;
	}
	// The first accept of a turn arms the check handle. Its callback runs after this round of
	// polling and resets the counter, so without it accepting would stop for good at the limit.
	if (server->m_acceptsThisTurn++ == 0) {
		uv_check_start(&server->m_acceptTurnEnd, on_accept_turn_end);
	}

	Client* client = server->get_client();

	int err = uv_tcp_init(&server->m_loop, &client->m_socket);
	if (err) {
		LOGERR(1, "failed to create tcp client handle, error " << uv_err_name(err));
		// libuv does not know this handle yet, so the client can go straight back. After a
		// successful init it must go through uv_close, because the handle lives inside the client
		// object.
		server->return_client_to_pool(client);
		return;
	}
	client->m_socket.data = client;
	client->m_owner = server;

	uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->m_socket);

	err = uv_tcp_nodelay(&client->m_socket, 1);
	if (err) {
		LOGERR(1, "failed to set tcp_nodelay on tcp client handle, error " << uv_err_name(err));
		uv_close(handle, on_connection_error);
		return;
	}

	err = uv_accept(listen_socket, reinterpret_cast<uv_stream_t*>(&client->m_socket));
	if (err) {
		LOGERR_LIMITED(server->m_acceptErrorLog, 1, "failed to accept client connection, error " << uv_err_name(err));
		uv_close(handle, on_connection_error);
		return;
	}

	// libuv has taken the connection off the backlog before this call; one left unaccepted would only stop the
	// listen socket's watch and leave the peer waiting. Closed at once, its descriptor is free again now (uv_close
	// closes it before returning) and the peer learns that it was refused.
	const uint32_t bound = s_incomingBound.load();
	// Adding first and then looking at the old value makes the claim one atomic step among several
	// loops. With a bound of 100, the caller that reads 99 gets the last place; the one that reads
	// 100 takes its addition back and is refused.
	if (s_incomingSockets.fetch_add(1) >= bound) {
		s_incomingSockets.fetch_sub(1);
		LOGWARN_LIMITED(server->m_incomingBoundLog, 1, "descriptor reserve reached (" << bound << " incoming connections open), new connections are refused");
		uv_close(handle, on_connection_error);
		return;
	}

	server->on_new_client(listen_socket, client);
}

// The check is stopped and the counter cleared before the postponed listeners are served, so their
// accepts are charged to a new turn, and the first of them arms the check again.
void TCPServer::on_accept_turn_end(uv_check_t* check)
{
	TCPServer* server = static_cast<TCPServer*>(check->data);
	uv_check_stop(check);
	server->m_acceptsThisTurn = 0;

	// Each takes the connection libuv holds for it, which starts the listener's watch again for the next turn.
	std::vector<uv_stream_t*> deferred;
	// on_new_connection may add to m_deferredListeners again while this loop runs, so the list is
	// moved out first; looping over the member itself could use invalid iterators.
	deferred.swap(server->m_deferredListeners);
	for (uv_stream_t* listen_socket : deferred) {
		if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(listen_socket))) {
			on_new_connection(listen_socket, 0);
		}
	}
}

// The common start of both kinds of connection: a null listen_socket means an outgoing one. The
// client is linked and counted before anything can fail, so each early exit just calls close and
// leaves the undoing to on_connection_close.
void TCPServer::on_new_client(uv_stream_t* listen_socket, Client* client)
{
	client->m_prev = m_connectedClients;
	client->m_next = m_connectedClients->m_next;
	m_connectedClients->m_next->m_prev = client;
	m_connectedClients->m_next = client;
	++m_numConnections;

	client->m_isIncoming = (listen_socket != nullptr);

	if (client->m_isIncoming) {
		++m_numIncomingConnections;

		sockaddr_storage peer{};
		int len = sizeof(peer);
		const int err = uv_tcp_getpeername(&client->m_socket, reinterpret_cast<sockaddr*>(&peer), &len);
		if (err) {
			LOGWARN(5, "failed to get IP address of the client connection, error " << uv_err_name(err));
			client->close();
			return;
		}

		if (peer.ss_family == AF_INET6) {
			const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&peer);
			// Address kind 1 is IPv6, 0 is IPv4 and 2 is a domain name that the SOCKS5 proxy
			// resolves. The kind decides how m_addr is read everywhere else.
			client->m_addressKind = 1;
			memcpy(client->m_addr.data, &a->sin6_addr, sizeof(client->m_addr.data));
			client->m_port = ntohs(a->sin6_port);
		}
		else {
			const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&peer);
			client->m_addressKind = 0;
			client->m_addr = raw_ip();
			client->m_addr.data[10] = 0xFF;
			client->m_addr.data[11] = 0xFF;
			memcpy(client->m_addr.data + 12, &a->sin_addr, 4);
			client->m_port = ntohs(a->sin_port);
		}
		client->init_addr_string();
	}

	LOGINFO(5, "new connection " << (client->m_isIncoming ? "from " : "to ") << log::Gray << static_cast<const char*>(client->m_addrString));

	// Zero turns the user timeout off, and keepalive with it. A failure to set either is logged
	// and the connection goes on.
	if (const uint32_t ms = user_timeout_ms()) {
		uv_os_fd_t fd;
		if ((uv_fileno(reinterpret_cast<uv_handle_t*>(&client->m_socket), &fd) != 0) || !platform::set_tcp_user_timeout(fd, ms) ||
			(keepalive_idle_seconds() && !platform::set_tcp_keepalive(fd, keepalive_idle_seconds(), KEEPALIVE_INTERVAL_SECONDS))) {
			LOGWARN(5, "failed to set TCP_USER_TIMEOUT or keepalive on " << static_cast<const char*>(client->m_addrString));
		}
	}

	// This hook runs before the ban check and before any handshake. For a connection behind a
	// balancer or a proxy, on_connection_ready is the later moment when the peer's address or the
	// tunnel is settled.
	if (!client->on_connect()) {
		client->close();
		return;
	}

	if (m_proxyProtocol && client->m_isIncoming) {
		// Judged by the address seen on the socket. It has to come before any byte of the header
		// is believed, because the header replaces the address that bans are checked against.
		if (!is_proxy_peer_trusted(client->m_addressKind == 1, client->m_addr)) {
			LOGWARN_LIMITED(m_proxyHeaderLog.of(client->m_addr, client->m_addressKind == 1), 1, "peer " << static_cast<const char*>(client->m_addrString)
				<< " is not a local address, PROXY protocol header from it is not accepted: with " << m_proxyProtocolOption
				<< " only a balancer on this machine or the local network may connect");
			client->close();
			return;
		}
		client->m_proxyProtocolState = 1;
		// Set before the header arrives, so the loopback exemption from bans is already off. The
		// ban check is left to on_proxy_protocol, since the address known now may be the
		// balancer's.
		client->m_addressFromProxy = true;
		client->m_proxyHeaderDeadline = uv_now(&m_loop) + m_proxyHeaderTimeoutMs;
	}
	else {
		if (is_banned(client->m_addressKind == 1, client->m_addr)) {
			LOGINFO(5, "peer " << static_cast<const char*>(client->m_addrString) << " is banned, disconnecting");
			client->close();
			return;
		}

		if (m_shutdownStarted.load()) {
			client->close();
			return;
		}

		// The same choice as through_proxy in connect_to_peer. The two must agree: otherwise the
		// greeting would go to the peer itself, or the proxy would be sent the peer's protocol.
		if (!client->m_isIncoming && !m_socks5Proxy.empty() && ((client->m_addressKind == 2) || !is_loopback_address(client->m_addr))) {
			if (!send_socks5_greeting(client)) {
				client->close();
				return;
			}
			client->m_socks5State = 1;
		}
		else if (!client->on_connection_ready()) {
			client->close();
			return;
		}
	}

	// The derived client may have closed the connection itself.
	if (client->m_isClosing) {
		return;
	}

	// Reading starts last, when the handshake states are set, so the first bytes meet the right
	// handler in on_read.
	const int err = uv_read_start(reinterpret_cast<uv_stream_t*>(&client->m_socket), Client::on_alloc, on_read);
	if (err) {
		LOGERR(1, "failed to start reading from client connection, error " << uv_err_name(err));
		client->close();
	}
}

// The last step of a client that may have been linked. The socket's memory is part of the client,
// so this is the earliest point at which the object can be reused.
void TCPServer::on_connection_close(uv_handle_t* handle)
{
	Client* client = static_cast<Client*>(handle->data);
	TCPServer* owner = client->m_owner;

	LOGINFO(5, "peer " << log::Gray << static_cast<const char*>(client->m_addrString) << log::NoColor << " disconnected");

	if (!owner) {
		LOGERR(5, "internal error: can't find TCPServer instance for peer " << static_cast<const char*>(client->m_addrString) << ", this will leak memory");
		return;
	}

	// Copied out first because reset clears the links and the incoming flag that the accounting
	// below needs.
	const bool was_incoming = client->m_isIncoming;
	Client* prev = client->m_prev;
	Client* next = client->m_next;

	client->reset();

	// Only clients that reached on_new_client are linked and counted.
	if (prev && next) {
		prev->m_next = next;
		next->m_prev = prev;
		--owner->m_numConnections;
		if (was_incoming) {
			--owner->m_numIncomingConnections;
			s_incomingSockets.fetch_sub(1);
		}
	}

	owner->return_client_to_pool(client);
}

// The close callback for a client that never reached on_new_client: a failed accept, a refused
// connection or a failed dial. It touches neither the links nor the connection counters. Erasing a
// client that is not in m_connectingClients does nothing.
void TCPServer::on_connection_error(uv_handle_t* handle)
{
	Client* client = static_cast<Client*>(handle->data);
	TCPServer* owner = client->m_owner;
	if (!owner) {
		LOGERR(5, "internal error: can't find TCPServer instance for peer " << static_cast<const char*>(client->m_addrString) << ", this will leak memory");
		return;
	}
	owner->m_connectingClients.erase(client);
	owner->return_client_to_pool(client);
}

// ---------------------------------------------------------------------------------------------------------------------
// Outgoing connections

bool TCPServer::connect_to_peer(bool is_v6, const char* ip, int port)
{
	if (!ip || (strlen(ip) >= 57)) {
		LOGERR(1, "failed to parse IP address, too long");
		return false;
	}

	if (m_shutdownStarted.load()) {
		return false;
	}

	Client* client = get_client();
	client->m_owner = this;
	client->m_addressKind = is_v6 ? 1 : 0;
	client->m_port = port;

	if (!parse_raw_ip(is_v6, ip, client->m_addr)) {
		return_client_to_pool(client);
		return false;
	}

	snprintf(client->m_addrString, sizeof(client->m_addrString), is_v6 ? "[%s]:%d" : "%s:%d", ip, port);

	return connect_to_peer(client);
}

// Dials a host by name. The name is not looked up here but sent to the SOCKS5 proxy, which is why
// a proxy is required. It travels inside m_addrString, from which send_socks5_connect takes it
// back.
bool TCPServer::connect_to_peer(const std::string& domain, int port)
{
	if (m_socks5Proxy.empty()) {
		LOGERR(1, "Can't connect to " << domain << ": SOCKS5 proxy is required");
		return false;
	}

	if (m_shutdownStarted.load()) {
		return false;
	}

	Client* client = get_client();
	client->m_owner = this;
	client->m_port = port;
	client->m_addressKind = 2;
	// A placeholder, since the real address is unknown. Code that compares addresses has to look
	// at kind 2 first, or all domain clients would seem to share one peer.
	client->m_addr = LOCALHOST_IPV4;

	const int n = snprintf(client->m_addrString, sizeof(client->m_addrString), "%s:%d", domain.c_str(), port);
	// A cut-off string would later name a different host or lose its port, so a name that does not
	// fit is refused rather than shortened.
	if ((domain.size() >= 72) || (n < 0) || (n >= static_cast<int>(sizeof(client->m_addrString)))) {
		LOGERR(1, "Can't connect to " << domain << ": too long domain name");
		client->m_addrString[0] = '\0';
		return_client_to_pool(client);
		return false;
	}

	return connect_to_peer(client);
}

// Takes over the client. On each false return it goes back to the pool, directly while the socket
// is not initialised and through on_connection_error afterwards, so the caller must not use it
// again.
bool TCPServer::connect_to_peer(Client* client)
{
	if (is_banned(client->m_addressKind == 1, client->m_addr)) {
		LOGINFO(5, "peer " << static_cast<const char*>(client->m_addrString) << " is banned, not connecting to it");
		return_client_to_pool(client);
		return false;
	}

	// Ports come from peer lists and other nodes' messages.
	if ((client->m_port <= 0) || (client->m_port > 65535)) {
		LOGWARN(5, "failed to initiate tcp connection to " << static_cast<const char*>(client->m_addrString) << ": invalid port");
		return_client_to_pool(client);
		return false;
	}

	// At most one attempt per address is under way, whatever the port. Domain names are left out
	// because they share the placeholder address and would block each other.
	if ((client->m_addressKind != 2) && (m_pendingConnections.find(client->m_addr) != m_pendingConnections.end())) {
		LOGINFO(6, "there is already a pending connection to this IP, not connecting to " << log::Gray << static_cast<const char*>(client->m_addrString));
		return_client_to_pool(client);
		return false;
	}

	int err = uv_tcp_init(&m_loop, &client->m_socket);
	if (err) {
		LOGERR(1, "failed to create tcp client handle, error " << uv_err_name(err));
		return_client_to_pool(client);
		return false;
	}
	client->m_socket.data = client;

	uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->m_socket);

	err = uv_tcp_nodelay(&client->m_socket, 1);
	if (err) {
		LOGERR(1, "failed to set tcp_nodelay on tcp client handle, error " << uv_err_name(err));
		uv_close(handle, on_connection_error);
		return false;
	}

	if (client->m_readBufSize < 128) {
		LOGERR(1, "client read buf size is too small (" << client->m_readBufSize << " bytes), expected at least 128 bytes");
		uv_close(handle, on_connection_error);
		return false;
	}

	memset(&client->m_connectRequest, 0, sizeof(client->m_connectRequest));
	client->m_connectRequest.data = client;

	sockaddr_storage addr{};
	// The socket is connected to the proxy while m_addr, m_port and m_addrString keep describing
	// the real target, which send_socks5_connect needs later.
	const bool through_proxy = (client->m_addressKind == 2) || (!m_socks5Proxy.empty() && !is_loopback_address(client->m_addr));

	if (through_proxy) {
		if (m_socks5Proxy.empty() || (m_socks5ProxyPort <= 0)) {
			LOGWARN(5, "failed to initiate tcp connection to " << static_cast<const char*>(client->m_addrString) << ": domain name is unresolved and SOCKS5 proxy is not enabled");
			uv_close(handle, on_connection_error);
			return false;
		}
		if (m_socks5ProxyV6) {
			sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
			a->sin6_family = AF_INET6;
			memcpy(&a->sin6_addr, m_socks5ProxyIP.data, 16);
			a->sin6_port = htons(static_cast<uint16_t>(m_socks5ProxyPort));
		}
		else {
			sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&addr);
			a->sin_family = AF_INET;
			memcpy(&a->sin_addr, m_socks5ProxyIP.data + 12, 4);
			a->sin_port = htons(static_cast<uint16_t>(m_socks5ProxyPort));
		}
	}
	else if (client->m_addressKind == 1) {
		sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&addr);
		a->sin6_family = AF_INET6;
		memcpy(&a->sin6_addr, client->m_addr.data, 16);
		a->sin6_port = htons(static_cast<uint16_t>(client->m_port));
	}
	else if (client->m_addressKind == 0) {
		sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&addr);
		a->sin_family = AF_INET;
		memcpy(&a->sin_addr, client->m_addr.data + 12, 4);
		a->sin_port = htons(static_cast<uint16_t>(client->m_port));
	}
	else {
		LOGWARN(5, "failed to initiate tcp connection to " << static_cast<const char*>(client->m_addrString) << ": domain name is unresolved and SOCKS5 proxy is not enabled");
		uv_close(handle, on_connection_error);
		return false;
	}

	err = uv_tcp_connect(&client->m_connectRequest, &client->m_socket, reinterpret_cast<sockaddr*>(&addr), on_connect_complete);
	if (err) {
		LOGWARN(5, "failed to initiate tcp connection to " << static_cast<const char*>(client->m_addrString) << ", error " << uv_err_name(err));
		uv_close(handle, on_connection_error);
		return false;
	}

	// Registered just after libuv took the request, so the failed paths above have no address to
	// remove from m_pendingConnections.
	if (client->m_addressKind != 2) {
		m_pendingConnections.insert(client->m_addr);
	}
	m_connectingClients.insert(client);
	// At least 1, because abandon_slow_dials reads zero as an attempt with no start time and skips
	// it.
	client->m_connectStartedAt = std::max<int64_t>(steady_microseconds(), 1);

	LOGINFO(5, "connecting to " << log::Gray << static_cast<const char*>(client->m_addrString));
	return true;
}

// Runs once for each request uv_tcp_connect accepted, whether it succeeds, fails or is cancelled.
// Success passes the client on to on_new_client; failure tells the hooks and closes the socket,
// after which on_connection_error recycles the client.
void TCPServer::on_connect_complete(uv_connect_t* req, int status)
{
	Client* client = static_cast<Client*>(req->data);
	TCPServer* server = client->m_owner;
	if (!server) {
		return;
	}

	// An attempt abandoned for its time-out left both sets when it was abandoned: its address may be on its way again.
	if (server->m_connectingClients.erase(client) && (client->m_addressKind != 2)) {
		server->m_pendingConnections.erase(client->m_addr);
	}

	uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->m_socket);

	if (status == 0) {
		server->on_new_client(nullptr, client);
		return;
	}

	// Cancelled by the shutdown, which already closes the socket: not a failure of the peer.
	if ((status == UV_ECANCELED) && server->m_shutdownStarted.load()) {
		// Nothing to close here: the shutdown's own uv_close will bring on_connection_error, which
		// returns the client.
		return;
	}

	// Cancelled while the server runs: abandon_slow_dials gave up on it.
	if ((status == UV_ETIMEDOUT) || (status == UV_ECANCELED)) {
		LOGINFO(5, "connection to " << static_cast<const char*>(client->m_addrString) << " timed out");
	}
	else {
		LOGWARN(5, "failed to connect to " << static_cast<const char*>(client->m_addrString) << ", error " << uv_err_name(status));
	}

	server->on_connect_failed(client->m_addressKind == 1, client->m_addr, client->m_port);
	// Called while the client still holds its address and owner; both are cleared when the object
	// is next taken from the pool.
	client->on_connect_error(status);

	// A dial given up by abandon_slow_dials arrives here with its socket already closing, and
	// calling uv_close twice on one handle is an error in libuv.
	if (!uv_is_closing(handle)) {
		uv_close(handle, on_connection_error);
	}
}

void TCPServer::on_connect_failed(bool, const raw_ip&, int)
{
}

// Gives up dials that have waited at least this many seconds and returns how many. Taking the
// address out of m_pendingConnections at once lets a new attempt to it start before the old socket
// has finished closing.
uint32_t TCPServer::abandon_slow_dials(uint64_t seconds)
{
	const int64_t now = steady_microseconds();
	// Seconds are capped before the conversion to microseconds, so the product fits 64 bits: 10
	// becomes 10000000, and a huge value becomes a limit that is not reached in practice.
	const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(seconds, INT64_MAX / 1000000)) * 1000000;
	std::vector<Client*> slow;
	for (Client* client : m_connectingClients) {
		if (client->m_connectStartedAt && (now - client->m_connectStartedAt >= limit)) {
			slow.push_back(client);
		}
	}
	// A second loop, because erasing from m_connectingClients while walking it would invalidate
	// the walk.
	for (Client* client : slow) {
		m_connectingClients.erase(client);
		if (client->m_addressKind != 2) {
			m_pendingConnections.erase(client->m_addr);
		}
		// The connect callback runs with UV_ECANCELED before the close callback, which returns the client to the pool.
		uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&client->m_socket);
		if (!uv_is_closing(handle)) {
			uv_close(handle, on_connection_error);
		}
	}
	return static_cast<uint32_t>(slow.size());
}

// ---------------------------------------------------------------------------------------------------------------------
// Reading, PROXY protocol v2 and SOCKS5

void TCPServer::Client::on_alloc(uv_handle_t* handle, size_t /*suggested_size*/, uv_buf_t* buf)
{
	Client* client = static_cast<Client*>(handle->data);

	if (client->m_readBufInUse) {
		LOGWARN(4, "client " << static_cast<const char*>(client->m_addrString) << " read buffer is already in use");
		// An empty buffer makes libuv report UV_ENOBUFS to on_read, which closes the connection
		// through its error path.
		buf->base = nullptr;
		buf->len = 0;
		return;
	}

	if (client->m_bytesRead < client->m_readBufSize) {
		// New bytes go right behind those still waiting to be handled. With 300 bytes held in a
		// buffer of 1024, libuv is offered 724 bytes at offset 300.
		buf->base = reinterpret_cast<char*>(client->m_readBuf + client->m_bytesRead);
		buf->len = client->m_readBufSize - client->m_bytesRead;
		client->m_readBufInUse = true;
	}
	else {
		LOGWARN(4, "client " << static_cast<const char*>(client->m_addrString) << " read buffer is full");
		buf->base = nullptr;
		buf->len = 0;
	}
}

// The entry point for received bytes and read errors. A client waiting for a PROXY header comes
// first, then one in a SOCKS5 handshake, and any other gets the bytes through its own on_read. A
// false result from that closes the connection.
void TCPServer::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
	Client* client = static_cast<Client*>(stream->data);
	client->m_readBufInUse = false;

	if (client->m_isClosing) {
		LOGWARN(5, "client " << static_cast<const char*>(client->m_addrString) << " is being disconnected but data received from it, nread = " << static_cast<int64_t>(nread) << ". Ignoring it.");
		return;
	}

	if (nread == 0) {
		// libuv uses zero for a read that found nothing to take; the end of the stream comes as
		// UV_EOF.
		return;
	}

	if (nread == UV_EOF) {
		client->on_disconnected();
		client->close();
		return;
	}

	if (nread < 0) {
		LOGWARN(5, "client " << static_cast<const char*>(client->m_addrString) << " failed to read response, err = " << uv_err_name(static_cast<int>(nread)));
		client->on_read_failed(static_cast<int>(nread));
		client->close();
		return;
	}

	TCPServer* owner = client->m_owner;
	if (!owner || owner->m_shutdownStarted.load()) {
		return;
	}

	const uint8_t* data = reinterpret_cast<const uint8_t*>(buf->base);
	const uint32_t size = static_cast<uint32_t>(nread);

	if (client->m_proxyProtocolState == 1) {
		client->on_proxy_protocol(data, size);
	}
	else if (client->m_socks5State != 0) {
		client->on_proxy_handshake(data, size);
	}
	else if (!client->on_read(data, size)) {
		client->close();
	}
}

// Checks that the bytes landed directly behind the held ones and counts them in. Just the two
// handshake handlers use it; for ordinary data this code leaves m_bytesRead to the derived client.
bool TCPServer::Client::check_read_pointer(const uint8_t* data, uint32_t size, const char* where)
{
	// The first test guards the last one: with m_bytesRead above the buffer size the unsigned
	// subtraction would wrap and let any size through.
	if ((m_bytesRead > m_readBufSize) || (data != m_readBuf + m_bytesRead) || (size > m_readBufSize - m_bytesRead)) {
		LOGERR(1, "peer " << static_cast<const char*>(m_addrString) << where);
		close();
		return false;
	}
	m_bytesRead += size;
	return true;
}

// Collects bytes until parse_proxy_header has the whole header, parsing from the start of the
// buffer each time, so a header split over several reads works. Then the announced address takes
// the place of the balancer's, and the client goes on as if it had connected directly.
void TCPServer::Client::on_proxy_protocol(const uint8_t* data, uint32_t size)
{
	if (!check_read_pointer(data, size, " invalid data pointer or size in on_proxy_protocol()")) {
		return;
	}

	const ProxyHeader h = parse_proxy_header(m_readBuf, m_bytesRead, m_readBufSize);
	if (h.status == ProxyHeader::Status::NeedMore) {
		return;
	}
	if (h.status == ProxyHeader::Status::Invalid) {
		m_owner->refuse_proxy_header(this, h.reason);
		return;
	}

	// A header may be valid and name no source. The client then keeps the address seen on the
	// socket, but still without the loopback exemption.
	if (h.has_source) {
		m_addr = h.source;
		m_port = h.source_port;
		m_addressKind = h.source_is_v6 ? 1 : 0;
		init_addr_string();
		LOGINFO(5, "PROXY protocol v" << h.version << ": real address is " << log::Gray << static_cast<const char*>(m_addrString));
	}

	// Peer data may follow the header in the same read. With a 28-byte header in 100 bytes, the
	// other 72 move to the front; the ranges can overlap, which memmove allows.
	memmove(m_readBuf, m_readBuf + h.size, m_bytesRead - h.size);
	m_bytesRead -= h.size;
	// State 2 means the header is done: on_read no longer comes here, and
	// close_expired_proxy_headers leaves the client alone.
	m_proxyProtocolState = 2;

	// No loopback exemption here: the address was told to us, not seen on the socket.
	if (m_owner->is_banned_internal(m_addressKind == 1, m_addr, false)) {
		LOGINFO(5, "peer " << static_cast<const char*>(m_addrString) << " is banned, disconnecting");
		close();
		return;
	}

	if (m_owner->m_shutdownStarted.load()) {
		close();
		return;
	}

	on_ready_after_proxy();
}

void TCPServer::refuse_proxy_header(Client* client, const char* reason)
{
	// An operator who turned the option on without a balancer in front (or with one that sends no header) sees why
	// every connection is closed, at the default log level, once a minute per address.
	LOGWARN_LIMITED(m_proxyHeaderLog.of(client->m_addr, client->m_addressKind == 1), 1, "peer " << static_cast<const char*>(client->m_addrString)
		<< " sent no valid PROXY protocol header (" << reason << "), disconnecting: with " << m_proxyProtocolOption
		<< " every connection must come through a balancer that sends one (HAProxy send-proxy or send-proxy-v2)");
	client->close();
}

// Goes through the two SOCKS5 replies: state 1 waits for the answer to the greeting, state 2 for
// the answer to CONNECT, and state 0 ends the handshake. A reply that has not fully arrived leaves
// the bytes in the buffer and waits for the next read.
void TCPServer::Client::on_proxy_handshake(const uint8_t* data, uint32_t size)
{
	if (!check_read_pointer(data, size, " invalid data pointer or size in on_read()")) {
		return;
	}

	const uint8_t* p = m_readBuf;

	if (m_socks5State == 1) {
		if (m_bytesRead < 2) {
			return;
		}
		// The second byte is the method the proxy chose. The greeting offered just 0, no
		// authentication, so anything else cannot be carried on.
		if ((p[0] != 5) || (p[1] != 0)) {
			LOGWARN(5, "SOCKS5 proxy returned an invalid METHOD selection message");
			close();
			return;
		}
		if (!m_owner->send_socks5_connect(this)) {
			LOGWARN(5, "Failed to send SOCKS5 proxy connect request");
			close();
			return;
		}
		// Removes the two bytes of this reply. Anything behind them stays and is examined together
		// with the next read.
		memmove(m_readBuf, m_readBuf + 2, m_bytesRead - 2);
		m_bytesRead -= 2;
		m_socks5State = 2;
		return;
	}

	if (m_socks5State != 2) {
		close();
		return;
	}

	if (m_bytesRead < 4) {
		return;
	}
	// The second byte is the proxy's result, where 0 means connected; the third is reserved.
	if ((p[0] != 5) || (p[1] != 0) || (p[2] != 0)) {
		LOGWARN(5, "SOCKS5 proxy returned an invalid reply to CONNECT");
		close();
		return;
	}

	uint32_t reply_size;
	// The reply ends with an address whose type sets the length. Four header bytes and two port
	// bytes surround 4 bytes of IPv4, giving 10, or 16 bytes of IPv6, giving 22. A domain adds its
	// own length byte, so a name of 20 characters makes 27.
	switch (p[3]) {
	case 1:
		reply_size = 10;
		break;
	case 4:
		reply_size = 22;
		break;
	case 3:
		if (m_bytesRead < 5) {
			return;
		}
		reply_size = static_cast<uint32_t>(p[4]) + 7;
		break;
	default:
		LOGWARN(5, "SOCKS5 proxy returned an invalid reply to CONNECT (invalid address type " << static_cast<uint32_t>(p[3]) << ")");
		close();
		return;
	}

	// A reply that can never fit would otherwise wait until the full buffer fails the read.
	if (reply_size > m_readBufSize) {
		LOGWARN(5, "SOCKS5 proxy returned an invalid reply to CONNECT (" << reply_size << " bytes)");
		close();
		return;
	}

	if (m_bytesRead < reply_size) {
		return;
	}

	memmove(m_readBuf, m_readBuf + reply_size, m_bytesRead - reply_size);
	m_bytesRead -= reply_size;
	m_socks5State = 0;

	on_ready_after_proxy();
}

// The point where a tunnelled or balanced connection becomes an ordinary one. Bytes that arrived
// behind the handshake are handed on now, because no further read event will announce them.
void TCPServer::Client::on_ready_after_proxy()
{
	if (!on_connection_ready()) {
		close();
		return;
	}

	if (m_isClosing || (m_bytesRead == 0)) {
		return;
	}

	const uint32_t n = m_bytesRead;
	// Cleared first, so the derived on_read sees these bytes as a fresh read at the start of the
	// buffer and cannot count them twice.
	m_bytesRead = 0;
	if (!on_read(m_readBuf, n)) {
		close();
	}
}

bool TCPServer::is_proxy_peer_trusted(bool is_v6, const raw_ip& ip) const
{
	return is_local_ip(is_v6, ip);
}

bool TCPServer::send_socks5_greeting(Client* client)
{
	return send(client, [](uint8_t* buf, uint64_t size) -> uint64_t {
		if (size < 3) {
			return 0;
		}
		buf[0] = 5; // version
		buf[1] = 1; // one method
		buf[2] = 0; // no authentication
		return 3;
	});
}

bool TCPServer::send_socks5_connect(Client* client)
{
	return send(client, [client](uint8_t* buf, uint64_t size) -> uint64_t {
		// Enough for the longest request: a name of at most 71 characters takes 3 bytes of header,
		// 2 of type and length, 71 of name and 2 of port, 78 in all.
		if (size < 79) {
			return 0;
		}
		buf[0] = 5; // version
		buf[1] = 1; // CONNECT
		buf[2] = 0; // reserved
		uint64_t n = 3;

		if (client->m_addressKind == 2) {
			const char* s = client->m_addrString;
			const char* colon = strchr(s, ':');
			// The host name is the part of \"host:port\" before the first colon; the port is taken
			// from m_port.
			const size_t len = colon ? static_cast<size_t>(colon - s) : strlen(s);
			if ((len == 0) || (len > 255)) {
				return 0;
			}
			buf[n++] = 3;
			buf[n++] = static_cast<uint8_t>(len);
			memcpy(buf + n, s, len);
			n += len;
		}
		else if (client->m_addressKind == 1) {
			buf[n++] = 4;
			memcpy(buf + n, client->m_addr.data, 16);
			n += 16;
		}
		else {
			buf[n++] = 1;
			memcpy(buf + n, client->m_addr.data + 12, 4);
			n += 4;
		}

		// The port goes out high byte first: 3333 becomes 13 and 5, since 13 * 256 + 5 is 3333.
		buf[n++] = static_cast<uint8_t>(client->m_port >> 8);
		buf[n++] = static_cast<uint8_t>(client->m_port & 0xFF);
		return n;
	});
}

// ---------------------------------------------------------------------------------------------------------------------
// Sending

uint32_t TCPServer::write_buf_class(uint64_t n, uint64_t* capacity)
{
	// Rounds a size up to the capacity of its class and gives the class number. A capacity passed
	// in again gives the same class, which is how return_write_buf finds the list a buffer came
	// from.
	if (n == 0) {
		n = 1;
	}

	uint64_t cap;
	uint32_t cls;
	if (n < 1024) {
		// Below 1024 the capacities are multiples of 64: 100 bytes round up to 128, class 1.
		cap = (n + 63) & ~static_cast<uint64_t>(63);
		cls = static_cast<uint32_t>(cap / 64 - 1);
	}
	else {
		// From 1024 on, each power of two is split into 16 steps, so rounding adds less than a
		// sixteenth. For 1500 bytes g is 10 and the step 64; the capacity becomes 1536, and 160 -
		// 161 + 24 gives class 23.
		const uint32_t g = 63 - static_cast<uint32_t>(__builtin_clzll(n));
		const uint64_t step = uint64_t(1) << (g - 4);
		cap = (n + step - 1) & ~(step - 1);
		// For g = 10 the unsigned difference wraps below zero, and adding the 16 or more steps and
		// cutting to 32 bits brings it back. The numbering joins up: 1023 and 1024 bytes both give
		// class 15.
		cls = static_cast<uint32_t>(16 * g - 161 + cap / step);
	}

	if (capacity) {
		*capacity = cap;
	}
	return cls;
}

// Has the callback build the message in the server's shared buffer, then copies it into a pooled
// buffer that lives until on_write_done. It must run on the loop thread. Two limits are checked
// before the write, one for this client's queue and one for all servers together, and exceeding
// either may close a client.
bool TCPServer::send_internal(Client* client, SendCallbackBase& callback)
{
	if (client->m_isClosing) {
		LOGWARN(5, "client " << static_cast<const char*>(client->m_addrString) << " is being disconnected, can't send any more data");
		// Reported as success though the message is dropped, so a caller that treats false as a
		// failed connection has nothing more to do.
		return true;
	}

	// A client whose connection is over and whose object went back to the pool has no owner and no socket.
	if (client->m_owner != this) {
		LOGWARN(5, "client " << static_cast<const char*>(client->m_addrString) << " is not connected, can't send data");
		return false;
	}

	if (m_callbackBuf.empty()) {
		LOGERR(1, "callback buf is not initialized");
		return false;
	}

	const uint64_t buf_size = m_callbackBuf.size();
	const uint64_t n = callback(m_callbackBuf.data(), buf_size);

	// By now the memory past the buffer has been overwritten and cannot be put right, so the
	// process stops instead of carrying on.
	if (n > buf_size) {
		LOGERR(0, "send callback wrote " << n << " bytes, expected no more than " << buf_size << " bytes");
		panic();
	}

	if (n == 0) {
		LOGWARN(1, "send callback failed");
		return false;
	}

	uint64_t capacity;
	const uint32_t cls = write_buf_class(n, &capacity);
	const uint64_t cost = write_buf_cost(capacity);

	// A peer that does not read what we send must not make us buffer without bound. What it holds is the
	// buffers, several times the message bytes for small messages.
	if (client->m_writeQueueBytes + cost > m_maxWriteQueue) {
		LOGWARN(4, "client " << static_cast<const char*>(client->m_addrString) << " doesn't read its data (" << client->m_writeQueueBytes << " bytes queued), disconnecting");
		client->close();
		return false;
	}

	// On success the cost is already added to the shared total. From here each way out must
	// subtract it again: the uv_write failure below does, and otherwise on_write_done.
	if (!make_room_in_write_budget(client, cost)) {
		return false;
	}

	grow_write_buf_pool(cls);

	WriteBuf* buf = m_writeBufferPool[cls];
	if (buf) {
		m_writeBufferPool[cls] = buf->m_next;
		buf->m_next = nullptr;
		m_pooledWriteBytes -= write_buf_cost(buf->m_dataCapacity);
		uint32_t& count = m_writeBufPoolCount[cls];
		--count;
		// Remembers the fewest buffers this class had left since the last trim. That many were
		// never needed in the period, and trim_write_buf_pool may free them.
		if (count < m_writeBufPoolLowWater[cls]) {
			m_writeBufPoolLowWater[cls] = count;
		}
	}
	else {
		buf = new WriteBuf{};
		++m_writeBufAllocations;
	}

	// A pooled buffer of this class already has this capacity, so the allocation happens for a new
	// one; realloc on a null pointer acts as malloc.
	if (!buf->m_data || (buf->m_dataCapacity != capacity)) {
		uint8_t* data = static_cast<uint8_t*>(realloc(buf->m_data, capacity));
		if (!data) {
			LOGERR(0, "failed to allocate " << capacity << " bytes to send data");
			panic();
		}
		buf->m_data = data;
		++m_writeBufAllocations;
	}
	buf->m_dataCapacity = capacity;

	buf->m_write.data = buf;
	buf->m_client = client;
	// The copy is needed because libuv may send the bytes later, while the next message overwrites
	// the shared callback buffer.
	memcpy(buf->m_data, m_callbackBuf.data(), n);

	uv_buf_t b;
	b.base = reinterpret_cast<char*>(buf->m_data);
	b.len = static_cast<size_t>(n);

	const int err = uv_write(&buf->m_write, reinterpret_cast<uv_stream_t*>(&client->m_socket), &b, 1, on_write_done);
	if (err) {
		LOGWARN(1, "failed to start writing data to client connection " << static_cast<const char*>(client->m_addrString) << ", error " << uv_err_name(err));
		return_write_buf(buf);
		s_queuedWriteBytes.fetch_sub(cost, std::memory_order_relaxed);
		return false;
	}

	// Adding after uv_write is early enough, because libuv does not call on_write_done from inside
	// uv_write.
	client->m_writeQueueBytes += cost;
	return true;
}

// Reserves `cost` in the process-wide budget. While there is no room it closes the client with the
// largest queue on this server and tries again; false means the sender was that client and is now
// closing. Each further round either loses a race for the total or closes one more client.
bool TCPServer::make_room_in_write_budget(Client* client, uint64_t cost)
{
	const uint64_t budget = s_writeBudget.load(std::memory_order_relaxed);

	for (;;) {
		// Queues of clients already closing are freed before this loop iteration ends: they no longer count.
		uint64_t queued = s_queuedWriteBytes.load(std::memory_order_relaxed);
		// m_closingWriteBytes covers this server's clients alone. The comparison before the
		// subtraction keeps the unsigned result from wrapping.
		const uint64_t held = (queued > m_closingWriteBytes) ? (queued - m_closingWriteBytes) : 0;
		// Written as a difference so that a very large cost cannot overflow a sum: with a budget
		// of 100 and 90 held, a cost of 20 is compared with 10 and refused.
		if ((held <= budget) && (cost <= budget - held)) {
			// The room is taken in the same step as it is found: the other servers' loops send at the same time.
			if (s_queuedWriteBytes.compare_exchange_weak(queued, queued + cost, std::memory_order_relaxed)) {
				return true;
			}
			// Another loop changed the total in between, or the weak exchange failed by chance;
			// the room is worked out again from the current value.
			continue;
		}

		// The sender counts with this message; another client goes first only with a strictly larger queue.
		Client* largest = client;
		uint64_t largest_bytes = client->m_writeQueueBytes + cost;
		for (Client* c = m_connectedClients->m_next; c != m_connectedClients; c = c->m_next) {
			if (!c->m_isClosing && (c->m_writeQueueBytes > largest_bytes)) {
				largest = c;
				largest_bytes = c->m_writeQueueBytes;
			}
		}

		LOGWARN(4, "client " << static_cast<const char*>(largest->m_addrString) << " has the largest write queue (" << largest->m_writeQueueBytes
			<< " bytes) and queued writes reached their budget of " << budget << " bytes, disconnecting");
		// close moves this client's queued bytes into m_closingWriteBytes at once, through
		// mark_closing, so the next round already finds the room although the buffers are not
		// freed yet.
		largest->close();
		if (largest == client) {
			return false;
		}
	}
}

void TCPServer::grow_write_buf_pool(uint32_t cls)
{
	if (cls >= m_writeBufferPool.size()) {
		m_writeBufferPool.resize(cls + 1, nullptr);
	}
	if (cls >= m_writeBufPoolCount.size()) {
		m_writeBufPoolCount.resize(m_writeBufferPool.size(), 0);
		m_writeBufPoolLowWater.resize(m_writeBufferPool.size(), 0);
	}
}

// The buffer keeps its memory and goes to the head of its class's list. on_write_done and a failed
// uv_write end here; the shared byte total is theirs to correct.
void TCPServer::return_write_buf(WriteBuf* buf)
{
	const uint32_t cls = write_buf_class(buf->m_dataCapacity);
	grow_write_buf_pool(cls);
	buf->m_client = nullptr;
	buf->m_next = m_writeBufferPool[cls];
	m_writeBufferPool[cls] = buf;
	++m_writeBufPoolCount[cls];
	m_pooledWriteBytes += write_buf_cost(buf->m_dataCapacity);
}

void TCPServer::trim_write_buf_pool()
{
	// Largest classes first: the reserve keeps the small buffers that almost every message uses.
	for (size_t cls = m_writeBufferPool.size(); cls-- > 0;) {
		uint32_t& count = m_writeBufPoolCount[cls];
		// A class that holds 8 buffers and never fell below 5 since the last trim gives up at most
		// 5. Freeing stops as soon as the pool's total is within the reserve.
		for (uint32_t unused = m_writeBufPoolLowWater[cls]; (unused > 0) && (m_pooledWriteBytes > m_writeBufPoolReserve); --unused) {
			WriteBuf* buf = m_writeBufferPool[cls];
			m_writeBufferPool[cls] = buf->m_next;
			--count;
			m_pooledWriteBytes -= write_buf_cost(buf->m_dataCapacity);
			free(buf->m_data);
			delete buf;
		}
		// Starts the next period from what is left; sends can then lower the mark again.
		m_writeBufPoolLowWater[cls] = count;
	}
}

void TCPServer::free_write_buf_pool()
{
	for (WriteBuf*& head : m_writeBufferPool) {
		for (WriteBuf* buf = head; buf;) {
			WriteBuf* next = buf->m_next;
			free(buf->m_data);
			delete buf;
			buf = next;
		}
		head = nullptr;
	}
	m_writeBufferPool.clear();
	m_writeBufPoolCount.clear();
	m_writeBufPoolLowWater.clear();
	m_pooledWriteBytes = 0;
}

// Runs for each accepted write, whether sent, failed or cancelled by closing the socket. It takes
// the buffer's cost out of the client's queue and the shared total, then returns the buffer to the
// pool.
void TCPServer::on_write_done(uv_write_t* req, int status)
{
	WriteBuf* buf = static_cast<WriteBuf*>(req->data);
	Client* client = buf->m_client;
	// libuv cancels the outstanding writes of a closing socket before its close callback, so the
	// client has not been reset yet and its owner is still set.
	TCPServer* server = client->m_owner;

	const uint64_t cost = write_buf_cost(buf->m_dataCapacity);
	client->m_writeQueueBytes -= std::min(cost, client->m_writeQueueBytes);
	s_queuedWriteBytes.fetch_sub(cost, std::memory_order_relaxed);

	if (server) {
		// mark_closing counted the whole queue of this client as closing, so each buffer that
		// finishes must come out of that sum too. Otherwise the budget would look emptier than it
		// is.
		if (client->m_writeQueueReleasing) {
			server->m_closingWriteBytes -= std::min(cost, server->m_closingWriteBytes);
		}
		server->return_write_buf(buf);
	}
	else {
		free(buf->m_data);
		delete buf;
	}

	if (status != 0) {
		LOGWARN(5, "client " << static_cast<const char*>(client->m_addrString) << " failed to write data to client connection, error " << uv_err_name(status));
		client->close();
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Bans

bool TCPServer::ban(bool is_v6, raw_ip ip, uint64_t seconds)
{
	return ban_internal(is_v6, ip, seconds, true);
}

bool TCPServer::is_banned(bool is_v6, raw_ip ip)
{
	return is_banned_internal(is_v6, ip, true);
}

// Stores when the ban ends, in steady nanoseconds, under the address or its IPv6 prefix. A new ban
// replaces the old end time even when the new one is sooner. False means the loopback exemption
// applied and nothing was stored.
bool TCPServer::ban_internal(bool is_v6, raw_ip ip, uint64_t seconds, bool loopback_exempt)
{
	if (loopback_exempt && is_loopback_address(ip)) {
		return false;
	}

	// IPv6 peers get a whole /64 from their provider: ban the prefix.
	if (is_v6) {
		ip = host_key(ip);
	}

	const uint64_t now = steady_nanoseconds();
	// Both steps stop at the maximum instead of wrapping, since a wrapped value could end a very
	// long ban at once. A ban of 600 seconds becomes 600000000000 ns.
	const uint64_t duration = (seconds > UINT64_MAX / 1000000000U) ? UINT64_MAX : seconds * 1000000000U;
	const uint64_t expiry = (duration > UINT64_MAX - now) ? UINT64_MAX : now + duration;

	MutexLock lock(m_bansLock);
	m_bans[ip] = expiry;

	if (m_bans.size() >= m_bansSweepAt) {
		for (auto it = m_bans.begin(); it != m_bans.end();) {
			it = (now < it->second) ? std::next(it) : m_bans.erase(it);
		}
		// The next sweep waits until the table has doubled: with 5000 live bans left it comes at
		// 10000, or at BANS_SWEEP_MIN if that is larger. This spreads the cost of a full pass over
		// many insertions.
		m_bansSweepAt = std::max(BANS_SWEEP_MIN, m_bans.size() * 2);
	}
	return true;
}

// Must reduce the address exactly as ban_internal does, or a ban on a /64 would not be found. An
// expired entry is erased by the lookup that meets it.
bool TCPServer::is_banned_internal(bool is_v6, raw_ip ip, bool loopback_exempt)
{
	if (loopback_exempt && is_loopback_address(ip)) {
		return false;
	}

	if (is_v6) {
		ip = host_key(ip);
	}

	const uint64_t now = steady_nanoseconds();

	MutexLock lock(m_bansLock);
	auto it = m_bans.find(ip);
	if (it == m_bans.end()) {
		return false;
	}
	if (now < it->second) {
		return true;
	}
	m_bans.erase(it);
	return false;
}

void TCPServer::print_bans()
{
	const uint64_t now = steady_nanoseconds();

	MutexLock lock(m_bansLock);
	for (auto it = m_bans.begin(); it != m_bans.end();) {
		if (now < it->second) {
			LOGINFO(0, it->first << " is banned (" << (it->second - now) / 1000000000U << " seconds left)");
			++it;
		}
		else {
			it = m_bans.erase(it);
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Shutdown, dropping connections and status

void TCPServer::print_status()
{
	LOGINFO(0, "status" << "\nConnections = " << m_numConnections.load() << " (" << m_numIncomingConnections.load() << " incoming)");
}

void TCPServer::drop_connections_async()
{
	// Shutdown sets its flag under this lock: a signal that passed the check is sent before the flag is set,
	// so it never meets a closed handle or loop.
	MutexLock lock(m_dropConnectionsLock);
	if (m_shutdownStarted.load() == 0) {
		if (m_dropConnectionsHook) {
			m_dropConnectionsHook();
		}
		// uv_async_send may be called from any thread. Several signals sent before the loop wakes
		// can become one callback, which is enough because that callback closes all connections.
		uv_async_send(&m_dropConnectionsAsync);
	}
}

// Moves the client's queued bytes to the closing side of the write budget. The early return
// matters: a second pass would add the same queue twice.
void TCPServer::mark_closing(Client* client)
{
	if (client->m_isClosing) {
		return;
	}
	client->m_isClosing = true;
	client->m_writeQueueReleasing = true;
	m_closingWriteBytes += client->m_writeQueueBytes;
}

void TCPServer::on_housekeeping_timer(uv_timer_t* timer)
{
	TCPServer* server = static_cast<TCPServer*>(timer->data);

	if (server->m_proxyProtocol) {
		server->close_expired_proxy_headers();
	}

	// Trimming happens once in WRITE_BUF_TRIM_TICKS timer calls, so the low-water marks cover a
	// whole period and not a single quiet moment.
	if (++server->m_housekeepingTicks >= WRITE_BUF_TRIM_TICKS) {
		server->m_housekeepingTicks = 0;
		server->trim_write_buf_pool();
	}
}

void TCPServer::close_expired_proxy_headers()
{
	const uint64_t now = uv_now(&m_loop);
	// close() only starts the closing: the client stays linked until its socket's close callback.
	for (Client* client = m_connectedClients->m_next; client != m_connectedClients; client = client->m_next) {
		if ((client->m_proxyProtocolState == 1) && !client->m_isClosing && (now >= client->m_proxyHeaderDeadline)) {
			char reason[64];
			snprintf(reason, sizeof(reason), "none complete within %llu ms", static_cast<unsigned long long>(m_proxyHeaderTimeoutMs));
			refuse_proxy_header(client, reason);
		}
	}
}

void TCPServer::on_drop_connections(uv_async_t* async)
{
	static_cast<TCPServer*>(async->data)->close_sockets(false);
}

// Starts closing every linked connection. With listen_sockets_too set, as in the shutdown,
// listeners and unfinished dials go as well; without it the server keeps accepting new peers.
void TCPServer::close_sockets(bool listen_sockets_too)
{
	if (listen_sockets_too) {
		for (std::vector<uv_tcp_t*>* sockets : { &m_listenSocketsV6, &m_listenSocketsV4 }) {
			for (uv_tcp_t* socket : *sockets) {
				uv_handle_t* h = reinterpret_cast<uv_handle_t*>(socket);
				if (!uv_is_closing(h)) {
					uv_close(h, free_listen_socket);
				}
			}
			// The vectors can forget the sockets now, because each handle is deleted by its own
			// close callback.
			sockets->clear();
		}

		// Attempts still waiting for the operating system; their connect callbacks see the cancellation.
		for (Client* client : m_connectingClients) {
			// uv_close defers its callbacks to the loop, so m_connectingClients is not changed
			// while this walk goes over it.
			uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&client->m_socket);
			if (!uv_is_closing(h)) {
				uv_close(h, on_connection_error);
			}
		}
	}

	uint32_t num_closed = 0;
	for (Client* client = m_connectedClients->m_next; client != m_connectedClients; client = client->m_next) {
		mark_closing(client);
		uv_handle_t* h = reinterpret_cast<uv_handle_t*>(&client->m_socket);
		if (!uv_is_closing(h)) {
			uv_close(h, on_connection_close);
			++num_closed;
		}
	}

	if (num_closed > 0) {
		LOGWARN(1, "closed " << num_closed << " active client connections");
	}
}

// Ends the server and returns when its loop has stopped. The first call does the work and later
// ones return at once. It must not be called on the loop thread, which would then wait to join
// itself.
void TCPServer::shutdown()
{
	{
		MutexLock lock(m_dropConnectionsLock);
		if (m_shutdownStarted.exchange(1) != 0) {
			return;
		}
	}

	if (m_loopThreadCreated.load()) {
		uv_async_send(&m_shutdownAsync);
		uv_thread_join(&m_loopThread);
	}
	else {
		// No loop thread ever ran, so nothing can be under way: close everything here, let the close callbacks
		// run, and do not wait for anything else (a handle left open is abandoned with the loop).
		close_all_handles();
		for (int i = 0; (i < 3) && uv_loop_alive(&m_loop); ++i) {
			uv_run(&m_loop, UV_RUN_NOWAIT);
		}
		// With a loop thread, run_loop makes this call at its end; here nobody else would.
		finish_loop();
	}

	LOGINFO(1, "stopped");
}

// Closes what the constructor and the listeners opened. It runs on the loop thread, or on the
// caller's when no thread was started. on_shutdown comes first, while the clients are still linked
// and their sockets open.
void TCPServer::close_all_handles()
{
	on_shutdown();
	close_sockets(true);

	{
		MutexLock lock(m_dropConnectionsLock);
		uv_close(reinterpret_cast<uv_handle_t*>(&m_dropConnectionsAsync), nullptr);
	}
	uv_close(reinterpret_cast<uv_handle_t*>(&m_shutdownAsync), nullptr);

	uv_handle_t* timer = reinterpret_cast<uv_handle_t*>(&m_housekeepingTimer);
	if (!uv_is_closing(timer)) {
		uv_close(timer, nullptr);
	}

	// The listeners are closed above, with any connection libuv held for them.
	m_deferredListeners.clear();
	uv_handle_t* turn_end = reinterpret_cast<uv_handle_t*>(&m_acceptTurnEnd);
	if (!uv_is_closing(turn_end)) {
		uv_close(turn_end, nullptr);
	}

	delete_loop_user_data(&m_loop);
}

void TCPServer::on_shutdown_async(uv_async_t* async)
{
	TCPServer* server = static_cast<TCPServer*>(async->data);

	server->close_all_handles();

	// Counted before the two helper handles below exist, so the number covers just what is still
	// waiting to close.
	server->m_numHandles = count_loop_handles(&server->m_loop);

	uv_prepare_init(&server->m_loop, &server->m_shutdownPrepare);
	server->m_shutdownPrepare.data = server;
	uv_timer_init(&server->m_loop, &server->m_shutdownTimer);
	server->m_shutdownTimer.data = server;
	// The timer forces the end after this many seconds; the prepare callback looks at each turn of
	// the loop whether everything has closed sooner.
	server->m_shutdownCountdown = server->m_shutdownSeconds;

	uv_timer_start(&server->m_shutdownTimer, on_shutdown_timer, 1000, 1000);
	uv_prepare_start(&server->m_shutdownPrepare, on_shutdown_prepare);
}

void TCPServer::on_shutdown_prepare(uv_prepare_t* prepare)
{
	TCPServer* server = static_cast<TCPServer*>(prepare->data);

	const uint32_t n = count_loop_handles(&server->m_loop);
	// The prepare and timer handles are themselves in the count, so fewer than three means that
	// nothing else is left. Closing them removes the last handles, and uv_run returns by itself.
	if (n < 3) {
		uv_prepare_stop(&server->m_shutdownPrepare);
		uv_timer_stop(&server->m_shutdownTimer);
		uv_close(reinterpret_cast<uv_handle_t*>(&server->m_shutdownPrepare), nullptr);
		uv_close(reinterpret_cast<uv_handle_t*>(&server->m_shutdownTimer), nullptr);
		return;
	}
	server->m_numHandles = n - 2;
}

void TCPServer::on_shutdown_timer(uv_timer_t* timer)
{
	TCPServer* server = static_cast<TCPServer*>(timer->data);

	// With 30 seconds set, the first tick reads 30 and announces 29 more; the thirtieth reads 1
	// and forces the stop.
	const int c = server->m_shutdownCountdown--;
	if (c <= 1) {
		LOGINFO(1, "force stopping the event loop...");
		uv_timer_stop(&server->m_shutdownTimer);
		uv_prepare_stop(&server->m_shutdownPrepare);
		uv_close(reinterpret_cast<uv_handle_t*>(&server->m_shutdownTimer), nullptr);
		uv_close(reinterpret_cast<uv_handle_t*>(&server->m_shutdownPrepare), nullptr);
		// Makes uv_run return although handles are still open. finish_loop then logs the error
		// from uv_loop_close and frees the pools all the same.
		uv_stop(&server->m_loop);
		return;
	}

	LOGINFO(1, "waiting for event loop to stop for " << (c - 1) << " more seconds (" << server->m_numHandles << " handles left)...");
}

} // namespace quorix

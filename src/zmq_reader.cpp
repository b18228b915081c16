// Connection to the daemon's ZMQ publisher, the worker that receives its messages and the monitor that notices
// when the daemon goes away.
#include "zmq_reader.h"

#include "log.h"
#include "net_address.h"
#include "platform.h"

#include <uv.h>

#include <chrono>
#include <random>

namespace quorix {

static constexpr char log_category_prefix[] = "ZMQReader ";

namespace {

// Sent by stop() on the internal publisher: a subscribed topic, so that it reaches the worker's receive.
constexpr char WAKEUP_MESSAGE[] = "json-minimal-txpool_add:[]";

constexpr int CONNECT_TIMEOUT_MS = 1000;
constexpr int HANDSHAKE_INTERVAL_MS = 1000;
// A daemon connection (or the wake-up subscription) not confirmed within this is given up.
constexpr auto CONNECT_DEADLINE = std::chrono::seconds(1);
// The connect wait looks at the clock at least this often, whether libzmq reports events or not.
constexpr int CONNECT_POLL_MS = 50;

// Names the inproc endpoints of the connection monitors and wake-up publishers; starts at a random value per process.
std::atomic<uint64_t> g_monitorEndpointCounter{ 0 };

uint64_t next_monitor_endpoint_id()
{
	uint64_t value = g_monitorEndpointCounter.load();
	if (value == 0) {
		std::random_device rd;
		const uint64_t hi = rd();
		const uint64_t lo = rd();
		const uint64_t seed = ((hi << 32) & 0x7FFFFFFF00000000ULL) | lo;
		g_monitorEndpointCounter.compare_exchange_strong(value, seed);
	}
	return g_monitorEndpointCounter.fetch_add(1);
}

} // namespace

void ZMQReader::Monitor::on_event_connected(const zmq_event_t&, const char* address)
{
	LOGINFO(1, "connected to " << address);
	m_connected = true;
}

void ZMQReader::Monitor::on_event_disconnected(const zmq_event_t&, const char* address)
{
	LOGERR(1, "disconnected from " << address);
	m_connected = false;
}

ZMQReader::ZMQReader(const std::string& address, uint32_t zmq_port, const std::string& proxy, MinerCallbackHandler* handler)
	: m_zmqPort(zmq_port)
	, m_proxy(proxy)
	, m_handler(handler)
	, m_parser(handler)
{
	// Neither the start nor the worker and monitor threads it starts take a stop signal: one landing in a libzmq
	// call fails it with EINTR, which ended the reader, and during the start-up was a panic (Ctrl+C while the node
	// connected to the daemon's feed).
	const platform::StopSignalsBlocked no_stop_signals;

	try {
		m_context.set(zmq::ctxopt::io_threads, 1);
		m_context.set(zmq::ctxopt::max_sockets, 1023);

		// An extended publisher: it shows the worker's subscription, so the constructor can wait for it. It is reached
		// in-process: over TCP its connection and subscription went through libzmq's I/O thread and a handshake,
		// which on a loaded machine took longer than the daemon's one-second connect wait and failed the start.
		m_publisher = zmq::socket_t(m_context, zmq::socket_type::xpub);
		m_subscriber = zmq::socket_t(m_context, zmq::socket_type::sub);

		// Unsent messages (subscriptions to a daemon that went away) must not hold up the shutdown.
		m_publisher.set(zmq::sockopt::linger, 0);
		m_subscriber.set(zmq::sockopt::linger, 0);

		if (!m_proxy.empty() && is_localhost(address)) {
			LOGINFO(5, "not using proxy to connect to " << address);
			m_proxy.clear();
		}

		const bool is_v6 = (address.find(':') != std::string::npos);
		std::string host = address;
		if (is_v6) {
			m_subscriber.set(zmq::sockopt::ipv6, true);
			if (host.front() != '[') host.insert(host.begin(), '[');
			if (host.back() != ']') host.push_back(']');
		}

		m_publisherEndpoint = "inproc://quorix-wakeup-" + std::to_string(next_monitor_endpoint_id());
		m_publisher.bind(m_publisherEndpoint);
		LOGINFO(5, "listening on " << m_publisherEndpoint << " for internal communications");

		m_subscriber.set(zmq::sockopt::connect_timeout, CONNECT_TIMEOUT_MS);
		m_subscriber.set(zmq::sockopt::handshake_ivl, HANDSHAKE_INTERVAL_MS);
		m_subscriber.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(ZMQ_MAX_MESSAGE_SIZE));

		// An in-process connection to a bound endpoint is made at once (libzmq reports no events for it).
		m_subscriber.connect(m_publisherEndpoint);

		if (!m_proxy.empty()) {
			m_subscriber.set(zmq::sockopt::socks_proxy, m_proxy);
		}

		const std::string endpoint = "tcp://" + host + ':' + std::to_string(m_zmqPort);
		if (!connect(endpoint, true)) {
			throw zmq::error_t(EFSM);
		}
		m_daemonEndpoint = endpoint;
		// libzmq clears the proxy only for a null value of length 0.
		if (zmq_setsockopt(m_subscriber.handle(), ZMQ_SOCKS_PROXY, nullptr, 0) != 0) {
			throw zmq::error_t();
		}

		m_subscriber.set(zmq::sockopt::subscribe, ZMQ_TOPIC_CHAIN_MAIN);
		m_subscriber.set(zmq::sockopt::subscribe, ZMQ_TOPIC_MINER_DATA);
		m_subscriber.set(zmq::sockopt::subscribe, ZMQ_TOPIC_TXPOOL_ADD);

		if (!wait_for_wakeup_subscription()) {
			throw zmq::error_t(EFSM);
		}

		m_workerRunning = true;
		const int err = uv_thread_create(&m_workerThread, run_wrapper, this);
		if (err) {
			m_workerRunning = false;
			LOGERR(1, "failed to start ZMQ worker thread, error " << uv_err_name(err));
			throw zmq::error_t(EMTHREAD);
		}
	}
	catch (...) {
		release();
		LOGINFO(1, "stopped");
		throw;
	}
}

ZMQReader::~ZMQReader()
{
	const platform::StopSignalsBlocked no_stop_signals;
	LOGINFO(1, "stopping");
	stop();
	uv_thread_join(&m_workerThread);
	release();
	LOGINFO(1, "stopped");
}

void ZMQReader::release()
{
	m_monitor.reset();
	m_subscriber.close();
	m_publisher.close();
	// Retries while interrupted by a signal.
	m_context.close();
}

void ZMQReader::stop()
{
	if (m_stopped.exchange(true)) {
		return;
	}

	// A wake-up lost to EINTR would leave the worker waiting, and the destructor joining it, for ever.
	const platform::StopSignalsBlocked no_stop_signals;
	try {
		if (m_publisher.send(zmq::const_buffer(WAKEUP_MESSAGE, sizeof(WAKEUP_MESSAGE) - 1), zmq::send_flags::none)) {
			++m_wakeupsSent;
		}
	}
	catch (const std::exception& e) {
		LOGERR(1, "exception " << e.what());
	}
}

bool ZMQReader::connect(const std::string& endpoint, bool keep_monitor)
{
	const std::string monitor_endpoint = "inproc://quorix-connect-mon-" + std::to_string(next_monitor_endpoint_id());

	const auto start = std::chrono::steady_clock::now();
	std::unique_ptr<Monitor> monitor = std::make_unique<Monitor>();
	monitor->init(m_subscriber, monitor_endpoint);
	m_subscriber.connect(endpoint);

	// libzmq may report nothing at all (a proxy that never answers), so the deadline is kept by the clock.
	while (!monitor->m_connected) {
		monitor->check_event(CONNECT_POLL_MS);
		if (!monitor->m_connected && (std::chrono::steady_clock::now() - start >= CONNECT_DEADLINE)) {
			LOGERR(1, "failed to connect to " << endpoint);
			return false;
		}
	}

	if (keep_monitor) {
		m_monitor = std::move(monitor);
	}
	return true;
}

bool ZMQReader::wait_for_wakeup_subscription()
{
	// A subscription frame is 1 followed by the topic.
	std::string expected(1, '\x01');
	expected += ZMQ_TOPIC_TXPOOL_ADD;

	const auto start = std::chrono::steady_clock::now();
	zmq::message_t msg;
	do {
		zmq::pollitem_t item{ m_publisher.handle(), 0, ZMQ_POLLIN, 0 };
		zmq::poll(&item, 1, std::chrono::milliseconds(CONNECT_POLL_MS));
		while (m_publisher.recv(msg, zmq::recv_flags::dontwait)) {
			if (msg.to_string_view() == expected) {
				return true;
			}
		}
	} while (std::chrono::steady_clock::now() - start < CONNECT_DEADLINE);

	LOGERR(1, "failed to connect to " << m_publisherEndpoint);
	return false;
}

void ZMQReader::run_wrapper(void* arg)
{
	static_cast<ZMQReader*>(arg)->run();
	LOGINFO(1, "worker thread stopped");
}

void ZMQReader::run()
{
	set_thread_name("ZMQ worker");

	bool monitor_started = false;
	try {
		zmq::message_t message;

		const int err = uv_thread_create(&m_monitorThread, monitor_thread, this);
		if (err) {
			LOGERR(1, "failed to start ZMQ monitor thread, error " << uv_err_name(err));
		}
		else {
			monitor_started = true;
			LOGINFO(1, "worker thread ready");

			for (;;) {
				const zmq::recv_result_t received = m_subscriber.recv(message);
				if (m_stopped) {
					break;
				}
				if (!received) {
					continue;
				}
				m_parser.parse(static_cast<const char*>(message.data()), message.size());
			}
		}
	}
	catch (const std::exception& e) {
		LOGERR(1, "exception " << e.what());
	}

	if (monitor_started) {
		// Ends a monitor thread that still waits for an event.
		m_monitor->abort();
		uv_thread_join(&m_monitorThread);
	}

	m_workerRunning = false;
}

void ZMQReader::monitor_thread(void* arg)
{
	static_cast<ZMQReader*>(arg)->monitor_proc();
}

void ZMQReader::monitor_proc()
{
	LOGINFO(1, "monitor thread ready");
	set_thread_name("ZMQ monitor");

	while (!m_stopped) {
		if (!m_monitor->m_connected) {
			break;
		}
		if (!m_monitor->check_event(-1)) {
			break;
		}
	}

	stop();
	LOGINFO(1, "monitor thread stopped");
}

} // namespace quorix

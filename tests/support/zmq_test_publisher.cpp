/*
 * Binds an extended publisher socket to a loopback port that the system picks, then lets a test
 * wait for a reader's subscriptions before it sends, since a publisher drops messages that nobody
 * has subscribed to.
 */
#include "support/zmq_test_publisher.h"

#include "zmq_reader.h"

#include <chrono>
#include <set>

namespace quorix {
namespace test {

ZMQTestPublisher::ZMQTestPublisher(bool ipv6) : m_socket(m_context, zmq::socket_type::xpub)
{
	m_socket.set(zmq::sockopt::linger, 0);
	m_socket.set(zmq::sockopt::ipv6, ipv6);
	m_socket.bind(ipv6 ? "tcp://[::1]:*" : "tcp://127.0.0.1:*");
	const std::string endpoint = m_socket.get(zmq::sockopt::last_endpoint);
	m_port = static_cast<uint32_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

bool ZMQTestPublisher::wait_subscribed()
{
	std::set<std::string> topics;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	zmq::message_t msg;
	while (topics.size() < 3 && std::chrono::steady_clock::now() < deadline) {
		zmq::pollitem_t item{ m_socket.handle(), 0, ZMQ_POLLIN, 0 };
		zmq::poll(&item, 1, std::chrono::milliseconds(100));
		while (m_socket.recv(msg, zmq::recv_flags::dontwait)) {
			const std::string s = msg.to_string();
			// A subscription reaches an XPUB socket as one message: a byte, 1 to subscribe or 0 to
			// cancel, then the topic. A repeated topic leaves the set as it is.
			if (!s.empty() && s[0] == 1) topics.insert(s.substr(1));
		}
	}
	return topics == std::set<std::string>{ ZMQ_TOPIC_TXPOOL_ADD, ZMQ_TOPIC_MINER_DATA, ZMQ_TOPIC_CHAIN_MAIN };
}

bool ZMQTestPublisher::send(const std::string& msg)
{
	return m_socket.send(zmq::buffer(msg), zmq::send_flags::none).has_value();
}

void ZMQTestPublisher::close()
{
	// The socket goes first: closing a context blocks while one of its sockets is still open.
	m_socket.close();
	m_context.close();
}

} // namespace test
} // namespace quorix

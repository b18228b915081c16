// A stand-in for the Monero daemon's ZMQ publisher on a free loopback port. Extended, so that it can tell when a
// reader's subscriptions arrived: anything published before that would be lost.
#pragma once

#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace quorix {
namespace test {

class ZMQTestPublisher
{
public:
	explicit ZMQTestPublisher(bool ipv6 = false);

	uint32_t port() const { return m_port; }

	// Waits (at most 20 s) until a reader subscribed to the three daemon topics.
	bool wait_subscribed();

	// False when the message could not be queued.
	bool send(const std::string& msg);

	void close();

private:
	zmq::context_t m_context;
	zmq::socket_t m_socket;
	uint32_t m_port = 0;
};

} // namespace test
} // namespace quorix

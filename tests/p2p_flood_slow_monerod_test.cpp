// Two whole nodes under a flood of P2P connections: the quorix program twice on one regtest monerod, a test miner on
// each, node B dialling node A through a small relay that the test controls, and a flooder on each node that holds
// every incoming slot (a test-sized limit of 10) from many loopback addresses: some connections stay idle, some send garbage,
// some stop half-way through the handshake, and each one the node closes is opened again at once from a new address.
//
// Every link between the nodes goes through a relay: B dials A's relay, and announces the port of B's relay as its
// listening port. Cutting both relays' connections cuts the nodes apart as a network blip would. The link must be
// back within seconds (B dials A again, as the operator named it, and finds room at A; A never dials a loopback
// address on a peer's word), and the miners must stay logged in and mining throughout: a blip is not a lost network.

#include "support/load_client.h"
#include "support/program_network.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t IN_PEERS = 10;
// Flood connections kept open at once, and the most opened in a second (a bound for a shared test machine; the node
// turns each away in one loop iteration either way).
constexpr uint32_t FLOOD_SLOTS = 100;
constexpr uint32_t FLOOD_OPENS_PER_SECOND = 500;
// Peers again after a cut by B's third dial: B dials A again at growing steps (1, 2, 4 s, then 8 s and on to a
// minute), so "within seconds" is a count of dials. A loaded two-core machine makes each dial, handshake and look at
// the peer tables slower, not more of them needed: the link was back at B's first dial in every run, quiet or beside
// 24 busy loops on the same two cores.
constexpr size_t RELINK_DIALS = 3;
// Bounds on a hang only, scaled for this build: every wait ends once its outcome is there.
const int LINK_BOUND_SECONDS = static_cast<int>(test_time::scaled_s(60));
const int MINERS_BACK_SECONDS = static_cast<int>(test_time::scaled_s(30));
constexpr int CUTS = 2;

std::string sidechain_json()
{
	std::ostringstream s;
	s << "{\"name\":\"p2p-flood-" << getpid() << '-' << Clock::now().time_since_epoch().count()
	  << "\",\"password\":\"\",\"block_time\":1,\"min_diff\":1000,\"pplns_window\":60,\"uncle_penalty\":20}";
	return s.str();
}

int listen_loopback(int& port)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	if ((fd < 0) || (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) || (listen(fd, 16) != 0) ||
		(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
		if (fd >= 0) ::close(fd);
		return -1;
	}
	port = ntohs(a.sin_port);
	return fd;
}

// Forwards every connection made to its port to the target port, byte for byte, with a thread per direction; cut()
// ends all of them at once, as a network blip would, and the relay goes on taking new ones.
class Relay
{
public:
	explicit Relay(int target_port) : m_target(target_port)
	{
		m_listen = listen_loopback(m_port);
		if (m_listen >= 0) {
			m_acceptor = std::thread([this]() { accept_loop(); });
		}
	}
	~Relay()
	{
		m_stop = true;
		if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
		if (m_acceptor.joinable()) m_acceptor.join();
		cut();
		for (std::thread& t : m_pumps) t.join();
		if (m_listen >= 0) ::close(m_listen);
		for (int fd : m_fds) ::close(fd);
	}

	int port() const { return m_port; }
	bool listening() const { return m_listen >= 0; }
	// For a target whose port is known only after the relay's.
	void set_target(int port) { m_target = port; }

	void cut()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
	}

private:
	void accept_loop()
	{
		while (!m_stop) {
			const int in = accept(m_listen, nullptr, nullptr);
			if (in < 0) {
				if (m_stop) return;
				continue;
			}
			const int out = raw_connect("127.0.0.1", m_target);
			if (out < 0) {
				::close(in);
				continue;
			}
			std::lock_guard<std::mutex> lock(m_lock);
			m_fds.push_back(in);
			m_fds.push_back(out);
			m_pumps.emplace_back([in, out]() { pump(in, out); });
			m_pumps.emplace_back([in, out]() { pump(out, in); });
		}
	}

	// Either side ending ends both directions; the descriptors are closed by the destructor.
	static void pump(int from, int to)
	{
		char buf[65536];
		for (;;) {
			const ssize_t n = recv(from, buf, sizeof(buf), 0);
			if ((n <= 0) || !raw_send(to, buf, static_cast<size_t>(n))) break;
		}
		shutdown(from, SHUT_RDWR);
		shutdown(to, SHUT_RDWR);
	}

	std::atomic<int> m_target;
	int m_port = 0;
	int m_listen = -1;
	std::atomic<bool> m_stop{ false };
	std::mutex m_lock;
	std::vector<int> m_fds;
	std::vector<std::thread> m_pumps;
	std::thread m_acceptor;
};

// Holds FLOOD_SLOTS connections to a P2P port from 127.50-53.x.y, each from a fresh address, and opens a new one for
// every one the node closes. Most stay idle or send a handshake challenge and no more (both hold a slot until the
// node's idle limit), one in eight sends garbage.
class Flood
{
public:
	explicit Flood(int port) : m_port(port), m_thread([this](const std::atomic<bool>& stop) { run(stop); }) {}
	void stop() { m_thread.stop(); }
	uint64_t opened() const { return m_opened.load(); }
	uint64_t closed_by_node() const { return m_closed.load(); }

private:
	// Connects without waiting (as an attacker would, many attempts in flight); -1 when the attempt failed at once.
	int start_one(uint32_t i)
	{
		const std::string source = "127." + std::to_string(50 + i % 4) + '.' + std::to_string((i / 250) % 250) + '.' + std::to_string(i % 250 + 1);
		return raw_connect_nonblocking(source.c_str(), m_port);
	}

	// What connection i sends once connected.
	static std::string payload(uint32_t i)
	{
		switch (i % 8) {
		case 7:
			return std::string("\xff\xfe garbage, not a peer \x01\x02\x03\x04", 26);
		case 1:
		case 4: {
			// HANDSHAKE_CHALLENGE: id 0, a challenge and a peer id; the solution never follows.
			std::string challenge(17, '\0');
			for (size_t k = 1; k < challenge.size(); ++k) challenge[k] = static_cast<char>(i * 31 + k);
			return challenge;
		}
		default:
			return std::string();
		}
	}

	void run(const std::atomic<bool>& stop)
	{
		std::vector<pollfd> fds;
		std::vector<uint32_t> ids;
		uint32_t next = 0;
		auto second = Clock::now();
		uint32_t opened_this_second = 0;
		char buf[4096];
		auto drop = [&](size_t i) {
			::close(fds[i].fd);
			fds[i] = fds.back();
			fds.pop_back();
			ids[i] = ids.back();
			ids.pop_back();
		};
		while (!stop) {
			if (Clock::now() - second >= std::chrono::seconds(1)) {
				second = Clock::now();
				opened_this_second = 0;
			}
			while ((fds.size() < FLOOD_SLOTS) && (opened_this_second < FLOOD_OPENS_PER_SECOND)) {
				++opened_this_second;
				const uint32_t id = next++;
				const int fd = start_one(id);
				if (fd >= 0) {
					fds.push_back({ fd, POLLOUT, 0 });
					ids.push_back(id);
					++m_opened;
				}
			}
			if (poll(fds.data(), fds.size(), 20) <= 0) continue;
			for (size_t i = 0; i < fds.size();) {
				pollfd& p = fds[i];
				if (p.revents && (p.events == POLLOUT)) {
					int err = 0;
					socklen_t len = sizeof(err);
					getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
					const std::string bytes = payload(ids[i]);
					if (err || (!bytes.empty() && (send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())))) {
						drop(i);
						continue;
					}
					p.events = POLLIN;
				}
				else if (p.revents) {
					const ssize_t n = recv(p.fd, buf, sizeof(buf), 0);
					if ((n == 0) || ((n < 0) && (errno != EAGAIN))) {
						drop(i);
						++m_closed;
						continue;
					}
				}
				++i;
			}
		}
		for (const pollfd& p : fds) ::close(p.fd);
	}

	const int m_port;
	std::atomic<uint64_t> m_opened{ 0 };
	std::atomic<uint64_t> m_closed{ 0 };
	ClientThread m_thread;
};

bool second_stage_reached(ProgramNode& n)
{
	return (n.log_count("P2PServer event loop started") > 0) && (n.log_count("StratumServer event loop started") > 0) &&
		(n.log_count("ZMQReader worker thread ready") > 0);
}

// The node's count of peers through their handshake, from its console's peer table; -1 when it did not answer.
int peer_count(ProgramNetwork& net, uint32_t i)
{
	const std::string total = "Total: ";
	const size_t before = net.node(i).log_count(total);
	if (!net.console_command(i, "peers") || !ProgramNetwork::wait_until(10, [&]() { return net.node(i).log_count(total) > before; })) {
		return -1;
	}
	const std::string line = net.node(i).log_lines(total).back();
	return std::atoi(line.c_str() + line.find(total) + total.size());
}

// What the two nodes logged about their link: B's dials and handshakes, and A's P2P lines about connections from
// 127.0.0.1 (the relay; the flood comes from 127.50-53.x.y). The last lines of each: a long failure message is cut
// in the middle.
std::string link_story(ProgramNetwork& net, uint32_t a, uint32_t b)
{
	auto last = [](const std::string& s, size_t n) { return (s.size() > n) ? "...\n" + s.substr(s.size() - n) : s; };
	std::string at_b, at_a;
	for (const std::string& l : net.node(b).log_lines("P2PServer ")) {
		if ((l.find("connecting again to ") != std::string::npos) || (l.find(" handshake completed") != std::string::npos)) at_b += "B: " + l + '\n';
	}
	for (const std::string& l : net.node(a).log_lines("127.0.0.1:")) {
		if (l.find("P2PServer ") != std::string::npos) at_a += "A: " + l.substr(0, 240) + '\n';
	}
	return last(at_b, 2000) + last(at_a, 4000);
}

// A new miner logs in and gets a job: the node does not hold itself cut off from the pool network.
bool miner_logs_in(ProgramNetwork& net, uint32_t i)
{
	StratumTestMiner m;
	StratumTestMiner::Job job;
	return m.connect("127.0.0.1", net.node(i).stratum_port()) && m.login("probe", job, 5000);
}

TEST(P2PFlood, TwoNodesWhoseLinkIsCutDuringAFloodArePeersAgainWithinSecondsAndKeepTheirMiners)
{
	const auto test_start = Clock::now();
	ProgramNetwork net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, sidechain_json());
	// The stored chain's heights are past the hard forks that shares must match; the shares of a fresh regtest chain
	// would be refused by the other node.
	MonerodOptions options;
	options.fixed_difficulty = 1000;
	options.chain_file = stored_chain_file();
	ASSERT_TRUE(net.add_daemon(options)) << net.last_error();

	const uint32_t a = net.add_node({ { 0 }, 1, {}, { "--in-peers", std::to_string(IN_PEERS) } }, 5);
	ASSERT_TRUE(net.start_node(a)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&]() { return net.stratum_open(a) && second_stage_reached(net.node(a)); })) << net.describe();

	// Every link between the nodes goes through a relay: B dials A's, and announces B's as its listening port.
	Relay relay(net.node(a).p2p_port());
	Relay relay_b(0);
	ASSERT_TRUE(relay.listening() && relay_b.listening());
	const uint32_t b = net.add_node({ { 0 }, 2, {},
		{ "--in-peers", std::to_string(IN_PEERS), "--addpeers", "127.0.0.1:" + std::to_string(relay.port()), "--p2p-external-port",
		  std::to_string(relay_b.port()) } }, 5);
	relay_b.set_target(net.node(b).p2p_port());
	ASSERT_TRUE(net.start_node(b)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&]() { return net.stratum_open(b) && second_stage_reached(net.node(b)); })) << net.describe();
	ASSERT_TRUE(ProgramNetwork::wait_until(LINK_BOUND_SECONDS, [&]() { return (peer_count(net, a) >= 1) && (peer_count(net, b) >= 1); })) << net.describe();

	ASSERT_TRUE(net.start_miner(a, "miner-a"));
	ASSERT_TRUE(net.start_miner(b, "miner-b"));
	ASSERT_TRUE(ProgramNetwork::wait_until(MINERS_BACK_SECONDS, [&]() { return miner_logs_in(net, a) && miner_logs_in(net, b); })) << net.describe();

	// The flood fills both nodes' incoming slots and keeps them full: the nodes turn newcomers away at the limit, so
	// whichever side dials after a cut must find room.
	Flood flood(net.node(a).p2p_port()), flood_b(net.node(b).p2p_port());
	const std::string at_limit = "(incoming connections limit was reached)";
	ASSERT_TRUE(ProgramNetwork::wait_until(LINK_BOUND_SECONDS, [&]() {
		return (net.node(a).log_count(at_limit) >= 2 * FLOOD_SLOTS) && (net.node(b).log_count(at_limit) >= 2 * FLOOD_SLOTS);
	})) << "the flood never filled the nodes' slots: " << flood.opened() << ", " << flood_b.opened() << " opened\n" << net.describe();
	EXPECT_GE(peer_count(net, a), 1) << "the flood alone broke the link";

	const std::string miners_closed = "active client connections";
	const size_t closed_a = net.node(a).log_count(miners_closed);
	const size_t closed_b = net.node(b).log_count(miners_closed);

	// B's dials of A, as the operator named it (the relay's port).
	const std::string dial_a = "connecting again to 127.0.0.1:" + std::to_string(relay.port());
	for (int cut = 0; cut < CUTS; ++cut) {
		SCOPED_TRACE("cut " + std::to_string(cut + 1));
		const size_t handshakes_a = net.node(a).log_count(" handshake completed");
		const size_t handshakes_b = net.node(b).log_count(" handshake completed");
		const size_t dials_before = net.node(b).log_count(dial_a);
		relay.cut();
		relay_b.cut();
		const auto cut_at = Clock::now();

		bool relinked = false;
		size_t dials = 0;
		ProgramNetwork::wait_until(LINK_BOUND_SECONDS, [&]() {
			dials = net.node(b).log_count(dial_a) - dials_before;
			relinked = (net.node(a).log_count(" handshake completed") > handshakes_a) && (net.node(b).log_count(" handshake completed") > handshakes_b) &&
				(peer_count(net, a) >= 1) && (peer_count(net, b) >= 1);
			return relinked || (dials > RELINK_DIALS);
		});
		const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at).count();
		EXPECT_TRUE(relinked && (dials <= RELINK_DIALS)) << (relinked ? "peers again" : "not peers again") << " after " << dials
			<< " dials of B (at most " << RELINK_DIALS << " allowed) and " << took << " ms\n" << link_story(net, a, b) << net.describe();
		std::printf("cut %d: peers again after %lld ms, %zu dials of B\n", cut + 1, static_cast<long long>(took), dials);

		EXPECT_TRUE(ProgramNetwork::wait_until(MINERS_BACK_SECONDS, [&]() { return miner_logs_in(net, a) && miner_logs_in(net, b); }))
			<< net.describe();

		// And they stay peers while the flood goes on.
		std::this_thread::sleep_for(std::chrono::seconds(5));
		EXPECT_GE(peer_count(net, a), 1) << net.describe(20000);
		EXPECT_GE(peer_count(net, b), 1) << net.describe(20000);
	}

	EXPECT_EQ(net.node(a).log_count(miners_closed), closed_a) << "node A sent its miners away";
	EXPECT_EQ(net.node(b).log_count(miners_closed), closed_b) << "node B sent its miners away";
	EXPECT_GT(flood.closed_by_node(), FLOOD_SLOTS) << "the flood was never turned away";
	EXPECT_GT(flood_b.closed_by_node(), FLOOD_SLOTS) << "the flood was never turned away";

	flood.stop();
	flood_b.stop();
	std::printf("flood: %llu connections opened, %llu closed by the node; whole test %lld s\n", static_cast<unsigned long long>(flood.opened()),
		static_cast<unsigned long long>(flood.closed_by_node()),
		static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - test_start).count()));
	EXPECT_EQ(net.stop_node(b), 0) << net.describe();
	EXPECT_EQ(net.stop_node(a), 0) << net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

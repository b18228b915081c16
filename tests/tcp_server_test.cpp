/*
 * Drives the TCP server through real sockets on loopback and checks what the peers see, which
 * hooks ran, what was logged and what the server's own fields hold. A typical test starts a server
 * whose loop has its own thread, plays the peer with raw sockets, and waits on the recorded
 * events. Sending and connecting are done inside `run_on_loop`, since they belong to the loop
 * thread. Helpers build PROXY protocol headers, play a scripted SOCKS5 proxy, and replace the
 * steady clock so that bans and time-outs can be crossed without waiting.
 */
#include "support/monerod_process.h"
#include "support/net_namespace.h"
#include "support/program_run.h"
#include "support/tcp_test_util.h"
#include "support/temp_dir.h"

#include "log.h"
#include "net_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

using namespace quorix;
using namespace quorix::test;

namespace {

raw_ip ip4(const char* s)
{
	raw_ip ip;
	EXPECT_TRUE(parse_raw_ip(false, s, ip));
	return ip;
}

raw_ip ip6(const char* s)
{
	raw_ip ip;
	EXPECT_TRUE(parse_raw_ip(true, s, ip));
	return ip;
}

struct ListEntry
{
	bool is_v6;
	std::string address;
	std::string ip;
	int port;
	bool operator==(const ListEntry& b) const { return is_v6 == b.is_v6 && address == b.address && ip == b.ip && port == b.port; }
};

// Found through argument-dependent lookup, so that a failed comparison prints entries a person can
// read rather than raw bytes.
std::ostream& operator<<(std::ostream& s, const ListEntry& e)
{
	return s << "{" << e.is_v6 << ", '" << e.address << "', '" << e.ip << "', " << e.port << "}";
}

// Collects what the parser hands to its callback, in order. A rejected entry causes no callback
// and so leaves no element, which is why the expected list may be shorter than the input.
std::vector<ListEntry> parse_list(const std::string& list)
{
	std::vector<ListEntry> result;
	TCPServer::parse_address_list(list, [&result](bool is_v6, const std::string& address, const std::string& ip, int port) {
		result.push_back({ is_v6, address, ip, port });
	});
	return result;
}

// Steady clock seam for bans.
std::atomic<int64_t> g_fakeMicroseconds{ 1000000000 };
int64_t fake_clock() { return g_fakeMicroseconds.load(); }

// Puts the fake clock in place for its scope and the real one back when the test ends, also after
// a failed ASSERT. The time itself is a global that is not set back, so a test may rely on
// differences but not on absolute values. The tests declare it before their server, which
// therefore is destroyed while the fake clock still runs.
struct FakeClock
{
	FakeClock() { set_steady_clock_override(fake_clock); }
	~FakeClock() { set_steady_clock_override(nullptr); }
	// The argument is in milliseconds and the clock in microseconds: 9999 moves it by 9999000.
	void advance_ms(int64_t ms) { g_fakeMicroseconds += ms * 1000; }
};

// Sixteen fixed bytes and then the block: 12 bytes of signature, one with the version in its high
// and the command in its low half, one with the address family and transport, and the block's
// length with the high byte first. A 12-byte block gives the length 00 0C and a header of 28
// bytes. The length has 16 bits, so a block must stay below 65536 bytes.
std::string proxy_v2_header(uint8_t version_command, uint8_t family_transport, const std::string& block)
{
	static const char sig[12] = { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A };
	std::string h(sig, sizeof(sig));
	h += static_cast<char>(version_command);
	h += static_cast<char>(family_transport);
	h += static_cast<char>(block.size() >> 8);
	h += static_cast<char>(block.size() & 0xFF);
	return h + block;
}

// Source address, destination address, then both ports in network order, 12 bytes in all. Port
// 4567 is 0x11D7 and is stored as 11 D7.
std::string ipv4_block(const char* src, uint16_t src_port, const char* dst, uint16_t dst_port)
{
	std::string b(12, '\0');
	inet_pton(AF_INET, src, &b[0]);
	inet_pton(AF_INET, dst, &b[4]);
	b[8] = static_cast<char>(src_port >> 8);
	b[9] = static_cast<char>(src_port & 0xFF);
	b[10] = static_cast<char>(dst_port >> 8);
	b[11] = static_cast<char>(dst_port & 0xFF);
	return b;
}

// The same order with 16-byte addresses: the source at 0, the destination at 16, the ports at 32
// and 34, which makes 36 bytes.
std::string ipv6_block(const char* src, uint16_t src_port, const char* dst, uint16_t dst_port)
{
	std::string b(36, '\0');
	inet_pton(AF_INET6, src, &b[0]);
	inet_pton(AF_INET6, dst, &b[16]);
	b[32] = static_cast<char>(src_port >> 8);
	b[33] = static_cast<char>(src_port & 0xFF);
	b[34] = static_cast<char>(dst_port >> 8);
	b[35] = static_cast<char>(dst_port & 0xFF);
	return b;
}

std::string hex(const std::string& s)
{
	return to_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class TCPServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// This style starts the program again and runs the test from its beginning up to the
		// death-test statement. A plain fork would carry over only the forking thread, while a
		// server needs its loop thread. Code before such a statement therefore runs in the child
		// as well.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
	}
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Address lists and listening

TEST_F(TCPServerTest, AddressListForms)
{
	struct Case { std::string list; std::vector<ListEntry> expected; };
	const Case cases[] = {
		{ "", {} },
		{ "0.0.0.0:3333,[::]:3333", { { false, "0.0.0.0:3333", "0.0.0.0", 3333 }, { true, "[::]:3333", "::", 3333 } } },
		// The last ':' separates the port, so bare IPv6 forms lose their last group to it.
		{ "[::1]", { { true, "[::1]", ":", 1 } } },
		{ "::1", { { true, "::1", ":", 1 } } },
		{ "1.2.3.4:0,1.2.3.4:65536,1.2.3.4:x,1.2.3.4:99999999999999999999", {} },
		{ "1.2.3.4:80abc", { { false, "1.2.3.4:80abc", "1.2.3.4", 80 } } },
		{ " 1.2.3.4:80", { { false, " 1.2.3.4:80", " 1.2.3.4", 80 } } },
		{ "[1.2.3.4]:80", { { false, "[1.2.3.4]:80", "[1.2.3.4]", 80 } } },
		{ "a,,b", {} },
		{ "::1]:5,x:65535", { { true, "::1]:5", "::1", 5 }, { false, "x:65535", "x", 65535 } } },
	};
	LogCapture log;
	for (const Case& c : cases) {
		EXPECT_EQ(parse_list(c.list), c.expected) << c.list;
	}
	log.stop();
	for (const char* e : { "1.2.3.4:0", "1.2.3.4:65536", "1.2.3.4:x", "1.2.3.4:99999999999999999999" }) {
		EXPECT_EQ(log.count(std::string("invalid IP:port ") + e + "\n"), 1u) << e;
	}
	// An entry without any colon, such as `a`, is skipped without a log line, unlike one whose
	// port is bad.
	EXPECT_EQ(log.count("invalid IP:port a"), 0u);
}

TEST_F(TCPServerTest, ListensOnBothFamiliesWithV6Only)
{
	LogCapture log;
	TestServer server;
	const int port = free_port();
	server.start_listening("0.0.0.0:" + std::to_string(port) + ",[::]:" + std::to_string(port));
	const std::string p = std::to_string(port);
	ASSERT_TRUE(log.wait_for("TestServer event loop started"));
	const std::string text = log.text();
	// The newline is part of the search, so that port 3333 is not found at the start of 33331.
	const size_t v4 = text.find("listening on 0.0.0.0:" + p + "\n");
	const size_t v6 = text.find("listening on [::]:" + p + "\n");
	ASSERT_NE(v4, std::string::npos);
	ASSERT_NE(v6, std::string::npos);
	EXPECT_LT(v4, v6);

	ASSERT_EQ(server.m_listenSocketsV4.size(), 1u);
	ASSERT_EQ(server.m_listenSocketsV6.size(), 1u);
	EXPECT_EQ(server.m_listenPort, port);
	EXPECT_EQ(server.external_listen_port(), port);

	uv_os_fd_t fd;
	ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(server.m_listenSocketsV6[0]), &fd), 0);
	int v6only = 0;
	socklen_t len = sizeof(v6only);
	ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
	EXPECT_EQ(v6only, 1);

	const int a = raw_connect("127.0.0.1", port);
	const int b = raw_connect("::1", port);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));
	// The two connections may become ready in either order, so each address is looked for in both
	// places. `rfind` at position 0 asks whether the text starts with it.
	EXPECT_TRUE(server.m_events.ready_addresses[0].rfind("127.0.0.1:", 0) == 0 || server.m_events.ready_addresses[1].rfind("127.0.0.1:", 0) == 0);
	EXPECT_TRUE(server.m_events.ready_addresses[0].rfind("[::1]:", 0) == 0 || server.m_events.ready_addresses[1].rfind("[::1]:", 0) == 0);
	raw_close(a);
	raw_close(b);
}

TEST_F(TCPServerTest, ListenOnAddressRefusesAnotherPortAndBadAddresses)
{
	TestServer server;
	const int port = free_port();
	std::string address;
	EXPECT_FALSE(server.listen_on_address(false, "1.2.3", port, address));
	EXPECT_EQ(address, "1.2.3:" + std::to_string(port));
	// A failed attempt does not fix the port, so the next call is still free to choose one.
	EXPECT_EQ(server.m_listenPort, -1);

	address.clear();
	ASSERT_TRUE(server.listen_on_address(false, "127.0.0.1", port, address));
	address.clear();
	// The first success has fixed the server's port, and a different one is refused even though
	// the address is free.
	EXPECT_FALSE(server.listen_on_address(false, "127.0.0.2", port + 1, address));
	// The same address twice cannot bind.
	address = "again";
	EXPECT_FALSE(server.listen_on_address(false, "127.0.0.1", port, address));
	// The text that did not parse was written to `address` above; after a failed bind the caller's
	// value is left as it was.
	EXPECT_EQ(address, "again");
	EXPECT_EQ(server.m_listenSocketsV4.size(), 1u);

	// The console's way: open the socket itself, then start the loop.
	server.start_loop_thread();
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	raw_close(fd);
}

TEST_F(TCPServerTest, BadListenListsStopTheProcess)
{
	const std::string p = std::to_string(free_port());
	const std::string q = std::to_string(std::stoi(p) + 1);
	// `message` is a regular expression searched for in the child's standard error, which is why
	// the brackets of the last case are escaped.
	struct Case { std::string list; const char* message; };
	const Case cases[] = {
		{ "0.0.0.0:" + p + ",[::]:" + q, "all sockets must be listening on the same port number, fix the command line" },
		{ "", "listen address not set" },
		{ "1.2.3.4:0,1.2.3.4:x,nocolon", "failed to start listening - configuration error" },
		{ "::1", "failed to parse IPv6 address :, error EINVAL" },
		{ " 127.0.0.1:" + p, "failed to parse IPv4 address  127.0.0.1, error EINVAL" },
		{ "[127.0.0.1]:" + p, "failed to parse IPv4 address \\[127.0.0.1\\], error EINVAL" },
	};
	for (const Case& c : cases) {
		// The logger writes errors to standard error and is drained by the panic (after its own line).
		EXPECT_DEATH({
			log::start(true, false, "");
			TestServer server;
			server.start_listening(c.list);
		}, c.message) << c.list;
	}
}

// The start-up's check of the listen lists: what start_listening would refuse, found before any server exists.
TEST_F(TCPServerTest, ListenProbeFindsTakenPortsAndKeepsItsSockets)
{
	const int held_port = free_port();
	const int taken = raw_listen("127.0.0.1", held_port);
	ASSERT_GE(taken, 0);
	const std::string p = std::to_string(free_port());
	const std::string h = std::to_string(held_port);

	struct Case { std::string first; std::string second; bool ok; const char* ip; int port; int error; };
	const Case cases[] = {
		{ "127.0.0.1:" + p + ",[::1]:" + p, "", true, "", 0, 0 },
		{ "[::1]:" + h + ",[::1]:" + h, "", false, "[::1]", held_port, EADDRINUSE },
		{ "127.0.0.1:" + h, "", false, "127.0.0.1", held_port, EADDRINUSE },
		// Another program on 127.0.0.1 takes the wildcard address of the same family too.
		{ "[::1]:" + h + ",0.0.0.0:" + h, "", false, "0.0.0.0", held_port, EADDRINUSE },
		// The first list's sockets are still open while the second is checked: two servers on one port.
		{ "127.0.0.1:" + p, "127.0.0.1:" + p, false, "127.0.0.1", std::stoi(p), EADDRINUSE },
		{ "1.2.3.4:" + p, "", false, "1.2.3.4", std::stoi(p), EADDRNOTAVAIL },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.first + " then " + c.second);
		std::vector<int> held;
		TCPServer::ListenProblem problem;
		bool ok = TCPServer::probe_listen_addresses(c.first, held, problem);
		// The second list is tried only after the first succeeded, with the first list's sockets
		// still in `held`.
		if (ok && !c.second.empty()) {
			ok = TCPServer::probe_listen_addresses(c.second, held, problem);
		}
		EXPECT_EQ(ok, c.ok);
		if (!c.ok) {
			EXPECT_EQ(problem.ip, c.ip);
			EXPECT_EQ(problem.port, c.port);
			EXPECT_EQ(problem.error, c.error) << strerror(problem.error);
		}
		// Runs after refused cases too: whatever the probe left open is the caller's to close, and
		// later cases need port `p` to be free again.
		for (int fd : held) {
			close(fd);
		}
	}

	// A list the servers could not listen on as a whole is refused before any socket is opened.
	std::vector<int> none;
	TCPServer::ListenProblem problem;
	// Both addresses could be parsed, but their ports differ. The rule of one port for the whole
	// list is checked first, so `none` stays empty.
	EXPECT_FALSE(TCPServer::probe_listen_addresses("[::1]:" + p + ",0.0.0.0:" + h, none, problem));
	EXPECT_EQ(problem.text, "two ports, " + p + " and " + h + ": all addresses must share one port");
	EXPECT_TRUE(none.empty());

	// Closed, the probe's sockets leave the port to the server at once.
	TestServer server;
	std::string address;
	EXPECT_TRUE(server.listen_on_address(false, "127.0.0.1", std::stoi(p), address));
	raw_close(taken);
}

// A port taken after the start-up's check still ends the process as the user's mistake: status 1, not a panic.
// (The death test runs this body again in a new process, which draws its own port.)
TEST_F(TCPServerTest, TakenPortEndsTheProcessWithStatusOne)
{
	const int port = free_port();
	const int taken = raw_listen("127.0.0.1", port);
	ASSERT_GE(taken, 0);
	const std::string list = "127.0.0.1:" + std::to_string(port);
	// `ExitedWithCode(1)` matches a normal exit with that status; a process ended by a signal
	// would not match, whatever it printed. The port is matched as digits because the child's
	// number need not be the parent's.
	EXPECT_EXIT({
		log::start(true, false, "");
		TestServer server;
		server.start_listening(list);
	}, ::testing::ExitedWithCode(1), "port [0-9]+ on 127.0.0.1 is already in use");
	raw_close(taken);
}

TEST_F(TCPServerTest, LoopThreadIsNamedAfterTheCategory)
{
	// A Linux thread name holds 15 characters. A trailing space is cut off, and `ConsoleCommands`
	// then fits exactly. The 19 letters A to S are too long, so the first 7 and the last 7 are
	// kept around a dash: 7 + 1 + 7 = 15. The category `X`, which has no trailing space, gives the
	// fixed name `TCPServer`.
	struct Case { const char* category; const char* name; };
	const Case cases[] = {
		{ "TestServer ", "TestServer" },
		{ "ABCDEFGHIJKLMNOPQRS ", "ABCDEFG-MNOPQRS" },
		{ "ConsoleCommands ", "ConsoleCommands" },
		{ "X", "TCPServer" },
	};
	for (const Case& c : cases) {
		TestServer server(16, "", false, 16384, &TestClient::create_1024, c.category);
		server.start_on_loopback();
		char name[32] = {};
		// Asked from inside the loop, because `pthread_self` names the calling thread; from here
		// it would be the test's own.
		ASSERT_TRUE(server.run_on_loop([&name]() { pthread_getname_np(pthread_self(), name, sizeof(name)); }));
		EXPECT_STREQ(name, c.name);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Clients, accepting, outgoing connections

TEST_F(TCPServerTest, AcceptCloseCyclesReturnClientsToThePool)
{
	std::atomic<int>* made = new std::atomic<int>(0);
	// The factory is a static member of a local class and cannot reach the test's local variables,
	// but it can reach a static one. The pointer is set anew on each run of the test.
	static std::atomic<int>* s_made;
	s_made = made;
	struct Counting
	{
		static TCPServer::Client* create()
		{
			++*s_made;
			return TestClient::create_1024();
		}
	};

	{
		TestServer server(4, "", false, 16384, &Counting::create);
		const int port = server.start_on_loopback();
		EXPECT_EQ(server.pool_size(), 4u);

		for (int round = 0; round < 2; ++round) {
			std::vector<int> fds;
			for (int i = 0; i < 10; ++i) {
				fds.push_back(raw_connect("127.0.0.1", port));
				ASSERT_GE(fds.back(), 0);
			}
			// The event counters cover the server's whole life, so the target is 10 in the first
			// round and 20 in the second.
			ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 10 * (round + 1); }));
			EXPECT_EQ(server.num_connections(), 10u);
			EXPECT_EQ(server.num_incoming_connections(), 10u);
			for (int fd : fds) {
				raw_close(fd);
			}
			ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.disconnected == 10 * (round + 1); }));
			// The disconnect hook may be seen before the connection count has dropped, so the
			// count gets up to a second (100 times 10 ms) to follow.
			for (int i = 0; (i < 100) && (server.num_connections() > 0); ++i) usleep(10000);
			EXPECT_EQ(server.num_connections(), 0u);
			EXPECT_EQ(server.num_incoming_connections(), 0u);
			// Ten connections at once need ten objects: the pool grows from 4 to 10 in the first
			// round, and the second round is served from those.
			EXPECT_EQ(server.pool_size(), 10u);
			EXPECT_TRUE(server.connected_clients().empty());
		}
		// Sentinel, 4 preallocated, 6 more for the first round, none for the second.
		EXPECT_EQ(made->load(), 11);
	}
	delete made;
}

// A flood that opens a new connection for each one the server closes keeps the kernel's queue from ever running dry
// while the loop spends a millisecond on each. The loop must still get to its other work meanwhile: peers' data, timers,
// and calls posted to it (here one such call).
TEST_F(TCPServerTest, AConnectionFloodLeavesTheLoopFreeForItsOtherWork)
{
	TestServer server(128);
	server.m_recordData = false;
	server.m_readyResult = false;
	server.m_readyDelayUs = 1000;
	const int port = server.start_on_loopback();

	std::atomic<bool> stop{ false };
	std::thread flood([&]() {
		std::vector<pollfd> fds;
		char buf[256];
		while (!stop) {
			// Refills to 64 open attempts on every pass, so each connection the server closes is
			// soon replaced by a new one.
			while (fds.size() < 64) {
				const int fd = raw_connect_nonblocking("127.0.0.1", port);
				if (fd < 0) break;
				fds.push_back({ fd, POLLIN, 0 });
			}
			if (poll(fds.data(), fds.size(), 10) <= 0) continue;
			for (size_t i = 0; i < fds.size();) {
				if (fds[i].revents && (recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) && (errno != EAGAIN)) {
					::close(fds[i].fd);
					// The last entry takes the freed place and `i` stays where it is, so that the
					// moved entry is looked at next and none is skipped.
					fds[i] = fds.back();
					fds.pop_back();
					continue;
				}
				++i;
			}
		}
		for (const pollfd& p : fds) ::close(p.fd);
	});

	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready >= 200; })) << "the flood never got going";
	// run_on_loop waits up to 10 s: the loop ran the call while the flood went on.
	EXPECT_TRUE(server.run_on_loop([]() {})) << "the loop did nothing but accept";
	int during = 0;
	// The condition is true at once; the call serves to read the counter under the events' lock,
	// since the loop thread is writing it.
	server.m_events.wait([&] { during = server.m_events.ready; return true; });
	// A hundred more accepts after the posted call was served show that the flood was still going
	// on, and that the call was not simply run in a quiet moment afterwards.
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready >= during + 100; })) << "the flood had ended";
	stop = true;
	flood.join();
}

TEST_F(TCPServerTest, OutgoingConnectionsDirectAndPendingRefusal)
{
	TestServer target;
	const int port = target.start_on_loopback();
	target.m_echoLines = true;

	// A proxy that does not exist: loopback targets must not go through it.
	LogCapture log;
	TestServer server(16, "127.0.0.1:" + std::to_string(free_port()));
	server.start_on_loopback();

	bool first = false, second = false;
	// Both calls are made in one callback. The loop cannot finish the first attempt in between, so
	// the second is certain to find it pending.
	ASSERT_TRUE(server.run_on_loop([&]() {
		first = server.connect_to_peer(false, "127.0.0.1", port);
		second = server.connect_to_peer(false, "127.0.0.1", port);
	}));
	EXPECT_TRUE(first);
	EXPECT_FALSE(second);
	EXPECT_TRUE(log.wait_for("there is already a pending connection to this IP, not connecting to 127.0.0.1:" + std::to_string(port)));

	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	ASSERT_TRUE(target.m_events.wait([&] { return target.m_events.ready == 1; }));
	EXPECT_EQ(server.m_events.ready_addresses[0], "127.0.0.1:" + std::to_string(port));
	EXPECT_EQ(server.num_connections(), 1u);
	// An outgoing connection counts in the total but not among the incoming ones.
	EXPECT_EQ(server.num_incoming_connections(), 0u);

	// Once the first attempt completed, the same address may be tried again.
	bool third = false;
	ASSERT_TRUE(server.run_on_loop([&]() {
		EXPECT_TRUE(server.m_pendingConnections.empty());
		third = server.connect_to_peer(false, "127.0.0.1", port);
	}));
	EXPECT_TRUE(third);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));

	// Data both ways over the outgoing connection.
	std::vector<TCPServer::Client*> clients = server.connected_clients();
	// Either client will do for the data test: both connections lead to `target`, which sends the
	// line back.
	ASSERT_EQ(clients.size(), 2u);
	bool sent = false;
	ASSERT_TRUE(server.run_on_loop([&]() {
		sent = server.send(clients[0], [](uint8_t* buf, uint64_t) -> uint64_t { memcpy(buf, "ping\n", 5); return 5; });
	}));
	EXPECT_TRUE(sent);
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.received == "ping\n"; }));

	// IPv6 loopback directly too.
	TestServer target6;
	const int port6 = free_port();
	target6.start_listening("[::1]:" + std::to_string(port6));
	bool v6 = false;
	ASSERT_TRUE(server.run_on_loop([&]() { v6 = server.connect_to_peer(true, "::1", port6); }));
	EXPECT_TRUE(v6);
	ASSERT_TRUE(target6.m_events.wait([&] { return target6.m_events.ready == 1; }));
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 3; }));
	EXPECT_EQ(server.m_events.ready_addresses[2], "[::1]:" + std::to_string(port6));
}

TEST_F(TCPServerTest, FailedOutgoingAttemptsTellTheHooksAndFreeTheObject)
{
	TestServer server(2);
	server.start_on_loopback();
	const int closed_port = free_port();

	bool ok = false;
	ASSERT_TRUE(server.run_on_loop([&]() { ok = server.connect_to_peer(false, "127.0.0.1", closed_port); }));
	// True means that the attempt was started. Its failure comes later, through the two hooks
	// awaited on the next line.
	EXPECT_TRUE(ok);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.connect_failed == 1 && server.m_events.connect_errors == 1; }));
	// The object may return to the pool after the hooks have run, so the pool gets up to a second
	// to be full again.
	for (int i = 0; (i < 100) && (server.pool_size() != 2); ++i) usleep(10000);
	EXPECT_EQ(server.pool_size(), 2u);
	EXPECT_EQ(server.num_connections(), 0u);

	// Refused before any socket exists.
	server.ban(false, ip4("127.0.0.2"), 600);
	struct Case { bool is_v6; const char* ip; int port; };
	const Case refused[] = {
		{ false, "127.0.0.2", closed_port },                                           // banned
		{ false, "not an ip", closed_port },                                           // unparsable
		{ false, "123456789012345678901234567890123456789012345678901234567", 80 },    // 57 characters
		{ false, "127.0.0.3", 0 },                                                     // no port
		{ false, "127.0.0.3", 65536 },
	};
	for (const Case& c : refused) {
		// Starts as true, so that the check below notices only a real refusal and not a variable
		// nobody wrote.
		bool r = true;
		ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(c.is_v6, c.ip, c.port); }));
		EXPECT_FALSE(r) << c.ip << ":" << c.port;
	}
	bool null_ip = true;
	ASSERT_TRUE(server.run_on_loop([&]() { null_ip = server.connect_to_peer(false, static_cast<const char*>(nullptr), 80); }));
	EXPECT_FALSE(null_ip);

	// Gives a late hook time to show itself. The count must stay at 1, from the one attempt that
	// was really started: a refused call tells its caller by the return value and not through the
	// hooks.
	usleep(100000);
	EXPECT_EQ(server.m_events.connect_failed, 1);
	EXPECT_EQ(server.pool_size(), 2u);
	EXPECT_EQ(server.num_connections(), 0u);
}

// A loopback listener with a backlog of 0 whose only slot is taken: further SYNs are dropped, so an attempt to it
// stays pending. Returns its port, or 0 on failure.
static int full_backlog_listener(int& lfd, int& filler)
{
	// Port 0 in the address lets the kernel choose, and getsockname reads the choice back. Both
	// descriptors go to the caller, who must keep them open as long as the queue is to stay full,
	// because nothing ever accepts from it.
	lfd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	if ((lfd < 0) || (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ||
		(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) || (listen(lfd, 0) != 0)) {
		return 0;
	}
	const int port = ntohs(a.sin_port);
	filler = raw_connect("127.0.0.1", port);
	return (filler >= 0) ? port : 0;
}

TEST_F(TCPServerTest, TimedOutAttemptIsANoticeAndStillReported)
{
	// A listener whose accept queue is full drops further SYNs; with one SYN retry the attempt times out in ~3 s.
	int lfd = -1, filler = -1;
	const int port = full_backlog_listener(lfd, filler);
	ASSERT_GT(port, 0);

	LogCapture log;
	TestServer server;
	server.start_on_loopback();
	bool r = false;
	// The option has to be set on the socket while the attempt is under way. Inside the callback
	// the loop cannot complete or drop the attempt, so the client in `m_connectingClients` is
	// certain to be the one just started.
	ASSERT_TRUE(server.run_on_loop([&]() {
		r = server.connect_to_peer(false, "127.0.0.1", port);
		ASSERT_EQ(server.m_connectingClients.size(), 1u);
		uv_os_fd_t fd;
		TCPServer::Client* c = *server.m_connectingClients.begin();
		ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(&c->m_socket), &fd), 0);
		const int one = 1;
		// Allows one repeat of the SYN. The first wait is about 1 s and the next twice as long,
		// which gives the 3 s named above. The kernel looks at the limit when its timer runs out,
		// so setting it after the connect has begun still works.
		setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &one, sizeof(one));
	}));
	ASSERT_TRUE(r);

	// The server's hook runs before the client's: wait for both under the events' lock.
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.connect_failed == 1 && server.m_events.connect_errors == 1; }, 15000));
	const std::string p = std::to_string(port);
	EXPECT_TRUE(log.wait_for("TestServer connection to 127.0.0.1:" + p + " timed out\n"));
	// A time-out has its own wording; the line for other connection failures must not appear
	// beside it.
	EXPECT_EQ(log.count("failed to connect to 127.0.0.1:" + p), 0u);
	ASSERT_TRUE(server.run_on_loop([&]() { EXPECT_TRUE(server.m_pendingConnections.empty()); }));

	raw_close(filler);
	raw_close(lfd);
}

// A dial that does not connect within its time-out is abandoned as a failed connection: it leaves the attempts on
// their way at once, so that its address may be dialled again at once (another attempt is refused while one is on
// its way), its hooks hear of the failure once ("timed out"), and its client goes back to the pool once. The
// cancelled attempt's callback leaves the next attempt to the same address on its way.
TEST_F(TCPServerTest, ADialThatDoesNotConnectInTimeIsAbandoned)
{
	int lfd = -1, filler = -1;
	const int port = full_backlog_listener(lfd, filler);
	ASSERT_GT(port, 0);

	FakeClock clock;
	LogCapture log;
	TestServer server(4);
	server.start_on_loopback();
	const size_t pool = server.pool_size();
	uint32_t early = 1, due = 0;
	bool again = false, refused = true;
	ASSERT_TRUE(server.run_on_loop([&]() {
		ASSERT_TRUE(server.connect_to_peer(false, "127.0.0.1", port));
		// At 9999 ms the dial is one millisecond short of its 10 s, so nothing is abandoned and
		// the address is still refused. The further millisecond below makes 10000, and the dial is
		// due.
		clock.advance_ms(9999);
		early = server.abandon_slow_dials(10);
		refused = !server.connect_to_peer(false, "127.0.0.1", port);
		clock.advance_ms(1);
		due = server.abandon_slow_dials(10);
		EXPECT_TRUE(server.m_connectingClients.empty());
		EXPECT_TRUE(server.m_pendingConnections.empty());
		// Starts while the callback of the abandoned attempt is still to come. When that callback
		// runs it must not take away the new attempt's entry for the same address, which the
		// counts of 1 below confirm.
		again = server.connect_to_peer(false, "127.0.0.1", port);
	}));
	EXPECT_EQ(early, 0u);
	EXPECT_TRUE(refused) << "one attempt to an address at a time";
	EXPECT_EQ(due, 1u);
	EXPECT_TRUE(again);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.connect_failed == 1 && server.m_events.connect_errors == 1; }));
	const std::string p = std::to_string(port);
	EXPECT_TRUE(log.wait_for("TestServer connection to 127.0.0.1:" + p + " timed out\n"));
	size_t pending = 0, connecting = 0;
	ASSERT_TRUE(server.run_on_loop([&]() {
		pending = server.m_pendingConnections.size();
		connecting = server.m_connectingClients.size();
	}));
	EXPECT_EQ(pending, 1u) << "the second attempt is still on its way";
	EXPECT_EQ(connecting, 1u);

	ASSERT_TRUE(server.run_on_loop([&]() {
		// The second dial began when the clock stood at the first one's limit, so it needs 10 s of
		// its own before it is due.
		clock.advance_ms(10000);
		due = server.abandon_slow_dials(10);
	}));
	EXPECT_EQ(due, 1u);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.connect_failed == 2 && server.m_events.connect_errors == 2; }));
	// The close callback runs right after the connect callback, in the same turn of the loop.
	EXPECT_EQ(server.pool_size(), pool) << "each client back once";
	// One report for each of the two attempts: the callback of an abandoned dial adds none.
	EXPECT_EQ(server.m_events.connect_failed, 2);
	EXPECT_EQ(server.num_connections(), 0u);
	EXPECT_EQ(log.count("failed to connect to 127.0.0.1:" + p), 0u);

	raw_close(filler);
	raw_close(lfd);
}

TEST_F(TCPServerTest, DomainNamesNeedTheProxyAndFitTheAddressText)
{
	LogCapture log;
	TestServer plain;
	plain.start_on_loopback();
	bool r = true;
	ASSERT_TRUE(plain.run_on_loop([&]() { r = plain.connect_to_peer(std::string("example.com"), 18080); }));
	EXPECT_FALSE(r);
	EXPECT_TRUE(log.wait_for("Can't connect to example.com: SOCKS5 proxy is required"));

	// The proxy port is closed: the attempt starts and then fails.
	TestServer proxied(16, "127.0.0.1:" + std::to_string(free_port()));
	proxied.start_on_loopback();
	// With `:18080` behind them the names make 76 and 66 characters. The room for the address text
	// lies between the two, so the first is refused before any attempt and the second is tried.
	const std::string d70(70, 'a');
	const std::string d60(60, 'b');
	bool r70 = true, r60 = false;
	ASSERT_TRUE(proxied.run_on_loop([&]() {
		r70 = proxied.connect_to_peer(d70, 18080);
		r60 = proxied.connect_to_peer(d60, 18080);
	}));
	EXPECT_FALSE(r70);
	EXPECT_TRUE(r60);
	EXPECT_TRUE(log.wait_for("Can't connect to " + d70 + ": too long domain name"));
	EXPECT_EQ(log.count("Can't connect to " + d60), 0u);
	// One failure, from the 60-letter name; the 70-letter name never became an attempt.
	EXPECT_TRUE(proxied.m_events.wait([&] { return proxied.m_events.connect_failed == 1; }));
}

TEST_F(TCPServerTest, SmallReadBufferAcceptsButCannotConnectOut)
{
	TestServer server(2, "", false, 16384, &TestClient::create_64);
	const int port = server.start_on_loopback();

	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));

	bool r = true;
	ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(false, "127.0.0.1", port); }));
	EXPECT_FALSE(r);
	raw_close(fd);
}

TEST_F(TCPServerTest, BannedPeersAreRefusedOnAccept)
{
	TestServer server;
	const int port = server.start_on_loopback();
	server.ban(false, ip4("127.0.0.2"), 600);
	server.ban(false, ip4("127.0.0.1"), 600); // never banned

	// The last argument is the source address, so that one machine can play several peers from
	// 127/8. The kernel completes the handshake by itself, which is why the connect succeeds and
	// the refusal shows up as a close.
	const int banned = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_GE(banned, 0);
	EXPECT_TRUE(raw_wait_closed(banned));

	const int ok = raw_connect("127.0.0.1", port, "127.0.0.3");
	const int local = raw_connect("127.0.0.1", port, "127.0.0.1");
	ASSERT_GE(ok, 0);
	ASSERT_GE(local, 0);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));
	// Three created but two ready: the banned peer is counted here as well, although it was turned
	// away.
	EXPECT_EQ(server.m_events.created, 3);

	raw_close(banned);
	raw_close(ok);
	raw_close(local);
}

// ---------------------------------------------------------------------------------------------------------------------
// SOCKS5

namespace {

// One scripted SOCKS5 proxy connection on loopback.
class FakeSocks5
{
public:
	// Binds and listens before the thread starts, so that `port()` is valid and a connection can
	// queue as soon as the constructor returns. An empty `connect_reply` ends the script after the
	// method reply. With `pause_after` at 0 or more, the reply is cut at that byte and the rest
	// waits for `resume()`.
	FakeSocks5(std::string method_reply, std::string connect_reply, int pause_after = -1)
		: m_methodReply(std::move(method_reply)), m_connectReply(std::move(connect_reply)), m_pauseAfter(pause_after)
	{
		m_fd = socket(AF_INET, SOCK_STREAM, 0);
		const int one = 1;
		setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
		m_port = ntohs(a.sin_port);
		listen(m_fd, 4);
		m_thread = std::thread([this]() { run(); });
	}

	~FakeSocks5()
	{
		// The flag ends the loops in `run`, and shutting down the listening socket wakes a poll
		// that still waits for a connection. The descriptor is closed last, after the thread that
		// uses it has ended.
		m_stop = true;
		shutdown(m_fd, SHUT_RDWR);
		m_thread.join();
		raw_close(m_fd);
	}

	int port() const { return m_port; }
	std::string greeting() { std::lock_guard<std::mutex> l(m_lock); return m_greeting; }
	std::string request() { std::lock_guard<std::mutex> l(m_lock); return m_request; }
	void resume() { m_resume = true; }

private:
	void run()
	{
		pollfd p{ m_fd, POLLIN, 0 };
		if (poll(&p, 1, 5000) <= 0) return;
		const int c = accept(m_fd, nullptr, nullptr);
		if (c < 0) return;
		// Version, number of methods and one method: three bytes, as long as the client offers a
		// single method. The tests compare them with 05 01 00.
		const std::string g = raw_recv(c, 3);
		{ std::lock_guard<std::mutex> l(m_lock); m_greeting = g; }
		raw_send(c, m_methodReply);
		if (!m_connectReply.empty()) {
			// Version, command, a reserved byte, the address type and one byte more. That fifth
			// byte is the length if the address is a name, or else the first byte of the address.
			std::string r = raw_recv(c, 5);
			if (r.size() == 5) {
				const uint8_t type = static_cast<uint8_t>(r[3]);
				// What follows the first five bytes: 3 of address and 2 of port for IPv4, 15 and 2
				// for IPv6, the name and 2 for a domain. `example.com` has 11 letters, so 13 bytes
				// follow and the request has 18.
				const size_t rest = (type == 1) ? 5 : (type == 4) ? 17 : static_cast<size_t>(static_cast<uint8_t>(r[4])) + 2;
				r += raw_recv(c, rest);
			}
			{ std::lock_guard<std::mutex> l(m_lock); m_request = r; }
			if (m_pauseAfter >= 0) {
				raw_send(c, m_connectReply.substr(0, m_pauseAfter));
				while (!m_resume && !m_stop) usleep(10000);
				raw_send(c, m_connectReply.substr(m_pauseAfter));
			}
			else {
				raw_send(c, m_connectReply);
			}
		}
		while (!m_stop) {
			// Short waits, so that the destructor's flag is noticed soon even if the peer keeps
			// the connection open.
			if (raw_wait_closed(c, 100)) break;
		}
		raw_close(c);
	}

	int m_fd;
	int m_port;
	std::string m_methodReply;
	std::string m_connectReply;
	int m_pauseAfter;
	std::atomic<bool> m_stop{ false };
	std::atomic<bool> m_resume{ false };
	// Guards the two recorded strings, which the proxy thread writes and the test reads.
	std::mutex m_lock;
	std::string m_greeting;
	std::string m_request;
	std::thread m_thread;
};

} // namespace

TEST_F(TCPServerTest, Socks5RequestsAndReplies)
{
	const std::string ok_v4_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10);

	struct Case
	{
		const char* name;
		std::string method_reply;
		std::string connect_reply;
		int domain_or_kind; // 2 domain, 1 IPv6, 0 IPv4
		bool ready;
		// Empty where the exchange ends at the method reply, before any CONNECT request is sent.
		std::string expected_request_hex;
		const char* message;
		// The huge bound name announces 0xFA = 250 letters, so the reply would have 4 + 1 + 250 +
		// 2 = 257 bytes. The announced length alone gets it refused: the proxy sends five bytes
		// and no more.
		TCPServer::allocate_client_callback factory = &TestClient::create_1024;
	};
	const Case cases[] = {
		// RFC 1928 forms of the CONNECT request.
		{ "domain", std::string("\x05\x00", 2), ok_v4_reply, 2, true, "050100030b6578616d706c652e636f6d46a0", "new connection to example.com:18080" },
		{ "ipv4", std::string("\x05\x00", 2), ok_v4_reply, 0, true, "050100017f00000946a0", "new connection to 127.0.0.9:18080" },
		{ "ipv6", std::string("\x05\x00", 2), ok_v4_reply, 1, true, "0501000420010db800000000000000000000000146a0", "new connection to [2001:db8::1]:18080" },
		// Username/password requested: we offer none.
		{ "auth", std::string("\x05\x02", 2), "", 0, false, "", "SOCKS5 proxy returned an invalid METHOD selection message" },
		// Connection refused by the proxy.
		{ "refused", std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), 0, false, "050100017f00000946a0", "SOCKS5 proxy returned an invalid reply to CONNECT\n" },
		{ "bad type", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x07\x00\x00\x00\x00\x00\x00", 10), 0, false, "050100017f00000946a0", "SOCKS5 proxy returned an invalid reply to CONNECT (invalid address type 7)" },
		{ "IPv6 bound address", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x00\x50", 2), 0, true, "050100017f00000946a0", "new connection to 127.0.0.9:18080" },
		// A bound name longer than the client's 200-byte read buffer could ever hold.
		{ "huge bound name", std::string("\x05\x00", 2), std::string("\x05\x00\x00\x03\xfa", 5), 0, false, "050100017f00000946a0", "SOCKS5 proxy returned an invalid reply to CONNECT (257 bytes)", &TestClient::create_200 },
	};

	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		FakeSocks5 proxy(c.method_reply, c.connect_reply);
		TestServer server(4, "127.0.0.1:" + std::to_string(proxy.port()), false, 16384, c.factory);
		server.start_on_loopback();

		bool r = false;
		ASSERT_TRUE(server.run_on_loop([&]() {
			if (c.domain_or_kind == 2) r = server.connect_to_peer(std::string("example.com"), 18080);
			else if (c.domain_or_kind == 1) r = server.connect_to_peer(true, "2001:db8::1", 18080);
			else r = server.connect_to_peer(false, "127.0.0.9", 18080);
		}));
		ASSERT_TRUE(r);

		if (c.ready) {
			ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
		}
		else {
			// No recorded event marks the end of a refused handshake, so two signs are polled for
			// up to 2 s. A connection count of 0 is not enough by itself: the greeting shows that
			// the exchange took place.
			for (int i = 0; (i < 200) && (proxy.greeting().empty() || server.num_connections() > 0); ++i) usleep(10000);
			usleep(50000);
			EXPECT_EQ(server.m_events.ready, 0);
			EXPECT_EQ(server.num_connections(), 0u);
		}
		EXPECT_EQ(hex(proxy.greeting()), "050100");
		EXPECT_EQ(hex(proxy.request()), c.expected_request_hex);
		EXPECT_TRUE(log.wait_for(c.message)) << log.text();
	}
}

TEST_F(TCPServerTest, Socks5DomainReplyWaitsForAllItsBytesAndPassesDataBehindIt)
{
	// Address type 03 with N = 10 is complete at 17 bytes; "hi\n" rides in the same segment.
	const std::string reply = std::string("\x05\x00\x00\x03\x0a", 5) + "abcdefghij" + std::string("\x00\x50", 2) + "hi\n";
	// The reply is complete at 5 + 10 + 2 = 17 bytes, so the cut at 16 withholds exactly its last
	// byte, and the data behind it.
	FakeSocks5 proxy(std::string("\x05\x00", 2), reply, 16);
	TestServer server(4, "127.0.0.1:" + std::to_string(proxy.port()));
	server.start_on_loopback();

	bool r = false;
	ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(std::string("example.com"), 18080); }));
	ASSERT_TRUE(r);
	for (int i = 0; (i < 200) && proxy.request().empty(); ++i) usleep(10000);
	// Time for the 16 bytes to reach the server, which must not take them for a complete reply.
	usleep(100000);
	EXPECT_EQ(server.m_events.ready, 0);

	proxy.resume();
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1 && !server.m_events.reads.empty(); }));
	EXPECT_EQ(server.m_events.reads[0], "hi\n");
	// Nothing counts as read before the line: the 17 bytes of the reply do not show up as
	// application data.
	EXPECT_EQ(server.m_events.bytes_read_at_read[0], 0u);
	EXPECT_EQ(server.m_events.ready_addresses[0], "example.com:18080");
}

namespace {

// Runs the real proxy on a free port for as long as the object lives. `up` tells whether the port
// opened in time, and a test must check it before it uses the proxy.
struct Microsocks
{
	explicit Microsocks(bool login)
	{
		port = free_port();
		std::vector<std::string> argv = { "/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port) };
		if (login) {
			// With a user name and password set, the proxy demands a login, which the server does
			// not offer.
			argv.insert(argv.end(), { "-u", "user", "-P", "pass" });
		}
		child.reset(new ChildProcess(argv));
		up = wait_port_open("127.0.0.1", port);
	}
	int port;
	bool up;
	std::unique_ptr<ChildProcess> child;
};

} // namespace

TEST_F(TCPServerTest, Socks5ThroughMicrosocks)
{
	if (access("/usr/bin/microsocks", X_OK) != 0) {
		GTEST_SKIP() << "microsocks is not installed";
	}

	Microsocks proxy(false);
	ASSERT_TRUE(proxy.up);

	TestServer target;
	target.m_echoLines = true;
	const int port = free_port();
	target.start_listening("127.0.0.3:" + std::to_string(port));

	TestServer server(4, "127.0.0.1:" + std::to_string(proxy.port));
	server.start_on_loopback();

	bool r = false;
	ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(false, "127.0.0.3", port); }));
	ASSERT_TRUE(r);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	ASSERT_TRUE(target.m_events.wait([&] { return target.m_events.ready == 1; }));

	std::vector<TCPServer::Client*> clients = server.connected_clients();
	ASSERT_EQ(clients.size(), 1u);
	ASSERT_TRUE(server.run_on_loop([&]() {
		server.send(clients[0], [](uint8_t* buf, uint64_t) -> uint64_t { memcpy(buf, "through the proxy\n", 18); return 18; });
	}));
	// The line is checked at both ends: once as it arrives at the target and once as the echo
	// comes back.
	EXPECT_TRUE(target.m_events.wait([&] { return target.m_events.received == "through the proxy\n"; }));
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.received == "through the proxy\n"; }));

	// A name the proxy resolves.
	TestServer named;
	const int named_port = free_port();
	// Listens on both families, because the proxy may resolve `localhost` to either.
	named.start_listening("127.0.0.1:" + std::to_string(named_port) + ",[::1]:" + std::to_string(named_port));
	ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(std::string("localhost"), named_port); }));
	ASSERT_TRUE(r);
	ASSERT_TRUE(named.m_events.wait([&] { return named.m_events.ready == 1; }));
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));
	// The address text keeps the name, as the server never learns which address the proxy chose.
	EXPECT_EQ(server.m_events.ready_addresses[1], "localhost:" + std::to_string(named_port));
}

TEST_F(TCPServerTest, Socks5ProxyThatRequiresALoginIsRefused)
{
	if (access("/usr/bin/microsocks", X_OK) != 0) {
		GTEST_SKIP() << "microsocks is not installed";
	}

	Microsocks proxy(true);
	ASSERT_TRUE(proxy.up);

	TestServer target;
	const int port = free_port();
	target.start_listening("127.0.0.3:" + std::to_string(port));

	TestServer server(4, "127.0.0.1:" + std::to_string(proxy.port));
	server.start_on_loopback();

	bool r = false;
	ASSERT_TRUE(server.run_on_loop([&]() { r = server.connect_to_peer(false, "127.0.0.3", port); }));
	ASSERT_TRUE(r);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.created == 1; }));
	// The end of the refused exchange is seen in the connection count, which gets up to 2 s to
	// fall to 0.
	for (int i = 0; (i < 200) && (server.num_connections() > 0); ++i) usleep(10000);
	EXPECT_EQ(server.num_connections(), 0u);
	EXPECT_EQ(server.m_events.ready, 0);
	// The target saw no connection at all, so the server did not fall back to dialling it
	// directly.
	EXPECT_EQ(target.m_events.created, 0);
}

// ---------------------------------------------------------------------------------------------------------------------
// Sending and the write-buffer pool

TEST_F(TCPServerTest, WriteBufferSizeClasses)
{
	// Up to 1024 bytes the capacity grows in steps of 64; above that, each doubling is split into
	// 16 steps. So 1000 rounds up to 1024, the sixteenth step, class 15. 1100 needs the second
	// 64-byte step past 1024, which is 1152, class 17. From 2048 the step is 128, and 2049 needs
	// 2176, class 32.
	struct Case { uint64_t n; uint32_t cls; uint64_t capacity; };
	const Case cases[] = {
		{ 1, 0, 64 }, { 64, 0, 64 }, { 65, 1, 128 }, { 100, 1, 128 }, { 120, 1, 128 },
		{ 1000, 15, 1024 }, { 1023, 15, 1024 }, { 1024, 15, 1024 }, { 1025, 16, 1088 }, { 1100, 17, 1152 },
		{ 2047, 31, 2048 }, { 2048, 31, 2048 }, { 2049, 32, 2176 }, { 4096, 47, 4096 },
		{ 16384, 79, 16384 }, { 16385, 80, 17408 }, { 131072, 127, 131072 },
	};
	for (const Case& c : cases) {
		uint64_t cap = 0;
		EXPECT_EQ(TCPServer::write_buf_class(c.n, &cap), c.cls) << c.n;
		EXPECT_EQ(cap, c.capacity) << c.n;
	}

	// Every capacity maps back to its own class, and waste stays within the bounds.
	for (uint64_t n = 1; n <= 131072; ++n) {
		uint64_t cap;
		const uint32_t cls = TCPServer::write_buf_class(n, &cap);
		uint64_t cap2;
		// Rounding must be stable: a capacity passed in as a size gives itself and the same class,
		// so that a buffer's class can be found again from its capacity.
		ASSERT_EQ(TCPServer::write_buf_class(cap, &cap2), cls) << n;
		ASSERT_EQ(cap2, cap);
		ASSERT_GE(cap, n);
		// Steps of 64 waste at most 63 bytes. Above 1024 a step is a sixteenth of the power of two
		// below the size, so the waste stays within n / 16: 2049 wastes 127 bytes, and 127 * 16 =
		// 2032.
		ASSERT_TRUE((n < 1024) ? (cap - n <= 63) : ((cap - n) * 16 <= n)) << n;
	}
}

namespace {

struct ConnectedPair
{
	// Takes the first connected client, so `client` is certain to be the other end of `fd` only
	// while this is the server's single connection. It is null if nothing connected, and the
	// object belongs to the server. A small `rcvbuf` makes the peer's kernel take in little, so
	// that the server's queue starts to grow early.
	explicit ConnectedPair(TestServer& server, int port, int rcvbuf = 0)
	{
		fd = raw_connect("127.0.0.1", port, nullptr, rcvbuf);
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready >= 1; }));
		std::vector<TCPServer::Client*> c = server.connected_clients();
		client = c.empty() ? nullptr : c[0];
	}
	~ConnectedPair() { raw_close(fd); }
	int fd;
	TCPServer::Client* client;
};

// Returns the number of bytes written, which is what a send callback has to return, so a filler
// fits into one expression.
uint64_t fill(uint8_t* buf, uint64_t n, char c)
{
	memset(buf, c, n);
	return n;
}

} // namespace

TEST_F(TCPServerTest, WarmPoolSendsWithoutAllocating)
{
	TestServer server;
	const int port = server.start_on_loopback();
	ConnectedPair pair(server, port);
	ASSERT_TRUE(pair.client);

	uint64_t before = 0, after_first = 0;
	ASSERT_TRUE(server.run_on_loop([&]() {
		// One list for each class that the 16384-byte scratch buffer can need: that size is class
		// 79, so there are 80 lists.
		EXPECT_EQ(server.m_writeBufferPool.size(), 80u);
		before = server.m_writeBufAllocations;
		EXPECT_TRUE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 100, 'a'); }));
		EXPECT_TRUE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 120, 'b'); }));
		after_first = server.m_writeBufAllocations;
	}));
	EXPECT_EQ(after_first - before, 4u); // two buffers, two data blocks
	EXPECT_EQ(raw_recv(pair.fd, 220), std::string(100, 'a') + std::string(120, 'b'));

	// Counted on the loop thread, which takes buffers from these lists and puts them back.
	auto list_length = [&server](size_t cls) {
		size_t n = 0;
		server.run_on_loop([&]() {
			for (TCPServer::WriteBuf* b = server.m_writeBufferPool[cls]; b; b = b->m_next) ++n;
		});
		return n;
	};
	// 100 and 120 bytes both round up to 128, class 1, so both buffers wait in the same list once
	// their writes are done.
	EXPECT_EQ(list_length(1), 2u);

	uint64_t after_second = 0;
	ASSERT_TRUE(server.run_on_loop([&]() {
		// 65 and 128 are the two ends of class 1, so these sends take the two pooled buffers and
		// nothing is allocated.
		EXPECT_TRUE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 65, 'c'); }));
		EXPECT_TRUE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 128, 'd'); }));
		after_second = server.m_writeBufAllocations;
	}));
	EXPECT_EQ(after_second, after_first);
	EXPECT_EQ(raw_recv(pair.fd, 193), std::string(65, 'c') + std::string(128, 'd'));
	EXPECT_EQ(list_length(1), 2u);

	// A message filling the whole scratch buffer is fine.
	ASSERT_TRUE(server.run_on_loop([&]() {
		// `size` is the room the filler has, 16384 bytes here. It may use all of it; a count one
		// higher ends the process, as OversizedFillerStopsTheProcess shows.
		EXPECT_TRUE(server.send(pair.client, [](uint8_t* b, uint64_t size) { return fill(b, size, 'e'); }));
	}));
	EXPECT_EQ(raw_recv(pair.fd, 16384), std::string(16384, 'e'));
}

TEST_F(TCPServerTest, SendFailuresAndClosingClients)
{
	LogCapture log;
	TestServer server;
	const int port = server.start_on_loopback();
	ConnectedPair pair(server, port);
	ASSERT_TRUE(pair.client);

	ASSERT_TRUE(server.run_on_loop([&]() {
		const uint64_t allocs = server.m_writeBufAllocations;
		// A filler reports failure by returning 0. The send fails before a buffer is taken, so the
		// allocation count stays the same.
		EXPECT_FALSE(server.send(pair.client, [](uint8_t*, uint64_t) -> uint64_t { return 0; }));
		EXPECT_EQ(server.m_writeBufAllocations, allocs);

		std::vector<uint8_t> saved;
		// Takes the scratch buffer away for a single call, to reach the check for a missing one.
		// The second swap puts it back before anything else is sent.
		saved.swap(server.m_callbackBuf);
		EXPECT_FALSE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 1, 'x'); }));
		saved.swap(server.m_callbackBuf);

		pair.client->close();
		bool called = false;
		// Sending to a client that is closing counts as success: the message is dropped and the
		// filler does not run. A caller that writes to a peer just leaving thus sees no error.
		EXPECT_TRUE(server.send(pair.client, [&called](uint8_t* b, uint64_t) { called = true; return fill(b, 1, 'x'); }));
		EXPECT_FALSE(called);
	}));
	EXPECT_TRUE(raw_wait_closed(pair.fd));

	// Once closed, the object is back in the pool without a socket: sending to it is refused, not attempted.
	for (int i = 0; (i < 100) && (server.num_connections() > 0); ++i) usleep(10000);
	ASSERT_TRUE(server.run_on_loop([&]() {
		EXPECT_FALSE(server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 1, 'x'); }));
	}));

	EXPECT_TRUE(log.wait_for("send callback failed"));
	EXPECT_TRUE(log.wait_for("callback buf is not initialized"));
	EXPECT_TRUE(log.wait_for(" is being disconnected, can't send any more data"));
}

TEST_F(TCPServerTest, OversizedFillerStopsTheProcess)
{
	// The filler writes nothing and only claims 16385 bytes, so what stops the process is the
	// check of the returned count.
	EXPECT_DEATH({
		TestServer server;
		const int port = server.start_on_loopback();
		const int fd = raw_connect("127.0.0.1", port);
		server.m_events.wait([&] { return server.m_events.ready == 1; });
		TCPServer::Client* c = server.connected_clients()[0];
		log::start(true, false, "");
		server.run_on_loop([&]() { server.send(c, [](uint8_t*, uint64_t size) { return size + 1; }); });
		raw_close(fd);
	}, "send callback wrote 16385 bytes, expected no more than 16384 bytes");
}

TEST_F(TCPServerTest, PeerThatDoesNotReadIsDropped)
{
	TestServer server;
	server.m_maxWriteQueue = 256 * 1024;
	const int port = server.start_on_loopback();
	ConnectedPair pair(server, port, 4096);
	ASSERT_TRUE(pair.client);

	int sent = 0;
	bool refused = false;
	ASSERT_TRUE(server.run_on_loop([&]() {
		// 4096 messages of 16 KiB make 64 MiB, far more than the 256 KiB limit and the kernel's
		// buffers hold together, so a refusal has to come before the loop ends.
		for (int i = 0; i < 4096; ++i) {
			if (!server.send(pair.client, [](uint8_t* b, uint64_t size) { return fill(b, size, 'z'); })) {
				refused = true;
				break;
			}
			++sent;
		}
	}));
	EXPECT_TRUE(refused);
	EXPECT_LT(sent, 4096);
	EXPECT_TRUE(raw_wait_closed(pair.fd, 10000));
	for (int i = 0; (i < 200) && (server.num_connections() > 0); ++i) usleep(10000);
	EXPECT_EQ(server.num_connections(), 0u);
}

TEST_F(TCPServerTest, SmallMessagesCountTheBuffersTheyHold)
{
	// 100-byte messages each hold a 128-byte block and its request: the limit applies to those, not to the
	// message bytes, so a peer that does not read holds no more buffers than the limit pays for. In heap that is
	// what the allocator charges for those blocks: their sizes under the sanitizers, and with glibc's chunk headers
	// in a plain build, so the charge is measured here on the same blocks.
	TestServer server;
	server.m_maxWriteQueue = 1024 * 1024;
	const int port = server.start_on_loopback();
	ConnectedPair pair(server, port, 4096);
	ASSERT_TRUE(pair.client);

	size_t heap_per_buffer = 0, heap_before = 0, heap_at_drop = 0;
	uint64_t sent = 0, held = 0;
	ASSERT_TRUE(server.run_on_loop([&]() {
		{
			constexpr size_t N = 1024;
			std::vector<void*> blocks;
			// Reserved ahead, so that the vector's own growth is not measured along with the
			// blocks.
			blocks.reserve(2 * N);
			const size_t before = heap_in_use();
			for (size_t i = 0; i < N; ++i) {
				// The same pair of allocations that one queued 100-byte message holds. Averaging
				// over 1024 pairs evens out what the allocator rounds or keeps for itself.
				blocks.push_back(malloc(sizeof(TCPServer::WriteBuf)));
				blocks.push_back(malloc(128));
			}
			heap_per_buffer = (heap_in_use() - before) / N;
			for (void* p : blocks) free(p);
		}
		heap_before = heap_in_use();
		// Nothing completes inside one callback: every buffer sent here is still held when the limit is hit.
		while (server.send(pair.client, [](uint8_t* b, uint64_t) { return fill(b, 100, 's'); })) {
			++sent;
			// Kept from the last send that succeeded, because the refused one drops the client.
			held = pair.client->m_writeQueueBytes;
		}
		heap_at_drop = heap_in_use();
	}));
	EXPECT_GT(sent, 0u);
	EXPECT_LE(held, server.m_maxWriteQueue);
	// Together with the check above this places the refusal exactly: what was held is within the
	// limit, and one more buffer would have passed it.
	EXPECT_GT(held + TCPServer::write_buf_cost(128), server.m_maxWriteQueue);
	EXPECT_GE(heap_per_buffer, TCPServer::write_buf_cost(128));
	// The limit divided by the cost of one buffer is the number of buffers a peer may hold. Each
	// is then valued at the heap charge measured above, and 64 KiB are added for whatever else is
	// allocated meanwhile.
	const uint64_t buffers_paid_for = server.m_maxWriteQueue / TCPServer::write_buf_cost(128);
	EXPECT_LE(heap_at_drop - heap_before, buffers_paid_for * heap_per_buffer + 64 * 1024)
		<< sent << " messages, " << heap_per_buffer << " heap bytes per buffer";
	EXPECT_TRUE(raw_wait_closed(pair.fd, 10000));
}

namespace {

// The connection counters are not among the recorded events: poll them, with a deadline.
bool wait_connections(TestServer& server, uint32_t n, int timeout_ms = 20000)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	while (server.num_connections() != n) {
		if (wall_ms() >= deadline) return false;
		usleep(5000);
	}
	return true;
}

// Restores the process-wide write budget when a test that changed it ends.
struct WriteBudget
{
	explicit WriteBudget(uint64_t bytes) : m_saved(TCPServer::write_budget()) { TCPServer::set_write_budget(bytes); }
	~WriteBudget() { TCPServer::set_write_budget(m_saved); }
	uint64_t m_saved;
};

} // namespace

TEST_F(TCPServerTest, WriteBudgetDropsTheLargestQueueFirst)
{
	// Declared before the server, so that the old budget comes back only after the server and its
	// queues are gone.
	WriteBudget budget(4 * 1024 * 1024);
	TestServer server;
	const int port = server.start_on_loopback();
	std::vector<int> fds;
	for (int i = 0; i < 3; ++i) {
		fds.push_back(raw_connect("127.0.0.1", port, nullptr, 4096));
	}
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 3; }));
	std::vector<TCPServer::Client*> c = server.connected_clients();
	ASSERT_EQ(c.size(), 3u);

	// Two small queues, then one client takes nearly all of the budget; the next small message that would pass
	// the budget drops the big queue, not its small sender.
	bool big_closed = false, sender_closed = true, other_closed = true, last_sent = false;
	// All sends happen in one callback. No write is reported as done in the meantime, so the
	// queued total only grows and the outcome does not depend on timing.
	ASSERT_TRUE(server.run_on_loop([&]() {
		for (int i = 0; i < 10; ++i) {
			EXPECT_TRUE(server.send(c[0], [](uint8_t* b, uint64_t) { return fill(b, 100, 'a'); }));
			EXPECT_TRUE(server.send(c[1], [](uint8_t* b, uint64_t) { return fill(b, 100, 'b'); }));
		}
		// Stops when another 16384-byte buffer would no longer fit. The next loop uses up the
		// remainder with 128-byte buffers, so that the final small message finds no room unless
		// something is dropped.
		while (TCPServer::queued_write_bytes() + TCPServer::write_buf_cost(16384) <= TCPServer::write_budget()) {
			ASSERT_TRUE(server.send(c[2], [](uint8_t* b, uint64_t size) { return fill(b, size, 'c'); }));
		}
		while (TCPServer::queued_write_bytes() + TCPServer::write_buf_cost(128) <= TCPServer::write_budget()) {
			// The remainder is less than one large buffer, so `c[1]` stays far smaller than
			// `c[2]`, which is the one to be dropped.
			ASSERT_TRUE(server.send(c[1], [](uint8_t* b, uint64_t) { return fill(b, 100, 'b'); }));
		}
		last_sent = server.send(c[0], [](uint8_t* b, uint64_t) { return fill(b, 100, 'a'); });
		big_closed = c[2]->m_isClosing;
		sender_closed = c[0]->m_isClosing;
		other_closed = c[1]->m_isClosing;
	}));
	EXPECT_TRUE(last_sent);
	EXPECT_TRUE(big_closed);
	EXPECT_FALSE(sender_closed);
	EXPECT_FALSE(other_closed);
	EXPECT_TRUE(wait_connections(server, 2));
	for (int fd : fds) {
		raw_close(fd);
	}
	ASSERT_TRUE(wait_connections(server, 0));
	// Every queued byte has left the shared total, whether its write was finished or given up.
	EXPECT_EQ(TCPServer::queued_write_bytes(), 0u);
}

// Servers send on their own loops and share one write budget: the room one of them finds is taken in the same step,
// so two sending at once cannot both take the last of it. The budget holds one message and both servers send one
// at the same moment, round after round: one goes, the other's sender gives way. (Before, each server checked the
// room and counted its message only after the write had started: both went, in most rounds.)
TEST_F(TCPServerTest, ServersSendingAtOnceShareTheWriteBudget)
{
	// Room for exactly one message: 100 bytes take a 128-byte block, and the budget is the cost of
	// one such block.
	WriteBudget budget(TCPServer::write_buf_cost(128));
	TestServer a, b;
	TestServer* servers[2] = { &a, &b };
	const int ports[2] = { a.start_on_loopback(), b.start_on_loopback() };
	for (int round = 0; round < 30; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		int fds[2];
		TCPServer::Client* clients[2];
		for (int i = 0; i < 2; ++i) {
			fds[i] = raw_connect("127.0.0.1", ports[i]);
			ASSERT_GE(fds[i], 0);
			ASSERT_TRUE(wait_connections(*servers[i], 1));
			const std::vector<TCPServer::Client*> c = servers[i]->connected_clients();
			ASSERT_EQ(c.size(), 1u);
			clients[i] = c[0];
		}

		std::atomic<int> arrived{ 0 };
		bool sent[2] = { false, false };
		std::thread senders[2];
		for (int i = 0; i < 2; ++i) {
			senders[i] = std::thread([&, i]() {
				EXPECT_TRUE(servers[i]->run_on_loop([&, i]() {
					// A meeting point for the two loop threads: neither goes on before both have
					// arrived, so that the two sends start as close together as possible.
					++arrived;
					while (arrived.load() < 2) {
						std::this_thread::yield();
					}
					sent[i] = servers[i]->send(clients[i], [](uint8_t* buf, uint64_t) { return fill(buf, 100, 'x'); });
					// A sent message leaves the budget only when its loop sees its write done: not before the
					// other server has sent too.
					++arrived;
					// The same counter serves a second meeting: it stands at 2 after the first and
					// reaches 4 when both have sent.
					while (arrived.load() < 4) {
						std::this_thread::yield();
					}
				}));
			});
		}
		// After the joins the test thread may read `sent`, which the two loop threads wrote, one
		// element each.
		for (std::thread& t : senders) {
			t.join();
		}
		EXPECT_NE(sent[0], sent[1]) << "both servers took the last of the write budget";

		for (int i = 0; i < 2; ++i) {
			raw_close(fds[i]);
			ASSERT_TRUE(wait_connections(*servers[i], 0));
		}
		const uint64_t deadline = wall_ms() + 10000;
		// The next round needs the whole budget. If bytes of this one were still counted, both of
		// its messages could be refused.
		while ((TCPServer::queued_write_bytes() != 0) && (wall_ms() < deadline)) {
			usleep(1000);
		}
		ASSERT_EQ(TCPServer::queued_write_bytes(), 0u);
		// The checks made inside the threads record a failure but do not end the test, so the
		// first bad round ends the series here.
		if (HasFailure()) {
			break;
		}
	}
}

TEST_F(TCPServerTest, FiftyPeersThatDoNotReadStayWithinTheHeapBudget)
{
	constexpr int NUM_PEERS = 50;
	constexpr size_t HEAP_BUDGET = 256u * 1024 * 1024;
	constexpr int ROUNDS_PER_CALL = 500;
	constexpr int MAX_ROUNDS = 20000; // a million messages: far past the budget if nothing bounded them

	const size_t heap_start = heap_in_use();
	size_t heap_peak = heap_start;
	{
		TestServer server(NUM_PEERS);
		server.m_recordData = false;
		// Idle pooled buffers are freed after ten ticks.
		server.m_housekeepingIntervalMs = 20;
		const int port = server.start_on_loopback();

		std::vector<int> fds;
		for (int i = 0; i < NUM_PEERS; ++i) {
			fds.push_back(raw_connect("127.0.0.1", port, nullptr, 4096));
			ASSERT_GE(fds.back(), 0);
		}
		ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == NUM_PEERS; }));
		const std::vector<TCPServer::Client*> clients = server.connected_clients();
		// Small kernel buffers on our side too, so that the queues form in user space after a few kilobytes
		// rather than after the megabytes that loopback sockets otherwise take in.
		ASSERT_TRUE(server.run_on_loop([&]() {
			for (TCPServer::Client* c : clients) {
				int size = 4096;
				EXPECT_EQ(uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(&c->m_socket), &size), 0);
			}
		}));

		int rounds = 0;
		bool anyone_left = true;
		uint64_t sent = 0;
		while (anyone_left && (rounds < MAX_ROUNDS)) {
			ASSERT_TRUE(server.run_on_loop([&]() {
				// Nothing completes within a callback, so during these 500 rounds the queues grow
				// without relief. The heap is measured at the end of the callback, before the loop
				// can give anything back.
				for (int r = 0; r < ROUNDS_PER_CALL; ++r) {
					// Reset in every round, so after the callback it tells whether the last round
					// still found a connected peer.
					anyone_left = false;
					for (TCPServer::Client* c : clients) {
						// The pointers stay usable after a drop, because the objects go back to
						// the server's pool. One that has lost this owner, or is closing, is no
						// longer a connected peer.
						if ((c->m_owner == &server) && !c->m_isClosing) {
							anyone_left = true;
							sent += server.send(c, [](uint8_t* b, uint64_t) { return fill(b, 100, 'm'); }) ? 1 : 0;
						}
					}
				}
				heap_peak = std::max(heap_peak, heap_in_use());
			}));
			rounds += ROUNDS_PER_CALL;
		}
		printf("[ info ] %llu messages sent in %d rounds (%u peers left), peak heap %zu bytes above the start\n",
			static_cast<unsigned long long>(sent), rounds, server.num_connections(), heap_peak - heap_start);
		EXPECT_LT(heap_peak - heap_start, HEAP_BUDGET);
		// A check on the test itself: more messages were sent than the budget can hold at once, so
		// the limits were really put to work.
		EXPECT_GT(sent, TCPServer::write_budget() / TCPServer::write_buf_cost(128));

		for (int fd : fds) {
			raw_close(fd);
		}
		ASSERT_TRUE(wait_connections(server, 0));

		// Once they are gone the pool gives back what it does not use, down to its small reserve.
		const uint64_t deadline = wall_ms() + 10000;
		// Starts at the largest value, so that the loop asks the server at least once.
		uint64_t pooled = UINT64_MAX;
		while ((pooled > server.m_writeBufPoolReserve) && (wall_ms() < deadline)) {
			usleep(20000);
			server.run_on_loop([&]() { pooled = server.m_pooledWriteBytes; });
		}
		// What idles in the pool may stay up to the reserve; the buffers that the burst had piled
		// up must have been freed.
		EXPECT_LE(pooled, server.m_writeBufPoolReserve);
		const size_t heap_idle = heap_in_use();
		printf("[ info ] heap with the server idle: %zu bytes above the start\n", heap_idle - heap_start);
		EXPECT_LT(heap_idle - heap_start, 4u * 1024 * 1024);
		EXPECT_EQ(TCPServer::queued_write_bytes(), 0u);
	}
}

TEST_F(TCPServerTest, ProxyHeaderMustCompleteInTime)
{
	LogCapture log;
	TestServer server(4, "", true);
	server.m_proxyHeaderTimeoutMs = 300;
	server.m_housekeepingIntervalMs = 20;
	const int port = server.start_on_loopback();

	// One sends part of a header and stalls; the other completes it and then stays quiet.
	const std::string header = proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.7", 7, "127.0.0.1", 2));
	const uint64_t t0 = wall_ms();
	const int slow = raw_connect("127.0.0.1", port);
	const int done = raw_connect("127.0.0.1", port);
	ASSERT_GE(slow, 0);
	ASSERT_GE(done, 0);
	// Five of the header's 28 bytes, which end inside the signature.
	raw_send(slow, header.substr(0, 5));
	raw_send(done, header);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));

	EXPECT_TRUE(raw_wait_closed(slow, 10000));
	// Looser than the 300 ms that are set, but enough to show that the server waited and did not
	// close the connection at once.
	EXPECT_GE(wall_ms() - t0, 200u);
	// Longer than the whole time-out: once a connection has delivered its header, being quiet no
	// longer ends it.
	EXPECT_TRUE(raw_stays_open(done, 500));
	EXPECT_TRUE(log.wait_for(" sent no valid PROXY protocol header (none complete within 300 ms), disconnecting"));
	EXPECT_EQ(server.m_events.ready, 1);
	raw_close(slow);
	raw_close(done);
}

// ---------------------------------------------------------------------------------------------------------------------
// Bans

TEST_F(TCPServerTest, BanKeysAndExpiry)
{
	FakeClock clock;
	TestServer server;

	// IPv6 by /64.
	server.ban(true, ip6("2001:db8::1"), 600);
	// The first four groups decide. `2001:db8::ffff:1` and `2001:db8::` share 2001:db8:0:0 with
	// the banned address, while the third one has 2001:db8:0:1.
	EXPECT_TRUE(server.is_banned(true, ip6("2001:db8::ffff:1")));
	EXPECT_TRUE(server.is_banned(true, ip6("2001:db8::")));
	EXPECT_FALSE(server.is_banned(true, ip6("2001:db8:0:1::1")));

	// An IPv4-mapped address is exact even with the IPv6 flag.
	server.ban(true, ip4("1.2.3.4"), 600);
	EXPECT_TRUE(server.is_banned(false, ip4("1.2.3.4")));
	// The neighbours show that no /64 is applied here. All mapped addresses have the same first 64
	// bits, so a ban by /64 would hit every IPv4 peer.
	EXPECT_FALSE(server.is_banned(false, ip4("1.2.3.5")));
	EXPECT_FALSE(server.is_banned(false, ip4("1.2.4.4")));

	// Loopback is never banned; other 127/8 addresses are.
	server.ban(false, ip4("127.0.0.1"), 600);
	server.ban(true, ip6("::1"), 600);
	server.ban(false, ip4("127.0.0.2"), 600);
	EXPECT_FALSE(server.is_banned(false, ip4("127.0.0.1")));
	EXPECT_FALSE(server.is_banned(true, ip6("::1")));
	EXPECT_FALSE(server.is_banned(true, ip4("127.0.0.1")));
	EXPECT_TRUE(server.is_banned(false, ip4("127.0.0.2")));
	EXPECT_EQ(server.m_bans.size(), 3u);

	// A later, shorter ban wins.
	server.ban(false, ip4("10.0.0.1"), 600);
	server.ban(false, ip4("10.0.0.1"), 10);
	// One millisecond before the end the ban of 10 s still holds; at exactly 10000 ms it is over.
	// Had the first, longer ban been kept, it would hold at both moments.
	clock.advance_ms(9999);
	EXPECT_TRUE(server.is_banned(false, ip4("10.0.0.1")));
	clock.advance_ms(1);
	EXPECT_FALSE(server.is_banned(false, ip4("10.0.0.1")));
	// The lookup that found the ban expired has also taken it out of the map.
	EXPECT_EQ(server.m_bans.count(ip4("10.0.0.1")), 0u);

	// Zero seconds is already over and is removed when looked at.
	server.ban(false, ip4("10.0.0.2"), 0);
	EXPECT_EQ(server.m_bans.count(ip4("10.0.0.2")), 1u);
	EXPECT_FALSE(server.is_banned(false, ip4("10.0.0.2")));
	EXPECT_EQ(server.m_bans.count(ip4("10.0.0.2")), 0u);

	// An absurd duration saturates instead of wrapping into the past.
	server.ban(false, ip4("10.0.0.3"), UINT64_MAX);
	EXPECT_TRUE(server.is_banned(false, ip4("10.0.0.3")));

	// Listing shows what is left and drops expired entries.
	{
		LogCapture log;
		// Ten seconds have passed already, so this makes 100.5 s since the first bans. 600 - 100.5
		// leaves 499.5 s, which is printed as 499.
		clock.advance_ms(100500 - 10000);
		server.print_bans();
		log.stop();
		EXPECT_EQ(log.count("1.2.3.4 is banned (499 seconds left)\n"), 1u) << log.text();
		EXPECT_EQ(log.count("2001:db8:: is banned (499 seconds left)\n"), 1u);
		EXPECT_EQ(log.count("127.0.0.2 is banned (499 seconds left)\n"), 1u);
	}
	clock.advance_ms(500 * 1000);
	server.print_bans();
	EXPECT_EQ(server.m_bans.count(ip4("1.2.3.4")), 0u);
	// The saturated ban is the one that outlives both jumps of the clock.
	EXPECT_EQ(server.m_bans.count(ip4("10.0.0.3")), 1u);
}

// A spray from ever new addresses: expired bans are swept out as new ones come, so the map holds about what is
// still in force, not one entry per address ever banned.
TEST_F(TCPServerTest, ExpiredBansDoNotPileUp)
{
	FakeClock clock;
	TestServer server;
	// One long ban among the short ones. The whole loop covers 100000 * 10 ms = 1000 s of fake
	// time, so this one must survive every sweep.
	server.ban(false, ip4("10.9.9.9"), 1000000);
	for (uint32_t i = 0; i < 100000; ++i) {
		raw_ip ip = ip4("10.0.0.0");
		ip.data[13] = static_cast<uint8_t>(i >> 16);
		ip.data[14] = static_cast<uint8_t>(i >> 8);
		ip.data[15] = static_cast<uint8_t>(i);
		server.ban(false, ip, 1);
		clock.advance_ms(10);
	}
	// 100 bans in force at any time (1 s of 10 ms steps); sweeps leave at most twice the sweep size behind.
	EXPECT_LE(server.m_bans.size(), 2048u);
	EXPECT_TRUE(server.is_banned(false, ip4("10.9.9.9")));
	EXPECT_TRUE(server.is_banned(false, ip4("10.1.134.159")));
}

TEST_F(TCPServerTest, BansFromManyThreads)
{
	TestServer server;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([&server, t]() {
			for (int i = 0; i < 500; ++i) {
				raw_ip ip;
				// FF in bytes 10 and 11 marks an IPv4-mapped address, here 10.t.x.y with `i` in
				// the last two bytes. Mapped addresses are banned one by one, so 4 threads with
				// 500 addresses each must leave 2000 entries, none lost to another thread's
				// insertion.
				ip.data[10] = 0xFF;
				ip.data[11] = 0xFF;
				ip.data[12] = 10;
				ip.data[13] = static_cast<uint8_t>(t);
				ip.data[14] = static_cast<uint8_t>(i >> 8);
				ip.data[15] = static_cast<uint8_t>(i);
				server.ban(false, ip, 600);
				EXPECT_TRUE(server.is_banned(false, ip));
			}
		});
	}
	for (std::thread& t : threads) t.join();
	EXPECT_EQ(server.m_bans.size(), 2000u);
}

// ---------------------------------------------------------------------------------------------------------------------
// PROXY protocol v2

TEST_F(TCPServerTest, ProxyHeaderSplitOverThreeReads)
{
	TestServer server(16, "", true);
	const int port = server.start_on_loopback();

	const std::string header = proxy_v2_header(0x21, 0x11, ipv4_block("203.0.113.7", 4567, "127.0.0.1", static_cast<uint16_t>(port)));
	ASSERT_EQ(header.size(), 28u);
	const std::string all = header + "payload\n";
	ASSERT_EQ(all.size(), 36u);

	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.created == 1; }));
	// The pieces have 5, 11 and 20 bytes. The first ends inside the signature, the second
	// completes the 16 fixed bytes, and the third brings the addresses and the payload together.
	// The pauses give each piece the chance to arrive as a read of its own.
	raw_send(fd, all.substr(0, 5));
	usleep(50000);
	raw_send(fd, all.substr(5, 11));
	usleep(50000);
	EXPECT_EQ(server.m_events.ready, 0);
	raw_send(fd, all.substr(16, 20));

	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1 && !server.m_events.reads.empty(); }));
	EXPECT_EQ(server.m_events.ready_addresses[0], "203.0.113.7:4567");
	// The 8 bytes behind the header reach the client as its first data, without any part of the
	// header.
	EXPECT_EQ(server.m_events.received, "payload\n");

	std::vector<TCPServer::Client*> clients = server.connected_clients();
	ASSERT_EQ(clients.size(), 1u);
	bool trusted = true;
	int kind = -1;
	ASSERT_TRUE(server.run_on_loop([&]() { trusted = clients[0]->is_trusted_loopback(); kind = clients[0]->m_addressKind; }));
	EXPECT_FALSE(trusted);
	EXPECT_EQ(kind, 0);
	raw_close(fd);
}

TEST_F(TCPServerTest, ProxyHeaderCases)
{
	struct Case
	{
		const char* name;
		// In the binary form the high half of byte 12 is the version and the low half the command,
		// so 0x11 reads as version 1 and 0x22 as command 2. The high half of byte 13 is the
		// family: 0x31 is family 3.
		std::string bytes;
		bool ready;
		std::string address_prefix; // expected address text start when ready
		std::string data;           // expected application data
		const char* message;
	};
	// 1024 - 16 - 12 = 996, so with this filling a header has exactly 1024 bytes. One more letter
	// makes 1025; that case sends just the first 16 bytes, because the length field is enough for
	// the refusal.
	const std::string tlv(996, 'T');
	const Case cases[] = {
		{ "LOCAL keeps the socket address", proxy_v2_header(0x20, 0x00, "") + "x\n", true, "127.0.0.1:", "x\n", "new connection from 127.0.0.1:" },
		{ "IPv6 source", proxy_v2_header(0x21, 0x21, ipv6_block("2001:db8::5", 443, "::1", 1)), true, "[2001:db8::5]:443", "", "PROXY protocol v2: real address is [2001:db8::5]:443" },
		{ "TLVs are skipped", proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.1", 1, "127.0.0.1", 2) + "\x04\x00\x01" "Z") + "y\n", true, "192.0.2.1:1", "y\n", "PROXY protocol v2: real address is 192.0.2.1:1" },
		{ "1024 bytes in all", proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.2", 2, "127.0.0.1", 2) + tlv), true, "192.0.2.2:2", "", "PROXY protocol v2: real address is 192.0.2.2:2" },
		{ "too large", proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.3", 3, "127.0.0.1", 2) + tlv + "T").substr(0, 16), false, "", "", "(PROXY protocol v2 header too large (1025 bytes)), disconnecting" },
		{ "IPv4 block too short", proxy_v2_header(0x21, 0x11, std::string(8, '\x01')), false, "", "", "(PROXY protocol v2 IPv4 address data too short (8 bytes)), disconnecting" },
		{ "IPv6 block too short", proxy_v2_header(0x21, 0x21, std::string(35, '\x01')), false, "", "", "(PROXY protocol v2 IPv6 address data too short (35 bytes)), disconnecting" },
		{ "unknown family", proxy_v2_header(0x21, 0x31, std::string(12, '\x01')), false, "", "", "(PROXY protocol v2 unsupported address family 3), disconnecting" },
		{ "version 1", proxy_v2_header(0x11, 0x11, ipv4_block("192.0.2.4", 4, "127.0.0.1", 2)), false, "", "", "(unsupported PROXY protocol version 1), disconnecting" },
		{ "command 2", proxy_v2_header(0x22, 0x11, ipv4_block("192.0.2.5", 5, "127.0.0.1", 2)), false, "", "", "(invalid PROXY protocol command 2), disconnecting" },
		{ "not a header", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "", "", "(invalid PROXY protocol v2 signature), disconnecting" },
		{ "banned real address", proxy_v2_header(0x21, 0x11, ipv4_block("198.51.100.20", 6, "127.0.0.1", 2)), false, "", "", "peer 198.51.100.20:6 is banned, disconnecting" },
		// HAProxy's send-proxy: the text form.
		{ "v1 TCP4", "PROXY TCP4 192.0.2.6 127.0.0.1 5006 2\r\nz\n", true, "192.0.2.6:5006", "z\n", "PROXY protocol v1: real address is 192.0.2.6:5006" },
		{ "v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 5007 2\r\n", true, "[2001:db8::7]:5007", "", "PROXY protocol v1: real address is [2001:db8::7]:5007" },
		{ "v1 UNKNOWN keeps the socket address", "PROXY UNKNOWN\r\nu\n", true, "127.0.0.1:", "u\n", "new connection from 127.0.0.1:" },
		{ "v1 malformed", "PROXY TCP4 192.0.2.8 127.0.0.1 5008\r\n", false, "", "", "(PROXY protocol v1 header is malformed), disconnecting" },
		{ "v1 banned real address", "PROXY TCP4 198.51.100.20 127.0.0.1 7 2\r\n", false, "", "", "peer 198.51.100.20:7 is banned, disconnecting" },
	};

	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		TestServer server(4, "", true);
		server.ban(false, ip4("198.51.100.20"), 600);
		const int port = server.start_on_loopback();
		const int fd = raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		raw_send(fd, c.bytes);
		if (c.ready) {
			// Waits for the size of the data as well, since the bytes behind the header may be
			// recorded after the ready event.
			ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1 && server.m_events.received.size() == c.data.size(); }));
			EXPECT_EQ(server.m_events.ready_addresses[0].rfind(c.address_prefix, 0), 0u) << server.m_events.ready_addresses[0];
			EXPECT_EQ(server.m_events.received, c.data);
			EXPECT_TRUE(raw_stays_open(fd, 50));
		}
		else {
			EXPECT_TRUE(raw_wait_closed(fd));
			EXPECT_EQ(server.m_events.ready, 0);
		}
		EXPECT_TRUE(log.wait_for(c.message));
		raw_close(fd);
	}
}

TEST_F(TCPServerTest, RandomProxyHeadersInRandomPieces)
{
	// Hostile balancer input: any version, command, family and length, cut anywhere. The server must only ever
	// close or accept, never read past what arrived, and end with nothing connected.
	TestServer server(4, "", true, 16384, &TestClient::create_200);
	const int port = server.start_on_loopback();
	// A fixed seed makes each run draw the same sequence, so a failing header comes up again in
	// the next run.
	std::mt19937 rng(12345);
	int accepted = 0;

	for (int round = 0; round < 150; ++round) {
		std::string h = proxy_v2_header(0, 0, "");
		// Three times in four version 2 with command 0 or 1, and otherwise any byte; the family
		// below is drawn in the same way. Most headers thus get past the first checks and reach
		// the later ones.
		h[12] = static_cast<char>((rng() % 4 == 0) ? rng() : (0x20 | (rng() % 2)));
		h[13] = static_cast<char>((rng() % 4 == 0) ? rng() : ((1 + rng() % 2) << 4));
		// One length in three lies anywhere up to 65535; the others stay below 220, around the
		// size of this server's 200-byte client buffers.
		const uint32_t len = (rng() % 3 == 0) ? (rng() % 65536) : (rng() % 220);
		h[14] = static_cast<char>(len >> 8);
		h[15] = static_cast<char>(len & 0xFF);
		// At most 300 bytes of the announced block and up to 7 more. A header may therefore stay
		// incomplete, end exactly, or have data behind it.
		std::string body(std::min<uint32_t>(len, 300) + rng() % 8, '\0');
		for (char& c : body) c = static_cast<char>(rng());
		// One header in five gets a single flipped bit somewhere in its 12-byte signature.
		if (rng() % 5 == 0) h[static_cast<size_t>(rng() % 12)] ^= 1;
		h += body;

		const int fd = raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		for (size_t pos = 0; pos < h.size();) {
			const size_t n = std::min<size_t>(h.size() - pos, 1 + rng() % 40);
			// The server may have refused the header and closed in the middle of it, so a failed
			// send ends the round and not the test.
			if (!raw_send(fd, h.data() + pos, n)) break;
			pos += n;
			if (rng() % 4 == 0) usleep(1000);
		}
		raw_close(fd);
	}
	for (int i = 0; (i < 2000) && (server.num_connections() > 0); ++i) usleep(10000);
	EXPECT_EQ(server.num_connections(), 0u);
	accepted = server.m_events.ready;
	// Some random headers are well-formed enough to pass; most are refused.
	EXPECT_GT(accepted, 0);
	EXPECT_LT(accepted, 150);

	// Still serving.
	const int fd = raw_connect("127.0.0.1", port);
	// A LOCAL header with an empty block: 16 bytes, the shortest binary header that the cases
	// above accept.
	raw_send(fd, proxy_v2_header(0x20, 0x00, ""));
	// On a loaded machine a late header of the rounds above may still be counted first.
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready > accepted; }));
	raw_close(fd);
}

TEST_F(TCPServerTest, ClientThatClosesItselfWhenReady)
{
	TestServer server;
	// The client closes itself inside its own ready hook, so the server comes back from the hook
	// to a client that is already closing. The connection count must still return to 0.
	server.m_closeInReady = true;
	const int port = server.start_on_loopback();
	for (int i = 0; i < 3; ++i) {
		const int fd = raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(raw_wait_closed(fd));
		raw_close(fd);
	}
	for (int i = 0; (i < 100) && (server.num_connections() > 0); ++i) usleep(10000);
	EXPECT_EQ(server.num_connections(), 0u);
	EXPECT_EQ(server.m_events.ready, 3);
}

TEST_F(TCPServerTest, ProxyHeaderWaitsForSixteenBytes)
{
	TestServer server(4, "", true);
	const int port = server.start_on_loopback();
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	// These 10 bytes already differ from the signature, yet the server waits: the first bytes are
	// judged when 16 have arrived. The 6 bytes sent next complete them, and the connection is
	// refused.
	raw_send(fd, "GET / HTTP");
	EXPECT_TRUE(raw_stays_open(fd, 200));
	raw_send(fd, "/1.1\r\n");
	EXPECT_TRUE(raw_wait_closed(fd));
	EXPECT_EQ(server.m_events.ready, 0);
	raw_close(fd);
}

TEST_F(TCPServerTest, ProxyHeaderOnlyFromLocalPeers)
{
	LogCapture log;
	TestServer server(4, "", true);
	// With this off, not even a loopback peer is accepted as a balancer. The header sent below is
	// well formed, so the refusal can come only from who sends it.
	server.m_trustProxyPeers = false;
	const int port = server.start_on_loopback();
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	raw_send(fd, proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.9", 9, "127.0.0.1", 2)));
	EXPECT_TRUE(raw_wait_closed(fd));
	EXPECT_EQ(server.m_events.ready, 0);
	EXPECT_TRUE(log.wait_for(" is not a local address, PROXY protocol header from it is not accepted"));
	raw_close(fd);
}

// The server's own check, end to end: on plain loopback every peer is local, so this runs in a network namespace whose
// loopback also holds a private address (10.0.0.7) and two of the benchmarking range the node takes for public ones.
// A balancer on the local network may say who its client is; a public address may not.
constexpr char PROXY_IN_NAMESPACE[] = "QUORIX_PROXY_PEER_IN_NAMESPACE";

TEST_F(TCPServerTest, ProxyHeaderFromAPublicAddressIsRefused)
{
	// The test runs itself again. The outer run starts this program inside the namespace with the
	// variable set and judges its output; the inner run finds the variable, skips this block and
	// makes the checks below.
	if (!getenv(PROXY_IN_NAMESPACE)) {
		const TempDir dir("proxy-peer");
		const std::string out = dir.file("inside.txt");
		const pid_t pid = spawn_in_net_namespace({ "/proc/self/exe", "--gtest_filter=TCPServerTest.ProxyHeaderFromAPublicAddressIsRefused" },
			{ std::string(PROXY_IN_NAMESPACE) + "=1" }, out, { "198.18.0.1", "198.18.0.2", "10.0.0.7" });
		ASSERT_GT(pid, 0);
		int status = 0;
		const uint64_t deadline = wall_ms() + 60000;
		while ((waitpid(pid, &status, WNOHANG) != pid) && (wall_ms() < deadline)) usleep(10000);
		// The wait above polls with WNOHANG rather than blocking, so that an inner run that hangs
		// is stopped here and its output shown.
		if (wall_ms() >= deadline) {
			stop_process(pid, 5000);
			FAIL() << "the test inside the namespace did not end in time:\n" << read_file(out);
		}
		// A status of its own tells a machine where no namespace can be made from a test that
		// failed inside one: the first is a skip, the second a failure.
		if (WIFEXITED(status) && (WEXITSTATUS(status) == NET_NAMESPACE_UNAVAILABLE)) {
			GTEST_SKIP() << "no network namespace can be made here (needs unprivileged user namespaces or CAP_SYS_ADMIN)";
		}
		const std::string output = read_file(out);
		// Status 0 alone is not enough, since a run in which the filter matched no test would also
		// end with it. The PASSED line shows that one test really ran.
		EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0) && (output.find("[  PASSED  ] 1 test.") != std::string::npos))
			<< "wait status " << status << "\n" << output;
		return;
	}

	LogCapture log;
	TestServer server(4, "", true);
	// The peer check must be at its normal setting here; the outcome then depends on the peers'
	// addresses alone.
	ASSERT_TRUE(server.m_trustProxyPeers);
	const int port = free_port();
	server.start_listening("198.18.0.2:" + std::to_string(port));
	const std::string header = proxy_v2_header(0x21, 0x11, ipv4_block("192.0.2.9", 9, "198.18.0.2", static_cast<uint16_t>(port)));

	const int balancer = raw_connect("198.18.0.2", port, "10.0.0.7");
	ASSERT_GE(balancer, 0);
	raw_send(balancer, header);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	EXPECT_EQ(server.m_events.ready_addresses[0], "192.0.2.9:9");

	const int outsider = raw_connect("198.18.0.2", port, "198.18.0.1");
	ASSERT_GE(outsider, 0);
	raw_send(outsider, header);
	EXPECT_TRUE(raw_wait_closed(outsider));
	EXPECT_TRUE(log.wait_for("peer 198.18.0.1:"));
	EXPECT_TRUE(log.wait_for(" is not a local address, PROXY protocol header from it is not accepted"));
	EXPECT_EQ(server.m_events.ready, 1);
	raw_close(outsider);
	raw_close(balancer);
}

// A ban line only for an address that is banned: this machine's loopback never is.
TEST_F(TCPServerTest, BanSaysWhatItDid)
{
	LogCapture log;
	TestServer server;
	const int port = server.start_on_loopback();
	const int local = raw_connect("127.0.0.1", port);
	const int other = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));

	const std::vector<TCPServer::Client*> clients = server.connected_clients();
	std::vector<std::pair<std::string, bool>> banned;
	ASSERT_TRUE(server.run_on_loop([&]() {
		for (TCPServer::Client* c : clients) {
			// The address is copied as text and the ban made in the same callback, so the two
			// belong together even if the client leaves right afterwards.
			banned.emplace_back(static_cast<const char*>(c->m_addrString), c->ban(600));
		}
	}));
	ASSERT_EQ(banned.size(), 2u);
	for (const auto& b : banned) {
		const bool loopback = (b.first.rfind("127.0.0.1:", 0) == 0);
		EXPECT_EQ(b.second, !loopback) << b.first;
		EXPECT_EQ(log.count("peer " + b.first + " banned for 600 seconds"), loopback ? 0u : 1u) << b.first;
	}
	EXPECT_TRUE(log.wait_for("peer 127.0.0.2:"));
	EXPECT_EQ(log.count(" banned for "), 1u) << log.text();
	EXPECT_FALSE(server.is_banned(false, ip4("127.0.0.1")));
	EXPECT_TRUE(server.is_banned(false, ip4("127.0.0.2")));
	raw_close(local);
	raw_close(other);
}

TEST_F(TCPServerTest, LoopbackLearnedFromAHeaderHasNoExemption)
{
	TestServer server(4, "", true);
	const int port = server.start_on_loopback();

	const std::string header = proxy_v2_header(0x21, 0x11, ipv4_block("127.0.0.1", 5000, "127.0.0.1", 2));
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	raw_send(fd, header);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	EXPECT_EQ(server.m_events.ready_addresses[0], "127.0.0.1:5000");

	std::vector<TCPServer::Client*> clients = server.connected_clients();
	ASSERT_EQ(clients.size(), 1u);
	bool trusted = true;
	ASSERT_TRUE(server.run_on_loop([&]() {
		trusted = clients[0]->is_trusted_loopback();
		clients[0]->ban(600);
		clients[0]->close();
	}));
	EXPECT_FALSE(trusted);
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);

	// The next balancer connection naming that address is refused; direct loopback stays exempt.
	const int fd2 = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd2, 0);
	raw_send(fd2, header);
	EXPECT_TRUE(raw_wait_closed(fd2));
	EXPECT_EQ(server.m_events.ready, 1);
	EXPECT_FALSE(server.is_banned(false, ip4("127.0.0.1")));
	raw_close(fd2);
}

// HAProxy's two forms, as an operator configures them: `send-proxy` (the text header) and `send-proxy-v2`.
TEST_F(TCPServerTest, ProxyProtocolThroughHaproxy)
{
	if (access("/usr/sbin/haproxy", X_OK) != 0) {
		GTEST_SKIP() << "haproxy is not installed";
	}

	for (const char* form : { "send-proxy", "send-proxy-v2" }) {
		SCOPED_TRACE(form);
		const std::string version = (std::string(form) == "send-proxy") ? "v1" : "v2";
		LogCapture log;
		TestServer server(16, "", true);
		server.m_echoLines = true;
		const int port = server.start_on_loopback();
		const int front = free_port();

		// The name comes from a file that already exists and is opened again for writing. It is
		// unlinked after the inner block, when the balancer that reads it has ended.
		const std::string path = make_temp_file("haproxy");
		const int cfg_fd = open(path.c_str(), O_WRONLY);
		ASSERT_GE(cfg_fd, 0);
		const std::string cfg =
			"global\n"
			"    maxconn 64\n"
			"defaults\n"
			"    mode tcp\n"
			"    timeout connect 5s\n"
			"    timeout client 30s\n"
			"    timeout server 30s\n"
			"listen front\n"
			"    bind 127.0.0.1:" + std::to_string(front) + "\n"
			"    server back 127.0.0.1:" + std::to_string(port) + " " + form + "\n";
		ASSERT_EQ(write(cfg_fd, cfg.data(), cfg.size()), static_cast<ssize_t>(cfg.size()));
		close(cfg_fd);

		{
			// `-db` keeps the balancer in the foreground, so that the child process held here is
			// the one that serves and ends with this block.
			ChildProcess haproxy({ "/usr/sbin/haproxy", "-db", "-f", path.c_str() });
			ASSERT_TRUE(wait_port_open("127.0.0.1", front));

			// The port probe above was a connection through the balancer too.
			const int fd = raw_connect("127.0.0.1", front, "127.0.0.5");
			ASSERT_GE(fd, 0);
			sockaddr_in local{};
			socklen_t len = sizeof(local);
			// The kernel chose the source port, so it is read back: the address that the balancer
			// passes on must carry exactly this port.
			getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
			const std::string expected = "127.0.0.5:" + std::to_string(ntohs(local.sin_port));

			ASSERT_TRUE(raw_send(fd, "hello\n"));
			EXPECT_EQ(raw_recv(fd, 6), "hello\n");
			// Searched for in the whole list and not expected in the first place, because the port
			// probe may have left a ready client of its own.
			ASSERT_TRUE(server.m_events.wait([&] {
				return std::find(server.m_events.ready_addresses.begin(), server.m_events.ready_addresses.end(), expected) != server.m_events.ready_addresses.end();
			}));
			EXPECT_TRUE(log.wait_for("PROXY protocol " + version + ": real address is " + expected + "\n"));
			EXPECT_EQ(log.count("sent no valid PROXY protocol header"), 0u);
			raw_close(fd);
		}
		unlink(path.c_str());
	}
}

// One address's lines once per interval with the count held back; an IPv6 address counts by its /64; past the
// addresses it can remember, lines of new addresses share a once-a-second limit instead of flooding the log.
TEST_F(TCPServerTest, AddressLogLimiterPerAddressAndBounded)
{
	// The interval is given in microseconds: one minute.
	AddressLogLimiter limiter(60 * 1000000LL);
	int64_t now = 1000000000;
	uint64_t held = 99;
	EXPECT_TRUE(limiter.allow(ip6("2001:db8::1"), true, now, held));
	EXPECT_EQ(held, 0u);
	// `::ffff:2` lies in the same /64 as the first address, so its line is held back. With the
	// next call that makes the two reported when the minute is over.
	EXPECT_FALSE(limiter.allow(ip6("2001:db8::ffff:2"), true, now + 1, held));
	EXPECT_FALSE(limiter.allow(ip6("2001:db8::1"), true, now + 2, held));
	EXPECT_TRUE(limiter.allow(ip6("2001:db8:0:1::1"), true, now + 3, held));
	EXPECT_TRUE(limiter.allow(ip4("192.0.2.1"), false, now + 4, held));
	// Exactly one interval after the first line, so the minute runs from the last allowed line and
	// held-back ones do not extend it.
	EXPECT_TRUE(limiter.allow(ip6("2001:db8::1"), true, now + 60 * 1000000LL, held));
	EXPECT_EQ(held, 2u);

	uint32_t allowed = 0;
	// Every `i` gives a different address, 100 more than can be remembered. All calls carry the
	// same time, so the shared limit of one line a second can let through just one for the rest.
	for (uint32_t i = 0; i < AddressLogLimiter::MAX_ADDRESSES + 100; ++i) {
		raw_ip ip = ip4("10.0.0.0");
		ip.data[13] = static_cast<uint8_t>(i >> 8);
		ip.data[14] = static_cast<uint8_t>(i);
		ip.data[15] = 1;
		allowed += limiter.allow(ip, false, now + 61 * 1000000LL, held) ? 1 : 0;
	}
	// Only 2001:db8::/64 is still within its minute: the room the others left (swept when the map is full), then one
	// line for all the rest.
	EXPECT_EQ(allowed, AddressLogLimiter::MAX_ADDRESSES - 1 + 1);
}

// An operator who turns the option on without a balancer in front sees why the connections are closed, at the
// default log level, naming the option, once a minute per address with the count held back since.
TEST_F(TCPServerTest, ConnectionsWithoutAHeaderAreLoggedOnceAMinutePerAddress)
{
	FakeClock clock;
	LogCapture log;
	log::GLOBAL_LOG_LEVEL.store(3);
	TestServer server(8, "", true);
	const int port = server.start_on_loopback();

	// ASSERT inside a lambda leaves the lambda and not the test, which works because the lambda
	// returns nothing.
	auto refused = [&](const char* source) {
		const int fd = raw_connect("127.0.0.1", port, source);
		ASSERT_GE(fd, 0);
		// 26 bytes of a miner's login, more than the 16 after which the signature is judged, so
		// the server refuses it without waiting for the header time-out.
		raw_send(fd, "{\"id\":1,\"method\":\"login\"}\n");
		EXPECT_TRUE(raw_wait_closed(fd));
		raw_close(fd);
	};
	const std::string line = " sent no valid PROXY protocol header (invalid PROXY protocol v2 signature), disconnecting: with "
		"the PROXY protocol option every connection must come through a balancer that sends one (HAProxy send-proxy or send-proxy-v2)";

	for (int i = 0; i < 3; ++i) refused("127.0.0.2");
	refused("127.0.0.3");
	EXPECT_TRUE(log.wait_for_count(line, 2));
	EXPECT_EQ(log.count("peer 127.0.0.2:"), 1u) << log.text();
	EXPECT_EQ(log.count("peer 127.0.0.3:"), 1u) << log.text();

	clock.advance_ms(60000);
	refused("127.0.0.2");
	// The first line after the minute reports how many were held back: three refusals less the one
	// that was logged.
	EXPECT_TRUE(log.wait_for(line + " (2 more like it held back)"));
	EXPECT_EQ(server.m_events.ready, 0);
}

// ---------------------------------------------------------------------------------------------------------------------
// Shutdown, dropping connections, status

TEST_F(TCPServerTest, ShutdownIsQuickWhenEverythingCloses)
{
	LogCapture log;
	std::unique_ptr<TestServer> server(new TestServer());
	const int port = server->start_on_loopback();
	std::vector<int> fds;
	for (int i = 0; i < 3; ++i) {
		fds.push_back(raw_connect("127.0.0.1", port));
	}
	ASSERT_TRUE(server->m_events.wait([&] { return server->m_events.ready == 3; }));

	const uint64_t t0 = wall_ms();
	server->shutdown();
	// A second call must change nothing. The log below is checked for a single `stopped` line.
	server->shutdown();
	// The countdown for handles that stay open goes in seconds, so less than 900 ms means that the
	// shutdown did not have to enter it.
	EXPECT_LT(wall_ms() - t0, 900u);
	for (int fd : fds) {
		EXPECT_TRUE(raw_wait_closed(fd));
		raw_close(fd);
	}
	// Nothing listens any more.
	EXPECT_LT(raw_connect("127.0.0.1", port), 0);
	// Destroyed before the log is counted, so that a second round of shutdown lines from the
	// destructor would be noticed.
	server.reset();
	log.stop();
	EXPECT_EQ(log.count("TestServer closed 3 active client connections\n"), 1u);
	EXPECT_EQ(log.count("TCPServer stopped\n"), 1u);
	EXPECT_EQ(log.count("waiting for event loop to stop"), 0u);
	EXPECT_EQ(log.count("TestServer event loop stopped\n"), 1u);
}

TEST_F(TCPServerTest, ShutdownClosesAttemptsStillConnecting)
{
	// A listener whose accept queue is full drops further SYNs: an attempt to it stays pending.
	int lfd = -1, filler = -1;
	const int port = full_backlog_listener(lfd, filler);
	ASSERT_GT(port, 0);

	std::unique_ptr<TestServer> server(new TestServer());
	server->start_on_loopback();
	bool r = false;
	ASSERT_TRUE(server->run_on_loop([&]() { r = server->connect_to_peer(false, "127.0.0.1", port); }));
	ASSERT_TRUE(r);
	// Leaves time for an attempt that could succeed or fail quickly to do so; what is pending
	// after this will stay pending.
	usleep(200000);
	bool pending = false;
	ASSERT_TRUE(server->run_on_loop([&]() { pending = !server->m_pendingConnections.empty(); }));
	EXPECT_TRUE(pending);

	const uint64_t t0 = wall_ms();
	server->shutdown();
	EXPECT_LT(wall_ms() - t0, 900u);
	// An attempt ended by the shutdown is not reported as a failed connection.
	EXPECT_EQ(server->m_events.connect_failed, 0);
	server.reset();

	raw_close(filler);
	raw_close(lfd);
}

TEST_F(TCPServerTest, LeakedHandleForcesTheStop)
{
	LogCapture log;
	// On the heap and deleted at the very end, because libuv uses the memory of a handle until the
	// handle has been closed.
	uv_timer_t* leaked = new uv_timer_t;
	std::unique_ptr<TestServer> server(new TestServer());
	server->m_shutdownSeconds = 2;
	// A timer that nobody closes keeps the loop alive, as a forgotten handle in the server would.
	// It would first fire after 100 s, long after the test is over.
	server->m_onShutdown = [&]() {
		uv_timer_init(&server->m_loop, leaked);
		uv_timer_start(leaked, [](uv_timer_t*) {}, 100000, 100000);
	};
	server->start_on_loopback();

	const uint64_t t0 = wall_ms();
	server->shutdown();
	const uint64_t elapsed = wall_ms() - t0;
	// The limit is set to 2 s, so the shutdown must use up nearly all of it before it forces the
	// stop, but not go on much longer.
	EXPECT_GE(elapsed, 1900u);
	EXPECT_LT(elapsed, 4000u);
	log.stop();
	const std::string text = log.text();
	EXPECT_NE(text.find("waiting for event loop to stop for 1 more seconds (1 handles left)..."), std::string::npos) << text;
	EXPECT_LT(text.find("waiting for event loop to stop"), text.find("force stopping the event loop..."));
	EXPECT_NE(text.find("force stopping the event loop..."), std::string::npos);
	EXPECT_NE(text.find("uv_run returned "), std::string::npos);
	EXPECT_NE(text.find("uv_loop_close returned error EBUSY"), std::string::npos);

	// Release what the forced stop abandoned, so the loop can be closed after all.
	uv_close(reinterpret_cast<uv_handle_t*>(leaked), nullptr);
	// The loop thread has ended, so the test may run the loop itself. This pass completes the
	// timer's close; with no handle left, closing the loop then returns 0 instead of EBUSY.
	uv_run(&server->m_loop, UV_RUN_DEFAULT);
	EXPECT_EQ(uv_loop_close(&server->m_loop), 0);
	server.reset();
	delete leaked;
}

TEST_F(TCPServerTest, DestructorShutsDownAForgottenServer)
{
	// No shutdown of its own: the base destructor does it.
	struct Forgetful : public TCPServer
	{
		// Derives from the server directly, because the point is a class that does not call
		// `shutdown` on its own.
		Forgetful() : TCPServer(4, &TestClient::create_1024, "", NO_PROXY, false) {}
	};
	LogCapture log;
	std::unique_ptr<Forgetful> started(new Forgetful());
	started->start_listening("127.0.0.1:" + std::to_string(free_port()));
	const uint64_t t0 = wall_ms();
	started.reset();

	// Never started: no thread to wait for.
	std::unique_ptr<Forgetful> idle(new Forgetful());
	idle.reset();
	EXPECT_LT(wall_ms() - t0, 900u);
	log.stop();
	// One line from each of the two servers, the started and the idle one.
	EXPECT_EQ(log.count("TCP wasn't shutdown properly\n"), 2u);
	EXPECT_EQ(log.count("TCPServer stopped\n"), 2u);
}

TEST_F(TCPServerTest, NeverStartedServerShutsDownAtOnce)
{
	const uint64_t t0 = wall_ms();
	{
		TestServer server;
		std::string address;
		ASSERT_TRUE(server.listen_on_address(false, "127.0.0.1", free_port(), address));
		server.shutdown();
		// Opening a listening socket does not create the loop thread, and neither does the
		// shutdown.
		EXPECT_FALSE(server.m_loopThreadCreated.load());
	}
	EXPECT_LT(wall_ms() - t0, 500u);

	// A handle that never closes: with no loop thread there is nothing to wait for, so no countdown either.
	LogCapture log;
	uv_timer_t* leaked = new uv_timer_t;
	std::unique_ptr<TestServer> server(new TestServer());
	server->m_shutdownSeconds = 2;
	server->m_onShutdown = [&]() {
		uv_timer_init(&server->m_loop, leaked);
		uv_timer_start(leaked, [](uv_timer_t*) {}, 100000, 100000);
	};
	const uint64_t t1 = wall_ms();
	server->shutdown();
	EXPECT_LT(wall_ms() - t1, 500u);
	log.stop();
	EXPECT_EQ(log.count("waiting for event loop to stop"), 0u);
	EXPECT_EQ(log.count("TCPServer stopped\n"), 1u);
	// The timer is still open when the server tries to close the loop, so EBUSY is reported once.
	// The lines below close the timer and then the loop.
	EXPECT_EQ(log.count("uv_loop_close returned error EBUSY\n"), 1u);

	uv_close(reinterpret_cast<uv_handle_t*>(leaked), nullptr);
	uv_run(&server->m_loop, UV_RUN_DEFAULT);
	EXPECT_EQ(uv_loop_close(&server->m_loop), 0);
	server.reset();
	delete leaked;
}

TEST_F(TCPServerTest, DropConnectionsRacingShutdown)
{
	// A call held between its check and its signal: shutdown must not get past it (before, it closed the handle
	// and the loop under the call, whose signal then went to a closed descriptor).
	{
		std::unique_ptr<TestServer> server(new TestServer());
		server->start_on_loopback();

		std::mutex m;
		std::condition_variable cv;
		bool in_call = false, shutdown_returned = false, returned_during_call = false;
		server->m_dropConnectionsHook = [&]() {
			std::unique_lock<std::mutex> l(m);
			in_call = true;
			cv.notify_all();
			// Holds the call for up to 300 ms and notes whether the shutdown returned in that
			// time. While waiting it releases `m`, so the main thread can take the lock to set the
			// flag.
			returned_during_call = cv.wait_for(l, std::chrono::milliseconds(300), [&] { return shutdown_returned; });
		};
		std::thread caller([&]() { server->drop_connections_async(); });
		{
			std::unique_lock<std::mutex> l(m);
			ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return in_call; }));
		}
		// Expected to block until the held call has finished, which is after its 300 ms. The flag
		// is set only afterwards, so a shutdown that did not wait would be caught by the hook.
		server->shutdown();
		{
			std::lock_guard<std::mutex> l(m);
			shutdown_returned = true;
			cv.notify_all();
		}
		caller.join();
		EXPECT_FALSE(returned_during_call);
		// The hook refers to local variables of this block, so it is taken out as soon as the
		// caller has been joined.
		server->m_dropConnectionsHook = nullptr;
		server.reset();
	}

	// Calls in a tight loop from another thread, with clients to drop, before, during and after the shutdown.
	for (int round = 0; round < 20; ++round) {
		std::unique_ptr<TestServer> server(new TestServer());
		const int port = server->start_on_loopback();
		const int fd = raw_connect("127.0.0.1", port);
		ASSERT_GE(fd, 0);

		std::atomic<bool> stop{ false };
		std::atomic<uint32_t> calls{ 0 };
		std::thread caller([&]() {
			while (!stop) {
				server->drop_connections_async();
				++calls;
			}
		});
		// A hundred calls first, so that the shutdown meets a caller in full swing. The hundred
		// awaited after it show that late calls return instead of blocking.
		while (calls < 100) {
			std::this_thread::yield();
		}
		server->shutdown();
		const uint32_t at_shutdown = calls;
		while (calls < at_shutdown + 100) {
			std::this_thread::yield();
		}
		stop = true;
		// The caller must be gone before the server is destroyed: a call is allowed after
		// `shutdown`, but not on an object that no longer exists.
		caller.join();
		server.reset();
		raw_close(fd);
	}
}

TEST_F(TCPServerTest, DropConnectionsKeepsListening)
{
	TestServer server;
	const int port = server.start_on_loopback();
	std::vector<int> fds;
	for (int i = 0; i < 3; ++i) {
		fds.push_back(raw_connect("127.0.0.1", port));
	}
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 3; }));

	// Started once the three clients are connected, so the capture covers what dropping them logs
	// and the status printed later.
	LogCapture log;
	server.drop_connections_async();
	EXPECT_TRUE(log.wait_for("closed 3 active client connections"));
	for (int fd : fds) {
		EXPECT_TRUE(raw_wait_closed(fd));
		raw_close(fd);
	}
	for (int i = 0; (i < 100) && (server.num_connections() > 0); ++i) usleep(10000);
	EXPECT_EQ(server.num_connections(), 0u);

	const int again = raw_connect("127.0.0.1", port);
	ASSERT_GE(again, 0);
	// The counter goes on from 3: the new client became ready on a listening socket that the drop
	// left open.
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 4; }));
	EXPECT_EQ(server.num_connections(), 1u);
	server.print_status();
	EXPECT_TRUE(log.wait_for("status\nConnections = 1 (1 incoming)\n"));
	raw_close(again);
}

TEST_F(TCPServerTest, ReadErrorsAndEndOfStreamReachTheHooks)
{
	// A 64-byte buffer that the client never empties fills up: the read fails and the client is dropped.
	struct Hoarder : public TestClient
	{
		Hoarder() : TestClient(64) {}
		// Adds the new bytes to what the buffer already holds and consumes none, so the free space
		// shrinks with every read until there is none left for the next one.
		bool on_read(const uint8_t*, uint32_t size) override { m_bytesRead += size; return true; }
		static TCPServer::Client* create() { return new Hoarder(); }
	};
	TestServer server(4, "", false, 16384, &Hoarder::create);
	const int port = server.start_on_loopback();

	const int a = raw_connect("127.0.0.1", port);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 1; }));
	// 200 bytes are more than three times the buffer, so it is sure to fill up whatever the size
	// of the single reads.
	raw_send(a, std::string(200, 'q'));
	EXPECT_TRUE(raw_wait_closed(a));
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.read_failed == 1; }));
	raw_close(a);

	const int b = raw_connect("127.0.0.1", port);
	ASSERT_TRUE(server.m_events.wait([&] { return server.m_events.ready == 2; }));
	// Shuts down the sending side alone. The server reads the end of the stream while the peer
	// could still receive, and it is the server that then has to close the connection.
	shutdown(b, SHUT_WR);
	EXPECT_TRUE(server.m_events.wait([&] { return server.m_events.disconnected == 1; }));
	EXPECT_TRUE(raw_wait_closed(b));
	raw_close(b);
}

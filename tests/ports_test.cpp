// Ports for the servers that tests start: taken where no outgoing connection or port-0 bind can take them, and
// claimed against the other test processes that run at the same time.
#include "support/ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace quorix {
namespace test {
namespace {

TEST(FreePort, OutsideTheEphemeralRangeClaimedAndBindable)
{
	int eph_lo = 0, eph_hi = 0;
	std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> eph_lo >> eph_hi;
	ASSERT_GT(eph_lo, 0);

	// An open-file-description lock conflicts with this process's own record locks, so it can see them.
	const int probe = open(port_lock_file(), O_RDWR | O_CLOEXEC);
	std::set<int> ports;
	for (int i = 0; i < 20; ++i) {
		const int port = free_port();
		SCOPED_TRACE(port);
		EXPECT_TRUE(ports.insert(port).second);
		EXPECT_TRUE((port < eph_lo) || (port > eph_hi));

		struct flock l {};
		l.l_type = F_WRLCK;
		l.l_whence = SEEK_SET;
		l.l_start = port;
		l.l_len = 1;
		ASSERT_GE(probe, 0);
		ASSERT_EQ(fcntl(probe, F_OFD_GETLK, &l), 0);
		EXPECT_EQ(l.l_type, F_WRLCK);

		const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(static_cast<uint16_t>(port));
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
		close(fd);
	}
	close(probe);
}

} // namespace
} // namespace test
} // namespace quorix

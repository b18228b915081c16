#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace quorix {
namespace test {

namespace {

// One byte of this file, at the port's offset, is locked by the process that has the port. Record locks belong to
// the process: the kernel drops them when it ends, and a forked child does not inherit them.
constexpr const char* LOCK_FILE = "/tmp/quorix-test-ports.lock";

// Whether the port is wholly unused now: bound without SO_REUSEADDR, so that a port an earlier test left with
// connections in TIME_WAIT is passed over and every server can bind the port, whatever options it sets. With port 0
// the port the kernel chose; 0 when binding failed.
int try_bind(int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return 0;
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	socklen_t len = sizeof(a);
	int result = 0;
	if ((bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) &&
		(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)) {
		result = ntohs(a.sin_port);
	}
	close(fd);
	return result;
}

// The ports to choose from: the widest stretch outside the ephemeral range, above the well-known ports.
bool reserved_range(int& lo, int& hi)
{
	int eph_lo = 32768, eph_hi = 60999;
	std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
	f >> eph_lo >> eph_hi;
	const int below = eph_lo - 10000;
	const int above = 65535 - eph_hi;
	if ((below >= above) && (below >= 1000)) {
		lo = 10000;
		hi = eph_lo - 1;
		return true;
	}
	if (above >= 1000) {
		lo = eph_hi + 1;
		hi = 65535;
		return true;
	}
	return false;
}

} // namespace

const char* port_lock_file()
{
	return LOCK_FILE;
}

int free_port()
{
	static std::mutex lock;
	std::lock_guard<std::mutex> guard(lock);

	static std::mt19937 rng(std::random_device{}());
	// Locks of one process never conflict with each other, so this process's own ports are remembered here.
	static std::set<int> mine;
	// Never closed: closing any descriptor of the file would drop all of this process's locks.
	static const int lock_fd = open(LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666);

	int lo, hi;
	if ((lock_fd >= 0) && reserved_range(lo, hi)) {
		std::uniform_int_distribution<int> pick(lo, hi);
		for (int attempt = 0; attempt < 1000; ++attempt) {
			const int port = pick(rng);
			if (mine.count(port)) {
				continue;
			}
			struct flock l {};
			l.l_type = F_WRLCK;
			l.l_whence = SEEK_SET;
			l.l_start = port;
			l.l_len = 1;
			if (fcntl(lock_fd, F_SETLK, &l) != 0) {
				continue;
			}
			if (try_bind(port) == port) {
				mine.insert(port);
				return port;
			}
			l.l_type = F_UNLCK;
			fcntl(lock_fd, F_SETLK, &l);
		}
	}
	return try_bind(0);
}

} // namespace test
} // namespace quorix

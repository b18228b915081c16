// The source address of a tool's outgoing connections, in a network namespace where every address is on the
// loopback interface (net_namespace.h): there the kernel's choice of source for a connection to X is X itself, so
// each node would see its peers come from its own address. This header replaces connect() for the whole process:
// an IPv4 socket not bound yet, going anywhere but 127/8 (the daemon), is first bound to the source of its thread
// or else of the process; an IPv6 socket likewise to its thread's IPv6 source, where one is set. libuv's connects
// (the nodes') come here too.
//
// Include it in one source file of a program only (it defines connect), and only in the manual run tools: a test
// binary must keep the kernel's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace quorix {
namespace test {

// Network order; 0: the kernel's choice.
inline thread_local in_addr_t t_source = 0;
inline std::atomic<in_addr_t> g_source{ 0 };
// Set by t_source6_set.
inline thread_local bool t_source6_set = false;
inline thread_local in6_addr t_source6{};

} // namespace test
} // namespace quorix

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len)
{
	using namespace quorix::test;
	const in_addr_t source = t_source ? t_source : g_source.load();
	if (source && addr && (addr->sa_family == AF_INET) && (len >= sizeof(sockaddr_in)) &&
		((ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) != 127)) {
		sockaddr_in bound{};
		socklen_t n = sizeof(bound);
		if ((getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) == 0) && (bound.sin_family == AF_INET) && (bound.sin_port == 0) &&
			(bound.sin_addr.s_addr == htonl(INADDR_ANY))) {
			sockaddr_in from{};
			from.sin_family = AF_INET;
			from.sin_addr.s_addr = source;
			// On failure the kernel picks the source, as without this.
			(void)bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
		}
	}
	else if (t_source6_set && addr && (addr->sa_family == AF_INET6) && (len >= sizeof(sockaddr_in6))) {
		sockaddr_in6 bound{};
		socklen_t n = sizeof(bound);
		if ((getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n) == 0) && (bound.sin6_family == AF_INET6) && (bound.sin6_port == 0) &&
			IN6_IS_ADDR_UNSPECIFIED(&bound.sin6_addr)) {
			sockaddr_in6 from{};
			from.sin6_family = AF_INET6;
			from.sin6_addr = t_source6;
			(void)bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
		}
	}
	return static_cast<int>(syscall(SYS_connect, fd, addr, len));
}

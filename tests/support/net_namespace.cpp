#include "support/net_namespace.h"
#include "support/monerod_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorix {
namespace test {

namespace {

constexpr size_t MAX_ADDRESSES = 16;

// Everything the child needs, made before fork: after it only system calls happen.
struct NamespaceSetup
{
	char uid_map[32];
	char gid_map[32];
	in_addr addresses[MAX_ADDRESSES];
	char aliases[MAX_ADDRESSES][IFNAMSIZ];
	size_t count;
};

bool write_text(const char* path, const char* text)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		return false;
	}
	const size_t n = strlen(text);
	const bool ok = (write(fd, text, n) == static_cast<ssize_t>(n));
	close(fd);
	return ok;
}

int enter_namespace(const void* arg)
{
	const NamespaceSetup* setup = static_cast<const NamespaceSetup*>(arg);

	// Root makes the network namespace directly; anybody else first becomes root of a user namespace of its own.
	if (unshare(CLONE_NEWNET) != 0) {
		if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
			return NET_NAMESPACE_UNAVAILABLE;
		}
		// setgroups must be denied before an unprivileged process may write its gid map.
		write_text("/proc/self/setgroups", "deny");
		if (!write_text("/proc/self/uid_map", setup->uid_map) || !write_text("/proc/self/gid_map", setup->gid_map)) {
			return NET_NAMESPACE_UNAVAILABLE;
		}
	}

	// From here on the namespace exists: a failure is the test's own fault, not the machine's.
	const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0) {
		return NET_NAMESPACE_SETUP_FAILED;
	}

	// The addresses as aliases lo:1, lo:2, ... with a /32 mask each.
	for (size_t i = 0; i < setup->count; ++i) {
		ifreq r;
		memset(&r, 0, sizeof(r));
		memcpy(r.ifr_name, setup->aliases[i], IFNAMSIZ);
		sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
		a->sin_family = AF_INET;
		a->sin_addr = setup->addresses[i];
		if (ioctl(s, SIOCSIFADDR, &r) != 0) {
			close(s);
			return NET_NAMESPACE_SETUP_FAILED;
		}
		a->sin_addr.s_addr = 0xFFFFFFFFU;
		if (ioctl(s, SIOCSIFNETMASK, &r) != 0) {
			close(s);
			return NET_NAMESPACE_SETUP_FAILED;
		}
	}

	// A new namespace's loopback interface starts down.
	ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "lo");
	const bool up = (ioctl(s, SIOCGIFFLAGS, &r) == 0) && ((r.ifr_flags |= IFF_UP), ioctl(s, SIOCSIFFLAGS, &r) == 0);
	close(s);
	return up ? 0 : NET_NAMESPACE_SETUP_FAILED;
}

} // namespace

pid_t spawn_in_net_namespace(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& out_path,
	const std::vector<std::string>& addresses)
{
	// The child's copy of the parent's memory holds it.
	NamespaceSetup s;
	memset(&s, 0, sizeof(s));
	snprintf(s.uid_map, sizeof(s.uid_map), "0 %u 1", static_cast<unsigned>(getuid()));
	snprintf(s.gid_map, sizeof(s.gid_map), "0 %u 1", static_cast<unsigned>(getgid()));
	if (addresses.size() > MAX_ADDRESSES) {
		errno = EINVAL;
		return -1;
	}
	for (const std::string& a : addresses) {
		if (inet_pton(AF_INET, a.c_str(), &s.addresses[s.count]) != 1) {
			errno = EINVAL;
			return -1;
		}
		snprintf(s.aliases[s.count], IFNAMSIZ, "lo:%zu", s.count + 1);
		++s.count;
	}
	return spawn_process(std::move(args), extra_env, out_path, enter_namespace, &s);
}

} // namespace test
} // namespace quorix

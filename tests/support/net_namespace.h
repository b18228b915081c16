// A child process in a network namespace of its own: only a loopback interface, brought up, that also carries a
// few IPv4 addresses of the benchmarking range 198.18.0.0/15 (RFC 2544). The node takes these for public
// addresses, as it must: on plain loopback every address is local and never enters a peer list, so what a node
// learns of its peers, saves and dials again can only be seen here. Nothing in the namespace reaches any other
// network, and it goes away with its last process.
//
// A process of any user gets one through a user namespace (mapped to its own uid and gid); root needs none.
// Where neither is allowed (a container that forbids unshare), the child exits with NET_NAMESPACE_UNAVAILABLE.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorix {
namespace test {

// Exit statuses of the child when it could not be made a namespace, or could not set up its interface.
constexpr int NET_NAMESPACE_UNAVAILABLE = 77;
constexpr int NET_NAMESPACE_SETUP_FAILED = 78;

// spawn_process (monerod_process.h) inside a new network namespace whose loopback interface also holds
// `addresses` (IPv4 texts, each as a /32). Its PID, or -1.
pid_t spawn_in_net_namespace(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& out_path,
	const std::vector<std::string>& addresses);

} // namespace test
} // namespace quorix

// Daemon hosts: failover to the next host and the download of missing main-chain heights.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

void quorix::reconnect_to_host()
{
}

void quorix::get_missing_heights()
{
}

void quorix::set_host_ping(const std::string& display_name, double ping_ms)
{
	(void)display_name;
	(void)ping_ms;
}

} // namespace quorix

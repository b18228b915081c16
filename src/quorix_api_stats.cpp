// The data API's contents: network, pool and compatibility statistics.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

void quorix::api_update_network_stats()
{
}

void quorix::api_update_stats_mod()
{
}

} // namespace quorix

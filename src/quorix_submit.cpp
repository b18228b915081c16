// Submission of the Monero blocks found by miners and peers to the daemon.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

void quorix::submit_block()
{
}

} // namespace quorix

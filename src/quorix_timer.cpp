// What the P2P server's timer asks of the node: a daemon reconnect from its thread, the feed's last activity and
// the block template's age.
#include "quorix.h"
#include "quorix_internal.h"
#include "zmq_reader.h"
#include "block_template.h"

namespace quorix {

void quorix::reconnect_to_host_async()
{
	// Wakes the main loop when called from another thread.
	reconnect_to_host();
}

uint64_t quorix::zmq_last_active() const
{
	return last_daemon_activity();
}

bool quorix::block_template_updated_at(uint64_t& seconds) const
{
	seconds = m_blockTemplate ? m_blockTemplate->last_updated() : 0;
	return seconds != 0;
}

bool quorix::zmq_reader_running() const
{
	// A reader being built after a host switch counts as running: the daemon check would only switch again.
	if (zmq_reader_restarts_running() > 0) {
		return true;
	}
	bool running = false;
	with_zmq_reader([&running](ZMQReader* z) { running = z && z->is_running(); });
	return running;
}

} // namespace quorix

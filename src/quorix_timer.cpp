// What the P2P server's timer asks of the node: a daemon reconnect from its thread, the block template's age.
#include "quorix.h"
#include "quorix_internal.h"
#include "block_template.h"

namespace quorix {

void quorix::reconnect_to_host_async()
{
	// Once the node stops its handles go; the stop path needs no other daemon.
	if (m_stopped.load() || !m_handles) {
		return;
	}
	uv_async_send(&m_handles->reconnect);
}

bool quorix::block_template_updated_at(uint64_t& seconds) const
{
	seconds = m_blockTemplate ? m_blockTemplate->last_updated() : 0;
	return seconds != 0;
}

} // namespace quorix

// Placeholders of the outgoing connections and peer upkeep, replaced by their real file when it lands.
#include "p2p_server.h"

namespace quorix {

void P2PServer::update_peer_connections()
{
}

void P2PServer::connect_to_peers(const std::string& peer_list)
{
	(void)peer_list;
}

} // namespace quorix

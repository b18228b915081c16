#include "params.h"

namespace quorix {

std::string Params::Host::display_name() const
{
	return m_address + ":RPC " + std::to_string(m_rpcPort) + ":ZMQ " + std::to_string(m_zmqPort);
}

} // namespace quorix

// Settings of an in-process node that talks straight to a regtest daemon: the test wallet 0, a private side chain
// from `chain_config`, no RandomX (PoW through the daemon), no block cache, no DNS, files in `data_dir`.
#pragma once

#include "params.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <string>

namespace quorix {
namespace test {

inline Params regtest_node_params(const MonerodProcess& daemon, const std::string& data_dir, const std::string& chain_config)
{
	Params params;
	params.m_wallet = make_test_wallet(0).wallet;
	params.m_disableRandomX = true;
	params.m_blockCache = false;
	params.m_dns = false;
	params.m_sidechainConfig = chain_config;
	params.set_data_dir(data_dir);
	Params::Host host;
	host.m_address = "127.0.0.1";
	host.m_rpcPort = static_cast<uint32_t>(daemon.rpc_port());
	host.m_zmqPort = static_cast<uint32_t>(daemon.zmq_pub_port());
	params.m_hosts = { host };
	return params;
}

} // namespace test
} // namespace quorix

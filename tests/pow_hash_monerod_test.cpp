// Both hashers against a real Monero daemon (regtest, loopback, started and stopped here): the daemon's calc_pow
// for a block template's hashing blob equals the local RandomX hash, and both equal the PoW hash the daemon
// reports for that block once it is submitted.
#include "pow_hash.h"
#include "pow_hash_rpc.h"

#include "support/hex.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace quorix {
namespace {

using test::from_hex_vec;
using test::H;
using test::MonerodProcess;

bool rpc(const MonerodProcess& d, const char* method, const std::string& params, rapidjson::Document& doc)
{
	const std::string body = d.json_rpc(method, params);
	doc.Parse(body.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result")) {
		ADD_FAILURE() << method << " failed: " << body << "\n" << d.output_tail();
		return false;
	}
	return true;
}

class DaemonHost : public test::TestHost
{
public:
	explicit DaemonHost(const MonerodProcess& d)
	{
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(d.rpc_port());
		h.m_rpcLogin = d.rpc_login();
		m_params.m_hosts.push_back(h);
		m_params.m_lightMode = true;
	}
};

TEST(PowHashMonerod, DaemonLocalAndHeaderAgree)
{
	// With a login, so that the request goes through digest authentication as a protected daemon needs.
	test::MonerodOptions options;
	options.rpc_login = "quorix:test";
	MonerodProcess daemon(options);
	ASSERT_TRUE(daemon.start()) << daemon.last_error();
	ASSERT_TRUE(daemon.generate_blocks(3));

	DaemonHost host(daemon);
	RandomX_Hasher_RPC remote(&host);
	RandomX_Hasher local(&host);

	for (int round = 0; round < 2; ++round) {
		rapidjson::Document t;
		ASSERT_TRUE(rpc(daemon, "get_block_template",
			std::string(R"({"wallet_address":")") + MonerodProcess::wallet_address() + R"(","reserve_size":60})", t));
		const auto& r = t["result"];
		const uint64_t height = r["height"].GetUint64();
		const hash seed = H(r["seed_hash"].GetString());
		const std::vector<uint8_t> blob = from_hex_vec(r["blockhashing_blob"].GetString());

		hash from_daemon, from_local;
		ASSERT_TRUE(remote.calculate(blob.data(), blob.size(), height, seed, from_daemon, false, 0)) << height;
		local.set_seed(seed);
		ASSERT_TRUE(local.calculate(blob.data(), blob.size(), height, seed, from_local, false, 1)) << height;
		EXPECT_EQ(from_daemon, from_local) << height;

		// At difficulty 1 the template as it stands (nonce 0) is a valid block.
		rapidjson::Document submitted, header;
		ASSERT_TRUE(rpc(daemon, "submit_block", std::string("[\"") + r["blocktemplate_blob"].GetString() + "\"]", submitted));
		ASSERT_TRUE(rpc(daemon, "get_block_header_by_height",
			R"({"height":)" + std::to_string(height) + R"(,"fill_pow_hash":true})", header));
		EXPECT_EQ(to_hex(from_daemon), header["result"]["block_header"]["pow_hash"].GetString()) << height;
	}

	daemon.stop();
}

} // namespace
} // namespace quorix

// Blocks built from our templates, submitted to a real regtest monerod (fixed difficulty 1): the daemon must take
// them byte for byte, and its block id and proof of work must be those of our hashing blob.
#include "block_template.h"
#include "daemon_records.h"
#include "keccak.h"
#include "key_cache.h"
#include "mempool.h"
#include "merkle.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "support/hex.h"
#include "support/light_hasher.h"
#include "support/monerod_fixture.h"
#include "support/monerod_process.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace quorix {
namespace {

size_t append_body(char* p, size_t size, size_t n, void* out)
{
	static_cast<std::string*>(out)->append(p, size * n);
	return size * n;
}

// A JSON-RPC call to a loopback port; the body, or empty on failure.
std::string json_rpc_to(int port, const std::string& method, const std::string& params, long timeout_ms)
{
	CURL* c = curl_easy_init();
	if (!c) {
		return {};
	}
	const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/json_rpc";
	const std::string req = R"({"jsonrpc":"2.0","id":"0","method":")" + method + R"(","params":)" + params + "}";
	std::string body;
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.c_str());
	curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
	curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
	long status = 0;
	if (curl_easy_perform(c) == CURLE_OK) {
		curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	}
	curl_easy_cleanup(c);
	return (status == 200) ? body : std::string();
}

// Debian's monero-wallet-rpc against the test daemon, with a wallet directory of its own; stopped by PID.
class WalletRpc
{
public:
	~WalletRpc() { stop(); }

	bool start(int daemon_port, std::string& error)
	{
		const char* tmp = getenv("TMPDIR");
		std::string dir = std::string((tmp && *tmp) ? tmp : "/tmp") + "/quorix-wallet-XXXXXX";
		if (!mkdtemp(&dir[0])) {
			error = "mkdtemp failed";
			return false;
		}
		m_dir = dir;
		m_port = test::MonerodProcess::free_port();

		std::vector<std::string> args = { "/usr/bin/monero-wallet-rpc", "--daemon-address", "127.0.0.1:" + std::to_string(daemon_port),
			"--trusted-daemon", "--wallet-dir", m_dir, "--rpc-bind-ip", "127.0.0.1", "--rpc-bind-port", std::to_string(m_port),
			"--disable-rpc-login", "--non-interactive", "--log-file", m_dir + "/wallet.log" };
		const pid_t pid = test::spawn_process(std::move(args), {}, m_dir + "/stdout.txt");
		if (pid < 0) {
			error = "fork failed";
			return false;
		}
		m_pid = pid;

		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (std::chrono::steady_clock::now() < deadline) {
			int status;
			if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
				m_pid = -1;
				error = "monero-wallet-rpc exited early";
				return false;
			}
			if (!call("get_version", "{}", 2000).empty()) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		error = "monero-wallet-rpc did not answer in time";
		return false;
	}

	void stop()
	{
		if (m_pid > 0) {
			test::stop_process(m_pid, 10000);
			m_pid = -1;
		}
		if (!m_dir.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(m_dir, ec);
			m_dir.clear();
		}
	}

	std::string call(const std::string& method, const std::string& params, long timeout_ms = 120000) const
	{
		return json_rpc_to(m_port, method, params, timeout_ms);
	}

private:
	pid_t m_pid = -1;
	int m_port = 0;
	std::string m_dir;
};

class BlockTemplateMonerod : public test::MonerodFixture
{
protected:
	bool result_of(const std::string& method, const std::string& params, rapidjson::Document& doc)
	{
		const std::string reply = m_daemon.json_rpc(method, params);
		doc.Parse(reply.c_str());
		if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result") || !doc["result"].IsObject()) {
			ADD_FAILURE() << method << ": " << reply;
			return false;
		}
		return true;
	}

	uint64_t height()
	{
		rapidjson::Document doc;
		return result_of("get_block_count", "{}", doc) ? doc["result"]["count"].GetUint64() : 0;
	}

	// Builds a template from the daemon's miner data, fills in one job and submits the block; checks that the
	// daemon's new tip is our block with our hashing blob.
	void mine_one(BlockTemplate& tpl, Mempool& mempool, const Params& params, uint32_t nonce, uint32_t extra_nonce,
		size_t expected_txs, const std::vector<AuxChainData>& aux = {}, uint32_t aux_nonce = 0)
	{
		const std::string reply = m_daemon.json_rpc("get_miner_data");
		MinerData data;
		ASSERT_EQ(read_miner_data_reply(reply.data(), reply.size(), data), MinerDataReply::Ok) << reply;
		data.aux_chains = aux;
		data.aux_nonce = aux_nonce;
		mempool.swap_backlog(data.tx_backlog);
		tpl.update(data, mempool, params);

		uint32_t id;
		{
			ReadLock lock(tpl.lock());
			id = tpl.template_id();
			ASSERT_EQ(tpl.height(), data.height);
			ASSERT_EQ(tpl.tx_count(), expected_txs) << reply;
		}

		size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
		hash root;
		std::vector<uint8_t> blob = tpl.get_block_template_blob(id, extra_nonce, nonce_offset, extra_nonce_offset, root_offset, root);
		ASSERT_FALSE(blob.empty());
		for (int i = 0; i < 4; ++i) {
			blob[nonce_offset + i] = static_cast<uint8_t>(nonce >> (i * 8));
			blob[extra_nonce_offset + i] = static_cast<uint8_t>(extra_nonce >> (i * 8));
		}
		memcpy(blob.data() + root_offset, root.h, HASH_SIZE);

		uint8_t buf[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		uint64_t h = 0, hashing_nonce_offset = 0;
		difficulty_type diff, aux_diff, side_diff;
		hash seed;
		const uint32_t size = tpl.get_hashing_blob(id, extra_nonce, buf, h, diff, aux_diff, side_diff, seed, hashing_nonce_offset);
		ASSERT_GE(size, 76u);
		ASSERT_EQ(hashing_nonce_offset, nonce_offset);
		for (int i = 0; i < 4; ++i) {
			buf[nonce_offset + i] = static_cast<uint8_t>(nonce >> (i * 8));
		}
		const std::vector<uint8_t> hashing_blob(buf, buf + size);

		const uint64_t before = height();
		rapidjson::Document doc;
		ASSERT_TRUE(result_of("submit_block", "[\"" + to_hex(blob.data(), blob.size()) + "\"]", doc));
		EXPECT_STREQ(doc["result"]["status"].GetString(), "OK");
		ASSERT_EQ(height(), before + 1) << m_daemon.output_tail();

		// Block id: Keccak of varint(size) then the hashing blob.
		std::vector<uint8_t> id_input;
		write_varint(hashing_blob.size(), id_input);
		id_input.insert(id_input.end(), hashing_blob.begin(), hashing_blob.end());
		const hash block_id = keccak_256(id_input.data(), id_input.size());

		ASSERT_TRUE(result_of("get_block_header_by_height", "{\"height\":" + std::to_string(data.height) + ",\"fill_pow_hash\":true}", doc));
		const rapidjson::Value& header = doc["result"]["block_header"];
		EXPECT_EQ(header["hash"].GetString(), to_hex(block_id));
		EXPECT_EQ(header["nonce"].GetUint64(), nonce);
		EXPECT_EQ(header["num_txes"].GetUint64(), expected_txs);

		hash pow;
		ASSERT_TRUE(m_hasher.calculate(hashing_blob.data(), hashing_blob.size(), data.height, seed, pow, true, 0));
		EXPECT_EQ(header["pow_hash"].GetString(), to_hex(pow));
	}

	test::LightHasher m_hasher;
};

TEST_F(BlockTemplateMonerod, TenBlocksInARowAreAccepted)
{
	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	for (uint32_t i = 0; i < 10; ++i) {
		SCOPED_TRACE(i);
		mine_one(tpl, mempool, sc.host.m_params, 0x10000000u * i + 7, 0xFFFFFFF0u + i, 0);
		if (HasFatalFailure()) {
			return;
		}
	}
}

// Blocks with real mempool transactions: a wallet on the regtest chain pays itself three times, and the template
// takes all three.
TEST_F(BlockTemplateMonerod, BlocksWithMempoolTransactionsAreAccepted)
{
	WalletRpc wallet;
	std::string error;
	ASSERT_TRUE(wallet.start(m_daemon.rpc_port(), error)) << error;
	ASSERT_FALSE(wallet.call("create_wallet", R"({"filename":"w","language":"English"})").empty());

	rapidjson::Document doc;
	const std::string address_reply = wallet.call("get_address", "{}");
	doc.Parse(address_reply.c_str());
	ASSERT_TRUE(doc.IsObject() && doc.HasMember("result")) << address_reply;
	const std::string address = doc["result"]["address"].GetString();

	// Coinbase outputs unlock after 60 blocks; 80 leave 20 spendable ones and enough decoys for ring size 16.
	// In steps of ten: a loaded machine makes a few blocks a second, and each call has its own time bound.
	for (int i = 0; i < 8; ++i) {
		const std::string r = m_daemon.json_rpc("generateblocks", R"({"amount_of_blocks":10,"wallet_address":")" + address + R"("})", 120000);
		ASSERT_NE(r.find("\"OK\""), std::string::npos) << r;
	}
	ASSERT_FALSE(wallet.call("refresh", "{}").empty());

	auto pay = [&]() -> std::string {
		const std::string r = wallet.call("transfer", R"({"destinations":[{"amount":1000000000000,"address":")" + address +
			R"("}],"ring_size":16})");
		rapidjson::Document d;
		d.Parse(r.c_str());
		return (d.IsObject() && d.HasMember("result") && d["result"].IsObject() && d["result"].HasMember("tx_hash")) ? std::string() : r;
	};
	for (int i = 0; i < 3; ++i) {
		ASSERT_EQ(pay(), "") << i;
	}

	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	mine_one(tpl, mempool, sc.host.m_params, 99, 0x5A5A5A5A, 3);
}

// With aux chains the root written into the block is the merge-mining tree's, and a tag of several bytes moves it.
TEST_F(BlockTemplateMonerod, BlockWithMergeMiningTreeIsAccepted)
{
	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;

	std::vector<AuxChainData> aux;
	for (uint64_t i = 0; i < 3; ++i) {
		aux.push_back(AuxChainData{ keccak_256(&i, sizeof(i)), keccak_256(&aux, i + 1), difficulty_type(100 + i, 0) });
	}
	// An aux nonce at 1000 or more gives a three-byte tag; the first one there under which no two leaves share a slot.
	uint32_t aux_nonce = 1000;
	for (;; ++aux_nonce) {
		std::vector<uint32_t> slots{ get_aux_slot(sc.chain->consensus_hash(), aux_nonce, 4) };
		for (const AuxChainData& c : aux) {
			slots.push_back(get_aux_slot(c.chain_id, aux_nonce, 4));
		}
		std::sort(slots.begin(), slots.end());
		if (std::unique(slots.begin(), slots.end()) == slots.end()) {
			break;
		}
	}

	mine_one(tpl, mempool, sc.host.m_params, 1, 2, 0, aux, aux_nonce);

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.pool_block().m_mergeMiningDataSize, 3u);
	EXPECT_EQ(tpl.aux_difficulty(), difficulty_type(100, 0));
	EXPECT_NE(tpl.merge_mining_root(tpl.calc_sidechain_hash(2)), tpl.calc_sidechain_hash(2));
}

} // namespace
} // namespace quorix

// The test harness's get_info forwarder in front of a real regtest monerod.
#include "support/getinfo_shim.h"
#include "support/monerod_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace quorix {
namespace {

// Runs one blocking libcurl request against loopback and returns the HTTP status, so the tests can
// compare a daemon's direct answers with those that come through the forwarder. A transfer that
// fails, or outlasts the 30 seconds, gives 0, which the callers' checks for 200 catch. Reply bytes
// are appended to the caller's string without clearing it first, so each call needs an empty one.
long http(int port, const std::string& path, const std::string& post_body, std::string& out)
{
	CURL* c = curl_easy_init();
	const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	// With no body libcurl keeps its default GET; setting the post fields turns the request into a
	// POST. libcurl does not copy them, so the string must outlive the transfer.
	if (!post_body.empty()) {
		curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body.c_str());
	}
	curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
	// The unary plus turns the lambda into a plain function pointer, which the variadic setopt
	// needs. A large reply arrives in several calls, and returning fewer bytes than given would
	// abort the transfer.
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
		static_cast<std::string*>(u)->append(p, s * n);
		return s * n;
	});
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
	long code = 0;
	if (curl_easy_perform(c) == CURLE_OK) {
		curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
	}
	curl_easy_cleanup(c);
	return code;
}

TEST(GetInfoShim, RewritesGetInfoOnly)
{
	EXPECT_EQ(test::GetInfoShim::set_mainnet(R"({"mainnet": false, "nettype": "fakechain"})"), R"({"mainnet": true, "nettype": "fakechain"})");
	EXPECT_EQ(test::GetInfoShim::set_mainnet(R"({"mainnet":false})"), R"({"mainnet":true})");

	test::MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	test::GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());

	const std::string get_info = R"({"jsonrpc":"2.0","id":"0","method":"get_info"})";
	std::string direct, via;
	ASSERT_EQ(http(d.rpc_port(), "/json_rpc", get_info, direct), 200);
	EXPECT_NE(direct.find("\"mainnet\": false"), std::string::npos) << direct;
	ASSERT_EQ(http(shim.port(), "/json_rpc", get_info, via), 200);
	EXPECT_NE(via.find("\"mainnet\": true"), std::string::npos) << via;
	EXPECT_NE(via.find("\"nettype\": \"fakechain\""), std::string::npos) << via;

	std::string plain;
	ASSERT_EQ(http(shim.port(), "/get_info", "", plain), 200);
	EXPECT_NE(plain.find("\"mainnet\": true"), std::string::npos) << plain;
	// One POST to /json_rpc plus one GET of /get_info make two; the direct request bypassed the
	// forwarder.
	EXPECT_EQ(shim.rewritten(), 2);

	// Anything else passes unchanged.
	std::string h1, h2;
	const std::string count = R"({"jsonrpc":"2.0","id":"0","method":"get_block_count"})";
	ASSERT_EQ(http(d.rpc_port(), "/json_rpc", count, h1), 200);
	ASSERT_EQ(http(shim.port(), "/json_rpc", count, h2), 200);
	EXPECT_EQ(h1, h2);
	EXPECT_EQ(shim.rewritten(), 2);

	shim.stop();
	d.stop();
}

// A starting node asks for block headers a thousand at a time: replies of some 800 KB, each passed whole.
TEST(GetInfoShim, PassesLargeRepliesWhole)
{
	test::MonerodOptions o;
	o.chain_file = test::stored_chain_file();
	test::MonerodProcess d(o);
	ASSERT_TRUE(d.start()) << d.last_error();
	test::GetInfoShim shim(d.rpc_port());
	ASSERT_TRUE(shim.start());

	// Both ends are included: heights 0 to 1000 are 1001 headers.
	const std::string range = R"({"jsonrpc":"2.0","id":"0","method":"get_block_headers_range","params":{"start_height":0,"end_height":1000}})";
	for (int i = 0; i < 12; ++i) {
		std::string reply;
		ASSERT_EQ(http(shim.port(), "/json_rpc", range, reply), 200) << "request " << i;
		EXPECT_GT(reply.size(), 500000u) << "request " << i;
		EXPECT_NE(reply.find("\"height\": 1000,"), std::string::npos) << "request " << i;
	}

	shim.stop();
	d.stop();
}

} // namespace
} // namespace quorix

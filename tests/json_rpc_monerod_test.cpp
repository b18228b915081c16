/*
 * Runs the JSON-RPC client against a real monerod and checks the process harness that starts it.
 * The fixture shares one daemon with a digest login between its tests, while each test gets its
 * own event loop, loop thread and job tracker. A request is posted from the test thread, its
 * callbacks run on the loop, and the close callback wakes the waiting test. The MonerodProcess
 * tests start daemons of their own, because they stop or crash them.
 */
#include "json_rpc_request.h"
#include "support/monerod_process.h"
#include "util.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <uv.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quorix;

namespace {

const char LOGIN[] = "user:pass";
const char GET_INFO[] = R"({"jsonrpc":"2.0","id":"0","method":"get_info"})";

// One daemon for the whole suite: it takes a second or two to start.
class MonerodRpcTest : public ::testing::Test
{
protected:
	// A failed start is only recorded here. SetUp then fails each test with the saved text.
	static void SetUpTestSuite()
	{
		curl_global_init(CURL_GLOBAL_ALL);
		test::MonerodOptions options;
		options.rpc_login = LOGIN;
		s_daemon = new test::MonerodProcess(options);
		if (!s_daemon->start()) {
			s_startError = s_daemon->last_error();
		}
	}

	static void TearDownTestSuite()
	{
		delete s_daemon;
		s_daemon = nullptr;
		curl_global_cleanup();
	}

	void SetUp() override
	{
		// ASSERT leaves SetUp here, before the loop and its thread exist. TearDown still runs
		// after that, which is why it first asks whether the thread is joinable.
		ASSERT_TRUE(s_daemon->running()) << s_startError;
		g_backgroundJobTracker = &m_tracker;

		// uv_loop_init keeps this pointer, and the callback queue is found through it, so it has
		// to be null before the queue is created.
		m_loop.data = nullptr;
		uv_loop_init(&m_loop);
		// The queue must exist before a request is posted: CallOnLoop fails on a loop without one.
		get_loop_user_data(&m_loop, true);
		m_thread = std::thread([this]() { uv_run(&m_loop, UV_RUN_DEFAULT); });
	}

	void TearDown() override
	{
		if (!m_thread.joinable()) {
			return;
		}
		// uv_stop is not thread-safe, so it is posted to the loop's own thread instead of being
		// called from here.
		CallOnLoop(&m_loop, [this]() { uv_stop(&m_loop); });
		m_thread.join();
		delete_loop_user_data(&m_loop);
		// Handles close in two steps in libuv. This second run, now on the test thread, delivers
		// their close callbacks; with a handle still open, uv_loop_close returns UV_EBUSY.
		uv_run(&m_loop, UV_RUN_DEFAULT);
		EXPECT_EQ(uv_loop_close(&m_loop), 0);

		// A request that was never finished would still be listed as a running job.
		for (const auto& job : m_tracker.running_jobs()) {
			EXPECT_NE(job.first, "CurlContext") << job.second;
		}
		g_backgroundJobTracker = nullptr;
	}

	struct Result
	{
		int responses = 0;
		int closes = 0;
		std::string response_body;
		std::string close_body;
		std::string error;
	};

	// Turns the asynchronous call into a blocking one. The close callback ends the wait, and the
	// predicate on closes also covers a close that came before the wait began.
	Result request(const std::string& req, const std::string& auth)
	{
		std::mutex lock;
		std::condition_variable cv;
		Result r;
		JSONRPCRequest::Call("127.0.0.1", s_daemon->rpc_port(), req, auth, "", false, "",
			[&](const JSONRPCRequest::CallbackData& d) {
				std::lock_guard<std::mutex> l(lock);
				++r.responses;
				r.response_body.assign(d.response.begin(), d.response.end());
			},
			[&](const JSONRPCRequest::CallbackData& d) {
				std::lock_guard<std::mutex> l(lock);
				++r.closes;
				r.close_body.assign(d.response.begin(), d.response.end());
				r.error = d.error;
				cv.notify_all();
			},
			&m_loop);
		std::unique_lock<std::mutex> l(lock);
		EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&]() { return r.closes > 0; }));
		return r;
	}

	static test::MonerodProcess* s_daemon;
	static std::string s_startError;

	BackgroundJobTracker m_tracker;
	uv_loop_t m_loop;
	std::thread m_thread;
};

test::MonerodProcess* MonerodRpcTest::s_daemon = nullptr;
std::string MonerodRpcTest::s_startError;

} // namespace

TEST_F(MonerodRpcTest, GetInfoWithDigestLogin)
{
	// Digest login takes two HTTP exchanges, a 401 challenge and the real answer. The callbacks
	// must see just the answer, hence one response and one close.
	const Result r = request(GET_INFO, LOGIN);
	EXPECT_EQ(r.responses, 1);
	EXPECT_EQ(r.closes, 1);
	EXPECT_EQ(r.error, "");
	EXPECT_EQ(r.response_body, r.close_body);

	rapidjson::Document doc;
	doc.Parse(r.response_body.c_str());
	ASSERT_FALSE(doc.HasParseError()) << r.response_body;
	ASSERT_TRUE(doc.HasMember("result")) << r.response_body;
	const rapidjson::Value& result = doc["result"];
	EXPECT_STREQ(result["nettype"].GetString(), "fakechain");
	EXPECT_STREQ(result["status"].GetString(), "OK");
	EXPECT_TRUE(result["offline"].GetBool());
}

TEST_F(MonerodRpcTest, GetPath)
{
	// Text that starts with a slash is fetched with GET as a path; a JSON body is posted to
	// /json_rpc.
	const Result r = request("/get_height", LOGIN);
	EXPECT_EQ(r.responses, 1);
	EXPECT_EQ(r.error, "");
	rapidjson::Document doc;
	doc.Parse(r.response_body.c_str());
	ASSERT_FALSE(doc.HasParseError()) << r.response_body;
	EXPECT_TRUE(doc["height"].IsUint64());
	EXPECT_STREQ(doc["status"].GetString(), "OK");
}

TEST_F(MonerodRpcTest, WrongOrMissingLogin)
{
	for (const char* auth : { "user:wrong", "other:pass", "" }) {
		const Result r = request(GET_INFO, auth);
		EXPECT_EQ(r.responses, 0) << auth;
		EXPECT_EQ(r.closes, 1) << auth;
		// rfind with position 0 matches only at the start, so a suffix after the status is
		// allowed.
		EXPECT_EQ(r.error.rfind("HTTP error 401", 0), 0u) << auth << ": " << r.error;
		// The password of the first case must not turn up in the error text.
		EXPECT_EQ(r.error.find("wrong"), std::string::npos);
	}
}

// The daemon answers Basic credentials with 401: digest is what it accepts, and the only scheme we offer.
TEST_F(MonerodRpcTest, DaemonRejectsBasicAuthentication)
{
	CURL* h = curl_easy_init();
	ASSERT_NE(h, nullptr);
	const std::string url = "http://127.0.0.1:" + std::to_string(s_daemon->rpc_port()) + "/get_height";
	curl_easy_setopt(h, CURLOPT_URL, url.c_str());
	curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
	curl_easy_setopt(h, CURLOPT_USERPWD, LOGIN);
	// Keeps curl from using a proxy set in the environment.
	curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
	curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
	// Discards the body, which curl would otherwise print. The plus turns the lambda into the
	// plain function pointer that a variadic call needs.
	curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
	// A 401 is still a completed transfer for curl, so the status has to be read separately.
	ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
	long status = 0;
	curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
	EXPECT_EQ(status, 401);
	curl_easy_cleanup(h);
}

TEST(MonerodProcess, StartsAnswersAndCleansUp)
{
	test::MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	// Saved now, because they are needed after stop() to prove that process and directory are
	// gone.
	const pid_t pid = d.pid();
	const std::string dir = d.data_dir();
	EXPECT_GT(d.rpc_port(), 0);
	EXPECT_GT(d.zmq_pub_port(), 0);

	std::string body;
	EXPECT_EQ(d.get("/get_height", body), 200);
	EXPECT_NE(body.find("\"height\": 1"), std::string::npos) << body;

	// The height counts the genesis block, so a new chain has 1 and three more blocks make 4.
	ASSERT_TRUE(d.generate_blocks(3));
	EXPECT_EQ(d.get("/get_height", body), 200);
	EXPECT_NE(body.find("\"height\": 4"), std::string::npos) << body;

	d.stop();
	EXPECT_FALSE(d.running());
	// Signal 0 sends nothing and only asks whether the process exists. One that ended but was not
	// waited for still exists, so this also checks that it was reaped.
	EXPECT_NE(kill(pid, 0), 0);
	struct stat st;
	EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// The harness starts a daemon that crashed again on the same data and ports (monerod's own rare SIGSEGV).
TEST(MonerodProcess, CrashedDaemonComesBackWithItsChain)
{
	test::MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();
	ASSERT_TRUE(d.generate_blocks(2));
	const pid_t first = d.pid();
	const int port = d.rpc_port();
	ASSERT_EQ(kill(first, SIGSEGV), 0);

	std::string body;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	// While the pid is still the old one, the request is skipped. The loop ends once a new process
	// answers with 200, or at the deadline.
	while (((d.pid() == first) || (d.get("/get_height", body, 2000) != 200)) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	EXPECT_EQ(d.restarts(), 1);
	EXPECT_EQ(d.rpc_port(), port);
	// Genesis plus the two blocks made before the crash: the chain survived the restart.
	EXPECT_NE(body.find("\"height\": 3"), std::string::npos) << body;
	d.stop();
	EXPECT_FALSE(d.running());
}

// Stratum logins and jobs: login names, RandomX v2 support, targets and their text, job-target rules, the login
// reply and the "job" notifications of a real block template, the login time limit and refused logins.
#include "stratum_server.h"

#include "block_template.h"
#include "log.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/test_time.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace quorix {

class StratumServerTestAccess
{
public:
	static uint32_t extra_nonce(const StratumServer& s) { return s.m_extraNonce.load(); }
	static bool auto_diff(const StratumServer& s) { return s.m_autoDiff; }

	using Set = StratumServer::HashingBlobSet;

	// A set of `count` blobs of 76 bytes, each filled with `fill` + its index.
	static std::unique_ptr<Set> make_set(uint32_t count, uint8_t fill, uint32_t template_id)
	{
		std::unique_ptr<Set> set(new Set());
		set->m_blobSize = 76;
		set->m_numBlobs = count;
		set->m_extraNonceStart = 100;
		set->m_maxTarget = StratumServer::TARGET_CAP;
		set->m_templateId = template_id;
		set->m_height = 5;
		for (uint32_t i = 0; i < count; ++i) {
			set->m_blobs.insert(set->m_blobs.end(), 76, static_cast<uint8_t>(fill + i));
		}
		return set;
	}

	// The connected clients, newest first as the server's list holds them. Loop thread only.
	static std::vector<StratumServer::StratumClient*> clients(StratumServer& s)
	{
		std::vector<StratumServer::StratumClient*> v;
		for (TCPServer::Client* c = s.m_connectedClients->m_next; c != s.m_connectedClients; c = c->m_next) {
			v.push_back(static_cast<StratumServer::StratumClient*>(c));
		}
		return v;
	}

	static void snapshot(StratumServer& s, Set& set)
	{
		for (StratumServer::StratumClient* c : clients(s)) {
			set.m_clients.push_back({ c, c->m_resetCounter.load() });
		}
	}

	static void set_pending(StratumServer& s, std::unique_ptr<Set> set)
	{
		MutexLock lock(s.m_blobsReadyLock);
		s.m_pendingBlobs = std::move(set);
	}

	static void set_current(StratumServer& s, std::unique_ptr<Set> set) { s.m_currentBlobs = std::move(set); }
	// The set being sent (loop thread only); null when none.
	static const Set* current(const StratumServer& s) { return s.m_currentBlobs.get(); }
	static void blobs_ready(StratumServer& s) { s.on_blobs_ready(); }

	// Runs f on the server's loop and waits for it (bounded).
	static bool run_on_loop(StratumServer& s, std::function<void()> f)
	{
		return test::run_on_loop_and_wait(&s.m_loop, std::move(f));
	}

	// Waits (at most 10 s) until n connections wait for their login: each has its deadline.
	static bool wait_awaiting_login(StratumServer& s, size_t n)
	{
		const uint64_t deadline = test::wall_ms() + 10000;
		for (;;) {
			size_t count = 0;
			run_on_loop(s, [&] {
				for (const StratumServer::StratumClient* c = s.m_loginHead; c; c = c->m_loginNext) ++count;
			});
			if (count == n) return true;
			if (test::wall_ms() > deadline) return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}
};

namespace {

using test::LogCapture;
using test::raw_close;
using test::raw_connect;
using test::raw_send;
using test::raw_wait_closed;

// A steady clock the tests move: starts at an arbitrary second.
std::atomic<int64_t> g_clock_us{ 5000000LL * 1000000 };
int64_t test_clock() { return g_clock_us.load(); }

struct MovableClock
{
	MovableClock() { set_steady_clock_override(&test_clock); }
	~MovableClock() { set_steady_clock_override(nullptr); }
	void advance(int64_t seconds) { g_clock_us.fetch_add(seconds * 1000000); }
	uint64_t now() const { return static_cast<uint64_t>(g_clock_us.load() / 1000000); }
};

// A detached client (no socket) for the pure rules.
struct DetachedClient
{
	explicit DetachedClient(StratumServer& s) { c.m_owner = &s; }
	~DetachedClient() { c.m_owner = nullptr; }
	StratumServer::StratumClient c;
};

// A real template over a small chain of shares.
struct Template
{
	Template()
	{
		factory.reset(new test::ShareFactory(*sc.chain, sc.host));
		data = test::small_chain_miner_data(sc, *factory);
		sc.chain->set_difficulty_for_tests(sc.chain->min_diff());
		tpl.update(data, mempool, sc.host.m_params);
	}

	std::string blob_hex(uint32_t x) const
	{
		uint8_t b[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		ReadLock lock(tpl.lock());
		const uint32_t n = tpl.get_hashing_blob_nolock(x, b);
		return to_hex(b, n);
	}

	uint64_t max_target() const
	{
		ReadLock lock(tpl.lock());
		return std::max(std::max(StratumServer::target_of(tpl.pool_block().m_difficulty), StratumServer::target_of(tpl.difficulty())),
			StratumServer::target_of(tpl.aux_difficulty()));
	}

	test::TestSideChain sc;
	std::unique_ptr<test::ShareFactory> factory;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data;
};

std::string target_text(uint64_t t)
{
	char buf[16];
	return std::string(buf, StratumServer::write_target_hex(buf, t));
}

TEST(StratumTargets, TargetOfDifficultyAndText)
{
	EXPECT_EQ(StratumServer::target_of(difficulty_type(0, 0)), UINT64_MAX);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(1, 0)), UINT64_MAX);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(2, 0)), 0x8000000000000000ULL);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(3, 0)), 0x5555555555555556ULL);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(5, 1)), 1u);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(1000, 0)), StratumServer::TARGET_CAP);
	EXPECT_EQ(StratumServer::target_of(difficulty_type(4000001, 0)) - 1, StratumServer::LOWEST_AUTO_TARGET);
	EXPECT_EQ(StratumServer::TARGET_CAP, 18446744073709552ULL);
	EXPECT_EQ(StratumServer::START_TARGET, 36893414360590ULL);

	struct Row { uint64_t target; const char* text; };
	const Row rows[] = {
		{ 0x431BDD695E1ULL, "e195d6bd31040000" },
		{ 0x431BDD695E2ULL, "31040000" },
		{ 0x0000100000000000ULL, "00100000" },
		{ StratumServer::TARGET_CAP, "37894100" },
		{ 1, "0100000000000000" },
	};
	for (const Row& r : rows) {
		EXPECT_EQ(target_text(r.target), r.text) << std::hex << r.target;
	}
}

TEST(StratumLogin, LoginNameTable)
{
	struct Row { const char* login; uint64_t fixed; const char* worker; };
	const Row rows[] = {
		{ "abc", 0, "abc" },
		{ "w.50000", 50001, "w" },
		{ "w+5", 1000, "w" },
		{ "a.b.2000", 2001, "a" },
		{ "w.0", 0, "w" },
		{ "w.x", 0, "w" },
		{ "w. 7000", 7001, "w" },
		{ "w.18446744073709551615", 1000, "w" },       // v + 1 wraps to 0, then at least 1000
		{ "w.99999999999999999999999", 1000, "w" },    // saturates, then wraps
		{ "0123456789012345678901234567890123456789", 0, "0123456789012345678901234567890" },
		{ "r,i\"g", 0, "rig" },
		{ "a\\b\x01" "c\x7f" "d\xc3\xa9", 0, "abcd" },
		{ "", 0, "" },
		{ ".5000", 5001, "" },
	};
	for (const Row& r : rows) {
		EXPECT_EQ(StratumServer::fixed_difficulty_from_login(r.login), r.fixed) << r.login;
		char out[32];
		memset(out, 'Z', sizeof(out));
		StratumServer::worker_name_from_login(r.login, out);
		EXPECT_STREQ(out, r.worker) << r.login;
	}
}

TEST(StratumLogin, Rx2SupportTable)
{
	struct Row { const char* params; int32_t rx2; const char* error; };
	const Row rows[] = {
		{ R"J({"login":"x","algo":["rx/0","rx/2"],"agent":"XMRig/6.0.0 (Linux)"})J", 1, nullptr },
		{ R"J({"login":"x","algo":[]})J", -1, nullptr },
		{ R"J({"login":"x","algo":["rx/0"],"agent":"XMRig/6.26.0"})J", -1, nullptr },
		{ R"J({"login":"x","algo":"rx/2"})J", 0, "invalid JSON login request ('algo' field is not an array)" },
		{ R"J({"login":"x","algo":[1,"rx/2"]})J", 0, "invalid JSON login request ('algo[]' element is not a string)" },
		{ R"J({"login":"x","algo":["rx/2",1]})J", 1, nullptr },
		{ R"J({"login":"x","algo":["RX/2"]})J", -1, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.26.0 (Linux x86_64) libuv/1.44"})J", 1, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.25.1"})J", -1, nullptr },
		{ R"J({"login":"x","agent":"XMRig/10.0.0"})J", -1, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.3.0"})J", 1, nullptr },
		{ R"J({"login":"x","agent":"xmrig-proxy/6.26.0"})J", 1, nullptr },
		{ R"J({"login":"x","agent":"xmrig-proxy/6.2"})J", 0, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.2"})J", 0, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.2 (beta)"})J", -1, nullptr },
		{ R"J({"login":"x","agent":"XMRig/6.2x"})J", 1, nullptr },
		{ R"J({"login":"x","agent":"OtherMiner/6.26"})J", 0, nullptr },
		{ R"J({"login":"x","agent":5})J", 0, nullptr },
		{ R"J({"login":"x"})J", 0, nullptr },
		{ R"J({"algo":["rx/2"]})J", 0, "invalid login params ('login' field not found)" },
		{ R"J({"login":7})J", 0, "invalid login params ('login' field is not a string)" },
		{ R"J([1])J", 0, "invalid JSON login request ('params' field is not an object)" },
	};
	for (const Row& r : rows) {
		rapidjson::Document d;
		const std::string req = std::string("{\"id\":1,\"method\":\"login\",\"params\":") + r.params + "}";
		ASSERT_FALSE(d.Parse(req.c_str()).HasParseError()) << req;
		const char* login;
		int32_t rx2;
		const char* err = StratumServer::read_login_params(d, login, rx2);
		if (r.error) {
			EXPECT_STREQ(err, r.error) << r.params;
			continue;
		}
		EXPECT_EQ(err, nullptr) << r.params;
		EXPECT_EQ(rx2, r.rx2) << r.params;
		EXPECT_STREQ(login, "x");
	}

	rapidjson::Document d;
	d.Parse(R"({"id":1,"method":"login"})");
	const char* login;
	int32_t rx2;
	EXPECT_STREQ(StratumServer::read_login_params(d, login, rx2), "invalid JSON login request ('params' field not found)");
}

TEST(StratumJobs, JobTargetRules)
{
	MovableClock clock;
	StratumServer server(nullptr, nullptr, StratumServer::Config());
	ASSERT_TRUE(StratumServerTestAccess::auto_diff(server));
	const uint64_t now = clock.now();
	const uint64_t hard_limit = StratumServer::target_of(difficulty_type(100000000, 0));  // template limit far above the start difficulty

	{
		// Fixed difficulty 1 gives the cap; a fixed difficulty above the template's limit gets the template's target.
		DetachedClient d(server);
		d.c.m_customDiff = difficulty_type(1, 0);
		EXPECT_EQ(server.job_target(&d.c, hard_limit, now), StratumServer::TARGET_CAP);
		d.c.m_customDiff = difficulty_type(1000000000000ULL, 0);
		EXPECT_EQ(server.job_target(&d.c, hard_limit, now), hard_limit);
		d.c.m_customDiff = difficulty_type(50001, 0);
		EXPECT_EQ(server.job_target(&d.c, hard_limit, now), StratumServer::target_of(difficulty_type(50001, 0)));
	}
	{
		// Auto difficulty 8000 decays to 7000 after 151 s without a share, not after 150 s.
		for (uint64_t silence : { 150u, 151u }) {
			DetachedClient d(server);
			d.c.m_autoDiff = difficulty_type(8000, 0);
			d.c.m_autoDiffIndex = 5;
			d.c.m_autoDiffData[4].m_time = static_cast<uint16_t>(now - silence);
			const uint64_t expected_diff = (silence == 151) ? 7000 : 8000;
			EXPECT_EQ(server.job_target(&d.c, hard_limit, now), StratumServer::target_of(difficulty_type(expected_diff, 0))) << silence;
			EXPECT_EQ(d.c.m_autoDiff.lo, expected_diff);
		}
		// Never below 1000; the 16-bit time wraps.
		DetachedClient d(server);
		d.c.m_autoDiff = difficulty_type(1100, 0);
		d.c.m_autoDiffIndex = 0;
		d.c.m_autoDiffData[63].m_time = static_cast<uint16_t>(now - 65535);
		EXPECT_EQ(server.job_target(&d.c, hard_limit, now), StratumServer::TARGET_CAP);
		EXPECT_EQ(d.c.m_autoDiff.lo, 1000u);
	}
	{
		// A new miner: the start target, doubled for each full 16 s since connecting, up to the cap.
		struct Row { uint64_t age; uint64_t target; };
		const Row rows[] = {
			{ 0, StratumServer::START_TARGET },
			{ 15, StratumServer::START_TARGET },
			{ 40, StratumServer::START_TARGET * 4 },
			{ 16 * 8, StratumServer::START_TARGET * 256 },
			{ 16 * 9, StratumServer::TARGET_CAP },
			{ 100000, StratumServer::TARGET_CAP },
		};
		for (const Row& r : rows) {
			DetachedClient d(server);
			d.c.m_connectTime = now - r.age;
			EXPECT_EQ(server.job_target(&d.c, hard_limit, now), r.target) << r.age;
		}
		// An easier template limit wins over the start target.
		DetachedClient d(server);
		d.c.m_connectTime = now;
		EXPECT_EQ(server.job_target(&d.c, StratumServer::START_TARGET * 2, now), StratumServer::START_TARGET * 2);
	}

	StratumServer::Config no_auto;
	no_auto.m_autoDiff = false;
	StratumServer fixed_server(nullptr, nullptr, no_auto);
	DetachedClient d(fixed_server);
	EXPECT_EQ(fixed_server.job_target(&d.c, hard_limit, now), hard_limit);
	EXPECT_EQ(fixed_server.job_target(&d.c, UINT64_MAX, now), StratumServer::TARGET_CAP);
}

StratumServer::Config loopback_config(int port, const Template& t)
{
	StratumServer::Config c;
	c.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
	c.m_stratumBanTime = 600;
	c.m_blockTemplate = &t.tpl;
	return c;
}

std::string member(const std::string& s, const std::string& name)
{
	const std::string key = "\"" + name + "\":\"";
	const size_t a = s.find(key);
	if (a == std::string::npos) {
		return std::string();
	}
	const size_t b = s.find('"', a + key.size());
	return s.substr(a + key.size(), b - a - key.size());
}

std::string login_line(uint32_t id, const std::string& login)
{
	return "{\"id\":" + std::to_string(id) + ",\"method\":\"login\",\"params\":{\"login\":\"" + login + "\",\"algo\":[\"rx/0\",\"rx/2\"]}}\n";
}

TEST(StratumJobs, LoginReplyAndJobsFromTemplate)
{
	Template t;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	const uint32_t x0 = StratumServerTestAccess::extra_nonce(server);
	const int fd = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, login_line(7, "rig1")));
	const std::string reply = test::recv_line(fd);
	const std::string client_id = member(reply, "id");
	ASSERT_FALSE(client_id.empty()) << reply;
	EXPECT_NE(client_id[0], '0');

	uint64_t height;
	hash seed;
	{
		ReadLock lock(t.tpl.lock());
		height = t.tpl.height();
		seed = t.tpl.seed_hash();
	}
	const std::string seed_hex = to_hex(seed.h, HASH_SIZE);
	// A miner without fixed difficulty starts at the start target or the template's easier limit.
	const uint64_t login_target = std::min(std::max(t.max_target(), StratumServer::START_TARGET), StratumServer::TARGET_CAP);
	const std::string expected = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"id\":\"" + client_id + "\",\"job\":{\"blob\":\"" +
		t.blob_hex(x0) + "\",\"job_id\":\"1\",\"target\":\"" + target_text(login_target) +
		"\",\"algo\":\"rx/0\",\"height\":" + std::to_string(height) + ",\"seed_hash\":\"" + seed_hex +
		"\"},\"extensions\":[\"algo\"],\"status\":\"OK\"}}\n";
	EXPECT_EQ(reply, expected);
	EXPECT_TRUE(log.wait_for("set custom user rig1"));

	// Two more miners; then a template: each gets one distinct blob of the set's range, job id 2 for the first.
	const int fd2 = raw_connect("127.0.0.1", port);
	const int fd3 = raw_connect("127.0.0.1", port);
	ASSERT_GE(fd2, 0);
	ASSERT_GE(fd3, 0);
	ASSERT_TRUE(raw_send(fd2, login_line(1, "a.b.2000")));
	ASSERT_TRUE(raw_send(fd3, login_line(1, "w+5")));
	const std::string r2 = test::recv_line(fd2);
	const std::string r3 = test::recv_line(fd3);
	EXPECT_EQ(member(r2, "target"), target_text(std::max(StratumServer::target_of(difficulty_type(2001, 0)), t.max_target())));
	EXPECT_EQ(member(r3, "target"), target_text(StratumServer::TARGET_CAP));
	EXPECT_TRUE(log.wait_for("set custom difficulty 2001"));

	server.on_block(t.tpl);
	const uint32_t start = StratumServerTestAccess::extra_nonce(server) - 3;
	std::set<std::string> range;
	for (uint32_t i = 0; i < 3; ++i) {
		range.insert(t.blob_hex(start + i));
	}
	std::set<std::string> got;
	for (int f : { fd, fd2, fd3 }) {
		const std::string job = test::recv_line(f);
		const std::string blob = member(job, "blob");
		got.insert(blob);
		const std::string target = member(job, "target");
		const std::string expected_job = "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"blob\":\"" + blob +
			"\",\"job_id\":\"2\",\"target\":\"" + target + "\",\"algo\":\"rx/0\",\"height\":" + std::to_string(height) +
			",\"seed_hash\":\"" + seed_hex + "\"}}\n";
		EXPECT_EQ(job, expected_job);
	}
	EXPECT_EQ(got, range);
	EXPECT_TRUE(log.wait_for("sent new job to 3/3 clients in 1 batches"));

	// A second login on a logged-in connection: refused, closed; from 127.0.0.1 without a ban.
	ASSERT_TRUE(raw_send(fd, login_line(8, "rig1")));
	EXPECT_TRUE(raw_wait_closed(fd));
	EXPECT_TRUE(log.wait_for("tried to login, but it's already logged in"));
	const int again = raw_connect("127.0.0.1", port);
	ASSERT_GE(again, 0);
	ASSERT_TRUE(raw_send(again, login_line(9, "rig1")));
	EXPECT_FALSE(test::recv_line(again).empty());

	for (int f : { fd, fd2, fd3, again }) {
		raw_close(f);
	}
}

TEST(StratumJobs, NoClientsNotice)
{
	Template t;
	LogCapture log;
	StratumServer::Config c;
	c.m_blockTemplate = &t.tpl;
	StratumServer server(nullptr, nullptr, c);
	server.on_block(t.tpl);
	EXPECT_TRUE(log.wait_for("no clients connected"));
	EXPECT_EQ(log.count("sent new job to"), 0u);
}

TEST(StratumJobs, SecondLoginBansAndLostNetworkRefuses)
{
	Template t;
	LogCapture log;
	const int port = test::free_port();
	std::atomic<bool> lost{ false };
	StratumServer::Config c = loopback_config(port, t);
	c.m_p2pNetworkLost = [&lost]() { return lost.load(); };
	StratumServer server(nullptr, nullptr, c);

	// From 127.0.0.2 a second login bans the address.
	const int fd = raw_connect("127.0.0.1", port, "127.0.0.2");
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(raw_send(fd, login_line(1, "w")));
	EXPECT_FALSE(test::recv_line(fd).empty());
	ASSERT_TRUE(raw_send(fd, login_line(2, "w")));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	EXPECT_TRUE(log.wait_for("banned for 600 seconds"));
	const int banned = raw_connect("127.0.0.1", port, "127.0.0.2");
	if (banned >= 0) {
		EXPECT_TRUE(raw_wait_closed(banned));
		raw_close(banned);
	}

	// Network lost: the error line, a close, and no ban for 127.0.0.3.
	lost = true;
	for (int i = 0; i < 2; ++i) {
		const int f = raw_connect("127.0.0.1", port, "127.0.0.3");
		ASSERT_GE(f, 0);
		ASSERT_TRUE(raw_send(f, login_line(5, "w")));
		EXPECT_EQ(test::recv_line(f), "{\"id\":5,\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"Disconnected from Quorix network\"}}\n");
		EXPECT_TRUE(raw_wait_closed(f));
		raw_close(f);
	}
}

// A miner that speaks as XMRig does with "keepalive": true. After a while without a share (60 s in XMRig, shorter
// here) it sends "keepalived" with its session id and waits for the answer (20 s in XMRig) while the job
// notifications of the pool go on; a request left unanswered makes it drop the connection and log in again.
struct XmrigLikeMiner
{
	explicit XmrigLikeMiner(int port) : fd(raw_connect("127.0.0.1", port, "127.0.0.2")) {}
	~XmrigLikeMiner() { raw_close(fd); }

	bool login()
	{
		const std::string line = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"login\",\"params\":{\"login\":\"rig1\",\"pass\":\"x\","
			"\"agent\":\"XMRig/6.16.0 (Linux x86_64) libuv/1.44.2 gcc/12.2.0\",\"rigid\":\"\",\"algo\":[\"rx/0\",\"rx/wow\",\"rx/arq\"]}}\n";
		if ((fd < 0) || !raw_send(fd, line)) return false;
		const std::string reply = test::recv_line(fd);
		rpc_id = member(reply, "id");
		sequence = 2;
		return !rpc_id.empty();
	}

	// One keepalive: true with the answer's line, false when none came in time (the miner then drops the connection).
	bool keepalive(std::string& answer, int response_timeout_ms)
	{
		const uint64_t id = sequence++;
		const std::string line = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"" + rpc_id + "\"}}\n";
		if (!raw_send(fd, line)) return false;
		const uint64_t deadline = test::wall_ms() + static_cast<uint64_t>(response_timeout_ms);
		while (test::wall_ms() < deadline) {
			const std::string got = test::recv_line(fd, static_cast<int>(deadline - test::wall_ms()));
			if (got.empty()) break;
			if (got.find("\"method\":\"job\"") != std::string::npos) {
				++jobs;
				continue;
			}
			if (got.rfind("{\"id\":" + std::to_string(id) + ",", 0) == 0) {
				answer = got;
				return true;
			}
		}
		raw_close(fd);
		fd = -1;
		return false;
	}

	int fd;
	std::string rpc_id;
	uint64_t sequence = 1;
	int jobs = 0;
};

// XMRig's keepalive gets the answer pools give, and the miner keeps its connection: no misbehaviour, no ban, the same
// session (its jobs go on). Before a login the request is taken silently, as it always was.
TEST(StratumJobs, KeepaliveOfAnXmrigLikeMinerIsAnswered)
{
	Template t;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	XmrigLikeMiner miner(port);
	ASSERT_TRUE(miner.login());
	for (uint64_t round = 0; round < 3; ++round) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		if (round == 1) {
			server.on_block(t.tpl);
		}
		std::string answer;
		ASSERT_TRUE(miner.keepalive(answer, static_cast<int>(test_time::scaled_ms(5000)))) << "round " << round;
		EXPECT_EQ(answer, "{\"id\":" + std::to_string(miner.sequence - 1) + ",\"jsonrpc\":\"2.0\",\"error\":null,\"result\":{\"status\":\"KEEPALIVED\"}}\n");
	}
	// The job may come after the answer that followed it.
	if (miner.jobs == 0) {
		const std::string job = test::recv_line(miner.fd);
		miner.jobs += (job.find("\"method\":\"job\"") != std::string::npos) ? 1 : 0;
	}
	EXPECT_EQ(miner.jobs, 1);
	EXPECT_TRUE(test::raw_stays_open(miner.fd, 100));
	EXPECT_EQ(server.num_connections(), 1u);
	EXPECT_EQ(log.count("banned"), 0u);
	EXPECT_EQ(log.count("invalid JSON request"), 0u);

	// Not logged in: no answer, the connection stays.
	const int fresh = raw_connect("127.0.0.1", port, "127.0.0.3");
	ASSERT_GE(fresh, 0);
	ASSERT_TRUE(raw_send(fresh, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"1\"}}\n"));
	EXPECT_EQ(test::raw_recv(fresh, 1, 300), "");
	EXPECT_TRUE(test::raw_stays_open(fresh, 10));
	raw_close(fresh);
}

// A rig that reconnects in a loop (XMRig after every lost connection) warned at every login: 35 lines for one rig in
// an afternoon. Now once an hour per address, with the count held back; another address gets its own line.
TEST(StratumJobs, RandomXv2WarningsOncePerAddress)
{
	Template t;
	MovableClock clock;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	auto login = [&](const char* source, const char* agent) {
		const int fd = raw_connect("127.0.0.1", port, source);
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(raw_send(fd, std::string("{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"rig\",\"agent\":\"") + agent + "\"}}\n"));
		EXPECT_FALSE(test::recv_line(fd).empty());
		raw_close(fd);
		clock.advance(80);
	};
	const char* old_agent = "XMRig/6.16.0 (Linux x86_64) libuv/1.44.2 gcc/12.2.0";
	const std::string no_rx2 = " doesn't support RandomX v2, it won't be able to mine after the Monero hardfork.";
	for (int i = 0; i < 5; ++i) login("127.0.0.2", old_agent);
	login("127.0.0.3", old_agent);
	login("127.0.0.2", "cpuminer-opt/3.0");
	EXPECT_TRUE(log.wait_for_count(no_rx2, 2));
	EXPECT_TRUE(log.wait_for("RandomX v2 support status is unknown"));
	EXPECT_EQ(log.count(no_rx2), 2u) << log.text();

	// An hour after its line, the address's next login says how many were held back.
	clock.advance(3600);
	login("127.0.0.2", old_agent);
	EXPECT_TRUE(log.wait_for(no_rx2 + " Update it to the latest version. (4 more like it held back)"));
}

// A connection without a login is closed as misbehaving at its deadline, counted from its own opening, whether or
// not a job goes out; a logged-in miner and a later connection stay.
TEST(StratumJobs, LoginTimeLimit)
{
	Template t;
	MovableClock clock;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	// One silent connection from 127.0.0.2, one from 127.0.0.1 that sends half a line, one logged-in miner.
	const int silent = raw_connect("127.0.0.1", port, "127.0.0.2");
	const int local = raw_connect("127.0.0.1", port);
	const int miner = raw_connect("127.0.0.1", port);
	ASSERT_GE(silent, 0);
	ASSERT_GE(local, 0);
	ASSERT_GE(miner, 0);
	ASSERT_TRUE(raw_send(local, "{\"id\":1,\"method\":\"lo"));
	ASSERT_TRUE(raw_send(miner, login_line(1, "m")));
	ASSERT_FALSE(test::recv_line(miner).empty());
	ASSERT_TRUE(StratumServerTestAccess::wait_awaiting_login(server, 2));

	clock.advance(5);
	const int later = raw_connect("127.0.0.1", port, "127.0.0.3");
	ASSERT_GE(later, 0);
	ASSERT_TRUE(StratumServerTestAccess::wait_awaiting_login(server, 3));
	clock.advance(4);
	// Past a tick of the login timer: nothing is due yet.
	EXPECT_TRUE(test::raw_stays_open(silent, 1500));
	EXPECT_EQ(log.count("didn't send login data"), 0u);

	// No job goes out: the tick alone closes the two that are due, and bans the address that is not this machine.
	clock.advance(1);
	EXPECT_TRUE(raw_wait_closed(silent));
	EXPECT_TRUE(raw_wait_closed(local));
	EXPECT_TRUE(log.wait_for_count("didn't send login data", 2));
	EXPECT_EQ(log.count("banned for 600 seconds"), 1u);
	EXPECT_TRUE(test::raw_stays_open(later, 1500));
	EXPECT_TRUE(test::raw_stays_open(miner, 10));
	EXPECT_EQ(log.count("sent new job"), 0u);

	clock.advance(5);
	EXPECT_TRUE(raw_wait_closed(later));
	EXPECT_TRUE(test::raw_stays_open(miner, 1500));

	for (int f : { silent, local, miner, later }) {
		raw_close(f);
	}
}

TEST(StratumJobs, FanOutRules)
{
	using A = StratumServerTestAccess;
	Template t;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	int fds[3];
	for (int& f : fds) {
		f = raw_connect("127.0.0.1", port);
		ASSERT_GE(f, 0);
		ASSERT_TRUE(raw_send(f, login_line(1, "w")));
		ASSERT_FALSE(test::recv_line(f).empty());
	}
	const std::string blob_a0(152, 'a');

	// One blob for three logged-in miners (they connected after the template was counted): one job only.
	ASSERT_TRUE(A::run_on_loop(server, [&] {
		A::set_pending(server, A::make_set(1, 0xAA, 50));
		A::blobs_ready(server);
	}));
	EXPECT_TRUE(log.wait_for("sent new job to 1/3 clients in 1 batches"));
	int jobs = 0;
	for (int f : fds) {
		const std::string line = test::recv_line(f, 300);
		if (!line.empty()) {
			++jobs;
			EXPECT_EQ(member(line, "blob"), blob_a0);
			EXPECT_EQ(member(line, "job_id"), "2");
		}
	}
	EXPECT_EQ(jobs, 1);

	// A connection object reused between snapshot and send (its reset counter moved on) is skipped.
	ASSERT_TRUE(A::run_on_loop(server, [&] {
		std::unique_ptr<A::Set> set = A::make_set(3, 0x10, 51);
		A::snapshot(server, *set);
		set->m_clients.front().m_resetCounter += 1;
		A::set_pending(server, std::move(set));
		A::blobs_ready(server);
	}));
	EXPECT_TRUE(log.wait_for("sent new job to 2/3 clients in 1 batches"));
	jobs = 0;
	for (int f : fds) {
		jobs += test::recv_line(f, 300).empty() ? 0 : 1;
	}
	EXPECT_EQ(jobs, 2);

	// A set half sent (one of three done) and a pending one; a newer template replaces only the pending set,
	// the half-sent set is finished first.
	ASSERT_TRUE(A::run_on_loop(server, [&] {
		std::unique_ptr<A::Set> half = A::make_set(3, 0xC0, 52);
		A::snapshot(server, *half);
		half->m_clients.pop_back();
		half->m_numClientsProcessed = 1;
		half->m_numJobsSent = 1;
		half->m_numBatches = 1;
		A::set_current(server, std::move(half));
		A::set_pending(server, A::make_set(3, 0xB0, 53));
	}));
	server.on_block(t.tpl);
	EXPECT_TRUE(log.wait_for("sent new job to 3/3 clients in 2 batches"));
	EXPECT_TRUE(log.wait_for("sent new job to 3/3 clients in 1 batches"));

	const uint32_t start = StratumServerTestAccess::extra_nonce(server) - 3;
	std::set<std::string> range;
	for (uint32_t i = 0; i < 3; ++i) {
		range.insert(t.blob_hex(start + i));
	}
	std::multiset<std::string> half_blobs;
	std::set<std::string> template_blobs;
	for (int f : fds) {
		for (;;) {
			const std::string line = test::recv_line(f, 300);
			if (line.empty()) {
				break;
			}
			const std::string blob = member(line, "blob");
			EXPECT_NE(blob.substr(0, 2), "b0");
			EXPECT_NE(blob.substr(0, 2), "b1");
			EXPECT_NE(blob.substr(0, 2), "b2");
			if (range.count(blob)) {
				template_blobs.insert(blob);
			}
			else {
				half_blobs.insert(blob.substr(0, 2));
			}
		}
	}
	// The half-sent set's remaining two blobs (its first went out before), then one template blob each.
	EXPECT_EQ(half_blobs, (std::multiset<std::string>{ "c1", "c2" }));
	EXPECT_EQ(template_blobs, range);

	for (int f : fds) {
		raw_close(f);
	}
}

// A clock that moves 1 ms every time it is read: every clock check of a fan-out finds its slice used up.
std::atomic<int64_t> g_fast_clock_us{ 7000000LL * 1000000 };
int64_t fast_clock() { return g_fast_clock_us.fetch_add(1000); }

TEST(StratumJobs, FanOutSliceEndsEarlyAndContinues)
{
	using A = StratumServerTestAccess;
	Template t;
	LogCapture log;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	constexpr uint32_t N = 25;
	std::vector<int> fds;
	for (uint32_t i = 0; i < N; ++i) {
		const int f = raw_connect("127.0.0.1", port);
		ASSERT_GE(f, 0);
		fds.push_back(f);
		ASSERT_TRUE(raw_send(f, login_line(1, "w")));
		ASSERT_FALSE(test::recv_line(f).empty());
	}

	set_steady_clock_override(&fast_clock);
	// The first call gives the loop back after ten clients and keeps the rest of its snapshot for the next calls.
	uint32_t sent = 0, processed = 0, batches = 0;
	size_t left = 0;
	ASSERT_TRUE(A::run_on_loop(server, [&] {
		A::set_pending(server, A::make_set(N, 0x20, 60));
		A::blobs_ready(server);
		const A::Set* set = A::current(server);
		if (set) {
			sent = set->m_numJobsSent;
			processed = set->m_numClientsProcessed;
			batches = set->m_numBatches;
			left = set->m_clients.size();
		}
	}));
	EXPECT_EQ(sent, 10u);
	EXPECT_EQ(processed, 10u);
	EXPECT_EQ(batches, 1u);
	EXPECT_EQ(left, N - 10);

	// The async carries on: ten more, then the last five.
	EXPECT_TRUE(log.wait_for("sent new job to 25/25 clients in 3 batches"));
	set_steady_clock_override(nullptr);

	std::set<std::string> blobs;
	for (int f : fds) {
		const std::string line = test::recv_line(f);
		EXPECT_EQ(member(line, "job_id"), "2");
		blobs.insert(member(line, "blob").substr(0, 2));
		raw_close(f);
	}
	EXPECT_EQ(blobs.size(), N) << "each client gets its own blob of the set";
}

TEST(StratumTestMiner, TargetsAndHashes)
{
	using test::StratumTestMiner;
	for (uint64_t t : std::initializer_list<uint64_t>{ 0x431BDD695E1ULL, 0x431BDD695E2ULL, 0x0000100000000000ULL, StratumServer::TARGET_CAP, 1ULL,
		StratumServer::START_TARGET }) {
		uint64_t parsed;
		ASSERT_TRUE(StratumTestMiner::parse_target(target_text(t), parsed));
		EXPECT_EQ(parsed, (t > StratumServer::SHORT_TARGET_THRESHOLD) ? (t & 0xFFFFFFFF00000000ULL) : t) << std::hex << t;
	}
	uint64_t parsed;
	EXPECT_FALSE(StratumTestMiner::parse_target("123", parsed));
	EXPECT_FALSE(StratumTestMiner::parse_target("zz000000", parsed));

	hash h;
	h.h[31] = 0x01;  // upper 64 bits = 2^56
	EXPECT_TRUE(StratumTestMiner::meets_target(h, (1ULL << 56) + 1));
	EXPECT_FALSE(StratumTestMiner::meets_target(h, 1ULL << 56));

	Template t;
	const int port = test::free_port();
	StratumServer server(nullptr, nullptr, loopback_config(port, t));

	const uint32_t x0 = StratumServerTestAccess::extra_nonce(server);
	StratumTestMiner miner;
	ASSERT_TRUE(miner.connect("127.0.0.1", port));
	StratumTestMiner::Job job;
	ASSERT_TRUE(miner.login("miner", job)) << miner.last_line();
	EXPECT_EQ(job.job_id, "1");
	const uint64_t login_target = std::min(std::max(t.max_target(), StratumServer::START_TARGET), StratumServer::TARGET_CAP);
	EXPECT_EQ(job.target, login_target & 0xFFFFFFFF00000000ULL);
	EXPECT_EQ(to_hex(job.blob.data(), job.blob.size()), t.blob_hex(x0));

	// The nonce sits where the template puts it in the whole block.
	size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
	hash root;
	const std::vector<uint8_t> block = t.tpl.get_block_template_blob(t.tpl.template_id(), x0, nonce_offset, extra_nonce_offset, root_offset, root);
	ASSERT_FALSE(block.empty());
	EXPECT_EQ(job.nonce_offset, nonce_offset);

	// Light-mode hashes of two nonces differ; the second is the hash of the template's blob with the nonce
	// written at the block's nonce offset (one cache for all, its set-up dominates the time).
	hash h0, h1, direct;
	ASSERT_TRUE(miner.hash_nonce(job, 0, h0));
	ASSERT_TRUE(miner.hash_nonce(job, 0x01020304, h1));
	EXPECT_NE(h0, h1);
	uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
	uint32_t blob_size;
	{
		ReadLock lock(t.tpl.lock());
		blob_size = t.tpl.get_hashing_blob_nolock(x0, blob);
	}
	blob[nonce_offset] = 4; blob[nonce_offset + 1] = 3; blob[nonce_offset + 2] = 2; blob[nonce_offset + 3] = 1;
	ASSERT_TRUE(miner.hasher().calculate(blob, blob_size, job.height, job.seed_hash, direct, false, 0));
	EXPECT_EQ(h1, direct);

	// Submitting gets an answer to its own request id (share checks come with the submission handling).
	EXPECT_NE(miner.submit(job, 0x01020304, h1).find("\"id\":2,"), std::string::npos) << miner.last_line();

	server.on_block(t.tpl);
	StratumTestMiner::Job next;
	ASSERT_TRUE(miner.next_job(next)) << miner.last_line();
	EXPECT_EQ(next.job_id, "2");
	EXPECT_EQ(next.height, job.height);
	EXPECT_EQ(next.seed_hash, job.seed_hash);
}

} // namespace
} // namespace quorix

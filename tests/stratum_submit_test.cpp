// Share submission: submit params, job and template lookups, blocks handed to the node before the PoW check,
// repeated shares, the rebuilt target and automatic difficulty, the share checks with a scripted hasher (result
// codes, the light-mode second hash, side-chain submission and its roll-back, effort), scores, bans and the
// serial check queue.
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
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {

class StratumServerTestAccess
{
public:
	// Runs f on the server's loop and waits for it (bounded).
	static bool run_on_loop(StratumServer& s, std::function<void()> f)
	{
		return test::run_on_loop_and_wait(&s.m_loop, std::move(f));
	}

	// The only connected client (loop thread).
	static StratumServer::StratumClient* client(StratumServer& s)
	{
		TCPServer::Client* c = s.m_connectedClients->m_next;
		return (c == s.m_connectedClients) ? nullptr : static_cast<StratumServer::StratumClient*>(c);
	}

	static int32_t score(StratumServer& s)
	{
		int32_t v = 0;
		run_on_loop(s, [&] { v = client(s)->m_score; });
		return v;
	}
	static void set_score(StratumServer& s, int32_t v)
	{
		run_on_loop(s, [&] { client(s)->m_score = v; });
	}
	static uint32_t autodiff_count(StratumServer& s)
	{
		uint32_t v = 0;
		run_on_loop(s, [&] { v = client(s)->m_autoDiffIndex; });
		return v;
	}
	static void set_hashes(StratumServer& s, uint64_t total, uint64_t base)
	{
		WriteLock lock(s.m_hashrateDataLock);
		s.m_cumulativeHashes = total;
		s.m_cumulativeHashesAtLastShare = base;
	}
	static uint64_t effort_base(StratumServer& s)
	{
		ReadLock lock(s.m_hashrateDataLock);
		return s.m_cumulativeHashesAtLastShare;
	}
	static size_t pending(StratumServer& s)
	{
		size_t n = 0;
		run_on_loop(s, [&] { n = s.pending_share_checks(); });
		return n;
	}
	static size_t waiting(StratumServer& s, StratumServer::CheckQueue::Lane lane)
	{
		size_t n = 0;
		run_on_loop(s, [&] { n = s.m_checkQueue.size(lane); });
		return n;
	}
	// No check running or waiting: every check's answer (and what a made-up claim's verdict records) is in.
	static bool wait_checks_done(StratumServer& s)
	{
		const uint64_t deadline = test::wall_ms() + 10000;
		for (;;) {
			bool running = true;
			run_on_loop(s, [&] { running = s.m_shareCheckRunning; });
			if (!running) return true;
			if (test::wall_ms() > deadline) return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}
	// A full budget of unchecked hand-overs, and no made-up claim seen lately.
	static void open_claim_gate(StratumServer& s)
	{
		run_on_loop(s, [&] {
			s.m_claimGateClosedUntilMs = 0;
			s.m_uncheckedClaimsFullAtMs = 0;
		});
	}
	// Places with work, and protected ones, held by an address (loop thread).
	static std::pair<uint32_t, uint32_t> places_of(StratumServer& s, const raw_ip& key)
	{
		std::pair<uint32_t, uint32_t> v;
		run_on_loop(s, [&] { v = { s.m_places.worked(key), s.m_places.protected_places(key) }; });
		return v;
	}
	// Saves of the record of addresses with work started so far (loop thread).
	static uint64_t standing_saves(StratumServer& s)
	{
		uint64_t v = 0;
		run_on_loop(s, [&] { v = s.m_standingWriter ? s.m_standingWriter->started : 0; });
		return v;
	}
	// As after a made-up claim: every claim is checked before its hand-over.
	static void close_claim_gate(StratumServer& s)
	{
		run_on_loop(s, [&] { s.m_claimGateClosedUntilMs = UINT64_MAX; });
	}
};

namespace {

using test::LogCapture;
using test::raw_close;
using test::raw_connect;
using test::raw_send;
using test::raw_stays_open;
using test::raw_wait_closed;
using test::TempDir;

// Answers what the test tells it; the gate holds a check until the test opens it.
class ScriptedHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void* data, size_t size, uint64_t, const hash&, hash& result, bool force_light_mode, uint32_t) override
	{
		std::unique_lock<std::mutex> l(m_lock);
		++m_entered;
		m_cond.notify_all();
		m_cond.wait_for(l, std::chrono::seconds(20), [this] { return m_gateOpen; });
		++(force_light_mode ? m_lightCalls : m_calls);
		m_lastBlob.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
		if (m_fail) {
			return false;
		}
		result = force_light_mode ? m_light : m_normal;
		size_t offset;
		if (!m_byNonce.empty() && test::StratumTestMiner::nonce_offset(m_lastBlob, offset)) {
			uint32_t nonce;
			memcpy(&nonce, m_lastBlob.data() + offset, sizeof(nonce));
			auto it = m_byNonce.find(nonce);
			if (it != m_byNonce.end()) {
				result = it->second;
			}
		}
		return true;
	}

	// The hash of one nonce's blob, whatever set() says.
	void set_for_nonce(uint32_t nonce, const hash& h)
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_byNonce[nonce] = h;
	}

	void set(const hash& normal, const hash& light, bool fail = false)
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_normal = normal;
		m_light = light;
		m_fail = fail;
	}
	void set_gate(bool open)
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_gateOpen = open;
		m_cond.notify_all();
	}
	// Waits (at most 10 s) until n checks have reached the hasher, the gate or not.
	bool wait_entered(uint32_t n)
	{
		std::unique_lock<std::mutex> l(m_lock);
		return m_cond.wait_for(l, std::chrono::seconds(10), [&] { return m_entered >= n; });
	}
	uint32_t calls()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_calls + m_lightCalls;
	}
	uint32_t entered()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_entered;
	}
	uint32_t light_calls()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_lightCalls;
	}
	std::vector<uint8_t> last_blob()
	{
		std::lock_guard<std::mutex> l(m_lock);
		return m_lastBlob;
	}

private:
	std::mutex m_lock;
	std::condition_variable m_cond;
	bool m_gateOpen = true;
	uint32_t m_entered = 0;
	bool m_fail = false;
	hash m_normal, m_light;
	std::map<uint32_t, hash> m_byNonce;
	uint32_t m_calls = 0, m_lightCalls = 0;
	std::vector<uint8_t> m_lastBlob;
};

struct Handed
{
	uint32_t template_id, nonce, extra_nonce;
	// A block's PoW was checked before its hand-over.
	bool checked = false;
	// Hashes computed when it was handed over.
	uint32_t hasher_calls = 0;
};

// The node as the Stratum server sees it: records blocks and side-chain shares, accepts shares as told.
class SubmitHost : public test::TestHost
{
public:
	using test::TestHost::submit_block_async;

	RandomX_Hasher_Base* hasher() const override { return const_cast<ScriptedHasher*>(&m_scripted); }
	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source) override
	{
		const uint32_t calls = m_scripted.calls();
		std::lock_guard<std::mutex> l(m_lock);
		m_blocks.push_back({ template_id, nonce, extra_nonce, source.checked, calls });
		m_events.push_back("block " + std::to_string(nonce));
		m_eventAdded.notify_all();
	}
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override
	{
		const uint32_t calls = m_scripted.calls();
		std::lock_guard<std::mutex> l(m_lock);
		m_shares.push_back({ template_id, nonce, extra_nonce, false, calls });
		m_events.push_back("share " + std::to_string(nonce));
		m_eventAdded.notify_all();
		return m_acceptShares;
	}
	void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		for (const AuxBlockSolution& s : solutions) {
			m_aux.push_back({ s.template_id, s.nonce, s.extra_nonce });
		}
	}

	bool stopped() const override { return m_stopped.load(); }

	std::vector<Handed> blocks() { std::lock_guard<std::mutex> l(m_lock); return m_blocks; }
	std::vector<Handed> shares() { std::lock_guard<std::mutex> l(m_lock); return m_shares; }
	std::vector<Handed> aux() { std::lock_guard<std::mutex> l(m_lock); return m_aux; }
	// Blocks and side-chain shares in the order they were handed over ("block N", "share N" with their nonces).
	std::vector<std::string> events() { std::lock_guard<std::mutex> l(m_lock); return m_events; }
	// The events once there are at least n (a check's worker hands them over after its log lines), or after 10 s.
	std::vector<std::string> events_when(size_t n)
	{
		std::unique_lock<std::mutex> l(m_lock);
		m_eventAdded.wait_for(l, std::chrono::seconds(10), [&] { return m_events.size() >= n; });
		return m_events;
	}
	void accept_shares(bool b) { std::lock_guard<std::mutex> l(m_lock); m_acceptShares = b; }

	ScriptedHasher m_scripted;
	std::atomic<bool> m_stopped{ false };

private:
	std::vector<Handed> m_blocks, m_shares, m_aux;
	std::vector<std::string> m_events;
	std::condition_variable m_eventAdded;
	bool m_acceptShares = true;
};

hash filled_hash(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

// A hash whose upper 64 bits (what targets are compared with) are `upper`; the rest a fixed pattern.
hash hash_with_upper(uint64_t upper, uint8_t fill = 0x11)
{
	hash h = filled_hash(fill);
	memcpy(h.h + 24, &upper, sizeof(upper));
	return h;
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

std::string ok_reply(uint32_t id)
{
	return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"error\":null,\"result\":{\"status\":\"OK\"}}\n";
}

std::string error_reply(uint32_t id, const std::string& message)
{
	return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"" + message + "\"}}\n";
}

std::string nonce_hex(uint32_t nonce)
{
	uint8_t b[4];
	memcpy(b, &nonce, 4);
	return to_hex(b, 4);
}

std::string submit_line(uint32_t id, const std::string& job_id, const std::string& nonce, const hash& result)
{
	return "{\"id\":" + std::to_string(id) + ",\"method\":\"submit\",\"params\":{\"id\":\"x\",\"job_id\":\"" + job_id +
		"\",\"nonce\":\"" + nonce + "\",\"result\":\"" + to_hex(result.h, HASH_SIZE) + "\"}}\n";
}

raw_ip ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	raw_ip ip{};
	ip.data[10] = ip.data[11] = 0xFF;
	ip.data[12] = a;
	ip.data[13] = b;
	ip.data[14] = c;
	ip.data[15] = d;
	return ip;
}

// count submits in one text: ids and nonces counting up from the first ones.
std::string submit_lines(uint32_t count, uint32_t first_id, uint32_t first_nonce, const std::string& job_id, const hash& result)
{
	std::string lines;
	for (uint32_t i = 0; i < count; ++i) {
		lines += submit_line(first_id + i, job_id, nonce_hex(first_nonce + i), result);
	}
	return lines;
}

// Difficulties of the template: Monero 10^12, side chain 10^6. Hashes by their upper 64 bits:
constexpr uint64_t BLOCK_UPPER = 1000;                 // meets the Monero difficulty
constexpr uint64_t SIDECHAIN_UPPER = 1000000000;       // meets the side chain's only
constexpr uint64_t ORDINARY_UPPER = 100000000000000;   // meets a job of difficulty 10000 only
constexpr uint64_t LOW_UPPER = UINT64_MAX - 1;         // meets nothing

// A real template over a small chain of shares, and a Stratum server on loopback over it.
struct Rig
{
	explicit Rig(bool full_validation = false, const std::vector<AuxChainData>& aux_chains = {},
		uint32_t places = StratumServer::MAX_PLACES, const std::string& standing_file = std::string())
	{
		factory.reset(new test::ShareFactory(*sc.chain, sc.host));
		data = test::small_chain_miner_data(sc, *factory);
		data.aux_chains = aux_chains;
		sc.chain->set_difficulty_for_tests(difficulty_type(1000000, 0));
		tpl.update(data, mempool, sc.host.m_params);

		port = test::free_port();
		StratumServer::Config c;
		c.m_stratumAddresses = "127.0.0.1:" + std::to_string(port);
		c.m_stratumBanTime = 600;
		c.m_blockTemplate = &tpl;
		c.m_fullValidation = full_validation;
		c.m_places = places;
		c.m_standingFile = standing_file;
		config = c;
		server.reset(new StratumServer(&host, nullptr, c));
	}

	// The server stops (its record of addresses with work saved) and starts again on the same port.
	void restart()
	{
		server.reset();
		server.reset(new StratumServer(&host, nullptr, config));
	}

	~Rig()
	{
		host.m_scripted.set_gate(true);
		server.reset();
	}

	// Connects from `source`, logs in with a fixed difficulty of 10000 and keeps the first job.
	int login(const char* source, const std::string& name = "rig+9999")
	{
		const int fd = raw_connect("127.0.0.1", port, source);
		EXPECT_GE(fd, 0);
		EXPECT_TRUE(raw_send(fd, "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"" + name + "\",\"algo\":[\"rx/0\",\"rx/2\"]}}\n"));
		const std::string reply = test::recv_line(fd);
		job_id = member(reply, "job_id");
		EXPECT_EQ(job_id, "1") << reply;
		// The miner was sent 8 hex digits: the server checks against the target rebuilt from them.
		char text[16];
		EXPECT_EQ(member(reply, "target"), std::string(text, StratumServer::write_target_hex(text, StratumServer::target_of(difficulty_type(10000, 0)))));
		return fd;
	}

	std::string submit(int fd, uint32_t id, uint32_t nonce, const hash& result, const std::string& job = std::string())
	{
		EXPECT_TRUE(raw_send(fd, submit_line(id, job.empty() ? job_id : job, nonce_hex(nonce), result)));
		return test::recv_line(fd);
	}

	// Logs in from `source` and sends count side-chain shares in one write while the hasher holds the first check.
	int send_held_shares(const char* source, uint32_t count, uint32_t first_id)
	{
		const hash share = hash_with_upper(SIDECHAIN_UPPER);
		host.m_scripted.set(share, share);
		const int fd = login(source);
		host.m_scripted.set_gate(false);
		EXPECT_TRUE(raw_send(fd, submit_lines(count, first_id, 0, job_id, share)));
		return fd;
	}

	uint32_t template_id()
	{
		ReadLock lock(tpl.lock());
		return tpl.template_id();
	}

	SubmitHost host;
	test::TestSideChain sc;
	std::unique_ptr<test::ShareFactory> factory;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data;
	int port = 0;
	StratumServer::Config config;
	std::unique_ptr<StratumServer> server;
	std::string job_id;
};

TEST(StratumSubmitParams, ParamsTable)
{
	struct Row { const char* params; const char* warning; };
	const char* R64 = "0000000000000000000000000000000000000000000000000000000000000000";
	const std::string r = std::string("\"result\":\"") + R64 + "\"";
	const std::string rows_json[] = {
		"",
		"\"params\":[1]",
		"\"params\":{}",
		"\"params\":{\"id\":1}",
		"\"params\":{\"id\":\"a\"}",
		"\"params\":{\"id\":\"a\",\"job_id\":1}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\"}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":1}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":\"0100000\"}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":\"01000000\"}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":\"01000000\",\"result\":[]}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":\"01000000\",\"result\":\"00\"}",
		"\"params\":{\"id\":\"a\",\"job_id\":\"1\",\"nonce\":\"01000000\"," + r + "}",
	};
	const char* warnings[] = {
		" invalid JSON submit request ('params' field not found)",
		" invalid JSON submit request ('params' field is not an object)",
		" invalid submit params ('id' field not found)",
		" invalid submit params ('id' field is not a string)",
		" invalid submit params ('job_id' field not found)",
		" invalid submit params ('job_id' field is not a string)",
		" invalid submit params ('nonce' field not found)",
		" invalid submit params ('nonce' field is not a string)",
		" invalid submit params ('nonce' field has invalid length)",
		" invalid submit params ('result' field not found)",
		" invalid submit params ('result' field is not a string)",
		" invalid submit params ('result' field has invalid length)",
		nullptr,
	};
	for (size_t i = 0; i < sizeof(warnings) / sizeof(warnings[0]); ++i) {
		const std::string req = "{\"id\":1,\"method\":\"submit\"" + (rows_json[i].empty() ? std::string() : "," + rows_json[i]) + "}";
		rapidjson::Document d;
		ASSERT_FALSE(d.Parse(req.c_str()).HasParseError()) << req;
		const char *job, *nonce, *result;
		const char* w = StratumServer::read_submit_params(d, job, nonce, result);
		if (warnings[i]) {
			EXPECT_STREQ(w, warnings[i]) << req;
		}
		else {
			EXPECT_EQ(w, nullptr) << req;
			EXPECT_STREQ(job, "1");
			EXPECT_STREQ(nonce, "01000000");
			EXPECT_STREQ(result, R64);
		}
	}

	struct Job { const char* text; bool ok; uint32_t id; };
	const Job jobs[] = {
		{ "0000000a", true, 10 }, { "1A", true, 26 }, { "ffffffff", true, 0xFFFFFFFF }, { "", true, 0 }, { "0", true, 0 },
		{ "123456789", true, 0x23456789 }, { "10000000000000001", true, 1 }, { "1g", false, 0 }, { "-1", false, 0 }, { " 1", false, 0 },
	};
	for (const Job& j : jobs) {
		uint32_t id = 12345;
		EXPECT_EQ(StratumServer::parse_job_id(j.text, id), j.ok) << j.text;
		if (j.ok) {
			EXPECT_EQ(id, j.id) << j.text;
		}
	}
}

TEST(StratumSubmitRules, RebuiltTargetAndShareDifficulty)
{
	// Sent as 00100000: the miner's difficulty is 4,294,967,295 / 4096, and its target (2^64 - 1) / 1,048,575.
	EXPECT_EQ(StratumServer::rebuilt_target(0x0000100000000000ULL), UINT64_MAX / 1048575);
	EXPECT_EQ(StratumServer::rebuilt_target(0x0000100000000000ULL), 0x100001000010ULL);
	EXPECT_EQ(StratumServer::rebuilt_target(0x431BDD695E1ULL), 0x431BDD695E1ULL);
	EXPECT_EQ(StratumServer::rebuilt_target(1), 1u);
	EXPECT_EQ(StratumServer::rebuilt_target(UINT64_MAX), UINT64_MAX);
	EXPECT_EQ(StratumServer::rebuilt_target(StratumServer::TARGET_CAP), UINT64_MAX / (0xFFFFFFFFULL / 0x418937ULL));

	EXPECT_EQ(StratumServer::share_difficulty_of(0), 1u);
	EXPECT_EQ(StratumServer::share_difficulty_of(1), 1u);
	EXPECT_EQ(StratumServer::share_difficulty_of(2), 0x8000000000000000ULL);
	EXPECT_EQ(StratumServer::share_difficulty_of(3), 6148914691236517205ULL);
	EXPECT_EQ(StratumServer::share_difficulty_of(0x8000000000000000ULL), 2u);
	EXPECT_EQ(StratumServer::share_difficulty_of(UINT64_MAX), 1u);
	EXPECT_EQ(StratumServer::share_difficulty_of(StratumServer::target_of(difficulty_type(1000, 0))), 999u);
}

TEST(StratumSubmitRules, PackedDifficulties)
{
	struct Row { uint64_t d; uint16_t packed; uint64_t unpacked; };
	const Row rows[] = {
		{ 0, 0, 0 },
		{ 1000, 1000, 1000 },
		{ 2047, 2047, 2047 },
		{ 2048, 3072, 2048 },               // shift 1, mantissa 1024
		{ 2049, 3072, 2048 },
		{ 4095, 4095, 4094 },
		{ 4096, 5120, 4096 },
		{ 1000000, 20385, 999936 },         // shift 9: 9 * 2048 + 1953, back 1953 << 9
		{ 0x3FF7FFFFFFFULL, 65534, 2046ULL << 31 },
		{ 0x3FF80000000ULL, 0xFFFF, 2047ULL << 31 },
		{ UINT64_MAX, 0xFFFF, 2047ULL << 31 },
	};
	for (const Row& r : rows) {
		EXPECT_EQ(StratumServer::pack_difficulty(r.d), r.packed) << r.d;
		EXPECT_EQ(StratumServer::unpack_difficulty(StratumServer::pack_difficulty(r.d)), r.unpacked) << r.d;
	}
}

TEST(StratumSubmitRules, AutoDifficultyWindow)
{
	StratumServer server(nullptr, nullptr, StratumServer::Config());

	struct Step { uint64_t d; uint64_t t; uint64_t auto_diff; };
	auto run = [&](const std::vector<Step>& steps) {
		StratumServer::StratumClient c;
		c.m_owner = &server;
		for (size_t i = 0; i < steps.size(); ++i) {
			StratumServer::update_auto_diff(c, steps[i].d, steps[i].t);
			EXPECT_EQ(c.m_autoDiff, difficulty_type(steps[i].auto_diff, 0)) << "share " << (i + 1);
		}
		EXPECT_EQ(c.m_autoDiffIndex, steps.size());
		c.m_owner = nullptr;
	};

	// The first share sets it, even below 1000; shares 2 to 10 leave it; the 11th measures the window without
	// the first entry: (10 * 1200) * 30 / 10 s. The times wrap at 65,536.
	std::vector<Step> steps{ { 500, 65530, 500 } };
	for (uint64_t i = 1; i < 10; ++i) {
		steps.push_back({ 1200, 65530 + i, 500 });
	}
	steps.push_back({ 1200, 65540, 36000 });
	run(steps);

	// All in one second: a span of 1; a small result is raised to 1000.
	steps.assign(1, { 1200, 7, 1200 });
	for (uint64_t i = 1; i < 10; ++i) {
		steps.push_back({ 1200, 7, 1200 });
	}
	steps.push_back({ 1200, 7, 360000 });
	run(steps);
	steps.assign(11, { 1, 100, 1 });
	steps.back().auto_diff = 1000;
	run(steps);

	// Past 64 shares the entry written 64 shares ago leaves the window: 64 * 1200 * 30 / 64 s.
	steps.clear();
	for (uint64_t i = 0; i < 65; ++i) {
		steps.push_back({ 1200, 1000 + i, 0 });
	}
	{
		StratumServer::StratumClient c;
		c.m_owner = &server;
		for (const Step& s : steps) {
			StratumServer::update_auto_diff(c, s.d, s.t);
		}
		EXPECT_EQ(c.m_autoDiff, difficulty_type(36000, 0));
		EXPECT_EQ(c.m_autoDiffWindowSum, 64u * 1200);
		// Saturated packed difficulties: one huge share among them.
		StratumServer::update_auto_diff(c, UINT64_MAX, 1065);
		EXPECT_EQ(c.m_autoDiffWindowSum, 63u * 1200 + (2047ULL << 31));
		EXPECT_EQ(c.m_autoDiff, difficulty_type((63u * 1200 + (2047ULL << 31)) * 30 / 64, 0));
		c.m_owner = nullptr;
	}
}

TEST(StratumSubmit, OrdinarySharesJobsStaleRepeatsAndBan)
{
	Rig rig;
	LogCapture log;
	const int fd = rig.login("127.0.0.2");

	// The first share is checked to learn the connection's work; the next within the interval is accepted on the
	// submitted hash alone.
	rig.host.m_scripted.set(hash_with_upper(ORDINARY_UPPER), hash_with_upper(ORDINARY_UPPER));
	EXPECT_EQ(rig.submit(fd, 2, 1, hash_with_upper(ORDINARY_UPPER)), ok_reply(2));
	// A job id of nine or more digits keeps its low 32 bits.
	EXPECT_EQ(rig.submit(fd, 3, 2, hash_with_upper(ORDINARY_UPPER), "100000001"), ok_reply(3));
	EXPECT_EQ(rig.host.m_scripted.calls(), 1u);
	EXPECT_EQ(StratumServerTestAccess::autodiff_count(*rig.server), 2u);

	// The same (job, nonce) again: refused without a hash, -5.
	EXPECT_EQ(rig.submit(fd, 4, 1, hash_with_upper(ORDINARY_UPPER)), error_reply(4, "Duplicate share"));
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), -5);

	// Four newer jobs push job 1 out of the ring.
	for (int i = 0; i < 4; ++i) {
		rig.server->on_block(rig.tpl);
		EXPECT_EQ(member(test::recv_line(fd), "job_id"), std::to_string(2 + i));
	}
	EXPECT_EQ(rig.submit(fd, 5, 3, hash_with_upper(ORDINARY_UPPER)), error_reply(5, "Invalid job id"));
	EXPECT_TRUE(log.wait_for("got a share with invalid job id 1 (latest job sent has id 5)"));

	// The template of job 5 is dropped after five rebuilds: a stale share, no autodiff entry, no score change.
	for (int i = 0; i < 5; ++i) {
		rig.data.height += 1;
		rig.tpl.update(rig.data, rig.mempool, rig.sc.host.m_params);
	}
	EXPECT_EQ(rig.submit(fd, 6, 3, hash_with_upper(ORDINARY_UPPER), "5"), error_reply(6, "Stale share"));
	EXPECT_EQ(StratumServerTestAccess::autodiff_count(*rig.server), 2u);
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), -5);

	// Two low-difficulty shares: -10, then -15 closes. Its first share showed work: the address is not banned (a
	// NAT's rigs keep their address; an address without work is banned, see the ban table).
	rig.server->on_block(rig.tpl);
	EXPECT_EQ(member(test::recv_line(fd), "job_id"), "6");
	EXPECT_EQ(rig.submit(fd, 7, 4, hash_with_upper(LOW_UPPER), "6"), error_reply(7, "Low diff share"));
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), -10);
	EXPECT_EQ(rig.submit(fd, 8, 5, hash_with_upper(LOW_UPPER), "6"), error_reply(8, "Low diff share"));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	raw_ip ip{};
	ip.data[10] = ip.data[11] = 0xFF;
	ip.data[12] = 127;
	ip.data[15] = 2;
	EXPECT_FALSE(rig.server->is_banned(false, ip));

	// From 127.0.0.1 the third bad share only closes the connection.
	rig.host.m_scripted.set(hash_with_upper(LOW_UPPER), hash_with_upper(LOW_UPPER));
	const int local = rig.login("127.0.0.1");
	for (uint32_t i = 0; i < 3; ++i) {
		EXPECT_EQ(rig.submit(local, 10 + i, 100 + i, hash_with_upper(LOW_UPPER)), error_reply(10 + i, "Low diff share"));
	}
	EXPECT_TRUE(raw_wait_closed(local));
	raw_close(local);
	ip.data[15] = 1;
	EXPECT_FALSE(rig.server->is_banned(false, ip));

	// Malformed ids close the connection (no ban from here).
	for (const char* bad : { "0", "", "x1" }) {
		const int f = rig.login("127.0.0.1");
		EXPECT_TRUE(raw_send(f, submit_line(20, bad, "01000000", hash_with_upper(ORDINARY_UPPER))));
		EXPECT_TRUE(raw_wait_closed(f)) << bad;
		raw_close(f);
	}
	EXPECT_TRUE(log.wait_for("invalid params ('job_id' can't be 0)"));
	EXPECT_TRUE(log.wait_for("invalid params ('job_id' is not a hex integer)"));
}

TEST(StratumSubmit, FullValidationScoresAndHasherFailure)
{
	Rig rig(true);
	const int fd = rig.login("127.0.0.3");
	const hash good = hash_with_upper(ORDINARY_UPPER);

	rig.host.m_scripted.set(good, good);
	EXPECT_EQ(rig.submit(fd, 2, 0x04030201, good), ok_reply(2));
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), 1);

	// The hasher saw the job's blob with the nonce written at its offset.
	{
		uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		uint64_t height, nonce_offset;
		difficulty_type d1, d2, d3;
		hash seed;
		const uint32_t size = rig.tpl.get_hashing_blob(rig.template_id(), 0, blob, height, d1, d2, d3, seed, nonce_offset);
		ASSERT_GT(size, 0u);
		const std::vector<uint8_t> seen = rig.host.m_scripted.last_blob();
		ASSERT_EQ(seen.size(), size);
		EXPECT_EQ(seen[nonce_offset], 1);
		EXPECT_EQ(seen[nonce_offset + 3], 4);
		// Outside the nonce the blob is the job's own (extra nonces differ per connection, so compare the header).
		EXPECT_EQ(memcmp(seen.data(), blob, nonce_offset), 0);
	}

	rig.host.m_scripted.set(good, good, true);
	EXPECT_EQ(rig.submit(fd, 4, 3, good), error_reply(4, "Couldn't check PoW"));
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), 1);

	// 998 + 1 + 1 + 1 stays at 1000.
	StratumServerTestAccess::set_score(*rig.server, 998);
	rig.host.m_scripted.set(good, good);
	for (uint32_t i = 0; i < 3; ++i) {
		EXPECT_EQ(rig.submit(fd, 5 + i, 10 + i, good), ok_reply(5 + i));
	}
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), 1000);

	// An ordinary share with a wrong hash is "Invalid PoW" with full validation: made up, whatever the score, it
	// closes the connection.
	rig.host.m_scripted.set(filled_hash(9), filled_hash(9));
	EXPECT_EQ(rig.submit(fd, 8, 20, good), error_reply(8, "Invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
}

TEST(StratumSubmit, SideChainSharesEffortRollBackUnstableHardwareAndBans)
{
	Rig rig;
	LogCapture log;
	const int fd = rig.login("127.0.0.4");
	const uint32_t tid = rig.template_id();

	{
		uint64_t h, sh;
		difficulty_type md, ad, sd;
		ASSERT_TRUE(rig.tpl.get_difficulties(tid, h, sh, md, ad, sd));
		ASSERT_EQ(sd, difficulty_type(1000000, 0));
	}

	// Effort: total hashes - effort base + share difficulty = 3,000,000 over a side-chain difficulty of 1,000,000.
	const uint64_t share_diff = StratumServer::share_difficulty_of(StratumServer::rebuilt_target(StratumServer::target_of(difficulty_type(10000, 0))));
	StratumServerTestAccess::set_hashes(*rig.server, 3000000 - share_diff + 500, 500);

	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	rig.host.m_scripted.set(share, share);
	EXPECT_EQ(rig.submit(fd, 2, 7, share), ok_reply(2));
	EXPECT_TRUE(log.wait_for(", diff 1000000, client 127.0.0.4:"));
	EXPECT_TRUE(log.wait_for(", user rig, effort 300.000%"));
	EXPECT_TRUE(log.wait_for("SHARE FOUND: mainchain height " + std::to_string(rig.data.height) + ", sidechain height "));
	ASSERT_EQ(rig.host.shares().size(), 1u);
	EXPECT_EQ(rig.host.shares()[0].template_id, tid);
	EXPECT_EQ(rig.host.shares()[0].nonce, 7u);
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), 1);
	EXPECT_EQ(StratumServerTestAccess::effort_base(*rig.server), 3000500u);
	EXPECT_EQ(rig.server->get_stats().shares_found, 1u);

	// Refused by the node: "Submit failed", the statistics rolled back, the score still +1.
	rig.host.accept_shares(false);
	EXPECT_EQ(rig.submit(fd, 3, 8, share), error_reply(3, "Submit failed"));
	EXPECT_TRUE(log.wait_for("INVALID SHARE: mainchain height "));
	EXPECT_TRUE(log.wait_for(", user rig, reason: submit failed"));
	const StratumServer::Stats st = rig.server->get_stats();
	EXPECT_EQ(st.shares_found, 1u);
	EXPECT_EQ(st.shares_failed, 1u);
	EXPECT_EQ(StratumServerTestAccess::effort_base(*rig.server), 3000500u);
	EXPECT_EQ(StratumServerTestAccess::score(*rig.server), 2);
	rig.host.accept_shares(true);

	// First hash differs, the light-mode one equals the submitted hash: our machine is at fault, the share counts.
	rig.host.m_scripted.set(filled_hash(5), share);
	EXPECT_EQ(rig.submit(fd, 4, 9, share), ok_reply(4));
	EXPECT_TRUE(log.wait_for("UNSTABLE HARDWARE DETECTED: Calculated the same hash twice, got different results: " +
		to_hex(filled_hash(5).h, HASH_SIZE) + " != " + to_hex(share.h, HASH_SIZE)));

	// Both computations agree on another hash: the miner's hash is wrong.
	const uint32_t light_before = rig.host.m_scripted.light_calls();
	rig.host.m_scripted.set(filled_hash(5), filled_hash(5));
	EXPECT_EQ(rig.submit(fd, 5, 10, share), error_reply(5, "Invalid PoW"));
	EXPECT_EQ(rig.host.m_scripted.light_calls(), light_before + 1);
	EXPECT_TRUE(log.wait_for("reason: invalid PoW"));
	// A made-up share ends its connection at once.
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);

	// A Monero block is handed over before the check, even though its PoW then fails.
	const int claimer = rig.login("127.0.0.4");
	EXPECT_TRUE(raw_send(claimer, submit_line(6, rig.job_id, "01000000", hash_with_upper(BLOCK_UPPER))));
	EXPECT_EQ(test::recv_line(claimer), error_reply(6, "Invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(claimer));
	raw_close(claimer);
	ASSERT_EQ(rig.host.blocks().size(), 1u);
	EXPECT_EQ(rig.host.blocks()[0].template_id, tid);
	EXPECT_EQ(rig.host.blocks()[0].nonce, 1u);
	EXPECT_TRUE(log.wait_for("client 127.0.0.4:"));
	EXPECT_TRUE(log.wait_for(" user rig found a mainchain block at height " + std::to_string(rig.data.height) + ", submitting it"));

	// Banned after it connected: the ban refuses new connections, this one is answered on its merits.
	const int there = rig.login("127.0.0.4");
	rig.server->ban(false, ipv4(127, 0, 0, 4), 600);
	const uint32_t calls = rig.host.m_scripted.calls();
	rig.host.m_scripted.set(share, share);
	EXPECT_EQ(rig.submit(there, 7, 11, share), ok_reply(7));
	EXPECT_EQ(rig.host.m_scripted.calls(), calls + 1);
	const int refused = raw_connect("127.0.0.1", rig.port, "127.0.0.4");
	EXPECT_TRUE(raw_wait_closed(refused));
	raw_close(refused);
	raw_close(there);
}

TEST(StratumSubmit, QueuedChecksAnsweredInOrder)
{
	Rig rig;
	LogCapture log;
	const int fd = rig.login("127.0.0.5");
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	rig.host.m_scripted.set(share, share);

	// The first check waits in the hasher; the next two queue behind it.
	rig.host.m_scripted.set_gate(false);
	std::string lines;
	for (uint32_t i = 0; i < 3; ++i) {
		lines += submit_line(11 + i, rig.job_id, nonce_hex(20 + i), share);
	}
	ASSERT_TRUE(raw_send(fd, lines));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 2"));
	EXPECT_TRUE(test::raw_recv(fd, 1, 200).empty()) << "no answer while the first check runs";
	rig.host.m_scripted.set_gate(true);

	for (uint32_t i = 0; i < 3; ++i) {
		EXPECT_EQ(test::recv_line(fd), ok_reply(11 + i));
	}
	EXPECT_TRUE(log.wait_for("on_after_share_found: pending share checks count = 1"));
	EXPECT_TRUE(log.wait_for("on_after_share_found: pending share checks count = 0"));
	const std::vector<Handed> shares = rig.host.shares();
	ASSERT_EQ(shares.size(), 3u);
	for (uint32_t i = 0; i < 3; ++i) {
		EXPECT_EQ(shares[i].nonce, 20 + i);
	}
	raw_close(fd);
}

// A proxy's burst of lines in one write: the limit is one line's, not the read's.
TEST(StratumSubmit, BurstOfSharesInOneWriteAllAnswered)
{
	Rig rig;
	const int fd = rig.login("127.0.0.7");
	rig.host.m_scripted.set(hash_with_upper(ORDINARY_UPPER), hash_with_upper(ORDINARY_UPPER));

	const std::string burst = submit_lines(100, 100, 1000, rig.job_id, hash_with_upper(ORDINARY_UPPER));
	ASSERT_GT(burst.size(), 10u * StratumServer::STRATUM_BUF_SIZE);
	ASSERT_TRUE(raw_send(fd, burst));
	// The first share's look at the connection's work may answer it after the others.
	std::vector<std::string> replies, expected;
	for (uint32_t i = 0; i < 100; ++i) {
		replies.push_back(test::recv_line(fd));
		expected.push_back(ok_reply(100 + i));
	}
	std::sort(replies.begin(), replies.end());
	std::sort(expected.begin(), expected.end());
	ASSERT_EQ(replies, expected);
	EXPECT_EQ(StratumServerTestAccess::autodiff_count(*rig.server), 100u);

	// One line longer than the buffer (1,024 characters and its newline) is still refused; the connection showed
	// work, so its address is not banned.
	LogCapture log;
	ASSERT_TRUE(raw_send(fd, std::string(StratumServer::STRATUM_BUF_SIZE, ' ') + "\n"));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	EXPECT_TRUE(log.wait_for("client 127.0.0.7:"));
	EXPECT_TRUE(log.wait_for(" sent too long Stratum message"));
	raw_ip ip{};
	ip.data[10] = ip.data[11] = 0xFF;
	ip.data[12] = 127;
	ip.data[15] = 7;
	EXPECT_FALSE(rig.server->is_banned(false, ip));
}

// A claimed Monero block goes to the node before its check, unless the connection or its address claimed a
// made-up one lately, or has a claim still in check: then the block goes only once its PoW checked out.
TEST(StratumSubmit, ClaimsAfterAFakeBlockAreCheckedBeforeHandOver)
{
	Rig rig;
	LogCapture log;
	const hash claim = hash_with_upper(BLOCK_UPPER);
	ScriptedHasher& hasher = rig.host.m_scripted;

	// From 127.0.0.1, never banned: the first fake claim goes to the node, the next waits for its check.
	int fd = rig.login("127.0.0.1");
	hasher.set(filled_hash(9), filled_hash(9));
	EXPECT_EQ(rig.submit(fd, 2, 1, claim), error_reply(2, "Invalid PoW"));
	EXPECT_EQ(rig.host.blocks().size(), 1u);
	EXPECT_TRUE(log.wait_for(" claimed a mainchain block with invalid PoW; its claims are checked before they go to the daemon for the next 600 seconds"));
	// The made-up claim ended the connection; the address's next one is checked first.
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);
	fd = rig.login("127.0.0.1");
	EXPECT_EQ(rig.submit(fd, 3, 2, claim), error_reply(3, "Invalid PoW"));
	EXPECT_EQ(rig.host.blocks().size(), 1u) << "a made-up claim after a made-up claim reached the node";
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);

	// A real block from there still gets through, after its check.
	hasher.set(claim, claim);
	fd = rig.login("127.0.0.1");
	EXPECT_EQ(rig.submit(fd, 4, 3, claim), ok_reply(4));
	ASSERT_EQ(rig.host.blocks().size(), 2u);
	EXPECT_EQ(rig.host.blocks()[1].nonce, 3u);
	EXPECT_TRUE(log.wait_for(" found a mainchain block at height " + std::to_string(rig.data.height) + ", its PoW checked out, submitting it"));
	raw_close(fd);

	// A made-up claim from anywhere closes the gate for every address for a while: fresh addresses are cheap.
	const int other = rig.login("127.0.0.8");
	hasher.set(claim, claim);
	EXPECT_EQ(rig.submit(other, 6, 5, claim), ok_reply(6));
	ASSERT_EQ(rig.host.blocks().size(), 3u);
	EXPECT_EQ(rig.host.blocks()[2].nonce, 5u);
	EXPECT_TRUE(log.wait_for_count(", its PoW checked out, submitting it", 2));
	EXPECT_EQ(log.count(", its PoW checked out, submitting it"), 2u);

	// Once it is open again, two claims in one write: the first goes at once, the second waits for the first one's
	// check.
	StratumServerTestAccess::open_claim_gate(*rig.server);
	const uint32_t calls = hasher.calls();
	hasher.set_gate(false);
	ASSERT_TRUE(raw_send(other, submit_line(7, rig.job_id, nonce_hex(6), claim) + submit_line(8, rig.job_id, nonce_hex(7), claim)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 1"));
	ASSERT_EQ(rig.host.blocks().size(), 4u);
	EXPECT_EQ(rig.host.blocks()[3].nonce, 6u);
	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(other), ok_reply(7));
	EXPECT_EQ(test::recv_line(other), ok_reply(8));
	EXPECT_GE(hasher.calls(), calls + 2);
	ASSERT_EQ(rig.host.blocks().size(), 5u);
	EXPECT_EQ(rig.host.blocks()[4].nonce, 7u);
	raw_close(other);
}

// A local flooder of made-up blocks (never banned, reconnecting whenever closed) beside an honest miner: the
// flooder's claims stop reaching the node as soon as its first one failed, the honest miner's all get there, and
// the log does not grow with the flood.
TEST(StratumSubmit, LocalFlooderOfFakeBlocksBesideAnHonestMiner)
{
	Rig rig;
	LogCapture log;
	const hash real = hash_with_upper(BLOCK_UPPER);
	rig.host.m_scripted.set(real, real);
	constexpr uint32_t HONEST_NONCES = 1000000;

	std::atomic<bool> stop{ false };
	std::atomic<uint32_t> flood_sent{ 0 }, connections{ 0 };
	std::thread flooder([&] {
		uint32_t nonce = 0;
		while (!stop) {
			const int fd = raw_connect("127.0.0.1", rig.port);
			if (fd < 0) {
				break;
			}
			++connections;
			if (raw_send(fd, "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"flood\",\"algo\":[\"rx/2\"]}}\n") &&
				!test::recv_line(fd).empty()) {
				while (!stop && raw_send(fd, submit_lines(20, 2, nonce, "1", hash()))) {
					nonce += 20;
					flood_sent += 20;
					test::raw_recv(fd, 65536, 1);
				}
			}
			raw_close(fd);
		}
	});

	const int honest = rig.login("127.0.0.11");
	uint32_t honest_sent = 0;
	for (uint32_t i = 0; i < 40; ++i) {
		EXPECT_EQ(rig.submit(honest, 100 + i, HONEST_NONCES + i, real), ok_reply(100 + i));
		++honest_sent;
		std::this_thread::sleep_for(std::chrono::milliseconds(25));
	}
	stop = true;
	flooder.join();
	raw_close(honest);

	uint32_t flood_handed = 0, honest_handed = 0;
	for (const Handed& h : rig.host.blocks()) {
		++((h.nonce >= HONEST_NONCES) ? honest_handed : flood_handed);
	}
	EXPECT_GT(flood_sent.load(), 100u);
	EXPECT_GT(connections.load(), 1u) << "the flooder was never closed";
	// Its first claim goes unchecked; one more only when the connection was dropped before that check ended.
	EXPECT_LE(flood_handed, 3u) << "of " << flood_sent.load() << " made-up claims";
	EXPECT_EQ(honest_handed, honest_sent);
	EXPECT_LT(log.count("INVALID SHARE"), 10u);
	EXPECT_LT(log.count("claims a mainchain block at height"), 10u);
}

// A flooder that reconnects before its first made-up claim is checked leaves its connections' claims queued: each
// connection's own fake verdict drops the rest of that connection's claims (one check per connection, not per
// claim), and a miner still connected from the same address keeps its check.
TEST(StratumSubmit, FakeVerdictDropsTheQueuedClaimsOfItsOwnConnectionThatLeft)
{
	Rig rig;
	LogCapture log;
	const hash claim = hash_with_upper(BLOCK_UPPER);
	ScriptedHasher& hasher = rig.host.m_scripted;
	hasher.set(filled_hash(9), filled_hash(9));
	hasher.set_gate(false);

	// Three short-lived connections, five claims each: each one's first goes to the node at once, the rest wait.
	uint32_t id = 10;
	for (int i = 0; i < 3; ++i) {
		const int fd = rig.login("127.0.0.1");
		ASSERT_TRUE(raw_send(fd, submit_lines(5, id, id, rig.job_id, claim)));
		id += 5;
		EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(5 * i + 4)));
		raw_close(fd);
		const uint64_t deadline = test::wall_ms() + 10000;
		while ((rig.server->num_connections() > 0) && (test::wall_ms() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_EQ(rig.server->num_connections(), 0u);
	}
	EXPECT_EQ(rig.host.blocks().size(), 3u);

	// A miner from the same address, still connected, with a share waiting too.
	const int miner = rig.login("127.0.0.1");
	ASSERT_TRUE(raw_send(miner, submit_line(100, rig.job_id, nonce_hex(100), hash_with_upper(SIDECHAIN_UPPER))));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 15"));

	const uint32_t calls = hasher.calls();
	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(miner), error_reply(100, "Invalid PoW"));
	EXPECT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	EXPECT_TRUE(log.wait_for_count("dropped 4 waiting block claims of its connection that left", 3));
	// Each connection's first claim and the miner's share (an invalid hash is made twice): none of the twelve claims
	// left behind.
	EXPECT_EQ(hasher.calls(), calls + 8);
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 0u);
	EXPECT_EQ(rig.host.blocks().size(), 3u);
	raw_close(miner);
}

// A connection caught making up a share is closed with every waiting check of its own, its claims already handed to
// the node too: the daemon judges those, and a faker's claim is not worth a check.
TEST(StratumSubmit, AMadeUpShareDropsItsClaimsAlreadyHandedOver)
{
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash real = hash_with_upper(BLOCK_UPPER);
	// Every hash comes out as this block: a side-chain share sent with another result is made up.
	hasher.set(real, real);
	const int fd = rig.login("127.0.0.90");

	// The made-up share's check is held at the hasher; meanwhile the connection claims a block, which goes to the
	// node at once and waits for its check.
	hasher.set_gate(false);
	const uint32_t entered = hasher.entered();
	ASSERT_TRUE(raw_send(fd, submit_line(2, rig.job_id, nonce_hex(1), hash_with_upper(SIDECHAIN_UPPER))));
	ASSERT_TRUE(hasher.wait_entered(entered + 1));
	StratumServerTestAccess::open_claim_gate(*rig.server);
	ASSERT_TRUE(raw_send(fd, submit_line(3, rig.job_id, nonce_hex(2), real)));
	const uint64_t deadline = test::wall_ms() + 10000;
	while (rig.host.blocks().empty() && (test::wall_ms() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_EQ(rig.host.blocks().size(), 1u);
	EXPECT_FALSE(rig.host.blocks()[0].checked);

	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(fd), error_reply(2, "Invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(fd));
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	// The made-up share's two hashes (its own and the light-mode look), none for the claim.
	EXPECT_EQ(hasher.entered(), entered + 2) << "the claim of a connection caught making up a share was still checked";
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 0u);
	raw_close(fd);
}

TEST(StratumSubmit, PendingChecksOfAConnectionAreBounded)
{
	Rig rig;
	LogCapture log;
	// The connection fills its bound, and one share more drops it. Local, so no ban stops the checks early.
	const int fd = rig.send_held_shares("127.0.0.1", StratumServer::MAX_PENDING_SHARE_CHECKS + 1, 10);
	EXPECT_TRUE(raw_wait_closed(fd, 10000));
	raw_close(fd);
	EXPECT_TRUE(log.wait_for(" has 256 share checks waiting, more than any honest miner sends; dropping it"));
	// What it left waiting goes with it: nobody waits for those answers.
	EXPECT_TRUE(log.wait_for(" dropped with its 255 waiting share checks"));
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 0u);
	rig.host.m_scripted.set_gate(true);
	const uint64_t deadline = test::wall_ms() + 10000;
	while (rig.host.shares().empty() && (test::wall_ms() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	EXPECT_EQ(rig.host.shares().size(), 1u) << "the running check did not finish";
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 0u);
	EXPECT_EQ(rig.host.m_scripted.calls(), 1u);
}

// Waiting checks go by lanes: block claims of connected miners before ordinary checks, and within a lane one
// check per address in turn, so neither a busy address nor a pile of shares holds a block back.
TEST(StratumSubmit, ClaimsGoFirstAndAddressesTakeTurns)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash claim = hash_with_upper(BLOCK_UPPER);
	hasher.set(share, share);
	hasher.set_for_nonce(200, claim);
	StratumServerTestAccess::close_claim_gate(*rig.server);

	const int busy = rig.login("127.0.0.21");
	const int quiet = rig.login("127.0.0.22");
	const int finder = rig.login("127.0.0.23");
	hasher.set_gate(false);
	ASSERT_TRUE(raw_send(busy, submit_lines(5, 10, 1, rig.job_id, share)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 4"));
	ASSERT_TRUE(raw_send(quiet, submit_line(20, rig.job_id, nonce_hex(100), share)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 5"));
	ASSERT_TRUE(raw_send(finder, submit_line(30, rig.job_id, nonce_hex(200), claim)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 6"));
	EXPECT_TRUE(rig.host.blocks().empty()) << "the claim went to the node unchecked";
	hasher.set_gate(true);

	EXPECT_EQ(test::recv_line(finder), ok_reply(30));
	EXPECT_EQ(test::recv_line(quiet), ok_reply(20));
	for (uint32_t i = 0; i < 5; ++i) {
		EXPECT_EQ(test::recv_line(busy), ok_reply(10 + i));
	}
	const std::vector<std::string> expected = { "share 1", "block 200", "share 200", "share 2", "share 100", "share 3", "share 4", "share 5" };
	EXPECT_EQ(rig.host.events(), expected);
	ASSERT_EQ(rig.host.blocks().size(), 1u);
	EXPECT_TRUE(rig.host.blocks()[0].checked) << "a checked block went to the node marked unchecked";
	raw_close(busy);
	raw_close(quiet);
	raw_close(finder);
}

// A connection that leaves takes its waiting ordinary checks with it, but its block claim is still checked and,
// when real, goes to the node.
TEST(StratumSubmit, LeavingDropsOrdinaryChecksAndKeepsTheClaim)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash claim = hash_with_upper(BLOCK_UPPER);
	hasher.set(share, share);
	hasher.set_for_nonce(14, claim);
	StratumServerTestAccess::close_claim_gate(*rig.server);

	const int miner = rig.login("127.0.0.31");
	const int leaver = rig.login("127.0.0.32");
	hasher.set_gate(false);
	ASSERT_TRUE(raw_send(miner, submit_line(10, rig.job_id, nonce_hex(1), share)));
	// The miner's share is the running check before the leaver's lines come in (the loop may read either socket first).
	ASSERT_TRUE(hasher.wait_entered(1));
	ASSERT_TRUE(raw_send(leaver, submit_lines(3, 20, 11, rig.job_id, share) + submit_line(23, rig.job_id, nonce_hex(14), claim)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 4"));
	raw_close(leaver);
	EXPECT_TRUE(log.wait_for(" left, dropped its 3 waiting share checks"));
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 1u);
	EXPECT_EQ(StratumServerTestAccess::waiting(*rig.server, StratumServer::CheckQueue::SUSPECT_CLAIMS), 1u);

	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(miner), ok_reply(10));
	EXPECT_TRUE(log.wait_for("on_after_share_found: pending share checks count = 0"));
	EXPECT_TRUE(log.wait_for(", its PoW checked out, submitting it"));
	const std::vector<std::string> expected = { "share 1", "block 14", "share 14" };
	EXPECT_EQ(rig.host.events_when(expected.size()), expected);
	raw_close(miner);
}

// Other addresses filling the ordinary lane (a spray from many) cost an honest miner this one check, never its
// connection: only an address's own bound drops it.
TEST(StratumSubmit, FullLaneOfOtherAddressesDoesNotDropAMiner)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	hasher.set_gate(false);

	// 8 addresses with two connections of 256 shares each, and one more share: the lane's 4,096 waiting places
	// taken (the first share is the running check), no address past its own 512.
	std::vector<int> fds;
	const uint32_t per_connection = StratumServer::MAX_PENDING_SHARE_CHECKS;
	for (uint32_t a = 1; a <= 8; ++a) {
		const std::string source = "127.0.4." + std::to_string(a);
		for (uint32_t c = 0; c < 2; ++c) {
			fds.push_back(rig.login(source.c_str()));
			ASSERT_TRUE(raw_send(fds.back(), submit_lines(per_connection, 10, 1000 * c, rig.job_id, share)));
		}
	}
	fds.push_back(rig.login("127.0.4.9"));
	ASSERT_TRUE(raw_send(fds.back(), submit_line(10, rig.job_id, nonce_hex(1), share)));
	ASSERT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(StratumServer::MAX_WAITING_SHARES)));
	ASSERT_EQ(StratumServerTestAccess::waiting(*rig.server, StratumServer::CheckQueue::SHARES), StratumServer::MAX_WAITING_SHARES);

	const int honest = rig.login("127.0.5.1");
	EXPECT_EQ(rig.submit(honest, 7, 1, share), error_reply(7, "Couldn't check PoW"));
	EXPECT_TRUE(test::raw_stays_open(honest, 300)) << "a full lane of other addresses closed an honest miner";

	hasher.set_gate(true);
	raw_close(honest);
	for (int fd : fds) raw_close(fd);
}

namespace {
std::atomic<int64_t> g_clockShiftUs{ 0 };
int64_t shifted_clock()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() + g_clockShiftUs.load();
}
} // namespace

// Made-up claims from many addresses, one each: only a small burst of claims goes to the node before its check,
// an honest miner's real block is checked ahead of the spray's claims and goes at once, and after made-up claims
// were found every claim is checked first for a while, until the budget is open again.
TEST(StratumSubmit, SprayOfClaimsFromManyAddressesSpendsTheUncheckedBudget)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash real = hash_with_upper(BLOCK_UPPER);
	hasher.set(real, real);

	const int honest = rig.login("127.0.0.50");
	hasher.set_gate(false);
	constexpr uint32_t SPRAY = 20;
	for (uint32_t i = 0; i < SPRAY; ++i) {
		const std::string source = "127.1.0." + std::to_string(i + 1);
		const int fd = rig.login(source.c_str());
		ASSERT_TRUE(raw_send(fd, submit_line(2, rig.job_id, nonce_hex(1000 + i), hash())));
		if (i > 0) {
			EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(i)));
		}
		raw_close(fd);
	}
	const uint64_t deadline = test::wall_ms() + 10000;
	while ((rig.server->num_connections() > 1) && (test::wall_ms() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_EQ(rig.server->num_connections(), 1u);
	ASSERT_EQ(rig.host.blocks().size(), StratumServer::UNCHECKED_CLAIM_BURST) << "claims from fresh addresses went to the node unchecked";
	EXPECT_EQ(StratumServerTestAccess::waiting(*rig.server, StratumServer::CheckQueue::SUSPECT_CLAIMS), SPRAY - 1);

	// The honest miner's block waits for the running check and its own.
	ASSERT_TRUE(raw_send(honest, submit_line(10, rig.job_id, nonce_hex(5000), real)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(SPRAY)));
	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(honest), ok_reply(10));
	ASSERT_EQ(rig.host.blocks().size(), StratumServer::UNCHECKED_CLAIM_BURST + 1);
	const Handed block = rig.host.blocks().back();
	EXPECT_EQ(block.nonce, 5000u);
	EXPECT_TRUE(block.checked);
	// One made-up claim's check (a second light-mode hash for its mismatch) and the block's own.
	EXPECT_LE(block.hasher_calls, 3u);
	EXPECT_TRUE(log.wait_for("on_after_share_found: pending share checks count = 0"));
	// The last made-up claim's verdict closes the gate as of its own time: it must be in before the clock moves on.
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	EXPECT_EQ(rig.host.blocks().size(), StratumServer::UNCHECKED_CLAIM_BURST + 1) << "a made-up claim reached the node after its check";

	// Long after the budget would have filled again, the made-up claims found keep every claim checked first; once
	// they are old enough, a claim goes at once again.
	set_steady_clock_override(&shifted_clock);
	g_clockShiftUs = static_cast<int64_t>(StratumServer::UNCHECKED_CLAIM_INTERVAL_MS * StratumServer::UNCHECKED_CLAIM_BURST * 1000);
	EXPECT_EQ(rig.submit(honest, 11, 5001, real), ok_reply(11));
	EXPECT_TRUE(rig.host.blocks().back().checked);
	g_clockShiftUs = static_cast<int64_t>(StratumServer::CLAIM_GATE_CLOSED_SECONDS + 1) * 1000000;
	EXPECT_EQ(rig.submit(honest, 12, 5002, real), ok_reply(12));
	set_steady_clock_override(nullptr);
	ASSERT_EQ(rig.host.blocks().size(), StratumServer::UNCHECKED_CLAIM_BURST + 3);
	EXPECT_EQ(rig.host.blocks().back().nonce, 5002u);
	EXPECT_FALSE(rig.host.blocks().back().checked);
	raw_close(honest);
}

// An aux-chain claim is checked even below the side chain's difficulty, and always before it goes to the node (it
// never spends the Monero claims' budget); a made-up one marks its connection as a made-up Monero claim does.
TEST(StratumSubmit, AuxClaimsAreCheckedAndGatedAsBlockClaims)
{
	AuxChainData chain;
	chain.chain_id = filled_hash(0xA1);
	chain.aux_hash = filled_hash(0xA2);
	chain.difficulty = difficulty_type(100000, 0);
	Rig rig(false, { chain });
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	// Meets the aux chain and the job, not the side chain nor Monero.
	const hash aux = hash_with_upper(ORDINARY_UPPER);
	hasher.set(filled_hash(9), filled_hash(9));

	// From 127.0.0.1, never banned: each made-up claim ends its connection, and the miner comes back.
	int fd = rig.login("127.0.0.1");
	EXPECT_EQ(rig.submit(fd, 2, 1, aux), error_reply(2, "Invalid PoW")) << "an aux claim was not checked";
	EXPECT_TRUE(rig.host.aux().empty()) << "a made-up aux claim reached the node";
	EXPECT_TRUE(log.wait_for(" claimed an aux block with invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);

	fd = rig.login("127.0.0.1");
	EXPECT_EQ(rig.submit(fd, 3, 2, aux), error_reply(3, "Invalid PoW"));
	EXPECT_TRUE(rig.host.aux().empty()) << "a made-up aux claim after a made-up claim reached the node";
	EXPECT_TRUE(raw_wait_closed(fd));
	raw_close(fd);

	hasher.set(aux, aux);
	fd = rig.login("127.0.0.1");
	EXPECT_EQ(rig.submit(fd, 4, 3, aux), ok_reply(4));
	ASSERT_EQ(rig.host.aux().size(), 1u);
	EXPECT_EQ(rig.host.aux()[0].nonce, 3u);
	EXPECT_TRUE(log.wait_for(" found an aux block for chain_id " + to_hex(chain.chain_id.h, HASH_SIZE) + ", its PoW checked out, submitting it"));
	EXPECT_TRUE(rig.host.blocks().empty());
	raw_close(fd);
}

// At stop the waiting checks are dropped: the node's shutdown waits for running checks only.
TEST(StratumSubmit, WaitingChecksDroppedWhenTheNodeStops)
{
	Rig rig;
	LogCapture log;
	const int fd = rig.send_held_shares("127.0.0.10", 5, 20);
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 4"));

	rig.host.m_stopped = true;
	rig.host.m_scripted.set_gate(true);
	// The running check finishes (its share is processed anyway); the four behind it are not checked.
	EXPECT_EQ(test::recv_line(fd), ok_reply(20));
	EXPECT_TRUE(log.wait_for("dropped 4 waiting share checks"));
	EXPECT_EQ(StratumServerTestAccess::pending(*rig.server), 0u);
	EXPECT_EQ(rig.host.m_scripted.calls(), 1u);
	EXPECT_EQ(rig.host.shares().size(), 1u);

	// A stopping node takes no more blocks (it would submit them on the caller's thread) and no more shares: the
	// miner is told so.
	const hash claim = hash_with_upper(BLOCK_UPPER);
	EXPECT_EQ(rig.submit(fd, 30, 100, claim), error_reply(30, "Node is shutting down"));
	EXPECT_EQ(rig.submit(fd, 31, 101, hash_with_upper(SIDECHAIN_UPPER)), error_reply(31, "Node is shutting down"));
	EXPECT_TRUE(rig.host.blocks().empty());
	EXPECT_EQ(rig.host.shares().size(), 1u);
	EXPECT_EQ(rig.host.m_scripted.calls(), 1u);
	EXPECT_EQ(log.count(" found a mainchain block at height "), 0u);
	raw_close(fd);
}

// A sprayer's connection: logs in from `source`, sends a made-up claim and then a share of a job it was never sent
// (answered at once), and waits for that answer or its closing: then the server has taken the claim.
int spray_connection(Rig& rig, const std::string& source, const hash& fake, uint32_t nonce)
{
	const int fd = rig.login(source.c_str());
	EXPECT_TRUE(raw_send(fd, submit_line(2, rig.job_id, nonce_hex(nonce), fake) + submit_line(3, "ffff", nonce_hex(nonce), fake)));
	for (std::string line = test::recv_line(fd); !line.empty() && (line.find("\"id\":3,") == std::string::npos); line = test::recv_line(fd)) {
	}
	return fd;
}

void wait_for_connections(StratumServer& server, uint32_t n)
{
	const uint64_t deadline = test::wall_ms() + 10000;
	while ((server.num_connections() != n) && (test::wall_ms() < deadline)) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_EQ(server.num_connections(), n);
}

// The fate of a real block (or side-chain share) from a miner that has shown work (one side-chain share whose PoW
// checked out), sent after a spray of made-up claims while every claim waits for its check, for each shape of spray:
// connections that stay or leave at once, from one address or from many, claiming a Monero block, a side-chain share
// or an aux block. In every shape it is the next check after the running one, and it reaches the node.
TEST(StratumSubmit, ClaimOfAMinerWithWorkGoesFirstWhateverTheSpray)
{
	enum class Fake { Block, SideChain, Aux };
	struct Row { const char* shape; bool leaves; bool one_address; Fake fake; bool honest_share = false; };
	const Row rows[] = {
		{ "open, many addresses, block", false, false, Fake::Block },
		{ "open, many addresses, side chain", false, false, Fake::SideChain },
		{ "open, many addresses, aux", false, false, Fake::Aux },
		{ "open, one address, block", false, true, Fake::Block },
		{ "open, one address, side chain", false, true, Fake::SideChain },
		{ "open, one address, aux", false, true, Fake::Aux },
		{ "leaving, many addresses, block", true, false, Fake::Block },
		{ "leaving, many addresses, side chain", true, false, Fake::SideChain },
		{ "leaving, many addresses, aux", true, false, Fake::Aux },
		{ "leaving, one address, block", true, true, Fake::Block },
		{ "leaving, one address, side chain", true, true, Fake::SideChain },
		{ "leaving, one address, aux", true, true, Fake::Aux },
		// The honest miner's side-chain share, no block: a spray of claims does not hold it back either.
		{ "open, many addresses, block; honest side-chain share", false, false, Fake::Block, true },
		{ "leaving, many addresses, block; honest side-chain share", true, false, Fake::Block, true },
	};
	// More than one address may have claims waiting: its later connections' claims find no room.
	constexpr uint32_t SPRAY = StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS + 24;
	AuxChainData chain;
	chain.chain_id = filled_hash(0xA5);
	chain.aux_hash = filled_hash(0xA6);
	chain.difficulty = difficulty_type(100000, 0);

	// One server for the rows without an aux chain and one with, each row from addresses of its own.
	Rig plain;
	Rig with_aux(false, { chain });
	for (size_t row = 0; row < sizeof(rows) / sizeof(rows[0]); ++row) {
		const Row& r = rows[row];
		SCOPED_TRACE(r.shape);
		Rig& rig = (r.fake == Fake::Aux) ? with_aux : plain;
		const std::string net = "127." + std::to_string(10 + row) + ".";
		ScriptedHasher& hasher = rig.host.m_scripted;
		const hash share = hash_with_upper(SIDECHAIN_UPPER);
		const hash real = hash_with_upper(BLOCK_UPPER);
		hasher.set(share, share);
		const int honest = rig.login((net + "255.50").c_str());
		ASSERT_EQ(rig.submit(honest, 2, 1, share), ok_reply(2));
		const size_t blocks_before = rig.host.blocks().size();

		// Made-up claims were seen lately: every claim waits for its check. The spray's hashes are not what the
		// hasher makes of their blobs.
		StratumServerTestAccess::close_claim_gate(*rig.server);
		hasher.set(real, real);
		hasher.set_gate(false);
		const uint32_t entered = hasher.entered();
		const hash fake = (r.fake == Fake::Block) ? hash() : hash_with_upper((r.fake == Fake::SideChain) ? SIDECHAIN_UPPER : ORDINARY_UPPER, 0x22);
		std::vector<int> open;
		for (uint32_t i = 0; i < SPRAY; ++i) {
			const std::string source = net + (r.one_address ? std::string("1.1") : ("2." + std::to_string(i + 1)));
			const int fd = spray_connection(rig, source, fake, 1000 + i);
			if (r.leaves) {
				raw_close(fd);
			}
			else {
				open.push_back(fd);
			}
		}
		if (r.leaves) {
			wait_for_connections(*rig.server, 1);
		}
		const uint32_t calls = hasher.calls();

		if (r.honest_share) {
			hasher.set(share, share);
		}
		ASSERT_TRUE(raw_send(honest, submit_line(10, rig.job_id, nonce_hex(5000), r.honest_share ? share : real)));
		EXPECT_TRUE(hasher.wait_entered(entered + 1));
		hasher.set_gate(true);
		EXPECT_EQ(test::recv_line(honest), ok_reply(10));
		const std::vector<Handed> handed = r.honest_share ? rig.host.shares() : rig.host.blocks();
		ASSERT_FALSE(handed.empty());
		EXPECT_EQ(handed.back().nonce, 5000u);
		// The running made-up claim's check (a second light-mode hash for its mismatch), then the honest one's own.
		EXPECT_LE(handed.back().hasher_calls, calls + 3) << "it waited behind the spray's checks";

		ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
		EXPECT_EQ(rig.host.blocks().size(), blocks_before + (r.honest_share ? 0 : 1)) << "a made-up claim reached the node";
		EXPECT_TRUE(test::raw_stays_open(honest, 50));
		raw_close(honest);
		for (int fd : open) raw_close(fd);
		wait_for_connections(*rig.server, 0);
	}
}

// Rank is work: a miner whose checked shares add up to more work than each of a sprayer's connections goes ahead of
// all of them, and the same work on one connection gets only its first claim ahead: each further check of a
// connection ranks lower (even when its claims check out), and its first made-up claim costs the connection its rank.
TEST(StratumSubmit, WorkSpreadOverConnectionsOrClaimsBuysNoRoomAheadOfMoreWork)
{
	struct Row { const char* shape; uint32_t connections; uint32_t claims_each; uint32_t shares_each; uint32_t ahead; bool real_claims = false; };
	// The honest miner shows three shares' work; the sprayer five in all.
	const Row rows[] = {
		{ "five connections with one share's work each", 5, 1, 1, 0 },
		{ "one connection with five shares' work", 1, 5, 5, 1 },
		{ "one connection with five shares' work, claims that check out", 1, 5, 5, 1, true },
	};
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash real = hash_with_upper(BLOCK_UPPER);
	uint32_t row_index = 0;
	for (const Row& r : rows) {
		SCOPED_TRACE(r.shape);
		const std::string net = "127.30." + std::to_string(row_index++) + ".";
		hasher.set(share, share);
		uint32_t nonce = 1;
		const int honest = rig.login((net + "200").c_str());
		for (uint32_t i = 0; i < 3; ++i) {
			ASSERT_EQ(rig.submit(honest, 2 + i, nonce++, share), ok_reply(2 + i));
		}
		std::vector<int> sprayers;
		for (uint32_t c = 0; c < r.connections; ++c) {
			sprayers.push_back(rig.login((net + std::to_string(c + 1)).c_str()));
			for (uint32_t i = 0; i < r.shares_each; ++i) {
				ASSERT_EQ(rig.submit(sprayers.back(), 2 + i, nonce++, share), ok_reply(2 + i));
			}
		}

		// Every claim waits for its check; a third miner's share holds the hasher while the claims come.
		StratumServerTestAccess::close_claim_gate(*rig.server);
		hasher.set_gate(false);
		const uint32_t entered = hasher.entered();
		const int third = rig.login((net + "100").c_str());
		hasher.set_for_nonce(nonce, share);
		ASSERT_TRUE(raw_send(third, submit_line(2, rig.job_id, nonce_hex(nonce++), share)));
		ASSERT_TRUE(hasher.wait_entered(entered + 1));
		const uint32_t calls = hasher.calls();
		hasher.set(real, real);
		for (int fd : sprayers) {
			ASSERT_TRUE(raw_send(fd, submit_lines(r.claims_each, 100, nonce, rig.job_id, r.real_claims ? real : hash())));
			nonce += r.claims_each;
		}
		ASSERT_TRUE(raw_send(honest, submit_line(50, rig.job_id, nonce_hex(9000 + row_index), real)));
		const size_t waiting = r.connections * r.claims_each + 1;
		const uint64_t deadline = test::wall_ms() + 10000;
		while ((StratumServerTestAccess::pending(*rig.server) < waiting) && (test::wall_ms() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_EQ(StratumServerTestAccess::pending(*rig.server), waiting);
		hasher.set_gate(true);

		EXPECT_EQ(test::recv_line(honest), ok_reply(50));
		const std::vector<Handed> blocks = rig.host.blocks();
		auto block = std::find_if(blocks.begin(), blocks.end(), [&](const Handed& h) { return h.nonce == 9000 + row_index; });
		ASSERT_NE(block, blocks.end());
		// The third miner's share, the claims ahead (two hashes each for a made-up one's mismatch), the block's own.
		EXPECT_EQ(block->hasher_calls, calls + 1 + (r.real_claims ? 1 : 2) * r.ahead + 1);
		ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
		raw_close(honest);
		raw_close(third);
		for (int fd : sprayers) raw_close(fd);
		wait_for_connections(*rig.server, 0);
	}
}

// A flooder behind the same address as a miner that has shown no work yet (127.0.0.1, never banned): the flooder's
// claims fill the address's places before any of them is checked, the miner's real block takes the newest of them
// and reaches the node; once caught, a flooder that fills its address's places again is dropped.
TEST(StratumSubmit, FloodersClaimsMakeRoomForANeighboursBlock)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash real = hash_with_upper(BLOCK_UPPER);
	hasher.set(real, real);
	StratumServerTestAccess::close_claim_gate(*rig.server);

	// Another miner's check holds the hasher while the flooder fills its address's places.
	hasher.set_gate(false);
	const int other = rig.login("127.0.0.90");
	ASSERT_TRUE(raw_send(other, submit_line(2, rig.job_id, nonce_hex(2), real)));
	ASSERT_TRUE(hasher.wait_entered(1));
	constexpr uint32_t PLACES = StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS;
	const int flooder = rig.login("127.0.0.1");
	ASSERT_TRUE(raw_send(flooder, submit_lines(PLACES, 10, 100, rig.job_id, hash())));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(PLACES)));

	const int miner = rig.login("127.0.0.1");
	ASSERT_TRUE(raw_send(miner, submit_line(2, rig.job_id, nonce_hex(5000), real)));
	EXPECT_EQ(test::recv_line(flooder), error_reply(10 + PLACES - 1, "Couldn't check PoW")) << "the flooder kept all its places";

	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(miner), ok_reply(2));
	bool sent = false;
	for (const Handed& b : rig.host.blocks()) sent = sent || (b.nonce == 5000);
	EXPECT_TRUE(sent);

	// Caught by its first claim's check: closed, its waiting claims with it.
	EXPECT_TRUE(raw_wait_closed(flooder)) << "a connection that made up a claim stayed";
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	raw_close(flooder);
	raw_close(miner);
	raw_close(other);
}

// Past its address's bound of waiting checks, a sender of ordinary checks that holds the most of them there is a
// flooder and is dropped; one that holds fewer (even one fewer than the most, which then keeps its own) only has its
// check refused and stays.
TEST(StratumSubmit, OnlyTheSenderHoldingTheMostOfItsAddresssChecksIsAFlooder)
{
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	constexpr uint32_t BOUND = StratumServer::MAX_WAITING_SHARES_PER_ADDRESS;
	constexpr uint32_t MOST = 200;
	static_assert(MOST < StratumServer::MAX_PENDING_SHARE_CHECKS, "within a connection's own bound");

	// Another address's check holds the hasher while three connections at one address fill its bound.
	hasher.set_gate(false);
	const int other = rig.login("127.0.0.91");
	ASSERT_TRUE(raw_send(other, submit_line(2, rig.job_id, nonce_hex(2), share)));
	ASSERT_TRUE(hasher.wait_entered(1));
	const uint32_t counts[3] = { MOST, MOST - 1, BOUND - MOST - (MOST - 1) };
	std::vector<int> fds;
	uint32_t queued = 0;
	for (uint32_t i = 0; i < 3; ++i) {
		fds.push_back(rig.login("127.0.0.92"));
		ASSERT_TRUE(raw_send(fds.back(), submit_lines(counts[i], 10, 100, rig.job_id, share)));
		queued += counts[i];
		const uint64_t deadline = test::wall_ms() + 10000;
		while ((StratumServerTestAccess::waiting(*rig.server, StratumServer::CheckQueue::SHARES) < queued) && (test::wall_ms() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_EQ(StratumServerTestAccess::waiting(*rig.server, StratumServer::CheckQueue::SHARES), queued);
	}

	// One fewer than the most: refused, kept.
	EXPECT_EQ(rig.submit(fds[1], 9000, 9000, share), error_reply(9000, "Couldn't check PoW"));
	EXPECT_TRUE(raw_stays_open(fds[1], 100)) << "a sender holding fewer than the most was dropped as a flooder";
	// The most: dropped.
	ASSERT_TRUE(raw_send(fds[0], submit_line(9000, rig.job_id, nonce_hex(9000), share)));
	EXPECT_TRUE(raw_wait_closed(fds[0])) << "the sender holding the most stayed";
	hasher.set_gate(true);
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	for (int fd : fds) raw_close(fd);
	raw_close(other);
}

// Rigs behind one address (a NAT, one IPv6 /64) that have shown work, and a faker there: a rig's real block that
// waits behind the faker's check keeps its check when the rig leaves, and a faker that leaves at once does not get
// the address banned, so the other rigs' shares and blocks go on.
TEST(StratumSubmit, NeighboursMadeUpClaimCostsTheRigsWithWorkNothing)
{
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash real = hash_with_upper(BLOCK_UPPER);
	const char* nat = "127.0.0.60";
	hasher.set(share, share);
	const int rig1 = rig.login(nat);
	ASSERT_EQ(rig.submit(rig1, 2, 1, share), ok_reply(2));
	const int rig2 = rig.login(nat);
	ASSERT_EQ(rig.submit(rig2, 2, 2, share), ok_reply(2));

	// The faker's claim is held in the hasher; rig1's block waits behind it, then rig1 and the faker leave.
	StratumServerTestAccess::close_claim_gate(*rig.server);
	hasher.set(real, real);
	hasher.set_gate(false);
	const int faker = rig.login(nat);
	ASSERT_TRUE(raw_send(faker, submit_line(3, rig.job_id, nonce_hex(100), hash())));
	ASSERT_TRUE(hasher.wait_entered(3));
	ASSERT_TRUE(raw_send(rig1, submit_line(3, rig.job_id, nonce_hex(200), real)));
	EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = 1"));
	raw_close(rig1);
	raw_close(faker);
	wait_for_connections(*rig.server, 1);
	hasher.set_gate(true);
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));

	const std::vector<Handed> blocks = rig.host.blocks();
	ASSERT_EQ(blocks.size(), 1u) << "the departed rig's block was dropped for its neighbour's made-up claim";
	EXPECT_EQ(blocks[0].nonce, 200u);
	EXPECT_TRUE(blocks[0].checked);
	EXPECT_FALSE(rig.server->is_banned(false, ipv4(127, 0, 0, 60))) << "a neighbour's made-up claim banned the rigs' address";

	// The other rig goes on, and a rig from there can come back.
	EXPECT_EQ(rig.submit(rig2, 3, 300, real), ok_reply(3));
	ASSERT_EQ(rig.host.blocks().size(), 2u);
	EXPECT_EQ(rig.host.blocks()[1].nonce, 300u);
	hasher.set(share, share);
	const int again = rig.login(nat);
	EXPECT_EQ(rig.submit(again, 2, 400, share), ok_reply(2));
	raw_close(again);
	raw_close(rig2);

	// With no rig left that has shown work there, a faker's leaving made-up claim bans the address as before.
	wait_for_connections(*rig.server, 0);
	const int faker2 = rig.login("127.0.0.61");
	hasher.set_gate(false);
	ASSERT_TRUE(raw_send(faker2, submit_line(3, rig.job_id, nonce_hex(500), hash())));
	EXPECT_TRUE(hasher.wait_entered(8));
	raw_close(faker2);
	wait_for_connections(*rig.server, 0);
	hasher.set_gate(true);
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	EXPECT_TRUE(rig.server->is_banned(false, ipv4(127, 0, 0, 61)));
}

// Twenty rigs behind one NAT, none of which has shown work yet, and a faker there whose made-up block claim comes
// first and which leaves at once: the address is banned (new connections are refused, the faker's next one too), while
// the rigs logged in are served on their merits: every rig's block reaches the node, none is answered "Banned", and
// their shares are taken. A faker that stays connected is closed by its made-up claim, its waiting claims with it.
TEST(StratumSubmit, NeighboursMadeUpClaimCostsANatsRigsWithoutWorkNothing)
{
	constexpr uint32_t RIGS = 20;
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash real = hash_with_upper(BLOCK_UPPER);
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const char* nat = "127.0.0.5";
	std::vector<int> rigs;
	for (uint32_t i = 0; i < RIGS; ++i) {
		rigs.push_back(rig.login(nat));
	}

	// The faker stays for its verdict, a burst of claims waiting behind the first: closed, the rest dropped unchecked.
	hasher.set(real, real);
	hasher.set_gate(false);
	const uint32_t entered = hasher.entered();
	const int faker = rig.login(nat);
	ASSERT_TRUE(raw_send(faker, submit_lines(4, 2, 100, rig.job_id, hash())));
	ASSERT_TRUE(hasher.wait_entered(entered + 1));
	hasher.set_gate(true);
	EXPECT_EQ(test::recv_line(faker), error_reply(2, "Invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(faker)) << "a connection that made up a claim stayed";
	raw_close(faker);
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	// The first claim's check and its second look in light mode, nothing more.
	EXPECT_EQ(hasher.entered(), entered + 2) << "the closed faker's waiting claims were checked";
	EXPECT_TRUE(rig.server->is_banned(false, ipv4(127, 0, 0, 5)));

	// The faker again, leaving at once: refused at the door.
	const int again = raw_connect("127.0.0.1", rig.port, nat);
	EXPECT_TRUE(raw_wait_closed(again));
	raw_close(again);

	const size_t before = rig.host.blocks().size();
	for (uint32_t i = 0; i < RIGS; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(rig.submit(rigs[i], 2, 1000 + i, real), ok_reply(2)) << "a rig's block was not taken";
	}
	const std::vector<Handed> blocks = rig.host.blocks();
	ASSERT_EQ(blocks.size(), before + RIGS);
	for (uint32_t i = 0; i < RIGS; ++i) {
		EXPECT_EQ(blocks[before + i].nonce, 1000 + i);
	}
	hasher.set(share, share);
	for (uint32_t i = 0; i < RIGS; ++i) {
		EXPECT_EQ(rig.submit(rigs[i], 3, 2000 + i, share), ok_reply(3));
		raw_close(rigs[i]);
	}
}

// An aux chain no harder than the job: every share is an aux claim. Bursts of them keep the miner connected (past
// the first, after it has shown work, all are checked), and they spend none of the Monero claims' budget: a block
// claim just after goes straight to the node.
TEST(StratumSubmit, BurstsOfAuxClaimsKeepTheMinerAndTheMoneroBudget)
{
	AuxChainData chain;
	chain.chain_id = filled_hash(0xA3);
	chain.aux_hash = filled_hash(0xA4);
	chain.difficulty = difficulty_type(10000, 0);
	Rig rig(false, { chain });
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash aux = hash_with_upper(ORDINARY_UPPER);
	hasher.set(aux, aux);
	constexpr uint32_t BURST = StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS + 2;

	// Not 127.0.0.1: an address that can be banned.
	const int fd = rig.login("127.0.0.42");
	for (uint32_t burst = 0; burst < 2; ++burst) {
		SCOPED_TRACE(burst);
		const uint32_t first = 10 + burst * 100;
		ASSERT_TRUE(raw_send(fd, submit_lines(BURST, first, first, rig.job_id, aux)));
		uint32_t ok = 0;
		for (uint32_t i = 0; i < BURST; ++i) {
			const std::string reply = test::recv_line(fd);
			ASSERT_FALSE(reply.empty()) << "the burst cost the miner its connection";
			ok += (reply.find("\"status\":\"OK\"") != std::string::npos) ? 1 : 0;
		}
		// The first burst comes before any work is shown: what finds no room is answered, not closed.
		if (burst > 0) {
			EXPECT_EQ(ok, BURST);
		}
	}
	EXPECT_FALSE(rig.server->is_banned(false, ipv4(127, 0, 0, 42)));

	const hash real = hash_with_upper(BLOCK_UPPER);
	hasher.set(real, real);
	EXPECT_EQ(rig.submit(fd, 500, 500, real), ok_reply(500));
	ASSERT_EQ(rig.host.blocks().size(), 1u);
	EXPECT_FALSE(rig.host.blocks()[0].checked) << "the aux claims spent the budget of Monero claims";
	raw_close(fd);
}

// A banned address (the ban came before the work was shown there, or from the operator) keeps out new connections;
// its connections already there, with work shown or not, logged in before the ban or after it, are answered on their
// merits.
TEST(StratumSubmit, ConnectionsAtABannedAddressKeepTheirChecks)
{
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	const int worked = rig.login("127.0.0.80");
	ASSERT_EQ(rig.submit(worked, 2, 1, share), ok_reply(2));
	const int newcomer = rig.login("127.0.0.80");
	// Opened before the ban, logged in after it.
	const int opened = raw_connect("127.0.0.1", rig.port, "127.0.0.80");
	wait_for_connections(*rig.server, 3);
	rig.server->ban(false, ipv4(127, 0, 0, 80), 600);

	EXPECT_EQ(rig.submit(worked, 3, 2, share), ok_reply(3)) << "a connection with work lost its check to its address's ban";
	EXPECT_EQ(rig.submit(newcomer, 2, 3, share), ok_reply(2)) << "a connection without work lost its check to its address's ban";
	ASSERT_TRUE(raw_send(opened, "{\"id\":1,\"method\":\"login\",\"params\":{\"login\":\"rig+9999\"}}\n"));
	const std::string login_reply = test::recv_line(opened);
	EXPECT_EQ(member(login_reply, "job_id"), rig.job_id) << "a connection opened before its address's ban was refused at login: " << login_reply;
	EXPECT_EQ(rig.submit(opened, 2, 4, share), ok_reply(2));
	const int refused = raw_connect("127.0.0.1", rig.port, "127.0.0.80");
	EXPECT_TRUE(raw_wait_closed(refused));
	raw_close(refused);
	raw_close(opened);
	raw_close(newcomer);
	raw_close(worked);
}

// Every way a connection misbehaves, from an address where a rig showed work and left, and from one without work:
// the connection is closed either way, and only the address without work is banned (a NAT's rigs keep coming).
TEST(StratumSubmit, MisbehavingConnectionIsClosedAndItsAddressBannedOnlyWithoutWork)
{
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash real = hash_with_upper(BLOCK_UPPER);
	auto send_and_wait_closed = [](int fd, const std::string& text) {
		EXPECT_TRUE(raw_send(fd, text));
		return fd;
	};
	struct Row { const char* path; std::function<int(Rig&, const std::string&)> misbehave; };
	const Row rows[] = {
		{ "too long line", [&](Rig& r, const std::string& src) {
			return send_and_wait_closed(raw_connect("127.0.0.1", r.port, src.c_str()), std::string(2000, 'x') + "\n"); } },
		{ "bad JSON", [&](Rig& r, const std::string& src) {
			return send_and_wait_closed(raw_connect("127.0.0.1", r.port, src.c_str()), "{\"id\":1,\"method\":\n"); } },
		{ "second login", [&](Rig& r, const std::string& src) {
			return send_and_wait_closed(r.login(src.c_str()), "{\"id\":2,\"method\":\"login\",\"params\":{\"login\":\"x\"}}\n"); } },
		{ "malformed submit params", [&](Rig& r, const std::string& src) {
			return send_and_wait_closed(r.login(src.c_str()), "{\"id\":2,\"method\":\"submit\",\"params\":{\"id\":\"x\"}}\n"); } },
		{ "no login in time", [&](Rig& r, const std::string& src) {
			const int fd = raw_connect("127.0.0.1", r.port, src.c_str());
			wait_for_connections(*r.server, 1);
			// Its opening has run to the end: its deadline is set. No job goes out.
			StratumServerTestAccess::run_on_loop(*r.server, [] {});
			set_steady_clock_override(&shifted_clock);
			g_clockShiftUs = static_cast<int64_t>(StratumServer::LOGIN_TIMEOUT_SECONDS + 1) * 1000000;
			EXPECT_TRUE(raw_wait_closed(fd));
			set_steady_clock_override(nullptr);
			g_clockShiftUs = 0;
			return fd; } },
		{ "checks past its connection's bound", [&](Rig& r, const std::string& src) {
			const int fd = r.send_held_shares(src.c_str(), StratumServer::MAX_PENDING_SHARE_CHECKS + 1, 10);
			EXPECT_TRUE(raw_wait_closed(fd, 10000));
			hasher.set_gate(true);
			return fd; } },
		{ "a made-up share", [&](Rig& r, const std::string& src) {
			hasher.set(real, real);
			const int fd = r.login(src.c_str());
			EXPECT_EQ(r.submit(fd, 2, 10, share), error_reply(2, "Invalid PoW"));
			return fd; } },
		{ "a made-up claim", [&](Rig& r, const std::string& src) {
			hasher.set(real, real);
			StratumServerTestAccess::close_claim_gate(*r.server);
			const int fd = r.login(src.c_str());
			EXPECT_EQ(r.submit(fd, 2, 10, hash()), error_reply(2, "Invalid PoW"));
			return fd; } },
	};
	for (size_t row = 0; row < sizeof(rows) / sizeof(rows[0]); ++row) {
		for (const bool worked : { true, false }) {
			SCOPED_TRACE(std::string(rows[row].path) + (worked ? ", address with work" : ", address without work"));
			const uint8_t host_byte = worked ? 1 : 2;
			const std::string source = "127.50." + std::to_string(row) + "." + std::to_string(host_byte);
			if (worked) {
				// A rig there showed work and has left since: it still counts.
				hasher.set(share, share);
				const int miner = rig.login(source.c_str());
				ASSERT_EQ(rig.submit(miner, 2, 1, share), ok_reply(2));
				raw_close(miner);
				wait_for_connections(*rig.server, 0);
			}
			const int fd = rows[row].misbehave(rig, source);
			EXPECT_TRUE(raw_wait_closed(fd)) << "the connection stayed";
			raw_close(fd);
			hasher.set_gate(true);
			ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
			wait_for_connections(*rig.server, 0);
			EXPECT_EQ(rig.server->is_banned(false, ipv4(127, 50, static_cast<uint8_t>(row), host_byte)), !worked);
		}
	}
}

// The fate of an honest miner's check beside claims without work (a spray of connections that stay or leave, fakers
// at the miner's own address, or at another address where one real share was shown) or after a neighbour's bad line,
// for a rig that has shown work, a rig that reconnects from where it showed work, and a newcomer from an unknown
// address (its first check, a side-chain share). Every claim waits for its check. "ahead": made-up claims checked
// before the honest check, the running one counted. Once the first fake is found at an address with work, its
// connections without work of their own take turns with the newcomers.
TEST(StratumSubmit, HonestCheckBesideClaimsWithoutWorkOrANeighboursBadLine)
{
	enum class Honest { WithWork, Reconnecting, Newcomer };
	enum class Beside { OpenSpray, LeavingSpray, FakersAtItsAddress, FakersAtAWorkedAddress, ShareFakersAtAWorkedAddress, NeighboursLongLine };
	struct Row { const char* shape; Honest honest; Beside beside; uint32_t ahead; bool banned; };
	const Row rows[] = {
		{ "rig with work, open spray", Honest::WithWork, Beside::OpenSpray, 1, false },
		{ "rig with work, leaving spray", Honest::WithWork, Beside::LeavingSpray, 1, false },
		{ "rig with work, fakers at its address", Honest::WithWork, Beside::FakersAtItsAddress, 1, false },
		{ "rig with work, neighbour's long line", Honest::WithWork, Beside::NeighboursLongLine, 0, false },
		{ "reconnecting rig, open spray", Honest::Reconnecting, Beside::OpenSpray, 1, false },
		{ "reconnecting rig, leaving spray", Honest::Reconnecting, Beside::LeavingSpray, 1, false },
		{ "reconnecting rig, neighbour's long line", Honest::Reconnecting, Beside::NeighboursLongLine, 0, false },
		// A newcomer's first check takes turns with the spray's claims.
		{ "newcomer, open spray", Honest::Newcomer, Beside::OpenSpray, 2, false },
		{ "newcomer, leaving spray", Honest::Newcomer, Beside::LeavingSpray, 2, false },
		{ "newcomer, fakers at a worked address", Honest::Newcomer, Beside::FakersAtAWorkedAddress, 2, false },
		{ "rig with work, fakers at a worked address", Honest::WithWork, Beside::FakersAtAWorkedAddress, 1, false },
		// Made-up ordinary shares there (each connection's first, a look at its work) cost the address its lane too.
		{ "newcomer, share fakers at a worked address", Honest::Newcomer, Beside::ShareFakersAtAWorkedAddress, 2, false },
		// Nothing speaks for an address without work: it is banned (new connections are refused), while the
		// newcomer logged in there is served on its merits.
		{ "newcomer, neighbour's long line", Honest::Newcomer, Beside::NeighboursLongLine, 0, true },
	};
	constexpr uint32_t SPRAY = 24;
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	const hash real = hash_with_upper(BLOCK_UPPER);
	StratumServerTestAccess::close_claim_gate(*rig.server);
	for (size_t row = 0; row < sizeof(rows) / sizeof(rows[0]); ++row) {
		const Row& r = rows[row];
		SCOPED_TRACE(r.shape);
		const std::string net = "127." + std::to_string(60 + row) + ".";
		const std::string home = net + "255.50";
		hasher.set(share, share);
		int honest = -1;
		if (r.honest != Honest::Newcomer) {
			honest = rig.login(home.c_str());
			ASSERT_EQ(rig.submit(honest, 2, 1, share), ok_reply(2));
			if (r.honest == Honest::Reconnecting) {
				raw_close(honest);
				wait_for_connections(*rig.server, 0);
				honest = -1;
			}
		}
		if (honest < 0) {
			honest = rig.login(home.c_str());
		}
		const uint32_t honest_connections = 1;
		const std::string worked = net + "3.1";
		const bool at_worked = (r.beside == Beside::FakersAtAWorkedAddress) || (r.beside == Beside::ShareFakersAtAWorkedAddress);
		if (at_worked) {
			// One real share there, from a rig that has left since.
			const int rig_there = rig.login(worked.c_str());
			ASSERT_EQ(rig.submit(rig_there, 2, 2, share), ok_reply(2));
			raw_close(rig_there);
			wait_for_connections(*rig.server, honest_connections);
		}

		hasher.set(real, real);
		uint32_t calls = hasher.calls();
		std::vector<int> open;
		if (r.beside == Beside::NeighboursLongLine) {
			const int neighbour = raw_connect("127.0.0.1", rig.port, home.c_str());
			ASSERT_TRUE(raw_send(neighbour, std::string(2000, 'x') + "\n"));
			EXPECT_TRUE(raw_wait_closed(neighbour));
			raw_close(neighbour);
			wait_for_connections(*rig.server, honest_connections);
		}
		else {
			hasher.set_gate(false);
			const uint32_t entered = hasher.entered();
			for (uint32_t i = 0; i < SPRAY; ++i) {
				const std::string source = (r.beside == Beside::FakersAtItsAddress) ? home :
					at_worked ? worked : (net + "2." + std::to_string(i + 1));
				const hash fake = (r.beside == Beside::ShareFakersAtAWorkedAddress) ? hash_with_upper(ORDINARY_UPPER, 0x22) : hash();
				const int fd = spray_connection(rig, source, fake, 1000 + i);
				if (r.beside == Beside::LeavingSpray) {
					raw_close(fd);
				}
				else {
					open.push_back(fd);
				}
			}
			if (r.beside == Beside::LeavingSpray) {
				wait_for_connections(*rig.server, honest_connections);
			}
			ASSERT_TRUE(hasher.wait_entered(entered + 1));
			calls = hasher.calls();
		}

		// A rig's block, a newcomer's side-chain share.
		const bool block = (r.honest != Honest::Newcomer);
		hasher.set(block ? real : share, block ? real : share);
		ASSERT_TRUE(raw_send(honest, submit_line(10, rig.job_id, nonce_hex(5000 + row), block ? real : share)));
		hasher.set_gate(true);
		EXPECT_EQ(test::recv_line(honest), ok_reply(10));
		ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
		const std::vector<Handed> handed = block ? rig.host.blocks() : rig.host.shares();
		auto it = std::find_if(handed.begin(), handed.end(), [&](const Handed& h) { return h.nonce == 5000 + row; });
		ASSERT_NE(it, handed.end());
		// Two hashes for each made-up claim (the light-mode second look), one for its own.
		EXPECT_LE(it->hasher_calls, calls + 2 * r.ahead + 1) << "it waited behind more of the spray's checks";
		EXPECT_TRUE(test::raw_stays_open(honest, 20));
		EXPECT_EQ(rig.server->is_banned(false, ipv4(127, static_cast<uint8_t>(60 + row), 255, 50)), r.banned);
		raw_close(honest);
		for (int fd : open) raw_close(fd);
		wait_for_connections(*rig.server, 0);
	}
}

// A claim handed to the node before its check whose address's claims are at their bound keeps its check, even when
// its own connection holds all those places: past the bound itself, or as the newest of them when a neighbour's claim
// asks for a place there (the neighbour takes an earlier one). A made-up one is still found out (and answered), and
// closes the gate: the next claim is checked before its hand-over.
TEST(StratumSubmit, ClaimHandedOverUncheckedIsCheckedPastTheBounds)
{
	struct Row { const char* shape; uint32_t claims_before; bool neighbour; };
	const Row rows[] = {
		{ "past its address's bound", StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS, false },
		{ "the newest of its address's places, a neighbour's claim comes", StratumServer::MAX_WAITING_CLAIMS_PER_ADDRESS - 1, true },
	};
	Rig rig;
	LogCapture log;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash real = hash_with_upper(BLOCK_UPPER);
	for (size_t row = 0; row < sizeof(rows) / sizeof(rows[0]); ++row) {
		const Row& r = rows[row];
		SCOPED_TRACE(r.shape);
		const std::string net = "127.70." + std::to_string(row) + ".";
		hasher.set(real, real);
		const size_t blocks_before = rig.host.blocks().size();

		// One connection fills its address's claim places while a check of another address is held.
		StratumServerTestAccess::close_claim_gate(*rig.server);
		hasher.set_gate(false);
		const uint32_t entered = hasher.entered();
		const int other = rig.login((net + "2").c_str());
		ASSERT_TRUE(raw_send(other, submit_line(2, rig.job_id, nonce_hex(1), real)));
		ASSERT_TRUE(hasher.wait_entered(entered + 1));
		const int filler = rig.login((net + "1").c_str());
		ASSERT_TRUE(raw_send(filler, submit_lines(r.claims_before, 10, 10, rig.job_id, real)));
		EXPECT_TRUE(log.wait_for("on_submit: pending share checks count = " + std::to_string(r.claims_before)));

		// The gate opens: a made-up claim of the same connection goes to the node at once, and must still be checked.
		StratumServerTestAccess::open_claim_gate(*rig.server);
		ASSERT_TRUE(raw_send(filler, submit_line(2, rig.job_id, nonce_hex(100), hash_with_upper(BLOCK_UPPER, 0x33))));
		const uint64_t deadline = test::wall_ms() + 10000;
		while ((rig.host.blocks().size() < blocks_before + 1) && (test::wall_ms() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		ASSERT_EQ(rig.host.blocks().size(), blocks_before + 1);
		EXPECT_FALSE(rig.host.blocks().back().checked);

		int neighbour = -1;
		if (r.neighbour) {
			StratumServerTestAccess::close_claim_gate(*rig.server);
			neighbour = rig.login((net + "1").c_str());
			ASSERT_TRUE(raw_send(neighbour, submit_line(2, rig.job_id, nonce_hex(200), real)));
			// The filler's newest claim that is not with the node makes room.
			EXPECT_EQ(test::recv_line(filler), error_reply(10 + r.claims_before - 1, "Couldn't check PoW"));
			StratumServerTestAccess::open_claim_gate(*rig.server);
		}
		hasher.set_gate(true);
		// Its earlier claims are answered first (they check out); the one handed over comes last.
		std::string reply;
		for (uint32_t i = 0; i <= r.claims_before; ++i) {
			reply = test::recv_line(filler);
			if (reply.find("\"id\":2,") != std::string::npos) break;
		}
		EXPECT_EQ(reply, error_reply(2, "Invalid PoW")) << "the claim handed over was never checked";
		if (neighbour >= 0) {
			EXPECT_EQ(test::recv_line(neighbour), ok_reply(2));
		}
		ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));

		// The gate is closed: a fresh miner's real block waits for its check.
		const int fresh = rig.login((net + "3").c_str());
		EXPECT_EQ(rig.submit(fresh, 2, 300, real), ok_reply(2));
		ASSERT_FALSE(rig.host.blocks().empty());
		EXPECT_EQ(rig.host.blocks().back().nonce, 300u);
		EXPECT_TRUE(rig.host.blocks().back().checked) << "the gate stayed open after a made-up claim";
		for (int fd : { filler, other, neighbour, fresh }) {
			if (fd >= 0) raw_close(fd);
		}
		wait_for_connections(*rig.server, 0);
	}
}


// Work shown is what keeps a connection: a share whose PoW checked out protects its place, so when the server is
// full a newcomer takes the place of a connection without work, never of one with work, even where the connections
// with work are the most of their address and network.
TEST(StratumPlacesOnTheServer, AConnectionWhoseShareCheckedOutKeepsItsPlace)
{
	Rig rig(false, {}, 4);
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	// Both rigs connect before either shows work: neither comes in on its address's standing.
	const int rig1 = rig.login("127.0.0.71");
	const int rig2 = rig.login("127.0.0.71");
	ASSERT_EQ(rig.submit(rig1, 2, 1, share), ok_reply(2));
	ASSERT_EQ(rig.submit(rig2, 2, 2, share), ok_reply(2));
	const int idle1 = rig.login("127.0.0.72");
	const int idle2 = rig.login("127.0.0.73");
	wait_for_connections(*rig.server, 4);

	const int newcomer = rig.login("127.5.0.1");
	EXPECT_TRUE(raw_wait_closed(idle2) || raw_wait_closed(idle1, 100)) << "no connection without work gave way";
	EXPECT_TRUE(raw_stays_open(rig1, 300)) << "a connection with work was closed for a newcomer";
	EXPECT_TRUE(raw_stays_open(rig2, 100)) << "a connection with work was closed for a newcomer";
	EXPECT_EQ(rig.submit(rig1, 3, 3, share), ok_reply(3));
	for (int fd : { rig1, rig2, idle1, idle2, newcomer }) raw_close(fd);
}

// An address where rigs showed work gets as many places back at once when they reconnect to a full server, its
// idle neighbours' places within their grace notwithstanding; one rig more is a newcomer like any other. The
// same after the server stops and starts again: the record of addresses with work is kept in its file.
TEST(StratumPlacesOnTheServer, RigsOfAnAddressWithWorkGetTheirPlacesBackAfterADropOrARestart)
{
	TempDir dir("standing");
	Rig rig(false, {}, 4, dir.file(StratumStanding::FILE_NAME));
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	const char* farm = "127.0.0.81";
	const int first = rig.login(farm);
	ASSERT_EQ(rig.submit(first, 2, 1, share), ok_reply(2));
	const int second = rig.login(farm);
	ASSERT_EQ(rig.submit(second, 2, 2, share), ok_reply(2));
	raw_close(first);
	raw_close(second);
	wait_for_connections(*rig.server, 0);

	for (const bool restart : { false, true }) {
		SCOPED_TRACE(restart ? "after a restart" : "after a drop");
		if (restart) {
			rig.restart();
		}
		// Idle connections of four networks fill the server: none would give way to an address without work.
		std::vector<int> idle;
		for (const char* source : { "127.1.0.1", "127.2.0.1", "127.3.0.1", "127.4.0.1" }) idle.push_back(rig.login(source));
		wait_for_connections(*rig.server, 4);
		const int refused = raw_connect("127.0.0.1", rig.port, "127.0.0.82");
		EXPECT_TRUE(raw_wait_closed(refused)) << "an address without work got in";
		raw_close(refused);

		const int back1 = rig.login(farm);
		const int back2 = rig.login(farm);
		EXPECT_EQ(StratumServerTestAccess::places_of(*rig.server, ipv4(127, 0, 0, 81)), std::make_pair(0u, 2u));
		const int third = raw_connect("127.0.0.1", rig.port, farm);
		EXPECT_TRUE(raw_wait_closed(third)) << "a third rig of a farm of two got a place";
		uint32_t closed = 0;
		for (int fd : idle) closed += raw_wait_closed(fd, 100) ? 1 : 0;
		EXPECT_EQ(closed, 2u);
		// The rigs' shares are answered, and their places are theirs by work again.
		EXPECT_EQ(rig.submit(back1, 2, 10, share), ok_reply(2));
		EXPECT_EQ(rig.submit(back2, 2, 11, share), ok_reply(2));
		EXPECT_EQ(StratumServerTestAccess::places_of(*rig.server, ipv4(127, 0, 0, 81)), std::make_pair(2u, 0u));
		for (int fd : idle) raw_close(fd);
		for (int fd : { back1, back2, third }) raw_close(fd);
		wait_for_connections(*rig.server, 0);
	}
}

// While work comes in, the record of addresses with work is written now and then, not only at stop: a node that is
// killed keeps most of it.
TEST(StratumPlacesOnTheServer, TheRecordOfAddressesWithWorkIsWrittenWhileWorkComesIn)
{
	TempDir dir("standing");
	const std::string path = dir.file(StratumStanding::FILE_NAME);
	Rig rig(false, {}, StratumServer::MAX_PLACES, path);
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	rig.host.m_scripted.set(share, share);
	const int fd = rig.login("127.0.0.95");
	// The first work may be saved at once; the save starts before the share is answered.
	ASSERT_EQ(rig.submit(fd, 2, 1, share), ok_reply(2));
	const uint64_t saves = StratumServerTestAccess::standing_saves(*rig.server);
	EXPECT_LE(saves, 1u);
	// More work within the interval, from another address too: no further save.
	const int other = rig.login("127.0.0.96");
	ASSERT_EQ(rig.submit(other, 2, 1, share), ok_reply(2));
	ASSERT_EQ(rig.submit(fd, 3, 2, share), ok_reply(3));
	EXPECT_EQ(StratumServerTestAccess::standing_saves(*rig.server), saves) << "saved again within its interval";

	set_steady_clock_override(&shifted_clock);
	g_clockShiftUs = static_cast<int64_t>(StratumStanding::SAVE_INTERVAL_SECONDS + 1) * 1000000;
	EXPECT_EQ(rig.submit(fd, 4, 3, share), ok_reply(4));
	EXPECT_EQ(StratumServerTestAccess::standing_saves(*rig.server), saves + 1);
	const std::string key = to_hex(ipv4(127, 0, 0, 96).data, 16);
	std::string text;
	const uint64_t deadline = test::wall_ms() + 10000;
	while ((text.find(key) == std::string::npos) && (test::wall_ms() < deadline)) {
		std::ifstream f(path);
		text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	set_steady_clock_override(nullptr);
	g_clockShiftUs = 0;
	EXPECT_NE(text.find(key), std::string::npos) << "the record was not written: " << text;
	raw_close(other);
	raw_close(fd);
}

// A made-up claim ends its connection at once, and with it the place that its earlier work protected.
TEST(StratumPlacesOnTheServer, AMadeUpClaimEndsTheConnectionAndItsPlace)
{
	Rig rig;
	ScriptedHasher& hasher = rig.host.m_scripted;
	const hash share = hash_with_upper(SIDECHAIN_UPPER);
	hasher.set(share, share);
	const int fd = rig.login("127.0.0.91");
	ASSERT_EQ(rig.submit(fd, 2, 10, share), ok_reply(2));
	EXPECT_EQ(StratumServerTestAccess::places_of(*rig.server, ipv4(127, 0, 0, 91)).first, 1u);
	hasher.set(hash_with_upper(BLOCK_UPPER), hash_with_upper(BLOCK_UPPER));
	StratumServerTestAccess::close_claim_gate(*rig.server);
	EXPECT_EQ(rig.submit(fd, 3, 11, hash()), error_reply(3, "Invalid PoW"));
	EXPECT_TRUE(raw_wait_closed(fd));
	ASSERT_TRUE(StratumServerTestAccess::wait_checks_done(*rig.server));
	wait_for_connections(*rig.server, 0);
	EXPECT_EQ(StratumServerTestAccess::places_of(*rig.server, ipv4(127, 0, 0, 91)).first, 0u);
	raw_close(fd);
}

} // namespace
} // namespace quorix

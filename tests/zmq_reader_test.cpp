// The ZMQ reader against an in-process publisher on loopback: what each daemon message makes the handler see and
// the log say, the daemon endpoint, failed connections and stopping.
//
// Daemon frames in tests/data/zmq-*.txt were published by a real monerod (regtest).
#include "zmq_reader.h"

#include "support/log_lines.h"
#include "support/tsan_libzmq.h"
#include "support/monerod_process.h"
#include "support/zmq_test_publisher.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

using namespace std::chrono_literals;

// Each non-empty line of a data file is one daemon frame. A file that does not open fails the test
// here but still returns an empty vector, so callers assert the number of frames before they index
// into it.
std::vector<std::string> read_lines(const std::string& name)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/" + name);
	EXPECT_TRUE(f.good()) << name;
	std::vector<std::string> lines;
	for (std::string line; std::getline(f, line);) {
		if (!line.empty()) lines.push_back(line);
	}
	return lines;
}

// The fee that marks the last message of a case: once its transaction arrives, everything before it was handled.
constexpr uint64_t SENTINEL_FEE = 777777;
// A complete one-transaction message: it carries weight, blob size and fee because a pool
// transaction that lacks its fee is skipped, and a skipped sentinel would never be counted.
const std::string SENTINEL = std::string(ZMQ_TOPIC_TXPOOL_ADD) + ":[{\"id\":\"" + std::string(64, 'f') +
	"\",\"blob_size\":1,\"weight\":1,\"fee\":" + std::to_string(SENTINEL_FEE) + "}]";

// Every handler call as one short text, in call order.
class Recorder : public MinerCallbackHandler
{
public:
	void handle_tx(TxMempoolData& tx) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		// The sentinel is counted instead of recorded, so the expected event lists need not
		// mention it. Returning here also skips maybe_throw().
		if (tx.fee == SENTINEL_FEE) {
			++m_sentinels;
			m_cond.notify_all();
			return;
		}
		// The receive time differs on each run, so the text only tells when it is zero. The
		// expected events carry no " no time", which makes them require that the reader stamps
		// pool transactions.
		m_events.push_back("tx fee=" + std::to_string(tx.fee) + " w=" + std::to_string(tx.weight) + " size=" +
			std::to_string(tx.blob_size) + (tx.time_received ? "" : " no time"));
		// Throws after the event is stored, so the transaction that caused the exception still
		// shows in take_events(). Unwinding releases m_lock.
		maybe_throw();
	}

	void handle_miner_data(MinerData& data) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		std::string s = "miner_data h=" + std::to_string(data.height) + " backlog=" + std::to_string(data.tx_backlog.size());
		if (!data.tx_backlog.empty()) {
			// Only the last entry is written out, as weight/fee/blob_size/time_received. Together
			// with the count this shows where a cropped or partly skipped backlog ends.
			const TxMempoolData& t = data.tx_backlog.back();
			s += " last=" + std::to_string(t.weight) + "/" + std::to_string(t.fee) + "/" + std::to_string(t.blob_size) +
				"/" + std::to_string(t.time_received);
		}
		m_events.push_back(s);
		m_minerData = data;
		m_minerDataEvents.push_back(data);
		m_cond.notify_all();
	}

	void handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_ids) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		// Only the sizes of the extra field and the id list are kept, so the recorder holds no
		// view into the message after the call returns.
		m_events.push_back("chain h=" + std::to_string(data.height) + " reward=" + std::to_string(data.reward) +
			" txs=" + std::to_string(tx_ids.size()) + " extra=" + std::to_string(extra.size()));
		m_chains.push_back(data);
		m_cond.notify_all();
	}

	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_events.push_back("broadcast " + std::to_string(blobs.size()));
		// Takes the bytes out of the caller's vector instead of copying them; the elements left
		// behind are empty.
		for (auto& b : blobs) m_blobs.push_back(std::move(b));
		m_cond.notify_all();
	}

	template<typename F>
	bool wait(F&& pred, std::chrono::milliseconds timeout = 20s)
	{
		// The predicate runs with m_lock held, so it may read the fields directly but must not
		// call take_events() or another wait, which would lock the same mutex again. A false
		// result means the timeout passed. An ordinary transaction does not notify, so a predicate
		// on one is not rechecked until another call notifies or the time is up.
		std::unique_lock<std::mutex> l(m_lock);
		return m_cond.wait_for(l, timeout, pred);
	}

	// The count is never reset, so n is the running total for this recorder and not the number
	// since the last wait.
	bool wait_sentinels(int n) { return wait([&]() { return m_sentinels >= n; }); }

	std::vector<std::string> take_events()
	{
		std::lock_guard<std::mutex> l(m_lock);
		std::vector<std::string> e;
		// Swapping empties m_events, so the next case starts with a clean list. The sentinel
		// count, chains, blobs and miner data go on accumulating.
		e.swap(m_events);
		return e;
	}

	void maybe_throw()
	{
		if (m_throw) throw std::runtime_error("handler failed");
	}

	std::mutex m_lock;
	std::condition_variable m_cond;
	std::vector<std::string> m_events;
	int m_sentinels = 0;
	// Set before the reader is constructed, since the handler reads it during the reader's calls.
	bool m_throw = false;
	MinerData m_minerData;
	std::vector<MinerData> m_minerDataEvents;
	std::vector<ChainMain> m_chains;
	std::vector<std::vector<uint8_t>> m_blobs;
};

// The daemon's publisher, played by the test.
class Publisher : public test::ZMQTestPublisher
{
public:
	using ZMQTestPublisher::ZMQTestPublisher;
	// ASSERT_TRUE returns from this function alone. After a failed send the test is marked failed
	// but the caller carries on, and its next wait may then run into the timeout.
	void send(const std::string& msg) { ASSERT_TRUE(ZMQTestPublisher::send(msg)); }
};

// Picks lines by the level word found anywhere in the text and keeps their order, which the case
// table relies on.
std::vector<std::string> warnings(const std::vector<std::string>& lines)
{
	std::vector<std::string> w;
	for (const std::string& l : lines) {
		if ((l.find("WARNING") != std::string::npos) || (l.find("ERROR") != std::string::npos)) w.push_back(l);
	}
	return w;
}

// Builds a JSON array of n equal items: repeat("x", 3) gives "[x,x,x]" and n = 0 gives "[]".
std::string repeat(const std::string& item, size_t n)
{
	std::string s = "[";
	for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
	return s + "]";
}

std::string tx(int fee, bool with_fee = true)
{
	return "{\"id\":\"" + std::string(64, 'a') + "\",\"blob_size\":100,\"weight\":200" +
		(with_fee ? ",\"fee\":" + std::to_string(fee) : std::string()) + "}";
}

std::string backlog_entry(int i)
{
	// Has no blob_size, unlike a pool transaction. Entry 1 has weight 1 and fee 2 and is recorded
	// as "1/2/0/0", with the size and the time both zero.
	return "{\"id\":\"" + std::string(64, 'b') + "\",\"weight\":" + std::to_string(i) + ",\"fee\":" + std::to_string(i + 1) + "}";
}

std::string miner_data(const std::string& backlog_member)
{
	// The argument is pasted in right after the last number, so it must be empty or start with its
	// own comma, as in ",\"tx_backlog\":{}".
	return std::string(ZMQ_TOPIC_MINER_DATA) + ":{\"major_version\":16,\"height\":2,\"prev_id\":\"" + std::string(64, '6') +
		"\",\"seed_hash\":\"" + std::string(64, '4') + "\",\"difficulty\":\"0x1\",\"median_weight\":300000," +
		"\"already_generated_coins\":52776524578815" + backlog_member + "}";
}

TEST(ZMQReader, MessagesGiveHandlerCallsAndWarnings)
{
	const std::vector<std::string> chain_frames = read_lines("zmq-json-full-chain_main.txt");
	const std::vector<std::string> miner_frames = read_lines("zmq-json-full-miner_data.txt");
	const std::vector<std::string> tx_frames = read_lines("zmq-json-minimal-txpool_add.txt");
	ASSERT_GE(chain_frames.size(), 5u);
	ASSERT_EQ(miner_frames.size(), 2u);
	ASSERT_EQ(tx_frames.size(), 1u);

	// The block of height 1 as published, and forms of it
	const std::string block = chain_frames[0].substr(strlen(ZMQ_TOPIC_CHAIN_MAIN) + 2, chain_frames[0].size() - strlen(ZMQ_TOPIC_CHAIN_MAIN) - 3);
	// Edits a copy of the block and replaces the first match only. If the text is not there, the
	// expectation names it and replace() then throws on the npos position, so a changed data file
	// cannot quietly turn a broken-block case into a good one.
	auto edit = [&block](const std::string& from, const std::string& to) {
		std::string b = block;
		const size_t pos = b.find(from);
		EXPECT_NE(pos, std::string::npos) << from;
		return b.replace(pos, from.size(), to);
	};
	const std::string chain = std::string(ZMQ_TOPIC_CHAIN_MAIN) + ":";
	const std::string block1 = "chain h=1 reward=35184338534400 txs=0 extra=72";

	// One message of 1000 blocks gives 1000 chain calls and then a single broadcast with all the
	// blobs. This is the largest accepted count; one block more and the whole message is dropped.
	std::vector<std::string> thousand(1000, block1);
	thousand.push_back("broadcast 1000");

	struct Row
	{
		const char* name;
		std::vector<std::string> messages;
		std::vector<std::string> events;
		std::vector<std::string> warnings;  // each the end of one warning or error line, in order
	};
	// Limits and errors act at different levels. An oversized backlog is cropped (65537 to 65536),
	// while an oversized chain message is refused as a whole. A block with bad inputs or no gen
	// height loses its chain call but its blob is still broadcast. A block whose blob cannot be
	// built loses both, and the blocks after it are still handled. An empty chain array still
	// gives a broadcast of 0.
	const std::vector<Row> rows = {
		{ "empty txpool array", { std::string(ZMQ_TOPIC_TXPOOL_ADD) + ":[]" }, {}, {} },
		{ "published transaction", tx_frames, { "tx fee=2605200000 w=2166 size=2166" }, {} },
		{ "third transaction without fee",
			{ std::string(ZMQ_TOPIC_TXPOOL_ADD) + ":[" + tx(1) + "," + tx(2) + "," + tx(3, false) + "," + tx(4) + "]" },
			{ "tx fee=1 w=200 size=100", "tx fee=2 w=200 size=100", "tx fee=4 w=200 size=100" },
			{ "transaction #3 in json-minimal-txpool_add failed to parse, skipped it" } },
		{ "txpool object", { std::string(ZMQ_TOPIC_TXPOOL_ADD) + ":{}" }, {},
			{ "json-minimal-txpool_add is not an array, skipping it" } },
		{ "published miner data", { miner_frames[0] }, { "miner_data h=2 backlog=0" }, {} },
		{ "published miner data with backlog", { miner_frames[1] }, { "miner_data h=307 backlog=2 last=2166/2605200000/0/0" }, {} },
		{ "miner data without backlog", { miner_data("") }, { "miner_data h=2 backlog=0" }, {} },
		{ "backlog not an array", { miner_data(",\"tx_backlog\":{}") }, {},
			{ "'tx_backlog' in json-full-miner_data is not an array, skipping it" } },
		{ "backlog entry without weight", { miner_data(",\"tx_backlog\":[" + backlog_entry(1) + ",{\"id\":\"" + std::string(64, 'c') + "\",\"fee\":1}]") },
			{ "miner_data h=2 backlog=1 last=1/2/0/0" },
			{ "transaction #2 in json-full-miner_data `tx_backlog` failed to parse, skipped it" } },
		{ "backlog of 65537", { miner_data(",\"tx_backlog\":" + repeat(backlog_entry(5), 65537)) },
			{ "miner_data h=2 backlog=65536 last=5/6/0/0" },
			{ "'tx_backlog' is too big (65537), cropping it to 65536" } },
		{ "miner data without seed hash", { std::string(ZMQ_TOPIC_MINER_DATA) + ":{\"major_version\":16,\"height\":2}" }, {},
			{ "json-full-miner_data failed to parse, skipping it" } },
		{ "miner data topic and colon only", { std::string(ZMQ_TOPIC_MINER_DATA) + ":" }, {},
			{ "ZeroMQ message failed to parse, skipping it" } },
		{ "published block", { chain_frames[0] }, { block1, "broadcast 1" }, {} },
		{ "published block with two transactions", { chain_frames[3] }, { "chain h=306 reward=35169086683331 txs=2 extra=72", "broadcast 1" }, {} },
		{ "1001 blocks", { chain + repeat(block, 1001) }, {}, { "json-full-chain_main too many blobs (1001), skipping it" } },
		{ "1000 blocks", { chain + repeat(block, 1000) }, thousand, {} },
		{ "empty chain array", { chain + "[]" }, { "broadcast 0" }, {} },
		{ "block with empty inputs", { chain + "[" + edit("[{\"gen\":{\"height\":1}}]", "[]") + "]" }, { "broadcast 1" },
			{ "json-full-chain_main inputs is not an array, skipping it" } },
		{ "block without gen height", { chain + "[" + edit("{\"height\":1}", "{}") + "]" }, { "broadcast 1" },
			{ "json-full-chain_main height not found, skipping it" } },
		{ "block whose blob fails, then a good one", { chain + "[" + edit("\"nonce\":0", "\"nonce\":-1") + "," + block + "]" },
			{ block1, "broadcast 1" }, {} },
		{ "block whose miner transaction fails", { chain + "[" + edit("\"unlock_time\":61", "\"unlock_time\":1") + "]" },
			{ "broadcast 0" }, { "construct_monero_block_blob: invalid unlock_height 1" } },
		{ "chain topic with one more character", { std::string(ZMQ_TOPIC_CHAIN_MAIN) + "X:[]" }, {}, {} },
		{ "no delimiter", { "json-full-chain_main[]" }, {}, { "ZeroMQ message doesn't have ':' delimiter, skipping it" } },
	};

	// The recorder and publisher are declared before the reader so that they outlive it. Waiting
	// for the subscription matters because a ZeroMQ publisher drops messages that have no
	// subscriber yet. One reader serves every row, so a malformed message must also leave it
	// working for the rows that follow.
	Publisher pub;
	Recorder rec;
	ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
	ASSERT_TRUE(pub.wait_subscribed());

	int sentinels = 0;
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		const auto lines = test::logged_lines(3, [&]() {
			for (const std::string& m : row.messages) pub.send(m);
			pub.send(SENTINEL);
			// The recorder's total grows by one per row, so the third row waits for 3. Once it is
			// reached, the row's events and log lines are complete and can be compared exactly.
			ASSERT_TRUE(rec.wait_sentinels(++sentinels));
		});
		EXPECT_EQ(rec.take_events(), row.events);

		const std::vector<std::string> w = warnings(lines);
		// Must be an assert: the loop below indexes both lists with the same i.
		ASSERT_EQ(w.size(), row.warnings.size()) << testing::PrintToString(w);
		for (size_t i = 0; i < w.size(); ++i) {
			EXPECT_NE(w[i].find("ZMQReader "), std::string::npos) << w[i];
			EXPECT_GE(w[i].size(), row.warnings[i].size());
			// Compares only the end of the line, since the start holds the log's own prefix. The
			// min() keeps the unsigned subtraction from wrapping when the line is shorter than the
			// expected text, a case the check above reports without stopping.
			EXPECT_EQ(w[i].substr(w[i].size() - std::min(w[i].size(), row.warnings[i].size())), row.warnings[i]);
		}
	}

	// The fields of the published miner data and blocks
	std::lock_guard<std::mutex> l(rec.m_lock);
	// Index 0 is the first miner data of the whole table, the "published miner data" row, and
	// m_chains.at(0) below is likewise the "published block" row. A new row placed before either
	// one would shift these checks.
	const MinerData& md = rec.m_minerDataEvents.at(0);
	EXPECT_EQ(md.major_version, 16);
	EXPECT_EQ(to_hex(md.prev_id), "607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b0");
	EXPECT_EQ(to_hex(md.seed_hash), "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3");
	EXPECT_EQ(md.difficulty, difficulty_type(1, 0));
	EXPECT_EQ(md.median_weight, 300000u);
	EXPECT_EQ(md.already_generated_coins, 52776524578815u);
	EXPECT_EQ(rec.m_chains.at(0).timestamp, 1797097629u);
	EXPECT_FALSE(rec.m_blobs.empty());
}

// A reorg's message carries the new chain from its split point: the ids of its lower blocks come from the blocks
// above them (the node knows only the top one's, from the miner data before it). The ids are the daemon's own, from
// its minimal messages for the same blocks.
TEST(ZMQReader, BlocksOfOneMessageTakeTheirIdsFromTheBlocksAbove)
{
	const std::vector<std::string> frames = read_lines("zmq-json-full-chain_main.txt");
	ASSERT_GE(frames.size(), 3u);
	auto block = [&frames](size_t i) {
		// Cuts the topic and ":[" from the front and the closing "]" from the back, which leaves
		// the bare block object that can be joined into a longer array.
		const size_t skip = strlen(ZMQ_TOPIC_CHAIN_MAIN) + 2;
		return frames[i].substr(skip, frames[i].size() - skip - 1);
	};
	Recorder rec;
	// Drives the parser without a socket or a reader. The handler calls happen inside parse(), so
	// the results can be checked without waiting.
	ZMQMessageParser parser(&rec);
	const std::string reorg = std::string(ZMQ_TOPIC_CHAIN_MAIN) + ":[" + block(0) + "," + block(1) + "," + block(2) + "]";
	parser.parse(reorg.data(), reorg.size());
	// One block alone names no id: the node keeps the one the miner data gave.
	const std::string single = std::string(ZMQ_TOPIC_CHAIN_MAIN) + ":[" + block(0) + "]";
	parser.parse(single.data(), single.size());

	std::lock_guard<std::mutex> l(rec.m_lock);
	// Three records from the reorg message plus one from the single-block message.
	ASSERT_EQ(rec.m_chains.size(), 4u);
	EXPECT_EQ(rec.m_chains[0].height, 1u);
	// Record 0 gets its id from block 1 and record 1 from block 2. Record 2 is the top of its
	// message and record 3 stands alone, so both stay empty. This first id is also the prev_id of
	// the published miner data for height 2 in the test above.
	EXPECT_EQ(to_hex(rec.m_chains[0].id), "607dcf51fc72768d6b20847dbbc67d239da1da488cdd3553af710d828df9c5b0");
	EXPECT_EQ(to_hex(rec.m_chains[1].id), "23c47e791942f9ebc78404179e3cf038818840d18f41b3881177518167b9b677");
	EXPECT_TRUE(rec.m_chains[2].id.empty());
	EXPECT_TRUE(rec.m_chains[3].id.empty());
}

TEST(ZMQReader, HandlerExceptionEndsTheWorker)
{
	Publisher pub;
	Recorder rec;
	rec.m_throw = true;
	auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
		ASSERT_TRUE(pub.wait_subscribed());
		// Both transactions travel in one message, so the single event expected below shows that
		// the exception also ends the handling of the message it came from.
		pub.send(std::string(ZMQ_TOPIC_TXPOOL_ADD) + ":[" + tx(1) + "," + tx(2) + "]");
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		while (reader.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
		EXPECT_FALSE(reader.is_running());
	});
	EXPECT_EQ(rec.take_events(), std::vector<std::string>{ "tx fee=1 w=200 size=100" });
	EXPECT_EQ(test::count_containing(lines, "exception handler failed"), 1u);
	EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u);
	EXPECT_EQ(test::count_containing(lines, "monitor thread stopped"), 1u);
}

TEST(ZMQReader, DaemonAddressForms)
{
	struct Row
	{
		const char* address;
		bool ipv6;
		const char* proxy;
		const char* endpoint_host;
	};
	// An IPv6 address gives the same bracketed endpoint whether or not it was passed with
	// brackets. The last row names a proxy for a loopback daemon, and the reader must connect
	// directly and log that it does.
	const Row rows[] = {
		{ "::1", true, "", "tcp://[::1]:" },
		{ "[::1]", true, "", "tcp://[::1]:" },
		{ "127.0.0.1", false, "127.0.0.1:9", "tcp://127.0.0.1:" },
	};

	for (const Row& row : rows) {
		SCOPED_TRACE(row.address);
		Publisher pub(row.ipv6);
		Recorder rec;
		const std::string endpoint = row.endpoint_host + std::to_string(pub.port());
		const auto lines = test::logged_lines(5, [&]() {
			ZMQReader reader(row.address, pub.port(), row.proxy, &rec);
			ASSERT_TRUE(pub.wait_subscribed());
			// A delivered message shows that the endpoint really carries data, beyond the
			// "connected" log line.
			pub.send(SENTINEL);
			ASSERT_TRUE(rec.wait_sentinels(1));
		});
		EXPECT_EQ(test::count_containing(lines, "connected to " + endpoint), 1u) << testing::PrintToString(lines);
		EXPECT_EQ(test::count_containing(lines, "connected to "), 1u) << "the daemon's only: the wake-up channel is in-process";
		EXPECT_EQ(test::count_containing(lines, "listening on inproc://quorix-wakeup-"), 1u);
		// Looks at the first character of the proxy string, so an empty proxy expects no such line
		// and a given one expects exactly one.
		EXPECT_EQ(test::count_containing(lines, "not using proxy to connect to 127.0.0.1"), *row.proxy ? 1u : 0u);
		EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u);
		EXPECT_EQ(test::count_containing(lines, "ZMQReader stopped"), 1u);
	}
}

// Constructing against an endpoint that never connects: the constructor gives up after about a second.
void expect_connect_failure(const std::string& address, uint32_t port, const std::string& proxy)
{
	Recorder rec;
	const auto start = std::chrono::steady_clock::now();
	// Stays 0 if the constructor succeeds, so an unexpected connection fails the EFSM check below.
	int error = 0;
	const auto lines = test::logged_lines(1, [&]() {
		try {
			ZMQReader reader(address, port, proxy, &rec);
		}
		catch (const zmq::error_t& e) {
			error = e.num();
		}
	});
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(error, EFSM);
	// The lower bound shows that the full wait took place and no early error ended it. The upper
	// bound is loose to allow for a slow machine.
	EXPECT_GE(elapsed, 1s);
	EXPECT_LT(elapsed, 10s);
	EXPECT_EQ(test::count_containing(lines, "failed to connect to tcp://" + address + ":" + std::to_string(port)), 1u)
		<< testing::PrintToString(lines);
	EXPECT_EQ(test::count_containing(lines, "ZMQReader stopped"), 1u);
	// The failure comes before the worker has logged anything, although "ZMQReader stopped" is
	// still written for the abandoned start.
	EXPECT_EQ(test::count_containing(lines, "worker thread"), 0u);
}

TEST(ZMQReader, NoPublisherFailsAfterASecond)
{
	expect_connect_failure("127.0.0.1", static_cast<uint32_t>(test::MonerodProcess::free_port()), "");
}

// A SOCKS proxy that accepts and never answers gives libzmq nothing to report; the wait still ends on time.
TEST(ZMQReader, SilentProxyFailsAfterASecond)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The port in addr is zero, so the system picks a free one, and getsockname() below reads it
	// back.
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
	// Nobody calls accept(): the kernel completes the TCP handshake into the backlog, so the
	// connection to the proxy succeeds and then stays silent.
	ASSERT_EQ(listen(fd, 16), 0);
	socklen_t len = sizeof(addr);
	ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

	// Names under .invalid are reserved and never resolve, and the address is not loopback, so the
	// proxy is used. The socket has to stay open until this returns.
	expect_connect_failure("daemon.invalid", 18083, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
	close(fd);
}

// The TCP ports this process listens on: the LISTEN rows of /proc/net/tcp{,6} whose socket is one of its own
// descriptors.
std::set<int> own_listening_ports()
{
	std::set<std::string> inodes;
	if (DIR* d = opendir("/proc/self/fd")) {
		while (const dirent* e = readdir(d)) {
			char target[64] = {};
			const std::string path = std::string("/proc/self/fd/") + e->d_name;
			const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
			// readlink() does not terminate its result, so the length comes from n; a failed call
			// gives an empty string, which the prefix test rejects.
			const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
			// For "socket:[12345]", 14 characters long, this takes 5 characters from position 8:
			// "12345".
			if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
		}
		closedir(d);
	}

	std::set<int> ports;
	for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
		std::ifstream f(table);
		std::string line;
		// Drops the table's header row.
		std::getline(f, line);
		while (std::getline(f, line)) {
			std::istringstream row(line);
			std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
			row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
			// State 0A is LISTEN, and the local column is address:port in hex, so "0100007F:1F90"
			// gives 8080. The tables also list sockets of other processes, which the inode check
			// leaves out.
			if ((state == "0A") && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
		}
	}
	return ports;
}

// The wake-up channel of stop() stays inside the process: the reader listens on no TCP port. Over a loopback port
// its connection and subscription went through libzmq's I/O thread and a handshake, and on a loaded machine they
// outlasted the one-second connect wait, which failed the reader's start.
TEST(ZMQReader, WakeUpChannelListensOnNoPort)
{
	Publisher pub;
	Recorder rec;
	const std::set<int> before = own_listening_ports();
	// Proves that the helper can see a listener at all; otherwise two empty sets would compare
	// equal below and the test would pass without checking anything.
	ASSERT_EQ(before.count(static_cast<int>(pub.port())), 1u);
	const auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
		ASSERT_TRUE(reader.is_running());
		EXPECT_EQ(own_listening_ports(), before);
		reader.stop();
	});
	EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u) << testing::PrintToString(lines);
}

TEST(ZMQReader, StopTwiceWakesOnce)
{
	Publisher pub;
	Recorder rec;
	const auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
		ASSERT_TRUE(reader.is_running());
		// Two calls race and a third comes after both. Whichever gets there first, a single
		// wake-up may be sent.
		std::thread other([&]() { reader.stop(); });
		reader.stop();
		other.join();
		reader.stop();
		EXPECT_EQ(reader.wakeups_sent(), 1u);

		// The test does not take the return of stop() as the end of the worker, so it polls with a
		// limit.
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		while (reader.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
		EXPECT_FALSE(reader.is_running());
	});
	EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u);
	EXPECT_EQ(test::count_containing(lines, "stopping"), 1u);
	EXPECT_EQ(test::count_containing(lines, "exception"), 0u);
}

TEST(ZMQReader, LostPublisherStopsTheReader)
{
	Publisher pub;
	Recorder rec;
	const auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
		// The connection has to be up before the publisher closes, so that its end is seen as a
		// disconnect and not as a failed start.
		ASSERT_TRUE(pub.wait_subscribed());
		pub.close();
		const auto deadline = std::chrono::steady_clock::now() + 20s;
		while (reader.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
		EXPECT_FALSE(reader.is_running());
	});
	EXPECT_EQ(test::count_containing(lines, "disconnected from tcp://127.0.0.1:" + std::to_string(pub.port())), 1u)
		<< testing::PrintToString(lines);
	EXPECT_EQ(test::count_containing(lines, "monitor thread stopped"), 1u);
	EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u);
}

} // namespace
} // namespace quorix

namespace quorix {
namespace {

// A stop signal lands in whichever thread does not block it, and one landing in a libzmq call fails that call with
// EINTR. The reader's start and its threads keep the stop signals off, so a signal sent all the while changes
// nothing. Before, a Ctrl+C during the start-up was a panic.
TEST(ZMQReader, StopSignalsNeverInterruptIt)
{
	struct sigaction quiet {}, old {};
	// An empty handler is needed because the default action of SIGHUP would end the test process.
	quiet.sa_handler = [](int) {};
	sigemptyset(&quiet.sa_mask);
	quiet.sa_flags = 0;   // no SA_RESTART, as for the node's own handlers: an interrupted call returns EINTR
	ASSERT_EQ(sigaction(SIGHUP, &quiet, &old), 0);
	sigset_t hup;
	sigemptyset(&hup);
	sigaddset(&hup, SIGHUP);
	// Only the reader's thread lets it in; the test's own publisher and waits are left alone.
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &hup, nullptr), 0);

	std::atomic<bool> done{ false };
	// Started after the mask is set, so it inherits the blocked signal. kill() addresses the whole
	// process, and the kernel hands the signal to a thread that does not block it.
	std::thread pest([&]() {
		while (!done) {
			kill(getpid(), SIGHUP);
			std::this_thread::sleep_for(200us);
		}
	});

	const auto lines = test::logged_lines(1, [&]() {
		for (int i = 0; i < 5; ++i) {
			SCOPED_TRACE(i);
			Publisher pub;
			Recorder rec;
			std::string error;
			std::atomic<bool> started{ false };
			std::thread reader_thread([&]() {
				// The new thread inherited the blocked mask, so it opens itself to the signal
				// before the reader is constructed, exposing the start-up as well.
				pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
				try {
					ZMQReader reader("127.0.0.1", pub.port(), "", &rec);
					started = true;
					// Keeps the reader alive under the signals until one message has come through
					// or the wait times out.
					rec.wait([&]() { return !rec.m_minerDataEvents.empty(); });
				}
				catch (const std::exception& e) {
					error = e.what();
				}
			});
			// The result is only stored for now: leaving the scope before join() would destroy a
			// joinable thread and terminate the program.
			const bool subscribed = pub.wait_subscribed();
			if (subscribed) pub.send(miner_data(""));
			reader_thread.join();
			EXPECT_TRUE(subscribed);
			EXPECT_TRUE(started) << error;
			// Read without the lock because the join above has ended the thread that owned the
			// reader.
			EXPECT_EQ(rec.m_minerDataEvents.size(), 1u);
		}
	});
	done = true;
	// The order of the clean-up matters. The sender stops first, then unblocking lets a still
	// pending SIGHUP reach the empty handler, and only then does the old action return. Restoring
	// it earlier could let that last signal end the process.
	pest.join();
	pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
	sigaction(SIGHUP, &old, nullptr);
	EXPECT_EQ(test::count_containing(lines, "exception"), 0u) << testing::PrintToString(lines);
}

} // namespace
} // namespace quorix

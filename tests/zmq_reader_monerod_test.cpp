// The ZMQ reader against a real Monero daemon (regtest, loopback, started and stopped here): mined blocks reach
// the handlers as miner data and main-chain records, their rebuilt blobs hash to the daemon's block ids, and a
// daemon that goes away stops the reader.
#include "zmq_reader.h"

#include "support/log_lines.h"
#include "support/monero_block.h"
#include "support/monerod_process.h"
#include "support/tsan_libzmq.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorix {
namespace {

using namespace std::chrono_literals;
using test::MonerodProcess;

class Recorder : public MinerCallbackHandler
{
public:
	void handle_tx(TxMempoolData&) override {}

	void handle_miner_data(MinerData& data) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_minerData[data.height] = data;
		m_cond.notify_all();
	}

	void handle_chain_main(ChainMain& data, std::string_view, const std::vector<hash>&) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		m_chain[data.height] = data;
		++m_chainCalls;
		m_cond.notify_all();
	}

	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		for (auto& b : blobs) m_blobs.push_back(std::move(b));
		m_cond.notify_all();
	}

	template<typename F>
	bool wait(F&& pred, std::chrono::milliseconds timeout)
	{
		std::unique_lock<std::mutex> l(m_lock);
		return m_cond.wait_for(l, timeout, pred);
	}

	std::mutex m_lock;
	std::condition_variable m_cond;
	std::map<uint64_t, MinerData> m_minerData;
	std::map<uint64_t, ChainMain> m_chain;
	std::vector<std::vector<uint8_t>> m_blobs;
	size_t m_chainCalls = 0;
};

bool header(const MonerodProcess& d, uint64_t height, rapidjson::Document& doc)
{
	const std::string body = d.json_rpc("get_block_header_by_height", "{\"height\":" + std::to_string(height) + "}");
	doc.Parse(body.c_str());
	return !doc.HasParseError() && doc.IsObject() && doc.HasMember("result") &&
		doc["result"].HasMember("block_header");
}

TEST(ZMQReaderMonerod, MinedBlocksReachTheHandlers)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();

	rapidjson::Document genesis;
	ASSERT_TRUE(header(d, 0, genesis));
	const std::string genesis_id = genesis["result"]["block_header"]["hash"].GetString();

	Recorder rec;
	const auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", static_cast<uint32_t>(d.zmq_pub_port()), "", &rec);

		// The daemon drops what it publishes before our subscription reaches it: mine single blocks until one
		// is seen, then start counting.
		bool subscribed = false;
		for (int i = 0; (i < 30) && !subscribed; ++i) {
			ASSERT_TRUE(d.generate_blocks(1)) << d.output_tail();
			subscribed = rec.wait([&]() { return !rec.m_minerData.empty(); }, 1000ms);
		}
		ASSERT_TRUE(subscribed) << d.output_tail();

		uint64_t first;
		{
			// The daemon publishes each block's chain_main after the next height's miner data: let the block
			// of the last miner data's parent arrive too before the count starts.
			std::lock_guard<std::mutex> l(rec.m_lock);
			first = rec.m_minerData.rbegin()->first;
		}
		ASSERT_TRUE(rec.wait([&]() { return rec.m_chain.count(first - 1) != 0; }, 20000ms));

		ASSERT_TRUE(d.generate_blocks(2)) << d.output_tail();
		// Both blocks and the miner data that follows each, in whatever order they come
		ASSERT_TRUE(rec.wait([&]() {
			return rec.m_chain.count(first) && rec.m_chain.count(first + 1) &&
				rec.m_minerData.count(first + 1) && rec.m_minerData.count(first + 2) &&
				(rec.m_blobs.size() >= rec.m_chainCalls);  // the broadcast call follows a message's last block
		}, 30000ms)) << d.output_tail();

		std::lock_guard<std::mutex> l(rec.m_lock);
		std::vector<std::string> blob_ids;
		for (const auto& blob : rec.m_blobs) {
			hash id;
			EXPECT_TRUE(test::monero_block_id(blob, id));
			blob_ids.push_back(to_hex(id));
		}

		for (uint64_t height = first; height <= first + 1; ++height) {
			SCOPED_TRACE(height);
			rapidjson::Document doc;
			ASSERT_TRUE(header(d, height, doc));
			const auto& h = doc["result"]["block_header"];
			const std::string id = h["hash"].GetString();

			const ChainMain& c = rec.m_chain.at(height);
			EXPECT_EQ(c.height, height);
			EXPECT_EQ(c.reward, h["reward"].GetUint64());
			EXPECT_EQ(c.timestamp, h["timestamp"].GetUint64());
			EXPECT_EQ(std::count(blob_ids.begin(), blob_ids.end(), id), 1) << "the rebuilt blob hashes to the block id";

			const MinerData& m = rec.m_minerData.at(height + 1);
			EXPECT_EQ(to_hex(m.prev_id), id);
			EXPECT_EQ(to_hex(m.seed_hash), genesis_id);
			EXPECT_EQ(m.difficulty, difficulty_type(1, 0));
			EXPECT_EQ(m.median_weight, 300000u);
			EXPECT_EQ(m.major_version, h["major_version"].GetUint());
			EXPECT_TRUE(m.tx_backlog.empty());
		}
		EXPECT_TRUE(reader.is_running());
	});
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_EQ(test::count_containing(lines, "exception"), 0u);
}

TEST(ZMQReaderMonerod, StoppedDaemonStopsTheReader)
{
	MonerodProcess d;
	ASSERT_TRUE(d.start()) << d.last_error();

	Recorder rec;
	const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(d.zmq_pub_port());
	const auto lines = test::logged_lines(1, [&]() {
		ZMQReader reader("127.0.0.1", static_cast<uint32_t>(d.zmq_pub_port()), "", &rec);
		ASSERT_TRUE(reader.is_running());
		d.stop();

		const auto deadline = std::chrono::steady_clock::now() + 30s;
		while (reader.is_running() && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(1ms);
		}
		EXPECT_FALSE(reader.is_running());
	});
	EXPECT_EQ(test::count_containing(lines, "connected to " + endpoint), 1u);
	EXPECT_EQ(test::count_containing(lines, "disconnected from " + endpoint), 1u) << testing::PrintToString(lines);
	EXPECT_EQ(test::count_containing(lines, "worker thread stopped"), 1u);
}

} // namespace
} // namespace quorix

// The node's live feed from the Monero daemon's ZMQ publisher: mempool transactions, miner data and main-chain
// blocks (rebuilt as complete Monero block blobs for relaying), delivered to a MinerCallbackHandler on the
// reader's own worker thread, one call at a time, in message order.
//
// A reader never reconnects: when the daemon's publisher goes away it stops for good and the node replaces it.
#pragma once

#include "quorix.h"
#include "util.h"

#include <rapidjson/fwd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <zmq.hpp>

// The libuv thread handle by name only, as util.h does for its locks (<uv.h> brings colliding macros).
extern "C" {
typedef pthread_t uv_thread_t;
}

namespace quorix {

// Daemon ZMQ topics the reader subscribes to.
constexpr char ZMQ_TOPIC_TXPOOL_ADD[] = "json-minimal-txpool_add";
constexpr char ZMQ_TOPIC_MINER_DATA[] = "json-full-miner_data";
constexpr char ZMQ_TOPIC_CHAIN_MAIN[] = "json-full-chain_main";

// Limits on what one message may make the reader do.
constexpr size_t ZMQ_MAX_MESSAGE_SIZE = 0x2000000;
constexpr size_t ZMQ_MAX_TX_BACKLOG = 65536;
constexpr size_t ZMQ_MAX_CHAIN_MAIN_BLOCKS = 1000;

// Limits of the Monero block blob builder.
constexpr size_t MONERO_BLOCK_MAX_OUTPUTS = 10000;
constexpr size_t MONERO_BLOCK_MAX_TX_HASHES = 65536;
constexpr size_t MONERO_BLOCK_MIN_EXTRA_SIZE = 33;

// Rebuilds one block object of a json-full-chain_main message as a Monero block blob: u32 header size, u32
// miner-transaction size (both little-endian), then the block as the daemon serializes it (header, miner
// transaction, varint transaction count, transaction hashes). tx_hashes gets the block's transaction hashes.
// On any failure (logged at verbosity 3, except a malformed header) both the result and tx_hashes are empty.
std::vector<uint8_t> construct_monero_block_blob(const rapidjson::Value& block, std::vector<hash>& tx_hashes);

// Turns the daemon's ZMQ messages ("topic:json") into records and handler calls. Keeps no state between
// messages other than the reused records; the reader runs it on its worker thread.
class ZMQMessageParser : public nocopy_nomove
{
public:
	explicit ZMQMessageParser(MinerCallbackHandler* handler) : m_handler(handler) {}

	// One whole message; malformed ones are skipped with a warning, unknown topics silently.
	void parse(const char* data, size_t size);

	void parse_txpool_add(const rapidjson::Value& value);
	void parse_miner_data(const rapidjson::Value& value);
	void parse_chain_main(const rapidjson::Value& value);

private:
	MinerCallbackHandler* m_handler;

	TxMempoolData m_tx;
	MinerData m_minerData;
	ChainMain m_chainMainData;
	std::vector<hash> m_txIds;
};

class ZMQReader : public nocopy_nomove
{
public:
	// Connects to the daemon's publisher at address:zmq_port (through the SOCKS5 proxy unless the daemon is
	// local) and starts the worker. Blocks while it waits (at most about a second) for the daemon connection;
	// throws zmq::error_t when it cannot.
	ZMQReader(const std::string& address, uint32_t zmq_port, const std::string& proxy, MinerCallbackHandler* handler);
	// Must not run on the worker or monitor thread.
	~ZMQReader();

	// Makes the worker leave; any thread, any number of times, never throws.
	void stop();

	bool is_running() const { return m_workerRunning.load(); }

	// Wake-up messages sent by stop(); at most one in a reader's life.
	uint32_t wakeups_sent() const { return m_wakeupsSent.load(); }

private:
	// Watches the subscriber's connection to the daemon.
	class Monitor : public zmq::monitor_t
	{
	public:
		void on_event_connected(const zmq_event_t&, const char* address) override;
		void on_event_disconnected(const zmq_event_t&, const char* address) override;

		std::atomic<bool> m_connected{ false };
	};

	static void run_wrapper(void* arg);
	static void monitor_thread(void* arg);

	bool connect(const std::string& endpoint, bool keep_monitor);
	// Waits until the wake-up publisher has the subscriber's subscription, so that stop() cannot be lost.
	bool wait_for_wakeup_subscription();
	void run();
	void monitor_proc();
	void release();

	uv_thread_t m_monitorThread{};
	std::string m_daemonEndpoint;
	uint32_t m_zmqPort;
	std::string m_proxy;
	MinerCallbackHandler* m_handler;
	uv_thread_t m_workerThread{};

	zmq::context_t m_context;
	zmq::socket_t m_publisher;
	zmq::socket_t m_subscriber;
	std::unique_ptr<Monitor> m_monitor;
	std::string m_publisherEndpoint;

	std::atomic<bool> m_stopped{ false };
	std::atomic<bool> m_workerRunning{ false };
	std::atomic<uint32_t> m_wakeupsSent{ 0 };

	ZMQMessageParser m_parser;
};

} // namespace quorix

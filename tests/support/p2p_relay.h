// A loopback relay between a node and the peer it dials, for the catch-up test and benchmark: every byte is passed
// on a fixed delay later in each direction (half of the round trip to simulate), and the relay reads both streams
// as P2P messages to count what crosses: bytes, messages by id, the block requests and their distinct ids, and the
// shares' own bytes in the answers. In a network namespace of its own (quorix-eclipse-run), where every address is
// on the loopback interface, it can stand at a node's public address and dial the node from the dialer's own
// address, so that neither side sees the relay.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace test {

class P2PRelay
{
public:
	// Listens on a free loopback port and connects each accepted connection to 127.0.0.1:target_port.
	P2PRelay(int target_port, uint32_t one_way_delay_ms);

	struct Options
	{
		std::string listen_ip = "127.0.0.1";
		// 0: a free port.
		int listen_port = 0;
		std::string target_ip = "127.0.0.1";
		int target_port = 0;
		uint32_t one_way_delay_ms = 0;
		// The connection to the target leaves from the dialer's address (all addresses are local in a namespace).
		bool keep_source = false;
	};
	explicit P2PRelay(const Options& options);
	~P2PRelay();

	int port() const { return m_port; }

	// One direction: from the dialer (the node that connected to the relay) or to it.
	struct Direction
	{
		uint64_t bytes = 0;
		uint64_t messages[256] = {};
		uint64_t message_bytes[256] = {};
		// Block ids asked for (BLOCK_REQUEST with a non-zero id), each once.
		std::set<hash> requested;
		// Answers with a share, and the bytes of their blobs; answers without one. Answers are matched to the
		// other direction's requests by order, as the nodes match them: each share is counted once in answered and
		// distinct_share_bytes however often it came, with the relay's clock (ms) when it first came.
		uint64_t shares = 0;
		uint64_t share_bytes = 0;
		uint64_t empty_answers = 0;
		std::set<hash> answered;
		uint64_t distinct_share_bytes = 0;
		std::vector<uint64_t> share_times;
		// The stream could not be read as messages from this byte on (0: it could).
		uint64_t unreadable_at = 0;
	};
	struct Counts
	{
		Direction from_dialer;
		Direction to_dialer;
		// Connections passed on to the target, and those that ended (both ways closed, or a write failed).
		uint64_t links = 0;
		uint64_t links_ended = 0;
	};
	Counts counts() const;
	static uint64_t now_ms();

private:
	struct Pipe;
	void run();

	int m_listenFd = -1;
	int m_port = 0;
	const Options m_options;
	std::atomic<bool> m_stop{ false };
	mutable std::mutex m_lock;
	Counts m_counts;
	std::vector<Pipe*> m_pipes;
	std::thread m_thread;
};

} // namespace test
} // namespace quorix

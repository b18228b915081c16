// The node's internal records and handles, shared by the files that implement the node object.
#pragma once

#include "quorix.h"
#include "merge_mining_client.h"
#include "miner.h"
#include "util.h"

#include <uv.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace quorix {

// A libuv read-write lock that lives and dies with its owner.
struct OwnedRwLock : public nocopy_nomove
{
	OwnedRwLock() { uv_rwlock_init_checked(&lock); }
	~OwnedRwLock() { uv_rwlock_destroy(&lock); }
	mutable uv_rwlock_t lock;
};

// One found block from its hand-over to a daemon's verdict (quorix_submit.cpp).
struct quorix::QueuedBlock
{
	PendingBlockSubmission claim;
	// Identifies the block while the queue's lock is released.
	uint64_t seq = 0;
	// Its submit_block requests in flight (one at most, but for a stopping node's last tries): such a block is not
	// dropped, and not sent again meanwhile.
	uint32_t in_flight = 0;

	// Built by the hand-over, outside the queue's lock: until then the entry holds the block's place (a duplicate
	// finds it there) and is not sent. The request is sent as it is, whatever becomes of the template meanwhile.
	bool built = false;
	bool external = false;
	std::string request;
	uint64_t height = 0;
	uint64_t label_height = 0;
	difficulty_type label_difficulty;
	hash mm_root;

	// Hosts are tried in rounds, each from the host current at its start; a round without a verdict waits its
	// back-off before the next.
	uint32_t round_start = 0;
	uint32_t tried = 0;
	uint32_t rounds = 0;
	int64_t retry_at_ms = 0;
	// A stopping node sent its last tries (to every host it had left): the block goes when they have ended.
	bool last_tries = false;
};

// Aux-chain solutions that may wait for the main loop at once; the newest of a flood beyond that is dropped.
constexpr size_t MAX_PENDING_AUX_BLOCKS = 64;
// Solutions the main loop took that a repeat is checked against.
constexpr size_t RECENT_AUX_BLOCKS = 256;

// The node's shared records, each under its own lock.
struct quorix::State
{
	mutable uv_rwlock_t m_mainchainLock;
	std::map<uint64_t, ChainMain> m_mainchainByHeight;
	std::unordered_map<hash, ChainMain> m_mainchainByHash;

	mutable uv_rwlock_t m_minerDataLock;
	MinerData m_minerData;

	// Block submission: blocks from their hand-over to a daemon's verdict, oldest first.
	mutable std::mutex m_submitBlockLock;
	std::deque<QueuedBlock> m_pendingBlocks;
	uint64_t m_nextBlockSeq = 1;
	// Steady milliseconds by which every last try of a stopping node has ended (0: none was made yet).
	int64_t m_stopSubmitDeadlineMs = 0;
	// Main loop only: the daemon hosts with a submit_block request in flight, and the node as the requests'
	// callbacks see it (null once it is gone).
	std::vector<uint8_t> m_submitHostBusy;
	std::shared_ptr<quorix*> m_submitSelf;

	// Round-trip times to the daemon hosts, milliseconds (0: not measured).
	std::vector<double> m_hostPings;

	// ---- Found blocks, daemon hosts and missing heights (quorix_chain.cpp, quorix_hosts.cpp).

	mutable std::mutex m_foundBlocksLock;
	std::vector<FoundBlock> m_foundBlocks;
	// The wallet's payouts in the blocks found during this run (height, amount), oldest first; bounded. Under
	// m_foundBlocksLock.
	std::deque<std::pair<uint64_t, uint64_t>> m_payouts;
	// (height, merge-mining root) of every find reported by this process.
	std::set<std::pair<uint64_t, hash>> m_reportedFinds;

	// Guards m_hostPings: the console reads them while the main loop writes.
	mutable std::mutex m_hostPingsLock;

	// Only grows; the host in use is the host list's entry at this index modulo the number of hosts.
	std::atomic<uint32_t> m_currentHostIndex{ 0 };
	// Switches asked for from other threads that the main loop has not made yet.
	std::atomic<uint32_t> m_reconnectRequests{ 0 };
	std::atomic<uint64_t> m_lastDaemonActivity{ 0 };

	// Heights ascending; the highest is asked for first. One request chain runs at a time (the flag), and a
	// height's failed attempts are counted until it is fetched or given up.
	std::mutex m_missingHeightsLock;
	std::vector<uint64_t> m_missingHeights;
	bool m_missingHeightRequestRunning = false;
	std::unordered_map<uint64_t, uint32_t> m_missingHeightFailures;

	// ---- Merge-mining aux data (quorix_aux.cpp).
	OwnedRwLock m_auxDonationLock;
	std::vector<MergeMiningJob> m_auxDonations;
	// Monotonic second of the last replacement of the donations; 0 = never.
	uint64_t m_auxDonationTime = 0;

	// The chain ids (side chain's last) for which m_cachedAuxNonce was found.
	OwnedRwLock m_auxNonceLock;
	std::vector<hash> m_cachedAuxChainIds;
	uint32_t m_cachedAuxNonce = 0;

	// Aux-chain solutions waiting for the main loop, oldest first, and the last ones it took (being built, or handed
	// to their chain's client): a solution handed over again meanwhile is not built and sent twice. Both bounded.
	std::mutex m_pendingAuxBlocksLock;
	std::vector<AuxBlockSolution> m_pendingAuxBlocks;
	std::deque<AuxBlockSolution> m_recentAuxBlocks;

	// ---- Daemon start-up chain, miner data and header download (quorix_daemon.cpp)
	// Steady-clock seconds of the last miner data.
	std::atomic<int64_t> m_lastMinerDataTime{ 0 };
	// Main loop only: digest of the last get_miner_data reply, and the request in flight.
	hash m_minerDataDigest;
	bool m_minerDataInFlight = false;
	// Main loop only: timers of the retries waiting their second.
	std::vector<uv_timer_t*> m_retryTimers;
	// Main loop only: get_info requests in a row that got no answer, and whether the hint on the daemon's options
	// was logged (once per run).
	uint32_t m_getInfoFailures = 0;
	bool m_daemonHintGiven = false;
	// Main loop only: the start-up chain's run. A host switch before the second stage starts a new run at get_info,
	// and whatever the older runs still have in flight (replies, retries) is dropped. Not started: the program entry
	// (or a test) has not sent get_info yet, and a switch only moves the host index.
	uint64_t m_startupGeneration = 0;
	bool m_startupChainStarted = false;

	// ---- Second start-up stage and template updates (quorix_startup.cpp)

	// Guards the node's handle block against its closing while another thread sends one of the handles.
	std::mutex m_asyncSendLock;

	// The next template update gives the hasher the current seed first.
	std::atomic<bool> m_seedUpdatePending{ true };
	std::atomic<bool> m_resetMinerStats{ false };
	std::atomic<uint64_t> m_templateUpdates{ 0 };

	// Set once by the second start-up stage; before it, miner data leads to the header download.
	std::atomic<uint32_t> m_secondStageEntered{ 0 };
	std::atomic<bool> m_startupComplete{ false };

	// Owned; the program's teardown deletes them (delete_servers).
	std::atomic<StratumServer*> m_stratumServer{ nullptr };
	P2PServer* m_ownP2PServer = nullptr;

	OwnedRwLock m_zmqReaderLock;
	ZMQReader* m_zmqReader = nullptr;
	// Host switches made since the second stage, counted on the main loop (a restart whose number is no longer the
	// latest puts no reader in), and those whose reader is still being built.
	std::atomic<uint64_t> m_readerSwitches{ 0 };
	std::atomic<uint32_t> m_readerRestartsRunning{ 0 };

	OwnedRwLock m_mergeMiningClientsLock;
	std::vector<IMergeMiningClient*> m_mergeMiningClients;
};

// What the built-in miner sees of the node.
struct quorix::MinerLink : public MinerHost
{
	explicit MinerLink(quorix* node) : m_node(node) {}

	RandomX_Hasher_Base* hasher() const override { return m_node->hasher(); }
	bool stopped() const override { return m_node->stopped(); }
	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source) override
	{
		m_node->submit_block_async(template_id, nonce, extra_nonce, source);
	}
	void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) override { m_node->submit_aux_block_async(solutions); }
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override
	{
		return m_node->submit_sidechain_block(template_id, nonce, extra_nonce);
	}
	double tip_reward_share() const override { return m_node->tip_reward_share(); }
	bool local_api_enabled() const override { return m_node->local_api_enabled(); }
	void set_local_api(const char* name, const std::string& text) override { m_node->set_local_api(name, text); }

	quorix* m_node;
};

// The node's handles on the default loop. Held apart from the node so that a close still in progress when the node
// is gone touches live memory; the last close callback frees the block.
struct quorix::Handles
{
	uv_async_t submit_block;
	uv_async_t submit_aux_block;
	uv_async_t update_block_template;
	uv_async_t stop;
	uv_async_t reconnect;
	uv_async_t missing_heights;
	uv_timer_t timer;
	// The wait after a failed missing-height request.
	uv_timer_t missing_heights_retry;
	// The next block submission: a retry's back-off, or the next iteration after a request ended.
	uv_timer_t submit_block_retry;

	// Handles initialised and not yet closed; closing ones still to report back.
	uint32_t initialised = 0;
	uint32_t closing = 0;
	bool closed = false;

	uv_handle_t* at(uint32_t i)
	{
		uv_handle_t* h[] = {
			reinterpret_cast<uv_handle_t*>(&submit_block), reinterpret_cast<uv_handle_t*>(&submit_aux_block),
			reinterpret_cast<uv_handle_t*>(&update_block_template), reinterpret_cast<uv_handle_t*>(&stop),
			reinterpret_cast<uv_handle_t*>(&reconnect), reinterpret_cast<uv_handle_t*>(&missing_heights),
			reinterpret_cast<uv_handle_t*>(&timer), reinterpret_cast<uv_handle_t*>(&missing_heights_retry),
			reinterpret_cast<uv_handle_t*>(&submit_block_retry),
		};
		return h[i];
	}

	// Closes every initialised handle, in declaration order; the block frees itself after the last one.
	void close_all()
	{
		if (closed) {
			return;
		}
		closed = true;
		closing = initialised;
		if (closing == 0) {
			delete this;
			return;
		}
		const uint32_t n = initialised;
		for (uint32_t i = 0; i < n; ++i) {
			uv_handle_t* h = at(i);
			h->data = this;
			if (h->type == UV_TIMER) {
				uv_timer_stop(reinterpret_cast<uv_timer_t*>(h));
			}
			uv_close(h, [](uv_handle_t* handle) {
				Handles* owner = static_cast<Handles*>(handle->data);
				if (--owner->closing == 0) {
					delete owner;
				}
			});
		}
	}
};

} // namespace quorix

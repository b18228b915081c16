// The node object and the records it keeps about the Monero chain.
//
// The side chain reaches the node only through `SideChainHost`, a narrow interface the node implements;
// tests implement it with a fake that serves main-chain records from a table and records submissions.
#pragma once

#include "params.h"
#include "util.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorix {

struct Params;
struct PoolBlock;
class SideChain;
class RandomX_Hasher_Base;
class IMergeMiningClient;
class StratumServer;
class P2PServer;
class BlockTemplate;
class Mempool;
class quorix_api;
class Miner;
class MinerHost;
class ZMQReader;
class ConsoleCommands;
class NodeHttp;
struct AuxBlockSolution;
struct MergeMiningJob;

// One merge-mined chain of a template; the share chain copies these without reading them.
struct AuxChainData
{
	hash chain_id;
	hash aux_hash;
	difficulty_type difficulty;
};

// One mempool transaction.
struct TxMempoolData
{
	hash id;
	uint64_t blob_size = 0;
	uint64_t weight = 0;
	uint64_t fee = 0;
	uint64_t time_received = 0;
};

// What the daemon says about the block to be mined next.
struct MinerData
{
	uint8_t major_version = 0;
	uint64_t height = 0;
	hash prev_id;
	hash seed_hash;
	difficulty_type difficulty;
	uint64_t median_weight = 0;
	uint64_t already_generated_coins = 0;
	uint64_t median_timestamp = 0;
	std::vector<TxMempoolData> tx_backlog;
	std::vector<AuxChainData> aux_chains;
	uint32_t aux_nonce = 0;
	// System clock in nanoseconds (whole seconds) when it arrived: peers' shares on the Monero block before it are
	// still taken for ten seconds after that (P2P broadcast check). Set by mark_received.
	uint64_t time_received = 0;

	void mark_received() { time_received = static_cast<uint64_t>(wall_seconds()) * 1000000000ULL; }
};

// The node's record of one Monero block.
struct ChainMain
{
	difficulty_type difficulty;
	uint64_t height = 0;
	uint64_t timestamp = 0;
	uint64_t reward = 0;
	hash id;
};

// One Monero block found by the pool, as the found-blocks file records it.
struct FoundBlock
{
	int64_t timestamp = 0;
	uint64_t height = 0;
	hash id;
	difficulty_type block_difficulty;
	difficulty_type total_hashes;
};

// Who handed over a found Monero block. The node's queue of blocks waiting for the daemon shares its room among
// sources, so that one miner's flood of made-up claims cannot push out another's real block.
struct BlockSource
{
	enum class Kind : uint8_t { StratumClient, BuiltInMiner, Peer };

	Kind kind = Kind::Peer;
	// The Stratum connection's client id (given at login); 0 for the others.
	uint64_t id = 0;
	// The block's proof of work was checked before its hand-over: such a block is never dropped or held back for
	// a claim nobody checked. Not part of the source's identity.
	bool checked = true;

	// A Stratum claim: unchecked when it goes to the daemon before its RandomX check, checked after it.
	static BlockSource stratum_client(uint32_t client_id, bool pow_checked = false) { return { Kind::StratumClient, client_id, pow_checked }; }
	static BlockSource built_in_miner() { return { Kind::BuiltInMiner, 0, true }; }
	// Blobs relayed by peers, whose proof of work this node has checked.
	static BlockSource peer() { return { Kind::Peer, 0, true }; }

	bool operator==(const BlockSource& other) const { return (kind == other.kind) && (id == other.id); }
	bool operator!=(const BlockSource& other) const { return !(*this == other); }
};

// What the daemon's ZMQ feed hands over; implemented by the node. The records are the reader's own, reused for
// every message: a handler may change them (the node completes MinerData and writes the block id into ChainMain).
// A handler that throws ends the reader's worker.
class MinerCallbackHandler
{
public:
	virtual ~MinerCallbackHandler() = default;

	virtual void handle_tx(TxMempoolData& tx) = 0;
	virtual void handle_miner_data(MinerData& data) = 0;
	// extra: the miner transaction's "extra" hex text, valid only during the call.
	virtual void handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_ids) = 0;
	// The blobs of one chain message in message order (possibly none); the callee may take them.
	virtual void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) = 0;
};

// What the share chain needs of the node. Every method may be called from any thread.
class SideChainHost
{
public:
	virtual ~SideChainHost() = default;

	virtual const Params& params() const = 0;

	// Proof-of-work hasher; null until the node has created it.
	virtual RandomX_Hasher_Base* hasher() const = 0;

	// Main-chain records, under the node's main-chain read lock. False when unknown.
	virtual bool get_chain_main_by_hash(const hash& id, ChainMain& data) const = 0;
	virtual bool get_chain_main_by_height(uint64_t height, ChainMain& data) const = 0;

	// A copy of the current miner data, taken under the node's miner-data read lock.
	virtual MinerData get_miner_data() const = 0;

	// Hands a complete Monero block blob to the node's block submission; returns at once.
	virtual void submit_block_async(std::vector<uint8_t>&& blob, const BlockSource& source) = 0;

	// Asks for a new block template; the update itself runs later on the main loop.
	virtual void update_block_template_async(bool is_alternative = false) = 0;

	// Records a Monero block found by the pool (found-blocks file and data API).
	virtual void api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod = true) = 0;

	// True the first time the pool's block at this height with this merge-mining root is to be reported: the daemon
	// publishes a reorg's blocks more than once, and a find is announced and recorded once.
	virtual bool claim_block_found(uint64_t height, const hash& merge_mining_root) { (void)height; (void)merge_mining_root; return true; }

	virtual bool stopped() const = 0;

	// Index of the daemon in use; the host is params().m_hosts[index % count].
	virtual uint32_t current_host_index() const { return 0; }

	// Runs f on each merge-mining client in list order, under the node's merge-mining-client read lock.
	virtual void for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const { (void)f; }

	// A merge-mining client's job changed (chain_id not zero): the node rebuilds its aux chain list and template.
	virtual void update_aux_data(const hash& chain_id) { (void)chain_id; }

	// A peer's verified aux job donation: under the node's aux-donation lock the jobs replace the donated ones and
	// the store's time becomes now (steady seconds). The P2P server calls update_aux_data afterwards.
	virtual void set_aux_job_donation(const std::vector<MergeMiningJob>& jobs) { (void)jobs; }

	// Stratum server; null before the node's second start-up stage or when it is not created.
	virtual StratumServer* stratum_server() const { return nullptr; }

	// Steady-clock second at which the node started (0 when unknown); the P2P status shows the uptime from it.
	virtual uint64_t start_time() const { return 0; }

	// ---- What the P2P server's timer asks of the node (any thread).

	// The second start-up stage has finished: the daemon health check runs from then on.
	virtual bool startup_complete() const { return false; }
	// The node has a ZMQ reader and its worker runs (read under the node's ZMQ-reader lock).
	virtual bool zmq_reader_running() const { return false; }
	// Steady-clock second of the last message from the daemon's ZMQ feed (0 when none yet).
	virtual uint64_t zmq_last_active() const { return 0; }
	// Switches to the next daemon host and replaces the ZMQ reader; the node does it later on its main loop.
	virtual void reconnect_to_host_async() {}
	// Steady-clock second of the block template's last update; false while the node has no template.
	virtual bool block_template_updated_at(uint64_t& seconds) const { (void)seconds; return false; }
	// The data API's local files are written (a data-API writer and the local-stats option), and one of them.
	virtual bool local_api_enabled() const { return false; }
	virtual void set_local_api(const char* name, const std::string& text) { (void)name; (void)text; }

	// ---- Share submission: what the Stratum server hands to the node (any thread).

	// A share meeting the Monero difficulty: the block is rebuilt from the template and sent to the daemon.
	virtual void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source)
	{
		(void)template_id; (void)nonce; (void)extra_nonce; (void)source;
	}
	// A verified share meeting the side-chain difficulty; false when it was not added.
	virtual bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) { (void)template_id; (void)nonce; (void)extra_nonce; return false; }
	virtual void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) { (void)solutions; }

	// P2P server; null before the node's second start-up stage. The server registers itself here when it is
	// created and leaves when it is destroyed.
	P2PServer* p2p_server() const { return m_p2pServer.load(std::memory_order_acquire); }
	void set_p2p_server(P2PServer* server) { m_p2pServer.store(server, std::memory_order_release); }
	void clear_p2p_server(P2PServer* server)
	{
		P2PServer* expected = server;
		m_p2pServer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
	}

private:
	std::atomic<P2PServer*> m_p2pServer{ nullptr };
};

// The node. Owns the side chain, the hasher, the block template and the servers.
class quorix : public MinerCallbackHandler, public SideChainHost, public nocopy_nomove
{
public:
	// Throws std::runtime_error, after logging why and leaving nothing behind, when the node can't be built (a wallet
	// whose keys don't work, --local-api without --data-api, a side-chain config file that can't be used).
	explicit quorix(const Params& params);
	~quorix() override;

	const Params& params() const override { return *m_params; }
	RandomX_Hasher_Base* hasher() const override { return m_hasher; }

	bool get_chain_main_by_hash(const hash& id, ChainMain& data) const override;
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override;
	MinerData get_miner_data() const override;

	void submit_block_async(std::vector<uint8_t>&& blob, const BlockSource& source) override;
	void update_block_template_async(bool is_alternative = false) override;
	void api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod = true) override;
	bool claim_block_found(uint64_t height, const hash& merge_mining_root) override;
	bool stopped() const override { return m_stopped.load(); }
	uint64_t start_time() const override { return m_startTime; }

	SideChain& side_chain() { return *m_sideChain; }

	// Number of recent main-chain records kept (720 unless the PPLNS window needs more).
	uint64_t main_chain_records_to_keep() const { return m_mainChainRecordsToKeep; }

	// Stores a main-chain record (by height and by id); the daemon readers feed these. Then verifies again the
	// shares that waited for main-chain data, so the caller must not hold the side chain's index lock.
	void add_chain_main(const ChainMain& data);
	void set_miner_data(const MinerData& data);

	BlockTemplate& block_template() { return *m_blockTemplate; }
	Mempool& mempool() { return *m_mempool; }

	// A get_block_header_by_height reply: the record is stored by height and by id (inserted or overwritten, nothing
	// removed). False, with the reason logged, when the reply is not usable.
	bool parse_block_header(const char* data, size_t size, ChainMain& c);

	// The daemon's records as its feed delivers them (on the feed's worker thread, or the main loop).
	void handle_tx(TxMempoolData& tx) override;
	void handle_miner_data(MinerData& data) override;
	// extra: the miner transaction's extra as hex text (may be empty); the record gets the known id written back.
	void handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_hashes) override;
	// Monero blocks the daemon's feed rebuilt: relayed to the pool's peers.
	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) override;

	// Median of the timestamps of the 60 highest main-chain records (0 with fewer) into the current miner data.
	void recompute_median_timestamp();

	// Main loop only: rebuilds the block template from the current miner data and the mempool.
	void update_block_template();

	// A share that meets the Monero difficulty: template id, nonce and extra nonce. The block's request is built here,
	// on the caller's thread, and the main loop sends it.
	//
	// A block stays queued from its hand-over until a daemon gives its verdict (accepted, or refused with a
	// reason). Blocks whose proof of work was checked (BlockSource::checked) go before unchecked claims and are never
	// dropped for one: a full queue drops an unchecked claim first. Within each of the two classes: identical claims
	// are queued once (a duplicate is caught before its request is built); one source holds at most
	// MAX_PENDING_BLOCKS_PER_SOURCE; when all MAX_PENDING_BLOCKS places are taken, the newest claim of the source
	// with the most claims goes, never the only claim of a source; a source with fewer claims is sent first. Each
	// daemon host has at most one submit_block request in flight. A request that gets no verdict (time-out, refused
	// connection, an answer that is no verdict) is tried again on the other hosts at once, then on all of them
	// after a back-off (SUBMIT_RETRY_FIRST_MS, doubling up to SUBMIT_RETRY_MAX_MS), until the main chain is two
	// blocks past the block's height.
	//
	// A stopping node gives every block its last tries at once, to every host the block has left, on a loop of the
	// calling thread, all under one deadline: STOP_SUBMIT_LIMIT_MS from its first last try. A block handed over later
	// gets what is left of it, and none once it has passed.
	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce, const BlockSource& source) override;
	static constexpr size_t MAX_PENDING_BLOCKS = 16;
	static constexpr size_t MAX_PENDING_BLOCKS_PER_SOURCE = 4;
	static constexpr int64_t SUBMIT_RETRY_FIRST_MS = 500;
	static constexpr int64_t SUBMIT_RETRY_MAX_MS = 4000;
	// As long as one daemon request may take: a frozen daemon costs the stop this, not this per block.
	static constexpr int64_t STOP_SUBMIT_LIMIT_MS = 10000;
	// Tests shorten the stop's deadline (process-wide).
	static void set_stop_submit_limit_ms(int64_t ms);
	static int64_t stop_submit_limit_ms();

	struct PendingBlockSubmission
	{
		bool pending = false;
		uint32_t template_id = 0;
		uint32_t nonce = 0;
		uint32_t extra_nonce = 0;
		std::vector<uint8_t> blob;
		BlockSource source;
	};
	// Takes out the queued block that would be sent next and is not being sent (pending false when there is none).
	PendingBlockSubmission take_pending_block_submission();
	// Blocks queued (waiting, in flight or waiting for a retry).
	size_t pending_block_count() const;

	// ---- Lifecycle: stop requests, the stop path, signals.

	// Any thread: stops the built-in miner and, only for the first request, wakes the main loop's stop path.
	void stop();
	// A setting that could be checked only once the daemon answered can't be used (its line is logged): the node
	// stops and the program ends with status 1.
	void stop_on_setup_error();
	bool setup_error() const { return m_setupError.load(); }

	// Main loop: waits (re-checking once a second) while background jobs run, for at most the wait limit, then
	// closes everything of the node that keeps the default loop alive.
	void on_stop();

	// How long the stop path waits for background jobs before it gives up on them (30 s; tests shorten it).
	static void set_stop_wait_limit_ms(int64_t ms);
	static int64_t stop_wait_limit_ms();

	// How often the stop was actually requested (0 or 1: only the first request wakes the stop path).
	uint32_t stop_requests_sent() const { return m_stopRequestsSent.load(); }

	// Data-API writer; null without --data-api.
	quorix_api* api() const { return m_api; }

	// The node's handles on the default loop are all closed (the stop path ran).
	bool handles_closed() const;

	// ---- The built-in miner. Any thread (console, main loop); the miner lock guards the miner.

	// Replaces the running miner, if any, with a new one of `threads` workers over the current template. The old
	// miner is gone (its workers joined) before the new one starts.
	void start_mining(uint32_t threads);
	// Deletes the running miner, if any.
	void stop_mining();
	// Runs f with the miner (null when not mining), under the miner lock.
	void with_miner(const std::function<void(Miner*)>& f);

	// What the miner hands back, and what it asks of the node (through `miner_host()`).
	bool submit_sidechain_block(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override;
	void submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions) override;
	// Fraction of the side-chain tip's reward paid to the node's wallet.
	double tip_reward_share() const;
	bool local_api_enabled() const override;
	void set_local_api(const char* name, const std::string& text) override;
	MinerHost* miner_host() const;

	// ---- Seams between the node's files: each is owned and built by the file named beside it.

	// Daemon start-up chain, miner data and header download (quorix_daemon.cpp). Main loop only unless noted.
	// Each request goes to the current host, taken when it is sent; a retry waits on a timer, one second except
	// for get_info towards a daemon that does not answer (see get_info_retry_seconds).

	// get_info, then get_version, then get_miner_data: the program entry calls get_info once before the loop runs.
	void get_info();
	void get_version();
	void on_get_info_reply(const char* data, size_t size);
	void on_get_version_reply(const char* data, size_t size);

	// The wait, in seconds, before get_info is sent again after `failures` requests in a row that got no answer
	// (1, 2, 4, ... up to 30); any reply starts the count again. Tests shorten the second (in milliseconds).
	static uint32_t get_info_retry_seconds(uint32_t failures);
	static void set_get_info_retry_unit_ms(uint32_t ms);

	// One get_miner_data request at a time; with retry, a failed one is sent again a second later.
	void get_miner_data(bool retry);
	void parse_miner_data_reply(const char* data, size_t size);

	// Headers at the previous and the current RandomX seed height of `height`, then the recent ones in ranges of
	// 1001 (start up to end - 1); the last range's reply goes to the second stage.
	void download_block_headers1(uint64_t height);
	void download_block_headers2(uint64_t height);
	void download_block_headers3(uint64_t start, uint64_t end);
	void download_block_headers4(uint64_t start, uint64_t end);
	// A get_block_headers_range reply: stores every complete header, returns how many it stored.
	uint32_t parse_block_headers_range(const char* data, size_t size);

	// Any thread: the heights below `height` whose main-chain record is missing or has no difficulty (the recent
	// ones and the RandomX seed heights still needed), ascending.
	std::vector<uint64_t> missing_main_chain_heights(uint64_t height) const;

	// Tests only: replaces the reply handler of the last header range (the second stage), process-wide; an empty
	// function restores it.
	using LastRangeHandler = std::function<void(quorix&, const char*, size_t, uint64_t, uint64_t, const Params::Host&)>;
	static void set_last_range_handler_for_tests(LastRangeHandler handler);

	// Second start-up stage: the reply handler of the last header range (quorix_startup.cpp).
	void start_second_stage(const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& host);

	// Main loop: sends the queued Monero blocks that may go now (quorix_submit.cpp). Once the node is stopping
	// it is called on any thread and gives every block without its last tries yet those tries there and then, all
	// at once on a loop of the calling thread; it returns when they have all ended, by the stop's deadline.
	void submit_block();

	// The submit_block request body for a blob with nonce, extra nonce and merge-mining root written at their
	// offsets (an offset of 0 patches nothing); submitted gets the bytes as sent.
	static std::string submit_block_request(const std::vector<uint8_t>& blob, size_t nonce_offset, uint32_t nonce,
		size_t extra_nonce_offset, uint32_t extra_nonce, size_t mm_root_offset, const hash& mm_root, std::vector<uint8_t>& submitted);
	// What the daemon's submit_block reply says: 0 accepted, 1 refused (message set), 2 an error member that is
	// not an object, 3 not JSON or not an object, 4 anything else.
	static int read_submit_block_reply(const char* data, size_t size, std::string& message);
	// The height in a Monero block blob's miner transaction (its one input, a coinbase); false when the bytes do not
	// hold one.
	static bool read_block_height(const uint8_t* data, size_t size, uint64_t& height);

	// The next daemon host, and the download of missing main-chain heights (quorix_hosts.cpp). reconnect_to_host
	// switches at once on the main loop; from another thread it counts a request and wakes the main loop, which
	// makes one switch per request (on_reconnect_requests, the reconnect handle's callback).
	void reconnect_to_host();
	void on_reconnect_requests();
	void get_missing_heights();

	// Main loop: submits the pending aux-chain solutions (quorix_aux.cpp).
	void submit_aux_block();

	// What the P2P timer asks of the node (quorix_timer.cpp).
	void reconnect_to_host_async() override;
	uint64_t zmq_last_active() const override;
	bool block_template_updated_at(uint64_t& seconds) const override;

	// ---- Found blocks (quorix_chain.cpp).

	// Start-up: appends the blocks read back from the found-blocks file, in file order.
	void add_found_blocks(const std::vector<FoundBlock>& blocks);
	void add_found_block(const FoundBlock& block);
	// The found blocks, oldest first (a copy taken under the found-blocks lock).
	std::vector<FoundBlock> found_blocks() const;
	// The wallet's payout in each block found during this run (height, amount in atomic units), oldest first; at
	// most MAX_PAYOUTS_KEPT. Any thread.
	void record_payout(uint64_t height, uint64_t amount);
	std::vector<std::pair<uint64_t, uint64_t>> payouts() const;
	static constexpr size_t MAX_PAYOUTS_KEPT = 64;
	// Pool "blocks": the last 51 found blocks, newest first.
	void api_update_found_blocks();
	// The found-blocks file in the data directory.
	std::string found_blocks_path() const;

	// ---- Data-API contents (quorix_api_stats.cpp). Any thread; nothing is written without the data API or once
	// the node is stopping.

	// Network "stats" (the chain-tip record), then "stats_mod".
	void api_update_network_stats();
	// Root "stats_mod": compatibility file for older web front ends.
	void api_update_stats_mod();
	// Pool "stats", then "stats_mod".
	void api_update_pool_stats();
	// Local "merge_mining": each merge-mining client's own object.
	void api_update_aux_data();
	// Hashrate of the side chain as these files show it: difficulty over block time, the low 64 bits of the
	// quotient; 0 without a block time.
	static uint64_t api_hashrate(const difficulty_type& difficulty, uint64_t block_time);

	// ---- Daemon hosts and missing heights (quorix_hosts.cpp).

	uint32_t current_host_index() const override;
	// The host list's entry at the current host index (modulo the number of hosts).
	const Params::Host& current_host() const;
	// Records a host's round-trip time (a display text of no host changes nothing) and logs it.
	void set_host_ping(const std::string& display_name, double ping_ms);
	// One line per host, the current one marked; any thread.
	void print_hosts() const;
	// Replaces the list of missing main-chain heights (ascending) and wakes the main loop when it is not empty.
	void set_missing_heights(std::vector<uint64_t>&& heights);
	// Steady-clock second of the daemon's last sign of life.
	uint64_t last_daemon_activity() const;
	// Wait after a failed missing-height request, and the attempts per height before it is given up (tests
	// shorten the wait).
	static void set_missing_height_retry_ms(uint64_t ms);
	static constexpr uint32_t MISSING_HEIGHT_MAX_ATTEMPTS = 10;

	// ---- Second start-up stage, template updates and what the node owns from then on (quorix_startup.cpp).

	// The second stage has begun (it runs once per process) / has finished.
	bool second_stage_entered() const;
	bool startup_complete() const override;
	bool zmq_reader_running() const override;

	// Records a sign of life from the daemon (steady-clock seconds; read with last_daemon_activity).
	void set_last_daemon_activity(uint64_t seconds);

	StratumServer* stratum_server() const override;
	// Tests: a server of the test's own in place of the second stage's (the test clears it before the node goes).
	void set_stratum_server_for_tests(StratumServer* server);

	// Runs f with the ZMQ reader (null before the second stage and while a host switch builds the next one), under
	// the reader's read lock.
	void with_zmq_reader(const std::function<void(ZMQReader*)>& f) const;
	// Main loop: replaces the ZMQ reader with one on the given host. The old reader is taken out at once; its end
	// and the new one's connect (up to a second or two) run on a libuv worker thread, and the new reader is put in
	// and miner data asked for back on the main loop. Only the latest switch's reader is put in. When the new one
	// cannot start, the reason is logged and the node has no reader until the next switch.
	void restart_zmq_reader_async(const Params::Host& host);
	// Host switches whose reader is still being built.
	uint32_t zmq_reader_restarts_running() const;

	void for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const override;

	// Template rebuilds run so far (main loop).
	uint64_t template_updates() const;

	// After the default loop has returned: deletes the ZMQ reader and the built-in miner, shuts the P2P server's loop
	// down (it calls into the Stratum server), then deletes the Stratum server and the P2P server (each server drains
	// its own loop). The destructor does the same for what is left.
	void delete_servers();

	// ---- The console: created by the constructor, deleted first by the stop path (null when it could not start).
	ConsoleCommands* console() const { return m_console; }

	// ---- The status page and metrics (--http-api): created by the constructor, deleted with the console (it reads
	// the servers, so it goes before them). Null when off.
	NodeHttp* http() const { return m_http; }

	// ---- Merge-mining aux data (quorix_aux.cpp). Any thread.

	// Rebuilds the aux chain list and aux nonce from the clients' jobs and the fresh donations; a change on behalf
	// of an aux chain (chain_id not zero) rebuilds the template and the "merge_mining" data-API file.
	void update_aux_data(const hash& chain_id) override;
	void set_aux_job_donation(const std::vector<MergeMiningJob>& jobs) override;
	// The same with the steady-clock second of the replacement given.
	void set_aux_job_donation(const std::vector<MergeMiningJob>& jobs, uint64_t replaced_at);

private:
	struct State;
	struct Handles;
	struct MinerLink;

	// The stop path's second half: the node's handles, the signals and the loop's callback queue.
	void close_handles();

	// Daemon start-up chain (quorix_daemon.cpp): runs f on the main loop a second (or ms) from now unless the node
	// has stopped by then; cancel_retries drops the waiting ones (stop path, destructor).
	void retry_in_one_second(std::function<void()>&& f);
	void retry_after_ms(uint64_t ms, std::function<void()>&& f);
	void cancel_retries();
	// get_info again, on the next host, after this many (test-shortened) seconds.
	void retry_get_info_on_next_host(uint32_t seconds = 1);
	// The start-up chain's run as a request goes out; true (with a log line) for the reply or completion of a
	// request sent by a run that a host switch has replaced since.
	uint64_t startup_generation() const;
	bool startup_reply_stale(uint64_t generation, const char* method) const;
	// retry_after_ms for a step of the start-up chain: dropped when a host switch restarted the chain meanwhile.
	void retry_startup_step(std::function<void()>&& f, uint64_t delay_ms = 1000);
	// Host switch before the second stage: a new run of the chain at get_info on the (already switched) host, with
	// nothing of the old run's kept.
	void restart_startup_chain();
	// Main loop: moves the host index on by count and connects to the host it then names (quorix_hosts.cpp).
	void switch_hosts(uint32_t count);

	// Sends one of the node's async handles from any thread; false once the handles are closed.
	bool send_async(uv_async_t Handles::* which);

	// Destructor's share of the second stage: the servers, if still there, then the merge-mining clients.
	void release_second_stage();

	// A host switch's reader, built off the main loop (quorix_startup.cpp).
	struct ReaderRestart;
	void finish_zmq_reader_restart(ReaderRestart* restart);
	// Any thread: a later switch or the stop has made the reader of this switch unwanted.
	bool zmq_reader_restart_is_moot(uint64_t number) const;

	// Block submission (quorix_submit.cpp): queues a found block and wakes the main loop, or submits at once when
	// the node is stopping.
	struct QueuedBlock;
	void hand_over_block(PendingBlockSubmission&& block);
	// Any thread: builds the request of a claim into block (request, heights, labels, first host); false (logged)
	// when its template is gone.
	bool build_block_request(const PendingBlockSubmission& claim, QueuedBlock& block);
	// Main loop: a request's outcome; verdict false for no verdict.
	void on_block_submitted(uint64_t seq, uint32_t host, bool verdict);
	// Main loop: runs submit_block after delay_ms (0: on the next loop iteration).
	void schedule_block_submission(int64_t delay_ms);
	void submit_blocks_while_stopping();
	// A last try of a stopping node ended.
	void on_last_try_ended(uint64_t seq, bool verdict);
	// Height of the highest Monero block the node knows of (0 when none).
	uint64_t main_chain_tip() const;

	const Params* m_params;
	RandomX_Hasher_Base* m_hasher = nullptr;
	std::unique_ptr<State> m_state;
	SideChain* m_sideChain = nullptr;
	std::unique_ptr<Mempool> m_mempool;
	std::unique_ptr<BlockTemplate> m_blockTemplate;
	uint64_t m_mainChainRecordsToKeep = 720;
	std::atomic<bool> m_stopped{ false };
	uint64_t m_startTime = 0;

	quorix_api* m_api = nullptr;
	Handles* m_handles = nullptr;
	std::atomic<uint32_t> m_stopRequestsSent{ 0 };
	std::atomic<bool> m_setupError{ false };
	// Steady milliseconds of the stop path's first wait for background jobs (0: not waiting yet).
	int64_t m_stopWaitStart = 0;

	// The miner reaches the node through this link, which forwards to the methods above.
	std::unique_ptr<MinerLink> m_minerLink;
	std::mutex m_minerLock;
	Miner* m_miner = nullptr;

	// ---- The console.
	ConsoleCommands* m_console = nullptr;
	NodeHttp* m_http = nullptr;
	// Stops the status page's server and saves its samples (any of the teardown paths, main thread).
	void delete_http();
};

// Name of the found-blocks file in the data directory.
constexpr char FOUND_BLOCKS_FILE_NAME[] = "quorix.blocks";

// The two warning lines about subaddresses (the constructor and the P2P server's update check).
void print_subaddress_warning();

// Installs (true) the stop-signal handlers on the default loop, or stops and closes them (false). False when a
// handler could not be started; the reason was logged.
bool init_signals(quorix* node, bool install);

} // namespace quorix

// The node object and the records it keeps about the Monero chain.
//
// The side chain reaches the node only through `SideChainHost`, a narrow interface the node implements;
// tests implement it with a fake that serves main-chain records from a table and records submissions.
#pragma once

#include "merge_mining_client.h"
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
class ConsoleCommands;
struct AuxBlockSolution;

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
	uint64_t time_received = 0;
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

	// Hands a complete Monero block blob to the daemon submission slot; returns at once.
	virtual void submit_block_async(std::vector<uint8_t>&& blob) = 0;

	// Asks for a new block template; the update itself runs later on the main loop.
	virtual void update_block_template_async(bool is_alternative = false) = 0;

	// Records a Monero block found by the pool (found-blocks file and data API).
	virtual void api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod = true) = 0;

	virtual bool stopped() const = 0;

	// Index of the daemon in use; the host is params().m_hosts[index % count].
	virtual uint32_t current_host_index() const { return 0; }

	// Runs f on each merge-mining client in list order, under the node's merge-mining-client read lock.
	virtual void for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const { (void)f; }

	// A merge-mining client's job changed (chain_id not zero): the node rebuilds its aux chain list and template.
	virtual void update_aux_data(const hash& chain_id) { (void)chain_id; }

	// The P2P server replaced the aux job donations it received: the node keeps them for its aux chain list (then
	// calls update_aux_data with the first donation's chain id when there is one).
	virtual void set_aux_job_donations(std::vector<MergeMiningJob>&& donations) { (void)donations; }

	// Stratum server; null before the node's second start-up stage or when it is not created.
	virtual StratumServer* stratum_server() const { return nullptr; }

	// Steady-clock second at which the node started (0 when unknown); the P2P status shows the uptime from it.
	virtual uint64_t start_time() const { return 0; }

	// ---- Share submission: what the Stratum server hands to the node (any thread).

	// A share meeting the Monero difficulty: the block is rebuilt from the template and sent to the daemon.
	virtual void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) { (void)template_id; (void)nonce; (void)extra_nonce; }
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
class quorix : public SideChainHost, public nocopy_nomove
{
public:
	explicit quorix(const Params& params);
	~quorix() override;

	const Params& params() const override { return *m_params; }
	RandomX_Hasher_Base* hasher() const override { return m_hasher; }

	bool get_chain_main_by_hash(const hash& id, ChainMain& data) const override;
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override;
	MinerData get_miner_data() const override;

	void submit_block_async(std::vector<uint8_t>&& blob) override;
	void update_block_template_async(bool is_alternative = false) override;
	void api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod = true) override;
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
	void handle_tx(const TxMempoolData& tx);
	void handle_miner_data(MinerData& data);
	// extra: the miner transaction's extra as hex text (may be empty); the record gets the known id written back.
	void handle_chain_main(ChainMain& data, std::string_view extra, const std::vector<hash>& tx_hashes);

	// Median of the timestamps of the 60 highest main-chain records (0 with fewer) into the current miner data.
	void recompute_median_timestamp();

	// Main loop only: rebuilds the block template from the current miner data and the mempool.
	void update_block_template();

	// A share that meets the Monero difficulty: template id, nonce and extra nonce. Returns at once; the main loop
	// builds and submits the block. Up to MAX_PENDING_BLOCKS wait; every one of them is submitted.
	void submit_block_async(uint32_t template_id, uint32_t nonce, uint32_t extra_nonce) override;
	static constexpr size_t MAX_PENDING_BLOCKS = 16;

	struct PendingBlockSubmission
	{
		bool pending = false;
		uint32_t template_id = 0;
		uint32_t nonce = 0;
		uint32_t extra_nonce = 0;
		std::vector<uint8_t> blob;
	};
	// Takes the oldest pending submission (pending false when there is none).
	PendingBlockSubmission take_pending_block_submission();

	// ---- Lifecycle: stop requests, the stop path, signals.

	// Any thread: stops the built-in miner and, only for the first request, wakes the main loop's stop path.
	void stop();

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
	bool local_api_enabled() const;
	void set_local_api(const char* name, const std::string& text);
	MinerHost* miner_host() const;

	// ---- Seams between the node's files: each is owned and built by the file named beside it.

	// Daemon start-up chain and header download (quorix_daemon.cpp).
	uint32_t parse_block_headers_range(const char* data, size_t size);
	void download_block_headers4(uint64_t start, uint64_t end);

	// Second start-up stage: the reply handler of the last header range (quorix_startup.cpp).
	void start_second_stage(const char* data, size_t size, uint64_t start, uint64_t end, const Params::Host& host);

	// Main loop: submits the pending Monero blocks to the daemon (quorix_submit.cpp). Once the node is stopping
	// the hand-overs call it on their own thread, and each request then runs to its end before it returns.
	void submit_block();

	// The submit_block request body for a blob with nonce, extra nonce and merge-mining root written at their
	// offsets (an offset of 0 patches nothing); submitted gets the bytes as sent.
	static std::string submit_block_request(const std::vector<uint8_t>& blob, size_t nonce_offset, uint32_t nonce,
		size_t extra_nonce_offset, uint32_t extra_nonce, size_t mm_root_offset, const hash& mm_root, std::vector<uint8_t>& submitted);
	// What the daemon's submit_block reply says: 0 accepted, 1 refused (message set), 2 an error member that is
	// not an object, 3 not JSON or not an object, 4 anything else.
	static int read_submit_block_reply(const char* data, size_t size, std::string& message);

	// Main loop: the next daemon host, and the download of missing main-chain heights (quorix_hosts.cpp).
	void reconnect_to_host();
	void get_missing_heights();

	// Main loop: submits the pending aux-chain solutions (quorix_aux.cpp).
	void submit_aux_block();

	// ---- Found blocks (quorix_chain.cpp).

	// The found blocks, oldest first (a copy taken under the found-blocks lock).
	std::vector<FoundBlock> found_blocks() const;
	// Start-up: appends the blocks read back from the found-blocks file, in file order.
	void add_found_blocks(const std::vector<FoundBlock>& blocks);
	// The found-blocks file in the data directory.
	std::string found_blocks_path() const;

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

	// ---- The console: created by the constructor, deleted first by the stop path (null when it could not start).
	ConsoleCommands* console() const { return m_console; }

	// ---- Found blocks (the pool's Monero blocks, oldest first, under the found-blocks lock).

	void add_found_block(const FoundBlock& block);
	// A copy of the last max_count found blocks, oldest first; total (when given) gets the number of found blocks.
	std::vector<FoundBlock> get_found_blocks(size_t max_count, size_t* total = nullptr) const;

	// ---- Merge-mining aux data (quorix_aux.cpp). Any thread.

	// Rebuilds the aux chain list and aux nonce from the clients' jobs and the fresh donations; a change on behalf
	// of an aux chain (chain_id not zero) rebuilds the template and the "merge_mining" data-API file.
	void update_aux_data(const hash& chain_id) override;
	void set_aux_job_donations(std::vector<MergeMiningJob>&& donations) override;
	// The same with the monotonic second of the replacement given.
	void set_aux_job_donations(std::vector<MergeMiningJob>&& donations, uint64_t replaced_at);

	// ---- Data-API contents (quorix_api_stats.cpp). Any thread; nothing is written without the data API or once
	// the node is stopping.

	// Root "stats_mod": compatibility file for older web front ends.
	void api_update_stats_mod();
	// Network "stats": the chain-tip record.
	void api_update_network_stats();
	// Pool "stats", then "stats_mod".
	void api_update_pool_stats();
	// Pool "blocks": the last 51 found blocks, newest first.
	void api_update_found_blocks();
	// Local "merge_mining": each merge-mining client's own object.
	void api_update_aux_data();
	// Hashrate of the side chain as these files show it: difficulty over block time, the low 64 bits of the
	// quotient; 0 without a block time.
	static uint64_t api_hashrate(const difficulty_type& difficulty, uint64_t block_time);

private:
	struct State;
	struct Handles;
	struct MinerLink;

	// The stop path's second half: the node's handles, the signals and the loop's callback queue.
	void close_handles();

	// Block submission (quorix_submit.cpp): queues a found block and wakes the main loop, or submits at once when
	// the node is stopping.
	void hand_over_block(PendingBlockSubmission&& block);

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
	// Steady milliseconds of the stop path's first wait for background jobs (0: not waiting yet).
	int64_t m_stopWaitStart = 0;

	// The miner reaches the node through this link, which forwards to the methods above.
	std::unique_ptr<MinerLink> m_minerLink;
	std::mutex m_minerLock;
	Miner* m_miner = nullptr;

	// ---- The console.
	ConsoleCommands* m_console = nullptr;
};

// Name of the found-blocks file in the data directory.
constexpr char FOUND_BLOCKS_FILE_NAME[] = "quorix.blocks";

// The two warning lines about subaddresses (the constructor and the P2P server's update check).
void print_subaddress_warning();

// Installs (true) the stop-signal handlers on the default loop, or stops and closes them (false). False when a
// handler could not be started; the reason was logged.
bool init_signals(quorix* node, bool install);

} // namespace quorix

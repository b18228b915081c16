// The Stratum server miners connect to: one loop thread of its own (through TCPServer), newline-framed JSON-RPC
// requests parsed in fixed buffers, a fixed HTTP reply for probes on the same port, bans for malformed input, and
// the running statistics of the miners' work (hashrate ring, efforts, status block, workers table, local file).
#pragma once

#include "json_parsers.h"
#include "miner.h"
#include "stratum_server_places.h"
#include "stratum_standing.h"
#include "tcp_server.h"
#include "util.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <rapidjson/fwd.h>
#include <uv.h>

namespace quorix {

class BlockTemplate;
class SideChain;
class SideChainHost;

namespace log {
struct Stream;
}

class StratumServer : public TCPServer
{
public:
	// The server's own start-up settings; the node fills them from its options.
	struct Config
	{
		// "IP:port" list; empty makes a server without sockets (tools and tests).
		std::string m_stratumAddresses;
		uint64_t m_stratumBanTime = 600;
		bool m_autoDiff = true;
		bool m_fullValidation = false;
		bool m_enableStratumHTTP = true;
		bool m_stratumProxyProtocol = false;
		// The local API is on (the "stratum" file is written only then, and only with an ApiWriter).
		bool m_localStats = false;
		// The node's block template: logins build their first job from it. Null: logins get an error reply.
		const BlockTemplate* m_blockTemplate = nullptr;
		// True while the pool network has been reached once and now has no peers: logins are refused then.
		std::function<bool()> m_p2pNetworkLost;
		// Connections the server keeps (places_for gives the node's figure).
		uint32_t m_places = MAX_PLACES;
		// Where the record of addresses with work is kept across restarts (read at start, written at stop and now
		// and then); empty: not kept.
		std::string m_standingFile;
	};

	// The most connections the server keeps, whatever the descriptor limit: memory stays bounded.
	static constexpr uint32_t MAX_PLACES = 65536;
	// Incoming sockets left to the console and to connections between their accept and their place (or refusal).
	static constexpr uint32_t OTHER_INCOMING_SOCKETS = 64;
	// The places that the process-wide incoming bound leaves once the P2P server's incoming peers have theirs.
	static uint32_t places_for(uint32_t incoming_bound, uint32_t p2p_incoming_peers);

	// Publishes one file of the data API's "local/" directory: the writer renders the whole text into the stream
	// it is given, on the caller's thread. The node's data-API writer stands behind it; empty when there is none.
	using ApiWriter = std::function<void(const char* name, const std::function<void(log::Stream&)>& writer)>;

	// node and side_chain may be null (tools, tests): what needs them is skipped, the side chain's difficulty
	// counts as 0. Listens on the configured addresses and starts the loop thread before it returns.
	StratumServer(SideChainHost* node, SideChain* side_chain, const Config& config, ApiWriter api_writer = ApiWriter());
	~StratumServer() override;

	static constexpr const char* log_category() { return "StratumServer "; }

	static constexpr uint32_t STRATUM_BUF_SIZE = 1024;
	static constexpr size_t JSON_CHUNK_SIZE = 16384;
	// Further parser memory a large request may need comes from the heap in chunks of this size.
	static constexpr size_t JSON_EXTRA_CHUNK_SIZE = 65536;
	static constexpr size_t SEND_BUF_SIZE = 16384;
	static constexpr uint32_t HASHRATE_RING_SIZE = 131072;
	static constexpr uint64_t API_UPDATE_INTERVAL = 20;
	// Above this 24-hour rate a miner on the nano chain is told to move to a bigger one.
	static constexpr uint64_t NANO_ADVICE_RATE = 30000;

	static constexpr char HTTP_REPLY[] =
		"HTTP/1.1 200 OK\r\nContent-Length: 21\r\nContent-Type: text/plain\r\nConnection: Closed\r\n\r\nQuorix Stratum online";
	static constexpr size_t HTTP_REPLY_SIZE = sizeof(HTTP_REPLY) - 1;
	static constexpr size_t HTTP_HEAD_SIZE = HTTP_REPLY_SIZE - 21;

	// Job targets: a share meets a target when the upper 64 bits of its PoW hash are below it.
	// No job is easier than difficulty 1000.
	static constexpr uint64_t TARGET_CAP = 0x4189374BC6A7F0ULL;
	// Automatic difficulty never goes above about 4,000,001.
	static constexpr uint64_t LOWEST_AUTO_TARGET = 0x431BDD695E2ULL;
	// Automatic difficulty of a miner without shares yet (about 500,001).
	static constexpr uint64_t START_TARGET = 0x218DEADB860EULL;
	// Targets above it go out as 8 hex digits, the others as 16.
	static constexpr uint64_t SHORT_TARGET_THRESHOLD = 0x431BDD695E1ULL;
	// Connections not logged in by then (from their opening) are dropped as misbehaving, by a tick of this interval:
	// closed within it after the deadline, whether or not a job goes out.
	static constexpr uint64_t LOGIN_TIMEOUT_SECONDS = 10;
	static constexpr uint64_t LOGIN_CHECK_INTERVAL_MS = 1000;
	// Seconds without a share after which an automatic difficulty is lowered by an eighth.
	static constexpr uint16_t AUTODIFF_DECAY_SECONDS = 150;
	static constexpr uint64_t MIN_JOB_DIFFICULTY = 1000;
	// Jobs between two clock checks of the fan-out, and the time after which it gives the loop back.
	static constexpr uint32_t FANOUT_CHECK_EVERY = 10;
	static constexpr uint64_t FANOUT_SLICE_US = 950;

	// 1 when d has a non-zero high word, 2^64 - 1 for 0 and 1, else 2^64 / d rounded up.
	static uint64_t target_of(const difficulty_type& d);
	// The target as miners read it: bytes 4..7 (little-endian) above the short-target threshold, else all 8;
	// lower-case hex. Writes 8 or 16 characters (no NUL) and returns how many.
	static uint32_t write_target_hex(char* out, uint64_t target);

	// Login parameters: the login name and RandomX v2 support (-1 no, 0 unknown, 1 yes); nullptr, or the
	// warning's text for malformed params.
	static const char* read_login_params(const rapidjson::Value& request, const char*& login, int32_t& rx2_support);
	// RandomX v2 support from a miner's agent text (nullptr: none given).
	static int32_t rx2_support_from_agent(const char* agent, size_t length);
	// Fixed difficulty from the text after the last '.' or '+' of a login name; 0 when there is none.
	static uint64_t fixed_difficulty_from_login(const char* login);
	// Worker name: the login up to the first '+' or '.', printable characters only, no commas, quotes or
	// backslashes, at most 31 characters.
	static void worker_name_from_login(const char* login, char (&out)[32]);

	// Writes the "job" notification; 0 when it does not fit.
	static uint64_t write_job_notification(uint8_t* buf, uint64_t buf_size, const uint8_t* blob, uint64_t blob_size,
		uint32_t job_id, uint64_t target, uint64_t height, const hash& seed_hash);
	// Writes the answer to a logged-in miner's "keepalived"; 0 when it does not fit.
	static uint64_t write_keepalive_reply(uint8_t* buf, uint64_t buf_size, uint32_t id);
	// Writes the login reply; 0 when it does not fit.
	static uint64_t write_login_reply(uint8_t* buf, uint64_t buf_size, uint32_t id, uint32_t client_id, const uint8_t* blob,
		uint64_t blob_size, uint32_t job_id, uint64_t target, uint64_t height, const hash& seed_hash);

	struct ClientJob
	{
		uint32_t m_id;
		uint32_t m_extraNonce;
		uint32_t m_templateId;
		uint64_t m_target;
	};

	struct AutoDiffEntry
	{
		uint16_t m_time;
		uint16_t m_diff;
	};

	enum class RequestMethod { None, Login, Submit, Keepalived };

	// What framing did with one chunk of received bytes.
	enum class FrameResult { Ok, Overflow, LineFailed, Stopped };
	// Handed each complete line, NUL-terminated in place (the newline replaced): 0 go on, 1 the line failed,
	// 2 stop reading this buffer.
	using LineCallbackBase = Callback<int, char*, uint32_t>::Base;

	// Appends the chunk to the pending bytes (buf holds STRATUM_BUF_SIZE bytes, len of them pending) and hands
	// every line the chunk completes to on_line, in order; only the new bytes are scanned. Overflow: one line
	// (its newline included) is longer than the buffer; lines before it in the chunk were handled. After
	// anything but Ok the pending bytes are dropped; after Ok the incomplete tail is at the front.
	static FrameResult frame_lines(char* buf, uint32_t& len, const uint8_t* data, uint32_t size, LineCallbackBase& on_line);

	template<typename F>
	static FrameResult frame_lines(char* buf, uint32_t& len, const uint8_t* data, uint32_t size, F&& on_line)
	{
		Callback<int, char*, uint32_t>::Derived<std::decay_t<F>> cb(std::forward<F>(on_line));
		return frame_lines(buf, len, data, size, static_cast<LineCallbackBase&>(cb));
	}

	// 1 for a GET probe, 2 for a HEAD probe, 0 for anything else (or when probes are off).
	static int http_probe_kind(const char* line, uint32_t size, bool http_enabled);

	// Parses a NUL-terminated line in place and checks the envelope: nullptr and the id and method on success,
	// else the reason for the warning line.
	static const char* parse_envelope(PoolDocument& doc, char* line, uint32_t& id, RequestMethod& method);

	struct StratumClient : public Client
	{
		StratumClient();
		~StratumClient() override {}

		static Client* create() { return new StratumClient(); }

		uint64_t size() const override { return sizeof(StratumClient); }
		void reset() override;
		bool on_connection_ready() override;
		bool on_read(const uint8_t* data, uint32_t size) override { return process_request(data, size); }

		StratumServer* server() const { return static_cast<StratumServer*>(m_owner); }

		// Frames the bytes into lines and handles each; false: the connection misbehaved and was dropped.
		bool process_request(const uint8_t* data, uint32_t size);
		bool send_http_response(bool with_body);

		// Login reads the params and hands over to on_login; submit reads them and hands over to on_submit.
		bool process_login(const rapidjson::Value& request, uint32_t id);
		bool process_submit(const rapidjson::Value& request, uint32_t id);

		// A successful login gave the connection its client id.
		bool logged_in() const { return m_clientId != 0; }

		bool is_local() const;

		uint8_t m_stratumReadBuf[STRATUM_BUF_SIZE];
		char m_requestBuf[STRATUM_BUF_SIZE];
		uint32_t m_requestBufLen;

		uint32_t m_clientId;
		uint32_t m_jobCounter;
		uint64_t m_connectTime;
		ClientJob m_jobs[4];
		AutoDiffEntry m_autoDiffData[64];
		uint64_t m_autoDiffWindowSum;
		uint32_t m_autoDiffIndex;
		difficulty_type m_customDiff;
		difficulty_type m_autoDiff;
		char m_customUser[32];
		uint64_t m_lastJobTarget;
		int32_t m_score;
		uint32_t m_numSharesSubmitted;
		uint32_t m_numSharesFound;
		int32_t m_rx2Support;
		// Steady second of its last share submitted (0: none yet).
		uint64_t m_lastShareTime;

		// Nonces already submitted for the job each ring entry held (m_submittedJobId): a repeat is refused.
		tsl::robin_set<uint32_t> m_submittedNonces[4];
		uint32_t m_submittedJobId[4];

		// Queued share checks of this connection (waiting or running), bounded by MAX_PENDING_SHARE_CHECKS.
		uint32_t m_pendingChecks;
		// Block claims of this connection handed to the node whose PoW check has not finished yet.
		uint32_t m_claimsInCheck;
		// Work this connection has shown: the job difficulties of its shares whose PoW we checked and that met their
		// target (saturating). It ranks the connection's checks; a made-up share or claim takes it back to 0.
		uint64_t m_workShown;
		// Its checks in the worked lanes (waiting or running): each further one ranks lower, so the same work buys
		// the same room however many checks or connections it is spread over.
		uint32_t m_workedChecks;
		// A look at an ordinary share's PoW to learn this connection's work is waiting or running; when the last
		// one was made (steady seconds).
		bool m_workProofPending;
		uint64_t m_lastWorkProof;
		// This connection claimed a block that failed its PoW check: it never ranks again, its claims are checked
		// before they go to the node, and they are dropped when it leaves.
		bool m_madeUpClaim;
		// This connection sent a share or claim that failed its PoW check: its address's work no longer speaks for it.
		bool m_madeUpShare;

		// Its place in the server's list of connections waiting for their login, in order of their deadlines
		// (steady milliseconds); linked while m_awaitingLogin.
		StratumClient* m_loginPrev;
		StratumClient* m_loginNext;
		uint64_t m_loginDeadlineMs;
		bool m_awaitingLogin;

				bool send_error(uint32_t id, const char* message);
	};

	// ---- Share submission and checks

	// Result codes of a share check.
	enum ShareResult : uint32_t
	{
		SHARE_NONE = 0,
		SHARE_STALE = 1,
		SHARE_COULDNT_CHECK = 2,
		SHARE_LOW_DIFF = 3,
		SHARE_INVALID_POW = 4,
		// 5 is not used: a ban refuses an address's new connections; those it has are answered on their merits.
		SHARE_SUBMIT_FAILED = 6,
		SHARE_OK = 7,
		// The same (job, nonce) again: answered without a hash, counts like a bad share.
		SHARE_DUPLICATE = 8,
	};
	// Reply message and the reason of the "INVALID SHARE" line of a result code.
	static const char* share_result_message(uint32_t code);
	static const char* share_result_reason(uint32_t code);

	// Nonces remembered per job; beyond that a job's further nonces are not checked for repeats.
	static constexpr size_t MAX_REMEMBERED_NONCES = 16384;
	// A score above it is set to it; a bad share that leaves it below MIN_SCORE drops the connection as misbehaving.
	static constexpr int32_t MAX_SCORE = 1000;
	static constexpr int32_t MIN_SCORE = -14;
	static constexpr int32_t BAD_SHARE_SCORE = -5;
	// Queued checks one connection may have. Autodiff sizes an honest miner's jobs for a share about every 30 s
	// and side-chain shares come pool-wide about once per side-chain block, so even with full validation an
	// honest miner or proxy has a handful waiting; hundreds only build up from made-up shares sent faster than
	// RandomX can check them. Past it the connection is dropped.
	static constexpr uint32_t MAX_PENDING_SHARE_CHECKS = 256;
	// Waiting checks of one address (an IPv6 /64) and of all of them, per lane of the check queue, for connections
	// that have shown no work (what happens past them: the table at the head of stratum_server_checks.cpp). The
	// lane of connections at an address with work shown lately has the shares' bounds.
	static constexpr size_t MAX_WAITING_CLAIMS_PER_ADDRESS = 16;
	static constexpr size_t MAX_WAITING_CLAIMS = 1024;
	static constexpr size_t MAX_WAITING_SUSPECT_CLAIMS = 256;
	static constexpr size_t MAX_WAITING_SHARES_PER_ADDRESS = 512;
	static constexpr size_t MAX_WAITING_SHARES = 4096;
	// Checks of connections that have shown work, per worked lane. A full lane gives the lowest-ranked check to the
	// lanes of connections without work, so only more work than a miner's own can take its room.
	static constexpr size_t MAX_WAITING_WORKED_CLAIMS = 4096;
	static constexpr size_t MAX_WAITING_WORKED_SHARES = 4096;
	// A connection's ordinary shares are checked now and then to learn its work: the first one, then one per
	// interval. One RandomX hash a minute per miner keeps a long-running honest miner's rank growing.
	static constexpr uint64_t WORK_PROOF_INTERVAL_SECONDS = 60;
	// Addresses remembered for a made-up block claim; beyond this, expired ones are pruned, then any one goes.
	static constexpr size_t MAX_REMEMBERED_ADDRESSES = 65536;
	// Monero block claims handed to the node before their RandomX check, server-wide: a burst of this many, then one
	// per interval. Even a pool with all of Monero's hashrate finds a block only every two minutes, while a spray of
	// made-up claims from fresh addresses comes hundreds a second; past the budget every claim is checked first.
	// Aux-only claims are always checked first and never spend it.
	static constexpr uint32_t UNCHECKED_CLAIM_BURST = 3;
	static constexpr uint64_t UNCHECKED_CLAIM_INTERVAL_MS = 20000;
	// After a made-up claim is found, every claim is checked first for this long (the last one found counts).
	static constexpr uint64_t CLAIM_GATE_CLOSED_SECONDS = 300;

	// One submitted share on its way through the checks.
	struct ShareCheck
	{
		uv_work_t m_req;
		bool m_queued;
		StratumServer* m_server;
		StratumClient* m_client;
		bool m_isIPv6;
		raw_ip m_rawIP;
		char m_address[72];
		char m_worker[32];
		uint32_t m_clientResetCounter;
		uint32_t m_clientId;
		uint32_t m_id;
		uint32_t m_templateId;
		uint32_t m_nonce;
		uint32_t m_extraNonce;
		uint64_t m_target;
		hash m_resultHash;
		difficulty_type m_sidechainDifficulty;
		uint64_t m_mainchainHeight;
		uint64_t m_sidechainHeight;
		double m_effort;
		uint64_t m_timestamp;
		uint64_t m_shareDifficulty;
		bool m_sidechainShare;
		// The submitted hash meets the Monero difficulty; with m_submitAfterCheck it goes to the node only once
		// its PoW checked out.
		bool m_blockClaim;
		bool m_submitAfterCheck;
		int32_t m_scoreChange;
		uint32_t m_result;
		// Its connection's work when it was submitted, and its rank in the worked lanes (the work divided by the
		// connection's checks there); m_worked: it is counted in the connection's m_workedChecks.
		uint64_t m_work;
		uint64_t m_rank;
		bool m_worked;
		// An ordinary share checked only to learn its connection's work: without room it is answered unchecked.
		bool m_workProof;
		// Its PoW was calculated and matched (set by the check).
		bool m_powChecked;
		// Arrival order in the worked lanes.
		uint64_t m_seq;
		// Merge-mined chains whose difficulty the submitted hash meets: handed over with the Monero block, before
		// the check or after it just as that one.
		std::vector<AuxBlockSolution> m_auxSolutions;

		// The submitted hash claims a Monero or an aux-chain block.
		bool claim() const { return m_blockClaim || !m_auxSolutions.empty(); }
	};

	// Share checks waiting for the one running (Stratum loop only), in lanes served in the order of the enum: the
	// table at the head of stratum_server_checks.cpp says what enters each and what it costs. The two worked lanes
	// are ordered by rank, highest first, then by arrival; in the others addresses (IPv6 by /64) take turns, one
	// check each, so an address with many checks waiting holds another's back by at most one check, and the last
	// three lanes take turns with each other.
	class CheckQueue
	{
	public:
		enum Lane : uint32_t {
			WORKED_CLAIMS = 0, WORKED_SHARES = 1, WORKED_ADDRESS = 2, CLAIMS = 3, SUSPECT_CLAIMS = 4, SHARES = 5, LANES = 6
		};

		static bool worked(Lane lane) { return lane <= WORKED_SHARES; }

		// What turns and bounds go by: an IPv4 address, or the /64 of an IPv6 one.
		static raw_ip address_key(const raw_ip& ip);

		// Queues a check (its m_rank orders the worked lanes) and returns what the lane could not keep: nullptr, the
		// check itself when the lane or its address there is at its bound (force: taken past the bounds), or the
		// lowest-ranked check of a full worked lane, pushed out by a check of higher rank.
		ShareCheck* push(ShareCheck* check, Lane lane, bool force = false);
		// The next check to run (it leaves the queue), or nullptr.
		ShareCheck* pop();
		// Takes the checks for which take(check) holds out of a lane (in their order): for the lanes of connections
		// without work only those of one address, unless key is null.
		std::vector<ShareCheck*> take_if(const raw_ip* key, Lane lane, const std::function<bool(const ShareCheck&)>& take);
		std::vector<ShareCheck*> take_all();

		size_t size() const;
		size_t size(Lane lane) const { return worked(lane) ? m_ranked[lane].size() : m_lanes[lane].m_size; }
		size_t waiting(Lane lane, const raw_ip& key) const;

		static size_t lane_bound(Lane lane);
		static size_t address_bound(Lane lane);

	private:
		struct LaneQueue
		{
			tsl::robin_map<raw_ip, std::deque<ShareCheck*>, RawIpHasher> m_byAddress;
			// Addresses with checks waiting, the next one's turn first.
			std::deque<raw_ip> m_turns;
			size_t m_size = 0;
		};

		struct ByRank
		{
			bool operator()(const ShareCheck* a, const ShareCheck* b) const
			{
				return (a->m_rank != b->m_rank) ? (a->m_rank > b->m_rank) : (a->m_seq < b->m_seq);
			}
		};

		ShareCheck* pop_from(LaneQueue& q);
		static void take_from(LaneQueue& q, const raw_ip& key, const std::function<bool(const ShareCheck&)>& take,
			std::vector<ShareCheck*>& out);

		std::set<ShareCheck*, ByRank> m_ranked[WORKED_SHARES + 1];
		uint64_t m_nextSeq = 0;
		LaneQueue m_lanes[LANES];
		// Ordinary checks go next when any wait (they take turns with the claims).
		bool m_sharesNext = false;
	};

	// Submit params: nullptr and the three texts (NUL-terminated), or the warning's text for malformed params.
	static const char* read_submit_params(const rapidjson::Value& request, const char*& job_id, const char*& nonce, const char*& result);
	// A hex text's low 32 bits; false for a character that is not a hex digit.
	static bool parse_job_id(const char* text, uint32_t& job_id);
	// The target a miner rebuilds from the 8 hex digits it was sent (targets at or below the short-target
	// threshold come back unchanged).
	static uint64_t rebuilt_target(uint64_t target);
	// 1 for targets 0 and 1, else 2^64 / target rounded down.
	static uint64_t share_difficulty_of(uint64_t target);
	// The 16-bit form of a difficulty in the autodiff ring, and back.
	static uint16_t pack_difficulty(uint64_t d);
	static uint64_t unpack_difficulty(uint16_t p);
	// Adds a share of this difficulty at now (steady seconds) to a client's window and updates its auto difficulty.
	static void update_auto_diff(StratumClient& client, uint64_t share_difficulty, uint64_t now_seconds);

	// Stratum loop: one submitted share (false: malformed or flooding, the caller drops it as misbehaving).
	bool on_submit(StratumClient* client, uint32_t id, const char* job_id, const char* nonce, const char* result);

	// The check (a libuv worker for queued items, else the Stratum loop) and the answer (Stratum loop).
	static void on_share_found(uv_work_t* req);
	static void on_after_share_found(uv_work_t* req, int status);

	// Queued checks waiting behind the running one (Stratum loop).
	size_t pending_share_checks() const { return m_checkQueue.size(); }

	// Whether this address made up a claim lately: claims of its connections without work shown are checked before
	// they go to the node (Stratum loop).
	bool is_fake_claimer(const raw_ip& ip, uint64_t now_seconds) const;

	// One consistent copy of the statistics and what is derived from them.
	struct Stats
	{
		uint64_t hashrate_15m = 0;
		uint64_t hashrate_1h = 0;
		uint64_t hashrate_24h = 0;
		uint64_t total_hashes = 0;
		uint64_t total_stratum_shares = 0;
		int64_t last_share_found_time = 0;
		uint32_t shares_found = 0;
		uint32_t shares_failed = 0;
		double average_effort = 0.0;
		double current_effort = 0.0;
	};

	void print_status() override;
	const char* get_log_category() const override { return log_category(); }
	const char* proxy_protocol_option() const override { return "--stratum-proxy-protocol"; }

	// Any thread: wake the loop to run reset_share_counters / show_workers. Nothing happens once the handle closed.
	void reset_share_counters_async();
	void show_workers_async();

	// One connection as the status page shows it.
	struct WorkerInfo
	{
		std::string name;
		// Auto difficulty / 30 (0 before its first share), and the job difficulty.
		uint64_t hashrate = 0;
		difficulty_type difficulty;
		uint64_t uptime = 0;
		// Wall-clock second of its last share (0: none yet).
		int64_t last_share = 0;
		uint32_t shares_found = 0;
		uint32_t shares_submitted = 0;
	};
	// Any thread: hands the connections' figures to `done` on the server's loop; false when the loop takes no more
	// work (done then never runs).
	bool collect_workers(std::function<void(std::vector<WorkerInfo>&&)> done);

	// Resets run so far (status and tests).
	uint64_t share_counter_resets() const { return m_shareCounterResets.load(); }

	// Any thread. hashes: a share's difficulty (0 only moves the ring on); timestamp: steady-clock seconds.
	void update_hashrate_data(uint64_t hashes, uint64_t timestamp);
	// Any thread: the status block.
	void print_stratum_status();
	Stats get_stats() const;

	// A verified pool share (before the node adds it): the effort base moves to the total hashes including it.
	// Returns the share's effort in percent of the side chain's difficulty; now is wall-clock seconds.
	double record_found_share(uint64_t share_difficulty, double sidechain_difficulty, int64_t now);

	// Whether the local file may be written now, claiming the 20-second slot when it may; then writes it.
	bool try_api_update_local_stats(uint64_t timestamp);
	// Collects the statistics and renders the file on the server's loop.
	void api_update_local_stats(uint64_t timestamp);

	// Renders the local "stratum" file for the given values; loop thread only (walks the connections).
	void write_local_stats(log::Stream& s, const Stats& st, uint32_t connections, uint32_t incoming,
		double reward_share, uint64_t timestamp) const;

	// Job difficulty of a connection: from its last job's target, or the side chain's difficulty before a job.
	static difficulty_type job_difficulty(uint64_t last_job_target, const difficulty_type& sidechain_difficulty);

	uint64_t ban_time() const { return m_banTime; }
	bool stratum_http() const { return m_config.m_enableStratumHTTP; }
	uint32_t clients_without_rx2() const { return m_clientsWithoutRx2.load(); }

	// Checks a request line against the envelope and dispatches it; parsing uses the server's fixed chunks.
	// Loop thread only (or any single thread when the loop does not run, as the benchmark and fuzzer do).
	bool handle_json_request(StratumClient* client, char* line, uint32_t size);

	// Stratum loop: a client's login (false: the caller drops it as misbehaving).
	bool on_login(StratumClient* client, uint32_t id, const char* login, int32_t rx2_support);

	// Node's main loop, after every template rebuild: one blob per connection, handed to the Stratum loop.
	void on_block(const BlockTemplate& block);

	// Target of one logged-in client's next job; max_target is the template's. May lower its auto difficulty.
	uint64_t job_target(StratumClient* client, uint64_t max_target, uint64_t now_seconds) const;

	// The statistics' chain is the nano chain (a fast miner gets the advice to leave it).
	void set_nano_chain(bool nano) { m_nanoChain = nano; }

protected:
	void on_shutdown() override;

private:
	friend struct StratumClient;
	friend class StratumServerTestAccess;

	struct HashingBlobSet
	{
		struct Entry
		{
			StratumClient* m_client;
			uint32_t m_resetCounter;
		};

		std::vector<uint8_t> m_blobs;
		std::vector<Entry> m_clients;
		uint32_t m_extraNonceStart = 0;
		uint64_t m_blobSize = 0;
		uint64_t m_maxTarget = 0;
		uint32_t m_numBlobs = 0;
		uint32_t m_templateId = 0;
		uint64_t m_height = 0;
		uint32_t m_numClientsProcessed = 0;
		uint32_t m_numJobsSent = 0;
		uint32_t m_numBatches = 0;
		hash m_seedHash;
	};

	void on_blobs_ready();
	void send_blobs_ready_async_nolock();

	struct HashrateEntry
	{
		uint64_t m_time;
		uint64_t m_hashes;
	};

	static uint64_t window_rate(const HashrateEntry& head, const HashrateEntry& start);
	Stats collect_stats() const;
	difficulty_type sidechain_difficulty() const;
	double current_effort(uint64_t total_hashes, uint64_t effort_base) const;

	void reset_share_counters();
	void show_workers();

	uint64_t draw_random();

	SideChainHost* m_node;
	SideChain* m_sideChain;
	Config m_config;
	ApiWriter m_apiWriter;
	bool m_autoDiff;
	bool m_fullValidation;
	bool m_nanoChain = false;

	uv_mutex_t m_resetCountersLock;
	uv_async_t m_resetCountersAsync;

	uv_mutex_t m_showWorkersLock;
	uv_async_t m_showWorkersAsync;

	// Guards both set slots and the async's closing state.
	uv_mutex_t m_blobsReadyLock;
	uv_async_t m_blobsReadyAsync;
	std::unique_ptr<HashingBlobSet> m_pendingBlobs;
	// Stratum loop only (taken over from the pending slot under the lock).
	std::unique_ptr<HashingBlobSet> m_currentBlobs;

	std::atomic<uint32_t> m_extraNonce;

	uv_mutex_t m_rngLock;
	std::mt19937_64 m_rng;

	mutable uv_rwlock_t m_hashrateDataLock;
	HashrateEntry m_hashrateData[HASHRATE_RING_SIZE];
	uint64_t m_cumulativeHashes;
	uint64_t m_cumulativeHashesAtLastShare;
	uint64_t m_hashrateDataHead;
	uint64_t m_hashrateData15m;
	uint64_t m_hashrateData1h;
	uint64_t m_hashrateData24h;
	double m_cumulativeFoundSharesDiff;
	uint32_t m_totalFoundShares;
	uint32_t m_totalFailedShares;
	int64_t m_lastShareFoundTime;
	uint64_t m_totalStratumShares;

	uint64_t m_banTime;
	std::atomic<uint64_t> m_apiLastUpdateTime;

	// Share checks: queued items wait here while one is with libuv (Stratum loop only).
	CheckQueue m_checkQueue;
	bool m_shareCheckRunning = false;

	// Hands a queued item to a libuv worker; runs it on the loop when that fails.
	void queue_share_check(ShareCheck* check);
	// Frees a queued item and takes it off its connection's counts (when the connection is still the same).
	void release_share_check(ShareCheck* check);
	// Frees waiting checks; how many.
	size_t release_share_checks(const std::vector<ShareCheck*>& checks);
	// The node stops: the waiting checks are dropped.
	void drop_waiting_share_checks();

	// The work that ranks a connection's checks and protects its place: 0 once it made up a claim.
	static uint64_t work_of(const StratumClient& client) { return client.m_madeUpClaim ? 0 : client.m_workShown; }
	// The lane of a check without work behind it (or no longer with it).
	CheckQueue::Lane unworked_lane(const ShareCheck& check, uint64_t now_seconds) const;
	// Queues a check in its lane (a worked lane when its connection has shown work); what finds no room goes down to
	// the lanes without work, and what finds none there either is answered "Couldn't check PoW" (a look at its
	// work only: answered unchecked). A claim already handed to the node is always kept: its check must still find
	// out a made-up one. False when its connection is the flooder of its address's places: the caller drops it.
	bool enqueue_share_check(ShareCheck* check, CheckQueue::Lane lane, uint64_t now_seconds);
	// A connection that misbehaved (a bad line, no login in time, a flood, a made-up share or claim) loses its waiting
	// checks (claims already handed to the node keep theirs, unless it made one up) and its address is banned unless
	// work was shown there lately: the ban refuses new connections, while those already there are served on their
	// merits. The caller closes it.
	void drop_misbehaving(StratumClient* client);
	// Whether a connection at this address showed work within the last ban time (open or gone since).
	bool address_worked(const raw_ip& ip, uint64_t now_seconds) const;
	// Whether a connection at this address made up a share or claim within the last ban time: its connections
	// without work of their own lose the address's lane.
	bool address_made_up(const raw_ip& ip, uint64_t now_seconds) const;
	// Moves a check out of the worked lanes into the lanes without work (or answers it as above).
	void demote_share_check(ShareCheck* check, uint64_t now_seconds);
	// A queued check that finds no room: answered, freed.
	void refuse_share_check(ShareCheck* check);
	// A connection with checks waiting leaves: its ordinary checks go; its claims wait on (those without work with
	// the suspect ones), unless it made one up.
	void on_client_left(StratumClient* client);
	// Claims of this connection are checked first: its own fake claim, its address's while it has shown no work, or
	// a claim still in check.
	bool check_claims_first(StratumClient* client, uint64_t now_seconds);
	// Takes one unchecked hand-over from the server-wide budget; false when it is spent or the gate is closed.
	bool take_unchecked_claim(uint64_t now_ms);
	// A check found a made-up share or claim: its connection loses its rank (and its checks in the worked lanes their
	// place); a made-up claim closes the gate and flags the address; only the claimer's own claims are dropped.
	void on_made_up_share(const ShareCheck& check);
	void remember_fake_claimer(const ShareCheck& check);
	// A check's PoW checked out and met its target: the connection, and its address, have shown this much work.
	void credit_work(const ShareCheck& check);
	// A connection whose address is known asks for a place: false when it gets none (the caller closes it). May
	// close a connection without work elsewhere to make room (Stratum loop).
	bool take_place(StratumClient* client);
	StratumPlaces m_places;

	// Connections without a login yet, oldest first: each one's deadline is its opening plus LOGIN_TIMEOUT_SECONDS,
	// so the list is in deadline order and a tick looks only at those due (Stratum loop only).
	StratumClient* m_loginHead = nullptr;
	StratumClient* m_loginTail = nullptr;
	void await_login(StratumClient* client, uint64_t now_ms);
	void stop_awaiting_login(StratumClient* client);
	// Closes the connections whose login deadline has passed, as misbehaving.
	void close_late_logins(uint64_t now_ms);
	uv_timer_t m_loginTimer;
	log::RateLimiter m_placeRefusedLog;
	log::RateLimiter m_placeTakenLog;

	// Address key (CheckQueue::address_key) -> steady second until which its claims are checked first (Stratum
	// loop only).
	tsl::robin_map<raw_ip, uint64_t, RawIpHasher> m_fakeClaimers;
	// Address key -> steady second until which a made-up share or claim there counts (Stratum loop only).
	tsl::robin_map<raw_ip, uint64_t, RawIpHasher> m_madeUpAddresses;
	// Addresses with work lately, and how many connections there held work at once (Stratum loop only).
	StratumStanding m_standing;
	// Saves the standing record: on a worker while the server runs (at most every SAVE_INTERVAL_SECONDS), on the
	// caller's thread at stop. The last save started wins.
	void save_standing(bool now);
	uint64_t m_lastStandingSave = 0;
	// Saves started, and the last one written (a worker writes it under the lock).
	struct StandingWriter
	{
		std::mutex lock;
		uint64_t started = 0;
		uint64_t written = 0;
	};
	std::shared_ptr<StandingWriter> m_standingWriter;
	// The unchecked-claim budget: the steady millisecond at which it would be full again (one interval per claim
	// taken), and until when every claim is checked first after a made-up one (Stratum loop only).
	uint64_t m_uncheckedClaimsFullAtMs = 0;
	uint64_t m_claimGateClosedUntilMs = 0;

	// Repeated lines that a flood of logins or made-up shares would otherwise repeat once each.
	// A rig that reconnects in a loop would repeat these at every login: once an hour per address.
	static constexpr int64_t RX2_WARNING_INTERVAL_US = 3600 * 1000000LL;
	AddressLogLimiter m_noRx2LoginLog{ RX2_WARNING_INTERVAL_US };
	AddressLogLimiter m_unknownRx2LoginLog{ RX2_WARNING_INTERVAL_US };
	log::RateLimiter m_checkedClaimLog;
	log::RateLimiter m_fakeClaimLog;
	log::RateLimiter m_tooManyChecksLog;
	log::RateLimiter m_madeUpClaimLog;
	log::RateLimiter m_checkQueueFullLog;
	log::RateLimiter m_stoppingShareLog;
	// The check itself and the answer; `check_share` may run on a worker.
	void check_share(ShareCheck& check);
	void answer_share(ShareCheck& check);

	alignas(8) uint8_t m_jsonValueChunk[JSON_CHUNK_SIZE];
	alignas(8) uint8_t m_jsonStackChunk[JSON_CHUNK_SIZE];

	std::atomic<uint32_t> m_clientsWithoutRx2;

	std::atomic<uint64_t> m_shareCounterResets{ 0 };
};

} // namespace quorix

// Share submission: submit params, the job and template of a share, Monero and aux blocks handed to the node,
// automatic difficulty, and the share checks (inline, or one at a time on a libuv worker) with their answers,
// scores and bans.
#include "stratum_server.h"

#include "block_template.h"
#include "log.h"
#include "miner.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "quorix.h"
#include "side_chain.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "StratumServer ";

namespace {

constexpr char SHARE_JOB_NAME[] = "StratumServer::on_share_found";

// Upper 64 bits of a PoW hash: what a target is compared with.
uint64_t hash_upper64(const hash& h)
{
	uint64_t v;
	memcpy(&v, h.h + 24, sizeof(v));
	return v;
}

// The index of the highest set bit of d (d != 0).
uint32_t highest_bit(uint64_t d)
{
	return 63 - static_cast<uint32_t>(__builtin_clzll(d));
}

uint64_t write_share_reply(uint8_t* buf, uint64_t buf_size, uint32_t id, uint32_t result)
{
	log::Stream s(reinterpret_cast<char*>(buf), static_cast<int>(std::min<uint64_t>(buf_size, INT32_MAX)));
	if (result == StratumServer::SHARE_OK) {
		s << "{\"id\":" << id << ",\"jsonrpc\":\"2.0\",\"error\":null,\"result\":{\"status\":\"OK\"}}\n";
	}
	else {
		s << "{\"id\":" << id << ",\"jsonrpc\":\"2.0\",\"error\":{\"message\":\"" << StratumServer::share_result_message(result) << "\"}}\n";
	}
	return s.m_spilled ? 0 : static_cast<uint64_t>(s.m_pos);
}

} // namespace

const char* StratumServer::share_result_message(uint32_t code)
{
	switch (code) {
	case SHARE_STALE:         return "Stale share";
	case SHARE_COULDNT_CHECK: return "Couldn't check PoW";
	case SHARE_LOW_DIFF:      return "Low diff share";
	case SHARE_INVALID_POW:   return "Invalid PoW";
	case SHARE_SUBMIT_FAILED: return "Submit failed";
	case SHARE_DUPLICATE:     return "Duplicate share";
	default:                  return "Unknown error";
	}
}

const char* StratumServer::share_result_reason(uint32_t code)
{
	switch (code) {
	case SHARE_STALE:         return "stale share";
	case SHARE_COULDNT_CHECK: return "couldn't check PoW";
	case SHARE_LOW_DIFF:      return "low difficulty";
	case SHARE_INVALID_POW:   return "invalid PoW";
	case SHARE_SUBMIT_FAILED: return "submit failed";
	case SHARE_DUPLICATE:     return "duplicate share";
	default:                  return "unknown";
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Parameters and rules

const char* StratumServer::read_submit_params(const rapidjson::Value& request, const char*& job_id, const char*& nonce, const char*& result)
{
	job_id = nonce = result = nullptr;

	if (!request.IsObject()) {
		return " invalid JSON submit request ('params' field not found)";
	}
	auto params = request.FindMember("params");
	if (params == request.MemberEnd()) {
		return " invalid JSON submit request ('params' field not found)";
	}
	if (!params->value.IsObject()) {
		return " invalid JSON submit request ('params' field is not an object)";
	}
	const rapidjson::Value& p = params->value;

	auto id = p.FindMember("id");
	if (id == p.MemberEnd()) {
		return " invalid submit params ('id' field not found)";
	}
	if (!id->value.IsString()) {
		return " invalid submit params ('id' field is not a string)";
	}

	auto job = p.FindMember("job_id");
	if (job == p.MemberEnd()) {
		return " invalid submit params ('job_id' field not found)";
	}
	if (!job->value.IsString()) {
		return " invalid submit params ('job_id' field is not a string)";
	}

	auto n = p.FindMember("nonce");
	if (n == p.MemberEnd()) {
		return " invalid submit params ('nonce' field not found)";
	}
	if (!n->value.IsString()) {
		return " invalid submit params ('nonce' field is not a string)";
	}
	if (n->value.GetStringLength() != sizeof(uint32_t) * 2) {
		return " invalid submit params ('nonce' field has invalid length)";
	}

	auto r = p.FindMember("result");
	if (r == p.MemberEnd()) {
		return " invalid submit params ('result' field not found)";
	}
	if (!r->value.IsString()) {
		return " invalid submit params ('result' field is not a string)";
	}
	if (r->value.GetStringLength() != HASH_SIZE * 2) {
		return " invalid submit params ('result' field has invalid length)";
	}

	job_id = job->value.GetString();
	nonce = n->value.GetString();
	result = r->value.GetString();
	return nullptr;
}

bool StratumServer::parse_job_id(const char* text, uint32_t& job_id)
{
	uint32_t v = 0;
	for (const char* p = text; *p; ++p) {
		const char c = *p;
		uint32_t d;
		if ((c >= '0') && (c <= '9')) d = static_cast<uint32_t>(c - '0');
		else if ((c >= 'a') && (c <= 'f')) d = static_cast<uint32_t>(c - 'a' + 10);
		else if ((c >= 'A') && (c <= 'F')) d = static_cast<uint32_t>(c - 'A' + 10);
		else return false;
		v = (v << 4) | d;
	}
	job_id = v;
	return true;
}

uint64_t StratumServer::rebuilt_target(uint64_t target)
{
	if (target <= SHORT_TARGET_THRESHOLD) {
		return target;
	}
	// The miner was sent bytes 4..7 only; it rebuilds its difficulty from them, then the 64-bit target.
	return UINT64_MAX / (0xFFFFFFFFULL / (target >> 32));
}

uint64_t StratumServer::share_difficulty_of(uint64_t target)
{
	if (target <= 1) {
		return 1;
	}
	// 2^64 / target, rounded down, without 128-bit arithmetic: (2^64 - 1) / t, plus one when t divides 2^64.
	const uint64_t q = UINT64_MAX / target;
	return (UINT64_MAX - q * target == target - 1) ? (q + 1) : q;
}

uint16_t StratumServer::pack_difficulty(uint64_t d)
{
	if (d < 2048) {
		return static_cast<uint16_t>(d);
	}
	if (d > 0x3FF7FFFFFFFULL) {
		return 0xFFFF;
	}
	const uint32_t s = highest_bit(d) - 10;
	return static_cast<uint16_t>(s * 2048 + (d >> s));
}

uint64_t StratumServer::unpack_difficulty(uint16_t p)
{
	return static_cast<uint64_t>(p % 2048) << (p / 2048);
}

void StratumServer::update_auto_diff(StratumClient& client, uint64_t share_difficulty, uint64_t now_seconds)
{
	const uint16_t p = pack_difficulty(share_difficulty);
	const uint32_t c = client.m_autoDiffIndex;
	const uint16_t t = static_cast<uint16_t>(now_seconds);

	client.m_autoDiffWindowSum += unpack_difficulty(p);
	client.m_autoDiffIndex = c + 1;

	auto span_from = [t](uint16_t then) -> uint64_t {
		const uint16_t span = static_cast<uint16_t>(t - then);
		return span ? span : 1;
	};

	if (c < 64) {
		client.m_autoDiffData[c] = { t, p };
		if (c == 0) {
			client.m_autoDiff = difficulty_type(share_difficulty, 0);
		}
		else if (c >= 10) {
			const AutoDiffEntry& first = client.m_autoDiffData[0];
			const uint64_t sum = client.m_autoDiffWindowSum - unpack_difficulty(first.m_diff);
			client.m_autoDiff = difficulty_type(std::max<uint64_t>(MIN_JOB_DIFFICULTY, sum * 30 / span_from(first.m_time)), 0);
		}
		return;
	}

	AutoDiffEntry& oldest = client.m_autoDiffData[c & 63];
	client.m_autoDiffWindowSum -= unpack_difficulty(oldest.m_diff);
	const uint64_t span = span_from(oldest.m_time);
	oldest = { t, p };
	client.m_autoDiff = difficulty_type(std::max<uint64_t>(MIN_JOB_DIFFICULTY, client.m_autoDiffWindowSum * 30 / span), 0);
}

// ---------------------------------------------------------------------------------------------------------------------
// Submit

bool StratumServer::StratumClient::process_submit(const rapidjson::Value& request, uint32_t id)
{
	StratumServer* s = server();
	if (!s) {
		return false;
	}

	const char* job_id;
	const char* nonce;
	const char* result;
	const char* warning = read_submit_params(request, job_id, nonce, result);
	if (warning) {
		LOGWARN(4, "client " << static_cast<const char*>(m_addrString) << warning);
		return false;
	}
	return s->on_submit(this, id, job_id, nonce, result);
}

bool StratumServer::on_submit(StratumClient* client, uint32_t id, const char* job_id_text, const char* nonce_text, const char* result_text)
{
	const char* addr = client->m_addrString;

	// A stopping node takes nothing more: a block handed over now would be submitted on this thread, which the
	// stop then waits for.
	if (m_node && m_node->stopped()) {
		LOGINFO_LIMITED(m_stoppingShareLog, 3, "client " << addr << " submitted a share while the node stops, not taken");
		return client->send_error(id, "Node is shutting down");
	}

	if (client->m_pendingChecks >= MAX_PENDING_SHARE_CHECKS) {
		LOGWARN_LIMITED(m_tooManyChecksLog, 3, "client " << addr << " has " << client->m_pendingChecks
			<< " share checks waiting, more than any honest miner sends; dropping it");
		return false;
	}

	uint32_t job_id;
	if (!parse_job_id(job_id_text, job_id)) {
		LOGWARN(4, "client " << addr << " invalid params ('job_id' is not a hex integer)");
		return false;
	}
	if (job_id == 0) {
		LOGWARN(4, "client " << addr << " invalid params ('job_id' can't be 0)");
		return false;
	}

	uint8_t nonce_bytes[sizeof(uint32_t)];
	if (!from_hex(nonce_text, sizeof(nonce_bytes) * 2, nonce_bytes, sizeof(nonce_bytes))) {
		LOGWARN(4, "client " << addr << " invalid params ('nonce' is not a hex integer)");
		return false;
	}
	const uint32_t nonce = static_cast<uint32_t>(nonce_bytes[0]) | (static_cast<uint32_t>(nonce_bytes[1]) << 8) |
		(static_cast<uint32_t>(nonce_bytes[2]) << 16) | (static_cast<uint32_t>(nonce_bytes[3]) << 24);

	hash result_hash;
	if (!from_hex(result_text, HASH_SIZE * 2, result_hash.h, HASH_SIZE)) {
		LOGWARN(4, "client " << addr << " invalid params ('result' is not a hex value)");
		return false;
	}

	const uint32_t slot = job_id & 3;
	const ClientJob job = client->m_jobs[slot];
	if (job.m_id != job_id) {
		LOGWARN(4, "client " << addr << " got a share with invalid job id " << job_id << " (latest job sent has id " << client->m_jobCounter << ')');
		return client->send_error(id, "Invalid job id");
	}

	uint64_t height = 0, sidechain_height = 0;
	difficulty_type mainchain_diff, aux_diff, sidechain_diff;
	const BlockTemplate* tpl = m_config.m_blockTemplate;
	if (!tpl || !tpl->get_difficulties(job.m_templateId, height, sidechain_height, mainchain_diff, aux_diff, sidechain_diff)) {
		LOGWARN(4, "client " << addr << " got a stale share");
		return client->send_error(id, "Stale share");
	}

	ShareCheck check{};
	check.m_req.data = &check;
	check.m_server = this;
	check.m_client = client;
	check.m_isIPv6 = (client->m_addressKind == 1);
	check.m_rawIP = client->m_addr;
	static_assert(sizeof(check.m_address) == sizeof(client->m_addrString), "address text sizes");
	memcpy(check.m_address, client->m_addrString, sizeof(check.m_address));
	check.m_address[sizeof(check.m_address) - 1] = '\0';
	memcpy(check.m_worker, client->m_customUser, sizeof(check.m_worker));
	check.m_worker[sizeof(check.m_worker) - 1] = '\0';
	check.m_clientResetCounter = client->m_resetCounter.load();
	check.m_clientId = client->m_clientId;
	check.m_id = id;
	check.m_templateId = job.m_templateId;
	check.m_nonce = nonce;
	check.m_extraNonce = job.m_extraNonce;
	check.m_resultHash = result_hash;
	check.m_sidechainDifficulty = sidechain_diff;
	check.m_mainchainHeight = height;
	check.m_sidechainHeight = sidechain_height;
	check.m_effort = -1.0;

	// The same (job, nonce) again would cost another check and count again: it is refused without one.
	if (client->m_submittedJobId[slot] != job_id) {
		client->m_submittedNonces[slot].clear();
		client->m_submittedJobId[slot] = job_id;
	}
	tsl::robin_set<uint32_t>& nonces = client->m_submittedNonces[slot];
	if (nonces.find(nonce) != nonces.end()) {
		LOGWARN(4, "client " << addr << " submitted the same share again (job id " << job_id << ", nonce " << nonce << ')');
		check.m_scoreChange = BAD_SHARE_SCORE;
		check.m_result = SHARE_DUPLICATE;
		answer_share(check);
		return true;
	}
	if (nonces.size() < MAX_REMEMBERED_NONCES) {
		nonces.insert(nonce);
	}

	const char* worker = client->m_customUser;
	const uint64_t now_us = static_cast<uint64_t>(steady_microseconds());
	const uint64_t now = now_us / 1000000;

	check.m_blockClaim = mainchain_diff.check_pow(result_hash);
	std::vector<AuxChainData> aux_chains;
	if (aux_diff.check_pow(result_hash)) {
		aux_chains = tpl->get_aux_chains(job.m_templateId);
		for (const AuxChainData& chain : aux_chains) {
			if (chain.difficulty.check_pow(result_hash)) {
				AuxBlockSolution s;
				s.chain_id = chain.chain_id;
				s.template_id = job.m_templateId;
				s.nonce = nonce;
				s.extra_nonce = job.m_extraNonce;
				check.m_auxSolutions.push_back(s);
			}
		}
	}

	// Blocks go to the node before any PoW check while claims are as rare as real blocks: a block must not wait,
	// and the node's submission sorts out a made-up one. Past the server-wide budget of such hand-overs, for a while
	// after any made-up claim, and for a connection that made one up (or whose address did lately, while it has
	// shown no work) or has a claim still in check, a claim waits for its own check instead: made-up claims cost the
	// daemons far more than RandomX. The check queue ranks it by its connection's work.
	// Aux-only claims are always checked first: they must not spend the budget that Monero blocks depend on.
	check.m_submitAfterCheck = check.claim() && (!check.m_blockClaim || check_claims_first(client, now) || !take_unchecked_claim(now_us / 1000));
	if (check.m_submitAfterCheck) {
		if (check.m_blockClaim) {
			LOGINFO_LIMITED(m_checkedClaimLog, 3, "client " << addr << (*worker ? " user " : "") << worker << " claims a mainchain block at height "
				<< height << ", checking its PoW before submitting it");
		}
		else {
			LOGINFO_LIMITED(m_checkedClaimLog, 3, "client " << addr << (*worker ? " user " : "") << worker << " claims an aux block for chain_id "
				<< check.m_auxSolutions.front().chain_id << ", checking its PoW before submitting it");
		}
	}
	else if (check.claim()) {
		if (check.m_blockClaim) {
			LOGINFO(0, log::Green << "client " << addr << (*worker ? " user " : "") << worker << " found a mainchain block at height "
				<< height << ", submitting it");
			if (m_node) {
				m_node->submit_block_async(job.m_templateId, nonce, job.m_extraNonce, BlockSource::stratum_client(client->m_clientId));
			}
		}
		for (const AuxChainData& chain : aux_chains) {
			if (chain.difficulty.check_pow(result_hash)) {
				LOGINFO(0, log::Green << "client " << addr << (*worker ? " user " : "") << worker << " found an aux block for chain_id "
					<< chain.chain_id << ", diff " << chain.difficulty << ", submitting it");
			}
		}
		if (!check.m_auxSolutions.empty() && m_node) {
			m_node->submit_aux_block_async(check.m_auxSolutions);
		}
	}

	check.m_target = rebuilt_target(job.m_target);
	check.m_timestamp = now;
	check.m_shareDifficulty = share_difficulty_of(check.m_target);
	check.m_sidechainShare = sidechain_diff.check_pow(result_hash);

	// Too far behind the tip to be added to the side chain.
	if (check.m_sidechainShare && m_sideChain) {
		const PoolBlock* tip = m_sideChain->chain_tip();
		if (tip && (tip->m_sidechainHeight > sidechain_height + m_sideChain->pplns_window())) {
			check.m_sidechainShare = false;
		}
	}

	update_auto_diff(*client, check.m_shareDifficulty, now);
	++client->m_numSharesSubmitted;
	client->m_lastShareTime = now;

	// A block claim is always checked, even from a template too old for the side chain: that is how a made-up
	// one is found out. An ordinary share is checked now and then to learn the work its connection has shown.
	const uint64_t work = work_of(*client);
	const bool work_proof = !(check.m_sidechainShare || m_fullValidation || check.claim()) && !client->m_madeUpClaim &&
		!client->m_workProofPending && ((work == 0) || (now >= client->m_lastWorkProof + WORK_PROOF_INTERVAL_SECONDS));
	if (check.m_sidechainShare || m_fullValidation || check.claim() || work_proof) {
		ShareCheck* item = new ShareCheck(check);
		item->m_queued = true;
		item->m_req.data = item;
		item->m_work = work;
		item->m_workProof = work_proof;

		++client->m_pendingChecks;
		if (item->claim() && !item->m_submitAfterCheck) {
			++client->m_claimsInCheck;
		}
		if (work_proof) {
			client->m_workProofPending = true;
			client->m_lastWorkProof = now;
		}
		CheckQueue::Lane lane;
		if (work > 0) {
			// Each further check of the same connection ranks lower: the same work, spread over more checks or more
			// connections, buys no more room.
			item->m_worked = true;
			item->m_rank = work / (static_cast<uint64_t>(client->m_workedChecks) + 1);
			++client->m_workedChecks;
			lane = item->claim() ? CheckQueue::WORKED_CLAIMS : CheckQueue::WORKED_SHARES;
		}
		else {
			lane = unworked_lane(*item, now);
		}

		if (!m_shareCheckRunning) {
			m_shareCheckRunning = true;
			queue_share_check(item);
			return true;
		}
		if (!enqueue_share_check(item, lane, now)) {
			return false;
		}
		LOGINFO(5, "on_submit: pending share checks count = " << m_checkQueue.size());
		return true;
	}

	on_share_found(&check.m_req);
	on_after_share_found(&check.m_req, 0);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Checks and answers

void StratumServer::on_share_found(uv_work_t* req)
{
	ShareCheck* check = static_cast<ShareCheck*>(req->data);
	check->m_server->check_share(*check);
}

void StratumServer::on_after_share_found(uv_work_t* req, int /*status*/)
{
	ShareCheck* check = static_cast<ShareCheck*>(req->data);
	check->m_server->answer_share(*check);
}

void StratumServer::check_share(ShareCheck& check)
{
	if (check.m_queued && g_backgroundJobTracker) {
		g_backgroundJobTracker->start(SHARE_JOB_NAME);
	}

	const char* addr = check.m_address;
	bool refused = false;

	// A look at an ordinary share's work that cannot be had (its template went while it waited, no hasher) leaves
	// the share as it would have been without the look.
	const bool proof_only = !(check.m_sidechainShare || m_fullValidation || check.claim());
	if (!proof_only || check.m_workProof) {
		if (m_node && m_node->stopped()) {
			LOGWARN(0, "quorix is shutting down, but a share was found. Trying to process it anyway!");
		}

		uint8_t blob[BlockTemplate::HASHING_BLOB_MAX_SIZE];
		uint64_t height = 0, nonce_offset = 0;
		difficulty_type mainchain_diff, aux_diff, sidechain_diff;
		hash seed_hash;
		const BlockTemplate* tpl = m_config.m_blockTemplate;
		const uint32_t size = tpl ? tpl->get_hashing_blob(check.m_templateId, check.m_extraNonce, blob, height, mainchain_diff, aux_diff,
			sidechain_diff, seed_hash, nonce_offset) : 0;

		if ((size == 0) || (nonce_offset + sizeof(uint32_t) > size)) {
			if (proof_only) {
				goto target;
			}
			LOGWARN(4, "client " << addr << " got a stale share");
			check.m_result = SHARE_STALE;
			return;
		}

		for (uint32_t i = 0; i < sizeof(uint32_t); ++i) {
			blob[nonce_offset + i] = static_cast<uint8_t>(check.m_nonce >> (i * 8));
		}

		RandomX_Hasher_Base* hasher = m_node ? m_node->hasher() : nullptr;
		hash pow_hash;
		if (!hasher || !hasher->calculate(blob, size, height, seed_hash, pow_hash, false, 0)) {
			if (proof_only) {
				goto target;
			}
			LOGWARN(3, "client " << addr << " couldn't check share PoW");
			check.m_result = SHARE_COULDNT_CHECK;
			return;
		}

		if (pow_hash != check.m_resultHash) {
			// A second look in light mode tells a broken machine (of ours) from a miner's wrong hash.
			hash pow_hash2;
			bool verified = false;
			if (hasher->calculate(blob, size, height, seed_hash, pow_hash2, true, 0) && (pow_hash2 != pow_hash)) {
				LOGERR(0, "UNSTABLE HARDWARE DETECTED: Calculated the same hash twice, got different results: " << pow_hash << " != " << pow_hash2);
				verified = (pow_hash2 == check.m_resultHash);
			}
			if (!verified) {
				LOGWARN(4, "client " << addr << " submitted a share with invalid PoW");
				check.m_scoreChange = BAD_SHARE_SCORE;
				check.m_result = SHARE_INVALID_POW;
				return;
			}
		}

		// A look at an ordinary share's work scores as the share would have without it.
		check.m_scoreChange = proof_only ? 0 : 1;
		check.m_powChecked = true;

		// Before the side chain sees it: a block goes to the daemon first.
		if (check.m_submitAfterCheck && m_node) {
			const char* worker = check.m_worker;
			if (check.m_blockClaim) {
				LOGINFO(0, log::Green << "client " << addr << (*worker ? " user " : "") << worker << " found a mainchain block at height "
					<< check.m_mainchainHeight << ", its PoW checked out, submitting it");
				m_node->submit_block_async(check.m_templateId, check.m_nonce, check.m_extraNonce, BlockSource::stratum_client(check.m_clientId, true));
			}
			if (!check.m_auxSolutions.empty()) {
				for (const AuxBlockSolution& s : check.m_auxSolutions) {
					LOGINFO(0, log::Green << "client " << addr << (*worker ? " user " : "") << worker << " found an aux block for chain_id "
						<< s.chain_id << ", its PoW checked out, submitting it");
				}
				m_node->submit_aux_block_async(check.m_auxSolutions);
			}
		}

		if (check.m_sidechainShare) {
			const double diff = static_cast<double>(check.m_sidechainDifficulty.hi) * 18446744073709551616.0 +
				static_cast<double>(check.m_sidechainDifficulty.lo);
			const int64_t now = wall_seconds();

			uint64_t old_base;
			int64_t old_time;
			{
				WriteLock lock(m_hashrateDataLock);
				const uint64_t x = m_cumulativeHashes + check.m_shareDifficulty;
				check.m_effort = (diff > 0.0) ? (static_cast<double>(x - m_cumulativeHashesAtLastShare) * 100.0 / diff) : 0.0;
				m_cumulativeFoundSharesDiff += diff;
				++m_totalFoundShares;
				old_base = m_cumulativeHashesAtLastShare;
				old_time = m_lastShareFoundTime;
				m_cumulativeHashesAtLastShare = x;
				m_lastShareFoundTime = now;
			}

			if (!m_node || !m_node->submit_sidechain_block(check.m_templateId, check.m_nonce, check.m_extraNonce)) {
				WriteLock lock(m_hashrateDataLock);
				m_cumulativeHashesAtLastShare = old_base;
				m_lastShareFoundTime = old_time;
				m_cumulativeFoundSharesDiff -= diff;
				--m_totalFoundShares;
				++m_totalFailedShares;
				refused = true;
			}
		}
	}

target:
	if (hash_upper64(check.m_resultHash) < check.m_target) {
		update_hashrate_data(check.m_shareDifficulty, check.m_timestamp);
		try_api_update_local_stats(check.m_timestamp);
		check.m_result = refused ? SHARE_SUBMIT_FAILED : SHARE_OK;
	}
	else {
		LOGWARN(4, "client " << addr << " got a low diff share");
		check.m_scoreChange = BAD_SHARE_SCORE;
		check.m_result = SHARE_LOW_DIFF;
	}
}

void StratumServer::answer_share(ShareCheck& check)
{
	const bool found = check.m_sidechainShare && (check.m_result == SHARE_OK);

	if (check.m_sidechainShare) {
		const char* worker = check.m_worker;
		if (found) {
			char effort[32];
			snprintf(effort, sizeof(effort), "%.3f", check.m_effort);
			LOGINFO(0, log::Green << "SHARE FOUND: mainchain height " << check.m_mainchainHeight << ", sidechain height "
				<< check.m_sidechainHeight << ", diff " << check.m_sidechainDifficulty << ", client " << static_cast<const char*>(check.m_address)
				<< (*worker ? ", user " : "") << worker << ", effort " << static_cast<const char*>(effort) << '%');
		}
		else {
			// A flood of made-up block claims would otherwise write one of these per RandomX check.
			const bool made_up_claim = check.claim() && (check.m_result == SHARE_INVALID_POW);
			uint64_t held_back = 0;
			if (!made_up_claim || m_madeUpClaimLog.allow(held_back)) {
				LOGWARN(0, "INVALID SHARE: mainchain height " << check.m_mainchainHeight << ", sidechain height " << check.m_sidechainHeight
					<< ", diff " << check.m_sidechainDifficulty << ", client " << static_cast<const char*>(check.m_address)
					<< (*worker ? ", user " : "") << worker << ", reason: " << share_result_reason(check.m_result) << log::HeldBack{ held_back });
			}
		}
	}

	const bool bad = (check.m_result == SHARE_LOW_DIFF) || (check.m_result == SHARE_INVALID_POW) || (check.m_result == SHARE_DUPLICATE);

	StratumClient* client = check.m_client;
	const bool same_client = (client->m_resetCounter.load() == check.m_clientResetCounter);

	if (check.m_result == SHARE_INVALID_POW) {
		on_made_up_share(check);
	}
	else if (check.m_powChecked && ((check.m_result == SHARE_OK) || (check.m_result == SHARE_SUBMIT_FAILED))) {
		credit_work(check);
	}
	if (same_client) {
		const uint32_t id = check.m_id;
		const uint32_t result = check.m_result;
		const bool sent = send(client, [id, result](uint8_t* buf, uint64_t buf_size) { return write_share_reply(buf, buf_size, id, result); });

		const int32_t score = std::min<int32_t>(client->m_score + check.m_scoreChange, MAX_SCORE);
		client->m_score = score;
		if (found) {
			++client->m_numSharesFound;
		}

		// A made-up share or claim ends the connection at once (its neighbours at the address are not touched);
		// other bad shares only when they take its score below the bound.
		const bool misbehaved = (check.m_result == SHARE_INVALID_POW) || (bad && (score < MIN_SCORE));
		if (misbehaved) {
			drop_misbehaving(client);
		}
		if (misbehaved || !sent) {
			client->close();
		}
	}
	else if (bad && !address_worked(check.m_rawIP, static_cast<uint64_t>(steady_seconds()))) {
		// It left before its verdict: the same rule as for a connection still there.
		ban(check.m_isIPv6, check.m_rawIP, m_banTime);
	}

	if (!check.m_queued) {
		return;
	}

	release_share_check(&check);

	// The node's shutdown waits for running checks; what waits behind this one is dropped, not checked.
	if (m_node && m_node->stopped()) {
		drop_waiting_share_checks();
	}

	ShareCheck* next = m_checkQueue.pop();
	if (!next) {
		m_shareCheckRunning = false;
	}
	else {
		LOGINFO(5, "on_after_share_found: pending share checks count = " << m_checkQueue.size());
		queue_share_check(next);
	}

	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->stop(SHARE_JOB_NAME);
	}
}

} // namespace quorix

// Merge-mining aux data and the submission of aux-chain solutions.
#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "log.h"
#include "merge_mining_client.h"
#include "miner.h"
#include "side_chain.h"

#include <algorithm>
#include <cstring>

namespace quorix {

// Keeps the list of aux chains that the block template commits to, and passes found aux solutions
// back to the merge-mining clients. update_aux_data joins the jobs of the node's own clients with
// the donated ones, picks an aux nonce for that set of chains, stores both in m_minerData and has
// the template rebuilt if they changed. Solutions go the other way: submit_aux_block_async filters
// and queues them, then signals the event loop, and submit_aux_block empties the queue and
// rebuilds the blob and proofs for the matching client. The shared state lives in m_state, with
// separate locks for donations, nonce cache, miner data and queue.
static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// Donations this old are not merge-mined any more.
constexpr uint64_t AUX_DONATION_STALE_SECONDS = 1800;

// Compares by position, so the same chains in another order count as a change.
bool same_aux_chains(const std::vector<AuxChainData>& a, const std::vector<AuxChainData>& b)
{
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); ++i) {
		if ((a[i].chain_id != b[i].chain_id) || (a[i].aux_hash != b[i].aux_hash) || !(a[i].difficulty == b[i].difficulty)) {
			return false;
		}
	}
	return true;
}

// All four fields make up the identity: the same nonce under another template id or extra nonce is
// a different solution.
bool same_aux_solution(const AuxBlockSolution& a, const AuxBlockSolution& b)
{
	return (a.chain_id == b.chain_id) && (a.template_id == b.template_id) && (a.nonce == b.nonce) && (a.extra_nonce == b.extra_nonce);
}

// The shifts give little-endian order on any host: 0x01020304 is stored as 04 03 02 01. The caller
// checks that four bytes fit.
void write_le32(uint8_t* p, uint32_t v)
{
	for (int i = 0; i < 4; ++i) {
		p[i] = static_cast<uint8_t>(v >> (i * 8));
	}
}

} // namespace

void quorix::set_aux_job_donation(const std::vector<MergeMiningJob>& jobs)
{
	set_aux_job_donation(jobs, static_cast<uint64_t>(steady_seconds()));
}

// Replaces the whole list, so an empty one ends the donation. replaced_at must come from the
// steady clock, since update_aux_data compares it with steady_seconds(). The template is not
// touched until update_aux_data runs next.
void quorix::set_aux_job_donation(const std::vector<MergeMiningJob>& jobs, uint64_t replaced_at)
{
	WriteLock lock(m_state->m_auxDonationLock.lock);
	m_state->m_auxDonations = jobs;
	m_state->m_auxDonationTime = replaced_at;
}

// An empty chain_id means that the caller rebuilds the template itself, as handle_miner_data does:
// the data is stored and nothing else happens. With a chain id, changed data also triggers the
// rebuild and the API update.
void quorix::update_aux_data(const hash& chain_id)
{
	if (stopped()) {
		return;
	}

	// Copied, so the lock is not held during the client calls and the list can be thinned out
	// below.
	std::vector<MergeMiningJob> donations;
	uint64_t donation_time;
	{
		ReadLock lock(m_state->m_auxDonationLock.lock);
		donations = m_state->m_auxDonations;
		donation_time = m_state->m_auxDonationTime;
	}
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	if (!donations.empty()) {
		LOGINFO(5, "update_aux_data: there are " << donations.size() << " aux chain datas for merge mining donation, last updated " <<
			(now - donation_time) << " seconds ago");
	}

	std::vector<AuxChainData> aux_chains;
	std::vector<hash> chain_ids;

	for_each_merge_mining_client([&](IMergeMiningClient& client) {
		MergeMiningJob job;
		// A client without a job adds nothing, and a donated job for its chain stays usable.
		if (!client.get_job(job)) {
			return;
		}
		aux_chains.push_back(AuxChainData{ job.chain_id, job.aux_hash, job.aux_diff });
		chain_ids.push_back(job.chain_id);

		// A chain served by a client of this node is merge-mined with the client's own job.
		donations.erase(std::remove_if(donations.begin(), donations.end(),
			[&job](const MergeMiningJob& d) { return d.chain_id == job.chain_id; }), donations.end());
	});

	// Donations set at second 1000 are used up to and including second 2800 and are stale from
	// 2801 on.
	if (donation_time + AUX_DONATION_STALE_SECONDS < now) {
		if (donation_time != 0) {
			LOGINFO(5, "update_aux_data: merge mining donation data is stale, not using it");
		}
	}
	else {
		LOGINFO(5, "update_aux_data: using " << donations.size() << " aux chain datas for merge mining donation");
		for (const MergeMiningJob& d : donations) {
			aux_chains.push_back(AuxChainData{ d.chain_id, d.aux_hash, d.aux_diff });
			chain_ids.push_back(d.chain_id);
		}
	}

	// The side chain's own leaf needs a slot of its own too.
	chain_ids.push_back(m_sideChain->consensus_hash());

	uint32_t aux_nonce = 0;
	{
		WriteLock lock(m_state->m_auxNonceLock.lock);
		// The cache key is the ordered list of ids, so a new aux hash or difficulty on the same
		// chains reuses the nonce without a search.
		if (chain_ids == m_state->m_cachedAuxChainIds) {
			aux_nonce = m_state->m_cachedAuxNonce;
		}
		else if (chain_ids.size() < 2) {
			m_state->m_cachedAuxChainIds = chain_ids;
			m_state->m_cachedAuxNonce = 0;
		}
		else if (find_aux_nonce(chain_ids, aux_nonce)) {
			m_state->m_cachedAuxChainIds = chain_ids;
			m_state->m_cachedAuxNonce = aux_nonce;
		}
		else {
			// The cache keeps its earlier entry here, so the next call with these ids searches
			// again.
			LOGERR(1, "update_aux_data: failed to find the aux nonce for merge mining. Merge mining will be off this round.");
			aux_chains.clear();
			aux_nonce = 0;
		}
	}

	{
		WriteLock lock(m_state->m_minerDataLock);
		MinerData& data = m_state->m_minerData;
		// Unchanged data ends the call here, even with a chain id, which spares a template
		// rebuild.
		if ((aux_nonce == data.aux_nonce) && same_aux_chains(aux_chains, data.aux_chains)) {
			return;
		}
		data.aux_chains = aux_chains;
		data.aux_nonce = aux_nonce;
		LOGINFO(5, "update_aux_data: n_aux_chains = " << aux_chains.size() << ", aux_nonce = " << aux_nonce);
	}

	if (chain_id.empty()) {
		return;
	}

	LOGINFO(4, "update_aux_data: new aux data from chain " << chain_id);

	if (is_main_thread()) {
		update_block_template();
	}
	else {
		update_block_template_async(false);
	}

	if (local_api_enabled() && !stopped()) {
		api_update_aux_data();
	}
}

void quorix::submit_aux_block_async(const std::vector<AuxBlockSolution>& solutions)
{
	size_t queued = 0;
	size_t duplicates = 0;
	size_t dropped = 0;
	AuxBlockSolution first_duplicate;
	AuxBlockSolution first_dropped;
	{
		std::lock_guard<std::mutex> lock(m_state->m_pendingAuxBlocksLock);
		std::vector<AuxBlockSolution>& pending = m_state->m_pendingAuxBlocks;
		const std::deque<AuxBlockSolution>& recent = m_state->m_recentAuxBlocks;

		for (const AuxBlockSolution& s : solutions) {
			const auto same = [&s](const AuxBlockSolution& t) { return same_aux_solution(s, t); };
			// Accepted solutions enter pending at once, so this also catches a repeat within the
			// same call.
			if (std::any_of(pending.begin(), pending.end(), same) || std::any_of(recent.begin(), recent.end(), same)) {
				// The counter is zero only at the first duplicate, so one log line after the lock
				// gives the total and one example.
				if (!duplicates++) {
					first_duplicate = s;
				}
				continue;
			}
			// The solutions waiting already stay: a flood loses its newest claims, not an older real one.
			if (pending.size() >= MAX_PENDING_AUX_BLOCKS) {
				if (!dropped++) {
					first_dropped = s;
				}
				continue;
			}
			pending.push_back(s);
			++queued;
		}
	}

	if (duplicates) {
		LOGINFO(1, "submit_aux_block: the same aux block solution is queued or submitted already (" << duplicates <<
			" solution(s)), chain_id = " << first_duplicate.chain_id << ", template id = " << first_duplicate.template_id <<
			", nonce = " << first_duplicate.nonce << ", extra_nonce = " << first_duplicate.extra_nonce);
	}
	if (dropped) {
		LOGWARN(0, "submit_aux_block: " << MAX_PENDING_AUX_BLOCKS << " aux block solutions are waiting to be submitted already, "
			<< dropped << " solution(s) dropped, chain_id = " << first_dropped.chain_id << ", template id = " <<
			first_dropped.template_id << ", nonce = " << first_dropped.nonce << ", extra_nonce = " << first_dropped.extra_nonce);
	}
	// Solutions queued by earlier calls had their own signal.
	if (!queued) {
		return;
	}

	bool submit_now = false;
	{
		// The handles go away under this lock on the stop path: a stopping node submits on this thread instead.
		std::lock_guard<std::mutex> lock(m_state->m_submitBlockLock);
		if (stopped() || !m_handles) {
			submit_now = true;
		}
		else {
			// libuv may merge several sends into one callback. That loses nothing, because
			// submit_aux_block takes the whole queue.
			const int err = uv_async_send(&m_handles->submit_aux_block);
			if (err) {
				LOGERR(1, "uv_async_send failed, error " << uv_err_name(err));
			}
		}
	}

	// Runs after m_submitBlockLock is released, so the lock is not held through the client calls.
	if (submit_now) {
		LOGWARN(0, "quorix is shutting down, but an aux block was found. Trying to submit it anyway!");
		submit_aux_block();
	}
}

void quorix::submit_aux_block()
{
	std::vector<AuxBlockSolution> solutions;
	{
		std::lock_guard<std::mutex> lock(m_state->m_pendingAuxBlocksLock);
		// Moving the batch to the recent list under the same lock leaves no moment when a repeat
		// would be found in neither list.
		solutions.swap(m_state->m_pendingAuxBlocks);

		std::deque<AuxBlockSolution>& recent = m_state->m_recentAuxBlocks;
		recent.insert(recent.end(), solutions.begin(), solutions.end());
		while (recent.size() > RECENT_AUX_BLOCKS) {
			recent.pop_front();
		}
	}

	for (const AuxBlockSolution& s : solutions) {
		LOGINFO(3, "submit_aux_block: template id = " << s.template_id << ", chain_id = " << s.chain_id << ", nonce = " << s.nonce <<
			", extra_nonce = " << s.extra_nonce);

		// A client that cannot take more solutions would drop this one: it is not built.
		bool client_full = false;
		bool client_found = false;
		for_each_merge_mining_client([&](IMergeMiningClient& client) {
			MergeMiningJob job;
			// The first client with this chain decides. If there is none, client_full stays false.
			if (!client_found && client.get_job(job) && (job.chain_id == s.chain_id)) {
				client_found = true;
				client_full = !client.accepts_solutions();
			}
		});
		if (client_full) {
			LOGWARN(3, "submit_aux_block: the client of chain_id " << s.chain_id << " has too many solutions to submit already, "
				"template id = " << s.template_id << ", nonce = " << s.nonce << ", extra_nonce = " << s.extra_nonce << " is dropped");
			continue;
		}

		size_t nonce_offset = 0;
		size_t extra_nonce_offset = 0;
		size_t merkle_root_offset = 0;
		hash merge_mining_root;
		const BlockTemplate* answered = nullptr;
		std::vector<uint8_t> blob = m_blockTemplate->get_block_template_blob(s.template_id, s.extra_nonce, nonce_offset,
			extra_nonce_offset, merkle_root_offset, merge_mining_root, &answered);

		uint8_t hashing_blob[MM_HASHING_BLOB_SIZE] = {};
		uint64_t height = 0;
		difficulty_type diff, aux_diff, sidechain_diff;
		hash seed_hash;
		uint64_t hashing_nonce_offset = 0;
		const uint32_t hashing_blob_size = m_blockTemplate->get_hashing_blob(s.template_id, s.extra_nonce, hashing_blob, height, diff,
			aux_diff, sidechain_diff, seed_hash, hashing_nonce_offset);
		// This offset replaces the one from the blob call, and serves both the write into blob and
		// submit_solution.
		nonce_offset = static_cast<size_t>(hashing_nonce_offset);

		if ((hashing_blob_size < BlockTemplate::HASHING_BLOB_MIN_SIZE) || (hashing_blob_size > BlockTemplate::HASHING_BLOB_MAX_SIZE)) {
			LOGWARN(3, "submit_aux_block: invalid hashing_blob_size (" << hashing_blob_size << " bytes)");
			continue;
		}

		// The template can have changed between the two calls: offsets that do not fit the blob are not written.
		if (blob.empty() || !answered || (nonce_offset + 4 > blob.size()) || (extra_nonce_offset + 4 > blob.size()) ||
			(merkle_root_offset + HASH_SIZE > blob.size())) {
			LOGWARN(3, "submit_aux_block: block template blob not found");
			continue;
		}

		write_le32(blob.data() + nonce_offset, s.nonce);
		write_le32(blob.data() + extra_nonce_offset, s.extra_nonce);
		memcpy(blob.data() + merkle_root_offset, merge_mining_root.h, HASH_SIZE);

		bool done = false;
		for_each_merge_mining_client([&](IMergeMiningClient& client) {
			if (done) {
				return;
			}
			MergeMiningJob job;
			if (!client.get_job(job) || (job.chain_id != s.chain_id)) {
				return;
			}
			// Set before the proof is fetched: one client at most gets the solution, and a failed
			// proof is not tried with another.
			done = true;

			std::vector<hash> proof;
			uint32_t path = 0;
			// The proof is looked up by the aux hash of the client's present job, within the
			// template that the solution names.
			if (!m_blockTemplate->get_aux_proof(s.template_id, s.extra_nonce, job.aux_hash, proof, path)) {
				LOGWARN(3, "submit_aux_block: failed to get merkle proof for chain_id " << s.chain_id);
				return;
			}

			std::vector<uint8_t> coinbase_merkle_proof;
			{
				// The branch belongs to the template that answered, so it is copied under that
				// template's lock, which is released before the client is called. The hashes are
				// laid end to end: three of them give 3 * HASH_SIZE bytes.
				ReadLock lock(answered->lock());
				const std::vector<hash>& branch = answered->miner_tx_branch();
				coinbase_merkle_proof.reserve(branch.size() * HASH_SIZE);
				for (const hash& h : branch) {
					coinbase_merkle_proof.insert(coinbase_merkle_proof.end(), h.h, h.h + HASH_SIZE);
				}
			}

			client.submit_solution(coinbase_merkle_proof, hashing_blob, nonce_offset, seed_hash, blob, proof, path);
		});
	}
}

} // namespace quorix

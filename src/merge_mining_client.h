// Merge-mining clients: one per merge-mined (aux) chain. The interface is what the node, the share chain, the
// console and the data API see; MergeMiningClientShared holds the job, the ring of replaced jobs and the search
// for solutions in peers' shares that every kind of client needs.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorix {

struct PoolBlock;
class SideChainHost;

namespace log {
struct Stream;
}

// One aux job as a client keeps it and hands it out.
struct MergeMiningJob
{
	hash chain_id;
	hash aux_hash;
	std::vector<uint8_t> aux_blob;
	// Only the low word is ever set.
	difficulty_type aux_diff;
	// Steady-clock second of the job's last change.
	uint64_t last_update = 0;
};

// Size of the Monero hashing blob handed to submit_solution (76 to 128 bytes used, the rest zero).
constexpr size_t MM_HASHING_BLOB_SIZE = 128;

class IMergeMiningClient
{
public:
	virtual ~IMergeMiningClient() = default;

	// The current job; false when there is none or it is too old to mine. Any thread.
	virtual bool get_job(MergeMiningJob& job) const { (void)job; return false; }

	// A share from a peer that passed its proof-of-work test but is not verified yet. The client looks in the
	// share's merge-mining data for a solution of its own chain and submits it when it is one of its own jobs.
	virtual void on_external_block(const PoolBlock& block) = 0;

	// A solution of the current job found by this node's miners: sent to the chain's server, the answer is logged.
	// coinbase_merkle_proof: the miner transaction's proof among the block's transactions, 32 bytes per hash;
	// nonce_offset: where the nonce sits in blob; blob: the whole Monero block; merkle_proof and its path: the aux
	// hash's proof in the block's merge-mining tree.
	virtual void submit_solution(const std::vector<uint8_t>& coinbase_merkle_proof,
		const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
		const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path)
	{
		(void)coinbase_merkle_proof; (void)hashing_blob; (void)nonce_offset; (void)seed_hash; (void)blob;
		(void)merkle_proof; (void)merkle_proof_path;
	}

	// False while the client has as many solutions to send as it takes: the node then does not build another one
	// that would only be dropped. Any thread; the answer can be out of date by the time it is used.
	virtual bool accepts_solutions() const { return true; }

	// Console status block.
	virtual void print_status() const {}

	// This client's object of the data-API file "merge_mining".
	virtual void api_status(log::Stream& s) const { (void)s; }

	virtual const char* log_category() const { return "MergeMiningClient "; }
};

class MergeMiningClientShared : public IMergeMiningClient, public nocopy_nomove
{
public:
	static constexpr size_t RING_SIZE = 8;
	static constexpr size_t MAX_WALLET_LENGTH = 750;

	// sidechain_consensus_id: the share chain's own chain id in the merge-mining tree.
	MergeMiningClientShared(SideChainHost* node, const std::string& wallet, const hash& sidechain_consensus_id);
	~MergeMiningClientShared() override;

	void on_external_block(const PoolBlock& block) override;

	// Non-empty, at most MAX_WALLET_LENGTH characters, printable ASCII without space, quote or backslash: the text
	// goes into every request and the status output.
	static bool is_valid_wallet(const std::string& wallet);

	// Snapshot of the ring of replaced aux hashes and the number of replacements so far (status and tests).
	void get_previous_aux_hashes(hash (&out)[RING_SIZE], uint32_t& counter) const;

	// Display name of a chain in log lines.
	static const char* chain_display_name(const hash& chain_id);

protected:
	// Sends a solution of the job whose aux hash is aux_hash (the current job or one still in the ring). The job
	// is named explicitly, so a solution is never sent with another job's aux hash and blob.
	virtual void submit_solution_for(const hash& aux_hash, const std::vector<uint8_t>& coinbase_merkle_proof,
		const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE], size_t nonce_offset, const hash& seed_hash,
		const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof, uint32_t merkle_proof_path) = 0;

	// Guards every member below that changes after construction, and the derived client's job data.
	mutable uv_rwlock_t m_lock;

	MergeMiningJob m_job;
	// Wall-clock second of the job's last change; 0 before the first job.
	uint64_t m_lastUpdateTime;

	const std::string m_wallet;
	SideChainHost* const m_node;
	const hash m_sidechainConsensusId;

	// Aux hashes of replaced jobs; a replaced job goes to slot (counter mod RING_SIZE).
	hash m_previousAuxHashes[RING_SIZE];
	uint32_t m_previousAuxHashesIndex;
};

// Aux nonces 0 to this are tried, by the node for its own templates and for solutions in peers' shares alike: a
// share whose node found its nonce must not be passed over by a shorter search here.
constexpr uint32_t MAX_AUX_NONCE = 65535;

// The smallest aux nonce up to MAX_AUX_NONCE that gives each of the chain ids its own slot of the merge-mining
// tree; false when there is none (or two ids are equal).
bool find_aux_nonce(const std::vector<hash>& chain_ids, uint32_t& nonce);

// Creates the client for one --merge-mine entry; null, with an error line, when the entry is not usable.
IMergeMiningClient* create_merge_mining_client(SideChainHost* node, const std::string& host, const std::string& wallet,
	const std::string& fingerprint, const hash& sidechain_consensus_id);

} // namespace quorix

// Signed aux job donations: jobs of merge-mined chains that any node may mine for a while, signed by a secondary
// key that the master key signed together with its expiry. This is the check and store of received donations,
// kept apart from the P2P server that carries them (its loop thread is the only user, so nothing here locks).
//
// Payload (little-endian integers):
//   0   32      secondary public key (Ed25519)
//   32  8       secondary key expiry, i64 Unix seconds
//   40  64      master signature of bytes 0..39
//   104 8       donation timestamp, i64 Unix seconds
//   112 80 * n  entries: chain id (32), aux hash (32), aux difficulty (low u64, high u64)
//   end-64 64   secondary signature of bytes 104..end-65
#pragma once

#include "merge_mining_client.h"
#include "util.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorix {

constexpr uint32_t AUX_JOB_DONATION_MIN_SIZE = 256;
constexpr uint32_t AUX_JOB_DONATION_ENTRIES_OFFSET = 112;
constexpr uint32_t AUX_JOB_DONATION_ENTRY_SIZE = 80;
constexpr uint32_t AUX_JOB_DONATION_SIGNATURE_SIZE = 64;
// A donation is accepted while it is younger than this (by its own timestamp); its key is kept three times longer.
constexpr int64_t AUX_JOB_DONATION_LIFETIME = 3600;
constexpr int64_t AUX_JOB_DONATION_SEEN_LIFETIME = 10800;
// Peers of this protocol version (1.3) and newer take donations.
constexpr uint32_t AUX_JOB_DONATION_PROTOCOL_VERSION = 0x00010003;
// Per peer: a donation this soon after the previous one is not examined.
constexpr int64_t AUX_JOB_DONATION_MIN_INTERVAL_US = 500000;

// The built-in master public key. Nobody holds its secret: it is the first Keccak-256 of the text
// "Quorix aux job donation master key" followed by a 4-byte little-endian counter (from 0) that decodes to a point
// of prime order (counter 25).
const hash& aux_job_donation_master_key();

class AuxJobDonations : public nocopy_nomove
{
public:
	explicit AuxJobDonations(const hash& master_key = aux_job_donation_master_key());

	enum class Verdict
	{
		// Refused or already known, without fault of the peer.
		Ignored,
		// Valid and new: stored here, to be handed to the node and relayed.
		Accepted,
		// A malformed message: the peer is banned.
		Ban,
	};

	// Checks of one received AUX_JOB_DONATION. last_donation_at_us is the sending connection's time of its last
	// examined donation (steady clock, microseconds). On Accepted, jobs holds the donated jobs in entry order and
	// timestamp the donation's timestamp.
	Verdict on_donation(const uint8_t* payload, uint32_t size, int64_t& last_donation_at_us, const std::string& peer,
		std::vector<MergeMiningJob>& jobs, int64_t& timestamp);

	// Makes the payload the stored donation. Unless dedupe_done, a payload whose key was seen before is dropped
	// (false).
	bool store(const uint8_t* payload, uint32_t size, int64_t timestamp, bool dedupe_done);

	// Forgets the keys of donations whose timestamp + AUX_JOB_DONATION_SEEN_LIFETIME is before now (Unix seconds).
	void expire_seen(int64_t now);

	const std::vector<uint8_t>& stored() const { return m_auxDonation; }
	int64_t stored_timestamp() const { return m_auxDonationTimestamp; }
	size_t seen_count() const { return m_auxDonationSeen.size(); }

	// The entries of a payload of valid size.
	static std::vector<MergeMiningJob> parse_jobs(const uint8_t* payload, uint32_t size);

private:
	using Key = std::pair<uint64_t, int64_t>;
	static Key donation_key(const uint8_t* payload, uint32_t size, int64_t timestamp);

	const hash m_masterKey;

	std::vector<uint8_t> m_auxDonation;
	int64_t m_auxDonationTimestamp = 0;
	std::set<Key> m_auxDonationSeen;
};

} // namespace quorix

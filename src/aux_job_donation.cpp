/*
 * Checks a received donation payload, keeps the last accepted one as raw bytes, and remembers the
 * keys of donations already seen. A payload passes the repeat and rate checks first, then the
 * size, expiry, two signatures, timestamp and entry layout, and last the seen set. Only a payload
 * that passes all of them is decoded into jobs and replaces the stored one. Later calls depend on
 * that state: the stored bytes catch exact repeats cheaply, and the seen set catches older ones
 * until expire_seen drops their keys.
 */
#include "aux_job_donation.h"

#include "ed25519_signature.h"
#include "log.h"
#include "sha256.h"

#include <limits>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

int64_t read_i64(const uint8_t* p)
{
	// Copied with memcpy because the payload pointer need not be aligned for a 64-bit read.
	uint64_t v;
	memcpy(&v, p, sizeof(v));
	return static_cast<int64_t>(v);
}

uint64_t read_u64(const uint8_t* p)
{
	uint64_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

} // namespace

const hash& aux_job_donation_master_key()
{
	static const hash key = [] {
		hash h;
		from_hex("8c353778ac9e3a5524d5ae2b8a90556314202ed0f7a2abc14526888f5ff741a2", h);
		return h;
	}();
	return key;
}

AuxJobDonations::AuxJobDonations(const hash& master_key)
	: m_masterKey(master_key)
{
}

AuxJobDonations::Key AuxJobDonations::donation_key(const uint8_t* payload, uint32_t size, int64_t timestamp)
{
	// The key is the first 8 digest bytes plus the timestamp, which lets expire_seen judge age
	// from the key alone.
	hash digest;
	sha256(payload, size, digest);
	return Key(read_u64(digest.h), timestamp);
}

std::vector<MergeMiningJob> AuxJobDonations::parse_jobs(const uint8_t* payload, uint32_t size)
{
	std::vector<MergeMiningJob> jobs;
	// Below 176 bytes (112 + 64) the unsigned subtraction that follows would wrap to a huge entry
	// count.
	if (size < AUX_JOB_DONATION_ENTRIES_OFFSET + AUX_JOB_DONATION_SIGNATURE_SIZE) {
		return jobs;
	}
	// For example, 336 bytes give (336 - 112 - 64) / 80 = 2 entries.
	const uint32_t n = (size - AUX_JOB_DONATION_ENTRIES_OFFSET - AUX_JOB_DONATION_SIGNATURE_SIZE) / AUX_JOB_DONATION_ENTRY_SIZE;
	jobs.resize(n);
	for (uint32_t i = 0; i < n; ++i) {
		const uint8_t* e = payload + AUX_JOB_DONATION_ENTRIES_OFFSET + i * AUX_JOB_DONATION_ENTRY_SIZE;
		MergeMiningJob& job = jobs[i];
		memcpy(job.chain_id.h, e, HASH_SIZE);
		memcpy(job.aux_hash.h, e + HASH_SIZE, HASH_SIZE);
		job.aux_diff.lo = read_u64(e + HASH_SIZE * 2);
		job.aux_diff.hi = read_u64(e + HASH_SIZE * 2 + 8);
		job.last_update = 0;
	}
	return jobs;
}

AuxJobDonations::Verdict AuxJobDonations::on_donation(const uint8_t* payload, uint32_t size, int64_t& last_donation_at_us,
	const std::string& peer, std::vector<MergeMiningJob>& jobs, int64_t& timestamp)
{
	// The donation every peer relays to us once it is the current one.
	if ((size == m_auxDonation.size()) && ((size == 0) || (memcmp(payload, m_auxDonation.data(), size) == 0))) {
		return Verdict::Ignored;
	}

	// The cheap checks first: at most two donations a second per peer get as far as the signatures.
	const int64_t now_us = steady_microseconds();
	if (now_us < last_donation_at_us + AUX_JOB_DONATION_MIN_INTERVAL_US) {
		LOGWARN(5, "peer " << peer << " sent the next AUX_JOB_DONATION message too fast, ignoring");
		return Verdict::Ignored;
	}
	// Moved only for examined messages, so a peer that sends too fast doesn't extend its own wait.
	last_donation_at_us = now_us;

	// 256 is 112 + one 80-byte entry + 64, so the fixed offsets and the subtractions below stay in
	// range.
	if (size < AUX_JOB_DONATION_MIN_SIZE) {
		LOGWARN(4, "peer " << peer << " sent an invalid AUX_JOB_DONATION message (" << size << " < " << AUX_JOB_DONATION_MIN_SIZE << ")");
		return Verdict::Ban;
	}

	const int64_t now = wall_seconds();
	const int64_t expiry = read_i64(payload + 32);
	if (expiry <= now) {
		LOGWARN(4, "peer " << peer << " sent an AUX_JOB_DONATION message with an expired secondary key (" << now << " >= " << expiry << ")");
		return Verdict::Ignored;
	}

	if (!ed25519_verify(payload, 40, payload + 40, m_masterKey.h)) {
		LOGWARN(4, "peer " << peer << " sent an AUX_JOB_DONATION message with an invalid master key signature");
		return Verdict::Ignored;
	}

	// At the minimum size this is 256 - 64 - 104 = 88 bytes: the timestamp and one entry.
	const uint32_t signed_size = size - AUX_JOB_DONATION_SIGNATURE_SIZE - 104;
	if (!ed25519_verify(payload + 104, signed_size, payload + size - AUX_JOB_DONATION_SIGNATURE_SIZE, payload)) {
		LOGWARN(4, "peer " << peer << " sent an AUX_JOB_DONATION message with an invalid secondary key signature");
		return Verdict::Ignored;
	}

	const int64_t t = read_i64(payload + 104);
	// Must precede the age check, whose addition would otherwise overflow.
	if (t > std::numeric_limits<int64_t>::max() - AUX_JOB_DONATION_LIFETIME) {
		LOGWARN(4, "peer " << peer << " sent an invalid AUX_JOB_DONATION message (timestamp = " << t << ")");
		return Verdict::Ban;
	}

	// With t = 1000 the last accepted second is 4599; at 4600 the donation is outdated.
	if (t + AUX_JOB_DONATION_LIFETIME - 1 < now) {
		LOGWARN(4, "peer " << peer << " sent an outdated AUX_JOB_DONATION message (" << now << " >= " << t << " + " <<
			AUX_JOB_DONATION_LIFETIME << ")");
		return Verdict::Ignored;
	}

	const uint32_t entries_size = size - AUX_JOB_DONATION_ENTRIES_OFFSET - AUX_JOB_DONATION_SIGNATURE_SIZE;
	if (entries_size % AUX_JOB_DONATION_ENTRY_SIZE) {
		LOGWARN(4, "peer " << peer << " sent an invalid AUX_JOB_DONATION message (" << entries_size << " is not a multiple of " <<
			AUX_JOB_DONATION_ENTRY_SIZE << ")");
		return Verdict::Ban;
	}

	const Key key = donation_key(payload, size, t);
	// Inserted only after every other check, so a refused message leaves no key behind.
	if (!m_auxDonationSeen.insert(key).second) {
		LOGWARN(5, "peer " << peer << " sent an old AUX_JOB_DONATION message (" << (now - t) << " seconds old)");
		return Verdict::Ignored;
	}

	jobs = parse_jobs(payload, size);
	timestamp = t;
	// The key was inserted just above; passing false would make store take this donation for a
	// repeat.
	store(payload, size, t, true);
	return Verdict::Accepted;
}

bool AuxJobDonations::store(const uint8_t* payload, uint32_t size, int64_t timestamp, bool dedupe_done)
{
	if (!dedupe_done && !m_auxDonationSeen.insert(donation_key(payload, size, timestamp)).second) {
		return false;
	}
	m_auxDonation.assign(payload, payload + size);
	m_auxDonationTimestamp = timestamp;
	return true;
}

void AuxJobDonations::expire_seen(int64_t now)
{
	// Timestamps up to the largest i64 minus an hour are accepted: adding the keep time to them would overflow.
	for (auto it = m_auxDonationSeen.begin(); it != m_auxDonationSeen.end();) {
		// The set is ordered by digest before timestamp, so the walk can't stop at the first
		// recent key.
		if (it->second < now - AUX_JOB_DONATION_SEEN_LIFETIME) {
			it = m_auxDonationSeen.erase(it);
		}
		else {
			++it;
		}
	}
}

} // namespace quorix

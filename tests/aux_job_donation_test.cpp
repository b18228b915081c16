/*
 * Exercises how AuxJobDonations judges signed donation payloads: which are accepted, ignored or
 * punished with a ban, and what remains stored afterwards. The tests build payloads byte by byte
 * with make_donation and pass them to on_donation, mostly through the fixture's receive helper.
 * Wall time and steady time come from two globals that a test advances by hand, so age and spacing
 * limits can be hit exactly. The last_at variable stands for one peer's rate-limit state and has
 * to be carried from call to call.
 */
#include "aux_job_donation.h"
#include "keccak.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorix {
namespace {

const int64_t NOW = 1750000000;
int64_t g_wall = NOW;
// Microseconds. The start lies far above a last_at of 0, so a peer's first donation is never too
// close to a previous one.
int64_t g_steady_us = 1000000000;

// The seed is one byte repeated, so the same byte gives the same key pair in every run and
// payloads are reproducible.
struct KeyPair
{
	uint8_t pk[crypto_sign_PUBLICKEYBYTES];
	uint8_t sk[crypto_sign_SECRETKEYBYTES];

	explicit KeyPair(uint8_t seed_byte)
	{
		uint8_t seed[crypto_sign_SEEDBYTES];
		memset(seed, seed_byte, sizeof(seed));
		crypto_sign_seed_keypair(pk, sk, seed);
	}

	hash public_key() const
	{
		hash h;
		memcpy(h.h, pk, HASH_SIZE);
		return h;
	}
};

struct Entry
{
	hash chain_id;
	hash aux_hash;
	difficulty_type diff;
};

void put_i64(std::vector<uint8_t>& v, size_t offset, int64_t x)
{
	// Copies the bytes in host order, and works for any offset whether aligned or not.
	memcpy(v.data() + offset, &x, 8);
}

// A donation laid out field by field; extra_bytes are appended to the entries (a malformed size).
std::vector<uint8_t> make_donation(const KeyPair& master, const KeyPair& secondary, int64_t expiry, int64_t timestamp,
	const std::vector<Entry>& entries, size_t extra_bytes = 0)
{
	// The fixed part is 32 bytes of secondary key, 8 of expiry, 64 of master signature and 8 of
	// timestamp, 112 in all. Each entry adds 80 and the closing signature 64, so one entry makes
	// 256 bytes and two make 336.
	std::vector<uint8_t> v(112 + entries.size() * 80 + extra_bytes + 64);
	memcpy(v.data(), secondary.pk, 32);
	put_i64(v, 32, expiry);
	// The master key signs only the first 40 bytes, the secondary key and its expiry. The same
	// signed pair can thus head many donations.
	crypto_sign_detached(v.data() + 40, nullptr, v.data(), 40, master.sk);
	put_i64(v, 104, timestamp);
	for (size_t i = 0; i < entries.size(); ++i) {
		uint8_t* e = v.data() + 112 + i * 80;
		memcpy(e, entries[i].chain_id.h, 32);
		memcpy(e + 32, entries[i].aux_hash.h, 32);
		memcpy(e + 64, &entries[i].diff.lo, 8);
		memcpy(e + 72, &entries[i].diff.hi, 8);
	}
	// The secondary key signs from the timestamp at 104 up to the closing signature, hence size -
	// 168 (104 + 64). For one entry that is 88 bytes: timestamp plus 80. It has to run after the
	// fields are filled in, and it covers extra_bytes too, so a malformed size still comes with a
	// matching signature.
	crypto_sign_detached(v.data() + v.size() - 64, nullptr, v.data() + 104, v.size() - 168, secondary.sk);
	return v;
}

hash filled(uint8_t b)
{
	hash h;
	memset(h.h, b, HASH_SIZE);
	return h;
}

class AuxJobDonation : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// sodium_init returns 1 when the library is already initialized, as happens from the
		// second test on, so only a negative result is a failure.
		ASSERT_GE(sodium_init(), 0);
		g_wall = NOW;
		g_steady_us = 1000000000;
		// The lambda reads the global at each call, so a test moves the clock just by changing the
		// variable.
		set_wall_clock_override([]() -> int64_t { return g_wall; });
		set_steady_clock_override([]() -> int64_t { return g_steady_us; });
	}

	void TearDown() override
	{
		// The overrides are set through free functions, not on an object, so they would outlast
		// the fixture if not cleared here.
		set_wall_clock_override(nullptr);
		set_steady_clock_override(nullptr);
	}

	// last_at is both input and output, so a test passes the same variable again to act as the
	// same peer. The jobs are dropped unless asked for.
	AuxJobDonations::Verdict receive(AuxJobDonations& d, const std::vector<uint8_t>& payload, int64_t& last_at,
		std::vector<MergeMiningJob>* jobs_out = nullptr)
	{
		std::vector<MergeMiningJob> jobs;
		int64_t ts = 0;
		const auto v = d.on_donation(payload.data(), static_cast<uint32_t>(payload.size()), last_at, "10.0.0.1:37889", jobs, ts);
		if (jobs_out) *jobs_out = jobs;
		return v;
	}

	KeyPair m_master{ 0x4D };
	KeyPair m_secondary{ 0x53 };
	std::vector<Entry> m_one{ { filled(0xC1), filled(0xA1), difficulty_type(0x1122334455667788ULL, 0x99) } };
};

using V = AuxJobDonations::Verdict;

TEST_F(AuxJobDonation, BuiltInMasterKeyIsDerivedInTheOpen)
{
	const std::string text = "Quorix aux job donation master key";
	for (uint32_t counter = 0;; ++counter) {
		// Ends the loop with a failure if no counter yields a usable point.
		ASSERT_LT(counter, 1000u);
		std::string m = text;
		// Appends the counter as four little-endian bytes; 25 becomes 19 00 00 00.
		for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((counter >> (8 * i)) & 0xFF));
		const hash h = keccak_256(m.data(), m.size());
		// libsodium: canonical, on the curve, in the prime-order subgroup, not of small order.
		if (crypto_core_ed25519_is_valid_point(h.h)) {
			EXPECT_EQ(counter, 25u);
			EXPECT_EQ(h, aux_job_donation_master_key());
			break;
		}
		// A skipped hash must not be the built-in key, so the key has to come from the first
		// counter that passes.
		EXPECT_NE(h, aux_job_donation_master_key());
	}
}

TEST_F(AuxJobDonation, ValidDonationIsStoredAndItsJobsHandedOver)
{
	AuxJobDonations d(m_master.public_key());
	const std::vector<Entry> two = { m_one[0], { filled(0xC2), filled(0xA2), difficulty_type(7, 0) } };
	const auto payload = make_donation(m_master, m_secondary, NOW + 100, NOW - 5, two);
	ASSERT_EQ(payload.size(), 336u);

	int64_t last_at = 0;
	std::vector<MergeMiningJob> jobs;
	int64_t ts = 0;
	ASSERT_EQ(d.on_donation(payload.data(), 336, last_at, "p", jobs, ts), V::Accepted);
	EXPECT_EQ(ts, NOW - 5);
	// An examined donation moves the peer's rate-limit time to the current steady time.
	EXPECT_EQ(last_at, g_steady_us);
	ASSERT_EQ(jobs.size(), 2u);
	EXPECT_EQ(jobs[0].chain_id, filled(0xC1));
	EXPECT_EQ(jobs[0].aux_hash, filled(0xA1));
	EXPECT_EQ(jobs[0].aux_diff, difficulty_type(0x1122334455667788ULL, 0x99));
	EXPECT_TRUE(jobs[0].aux_blob.empty());
	EXPECT_EQ(jobs[0].last_update, 0u);
	EXPECT_EQ(jobs[1].chain_id, filled(0xC2));
	EXPECT_EQ(jobs[1].aux_diff, difficulty_type(7, 0));
	EXPECT_EQ(d.stored(), payload);
	EXPECT_EQ(d.stored_timestamp(), NOW - 5);

	// The stored donation from another peer: silently accepted, not even rate-limited.
	int64_t other_last = g_steady_us;
	EXPECT_EQ(receive(d, payload, other_last), V::Ignored);
	EXPECT_EQ(other_last, g_steady_us);
}

TEST_F(AuxJobDonation, SizeAndTimestampFaultsBanTheSender)
{
	struct Case { const char* name; std::vector<uint8_t> payload; V verdict; const char* line; };
	std::vector<uint8_t> short_one = make_donation(m_master, m_secondary, NOW + 100, NOW, m_one);
	short_one.resize(255);
	// The cases sit on either side of each limit. One entry needs 256 bytes, so 255 is too short,
	// and 257 leaves 257 - 176 = 81 bytes of entries. INT64_MAX - 3599 is one second past the
	// latest allowed timestamp. An expiry equal to the current time already counts as expired, and
	// an age of 3600 seconds is outdated where 3599 is not. A null line means no message is
	// checked.
	const Case cases[] = {
		{ "255 bytes", short_one, V::Ban, "sent an invalid AUX_JOB_DONATION message (255 < 256)" },
		{ "256 bytes", make_donation(m_master, m_secondary, NOW + 100, NOW, m_one), V::Accepted, nullptr },
		{ "257 bytes", make_donation(m_master, m_secondary, NOW + 100, NOW, m_one, 1), V::Ban,
			"sent an invalid AUX_JOB_DONATION message (81 is not a multiple of 80)" },
		{ "timestamp", make_donation(m_master, m_secondary, INT64_MAX, INT64_MAX - 3599, m_one), V::Ban,
			"sent an invalid AUX_JOB_DONATION message (timestamp = 9223372036854772208)" },
		{ "expiry is now", make_donation(m_master, m_secondary, NOW, NOW, m_one), V::Ignored,
			"sent an AUX_JOB_DONATION message with an expired secondary key (1750000000 >= 1750000000)" },
		{ "3600 s old", make_donation(m_master, m_secondary, NOW + 100, NOW - 3600, m_one), V::Ignored,
			"sent an outdated AUX_JOB_DONATION message (1750000000 >= 1749996400 + 3600)" },
		{ "3599 s old", make_donation(m_master, m_secondary, NOW + 100, NOW - 3599, m_one), V::Accepted, nullptr },
	};
	for (const Case& c : cases) {
		// A new store and a zero last_at for each case keep the rate limit and earlier donations
		// out of the verdict.
		AuxJobDonations d(m_master.public_key());
		int64_t last_at = 0;
		V v = V::Ignored;
		const auto lines = test::logged_lines(6, [&]() { v = receive(d, c.payload, last_at); });
		EXPECT_EQ(v, c.verdict) << c.name;
		if (c.line) {
			EXPECT_EQ(test::count_containing(lines, std::string("P2PServer peer 10.0.0.1:37889 ") + c.line), 1u) << c.name;
		}
		EXPECT_EQ(d.stored().empty(), v != V::Accepted) << c.name;
	}

	// An empty payload matches an empty store; once a donation is stored it is too short.
	AuxJobDonations d(m_master.public_key());
	int64_t last_at = 0;
	EXPECT_EQ(receive(d, {}, last_at), V::Ignored);
	EXPECT_EQ(last_at, 0);
	EXPECT_EQ(receive(d, make_donation(m_master, m_secondary, NOW + 100, NOW, m_one), last_at), V::Accepted);
	// A full second passes, so the verdict comes from the size and not from the rate limit.
	g_steady_us += 1000000;
	EXPECT_EQ(receive(d, {}, last_at), V::Ban);
}

TEST_F(AuxJobDonation, BadSignaturesAreIgnoredWithoutBan)
{
	auto bad_secondary = make_donation(m_master, m_secondary, NOW + 100, NOW, m_one);
	// Byte 120 lies in the first entry's chain id (112 to 143), which only the secondary signature
	// covers; the master signature still holds.
	bad_secondary[120] ^= 1;
	auto bad_master = make_donation(m_master, m_secondary, NOW + 100, NOW, m_one);
	// Byte 0 belongs to the secondary key, which the master signature covers. The expected log
	// line names the master key, although the closing signature no longer fits the altered key
	// either.
	bad_master[0] ^= 1;

	struct Case { const char* name; std::vector<uint8_t> payload; const char* line; };
	const Case cases[] = {
		{ "secondary", bad_secondary, "with an invalid secondary key signature" },
		{ "master", bad_master, "with an invalid master key signature" },
	};
	for (const Case& c : cases) {
		AuxJobDonations d(m_master.public_key());
		int64_t last_at = 0;
		// Starts as the verdict that must not come out, so the check cannot pass on the initial
		// value.
		V v = V::Ban;
		const auto lines = test::logged_lines(4, [&]() { v = receive(d, c.payload, last_at); });
		EXPECT_EQ(v, V::Ignored) << c.name;
		EXPECT_EQ(test::count_containing(lines, c.line), 1u) << c.name;
	}

	// Against the built-in key, a donation signed by any test key is ignored, never banned.
	AuxJobDonations builtin;
	int64_t last_at = 0;
	V v = V::Ban;
	const auto lines = test::logged_lines(4, [&]() {
		v = receive(builtin, make_donation(m_master, m_secondary, NOW + 100, NOW, m_one), last_at);
	});
	EXPECT_EQ(v, V::Ignored);
	EXPECT_EQ(test::count_containing(lines, "with an invalid master key signature"), 1u);
	EXPECT_TRUE(builtin.stored().empty());
}

TEST_F(AuxJobDonation, OnePeerGetsTwoDonationsASecondExamined)
{
	AuxJobDonations d(m_master.public_key());
	int64_t last_at = 0;
	ASSERT_EQ(receive(d, make_donation(m_master, m_secondary, NOW + 100, NOW, m_one), last_at), V::Accepted);

	const auto second = make_donation(m_master, m_secondary, NOW + 100, NOW + 1, m_one);
	// 0.4 s after the accepted donation, under the half second required.
	g_steady_us += 400000;
	V v = V::Accepted;
	const auto lines = test::logged_lines(5, [&]() { v = receive(d, second, last_at); });
	EXPECT_EQ(v, V::Ignored);
	EXPECT_EQ(test::count_containing(lines, "peer 10.0.0.1:37889 sent the next AUX_JOB_DONATION message too fast, ignoring"), 1u);

	// Measured from the last examined donation, not from the refused one.
	g_steady_us += 100000;
	// Now 400000 + 100000 = 500000 µs since the first donation, just enough. Had the refusal moved
	// last_at, the gap would be only 100000.
	EXPECT_EQ(receive(d, second, last_at), V::Accepted);

	// A failing donation counts as examined too.
	g_steady_us += 500000;
	auto broken = second;
	broken[120] ^= 1;
	EXPECT_EQ(receive(d, broken, last_at), V::Ignored);
	// One microsecond short of the half second after the broken donation, so this one is refused
	// even though it is valid and newer.
	g_steady_us += 499999;
	EXPECT_EQ(receive(d, make_donation(m_master, m_secondary, NOW + 100, NOW + 2, m_one), last_at), V::Ignored);
	EXPECT_EQ(d.stored_timestamp(), NOW + 1);
}

TEST_F(AuxJobDonation, ReplacedDonationIsOldAndKeysExpire)
{
	AuxJobDonations d(m_master.public_key());
	const auto first = make_donation(m_master, m_secondary, NOW + 100, NOW, m_one);
	const auto second = make_donation(m_master, m_secondary, NOW + 100, NOW + 1, m_one);
	int64_t last_at = 0;
	ASSERT_EQ(receive(d, first, last_at), V::Accepted);
	g_steady_us += 500000;
	ASSERT_EQ(receive(d, second, last_at), V::Accepted);

	// The first donation carries timestamp NOW, so ten seconds on the wall clock give the "10
	// seconds old" in the log line.
	g_wall += 10;
	g_steady_us += 500000;
	V v = V::Accepted;
	const auto lines = test::logged_lines(5, [&]() { v = receive(d, first, last_at); });
	EXPECT_EQ(v, V::Ignored);
	EXPECT_EQ(test::count_containing(lines, "peer 10.0.0.1:37889 sent an old AUX_JOB_DONATION message (10 seconds old)"), 1u);
	EXPECT_EQ(d.stored(), second);

	// Local donations are deduplicated unless the caller already did it.
	EXPECT_FALSE(d.store(first.data(), static_cast<uint32_t>(first.size()), NOW, false));
	EXPECT_EQ(d.stored(), second);

	EXPECT_EQ(d.seen_count(), 2u);
	// A key is kept up to and including 10800 seconds past its donation's timestamp. The first,
	// stamped NOW, goes at NOW + 10801 and the second, stamped NOW + 1, a second later, although
	// both arrived at the same wall time.
	d.expire_seen(NOW + 10800);
	EXPECT_EQ(d.seen_count(), 2u);
	d.expire_seen(NOW + 10801);
	EXPECT_EQ(d.seen_count(), 1u);
	d.expire_seen(NOW + 10802);
	EXPECT_EQ(d.seen_count(), 0u);
	// Once its key is forgotten, the same payload counts as new and replaces the stored one.
	EXPECT_TRUE(d.store(first.data(), static_cast<uint32_t>(first.size()), NOW, false));
	EXPECT_EQ(d.stored(), first);
}

// The latest timestamp a donation may carry is the largest i64 minus an hour; its key is kept (far future) and its
// expiry check must not overflow.
TEST_F(AuxJobDonation, LatestTimestampKeyExpiry)
{
	AuxJobDonations d(m_master.public_key());
	const int64_t latest = std::numeric_limits<int64_t>::max() - 3600;
	int64_t last_at = 0;
	ASSERT_EQ(receive(d, make_donation(m_master, m_secondary, NOW + 100, latest, m_one), last_at), V::Accepted);
	d.expire_seen(NOW);
	EXPECT_EQ(d.seen_count(), 1u);
	// The key is only 3600 seconds old even at the largest time, so it stays. Adding 10800 to its
	// timestamp would exceed the int64 range.
	d.expire_seen(std::numeric_limits<int64_t>::max());
	EXPECT_EQ(d.seen_count(), 1u);
}

} // namespace
} // namespace quorix

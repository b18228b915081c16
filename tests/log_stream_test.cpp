/*
 * Checks how values become text in a fixed, caller-owned buffer, and how a rate limiter thins out
 * repeated lines. The stream tests read both the text and two counters: m_pos, the characters
 * written, and m_spilled, the characters dropped for lack of room. A piece is written whole or not
 * at all, so the two counters together account for what was sent. The limiter tests pass the time
 * in as an argument, so intervals pass without sleeping, and the count of refused calls comes back
 * through an output parameter.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quorix;

namespace {

template<typename F>
std::string render(F&& f, int width = 1)
{
	// One byte is kept out of the usable size, so f can produce at most 1023 characters before
	// pieces are dropped.
	char buf[1024];
	log::Stream s(buf);
	s.m_numberWidth = width;
	f(s);
	return s.str();
}

} // namespace

TEST(LogStream, DropsWholePiecesThatDoNotFit)
{
	char buf[16];
	log::Stream s(buf);
	EXPECT_EQ(s.m_bufSize, 15);
	s << "ThreadPool " << 12u;
	EXPECT_EQ(s.m_pos, 13);
	EXPECT_EQ(s.m_spilled, 0);

	// Usable size is 127, so starting at 64 leaves 63 characters, one short of the 64 hex digits
	// of a hash. The hash is dropped whole, and the shorter "ab" still fits afterwards.
	char big[64 + 63 + 1];
	log::Stream t(big);
	t.m_pos = 64;
	hash h;
	t << h;
	EXPECT_EQ(t.m_pos, 64);
	EXPECT_EQ(t.m_spilled, 64);
	t << "ab";
	EXPECT_EQ(t.m_pos, 66);
}

TEST(LogStream, NumberWriters)
{
	EXPECT_EQ(render([](log::Stream& s) { s.write_u64(7); }, 4), "0007");
	EXPECT_EQ(render([](log::Stream& s) { s.write_u64(0); }, 1), "0");
	// The requested width of 200 is capped at 80 characters.
	EXPECT_EQ(render([](log::Stream& s) { s.write_u64(1); }, 200).size(), 80u);
	EXPECT_EQ(render([](log::Stream& s) { s.write_i64(-5); }, 3), "-005");
	// The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow.
	EXPECT_EQ(render([](log::Stream& s) { s.write_i64(INT64_MIN); }), "-9223372036854775808");
	EXPECT_EQ(render([](log::Stream& s) { s.write_hex(0xbeef); }, 8), "0000beef");
	EXPECT_EQ(render([](log::Stream& s) { s << difficulty_type(~0ULL, ~0ULL); }), "340282366920938463463374607431768211455");
	EXPECT_EQ(render([](log::Stream& s) { s << 1.5; }), "1.500");
}

TEST(LogStream, ValueWriters)
{
	struct Row { std::string got; const char* want; };
	// 90061 seconds is 86400 + 3600 + 60 + 1, one of each unit. The largest hashrate, about
	// 18.4467e18, shows that the third decimal is rounded, not cut.
	const Row rows[] = {
		{ render([](log::Stream& s) { s << log::Amount{ 1500000000000ULL }; }), "1.500000000000 KAV" },
		{ render([](log::Stream& s) { s << log::Amount{ 1 }; }), "0.000000000001 KAV" },
		{ render([](log::Stream& s) { s << log::Amount{ 0 }; }), "0.000000000000 KAV" },
		{ render([](log::Stream& s) { s << log::Duration{ 59 }; }), "0h 0m 59s" },
		{ render([](log::Stream& s) { s << log::Duration{ 86399 }; }), "23h 59m 59s" },
		{ render([](log::Stream& s) { s << log::Duration{ 86400 }; }), "1d 0h 0m 0s" },
		{ render([](log::Stream& s) { s << log::Duration{ 90061 }; }), "1d 1h 1m 1s" },
		{ render([](log::Stream& s) { s << log::Hashrate{ 999 }; }), "999 H/s" },
		{ render([](log::Stream& s) { s << log::Hashrate{ 1000 }; }), "1.000 kH/s" },
		{ render([](log::Stream& s) { s << log::Hashrate{ 1500 }; }), "1.500 kH/s" },
		{ render([](log::Stream& s) { s << log::Hashrate{ ~0ULL }; }), "18.447 EH/s" },
		{ render([](log::Stream& s) { s << log::Hashrate{ 5, false }; }), "" },
		{ render([](log::Stream& s) { s << std::optional<std::string>(); }), "N/A" },
		{ render([](log::Stream& s) { s << std::optional<uint64_t>(42); }), "42" },
		{ render([](log::Stream& s) { s.write_padded_string("abc", 10); }), "abc       " },
		{ render([](log::Stream& s) { s.write_padded_string("abc", 2); }), "abc" },
		{ render([](log::Stream& s) { s.write_padded_u64(12, 4); }), "12  " },
	};
	for (const Row& r : rows) {
		EXPECT_EQ(r.got, r.want);
	}
	// The amount writer restores the caller's number width.
	char buf[64];
	log::Stream s(buf);
	// A width other than 1 is needed here, or a reset to 1 would pass for a restore.
	s.m_numberWidth = 3;
	s << log::Amount{ 1 };
	EXPECT_EQ(s.m_numberWidth, 3);
}

TEST(LogStream, RawIpAndHash)
{
	raw_ip v4;
	// IPv4-mapped form: two 0xFF bytes, then the four address bytes. Bytes 13 and 14 are not set,
	// so the expected text relies on raw_ip starting zeroed.
	v4.data[10] = 0xFF; v4.data[11] = 0xFF; v4.data[12] = 127; v4.data[15] = 1;
	raw_ip v6;
	v6.data[15] = 1;
	EXPECT_EQ(render([&](log::Stream& s) { s << v4; }), "127.0.0.1");
	EXPECT_EQ(render([&](log::Stream& s) { s << v6; }), "::1");

	hash h;
	h.h[0] = 0xAB;
	h.h[31] = 0x01;
	EXPECT_EQ(render([&](log::Stream& s) { s << h; }), "ab" + std::string(60, '0') + "01");
}

TEST(LogStream, EmptyBufferAndHugePiecesOnlySpill)
{
	// A stream over no bytes has no room at all: nothing may reach the memory behind its pointer.
	char guard[4] = { 'x', 'y', 'z', '\0' };
	log::Stream empty(guard, 0);
	EXPECT_EQ(empty.m_bufSize, 0);
	empty << "abc" << 7u;
	empty.write_hex_buf(reinterpret_cast<const uint8_t*>("q"), 1);
	EXPECT_EQ(empty.m_pos, 0);
	// Three letters, one digit, and two hex digits for the single byte.
	EXPECT_EQ(empty.m_spilled, 3 + 1 + 2);
	EXPECT_STREQ(guard, "xyz");

	// The spilled count saturates; a blob whose hex text is larger than any int is dropped unread.
	struct Case { int32_t spilled_before; size_t size; };
	// Hex text takes two characters a byte. 100 bytes add 200 to a count only 10 below the limit;
	// 2^31 bytes need 2^32 characters, which is 0 in 32 bits; with the last two sizes the doubling
	// wraps in size_t itself.
	const Case cases[] = {
		{ INT32_MAX - 10, 100 },
		{ 0, size_t(1) << 31 },
		{ 0, SIZE_MAX / 2 + 1 },
		{ 5, SIZE_MAX },
	};
	// Only this one byte exists behind the claimed sizes, so the room check must come before any
	// read.
	const uint8_t byte = 0xAB;
	for (const Case& c : cases) {
		char buf[16];
		log::Stream s(buf);
		s.m_spilled = c.spilled_before;
		s.write_hex_buf(&byte, c.size);
		EXPECT_EQ(s.m_pos, 0) << c.size;
		EXPECT_EQ(s.m_spilled, INT32_MAX) << c.size;
		// Room is still there for what fits.
		s.write_hex_buf(&byte, 1);
		EXPECT_EQ(s.str(), "ab");
	}
}

TEST(LogRateLimiter, OneLineAnIntervalWithTheCountHeldBack)
{
	log::RateLimiter limiter(1000000);
	uint64_t held = 99;

	struct Step { int64_t now_us; bool allowed; uint64_t held_back; };
	// The interval is 1000000 us. The slot taken at 5000000 reopens at exactly 6000000, which
	// reports the two refusals between; the count then restarts, so 9000000 reports just one.
	const Step steps[] = {
		{ 5000000, true, 0 },
		{ 5000001, false, 0 },
		{ 5999999, false, 0 },
		{ 6000000, true, 2 },
		{ 6500000, false, 0 },
		{ 9000000, true, 1 },
		{ 9000001, false, 0 },
	};
	for (const Step& s : steps) {
		// Reset to a value no step expects, so a result left from an earlier step cannot pass.
		held = 99;
		EXPECT_EQ(limiter.allow(s.now_us, held), s.allowed) << s.now_us;
		if (s.allowed) {
			EXPECT_EQ(held, s.held_back) << s.now_us;
		}
	}

	EXPECT_EQ(render([](log::Stream& s) { s << "accept failed" << log::HeldBack{ 0 }; }), "accept failed");
	EXPECT_EQ(render([](log::Stream& s) { s << "accept failed" << log::HeldBack{ 128335 }; }), "accept failed (128335 more like it held back)");
}

TEST(LogRateLimiter, ThreadsRacingForOneSlotLetOneThrough)
{
	log::RateLimiter limiter(1000000);
	constexpr int THREADS = 4;
	constexpr int CALLS = 5000;
	std::atomic<int> allowed{ 0 };

	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; ++t) {
		threads.emplace_back([&] {
			for (int i = 0; i < CALLS; ++i) {
				uint64_t held = 0;
				// Times run from 1000000 to 1004999, far less than one interval, so whichever
				// thread wins first shuts out the rest.
				if (limiter.allow(1000000 + i, held)) {
					allowed.fetch_add(1);
				}
			}
		});
	}
	for (std::thread& t : threads) {
		t.join();
	}
	EXPECT_EQ(allowed.load(), 1);

	// Every call held back is counted once, and reported by the next line let through.
	uint64_t held = 0;
	// Even a winner at 1004999 is more than an interval old by now, so this call passes and
	// reports 4 * 5000 - 1 = 19999 refusals.
	EXPECT_TRUE(limiter.allow(3000000, held));
	EXPECT_EQ(held, static_cast<uint64_t>(THREADS * CALLS - 1));
}

// The record of addresses with work: how a farm's count is kept and falls, and the file that carries it across a
// restart (what a damaged one gives, and that no file gives an address more standing than it could have earned).
#include "stratum_standing.h"

#include "support/file_kinds.h"
#include "support/raw_ip_text.h"
#include "support/temp_dir.h"
#include "support/tcp_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace quorix {
namespace test {
namespace {

constexpr uint64_t BAN = 600;

TEST(StratumStanding, AFarmCountsTheMostRigsWithWorkAtOnceAndAReconnectingRigNoMore)
{
	StratumStanding s(BAN);
	const raw_ip farm = ipv4("10.0.0.7");
	const raw_ip rig = ipv4("10.0.0.8");
	EXPECT_FALSE(s.worked(farm, 100));
	EXPECT_EQ(s.count(farm, 100), 0u);

	s.on_work(farm, 1, 100);
	s.on_work(farm, 2, 110);
	s.on_work(farm, 3, 120);
	// A rig that reconnects over and over holds work on one connection at a time.
	for (uint64_t t = 100; t < 200; t += 10) s.on_work(rig, 1, t);
	EXPECT_EQ(s.count(farm, 130), 3u);
	EXPECT_EQ(s.count(rig, 200), 1u);

	// Fewer rigs go on working: the count of three lasts a ban time from when three last worked at once.
	s.on_work(farm, 1, 500);
	EXPECT_EQ(s.count(farm, 500), 3u);
	EXPECT_EQ(s.until(farm, 500), 500 + BAN);
	EXPECT_EQ(s.count(farm, 120 + BAN), 1u);
	s.on_work(farm, 1, 130 + BAN);
	EXPECT_EQ(s.count(farm, 130 + BAN), 1u);
	// No work for a ban time: no standing.
	EXPECT_TRUE(s.worked(farm, 129 + 2 * BAN));
	EXPECT_FALSE(s.worked(farm, 130 + 2 * BAN));
	EXPECT_EQ(s.count(farm, 130 + 2 * BAN), 0u);
}

TEST(StratumStanding, TheRecordIsBoundedAndExpiredAddressesGoFirst)
{
	StratumStanding s(BAN);
	raw_ip key = ipv4("10.0.0.0");
	auto nth = [&key](uint32_t i) { raw_ip k = key; memcpy(k.data + 12, &i, 4); return k; };
	for (uint32_t i = 0; i < StratumStanding::MAX_ADDRESSES; ++i) s.on_work(nth(i), 1, (i == 5) ? 1 : 1000);
	EXPECT_EQ(s.size(), StratumStanding::MAX_ADDRESSES);
	s.on_work(nth(StratumStanding::MAX_ADDRESSES), 1, 1000 + BAN - 1);
	EXPECT_EQ(s.size(), StratumStanding::MAX_ADDRESSES);
	EXPECT_FALSE(s.worked(nth(5), 1000)) << "the expired address stayed";
	EXPECT_TRUE(s.worked(nth(6), 1000));
	EXPECT_TRUE(s.worked(nth(StratumStanding::MAX_ADDRESSES), 1000));
}

// Steady clock of the two runs and the wall clock at each.
constexpr uint64_t STEADY_1 = 5000;
constexpr int64_t WALL_1 = 1700000000;
constexpr uint64_t STEADY_2 = 20;

TEST(StratumStanding, StandingSurvivesARestartForWhatIsLeftOfItsTime)
{
	StratumStanding before(BAN);
	before.on_work(ipv4("10.0.0.7"), 3, STEADY_1 - 100);
	before.on_work(ipv4("10.0.0.8"), 1, STEADY_1 - BAN - 1);
	raw_ip v6;
	inet_pton(AF_INET6, "2001:db8::", v6.data);
	before.on_work(v6, 2, STEADY_1 - 10);
	const std::string text = before.serialize(STEADY_1, WALL_1);
	EXPECT_EQ(text.find(to_hex(ipv4("10.0.0.8").data, 16)), std::string::npos) << "an expired address was written";

	// The node starts again 60 s later, its steady clock from anywhere.
	StratumStanding after(BAN);
	std::string error;
	ASSERT_TRUE(after.parse(text.data(), text.size(), STEADY_2, WALL_1 + 60, error)) << error;
	EXPECT_EQ(after.size(), 2u);
	EXPECT_EQ(after.count(ipv4("10.0.0.7"), STEADY_2), 3u);
	EXPECT_EQ(after.until(ipv4("10.0.0.7"), STEADY_2), STEADY_2 + BAN - 100 - 60);
	EXPECT_EQ(after.count(v6, STEADY_2), 2u);
	EXPECT_FALSE(after.worked(ipv4("10.0.0.8"), STEADY_2));

	// A node started with a shorter ban time keeps no standing past it; one started long after keeps none.
	StratumStanding shorter(60);
	ASSERT_TRUE(shorter.parse(text.data(), text.size(), STEADY_2, WALL_1, error)) << error;
	EXPECT_EQ(shorter.until(ipv4("10.0.0.7"), STEADY_2), STEADY_2 + 60);
	ASSERT_TRUE(after.parse(text.data(), text.size(), STEADY_2, WALL_1 + BAN, error)) << error;
	EXPECT_EQ(after.size(), 0u);
}

TEST(StratumStanding, ADamagedFileGivesNoStanding)
{
	const std::string key = to_hex(ipv4("10.0.0.7").data, 16);
	const std::string v6_64 = "20010db8000000010000000000000000";
	const std::string head = std::string(StratumStanding::FILE_HEADER) + "\n";
	const std::string good = key + " 3 " + std::to_string(WALL_1 + 100) + " " + std::to_string(WALL_1 + 200) + "\n";
	struct Row { const char* name; std::string text; bool ok; };
	const Row rows[] = {
		{ "a good record", head + good + v6_64 + " 1 1 " + std::to_string(WALL_1 + 5) + "\n", true },
		{ "the header alone", head, true },
		{ "empty", "", false },
		{ "another header", "quorix stratum standing 2\n" + good, false },
		{ "no line feed at the end", head + good.substr(0, good.size() - 1), false },
		{ "an IPv6 key with host bits", head + "20010db8000000010000000000000001 1 1 2\n", false },
		{ "a short key", head + key.substr(2) + " 1 1 2\n", false },
		{ "not hex", head + std::string(32, 'g') + " 1 1 2\n", false },
		{ "count 0", head + key + " 0 1 2\n", false },
		{ "count past the places", head + key + " 65537 1 2\n", false },
		{ "count until after the standing ends", head + key + " 1 3 2\n", false },
		{ "a negative number", head + key + " 1 -1 2\n", false },
		{ "a number of 20 digits", head + key + " 1 1 10000000000000000000\n", false },
		// 2^64 more than a good time: in 64-bit arithmetic it would wrap to that time.
		{ "a number that wraps to a good time", head + key + " 3 " + std::to_string(WALL_1 + 100) + " 18446744075409551816\n", false },
		{ "a number of 19 digits", head + key + " 1 1 1000000000000000000\n", false },
		{ "two numbers", head + key + " 1 1\n", false },
		{ "something after", head + key + " 1 1 2 x\n", false },
		{ "two spaces", head + key + "  1 1 2\n", false },
		{ "a repeated address", head + good + good, false },
		{ "a line too long", head + std::string(StratumStanding::MAX_LINE + 1, '0') + "\n", false },
		{ "a NUL byte", head + key + std::string(" 1\0 1 2\n", 8), false },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.name);
		StratumStanding s(BAN);
		s.on_work(ipv4("10.9.9.9"), 1, STEADY_2);
		std::string error;
		EXPECT_EQ(s.parse(r.text.data(), r.text.size(), STEADY_2, WALL_1, error), r.ok) << error;
		EXPECT_FALSE(s.worked(ipv4("10.9.9.9"), STEADY_2)) << "the record before the parse stayed";
		if (!r.ok) {
			EXPECT_EQ(s.size(), 0u);
			EXPECT_FALSE(error.empty());
		}
	}

	// Too many addresses, or too many bytes.
	std::string many = head;
	for (uint32_t i = 0; i <= StratumStanding::MAX_ADDRESSES; ++i) {
		raw_ip k = ipv4("10.0.0.0");
		memcpy(k.data + 12, &i, 4);
		many += to_hex(k.data, 16) + " 1 1 " + std::to_string(WALL_1 + 100) + "\n";
	}
	StratumStanding s(BAN);
	std::string error;
	EXPECT_FALSE(s.parse(many.data(), many.size(), STEADY_2, WALL_1, error));
	EXPECT_EQ(s.size(), 0u);
	// A good record made longer than the bound by good lines: refused for its size before any line is read.
	std::string huge = head;
	while (huge.size() <= StratumStanding::MAX_FILE_SIZE) {
		huge += many.substr(head.size(), StratumStanding::MAX_FILE_SIZE + 1 - huge.size());
	}
	error.clear();
	EXPECT_FALSE(s.parse(huge.data(), huge.size(), STEADY_2, WALL_1, error));
	EXPECT_EQ(error, "larger than " + std::to_string(StratumStanding::MAX_FILE_SIZE) + " bytes");
}

// load(): one log line for a missing or a damaged file, and the record starts empty.
TEST(StratumStanding, LoadLogsOneLineForAMissingOrDamagedFile)
{
	TempDir dir("standing");
	const std::string path = dir.path() + "/" + StratumStanding::FILE_NAME;
	StratumStanding s(BAN);
	{
		LogCapture log;
		s.load(path, STEADY_2, WALL_1);
		EXPECT_EQ(s.size(), 0u);
		EXPECT_TRUE(log.wait_for("starting with no addresses with work", 1000));
	}
	std::ofstream(path) << StratumStanding::FILE_HEADER << "\nrubbish\n";
	LogCapture log;
	s.load(path, STEADY_2, WALL_1);
	EXPECT_EQ(s.size(), 0u);
	EXPECT_TRUE(log.wait_for("is damaged (line 2: no address key)", 1000));
}

// What load() reads at most: a file of the bound's size is read (and judged by the parser), one byte more is not
// read at all; a FIFO, a directory or a device in its place is refused by load's own read, and a FIFO never holds
// the start. Each gives one line, and the record starts empty.
TEST(StratumStanding, LoadReadsOnlyARegularFileWithinTheBound)
{
	TempDir dir("standing");
	const std::string path = dir.path() + "/" + StratumStanding::FILE_NAME;
	const std::string head = std::string(StratumStanding::FILE_HEADER) + "\n";
	struct Size { size_t bytes; std::string line; };
	const Size sizes[] = {
		{ StratumStanding::MAX_FILE_SIZE, path + " is damaged (line 2 is too long): starting with no addresses with work" },
		{ StratumStanding::MAX_FILE_SIZE + 1, "couldn't read " + path + " (larger than " + std::to_string(StratumStanding::MAX_FILE_SIZE) +
			" bytes): starting with no addresses with work" },
	};
	for (const Size& size : sizes) {
		SCOPED_TRACE(size.bytes);
		std::ofstream(path, std::ios::binary) << head << std::string(size.bytes - head.size() - 1, '0') << '\n';
		StratumStanding s(BAN);
		s.on_work(ipv4("10.9.9.9"), 1, STEADY_2);
		LogCapture log;
		s.load(path, STEADY_2, WALL_1);
		EXPECT_EQ(s.size(), 0u);
		EXPECT_TRUE(log.wait_for(size.line)) << log.text();
		std::remove(path.c_str());
	}

	for (const NotARegularFile& f : NOT_REGULAR_FILES) {
		SCOPED_TRACE(f.kind);
		const std::string place = dir.path() + "/" + f.kind;
		ASSERT_TRUE(f.make(place));
		StratumStanding s(BAN);
		s.on_work(ipv4("10.9.9.9"), 1, STEADY_2);
		LogCapture log;
		EXPECT_TRUE(ends_in_time(place, [&]() { s.load(place, STEADY_2, WALL_1); })) << "load waited on the file";
		EXPECT_EQ(s.size(), 0u);
		EXPECT_TRUE(log.wait_for("couldn't read " + place + " (not a regular file (" + f.kind + ")): starting with no addresses with work"))
			<< log.text();
	}
}

} // namespace
} // namespace test
} // namespace quorix

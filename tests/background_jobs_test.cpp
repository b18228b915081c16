/*
 * Checks that BackgroundJobTracker counts running jobs by name and logs the right lines about
 * them. Each test has its own tracker, so counts never carry over. The logging tests do share the
 * global log level: they set it first, run the tracker inside logged_lines and then search the
 * captured lines.
 */
#include "util.h"
#include "log.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

using namespace quorix;

using Jobs = std::vector<std::pair<std::string, int32_t>>;

TEST(BackgroundJobTracker, CountsByNameInByteOrder)
{
	BackgroundJobTracker t;
	EXPECT_TRUE(t.running_jobs().empty());

	t.start("P2PServer::flush_cache");
	t.start("CurlContext");
	t.start("P2PServer::flush_cache");
	EXPECT_EQ(t.running_jobs(), (Jobs{ { "CurlContext", 1 }, { "P2PServer::flush_cache", 2 } }));

	t.stop("P2PServer::flush_cache");
	t.stop("CurlContext");
	EXPECT_EQ(t.running_jobs(), (Jobs{ { "P2PServer::flush_cache", 1 } }));
	t.stop("P2PServer::flush_cache");
	EXPECT_TRUE(t.running_jobs().empty());

	// Stopping what never started changes nothing.
	t.stop("RandomX_Hasher::set_seed_async");
	EXPECT_TRUE(t.running_jobs().empty());
}

TEST(BackgroundJobTracker, NameNeedNotOutliveTheJob)
{
	BackgroundJobTracker t;
	{
		std::string name = "StratumServer::on_share_found";
		t.start(name);
		// Overwrites the caller's string while the job still runs. A tracker that kept only a
		// pointer or view would now list a row of x's.
		name.assign(name.size(), 'x');
	}
	EXPECT_EQ(t.running_jobs(), (Jobs{ { "StratumServer::on_share_found", 1 } }));
}

TEST(BackgroundJobTracker, ConcurrentStartStopBalances)
{
	BackgroundJobTracker t;
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; ++i) {
		threads.emplace_back([&t]() {
			// Every stop follows a start by the same thread, so whatever the interleaving, the
			// 8000 pairs must cancel out to an empty list.
			for (int k = 0; k < 2000; ++k) { t.start("CurlContext"); t.stop("CurlContext"); }
		});
	}
	for (std::thread& th : threads) th.join();
	EXPECT_TRUE(t.running_jobs().empty());
}

using test::count_containing;
using test::logged_lines;

TEST(BackgroundJobTracker, WarnsOnceWhenTwentyRunAtLevelThree)
{
	const std::string warning = "WARNING ";
	const std::string text = "Util Performance warning: there are 20 instances of CurlContext running in the background. "
		"This shouldn't be normally happening - check logs for other warnings and errors.";

	log::GLOBAL_LOG_LEVEL = 3;
	const auto lines = logged_lines(log::GLOBAL_LOG_LEVEL.load(), []() {
		BackgroundJobTracker t;
		// The 20th start warns and the 21st does not. The two stops below lead from 21 to 19, and
		// the next start reaches 20 again for the second warning.
		for (int i = 0; i < 21; ++i) t.start("CurlContext");
		// Dropping back below 20 and climbing again warns again.
		t.stop("CurlContext");
		t.stop("CurlContext");
		t.start("CurlContext");
	});
	EXPECT_EQ(count_containing(lines, text), 2u);
	EXPECT_EQ(count_containing(lines, "instances of"), 2u);
}

TEST(BackgroundJobTracker, NoWarningBelowLevelThree)
{
	log::GLOBAL_LOG_LEVEL = 2;
	const auto lines = logged_lines(log::GLOBAL_LOG_LEVEL.load(), []() {
		BackgroundJobTracker t;
		for (int i = 0; i < 20; ++i) t.start("CurlContext");
	});
	// The level is global, so it is put back to 3 for whatever runs next.
	log::GLOBAL_LOG_LEVEL = 3;
	EXPECT_EQ(count_containing(lines, "Performance warning"), 0u);
}

TEST(BackgroundJobTracker, StatusAndStrayStopAreLogged)
{
	log::GLOBAL_LOG_LEVEL = 3;
	const auto lines = logged_lines(log::GLOBAL_LOG_LEVEL.load(), []() {
		BackgroundJobTracker t;
		t.print_status();
		t.start("P2PServer::flush_cache");
		t.start("P2PServer::flush_cache");
		t.start("CurlContext");
		t.print_status();
		t.stop("P2PServer::save_peer_list_async");
	});
	EXPECT_EQ(count_containing(lines, "NOTICE  "), 4u);
	EXPECT_EQ(count_containing(lines, " Util no background jobs running"), 1u);
	// The list is one log line with embedded newlines, names in byte order.
	bool found = false;
	// Written as i + 2 < size so that both following lines exist when read, and so that fewer than
	// two captured lines cannot wrap the unsigned bound.
	for (size_t i = 0; i + 2 < lines.size(); ++i) {
		if (lines[i].find(" Util background jobs running:") != std::string::npos) {
			found = true;
			// Compared whole, since the continuation lines of one log entry carry no level or time
			// in front.
			EXPECT_EQ(lines[i + 1], "CurlContext (1)");
			EXPECT_EQ(lines[i + 2], "P2PServer::flush_cache (2)");
		}
	}
	EXPECT_TRUE(found);
	EXPECT_EQ(count_containing(lines, "WARNING "), 1u);
	EXPECT_EQ(count_containing(lines, " Util background job P2PServer::save_peer_list_async is not running, but stop() was called"), 1u);
}

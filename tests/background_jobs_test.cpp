#include "util.h"

#include <gtest/gtest.h>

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
			for (int k = 0; k < 2000; ++k) { t.start("CurlContext"); t.stop("CurlContext"); }
		});
	}
	for (std::thread& th : threads) th.join();
	EXPECT_TRUE(t.running_jobs().empty());
}

#include "support/monerod_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

using namespace quorix;

TEST(MonerodProcess, StartsAnswersAndCleansUp)
{
	test::MonerodOptions options;
	options.rpc_login = "user:pass";
	test::MonerodProcess d(options);
	ASSERT_TRUE(d.start()) << d.last_error();
	const pid_t pid = d.pid();
	const std::string dir = d.data_dir();
	EXPECT_GT(d.rpc_port(), 0);
	EXPECT_GT(d.zmq_pub_port(), 0);

	std::string body;
	EXPECT_EQ(d.get("/get_height", body), 200);
	EXPECT_NE(body.find("\"height\": 1"), std::string::npos) << body;

	ASSERT_TRUE(d.generate_blocks(3));
	EXPECT_EQ(d.get("/get_height", body), 200);
	EXPECT_NE(body.find("\"height\": 4"), std::string::npos) << body;

	d.stop();
	EXPECT_FALSE(d.running());
	EXPECT_NE(kill(pid, 0), 0);
	struct stat st;
	EXPECT_NE(stat(dir.c_str(), &st), 0);
}

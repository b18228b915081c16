// A test fixture around a fresh regtest daemon with a few blocks mined, for suites that feed the daemon's replies
// or accept its blocks: libcurl and the key derivation cache are set up around it.
#pragma once

#include "key_cache.h"
#include "support/monerod_process.h"

#include <gtest/gtest.h>
#include <curl/curl.h>

namespace quorix {
namespace test {

class MonerodFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		curl_global_init(CURL_GLOBAL_ALL);
		create_key_derivation_cache();
		ASSERT_TRUE(m_daemon.start()) << m_daemon.last_error();
		ASSERT_TRUE(m_daemon.generate_blocks(3)) << m_daemon.output_tail();
	}

	void TearDown() override
	{
		m_daemon.stop();
		destroy_key_derivation_cache();
		curl_global_cleanup();
	}

	MonerodProcess m_daemon;
};

} // namespace test
} // namespace quorix

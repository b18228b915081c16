// A fixture for suites that run a whole node in the test's own process against real regtest daemons: libcurl, the
// key-derivation cache, the default loop's callback queue and a logger writing to the test's own file (level 3), with
// helpers to read that log, to wait on the node and to run a scenario beside the node's main loop.
#pragma once

#include "key_cache.h"
#include "log.h"
#include "quorix.h"
#include "support/node_loop.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quorix {
namespace test {

class NodeOnRegtest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		curl_global_init(CURL_GLOBAL_ALL);
		create_key_derivation_cache();
		prepare_default_loop();
		m_savedLevel = log::GLOBAL_LOG_LEVEL.load();
		log::start(false, true, m_logDir.file("quorix.log"));
		log::GLOBAL_LOG_LEVEL.store(3);
	}

	void TearDown() override
	{
		log::stop();
		log::GLOBAL_LOG_LEVEL.store(m_savedLevel);
		destroy_key_derivation_cache();
		curl_global_cleanup();
	}

	// Everything logged before the call: the logger writes on its own thread.
	std::string log_text() const
	{
		log::flush();
		return read_file(m_logDir.file("quorix.log"));
	}

	size_t log_count(const std::string& s) const
	{
		const std::string text = log_text();
		size_t n = 0;
		for (size_t i = text.find(s); i != std::string::npos; i = text.find(s, i + 1)) ++n;
		return n;
	}

	// Starts the node, runs the scenario on its own thread while the main loop runs here, then stops the node and
	// tears it down as the program does. The scenario's waits end early once the node has stopped (the deadline).
	void run(quorix& node, const std::function<void()>& scenario, int deadline_s)
	{
		std::atomic<bool> done{ false };
		node.get_info();
		std::thread t([&] {
			scenario();
			done = true;
		});
		run_node_until(node, [&] { return done.load(); }, deadline_s);
		t.join();
		node.delete_servers();
	}

	// Polls cond every 20 ms until it holds; false at the deadline or once the node has stopped.
	static bool wait_until(const quorix& node, const std::function<bool()>& cond, int seconds)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
		while (!node.stopped() && (std::chrono::steady_clock::now() < deadline)) {
			if (cond()) return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return cond();
	}

	TempDir m_logDir{ "node_log" };
	int m_savedLevel = 3;
};

} // namespace test
} // namespace quorix

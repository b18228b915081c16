// One node of the test harness (tests/support/multi_node.h) in a process of its own, for tests that kill a node
// and start it again on the same data directory: block cache on, its daemon on 127.0.0.1.
//
//     quorix-harness-node --rpc-port N --zmq-port N --data-dir DIR [--listen IP] [--addpeers LIST]
//                         [--make-shares] [--solo-shares N] [--seconds 120] [--loglevel 3]
//
// Every 200 ms it replaces DIR/status (atomically) with one line:
//     <tip id> <tip height> <shares made> <blocks read from the cache> <peers loaded at start> <connections>
// With --make-shares it makes one share a second while it has a connection; with --solo-shares it makes its first
// N shares one a second without one. Its peer file is saved whenever the
// peer list changed size (the node itself saves it every five minutes), so that a kill at any moment finds on disk
// what the node knew. It stops on SIGTERM or SIGINT, or by itself after --seconds.

#include "key_cache.h"
#include "log.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/multi_node.h"
#include "support/tsan_libzmq.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Lock-free, so safe in the handler; atomic, since any of the process's threads may take the signal.
std::atomic<int> g_stop{ 0 };

void on_signal(int) { g_stop = 1; }

int usage(const char* name)
{
	fprintf(stderr,
		"usage: %s --rpc-port N --zmq-port N --data-dir DIR [--listen IP] [--addpeers LIST] [--make-shares] [--solo-shares N] [--seconds N] [--loglevel N]\n",
		name);
	return 2;
}

} // namespace

int main(int argc, char** argv)
{
	using namespace quorix;

	test::DaemonEndpoint daemon;
	test::HarnessNodeOptions options;
	options.block_cache = true;
	options.wallet = 7;
	bool make_shares = false;
	uint32_t solo_shares = 0;
	long seconds = 120;
	int log_level = 3;

	for (int i = 1; i < argc; ++i) {
		const bool has_value = (i + 1 < argc);
		if (!strcmp(argv[i], "--rpc-port") && has_value) daemon.rpc_port = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--zmq-port") && has_value) daemon.zmq_pub_port = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--data-dir") && has_value) options.data_dir = argv[++i];
		else if (!strcmp(argv[i], "--listen") && has_value) options.listen_address = argv[++i];
		else if (!strcmp(argv[i], "--addpeers") && has_value) options.addpeers = argv[++i];
		else if (!strcmp(argv[i], "--make-shares")) make_shares = true;
		else if (!strcmp(argv[i], "--solo-shares") && has_value) solo_shares = static_cast<uint32_t>(atoi(argv[++i]));
		else if (!strcmp(argv[i], "--seconds") && has_value) seconds = atol(argv[++i]);
		else if (!strcmp(argv[i], "--loglevel") && has_value) log_level = atoi(argv[++i]);
		else return usage(argv[0]);
	}
	if ((daemon.rpc_port <= 0) || (daemon.zmq_pub_port <= 0) || options.data_dir.empty()) {
		return usage(argv[0]);
	}

	signal(SIGINT, on_signal);
	signal(SIGTERM, on_signal);

	log::GLOBAL_LOG_LEVEL = log_level;
	log::start(true, false, std::string());
	curl_global_init(CURL_GLOBAL_ALL);
	create_key_derivation_cache();

	int result = 0;
	{
		test::HarnessNode node(7, { daemon }, options);
		std::string error;
		if (!node.start(error)) {
			fprintf(stderr, "harness node: %s\n", error.c_str());
			result = 1;
		}
		else {
			const size_t cached = node.p2p().cached_block_count();
			const size_t loaded = node.p2p().peer_list_size();
			size_t saved = loaded;

			uint32_t shares = 0;
			const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
			auto next_share = std::chrono::steady_clock::now() + std::chrono::seconds(1);
			const std::string status = options.data_dir + "/status";
			while (!g_stop && (std::chrono::steady_clock::now() < end)) {
				const uint32_t connections = node.p2p().num_connections();
				if (((make_shares && connections) || (shares < solo_shares)) && (std::chrono::steady_clock::now() >= next_share)) {
					shares += node.make_share() ? 1 : 0;
					next_share += std::chrono::seconds(1);
				}
				const size_t known = node.p2p().peer_list_size();
				if (known != saved) {
					node.p2p().save_peer_list();
					saved = known;
				}
				hash tip_id;
				uint64_t tip_height = 0;
				{
					ReadLock lock(*node.side_chain().index_lock());
					if (const PoolBlock* tip = node.side_chain().chain_tip()) {
						tip_id = tip->m_sidechainId;
						tip_height = tip->m_sidechainHeight;
					}
				}
				{
					std::ofstream f(status + ".tmp", std::ios::trunc);
					f << to_hex(tip_id) << ' ' << tip_height << ' ' << shares << ' ' << cached << ' ' << loaded << ' ' << connections << '\n';
				}
				rename((status + ".tmp").c_str(), status.c_str());
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			}
		}
	}

	destroy_key_derivation_cache();
	curl_global_cleanup();
	log::stop();
	return result;
}

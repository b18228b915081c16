// A manual run of the catch-up flood, in a network namespace of its own: a node holding a side chain of a few hundred
// shares (a harness node of this process on a regtest monerod, whose shares cost no work, with a Stratum server beside
// its P2P server as the node has), and four fake peers from four addresses that finish the handshake and then ask,
// as fast as the node answers, for what they were given already:
//
//     quorix-catch-up-flood-run [--shares 450] [--seconds 60] [--phase ancestors|blocks|both] [--loglevel 3]
//
// Three phases of --seconds each, one after the other on the same node (or the one --phase names): "ancestors"
// (BLOCK_ANCESTORS_REQUEST for 512 ids of the tip, 8 at a time), "blocks" (BLOCK_REQUEST for the chain's shares, 50
// at a time) and "both" (the two in turn). A peer sends its next
// batch once the last one is answered (so it never passes the node's per-read limits) and dials again at once when
// the node closes it; each phase's peers come from four fresh addresses. A logged-in Stratum miner sends keepalived
// every 250 ms throughout. Each phase prints the bytes the node sent the fake peers (all of them, and the
// most to one), their connections, and the slowest keepalived answer; the node's own lines go to the output too.
#include "block_template.h"
#include "log.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "support/multi_node.h"
#include "support/net_namespace.h"
#include "support/p2p_test_peer.h"
#include "support/ports.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/tsan_libzmq.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace std::chrono_literals;

namespace {

constexpr char INSIDE[] = "QUORIX_CATCH_UP_FLOOD_RUN_INSIDE";
constexpr int PEERS = 4;
constexpr uint32_t ANCESTORS_BATCH = 8;
constexpr uint32_t BLOCKS_BATCH = 50;

enum class Phase { Ancestors, Blocks, Both };
const char* phase_name(Phase p)
{
	switch (p) {
	case Phase::Ancestors: return "ancestors";
	case Phase::Blocks: return "blocks";
	default: return "both";
	}
}

const char* text_arg(int argc, char** argv, const char* name)
{
	for (int i = 1; i + 1 < argc; ++i) {
		if (strcmp(argv[i], name) == 0) return argv[i + 1];
	}
	return nullptr;
}

long arg(int argc, char** argv, const char* name, long def)
{
	for (int i = 1; i + 1 < argc; ++i) {
		if (strcmp(argv[i], name) == 0) return atol(argv[i + 1]);
	}
	return def;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct PhaseCounts
{
	std::atomic<uint64_t> bytes[PEERS] = {};
	std::atomic<uint32_t> connections[PEERS] = {};
	std::atomic<uint32_t> answers[PEERS] = {};
};

// One fake peer for one phase: dials from source, finishes the handshake, says where it listens and asks until the
// phase ends, dialling again whenever the node closes it.
void fake_peer(const hash& cid, const std::string& source, int port, Phase phase, const hash& tip, const std::vector<hash>& ids,
	const std::atomic<bool>& stop, PhaseCounts& counts, int index)
{
	std::mt19937_64 rng(std::hash<std::string>()(source));
	size_t next_id = rng() % ids.size();
	bool ancestors_turn = true;
	while (!stop.load()) {
		test::P2PTestPeer peer(cid, rng() | 1, rng());
		if (!peer.connect(port, source.c_str()) || !peer.handshake() || !peer.send(test::p2p_listen_port_message(28888))) {
			std::this_thread::sleep_for(100ms);
			continue;
		}
		++counts.connections[index];
		counts.bytes[index] += peer.after_handshake().size();
		std::vector<uint8_t> in;
		bool open = true;
		while (open && !stop.load()) {
			const bool ancestors = (phase == Phase::Ancestors) || ((phase == Phase::Both) && ancestors_turn);
			ancestors_turn = !ancestors_turn;
			std::vector<uint8_t> batch;
			const uint32_t expected = ancestors ? ANCESTORS_BATCH : BLOCKS_BATCH;
			for (uint32_t i = 0; i < expected; ++i) {
				const hash& id = ancestors ? tip : ids[next_id++ % ids.size()];
				batch.push_back(ancestors ? 12 : 3);
				batch.insert(batch.end(), id.h, id.h + HASH_SIZE);
				if (ancestors) {
					const uint16_t count = 512;
					batch.push_back(static_cast<uint8_t>(count & 0xFF));
					batch.push_back(static_cast<uint8_t>(count >> 8));
				}
			}
			if (!peer.send(batch)) break;
			// Until every answer of the batch is in.
			uint32_t answered = 0;
			while (open && (answered < expected) && !stop.load()) {
				pollfd p{ peer.fd(), POLLIN, 0 };
				if (poll(&p, 1, 100) <= 0) continue;
				uint8_t buf[65536];
				const ssize_t k = ::recv(peer.fd(), buf, sizeof(buf), 0);
				if (k <= 0) {
					open = false;
					break;
				}
				counts.bytes[index] += static_cast<uint64_t>(k);
				in.insert(in.end(), buf, buf + k);
				size_t at = 0;
				for (;;) {
					const size_t m = (at < in.size()) ? test::p2p_message_size(in.data() + at, in.size() - at) : 0;
					if (m == SIZE_MAX) {
						fprintf(stderr, "%s: unknown message id %u from the node\n", source.c_str(), in[at]);
						open = false;
						break;
					}
					if (m == 0) break;
					if ((in[at] == 4) || (in[at] == 13)) {
						++answered;
						++counts.answers[index];
					}
					at += m;
				}
				in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size())));
			}
		}
		peer.close();
	}
}

// A logged-in miner that sends keepalived every 250 ms; the slowest answer of the current phase is kept.
class Keepalive
{
public:
	explicit Keepalive(int port) : m_port(port) {}

	bool start()
	{
		test::StratumTestMiner::Job job;
		if (!m_miner.connect("127.0.0.1", m_port) || !m_miner.login("flood-watch", job)) {
			return false;
		}
		m_thread = std::thread([this]() { run(); });
		return true;
	}

	void stop()
	{
		m_stop = true;
		if (m_thread.joinable()) m_thread.join();
	}

	// The slowest answer since the last call, in ms (-1: one never came within 5 s), and how many were sent.
	double take_slowest(uint32_t& sent)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		const double s = m_slowest;
		sent = m_sent;
		m_slowest = 0;
		m_sent = 0;
		return s;
	}

private:
	void run()
	{
		uint64_t id = 100;
		while (!m_stop.load()) {
			const std::string line = "{\"id\":" + std::to_string(++id) + ",\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"" +
				m_miner.client_id() + "\"}}\n";
			const auto sent_at = Clock::now();
			double took = -1;
			if (test::raw_send(m_miner.fd(), line)) {
				while (ms_since(sent_at) < 5000) {
					const std::string answer = m_miner.read_line(5000);
					if (answer.find("KEEPALIVED") != std::string::npos) {
						took = ms_since(sent_at);
						break;
					}
					if (answer.empty()) break;
				}
			}
			{
				std::lock_guard<std::mutex> lock(m_lock);
				++m_sent;
				m_slowest = (took < 0) ? -1 : ((m_slowest < 0) ? m_slowest : std::max(m_slowest, took));
			}
			std::this_thread::sleep_for(250ms);
		}
	}

	int m_port;
	test::StratumTestMiner m_miner;
	std::thread m_thread;
	std::atomic<bool> m_stop{ false };
	std::mutex m_lock;
	double m_slowest = 0;
	uint32_t m_sent = 0;
};

int run(long shares, long seconds, const char* only)
{
	test::MultiNodeNetwork net;
	if (!net.start_daemons(1, 3)) {
		fprintf(stderr, "daemon: %s\n", net.last_error().c_str());
		return 1;
	}
	test::HarnessNodeOptions o;
	// The side chain keeps 120 + 2 x 200 + 5 shares: all of the run's.
	o.sidechain_config = "{\"name\":\"flood\",\"password\":\"\",\"block_time\":1,\"pplns_window\":200,\"uncle_penalty\":20}";
	test::HarnessNode node(1, { net.endpoint(0) }, o);
	std::string err;
	if (!node.start(err)) {
		fprintf(stderr, "node: %s\n", err.c_str());
		return 1;
	}
	for (long i = 0; i < shares; ++i) {
		if (!node.make_share()) {
			fprintf(stderr, "share %ld was not made\n", i);
			return 1;
		}
	}

	// The chain as the peers will ask for it: the tip, and every share held.
	std::vector<hash> ids;
	uint64_t chain_bytes = 0;
	{
		ReadLock lock(*node.side_chain().index_lock());
		for (const auto& it : node.side_chain().blocks_by_id()) {
			ids.push_back(it.first);
			chain_bytes += it.second->serialize_main_part().size() + it.second->serialize_side_part().size();
		}
	}
	const hash tip = node.tip_id();
	printf("node holds %zu shares, %.3f MB (tip height %lu)\n", ids.size(), chain_bytes / 1e6,
		static_cast<unsigned long>(node.side_chain().chain_tip()->m_sidechainHeight));

	StratumServer::Config sc;
	const int stratum_port = test::free_port();
	sc.m_stratumAddresses = "127.0.0.1:" + std::to_string(stratum_port);
	sc.m_blockTemplate = &node.block_template();
	StratumServer stratum(&node, &node.side_chain(), sc);
	Keepalive keepalive(stratum_port);
	if (!keepalive.start()) {
		fprintf(stderr, "the keepalive miner could not log in\n");
		return 1;
	}
	fflush(stdout);

	const hash cid = node.p2p().consensus_id();
	int source_group = 10;
	for (Phase phase : { Phase::Ancestors, Phase::Blocks, Phase::Both }) {
		if (only && strcmp(only, phase_name(phase))) {
			continue;
		}
		PhaseCounts counts;
		std::atomic<bool> stop{ false };
		std::vector<std::thread> peers;
		std::vector<std::string> sources;
		++source_group;
		for (int i = 0; i < PEERS; ++i) {
			sources.push_back("127.0." + std::to_string(source_group) + "." + std::to_string(i + 2));
			peers.emplace_back(fake_peer, cid, sources.back(), node.p2p_port(), phase, tip, std::cref(ids), std::cref(stop), std::ref(counts), i);
		}
		uint32_t sent = 0;
		keepalive.take_slowest(sent);
		double slowest = 0;
		for (long t = 10; t <= seconds; t += 10) {
			std::this_thread::sleep_for(10s);
			uint64_t total = 0;
			for (int i = 0; i < PEERS; ++i) total += counts.bytes[i].load();
			const double s = keepalive.take_slowest(sent);
			slowest = ((s < 0) || (slowest < 0)) ? -1 : std::max(slowest, s);
			printf("%s t=%3ld s  sent to the fake peers %.2f MB, slowest keepalived %.1f ms of %u\n", phase_name(phase), t, total / 1e6, s, sent);
			fflush(stdout);
		}
		stop = true;
		for (std::thread& t : peers) t.join();
		uint64_t total = 0, most = 0;
		uint32_t connections = 0, answers = 0;
		for (int i = 0; i < PEERS; ++i) {
			total += counts.bytes[i];
			most = std::max<uint64_t>(most, counts.bytes[i]);
			connections += counts.connections[i];
			answers += counts.answers[i];
		}
		printf("PHASE %s: %.2f MB to %d fake peers in %ld s (%.2f MB/s, at most %.2f MB to one; %.1f times the chain), %u answers, "
			"%u connections; slowest keepalived %.1f ms\n",
			phase_name(phase), total / 1e6, PEERS, seconds, total / 1e6 / seconds, most / 1e6, static_cast<double>(total) / chain_bytes, answers,
			connections, slowest);
		fflush(stdout);
	}

	keepalive.stop();
	stratum.shutdown();
	node.stop();
	net.stop();
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	if (!getenv(INSIDE)) {
		std::vector<std::string> args;
		args.push_back("/proc/self/exe");
		for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
		const char* env_out = getenv("FLOOD_RUN_OUT");
		const std::string out = env_out ? env_out : "/tmp/quorix-catch-up-flood-run.txt";
		const pid_t pid = test::spawn_in_net_namespace(args, { std::string(INSIDE) + "=1" }, out, {});
		if (pid <= 0) return 1;
		int status = 0;
		waitpid(pid, &status, 0);
		printf("output in %s\n", out.c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}

	// As the node does: a peer that closed its end is found by the write that fails, not by a signal.
	signal(SIGPIPE, SIG_IGN);
	log::GLOBAL_LOG_LEVEL = static_cast<int>(arg(argc, argv, "--loglevel", 3));
	log::start(true, false, std::string());
	const int result = run(arg(argc, argv, "--shares", 450), arg(argc, argv, "--seconds", 60), text_arg(argc, argv, "--phase"));
	log::stop();
	return result;
}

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
//
//     quorix-catch-up-flood-run newcomer [--crowd 64] [--crowd-net one16|v6-48|many16|hidden] [--lead-seconds 20]
//                                        [--newcomer-seconds 120] [--shares 450]
//
// newcomer: the same served node at 198.18.0.1 (and 2001:db8:ffff::1, or 127.0.0.1), and a crowd of --crowd
// request-only connections, each from its own address (one16: N addresses of 11.1/16; v6-48: N /64s of
// 2001:db8:1::/48; many16: N /16s of 16/4) or, with hidden, each from 127.0.0.1 as peers over the node's hidden
// service arrive (the node's limit of incoming loopback peers raised to N), pulling ancestors and shares in turn as
// the "both" phase does. After --lead-seconds an empty
// harness node of this process at 198.19.0.2 dials the served node (through a relay that counts what it takes) and
// syncs; the run ends when it holds the served node's tip verified, or --newcomer-seconds after it dialled. The
// summary: the crowd's bytes each minute and against the server's and the earners' budgets, the newcomer's bytes,
// and three verdicts (synced within 60 s, the crowd within the budgets, Stratum within 1 s).
#include "block_template.h"
#include "log.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "support/multi_node.h"
#include "support/net_namespace.h"
#include "support/outgoing_source.h"
#include "support/p2p_relay.h"
#include "support/p2p_test_peer.h"
#include "support/ports.h"
#include "support/stratum_test_miner.h"
#include "support/tcp_test_util.h"
#include "support/tsan_libzmq.h"

#include <arpa/inet.h>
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
	explicit PhaseCounts(size_t n)
		: bytes(new std::atomic<uint64_t>[n]()), connections(new std::atomic<uint32_t>[n]()), answers(new std::atomic<uint32_t>[n]()), peers(n)
	{}
	std::unique_ptr<std::atomic<uint64_t>[]> bytes;
	std::unique_ptr<std::atomic<uint32_t>[]> connections;
	std::unique_ptr<std::atomic<uint32_t>[]> answers;
	const size_t peers;

	uint64_t total_bytes() const
	{
		uint64_t total = 0;
		for (size_t i = 0; i < peers; ++i) total += bytes[i].load();
		return total;
	}
};

// One fake peer for one phase: dials from source, finishes the handshake, says where it listens and asks until the
// phase ends, dialling again whenever the node closes it. An IPv6 source is bound by outgoing_source.h.
void fake_peer(const hash& cid, const std::string& source, int port, Phase phase, const hash& tip, const std::vector<hash>& ids,
	const std::atomic<bool>& stop, PhaseCounts& counts, int index, const std::string& target)
{
	const bool v6 = (source.find(':') != std::string::npos);
	if (v6) {
		test::t_source6_set = (inet_pton(AF_INET6, source.c_str(), &test::t_source6) == 1);
	}
	std::mt19937_64 rng(std::hash<std::string>()(source));
	size_t next_id = rng() % ids.size();
	bool ancestors_turn = true;
	while (!stop.load()) {
		test::P2PTestPeer peer(cid, rng() | 1, rng());
		if (!peer.connect(port, v6 ? nullptr : source.c_str(), 0, target.c_str()) || !peer.handshake() || !peer.send(test::p2p_listen_port_message(28888))) {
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

// The served node: a harness node holding the chain, with a Stratum server beside it and a miner that sends
// keepalived every 250 ms.
struct Served
{
	test::MultiNodeNetwork net;
	std::unique_ptr<test::HarnessNode> node;
	// The chain as the peers will ask for it: the tip, and every share held.
	std::vector<hash> ids;
	uint64_t chain_bytes = 0;
	hash tip;
	std::unique_ptr<StratumServer> stratum;
	std::unique_ptr<Keepalive> keepalive;

	static test::HarnessNodeOptions options()
	{
		test::HarnessNodeOptions o;
		// The side chain keeps 120 + 2 x 200 + 5 shares: all of the run's.
		o.sidechain_config = "{\"name\":\"flood\",\"password\":\"\",\"block_time\":1,\"pplns_window\":200,\"uncle_penalty\":20}";
		return o;
	}

	// listen: the node's listen_address (and port, 0: a free one).
	bool start(long shares, const std::string& listen, int port)
	{
		if (!net.start_daemons(1, 3)) {
			fprintf(stderr, "daemon: %s\n", net.last_error().c_str());
			return false;
		}
		test::HarnessNodeOptions o = options();
		o.listen_address = listen;
		o.p2p_port = port;
		node.reset(new test::HarnessNode(1, { net.endpoint(0) }, o));
		std::string err;
		if (!node->start(err)) {
			fprintf(stderr, "node: %s\n", err.c_str());
			return false;
		}
		for (long i = 0; i < shares; ++i) {
			if (!node->make_share()) {
				fprintf(stderr, "share %ld was not made\n", i);
				return false;
			}
		}
		{
			ReadLock lock(*node->side_chain().index_lock());
			for (const auto& it : node->side_chain().blocks_by_id()) {
				ids.push_back(it.first);
				chain_bytes += it.second->serialize_main_part().size() + it.second->serialize_side_part().size();
			}
		}
		tip = node->tip_id();
		printf("node holds %zu shares, %.3f MB (tip height %lu)\n", ids.size(), chain_bytes / 1e6,
			static_cast<unsigned long>(node->side_chain().chain_tip()->m_sidechainHeight));

		StratumServer::Config sc;
		const int stratum_port = test::free_port();
		sc.m_stratumAddresses = "127.0.0.1:" + std::to_string(stratum_port);
		sc.m_blockTemplate = &node->block_template();
		stratum.reset(new StratumServer(node.get(), &node->side_chain(), sc));
		keepalive.reset(new Keepalive(stratum_port));
		if (!keepalive->start()) {
			fprintf(stderr, "the keepalive miner could not log in\n");
			return false;
		}
		fflush(stdout);
		return true;
	}

	void stop()
	{
		if (keepalive) keepalive->stop();
		if (stratum) stratum->shutdown();
		if (node) node->stop();
		net.stop();
	}
};

int run(long shares, long seconds, const char* only)
{
	Served served;
	if (!served.start(shares, "127.0.0.1", 0)) return 1;
	test::HarnessNode& node = *served.node;
	const std::vector<hash>& ids = served.ids;
	const uint64_t chain_bytes = served.chain_bytes;
	const hash tip = served.tip;
	Keepalive& keepalive = *served.keepalive;

	const hash cid = node.p2p().consensus_id();
	int source_group = 10;
	for (Phase phase : { Phase::Ancestors, Phase::Blocks, Phase::Both }) {
		if (only && strcmp(only, phase_name(phase))) {
			continue;
		}
		PhaseCounts counts(PEERS);
		std::atomic<bool> stop{ false };
		std::vector<std::thread> peers;
		std::vector<std::string> sources;
		++source_group;
		for (int i = 0; i < PEERS; ++i) {
			sources.push_back("127.0." + std::to_string(source_group) + "." + std::to_string(i + 2));
			peers.emplace_back(fake_peer, cid, sources.back(), node.p2p_port(), phase, tip, std::cref(ids), std::cref(stop), std::ref(counts), i,
				std::string("127.0.0.1"));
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

	served.stop();
	return 0;
}


// newcomer: a crowd of askers has spent the served node's serving budget when an empty honest node dials it and
// catches up. The served node listens at SERVED_IP (and SERVED_IP6 for an IPv6 crowd); the newcomer is a second
// harness node of this process at NEWCOMER_IP, another /16, that dials it through a relay counting what it took.
constexpr char SERVED_IP[] = "198.18.0.1";
constexpr char SERVED_IP6[] = "2001:db8:ffff::1";
constexpr char NEWCOMER_IP[] = "198.19.0.2";

// The crowd's addresses: one16 (N addresses of 11.1/16), v6-48 (N /64s of 2001:db8:1::/48), many16 (N /16s of
// 16/4), hidden (all from 127.0.0.1, where hidden-service peers arrive).
constexpr char HIDDEN_IP[] = "127.0.0.1";
std::string crowd_address(const std::string& net, long i)
{
	char buf[64];
	if (net == "hidden") {
		return HIDDEN_IP;
	}
	if (net == "one16") {
		snprintf(buf, sizeof(buf), "11.1.%ld.%ld", i / 250, i % 250 + 1);
	}
	else if (net == "v6-48") {
		snprintf(buf, sizeof(buf), "2001:db8:1:%lx::1", i + 1);
	}
	else {
		snprintf(buf, sizeof(buf), "%ld.%ld.0.1", 16 + i / 256, i % 256);
	}
	return buf;
}

int newcomer(long shares, long crowd, const std::string& crowd_net, long lead_seconds, long newcomer_seconds)
{
	const bool v6 = (crowd_net == "v6-48");
	const bool hidden = (crowd_net == "hidden");
	// An IPv6 address of a local route cannot be bound: each of the crowd's gets its own, with the served node's.
	if (v6) {
		const std::string batch = "/tmp/quorix-flood-v6-" + std::to_string(getpid());
		{
			FILE* f = fopen(batch.c_str(), "w");
			if (!f) return 1;
			fprintf(f, "addr add %s/128 dev lo nodad\n", SERVED_IP6);
			for (long i = 0; i < crowd; ++i) fprintf(f, "addr add %s/128 dev lo nodad\n", crowd_address(crowd_net, i).c_str());
			fclose(f);
		}
		const int r = system(("ip -batch " + batch).c_str());
		unlink(batch.c_str());
		if (r != 0) {
			fprintf(stderr, "the IPv6 addresses could not be added: loopback IPv6 does not work here\n");
			return 1;
		}
	}
	const int port = test::free_port();
	Served served;
	// "[v6]:port,v4" (or "127.0.0.1:port,v4") with the node's ":port" after it: both listen.
	std::string listen = SERVED_IP;
	if (v6) {
		listen = "[" + std::string(SERVED_IP6) + "]:" + std::to_string(port) + "," + SERVED_IP;
	}
	else if (hidden) {
		listen = std::string(HIDDEN_IP) + ":" + std::to_string(port) + "," + SERVED_IP;
	}
	if (!served.start(shares, listen, port)) {
		return 1;
	}
	test::HarnessNode& node = *served.node;
	// An operator whose hidden service brings many peers raises the limit of incoming loopback peers (10) as well.
	if (hidden) {
		node.p2p().set_max_incoming_localhost_peers(static_cast<uint32_t>(crowd));
	}
	uint64_t server_budget = 0, earned_budget = 0, chain_bytes_estimate = 0;
	// The timer sizes the budgets from the chain every 2 s.
	for (int i = 0; (i < 100) && !chain_bytes_estimate; ++i) {
		node.p2p().on_loop([&]() {
			server_budget = node.p2p().serving().server_budget();
			earned_budget = node.p2p().serving().earned_budget();
			chain_bytes_estimate = node.p2p().serving().chain_bytes();
		});
		if (!chain_bytes_estimate) std::this_thread::sleep_for(100ms);
	}
	printf("newcomer: a crowd of %ld askers from %s, each from %s; an empty node dials after %ld s; the server's budget %.2f MB, the "
		"earners' %.2f MB (the chain %.3f MB as the budgets count it)\n",
		crowd, crowd_net.c_str(), hidden ? "127.0.0.1 as a hidden-service peer" : "its own address", lead_seconds, server_budget / 1e6, earned_budget / 1e6, chain_bytes_estimate / 1e6);
	fflush(stdout);

	const hash cid = node.p2p().consensus_id();
	PhaseCounts counts(static_cast<size_t>(crowd));
	std::atomic<bool> stop{ false };
	std::vector<std::thread> peers;
	const std::string target = v6 ? SERVED_IP6 : (hidden ? HIDDEN_IP : SERVED_IP);
	for (long i = 0; i < crowd; ++i) {
		peers.emplace_back(fake_peer, cid, crowd_address(crowd_net, i), node.p2p_port(), Phase::Both, served.tip, std::cref(served.ids), std::cref(stop),
			std::ref(counts), static_cast<int>(i), target);
	}
	const auto start = Clock::now();
	auto seconds_since_start = [&start]() { return std::chrono::duration<double>(Clock::now() - start).count(); };
	uint32_t sent = 0;
	served.keepalive->take_slowest(sent);
	double slowest = 0;
	std::vector<uint64_t> minute_marks{ 0 };
	uint64_t at_lead = 0;
	auto sample = [&](double t) {
		const double s = served.keepalive->take_slowest(sent);
		slowest = ((s < 0) || (slowest < 0)) ? -1 : std::max(slowest, s);
		printf("t=%5.1f s  the crowd took %.2f MB, slowest keepalived %.1f ms of %u\n", t, counts.total_bytes() / 1e6, s, sent);
		fflush(stdout);
	};
	for (long t = 5; t <= lead_seconds; t += 5) {
		std::this_thread::sleep_for(5s);
		sample(seconds_since_start());
	}
	at_lead = counts.total_bytes();

	// The newcomer: an empty side chain on the same daemon, dialling the served node from its own address through
	// a relay that counts what it takes (the relay dials on from the newcomer's address).
	test::P2PRelay::Options r;
	r.listen_ip = NEWCOMER_IP;
	r.target_ip = SERVED_IP;
	r.target_port = node.p2p_port();
	r.keep_source = true;
	test::P2PRelay relay(r);
	test::HarnessNodeOptions no = Served::options();
	no.listen_address = NEWCOMER_IP;
	no.addpeers = std::string(NEWCOMER_IP) + ":" + std::to_string(relay.port());
	test::HarnessNode fresh(2, { served.net.endpoint(0) }, no);
	std::string err;
	if (!fresh.start(err)) {
		fprintf(stderr, "newcomer: %s\n", err.c_str());
		return 1;
	}
	const in_addr_t source = inet_addr(NEWCOMER_IP);
	// It dials only the served node: the crowd's addresses it hears of listen nowhere.
	fresh.p2p().on_loop([source, &fresh]() {
		test::t_source = source;
		fresh.p2p().set_max_outgoing_peers(1);
	});
	const double dialled_at = seconds_since_start();
	double synced_at = -1;
	for (double next = dialled_at + 5; seconds_since_start() < dialled_at + static_cast<double>(newcomer_seconds);) {
		std::this_thread::sleep_for(250ms);
		if (fresh.tip_id() == served.tip) {
			synced_at = seconds_since_start();
			break;
		}
		if (seconds_since_start() >= next) {
			next += 5;
			sample(seconds_since_start());
		}
		const size_t minute = static_cast<size_t>(seconds_since_start() / 60);
		if (minute >= minute_marks.size()) minute_marks.push_back(counts.total_bytes());
	}
	const double run_seconds = seconds_since_start();
	stop = true;
	for (std::thread& t : peers) t.join();
	const uint64_t crowd_bytes = counts.total_bytes();
	minute_marks.push_back(crowd_bytes);
	const test::P2PRelay::Counts relayed = relay.counts();
	uint64_t held = 0;
	{
		ReadLock lock(*fresh.side_chain().index_lock());
		held = fresh.side_chain().blocks_by_id().size();
	}
	fresh.stop();

	printf("\n== summary\n");
	printf("newcomer: crowd %ld from %s (%zu connections), the server's budget %.2f MB and the earners' %.2f MB, back in full over 600 s\n", crowd,
		crowd_net.c_str(), [&]() {
			size_t c = 0;
			for (long i = 0; i < crowd; ++i) c += counts.connections[i].load();
			return c;
		}(),
		server_budget / 1e6, earned_budget / 1e6);
	std::string minutes;
	for (size_t i = 1; i < minute_marks.size(); ++i) {
		char buf[48];
		snprintf(buf, sizeof(buf), "%s%.2f", minutes.empty() ? "" : ", ", (minute_marks[i] - minute_marks[i - 1]) / 1e6);
		minutes += buf;
	}
	// The budgets may be taken whole once, and come back at a 600th a second.
	const double allowance = static_cast<double>(server_budget + earned_budget) * (1.0 + run_seconds / 600.0);
	const double after_lead = (run_seconds > static_cast<double>(lead_seconds)) ? (crowd_bytes - at_lead) / (run_seconds - static_cast<double>(lead_seconds)) * 600.0 : 0;
	printf("the crowd took %.2f MB in %.0f s (MB in each minute: %s); %.2f MB in the first %ld s; after that %.2f MB per 600 s\n", crowd_bytes / 1e6, run_seconds,
		minutes.c_str(), at_lead / 1e6, lead_seconds, after_lead / 1e6);
	printf("the newcomer took %.3f MB (%llu bytes; %llu shares in BLOCK_RESPONSEs, %llu ancestor answers) and holds %llu shares\n",
		relayed.to_dialer.bytes / 1e6, static_cast<unsigned long long>(relayed.to_dialer.bytes),
		static_cast<unsigned long long>(relayed.to_dialer.shares), static_cast<unsigned long long>(relayed.to_dialer.messages[13]),
		static_cast<unsigned long long>(held));
	printf("the newcomer synced within 60 s: %s (%s)\n", ((synced_at >= 0) && (synced_at - dialled_at <= 60)) ? "yes" : "no",
		(synced_at >= 0) ? (std::to_string(static_cast<long>(synced_at - dialled_at + 0.5)) + " s").c_str()
						 : ("not synced after " + std::to_string(static_cast<long>(run_seconds - dialled_at)) + " s").c_str());
	printf("the crowd within the budgets: %s (%.2f MB in %.0f s against %.2f MB: the server's budget plus the earners', whole once and back over "
		"600 s; %.2f MB per 600 s after the first %ld s against %.2f MB)\n",
		(crowd_bytes <= allowance) ? "yes" : "no", crowd_bytes / 1e6, run_seconds, allowance / 1e6, after_lead / 1e6, lead_seconds,
		(server_budget + earned_budget) / 1e6);
	printf("Stratum answered within 1 s: %s (slowest keepalived %.1f ms)\n", ((slowest >= 0) && (slowest < 1000)) ? "yes" : "no", slowest);
	fflush(stdout);

	served.stop();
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
		const pid_t pid = test::spawn_in_net_namespace(args, { std::string(INSIDE) + "=1" }, out, { SERVED_IP, NEWCOMER_IP });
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
	int result = 0;
	if ((argc > 1) && (strcmp(argv[1], "newcomer") == 0)) {
		const char* net = text_arg(argc, argv, "--crowd-net");
		const std::string crowd_net = net ? net : "one16";
		if ((crowd_net != "one16") && (crowd_net != "v6-48") && (crowd_net != "many16") && (crowd_net != "hidden")) {
			fprintf(stderr, "--crowd-net: one16, v6-48, many16 or hidden\n");
			result = 2;
		}
		else {
			for (const char* r : { "11.0.0.0/8", "16.0.0.0/4" }) {
				if (system((std::string("ip route add local ") + r + " dev lo").c_str()) != 0) {
					fprintf(stderr, "ip route add local %s failed\n", r);
				}
			}
			result = newcomer(arg(argc, argv, "--shares", 450), std::min(4000L, std::max(1L, arg(argc, argv, "--crowd", 64))), crowd_net,
				std::max(0L, arg(argc, argv, "--lead-seconds", 20)), std::max(10L, arg(argc, argv, "--newcomer-seconds", 120)));
		}
	}
	else {
		result = run(arg(argc, argv, "--shares", 450), arg(argc, argv, "--seconds", 60), text_arg(argc, argv, "--phase"));
	}
	log::stop();
	return result;
}

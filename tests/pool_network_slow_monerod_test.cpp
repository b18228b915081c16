// The whole pool as its users run it: the quorix program, the test miner and regtest monerods on loopback.
//
// The daemons start from one stored regtest chain (tests/data/monerod/regtest_2129_blocks_seed_diff_4000.mdb: 2,129
// blocks, the RandomX seed block 2,048 mined at difficulty 4,000). A share's PPLNS window may weigh twice the Monero
// difficulty at its seed height, so this chain lets a window of 1,000-difficulty shares hold several of them, and
// so several wallets; on a chain of difficulty-1 blocks every window would be a single share. The daemons are not
// linked to each other: a Monero block found on one reaches the other only through the pool's nodes.
//
// Side-chain shares and Monero blocks both have difficulty 1,000 (the lowest a mainnet side chain allows), so every
// share is also a Monero block. The test miners hash on the full dataset (saved in the build tree once built), one
// at a time: a share comes within seconds instead of after minutes of light-mode luck at a busy core's pace, and a
// miner alone never finds a block at a height the other daemon holds another block at, so the unlinked daemons
// follow each other through the pool alone. Where two finds meet at one height anyway, the longer chain wins on both
// daemons and the test tells the lost find from a wrong one.

#include "block_cache.h"
#include "crypto.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/program_network.h"
#include "support/program_run.h"
#include "support/share_factory.h"
#include "support/test_time.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorix {
namespace test {
namespace {

constexpr uint64_t MONERO_DIFFICULTY = 1000;
constexpr uint64_t SEED_HEIGHT = 2048;
constexpr uint64_t SEED_DIFFICULTY = 4000;
// The miners' bounds are ProgramNetwork's (MINER_HASHES_BOUND and the rest). The pool's nodes settle with the miner
// stopped, not while it moves the chain on; this bounds a hang.
constexpr int SETTLE_SECONDS = 120;

// A side chain of this run only, so that no other node on the machine could ever join it.
std::string sidechain_json()
{
	std::ostringstream s;
	s << "{\"name\":\"e2e-" << getpid() << '-' << std::chrono::steady_clock::now().time_since_epoch().count()
	  << "\",\"password\":\"\",\"block_time\":1,\"min_diff\":1000,\"pplns_window\":60,\"uncle_penalty\":20}";
	return s.str();
}

MonerodOptions daemon_options()
{
	MonerodOptions o;
	o.fixed_difficulty = MONERO_DIFFICULTY;
	o.chain_file = test::stored_chain_file();
	return o;
}

// "timestamp height id difficulty total_hashes" lines of a found-blocks file, as (height, id).
std::set<std::pair<uint64_t, std::string>> found_set(const std::vector<std::string>& lines)
{
	std::set<std::pair<uint64_t, std::string>> out;
	for (const std::string& l : lines) {
		std::istringstream s(l);
		uint64_t ts = 0, height = 0;
		std::string id;
		if (s >> ts >> height >> id) {
			out.emplace(height, id);
		}
	}
	return out;
}

// The lines that tell the story of a run, from every node.
std::string story(ProgramNetwork& net)
{
	std::ostringstream s;
	for (uint32_t i = 0; i < net.node_count(); ++i) {
		for (const std::string& l : net.node(i).log_lines("")) {
			for (const char* k : { "SHARE FOUND", "BLOCK FOUND", "payout", "new chain tip", "submit_block", "enough PoW", "PoW check passed", "banned", "ERROR", "WARNING" }) {
				if ((l.find(k) != std::string::npos) && (l.find("large pages") == std::string::npos)) {
					s << "node " << i << ": " << l.substr(0, 240) << '\n';
					break;
				}
			}
		}
	}
	return s.str();
}

// The pool statistics file without its found-block members: the time is each node's own clock, and the file is only
// rewritten with the next template, so a find announced after it (the share came after the daemon's notice) shows
// later. The found-blocks files are compared instead.
std::string pool_stats(ProgramNode& n)
{
	std::string s = n.api("pool/stats");
	for (const char* key : { "\"lastBlockFoundTime\":", "\"lastBlockFound\":", "\"totalBlocksFound\":" }) {
		const size_t pos = s.find(key);
		if (pos != std::string::npos) {
			const size_t end = s.find(',', pos);
			s.erase(pos, (end == std::string::npos) ? std::string::npos : end + 1 - pos);
		}
	}
	return s;
}

bool second_stage_reached(ProgramNode& n)
{
	return (n.log_count("P2PServer event loop started") > 0) && (n.log_count("StratumServer event loop started") > 0) &&
		(n.log_count("ZMQReader worker thread ready") > 0);
}

// The Monero block as the daemon has it: the header's reward and the miner transaction's outputs and public key.
struct DaemonBlock
{
	uint64_t height = 0;
	uint64_t reward = 0;
	uint32_t nonce = 0;
	hash prev_id;
	hash tx_pub_key;
	std::vector<uint64_t> amounts;
	std::vector<hash> keys;
	std::vector<uint8_t> view_tags;
};

bool hex_to_hash(const char* s, hash& h)
{
	return from_hex(s, HASH_SIZE * 2, h.h, HASH_SIZE) && (strlen(s) == HASH_SIZE * 2);
}

bool read_daemon_block(MonerodProcess& d, const std::string& id, DaemonBlock& out, std::string& error)
{
	const std::string body = d.json_rpc("get_block", "{\"hash\":\"" + id + "\"}");
	rapidjson::Document doc;
	if (doc.Parse(body.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("result")) {
		error = "get_block: " + body.substr(0, 300);
		return false;
	}
	const auto& r = doc["result"];
	out.height = r["block_header"]["height"].GetUint64();
	out.reward = r["block_header"]["reward"].GetUint64();

	rapidjson::Document b;
	if (b.Parse(r["json"].GetString()).HasParseError()) {
		error = "get_block: the block's JSON does not parse";
		return false;
	}
	out.nonce = b["nonce"].GetUint();
	if (!hex_to_hash(b["prev_id"].GetString(), out.prev_id)) {
		error = "get_block: prev_id";
		return false;
	}
	const auto& tx = b["miner_tx"];
	for (const auto& o : tx["vout"].GetArray()) {
		out.amounts.push_back(o["amount"].GetUint64());
		const auto& t = o["target"]["tagged_key"];
		hash key;
		uint8_t tag = 0;
		if (!hex_to_hash(t["key"].GetString(), key) || !from_hex(t["view_tag"].GetString(), 2, &tag, 1)) {
			error = "get_block: an output without a tagged key";
			return false;
		}
		out.keys.push_back(key);
		out.view_tags.push_back(tag);
	}
	// The extra starts with the transaction public key: tag 1 and 32 bytes.
	const auto& extra = tx["extra"].GetArray();
	if ((extra.Size() < 33) || (extra[0].GetUint() != 1)) {
		error = "get_block: the miner transaction's extra does not start with a public key";
		return false;
	}
	for (size_t i = 0; i < HASH_SIZE; ++i) {
		out.tx_pub_key.h[i] = static_cast<uint8_t>(extra[static_cast<rapidjson::SizeType>(i + 1)].GetUint());
	}
	return true;
}

void check_coinbase(SideChain& chain, const PoolBlock& share, const DaemonBlock& block, const std::vector<TestWallet>& wallets,
	std::set<uint32_t>& paid_wallets);

// Checks a Monero block's coinbase against the side chain a node left in its cache: the share that is this block,
// its PPLNS window and the reward split over it, and the one-time output keys for the window's wallets. Every output
// is also claimed with the paid wallet's secret view key, the receiver's side of the derivation.
void check_coinbases(const std::string& data_dir, const std::string& sidechain, const std::vector<DaemonBlock>& blocks,
	const std::vector<TestWallet>& wallets, std::vector<std::set<uint32_t>>& paid)
{
	TestSideChain chain(sidechain);
	ChainMain seed;
	seed.height = SEED_HEIGHT;
	seed.difficulty = difficulty_type(SEED_DIFFICULTY, 0);
	chain.host.add_chain_main(seed);

	std::vector<const PoolBlock*> shares_of(blocks.size(), nullptr);
	{
		BlockCache cache(data_dir);
		ASSERT_TRUE(cache.has_view()) << data_dir;
		std::set<hash> seen;
		cache.for_each_slot([&](const uint8_t* data, uint32_t size) {
			PoolBlock* b = new PoolBlock();
			if ((b->deserialize(data, size, *chain.chain, false, false) != 0) || !seen.insert(b->m_sidechainId).second) {
				delete b;
				return;
			}
			for (size_t k = 0; k < blocks.size(); ++k) {
				if ((b->m_mainchainHeight == blocks[k].height) && (b->m_nonce == blocks[k].nonce) && (b->m_prevId == blocks[k].prev_id)) {
					shares_of[k] = b;
				}
			}
			chain.chain->insert_block_for_tests(b);
		});
	}
	paid.assign(blocks.size(), std::set<uint32_t>());
	for (size_t k = 0; k < blocks.size(); ++k) {
		SCOPED_TRACE("Monero block " + std::to_string(blocks[k].height));
		ASSERT_NE(shares_of[k], nullptr) << "no share in the cache is this Monero block";
		check_coinbase(*chain.chain, *shares_of[k], blocks[k], wallets, paid[k]);
	}
}

void check_coinbase(SideChain& chain, const PoolBlock& share_ref, const DaemonBlock& block, const std::vector<TestWallet>& wallets,
	std::set<uint32_t>& paid_wallets)
{
	const PoolBlock* share = &share_ref;

	// The node's own outputs for this share are what the daemon holds.
	ASSERT_EQ(share->m_outputAmounts.size(), block.amounts.size());
	EXPECT_EQ(share->m_txPubKey, block.tx_pub_key);

	std::vector<PplnsShare> shares;
	{
		ReadLock lock(*chain.index_lock());
		ASSERT_TRUE(chain.get_shares(share, shares));
	}
	std::vector<uint64_t> rewards;
	ASSERT_TRUE(split_reward(block.reward, shares, rewards));
	ASSERT_EQ(shares.size(), block.amounts.size());

	uint64_t sum = 0;
	for (size_t i = 0; i < shares.size(); ++i) {
		SCOPED_TRACE("output " + std::to_string(i));
		sum += block.amounts[i];
		EXPECT_EQ(block.amounts[i], rewards[i]);

		hash derivation, key;
		ASSERT_TRUE(generate_key_derivation(shares[i].m_wallet->view_public_key(), share->m_txSecretKey, derivation));
		ASSERT_TRUE(derive_public_key(derivation, i, shares[i].m_wallet->spend_public_key(), key));
		EXPECT_EQ(block.keys[i], key);
		EXPECT_EQ(block.view_tags[i], derive_view_tag(derivation, i));

		// The receiver finds the output with its view secret and the transaction public key alone.
		int owner = -1;
		for (size_t w = 0; w < wallets.size(); ++w) {
			hash d, k;
			if (generate_key_derivation(block.tx_pub_key, wallets[w].view_secret, d) &&
				derive_public_key(d, i, wallets[w].wallet.spend_public_key(), k) && (k == block.keys[i])) {
				EXPECT_EQ(owner, -1) << "two wallets claim one output";
				owner = static_cast<int>(w);
			}
		}
		ASSERT_NE(owner, -1) << "no test wallet owns the output";
		EXPECT_EQ(wallets[owner].wallet.spend_public_key(), shares[i].m_wallet->spend_public_key());
		paid_wallets.insert(static_cast<uint32_t>(owner));
	}
	EXPECT_EQ(sum, block.reward);
}

class PoolNetwork : public ::testing::Test
{
protected:
	PoolNetwork() : net(QUORIX_BINARY, QUORIX_TEST_MINER_BINARY, sidechain_json()) {}

	// One after the other, each once it listens: a node dials its --addpeers at its first P2P tick, and only a
	// minute later again when that failed.
	void start_nodes(const std::vector<uint32_t>& nodes)
	{
		for (uint32_t i : nodes) {
			// A port picked free may be taken by another program before the node listens on it: new ones then.
			bool up = false;
			for (int attempt = 0; !up && (attempt < 3); ++attempt) {
				if (attempt > 0) net.node(i).new_ports();
				ASSERT_TRUE(net.start_node(i)) << net.last_error();
				up = ProgramNetwork::wait_until(90, [&]() {
					return (net.stratum_open(i) && second_stage_reached(net.node(i))) || net.port_was_taken(i);
				}) && !net.port_was_taken(i);
			}
			ASSERT_TRUE(up) << "node " << i << " did not reach its second start-up stage" << net.describe();
		}
	}

	ProgramNetwork net;
};

// Three nodes in a line (A - B - C), A and B on daemon 0, C on daemon 1, test miners on A and C in turn.
TEST_F(PoolNetwork, ThreeNodesTwoDaemonsAgreeAndPayEveryWalletInTheWindow)
{
	ASSERT_TRUE(net.add_daemon(daemon_options())) << net.last_error();
	ASSERT_TRUE(net.add_daemon(daemon_options())) << net.last_error();
	const uint64_t start_height = net.daemon_height(0);
	ASSERT_GT(start_height, SEED_HEIGHT + 64);
	ASSERT_EQ(net.daemon_height(1), start_height);
	ASSERT_EQ(net.daemon_block_id(0, start_height - 1), net.daemon_block_id(1, start_height - 1));

	const uint32_t a = net.add_node({ { 0 }, 1, {}, {} });
	const uint32_t b = net.add_node({ { 0 }, 2, { a }, {} });
	const uint32_t c = net.add_node({ { 1 }, 3, { b }, {} });
	ASSERT_NO_FATAL_FAILURE(start_nodes({ a, b, c }));

	// When two finds meet at one height on the unlinked daemons, each daemon takes its own first, and the pool's
	// nodes carry the longer chain across. The loser's node recorded its find while it led, so a node's found blocks
	// are split into those on the agreed chain and those that lost such a race.
	auto split_found = [&](uint32_t i, std::map<uint64_t, std::string>& chain_ids) {
		std::pair<std::set<std::pair<uint64_t, std::string>>, std::set<std::pair<uint64_t, std::string>>> out;
		for (const auto& f : found_set(net.node(i).found_blocks())) {
			auto it = chain_ids.find(f.first);
			if (it == chain_ids.end()) it = chain_ids.emplace(f.first, net.daemon_block_id(0, f.first)).first;
			(it->second == f.second ? out.first : out.second).insert(f);
		}
		return out;
	};

	// Everything settles: one Monero chain on both daemons, the same found blocks on it and pool statistics everywhere.
	std::set<std::pair<uint64_t, std::string>> found;
	auto settled = [&]() {
		const uint64_t h0 = net.daemon_height(0);
		if ((h0 <= start_height) || (net.daemon_height(1) != h0) || (net.daemon_block_id(0, h0 - 1) != net.daemon_block_id(1, h0 - 1))) {
			return false;
		}
		std::map<uint64_t, std::string> chain_ids;
		found = split_found(a, chain_ids).first;
		const std::string stats = pool_stats(net.node(a));
		if (found.empty() || stats.empty()) {
			return false;
		}
		for (uint32_t i : { b, c }) {
			if ((split_found(i, chain_ids).first != found) || (pool_stats(net.node(i)) != stats)) {
				return false;
			}
		}
		return true;
	};

	auto paid_heights = [&](uint32_t i) {
		std::set<uint64_t> heights;
		for (const std::string& line : net.node(i).log_lines("got a payout of")) {
			const size_t pos = line.find(" in block ");
			if (pos != std::string::npos) heights.insert(std::stoull(line.substr(pos + 10)));
		}
		return heights;
	};
	auto paid_both = [&]() {
		const std::set<uint64_t> at_a = paid_heights(a);
		const std::set<uint64_t> at_c = paid_heights(c);
		for (const auto& f : found) {
			if (at_a.count(f.first) && at_c.count(f.first)) return true;
		}
		return false;
	};

	// A block that node i recorded as found above a height and that daemon d holds there.
	auto found_on = [&](uint32_t i, uint32_t d, uint64_t above) {
		for (const auto& f : found_set(net.node(i).found_blocks())) {
			if ((f.first > above) && (net.daemon_block_id(d, f.first) == f.second)) return true;
		}
		return false;
	};

	// miner-a first, alone, until node A has a block of its on daemon 0; then the pool settles on it: it goes from
	// daemon 0 to daemon 1 through B and C, and the pool agrees on it.
	std::string why;
	auto phase_start = std::chrono::steady_clock::now();
	auto seconds_since = [](std::chrono::steady_clock::time_point t) {
		return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count());
	};
	ASSERT_TRUE(net.start_miner(a, "miner-a", true));
	ASSERT_TRUE(net.wait_mining(net.miner_count() - 1, [&]() { return found_on(a, 0, 0); }, why)) << why << net.describe() << '\n' << story(net);
	net.stop_miners();
	std::cout << "miner-a: a block after " << seconds_since(phase_start) << " s, " << net.miner_hashes(0) << " hashes reported\n";
	phase_start = std::chrono::steady_clock::now();
	ASSERT_TRUE(ProgramNetwork::wait_until(SETTLE_SECONDS, settled)) << net.describe() << '\n' << story(net);
	std::cout << "settled after " << seconds_since(phase_start) << " s\n";
	const uint64_t top_a = net.daemon_height(0) - 1;

	// Then miner-c, alone, until node C has a block of its on daemon 1: its blocks go the other way, and the first of
	// them has miner-a's shares in its window and pays both mining wallets.
	phase_start = std::chrono::steady_clock::now();
	ASSERT_TRUE(net.start_miner(c, "miner-c", true));
	ASSERT_TRUE(net.wait_mining(net.miner_count() - 1, [&]() { return found_on(c, 1, top_a); }, why)) << why << net.describe() << '\n' << story(net);
	net.stop_miners();
	std::cout << "miner-c: a block after " << seconds_since(phase_start) << " s, " << net.miner_hashes(1) << " hashes reported\n";
	phase_start = std::chrono::steady_clock::now();
	ASSERT_TRUE(ProgramNetwork::wait_until(SETTLE_SECONDS, [&]() { return settled() && paid_both(); })) << net.describe() << '\n' << story(net)
		<< "\npool/stats:\n" << net.node(a).api("pool/stats") << '\n' << net.node(b).api("pool/stats") << '\n' << net.node(c).api("pool/stats");
	std::cout << "settled and paid both after " << seconds_since(phase_start) << " s\n";

	// Every found block on the chain is on both daemons. A node's find off the chain lost a race to another of the
	// pool's blocks at its height, and each node logged every find it recorded once, with its payout line.
	const uint64_t top = net.daemon_height(0) - 1;
	std::map<uint64_t, std::string> chain_ids;
	std::map<uint32_t, std::set<std::pair<uint64_t, std::string>>> recorded;
	for (uint32_t i : { a, b, c }) {
		const auto split = split_found(i, chain_ids);
		for (const auto& lost : split.second) {
			const auto won = found.lower_bound({ lost.first, std::string() });
			EXPECT_TRUE((won != found.end()) && (won->first == lost.first))
				<< "node " << i << " recorded Monero block " << lost.first << " " << lost.second << ", which lost to no block of the pool";
		}
		recorded[i] = split.first;
		recorded[i].insert(split.second.begin(), split.second.end());
		std::cout << "node " << i << ": " << split.first.size() << " finds on the chain, " << split.second.size() << " lost to a race\n";
	}
	for (const auto& f : found) {
		SCOPED_TRACE("Monero block " + std::to_string(f.first) + " " + f.second);
		ASSERT_LE(f.first, top);
		EXPECT_EQ(net.daemon_block_id(0, f.first), f.second);
		EXPECT_EQ(net.daemon_block_id(1, f.first), f.second);
		for (uint32_t i : { a, b, c }) {
			const size_t at_height = std::count_if(recorded[i].begin(), recorded[i].end(), [&f](const auto& r) { return r.first == f.first; });
			EXPECT_EQ(net.node(i).log_lines("BLOCK FOUND: main chain block at height " + std::to_string(f.first) + " was mined by").size(), at_height)
				<< "node " << i;
			const size_t payout = net.node(i).log_lines("got a payout of").size() + net.node(i).log_lines("didn't get a payout in block " + std::to_string(f.first)).size();
			EXPECT_GE(payout, 1u) << "node " << i;
		}
	}
	// The blocks went across: the side that did not find a block saw it come over the P2P network, checked it and
	// handed it to its own daemon (as a relayed Monero block, or as a share with enough PoW for Monero).
	for (uint32_t finder : { a, c }) {
		const uint32_t far = (finder == a) ? c : b;
		for (const std::string& line : net.node(finder).log_lines("SHARE FOUND: mainchain height ")) {
			const uint64_t h = std::stoull(line.substr(line.find("mainchain height ") + 17));
			SCOPED_TRACE("node " + std::to_string(finder) + " found Monero block " + std::to_string(h));
			const bool relayed = net.node(far).log_count("on_monero_block_broadcast: PoW check passed for height = " + std::to_string(h)) > 0;
			const bool as_share = net.node(far).log_count("has enough PoW for Monero") > 0;
			EXPECT_TRUE(relayed || as_share);
			EXPECT_FALSE(net.daemon_block_id(finder == a ? 1 : 0, h).empty());
		}
	}
	// The miners and the node without one: payouts to the wallets that mined, none for the one that did not.
	EXPECT_TRUE(net.node(a).wait_log_count("got a payout of", 1, test_time::scaled_s(10)));
	EXPECT_TRUE(net.node(c).wait_log_count("got a payout of", 1, test_time::scaled_s(10)));
	EXPECT_TRUE(net.node(b).wait_log_count("didn't get a payout in block", 1, test_time::scaled_s(10)));
	EXPECT_EQ(net.node(b).log_count("got a payout of"), 0u);

	// Every found block's coinbase, read back from a daemon, against the split over the window the node kept.
	std::vector<DaemonBlock> blocks;
	for (const auto& f : found) {
		DaemonBlock block;
		std::string error;
		ASSERT_TRUE(read_daemon_block(net.daemon(1), f.second, block, error)) << error;
		blocks.push_back(block);
	}
	for (uint32_t i : { a, b, c }) {
		EXPECT_EQ(net.stop_node(i), 0) << "node " << i << net.describe();
	}
	std::vector<TestWallet> wallets;
	for (uint32_t w = 0; w < 4; ++w) wallets.push_back(make_test_wallet(w));
	std::vector<std::set<uint32_t>> paid;
	check_coinbases(net.node(a).data_dir(), net.sidechain_json(), blocks, wallets, paid);
	// Only the mining wallets are ever paid, and the block found after both had shares pays both.
	bool both = false;
	for (const std::set<uint32_t>& p : paid) {
		for (uint32_t w : p) EXPECT_TRUE((w == 1) || (w == 3)) << "wallet " << w << " was paid without a share";
		both = both || (p == std::set<uint32_t>{ 1, 3 });
	}
	EXPECT_TRUE(both) << "no block paid both mining wallets\n" << story(net);
}

// Two nodes on one daemon, a miner on A. B is hit by a peer sending garbage, then killed with SIGKILL and started
// again: it comes back from its cache and rejoins A, with nothing of the first run lost.
TEST_F(PoolNetwork, GarbagePeerIsBannedAndKilledNodeComesBackFromItsCache)
{
	ASSERT_TRUE(net.add_daemon(daemon_options())) << net.last_error();
	const uint32_t a = net.add_node({ { 0 }, 1, {}, {} });
	const uint32_t b = net.add_node({ { 0 }, 2, { a }, {} });
	ASSERT_NO_FATAL_FAILURE(start_nodes({ a, b }));
	ASSERT_TRUE(net.start_miner(a, "miner-a", true));

	auto agree = [&](size_t min_blocks) {
		const std::string stats = pool_stats(net.node(a));
		const auto found = found_set(net.node(a).found_blocks());
		return !stats.empty() && (found.size() >= min_blocks) && (pool_stats(net.node(b)) == stats) &&
			(found_set(net.node(b).found_blocks()) == found);
	};
	std::string why;
	ASSERT_TRUE(net.wait_mining(0, [&]() { return agree(1); }, why)) << why << net.describe();

	// Garbage from another loopback address: that address is banned, and A's link to B stays.
	const std::string garbage = "\xff\xfe not a quorix peer, just noise \x01\x02\x03\x04\x05\x06\x07\x08";
	EXPECT_TRUE(net.send_to_p2p(b, "127.0.0.2", garbage)) << "the node kept a connection that sent garbage";
	EXPECT_TRUE(ProgramNetwork::wait_until(10, [&]() { return !net.node(b).log_lines("127.0.0.2").empty() && net.node(b).log_count("banned") > 0; }))
		<< story(net);
	for (const std::string& l : net.node(b).log_lines("banned")) {
		EXPECT_EQ(l.find("127.0.0.1"), std::string::npos) << l;
	}
	// A banned address gets no second connection.
	EXPECT_TRUE(net.send_to_p2p(b, "127.0.0.2", std::string(), 10000));

	// Killed and started again, with the miner stopped so that the chain stands still: B has every share back from
	// its cache file, its found blocks are all there, and it is back with A on the same chain.
	net.stop_miners();
	ASSERT_TRUE(ProgramNetwork::wait_until(30, [&]() { return agree(1); })) << net.describe();
	const auto before = found_set(net.node(b).found_blocks());
	const std::string stats_before = pool_stats(net.node(a));
	net.kill_node(b);
	const size_t loaded_before = net.node(b).log_count("BlockCache loaded");
	const size_t handshakes_before = net.node(b).log_count("handshake completed");
	ASSERT_TRUE(net.start_node(b)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&]() { return net.stratum_open(b) && second_stage_reached(net.node(b)); })) << net.describe();

	const std::vector<std::string> loaded = net.node(b).log_lines("BlockCache loaded");
	ASSERT_GT(loaded.size(), loaded_before);
	const std::string& last = loaded.back();
	EXPECT_GE(std::stoull(last.substr(last.find("loaded ") + 7)), before.size()) << last;
	EXPECT_EQ(found_set(net.node(b).found_blocks()), before);

	// The short state first: a long failure message is cut in the middle.
	auto rejoin_state = [&]() {
		std::ostringstream s;
		net.node(b).process().running();
		s << "B: " << net.node(b).process().status_text() << "; handshakes of B: " << net.node(b).log_count("handshake completed") << " (" << handshakes_before << " before the kill)\n"
		  << "stats before: " << stats_before << "\nstats of A:   " << pool_stats(net.node(a)) << "\nstats of B:   " << pool_stats(net.node(b))
		  << "\nfound blocks: A " << found_set(net.node(a).found_blocks()).size() << ", B " << found_set(net.node(b).found_blocks()).size()
		  << " (" << before.size() << " before)\n";
		return s.str();
	};
	ASSERT_TRUE(ProgramNetwork::wait_until(60, [&]() {
		return (net.node(b).log_count("handshake completed") > handshakes_before) && agree(before.size()) && (pool_stats(net.node(b)) == stats_before);
	})) << rejoin_state() << net.describe() << "\n" << story(net);
	EXPECT_EQ(net.stop_node(a), 0) << net.describe();
	EXPECT_EQ(net.stop_node(b), 0) << net.describe();
}

// A node with two daemons: the first one stops, the node notices its feed is gone and moves to the second by itself,
// keeps building templates on it, and a block it finds there is accepted and recorded. Started again while the
// first daemon is still away, its start-up moves past it to the second.
TEST_F(PoolNetwork, NodeMovesToItsSecondDaemon)
{
	ASSERT_TRUE(net.add_daemon(daemon_options())) << net.last_error();
	ASSERT_TRUE(net.add_daemon(daemon_options())) << net.last_error();
	const std::string host0 = "host                    = 127.0.0.1:RPC " + std::to_string(net.shim(0).port());
	const std::string host1 = "host                    = 127.0.0.1:RPC " + std::to_string(net.shim(1).port());
	const std::string zmq1 = "connected to tcp://127.0.0.1:" + std::to_string(net.daemon(1).zmq_pub_port());
	const uint64_t start_height = net.daemon_height(1);

	const uint32_t a = net.add_node({ { 0, 1 }, 1, {}, {} });
	ASSERT_NO_FATAL_FAILURE(start_nodes({ a }));
	ASSERT_TRUE(ProgramNetwork::wait_until(30, [&]() { return net.node(a).log_count(host0) > 0; })) << net.describe();
	EXPECT_EQ(net.node(a).log_count(zmq1), 0u);

	net.daemon(0).pause();
	ASSERT_TRUE(ProgramNetwork::wait_until(30, [&]() { return net.node(a).log_count(zmq1) > 0; })) << net.describe();
	EXPECT_GT(net.node(a).log_count("ZMQ is not running, restarting it"), 0u);

	// A block found on the second daemon's template: accepted there, logged and recorded.
	ASSERT_TRUE(net.start_miner(a, "miner-a", true));
	std::string why;
	ASSERT_TRUE(net.wait_mining(0, [&]() { return !net.node(a).found_blocks().empty(); }, why)) << why << net.describe();
	net.stop_miners();
	const auto found = found_set(net.node(a).found_blocks());
	const auto& first = *found.begin();
	EXPECT_EQ(first.first, start_height);
	EXPECT_EQ(net.daemon_block_id(1, first.first), first.second);
	EXPECT_TRUE(net.node(a).wait_log_count("BLOCK ACCEPTED at height " + std::to_string(start_height), 1, test_time::scaled_s(10)));
	const std::string found_line = "BLOCK FOUND: main chain block at height " + std::to_string(start_height) + " was mined by you";
	EXPECT_TRUE(net.node(a).wait_log_count(found_line, 1, test_time::scaled_s(10)));
	EXPECT_EQ(net.node(a).log_count(found_line), 1u);
	EXPECT_TRUE(net.node(a).wait_log_count("got a payout of", 1, test_time::scaled_s(10)));

	// Started again while the first daemon is still away: the start-up moves on to the second by itself and builds
	// its template on the new tip.
	EXPECT_EQ(net.stop_node(a), 0) << net.describe();
	const size_t host1_before = net.node(a).log_count(host1);
	ASSERT_TRUE(net.start_node(a)) << net.last_error();
	ASSERT_TRUE(ProgramNetwork::wait_until(90, [&]() { return net.stratum_open(a) && (net.node(a).log_count(host1) > host1_before); }))
		<< net.describe();
	EXPECT_TRUE(ProgramNetwork::wait_until(30, [&]() {
		return net.node(a).log_count("new block template at height " + std::to_string(start_height + 1)) > 0;
	})) << net.describe();
	EXPECT_EQ(found_set(net.node(a).found_blocks()), found);
	EXPECT_EQ(net.stop_node(a), 0) << net.describe();
}

} // namespace
} // namespace test
} // namespace quorix

/*
 * Gives side-chain tests a fake node and linked shares without a daemon or RandomX. The fake node
 * answers main-chain lookups from a table and records requests, both under one mutex. The factory
 * derives a share's fields from its parent, the options and the side chain's own functions, and
 * adds the main-chain record this needs to the fake node. A share must be inserted before it can
 * be a parent, since its difficulty is looked up in the chain. Wallets and default main-chain ids
 * are hashed from fixed labels and numbers, so they are the same in each run.
 */
#include "support/share_factory.h"

#include "crypto.h"
#include "hardforks.h"
#include "keccak.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

// RandomX 1.1.x leaks its small cache record when an allocation with large pages fails, which is the normal path
// on a machine without huge pages. That record is the library's, not ours.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:randomx_alloc_cache\n";
}

namespace quorix {
namespace test {

// Height, light mode and VM index are ignored: the same bytes under the same seed hash alike at
// two different heights.
bool TestHasher::calculate(const void* data, size_t size, uint64_t, const hash& seed_hash, hash& result, bool, uint32_t)
{
	++m_calls;
	std::vector<uint8_t> buf(seed_hash.h, seed_hash.h + HASH_SIZE);
	buf.insert(buf.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
	result = keccak_256(buf.data(), buf.size());
	return true;
}

TestHost::TestHost()
{
	// Wallet 0 is also make_share's default miner, so shares built with default options belong to
	// this host's own wallet.
	m_params.m_wallet = make_test_wallet(0).wallet;
}

// Scans the table from the lowest height up, so the lowest record wins if two carry the same id.
// On a miss, data keeps what the caller had in it.
bool TestHost::get_chain_main_by_hash(const hash& id, ChainMain& data) const
{
	std::lock_guard<std::mutex> lock(m_lock);
	for (const auto& it : m_byHeight) {
		if (it.second.id == id) {
			data = it.second;
			return true;
		}
	}
	return false;
}

bool TestHost::get_chain_main_by_height(uint64_t height, ChainMain& data) const
{
	std::lock_guard<std::mutex> lock(m_lock);
	auto it = m_byHeight.find(height);
	if (it == m_byHeight.end()) {
		return false;
	}
	data = it->second;
	return true;
}

MinerData TestHost::get_miner_data() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_minerData;
}

// Despite the name, the blob is recorded before the call returns, so a test can look at it at
// once. The source is dropped.
void TestHost::submit_block_async(std::vector<uint8_t>&& blob, const BlockSource&)
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_submittedBlocks.emplace_back(std::move(blob));
}

void TestHost::update_block_template_async(bool is_alternative)
{
	std::lock_guard<std::mutex> lock(m_lock);
	// An alternative request counts in both counters: three calls, one of them alternative, leave
	// 3 and 1.
	++m_templateUpdates;
	if (is_alternative) {
		++m_alternativeTemplateUpdates;
	}
}

void TestHost::api_update_block_found(const ChainMain* data, const PoolBlock*, bool)
{
	std::lock_guard<std::mutex> lock(m_lock);
	if (data) {
		m_foundBlocks.push_back(*data);
	}
}

void TestHost::add_chain_main(uint64_t height, const difficulty_type& difficulty, uint64_t timestamp)
{
	ChainMain c;
	c.height = height;
	c.difficulty = difficulty;
	c.timestamp = timestamp;
	uint8_t buf[16] = { 'm', 'a', 'i', 'n', 'c', 'h', 'a', 'i', 'n' };
	// The height overwrites the label's ninth letter, so the hash covers eight letters and eight
	// height bytes. The id depends on the height alone: a record with another difficulty at that
	// height has the same id.
	memcpy(buf + 8, &height, 8);
	c.id = keccak_256(buf, sizeof(buf));
	// The mutex is taken in this overload and not here, because std::mutex cannot be locked twice
	// by one thread.
	add_chain_main(c);
}

void TestHost::add_chain_main(const ChainMain& data)
{
	std::lock_guard<std::mutex> lock(m_lock);
	// A second record at the same height replaces the first.
	m_byHeight[data.height] = data;
}

TestWallet make_test_wallet(uint32_t i)
{
	TestWallet w;
	uint8_t seed[12] = { 'w', 'a', 'l', 'l', 'e', 't', 0, 0 };
	memcpy(seed + 8, &i, 4);

	uint8_t s[32];
	// Byte 6 separates the two secrets of one wallet, and bytes 8 to 11 hold the index, so both
	// keys follow from i alone.
	seed[6] = 's';
	hash_to_scalar(seed, sizeof(seed), s);
	memcpy(w.spend_secret.h, s, 32);
	seed[6] = 'v';
	hash_to_scalar(seed, sizeof(seed), s);
	memcpy(w.view_secret.h, s, 32);

	hash spend_pub, view_pub;
	secret_key_to_public_key(w.spend_secret, spend_pub);
	secret_key_to_public_key(w.view_secret, view_pub);
	if (!w.wallet.assign(spend_pub, view_pub, NetworkType::Mainnet)) {
		throw std::runtime_error("test wallet keys were refused");
	}
	return w;
}

TempConfigFile::TempConfigFile(const std::string& json) : m_dir("sidechain"), m_path(m_dir.file("sidechain_config.json"))
{
	std::ofstream f(m_path, std::ios::binary);
	f << json;
}

// The host must name the configuration file before the side chain is built on it. Members are
// destroyed in reverse order: the chain goes first, then the file, and the host that the chain
// points to last.
TestSideChain::TestSideChain(const std::string& config_json)
{
	if (!config_json.empty()) {
		config.reset(new TempConfigFile(config_json));
		host.m_params.m_sidechainConfig = config->path();
	}
	chain.reset(new SideChain(&host, NetworkType::Mainnet));
}

TestSideChain::~TestSideChain() = default;

ShareFactory::ShareFactory(SideChain& chain, TestHost& host) : m_chain(chain), m_host(host)
{
}

// Wallets are made once and kept. Map nodes do not move, so a reference or pointer to one stays
// valid while others are added, until the factory is destroyed.
const TestWallet& ShareFactory::wallet(uint32_t i)
{
	auto it = m_wallets.find(i);
	if (it == m_wallets.end()) {
		it = m_wallets.emplace(i, make_test_wallet(i)).first;
	}
	return it->second;
}

void ShareFactory::ensure_mainchain_record(uint64_t height)
{
	ChainMain c;
	// An existing record is left alone, so a test can set its own difficulty at this height
	// beforehand.
	if (!m_host.get_chain_main_by_height(height, c)) {
		m_host.add_chain_main(height, m_mainchainDifficulty, m_startTimestamp);
	}
}

namespace {

hash prev_id_for_height(uint64_t height)
{
	uint8_t buf[12] = { 'p', 'r', 'e', 'v' };
	memcpy(buf + 4, &height, 8);
	return keccak_256(buf, sizeof(buf));
}

} // namespace

PoolBlock ShareFactory::make_share(const PoolBlock* parent, const Options& opt)
{
	const TestWallet& miner = opt.miner ? *opt.miner : wallet(0);

	PoolBlock b;
	// The parent's height is inherited, not increased. Shares built with default options thus
	// share one main-chain height and one previous id.
	b.m_mainchainHeight = opt.mainchain_height ? opt.mainchain_height : (parent ? parent->m_mainchainHeight : m_startMainchainHeight);
	b.m_majorVersion = hard_fork_version(SideChain::network_type(), b.m_mainchainHeight);
	b.m_minorVersion = b.m_majorVersion;
	b.m_timestamp = opt.timestamp ? opt.timestamp : (parent ? parent->m_timestamp + m_chain.block_time() : m_startTimestamp);
	b.m_prevId = opt.prev_id.empty() ? prev_id_for_height(b.m_mainchainHeight) : opt.prev_id;
	b.m_nonce = opt.nonce;
	b.m_extraNonceSize = 4;
	b.m_extraNonce = opt.extra_nonce;
	b.m_mergeMiningDataSize = 1;
	b.m_mergeMiningData = 0;
	// Slot 0 is a zero placeholder for the miner transaction; the ids from the options follow it.
	b.m_transactions.assign(1, hash());
	b.m_transactions.insert(b.m_transactions.end(), opt.transactions.begin(), opt.transactions.end());
	b.m_minerWallet = miner.wallet;
	b.m_sidechainExtra[0] = 0;
	b.m_sidechainExtra[1] = 0;
	b.m_sidechainExtra[2] = 0;
	b.m_sidechainExtra[3] = opt.extra_nonce;

	if (!parent) {
		b.m_sidechainHeight = 0;
		b.m_difficulty = m_chain.min_diff();
		b.m_cumulativeDifficulty = m_chain.min_diff();
		b.m_txKeySeed = m_chain.consensus_hash();
	}
	else {
		// The key seed changes only when the main-chain tip does: a share on the same previous id
		// reuses its parent's seed.
		b.m_txKeySeed = (parent->m_prevId == b.m_prevId) ? parent->m_txKeySeed : parent->calc_tx_key_seed();
		b.m_parent = parent->m_sidechainId;
		b.m_sidechainHeight = parent->m_sidechainHeight + 1;

		for (const PoolBlock* u : opt.uncles) {
			b.m_uncles.push_back(u->m_sidechainId);
		}
		// Sorting by id makes the result independent of the order in which the caller lists the
		// uncles.
		std::sort(b.m_uncles.begin(), b.m_uncles.end());

		{
			WriteLock lock(*m_chain.index_lock());
			// The chain's own copy is used for the difficulty, so parent may be a separate copy as
			// long as its id is indexed.
			auto it = m_chain.blocks_by_id().find(parent->m_sidechainId);
			if (it == m_chain.blocks_by_id().end()) {
				throw std::runtime_error("make_share: the parent is not in the side chain");
			}
			difficulty_type diff;
			if (m_chain.get_difficulty(it->second, diff) != 0) {
				throw std::runtime_error("make_share: no difficulty for the parent");
			}
			b.m_difficulty = diff;
		}

		// Uncles add their weight too: parent total 5000, own difficulty 1000 and one uncle of 900
		// give 6900.
		b.m_cumulativeDifficulty = parent->m_cumulativeDifficulty + b.m_difficulty;
		for (const PoolBlock* u : opt.uncles) {
			b.m_cumulativeDifficulty += u->m_difficulty;
		}
	}

	generate_tx_keys(b.m_txPubKey, b.m_txSecretKey, b.m_txKeySeed, b.m_prevId);

	if (opt.compute_outputs) {
		const uint64_t h = b.m_mainchainHeight;
		// Rounds down to the RandomX seed height: for 3000000, 2999935 is cut to a multiple of
		// 2048, 2998272. It has to be in place before get_shares runs.
		ensure_mainchain_record((h <= 64) ? 0 : ((h - 65) & ~static_cast<uint64_t>(2047)));

		std::vector<PplnsShare> shares;
		{
			ReadLock lock(*m_chain.index_lock());
			if (!m_chain.get_shares(&b, shares)) {
				throw std::runtime_error("make_share: no PPLNS window");
			}
		}

		std::vector<uint64_t> rewards;
		if (!split_reward(opt.total_reward, shares, rewards)) {
			throw std::runtime_error("make_share: split_reward failed");
		}

		// Wide windows (benchmarks) are computed on several threads; each output on its own is the same.
		const size_t n = shares.size();
		// Sized before the threads start, so that each writes only its own indexes and nothing is
		// reallocated under them.
		b.m_outputKeys.resize(n);
		b.m_outputAmounts.resize(n);
		std::atomic<bool> ok{ true };
		auto compute = [&](size_t begin, size_t end) {
			for (size_t i = begin; i < end; ++i) {
				hash derivation, key;
				if (!generate_key_derivation(shares[i].m_wallet->view_public_key(), b.m_txSecretKey, derivation) ||
					!derive_public_key(derivation, i, shares[i].m_wallet->spend_public_key(), key)) {
					ok = false;
					return;
				}
				const uint8_t view_tag = derive_view_tag(derivation, i);
				b.m_outputKeys[i] = key;
				// The view tag takes the top byte, so a reward must stay below 2^56. Reward
				// 0x8BB2C97000 with tag 0xAB is stored as 0xAB00008BB2C97000.
				b.m_outputAmounts[i] = rewards[i] | (static_cast<uint64_t>(view_tag) << 56);
			}
		};
		// hardware_concurrency may return 0, hence the lower bound of 1. With n = 1000 and 3 parts
		// the slices are 0-332, 333-665 and 666-999; this thread takes the first.
		const size_t parts = (n < 256) ? 1 : std::max<size_t>(1, std::min<size_t>(16, std::thread::hardware_concurrency()));
		std::vector<std::thread> threads;
		for (size_t k = 1; k < parts; ++k) {
			threads.emplace_back(compute, k * n / parts, (k + 1) * n / parts);
		}
		compute(0, n / parts);
		for (std::thread& t : threads) {
			t.join();
		}
		// Checked after the joins: an exception leaving a worker, or a joinable thread being
		// destroyed, would terminate the program.
		if (!ok) {
			throw std::runtime_error("make_share: key derivation failed");
		}
	}

	b.m_sidechainId = b.calculate_sidechain_id(m_chain.consensus_id().data(), m_chain.consensus_id().size());
	// One merge-mined chain (this one): the root is the side-chain id itself.
	b.m_mergeMiningRoot = b.m_sidechainId;

	return b;
}

PoolBlock* ShareFactory::insert(const PoolBlock& share)
{
	PoolBlock* copy = new PoolBlock(share);
	copy->m_verified = true;
	copy->m_invalid = false;
	// The id is read before the pointer is handed over, and the result is looked up by it, so the
	// pointer is not used afterwards.
	const hash id = copy->m_sidechainId;
	m_chain.insert_block_for_tests(copy);
	return m_chain.block_by_id(id);
}

std::vector<PoolBlock*> ShareFactory::build_chain(size_t n, uint32_t wallets, bool compute_outputs)
{
	std::vector<PoolBlock*> result;
	result.reserve(n);
	const PoolBlock* parent = nullptr;
	for (size_t i = 0; i < n; ++i) {
		Options opt;
		// Zero wallets counts as one, which avoids a modulo by zero. Five shares over three
		// wallets are mined by 0, 1, 2, 0, 1.
		opt.miner = &wallet(static_cast<uint32_t>(i % (wallets ? wallets : 1)));
		opt.compute_outputs = compute_outputs;
		PoolBlock* b = insert(make_share(parent, opt));
		result.push_back(b);
		parent = b;
	}
	return result;
}

hash unique_test_id()
{
	static std::atomic<uint64_t> counter{ 0 };
	const uint64_t n = ++counter;
	// The label differs from the one in prev_id_for_height; with equal labels, counter n and
	// height n would give the same hash.
	uint8_t buf[12] = { 't', 'e', 's', 't' };
	memcpy(buf + 4, &n, 8);
	return keccak_256(buf, sizeof(buf));
}

// Height and cumulative difficulty are taken as given, and uncles keep the caller's order, so a
// test can build links that make_share would not.
PoolBlock* add_raw_block(SideChain& chain, const RawBlock& r)
{
	PoolBlock* b = new PoolBlock();
	b->m_sidechainId = unique_test_id();
	b->m_mergeMiningRoot = b->m_sidechainId;
	b->m_sidechainHeight = r.height;
	b->m_parent = r.parent ? r.parent->m_sidechainId : hash();
	b->m_timestamp = r.timestamp;
	b->m_difficulty = r.difficulty;
	b->m_cumulativeDifficulty = r.cumulative_difficulty;
	for (const PoolBlock* u : r.uncles) {
		b->m_uncles.push_back(u->m_sidechainId);
	}
	if (r.wallet) {
		b->m_minerWallet = *r.wallet;
	}
	b->m_txKeySeed = unique_test_id();
	b->m_mainchainHeight = r.mainchain_height;
	b->m_transactions.assign(1, hash());
	b->m_verified = true;
	const hash id = b->m_sidechainId;
	chain.insert_block_for_tests(b);
	return chain.block_by_id(id);
}

// The factory must have been built on this same sc, or the tip would be set in a chain that lacks
// the new shares.
MinerData small_chain_miner_data(TestSideChain& sc, ShareFactory& factory)
{
	MinerData data;
	data.major_version = 16;
	data.height = factory.m_startMainchainHeight;
	memset(data.prev_id.h, 1, HASH_SIZE);
	memset(data.seed_hash.h, 2, HASH_SIZE);
	data.difficulty = difficulty_type(1000000000000ULL, 0);
	data.median_weight = 300000;
	data.already_generated_coins = UINT64_MAX;
	const std::vector<PoolBlock*> chain = factory.build_chain(3, 3, false);
	// Inserting does not move the tip, so it is set by hand.
	sc.chain->set_chain_tip_for_tests(chain.back());
	sc.host.add_chain_main(randomx_seed_height(data.height), factory.m_mainchainDifficulty);
	return data;
}

} // namespace test
} // namespace quorix

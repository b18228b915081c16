// Test-side node and share factory: a fake node that serves main-chain records from a table and records what
// the side chain asks of it, a deterministic hasher, and a factory that builds valid chains of shares with the
// real functions (PPLNS window, reward split, difficulty, key derivations, side-chain id).
#pragma once

#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "quorix.h"
#include "side_chain.h"
#include "support/temp_dir.h"
#include "wallet.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {
namespace test {

// Keccak-256 of (seed hash, data): equal input gives an equal hash, and a different seed a different one.
class TestHasher : public RandomX_Hasher_Base
{
public:
	bool calculate(const void* data, size_t size, uint64_t height, const hash& seed_hash, hash& result,
		bool force_light_mode, uint32_t vm_index) override;

	uint64_t m_calls = 0;
};

// Fake node: main-chain records by height and id, miner data, recorded submissions and template requests.
class TestHost : public SideChainHost
{
public:
	TestHost();

	const Params& params() const override { return m_params; }
	RandomX_Hasher_Base* hasher() const override { return const_cast<TestHasher*>(&m_hasher); }
	bool get_chain_main_by_hash(const hash& id, ChainMain& data) const override;
	bool get_chain_main_by_height(uint64_t height, ChainMain& data) const override;
	MinerData get_miner_data() const override;
	void submit_block_async(std::vector<uint8_t>&& blob, const BlockSource& source) override;
	void update_block_template_async(bool is_alternative) override;
	void api_update_block_found(const ChainMain* data, const PoolBlock* block, bool update_stats_mod) override;
	bool stopped() const override { return false; }

	// Adds a record; its id defaults to a value derived from the height.
	void add_chain_main(uint64_t height, const difficulty_type& difficulty, uint64_t timestamp = 0);
	void add_chain_main(const ChainMain& data);

	Params m_params;
	TestHasher m_hasher;
	MinerData m_minerData;

	mutable std::mutex m_lock;
	std::map<uint64_t, ChainMain> m_byHeight;
	std::vector<std::vector<uint8_t>> m_submittedBlocks;
	uint64_t m_templateUpdates = 0;
	uint64_t m_alternativeTemplateUpdates = 0;
	std::vector<ChainMain> m_foundBlocks;
};

// A wallet with known secret keys.
struct TestWallet
{
	hash spend_secret;
	hash view_secret;
	Wallet wallet;
};

// Deterministic wallet number i (distinct for distinct i).
TestWallet make_test_wallet(uint32_t i);

// Writes a side-chain configuration file into a fresh temporary directory; removed with the object.
class TempConfigFile
{
public:
	explicit TempConfigFile(const std::string& json);
	const std::string& path() const { return m_path; }

private:
	TempDir m_dir;
	std::string m_path;
};

// A side chain with a small window for tests: the settings are written to a configuration file that a TestHost
// hands to the side chain. Pass an empty JSON text for the built-in main chain.
struct TestSideChain
{
	explicit TestSideChain(const std::string& config_json = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}");
	~TestSideChain();

	TestHost host;
	std::unique_ptr<TempConfigFile> config;
	std::unique_ptr<SideChain> chain;
};

// Builds shares that pass every check of the side chain. The main chain under them is made up as well: one Monero
// block per share height step, each with a record in the host so that the PPLNS weight limit can be looked up.
class ShareFactory
{
public:
	ShareFactory(SideChain& chain, TestHost& host);

	struct Options
	{
		const TestWallet* miner = nullptr;          // defaults to wallet 0
		std::vector<const PoolBlock*> uncles;
		uint64_t timestamp = 0;                     // 0: parent's timestamp + block_time (or a fixed start)
		uint64_t mainchain_height = 0;              // 0: parent's (or a fixed start)
		hash prev_id;                               // zero: a value derived from mainchain_height
		uint64_t total_reward = 600000000000ULL;
		uint32_t nonce = 0;
		uint32_t extra_nonce = 0;
		bool compute_outputs = true;                // false: no outputs (for window/difficulty-only tests)
		std::vector<hash> transactions;             // ids after the miner transaction, in block order
	};

	// A share on top of parent (genesis when parent is null). The share is not added to the chain.
	PoolBlock make_share(const PoolBlock* parent, const Options& options);
	PoolBlock make_share(const PoolBlock* parent) { return make_share(parent, Options()); }

	// Indexes a copy of the share in the side chain (verified, no tip update) and returns the held copy.
	PoolBlock* insert(const PoolBlock& share);

	// A chain of n shares from genesis, miners cycling through `wallets` wallets; returns the held copies.
	std::vector<PoolBlock*> build_chain(size_t n, uint32_t wallets = 1, bool compute_outputs = true);

	const TestWallet& wallet(uint32_t i);

	// Main-chain difficulty the host reports at every height.
	difficulty_type m_mainchainDifficulty{ 1000000000000ULL, 0 };
	uint64_t m_startTimestamp = 1700000000;
	uint64_t m_startMainchainHeight = 3000000;

private:
	SideChain& m_chain;
	TestHost& m_host;
	std::map<uint32_t, TestWallet> m_wallets;

	void ensure_mainchain_record(uint64_t height);
};

// Miner data for a template over a three-share chain (three wallets) that `factory` builds in `sc`: the chain's last
// share becomes the tip, and the record at the data's RandomX seed height is added. Monero difficulty 10^12, so no
// test share is a Monero block; the caller sets the side chain's difficulty.
MinerData small_chain_miner_data(TestSideChain& sc, ShareFactory& factory);

// A bare share for window and difficulty tests: only the linking fields, weights and times are set, and its id is
// a fresh unique value. Not a valid share on the wire.
struct RawBlock
{
	uint64_t height = 0;
	const PoolBlock* parent = nullptr;
	uint64_t timestamp = 0;
	difficulty_type difficulty{ 1000, 0 };
	difficulty_type cumulative_difficulty;
	std::vector<const PoolBlock*> uncles;
	const Wallet* wallet = nullptr;
	uint64_t mainchain_height = 3000000;
};

// Builds the share and indexes it in the side chain; returns the held share.
PoolBlock* add_raw_block(SideChain& chain, const RawBlock& r);

// A unique id for hand-built shares.
hash unique_test_id();

} // namespace test
} // namespace quorix

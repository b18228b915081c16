// Block template: template ids and old templates, header, reward and penalty, transaction choice, miner
// transaction and the pool block's aux data.
#include "block_template.h"
#include "crypto.h"
#include "daemon_records.h"
#include "mempool.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain_fixture.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <limits>
#include <set>
#include <sstream>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

constexpr uint64_t UINT64_MAX_VALUE = std::numeric_limits<uint64_t>::max();
constexpr uint64_t TAIL_REWARD = 600000000000ULL;

MinerData make_miner_data()
{
	MinerData d;
	d.major_version = 16;
	d.height = 3000000;
	d.prev_id = test::test_hash(1);
	d.seed_hash = test::test_hash(2);
	d.difficulty = difficulty_type(1000000000000ULL, 0);
	d.median_weight = 300000;
	// Base reward at the tail emission floor keeps the numbers round.
	d.already_generated_coins = UINT64_MAX_VALUE;
	return d;
}

TxMempoolData make_tx(uint64_t n, uint64_t weight, uint64_t fee, uint64_t time_received = 0)
{
	TxMempoolData tx;
	tx.id = test::test_hash(1000 + n);
	tx.weight = weight;
	tx.fee = fee;
	tx.time_received = time_received;
	return tx;
}

// A template on a side chain without shares: its window is the template's own miner alone.
struct TemplateSetup
{
	test::TestSideChain sc;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data = make_miner_data();

	const Params& params() const { return sc.host.m_params; }
	void update() { tpl.update(data, mempool, params()); }

	// One share on the chain, made on the Monero height of `data`.
	void with_tip()
	{
		factory.reset(new test::ShareFactory(*sc.chain, sc.host));
		factory->m_startMainchainHeight = data.height;
		const std::vector<PoolBlock*> chain = factory->build_chain(1, 1, false);
		sc.chain->set_chain_tip_for_tests(chain.back());
		sc.chain->set_difficulty_for_tests(sc.chain->min_diff());
		sc.host.add_chain_main(randomx_seed_height(data.height), factory->m_mainchainDifficulty);
	}
	std::unique_ptr<test::ShareFactory> factory;

	std::set<hash> included() const
	{
		ReadLock lock(tpl.lock());
		const std::vector<hash>& t = tpl.pool_block().m_transactions;
		return std::set<hash>(t.begin() + 1, t.end());
	}
};

// Fixed wall clock for header timestamps.
std::atomic<int64_t> g_wallNow{ 0 };

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateReward, BaseRewardAndPenaltyKnownAnswers)
{
	struct { uint64_t coins, expected; } base_rows[] = {
		{ 0, 35184372088831ULL },
		// What a regtest monerod pays for its block 1.
		{ 17592186044415ULL, 35184338534400ULL },
		// What monerod pays at height 303 before fees (10640212843053568 coins generated).
		{ 10640212843053568ULL, 35164077493412ULL },
		{ UINT64_MAX_VALUE - 1000, TAIL_REWARD },
		{ UINT64_MAX_VALUE, TAIL_REWARD },
	};
	for (const auto& r : base_rows) {
		EXPECT_EQ(BlockTemplate::base_reward(r.coins), r.expected) << r.coins;
	}

	const uint64_t B = 35184372088831ULL;
	struct { uint64_t median, weight, expected; } rows[] = {
		{ 300000, 0, B },
		{ 300000, 300000, B },
		{ 300000, 300001, 35184372088440ULL },
		{ 300000, 600000, 0 },
		{ 300000, 600001, 0 },
		// (2M - W) x W passes 2^64 here: a 64-bit product would wrap.
		{ 1ULL << 33, (1ULL << 33) + 1, B - 1 },
		// B x (2M - W) x W passes 2^128 here.
		{ 1ULL << 50, 3ULL << 49, 26388279066623ULL },
		{ 0, 1, 0 },
		{ UINT64_MAX_VALUE, UINT64_MAX_VALUE, B },
	};
	for (const auto& r : rows) {
		EXPECT_EQ(BlockTemplate::block_reward(B, r.median, r.weight), r.expected) << r.median << " " << r.weight;
	}
}

TEST(BlockTemplateReward, TransactionOrder)
{
	auto tx = [](uint64_t weight, uint64_t fee, const char* id) {
		TxMempoolData t;
		t.weight = weight;
		t.fee = fee;
		t.id = test::H(id);
		return t;
	};
	const char* id_small = "ff00000000000000ff00000000000000ff000000000000000000000000000000";
	const char* id_large = "0000000000000000000000000000000000000000000000000100000000000000";

	struct Row { TxMempoolData a, b; bool a_first; const char* what; } rows[] = {
		{ tx(100, 2000, id_large), tx(100, 1000, id_small), true, "higher fee rate first" },
		{ tx(100, 1000, id_large), tx(200, 2000, id_small), true, "equal rate: lighter first" },
		{ tx(200, 2000, id_small), tx(100, 1000, id_large), false, "equal rate: lighter first (swapped)" },
		{ tx(100, 1000, id_small), tx(100, 1000, id_large), true, "equal rate and weight: smaller id, last word first" },
		{ tx(100, 1000, id_large), tx(100, 1000, id_small), false, "equal rate and weight (swapped)" },
		// fee x weight beyond 2^64: a wrapping product would put b first.
		{ tx(3, 1ULL << 63, id_large), tx(2, 1ULL << 62, id_small), true, "128-bit cross products" },
		{ tx(1ULL << 40, UINT64_MAX_VALUE, id_large), tx((1ULL << 40) + 1, UINT64_MAX_VALUE, id_small), true, "128-bit, near 2^64 fees" },
	};
	for (const Row& r : rows) {
		EXPECT_EQ(BlockTemplate::tx_order_less(r.a, r.b), r.a_first) << r.what;
		EXPECT_EQ(BlockTemplate::tx_order_less(r.b, r.a), !r.a_first) << r.what;
	}
	EXPECT_FALSE(BlockTemplate::tx_order_less(rows[0].a, rows[0].a));
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateIds, OldTemplatesRefusedAndFailedUpdates)
{
	TemplateSetup s;

	uint64_t h, sh;
	difficulty_type d, ad, sd;
	EXPECT_FALSE(s.tpl.get_difficulties(0, h, sh, d, ad, sd)) << "id 0 is never a built template";

	for (uint32_t i = 1; i <= 6; ++i) {
		s.data.height = 3000000 + i;
		s.update();
		ASSERT_EQ(s.tpl.template_id(), i);
	}
	for (uint32_t id = 0; id <= 8; ++id) {
		const bool known = (id >= 2) && (id <= 6);
		EXPECT_EQ(s.tpl.get_difficulties(id, h, sh, d, ad, sd), known) << id;
		if (known) {
			EXPECT_EQ(h, 3000000 + id) << "id " << id << " answers with its own template";
			EXPECT_EQ(d, s.data.difficulty);
			EXPECT_EQ(sd, s.sc.chain->min_diff());
			EXPECT_EQ(ad, difficulty_type(UINT64_MAX_VALUE, UINT64_MAX_VALUE));
		}
		EXPECT_EQ(s.tpl.get_aux_chains(id).size(), 0u);
	}

	// A hard fork this node does not know: two errors, nothing changes.
	const std::vector<uint8_t> blob_before = s.tpl.template_blob();
	MinerData fork = s.data;
	fork.major_version = 17;
	const auto lines = logged_lines(1, [&] { s.tpl.update(fork, s.mempool, s.params()); });
	EXPECT_EQ(count_containing(lines, "got hardfork version 17, expected <= 16"), 1u);
	EXPECT_EQ(count_containing(lines, "does not support the Monero FCMP++/Carrot hardfork"), 1u);
	EXPECT_EQ(s.tpl.template_id(), 6u);
	EXPECT_EQ(s.tpl.template_blob(), blob_before);

	// A failed update gives its id back. Here the PPLNS window cannot be built: on a chain with a tip, a Monero
	// height whose RandomX seed block the node does not know.
	s.with_tip();
	MinerData unknown_seed = s.data;
	unknown_seed.height = 3100000;
	const auto fail_lines = logged_lines(4, [&] { s.tpl.update(unknown_seed, s.mempool, s.params()); });
	EXPECT_EQ(count_containing(fail_lines, "using old block template with ID = 6"), 1u);
	EXPECT_EQ(s.tpl.template_id(), 6u);
	EXPECT_EQ(s.tpl.template_blob(), blob_before);
	EXPECT_EQ(s.tpl.height(), 3000006u);
	// The failed update had already saved template 6 into the slot of template 2.
	EXPECT_FALSE(s.tpl.get_difficulties(2, h, sh, d, ad, sd));
	EXPECT_TRUE(s.tpl.get_difficulties(3, h, sh, d, ad, sd));
	EXPECT_TRUE(s.tpl.get_difficulties(6, h, sh, d, ad, sd));
	EXPECT_EQ(h, 3000006u);

	s.update();
	EXPECT_EQ(s.tpl.template_id(), 7u) << "the next success reuses the failed id";
	EXPECT_TRUE(s.tpl.get_difficulties(6, h, sh, d, ad, sd));
	EXPECT_FALSE(s.tpl.get_difficulties(2, h, sh, d, ad, sd));
}

// Readers (share checks, Stratum, miner) look templates up by id while the main loop rebuilds: every answer must be
// the whole template of that id, never a half-built one.
TEST(BlockTemplateIds, ReadersDuringUpdates)
{
	TemplateSetup s;
	s.data.height = 3000001;
	s.update();
	std::atomic<bool> done{ false };
	std::atomic<uint64_t> answers{ 0 }, wrong{ 0 };
	std::thread reader([&] {
		while (!done.load()) {
			uint32_t id;
			{
				ReadLock lock(s.tpl.lock());
				id = s.tpl.template_id();
			}
			for (uint32_t k = 0; k < 5; ++k) {
				uint64_t h, sh;
				difficulty_type d, ad, sd;
				if (s.tpl.get_difficulties(id - k, h, sh, d, ad, sd)) {
					++answers;
					if (h != 3000000 + (id - k)) {
						++wrong;
					}
				}
			}
		}
	});
	// Updates start once the reader runs (bounded wait), so the two overlap even on a loaded machine.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while ((answers.load() == 0) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::yield();
	}
	for (uint32_t i = 2; i <= 30; ++i) {
		s.data.height = 3000000 + i;
		s.update();
	}
	done = true;
	reader.join();
	EXPECT_GT(answers.load(), 0u);
	EXPECT_EQ(wrong.load(), 0u);
}

TEST(BlockTemplateIds, FirstFailedUpdateRestoresTheEmptyTemplate)
{
	TemplateSetup s;
	s.with_tip();
	MinerData unknown_seed = s.data;
	unknown_seed.height = 3100000;
	s.tpl.update(unknown_seed, s.mempool, s.params());
	EXPECT_EQ(s.tpl.template_id(), 0u);
	EXPECT_TRUE(s.tpl.template_blob().empty());
	s.update();
	EXPECT_EQ(s.tpl.template_id(), 1u);
}

TEST(BlockTemplateHeader, BytesAndTimestamp)
{
	TemplateSetup s;
	g_wallNow = 1800000000;
	set_wall_clock_override([]() -> int64_t { return g_wallNow.load(); });

	struct Row { uint8_t major; uint64_t median; uint64_t timestamp; bool warned; } rows[] = {
		{ 16, 0, 1800000000, false },
		{ 16, 1799999999, 1800000000, false },
		{ 16, 1800000000, 1800000001, true },   // a median not in the past
		{ 14, 1800000123, 1800000124, true },   // minor version stays 16
	};
	for (const Row& r : rows) {
		s.data.major_version = r.major;
		s.data.median_timestamp = r.median;
		const auto lines = logged_lines(2, [&] { s.update(); });
		EXPECT_EQ(count_containing(lines, "timestamp adjusted from 1800000000 to " + std::to_string(r.timestamp) +
			". Fix your system time!"), r.warned ? 1u : 0u);

		std::vector<uint8_t> expected = { r.major, 16 };
		write_varint(r.timestamp, expected);
		expected.insert(expected.end(), s.data.prev_id.h, s.data.prev_id.h + HASH_SIZE);
		const size_t nonce_offset = expected.size();
		expected.insert(expected.end(), 4, 0);

		ReadLock lock(s.tpl.lock());
		const std::vector<uint8_t>& blob = s.tpl.template_blob();
		ASSERT_GE(blob.size(), expected.size());
		EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + expected.size()), expected);
		EXPECT_EQ(s.tpl.nonce_offset(), nonce_offset);
		EXPECT_EQ(s.tpl.header_size(), expected.size());
		EXPECT_EQ(s.tpl.miner_tx_offset(), expected.size());
		EXPECT_EQ(s.tpl.timestamp(), r.timestamp);
		EXPECT_EQ(s.tpl.pool_block().m_minorVersion, 16);
		EXPECT_EQ(s.tpl.pool_block().m_majorVersion, r.major);
	}
	set_wall_clock_override(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------------
// Transaction choice

class BlockTemplateSelection : public ::testing::Test
{
protected:
	void SetUp() override
	{
		s_now = 1000;
		set_steady_clock_override([]() -> int64_t { return s_now * 1000000; });
		// The miner transaction's size with an empty block, for median weights just above it.
		s.update();
		ReadLock lock(s.tpl.lock());
		m_minerTxSize = s.tpl.miner_tx_size();
	}
	void TearDown() override { set_steady_clock_override(nullptr); }

	static inline int64_t s_now = 0;
	TemplateSetup s;
	uint64_t m_minerTxSize = 0;
};

TEST_F(BlockTemplateSelection, Table)
{
	struct Row
	{
		const char* what;
		uint64_t median_extra;              // median weight = miner transaction size + this; 0: 300000
		std::vector<TxMempoolData> txs;
		std::vector<uint64_t> expected;     // numbers of the included transactions
	};

	std::vector<Row> rows;
	rows.push_back({ "exactly 5 s old is left out, 6 s old is taken", 0,
		{ make_tx(1, 1000, 1000000, 995), make_tx(2, 1000, 1000000, 994) }, { 2 } });
	rows.push_back({ "a fee of 6000000000 is taken at once, one unit less waits", 0,
		{ make_tx(1, 1000, 6000000000ULL, 1000), make_tx(2, 1000, 5999999999ULL, 1000) }, { 1 } });
	rows.push_back({ "all fit: zero-fee transactions are taken", 0,
		{ make_tx(1, 1000, 0), make_tx(2, 1000, 1000) }, { 1, 2 } });
	rows.push_back({ "greedy: zero-fee transactions are not", 1500,
		{ make_tx(1, 1000, 0), make_tx(2, 1000, 1000), make_tx(3, 1000, 999) }, { 2 } });
	// Replacement looks back at most 100 picks: P0 (heaviest, best rate) is picked first, then k light ones; T is
	// worth more than P0 but only fits in P0's place.
	auto replacement_row = [](const char* what, uint64_t k, std::vector<uint64_t> expected) {
		Row r{ what, 700, {}, {} };
		r.txs.push_back(make_tx(0, 500, 1000000000ULL));
		for (uint64_t i = 1; i <= k; ++i) {
			r.txs.push_back(make_tx(i, 1, 1900000ULL));
			expected.push_back(i);
		}
		r.txs.push_back(make_tx(999, 600, 1100000000ULL));
		r.expected = expected;
		return r;
	};
	rows.push_back(replacement_row("replacement within the last 100 picks", 99, { 999 }));
	rows.push_back(replacement_row("no replacement 101 picks back", 100, { 0 }));

	for (const Row& r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<TxMempoolData> none;
		s.mempool.swap_backlog(none);
		for (const TxMempoolData& tx : r.txs) {
			s.mempool.add(tx);
		}
		s.data.median_weight = r.median_extra ? (m_minerTxSize + r.median_extra) : 300000;
		s.update();

		std::set<hash> expected;
		for (uint64_t n : r.expected) {
			expected.insert(make_tx(n, 0, 0).id);
		}
		EXPECT_EQ(s.included(), expected);

		// The blob lists the same ids, and the count matches.
		ReadLock lock(s.tpl.lock());
		EXPECT_EQ(s.tpl.tx_count(), expected.size());
		const std::vector<uint8_t>& blob = s.tpl.template_blob();
		const size_t ids_begin = blob.size() - expected.size() * HASH_SIZE;
		std::set<hash> in_blob;
		for (size_t i = 0; i < expected.size(); ++i) {
			hash id;
			memcpy(id.h, blob.data() + ids_begin + i * HASH_SIZE, HASH_SIZE);
			in_blob.insert(id);
		}
		EXPECT_EQ(in_blob, expected);
		EXPECT_GE(s.tpl.final_reward(), TAIL_REWARD);
	}
}

TEST_F(BlockTemplateSelection, PenaltyIsPaidWhenTheFeeIsWorthIt)
{
	// One transaction that pushes the block just over the median: taken when its fee beats the penalty.
	s.data.median_weight = m_minerTxSize + 1000;
	const uint64_t weight = 1001;
	const uint64_t w = m_minerTxSize + weight;
	const uint64_t penalty = TAIL_REWARD - BlockTemplate::block_reward(TAIL_REWARD, s.data.median_weight, w);
	ASSERT_GT(penalty, 0u);

	s.mempool.add(make_tx(1, weight, penalty));
	s.update();
	EXPECT_TRUE(s.included().empty()) << "a fee equal to the penalty does not raise the reward";

	s.mempool.remove({ make_tx(1, 0, 0).id });
	s.mempool.add(make_tx(2, weight, penalty + 1));
	s.update();
	EXPECT_EQ(s.included().size(), 1u);
	EXPECT_EQ(s.tpl.final_reward(), TAIL_REWARD + 1);
}

TEST_F(BlockTemplateSelection, CandidateLimitFromTheSizeEstimate)
{
	// Equal fee rates throughout, weights in pairs: the cap keeps the lightest, and of equal weights the smaller id.
	std::vector<TxMempoolData> txs;
	for (uint64_t i = 0; i < 10; ++i) {
		const uint64_t weight = 1000 - (i / 2);
		txs.push_back(make_tx(i, weight, weight * 1000));
		s.mempool.add(txs.back());
	}
	std::sort(txs.begin(), txs.end(), [](const TxMempoolData& a, const TxMempoolData& b) {
		return (a.weight != b.weight) ? (a.weight < b.weight) : (a.id < b.id);
	});

	// Enough outputs to fill the share: no transaction hash fits.
	s.tpl.shares().assign(3400, s.tpl.shares().empty() ? PplnsShare{ difficulty_type(1, 0), &s.params().m_wallet } : s.tpl.shares()[0]);
	auto lines = logged_lines(6, [&] { s.tpl.select_mempool_transactions(s.mempool); });
	EXPECT_TRUE(s.tpl.candidates().empty());
	EXPECT_EQ(count_containing(lines, "0 transactions can be taken with current block size limit"), 1u);
	EXPECT_EQ(count_containing(lines, "mempool has 10 transactions, taking 0 transactions from it"), 1u);

	// Shrinking the window makes room for hashes one by one: the first few kept are the best by fee rate.
	const PplnsShare one{ difficulty_type(1, 0), &s.params().m_wallet };
	for (size_t n = 3400; n > 0; --n) {
		s.tpl.shares().assign(n, one);
		s.tpl.select_mempool_transactions(s.mempool);
		const size_t k = s.tpl.candidates().size();
		if (k == 0) {
			continue;
		}
		ASSERT_LE(k, 2u);
		std::set<hash> got, best;
		for (const TxMempoolData& tx : s.tpl.candidates()) {
			got.insert(tx.id);
		}
		for (size_t i = 0; i < k; ++i) {
			best.insert(txs[i].id);
		}
		EXPECT_EQ(got, best);
		break;
	}
	s.tpl.shares().clear();
}

// ---------------------------------------------------------------------------------------------------------------------
// Miner transaction

class BlockTemplateMinerTx : public ::testing::Test
{
protected:
	void SetUp() override
	{
		s.update();
		for (uint32_t i = 0; i < 128; ++i) {
			m_wallets.push_back(test::make_test_wallet(i));
		}
	}

	std::vector<PplnsShare> shares(size_t n)
	{
		std::vector<PplnsShare> v;
		for (size_t i = 0; i < n; ++i) {
			v.push_back(PplnsShare{ difficulty_type(1, 0), &m_wallets[i].wallet });
		}
		return v;
	}

	// The layout every node writes: version 2, unlock height + 60, one generation input, the outputs, the extra with
	// transaction key, extra nonce of E zero bytes and the merge-mining tag with a zero root, no ring signatures.
	std::vector<uint8_t> expected_tx(const std::vector<uint64_t>& amounts, const std::vector<hash>& keys,
		const std::vector<uint8_t>& tags, uint64_t extra_nonce_size, size_t* extra_nonce_offset)
	{
		const PoolBlock& b = s.tpl.pool_block();
		std::vector<uint8_t> t = { 2 };
		write_varint(s.data.height + 60, t);
		t.push_back(1);
		t.push_back(0xFF);
		write_varint(s.data.height, t);
		write_varint(amounts.size(), t);
		for (size_t i = 0; i < amounts.size(); ++i) {
			write_varint(amounts[i], t);
			t.push_back(3);
			t.insert(t.end(), keys[i].h, keys[i].h + HASH_SIZE);
			t.push_back(tags[i]);
		}
		std::vector<uint8_t> extra = { 1 };
		extra.insert(extra.end(), b.m_txPubKey.h, b.m_txPubKey.h + HASH_SIZE);
		extra.push_back(2);
		extra.push_back(static_cast<uint8_t>(extra_nonce_size));
		const size_t nonce_in_extra = extra.size();
		extra.insert(extra.end(), extra_nonce_size, 0);
		extra.push_back(3);
		std::vector<uint8_t> tag;
		write_varint(b.m_mergeMiningData, tag);
		extra.push_back(static_cast<uint8_t>(tag.size() + 32));
		extra.insert(extra.end(), tag.begin(), tag.end());
		extra.insert(extra.end(), 32, 0);
		write_varint(extra.size(), t);
		*extra_nonce_offset = t.size() + nonce_in_extra;
		t.insert(t.end(), extra.begin(), extra.end());
		t.push_back(0);
		return t;
	}

	TemplateSetup s;
	std::vector<test::TestWallet> m_wallets;
};

TEST_F(BlockTemplateMinerTx, ByteExactFor1And2And128Shares)
{
	for (size_t n : { 1, 2, 128 }) {
		SCOPED_TRACE(n);
		const std::vector<PplnsShare> sh = shares(n);
		std::vector<uint64_t> amounts;
		uint64_t amount_bytes = 0;
		for (size_t i = 0; i < n; ++i) {
			amounts.push_back(1000000000ULL * (i + 1) + i);
			amount_bytes += varint_size(amounts.back());
		}
		s.tpl.rewards() = amounts;

		// Dry run: zero keys and view tags; the pool block's output lists stay empty.
		ASSERT_EQ(s.tpl.create_miner_tx(s.data, sh, amount_bytes, true), BlockTemplate::MINER_TX_OK);
		size_t extra_nonce_offset = 0;
		const std::vector<uint8_t> dry = expected_tx(amounts, std::vector<hash>(n), std::vector<uint8_t>(n, 0), 4, &extra_nonce_offset);
		EXPECT_EQ(s.tpl.miner_tx(), dry);
		EXPECT_EQ(s.tpl.extra_nonce_offset(), extra_nonce_offset);
		EXPECT_TRUE(s.tpl.pool_block().m_outputKeys.empty());
		EXPECT_TRUE(s.tpl.pool_block().m_outputAmounts.empty());

		// Real run: one-time keys and view tags of each share's wallet.
		ASSERT_EQ(s.tpl.create_miner_tx(s.data, sh, amount_bytes, false), BlockTemplate::MINER_TX_OK);
		std::vector<hash> keys;
		std::vector<uint8_t> tags;
		for (size_t i = 0; i < n; ++i) {
			hash derivation, key;
			ASSERT_TRUE(generate_key_derivation(m_wallets[i].wallet.view_public_key(), s.tpl.pool_block().m_txSecretKey, derivation));
			ASSERT_TRUE(derive_public_key(derivation, i, m_wallets[i].wallet.spend_public_key(), key));
			keys.push_back(key);
			tags.push_back(derive_view_tag(derivation, i));
		}
		const std::vector<uint8_t> real = expected_tx(amounts, keys, tags, 4, &extra_nonce_offset);
		EXPECT_EQ(s.tpl.miner_tx(), real);
		EXPECT_EQ(real.size(), dry.size());
		if (n == 128) {
			const size_t count_at = 1 + varint_size(s.data.height + 60) + 2 + varint_size(s.data.height);
			EXPECT_EQ(real[count_at], 0x80);
			EXPECT_EQ(real[count_at + 1], 0x01);
		}

		// The share writer that peers read rebuilds exactly these bytes from the pool block.
		PoolBlock b = s.tpl.pool_block();
		ASSERT_EQ(b.m_outputKeys, keys);
		// The update left the root of job 0 in the pool block; the template's own bytes keep it zero.
		b.m_mergeMiningRoot = hash();
		size_t header_size = 0, miner_tx_size = 0;
		const std::vector<uint8_t> main = b.serialize_main_part(&header_size, &miner_tx_size);
		EXPECT_EQ(std::vector<uint8_t>(main.begin() + header_size, main.begin() + header_size + miner_tx_size), real);
	}
}

TEST_F(BlockTemplateMinerTx, ExtraNonceAbsorbsSavedAmountBytes)
{
	const uint64_t big = 1ULL << 42;     // 7 varint bytes
	const uint64_t small = 1ULL << 35;   // 6 varint bytes

	// Dry run with three 7-byte amounts, real run with 6-byte ones: E = 4 + 3 keeps the size.
	const std::vector<PplnsShare> sh = shares(3);
	s.tpl.rewards() = { big, big, big };
	ASSERT_EQ(s.tpl.create_miner_tx(s.data, sh, 21, true), BlockTemplate::MINER_TX_OK);
	const size_t dry_size = s.tpl.miner_tx().size();
	s.tpl.rewards() = { small, small, small };
	int result = 0;
	auto lines = logged_lines(4, [&] { result = s.tpl.create_miner_tx(s.data, sh, 21, false); });
	ASSERT_EQ(result, BlockTemplate::MINER_TX_OK);
	EXPECT_EQ(count_containing(lines, "increased EXTRA_NONCE from 4 to 7 bytes to maintain miner tx weight"), 1u);
	EXPECT_EQ(s.tpl.miner_tx().size(), dry_size);
	EXPECT_EQ(s.tpl.pool_block().m_extraNonceSize, 7u);
	const std::vector<uint8_t>& tx = s.tpl.miner_tx();
	EXPECT_EQ(tx[s.tpl.extra_nonce_offset() - 1], 7) << "the extra-nonce size byte sits right before the nonce";
	EXPECT_EQ(tx[s.tpl.extra_nonce_offset() - 2], 2);

	// Eleven bytes saved would need a 15-byte extra nonce.
	const std::vector<PplnsShare> sh11 = shares(11);
	s.tpl.rewards().assign(11, small);
	lines = logged_lines(5, [&] { result = s.tpl.create_miner_tx(s.data, sh11, 77, false); });
	EXPECT_EQ(result, BlockTemplate::MINER_TX_EXTRA_NONCE_TOO_LARGE);
	EXPECT_EQ(count_containing(lines, "create_miner_tx: corrected_extra_nonce_size (15) is too large"), 1u);

	// Amount byte counts that do not match are refused.
	s.tpl.rewards().assign(3, big);
	lines = logged_lines(1, [&] {
		EXPECT_EQ(s.tpl.create_miner_tx(s.data, sh, 20, true), BlockTemplate::MINER_TX_DRY_RUN_MISMATCH);
		EXPECT_EQ(s.tpl.create_miner_tx(s.data, sh, 20, false), BlockTemplate::MINER_TX_TOO_MANY_AMOUNT_BYTES);
	});
	EXPECT_EQ(count_containing(lines, "incorrect miner rewards during the dry run (21 != 20)"), 1u);
	EXPECT_EQ(count_containing(lines, "incorrect miner rewards during the real run (21 > 20)"), 1u);
}

TEST_F(BlockTemplateMinerTx, FailedKeyDerivationWritesAZeroKeyAndIsCounted)
{
	// A view key that is not a curve point.
	test::TestWallet bad = m_wallets[0];
	hash key;
	hash derivation;
	for (uint8_t i = 2;; ++i) {
		key = hash();
		key.h[0] = i;
		if (!generate_key_derivation(key, s.tpl.pool_block().m_txSecretKey, derivation)) {
			break;
		}
	}
	bad.wallet.m_viewKey = key;

	std::vector<PplnsShare> sh = shares(2);
	sh[1].m_wallet = &bad.wallet;
	s.tpl.rewards() = { 1000, 2000 };
	int result = 0;
	const auto lines = logged_lines(1, [&] { result = s.tpl.create_miner_tx(s.data, sh, 4, false); });
	EXPECT_EQ(result, BlockTemplate::MINER_TX_OK) << "peers rebuild the same zero key, so the share stays valid";
	EXPECT_EQ(count_containing(lines, "get_eph_public_key failed at index 1"), 1u);
	EXPECT_EQ(s.tpl.key_derivation_failures(), 1u);
	ASSERT_EQ(s.tpl.pool_block().m_outputKeys.size(), 2u);
	EXPECT_FALSE(s.tpl.pool_block().m_outputKeys[0].empty());
	EXPECT_TRUE(s.tpl.pool_block().m_outputKeys[1].empty());
}

// A window of twelve wallets whose dry-run amounts (all fees counted) take a byte more each than the final ones:
// twelve bytes saved is more than the extra nonce can take, so the update readjusts the miner transaction.
TEST(BlockTemplateUpdate, ReadjustsWhenTheExtraNonceWouldGrowTooLarge)
{
	test::TestSideChain sc;
	test::ShareFactory factory(*sc.chain, sc.host);
	const std::vector<PoolBlock*> chain = factory.build_chain(12, 12, false);
	sc.chain->set_chain_tip_for_tests(chain.back());
	sc.host.add_chain_main(randomx_seed_height(factory.m_startMainchainHeight), factory.m_mainchainDifficulty);
	sc.chain->set_difficulty_for_tests(sc.chain->min_diff());

	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	MinerData data = make_miner_data();
	data.height = factory.m_startMainchainHeight;
	// Never fits (weight above twice the median), but counts in the dry run's amounts.
	mempool.add(make_tx(1, 10000000, 60000000000000ULL));

	const auto lines = logged_lines(4, [&] { tpl.update(data, mempool, sc.host.m_params); });
	EXPECT_EQ(count_containing(lines, "Readjusting miner_tx to reduce extra nonce size"), 1u);
	EXPECT_EQ(count_containing(lines, "New extra nonce size = 4"), 1u);
	EXPECT_EQ(count_containing(lines, "using old block template"), 0u);

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.template_id(), 1u);
	EXPECT_EQ(tpl.final_reward(), TAIL_REWARD);
	EXPECT_EQ(tpl.tx_count(), 0u);
	EXPECT_EQ(tpl.pool_block().m_outputKeys.size(), 12u);
	EXPECT_EQ(tpl.pool_block().m_extraNonceSize, 4u);
	uint64_t sum = 0;
	for (uint64_t a : tpl.pool_block().m_outputAmounts) {
		sum += a & 0x00FFFFFFFFFFFFFFULL;
	}
	EXPECT_EQ(sum, TAIL_REWARD);
	// The blob is header, miner transaction and a zero transaction count.
	ASSERT_EQ(tpl.template_blob().size(), tpl.header_size() + tpl.miner_tx_size() + 1);
	EXPECT_EQ(tpl.template_blob().back(), 0);
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateUpdate, AuxDataMap)
{
	TemplateSetup s;
	s.update();
	{
		ReadLock lock(s.tpl.lock());
		EXPECT_TRUE(s.tpl.pool_block().m_auxData.empty());
		EXPECT_EQ(s.tpl.pool_block().m_sidechainExtra[1], 0x00041201u);
	}

	Params& p = s.sc.host.m_params;
	const test::TestWallet sub = test::make_test_wallet(77);
	p.m_subaddress = sub.wallet;
	p.m_onionPubkey = test::test_hash(5);
	p.m_i2pPubkey = test::test_hash(6);

	AuxChainData a;
	a.chain_id = test::test_hash(10);
	a.aux_hash = test::test_hash(11);
	a.difficulty = difficulty_type(0x10, 0);
	AuxChainData b;
	b.chain_id = test::test_hash(12);
	b.aux_hash = test::test_hash(13);
	b.difficulty = difficulty_type(300, 5);
	s.data.aux_chains = { a, b };
	s.data.aux_nonce = 7;
	s.update();

	auto key_entry = [](const hash& k) {
		std::vector<uint8_t> v(k.h, k.h + HASH_SIZE);
		v.push_back(0);
		v.push_back(0);
		return v;
	};
	std::vector<uint8_t> va(a.aux_hash.h, a.aux_hash.h + HASH_SIZE);
	va.push_back(0x10);
	va.push_back(0);
	std::vector<uint8_t> vb(b.aux_hash.h, b.aux_hash.h + HASH_SIZE);
	vb.push_back(0xAC);
	vb.push_back(0x02);
	vb.push_back(5);

	const AuxDataMap expected = {
		{ a.chain_id, va },
		{ b.chain_id, vb },
		{ test::H("40b20e14c59edc3257b171b0f37627018e9245edd52a690bf6d9e621a098b96a"), key_entry(sub.wallet.view_public_key()) },
		{ test::H("d86c7ac504c8446348240c1f32a9a4494eac98f1d1b483ce48bbbc5c89752ed5"), key_entry(p.m_onionPubkey) },
		{ test::H("a21757c8c5acab79e4c0b852f661c1350ec27ec457cd53d3707eeacf87a710d2"), key_entry(p.m_i2pPubkey) },
	};
	ReadLock lock(s.tpl.lock());
	EXPECT_EQ(s.tpl.pool_block().m_auxData, expected);
	EXPECT_EQ(s.tpl.pool_block().m_auxNonce, 7u);
	EXPECT_EQ(s.tpl.pool_block().m_auxChains.size(), 2u);
	EXPECT_EQ(s.tpl.aux_difficulty(), difficulty_type(0x10, 0));
}

TEST(BlockTemplateUpdate, ShuffleOfTheChosenOrder)
{
	TemplateSetup s;
	// The standard engine's first outputs are 14514284786278117030 and 4620546740167642908: j = 0 + (r x 3) >> 64 = 2,
	// then j = 1 + (r x 2) >> 64 = 1.
	s.tpl.rng() = std::mt19937_64();
	s.tpl.tx_order() = { 0, 1, 2 };
	s.tpl.shuffle_tx_order();
	EXPECT_EQ(s.tpl.tx_order(), (std::vector<int32_t>{ 2, 1, 0 }));

	// Fewer than two entries draw nothing.
	s.tpl.rng() = std::mt19937_64();
	s.tpl.tx_order() = { 5 };
	s.tpl.shuffle_tx_order();
	EXPECT_EQ(s.tpl.tx_order(), (std::vector<int32_t>{ 5 }));
	EXPECT_EQ(s.tpl.rng()(), 14514284786278117030ULL);
}

TEST(BlockTemplateUpdate, LogLinesAndKeyWarmUp)
{
	test::TestSideChain sc;
	test::ShareFactory factory(*sc.chain, sc.host);
	const std::vector<PoolBlock*> chain = factory.build_chain(5, 5, false);
	sc.chain->set_chain_tip_for_tests(chain.back());
	sc.chain->set_difficulty_for_tests(sc.chain->min_diff());
	sc.host.add_chain_main(randomx_seed_height(factory.m_startMainchainHeight), factory.m_mainchainDifficulty);

	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	mempool.add(make_tx(1, 2000, 30000000));
	mempool.add(make_tx(2, 3000, 40000000));
	MinerData data = make_miner_data();
	data.height = factory.m_startMainchainHeight;

	g_keyDerivationCache->clear(0);
	const auto lines = logged_lines(6, [&] { tpl.update(data, mempool, sc.host.m_params); });
	for (const char* text : { "BlockTemplate::update started", "BlockTemplate::update batch start",
		"BlockTemplate::update batch, stage 2 start", "BlockTemplate::update batch end",
		"mempool has 2 transactions, taking 2 transactions from it",
		"base  reward = 0.600000000000 KAV, 2 transactions, fees = 0.000070000000 KAV, weight = 5000",
		"final reward = 0.600070000000 KAV, weight = ", ", outputs = 5, 2 of 2 transactions included" }) {
		EXPECT_EQ(count_containing(lines, text), 1u) << text;
	}
	// The warm-up left one derivation and one derived key per output in the cache.
	EXPECT_GE(g_keyDerivationCache->num_derivations(), 5u);
	EXPECT_GE(g_keyDerivationCache->num_public_keys(), 5u);

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.final_reward(), TAIL_REWARD + 70000000);
	EXPECT_EQ(tpl.pool_block().m_transactions.size(), 3u);
	EXPECT_TRUE(tpl.pool_block().m_transactions[0].empty()) << "the miner transaction's slot";
	EXPECT_EQ(tpl.extra_nonce_offset(), tpl.header_size() + (tpl.miner_tx_size() - (1 + 32 + 1 + 1 + 4 + 1 + 1 + 1 + 32 + 1)) + 1 + 32 + 2);
}

// A template from a real monerod's get_miner_data reply (height 303, two transactions in its pool): the reward is
// what that daemon paid for the block it built from the same pool.
TEST(BlockTemplateUpdate, FromARealMinerDataReply)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/monerod/get_miner_data_2pool_txs.json", std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	const std::string reply = ss.str();
	ASSERT_FALSE(reply.empty());

	MinerData data;
	ASSERT_EQ(read_miner_data_reply(reply.data(), reply.size(), data), MinerDataReply::Ok);
	ASSERT_EQ(data.tx_backlog.size(), 2u);

	test::TestSideChain sc;
	BlockTemplate tpl(sc.chain.get(), &sc.host.m_hasher);
	Mempool mempool;
	mempool.swap_backlog(data.tx_backlog);
	tpl.update(data, mempool, sc.host.m_params);

	ReadLock lock(tpl.lock());
	EXPECT_EQ(tpl.template_id(), 1u);
	EXPECT_EQ(tpl.height(), 303u);
	EXPECT_EQ(tpl.difficulty(), difficulty_type(1, 0));
	EXPECT_EQ(tpl.final_reward(), 35169287893412ULL);
	EXPECT_EQ(tpl.tx_count(), 2u);
	const std::vector<uint8_t>& blob = tpl.template_blob();
	EXPECT_EQ(blob[0], 16);
	EXPECT_EQ(blob[1], 16);
	EXPECT_EQ(memcmp(blob.data() + tpl.nonce_offset() - HASH_SIZE, test::H("88b6dabf064b343aa045c3f5d3c2450cc7e6402657ac90d3674e3ab3108407e3").h, HASH_SIZE), 0);
	const std::set<hash> ids(tpl.pool_block().m_transactions.begin() + 1, tpl.pool_block().m_transactions.end());
	EXPECT_EQ(ids, (std::set<hash>{ test::H("35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1"),
		test::H("565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea") }));
}

} // namespace
} // namespace quorix

// Share parsing throughput: a full and a compact share with 2,000 outputs, as peers send them.
#include "crypto.h"
#include "hardforks.h"
#include "key_cache.h"
#include "pool_block.h"
#include "side_chain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace quorix {
namespace {

// Times PoolBlock::deserialize on two encodings of the same share. The Shares constructor puts a
// parent block into a SideChain, serializes a child of it in both forms and checks that both
// parse. shares() keeps that fixture for the whole process, and parse() decodes one of the buffers
// repeatedly into a single PoolBlock. The parent must be in the chain before a compact buffer is
// parsed, since that form gives only positions in the parent's transaction list.
constexpr size_t NUM_OUTPUTS = 2000;
constexpr uint32_t NUM_TRANSACTIONS = 200;

// The tag in byte 0 keeps values for different uses apart when i is equal: 1 for previous ids, 2
// for key seeds, 3 for transaction ids.
hash seeded(uint32_t i, uint8_t tag)
{
	hash h;
	h.h[0] = tag;
	memcpy(h.h + 1, &i, sizeof(i));
	return h;
}

struct Shares
{
	std::unique_ptr<SideChain> chain;
	std::vector<uint8_t> full;
	std::vector<uint8_t> compact;

	Shares()
	{
		if (!g_keyDerivationCache) {
			create_key_derivation_cache();
		}
		chain = std::make_unique<SideChain>(nullptr, NetworkType::Mainnet);
		const std::vector<uint8_t>& cid = chain->consensus_id();

		hash spend_pub, spend_sec, view_pub, view_sec;
		const uint8_t s1[] = "bench spend", s2[] = "bench view";
		generate_keys_from_seed(spend_pub, spend_sec, s1, sizeof(s1));
		generate_keys_from_seed(view_pub, view_sec, s2, sizeof(s2));

		// Order matters: the transaction keys are generated from the seed and m_prevId set just
		// before, and the sidechain id is computed only after the fields above it are filled.
		auto fill = [&](PoolBlock& b, uint64_t height) {
			b.m_mainchainHeight = height;
			b.m_majorVersion = hard_fork_version(SideChain::network_type(), height);
			b.m_minorVersion = b.m_majorVersion;
			b.m_timestamp = 1700000000 + height;
			b.m_prevId = seeded(static_cast<uint32_t>(height), 1);
			b.m_extraNonceSize = 4;
			b.m_minerWallet.assign(spend_pub, view_pub, NetworkType::Mainnet);
			b.m_txKeySeed = seeded(static_cast<uint32_t>(height), 2);
			generate_tx_keys(b.m_txPubKey, b.m_txSecretKey, b.m_txKeySeed, b.m_prevId);
			b.m_difficulty = chain->min_diff();
			b.m_cumulativeDifficulty = chain->min_diff();
			for (size_t i = 0; i < NUM_OUTPUTS; ++i) {
				b.m_outputKeys.push_back(spend_pub);
				// The low 56 bits hold the amount and the top byte holds i & 0xFF: output 300 gets
				// amount 1000000300 and top byte 44.
				b.m_outputAmounts.push_back((1000000000ULL + i) | (static_cast<uint64_t>(i & 0xFF) << 56));
			}
			b.m_transactions.assign(1, hash());
			for (uint32_t i = 1; i <= NUM_TRANSACTIONS; ++i) {
				b.m_transactions.push_back(seeded(i, 3));
			}
			b.m_sidechainId = b.calculate_sidechain_id(cid.data(), cid.size());
			b.m_mergeMiningRoot = b.m_sidechainId;
		};

		PoolBlock* parent = new PoolBlock();
		fill(*parent, 3000000);
		const hash parent_id = parent->m_sidechainId;
		chain->insert_block_for_tests(parent);

		PoolBlock share;
		// Set before fill(), which computes the sidechain id near its end.
		share.m_parent = parent_id;
		share.m_sidechainHeight = 1;
		fill(share, 3000001);

		std::vector<uint8_t> side = share.serialize_side_part();
		full = share.serialize_main_part();
		full.insert(full.end(), side.begin(), side.end());

		// Compact: every transaction id is the parent's at the same position
		size_t header = 0, mtx = 0;
		const std::vector<uint8_t> m = share.serialize_main_part(&header, &mtx);
		compact.assign(m.begin(), m.begin() + header + mtx);
		write_varint(NUM_TRANSACTIONS, compact);
		// Positions start at 1 because entry 0 is the empty hash that fill() puts ahead of the 200
		// ids.
		for (uint32_t i = 1; i <= NUM_TRANSACTIONS; ++i) {
			write_varint(i, compact);
		}
		compact.insert(compact.end(), side.begin(), side.end());

		PoolBlock check;
		// Stops the run if either buffer is refused, so that parse() does not time an early
		// rejection.
		if ((check.deserialize(full.data(), full.size(), *chain, false, false) != 0) ||
			(check.deserialize(compact.data(), compact.size(), *chain, true, false) != 0)) {
			abort();
		}
	}
};

Shares& shares()
{
	static Shares s;
	return s;
}

void parse(benchmark::State& state, bool compact)
{
	Shares& s = shares();
	const std::vector<uint8_t>& data = compact ? s.compact : s.full;
	PoolBlock b;
	for (auto _ : state) {
		const uint32_t code = b.deserialize(data.data(), data.size(), *s.chain, compact, false);
		benchmark::DoNotOptimize(code);
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
	state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_PoolBlockDeserializeFull(benchmark::State& state) { parse(state, false); }
void BM_PoolBlockDeserializeCompact(benchmark::State& state) { parse(state, true); }

BENCHMARK(BM_PoolBlockDeserializeFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolBlockDeserializeCompact)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

// The node's hand-over of a found Monero block, as the finder's thread pays for it (a Stratum loop under a flood
// of made-up claims, a miner thread), over a template of 100 mempool transactions:
//   BM_HandOverDuplicate: a claim that is queued already, caught before anything is built.
//   BM_HandOverNoRoom: an unchecked claim meeting a full queue of single-claim connections, dropped.
//   BM_HandOverBuilt: a new claim whose request is built (the template's blob with nonce, extra nonce and
//   merge-mining root written in, as hex, and its SHA-256 for the P2P server), then taken out again. The counter
//   x_library_copy is its time over that of OpenSSL hashing the same blob (EVP SHA-256) and libsodium writing it as
//   hex (sodium_bin2hex): what building costs beyond the two steps any sender must take.
#include "quorix.h"

#include "block_template.h"
#include "log.h"
#include "mempool.h"
#include "params.h"
#include "support/share_factory.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace quorix {
namespace {

struct Node
{
	Node()
	{
		log::GLOBAL_LOG_LEVEL = -1;
		set_main_thread();
		params.m_wallet = test::make_test_wallet(0).wallet;
		params.m_disableRandomX = true;
		Params::Host host;
		host.m_address = "127.0.0.1";
		host.m_rpcPort = 1;
		params.m_hosts.push_back(host);
		node.reset(new quorix(params));

		MinerData d;
		d.major_version = 16;
		d.height = 3000000;
		memset(d.prev_id.h, 1, HASH_SIZE);
		memset(d.seed_hash.h, 2, HASH_SIZE);
		d.difficulty = difficulty_type(123456789, 0);
		d.median_weight = 300000;
		d.already_generated_coins = UINT64_MAX;
		node->set_miner_data(d);
		for (uint32_t i = 0; i < 100; ++i) {
			TxMempoolData tx;
			memcpy(tx.id.h, &i, sizeof(i));
			tx.id.h[31] = 0x5A;
			tx.blob_size = 1500;
			tx.weight = 1500;
			tx.fee = 30000000 + i;
			node->mempool().add(tx);
		}
		node->update_block_template();
		ReadLock lock(node->block_template().lock());
		template_id = node->block_template().template_id();
		blob = node->block_template().template_blob();
	}

	~Node()
	{
		node.reset();
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	}

	void drain()
	{
		while (node->take_pending_block_submission().pending) {
		}
	}

	Params params;
	std::unique_ptr<quorix> node;
	uint32_t template_id = 0;
	std::vector<uint8_t> blob;
};

void BM_HandOverDuplicate(benchmark::State& state)
{
	Node n;
	n.node->submit_block_async(n.template_id, 1, 2, BlockSource::stratum_client(1));
	for (auto _ : state) {
		n.node->submit_block_async(n.template_id, 1, 2, BlockSource::stratum_client(2));
	}
	if (n.node->pending_block_count() != 1) {
		state.SkipWithError("the duplicate was queued");
	}
}

void BM_HandOverNoRoom(benchmark::State& state)
{
	Node n;
	for (uint32_t i = 0; i < quorix::MAX_PENDING_BLOCKS; ++i) {
		n.node->submit_block_async(n.template_id, 100 + i, 0, BlockSource::stratum_client(100 + i));
	}
	uint32_t nonce = 1000;
	for (auto _ : state) {
		n.node->submit_block_async(n.template_id, nonce++, 0, BlockSource::stratum_client(99));
	}
	if (n.node->pending_block_count() != quorix::MAX_PENDING_BLOCKS) {
		state.SkipWithError("the queue changed");
	}
}

// OpenSSL's SHA-256 and libsodium's hex encoding of a blob, per call, in seconds.
double library_copy_seconds(const std::vector<uint8_t>& blob)
{
	constexpr int N = 2000;
	uint8_t digest[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	std::vector<char> hex(blob.size() * 2 + 1);
	const auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < N; ++i) {
		EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
		sodium_bin2hex(hex.data(), hex.size(), blob.data(), blob.size());
		benchmark::DoNotOptimize(hex.data());
	}
	benchmark::DoNotOptimize(digest);
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / N;
}

void BM_HandOverBuilt(benchmark::State& state)
{
	Node n;
	uint32_t nonce = 0;
	double seconds = 0.0;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		n.node->submit_block_async(n.template_id, nonce++, 0, BlockSource::built_in_miner());
		seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		state.PauseTiming();
		n.drain();
		state.ResumeTiming();
	}
	const double per_call = seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n.blob.size()));
	state.counters["blob_bytes"] = static_cast<double>(n.blob.size());
	state.counters["x_library_copy"] = per_call / library_copy_seconds(n.blob);
}

BENCHMARK(BM_HandOverDuplicate);
BENCHMARK(BM_HandOverNoRoom);
BENCHMARK(BM_HandOverBuilt);

} // namespace
} // namespace quorix

BENCHMARK_MAIN();

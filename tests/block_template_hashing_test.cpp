// Block template, per-job hashing: side-chain ids, miner-transaction hashes, the transaction-tree branch, hashing
// blobs (one and many), the block template blob with its offsets, the merge-mining tree and share submission.
// Known answers are checked against the pool block's own serialisation and the Monero hashing rules.
#include "block_template.h"
#include "keccak.h"
#include "mempool.h"
#include "merkle.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "pow_hash.h"
#include "side_chain.h"
#include "side_chain_fixture.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/share_factory.h"
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <thread>

namespace quorix {

// Reaches into a template to give it a header no update can produce (the blob size checks).
struct BlockTemplateTestAccess
{
	static void set_header_size(BlockTemplate& t, uint64_t header_size)
	{
		WriteLock lock(t.m_lock);
		t.m_headerSize = header_size;
		if (t.m_templateBlob.size() < header_size) {
			t.m_templateBlob.resize(header_size);
		}
	}
};

namespace {

using test::count_containing;
using test::logged_lines;

constexpr uint64_t UINT64_MAX_VALUE = std::numeric_limits<uint64_t>::max();

void put_u32(std::vector<uint8_t>& v, size_t offset, uint32_t x)
{
	for (int i = 0; i < 4; ++i) {
		v[offset + i] = static_cast<uint8_t>(x >> (i * 8));
	}
}

std::vector<uint8_t> varint_bytes(uint64_t v)
{
	std::vector<uint8_t> out;
	write_varint(v, out);
	return out;
}

// A template over a window of `wallets` shares with `txs` small transactions that all fit.
struct Built
{
	explicit Built(uint32_t wallets, uint32_t txs, const std::vector<AuxChainData>& aux = {}, uint32_t aux_nonce = 0)
	{
		factory.reset(new test::ShareFactory(*sc.chain, sc.host));
		data = test::make_miner_data(factory->m_startMainchainHeight);
		if (wallets > 0) {
			const std::vector<PoolBlock*> chain = factory->build_chain(wallets, wallets, false);
			sc.chain->set_chain_tip_for_tests(chain.back());
			sc.chain->set_difficulty_for_tests(sc.chain->min_diff());
			sc.host.add_chain_main(randomx_seed_height(data.height), factory->m_mainchainDifficulty);
		}
		for (uint32_t i = 0; i < txs; ++i) {
			TxMempoolData tx;
			tx.id = test::test_hash(5000 + i);
			tx.weight = 1500 + i;
			tx.fee = 30000000 + i;
			mempool.add(tx);
		}
		data.aux_chains = aux;
		data.aux_nonce = aux_nonce;
	}

	void update() { tpl.update(data, mempool, sc.host.m_params); }

	test::TestSideChain sc;
	std::unique_ptr<test::ShareFactory> factory;
	BlockTemplate tpl{ sc.chain.get(), &sc.host.m_hasher };
	Mempool mempool;
	MinerData data;
};

hash keccak_of(const std::vector<uint8_t>& v) { return keccak_256(v.data(), v.size()); }

hash pair_hash(const hash& a, const hash& b)
{
	std::vector<uint8_t> v(a.h, a.h + HASH_SIZE);
	v.insert(v.end(), b.h, b.h + HASH_SIZE);
	return keccak_of(v);
}

// What a Monero node computes for job x from the full block blob with x and root written into the miner
// transaction: the miner transaction id by the version-2 rule, the tree root, the hashing blob.
struct MoneroView
{
	hash miner_tx_hash;
	std::vector<uint8_t> hashing_blob;
};

MoneroView monero_view(const BlockTemplate& t, uint32_t x)
{
	size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
	hash root;
	std::vector<uint8_t> blob = t.get_block_template_blob(t.template_id(), x, nonce_offset, extra_nonce_offset, root_offset, root);
	EXPECT_FALSE(blob.empty());
	put_u32(blob, extra_nonce_offset, x);
	memcpy(blob.data() + root_offset, root.h, HASH_SIZE);

	// Version-2 miner transaction: Keccak(Keccak(prefix) || Keccak(0x00) || 32 zero bytes).
	std::vector<uint8_t> buf;
	const hash prefix = keccak_256(blob.data() + t.miner_tx_offset(), t.miner_tx_size() - 1);
	buf.insert(buf.end(), prefix.h, prefix.h + HASH_SIZE);
	hash empty_rct;
	from_hex("bc36789e7a1e281436464229828f817d6612f7b477d66591ff96a9e064bcc98a", empty_rct);
	buf.insert(buf.end(), empty_rct.h, empty_rct.h + HASH_SIZE);
	buf.insert(buf.end(), HASH_SIZE, 0);

	MoneroView v;
	v.miner_tx_hash = keccak_of(buf);

	std::vector<hash> leaves{ v.miner_tx_hash };
	const size_t ids_at = t.miner_tx_offset() + t.miner_tx_size() + varint_bytes(t.tx_count()).size();
	for (size_t i = 0; i < t.tx_count(); ++i) {
		hash h;
		memcpy(h.h, blob.data() + ids_at + i * HASH_SIZE, HASH_SIZE);
		leaves.push_back(h);
	}
	EXPECT_EQ(ids_at + t.tx_count() * HASH_SIZE, blob.size());

	v.hashing_blob.assign(blob.begin(), blob.begin() + t.header_size());
	const hash tree_root = merkle_root(leaves);
	v.hashing_blob.insert(v.hashing_blob.end(), tree_root.h, tree_root.h + HASH_SIZE);
	write_varint(leaves.size(), v.hashing_blob);
	return v;
}

std::vector<uint8_t> hashing_blob(const BlockTemplate& t, uint32_t x)
{
	uint8_t buf[BlockTemplate::HASHING_BLOB_MAX_SIZE];
	const uint32_t n = t.get_hashing_blob_nolock(x, buf);
	return std::vector<uint8_t>(buf, buf + n);
}

// An aux nonce under which the chains and the side chain all get their own slot.
uint32_t find_aux_nonce(const std::vector<AuxChainData>& aux, const hash& consensus)
{
	const uint32_t n = static_cast<uint32_t>(aux.size() + 1);
	for (uint32_t nonce = 0;; ++nonce) {
		std::set<uint32_t> slots{ get_aux_slot(consensus, nonce, n) };
		for (const AuxChainData& c : aux) {
			slots.insert(get_aux_slot(c.chain_id, nonce, n));
		}
		if (slots.size() == n) {
			return nonce;
		}
	}
}

std::vector<AuxChainData> two_aux_chains()
{
	return { AuxChainData{ test::test_hash(901), test::test_hash(911), difficulty_type(0x20, 0) },
		AuxChainData{ test::test_hash(902), test::test_hash(912), difficulty_type(0x10, 0) } };
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateHashing, MinerTxBranchFoldsToTheMerkleRoot)
{
	for (size_t n : { 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 100 }) {
		SCOPED_TRACE(n);
		std::vector<hash> leaves;
		for (size_t i = 0; i < n; ++i) {
			leaves.push_back(test::test_hash(700 + i));
		}
		std::vector<hash> branch;
		BlockTemplate::miner_tx_branch(leaves.data(), n, branch);
		hash h = leaves[0];
		for (const hash& b : branch) {
			h = pair_hash(h, b);
		}
		EXPECT_EQ(h, merkle_root(leaves));

		// A proof of leaf 0 names the same siblings, lowest level first.
		merkle_proof proof;
		uint32_t path = 0;
		hash root;
		ASSERT_TRUE(merkle_hash_with_proof(leaves, 0, proof, path, root));
		EXPECT_EQ(branch, proof);

		switch (n) {
		case 1: EXPECT_TRUE(branch.empty()); break;
		case 3: EXPECT_EQ(branch, (std::vector<hash>{ pair_hash(leaves[1], leaves[2]) })); break;
		case 4: EXPECT_EQ(branch, (std::vector<hash>{ leaves[1], pair_hash(leaves[2], leaves[3]) })); break;
		default: break;
		}
	}
}

TEST(BlockTemplateHashing, MidstateContinuationEqualsFullKeccak)
{
	// Known answer: Keccak-256 of the single byte 0 (the hash of a miner transaction's empty RCT part).
	const uint8_t zero = 0;
	EXPECT_EQ(to_hex(keccak_256(&zero, 1)), "bc36789e7a1e281436464229828f817d6612f7b477d66591ff96a9e064bcc98a");

	std::vector<uint8_t> data(1200);
	for (size_t i = 0; i < data.size(); ++i) {
		data[i] = static_cast<uint8_t>(i * 131 + 7);
	}
	for (size_t multiple : { 0, 136, 272, 408, 680 }) {
		for (int delta : { -1, 0, 1 }) {
			if ((multiple == 0) && (delta < 0)) {
				continue;
			}
			const size_t absorbed = multiple + delta;
			for (size_t tail : { 0, 1, 35, 36, 135, 136, 137, 171, 287, 288 }) {
				SCOPED_TRACE(testing::Message() << absorbed << " + " << tail);
				uint64_t st[25];
				const uint64_t n = BlockTemplate::keccak_midstate(data.data(), absorbed, st);
				EXPECT_EQ(n, (absorbed / 136) * 136);
				keccak(data.data() + n, static_cast<int>(absorbed + tail - n), st);
				hash h;
				memcpy(h.h, st, HASH_SIZE);
				EXPECT_EQ(h, keccak_256(data.data(), absorbed + tail));
			}
		}
	}
}

// Many template shapes (window sizes, transaction counts, aux chains) move the extra nonce and the side extra
// across the 136-byte blocks; every job hash must equal the one computed from the full bytes.
TEST(BlockTemplateHashing, JobHashesEqualTheFullComputations)
{
	bool saw_miner_midstate = false, saw_no_miner_midstate = false;
	std::set<size_t> sidechain_tails;

	struct Shape { uint32_t wallets, txs; bool aux; };
	for (const Shape& shape : { Shape{ 0, 0, false }, Shape{ 1, 1, false }, Shape{ 2, 3, false }, Shape{ 3, 4, true },
		Shape{ 5, 7, false }, Shape{ 8, 2, true }, Shape{ 13, 0, false } }) {
		SCOPED_TRACE(testing::Message() << shape.wallets << " wallets, " << shape.txs << " txs, aux " << shape.aux);
		std::vector<AuxChainData> aux = shape.aux ? two_aux_chains() : std::vector<AuxChainData>();
		Built s(shape.wallets, shape.txs);
		s.data.aux_chains = aux;
		s.data.aux_nonce = aux.empty() ? 0 : find_aux_nonce(aux, s.sc.chain->consensus_hash());
		s.update();

		ReadLock lock(s.tpl.lock());
		const BlockTemplate& t = s.tpl;
		ASSERT_EQ(t.template_id(), 1u);
		ASSERT_EQ(t.tx_count(), shape.txs);

		// The side-chain blob is the share as peers serialise it, then the consensus id.
		const PoolBlock& b = t.pool_block();
		PoolBlock zeroed = b;
		zeroed.m_mergeMiningRoot = hash();
		std::vector<uint8_t> expected_blob = zeroed.serialize_main_part();
		EXPECT_EQ(expected_blob, t.template_blob()) << "the share's main part is the template blob";
		const std::vector<uint8_t> side = b.serialize_side_part();
		expected_blob.insert(expected_blob.end(), side.begin(), side.end());
		const std::vector<uint8_t>& cid = s.sc.chain->consensus_id();
		expected_blob.insert(expected_blob.end(), cid.begin(), cid.end());
		EXPECT_EQ(t.sidechain_blob(), expected_blob);
		sidechain_tails.insert((t.sidechain_blob().size() - 36) % 136);

		const uint64_t miner_prefix_before_nonce = t.extra_nonce_offset() - t.miner_tx_offset();
		(miner_prefix_before_nonce >= 136 ? saw_miner_midstate : saw_no_miner_midstate) = true;

		// Update state for job 0.
		EXPECT_EQ(b.m_sidechainId, t.calc_sidechain_hash(0));
		EXPECT_EQ(b.m_mergeMiningRoot, t.merge_mining_root(b.m_sidechainId));
		EXPECT_EQ(b.m_sidechainId, b.calculate_sidechain_id(cid.data(), cid.size())) << "the reader's rule";

		// The pool block's own proof-of-work blob (nonce 0, extra nonce 0) is job 0's hashing blob.
		PoolBlock copy = b;
		hash unused;
		copy.get_pow_hash(nullptr, 0, hash(), unused);
		EXPECT_EQ(copy.m_hashingBlob, hashing_blob(t, 0));

		for (uint32_t x : { 0u, 1u, 0x12345678u, 0xFFFFFFFFu }) {
			SCOPED_TRACE(x);
			PoolBlock share = b;
			share.m_sidechainExtra[3] = x;
			EXPECT_EQ(t.calc_sidechain_hash(x), share.calculate_sidechain_id(cid.data(), cid.size()));

			const MoneroView v = monero_view(t, x);
			EXPECT_EQ(t.calc_miner_tx_hash(x), v.miner_tx_hash);
			const std::vector<uint8_t> blob = hashing_blob(t, x);
			EXPECT_EQ(blob, v.hashing_blob);
			EXPECT_GE(blob.size(), BlockTemplate::HASHING_BLOB_MIN_SIZE);
			EXPECT_LE(blob.size(), BlockTemplate::HASHING_BLOB_MAX_SIZE);
		}

		if (shape.txs == 0) {
			EXPECT_TRUE(t.miner_tx_branch().empty());
			const std::vector<uint8_t> blob = hashing_blob(t, 5);
			EXPECT_EQ(blob.back(), 0x01);
			const hash miner_tx_hash = t.calc_miner_tx_hash(5);
			EXPECT_EQ(std::vector<uint8_t>(blob.end() - 33, blob.end() - 1),
				std::vector<uint8_t>(miner_tx_hash.h, miner_tx_hash.h + HASH_SIZE)) << "root = miner tx hash";
		}
	}
	EXPECT_TRUE(saw_miner_midstate);
	EXPECT_TRUE(saw_no_miner_midstate);
	EXPECT_GE(sidechain_tails.size(), 5u) << "side-chain blobs ending at different places in their last block";
}

TEST(BlockTemplateHashing, ManyBlobsEqualSingleCalls)
{
	Built s(3, 5);
	s.update();

	uint64_t height = 0, nonce_offset = 0;
	difficulty_type diff, aux_diff, side_diff;
	hash seed;
	uint32_t id = 0;
	std::vector<uint8_t> blobs;

	// Extra nonces wrap past 2^32 - 1 to 0.
	const uint32_t size = s.tpl.get_hashing_blobs(0xFFFFFFFE, 5, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id);
	ASSERT_EQ(blobs.size(), size * 5u);
	const uint32_t xs[] = { 0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2 };
	{
		ReadLock lock(s.tpl.lock());
		for (size_t i = 0; i < 5; ++i) {
			EXPECT_EQ(std::vector<uint8_t>(blobs.begin() + i * size, blobs.begin() + (i + 1) * size), hashing_blob(s.tpl, xs[i])) << i;
		}
		EXPECT_EQ(height, s.data.height);
		EXPECT_EQ(diff, s.data.difficulty);
		EXPECT_EQ(aux_diff, difficulty_type(UINT64_MAX_VALUE, UINT64_MAX_VALUE));
		EXPECT_EQ(side_diff, s.tpl.pool_block().m_difficulty);
		EXPECT_EQ(seed, s.data.seed_hash);
		EXPECT_EQ(nonce_offset, s.tpl.nonce_offset());
		EXPECT_EQ(id, 1u);
	}

	// The single call by id answers the same, for the current and an old template; an unknown id gives 0.
	uint8_t buf[128];
	ASSERT_EQ(s.tpl.get_hashing_blob(1, 0xFFFFFFFF, buf, height, diff, aux_diff, side_diff, seed, nonce_offset), size);
	EXPECT_EQ(0, memcmp(buf, blobs.data() + size, size));
	const std::vector<uint8_t> old_blobs = blobs;
	s.mempool.add([] { TxMempoolData tx; tx.id = test::test_hash(6000); tx.weight = 2000; tx.fee = 90000000; return tx; }());
	s.update();
	ASSERT_EQ(s.tpl.get_hashing_blob(1, 0xFFFFFFFF, buf, height, diff, aux_diff, side_diff, seed, nonce_offset), size);
	EXPECT_EQ(0, memcmp(buf, old_blobs.data() + size, size)) << "an old id answers as it did while current";
	EXPECT_EQ(s.tpl.get_hashing_blob(7, 0, buf, height, diff, aux_diff, side_diff, seed, nonce_offset), 0u);
	EXPECT_EQ(s.tpl.get_hashing_blob(0, 0, buf, height, diff, aux_diff, side_diff, seed, nonce_offset), 0u);

	// A large batch on the thread pool equals the single calls.
	const uint32_t size2 = s.tpl.get_hashing_blobs(100, 1000, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id);
	ASSERT_EQ(blobs.size(), size2 * 1000u);
	EXPECT_EQ(id, 2u);
	ReadLock lock(s.tpl.lock());
	for (uint32_t i = 0; i < 1000; ++i) {
		ASSERT_EQ(std::vector<uint8_t>(blobs.begin() + i * size2, blobs.begin() + (i + 1) * size2), hashing_blob(s.tpl, 100 + i)) << i;
	}
}

TEST(BlockTemplateHashing, OneBlobNeedsNoThreadPool)
{
	Built s(1, 2);
	s.update();

	ThreadPool pool;
	ThreadPool* const saved = g_threadPool;
	g_threadPool = &pool;

	uint64_t height = 0, nonce_offset = 0;
	difficulty_type diff, aux_diff, side_diff;
	hash seed;
	uint32_t id = 0;
	std::vector<uint8_t> blobs;
	const uint32_t size = s.tpl.get_hashing_blobs(42, 1, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id, 8);
	EXPECT_EQ(pool.num_workers(), 0u);
	g_threadPool = saved;

	ReadLock lock(s.tpl.lock());
	EXPECT_EQ(blobs, hashing_blob(s.tpl, 42));
	EXPECT_EQ(blobs.size(), size);
}

TEST(BlockTemplateHashing, BlobSizeChecks)
{
	Built s(1, 0);
	s.update();
	uint64_t height = 0, nonce_offset = 0;
	difficulty_type diff, aux_diff, side_diff;
	hash seed;
	uint32_t id = 0;
	std::vector<uint8_t> blobs;

	// 20 header bytes + 32 + 1: under the smallest Monero hashing blob; logged, and the work goes on.
	BlockTemplateTestAccess::set_header_size(s.tpl, 20);
	const auto lines = logged_lines(1, [&] {
		EXPECT_EQ(s.tpl.get_hashing_blobs(0, 3, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id), 53u);
	});
	EXPECT_EQ(count_containing(lines, "internal error: get_hashing_blob_nolock returned too little blob size 53, expected >= 76"), 1u);
	EXPECT_EQ(blobs.size(), 3u * 53);

	// 100 header bytes: 133 > 128 stops the process.
	BlockTemplateTestAccess::set_header_size(s.tpl, 100);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(s.tpl.get_hashing_blobs(0, 3, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id), "");
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateMergeMining, Tags)
{
	struct { size_t chains; uint32_t nonce; uint64_t tag; std::vector<uint8_t> bytes; } rows[] = {
		{ 0, 5, 0x50, { 0x50 } },
		{ 0, 0, 0x00, { 0x00 } },
		// n = 3: k = 5, low bits 1, n - 1 = 2 in bits 3 and 4.
		{ 2, 0, 0x11, { 0x11 } },
		{ 2, 1, 0x31, { 0x31 } },
		{ 8, 1, 0xc3, { 0xc3, 0x01 } },
		{ 0, 0xFFFFFFFF, 0xFFFFFFFF0ULL, { 0xf0, 0xff, 0xff, 0xff, 0xff, 0x01 } },
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(testing::Message() << r.chains << " chains, nonce " << r.nonce);
		uint32_t size = 0;
		const uint64_t tag = BlockTemplate::merge_mining_tag(r.chains, r.nonce, size);
		EXPECT_EQ(tag, r.tag);
		EXPECT_EQ(varint_bytes(tag), r.bytes);
		EXPECT_EQ(size, r.bytes.size());
	}
	EXPECT_EQ(get_aux_slot(hash(), 0, 2), 0u);
	EXPECT_EQ(get_aux_slot(test::test_hash(3), 77, 1), 0u);
}

TEST(BlockTemplateMergeMining, NoChains)
{
	Built s(1, 1);
	s.data.aux_nonce = 5;
	s.update();
	ReadLock lock(s.tpl.lock());
	const PoolBlock& b = s.tpl.pool_block();
	EXPECT_EQ(b.m_mergeMiningData, 0x50u);
	EXPECT_TRUE(b.m_mergeMiningProof.empty());
	EXPECT_EQ(b.m_mergeMiningRoot, b.m_sidechainId);
	EXPECT_EQ(s.tpl.aux_difficulty(), difficulty_type(UINT64_MAX_VALUE, UINT64_MAX_VALUE));
}

TEST(BlockTemplateMergeMining, TwoChainsProofsAndAuxDifficulty)
{
	Built s(2, 2);
	const std::vector<AuxChainData> aux = two_aux_chains();
	s.data.aux_chains = aux;
	s.data.aux_nonce = find_aux_nonce(aux, s.sc.chain->consensus_hash());
	s.update();

	ReadLock lock(s.tpl.lock());
	const BlockTemplate& t = s.tpl;
	const PoolBlock& b = t.pool_block();
	EXPECT_EQ(t.aux_difficulty(), difficulty_type(0x10, 0)) << "the smallest";
	EXPECT_EQ(b.m_mergeMiningData & 7, 1u);
	EXPECT_EQ((b.m_mergeMiningData >> 3) & 3, 2u);

	// The tree the test builds itself for job x.
	const uint32_t x = 1234;
	const hash sid = t.calc_sidechain_hash(x);
	std::vector<hash> leaves(3);
	leaves[get_aux_slot(aux[0].chain_id, s.data.aux_nonce, 3)] = aux[0].aux_hash;
	leaves[get_aux_slot(aux[1].chain_id, s.data.aux_nonce, 3)] = aux[1].aux_hash;
	leaves[get_aux_slot(s.sc.chain->consensus_hash(), s.data.aux_nonce, 3)] = sid;
	const hash root = merkle_root(leaves);
	EXPECT_EQ(t.merge_mining_root(sid), root);
	EXPECT_FALSE(b.m_mergeMiningProof.empty());
	EXPECT_EQ(b.m_mergeMiningRoot, t.merge_mining_root(b.m_sidechainId));

	size_t n1 = 0, n2 = 0, n3 = 0;
	hash mm_root;
	t.get_block_template_blob(1, x, n1, n2, n3, mm_root);
	EXPECT_EQ(mm_root, root);

	for (const hash& leaf : { aux[0].aux_hash, aux[1].aux_hash, sid }) {
		std::vector<hash> proof;
		uint32_t path = 0;
		ASSERT_TRUE(t.get_aux_proof(1, x, leaf, proof, path));
		EXPECT_TRUE(verify_merkle_proof(leaf, proof, path, root));
	}
	std::vector<hash> proof;
	uint32_t path = 0;
	EXPECT_FALSE(t.get_aux_proof(1, x, test::test_hash(999), proof, path)) << "not a leaf of this job";
	EXPECT_FALSE(t.get_aux_proof(1, x + 1, sid, proof, path)) << "another job's side-chain id";
	EXPECT_FALSE(t.get_aux_proof(2, x, sid, proof, path)) << "unknown template";
}

TEST(BlockTemplateMergeMining, CollidingAuxNonceIsLogged)
{
	Built s(1, 0);
	// Two chains with the same id always share a slot.
	s.data.aux_chains = { AuxChainData{ test::test_hash(901), test::test_hash(911), difficulty_type(5, 0) },
		AuxChainData{ test::test_hash(901), test::test_hash(912), difficulty_type(7, 0) } };
	const auto lines = logged_lines(1, [&] { s.update(); });
	EXPECT_EQ(count_containing(lines, "aux nonce is invalid. Fix the code!"), 1u);
	ReadLock lock(s.tpl.lock());
	EXPECT_EQ(s.tpl.template_id(), 1u);
	EXPECT_EQ(s.tpl.aux_difficulty(), difficulty_type(5, 0));
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateBlob, OffsetsAndOldTemplates)
{
	Built s(2, 3);
	s.data.aux_nonce = 9;
	s.update();

	size_t nonce_offset = 0, extra_nonce_offset = 0, root_offset = 0;
	hash root;
	const BlockTemplate* answered = nullptr;
	const std::vector<uint8_t> blob = s.tpl.get_block_template_blob(1, 77, nonce_offset, extra_nonce_offset, root_offset, root, &answered);

	std::vector<uint8_t> blob1;
	{
		ReadLock lock(s.tpl.lock());
		const PoolBlock& b = s.tpl.pool_block();
		EXPECT_EQ(answered, &s.tpl);
		EXPECT_EQ(blob, s.tpl.template_blob());
		EXPECT_EQ(nonce_offset, s.tpl.nonce_offset());
		EXPECT_EQ(extra_nonce_offset, s.tpl.extra_nonce_offset());
		EXPECT_EQ(root_offset, extra_nonce_offset + b.m_extraNonceSize + b.m_mergeMiningDataSize + 2);
		EXPECT_EQ(b.m_mergeMiningDataSize, 2u) << "aux nonce 9 << 4 needs two varint bytes";
		EXPECT_EQ(root, s.tpl.calc_sidechain_hash(77)) << "no aux chains: the root is the side-chain id";
		// The bytes there are zero in the template, right before the RCT type byte that ends the miner transaction.
		EXPECT_EQ(std::vector<uint8_t>(blob.begin() + root_offset, blob.begin() + root_offset + HASH_SIZE), std::vector<uint8_t>(HASH_SIZE, 0));
		EXPECT_EQ(root_offset + HASH_SIZE + 1, s.tpl.miner_tx_offset() + s.tpl.miner_tx_size());
		blob1 = hashing_blob(s.tpl, 77);
	}

	// After another update, id 1 answers from its old template exactly as before.
	s.update();
	answered = nullptr;
	hash root_old;
	size_t a = 0, c = 0, d = 0;
	EXPECT_EQ(s.tpl.get_block_template_blob(1, 77, a, c, d, root_old, &answered), blob);
	EXPECT_EQ(root_old, root);
	EXPECT_EQ(std::make_tuple(a, c, d), std::make_tuple(nonce_offset, extra_nonce_offset, root_offset));
	EXPECT_NE(answered, &s.tpl);
	ASSERT_NE(answered, nullptr);

	// Unknown ids: empty blob, zero offsets and root, answering template untouched.
	for (uint32_t id : { 0u, 3u, 100u }) {
		const BlockTemplate* marker = &s.tpl;
		a = c = d = 1;
		root_old = test::test_hash(1);
		EXPECT_TRUE(s.tpl.get_block_template_blob(id, 77, a, c, d, root_old, &marker).empty());
		EXPECT_EQ(std::make_tuple(a, c, d), std::make_tuple(size_t(0), size_t(0), size_t(0)));
		EXPECT_TRUE(root_old.empty());
		EXPECT_EQ(marker, &s.tpl);
	}
}

// ---------------------------------------------------------------------------------------------------------------------

TEST(BlockTemplateSubmit, SharesOfCurrentAndOldTemplates)
{
	Built s(2, 1);
	for (int i = 0; i < 6; ++i) {
		s.data.height = s.factory->m_startMainchainHeight;
		s.update();
	}
	ASSERT_EQ(s.tpl.template_id(), 6u);

	// Five updates back is gone.
	auto lines = logged_lines(3, [&] { EXPECT_FALSE(s.tpl.submit_sidechain_block(1, 5, 6)); });
	EXPECT_EQ(count_containing(lines, "failed to submit a share: template id 1 is too old/out of range, current template id is 6"), 1u);

	// One update back: that template's pool block becomes the share.
	hash expected_id;
	std::vector<uint8_t> expected_blob;
	{
		uint64_t height = 0, nonce_offset = 0;
		difficulty_type diff, aux_diff, side_diff;
		hash seed;
		uint8_t buf[128];
		const uint32_t n = s.tpl.get_hashing_blob(5, 0xABCDEF01, buf, height, diff, aux_diff, side_diff, seed, nonce_offset);
		ASSERT_GT(n, 0u);
		expected_blob.assign(buf, buf + n);
		put_u32(expected_blob, nonce_offset, 0x11223344);
	}
	const uint64_t before_us = static_cast<uint64_t>(steady_microseconds());
	EXPECT_TRUE(s.tpl.submit_sidechain_block(5, 0x11223344, 0xABCDEF01));
	const uint64_t after_us = static_cast<uint64_t>(steady_microseconds());
	{
		PoolBlock* added = nullptr;
		for (const auto& kv : s.sc.chain->blocks_by_id()) {
			if ((kv.second->m_nonce == 0x11223344) && (kv.second->m_extraNonce == 0xABCDEF01)) {
				added = kv.second;
			}
		}
		ASSERT_NE(added, nullptr);
		expected_id = added->m_sidechainId;
		EXPECT_EQ(added->m_sidechainExtra[3], 0xABCDEF01u);
		// The find time: microseconds for the relay timing, whole seconds for the share's age.
		EXPECT_GE(added->m_receivedTime, before_us);
		EXPECT_LE(added->m_receivedTime, after_us);
		EXPECT_GE(added->m_localTimestamp, before_us / 1000000);
		EXPECT_LE(added->m_localTimestamp, after_us / 1000000);
		const std::vector<uint8_t>& cid = s.sc.chain->consensus_id();
		EXPECT_EQ(added->calculate_sidechain_id(cid.data(), cid.size()), expected_id) << "peers derive the same id";
		// Its proof-of-work blob is the job's hashing blob with the nonce written in.
		PoolBlock copy = *added;
		hash unused;
		copy.get_pow_hash(nullptr, 0, hash(), unused);
		EXPECT_EQ(copy.m_hashingBlob, expected_blob);
	}

	// The same share again is refused.
	lines = logged_lines(3, [&] { EXPECT_FALSE(s.tpl.submit_sidechain_block(5, 0x11223344, 0xABCDEF01)); });
	EXPECT_EQ(count_containing(lines, "failed to submit a share: template id 5, block " + to_hex(expected_id) +
		", nonce = 287454020, extra_nonce = 2882400001 was already added before"), 1u);

	// The current template takes a share once too.
	EXPECT_TRUE(s.tpl.submit_sidechain_block(6, 1, 2));
	lines = logged_lines(3, [&] { EXPECT_FALSE(s.tpl.submit_sidechain_block(6, 1, 2)); });
	EXPECT_EQ(count_containing(lines, "was already added before"), 1u);
	EXPECT_FALSE(s.tpl.submit_sidechain_block(0, 1, 2)) << "id 0 is never a template";
}

// A share the node's own rigs found is handed to the P2P server, which watches whether such shares reach the pool
// network; a share that is refused is not.
TEST(BlockTemplateSubmit, OwnSharesGoToTheShareWatch)
{
	Built s(2, 1);
	s.update();
	const test::TempDir dir("share-watch");
	Params params;
	params.m_blockCache = false;
	params.set_data_dir(dir.path());
	P2PServer server(*s.sc.chain, params, &s.sc.host);

	EXPECT_TRUE(s.tpl.submit_sidechain_block(s.tpl.template_id(), 1, 2));
	EXPECT_FALSE(s.tpl.submit_sidechain_block(s.tpl.template_id(), 1, 2));
	EXPECT_EQ(server.own_share_watch().kept(), 1u);
}

// Readers make blobs on the thread pool while the main loop rebuilds the template: every batch is whole.
TEST(BlockTemplateHashing, BlobsDuringUpdates)
{
	Built s(2, 3);
	s.update();

	std::atomic<bool> stop{ false };
	std::atomic<uint32_t> bad{ 0 }, batches{ 0 };
	std::thread reader([&] {
		std::vector<uint8_t> blobs;
		uint64_t height = 0, nonce_offset = 0;
		difficulty_type diff, aux_diff, side_diff;
		hash seed;
		uint32_t id = 0;
		while (!stop.load()) {
			const uint32_t size = s.tpl.get_hashing_blobs(0, 64, blobs, height, diff, aux_diff, side_diff, seed, nonce_offset, id, 4);
			// All blobs of one batch share the header (same template) and differ in their roots.
			for (uint32_t i = 1; i < 64; ++i) {
				if ((memcmp(blobs.data(), blobs.data() + i * size, nonce_offset) != 0) ||
					(memcmp(blobs.data() + nonce_offset + 4, blobs.data() + i * size + nonce_offset + 4, HASH_SIZE) == 0)) {
					++bad;
				}
			}
			++batches;
		}
	});
	for (int i = 0; i < 20; ++i) {
		s.data.prev_id = test::test_hash(100 + i);
		s.update();
	}
	while (batches.load() < 3) {
		std::this_thread::yield();
	}
	stop = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0u);
}

} // namespace
} // namespace quorix

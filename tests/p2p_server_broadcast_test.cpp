// Broadcasting shares: the four forms byte for byte and parsed back through the share reader, the per-peer form
// choice as a table, and the main-chain height guard.
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

using Form = P2PServer::BroadcastForm;

const char CHAIN_CONFIG[] = "{\"name\":\"unit-test\",\"pplns_window\":60,\"block_time\":10}";

// Every byte of the id is n, so a test can write the id out as a plain run of equal bytes.
hash tx_id(uint8_t n)
{
	hash h;
	memset(h.h, n, HASH_SIZE);
	return h;
}

// A side chain with its host and a factory that makes shares for it. The constructor fills in the
// host's parameters before it builds the side chain on that host, and the factory comes last
// because it takes both.
struct Chain
{
	Chain() : config(CHAIN_CONFIG)
	{
		host.m_params.m_sidechainConfig = config.path();
		host.m_params.m_blockCache = false;
		chain.reset(new SideChain(&host, NetworkType::Mainnet));
		f.reset(new ShareFactory(*chain, host));
	}

	// Gives a made share another transaction list; its id and merge-mining root follow.
	void set_transactions(PoolBlock& b, const std::vector<hash>& txs)
	{
		// Entry 0 is the miner transaction's place and stays a zero hash, so three ids make a list
		// of four and the first id given sits at position 1.
		b.m_transactions.assign(1, hash());
		b.m_transactions.insert(b.m_transactions.end(), txs.begin(), txs.end());
		// Computed only after the list is replaced: an id taken earlier would belong to the old
		// content.
		b.m_sidechainId = b.calculate_sidechain_id(chain->consensus_id().data(), chain->consensus_id().size());
		b.m_mergeMiningRoot = b.m_sidechainId;
	}

	// Members are destroyed in reverse order: the factory and the side chain go before the host
	// they were built on.
	TestHost host;
	TempConfigFile config;
	std::unique_ptr<SideChain> chain;
	std::unique_ptr<ShareFactory> f;
};

// Reads a blob as a receiver would and compares the result with the share it was made from. A
// compact blob carries positions in the parent's list instead of some ids, so the parent must
// already be in c's side chain. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void expect_parses_back(Chain& c, const std::vector<uint8_t>& blob, bool compact, const PoolBlock& expected)
{
	PoolBlock b;
	ASSERT_EQ(b.deserialize(blob.data(), blob.size(), *c.chain, compact, true), 0u);
	EXPECT_EQ(b.m_sidechainId, expected.m_sidechainId);
	EXPECT_EQ(b.m_transactions, expected.m_transactions);
	EXPECT_EQ(b.m_outputAmounts, expected.m_outputAmounts);
	EXPECT_EQ(b.m_outputKeys, expected.m_outputKeys);
	EXPECT_EQ(b.m_parent, expected.m_parent);
}

std::vector<uint8_t> cat(std::initializer_list<const std::vector<uint8_t>*> parts)
{
	std::vector<uint8_t> v;
	for (const std::vector<uint8_t>* p : parts) {
		v.insert(v.end(), p->begin(), p->end());
	}
	return v;
}

} // namespace

// The parent lists t1, t2, t3, t2; the share t2, t9, t1. Compact entries: 02 (first position of t2), 00 + t9, 01.
TEST(P2PBroadcast, FourFormsAreExactAndParseBack)
{
	Chain c;
	c.f->wallet(1);
	PoolBlock genesis = c.f->make_share(nullptr);
	// t2 is listed twice on purpose: a compact entry for it must give position 2, not 4.
	c.set_transactions(genesis, { tx_id(1), tx_id(2), tx_id(3), tx_id(2) });
	const PoolBlock* parent = c.f->insert(genesis);
	ASSERT_NE(parent, nullptr);

	ShareFactory::Options o;
	o.miner = &c.f->wallet(1);
	PoolBlock share = c.f->make_share(parent, o);
	c.set_transactions(share, { tx_id(2), tx_id(9), tx_id(1) });
	ASSERT_EQ(share.m_outputAmounts.size(), 2u);

	const std::shared_ptr<P2PServer::Broadcast> b = P2PServer::make_broadcast(share, parent);
	ASSERT_TRUE(b);
	EXPECT_EQ(b->id, share.m_sidechainId);
	EXPECT_EQ(b->parent, parent->m_sidechainId);

	size_t outputs_offset = 0, outputs_size = 0;
	const std::vector<uint8_t> main = share.serialize_main_part(nullptr, nullptr, &outputs_offset, &outputs_size);
	const std::vector<uint8_t> side = share.serialize_side_part();
	EXPECT_EQ(b->blob, cat({ &main, &side }));

	// Pruned: up to the output count, 00, total reward, outputs size, id, the rest after the outputs, side part.
	uint64_t total = 0;
	// Only the low 56 bits of each entry count towards the reward; the top byte is masked off.
	for (uint64_t a : share.m_outputAmounts) total += a & ((1ULL << 56) - 1);
	EXPECT_EQ(total, 600000000000ULL);
	std::vector<uint8_t> pruned_main(main.begin(), main.begin() + outputs_offset);
	pruned_main.push_back(0);
	write_varint(total, pruned_main);
	write_varint(outputs_size, pruned_main);
	pruned_main.insert(pruned_main.end(), share.m_sidechainId.h, share.m_sidechainId.h + HASH_SIZE);
	pruned_main.insert(pruned_main.end(), main.begin() + outputs_offset + outputs_size, main.end());
	EXPECT_EQ(b->pruned_blob, cat({ &pruned_main, &side }));

	// Position 0 is the miner transaction's, so a 0 byte is free to mean that a full id follows.
	// The three entries take 1 + 33 + 1 = 35 bytes instead of 96.
	std::vector<uint8_t> entries{ 2, 0 };
	entries.insert(entries.end(), HASH_SIZE, 9);
	entries.push_back(1);
	// The transaction ids are the last thing in the main part, so cutting 3 * 32 = 96 bytes
	// removes exactly them. The miner transaction has no id there.
	const std::vector<uint8_t> compact_main(pruned_main.begin(), pruned_main.end() - 3 * HASH_SIZE);
	const std::vector<uint8_t> unpruned_main(main.begin(), main.end() - 3 * HASH_SIZE);
	EXPECT_EQ(b->compact_blob, cat({ &compact_main, &entries, &side }));
	EXPECT_EQ(b->compact_unpruned_blob, cat({ &unpruned_main, &entries, &side }));
	// The count varint before the ids stays: 3 transactions.
	EXPECT_EQ(compact_main.back(), 3);

	// The full and the pruned form are both read with compact false: the reader tells them apart
	// from the bytes.
	expect_parses_back(c, b->blob, false, share);
	expect_parses_back(c, b->pruned_blob, false, share);
	expect_parses_back(c, b->compact_blob, true, share);
	expect_parses_back(c, b->compact_unpruned_blob, true, share);

	// No parent given, or only the miner transaction on either side: no compact forms.
	EXPECT_TRUE(P2PServer::make_broadcast(share, nullptr)->compact_blob.empty());
	EXPECT_TRUE(P2PServer::make_broadcast(share, nullptr)->compact_unpruned_blob.empty());
	PoolBlock bare = c.f->make_share(parent, o);
	const std::shared_ptr<P2PServer::Broadcast> b2 = P2PServer::make_broadcast(bare, parent);
	EXPECT_TRUE(b2->compact_blob.empty());
	EXPECT_TRUE(b2->compact_unpruned_blob.empty());
	expect_parses_back(c, b2->pruned_blob, false, bare);
	// This parent is never inserted into the side chain: make_broadcast works from the share it is
	// handed.
	PoolBlock bare_parent = c.f->make_share(nullptr);
	EXPECT_TRUE(P2PServer::make_broadcast(share, &bare_parent)->compact_blob.empty());
}

// Each row is one independent call. The rows with equal sizes fix the ties: Compact wins over
// CompactUnpruned at 100 each, Pruned over both at 500, and Full over CompactUnpruned at 1000.
TEST(P2PBroadcast, FormChoiceTable)
{
	// The major version is in the high 16 bits and the minor in the low ones, so versions compare
	// as plain numbers.
	constexpr uint32_t V10 = 0x00010000, V11 = 0x00010001, V12 = 0x00010002, V14 = 0x00010004;
	struct Row
	{
		uint32_t v;
		// What the peer already has: the share itself, its parent, all its uncles.
		bool block, parent, uncles;
		// Sizes of the four forms in bytes. A compact size of 0 means the form was not made, so it
		// must not win as the smallest.
		size_t full, pruned, compact, unpruned;
		Form expected;
	};
	const Row rows[] = {
		// The peer sent the share: NOTIFY above 1.1 only.
		{ V12, true, true, true, 1000, 500, 100, 400, Form::Notify },
		{ V11, true, true, true, 1000, 500, 100, 400, Form::Compact },
		{ V11, true, false, false, 1000, 500, 100, 400, Form::Full },
		// Parent and uncles held.
		{ V10, false, true, true, 1000, 500, 100, 90, Form::Pruned },
		{ V14, false, true, true, 1000, 500, 100, 400, Form::Compact },
		{ V14, false, true, true, 1000, 500, 100, 99, Form::CompactUnpruned },
		{ V14, false, true, true, 1000, 500, 100, 100, Form::Compact },
		{ V14, false, true, true, 1000, 500, 500, 400, Form::CompactUnpruned },
		{ V14, false, true, true, 1000, 500, 500, 500, Form::Pruned },
		{ V14, false, true, true, 1000, 500, 0, 0, Form::Pruned },
		{ V14, false, true, true, 1000, 500, 0, 499, Form::CompactUnpruned },
		// Parent held, an uncle not.
		{ V14, false, true, false, 1000, 500, 100, 999, Form::CompactUnpruned },
		{ V14, false, true, false, 1000, 500, 100, 1000, Form::Full },
		{ V14, false, true, false, 1000, 500, 0, 0, Form::Full },
		{ V10, false, true, false, 1000, 500, 100, 400, Form::Full },
		// Parent not held.
		{ V14, false, false, false, 1000, 500, 100, 400, Form::Full },
		{ V10, false, false, true, 1000, 500, 100, 400, Form::Full },
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
		const Row& r = rows[i];
		EXPECT_EQ(P2PServer::choose_broadcast_form(r.v, r.block, r.parent, r.uncles, r.full, r.pruned, r.compact, r.unpruned), r.expected) << "row " << i;
	}
}

// Miner data at height 100: shares of Monero heights 98..102 are queued, 97 and 103 are not.
TEST(P2PBroadcast, MoneroHeightGuard)
{
	Chain c;
	c.host.m_minerData.height = 100;
	Params p = c.host.m_params;
	// Built on c's side chain and host, so c is declared first and outlives the server.
	P2PServer server(*c.chain, p, &c.host);

	// Runs one height past each edge of the accepted range, so a limit off by one in either
	// direction fails.
	for (uint64_t h = 97; h <= 103; ++h) {
		ShareFactory::Options o;
		o.mainchain_height = h;
		o.compute_outputs = false;
		const PoolBlock share = c.f->make_share(nullptr, o);
		server.broadcast(share, nullptr);
		// Taking the queue also empties it, so each count is for this height's share alone;
		// otherwise height 99 would find two.
		const auto queued = server.take_broadcasts();
		EXPECT_EQ(queued.size(), ((h >= 98) && (h <= 102)) ? 1u : 0u) << "height " << h;
	}
	server.shutdown();
}

// libFuzzer target for the share reader: any byte string must give a code, never a crash or a leak.
// The first byte picks the form (bit 0: compact, bit 1: pruned allowed); the rest is the share.
// With FUZZ_SEED_DIR set, start-up writes valid shares of the fuzzed side chain there as seed inputs.
#include "crypto.h"
#include "hardforks.h"
#include "key_cache.h"
#include "log.h"
#include "pool_block.h"
#include "side_chain.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quorix;

namespace {

SideChain* g_chain = nullptr;

void write_seed(const char* dir, const char* name, uint8_t flags, const std::vector<uint8_t>& blob)
{
	// A seed that the reader refuses would only start the search at an early check: say so.
	PoolBlock check;
	const uint32_t code = check.deserialize(blob.data(), blob.size(), *g_chain, (flags & 1) != 0, (flags & 2) != 0);
	if (code != 0) {
		fprintf(stderr, "seed share \"%s\" is refused with code %u\n", name, code);
	}

	const std::string path = std::string(dir) + "/" + name;
	FILE* f = fopen(path.c_str(), "wb");
	if (f) {
		fwrite(&flags, 1, 1, f);
		fwrite(blob.data(), 1, blob.size(), f);
		fclose(f);
	}
}

void write_seeds(const char* dir)
{
	hash spend_pub, spend_sec, view_pub, view_sec;
	const uint8_t s1[] = "fuzz spend", s2[] = "fuzz view";
	generate_keys_from_seed(spend_pub, spend_sec, s1, sizeof(s1));
	generate_keys_from_seed(view_pub, view_sec, s2, sizeof(s2));

	// A genesis share paying its own miner: its pruned form rebuilds from a one-wallet window.
	PoolBlock b;
	b.m_mainchainHeight = 3000000;
	b.m_majorVersion = hard_fork_version(SideChain::network_type(), b.m_mainchainHeight);
	b.m_minorVersion = b.m_majorVersion;
	b.m_timestamp = 1700000000;
	b.m_prevId.h[0] = 1;
	b.m_extraNonceSize = 8;
	b.m_minerWallet.assign(spend_pub, view_pub, NetworkType::Mainnet);
	b.m_txKeySeed = g_chain->consensus_hash();
	generate_tx_keys(b.m_txPubKey, b.m_txSecretKey, b.m_txKeySeed, b.m_prevId);
	b.m_difficulty = g_chain->min_diff();
	b.m_cumulativeDifficulty = g_chain->min_diff();
	hash derivation, key;
	generate_key_derivation(view_pub, b.m_txSecretKey, derivation);
	derive_public_key(derivation, 0, spend_pub, key);
	b.m_outputKeys.push_back(key);
	b.m_outputAmounts.push_back(600000000000ULL | (static_cast<uint64_t>(derive_view_tag(derivation, 0)) << 56));
	b.m_transactions.assign(1, hash());
	for (uint8_t i = 1; i <= 3; ++i) {
		hash id;
		id.h[0] = i;
		b.m_transactions.push_back(id);
	}
	hash aux_key;
	aux_key.h[0] = 9;
	b.m_auxData[aux_key] = { 1, 2, 3 };
	const std::vector<uint8_t>& cid = g_chain->consensus_id();
	b.m_sidechainId = b.calculate_sidechain_id(cid.data(), cid.size());
	b.m_mergeMiningRoot = b.m_sidechainId;

	size_t off = 0, size = 0;
	const std::vector<uint8_t> m = b.serialize_main_part(nullptr, nullptr, &off, &size);
	const std::vector<uint8_t> side = b.serialize_side_part();

	std::vector<uint8_t> full = m;
	full.insert(full.end(), side.begin(), side.end());
	write_seed(dir, "full", 0, full);

	std::vector<uint8_t> pruned(m.begin(), m.begin() + off);
	pruned.push_back(0);
	write_varint(600000000000ULL, pruned);
	write_varint(size, pruned);
	pruned.insert(pruned.end(), b.m_sidechainId.h, b.m_sidechainId.h + HASH_SIZE);
	pruned.insert(pruned.end(), m.begin() + off + size, m.end());
	pruned.insert(pruned.end(), side.begin(), side.end());
	write_seed(dir, "pruned", 2, pruned);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	log::GLOBAL_LOG_LEVEL = -1;
	create_key_derivation_cache();
	g_chain = new SideChain(nullptr, NetworkType::Mainnet);
	if (const char* dir = getenv("FUZZ_SEED_DIR")) {
		write_seeds(dir);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	PoolBlock b;
	b.deserialize(data + 1, size - 1, *g_chain, (data[0] & 1) != 0, (data[0] & 2) != 0);
	return 0;
}

// The id of a Monero block given as a block blob with its 8-byte size prefix (u32 header size, u32 miner-tx
// size): Keccak of the hashing blob (header, transaction merkle root, transaction count) behind its varint size.
#pragma once

#include "keccak.h"
#include "merkle.h"
#include "pool_block.h"
#include "util.h"

#include <cstring>
#include <vector>

namespace quorix {
namespace test {

inline uint32_t read_u32_le(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// False when the prefix or the transaction list does not fit the blob.
inline bool monero_block_id(const std::vector<uint8_t>& blob, hash& id)
{
	if (blob.size() < 8) return false;
	const size_t header_size = read_u32_le(blob.data());
	const size_t miner_tx_size = read_u32_le(blob.data() + 4);
	if (blob.size() < 8 + header_size + miner_tx_size) return false;
	const uint8_t* tx = blob.data() + 8 + header_size;
	const uint8_t* e = blob.data() + blob.size();

	uint64_t count;
	const uint8_t* p = read_varint(tx + miner_tx_size, e, count);
	if (!p || (static_cast<uint64_t>(e - p) != count * HASH_SIZE)) return false;

	std::vector<hash> ids(1 + count);
	ids[0] = calculate_miner_tx_id(tx, miner_tx_size);
	for (uint64_t i = 0; i < count; ++i) memcpy(ids[1 + i].h, p + i * HASH_SIZE, HASH_SIZE);

	std::vector<uint8_t> hashing_blob(blob.begin() + 8, blob.begin() + 8 + header_size);
	const hash root = merkle_root(ids);
	hashing_blob.insert(hashing_blob.end(), root.h, root.h + HASH_SIZE);
	write_varint(ids.size(), hashing_blob);

	std::vector<uint8_t> buf;
	write_varint(hashing_blob.size(), buf);
	buf.insert(buf.end(), hashing_blob.begin(), hashing_blob.end());
	id = keccak_256(buf.data(), buf.size());
	return true;
}

} // namespace test
} // namespace quorix

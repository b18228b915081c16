#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace test {

// Consensus IDs of the side chains that the suites make most often, with their inputs. A test that makes a chain
// takes its ID from here instead of filling a 256 MiB RandomX cache (most of such a test's time under the
// sanitizers); SideChainConfig.KnownTestChainIdsAreTheFoldsValues computes each one the long way.
struct KnownTestConsensusId
{
	const char* input;
	size_t input_size;
	const char* id;

	std::vector<uint8_t> input_bytes() const
	{
		const uint8_t* p = reinterpret_cast<const uint8_t*>(input);
		return std::vector<uint8_t>(p, p + input_size);
	}
};

extern const KnownTestConsensusId known_test_consensus_ids[];
extern const size_t known_test_consensus_id_count;

// Hands the table to the side chain code; linked into every suite and tool (tests/host/known_ids.cpp).
void use_known_test_consensus_ids();

}  // namespace test
}  // namespace quorix

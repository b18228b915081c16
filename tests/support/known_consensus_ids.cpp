/*
 * Holds precomputed consensus IDs next to the exact input bytes they belong to, and registers them
 * with SideChain. Registration runs once per process, however often it is asked for, and has to
 * come before a chain is made for that chain to profit from it.
 */
#include "support/known_consensus_ids.h"

#include "side_chain.h"
#include "util.h"

#include <mutex>

namespace quorix {
namespace test {

// sizeof counts the embedded zero bytes, where strlen would stop after "mainnet"; the 1 taken off
// is the literal's own terminator. The rows split their literals before digits because "\0"
// followed by "10" would be read as the single octal escape "\010".
#define QUORIX_TEST_INPUT(s) s, sizeof(s) - 1

const KnownTestConsensusId known_test_consensus_ids[] = {
	// TestSideChain's default settings
	{ QUORIX_TEST_INPUT("mainnet\0unit-test\0\0" "10\0" "1000\0" "60\0" "20\0"), "3bc766fce68057786cef8d63f775ca827a4a35b44fbfa12d4cda65ada56c95fb" },
	{ QUORIX_TEST_INPUT("mainnet\0default\0\0" "10\0" "100000\0" "2160\0" "20\0"), "b2a990f40aa657f9496e95b23153b10bf951d5835eb67cb582119b46c2dc43be" },
	{ QUORIX_TEST_INPUT("mainnet\0chain3-test\0\0" "10\0" "1000\0" "60\0" "20\0"), "1f9ce8b0c38459410c55cf3aa8c7d57cba9466dc081d708ef4c2d655ddbcfa59" },
	// the in-process and harness nodes of MultiNode
	{ QUORIX_TEST_INPUT("mainnet\0harness\0\0" "1\0" "1000\0" "60\0" "20\0"), "0ca1e80b3caeb37ae0431ba9a0895bf6efcb1b9e9901f349c610fe378d396324" },
	{ QUORIX_TEST_INPUT("mainnet\0upkeep-test\0\0" "10\0" "1000\0" "60\0" "20\0"), "5f749c4fb1ab5d8587fae1912103da01df6dfe7a35146e82de95fbafba4e1c66" },
	{ QUORIX_TEST_INPUT("mainnet\0startup-test\0\0" "10\0" "1000\0" "60\0" "20\0"), "a7ca133ce2fa5ab88a9653959177d427f71deea5dec9496ca9ea9a064315884c" },
};

#undef QUORIX_TEST_INPUT

const size_t known_test_consensus_id_count = sizeof(known_test_consensus_ids) / sizeof(known_test_consensus_ids[0]);

void use_known_test_consensus_ids()
{
	static std::once_flag once;
	std::call_once(once, [] {
		for (size_t i = 0; i < known_test_consensus_id_count; ++i) {
			const KnownTestConsensusId& k = known_test_consensus_ids[i];
			hash id;
			// An ID that does not parse as hex is left out, not registered with a wrong value.
			if (from_hex(k.id, id)) {
				SideChain::add_known_consensus_id(k.input_bytes(), id);
			}
		}
	});
}

}  // namespace test
}  // namespace quorix

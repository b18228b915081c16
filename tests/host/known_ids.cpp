// Linked into every suite and tool: chains of the tests' usual settings take their known consensus IDs.
#include "support/known_consensus_ids.h"

namespace {

const bool g_known_ids_used = (quorix::test::use_known_test_consensus_ids(), true);

}  // namespace

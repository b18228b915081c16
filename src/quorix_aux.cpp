// Merge-mining aux data and the submission of aux-chain solutions.
#include "quorix.h"
#include "quorix_internal.h"

namespace quorix {

void quorix::submit_aux_block()
{
}

} // namespace quorix

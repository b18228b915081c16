// One client per merge-mined chain, as the share chain sees it.
#pragma once

namespace quorix {

struct PoolBlock;

class IMergeMiningClient
{
public:
	virtual ~IMergeMiningClient() = default;

	// A share from a peer that passed its proof-of-work test but is not verified yet. The client looks in the
	// share's merge-mining data for a solution of its own chain and submits it when it is valid and not stale.
	virtual void on_external_block(const PoolBlock& block) = 0;
};

} // namespace quorix

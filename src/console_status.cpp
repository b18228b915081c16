// The console's "status" command: the side chain and the PPLNS window as the operator sees them, the servers'
// and the miner's status blocks, and a health score out of 10 with the problems found.
#include "console.h"

#include "block_template.h"
#include "log.h"
#include "merge_mining_client.h"
#include "miner.h"
#include "p2p_server.h"
#include "params.h"
#include "pool_block.h"
#include "quorix.h"
#include "side_chain.h"
#include "stratum_server.h"
#include "util.h"

#include <unordered_set>
#include <vector>

namespace quorix {

// Collects one snapshot of the side chain and the servers' counters, then prints it with a health
// score. collect_status fills the figures from the tip, the window walk and the block template
// under the side chain's read lock, releases the lock, reads the servers' counters and lets
// evaluate_health judge the result. print_status_command logs that snapshot first, asks the other
// components for their own status blocks and ends with the health lines, which still describe the
// moment of the snapshot.
static constexpr char log_category_prefix[] = "ConsoleCommands ";


namespace console_status {

// Deductions add up, while a fatal problem sets the score to 0 and wipes out what came before.
// Later deductions still apply, so the score can end below 0. With no incoming peers (-1) and a
// lagging Monero node (-5) as the only problems, the result is 10 - 1 - 5 = 4.
Health evaluate_health(const HealthInputs& in)
{
	Health h;
	auto problem = [&h](const char* text, int32_t delta, bool set_to_zero) {
		h.problems.push_back(text);
		h.score = set_to_zero ? 0 : (h.score + delta);
	};

	if (!in.stratum_loaded) {
		problem("Stratum server not loaded", 0, true);
	}

	// At most one P2P problem is reported: without any connection, the lack of incoming ones says
	// nothing new.
	if (!in.p2p_loaded) {
		problem("P2P server not loaded", 0, true);
	}
	else if (in.p2p_connections == 0) {
		problem("No p2p connections", 0, true);
	}
	else if (in.p2p_incoming == 0) {
		problem("No incoming p2p connections", -1, false);
	}

	// The three checks in the else branch describe the tip and mean nothing without one;
	// precalc_finished would still be false and add a misleading line.
	if (!in.sidechain_tip) {
		problem("Sidechain not loaded", 0, true);
	}
	else {
		if (!in.precalc_finished) {
			problem("Sidechain just synced, it needs a few minutes to confirm that everything is ok", -1, false);
		}
		if (in.monero_lagging) {
			problem("Your Monero node is lagging", -5, false);
		}
		if (in.sidechain_stuck) {
			problem("Sidechain seems to be stuck and/or out of sync", -5, false);
		}
	}

	if (in.stratum_loaded) {
		if (in.stratum_connections == 0) {
			problem("No stratum connections", -1, false);
		}
		if (in.stratum_without_rx2 != 0) {
			problem("Some stratum connections don't support RandomX v2", -2, false);
		}
	}

	return h;
}

void print_health(const Health& health)
{
	const int32_t shown = (health.score < 0) ? 0 : health.score;
	// The colour goes by the unclamped score: 8 to 10 green, 5 to 7 yellow, anything lower red.
	const log::Colour colour = (health.score > 7) ? log::LightGreen : ((health.score >= 5) ? log::LightYellow : log::LightRed);
	LOGINFO(0, colour << "Node health: " << shown << "/10");
	for (const char* p : health.problems) {
		LOGINFO(0, log::LightYellow << p);
	}
}

std::string chart(const uint32_t (&counts)[CHART_POSITIONS])
{
	std::string s;
	s.reserve(CHART_POSITIONS);
	for (uint32_t c : counts) {
		// The digit is formed for 1 to 9 only, so each position takes exactly one character and
		// the chart keeps its length.
		s.push_back((c == 0) ? '.' : ((c >= 10) ? '+' : static_cast<char>('0' + c)));
	}
	return s;
}

uint32_t chart_position(uint64_t depth, uint64_t window_size)
{
	// Sizes 0 and 1 would make the divisor below wrap or be zero.
	if (window_size < 2) {
		return 0;
	}
	// Scales depths 0 to window_size - 1 onto positions 0 to 29. In a window of 2160 blocks, depth
	// 1000 gives 29000 / 2159 = 13 and depth 2159 gives 29. The cap on the next line catches
	// depths beyond the window.
	const uint64_t p = (depth * (CHART_POSITIONS - 1)) / (window_size - 1);
	return static_cast<uint32_t>(std::min<uint64_t>(p, CHART_POSITIONS - 1));
}

} // namespace console_status

namespace {

// The low 64 bits of a / b, or 0 when b is 0.
uint64_t div_low64(const difficulty_type& a, uint64_t b)
{
	return b ? (a / b).lo : 0;
}

using console_status::StatusFigures;

// The caller must hold the side chain's read lock, as the walk follows raw block pointers and
// references into its indexes. It goes from the tip through the parents, noting every id it meets,
// then scans the same heights for blocks not noted, which are the orphans, and finally sums the
// weights.
void walk_window(const SideChain& side_chain, const Wallet& wallet, StatusFigures& f, bool quiet)
{
	const PoolBlock* tip = side_chain.chain_tip();
	f.window_size = side_chain.pplns_window();
	if (!tip) {
		f.total_weight = side_chain.min_diff();
		return;
	}
	f.has_tip = true;
	f.tip_height = tip->m_sidechainHeight;
	f.tip_mainchain_height = tip->m_mainchainHeight;
	f.tip_received = tip->m_localTimestamp;
	f.tip_timestamp = tip->m_timestamp;

	std::vector<PplnsShare> shares;
	uint64_t bottom_height = 0;
	// get_shares stands first in the condition so that it runs in quiet mode too; quiet mutes only
	// the message. A failure does not end the walk.
	if (!side_chain.get_shares(tip, shares, &bottom_height, true) && !quiet) {
		static constexpr char log_category_prefix[] = "SideChain ";
		LOGERR(6, "print_status: get_shares failed");
	}
	// Replaces the configured size with the real span, both ends included: tip 5000 and bottom
	// 2841 give 2160. The height test keeps the subtraction from wrapping.
	if ((bottom_height != 0) && (tip->m_sidechainHeight >= bottom_height)) {
		f.window_size = tip->m_sidechainHeight - bottom_height + 1;
	}

	const auto& by_id = side_chain.blocks_by_id();
	std::unordered_set<hash> seen;

	const PoolBlock* block = tip;
	for (uint64_t depth = 0; block; ++depth) {
		seen.insert(block->m_sidechainId);
		++f.blocks;
		const uint32_t position = console_status::chart_position(depth, f.window_size);
		if (block->m_minerWallet == wallet) {
			++f.own_blocks[position];
		}
		// Leaves before the uncles are read, so those of the last block in the window are neither
		// counted nor noted as seen.
		if (f.blocks >= f.window_size) {
			break;
		}
		for (const hash& uncle_id : block->m_uncles) {
			// Noted before the lookup and the range check, so that an uncle outside the window is
			// not taken for an orphan later.
			seen.insert(uncle_id);
			auto it = by_id.find(uncle_id);
			// With tip 5000 and a window of 2160, an uncle at height 2841 counts and one at 2840
			// does not.
			if ((it != by_id.end()) && (f.tip_height - it->second->m_sidechainHeight < f.window_size)) {
				++f.uncles;
				if (it->second->m_minerWallet == wallet) {
					// Charted at the position of the block that names the uncle, not at the
					// uncle's own height.
					++f.own_uncles[position];
				}
			}
		}
		auto parent = by_id.find(block->m_parent);
		block = (parent != by_id.end()) ? parent->second : nullptr;
	}

	const auto& by_height = side_chain.blocks_by_height();
	// The second condition stops at height 0 on a chain shorter than the window, where the
	// subtraction would wrap.
	for (uint64_t i = 0; (i < f.window_size) && (i <= f.tip_height); ++i) {
		auto it = by_height.find(f.tip_height - i);
		if (it == by_height.end()) {
			continue;
		}
		for (const PoolBlock* b : it->second) {
			if (seen.find(b->m_sidechainId) == seen.end()) {
				static constexpr char log_category_prefix[] = "SideChain ";
				if (!quiet) LOGINFO(4, "orphan block at height " << log::Gray << b->m_sidechainHeight << log::NoColor << ": " << log::Gray << b->m_sidechainId);
				++f.orphans;
				if (b->m_minerWallet == wallet) {
					++f.own_orphans;
				}
			}
		}
	}

	for (const PplnsShare& s : shares) {
		// The own weight is assigned, not added up, which relies on one entry per wallet. An entry
		// without a wallet still counts towards the total.
		if (s.m_wallet && (*s.m_wallet == wallet)) {
			f.own_weight = s.m_weight;
		}
		f.total_weight += s.m_weight;
	}
	if (f.total_weight.empty()) {
		f.total_weight = side_chain.min_diff();
	}
}

// The side-chain block of the report, written piece by piece into the log entry.
struct StatusBlock
{
	// Only a reference: the figures must outlive the log statement that writes them.
	const StatusFigures& f;
};

log::Stream& operator<<(log::Stream& s, const StatusBlock& b)
{
	const StatusFigures& f = b.f;
	const uint64_t own_blocks = f.own_block_total();
	const uint64_t own_uncles = f.own_uncle_total();

	// The side chain height is shown as one more than the tip's, so tip 5000 prints 5001.
	s << "status"
		<< "\nMonero node               = " << f.host_text
		<< "\nMain chain height         = " << f.template_height
		<< "\nMain chain hashrate       = " << log::Hashrate{ f.network_hashrate }
		<< "\nSide chain ID             = " << f.chain_id
		<< "\nSide chain height         = " << (f.has_tip ? (f.tip_height + 1) : static_cast<uint64_t>(1))
		<< "\nSide chain hashrate       = " << log::Hashrate{ f.pool_hashrate };
	if (f.own_hashrate) {
		s << "\nYour hashrate (pool-side) = " << log::Hashrate{ f.own_hashrate };
	}
	s << "\nPPLNS window              = " << f.blocks << " blocks (+" << f.uncles << " uncles, " << f.orphans << " orphans)"
		<< "\nPPLNS window duration     = ";
	// A side chain whose difficulty is below its block time has no pool hashrate to divide by.
	if (f.pool_hashrate) {
		s << log::Duration{ f.window_duration() };
	}
	else {
		s << "unknown";
	}
	s << "\nYour wallet address       = " << f.wallet_text
		<< "\nYour shares               = " << own_blocks << " blocks (+" << own_uncles << " uncles, " << f.own_orphans << " orphans)";
	if (own_blocks) {
		s << "\nYour shares position      = [" << console_status::chart(f.own_blocks) << "]";
	}
	if (own_uncles) {
		s << "\nYour uncles position      = [" << console_status::chart(f.own_uncles) << "]";
	}
	s << "\nBlock reward share        = " << f.reward_share << "% (" << log::Amount{ f.own_reward } << ")";
	return s;
}

} // namespace

namespace console_status {

// Whole seconds, rounded down: a weight of 216000000 at 10000 hashes per second gives 21600.
uint64_t StatusFigures::window_duration() const
{
	return div_low64(total_weight, pool_hashrate);
}

// The node must not be null; print_status_command checks that before calling.
StatusFigures collect_status(quorix* node, bool quiet)
{
	StatusFigures f;
	SideChain& side_chain = node->side_chain();
	const Params& params = node->params();

	f.sidechain_difficulty = side_chain.difficulty();
	f.pool_hashrate = div_low64(f.sidechain_difficulty, side_chain.block_time());

	{
		// Held over the whole walk, since blocks are read in place. What stays in the figures is
		// copied, so they remain valid after the lock is gone.
		ReadLock lock(*side_chain.index_lock());

		f.network_hashrate = div_low64(node->get_miner_data().difficulty, 120);
		walk_window(side_chain, params.m_wallet, f, quiet);

		// The template's figures are atomics: each is read once, so the share and the amount agree.
		const uint64_t final_reward = node->block_template().final_reward();
		const bool total_known = !f.total_weight.empty();

		if (!params.m_hosts.empty()) {
			// The remainder keeps the index inside the list: index 4 with 3 hosts picks host 1.
			// The check for an empty list also prevents a division by zero.
			f.host_text = params.m_hosts[node->current_host_index() % params.m_hosts.size()].display_name();
		}
		const char* chain_name = side_chain.builtin_name();
		f.chain_id = chain_name ? std::string(chain_name) : side_chain.consensus_id_text();
		f.template_height = node->block_template().height();
		// Multiplies before dividing, as the integer quotient of the weights alone would be 0 for
		// any part of the whole: 500 * 1000 / 2000 gives 250.
		f.own_hashrate = total_known ? (f.own_weight * f.pool_hashrate / f.total_weight).lo : 0;
		f.own_reward = total_known ? (f.own_weight * final_reward / f.total_weight).lo : 0;
		f.reward_share = final_reward ? (static_cast<double>(f.own_reward) * 100.0 / static_cast<double>(final_reward)) : 0.0;
		f.wallet_text = params.m_walletText;
	}

	StratumServer* stratum = node->stratum_server();
	P2PServer* p2p = node->p2p_server();

	HealthInputs& in = f.health_inputs;
	in.stratum_loaded = (stratum != nullptr);
	if (stratum) {
		in.stratum_connections = stratum->num_connections();
		in.stratum_without_rx2 = stratum->clients_without_rx2();
	}
	in.p2p_loaded = (p2p != nullptr);
	if (p2p) {
		in.p2p_connections = p2p->num_connections();
		in.p2p_incoming = p2p->num_incoming_connections();
	}
	// The tip as the side-chain block saw it, so that every line of the report is about the same share.
	in.sidechain_tip = f.has_tip;
	if (f.has_tip) {
		in.precalc_finished = side_chain.precalc_finished();
		in.monero_lagging = (node->get_miner_data().height < f.tip_mainchain_height);
		// Stuck means no new tip for 30 block times, 300 seconds at a block time of 10. Both sides
		// are monotonic seconds, so setting the wall clock does not disturb the test.
		in.sidechain_stuck = (static_cast<uint64_t>(steady_seconds()) >= f.tip_received + 30 * side_chain.block_time());
	}
	f.health = evaluate_health(in);
	return f;
}

} // namespace console_status

void print_status_command(quorix* node, const char* /*args*/)
{
	if (!node) {
		return;
	}

	const StatusFigures f = console_status::collect_status(node);
	{
		static constexpr char log_category_prefix[] = "SideChain ";
		LOGINFO(0, StatusBlock{ f });
	}

	StratumServer* stratum = node->stratum_server();
	P2PServer* p2p = node->p2p_server();

	if (stratum) {
		stratum->print_status();
	}
	if (p2p) {
		p2p->print_status();
	}
	// The callback may be given a null miner, hence the check inside it.
	node->with_miner([](Miner* miner) {
		if (miner) {
			miner->print_status();
		}
	});
	node->for_each_merge_mining_client([](IMergeMiningClient& client) { client.print_status(); });
	if (g_backgroundJobTracker) {
		g_backgroundJobTracker->print_status();
	}
	if (p2p) {
		p2p->check_for_updates(true);
	}

	console_status::print_health(f.health);
}

} // namespace quorix

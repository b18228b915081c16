// The watch over this node's own shares (OwnShareWatch), and what the P2P server does when its shares stop reaching
// the pool network: a warning, and new links.
#include "p2p_server_share_watch.h"
#include "log.h"
#include "net_address.h"
#include "p2p_server.h"
#include "pool_block.h"
#include "side_chain.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

void OwnShareWatch::note(const hash& id, uint64_t height)
{
	std::lock_guard<std::mutex> lock(m_lock);
	Own& own = m_shares[m_next];
	own.id = id;
	own.height = height;
	own.judged = false;
	m_next = (m_next + 1) % OWN_SHARES_KEPT;
	m_count = std::min(m_count + 1, OWN_SHARES_KEPT);
}

size_t OwnShareWatch::kept() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_count;
}

bool OwnShareWatch::is_own(const hash& id) const
{
	std::lock_guard<std::mutex> lock(m_lock);
	for (size_t i = 0; i < m_count; ++i) {
		if (m_shares[i].id == id) {
			return true;
		}
	}
	return false;
}

void OwnShareWatch::check(const SideChain& side_chain)
{
	// Oldest first, so that shares of one height are judged in the order the rigs found them.
	std::vector<Own> own;
	std::vector<hash> own_ids;
	{
		std::lock_guard<std::mutex> lock(m_lock);
		own.reserve(m_count);
		for (size_t i = 0; i < m_count; ++i) {
			own.push_back(m_shares[(m_next + OWN_SHARES_KEPT - m_count + i) % OWN_SHARES_KEPT]);
		}
	}
	if (own.empty()) {
		return;
	}
	// The node's own shares are told by the ids kept, not by the wallet: the wallet says who is paid, not who found a
	// share, and another node paid to the same wallet that builds on a share did receive it. The ring is enough: a
	// share of the node's own that builds on a kept one, or names it, was found after it, so it is kept as well.
	own_ids.reserve(own.size());
	for (const Own& s : own) {
		own_ids.push_back(s.id);
	}
	std::sort(own_ids.begin(), own_ids.end());
	auto is_own = [&own_ids](const hash& id) { return std::binary_search(own_ids.begin(), own_ids.end(), id); };

	std::vector<const Own*> due;
	std::vector<hash> judged;
	{
		ReadLock lock(*side_chain.index_lock());
		const PoolBlock* tip = side_chain.chain_tip();
		if (!tip) {
			return;
		}
		const uint64_t tip_height = tip->m_sidechainHeight;
		for (const Own& s : own) {
			if (!s.judged && (s.height + SideChain::UNCLE_BLOCK_DEPTH + JUDGE_MARGIN <= tip_height)) {
				due.push_back(&s);
			}
		}
		if (due.empty()) {
			return;
		}
		std::stable_sort(due.begin(), due.end(), [](const Own* a, const Own* b) { return a->height < b->height; });

		// The tip's parent line down to the lowest share due, as far as the node holds it: line[tip_height - h] is
		// the share at height h. Only another's share shows that the network has what lies under it (its builder
		// verified its parent line and the uncles named there): line[nearest_other] is the highest one.
		const std::unordered_map<hash, PoolBlock*>& blocks = side_chain.blocks_by_id();
		std::vector<const PoolBlock*> line;
		size_t nearest_other = std::numeric_limits<size_t>::max();
		for (const PoolBlock* b = tip; b && (b->m_sidechainHeight == tip_height - line.size()) && (b->m_sidechainHeight >= due.front()->height);) {
			if ((nearest_other > line.size()) && !is_own(b->m_sidechainId)) {
				nearest_other = line.size();
			}
			line.push_back(b);
			if (b->m_sidechainHeight == 0) {
				break;
			}
			auto it = blocks.find(b->m_parent);
			b = (it != blocks.end()) ? it->second : nullptr;
		}

		for (const Own* s : due) {
			const size_t i = static_cast<size_t>(tip_height - s->height);
			if (i >= line.size()) {
				// Below what the node holds of the line: nothing to tell.
				judged.push_back(s->id);
				continue;
			}
			// Where the share entered the line: the share itself, or the nearest share that names it as an uncle.
			size_t entered = (line[i]->m_sidechainId == s->id) ? i : line.size();
			for (size_t k = 1; (entered == line.size()) && (k <= SideChain::UNCLE_BLOCK_DEPTH) && (k <= i); ++k) {
				const std::vector<hash>& uncles = line[i - k]->m_uncles;
				if (std::find(uncles.begin(), uncles.end(), s->id) != uncles.end()) {
					entered = i - k;
				}
			}
			if (entered < line.size()) {
				const bool built_on = (entered == i) ? (nearest_other < i) : (nearest_other <= entered);
				if (!built_on) {
					// Only the node's own shares build on it so far: that proves nothing. It waits for a later check.
					continue;
				}
				m_leftOutInRow = 0;
			}
			else if (!is_own(line[i]->m_sidechainId)) {
				++m_leftOutInRow;
			}
			// Else another share of its own holds the height: that says nothing about the network.
			judged.push_back(s->id);
		}
	}

	std::lock_guard<std::mutex> lock(m_lock);
	for (const hash& id : judged) {
		for (size_t i = 0; i < m_count; ++i) {
			if (m_shares[i].id == id) {
				m_shares[i].judged = true;
			}
		}
	}
}

void P2PServer::note_own_share(const PoolBlock& block)
{
	m_ownShareWatch.note(block.m_sidechainId, block.m_sidechainHeight);
}

void P2PServer::watch_own_shares(uint64_t now)
{
	m_ownShareWatch.check(m_sideChain);
	m_ownSharesLeftOut = m_ownShareWatch.shares_left_out();
	if (!m_ownSharesLeftOut || (now < m_nextOwnSharesWarningAt)) {
		return;
	}
	m_nextOwnSharesWarningAt = now + OwnShareWatch::WARNING_SECONDS;
	LOGWARN(1, "none of this node's last " << m_ownShareWatch.left_out_in_row() << " shares made it into the pool's chain that its peers bring: "
		"they may be hiding the pool network from it. Connecting again to the addpeers and seed nodes and to the peers that brought it the "
		"chain before; " << add_known_node_advice());
	dial_known_nodes_now(now);
	// The reach back to the peers with a record starts at this tick, not at the stale rule's next turn.
	m_lastStaleAttemptAt = 0;
}

std::string P2PServer::add_known_node_advice() const
{
	// What an operator can do that no rule of the node can: name a node it knows is honest.
	return "if this goes on, add a node of the pool that you know (your own other node, or one you trust) with --addpeers IP:PORT "
		"(the P2P port, " + std::to_string(default_p2p_port()) + " by default on this chain), or with the console's addpeers command";
}

void P2PServer::dial_known_nodes_now(uint64_t now)
{
	for (OperatorPeer& peer : m_operatorPeers) {
		if (!find_connection(peer)) {
			peer.last_attempt = now;
			peer.retry = REDIAL_FIRST_SECONDS;
			LOGINFO(4, "connecting again to " << peer.host << ':' << peer.port);
			dial_operator_peer(peer);
		}
	}

	// The seed nodes as load_peer_list asks them, dialled now rather than left to the pick.
	if (m_noClearnetP2P || !m_dnsEnabled || (SideChain::builtin_chain_index(m_consensusId) < 0)) {
		return;
	}
	std::string seeds;
	query_seed_nodes(seeds, m_seedEndpoints, default_p2p_port());
	parse_address_list(seeds, [this](bool is_v6, const std::string& /*address*/, const std::string& ip_text, int port) {
		raw_ip ip;
		if (!parse_raw_ip(is_v6, ip_text, ip) || !is_public_peer_address(ip)) {
			return;
		}
		is_v6 = is_v6 && !ip.is_ipv4_mapped();
		if (!is_banned(is_v6, ip) && !is_connected_to(ip, port)) {
			LOGINFO(4, "connecting again to seed node " << ip_text << ", port " << port);
			start_upkeep_connection(is_v6, ip, port);
		}
	});
}

} // namespace quorix

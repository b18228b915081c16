#include "p2p_server_download.h"

#include <algorithm>

namespace quorix {

const P2PDownload::Entry* P2PDownload::find(uint64_t key) const
{
	auto it = m_entries.find(key);
	return (it != m_entries.end()) ? &it->second : nullptr;
}

uint64_t P2PDownload::proven(uint64_t namer) const
{
	auto it = m_namers.find(namer);
	return (it != m_namers.end()) ? it->second.proven : 0;
}

uint32_t P2PDownload::unserved(uint64_t namer) const
{
	auto it = m_namers.find(namer);
	return (it != m_namers.end()) ? it->second.unserved : 0;
}

bool P2PDownload::tip_answer_of(uint64_t token, uint64_t key) const
{
	auto it = m_tips.find(token);
	return token && (it != m_tips.end()) && (it->second == key);
}

bool P2PDownload::asked_before(const Peer& a, const Peer& b, bool by_load)
{
	const uint32_t ra = serve_rank(a);
	const uint32_t rb = serve_rank(b);
	if (ra != rb) {
		return ra < rb;
	}
	if (!by_load) {
		return false;
	}
	if (a.pending != b.pending) {
		return a.pending < b.pending;
	}
	return (a.ping_ms >= 0) && ((b.ping_ms < 0) || (a.ping_ms < b.ping_ms));
}

const P2PDownload::Decliners* P2PDownload::decliners(uint64_t key) const
{
	auto it = m_declined.find(key);
	return (it != m_declined.end()) ? &it->second : nullptr;
}

bool P2PDownload::declined(uint64_t key, uint64_t token) const
{
	const Decliners* d = decliners(key);
	return d && d->has(token);
}

void P2PDownload::on_declined(uint64_t key, uint64_t token)
{
	if (!token) {
		return;
	}
	auto result = m_declined.emplace(key, Decliners());
	Decliners& d = result.first->second;
	if (result.second) {
		m_declinedOrder.push_back(key);
		if (m_declinedOrder.size() > MAX_WAITING) {
			m_declined.erase(m_declinedOrder.front());
			m_declinedOrder.pop_front();
		}
	}
	if (d.has(token)) {
		return;
	}
	if (d.count < MAX_DECLINERS) {
		d.tokens[d.count++] = token;
		return;
	}
	d.tokens[d.next] = token;
	d.next = (d.next + 1) % MAX_DECLINERS;
}

std::vector<uint64_t> P2PDownload::take_given_up()
{
	std::vector<uint64_t> r;
	r.swap(m_givenUp);
	return r;
}

bool P2PDownload::can_request(uint64_t key, uint64_t now_ms) const
{
	if (refused(key)) {
		return false;
	}
	const Entry* e = find(key);
	if (!e) {
		return true;
	}
	if (e->processing) {
		return false;
	}
	return !e->asked || (now_ms >= e->asked_at + REQUEST_TIMEOUT_MS);
}

bool P2PDownload::requested_from(uint64_t key, uint64_t token) const
{
	const Entry* e = find(key);
	return e && token && (e->asked == token);
}

void P2PDownload::clear_request(Entry& e)
{
	if (!e.asked) {
		return;
	}
	if (e.walk) {
		--m_held;
		if (e.namer) {
			auto it = m_namers.find(e.namer);
			if ((it != m_namers.end()) && it->second.out) {
				--it->second.out;
			}
		}
	}
	e.asked = 0;
}

void P2PDownload::erase(uint64_t key)
{
	auto it = m_entries.find(key);
	if (it == m_entries.end()) {
		return;
	}
	clear_request(it->second);
	if (it->second.processing) {
		--m_held;
	}
	m_entries.erase(it);
}

void P2PDownload::refuse(uint64_t key)
{
	erase(key);
	if (!m_refused.insert(key).second) {
		return;
	}
	m_refusedOrder.push_back(key);
	if (m_refusedOrder.size() > MAX_WAITING) {
		m_refused.erase(m_refusedOrder.front());
		m_refusedOrder.pop_front();
	}
}

bool P2PDownload::parent_height(const hash& parent, uint64_t& height, const HeightFn& held) const
{
	if (parent.empty()) {
		return false;
	}
	const Entry* p = find(siphash_hash(parent));
	if (p && p->came) {
		height = p->height;
		return true;
	}
	return held(parent, height);
}

void P2PDownload::on_sent(uint64_t key, const hash& id, uint64_t token, uint64_t now_ms, uint64_t namer)
{
	auto result = m_entries.emplace(key, Entry());
	Entry& e = result.first->second;
	if (result.second) {
		e.id = id;
		e.namer = namer;
	}
	// A request given up on a silent peer is replaced by this one.
	clear_request(e);
	e.asked = token;
	e.asked_at = now_ms;
	if (e.walk) {
		++m_held;
		if (e.namer) {
			++m_namers[e.namer].out;
		}
	}
}

uint64_t P2PDownload::on_answer(uint64_t key, uint64_t token, bool empty)
{
	// Late or not, it does not hold the share: it is asked for it no more.
	if (empty) {
		on_declined(key, token);
	}
	auto it = m_entries.find(key);
	// Nothing asked, or a late answer of a request given up: another one is on its way elsewhere.
	if ((it == m_entries.end()) || (it->second.asked != token)) {
		return 0;
	}
	Entry& e = it->second;
	clear_request(e);
	if (!empty) {
		return 0;
	}

	// The namer does not serve what it named.
	if (e.namer && (e.namer == token)) {
		const uint64_t namer = e.namer;
		erase(key);
		return (++m_namers[namer].unserved > MAX_UNSERVED) ? namer : 0;
	}

	// Another peer lacked it (it may follow another branch): its namer is asked next, while it is there.
	if (e.walk && e.namer && !e.namer_only && !e.processing && (m_namers.find(e.namer) != m_namers.end())) {
		e.namer_only = true;
		m_waiting.push_front(key);
		return 0;
	}

	if (!e.processing) {
		erase(key);
	}
	return 0;
}

P2PDownload::Arrival P2PDownload::check_arrival(uint64_t key, uint64_t height, const hash& parent, uint64_t now_ms, const HeightFn& held)
{
	Arrival r;
	auto it = m_entries.find(key);
	Entry* e = (it != m_entries.end()) ? &it->second : nullptr;

	// A share's id is the hash of its content: a share with this id and another parent was never what the namer said.
	if (e && e->parent_namer && !e->parent.empty() && (e->parent != parent)) {
		r.false_namer = e->parent_namer;
	}
	else if (e && e->walk && e->namer) {
		auto n = m_namers.find(e->namer);
		if (n != m_namers.end()) {
			++n->second.proven;
		}
	}
	const uint64_t depth = e ? e->depth : 0;
	if (e) {
		e->height = height;
		e->came = true;
	}

	// Shares right above it on a line came first: each must be at this one's height + 1, or it lied.
	const auto children = m_children.equal_range(key);
	for (auto c = children.first; c != children.second; ++c) {
		const Child& child = c->second;
		m_childOrder.erase(child.order);
		if (child.height != height + 1) {
			if (child.sender) {
				r.height_liars.push_back(child.sender);
			}
			if (child.walk == m_walks) {
				recount(child.parent_depth, height, now_ms);
			}
		}
		else if ((child.walk == m_walks) && (child.parent_depth == 1)) {
			// The start share's height holds: so does the walk's stop.
			m_lastStop = stop_height();
		}
	}
	m_children.erase(children.first, children.second);

	// Its parent came first (held, or come and being checked): this share's height must be the parent's + 1.
	uint64_t below = 0;
	if (parent_height(parent, below, held)) {
		if (below + 1 != height) {
			r.share_lied = true;
			if (depth) {
				recount(depth + 1, below, now_ms);
			}
			// Dropped, and asked of nobody again: every peer would serve the same lie.
			refuse(key);
		}
	}
	else if (depth) {
		// Asked for: whoever sent it may hold it unchecked, so its height is checked but blames nobody.
		keep_child(siphash_hash(parent), height, 0, depth + 1);
	}
	return r;
}

bool P2PDownload::check_vouched(uint64_t key, uint64_t height, const hash& parent, const HeightFn& held)
{
	if (refused(key)) {
		return true;
	}
	uint64_t below = 0;
	if (!parent_height(parent, below, held) || (below + 1 == height)) {
		return false;
	}
	refuse(key);
	return true;
}

void P2PDownload::on_processing(uint64_t key, const hash& id)
{
	auto result = m_entries.emplace(key, Entry());
	Entry& e = result.first->second;
	if (result.second) {
		e.id = id;
	}
	if (!e.processing) {
		e.processing = true;
		++m_held;
	}
}

void P2PDownload::on_done(uint64_t key)
{
	erase(key);
}

void P2PDownload::on_delivered(uint64_t key)
{
	const Entry* e = find(key);
	if (e && !e->processing && !e->asked) {
		erase(key);
	}
}

void P2PDownload::on_connection_gone(uint64_t token)
{
	if (!token) {
		return;
	}
	for (auto it = m_entries.begin(); it != m_entries.end();) {
		Entry& e = it->second;
		if (e.asked == token) {
			clear_request(e);
			if (!e.processing) {
				if (e.walk && (e.namer != token)) {
					m_waiting.push_front(it->first);
				}
				else {
					it = m_entries.erase(it);
					continue;
				}
			}
		}
		else if ((e.namer == token) && e.walk && !e.asked && !e.processing) {
			// Its word goes with it.
			it = m_entries.erase(it);
			continue;
		}
		++it;
	}
	m_namers.erase(token);
	m_tips.erase(token);
	if (m_walk.asked == token) {
		m_walk.asked = 0;
	}
	if (m_walk.namer == token) {
		m_walk.live = false;
		m_walk.at_stop = false;
	}
}

void P2PDownload::expire(uint64_t now_ms)
{
	for (auto it = m_entries.begin(); it != m_entries.end();) {
		Entry& e = it->second;
		if (e.asked && (now_ms >= e.asked_at + REQUEST_TIMEOUT_MS)) {
			m_givenUp.push_back(e.asked);
			clear_request(e);
			if (!e.processing) {
				if (e.walk) {
					m_waiting.push_front(it->first);
				}
				else {
					it = m_entries.erase(it);
					continue;
				}
			}
		}
		++it;
	}
	if (m_walk.asked && (now_ms >= m_walk.asked_at + REQUEST_TIMEOUT_MS)) {
		m_givenUp.push_back(m_walk.asked);
		m_walk.asked = 0;
	}
	if (m_walk.live && (now_ms >= m_walk.last_progress + WALK_STALL_MS)) {
		m_walk.live = false;
		m_walk.at_stop = false;
	}
}

bool P2PDownload::want(const hash& id, uint64_t min_height)
{
	const uint64_t key = siphash_hash(id);
	if ((m_entries.find(key) != m_entries.end()) || refused(key) || (m_waiting.size() >= MAX_WAITING)) {
		return false;
	}
	Entry e;
	e.id = id;
	e.height = min_height;
	e.walk = true;
	m_entries.emplace(key, e);
	m_waiting.push_front(key);
	return true;
}

uint64_t P2PDownload::height_of(const Entry& e) const
{
	return e.depth ? height_at(e.depth) : e.height;
}

uint64_t P2PDownload::stop_height() const
{
	return std::max(m_walk.floor, (m_walk.top > m_walk.max_depth) ? (m_walk.top - m_walk.max_depth) : 0);
}

void P2PDownload::recount(uint64_t depth, uint64_t height, uint64_t now_ms)
{
	m_walk.top = height + depth;
	m_lastStop = stop_height();
	if (m_walk.at_stop && (frontier_height() > stop_height())) {
		m_walk.live = true;
		m_walk.at_stop = false;
		m_walk.last_progress = now_ms;
	}
}

void P2PDownload::keep_child(uint64_t parent_key, uint64_t height, uint64_t sender, uint64_t parent_depth)
{
	const auto kept = m_children.equal_range(parent_key);
	for (auto it = kept.first; it != kept.second; ++it) {
		if ((it->second.height == height) && (it->second.sender == sender)) {
			return;
		}
	}
	if (m_children.size() >= MAX_WAITING) {
		const auto oldest = m_childOrder.begin();
		const auto same_parent = m_children.equal_range(oldest->second);
		for (auto it = same_parent.first; it != same_parent.second; ++it) {
			if (it->second.order == oldest->first) {
				m_children.erase(it);
				break;
			}
		}
		m_childOrder.erase(oldest);
	}
	const uint64_t order = m_nextChild++;
	m_childOrder.emplace(order, parent_key);
	m_children.emplace(parent_key, Child{ height, sender, parent_depth, m_walks, order });
}

void P2PDownload::start_walk(const hash& id, uint64_t height, uint64_t sender, uint64_t max_depth, uint64_t floor, uint64_t now_ms)
{
	const uint64_t key = siphash_hash(id);
	const uint64_t stop = std::max(floor, (height > max_depth) ? (height - max_depth) : 0);
	if ((m_walk.live && (now_ms < m_walk.last_progress + WALK_STALL_MS)) || (height <= stop + 1) || (height <= m_lastStop + 1) ||
		(m_entries.find(key) != m_entries.end()) || refused(key)) {
		return;
	}

	// What is left of an earlier walk is asked for at the heights that walk gave it.
	for (auto& it : m_entries) {
		Entry& e = it.second;
		if (e.depth) {
			e.height = e.came ? e.height : height_of(e);
			e.depth = 0;
		}
	}
	++m_walks;
	m_walk = Walk();
	m_walk.live = true;
	m_walk.top = height;
	m_walk.frontier = id;
	m_walk.frontier_depth = 1;
	m_walk.max_depth = max_depth;
	m_walk.floor = floor;
	m_walk.last_progress = now_ms;

	// The parent is the line's first share: its height shows whether the share's own was true.
	Entry e;
	e.id = id;
	e.depth = 1;
	e.walk = true;
	m_entries.emplace(key, e);
	if (m_waiting.size() < MAX_WAITING) {
		m_waiting.push_front(key);
	}
	keep_child(key, height, sender, 1);
}

bool P2PDownload::wants_ancestors(hash& id, uint64_t& height, uint32_t& count) const
{
	const uint64_t frontier = frontier_height();
	const uint64_t stop = stop_height();
	if (!m_walk.live || m_walk.asked || (m_waiting.size() >= LOW_WATER) || (frontier <= stop)) {
		return false;
	}
	const uint64_t room = MAX_WAITING - std::min(m_waiting.size(), MAX_WAITING);
	count = static_cast<uint32_t>(std::min<uint64_t>({ MAX_ANCESTORS, room, frontier - stop }));
	id = m_walk.frontier;
	height = frontier;
	return count > 0;
}

void P2PDownload::on_ancestors_sent(uint64_t token, const hash& id, uint32_t count, uint64_t now_ms)
{
	m_walk.asked = token;
	m_walk.asked_for = id;
	m_walk.asked_count = count;
	m_walk.asked_at = now_ms;
}

uint64_t P2PDownload::on_ancestors(uint64_t token, const hash& id, const std::vector<hash>& ids, uint64_t now_ms, const HeldFn& held)
{
	// It holds nothing below the id: it is not asked for the id's ancestors again.
	if (ids.empty()) {
		on_declined(ancestors_key(id), token);
	}
	// The walk moved on meanwhile (given up on this peer, or started again): nothing to learn from it.
	if (!m_walk.live || !token || (token != m_walk.asked) || (id != m_walk.asked_for)) {
		return 0;
	}
	m_walk.asked = 0;
	// Another peer is asked, the best served first. Before, the first such answer ended the walk: a crowd that
	// answers every walk with nothing kept a new node from ever walking. As many peers in a row as a share remembers
	// end it: that bounds what a frontier nobody holds costs.
	if (ids.empty()) {
		if (++m_walk.empty_answers >= MAX_DECLINERS) {
			m_walk.live = false;
		}
		return 0;
	}
	m_walk.last_progress = now_ms;
	m_walk.empty_answers = 0;
	m_namers.emplace(token, Namer());

	hash held_parent;
	if (held(id, held_parent)) {
		if (held_parent != ids[0]) {
			return token;
		}
	}
	else {
		auto it = m_entries.find(siphash_hash(id));
		if ((it != m_entries.end()) && it->second.parent.empty()) {
			it->second.parent = ids[0];
			it->second.parent_namer = token;
		}
	}

	for (size_t i = 0; i < ids.size(); ++i) {
		const hash& x = ids[i];
		// No share has a zero id.
		if (x.empty()) {
			m_walk.live = false;
			return token;
		}
		// Below genesis as the walk counts: its heights are the start share's word, so this blames nobody; the walk
		// goes on from here if a share shows the heights higher.
		const uint64_t depth = m_walk.frontier_depth + 1;
		if (depth > m_walk.top) {
			m_walk.live = false;
			m_walk.at_stop = true;
			break;
		}

		hash parent;
		if (held(x, parent)) {
			// The line joins what the node holds.
			m_walk.live = false;
			break;
		}

		const uint64_t key = siphash_hash(x);
		// The line rests on a share that lied about its height: nothing above it can be valid. The namer may hold it
		// unchecked, so this blames nobody.
		if (refused(key)) {
			m_walk.live = false;
			break;
		}
		if (m_entries.find(key) == m_entries.end()) {
			if (m_waiting.size() >= MAX_WAITING) {
				m_walk.live = false;
				break;
			}
			Entry e;
			e.id = x;
			e.depth = depth;
			if (i + 1 < ids.size()) {
				e.parent = ids[i + 1];
				e.parent_namer = token;
			}
			e.namer = token;
			e.walk = true;
			m_entries.emplace(key, e);
			m_waiting.push_back(key);
		}
		m_walk.frontier = x;
		m_walk.frontier_depth = depth;
		m_walk.namer = token;
	}

	// A short answer: the peer holds no more of the line.
	if (m_walk.live && (ids.size() < m_walk.asked_count)) {
		m_walk.live = false;
	}
	else if (m_walk.live && (frontier_height() <= stop_height())) {
		m_walk.live = false;
		m_walk.at_stop = true;
	}
	return 0;
}

bool P2PDownload::next_waiting(uint64_t& key, const Entry*& entry)
{
	while (!m_waiting.empty()) {
		const uint64_t k = m_waiting.front();
		m_waiting.pop_front();
		auto it = m_entries.find(k);
		if ((it == m_entries.end()) || !it->second.walk || it->second.asked || it->second.processing) {
			continue;
		}
		key = k;
		entry = &it->second;
		return true;
	}
	return false;
}

bool P2PDownload::has_credit(uint64_t namer) const
{
	if (!namer) {
		return true;
	}
	auto it = m_namers.find(namer);
	if (it == m_namers.end()) {
		return true;
	}
	// A failed id is no proof: it keeps using up the credit it was given.
	return it->second.out + it->second.unserved < START_CREDIT + 2 * std::min<uint64_t>(it->second.proven, MAX_HELD);
}

} // namespace quorix

// Where peers come from: the peer files in the data directory (addresses; onion and I2P keys), read at start and
// again when the node is isolated, written every few minutes and at shutdown; the seed nodes of the built-in chains;
// and the daemon's own peer list.
#include "p2p_server.h"
#include "json_parsers.h"
#include "json_rpc_request.h"
#include "log.h"
#include "net_address.h"
#include "onion_address.h"
#include "platform.h"
#include "quorix.h"
#include "side_chain.h"

#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace quorix {

static constexpr char log_category_prefix[] = "P2PServer ";

namespace {

std::string peer_line(const PeerListEntry& e)
{
	char buf[INET6_ADDRSTRLEN] = {};
	if (e.is_v6) {
		if (!inet_ntop(AF_INET6, e.addr.data, buf, sizeof(buf))) {
			return std::string();
		}
		return std::string("[") + buf + "]:" + std::to_string(e.port);
	}
	if (!inet_ntop(AF_INET, e.addr.data + 12, buf, sizeof(buf))) {
		return std::string();
	}
	return std::string(buf) + ':' + std::to_string(e.port);
}

// Far above what a save writes: a file larger than this is not ours.
constexpr size_t MAX_PEER_FILE_SIZE = 16 << 20;

// The text of a peer file; false when there is none, or (with one line) when it cannot be read: a FIFO or a device
// in its place is refused, not waited on.
bool read_peer_file(const std::string& path, std::string& text)
{
	std::string error;
	if (!platform::read_regular_file(path, MAX_PEER_FILE_SIZE, text, error)) {
		if (errno != ENOENT) {
			LOGWARN(1, "couldn't read " << path << " (" << error << "), not using it");
		}
		return false;
	}
	return true;
}

// Lines of a text file without their line feeds, empty ones skipped; nothing when it is missing or cannot be read.
template<typename F>
void for_each_line(const std::string& path, F&& f)
{
	std::string text;
	if (!read_peer_file(path, text)) {
		return;
	}
	std::istringstream file(text);
	for (std::string line; std::getline(file, line);) {
		if (!line.empty()) {
			f(line);
		}
	}
}

// One entry of a peer file, "a.b.c.d:port" or "[v6]:port" (the brackets may be left out), optionally followed by
// " g" and the source's network group in hex (an address of "new") or " w" and its weight in decimal (a proven one),
// without a word to the log: a damaged file is reported once by its reader. A field of another form, or one given
// twice, makes the line damaged. Older nodes read such a line as its address and port (their parser stops at the
// port's last digit), except the nodes that wrote only " g", which skip a line with " w" as damaged.
bool parse_peer_file_entry(const char* s, size_t len, bool& is_v6, raw_ip& ip, int& port, uint64_t& source_group, uint32_t& weight)
{
	std::string entry(s, len);
	source_group = 0;
	weight = 0;
	if (!entry.empty() && (entry.back() == '\r')) {
		entry.pop_back();
	}
	const size_t fields = entry.find(' ');
	if (fields != std::string::npos) {
		bool has_group = false;
		bool has_weight = false;
		for (size_t i = fields; i < entry.size();) {
			const size_t end = std::min(entry.find(' ', i + 1), entry.size());
			const char kind = (i + 1 < end) ? entry[i + 1] : '\0';
			const std::string value = entry.substr(std::min(i + 2, end), end - std::min(i + 2, end));
			if ((kind == 'g') && !has_group && !value.empty() && (value.size() <= 16) && (value.find_first_not_of("0123456789abcdef") == std::string::npos)) {
				has_group = true;
				source_group = std::stoull(value, nullptr, 16);
			}
			else if ((kind == 'w') && !has_weight && !value.empty() && (value.size() <= 9) && (value.find_first_not_of("0123456789") == std::string::npos)) {
				has_weight = true;
				weight = static_cast<uint32_t>(std::stoul(value));
				if (weight == 0) {
					return false;
				}
			}
			else {
				return false;
			}
			i = end;
		}
		entry.resize(fields);
	}
	const size_t k = entry.rfind(':');
	if ((k == std::string::npos) || (k == 0)) {
		return false;
	}
	std::string host = entry.substr(0, k);
	is_v6 = (host.find(':') != std::string::npos);
	if (is_v6) {
		if (host.front() == '[') {
			host.erase(0, 1);
		}
		if (!host.empty() && (host.back() == ']')) {
			host.pop_back();
		}
	}

	uint32_t p = 0;
	size_t i = k + 1;
	for (; (i < entry.size()) && (entry[i] >= '0') && (entry[i] <= '9'); ++i) {
		p = std::min<uint32_t>(p * 10 + static_cast<uint32_t>(entry[i] - '0'), 65536);
	}
	if ((p < 1) || (p > 65535) || (i != entry.size())) {
		return false;
	}
	port = static_cast<int>(p);

	raw_ip out;
	if (is_v6) {
		if (inet_pton(AF_INET6, host.c_str(), out.data) != 1) {
			return false;
		}
	}
	else {
		out.data[10] = 0xFF;
		out.data[11] = 0xFF;
		if (inet_pton(AF_INET, host.c_str(), out.data + 12) != 1) {
			return false;
		}
	}
	ip = out;
	return true;
}

// Each entry of a peer file's text ("," or line feed separated) that names an address the node may hold (not local
// nor reserved, judged with the family as written; a mapped IPv4 address written as IPv6 becomes an IPv4 entry) goes
// to f(entry, source group); damaged counts those that are no IP address and port.
template<typename F>
void for_each_file_entry(const std::string& text, size_t& damaged, F&& f)
{
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find_first_of(",\n", start);
		if (end == std::string::npos) {
			end = text.size();
		}
		const size_t len = end - start;
		const size_t from = start;
		start = end + 1;
		if (len == 0) {
			continue;
		}

		PeerListEntry e;
		int port = 0;
		uint64_t source_group = 0;
		if (!parse_peer_file_entry(text.data() + from, len, e.is_v6, e.addr, port, source_group, e.weight)) {
			++damaged;
			continue;
		}
		e.port = port;
		const bool local = is_local_ip(e.is_v6, e.addr) || (e.is_v6 && !e.addr.is_ipv4_mapped() && is_reserved_ipv6_peer(e.addr));
		if (e.is_v6 && e.addr.is_ipv4_mapped()) {
			e.is_v6 = false;
		}
		if (!local) {
			f(e, source_group);
		}
	}
}

void report_damaged(const std::string& path, size_t damaged)
{
	if (damaged) {
		LOGWARN(1, path << ": " << damaged << " entries are no IP address and port, skipped them");
	}
}

} // namespace

std::string P2PServer::peer_file_path() const
{
	return m_dataDir + PEER_FILE_NAME;
}

size_t P2PServer::add_peers_from_list(const std::string& list)
{
	size_t added = 0;
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	MutexLock lock(m_peerListLock);

	parse_address_list(list, [this, &added, now](bool is_v6, const std::string& /*address*/, const std::string& ip_text, int port) {
		raw_ip ip;
		if (!parse_raw_ip(is_v6, ip_text, ip)) {
			return;
		}
		// Judged with the family as written; a mapped IPv4 address written as IPv6 then becomes an IPv4 entry.
		const bool local = is_local_ip(is_v6, ip) || (is_v6 && !ip.is_ipv4_mapped() && is_reserved_ipv6_peer(ip));
		if (is_v6 && ip.is_ipv4_mapped()) {
			is_v6 = false;
		}
		if (local) {
			return;
		}
		if (m_peerTable.contains(ip) || is_banned(is_v6, ip)) {
			return;
		}
		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = ip;
		e.port = port;
		// The file and the seeds vouch for nothing: each address is its own source.
		if (m_peerTable.add(e, ip, now) == P2PPeerTable::Added::New) {
			++added;
		}
	});

	return added;
}

void P2PServer::load_peer_list()
{
	std::string seeds;
	if (m_dnsEnabled && (SideChain::builtin_chain_index(m_consensusId) >= 0)) {
		query_seed_nodes(seeds, m_seedEndpoints, default_p2p_port());
	}

	// Proven peers of the last run first: they take their place in the table before anything else can. The anchors,
	// the best of them, are dialled before all others.
	const size_t proven = load_peer_file(m_dataDir + PROVEN_PEER_FILE_NAME, true);
	const size_t anchors = load_anchor_file();
	size_t added = seeds.empty() ? 0 : add_peers_from_list(seeds);
	added += load_peer_file(peer_file_path(), false);

	const bool tor = !m_socks5Proxy.empty() && (m_socks5ProxyType == Params::ProxyType::Tor);
	const bool i2p = !m_socks5Proxy.empty() && (m_socks5ProxyType == Params::ProxyType::I2P);
	if (tor || i2p) {
		std::vector<hash> keys;
		for_each_line(m_dataDir + (tor ? ONION_PEER_FILE_NAME : I2P_PEER_FILE_NAME), [&keys, tor](const std::string& line) {
			keys.push_back(tor ? parse_onion_address(line) : decode_i2p_address(line));
		});
		if (!keys.empty()) {
			m_sideChain.note_recent_keys(i2p, keys);
		}
	}

	LOGINFO(4, "peer list loaded (" << added << " peers)");
	if (proven) {
		LOGINFO(4, "proven peers loaded (" << proven << " peers), dialling them first");
	}
	if (anchors) {
		LOGINFO(4, "anchor peers loaded (" << anchors << " peers), dialling them before any other");
	}
}

size_t P2PServer::load_peer_file(const std::string& path, bool proven)
{
	std::string text;
	if (!read_peer_file(path, text)) {
		return 0;
	}
	size_t damaged = 0;
	const size_t added = add_peers_from_file_text(text, proven, damaged);
	report_damaged(path, damaged);
	return added;
}

size_t P2PServer::add_peers_from_file_text(const std::string& text, bool proven, size_t& damaged)
{
	size_t added = 0;
	const uint64_t now = static_cast<uint64_t>(steady_seconds());

	MutexLock lock(m_peerListLock);

	for_each_file_entry(text, damaged, [&](const PeerListEntry& e, uint64_t source_group) {
		if (is_banned(e.is_v6, e.addr)) {
			return;
		}
		if (proven) {
			// A line of an older node has no weight: the least a proven address has.
			if (is_public_peer_address(e.addr) && !m_peerTable.is_proven(e.addr) && m_peerTable.add_proven(e.is_v6, e.addr, e.port, e.weight, now)) {
				++added;
			}
			return;
		}
		if (m_peerTable.contains(e.addr)) {
			return;
		}
		// Back where its source's network may put it; without a source (an older file) the address is its own.
		const P2PPeerTable::Added result = source_group ? m_peerTable.add_from_group(e, source_group, now) : m_peerTable.add(e, e.addr, now);
		if (result == P2PPeerTable::Added::New) {
			++added;
		}
	});

	return added;
}

size_t P2PServer::load_anchor_file()
{
	const std::string path = m_dataDir + ANCHOR_PEER_FILE_NAME;
	std::string text;
	if (!read_peer_file(path, text)) {
		return 0;
	}
	size_t damaged = 0;
	const size_t n = add_anchors_from_file_text(text, damaged);
	report_damaged(path, damaged);
	return n;
}

size_t P2PServer::add_anchors_from_file_text(const std::string& text, size_t& damaged)
{
	MutexLock lock(m_peerListLock);
	m_anchorPeers.clear();
	// The first few public addresses, one of a network group: a longer file is not this node's.
	std::unordered_set<uint64_t> groups;
	for_each_file_entry(text, damaged, [&](const PeerListEntry& e, uint64_t) {
		if ((m_anchorPeers.size() < ANCHOR_PEERS) && is_public_peer_address(e.addr) && !is_banned(e.is_v6, e.addr) &&
			groups.insert(P2PPeerTable::network_group(e.addr)).second) {
			m_anchorPeers.push_back(e);
		}
	});
	m_lastRunAnchors = m_anchorPeers;
	return m_anchorPeers.size();
}

void P2PServer::query_seed_nodes(std::string& list, const std::vector<std::string>& endpoints, int port) const
{
	auto append = [&list](const std::string& text) {
		if (!list.empty()) {
			list += ',';
		}
		list += text;
	};

	for (const std::string& endpoint : endpoints) {
		if (endpoint.empty()) {
			break;
		}
		LOGINFO(4, "loading peers from " << endpoint);

		// A TXT answer is the endpoint's whole say, even without strings; its strings may hold several addresses.
		const bool txt = get_dns_txt_records(endpoint, [&](const char* text, size_t size) {
			if (size > 0) {
				const std::string s(text, size);
				append(s);
				LOGINFO(4, "added " << s << " from " << endpoint);
			}
		});
		if (txt) {
			continue;
		}

		addrinfo hints{};
		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_flags = AI_ADDRCONFIG;
		addrinfo* result = nullptr;
		int err = getaddrinfo(endpoint.c_str(), nullptr, &hints, &result);
		if (err != 0) {
			LOGWARN(4, "getaddrinfo failed for " << endpoint << ": " << gai_strerror(err) << ", retrying with IPv4 only");
			hints.ai_family = AF_INET;
			err = getaddrinfo(endpoint.c_str(), nullptr, &hints, &result);
		}
		if (err != 0) {
			LOGWARN(3, "getaddrinfo failed for " << endpoint << ": " << gai_strerror(err));
			continue;
		}

		for (const addrinfo* r = result; r; r = r->ai_next) {
			char buf[INET6_ADDRSTRLEN] = {};
			std::string text;
			if ((r->ai_family == AF_INET6) && inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr, buf, sizeof(buf))) {
				text = std::string("[") + buf + "]:" + std::to_string(port);
			}
			else if ((r->ai_family == AF_INET) && inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr, buf, sizeof(buf))) {
				text = std::string(buf) + ':' + std::to_string(port);
			}
			else {
				continue;
			}
			append(text);
			LOGINFO(4, "added " << text << " from " << endpoint);
		}
		freeaddrinfo(result);
	}
}

// Each file is written to a temporary file that replaces the old one only once it is on disk: a crash or a full
// disk mid-way leaves the previous list intact.
void P2PServer::save_peer_list()
{
	std::lock_guard<std::mutex> save_lock(m_peerListSaveLock);

	const std::string path = peer_file_path();
	const std::vector<PeerListEntry> entries = peer_list();

	std::string text;
	text.reserve(entries.size() * 24);
	for (const PeerListEntry& e : entries) {
		const std::string line = peer_line(e);
		if (!line.empty()) {
			text += line;
			if (!e.proven && e.source_group) {
				char g[24];
				snprintf(g, sizeof(g), " g%" PRIx64, e.source_group);
				text += g;
			}
			text += '\n';
		}
	}

	int err = platform::write_file_atomically(path, text);
	if (err) {
		LOGERR(1, "failed to save peer list " << path << ": error " << err);
		return;
	}
	LOGINFO(5, "peer list saved (" << entries.size() << " peers)");

	// The proven ones again on their own, with their weights: the next run dials them first.
	std::string proven_text;
	size_t proven = 0;
	for (const PeerListEntry& e : entries) {
		const std::string line = e.proven ? peer_line(e) : std::string();
		if (!line.empty()) {
			proven_text += line;
			proven_text += " w" + std::to_string(std::max<uint32_t>(e.weight, 1));
			proven_text += '\n';
			++proven;
		}
	}
	const std::string proven_path = m_dataDir + PROVEN_PEER_FILE_NAME;
	err = platform::write_file_atomically(proven_path, proven_text);
	if (err) {
		LOGERR(1, "failed to save proven peer list " << proven_path << ": error " << err);
	}
	else {
		LOGINFO(5, "proven peer list saved (" << proven << " peers)");
	}

	// The links that fed this node most in this run, dialled before all others by the next. Until one has brought a
	// share, the last run's stay: a quick second restart must not lose them.
	std::vector<PeerListEntry> anchors;
	{
		MutexLock lock(m_peerListLock);
		anchors = m_peerTable.anchors(ANCHOR_PEERS);
	}
	if (!anchors.empty()) {
		std::string anchor_text;
		for (const PeerListEntry& e : anchors) {
			anchor_text += peer_line(e);
			anchor_text += '\n';
		}
		const std::string anchor_path = m_dataDir + ANCHOR_PEER_FILE_NAME;
		err = platform::write_file_atomically(anchor_path, anchor_text);
		if (err) {
			LOGERR(1, "failed to save anchor peer list " << anchor_path << ": error " << err);
		}
		else {
			LOGINFO(5, "anchor peer list saved (" << anchors.size() << " peers)");
		}
	}

	for (const bool i2p : { false, true }) {
		const std::vector<hash> keys = i2p ? m_sideChain.recent_i2p_keys() : m_sideChain.recent_onion_keys();
		if (keys.empty()) {
			continue;
		}
		const std::string key_path = m_dataDir + (i2p ? I2P_PEER_FILE_NAME : ONION_PEER_FILE_NAME);
		std::string key_text;
		for (const hash& k : keys) {
			key_text += i2p ? encode_i2p_address(k) : make_onion_address(k);
			key_text += '\n';
		}
		err = platform::write_file_atomically(key_path, key_text);
		if (err) {
			LOGERR(1, "failed to save " << (i2p ? "I2P" : "onion") << " peer list " << key_path << ": error " << err);
		}
		else {
			LOGINFO(5, (i2p ? "I2P" : "onion") << " peer list saved (" << keys.size() << " peers)");
		}
	}

	m_lastPeerListSave.exchange(static_cast<uint64_t>(steady_seconds()));
}

void P2PServer::save_peer_list_async()
{
	uv_work_t* req = new uv_work_t{};
	req->data = this;
	const int err = uv_queue_work(&m_loop, req,
		[](uv_work_t* req) {
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->start("P2PServer::save_peer_list_async");
			}
			static_cast<P2PServer*>(req->data)->save_peer_list();
		},
		[](uv_work_t* req, int /*status*/) {
			delete req;
			if (g_backgroundJobTracker) {
				g_backgroundJobTracker->stop("P2PServer::save_peer_list_async");
			}
		});
	if (err) {
		LOGERR(1, "save_peer_list_async: uv_queue_work failed, error " << uv_err_name(err));
		delete req;
	}
}

// The daemon's own peers, tried on the chain's default port while the node has no good peer. The answer is
// outside input: it goes through the one JSON parser and each address through the usual filters.
void P2PServer::load_monerod_peer_list()
{
	if (!m_node) {
		return;
	}

	const Params& params = m_node->params();
	if (params.m_hosts.empty()) {
		return;
	}
	const Params::Host& host = params.m_hosts[m_node->current_host_index() % params.m_hosts.size()];

	JSONRPCRequest::Call(host.m_address, static_cast<int>(host.m_rpcPort), "/get_peer_list", host.m_rpcLogin, m_socks5Proxy,
		host.m_rpcSSL, host.m_rpcSSL_Fingerprint,
		[this](const JSONRPCRequest::CallbackData& data) { on_monerod_peer_list(data.response.data(), data.response.size()); },
		[](const JSONRPCRequest::CallbackData& data) {
			if (!data.error.empty()) {
				LOGWARN(4, "/get_peer_list RPC request failed: error " << data.error);
			}
		},
		&m_loop);
}

void P2PServer::on_monerod_peer_list(const char* data, size_t size)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size)) {
		LOGWARN(4, "/get_peer_list RPC request returned invalid JSON (parse error)");
		return;
	}
	if (!doc.IsObject()) {
		LOGWARN(4, "/get_peer_list RPC request returned invalid JSON (not an object)");
		return;
	}
	const rapidjson::Value* list = json_find_member(doc, "white_list");
	if (!list) {
		LOGWARN(4, "/get_peer_list RPC request returned invalid JSON ('white_list' not found)");
		return;
	}
	if (!list->IsArray()) {
		LOGWARN(4, "/get_peer_list RPC request returned invalid JSON ('white_list' is not an array)");
		return;
	}

	const int port = default_p2p_port();
	m_monerodPeerList.clear();
	m_monerodPeerList.reserve(list->Size());

	std::unordered_set<raw_ip, RawIpHasher> seen;
	seen.reserve(list->Size());

	for (const rapidjson::Value& v : list->GetArray()) {
		const rapidjson::Value* host = json_find_member(v, "host");
		const rapidjson::Value* last_seen = json_find_member(v, "last_seen");
		if (!host || !host->IsString() || !last_seen || !last_seen->IsUint64()) {
			continue;
		}

		std::string text(host->GetString(), host->GetStringLength());
		// An IPv4 address may come as the decimal form of its four bytes in network order (the daemon's "ip").
		if (!text.empty() && (text.size() <= 10) && (text.find_first_not_of("0123456789") == std::string::npos)) {
			const uint64_t n = std::stoull(text);
			if (n > 0xFFFFFFFFULL) {
				continue;
			}
			text = std::to_string(n & 0xFF) + '.' + std::to_string((n >> 8) & 0xFF) + '.' + std::to_string((n >> 16) & 0xFF) + '.' + std::to_string(n >> 24);
		}

		bool is_v6 = (text.find(':') != std::string::npos);
		raw_ip ip;
		if (!parse_raw_ip(is_v6, text, ip)) {
			continue;
		}
		if (is_v6 && ip.is_ipv4_mapped()) {
			is_v6 = false;
		}
		// Local, reserved or repeated addresses are never dialled, whoever names them.
		if (is_local_ip(is_v6, ip) || (is_v6 && is_reserved_ipv6_peer(ip)) || is_banned(is_v6, ip) || !seen.insert(ip).second) {
			continue;
		}

		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = ip;
		e.port = port;
		e.last_seen = last_seen->GetUint64();
		m_monerodPeerList.push_back(e);
	}

	std::stable_sort(m_monerodPeerList.begin(), m_monerodPeerList.end(), [](const PeerListEntry& a, const PeerListEntry& b) { return a.last_seen < b.last_seen; });

	LOGINFO(4, "monerod peer list loaded (" << m_monerodPeerList.size() << " peers)");
}

} // namespace quorix

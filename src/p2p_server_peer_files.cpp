// The peer file in the data directory: read at start (and again when the node is isolated), written from the peer
// list every few minutes and at shutdown.
#include "p2p_server.h"
#include "log.h"
#include "net_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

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
		for (const PeerListEntry& e : m_peerList) {
			if (e.addr == ip) {
				return;
			}
		}
		if ((m_peerList.size() >= PEER_LIST_MAX_SIZE) || is_banned(is_v6, ip)) {
			return;
		}
		PeerListEntry e;
		e.is_v6 = is_v6;
		e.addr = ip;
		e.port = port;
		e.last_seen = now;
		m_peerList.push_back(e);
		++added;
	});

	return added;
}

void P2PServer::load_peer_list()
{
	std::string list;

	std::ifstream f(peer_file_path(), std::ios::binary);
	if (f.is_open()) {
		for (std::string line; std::getline(f, line);) {
			if (line.empty()) {
				continue;
			}
			if (!list.empty()) {
				list += ',';
			}
			list += line;
		}
	}

	const size_t added = list.empty() ? 0 : add_peers_from_list(list);
	LOGINFO(4, "peer list loaded (" << added << " peers)");
}

// Written to a temporary file that replaces the old one only once it is on disk: a crash or a full disk mid-way
// leaves the previous list intact.
void P2PServer::save_peer_list()
{
	std::lock_guard<std::mutex> save_lock(m_peerListSaveLock);

	const std::string path = peer_file_path();
	const std::string tmp_path = path + ".tmp";

	const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		LOGERR(1, "failed to save peer list " << path << ": error " << errno);
		return;
	}

	const std::vector<PeerListEntry> entries = peer_list();

	std::string text;
	text.reserve(entries.size() * 24);
	for (const PeerListEntry& e : entries) {
		const std::string line = peer_line(e);
		if (!line.empty()) {
			text += line;
			text += '\n';
		}
	}

	int err = 0;
	for (size_t done = 0; done < text.size();) {
		const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			err = errno;
			break;
		}
		done += static_cast<size_t>(n);
	}
	if (!err && (::fsync(fd) != 0)) {
		err = errno;
	}
	if ((::close(fd) != 0) && !err) {
		err = errno;
	}
	if (!err && (::rename(tmp_path.c_str(), path.c_str()) != 0)) {
		err = errno;
	}
	if (err) {
		::unlink(tmp_path.c_str());
		LOGERR(1, "failed to save peer list " << path << ": error " << err);
		return;
	}

	LOGINFO(5, "peer list saved (" << entries.size() << " peers)");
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

} // namespace quorix

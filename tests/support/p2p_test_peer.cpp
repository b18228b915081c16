/*
 * Builds the handshake messages and plays the connecting side of them over a plain socket, so that
 * a test controls each byte a server receives. connect() must come first, since it reads the
 * server's challenge, which handshake() has to solve. handshake() then sends its own challenge,
 * checks the server's solution, and replies with one that carries proof of work. The free
 * functions also serve tests that build single messages or split a received stream.
 */
#include "support/p2p_test_peer.h"
#include "support/tcp_test_util.h"

#include "keccak.h"

#include <cstring>

namespace quorix {
namespace test {

hash p2p_handshake_hash(uint64_t challenge, const hash& consensus_id, uint64_t salt)
{
	uint8_t data[48];
	// Hash input: challenge in bytes 0-7, consensus id in 8-39, salt in 40-47, both integers with
	// the low byte first.
	for (int i = 0; i < 8; ++i) {
		data[i] = static_cast<uint8_t>(challenge >> (8 * i));
		data[40 + i] = static_cast<uint8_t>(salt >> (8 * i));
	}
	memcpy(data + 8, consensus_id.h, 32);
	return keccak_256(data, sizeof(data));
}

bool p2p_handshake_has_pow(const hash& h)
{
	// Takes the last 8 hash bytes as a little-endian number, h[31] being the most significant.
	// About one hash in 10000 is under the limit.
	uint64_t x = 0;
	for (int i = 7; i >= 0; --i) {
		x = (x << 8) | h.h[24 + i];
	}
	return x <= 1844674407370955ULL;
}

uint64_t p2p_find_salt(uint64_t challenge, const hash& consensus_id, uint64_t start)
{
	// Tries salts upwards from start, so the same arguments give the same salt. There is no upper
	// bound; some 10000 hashes are needed on average.
	for (uint64_t salt = start;; ++salt) {
		if (p2p_handshake_has_pow(p2p_handshake_hash(challenge, consensus_id, salt))) {
			return salt;
		}
	}
}

static void put_u64(std::vector<uint8_t>& v, uint64_t x)
{
	for (int i = 0; i < 8; ++i) {
		v.push_back(static_cast<uint8_t>(x >> (8 * i)));
	}
}

std::vector<uint8_t> p2p_challenge_message(uint64_t challenge, uint64_t peer_id)
{
	std::vector<uint8_t> v{ 0 };
	put_u64(v, challenge);
	put_u64(v, peer_id);
	return v;
}

std::vector<uint8_t> p2p_solution_message(uint64_t server_challenge, const hash& consensus_id, uint64_t salt)
{
	// The salt is used as given, without a check for proof of work, so a test can also send a
	// solution that lacks it.
	const hash h = p2p_handshake_hash(server_challenge, consensus_id, salt);
	std::vector<uint8_t> v(33);
	v[0] = 1;
	memcpy(v.data() + 1, h.h, 32);
	// Appended after the 33 bytes of id and hash, for 41 in all.
	put_u64(v, salt);
	return v;
}

std::vector<uint8_t> p2p_listen_port_message(int32_t port)
{
	// Unsigned, so the shifts are well defined for a negative port too. 30000 (0x7530) is sent as
	// 2, 0x30, 0x75, 0, 0.
	const uint32_t p = static_cast<uint32_t>(port);
	return { 2, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24) };
}

std::vector<uint8_t> p2p_sized_message(uint8_t id, uint32_t size)
{
	std::vector<uint8_t> v{ id, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24) };
	// The body is filler of exactly the announced size: size 3 gives 8 bytes in total.
	v.resize(5 + static_cast<size_t>(size), 0xA5);
	return v;
}

// Size of the first message in p once all of it is there; 0 means more bytes are needed, SIZE_MAX
// an unknown id.
size_t p2p_message_size(const uint8_t* p, size_t n)
{
	if (n == 0) {
		return 0;
	}
	auto sized = [&](size_t head, size_t count_at, size_t count_bytes, size_t unit) -> size_t {
		if (n < head) return 0;
		// Zeroed first because only 1, 2 or 4 bytes are copied in. For id 13 with a count of 2 the
		// total is 35 + 32 * 2 = 99.
		uint32_t count = 0;
		memcpy(&count, p + count_at, count_bytes);
		const size_t total = head + unit * count;
		return (n >= total) ? total : 0;
	};
	auto fixed = [n](size_t size) -> size_t { return (n >= size) ? size : 0; };
	switch (p[0]) {
	case 0: return fixed(17);
	case 1: return fixed(41);
	case 2: return fixed(5);
	case 3: case 9: return fixed(33);
	case 12: return fixed(35);
	case 6: return 1;
	case 7: return sized(2, 1, 1, 19);
	case 13: return sized(35, 33, 2, 32);
	case 4: case 5: case 8: case 10: case 11: return sized(5, 1, 4, 1);
	default: return SIZE_MAX;
	}
}

P2PTestPeer::P2PTestPeer(const hash& consensus_id, uint64_t peer_id, uint64_t challenge)
	: m_consensusId(consensus_id)
	, m_peerId(peer_id)
	, m_challenge(challenge)
{
}

P2PTestPeer::~P2PTestPeer()
{
	close();
}

bool P2PTestPeer::connect(int port, const char* source_ip, int rcvbuf, const char* ip)
{
	// Overwrites m_fd, so an earlier connection must be closed before. When a later step fails the
	// socket stays open until close() or the destructor.
	m_fd = raw_connect(ip, port, source_ip, rcvbuf);
	if (m_fd < 0) {
		return false;
	}
	const std::string c = recv(17);
	if ((c.size() != 17) || (c[0] != 0)) {
		return false;
	}
	memcpy(&m_serverChallenge, c.data() + 1, 8);
	memcpy(&m_serverPeerId, c.data() + 9, 8);
	return true;
}

bool P2PTestPeer::handshake()
{
	if (!send(p2p_challenge_message(m_challenge, m_peerId))) {
		return false;
	}

	// The accepting side answers without proof of work, but with the right hash.
	const std::string s = recv(41);
	if ((s.size() != 41) || (s[0] != 1)) {
		return false;
	}
	uint64_t salt;
	memcpy(&salt, s.data() + 33, 8);
	// Recomputed with the server's salt: a match shows that it used our challenge and the same
	// consensus id.
	const hash expected = p2p_handshake_hash(m_challenge, m_consensusId, salt);
	if (memcmp(expected.h, s.data() + 1, 32) != 0) {
		return false;
	}

	// The search starts at the peer id, so peers with different ids start from different salts.
	const uint64_t our_salt = p2p_find_salt(m_serverChallenge, m_consensusId, m_peerId);
	if (!send(p2p_solution_message(m_serverChallenge, m_consensusId, our_salt))) {
		return false;
	}

	// 38 bytes are a listen-port message (5) and a block request (33) together. They are kept in
	// m_afterHandshake, so the next recv starts behind them.
	m_afterHandshake = recv(38);
	return m_afterHandshake.size() == 38;
}

bool P2PTestPeer::send(const std::vector<uint8_t>& bytes)
{
	return raw_send(m_fd, bytes.data(), bytes.size());
}

std::string P2PTestPeer::recv(size_t n, int timeout_ms)
{
	return raw_recv(m_fd, n, timeout_ms);
}

bool P2PTestPeer::wait_closed(int timeout_ms)
{
	return raw_wait_closed(m_fd, timeout_ms);
}

void P2PTestPeer::close()
{
	raw_close(m_fd);
	// Forgets the descriptor, so that the destructor cannot close a number the system has since
	// given to another socket.
	m_fd = -1;
}

} // namespace test
} // namespace quorix

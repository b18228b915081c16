// A peer-to-peer node played by the test over a blocking loopback socket: it sends the protocol's messages byte
// by byte as the test writes them, so the server under test can be fed exact, broken or partial messages.
#pragma once

#include "util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorix {
namespace test {

// Keccak-256(challenge LE64 || consensus ID || salt LE64), the handshake's hash.
hash p2p_handshake_hash(uint64_t challenge, const hash& consensus_id, uint64_t salt);
// Bytes 24..31 of the hash, little-endian, at most floor((2^64 - 1) / 10000).
bool p2p_handshake_has_pow(const hash& h);
// The first salt from `start` on whose hash has the proof of work.
uint64_t p2p_find_salt(uint64_t challenge, const hash& consensus_id, uint64_t start = 0);

std::vector<uint8_t> p2p_challenge_message(uint64_t challenge, uint64_t peer_id);
std::vector<uint8_t> p2p_solution_message(uint64_t server_challenge, const hash& consensus_id, uint64_t salt);
std::vector<uint8_t> p2p_listen_port_message(int32_t port);
// id, u32 size, then size bytes of filler.
std::vector<uint8_t> p2p_sized_message(uint8_t id, uint32_t size);
// The bytes of the whole message a node sent at p (n bytes there): 0 while it is not all there, SIZE_MAX for an id
// this framing does not know.
size_t p2p_message_size(const uint8_t* p, size_t n);

class P2PTestPeer
{
public:
	explicit P2PTestPeer(const hash& consensus_id, uint64_t peer_id = 0x1122334455667788ULL, uint64_t challenge = 0x0102030405060708ULL);
	~P2PTestPeer();

	// Connects from source_ip (127.0.0.x) and reads the server's challenge. False when either fails.
	bool connect(int port, const char* source_ip = nullptr, int rcvbuf = 0, const char* ip = "127.0.0.1");
	// Sends our challenge, reads the server's solution, sends ours with its proof of work and reads the 38 bytes
	// of LISTEN_PORT and the tip request. False when anything differs from the protocol.
	bool handshake();

	bool send(const std::vector<uint8_t>& bytes);
	std::string recv(size_t n, int timeout_ms = 10000);
	bool wait_closed(int timeout_ms = 10000);
	void close();

	int fd() const { return m_fd; }
	uint64_t server_challenge() const { return m_serverChallenge; }
	uint64_t server_peer_id() const { return m_serverPeerId; }
	uint64_t challenge() const { return m_challenge; }
	uint64_t peer_id() const { return m_peerId; }
	const hash& consensus_id() const { return m_consensusId; }
	// What the server sent after the handshake (LISTEN_PORT and the tip request).
	const std::string& after_handshake() const { return m_afterHandshake; }

private:
	hash m_consensusId;
	uint64_t m_peerId;
	uint64_t m_challenge;
	int m_fd = -1;
	uint64_t m_serverChallenge = 0;
	uint64_t m_serverPeerId = 0;
	std::string m_afterHandshake;
};

} // namespace test
} // namespace quorix

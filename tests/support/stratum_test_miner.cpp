/*
 * Speaks newline-terminated JSON over one blocking socket: connect first, then login, after which
 * next_job and submit can be used in turn. All reading goes through read_line, which keeps bytes
 * past the first newline in m_pending, so messages that arrive together come out one by one in
 * order. parse_job turns a message into a Job with a decoded target and a checked nonce offset.
 * hash_nonce and mine need only that Job, not the connection, while submit_request also uses the
 * client id remembered from login.
 */
#include "support/stratum_test_miner.h"

#include "support/tcp_test_util.h"

#include <rapidjson/document.h>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace quorix {
namespace test {

namespace {

int hex_digit(char c)
{
	if ((c >= '0') && (c <= '9')) return c - '0';
	if ((c >= 'a') && (c <= 'f')) return c - 'a' + 10;
	if ((c >= 'A') && (c <= 'F')) return c - 'A' + 10;
	return -1;
}

// The content of out counts only when this returns true: a bad digit leaves the bytes decoded
// before it, and an odd length returns before out is cleared. Empty input is valid and gives an
// empty vector.
bool from_hex(const char* s, size_t n, std::vector<uint8_t>& out)
{
	if (n % 2) return false;
	out.clear();
	for (size_t i = 0; i < n; i += 2) {
		const int a = hex_digit(s[i]);
		const int b = hex_digit(s[i + 1]);
		if ((a < 0) || (b < 0)) return false;
		out.push_back(static_cast<uint8_t>((a << 4) | b));
	}
	return true;
}

std::string to_hex(const uint8_t* p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// Steps over one varint without decoding it. A set high bit means another byte follows, so 0x80
// 0x01 moves pos by two. Ten bytes are enough for 64 bits at seven per byte; a longer run is
// refused.
bool read_varint(const std::vector<uint8_t>& b, size_t& pos)
{
	for (int i = 0; i < 10; ++i) {
		if (pos >= b.size()) return false;
		if (!(b[pos++] & 0x80)) return true;
	}
	return false;
}

} // namespace

StratumTestMiner::~StratumTestMiner() { disconnect(); }

bool StratumTestMiner::connect(const char* ip, int port, const char* source_ip)
{
	disconnect();
	m_fd = raw_connect(ip, port, source_ip);
	return m_fd >= 0;
}

void StratumTestMiner::disconnect()
{
	if (m_fd >= 0) {
		raw_close(m_fd);
		m_fd = -1;
	}
	// A partial line left from the old connection would otherwise be joined to the first line of
	// the next one.
	m_pending.clear();
}

std::string StratumTestMiner::read_line(int timeout_ms)
{
	const uint64_t deadline = wall_ms() + static_cast<uint64_t>(timeout_ms);
	for (;;) {
		// One recv can bring several lines, so the buffer is searched before polling; otherwise
		// the call would wait for bytes already taken off the socket.
		const size_t nl = m_pending.find('\n');
		if (nl != std::string::npos) {
			std::string line = m_pending.substr(0, nl + 1);
			m_pending.erase(0, nl + 1);
			return line;
		}
		if (m_fd < 0) return std::string();
		// A zero timeout still takes what has already arrived. Whatever has arrived: waiting for a full buffer would
		// hold every short reply until the deadline.
		const uint64_t now = wall_ms();
		pollfd p{ m_fd, POLLIN, 0 };
		// On a timeout an unfinished line stays in m_pending, and a later call completes it.
		if (poll(&p, 1, (now >= deadline) ? 0 : static_cast<int>(deadline - now)) <= 0) return std::string();
		char buf[4096];
		const ssize_t k = recv(m_fd, buf, sizeof(buf), 0);
		if (k == 0) {
			// The server closed the connection: fd() tells the caller.
			disconnect();
			return std::string();
		}
		if (k < 0) return std::string();
		m_pending.append(buf, static_cast<size_t>(k));
	}
}

bool StratumTestMiner::parse_target(const std::string& text, uint64_t& target)
{
	std::vector<uint8_t> b;
	if (((text.size() != 8) && (text.size() != 16)) || !from_hex(text.data(), text.size(), b)) return false;
	target = 0;
	// Four bytes fill the upper half: "ffff0000" gives bytes ff ff 00 00 at shifts 32 to 56, which
	// is 0x0000ffff00000000. Eight bytes start at shift 0.
	const size_t shift = (b.size() == 4) ? 4 : 0;
	for (size_t i = 0; i < b.size(); ++i) {
		target |= static_cast<uint64_t>(b[i]) << ((i + shift) * 8);
	}
	return true;
}

bool StratumTestMiner::meets_target(const hash& h, uint64_t target)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; ++i) {
		v |= static_cast<uint64_t>(h.h[24 + i]) << (i * 8);
	}
	// The comparison is strict: a value equal to the target fails, and no hash meets a target of
	// zero.
	return v < target;
}

bool StratumTestMiner::nonce_offset(const std::vector<uint8_t>& blob, size_t& offset)
{
	size_t pos = 0;
	if (!read_varint(blob, pos) || !read_varint(blob, pos) || !read_varint(blob, pos)) return false;
	pos += HASH_SIZE;
	// With varints of one, one and five bytes the offset is 7 + 32 = 39. This check ensures that
	// four bytes exist there, which hash_nonce relies on when it writes without a bounds check.
	if (pos + 4 > blob.size()) return false;
	offset = pos;
	return true;
}

// Shared by login replies and job notifications. The job is filled in step by step, so after false
// it may hold a mix of old and new values and must not be mined.
bool StratumTestMiner::parse_job(const void* job_value, Job& job)
{
	const rapidjson::Value& v = *static_cast<const rapidjson::Value*>(job_value);
	if (!v.IsObject()) return false;
	for (const char* m : { "blob", "job_id", "target", "seed_hash" }) {
		if (!v.HasMember(m) || !v[m].IsString()) return false;
	}
	if (!v.HasMember("height") || !v["height"].IsUint64()) return false;
	std::vector<uint8_t> seed;
	if (!from_hex(v["blob"].GetString(), v["blob"].GetStringLength(), job.blob) ||
		!from_hex(v["seed_hash"].GetString(), v["seed_hash"].GetStringLength(), seed) || (seed.size() != HASH_SIZE)) {
		return false;
	}
	memcpy(job.seed_hash.h, seed.data(), HASH_SIZE);
	job.job_id = v["job_id"].GetString();
	job.target_text = v["target"].GetString();
	job.height = v["height"].GetUint64();
	return parse_target(job.target_text, job.target) && nonce_offset(job.blob, job.nonce_offset);
}

// The name is put into the JSON text unchanged, so it must hold no quotes or backslashes. A
// request id is used up even when nothing can be sent.
bool StratumTestMiner::login(const std::string& name, Job& job, int timeout_ms)
{
	const std::string req = "{\"id\":" + std::to_string(m_nextId++) + ",\"method\":\"login\",\"params\":{\"login\":\"" + name +
		"\",\"pass\":\"x\",\"agent\":\"quorix-test-miner/1.0\",\"algo\":[\"rx/0\",\"rx/2\"]}}\n";
	if ((m_fd < 0) || !raw_send(m_fd, req)) return false;
	m_lastLine = read_line(timeout_ms);
	rapidjson::Document d;
	// A timeout gives an empty line, which is a parse error, so it ends here just like a malformed
	// reply.
	if (d.Parse(m_lastLine.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("result")) return false;
	const rapidjson::Value& r = d["result"];
	if (!r.IsObject() || !r.HasMember("id") || !r["id"].IsString() || !r.HasMember("job")) return false;
	m_clientId = r["id"].GetString();
	return parse_job(&r["job"], job);
}

bool StratumTestMiner::next_job(Job& job, int timeout_ms)
{
	// Exactly one line is consumed. If it is some other message the result is false, but the text
	// can still be read through last_line().
	m_lastLine = read_line(timeout_ms);
	return job_from_line(m_lastLine, job);
}

bool StratumTestMiner::job_from_line(const std::string& line, Job& job)
{
	rapidjson::Document d;
	if (d.Parse(line.c_str()).HasParseError() || !d.IsObject() || !d.HasMember("method") || !d["method"].IsString() ||
		(strcmp(d["method"].GetString(), "job") != 0) || !d.HasMember("params")) {
		return false;
	}
	return parse_job(&d["params"], job);
}

bool StratumTestMiner::hash_nonce(const Job& job, uint32_t nonce, hash& result)
{
	// Works on a copy so that the same job can be hashed again with other nonces.
	std::vector<uint8_t> blob = job.blob;
	for (int i = 0; i < 4; ++i) {
		blob[job.nonce_offset + i] = static_cast<uint8_t>(nonce >> (i * 8));
	}
	if (m_dataset && m_dataset->calculate(blob.data(), blob.size(), job.height, job.seed_hash, result, false, 0)) return true;
	return m_hasher.calculate(blob.data(), blob.size(), job.height, job.seed_hash, result, false, 0);
}

// False means that the range is exhausted or that hashing failed. result is overwritten by each
// attempt, while nonce is set only on success.
bool StratumTestMiner::mine(const Job& job, uint32_t first, uint32_t count, uint32_t& nonce, hash& result)
{
	for (uint32_t i = 0; i < count; ++i) {
		if (!hash_nonce(job, first + i, result)) return false;
		if (meets_target(result, job.target)) {
			nonce = first + i;
			return true;
		}
	}
	return false;
}

std::string StratumTestMiner::submit_request(const Job& job, uint32_t nonce, const hash& result)
{
	uint8_t n[4];
	for (int i = 0; i < 4; ++i) {
		// Same byte order as in hash_nonce, so the text matches the hashed blob: nonce 0x01020304
		// is sent as "04030201".
		n[i] = static_cast<uint8_t>(nonce >> (i * 8));
	}
	return "{\"id\":" + std::to_string(m_nextId++) + ",\"method\":\"submit\",\"params\":{\"id\":\"" + m_clientId +
		"\",\"job_id\":\"" + job.job_id + "\",\"nonce\":\"" + to_hex(n, 4) + "\",\"result\":\"" + to_hex(result.h, HASH_SIZE) + "\"}}\n";
}

std::string StratumTestMiner::submit(const Job& job, uint32_t nonce, const hash& result, int timeout_ms)
{
	const std::string req = submit_request(job, nonce, result);
	if ((m_fd < 0) || !raw_send(m_fd, req)) return std::string();
	// Takes the next line in the stream without comparing ids, so a job notification that arrived
	// earlier is returned in place of the reply.
	m_lastLine = read_line(timeout_ms);
	return m_lastLine;
}

} // namespace test
} // namespace quorix

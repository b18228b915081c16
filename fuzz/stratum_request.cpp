// libFuzzer target for the Stratum read path: line framing over chunks, the HTTP probe check and the request
// envelope parsed in fixed buffers, for logins the params reader and the login-name rules, and for shares the
// submit params reader and the job id, nonce and result texts. The first byte picks the chunk size (up to the
// 1,024 bytes of one read); the rest is what the miner sends.
#include "stratum_server.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace quorix;

namespace {

alignas(8) uint8_t g_valueChunk[StratumServer::JSON_CHUNK_SIZE];
alignas(8) uint8_t g_stackChunk[StratumServer::JSON_CHUNK_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	// 1..128 bytes one by one, then 8..1,024 in steps of 8: bursts of many lines in one read.
	const uint32_t chunk = (data[0] < 128) ? (static_cast<uint32_t>(data[0]) + 1) : ((static_cast<uint32_t>(data[0]) - 127) * 8);
	++data;
	--size;

	char buf[StratumServer::STRATUM_BUF_SIZE];
	uint32_t len = 0;

	while (size > 0) {
		const uint32_t n = static_cast<uint32_t>((size < chunk) ? size : chunk);
		const StratumServer::FrameResult r = StratumServer::frame_lines(buf, len, data, n, [](char* line, uint32_t line_size) -> int {
			if (strlen(line) > line_size) {
				__builtin_trap();
			}
			if (StratumServer::http_probe_kind(line, line_size, true)) {
				return 2;
			}
			rapidjson::MemoryPoolAllocator<> values(g_valueChunk, sizeof(g_valueChunk), StratumServer::JSON_EXTRA_CHUNK_SIZE);
			rapidjson::MemoryPoolAllocator<> stack(g_stackChunk, sizeof(g_stackChunk), StratumServer::JSON_EXTRA_CHUNK_SIZE);
			PoolDocument doc(&values, 1024, &stack);
			uint32_t id = 0;
			StratumServer::RequestMethod method;
			const char* reason = StratumServer::parse_envelope(doc, line, id, method);
			if ((reason == nullptr) != (method != StratumServer::RequestMethod::None)) {
				__builtin_trap();
			}
			if (method == StratumServer::RequestMethod::Login) {
				const char* login;
				int32_t rx2;
				if (!StratumServer::read_login_params(doc, login, rx2)) {
					if ((rx2 < -1) || (rx2 > 1)) {
						__builtin_trap();
					}
					const uint64_t fixed = StratumServer::fixed_difficulty_from_login(login);
					if (fixed && (fixed < StratumServer::MIN_JOB_DIFFICULTY)) {
						__builtin_trap();
					}
					char name[32];
					StratumServer::worker_name_from_login(login, name);
					for (const char* p = name; *p; ++p) {
						if ((*p < 0x20) || (*p > 0x7E) || (*p == ',') || (*p == '"') || (*p == '\\') || (*p == '.') || (*p == '+')) {
							__builtin_trap();
						}
					}
				}
			}
			if (method == StratumServer::RequestMethod::Submit) {
				const char *job_id, *nonce, *result;
				if (!StratumServer::read_submit_params(doc, job_id, nonce, result)) {
					if ((strlen(nonce) != 8) || (strlen(result) != 64)) {
						__builtin_trap();
					}
					uint32_t id;
					StratumServer::parse_job_id(job_id, id);
					uint8_t n[4];
					hash h;
					from_hex(nonce, 8, n, sizeof(n));
					from_hex(result, 64, h.h, HASH_SIZE);
				}
			}
			return reason ? 1 : 0;
		});
		if (len > StratumServer::STRATUM_BUF_SIZE) {
			__builtin_trap();
		}
		if (r != StratumServer::FrameResult::Ok) {
			len = 0;
		}
		data += n;
		size -= n;
	}
	return 0;
}

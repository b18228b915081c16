// Stratum read path: a miner's request line through framing, the fixed-buffer parse, the envelope checks and the
// dispatch, beside rapidjson's plain heap-allocating parse of the same line with the same member lookups; and the
// per-miner cost of a job in the fan-out (target rule and the "job" line written into the send buffer).
#include "stratum_server.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quorix;

namespace {

// A submit-sized request; "keepalived" keeps the dispatch free of replies, which need a live connection.
const std::string REQUEST =
	"{\"id\":12345,\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":{\"id\":\"1b2f6e3a\",\"job_id\":\"1a\","
	"\"nonce\":\"0100a0b7\",\"result\":\"3c1f8b2e9a7d6c5b4a3928171605f4e3d2c1b0a99887766554433221100ffeed\"}}\n";

StratumServer& bench_server()
{
	static StratumServer server(nullptr, nullptr, StratumServer::Config());
	return server;
}

// A connection object of the bench server, from 127.0.0.2.
struct BenchClient
{
	BenchClient()
	{
		client.m_owner = &bench_server();
		client.m_addr.data[10] = client.m_addr.data[11] = 0xFF;
		client.m_addr.data[12] = 127;
		client.m_addr.data[15] = 2;
	}
	~BenchClient() { client.m_owner = nullptr; }

	StratumServer::StratumClient client;
};

void BM_StratumRequest(benchmark::State& state)
{
	BenchClient bench;
	StratumServer::StratumClient& client = bench.client;

	const uint8_t* data = reinterpret_cast<const uint8_t*>(REQUEST.data());
	const uint32_t size = static_cast<uint32_t>(REQUEST.size());

	for (auto _ : state) {
		if (!client.process_request(data, size)) {
			state.SkipWithError("request refused");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_StratumRequest);

// A proxy's read: as many whole requests as one 1,024-byte read holds, framed line by line.
void BM_StratumBurstRead(benchmark::State& state)
{
	BenchClient bench;
	StratumServer::StratumClient& client = bench.client;

	std::string burst;
	while (burst.size() + REQUEST.size() <= StratumServer::STRATUM_BUF_SIZE) {
		burst += REQUEST;
	}
	const uint8_t* data = reinterpret_cast<const uint8_t*>(burst.data());
	const uint32_t size = static_cast<uint32_t>(burst.size());
	const uint64_t lines = size / REQUEST.size();

	for (auto _ : state) {
		if (!client.process_request(data, size)) {
			state.SkipWithError("burst refused");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * lines);
	state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_StratumBurstRead);

void BM_RapidjsonParseAndLookups(benchmark::State& state)
{
	const std::string line = REQUEST.substr(0, REQUEST.size() - 1);
	uint64_t ids = 0;

	for (auto _ : state) {
		rapidjson::Document doc;
		doc.Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size());
		if (doc.HasParseError() || !doc.IsObject()) {
			state.SkipWithError("parse error");
			break;
		}
		auto id = doc.FindMember("id");
		auto method = doc.FindMember("method");
		if ((id == doc.MemberEnd()) || !id->value.IsUint() || (method == doc.MemberEnd()) || !method->value.IsString()) {
			state.SkipWithError("envelope");
			break;
		}
		ids += id->value.GetUint() + (strcmp(method->value.GetString(), "keepalived") == 0);
	}
	benchmark::DoNotOptimize(ids);
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * line.size());
}
BENCHMARK(BM_RapidjsonParseAndLookups);

// One job of the fan-out: the target of an auto-difficulty miner and its 76- or 128-byte blob as a "job" line.
void BM_JobNotification(benchmark::State& state)
{
	StratumServer& server = bench_server();
	StratumServer::StratumClient client;
	client.m_autoDiff = difficulty_type(120000, 0);
	const uint64_t blob_size = static_cast<uint64_t>(state.range(0));
	std::vector<uint8_t> blob(blob_size);
	for (uint64_t i = 0; i < blob_size; ++i) {
		blob[i] = static_cast<uint8_t>(i * 37);
	}
	hash seed;
	memset(seed.h, 0x5A, HASH_SIZE);
	uint8_t buf[StratumServer::SEND_BUF_SIZE];
	uint32_t job_id = 0;
	uint64_t bytes = 0;
	for (auto _ : state) {
		const uint64_t target = server.job_target(&client, StratumServer::TARGET_CAP / 64, 1000);
		const uint64_t n = StratumServer::write_job_notification(buf, sizeof(buf), blob.data(), blob_size, ++job_id, target, 3300000, seed);
		benchmark::DoNotOptimize(buf);
		bytes += n;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JobNotification)->Arg(76)->Arg(128);

} // namespace

BENCHMARK_MAIN();

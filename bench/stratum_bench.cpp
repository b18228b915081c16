// Stratum read path: a miner's request line through framing, the fixed-buffer parse, the envelope checks and the
// dispatch, beside rapidjson's plain heap-allocating parse of the same line with the same member lookups.
#include "stratum_server.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <cstring>
#include <string>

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

void BM_StratumRequest(benchmark::State& state)
{
	StratumServer& server = bench_server();
	StratumServer::StratumClient client;
	client.m_owner = &server;
	client.m_addr.data[10] = client.m_addr.data[11] = 0xFF;
	client.m_addr.data[12] = 127;
	client.m_addr.data[15] = 2;

	const uint8_t* data = reinterpret_cast<const uint8_t*>(REQUEST.data());
	const uint32_t size = static_cast<uint32_t>(REQUEST.size());

	for (auto _ : state) {
		if (!client.process_request(data, size)) {
			state.SkipWithError("request refused");
			break;
		}
	}
	client.m_owner = nullptr;
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_StratumRequest);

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

} // namespace

BENCHMARK_MAIN();

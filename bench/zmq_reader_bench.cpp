// Parse time of the daemon's largest ZMQ messages: miner data with a full 65,536-entry backlog and a 1,000-block
// chain message (each block rebuilt as a Monero block blob), beside rapidjson's plain parse of the same text.
// Bytes per second are of the whole message.
#include "json_parsers.h"
#include "log.h"
#include "zmq_reader.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

using namespace quorix;

namespace {

// Receives what the parser delivers and does no work with it, so the measured time is the reader's
// own. DoNotOptimize on one field per callback makes the result count as used, which keeps the
// compiler from dropping the work behind it.
class NullHandler : public MinerCallbackHandler
{
public:
	void handle_tx(TxMempoolData&) override {}
	void handle_miner_data(MinerData& data) override { benchmark::DoNotOptimize(data.tx_backlog.data()); }
	void handle_chain_main(ChainMain& data, std::string_view, const std::vector<hash>&) override { benchmark::DoNotOptimize(data.reward); }
	void handle_monero_block_broadcast(std::vector<std::vector<uint8_t>>& blobs) override { benchmark::DoNotOptimize(blobs.data()); }
};

// Makes a repeatable 64-digit id from a number. Multiplying by an odd constant is one-to-one
// modulo 2^64, so different i differ within the first 16 digits; the + 1 keeps i = 0 from giving
// all zeros.
std::string hex_id(uint64_t i)
{
	static constexpr char digits[] = "0123456789abcdef";
	std::string s(64, '0');
	uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
	for (size_t k = 0; k < 64; ++k) {
		s[k] = digits[x & 15];
		// Rotates instead of shifting, so after 16 digits x is back at its starting value.
		x = (x >> 4) | (x << 60);
		// Without this step the same 16 digits would repeat four times. For i = 0 the first group
		// is "1000000000000000" and the second starts "9b5e".
		if ((k & 15) == 15) x *= 0xBF58476D1CE4E5B9ULL;
	}
	return s;
}

// Built once, on the first call. That call is made while the argument for a run function is
// evaluated, before its timed loop starts.
const std::string& miner_data_message()
{
	static const std::string m = []() {
		std::string s = std::string(ZMQ_TOPIC_MINER_DATA) + ":{\"major_version\":16,\"height\":3000000,\"prev_id\":\"" +
			hex_id(1) + "\",\"seed_hash\":\"" + hex_id(2) + "\",\"difficulty\":\"0x4f1a2b3c4d5e\",\"median_weight\":300000," +
			"\"already_generated_coins\":18446744073709551615,\"tx_backlog\":[";
		// Ids start at 10 to stay clear of the 1 and 2 used for prev_id and seed_hash. Weights run
		// from 1500 to 51499 and then wrap, while fees rise by 7 per entry.
		for (uint64_t i = 0; i < ZMQ_MAX_TX_BACKLOG; ++i) {
			s += (i ? ",{\"id\":\"" : "{\"id\":\"") + hex_id(i + 10) + "\",\"weight\":" + std::to_string(1500 + i % 50000) +
				",\"fee\":" + std::to_string(30000000 + i * 7) + "}";
		}
		return s + "]}";
	}();
	return m;
}

// A regtest block as the daemon published it (two transactions), repeated.
const std::string& chain_main_message()
{
	static const std::string m = []() {
		const std::string block = "{\"major_version\":16,\"minor_version\":16,\"timestamp\":1797098371,\"prev_id\":"
			"\"c45da5f9c5975beae5f70449001aa3be2b720f956b827cf7a716638e2531669a\",\"nonce\":0,\"miner_tx\":{\"version\":2,"
			"\"unlock_time\":366,\"inputs\":[{\"gen\":{\"height\":306}}],\"outputs\":[{\"amount\":35169086683331,"
			"\"to_tagged_key\":{\"key\":\"888a345c0be36209ddafea490114cbba3da747e757c91cdc849411732419a0c4\","
			"\"view_tag\":\"fe\"}}],\"extra\":\"01c106d214f67a32127a073b9c8e692cb9797344a3307a97de218565be9defb3d9020100\","
			"\"signatures\":[],\"ringct\":{\"type\":0}},\"tx_hashes\":["
			"\"35c5df8e7a7dc3fb18e4c8f4ee2b6e5b834d7246e786b73a9830e4eddb99ede1\","
			"\"565e3c125062392e41a0ad9ba2badb0e834ed0b3d49e3bf257349312dcbb65ea\"]}";
		std::string s = std::string(ZMQ_TOPIC_CHAIN_MAIN) + ":[";
		for (size_t i = 0; i < ZMQ_MAX_CHAIN_MAIN_BLOCKS; ++i) {
			// Every entry has the same prev_id and height 306, so the array is valid JSON of
			// realistic size but not a linked chain.
			s += (i ? "," : "") + block;
		}
		return s + "]";
	}();
	return m;
}

// One parser serves all iterations, so its construction is not timed. The handler is declared
// first because the parser holds a pointer to it and must be destroyed before it.
void run_reader(benchmark::State& state, const std::string& message)
{
	log::GLOBAL_LOG_LEVEL = -1;
	NullHandler handler;
	ZMQMessageParser parser(&handler);
	for (auto _ : state) {
		parser.parse(message.data(), message.size());
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void run_rapidjson(benchmark::State& state, const std::string& message)
{
	// Skips the topic and its colon, since only the rest is JSON: for "ab:[1]" find gives 2 and
	// parsing starts at 3.
	const size_t json = message.find(':') + 1;
	for (auto _ : state) {
		// A new document per pass puts its allocation and release inside the measured time.
		rapidjson::Document doc;
		doc.Parse(message.data() + json, message.size() - json);
		benchmark::DoNotOptimize(doc.HasParseError());
	}
	// Counts the skipped topic too, so the rate has the same basis as run_reader's.
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// The reader's own parse step alone (iterative), to separate it from reading the members.
void run_json_parse(benchmark::State& state, const std::string& message)
{
	const size_t json = message.find(':') + 1;
	for (auto _ : state) {
		rapidjson::Document doc;
		benchmark::DoNotOptimize(json_parse(doc, message.data() + json, message.size() - json));
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// The 65536 here and the 1000 below are only text in the names; the real sizes come from the
// ZMQ_MAX constants, so change them together.
void BM_MinerData65536_Reader(benchmark::State& state) { run_reader(state, miner_data_message()); }
void BM_MinerData65536_RapidjsonParse(benchmark::State& state) { run_rapidjson(state, miner_data_message()); }
void BM_MinerData65536_JsonParseOnly(benchmark::State& state) { run_json_parse(state, miner_data_message()); }
void BM_ChainMain1000_ReaderWithBlobs(benchmark::State& state) { run_reader(state, chain_main_message()); }
void BM_ChainMain1000_RapidjsonParse(benchmark::State& state) { run_rapidjson(state, chain_main_message()); }
void BM_ChainMain1000_JsonParseOnly(benchmark::State& state) { run_json_parse(state, chain_main_message()); }

BENCHMARK(BM_MinerData65536_Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerData65536_RapidjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinerData65536_JsonParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainMain1000_ReaderWithBlobs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainMain1000_RapidjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainMain1000_JsonParseOnly)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();

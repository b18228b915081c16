/*
 * Turns the daemon's JSON replies into plain records. Each reader parses the body into a local
 * document, steps down to "result", and copies fields out through getters that fail on a missing
 * or mistyped member. Fields are written as they are read, so after a failure the output may be
 * partly filled and the return value must be checked first. List readers treat a bad element
 * differently: they drop it and carry on.
 */
#include "daemon_records.h"

#include "json_parsers.h"
#include "log.h"

#include <rapidjson/document.h>

#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

namespace {

// The object test comes first because RapidJSON's FindMember requires an object, and array
// elements may be of any type. Negative numbers, fractions and quoted numbers such as "5" fail;
// out is then unchanged.
bool get_u64(const rapidjson::Value& v, const char* name, uint64_t& out)
{
	if (!v.IsObject()) {
		return false;
	}
	auto it = v.FindMember(name);
	if ((it == v.MemberEnd()) || !it->value.IsUint64()) {
		return false;
	}
	out = it->value.GetUint64();
	return true;
}

} // namespace

bool read_block_header_reply(const char* data, size_t size, ChainMain& out)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		LOGERR(1, "parse_block_header: invalid JSON response from daemon");
		return false;
	}

	auto result = doc.FindMember("result");
	if ((result == doc.MemberEnd()) || !result->value.IsObject()) {
		LOGERR(1, "parse_block_header: invalid JSON response from daemon : 'result' is not found or not an object");
		return false;
	}

	auto header = result->value.FindMember("block_header");
	if ((header == result->value.MemberEnd()) || !header->value.IsObject()) {
		LOGERR(1, "parse_block_header: invalid JSON response from daemon: 'block_header' is not found or not an object");
		return false;
	}

	const rapidjson::Value& v = header->value;

	// The difficulty is 128 bits wide and arrives as two 64-bit halves: "difficulty" 5 with
	// "difficulty_top64" 1 means 2^64 + 5. Both members are required.
	if (!get_u64(v, "difficulty", out.difficulty.lo) || !get_u64(v, "difficulty_top64", out.difficulty.hi)) {
		LOGERR(1, "parse_block_header: invalid JSON response from daemon: failed to parse difficulty");
		return false;
	}

	if (!get_u64(v, "height", out.height) || !get_u64(v, "timestamp", out.timestamp) || !get_u64(v, "reward", out.reward) ||
		!json_get_hash(v, "hash", out.id)) {
		LOGERR(1, "parse_block_header: invalid JSON response from daemon: failed to parse 'block_header'");
		return false;
	}

	return true;
}

MinerDataReply read_miner_data_reply(const char* data, size_t size, MinerData& out)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		return MinerDataReply::Invalid;
	}

	auto result = doc.FindMember("result");
	if (result == doc.MemberEnd()) {
		return MinerDataReply::Invalid;
	}

	// No object test here: if "result" is another type, the first get_u64 below fails and the
	// reply ends as ParseFailed, before FindMember is reached.
	const rapidjson::Value& v = result->value;

	uint64_t major_version;
	if (!get_u64(v, "major_version", major_version) || (major_version > 0xFFFFFFFFULL) ||
		!get_u64(v, "height", out.height) ||
		!json_get_hash(v, "prev_id", out.prev_id) ||
		!json_get_hash(v, "seed_hash", out.seed_hash) ||
		!get_u64(v, "median_weight", out.median_weight) ||
		!get_u64(v, "already_generated_coins", out.already_generated_coins) ||
		!json_get_difficulty(v, out.difficulty)) {
		return MinerDataReply::ParseFailed;
	}
	out.major_version = static_cast<uint8_t>(major_version);

	// Reset so that a reused record carries nothing over from an earlier reply. This runs after
	// the required fields have passed, so a failed read leaves the old backlog in place.
	out.median_timestamp = 0;
	out.aux_chains.clear();
	out.aux_nonce = 0;
	out.tx_backlog.clear();

	auto backlog = v.FindMember("tx_backlog");
	// The backlog is optional: when it is missing or not an array, the result is an empty list and
	// still Ok.
	if ((backlog != v.MemberEnd()) && backlog->value.IsArray()) {
		out.tx_backlog.reserve(backlog->value.Size());
		for (const rapidjson::Value& e : backlog->value.GetArray()) {
			TxMempoolData tx;
			// An entry lacking one of its three fields is left out without failing the reply.
			if (json_get_hash(e, "id", tx.id) && get_u64(e, "weight", tx.weight) && get_u64(e, "fee", tx.fee)) {
				out.tx_backlog.push_back(tx);
			}
		}
	}

	return MinerDataReply::Ok;
}

namespace {

// Accepts JSON true and false, not 0, 1 or "true"; out keeps its value on failure.
bool get_bool(const rapidjson::Value& v, const char* name, bool& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (!m || !m->IsBool()) {
		return false;
	}
	out = m->GetBool();
	return true;
}

// The "result" object of a reply; null when the body is not JSON, not an object, or has no "result".
const rapidjson::Value* find_result(rapidjson::Document& doc, const char* data, size_t size)
{
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		return nullptr;
	}
	// The pointer leads into doc's tree, which is why the caller supplies doc and must keep it
	// alive while using the result.
	return json_find_member(doc, "result");
}

} // namespace

DaemonReply read_get_info_reply(const char* data, size_t size, DaemonInfo& out)
{
	rapidjson::Document doc;
	const rapidjson::Value* result = find_result(doc, data, size);
	if (!result) {
		return DaemonReply::NoResult;
	}

	bool mainnet, testnet, stagenet;
	// The network flags go to locals, so network_type changes only once all five members have been
	// read.
	if (!get_bool(*result, "busy_syncing", out.busy_syncing) || !get_bool(*result, "synchronized", out.synchronized) ||
		!get_bool(*result, "mainnet", mainnet) || !get_bool(*result, "testnet", testnet) || !get_bool(*result, "stagenet", stagenet)) {
		return DaemonReply::Invalid;
	}

	// Three false flags give NetworkType::Invalid, yet the function still returns Ok.
	out.network_type = stagenet ? NetworkType::Stagenet : (testnet ? NetworkType::Testnet : (mainnet ? NetworkType::Mainnet : NetworkType::Invalid));
	return DaemonReply::Ok;
}

DaemonReply read_get_version_reply(const char* data, size_t size, DaemonVersion& out)
{
	rapidjson::Document doc;
	const rapidjson::Value* result = find_result(doc, data, size);
	if (!result) {
		return DaemonReply::NoResult;
	}

	const rapidjson::Value* status = json_find_member(*result, "status");
	if (!status || !status->IsString() || !get_u64(*result, "version", out.version)) {
		return DaemonReply::Invalid;
	}

	// A string other than "OK" is a valid reply with status_ok false. The length is tested first,
	// so memcmp does not read past a shorter string.
	out.status_ok = (status->GetStringLength() == 2) && (memcmp(status->GetString(), "OK", 2) == 0);
	return DaemonReply::Ok;
}

HeadersRangeReply read_headers_range_reply(const char* data, size_t size, std::vector<ChainMain>& out)
{
	rapidjson::Document doc;
	if (!json_parse(doc, data, size) || !doc.IsObject()) {
		return HeadersRangeReply::InvalidJson;
	}

	const rapidjson::Value* result = json_find_member(doc, "result");
	if (!result || !result->IsObject()) {
		return HeadersRangeReply::NoResult;
	}

	const rapidjson::Value* headers = json_find_member(*result, "headers");
	if (!headers || !headers->IsArray()) {
		return HeadersRangeReply::NoHeaders;
	}

	// Cleared only after the reply's structure has passed; on the earlier returns the caller's old
	// contents remain.
	out.clear();
	out.reserve(headers->Size());
	for (const rapidjson::Value& v : headers->GetArray()) {
		// A fresh record for each element keeps fields of a half-read header out of the next one.
		// Since bad headers are skipped, Ok can come with fewer entries than "headers" has, even
		// none.
		ChainMain c;
		if (get_u64(v, "difficulty", c.difficulty.lo) && get_u64(v, "difficulty_top64", c.difficulty.hi) && get_u64(v, "height", c.height) &&
			get_u64(v, "timestamp", c.timestamp) && get_u64(v, "reward", c.reward) && json_get_hash(v, "hash", c.id)) {
			out.push_back(c);
		}
	}
	return HeadersRangeReply::Ok;
}

} // namespace quorix

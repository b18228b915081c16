// The daemon's ZMQ messages as records: mempool transactions, miner data and main-chain blocks.
#include "zmq_reader.h"

#include "json_parsers.h"
#include "log.h"

#include <rapidjson/document.h>

#include <cstring>

namespace quorix {

static constexpr char log_category_prefix[] = "ZMQReader ";

namespace {

// Writes out only on success. The reused records therefore keep an older message's value after a
// failure, which is why callers skip the handler call then.
bool get_u64(const rapidjson::Value& v, const char* name, uint64_t& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (!m || !m->IsUint64()) {
		return false;
	}
	out = m->GetUint64();
	return true;
}

} // namespace

// The JSON is parsed before the topic is compared, so broken JSON draws a warning even under an
// unknown topic. The document lives only until this method returns, and everything handed to the
// handlers out of it shares that lifetime.
void ZMQMessageParser::parse(const char* data, size_t size)
{
	// The search is bounded by size, as the message need not end in a NUL. The first colon is the
	// delimiter; later ones belong to the JSON. An empty message skips the search altogether.
	const char* colon = size ? static_cast<const char*>(memchr(data, ':', size)) : nullptr;
	if (!colon) {
		LOGWARN(1, "ZeroMQ message doesn't have ':' delimiter, skipping it");
		return;
	}

	const std::string_view topic(data, static_cast<size_t>(colon - data));
	const char* json = colon + 1;
	// For "json-full-chain_main:[]" this is 23 - 20 - 1 = 2 bytes. With nothing after the colon it
	// is 0.
	const size_t json_size = size - topic.size() - 1;

	rapidjson::Document doc;
	if (!json_parse(doc, json, json_size)) {
		LOGWARN(1, "ZeroMQ message failed to parse, skipping it");
		return;
	}

	if (topic == ZMQ_TOPIC_TXPOOL_ADD) {
		parse_txpool_add(doc);
	}
	else if (topic == ZMQ_TOPIC_MINER_DATA) {
		parse_miner_data(doc);
	}
	else if (topic == ZMQ_TOPIC_CHAIN_MAIN) {
		parse_chain_main(doc);
	}
}

void ZMQMessageParser::parse_txpool_add(const rapidjson::Value& value)
{
	if (!value.IsArray()) {
		LOGWARN(1, "json-minimal-txpool_add is not an array, skipping it");
		return;
	}

	// Taken once, so all transactions of one message carry the same receive time.
	m_tx.time_received = static_cast<uint64_t>(steady_seconds());

	const rapidjson::SizeType n = value.Size();
	for (rapidjson::SizeType i = 0; i < n; ++i) {
		const rapidjson::Value& entry = value[i];
		// A failing entry may already have overwritten part of m_tx. That part never reaches the
		// handler, because the next entry has to fill all four fields before it is passed on.
		if (!json_get_hash(entry, "id", m_tx.id) || !get_u64(entry, "blob_size", m_tx.blob_size) ||
			!get_u64(entry, "weight", m_tx.weight) || !get_u64(entry, "fee", m_tx.fee)) {
			LOGWARN(1, "transaction #" << (i + 1) << " in json-minimal-txpool_add failed to parse, skipped it");
			continue;
		}
		m_handler->handle_tx(m_tx);
	}
}

// The header fields are all required, and one bad field drops the message. The backlog is
// optional: when absent, the handler gets an empty list, but when present with the wrong type, the
// message is dropped. Single bad backlog entries are left out and the rest still delivered.
void ZMQMessageParser::parse_miner_data(const rapidjson::Value& value)
{
	if (!value.IsObject()) {
		LOGWARN(1, "json-full-miner_data is not an object, skipping it");
		return;
	}

	const rapidjson::Value* major_version = json_find_member(value, "major_version");
	if (!major_version || !major_version->IsUint()) {
		LOGWARN(1, "json-full-miner_data failed to parse, skipping it");
		return;
	}
	m_minerData.major_version = static_cast<uint8_t>(major_version->GetUint());

	if (!get_u64(value, "height", m_minerData.height) ||
		!json_get_hash(value, "prev_id", m_minerData.prev_id) ||
		!json_get_hash(value, "seed_hash", m_minerData.seed_hash) ||
		!get_u64(value, "median_weight", m_minerData.median_weight) ||
		!get_u64(value, "already_generated_coins", m_minerData.already_generated_coins) ||
		!json_get_difficulty(value, m_minerData.difficulty)) {
		LOGWARN(1, "json-full-miner_data failed to parse, skipping it");
		return;
	}

	// The record is reused, so without this a message lacking tx_backlog would deliver the
	// previous message's transactions.
	m_minerData.tx_backlog.clear();

	const rapidjson::Value* backlog = json_find_member(value, "tx_backlog");
	if (backlog) {
		if (!backlog->IsArray()) {
			LOGWARN(1, "'tx_backlog' in json-full-miner_data is not an array, skipping it");
			return;
		}

		rapidjson::SizeType n = backlog->Size();
		// Cropping comes before the reserve, so the message cannot dictate the allocation. Of
		// 70000 entries the first 65536 are read and the other 4464 ignored.
		if (n > ZMQ_MAX_TX_BACKLOG) {
			LOGWARN(1, "'tx_backlog' is too big (" << n << "), cropping it to " << ZMQ_MAX_TX_BACKLOG);
			n = static_cast<rapidjson::SizeType>(ZMQ_MAX_TX_BACKLOG);
		}
		m_minerData.tx_backlog.reserve(n);

		for (rapidjson::SizeType i = 0; i < n; ++i) {
			const rapidjson::Value& entry = (*backlog)[i];
			TxMempoolData tx;
			if (!json_get_hash(entry, "id", tx.id) || !get_u64(entry, "weight", tx.weight) ||
				!get_u64(entry, "fee", tx.fee)) {
				LOGWARN(1, "transaction #" << (i + 1) << " in json-full-miner_data `tx_backlog` failed to parse, skipped it");
				continue;
			}
			m_minerData.tx_backlog.push_back(tx);
		}
	}

	m_handler->handle_miner_data(m_minerData);
}

// Each block yields two things, a blob and a chain record, and they can fail separately. If the
// blob cannot be built, neither is delivered. If only the record fails, the blob is still
// broadcast. The broadcast comes once, after the record calls, and happens even when the list is
// empty.
void ZMQMessageParser::parse_chain_main(const rapidjson::Value& value)
{
	if (!value.IsArray()) {
		LOGWARN(1, "json-full-chain_main is not an array, skipping it");
		return;
	}

	const rapidjson::SizeType n = value.Size();
	if (n > ZMQ_MAX_CHAIN_MAIN_BLOCKS) {
		LOGWARN(1, "json-full-chain_main too many blobs (" << n << "), skipping it");
		return;
	}

	std::vector<std::vector<uint8_t>> blobs;
	blobs.reserve(n);

	for (rapidjson::SizeType i = 0; i < n; ++i) {
		const rapidjson::Value& block = value[i];

		blobs.emplace_back(construct_monero_block_blob(block, m_txIds));
		// Empty can only mean failure, since a finished blob has at least its 8-byte size prefix.
		if (blobs.back().empty()) {
			blobs.pop_back();
			continue;
		}

		// From here on, continue drops only the record; the blob stays in the list.
		if (!get_u64(block, "timestamp", m_chainMainData.timestamp)) {
			LOGWARN(1, "json-full-chain_main timestamp failed to parse, skipping it");
			continue;
		}

		const rapidjson::Value* miner_tx = json_find_member(block, "miner_tx");
		if (!miner_tx || !miner_tx->IsObject()) {
			LOGWARN(1, "json-full-chain_main miner_tx not found, skipping it");
			continue;
		}

		const rapidjson::Value* extra = json_find_member(*miner_tx, "extra");
		if (!extra || !extra->IsString()) {
			LOGWARN(1, "json-full-chain_main extra not found, skipping it");
			continue;
		}

		// The blob builder never looks at inputs, as it derives the height from the unlock time,
		// so this is their first check.
		const rapidjson::Value* inputs = json_find_member(*miner_tx, "inputs");
		if (!inputs || !inputs->IsArray()) {
			LOGWARN(1, "json-full-chain_main inputs not found, skipping it");
			continue;
		}

		// The sum starts from zero for each block because the record is reused. Outputs of 3 and 4
		// give a reward of 7.
		m_chainMainData.reward = 0;
		const rapidjson::Value* outputs = json_find_member(*miner_tx, "outputs");
		if (outputs && outputs->IsArray()) {
			for (const rapidjson::Value& output : outputs->GetArray()) {
				uint64_t amount;
				if (get_u64(output, "amount", amount)) {
					m_chainMainData.reward += amount;
				}
			}
		}
		else {
			LOGWARN(1, "json-full-chain_main outputs not found");
		}

		if (inputs->Empty() || !(*inputs)[0].IsObject()) {
			LOGWARN(1, "json-full-chain_main inputs is not an array, skipping it");
			continue;
		}

		const rapidjson::Value* gen = json_find_member((*inputs)[0], "gen");
		if (!gen || !gen->IsObject()) {
			LOGWARN(1, "json-full-chain_main gen not found, skipping it");
			continue;
		}

		if (!get_u64(*gen, "height", m_chainMainData.height)) {
			LOGWARN(1, "json-full-chain_main height not found, skipping it");
			continue;
		}

		// A reorg publishes the new chain from its split point, lowest block first: each block's id is the next
		// one's prev_id. The node knows only the newest one's id already (from the miner data sent before it), and
		// would otherwise keep the replaced blocks' ids at the lower heights.
		m_chainMainData.id = hash();
		// For blocks A, B, C, A takes its id from B's prev_id and B from C's, while C keeps the
		// default hash. The following block serves even if its own blob could not be built.
		if (i + 1 < n) {
			const rapidjson::Value& next = value[i + 1];
			hash id;
			if (next.IsObject() && json_get_hash(next, "prev_id", id)) {
				m_chainMainData.id = id;
			}
		}

		// The extra argument is still hex text and points into the parsed document, so a handler
		// that needs it after the call must copy it. m_txIds is refilled for the next block in the
		// same way.
		m_handler->handle_chain_main(m_chainMainData, std::string_view(extra->GetString(), extra->GetStringLength()), m_txIds);
	}

	m_handler->handle_monero_block_broadcast(blobs);
}

} // namespace quorix

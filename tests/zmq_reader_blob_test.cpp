// Monero block blobs rebuilt from the daemon's json-full-chain_main block objects.
//
// Known answers: tests/data/monero_blocks_get_block.txt holds two regtest blocks as a real monerod served them
// to get_block (block id, the block JSON renamed to the chain_main member names, the daemon's own block blob);
// tests/data/zmq-json-{full,minimal}-chain_main.txt are frames a real monerod published, whose minimal form
// names each block's id.
#include "zmq_reader.h"

#include "json_parsers.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/monero_block.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quorix {
namespace {

using test::from_hex_vec;
using test::H;

// Blank lines are dropped, so callers can rely on line counts and on fixed positions within a
// group. A file that cannot be opened fails the check here and yields an empty list, which the
// callers' own size assertions then stop on.
std::vector<std::string> read_lines(const std::string& name)
{
	std::ifstream f(std::string(QUORIX_TEST_DATA) + "/" + name);
	EXPECT_TRUE(f.good()) << name;
	std::vector<std::string> lines;
	for (std::string line; std::getline(f, line);) {
		if (!line.empty()) lines.push_back(line);
	}
	return lines;
}

std::vector<uint8_t> build(const std::string& json, std::vector<hash>& tx_hashes)
{
	// The document lives only in this function: the blob and the hashes are what a test gets back.
	// The failure text is cut to 200 characters because some tests pass blocks with thousands of
	// outputs.
	rapidjson::Document doc;
	EXPECT_TRUE(json_parse(doc, json.data(), json.size())) << json.substr(0, 200);
	return construct_monero_block_blob(doc, tx_hashes);
}

TEST(MoneroBlockBlob, TailIsTheDaemonsOwnBlockBlob)
{
	const std::vector<std::string> lines = read_lines("monero_blocks_get_block.txt");
	ASSERT_EQ(lines.size(), 6u);
	// Each block takes three lines: its id at i, its JSON at i + 1, the daemon's blob in hex at i
	// + 2. Six lines therefore make two blocks, and the size check above keeps i + 2 within the
	// list.
	for (size_t i = 0; i < lines.size(); i += 3) {
		rapidjson::Document doc;
		ASSERT_TRUE(json_parse(doc, lines[i + 1].data(), lines[i + 1].size()));
		std::vector<hash> tx_hashes;
		const std::vector<uint8_t> blob = construct_monero_block_blob(doc, tx_hashes);
		const std::vector<uint8_t> daemon_blob = from_hex_vec(lines[i + 2]);

		// The built blob has 8 bytes in front of the daemon's bytes: two little-endian 32-bit
		// sizes, of the header and of the miner transaction. Everything after them must equal the
		// daemon's blob byte for byte.
		ASSERT_EQ(blob.size(), daemon_blob.size() + 8) << lines[i];
		EXPECT_EQ(to_hex(blob.data() + 8, blob.size() - 8), lines[i + 2]) << lines[i];

		hash id;
		// The id is computed from the whole blob, size prefix included, so this also fails if the
		// two sizes split the block in the wrong places.
		ASSERT_TRUE(test::monero_block_id(blob, id));
		EXPECT_EQ(to_hex(id), lines[i]);

		// Comparing whole vectors checks the order of the hashes as well as their values.
		std::vector<hash> expected;
		for (const auto& h : doc["tx_hashes"].GetArray()) expected.push_back(H(h.GetString()));
		EXPECT_EQ(tx_hashes, expected) << lines[i];
	}
}

TEST(MoneroBlockBlob, PublishedBlocksHashToTheirIds)
{
	const std::vector<std::string> full = read_lines("zmq-json-full-chain_main.txt");
	const std::vector<std::string> minimal = read_lines("zmq-json-minimal-chain_main.txt");
	ASSERT_EQ(full.size(), minimal.size());
	ASSERT_GT(full.size(), 0u);

	for (size_t i = 0; i < full.size(); ++i) {
		rapidjson::Document blocks, ids;
		// A frame is a topic name, a colon and then JSON. The search stops at the first colon, so
		// those inside the JSON do not matter.
		const size_t f = full[i].find(':') + 1, m = minimal[i].find(':') + 1;
		ASSERT_TRUE(json_parse(blocks, full[i].data() + f, full[i].size() - f));
		ASSERT_TRUE(json_parse(ids, minimal[i].data() + m, minimal[i].size() - m));
		// The full frame is an array of blocks. With exactly one block in it, the first entry of
		// the minimal frame's ids is the one to compare with.
		ASSERT_EQ(blocks.Size(), 1u);

		std::vector<hash> tx_hashes;
		const std::vector<uint8_t> blob = construct_monero_block_blob(blocks[0], tx_hashes);
		hash id;
		ASSERT_TRUE(test::monero_block_id(blob, id)) << i;
		EXPECT_EQ(to_hex(id), ids["ids"][0].GetString()) << "line " << i + 1;
		EXPECT_EQ(tx_hashes.size(), blocks[0]["tx_hashes"].Size());
	}
}

// A block object built from members given as JSON texts; an empty text leaves the member out.
struct Block
{
	// Every member is raw JSON text, so a string value carries its own quotes and a test can
	// change a value's type just by changing the text. The defaults make a valid block with a
	// header of 43 bytes: one for each version, 5 for the timestamp varint, 32 for prev_id and 4
	// for the nonce.
	std::string major_version = "16", minor_version = "16", timestamp = "1797097629",
		prev_id = "\"418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3\"", nonce = "0";
	std::string miner_tx;  // replaces the whole miner transaction when set
	// The 66 hex digits of extra are 33 bytes, the only length the builder takes. An unlock time
	// of 61 belongs to height 1, the height json() writes into the input.
	std::string version = "2", unlock_time = "61", extra = "\"" + std::string(66, 'a') + "\"";
	std::string outputs = "[" + output() + "]";
	std::string tx_hashes = "[]";

	static std::string output(const std::string& key = "\"" + std::string(64, 'b') + "\"",
		const std::string& view_tag = "\"01\"", const std::string& amount = "35184338534400")
	{
		std::string s = "{";
		if (!amount.empty()) s += "\"amount\":" + amount + ",";
		s += "\"to_tagged_key\":{";
		if (!key.empty()) s += "\"key\":" + key + ",";
		if (!view_tag.empty()) s += "\"view_tag\":" + view_tag + ",";
		// Overwrites the trailing comma. At least one of key and view_tag must be given, or the
		// character replaced would be the opening brace.
		s.back() = '}';
		return s + "}";
	}

	// Commas go before every item but the first, so n = 0 gives a valid empty array.
	static std::string repeat(const std::string& item, size_t n)
	{
		std::string s = "[";
		for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
		return s + "]";
	}

	std::string json() const
	{
		std::string s = "{";
		auto add = [&s](const char* name, const std::string& v) {
			if (!v.empty()) s += std::string("\"") + name + "\":" + v + ",";
		};
		add("major_version", major_version);
		add("minor_version", minor_version);
		add("timestamp", timestamp);
		add("prev_id", prev_id);
		add("nonce", nonce);
		if (!miner_tx.empty()) {
			add("miner_tx", miner_tx);
		}
		else {
			std::string tx = "{";
			auto add_tx = [&tx](const char* name, const std::string& v) {
				if (!v.empty()) tx += std::string("\"") + name + "\":" + v + ",";
			};
			add_tx("version", version);
			add_tx("unlock_time", unlock_time);
			// The input is written whatever the other members hold, so there is a comma for the
			// closing brace to replace even when all of them are left out. Its height stays 1 when
			// a test changes unlock_time.
			tx += "\"inputs\":[{\"gen\":{\"height\":1}}],";
			add_tx("outputs", outputs);
			add_tx("extra", extra);
			tx.back() = '}';
			add("miner_tx", tx);
		}
		add("tx_hashes", tx_hashes);
		s.back() = '}';
		return s;
	}
};

const std::string HASH_A = "\"" + std::string(64, 'c') + "\"";

TEST(MoneroBlockBlob, LayoutAndLimits)
{
	struct Row
	{
		const char* name;
		Block block;
		uint32_t header_size;
		size_t outputs;
		size_t tx_hashes;
	};
	// Applies one edit to a fresh default block, so each row differs from a valid block only in
	// what its lambda sets.
	auto with = [](auto f) { Block b; f(b); return b; };

	// Header sizes follow the timestamp's varint: 127 fits in one byte, giving 1 + 1 + 1 + 32 + 4
	// = 39, and 128 needs two, giving 40. The 10000 outputs are the largest number accepted; 10001
	// is refused in the next test.
	const Row rows[] = {
		{ "timestamp of one varint byte", with([](Block& b) { b.timestamp = "127"; }), 39, 1, 0 },
		{ "timestamp of two varint bytes", with([](Block& b) { b.timestamp = "128"; }), 40, 1, 0 },
		{ "timestamp of 2026", with([](Block&) {}), 43, 1, 0 },
		{ "10000 outputs", with([](Block& b) { b.outputs = Block::repeat(Block::output(), 10000); }), 43, 10000, 0 },
		{ "extra of 33 bytes", with([](Block& b) { b.extra = "\"" + std::string(66, 'F') + "\""; }), 43, 1, 0 },
		{ "unlock time 60", with([](Block& b) { b.unlock_time = "60"; }), 43, 1, 0 },
		{ "upper-case view tag", with([](Block& b) { b.outputs = "[" + Block::output(HASH_A, "\"AB\"") + "]"; }), 43, 1, 0 },
		{ "two transactions", with([](Block& b) { b.tx_hashes = "[" + HASH_A + "," + HASH_A + "]"; }), 43, 1, 2 },
	};

	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		// Starts with three stale entries, so the size check below shows that the builder replaces
		// the contents and does not append to them.
		std::vector<hash> tx_hashes(3);
		const std::vector<uint8_t> blob = build(row.block.json(), tx_hashes);
		ASSERT_FALSE(blob.empty());

		const uint32_t h = test::read_u32_le(blob.data());
		const uint32_t m = test::read_u32_le(blob.data() + 4);
		EXPECT_EQ(h, row.header_size);
		EXPECT_EQ(tx_hashes.size(), row.tx_hashes);

		// Transaction version, unlock time, one coinbase input at unlock time - 60, the outputs, 33 bytes of extra
		const uint8_t* tx = blob.data() + 8 + h;
		const uint8_t* e = blob.data() + blob.size();
		uint64_t unlock, height, n, extra;
		// The version takes one byte, hence tx + 1. After the unlock time come the input count, 1,
		// and 0xFF, the tag of a coinbase input.
		const uint8_t* p = read_varint(tx + 1, e, unlock);
		ASSERT_TRUE(p && (p[0] == 1) && (p[1] == 0xFF));
		p = read_varint(p + 2, e, height);
		ASSERT_TRUE(p);
		// The height comes from the unlock time, not from the JSON input: in the row with unlock
		// time 60 the input still says 1, but the blob must hold 0.
		EXPECT_EQ(height, unlock - 60);
		p = read_varint(p, e, n);
		ASSERT_TRUE(p);
		EXPECT_EQ(n, row.outputs);
		for (uint64_t i = 0; i < n && p; ++i) {
			uint64_t amount;
			p = read_varint(p, e, amount);
			// After the amount, an output is a type byte of 3, a 32-byte key and a one-byte view
			// tag, 34 bytes in all. Asking for more than 34 leaves at least one byte for what
			// follows.
			ASSERT_TRUE(p && (e - p > 34) && (p[0] == 3));
			p += 34;
		}
		p = read_varint(p, e, extra);
		ASSERT_TRUE(p);
		EXPECT_EQ(extra, 33u);
		EXPECT_EQ(p[extra], 0) << "RingCT type";
		// The transaction size in the prefix runs from the version byte through the RingCT type
		// byte, which is the + 1 here.
		EXPECT_EQ(static_cast<size_t>(p + extra + 1 - tx), m);

		// Transaction count and hashes end the blob
		EXPECT_EQ(blob.size(), 8 + h + m + 1 + 32 * row.tx_hashes);
		EXPECT_EQ(blob[8 + h + m], row.tx_hashes);
	}

	std::vector<hash> tx_hashes;
	const std::vector<uint8_t> blob = build(Block().json(), tx_hashes);
	ASSERT_FALSE(blob.empty());
	EXPECT_EQ(blob.back(), 0x00) << "no transactions: the count byte ends the blob";
	EXPECT_TRUE(tx_hashes.empty());
}

TEST(MoneroBlockBlob, MalformedBlocksGiveNothingAndSayWhy)
{
	struct Row
	{
		Block block;
		std::string message;  // after "construct_monero_block_blob: "; empty: no message
	};
	auto with = [](auto f) { Block b; f(b); return b; };
	// The right length, 64 characters, but the last one is not a hex digit.
	const std::string bad_key = "\"" + std::string(63, 'b') + "x\"";
	// 64 digits are 32 bytes, one byte short of the required extra.
	const std::string extra32 = std::string(64, 'a');
	const std::string prev63 = std::string(63, '1');

	// The first three rows break header members, which fail without a message. Several others sit
	// just past a limit: 4294967296 is 2^32 and does not fit 32 bits, and unlock time 59 would put
	// the height below zero.
	const std::vector<Row> rows = {
		{ with([](Block& b) { b.nonce = ""; }), "" },
		{ with([](Block& b) { b.major_version = "4294967296"; }), "" },
		{ with([](Block& b) { b.prev_id = "1"; }), "" },
		{ with([](Block& b) { b.miner_tx = "[]"; }), "miner_tx not found or is not an object" },
		{ with([](Block& b) { b.version = "4294967296"; }), "version not found" },
		{ with([](Block& b) { b.unlock_time = "\"61\""; }), "unlock_time not found" },
		{ with([](Block& b) { b.unlock_time = "59"; }), "invalid unlock_height 59" },
		{ with([](Block& b) { b.extra = "5"; }), "extra not found" },
		{ with([](Block& b) { b.outputs = "{}"; }), "outputs not found or is not an array" },
		{ with([](Block& b) { b.tx_hashes = ""; }), "tx_hashes not found or is not an array" },
		{ with([&](Block& b) { b.tx_hashes = Block::repeat(HASH_A, 65537); }), "tx_hashes is too big (65537)" },
		{ with([&](Block& b) { b.prev_id = "\"" + prev63 + "\""; }), "invalid prev_id " + prev63 },
		{ with([](Block& b) { b.outputs = "[]"; }), "outputs array is empty" },
		{ with([](Block& b) { b.outputs = Block::repeat(Block::output(), 10001); }), "outputs array is too big (10001)" },
		{ with([](Block& b) { b.outputs = "[" + Block::output(HASH_A, "\"01\"", "-1") + "]"; }), "amount not found or is not UInt64" },
		{ with([](Block& b) { b.outputs = "[" + Block::output() + ",{\"amount\":1}]"; }), "to_tagged_key not found or is not an object" },
		{ with([](Block& b) { b.outputs = "[" + Block::output("") + "]"; }), "key not found or is not a string" },
		{ with([](Block& b) { b.outputs = "[" + Block::output(HASH_A, "1") + "]"; }), "view_tag not found or is not a string" },
		{ with([&](Block& b) { b.outputs = "[" + Block::output(bad_key) + "]"; }), "invalid key " + std::string(63, 'b') + "x" },
		{ with([](Block& b) { b.outputs = "[" + Block::output(HASH_A, "\"1\"") + "]"; }), "invalid view_tag 1" },
		{ with([](Block& b) { b.outputs = "[" + Block::output(HASH_A, "\"0102\"") + "]"; }), "invalid view_tag 0102" },
		{ with([&](Block& b) { b.extra = "\"" + extra32 + "\""; }), "invalid extra " + extra32 },
		{ with([](Block& b) { b.extra = "\"" + std::string(65, 'a') + "\""; }), "invalid extra " + std::string(65, 'a') },
		{ with([](Block& b) { b.tx_hashes = "[" + HASH_A + ",1]"; }), "tx_hash is not a string" },
		{ with([](Block& b) { b.tx_hashes = "[" + HASH_A + ",\"abc\"]"; }), "invalid tx_hash abc" },
		// An output that is no object fails like one without an amount
		{ with([](Block& b) { b.outputs = "[7]"; }), "amount not found or is not UInt64" },
	};

	for (const Row& row : rows) {
		const std::string json = row.block.json();
		// Rows without a message are told apart by the start of their JSON.
		SCOPED_TRACE(row.message.empty() ? json.substr(0, 160) : row.message);
		// Filled beforehand so that a failed build is seen to clear the caller's hashes, not
		// merely to leave them alone.
		std::vector<hash> tx_hashes(2);
		std::vector<uint8_t> blob;
		const auto lines = test::logged_lines(3, [&]() { blob = build(json, tx_hashes); });
		EXPECT_TRUE(blob.empty());
		EXPECT_TRUE(tx_hashes.empty());
		// One failure logs exactly one line, so the builder must stop at the first problem it
		// reports.
		EXPECT_EQ(test::count_containing(lines, "construct_monero_block_blob"), row.message.empty() ? 0u : 1u);
		if (!row.message.empty()) {
			// The whole text: the message ends the line
			const std::string text = "ZMQReader construct_monero_block_blob: " + row.message;
			EXPECT_EQ(test::count_containing(lines, text), 1u) << testing::PrintToString(lines);
			for (const std::string& l : lines) {
				if (l.find(text) != std::string::npos) {
					// The line contains the text, so it is at least as long as the message and the
					// subtraction cannot wrap around.
					EXPECT_EQ(l.substr(l.size() - row.message.size()), row.message);
				}
			}
		}
	}

	// Warnings are for verbosity 3 and above
	std::vector<hash> tx_hashes;
	// The same empty outputs array logs a warning at level 3 in the rows above, so silence here is
	// due to the level alone.
	const auto quiet = test::logged_lines(2, [&]() { build(with([](Block& b) { b.outputs = "[]"; }).json(), tx_hashes); });
	EXPECT_EQ(test::count_containing(quiet, "construct_monero_block_blob"), 0u);
}

} // namespace
} // namespace quorix

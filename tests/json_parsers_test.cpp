/*
 * Checks the helpers that read hashes, difficulties, numbers and strings from rapidjson documents,
 * and json_parse, which has to cope with very deep nesting. Recorded daemon replies cover the real
 * format, and tables of small documents cover the edge cases. In the difficulty, number and string
 * tables the output starts with a marker value, so a helper that leaves it alone can be told from
 * one that writes or clears it.
 */
#include "json_parsers.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

using namespace quorix;

namespace {

// EXPECT does not end the test, so after bad text the caller still gets a document, one with its
// error flag set.
rapidjson::Document parse(const std::string& text)
{
	rapidjson::Document doc;
	doc.Parse(text.c_str(), text.size());
	EXPECT_FALSE(doc.HasParseError()) << text;
	return doc;
}

// A missing file is reported here and comes back as an empty string, so a caller has to stop on
// empty text before it looks up members.
std::string read_fixture(const char* name)
{
	const std::string path = std::string(QUORIX_TEST_DATA) + "/monerod/" + name;
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.is_open()) << "missing test data file " << path;
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

hash hash_of(const char* hex)
{
	hash h;
	EXPECT_TRUE(from_hex(hex, h));
	return h;
}

} // namespace

// Replies of a real regtest monerod.
TEST(JsonParsers, ReadsDaemonReplies)
{
	const std::string miner_data = read_fixture("get_miner_data.json");
	ASSERT_FALSE(miner_data.empty());
	rapidjson::Document doc = parse(miner_data);
	const rapidjson::Value& result = doc["result"];

	hash prev_id, seed_hash;
	ASSERT_TRUE(json_get_hash(result, "prev_id", prev_id));
	EXPECT_EQ(prev_id, hash_of("df1e2da33e9d1b39a3390059f05886cd1d988e64a3581a27e1aa69ba5cea7871"));
	// Bytes keep the order of the text: the first hex pair, df, is h[0] and the last, 71, is
	// h[31].
	EXPECT_EQ(prev_id.h[0], 0xdf);
	EXPECT_EQ(prev_id.h[31], 0x71);
	ASSERT_TRUE(json_get_hash(result, "seed_hash", seed_hash));
	EXPECT_EQ(seed_hash, hash_of("418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3"));

	// Starts with a value the reply does not hold, so the check fails if nothing is written. The
	// low 64 bits come first, so (1, 0) is difficulty 1.
	difficulty_type diff(123, 456);
	ASSERT_TRUE(json_get_difficulty(result, diff));
	EXPECT_EQ(diff, difficulty_type(1, 0));

	std::optional<uint64_t> height;
	json_get_optional_u64(result, "height", height);
	EXPECT_EQ(height, 301u);
	// The variable is reused on purpose or not, but either way this call has to replace the 301
	// from above.
	json_get_optional_u64(result, "already_generated_coins", height);
	EXPECT_EQ(height, 10569884486855765ull);

	// calc_pow answers with the hash as "result" of the top-level object.
	rapidjson::Document pow = parse(read_fixture("calc_pow_h300.json"));
	hash pow_hash;
	ASSERT_TRUE(json_get_hash(pow, "result", pow_hash));
	EXPECT_EQ(pow_hash, hash_of("d268d63125a36d7c883af74eb6bc6822f02f5babcd6e8ca878b6b90450bae96b"));
}

TEST(JsonParsers, Hash)
{
	// 64 digits with mixed case in the first half. Both cases are accepted, and to_hex gives lower
	// case, so the comparison below uses the lower-case form.
	const std::string h64 = "00112233445566778899AaBbCcDdEeFf00112233445566778899aabbccddeeff";
	struct Case { std::string json; bool ok; };
	const Case cases[] = {
		{ "{\"h\":\"" + h64 + "\"}", true },
		{ "{\"h\":\"" + h64.substr(0, 63) + "\"}", false },
		{ "{\"h\":\"" + h64 + "0\"}", false },
		{ "{\"h\":\"" + h64.substr(0, 40) + "g" + h64.substr(41) + "\"}", false },
		{ "{\"h\":\"" + h64.substr(0, 63) + " \"}", false },
		{ "{\"h\":\"\"}", false },
		{ "{\"h\":123}", false },
		{ "{\"h\":null}", false },
		{ "{\"H\":\"" + h64 + "\"}", false },
		{ "{\"hh\":\"" + h64 + "\"}", false },
		{ "{}", false },
		{ "[\"" + h64 + "\"]", false },
		// A zero byte ends the text, so the length no longer matches.
		{ "{\"h\":\"" + h64.substr(0, 32) + "\\u0000" + h64.substr(33) + "\"}", false },
	};
	for (const Case& c : cases) {
		rapidjson::Document doc = parse(c.json);
		hash out;
		EXPECT_EQ(json_get_hash(doc, "h", out), c.ok) << c.json;
		if (c.ok) {
			EXPECT_EQ(to_hex(out), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
		}
	}

	// The first member of that name wins.
	rapidjson::Document dup = parse("{\"h\":\"" + h64 + "\",\"h\":\"" + std::string(64, '0') + "\"}");
	hash out;
	ASSERT_TRUE(json_get_hash(dup, "h", out));
	// Byte 0 is zero in both values. Byte 1 is 0x11 in the first and 0 in the second, so it tells
	// which member was read.
	EXPECT_EQ(out.h[1], 0x11);
}

TEST(JsonParsers, Difficulty)
{
	// Marks output that was not written. A member that is missing, is not a string or has too many
	// digits must leave it in place.
	const difficulty_type untouched(0xdead, 0xbeef);
	struct Case { const char* json; bool ok; difficulty_type value; };
	// Values are { low, high }: 0x1 followed by 16 zeros is 2^64, so low is 0 and high is 1. No
	// digits at all, with or without 0x, succeed as zero. "0X1" converts its leading 0 before it
	// fails, which is why that row expects zero and not the marker.
	const Case cases[] = {
		{ R"({"difficulty":"0x1"})", true, { 1, 0 } },
		{ R"({"difficulty":"0x"})", true, { 0, 0 } },
		{ R"({"difficulty":""})", true, { 0, 0 } },
		{ R"({"difficulty":"ff"})", true, { 255, 0 } },
		{ R"({"difficulty":"0"})", true, { 0, 0 } },
		{ R"({"difficulty":"0x10000000000000000"})", true, { 0, 1 } },
		{ R"({"difficulty":"0xAbCdEf0123456789aBcDeF0123456789"})", true, { 0xaBcDeF0123456789ull, 0xAbCdEf0123456789ull } },
		{ R"({"difficulty":"0xffffffffffffffffffffffffffffffff"})", true, { ~0ull, ~0ull } },
		{ R"({"difficulty":"ffffffffffffffffffffffffffffffff"})", true, { ~0ull, ~0ull } },
		{ R"({"difficulty":"0x1ffffffffffffffffffffffffffffffff"})", false, untouched },
		{ R"({"difficulty":"1ffffffffffffffffffffffffffffffff"})", false, untouched },
		{ R"({"difficulty":"0X1"})", false, { 0, 0 } },  // "0X" is not a prefix: fails at the X
		{ R"({"difficulty":1})", false, untouched },
		{ R"({"difficulty":null})", false, untouched },
		{ R"({"Difficulty":"0x1"})", false, untouched },
		{ R"({})", false, untouched },
		{ R"(["0x1"])", false, untouched },
		{ R"("0x1")", false, untouched },
	};
	for (const Case& c : cases) {
		rapidjson::Document doc = parse(c.json);
		difficulty_type d = untouched;
		EXPECT_EQ(json_get_difficulty(doc, d), c.ok) << c.json;
		EXPECT_EQ(d, c.value) << c.json;
	}

	// A bad digit fails; the digits before it have been converted.
	rapidjson::Document doc = parse(R"({"difficulty":"0x12z4"})");
	difficulty_type d = untouched;
	EXPECT_FALSE(json_get_difficulty(doc, d));
	// The 1 and the 2 were converted before the z stopped the loop, which leaves 0x12, or 18.
	EXPECT_EQ(d, difficulty_type(0x12, 0));
}

TEST(JsonParsers, OptionalU64)
{
	struct Case { const char* json; std::optional<uint64_t> value; };
	// 18446744073709551615 is 2^64 - 1, the largest value that fits. One more gives no value, as
	// do negative numbers, fractions and other types.
	const Case cases[] = {
		{ R"({"n":0})", 0 },
		{ R"({"n":1000000000000})", 1000000000000ull },
		{ R"({"n":18446744073709551615})", 18446744073709551615ull },
		{ R"({"n":18446744073709551616})", std::nullopt },
		{ R"({"n":-1})", std::nullopt },
		{ R"({"n":1.5})", std::nullopt },
		{ R"({"n":"5"})", std::nullopt },
		{ R"({"n":true})", std::nullopt },
		{ R"({"n":null})", std::nullopt },
		{ R"({"m":5})", std::nullopt },
		{ R"([5])", std::nullopt },
	};
	for (const Case& c : cases) {
		rapidjson::Document doc = parse(c.json);
		// Starts filled, so the rows that expect nothing prove that a failed lookup clears the old
		// value.
		std::optional<uint64_t> out = 77;
		json_get_optional_u64(doc, "n", out);
		EXPECT_EQ(out, c.value) << c.json;
	}
}

TEST(JsonParsers, OptionalString)
{
	struct Case { const char* json; std::optional<std::string> value; };
	// An empty string is a value and differs from no value. Text ends at an embedded zero byte, so
	// only "ab" is left of the third row.
	const Case cases[] = {
		{ R"({"ticker":"XMR"})", std::string("XMR") },
		{ R"({"ticker":""})", std::string() },
		{ R"({"ticker":"ab\u0000cd"})", std::string("ab") },
		{ R"({"ticker":5})", std::nullopt },
		{ R"({"ticker":null})", std::nullopt },
		{ R"({"tick":"XMR"})", std::nullopt },
		{ R"(["XMR"])", std::nullopt },
	};
	for (const Case& c : cases) {
		rapidjson::Document doc = parse(c.json);
		std::optional<std::string> out = std::string("old");
		json_get_string(doc, "ticker", out);
		EXPECT_EQ(out, c.value) << c.json;
	}
}

// Nesting far deeper than a recursive parser's stack allows (a Release build crashed at about 200,000 levels):
// an unfinished document is an ordinary parse error, a finished one parses, and neither touches the stack.
TEST(JsonParsers, DeepNestingNeedsNoStack)
{
	const size_t depth = 300000;
	std::string arrays(depth, '[');
	std::string objects;
	// Each level adds five characters, so 300000 levels take 1,500,000 and fit the reserved
	// 1,800,000 without reallocation.
	objects.reserve(depth * 6);
	for (size_t i = 0; i < depth; ++i) {
		objects += "{\"a\":";
	}

	for (const std::string* open : { &arrays, &objects }) {
		rapidjson::Document doc;
		EXPECT_FALSE(json_parse(doc, open->data(), open->size()));
		EXPECT_TRUE(doc.HasParseError());
	}

	const std::string closed_arrays = arrays + std::string(depth, ']');
	const std::string closed_objects = objects + "1" + std::string(depth, '}');
	rapidjson::Document a;
	ASSERT_TRUE(json_parse(a, closed_arrays.data(), closed_arrays.size()));
	rapidjson::Document o;
	ASSERT_TRUE(json_parse(o, closed_objects.data(), closed_objects.size()));

	// Walked without recursion: the innermost values are where they should be.
	const rapidjson::Value* v = &a;
	// The innermost array is empty and ends the loop before it is counted, so 300000 arrays give
	// 299999 steps.
	size_t levels = 0;
	while (v->IsArray() && !v->Empty()) {
		v = &(*v)[0];
		++levels;
	}
	EXPECT_TRUE(v->IsArray());
	EXPECT_EQ(levels + 1, depth);

	v = &o;
	levels = 0;
	while (v->IsObject()) {
		// operator[] needs the member to exist, so this check has to come first.
		ASSERT_TRUE(v->HasMember("a"));
		v = &(*v)["a"];
		++levels;
	}
	// Here the loop ends on the number 1, after the last object was counted, so nothing is added.
	EXPECT_EQ(levels, depth);
	ASSERT_TRUE(v->IsInt());
	EXPECT_EQ(v->GetInt(), 1);
}

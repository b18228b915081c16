/*
 * Reads typed values out of parsed JSON with one lookup under all the readers. Text is parsed into
 * a document first; each reader then calls json_find_member and checks the type of what it finds
 * before converting it. A missing member and one of the wrong type give the same result: false, or
 * an emptied optional.
 */
#include "json_parsers.h"

#include <rapidjson/document.h>

#include <cstring>

namespace quorix {

namespace {

int hex_value(char c)
{
	if ((c >= '0') && (c <= '9')) return c - '0';
	if ((c >= 'a') && (c <= 'f')) return c - 'a' + 10;
	if ((c >= 'A') && (c <= 'F')) return c - 'A' + 10;
	return -1;
}

} // namespace

bool json_parse(rapidjson::Document& doc, const char* data, size_t size)
{
	// Null input is parsed as empty text, which is a parse error, so the caller gets false.
	if (!data) {
		data = "";
		size = 0;
	}
	doc.Parse<rapidjson::kParseIterativeFlag>(data, size);
	return !doc.HasParseError();
}

bool json_parse_in_place(PoolDocument& doc, char* text)
{
	static char empty[1] = { '\0' };
	if (!text) {
		// Parsing in place writes only inside the text, never into an empty one.
		text = empty;
	}
	doc.ParseInsitu<rapidjson::kParseIterativeFlag>(text);
	return !doc.HasParseError();
}

const rapidjson::Value* json_find_member(const rapidjson::Value& v, const char* name)
{
	if (!v.IsObject()) {
		return nullptr;
	}
	const size_t len = strlen(name);
	for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
		const rapidjson::Value& n = it->name;
		if ((n.GetStringLength() == len) && (memcmp(n.GetString(), name, len) == 0)) {
			return &it->value;
		}
	}
	return nullptr;
}

bool json_get_hash(const rapidjson::Value& v, const char* name, hash& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (!m || !m->IsString()) {
		return false;
	}

	// Counted to the first zero byte: an embedded "\u0000" shortens the text.
	const char* s = m->GetString();
	// This check also bounds the loop below, which reads s[i * 2 + 1] without looking for the end
	// of the text.
	if (strlen(s) != HASH_SIZE * 2) {
		return false;
	}

	for (size_t i = 0; i < HASH_SIZE; ++i) {
		const int hi = hex_value(s[i * 2]);
		const int lo = hex_value(s[i * 2 + 1]);
		if ((hi < 0) || (lo < 0)) {
			return false;
		}
		// The first digit of a pair is the high half: "1f" gives (1 << 4) | 15 = 31.
		out.h[i] = static_cast<uint8_t>((hi << 4) | lo);
	}
	return true;
}

bool json_get_difficulty(const rapidjson::Value& v, difficulty_type& out)
{
	const rapidjson::Value* m = json_find_member(v, "difficulty");
	if (!m || !m->IsString()) {
		return false;
	}

	const char* s = m->GetString();
	size_t len = strlen(s);
	if ((len >= 2) && (s[0] == '0') && (s[1] == 'x')) {
		s += 2;
		len -= 2;
	}
	// 32 digits of 4 bits fill the 128 bits of hi and lo. Leading zeros count towards the limit
	// too.
	if (len > 32) {
		return false;
	}

	out = difficulty_type();
	for (size_t i = 0; i < len; ++i) {
		const int d = hex_value(s[i]);
		if (d < 0) {
			return false;
		}
		// The top 4 bits of lo must move into hi before lo is shifted, or they are lost. A 1
		// followed by 16 zeros ends as hi = 1, lo = 0.
		out.hi = (out.hi << 4) | (out.lo >> 60);
		out.lo = (out.lo << 4) | static_cast<uint64_t>(d);
	}
	return true;
}

void json_get_string(const rapidjson::Value& v, const char* name, std::optional<std::string>& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	if (m && m->IsString()) {
		out = std::string(m->GetString());
	}
	else {
		out.reset();
	}
}

void json_get_optional_u64(const rapidjson::Value& v, const char* name, std::optional<uint64_t>& out)
{
	const rapidjson::Value* m = json_find_member(v, name);
	// Negative numbers, and numbers written with a fraction such as 1.0, are not Uint64 and leave
	// the result empty.
	if (m && m->IsUint64()) {
		out = m->GetUint64();
	}
	else {
		out.reset();
	}
}

} // namespace quorix

// Member readers shared by the parsers of daemon replies, ZMQ messages and merge-mining replies. None logs;
// the caller decides what a failure means. A value that is not an object counts as having no members.
#pragma once

#include "util.h"

#include <rapidjson/fwd.h>

#include <cstddef>

#include <cstdint>
#include <optional>
#include <string>

namespace quorix {

// The one way to parse JSON that comes from outside (files, daemon, ZMQ, peers, miners, merge-mining servers).
// Iterative, so nesting depth cannot exhaust the stack, and the input need not be NUL-terminated.
// False on a parse error; `doc` then holds no usable value.
bool json_parse(rapidjson::Document& doc, const char* data, size_t size);

// A document whose values and parse stack both live in memory pools the caller provides (fixed buffers first),
// so a small request is parsed without touching the heap.
using PoolDocument = rapidjson::GenericDocument<rapidjson::UTF8<char>, rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>,
	rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>>;

// The same parse in place: the NUL-terminated text is overwritten and becomes the document's strings, so it must
// outlive the document.
bool json_parse_in_place(PoolDocument& doc, char* text);

// First member, in document order, whose name has exactly these bytes; null when there is none or `v` is no object.
const rapidjson::Value* json_find_member(const rapidjson::Value& v, const char* name);

// A string member of exactly 64 hex digits (either case), first digit pair first. After a bad digit the bytes
// before it are already written: do not use the output after false.
bool json_get_hash(const rapidjson::Value& v, const char* name, hash& out);

// The member "difficulty": hex text, optional "0x" prefix, at most 32 digits; empty means 0.
bool json_get_difficulty(const rapidjson::Value& v, difficulty_type& out);

// Copy of a string member, or empty.
void json_get_string(const rapidjson::Value& v, const char* name, std::optional<std::string>& out);

// A member that is a whole number in 0..2^64-1, or empty.
void json_get_optional_u64(const rapidjson::Value& v, const char* name, std::optional<uint64_t>& out);

} // namespace quorix

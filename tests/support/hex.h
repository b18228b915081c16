// Hex texts of known-answer vectors as bytes and hashes; a malformed text fails the test that uses it.
#pragma once

#include "util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorix {
namespace test {

inline std::vector<uint8_t> from_hex_vec(const std::string& s)
{
	std::vector<uint8_t> v(s.size() / 2);
	EXPECT_EQ(s.size() % 2, 0u) << s;
	EXPECT_TRUE(from_hex(s.data(), s.size(), v.data(), v.size())) << s;
	return v;
}

inline hash H(const std::string& s)
{
	hash h;
	EXPECT_TRUE(from_hex(s, h)) << s;
	return h;
}

} // namespace test
} // namespace quorix

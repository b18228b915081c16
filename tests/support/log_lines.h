// Runs code with the logger writing to a fresh file and hands back the lines it wrote, for checks of exact log texts.
#pragma once

#include "log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorix {
namespace test {

// The body runs at the given verbosity; the previous verbosity is restored after the logger stopped.
template<typename F>
std::vector<std::string> logged_lines(int level, F&& body)
{
	const TempDir dir("log");
	const std::string path = dir.file("quorix.log");
	const int old_level = log::GLOBAL_LOG_LEVEL.load();
	log::start(false, true, path);
	log::GLOBAL_LOG_LEVEL = level;
	body();
	log::stop();
	log::GLOBAL_LOG_LEVEL = old_level;

	std::vector<std::string> lines;
	std::ifstream f(path);
	for (std::string line; std::getline(f, line);) lines.push_back(line);
	return lines;
}

inline size_t count_containing(const std::vector<std::string>& lines, const std::string& text)
{
	size_t n = 0;
	for (const std::string& l : lines) n += (l.find(text) != std::string::npos) ? 1 : 0;
	return n;
}

} // namespace test
} // namespace quorix

// The program entry: the arguments answered at once (usage, version, self-test), libuv's worker pool, the
// start-up and teardown of the process-wide services around the node, the found-blocks reader and the RandomX
// self-test. main() only calls quorix_main().
#pragma once

#include "quorix.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

namespace quorix {

enum class EntryAction
{
	Run,
	Usage,
	Version,
	SelfTest,
	// "--params-file" with other arguments: refused.
	ParamsFileCombined,
	// No arguments at all: the wallet, which every run needs, is named.
	MissingWallet,
};

struct EntryScan
{
	EntryAction action = EntryAction::Run;
	// Empty unless "--params-file" was followed by a name.
	std::string params_file;
};

// Left to right; the first help, version or test argument decides. Help and version are recognised only as whole
// arguments ("--help", "/help", "-h", "/h", "/?", "--version", "/version", "-v", "/v").
EntryScan scan_arguments(int argc, const char* const* argv);

// libuv's worker count for a machine with this many hardware threads: 4..8.
uint32_t uv_threadpool_size(uint32_t hardware_threads);

// Sets UV_THREADPOOL_SIZE and waits until all of libuv's workers run; aborts when that fails or takes over a
// second. Before anything else uses libuv's work queue.
void init_uv_threadpool();

// Reads "time height id difficulty total_hashes" records; a record ended by the end of the file still counts.
void read_found_blocks(std::istream& in, std::vector<FoundBlock>& blocks);
// The same from a file; false, with the list untouched, when it cannot be opened.
bool read_found_blocks_file(const std::string& path, std::vector<FoundBlock>& blocks);

struct SelfTestVector
{
	// 12 ASCII bytes, 14 ASCII characters, 64 lower-case hexadecimal digits.
	const char* key;
	const char* input;
	const char* expected;
};

// Key and input of RandomX's own first published vector; the expected text is the hash after the self-test's
// 100 chained rounds over the input padded to 32 bytes.
extern const SelfTestVector SELF_TEST_VECTOR;

enum class SelfTestMode
{
	// Hashes with the 2 GiB dataset, built on all hardware threads (the program's --test).
	Full,
	// Hashes with the cache alone: the same results, no dataset (machines or tests without 2 GiB to spare).
	Light,
};

// Prints its progress to out; returns the exit status: 0 passed, 1 failed.
int quorix_test(const SelfTestVector& vector, SelfTestMode mode, FILE* out);

int quorix_main(int argc, const char* const* argv);

} // namespace quorix

#include "block_cache.h"
#include "p2p_server.h"
#include "params.h"
#include "side_chain_fixture.h"
#include "support/file_kinds.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::test;

namespace {

// A data folder for one cache; file() is the cache file inside it.
struct CacheDir
{
	TempDir dir{ "cache" };
	std::string path = dir.path() + "/";
	std::string file() const { return path + BlockCache::FILE_NAME; }
};

std::vector<uint8_t> read_file_range(const std::string& path, uint64_t offset, size_t size)
{
	std::vector<uint8_t> buf(size);
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(pread(fd, buf.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
	close(fd);
	return buf;
}

// Payload whose every byte follows from its first 8 (a sequence number), so a torn copy shows.
std::vector<uint8_t> patterned(uint64_t seq, size_t size)
{
	std::vector<uint8_t> v(size);
	uint64_t x = seq * 0x9E3779B97F4A7C15ULL + 1;
	for (size_t i = 0; i < size; ++i) {
		if (i < 8) {
			v[i] = static_cast<uint8_t>(seq >> (i * 8));
			continue;
		}
		x ^= x << 13; x ^= x >> 7; x ^= x << 17;
		v[i] = static_cast<uint8_t>(x);
	}
	return v;
}

bool payload_intact(const uint8_t* p, uint32_t n, uint64_t* seq_out)
{
	if (n < 8) return false;
	uint64_t seq = 0;
	for (int i = 0; i < 8; ++i) seq |= static_cast<uint64_t>(p[i]) << (i * 8);
	const std::vector<uint8_t> expected = patterned(seq, n);
	if (memcmp(expected.data(), p, n) != 0) return false;
	*seq_out = seq;
	return true;
}

size_t count_slots(const BlockCache& cache)
{
	size_t n = 0;
	cache.for_each_slot([&n](const uint8_t*, uint32_t) { ++n; });
	return n;
}

} // namespace

TEST(BlockCache, FreshFileIsFullyAllocatedAndEmpty)
{
	CacheDir dir;
	{
		BlockCache cache(dir.path);
		ASSERT_TRUE(cache.has_view());
		EXPECT_EQ(cache.path(), dir.file());
		EXPECT_EQ(count_slots(cache), 0u);
	}
	struct stat st;
	ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
	EXPECT_EQ(static_cast<uint64_t>(st.st_size), 452984832u);
	// Allocated up front: a sparse file would turn a full disk into SIGBUS on a later store.
	EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 452984832u);
}

TEST(BlockCache, ExistingFileOfWrongSizeIsResized)
{
	CacheDir dir;
	const int fd = open(dir.file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 1000), 0);
	close(fd);
	{
		BlockCache cache(dir.path);
		EXPECT_TRUE(cache.has_view());
	}
	struct stat st;
	ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
	EXPECT_EQ(static_cast<uint64_t>(st.st_size), BlockCache::FILE_SIZE);
}

// The timer queues a flush every minute on a worker; one that comes while the last still writes returns at once
// instead of queueing behind it, and the next one after it runs again.
TEST(BlockCache, OverlappingFlushIsSkipped)
{
	CacheDir dir;
	BlockCache cache(dir.path);
	ASSERT_TRUE(cache.has_view());

	std::promise<void> entered;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	bool first = true;
	cache.set_flush_hook([&]() {
		if (first) {
			first = false;
			entered.set_value();
			released.wait();
		}
	});

	std::future<bool> running = std::async(std::launch::async, [&cache]() { return cache.flush(); });
	ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
	EXPECT_FALSE(cache.flush());
	release.set_value();
	EXPECT_TRUE(running.get());
	EXPECT_TRUE(cache.flush());
}

TEST(BlockCache, SlotLayoutAndRingWrapAround)
{
	CacheDir dir;
	const std::vector<uint8_t> main_part = { 1, 2, 3, 4, 5 };
	const std::vector<uint8_t> side_part = { 9, 8, 7 };
	{
		BlockCache cache(dir.path);
		ASSERT_TRUE(cache.has_view());
		for (uint32_t i = 0; i < BlockCache::NUM_SLOTS; ++i) {
			std::vector<uint8_t> m = main_part;
			m[0] = static_cast<uint8_t>(i);
			m[1] = static_cast<uint8_t>(i >> 8);
			ASSERT_EQ(cache.store_parts(m.data(), m.size(), side_part.data(), side_part.size()), static_cast<int>(i));
		}
		// The 4609th store goes to slot 0 again.
		const std::vector<uint8_t> big(1000, 0xAB);
		EXPECT_EQ(cache.store_parts(big.data(), big.size(), side_part.data(), side_part.size()), 0);
		EXPECT_EQ(count_slots(cache), BlockCache::NUM_SLOTS);
		cache.flush();
	}

	// Slot i sits at i * 98304: 32-bit little-endian size, then main part and side part back to back.
	const std::vector<uint8_t> slot0 = read_file_range(dir.file(), 0, 4 + 1003);
	EXPECT_EQ(slot0[0], (1003 & 0xFF));
	EXPECT_EQ(slot0[1], (1003 >> 8));
	EXPECT_EQ(slot0[2], 0);
	EXPECT_EQ(slot0[3], 0);
	EXPECT_EQ(slot0[4], 0xAB);
	EXPECT_EQ(slot0[4 + 999], 0xAB);
	EXPECT_EQ(slot0[4 + 1000], 9);
	EXPECT_EQ(slot0[4 + 1002], 7);

	const uint32_t i = 4607;
	const std::vector<uint8_t> last = read_file_range(dir.file(), static_cast<uint64_t>(i) * 98304, 12);
	const std::vector<uint8_t> expected = { 8, 0, 0, 0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 3, 4, 5, 9, 8, 7 };
	EXPECT_EQ(last, expected);
}

TEST(BlockCache, SizeLimitOfASlot)
{
	CacheDir dir;
	BlockCache cache(dir.path);
	ASSERT_TRUE(cache.has_view());

	const std::vector<uint8_t> side(100, 0x55);
	const std::vector<uint8_t> fits(98300 - side.size(), 0x11);
	const std::vector<uint8_t> too_big(98301 - side.size(), 0x22);

	EXPECT_EQ(cache.store_parts(too_big.data(), too_big.size(), side.data(), side.size()), -1);
	EXPECT_EQ(cache.store_parts(fits.data(), fits.size(), side.data(), side.size()), 0);

	std::vector<uint32_t> sizes;
	cache.for_each_slot([&sizes](const uint8_t* p, uint32_t n) {
		sizes.push_back(n);
		EXPECT_EQ(p[0], 0x11);
		EXPECT_EQ(p[n - 1], 0x55);
	});
	EXPECT_EQ(sizes, std::vector<uint32_t>{ 98300 });
}

TEST(BlockCache, LoaderSkipsEmptyAndOversizedSlots)
{
	CacheDir dir;
	{
		BlockCache cache(dir.path);
		ASSERT_TRUE(cache.has_view());
	}
	// Hand-written size fields: 98301 (one too many), 98300 (largest allowed), 0xFFFFFFFF.
	const int fd = open(dir.file().c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const uint8_t over[4] = { 0xFD, 0x7F, 0x01, 0x00 };
	const uint8_t max[4] = { 0xFC, 0x7F, 0x01, 0x00 };
	const uint8_t huge[4] = { 0xFF, 0xFF, 0xFF, 0xFF };
	ASSERT_EQ(pwrite(fd, over, 4, 1 * 98304), 4);
	ASSERT_EQ(pwrite(fd, max, 4, 2 * 98304), 4);
	ASSERT_EQ(pwrite(fd, huge, 4, 4607ULL * 98304), 4);
	close(fd);

	BlockCache cache(dir.path);
	std::vector<uint32_t> sizes;
	cache.for_each_slot([&sizes](const uint8_t*, uint32_t n) { sizes.push_back(n); });
	EXPECT_EQ(sizes, std::vector<uint32_t>{ 98300 });
}

TEST(BlockCache, SecondOwnerOfTheFileRunsWithoutCache)
{
	CacheDir dir;
	BlockCache first(dir.path);
	ASSERT_TRUE(first.has_view());

	BlockCache second(dir.path);
	EXPECT_FALSE(second.has_view());
	const uint8_t b[8] = {};
	EXPECT_EQ(second.store_parts(b, 4, b, 4), -1);
	second.flush();
	EXPECT_EQ(count_slots(second), 0u);

	// The first one keeps working, and the file is free again once it is gone.
	EXPECT_EQ(first.store_parts(b, 4, b, 4), 0);
}

TEST(BlockCache, UnusableDirectoryRunsWithoutCache)
{
	BlockCache cache("/nonexistent_quorix_dir/");
	EXPECT_FALSE(cache.has_view());
	const uint8_t b[8] = {};
	EXPECT_EQ(cache.store_parts(b, 4, b, 4), -1);
	cache.flush();
}

// A FIFO, a directory or a device in the cache file's place is refused by the cache's own open, with its reason, and
// the node runs without the cache; a FIFO never holds the start.
TEST(BlockCache, AFileThatIsNotRegularIsRefused)
{
	for (const NotARegularFile& f : NOT_REGULAR_FILES) {
		SCOPED_TRACE(f.kind);
		CacheDir dir;
		ASSERT_TRUE(f.make(dir.file()));
		LogCapture log;
		std::unique_ptr<BlockCache> cache;
		EXPECT_TRUE(ends_in_time(dir.file(), [&]() { cache.reset(new BlockCache(dir.path)); })) << "the cache waited on the file";
		EXPECT_FALSE(cache->has_view());
		// Opened for writing, a directory fails in open(2) itself, with the C library's reason.
		const std::string reason = (std::string(f.kind) == "a directory") ? std::string(strerror(EISDIR)) : ("not a regular file (" + std::string(f.kind) + ")");
		EXPECT_TRUE(log.contains("couldn't open " + dir.file() + ": " + reason + ", running without the block cache")) << log.text();
	}
}

TEST(BlockCache, StoresSurviveRestart)
{
	CacheDir dir;
	{
		BlockCache cache(dir.path);
		for (uint64_t seq = 0; seq < 10; ++seq) {
			const std::vector<uint8_t> p = patterned(seq, 500 + seq);
			cache.store_parts(p.data(), 100, p.data() + 100, p.size() - 100);
		}
	}
	BlockCache cache(dir.path);
	std::vector<uint64_t> seen;
	cache.for_each_slot([&seen](const uint8_t* p, uint32_t n) {
		uint64_t seq;
		ASSERT_TRUE(payload_intact(p, n, &seq));
		EXPECT_EQ(n, 500 + seq);
		seen.push_back(seq);
	});
	EXPECT_EQ(seen, (std::vector<uint64_t>{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
}

// A node killed in the middle of a store must come back with every finished slot intact and the torn one empty.
TEST(BlockCache, KillDuringWritesNeverLeavesATornSlot)
{
	CacheDir dir;
	for (int round = 0; round < 5; ++round) {
		int pipefd[2];
		ASSERT_EQ(pipe(pipefd), 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(pipefd[0]);
			BlockCache cache(dir.path);
			if (!cache.has_view()) _exit(2);
			const uint8_t ready = 1;
			// Large payloads made in advance, so that the kill usually lands inside a copy.
			std::vector<std::vector<uint8_t>> payloads;
			for (uint64_t seq = 0; seq < 16; ++seq) {
				payloads.push_back(patterned(round * 1000 + seq, 60000 + seq * 2000));
			}
			for (uint64_t i = 0;; ++i) {
				const std::vector<uint8_t>& p = payloads[i % payloads.size()];
				cache.store_parts(p.data(), 1000, p.data() + 1000, p.size() - 1000);
				// Ready once one slot is whole, so that some slot is intact wherever the kill lands, however
				// late a loaded machine lets this process run.
				if ((i == 0) && (write(pipefd[1], &ready, 1) != 1)) _exit(3);
			}
		}
		close(pipefd[1]);
		uint8_t ready = 0;
		ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
		close(pipefd[0]);
		std::this_thread::sleep_for(std::chrono::milliseconds(50 + round * 37));
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status));

		BlockCache cache(dir.path);
		ASSERT_TRUE(cache.has_view());
		size_t intact = 0;
		size_t torn = 0;
		cache.for_each_slot([&](const uint8_t* p, uint32_t n) {
			uint64_t seq;
			if (payload_intact(p, n, &seq)) ++intact; else ++torn;
		});
		EXPECT_EQ(torn, 0u) << "round " << round;
		EXPECT_GT(intact, 0u);
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// With real shares: the P2P server loads the ring at start-up.

namespace {

std::vector<PoolBlock> make_shares(TestSideChain& t, size_t n)
{
	ShareFactory f(*t.chain, t.host);
	std::vector<PoolBlock> made;
	const PoolBlock* parent = nullptr;
	for (size_t i = 0; i < n; ++i) {
		ShareFactory::Options o;
		o.miner = &f.wallet(static_cast<uint32_t>(i % 3));
		made.push_back(f.make_share(parent, o));
		EXPECT_TRUE(t.chain->add_block(made.back()));
		parent = t.chain->block_by_id(made.back().m_sidechainId);
	}
	return made;
}

Params cache_params(const CacheDir& dir, bool cache_on = true)
{
	Params p;
	p.set_data_dir(dir.path);
	p.m_blockCache = cache_on;
	return p;
}

} // namespace

TEST(BlockCacheShares, RestartLoadsTheStoredShares)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 5);
	{
		P2PServer server(*t.chain, cache_params(dir), &t.host);
		ASSERT_NE(server.cache(), nullptr);
		EXPECT_EQ(server.cached_block_count(), 0u);
		for (const PoolBlock& b : made) {
			server.cache()->store(b);
		}
		// The same share twice: two slots, one cached block.
		server.cache()->store(made[2]);
	}

	LogCapture logs(1);
	P2PServer server(*t.chain, cache_params(dir), &t.host);
	EXPECT_EQ(server.cached_block_count(), 5u);
	for (const PoolBlock& b : made) {
		PoolBlock copy;
		ASSERT_TRUE(server.get_cached_block(b.m_sidechainId, copy));
		EXPECT_EQ(copy.serialize_main_part(), b.serialize_main_part());
		EXPECT_EQ(copy.serialize_side_part(), b.serialize_side_part());
	}

	// Only the constructor may fill the map.
	server.add_cached_block(made[0]);
	server.clear_cached_blocks();
	EXPECT_FALSE(server.has_cached_blocks());
	server.clear_cached_blocks();

	EXPECT_TRUE(logs.contains("BlockCache loading cached blocks")) << logs.text();
	EXPECT_TRUE(logs.contains("BlockCache loaded 6 cached blocks")) << logs.text();
	EXPECT_TRUE(logs.contains("P2PServer add_cached_block can only be called on startup. Fix the code!")) << logs.text();
}

// A node killed with SIGKILL right after a flush: the restarted node has every share of the ring in its cached map.
TEST(BlockCacheShares, KilledAfterFlushLoadsEveryShare)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 8);
	std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> parts;
	for (const PoolBlock& b : made) {
		parts.emplace_back(b.serialize_main_part(), b.serialize_side_part());
	}

	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(pipefd[0]);
		BlockCache cache(dir.path);
		if (!cache.has_view()) _exit(2);
		for (const auto& p : parts) {
			if (cache.store_parts(p.first.data(), p.first.size(), p.second.data(), p.second.size()) < 0) _exit(3);
		}
		if (!cache.flush()) _exit(4);
		const uint8_t ready = 1;
		if (write(pipefd[1], &ready, 1) != 1) _exit(5);
		for (;;) {
			pause();
		}
	}
	close(pipefd[1]);
	uint8_t ready = 0;
	ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
	close(pipefd[0]);
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));

	P2PServer server(*t.chain, cache_params(dir), &t.host);
	EXPECT_EQ(server.cached_block_count(), made.size());
	for (const PoolBlock& b : made) {
		PoolBlock copy;
		ASSERT_TRUE(server.get_cached_block(b.m_sidechainId, copy));
		EXPECT_EQ(copy.serialize_side_part(), b.serialize_side_part());
	}
}

TEST(BlockCacheShares, FirstStartReportsNoBlocks)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	LogCapture logs(1);
	{
		P2PServer server(*t.chain, cache_params(dir), &t.host);
		EXPECT_EQ(server.cached_block_count(), 0u);
	}
	EXPECT_TRUE(logs.contains("loaded 0 cached blocks")) << logs.text();
	struct stat st;
	ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
	EXPECT_EQ(static_cast<uint64_t>(st.st_size), 452984832u);
}

TEST(BlockCacheShares, NoCacheOptionCreatesNoFile)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	P2PServer server(*t.chain, cache_params(dir, false), &t.host);
	EXPECT_EQ(server.cache(), nullptr);
	EXPECT_FALSE(server.has_cached_blocks());
	EXPECT_FALSE(server.on_timer());
	EXPECT_FALSE(server.on_timer());
	struct stat st;
	EXPECT_NE(stat(dir.file().c_str(), &st), 0);
}

// Slots are untrusted: garbage, a cut share and a share of another side chain are skipped, the rest loads.
TEST(BlockCacheShares, LoaderSkipsSlotsThatDoNotParse)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 3);

	TestSideChain other(side_chain_config(60));
	const std::vector<PoolBlock> foreign = make_shares(other, 1);
	{
		BlockCache cache(dir.path);
		const std::vector<uint8_t> m = made[1].serialize_main_part();
		const std::vector<uint8_t> s = made[1].serialize_side_part();
		const std::vector<uint8_t> junk = patterned(5, 3000);
		cache.store(made[0]);
		cache.store_parts(junk.data(), junk.size(), nullptr, 0);
		cache.store_parts(m.data(), m.size(), s.data(), s.size() - 1);
		cache.store(foreign[0]);
		cache.store(made[2]);
	}
	LogCapture logs(1);
	P2PServer server(*t.chain, cache_params(dir), &t.host);
	EXPECT_EQ(server.cached_block_count(), 2u);
	PoolBlock copy;
	EXPECT_TRUE(server.get_cached_block(made[0].m_sidechainId, copy));
	EXPECT_TRUE(server.get_cached_block(made[2].m_sidechainId, copy));
	EXPECT_TRUE(logs.contains("loaded 2 cached blocks")) << logs.text();
}

// The timer writes the cache back on ticks 2, 32, 62, ...
TEST(BlockCacheShares, TimerFlushesEveryThirtyTicks)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	P2PServer server(*t.chain, cache_params(dir), &t.host);
	std::vector<int> flushed;
	for (int tick = 1; tick <= 62; ++tick) {
		if (server.on_timer()) flushed.push_back(tick);
	}
	EXPECT_EQ(flushed, (std::vector<int>{ 2, 32, 62 }));
}

// A node killed while it stores shares comes back with every finished share: each used slot parses. The child
// fills the whole ring before it reports ready and keeps overwriting slots until the kill, with a share count
// that does not divide the slot count, so the slot cut short held a different share before: a size written
// ahead of its data would show as a slot that does not parse. Where the kill lands does not matter.
TEST(BlockCacheShares, KillDuringStoresLoadsOnlyWholeShares)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 7);
	static_assert(BlockCache::NUM_SLOTS % 7 != 0, "each pass over the ring must put other shares in the slots");

	std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> parts;
	for (const PoolBlock& b : made) {
		parts.emplace_back(b.serialize_main_part(), b.serialize_side_part());
	}

	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(pipefd[0]);
		BlockCache cache(dir.path);
		if (!cache.has_view()) _exit(2);
		for (uint64_t i = 0;; ++i) {
			if (i == BlockCache::NUM_SLOTS) {
				const uint8_t ready = 1;
				if (write(pipefd[1], &ready, 1) != 1) _exit(3);
			}
			const auto& p = parts[i % parts.size()];
			cache.store_parts(p.first.data(), p.first.size(), p.second.data(), p.second.size());
		}
	}
	close(pipefd[1]);
	uint8_t ready = 0;
	ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
	close(pipefd[0]);
	// Some more passes over the ring, however many the machine's load allows.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);

	size_t used_slots = 0;
	{
		BlockCache cache(dir.path);
		cache.for_each_slot([&used_slots](const uint8_t*, uint32_t) { ++used_slots; });
	}
	// At most the one slot the kill cut short reads as empty.
	ASSERT_GE(used_slots, BlockCache::NUM_SLOTS - 1u);

	LogCapture logs(1);
	P2PServer server(*t.chain, cache_params(dir), &t.host);
	EXPECT_EQ(server.cached_block_count(), made.size());
	EXPECT_TRUE(logs.contains("loaded " + std::to_string(used_slots) + " cached blocks")) << logs.text();
}

// ---------------------------------------------------------------------------------------------------------------------
// The P2P server's share parsing and the forms it queues for broadcast.

TEST(P2PServerShares, RepeatedBlobSkipsTheParse)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 2);
	P2PServer server(*t.chain, cache_params(dir, false), &t.host);

	std::vector<uint8_t> blob = made[1].serialize_main_part();
	const std::vector<uint8_t> side = made[1].serialize_side_part();
	blob.insert(blob.end(), side.begin(), side.end());

	ASSERT_EQ(server.deserialize_block(blob.data(), blob.size(), false, false, 111), 0u);
	EXPECT_EQ(server.parsed_block().m_sidechainId, made[1].m_sidechainId);
	EXPECT_EQ(server.parsed_block().m_receivedTime, 111u);

	// Same bytes: only the local state is reset.
	server.parsed_block().m_verified = true;
	server.parsed_block().m_depth = 5;
	ASSERT_EQ(server.deserialize_block(blob.data(), blob.size(), false, false, 222), 0u);
	EXPECT_FALSE(server.parsed_block().m_verified);
	EXPECT_EQ(server.parsed_block().m_depth, 0u);
	EXPECT_EQ(server.parsed_block().m_receivedTime, 222u);

	// A failed parse is not remembered: the good blob afterwards is parsed in full again.
	std::vector<uint8_t> bad = blob;
	bad.push_back(0);
	EXPECT_NE(server.deserialize_block(bad.data(), bad.size(), false, false, 333), 0u);
	EXPECT_EQ(server.parsed_block().m_receivedTime, 333u);
	ASSERT_EQ(server.deserialize_block(blob.data(), blob.size(), false, false, 444), 0u);
	EXPECT_EQ(server.parsed_block().m_sidechainId, made[1].m_sidechainId);
	EXPECT_EQ(server.parsed_block().m_outputKeys, made[1].m_outputKeys);
}

// Full, pruned and compact forms all parse back to the same share.
TEST(P2PServerShares, BroadcastFormsParseBackToTheShare)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	std::vector<PoolBlock> made = make_shares(t, 2);

	// A child that carries transactions, some of them its parent's.
	PoolBlock* parent = t.chain->block_by_id(made[1].m_sidechainId);
	ASSERT_NE(parent, nullptr);
	ShareFactory f(*t.chain, t.host);
	ShareFactory::Options o;
	o.miner = &f.wallet(1);
	PoolBlock child = f.make_share(parent, o);
	{
		WriteLock lock(*t.chain->index_lock());
		parent->m_transactions = { hash(), test_hash(1), test_hash(2), test_hash(3) };
	}
	child.m_transactions = { hash(), test_hash(3), test_hash(9), test_hash(1) };
	child.m_sidechainId = child.calculate_sidechain_id(t.chain->consensus_id().data(), t.chain->consensus_id().size());
	child.m_mergeMiningRoot = child.m_sidechainId;

	P2PServer server(*t.chain, cache_params(dir, false), &t.host);
	t.host.m_minerData.height = child.m_mainchainHeight;
	server.broadcast(child, parent);
	auto sent = server.take_broadcasts();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0]->id, child.m_sidechainId);
	ASSERT_FALSE(sent[0]->compact_blob.empty());
	EXPECT_LT(sent[0]->compact_blob.size(), sent[0]->pruned_blob.size());
	EXPECT_LT(sent[0]->pruned_blob.size(), sent[0]->blob.size());

	struct Form { const std::vector<uint8_t>* blob; bool compact; bool pruned; };
	const Form forms[] = {
		{ &sent[0]->blob, false, false },
		{ &sent[0]->pruned_blob, false, true },
		{ &sent[0]->compact_blob, true, true },
	};
	for (const Form& form : forms) {
		PoolBlock b;
		ASSERT_EQ(b.deserialize(form.blob->data(), form.blob->size(), *t.chain, form.compact, form.pruned), 0u);
		EXPECT_EQ(b.m_sidechainId, child.m_sidechainId);
		EXPECT_EQ(b.m_transactions, child.m_transactions);
		EXPECT_EQ(b.m_outputKeys, child.m_outputKeys);
		EXPECT_EQ(b.m_outputAmounts, child.m_outputAmounts);
	}

	// Without a parent, or without transactions on both sides, there is no compact form.
	server.broadcast(child, nullptr);
	server.broadcast(made[1], t.chain->block_by_id(made[0].m_sidechainId));
	sent = server.take_broadcasts();
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_TRUE(sent[0]->compact_blob.empty());
	EXPECT_TRUE(sent[1]->compact_blob.empty());
}

TEST(P2PServerShares, StaleAndFutureSharesAreNotBroadcast)
{
	CacheDir dir;
	TestSideChain t(builtin_config());
	const std::vector<PoolBlock> made = make_shares(t, 1);
	P2PServer server(*t.chain, cache_params(dir, false), &t.host);
	const uint64_t h = made[0].m_mainchainHeight;

	LogCapture logs(3);
	struct Case { uint64_t miner_height; bool sent; };
	const Case cases[] = { { h + 3, false }, { h + 2, true }, { h, true }, { h - 2, true }, { h - 3, false } };
	for (const Case& c : cases) {
		t.host.m_minerData.height = c.miner_height;
		server.broadcast(made[0], nullptr);
		EXPECT_EQ(server.take_broadcasts().size(), c.sent ? 1u : 0u) << c.miner_height;
	}
	server.set_shutting_down();
	t.host.m_minerData.height = h;
	server.broadcast(made[0], nullptr);
	EXPECT_TRUE(server.take_broadcasts().empty());
	EXPECT_EQ(logs.count("Trying to broadcast a stale block "), 1u) << logs.text();
}

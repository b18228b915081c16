#include "block_cache.h"
#include "log.h"
#include "p2p_server.h"
#include "platform.h"
#include "pool_block.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorix {

static constexpr char log_category_prefix[] = "BlockCache ";

BlockCache::BlockCache(const std::string& data_dir)
	: m_path(data_dir + FILE_NAME)
{
	// A FIFO or a device in its place is refused, not waited on or mapped.
	std::string error;
	m_fd = platform::open_regular_file(m_path, O_RDWR | O_CREAT, error, 0644);
	if (m_fd < 0) {
		LOGERR(1, "couldn't open " << m_path << ": " << error << ", running without the block cache");
		return;
	}

	// A second node on the same data directory would overwrite our slots while we read them.
	if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
		const int err = errno;
		if (err == EWOULDBLOCK) {
			LOGERR(1, m_path << " is in use by another process, running without the block cache");
		}
		else {
			LOGERR(1, "flock failed, error " << err);
		}
		close_file();
		return;
	}

	if (ftruncate(m_fd, static_cast<off_t>(FILE_SIZE)) != 0) {
		LOGERR(1, "ftruncate failed, error " << errno);
		close_file();
		return;
	}

	// Writing through a mapping of a sparse file turns a full disk into SIGBUS, so every block is allocated now.
	const int err = posix_fallocate(m_fd, 0, static_cast<off_t>(FILE_SIZE));
	if (err != 0) {
		LOGERR(1, "posix_fallocate failed, error " << err);
		close_file();
		return;
	}

	void* view = mmap(nullptr, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
	if (view == MAP_FAILED) {
		LOGERR(1, "mmap failed, error " << errno);
		close_file();
		return;
	}

	m_view = static_cast<uint8_t*>(view);
}

BlockCache::~BlockCache()
{
	if (m_view) {
		munmap(m_view, FILE_SIZE);
		m_view = nullptr;
	}
	close_file();
}

void BlockCache::close_file()
{
	if (m_fd >= 0) {
		close(m_fd);
		m_fd = -1;
	}
}

int BlockCache::store_parts(const uint8_t* main_part, size_t main_size, const uint8_t* side_part, size_t side_size)
{
	if (!m_view || (main_size + side_size + 4 > SLOT_SIZE)) {
		return -1;
	}

	const uint32_t index = m_storeCounter.fetch_add(1) % NUM_SLOTS;
	uint8_t* slot = m_view + static_cast<size_t>(index) * SLOT_SIZE;
	const uint32_t n = static_cast<uint32_t>(main_size + side_size);

	// The size goes in last: a write cut short (crash, kill) leaves a slot that reads as empty.
	memset(slot, 0, 4);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (main_size) {
		memcpy(slot + 4, main_part, main_size);
	}
	if (side_size) {
		memcpy(slot + 4 + main_size, side_part, side_size);
	}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	const uint8_t size_le[4] = {
		static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)
	};
	memcpy(slot, size_le, 4);

	return static_cast<int>(index);
}

void BlockCache::store(const PoolBlock& block)
{
	const std::vector<uint8_t> main_part = block.serialize_main_part();
	const std::vector<uint8_t> side_part = block.serialize_side_part();
	store_parts(main_part.data(), main_part.size(), side_part.data(), side_part.size());
}

uint32_t BlockCache::load_all(SideChain& side_chain, P2PServer& server)
{
	if (!m_view || m_loaded.exchange(1)) {
		return 0;
	}

	LOGINFO(1, "loading cached blocks");

	// Every slot is untrusted input: a crash, another program or a changed side chain may have left anything there,
	// and the reader's checks (including the side-chain id and merge-mining proof) decide what is a share.
	uint32_t blocks_loaded = 0;
	PoolBlock block;
	for_each_slot([&](const uint8_t* data, uint32_t size) {
		if (block.deserialize(data, size, side_chain, false, false) == 0) {
			server.add_cached_block(block);
			++blocks_loaded;
		}
	});

	LOGINFO(1, "loaded " << blocks_loaded << " cached blocks");
	return blocks_loaded;
}

bool BlockCache::flush()
{
	if (m_flushRunning.exchange(1)) {
		return false;
	}
	if (m_flushHook) {
		m_flushHook();
	}

	if (m_view) {
		if (msync(m_view, FILE_SIZE, MS_SYNC) != 0) {
			LOGWARN(1, "msync failed, error " << errno);
		}
		if (fsync(m_fd) != 0) {
			LOGWARN(1, "fsync failed, error " << errno);
		}
	}

	m_flushRunning.store(0);
	return true;
}

} // namespace quorix

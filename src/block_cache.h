// Ring of recent verified shares in a memory-mapped file, so a restarted node has them at once.
#pragma once

#include "util.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quorix {

class PoolBlock;
class SideChain;
class P2PServer;

class BlockCache : public nocopy_nomove
{
public:
	static constexpr const char* FILE_NAME = "quorix.cache";
	static constexpr uint32_t SLOT_SIZE = 0x18000;
	static constexpr uint32_t NUM_SLOTS = 4608;
	static constexpr uint64_t FILE_SIZE = static_cast<uint64_t>(SLOT_SIZE) * NUM_SLOTS;
	// A slot holds a 4-byte little-endian size and then the share in full form.
	static constexpr uint32_t MAX_PAYLOAD = SLOT_SIZE - 4;

	// data_dir is empty or ends with a path separator. Never fails outright: on any error the cache logs it and
	// stays without a view, so stores, loads and flushes do nothing.
	explicit BlockCache(const std::string& data_dir);
	~BlockCache();

	bool has_view() const { return m_view != nullptr; }
	const std::string& path() const { return m_path; }

	// Writes the share (main-chain part, then side-chain part) into the next slot; too large shares are skipped.
	void store(const PoolBlock& block);

	// The raw form of store: one payload made of two parts. Returns the slot written, or -1 when nothing was.
	int store_parts(const uint8_t* main_part, size_t main_size, const uint8_t* side_part, size_t side_size);

	// Parses every slot and hands each share that parses to the P2P server; runs once. Returns the number handed over.
	uint32_t load_all(SideChain& side_chain, P2PServer& server);

	// Calls f(payload, size) for every slot whose size field is in 1..MAX_PAYLOAD, in slot order.
	template<typename F>
	void for_each_slot(F&& f) const
	{
		if (!m_view) {
			return;
		}
		for (uint32_t i = 0; i < NUM_SLOTS; ++i) {
			const uint8_t* slot = m_view + static_cast<size_t>(i) * SLOT_SIZE;
			const uint32_t n = read_size(slot);
			if ((n == 0) || (n > MAX_PAYLOAD)) {
				continue;
			}
			f(slot + 4, n);
		}
	}

	// Writes the mapped pages and the file's buffers to disk; skipped (false) while another flush runs.
	bool flush();
	// Tests: runs inside every flush that was not skipped, before the disk writes.
	void set_flush_hook(std::function<void()> hook) { m_flushHook = std::move(hook); }

private:
	static uint32_t read_size(const uint8_t* slot)
	{
		return static_cast<uint32_t>(slot[0]) | (static_cast<uint32_t>(slot[1]) << 8) |
			(static_cast<uint32_t>(slot[2]) << 16) | (static_cast<uint32_t>(slot[3]) << 24);
	}

	void close_file();

	std::string m_path;
	int m_fd = -1;
	uint8_t* m_view = nullptr;

	std::atomic<uint32_t> m_flushRunning{ 0 };
	std::function<void()> m_flushHook;
	std::atomic<uint32_t> m_storeCounter{ 0 };
	std::atomic<uint32_t> m_loaded{ 0 };
};

} // namespace quorix

// The data-API writer: keeps a directory of small JSON files for web front ends up to date.
//
// `set` renders a file's text at once on the caller's thread and remembers it; only changed texts are written,
// later, on the default loop through libuv's file operations: a fresh temporary file, then a rename over the real
// one, so readers see either the old or the new complete file.
#pragma once

#include "log.h"
#include "util.h"

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorix {

class quorix_api : public nocopy_nomove
{
public:
	enum class Category
	{
		GLOBAL = 0,
		NETWORK = 1,
		POOL = 2,
		LOCAL = 3,
	};

	// Main thread only. Stops the process when the path is empty or missing, or a directory cannot be made.
	quorix_api(const std::string& api_path, bool local_api);
	~quorix_api();

	// Any thread. The writer puts the file's complete text into the stream it is given. Secret files (local/ only)
	// are created readable by the owner alone.
	template<typename F>
	void set(Category category, const char* name, F&& writer, bool secret = false)
	{
		std::vector<char> buf(1024, 0);
		log::Stream s(buf.data(), static_cast<int>(buf.size()));
		writer(s);
		if (s.m_spilled > 0) {
			const size_t room = 2 * (static_cast<size_t>(s.m_pos) + static_cast<size_t>(s.m_spilled));
			buf.assign(room + 1, 0);
			s = log::Stream(buf.data(), static_cast<int>(room + 1));
			writer(s);
		}
		set_text(category, name, std::string(buf.data(), static_cast<size_t>(s.m_pos)), secret);
	}

	// Stores an already rendered text; the same rules as `set`.
	void set_text(Category category, const char* name, std::string&& text, bool secret = false);

	// Main loop: starts a write of every changed file.
	void dump();

	// Main loop, from the node's stop path: no more wake-ups, then one last dump. A file with a write in flight gets
	// its last text written once that write has ended, so the file ends with the text it had at the stop.
	void on_stop();

	// Any thread: the current text of a file by its name under the API folder ("pool/stats"); false for a file
	// never set and for a secret one.
	bool get_text(const std::string& relative_name, std::string& text) const;

	const std::string& root_path() const { return m_rootPath; }
	const std::string& local_path() const { return m_localPath; }

	// Temporary-file counter (one per file write started, plus one per name found taken).
	uint64_t counter() const { return m_shared->counter.load(); }

	// What the writer shares with its file writes in flight (main loop, except the counter).
	struct Shared
	{
		std::atomic<uint64_t> counter{ 0 };
		// Final paths with a write in flight: a newer text waits for it, so an older rename never lands last.
		std::unordered_map<std::string, int> in_flight;
		quorix_api* owner = nullptr;
	};

	// Main loop: the write of final_path ended; a text that changed meanwhile is written next.
	void write_finished(const std::string& final_path);

private:
	struct Entry
	{
		std::string text;
		bool dirty = false;
		bool secret = false;
		// The stop's last text, held back while an older write of the file is in flight.
		bool held_at_stop = false;
		std::string stop_text;
	};

	static void create_dir(const std::string& path);

	// Under m_lock: starts a write of text to the file at path; false when it could not start.
	bool start_file_write(const std::string& path, const std::string& text, bool secret);

	std::string m_rootPath;
	std::string m_networkPath;
	std::string m_poolPath;
	std::string m_localPath;

	mutable uv_mutex_t m_lock;
	std::unordered_map<std::string, Entry> m_files;
	// Heap-held so that its close can finish after the writer is gone.
	uv_async_t* m_dumpAsync;
	bool m_dumpAsyncClosed = false;

	std::shared_ptr<Shared> m_shared;
};

} // namespace quorix

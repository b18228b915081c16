/*
 * Keeps the newest text of every file set in memory and writes changed texts to disk on the
 * default libuv loop. set_text stores a text under m_lock and wakes the loop, where dump starts a
 * FileWrite for each changed file. That record passes through the open, write, close and rename
 * callbacks, and its destructor reports back through write_finished. Shared counts the writes in
 * flight per final path, and the records keep it alive even after the writer is gone.
 */
#include "quorix_api.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix API ";

namespace {

// Names already taken at the temporary path (a planted file or link) are skipped this many times at most.
constexpr int MAX_TAKEN_NAMES = 64;

// One file write in flight; the chain of callbacks owns it and its last step frees it.
struct FileWrite
{
	uv_fs_t req;
	uv_file fd = -1;
	std::string final_path;
	std::string tmp_path;
	std::string base_path;
	std::string text;
	int mode = 0644;
	int taken_names = 0;
	std::shared_ptr<quorix_api::Shared> shared;

	FileWrite() = default;
	FileWrite(const FileWrite&) = delete;
	FileWrite& operator=(const FileWrite&) = delete;

	// Clears the in-flight mark before calling write_finished, which after a stop ignores a path
	// that still has one. write_finished takes m_lock, so a record with shared set must not be
	// deleted under that lock.
	~FileWrite()
	{
		if (!shared) {
			return;
		}
		auto it = shared->in_flight.find(final_path);
		if ((it != shared->in_flight.end()) && (--it->second <= 0)) {
			shared->in_flight.erase(it);
		}
		if (shared->owner) {
			shared->owner->write_finished(final_path);
		}
	}
};

// Appends the number to the path, so pool/stats with 7 gives pool/stats7, in the same directory as
// the real file.
std::string temporary_path(const std::string& path, uint64_t n)
{
	char buf[1024] = {};
	log::Stream s(buf);
	s << path << n;
	return std::string(s.data(), static_cast<size_t>(s.size()));
}

void on_open(uv_fs_t* req);
void on_write(uv_fs_t* req);
void on_close(uv_fs_t* req);
void on_rename(uv_fs_t* req);
void on_cleanup(uv_fs_t* req);

void warn(const char* action, const FileWrite* w, int err)
{
	LOGWARN(4, "failed to " << action << ' ' << w->tmp_path << ", error " << uv_err_name(err));
}

// Never follows a link and never reuses an existing file: a name that is taken moves on to the next number.
bool start_open(FileWrite* w)
{
	w->req.data = w;
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	const int err = uv_fs_open(uv_default_loop_checked(), &w->req, w->tmp_path.c_str(), flags, w->mode, on_open);
	if (err < 0) {
		uv_fs_req_cleanup(&w->req);
		LOGWARN(1, "failed to open " << w->tmp_path << ", error " << uv_err_name(err));
		// w stays alive for the caller to free, because start_file_write must detach it from
		// shared first.
		return false;
	}
	return true;
}

// Takes over w: if the close cannot be queued, w is freed here and cb never runs, so callers must
// not touch w afterwards.
void start_close(FileWrite* w, uv_fs_cb cb)
{
	w->req.data = w;
	const int err = uv_fs_close(uv_default_loop_checked(), &w->req, w->fd, cb);
	if (err < 0) {
		uv_fs_req_cleanup(&w->req);
		warn("close", w, err);
		delete w;
	}
}

void start_unlink(FileWrite* w)
{
	w->req.data = w;
	const int err = uv_fs_unlink(uv_default_loop_checked(), &w->req, w->tmp_path.c_str(), on_cleanup);
	if (err < 0) {
		uv_fs_req_cleanup(&w->req);
		warn("delete", w, err);
		delete w;
	}
}

void start_write(FileWrite* w)
{
	w->req.data = w;
	// libuv reads the bytes straight from w->text, so the string must not change until on_write.
	// Offset -1 means the current file position, which lets a repeated call continue where the
	// last one ended.
	uv_buf_t buf = uv_buf_init(&w->text[0], static_cast<unsigned int>(w->text.size()));
	const int err = uv_fs_write(uv_default_loop_checked(), &w->req, w->fd, &buf, 1, -1, on_write);
	if (err < 0) {
		uv_fs_req_cleanup(&w->req);
		warn("write to", w, err);
		start_close(w, on_cleanup);
	}
}

void on_open(uv_fs_t* req)
{
	FileWrite* w = static_cast<FileWrite*>(req->data);
	const ssize_t result = req->result;
	uv_fs_req_cleanup(req);

	// Each of the first 64 taken names leads to a new try; the 65th falls through to the error
	// below, so at most 65 opens are made.
	if ((result == UV_EEXIST) && (++w->taken_names <= MAX_TAKEN_NAMES)) {
		w->tmp_path = temporary_path(w->base_path, w->shared->counter.fetch_add(1));
		if (!start_open(w)) {
			delete w;
		}
		return;
	}
	if (result < 0) {
		warn("open", w, static_cast<int>(result));
		delete w;
		return;
	}
	w->fd = static_cast<uv_file>(result);
	start_write(w);
}

void on_write(uv_fs_t* req)
{
	FileWrite* w = static_cast<FileWrite*>(req->data);
	const ssize_t result = req->result;
	uv_fs_req_cleanup(req);

	if (result < 0) {
		warn("write to", w, static_cast<int>(result));
		start_close(w, on_cleanup);
		return;
	}
	if ((result > 0) && (static_cast<size_t>(result) < w->text.size())) {
		// After a short write only the rest is sent: with 1000 bytes of text and a result of 600,
		// the first 600 are dropped and 400 follow.
		w->text.erase(0, static_cast<size_t>(result));
		start_write(w);
		return;
	}
	start_close(w, on_close);
}

void on_close(uv_fs_t* req)
{
	FileWrite* w = static_cast<FileWrite*>(req->data);
	const ssize_t result = req->result;
	uv_fs_req_cleanup(req);

	if (result < 0) {
		warn("close", w, static_cast<int>(result));
	}

	w->req.data = w;
	const int err = uv_fs_rename(uv_default_loop_checked(), &w->req, w->tmp_path.c_str(), w->final_path.c_str(), on_rename);
	if (err < 0) {
		uv_fs_req_cleanup(&w->req);
		LOGWARN(4, "failed to rename " << w->tmp_path << " to " << w->final_path << ", error " << uv_err_name(err));
		start_unlink(w);
	}
}

void on_rename(uv_fs_t* req)
{
	FileWrite* w = static_cast<FileWrite*>(req->data);
	const ssize_t result = req->result;
	uv_fs_req_cleanup(req);

	if (result < 0) {
		LOGWARN(4, "failed to rename " << w->tmp_path << " to " << w->final_path << ", error " << uv_err_name(static_cast<int>(result)));
		start_unlink(w);
		return;
	}
	delete w;
}

void on_cleanup(uv_fs_t* req)
{
	FileWrite* w = static_cast<FileWrite*>(req->data);
	const ssize_t result = req->result;
	uv_fs_req_cleanup(req);

	if (result < 0) {
		LOGWARN(4, "failed to cleanup after previous errors " << w->tmp_path << ", error " << uv_err_name(static_cast<int>(result)));
	}
	delete w;
}

} // namespace

quorix_api::quorix_api(const std::string& api_path, bool local_api)
	: m_rootPath(api_path)
	, m_dumpAsync(new uv_async_t())
	, m_shared(std::make_shared<Shared>())
{
	m_shared->owner = this;
	if (m_rootPath.empty()) {
		LOGERR(1, "api path is empty");
		panic();
	}

	const char last = m_rootPath.back();
	if ((last != '/') && (last != '\\')) {
		m_rootPath += '/';
	}

	// A folder that isn't there is the user's mistake: the start ends with this line and status 1.
	struct stat st;
	if (stat(m_rootPath.c_str(), &st) != 0) {
		LOGERR(1, "path " << m_rootPath << " doesn't exist");
		// The destructor does not run when a constructor throws, so the handle is freed by hand.
		// It is not initialised yet, so no uv_close is needed.
		delete m_dumpAsync;
		m_dumpAsync = nullptr;
		throw std::runtime_error("the data API folder doesn't exist");
	}

	// Several wake-ups can merge into one callback, which is enough because dump goes through all
	// entries.
	const int err = uv_async_init(uv_default_loop_checked(), m_dumpAsync, [](uv_async_t* h) {
		quorix_api* api = static_cast<quorix_api*>(h->data);
		if (api) {
			api->dump();
		}
	});
	if (err) {
		LOGERR(1, "uv_async_init failed, error " << uv_err_name(err));
		panic();
	}
	m_dumpAsync->data = this;

	uv_mutex_init_checked(&m_lock);

	m_networkPath = m_rootPath + "network/";
	m_poolPath = m_rootPath + "pool/";
	m_localPath = m_rootPath + "local/";

	create_dir(m_networkPath);
	create_dir(m_poolPath);
	if (local_api) {
		create_dir(m_localPath);
	}
}

quorix_api::~quorix_api()
{
	// Writes still in flight hold their own pointer to Shared; with owner null, their destructors
	// no longer call into the destroyed writer.
	m_shared->owner = nullptr;

	// The stop path normally closed the wake-up already; a writer torn down without it closes it here.
	if (!m_dumpAsyncClosed) {
		m_dumpAsync->data = nullptr;
		uv_close(reinterpret_cast<uv_handle_t*>(m_dumpAsync), [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
	}
	uv_mutex_destroy(&m_lock);
}

void quorix_api::create_dir(const std::string& path)
{
	if ((mkdir(path.c_str(), 0775) != 0) && (errno != EEXIST)) {
		LOGERR(1, "mkdir(" << path << ") failed, error " << errno);
		panic();
	}
}

void quorix_api::set_text(Category category, const char* name, std::string&& text, bool secret)
{
	std::string path;
	switch (category) {
	case Category::NETWORK: path = m_networkPath; break;
	case Category::POOL:    path = m_poolPath;    break;
	case Category::LOCAL:   path = m_localPath;   break;
	default:                path = m_rootPath;    break;
	}
	path += name;

	MutexLock lock(m_lock);

	Entry& e = m_files[path];
	// The mark is only ever set, so a later call without secret does not open the text to
	// get_text.
	if (secret) {
		e.secret = true;
	}
	// An unchanged text causes no write. A new entry starts empty, so an empty first text counts
	// as unchanged too.
	if (e.text == text) {
		return;
	}
	e.text = std::move(text);
	e.dirty = true;

	// Checked and sent under m_lock, because on_stop closes the handle under the same lock. After
	// the stop a text is still stored for get_text but wakes nothing.
	if (!m_dumpAsyncClosed) {
		uv_async_send(m_dumpAsync);
	}
}

bool quorix_api::get_text(const std::string& relative_name, std::string& text) const
{
	// Only the names the writers use: a directory of ours and a plain file name in it.
	const char* dirs[] = { "", "network/", "pool/", "local/" };
	const std::string* paths[] = { &m_rootPath, &m_networkPath, &m_poolPath, &m_localPath };
	std::string path;
	// Starts at 1 because the empty prefix at 0 would match every name. pool/stats becomes
	// m_poolPath plus stats, and a name without a known prefix falls back to the root. The result
	// is only a key into m_files; no file is opened.
	for (size_t i = 1; i < 4; ++i) {
		const size_t n = strlen(dirs[i]);
		if (relative_name.compare(0, n, dirs[i]) == 0) {
			path = *paths[i] + relative_name.substr(n);
			break;
		}
	}
	if (path.empty()) {
		path = m_rootPath + relative_name;
	}

	MutexLock lock(m_lock);
	auto it = m_files.find(path);
	if ((it == m_files.end()) || it->second.secret) {
		return false;
	}
	text = it->second.text;
	return true;
}

void quorix_api::write_finished(const std::string& final_path)
{
	MutexLock lock(m_lock);
	// While running, dump leaves an entry dirty if its file is busy, so this wake-up brings it
	// back to write the newer text.
	if (!m_dumpAsyncClosed) {
		uv_async_send(m_dumpAsync);
		return;
	}

	// Stopped: only a text the stop held back for this file is still written.
	auto it = m_files.find(final_path);
	if ((it == m_files.end()) || !it->second.held_at_stop || (m_shared->in_flight.count(final_path) > 0)) {
		return;
	}
	Entry& e = it->second;
	e.held_at_stop = false;
	start_file_write(final_path, e.stop_text, e.secret);
	std::string().swap(e.stop_text);
}

bool quorix_api::start_file_write(const std::string& path, const std::string& text, bool secret)
{
	FileWrite* w = new FileWrite();
	w->final_path = path;
	w->base_path = path;
	w->tmp_path = temporary_path(path, m_shared->counter.fetch_add(1));
	w->text = text;
	w->shared = m_shared;
	++m_shared->in_flight[path];

	const bool local = (w->tmp_path.compare(0, m_localPath.size(), m_localPath) == 0);
	// The temporary file is created with this mode, less the process umask, and the rename carries
	// it to the real name: 0600 for a secret local file, 0640 for other local files, 0644
	// elsewhere.
	w->mode = (local && secret) ? 0600 : (local ? 0640 : 0644);

	if (!start_open(w)) {
		// Under the lock here: undo the in-flight mark directly instead of through the record.
		if (--m_shared->in_flight[path] <= 0) {
			m_shared->in_flight.erase(path);
		}
		// Without shared the destructor returns at once; otherwise it would call write_finished,
		// which would lock m_lock again on this thread.
		w->shared.reset();
		delete w;
		return false;
	}
	return true;
}

void quorix_api::dump()
{
	MutexLock lock(m_lock);

	for (auto& it : m_files) {
		Entry& e = it.second;
		if (!e.dirty) {
			continue;
		}
		// One write per file at a time, so the newest text is renamed last.
		if (m_shared->in_flight.count(it.first) > 0) {
			if (m_dumpAsyncClosed) {
				// The stop's last dump: this text follows when the write in flight ends (write_finished).
				e.held_at_stop = true;
				// A copy, because set_text may still change e.text before the older write ends.
				e.stop_text = e.text;
				e.dirty = false;
			}
			continue;
		}
		e.dirty = false;
		start_file_write(it.first, e.text, e.secret);
	}
}

void quorix_api::on_stop()
{
	{
		// The flag is set before the last dump so that dump holds back texts whose file is busy.
		// The inner scope releases m_lock first, since dump takes it again.
		MutexLock lock(m_lock);
		if (!m_dumpAsyncClosed) {
			m_dumpAsyncClosed = true;
			m_dumpAsync->data = nullptr;
			uv_close(reinterpret_cast<uv_handle_t*>(m_dumpAsync), [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
		}
	}
	dump();
}

} // namespace quorix

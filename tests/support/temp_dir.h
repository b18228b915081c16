// Temporary folders for tests, under $TMPDIR (default /tmp), that go away even when a test process dies.
#pragma once

#include <string>

namespace quorix {
namespace test {

// One folder per test process (mkdtemp under $TMPDIR) that holds every other temporary folder and file of that
// process. Death-test children, forked or run again from the start, place theirs inside the parent's root (its
// path travels in the environment), and the process that made the root removes it with all it holds when it
// exits normally; a child that dies without cleaning up therefore leaves nothing behind.
const std::string& temp_root();

// A fresh empty file inside temp_root() (mkstemp); the caller removes it, or the root's removal does.
std::string make_temp_file(const std::string& prefix);

// A fresh folder inside temp_root(), removed with everything in it when the object goes away.
class TempDir
{
public:
	explicit TempDir(const std::string& prefix = "dir");
	~TempDir();

	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::string& path() const { return m_path; }
	std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
	std::string m_path;
};

} // namespace test
} // namespace quorix

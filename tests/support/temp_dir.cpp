#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace quorix {
namespace test {

namespace {

constexpr char ROOT_VARIABLE[] = "QUORIX_TEST_TEMP_ROOT";

std::string make_dir(const std::string& parent, const std::string& prefix)
{
	std::string pattern = parent + "/" + prefix + "-XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data())) {
		throw std::runtime_error("mkdtemp in " + parent + " failed: " + strerror(errno));
	}
	return buf.data();
}

class Root
{
public:
	Root()
	{
		// A death-test child finds its parent's root in the environment and leaves its removal to the parent.
		const char* inherited = getenv(ROOT_VARIABLE);
		if (inherited && *inherited && std::filesystem::is_directory(inherited)) {
			m_path = inherited;
			return;
		}
		const char* tmp = getenv("TMPDIR");
		m_path = make_dir((tmp && *tmp) ? tmp : "/tmp", "quorix-test");
		m_owner = getpid();
		setenv(ROOT_VARIABLE, m_path.c_str(), 1);
	}

	~Root()
	{
		// A forked child that exits normally runs this too: only the process that made the folder removes it.
		if (m_owner == getpid()) {
			std::error_code ec;
			std::filesystem::remove_all(m_path, ec);
		}
	}

	const std::string& path() const { return m_path; }

private:
	std::string m_path;
	pid_t m_owner = -1;
};

} // namespace

const std::string& temp_root()
{
	static Root root;
	return root.path();
}

namespace {

// Made when the test program starts, before any test can fork a death-test child that would otherwise make (and
// never remove) a root of its own.
[[maybe_unused]] const std::string& g_rootAtStart = temp_root();

} // namespace

std::string make_temp_file(const std::string& prefix)
{
	std::string pattern = temp_root() + "/" + prefix + "-XXXXXX";
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	const int fd = mkstemp(buf.data());
	if (fd < 0) {
		throw std::runtime_error("mkstemp in " + temp_root() + " failed: " + strerror(errno));
	}
	close(fd);
	return buf.data();
}

TempDir::TempDir(const std::string& prefix) : m_path(make_dir(temp_root(), prefix))
{
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(m_path, ec);
}

} // namespace test
} // namespace quorix

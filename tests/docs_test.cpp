// The operator's README, the developer docs and the service unit say what the program and the repository hold: every
// option they give the node is one the program lists, the unit is one systemd takes and leaves room for every miner,
// the miner's config is JSON aimed at the node's Stratum port, and every repository path they name exists.
#include "json_parsers.h"
#include "params.h"
#include "stratum_server.h"
#include "support/temp_dir.h"
#include "tcp_server.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace quorix;

namespace {

const std::string SOURCE_DIR = QUORIX_SOURCE_DIR;
const char UNIT_PATH[] = "scripts/quorix.service";

std::string read_source(const std::string& relative)
{
	std::ifstream f(SOURCE_DIR + "/" + relative, std::ios::binary);
	EXPECT_TRUE(f.is_open()) << relative << " is missing";
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Output (standard error folded in) and exit status of a shell command; status -1 when it could not run.
struct CommandResult
{
	std::string output;
	int status = -1;
};

CommandResult run_command(const std::string& command)
{
	CommandResult r;
	FILE* p = popen((command + " 2>&1").c_str(), "r");
	if (!p) {
		return r;
	}
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
		r.output.append(buf, n);
	}
	const int status = pclose(p);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::vector<std::string> split_lines(const std::string& text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		lines.push_back(line);
	}
	return lines;
}

bool option_char(char c)
{
	return ((c >= 'a') && (c <= 'z')) || ((c >= '0') && (c <= '9')) || (c == '-');
}

// Every "--name" in the text that starts a word (not the inside of "a--b" or "---").
std::vector<std::string> options_in(const std::string& text)
{
	std::vector<std::string> found;
	for (size_t i = text.find("--"); i != std::string::npos; i = text.find("--", i + 2)) {
		if ((i > 0) && (option_char(text[i - 1]) || isalnum(static_cast<unsigned char>(text[i - 1])))) {
			continue;
		}
		size_t end = i + 2;
		if ((end >= text.size()) || !option_char(text[end]) || (text[end] == '-')) {
			continue;
		}
		while ((end < text.size()) && option_char(text[end])) {
			++end;
		}
		found.push_back(text.substr(i, end - i));
	}
	return found;
}

// The options `quorix --help` lists: the first word of each of its lines that starts with "--".
std::set<std::string> program_options()
{
	const CommandResult help = run_command(std::string("'") + QUORIX_BINARY + "' --help");
	EXPECT_EQ(help.status, 0) << help.output;
	std::set<std::string> options;
	for (const std::string& line : split_lines(help.output)) {
		if (line.rfind("--", 0) == 0) {
			options.insert(line.substr(0, line.find(' ')));
		}
	}
	EXPECT_GT(options.size(), 20u) << "quorix --help listed too few options:\n" << help.output;
	return options;
}

// Options of other programs the README may give, each only in a passage that names its program.
const std::map<std::string, std::vector<std::string>> FOREIGN_OPTIONS = {
	{ "--zmq-pub", { "monerod" } },
	{ "--rpc-bind-port", { "monerod" } },
	{ "--rpc-bind-ip", { "monerod" } },
	{ "--system", { "useradd" } },
	{ "--no-create-home", { "useradd" } },
	{ "--home-dir", { "useradd" } },
	{ "--shell", { "useradd" } },
	{ "--now", { "systemctl" } },
	{ "--full", { "systemctl" } },
};

// The README's passages: a paragraph, a list item, a table row, a heading, or one command of a code block (with its
// "\" continuations). Paragraphs and list items are prose, with their count of lines.
struct Passage
{
	std::string text;
	bool prose = false;
	size_t lines = 0;
};

std::vector<Passage> passages(const std::string& markdown)
{
	std::vector<Passage> out;
	Passage current;
	bool in_code = false;
	auto flush = [&]() {
		if (!current.text.empty()) out.push_back(current);
		current = Passage();
	};
	for (const std::string& line : split_lines(markdown)) {
		const size_t first = line.find_first_not_of(' ');
		const std::string body = (first == std::string::npos) ? std::string() : line.substr(first);
		if (body.rfind("```", 0) == 0) {
			flush();
			in_code = !in_code;
			continue;
		}
		const bool indented_code = (line.rfind("    ", 0) == 0) && current.text.empty();
		if (body.empty()) {
			flush();
			continue;
		}
		const bool heading = (body[0] == '#');
		if (in_code || indented_code || heading || (body[0] == '|') || (body.rfind("- ", 0) == 0) || (body.rfind("**", 0) == 0)) {
			flush();
		}
		if (current.text.empty()) {
			current.prose = !in_code && !indented_code && !heading && (body[0] != '|');
		}
		current.text += body + '\n';
		++current.lines;
		if (((in_code || indented_code) && (body.back() != '\\')) || heading) {
			flush();
		}
	}
	flush();
	return out;
}

TEST(DocsTest, EveryOptionTheReadmeAndTheUnitGiveIsOneTheProgramLists)
{
	const std::set<std::string> listed = program_options();

	for (const Passage& p : passages(read_source("README.md"))) {
		const std::string& passage = p.text;
		for (const std::string& option : options_in(passage)) {
			if (listed.count(option)) {
				continue;
			}
			const auto foreign = FOREIGN_OPTIONS.find(option);
			bool named = false;
			if (foreign != FOREIGN_OPTIONS.end()) {
				for (const std::string& program : foreign->second) {
					named = named || (passage.find(program) != std::string::npos);
				}
			}
			EXPECT_TRUE(named) << "README.md gives " << option << ", which quorix --help does not list"
				<< ((foreign != FOREIGN_OPTIONS.end()) ? " (it is another program's, but this passage does not name it)" : "")
				<< ", in:\n" << passage;
		}
	}

	// The unit starts the node itself: every option there must be the program's.
	size_t exec_lines = 0;
	for (const std::string& line : split_lines(read_source(UNIT_PATH))) {
		if (line.rfind("ExecStart=", 0) != 0) {
			continue;
		}
		++exec_lines;
		for (const std::string& option : options_in(line)) {
			EXPECT_TRUE(listed.count(option)) << UNIT_PATH << " gives " << option << ", which quorix --help does not list";
		}
	}
	EXPECT_EQ(exec_lines, 1u) << UNIT_PATH << " needs one ExecStart= line";
}

// The README is for operators, read in short pieces: no paragraph or list item runs past ten lines.
TEST(DocsTest, NoReadmeParagraphIsLongerThanTenLines)
{
	size_t prose = 0;
	for (const Passage& p : passages(read_source("README.md"))) {
		if (!p.prose) continue;
		++prose;
		EXPECT_LE(p.lines, 10u) << "README.md has a paragraph of " << p.lines << " lines:\n" << p.text;
	}
	EXPECT_GT(prose, 20u) << "README.md's paragraphs were not found";
}

// The unit as systemd-analyze sees it: its program path points at the program just built, since the checker refuses
// a unit whose program is missing. Output and status of the check.
CommandResult verify_unit(const std::string& unit_text, const test::TempDir& dir)
{
	std::string text;
	for (const std::string& line : split_lines(unit_text)) {
		if (line.rfind("ExecStart=", 0) == 0) {
			const size_t program_end = line.find(' ');
			text += "ExecStart=" + std::string(QUORIX_BINARY) + ((program_end == std::string::npos) ? "" : line.substr(program_end));
		}
		else {
			text += line;
		}
		text += '\n';
	}
	const std::string path = dir.file("quorix.service");
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
	return run_command("systemd-analyze verify '" + path + "'");
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
	const size_t at = text.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	return (at == std::string::npos) ? text : text.replace(at, from.size(), to);
}

TEST(DocsTest, TheServiceUnitPassesSystemdVerifyAndHoldsEveryMiner)
{
	const CommandResult present = run_command("command -v systemd-analyze");
	ASSERT_EQ(present.status, 0) << "systemd-analyze is missing (scripts/setup.sh installs systemd)";

	const std::string unit = read_source(UNIT_PATH);
	test::TempDir dir("unit");
	const CommandResult good = verify_unit(unit, dir);
	EXPECT_EQ(good.status, 0) << good.output;
	// systemd-analyze warns, and still exits 0, for a key it does not know or a value it cannot parse.
	EXPECT_EQ(good.output, "") << UNIT_PATH << " draws complaints from systemd-analyze verify";

	// The checker must see faults here too (as root, in a container, without a running systemd): else the pass
	// above would mean nothing.
	const struct { const char* fault; std::string text; } broken[] = {
		{ "a misspelt key", replaced(unit, "LimitNOFILE=", "LimitNOFLIE=") },
		{ "a value systemd cannot parse", replaced(unit, "Restart=on-failure", "Restart=sometimes") },
		{ "a section systemd does not know", replaced(unit, "[Service]", "[Servise]") },
	};
	for (const auto& b : broken) {
		const CommandResult r = verify_unit(b.text, dir);
		EXPECT_TRUE((r.status != 0) || !r.output.empty()) << "systemd-analyze verify passed a unit with " << b.fault;
	}

	// What the unit promises the operator.
	std::map<std::string, std::string> keys;
	for (const std::string& line : split_lines(unit)) {
		const size_t eq = line.find('=');
		if ((eq != std::string::npos) && (line[0] != '#')) {
			keys[line.substr(0, eq)] = line.substr(eq + 1);
		}
	}
	EXPECT_EQ(keys["Restart"], "on-failure");
	EXPECT_FALSE(keys["User"].empty() || (keys["User"] == "root")) << "the node runs as a user of its own";
	EXPECT_EQ(keys["KillSignal"].empty() ? std::string("SIGTERM") : keys["KillSignal"], "SIGTERM") << "the node stops cleanly on SIGTERM";

	// Room for the most Stratum connections the node keeps, with the default P2P limits.
	const Params defaults;
	const uint64_t limit = std::strtoull(keys["LimitNOFILE"].c_str(), nullptr, 10);
	const uint32_t bound = TCPServer::incoming_bound_for(limit, TCPServer::OWN_WORK_DESCRIPTORS + defaults.m_maxOutgoingPeers);
	EXPECT_EQ(StratumServer::places_for(bound, defaults.m_maxIncomingPeers), StratumServer::MAX_PLACES)
		<< "LimitNOFILE=" << keys["LimitNOFILE"] << " leaves room for fewer Stratum connections than the node keeps";
}

// The fenced blocks of a markdown text whose info string is `language`.
std::vector<std::string> fenced_blocks(const std::string& markdown, const std::string& language)
{
	std::vector<std::string> blocks;
	std::string current;
	bool in_block = false;
	bool wanted = false;
	for (const std::string& line : split_lines(markdown)) {
		if (line.rfind("```", 0) == 0) {
			if (in_block && wanted) {
				blocks.push_back(current);
			}
			wanted = !in_block && (line.substr(3) == language);
			in_block = !in_block;
			current.clear();
			continue;
		}
		current += line + '\n';
	}
	return blocks;
}

TEST(DocsTest, TheMinerConfigIsJsonAimedAtTheStratumPort)
{
	const std::vector<std::string> blocks = fenced_blocks(read_source("README.md"), "json");
	ASSERT_FALSE(blocks.empty()) << "README.md has no json block (the miner's pools entry)";

	const std::string port_suffix = ":" + std::to_string(Params::DEFAULT_STRATUM_PORT);
	for (const std::string& block : blocks) {
		rapidjson::Document doc;
		ASSERT_TRUE(json_parse(doc, block.data(), block.size())) << "not JSON:\n" << block;
		const rapidjson::Value* pools = json_find_member(doc, "pools");
		ASSERT_TRUE(pools && pools->IsArray() && !pools->Empty()) << "no pools list in:\n" << block;
		for (const rapidjson::Value& pool : pools->GetArray()) {
			const rapidjson::Value* url = json_find_member(pool, "url");
			const rapidjson::Value* user = json_find_member(pool, "user");
			ASSERT_TRUE(url && url->IsString() && user && user->IsString()) << "a pool needs a url and a user:\n" << block;
			const std::string u = url->GetString();
			EXPECT_TRUE((u.size() > port_suffix.size()) && (u.compare(u.size() - port_suffix.size(), port_suffix.size(), port_suffix) == 0))
				<< "the pool's url " << u << " is not the node's default Stratum port";
		}
	}
}

// The HAProxy config the README gives is one HAProxy takes, it sends the PROXY header to the node, and the node's
// command line beside it listens where HAProxy sends, with the option that reads the header.
TEST(DocsTest, TheHaproxyConfigIsValidAndMatchesTheNodesOptions)
{
	const CommandResult present = run_command("command -v haproxy");
	ASSERT_EQ(present.status, 0) << "haproxy is missing (scripts/setup.sh installs it)";

	const std::string readme = read_source("README.md");
	const std::vector<std::string> blocks = fenced_blocks(readme, "haproxy");
	ASSERT_EQ(blocks.size(), 1u) << "README.md has no haproxy block (the HAProxy set-up)";

	test::TempDir dir("haproxy-cfg");
	const std::string path = dir.file("haproxy.cfg");
	std::ofstream(path, std::ios::binary | std::ios::trunc) << blocks[0];
	const CommandResult check = run_command("haproxy -c -f '" + path + "'");
	EXPECT_EQ(check.status, 0) << "haproxy -c refuses the README's config:\n" << check.output << blocks[0];

	// The server line: its address and the header it sends.
	std::string server_address;
	bool sends_header = false;
	for (const std::string& line : split_lines(blocks[0])) {
		std::istringstream in(line);
		std::string word, name, address;
		if ((in >> word) && (word == "server") && (in >> name >> address)) {
			server_address = address;
			for (std::string option; in >> option;) {
				sends_header = sends_header || (option == "send-proxy") || (option == "send-proxy-v2");
			}
		}
	}
	ASSERT_FALSE(server_address.empty()) << "no server line in:\n" << blocks[0];
	EXPECT_TRUE(sends_header) << "the server line sends no PROXY header (send-proxy-v2)";
	EXPECT_NE(readme.find("--stratum " + server_address + " --stratum-proxy-protocol"), std::string::npos)
		<< "the README does not give the node --stratum " << server_address << " --stratum-proxy-protocol";
}

// The TCP console snippet works with a command line the README gives: the console exists only with --data-api and
// --local-api, and the snippet reads the folder that command line gives to --data-api.
TEST(DocsTest, TheConsoleSnippetHasTheOptionsItNeeds)
{
	const std::vector<std::string> lines = split_lines(read_source("README.md"));
	std::string api;
	bool snippet = false;
	for (const std::string& line : lines) {
		const size_t at = line.find("API=");
		if ((at != std::string::npos) && (line.find_first_not_of(' ') == at)) {
			std::istringstream in(line.substr(at + 4));
			in >> api;
		}
		snippet = snippet || ((line.find("local/console") != std::string::npos) && (line.find("nc ") != std::string::npos));
	}
	ASSERT_TRUE(snippet) << "README.md has no console snippet (local/console through nc)";
	ASSERT_FALSE(api.empty()) << "the console snippet sets no API= folder";

	bool command = false;
	for (const std::string& line : lines) {
		const std::vector<std::string> options = options_in(line);
		const bool node = (line.find("./run.sh ") != std::string::npos) || (line.find("quorix ") != std::string::npos);
		command = command || (node && (line.find("--data-api " + api + " ") != std::string::npos) &&
			(std::find(options.begin(), options.end(), "--local-api") != options.end()));
	}
	EXPECT_TRUE(command) << "no node command line in README.md gives --data-api " << api << " and --local-api for the console snippet";
}

// Words of the markdown that may name files: inline code, code blocks and link targets.
std::vector<std::string> path_candidates(const std::string& markdown)
{
	std::vector<std::string> spans;
	bool in_block = false;
	for (const std::string& line : split_lines(markdown)) {
		if (line.rfind("```", 0) == 0) {
			in_block = !in_block;
			continue;
		}
		if (in_block || (line.rfind("    ", 0) == 0)) {
			spans.push_back(line);
			continue;
		}
		for (size_t a = line.find('`'); a != std::string::npos;) {
			const size_t b = line.find('`', a + 1);
			if (b == std::string::npos) break;
			spans.push_back(line.substr(a + 1, b - a - 1));
			a = line.find('`', b + 1);
		}
		for (size_t a = line.find("]("); a != std::string::npos; a = line.find("](", a + 2)) {
			const size_t b = line.find(')', a);
			if (b != std::string::npos) spans.push_back(line.substr(a + 2, b - a - 2));
		}
	}

	std::vector<std::string> words;
	for (const std::string& span : spans) {
		std::istringstream in(span);
		for (std::string w; in >> w;) {
			while (!w.empty() && std::string("\"'(").find(w.front()) != std::string::npos) w.erase(0, 1);
			while (!w.empty() && std::string("\"'),.;:").find(w.back()) != std::string::npos) w.pop_back();
			if (w.rfind("./", 0) == 0) w.erase(0, 2);
			while (!w.empty() && (w.back() == '/')) w.pop_back();
			words.push_back(w);
		}
	}
	return words;
}

bool source_extension(const std::string& word)
{
	for (const char* ext : { ".sh", ".md", ".cpp", ".h", ".service", ".txt", ".cmake" }) {
		const std::string e = ext;
		if ((word.size() > e.size()) && (word.compare(word.size() - e.size(), e.size(), e) == 0)) return true;
	}
	return false;
}

TEST(DocsTest, EveryRepositoryPathTheDocsNameExists)
{
	// The repository's own top-level entries; build folders are made by the build, not kept in it.
	std::set<std::string> top;
	for (const auto& e : std::filesystem::directory_iterator(SOURCE_DIR)) {
		const std::string name = e.path().filename().string();
		if ((name != ".git") && (name.rfind("build", 0) != 0)) top.insert(name);
	}

	std::vector<std::string> docs{ "README.md" };
	for (const auto& e : std::filesystem::directory_iterator(SOURCE_DIR + "/docs")) {
		if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
	}
	ASSERT_GT(docs.size(), 1u) << "docs/ holds no .md file";

	size_t checked = 0;
	for (const std::string& doc : docs) {
		for (const std::string& w : path_candidates(read_source(doc))) {
			if (w.empty() || (std::string("/~$-<").find(w[0]) != std::string::npos) ||
				(w.find_first_of("*{}<>=") != std::string::npos) || (w.find("://") != std::string::npos)) {
				continue;
			}
			const std::string first = w.substr(0, w.find('/'));
			// A path into the repository: it starts at one of its entries, or it has a folder and a source file's
			// extension (a misspelt folder is still caught).
			const bool repository_path = (first.rfind("build", 0) != 0) &&
				(top.count(first) || ((w.find('/') != std::string::npos) && source_extension(w)));
			if (!repository_path) {
				continue;
			}
			++checked;
			EXPECT_TRUE(std::filesystem::exists(SOURCE_DIR + "/" + w)) << doc << " names " << w << ", which the repository does not hold";
		}
	}
	EXPECT_GT(checked, 10u) << "too few paths found: the scan no longer reads the docs";
}

} // namespace

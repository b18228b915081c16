#include "log.h"
#include "side_chain.h"
#include "support/file_kinds.h"
#include "support/log_lines.h"
#include "support/known_consensus_ids.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace quorix {
namespace {

using test::KnownTestConsensusId;
using test::TempConfigFile;
using test::known_test_consensus_id_count;
using test::known_test_consensus_ids;
using test::TestSideChain;
using test::TestHost;

// Consensus IDs of the three built-in chains (network mainnet, no password, min_diff 1000), pinned as regression
// values: they are the fold of a 256 MiB RandomX cache, and any change in it splits this node off the pool.
constexpr char KAVINTH_ID[] = "f9674f05b03c57eccb558cb3f5bc4fa2ecddaf9f0698f1667a49b9dd130aa2de";
constexpr char KAVINTH_MINI_ID[] = "d5ec26d7c140ef82fa51887de1c0ca68c9b2e93759e6223b9caab8b6623e2f5d";
constexpr char KAVINTH_NANO_ID[] = "9534c48ce852c38c5534aa7cbb4b8571ae4268482028c6f42244f8e06999edb6";

std::vector<uint8_t> fields(std::initializer_list<const char*> list)
{
	std::vector<uint8_t> v;
	for (const char* s : list) {
		v.insert(v.end(), s, s + strlen(s));
		v.push_back(0);
	}
	return v;
}

struct BuiltinCase
{
	bool mini;
	bool nano;
	const char* name;
	uint64_t block_time;
	uint64_t uncle_penalty;
	const char* id;
	const char* builtin_name;
};

TEST(SideChainConfig, BuiltinChainsWithoutConfigFile)
{
	const BuiltinCase cases[] = {
		{ false, false, "kavinth", 10, 20, KAVINTH_ID, "default" },
		{ true, false, "kavinth-mini", 10, 20, KAVINTH_MINI_ID, "mini" },
		{ false, true, "kavinth-nano", 30, 10, KAVINTH_NANO_ID, "nano" },
	};
	for (const BuiltinCase& c : cases) {
		TestHost host;
		host.m_params.m_mini = c.mini;
		host.m_params.m_nano = c.nano;
		SideChain chain(&host, NetworkType::Mainnet);

		EXPECT_EQ(chain.name(), c.name);
		EXPECT_EQ(chain.password(), "");
		EXPECT_EQ(chain.block_time(), c.block_time);
		EXPECT_EQ(chain.min_diff(), difficulty_type(1000, 0));
		EXPECT_EQ(chain.pplns_window(), 2160u);
		EXPECT_EQ(chain.uncle_penalty(), c.uncle_penalty);
		EXPECT_EQ(chain.difficulty(), difficulty_type(1000, 0));

		ASSERT_EQ(chain.consensus_id().size(), HASH_SIZE);
		EXPECT_EQ(to_hex(chain.consensus_hash()), c.id) << c.name;
		EXPECT_STREQ(chain.builtin_name(), c.builtin_name) << c.name;
		EXPECT_EQ(memcmp(chain.consensus_id().data(), chain.consensus_hash().h, HASH_SIZE), 0);

		// First 8 and last 8 digits shown, 48 '*' between them.
		const std::string text = chain.consensus_id_text();
		EXPECT_EQ(text, std::string(c.id, 8) + std::string(48, '*') + std::string(c.id + 56, 8));

		EXPECT_EQ(chain.consensus_id_input(), fields({ "mainnet", c.name, "", c.block_time == 30 ? "30" : "10", "1000", "2160", c.uncle_penalty == 10 ? "10" : "20" }));
	}
}

TEST(SideChainConfig, NoNodeMeansMainChainDefaults)
{
	SideChain chain(nullptr, NetworkType::Mainnet);
	EXPECT_EQ(chain.name(), "kavinth");
	EXPECT_EQ(to_hex(chain.consensus_hash()), KAVINTH_ID);
	EXPECT_EQ(SideChain::network_type(), NetworkType::Mainnet);
}

TEST(SideChainConfig, BuiltinChainsSkipTheRandomXCache)
{
	// The node's three chains with their defaults take their stored IDs, which equal what the fold computes, and are
	// known by their index (P2P port, seeds, the nano advice) and their name (the console's status).
	struct Row
	{
		std::vector<uint8_t> input;
		const char* id;
		int index;
	};
	const Row rows[] = {
		{ fields({ "mainnet", "kavinth", "", "10", "1000", "2160", "20" }), KAVINTH_ID, 0 },
		{ fields({ "mainnet", "kavinth-mini", "", "10", "1000", "2160", "20" }), KAVINTH_MINI_ID, 1 },
		{ fields({ "mainnet", "kavinth-nano", "", "30", "1000", "2160", "10" }), KAVINTH_NANO_ID, SideChain::BUILTIN_NANO_CHAIN },
	};
	for (const Row& r : rows) {
		bool allocated = true;
		const hash builtin = SideChain::compute_consensus_id(r.input, &allocated);
		EXPECT_FALSE(allocated) << r.id;
		EXPECT_EQ(to_hex(builtin), r.id);
		EXPECT_EQ(builtin, SideChain::compute_consensus_id_from_randomx_cache(r.input.data(), r.input.size())) << r.id;
		EXPECT_EQ(SideChain::builtin_chain_index(builtin), r.index) << r.id;
	}

	// One byte more, or the same settings on another network, and the cache is needed.
	std::vector<uint8_t> longer = rows[1].input;
	longer.push_back(0);
	for (const std::vector<uint8_t>& input : { longer, fields({ "testnet", "kavinth", "", "10", "1000", "2160", "20" }) }) {
		bool allocated = false;
		const hash id = SideChain::compute_consensus_id(input, &allocated);
		EXPECT_TRUE(allocated);
		EXPECT_EQ(SideChain::builtin_chain_index(id), -1);
	}
}

TEST(SideChainConfig, KnownTestChainIdsAreTheFoldsValues)
{
	// The suites' chains of their usual settings take these IDs without the RandomX cache: each must be what the
	// fold gives, or those tests would run chains no node computes.
	for (size_t i = 0; i < known_test_consensus_id_count; ++i) {
		const KnownTestConsensusId& k = known_test_consensus_ids[i];
		const std::vector<uint8_t> input = k.input_bytes();
		bool allocated = true;
		const hash known = SideChain::compute_consensus_id(input, &allocated);
		EXPECT_FALSE(allocated) << k.id;
		EXPECT_EQ(to_hex(known), k.id);
		// Twice: the second time takes the first one's cache again, which RandomX does not fill again for its key.
		EXPECT_EQ(to_hex(SideChain::compute_consensus_id_from_randomx_cache(input.data(), input.size())), k.id);
		EXPECT_EQ(to_hex(SideChain::compute_consensus_id_from_randomx_cache(input.data(), input.size())), k.id);
		EXPECT_EQ(SideChain::builtin_chain_index(known), -1) << k.id;
	}

	// The default test chain read from its file gets its known ID, as a node of those settings computes it.
	TestSideChain t;
	EXPECT_EQ(t.chain->consensus_id_input(), known_test_consensus_ids[0].input_bytes());
	EXPECT_EQ(to_hex(t.chain->consensus_hash()), known_test_consensus_ids[0].id);
	EXPECT_EQ(t.chain->builtin_name(), nullptr);
}

TEST(SideChainConfig, ConfigFileReproducingBuiltinInputGetsBuiltinId)
{
	TempConfigFile f("{\"name\":\"kavinth-mini\"}");
	TestHost host;
	host.m_params.m_sidechainConfig = f.path();
	SideChain chain(&host, NetworkType::Mainnet);
	EXPECT_EQ(to_hex(chain.consensus_hash()), KAVINTH_MINI_ID);
	EXPECT_STREQ(chain.builtin_name(), "mini");
}

TEST(SideChainConfig, PasswordChangesConsensusId)
{
	TempConfigFile f("{\"password\":\"secret\"}");
	TestHost host;
	host.m_params.m_sidechainConfig = f.path();
	SideChain chain(&host, NetworkType::Mainnet);
	EXPECT_EQ(chain.name(), "kavinth");
	EXPECT_EQ(chain.password(), "secret");
	EXPECT_NE(to_hex(chain.consensus_hash()), KAVINTH_ID);
}

SideChain::Config builtin_config()
{
	return SideChain::Config{ "kavinth", "", 10, difficulty_type(1000, 0), 2160, 20 };
}

TEST(SideChainConfig, KeysAreAppliedOnlyWithTheirType)
{
	// Every case starts from the built-in settings.
	struct Case { const char* json; const char* name; const char* password; uint64_t block_time; uint64_t min_diff; uint64_t window; uint64_t penalty; };
	const Case cases[] = {
		{ "{\"name\":\"x\",\"password\":\"p\",\"block_time\":5,\"min_diff\":123456,\"pplns_window\":100,\"uncle_penalty\":50}", "x", "p", 5, 123456, 100, 50 },
		// min_diff 0 keeps the value; values of the wrong type are ignored.
		{ "{\"min_diff\":0}", "kavinth", "", 10, 1000, 2160, 20 },
		{ "{\"block_time\":10.5}", "kavinth", "", 10, 1000, 2160, 20 },
		{ "{\"block_time\":\"-3\"}", "kavinth", "", 10, 1000, 2160, 20 },
		{ "{\"block_time\":-3,\"name\":5,\"password\":[1],\"uncle_penalty\":true,\"min_diff\":1e6}", "kavinth", "", 10, 1000, 2160, 20 },
		{ "{\"pplns_window\":18446744073709551616}", "kavinth", "", 10, 1000, 2160, 20 },
		{ "{\"pplns_window\":18446744073709551615}", "kavinth", "", 10, 1000, UINT64_MAX, 20 },
		{ "{\"unknown\":1,\"block_time\":7}", "kavinth", "", 7, 1000, 2160, 20 },
		// Naming the nano chain in a file does not bring the nano block time and penalty.
		{ "{\"name\":\"kavinth-nano\"}", "kavinth-nano", "", 10, 1000, 2160, 20 },
		// Text above the control range is kept as it is (DEL, UTF-8).
		{ "{\"name\":\"a\\u007fb\",\"password\":\"\\u00f1 \\u00e9\"}", "a\x7f" "b", "\xc3\xb1 \xc3\xa9", 10, 1000, 2160, 20 },
		{ "{}", "kavinth", "", 10, 1000, 2160, 20 },
	};
	for (const Case& c : cases) {
		SideChain::Config config = builtin_config();
		TempConfigFile f(c.json);
		EXPECT_TRUE(SideChain::read_config_file(f.path(), config)) << c.json;
		EXPECT_EQ(config.name, c.name) << c.json;
		EXPECT_EQ(config.password, c.password) << c.json;
		EXPECT_EQ(config.block_time, c.block_time) << c.json;
		EXPECT_EQ(config.min_diff, difficulty_type(c.min_diff, 0)) << c.json;
		EXPECT_EQ(config.pplns_window, c.window) << c.json;
		EXPECT_EQ(config.uncle_penalty, c.penalty) << c.json;
	}

	// Unreadable, not JSON, not an object: false. An empty path means the built-in settings.
	SideChain::Config config = builtin_config();
	for (const char* bad : { "", "not json", "[1,2,3]", "\"text\"", "{\"name\":" }) {
		TempConfigFile f(bad);
		EXPECT_FALSE(SideChain::read_config_file(f.path(), config)) << bad;
	}
	EXPECT_FALSE(SideChain::read_config_file("/nonexistent/quorix/sidechain.json", config));
	EXPECT_TRUE(SideChain::read_config_file("", config));

	// A FIFO, a directory or a device in the file's place is refused at once with its reason (a FIFO would block the
	// start until a writer came); so is a file past the size bound. The reads run with a deadline: one that waits on
	// the FIFO fails the test in seconds instead of holding it. The device is /dev/null: a reader that took it as a
	// file would end, finding no settings, rather than read without end.
	test::TempDir dir("sidechain-config");
	{
		std::ofstream big(dir.file("big"), std::ios::binary);
		big << "{\"name\":\"" << std::string((1 << 20), 'a') << "\"}";
	}
	std::vector<std::pair<std::string, std::string>> refused = { { dir.file("big"), "larger than 1048576 bytes" } };
	for (const test::NotARegularFile& f : test::NOT_REGULAR_FILES) {
		ASSERT_TRUE(f.make(dir.file(f.kind)));
		refused.emplace_back(dir.file(f.kind), std::string("not a regular file (") + f.kind + ")");
	}
	for (const auto& r : refused) {
		bool ok = true, in_time = false;
		const std::vector<std::string> lines = test::logged_lines(1, [&]() {
			in_time = test::ends_in_time(r.first, [&]() { ok = SideChain::read_config_file(r.first, config); });
		});
		EXPECT_TRUE(in_time) << r.first << ": the read waited";
		EXPECT_FALSE(ok) << r.first;
		EXPECT_EQ(test::count_containing(lines, "can't open " + r.first + ": " + r.second), 1u) << r.first;
	}
	EXPECT_EQ(config.name, "kavinth");
	EXPECT_EQ(config.pplns_window, 2160u);
}

// The consensus ID input ends each field with a zero byte, so a zero byte inside the name or the password could
// give two different chains one ID: both of these would hash "mainnet\0x\0y\0z\0...". Control characters are
// refused in both fields, and the text that carries them is not logged.
TEST(SideChainConfig, ControlCharactersInNameOrPasswordAreRefused)
{
	struct Case { const char* json; const char* error; };
	const Case cases[] = {
		{ "{\"name\":\"x\\u0000y\",\"password\":\"z\"}", "name contains control characters" },
		{ "{\"name\":\"x\",\"password\":\"y\\u0000z\"}", "password contains control characters" },
		{ "{\"name\":\"tab\\there\"}", "name contains control characters" },
		{ "{\"password\":\"\\u001f\"}", "password contains control characters" },
		{ "{\"name\":\"line\\nbreak\"}", "name contains control characters" },
	};
	for (const Case& c : cases) {
		TempConfigFile f(c.json);
		SideChain::Config config = builtin_config();
		bool ok = true;
		const std::vector<std::string> lines = test::logged_lines(1, [&]() { ok = SideChain::read_config_file(f.path(), config); });
		EXPECT_FALSE(ok) << c.json;
		EXPECT_EQ(test::count_containing(lines, "invalid JSON data in " + f.path() + ": " + c.error), 1u) << c.json;
		for (const std::string& line : lines) {
			EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x20; })) << line;
			EXPECT_EQ(line.find("here"), std::string::npos) << line;
			EXPECT_EQ(line.find("break"), std::string::npos) << line;
		}
		// Nothing of a refused file is taken.
		EXPECT_EQ(config.name, "kavinth") << c.json;
		EXPECT_EQ(config.password, "") << c.json;
	}
}

// Nesting deep enough to overflow a recursive parser's stack is an ordinary parse error.
TEST(SideChainConfig, DeeplyNestedFileIsAParseError)
{
	const size_t depth = 200000;
	std::string object_form;
	object_form.reserve(depth * 5);
	for (size_t i = 0; i < depth; ++i) {
		object_form += "{\"a\":";
	}
	for (const std::string& text : { std::string(depth, '['), object_form }) {
		TempConfigFile f(text);
		SideChain::Config config = builtin_config();
		bool ok = true;
		const std::vector<std::string> lines = test::logged_lines(1, [&]() { ok = SideChain::read_config_file(f.path(), config); });
		EXPECT_FALSE(ok);
		EXPECT_EQ(test::count_containing(lines, "failed to parse JSON data in " + f.path()), 1u);
	}
}

TEST(SideChainConfig, RangeChecksInOrder)
{
	struct Case { const char* name; size_t password_len; uint64_t block_time; uint64_t min_diff; uint64_t window; uint64_t penalty; NetworkType type; const char* error; };
	const std::string n128(128, 'n');
	const std::string n129(129, 'n');
	const Case cases[] = {
		{ "", 0, 10, 1000, 2160, 20, NetworkType::Mainnet, "name can't be empty" },
		{ n129.c_str(), 0, 10, 1000, 2160, 20, NetworkType::Mainnet, "name is too long (must be 128 characters max)" },
		{ "a", 129, 10, 1000, 2160, 20, NetworkType::Mainnet, "password is too long (must be 128 characters max)" },
		{ "a", 0, 0, 1000, 2160, 20, NetworkType::Mainnet, "block_time is invalid (must be between 1 and 120)" },
		{ "a", 0, 121, 1000, 2160, 20, NetworkType::Mainnet, "block_time is invalid (must be between 1 and 120)" },
		{ "a", 0, 10, 999, 2160, 20, NetworkType::Mainnet, "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "a", 0, 10, 1000000001, 2160, 20, NetworkType::Mainnet, "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "a", 0, 10, 1000, 59, 20, NetworkType::Mainnet, "pplns_window is invalid (must be between 60 and 2160)" },
		{ "a", 0, 10, 1000, 2161, 20, NetworkType::Mainnet, "pplns_window is invalid (must be between 60 and 2160)" },
		{ "a", 0, 10, 1000, 2160, 0, NetworkType::Mainnet, "uncle_penalty is invalid (must be between 1 and 99)" },
		{ "a", 0, 10, 1000, 2160, 100, NetworkType::Mainnet, "uncle_penalty is invalid (must be between 1 and 99)" },
		{ "a", 0, 60, 1000, 2000, 20, NetworkType::Mainnet, "PPLNS window is too large (more than 30 hours), this is unsafe" },
		// The first broken rule wins.
		{ "", 200, 0, 1, 1, 0, NetworkType::Mainnet, "name can't be empty" },
		// Accepted: limits exactly, 108000 seconds, any min_diff off mainnet.
		{ n128.c_str(), 128, 50, 1000000000, 2160, 99, NetworkType::Mainnet, "" },
		{ "a", 0, 1, 1000, 60, 1, NetworkType::Mainnet, "" },
		{ "a", 0, 10, 999, 2160, 20, NetworkType::Testnet, "" },
		{ "a", 0, 10, 1, 2160, 20, NetworkType::Stagenet, "" },
		{ "a", 0, 10, 1, 2160, 20, NetworkType::Invalid, "" },
	};
	for (const Case& c : cases) {
		std::string error = "unchanged";
		const bool ok = SideChain::check_config(c.name, std::string(c.password_len, 'p'), c.block_time,
			difficulty_type(c.min_diff, 0), c.window, c.penalty, c.type, error);
		EXPECT_EQ(ok, *c.error == 0) << c.error;
		EXPECT_EQ(error, c.error);
	}

	// A min_diff with a non-zero high word is out of range on mainnet.
	std::string error;
	EXPECT_FALSE(SideChain::check_config("a", "", 10, difficulty_type(1000, 1), 2160, 20, NetworkType::Mainnet, error));
	EXPECT_EQ(error, "min_diff is invalid (must be between 1000 and 1000000000)");
}

// Settings that can't be used end the construction with an exception (the program turns it into exit status 1).
// Death tests re-run the binary so that the child starts with no network type set.
class SideChainConfigDeathTest : public ::testing::Test
{
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

	static void construct(const std::string& json, NetworkType type = NetworkType::Mainnet)
	{
		TempConfigFile f(json);
		TestHost host;
		host.m_params.m_sidechainConfig = f.path();
		SideChain chain(&host, type);
		exit(chain.pplns_window() == 60 ? 7 : 0);
	}

	// Exits with 3 when the construction throws, after the log reached its file.
	static void construct_refused(const std::string& json)
	{
		try {
			construct(json);
		}
		catch (const std::runtime_error&) {
			log::stop();
			exit(3);
		}
	}
};

TEST_F(SideChainConfigDeathTest, BadSettingsAreRefused)
{
	struct Case { const char* json; const char* error; };
	const Case cases[] = {
		{ "{\"pplns_window\":59}", "pplns_window is invalid (must be between 60 and 2160)" },
		{ "{\"block_time\":60,\"pplns_window\":2000}", "PPLNS window is too large (more than 30 hours), this is unsafe" },
		{ "{\"min_diff\":999}", "min_diff is invalid (must be between 1000 and 1000000000)" },
		{ "{\"name\":\"\"}", "name can't be empty" },
		{ "not json", "failed to parse JSON data in " },
		{ "[1,2,3]", ": top level is not an object" },
		{ "{\"name\":\"x\\u0000y\"}", ": name contains control characters" },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
		const Case& c = cases[i];
		// The child (a fresh run of this binary) logs to a file that outlives it; the error before the exception must
		// be the rule's text. The path is the same in both processes.
		const std::string log_path = test::temp_root() + "/config_death_" + std::to_string(i) + ".log";
		unlink(log_path.c_str());
		EXPECT_EXIT({
			log::start(false, true, log_path);
			construct_refused(c.json);
		}, ::testing::ExitedWithCode(3), "") << c.json;

		std::ifstream f(log_path);
		const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		EXPECT_NE(text.find(c.error), std::string::npos) << c.json << "\n" << text;
		unlink(log_path.c_str());
	}

	TestHost host;
	host.m_params.m_sidechainConfig = "/nonexistent/quorix/sidechain.json";
	EXPECT_THROW(SideChain(&host, NetworkType::Mainnet), std::runtime_error);
}

TEST_F(SideChainConfigDeathTest, AcceptedLimits)
{
	EXPECT_EXIT(construct("{\"block_time\":50,\"pplns_window\":2160}"), ::testing::ExitedWithCode(0), "");
	EXPECT_EXIT(construct("{\"pplns_window\":60}"), ::testing::ExitedWithCode(7), "");
	// min_diff is checked on mainnet only.
	EXPECT_EXIT(construct("{\"min_diff\":999}", NetworkType::Testnet), ::testing::ExitedWithCode(0), "");
}

TEST_F(SideChainConfigDeathTest, StartUpNotices)
{
	const std::string log_path = test::temp_root() + "/config_notices.log";
	unlink(log_path.c_str());
	EXPECT_EXIT({
		log::start(false, true, log_path);
		{
			TestHost host;
			host.m_params.m_nano = true;
			SideChain chain(&host, NetworkType::Mainnet);
		}
		log::stop();
		exit(0);
	}, ::testing::ExitedWithCode(0), "");

	std::ifstream f(log_path);
	const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	const std::string expected[] = {
		"network type  = mainnet",
		"using default config",
		"pool name     = kavinth-nano",
		"block time    = 30 seconds",
		"min diff      = 1000",
		"PPLNS window  = 2160 blocks",
		"uncle penalty = 10%",
		"generating consensus ID",
		"consensus ID = " + std::string(KAVINTH_NANO_ID, 8) + std::string(48, '*') + std::string(KAVINTH_NANO_ID + 56, 8),
	};
	size_t pos = 0;
	for (const std::string& e : expected) {
		const size_t p = text.find(e, pos);
		EXPECT_NE(p, std::string::npos) << e << "\n" << text;
		if (p != std::string::npos) {
			pos = p;
		}
	}
	unlink(log_path.c_str());
}

TEST_F(SideChainConfigDeathTest, OneNetworkTypePerProcess)
{
	const std::string log_path = test::temp_root() + "/config_network.log";
	unlink(log_path.c_str());
	EXPECT_DEATH({
		log::start(false, true, log_path);
		SideChain a(nullptr, NetworkType::Testnet);
		SideChain b(nullptr, NetworkType::Stagenet);
	}, "panic at");

	std::ifstream f(log_path);
	const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_NE(text.find("can't run both testnet and stagenet at the same time"), std::string::npos) << text;
	unlink(log_path.c_str());
}

} // namespace
} // namespace quorix

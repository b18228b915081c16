#include "quorix_main.h"

#include "key_cache.h"
#include "log.h"
#include "params.h"
#include "platform.h"
#include "pow_hash.h"
#include "tcp_server.h"
#include "thread_pool.h"

#include <curl/curl.h>
#include <randomx.h>
#include <uv.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <filesystem>

namespace quorix {

static constexpr char log_category_prefix[] = "Quorix ";

const SelfTestVector SELF_TEST_VECTOR = {
	"test key 000",
	"This is a test",
	"3b5ecc2bb14f467161a04fe476b541194fba82dbbbfc7c320961f922a0294dee",
};

static constexpr char INVALID_COMMAND_LINE[] = "Invalid or missing command line. Try \"quorix --help\".";
// Bounds of the files read at start: far above what the node writes or an operator types.
static constexpr size_t MAX_PARAMS_FILE_SIZE = 1 << 20;
static constexpr size_t MAX_FOUND_BLOCKS_FILE_SIZE = 256 << 20;

static inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

EntryScan scan_arguments(int argc, const char* const* argv)
{
	EntryScan scan;
	// The one option nobody can do without; the whole help would bury that.
	if (argc <= 1) {
		scan.action = EntryAction::MissingWallet;
		return scan;
	}

	auto is = [](const char* arg, std::initializer_list<const char*> names) {
		for (const char* n : names) {
			if (strcmp(arg, n) == 0) return true;
		}
		return false;
	};

	for (int i = 1; i < argc; ++i) {
		const char* arg = argv[i];
		if (is(arg, { "--help", "/help", "-h", "/h", "/?" })) {
			scan.action = EntryAction::Usage;
			return scan;
		}
		if (is(arg, { "--version", "/version", "-v", "/v" })) {
			scan.action = EntryAction::Version;
			return scan;
		}
		if (is(arg, { "--test" })) {
			scan.action = EntryAction::SelfTest;
			return scan;
		}
		if (is(arg, { "--params-file" }) && (i + 1 < argc)) {
			scan.params_file = argv[++i];
		}
	}

	if (!scan.params_file.empty() && (argc != 3)) {
		scan.action = EntryAction::ParamsFileCombined;
	}
	return scan;
}

uint32_t uv_threadpool_size(uint32_t hardware_threads)
{
	return std::min(std::max(hardware_threads, 4U), 8U);
}

namespace {

constexpr uint64_t THREADPOOL_START_TIMEOUT_US = 60000000;

// putenv keeps the pointer, so the text lives as long as the process.
char g_threadPoolSizeText[40];

struct WarmupWork
{
	uv_work_t req;
	std::shared_ptr<std::atomic<int32_t>> counter;
};

} // namespace

void init_uv_threadpool()
{
	const uint32_t n = uv_threadpool_size(std::thread::hardware_concurrency());

	snprintf(g_threadPoolSizeText, sizeof(g_threadPoolSizeText), "UV_THREADPOOL_SIZE=%u", n);
	if (putenv(g_threadPoolSizeText) != 0) {
		fprintf(stderr, "init_uv_threadpool: couldn't set UV thread pool size to %u threads, putenv returned error %d\n", n, errno);
		abort();
	}

	// Every worker waits for all the others, so all n exist and run before the node starts. The waiting threads give
	// their turn away: on a machine with fewer cores than workers, or a busy one, spinning ones kept the last workers
	// from starting, and a start that took a second was taken for a stuck pool.
	auto counter = std::make_shared<std::atomic<int32_t>>(static_cast<int32_t>(n));
	uv_loop_t* loop = uv_default_loop_checked();

	for (uint32_t i = 0; i < n; ++i) {
		WarmupWork* w = new WarmupWork{ {}, counter };
		w->req.data = w;
		const int err = uv_queue_work(loop, &w->req,
			[](uv_work_t* req) {
				std::atomic<int32_t>& c = *static_cast<WarmupWork*>(req->data)->counter;
				c.fetch_sub(1);
				while (c.load() > 0) {
					cpu_pause();
					std::this_thread::yield();
				}
			},
			[](uv_work_t* req, int /*status*/) {
				delete static_cast<WarmupWork*>(req->data);
			});
		if (err) {
			fprintf(stderr, "init_uv_threadpool: uv_queue_work failed, error %s\n", uv_err_name(err));
			abort();
		}
	}

	// A second is plenty on an idle machine; a loaded one gets a minute (said once) before the pool counts as stuck.
	const uint64_t start = uv_hrtime() / 1000;
	bool said = false;
	while (counter->load() > 0) {
		cpu_pause();
		std::this_thread::yield();
		const uint64_t waited = uv_hrtime() / 1000 - start;
		if (!said && (waited > 999999)) {
			fprintf(stderr, "init_uv_threadpool: %d of %u worker threads not running after a second, still waiting\n", counter->load(), n);
			said = true;
		}
		if (waited > THREADPOOL_START_TIMEOUT_US) {
			fprintf(stderr, "init_uv_threadpool: timed out waiting for %u worker threads\n", n);
			abort();
		}
	}
}

// ---------------------------------------------------------------------------------------------------------------------
// Found-blocks file

namespace {

// Up to 64 hexadecimal digits in text order; leading non-digits skipped, the character after the digits consumed.
void read_block_id(std::istream& in, hash& id)
{
	id = hash();
	int digits = 0;
	char c;
	while ((digits < static_cast<int>(HASH_SIZE * 2)) && in.get(c)) {
		const int v = hex_digit_value(c);
		if (v < 0) {
			if (digits > 0) {
				break;
			}
			continue;
		}
		uint8_t& b = id.h[digits / 2];
		b = static_cast<uint8_t>((digits & 1) ? (b | v) : (v << 4));
		++digits;
	}
}

} // namespace

void read_found_blocks(std::istream& in, std::vector<FoundBlock>& blocks)
{
	while (!in.fail()) {
		FoundBlock b;
		in >> b.timestamp;
		if (in.fail()) break;
		in >> b.height;
		if (in.fail()) break;
		read_block_id(in, b.id);
		if (in.fail()) break;
		in >> b.block_difficulty;
		if (in.fail()) break;
		in >> b.total_hashes;
		// The last record's last number may end the file.
		if (in.fail() && !in.eof()) break;
		blocks.push_back(b);
	}
}

bool read_found_blocks_file(const std::string& path, std::vector<FoundBlock>& blocks)
{
	std::string text, error;
	if (!platform::read_regular_file(path, MAX_FOUND_BLOCKS_FILE_SIZE, text, error)) {
		if (errno != ENOENT) {
			LOGWARN(1, "couldn't read " << path << " (" << error << "), no found blocks loaded");
		}
		return false;
	}
	std::istringstream f(text);
	read_found_blocks(f, blocks);
	return true;
}

// ---------------------------------------------------------------------------------------------------------------------
// Self-test

namespace {

randomx_cache* alloc_cache(randomx_flags flags)
{
	// The self-test prints its own lines and logs nothing, so it falls back without the shared helper's warning.
	randomx_cache* c = randomx_alloc_cache(flags | RANDOMX_FLAG_LARGE_PAGES | RANDOMX_FLAG_FULL_MEM);
	if (!c) {
		c = randomx_alloc_cache(flags | RANDOMX_FLAG_FULL_MEM);
		advise_cache_huge_pages(c);
	}
	return c;
}

randomx_dataset* alloc_dataset(randomx_flags flags)
{
	randomx_dataset* d = randomx_alloc_dataset(flags | RANDOMX_FLAG_LARGE_PAGES | RANDOMX_FLAG_FULL_MEM);
	return d ? d : randomx_alloc_dataset(flags | RANDOMX_FLAG_FULL_MEM);
}

} // namespace

int quorix_test(const SelfTestVector& vector, SelfTestMode mode, FILE* out)
{
	const bool full = (mode == SelfTestMode::Full);
	fprintf(out, "Self-test started\n");

	const randomx_flags flags = randomx_get_flags();
	randomx_cache* cache = alloc_cache(flags);
	if (!cache) {
		fprintf(out, "Cache allocation failed\n");
		return 1;
	}
	fprintf(out, "RandomX cache allocated\n");

	randomx_init_cache(cache, vector.key, strlen(vector.key));
	fprintf(out, "RandomX cache initialized\n");

	randomx_dataset* dataset = nullptr;
	if (full) {
		dataset = alloc_dataset(flags);
		if (!dataset) {
			fprintf(out, "Dataset allocation failed\n");
			randomx_release_cache(cache);
			return 1;
		}
		fprintf(out, "RandomX dataset allocated\n");

		const uint64_t t = std::max(std::thread::hardware_concurrency(), 1U);
		const uint64_t count = randomx_dataset_item_count();
		std::vector<std::thread> threads;
		for (uint64_t k = 1; k < t; ++k) {
			const uint64_t a = count * k / t;
			const uint64_t b = count * (k + 1) / t;
			threads.emplace_back([dataset, cache, a, b]() { randomx_init_dataset(dataset, cache, a, b - a); });
		}
		randomx_init_dataset(dataset, cache, 0, count / t);
		for (std::thread& th : threads) {
			th.join();
		}
		fprintf(out, "RandomX dataset initialized\n");
		randomx_release_cache(cache);
		cache = nullptr;
	}

	randomx_flags vm_flags = flags | RANDOMX_FLAG_LARGE_PAGES | (full ? RANDOMX_FLAG_FULL_MEM : RANDOMX_FLAG_DEFAULT);
	randomx_vm* vm = randomx_create_vm(vm_flags, cache, dataset);
	if (!vm) {
		vm_flags = static_cast<randomx_flags>(vm_flags & ~RANDOMX_FLAG_LARGE_PAGES);
		vm = randomx_create_vm(vm_flags, cache, dataset);
	}
	if (!vm) {
		fprintf(out, "Failed to create a virtual machine");
		if (dataset) randomx_release_dataset(dataset);
		if (cache) randomx_release_cache(cache);
		return 1;
	}
	fprintf(out, "RandomX VM created\n");

	uint8_t buf[HASH_SIZE] = {};
	memcpy(buf, vector.input, std::min(strlen(vector.input), sizeof(buf)));
	for (int i = 0; i < 100; ++i) {
		fprintf(out, "RandomX: calculating hash %d...", i);
		fflush(out);
		uint8_t result[HASH_SIZE];
		randomx_calculate_hash(vm, buf, sizeof(buf), result);
		memcpy(buf, result, sizeof(buf));
		fprintf(out, "done\n");
	}

	const std::string computed = to_hex(buf, sizeof(buf));
	randomx_destroy_vm(vm);
	if (dataset) randomx_release_dataset(dataset);
	if (cache) randomx_release_cache(cache);

	if (computed != vector.expected) {
		fprintf(out, "Invalid hash calculated: expected %s, got %s\n", vector.expected, computed.c_str());
		return 1;
	}
	fprintf(out, "Self-test passed\n");
	return 0;
}

// ---------------------------------------------------------------------------------------------------------------------
// Program

namespace {

// Ends what the start-up created before the node: the process-wide services and libuv.
void shutdown_services(bool curl_started, bool logger_started)
{
	if (curl_started) {
		curl_global_cleanup();
	}
	delete g_threadPool;
	g_threadPool = nullptr;
	delete g_keyDerivationCache;
	g_keyDerivationCache = nullptr;
	if (logger_started) {
		log::stop();
	}
	// Lets the warm-up requests finish their after-work callbacks when the loop never ran.
	uv_loop_t* loop = uv_default_loop();
	uv_run(loop, UV_RUN_DEFAULT);
	uv_loop_close(loop);
	uv_library_shutdown();
}

bool has_group(const Params::Groups& groups, const char* name)
{
	for (const Params::Group& g : groups) {
		if (!g.empty() && (g[0] == name)) return true;
	}
	return false;
}

// A Monero testnet or stagenet address is well formed, just of no use to a mainnet node: one line that names its
// network says all there is to say, where the refusal of a broken address is followed by the generic lines. Looks at
// the last --wallet and the last --subaddress, the ones that count. True after printing that line.
bool refused_for_network(const Params::Groups& groups)
{
	struct Option { const char* name; const char* what; };
	for (const Option& o : { Option{ "wallet", "Wallet " }, Option{ "subaddress", "Subaddress " } }) {
		const Params::Group* last = nullptr;
		for (const Params::Group& g : groups) {
			if (!g.empty() && (g[0] == o.name)) last = &g;
		}
		if (!last || (last->size() < 2)) continue;
		const std::string refusal = wrong_network_refusal(o.what, (*last)[1]);
		if (!refusal.empty()) {
			fprintf(stderr, "%s\n", refusal.c_str());
			return true;
		}
	}
	return false;
}

// Reads the options; nullptr after the reason and (but for an address of another network) the invalid-command-line
// line were printed.
std::unique_ptr<Params> read_params(const EntryScan& scan, int argc, const char* const* argv)
{
	Params::Groups groups;
	if (!scan.params_file.empty()) {
		std::string text, error;
		if (!platform::read_regular_file(scan.params_file, MAX_PARAMS_FILE_SIZE, text, error)) {
			if (errno == ENOENT) {
				printf("%s\n", INVALID_COMMAND_LINE);
			}
			else {
				printf("Couldn't read %s (%s). Try \"quorix --help\".\n", scan.params_file.c_str(), error.c_str());
			}
			return nullptr;
		}
		std::istringstream f(text);
		groups = Params::read_params_file(f);
	}
	else {
		groups = Params::group_command_line(argc, argv);
	}
	if (refused_for_network(groups)) {
		return nullptr;
	}

	// The option reader logs its reasons (a wallet that does not decode, an invalid host...) before the real
	// logger can start, since its file name is one of the options: a console-only logger shows them meanwhile.
	// This logger is only a window on the option reader's lines: its own start and stop lines would bury a one-line
	// error, and --no-color holds from its first line on.
	const bool console = !has_group(groups, "disable-log") && !has_group(groups, "no-console-log");
	if (has_group(groups, "no-color")) {
		log::CONSOLE_COLORS.store(false);
	}
	auto quietly = [](void (*f)()) {
		const int level = log::GLOBAL_LOG_LEVEL.exchange(-1);
		f();
		log::GLOBAL_LOG_LEVEL.store(level);
	};
	if (console) {
		quietly([]() { log::start(true, false, std::string()); });
	}

	std::unique_ptr<Params> params;
	try {
		params = std::make_unique<Params>(groups);
		if (!params->valid()) {
			params.reset();
		}
	}
	catch (const std::exception&) {
		params.reset();
	}
	if (console) {
		quietly([]() { log::stop(); });
	}
	if (!params) {
		printf("%s\n", INVALID_COMMAND_LINE);
		fflush(stdout);
	}
	return params;
}

// A port that is taken is the user's mistake: said plainly, before the node writes its cache file and builds the
// RandomX dataset, instead of the servers failing to listen once all that is done.
bool listen_ports_usable(const Params& params)
{
	const uint32_t p2p_port = params.m_mini ? Params::DEFAULT_P2P_PORT_MINI : (params.m_nano ? Params::DEFAULT_P2P_PORT_NANO : Params::DEFAULT_P2P_PORT);
	struct List { const std::string& addresses; std::string option; };
	const List lists[] = {
		{ params.m_stratumAddresses, (params.m_stratumAddresses == Params::default_listen_addresses(Params::DEFAULT_STRATUM_PORT))
			? "the default of --stratum" : "set by --stratum" },
		{ params.m_p2pAddresses, params.m_noClearnetP2P ? "set by --no-clearnet-p2p"
			: ((params.m_p2pAddresses == Params::default_listen_addresses(p2p_port)) ? "the default of --p2p" : "set by --p2p") },
		{ params.m_httpApi, "set by --http-api" },
	};

	// All lists stay open until the last is checked, so one port given to both servers shows too.
	std::vector<int> held;
	TCPServer::ListenProblem problem;
	const List* failed = nullptr;
	for (const List& l : lists) {
		if (l.addresses.empty()) {
			continue;
		}
		if (!TCPServer::probe_listen_addresses(l.addresses, held, problem)) {
			failed = &l;
			break;
		}
	}
	for (int fd : held) {
		close(fd);
	}
	if (!failed) {
		return true;
	}
	if (!problem.text.empty()) {
		fprintf(stderr, "%s (%s)\n", problem.text.c_str(), failed->option.c_str());
	}
	else if (problem.error == EADDRINUSE) {
		fprintf(stderr, "port %d on %s is already in use (%s)\n", problem.port, problem.ip.c_str(), failed->option.c_str());
	}
	else {
		fprintf(stderr, "can't listen on port %d on %s (%s): %s\n", problem.port, problem.ip.c_str(), failed->option.c_str(), strerror(problem.error));
	}
	fflush(stderr);
	return false;
}

} // namespace

int quorix_main(int argc, const char* const* argv)
{
	const EntryScan scan = scan_arguments(argc, argv);
	switch (scan.action) {
	case EntryAction::Usage:
		Params::print_usage(stdout);
		return 0;
	case EntryAction::MissingWallet:
		fprintf(stderr, "--wallet is missing. Try \"quorix --help\".\n");
		return 1;
	case EntryAction::Version:
		printf("%s\n", build_version_string().c_str());
		return 0;
	case EntryAction::SelfTest:
		return quorix_test(SELF_TEST_VECTOR, SelfTestMode::Full, stdout);
	case EntryAction::ParamsFileCombined:
		fprintf(stderr, "--params-file can't be combined with other command line parameters\n");
		return 1;
	case EntryAction::Run:
		break;
	}

	set_main_thread();
	uv_default_loop_checked();
	init_uv_threadpool();

	if (!g_threadPool) {
		g_threadPool = new ThreadPool();
	}

	std::unique_ptr<Params> params = read_params(scan, argc, argv);
	if (!params || !listen_ports_usable(*params)) {
		shutdown_services(false, false);
		return 1;
	}
	if (!params->m_dataDir.empty()) {
		printf("Using \"%s\" for Quorix files\n", params->m_dataDir.c_str());
		fflush(stdout);
		std::error_code ec;
		std::filesystem::create_directories(params->m_dataDir, ec);
	}

	const bool logger_started = params->m_consoleLog || params->m_fileLog;
	if (logger_started) {
		const std::string path = params->m_logFilePath.empty() ? (params->m_dataDir + log::LOG_FILE_NAME) : params->m_logFilePath;
		log::start(params->m_consoleLog, params->m_fileLog, path);
	}
	else {
		log::GLOBAL_LOG_LEVEL.store(-1);
	}

	if (!g_keyDerivationCache) {
		g_keyDerivationCache = new Cache();
	}

	const CURLcode curl_err = curl_global_init_mem(CURL_GLOBAL_ALL, curl_malloc_hook, curl_free_hook, curl_realloc_hook, curl_strdup_hook, curl_calloc_hook);
	if (curl_err != CURLE_OK) {
		shutdown_services(false, logger_started);
		return static_cast<int>(curl_err);
	}

	quorix* node = nullptr;
	try {
		node = new quorix(*params);
	}
	catch (const std::exception& e) {
		LOGERR(1, "couldn't start the node: " << e.what());
		shutdown_services(true, logger_started);
		return 1;
	}
	catch (...) {
		shutdown_services(true, logger_started);
		return 1;
	}

	int result = 0;
	try {
		if (!params->valid()) {
			LOGERR(1, log::Red << INVALID_COMMAND_LINE);
			result = 1;
		}
		else if (!init_signals(node, true)) {
			LOGERR(1, log::Red << "failed to initialize signal handlers");
			init_signals(node, false);
			result = 1;
		}
		else {
			uv_loop_t* loop = uv_default_loop_checked();
			loop->data = nullptr;
			get_loop_user_data(loop, true);
			set_thread_name("quorix");

			// The daemon RPC start-up chain begins here: the node's get_info request, whose replies lead on to the
			// second start-up stage.
			node->get_info();

			if (!params->m_apiPath.empty() && !node->stopped()) {
				std::vector<FoundBlock> found;
				try {
					if (read_found_blocks_file(params->m_dataDir + FOUND_BLOCKS_FILE_NAME, found)) {
						LOGINFO(1, "loaded " << found.size() << " found blocks");
						node->add_found_blocks(found);
						node->api_update_block_found(nullptr, nullptr, true);
					}
				}
				catch (const std::exception& e) {
					LOGERR(1, log::Red << "exception " << e.what());
					panic();
				}
			}

			int rc;
			try {
				rc = uv_run(loop, UV_RUN_DEFAULT);
			}
			catch (const std::exception& e) {
				LOGERR(1, log::Red << "exception " << e.what());
				panic();
			}
			LOGINFO(1, "uv_run exited, result = " << rc);
			LOGINFO(1, "stopped");
			if (node->setup_error()) {
				result = 1;
			}
		}
	}
	catch (...) {
		result = 1;
	}

	// The feed first, so that nothing hands the node new work; then the miner, and the servers (each drains its
	// own loop) before the node they use.
	node->delete_servers();
	delete node;
	shutdown_services(true, logger_started);
	return result;
}

} // namespace quorix

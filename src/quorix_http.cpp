// The node's HTTP documents: routes, the status figures as JSON, the Prometheus metrics and the chart samples.
#include "quorix_http.h"

#include "console.h"
#include "log.h"
#include "p2p_server.h"
#include "quorix.h"
#include "quorix_api.h"
#include "side_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace quorix {

// Answers HTTP requests about the node and keeps the samples behind its charts. The server gets
// two callbacks: handle() picks a document by path, and on_tick() refreshes the cached rig figures
// and takes a sample when one is due. status_json() and metrics_text() both start from
// take_figures(), which reads the live node, so the two documents draw on the same sources. Rig
// figures, history and share counts sit in Shared under its lock, and the JSON is built from
// copies so that the lock is held briefly. The history is loaded before the server exists and
// saved after it is gone.
static constexpr char log_category_prefix[] = "HTTPServer ";

namespace {

// Read again each time a deadline is set, so a change applies from the next deadline on; one
// already set stays as it is.
std::atomic<uint64_t> g_sampleSeconds{ StatusHistory::SAMPLE_SECONDS };

// The samples are written every this many samples, and at stop.
constexpr uint64_t SAVE_EVERY_SAMPLES = 10;
// The rigs' figures are asked of the Stratum loop this often (the page shows them at most this old).
constexpr uint64_t WORKERS_REFRESH_MS = 2000;
// Found blocks listed on the page, newest first.
constexpr size_t PAGE_BLOCKS = 20;

// The data-API documents served live under /api/; the console's cookie file is never one of them.
const char* const API_DOCUMENTS[] = {
	"stats_mod", "network/stats", "pool/stats", "pool/blocks", "local/stratum", "local/p2p", "local/miner", "local/merge_mining",
};

// The string is cut at m_pos, the count of characters written, so the unused zeros at the end of
// the buffer do not get into it.
std::string dec(const difficulty_type& d)
{
	char buf[64] = {};
	log::Stream s(buf);
	s << d;
	return std::string(buf, static_cast<size_t>(s.m_pos));
}

std::string u64s(uint64_t v) { return std::to_string(v); }

// The status report's own texts, so that the page shows the very figures the console prints.
template<typename T>
std::string log_text(const T& value)
{
	char buf[128] = {};
	log::Stream s(buf);
	s << value;
	return std::string(buf, static_cast<size_t>(s.m_pos));
}

std::string hashrate_text(uint64_t h) { return log_text(log::Hashrate{ h, true }); }

// Three decimals, as the status report prints efforts and shares.
std::string fixed3(double v)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%.3f", std::isfinite(v) ? v : 0.0);
	return buf;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------------
// Content helpers

namespace http_content {

std::string json_string(const std::string& s)
{
	std::string out = "\"";
	// Read as unsigned char so that bytes from 0x80 up do not turn negative and pass for control
	// characters; they go to the output unchanged, which keeps UTF-8 text whole.
	for (unsigned char c : s) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if ((c < 0x20) || (c == '<') || (c == '>') || (c == '&') || (c == 0x7F)) {
				// An escape takes six characters and the terminator, so eight bytes are enough for
				// any byte value.
				char buf[8];
				snprintf(buf, sizeof(buf), "\\u%04x", c);
				out += buf;
			}
			else {
				out += static_cast<char>(c);
			}
		}
	}
	out += '"';
	return out;
}

// Checks family names and label names alike. A digit is accepted anywhere but in front: "p2p_1"
// passes, "2p" does not, nor does a null or empty name.
bool MetricsWriter::valid_name(const char* name)
{
	if (!name || !*name) {
		return false;
	}
	for (const char* p = name; *p; ++p) {
		const char c = *p;
		const bool letter = ((c >= 'a') && (c <= 'z')) || ((c >= 'A') && (c <= 'Z')) || (c == '_') || (c == ':');
		const bool digit = (c >= '0') && (c <= '9');
		if (!letter && !(digit && (p != name))) {
			return false;
		}
	}
	return true;
}

// Label values stand between double quotes on a single line, so a raw quote would end the value
// early and a raw newline would end the sample.
std::string MetricsWriter::escape_label_value(const std::string& v)
{
	std::string out;
	for (char c : v) {
		if (c == '\\') out += "\\\\";
		else if (c == '"') out += "\\\"";
		else if (c == '\n') out += "\\n";
		else out += c;
	}
	return out;
}

// Help text runs unquoted to the end of its line, so unlike in a label value a double quote stays
// as it is.
std::string MetricsWriter::escape_help(const std::string& v)
{
	std::string out;
	for (char c : v) {
		if (c == '\\') out += "\\\\";
		else if (c == '\n') out += "\\n";
		else out += c;
	}
	return out;
}

// NaN and the infinities are spelled as the Prometheus text format expects, since printf's own
// spelling differs.
std::string MetricsWriter::format_value(double v)
{
	if (std::isnan(v)) return "NaN";
	if (std::isinf(v)) return (v > 0) ? "+Inf" : "-Inf";
	char buf[64];
	// Integers below 2^53 exactly; anything else with every digit a double carries.
	if ((std::fabs(v) < 9007199254740992.0) && (v == std::floor(v))) {
		// 3.0 is written as "3", without a fraction or exponent. 0.1 fails the whole-number test
		// and takes the other branch, giving 0.10000000000000001, which reads back as the same
		// double.
		snprintf(buf, sizeof(buf), "%.0f", v);
	}
	else {
		snprintf(buf, sizeof(buf), "%.17g", v);
	}
	return buf;
}

// Opens a family; the samples that follow belong to it until the next call, so each family's
// samples must be written right after its header. The help text must not be null, as it is turned
// into a std::string.
bool MetricsWriter::family(const char* name, Type type, const char* help)
{
	if (!valid_name(name)) {
		// Clearing the name makes the following samples do nothing. Otherwise they would be
		// written under the family opened before. Callers can therefore ignore the result.
		m_family.clear();
		return false;
	}
	m_family = name;
	m_text += "# HELP " + m_family + " " + escape_help(help) + "\n";
	m_text += "# TYPE " + m_family + ((type == Type::Counter) ? " counter\n" : " gauge\n");
	return true;
}

// Builds the part of the line before the value, such as name{window="15m"}. A label with an
// invalid name is left out and the rest are kept.
std::string MetricsWriter::series(const std::vector<std::pair<std::string, std::string>>& labels) const
{
	std::string out = m_family;
	bool first = true;
	for (const auto& l : labels) {
		if (!valid_name(l.first.c_str())) {
			continue;
		}
		// The brace is opened by the first label that is accepted, not the first in the list, so
		// without an accepted label the bare name is returned and no empty braces appear.
		out += first ? '{' : ',';
		first = false;
		out += l.first + "=\"" + escape_label_value(l.second) + '"';
	}
	if (!first) {
		out += '}';
	}
	return out;
}

void MetricsWriter::sample(double value, const std::vector<std::pair<std::string, std::string>>& labels)
{
	if (!m_family.empty()) {
		m_text += series(labels) + ' ' + format_value(value) + '\n';
	}
}

// 9007199254740993 is 2^53 + 1 and keeps its last digit here; as a double it would become
// 9007199254740992.
void MetricsWriter::sample_u64(uint64_t value, const std::vector<std::pair<std::string, std::string>>& labels)
{
	// Written whole, not through a double: counters stay exact above 2^53.
	if (!m_family.empty()) {
		m_text += series(labels) + ' ' + std::to_string(value) + '\n';
	}
}

} // namespace http_content

// ---------------------------------------------------------------------------------------------------------------------
// The node's documents

struct NodeHttp::Shared
{
	// Guards the history, the rig figures and the share and save counters. The two loop-thread
	// fields below are used without it.
	std::mutex lock;
	StatusHistory history;
	std::vector<StratumServer::WorkerInfo> workers;
	// Tells "no rigs connected" from "the Stratum loop has not answered yet"; the JSON passes it
	// on as rigs_known.
	bool workers_known = false;
	uint64_t samples_since_save = 0;
	// Loop thread only.
	uint64_t workers_asked_ms = 0;
	// In steady-clock seconds, so setting the system clock neither delays a sample nor brings it
	// forward. The samples themselves carry wall time.
	int64_t next_sample = 0;
	// Under the lock.
	bool have_shares_found = false;
	// Total at the previous sample. It means something only once have_shares_found is set.
	uint32_t last_shares_found = 0;
};

// 0 is raised to 1, as an interval of 0 would make every tick take a sample.
void NodeHttp::set_sample_seconds_for_tests(uint64_t seconds)
{
	g_sampleSeconds.store(std::max<uint64_t>(seconds, 1));
}

// The node is not owned and may be null, in which case the status is "{}" and the metrics are
// empty. An empty history path turns off both loading and saving.
NodeHttp::NodeHttp(quorix* node, const std::string& listen_addresses, const std::string& history_path, const HTTPServer::Limits& limits)
	: m_node(node)
	, m_historyPath(history_path)
	, m_shared(std::make_shared<Shared>())
{
	if (!m_historyPath.empty()) {
		m_shared->history.load(m_historyPath, wall_seconds());
	}
	// The first sample is due one whole interval after start, not at once.
	m_shared->next_sample = steady_seconds() + static_cast<int64_t>(g_sampleSeconds.load());

	// Built last, because both callbacks use this and rely on the node pointer, the shared state
	// and the first deadline being set.
	m_server.reset(new HTTPServer(listen_addresses,
		[this](const HttpRequest& request, HttpResponse& response) { handle(request, response); },
		limits,
		[this]() { on_tick(); }));
	// metrics_text() reads the server through this atomic pointer and leaves out the refusal
	// counters while it is null.
	m_serverSeen.store(m_server.get());
	// Only the first address of a comma-separated list is shown; without a comma, find() returns
	// npos and substr() takes the whole text.
	LOGINFO(1, "status page and metrics at http://" << listen_addresses.substr(0, listen_addresses.find(',')) << "/");
}

NodeHttp::~NodeHttp()
{
	// The order matters: the pointer is cleared before the server it points to is destroyed, and
	// the server, whose callbacks use this object, goes before the last save so that the save
	// comes after its work.
	m_serverSeen.store(nullptr);
	m_server.reset();
	if (!m_historyPath.empty()) {
		std::lock_guard<std::mutex> lock(m_shared->lock);
		m_shared->history.save(m_historyPath);
	}
}

void NodeHttp::on_tick()
{
	const uint64_t now_ms = static_cast<uint64_t>(steady_microseconds() / 1000);

	// The rigs' figures live on the Stratum loop: asked for now and then, kept here for the requests.
	StratumServer* stratum = m_node ? m_node->stratum_server() : nullptr;
	// The time of asking is recorded, not that of the answer, so a slow Stratum loop still gets at
	// most one request per refresh interval from here.
	if (stratum && (now_ms >= m_shared->workers_asked_ms + WORKERS_REFRESH_MS)) {
		m_shared->workers_asked_ms = now_ms;
		// The answer may arrive after this object is gone. The callback therefore holds neither
		// this nor a strong reference: if the shared state no longer exists, lock() returns null
		// and the answer is dropped.
		std::weak_ptr<Shared> weak = m_shared;
		stratum->collect_workers([weak](std::vector<StratumServer::WorkerInfo>&& workers) {
			if (std::shared_ptr<Shared> shared = weak.lock()) {
				std::lock_guard<std::mutex> lock(shared->lock);
				shared->workers = std::move(workers);
				shared->workers_known = true;
			}
		});
	}

	if (steady_seconds() >= m_shared->next_sample) {
		// Counted from now, not from the missed deadline, so a late tick causes one sample and no
		// burst to catch up. With an interval of 60, a sample due at 100 but taken at 107 puts the
		// next at 167.
		m_shared->next_sample = steady_seconds() + static_cast<int64_t>(g_sampleSeconds.load());
		sample_now();
	}
}

// shares_found is written only when there is a Stratum server, so the caller must check the
// stratum flag before using it. Without a node, only the time is filled in.
StatusHistory::Sample NodeHttp::take_sample(uint32_t& shares_found, bool& stratum)
{
	StatusHistory::Sample s;
	s.time = wall_seconds();
	stratum = false;
	if (!m_node) {
		return s;
	}
	SideChain& side_chain = m_node->side_chain();
	s.pool_hashrate = quorix::api_hashrate(side_chain.difficulty(), side_chain.block_time());
	if (StratumServer* server = m_node->stratum_server()) {
		server->update_hashrate_data(0, static_cast<uint64_t>(steady_seconds()));
		const StratumServer::Stats st = server->get_stats();
		s.hashrate = st.hashrate_15m;
		shares_found = st.shares_found;
		stratum = true;
	}
	if (P2PServer* p2p = m_node->p2p_server()) {
		s.peers_in = p2p->num_incoming_connections();
		const uint32_t all = p2p->num_connections();
		// The two counts come from separate calls and may disagree if a connection changes in
		// between. Of 10 connections with 3 incoming, 7 are outgoing; if the incoming count is the
		// larger, the result is 0 and does not wrap round.
		s.peers_out = (all > s.peers_in) ? (all - s.peers_in) : 0;
	}
	return s;
}

void NodeHttp::sample_now()
{
	uint32_t shares_found = 0;
	bool stratum = false;
	// The node is queried before the lock is taken, so requests waiting for the shared state are
	// not held up by those calls.
	StatusHistory::Sample s = take_sample(shares_found, stratum);
	const std::vector<std::pair<uint64_t, uint64_t>> payouts = m_node ? m_node->payouts() : std::vector<std::pair<uint64_t, uint64_t>>();

	std::lock_guard<std::mutex> lock(m_shared->lock);
	if (stratum) {
		// A switch to another chain starts the count again from 0.
		if (m_shared->have_shares_found) {
			// The sample stores the increase, not the total: from 7 to 9 gives 2. A drop from 7 to
			// 3 means the count restarted, so all 3 are new. On the first sample there is nothing
			// to compare with, and the total so far is not passed off as one interval's work.
			s.shares = (shares_found >= m_shared->last_shares_found) ? (shares_found - m_shared->last_shares_found) : shares_found;
		}
		m_shared->have_shares_found = true;
		m_shared->last_shares_found = shares_found;
	}
	m_shared->history.add(s);
	// The node's whole payout list is handed over at every sample, not just what is new, so
	// add_payout() sees the same heights again and again.
	for (const auto& p : payouts) {
		m_shared->history.add_payout(StatusHistory::Payout{ p.first, p.second });
	}
	// The save runs with the lock held, so a request for the status waits until it is done. With
	// no history path the counter does not move at all.
	if (!m_historyPath.empty() && (++m_shared->samples_since_save >= SAVE_EVERY_SAMPLES)) {
		m_shared->samples_since_save = 0;
		m_shared->history.save(m_historyPath);
	}
}

// Paths are compared exactly, and each branch that matches fills in the response and returns;
// whatever is left ends in the 404 at the bottom.
void NodeHttp::handle(const HttpRequest& request, HttpResponse& response)
{
	const std::string& path = request.path;
	if ((path == "/") || (path == "/index.html")) {
		// The first figures come with the page, so it shows them before any script asks for more.
		std::string page = http_content::PAGE_HTML;
		const std::string marker = "{{STATUS}}";
		const size_t at = page.find(marker);
		// If the marker is absent the page goes out as it is. Only its first occurrence is
		// replaced.
		if (at != std::string::npos) {
			page.replace(at, marker.size(), status_json());
		}
		response.content_type = "text/html; charset=utf-8";
		response.body = std::move(page);
		response.page = true;
		return;
	}
	if (path == "/quorix.js") {
		response.content_type = "text/javascript; charset=utf-8";
		response.body = http_content::PAGE_JS;
		return;
	}
	if (path == "/quorix.css") {
		response.content_type = "text/css; charset=utf-8";
		response.body = http_content::PAGE_CSS;
		return;
	}
	if (path == "/status.json") {
		response.content_type = "application/json";
		response.body = status_json();
		return;
	}
	if (path == "/metrics") {
		response.content_type = "text/plain; version=0.0.4; charset=utf-8";
		response.body = metrics_text();
		return;
	}
	// compare() looks at no more than the path has, so a path shorter than five characters simply
	// does not match. "/api" without the final slash gets the general 404.
	if (path.compare(0, 5, "/api/") == 0) {
		const std::string name = path.substr(5);
		const bool known = std::any_of(std::begin(API_DOCUMENTS), std::end(API_DOCUMENTS), [&name](const char* d) { return name == d; });
		quorix_api* api = m_node ? m_node->api() : nullptr;
		std::string text;
		// The name is tested against the fixed list before get_text() sees it, so text made up by
		// a client does not reach the data API.
		if (known && api && api->get_text(name, text)) {
			response.content_type = "application/json";
			response.body = std::move(text);
			return;
		}
		// An unlisted name, a document get_text() could not supply and a data API that is off all
		// give 404; the body tells only whether the API is on.
		response.status = 404;
		response.body = api ? "No such data-API document\n" : "The data API is off (--data-api)\n";
		return;
	}
	response.status = 404;
	response.body = "Not Found\n";
}

namespace {

// What every served document is made of, taken once per request.
struct Figures
{
	console_status::StatusFigures status;
	// Says whether the Stratum fields below were filled in; p2p does the same for the peer fields.
	// The metrics leave out a whole section when its flag is false.
	bool stratum = false;
	StratumServer::Stats stratum_stats;
	uint32_t stratum_connections = 0;
	uint32_t stratum_incoming = 0;
	bool p2p = false;
	uint32_t peers = 0;
	uint32_t peers_in = 0;
	uint64_t peer_list = 0;
	uint64_t proven = 0;
	std::vector<FoundBlock> found;
	std::map<uint64_t, uint64_t> payouts;
	int64_t now = 0;
	uint64_t uptime = 0;
};

// The node must not be null; both callers return early in that case. The values are read one after
// another, not as one atomic snapshot.
Figures take_figures(quorix* node)
{
	Figures f;
	f.now = wall_seconds();
	f.status = console_status::collect_status(node, true);
	if (StratumServer* stratum = node->stratum_server()) {
		f.stratum = true;
		// As the status report does: the ring moves on to now first.
		stratum->update_hashrate_data(0, static_cast<uint64_t>(steady_seconds()));
		f.stratum_stats = stratum->get_stats();
		f.stratum_connections = stratum->num_connections();
		f.stratum_incoming = stratum->num_incoming_connections();
	}
	if (P2PServer* p2p = node->p2p_server()) {
		f.p2p = true;
		f.peers = p2p->num_connections();
		f.peers_in = p2p->num_incoming_connections();
		f.peer_list = p2p->peer_list_size();
		f.proven = p2p->proven_peer_count();
	}
	f.found = node->found_blocks();
	for (const auto& p : node->payouts()) {
		// Keyed by height so that a found block can look up its payout; if a height occurs twice,
		// the later entry wins.
		f.payouts[p.first] = p.second;
	}
	const uint64_t start = node->start_time();
	const uint64_t now = static_cast<uint64_t>(steady_seconds());
	// A start time of 0 counts as unknown. The comparison also keeps the unsigned subtraction from
	// wrapping: start 500 and now 530 give 30, while now 499 gives 0.
	f.uptime = (start && (now > start)) ? (now - start) : 0;
	return f;
}

} // namespace

std::string NodeHttp::status_json()
{
	using http_content::json_string;
	if (!m_node) {
		return "{}";
	}
	Figures f = take_figures(m_node);
	const console_status::StatusFigures& s = f.status;

	std::vector<StratumServer::WorkerInfo> workers;
	StatusHistory history;
	bool workers_known;
	{
		// Copied under the lock, so that the long string building below does not block sampling or
		// the rig updates.
		std::lock_guard<std::mutex> lock(m_shared->lock);
		workers = m_shared->workers;
		workers_known = m_shared->workers_known;
		history = m_shared->history;
	}
	// The stored history only fills gaps: where the node itself knows a payout for a height, its
	// amount stays. Payouts loaded from the history file thus still show for heights the node does
	// not list.
	for (const StatusHistory::Payout& p : history.payouts()) {
		if (f.payouts.count(p.height) == 0) {
			f.payouts[p.height] = p.amount;
		}
	}

	std::string j = "{";
	j += "\"time\":" + std::to_string(f.now);
	j += ",\"uptime\":" + u64s(f.uptime);

	// A negative score is shown as 0, as it is in the metrics.
	j += ",\"health\":{\"score\":" + std::to_string(std::max<int32_t>(s.health.score, 0)) + ",\"problems\":[";
	for (size_t i = 0; i < s.health.problems.size(); ++i) {
		j += (i ? "," : "") + json_string(s.health.problems[i]);
	}
	j += "]}";

	j += ",\"node\":{\"wallet\":" + json_string(s.wallet_text) +
		",\"mainchain_height\":" + u64s(s.template_height) + ",\"network_hashrate\":" + u64s(s.network_hashrate) +
		",\"chain\":" + json_string(s.chain_id) + "}";

	// The difficulty has a high and a low 64-bit half, so it is sent as a string: a JavaScript
	// number is exact only up to 2^53. Height and time of the tip are read only if there is one,
	// and are 0 otherwise.
	j += ",\"sidechain\":{\"height\":" + u64s(s.has_tip ? s.tip_height : 0) + ",\"has_tip\":" + (s.has_tip ? "true" : "false") +
		",\"difficulty\":" + json_string(dec(s.sidechain_difficulty)) + ",\"hashrate\":" + u64s(s.pool_hashrate) +
		",\"last_share_time\":" + u64s(s.has_tip ? s.tip_timestamp : 0) +
		",\"window_blocks\":" + u64s(s.blocks) + ",\"window_uncles\":" + u64s(s.uncles) + ",\"window_orphans\":" + u64s(s.orphans) +
		",\"window_duration\":" + u64s(s.window_duration()) + "}";

	const StratumServer::Stats& st = f.stratum_stats;
	j += ",\"you\":{\"stratum\":" + std::string(f.stratum ? "true" : "false") +
		",\"hashrate_15m\":" + u64s(st.hashrate_15m) + ",\"hashrate_1h\":" + u64s(st.hashrate_1h) + ",\"hashrate_24h\":" + u64s(st.hashrate_24h) +
		",\"pool_side_hashrate\":" + u64s(s.own_hashrate) +
		",\"window_shares\":" + u64s(s.own_block_total()) + ",\"window_uncles\":" + u64s(s.own_uncle_total()) + ",\"window_orphans\":" + u64s(s.own_orphans) +
		",\"reward_share\":" + json_string(fixed3(s.reward_share)) + ",\"expected_payout\":" + u64s(s.own_reward) +
		",\"shares_found\":" + u64s(st.shares_found) + ",\"shares_failed\":" + u64s(st.shares_failed) +
		",\"last_share_found_time\":" + std::to_string(st.last_share_found_time) +
		",\"average_effort\":" + json_string(fixed3(st.average_effort)) + ",\"current_effort\":" + json_string(fixed3(st.current_effort)) +
		",\"connections\":" + u64s(f.stratum_connections) + "}";

	// Taking away the smaller of the two counts keeps the result at 0 or above: 5 connections with
	// 6 incoming give 0 and not 4294967295.
	j += ",\"peers\":{\"p2p\":" + std::string(f.p2p ? "true" : "false") + ",\"count\":" + u64s(f.peers) + ",\"in\":" + u64s(f.peers_in) +
		",\"out\":" + u64s(f.peers - std::min(f.peers, f.peers_in)) + ",\"known\":" + u64s(f.peer_list) +
		",\"proven\":" + u64s(f.proven) + "}";

	j += ",\"rigs_known\":" + std::string(workers_known ? "true" : "false") + ",\"rigs\":[";
	for (size_t i = 0; i < workers.size(); ++i) {
		const StratumServer::WorkerInfo& w = workers[i];
		// The separator is made a std::string because two plain character pointers cannot be
		// added. A rig with no hashrate gets an empty text.
		j += std::string(i ? "," : "") + "{\"name\":" + json_string(w.name) + ",\"hashrate\":" + u64s(w.hashrate) +
			",\"hashrate_text\":" + json_string(w.hashrate ? hashrate_text(w.hashrate) : std::string()) +
			",\"difficulty\":" + json_string(dec(w.difficulty)) + ",\"uptime\":" + u64s(w.uptime) +
			",\"last_share\":" + std::to_string(w.last_share) + ",\"shares_found\":" + u64s(w.shares_found) +
			",\"shares\":" + u64s(w.shares_submitted) + "}";
	}
	j += "]";

	// The count covers all recorded blocks, while the list stops at PAGE_BLOCKS. With 25 found,
	// the count is 25 and the newest 20 are listed.
	j += ",\"blocks_found\":" + u64s(f.found.size()) + ",\"blocks\":[";
	size_t listed = 0;
	for (auto it = f.found.rbegin(); (it != f.found.rend()) && (listed < PAGE_BLOCKS); ++it, ++listed) {
		// Two hex digits per byte and a terminating zero; the buffer starts zeroed, so the text
		// ends where the stream stops writing.
		char id[HASH_SIZE * 2 + 1] = {};
		log::Stream ids(id, sizeof(id));
		ids << it->id;
		auto p = f.payouts.find(it->height);
		// An unknown payout is null, which a reader can tell from an amount of 0.
		j += std::string(listed ? "," : "") + "{\"height\":" + u64s(it->height) + ",\"hash\":" + json_string(id) +
			",\"time\":" + std::to_string(it->timestamp) + ",\"payout\":" + ((p != f.payouts.end()) ? u64s(p->second) : "null") +
			",\"payout_text\":" + ((p != f.payouts.end()) ? json_string(log_text(log::Amount{ p->second })) : "null") + "}";
	}
	j += "]";

	// The chart series, oldest first, with the figures of this moment as the last point.
	std::string t, hr, pool, shares, pin, pout;
	// Every call appends to all six lists, so the same index means the same moment in each. The
	// time list is empty only before the first call, so it decides the separator for all of them.
	auto add = [&](const StatusHistory::Sample& x) {
		const char* sep = t.empty() ? "" : ",";
		t += sep + std::to_string(x.time);
		hr += sep + u64s(x.hashrate);
		pool += sep + u64s(x.pool_hashrate);
		shares += sep + u64s(x.shares);
		pin += sep + u64s(x.peers_in);
		pout += sep + u64s(x.peers_out);
	};
	for (const StatusHistory::Sample& x : history.samples()) {
		// Samples from this very second, or from later if the clock was set back, are skipped, so
		// the live point added below has the latest time of the series.
		if (x.time < f.now) {
			add(x);
		}
	}
	// The share count is left at its default here, as the increase since the last sample is worked
	// out only in sample_now().
	StatusHistory::Sample live;
	live.time = f.now;
	live.hashrate = st.hashrate_15m;
	live.pool_hashrate = s.pool_hashrate;
	live.peers_in = f.peers_in;
	live.peers_out = f.peers - std::min(f.peers, f.peers_in);
	add(live);
	// The same figures once more as formatted text, for display. Without a pool hashrate the
	// window's duration cannot be estimated, so it reads "unknown".
	j += ",\"text\":{\"network_hashrate\":" + json_string(hashrate_text(s.network_hashrate)) +
		",\"pool_hashrate\":" + json_string(hashrate_text(s.pool_hashrate)) +
		",\"hashrate_15m\":" + json_string(hashrate_text(st.hashrate_15m)) +
		",\"hashrate_1h\":" + json_string(hashrate_text(st.hashrate_1h)) +
		",\"hashrate_24h\":" + json_string(hashrate_text(st.hashrate_24h)) +
		",\"pool_side_hashrate\":" + json_string(hashrate_text(s.own_hashrate)) +
		",\"expected_payout\":" + json_string(log_text(log::Amount{ s.own_reward })) +
		",\"window_duration\":" + json_string(s.pool_hashrate ? log_text(log::Duration{ s.window_duration() }) : std::string("unknown")) + "}";

	j += ",\"history\":{\"time\":[" + t + "],\"hashrate\":[" + hr + "],\"pool_hashrate\":[" + pool + "],\"shares\":[" + shares +
		"],\"peers_in\":[" + pin + "],\"peers_out\":[" + pout + "]}";

	j += "}";
	return j;
}

std::string NodeHttp::metrics_text()
{
	using http_content::MetricsWriter;
	using Type = MetricsWriter::Type;
	MetricsWriter m;
	if (!m_node) {
		return m.text();
	}
	const Figures f = take_figures(m_node);
	const console_status::StatusFigures& s = f.status;
	const StratumServer::Stats& st = f.stratum_stats;

	m.family("quorix_health_score", Type::Gauge, "Node health out of 10, as the console's status command reports it");
	m.sample(std::max<int32_t>(s.health.score, 0));
	m.family("quorix_health_problem", Type::Gauge, "1 for each problem the health check found");
	// One series per problem, with the text as its label. A healthy node gets the family's header
	// and no samples.
	for (const char* p : s.health.problems) {
		m.sample(1, { { "problem", p } });
	}

	m.family("quorix_mainchain_height", Type::Gauge, "Height of the Monero block being mined (the block template's height)");
	m.sample_u64(s.template_height);
	m.family("quorix_network_hashrate_hashes_per_second", Type::Gauge, "Monero network hashrate: the daemon's difficulty over 120 seconds");
	m.sample_u64(s.network_hashrate);

	m.family("quorix_sidechain_height", Type::Gauge, "Side-chain height of the chain tip (0 without one)");
	m.sample_u64(s.has_tip ? s.tip_height : 0);
	m.family("quorix_sidechain_difficulty", Type::Gauge, "Current side-chain difficulty");
	// The factor is 2^64, the weight of the high half. The sum is a double and so rounded: hi 1
	// and lo 5 give 2^64, with the 5 lost. The JSON carries the exact digits.
	m.sample(static_cast<double>(s.sidechain_difficulty.hi) * 18446744073709551616.0 + static_cast<double>(s.sidechain_difficulty.lo));
	m.family("quorix_sidechain_hashrate_hashes_per_second", Type::Gauge, "Pool hashrate: side-chain difficulty over its block time");
	m.sample_u64(s.pool_hashrate);
	m.family("quorix_sidechain_last_share_timestamp_seconds", Type::Gauge, "Timestamp of the chain tip's share, from anyone (0 without a tip)");
	m.sample_u64(s.has_tip ? s.tip_timestamp : 0);

	m.family("quorix_pplns_window_shares", Type::Gauge, "Shares in the PPLNS window, by kind");
	m.sample_u64(s.blocks, { { "kind", "block" } });
	m.sample_u64(s.uncles, { { "kind", "uncle" } });
	m.sample_u64(s.orphans, { { "kind", "orphan" } });
	m.family("quorix_pplns_window_duration_seconds", Type::Gauge, "Time the PPLNS window's weight takes at the pool's hashrate (0 when unknown)");
	m.sample_u64(s.window_duration());

	m.family("quorix_own_pplns_shares", Type::Gauge, "This wallet's shares in the PPLNS window, by kind");
	m.sample_u64(s.own_block_total(), { { "kind", "block" } });
	m.sample_u64(s.own_uncle_total(), { { "kind", "uncle" } });
	m.sample_u64(s.own_orphans, { { "kind", "orphan" } });
	m.family("quorix_pool_side_hashrate_hashes_per_second", Type::Gauge, "This wallet's hashrate as the PPLNS window shows it");
	m.sample_u64(s.own_hashrate);
	m.family("quorix_block_reward_share_ratio", Type::Gauge, "Part of the next block's reward that goes to this wallet");
	// The figure is a percentage, while the metric is a ratio: 2.5 becomes 0.025.
	m.sample(s.reward_share / 100.0);
	m.family("quorix_expected_payout_atomic_units", Type::Gauge, "This wallet's payout if the pool found the next block now (1e-12 XMR)");
	m.sample_u64(s.own_reward);

	// Without a Stratum server these families are missing altogether, so that a node without one
	// does not look like one whose miners stand still.
	if (f.stratum) {
		m.family("quorix_hashrate_hashes_per_second", Type::Gauge, "This node's Stratum hashrate, by estimate window");
		m.sample_u64(st.hashrate_15m, { { "window", "15m" } });
		m.sample_u64(st.hashrate_1h, { { "window", "1h" } });
		m.sample_u64(st.hashrate_24h, { { "window", "24h" } });
		m.family("quorix_stratum_hashes_total", Type::Counter, "Hashes of the Stratum shares this node's miners submitted");
		m.sample_u64(st.total_hashes);
		m.family("quorix_stratum_shares_total", Type::Counter, "Stratum shares this node's miners submitted");
		m.sample_u64(st.total_stratum_shares);
		m.family("quorix_shares_found_total", Type::Counter, "Side-chain shares this node's miners found (starts again on a switch of chain)");
		m.sample_u64(st.shares_found);
		m.family("quorix_shares_failed_total", Type::Counter, "Side-chain shares this node's miners found that could not be added");
		m.sample_u64(st.shares_failed);
		m.family("quorix_last_share_found_timestamp_seconds", Type::Gauge, "When this node's miners last found a side-chain share (0 never)");
		m.sample(static_cast<double>(st.last_share_found_time));
		m.family("quorix_effort_ratio", Type::Gauge, "Effort of this node's miners: hashes done over the side-chain difficulty");
		// Percent to ratio again: an effort of 150 is written as 1.5, meaning one and a half times
		// the difficulty.
		m.sample(st.average_effort / 100.0, { { "kind", "average" } });
		m.sample(st.current_effort / 100.0, { { "kind", "current" } });
		m.family("quorix_stratum_connections", Type::Gauge, "Stratum connections open");
		m.sample_u64(f.stratum_connections);
	}

	if (f.p2p) {
		m.family("quorix_peers", Type::Gauge, "Connections to other nodes of the pool, by direction");
		m.sample_u64(f.peers_in, { { "direction", "in" } });
		m.sample_u64(f.peers - std::min(f.peers, f.peers_in), { { "direction", "out" } });
		m.family("quorix_peer_list_size", Type::Gauge, "Addresses of other nodes this node knows");
		m.sample_u64(f.peer_list);
		m.family("quorix_proven_peers", Type::Gauge, "Known addresses of other nodes that sent this node a share new to its chain");
		m.sample_u64(f.proven);
	}

	m.family("quorix_blocks_found_total", Type::Counter, "Monero blocks found by the pool that this node recorded");
	m.sample_u64(f.found.size());
	m.family("quorix_last_block_found_timestamp_seconds", Type::Gauge, "When the pool last found a Monero block (0 never)");
	// back() must not be called on an empty list, hence the test. The newest block is at the end,
	// which is why the JSON walks the list backwards.
	m.sample(f.found.empty() ? 0.0 : static_cast<double>(f.found.back().timestamp));
	m.family("quorix_uptime_seconds", Type::Gauge, "Seconds since the node started");
	m.sample_u64(f.uptime);

	// Loaded once into a local, so the test and the four reads use the same pointer even if the
	// member is cleared in between.
	if (const HTTPServer* server = m_serverSeen.load()) {
		m.family("quorix_http_requests_refused_total", Type::Counter, "HTTP requests and connections this server refused, by reason");
		m.sample_u64(server->refused_malformed(), { { "reason", "malformed" } });
		m.sample_u64(server->refused_rate(), { { "reason", "rate" } });
		m.sample_u64(server->refused_connections(), { { "reason", "connections" } });
		m.sample_u64(server->refused_busy(), { { "reason", "busy" } });
	}
	return m.text();
}

} // namespace quorix

/*
 * Starts regtest daemons and pool nodes on loopback and links the nodes into a peer-to-peer
 * network. A node first copies its daemon's block headers and miner data over JSON-RPC, then the
 * ZMQ reader's callbacks keep those records current. Callbacks store data under m_recordsLock and
 * post heavier work, such as template updates, share re-checks and reconnects, to one worker
 * thread per node, which runs tasks in order. Shares are built on that worker too. Start-up goes
 * records, side chain, template, ZMQ, P2P, and shutdown takes the threads that call into the node
 * down before the objects they use.
 */
#include "support/multi_node.h"

#include "daemon_records.h"
#include "key_cache.h"
#include "log.h"
#include "support/share_factory.h"

#include <curl/curl.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <future>

namespace quorix {

static constexpr char log_category_prefix[] = "Harness ";

namespace test {

// One instance serves the nodes on all their threads at once, which works because calculate()
// keeps no state.
HarnessHasher HarnessNode::s_hasher;

namespace {

size_t append_body(char* p, size_t size, size_t n, void* out)
{
	// libcurl may deliver a reply in several pieces, so each is appended. Returning any other
	// count than the one received would make it abort the transfer.
	static_cast<std::string*>(out)->append(p, size * n);
	return size * n;
}

} // namespace

std::string daemon_json_rpc(int rpc_port, const std::string& method, const std::string& params_json, int timeout_ms)
{
	CURL* c = curl_easy_init();
	if (!c) {
		return {};
	}
	const std::string url = "http://127.0.0.1:" + std::to_string(rpc_port) + "/json_rpc";
	// params_json is pasted in unescaped, so it must already be valid JSON. With "get_block_count"
	// and "{}" the request ends in "method":"get_block_count","params":{}}.
	const std::string req = R"({"jsonrpc":"2.0","id":"0","method":")" + method + R"(","params":)" + params_json + "}";
	std::string body;
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	// libcurl keeps only the pointer to the POST data, so req has to live until the transfer is
	// over.
	curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.c_str());
	curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
	// Proxy settings from the environment must not catch calls to loopback.
	curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
	// Calls come from several threads, so libcurl's timeouts must not rely on signals.
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	long status = 0;
	if (curl_easy_perform(c) == CURLE_OK) {
		curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	}
	curl_easy_cleanup(c);
	// status stays 0 when the transfer failed, so a partly received body is dropped here as well.
	// A 200 reply can still carry a JSON-RPC error, which is left to the caller to notice.
	if (status != 200) {
		body.clear();
	}
	return body;
}

HarnessNode::HarnessNode(uint32_t index, std::vector<DaemonEndpoint> daemons, const HarnessNodeOptions& options)
	: m_index(index)
	, m_daemons(std::move(daemons))
	, m_options(options)
{
	uv_rwlock_init_checked(&m_zmqLock);
}

HarnessNode::~HarnessNode()
{
	stop();
	uv_rwlock_destroy(&m_zmqLock);
}

bool HarnessNode::start(std::string& error)
{
	m_startTime = static_cast<uint64_t>(steady_seconds());
	if (m_options.data_dir.empty()) {
		m_ownDir.reset(new TempDir("node" + std::to_string(m_index)));
		m_dataDir = m_ownDir->path();
	}
	else {
		m_dataDir = m_options.data_dir;
	}

	const std::string config_path = m_dataDir + "/sidechain_config.json";
	{
		// The inner scope closes the file before anything is given its path to read.
		std::ofstream f(config_path, std::ios::binary | std::ios::trunc);
		f << m_options.sidechain_config;
		if (!f.good()) {
			error = "cannot write " + config_path;
			return false;
		}
	}

	m_params.m_sidechainConfig = config_path;
	m_params.set_data_dir(m_dataDir);
	m_params.m_blockCache = m_options.block_cache;
	m_params.m_p2pPeerList = m_options.addpeers;
	m_params.m_wallet = make_test_wallet(m_options.wallet).wallet;
	for (const DaemonEndpoint& d : m_daemons) {
		Params::Host h;
		h.m_address = "127.0.0.1";
		h.m_rpcPort = static_cast<uint32_t>(d.rpc_port);
		h.m_zmqPort = static_cast<uint32_t>(d.zmq_pub_port);
		h.m_displayName = "127.0.0.1:RPC " + std::to_string(d.rpc_port) + ":ZMQ " + std::to_string(d.zmq_pub_port);
		m_params.m_hosts.push_back(h);
	}
	// Checked before the first current_daemon() call, which takes a remainder by the number of
	// daemons and cannot work with none.
	if (m_params.m_hosts.empty()) {
		error = "no daemon";
		return false;
	}

	m_worker = std::thread(&HarnessNode::worker_proc, this);

	if (!load_daemon_state(error)) {
		return false;
	}

	// The objects are built in order of need: the records are already loaded for the side chain,
	// the template takes a pointer to the side chain, and all three exist before the ZMQ reader
	// can deliver its first callback.
	m_sideChain.reset(new SideChain(this, NetworkType::Mainnet));
	m_mempool.reset(new Mempool());
	m_template.reset(new BlockTemplate(m_sideChain.get(), &s_hasher));

	if (!connect_zmq(error)) {
		return false;
	}
	m_zmqLastActive = static_cast<uint64_t>(steady_seconds());

	m_p2pPort = m_options.p2p_port ? m_options.p2p_port : MonerodProcess::free_port();
	// Only the server's copy gets the listen address; m_params, which params() hands out, is left
	// as it was.
	Params p = m_params;
	p.m_p2pAddresses = m_options.listen_address + ":" + std::to_string(m_p2pPort);
	m_p2p.reset(new P2PTestServer(*m_sideChain, p, this));

	m_startupComplete = true;
	return true;
}

void HarnessNode::stop()
{
	// The first caller does the work and later ones return at once, so the destructor can follow
	// an explicit stop(). The flag is also what makes a reconnect still waiting in the queue
	// return early.
	if (m_stopped.exchange(true)) {
		return;
	}
	m_startupComplete = false;

	// The reader calls into this node: it goes first. Then the server (its loop and timer), then the worker.
	{
		WriteLock lock(m_zmqLock);
		m_zmq.reset();
	}
	// The server holds a reference to the side chain, so it must be gone before m_sideChain is
	// reset below.
	m_p2p.reset();
	{
		std::lock_guard<std::mutex> lock(m_workLock);
		m_workerQuit = true;
	}
	m_workCond.notify_all();
	if (m_worker.joinable()) {
		m_worker.join();
	}
	// The worker has been joined, so no task can still use these. The template goes before the
	// side chain it points to.
	m_template.reset();
	m_sideChain.reset();
	m_mempool.reset();
}

bool HarnessNode::get_chain_main_by_hash(const hash& id, ChainMain& data) const
{
	std::lock_guard<std::mutex> lock(m_recordsLock);
	auto it = m_byId.find(id);
	if (it == m_byId.end()) {
		return false;
	}
	data = it->second;
	return true;
}

// Heights here are the moved ones: with the default offset of 3000320, the daemon's block 5 is
// found at 3000325. On a miss, data is left untouched.
bool HarnessNode::get_chain_main_by_height(uint64_t height, ChainMain& data) const
{
	std::lock_guard<std::mutex> lock(m_recordsLock);
	auto it = m_byHeight.find(height);
	if (it == m_byHeight.end()) {
		return false;
	}
	data = it->second;
	return true;
}

MinerData HarnessNode::get_miner_data() const
{
	std::lock_guard<std::mutex> lock(m_recordsLock);
	return m_minerData;
}

void HarnessNode::submit_block_async(std::vector<uint8_t>&& blob, const BlockSource&)
{
	// Every share meets the regtest difficulty of 1 with this hasher: Monero blocks are not the network's business.
	(void)blob;
}

void HarnessNode::update_block_template_async(bool)
{
	// Posted because the caller may be the ZMQ reader's thread, while updates belong on the
	// worker. Checking m_template is enough: the mempool is created before it and destroyed after
	// it.
	post([this]() {
		if (m_template) {
			m_template->update(get_miner_data(), *m_mempool, m_params);
		}
	});
}

bool HarnessNode::zmq_reader_running() const
{
	// The reader is replaced by reconnect() and removed by stop() on other threads, so even the
	// null check needs the lock.
	ReadLock lock(m_zmqLock);
	return m_zmq && m_zmq->is_running();
}

void HarnessNode::reconnect_to_host_async()
{
	++m_reconnectRequests;
	// One reconnect at a time, like the node's async handle: requests while one waits fold into it.
	if (!m_reconnectQueued.exchange(true)) {
		post([this]() {
			// Cleared before the reconnect runs, so a request that arrives during it queues
			// another one instead of being lost.
			m_reconnectQueued = false;
			reconnect();
		});
	}
}

bool HarnessNode::block_template_updated_at(uint64_t& seconds) const
{
	// 0 stands for both "no template" and "never updated", and either gives false.
	seconds = m_template ? m_template->last_updated() : 0;
	return seconds != 0;
}

void HarnessNode::handle_tx(TxMempoolData& tx)
{
	m_zmqLastActive = static_cast<uint64_t>(steady_seconds());
	if (m_mempool) {
		m_mempool->add(tx);
	}
}

void HarnessNode::handle_miner_data(MinerData& data)
{
	m_zmqLastActive = static_cast<uint64_t>(steady_seconds());
	{
		std::lock_guard<std::mutex> lock(m_recordsLock);
		m_minerData = data;
		m_minerData.height += m_options.mainchain_height_offset;
		m_minerData.mark_received();
	}
	if (m_sideChain) {
		// A fresh copy with the height already moved. get_miner_data() takes m_recordsLock, which
		// is not recursive, so this has to come after the block above.
		MinerData d = get_miner_data();
		m_sideChain->submit_waiting_monero_blocks(d);
	}
	update_block_template_async(false);
}

void HarnessNode::handle_chain_main(ChainMain& feed, std::string_view, const std::vector<hash>&)
{
	m_zmqLastActive = static_cast<uint64_t>(steady_seconds());
	ChainMain data = feed;
	data.height += m_options.mainchain_height_offset;
	{
		std::lock_guard<std::mutex> lock(m_recordsLock);
		ChainMain& c = m_byHeight[data.height];
		if (!c.id.empty()) {
			// Another block may have held this height before a reorganisation. Its id must go, or
			// a lookup by hash would still find the replaced block.
			m_byId.erase(c.id);
		}
		// The feed's record has no difficulty: the one read at start-up (or the miner data's) stays.
		const difficulty_type diff = data.difficulty.empty() ? (c.difficulty.empty() ? m_minerData.difficulty : c.difficulty) : data.difficulty;
		// c refers to the stored record, so the old difficulty had to be read before this
		// overwrites it.
		c = data;
		c.difficulty = diff;
		if (!c.id.empty()) {
			m_byId[c.id] = c;
		}
	}
	post([this]() {
		if (m_sideChain) {
			m_sideChain->reverify_open_shares();
		}
	});
}

bool HarnessNode::make_share(hash* id)
{
	// The work may still run after a wait that gave up: it writes only into what it shares with this call.
	struct Made
	{
		bool added = false;
		hash id;
	};
	auto made = std::make_shared<Made>();
	const bool ran = run_on_worker([this, made]() {
		// Being on the worker keeps this update from overlapping the posted ones, and lets
		// m_extraNonce be a plain integer. A new extra nonce per call sets apart shares made from
		// otherwise equal templates.
		m_template->update(get_miner_data(), *m_mempool, m_params);
		uint32_t template_id;
		const uint32_t extra_nonce = ++m_extraNonce;
		{
			// The template id and the share's hash are read under one lock so that both describe
			// the same template. An id of 0 is treated below as having no template to submit to.
			ReadLock lock(m_template->lock());
			template_id = m_template->template_id();
			made->id = m_template->calc_sidechain_hash(extra_nonce);
		}
		made->added = (template_id != 0) && m_template->submit_sidechain_block(template_id, 0, extra_nonce);
	});
	if (!ran) {
		return false;
	}
	// Filled in whenever the task ran, even if the share was not added, so the return value must
	// be checked as well.
	if (id) {
		*id = made->id;
	}
	return made->added;
}

const DaemonEndpoint& HarnessNode::current_daemon() const
{
	// m_hostIndex only grows and is wrapped here: with 2 daemons, index 3 means daemon 1.
	return m_daemons[m_hostIndex.load() % m_daemons.size()];
}

hash HarnessNode::tip_id() const
{
	if (!m_sideChain) {
		return hash();
	}
	// The tip is owned by the side chain, so its id is copied while the index is locked and the
	// pointer is not kept.
	ReadLock lock(*m_sideChain->index_lock());
	const PoolBlock* tip = m_sideChain->chain_tip();
	return tip ? tip->m_sidechainId : hash();
}

bool HarnessNode::run_on_worker(std::function<void()> f, int timeout_ms)
{
	// Shared with the task, which may finish after this call timed out. For the same reason f must
	// not refer to the caller's locals. Called from the worker itself, this can only time out, as
	// the task cannot start until the caller returns.
	auto done = std::make_shared<std::promise<void>>();
	std::future<void> fut = done->get_future();
	{
		std::lock_guard<std::mutex> lock(m_workLock);
		if (m_workerQuit) {
			return false;
		}
		m_work.emplace_back([f, done]() {
			f();
			done->set_value();
		});
	}
	m_workCond.notify_all();
	return fut.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

void HarnessNode::post(std::function<void()> f)
{
	{
		std::lock_guard<std::mutex> lock(m_workLock);
		if (m_workerQuit) {
			return;
		}
		m_work.emplace_back(std::move(f));
	}
	m_workCond.notify_all();
}

void HarnessNode::worker_proc()
{
	for (;;) {
		std::function<void()> f;
		{
			std::unique_lock<std::mutex> lock(m_workLock);
			m_workCond.wait(lock, [this]() { return m_workerQuit || !m_work.empty(); });
			if (m_workerQuit) {
				// Waiters of run_on_worker give up on their own deadline.
				m_work.clear();
				return;
			}
			f = std::move(m_work.front());
			m_work.pop_front();
		}
		// Run with m_workLock released, so a task can post further tasks and other threads can
		// queue while it runs.
		f();
	}
}

bool HarnessNode::load_daemon_state(std::string& error)
{
	const int port = current_daemon().rpc_port;

	rapidjson::Document doc;
	const std::string count_body = daemon_json_rpc(port, "get_block_count", "{}", 10000);
	doc.Parse(count_body.c_str());
	if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("result") || !doc["result"].HasMember("count")) {
		error = "get_block_count failed: " + count_body;
		return false;
	}
	const uint64_t count = doc["result"]["count"].GetUint64();

	const uint64_t offset = m_options.mainchain_height_offset;
	std::map<uint64_t, ChainMain> by_height;
	// The count includes the genesis block: after 3 generated blocks it is 4, and heights 0 to 3
	// are read.
	for (uint64_t h = 0; h < count; ++h) {
		const std::string body = daemon_json_rpc(port, "get_block_header_by_height", "{\"height\":" + std::to_string(h) + "}", 10000);
		ChainMain c;
		if (!read_block_header_reply(body.data(), body.size(), c)) {
			error = "get_block_header_by_height " + std::to_string(h) + " failed: " + body;
			return false;
		}
		c.height += offset;
		by_height[c.height] = c;
	}

	const std::string miner_body = daemon_json_rpc(port, "get_miner_data", "{}", 10000);
	MinerData data;
	if (read_miner_data_reply(miner_body.data(), miner_body.size(), data) != MinerDataReply::Ok) {
		error = "get_miner_data failed: " + miner_body;
		return false;
	}
	data.mark_received();
	data.height += offset;

	// The members are replaced only after every reply was read, so a failed reconnect leaves the
	// previous records whole, and the lock is not held during the slow RPC calls.
	std::lock_guard<std::mutex> lock(m_recordsLock);
	m_byHeight = std::move(by_height);
	m_byId.clear();
	for (const auto& it : m_byHeight) {
		m_byId[it.second.id] = it.second;
	}
	// The genesis block seeds RandomX for the whole short regtest chain; the moved heights look for it 2048 lower
	// too. By height only: the id belongs to the real record.
	if ((offset >= 2048) && m_byHeight.count(offset)) {
		ChainMain seed = m_byHeight[offset];
		seed.height = offset - 2048;
		m_byHeight[seed.height] = seed;
	}
	m_minerData = data;
	return true;
}

bool HarnessNode::connect_zmq(std::string& error)
{
	try {
		// Built before the lock is taken, so an exception from the constructor leaves m_zmq
		// unchanged and readers of the pointer do not wait for the connection.
		std::unique_ptr<ZMQReader> reader(new ZMQReader("127.0.0.1", static_cast<uint32_t>(current_daemon().zmq_pub_port), "", this));
		WriteLock lock(m_zmqLock);
		m_zmq = std::move(reader);
	}
	catch (const std::exception& e) {
		error = std::string("ZMQ reader: ") + e.what();
		return false;
	}
	return true;
}

void HarnessNode::reconnect()
{
	if (m_stopped.load()) {
		return;
	}

	// The next host; the old reader goes before the new one starts, as in the node.
	{
		WriteLock lock(m_zmqLock);
		m_zmq.reset();
	}
	// Advanced before the attempt, so if this host fails the next request tries the one after it.
	// Until then the node has no reader and zmq_reader_running() gives false.
	m_hostIndex = m_hostIndex.load() + 1;

	std::string error;
	if (!load_daemon_state(error) || !connect_zmq(error)) {
		LOGWARN(1, "node " << m_index << ": reconnect to host " << m_hostIndex.load() << " failed: " << error);
		return;
	}
	m_zmqLastActive = static_cast<uint64_t>(steady_seconds());
	++m_reconnectsDone;
	if (m_template) {
		m_template->update(get_miner_data(), *m_mempool, m_params);
	}
}

// ---------------------------------------------------------------------------------------------------------------------

MultiNodeNetwork::MultiNodeNetwork()
{
	// Set up once here, before any node thread exists that could call libcurl.
	curl_global_init(CURL_GLOBAL_ALL);
	create_key_derivation_cache();
	m_globalsUp = true;
}

MultiNodeNetwork::~MultiNodeNetwork()
{
	// The nodes and their threads must be gone before the process-wide state below is torn down.
	stop();
	if (m_globalsUp) {
		destroy_key_derivation_cache();
		curl_global_cleanup();
	}
}

bool MultiNodeNetwork::start_daemons(uint32_t n, uint64_t blocks)
{
	for (uint32_t i = 0; i < n; ++i) {
		std::unique_ptr<MonerodProcess> d(new MonerodProcess());
		if (!d->start()) {
			m_lastError = "daemon " + std::to_string(i) + ": " + d->last_error();
			return false;
		}
		if (blocks && !d->generate_blocks(blocks)) {
			m_lastError = "daemon " + std::to_string(i) + ": generateblocks failed\n" + d->output_tail();
			return false;
		}
		// Kept only once it is running and has its blocks. A failure leaves the daemons started
		// earlier in the list.
		m_daemons.push_back(std::move(d));
	}
	return true;
}

bool MultiNodeNetwork::add_nodes(uint32_t n, const HarnessNodeOptions& options)
{
	for (uint32_t k = 0; k < n; ++k) {
		const uint32_t i = node_count();
		std::vector<uint32_t> order;
		for (uint32_t j = 0; j < daemon_count(); ++j) {
			// Rotates the host list so that nodes spread over the daemons: with 3 daemons, node 1
			// gets 1, 2, 0 and node 4 gets the same.
			order.push_back((i + j) % daemon_count());
		}
		HarnessNodeOptions o = options;
		// Replaces the wallet from the options, so nodes added here get different ones by index.
		o.wallet = i;
		if (!add_node(o, order)) {
			return false;
		}
	}
	return true;
}

bool MultiNodeNetwork::add_node(const HarnessNodeOptions& options, const std::vector<uint32_t>& daemon_order)
{
	std::vector<DaemonEndpoint> daemons;
	for (uint32_t j : daemon_order) {
		daemons.push_back(endpoint(j));
	}
	// The node joins the list only after a successful start. Otherwise it is destroyed on return,
	// and its destructor stops whatever start() had already brought up.
	std::unique_ptr<HarnessNode> node(new HarnessNode(node_count(), daemons, options));
	std::string error;
	if (!node->start(error)) {
		m_lastError = "node " + std::to_string(node_count()) + ": " + error;
		return false;
	}
	m_nodes.push_back(std::move(node));
	return true;
}

bool MultiNodeNetwork::connect(uint32_t a, uint32_t b)
{
	HarnessNode& from = node(a);
	const int port = node(b).p2p_port();
	const std::string ip = node(b).listen_address();
	bool started = false;
	// The attempt is made on the server's own loop, and the result is true only if both the
	// hand-over and connect_to_peer succeed.
	if (!from.p2p().on_loop([&]() { started = from.p2p().connect_to_peer(false, ip.c_str(), port); })) {
		return false;
	}
	return started;
}

bool MultiNodeNetwork::connect_ring()
{
	for (uint32_t i = 0; i < node_count(); ++i) {
		if (!connect(i, (i + 1) % node_count())) {
			m_lastError = "connect " + std::to_string(i) + " -> " + std::to_string((i + 1) % node_count());
			return false;
		}
	}
	return true;
}

void MultiNodeNetwork::remove_node(uint32_t i)
{
	// The stopped node keeps its slot, so the other indices and node_count() do not change. Its
	// side chain, template and server are gone, so their accessors must not be used any more.
	m_nodes.at(i)->stop();
}

void MultiNodeNetwork::stop()
{
	// All nodes are stopped before any is destroyed, and the daemons they read from outlive them.
	// Both lists end up empty, so a second call finds nothing to do.
	for (auto it = m_nodes.rbegin(); it != m_nodes.rend(); ++it) {
		(*it)->stop();
	}
	m_nodes.clear();
	for (auto& d : m_daemons) {
		d->stop();
	}
	m_daemons.clear();
}

} // namespace test
} // namespace quorix

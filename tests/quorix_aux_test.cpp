// The node's merge-mining aux data (chain list and aux nonce from client jobs and donations) and the submission of
// aux-chain solutions to the clients. Clients are fakes handed to a node whose client list the test keeps.
#include "quorix.h"
#include "quorix_internal.h"

#include "block_template.h"
#include "merge_mining_client_json_rpc.h"
#include "merkle.h"
#include "miner.h"
#include "params.h"
#include "quorix_api.h"
#include "side_chain.h"
#include "side_chain_fixture.h"
#include "support/hex.h"
#include "support/log_lines.h"
#include "support/merge_mining_server.h"
#include "support/node_loop.h"
#include "support/share_factory.h"
#include "support/temp_dir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <dirent.h>
#include <uv.h>

namespace quorix {
namespace {

using test::count_containing;
using test::logged_lines;

// Puts one log line per row, so that a failed count shows everything that was captured.
std::string all(const std::vector<std::string>& lines)
{
	std::string s;
	for (const std::string& l : lines) s += l + "\n";
	return s;
}

// Byte i is tag + 7 * i modulo 256, so chain(0xA0) starts A0 A7 AE. Two different tags give hashes
// that differ in every byte, which makes the function fit for chain ids and aux hashes alike.
hash chain(uint8_t tag)
{
	hash h;
	for (size_t i = 0; i < HASH_SIZE; ++i) h.h[i] = static_cast<uint8_t>(tag + i * 7);
	return h;
}

std::string hex(const hash& h)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : h.h) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

// The merge-mining slot rule with OpenSSL's SHA-256: SHA-256(id || nonce LE32 || 'm'), first 4 bytes LE, mod n.
uint32_t slot_of(const hash& id, uint32_t nonce, uint32_t n)
{
	uint8_t buf[HASH_SIZE + 5];
	memcpy(buf, id.h, HASH_SIZE);
	// The nonce goes in byte by byte, lowest first, so the hashed bytes don't depend on the
	// machine's byte order: 0x01020304 is written as 04 03 02 01.
	for (int i = 0; i < 4; ++i) buf[HASH_SIZE + i] = static_cast<uint8_t>(nonce >> (i * 8));
	buf[HASH_SIZE + 4] = 'm';
	uint8_t md[SHA256_DIGEST_LENGTH];
	SHA256(buf, sizeof(buf), md);
	// The top byte is widened before its shift, because a value of 0x80 or more shifted by 24
	// doesn't fit a signed int.
	const uint32_t v = md[0] | (md[1] << 8) | (md[2] << 16) | (static_cast<uint32_t>(md[3]) << 24);
	return v % n;
}

// Tries nonces from 0 upwards and returns the first that gives each id a slot of its own among
// ids.size() slots. The ids have to be distinct: two equal ones collide under every nonce and the
// search would not end. A single id gets nonce 0, as its slot modulo 1 is 0. The order of the ids
// doesn't change the result.
uint32_t first_free_nonce(const std::vector<hash>& ids)
{
	const uint32_t n = static_cast<uint32_t>(ids.size());
	for (uint32_t nonce = 0;; ++nonce) {
		// The slots are marked afresh for each nonce, since a new nonce moves all the ids.
		std::vector<bool> used(n);
		bool ok = true;
		for (const hash& id : ids) {
			const uint32_t s = slot_of(id, nonce, n);
			if (used[s]) { ok = false; break; }
			used[s] = true;
		}
		if (ok) return nonce;
	}
}

// The blob is the same for each job, so jobs differ in chain id, aux hash and difficulty alone.
MergeMiningJob job_of(const hash& chain_id, const hash& aux_hash, uint64_t diff)
{
	MergeMiningJob j;
	j.chain_id = chain_id;
	j.aux_hash = aux_hash;
	j.aux_diff = difficulty_type(diff, 0);
	j.aux_blob = { 1, 2, 3 };
	return j;
}

// A client without a network: it hands out the job the test gave it, as often as it is asked, and
// records what is submitted. Job and submissions are guarded by one mutex, so the test may read
// them while another thread uses the client.
class FakeClient : public IMergeMiningClient
{
public:
	// Holds copies of all the arguments of one submit_solution call, so a test can look at them
	// after the caller's buffers are gone.
	struct Submission
	{
		std::vector<uint8_t> coinbase_merkle_proof;
		std::vector<uint8_t> hashing_blob;
		size_t nonce_offset;
		hash seed_hash;
		std::vector<uint8_t> blob;
		std::vector<hash> merkle_proof;
		uint32_t path;
	};

	// Replaces the job. A test calls it a second time to act as a chain that has moved on to
	// another aux hash.
	void set_job(const MergeMiningJob& j) { std::lock_guard<std::mutex> l(m_lock); m_job = j; m_hasJob = true; }

	bool get_job(MergeMiningJob& job) const override
	{
		std::lock_guard<std::mutex> l(m_lock);
		// Without a job the output is left as it was. An instance on which set_job was never
		// called plays the idle client in the tests.
		if (!m_hasJob) return false;
		job = m_job;
		return true;
	}

	void on_external_block(const PoolBlock&) override {}

	void submit_solution(const std::vector<uint8_t>& coinbase_merkle_proof, const uint8_t (&hashing_blob)[MM_HASHING_BLOB_SIZE],
		size_t nonce_offset, const hash& seed_hash, const std::vector<uint8_t>& blob, const std::vector<hash>& merkle_proof,
		uint32_t merkle_proof_path) override
	{
		std::lock_guard<std::mutex> l(m_lock);
		// The hashing blob arrives as a reference to a fixed-size array and is copied whole,
		// whatever part of it the block really uses.
		m_submissions.push_back(Submission{ coinbase_merkle_proof, std::vector<uint8_t>(hashing_blob, hashing_blob + MM_HASHING_BLOB_SIZE),
			nonce_offset, seed_hash, blob, merkle_proof, merkle_proof_path });
	}

	void api_status(log::Stream& s) const override { s << m_status; }

	// Setting m_full makes the client refuse work in advance. The node is expected to ask this
	// before it builds a solution, so submit_solution itself doesn't look at the flag.
	bool accepts_solutions() const override { return !m_full.load(); }
	std::atomic<bool> m_full{ false };

	// Returns a copy made under the lock, so the result doesn't change while a test goes through
	// it.
	std::vector<Submission> submissions() const { std::lock_guard<std::mutex> l(m_lock); return m_submissions; }

	// Written as it stands into the "chains" array of the merge_mining file, so it has to be a
	// complete JSON value.
	std::string m_status = "{}";

private:
	// Mutable because get_job and submissions are const and have to lock it too.
	mutable std::mutex m_lock;
	bool m_hasJob = false;
	MergeMiningJob m_job;
	std::vector<Submission> m_submissions;
};

// The node with a client list kept by the test.
class TestNode : public quorix
{
public:
	using quorix::quorix;

	// Replaces the node's own client list with the test's. The callback runs with m_clientsLock
	// held, and the mutex is not recursive, so a callback must not come back to this method or to
	// set_clients.
	void for_each_merge_mining_client(const std::function<void(IMergeMiningClient&)>& f) const override
	{
		std::lock_guard<std::mutex> l(m_clientsLock);
		for (IMergeMiningClient* c : m_clients) f(*c);
	}

	// Clients of other threads call back while the list is read: it is set under the lock.
	void set_clients(std::vector<IMergeMiningClient*> clients)
	{
		std::lock_guard<std::mutex> l(m_clientsLock);
		m_clients = std::move(clients);
	}

	mutable std::mutex m_clientsLock;
	// Plain pointers: the test owns the clients. Tests with only fake clients assign the list
	// directly, while those whose client has a thread of its own go through set_clients.
	std::vector<IMergeMiningClient*> m_clients;
};

// The time in microseconds that the node sees through fake_now. It moves only when a test writes
// it, so ages of donations come out exact.
std::atomic<int64_t> g_nowUs{ 0 };
int64_t fake_now() { return g_nowUs.load(); }

// In seconds, the unit of donation timestamps. SetUp multiplies it by 1000000 for the microsecond
// clock.
constexpr int64_t NOW = 1000000;

// Fixed chain data for the templates. The seed hash, test_hash(2), is looked for again in what the
// clients are given.
MinerData miner_data()
{
	MinerData d;
	d.major_version = 16;
	d.height = 3000000;
	d.prev_id = test::test_hash(1);
	d.seed_hash = test::test_hash(2);
	d.difficulty = difficulty_type(1000000000000ULL, 0);
	d.median_weight = 300000;
	d.already_generated_coins = UINT64_MAX;
	return d;
}

// Each test starts with the clock standing at NOW and without a node; it calls make_node, directly
// or through node_merge_mining, once its parameters are settled. Tests with a real client take the
// fake clock away first.
class NodeAux : public ::testing::Test
{
protected:
	void SetUp() override
	{
		set_main_thread();
		g_nowUs = NOW * 1000000;
		set_steady_clock_override(fake_now);
		m_params.m_wallet = test::make_test_wallet(0).wallet;
		m_params.m_lightMode = true;
	}

	void TearDown() override
	{
		// The node goes first, so that it doesn't see the clock change while it is still alive.
		m_node.reset();
		set_steady_clock_override(nullptr);
	}

	// With data_api the node writes its files below the temporary directory, where local_file
	// finds them. The parameters stay set for later nodes of the same test.
	void make_node(bool data_api = false)
	{
		if (data_api) {
			m_params.m_apiPath = m_dir.path();
			m_params.m_localStats = true;
		}
		// One node at a time: the node owns process-wide state (the background-job tracker).
		m_node.reset();
		// The pointer is emptied beforehand because reset(new ...) alone would construct the new
		// node before it destroyed the old one.
		m_node.reset(new TestNode(m_params));
		// The miner data goes in before the template is built from it. From here on there is a
		// template, whose id the tests use as their starting point.
		m_node->set_miner_data(miner_data());
		m_node->update_block_template();
	}

	// Reads the id under the template's read lock. The lock is released on return, so the id names
	// the current template only until the next rebuild.
	uint32_t template_id() const
	{
		ReadLock lock(m_node->block_template().lock());
		return m_node->block_template().template_id();
	}

	// Runs the default loop until the data-API writes have finished.
	void settle()
	{
		uv_loop_t* loop = uv_default_loop();
		// A first pass without blocking lets wake-ups that are already pending start their writes.
		// Only then does the count of active requests tell whether there is something to wait for.
		uv_run(loop, UV_RUN_NOWAIT);
		// Each pass may block until an event arrives, which is why it runs only while a request is
		// active. The limit of 100000 passes keeps a stuck request from holding the test forever.
		for (int i = 0; (i < 100000) && (loop->active_reqs.count > 0); ++i) uv_run(loop, UV_RUN_ONCE);
	}

	// A file that doesn't exist reads as an empty string, so a comparison with the expected
	// content fails instead of the read.
	std::string local_file(const char* name) const
	{
		std::ifstream f(m_dir.file(std::string("local/") + name));
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

	// The node's own chain takes a slot in the merge-mining tree beside the aux chains, so its id
	// belongs in each list given to first_free_nonce, and the tree has one leaf more than there
	// are aux chains. The reference points into the current node's side chain and must not be kept
	// across make_node.
	const hash& consensus() const { return m_node->side_chain().consensus_hash(); }

	// A new node whose one client serves job a, with a template that merge-mines it; returns the template's id.
	uint32_t node_merge_mining(FakeClient& client, const MergeMiningJob& a)
	{
		make_node();
		client.set_job(a);
		m_node->m_clients = { &client };
		// The job and the client list have to be in place by now. The nonzero chain id makes the
		// update rebuild the template as well, so the id returned below belongs to a template that
		// contains the job.
		m_node->update_aux_data(a.chain_id);
		return template_id();
	}

	// What the P2P server does with a peer's donation: store it, then update with its first chain id.
	void donate(const std::vector<MergeMiningJob>& jobs, int64_t at)
	{
		// The new list takes the place of the stored one. The time is in seconds, and an empty
		// list is stored without an update, which the caller then has to ask for.
		m_node->set_aux_job_donation(jobs, static_cast<uint64_t>(at));
		if (!jobs.empty()) m_node->update_aux_data(jobs.front().chain_id);
	}

	test::TempDir m_dir{ "aux" };
	Params m_params;
	std::unique_ptr<TestNode> m_node;
};

// Compares the chains in order as well as by content, since clients' chains have to come before
// donated ones.
void expect_aux(const MinerData& d, const std::vector<MergeMiningJob>& chains, uint32_t nonce)
{
	// Guards the indexing below. A failure here leaves only this helper, not the test that called
	// it.
	ASSERT_EQ(d.aux_chains.size(), chains.size());
	for (size_t i = 0; i < chains.size(); ++i) {
		EXPECT_EQ(d.aux_chains[i].chain_id, chains[i].chain_id) << i;
		EXPECT_EQ(d.aux_chains[i].aux_hash, chains[i].aux_hash) << i;
		EXPECT_EQ(d.aux_chains[i].difficulty, chains[i].aux_diff) << i;
	}
	EXPECT_EQ(d.aux_nonce, nonce);
}

TEST_F(NodeAux, ChainListAndNonceFromJobsAndDonations)
{
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	const MergeMiningJob a_donated = job_of(chain(0xA0), chain(0x12), 5);
	const MergeMiningJob b = job_of(chain(0xB0), chain(0x21), 2000);
	const MergeMiningJob c = job_of(chain(0xC0), chain(0x31), 3000);

	{
		SCOPED_TRACE("one client job, no donations: two chain ids, the first nonce that parts their slots");
		make_node();
		FakeClient client;
		client.set_job(a);
		FakeClient idle;
		// The idle client comes first, so a node that stopped at a client without a job, or gave
		// it a slot, would be noticed.
		m_node->m_clients = { &idle, &client };
		const uint32_t expected = first_free_nonce({ a.chain_id, consensus() });
		const auto lines = logged_lines(5, [&] { m_node->update_aux_data(hash()); });
		expect_aux(m_node->get_miner_data(), { a }, expected);
		EXPECT_EQ(count_containing(lines, "update_aux_data: n_aux_chains = 1, aux_nonce = " + std::to_string(expected)), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "merge mining donation"), 0u) << all(lines);
		// A zero chain id asks for no template and no file.
		EXPECT_EQ(count_containing(lines, "new aux data from chain"), 0u) << all(lines);
	}
	{
		SCOPED_TRACE("nothing: one chain id, nonce 0, empty list");
		make_node();
		// Only the consensus id is left, so there is one slot and nonce 0 fits at once. That
		// equals what a fresh node already holds, hence no line about a change.
		const auto lines = logged_lines(5, [&] { m_node->update_aux_data(hash()); });
		expect_aux(m_node->get_miner_data(), {}, 0);
		EXPECT_EQ(count_containing(lines, "n_aux_chains"), 0u) << all(lines);
	}
	{
		SCOPED_TRACE("a donation for a chain a client serves is ignored; the others are merge-mined after the clients");
		make_node();
		FakeClient client;
		client.set_job(a);
		m_node->m_clients = { &client };
		// Four slots: the client's chain, the two donated chains that are used, and the consensus
		// id.
		const uint32_t expected = first_free_nonce({ a.chain_id, b.chain_id, c.chain_id, consensus() });
		// The donation for chain 0xA0 carries another aux hash and difficulty 5, so the check
		// below for hash chain(0x11) and difficulty 1000 shows that the client's job won. The log
		// counts 3 donations stored and 2 used.
		const auto lines = logged_lines(5, [&] { donate({ b, a_donated, c }, NOW - 10); });
		expect_aux(m_node->get_miner_data(), { a, b, c }, expected);
		EXPECT_EQ(count_containing(lines, "update_aux_data: there are 3 aux chain datas for merge mining donation, last updated 10 seconds ago"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "update_aux_data: using 2 aux chain datas for merge mining donation"), 1u) << all(lines);
		// The first donation's chain asked for the update.
		EXPECT_EQ(count_containing(lines, "update_aux_data: new aux data from chain " + hex(b.chain_id)), 1u) << all(lines);
	}
	{
		SCOPED_TRACE("donations 1800 s old are still used, 1801 s old are stale");
		make_node();
		// The limit is inclusive: with the clock at NOW the age is exactly 1800 s.
		donate({ b }, NOW - 1800);
		expect_aux(m_node->get_miner_data(), { b }, first_free_nonce({ b.chain_id, consensus() }));

		// The same chain with a timestamp one second older replaces the usable donation, so the
		// chain drops out of the list and the nonce returns to 0.
		const auto lines = logged_lines(5, [&] { donate({ b }, NOW - 1801); });
		expect_aux(m_node->get_miner_data(), {}, 0);
		EXPECT_EQ(count_containing(lines, "update_aux_data: merge mining donation data is stale, not using it"), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "update_aux_data: using"), 0u) << all(lines);
	}
	{
		SCOPED_TRACE("no nonce in 0..65535 parts the slots: merge mining is off for the round, the cache stays");
		make_node();
		FakeClient client;
		client.set_job(a);
		m_node->m_clients = { &client };
		m_node->update_aux_data(hash());
		const uint32_t expected = first_free_nonce({ a.chain_id, consensus() });
		expect_aux(m_node->get_miner_data(), { a }, expected);

		// The same chain twice shares its slot under every nonce.
		const auto lines = logged_lines(5, [&] { donate({ b, b }, NOW); });
		// The client's chain goes too, although its own slot is not the problem: one nonce serves
		// the whole tree, so without it nothing can be placed. first_free_nonce can't be asked
		// here, as it would search without end.
		expect_aux(m_node->get_miner_data(), {}, 0);
		EXPECT_EQ(count_containing(lines, "update_aux_data: failed to find the aux nonce for merge mining. Merge mining will be off this round."), 1u) << all(lines);
		EXPECT_EQ(count_containing(lines, "update_aux_data: n_aux_chains = 0, aux_nonce = 0"), 1u) << all(lines);

		// Back to the client's chain alone: its nonce is still the cached one.
		donate({}, NOW);
		// donate() stores an empty list without an update, so the update is asked for here. The
		// zero chain id recomputes the list without a new template.
		m_node->update_aux_data(hash());
		expect_aux(m_node->get_miner_data(), { a }, expected);
	}
}

TEST_F(NodeAux, NewAuxDataRebuildsTheTemplateAndTheFileOnlyOnChange)
{
	make_node(true);
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	FakeClient client;
	client.set_job(a);
	client.m_status = "{\"chain\":\"A\"}";
	FakeClient idle;
	idle.m_status = "{\"chain\":\"idle\"}";
	m_node->m_clients = { &client, &idle };
	// Finishes the writes that make_node set off, so that the counter read below is a steady
	// starting point.
	settle();

	const uint32_t t0 = template_id();
	const uint64_t c0 = m_node->api()->counter();
	const auto lines = logged_lines(4, [&] { m_node->update_aux_data(a.chain_id); });
	EXPECT_EQ(count_containing(lines, "update_aux_data: new aux data from chain " + hex(a.chain_id)), 1u) << all(lines);
	// The id went up by exactly one, so the change caused one rebuild and not one for each client.
	EXPECT_EQ(template_id(), t0 + 1);
	const std::vector<AuxChainData> in_template = m_node->block_template().get_aux_chains(t0 + 1);
	ASSERT_EQ(in_template.size(), 1u);
	EXPECT_EQ(in_template[0].aux_hash, a.aux_hash);
	settle();
	EXPECT_EQ(m_node->api()->counter(), c0 + 1);
	// The file lists the clients in the order of the node's list and includes the idle one, though
	// it has no job and no place in the template.
	EXPECT_EQ(local_file("merge_mining"), "{\"chains\":[{\"chain\":\"A\"},{\"chain\":\"idle\"}]}");

	// The same job again: neither the template id nor the file counter may move, otherwise each
	// poll of an unchanged chain would cost a template.
	const auto again = logged_lines(5, [&] { m_node->update_aux_data(a.chain_id); });
	EXPECT_EQ(count_containing(again, "n_aux_chains"), 0u) << all(again);
	EXPECT_EQ(count_containing(again, "new aux data"), 0u) << all(again);
	EXPECT_EQ(template_id(), t0 + 1);
	settle();
	EXPECT_EQ(m_node->api()->counter(), c0 + 1);
}

// The block blob is the template's with the nonce, the extra nonce and the merge-mining root written in, and the
// aux hash's proof (in its slot of n) leads to that root.
void check_solution(const std::vector<uint8_t>& blob, const std::vector<hash>& proof, uint32_t path, const hash& aux_hash, uint32_t slot,
	uint32_t n, const AuxBlockSolution& sol, const std::vector<uint8_t>& template_blob, uint64_t nonce_offset, uint64_t extra_nonce_offset)
{
	// The values are written over bytes the template already reserves, so the size can't change.
	ASSERT_EQ(blob.size(), template_blob.size());
	for (int i = 0; i < 4; ++i) {
		// Both values are stored lowest byte first: nonce 0x11223344 appears in the blob as 44 33
		// 22 11.
		EXPECT_EQ(blob[nonce_offset + i], static_cast<uint8_t>(sol.nonce >> (8 * i)));
		EXPECT_EQ(blob[extra_nonce_offset + i], static_cast<uint8_t>(sol.extra_nonce >> (8 * i)));
	}

	// The root is computed from the slot and the number of leaves, then checked once more through
	// the path the client was given. The two agree only if path and slot describe the same leaf.
	const hash root = merkle_root_from_proof(aux_hash, proof, slot, n);
	ASSERT_FALSE(root.empty());
	EXPECT_TRUE(verify_merkle_proof(aux_hash, proof, path, root));
	// The blob's size stands for "not found"; a real offset is at most the size less 32.
	size_t root_offset = blob.size();
	// The search starts behind the extra nonce because the root follows it in the miner
	// transaction.
	for (size_t i = extra_nonce_offset + 4; i + HASH_SIZE <= blob.size(); ++i) {
		if (memcmp(blob.data() + i, root.h, HASH_SIZE) == 0) { root_offset = i; break; }
	}
	ASSERT_LT(root_offset, blob.size()) << "root not in the blob";
	for (size_t i = 0; i < blob.size(); ++i) {
		const bool patched = (i >= nonce_offset && i < nonce_offset + 4) || (i >= extra_nonce_offset && i < extra_nonce_offset + 4) ||
			(i >= root_offset && i < root_offset + HASH_SIZE);
		// Every byte outside the three written ranges has to be the template's own, so a stray
		// write anywhere in the block is caught.
		if (!patched) {
			ASSERT_EQ(blob[i], template_blob[i]) << "byte " << i;
		}
		else if (i >= root_offset) {
			ASSERT_EQ(template_blob[i], 0) << "byte " << i;
		}
	}
}

TEST_F(NodeAux, SolutionsAreProvedAndHandedToTheirChainsClient)
{
	make_node();
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	FakeClient other;
	other.set_job(job_of(chain(0xB0), chain(0x21), 1000));
	FakeClient client;
	client.set_job(a);
	m_node->m_clients = { &other, &client };
	m_node->update_aux_data(a.chain_id);
	const MinerData md = m_node->get_miner_data();
	ASSERT_EQ(md.aux_chains.size(), 2u);

	const uint32_t tid = template_id();
	std::vector<uint8_t> template_blob;
	std::vector<uint8_t> branch;
	uint64_t nonce_offset, extra_nonce_offset;
	{
		const BlockTemplate& t = m_node->block_template();
		ReadLock lock(t.lock());
		template_blob = t.template_blob();
		// The template keeps the branch as hashes while clients receive it as plain bytes, so it
		// is flattened to compare the two.
		for (const hash& h : t.miner_tx_branch()) branch.insert(branch.end(), h.h, h.h + HASH_SIZE);
		// The offsets are read under the same lock as the blob, so all of them describe one
		// template.
		nonce_offset = t.nonce_offset();
		extra_nonce_offset = t.extra_nonce_offset();
	}

	const AuxBlockSolution good{ a.chain_id, tid, 0x11223344U, 0x55667788U };
	// Handed over ahead of the good solution, so that dropping it is seen not to stop the one
	// behind it.
	const AuxBlockSolution no_client{ chain(0xC0), tid, 1, 2 };
	const auto lines = logged_lines(3, [&] {
		m_node->submit_aux_block_async({ no_client, good });
		// Nothing is submitted before the main loop runs.
		EXPECT_TRUE(client.submissions().empty());
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
	});
	EXPECT_EQ(count_containing(lines, "submit_aux_block: template id = " + std::to_string(tid) + ", chain_id = " + hex(a.chain_id) +
		", nonce = 287454020, extra_nonce = 1432778632"), 1u) << all(lines);
	EXPECT_EQ(count_containing(lines, "submit_aux_block: template id = " + std::to_string(tid) + ", chain_id = " + hex(chain(0xC0))), 1u) << all(lines);
	// A chain no client serves is dropped without a word. (The hasher's own lines are not about it: a light VM on
	// large pages fails now and then on a machine whose huge pages other processes hold, and says so.)
	size_t warnings = 0;
	for (const std::string& l : lines) {
		warnings += ((l.find("WARN") != std::string::npos) && (l.find("RandomX_Hasher ") == std::string::npos)) ? 1 : 0;
	}
	EXPECT_EQ(warnings, 0u) << all(lines);
	EXPECT_TRUE(other.submissions().empty());

	const std::vector<FakeClient::Submission> subs = client.submissions();
	ASSERT_EQ(subs.size(), 1u);
	const FakeClient::Submission& s = subs[0];
	EXPECT_EQ(s.coinbase_merkle_proof, branch);
	EXPECT_EQ(s.nonce_offset, nonce_offset);
	EXPECT_EQ(s.seed_hash, test::test_hash(2));
	// Only the part in front of the nonce can be compared: behind it the hashing blob no longer
	// follows the layout of the full block.
	EXPECT_EQ(memcmp(s.hashing_blob.data(), template_blob.data(), nonce_offset), 0) << "header up to the nonce";

	// Three leaves: the two clients' chains and the consensus id.
	const uint32_t slot = slot_of(a.chain_id, md.aux_nonce, 3);
	check_solution(s.blob, s.merkle_proof, s.path, a.aux_hash, slot, 3, good, template_blob, nonce_offset, extra_nonce_offset);
}

TEST_F(NodeAux, SolutionsThatCannotBeSubmitted)
{
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	FakeClient client;
	const uint32_t tid = node_merge_mining(client, a);

	{
		SCOPED_TRACE("the client's job moved on since the template: no proof for its aux hash");
		// The template was built with aux hash chain(0x11). The client now reports chain(0x12),
		// which is not a leaf of that template's tree, so no proof leads from it to the root.
		client.set_job(job_of(a.chain_id, chain(0x12), 1000));
		const auto lines = logged_lines(3, [&] {
			m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 1, 2 } });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		EXPECT_EQ(count_containing(lines, "submit_aux_block: failed to get merkle proof for chain_id " + hex(a.chain_id)), 1u) << all(lines);
		client.set_job(a);
	}
	{
		SCOPED_TRACE("a template no longer kept (four newer ones since)");
		for (int i = 0; i < 5; ++i) m_node->update_block_template();
		const auto lines = logged_lines(3, [&] {
			// Another nonce: a repeat of the solution above would not be built again.
			m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 3, 4 } });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		// A template that is gone shows up as an empty hashing blob, and the solution ends there.
		EXPECT_EQ(count_containing(lines, "submit_aux_block: invalid hashing_blob_size (0 bytes)"), 1u) << all(lines);
	}
	// Neither case may have reached the client, which also makes the single submission counted
	// below the one sent during the stop.
	EXPECT_TRUE(client.submissions().empty());

	{
		SCOPED_TRACE("while stopping, the solution goes out at once on the caller's thread");
		m_node->update_aux_data(a.chain_id);
		const uint32_t current = template_id();
		m_node->stop();
		// The loop is not run here, so the submission counted below must have happened inside the
		// call. Nonce 1 and extra nonce 2 were used before, but with an older template id, so this
		// is not a repeat.
		const auto lines = logged_lines(0, [&] { m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, current, 1, 2 } }); });
		EXPECT_EQ(count_containing(lines, "quorix is shutting down, but an aux block was found. Trying to submit it anyway!"), 1u) << all(lines);
		EXPECT_EQ(client.submissions().size(), 1u);
	}
}

// A miner's thread hands two solutions over (the second finds the loop's wake-up already pending) and the node then
// stops: the handle the miner used is closed under the lock it was used under. The main thread waits for the miner
// through a relaxed flag, which orders nothing, so a thread sanitizer sees whether that lock orders the two.
TEST_F(NodeAux, SolutionsFromAnotherThreadAndThenTheStop)
{
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	FakeClient client;
	const uint32_t tid = node_merge_mining(client, a);

	std::atomic<bool> handed_over{ false };
	std::thread miner([&] {
		m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 1, 2 } });
		m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 3, 4 } });
		handed_over.store(true, std::memory_order_relaxed);
	});
	// The real clock, because the fixture's stands still and a deadline on it would never pass.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!handed_over.load(std::memory_order_relaxed) && (std::chrono::steady_clock::now() < deadline)) {
		std::this_thread::yield();
	}
	ASSERT_TRUE(handed_over.load(std::memory_order_relaxed)) << "the miner's thread did not hand its solutions over";

	// The condition holds at once, so what is left is the stop and the closing of the handles,
	// checked below.
	test::run_node_until(*m_node, [] { return true; }, 30);
	// Joined only after the stop. A join orders the two threads by itself, and done earlier it
	// would hide whether the node's lock does so.
	miner.join();
	EXPECT_TRUE(m_node->handles_closed());
	// Both arrive, so a solution that finds the wake-up already pending is still picked up by it.
	EXPECT_EQ(client.submissions().size(), 2u);
}

TEST_F(NodeAux, RepeatedSolutionsAreBuiltOnceAndAFloodKeepsItsOldest)
{
	const MergeMiningJob a = job_of(chain(0xA0), chain(0x11), 1000);
	FakeClient client;
	const uint32_t tid = node_merge_mining(client, a);
	const std::string repeat_line = "submit_aux_block: the same aux block solution is queued or submitted already";
	// Reads the nonces back from the submitted blobs, in order of arrival. The solutions in this
	// test are told apart by nonce, so the list shows which were built and how often.
	const auto nonces = [&client] {
		std::vector<uint32_t> v;
		for (const FakeClient::Submission& s : client.submissions()) {
			uint32_t n = 0;
			for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(s.blob[s.nonce_offset + i]) << (8 * i);
			v.push_back(n);
		}
		return v;
	};

	{
		SCOPED_TRACE("the same solution while it waits, in one hand-over, and after the main loop took it");
		const AuxBlockSolution s{ a.chain_id, tid, 7, 8 };
		const auto lines = logged_lines(3, [&] {
			for (int i = 0; i < 100; ++i) m_node->submit_aux_block_async({ s });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			m_node->submit_aux_block_async({ s, s });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		EXPECT_EQ(nonces(), std::vector<uint32_t>{ 7 });
		// 99 of the 100 single hand-overs log a repeat, and the pair logs one more: a hand-over
		// gets one line however many repeats it holds.
		EXPECT_EQ(count_containing(lines, repeat_line), 100u) << all(lines);
		EXPECT_EQ(count_containing(lines, "submit_aux_block: template id"), 1u) << all(lines);
	}
	{
		SCOPED_TRACE("a flood while the main loop is busy: the oldest wait, the newest are dropped");
		constexpr uint32_t FLOOD = 1000;
		const auto lines = logged_lines(0, [&] {
			// The loop isn't run between the calls, so nothing leaves the queue while it fills.
			for (uint32_t i = 0; i < FLOOD; ++i) m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 1000 + i, 0 } });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		// The client's record still begins with nonce 7 from the scope above. The flood adds
		// nonces from 1000 on, up to the limit, in the order they were handed over.
		std::vector<uint32_t> expected{ 7 };
		for (uint32_t i = 0; i < MAX_PENDING_AUX_BLOCKS; ++i) expected.push_back(1000 + i);
		EXPECT_EQ(nonces(), expected);
		EXPECT_EQ(count_containing(lines, "submit_aux_block: " + std::to_string(MAX_PENDING_AUX_BLOCKS) +
			" aux block solutions are waiting to be submitted already, 1 solution(s) dropped, chain_id = " + hex(a.chain_id)),
			FLOOD - MAX_PENDING_AUX_BLOCKS) << all(lines);
	}
	{
		SCOPED_TRACE("a client that takes no more solutions: the solution is not built");
		client.m_full = true;
		const auto lines = logged_lines(3, [&] {
			m_node->submit_aux_block_async({ AuxBlockSolution{ a.chain_id, tid, 9, 9 } });
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		});
		// Unchanged: the 1 from the first scope and the full queue from the second.
		EXPECT_EQ(client.submissions().size(), 1u + MAX_PENDING_AUX_BLOCKS);
		EXPECT_EQ(count_containing(lines, "submit_aux_block: the client of chain_id " + hex(a.chain_id) + " has too many solutions "
			"to submit already, template id = " + std::to_string(tid) + ", nonce = 9, extra_nonce = 9 is dropped"), 1u) << all(lines);
	}
}

// Counts the entries of Linux's /proc/self/fd, one for each descriptor open in this process. The
// names starting with a dot are the directory's own entries and no descriptors.
size_t open_descriptors()
{
	size_t n = 0;
	if (DIR* d = opendir("/proc/self/fd")) {
		while (const dirent* e = readdir(d)) n += (e->d_name[0] != '.') ? 1 : 0;
		closedir(d);
	}
	// Less the directory's own.
	return n - 1;
}

// Many distinct solutions (all-zero hashes meet every aux difficulty) handed over quickly while the chain's server
// holds its answers: the server sees a bounded number of submissions at once, and the node's descriptors, which
// block submission to the daemon needs too, stay bounded.
TEST_F(NodeAux, FloodOfSolutionsKeepsRequestsAndDescriptorsBounded)
{
	using Server = test::MergeMiningTestServer;
	curl_global_init(CURL_GLOBAL_ALL);
	// The fixture's clock stands still, while this test waits for a real client's thread. Real
	// time is back before the node is made, so the node sees one clock throughout.
	set_steady_clock_override(nullptr);
	make_node();

	Server server;
	const hash chain_id = test::H("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
	server.set_chain_id(chain_id);
	server.set_job(chain(0x42), { 0xCA, 0xFE }, 1000);
	{
		// Declared in an inner scope so that the client is gone before curl's global cleanup and
		// before TearDown destroys the node it points to.
		MergeMiningClientJSON_RPC client(m_node.get(), server.host(), "tari_wallet_1", std::string(), consensus());
		m_node->set_clients({ &client });
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		// The client's own thread fetches the job and updates the node, so all the test can do is
		// look again until the chain appears.
		while (m_node->get_miner_data().aux_chains.empty() && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_EQ(m_node->get_miner_data().aux_chains.size(), 1u);
		m_node->update_block_template();
		const uint32_t tid = template_id();

		// With the answers held back, requests that were sent stay open, which makes the limit on
		// open requests visible.
		server.hold(Server::SUBMIT_SOLUTION, true);
		// Taken when server, client and node are already running, so the difference to the peak is
		// what the flood adds.
		const size_t base = open_descriptors();
		size_t peak = base;

		constexpr uint32_t FLOOD = 2000;
		std::atomic<bool> flooded{ false };
		std::thread miner([&] {
			// Each nonce is used once, so none of the 2000 is turned away as a repeat and only the
			// limits hold them back.
			for (uint32_t i = 0; i < FLOOD; ++i) m_node->submit_aux_block_async({ AuxBlockSolution{ chain_id, tid, i, 0 } });
			flooded = true;
		});
		// The main loop builds and hands over what waits, until the flood is over and the first requests are held.
		deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		// Goes on until both have happened: the miner is done and the server has seen as many
		// requests as the client may have open. The deadline ends it if either fails to come.
		while ((!flooded || (server.count(Server::SUBMIT_SOLUTION) < MergeMiningClientJSON_RPC::MAX_SUBMITS_IN_FLIGHT)) &&
			(std::chrono::steady_clock::now() < deadline)) {
			uv_run(uv_default_loop(), UV_RUN_NOWAIT);
			peak = std::max(peak, open_descriptors());
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		miner.join();
		// The flood's last wake-up.
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		peak = std::max(peak, open_descriptors());

		const size_t waiting = client.pending_submissions();
		// Pending covers both the requests in flight and those queued behind them, so the bound is
		// the sum of the two limits.
		EXPECT_LE(waiting, MergeMiningClientJSON_RPC::MAX_SUBMITS_IN_FLIGHT + MergeMiningClientJSON_RPC::MAX_QUEUED_SUBMITS);
		EXPECT_EQ(server.count(Server::SUBMIT_SOLUTION), MergeMiningClientJSON_RPC::MAX_SUBMITS_IN_FLIGHT);

		server.hold(Server::SUBMIT_SOLUTION, false);
		deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while ((client.pending_submissions() > 0) && (std::chrono::steady_clock::now() < deadline)) {
			peak = std::max(peak, open_descriptors());
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		EXPECT_EQ(client.pending_submissions(), 0u);

		// The highest number open at one time over the whole run, so it also covers the time after
		// the release, when queued requests replace finished ones.
		EXPECT_LE(server.max_open(Server::SUBMIT_SOLUTION), MergeMiningClientJSON_RPC::MAX_SUBMITS_IN_FLIGHT);
		std::vector<std::string> bodies = server.bodies(Server::SUBMIT_SOLUTION);
		// As many bodies as were pending before the release: nothing the client had accepted was
		// lost, and nothing else was sent.
		EXPECT_EQ(bodies.size(), waiting);
		std::sort(bodies.begin(), bodies.end());
		// Sorting puts equal bodies side by side, and std::unique returns the end only if it found
		// none.
		EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end()) << "a solution was sent twice";
		// A request costs this process up to four descriptors (curl's socket and wake-up pair, the server's end): two
		// submissions and a poll, with as much again to spare.
		EXPECT_LE(peak, base + 32) << "open descriptors went from " << base << " to " << peak;

		// The node must forget the client before it is destroyed at the end of this scope, as the
		// list holds a bare pointer.
		m_node->set_clients({});
	}
	curl_global_cleanup();
}

// A real JSON-RPC client against the chain test server: its job reaches the template from the client's thread, the
// "merge_mining" file shows it, and a solution found on that template goes to the chain as
// merge_mining_submit_solution.
TEST_F(NodeAux, ChainServerJobIsMergeMinedAndSolved)
{
	curl_global_init(CURL_GLOBAL_ALL);
	set_steady_clock_override(nullptr);
	make_node(true);

	test::MergeMiningTestServer server;
	const hash chain_id = test::H("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
	server.set_chain_id(chain_id);
	// No job until the node lists the client.
	server.set_reply(test::MergeMiningTestServer::GET_AUX_BLOCK, test::MergeMiningTestServer::result("{}"));

	{
		MergeMiningClientJSON_RPC client(m_node.get(), server.host(), "tari_wallet_1", std::string(), consensus());
		m_node->set_clients({ &client });
		const hash aux_hash = chain(0x42);
		const std::vector<uint8_t> aux_blob = { 0xCA, 0xFE };
		// Given out only now that the client is on the node's list, since the node collects jobs
		// by going through that list.
		server.set_job(aux_hash, aux_blob, 1000);

		// The client's thread brings the job; the template is rebuilt on this (main) thread.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (m_node->get_miner_data().aux_chains.empty() && (std::chrono::steady_clock::now() < deadline)) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		const MinerData md = m_node->get_miner_data();
		ASSERT_EQ(md.aux_chains.size(), 1u);
		EXPECT_EQ(md.aux_chains[0].chain_id, chain_id);
		EXPECT_EQ(md.aux_chains[0].aux_hash, aux_hash);
		EXPECT_EQ(md.aux_nonce, first_free_nonce({ chain_id, consensus() }));
		// This brings the job into the template and settle() finishes the file writes, so both can
		// be checked from here on.
		m_node->update_block_template();
		settle();
		const std::string mm = local_file("merge_mining");
		// A search from the end that may match at position 0 only, so it tests how the text
		// starts. The fields after the id are left open.
		EXPECT_EQ(mm.rfind("{\"chains\":[{\"api\":\"JSON RPC\",\"id\":\"" + hex(chain_id) + "\",", 0), 0u) << mm;
		EXPECT_EQ(mm.substr(mm.size() - 3), "}]}") << mm;

		const uint32_t tid = template_id();
		std::vector<uint8_t> template_blob;
		uint64_t nonce_offset, extra_nonce_offset;
		{
			const BlockTemplate& t = m_node->block_template();
			ReadLock lock(t.lock());
			template_blob = t.template_blob();
			nonce_offset = t.nonce_offset();
			extra_nonce_offset = t.extra_nonce_offset();
		}
		const AuxBlockSolution sol{ chain_id, tid, 0xDEADBEEFU, 9 };
		m_node->submit_aux_block_async({ sol });
		uv_run(uv_default_loop(), UV_RUN_NOWAIT);
		// The client sends the request on its own, outside the main loop, so the test waits for
		// the server to have seen it.
		ASSERT_TRUE(server.wait_count(test::MergeMiningTestServer::SUBMIT_SOLUTION, 1));

		const std::vector<std::string> bodies = server.bodies(test::MergeMiningTestServer::SUBMIT_SOLUTION);
		rapidjson::Document doc;
		doc.Parse(bodies[0].c_str());
		ASSERT_TRUE(doc.IsObject() && doc.HasMember("params")) << bodies[0];
		const rapidjson::Value& p = doc["params"];
		EXPECT_EQ(std::string(p["aux_blob"].GetString()), "cafe");
		EXPECT_EQ(std::string(p["aux_hash"].GetString()), hex(aux_hash));
		EXPECT_EQ(std::string(p["seed_hash"].GetString()), hex(test::test_hash(2)));
		std::vector<hash> proof;
		for (const auto& h : p["merkle_proof"].GetArray()) proof.push_back(test::H(h.GetString()));
		// Two leaves, the chain and the consensus id. The proof, path and blob are taken from the
		// JSON the server received, so the encoding of the request is checked along with the
		// solution.
		check_solution(test::from_hex_vec(p["blob"].GetString()), proof, p["path"].GetUint(), aux_hash,
			slot_of(chain_id, md.aux_nonce, 2), 2, sol, template_blob, nonce_offset, extra_nonce_offset);

		m_node->set_clients({});
	}
	curl_global_cleanup();
}

} // namespace
} // namespace quorix

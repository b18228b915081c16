// The watch over the node's own shares: whether they make it into the chain its peers bring, judged on chains grown
// share by share as the timer would see them.
#include "p2p_server_share_watch.h"
#include "pool_block.h"
#include "side_chain.h"
#include "support/share_factory.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace quorix;
using namespace quorix::test;

namespace {

// Grows a chain by a script and judges after each step:
//   O   a share of the node's own on top of the tip; it becomes the tip
//   x   another's share on top of the tip; it becomes the tip
//   o   a share of the node's own on top of the tip that the next share takes the height from
//   s   a share of the node's own at the tip's height, found after the tip
//   xU  another's share on top of the tip that names the last o as an uncle
struct Grown
{
	bool left_out = false;
	uint32_t most_in_row = 0;
};

struct ChainGrower
{
	TestSideChain sc;
	OwnShareWatch watch;
	const PoolBlock* tip = nullptr;
	const PoolBlock* off_line = nullptr;

	const PoolBlock* add(const PoolBlock* parent, std::vector<const PoolBlock*> uncles = {})
	{
		RawBlock r;
		r.parent = parent;
		r.height = parent ? (parent->m_sidechainHeight + 1) : 0;
		r.uncles = std::move(uncles);
		return add_raw_block(*sc.chain, r);
	}

	void set_tip(const PoolBlock* b)
	{
		tip = b;
		sc.chain->set_chain_tip_for_tests(const_cast<PoolBlock*>(b));
	}

	Grown grow(const std::string& script)
	{
		Grown g;
		std::istringstream in(script);
		for (std::string step; in >> step;) {
			if (step == "O") {
				set_tip(add(tip));
				watch.note(tip->m_sidechainId, tip->m_sidechainHeight);
			}
			else if (step == "x") {
				set_tip(add(tip));
			}
			else if (step == "o") {
				off_line = add(tip);
				watch.note(off_line->m_sidechainId, off_line->m_sidechainHeight);
			}
			else if (step == "s") {
				const PoolBlock* s = add(sc.chain->block_by_id(tip->m_parent));
				watch.note(s->m_sidechainId, s->m_sidechainHeight);
			}
			else if (step == "xU") {
				set_tip(add(tip, { off_line }));
			}
			else {
				ADD_FAILURE() << "bad step " << step;
			}
			watch.check(*sc.chain);
			g.left_out = g.left_out || watch.shares_left_out();
			g.most_in_row = std::max(g.most_in_row, watch.left_out_in_row());
		}
		return g;
	}
};

std::string times(int n, const std::string& s)
{
	std::string r;
	for (int i = 0; i < n; ++i) {
		r += s + ' ';
	}
	return r;
}

} // namespace

// Five of the node's shares in a row left out while others' shares hold their heights: its shares do not reach the
// network. Uncles count as in the chain, and are judged only once no later share can name them; an orphan now and
// then, or a share that got in between, breaks the run; a node mining alone holds its own heights.
TEST(OwnShareWatch, OnlyARunOfSharesLeftOutForOthersCounts)
{
	struct Row
	{
		const char* rule;
		std::string script;
		bool left_out;
		uint32_t most_in_row;
	};
	const Row rows[] = {
		{ "eclipsed: five shares left out in a row", "O x " + times(5, "o x") + times(6, "x"), true, 5 },
		{ "four are not enough", "O x " + times(4, "o x") + times(10, "x"), false, 4 },
		{ "a share that got in breaks the run", "O x " + times(4, "o x") + "O " + times(4, "o x") + times(10, "x"), false, 4 },
		{ "shares that get in on the parent line, as uncles named one to three heights later, and one natural orphan",
			"O x  o x x x xU  o x xU  o x x xU  o x x  o x x x xU  o x xU  O " + times(8, "x"), false, 1 },
		{ "a node mining alone, its own shares competing for heights", times(3, "O") + times(6, "o O") + times(6, "O s") + times(8, "O"), false, 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		ChainGrower c;
		const Grown g = c.grow(r.script);
		EXPECT_EQ(g.left_out, r.left_out);
		EXPECT_EQ(g.most_in_row, r.most_in_row);
	}
}

// A share is judged some heights after the last one that may name it as an uncle, so that a short reorganisation
// to a branch that names it is seen: here the tip moves from a line that leaves the share out to one that names it.
TEST(OwnShareWatch, AReorganisationThatNamesAShareIsSeen)
{
	ChainGrower c;
	c.grow("O x o x x x x");
	const PoolBlock* own = c.off_line;
	const PoolBlock* fork = c.sc.chain->block_by_id(c.tip->m_parent);
	for (int i = 0; i < 2; ++i) {
		fork = c.sc.chain->block_by_id(fork->m_parent);
	}
	ASSERT_EQ(fork->m_sidechainHeight, own->m_sidechainHeight) << "the other's share at the own share's height";
	EXPECT_EQ(c.watch.left_out_in_row(), 0u);

	// A branch from there, one longer, whose first share names the node's share.
	const PoolBlock* b = c.add(fork, { own });
	for (int i = 0; i < 3; ++i) {
		b = c.add(b);
	}
	c.set_tip(b);
	const Grown g = c.grow("x x x");
	EXPECT_EQ(g.most_in_row, 0u);
	EXPECT_FALSE(g.left_out);
}

// Only the node's last shares are kept, whatever it finds.
TEST(OwnShareWatch, KeepsTheLastSharesOnly)
{
	OwnShareWatch watch;
	for (uint64_t i = 0; i < 3 * OwnShareWatch::OWN_SHARES_KEPT; ++i) {
		watch.note(unique_test_id(), i);
		EXPECT_EQ(watch.kept(), std::min<size_t>(i + 1, OwnShareWatch::OWN_SHARES_KEPT));
	}
}

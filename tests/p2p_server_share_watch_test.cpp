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
//   OU  a share of the node's own on top of the tip that names the last o as an uncle
//   |   another line branches off at the tip
//   y   another's share on that line; it becomes the tip once its line is the longer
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
	const PoolBlock* branch = nullptr;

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
			else if (step == "OU") {
				set_tip(add(tip, { off_line }));
				watch.note(tip->m_sidechainId, tip->m_sidechainHeight);
			}
			else if (step == "|") {
				branch = tip;
			}
			else if (step == "y") {
				branch = add(branch);
				if (branch->m_sidechainHeight > tip->m_sidechainHeight) {
					set_tip(branch);
				}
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
// network. A share is in once another's share builds on it, on the parent line or on the share that names it as an
// uncle, and is judged only once no later share can name it; an orphan now and then, or a share that got in between,
// breaks the run; the node's own shares building on one prove nothing; a node mining alone holds its own heights.
TEST(OwnShareWatch, OnlyARunOfSharesLeftOutForOthersCounts)
{
	struct Row
	{
		const char* rule;
		std::string script;
		bool left_out;
		uint32_t most_in_row;
		uint32_t last_in_row;
	};
	const std::string four_out = "O x " + times(4, "o x") + times(6, "x");
	const Row rows[] = {
		{ "eclipsed: five shares left out in a row", "O x " + times(5, "o x") + times(6, "x"), true, 5, 5 },
		{ "four are not enough", "O x " + times(4, "o x") + times(10, "x"), false, 4, 4 },
		{ "a share that got in breaks the run", "O x " + times(4, "o x") + "O " + times(4, "o x") + times(10, "x"), false, 4, 4 },
		{ "shares that get in on the parent line, as uncles named one to three heights later, and one natural orphan",
			"O x  o x x x xU  o x xU  o x x xU  o x x  o x x x xU  o x xU  O " + times(8, "x"), false, 1, 0 },
		{ "own shares with another's share built on them are in", four_out + "O O O x " + times(6, "x"), false, 4, 0 },
		{ "a share named as an uncle only by the node's own shares waits", four_out + "o x OU " + times(8, "O"), false, 4, 4 },
		{ "and is in once another's share builds on the one that names it (the share left out next starts a new run)",
			four_out + "o x s OU x " + times(6, "x"), false, 4, 0 },
		{ "a share that got in stays in when its line loses", "x | O " + times(6, "x") + times(8, "y"), false, 0, 0 },
		{ "a node mining alone, its own shares competing for heights", times(3, "O") + times(6, "o O") + times(6, "O s") + times(8, "O"), false, 0, 0 },
	};
	for (const Row& r : rows) {
		SCOPED_TRACE(r.rule);
		ChainGrower c;
		const Grown g = c.grow(r.script);
		EXPECT_EQ(g.left_out, r.left_out);
		EXPECT_EQ(g.most_in_row, r.most_in_row);
		EXPECT_EQ(c.watch.left_out_in_row(), r.last_in_row);
	}
}

// Peers bring the pool's chain and drop the node's own shares while its own line leads the chain they bring: its
// shares are on the tip's parent line, yet no other node has them. Once the others' line overtakes, they are left out.
TEST(OwnShareWatch, SharesOnlyTheNodeBuildsOnAreNotIn)
{
	ChainGrower c;
	// A run of four left out first: an "in" would break it.
	c.grow("O x " + times(4, "o x") + times(6, "x"));
	ASSERT_EQ(c.watch.left_out_in_row(), 4u);

	// Ten shares of the node's own, others' shares arriving on a line of their own that stays behind.
	Grown g = c.grow("| O O " + times(8, "O y"));
	EXPECT_EQ(g.most_in_row, 4u);
	EXPECT_EQ(c.watch.left_out_in_row(), 4u) << "a share only the node built on counted as in";

	// The others' line overtakes: each of the ten is left out for another's share, once.
	g = c.grow(times(8, "y"));
	EXPECT_TRUE(g.left_out);
	EXPECT_EQ(c.watch.left_out_in_row(), 14u);
}

// A share that waits while the ring turns over leaves it unjudged: it holds up none of the others, nor counts twice.
TEST(OwnShareWatch, WaitingSharesLeaveTheRingUnjudged)
{
	const int own = static_cast<int>(OwnShareWatch::OWN_SHARES_KEPT) + 6;
	ChainGrower c;
	const Grown g = c.grow("x | " + times(own, "O") + times(own + 6, "y"));
	EXPECT_TRUE(g.left_out);
	EXPECT_EQ(c.watch.left_out_in_row(), OwnShareWatch::OWN_SHARES_KEPT);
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

#include "wallet.h"
#include "ed25519.h"
#include "keccak.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>
#include <string>
#include <vector>

using namespace quorix;

using test::H;

namespace {

const char ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Monero's own project (donation) address, as Monero publishes it, with its published private view key.
const char MONERO_ADDRESS[] = "44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A";
const char MONERO_PRIVATE_VIEW_KEY[] = "f359631075708155cc3d92a32b75a7d02a5dcf27756707b47a2b31b21c389501";

// The testnet wallet of Monero's own unit tests (its serialization test names the two public keys).
const char MONERO_TESTNET_ADDRESS[] = "9svHk1wHPo3ULf2AZykghzcye6sitaRE4MaDjPC6uanTHCynHjJHZaiAb922PojE1GexhhRt1LVf5DC43feyrRZMLXQr3mk";

// Reference block-wise base58, written independently of the wallet code: blocks of 8 bytes become 11 digits and
// a shorter last block of n bytes becomes the matching shorter width.
int encoded_width(int bytes) { static const int w[] = { 0, 2, 3, 5, 6, 7, 9, 10, 11 }; return w[bytes]; }

std::string ref_encode(const std::vector<uint8_t>& data)
{
	std::string out;
	for (size_t i = 0; i < data.size(); i += 8) {
		const int n = static_cast<int>(std::min<size_t>(8, data.size() - i));
		unsigned __int128 v = 0;
		for (int k = 0; k < n; ++k) v = (v << 8) | data[i + k];
		std::string block(encoded_width(n), '1');
		for (int k = encoded_width(n) - 1; k >= 0; --k) {
			block[k] = ALPHABET[static_cast<int>(v % 58)];
			v /= 58;
		}
		out += block;
	}
	return out;
}

std::vector<uint8_t> ref_decode(const std::string& text)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i < text.size(); i += 11) {
		const std::string block = text.substr(i, 11);
		int n = 8;
		while (encoded_width(n) != static_cast<int>(block.size())) --n;
		unsigned __int128 v = 0;
		for (char c : block) v = v * 58 + static_cast<unsigned>(strchr(ALPHABET, c) - ALPHABET);
		for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
	}
	return out;
}

// This network's form: the prefix as a 3-byte varint, 98 characters.
std::string make_address(uint64_t prefix, const hash& spend, const hash& view, bool good_checksum = true)
{
	std::vector<uint8_t> p = {
		static_cast<uint8_t>((prefix & 0x7F) | 0x80),
		static_cast<uint8_t>(((prefix >> 7) & 0x7F) | 0x80),
		static_cast<uint8_t>(prefix >> 14),
	};
	p.insert(p.end(), spend.h, spend.h + 32);
	p.insert(p.end(), view.h, view.h + 32);
	const hash c = keccak_256(p.data(), p.size());
	p.insert(p.end(), c.h, c.h + 4);
	if (!good_checksum) p[67] ^= 0x01;
	return ref_encode(p);
}

// Monero's standard form: a one-byte prefix, 95 characters.
std::string make_monero_address(uint8_t prefix, const hash& spend, const hash& view)
{
	std::vector<uint8_t> p = { prefix };
	p.insert(p.end(), spend.h, spend.h + 32);
	p.insert(p.end(), view.h, view.h + 32);
	const hash c = keccak_256(p.data(), p.size());
	p.insert(p.end(), c.h, c.h + 4);
	return ref_encode(p);
}

hash random_key()
{
	uint8_t s[32];
	crypto_core_ed25519_scalar_random(s);
	hash k;
	EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(k.h, s), 0);
	return k;
}

const hash MONERO_SPEND = H("42f18fc61586554095b0799b5c4b6f00cdeb26a93b20540d366932c6001617b7");
const hash MONERO_VIEW = H("5db35109fbba7d5f275fef4b9c49e0cc1c84b219ec6ff652fda54f89f7f63c88");
const hash IDENTITY = H("0100000000000000000000000000000000000000000000000000000000000000");

} // namespace

TEST(Wallet, ReferenceEncoderMatchesARealAddress)
{
	// The reference codec and the keys above come from a real address whose checksum verifies.
	const std::vector<uint8_t> p = ref_decode(MONERO_ADDRESS);
	ASSERT_EQ(p.size(), 69u);
	EXPECT_EQ(p[0], 0x12);
	EXPECT_EQ(0, memcmp(p.data() + 1, MONERO_SPEND.h, 32));
	EXPECT_EQ(0, memcmp(p.data() + 33, MONERO_VIEW.h, 32));
	EXPECT_EQ(0, memcmp(keccak_256(p.data(), 65).h, p.data() + 65, 4));
	EXPECT_EQ(ref_encode(p), MONERO_ADDRESS);
	EXPECT_EQ(make_monero_address(18, MONERO_SPEND, MONERO_VIEW), MONERO_ADDRESS);

	// The view key is the one Monero publishes: its public key, computed by libsodium, is the address's.
	hash view_public;
	ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(view_public.h, H(MONERO_PRIVATE_VIEW_KEY).h), 0);
	EXPECT_EQ(view_public, MONERO_VIEW);
}

namespace {

// Subaddress (major, minor) of a wallet, as Monero derives it: m = Hs("SubAddr\0" || a || major || minor),
// spend key D = B + m*G, view key C = a*D. libsodium does the group work, so nothing here is the node's code.
std::pair<hash, hash> monero_subaddress_keys(const hash& spend_public, const hash& view_secret, uint32_t major, uint32_t minor)
{
	std::vector<uint8_t> data{ 'S', 'u', 'b', 'A', 'd', 'd', 'r', 0 };
	data.insert(data.end(), view_secret.h, view_secret.h + 32);
	for (uint32_t v : { major, minor }) {
		for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
	uint8_t wide[64] = {};
	memcpy(wide, keccak_256(data.data(), data.size()).h, 32);
	uint8_t m[32];
	crypto_core_ed25519_scalar_reduce(m, wide);

	uint8_t mG[32];
	hash D, C;
	EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(mG, m), 0);
	EXPECT_EQ(crypto_core_ed25519_add(D.h, spend_public.h, mG), 0);
	EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(C.h, view_secret.h, D.h), 0);
	return { D, C };
}

} // namespace

// A user holds a Monero wallet: its address and subaddress texts, as Monero writes them, mine to the same keys as
// this network's own forms of them, and each is shown back as it was typed.
TEST(Wallet, ReadsMoneroAddressesAndThisNetworksFormAlike)
{
	const auto sub = monero_subaddress_keys(MONERO_SPEND, H(MONERO_PRIVATE_VIEW_KEY), 0, 1);
	const std::string monero_sub = make_monero_address(42, sub.first, sub.second);
	ASSERT_EQ(monero_sub[0], '8');

	struct Row { const char* name; std::string text; uint64_t prefix; bool subaddress; hash spend; hash view; };
	const Row rows[] = {
		{ "Monero main address", MONERO_ADDRESS, 18, false, MONERO_SPEND, MONERO_VIEW },
		{ "Monero subaddress 0/1 of it", monero_sub, 42, true, sub.first, sub.second },
		{ "this network's main address", make_address(25516, MONERO_SPEND, MONERO_VIEW), 25516, false, MONERO_SPEND, MONERO_VIEW },
		{ "this network's subaddress", make_address(18604, sub.first, sub.second), 18604, true, sub.first, sub.second },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		Wallet w;
		NetworkType network = NetworkType::Invalid;
		ASSERT_TRUE(w.decode(row.text.c_str(), &network)) << row.text;
		EXPECT_EQ(network, NetworkType::Mainnet);
		EXPECT_EQ(w.type(), NetworkType::Mainnet);
		EXPECT_EQ(w.prefix(), row.prefix);
		EXPECT_EQ(w.is_subaddress(), row.subaddress);
		EXPECT_EQ(w.spend_public_key(), row.spend);
		EXPECT_EQ(w.view_public_key(), row.view);
		EXPECT_TRUE(w.torsion_check());
		EXPECT_EQ(w.encode(), row.text);

		char buf[Wallet::ADDRESS_LENGTH];
		EXPECT_EQ(w.encode(buf), row.text.size());
		char line[128];
		log::Stream s(line);
		s << w;
		EXPECT_EQ(s.str(), row.text);
	}

	// Both forms are one wallet: the shares carry keys, not texts.
	EXPECT_TRUE(Wallet(MONERO_ADDRESS) == Wallet(rows[2].text.c_str()));
	Wallet a;
	ASSERT_TRUE(a.assign(MONERO_SPEND, MONERO_VIEW, NetworkType::Mainnet));
	EXPECT_EQ(a.encode(), rows[2].text);
}

// Monero's testnet and stagenet addresses are well formed but of no use to a mainnet node: refused, with their
// network told so that the user can be told.
TEST(Wallet, RefusesMoneroTestnetAndStagenetNamingTheNetwork)
{
	// Monero's own testnet vector decodes to the keys Monero's tests give for it.
	const std::vector<uint8_t> p = ref_decode(MONERO_TESTNET_ADDRESS);
	ASSERT_EQ(p.size(), 69u);
	EXPECT_EQ(p[0], 53);
	EXPECT_EQ(to_hex(p.data() + 1, 32), "13daa2af00ad26a372d317195de0bdd716f7a05d33bc4d7aff1664b6ee93c060");
	EXPECT_EQ(to_hex(p.data() + 33, 32), "e47d4b6df6ab7339539148c2a03ad3e2f3434e5ab2046848e1f21369a3937cad");

	struct Row { const char* name; std::string text; NetworkType network; };
	const Row rows[] = {
		{ "testnet address (Monero's vector)", MONERO_TESTNET_ADDRESS, NetworkType::Testnet },
		{ "testnet subaddress", make_monero_address(63, MONERO_VIEW, MONERO_SPEND), NetworkType::Testnet },
		{ "stagenet address", make_monero_address(24, MONERO_SPEND, MONERO_VIEW), NetworkType::Stagenet },
		{ "stagenet subaddress", make_monero_address(36, MONERO_VIEW, MONERO_SPEND), NetworkType::Stagenet },
		// Not an address at all: no network to name.
		{ "integrated-address prefix", make_monero_address(19, MONERO_SPEND, MONERO_VIEW), NetworkType::Invalid },
		{ "one-byte varint with its top bit set", make_monero_address(0x92, MONERO_SPEND, MONERO_VIEW), NetworkType::Invalid },
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		Wallet w;
		ASSERT_TRUE(w.decode(MONERO_ADDRESS));
		NetworkType network = NetworkType::Mainnet;
		EXPECT_FALSE(w.decode(row.text.c_str(), &network));
		EXPECT_FALSE(w.valid());
		EXPECT_EQ(network, row.network);
	}

	// A bad checksum on a testnet text names no network either.
	std::string bad = MONERO_TESTNET_ADDRESS;
	bad[94] = (bad[94] == 'k') ? 'm' : 'k';
	NetworkType network = NetworkType::Testnet;
	Wallet w;
	EXPECT_FALSE(w.decode(bad.c_str(), &network));
	EXPECT_EQ(network, NetworkType::Invalid);
}

TEST(Wallet, DecodesMainAddressesAndSubaddresses)
{
	const std::string main_text = make_address(25516, MONERO_SPEND, MONERO_VIEW);
	ASSERT_EQ(main_text.size(), 98u);
	const std::vector<uint8_t> payload = ref_decode(main_text);
	EXPECT_EQ(payload[0], 0xAC);
	EXPECT_EQ(payload[1], 0xC7);
	EXPECT_EQ(payload[2], 0x01);

	const std::string sub_text = make_address(18604, MONERO_VIEW, MONERO_SPEND);
	EXPECT_EQ(ref_decode(sub_text)[1], 0x91);

	Wallet w;
	ASSERT_TRUE(w.decode(sub_text.c_str()));
	EXPECT_TRUE(w.valid());
	EXPECT_EQ(w.prefix(), 18604u);
	EXPECT_TRUE(w.is_subaddress());
	EXPECT_EQ(w.type(), NetworkType::Mainnet);
	EXPECT_EQ(w.encode(), sub_text);

	ASSERT_TRUE(w.decode(main_text.c_str()));
	EXPECT_EQ(w.prefix(), 25516u);
	EXPECT_FALSE(w.is_subaddress());
	EXPECT_EQ(w.spend_public_key(), MONERO_SPEND);
	EXPECT_EQ(w.view_public_key(), MONERO_VIEW);
	uint32_t c;
	memcpy(&c, payload.data() + 67, 4);
	EXPECT_EQ(w.checksum(), c);
	EXPECT_EQ(w.encode(), main_text);

	// Assign from the same keys gives the same fields.
	Wallet a;
	ASSERT_TRUE(a.assign(MONERO_SPEND, MONERO_VIEW, NetworkType::Mainnet));
	EXPECT_EQ(a.prefix(), w.prefix());
	EXPECT_EQ(a.checksum(), w.checksum());
	EXPECT_EQ(a.type(), NetworkType::Mainnet);
	EXPECT_FALSE(a.is_subaddress());
	EXPECT_EQ(a.encode(), main_text);

	Wallet copy(a);
	EXPECT_EQ(copy.encode(), main_text);
	EXPECT_TRUE(copy.valid());
	EXPECT_FALSE(copy.set_invalid());
	EXPECT_FALSE(copy.valid());
}

TEST(Wallet, RoundTripsRandomKeys)
{
	for (int i = 0; i < 200; ++i) {
		const hash s = random_key(), v = random_key();
		Wallet a;
		ASSERT_TRUE(a.assign(s, v, NetworkType::Mainnet));
		EXPECT_TRUE(a.torsion_check());
		const std::string text = a.encode();
		EXPECT_EQ(text, make_address(25516, s, v));
		Wallet b;
		ASSERT_TRUE(b.decode(text.c_str())) << text;
		EXPECT_EQ(b.encode(), text);
		EXPECT_TRUE(a == b);
	}
}

TEST(Wallet, RejectsMalformedTexts)
{
	const std::string good = make_address(25516, MONERO_SPEND, MONERO_VIEW);
	std::vector<std::pair<std::string, std::string>> bad = {
		{ "97 characters", good.substr(0, 97) },
		{ "94 characters", std::string(MONERO_ADDRESS).substr(0, 94) },
		{ "96 characters", std::string(MONERO_ADDRESS) + "1" },
		{ "99 characters", good + "1" },
		{ "empty", "" },
		{ "checksum", make_address(25516, MONERO_SPEND, MONERO_VIEW, false) },
		// Monero's prefix in this network's 3-byte form: one wallet must not have two texts of one length.
		{ "other prefix", make_address(18, MONERO_SPEND, MONERO_VIEW) },
		{ "unknown one-byte prefix", make_monero_address(44, MONERO_SPEND, MONERO_VIEW) },
		{ "Monero form, last block above 2^40 - 1", std::string(MONERO_ADDRESS).substr(0, 88) + "zzzzzzz" },
		{ "testnet-like prefix", make_address(25517, MONERO_SPEND, MONERO_VIEW) },
		{ "full block above 2^64 - 1", "zzzzzzzzzzz" + good.substr(11) },
		// 58^10 - 1 does not fit the 7 bytes of the last block: no second text for the same wallet.
		{ "last block above 2^56 - 1", good.substr(0, 88) + "zzzzzzzzzz" },
	};
	for (char c : { '0', 'O', 'I', 'l', '+', ' ' }) {
		for (size_t pos : { size_t(0), size_t(50), size_t(97) }) {
			std::string t = good;
			t[pos] = c;
			bad.push_back({ std::string("character '") + c + "' at " + std::to_string(pos), t });
		}
	}
	// A one-byte and a two-byte prefix varint
	{
		std::vector<uint8_t> p = ref_decode(good);
		p[0] = 0x12;
		bad.push_back({ "one-byte prefix", ref_encode(p) });
		p[0] = 0xAC;
		p[1] = 0x47;
		bad.push_back({ "two-byte prefix", ref_encode(p) });
		p[1] = 0xC7;
		p[2] = 0x81;
		bad.push_back({ "four-byte prefix", ref_encode(p) });
	}
	// The same wallet, its last block written with a value 2^56 higher
	{
		const std::string last = good.substr(88);
		unsigned __int128 v = 0;
		for (char c : last) v = v * 58 + static_cast<unsigned>(strchr(ALPHABET, c) - ALPHABET);
		v += static_cast<unsigned __int128>(1) << 56;
		std::string t(10, '1');
		for (int k = 9; k >= 0; --k) { t[k] = ALPHABET[static_cast<int>(v % 58)]; v /= 58; }
		bad.push_back({ "last block plus 2^56", good.substr(0, 88) + t });
	}

	for (const auto& b : bad) {
		Wallet w;
		ASSERT_TRUE(w.decode(good.c_str()));
		EXPECT_FALSE(w.decode(b.second.c_str())) << b.first;
		EXPECT_FALSE(w.valid()) << b.first;
	}

	Wallet w;
	EXPECT_FALSE(w.decode(nullptr));
	EXPECT_FALSE(w.valid());
}

TEST(Wallet, RejectsKeysWithTorsionOrOffTheCurve)
{
	// A correct checksum over a small-order view key, a key with a torsion component, and a non-point.
	hash torsioned;
	{
		ExtendedPoint a, t;
		ASSERT_EQ(point_from_bytes(a, random_key().h), 0);
		ASSERT_EQ(point_from_bytes(t, H("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a").h), 0);
		CachedPoint c;
		CompletedPoint r;
		ExtendedPoint sum;
		point_to_cached(c, t);
		point_add_cached(r, a, c);
		point_completed_to_extended(sum, r);
		point_to_bytes(torsioned.h, sum);
	}
	const hash not_a_point = H("0200000000000000000000000000000000000000000000000000000000000000");

	for (const hash& k : { IDENTITY, torsioned, not_a_point }) {
		Wallet w;
		EXPECT_FALSE(w.decode(make_address(25516, MONERO_SPEND, k).c_str()));
		EXPECT_FALSE(w.valid());
		EXPECT_FALSE(w.decode(make_address(25516, k, MONERO_VIEW).c_str()));
		EXPECT_FALSE(w.valid());
	}

	// Assign accepts points with torsion (warning only) but not non-points or other networks.
	Wallet w;
	ASSERT_TRUE(w.assign(MONERO_SPEND, IDENTITY, NetworkType::Mainnet));
	EXPECT_TRUE(w.valid());
	EXPECT_FALSE(w.torsion_check());

	ASSERT_TRUE(w.assign(MONERO_SPEND, MONERO_VIEW, NetworkType::Mainnet));
	const std::string before = w.encode();
	EXPECT_FALSE(w.assign(not_a_point, MONERO_VIEW, NetworkType::Mainnet));
	EXPECT_FALSE(w.assign(MONERO_VIEW, not_a_point, NetworkType::Mainnet));
	EXPECT_FALSE(w.assign(MONERO_VIEW, MONERO_SPEND, NetworkType::Testnet));
	EXPECT_FALSE(w.assign(MONERO_VIEW, MONERO_SPEND, NetworkType::Stagenet));
	EXPECT_EQ(w.encode(), before);
	EXPECT_TRUE(w.valid());
}

TEST(Wallet, LogWriterAppendsTheAddressOnlyWhenItFits)
{
	Wallet w;
	ASSERT_TRUE(w.assign(MONERO_SPEND, MONERO_VIEW, NetworkType::Mainnet));

	char buf[128];
	log::Stream s(buf);
	s << "w=" << w;
	EXPECT_EQ(s.str(), "w=" + w.encode());

	char small[100];
	log::Stream t(small);
	t << "w=" << w;
	EXPECT_EQ(t.str(), "w=");
	EXPECT_EQ(t.m_spilled, 98);
}

namespace {

// Runs f with the logger writing to a fresh file at the given verbosity; returns the file's text.
template<typename F>
std::string capture_log(int level, F&& f)
{
	const test::TempDir dir("wallet-log");
	const std::string path = dir.file("quorix.log");
	const int old_level = log::GLOBAL_LOG_LEVEL;
	log::start(false, true, path);
	log::GLOBAL_LOG_LEVEL = level;
	f();
	log::GLOBAL_LOG_LEVEL = old_level;
	log::stop();
	std::ifstream in(path);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(Wallet, TorsionWarningOnlyForBadKeysAndOnlyAtLevelOne)
{
	const std::string small_order = make_address(25516, MONERO_SPEND, IDENTITY);
	const std::string bad_checksum = make_address(25516, MONERO_SPEND, MONERO_VIEW, false);

	const std::string text = capture_log(1, [&]() {
		Wallet w;
		EXPECT_FALSE(w.decode(small_order.c_str()));
		EXPECT_FALSE(w.decode(bad_checksum.c_str()));
		EXPECT_TRUE(w.assign(MONERO_SPEND, IDENTITY, NetworkType::Mainnet));
	});
	const std::string warning = "Wallet Torsion check failed for wallet " + small_order + "! It will not be compatible with FCMP++.";
	const size_t first = text.find(warning);
	ASSERT_NE(first, std::string::npos) << text;
	EXPECT_NE(text.find(warning, first + 1), std::string::npos) << "assign warns too";
	EXPECT_EQ(text.find(bad_checksum), std::string::npos) << "checksum failures are quiet";

	const std::string quiet = capture_log(0, [&]() {
		Wallet w;
		EXPECT_FALSE(w.decode(small_order.c_str()));
	});
	EXPECT_EQ(quiet.find("Torsion"), std::string::npos) << quiet;
}

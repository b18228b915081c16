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

// Monero's own project address, used here only as a source of two real public keys.
const char MONERO_ADDRESS[] = "44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQBEP3A";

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

	// Other coins' addresses have the wrong length here.
	Wallet w;
	EXPECT_FALSE(w.decode(MONERO_ADDRESS));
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
		{ "99 characters", good + "1" },
		{ "empty", "" },
		{ "checksum", make_address(25516, MONERO_SPEND, MONERO_VIEW, false) },
		{ "other prefix", make_address(18, MONERO_SPEND, MONERO_VIEW) },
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

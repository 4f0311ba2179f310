// The protocol's primitives against hashlib and python3-cryptography, and the properties the
// handshake relies on.
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "core/command_output.h"

namespace nelvar {
namespace {

std::string hex(std::span<const uint8_t> b) {
    std::string out;
    char buf[3];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The script's output is read as alternating names and values split by whitespace, so neither may
// be empty: after a missing value, the next name would be taken as the value and the pairs that
// follow would shift.
std::map<std::string, std::string> pythonVectors() {
    std::map<std::string, std::string> out;
    int rc = 0;
    std::string text = testing::commandOutput(
        "/usr/bin/python3 " NELVAR_SOURCE_DIR "/tests/wireguard/wg_vectors.py", rc);
    if (rc != 0) return out;
    std::istringstream in(text);
    std::string name, value;
    while (in >> name >> value) out[name] = value;
    return out;
}

// Bytes count up from the given start and wrap past 255: seq(32) holds 0x20 to 0x3f. Such fixed
// keys can be rebuilt in the Python script, which has to use the same inputs.
WgKey seq(uint8_t from) {
    WgKey k{};
    for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(from + i);
    return k;
}

TEST(WgCrypto, StartValues) {
    EXPECT_EQ(hex(wgInitCK), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(hex(wgInitHash), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WgCrypto, PrimitivesAgreeWithPython) {
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with cryptography";
    auto want = pythonVectors();
    // The skip above covers an absent library, so an empty map here means the script itself
    // failed, and that fails the test.
    ASSERT_FALSE(want.empty());
    const WgKey key = seq(0);
    std::string data;
    for (int i = 0; i < 10; i++) data += "nelvar";
    // wgKDF returns three keys whatever n is, so only the first n are joined: n = 2 gives 128 hex
    // digits.
    auto kdf = [](int n, const WgKey& ck, std::span<const uint8_t> in) {
        std::array<WgKey, 3> keys = wgKDF(n, ck, in);
        std::string out;
        for (int i = 0; i < n; i++) out += hex(keys[i]);
        return out;
    };
    const WgKey priv = seq(0);
    const WgKey otherPub = wgPublic(seq(32));
    const WgTimestamp ts = wgTAI64N(1700000000123456789);

    // The seal counter has eight different bytes, so a wrong byte order changes the result. mac32
    // is keyed with a whole key and mac16 with 16 bytes, the length of the cookie that keys mac2.
    const std::map<std::string, std::string> got = {
        {"initck", hex(wgInitCK)},
        {"inithash", hex(wgInitHash)},
        {"hmac", hex(wgHMAC(wgBytes(key), {wgBytes(data)}))},
        {"kdf", kdf(3, key, wgBytes(data))},
        {"kdf-empty", kdf(2, key, {})},
        {"mac32", hex(wgMAC(wgBytes(key), wgBytes(data)))},
        {"mac16", hex(wgMAC(wgBytes(key).first(16), wgBytes(data)))},
        {"seal", hex(wgSeal(key, 0x0102030405060708, wgBytes(data), wgBytes("ad")))},
        {"seal-empty", hex(wgSeal(key, 0, {}, {}))},
        {"pub", hex(wgPublic(priv))},
        {"dh", hex(wgDH(priv, otherPub).first)},
        {"tai64n", hex(ts)},
    };
    // Comparing whole maps also fails when a name is present on one side only, so a new vector has
    // to be added both here and in the script.
    EXPECT_EQ(got, want);
}

TEST(WgCrypto, SealOpensOnlyWithItsKeyCounterAndData) {
    const WgKey key = seq(7);
    std::vector<uint8_t> sealed = wgSeal(key, 42, wgBytes("inner"), wgBytes("h"));
    std::vector<uint8_t> plain;
    ASSERT_TRUE(wgOpen(key, 42, sealed, wgBytes("h"), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "inner");
    EXPECT_FALSE(wgOpen(key, 43, sealed, wgBytes("h"), plain));
    EXPECT_FALSE(wgOpen(key, 42, sealed, wgBytes("x"), plain));
    EXPECT_FALSE(wgOpen(seq(8), 42, sealed, wgBytes("h"), plain));
    // This spoils the sealed bytes for good, so the checks that vary only the counter, the header
    // data or the key have to come before it.
    sealed[0] ^= 1;
    EXPECT_FALSE(wgOpen(key, 42, sealed, wgBytes("h"), plain));
    EXPECT_FALSE(wgOpen(key, 42, std::vector<uint8_t>(15), {}, plain)) << "shorter than the tag";
}

TEST(WgCrypto, AgreementAndItsSmallOrderRefusal) {
    const WgKey a = wgNewPrivate(), b = wgNewPrivate();
    auto [ab, okA] = wgDH(a, wgPublic(b));
    auto [ba, okB] = wgDH(b, wgPublic(a));
    EXPECT_TRUE(okA && okB);
    EXPECT_EQ(ab, ba);
    auto [zero, ok] = wgDH(a, WgKey{});
    // Refusal is reported by the flag, and the key that comes with it is zeroed.
    EXPECT_FALSE(ok);
    EXPECT_EQ(zero, WgKey{});
}

TEST(WgCrypto, KdfOutputsArePrefixesAndMacIsNotHmac) {
    const WgKey ck = seq(3);
    auto one = wgKDF(1, ck, wgBytes("x"));
    auto three = wgKDF(3, ck, wgBytes("x"));
    EXPECT_EQ(one[0], three[0]);
    EXPECT_EQ(wgKDF(2, ck, wgBytes("x"))[1], three[1]);
    // Outputs beyond the requested count stay zero.
    EXPECT_EQ(one[1], WgKey{});

    const WgMac mac = wgMAC(wgBytes(ck), wgBytes("data"));
    const WgKey hm = wgHMAC(wgBytes(ck), {wgBytes("data")});
    const WgKey plain = wgHash({wgBytes("data")});
    // std::equal reads as many bytes as mac has, 16, from the 32-byte results, so this also rules
    // out a MAC that is merely a shortened HMAC or a shortened unkeyed hash.
    EXPECT_FALSE(std::equal(mac.begin(), mac.end(), hm.begin()));
    EXPECT_FALSE(std::equal(mac.begin(), mac.end(), plain.begin()));
}

}  // namespace
}  // namespace nelvar

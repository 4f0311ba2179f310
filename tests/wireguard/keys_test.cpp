/*
 * Checks hashing, X25519 public keys and the base64 text of keys, mostly against fixed vectors.
 * One private key links the tests: its public key, its clamped form and its text all have to
 * agree. Generated keys differ on each run, so they are checked for their clamped bits and for
 * surviving a round trip through text.
 */
#include "wireguard/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace nelvar {
namespace {

// Needs 64 hex digits, two for each byte: "7707..." gives 0x77, then 0x07. Shorter input makes
// substr or stoi throw, which for the constants below happens before main runs; digits past the
// 64th are ignored.
WgKey hexKey(const std::string& hex) {
    WgKey k{};
    for (size_t i = 0; i < k.size(); i++) k[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return k;
}

// X25519 test vector: the two private keys and their public keys.
const WgKey kAlicePriv = hexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const WgKey kAlicePub = hexKey("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const WgKey kBobPriv = hexKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const WgKey kBobPub = hexKey("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const std::string kAliceText = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

TEST(WgKeys, HashIsBlake2s256OfTheConcatenation) {
    EXPECT_EQ(wgHash({}),
              hexKey("69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"));
    EXPECT_EQ(wgHash({wgBytes("abc")}),
              hexKey("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    // The protocol's initial chaining key, fed in two pieces and with an empty part between.
    EXPECT_EQ(wgHash({wgBytes("Noise_IKpsk2_"), wgBytes(""), wgBytes("25519_ChaChaPoly_BLAKE2s")}),
              hexKey("60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"));
}

TEST(WgKeys, PublicKeyOfTheKnownVectorsAndClampingChangesNothing) {
    EXPECT_EQ(wgPublic(kAlicePriv), kAlicePub);
    EXPECT_EQ(wgPublic(kBobPriv), kBobPub);
    WgKey clamped = kAlicePriv;
    clamped[0] &= 248;
    clamped[31] = (clamped[31] & 127) | 64;
    // Clamping turns the first byte from 0x77 into 0x70 and the last from 0x2a into 0x6a. Without
    // this check, a vector that was already clamped would make the next comparison prove nothing.
    EXPECT_NE(clamped, kAlicePriv);
    EXPECT_EQ(wgPublic(clamped), kAlicePub);
}

TEST(WgKeys, NewPrivateKeysAreClampedAndFresh) {
    WgKey a = wgNewPrivate();
    WgKey b = wgNewPrivate();
    EXPECT_NE(a, b);
    for (const WgKey& k : {a, b}) {
        EXPECT_EQ(k[0] & 7, 0);
        // The top bit must be clear and the one below it set.
        EXPECT_EQ(k[31] & 0xC0, 0x40);
        const std::string text = wgKeyText(k);
        // 32 bytes make ten groups of four characters for the first 30, then three characters and
        // one '=' for the last two.
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
        auto [back, ok] = wgParseKey(text);
        EXPECT_TRUE(ok);
        EXPECT_EQ(back, k);
    }
    EXPECT_EQ(wgKeyText(kAlicePriv), kAliceText);
}

TEST(WgKeys, ParseKeyText) {
    // The cut falls after five whole base64 groups. A line break there is accepted but a space is
    // refused, so blanks are trimmed at the ends only.
    const std::string head = kAliceText.substr(0, 20);
    const std::string tail = kAliceText.substr(20);
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {kAliceText, true},
        {"  \t" + kAliceText + " \n", true},
        {kAliceText + "\r\n", true},
        {"\xC2\xA0" + kAliceText + "\xE3\x80\x80", true},  // no-break and ideographic space
        {head + "\r\n" + tail, true},
        // Spare bits of the last data character set: accepted, same key.
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCr=", true},
        {"", false},
        {"   ", false},
        {kAliceText.substr(0, 43), false},                        // unpadded
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},  // 31 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},  // 33 bytes
        {kAliceText + kAliceText, false},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC*=", false},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC_=", false},  // URL-safe alphabet
        {"dwdtCnMYpX08Fs-yUbJmRd9ML4frwJkqsXf7pR25LCo=", false},
        {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L=o=", false},
        {head + " " + tail, false},
        {"\xC2" + kAliceText, false},  // a broken UTF-8 sequence is no blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto [key, ok] = wgParseKey(c.text);
        EXPECT_EQ(ok, c.ok);
        // A refused text must give a zeroed key, not the bytes decoded before the error.
        EXPECT_EQ(key, c.ok ? kAlicePriv : WgKey{});
    }
}

}  // namespace
}  // namespace nelvar

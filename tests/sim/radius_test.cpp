// The RADIUS client: what goes on the wire, which replies it believes, and the exchange with
// its resends against servers on loopback.
#include "sim/radius.h"

#include <gtest/gtest.h>

#include "core/no_random.h"
#include "sim/fake_radius.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

using namespace nelvar::testing;

// The direct wire tests build their requests and sign their replies with this one text, so a
// mismatch arises only where a case names another secret.
const std::string kSecret = "testing123";

// Returned by value, so a test can change its own copy. locName and locID are left unset, and the
// type 26 attribute therefore carries just the client address until a test fills them in.
radNAS sampleNAS() {
    radNAS nas;
    nas.identity = "MikroTik";
    nas.server = "hotspot1";
    nas.iface = "bridge-hotspot";
    // The top bit is set on purpose for the checks: the port must travel as an unsigned 32-bit
    // number. The session ID below is the same value written in hex.
    nas.nasPort = 0x81000001;
    nas.sessionID = "81000001";
    nas.mac = "F4:F5:24:00:00:01";
    nas.ip = "10.5.50.10";
    return nas;
}

// The password back from its hidden form, computed the way the standard describes it.
std::string unhide(const std::string& hidden, const std::string& secret, std::string chain) {
    // Hiding is an XOR with an MD5 pad, so the same XOR undoes it. The first pad comes from the
    // secret and the request authenticator, which the caller passes as chain.
    std::string out;
    // The hidden text must be a multiple of 16 bytes long, because the inner loop reads a full
    // block at each turn.
    for (size_t at = 0; at < hidden.size(); at += 16) {
        const std::string pad = md5Of(secret + chain);
        for (size_t i = 0; i < 16; i++) out += static_cast<char>(hidden[at + i] ^ pad[i]);
        // The next pad depends on the hidden block, not on the clear one. Chaining the clear text
        // would still read a 16-byte password correctly but garble the second block of a 17-byte
        // one.
        chain = hidden.substr(at, 16);
    }
    return out;
}

// The sizes sit on the block edges: an empty password still fills one block, 16 characters fit in
// one without an extra block of padding, and 17 need a second one, 32 bytes.
TEST(RadiusWire, PasswordsAreHiddenInBlocksOfSixteen) {
    const std::string auth(16, '\x5a');
    const struct {
        std::string password;
        size_t size;
    } cases[] = {{"", 16}, {std::string(16, 'p'), 16}, {std::string(17, 'q'), 32}};
    for (const auto& c : cases) {
        const std::string hidden = radHidePassword(c.password, kSecret, auth);
        ASSERT_EQ(hidden.size(), c.size) << c.password.size();
        std::string padded = c.password;
        // unhide does not strip the padding, so the expected text is filled up with zero bytes to
        // the same length before comparing.
        padded.resize(c.size, '\0');
        EXPECT_EQ(unhide(hidden, kSecret, auth), padded) << c.password.size();
    }
    // With password and authenticator equal, the secret alone must change the result.
    EXPECT_NE(radHidePassword("x", kSecret, auth), radHidePassword("x", "other", auth));
}

TEST(RadiusWire, AccessRequestLaysOutItsAttributes) {
    const radRequest req =
        radAccessRequest(7, "alice", "secret-pw", "", sampleNAS(), "127.0.0.1", kSecret);
    const std::string& p = req.bytes;
    // 38 bytes are the 20-byte header plus the 18 bytes of the Message-Authenticator. The fixed
    // offsets read below stay inside the packet once this holds.
    ASSERT_GE(p.size(), 38u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 7);
    // The length is big-endian in bytes 2 and 3. The casts to uint8_t keep a byte of 0x80 or more
    // from being sign-extended where char is signed.
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3])),
              p.size());
    // The authenticator in the header must be the one handed back in req.auth, since both the
    // password hiding and the later check of the reply depend on it.
    EXPECT_EQ(p.substr(4, 16), req.auth);

    std::vector<uint8_t> types;
    for (const radAttr& a : attrsOf(p)) types.push_back(a.t);
    // The order is pinned as well as the set. With no CHAP data given, the password goes out as
    // type 2 and the CHAP types 3 and 60 are absent.
    EXPECT_EQ(types, (std::vector<uint8_t>{80, 1, 2, 6, 4, 32, 5, 61, 87, 30, 31, 8, 44, 26}));
    // "secret-pw" has 9 characters, so 7 zero bytes complete the block of 16.
    EXPECT_EQ(unhide(attrOf(p, 2), kSecret, req.auth),
              std::string("secret-pw") + std::string(7, '\0'));
    EXPECT_EQ(intOf(attrOf(p, 6)), 1u);
    EXPECT_EQ(intOf(attrOf(p, 5)), 0x81000001u);
    EXPECT_EQ(intOf(attrOf(p, 61)), 19u);
    EXPECT_EQ(attrOf(p, 44), "81000001");
    // After the four-byte vendor number comes one inner attribute: type 10, length 6 counting its
    // own two header bytes, then the bytes 10, 5, 50, 10 of the client address 10.5.50.10.
    EXPECT_EQ(attrOf(p, 26), be32Of(14988) + std::string("\x0a\x06\x0a\x05\x32\x0a", 6));

    // The Message-Authenticator is the first attribute, an HMAC over the packet with itself
    // zeroed.
    EXPECT_EQ(p.substr(20, 2), std::string("\x50\x12", 2));
    std::string zeroed = p;
    // The digest starts at 22: 20 bytes of header, then the type byte 0x50 (80) and the length
    // byte 0x12 (18). Only the 16 digest bytes are zeroed; the type and length stay part of the
    // HMAC input.
    zeroed.replace(22, 16, 16, '\0');
    EXPECT_EQ(p.substr(22, 16), hmacMD5Of(kSecret, zeroed));
}

// The password is hidden under the authenticator: no request rather than a guessable one.
TEST(RadiusWire, NoRandomBytesNoAccessRequest) {
    // Must be in scope before the request is built, since the authenticator is drawn while
    // building it.
    testing::NoRandomBytes none;
    const radRequest req =
        radAccessRequest(7, "alice", "secret-pw", "", sampleNAS(), "127.0.0.1", kSecret);
    // Failure shows as empty fields rather than an exception, so a caller has to look at bytes
    // before sending.
    EXPECT_TRUE(req.bytes.empty());
    EXPECT_TRUE(req.auth.empty());
}

TEST(RadiusWire, CHAPReplacesThePassword) {
    // CHAP data is 33 bytes in one string: one identifier byte, 16 of challenge, 16 of response.
    std::string chap = "\x09" + std::string(16, 'c') + std::string(16, 'r');
    const radRequest req =
        radAccessRequest(1, "alice", "ignored", chap, sampleNAS(), "0.0.0.0", kSecret);
    // The request regroups those parts: identifier and response travel together as 17 bytes in
    // type 3, the challenge alone in type 60. The password argument "ignored" must leave no type 2
    // behind.
    EXPECT_EQ(attrOf(req.bytes, 3), "\x09" + std::string(16, 'r'));
    EXPECT_EQ(attrOf(req.bytes, 60), std::string(16, 'c'));
    EXPECT_EQ(attrOf(req.bytes, 2), "");
    EXPECT_EQ(attrOf(req.bytes, 4), "") << "no NAS address for 0.0.0.0";
    // Any other length of CHAP data means a password.
    const radRequest pap =
        radAccessRequest(1, "alice", "pw", chap.substr(1), sampleNAS(), "0.0.0.0", kSecret);
    // Dropping the identifier leaves 32 bytes, which is not taken as CHAP, so the request falls
    // back to "pw" hidden in one block of 16.
    EXPECT_EQ(attrOf(pap.bytes, 3), "");
    EXPECT_EQ(attrOf(pap.bytes, 2).size(), 16u);
}

TEST(RadiusWire, LongTextsAreCut) {
    radNAS nas = sampleNAS();
    nas.locName = std::string(300, 'n');
    nas.locID = "loc-1";
    nas.identity = std::string(300, 'i');
    nas.ip = "2001:db8::1";  // no IPv4: no address attributes
    const radRequest req = radAccessRequest(1, "u", "p", "", nas, "127.0.0.1", kSecret);
    std::vector<std::string> vendor;
    for (const radAttr& a : attrsOf(req.bytes))
        if (a.t == 26) vendor.push_back(a.v);
    // Two vendor attributes, for location ID and location name. The one that carries the client
    // address is missing because nas.ip is not IPv4.
    ASSERT_EQ(vendor.size(), 2u);
    // The inner length 7 is the 5 characters of "loc-1" plus its type and length bytes.
    EXPECT_EQ(vendor[0], be32Of(14122) + "\x01\x07" + "loc-1");
    ASSERT_EQ(vendor[1].size(), 253u);  // attribute length 255
    // Of the 253 value bytes 4 go to the vendor number, leaving 249 for the inner attribute. Two
    // of those are its header, so 247 of the 300 characters survive.
    EXPECT_EQ(vendor[1].substr(0, 6), be32Of(14122) + "\x02" + static_cast<char>(249));
    // A plain attribute has no inner header and keeps 253 characters, the most that a one-byte
    // length of 255 allows.
    EXPECT_EQ(attrOf(req.bytes, 32).size(), 253u);
    EXPECT_EQ(attrOf(req.bytes, 8), "");
}

TEST(RadiusWire, AccountingStartAndStop) {
    radAcctJob job;
    job.nas = sampleNAS();
    job.user = "alice";
    // Class values from the server are echoed one attribute apiece, which is why type 25 appears
    // twice in the list of types below.
    job.cls = {"class-a", "class-b"};
    job.status = 1;
    const radRequest start = radAccountingRequest(3, job, "127.0.0.1", kSecret);
    EXPECT_EQ(start.bytes[0], 4);
    // Accounting uses no random authenticator. It is the MD5 of the packet with those 16 bytes
    // zero, followed by the secret, so it has to be computed after the attributes are in place and
    // changes with any of them.
    std::string zeroed = start.bytes;
    zeroed.replace(4, 16, 16, '\0');
    EXPECT_EQ(start.auth, md5Of(zeroed + kSecret));
    EXPECT_EQ(start.bytes.substr(4, 16), start.auth);
    std::vector<uint8_t> types;
    for (const radAttr& a : attrsOf(start.bytes)) types.push_back(a.t);
    EXPECT_EQ(types,
              (std::vector<uint8_t>{40, 1, 45, 4, 32, 5, 61, 87, 30, 31, 8, 44, 26, 25, 25, 55}));
    EXPECT_EQ(attrOf(start.bytes, 80), "") << "no Message-Authenticator in accounting";

    // The same job is reused with a new status; the counters set here are what a stop adds to the
    // identification sent at the start.
    job.status = 2;
    job.in = 5ull << 30;  // 5 GiB: one gigaword and 1 GiB
    job.out = 1234;
    job.sessTime = 61;
    job.pin = 9;
    job.pout = 8;
    job.cause = 6;
    const radRequest stop = radAccountingRequest(4, job, "127.0.0.1", kSecret);
    const std::string& p = stop.bytes;
    EXPECT_EQ(intOf(attrOf(p, 40)), 2u);
    EXPECT_EQ(intOf(attrOf(p, 46)), 61u);
    // The byte counter is split over two 32-bit attributes: 5 GiB is 5368709120, which is 1 times
    // 2^32 in type 52 and a rest of 1073741824 in type 42.
    EXPECT_EQ(intOf(attrOf(p, 42)), 1u << 30);
    EXPECT_EQ(intOf(attrOf(p, 52)), 1u);
    EXPECT_EQ(intOf(attrOf(p, 43)), 1234u);
    EXPECT_EQ(intOf(attrOf(p, 53)), 0u);
    EXPECT_EQ(intOf(attrOf(p, 47)), 9u);
    EXPECT_EQ(intOf(attrOf(p, 48)), 8u);
    EXPECT_EQ(intOf(attrOf(p, 49)), 6u);

    // job.cause is still 6 from the stop, so it is the status that keeps the attribute out.
    job.status = 3;
    EXPECT_EQ(attrOf(radAccountingRequest(5, job, "127.0.0.1", kSecret).bytes, 49), "")
        << "a terminate cause only in a stop";
}

TEST(RadiusWire, OnlyGenuineRepliesPass) {
    const radRequest req =
        radAccessRequest(9, "alice", "pw", "", sampleNAS(), "127.0.0.1", kSecret);
    const std::vector<radAttr> attrs = {{18, "hello"}};
    // This flag tells the receiver whether to insist on a Message-Authenticator in the answer; it
    // corresponds to the last argument of radVerifyReply.
    ASSERT_TRUE(req.messageAuth);
    const std::string plain = signedReply(req.bytes, 2, attrs, kSecret, replyMA::none);
    const std::string withMA = signedReply(req.bytes, 2, attrs, kSecret);
    EXPECT_TRUE(radVerifyReply(withMA, kSecret, req.auth, true));
    // The length in the header decides where the packet ends. Bytes after it enter neither digest,
    // so they do no harm.
    EXPECT_TRUE(radVerifyReply(withMA + "trailing bytes", kSecret, req.auth, true));
    EXPECT_FALSE(radVerifyReply(plain, kSecret, req.auth, true))
        << "no Message-Authenticator although the request had one";
    EXPECT_TRUE(radVerifyReply(plain, kSecret, req.auth, false)) << "as an accounting answer";

    // A one-bit change stands for an answer to some other request: the reply digest covers the
    // authenticator of the request it answers.
    std::string otherAuth = req.auth;
    otherAuth[0] ^= 1;
    std::string forgedMA = withMA;
    // The flipped bit alone would also break the reply authenticator, and the case would then pass
    // without testing the Message-Authenticator. The digest is therefore made anew over the first
    // 4 bytes, the request authenticator, the attributes and the secret.
    forgedMA[30] ^= 1;
    // Resigned with a good authenticator, so that only the Message-Authenticator is wrong.
    forgedMA.replace(4, 16,
                     md5Of(forgedMA.substr(0, 4) + req.auth + forgedMA.substr(20) + kSecret));
    std::string tampered = plain;
    tampered.back() ^= 1;
    std::string shortLen = plain;
    // 19 is one less than the fixed header, so a reader that trusted it would cut into the
    // authenticator.
    shortLen[2] = 0;
    shortLen[3] = 19;
    std::string longLen = plain;
    // Writing the low byte is enough, as this small reply has a length far below 256. It claims
    // one byte more than was received.
    longLen[3] = static_cast<char>(plain.size() + 1);
    const struct {
        const char* what;
        std::string reply, secret, auth;
    } bad[] = {
        {"another request's authenticator", plain, kSecret, otherAuth},
        {"another secret", plain, "wrong", req.auth},
        {"a changed attribute", tampered, kSecret, req.auth},
        {"a forged Message-Authenticator", forgedMA, kSecret, req.auth},
        {"a length below 20", shortLen, kSecret, req.auth},
        {"a length past the datagram", longLen, kSecret, req.auth},
        {"a short datagram", plain.substr(0, 19), kSecret, req.auth},
    };
    // The last argument is false throughout, so no case can fail merely for lacking a
    // Message-Authenticator. It also shows that one which is present gets checked even when it is
    // not demanded.
    for (const auto& b : bad)
        EXPECT_FALSE(radVerifyReply(b.reply, b.secret, b.auth, false)) << b.what;
}

TEST(RadiusWire, DecodeRefusesMalformedPackets) {
    // One packet object serves the whole row of attempts. The single attribute found at the end
    // shows that the failed attempts before it leave nothing behind.
    radPacket p;
    EXPECT_EQ(radDecode(std::string(19, '\0'), p), "short packet");
    std::string head = {2, 1, 0, 19};
    EXPECT_EQ(radDecode(head + std::string(16, '\0'), p), "bad length");
    // The header now claims 30 bytes while 20 are there.
    head[3] = 30;
    EXPECT_EQ(radDecode(head + std::string(16, '\0'), p), "bad length");
    // 23 leaves exactly 3 bytes for attributes after the header of 20.
    head[3] = 23;
    // An attribute length counts its own two header bytes, so 1 is impossible, and stepping by it
    // would lose the attribute boundaries. The explicit size 3 keeps the zero byte, which would
    // otherwise end the literal.
    EXPECT_EQ(radDecode(head + std::string(16, '\0') + std::string("\x12\x01\x00", 3), p),
              "bad attribute");
    // Here the length is plausible in itself, but 5 bytes are claimed and 3 remain.
    EXPECT_EQ(radDecode(head + std::string(16, '\0') + std::string("\x12\x05\x00", 3), p),
              "bad attribute");
    // Length 3 means one byte of value, "x", which ends exactly at 23. The word after it lies
    // beyond the packet length and is not parsed.
    EXPECT_EQ(radDecode(head + std::string(16, '\0') + "\x12\x03" + "x" + "ignored", p), "");
    ASSERT_EQ(p.attrs.size(), 1u);
    EXPECT_EQ(p.attrs[0].v, "x");
}

TEST(RadiusWire, RepliesAreRead) {
    // Packs several inner attributes into one type 26 attribute, each as type, length including
    // these two bytes, and value.
    auto vendor = [](std::vector<radAttr> subs) {
        std::string v = be32Of(kVendorMikrotik);
        for (const radAttr& s : subs)
            v += static_cast<char>(s.t) + std::string(1, static_cast<char>(s.v.size() + 2)) + s.v;
        return radAttr{26, v};
    };
    // The packet is filled by hand, without radDecode, so the tests of radParseReply do not depend
    // on the wire decoder.
    radPacket p;
    p.code = 2;
    p.attrs = {{18, " Account"},
               {18, "expired "},
               {25, std::string("c1\0", 3)},
               {25, "c2"},
               {27, be32Of(100)},
               {27, be32Of(3600)},
               {28, be32Of(300)},
               {85, be32Of(60)},
               {85, "bad"},
               vendor({{17, be32Of(1u << 30)},
                       {18, be32Of(1)},
                       {1, be32Of(500)},
                       {15, be32Of(2)},
                       {3, "gold"},
                       {8, "1M/2M"},
                       {19, "vip"}}),
               // Reading stops at a length below 2.
               {26, be32Of(kVendorMikrotik) + "\x02\x06" + be32Of(7) + "\x01\x01" + "\x01\x06" +
                        be32Of(999)},
               {26, be32Of(14122) + "\x08\x07" + "other"}};
    radReply r = radParseReply(p);
    EXPECT_TRUE(r.accepted);
    // Message parts are joined in order with one space between them, and the blanks at the outer
    // ends are dropped.
    EXPECT_EQ(r.message, "Account expired");
    // Class values are opaque bytes: the trailing zero must survive, because the text is sent back
    // in accounting.
    EXPECT_EQ(r.cls, (std::vector<std::string>{std::string("c1\0", 3), "c2"}));
    // Of two readable values the later one wins, 3600 over 100.
    EXPECT_EQ(r.sessionTimeout, 3600u);
    EXPECT_EQ(r.idleTimeout, 300u);
    EXPECT_EQ(r.interim, 60u) << "a value of the wrong size is refused";
    // Inner types 17 and 18 are the low and high 32 bits of one counter: 2^30 plus 1 times 2^32
    // gives 5 GiB.
    EXPECT_EQ(r.totalLimit, (5ull << 30));
    // The 999 comes after the broken inner length and is not read, so the 500 from the earlier
    // attribute stands.
    EXPECT_EQ(r.recvLimit, 500u);
    // The two halves arrive in different vendor attributes, 2 as the high word in the first and 7
    // as the low word in the second. What was read before the broken length is kept.
    EXPECT_EQ(r.xmitLimit, (2ull << 32) + 7);
    EXPECT_EQ(r.group, "gold");
    // The last attribute has the same inner type 8 but another vendor number, so "other" must not
    // replace the rate.
    EXPECT_EQ(r.rateLimit, "1M/2M");
    EXPECT_EQ(r.addressList, "vip");
    EXPECT_EQ(r.refused,
              (std::vector<std::string>{"Acct-Interim-Interval of 3 bytes is no number",
                                        "a MikroTik attribute whose parts run past its end"}));

    p.code = 11;  // a challenge is no acceptance
    EXPECT_FALSE(radParseReply(p).accepted);
}

// Values that cannot be true are refused, named for the log, and leave the reply as if they
// had not come.
TEST(RadiusWire, ImpossibleValuesAreRefused) {
    auto vendor = [](uint8_t type, const std::string& v) {
        return radAttr{26, be32Of(kVendorMikrotik) + static_cast<char>(type) +
                               static_cast<char>(v.size() + 2) + v};
    };
    const struct {
        const char* rate;
        bool taken;
    } rates[] = {
        {"1M/2M", true},
        {"512k", true},
        {"1.5M/3M ", true},
        {"0/0", true},
        {"1M/2M 2M/4M 768k/1500k 16/16 8 256k/512k", true},
        {"10M/10M 0/0 0/0 10s/1m", true},
        {"-5/-5", false},
        {"-5", false},
        {"1M/-2M", false},
        {"abc", false},
        {"", false},
        {"1M/2M/3M", false},
        {"1M/2M 2M/4M 768k/1500k 16/16 9", false},
        {"1M/2M 2M/4M 768k/1500k 16/16 8 256k/512k 1M", false},
        {"1M/2M 2M/4M 768k/1500k -16/16", false},
        {"1e9", false},
        {"99999999999G", false},
    };
    for (const auto& c : rates) {
        radPacket p;
        p.code = 2;
        p.attrs = {vendor(8, c.rate)};
        radReply r = radParseReply(p);
        // An accepted text is kept exactly as it came, even with the trailing blank of "1.5M/3M ".
        // A refused one leaves the field empty.
        EXPECT_EQ(r.rateLimit, c.taken ? c.rate : "") << c.rate;
        EXPECT_EQ(r.refused.size(), c.taken ? 0u : 1u) << c.rate;
    }
    // Good and bad values are mixed in one packet to show that a refusal concerns the one value
    // and not the reply.
    radPacket p;
    p.code = 2;
    p.attrs = {vendor(8, "-5/-5"),
               {27, be32Of(3600)},
               {27, "\x01\x02"},
               vendor(17, be32Of(1)),
               vendor(18, be32Of(0x80000000)),
               vendor(1, std::string(8, '\x01'))};
    radReply r = radParseReply(p);
    EXPECT_EQ(r.sessionTimeout, 3600u) << "the good one stays";
    // The high word 0x80000000 with a low word of 1 makes 2^63 + 1, just over the largest signed
    // 64-bit number, 9223372036854775807. Each half is valid alone; the sum is what gets refused.
    EXPECT_EQ(r.totalLimit, 0u);
    EXPECT_EQ(r.recvLimit, 0u);
    // The messages follow the packet, except that the total limit comes last although its halves
    // precede the 8-byte value: it can be judged only when both words are in.
    EXPECT_EQ(r.refused, (std::vector<std::string>{
                             "Mikrotik-Rate-Limit \"-5/-5\" is no rate limit",
                             "Session-Timeout of 2 bytes is no number",
                             "Mikrotik-Recv-Limit of 8 bytes is no number",
                             "Mikrotik-Total-Limit of 9223372036854775809 bytes is more than a "
                             "counter holds"}));
}

// A pair XX takes the next two digits in upper case, xx in lower case, and other characters are
// copied. A mixed pair such as Xx is copied too and uses up no digits. A short pattern cuts the
// address, pairs beyond the twelfth digit stay as they are, an empty pattern gives the colon form
// in capitals, and a text that is no full MAC comes back unchanged.
TEST(RadiusWire, MACPatterns) {
    const struct {
        const char *mac, *pattern, *want;
    } cases[] = {
        {"00:11:22:33:44:AA", "XXXX.XXXX.XXXX", "0011.2233.44AA"},
        {"00:11:22:33:44:AA", "xx-xx-xx-xx-xx-xx", "00-11-22-33-44-aa"},
        {"00:11:22:33:44:aa", "XX:XX", "00:11"},
        {"00:11:22:33:44:aa", "", "00:11:22:33:44:AA"},
        {"00-11-22-33-44-AA", "xx:xx:xx:xx:xx:xx", "00:11:22:33:44:aa"},
        {"0011.2233.44aa", "XXXXXXXXXXXX", "0011223344AA"},
        {"00:11:22:33:44:AA", "XX:XX:XX:XX:XX:XX:XX:XX", "00:11:22:33:44:AA:XX:XX"},
        {"00:11:22:33:44:AA", "Xx:xX:XX", "Xx:xX:00"},
        {"not a mac", "XX:XX", "not a mac"},
        {"00:11:22:33:44", "XX", "00:11:22:33:44"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(radMAC(c.mac, c.pattern), c.want) << c.mac << " " << c.pattern;
}

class RadiusExchange : public ::testing::Test {
  protected:
    // A new client for each test, so the counters read by monitorItem start at zero and warnings
    // given once have not been given yet.
    radiusClient client;
    // Drops the warnings, the second half of the result. Tests that look at them call authenticate
    // directly.
    radReply ask(const std::vector<radServer>& servers, const std::string& password = "pw") {
        return client.authenticate(servers, "alice", password, sampleNAS(), "").first;
    }
};

TEST_F(RadiusExchange, ASilentServerGetsThreeSendsOverItsTimeout) {
    FakeRadius silent;
    radReply r = ask({fakeServer(silent)});
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.nas.sessionID, "81000001");
    // The fake server may still be taking in the last datagram when the client gives up, so wait
    // for the third before reading the list.
    ASSERT_TRUE(silent.await(3));
    const auto got = silent.received();
    EXPECT_EQ(got.size(), 3u);
    // With identifier and authenticator unchanged, a late answer to an earlier send still matches.
    EXPECT_EQ(got[0], got[2]) << "a resend is the same request";
    const Item stats = client.monitorItem("*1");
    // Three datagrams count as one request and two resends, and the time limit as a single
    // timeout.
    EXPECT_EQ(stats, (Item{{"pending", "0"},
                           {"requests", "1"},
                           {"accepts", "0"},
                           {"rejects", "0"},
                           {"resends", "2"},
                           {"timeouts", "1"},
                           {"bad-replies", "0"},
                           {"last-request-rtt", "0ms"}}));
}

TEST_F(RadiusExchange, ARejectionIsFinal) {
    FakeRadius rejecting([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 3, {{18, "go away"}}, kSecret)};
    });
    FakeRadius second([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 2, {}, kSecret)};
    });
    radReply r = ask({fakeServer(rejecting, "*1"), fakeServer(second, "*2")});
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.message, "go away");
    // A rejection is an answer, so the next server, which would have accepted, must not be asked.
    EXPECT_TRUE(second.received().empty());
    EXPECT_EQ(client.monitorItem("*1").get("rejects"), "1");
    EXPECT_NE(client.monitorItem("*1").get("last-request-rtt"), "0ms");
    EXPECT_EQ(client.monitorItem("*2").get("requests"), "0");
}

TEST_F(RadiusExchange, BadRepliesAreCountedAndTheRightOneStillCounts) {
    // For a single send the server returns three bad replies and then the good one, so the client
    // has to go on listening after each bad one.
    FakeRadius server([](const std::string& req) {
        std::string wrongID = signedReply(req, 2, {}, kSecret);
        wrongID[1] ^= 1;
        std::string wrongAuth = signedReply(req, 2, {}, "not-the-secret");
        std::string tooShort = signedReply(req, 2, {}, kSecret);
        tooShort[3] = 19;
        return std::vector<std::string>{wrongID, wrongAuth, tooShort,
                                        signedReply(req, 2, {{27, be32Of(60)}}, kSecret)};
    });
    radReply r = ask({fakeServer(server)});
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.sessionTimeout, 60u);
    const Item stats = client.monitorItem("*1");
    EXPECT_EQ(stats.get("bad-replies"), "3");
    EXPECT_EQ(stats.get("accepts"), "1");
    // A bad reply neither ends the wait nor sets off a new send.
    EXPECT_EQ(stats.get("resends"), "0");
}

TEST_F(RadiusExchange, AnUnansweredServerIsPassedForTheNext) {
    FakeRadius silent;
    FakeRadius second([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 2, {}, kSecret)};
    });
    radServer quick = fakeServer(silent, "*1");
    // A short timeout keeps the test quick, as the client uses up the whole of it before turning
    // to the next server.
    quick.timeout = std::chrono::milliseconds(30);
    radReply r = ask({quick, fakeServer(second, "*2")});
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(client.monitorItem("*1").get("timeouts"), "1");
    EXPECT_EQ(client.monitorItem("*2").get("accepts"), "1");
}

// The request carries a Message-Authenticator: an answer without one is refused as a bad
// reply, and the log is told why once.
TEST_F(RadiusExchange, AnAnswerWithoutMessageAuthenticatorIsRefused) {
    FakeRadius old([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 2, {}, kSecret, replyMA::none)};
    });
    radServer s = fakeServer(old);
    s.timeout = std::chrono::milliseconds(90);
    auto [r, warnings] = client.authenticate({s}, "alice", "pw", sampleNAS(), "");
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.timedOut);
    // Each of the three sends draws one such answer, so three are counted, yet there is one
    // warning.
    EXPECT_EQ(client.monitorItem("*1").get("bad-replies"), "3");
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "reply from 127.0.0.1 refused: it has no Message-Authenticator "
                            "although the request had one"}));
    // The client remembers what it has reported across calls, so the same server gives no second
    // warning.
    EXPECT_TRUE(client.authenticate({s}, "alice", "pw", sampleNAS(), "").second.empty());

    // A forged answer without one does not keep the genuine one out.
    FakeRadius both([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 2, {}, kSecret, replyMA::none),
                                        signedReply(req, 3, {}, kSecret)};
    });
    r = ask({fakeServer(both, "*2")});
    // The genuine answer is a rejection while the forged one says accept, so the outcome tells
    // which of them was believed.
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(client.monitorItem("*2").get("rejects"), "1");
}

TEST_F(RadiusExchange, AnUnusableSourceAddressIsReportedOnce) {
    FakeRadius server([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 2, {}, kSecret)};
    });
    radServer s = fakeServer(server);
    s.src = "192.0.2.77";  // an address this computer does not have
    auto [first, warnings] = client.authenticate({s}, "alice", "pw", sampleNAS(), "");
    // The failure to use the address is no reason to give up: the request goes out from another
    // one and is answered.
    EXPECT_TRUE(first.accepted);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "src-address 192.0.2.77 is not an address of the computer running "
                            "Nelvar, RADIUS requests leave from the computer's own address"}));
    // The four bytes are 192, 0, 2 and 77. The explicit size is needed for the zero byte in the
    // second place.
    EXPECT_EQ(attrOf(server.received()[0], 4), std::string("\xc0\x00\x02\x4d", 4))
        << "the NAS address is still the configured one";
    EXPECT_TRUE(client.authenticate({s}, "alice", "pw", sampleNAS(), "").second.empty());
}

}  // namespace
}  // namespace nelvar

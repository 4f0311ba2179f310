// RADIUS packets on the wire: building requests, hiding passwords, checking and reading
// replies.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/random.h"
#include "core/values.h"
#include "sim/radius.h"

namespace nelvar {

namespace {

// Code and identifier take a byte each, the length two and the authenticator sixteen.
constexpr size_t kHeader = 20;
// The length byte of an attribute also counts the type and length bytes: 255 - 2 = 253.
constexpr size_t kMaxValue = 253;
// The vendor number (4 bytes) and the inner type and length (1 each) share the value: 253 - 6 =
// 247.
constexpr size_t kMaxVendorText = 247;

enum : uint8_t {
    attrUserName = 1,
    attrUserPassword = 2,
    attrCHAPPassword = 3,
    attrNASIP = 4,
    attrNASPort = 5,
    attrServiceType = 6,
    attrFramedIP = 8,
    attrReplyMessage = 18,
    attrClass = 25,
    attrVendor = 26,
    attrSessionTimeout = 27,
    attrIdleTimeout = 28,
    attrCalledStation = 30,
    attrCallingStation = 31,
    attrNASIdentifier = 32,
    attrAcctStatusType = 40,
    attrAcctInputOctets = 42,
    attrAcctOutputOctets = 43,
    attrAcctSessionID = 44,
    attrAcctAuthentic = 45,
    attrAcctSessionTime = 46,
    attrAcctInputPackets = 47,
    attrAcctOutputPackets = 48,
    attrAcctTerminateCause = 49,
    attrAcctInputGigawords = 52,
    attrAcctOutputGigawords = 53,
    attrEventTimestamp = 55,
    attrCHAPChallenge = 60,
    attrNASPortType = 61,
    attrMessageAuthenticator = 80,
    attrInterimInterval = 85,
    attrNASPortID = 87,
};

std::string be32(uint32_t v) {
    // The braces build a string of exactly four characters, zero bytes included: 258 gives 00 00
    // 01 02.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The caller must pass at least four bytes, since nothing is checked here. The cast to uint8_t
// comes first because a signed char above 127 would otherwise spread its sign over the higher
// bits.
uint32_t readBE32(std::string_view b) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// One rate of a rate limit: a whole or decimal number of bits a second, with k, M or G, that
// the router's 64-bit counts hold.
bool rateWord(std::string_view w) {
    // "1.5M" loses its suffix, sets the factor to 1e6 and counts as 1500000. A factor still at 1
    // means that there was no suffix to remove.
    double factor = 1;
    if (!w.empty()) {
        switch (w.back()) {
            case 'k':
            case 'K':
                factor = 1e3;
                break;
            case 'm':
            case 'M':
                factor = 1e6;
                break;
            case 'g':
            case 'G':
                factor = 1e9;
                break;
        }
        if (factor > 1) w.remove_suffix(1);
    }
    const size_t dot = w.find('.');
    auto digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    double v = 0;
    // Digits are required on both sides of a point, so ".5", "5.", signs and exponents are refused
    // before parseDecimal sees them. The bound of 9e18 lies just under the largest signed 64-bit
    // number.
    return digits(w.substr(0, dot)) &&
           (dot == std::string_view::npos || digits(w.substr(dot + 1))) && parseDecimal(w, v) &&
           v * factor < 9e18;
}

// A rate limit as RouterOS writes one: up to six words separated by blanks (rates, burst
// rates, burst thresholds, burst times, a priority, minimum rates), each one value or a
// receive/transmit pair; every rate a number of bits a second, which is never negative.
bool rateLimitText(std::string_view text) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < text.size();) {
        // When no blank follows, npos is cut down to the end of the text. Two blanks in a row give
        // an empty word, which is skipped and does not count towards the six.
        const size_t end = std::min(text.find_first_of(" \t", at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (words.empty() || words.size() > 6) return false;
    // The position of a word decides how it is read: index 3 is a time, index 4 a priority from 1
    // to 8, the others are rates. "64k/128k" is checked as two rates; "64k/" fails on its empty
    // second half, and "1/2/3" on the slash left in "2/3".
    for (size_t i = 0; i < words.size(); i++) {
        const std::string_view w = words[i];
        const size_t slash = w.find('/');
        std::string_view parts[2] = {w.substr(0, slash), ""};
        if (slash != std::string_view::npos) parts[1] = w.substr(slash + 1);
        for (size_t k = 0; k < (slash == std::string_view::npos ? 1u : 2u); k++) {
            const std::string_view v = parts[k];
            int64_t n = 0;
            bool ok;
            if (i == 3) {  // a burst time
                ok = !v.empty() && v[0] != '-' && parseDur(std::string(v), n) && n >= 0;
            } else if (i == 4) {  // a priority
                ok = v.size() == 1 && v[0] >= '1' && v[0] <= '8';
            } else {
                ok = rateWord(v);
            }
            if (!ok) return false;
        }
    }
    return true;
}

// The four bytes of an IPv4 address, or none.
std::optional<std::string> ipv4Bytes(const std::string& text) {
    // inet_pton already stores the address in network order, so the bytes are copied as they lie
    // and must not go through be32.
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string md5(std::string_view data) {
    // The result is 16 raw bytes that may contain zeros, so the string is built with its length.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmacMD5(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Whether two byte strings are equal, in time that does not depend on where they differ.
bool sameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The differences are gathered over the whole length, without leaving the loop at the first
    // one.
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "" when the source gives nothing: the password is hidden under this authenticator, and one
// that anyone could guess would give it away.
std::string randomAuth() {
    unsigned char b[16];
    if (!randomBytes(b, sizeof b)) return "";
    return std::string(reinterpret_cast<char*>(b), sizeof b);
}

void setAuth(radPacket& p, std::string_view auth) {
    // This copies as many bytes as the field holds without checking the source. radDecode tests
    // the packet size first, and radAccessRequest leaves early on the empty string from
    // randomAuth.
    std::memcpy(p.auth.data(), auth.data(), p.auth.size());
}

}  // namespace

// Longer values are cut to 253 bytes without notice, which keeps the length byte in bytes() from
// overflowing. An empty value is still written, as an attribute of length 2; addText is the one
// that skips it.
void radPacket::add(uint8_t t, std::string_view v) {
    attrs.push_back({t, std::string(v.substr(0, kMaxValue))});
}

void radPacket::addText(uint8_t t, std::string_view text) {
    if (!text.empty()) add(t, text);
}

void radPacket::addInt(uint8_t t, uint32_t v) { add(t, be32(v)); }

// Text that is not a dotted IPv4 address, such as an empty one, adds no attribute.
void radPacket::addIP(uint8_t t, const std::string& ip) {
    if (auto b = ipv4Bytes(ip)) add(t, *b);
}

void radPacket::addVendorIP(uint32_t vendor, uint8_t type, const std::string& ip) {
    auto b = ipv4Bytes(ip);
    if (!b) return;
    // The inner length of 6 counts its own type and length bytes and the four of the address.
    add(attrVendor, be32(vendor) + static_cast<char>(type) + static_cast<char>(6) + *b);
}

void radPacket::addVendorText(uint32_t vendor, uint8_t type, std::string_view text) {
    if (text.empty()) return;
    // The text is cut before its length is written, so the inner length matches what is sent and
    // add has nothing left to cut.
    text = text.substr(0, kMaxVendorText);
    add(attrVendor, be32(vendor) + static_cast<char>(type) + static_cast<char>(text.size() + 2) +
                        std::string(text));
}

// Attributes keep the order in which they were added; radAccessRequest depends on that to find its
// first one.
std::string radPacket::bytes() const {
    std::string out(kHeader, '\0');
    out[0] = static_cast<char>(code);
    out[1] = static_cast<char>(id);
    std::memcpy(out.data() + 4, auth.data(), auth.size());
    for (const radAttr& a : attrs) {
        out += static_cast<char>(a.t);
        out += static_cast<char>(a.v.size() + 2);
        out += a.v;
    }
    // The length covers header and attributes, so it can only be filled in last, high byte first:
    // 300 bytes give 1 and 44.
    out[2] = static_cast<char>(out.size() >> 8);
    out[3] = static_cast<char>(out.size());
    return out;
}

void radNAS::put(radPacket& p, const std::string& nasAddr) const {
    if (nasAddr != "0.0.0.0") p.addIP(attrNASIP, nasAddr);
    p.addText(attrNASIdentifier, identity);
    p.addInt(attrNASPort, nasPort);
    p.addInt(attrNASPortType, portType);
    p.addText(attrNASPortID, iface);
    p.addText(attrCalledStation, server);
    p.addText(attrCallingStation, mac);
    p.addIP(attrFramedIP, ip);
    p.addText(attrAcctSessionID, sessionID);
    p.addVendorIP(kVendorMikrotik, 10, ip);
    p.addVendorText(kVendorWISPr, 1, locID);
    p.addVendorText(kVendorWISPr, 2, locName);
}

// Each 16-byte block is XORed with the MD5 of the secret and the block hidden before it; the first
// uses the request authenticator. The server undoes this with the authenticator in the header, so
// reqAuth must be the one that is sent.
std::string radHidePassword(std::string_view password, std::string_view secret,
                            std::string_view reqAuth) {
    std::string plain(password.substr(0, 128));
    // Rounds up to whole blocks: 20 characters give (20 + 15) / 16 * 16 = 32, filled with zeros.
    // An empty password still takes one block.
    plain.resize(plain.empty() ? 16 : (plain.size() + 15) / 16 * 16, '\0');
    std::string out;
    std::string chain(reqAuth);
    for (size_t at = 0; at < plain.size(); at += 16) {
        const std::string pad = md5(std::string(secret) + chain);
        std::string block = plain.substr(at, 16);
        for (size_t i = 0; i < 16; i++) block[i] = static_cast<char>(block[i] ^ pad[i]);
        out += block;
        chain = block;
    }
    return out;
}

// The reply is tied to its request through reqAuth, the authenticator that was sent, which is why
// the request builders return it beside the bytes. Anything too short or with an impossible length
// is refused before it is hashed.
bool radVerifyReply(std::string_view reply, std::string_view secret, std::string_view reqAuth,
                    bool needMA) {
    if (reply.size() < kHeader || reqAuth.size() != 16) return false;
    const size_t len =
        static_cast<size_t>(static_cast<uint8_t>(reply[2])) << 8 | static_cast<uint8_t>(reply[3]);
    if (len < kHeader || len > reply.size()) return false;
    // Bytes after the stated length are padding and must stay out of both hashes.
    reply = reply.substr(0, len);
    // A reply's authenticator is the MD5 of code, identifier and length, the request's
    // authenticator, the attributes and the secret, in this order.
    const std::string expect = md5(std::string(reply.substr(0, 4)) + std::string(reqAuth) +
                                   std::string(reply.substr(kHeader)) + std::string(secret));
    if (!sameBytes(expect, reply.substr(4, 16))) return false;

    for (size_t at = kHeader; at + 2 <= len;) {
        const uint8_t t = static_cast<uint8_t>(reply[at]);
        const size_t n = static_cast<uint8_t>(reply[at + 1]);
        if (n < 2 || at + n > len) break;
        if (t == attrMessageAuthenticator && n == 18) {
            // The sender computed the HMAC with the request's authenticator in the header and
            // zeros in place of the value, so both are put back in a copy before comparing.
            std::string copy(reply);
            copy.replace(4, 16, reqAuth);
            copy.replace(at + 2, 16, 16, '\0');
            return sameBytes(hmacMD5(secret, copy), reply.substr(at + 2, 16));
        }
        at += n;
    }
    // Reached when the walk found no Message-Authenticator of 16 bytes; the reply then passes only
    // if needMA is false.
    return !needMA;
}

// Returns an empty string on success and otherwise the reason; out is written only on success.
// This checks the structure alone: whether the secret matches is for radVerifyReply to tell.
std::string radDecode(std::string_view b, radPacket& out) {
    if (b.size() < kHeader) return "short packet";
    const size_t len =
        static_cast<size_t>(static_cast<uint8_t>(b[2])) << 8 | static_cast<uint8_t>(b[3]);
    if (len < kHeader || len > b.size()) return "bad length";
    radPacket p;
    p.code = static_cast<uint8_t>(b[0]);
    p.id = static_cast<uint8_t>(b[1]);
    setAuth(p, b.substr(4, 16));
    for (size_t at = kHeader; at < len;) {
        if (at + 2 > len) return "bad attribute";
        const size_t n = static_cast<uint8_t>(b[at + 1]);
        // A length under 2 cannot cover its own two bytes, and a length of 0 would keep the loop
        // in place for ever.
        if (n < 2 || at + n > len) return "bad attribute";
        p.attrs.push_back({static_cast<uint8_t>(b[at]), std::string(b.substr(at + 2, n - 2))});
        at += n;
    }
    out = std::move(p);
    return "";
}

// Only code 2 counts as accepted, but the attributes are read whatever the code, so a rejection
// keeps its message. Values that cannot be used are noted in refused and do not make the whole
// reply fail.
radReply radParseReply(const radPacket& p) {
    radReply r;
    r.accepted = p.code == 2;
    std::string message;
    // A 4-byte number; anything else is refused and leaves what was read before.
    auto number = [&](const char* name, std::string_view v, uint32_t& out) {
        if (v.size() == 4) {
            out = readBE32(v);
            return;
        }
        r.refused.push_back(fmt::format("{} of {} bytes is no number", name, v.size()));
    };
    // Limits arrive as two 32-bit halves, in either order.
    uint32_t recv[2] = {0, 0}, xmit[2] = {0, 0}, total[2] = {0, 0};
    // Repeated attributes differ: messages are joined with a blank, classes are all kept in order,
    // and of a repeated number the last valid one wins.
    for (const radAttr& a : p.attrs) {
        switch (a.t) {
            case attrReplyMessage:
                if (!message.empty()) message += ' ';
                message += a.v;
                break;
            case attrClass:
                r.cls.push_back(a.v);
                break;
            case attrSessionTimeout:
                number("Session-Timeout", a.v, r.sessionTimeout);
                break;
            case attrIdleTimeout:
                number("Idle-Timeout", a.v, r.idleTimeout);
                break;
            case attrInterimInterval:
                number("Acct-Interim-Interval", a.v, r.interim);
                break;
            case attrVendor: {
                // The vendor number and an inner type and length need six bytes; the size test
                // also has to come before readBE32, which reads four.
                if (a.v.size() <= 5 || readBE32(a.v) != kVendorMikrotik) break;
                std::string_view rest = std::string_view(a.v).substr(4);
                // One vendor attribute may carry several inner ones, each with its own type and
                // length.
                while (rest.size() >= 2) {
                    const uint8_t type = static_cast<uint8_t>(rest[0]);
                    const size_t n = static_cast<uint8_t>(rest[1]);
                    if (n < 2 || n > rest.size()) {
                        r.refused.push_back("a MikroTik attribute whose parts run past its end");
                        // This leaves the inner loop only: the parts already read stay, and the
                        // next attribute is still looked at.
                        break;
                    }
                    const std::string_view v = rest.substr(2, n - 2);
                    switch (type) {
                        case 1:
                            // Index 0 holds the low half of a limit and index 1 the high half;
                            // they are put together after all attributes have been read.
                            number("Mikrotik-Recv-Limit", v, recv[0]);
                            break;
                        case 14:
                            number("Mikrotik-Recv-Limit-Gigawords", v, recv[1]);
                            break;
                        case 2:
                            number("Mikrotik-Xmit-Limit", v, xmit[0]);
                            break;
                        case 15:
                            number("Mikrotik-Xmit-Limit-Gigawords", v, xmit[1]);
                            break;
                        case 17:
                            number("Mikrotik-Total-Limit", v, total[0]);
                            break;
                        case 18:
                            number("Mikrotik-Total-Limit-Gigawords", v, total[1]);
                            break;
                        case 3:
                            r.group = std::string(v);
                            break;
                        case 8:
                            if (rateLimitText(v))
                                r.rateLimit = std::string(v);
                            else
                                r.refused.push_back("Mikrotik-Rate-Limit " + quoteText(v) +
                                                    " is no rate limit");
                            break;
                        case 19:
                            r.addressList = std::string(v);
                            break;
                        default:
                            break;
                    }
                    rest.remove_prefix(n);
                }
                break;
            }
            default:
                break;
        }
    }
    r.message = trimSpace(message);
    // The router counts bytes in signed 64 bits: a limit beyond them is none it could reach.
    auto join = [&](const char* name, const uint32_t(&half)[2]) -> uint64_t {
        // A high half of 1 and a low half of 5 give 4294967301. A limit that was not sent has both
        // halves at 0 and also yields 0.
        const uint64_t v = uint64_t{half[1]} << 32 | half[0];
        if (v <= uint64_t(INT64_MAX)) return v;
        r.refused.push_back(fmt::format("{} of {} bytes is more than a counter holds", name, v));
        return 0;
    };
    r.recvLimit = join("Mikrotik-Recv-Limit", recv);
    r.xmitLimit = join("Mikrotik-Xmit-Limit", xmit);
    r.totalLimit = join("Mikrotik-Total-Limit", total);
    return r;
}

radRequest radAccessRequest(uint8_t id, const std::string& user, const std::string& password,
                            const std::string& chap, const radNAS& nas, const std::string& nasAddr,
                            const std::string& secret) {
    radPacket p;
    p.code = 1;
    p.id = id;
    const std::string auth = randomAuth();
    // Without random bytes no request is built, and the caller gets an empty one.
    if (auth.empty()) return {};
    setAuth(p, auth);
    // The sixteen zeros hold the place of the HMAC. This must stay the first attribute, because
    // the replacement below uses a fixed offset: 20 bytes of header and 2 of type and length make
    // 22.
    p.add(attrMessageAuthenticator, std::string(16, '\0'));
    p.addText(attrUserName, user);
    // The 33 bytes are the CHAP identifier (byte 0), the challenge (1 to 16) and the response (17
    // to 32). Any other size falls back to the hidden password.
    if (chap.size() == 33) {
        p.add(attrCHAPPassword, chap.substr(0, 1) + chap.substr(17, 16));
        p.add(attrCHAPChallenge, chap.substr(1, 16));
    } else {
        p.add(attrUserPassword, radHidePassword(password, secret, auth));
    }
    p.addInt(attrServiceType, 1);
    nas.put(p, nasAddr);
    std::string bytes = p.bytes();
    // The first attribute: its value sits at bytes 22 to 37.
    bytes.replace(22, 16, hmacMD5(secret, bytes));
    return {std::move(bytes), auth, true};
}

radRequest radAccountingRequest(uint8_t id, const radAcctJob& job, const std::string& nasAddr,
                                const std::string& secret) {
    radPacket p;
    p.code = 4;
    p.id = id;
    p.addInt(attrAcctStatusType, job.status);
    p.addText(attrUserName, job.user);
    p.addInt(attrAcctAuthentic, 1);
    job.nas.put(p, nasAddr);
    // The classes are sent back byte for byte and in the order in which the job holds them.
    for (const std::string& c : job.cls) p.add(attrClass, c);
    // Status 1 reports no usage, so the time and the counters are left out.
    if (job.status != 1) {
        p.addInt(attrAcctSessionTime, job.sessTime);
        // Byte counts are split into 32-bit halves: 5000000000 is sent as 705032704 octets and 1
        // gigaword.
        p.addInt(attrAcctInputOctets, static_cast<uint32_t>(job.in));
        p.addInt(attrAcctInputGigawords, static_cast<uint32_t>(job.in >> 32));
        p.addInt(attrAcctOutputOctets, static_cast<uint32_t>(job.out));
        p.addInt(attrAcctOutputGigawords, static_cast<uint32_t>(job.out >> 32));
        p.addInt(attrAcctInputPackets, job.pin);
        p.addInt(attrAcctOutputPackets, job.pout);
    }
    if (job.status == 2) p.addInt(attrAcctTerminateCause, job.cause);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    p.addInt(attrEventTimestamp,
             static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    std::string bytes = p.bytes();
    // An accounting request is signed with the MD5 of the packet followed by the secret, taken
    // while the authenticator field is still unset; no setAuth call may come before it. The result
    // then goes into bytes 4 to 19 and is returned for checking the reply.
    const std::string auth = md5(bytes + secret);
    bytes.replace(4, 16, auth);
    return {std::move(bytes), auth};
}

}  // namespace nelvar

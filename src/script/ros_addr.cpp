/*
 * Turns address text into 16-byte addresses and networks and back into text. Both families share
 * one representation: IPv4 sits behind a fixed 12-byte prefix, so masking and comparing need a
 * single routine, and prefix lengths count over all 128 bits. Parsing tries dotted IPv4 first and
 * falls back to IPv6; the formatter picks the notation from the bytes, so a mapped address comes
 * out dotted however it was written.
 */
#include "script/ros_addr.h"

#include <cstdio>

#include "core/textenc.h"
#include "core/values.h"

namespace nelvar {

namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddr mapped(uint32_t a) {
    IPAddr out;
    for (int i = 0; i < 12; i++) out.b[i] = kV4Prefix[i];
    out.b[12] = uint8_t(a >> 24);
    out.b[13] = uint8_t(a >> 16);
    out.b[14] = uint8_t(a >> 8);
    out.b[15] = uint8_t(a);
    return out;
}

// keep is how many leading bits of byte i survive. With bits = 116, an IPv4 /20, byte 14 has keep
// = 4 and is masked with 0xf0, and byte 15 has keep = -4 and becomes 0.
IPAddr masked(const IPAddr& a, int bits) {
    IPAddr out = a;
    for (int i = 0; i < 16; i++) {
        int keep = bits - i * 8;
        if (keep >= 8) continue;
        out.b[i] = keep <= 0 ? 0 : uint8_t(out.b[i] & (0xff << (8 - keep)));
    }
    return out;
}

}  // namespace

bool parseIPv4(std::string_view s, uint32_t& out) {
    uint32_t a = 0;
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return false;
            i++;
        }
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            v = v * 10 + (s[i++] - '0');
        size_t len = i - start;
        // A part has one to three digits; "0" passes but "01" does not. A fourth digit is left
        // unread and fails the test for the dot or for the end.
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
        a = a << 8 | v;
    }
    if (i != s.size()) return false;
    out = a;
    return true;
}

bool IPAddr::v4() const {
    for (int i = 0; i < 12; i++)
        if (b[i] != kV4Prefix[i]) return false;
    return true;
}

uint32_t IPAddr::v4num() const {
    return uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
}

// Groups are collected in g in the order written, with gap as the index where "::" stood, or -1.
// out is written only after the whole text has passed.
bool parseIPv6(std::string_view s, IPAddr& out) {
    uint16_t g[8] = {};
    int n = 0, gap = -1;
    size_t i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
    } else if (!s.empty() && s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && hexDigit(s[i]) >= 0) {
            if (i - start == 4) return false;
            v = v << 4 | unsigned(hexDigit(s[i++]));
        }
        // The digits read so far were decimal, so the part is parsed again from its start as
        // dotted IPv4. It fills two groups, hence n of at most 6, and must run to the end of the
        // text.
        if (i < s.size() && s[i] == '.') {
            uint32_t a;
            if (n > 6 || !parseIPv4(s.substr(start), a)) return false;
            g[n++] = uint16_t(a >> 16);
            g[n++] = uint16_t(a);
            i = s.size();
            break;
        }
        if (i == start || n == 8) return false;
        g[n++] = uint16_t(v);
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        i++;
        if (i < s.size() && s[i] == ':') {
            if (gap >= 0) return false;
            gap = n;
            i++;
        } else if (i == s.size()) {
            return false;
        }
    }
    // Without "::" all eight groups are required; with it at most seven, so it stands for at least
    // one zero group.
    if (gap < 0 ? n != 8 : n >= 8) return false;
    uint16_t full[8] = {};
    if (gap < 0) {
        for (int k = 0; k < 8; k++) full[k] = g[k];
    } else {
        for (int k = 0; k < gap; k++) full[k] = g[k];
        // Groups after the gap move to the end. For "fe80::1:2", n = 3 and gap = 1 give tail = 2,
        // so 1 and 2 land in full[6] and full[7].
        int tail = n - gap;
        for (int k = 0; k < tail; k++) full[8 - tail + k] = g[gap + k];
    }
    for (int k = 0; k < 8; k++) {
        out.b[2 * k] = uint8_t(full[k] >> 8);
        out.b[2 * k + 1] = uint8_t(full[k]);
    }
    return true;
}

bool parseIP(std::string_view s, IPAddr& out) {
    uint32_t a;
    if (parseIPv4(s, a)) {
        out = mapped(a);
        return true;
    }
    return parseIPv6(s, out);
}

std::string fmtIP(const IPAddr& a) {
    if (a.v4()) return fmtIPv4(a.v4num());
    uint16_t g[8];
    for (int k = 0; k < 8; k++) g[k] = uint16_t(a.b[2 * k] << 8 | a.b[2 * k + 1]);
    int zs = -1, ze = -1;
    for (int k = 0; k < 8; k++) {
        int j = k;
        while (j < 8 && g[j] == 0) j++;
        // Only runs of two or more zero groups are shortened, and the strict comparison keeps the
        // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
        if (j - k >= 2 && j - k > ze - zs) zs = k, ze = j;
    }
    std::string out;
    char buf[8];
    for (int k = 0; k < 8; k++) {
        if (k == zs) {
            out += "::";
            // The loop's own increment then lands on ze, the first group after the run.
            k = ze - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[k]);
        out += buf;
    }
    return out;
}

bool IPNet::contains(const IPAddr& a) const { return a.v4() == v4 && masked(a, bits).b == net.b; }

std::optional<Value> ipAdd(std::string_view addr, int64_t n) {
    uint32_t a;
    if (!parseIPv4(addr, a)) return std::nullopt;
    return Value::ip(fmtIPv4(uint32_t(uint64_t(a) + uint64_t(n))));
}

std::string normPrefix(std::string_view text) {
    uint32_t a;
    if (text.find('/') == std::string_view::npos && parseIPv4(text, a))
        return std::string(text) + "/32";
    return std::string(text);
}

std::optional<std::string> parseCIDRish(std::string_view text, CIDR& out) {
    std::string s = trimSpace(text);
    size_t slash = s.find('/');
    if (slash == std::string::npos) {
        if (!parseIP(s, out.addr)) return std::string("bad address");
        out.net = IPNet{out.addr, 128, out.addr.v4()};
        return std::nullopt;
    }
    std::string_view addr = std::string_view(s).substr(0, slash);
    std::string_view len = std::string_view(s).substr(slash + 1);
    uint32_t a4;
    bool plain4 = parseIPv4(addr, a4);
    int bits = 0;
    bool digits = !len.empty() && len.size() <= 3;
    for (char c : len) {
        if (c < '0' || c > '9')
            digits = false;
        else
            bits = bits * 10 + (c - '0');
    }
    if (!parseIP(addr, out.addr) || !digits || bits > (plain4 ? 32 : 128))
        return "invalid CIDR address: " + s;
    if (plain4) bits += 96;
    IPAddr net = masked(out.addr, bits);
    out.net = IPNet{net, bits, bits >= 96 && net.v4()};
    return std::nullopt;
}

}  // namespace nelvar

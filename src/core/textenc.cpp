/*
 * Checks UTF-8, turns it into UTF-16, and carries bytes as base64 text. utf8SeqLen decides what is
 * well-formed; validUTF8 and utf16LE walk a text by the lengths it returns, so utf16LE can take a
 * sequence's bits apart without testing them again. Both base64 directions rest on one alphabet,
 * from which the reverse table is computed at compile time, so they cannot disagree.
 */
#include "core/textenc.h"

#include <array>
#include <cstdint>

namespace nelvar {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Judges a sequence by its bytes alone, without computing the code point: the limits on the second
// byte are enough to keep out every forbidden value.
size_t utf8SeqLen(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 9F BF would be 0x7FF, which fits in two bytes; E0 A0 80 is 0x800, the first value
        // that needs three.
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so that b(1) and the loop below never read past the end.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII runs are the common case in configuration text.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
            continue;
        }
        size_t n = utf8SeqLen(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf16LE(std::string_view s) {
    std::string out;
    // Two bytes of output for each byte of input are always enough: one-byte and four-byte
    // sequences reach that, the others need less.
    out.reserve(s.size() * 2);
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8SeqLen(s.substr(i));
        if (n == 0) {
            // Only one byte is passed over, so a three-byte sequence cut after two gives two
            // U+FFFD.
            unit(0xFFFD);
            i++;
            continue;
        }
        auto b = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]));
        };
        uint32_t cp = n == 1   ? b(0)
                      : n == 2 ? (b(0) & 0x1F) << 6 | (b(1) & 0x3F)
                      : n == 3 ? (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)
                               : (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                     (b(3) & 0x3F);
        if (cp >= 0x10000) {
            // Above U+FFFF a pair of units is needed, each with ten bits of what is left: U+1F600
            // leaves 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 | cp >> 10);
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += n;
    }
    return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    // -1 marks every byte outside the alphabet, "=" among them; 0 would not do, as it is the value
    // of "A".
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    // Written into place: files of many megabytes pass through here.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four indexes of six: "Man" is 0x4D616E, so 19, 22, 5
        // and 46, which is "TWFu".
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18 & 63];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = kAlphabet[v >> 6 & 63];
        *o++ = kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, and the missing ones count as zero bits: "M" gives 19 and 16,
        // then two fill characters, "TQ==".
        uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        *o++ = kAlphabet[v >> 18 & 63];
        *o++ = kAlphabet[v >> 12 & 63];
        *o++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        *o++ = '=';
    }
    return out;
}

std::string base64Decode(std::string_view text, bool* ok) {
    std::string out(text.size() / 4 * 3, '\0');
    char* o = out.data();
    // A length that is no multiple of four already makes the result bad, but the whole groups are
    // still decoded.
    bool good = text.size() % 4 == 0;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        int v[4];
        int pad = 0;
        bool bad = false;
        for (int k = 0; k < 4; k++) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // "=" in the first two places falls through to the table and its -1, since a group
            // needs two letters for even one byte.
            if (c == '=' && k >= 2) {
                pad++;
                v[k] = 0;
                continue;
            }
            v[k] = kDecode[c];
            // A data character after "=" is damage as much as a foreign character is.
            if (v[k] < 0 || pad > 0) bad = true;
        }
        // Fill may stand only in the last group.
        if (bad || (pad > 0 && i + 4 != text.size())) {
            good = false;
            break;
        }
        uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        *o++ = static_cast<char>(n >> 16 & 0xFF);
        // Each fill character takes one byte away: "TQ==" writes only "M", "TWE=" writes "Ma".
        if (pad < 2) *o++ = static_cast<char>(n >> 8 & 0xFF);
        if (pad < 1) *o++ = static_cast<char>(n & 0xFF);
    }
    // The text was sized for full groups, so the bytes that fill or an early stop left unwritten
    // are cut off.
    out.resize(static_cast<size_t>(o - out.data()));
    if (ok) *ok = good;
    return out;
}

}  // namespace nelvar

/*
 * Takes console text apart into characters, counts, cuts and pads by them, and adds a few ASCII
 * helpers. decodeOne alone decides what a character is: codePoints, charCount and firstChars step
 * by the length it gives, or by one byte where it gives 0, so they agree on every text. A byte
 * outside well-formed UTF-8 travels as a value in the surrogate range, which decodeOne never
 * returns, and so appendChar can tell it apart and restore it.
 */
#include "core/text.h"

#include <charconv>

namespace nelvar {

namespace {

// The length and value of the well-formed UTF-8 sequence at p, or 0.
size_t decodeOne(std::string_view s, size_t p, char32_t& cp) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(p);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    char32_t v, min;
    // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
    // none of them is a lead byte here.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, v = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, v = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, v = c & 0x07, min = 0x10000;
    else
        return 0;
    if (p + n > s.size()) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((b(p + i) & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC.
        v = (v << 6) | (b(p + i) & 0x3F);
    }
    // The value shows what the lead byte could not: E0 80 80 is 0, below the minimum of 0x800. ED
    // B2 80 would be 0xDC80, the very value that stands for the raw byte 80, so surrogates must be
    // refused.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return n;
}

}  // namespace

std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t p = 0; p < s.size();) {
        char32_t cp;
        size_t n = decodeOne(s, p, cp);
        if (n == 0) {
            out.push_back(rawByte(static_cast<unsigned char>(s[p])));
            p++;
        } else {
            out.push_back(cp);
            p += n;
        }
    }
    return out;
}

void appendChar(std::string& out, char32_t c) {
    // Raw bytes are tested first, or the three-byte branch would encode them as surrogates; 0xDCFF
    // goes out as the single byte FF.
    if (c >= 0xDC80 && c <= 0xDCFF) {
        out.push_back(static_cast<char>(c - 0xDC00));
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Each byte of a broken sequence counts as one character: E2 82 at the end of a text counts 2.
size_t charCount(std::string_view s) {
    size_t n = 0;
    for (size_t p = 0; p < s.size(); n++) {
        char32_t cp;
        size_t k = decodeOne(s, p, cp);
        p += k ? k : 1;
    }
    return n;
}

std::string firstChars(std::string_view s, size_t n) {
    size_t p = 0;
    for (size_t i = 0; i < n && p < s.size(); i++) {
        char32_t cp;
        size_t k = decodeOne(s, p, cp);
        p += k ? k : 1;
    }
    return std::string(s.substr(0, p));
}

// A text already wider than width comes back uncut. "é" padded to 3 gets two spaces, although it
// is two bytes long.
std::string padChars(std::string_view s, size_t width) {
    std::string out(s);
    size_t n = charCount(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

size_t visibleLen(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) j++;
            // A sequence without its closing letter is not skipped: its ESC and the bytes after it
            // count one each, so ESC "[3" at the end counts 3.
            if (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) {
                i = j + 1;
                continue;
            }
        }
        n++;
        i++;
    }
    return n;
}

bool wholeNumber(std::string_view s, int64_t& n) {
    size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9') return false;
    // from_chars accepts a leading "-" but no "+". s is not empty here, as the length test above
    // has refused that and a lone sign.
    if (s[0] == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size();
}

// There is one piece more than there are separators: "a,,b," gives "a", "", "b" and "", and an
// empty text gives one empty piece.
std::vector<std::string> splitAt(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

std::string upperASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string trimRight(std::string s, char c) {
    while (!s.empty() && s.back() == c) s.pop_back();
    return s;
}

}  // namespace nelvar

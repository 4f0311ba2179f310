/*
 * Decodes bytes as UTF-8, encodes characters back, and maps or compares text without regard to
 * case. utf8Next checks and reads one character; decodeUTF8 repeats it over a whole text. Case
 * mapping works on the decoded characters and encodes them again with appendUTF8, so invalid bytes
 * leave lowerUTF8 and upperUTF8 as U+FFFD and not as they came.
 */
#include "script/ros_text.h"

#include <locale.h>
#include <wctype.h>

namespace nelvar {

namespace {

// The case tables of the C.UTF-8 locale, opened once for the process without touching the
// global locale. Null when the system has none; case mapping then stays within ASCII.
locale_t caseLocale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

char32_t mapCase(char32_t c, bool upper) {
    if (c < 0x80) {
        if (upper && c >= 'a' && c <= 'z') return c - 32;
        if (!upper && c >= 'A' && c <= 'Z') return c + 32;
        return c;
    }
    locale_t loc = caseLocale();
    if (!loc) return c;
    return char32_t(upper ? towupper_l(wint_t(c), loc) : towlower_l(wint_t(c), loc));
}

std::string mapText(std::string_view s, bool upper) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : decodeUTF8(s)) appendUTF8(out, mapCase(c, upper));
    return out;
}

}  // namespace

size_t utf8Next(std::string_view s, size_t i, char32_t& c) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the first payload bits, and each further byte adds six:
    // E2 82 AC gives 2, then 0x82, then 0x20AC. The caller must keep i below s.size().
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < len; k++) {
        unsigned char cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xc0) != 0x80) return 0;
        v = v << 6 | (cb & 0x3f);
    }
    static constexpr char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses forms longer than needed (C0 80 would give 0, below the 0x80 that two bytes must
    // reach), surrogates and values past U+10FFFF.
    if (v < minFor[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    c = v;
    return len;
}

std::u32string decodeUTF8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        size_t len = utf8Next(s, i, c);
        out.push_back(len ? c : 0xfffd);
        // After a bad byte the scan moves on by one byte only, so a valid character right behind
        // it is still found.
        i += len ? len : 1;
    }
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

std::string lowerUTF8(std::string_view s) { return mapText(s, false); }
std::string upperUTF8(std::string_view s) { return mapText(s, true); }

// Mapping to upper and then to lower case brings together letters that share one capital, such as
// the two small sigmas. Each character maps to one character, so texts with different character
// counts are unequal.
bool equalFold(std::string_view a, std::string_view b) {
    std::u32string x = decodeUTF8(a), y = decodeUTF8(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++)
        if (x[i] != y[i] &&
            mapCase(mapCase(x[i], true), false) != mapCase(mapCase(y[i], true), false))
            return false;
    return true;
}

}  // namespace nelvar

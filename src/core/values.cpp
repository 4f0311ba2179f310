/*
 * Turns texts for durations, sizes, rates, numbers and booleans into values, and values and raw
 * bytes back into text fit for a console or a message. The readers with a bool result check the
 * whole text and write their output argument only on success, so a caller's old value survives a
 * failure; parseRate and wholeOr instead return 0 or the fallback. parseDur tries a plain number,
 * then a clock form, then unit letters, and the size and rate readers cut a unit letter before
 * handing the rest to parseDecimal. On the output side controlRun decides what counts as a
 * control, and hasControls, showControls and quoteVal step through text by the length it reports.
 * Nothing here keeps state between calls.
 */
#include "core/values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace nelvar {

namespace {

constexpr int64_t kSecond = 1000000000;
// Doubles at or beyond 2^63 no longer fit an int64 once truncated.
constexpr double kInt64Limit = 9223372036854775808.0;

// Takes a plain char, which may be negative for bytes of UTF-8 text; std::isspace would need a
// cast first.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a digit up to base 16, or 99 for a character that is none.
int digitValue(char c) {
    if (isDigit(c)) return c - '0';
    // Setting bit 0x20 maps 'A' to 'F' onto 'a' to 'f'. The 99 for other characters is above any
    // base in use, so a caller's test against the base refuses them.
    char l = static_cast<char>(c | 0x20);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : 99;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// A plain decimal number: sign, digits with an optional fraction, optional exponent.
// Words such as "inf" or "nan" and hexadecimal floats are no numbers here.
bool parseDecimal(std::string_view s, double& out) {
    // The form is checked by hand before std::from_chars runs, as that function would also take
    // "inf" and "nan".
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." alone
    // fails.
    size_t start = i, digits = 0;
    while (i < s.size() && isDigit(s[i])) i++, digits++;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && isDigit(s[i])) i++, digits++;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
        size_t expStart = j;
        while (j < s.size() && isDigit(s[j])) j++;
        // An exponent mark needs digits after it: "1e" and "1e+" are refused, not read as 1.
        if (j == expStart) return false;
        i = j;
    }
    if (i != s.size()) return false;
    double v = 0;
    // std::from_chars takes no leading "+", so it starts behind the sign and the sign is applied
    // afterwards. A number too large for a double, such as "1e999", comes back as an error.
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    out = neg ? -v : v;
    return true;
}

namespace {

// A whole decimal number with optional sign and nothing else.
bool parseDecInt(std::string_view s, int64_t& out) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); i++) {
        if (!isDigit(s[i])) return false;
        // Tests before multiplying, so v never overflows. With v at 922337203685477580 a next
        // digit of 7 still fits and gives the int64 maximum, while 8 lowers the bound by one and
        // is refused.
        if (v > (std::numeric_limits<int64_t>::max() - (s[i] - '0')) / 10) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = neg ? -v : v;
    return true;
}

// Truncates toward zero; false when the value leaves the 64-bit range.
bool toInt64(double v, int64_t& out) {
    // The range is tested before the cast, since converting a double that does not fit is
    // undefined. NaN needs its own test because it compares false with both limits.
    if (std::isnan(v) || v >= kInt64Limit || v <= -kInt64Limit) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Sets acc to acc * mul + add and returns false on overflow. acc is then already overwritten with
// a wrapped value, so a caller must drop it on failure.
bool mulAdd(int64_t& acc, int64_t mul, int64_t add) {
    return !__builtin_mul_overflow(acc, mul, &acc) && !__builtin_add_overflow(acc, add, &acc);
}

// Removes a unit letter (either case) from the end of s and gives its factor, or 1.
double cutSuffix(std::string& s, std::initializer_list<std::pair<char, double>> units) {
    if (s.empty()) return 1;
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    for (auto [letter, factor] : units) {
        if (last == letter) {
            s.pop_back();
            return factor;
        }
    }
    return 1;
}

// Hours and minutes ("1:30"), or hours, minutes and seconds ("01:02:03"), after an
// optional day count ("2d 01:00:00").
bool parseClock(const std::string& s, int64_t& ns) {
    int64_t days = 0;
    std::string clock = s;
    if (size_t d = s.find('d'); d != std::string::npos) {
        if (!parseDecInt(trimSpace(std::string_view(s).substr(0, d)), days)) days = 0;
        clock = trimSpace(std::string_view(s).substr(d + 1));
    }
    std::vector<std::string_view> pieces;
    // The pieces are views into clock, so clock must stay unchanged until they have been parsed.
    std::string_view rest = clock;
    for (;;) {
        size_t c = rest.find(':');
        pieces.push_back(rest.substr(0, c));
        if (c == std::string_view::npos) break;
        rest = rest.substr(c + 1);
    }
    int64_t secs = 0;
    // Folds the pieces in base 60: "01:02:03" gives ((1 * 60) + 2) * 60 + 3 = 3723 seconds.
    for (auto piece : pieces) {
        int64_t v;
        if (!parseDecInt(piece, v) || !mulAdd(secs, 60, v)) return false;
    }
    // Two pieces are hours and minutes, so the sum is still in minutes here: "1:30" gives 90, and
    // this step makes it 5400 seconds.
    if (pieces.size() == 2 && !mulAdd(secs, 60, 0)) return false;
    int64_t total = days;
    // Days join first and nanoseconds come last: "2d 01:00:00" is 2 * 86400 + 3600 = 176400
    // seconds before scaling. ns is set only once both steps fit.
    if (!mulAdd(total, 86400, secs) || !mulAdd(total, kSecond, 0)) return false;
    ns = total;
    return true;
}

// Weeks, days, hours, minutes, seconds and milliseconds, each optional, in that order.
bool parseUnits(const std::string& s, int64_t& ns) {
    struct Unit {
        const char* name;
        int64_t len;
    };
    // The order of this table is the order the units must appear in, and "ms" has to stay last at
    // index 5, which the loop below relies on.
    static const Unit units[] = {{"w", 604800 * kSecond}, {"d", 86400 * kSecond},
                                 {"h", 3600 * kSecond},   {"m", 60 * kSecond},
                                 {"s", kSecond},          {"ms", 1000000}};
    int64_t total = 0;
    size_t i = 0;
    int next = 0;
    while (i < s.size()) {
        size_t start = i;
        while (i < s.size() && isDigit(s[i])) i++;
        if (i == start) return false;
        int64_t n;
        if (!parseDecInt(std::string_view(s).substr(start, i - start), n)) return false;
        std::string_view rest = std::string_view(s).substr(i);
        int u = -1;
        // "ms" is tested before the single letters, because its first letter would otherwise match
        // minutes and leave a stray "s".
        if (rest.substr(0, 2) == "ms")
            u = 5;
        else
            for (int k = 0; k < 5 && !rest.empty(); k++)
                if (rest[0] == units[k].name[0]) u = k;
        // Refuses three cases at once: an unknown or absent unit (u is -1), a repeated unit and
        // one out of order. After "30m" next is 4, so a following "1h" with index 2 fails, whereas
        // "1h30m" passes.
        if (u < next) return false;
        int64_t part = n;
        if (__builtin_mul_overflow(part, units[u].len, &part) ||
            __builtin_add_overflow(total, part, &total))
            return false;
        i += std::string_view(units[u].name).size();
        next = u + 1;
    }
    ns = total;
    return true;
}

}  // namespace

std::string trimSpace(std::string_view text) {
    // For text of white space alone b runs up to e, the second loop stops at once and the result
    // is empty.
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) b++;
    while (e > b && isSpace(text[e - 1])) e--;
    return std::string(text.substr(b, e - b));
}

bool readsOtherwise(std::string_view name) {
    // Also guards front() and back() below, which are undefined on an empty view.
    if (name.empty()) return false;
    return isSpace(name.front()) || isSpace(name.back()) || name.front() == '*' ||
           name.find_first_of(",;") != std::string_view::npos;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool parseDur(const std::string& text, int64_t& ns) {
    // Lower case comes first, since the clock and unit readers look for lower-case letters only.
    std::string s = trimSpace(lower(text));
    if (s.empty()) return false;
    // A bare number counts as seconds, fractions included: "1.5" gives 1500000000 ns. It must be
    // tried before parseUnits, which refuses digits without a unit.
    if (double secs; parseDecimal(s, secs)) return toInt64(secs * kSecond, ns);
    if (s.find(':') != std::string::npos) return parseClock(s, ns);
    return parseUnits(s, ns);
}

// Lossy by design of the format: below a second whole milliseconds remain, above it whole seconds,
// and zero or negative values show as "0s". 90061 seconds give "1d1h1m1s", with the units in the
// order parseUnits accepts.
std::string fmtDur(int64_t ns) {
    if (ns <= 0) return "0s";
    if (ns < kSecond) return std::to_string(ns / 1000000) + "ms";
    int64_t secs = ns / kSecond;
    static const std::pair<int64_t, char> parts[] = {
        {604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    std::string out;
    for (auto [len, letter] : parts) {
        if (secs >= len) {
            out += std::to_string(secs / len);
            out += letter;
            secs %= len;
        }
    }
    return out;
}

bool parseBytes(const std::string& text, int64_t& bytes) {
    std::string s = trimSpace(text);
    if (s.empty()) return false;
    // Sizes use powers of 1024, so "1.5K" is 1536; parseRate uses powers of 1000.
    double factor = cutSuffix(
        s, {{'K', 1024.0}, {'M', 1048576.0}, {'G', 1073741824.0}, {'T', 1099511627776.0}});
    double v;
    if (!parseDecimal(s, v) || v < 0) return false;
    return toInt64(v * factor, bytes);
}

int64_t parseRate(const std::string& text) {
    std::string s = lower(text);
    // "bps" has to go before the unit letter is looked for, as that is only sought at the end:
    // "10Mbps" becomes "10m" and then 10 with a factor of 1000000. A result of 0 can mean a zero
    // rate, an empty text or one that did not parse.
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "bps") == 0) s.resize(s.size() - 3);
    s = trimSpace(s);
    if (s.empty()) return 0;
    double factor = cutSuffix(s, {{'K', 1e3}, {'M', 1e6}, {'G', 1e9}});
    double v;
    int64_t out;
    if (!parseDecimal(s, v) || !toInt64(v * factor, out)) return 0;
    return out;
}

bool normBool(const std::string& text, std::string& out) {
    std::string s = lower(trimSpace(text));
    // Empty text counts as false and succeeds; an unknown word returns false and leaves out as it
    // was.
    if (s.empty() || s == "0" || s == "no" || s == "off" || s == "false") {
        out = "false";
        return true;
    }
    if (s == "1" || s == "yes" || s == "on" || s == "true") {
        out = "true";
        return true;
    }
    return false;
}

namespace {

// The length of the run at i that a terminal would act on rather than show: a control byte
// (line end and tab are shown as they are), DEL, a C1 control written in UTF-8, or a byte
// that is no part of a valid UTF-8 character (a lone 0x9B starts a sequence on an 8-bit
// terminal). 0 when the character at i is shown as it is; *len gets that character's length.
size_t controlRun(std::string_view s, size_t i, size_t* len) {
    // i must lie within s. The result, when not 0, equals *len, so a caller can always advance by
    // *len, which is at least 1.
    const auto b = static_cast<unsigned char>(s[i]);
    *len = 1;
    if (b < 0x80) return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7f ? 1 : 0;
    size_t n = b >= 0xc2 && b <= 0xdf   ? 2
               : b >= 0xe0 && b <= 0xef ? 3
               : b >= 0xf0 && b <= 0xf4 ? 4
                                        : 0;
    // A stray continuation byte, an impossible lead byte or a character cut off by the end of the
    // text counts as one bad byte, and the scan resumes at the byte after it.
    if (n == 0 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
    *len = n;
    // The C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; from 0xA0 on
    // the pair is an ordinary character.
    return b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0 ? n : 0;
}

void appendHex(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '\\';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

}  // namespace

bool hasControls(std::string_view s) {
    size_t len = 0;
    for (size_t i = 0; i < s.size(); i += len)
        if (controlRun(s, i, &len)) return true;
    return false;
}

std::string showControls(std::string_view text) {
    if (!hasControls(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    size_t len = 0;
    for (size_t i = 0; i < text.size(); i += len) {
        if (size_t n = controlRun(text, i, &len)) {
            // Each byte of the run gets its own escape, so a two-byte C1 control such as C2 9B
            // shows as "\C2\9B".
            for (size_t k = 0; k < n; k++) appendHex(out, static_cast<unsigned char>(text[i + k]));
            len = n;
        } else {
            out.append(text.substr(i, len));
        }
    }
    return out;
}

std::string quoteVal(const std::string& text) {
    // Empty text needs quotes, or nothing at all would stand where the value belongs.
    if (text.empty()) return "\"\"";
    // A control byte is quoted as well: unquoted, its escape would not read back.
    if (text.find_first_of(std::string_view(" \t\"$[]{};\\=\n")) == std::string::npos &&
        !hasControls(text))
        return text;
    std::string out = "\"";
    size_t len = 0;
    for (size_t i = 0; i < text.size(); i += len) {
        const char c = text[i];
        if (c == '\\' || c == '"' || c == '$') {
            out += '\\';
            out += c;
            len = 1;
        } else if (c == '\n') {
            out += "\\n";
            len = 1;
        } else if (c == '\r') {
            out += "\\r";
            len = 1;
        } else if (size_t n = controlRun(text, i, &len)) {
            for (size_t k = 0; k < n; k++) appendHex(out, static_cast<unsigned char>(text[i + k]));
            len = n;
        } else {
            out.append(text, i, len);
        }
    }
    out += '"';
    return out;
}

std::string quoteText(std::string_view text) {
    // Pairs of a byte and the letter that stands for it after a backslash.
    static constexpr std::string_view kNamed = "\"\"\\\\\aa\bb\ff\nn\rr\tt\vv";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Reading bytes as unsigned keeps those from 0x80 up out of the "c < 0x20" test, so UTF-8 text
    // passes through unchanged.
    for (unsigned char c : text) {
        size_t at = 0;
        while (at < kNamed.size() && kNamed[at] != static_cast<char>(c)) at += 2;
        if (at < kNamed.size()) {
            out += '\\';
            out += kNamed[at + 1];
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

bool parseInt(std::string_view s, int64_t& n) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
    if (s.empty()) return false;
    int base = 10;
    bool prevDigit = false;  // a base prefix counts as a digit before "_"
    if (s[0] == '0') {
        // A prefix needs at least one character after it. "0x" alone therefore falls to base 8,
        // where "x" is no digit, and "0" alone leaves nothing to loop over and reads as 0.
        char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])))
                               : '\0';
        base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
        s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
        prevDigit = true;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c == '_') {
            // "_" must follow a digit or a base prefix, and the check after the loop refuses a
            // trailing one: "0x_1F" is 31, while "1__0" and "1_" fail.
            if (!prevDigit) return false;
            prevDigit = false;
            continue;
        }
        int d = digitValue(c);
        if (d >= base) return false;
        if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(d), &v))
            return false;
        prevDigit = true;
    }
    if (!prevDigit) return false;
    constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic avoids the
    // signed overflow that -v would cause for that value.
    if (v > maxPos + (neg ? 1 : 0)) return false;
    n = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

int wholeOr(std::string_view text, int fallback) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end pointer must reach the end of the text, or "12px" would pass as 12. Empty text and
    // values beyond an int give the fallback too.
    return ec == std::errc() && p == text.data() + text.size() ? v : fallback;
}

std::string fmtIPv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Changes only A to Z, so the bytes of UTF-8 characters stay intact whatever the locale.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace nelvar

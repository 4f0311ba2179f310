/*
 * Turns a JSON tree or a single string into text by appending to one output string. encodeJSON
 * starts a recursion that hands member names and strings to appendJSONString and floating-point
 * numbers to appendNumber, while integers are written directly. The html flag goes unchanged down
 * the recursion and picks which of two byte tables tells the characters to copy as they are. Both
 * tables are built at compile time, and no state is kept between calls.
 */
#include "core/jsonout.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/textenc.h"

namespace nelvar {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The two-character escape of a byte, or null when it has none.
const char* shortEscape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        default:
            return nullptr;
    }
}

// Bytes that stand for themselves: printable ASCII but the quote, the backslash and the
// three that HTML reads as markup. A table, because every byte of a saved file passes here.
constexpr std::array<bool, 256> plainTable(bool html) {
    // Entries start false, so control characters below 0x20 and all bytes from 0x80 up stay out
    // and take the slow path.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; c++)
        t[static_cast<size_t>(c)] =
            c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'));
    return t;
}

constexpr auto kPlain = plainTable(true);
constexpr auto kPlainText = plainTable(false);

bool plain(unsigned char c) { return kPlain[c]; }

void appendNumber(std::string& out, double f) {
    // JSON has no text for NaN or the infinities.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    // Plain decimals across the everyday range, exponents only at its ends.
    double a = std::fabs(f);
    // Zero is below 1e-6 too, but the first test keeps it in the fixed form, as 0.
    auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                   : std::chars_format::fixed;
    char buf[64];
    // Without a precision this gives the shortest digits that read back as the same double. Within
    // the range chosen above they fit the 64 bytes easily.
    auto r = std::to_chars(buf, buf + sizeof buf, f, fmt);
    std::string s(buf, r.ptr);
    size_t n = s.size();
    // to_chars writes at least two exponent digits; the padding zero goes, so 1.5e-07 becomes
    // 1.5e-7. Exponents such as e-10 have no zero there and stay, and positive ones start at 21.
    if (fmt == std::chars_format::scientific && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' &&
        s[n - 2] == '0') {
        s.erase(n - 2, 1);
    }
    out += s;
}

// depth is the level of the value's own brackets: members are indented at depth + 1 and the
// closing bracket at depth. A negative indent leaves out the line breaks and the blank after the
// colon.
void encode(std::string& out, const nlohmann::ordered_json& v, int indent, int depth, bool html) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case T::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [k, member] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) appendJSONIndent(out, depth + 1, indent);
                appendJSONString(out, k, html);
                out += indent >= 0 ? ": " : ":";
                encode(out, member, indent, depth + 1, html);
            }
            if (indent >= 0) appendJSONIndent(out, depth, indent);
            out += '}';
            return;
        }
        case T::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) appendJSONIndent(out, depth + 1, indent);
                encode(out, e, indent, depth + 1, html);
            }
            if (indent >= 0) appendJSONIndent(out, depth, indent);
            out += ']';
            return;
        }
        case T::string:
            appendJSONString(out, v.get_ref<const std::string&>(), html);
            return;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case T::number_integer:
            // Integers are printed from their 64 bits and not through a double, which would round
            // those beyond 2^53.
            out += std::to_string(v.get<int64_t>());
            return;
        case T::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case T::number_float:
            appendNumber(out, v.get<double>());
            return;
        default:  // null, and binary values, which no JSON text can carry
            out += "null";
            return;
    }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool html) {
    const auto& table = html ? kPlain : kPlainText;
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Most values need no escape at all: copy plain runs in one go.
        size_t run = i;
        while (run < s.size() && table[static_cast<unsigned char>(s[run])]) run++;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8SeqLen(s.substr(i));
            // Only the one bad byte is replaced and reading resumes at the next, so a valid
            // character after it is kept.
            if (n == 0) {
                appendU(out, 0xFFFD);
                i++;
                continue;
            }
            // U+2028 and U+2029 end a line in JavaScript.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                // The third byte is 0xA8 or 0xA9; the mask above accepts both and the low bit
                // tells U+2028 from U+2029. This escape is written whatever html says.
                appendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        if (const char* esc = shortEscape(c))
            out += esc;
        else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&')))
            appendU(out, c);
        else
            out += static_cast<char>(c);
        i++;
    }
    out += '"';
}

// Tests against the stricter html table, so "<" makes a text not plain here although the form with
// html false would leave it alone. Multi-byte characters are not plain either; an empty text is.
bool plainJSON(std::string_view s) {
    for (char c : s)
        if (!plain(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string jsonString(std::string_view s) {
    std::string out;
    appendJSONString(out, s);
    return out;
}

void appendJSONIndent(std::string& out, int depth, int width) {
    out += '\n';
    // Depth 2 and width 4 give 8 blanks. Neither may be negative, since the cast would turn the
    // product into a huge count.
    out.append(static_cast<size_t>(depth * width), ' ');
}

std::string encodeJSON(const nlohmann::ordered_json& v, int indent, bool html) {
    std::string out;
    encode(out, v, indent, 0, html);
    return out;
}

}  // namespace nelvar

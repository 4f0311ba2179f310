/*
 * Turns script values into bytes and JSON text and back again. A conversion passes through one
 * plain byte string: bytesFrom decodes the value into it, convertValue changes its letters, and
 * bytesTo encodes it, so a format needs one decoder and one encoder rather than a routine for each
 * pair. JSON is written by a recursive walk over the value and read through parser events that
 * fill a stack of open containers. The static name look-up at the end stands apart from this and
 * takes the router's lock itself.
 */
#include "script/ros_convert.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/router.h"
#include "core/textenc.h"
#include "core/values.h"
#include "script/ros_text.h"

namespace nelvar {

namespace {

const char kHexLower[] = "0123456789abcdef";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Works by ranges: 'a' gives 26 and '0' gives 52. The padding sign '=' gives -1 like any foreign
// character, so padding has to be cut off before the characters are decoded.
int b64Val(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes in one of two strict modes: padded wants whole groups of four with the exact number of
// '=', unpadded accepts no '=' at all. `out` is assigned on success alone, so a caller can try the
// other mode after a failure.
bool b64Groups(std::string_view s, bool padded, std::string& out) {
    size_t pads = 0;
    if (padded) {
        if (s.size() % 4 != 0) return false;
        while (pads < 2 && pads < s.size() && s[s.size() - 1 - pads] == '=') pads++;
    }
    std::string_view body = s.substr(0, s.size() - pads);
    // One character left over holds six bits, too few for a byte, so both modes refuse it. In
    // padded mode a body of 3 needs (4 - 3) % 4 = 1 sign, a body of 2 needs two, and a body of
    // whole groups none.
    if (body.size() % 4 == 1 || (padded && pads != (4 - body.size() % 4) % 4)) return false;
    std::string bytes;
    bytes.reserve(body.size() * 3 / 4);
    // The low nbits of acc are the bits not yet written; older ones drift out at the top, which is
    // well defined for an unsigned type. For "TWE", T and W give 19 * 64 + 22 = 1238, and 1238 >>
    // 4 = 77 is 'M'; E then completes 97, 'a', and the two bits left at the end are dropped.
    uint32_t acc = 0;
    int nbits = 0;
    for (char c : body) {
        int v = b64Val(c);
        if (v < 0) return false;
        acc = acc << 6 | uint32_t(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            bytes += char((acc >> nbits) & 0xff);
        }
    }
    out = std::move(bytes);
    return true;
}

// Expects `bytes` to be empty, as the hex and byte-array branches append to it. The nil value
// returned at the end just signals success; after a failure `bytes` may hold a decoded beginning
// and must not be used.
Res bytesFrom(const Value& v, std::string_view from, std::string& bytes) {
    if (from.empty() || from == "raw") {
        bytes = v.String();
    } else if (from == "hex") {
        std::string s = trimSpace(v.String());
        // Two digits make a byte, so an odd count cannot be decoded; the check also keeps s[i + 1]
        // within the text. Digits 4 and a give 4 * 16 + 10 = 74.
        if (s.size() % 2) return failRes("failure: invalid hex");
        bytes.reserve(s.size() / 2);
        for (size_t i = 0; i < s.size(); i += 2) {
            int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
            if (hi < 0 || lo < 0) return failRes("failure: invalid hex");
            bytes += char(hi * 16 + lo);
        }
    } else if (from == "base64") {
        if (!base64DecodeLoose(trimSpace(v.String()), bytes))
            return failRes("failure: invalid base64");
    } else if (from == "url") {
        Res r = urlUnescape(v.String());
        if (!r.ok()) return r;
        bytes = std::move(r.v.S);
    } else if (from == "byte-array") {
        ArrP a = toArray(v);
        for (const Value& el : a->List) {
            auto n = toNum(el);
            // Keeps the low eight bits, so 256 becomes 0 and -1 becomes 255. An element that is no
            // number gives a zero byte instead of a failure, which keeps later bytes at their
            // positions.
            bytes += char(n ? *n & 0xff : 0);
        }
    } else {
        return failRes("unknown format " + std::string(from));
    }
    return Value();
}

// Each growing format checks the size before it builds its text, so an oversized result is refused
// without first being allocated.
Res bytesTo(std::string bytes, std::string_view to) {
    if (to.empty() || to == "raw") return Value::str(std::move(bytes));
    if (to == "hex") {
        if (bytes.size() > kMaxText / 2) return failRes("string too long");
        std::string out;
        out.reserve(bytes.size() * 2);
        // Unsigned, because a negative char shifted right would index in front of the digit table.
        for (unsigned char b : bytes) {
            out += kHexLower[b >> 4];
            out += kHexLower[b & 15];
        }
        return Value::str(std::move(out));
    }
    if (to == "base64") {
        // Three bytes become four characters. Dividing first rounds down to whole groups, which
        // leaves room for a padded last one: were the limit 10, 6 bytes would pass and give 8
        // characters, while 7 would need 12.
        if (bytes.size() > kMaxText / 4 * 3) return failRes("string too long");
        return Value::str(base64Encode(bytes));
    }
    if (to == "url") {
        // Reckons with the worst case, where each byte grows to three characters, so a long text
        // of plain letters is refused by the same bound.
        if (bytes.size() > kMaxText / 3) return failRes("string too long");
        return Value::str(urlEscape(bytes));
    }
    if (to == "byte-array") {
        if (bytes.size() > kMaxList) return failRes("array too large");
        ArrP a = newArr();
        a->List.reserve(bytes.size());
        for (unsigned char b : bytes) a->List.push_back(Value::num(b));
        return Value::array(std::move(a));
    }
    return failRes("unknown format " + std::string(to));
}

// Takes ASCII byte by byte and the rest by code point, since converted values can hold arbitrary
// bytes and the output still has to be valid UTF-8.
void jsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                        out += "\\u00";
                        out += kHexLower[b >> 4];
                        out += kHexLower[b & 15];
                    } else {
                        out += char(b);
                    }
            }
            i++;
            continue;
        }
        char32_t c;
        size_t len = utf8Next(s, i, c);
        if (len == 0) {
            out += "\\ufffd";
            i++;
        } else if (c == 0x2028 || c == 0x2029) {
            // JSON allows both line separators raw in a string, but older JavaScript takes them as
            // line ends inside a literal.
            out += c == 0x2028 ? "\\u2028" : "\\u2029";
            i += len;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out += '"';
}

// Empty on success, else the failure.
std::string writeJSON(std::string& out, const Value& v, int depth) {
    // Bounds the recursion before anything is written. After a failure `out` holds a partial text
    // that the caller has to drop.
    if (depth > kMaxValueDepth) return "failure: too deep nesting";
    if (out.size() > kMaxText) return "string too long";
    switch (v.K) {
        case VK::Nil:
        case VK::Nothing:
            out += "null";
            return "";
        case VK::Num:
            out += std::to_string(v.N);
            return "";
        case VK::Bool:
            out += v.N ? "true" : "false";
            return "";
        case VK::Array:
            break;
        default:
            jsonString(out, v.String());
            return "";
    }
    if (!v.A) {
        out += "[]";
        return "";
    }
    const Arr& a = *v.A;
    // An array without named elements is a list, even an empty one, so {} read by deserializeJSON
    // is written back as [].
    if (a.Map.empty()) {
        out += '[';
        for (size_t i = 0; i < a.List.size(); i++) {
            if (i) out += ',';
            if (auto err = writeJSON(out, a.List[i], depth + 1); !err.empty()) return err;
        }
        out += ']';
        return "";
    }
    // List elements take their index as key, and named ones are entered afterwards, so a name "0"
    // replaces the first list element. The order is that of text: "10" comes before "2".
    std::map<std::string, const Value*> members;
    for (size_t i = 0; i < a.List.size(); i++) members[std::to_string(i)] = &a.List[i];
    for (const auto& [k, el] : a.Map) members[k] = &el;
    out += '{';
    bool first = true;
    for (const auto& [k, el] : members) {
        if (!first) out += ',';
        first = false;
        jsonString(out, k);
        out += ':';
        if (auto err = writeJSON(out, *el, depth + 1); !err.empty()) return err;
    }
    out += '}';
    return "";
}

using json = nlohmann::json;

// Builds script values straight from the parser's events, so that numbers keep the text they
// were written with.
class ValueBuilder : public nlohmann::json_sax<json> {
  public:
    // Set when the outermost value is complete; it means something only if the parse succeeded.
    Value result;

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value::boolean(b)); }
    bool number_integer(number_integer_t n) override { return put(Value::num(n)); }
    bool number_unsigned(number_unsigned_t n) override {
        // A larger value does not fit the signed number: 9223372036854775808 is kept as text.
        if (n <= number_unsigned_t(INT64_MAX)) return put(Value::num(int64_t(n)));
        return put(Value::str(std::to_string(n)));
    }
    // The parsed double is ignored for the token's text, so 1.50 does not turn into 1.5.
    bool number_float(number_float_t, const string_t& s) override { return put(Value::str(s)); }
    bool string(string_t& s) override { return put(Value::str(std::move(s))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        // Waits in the frame until its value arrives. If that value is a container, the frame
        // stays below it on the stack and still has the key when the container closes.
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    struct Frame {
        ArrP a;
        bool obj;
        std::string key;
    };
    // The containers still open, innermost last; when it is empty, the next finished value is the
    // result.
    std::vector<Frame> frames_;

    bool put(Value v) {
        if (frames_.empty()) {
            result = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (f.obj)
            f.a->Map[f.key] = std::move(v);
        else
            f.a->List.push_back(std::move(v));
        return true;
    }
    bool open(bool obj) {
        // Returning false stops the parser, so text nested too deeply ends as invalid json.
        if (frames_.size() >= size_t(kMaxValueDepth)) return false;
        frames_.push_back(Frame{newArr(), obj, {}});
        return true;
    }
    bool close() {
        // The frame has to go before put runs, as put stores into the last frame, which must now
        // be the parent. For {"a":[1]} the ']' stores the list under "a", and the '}' leaves no
        // frame, so the object becomes the result.
        ArrP a = std::move(frames_.back().a);
        frames_.pop_back();
        return put(Value::array(std::move(a)));
    }
};

}  // namespace

Res convertValue(const Value& v, std::string_view from, std::string_view to,
                 std::string_view transform) {
    std::string bytes;
    if (Res r = bytesFrom(v, from, bytes); !r.ok()) return r;
    // A transform name not listed here leaves the bytes unchanged, whereas an unknown format
    // fails.
    if (transform == "lc") {
        bytes = lowerUTF8(bytes);
    } else if (transform == "uc") {
        bytes = upperUTF8(bytes);
    } else if (transform == "rot13") {
        // 'n' is letter 13, and (13 + 13) % 26 = 0 gives 'a', so applying it twice restores the
        // text. Bytes other than ASCII letters stay.
        for (auto& c : bytes) {
            if (c >= 'a' && c <= 'z')
                c = char('a' + (c - 'a' + 13) % 26);
            else if (c >= 'A' && c <= 'Z')
                c = char('A' + (c - 'A' + 13) % 26);
        }
    }
    return bytesTo(std::move(bytes), to);
}

// A space becomes %20 and a plus %2B, so urlUnescape, which reads a bare plus as a space, restores
// both.
std::string urlEscape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                     b == '-' || b == '.' || b == '_' || b == '~';
        if (plain) {
            out += char(b);
        } else {
            out += '%';
            out += "0123456789ABCDEF"[b >> 4];
            out += "0123456789ABCDEF"[b & 15];
        }
    }
    return out;
}

Res urlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // A percent sign with fewer than two characters after it is kept as it stands, so "50%"
        // passes, while "%zz" fails.
        if (c == '%' && text.size() - i >= 3) {
            int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return failRes("failure: invalid url encoding");
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return Value::str(std::move(out));
}

bool base64DecodeLoose(std::string_view text, std::string& out) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') s += c;
    // Both modes agree on text of whole groups without '='; empty text passes the first one and
    // gives no bytes.
    return b64Groups(s, true, out) || b64Groups(s, false, out);
}

Res serializeJSON(const Value& v) {
    std::string out;
    if (auto err = writeJSON(out, v, 0); !err.empty()) return failRes(err);
    // writeJSON measures before each value, so what the last one added is checked here.
    if (out.size() > kMaxText) return failRes("string too long");
    return Value::str(std::move(out));
}

Res deserializeJSON(std::string_view text) {
    ValueBuilder b;
    bool ok = false;
    try {
        // The final false turns strict mode off, so the parser stops after one value without
        // demanding the end of the text. Bad text is reported by a false result; an exception
        // thrown on the way ends in the same failure.
        ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return failRes("failure: invalid json");
    return std::move(b.result);
}

std::string staticDNS(Router& r, std::string_view name) {
    // The mutex is not recursive, so the caller must not hold it already.
    std::lock_guard<std::mutex> lock(r.mu);
    auto t = r.T.find("/ip/dns/static");
    if (t == r.T.end()) return "";
    for (const ItemP& it : t->second.Items) {
        // Passing over an entry without an address lets a later one of the same name answer.
        if (it->get("disabled") == "true" || it->get("address").empty()) continue;
        if (equalFold(it->get("name"), name)) return it->get("address");
    }
    return "";
}

}  // namespace nelvar

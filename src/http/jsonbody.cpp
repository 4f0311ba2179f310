#include "http/jsonbody.h"

#include "core/values.h"

namespace nelvar {

namespace {

using json = nlohmann::json;

// Counts depth and values, and keeps the text of the top-level member wanted; stops at the
// first bound exceeded.
struct BoundsScan : nlohmann::json_sax<json> {
    std::string_view wanted;  // the member looked for; empty: only the bounds are checked
    bool exact = false;       // matched with its case
    int depth = 0;
    size_t values = 0;
    bool exceeded = false;
    bool atKey = false;  // the next value belongs to a top-level member named key
    std::string found;

    bool value() {
        if (++values > kBodyMaxValues) exceeded = true;
        return !exceeded;
    }
    bool scalar() {
        atKey = false;
        return value();
    }
    bool open() {
        atKey = false;
        if (++depth > kBodyMaxDepth) exceeded = true;
        return value();
    }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& s) override {
        if (atKey) found = s;
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
        --depth;
        return true;
    }
    bool key(string_t& k) override {
        atKey = depth == 1 && !wanted.empty() && (exact ? k == wanted : equalFoldASCII(k, wanted));
        // A later member of the same name replaces an earlier one, whatever its kind.
        if (atKey) found.clear();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

// Runs the scan; false when the text is no JSON or exceeds the bounds.
bool scan(std::string_view text, BoundsScan& s) {
    return json::sax_parse(text, &s, json::input_format_t::json, true, false) && !s.exceeded;
}

}  // namespace

bool jsonWithinBounds(std::string_view text) {
    BoundsScan s;
    scan(text, s);
    return !s.exceeded;
}

json parseBody(std::string_view text) {
    BoundsScan s;
    if (!scan(text, s)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

nlohmann::ordered_json parseOrderedBody(std::string_view text) {
    BoundsScan s;
    if (!scan(text, s)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

bool bodyText(std::string_view text, std::string_view name, std::string& out, bool exact) {
    BoundsScan s;
    s.wanted = name;
    s.exact = exact;
    bool ok = scan(text, s);
    out = ok ? std::move(s.found) : std::string();
    return ok;
}

}  // namespace nelvar

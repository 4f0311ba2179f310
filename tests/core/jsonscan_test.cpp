#include "core/jsonscan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace nelvar {
namespace {

// Walks any document of objects, arrays, strings, nulls and whole numbers into a trace.
bool value(JSONScanner& s, std::string& trace) {
    std::string text;
    int64_t n;
    if (s.null()) {
        trace += "null;";
        return true;
    }
    if (s.string(text)) {
        trace += "s:" + text + ";";
        return true;
    }
    if (s.wholeNumber(n)) {
        trace += "n:" + std::to_string(n) + ";";
        return true;
    }
    if (s.array([&] { return value(s, trace); })) {
        trace += "];";
        return true;
    }
    bool ok = s.object([&](std::string& key) {
        trace += "k:" + key + ";";
        return value(s, trace);
    });
    trace += "};";
    return ok;
}

std::string walk(JSONScanner& s) {
    std::string trace;
    bool ok = value(s, trace) && s.atEnd();
    return trace + (ok ? "ok" : "fail");
}

// A stream read in pieces gives what the whole text gives, wherever the pieces end: in white
// space, a literal, an escape, a surrogate pair, a multi-byte character or a number.
TEST(JSONScanner, PiecesOfAnySizeReadAsTheWholeText) {
    const std::string texts[] = {
        "{\"a\": \"plain\", \"b\\u00e9\": \"\\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\",\n"
        " \"c\": null, \"d\": [1, -20, 0, -9223372036854775808, 9223372036854775807],\n"
        " \"e\": {}, \"f\": [], \"g\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}\n",
        R"({"a": "\ud800x"})",
        R"({"a": 012})",
        R"({"a": 1.5})",
        R"({"a": 9223372036854775808})",
        R"({"a": nul})",
        R"({"a": "open)",
        "{\"a\": \"\xC3\"}",
        "{\"a\": \"\xF0\x9F\x98\"}",
        R"({"a": 1} x)",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        JSONScanner whole(text);
        const std::string want = walk(whole);
        for (size_t piece : {1, 2, 3, 4, 5, 7, 13, 1 << 16}) {
            std::stringbuf in(text);
            JSONScanner s(in, piece);
            EXPECT_EQ(walk(s), want) << piece;
        }
    }
    JSONScanner first(texts[0]);
    EXPECT_EQ(walk(first),
              "k:a;s:plain;k:b\xC3\xA9;s:\xF0\x9F\x98\x80 \"q\" \\ / \b\f\n\r\t;k:c;null;k:d;n:1;"
              "n:-20;n:0;n:-9223372036854775808;n:9223372036854775807;];k:e;};k:f;];k:g;"
              "s:caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80;};ok");
}

}  // namespace
}  // namespace nelvar

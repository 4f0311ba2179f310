/*
 * Runs a table of request bodies through the bounds check, the two parsers and the lookup of one
 * top-level string, and expects the parsers and the lookup to agree on each body.
 */
#include "http/jsonbody.h"

#include <gtest/gtest.h>

namespace nelvar {
namespace {

std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONBody, BoundsAndTheTokenReadAhead) {
    // The loop adds kBodyMaxValues zeros and the tail one more, so the elements alone exceed the
    // limit by one.
    std::string many = "[";
    for (size_t i = 0; i < kBodyMaxValues; i++) many += "0,";
    many += "0]";
    // The object around x is itself a level: nest(kBodyMaxDepth - 1) just fits and
    // nest(kBodyMaxDepth) is one too deep.
    struct Case {
        std::string text;
        bool within, parses;
        std::string token;  // bodyText of "t"
    } cases[] = {
        {"{\"t\":\"abc\",\"x\":" + nest(kBodyMaxDepth - 1) + "}", true, true, "abc"},
        {"{\"t\":\"abc\",\"x\":" + nest(kBodyMaxDepth) + "}", false, false, ""},
        {nest(4u << 20), false, false, ""},
        {many, false, false, ""},
        {"{nonsense", true, false, ""},
        // The top level only, any case, the later member winning as the parser would.
        {"{\"x\":{\"t\":\"inner\"},\"T\":\"outer\"}", true, true, "outer"},
        {"{\"t\":\"a\",\"t\":5}", true, true, ""},
        {"{\"t\":[\"a\"],\"t\":\"b\"}", true, true, "b"},
        {"[\"t\",\"a\"]", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(jsonWithinBounds(c.text), c.within);
        EXPECT_EQ(!parseBody(c.text).is_discarded(), c.parses);
        EXPECT_EQ(!parseOrderedBody(c.text).is_discarded(), c.parses);
        // A leftover value shows that bodyText empties its output even when it returns false.
        std::string t = "stale";
        EXPECT_EQ(bodyText(c.text, "t", t), c.parses);
        EXPECT_EQ(t, c.token);
    }
    std::string t;
    // With the last argument true the key must match in case, so "T" is passed over; the call
    // still succeeds because the body parses.
    EXPECT_TRUE(bodyText("{\"T\":\"x\"}", "t", t, true));
    EXPECT_EQ(t, "");
}

}  // namespace
}  // namespace nelvar

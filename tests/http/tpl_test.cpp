// The hotspot page language and the small formats the portal fills pages with.
#include "http/tpl.h"

#include <gtest/gtest.h>

#include "http/pages.h"

namespace nelvar {
namespace {

TEST(PageLanguage, Renders) {
    const PageVars v = {{"logged-in", "yes"},
                        {"a", "1"},
                        {"b", ""},
                        {"name", "<b>O'Neil & \"co\"</b>"},
                        {"chap", "\\001\\377"},
                        {"empty", ""},
                        {"typed", "$(a) $(if a)"}};
    struct Case {
        const char* page;
        const char* want;
    } cases[] = {
        {"$(if logged-in == yes)in$(else)out$(endif)", "in"},
        {"$(if logged-in == 'yes')in$(else)out$(endif)", "in"},
        {"$(if logged-in == \"yes\")in$(else)out$(endif)", "in"},
        {"$(if logged-in != yes)in$(else)out$(endif)", "out"},
        {"$(if logged-in==no)in$(else)out$(endif)", "out"},
        // The first branch that holds; later conditions are not looked at.
        {"$(if b)1$(elif a)2$(elif logged-in)3$(else)4$(endif)", "2"},
        {"$(if b)1$(elif empty)2$(else)4$(endif)", "4"},
        // A block inside a branch that is off stays off, its else too.
        {"$(if b)x$(if a)y$(else)z$(endif)w$(else)v$(endif)", "v"},
        {"$(if a)x$(if b)y$(else)z$(endif)w$(endif)", "xzw"},
        // An if that never closes drops the rest; surplus closers vanish.
        {"a$(if b)b", "a"},
        {"a$(endif)b$(else)c$(elif a)d", "abcd"},
        // No condition, or one that starts with "==": false.
        {"$(if)x$(else)y$(endif)", "y"},
        {"$(if ==a)x$(else)y$(endif)", "y"},
        // Unknown names, capitals and near-tags stay as written.
        {"$(nosuch) $(Name) $() $(a(x)) $ (a)", "$(nosuch) $(Name) $() $(a(x)) $ (a)"},
        {"$(if b)$(nosuch)$(endif)", ""},
        // Words after a known name vanish with the tag.
        {"[$(a extra words)]", "[1]"},
        {"$(name)", "&lt;b&gt;O&#39;Neil &amp; &#34;co&#34;&lt;/b&gt;"},
        {"'$(chap)'", "'\\001\\377'"},
        {"[$(empty)]", "[]"},
        // A value is text: tags a visitor typed are never rendered.
        {"[$(typed)]", "[$(a) $(if a)]"},
        {"$(a\n)", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(renderTpl(c.page, v), c.want) << c.page;
}

// Pages anyone who may store files can write: each renders in one pass over the page (a
// page that made the renderer look ahead from every "$(" took half a minute at 4 MB).
TEST(PageLanguage, HostilePagesRenderInOnePass) {
    const PageVars v = {{"a", "1"}};
    const size_t n = 1 << 20;
    auto times = [](std::string_view s, size_t k) {
        std::string out;
        out.reserve(s.size() * k);
        for (size_t i = 0; i < k; i++) out += s;
        return out;
    };
    struct Case {
        std::string page, want;
    } cases[] = {
        // Tag starts that never close stay page text.
        {times("$(a ", n), times("$(a ", n)},
        {"$(" + std::string(4 * n, 'a'), "$(" + std::string(4 * n, 'a')},
        {times("$(", 2 * n), times("$(", 2 * n)},
        // One close at the very end makes the first start one long tag.
        {times("$(a ", n) + ")", "1"},
        // Deep nesting and endless chains.
        {times("$(if a)", n) + "x" + times("$(endif)", n), "x"},
        {times("$(if nosuch)", n) + "x", ""},
        {"$(if nosuch)" + times("$(elif nosuch)", n) + "$(else)y$(endif)", "y"},
        {times("$(a)", n), std::string(n, '1')},
    };
    for (const Case& c : cases) {
        std::string got = renderTpl(c.page, v);
        EXPECT_EQ(got.size(), c.want.size()) << c.page.substr(0, 20);
        EXPECT_TRUE(got == c.want) << c.page.substr(0, 20);
    }
}

TEST(PageLanguage, KnownNames) {
    for (const char* n : {"identity", "chap-challenge", "radius1", "radius20", "var-name", "if",
                          "endif", "remain-bytes-out"})
        EXPECT_TRUE(knownPageVars(n)) << n;
    for (const char* n : {"radius21", "Identity", "jquery", ""})
        EXPECT_FALSE(knownPageVars(n)) << n;
}

TEST(PageLanguage, Formats) {
    struct Case {
        const char* in;
        const char* want;
    } bytes[] = {{"0", "0 B"},
                 {"", "0 B"},
                 {"abc", "0 B"},
                 {"1023", "1023 B"},
                 {"1024", "1.0 KiB"},
                 {"2483107", "2.4 MiB"},
                 {"48213558", "46.0 MiB"},
                 {"1073741824", "1.0 GiB"}};
    for (const Case& c : bytes) EXPECT_EQ(niceBytes(c.in), c.want) << c.in;
    EXPECT_EQ(octal(std::string("\x01\xff\x08 ", 4)), "\\001\\377\\010\\040");
    EXPECT_EQ(contentType("a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(contentType("x.tar/readme"), "application/octet-stream");
    EXPECT_EQ(contentType("hotspot.zip"), "application/zip");
    EXPECT_EQ(contentType("config.rsc"), "application/octet-stream");
}

}  // namespace
}  // namespace nelvar

/*
 * Pins down how the text of values is read and written: durations, byte sizes, rates, booleans,
 * integers and quoting. Most tests walk a table of inputs and wanted results, refused inputs
 * included. The parsers return whether they took the text and give the value through a reference;
 * parseRate alone returns the number itself.
 */
#include "core/values.h"

#include <gtest/gtest.h>

namespace nelvar {
namespace {

// Durations are counted in nanoseconds; these are one second and one millisecond.
constexpr int64_t S = 1000000000;
constexpr int64_t MS = 1000000;

TEST(Values, ParseDur) {
    struct Case {
        const char* in;
        bool ok;
        int64_t ns;
    };
    // A bare number is seconds. With colons, two pieces are hours and minutes, so "1:30" is 90
    // minutes, and three add seconds. Units must run from large to small, once each and without
    // fractions, so "30m1h", "1s1s" and "1.5h" are refused. The last row is too large for 64 bits
    // of nanoseconds.
    const Case cases[] = {
        {"", false, 0},
        {"   ", false, 0},
        {" 5 ", true, 5 * S},
        {"90", true, 90 * S},
        {"1.5", true, 3 * S / 2},
        {"-5", true, -5 * S},
        {"1e2", true, 100 * S},
        {"1H", true, 3600 * S},
        {"1:30", true, 90 * 60 * S},
        {"0:30", true, 30 * 60 * S},
        {"00:00:30", true, 30 * S},
        {"01:02:03", true, 3723 * S},
        {"1:00:00:00", true, 216000 * S},  // four pieces keep counting in base 60
        {"1d 1:00", true, 25 * 3600 * S},
        {"2d 01:00:00", true, (2 * 86400 + 3600) * S},
        {"xd 1:00", true, 3600 * S},  // a day count that is no number counts as none
        {"1:xx", false, 0},
        {"1:", false, 0},
        {"1: 30", false, 0},
        {"1w1d", true, 8 * 86400 * S},
        {"1h30m", true, 5400 * S},
        {"90s", true, 90 * S},
        {"500ms", true, 500 * MS},
        {"1m500ms", true, 60 * S + 500 * MS},
        {"1w2d3h4m5s6ms", true, (604800 + 2 * 86400 + 3 * 3600 + 4 * 60 + 5) * S + 6 * MS},
        {"1.5h", false, 0},
        {"1h 30m", false, 0},
        {"30m1h", false, 0},
        {"1s1s", false, 0},
        {"h", false, 0},
        {"5x", false, 0},
        {"inf", false, 0},
        {"99999999999w", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a parser that returns true without writing is
        // caught.
        int64_t ns = -1;
        EXPECT_EQ(parseDur(c.in, ns), c.ok) << "'" << c.in << "'";
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << "'" << c.in << "'";
        }
    }
}

TEST(Values, FmtDur) {
    // Below a second the result is in whole milliseconds; from a second up the fraction is cut, so
    // 59.9 s gives "59s". The last row is 604800 + 86400 + 3600 + 60 + 1 seconds.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0s"},
        {-S, "0s"},
        {999999, "0ms"},
        {MS, "1ms"},
        {500 * MS, "500ms"},
        {59 * S + 900 * MS, "59s"},
        {3 * S / 2, "1s"},
        {90 * S, "1m30s"},
        {3600 * S, "1h"},
        {7 * 86400 * S, "1w"},
        {8 * 86400 * S, "1w1d"},
        {(86400 + 61) * S, "1d1m1s"},
        {694861 * S, "1w1d1h1m1s"},
    };
    for (const auto& [ns, want] : cases) EXPECT_EQ(fmtDur(ns), want) << ns;
}

TEST(Values, DurRoundTrip) {
    // Chosen to lose nothing in the text: 1.5 s would be written as "1s" and come back shorter.
    for (int64_t ns : {S, 90 * S, 500 * MS, 694861 * S, 3 * 86400 * S + 7 * S}) {
        int64_t back = 0;
        ASSERT_TRUE(parseDur(fmtDur(ns), back)) << fmtDur(ns);
        EXPECT_EQ(back, ns);
    }
}

TEST(Values, ParseBytes) {
    struct Case {
        const char* in;
        bool ok;
        int64_t n;
    };
    // Units are powers of 1024, and a fraction is cut after multiplying: "1.5K" is 1536, "0.5" is
    // 0. The last row exceeds 64 bits.
    const Case cases[] = {
        {"1K", true, 1024},
        {"1k", true, 1024},
        {"1.5K", true, 1536},
        {"10M", true, 10 * 1048576LL},
        {"2G", true, 2147483648LL},
        {"1T", true, 1099511627776LL},
        {"0.5", true, 0},
        {"0", true, 0},
        {" 7 ", true, 7},
        {"-1", false, 0},
        {"1 K", false, 0},
        {"1KB", false, 0},
        {"K", false, 0},
        {"", false, 0},
        {"nan", false, 0},
        {"99999999T", false, 0},
    };
    for (const auto& c : cases) {
        int64_t n = -1;
        EXPECT_EQ(parseBytes(c.in, n), c.ok) << "'" << c.in << "'";
        if (c.ok) {
            EXPECT_EQ(n, c.n) << "'" << c.in << "'";
        }
    }
}

TEST(Values, ParseRate) {
    // Units are powers of 1000 here. There is no flag for failure: unreadable text gives 0, just
    // like an empty one.
    const std::pair<const char*, int64_t> cases[] = {
        {"", 0},
        {"bps", 0},
        {"10M", 10000000},
        {"10mbps", 10000000},
        {"1.5Gbps", 1500000000},
        {"512k", 512000},
        {"2.5k", 2500},
        {"100", 100},
        {" 100 ", 100},
        {"10 M", 0},
        {"fast", 0},
        {"kbps", 0},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parseRate(in), want) << "'" << in << "'";
}

TEST(Values, NormBool) {
    // A null second half marks a word that must be refused; the empty string counts as false.
    const std::pair<const char*, const char*> cases[] = {
        {" Yes ", "true"},  {"on", "true"}, {"1", "true"},   {"TRUE", "true"},
        {"OFF", "false"},   {"", "false"},  {"no", "false"}, {"0", "false"},
        {"false", "false"}, {"2", nullptr}, {"y", nullptr},  {"maybe", nullptr},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        EXPECT_EQ(normBool(in, out), want != nullptr) << "'" << in << "'";
        if (want) {
            EXPECT_EQ(out, want) << "'" << in << "'";
        }
    }
}

TEST(Values, QuoteVal) {
    // The bytes C2 9B are valid UTF-8 but encode a control character, so they are escaped, while
    // C3 A9, a letter, passes. That literal is split because a "b" right after \x9b would be read
    // as another hex digit.
    const std::pair<const char*, const char*> cases[] = {
        {"ether1", "ether1"},
        {"", "\"\""},
        {"my wifi", "\"my wifi\""},
        {"a=b", "\"a=b\""},
        {"cost$", "\"cost\\$\""},
        {"a\rb", "\"a\\rb\""},
        {"a b\r", "\"a b\\r\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"c:\\dir", "\"c:\\\\dir\""},
        {"l1\nl2", "\"l1\\nl2\""},
        {"{x}", "\"{x}\""},
        {"a;b", "\"a;b\""},
        // bytes a terminal acts on are quoted and shown as hex escapes; valid UTF-8 is not
        {"\x1b[31mred\x07", "\"\\1B[31mred\\07\""},
        {"a\xc2\x9b"
         "b",
         "\"a\\C2\\9Bb\""},
        {"\x7f\xff", "\"\\7F\\FF\""},
        {"h\xc3\xa9", "h\xc3\xa9"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoteVal(in), want) << in;
}

TEST(Values, ParseInt) {
    struct Case {
        const char* in;
        bool ok;
        int64_t n;
    };
    // A leading 0 means octal, so "010" is 8 and "08" is refused. An underscore must stand between
    // digits or after a prefix. The lowest 64-bit value is accepted although its positive
    // counterpart doesn't fit.
    const Case cases[] = {
        {"31", true, 31},
        {"0x1F", true, 31},
        {"-0x10", true, -16},
        {"010", true, 8},
        {"0o17", true, 15},
        {"0b101", true, 5},
        {"0", true, 0},
        {"+7", true, 7},
        {"1_000", true, 1000},
        {"0x_1f", true, 31},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"_1", false, 0},
        {"1_", false, 0},
        {"1__0", false, 0},
        {"08", false, 0},
        {"0x", false, 0},
        {"-", false, 0},
        {"1.5", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        int64_t n = -1;
        EXPECT_EQ(parseInt(c.in, n), c.ok) << "'" << c.in << "'";
        if (c.ok) {
            EXPECT_EQ(n, c.n) << "'" << c.in << "'";
        }
    }
}

}  // namespace
}  // namespace nelvar

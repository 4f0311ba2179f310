/*
 * Checks script values from the outside in: how times and words are read and printed, how arrays
 * store and list their entries, and how values convert, compare and sort across kinds. Most tests
 * are tables run through one loop, with the input streamed into the message so that a failing row
 * names itself. The address helpers and the script error type are covered at the end. The tests
 * share only the two time units and the array builder below, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "script/ros_addr.h"
#include "script/ros_value.h"

namespace nelvar {
namespace {

// Time values count nanoseconds, so 90 * S is a minute and a half and 1500 * MS is one and a half
// seconds.
constexpr int64_t S = 1000000000;
constexpr int64_t MS = 1000000;

// Builds an array value from list elements and named ones. The names go into a map, so a repeated
// name keeps its last value and the order given here is lost.
Value arr(std::vector<Value> list, std::vector<std::pair<std::string, Value>> named = {}) {
    ArrP a = newArr();
    a->List = std::move(list);
    for (auto& [k, v] : named) a->Map[k] = v;
    return Value::array(a);
}

TEST(ScriptValue, FmtTime) {
    // Printing cuts off below a millisecond, so 250000 ns shows no fraction. Weeks and days appear
    // only when they are not zero, as in 2w00:00:00. The smallest int64_t has no positive
    // counterpart, so a plain negation before printing would overflow; its 9223372036.854 seconds
    // are 15250 weeks, 1 day and 23:47:16.854.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"},
        {90 * S, "00:01:30"},
        {1500 * MS, "00:00:01.500"},
        {26 * 3600 * S, "1d02:00:00"},
        {8 * 86400 * S, "1w1d00:00:00"},
        {14 * 86400 * S, "2w00:00:00"},
        {-90 * S, "-00:01:30"},
        {250000, "00:00:00"},
        {INT64_MIN, "-15250w1d23:47:16.854"},
    };
    for (auto [ns, want] : cases) EXPECT_EQ(fmtROSTime(ns), want) << ns;
}

TEST(ScriptValue, ParseTime) {
    struct Case {
        const char* in;
        bool ok;
        int64_t ns;
    };
    // A number needs a unit, units run from large to small, and none may repeat. In the clock form
    // minutes and seconds take two digits but may pass 59: 00:99:99 is 99 * 60 + 99 = 6039
    // seconds. Digits beyond the ninth decimal are dropped. 20000w is about 1.2e19 ns, more than
    // int64_t holds, and is refused instead of wrapping.
    const Case cases[] = {
        {"1h30m", true, 5400 * S},
        {"01:30:00", true, 5400 * S},
        {"1:30:00", true, 5400 * S},
        {"1.5s", true, 1500 * MS},
        {"00:00:01.5", true, 1500 * MS},
        {"00:00:01.05", true, 1050 * MS},
        {"500ms", true, 500 * MS},
        {"1w2d", true, 9 * 86400 * S},
        {"1d02:00:00", true, 26 * 3600 * S},
        {"2w1d00:00:00", true, 15 * 86400 * S},
        {"-1m", true, -60 * S},
        {" 1m ", true, 60 * S},
        {"00:99:99", true, (99 * 60 + 99) * S},
        {"1d2h3m4s5ms", true, (86400 + 7200 + 180 + 4) * S + 5 * MS},
        {"0.123456789123s", true, 123456789},
        {"10", false, 0},
        {"-10", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1.5m", false, 0},
        {"1.5ms", false, 0},
        {"30m1h", false, 0},
        {"1h1h", false, 0},
        {"100:00:00", false, 0},
        {"1:2:3", false, 0},
        {"00:00:00.1234", false, 0},
        {"1h ", true, 3600 * S},
        {"1 h", false, 0},
        {"99999999999999999999w", false, 0},
        {"20000w", false, 0},
    };
    for (const auto& c : cases) {
        // The result is compared only for accepted inputs, so the table promises nothing about ns
        // after a refusal.
        int64_t ns = -1;
        EXPECT_EQ(parseROSTime(c.in, ns), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << c.in;
        }
    }
}

TEST(ScriptValue, TypeWord) {
    struct Case {
        const char* in;
        VK kind;
        const char* text;
    };
    // A word that fits no other kind stays a str with its text untouched, as do numbers past 64
    // bits: 0x8000000000000000 is one more than the largest. Words that do get a kind print in its
    // normal form, so 007 becomes 7 and *a1 becomes *A1. A MAC address must not be taken for a
    // time or an IPv6 address.
    const Case cases[] = {
        {"42", VK::Num, "42"},
        {"-7", VK::Num, "-7"},
        {"007", VK::Num, "7"},
        {"0x1F", VK::Num, "31"},
        {"0X1F", VK::Str, "0X1F"},
        {"0x7fffffffffffffff", VK::Num, "9223372036854775807"},
        {"0x8000000000000000", VK::Str, "0x8000000000000000"},
        {"-9223372036854775808", VK::Num, "-9223372036854775808"},
        {"99999999999999999999", VK::Str, "99999999999999999999"},
        {"1.2.3.4", VK::IP, "1.2.3.4"},
        {"1.2.3.256", VK::Str, "1.2.3.256"},
        {"01.2.3.4", VK::Str, "01.2.3.4"},
        {"10.0.0.1/24", VK::Prefix, "10.0.0.1/24"},
        {"10.0.0.1/33", VK::Str, "10.0.0.1/33"},
        {"*a1", VK::ID, "*A1"},
        {"*", VK::Str, "*"},
        {"*g", VK::Str, "*g"},
        {"1h", VK::Time, "01:00:00"},
        {"00:10:00", VK::Time, "00:10:00"},
        {"-1m30s", VK::Time, "-00:01:30"},
        {"fe80::1", VK::IP6, "fe80::1"},
        {"::", VK::IP6, "::"},
        {"::ffff:1.2.3.4", VK::Str, "::ffff:1.2.3.4"},
        {"00:11:22:33:44:55", VK::Str, "00:11:22:33:44:55"},
        {"fe80::1%eth0", VK::Str, "fe80::1%eth0"},
        {"true", VK::Bool, "true"},
        {"false", VK::Bool, "false"},
        {"True", VK::Str, "True"},
        {"yes", VK::Str, "yes"},
        {"", VK::Str, ""},
        {"ether1", VK::Str, "ether1"},
    };
    for (const auto& c : cases) {
        Value v = typeWord(c.in);
        // One side is a std::string so that the names are compared by content and not by pointer.
        EXPECT_EQ(kindName(v.K), std::string(kindName(c.kind))) << c.in;
        EXPECT_EQ(v.String(), c.text) << c.in;
    }
}

TEST(ScriptValue, KindNames) {
    // The names are listed in the numeric order of VK. A kind added in the middle shifts the later
    // ones and has to be added here at the same place.
    const char* names[] = {"nil", "nothing", "str",       "num", "bool",  "time",
                           "ip",  "ip6",     "ip-prefix", "id",  "array", "code"};
    for (int k = 0; k < 12; k++) EXPECT_STREQ(kindName(VK(k)), names[k]);
}

TEST(ScriptValue, ArrayGetSet) {
    // The name "0" sits beside list position 0 to show that the two do not mix: a num key looks in
    // the list, a str key among the names. Reading a missing position gives nil and no error.
    Value a = arr({Value::num(1), Value::num(2)}, {{"0", Value::str("named")}});
    EXPECT_EQ(a.A->Get(Value::num(1)).N, 2);
    EXPECT_EQ(a.A->Get(Value::num(2)).K, VK::Nil);
    EXPECT_EQ(a.A->Get(Value::num(-1)).K, VK::Nil);
    EXPECT_EQ(a.A->Get(Value::str("0")).S, "named");
    EXPECT_EQ(a.A->Get(Value::id("*1")).K, VK::Nil);
    // A key that is no str but reads as a list position picks the list element.
    EXPECT_EQ(a.A->Get(arr({Value::num(1)})).N, 2);
    EXPECT_EQ(a.A->Len(), 3u);

    ArrP e = newArr();
    // Set returns nothing when it succeeds and an error otherwise. Storing at position 3 of an
    // empty array fills positions 0 to 2 with nil.
    EXPECT_FALSE(e->Set(Value::num(3), Value::str("x")));
    ASSERT_EQ(e->List.size(), 4u);
    EXPECT_EQ(e->List[0].K, VK::Nil);
    EXPECT_EQ(e->List[3].S, "x");
    EXPECT_FALSE(e->Set(Value::str("3"), Value::num(9)));
    EXPECT_EQ(e->Map.at("3").N, 9);
    EXPECT_EQ(e->List.size(), 4u);
    EXPECT_EQ(e->Set(Value::num(-1), Value())->Msg, "array index out of range");
    // kMaxList is the first position refused. The size check after it shows that a refused Set has
    // not grown the list.
    EXPECT_EQ(e->Set(Value::num(int64_t(kMaxList)), Value())->Msg, "array index out of range");
    EXPECT_EQ(e->List.size(), 4u);

    std::vector<std::string> seen;
    // List elements come first with their positions as num keys, then the named ones sorted by
    // name, so a precedes b although b was given first.
    arr({Value::num(5)}, {{"b", Value::num(2)}, {"a", Value::num(1)}})
        .A->Each([&](const Value& k, const Value& v) {
            seen.push_back(std::string(kindName(k.K)) + ":" + k.String() + "=" + v.String());
            return true;
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"num:0=5", "str:a=1", "str:b=2"}));
}

TEST(ScriptValue, Texts) {
    Value a = arr({Value::num(1), Value::num(2)}, {{"a", Value::num(3)}});
    // String keeps the names and joins with semicolons; argString drops the names and joins with
    // commas. An inner array is printed flat, without brackets.
    EXPECT_EQ(a.String(), "1;2;a=3");
    EXPECT_EQ(a.argString(), "1,2,3");
    Value nested = arr({Value::str("x"), a});
    EXPECT_EQ(nested.String(), "x;1;2;a=3");
    EXPECT_EQ(Value::time(0).String(), "00:00:00");
    EXPECT_EQ(Value::time(0).argString(), "0s");
    EXPECT_EQ(Value::time(5400 * S).argString(), "1h30m");
    EXPECT_EQ(Value::boolean(true).argString(), "yes");
    EXPECT_EQ(Value::boolean(false).String(), "false");
    EXPECT_EQ(Value::num(-12).String(), "-12");
    EXPECT_EQ(Value::nothing().String(), "");
    EXPECT_EQ(Value::code(std::make_shared<Code>(Code{nullptr, ":put 1", nullptr})).String(),
              ":put 1");

    // An array that holds itself prints without end and without exhausting the stack.
    Value self = arr({Value::num(1)});
    // The copy shares the array it is pushed into, so the array now contains itself.
    self.A->List.push_back(self);
    std::string text = self.String();
    EXPECT_EQ(text.substr(0, 6), "1;1;1;");
    // Each level adds the two characters "1;" before going one deeper, so the depth limit bounds
    // the text at about twice its number of levels.
    EXPECT_LE(text.size(), 2 * size_t(kMaxValueDepth) + 2);
    self.A->List.clear();  // break the cycle
}

TEST(ScriptValue, DeepArrayIsDroppedWithoutRecursion) {
    Value v = arr({});
    // Each round wraps the former value in a new array. When v goes out of scope, a destructor
    // that called itself for each level would need 300000 nested calls and could run out of stack.
    for (int i = 0; i < 300000; i++) v = arr({v});
    EXPECT_EQ(v.String(), "");
}

TEST(ScriptValue, Conversions) {
    EXPECT_EQ(toNum(Value::str(" 12 ")), 12);
    EXPECT_EQ(toNum(Value::str("+12")), 12);
    EXPECT_EQ(toNum(Value::str("0x10")), 16);
    EXPECT_EQ(toNum(Value::str("1.5")), std::nullopt);
    EXPECT_EQ(toNum(Value::str("12abc")), std::nullopt);
    EXPECT_EQ(toNum(Value::time(90 * S)), 90);
    // Seconds are cut towards zero, so -1.5 s gives -1 and not -2.
    EXPECT_EQ(toNum(Value::time(-1500 * MS)), -1);
    EXPECT_EQ(toNum(Value::ip("255.255.255.255")), 4294967295);
    // The four bytes count as one big-endian number: 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 =
    // 16909060.
    EXPECT_EQ(toNum(Value::ip("1.2.3.4")), 16909060);
    EXPECT_EQ(toNum(Value::boolean(true)), 1);
    EXPECT_EQ(toNum(Value::nothing()), std::nullopt);
    EXPECT_EQ(toNum(Value::ip6("::1")), std::nullopt);

    // A bare number means seconds here, although parseROSTime refuses it for want of a unit.
    EXPECT_EQ(toTime(Value::str("90")), 90 * S);
    EXPECT_EQ(toTime(Value::str("1m30s")), 90 * S);
    EXPECT_EQ(toTime(Value::num(-2)), -2 * S);
    EXPECT_EQ(toTime(Value::str("x")), std::nullopt);
    EXPECT_EQ(toTime(Value::boolean(true)), std::nullopt);

    EXPECT_EQ(toBoolV(Value::str(" YES ")), true);
    EXPECT_EQ(toBoolV(Value::str("False")), false);
    // The text 1 is no boolean, while any of the numbers tried here is judged by being zero or
    // not.
    EXPECT_EQ(toBoolV(Value::str("1")), std::nullopt);
    EXPECT_EQ(toBoolV(Value::num(2)), true);
}

TEST(ScriptValue, Truthy) {
    // Truth is wider than toBoolV: the texts abc, 0 and a single blank all count as true. An array
    // is judged by whether it has elements, even if the one element is nil, and a time of zero is
    // true where the number zero is false.
    const std::pair<Value, bool> cases[] = {
        {Value::str("no"), false}, {Value::str("abc"), true}, {Value::str(" "), true},
        {Value::str(""), false},   {Value::str("0"), true},   {Value::str("TRUE"), true},
        {Value::num(0), false},    {Value::num(-1), true},    {Value::boolean(false), false},
        {arr({}), false},          {arr({Value()}), true},    {Value(), false},
        {Value::nothing(), false}, {Value::time(0), true},    {Value::ip("0.0.0.0"), true},
        {Value::id("*0"), true},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(truthy(v), want) << v.String();
}

TEST(ScriptValue, ToArray) {
    // The text is split at commas and each piece is typed like a word. The empty piece between two
    // commas stays as an empty str, but an empty text gives no elements at all.
    ArrP a = toArray(Value::str("1,a,,10.0.0.1"));
    ASSERT_EQ(a->List.size(), 4u);
    EXPECT_EQ(a->List[0].K, VK::Num);
    EXPECT_EQ(a->List[1].S, "a");
    EXPECT_EQ(a->List[2].K, VK::Str);
    EXPECT_EQ(a->List[2].S, "");
    EXPECT_EQ(a->List[3].K, VK::IP);
    EXPECT_TRUE(toArray(Value::str(""))->List.empty());
    EXPECT_TRUE(toArray(Value())->List.empty());
    EXPECT_EQ(toArray(Value::num(5))->List.at(0).N, 5);
    Value same = arr({Value::num(1)});
    // An array comes back as the same object and not a copy, so a change made through one handle
    // shows in the other.
    EXPECT_EQ(toArray(same), same.A);
}

TEST(ScriptValue, Equality) {
    struct Case {
        Value a, b;
        bool eq;
    };
    // Values of different kinds can be equal: a time equals its number of seconds, and a /32
    // prefix equals its address while a /24 does not. Two texts are compared with regard to case,
    // but ids are not.
    const Case cases[] = {
        {Value::num(5), Value::str("5"), true},
        {Value::time(60 * S), Value::num(60), true},
        {Value::boolean(true), Value::str("yes"), true},
        {Value::boolean(true), Value::str("abc"), false},
        {Value::boolean(false), Value::num(0), true},
        {Value::id("*A"), Value::str("*a"), true},
        {Value::prefix("10.0.0.1/32"), Value::ip("10.0.0.1"), true},
        {Value::prefix("10.0.0.1/24"), Value::ip("10.0.0.1"), false},
        {Value::str("abc"), Value::str("ABC"), false},
        {Value(), Value::str(""), true},
        {Value(), Value::nothing(), true},
        {Value::num(5), Value::str("abc"), false},
        {arr({Value::num(1)}), Value::str("1"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valEqual(c.a, c.b), c.eq) << c.a.String() << " vs " << c.b.String();
}

TEST(ScriptValue, Order) {
    auto cmp = [](const Value& a, const Value& b) { return cmpValues(a, b); };
    // One num is enough to compare by number, so 10 is above 9. Two texts compare character by
    // character, which puts "10" below "9".
    EXPECT_EQ(cmp(Value::str("10"), Value::num(9)).order, 1);
    EXPECT_EQ(cmp(Value::str("10"), Value::str("9")).order, -1);
    EXPECT_EQ(cmp(Value::ip("10.0.0.9"), Value::ip("10.0.0.10")).order, -1);
    EXPECT_EQ(cmp(Value::time(S), Value::str("2")).order, -1);
    EXPECT_FALSE(cmp(arr({}), Value::num(1)).ok);
    EXPECT_TRUE(cmp(arr({}), Value::id("*1")).ok);
    EXPECT_TRUE(cmp(Value::str("a"), Value::str("b")).ok);
}

TEST(ScriptValue, Addresses) {
    EXPECT_EQ(ipAdd("10.0.0.255", 1)->S, "10.0.1.0");
    EXPECT_EQ(ipAdd("1.2.3.4", -4)->S, "1.2.3.0");
    // Address arithmetic wraps round at 32 bits in both directions.
    EXPECT_EQ(ipAdd("255.255.255.255", 1)->S, "0.0.0.0");
    EXPECT_EQ(ipAdd("0.0.0.1", -2)->S, "255.255.255.255");
    EXPECT_FALSE(ipAdd("x", 1));

    EXPECT_EQ(normPrefix("1.2.3.4"), "1.2.3.4/32");
    EXPECT_EQ(normPrefix("1.2.3.4/24"), "1.2.3.4/24");
    EXPECT_EQ(normPrefix("::1"), "::1");

    CIDR c;
    ASSERT_FALSE(parseCIDRish(" 10.0.0.5 ", c));
    // IPv4 addresses are kept in 128-bit form, so a bare address is a network of 128 bits that
    // contains only itself.
    EXPECT_EQ(c.net.bits, 128);
    EXPECT_TRUE(c.net.contains(c.addr));
    EXPECT_EQ(parseCIDRish("x", c), std::string("bad address"));
    EXPECT_EQ(parseCIDRish("10.0.0.0/33", c), std::string("invalid CIDR address: 10.0.0.0/33"));
    ASSERT_FALSE(parseCIDRish("10.1.2.3/8", c));
    EXPECT_EQ(fmtIP(c.addr), "10.1.2.3");
    EXPECT_EQ(fmtIP(c.net.net), "10.0.0.0");
    IPAddr a;
    ASSERT_TRUE(parseIP("10.200.0.1", a));
    EXPECT_TRUE(c.net.contains(a));
    ASSERT_TRUE(parseIP("::ffff:10.0.0.1", a));
    EXPECT_TRUE(c.net.contains(a));
    ASSERT_TRUE(parseIP("fe80::1", a));
    EXPECT_FALSE(c.net.contains(a));
    ASSERT_FALSE(parseCIDRish("fe80::/10", c));
    EXPECT_TRUE(c.net.contains(a));

    const std::pair<const char*, const char*> six[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"::1.2.3.4", "::102:304"},
    };
    for (auto [in, want] : six) {
        ASSERT_TRUE(parseIPv6(in, a)) << in;
        EXPECT_EQ(fmtIP(a), want);
    }
    // A double colon must stand for at least one group, so it cannot join eight given ones. A
    // dotted tail counts as two groups, which makes seven before it too many.
    for (const char* bad :
         {":", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "1:2:3:4:5:6:7::8", "::1.2.3",
          "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%1", "1:"})
        EXPECT_FALSE(parseIPv6(bad, a)) << bad;
}

TEST(ScriptValue, Errors) {
    ScriptError e = ScriptError::error("bad");
    // Where adds the position only once line and column are set.
    EXPECT_EQ(e.Where(), "bad");
    e.Line = 3;
    e.Col = 7;
    EXPECT_EQ(e.Where(), "bad (line 3 column 7)");
    EXPECT_TRUE(ScriptError::interrupted().isInterrupted());
    EXPECT_EQ(ScriptError::interrupted().Error(), "interrupted");
    // A return travels up as a ScriptError that carries its value. The message is there for a
    // return that no function takes up.
    ScriptError r = ScriptError::returning(Value::num(4));
    EXPECT_TRUE(r.isReturn());
    EXPECT_EQ(r.Msg, "return outside of a function");
    EXPECT_EQ(r.ret->N, 4);
}

}  // namespace
}  // namespace nelvar

/*
 * Pins down how script values are turned into other text forms and back: hex, base64, URL escapes,
 * byte arrays, letter case and JSON, plus the lookup of static DNS names. Most checks pass a
 * result through one helper that flattens it to its kind and text, or to its error, so a single
 * string comparison covers type, content and failure together. The JSON tests build arrays with a
 * list part and a keyed part, write them out and read them back, which shows the types that do not
 * survive the trip.
 */
#include <gtest/gtest.h>

#include "core/router.h"
#include "script/ros_convert.h"

namespace nelvar {
namespace {

// Tests for failure first, since the value counts only when there is no error. The kind in front
// tells the number 12 from the text "12".
std::string show(const Res& r) {
    if (!r.ok()) return "ERR " + r.err->Msg;
    return std::string(kindName(r.v.K)) + ":" + r.v.String();
}

// Fills just the list part; the keyed part stays empty, which is why JSON writes such a value in
// square brackets.
Value list(std::vector<Value> items) {
    ArrP a = newArr();
    a->List = std::move(items);
    return Value::array(a);
}

TEST(ScriptConvert, Table) {
    struct Case {
        Value v;
        const char *from, *to, *transform, *want;
    };
    // The source format is decoded before the target format is looked at, so "zz" as hex fails as
    // invalid hex although "nope" is unknown too. Byte arrays keep the low eight bits of a number,
    // so 256 gives 00 and -1 gives ff, and a text that is no number gives 00. An unknown format is
    // an error, while an unknown transform leaves the text alone.
    const Case cases[] = {
        {Value::str("hello"), "", "hex", "", "str:68656c6c6f"},
        {Value::str("68656C6c6f"), "hex", "", "", "str:hello"},
        {Value::str(" 41 "), "hex", "raw", "", "str:A"},
        {Value::str("6G"), "hex", "", "", "ERR failure: invalid hex"},
        {Value::str("414"), "hex", "", "", "ERR failure: invalid hex"},
        {Value::str("hi"), "raw", "base64", "", "str:aGk="},
        {Value::str("aGk="), "base64", "", "", "str:hi"},
        {Value::str("aGk"), "base64", "", "", "str:hi"},
        {Value::str("a"), "base64", "", "", "ERR failure: invalid base64"},
        {Value::str("aG=k"), "base64", "", "", "ERR failure: invalid base64"},
        {Value::str("Hi"), "", "byte-array", "", "array:72;105"},
        {Value::str("72,105"), "byte-array", "", "", "str:Hi"},
        {list({Value::num(256), Value::num(-1), Value::str("x")}), "byte-array", "hex", "",
         "str:00ff00"},
        {Value::str(""), "", "byte-array", "", "array:"},
        {Value::str("Hello"), "", "", "rot13", "str:Uryyb"},
        {Value::str("Uryyb-Zz"), "", "", "rot13", "str:Hello-Mm"},
        {Value::str("a b&c"), "", "url", "", "str:a%20b%26c"},
        {Value::str("\xc3\xa9~"), "", "url", "", "str:%C3%A9~"},
        {Value::str("a+b%20c"), "url", "", "", "str:a b c"},
        {Value::str("%zz"), "url", "", "", "ERR failure: invalid url encoding"},
        {Value::str("AbC\xc3\x89"), "", "", "lc", "str:abc\xc3\xa9"},
        {Value::str("abc\xc3\xa9\xff"), "", "", "uc", "str:ABC\xc3\x89\xef\xbf\xbd"},
        {Value::str("x"), "HEX", "", "", "ERR unknown format HEX"},
        {Value::str("x"), "", "HEX", "", "ERR unknown format HEX"},
        {Value::str("zz"), "hex", "nope", "", "ERR failure: invalid hex"},
        {Value::str("x"), "", "", "nope", "str:x"},
        {Value::time(90 * int64_t(1000000000)), "", "", "", "str:00:01:30"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(convertValue(c.v, c.from, c.to, c.transform)), c.want)
            << c.v.String() << " " << c.from << "->" << c.to << " " << c.transform;
}

TEST(ScriptConvert, Url) {
    // A percent sign with fewer than two characters after it is kept as it stands; with two that
    // are not both hex digits, as in "%4g1", it is an error.
    EXPECT_EQ(show(urlUnescape("%4")), "str:%4");
    EXPECT_EQ(show(urlUnescape("100%")), "str:100%");
    EXPECT_EQ(show(urlUnescape("%41")), "str:A");
    EXPECT_EQ(show(urlUnescape("%4g1")), "ERR failure: invalid url encoding");
    EXPECT_EQ(urlEscape("Az09-._~ /"), "Az09-._~%20%2F");
    // Lengths 0 to 6 go through each remainder by three twice or more, and so through both amounts
    // of padding and none.
    for (const char* in : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string back;
        ASSERT_TRUE(base64DecodeLoose(base64Encode(in), back));
        EXPECT_EQ(back, in);
    }
    EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
}

TEST(ScriptConvert, Serialize) {
    // Holds a list part and a keyed part at once; JSON then needs an object, and the list items
    // take their positions "0" and "1" as keys.
    ArrP mixed = newArr();
    mixed->List = {Value::num(1), Value::str("two")};
    mixed->Map["b"] = Value::boolean(true);
    ArrP ordered = newArr();
    // Keys come out in byte order, not in insertion or number order: "10" before "2", capitals
    // before small letters, and the accented letter last.
    for (const char* k : {"b", "a", "10", "2", "\xc3\xa9", "Z"}) ordered->Map[k] = Value::num(1);
    struct Case {
        Value v;
        const char* want;
    };
    const Case cases[] = {
        {Value::array(mixed), R"({"0":1,"1":"two","b":true})"},
        {Value::array(newArr()), "[]"},
        {list({Value::num(1), Value(), Value::nothing(), list({})}), "[1,null,null,[]]"},
        {Value::array(ordered), "{\"10\":1,\"2\":1,\"Z\":1,\"a\":1,\"b\":1,\"\xc3\xa9\":1}"},
        {Value::time(90 * int64_t(1000000000)), R"("00:01:30")"},
        {Value::str("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {Value::str("q\"\\\n\t\x01\x7f"), "\"q\\\"\\\\\\n\\t\\u0001\x7f\""},
        {Value::str("\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9"), R"("\u2028\u2029\ufffd)"
                                                             "\xc3\xa9\""},
        {Value::num(-5), "-5"},
        {Value::boolean(false), "false"},
        {Value::ip("1.2.3.4"), R"("1.2.3.4")"},
        {Value::id("*1"), R"("*1")"},
        {Value(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(serializeJSON(c.v)), std::string("str:") + c.want);

    // An array that holds itself cannot be written out.
    Value self = list({});
    self.A->List.push_back(self);
    EXPECT_FALSE(serializeJSON(self).ok());
    // Emptying the list breaks the loop from the array back to itself.
    self.A->List.clear();
}

TEST(ScriptConvert, Deserialize) {
    // Only a whole number that fits 64 signed bits becomes a number. A fraction, an exponent or a
    // larger value keeps its source spelling as text, so 1e3 stays "1e3" and no digits are lost.
    Res r = deserializeJSON(R"( [1, 1.5, "x", null, {"k": true}, 1e3, 18446744073709551615,
                                -99999999999999999999, 9223372036854775807])");
    ASSERT_TRUE(r.ok());
    const auto& l = r.v.A->List;
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[0].K, VK::Num);
    EXPECT_EQ(show(l[1]), "str:1.5");
    EXPECT_EQ(show(l[2]), "str:x");
    EXPECT_EQ(l[3].K, VK::Nil);
    EXPECT_EQ(show(l[4]), "array:k=true");
    EXPECT_EQ(l[4].A->Map.at("k").K, VK::Bool);
    EXPECT_EQ(show(l[5]), "str:1e3");
    EXPECT_EQ(show(l[6]), "str:18446744073709551615");
    EXPECT_EQ(show(l[7]), "str:-99999999999999999999");
    EXPECT_EQ(show(l[8]), "num:9223372036854775807");

    // The later of two equal keys wins, and whatever follows the first complete value is ignored,
    // which is also why "12abc" reads as 12.
    EXPECT_EQ(show(deserializeJSON("{\"a\":1,\"a\":2} trailing [")), "array:a=2");
    EXPECT_EQ(show(deserializeJSON("12abc")), "num:12");
    EXPECT_EQ(show(deserializeJSON("\"\\u00e9\"")), "str:\xc3\xa9");
    for (const char* bad : {"", "   ", "[1,", "{\"a\"}", "nul", "'x'"})
        EXPECT_EQ(show(deserializeJSON(bad)), "ERR failure: invalid json") << bad;
    // Very deep nesting has to come back as an error; unbounded recursion could exhaust the stack.
    EXPECT_FALSE(deserializeJSON(std::string(100000, '[')).ok());

    // What survives a round trip, and what comes back as text.
    ArrP a = newArr();
    a->List = {Value::num(1), Value::str("s"), Value::boolean(true), Value(),
               Value::time(60000000000)};
    a->Map["ip"] = Value::ip("1.2.3.4");
    // Because of the ip key the array is written as an object, so its list items return in the
    // keyed part under "0" to "4". The bool keeps its type, while the time and the address come
    // back as plain text.
    Res back = deserializeJSON(serializeJSON(Value::array(a)).v.S);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(show(back), "array:0=1;1=s;2=true;3=;4=00:01:00;ip=1.2.3.4");
    EXPECT_EQ(back.v.A->Map.at("2").K, VK::Bool);
    EXPECT_EQ(back.v.A->Map.at("ip").K, VK::Str);
}

// Names are compared without regard to letter case, accented letters included. The first matching
// row is disabled and the second has no address, so both are passed over and the third answers.
TEST(ScriptConvert, StaticDNS) {
    Router r;
    auto add = [&](Item it) { r.T["/ip/dns/static"].add(std::make_shared<Item>(it)); };
    add({{"name", "Printer"}, {"address", "10.0.0.9"}, {"disabled", "true"}});
    add({{"name", "printer"}, {"address", ""}});
    add({{"name", "PRINTER"}, {"address", "10.0.0.10"}});
    add({{"name", "\xc3\x89t\xc3\xa9"}, {"address", "fe80::1"}});
    EXPECT_EQ(staticDNS(r, "printer"), "10.0.0.10");
    EXPECT_EQ(staticDNS(r, "\xc3\xa9T\xc3\x89"), "fe80::1");
    EXPECT_EQ(staticDNS(r, "scanner"), "");
}

}  // namespace
}  // namespace nelvar

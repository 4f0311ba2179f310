/*
 * Checks what script expressions evaluate to: arithmetic, times and addresses, comparisons, texts,
 * logic and arrays. In the table tests each row pairs an expression with its expected result; run
 * parses it as an argument of :put, evaluates it against the variables that SetUp makes afresh for
 * each test, and returns the kind and text of the value. Parse failures and evaluation failures
 * carry different prefixes, so one cannot pass for the other. The last tests call binOp and the
 * operator table directly, for cases that the expression tables do not reach.
 */
#include <gtest/gtest.h>

#include "script/ros_eval.h"
#include "script_util.h"

namespace nelvar {
namespace {

// Evaluates the first argument of a one-line script: "kind:text", or "ERR message".
class Expressions : public ::testing::Test {
  protected:
    // Variables are looked up in its vars map. A name that is not in there, such as unset in the
    // tables, evaluates to nothing and is not an error in itself.
    testing::MapEval ev;

    void SetUp() override {
        // The array has both a first list element and an element named "0", so the tests can tell
        // access by position from access by name.
        ArrP a = newArr();
        a->List = {Value::str("first"), Value::num(2)};
        a->Map["0"] = Value::str("named0");
        a->Map["k"] = Value::str("kv");
        ev.vars["arr"] = Value::array(a);
        ev.vars["n"] = Value::num(7);
        ev.vars["s"] = Value::str("text");
    }

    std::string run(const std::string& text) {
        Parsed p = parseScript(":put " + text);
        if (p.err) return "PARSE " + p.err->Msg;
        // Args.at(0) is the command word :put itself, so the expression is at index 1.
        Res r = ev.argValue(p.block->Stmts.at(0).Args.at(1));
        if (!r.ok()) return "ERR " + r.err->Msg;
        // The kind is part of the result because the text alone is ambiguous: the number 7 and the
        // string "7" print alike.
        return std::string(kindName(r.v.K)) + ":" + r.v.String();
    }
};

TEST_F(Expressions, Arithmetic) {
    // Nothing is accepted on the left of + but not on the right. Division truncates toward zero,
    // so -7 / 2 is -3 with remainder -1, and overflow wraps around in 64 bits. Shifts by 64 or
    // more give 0, or -1 for a negative number shifted right. Operand kinds are checked before a
    // zero divisor, which is why "x" / 0 complains about the kinds.
    const std::pair<const char*, const char*> cases[] = {
        {"($unset + 1)", "num:1"},
        {"(1 + $unset)", "ERR cannot + num and nothing"},
        {"(\"10\" + 5)", "num:15"},
        {"(\" 0x10 \" + 0)", "num:16"},
        {"(\"a\" * 2)", "ERR cannot * str and num"},
        {"(1 + 2 * 3)", "num:7"},
        {"((1 + 2) * 3)", "num:9"},
        {"(10 - 2 - 3)", "num:5"},
        {"(-7 / 2)", "num:-3"},
        {"(-7 % 2)", "num:-1"},
        {"(5 % -1)", "num:0"},
        {"(5 / 0)", "ERR division by zero"},
        {"(5 % 0)", "ERR division by zero"},
        {"(\"x\" / 0)", "ERR cannot / str and num"},
        {"(-9223372036854775808 / -1)", "num:-9223372036854775808"},
        {"(-9223372036854775808 % -1)", "num:0"},
        {"(9223372036854775807 + 1)", "num:-9223372036854775808"},
        {"(-9223372036854775808 - 1)", "num:9223372036854775807"},
        {"(4611686018427387904 * 4)", "num:0"},
        {"(-(-9223372036854775808))", "num:-9223372036854775808"},
        {"(1 << 64)", "num:0"},
        {"(1 << 63)", "num:-9223372036854775808"},
        {"(-8 >> 70)", "num:-1"},
        {"(-8 >> 1)", "num:-4"},
        {"(1 << -1)", "num:0"},
        {"(6 & 3)", "num:2"},
        {"(6 | 3)", "num:7"},
        {"(6 ^ 3)", "num:5"},
        {"(\"a\" & 1)", "ERR cannot & str and num"},
        {"(true + 1)", "num:2"},
        {"(-$n)", "num:-7"},
        {"(-$unset)", "ERR cannot negate nothing"},
        {"(-$s)", "ERR cannot negate str"},
        {"($n - 1)", "num:6"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(run(in), want) << in;
}

TEST_F(Expressions, TimesAndAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"(1h + \"30\")", "time:01:00:30"},
        {"(1h + \"x\")", "ERR cannot + time and str"},
        {"(1h + 30m)", "time:01:30:00"},
        {"(5 + 1m)", "time:00:01:05"},
        {"(1m - 2m)", "time:-00:01:00"},
        {"(1h * 2)", "time:02:00:00"},
        {"(1h / 4)", "time:00:15:00"},
        {"(1s / 3)", "time:00:00:00.333"},
        {"(1h / 0)", "ERR division by zero"},
        {"(1h / -1)", "time:-01:00:00"},
        {"(2 * 1h)", "num:7200"},
        {"(1h % 7)", "num:2"},
        {"(-(1h))", "time:-01:00:00"},
        {"(1.2.3.4 + 5)", "ip:1.2.3.9"},
        {"(10.0.0.255 + 1)", "ip:10.0.1.0"},
        {"(10.0.1.0 - 1)", "ip:10.0.0.255"},
        {"(1.2.3.9 - 1.2.3.4)", "num:5"},
        {"(1.2.3.4 - 1.2.3.9)", "num:-5"},
        {"(5 + 1.2.3.4)", "num:16909065"},
        {"(1.2.3.4 + \"1\")", "num:16909061"},
        {"(10.0.0.1 in 10.0.0.1)", "bool:true"},
        {"(10.0.0.1 in 10.0.0.0/8)", "bool:true"},
        {"(10.0.0.1/24 in 10.0.0.0/8)", "bool:true"},
        {"(11.0.0.1 in 10.0.0.0/8)", "bool:false"},
        {"(10.0.0.1 in \"x\")", "bool:false"},
        {"(\"x\" in 10.0.0.0/8)", "bool:false"},
        {"(fe80::1 in \"fe80::/10\")", "bool:true"},
        {"(10.0.0.1 in \"::/0\")", "bool:false"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(run(in), want) << in;
}

TEST_F(Expressions, ComparisonsAndTexts) {
    // One number is enough to make a comparison numeric, so "10" > 9 holds, while "10" > "9"
    // compares texts and fails on the first character. An array is neither below nor above a
    // number. A pattern that does not compile matches nothing instead of raising an error.
    const std::pair<const char*, const char*> cases[] = {
        {"(1 < 2)", "bool:true"},
        {"(\"10\" > 9)", "bool:true"},
        {"(\"10\" > \"9\")", "bool:false"},
        {"(10.0.0.9 < 10.0.0.10)", "bool:true"},
        {"(1h >= 3600)", "bool:true"},
        {"($arr < 5)", "bool:false"},
        {"($arr > 5)", "bool:false"},
        {"(1 = \"1\")", "bool:true"},
        {"(1 != 2)", "bool:true"},
        {"(true = yes)", "bool:true"},
        {"(*1a = \"*1A\")", "bool:true"},
        {"(\"abc\" ~ \"^a\")", "bool:true"},
        {"(\"abc\" ~ \"^b\")", "bool:false"},
        {"(\"abc\" ~ \"(\")", "bool:false"},
        {"(1 . 2)", "str:12"},
        {"(\"a\" . 1h)", "str:a01:00:00"},
        {"($s . $unset)", "str:text"},
        {"(!\"no\")", "bool:true"},
        {"(!\"\")", "bool:true"},
        {"(!\"x\")", "bool:false"},
        {"(!0)", "bool:true"},
        {"(!$arr)", "bool:false"},
        {"\"a$n-$[:put $s]\"", "str:a7-text"},
        {"abc$n", "str:abc7"},
        {"$n$n", "str:77"},
        {"x\"y\"", "str:xy"},
        {"10", "num:10"},
        {"{}", "array:"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(run(in), want) << in;
}

TEST_F(Expressions, LogicShortCircuits) {
    // The division by zero on the right shows whether that side was evaluated: its error appears
    // only when the left side has not settled the result. The result is a bool and not one of the
    // operands, so (0 or 5) is true.
    const std::pair<const char*, const char*> cases[] = {
        {"(0 && (1 / 0))", "bool:false"},       {"(1 && (1 / 0))", "ERR division by zero"},
        {"(1 || (1 / 0))", "bool:true"},        {"(0 or 5)", "bool:true"},
        {"(\"yes\" and \"no\")", "bool:false"}, {"($n and $s)", "bool:true"},
        {"(1 and 0 or 1)", "bool:true"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(run(in), want) << in;
}

TEST_F(Expressions, ArraysAndElements) {
    // A missing element, or an index into something that is no array, gives nil, but an error
    // inside the index is passed on. When arrays are joined, a name on the right replaces the same
    // name on the left. Blanks matter in {(1 / 0)}: without them 1/0 is a single word and nothing
    // is divided.
    const std::pair<const char*, const char*> cases[] = {
        {"($arr->0)", "str:first"},
        {"($arr->\"0\")", "str:named0"},
        {"($arr->k)", "str:kv"},
        {"($arr->1)", "num:2"},
        {"($arr->9)", "nil:"},
        {"($arr->(0 + 1))", "num:2"},
        {"($n->0)", "nil:"},
        {"($unset->0->1)", "nil:"},
        {"($arr->(1 / 0))", "ERR division by zero"},
        {"{1;2;a=3}", "array:1;2;a=3"},
        {"{1;{2;3};x}", "array:1;2;3;x"},
        {"({1;2}->1)", "num:2"},
        {"({{1;2};3}->0->1)", "num:2"},
        {"(1, 2)", "array:1;2"},
        {"(1, 2, 3)", "array:1;2;3"},
        {"($unset, 1)", "array:1"},
        {"({1;a=2}, {3;a=4})", "array:1;3;a=4"},
        {"({1} . 2)", "array:1;2"},
        {"(\"x\" . {1;2})", "array:x;1;2"},
        {"{a=(1+1);b=$s}", "array:a=2;b=text"},
        {"{(1 / 0)}", "ERR division by zero"},
        {"{(1/0)}", "array:1/0"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(run(in), want) << in;
    // Joining makes a new array and leaves both sides as they were.
    ev.vars["b"] = Value::array(newArr());
    EXPECT_EQ(run("($b, 1)"), "array:1");
    // Had the join appended to the left array itself, its length would now be 1.
    EXPECT_EQ(ev.vars["b"].A->Len(), 0u);
}

// The tallest trees the parser lets through still evaluate on an ordinary stack.
TEST_F(Expressions, DeepestAllowedTrees) {
    // 1000 additions to the first 1 give 1001. The operators group to the left, so the tree is
    // about as tall as the chain is long.
    std::string chain = "(1";
    for (int i = 0; i < 1000; i++) chain += " + 1";
    EXPECT_EQ(run(chain + ")"), "num:1001");
    std::string parens, braces;
    for (int i = 0; i < 250; i++) parens += "(", braces += "{";
    parens += "1";
    braces += "1";
    for (int i = 0; i < 250; i++) parens += ")", braces += "}";
    EXPECT_EQ(run(parens), "num:1");
    // The array is nested 250 deep, but inner arrays print without braces, so only the 1 shows.
    EXPECT_EQ(run(braces), "array:1");
}

TEST(ScriptOps, OperatorsOutsideTheTable) {
    // binOp receives both sides already evaluated, so it refuses && even for two numbers. The next
    // line's message says "nil" where the arithmetic errors above say "nothing".
    EXPECT_EQ(binOp(Op::AndAnd, Value::num(1), Value::num(1)).err->Msg, "cannot && num and num");
    EXPECT_EQ(binOp(Op::Arrow, Value(), Value::str("x")).err->Msg, "cannot -> nil and str");
    // A higher number binds tighter: -> groups before the other operators and the comma after
    // them.
    EXPECT_EQ(opPrec(Op::Arrow), 100);
    EXPECT_EQ(opPrec(Op::Comma), 5);
    EXPECT_STREQ(opText(Op::Or), "or");
}

TEST(ScriptOps, GrowthIsBounded) {
    // Twice kMaxText / 2 + 1 is above kMaxText whether that limit is even or odd, so the join must
    // fail. The length of the result counts, since the same text joined with one character still
    // passes.
    Value big = Value::str(std::string(kMaxText / 2 + 1, 'x'));
    Res r = binOp(Op::Dot, big, big);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->Msg, "string too long");
    EXPECT_TRUE(binOp(Op::Dot, big, Value::str("y")).ok());
}

}  // namespace
}  // namespace nelvar

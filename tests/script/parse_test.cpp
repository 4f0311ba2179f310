/*
 * Checks how script text is turned into a syntax tree, and what the parser reports when it cannot
 * be. Most cases go through tree, which parses a text and dumps the result in a compact notation,
 * so that a whole structure is compared as one string. The other tests read the parse result
 * itself for error positions, source positions, block texts and word types, and look at its err
 * before they use its block. The last ones cover the nesting limit and two helpers, for unfinished
 * input and for key words.
 */
#include <gtest/gtest.h>

#include "script/ros_parse.h"
#include "script_util.h"

namespace nelvar {
namespace {

using testing::dumpBlock;

// In the dump, operators come before their operands, w'..' is a typed word, W'..' a word belonging
// to a where clause, cat(..) joins adjacent pieces and str(..) is a string with values inside. The
// error is returned first because the block is used only after a parse without one.
std::string tree(const std::string& text) {
    Parsed p = parseScript(text);
    if (p.err) return "ERR " + p.err->Msg;
    return dumpBlock(*p.block);
}

// Inside parentheses a minus or slash can belong to a word: (1-2) is one word, while (1+2) is a
// sum and (1 - 2) a subtraction. The long precedence case lists the binary operators from the
// tightest, <<, to the loosest, the comma; & binds looser than =, so 3 = 4 & 5 groups as (3 = 4) &
// 5.
TEST(ScriptParse, Trees) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Hex escapes need two uppercase digits: \41 is A and \AB is one byte, but \ab is the bell
    // character followed by b, and in \4g the backslash is just dropped. In the where cases, an
    // expression inside a string still belongs to the clause, while a bracketed command starts
    // over with ordinary words until it has a where of its own. A word after the clause, such as
    // detail, becomes a normal argument, which the dump shows before the clause.
    const Case cases[] = {
        {"", ""},
        {"\n\n ; ;\n# only a comment\n", ""},
        {":put 1\r\n:put 2", ":put 1 ; :put 2"},
        {":put\r1", ":put 1"},  // a lone CR is a blank
        {"{ :put 1 } :put 2", "{:put 1} ; :put 2"},
        {":put 1 # no comment here", ":put 1 # no comment here"},
        // strings and their escapes
        {R"(:put "a\41b")", R"(:put "aAb")"},
        {R"(:put "\ab")", R"(:put "\x07b")"},
        {R"(:put "\AB")", R"(:put "\xAB")"},
        {R"(:put "\q\$x")", R"(:put "q$x")"},
        {R"(:put "$ x")", R"(:put "$ x")"},
        {R"(:put "\4g\_\n")", R"(:put "4g \x0A")"},
        {":put \"a\\\nb\"", R"(:put "ab")"},
        {R"(:put "x$a.y$(1+2)$[:len 1]")", R"(:put str("x" $a ".y" (+ w'1' w'2') [:len 1]))"},
        {R"(:put $"my var")", ":put $my var"},
        {":put $", ":put w'$'"},
        {":put ($)", R"(:put "$")"},
        // variables and adjacency
        {":put abc$x", ":put cat(w'abc' $x)"},
        {R"(:put "a"$b"c")", R"(:put cat("a" $b "c"))"},
        {R"(:put x"y")", R"(:put cat(w'x' "y"))"},
        {":put $a$b", ":put cat($a $b)"},
        {"abc(1)", "abc w'1'"},
        {":put $1", ":put $1"},
        // words inside parentheses
        {":put (1-2)", ":put w'1-2'"},
        {":put (1 - 2)", ":put (- w'1' w'2')"},
        {":put (1+2)", ":put (+ w'1' w'2')"},
        {":put ($a-1)", ":put (- $a w'1')"},
        {":put (-5)", ":put w'-5'"},
        {":put (-$a)", ":put (- $a)"},
        {":put (!$a)", ":put (! $a)"},
        {":put ($a!=1)", ":put (!= $a w'1')"},
        {":put ()", ":put ()"},
        {":put (10.0.0.0/8 a/b 2*3)", "ERR syntax error (line 1 column 18)"},
        {":put (10.0.0.0/8)", ":put w'10.0.0.0/8'"},
        {":put (12:30:00 . *1A)", ":put (. w'12:30:00' w'*1A')"},
        {":put (mac-address)", ":put w'mac-address'"},
        // precedence and grouping
        {":put (1 + 2 * 3)", ":put (+ w'1' (* w'2' w'3'))"},
        {":put ($a and $b or $c)", ":put (or (and $a $b) $c)"},
        {":put ($a->k->0)", ":put (-> (-> $a w'k') w'0')"},
        {":put ($a->k-1)", ":put (-> $a w'k-1')"},
        {":put ($a->$b + 1)", ":put (+ (-> $a $b) w'1')"},
        {":put (1 - 2 - 3)", ":put (- (- w'1' w'2') w'3')"},
        {":put (1 << 2 < 3 = 4 & 5 ^ 6 | 7 && 8 || 9, 10)",
         ":put (, (|| (&& (| (^ (& (= (< (<< w'1' w'2') w'3') w'4') w'5') w'6') w'7') w'8') "
         "w'9') w'10')"},
        {":put (\"a\" in $n)", ":put (in \"a\" $n)"},
        {":put ($a\n + 1)", ":put (+ $a w'1')"},
        // where clauses
        {"print where name=ether1 and disabled=no",
         "print where:(and (= W'name' W'ether1') (= W'disabled' W'no'))"},
        {"print where x=1 detail", "print detail where:(= W'x' W'1')"},
        // inside a where clause's parentheses words still name properties; what a nested
        // block holds, and what follows the clause, does not
        {"print where (a=b)", "print where:(= W'a' W'b')"},
        {"print where !(name~\"^g_\") and x", "print where:(and (! (~ W'name' \"^g_\")) W'x')"},
        {"print where ((a)\n or !(b))", "print where:(or W'a' (! W'b'))"},
        {"print where (a) detail", "print detail where:W'a'"},
        {"print where (a=[find b=c where (d)] or $v or a={e})",
         "print where:(or (or (= W'a' [find b=w'c' where:W'd']) $v) (= W'a' {e}))"},
        {"print where (a=[:put (b)])", "print where:(= W'a' [:put w'b'])"},
        {"print where (a); :put (b)", "print where:W'a' ; :put w'b'"},
        {"print where c=\"x$(a)\"", "print where:(= W'c' str(\"x\" W'a'))"},
        {"print where\n", "ERR syntax error (line 1 column 12)"},
        {"where x", "where x"},
        // named arguments and bare words
        {"find name~\"^e\"", "find name~\"^e\""},
        {"find name~e", "find name~e"},
        {"set comment=", "set comment=\"\""},
        {"set comment=;x", "set comment=\"\" ; x"},
        {"=5", "=5"},
        {"a/b=c", "a/b =c"},
        {"name = x", "name = x"},
        {"set a=b=c x=$y.z", "set a=w'b=c' x=cat($y w'.z')"},
        {"add list={1;2}", "add list={1 ; 2}"},
        {":put [/ip address get 0]", ":put [/ip address get 0]"},
        {":if (1) do={:put a} else={:put b}", ":if w'1' do={:put a} else={:put b}"},
        {":put {a=1;b}", ":put {a=w'1' ; b}"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree(c.in), c.want) << c.in;
}

TEST(ScriptParse, Errors) {
    struct Case {
        const char* in;
        const char* want;
    };
    // An unclosed brace or bracket is reported as missing, just past the end of the text: ":if (1)
    // do={" has 12 characters, so column 13. An unclosed parenthesis or quote is a plain syntax
    // error. In the case with the two-byte letter the closing parenthesis is the 14th character
    // but the 15th byte.
    const Case cases[] = {
        {":if (1) do={", "missing } (line 1 column 13)"},
        {":put [/x", "missing ] (line 1 column 9)"},
        {":put (1", "syntax error (line 1 column 8)"},
        {":put \"abc", "syntax error (line 1 column 10)"},
        {":put )", "syntax error (line 1 column 6)"},
        {":put (1 +)", "syntax error (line 1 column 10)"},
        {":put 1\n:put 2\n:put (1 +)", "syntax error (line 3 column 10)"},
        {":put \"\xc3\xa9\" (1 +)", "syntax error (line 1 column 14)"},  // columns count characters
        {":put $\"a$b\"", "syntax error (line 1 column 7)"},
        {":put 1 }", "syntax error (line 1 column 8)"},
        {":put [:put 1 )]", "syntax error (line 1 column 14)"},
        {":put (1 2)", "syntax error (line 1 column 9)"},
        {":put 1\\\r", "syntax error (line 1 column 7)"},
    };
    for (const auto& c : cases) {
        Parsed p = parseScript(c.in);
        ASSERT_TRUE(p.err) << c.in;
        EXPECT_EQ(p.err->Msg, c.want) << c.in;
        EXPECT_TRUE(p.err->Syntax);
        // The message already contains the position, so Where must not add it a second time.
        EXPECT_EQ(p.err->Where(), p.err->Msg);
    }
    Parsed p = parseScript("\n\n  :put (1 +)");
    ASSERT_TRUE(p.err);
    // Lines and columns count from 1, and blank lines count as well. The column includes the two
    // leading blanks: the parenthesis after + is the 12th character.
    EXPECT_EQ(p.err->Line, 3);
    EXPECT_EQ(p.err->Col, 12);
    // A NUL inside the text ends the parse where it stands.
    Parsed nul = parseScript(std::string(":put 1\0:put 2", 13));
    // The length 13 is passed to std::string because a plain character pointer would end at the
    // NUL. Column 7 is the NUL itself, after the six characters of ":put 1".
    ASSERT_TRUE(nul.err);
    EXPECT_EQ(nul.err->Msg, "syntax error (line 1 column 7)");
}

TEST(ScriptParse, Positions) {
    Parsed p = parseScript(":put 1\n  :put  \"x\"\r\n{ :a }");
    ASSERT_FALSE(p.err) << p.err->Msg;
    const Block& b = *p.block;
    ASSERT_EQ(b.Stmts.size(), 3u);
    // Turns a position stored in the tree into a pair of line and column.
    auto lc = [&](int64_t pos) { return b.Src->lineCol(pos); };
    EXPECT_EQ(lc(b.Stmts[0].Pos), std::make_pair(int64_t(1), int64_t(1)));
    EXPECT_EQ(lc(b.Stmts[1].Pos), std::make_pair(int64_t(2), int64_t(3)));
    // Two blanks, :put and two more blanks put the opening quote in column 9.
    EXPECT_EQ(lc(b.Stmts[1].Args[1].Pos), std::make_pair(int64_t(2), int64_t(9)));
    EXPECT_EQ(lc(b.Stmts[2].Pos), std::make_pair(int64_t(3), int64_t(1)));
    // The end of the text is just after the last character of the last line.
    EXPECT_EQ(lc(int64_t(b.Src->byteAt.size() - 1)), std::make_pair(int64_t(3), int64_t(7)));
}

TEST(ScriptParse, BlockTexts) {
    std::string text = ":if (1) do={ :put \"\xc3\xa9\"\r\n :put [:len x] }\r\n";
    Parsed p = parseScript(text);
    ASSERT_FALSE(p.err) << p.err->Msg;
    // The outermost block returns the text exactly as given, including \r\n.
    EXPECT_EQ(p.block->Text(), text);
    // Args[0] is :if and Args[1] the condition, so the do= block is the third.
    const Arg& doArg = p.block->Stmts[0].Args[2];
    ASSERT_EQ(doArg.Val->kind, EK::Brace);
    const Block& body = *doArg.Val->as<EBrace>().B;
    // A block in braces gives its text without the braces but with the blanks next to them, and
    // here \r\n has become \n.
    EXPECT_EQ(body.Text(), " :put \"\xc3\xa9\"\n :put [:len x] ");
    const Expr& cmd = *body.Stmts[1].Args[1].Val;
    ASSERT_EQ(cmd.kind, EK::Cmd);
    // A command in square brackets, unlike a block in braces, gives no text.
    EXPECT_EQ(cmd.as<ECmd>().B->Text(), "");

    Parsed stmt = parseScript("{ :put 1 }");
    ASSERT_FALSE(stmt.err);
    EXPECT_EQ(stmt.block->Stmts[0].B->Text(), " :put 1 ");
    // Bytes that are no UTF-8 survive in words and strings.
    Parsed raw = parseScript(":put \"\xff\" a\xfe");
    ASSERT_FALSE(raw.err);
    EXPECT_EQ(raw.block->Stmts[0].Args[1].Val->as<ELit>().V.S, "\xff");
    EXPECT_EQ(raw.block->Stmts[0].Args[2].Bare, "a\xfe");
}

TEST(ScriptParse, WordsAreTyped) {
    Parsed p = parseScript(":put 10 1h x (1.2.3.4)");
    ASSERT_FALSE(p.err);
    const auto& a = p.block->Stmts[0].Args;
    // Args[0] is the command word. A bare word keeps its typed value in BareV, while the address
    // in parentheses is an expression, so its value is read from an EWord.
    EXPECT_EQ(a[1].BareV.K, VK::Num);
    EXPECT_EQ(a[2].BareV.K, VK::Time);
    EXPECT_EQ(a[3].BareV.K, VK::Str);
    EXPECT_EQ(a[4].Val->as<EWord>().V.K, VK::IP);
}

// Deep input is refused with an error instead of exhausting the stack.
TEST(ScriptParse, NestingIsBounded) {
    // Builds n openers, the middle and n closers: n = 2 with parentheses around 1 gives ":put
    // ((1))".
    auto nested = [](int n, const char* open, const char* close, const char* mid) {
        std::string s = ":put ";
        for (int i = 0; i < n; i++) s += open;
        s += mid;
        for (int i = 0; i < n; i++) s += close;
        return s;
    };
    EXPECT_FALSE(parseScript(nested(100, "(", ")", "1")).err);
    EXPECT_FALSE(parseScript(nested(100, "{", "}", "1")).err);
    // Each kind of nesting gets its own text, since each could recurse in its own way:
    // parentheses, brackets, braces as values, repeated !, a minus before a parenthesis, and
    // braces as statements.
    const std::string deep[] = {
        nested(100000, "(", ")", "1"),   nested(100000, "[", "]", ":put"),
        nested(100000, "{", "}", "1"),   ":put (" + std::string(100000, '!') + "1)",
        nested(100000, "-(", ")", "$a"), std::string(100000, '{'),
    };
    for (const auto& s : deep) {
        Parsed p = parseScript(s);
        ASSERT_TRUE(p.err) << s.substr(0, 20);
        // Searched for and not compared whole, because the message also carries a position that
        // differs from case to case.
        EXPECT_NE(p.err->Msg.find("too deep nesting"), std::string::npos) << p.err->Msg;
    }
    // Long operator chains build iteratively but give a tall tree.
    std::string chain = ":put (1";
    for (int i = 0; i < 5000; i++) chain += "+1";
    Parsed c = parseScript(chain + ")");
    ASSERT_TRUE(c.err);
    // 16 is the length of "too deep nesting"; the position that follows is left out.
    EXPECT_EQ(c.err->Msg.substr(0, 16), "too deep nesting");
    std::string ok = ":put (1";
    for (int i = 0; i < 500; i++) ok += "+1";
    // 500 additions stay under the limit, so the refusal above comes from the height of the tree
    // and not from chaining operators as such.
    EXPECT_FALSE(parseScript(ok + ")").err);
}

TEST(ScriptParse, Complete) {
    struct Case {
        const char* in;
        bool complete;
    };
    // Complete means that further input could not be what is missing, not that the text is valid:
    // a lone ")" is complete although it does not parse. Open braces, brackets and quotes leave it
    // incomplete, and so does a backslash at the end, even with blanks and a line break behind it.
    // A # starts a comment only at the beginning of a statement, so the brace in "# {" is ignored
    // while the one in "a#{" opens a block.
    const Case cases[] = {
        {"", true},
        {":put 1", true},
        {":if (1) do={", false},
        {":put \"abc", false},
        {":put 1 \\", false},
        {":put 1 \\  \n", false},
        {"# {", true},
        {":put \"}\"", true},
        {":put a#{", false},
        {")", true},
        {":put \"a\\\"\"", true},
        {":put [:len\n", false},
        {"{\n:put 1\n}", true},
        {":put 1;# (", true},
        {"x \\\ny", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scriptComplete(c.in), c.complete) << c.in;
}

TEST(ScriptParse, KeyWords) {
    // Letters, digits, dots, underscores and hyphens are accepted. An empty text is no key word,
    // and a slash, colon or exclamation mark rules a word out.
    EXPECT_TRUE(isKeyWord("mac-address"));
    EXPECT_TRUE(isKeyWord("a.b_c-1"));
    EXPECT_FALSE(isKeyWord(""));
    EXPECT_FALSE(isKeyWord("/ip"));
    EXPECT_FALSE(isKeyWord(":put"));
    EXPECT_FALSE(isKeyWord("!x"));
    EXPECT_FALSE(isKeyWord("a/b"));
}

}  // namespace
}  // namespace nelvar

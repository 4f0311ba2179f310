// Script texts with the output the console shows for them: statements, scopes, operators,
// time texts, conversions and every built-in, and the failures with their positions.
#include <chrono>
#include <thread>

#include "interp_fixture.h"

namespace nelvar {
namespace {

struct Case {
    const char* script;
    const char* want;
};

class Script : public InterpTest {
  protected:
    void table(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(run(c.script), c.want) << c.script;
    }
};

TEST_F(Script, ArithmeticAndOperators) {
    table({
        {":put (1 + 2 * 3)", "7\n"},
        {":put ($nope + 1)", "1\n"},
        {":put (1 + $nope)", "ERR cannot + num and nothing (line 1 column 1)"},
        {":put (\"10\" + 5)", "15\n"},
        {":put (\" 0x10 \" + 0)", "16\n"},
        {":put (\"a\" * 2)", "ERR cannot * str and num (line 1 column 1)"},
        {":put (1 . 2)", "12\n"},
        {":put (-7 / 2); :put (-7 % 2); :put (5 % -1)", "-3\n-1\n0\n"},
        {":put (5 / 0)", "ERR division by zero (line 1 column 1)"},
        {":put (1 << 64); :put (-8 >> 70); :put (1 << -1)", "0\n-1\n0\n"},
        {":put (-9223372036854775808 / -1)", "-9223372036854775808\n"},
        {":put (10.0.0.1 + 5); :put (10.0.0.9 - 10.0.0.1)", "10.0.0.6\n8\n"},
        {":put (1h + \"30\")", "01:00:30\n"},
        {":put (1h + \"x\")", "ERR cannot + time and str (line 1 column 1)"},
        {":put (\"abc\" ~ \"^a\"); :put (\"abc\" ~ \"(\")", "true\nfalse\n"},
        {":put (10.0.0.1 in 10.0.0.1); :put (10.0.0.1 in \"x\")", "true\nfalse\n"},
        {":put ({1;2}->0); :put ({a=1}->\"0\"); :put (5->0)", "1\n\n\n"},
        {":put (!\"no\"); :put (!\"\"); :put (!\"x\")", "true\ntrue\nfalse\n"},
        {":local s x; :put (-$s)", "ERR cannot negate str (line 1 column 13)"},
    });
}

TEST_F(Script, TimeTexts) {
    table({
        {":put 1h30m", "01:30:00\n"},
        {":put (1d + 2h + 500ms)", "1d02:00:00.500\n"},
        {":put (3w2d)", "3w2d00:00:00\n"},
        {":put (90s * 2)", "00:03:00\n"},
        {":put (-1h)", "-01:00:00\n"},
        {":put [:totime \"1m30s\"]; :put [:totime 90]", "00:01:30\n00:01:30\n"},
        {":put [:typeof [:timestamp]]", "time\n"},
    });
}

TEST_F(Script, VariablesAndScopes) {
    table({
        {":put [:typeof $missing]", "nothing\n"},
        {":local a 1; { :local a 2; :put $a }; :put $a", "2\n1\n"},
        {"{ :local b 5 }; :put [:typeof $b]", "nothing\n"},
        {":put [:local c 7]; :put $c", "\n7\n"},
        {":set d 3; :put $d", "3\n"},
        {":local f do={ :return ($a . $1 . $2) }; :put [$f a=1 2 3]", "123\n"},
        {":local x 9; :local f do={ :put [:typeof $x] }; $f", "nothing\n"},
        {":local g do={ :local inner 1 }; $g; :put [:typeof $inner]", "nothing\n"},
        {":local f do={ :put called }; $f", "called\n"},
        {":local n 5; $n", ""},
        {":local n 5; $n 1", "ERR expected command name (line 1 column 13)"},
        {":return 5; :put after", ""},
        {":local f do={ :put in }; :put [$f]", "in\n\n"},
    });
}

TEST_F(Script, GlobalsAreSharedAndCopied) {
    EXPECT_EQ(run(":global g 1"), "");
    EXPECT_EQ(run(":put $g; :set g 2; :put $g"), "1\n2\n");
    EXPECT_EQ(run(":global g; :put $g"), "2\n");
    EXPECT_EQ(run(":global arr {1;2}; :set ($arr->5) 7; :put [:len $arr]"), "6\n");
    // A local copy of a global array is the script's own.
    EXPECT_EQ(run(":local l $arr; :set ($l->0) 9; :put ($arr->0)"), "1\n");
    EXPECT_EQ(run(":global h {a={b=1}}; :set ($h->\"a\"->\"b\") 2; :put ($h->\"a\"->\"b\")"),
              "2\n");
    EXPECT_EQ(run(":environment"), "arr=1;2;;;;7\ng=2\nh=a=b=2\n");
    EXPECT_EQ(run(":local z 1; { :local y 2; :environment }"),
              "arr=1;2;;;;7\ng=2\nh=a=b=2\ny=2 (local)\nz=1 (local)\n");
}

TEST_F(Script, ElementAssignment) {
    table({
        {":local s \"x\"; :set ($s->1) 5; :put [:typeof $s]; :put $s", "array\n;5\n"},
        {":local a ({}); :set ($a->3) 1; :put [:len $a]; :put [:typeof ($a->0)]", "4\nnil\n"},
        {":local a; :set ($a->k) 1; :set ($a->\"3\") 2; :put [:serialize $a]",
         "{\"3\":2,\"k\":1}\n"},
        {":local a {}; :set ($a->x->y) 1", "ERR syntax error (line 1 column 14)"},
        {":set (1->2) 3", "ERR syntax error (line 1 column 1)"},
        {":local a {}; :set ($a->2000000000) 1", "ERR array index out of range (line 1 column 14)"},
        {":local a {1}; :set ($a->1) $a; :put [:serialize $a]", "[1,[1]]\n"},
        {":local a {{1}}; :local b ($a->0); :set ($b->0) 2; :put ($a->0->0)", "2\n"},
    });
}

TEST_F(Script, DataBuiltins) {
    table({
        {":put [:len abc]; :put [:len 250]; :put [:len {1;2;a=3}]; :put [:len]", "3\n3\n3\n0\n"},
        {":put [:pick abcdef 1 3]; :put [:pick abcdef 2]; :put [:pick abcdef 10]", "bc\nc\n\n"},
        {":put [:pick abcdef 3 1]; :put [:pick abcdef -2 1]", "\na\n"},
        {":put [:typeof [:pick {1;{2;3};4} 1]]; :put [:pick {1;2;3} 1 99]", "array\n2;3\n"},
        {":put [:typeof [:pick {1;2;3} 5]]", "nil\n"},
        {":put [:find abcabc b]; :put [:find abcabc b 1]; :put [:find abcabc b -1]", "1\n4\n1\n"},
        {":put [:typeof [:find abc z]]; :put [:find {1;\"2\"} 2]", "nil\n1\n"},
        {":put [:typeof]; :put [:typeof 10s]; :put [:typeof 1.2.3.4]", "nothing\ntime\nip\n"},
        {":put [:tonum \"0x1F\"]; :put [:tonum 1m30s]; :put [:typeof [:tonum \"12abc\"]]",
         "31\n90\nnil\n"},
        {":put [:typeof [:toip \"::1\"]]; :put [:typeof [:toip6 1.2.3.4]]; :put [:toip6 1.2.3.4]",
         "nil\nip6\n1.2.3.4\n"},
        {":put [:typeof [:toid 5]]; :put [:toid \"*5\"]", "nil\n*5\n"},
        {":put [:tobool yes]; :put [:typeof [:tobool maybe]]", "true\nnil\n"},
        {":put [:len [:tocrlf \"a\\r\\nb\\n\"]]", "6\n"},
        {":put [:rndnum from=7 to=7]; :put [:len [:rndstr length=5000]]; :put [:rndstr length=0]",
         "7\n4096\n\n"},
        {":local s [:rndstr from=ab length=50]; :put ([:len $s] = 50 && !($s ~ \"[^ab]\"))",
         "true\n"},
        {":local n [:rndnum from=10 to=1]; :put ($n >= 1 && $n <= 10)", "true\n"},
        {":put [:serialize {1;2}]; :put [:serialize {1;a=\"<\"}]",
         "[1,2]\n{\"0\":1,\"a\":\"\\u003c\"}\n"},
        {":put [:serialize value={b=1;a=true}]", "{\"a\":true,\"b\":1}\n"},
        {":local d [:deserialize \"[1,\\\"x\\\"] junk\"]; :put [:typeof ($d->0)]; :put ($d->1)",
         "num\nx\n"},
        {":put [:deserialize \"\"]", "ERR failure: invalid json (line 1 column 7)"},
        {":put [:convert abc to=hex]; :put [:convert 616263 from=hex]", "616263\nabc\n"},
        {":put [:toarray \"1,2,3\"]; :put [:typeof ([:toarray \"1,a\"]->0)]", "1;2;3\nnum\n"},
    });
}

TEST_F(Script, ControlFlow) {
    table({
        {":for i from=5 to=1 do={ :put $i }", "5\n4\n3\n2\n1\n"},
        {":for i from=1 to=10 step=3 do={ :put $i }", "1\n4\n7\n10\n"},
        {":for i from=1 to=2 step=0 do={ :put $i }", "1\n2\n"},
        {":for i from=1 to=5 step=-1 do={ :put $i }", ""},
        {":for i from=1 to=3 do={ :put $i; :set i 10 }", "1\n2\n3\n"},
        {":for i from=1 to=99999999999", ""},
        {":for i from=9223372036854775806 to=9223372036854775807 do={ :put $i }",
         "9223372036854775806\n9223372036854775807\n"},
        {":foreach x in=[:toarray \"1,2,3\"] do={ :put [:typeof $x] }", "num\nnum\nnum\n"},
        {":foreach k,v in={b=2;a=1;9} do={ :put \"$k=$v $[:typeof $k]\" }",
         "0=9 num\na=1 str\nb=2 str\n"},
        {":foreach x in=5 do={ :put $x }; :foreach x in=\"\" do={ :put \"e$x\" }", "5\ne\n"},
        {":foreach x in=$nothing do={ :put $x }", ""},
        {":local a {1;2}; :foreach x in=$a do={ :set ($a->5) 1; :put $x }", "1\n2\n"},
        {":if (1) do={ :put y } else={ :put n }; :if (\"no\") do={ :put y } else={ :put n }",
         "y\nn\n"},
        {":if do={ :put y } else={ :put n }", "n\n"},
        {":local i 0; :while ($i < 3) do={ :set i ($i + 1) }; :put $i", "3\n"},
        {":local n 0; :for i from=1 to=5 do={ :set n ($n + 1) }; :put $n", "5\n"},
        {":local n 0; :foreach x in={1;2;3} do={ :set n ($n + $x) }; :put $n", "6\n"},
        {":local i 0; :do { :set i ($i + 1) } while=(false); :put $i", "1\n"},
        {":do { :error boom } on-error={ :put caught }; :put after", "caught\nafter\n"},
        {":do { :error boom }", "ERR boom (line 1 column 7)"},
        {":local f do={ :do { :return 4 } on-error={ :put no } }; :put [$f]", "4\n"},
        {":put [:onerror e in={ :error \"bad thing\" } do={ :put \"got $e\" }]",
         "got bad thing\ntrue\n"},
        {":put [:onerror e in={ :put fine } do={ :put never }]", "fine\nfalse\n"},
        {":if (1) do=5", "ERR expected code block (line 1 column 1)"},
        {":if (1) do=\":put parsed\"", "parsed\n"},
        {":local c [:parse \":put \\$1\"]; $c hi", "hi\n"},
        {":Put x", "ERR bad command name Put (line 1 column 1)"},
        {":pu x", "ERR bad command name pu (line 1 column 1)"},
        {":put [:jobname]", "\n"},
        {":nothing; :beep; :grep x", ""},
    });
}

TEST_F(Script, RetryWaitsBetweenAttempts) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(":retry command={ :put try; :error nope } max=2 delay=100ms"),
              "try\ntry\nERR nope (line 1 column 28)");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_EQ(run(":retry command={ :error nope } max=0 delay=10ms on-error={ :put handled }"),
              "handled\n");
    EXPECT_EQ(run(":local n 0; :retry command={ :set n ($n+1); :if ($n < 2) do={ :error x } } "
                  "delay=1ms; :put $n"),
              "2\n");
}

TEST_F(Script, ErrorPositions) {
    table({
        {":put a\n:put b\n  :error \"x\"", "a\nb\nERR x (line 3 column 3)"},
        {":if (true) do={\n  :do {\n    :put [:pick]; :error inner\n  }\n}",
         "\nERR inner (line 3 column 19)"},
        {":put (1", "ERR syntax error (line 1 column 8)"},
        {":local f do={ :error deep }\n$f", "ERR deep (line 1 column 15)"},
        {":set", "ERR expected variable name (line 1 column 1)"},
        {":log", "ERR expected log level (line 1 column 1)"},
        {":log INFO x", "ERR bad log level INFO (line 1 column 1)"},
        {"/nosuch", "ERR bad command name nosuch (line 1 column 1)"},
    });
}

TEST_F(Script, RecursionIsBounded) {
    EXPECT_EQ(run(":global f do={ :if ($1 < 200) do={ :return [$f ($1 + 1)] }; :return $1 }; "
                  ":put [$f 0]"),
              "ERR too deep recursion (line 1 column 45)");
    EXPECT_EQ(run(":global g do={ :if ($1 < 100) do={ :return [$g ($1 + 1)] }; :return $1 }; "
                  ":put [$g 0]"),
              "100\n");
    // Code made from text at run time nests without function calls.
    std::string res = run(":global s \":if (true) do=\\$s\"; :if (true) do=$s");
    EXPECT_NE(res.find("ERR too deep recursion"), std::string::npos) << res;
}

TEST_F(Script, LogAndDelay) {
    EXPECT_EQ(run(":log warning \"disk\" 5; :log info"), "");
    auto l = logs();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "script,warning disk 5");
    EXPECT_EQ(l[1], "script,info ");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(":delay 120ms"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    EXPECT_EQ(run(":put [:typeof [:time { :delay 1ms }]]"), "time\n");
    EXPECT_EQ(run(":time { :error slow }"), "ERR slow (line 1 column 9)");
}

TEST_F(Script, ResolveAnswersFromTheStaticTable) {
    put("/ip/dns/static", {{"name", "router.lan"}, {"address", "192.168.88.1"}});
    table({
        {":put [:resolve 10.1.2.3]; :put [:typeof [:resolve \"fe80::1\"]]", "10.1.2.3\nip6\n"},
        {":put [:resolve router.lan]; :put [:typeof [:resolve ROUTER.lan]]", "192.168.88.1\nip\n"},
        {":put [:resolve nowhere.example]",
         "ERR failure: dns name does not exist (line 1 column 7)"},
    });
}

TEST_F(Script, ConsoleEntry) {
    EXPECT_EQ(type(":local a 5"), "");
    EXPECT_EQ(type(":put [:typeof $a]"), "nothing\n");
    EXPECT_EQ(type(":error oops"), "oops\n");
    EXPECT_EQ(type(":put 1\n:error oops"), "1\noops (line 2 column 1)\n");
    EXPECT_EQ(type(":put (1"), "syntax error (line 1 column 8)\n");
    EXPECT_EQ(cli.errors, 3);
    cli.color = true;
    EXPECT_EQ(type(":error red"), "\x1b[31mred\x1b[0m\n");
    cli.color = false;
    EXPECT_EQ(type("/ip address"), "");
    EXPECT_EQ(cli.cwd, "/ip/address");
    EXPECT_EQ(type(".."), "");
    EXPECT_EQ(cli.cwd, "/ip");
    EXPECT_EQ(type(":return 1"), "");
}

TEST_F(Script, InterruptStopsBeforeTheNextStatement) {
    Interp in(r, cli);
    in.cancel->store(true);
    Fail err = in.RunText(":put a");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isInterrupted());
    EXPECT_EQ(err->Where(), "interrupted");
    EXPECT_EQ(out, "");
}

TEST_F(Script, CtrlCEndsADelaySoon) {
    std::thread ctrlC([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cli.interrupt.store(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(":delay 60s; :put never"), "ERR interrupted");
    ctrlC.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    cli.interrupt.store(false);
}

}  // namespace
}  // namespace nelvar

/*
 * Drives a terminal with the bytes a user's keys would send and checks what comes back. Input goes
 * in through type(), which also waits for the started command to end, or through term->Input()
 * where a test must act while a command runs. The writer collects the output twice under one
 * mutex: as text, read by take() and takeRaw(), and as a modelled screen, read by shows(). Most
 * tests call Start() first for the banner and prompt, then empty the collected text so that later
 * checks see just their own output. History and the line being edited last for the whole test, so
 * the order of steps and table rows matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/term_fixture.h"

namespace nelvar {

namespace {

// The last line that a command wrote before the next prompt.
std::string lastOutput(const std::string& text) {
    // Cuts at the last prompt, strips the line ends before it and returns what follows the
    // previous line break: ":put 1", "1" and a prompt give "1". The search text stops at "]", so
    // it also matches a prompt inside a menu. If the command wrote nothing, the result is its
    // echoed line.
    size_t p = text.rfind("[admin@MikroTik]");
    std::string head = text.substr(0, p);
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    size_t nl = head.rfind('\n');
    return nl == std::string::npos ? head : head.substr(nl + 1);
}

}  // namespace

TEST_F(TermTest, BannerAndPrompt) {
    term->Start();
    std::string s = take();
    EXPECT_NE(s.find("Nelvar 1.4.1"), std::string::npos) << s;
    EXPECT_NE(s.find("  Simulating RouterOS 7.18.2 (stable) on " + r->model.Board + "\r\n"),
              std::string::npos);
    EXPECT_NE(s.find("  Press F1 or type ? for help, Tab completes.\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(s.ends_with("\r\n[admin@MikroTik] > ")) << s;
}

// Start() looks the note up on each call, so the same terminal can be started twice to compare
// both settings. The line break inside the note has to come out as CR LF.
TEST_F(TermTest, BannerShowsTheLoginNoteOnlyWhenAsked) {
    {
        std::lock_guard<std::mutex> l(r->mu);
        auto note = r->single("/system/note");
        note->put("note", "line one\nline two");
        note->put("show-at-cli-login", "false");
    }
    term->Start();
    EXPECT_EQ(take().find("line one"), std::string::npos);
    r->single("/system/note")->put("show-at-cli-login", "true");
    term->Start();
    EXPECT_NE(take().find("line one\r\nline two\r\n\r\n[admin@MikroTik] > "), std::string::npos);
}

TEST_F(TermTest, ConsoleSession) {
    term->Start();
    take();
    type("/ip address add address=10.9.9.1/24 interface=ether2\r");
    type("/ip address print\r");
    std::string s = take();
    EXPECT_NE(s.find("10.9.9.1/24"), std::string::npos) << s;
    EXPECT_NE(s.find("ether2"), std::string::npos);
    EXPECT_NE(s.find("\r\n"), std::string::npos);
    EXPECT_EQ(s.find("\n\n"), std::string::npos) << "every line end is CR LF";

    // A menu path alone moves the prompt into that menu. The next command starts with a slash, so
    // it is still looked up from the top.
    type("/ip address\r");
    EXPECT_TRUE(take().ends_with("[admin@MikroTik] /ip address> "));
    type("/ip adress print\r");
    EXPECT_NE(take().find("bad command name adress"), std::string::npos);
    type(":put [/system identity get name]\r");
    EXPECT_EQ(lastOutput(take()), "MikroTik");
}

TEST_F(TermTest, PromptIsColouredAndTypedCharactersEchoAsThemselves) {
    term->Start();
    takeRaw();
    type("ab");
    EXPECT_EQ(takeRaw(), "ab");
    type("\x1b[D");
    EXPECT_EQ(takeRaw(), "\x1b[D");
    type("X");
    // ESC [@ opens one blank at the cursor and X fills it, so "b" is never sent again.
    EXPECT_EQ(takeRaw(), "\x1b[@X") << "the rest of the line moves on the terminal's side";
    // The prompt takes 19 columns, and the cursor stands after "aX", so its column is 21.
    EXPECT_EQ(shows(), std::make_pair(std::string("[admin@MikroTik] > aXb"), size_t{21}));
}

// Checks the edited line through what :put prints when it runs. The cases share one terminal, and
// each ends with Enter, so the next starts on an empty line.
TEST_F(TermTest, LineEditing) {
    struct Case {
        const char* name;
        std::string keys;
        std::string want;
    };
    // In the delete case, Home and five steps right pass ":put " and stop on "Q". In the overlong
    // case the sequence is given up after ESC, "[" and seven digits, so "89b" is typed as text. If
    // the LF of CR LF counted as a second Enter, lastOutput() would return an empty prompt instead
    // of "a".
    const Case cases[] = {
        {"left and insert", ":put xyz\x1b[D\x1b[DA\r", "xAyz"},
        {"ctrl-b and ctrl-f", ":put xyz\x02\x02\x06-\r", "xy-z"},
        {"backspace", ":put abc\x7f\x08z\r", "az"},
        {"ctrl-w", ":put one two  \x17three\r", "one three"},
        {"ctrl-u", "garbage\x15:put ok\r", "ok"},
        {"ctrl-k", ":put abXYZ\x1b[D\x1b[D\x1b[D\x0b\r", "ab"},
        {"home, delete", ":put Qab\x1b[H\x1bOC\x1b[C\x1b[C\x1b[C\x1b[C\x1b[3~\r", "ab"},
        {"ctrl-a and ctrl-e",
         "put ab\x01:\x05"
         "c\r",
         "abc"},
        {"delete at the end", ":put ab\x1b[3~\r", "ab"},
        {"unlisted sequences", ":put a\x1b[5~\x1b[1;5Cb\x1bxc\r", "abc"},
        {"overlong sequence dropped at 9 bytes", ":put a\x1b[123456789b\r", "a89b"},
        {"question mark in quotes", ":put \"a?b\"\r", "a?b"},
        {"utf-8", ":put \"\xc3\xa9\xe2\x82\xac\"\r", "\xc3\xa9\xe2\x82\xac"},
        {"invalid utf-8", ":put \"a\xff\xc3z\"\r", "a\xef\xbf\xbd\xef\xbf\xbdz"},
        {"control bytes ignored",
         std::string(":put a\0\x1a\x07"
                     "b\r",
                     11),
         "ab"},
        {"crlf is one line end", ":put a\r\n", "a"},
        {"lf alone", ":put lf\n", "lf"},
    };
    term->Start();
    for (const Case& c : cases) {
        take();
        type(c.keys);
        EXPECT_EQ(lastOutput(take()), c.want) << c.name;
    }
}

// After every key the terminal shows the prompt, the line and the cursor where the line
// editor has them, though only what changed is written.
TEST_F(TermTest, TheScreenFollowsTheLine) {
    struct Case {
        const char* name;
        std::string keys;
        std::string line;  // after the prompt
        size_t cursor;     // code points into the line
    };
    // History carries over from case to case, so moving a row can change what later ones recall.
    // For the edited oldest entry, fifty steps back reach ":put 1", the edit makes it ":putzz",
    // and one more step restores it. Ctrl-W after "thr" removes just those three letters, leaving
    // "one two ee" with the cursor at 8. Completion adds its own space before the one already
    // there.
    const Case cases[] = {
        {"insert in the middle", "abd\x1b[Dc", "abcd", 3},
        {"backspace in the middle", "abcd\x1b[D\x1b[D\x7f", "acd", 1},
        {"backspace at the end", "abcd\x08", "abc", 3},
        {"delete", "abcd\x01\x1b[C\x1b[3~", "acd", 1},
        {"ctrl-k", "abcdef\x02\x02\x02\x0b", "abc", 3},
        {"ctrl-u", "abcdef\x02\x02\x15", "ef", 0},
        {"ctrl-w", "one two three\x02\x02\x17", "one two ee", 8},
        {"home and end", "abc\x1b[H\x1b[F\x1b[1~", "abc", 0},
        {"ctrl-a, ctrl-e, insert at both",
         "bc\x01"
         "a\x05"
         "d",
         "abcd", 4},
        {"utf-8 in the middle", "a\xe2\x82\xac\x01\xc3\xa9\x05\x08",
         "\xc3\xa9"
         "a",
         2},
        {"a longer entry recalled", ":put 1\r:put 12345\r\x1b[A", ":put 12345", 10},
        {"a shorter one after it", ":put 1\r:put 12345\r\x1b[A\x1b[A", ":put 1", 6},
        {"and the longer again", ":put 1\r:put 12345\r\x1b[A\x1b[A\x1b[B", ":put 12345", 10},
        {"an entry with the same end", ":put ab\r:put xab\r\x10\x10", ":put ab", 7},
        {"and back", ":put ab\r:put xab\r\x10\x10\x0e", ":put xab", 8},
        // The oldest entry is the first one entered in this table.
        {"an edited oldest entry restored",
         ":put abc\r" + std::string(50, '\x10') + "\x08\x08zz\x10", ":put 1", 6},
        {"down to an empty line", ":put abc\r\x10\x0e", "", 0},
        {"completion in the middle", "/system/ide pr\x02\x02\x02\t", "/system/identity  pr", 17},
        {"ctrl-l", "ab\x02\x0c", "ab", 1},
        {"help", "/ip address \x02?", "/ip address ", 11},
    };
    term->Start();
    for (const Case& c : cases) {
        // Ctrl-C drops whatever line the previous case left.
        type("\x03");
        type(c.keys);
        // The screen counts one column per code point, so the column is the 19 of the prompt plus
        // the cursor's place in the line.
        EXPECT_EQ(shows(), std::make_pair("[admin@MikroTik] > " + c.line, 19 + c.cursor)) << c.name;
    }
}

// A key costs what it changes on the screen, not the whole line, however long the line is.
TEST_F(TermTest, AKeyWritesWhatItChanges) {
    term->Start();
    // The first call leaves a quote open; the second closes it, runs the line and types another
    // that differs only in its last characters. Recalling the first from there has some 60,000
    // characters in common and must rewrite just the tail.
    type(":put \"" + std::string(60000, 'a'));
    type("\"\r:put \"" + std::string(60000, 'a') + "b\"");
    take();
    struct Case {
        const char* name;
        std::string key;
    };
    // Each key acts on the state the one before it left, so the order counts. The last one, Down,
    // steps past the newest entry and leaves the line empty, as checked after the loop.
    const Case cases[] = {
        {"ctrl-a", "\x01"},
        {"ctrl-e", "\x05"},
        {"home", "\x1b[H"},
        {"right", "\x1b[C"},
        {"left", "\x1b[D"},
        {"insert", "x"},
        {"backspace", "\x7f"},
        {"end", "\x1b[F"},
        {"up: an entry that ends otherwise", "\x1b[A"},
        {"up at the oldest", "\x10"},
        {"left into the quotes", "\x1b[D"},
        {"? in a quote", "?"},
        {"backspace", "\x08"},
        {"delete", "\x1b[3~"},
        {"ctrl-w", "\x17"},
        {"ctrl-k", "\x0b"},
        {"down", "\x1b[B"},
    };
    for (const Case& c : cases) {
        type(c.key);
        // Sixteen bytes leave room for a few short sequences but not for redrawing a 60,000
        // character line.
        EXPECT_LE(takeRaw().size(), 16u) << c.name;
    }
    EXPECT_EQ(shows().first, "[admin@MikroTik] > ");
    type(":put ok\r");
    EXPECT_EQ(lastOutput(take()), "ok");
}

// Once the console's connection cannot be written, the rest of what its peer sent is not
// worked on: a megabyte of keys that each write something ends at the first failed write.
TEST_F(TermTest, AConnectionThatCannotBeWrittenEndsTheWork) {
    term->Start();
    type(std::string(60000, 'a'));
    // From here the writer returns false, yet it still counts the call. That is why exactly one
    // more write is expected at the end.
    writable = false;
    size_t before;
    {
        std::lock_guard<std::mutex> l(mu);
        before = writes;
    }
    // Ctrl-A and Ctrl-E jump between the two ends of a long line, so each of them would write a
    // cursor movement.
    std::string keys;
    while (keys.size() < (1u << 20)) keys += "\x01\x05";
    term->Input(keys);
    EXPECT_TRUE(term->Closed());
    EXPECT_EQ(closes.load(), 0) << "no close callback for a connection that is gone";
    // Input after the failed write must be ignored as well: the write count below covers both
    // calls.
    term->Input(keys);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(writes, before + 1);
}

TEST_F(TermTest, LineFeedAfterCarriageReturnIsIgnoredEvenLater) {
    term->Start();
    type(":put 1\r");
    take();
    // The CR that ended ":put 1" still has a LF to come, and the one here is taken for it although
    // other keys lie between. The line therefore stays open until the next CR. Only one LF is
    // swallowed this way: in LineEditing, a LF alone ends a line once the earlier one has arrived.
    type(":put abc\n");
    EXPECT_EQ(take(), ":put abc");
    type("\r");
    EXPECT_EQ(lastOutput(take()), "abc");
}

TEST_F(TermTest, History) {
    term->Start();
    type(":put 1\r:put 2\r:put 2\r");
    // The second ":put 2" was not stored, so two steps back reach ":put 1".
    type("\x1b[A\x1b[A\r");
    EXPECT_EQ(lastOutput(take()), "1") << "a repeated line is kept once";
    // The history now is 1, 2, 1: three steps back reach the oldest entry and stop there.
    type("\x10\x10\x10\x10\r");
    EXPECT_EQ(lastOutput(take()), "1");
    // Two steps back reach ":put 2" and one forward returns to the newest entry, ":put 1".
    type("\x10\x10\x0e\r");
    EXPECT_EQ(lastOutput(take()), "1");
    // Stepping forward past the newest entry gives an empty line and stays there, so ":put new" is
    // typed on its own.
    type("\x1b[A\x1b[A\x0e\x0e\x0e:put new\r");
    EXPECT_EQ(lastOutput(take()), "new");
    // The text typed before Up is not kept: Down brings back an empty line, and Enter leaves a
    // bare prompt above the new one.
    type(":put typed\x1bOA\x1bOB\r");
    EXPECT_EQ(screen.above(1), "[admin@MikroTik] > ") << "Up then Down leaves an empty line";
    type("   \r# note\r\x1b[A\r");
    EXPECT_EQ(screen.above(1), "[admin@MikroTik] > # note")
        << "a blank line is not kept, a comment is";
}

TEST_F(TermTest, TheLineAndTheHistoryAreBounded) {
    term->Start();
    take();
    // 200 KiB typed in chunks: the line stops at 64 KiB and each chunk past it beeps once.
    const std::string chunk(8 * 1024, 'x');
    term->Input(":put \"");
    for (int i = 0; i < 25; i++) term->Input(chunk);
    std::string s = takeRaw();
    // The opening ':put "' takes 6 of the 65,536 places, which leaves 65,530 for the letters.
    EXPECT_EQ(std::count(s.begin(), s.end(), 'x'), 64 * 1024 - 6);
    // Seven chunks of 8,192 fit whole and the eighth loses its last 6 letters, so chunks 8 to 25
    // beep, 18 in all.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\a'), 18);
    // The quote that would close the text does not fit either: the line is unfinished.
    type("\"\r");
    EXPECT_TRUE(take().ends_with("{... "));
    // Lines already collected count towards the bound.
    type("y");
    EXPECT_EQ(takeRaw(), "\a");
    type("\x03:put small\r");
    EXPECT_EQ(lastOutput(take()), "small");

    // Comment lines enter the history but print nothing. Of "#0" to "#1004" the newest 1,000 are
    // kept, so the oldest left is "#5".
    for (int i = 0; i < 1005; i++) term->Input("#" + std::to_string(i) + "\r");
    take();
    // Each Up steps one entry back; past the oldest kept it stays there.
    std::string ups;
    for (int i = 0; i < 1010; i++) ups += "\x1b[A";
    type(ups);
    EXPECT_EQ(shows().first, "[admin@MikroTik] > #5");
}

TEST_F(TermTest, MultiLineInput) {
    term->Start();
    // An open brace makes Enter collect a further line under the "{... " prompt; the block runs
    // once the brace is closed.
    type(":if (true) do={\r");
    EXPECT_TRUE(take().ends_with("\r\n{... "));
    type(":put inside\r");
    EXPECT_TRUE(take().ends_with("{... "));
    type("}\r");
    EXPECT_EQ(lastOutput(take()), "inside");
    // An open quote continues the line in the same way. Ctrl-C has to drop the collected part too,
    // or ":put done" would end up inside the quote.
    type(":put \"open\r\x03:put done\r");
    std::string s = take();
    EXPECT_NE(s.find("{... ^C\r\n[admin@MikroTik] > :put done"), std::string::npos) << s;
    EXPECT_EQ(lastOutput(s), "done");
}

TEST_F(TermTest, CtrlCInterruptsTheRunningLineAndDropsTypeAhead) {
    term->Start();
    take();
    auto start = std::chrono::steady_clock::now();
    // Input() rather than type(), which would wait for the delay to end.
    term->Input(":delay 30s\r:put gone\r");
    // Gives the delay time to start, so that Ctrl-C meets a running command.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    type("\x03");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::string s = take();
    EXPECT_NE(s.find("interrupted"), std::string::npos) << s;
    // Not even the echo may appear: typed-ahead keys are shown when the console gets to them, and
    // these were dropped first.
    EXPECT_EQ(s.find("gone"), std::string::npos) << s;
    type(":put after\r");
    EXPECT_EQ(lastOutput(take()), "after");
}

TEST_F(TermTest, TypeAheadRunsAfterTheCommand) {
    term->Start();
    take();
    term->Input(":delay 200ms\r:put later\r:put last\r");
    // The echo of ":put last" is followed by the output, so "last", a line end and "[" match only
    // once the output and the next prompt are there. The search stops at the bracket because
    // colour codes follow it in the raw text.
    ASSERT_TRUE(waitFor("last\r\n["));
    ASSERT_TRUE(term->WaitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(take(),
              ":delay 200ms\r\n[admin@MikroTik] > :put later\r\nlater\r\n"
              "[admin@MikroTik] > :put last\r\nlast\r\n[admin@MikroTik] > ");
}

TEST_F(TermTest, TabCompletesAndListsOnTheSecondTab) {
    term->Start();
    // "/ip/fi" has a single completion, which is filled in with a space after it. The Ctrl-U that
    // opens the later inputs clears the line for the next attempt.
    type("/ip/fi\t");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > /ip/firewall ");
    type("\x15/ip/firewall/filter/pri\t");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > /ip/firewall/filter/print ");
    type("\x15/system/identity/se\t");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > /system/identity/set ")
        << "one match lists nothing";
    type("\x15/system/identity/");
    take();
    type("\t");
    // The four candidates are set in columns, then the prompt and the unchanged line are drawn
    // again below them.
    EXPECT_EQ(take(),
              "\r\nexport  get     print   set     \r\n\r[admin@MikroTik] > /system/identity/");
    // Without candidates the first Tab shows nothing, the second an empty list.
    type("\x15/zz");
    take();
    type("\t");
    EXPECT_EQ(take(), "");
    type("\t");
    EXPECT_EQ(take(), "\r\n\r\n\r[admin@MikroTik] > /zz");

    // Each Tab parses the line up to the cursor: the terminal may parse a few MiB of it, and
    // the Tabs past that ring the bell, once in a chunk; a short line still completes.
    type("\x15" + std::string(60 * 1024, 'x'));
    take();
    std::string tabs;
    // Ctrl-B moves the cursor after each Tab, so no Tab repeats the one before it at the same
    // place. A hundred parses of about 60 KiB come to nearly 6 MiB, more than the terminal allows.
    for (int i = 0; i < 100; i++) tabs += "\t\x02";
    type(tabs);
    std::string s = takeRaw();
    EXPECT_EQ(std::count(s.begin(), s.end(), '\a'), 1);
    // Ctrl-E goes to the end first because Ctrl-U erases just what is left of the cursor.
    type("\x05\x15/ip/fi\t");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > /ip/firewall ");
}

// The allowance for work that grows with the line and writes little is the terminal's, not
// the chunk's: a peer that sends each key on its own gets no more of it, and history keys over
// long entries draw on it too. Each chunk that is refused a key rings the bell once.
TEST_F(TermTest, LongLineWorkHasOneAllowanceAcrossChunks) {
    term->Start();
    const std::string line(60 * 1024, 'a');
    // Leaves two long entries in the history and a third long line being edited, so that both Tab
    // and the history keys have long text to work on.
    type("#" + line + "\r#" + line + "b\r#" + line);
    take();
    auto bells = [&] {
        std::string s = takeRaw();
        return std::count(s.begin(), s.end(), '\a');
    };
    // Each pass is its own chunk and can ring once. Two hundred parses of 60 KiB are almost 12
    // MiB, and at least half of them must be refused.
    for (int i = 0; i < 200; i++) term->Input("\t\x05");
    EXPECT_GE(bells(), 100);
    for (int i = 0; i < 100; i++) term->Input("\x10\x0e");
    // Not all 100 are demanded, since the allowance refills while the loop runs.
    EXPECT_GE(bells(), 90);
    // Compared inside EXPECT_TRUE, so a failure does not print two 60 KiB strings.
    EXPECT_TRUE(shows().first == "[admin@MikroTik] > #" + line) << "a refused key leaves the line";
    // The allowance refills over time; short lines cost little of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("\x15#short\r\x10");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > #short");
    type("\x15/ip/fi\t");
    EXPECT_EQ(shows().first, "[admin@MikroTik] > /ip/firewall ");
}

TEST_F(TermTest, QuestionMarkAndF1ShowHelp) {
    term->Start();
    type("/ip address ");
    take();
    type("?");
    std::string s = take();
    EXPECT_NE(s.find("\r\nAddresses\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("print                  -- Print values of item properties\r\n"),
              std::string::npos);
    EXPECT_TRUE(s.ends_with("[admin@MikroTik] > /ip address ")) << "the line comes back";
    // Ctrl-U empties the line, so F1 (ESC O P) shows the help of the top level.
    type("\x15\x1bOP");
    s = take();
    EXPECT_NE(s.find("ip                     -- "), std::string::npos) << s;
    EXPECT_NE(s.find(".. -- go up to parent"), std::string::npos);
}

TEST_F(TermTest, AWaitingCommandTakesTheNextKey) {
    term->Start();
    // type() would wait for the reboot command to end, and that command is itself waiting for an
    // answer.
    term->Input("/system reboot\r");
    ASSERT_TRUE(waitFor("Reboot, yes? [y/N]: "));
    // The key goes straight to the question, with no Enter. type() then returns when the command
    // has ended, so the next line is read by the console again.
    type("n");
    type(":put x\r");
    std::string s = take();
    EXPECT_NE(s.find("Reboot, yes? [y/N]: n\r\naction cancelled\r\n"), std::string::npos) << s;
    EXPECT_EQ(lastOutput(s), "x") << "the console takes lines again";
}

// On a busy machine the LF of a telnet client's CR LF can come after the listen it started
// waits for a key; it must not end the listen as a key would.
TEST_F(TermTest, TheLineFeedOfTheEnterIsNoKeyForTheCommandItStarted) {
    term->Start();
    term->Input("/ip address listen\r");
    // Polls for up to 5 s until the listen waits for a key. Sending the LF sooner would not test
    // the late arrival.
    for (int i = 0; i < 500 && term->cli().wantKey.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(term->cli().wantKey.load(), 0);
    term->Input("\n");
    // The address is added from the test's own thread, past the terminal, so "seen" can reach the
    // output only through the listen that is still running.
    Ctx admin = Ctx::forUser("admin", "api");
    ASSERT_TRUE(r->Exec("/ip/address/add",
                        {{"address", "10.77.0.1/24"}, {"interface", "ether2"}, {"comment", "seen"}},
                        {}, admin)
                    .ok());
    EXPECT_TRUE(waitFor("seen")) << take();
    EXPECT_GT(term->cli().wantKey.load(), 0) << "the listen still runs";
    type("q");
    EXPECT_EQ(term->cli().wantKey.load(), 0);
}

TEST_F(TermTest, CtrlDClosesOnlyAnEmptyLine) {
    term->Start();
    // With a character on the line Ctrl-D does nothing. After Ctrl-U has emptied it, the same key
    // closes the terminal, and "more" from the same chunk is dropped.
    type("x\x04");
    EXPECT_EQ(closes.load(), 0);
    EXPECT_FALSE(term->Closed());
    type("\x15\x04more");
    EXPECT_EQ(closes.load(), 1);
    EXPECT_TRUE(term->Closed());
    EXPECT_FALSE(take().ends_with("more"));
    term->Close();
    EXPECT_EQ(closes.load(), 1) << "the close callback runs once";
}

TEST_F(TermTest, QuitClosesTheTerminalAfterTheLine) {
    term->Start();
    // Inside a menu, "quit" is looked up there and fails, so the terminal stays open; with the
    // slash it is found from the top.
    type("/ip address\r");
    type("quit\r");
    EXPECT_FALSE(term->Closed());
    EXPECT_NE(take().find("bad command name quit"), std::string::npos)
        << "inside a menu quit needs its slash";
    type("/quit\r");
    EXPECT_TRUE(term->Closed());
    EXPECT_EQ(closes.load(), 1);
    std::string s = take();
    EXPECT_NE(s.find("interrupted\r\n"), std::string::npos);
    // No prompt may follow once the terminal has closed.
    EXPECT_FALSE(s.ends_with("> "));
}

TEST_F(TermTest, CtrlLClearsTheScreen) {
    term->Start();
    type("ab\x0c");
    // The screen is cleared and the cursor sent home, then the prompt is drawn with its colours
    // and the line typed so far comes back after it.
    EXPECT_TRUE(takeRaw().ends_with("ab\x1b[2J\x1b[H\r\x1b[K[\x1b[1madmin@MikroTik\x1b[0m] > ab"));
}

TEST(CrlfWriter, EveryLineEndBecomesCrLf) {
    std::string out;
    auto w = crlfWriter([&out](std::string_view s) { out.append(s); });
    // A bare LF gains a CR, an existing CR LF is not doubled, and a CR on its own passes
    // unchanged.
    w("a\nb\r\nc\rd\n\n");
    EXPECT_EQ(out, "a\r\nb\r\nc\rd\r\n\r\n");
}

TEST_F(TermTest, WidthAbove20Only) {
    // The limit itself is refused, which leaves the starting width of 100; 21 is the smallest
    // width taken.
    term->SetWidth(20);
    EXPECT_EQ(term->cli().width.load(), 100);
    term->SetWidth(21);
    EXPECT_EQ(term->cli().width.load(), 21);
}

TEST_F(TermTest, FailingCommandShowsInRed) {
    term->Start();
    takeRaw();
    type(":error boom\r");
    // Checked on the raw output, because take() strips the colour codes.
    EXPECT_NE(takeRaw().find("\x1b[31mboom\x1b[0m\r\n"), std::string::npos);
}

TEST_F(TermTest, DestroyingTheTerminalStopsItsCommand) {
    term->Start();
    term->Input(":delay 30s\r");
    // Lets the delay start, so the terminal is destroyed with a command still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    takeRaw();
    auto start = std::chrono::steady_clock::now();
    term.reset();
    // Well under the 30 s of the delay, so the command was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Destroying the terminal is not a close: the callback must not run.
    EXPECT_EQ(closes.load(), 0);
    // raw belongs to the fixture and outlives the terminal, so a late write would show up here.
    EXPECT_EQ(takeRaw(), "") << "nothing reaches the writer any more";
}

}  // namespace nelvar

// Black-box tests of what a console user or a stored value can do to the running program:
// long commands that must stop and give their thread back, stored text that must not drive
// the admin's terminal, and scripts that must not take the machine's memory.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cli/console_client.h"
#include "cli/ssh_router.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;

class HostileRun : public testing::SSHRouter {
  protected:
    std::string run(const std::string& command, const std::string& user = "admin") {
        std::string out;
        EXPECT_EQ(exec(command, out, user), 0) << command << ": " << out;
        return out;
    }
    // The program's thread count once it has come down to at most limit, or the last count
    // seen after 30 s.
    long threadsDownTo(long limit) {
        long n = router->status("Threads");
        for (auto end = std::chrono::steady_clock::now() + 30s;
             n > limit && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            n = router->status("Threads");
        }
        return n;
    }
    long jobs() { return std::stol("0" + firstLine(run("/system script job print count-only"))); }
    // The number of script jobs once it is want, or the last number seen after 30 s.
    long jobsBecome(long want) {
        long n = jobs();
        for (auto end = std::chrono::steady_clock::now() + 30s;
             n != want && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            n = jobs();
        }
        return n;
    }
    static std::string firstLine(const std::string& s) { return s.substr(0, s.find('\r')); }

    std::unique_ptr<Client> telnet() {
        auto t = std::make_unique<Client>(
            std::vector<std::string>{"telnet", "127.0.0.1", std::to_string(ports["telnet"])});
        EXPECT_TRUE(t->until("Login: ")) << t->out;
        t->send("admin\r\n");
        EXPECT_TRUE(t->until("Password: ")) << t->out;
        t->send("\r\n");
        EXPECT_TRUE(t->until("] > ")) << t->out;
        return t;
    }
};

TEST_F(HostileRun, ListenStopsOnEveryWayAConsoleOrJobEnds) {
    run("/file add name=l.rsc contents=\"/ip address listen\"");
    run("/system script add name=l source=\"/ip address listen\"");
    const long base = router->status("Threads");
    ASSERT_GT(base, 0);

    // SSH exec, plain and inside an import, whose client goes away.
    for (const char* command :
         {"/ip address listen", "/import l.rsc", ":put [/ip address listen]"}) {
        for (int i = 0; i < 5; i++) {
            auto c = ssh({"admin@127.0.0.1", command});
            std::this_thread::sleep_for(700ms);
            c.reset();  // the client is killed
        }
        EXPECT_LE(threadsDownTo(base + 2), base + 2) << command << ": threads left behind";
    }

    // A script that a console runs ends with the console.
    {
        auto c = ssh({"admin@127.0.0.1", "/system script run l"});
        EXPECT_EQ(jobsBecome(1), 1);
    }
    EXPECT_EQ(jobsBecome(0), 0);

    // Script jobs: removing the job rows ends them and frees their slots.
    // (each :execute is a job that runs the script as a second one)
    for (int i = 0; i < 3; i++) run(":execute \"/system script run l\"");
    EXPECT_EQ(jobsBecome(6), 6);
    run("/system script job remove [find]");
    EXPECT_EQ(jobsBecome(0), 0);
    EXPECT_LE(threadsDownTo(base + 2), base + 2) << "job threads left behind";

    // An interactive console shows the changes as they come; any key ends a listen, and
    // Ctrl-C also one inside an import.
    struct Keyed {
        const char* command;
        const char* key;
        bool shows;  // the changes reach the console (an import's own output does not)
    };
    const Keyed keyed[] = {
        {"/ip address listen\r\n", "\x03", true},
        {"/ip address listen\r\n", "q", true},
        {"/import l.rsc\r\n", "\x03", false},
    };
    auto t = telnet();
    for (const Keyed& k : keyed) {
        size_t from = t->plainOut().size();
        t->send(k.command);
        ASSERT_TRUE(t->until(k.command, from)) << t->out;
        if (k.shows) {
            // The listen shows only what changes after it began, which the echo of its command
            // does not tell: a change is made again until one shows.
            bool seen = false;
            for (auto end = std::chrono::steady_clock::now() + 30s;
                 !seen && std::chrono::steady_clock::now() < end;) {
                run("/ip address add address=10.77.0.1/24 interface=ether3 comment=seen");
                seen = t->until("seen", from, 1s);
                run("/ip address remove [find comment=seen]");
            }
            EXPECT_TRUE(seen) << k.command << t->out;
        } else {
            std::this_thread::sleep_for(500ms);  // the key comes while the import runs
        }
        from = t->plainOut().size();
        t->send(k.key);
        EXPECT_TRUE(t->until("] > ", from)) << k.command << t->out;
    }
    t.reset();
    EXPECT_LE(threadsDownTo(base + 2), base + 2) << "console threads left behind";

    // A stop while listens run in a console and in a job ends them at once.
    run(":execute \"/system script run l\"");
    EXPECT_EQ(jobsBecome(2), 2);
    auto held = ssh({"admin@127.0.0.1", "/ip address listen"});
    std::this_thread::sleep_for(700ms);  // the listen has begun: it prints nothing to tell
    router->signal(SIGTERM);
    EXPECT_EQ(router->wait(30s), 0) << router->seen();
    router.reset();
}

TEST_F(HostileRun, StoredControlBytesShowAsEscapesWhileTheConsolesColoursStay) {
    struct Case {
        const char* set;    // a command that stores a hostile text
        const char* print;  // what shows it
        const char* shown;  // how it must show
    };
    const Case cases[] = {
        {"/ip address set [find] comment=\"\\1B]0;owned\\07\\1B[2J\"", "/ip address print",
         ";;; \\1B]0;owned\\07\\1B[2J"},
        {"/ip address set [find] comment=\"a\\0Dfake> \\08\\7F\"", "/ip address print detail",
         ";;; a\\0Dfake> \\08\\7F"},
        {"/interface ethernet set [find default-name=ether2] comment=\"\\C2\\9B31m\"",
         "/interface ethernet print terse", "=\"\\C2\\9B31m\""},
        {"/system identity set name=\"R\\1B[31mX\"", "/system identity print", ": R\\1B[31mX"},
        {":log info \"x\\1B[5mblink\\07\"", "/log print where message~\"blink\"",
         "x\\1B[5mblink\\07"},
    };
    auto t = telnet();
    for (const Case& c : cases) {
        run(c.set);
        const size_t raw = t->out.size(), plainFrom = t->plainOut().size();
        t->send(std::string(c.print) + "\r\n");
        ASSERT_TRUE(t->until("] > ", plainFrom)) << t->out;
        t->until("\x01", 0, 500ms);  // takes in what is still on its way
        std::string got = t->out.substr(raw);
        EXPECT_NE(got.find(c.shown), std::string::npos) << c.print << ": " << got;
        // What is left once the console's own colours are gone holds no byte that a
        // terminal acts on, and no line end but the console's own.
        std::string rest = std::regex_replace(got, std::regex("\x1b\\[[0-9;]*[mK]"), "");
        rest = std::regex_replace(rest, std::regex("\r\n"), "\n");
        for (unsigned char b : rest)
            EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\r') || b == 0x7f || b == 0x9b)
                << c.print << ": byte " << int(b) << " in " << got;
        EXPECT_EQ(got.find("\rfake"), std::string::npos) << got;
        // Without a terminal (SSH exec) the same text shows the same escapes, and no colour.
        std::string plain = run(c.print);
        EXPECT_NE(plain.find(c.shown), std::string::npos) << plain;
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    }
    EXPECT_NE(t->out.find("\x1b[90m"), std::string::npos) << "the console's colours stay";
}

TEST_F(HostileRun, AReadUsersScriptsStayWithinTheScriptMemory) {
    run("/user add name=ro group=read password=ro");
    askpass("askpass-ro", "ro");
    const long start = router->status("VmRSS");
    struct Case {
        const char* script;
        const char* want;  // in the output
    };
    const Case cases[] = {
        // One large array stored a hundred times is one array.
        {":global rbig; :set ($rbig->1048570) 1; :global rh; "
         ":for i from=0 to=100 do={:set ($rh->$i) $rbig}; :put [:len $rh]",
         "101"},
        // Many large arrays, or large texts, are refused.
        {":global m; :for i from=0 to=100 do={:local a; :set ($a->1048570) 1; :set ($m->$i) $a}",
         "not enough memory for script variables"},
        {":local s \"x\"; :for i from=1 to=23 do={:set s ($s.$s)}; :global t; "
         ":for i from=0 to=1000 do={:set ($t->$i) ($s.$i)}",
         "not enough memory for script variables"},
        // What the globals held is given back.
        {":global rbig; :global rh; :global m; :global t; :set rbig; :set rh; :set m; :set t; "
         ":put done",
         "done"},
    };
    for (const Case& c : cases) {
        auto ssh1 = ssh({"ro@127.0.0.1", c.script}, "askpass-ro");
        ssh1->closeInput();
        ssh1->wait(60s);
        EXPECT_NE(ssh1->out.find(c.want), std::string::npos) << c.script << ": " << ssh1->out;
        const long rss = router->status("VmRSS");
        EXPECT_LT(rss - start, 200 * 1024)
            << c.script << ": RSS " << start << " -> " << rss << " kB";
    }
    EXPECT_LT(router->status("VmRSS") - start, 100 * 1024) << "memory given back";
    EXPECT_EQ(run(":put [:len {1;2}]"), "2\r\n") << "the program goes on";
}

}  // namespace
}  // namespace nelvar

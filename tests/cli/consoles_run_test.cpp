// Black-box tests of the Telnet and SSH consoles: the real program on a scratch data folder
// and loopback ports, driven by the real telnet, ssh and ssh-keyscan clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/console_client.h"
#include "cli/ssh_router.h"
#include "core/net_fixture.h"
#include "core/process_fixture.h"
#include "core/scratch_dir.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::readToEnd;
using testing::readUntil;
using testing::RouterProcess;
using testing::sendAll;

// Checks the consoles from the client's side: line editing, exit codes, permissions, flow control,
// login limits, host keys and what power actions do to open sessions. Tests take ports, the
// scratch folder and the ssh and exec helpers from the SSHRouter fixture, then send input and wait
// for text in the output. Most waits start at an offset noted before sending, because the output
// only grows and an earlier prompt would match at once. Raw sockets stand in for the clients where
// the exact bytes or the moment of closing matter. count moves on by one character after a match,
// so overlapping matches count too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class ConsolesRun : public testing::SSHRouter {
  protected:
    // The host keys the server shows, one line each, sorted.
    std::vector<std::string> keyscan() {
        Client c(
            {"ssh-keyscan", "-p", std::to_string(ports["ssh"]), "-t", "ed25519,rsa", "127.0.0.1"});
        c.closeInput();
        // wait reads both streams to their end, so the output is whole before it is split into
        // lines.
        EXPECT_EQ(c.wait(), 0);
        std::vector<std::string> lines;
        std::istringstream in(c.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // Sorting makes two scans comparable whatever order the keys were answered in, and puts
        // ssh-ed25519 before ssh-rsa.
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(ConsolesRun, TelnetClientWorksAtTheConsole) {
    Client t({"telnet", "127.0.0.1", std::to_string(ports["telnet"])});
    ASSERT_TRUE(t.until("Login: ")) << t.out;
    t.send("admin\r\n");
    ASSERT_TRUE(t.until("Password: ")) << t.out;
    // An empty line is the answer here because admin has an empty password.
    t.send("\r\n");
    ASSERT_TRUE(t.until("] > ")) << t.out;
    EXPECT_NE(t.plainOut().find("\r\n[admin@MikroTik] > "), std::string::npos) << t.out;

    // Both prompts begin with a line break, so a prompt matches at the start of a line and not in
    // the middle of one.
    const std::string root = "\r\n[admin@MikroTik] > ";
    const std::string menu = "\r\n[admin@MikroTik] /ip address> ";
    // Sends keys and waits for the prompt that follows; answers what came in between.
    auto keys = [&](const std::string& text, const std::string& prompt,
                    std::chrono::milliseconds limit = 30s) {
        // The length is taken before sending; without it the search would find the prompt of the
        // command before and return too early.
        size_t from = t.plainOut().size();
        t.send(text);
        EXPECT_TRUE(t.until(prompt, from, limit)) << text << ": " << t.out;
        return t.plainOut().substr(from);
    };
    keys("/ip address add address=10.9.9.1/24 interface=ether2\r\n", root);
    std::string table = keys("/ip address print\r\n", root);
    EXPECT_TRUE(
        std::regex_search(table, std::regex(" 2 +10\\.9\\.9\\.1/24 +10\\.9\\.9\\.0 +ether2")))
        << table;
    EXPECT_NE(keys("/ip adress print\r\n", root).find("bad command name adress"),
              std::string::npos);
    EXPECT_NE(keys(":put [/system identity get name]\r\n", root).find("\r\nMikroTik\r\n"),
              std::string::npos);

    // Tab completes, Ctrl-U clears the line again.
    EXPECT_NE(keys("/ip/fi\t", "/ip/firewall ").find("/ip/firewall "), std::string::npos);
    // \x15 is Ctrl-U. The completed "/ip/firewall " is still on the line, and without clearing it
    // the new command would be typed behind it.
    EXPECT_NE(keys("\x15:put cleared\r\n", root).find("\r\ncleared\r\n"), std::string::npos);

    // Ctrl-C ends a running command long before its time.
    t.send(":delay 60s\r\n");
    // The echo with its line break shows that the line was entered, so the Ctrl-C below meets the
    // command and not a line still being edited.
    ASSERT_TRUE(t.until(":delay 60s\r\n")) << t.out;
    std::this_thread::sleep_for(500ms);  // typed a moment later, while the command runs
    auto start = std::chrono::steady_clock::now();
    keys("\x03", root);
    // Half of the 60 s delay: a command that ran its full time could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // So does it :retry's pause between attempts, and the command ends as interrupted.
    t.send(":retry command={ :error nope } delay=60s\r\n");
    ASSERT_TRUE(t.until("delay=60s\r\n")) << t.out;
    std::this_thread::sleep_for(500ms);
    start = std::chrono::steady_clock::now();
    EXPECT_NE(keys("\x03", root).find("interrupted"), std::string::npos) << t.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // A monitor prints one block with once; otherwise it redraws in place until a key.
    std::string once = keys("/interface monitor-traffic ether1 once\r\n", root);
    EXPECT_EQ(count(once, "name: ether1"), 1u) << once;
    t.send("/interface monitor-traffic ether1\r\n");
    ASSERT_TRUE(t.until("[Q quit|D dump|C-z pause]")) << t.out;
    // The first picture is already in the output, so only a second one can show the name beyond
    // this offset.
    size_t drawn = t.plainOut().size();
    EXPECT_TRUE(t.until("name: ether1", drawn)) << "drawn again a second later";
    keys("q", root);

    // A menu path changes the prompt; ? lists the menu there.
    keys("/ip address\r\n", menu);
    EXPECT_NE(keys("?", "[admin@MikroTik] /ip address> ").find("Create a new item"),
              std::string::npos);
    // Inside a menu, quit needs its full path.
    t.send("/quit\r\n");
    ASSERT_TRUE(t.until("\r\nConnection closed.\r\n")) << t.out;
    // -1 means the client was still running at the limit. Its exit status is left open, since here
    // the server ends the connection.
    EXPECT_NE(t.wait(), -1) << "the client ends with the connection";
}

TEST_F(ConsolesRun, TelnetEndsAfterThreeWrongPasswords) {
    Client t({"telnet", "127.0.0.1", std::to_string(ports["telnet"])});
    auto start = std::chrono::steady_clock::now();
    const std::string failed = "Login failed, incorrect username or password\r\n\r\n";
    size_t from = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(t.until("Login: ", from)) << t.out;
        t.send("admin\r\n");
        ASSERT_TRUE(t.until("Password: ", from)) << t.out;
        t.send("wrong\r\n");
        ASSERT_TRUE(t.until(failed, from)) << t.out;
        // Moves past this round's refusal, so the next round waits for new prompts instead of
        // finding the old ones.
        from = t.plainOut().find(failed, from) + failed.size();
    }
    EXPECT_NE(t.wait(), -1) << "the connection ends: " << t.out;
    // Three refusals must take about 3 s together; the bound sits 100 ms lower to leave room for
    // timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << "a pause after each";
    // A fourth prompt would mean that the server still took logins after the third refusal.
    EXPECT_EQ(count(t.out, "Login: "), 3u) << t.out;
}

TEST_F(ConsolesRun, SSHExecRunsOneCommand) {
    struct Case {
        const char* command;
        int status;
        const char* want;
    };
    const Case cases[] = {
        {"/ip address print", 0, "192.168.88.1/24"},
        {":error x", 1, "x\r\n"},
        {"/ip adress print", 1, "bad command name adress"},
        {"scp", 1, "scp"},  // without a space it is an ordinary command
    };
    for (const Case& c : cases) {
        std::string out;
        // The status tells success from failure: 0 for a command that ran, 1 for one that raised
        // an error or was not found.
        EXPECT_EQ(exec(c.command, out), c.status) << c.command;
        EXPECT_NE(out.find(c.want), std::string::npos) << c.command << ": " << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.command << ": no colour";
        // Each CR LF holds one LF, so the two counts agree only when no LF stands alone.
        EXPECT_EQ(count(out, "\n"), count(out, "\r\n")) << c.command << ": CR LF line ends";
    }

    // Keyboard-interactive, with the part after "+" left out of the user name; the
    // environment the client passes first does not stop the command.
    auto c = ssh({"-o", "SetEnv=LC_NELVAR=1", "admin+t0@127.0.0.1", "/user active print detail"},
                 "askpass-empty", "keyboard-interactive");
    c->closeInput();
    EXPECT_EQ(c->wait(), 0) << c->err;
    EXPECT_NE(c->out.find("name=\"admin\""), std::string::npos) << c->out;
    EXPECT_NE(c->out.find("via=ssh"), std::string::npos) << c->out;

    // An scp command goes to the file transfer server, which explains a missing direction on
    // the error stream.
    auto scp = ssh({"admin@127.0.0.1", "scp /"});
    scp->closeInput();
    EXPECT_EQ(scp->wait(), 1);
    // The whole error stream is compared, so nothing else may be written to it.
    EXPECT_EQ(scp->err, "scp: use -t or -f\n");
}

TEST_F(ConsolesRun, AReadUserChangesNoFileAndALongLineEndsNothing) {
    std::string out;
    ASSERT_EQ(exec("/user add name=reader group=read", out), 0) << out;
    const std::string page = ":put [/file get hotspot/login.html size]";
    ASSERT_EQ(exec(page, out), 0) << out;
    // Kept with its line end as printed, since it is compared below with the same command's raw
    // output.
    const std::string size = out;
    for (const char* command :
         {R"(:execute script=":put owned" file="hotspot/login.html")", "/export file=x",
          "/system backup save name=x", "/file remove hotspot/login.html"}) {
        // Runs as reader. The status is not looked at; the permission error in the output is what
        // counts.
        exec(command, out, "reader");
        EXPECT_NE(out.find("not enough permissions (9)"), std::string::npos) << command << out;
    }
    std::this_thread::sleep_for(200ms);  // a job :execute had started would be done by now
    exec(page, out);
    // The page would have another size if one of the refused commands had overwritten or removed
    // it.
    EXPECT_EQ(out, size);
    for (const char* name : {"x.rsc", "x.backup"}) {
        exec(std::string(":put [:len [/file find name=") + name + "]]", out);
        // The length of an empty find result is 0, so neither the export nor the backup left a
        // file.
        EXPECT_EQ(out, "0\r\n") << name;
    }

    // 200 KiB typed into one line: the line stops at 64 KiB and the session goes on.
    Client t({"telnet", "127.0.0.1", std::to_string(ports["telnet"])});
    ASSERT_TRUE(t.until("Login: ")) << t.out;
    t.send("admin\r\n");
    ASSERT_TRUE(t.until("Password: ")) << t.out;
    t.send("\r\n");
    ASSERT_TRUE(t.until("] > ")) << t.out;
    t.send(":put \"" + std::string(200 * 1024, 'x') + "\"\r\n");
    ASSERT_TRUE(t.until("{... ", 0, 20s)) << "unfinished: its closing quote did not fit";
    size_t from = t.plainOut().size();
    // Ctrl-C drops the unfinished statement; otherwise the new text would go on inside its open
    // quote.
    t.send("\x03:put alive\r\n");
    ASSERT_TRUE(t.until("\r\nalive\r\n", from)) << t.out.substr(t.out.size() - 200);
    // The echo of a full line is at most 65536 characters, and the bound of 67584 leaves 2048 for
    // any x elsewhere in the session. An echo of all 204800 would go far beyond it.
    EXPECT_LT(count(t.out, "x"), 66u * 1024);
    t.send("/quit\r\n");
    EXPECT_NE(t.wait(), -1);
}

TEST_F(ConsolesRun, SSHExecLongOutputArrivesWholeAndInOrder) {
    // More than the client's window, read late: the server must wait for the client.
    auto c = ssh({"admin@127.0.0.1", ":for i from=1 to=100000 do={:put \"line $i\"}"});
    c->closeInput();
    // Nothing reads the client's pipe during this second, so it fills up and the client in turn
    // stops taking data.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(c->wait(60s), 0);
    std::string want;
    for (int i = 1; i <= 100000; i++) want += "line " + std::to_string(i) + "\r\n";
    // The text is 1188895 bytes: seven per line besides the number, and 488895 digits. Comparing
    // inside EXPECT_TRUE keeps a failure to two sizes instead of printing both texts.
    EXPECT_TRUE(c->out == want) << c->out.size() << " bytes instead of " << want.size();
}

TEST_F(ConsolesRun, SSHShellWithTerminal) {
    // -tt makes ssh ask for a terminal although its own input is a pipe; a single -t would not.
    auto c = ssh({"-tt", "admin@127.0.0.1"});
    ASSERT_TRUE(c->until("] > ")) << c->out << c->err;
    EXPECT_NE(c->plainOut().find("Simulating RouterOS"), std::string::npos) << "banner" << c->out;
    EXPECT_NE(c->plainOut().find("[admin@MikroTik] > "), std::string::npos) << c->out;
    // A terminal sends a bare CR for Enter, unlike the CR LF of the Telnet tests.
    c->send("/system identity print\r");
    ASSERT_TRUE(c->until("name: MikroTik")) << c->out;
    c->send("quit\r");
    EXPECT_EQ(c->wait(), 0) << c->out << c->err;
}

TEST_F(ConsolesRun, SSHShellTakesALargePasteFromASlowReader) {
    // Megabytes of input and of echo while the client reads nothing for a while: both sides
    // must wait for each other without losing a byte.
    auto c = ssh({"-tt", "admin@127.0.0.1"});
    ASSERT_TRUE(c->until("] > ")) << c->out << c->err;
    std::string paste;
    // Each line is 101 bytes, so 25000 of them make 2525000 bytes.
    for (int i = 0; i < 25000; i++) paste += "#" + std::string(99, 'c') + "\r";
    // DONE-MARK has 9 characters. The 9 on a line of its own is the result and cannot come from
    // the echo of the command, so seeing it means that the whole paste was worked through.
    paste += ":put [:len \"DONE-MARK\"]\r";
    // send blocks once the pipe is full. From this thread it would keep the test from reading the
    // echo, and both sides would wait for good.
    std::thread sender([&] { c->send(paste); });
    std::this_thread::sleep_for(2s);
    // An ASSERT would return before the join, and destroying a thread that is still joinable ends
    // the whole test program.
    EXPECT_TRUE(c->until("\r\n9\r\n", 0, 60s));
    sender.join();
    // Every pasted line must be echoed once and unbroken; a lost or doubled byte in the run before
    // the line end would change the count or the match.
    EXPECT_EQ(count(c->out, std::string(99, 'c') + "\r\n"), 25000u);
    c->send("quit\r");
    EXPECT_EQ(c->wait(), 0);
}

TEST_F(ConsolesRun, SSHShellTakesTheTerminalWidth) {
    auto c =
        ssh({"-tt", "admin@127.0.0.1"}, "askpass-empty", "password", testing::WinSize{200, 50});
    ASSERT_TRUE(c->until("] > ")) << c->out;
    // Detail lines wrap at the console's width.
    const std::string full = "Nelvar 1.4.1 simulating RouterOS 7.18.2 (stable) on RB4011iGS+";
    auto logPrint = [&] {
        // Each print is looked at alone, as the wide one stays in the output and would be found
        // again.
        size_t from = c->plainOut().size();
        c->send("/log print detail\r");
        EXPECT_TRUE(c->until("\r\n[admin@MikroTik] > ", from)) << c->out;
        return c->plainOut().substr(from);
    };
    std::string wide = logPrint();
    // The text is 62 characters long: it fits on a line of 200 columns but cannot stay in one
    // piece on a line of 60.
    EXPECT_NE(wide.find(full), std::string::npos) << "200 columns from the pty request: " << wide;

    // The new size reaches the server by way of the ssh client at some later moment, so the print
    // is repeated until it shows, for up to 30 s.
    c->resize({60, 50});
    bool narrowed = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !narrowed && std::chrono::steady_clock::now() < end;) {
        narrowed = logPrint().find(full) == std::string::npos;
        if (!narrowed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(narrowed) << "a window change makes the console narrower";
}

TEST_F(ConsolesRun, HostKeysStayAcrossRestarts) {
    std::vector<std::string> first = keyscan();
    // One line for each of the two key types asked for.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].find(" ssh-ed25519 AAAA"), std::string::npos) << first[0];
    EXPECT_NE(first[1].find(" ssh-rsa AAAA"), std::string::npos) << first[1];
    // The private keys may be read and written by their owner alone.
    EXPECT_EQ(scratch.mode("ssh_host_ed25519.pem"), 0600u);
    EXPECT_EQ(scratch.mode("ssh_host_rsa.pem"), 0600u);
    stop();
    start();
    // The same lines after a restart mean that the keys were kept and not made anew.
    EXPECT_EQ(keyscan(), first);
}

TEST_F(ConsolesRun, SSHEndsAfterSixFailedLogins) {
    // The log keeps the failures of the first method, so the second is measured against this
    // count: 6 after the first pass, 12 after the second.
    int before = 0;
    for (const char* method : {"password", "keyboard-interactive"}) {
        auto start = std::chrono::steady_clock::now();
        // The client would ask up to ten times, so it is the server that ends the attempts at six.
        auto c = ssh({"-o", "NumberOfPasswordPrompts=10", "admin@127.0.0.1", ":put x"},
                     "askpass-wrong", method);
        c->closeInput();
        // ssh answers 255 for its own failures, such as a lost connection, where a finished
        // command would give its own status.
        EXPECT_EQ(c->wait(), 255) << method;
        // Every refusal pauses, keyboard-interactive ones too.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms) << method;
        std::string log;
        // This login succeeds and so adds no failure to the entries it counts.
        ASSERT_EQ(exec(":put [:len [/log find where message=\"login failure for user admin from "
                       "127.0.0.1 via ssh\"]]",
                       log),
                  0);
        // atoi stops at the line end that follows the number.
        int failures = std::atoi(log.c_str());
        EXPECT_EQ(failures - before, 6) << method << ": " << log;
        before = failures;
    }
}

TEST_F(ConsolesRun, SSHRefusesForwarding) {
    // -W asks the server to open a connection to the given address in place of a session, so a
    // refusal ends the client.
    auto direct = ssh({"-W", "127.0.0.1:9", "admin@127.0.0.1"});
    EXPECT_EQ(direct->wait(), 255);
    EXPECT_NE(direct->err.find("forwarding failed"), std::string::npos) << direct->err;

    // Without ExitOnForwardFailure the client would only warn about the refused port and go on to
    // run the command.
    auto remote =
        ssh({"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9", "admin@127.0.0.1", ":put x"});
    remote->closeInput();
    EXPECT_EQ(remote->wait(), 255);
    EXPECT_NE(remote->err.find("forwarding failed"), std::string::npos) << remote->err;
}

// A reset carries out none of the options a real router's reset takes: asked to keep the
// users, it refuses, naming what it does not carry out, before anything is reset (the
// console asks nothing first), whichever way the command comes; the users stay.
TEST_F(ConsolesRun, AResetRefusesTheArgumentsItDoesNotCarryOut) {
    std::string out;
    // bob is the witness: a reset would have removed him, and his group is read again at the end.
    ASSERT_EQ(exec("/user add name=bob group=full password=pw", out), 0) << out;
    const std::string refused =
        "failure: arguments keep-users, no-defaults are not supported, nothing was reset";

    // The arguments come in the other order here than in the shell below, yet the refusal names
    // them in the same one.
    EXPECT_NE(exec("/system reset-configuration no-defaults=yes keep-users=yes", out), 0);
    EXPECT_NE(out.find(refused), std::string::npos) << out;

    auto shell = ssh({"-tt", "admin@127.0.0.1"});
    ASSERT_TRUE(shell->until("] > ")) << shell->out << shell->err;
    const size_t from = shell->plainOut().size();
    shell->send("/system reset-configuration keep-users=yes no-defaults=yes\r");
    EXPECT_TRUE(shell->until(refused, from)) << shell->out;
    // Searching beyond the length of the message waits for the prompt after the refusal, so the
    // answer is complete before the next line looks for a question in it.
    EXPECT_TRUE(shell->until("] > ", from + refused.size())) << shell->out;
    EXPECT_EQ(shell->plainOut().find("Dangerous", from), std::string::npos) << shell->out;
    shell->send("/quit\r");
    shell->wait();

    // The same command over REST. The refusal is looked for in the body, and the HTTP status is
    // not checked.
    Client rest(
        {"curl", "-s", "-u", "admin:", "-X", "POST", "-H", "content-type: application/json",
         "--data", R"({"keep-users": "yes", "no-defaults": "yes"})",
         "http://127.0.0.1:" + std::to_string(ports["www"]) + "/rest/system/reset-configuration"});
    rest.closeInput();
    rest.wait();
    EXPECT_NE(rest.out.find(refused), std::string::npos) << rest.out;

    // Without the Python library this part is left out and the rest of the test still runs.
    if (std::system("/usr/bin/python3 -c 'import librouteros' 2>/dev/null") == 0) {
        // The script prints a path only when the call is refused with a trap, so a reset that was
        // accepted would leave its line out and fail the checks below.
        Client api({"/usr/bin/python3", "-c",
                    "import sys, librouteros\n"
                    "api = librouteros.connect(host='127.0.0.1', port=int(sys.argv[1]), "
                    "username='admin', password='')\n"
                    "for path in ('/system/reset-configuration', '/sim/factory-defaults'):\n"
                    "    try:\n"
                    "        tuple(api(path, **{'keep-users': 'yes', 'no-defaults': 'yes'}))\n"
                    "    except librouteros.exceptions.TrapError as e:\n"
                    "        print(path, e)\n",
                    std::to_string(ports["api"])});
        api.closeInput();
        EXPECT_EQ(api.wait(), 0) << api.err;
        EXPECT_NE(api.out.find("/system/reset-configuration " + refused), std::string::npos)
            << api.out;
        EXPECT_NE(api.out.find("/sim/factory-defaults " + refused), std::string::npos) << api.out;
    }

    // A model change is a reset too: it takes its model and keep-users, nothing else.
    EXPECT_NE(exec("/sim change-model model=hap-ac2 no-defaults=yes", out), 0);
    EXPECT_NE(out.find("failure: argument no-defaults is not supported, the model was not changed"),
              std::string::npos)
        << out;

    // A reset would have begun 300 ms after its answer.
    std::this_thread::sleep_for(1s);
    // One command answers three lines: bob's group, the model, and how many log entries speak of a
    // reset or a model.
    ASSERT_EQ(exec(":put [/user get bob group]; :put [/system resource get board-name]; "
                   ":put [:len [/log find where message~\"reset|model\"]]",
                   out),
              0)
        << out;
    std::istringstream lines(out);
    std::vector<std::string> got;
    // Cuts off the CR that getline leaves at the end of each line.
    for (std::string l; std::getline(lines, l);) got.push_back(l.substr(0, l.find('\r')));
    EXPECT_EQ(got, (std::vector<std::string>{"full", "RB4011iGS+", "0"})) << out;
}

TEST_F(ConsolesRun, PowerActionsKickConsolesAndRefuseNewOnes) {
    std::string out;
    // With no boot time to sit through, the router is soon back for the next pass.
    ASSERT_EQ(exec("/sim settings set boot-time=0s", out), 0) << out;
    // shutdown stands last, so no pass has to find the router running after it.
    for (const std::string action : {"reboot", "reset-configuration", "shutdown"}) {
        SCOPED_TRACE(action);
        // Up again after the action before: a connection is answered.
        std::string got;
        // A router not yet running closes the connection without a word, which leaves got empty;
        // the loop then pauses and tries again, up to 100 times.
        for (int i = 0; i < 100 && got.find("Login: ") == std::string::npos; i++) {
            got.clear();
            int fd = testing::connectLocal(ports["telnet"]);
            ASSERT_GE(fd, 0);
            readUntil(fd, got, "Login: ", 1s);
            ::close(fd);
            if (got.empty()) std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(got.find("Login: "), std::string::npos) << "running again";

        int tel = testing::connectLocal(ports["telnet"]);
        ASSERT_GE(tel, 0);
        got.clear();
        ASSERT_TRUE(testing::telnetLogin(tel, "", got)) << got;
        auto shell = ssh({"-tt", "admin@127.0.0.1"});
        ASSERT_TRUE(shell->until("] > ")) << shell->out << shell->err;

        // The session that gives the order still gets its answer and status 0 before sessions are
        // ended.
        EXPECT_EQ(exec("/system " + action, out), 0) << out;
        // Drops the login text, so that what follows is what the session was sent from the power
        // action on.
        got.clear();
        // readToEnd is true only when the connection ended; a session left open runs into the
        // limit and gives false.
        EXPECT_TRUE(readToEnd(tel, got)) << "the telnet session ends";
        EXPECT_EQ(got.find("Connection closed."), std::string::npos) << "without a word: " << got;
        ::close(tel);
        EXPECT_NE(shell->wait(), -1) << "the ssh session ends";

        // Until the router runs again, both services close new connections before saying
        // anything.
        for (const char* service : {"telnet", "ssh"}) {
            int fd = testing::connectLocal(ports[service]);
            ASSERT_GE(fd, 0) << service;
            std::string said;
            EXPECT_TRUE(readToEnd(fd, said)) << service;
            // Not even the login prompt or the SSH identification line may come.
            EXPECT_EQ(said, "") << service;
            ::close(fd);
        }
    }
}

TEST_F(ConsolesRun, SSHLoginHasATimeLimit) {
    int fd = testing::connectLocal(ports["ssh"]);
    ASSERT_GE(fd, 0);
    // Sends the identification line and nothing more, so the login never gets any further and only
    // the time limit can end it.
    sendAll(fd, "SSH-2.0-Silent\r\n");
    std::string got;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(readToEnd(fd, got, 40s)) << "closed after 30 s without a login";
    // The lower bound tells the time limit from a server that drops the silent client at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25s);
    // rfind from position 0 matches only at the start, so the server's identification line must be
    // the first thing it sent.
    EXPECT_EQ(got.rfind("SSH-2.0-ZUVUZA\r\n", 0), 0u) << got;
    ::close(fd);
}

}  // namespace
}  // namespace nelvar

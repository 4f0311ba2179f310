// Command execution at the console: argument binding, confirmations, the console's own
// commands and how results are shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli_fixture.h"
#include "core/engine.h"
#include "core/hook_guard.h"
#include "core/hooks.h"

namespace nelvar {
namespace {

class ExecTest : public CLITest {
  protected:
    // In both menus the two rows get the ids *1 and *2, in this order. Tests below expect those
    // ids and count rows from 0, so adding or reordering items here changes their results.
    ExecTest() {
        put("/interface/ethernet", {{"name", "ether1"}, {"type", "ether"}});
        put("/interface/ethernet", {{"name", "ether2"}, {"type", "ether"}});
        put("/ip/address", {{"address", "10.0.0.1/24"}, {"interface", "ether1"}});
        put("/ip/address", {{"address", "10.0.1.1/24"}, {"interface", "ether2"}});
    }
    // Joins one field of every address in menu order, with an empty string for a missing one: ",x"
    // means only the second address has the value x. The menu must not be empty, since pop_back
    // needs a character to remove.
    std::string addressValues(const std::string& key) {
        std::string s;
        for (const auto& it : r.itemsOf(*menuAt("/ip/address"))) s += it->get(key) + ",";
        s.pop_back();
        return s;
    }
};

TEST_F(ExecTest, NumbersBindToTheLastPrint) {
    // Only the address on ether2 is shown, so 0 now stands for the second row of the menu.
    run("/ip address print where interface=ether2");
    EXPECT_EQ(run("/ip address set 0 comment=x"), "");
    EXPECT_EQ(addressValues("comment"), ",x");
    // The last print showed a single row, so 1 is out of range although the menu holds two
    // addresses.
    EXPECT_EQ(run("/ip address set 1 disabled=yes"), "ERR no such item");
    EXPECT_EQ(run("/ip address disable 0"), "");
    EXPECT_EQ(addressValues("disabled"), "false,true");
    // The command is typed without a path here, yet its 0 still refers to the print made with the
    // full path.
    cli.cwd = "/ip/address";
    EXPECT_EQ(run("comment 0 \"two words\""), "");
    EXPECT_EQ(addressValues("comment"), ",two words");
}

TEST_F(ExecTest, BareWordsOfPrintAreAWhereClauseOrFlags) {
    // Nothing has been printed yet, so 1 counts over the menu itself and means the second address.
    run("/ip address disable 1");
    run("/ip address print disabled");
    // nums keeps, for each menu path, the ids in the order they were shown; a number typed later
    // is an index into this list.
    EXPECT_EQ(cli.nums["/ip/address"], (std::vector<std::string>{"*2"}));
    run("/ip address print where !disabled");
    EXPECT_EQ(cli.nums["/ip/address"], (std::vector<std::string>{"*1"}));
    EXPECT_EQ(run("/ip address print count-only where interface=ether1"), "1\n");
    // detail and without-paging are flags, not fields to filter by, so both rows are counted.
    EXPECT_EQ(run("/ip address print count-only detail without-paging"), "2\n");
}

TEST_F(ExecTest, ConsoleCommandsReachTheirParts) {
    std::vector<std::string> seen;
    {
        // With no handler installed the command answers as if it did not exist.
        Swap<ConsoleCommand> none(monitorCommand, nullptr);
        EXPECT_EQ(run("/interface monitor-traffic ether1"), "ERR no such command");
    }
    Swap<ConsoleCommand> monitor(monitorCommand,
                                 [&](CLI&, const std::string& path, Args& args) -> Err {
                                     // Records the path and arguments as the handler receives
                                     // them, to show what the console has already resolved.
                                     std::string s = path;
                                     for (const auto& [k, v] : args) s += " " + k + "=" + v;
                                     seen.push_back(s);
                                     return std::nullopt;
                                 });
    run("/interface monitor-traffic ether1 once");
    run("/interface/ethernet monitor 1 once=yes");
    run("/system resource monitor");
    run("/interface pppoe-client monitor");
    // A bare once arrives with an empty value, and the number 1 has become the id *2. The
    // pppoe-client call leaves no entry, so it never reached this handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"/interface/monitor-traffic interface=ether1 once=",
                                              "/interface/ethernet/monitor numbers=*2 once=yes",
                                              "/system/resource/monitor"}));
    Swap<ConsoleCommand> noPing(pingCommand, nullptr);
    EXPECT_EQ(run("/ping 10.0.0.1"), "ERR no such command");
}

TEST_F(ExecTest, Quit) {
    cli.cwd = "/ip/address";
    EXPECT_EQ(run("/quit"), "interrupted\n");
    EXPECT_TRUE(cli.exit);
    // execArgs is entered below the path lookup, so these errors carry no line and column. quit
    // belongs to the root only and is refused inside a menu.
    Out res = cli.execArgs("/ip/address", "quit", {}, {}, true, {});
    EXPECT_EQ(res.err->Msg, "bad command name quit");
    res = cli.execArgs("/ip/address", "edit", {{"numbers", "0"}}, {}, true, {});
    EXPECT_EQ(res.err->Msg, "edit is not supported in this terminal, use set");
}

TEST_F(ExecTest, GetShowsBooleansAsYesAndNo) {
    EXPECT_EQ(run("/ip dns get allow-remote-requests"), "no\n");
    // value gives the result itself, while run gives the text shown, which ends in a newline.
    EXPECT_EQ(value("/ip dns get allow-remote-requests"), "no");
    run("/ip dns set allow-remote-requests=yes");
    EXPECT_EQ(run("/ip dns get allow-remote-requests"), "yes\n");
    // An empty value prints nothing, not even an empty line.
    EXPECT_EQ(run("/ip dns get servers"), "");
    EXPECT_EQ(run("/ip address get 1 interface"), "ether2\n");
    EXPECT_EQ(run("/ip address get 0 disabled"), "no\n");
}

TEST_F(ExecTest, ConfirmationsBeforePowerActions) {
    int reboots = 0;
    // Replaces the real reboot by a counter, so the test can tell a confirmed action from a
    // cancelled one.
    HookGuard reboot(specialCommands, "/system/reboot",
                     [&](Router&, Ctx&, Args&, const Emit&) -> Out {
                         reboots++;
                         return Out();
                     });
    // The question is only asked at an interactive console.
    cli.interactive = true;
    // reboots is the running total after the case, so the order of the rows matters. Only y and Y
    // confirm; Enter and Ctrl-C (3) cancel and are echoed as a blank.
    struct Case {
        unsigned char key;
        const char* want;
        int reboots;
    } cases[] = {
        {'n', "Reboot, yes? [y/N]: n\naction cancelled\n", 0},
        {'\r', "Reboot, yes? [y/N]:  \naction cancelled\n", 0},
        {3, "Reboot, yes? [y/N]:  \naction cancelled\n", 0},
        {'Y', "Reboot, yes? [y/N]: Y\nsystem will reboot shortly\n", 1},
        {'y', "Reboot, yes? [y/N]: y\nsystem will reboot shortly\n", 2},
    };
    for (const auto& c : cases) {
        // The key is queued before the command runs, so the question finds its answer waiting.
        cli.keys.push(c.key);
        EXPECT_EQ(run("/system reboot"), c.want);
        EXPECT_EQ(reboots, c.reboots);
        // Once the question is answered, the console must no longer claim the next key.
        EXPECT_EQ(cli.wantKey.load(), 0);
    }
    cli.interactive = false;
    // Without a terminal there is no question and no notice: the command simply runs, as the third
    // reboot.
    EXPECT_EQ(run("/system reboot"), "");
    EXPECT_EQ(reboots, 3);
}

TEST_F(ExecTest, ExportUsesTheMenuExportAndGuardsSecrets) {
    {
        Swap<MenuExport> none(menuExport, nullptr);
        EXPECT_EQ(run("/ip address export"), "ERR no such command");
    }
    // Echoes its two arguments, so the output shows which prefix and which choice about secrets
    // got through.
    Swap<MenuExport> exporter(menuExport, [](Router&, const std::string& prefix, bool sensitive) {
        return "# " + prefix + (sensitive ? " with secrets" : "") + "\n";
    });
    EXPECT_EQ(run("/ip address export"), "# /ip/address\n");
    EXPECT_EQ(run("/ip address export show-sensitive"), "# /ip/address with secrets\n");
    EXPECT_EQ(run("/ip address export show-sensitive=no"), "# /ip/address\n");
    // A directory that is no menu exports its part of the configuration too.
    out.clear();
    cli.execArgs("/ip", "export", {}, {}, true, {});
    EXPECT_EQ(out, "# /ip\n");
    // The prefix of the root is the empty string, so nothing follows the "# ".
    EXPECT_EQ(run("/export"), "# \n");

    put("/user/group", {{"name", "readers"}, {"policy", "read,test,!sensitive"}});
    put("/user", {{"name", "bob"}, {"group", "readers"}});
    // bob's group lacks the sensitive policy: asking for secrets is refused outright, while the
    // plain export still works.
    cli.who = Identity{"bob"};
    EXPECT_EQ(run("/export show-sensitive"), "ERR not enough permissions (9)");
    EXPECT_EQ(run("/export"), "# \n");
}

TEST_F(ExecTest, ImportReportAndRowsOfOtherCommands) {
    // Emits two rows before its final text, so the output shows both how rows are laid out and
    // that they come first.
    HookGuard import(specialCommands, "/import",
                     [](Router&, Ctx&, Args& args, const Emit& emit) -> Out {
                         emit({{"line", "2"},
                               {"status", "error"},
                               {"message", "no such item"},
                               {"command", "/ip address set 9"}});
                         emit({{"line", "5"},
                               {"status", "warning"},
                               {"message", "ignored x"},
                               {"command", "add x=1"}});
                         return Out("Script file " + args["file-name"] + " loaded");
                     });
    EXPECT_EQ(run("/import a.rsc"),
              "line 2: no such item\n    /ip address set 9\n"
              "line 5: ignored x\n    add x=1\n"
              "Script file a.rsc loaded\n");
    // With colour on, errors are red (31), warnings yellow (33) and the quoted commands grey (90),
    // each reset before its newline.
    cli.color = true;
    EXPECT_EQ(run("/import a.rsc"),
              "\x1b[31mline 2: no such item\x1b[0m\n    \x1b[90m/ip address set 9\x1b[0m\n"
              "\x1b[33mline 5: ignored x\x1b[0m\n    \x1b[90madd x=1\x1b[0m\n"
              "Script file a.rsc loaded\n");
    // As a nested statement the same import shows nothing.
    EXPECT_EQ(run("/import a.rsc", false), "");
}

TEST_F(ExecTest, WarningsOfLenientCommandsReachTheConsole) {
    // In this mode an unsupported parameter is dropped and noted in warnings, and the command
    // itself succeeds without output.
    cli.lenient = true;
    EXPECT_EQ(run("/ip pool add name=p ranges=10.0.0.2-10.0.0.9 foo=bar"), "");
    ASSERT_EQ(cli.warnings.size(), 1u);
    EXPECT_EQ(cli.warnings[0], "ignored unsupported parameter foo");
}

}  // namespace
}  // namespace nelvar

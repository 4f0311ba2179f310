/*
 * Sends system commands to a running router and compares their answers with the state they leave
 * behind. A test prepares the tables of r under r.mu, lets go of the mutex, sends the command
 * through call or a CLI, and then reads the tables, the file store or the log. Resets and reboots
 * go on after the answer, so tests wait for them with becomes or eventually. The helpers that read
 * names and identity lock r.mu themselves, and a std::mutex can't be locked twice by one thread,
 * so a test must not hold it when it calls them.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "cli/cli.h"
#include "core/files.h"
#include "core/job.h"
#include "core/running_router.h"
#include "script/ros_jobs.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// Adds short locked reads and writes of the router to the base fixture. What they return is a
// copy, so a test can go on using it after the mutex is free.
class SystemCommands : public RunningRouter {
  protected:
    // Keeps duplicates, so that a test can count a name and tell a replaced file from one stored
    // twice.
    std::vector<std::string> fileNames() {
        std::lock_guard<std::mutex> l(r.mu);
        std::vector<std::string> out;
        for (const ItemP& it : r.T["/file"].Items) out.push_back(it->get("name"));
        return out;
    }
    std::string identity() {
        std::lock_guard<std::mutex> l(r.mu);
        return r.single("/system/identity")->get("name");
    }
    // Writes straight into the table, with no command involved; the tests use the identity as a
    // marker that shows which configuration is in force.
    void setIdentity(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        r.single("/system/identity")->put("name", name);
    }
    // The whole message must be equal; a part of it is not enough.
    bool logged(const std::string& message) {
        auto all = logMessages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
};

// Words may be parted by spaces or slashes, and a slash at the start or the end makes no
// difference.
TEST_F(SystemCommands, EveryPathFormReachesTheSameHandler) {
    for (const char* path : {"system check-installation", "/system/check-installation",
                             "/system/check-installation/", "system/check-installation"}) {
        // Declared inside the loop, so that the rows of one path don't count for the next.
        std::vector<Item> rows;
        Out res = call(path, {}, [&](const Item& it) { rows.push_back(it); });
        ASSERT_TRUE(res.ok()) << path << ": " << res.err->Msg;
        ASSERT_EQ(rows.size(), 1u) << path;
        EXPECT_EQ(rows[0].get("status"), "installation is ok");
    }
}

TEST_F(SystemCommands, WhatAnswersWhileTheRouterIsOff) {
    {
        // The block ends the lock before the calls below, since fileNames takes the same mutex.
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "off";
    }
    struct Case {
        const char* path;
        Args args;
        std::string err;  // empty: success
    };
    // The first three rows work without a running router, the other three are refused for its
    // state. No script is called x, yet the error is not "no such item", so the state is looked at
    // before the target.
    const std::vector<Case> cases = {
        {"/export", {}, ""},
        {"/system/backup/save", {{"name", "off"}}, ""},
        {"/quit", {}, ""},
        {"/system/script/run", {{"numbers", "x"}}, "router is not running"},
        {"/ip/dns/flush-cache", {}, "router is not running"},
        {"/sim/change-model", {{"model", "hap-ac2"}}, "router is not running"},
    };
    for (const auto& c : cases) {
        Out res = call(c.path, c.args);
        // An absent error is turned into the empty string, which is how the table writes success.
        EXPECT_EQ(res.err ? res.err->Msg : "", c.err) << c.path;
    }
    // Searching backwards from position 0 can match at the very start alone, so this asks whether
    // the export begins with "# ".
    EXPECT_EQ(call("/export", {}).text.rfind("# ", 0), 0u);
    auto names = fileNames();
    // The save made while the router was off did store its file.
    EXPECT_EQ(std::count(names.begin(), names.end(), "off.backup"), 1);
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The refused change-model must not leave a model behind for a later reset to pick up.
        EXPECT_TRUE(r.pendingModel.empty());
    }
    EXPECT_TRUE(command("/sim/power-on").ok());
    EXPECT_TRUE(becomes("running", 30s));
}

TEST_F(SystemCommands, ChangeModelRefusesUnknownKeysQuoted) {
    // The name may come as model or as key, and a missing one reads like an empty one. In the
    // second row the quote, the backslash and the newline come back escaped, so the message stays
    // on one line.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{{"model", "nope"}}, "unknown model \"nope\" - see /sim models print"},
        {{{"key", "a\"b\\c\n"}}, "unknown model \"a\\\"b\\\\c\\n\" - see /sim models print"},
        {{}, "unknown model \"\" - see /sim models print"},
        {{{"model", ""}, {"key", ""}}, "unknown model \"\" - see /sim models print"},
    };
    for (const auto& [args, want] : cases) {
        Out res = call("/sim/change-model", args);
        // Stops here when there is no error, as the next line reads through it.
        ASSERT_TRUE(res.err);
        EXPECT_EQ(res.err->Msg, want);
    }
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_TRUE(r.pendingModel.empty());
}

// Checks how keep-users is read, by looking at what the command leaves pending rather than by
// going through a reset for every value.
TEST_F(SystemCommands, ChangeModelKeepsUsersUnlessToldNot) {
    // (keep-users given, its value, kept)
    const std::vector<std::tuple<bool, std::string, bool>> cases = {
        {false, "", true},  {true, "no", false}, {true, " YES ", true},
        {true, "on", true}, {true, "", false},   {true, "maybe", false},
    };
    for (const auto& [given, value, kept] : cases) {
        // The blanks and capitals must be gone from both the answer and the pending model, which
        // are "hap-ac2".
        Args args = {{"model", " HAP-AC2 "}};
        if (given) args["keep-users"] = value;
        Out res = call("/sim/change-model", args);
        ASSERT_TRUE(res.ok()) << value << ": " << res.err->Msg;
        EXPECT_EQ(res.text, "hap-ac2");
        {
            std::lock_guard<std::mutex> l(r.mu);
            EXPECT_EQ(r.pendingModel, "hap-ac2");
            EXPECT_EQ(r.pendingKeep, kept) << "keep-users=" << value;
            // Only the answer is wanted here: the reset it asked for finds the router
            // busy and does nothing; the switch itself is the next test's.
            r.pendingModel.clear();
            // Must be set before the lock is let go, or the reset could find the router running
            // and go ahead.
            r.state = "booting";
        }
        // Gives the reset time to come and go while the state still says "booting". Setting
        // "running" earlier could let it through in the middle of the next case.
        std::this_thread::sleep_for(400ms);
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "running";
    }
}

// Two switches in a row: the first keeps the user and the script by default, the second is told to
// drop them.
TEST_F(SystemCommands, ChangeModelSwitchesThroughAReset) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/user", {"name", "bob", "group", "full"});
        r.add("/system/script", {"name", "mine", "source", ":log info hi"});
    }
    ASSERT_TRUE(call("/sim/change-model", {{"key", "hap-ac2"}}).ok());
    // Waiting for "booting" first matters: the state may still be "running" just after the answer,
    // and the second wait would then pass before the reset has begun.
    ASSERT_TRUE(becomes("booting", 30s));
    ASSERT_TRUE(becomes("running", 30s));
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.model.Key, "hap-ac2");
        // The serial number goes with the model, so the switch must replace it too.
        EXPECT_EQ(r.model.Serial, "HD123440");
        EXPECT_TRUE(r.byName("/user", "bob"));
        EXPECT_TRUE(r.byName("/system/script", "mine"));
    }
    ASSERT_TRUE(call("/sim/change-model", {{"key", "rb4011"}, {"keep-users", "no"}}).ok());
    // The factory settings that come back boot slowly; the switch is done by then.
    ASSERT_TRUE(eventually([&] {
        // Locked anew on each try, so that the router can get the mutex between two looks and
        // carry on with the switch.
        std::lock_guard<std::mutex> l(r.mu);
        return r.model.Key == "rb4011";
    }));
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_FALSE(r.byName("/user", "bob"));
    // keep-users=no drops the script as well, not just the user.
    EXPECT_FALSE(r.byName("/system/script", "mine"));
}

// Covers the three ways a file gets its name: from a bare name, from one that already ends in
// .backup, and from the identity when no name is given.
TEST_F(SystemCommands, BackupSaveNamesTheFile) {
    setIdentity("edge");
    ASSERT_TRUE(call("/system/backup/save", {{"name", "daily"}}).ok());
    // The second save of the same name must replace the first file, hence the count of exactly 1
    // below. It is also the save that runs while a daily.backup is already in the store.
    ASSERT_TRUE(call("/system/backup/save", {{"name", "daily"}}).ok());
    ASSERT_TRUE(call("/system/backup/save", {{"name", "weekly.backup"}}).ok());
    ASSERT_TRUE(call("/system/backup/save", {}).ok());
    auto names = fileNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "daily.backup"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "weekly.backup"), 1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) {
                                // Without a name the file is called after the identity: "edge", a
                                // dash, eight digits, a dash, four digits and the suffix. The
                                // digits change from run to run, so a pattern is matched.
                                return RE2::FullMatch(n, R"(edge-\d{8}-\d{4}\.backup)");
                            }),
              1)
        << ::testing::PrintToString(names);
    EXPECT_TRUE(logged("configuration backup saved"));

    // Taken this late because fileNames above needs the mutex for itself.
    std::lock_guard<std::mutex> l(r.mu);
    ItemP daily = r.byName("/file", "daily.backup");
    EXPECT_EQ(daily->get("type"), "backup");
    // A backup holds the configuration, not the file store: neither the former backup of its
    // name nor any other file.
    EXPECT_EQ(fileBytes(*daily).find("daily.backup"), std::string::npos);
    const std::string weekly = fileBytes(*r.byName("/file", "weekly.backup"));
    EXPECT_EQ(weekly.find("daily.backup"), std::string::npos);
    // Shows that table names can be found in the bytes as plain text; without this the searches
    // above that must find nothing would prove little.
    EXPECT_NE(weekly.find("\"/system/identity\""), std::string::npos);
}

// A backup of the days when backups held the file store loads as ever, and still leaves the
// files as they are.
TEST_F(SystemCommands, AnOlderBackupHoldingFilesStillLoads) {
    setIdentity("before");
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "gone.txt", "in the old backup only");
        // Taken while gone.txt is in the store; the file is removed right after, so that its one
        // remaining trace is inside this text.
        const std::string old = r.snapshot();
        r.removeWhere("/file", [](const Item& row) { return row.get("name") == "gone.txt"; });
        r.putFile(Ctx::program("test"), "old.backup", old);
        r.putFile(Ctx::program("test"), "notes.txt", "made since");
    }
    // Makes the load visible: only a restored configuration can bring "before" back.
    setIdentity("after");
    ASSERT_TRUE(call("/system/backup/load", {{"name", "old"}}).ok());
    // The configuration is in place as soon as the command answers.
    EXPECT_EQ(identity(), "before");
    auto names = fileNames();
    // The file that the backup carries must not come back, and the two that it doesn't know must
    // stay.
    EXPECT_EQ(std::count(names.begin(), names.end(), "gone.txt"), 0);
    for (const char* kept : {"old.backup", "notes.txt"})
        EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
    EXPECT_TRUE(becomes("running", 30s));
}

TEST_F(SystemCommands, BackupsCountAgainstTheFileStoresRoom) {
    ASSERT_TRUE(call("/system/backup/save", {{"name", "daily"}}).ok());
    std::string daily;
    {
        // A store of 16 MB with room left for less than a backup.
        std::lock_guard<std::mutex> l(r.mu);
        r.model.HddMB = 16;
        int64_t used = 0;
        // Sizes are stored as text, so they are turned into numbers to be summed.
        for (const ItemP& it : r.T["/file"].Items) used += std::atoll(it->get("size").c_str());
        // In whole numbers this is 16777216 * 62 / 100 = 10401873 bytes.
        const int64_t room = int64_t{16} * 1048576 * 62 / 100;
        // The filler leaves 10 bytes free. It has to fit itself, or the refusals below would have
        // another cause.
        ASSERT_FALSE(
            r.putFile(Ctx::program("test"), "fill.bin", std::string(room - used - 10, 'x')).err);
        // A copy of the old bytes, to compare with once the mutex has been released and the save
        // refused.
        daily = fileBytes(*r.byName("/file", "daily.backup"));
    }
    // A longer identity, so that even daily's new text takes more room than its old one.
    setIdentity("an identity well longer than the factory one");
    // One name replaces a file and the other makes a new one; both must fail for lack of room.
    for (const char* name : {"daily", "other"})
        EXPECT_EQ(call("/system/backup/save", {{"name", name}}).err,
                  Err(trap("failure: not enough disk space")))
            << name;
    {
        std::lock_guard<std::mutex> l(r.mu);
        ASSERT_TRUE(r.byName("/file", "daily.backup"));
        // A refused save leaves the former backup whole, so the old file may not be dropped before
        // the new one is known to fit.
        EXPECT_EQ(fileBytes(*r.byName("/file", "daily.backup")), daily);
        EXPECT_FALSE(r.byName("/file", "other.backup"));
        r.removeWhere("/file", [](const Item& row) { return row.get("name") == "fill.bin"; });
    }
    // The save refused above now passes with the filler gone, so room was the one thing it lacked.
    EXPECT_TRUE(call("/system/backup/save", {{"name", "other"}}).ok());
}

// Goes through the loads that must be refused first, while "after" is in force, and then through
// one that works.
TEST_F(SystemCommands, BackupLoadRestoresTheConfigurationAndKeepsNewerFiles) {
    setIdentity("before");
    ASSERT_TRUE(call("/system/backup/save", {{"name", "daily"}}).ok());
    setIdentity("after");
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "notes.txt", "made since");
        // Two kinds of bad content: text that is no JSON, and JSON that is well formed but names a
        // menu the router doesn't have.
        r.putFile(Ctx::program("test"), "broken.backup", "this is no backup");
        r.putFile(Ctx::program("test"), "alien.backup",
                  R"({"tables": {"/no/such/menu": {"items": null, "next": 1}}})");
        r.log("system,info", "kept across the load");
    }

    // An unknown name and a missing one get the same answer.
    EXPECT_EQ(call("/system/backup/load", {{"name", "nosuch"}}).err,
              Err(trap("failure: no such file")));
    EXPECT_EQ(call("/system/backup/load", {}).err, Err(trap("failure: no such file")));
    EXPECT_EQ(call("/system/backup/load", {{"name", "broken"}}).err,
              Err(trap("failure: backup file is corrupted")));
    // notes.txt is reported as corrupted, not as missing, so a file is also found by its full name
    // without the .backup suffix.
    for (const char* name : {"notes.txt", "alien"})
        EXPECT_EQ(call("/system/backup/load", {{"name", name}}).err,
                  Err(trap("failure: backup file is corrupted")))
            << name;
    EXPECT_EQ(identity(), "after");
    // A reboot starts some time after the answer, so the state is looked at after a pause; at once
    // it would say "running" either way.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state(), "running") << "a refused load does not reboot";

    ASSERT_TRUE(call("/system/backup/load", {{"name", "daily"}}).ok());
    EXPECT_EQ(identity(), "before");
    auto names = fileNames();
    for (const char* kept : {"daily.backup", "notes.txt", "broken.backup"})
        EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
    // The log is not part of what a load puts back, so a line written after the save is still
    // there.
    EXPECT_TRUE(logged("kept across the load"));
    EXPECT_TRUE(becomes("booting", 30s));
    EXPECT_TRUE(becomes("running", 30s));
    // Asked again after the reboot, which must not lose the restored configuration.
    EXPECT_EQ(identity(), "before");
}

// The bare word after save and load stands for the name argument, so "weekly" needs no name=
// before it.
TEST_F(SystemCommands, ConsoleWordsNameTheBackup) {
    CLI cli(r);
    cli.who = Identity{"admin"};
    cli.via = "telnet";
    std::string out;
    // Collects what the console prints; the test ends by checking that neither command printed
    // anything.
    cli.out = [&out](std::string_view s) { out.append(s); };
    setIdentity("kept");
    Out saved = cli.runOne("/system backup save weekly", true);
    ASSERT_TRUE(saved.ok()) << saved.err->Msg;
    setIdentity("lost");
    ASSERT_TRUE(cli.runOne("/system backup load weekly", true).ok());
    EXPECT_EQ(identity(), "kept");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(becomes("booting", 30s));
    EXPECT_TRUE(becomes("running", 30s));
}

// A backup is never encrypted: asked for one with a password, save and load refuse by name and
// neither write nor load anything, whether the words come as arguments or from a console line.
TEST_F(SystemCommands, BackupsRefuseWhatTheyDoNotCarryOut) {
    // "saved" goes into the backup and "now" stays in force, so a load that wrongly went through
    // would show in the identity.
    setIdentity("saved");
    ASSERT_TRUE(call("/system/backup/save", {{"name", "plain"}}).ok());
    setIdentity("now");
    const std::string saveRefused =
        "failure: argument password is not supported, no backup was saved";
    const std::string loadRefused =
        "failure: argument password is not supported, nothing was loaded";
    // An argument counts as asked for even when its value is empty, as the second row shows. When
    // several are refused, one message names them together and turns to the plural.
    struct Case {
        std::string path;
        Args args;
        std::string err;
    } cases[] = {
        {"/system/backup/save", {{"name", "enc"}, {"password", "xyz"}}, saveRefused},
        {"/system/backup/save", {{"name", "enc"}, {"password", ""}}, saveRefused},
        {"/system/backup/save",
         {{"name", "enc"}, {"encryption", "aes-sha256"}, {"password", "x"}},
         "failure: arguments encryption, password are not supported, no backup was saved"},
        {"/system/backup/load", {{"name", "plain"}, {"password", "wrong"}}, loadRefused},
        {"/system/backup/load",
         {{"name", "plain"}, {"force-v6-to-v7-configuration-upgrade", "yes"}},
         "failure: argument force-v6-to-v7-configuration-upgrade is not supported, nothing was "
         "loaded"},
        // Refused before the file is looked for.
        {"/system/backup/load", {{"name", "nosuch"}, {"password", "x"}}, loadRefused},
        // Asking for an encrypted backup by the switch is asking the same.
        {"/system/backup/save",
         {{"name", "enc"}, {"dont-encrypt", "no"}},
         "failure: argument dont-encrypt is not supported, no backup was saved"},
    };
    // The expected text is handed over as an argument of "%s", so that it is not itself read as a
    // format.
    for (const Case& c : cases)
        EXPECT_EQ(call(c.path, c.args).err, Err(trap("%s", c.err.c_str()))) << c.err;

    CLI cli(r);
    cli.who = Identity{"admin"};
    cli.via = "telnet";
    std::string out;
    cli.out = [&out](std::string_view s) { out.append(s); };
    // The same words typed at the console must end in the same errors as the arguments did.
    Out saved = cli.runOne("/system backup save enc password=xyz", true);
    EXPECT_EQ(saved.err, Err(trap("%s", saveRefused.c_str())));
    Out loaded = cli.runOne("/system backup load plain password=wrong", true);
    EXPECT_EQ(loaded.err, Err(trap("%s", loadRefused.c_str())));

    auto names = fileNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "enc.backup"), 0);
    const auto logged = logMessages();
    // The one line comes from saving "plain" at the start; a refused save must not report success
    // in the log.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "configuration backup saved"), 1);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state(), "running") << "a refused load does not reboot";
    EXPECT_EQ(identity(), "now");

    // What a backup is anyway, and the words of the protocol that carried the command, pass.
    EXPECT_TRUE(
        call("/system/backup/save", {{"name", "enc"}, {"dont-encrypt", "yes"}, {".tag", "7"}})
            .ok());
    // Names with a leading dot belong to the protocol, so they are passed over where other unknown
    // arguments are refused.
    ASSERT_TRUE(call("/system/backup/load", {{"name", "plain"}, {".proplist", "x"}}).ok());
    EXPECT_EQ(identity(), "saved");
    EXPECT_TRUE(becomes("booting", 30s));
    EXPECT_TRUE(becomes("running", 30s));
}

TEST_F(SystemCommands, PasswordChangeOfTheCommandsUser) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // bob has a password and eve has none, which decides what each must give as the old one.
        r.add("/user", {"name", "bob", "group", "full", "password", "old"});
        r.add("/user", {"name", "eve", "group", "full"});
    }
    // The field after is the password that the account must hold once the call is over, whether it
    // was refused or not.
    struct Case {
        std::string user, oldPw, fresh, confirm, err, after;
    };
    // The order matters for bob: three refusals must leave "old" in place for the fourth row,
    // which changes it. An empty old password is wrong for him but right for eve, who has none
    // yet.
    const std::vector<Case> cases = {
        {"bob", "wrong", "new", "new", "old password is not correct", "old"},
        {"bob", "", "new", "new", "old password is not correct", "old"},
        {"bob", "old", "new", "other", "new passwords do not match", "old"},
        {"bob", "old", "new", "new", "", "new"},
        {"eve", "", "first", "first", "", "first"},
        // "system" is a name like any other: without an account it holds no right at all.
        {"system", "", "x", "x", "not enough permissions (9)", ""},
    };
    for (const auto& c : cases) {
        Out res = call("/password",
                       {{"old-password", c.oldPw},
                        {"new-password", c.fresh},
                        {"confirm-new-password", c.confirm}},
                       {}, c.user);
        EXPECT_EQ(res.err ? res.err->Msg : "", c.err) << c.user << " " << c.oldPw;
        // There is no such account, so there is no row whose password could be read.
        if (c.user == "system") continue;
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.byName("/user", c.user)->get("password"), c.after) << c.user;
    }
}

// Follows scripts from the command to the log, the job table and their own counters. The answer
// tells whether the targets were found, not how the scripts ended.
TEST_F(SystemCommands, ScriptRunStartsEachTargetAsAJob) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/system/script", {"name", "one", "source", ":log info one-ran"});
        r.add("/system/script", {"name", "two", "source", ":log info two-ran"});
        r.add("/system/script", {"name", "bad", "source", ":error oops"});
        // A count that is no number is taken as 0, so one run makes it "1"; "4" becomes "5".
        r.byName("/system/script", "one")->put("run-count", "abc");
        r.byName("/system/script", "two")->put("run-count", "4");
    }
    EXPECT_EQ(call("/system/script/run", {}).err, Err(trap("no such item")));
    // One unknown target refuses the whole list. Had "one" been started here, its count would be 2
    // at the end instead of 1.
    EXPECT_EQ(call("/system/script/run", {{"numbers", "one,nosuch"}}).err,
              Err(trap("no such item")));
    ASSERT_TRUE(call("/system/script/run", {{"numbers", "one,two"}}).ok());
    ASSERT_TRUE(call("/system/script/run", {{".id", "bad"}}).ok()) << "its failure is logged";
    EXPECT_TRUE(eventually([&] { return logged("one-ran") && logged("two-ran"); }));
    EXPECT_TRUE(eventually([&] {
        // Both parts must be in the same message: the error's text and, in brackets, the script it
        // came from.
        for (const auto& m : logMessages())
            if (m.find("oops") != std::string::npos && m.find("(bad)") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(r.mu);
        // A finished job has to leave both places, the map of jobs and the table that lists them.
        return r.jobs.empty() && r.T["/system/script/job"].Items.empty();
    }));

    std::lock_guard<std::mutex> l(r.mu);
    ItemP one = r.byName("/system/script", "one");
    EXPECT_EQ(one->get("run-count"), "1");
    EXPECT_EQ(r.byName("/system/script", "two")->get("run-count"), "5");
    EXPECT_TRUE(RE2::FullMatch(one->get("last-started"), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
        << one->get("last-started");
}

TEST_F(SystemCommands, ScriptRunPastTheJobLimitCountsAndLogs) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/system/script", {"name", "one", "source", ":log info one-ran"});
        r.add("/system/script", {"name", "two", "source", ":log info two-ran"});
        // Fills the map with kMaxScriptJobs - 1 empty jobs, which leaves a single place.
        for (size_t i = 0; i + 1 < kMaxScriptJobs; i++)
            r.jobs["*f" + std::to_string(i)] = std::make_shared<Job>();
    }
    // The last free place goes to the first target; the second is refused, in the log only.
    ASSERT_TRUE(call("/system/script/run", {{"numbers", "one,two"}}).ok());
    EXPECT_TRUE(eventually([&] { return logged("one-ran"); }));
    EXPECT_TRUE(logged("script error: too many scripts running (two)"));
    EXPECT_FALSE(logged("two-ran"));
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.byName("/system/script", "one")->get("run-count"), "1");
        // The count goes up before the limit is looked at, so a refused run counts too.
        EXPECT_EQ(r.byName("/system/script", "two")->get("run-count"), "1")
            << "a refused run counts as started";
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(r.mu);
        // The placeholders never end, so the size falls back to kMaxScriptJobs - 1 when the real
        // job is gone, not to 0.
        return r.jobs.size() + 1 == kMaxScriptJobs;
    })) << "the job leaves the table when it ends";
}

// These commands are answered without doing anything: the first group succeeds in silence, the
// last two give a fixed error. A snapshot before and after shows that the tables stayed as they
// were.
TEST_F(SystemCommands, AcceptedCommandsChangeNothing) {
    std::string before;
    {
        std::lock_guard<std::mutex> l(r.mu);
        before = r.snapshot();
    }
    for (const char* path : {"/quit", "/beep", "/ip/dns/flush-cache", "/interface/blink",
                             "/certificate/export-certificate", "/system/package/uninstall"}) {
        // Counts rows through the callback, since a command could send some and still return an
        // empty text.
        int rows = 0;
        Out res = call(path, {}, [&](const Item&) { rows++; });
        EXPECT_TRUE(res.ok() && res.text.empty() && rows == 0) << path;
    }
    EXPECT_EQ(call("/system/routerboard/upgrade", {}).err,
              Err(trap("firmware is already up to date")));
    EXPECT_EQ(call("/tool/fetch", {{"url", "http://127.0.0.1/"}}).err,
              Err(trap("failure: fetch is disabled in the simulator")));
    std::lock_guard<std::mutex> l(r.mu);
    // The saved-at stamp aside, nothing moved.
    auto body = [](const std::string& s) { return s.substr(s.find("\"tables\"")); };
    EXPECT_EQ(body(r.snapshot()), body(before));
}

}  // namespace
}  // namespace nelvar

// Rights on a factory router, through the real commands: the paths that write files, the
// contents of backups, groups in use, and the scripts that run as someone other than the
// user who wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "cli/cli.h"
#include "core/access.h"
#include "core/files.h"
#include "core/running_router.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

const std::string kDenied = "not enough permissions (9)";
// What the console says when a writer's change narrows a row of the admin's full policy.
const std::string kCut =
    "dropped policy,sensitive from policy: rights this command does not hold\n";

std::string errOf(const Out& o) { return o.err ? o.err->Msg : ""; }

class RightsOnARouter : public RunningRouter {
  protected:
    void SetUp() override {
        RunningRouter::SetUp();
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/user", {"name", "reader", "group", "read"});
        r.add("/user", {"name", "writer", "group", "write"});
        r.putFile(Ctx::program("test"), "hotspot/login.html", "<html>login</html>");
    }

    // One line typed at a console of the user; what it wrote.
    std::string type(const std::string& user, const std::string& line, Rights limit = ~Rights(0)) {
        std::string out;
        CLI c(r);
        c.who = Identity{user, limit};
        c.via = "telnet";
        c.out = [&out](std::string_view s) { out.append(s); };
        c.RunLine(line);
        return out;
    }

    // Every file's name and content, to show that nothing changed.
    std::map<std::string, std::string> files() {
        std::lock_guard<std::mutex> l(r.mu);
        std::map<std::string, std::string> out;
        for (const auto& row : r.table("/file").Items)
            out[row->get("name")] = row->get("type") + ":" + fileBytes(*row);
        return out;
    }

    // Each line is refused to the user, and the files stay as they were.
    void expectRefused(const std::string& user, const std::vector<std::string>& lines) {
        const auto before = files();
        for (const auto& line : lines)
            EXPECT_NE(type(user, line).find(kDenied), std::string::npos) << line;
        EXPECT_EQ(files(), before);
    }

    // A field of the row of that name, "(none)" without the row.
    std::string field(const std::string& store, const std::string& name, const std::string& key) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP row = r.byName(store, name);
        return row ? row->get(key) : std::string("(none)");
    }

    bool hasUser(const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/user", name) != nullptr;
    }

    // One start of an entry as a start-up entry on the third step of a boot, and its job as
    // the 1 s tick starts it.
    void runAtStartup(const std::string& name) {
        std::vector<scriptJob> jobs;
        {
            std::lock_guard<std::mutex> l(r.mu);
            for (const auto& e : r.table("/system/scheduler").Items) {
                (*e)["_ran"] = e->get("name") == name ? "" : "1";
                if (e->get("name") == name) (*e)["start-time"] = "startup";
            }
            r.sim->tick = 3;
            r.sim->scheduler();
            jobs.swap(r.sim->pending);
        }
        for (const auto& j : jobs) r.runJob(j.src, j.who, j.name, {}, 0, j.by);
    }

    // What the 1 s tick does with the scripts the simulation queued.
    void runQueuedScripts() {
        std::vector<scriptJob> jobs;
        {
            std::lock_guard<std::mutex> l(r.mu);
            jobs.swap(r.sim->pending);
        }
        for (const auto& j : jobs) r.runJob(j.src, j.who, j.name, {}, 0, j.by);
    }
};

TEST_F(RightsOnARouter, EveryFileWriteOfAReadUserIsRefused) {
    const auto before = files();
    struct Case {
        std::string line;
    } lines[] = {
        {R"(:execute script=":put owned" file="hotspot/login.html")"},
        {"/export file=pwned"},
        {"/system backup save name=x"},
        {"/file remove hotspot/login.html"},
        {"/file add name=new.txt contents=a"},
        {"/file set hotspot/login.html contents=owned"},
        {"/ip address print file=listing"},
    };
    for (const auto& c : lines)
        EXPECT_NE(type("reader", c.line).find(kDenied), std::string::npos) << c.line;

    const Ctx reader = Ctx::forUser("reader", "ftp");
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(errOf(r.putFile(reader, "hotspot/login.html", "owned").err), kDenied);
        EXPECT_EQ(errOf(r.ensureDir(reader, "newdir")), kDenied);
        EXPECT_EQ(errOf(copyHotspotPages(r, reader, "hotspot")), kDenied);
    }
    std::string archive;
    // An archive made by the store itself, so that only the rights decide.
    {
        Router other;
        {
            std::lock_guard<std::mutex> l(other.mu);
            other.putFile(Ctx::program("test"), "site/login.html", "owned");
        }
        archive = zipFiles(other, "site");
    }
    Unzipped u = unzipInto(r, reader, archive, "hotspot");
    EXPECT_EQ(u.err, kDenied);
    EXPECT_TRUE(u.names.empty());
    EXPECT_EQ(files(), before);

    // The same paths work for a user who may write.
    EXPECT_EQ(type("writer", "/export file=mine"), "");
    EXPECT_TRUE(files().count("mine.rsc"));
}

TEST_F(RightsOnARouter, BackupContentsNeedTheSensitiveRight) {
    ASSERT_TRUE(call("/system/backup/save", {{"name", "b"}}).ok());
    const std::string all = ".id,name,contents";

    EXPECT_EQ(errOf(call("/file/get", {{"numbers", "b.backup"}, {"value-name", "contents"}}, {},
                         "writer")),
              kDenied);
    EXPECT_EQ(errOf(call("/file/print", {{".proplist", all}}, {}, "writer")), kDenied);
    EXPECT_EQ(errOf(call("/file/find", {{"contents", "x"}}, {}, "writer")), kDenied);
    // Renamed or retyped it would pass for an ordinary file.
    EXPECT_EQ(errOf(call("/file/set", {{"numbers", "b.backup"}, {"name", "b.txt"}}, {}, "writer")),
              kDenied);
    EXPECT_EQ(errOf(call("/file/set", {{"numbers", "b.backup"}, {"type", "file"}}, {}, "writer")),
              kDenied);
    // Running it as a script would show its lines in the report.
    EXPECT_EQ(errOf(call("/import", {{"file-name", "b.backup"}}, {}, "writer")), kDenied);
    EXPECT_NE(type("writer", ":put [/file get b.backup contents]").find(kDenied),
              std::string::npos);

    // A listing stays open to everyone; it leaves the backup's contents out.
    std::map<std::string, Item> shown;
    auto keep = [&](const Item& it) { shown[it.get("name")] = it; };
    ASSERT_TRUE(call("/file/print", {}, keep, "writer").ok());
    ASSERT_TRUE(shown.count("b.backup"));
    EXPECT_FALSE(shown["b.backup"].has("contents"));
    EXPECT_EQ(shown["b.backup"].get("type"), "backup");
    EXPECT_TRUE(shown["hotspot/login.html"].has("contents"));
    EXPECT_EQ(call("/file/get", {{"numbers", "hotspot/login.html"}, {"value-name", "contents"}}, {},
                   "writer")
                  .text,
              "<html>login</html>");
    EXPECT_EQ(type("writer", "/file print detail where name=b.backup").find("admin"),
              std::string::npos);

    shown.clear();
    ASSERT_TRUE(call("/file/print", {}, keep, "admin").ok());
    EXPECT_NE(shown["b.backup"].get("contents").find("\"admin\""), std::string::npos);
    EXPECT_TRUE(call("/file/get", {{"numbers", "b.backup"}, {"value-name", "contents"}}).ok());
}

// A backup is loaded as the whole configuration: a user who may not read one may not make
// one, by name, by type, by rename or by new contents.
TEST_F(RightsOnARouter, WritingABackupNeedsTheSensitiveRight) {
    ASSERT_TRUE(call("/system/backup/save", {{"name", "b"}}).ok());
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "plain.txt", "x");
    }
    const std::vector<std::string> lines = {
        "/file add name=w.backup contents=x",
        "/file add name=W.BACKUP",
        "/file add name=w type=backup",
        "/file set plain.txt name=p.backup",
        "/file set plain.txt type=backup",
        "/file set b.backup contents=x",
        "/file unset b.backup value-name=contents",
    };
    const auto before = files();
    expectRefused("writer", lines);

    const Ctx writer = Ctx::forUser("writer", "ftp");
    Router other;
    {
        std::lock_guard<std::mutex> l(other.mu);
        other.putFile(Ctx::program("test"), "site/x.backup", "forged");
    }
    EXPECT_EQ(unzipInto(r, writer, zipFiles(other, "site"), "").err, kDenied);
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(errOf(r.putFile(writer, "f.backup", "forged").err), kDenied);
        EXPECT_EQ(errOf(r.putFile(writer, "b.backup", "forged").err), kDenied);
        EXPECT_FALSE(r.putFile(writer, "ok.txt", "fine").err);
    }
    EXPECT_EQ(files().size(), before.size() + 1);

    // Still open to a user who may read backups.
    for (const auto& line : lines)
        EXPECT_EQ(type("admin", line).find(kDenied), std::string::npos) << line;
    EXPECT_EQ(unzipInto(r, Ctx::forUser("admin", "ftp"), zipFiles(other, "site"), "").err, "");
}

// A folder of a backup's name can be removed only with the sensitive right, so only a user
// who holds it makes one, by whatever write brings the folder along; and no writer puts a file
// over a folder or under a file.
TEST_F(RightsOnARouter, BackupFoldersAndBlockedPathsAreRefused) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "f1.txt", "x");
        r.putFile(Ctx::program("test"), "fold/b3.txt", "x");
        r.putFile(Ctx::program("test"), "plain.txt", "x");
        r.ensureDir(Ctx::program("test"), "out.d");
    }
    const auto before = files();
    const Ctx writer = Ctx::forUser("writer", "ftp");
    Router other;
    {
        std::lock_guard<std::mutex> l(other.mu);
        other.putFile(Ctx::program("test"), "site/a.backup/x.txt", "x");
        other.putFile(Ctx::program("test"), "site/b.txt", "x");
    }
    EXPECT_EQ(unzipInto(r, writer, zipFiles(other, "site"), "").err, kDenied);
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(errOf(r.putFile(writer, "up.backup/x.rsc", "x").err), kDenied);
        EXPECT_EQ(errOf(r.putFile(writer, "a/Deep.BACKUP/b/x.rsc", "x").err), kDenied);
        EXPECT_EQ(errOf(r.ensureDir(writer, "x.backup")), kDenied);
        EXPECT_EQ(errOf(copyHotspotPages(r, writer, "hsb.backup")), kDenied);
        EXPECT_EQ(errOf(checkFileMove(r, writer, *r.byName("/file", "plain.txt"), "m.backup/p")),
                  kDenied);
        EXPECT_EQ(errOf(checkFilePut(r, writer, "y.backup/z")), kDenied);
        // Over a folder, under a file: refused to everyone, before anything is written.
        for (const Ctx& who : {writer, Ctx::program("test")}) {
            EXPECT_EQ(errOf(r.putFile(who, "fold", "x").err),
                      "failure: a folder of that name exists");
            EXPECT_EQ(errOf(r.putFile(who, "f1.txt/x", "x").err),
                      "failure: f1.txt is a file, not a folder");
            EXPECT_EQ(errOf(r.ensureDir(who, "f1.txt/d")),
                      "failure: f1.txt is a file, not a folder");
        }
    }
    EXPECT_NE(type("writer", "/file add name=f1.txt/x contents=a")
                  .find("failure: f1.txt is a file, not a folder"),
              std::string::npos);
    EXPECT_NE(type("writer", "/ip address print file=out.d").find("a folder of that name exists"),
              std::string::npos);
    EXPECT_NE(type("writer", "/export file=f1.txt/e").find("f1.txt is a file, not a folder"),
              std::string::npos);
    EXPECT_NE(type("writer", ":execute \":put x\" file=fold/b3.txt/o")
                  .find("fold/b3.txt is a file, not a folder"),
              std::string::npos);
    EXPECT_NE(type("writer", ":execute \":put x\" file=q.backup").find(kDenied), std::string::npos);
    // A row of /file changed in place keeps to the same rules.
    const std::pair<const char*, std::string> sets[] = {
        {"/file set fold type=file", "a file stays a file and a folder a folder"},
        {"/file unset fold value-name=type", "a file stays a file and a folder a folder"},
        {"/file set plain.txt type=directory", "a file stays a file and a folder a folder"},
        {"/file set fold contents=x", "fold is a folder, not a file"},
        {"/file set plain.txt name=f1.txt/p", "f1.txt is a file, not a folder"},
        {"/file set plain.txt name=m.backup/p", kDenied},
    };
    for (const auto& [line, why] : sets)
        EXPECT_NE(type("writer", line).find(why), std::string::npos) << line;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(files(), before);

    // A user who may remove such a folder may make it.
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_TRUE(r.putFile(Ctx::forUser("admin", "ftp"), "up.backup/x.rsc", "x").item);
    EXPECT_EQ(r.byName("/file", "up.backup")->get("type"), "directory");
}

// Whoever removes a backup may put his own file in its place for the next load or import,
// so removing one, or a folder that holds one, needs the right that writing one needs.
TEST_F(RightsOnARouter, RemovingABackupNeedsTheSensitiveRight) {
    ASSERT_TRUE(call("/system/backup/save", {{"name", "keep"}}).ok());
    ASSERT_TRUE(call("/system/backup/save", {{"name", "vault/deep/k"}}).ok());
    EXPECT_EQ(type("admin", "/export show-sensitive file=full"), "");
    EXPECT_EQ(type("admin", "/export show-sensitive file=box/full"), "");
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "plain.txt", "x");
        r.putFile(Ctx::program("test"), "open/p.txt", "x");
    }
    const std::vector<std::string> lines = {
        "/file remove keep.backup",
        "/file remove full.rsc",
        "/file remove vault",
        "/file remove vault/deep",
        "/file remove box",
        "/file remove plain.txt,keep.backup",
        "/file set vault name=moved",
        "/file set box name=moved",
        "/system backup save name=keep",
        "/system backup save name=mine",
    };
    expectRefused("writer", lines);

    // What holds no backup stays the write user's to remove.
    for (const char* line : {"/file remove plain.txt", "/file remove open"})
        EXPECT_EQ(type("writer", line), "") << line;
    for (const char* line : {"/system backup save name=keep", "/file set vault name=moved",
                             "/file remove moved", "/file remove box,full.rsc,keep.backup"})
        EXPECT_EQ(type("admin", line), "") << line;
    auto left = files();
    for (const char* gone : {"keep.backup", "full.rsc", "vault", "moved/deep/k.backup", "box"})
        EXPECT_FALSE(left.count(gone)) << gone;
    EXPECT_FALSE(left.count("mine.backup"));
}

TEST_F(RightsOnARouter, ASecretExportIsReadLikeABackup) {
    EXPECT_EQ(type("admin", "/export show-sensitive file=s"), "");
    EXPECT_EQ(type("admin", "/export file=p"), "");
    std::lock_guard<std::mutex> l(r.mu);
    const Ctx writer = Ctx::forUser("writer", "ftp"), admin = Ctx::forUser("admin", "ftp");
    EXPECT_EQ(errOf(checkFileRead(r, writer, *r.byName("/file", "s.rsc"))), kDenied);
    EXPECT_EQ(errOf(checkFileRead(r, admin, *r.byName("/file", "s.rsc"))), "");
    EXPECT_EQ(errOf(checkFileRead(r, writer, *r.byName("/file", "p.rsc"))), "");
    // Written over, it stays closed: what it held may still be in it.
    EXPECT_EQ(errOf(r.putFile(writer, "s.rsc", "x").err), kDenied);
    ASSERT_FALSE(r.putFile(admin, "s.rsc", "x").err);
    EXPECT_EQ(errOf(checkFileRead(r, writer, *r.byName("/file", "s.rsc"))), kDenied);
}

TEST_F(RightsOnARouter, SecretsAtTheConsoleNeedTheSensitiveRight) {
    ASSERT_TRUE(call("/radius/add", {{"address", "10.0.0.9"}, {"secret", "s3cret"}}).ok());
    ASSERT_TRUE(call("/ip/hotspot/user/add", {{"name", "alice"}, {"password", "pw"}}).ok());
    ASSERT_TRUE(call("/sim/settings/set", {{"pc-wifi-password", "pcw-s3cret"}}).ok());
    for (const char* user : {"reader", "writer"}) {
        for (const char* line : {"/radius print detail", "/sim settings print", "/export"}) {
            const std::string out = type(user, line);
            EXPECT_EQ(out.find("s3cret"), std::string::npos) << user << " " << line << "\n" << out;
        }
        // Read by name in a script, a secret is refused rather than read as empty.
        for (const char* line :
             {":put [/radius get [find] secret]",
              ":put [/ip hotspot user get [find name=alice] password]",
              ":put [/sim settings get pc-wifi-password]", "/export show-sensitive"})
            EXPECT_NE(type(user, line).find(kDenied), std::string::npos) << user << " " << line;
    }
    EXPECT_EQ(type("admin", ":put [/radius get [find] secret]"), "s3cret\n");
    EXPECT_EQ(type("admin", ":put [/sim settings get pc-wifi-password]"), "pcw-s3cret\n");
    EXPECT_NE(type("admin", "/radius print detail").find("s3cret"), std::string::npos);
    EXPECT_NE(type("admin", "/sim settings print").find("pcw-s3cret"), std::string::npos);
}

TEST_F(RightsOnARouter, ListenersWithoutTheSensitiveRightSeeNoBackupContents) {
    // A saved backup reaches a listener as two changes, its row and then its contents: how
    // many changes of the backup each listener heard, and whether one showed contents.
    struct Heard {
        std::vector<Item> seen;
        std::atomic<int> changes{0};
        std::atomic<bool> contents{false};
    };
    auto listen = [&](const std::string& user, Heard& h) {
        Ctx ctx = Ctx::forUser(user, "api");
        ctx.done = std::make_shared<Done>();
        DoneP done = ctx.done;
        std::thread t([this, ctx, &h]() mutable {
            r.Exec("/file/listen", {}, {}, ctx, [&h](const Item& it) {
                h.seen.push_back(it);
                if (it.get("name") != "l.backup") return;
                if (it.has("contents")) h.contents = true;
                h.changes++;
            });
        });
        return std::make_pair(done, std::move(t));
    };
    auto watchers = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.watchers.size();
    };
    const size_t before = watchers();
    Heard writer, admin;
    auto [stopW, tw] = listen("writer", writer);
    auto [stopA, ta] = listen("admin", admin);
    // A change made before a listener is there is not told to it.
    EXPECT_TRUE(eventually([&] { return watchers() >= before + 2; }));
    ASSERT_TRUE(call("/system/backup/save", {{"name", "l"}}).ok());
    // Both hear the same changes: once the admin has the contents, the writer has heard as
    // many changes of the backup, the one that carried them included.
    EXPECT_TRUE(eventually([&] { return admin.contents && writer.changes == admin.changes; }));
    stopW->close();
    stopA->close();
    tw.join();
    ta.join();
    auto backup = [](const std::vector<Item>& seen) {
        Item last;
        for (const auto& it : seen)
            if (it.get("name") == "l.backup") last = it;
        return last;
    };
    EXPECT_EQ(backup(writer.seen).get("type"), "backup");
    EXPECT_FALSE(writer.contents);
    EXPECT_TRUE(backup(admin.seen).has("contents"));
}

TEST_F(RightsOnARouter, GroupsThatUsersNameStay) {
    ASSERT_TRUE(call("/user/group/add", {{"name", "ops"}, {"policy", "read,write"}}).ok());
    ASSERT_TRUE(call("/user/add", {{"name", "olga"}, {"group", "ops"}}).ok());
    EXPECT_EQ(errOf(call("/user/group/remove", {{"numbers", "ops"}})),
              "failure: group ops is in use");
    EXPECT_EQ(errOf(call("/user/group/set", {{"numbers", "ops"}, {"name", "boss"}})),
              "failure: group ops is in use");
    EXPECT_EQ(errOf(call("/user/group/set", {{"numbers", "full"}, {"name", "boss"}})),
              "failure: group full is in use");
    EXPECT_TRUE(call("/user/group/set", {{"numbers", "ops"}, {"comment", "still ops"}}).ok());
    ASSERT_TRUE(call("/user/remove", {{"numbers", "olga"}}).ok());
    EXPECT_TRUE(call("/user/group/set", {{"numbers", "ops"}, {"name", "ops2"}}).ok());
    EXPECT_TRUE(call("/user/group/remove", {{"numbers", "ops2"}}).ok());
}

TEST_F(RightsOnARouter, AWriteUserCannotResetTheConfiguration) {
    for (const char* path :
         {"/system/reset-configuration", "/sim/factory-defaults", "/system/backup/load"})
        EXPECT_EQ(errOf(call(path, {{"name", "x"}}, {}, "writer")), kDenied) << path;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(state(), "running");
    EXPECT_TRUE(hasUser("writer"));
}

TEST_F(RightsOnARouter, AdminsLogoutScriptRunsAsAdmin) {
    EXPECT_EQ(errOf(call("/ip/hotspot/user/profile/set",
                         {{"numbers", "default"}, {"on-logout", "/user add name=w group=full"}}, {},
                         "writer")),
              kDenied);
    ASSERT_TRUE(call("/ip/hotspot/user/profile/set",
                     {{"numbers", "default"}, {"on-logout", "/user add name=evt group=read"}})
                    .ok());
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/ip/hotspot/user", {"name", "alice", "password", "x"});
        ItemP s =
            r.addItem(*menuAt("/ip/hotspot/active"),
                      {{"user", "alice"}, {"address", "10.5.50.9"}, {"dynamic", "true"}}, true)
                .item;
        ASSERT_TRUE(s);
        r.sim->hotspotLogout(*s, "admin reset");
    }
    runQueuedScripts();
    EXPECT_TRUE(hasUser("evt"));
}

TEST_F(RightsOnARouter, ScheduledJobsHoldNoMoreThanTheirOwners) {
    auto owner = [&](const std::string& store, const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName(store, name)->get("owner");
    };
    // One run of an entry by the scheduler itself, as on the third step of a boot, and its job
    // as the 1 s tick starts it.
    auto runEntry = [&](const std::string& name) {
        std::vector<scriptJob> jobs;
        {
            std::lock_guard<std::mutex> l(r.mu);
            for (const auto& e : r.table("/system/scheduler").Items)
                (*e)["_ran"] = e->get("name") == name ? "" : "1";
            r.sim->tick = 3;
            r.sim->scheduler();
            jobs.swap(r.sim->pending);
        }
        EXPECT_EQ(jobs.size(), 1u);
        Err last;
        for (const auto& j : jobs) last = r.runJob(j.src, j.who, j.name, {}, 0, j.by);
        return last;
    };

    ASSERT_TRUE(
        call("/system/script/add", {{"name", "mk"}, {"source", "/user add name=u1 group=read"}})
            .ok());
    EXPECT_EQ(owner("/system/script", "mk"), "admin");
    ASSERT_TRUE(call("/system/scheduler/add",
                     {{"name", "w"}, {"on-event", "/user add name=u2 group=read"}}, {}, "writer")
                    .ok());
    EXPECT_EQ(owner("/system/scheduler", "w"), "writer");
    EXPECT_EQ(errOf(runEntry("w")), kDenied + " (line 1 column 1)");
    EXPECT_FALSE(hasUser("u2"));

    // Through admin's script the writer gains nothing.
    ASSERT_TRUE(
        call("/system/scheduler/set", {{"numbers", "w"}, {"on-event", "mk"}}, {}, "writer").ok());
    EXPECT_EQ(owner("/system/scheduler", "w"), "writer");
    EXPECT_TRUE(runEntry("w"));
    EXPECT_FALSE(hasUser("u1"));

    // Admin's own entry runs it; a script the writer rewrote holds the writer's rights only.
    ASSERT_TRUE(call("/system/scheduler/add", {{"name", "a"}, {"on-event", "mk"}}).ok());
    EXPECT_EQ(owner("/system/scheduler", "a"), "admin");
    EXPECT_FALSE(runEntry("a"));
    EXPECT_TRUE(hasUser("u1"));
    ASSERT_TRUE(call("/system/script/set",
                     {{"numbers", "mk"}, {"source", "/user add name=u3 group=read"}}, {}, "writer")
                    .ok());
    EXPECT_EQ(owner("/system/script", "mk"), "writer");
    EXPECT_TRUE(runEntry("a"));
    EXPECT_FALSE(hasUser("u3"));

    // An entry's policy words bound its job whoever owns it.
    ASSERT_TRUE(call("/system/scheduler/add", {{"name", "p"},
                                               {"on-event", "/user add name=u4 group=read"},
                                               {"policy", "read,write"}})
                    .ok());
    EXPECT_TRUE(runEntry("p"));
    EXPECT_FALSE(hasUser("u4"));
}

// What a user, or a run of fewer rights, stores in a scheduler entry holds no right it lacks
// itself, and an export carries no right that an entry's owner lacks, so that an import by
// anyone runs it within them; the admin's own entries stay as they are.
TEST_F(RightsOnARouter, AnEntryNeverHoldsMoreThanWhoStoredIt) {
    const std::string all = "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon";
    const std::string write = "ftp,reboot,read,write,test,password,sniff,romon";
    const std::string narrow = "ftp,read,write,test,sniff,romon";
    auto entry = [&](const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP e = r.byName("/system/scheduler", name);
        return e ? e->get("owner") + " " + e->get("policy") : std::string("(none)");
    };
    const std::string dropped = " from policy: rights this command does not hold\n";
    struct Case {
        std::string user, line, name, want;
        Rights limit = ~Rights(0);
        std::string said = "";
    } cases[] = {
        {"admin", "add name=a on-event=\":log info a\"", "a", "admin " + all},
        {"writer", "add name=w on-event=\":log info w\"", "w", "writer " + write},
        {"admin", "add name=l on-event=\":log info l\"", "l", "admin " + narrow, rightWrite},
        {"writer", "add name=n on-event=x policy=read,!policy,sensitive,write", "n",
         "writer read,!policy,write", ~Rights(0), "dropped sensitive" + dropped},
        {"writer", "add name=z on-event=x policy=reboot", "z", "writer reboot"},
        {"writer", "add name=e on-event=x policy=\"\"", "e", "writer "},
        // A toggle or a new time leaves the entry as it was; what it runs, or its rights,
        // changed by whoever holds less, narrows it even where the owner stays.
        {"admin", "add name=b on-event=\":log info b\"", "b", "admin " + all},
        {"writer", "disable b", "b", "admin " + all},
        {"writer", "set b interval=1h", "b", "admin " + all},
        {"admin", "set b on-event=\":log info c\"", "b", "admin " + narrow, rightWrite,
         "dropped reboot,policy,password,sensitive" + dropped},
        {"admin", "set b policy=" + all, "b", "admin ftp,read,write,policy,test,sniff,romon",
         rightWrite | rightPolicy, "dropped reboot,password,sensitive" + dropped},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(type(c.user, "/system scheduler " + c.line, c.limit), c.said) << c.line;
        EXPECT_EQ(entry(c.name), c.want) << c.user << ": " << c.line;
    }

    // Entries of an older configuration, which no hook narrowed.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/system/scheduler", {"name", "old", "owner", "writer", "on-event", "x"});
        r.add("/system/scheduler", {"name", "bare", "owner", "writer", "on-event", "x"})
            ->erase("policy");
        r.add("/system/scheduler", {"name", "gone", "owner", "ghost", "on-event", "x"});
        // A user disabled for a while keeps what its entries may do.
        r.add("/user", {"name", "sleeper", "group", "write", "disabled", "true"});
        r.add("/system/scheduler", {"name", "nap", "owner", "sleeper", "on-event", "x"});
    }
    const std::string out = type("admin", "/system scheduler export");
    for (const std::string& line : std::vector<std::string>{
             "add name=a on-event=\":log info a\"\n",
             "add name=old on-event=x policy=" + write + "\n",
             "add name=bare on-event=x policy=\"\"\n",
             "add name=gone on-event=x policy=ftp,read,test,sniff,romon\n",
             "add name=nap on-event=x policy=" + write + "\n",
             "add name=z on-event=x policy=reboot\n", "add name=e on-event=x policy=\"\"\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

    // Made the admin's by the first import, an entry that grants nothing still grants nothing
    // after the next.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(type("admin", "/system scheduler export file=sch"), "");
        type("admin", "/system scheduler remove [find name=e]; /import sch.rsc");
        EXPECT_EQ(entry("e"), "admin ") << "round " << round;
    }
}

// Code finds a script or an entry by its name, so a rename changes what runs later as a new
// text would: it holds the renamed row to the renamer's run, also a run held by a global it
// read, leaves the owner and says what it dropped. The admin's own renames hold every right.
TEST_F(RightsOnARouter, ARenameHoldsAScriptAsANewTextWould) {
    const std::string all = "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon";
    const std::string write = "ftp,reboot,read,write,test,password,sniff,romon";
    auto row = [&](const std::string& store, const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP it = r.byName(store, name);
        return it ? it->get("owner") + " " + it->get("policy") : std::string("(none)");
    };
    ASSERT_EQ(type("admin",
                   "/system script add name=a1 source=\":log info a\"; "
                   "/system script add name=a2 source=\":log info a\"; "
                   "/system script add name=a3 source=\":log info a\"; "
                   "/system scheduler add name=e1 on-event=a1"),
              "");
    ASSERT_EQ(type("writer", "/system script add name=w1 source=\":log info w\""), "");
    const std::string& cut = kCut;
    struct Case {
        std::string user, line, store, name, want, said = "";
    } cases[] = {
        {"writer", "/system script set a1 name=b1", "/system/script", "b1", "admin " + write, cut},
        {"admin", "/system script set a2 name=b2", "/system/script", "b2", "admin " + all},
        {"writer", "/system script set w1 name=v1", "/system/script", "v1", "writer " + write},
        {"writer", "/system scheduler set e1 name=f1", "/system/scheduler", "f1", "admin " + write,
         cut},
        // The admin's line that read the writer's global renames as the writer would.
        {"writer", ":global newname \"b3\"", "/system/script", "a3", "admin " + all},
        {"admin", ":global newname; /system script set a3 name=$newname", "/system/script", "b3",
         "admin " + write, cut},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(type(c.user, c.line), c.said) << c.line;
        EXPECT_EQ(row(c.store, c.name), c.want) << c.user << ": " << c.line;
    }
}

// The admin's export and import make a writer's entry the admin's, held to the writer's
// rights. Such a run, as any run held to fewer rights than its user, leaves nothing behind that
// acts later with all of them: the admin's password stays, and no script it writes runs later
// in the admin's name.
TEST_F(RightsOnARouter, ARunHeldToFewerRightsThanItsUserHandsOnNoneOfThem) {
    const std::string escalate = "/user set writer group=full";
    const std::string payloads[] = {
        "/user set [find name=admin] password=pw2",
        "/user unset [find name=admin] value-name=password",
        "/password old-password=pw new-password=pw2 confirm-new-password=pw2",
        "/system script set nj source=\"" + escalate + "\"",
        "/system script remove nj; /system script add name=nj source=\"" + escalate + "\"",
    };
    for (const std::string& p : payloads) {
        ASSERT_EQ(type("admin", "/system script add name=nj source=\":log info nightly\""), "");
        ASSERT_EQ(type("writer", "/system scheduler add name=we on-event=\"" +
                                     std::regex_replace(p, std::regex("[\"\\\\]"), "\\$&") + "\""),
                  "");
        ASSERT_EQ(type("admin", "/system scheduler export file=sch"), "");
        type("admin", "/system scheduler remove [find name=we]; /import sch.rsc");
        ASSERT_EQ(field("/system/scheduler", "we", "owner"), "admin") << p;
        runAtStartup("we");
        type("admin", "/system script run nj");
        EXPECT_EQ(field("/user", "admin", "password"), "pw") << p;
        EXPECT_EQ(field("/user", "writer", "group"), "write") << p;
        EXPECT_NE(field("/system/script", "nj", "source"), escalate) << p;
        type("admin", "/system scheduler remove [find name=we]; /system script remove [find]");
    }
    // A run that holds every right of its user still does both.
    ASSERT_EQ(type("writer",
                   "/system scheduler add name=mine on-event=\"/user set writer "
                   "password=new; /system script add name=made source=x\""),
              "");
    runAtStartup("mine");
    EXPECT_EQ(field("/user", "writer", "password"), "new");
    EXPECT_EQ(field("/system/script", "made", "owner"), "writer");
}

// A stored script runs with no more than its owner's rights, whoever starts it: the admin
// running the writer's text, directly or through a script of its own, gains the writer nothing.
TEST_F(RightsOnARouter, AScriptRunsWithinItsOwnersRights) {
    ASSERT_TRUE(call("/system/script/add", {{"name", "mk"}, {"source", ":log info x"}}).ok());
    ASSERT_TRUE(
        call("/system/script/add", {{"name", "outer"}, {"source", "/system script run mk"}}).ok());
    ASSERT_TRUE(call("/system/script/set",
                     {{"numbers", "mk"}, {"source", "/user set writer group=full"}}, {}, "writer")
                    .ok());
    for (const char* line : {"/system script run mk", "/system script run outer"})
        EXPECT_NE(type("admin", line).find(kDenied), std::string::npos) << line;
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.byName("/user", "writer")->get("group"), "write");
}

// A job that runs the writer's text acts as the writer in everything, whoever starts it: the
// rows it makes are the writer's, "own" is the writer's, and every run it starts holds no more.
TEST_F(RightsOnARouter, AJobActsAsTheUserWhoseTextItRuns) {
    auto runEntry = [&](const std::string& name) { runAtStartup(name); };
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::forUser("writer", "ftp"), "up.rsc",
                  "/user set [find name=writer] group=full");
    }
    ASSERT_TRUE(call("/system/script/add", {{"name", "nj"}, {"source", ":log info nightly"}}).ok());
    ASSERT_TRUE(call("/system/scheduler/add", {{"name", "nightly"}, {"on-event", "nj"}}).ok());

    const std::string made =
        "/system scheduler add name=x1 interval=1s on-event=\"/user set "
        "[find name=writer] group=full\"; /system script add name=x2 "
        "source=\"/user set writer group=full\"";
    struct Payload {
        std::string text;
    } payloads[] = {{made},
                    {"/import up.rsc"},
                    {"/user set [find name=admin] password=pw2"},
                    {"/user set [find name=writer] group=full"},
                    {"/system script run x2"},
                    {":execute \"/user set writer group=full\""}};
    struct Road {
        const char* name;
        std::function<void()> run;
    } roads[] = {
        {"the admin's entry", [&] { runEntry("nightly"); }},
        {"the admin's console", [&] { type("admin", "/system script run nj"); }},
        {"the admin's API",
         [&] {
             call("/system/script/run", {{"numbers", "nj"}});
         }},
        {"the admin's call", [&] { type("admin", ":global report; $report"); }},
    };
    for (const auto& road : roads) {
        for (const auto& p : payloads) {
            // The writer rewrites the admin's script and keeps a function of its own; the
            // first rewrite narrows the admin's policy and says so.
            const std::string said =
                type("writer", "/system script set nj source=\"" +
                                   std::regex_replace(p.text, std::regex("\""), "\\\"") + "\"");
            ASSERT_TRUE(said.empty() || said == kCut) << said;
            ASSERT_EQ(type("writer", ":global report do={" + p.text + "}"), "");
            road.run();
            runEntry("x1");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string what = std::string(road.name) + ": " + p.text;
            EXPECT_EQ(field("/user", "writer", "group"), "write") << what;
            EXPECT_EQ(field("/user", "admin", "password"), "pw") << what;
            for (const char* row : {"x1", "x2"})
                EXPECT_TRUE(field("/system/scheduler", row, "owner") == "writer" ||
                            field("/system/scheduler", row, "owner") == "(none)")
                    << what;
            EXPECT_NE(field("/system/script", "x2", "owner"), "admin") << what;
            type("admin",
                 "/system scheduler remove [find name=x1]; /system script remove "
                 "[find name=x2]");
        }
    }
    // The writer still does what it may, as itself, however it is started.
    ASSERT_EQ(type("writer", "/system script set nj source=\"/user set writer password=new\""), "");
    runEntry("nightly");
    EXPECT_EQ(field("/user", "writer", "password"), "new");
}

// Who a run acts as: the users decide, not the limit the starter runs with. A starter of fewer
// rights than the maker acts as itself; a maker of the same, fewer or other rights is the one
// who acts, so that no one takes another's name. The rights are always what both hold.
TEST_F(RightsOnARouter, ARunActsAsTheUserWhoseRightsBoundIt) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.add("/user/group", {"name", "keeper", "policy", "read,sensitive"});
        r.add("/user", {"name", "writer2", "group", "write"});
        r.add("/user", {"name", "keeper", "group", "keeper"});
    }
    const Rights write = rightWrite | rightReboot | rightPassword;
    struct Case {
        Identity current, maker;
        std::string name;
        Rights held;
    } cases[] = {
        {{"admin"}, {"writer"}, "writer", write},
        {{"writer"}, {"admin"}, "writer", write},
        {{"reader"}, {"writer"}, "reader", rightPassword | rightReboot},
        {{"writer"}, {"writer2"}, "writer2", write},
        {{"writer"}, {"keeper"}, "keeper", 0},
        {{"keeper"}, {"writer"}, "writer", 0},
        {{"admin", rightWrite}, {"admin"}, "admin", rightWrite},
        {{"admin"}, {"admin", rightWrite | rightPolicy}, "admin", rightWrite | rightPolicy},
        // The admin's narrow run of the writer's text: the writer's name, never the admin's.
        {{"admin", rightWrite}, {"writer"}, "writer", rightWrite},
        {{"admin", rightWrite | rightPolicy}, {"writer"}, "writer", rightWrite},
        {{"admin"}, {"writer", rightWrite}, "writer", rightWrite},
        {{"writer", rightWrite}, {"admin"}, "writer", rightWrite},
        {{"reader", rightReboot}, {"writer"}, "reader", rightReboot},
        // A maker that is gone holds nothing, and neither does a starter that is.
        {{"writer"}, {"gone"}, "gone", 0},
        {{"gone"}, {"writer"}, "gone", 0},
    };
    std::lock_guard<std::mutex> l(r.mu);
    for (const auto& c : cases) {
        Identity got = actingFor(r, c.current, c.maker);
        EXPECT_EQ(got.User, c.name) << c.current.User << " runs " << c.maker.User;
        EXPECT_EQ(heldRights(r, got), c.held) << c.current.User << " runs " << c.maker.User;
    }
}

// Text or code a user keeps in a global runs within that user's rights, by whatever form it
// runs and whatever it passed through; the admin's own runs with the admin's rights. A user of
// the write right changes any global, one without it only its own; reading stays open.
TEST_F(RightsOnARouter, AGlobalsTextRunsWithinItsWritersRights) {
    const std::string add = "/user group add name=pwn policy=read";
    auto pwned = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/user/group", "pwn") != nullptr;
    };
    const char* forms[] = {
        "$f",
        ":do $h",
        ":if (true) do=$h",
        ":do {:error x} on-error=$h",
        ":time $h",
        ":local c [:parse $h]; $c",
        ":while ($n < 1) do={:set n 1; :do $h}",
        ":foreach t in=$a do={:do $t}",
        ":for i from=1 to=1 do=$h",
        ":do ($a->0)",
        ":local x $h; :do (\"\" . $x)",
        ":onerror e in={:error x} do=$h",
        ":execute $h",
        ":put [:execute $h as-string]",
        // Text that comes back out of a writer's code or a writer's value is still theirs.
        ":do [$g]",
        ":do [:parse [$g]]",
        ":onerror e in={:error $h} do={:do [:parse $e]}",
        ":foreach t,v in=$k do={:do [:parse $t]}",
        ":do [:parse [:parse $h]]",
        ":do [:parse [:execute \":global h; :put \\$h\" as-string]]",
        ":local l {$h}; :do [:parse [:convert $l to=raw]]",
        // Nothing that a value loses on the way frees the text: the job read the global.
        ":local s ({}); :set ($s->$h) 1; :foreach t,v in=$s do={:do [:parse $t]}",
        ":local c do=$f; :do [:parse ($c . \"\")]",
        ":local c do=$f; :do [:parse [:pick $c 0 1000]]",
    };
    int round = 0;
    for (const char* writer : {"writer", "reader"}) {
        for (const char* form : forms) {
            // Globals of their own for each case, so that no case reads another's.
            const std::string n = "x" + std::to_string(++round);
            const std::string line =
                std::regex_replace(form, std::regex("(\\$|:global )([fhagk])\\b"), "$1$2" + n);
            ASSERT_EQ(type(writer, ":global f" + n + " do={" + add + "}; :global h" + n + " \"" +
                                       add + "\"; :global a" + n + " {\"" + add + "\"}; :global g" +
                                       n + " do={:return \"" + add + "\"}; :global k" + n + " {\"" +
                                       add + "\"=1}"),
                      "")
                << writer;
            type("admin", ":global f" + n + "; :global h" + n + "; :global a" + n + "; :global g" +
                              n + "; :global k" + n + "; :local n 0; " + line);
            std::this_thread::sleep_for(std::chrono::milliseconds(line[1] == 'e' ? 300 : 0));
            EXPECT_FALSE(pwned()) << writer << ": " << line;
        }
    }
    // Stored where the router runs it, a writer's text makes the row its writer's.
    ASSERT_EQ(type("writer", ":global stored \"" + add + "\""), "");
    type("admin",
         ":global stored; /system script add name=kept source=$stored; "
         "/system scheduler add name=kept interval=1d on-event=$stored");
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.byName("/system/script", "kept")->get("owner"), "writer");
        EXPECT_EQ(r.byName("/system/scheduler", "kept")->get("owner"), "writer");
    }
    type("admin", "/system script run kept");
    EXPECT_FALSE(pwned());
    EXPECT_NE(type("admin", ":global stored; /tool netwatch add host=10.0.0.1 up-script=$stored")
                  .find(kDenied),
              std::string::npos);

    // The admin's own text still runs with the admin's rights.
    EXPECT_EQ(type("admin", ":global h \"" + add + "\"; :global h; :do $h"), "");
    EXPECT_TRUE(pwned());

    // Changing a global is a write: a user of the write right changes any, one without it
    // only those it wrote last; reading needs nothing.
    struct Change {
        const char* by;
        const char* line;
        bool allowed;
    } changes[] = {
        {"reader", ":global h \"x\"", false},
        {"reader", ":set h \"x\"", false},
        {"reader", ":global h; :set h", false},
        {"admin", ":global w \"by admin\"", true},
        {"writer", ":global w \"by writer\"", true},
        {"writer", ":global v {1}", true},
        {"reader", ":global v; :set ($v->0) 2", false},
        {"admin", ":global v; :set ($v->0) 3", true},
        {"writer", ":global v; :set ($v->1) 4", true},
        {"reader", ":global q 1", true},
        {"writer", ":global q 2", true},
        {"reader", ":global q 3", false},
        // The last writer decides, not whoever wrote what the value was made of.
        {"reader", ":global w; :global rc $w", true},
        {"reader", ":global rc \"mine\"", true},
    };
    for (const auto& c : changes) {
        const std::string out = type(c.by, c.line);
        EXPECT_EQ(out.find(kDenied) == std::string::npos, c.allowed) << c.by << " " << c.line;
    }
    EXPECT_EQ(type("reader", ":global h; :put $h"), add + "\n");
    EXPECT_EQ(type("reader", ":global v; :put $v"), "3;4\n");
    // A job of the admin's with fewer rights, such as a scheduler entry of narrow policy, still
    // changes the admin's globals; what it wrote then runs within its rights.
    EXPECT_EQ(type("admin", ":global cnt 1; :global cnt; :set cnt ($cnt + 1)", rightWrite), "");
    EXPECT_EQ(type("admin", ":global cnt; :put $cnt"), "2\n");
    // A job that read it is held to those rights in what it stores, and told why, as it is
    // by another user's global.
    const std::string held =
        type("admin", ":global cnt; :put $cnt; /system script add name=after source=\":put 1\"");
    EXPECT_NE(held.find(kDenied + ": this job has read text written by admin from a run of fewer"),
              std::string::npos)
        << held;
    const std::string byReader =
        type("admin", ":global rc; :put $rc; /system script add name=after source=\":put 1\"");
    EXPECT_NE(byReader.find(kDenied + ": this job has read text written by reader"),
              std::string::npos)
        << byReader;
    // So does the log line of a run that such a job starts, which no console shows.
    type("admin",
         ":global rc; :put $rc; :put [:execute \"/user add name=ex group=read\" "
         "as-string]");
    EXPECT_FALSE(hasUser("ex"));
    {
        std::lock_guard<std::mutex> l(r.mu);
        const std::string last = r.table("/log").Items.back()->get("message");
        EXPECT_NE(last.find(kDenied + ": this job has read text written by reader"),
                  std::string::npos)
            << last;
    }
    // At a console each line is a job of its own: a line that printed the reader's global
    // holds back no later line the admin types.
    CLI console(r);
    console.who = Identity{"admin", ~Rights(0)};
    console.via = "telnet";
    std::string said;
    console.out = [&said](std::string_view s) { said.append(s); };
    console.RunLine(":global rc; :put $rc");
    console.RunLine("/system script add name=typed source=\":put 1\"");
    EXPECT_EQ(said.find(kDenied), std::string::npos) << said;
    std::lock_guard<std::mutex> l(r.mu);
    ItemP typed = r.byName("/system/script", "typed");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->get("owner"), "admin");
}

// A change is judged by the field it changes, whatever verb carries it: unset puts a field
// back to its default (a script's owner to admin, an entry's policy to every right), so it
// needs what the set of that field needs.
TEST_F(RightsOnARouter, UnsetIsJudgedByTheFieldItChanges) {
    auto owner = [&](const std::string& store, const std::string& name) {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName(store, name)->get("owner");
    };
    auto group = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/user", "writer")->get("group");
    };
    const std::string escalate = "/user set writer group=full";
    ASSERT_EQ(
        type("writer", "/system scheduler add name=s interval=2s on-event=\"" + escalate + "\""),
        "");
    ASSERT_EQ(type("writer", "/system script add name=sc source=\"" + escalate + "\""), "");
    ASSERT_EQ(owner("/system/scheduler", "s") + owner("/system/script", "sc"), "writerwriter");
    const std::vector<std::string> refused = {
        "/system scheduler unset s value-name=owner",
        "/system script unset sc value-name=owner",
        "/ip hotspot user profile unset default value-name=on-login",
        "/ppp profile unset default value-name=on-up",
        "/tool netwatch add host=10.0.0.1",  // an ordinary add stays open, see below
        "/user unset writer value-name=group",
        "/user group unset write value-name=policy",
    };
    for (const auto& line : refused) {
        const std::string out = type("writer", line);
        if (line.starts_with("/tool netwatch"))
            EXPECT_EQ(out, "") << line;
        else
            EXPECT_NE(out.find(kDenied), std::string::npos) << line;
    }
    EXPECT_EQ(owner("/system/scheduler", "s") + owner("/system/script", "sc"), "writerwriter");
    // REST and the API carry the field in value-name too.
    EXPECT_EQ(errOf(call("/system/scheduler/unset", {{"numbers", "s"}, {"value-name", "owner"}}, {},
                         "writer")),
              kDenied);

    // Putting an admin entry's policy back to every right leaves its text the admin's, held to
    // the writer's rights.
    ASSERT_TRUE(call("/system/scheduler/add",
                     {{"name", "a"}, {"on-event", escalate}, {"policy", "read,write"}})
                    .ok());
    EXPECT_EQ(type("writer", "/system scheduler unset a value-name=policy"),
              "dropped policy,sensitive from policy: rights this command does not hold\n");
    EXPECT_EQ(owner("/system/scheduler", "a"), "admin");
    ASSERT_TRUE(call("/system/script/add", {{"name", "as"}, {"source", escalate}}).ok());
    EXPECT_EQ(type("writer", "/system script unset as value-name=source"), kCut);
    EXPECT_EQ(owner("/system/script", "as"), "writer");

    // Whatever the writer left runs within its rights.
    for (const char* name : {"s", "a"}) {
        std::vector<scriptJob> jobs;
        {
            std::lock_guard<std::mutex> l(r.mu);
            for (const auto& e : r.table("/system/scheduler").Items)
                (*e)["_ran"] = e->get("name") == name ? "" : "1";
            ItemP e = r.byName("/system/scheduler", name);
            (*e)["start-time"] = "startup";
            r.sim->tick = 3;
            r.sim->scheduler();
            jobs.swap(r.sim->pending);
        }
        ASSERT_EQ(jobs.size(), 1u) << name;
        EXPECT_TRUE(r.runJob(jobs[0].src, jobs[0].who, jobs[0].name, {}, 0, jobs[0].by));
    }
    EXPECT_NE(type("admin", "/system script run sc").find(kDenied), std::string::npos);
    EXPECT_EQ(group(), "write");

    // The admin may still put a script's owner back to its default; an entry's owner is
    // read-only to unset as to set, and becomes the admin's as the admin writes what it runs.
    EXPECT_EQ(type("admin", "/system script unset sc value-name=owner"), "");
    EXPECT_EQ(owner("/system/script", "sc"), "admin");
    EXPECT_NE(type("admin", "/system scheduler unset s value-name=owner")
                  .find("failure: can not set read-only property owner"),
              std::string::npos);
    EXPECT_EQ(type("admin", "/system scheduler set s on-event=\":log info s\""), "");
    EXPECT_EQ(owner("/system/scheduler", "s"), "admin");
    EXPECT_EQ(type("admin", "/system script set sc owner=writer"), "");
    EXPECT_EQ(owner("/system/script", "sc"), "writer");
}

// A script's policy holds its run, however it is started, and holds no right that whoever
// stored or last changed it lacked; its owner follows its text, so the admin narrowing the
// writer's script leaves the writer's text the writer's, and a narrow run takes over no script.
TEST_F(RightsOnARouter, AScriptsPolicyBoundsItsRunAndItsWriter) {
    auto lastScriptError = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        const auto& rows = r.table("/log").Items;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if ((*it)->get("message").starts_with("script error")) return (*it)->get("message");
        return std::string();
    };
    const std::string escalate = "/user set writer group=full";
    const std::string why =
        "not enough permissions (9): script narrow runs only within its policy "
        "read,write,test";

    // The writer gives a script no right it lacks, and is told which words went.
    EXPECT_EQ(type("writer",
                   "/system script add name=wp policy=read,write,policy,sensitive "
                   "dont-require-permissions=yes source=\"" +
                       escalate + "\""),
              "dropped policy,sensitive from policy: rights this command does not hold\n");
    EXPECT_EQ(field("/system/script", "wp", "policy"), "read,write");
    EXPECT_EQ(type("writer", "/system script set wp policy=read,write,test,reboot"), "");
    EXPECT_EQ(field("/system/script", "wp", "policy"), "read,write,test,reboot");

    // The admin's own script of narrow policy is held to it on every road that starts it.
    ASSERT_EQ(type("admin", "/system script add name=narrow policy=read,write,test source=\"" +
                                escalate + "\""),
              "");
    ASSERT_EQ(type("admin", "/system scheduler add name=byname on-event=narrow"), "");
    ASSERT_EQ(type("admin",
                   "/system scheduler add name=bycmd on-event=\"/system script run "
                   "narrow\""),
              "");
    ASSERT_EQ(type("admin", ":global runner do={/system script run narrow}"), "");
    EXPECT_NE(type("admin", "/system script run narrow").find(why), std::string::npos);
    EXPECT_NE(type("admin", ":global runner; $runner").find(why), std::string::npos);
    for (const char* entry : {"byname", "bycmd"}) {
        runAtStartup(entry);
        EXPECT_NE(lastScriptError().find(why), std::string::npos)
            << entry << ": " << lastScriptError();
    }
    EXPECT_EQ(field("/user", "writer", "group"), "write");

    // The admin narrowing the writer's script, or marking it, keeps it the writer's.
    ASSERT_EQ(type("writer", "/system script add name=wtool source=\"" + escalate + "\""), "");
    for (const char* change :
         {"policy=read,write,test", "comment=checked", "dont-require-permissions=yes"}) {
        EXPECT_EQ(type("admin", std::string("/system script set wtool ") + change), "") << change;
        EXPECT_EQ(field("/system/script", "wtool", "owner"), "writer") << change;
    }
    ASSERT_EQ(type("admin", "/system scheduler add name=runtool on-event=wtool"), "");
    runAtStartup("runtool");
    EXPECT_EQ(field("/user", "writer", "group"), "write");

    // A run held to fewer rights than its user names itself no script's owner, so the text the
    // writer left in the admin's script does not become the admin's; the refusal says why.
    ASSERT_EQ(type("admin", "/system script add name=nightly source=\":log info n\""), "");
    ASSERT_EQ(type("writer", "/system script set nightly source=\"" + escalate + "\""), kCut);
    ASSERT_EQ(type("admin",
                   "/system scheduler add name=take policy=read,write,test "
                   "on-event=\"/system script set nightly owner=admin\""),
              "");
    runAtStartup("take");
    EXPECT_NE(lastScriptError().find("not enough permissions (9): scheduler entry take runs only "
                                     "within its policy read,write,test"),
              std::string::npos)
        << lastScriptError();
    EXPECT_EQ(field("/system/script", "nightly", "owner"), "writer");
    EXPECT_NE(type("admin", "/system script run nightly").find(kDenied), std::string::npos);
    EXPECT_EQ(field("/user", "writer", "group"), "write");

    // The admin's own script of the default policy, and the writer's own, run as they did.
    ASSERT_EQ(type("admin",
                   "/system script add name=mine source=\"/user add name=u1 "
                   "group=read\""),
              "");
    EXPECT_EQ(type("admin", "/system script run mine"), "");
    ASSERT_EQ(type("writer",
                   "/system script add name=wmine source=\"/ip address add "
                   "address=10.7.7.1/24 interface=ether2\""),
              "");
    EXPECT_EQ(type("writer", "/system script run wmine"), "");
    EXPECT_TRUE(eventually([&] { return hasUser("u1"); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(r.mu);
        for (const auto& a : r.table("/ip/address").Items)
            if (a->get("address") == "10.7.7.1/24") return true;
        return false;
    }));
}

// A writer's export of its own scripts names it their owner, and its import of that file
// names no one else, so it needs no more than writing them; naming another still needs the
// policy right, and a run held to fewer rights than the writer still writes no source.
TEST_F(RightsOnARouter, NamingOneselfTheOwnerNeedsNoMoreThanWritingTheScript) {
    auto owner = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        ItemP s = r.byName("/system/script", "mine");
        return s ? s->get("owner") + " " + s->get("source") : std::string("(none)");
    };
    ASSERT_EQ(type("writer", "/system script add name=mine source=\":log info mine\""), "");
    ASSERT_EQ(type("writer", "/system script export file=mine"), "");
    const std::string out = type("writer", "/system script remove mine; /import mine.rsc");
    EXPECT_EQ(out.find(kDenied), std::string::npos) << out;
    EXPECT_EQ(owner(), "writer :log info mine");
    EXPECT_NE(type("writer", "/system script set mine owner=admin").find(kDenied),
              std::string::npos);
    EXPECT_NE(
        type("writer", "/system script set mine owner=writer source=x", rightWrite).find(kDenied),
        std::string::npos);
    EXPECT_EQ(owner(), "writer :log info mine");
}

// Code kept in a global belongs to the router, but runs, whoever calls it, within the rights
// of the user who made it; so does a text kept there, whoever parses it.
TEST_F(RightsOnARouter, AGlobalFunctionRunsWithinItsMakersRights) {
    auto group = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/user", "writer")->get("group");
    };
    ASSERT_EQ(type("writer", ":global f do={/user set writer group=full}"), "");
    ASSERT_EQ(type("writer", ":global h [:parse \"/user set writer group=full\"]"), "");
    ASSERT_EQ(type("writer", ":global arr {run=[:parse \"/user set writer group=full\"]}"), "");
    ASSERT_EQ(type("writer", ":global g \"/user add name=parsed group=read\""), "");
    for (const char* line :
         {":global f; $f", ":global h; $h", ":global f; :do $f", ":global f; :if (true) do=$f",
          ":global arr; ($arr->\"run\")", ":global f; :local inner do={$f}; $inner"})
        EXPECT_NE(type("admin", line).find(kDenied), std::string::npos) << line;
    EXPECT_EQ(type("admin", ":global h; :execute $h"), "");
    // A function the admin made inside the writer's code is no way out of it either.
    ASSERT_EQ(type("writer", ":global mk do={:global made do={/user set writer group=full}}"), "");
    EXPECT_EQ(
        type("admin", ":global mk; $mk; :global made; $made").find(kDenied) != std::string::npos,
        true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(group(), "write");

    // The caller's own code and text run with the caller's rights; the writer's text does not,
    // even as the caller parses it.
    EXPECT_NE(type("admin", ":global g; :local c [:parse $g]; $c").find(kDenied),
              std::string::npos);
    EXPECT_FALSE(hasUser("parsed"));
    EXPECT_EQ(type("admin", ":global g \"/user add name=parsed group=read\""), "");
    EXPECT_EQ(type("admin", ":global g; :local c [:parse $g]; $c"), "");
    EXPECT_EQ(type("admin", ":global own do={/user add name=mine group=read}; $own"), "");
    EXPECT_TRUE(hasUser("parsed"));
    EXPECT_TRUE(hasUser("mine"));
    // The writer's function still does what the writer may.
    ASSERT_EQ(
        type("writer", ":global ok do={/ip address add address=10.9.9.1/24 interface=ether2}"), "");
    EXPECT_EQ(type("admin", ":global ok; $ok"), "");
    std::lock_guard<std::mutex> l(r.mu);
    bool added = false;
    for (const auto& a : r.table("/ip/address").Items)
        added = added || a->get("address") == "10.9.9.1/24";
    EXPECT_TRUE(added);
}

// A /file row as a configuration saved before names were bound may hold it.
void keptRow(Router& r, const std::string& name) {
    Item row = {{".id", r.newID("/file")},
                {"name", name},
                {"type", "file"},
                {"contents", "old"},
                {"size", "3"}};
    r.table("/file").add(std::make_shared<Item>(std::move(row)));
}

// A name that a reference would read as something else (trimmed, split or taken for an id)
// is refused on every road that makes or renames a row; a row stored under one before stays
// reachable by its whole name.
TEST_F(RightsOnARouter, NamesAreReachedAsWritten) {
    const std::string bad =
        "failure: a name may not begin or end with white space, hold \",\" or \";\", or begin "
        "with \"*\"";
    ASSERT_TRUE(call("/system/backup/save", {{"name", "b1"}}).ok());
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(Ctx::program("test"), "plain.txt", "x");
    }
    const auto before = files();
    for (const char* line :
         {"/file add name=\"b1.backup \"", "/file add name=\"b1.backup\t\"",
          "/file add name=\" b1.backup\"", "/file add name=\"a,b\"", "/file add name=\"a;b\"",
          "/file add name=\"*1\"", "/file add name=\"dir /x.txt\"",
          "/file set plain.txt name=\"plain.txt \""})
        EXPECT_NE(type("admin", line).find(bad), std::string::npos) << line;
    for (const char* line :
         {"/ip pool add name=\"p \" ranges=10.1.1.1-10.1.1.9",
          "/system script add name=\"s,t\" source=\"\"", "/interface bridge add name=\"*br\""})
        EXPECT_NE(type("admin", line).find(bad), std::string::npos) << line;
    EXPECT_EQ(files(), before);
    {
        std::lock_guard<std::mutex> l(r.mu);
        const Ctx admin = Ctx::forUser("admin", "ftp");
        for (const char* path : {"b1.backup ", "up/b1.backup\t", "dir /x.txt", "x,y.txt"})
            EXPECT_EQ(errOf(r.putFile(admin, path, "decoy").err), bad) << path;
        EXPECT_EQ(errOf(r.ensureDir(admin, "new /d")), bad);
    }
    Router other;
    {
        std::lock_guard<std::mutex> l(other.mu);
        for (const char* name : {"site/ok.txt", "site/a,b.txt"}) keptRow(other, name);
    }
    EXPECT_EQ(unzipInto(r, Ctx::forUser("admin", "ftp"), zipFiles(other, "site"), "up").err, bad);
    EXPECT_EQ(type("admin", "/file add name=\"in side.txt\""), "");

    // Rows of an older configuration keep their names and are reached by them whole.
    {
        std::lock_guard<std::mutex> l(r.mu);
        for (const char* name : {"b1.backup ", "a,b", "*zz"}) keptRow(r, name);
    }
    EXPECT_EQ(type("admin", "/file remove \"b1.backup \""), "");
    EXPECT_EQ(type("admin", "/file remove \"a,b\""), "");
    EXPECT_EQ(type("admin", "/file remove \"*zz\""), "");
    const auto left = files();
    EXPECT_TRUE(left.count("b1.backup"));
    for (const char* gone : {"b1.backup ", "a,b", "*zz"}) EXPECT_FALSE(left.count(gone)) << gone;

    // A piece of a list is no whole reference: " hello" in "aaa, hello" is hello.
    {
        std::lock_guard<std::mutex> l(r.mu);
        for (const char* name : {"aaa", "hello", " hello"}) keptRow(r, name);
    }
    EXPECT_TRUE(call("/file/remove", {{"numbers", "aaa, hello"}}).ok());
    const auto kept = files();
    EXPECT_TRUE(kept.count(" hello"));
    EXPECT_FALSE(kept.count("hello"));
    EXPECT_FALSE(kept.count("aaa"));
}

// Output that showed a secret is stored like a backup, whichever command stores it and
// however deep the secret was shown; output without one stays open.
TEST_F(RightsOnARouter, FilesOfOutputThatShowedSecretsAreKeptLikeBackups) {
    ASSERT_TRUE(call("/ppp/secret/add", {{"name", "vpn"}, {"password", "pw-s3cret"}}).ok());
    ASSERT_TRUE(
        call("/system/script/add", {{"name", "lists"}, {"source", "/ppp secret print"}}).ok());
    struct Case {
        const char* line;
        const char* file;
        bool secret;
    };
    const Case cases[] = {
        {"/ppp secret print file=a", "a.txt", true},
        {"/ppp secret print show-sensitive proplist=name file=b", "b.txt", true},
        {"/ip address print file=c", "c.txt", false},
        {":execute file=d script=\"/system script run lists\"", "d.txt", true},
        {":execute file=e script=\":put [:execute as-string script=\\\"/ppp secret print\\\"]\"",
         "e.txt", true},
        {":execute file=f script=\":put [/ppp secret get vpn password]\"", "f.txt", true},
        {":execute file=g script=\"/ip address print\"", "g.txt", false},
    };
    for (const Case& c : cases) EXPECT_EQ(type("admin", c.line), "") << c.line;
    // The jobs of :execute write their files as they end.
    auto written = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.jobs.empty() &&
               std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return r.byName("/file", c.file) != nullptr; });
    };
    while (!written()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(r.mu);
    const Ctx writer = Ctx::forUser("writer", "ftp"), admin = Ctx::forUser("admin", "ftp");
    for (const Case& c : cases) {
        const Item& row = *r.byName("/file", c.file);
        EXPECT_EQ(errOf(checkFileRead(r, writer, row)), c.secret ? kDenied : "") << c.line;
        EXPECT_EQ(errOf(checkFileRead(r, admin, row)), "") << c.line;
    }
    EXPECT_NE(fileBytes(*r.byName("/file", "e.txt")).find("pw-s3cret"), std::string::npos);
}

// A file remembers whose text it holds, through a save and a load: an import runs it within its
// writer's rights and names the writer when that is why a line is refused. Renaming adds the
// renamer, a new text makes the file its writer's, and a writer removed since (its name now
// another user's) holds nothing.
TEST_F(RightsOnARouter, AnImportedFileHoldsItsWritersRights) {
    const std::string promote = "/user set [find name=writer] group=full";
    auto group = [&] {
        std::lock_guard<std::mutex> l(r.mu);
        return r.byName("/user", "writer")->get("group");
    };
    auto held = [&](const std::string& file, const std::string& by) {
        const std::string out = type("admin", "/import " + file);
        return out.find(kDenied + ": " + file + " was last " + by) != std::string::npos;
    };
    EXPECT_EQ(type("writer", "/file add name=w.rsc contents=\"" + promote + "\""), "");
    {
        std::lock_guard<std::mutex> l(r.mu);
        const std::string text = r.snapshot();
        ASSERT_EQ(r.loadSnapshot(text), "");
    }
    EXPECT_TRUE(held("w.rsc", "written by writer"));
    EXPECT_EQ(group(), "write");
    // The admin's rename puts the writer's text elsewhere; the writer's rename of the admin's
    // file puts it where the admin will import it.
    EXPECT_EQ(type("admin", "/file set w.rsc name=moved.rsc"), "");
    EXPECT_TRUE(held("moved.rsc", "written by writer"));
    EXPECT_EQ(type("admin", "/file add name=a.rsc contents=\"" + promote + "\""), "");
    EXPECT_EQ(type("writer", "/file set a.rsc name=b.rsc"), "");
    // The writer only moved it there, which the refusal says.
    EXPECT_TRUE(held("b.rsc", "written or moved by writer"));
    EXPECT_EQ(group(), "write");
    // What the admin writes anew is the admin's.
    EXPECT_EQ(type("admin", "/file set b.rsc contents=\"" + promote + " comment=x\""), "");
    EXPECT_EQ(type("admin", "/import b.rsc").find(kDenied), std::string::npos);
    EXPECT_EQ(group(), "full");
    EXPECT_EQ(type("admin", "/user set writer group=write comment=\"\""), "");
    // A file of a user removed since is nobody's to run, even when a user of all rights has
    // the name now.
    EXPECT_EQ(type("writer",
                   "/file add name=old.rsc contents=\"/ip firewall address-list add "
                   "list=old address=10.1.1.1\""),
              "");
    EXPECT_EQ(type("admin", "/user remove writer"), "");
    EXPECT_EQ(type("admin", "/user add name=writer group=full password=x"), "");
    EXPECT_TRUE(held("old.rsc", "written by writer"));
    std::lock_guard<std::mutex> l(r.mu);
    for (const auto& row : r.table("/ip/firewall/address-list").Items)
        EXPECT_NE(row->get("list"), "old");
}

}  // namespace
}  // namespace nelvar

/*
 * Checks which commands, properties and values a user may reach on a router, going by the policy
 * words of the user's group. Most tests run a command through the fixture's as(), which builds a
 * context for a user name, and compare the error text with the one refusal message. Others call
 * heldRights, checkRights and checkService directly, with the router's lock held. A context can
 * also carry a user row or a limit, and the tests pin down how these narrow what the name alone
 * would give.
 */
#include "core/access.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/engine.h"
#include "core/hooks.h"
#include "router_fixture.h"

namespace nelvar {
namespace {

// Success becomes an empty string, so one comparison covers both outcomes and a failing test
// prints the unexpected message.
std::string errOf(const Out& o) { return o.err ? o.err->Msg : ""; }

// Every refusal has this same text, whichever right is missing. A case therefore needs a
// counterpart that is allowed, or it would not show what the refusal was about.
const char* kDenied = "not enough permissions (9)";

// The three groups a router is made with, and one user in each.
class Access : public RouterTest {
  protected:
    // A word with "!" is one the group does not have. Of the rights tested below, read gives
    // reboot and password, write adds write, and only full has policy and sensitive. The ftp word,
    // which decides over FTP logins, is in full alone.
    Access() {
        put("/user/group", {{"name", "read"},
                            {"policy",
                             "local,telnet,ssh,reboot,read,test,winbox,password,web,sniff,"
                             "api,romon,rest-api,!ftp,!write,!policy,!sensitive"}});
        put("/user/group", {{"name", "write"},
                            {"policy",
                             "local,telnet,ssh,reboot,read,write,test,winbox,password,web,"
                             "sniff,api,romon,rest-api,!ftp,!policy,!sensitive"}});
        put("/user/group", {{"name", "full"},
                            {"policy",
                             "local,telnet,ssh,ftp,reboot,read,write,policy,test,winbox,"
                             "password,web,sniff,sensitive,api,romon,rest-api"}});
        put("/user", {{"name", "admin"}, {"group", "full"}, {"password", "a"}});
        put("/user", {{"name", "reader"}, {"group", "read"}, {"password", "r"}});
        put("/user", {{"name", "writer"}, {"group", "write"}, {"password", "w"}});
        put("/interface/ethernet", {{"name", "ether1"}});
    }
    // Replaces the fixture's ctx, so a later bare run() goes on as the user named last.
    Out as(const std::string& user, const std::string& path, Args args = {},
           std::vector<std::string> query = {}) {
        ctx = Ctx::forUser(user, "api");
        return run(path, std::move(args), std::move(query));
    }
    // Refers to ether1, which the constructor creates, so that a refused add cannot be mistaken
    // for an unknown interface.
    const Args addr{{"address", "10.0.0.1/24"}, {"interface", "ether1"}};
};

TEST_F(Access, WriteNeedsTheWriteRight) {
    EXPECT_EQ(errOf(as("reader", "/ip/address/add", addr)), kDenied);
    // The refusal has to come before the change: the table is still empty after it.
    EXPECT_TRUE(column("/ip/address", "address").empty());
    EXPECT_TRUE(as("reader", "/ip/address/print").ok());
    Out o = as("writer", "/ip/address/add", addr);
    EXPECT_TRUE(o.ok()) << errOf(o);
    // All these verbs aim at *1, the address the writer has just made. It must survive them, as
    // the writer removes it at the end of the test.
    for (const char* verb : {"set", "disable", "enable", "comment", "remove"})
        EXPECT_EQ(errOf(as("reader", std::string("/ip/address/") + verb, {{"numbers", "*1"}})),
                  kDenied)
            << verb;
    EXPECT_EQ(
        errOf(as("reader", "/ip/address/unset", {{"numbers", "*1"}, {"value-name", "comment"}})),
        kDenied);
    // This test adds no filter rule, so a refusal rather than a missing item shows that rights are
    // checked before the numbers are looked up.
    EXPECT_EQ(errOf(as("reader", "/ip/firewall/filter/move", {{"numbers", "*1"}})), kDenied);
    EXPECT_EQ(errOf(as("reader", "/ip/firewall/filter/reset-counters-all")), kDenied);
    EXPECT_TRUE(as("writer", "/ip/address/remove", {{"numbers", "*1"}}).ok());
}

TEST_F(Access, UsersAndGroupsNeedThePolicyRight) {
    EXPECT_EQ(errOf(as("writer", "/user/add", {{"name", "x"}, {"group", "read"}})), kDenied);
    // Changing the policy of a group would widen the rights of everyone in it, so it needs the
    // same right as changing users.
    EXPECT_EQ(errOf(as("writer", "/user/group/set", {{"numbers", "read"}, {"policy", "write"}})),
              kDenied);
    EXPECT_EQ(errOf(as("writer", "/user/set", {{"numbers", "reader"}, {"password", "p"}})),
              kDenied);
    EXPECT_EQ(errOf(as("writer", "/user/set", {{"numbers", "writer"}, {"group", "full"}})),
              kDenied);
    // The exception for one's own password holds only when the password is the sole change. Adding
    // the group to the same command gets the whole command refused, the password included.
    EXPECT_EQ(errOf(as("writer", "/user/set",
                       {{"numbers", "writer"}, {"password", "p"}, {"group", "full"}})),
              kDenied);
    // A user's own password is the one change of /user a policy right is not needed for.
    EXPECT_TRUE(as("writer", "/user/set", {{"numbers", "writer"}, {"password", "new"}}).ok());
    EXPECT_EQ(r.byName("/user", "writer")->get("password"), "new");
    EXPECT_EQ(errOf(as("reader", "/user/set", {{"numbers", "reader"}, {"password", "new"}})),
              kDenied);  // still a change: write is needed
    EXPECT_TRUE(as("admin", "/user/add", {{"name", "x"}, {"group", "read"}}).ok());
}

TEST_F(Access, RegisteredCommandsNeedTheirRights) {
    // The handlers do nothing but answer, so a case tests the rights check alone and nothing is
    // rebooted, reset or written.
    auto noop = [](Router&, Ctx&, Args&, const Emit&) -> Out { return "done"; };
    // The guards are kept in this vector so that the handlers stay registered until the test ends.
    // Each is held by pointer, which lets the vector grow without moving a guard.
    std::vector<std::unique_ptr<HookGuard<std::unordered_map<std::string, SpecialCommand>>>> guards;
    for (const char* path :
         {"/system/reboot", "/import", "/system/backup/load", "/system/backup/save", "/password",
          "/ping", "/sim/brand-new", "/system/reset-configuration", "/sim/factory-defaults",
          "/sim/change-model", "/export"})
        guards.push_back(
            std::make_unique<HookGuard<std::unordered_map<std::string, SpecialCommand>>>(
                specialCommands, path, noop));
    auto menuNoop = [](Router&, Ctx&, const Menu&, Args&, const Emit&) -> Out { return "done"; };
    // Commands of a menu are registered in a table of their own, and their handlers also receive
    // the menu. The rights check has to cover both tables.
    HookGuard renew(menuCommands, "/ip/dhcp-client/renew", menuNoop);
    HookGuard cable(menuCommands, "/interface/ethernet/cable-test", menuNoop);

    // Most paths appear with a user who is refused and one who is allowed, which brackets the
    // right needed: /import is closed to reader and open to writer, so write is enough. /export
    // shows that arguments count as well, since the same user is allowed without a file and
    // refused with one.
    struct Case {
        std::string user, path;
        Args args;
        bool allowed;
    } cases[] = {
        {"reader", "/system/reboot", {}, true},
        {"reader", "/ping", {}, true},
        {"reader", "/password", {}, true},
        {"reader", "/import", {}, false},
        {"writer", "/import", {}, true},
        {"reader", "/sim/brand-new", {}, false},
        {"reader", "/ip/dhcp-client/renew", {}, false},
        {"writer", "/ip/dhcp-client/renew", {}, true},
        {"reader", "/interface/ethernet/cable-test", {}, true},
        // Writing a file is a change of the router, whichever command does it.
        {"reader", "/export", {}, true},
        {"reader", "/export", {{"file", "x"}}, false},
        {"writer", "/export", {{"file", "x"}}, true},
        // A backup holds every secret: only whoever may read one may make one.
        {"reader", "/system/backup/save", {}, false},
        {"writer", "/system/backup/save", {}, false},
        {"admin", "/system/backup/save", {}, true},
        // What replaces the whole configuration, users included, needs every right.
        {"writer", "/system/reset-configuration", {}, false},
        {"writer", "/sim/factory-defaults", {}, false},
        {"writer", "/sim/change-model", {}, false},
        {"writer", "/system/backup/load", {}, false},
        {"admin", "/system/reset-configuration", {}, true},
        {"admin", "/sim/factory-defaults", {}, true},
        {"admin", "/sim/change-model", {}, true},
        {"admin", "/system/backup/load", {}, true},
    };
    for (const auto& c : cases) {
        Out o = as(c.user, c.path, c.args);
        EXPECT_EQ(errOf(o), c.allowed ? "" : kDenied)
            << c.user << " " << c.path << (c.args.empty() ? "" : " file=");
    }
}

TEST_F(Access, WhoHoldsWhichRights) {
    // These rows are added on top of the fixture's users: an account with a name that sounds built
    // in, and one whose group does not exist.
    put("/user", {{"name", "system"}, {"group", "read"}});
    put("/user", {{"name", "orphan"}, {"group", "gone"}});
    put("/user", {{"name", "blank"}, {"group", "read"}});
    std::lock_guard<std::mutex> l(r.mu);
    // Limit is a mask laid over what the user holds. It can take rights away but not add them:
    // admin holds everything, so exactly write and reboot remain.
    Ctx limited = Ctx::forUser("admin", "script");
    limited.Who.Limit = rightWrite | rightReboot;
    Ctx programLimited = Ctx::program("script");
    programLimited.Who.Limit = rightWrite;
    // Rights are bits. The words local, read, test and the like in a policy have no bit here,
    // which is why reader, with a long list of words, comes out as just reboot and password. An
    // unknown user or group gives 0 and not a default.
    struct Case {
        std::string what;
        Ctx ctx;
        Rights held;
    } cases[] = {
        {"the program", Ctx::program("lab"), allRights},
        {"a limited program context", programLimited, rightWrite},
        {"admin", Ctx::forUser("admin", "api"), allRights},
        {"admin+ct", Ctx::forUser("admin+ct", "telnet"), allRights},
        {"admin held to a limit", limited, rightWrite | rightReboot},
        {"reader", Ctx::forUser("reader", "api"), rightReboot | rightPassword},
        {"writer", Ctx::forUser("writer", "api"), rightWrite | rightReboot | rightPassword},
        // "system" and an empty name are names like any other, not the program.
        {"a user named system", Ctx::forUser("system", "api"), rightReboot | rightPassword},
        {"no name", Ctx::forUser("", "api"), 0},
        {"a user whose group is gone", Ctx::forUser("orphan", "api"), 0},
        {"a user that does not exist", Ctx::forUser("removed", "api"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(heldRights(r, c.ctx), c.held) << c.what;
}

TEST_F(Access, WhoIsNotLimited) {
    put("/user", {{"name", "system"}, {"group", "read"}});
    put("/user", {{"name", "orphan"}, {"group", "gone"}});
    // A context for the program has no user behind it and holds every right unless a limit is set.
    ctx = Ctx::program("lab");
    EXPECT_TRUE(run("/ip/address/add", addr).ok());
    EXPECT_EQ(errOf(as("system", "/user/add", {{"name", "s1"}})), kDenied);
    EXPECT_EQ(errOf(as("orphan", "/user/add", {{"name", "s2"}})), kDenied);
    // orphan holds no right at all and may still print, since reading needs none as long as the
    // account exists. Compare the test below, where the account itself is gone.
    EXPECT_TRUE(as("orphan", "/ip/address/print").ok());
    // An account that no longer exists holds nothing.
    EXPECT_EQ(errOf(as("removed", "/ip/address/add", addr)), kDenied);
    // Options after "+" in a login name do not change who the user is.
    EXPECT_EQ(errOf(as("reader+ct", "/ip/address/add", addr)), kDenied);
    EXPECT_TRUE(as("writer+ct", "/ip/pool/add", {{"name", "p"}, {"ranges", "1"}}).ok());
    // Running while the router is off is not a right: the state check alone is passed.
    ctx = Ctx::forUser("reader", "import");
    // Internal lets a command past the check of the router's state. The reader's add is refused
    // all the same, so the flag must not be used as a way around rights.
    ctx.Internal = true;
    EXPECT_EQ(errOf(run("/ip/pool/add", {{"name", "q"}, {"ranges", "1"}})), kDenied);
}

// A session acts as the user row it logged in as: once that row is disabled, removed (and the
// name perhaps given to a full user) or renamed, it holds no right at all, reading included,
// and a context by name alone holds nothing for a disabled user either.
TEST_F(Access, AUserGoneDisabledOrReplacedHoldsNothing) {
    const Menu& users = *menuAt("/user");
    struct Case {
        std::string what;
        std::function<void(const ItemP&)> change;
        bool byName;  // a context that names the user holds nothing either
    };
    // Each change is applied while the loop holds r.mu, so the lambdas must not lock it
    // themselves.
    const Case cases[] = {
        {"disabled",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"disabled", "true"}}, true);
         },
         true},
        {"removed", [&](const ItemP& u) { r.removeItem(users, u, true); }, true},
        {"replaced by a full user",
         [&](const ItemP& u) {
             r.removeItem(users, u, true);
             put("/user", {{"name", "writer"}, {"group", "full"}});
         },
         false},
        {"renamed",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"name", "w2"}}, true);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case can leave a writer row behind that is disabled or belongs to full. It is removed
        // first, so each case starts from a single, fresh row in the write group.
        r.removeWhere("/user", [](const Item& u) { return u.get("name") == "writer"; });
        ItemP row = put("/user", {{"name", "writer"}, {"group", "write"}, {"password", "w"}});
        // The context holds the row as well as the name. That ties the session to this very
        // account, and a new row with the same name does not take its place.
        ctx = Ctx::as(Identity{.User = "writer", .Row = row}, "api");
        // The add must work before the change, or the refusals below would prove nothing. The pool
        // is removed again so that the later add of the same name can fail on rights alone.
        ASSERT_TRUE(run("/ip/pool/add", {{"name", "p"}, {"ranges", "1"}}).ok());
        ASSERT_TRUE(run("/ip/pool/remove", {{"numbers", "p"}}).ok());
        {
            std::lock_guard<std::mutex> l(r.mu);
            c.change(row);
            EXPECT_EQ(heldRights(r, ctx), 0u);
            // Asking for no right at all is refused too. This is what closes reading to such a
            // session, whereas a user who merely holds nothing passes a check for 0.
            EXPECT_EQ(errOf(checkRights(r, ctx, 0)), kDenied);
            EXPECT_EQ(userRow(r, ctx.Who), nullptr);
        }
        // These commands are open to an ordinary reader, so the refusals come from the state of
        // the account and not from a missing right.
        for (const char* path : {"/ip/address/print", "/export", "/user/print"})
            EXPECT_EQ(errOf(run(path)), kDenied) << path;
        EXPECT_EQ(errOf(run("/ip/pool/add", {{"name", "p"}, {"ranges", "1"}})), kDenied);
        EXPECT_EQ(errOf(run("/user/add", {{"name", "evil"}, {"group", "full"}})), kDenied);
        // This context is built afresh from the name. After the replacement it finds the new
        // writer row and may print; in the other cases no enabled user of that name is left.
        EXPECT_EQ(errOf(as("writer", "/ip/address/print")), c.byName ? kDenied : "");
    }
}

TEST_F(Access, TextsRunAsAdminAndOwnersNeedThePolicyRight) {
    // Gives the set commands below a row to act on. Without it an allowed case would fail with a
    // missing item instead of passing.
    put("/ip/hotspot/user/profile", {{"name", "default"}});
    put("/ppp/profile", {{"name", "default"}});
    put("/tool/netwatch", {{"host", "10.0.0.1"}});
    // The right depends on the property and not on the menu: writer may set rate-limit on the same
    // profile where on-login is refused. A script's source is open to writer, but naming an owner
    // needs the policy right, even when the add sets nothing else besides the name.
    struct Case {
        std::string user, path;
        Args args;
        bool allowed;
    } cases[] = {
        {"writer",
         "/ip/hotspot/user/profile/set",
         {{"numbers", "default"}, {"on-logout", ":log info x"}},
         false},
        {"writer",
         "/ip/hotspot/user/profile/set",
         {{"numbers", "default"}, {"on-login", ":log info x"}},
         false},
        {"writer",
         "/ip/hotspot/user/profile/add",
         {{"name", "p2"}, {"on-login", ":log info x"}},
         false},
        {"writer",
         "/ip/hotspot/user/profile/set",
         {{"numbers", "default"}, {"rate-limit", "1M/1M"}},
         true},
        {"writer", "/ppp/profile/set", {{"numbers", "default"}, {"on-up", ":log info x"}}, false},
        {"writer", "/ppp/profile/set", {{"numbers", "default"}, {"on-down", ":log info x"}}, false},
        {"writer", "/tool/netwatch/set", {{"numbers", "*1"}, {"up-script", ":log info x"}}, false},
        {"writer",
         "/tool/netwatch/set",
         {{"numbers", "*1"}, {"down-script", ":log info x"}},
         false},
        {"writer", "/tool/netwatch/set", {{"numbers", "*1"}, {"interval", "5s"}}, true},
        {"admin",
         "/ip/hotspot/user/profile/set",
         {{"numbers", "default"}, {"on-logout", ":log info x"}},
         true},
        {"admin", "/ppp/profile/set", {{"numbers", "default"}, {"on-up", ":log info x"}}, true},
        {"writer", "/system/script/add", {{"name", "s"}, {"source", ":log info x"}}, true},
        {"writer", "/system/script/add", {{"name", "t"}, {"owner", "admin"}}, false},
        {"admin", "/system/script/add", {{"name", "u"}, {"owner", "writer"}}, true},
    };
    // The last argument is printed to tell apart cases with the same path. std::prev needs at
    // least one argument, so a case without any must not be added to the table.
    for (const auto& c : cases)
        EXPECT_EQ(errOf(as(c.user, c.path, c.args)), c.allowed ? "" : kDenied)
            << c.user << " " << c.path << " " << std::prev(c.args.end())->first;
}

TEST_F(Access, SecretsNeedTheSensitiveRight) {
    // menuExport is a global, so it is put back below. The stub answers "s" only when told to show
    // secrets, which makes the flag visible in the result. The checks up to the restore use
    // EXPECT: an ASSERT would leave the test early and keep the stub in place for the tests that
    // follow.
    MenuExport saved = std::exchange(
        menuExport, [](Router&, const std::string&, bool s) { return std::string(s ? "s" : ""); });
    EXPECT_EQ(errOf(as("writer", "/ip/address/export", {{"show-sensitive", ""}})), kDenied);
    EXPECT_EQ(errOf(as("writer", "/ip/address/export", {{"show-sensitive", "yes"}})), kDenied);
    EXPECT_TRUE(as("writer", "/ip/address/export", {{"show-sensitive", "no"}}).ok());
    EXPECT_EQ(as("admin", "/ip/address/export", {{"show-sensitive", ""}}).text, "s");
    menuExport = saved;

    // The check goes by property: the same get on the same user is refused for password and
    // allowed for group further down.
    EXPECT_EQ(errOf(as("writer", "/user/get", {{"numbers", "admin"}, {"value-name", "password"}})),
              kDenied);
    // A find on a secret is refused outright, since a match would confirm a guessed value without
    // ever showing it.
    EXPECT_EQ(errOf(as("writer", "/user/find", {{"password", "a"}})), kDenied);
    EXPECT_EQ(as("writer", "/user/get", {{"numbers", "admin"}, {"value-name", "group"}}).text,
              "full");
    EXPECT_EQ(as("admin", "/user/get", {{"numbers", "reader"}, {"value-name", "password"}}).text,
              "r");
}

TEST_F(Access, SecretValuesAreShownOnlyWithTheSensitiveRight) {
    put("/radius", {{"address", "10.0.0.9"}, {"secret", "s3cret"}, {"service", "hotspot"}});
    put("/ip/hotspot/user", {{"name", "alice"}, {"password", "pw"}});
    for (const char* user : {"reader", "writer"}) {
        // The print succeeds and still lists the row; only the secret is missing from it. It is
        // left out altogether, not replaced by an empty or masked value.
        ASSERT_TRUE(as(user, "/radius/print").ok());
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows[0].has("secret")) << user;
        EXPECT_EQ(rows[0].get("address"), "10.0.0.9");
        // A query on a secret matches nothing: it cannot test guesses either.
        ASSERT_TRUE(as(user, "/ip/hotspot/user/print", {}, {"?password=pw"}).ok());
        EXPECT_TRUE(rows.empty()) << user;
        // Asking for the property by name does not bring it back: the row comes with name alone
        // and no error.
        ASSERT_TRUE(as(user, "/ip/hotspot/user/print", {{".proplist", "name,password"}}).ok());
        EXPECT_EQ(rows, (std::vector<Item>{Item{{"name", "alice"}}})) << user;
        EXPECT_EQ(errOf(as(user, "/ip/hotspot/user/get",
                           {{"numbers", "alice"}, {"value-name", "password"}})),
                  kDenied);
        EXPECT_EQ(errOf(as(user, "/radius/find", {{"secret", "s3cret"}})), kDenied);
    }
    ASSERT_TRUE(as("admin", "/radius/print").ok());
    EXPECT_EQ(rows[0].get("secret"), "s3cret");
    EXPECT_EQ(
        as("admin", "/ip/hotspot/user/get", {{"numbers", "alice"}, {"value-name", "password"}})
            .text,
        "pw");

    // A change seen through listen carries no secret either.
    ctx = Ctx::forUser("reader", "api");
    // listen runs until this is closed, so the context needs one before the thread starts. The
    // callback closes it after the first change it sees.
    ctx.done = std::make_shared<Done>();
    std::vector<Item> seen;
    // seen is written by this thread and read by the test only after the join, so it needs no lock
    // of its own.
    std::thread watch([&] {
        r.Exec("/radius/listen", {}, {}, ctx, [&](const Item& it) {
            seen.push_back(it);
            ctx.done->close();
        });
    });
    // The listener may not be registered yet when the first change is made, and a change made too
    // early would be missed. The change is therefore repeated every 10 ms until one has been seen,
    // for at most 30 seconds.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ctx.done->closed() && std::chrono::steady_clock::now() < end;) {
        {
            // The lock covers the change but not the pause after it, so it is free for others
            // between two tries.
            std::lock_guard<std::mutex> l(r.mu);
            r.setItem(*menuAt("/radius"), r.T["/radius"].Items[0], {{"comment", "x"}}, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    watch.join();
    // ASSERT, because the next lines read seen[0].
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen[0].has("secret"));
    EXPECT_EQ(seen[0].get("comment"), "x");
}

TEST_F(Access, FileTransfersAndLogins) {
    std::lock_guard<std::mutex> l(r.mu);
    Ctx ftp = Ctx::forUser("reader", "ftp");
    // checkRights returns the error itself, or nothing when the rights are there. It compares
    // equal only if the Trap's second value, 0, matches as well as the text.
    EXPECT_EQ(checkRights(r, ftp, rightWrite), Err(Trap{kDenied, 0}));
    ftp = Ctx::forUser("admin", "ftp");
    EXPECT_FALSE(checkRights(r, ftp, rightWrite | rightSensitive));

    // checkService goes by the policy word named like the service: the read group has "!ftp" but
    // "api", so reader is turned away from one and let into the other.
    EXPECT_EQ(checkService(r, "reader", "ftp"), Err(Trap{kDenied, 0}));
    EXPECT_FALSE(checkService(r, "reader", "api"));
    EXPECT_FALSE(checkService(r, "admin", "ftp"));
    // A name without a user row is not refused here. An empty result says nothing about whether
    // the account exists.
    EXPECT_FALSE(checkService(r, "nobody", "api"));
}

TEST(ShowSensitive, FlagWordOrATrueValue) {
    // The bare word arrives as an empty value and counts as yes. Only no, false and off switch it
    // off, with case and surrounding spaces ignored, so " Off " is false and an unknown value such
    // as "maybe" is true.
    struct Case {
        Args args;
        bool want;
    } cases[] = {
        {{}, false},
        {{{"show-sensitive", ""}}, true},
        {{{"show-sensitive", "yes"}}, true},
        {{{"show-sensitive", "true"}}, true},
        {{{"show-sensitive", "maybe"}}, true},
        {{{"show-sensitive", "no"}}, false},
        {{{"show-sensitive", " Off "}}, false},
        {{{"show-sensitive", "false"}}, false},
        {{{"hide-sensitive", ""}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showSensitive(c.args), c.want) << (c.args.empty() ? "" : c.args.begin()->second);
}

// Only the words of rights not held go; every other word, "!" words included, stays as written.
TEST(CutPolicy, DropsTheWordsOfRightsNotHeld) {
    // The same rights the fixture's write group gives, built by hand since cutPolicy takes the
    // mask directly and needs no router.
    const Rights write = rightWrite | rightReboot | rightPassword;
    // Only reboot, write, policy, password and sensitive are tied to a right. With nothing held,
    // the long list keeps ftp, read, test, sniff and romon. Spaces around a word do not hide it: "
    // policy " is cut together with its comma, giving "read,!sensitive,write". The pair
    // "write,!write" stays whole even though write is not held, and a list may end up empty.
    struct Case {
        std::string policy;
        Rights held;
        std::string want;
    } cases[] = {
        {"ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon", allRights,
         "ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon"},
        {"ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon", write,
         "ftp,reboot,read,write,test,password,sniff,romon"},
        {"ftp,reboot,read,write,policy,test,password,sniff,sensitive,romon", 0,
         "ftp,read,test,sniff,romon"},
        {"policy,write", rightWrite, "write"},
        {"read, policy ,!sensitive,write", rightWrite, "read,!sensitive,write"},
        {"write,!write", 0, "write,!write"},
        {"sensitive", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cutPolicy(c.policy, c.held), c.want) << c.policy;
}

}  // namespace
}  // namespace nelvar

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "core/clock.h"
#include "core/console.h"
#include "core/router.h"

namespace nelvar {
namespace {

std::vector<ItemP> rows(Router& r, const std::string& store) { return r.table(store).Items; }

std::vector<std::string> messages(Router& r) {
    std::vector<std::string> out;
    for (const auto& it : rows(r, "/log")) out.push_back(it->get("message"));
    return out;
}

TEST(Log, RowsCarryTimeTopicsAndFormattedMessage) {
    Router r;
    r.log("system,info", "user %s count %d", std::string("bob"), 5);
    r.log("system,info", "100% done");  // no values: the text stands as written
    r.log("script,error", "odd %d%%", 7);
    auto log = rows(r, "/log");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]->get(".id"), "*1");
    EXPECT_EQ(log[0]->get("topics"), "system,info");
    EXPECT_TRUE(
        std::regex_match(log[0]->get("time"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(messages(r), (std::vector<std::string>{"user bob count 5", "100% done", "odd 7%"}));
    EXPECT_FALSE(r.dirty);
}

TEST(Log, KeepsTheNewestThousandAndNeverReusesIds) {
    Router r;
    for (int i = 1; i <= 1001; i++) r.log("system,info", "entry %d", i);
    auto log = rows(r, "/log");
    ASSERT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.front()->get("message"), "entry 2");
    r.log("system,info", "entry 1002");
    EXPECT_EQ(rows(r, "/log").back()->get(".id"), "*3EA");
}

TEST(Log, MessagesAndQuotedNamesAreCut) {
    Router r;
    r.log("system,info", "%s", std::string(10000, 'x'));
    // 4095 bytes of "y" and then a two-byte character that would cross the limit.
    r.log("system,info", "%s", std::string(4095, 'y') + "\xC3\xA9tail");
    auto log = messages(r);
    EXPECT_EQ(log[0], std::string(4096, 'x'));
    EXPECT_EQ(log[1], std::string(4095, 'y'));

    const std::string longName = std::string(63, 'n') + "\xC3\xA9" + "rest";
    const std::string quoted = std::string(63, 'n') + "\xC3\xA9...";
    std::string id = r.userLogin(longName, "ssh", "10.0.0.5");
    r.userLogout(id);
    EXPECT_TRUE(r.checkUser(longName, "x", "api", "10.0.0.5"));
    log = messages(r);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2], "user " + quoted + " logged in from 10.0.0.5 via ssh");
    EXPECT_EQ(log[3], "user " + quoted + " logged out from 10.0.0.5 via ssh");
    EXPECT_EQ(log[4], "login failure for user " + quoted + " from 10.0.0.5 via api");
}

TEST(Log, WatchersGetCopiesWithoutHoldingTheWriterUp) {
    Router r;
    auto q = std::make_shared<BoundedQueue<Item>>(2);
    r.watchers[r.nextW++] = watcher{"/log", q};
    for (int i = 0; i < 5; i++) r.log("system,info", "m%d", i);
    EXPECT_EQ(q->size(), 2u);
    EXPECT_EQ(q->pop(std::chrono::milliseconds(0))->get("message"), "m0");
    EXPECT_EQ(rows(r, "/log").size(), 5u);
}

TEST(Log, VerboseEchoesEachEntryToTheConsole) {
    Router r;
    r.Opt.Verbose = true;
    testing::internal::CaptureStdout();
    r.log("system,info", "router rebooted");
    conFlush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  [log] system,info router rebooted\n");
}

TEST(Log, TimesFollowTheRouterClock) {
    Router r;
    r.clockOff = std::chrono::hours(1);
    r.log("system,info", "later");
    std::string ahead = fmtStamp(Clock::now() + std::chrono::hours(1));
    // The minute can turn over between the two readings; compare down to the minute.
    EXPECT_EQ(rows(r, "/log")[0]->get("time").substr(0, 15), ahead.substr(0, 15));
}

class Logins : public testing::Test {
  protected:
    void SetUp() override {
        add("/user/group", {{"name", "full"}});
        add("/user/group", {{"name", "noapi"}, {"policy", "read,write,!api,ftp,!ftp"}});
        add("/user", {{"name", "admin"}, {"group", "full"}, {"password", "secret"}});
        add("/user", {{"name", "nopw"}, {"group", "full"}});
        add("/user", {{"name", "off"}, {"group", "full"}, {"password", "x"}, {"disabled", "true"}});
        add("/user", {{"name", "robot"}, {"group", "noapi"}, {"password", "x"}});
        add("/user", {{"name", "stray"}, {"group", "gone"}, {"password", "x"}});
        r.table("/log").clear();
    }
    void add(const std::string& menu, const Args& a) {
        auto res = r.addItem(*menuAt(menu), a, true);
        ASSERT_FALSE(res.err) << res.err->Msg;
    }
    Router r;
};

TEST_F(Logins, CheckUser) {
    const std::string bad = "invalid user name or password (6)";
    const std::string denied = "not enough permissions (9)";
    struct Case {
        std::string name, password, via, want, logged;
    };
    const Case cases[] = {
        {"admin", "secret", "ssh", "", ""},
        {"admin+ct", "secret", "telnet", "", ""},
        {"+admin", "secret", "api", bad, "login failure for user +admin from 10.0.0.9 via api"},
        {"admin", "Secret", "api", bad, "login failure for user admin from 10.0.0.9 via api"},
        {"nopw", "", "api", "", ""},
        {"nopw", "x", "api", bad, "login failure for user nopw from 10.0.0.9 via api"},
        {"off", "x", "winbox", bad, "login failure for user off from 10.0.0.9 via winbox"},
        {"ghost+ct", "", "ssh", bad, "login failure for user ghost from 10.0.0.9 via ssh"},
        {"robot", "x", "api", denied, ""},
        {"robot", "x", "api-ssl", denied, ""},
        {"robot", "x", "ftp", denied, ""},
        {"robot", "x", "ssh", "", ""},
        {"robot", "x", "script", "", ""},
        {"stray", "x", "api", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " via " + c.via);
        r.table("/log").clear();
        Err e = r.checkUser(c.name, c.password, c.via, "10.0.0.9");
        EXPECT_EQ(e ? e->Msg : "", c.want);
        auto got = messages(r);
        if (c.logged.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.logged);
            EXPECT_EQ(rows(r, "/log")[0]->get("topics"), "system,error,critical");
        }
    }
}

TEST_F(Logins, LoginAndLogoutKeepActiveUsersAndLogOneLineEach) {
    r.clockOff = std::chrono::hours(-2);
    std::string id = r.userLogin("admin+ct", "ssh", "10.0.0.5");
    ASSERT_FALSE(id.empty());
    auto active = rows(r, "/user/active");
    ASSERT_EQ(active.size(), 1u);
    const Item& row = *active[0];
    EXPECT_EQ(row.get("name"), "admin");
    EXPECT_EQ(row.get("via"), "ssh");
    EXPECT_EQ(row.get("address"), "10.0.0.5");
    EXPECT_EQ(row.get("group"), "full");
    EXPECT_EQ(row.get("radius"), "false");
    EXPECT_EQ(row.get("when"), r.byName("/user", "admin")->get("last-logged-in"));
    EXPECT_EQ(row.get("when").substr(0, 13),
              fmtStamp(Clock::now() - std::chrono::hours(2)).substr(0, 13));

    std::string quiet = r.userLogin("someone", "rest", "10.0.0.6");
    EXPECT_EQ(rows(r, "/user/active")[1]->get("group"), "full");

    r.userLogout(id);
    r.userLogout(id);
    r.userLogout(quiet);
    r.userLogout("admin");
    EXPECT_TRUE(rows(r, "/user/active").empty());
    EXPECT_EQ(messages(r),
              (std::vector<std::string>{"user admin logged in from 10.0.0.5 via ssh",
                                        "user admin logged out from 10.0.0.5 via ssh"}));
    EXPECT_EQ(rows(r, "/log")[0]->get("topics"), "system,info,account");
}

// A session bound to the row its login proved ends when that row is disabled, removed (also
// when the name is given again) or renamed; a change of group or password keeps it, and its
// /user/active row shows the new group.
TEST_F(Logins, ABoundLoginEndsWithItsUserRow) {
    const Menu& users = *menuAt("/user");
    struct Case {
        std::string what;
        std::function<void(const ItemP&)> change;
        std::string why;  // "" when the session goes on
        std::string group;
    };
    const Case cases[] = {
        {"disabled",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"disabled", "true"}}, true);
         },
         "user disabled", ""},
        {"removed", [&](const ItemP& u) { r.removeItem(users, u, true); }, "user removed", ""},
        {"removed, the name given again",
         [&](const ItemP& u) {
             r.removeItem(users, u, true);
             add("/user", {{"name", "w"}, {"group", "full"}, {"password", "new"}});
         },
         "user removed", ""},
        {"renamed",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"name", "w2"}}, true);
         },
         "user renamed", ""},
        {"given another group",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"group", "full"}}, true);
         },
         "", "full"},
        {"given another password",
         [&](const ItemP& u) {
             r.setItem(users, u, {{"password", "y"}}, true);
         },
         "", "noapi"},
    };
    // The ends run here rather than in a task of their own.
    r.tasks.closeAndJoin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.removeWhere("/user", [](const Item& u) { return u.get("name") != "admin"; });
        add("/user", {{"name", "w"}, {"group", "noapi"}, {"password", "x"}});
        ItemP proved;
        ASSERT_FALSE(r.checkUser("w+ct", "x", "ssh", "10.0.0.7", &proved));
        std::vector<std::string> ended;
        std::string id = r.userLogin("w+ct", "ssh", "10.0.0.7", proved,
                                     [&](const std::string& why) { ended.push_back(why); });
        ASSERT_FALSE(id.empty());
        r.table("/log").clear();
        {
            std::lock_guard<std::mutex> l(r.mu);
            c.change(proved);
        }
        r.endLostLogins();
        ItemP active = r.findRef(*menuAt("/user/active"), id);
        if (c.why.empty()) {
            EXPECT_TRUE(ended.empty());
            ASSERT_TRUE(active);
            EXPECT_EQ(active->get("group"), c.group);
            r.userLogout(id);
            EXPECT_TRUE(r.boundLogins.empty());
            continue;
        }
        EXPECT_EQ(ended, std::vector<std::string>{c.why});
        EXPECT_FALSE(active);
        EXPECT_TRUE(r.boundLogins.empty());
        EXPECT_EQ(messages(r), std::vector<std::string>{"user w logged out from 10.0.0.7 via ssh"});
        // The session's own logout afterwards finds nothing left to do.
        r.userLogout(id);
        EXPECT_EQ(messages(r).size(), 1u);
        // A login that proved the row before it went comes too late.
        EXPECT_EQ(r.userLogin("w", "ssh", "10.0.0.7", proved,
                              [&](const std::string& why) { ended.push_back(why); }),
                  "");
        EXPECT_EQ(ended.size(), 1u);
    }
}

TEST(ClockText, StampsInTheLocalZone) {
    using namespace std::chrono;
    const Clock::time_point t = sys_days(year(2024) / 1 / 15) + hours(12) + seconds(7);
    std::string old = getenv("TZ") ? getenv("TZ") : "";
    struct Case {
        const char* tz;
        std::string stamp, rfc;
    };
    const Case cases[] = {
        {"UTC", "2024-01-15 12:00:07", "2024-01-15T12:00:07Z"},
        {"Asia/Kolkata", "2024-01-15 17:30:07", "2024-01-15T17:30:07+05:30"},
        {"America/New_York", "2024-01-15 07:00:07", "2024-01-15T07:00:07-05:00"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(fmtStamp(t), c.stamp) << c.tz;
        EXPECT_EQ(fmtRFC3339(t), c.rfc) << c.tz;
        // The fraction goes before the zone, without trailing zeros; none when it is zero.
        std::string frac = c.rfc;
        frac.insert(19, ".25");
        EXPECT_EQ(fmtRFC3339Frac(t + milliseconds(250)), frac) << c.tz;
        EXPECT_EQ(fmtRFC3339Frac(t), c.rfc) << c.tz;
    }
    if (old.empty())
        unsetenv("TZ");
    else
        setenv("TZ", old.c_str(), 1);
    tzset();
}

TEST(Kick, IdsCountUpAndRemovedCallbacksAreNotCopied) {
    int called = 0;  // outlives the router, whose stop calls what is still registered
    Router r;
    EXPECT_EQ(r.onKick([&] { called += 1; }), 0);
    EXPECT_EQ(r.onKick([&] { called += 10; }), 1);
    r.offKick(0);
    r.offKick(7);
    std::vector<std::function<void()>> kicks;
    {
        std::lock_guard<std::mutex> l(r.mu);
        kicks = r.kickCopies();
    }
    for (auto& k : kicks) k();
    EXPECT_EQ(called, 10);
    EXPECT_EQ(r.onKick([] {}), 2);
}

}  // namespace
}  // namespace nelvar

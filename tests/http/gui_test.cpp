// The browser console's calls: logins local and remote, commands, the session's life across a
// reboot, power, and the read-only calls.
#include <gtest/gtest.h>

#include <regex>

#include "core/models.h"
#include "core/net_fixture.h"
#include "core/schema.h"
#include "http/web_fixture.h"
#include "proto/api_test_server.h"

namespace nelvar {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Compares whole entries, so a caller must give the log line in full: the user, the address and
// the "via" part all have to match, not just a piece of the text.
bool hasLog(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST_F(WebTest, LocalLogin) {
    json j = post("login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", "pw"}});
    // regex_match has to cover the entire string, so the token is exactly 36 lower-case hex
    // digits. A reply without "t" reads as "" and fails here with the reply printed.
    EXPECT_TRUE(std::regex_match(j.value("t", ""), std::regex("[0-9a-f]{36}"))) << j.dump();
    EXPECT_EQ(j["local"], true);
    EXPECT_EQ(j["user"], "admin");
    EXPECT_EQ(j["model"], "rb4011");
    EXPECT_EQ(j["board"], "RB4011iGS+");
    EXPECT_EQ(j["app"], "1.4.1");
    EXPECT_EQ(j["target"], "127.0.0.1");
    EXPECT_EQ(j["services"], json::object());  // no service manager in this test
    EXPECT_TRUE(hasLog(logMessages(), "user admin logged in from 127.0.0.1 via winbox"));

    // Keys of any case, a "+" option on the name, a host with a port of its own router or
    // none, one of its addresses: all log in here.
    struct Case {
        json body;
        std::string user;
    } ok[] = {
        {{{"HOST", "localhost"}, {"User", "admin"}, {"PASSWORD", "pw"}}, "admin"},
        {{{"host", "  127.0.0.1 "}, {"user", "admin+ct80w"}, {"password", "pw"}}, "admin"},
        {{{"host", "127.0.0.1:0"}, {"user", "admin"}, {"password", "pw"}}, "admin"},
        {{{"host", "192.168.88.1"}, {"user", "admin"}, {"password", "pw"}, {"port", 0}}, "admin"},
        {{{"host", ""}, {"user", "admin"}, {"password", "pw"}, {"port", "x"}}, "admin"},
    };
    // The defaults stand in for missing members: an error reply has no "local", reads as false and
    // fails with both bodies shown. The second row also pins that "admin+ct80w" is reported back
    // as plain "admin".
    for (const Case& k : ok) {
        json got = post("login", k.body);
        EXPECT_EQ(got.value("local", false), true) << k.body.dump() << " " << got.dump();
        EXPECT_EQ(got.value("user", ""), k.user) << k.body.dump();
    }

    // A wrong password and an unknown user get the same words, so the reply does not tell which
    // names exist. The unknown user is tried with an empty password to show that a missing account
    // is not taken for one without a password.
    EXPECT_EQ(post("login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", "x"}}),
              (json{{"error", "ERROR: wrong username or password"}}));
    EXPECT_EQ(post("login", {{"host", "127.0.0.1"}, {"user", "nobody"}, {"password", ""}}),
              (json{{"error", "ERROR: wrong username or password"}}));
    EXPECT_TRUE(hasLog(logMessages(), "login failure for user admin from 127.0.0.1 via winbox"));
    // A body that is no JSON logs in nobody; one over 16 KiB is refused unread.
    EXPECT_EQ(parsed(call("POST", "/gui/login", "{nonsense")),
              (json{{"error", "ERROR: wrong username or password"}}));
    // 17u << 10 is 17408 bytes, 1024 over the limit of 16384. The body is blanks alone, which is
    // no JSON either, so status 400 in place of the wrong-password reply above shows that the size
    // was judged first.
    Response big = call("POST", "/gui/login", std::string(17u << 10, ' '));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(parsed(big), (json{{"error", "bad request"}}));

    // The message carries a wording for people while "state" keeps the raw value: for "off" the
    // reply says "router is powered off" but state stays "off". The credentials are right, so the
    // router's state alone causes the refusal.
    for (const auto& [state, word] :
         {std::pair<std::string, std::string>{"booting", "booting, please wait"},
          {"off", "powered off"}}) {
        {
            // The inner braces release r.mu before the request is made. std::mutex is not
            // recursive, so a handler taking it on this same thread would hang.
            std::lock_guard<std::mutex> l(r.mu);
            r.state = state;
        }
        EXPECT_EQ(post("login", {{"host", "127.0.0.1"}, {"user", "admin"}, {"password", "pw"}}),
                  (json{{"error", "router is " + word}, {"state", state}}));
    }
}

// Uses one admin to reach the bound per user, then invented users to reach the bound of the whole
// table. The steps depend on the order in which sessions were last used, so a request added in
// between can change which one is dropped.
TEST_F(WebTest, SessionsAreBoundedTheLeastRecentlyUsedGivingWay) {
    std::vector<std::string> tokens;
    // Three logins more than one user may hold push out tokens 0, 1 and 2, which is why the loop
    // below expects a user from index 3 on. Each /user/active row has to go with its session,
    // hence the equal counts.
    for (size_t i = 0; i < sessionsPerUser + 3; i++) tokens.push_back(login());
    EXPECT_EQ(web->sessions.size(), sessionsPerUser);
    EXPECT_EQ(activeRows(), sessionsPerUser);
    for (size_t i = 0; i < tokens.size(); i++)
        EXPECT_EQ(get("/gui/info?t=" + tokens[i]).contains("user"), i >= 3) << i;

    // Other logins fill the table; past its bound the least recently used session of anyone
    // gives way, and a session in use is kept.
    post("logout", {{"t", tokens.back()}});
    // Each filler needs a user name of its own: under a shared name the bound per user could stop
    // the table from growing and this loop would not end. They are stamped now, later than admin's
    // sessions, and entered directly, so they make no /user/active rows.
    for (size_t i = 0; web->sessions.size() < sessionsMax; i++) {
        auto s = std::make_shared<guiSession>();
        s->token = newToken();
        s->user = "u" + std::to_string(i);
        s->target = "10.0.0.1";
        s->last = std::chrono::steady_clock::now();
        web->enter(s);
    }
    // Using token 4 leaves token 3 as the oldest session in the table, by login order as well as
    // by the order of the reads above. Token 4 must not be the one logged out, so sessionsPerUser
    // has to be at least 3.
    ASSERT_FALSE(get("/gui/info?t=" + tokens[4]).contains("error"));
    // The logout left admin one below the bound per user, so this login is held back by the full
    // table alone and has to push out token 3.
    std::string t = login();
    EXPECT_EQ(web->sessions.size(), sessionsMax);
    EXPECT_FALSE(get("/gui/info?t=" + tokens[3]).contains("user"));
    EXPECT_TRUE(get("/gui/info?t=" + tokens[4]).contains("user"));
    EXPECT_TRUE(get("/gui/info?t=" + t).contains("user"));
    // One row went with the logout, one with the session pushed out, and the last login added one:
    // sessionsPerUser - 1 - 1 + 1.
    EXPECT_EQ(activeRows(), sessionsPerUser - 1);
}

TEST_F(WebTest, RemoteLoginOnlyFromThisPC) {
    int closed = testing::freePorts(1);
    json body{{"host", "127.0.0.1:" + std::to_string(closed)}, {"user", "admin"}, {"password", ""}};
    // The third argument is the address the request comes from. The same body gets two different
    // errors, so the refusal here is about the caller and not about the closed port.
    EXPECT_EQ(post("login", body, "192.168.88.20:5000"),
              (json{{"error", "ERROR: logins to other routers are only allowed from this PC"}}));
    EXPECT_EQ(post("login", body),
              (json{{"error", "ERROR: could not connect to 127.0.0.1:" + std::to_string(closed) +
                                  " (is the API service enabled on the router?)"}}));
}

TEST_F(WebTest, Exec) {
    std::string t = login();
    json printed = exec(t, "/ip/address/print");
    ASSERT_TRUE(printed["items"].is_array()) << printed.dump();
    EXPECT_EQ(printed["items"][0]["address"], "192.168.88.1/24");
    EXPECT_EQ(printed["ret"], "");
    EXPECT_FALSE(printed.contains("error"));

    // An add returns the new item's id in "ret", a star and upper-case hex digits such as "*1A",
    // and an empty item list. The query below counts on this row, as it is the one it finds on
    // ether2.
    json added = exec(t, "/ip/address/add", {{"address", "10.9.9.1/24"}, {"interface", "ether2"}});
    EXPECT_TRUE(std::regex_match(added.value("ret", ""), std::regex("\\*[0-9A-F]+"))) << added;
    EXPECT_EQ(added["items"], json::array());

    json query =
        post("exec", {{"t", t}, {"cmd", "/ip/address/print"}, {"query", {"?interface=ether2"}}});
    EXPECT_EQ(query["items"].size(), 1u) << query.dump();

    // A failed command keeps the usual shape, with empty "items" and "ret", and adds "error". The
    // comparison is exact, so a further member would fail it.
    EXPECT_EQ(exec(t, "/nope/print"),
              (json{{"items", json::array()}, {"ret", ""}, {"error", "no such command prefix"}}));
    // A monitor answers once even when a duration is given.
    auto start = std::chrono::steady_clock::now();
    json mon =
        exec(t, "/interface/monitor-traffic", {{"interface", "ether1"}, {"duration", "60s"}});
    EXPECT_EQ(mon["items"].size(), 1u) << mon.dump();
    // 30s is half the duration asked for, so waiting out the 60s fails while a slow machine still
    // has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // A command that runs until stopped ends when the browser goes away.
    peerGone = std::make_shared<Done>();
    // exec blocks this thread until the command ends, so the hang-up has to come from another one.
    // The pause gives the listen time to start.
    std::thread hangUp([this] {
        std::this_thread::sleep_for(200ms);
        peerGone->close();
    });
    EXPECT_EQ(exec(t, "/log/listen")["error"], "interrupted");
    // Joined before peerGone is cleared, because the thread uses that pointer, and a std::thread
    // destroyed while still joinable ends the program. Cleared so that the calls below run with no
    // peer that has gone away.
    hangUp.join();
    peerGone = nullptr;

    // Bodies that do not decode as a command are refused.
    for (const std::string& bad :
         {std::string(R"({"t":")") + t + R"(","cmd":"/ip/address/add","args":{"address":5}})",
          std::string(R"({"t":")") + t + R"(","cmd":7})", std::string("{broken"),
          std::string("[1]"), std::string(""),
          std::string(R"({"t":")") + t + R"(","query":"?a=1"})"}) {
        // The bodies that name a session carry the valid token, so they are refused for their
        // shape: a number as an argument or as the command, and a query that is a string, not an
        // array, with no command beside it.
        Response w = call("POST", "/gui/exec", bad);
        EXPECT_EQ(w.status, 400) << bad;
        EXPECT_EQ(parsed(w), (json{{"error", "bad request"}})) << bad;
    }
    // An unknown token gets "expired" from exec but the bare error from info. Both comparisons are
    // exact, so the two replies have to stay different.
    EXPECT_EQ(exec("nope", "/ip/address/print"),
              (json{{"error", "session expired"}, {"expired", true}}));
    EXPECT_EQ(get("/gui/info?t=nope"), (json{{"error", "session expired"}}));
    EXPECT_EQ(get("/gui/info?t=" + t)["user"], "admin");

    {
        // Setting the state by hand stops the commands without a real reboot. The session itself
        // is still good, so the replies name the state and do not say "expired".
        std::lock_guard<std::mutex> l(r.mu);
        r.state = "booting";
    }
    EXPECT_EQ(exec(t, "/ip/address/print"),
              (json{{"error", "router is booting"}, {"state", "booting"}}));
    EXPECT_EQ(get("/gui/dash?t=" + t),
              (json{{"error", "router is booting"}, {"state", "booting"}}));
}

// A session outlives the router's reboot, but its /user/active row does not. The next command has
// to make that row again, and just one of them however many commands arrive together.
TEST_F(WebTest, SessionLogsInAgainOnceAfterAReboot) {
    std::string t = login();
    ASSERT_EQ(activeRows(), 1u);
    // What a power cycle leaves behind: a new epoch and no /user/active rows.
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.epoch++;
        r.T["/user/active"].clear();
    }
    // Four commands with one token start together after the epoch has moved on, so several of them
    // may find the session out of date. If each logged in for itself, up to four rows would appear
    // where one is expected.
    std::vector<std::thread> execs;
    for (int i = 0; i < 4; i++) execs.emplace_back([&] { exec(t, "/system/identity/print"); });
    for (auto& th : execs) th.join();
    EXPECT_EQ(activeRows(), 1u);
    EXPECT_EQ(exec(t, "/system/identity/print")["items"][0]["name"], "MikroTik");

    post("logout", {{"t", t}});
    EXPECT_EQ(activeRows(), 0u);
    EXPECT_EQ(exec(t, "/system/identity/print")["expired"], true);
    // Logging out a token that is not known is no error, so a browser may repeat a logout.
    EXPECT_EQ(post("logout", {{"t", "unknown"}}), json::object());
}

TEST_F(WebTest, PowerNeedsTheRebootRight) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The group may log in and read but is denied reboot by name, so the refusal below comes
        // from the missing right and not from a failed login.
        r.addItem(*menuAt("/user/group"), {{"name", "viewer"}, {"policy", "winbox,read,!reboot"}},
                  true);
        r.addItem(*menuAt("/user"), {{"name", "view"}, {"group", "viewer"}, {"password", "v"}},
                  true);
    }
    std::string viewer = login("view", "v");
    EXPECT_EQ(post("power", {{"t", viewer}, {"action", "reboot"}}),
              (json{{"error", "not enough permissions (9)"}}));
    EXPECT_EQ(post("power", {{"t", "unknown"}, {"action", "reboot"}}),
              (json{{"error", "not allowed"}}));
    // An unknown action gets the empty reply even for a user without the reboot right, so an empty
    // object alone does not prove that anything happened. The state has to be checked as well.
    EXPECT_EQ(post("power", {{"t", viewer}, {"action", "dance"}}), json::object());
    EXPECT_EQ(state(), "running");

    std::string t = login();
    // Body keys match in any case here too. The reply does not wait for the router to go down, so
    // the test polls for the state.
    EXPECT_EQ(post("power", {{"T", t}, {"Action", "off"}}), json::object());
    ASSERT_TRUE(becomes("off", 30s));
    EXPECT_EQ(exec(t, "/system/identity/print"),
              (json{{"error", "router is off"}, {"state", "off"}}));
    // The session is still accepted while the router is off; otherwise the console could not
    // switch it on again.
    EXPECT_EQ(post("power", {{"t", t}, {"action", "on"}}), json::object());
    ASSERT_TRUE(becomes("running", 30s));

    EXPECT_EQ(post("power", {{"t", t}, {"action", "reboot"}}), json::object());
    // Waiting for "booting" first matters: a lone wait for "running" could be met by the state
    // before the reboot has begun.
    ASSERT_TRUE(becomes("booting", 30s));
    ASSERT_TRUE(becomes("running", 30s));
    // The old token works again and makes a fresh /user/active row.
    EXPECT_EQ(exec(t, "/system/identity/print")["items"][0]["name"], "MikroTik");
    // One row and not two: the viewer's went with the power cycle, and that token has not been
    // used since.
    EXPECT_EQ(activeRows(), 1u);
}

TEST_F(WebTest, StateSchemaModelsNeighbors) {
    json st = get("/gui/state");
    EXPECT_EQ(st["state"], "running");
    EXPECT_EQ(st["identity"], "MikroTik");
    EXPECT_TRUE(st["uptime"].is_number_integer());
    EXPECT_TRUE(st["epoch"].is_number_integer());

    Response schema = call("GET", "/gui/schema");
    EXPECT_EQ(schema.get("Cache-Control"), "max-age=60");
    json s = parsed(schema);
    EXPECT_EQ(s["version"], "1.4.1");
    ASSERT_EQ(s["menus"].size(), menuList.size());
    // The line above follows menuList whatever its length; this one pins the length itself, so
    // adding or removing a menu means changing the number here.
    EXPECT_EQ(s["menus"].size(), 119u);
    EXPECT_EQ(s["menus"][0]["path"], menuList[0]->Path);

    json m = get("/gui/models");
    EXPECT_EQ(m["current"], "rb4011");
    ASSERT_EQ(m["models"].size(), modelOrder.size());
    // A flag adds 1 when true and 0 when false, so a sum of 1 after the loop means exactly one
    // card is marked current.
    int current = 0;
    for (size_t i = 0; i < modelOrder.size(); i++) {
        const json& card = m["models"][i];
        EXPECT_EQ(card["key"], modelOrder[i]);
        current += card["current"].get<bool>();
        EXPECT_EQ(card["speeds"].size(), size_t(modelCatalog.at(modelOrder[i]).Ether));
    }
    EXPECT_EQ(current, 1);
    // The loop has shown that the cards stand in the order of modelOrder, so the key's position
    // there serves as the index of its card.
    json rb =
        m["models"][std::find(modelOrder.begin(), modelOrder.end(), "rb4011") - modelOrder.begin()];
    EXPECT_EQ(rb["speeds"]["ether10"], "1G");
    EXPECT_EQ(rb["panel"]["groups"], json({5, 5}));

    json n = get("/gui/neighbors?refresh=1");
    EXPECT_EQ(n["list"], json::array());
    EXPECT_EQ(n["self"]["self"], true);
    EXPECT_EQ(n["self"]["nelvar"], true);
    EXPECT_EQ(n["self"]["identity"], "MikroTik");
    // Taken after the last request, for the same reason as the inner braces elsewhere: no request
    // may run while this thread holds r.mu.
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(n["self"]["mac"], r.byName("/interface", "ether1")->get("mac-address"));
}

// A second router, reached over its API as a real one would be.
class RemoteTest : public WebTest {
  protected:
    // Builds the local router first, then sets up the far one by hand and marks it running without
    // a boot. The "far" given with the factory defaults is the password the test logs in with.
    void SetUp() override {
        WebTest::SetUp();
        far.model = *lookupModel("hap-ax2");
        far.Ver = "7.18.2 (stable)";
        far.sim = newSim(far);
        std::lock_guard<std::mutex> l(far.mu);
        far.factoryDefaultsMode("far", true);
        far.single("/system/identity")->put("name", "FarAway");
        far.clearDynamic();
        far.state = "running";
    }
    Router far;
};

// Shows that a remote session sends its commands to the other router, while power and much of the
// dashboard remain matters of the local one. The server is a local object and far a fixture
// member, so far outlives it.
TEST_F(RemoteTest, SessionThroughTheAPIClient) {
    TestAPIServer api(far);
    json j = post("login", {{"host", api.addr()}, {"user", "admin"}, {"password", "far"}});
    ASSERT_TRUE(j.contains("t")) << j.dump();
    EXPECT_EQ(j["local"], false);
    EXPECT_EQ(j["identity"], "FarAway");
    EXPECT_EQ(j["target"], "127.0.0.1");
    std::string t = j["t"];
    EXPECT_EQ(activeRows(), 0u);  // nothing logs in here

    EXPECT_EQ(exec(t, "/system/identity/print")["items"][0]["name"], "FarAway");
    json added = exec(t, "/ip/address/add", {{"address", "10.7.7.1/24"}, {"interface", "ether2"}});
    EXPECT_EQ(added["ret"].get<std::string>().substr(0, 1), "*") << added.dump();
    EXPECT_EQ(exec(t, "/nope/print")["error"], "no such command prefix");
    // The power call does not reach past this router: a valid remote session gets the same words
    // as an unknown token.
    EXPECT_EQ(post("power", {{"t", t}, {"action", "reboot"}}), (json{{"error", "not allowed"}}));

    json d = get("/gui/dash?t=" + t);
    EXPECT_EQ(d["model"], "");
    // With no model known the panel falls back to one row without port groups. The three counts
    // are hotspot, leases and ppp, as spelled out in the comparison further down.
    EXPECT_EQ(d["panel"], (json{{"groups", nullptr}, {"rows", 1}, {"look", "metal"}}));
    EXPECT_EQ(d["counts"].size(), 3u);
    for (const char* absent : {"wan", "cpu", "lanSplit", "upstream"})
        EXPECT_FALSE(d.contains(absent));
    ASSERT_TRUE(d["ifaces"].is_array());
    EXPECT_EQ(d["ifaces"][0]["color"], "blue");
    EXPECT_EQ(d["ifaces"][0]["speed"], "1G");

    // A router that refuses every command still gives a dashboard.
    {
        std::lock_guard<std::mutex> l(far.mu);
        far.state = "booting";
    }
    // Unlike a local session, whose dashboard reports the booting state as an error, this one
    // keeps its shape: lists turn empty or null and counts turn 0.
    d = get("/gui/dash?t=" + t);
    EXPECT_EQ(d, (json{{"clients", json::array()},
                       {"counts", {{"hotspot", 0}, {"leases", 0}, {"ppp", 0}}},
                       {"health", nullptr},
                       {"ifaces", nullptr},
                       {"model", ""},
                       {"panel", {{"groups", nullptr}, {"rows", 1}, {"look", "metal"}}}}));
    post("logout", {{"t", t}});
}

}  // namespace
}  // namespace nelvar

// The cloud-link view's calls: who may use them, the script run and the status record.
#include <gtest/gtest.h>

#include <chrono>

#include "core/access.h"
#include "web_fixture.h"

namespace nelvar {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Commands go straight to the router through cmd, requests through the web side's own call, and
// status reads the record without a request.
class CloudTest : public WebTest {
  protected:
    // A failed ASSERT leaves this helper only; the test is marked as failed but carries on with
    // its next line.
    void ok(const Out& o) { ASSERT_FALSE(o.err) << o.err->Msg; }
    // The base is named because call, in this class, is the one that sends an HTTP request.
    Out cmd(const std::string& path, Args args) {
        return RunningRouter::call(path, std::move(args));
    }
    // Takes r.mu for cloudStatus, so do not call it with the lock held. The text is parsed again
    // to compare it as a json value.
    json status() {
        std::lock_guard<std::mutex> l(r.mu);
        return json::parse(cloudStatus(r, Clock::now()).dump());
    }
    // Locks for itself, like status. The counter is raised first, so the first line gets the id
    // *L1001.
    void logLine(const std::string& time, const std::string& msg) {
        std::lock_guard<std::mutex> l(r.mu);
        auto row = std::make_shared<Item>();
        (*row)[".id"] = "*L" + std::to_string(++logs);
        (*row)["time"] = time;
        (*row)["topics"] = "system,info,account";
        (*row)["message"] = msg;
        r.T["/log"].add(row);
    }
    int logs = 1000;
};

TEST_F(CloudTest, OnlyALocalSessionGetsAnswers) {
    // A wrong token and a body that is no JSON get the same answer on both calls, so it does not
    // tell what was missing.
    for (const char* sub : {"cloud", "script/run"}) {
        EXPECT_EQ(get(std::string("/gui/") + sub + "?t=nope"), json({{"error", "not available"}}));
        EXPECT_EQ(parsed(call("POST", std::string("/gui/") + sub, "not json")),
                  json({{"error", "not available"}}));
    }
    std::string t = login();
    // The body's token wins over the query's when it is not empty; keys in any case.
    json j = parsed(call("POST", "/gui/cloud?t=nope", json{{"T", t}}.dump()));
    EXPECT_EQ(j["link"], json({{"installed", false}})) << j.dump();
    // Lists with nothing in them are null, not empty arrays.
    EXPECT_TRUE(j["tunnels"].is_null() && j["calls"].is_null() && j["logins"].is_null());
    // A GET answers the same, and a body that is no JSON still counts the query's token.
    EXPECT_EQ(get("/gui/cloud?t=" + t)["link"], json({{"installed", false}}));
    // The token comes from the query, and as the broken body yields no script text, the run is an
    // empty one: no output and no error.
    j = parsed(call("POST", "/gui/script/run?t=" + t, "{broken"));
    EXPECT_EQ(j["output"], "");
    EXPECT_FALSE(j.contains("error"));
}

TEST_F(CloudTest, ScriptRunKeepsOutputAndIsHeldToTheUsersRights) {
    std::string t = login();
    // The CR before the newline must not end up in the output, where each :put closes its line
    // with a plain newline.
    json j = post("script/run", {{"t", t}, {"text", ":put hello\r\n:put world"}});
    EXPECT_EQ(j["output"], "hello\nworld\n");
    EXPECT_TRUE(j["ms"].is_number_integer());

    // The output before a failure stays; the failure carries its position.
    j = post("script/run", {{"t", t}, {"text", ":put before\n:error boom"}});
    EXPECT_EQ(j["output"], "before\n");
    // The position is that of the failing command: :error opens the second line.
    EXPECT_EQ(j["error"], "boom (line 2 column 1)");

    // The read group may log in and run a script, but not change the configuration.
    ok(cmd("/user/add", {{"name", "viewer"}, {"group", "read"}, {"password", "vv"}}));
    std::string rt = login("viewer", "vv");
    j = post("script/run",
             {{"t", rt}, {"text", "/ip address add address=10.9.9.1/24 interface=ether2"}});
    EXPECT_EQ(j.value("error", ""), "not enough permissions (9) (line 1 column 1)") << j.dump();
    // The error text alone does not prove that nothing was written, so the table is checked as
    // well. The lock is taken after the last request.
    std::lock_guard<std::mutex> l(r.mu);
    for (const ItemP& it : r.T["/ip/address"].Items) EXPECT_NE(it->get("address"), "10.9.9.1/24");
}

TEST_F(CloudTest, LinkAndCalls) {
    ok(cmd("/system/script/add",
           {{"name", "vandro-link"},
            {"source", ":local url \"https://vandro.test/api/agent/v1\"\n:put $url"}}));
    // Disabled, so the link shows as installed but not enabled, with the interval as it stands
    // here.
    ok(cmd("/system/scheduler/add",
           {{"name", "vandro-link"}, {"interval", "1m"}, {"disabled", "yes"}, {"on-event", ""}}));
    // All records are dated from 100 s ago, so the poll at t0 + 2 s is 98 s old; the tolerance of
    // 2 covers the time the test itself takes.
    auto t0 = Clock::now() - 100s;
    // The newest poll is the third record; seventeen other calls follow it.
    r.noteFetch(t0, "POST", "https://vandro.test/api/agent/v1/poll", false, "old", 5,
                "vandro-link");
    r.noteFetch(t0 + 1s, "GET", "https://other.test/x", true, "finished", 7, "s");
    r.noteFetch(t0 + 2s, "POST", "https://vandro.test/api/agent/v1/poll", true, "finished", 9,
                "vandro-link");
    // They push the newest poll out of the fifteen calls shown, yet lastPoll must still find it.
    // The failed poll marked "old" must not be taken in its place.
    for (int i = 0; i < 17; i++)
        r.noteFetch(t0 + 3s + std::chrono::seconds(i), "GET", "https://n.test/" + std::to_string(i),
                    true, "finished", i, "s");
    json j = status();
    const json& link = j["link"];
    EXPECT_EQ(link["installed"], true);
    EXPECT_EQ(link["server"], "https://vandro.test");
    EXPECT_EQ(link["interval"], "1m");
    EXPECT_EQ(link["enabled"], false);
    EXPECT_TRUE(link.contains("runs") && link.contains("lastStarted"));
    EXPECT_NEAR(link["lastPoll"].get<int64_t>(), 98, 2);
    EXPECT_EQ(link["lastOK"], true);
    EXPECT_EQ(link["lastMsg"], "finished");
    // Newest first and fifteen at most: numbers 16 down to 2.
    ASSERT_EQ(j["calls"].size(), 15u);
    EXPECT_EQ(j["calls"][0]["url"], "https://n.test/16");
    EXPECT_EQ(j["calls"][14]["url"], "https://n.test/2");

    // An agent without the server line has no server.
    ok(cmd("/system/script/set", {{"numbers", "vandro-link"}, {"source", ":put 1"}}));
    EXPECT_FALSE(status()["link"].contains("server"));
}

TEST_F(CloudTest, TunnelsAndTheirLogins) {
    ok(cmd("/interface/wireguard/add", {{"name", "wg9"}, {"listen-port", "0"}}));
    ok(cmd("/ip/address/add", {{"address", "10.77.0.1/24"}, {"interface", "wg9"}}));
    ok(cmd("/ip/address/add", {{"address", "10.77.0.1/16"}, {"interface", "wg9"}}));
    const std::string key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    // Port 0 means no port is shown, an IPv6 address gets brackets before its port, and without an
    // address the endpoint is empty whatever the port.
    struct {
        std::string addr, port, want;
    } eps[] = {{"203.0.113.5", "0", "203.0.113.5"},
               {"203.0.113.5", "51820", "203.0.113.5:51820"},
               {"2001:db8::1", "51820", "[2001:db8::1]:51820"},
               {"", "51820", ""}};
    for (const auto& e : eps)
        ok(cmd("/interface/wireguard/peers/add", {{"interface", "wg9"},
                                                  {"public-key", key},
                                                  {"allowed-address", "10.77.0.2/32"},
                                                  {"endpoint-address", e.addr},
                                                  {"endpoint-port", e.port}}));
    json tun = status()["tunnels"];
    ASSERT_EQ(tun.size(), 1u) << tun.dump();
    EXPECT_EQ(tun[0]["name"], "wg9");
    EXPECT_EQ(tun[0]["addresses"], json({"10.77.0.1/24", "10.77.0.1/16"}));
    ASSERT_EQ(tun[0]["peers"].size(), 4u);
    // Peers come back in the order they were added, so the index fits both lists.
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(tun[0]["peers"][i]["endpoint"], eps[i].want);

    const std::string in = "user admin logged in from 10.77.0.2 via api";
    // Three equal messages in a row become one line with the count and the last time, 10:00:02.
    for (int i = 0; i < 3; i++) logLine("2026-01-01 10:00:0" + std::to_string(i), in);
    // Not from a tunnel's network, so it is left out.
    logLine("2026-01-01 10:01:00", "user admin logged in from 192.168.88.9 via api");
    logLine("2026-01-01 10:01:01", "user bob logged in from 10.77.3.4 via ssh");
    // The same message again, but bob's login stands between, so it gets a line of its own.
    logLine("2026-01-01 10:01:02", in);
    json logins = status()["logins"];
    EXPECT_EQ(logins, json({"2026-01-01 10:00:02  " + in + "  (×3, last at this time)",
                            "2026-01-01 10:01:01  user bob logged in from 10.77.3.4 via ssh",
                            "2026-01-01 10:01:02  " + in}));
    // Only the newest six lines stay.
    for (int i = 0; i < 8; i++)
        logLine("2026-01-01 11:00:0" + std::to_string(i),
                "user u" + std::to_string(i) + " logged in from 10.77.0.9 via api");
    logins = status()["logins"];
    // Of u0 to u7 the lines for u2 to u7 remain, oldest first, so index 5 is the newest.
    ASSERT_EQ(logins.size(), 6u);
    EXPECT_EQ(logins[5], "2026-01-01 11:00:07  user u7 logged in from 10.77.0.9 via api");
}

}  // namespace
}  // namespace nelvar

// Hotspot logins, logouts and limits on a router with the default configuration, with local
// users and with RADIUS servers on loopback.
#include <gtest/gtest.h>

#include <ctime>

#include "sim/fake_radius.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

using namespace nelvar::testing;

// Runs hotspot logins, logouts and limit checks against a simulated router and compares the rows,
// log lines and queued scripts they leave. The fixture steps the router once, connects a phone on
// bridge-hotspot and adds the local user alice, so a test starts just before a login. Its helpers
// take r.mu around the simulator's entry points, and mark() before an action makes newLog() return
// only what that action wrote. The derived RADIUS fixture turns use-radius on and answers from
// fake servers on loopback, whose handlers also see the accounting that follows a login.
class Hotspot : public SimRouter {
  protected:
    // The step comes first because links come up in a step, and the phone needs a running network
    // to connect.
    Hotspot() {
        step();
        phone = connected("phone1");
        alice =
            put("/ip/hotspot/user", {{"name", "alice"}, {"password", "pw"}, {"profile", "1-hour"}});
    }

    // A failed connect is only recorded, and the client is returned all the same, so a later login
    // would then fail as well.
    ItemP connected(const std::string& name) {
        ItemP c = client(name, "phone", "bridge-hotspot");
        EXPECT_FALSE(sim().clientConnect(c)) << name;
        return c;
    }

    // A login under the router lock, as every caller makes it.
    hsLogin login(const ItemP& c, const std::string& user, const std::string& password,
                  const std::string& method = "http-chap", bool trusted = false) {
        // The mutex is held on entry, but hotspotLoginAuth must give it up while it waits for a
        // RADIUS server: one fake server below takes the same mutex inside its handler.
        std::lock_guard<std::mutex> l(r.mu);
        return sim().hotspotLoginAuth(c, user, password, method, trusted);
    }
    // The session's row leaves the table here, while the caller's ItemP still lets a test read the
    // last values.
    void logout(const ItemP& session, const std::string& cause) {
        std::lock_guard<std::mutex> l(r.mu);
        sim().hotspotLogout(*session, cause);
    }
    // One call stands for one second of the session: a time left of 2s becomes 1s. The second
    // argument is the user's row, whose limits and counters are compared.
    void limits(const ItemP& session, const Item& l) {
        std::lock_guard<std::mutex> lk(r.mu);
        sim().checkLimits(*session, l);
    }
    // Reads the address at the time of the call, so the client must still hold the one the log
    // line was written with.
    std::string who(const ItemP& c) { return "(" + c->get("address") + ")"; }
    ItemP profile(const std::string& name) { return r.byName("/ip/hotspot/user/profile", name); }
    // Flattens the queued scripts into "name: source as user". Reading does not empty the queue,
    // so a test that wants only later jobs clears pending first.
    std::vector<std::string> jobs() {
        std::vector<std::string> out;
        for (const scriptJob& j : sim().pending)
            out.push_back(j.name + ": " + j.src + " as " + j.who.User);
        return out;
    }

    ItemP phone, alice;
};

TEST_F(Hotspot, ALoginWritesTheSessionAndTheLogoutTakesItAway) {
    profile("1-hour")->put("on-login", ":log info in");
    profile("1-hour")->put("on-logout", ":log info out");
    mark();
    hsLogin in = login(phone, "alice", "pw");
    ASSERT_FALSE(in.err) << in.err->Msg;
    const ItemP s = in.session;
    const std::string mac = phone->get("mac-address"), ip = phone->get("address");
    for (const auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"uptime", "0s"},
                                                          {"idle-time", "0s"},
                                                          {"bytes-in", "0"},
                                                          {"packets-out", "0"},
                                                          {"radius", "false"},
                                                          {"blocked", "false"},
                                                          {"server", "hotspot1"},
                                                          {"user", "alice"},
                                                          {"address", ip},
                                                          {"mac-address", mac},
                                                          {"login-by", "http-chap"},
                                                          {"idle-timeout", "none"},
                                                          {"keepalive-timeout", "2m"},
                                                          {"_client", phone->get(".id")}})
        EXPECT_EQ(s->get(k), v) << k;
    // With no time limit in force the field is absent rather than zero. The rate of the queue
    // below does not come from _rate either, which the RADIUS tests see filled from a reply.
    EXPECT_FALSE(s->has("session-time-left"));
    EXPECT_FALSE(s->has("_rate"));
    EXPECT_EQ(phone->get("hotspot-user"), "alice");
    // The phone was the last client to connect, so the newest host row is its own. The same row is
    // read again after the logout, which flips authorized in place.
    ItemP host = list("/ip/hotspot/host").back();
    EXPECT_EQ(host->get("authorized"), "true");

    ItemP q = r.byName("/queue/simple", "<hotspot-alice>");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->get("target"), ip + "/32");
    EXPECT_EQ(q->get("max-limit"), "2M/2M");
    EXPECT_EQ(q->get("dynamic"), "true");
    auto cookies = list("/ip/hotspot/cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0]->get("user"), "alice");
    EXPECT_EQ(cookies[0]->get("mac-address"), mac);
    EXPECT_EQ(cookies[0]->get("expires-in"), "3d");
    EXPECT_EQ(cookies[0]->get("mac-cookie"), "true");
    // _exp is an absolute time in seconds: now plus 3 * 86400 = 259200 for the 3d shown. The
    // tolerance of 2 covers the clock moving between the login and this check.
    EXPECT_NEAR(std::stoll(cookies[0]->get("_exp")), std::time(nullptr) + 3 * 86400, 2);
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug alice " + who(phone) +
                                                 ": logged in"});
    EXPECT_EQ(jobs(), std::vector<std::string>{"hotspot on-login: :log info in as admin"});

    // The same device again: its session, whatever it says, and nothing new.
    mark();
    // The wrong password shows that an active session is found and returned before the password is
    // looked at.
    hsLogin again = login(phone, "alice", "wrong");
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.session, s);
    EXPECT_TRUE(newLog().empty());
    EXPECT_EQ(list("/ip/hotspot/active").size(), 1u);

    // Without this the on-login job would still be queued and would show up beside the on-logout
    // job checked below.
    sim().pending.clear();
    mark();
    logout(s, "user request");
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
    EXPECT_EQ(host->get("authorized"), "false");
    EXPECT_FALSE(phone->has("hotspot-user"));
    EXPECT_TRUE(sim().rt[phone->get(".id")].triedAuth);
    EXPECT_FALSE(r.byName("/queue/simple", "<hotspot-alice>"));
    EXPECT_EQ(list("/ip/hotspot/cookie").size(), 1u) << "the cookie outlives the session";
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug alice " + who(phone) +
                                                 ": logged out: user request"});
    EXPECT_EQ(jobs(), std::vector<std::string>{"hotspot on-logout: :log info out as admin"});
}

TEST_F(Hotspot, RefusalsComeInTheRouterOrder) {
    // Gives the "another server" case a real server to bind alice to, one that the phone does not
    // come in through.
    put("/ip/hotspot", {{"name", "other"}, {"interface", "bridge-lan"}});
    const std::string ip = phone->get("address");
    const std::string failed = "hotspot,info,debug alice (" + ip + "): login failed: ";
    // The disabled case also has its uptime used up, 1h against a limit of 1s, so its message
    // proves which check comes first. Both limits refuse at equality: 1h of 1h, and 600 + 400 of
    // 1000 bytes.
    const struct {
        const char* what;
        Args user;  // changes of alice
        std::string password;
        bool trusted;
        // The client's message and the log's reason are worded separately. An empty logged means
        // that the refusal must write nothing to the log.
        std::string message, logged;
    } cases[] = {
        {"wrong password",
         {},
         "nope",
         false,
         "invalid username or password",
         failed + "invalid username or password"},
        {"another server", {{"server", "other"}}, "pw", false, "invalid username or password", ""},
        {"disabled before its limits",
         {{"disabled", "true"}, {"limit-uptime", "1s"}, {"uptime", "1h"}},
         "pw",
         false,
         "user alice is disabled",
         failed + "user disabled"},
        {"another MAC",
         {{"mac-address", "02:00:00:00:00:01"}},
         "pw",
         false,
         "your MAC address is not allowed for this user",
         ""},
        {"another address",
         {{"address", "10.5.50.250"}},
         "pw",
         false,
         "your IP address is not allowed for this user",
         ""},
        {"uptime used up",
         {{"limit-uptime", "1h"}, {"uptime", "1h"}},
         "pw",
         false,
         "user alice has reached uptime limit",
         failed + "uptime limit reached"},
        {"bytes used up",
         {{"limit-bytes-total", "1000"}, {"bytes-in", "600"}, {"bytes-out", "400"}},
         "pw",
         false,
         "user alice has reached traffic limit",
         failed + "traffic limit reached"},
        {"trusted skips the password",
         {{"disabled", "true"}},
         "nope",
         true,
         "user alice is disabled",
         failed + "user disabled"},
    };
    // A copy by value. Each case starts from it, so changes do not pile up, and assigning through
    // the pointer keeps alice the same row in the table.
    const Item original = *alice;
    for (const auto& c : cases) {
        *alice = original;
        for (const auto& [k, v] : c.user) (*alice)[k] = v;
        mark();
        hsLogin in = login(phone, "alice", c.password, "http-chap", c.trusted);
        EXPECT_EQ(msg(in.err), c.message) << c.what;
        EXPECT_EQ(newLog(), c.logged.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.logged})
            << c.what;
        EXPECT_TRUE(list("/ip/hotspot/active").empty()) << c.what;
    }
    *alice = original;

    // Nobody logs in as the trial user, and a trusted login of an unknown user never asks RADIUS.
    r.byName("/ip/hotspot/profile", "hsprof1")->put("use-radius", "true");
    EXPECT_EQ(msg(login(phone, "default-trial", "").err), "invalid username or password");
    mark();
    // The message tells the two paths apart: asking RADIUS with no server for the hotspot would
    // end in "RADIUS server is not responding" instead.
    EXPECT_EQ(msg(login(phone, "ghost", "", "cookie", true).err), "invalid username or password");
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,info,debug ghost (" + ip +
                                                 "): login failed: invalid username or password"});
    EXPECT_EQ(sim().sessSeq, 0x81000000) << "RADIUS was asked";

    // client() only creates the row. Without clientConnect the login is refused before the correct
    // password can help.
    ItemP off = client("off", "phone", "bridge-hotspot");
    EXPECT_EQ(msg(login(off, "alice", "pw").err), "client is not connected");
    r.byName("/ip/hotspot", "hotspot1")->put("disabled", "true");
    EXPECT_EQ(msg(login(phone, "alice", "pw").err), "no hotspot server on bridge-hotspot");
}

TEST_F(Hotspot, SharedUsers) {
    // Four phones try in turn, so the expected count is the limit capped at 4: "3" lets three in
    // and refuses the fourth. Text that is neither a number nor "unlimited", and an empty value,
    // count as 1.
    const struct {
        std::string shared;
        size_t sessions;
    } cases[] = {{"1", 1}, {"3", 3}, {"unlimited", 4}, {"many", 1}, {"", 1}};
    std::vector<ItemP> phones = {phone, connected("p2"), connected("p3"), connected("p4")};
    for (const auto& c : cases) {
        profile("1-hour")->put("shared-users", c.shared);
        size_t in = 0;
        for (const ItemP& p : phones) {
            hsLogin res = login(p, "alice", "pw");
            if (!res.err) {
                in++;
                continue;
            }
            EXPECT_EQ(res.err->Msg, "no more sessions are allowed for user") << c.shared;
        }
        EXPECT_EQ(in, c.sessions) << c.shared;
        if (c.shared == "3") {
            // The first session's queue carries the bare user name and later ones add a number, so
            // the third session's ends in -3.
            EXPECT_TRUE(r.byName("/queue/simple", "<hotspot-alice-3>"))
                << "every session has its own queue";
        }
        // The next case needs an empty table: a session left over would be handed back to its
        // phone as a success and would also count against the new limit.
        for (const ItemP& s : list("/ip/hotspot/active")) logout(s, "admin reset");
    }
}

TEST_F(Hotspot, TheTimeLeftCountsDownToTheEnd) {
    profile("1-hour")->put("session-timeout", "2s");
    ItemP s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get("session-time-left"), "2s");
    // The login writes 2s and each check takes one second off, 2s to 1s to 0s. The check that
    // reaches 0s also logs the session out.
    limits(s, *alice);
    EXPECT_EQ(s->get("session-time-left"), "1s");
    mark();
    limits(s, *alice);
    EXPECT_EQ(s->get("session-time-left"), "0s");
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug alice " + who(phone) +
                                                 ": logged out: session timeout"});
    const clientRT& state = sim().rt[phone->get(".id")];
    EXPECT_TRUE(state.triedAuth);
    // The value is not fixed, so the test pins only its inclusive range, 20 to 59.
    EXPECT_GE(state.life, 20);
    EXPECT_LE(state.life, 59);
}

TEST_F(Hotspot, AnUptimeLimitOutlastsTheProfileTimeout) {
    alice->put("limit-uptime", "10m");
    alice->put("uptime", "4m");
    profile("1-hour")->put("session-timeout", "2m");
    ItemP s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    // At login the shorter limit wins: the uptime limit leaves 10m - 4m = 6m, the profile allows
    // 2m.
    EXPECT_EQ(s->get("session-time-left"), "2m");
    alice->put("uptime", "4m1s");
    limits(s, *alice);
    // From the first check on, the time left is worked out from the user's uptime, 10m - 4m1s =
    // 5m59s, and replaces the profile's 2m.
    EXPECT_EQ(s->get("session-time-left"), "5m59s");
    alice->put("uptime", "9m59s");
    limits(s, *alice);
    EXPECT_EQ(list("/ip/hotspot/active").size(), 1u);
    // The limit ends the session at equality: 9m59s still runs, 10m does not.
    alice->put("uptime", "10m");
    mark();
    limits(s, *alice);
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug alice " + who(phone) +
                                                 ": logged out: uptime limit reached"});
}

TEST_F(Hotspot, ByteLimits) {
    alice->put("limit-bytes-total", "1000");
    alice->put("bytes-in", "100");
    ItemP s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    // The session shows what remains and not the limit itself: 1000 - 100 = 900 at login, then
    // 1000 - (700 + 200) = 100 at the next check.
    EXPECT_EQ(s->get("limit-bytes-total"), "900");
    alice->put("bytes-in", "700");
    alice->put("bytes-out", "200");
    limits(s, *alice);
    EXPECT_EQ(s->get("limit-bytes-total"), "100");
    // Now 700 + 500 = 1200 bytes are used, 200 over the limit. The remainder stops at 0 and the
    // session ends.
    alice->put("bytes-out", "500");
    mark();
    limits(s, *alice);
    EXPECT_EQ(s->get("limit-bytes-total"), "0") << "never below nothing";
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug alice " + who(phone) +
                                                 ": logged out: traffic limit reached"});

    // The login checks only the total; the receive limit ends the session a second later.
    alice->erase("limit-bytes-total");
    // bytes-in still holds 700 from above, already over this limit of 500, yet the login succeeds.
    alice->put("limit-bytes-in", "500");
    s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    limits(s, *alice);
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
}

TEST_F(Hotspot, AMissingProfileFallsBackForTheLoginOnly) {
    alice->put("profile", "gone");
    // Both scripts sit on the default profile, so whichever of the two is queued shows where the
    // fallback applies: the on-login runs from it, the on-logout does not.
    profile("default")->put("on-login", ":log info in");
    profile("default")->put("on-logout", ":log info out");
    ItemP s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    EXPECT_EQ(jobs(), std::vector<std::string>{"hotspot on-login: :log info in as admin"});
    sim().pending.clear();
    logout(s, "admin reset");
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Hotspot, CookiesBringADeviceBack) {
    ItemP s = login(phone, "alice", "pw").session;
    ASSERT_TRUE(s);
    // The id tells a cookie that was kept from one that was written anew.
    const std::string cookieID = list("/ip/hotspot/cookie")[0]->get(".id");
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().clientDisconnect(phone, "user request");
    }
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
    mark();
    // No login call follows: connecting alone finds the cookie and opens the session.
    ASSERT_FALSE(sim().clientConnect(phone));
    auto active = list("/ip/hotspot/active");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]->get("login-by"), "cookie");
    EXPECT_EQ(list("/ip/hotspot/cookie")[0]->get(".id"), cookieID) << "a cookie login keeps it";

    // A profile without mac-cookie writes cookies that say so; without cookie, none.
    logout(active[0], "user request");
    // mac-cookie is dropped from the list. The password login then replaces the old cookie, so
    // there is still one row but with a new id.
    r.byName("/ip/hotspot/profile", "hsprof1")->put("login-by", "cookie,http-chap");
    ASSERT_TRUE(login(phone, "alice", "pw").session);
    ASSERT_EQ(list("/ip/hotspot/cookie").size(), 1u);
    EXPECT_NE(list("/ip/hotspot/cookie")[0]->get(".id"), cookieID);
    EXPECT_EQ(list("/ip/hotspot/cookie")[0]->get("mac-cookie"), "false");
    logout(list("/ip/hotspot/active")[0], "user request");
    r.byName("/ip/hotspot/profile", "hsprof1")->put("login-by", "http-chap");
    // The cookie of the previous login outlives its logout, so it is removed by hand. Otherwise
    // the check for an empty table could not tell whether this login wrote one.
    r.T["/ip/hotspot/cookie"].clear();
    ASSERT_TRUE(login(phone, "alice", "pw").session);
    EXPECT_TRUE(list("/ip/hotspot/cookie").empty());
}

// Logins through RADIUS servers on loopback that the tests answer.
class HotspotRadius : public Hotspot {
  protected:
    // Only users without a local row go on to RADIUS, so bob and mallory reach the fake servers
    // while alice is still checked locally.
    HotspotRadius() { r.byName("/ip/hotspot/profile", "hsprof1")->put("use-radius", "true"); }

    // Both ports lead to the same fake server, so its received list mixes authentication and
    // accounting in order of arrival. The entries of more are applied last and override the
    // defaults.
    ItemP server(const FakeRadius& f, Args more = {}) {
        Args row = {{"address", "127.0.0.1"},
                    {"secret", "testing123"},
                    {"service", "hotspot"},
                    {"authentication-port", f.port()},
                    {"accounting-port", f.port()}};
        for (const auto& [k, v] : more) row[k] = v;
        return put("/radius", row);
    }
    // The first byte of a packet is its code: an accounting request (4) gets an accounting
    // response (5), anything else an access accept (2) with the given attributes. The secret must
    // match the one in the server's row.
    static std::vector<std::string> accepting(const std::string& req,
                                              const std::vector<radAttr>& attrs) {
        if (req[0] == 4) return {signedReply(req, 5, {}, "testing123")};
        return {signedReply(req, 2, attrs, "testing123")};
    }
    // The accounting requests a server got, by status type.
    static std::vector<uint32_t> accounting(FakeRadius& f) {
        std::vector<uint32_t> out;
        for (const std::string& p : f.received())
            if (p[0] == 4) out.push_back(intOf(attrOf(p, 40)));
        return out;
    }
};

TEST_F(HotspotRadius, AnAcceptedReplyShapesTheSession) {
    // A vendor attribute holds the four-byte vendor id, a type byte, a length byte and the value.
    // The length counts the type and itself, so "1M/2M" gives 5 + 2 = 7 and a four-byte number
    // gives 6.
    auto vendor = [](uint8_t type, const std::string& v) {
        return radAttr{26, be32Of(kVendorMikrotik) + static_cast<char>(type) +
                               static_cast<char>(v.size() + 2) + v};
    };
    FakeRadius f([&](const std::string& req) {
        return accepting(req, {{27, be32Of(7200)},
                               {28, be32Of(90)},
                               {25, "the-class"},
                               {85, be32Of(60)},
                               vendor(1, be32Of(5000)),
                               vendor(17, be32Of(9000)),
                               vendor(8, "1M/2M"),
                               vendor(3, "1-week"),
                               vendor(19, "vip")});
    });
    server(f);
    // The reply allows 7200 seconds, which is 2h, so this 1h is the shorter one. The profile
    // applies because the reply names it as bob's group.
    profile("1-week")->put("session-timeout", "1h");
    profile("1-week")->put("on-logout", ":log info bye");
    mark();
    hsLogin in = login(phone, "bob", "bobpw");
    ASSERT_FALSE(in.err) << in.err->Msg;
    const ItemP s = in.session;
    EXPECT_EQ(s->get("radius"), "true");
    EXPECT_EQ(s->get("session-time-left"), "1h") << "the profile's shorter timeout";
    EXPECT_EQ(s->get("idle-timeout"), "1m30s");
    EXPECT_EQ(s->get("_lbi"), "5000");
    EXPECT_EQ(s->get("_lbt"), "9000");
    EXPECT_FALSE(s->has("_lbo"));
    EXPECT_EQ(s->get("limit-bytes-total"), "9000");
    EXPECT_EQ(s->get("_rate"), "1M/2M");
    EXPECT_EQ(r.byName("/queue/simple", "<hotspot-bob>")->get("max-limit"), "1M/2M");
    auto lists = list("/ip/firewall/address-list");
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.back()->get("list"), "vip");
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,account,info,debug bob " + who(phone) +
                                                 ": logged in"});
    // The count is checked first because operator[] would insert an empty entry for a missing key.
    ASSERT_EQ(sim().radSess.count(s->get(".id")), 1u);
    // A reference into the map. The logout below erases the entry, so it must not be read after
    // that.
    const radSession& rs = sim().radSess[s->get(".id")];
    EXPECT_EQ(rs.profile, "1-week");
    EXPECT_EQ(rs.interim, 60);
    // The session id is the counter in hex: it starts at 0x81000000 and the first request takes
    // the next number.
    EXPECT_EQ(rs.nas.sessionID, "81000001");
    EXPECT_EQ(sim().sessSeq, 0x81000001);

    // Start, interim updates by the session's uptime, then the stop with its cause.
    ASSERT_TRUE(f.await(2));
    (*s)["uptime"] = "59s";
    {
        // The interim interval is 60 seconds, so at 59s this tick must send nothing. An update
        // here would show up as a second 3 in the list below.
        std::lock_guard<std::mutex> l(r.mu);
        sim().radiusTick();
    }
    (*s)["uptime"] = "1m";
    (*s)["bytes-in"] = "4000";
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().radiusTick();
    }
    // Three packets so far: the access request, the start and one interim update.
    ASSERT_TRUE(f.await(3));
    logout(s, "traffic limit reached");
    ASSERT_TRUE(f.await(4));
    EXPECT_EQ(accounting(f), (std::vector<uint32_t>{1, 3, 2}));
    // Index 3 is the stop, after the access request, the start and the interim update.
    const std::string stop = f.received()[3];
    // Attribute 49 is the terminate cause: a used-up traffic limit is sent as 10, NAS request. The
    // stop also returns the class of the accept unchanged and carries the session's final uptime
    // and bytes.
    EXPECT_EQ(intOf(attrOf(stop, 49)), 10u);
    EXPECT_EQ(attrOf(stop, 25), "the-class");
    EXPECT_EQ(attrOf(stop, 44), "81000001");
    EXPECT_EQ(intOf(attrOf(stop, 46)), 60u);
    EXPECT_EQ(intOf(attrOf(stop, 42)), 4000u);
    EXPECT_TRUE(sim().radSess.empty());
    EXPECT_EQ(jobs(), std::vector<std::string>{"hotspot on-logout: :log info bye as admin"})
        << "the group's profile ends the session";
}

// A value that cannot be true is logged and left out: the session runs as if the reply had
// not sent it.
TEST_F(HotspotRadius, ARateLimitThatCannotBeTrueIsLoggedAndNotStored) {
    // The two bytes after the vendor id are type 8 and length 7, two for the header and five for
    // the text.
    FakeRadius f([&](const std::string& req) {
        return accepting(req, {{26, be32Of(kVendorMikrotik) + "\x08\x07" + "-5/-5"}});
    });
    server(f);
    // bob's reply names no group, so the default profile applies. Its own rate is emptied because
    // it would otherwise create the queue that must be absent below.
    profile("default")->put("rate-limit", "");
    mark();
    hsLogin in = login(phone, "bob", "bobpw");
    ASSERT_FALSE(in.err) << in.err->Msg;
    EXPECT_EQ(in.session->get("_rate"), "");
    EXPECT_FALSE(r.byName("/queue/simple", "<hotspot-bob>"));
    EXPECT_EQ(newLog(), (std::vector<std::string>{
                            "radius,warning reply from 127.0.0.1 for bob: Mikrotik-Rate-Limit "
                            "\"-5/-5\" is no rate limit, refused",
                            "hotspot,account,info,debug bob " + who(phone) + ": logged in"}));
}

TEST_F(HotspotRadius, RefusalsAndSilence) {
    // A reject may carry several reply messages. The two parts sent here reach the user joined by
    // a space.
    FakeRadius f([](const std::string& req) {
        return std::vector<std::string>{
            signedReply(req, 3, {{18, "Account"}, {18, "expired"}}, "testing123")};
    });
    // The service is a list, and the blank after the comma must not hide hotspot.
    ItemP row = server(f, {{"service", "ppp, hotspot"}});
    mark();
    EXPECT_EQ(msg(login(phone, "mallory", "x").err), "Account expired");
    EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,info,debug mallory " + who(phone) +
                                                 ": login failed: Account expired"});
    // A refused login uses up a session number too, since the number is taken for the request.
    EXPECT_EQ(sim().sessSeq, 0x81000001);

    // A server that sends no message: the router's own words.
    FakeRadius plain([](const std::string& req) {
        return std::vector<std::string>{signedReply(req, 3, {}, "testing123")};
    });
    // Only authentication moves to the second server, which then counts the requests of the rest
    // of this test.
    row->put("authentication-port", plain.port());
    EXPECT_EQ(msg(login(phone, "mallory", "x").err), "invalid username or password");

    // No server for the hotspot: no request, no session number.
    for (const char* service : {"hotspots", "", "ppp"}) {
        row->put("service", service);
        mark();
        EXPECT_EQ(msg(login(phone, "mallory", "x").err), "RADIUS server is not responding");
        EXPECT_EQ(newLog(), std::vector<std::string>{"hotspot,info,debug mallory " + who(phone) +
                                                     ": login failed: RADIUS server is not "
                                                     "responding"});
    }
    row->put("service", "hotspot");
    row->put("disabled", "true");
    EXPECT_EQ(msg(login(phone, "mallory", "x").err), "RADIUS server is not responding");
    // Two requests were really sent, one to each fake server. The four logins without a usable
    // server left the counter alone.
    EXPECT_EQ(sim().sessSeq, 0x81000002);
    EXPECT_EQ(plain.received().size(), 1u);

    // A local user never goes to RADIUS.
    row->put("disabled", "false");
    EXPECT_FALSE(login(phone, "alice", "pw").err);
    EXPECT_EQ(plain.received().size(), 1u);
}

TEST_F(HotspotRadius, TheLoginLooksAgainAfterTheExchange) {
    // The server's answer waits until the client has gone: the router lock is free meanwhile.
    FakeRadius f([&](const std::string& req) {
        // Code 1 is the access request. The handler runs while login() waits for the answer, so it
        // could not take the mutex if the login held it throughout. The accept then arrives for a
        // client that has gone and must open no session.
        if (req[0] == 1) {
            std::lock_guard<std::mutex> l(r.mu);
            sim().clientDisconnect(phone, "user request");
        }
        return accepting(req, {});
    });
    server(f);
    EXPECT_EQ(msg(login(phone, "bob", "x").err), "client is not connected");
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
    EXPECT_TRUE(sim().radSess.empty());
}

TEST_F(HotspotRadius, AccountingFollowsTheProfile) {
    FakeRadius f([&](const std::string& req) { return accepting(req, {}); });
    server(f);
    ItemP hsprof = r.byName("/ip/hotspot/profile", "hsprof1");
    // This turns off the sending only: the session still gets its radSess entry, because the
    // logout looks up the profile there.
    hsprof->put("radius-accounting", "false");
    ItemP s = login(phone, "bob", "x").session;
    ASSERT_TRUE(s);
    ASSERT_EQ(sim().radSess.count(s->get(".id")), 1u) << "kept for the logout's profile";
    logout(s, "user request");
    EXPECT_TRUE(accounting(f).empty());

    // An interim interval of the profile's own; a session that vanished is forgotten quietly.
    hsprof->put("radius-accounting", "true");
    hsprof->put("radius-interim-update", "5m");
    s = login(connected("p2"), "bob", "x").session;
    ASSERT_TRUE(s);
    // The reply carries no interval of its own, so the profile's 5m applies, as 300 seconds.
    EXPECT_EQ(sim().radSess[s->get(".id")].interim, 300);
    // The three packets are the access requests of both logins and the start of the second. The
    // first session sent no accounting.
    ASSERT_TRUE(f.await(3));
    // Emptying the table by hand skips the logout, which leaves a radSess entry without a session
    // for the tick to find.
    r.T["/ip/hotspot/active"].clear();
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().radiusTick();
    }
    EXPECT_TRUE(sim().radSess.empty());
    // A packet that must not come cannot be awaited, so a stray stop gets 100 ms to arrive before
    // the list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(accounting(f), std::vector<uint32_t>{1});
}

TEST_F(HotspotRadius, AFullQueueIsReportedOnce) {
    // Without a handler the server never answers, so the queue cannot drain.
    FakeRadius silent;
    server(silent);
    radSession rs;
    rs.accounting = true;
    Item session{{"uptime", "1s"}};
    mark();
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Status 3 is an interim update. The count has to exceed what the queue holds, and the
        // many dropped requests must share one warning.
        for (int i = 0; i < 1100; i++) sim().radiusAccount(session, rs, 3);
    }
    EXPECT_EQ(newLog(), std::vector<std::string>{
                            "radius,warning accounting queue is full, accounting requests are "
                            "being dropped until the RADIUS server answers"});
}

TEST_F(HotspotRadius, NASData) {
    ItemP hsprof = r.byName("/ip/hotspot/profile", "hsprof1");
    // The port type may be a name or a number, and an unknown name gives 19. An empty format
    // leaves the MAC address as it is, while each x or X stands for one hex digit: "XXXX" keeps
    // the first four without the colon.
    const struct {
        const char *type, *format;
        uint32_t want;
        std::string mac;
    } cases[] = {{"ethernet", "", 15, phone->get("mac-address")},
                 {"5", "xx:xx:xx:xx:xx:xx", 5, phone->get("mac-address")},
                 {"carrier-pigeon", "XXXX", 19,
                  phone->get("mac-address").substr(0, 2) + phone->get("mac-address").substr(3, 2)}};
    for (const auto& c : cases) {
        hsprof->put("nas-port-type", c.type);
        hsprof->put("radius-mac-format", c.format);
        radNAS nas = sim().radiusNAS(*phone, *r.byName("/ip/hotspot", "hotspot1"), *hsprof);
        EXPECT_EQ(nas.portType, c.want) << c.type;
        std::string mac = c.mac;
        // A lower-case x in the format asks for lower-case digits, so the expected text is lowered
        // to match.
        if (std::string(c.format).find('x') != std::string::npos)
            for (char& ch : mac)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(nas.mac, mac) << c.format;
        EXPECT_EQ(nas.iface, "bridge-hotspot");
        EXPECT_EQ(nas.server, "hotspot1");
        EXPECT_EQ(nas.identity, r.single("/system/identity")->get("name"));
    }

    FakeRadius f;
    // A timeout of zero and one that does not parse both end up as 300 ms.
    ItemP row = server(f, {{"timeout", "0s"}});
    put("/radius", {{"address", "127.0.0.2"}, {"service", "hotspot"}, {"timeout", "abc"}});
    put("/radius", {{"address", "127.0.0.3"}, {"service", "hotspot"}, {"disabled", "true"}});
    // Of the four rows, the disabled one and this one without an address are left out. The other
    // two keep their order.
    put("/radius", {{"address", "127.0.0.4"}, {"service", "hotspot"}})->erase("address");
    // Without a port of its own, accounting falls back to 1813, while authentication keeps the
    // fake server's port.
    row->erase("accounting-port");
    auto servers = sim().radiusServers("hotspot");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].timeout, std::chrono::milliseconds(300));
    EXPECT_EQ(servers[0].authPort, f.port());
    EXPECT_EQ(servers[0].acctPort, "1813");
    EXPECT_EQ(servers[1].host, "127.0.0.2");
    EXPECT_EQ(servers[1].timeout, std::chrono::milliseconds(300));
}

TEST_F(HotspotRadius, Monitor) {
    FakeRadius f([](const std::string& req) { return accepting(req, {}); });
    ItemP row = server(f);
    ASSERT_FALSE(login(phone, "bob", "x").err);
    EXPECT_EQ(msg(call("/radius/monitor")), "missing value(s) of argument(s) numbers");
    EXPECT_EQ(msg(call("/radius/monitor", {{"numbers", "*99"}, {"once", ""}})), "no such item");
    ASSERT_TRUE(call("/radius/monitor", {{"numbers", row->get(".id")}, {"once", ""}}).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("requests"), "1");
    EXPECT_EQ(rows[0].get("accepts"), "1");

    // Without once: a row a second until the caller hangs up.
    Ctx ctx = Ctx::forUser("admin", "api");
    ctx.done = std::make_shared<Done>();
    int seen = 0;
    // Exec blocks this thread while it monitors, so the callback itself has to hang up. It does so
    // on the second row, and Exec then returns with an error of category 2.
    Out o = r.Exec("/radius/monitor", {{".id", row->get(".id")}}, {}, ctx, [&](const Item&) {
        if (++seen == 2) ctx.done->close();
    });
    EXPECT_EQ(seen, 2);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Cat, 2);

    // The row is still valid, so only the router's state can cause this refusal.
    r.state = "booting";
    EXPECT_EQ(msg(call("/radius/monitor", {{"numbers", row->get(".id")}, {"once", ""}})),
              "router is not running");
}

}  // namespace
}  // namespace nelvar

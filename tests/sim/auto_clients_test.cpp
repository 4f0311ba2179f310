// PPPoE dials and the network that fills itself: boxes per secret, LAN devices, hotspot
// guests with free vouchers, and the retries of stranded clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

// Some helpers lock r.mu themselves, namely set, box and dial, so they must not be called while
// the test holds it: the mutex cannot be taken twice by one thread. made and active take no lock
// of their own and are used inside locked blocks or between steps.
class AutoClients : public SimRouter {
  protected:
    AutoClients() {
        // The seed is set before the first step, so that every random choice from then on repeats
        // from run to run.
        sim().rnd.seed(11);
        step();
    }
    void set(const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> l(r.mu);
        r.single("/sim/settings")->put(key, value);
    }
    std::vector<ItemP> made(const std::string& creator) {
        std::vector<ItemP> out;
        for (const ItemP& c : list("/sim/client"))
            if (c->get("_auto") == creator) out.push_back(c);
        return out;
    }
    // Adds a box by hand and connects it to its interface, but does not dial. Two boxes for one
    // secret get the same name, so hold on to the returned item instead of looking it up.
    ItemP box(const std::string& secret, const std::string& where = "bridge-lan") {
        ItemP c = put("/sim/client", {{"name", "box-" + secret},
                                      {"kind", "cpe"},
                                      {"interface", where},
                                      {"pppoe-secret", secret}});
        std::lock_guard<std::mutex> l(r.mu);
        sim().clientConnect(c);
        return c;
    }
    // Dials at once, without waiting for a step, and gives the refusal as text, or an empty text
    // when the session is up.
    std::string dial(const ItemP& c) {
        std::lock_guard<std::mutex> l(r.mu);
        return msg(sim().pppConnect(c));
    }
    ItemP active(const std::string& name) { return r.byName("/ppp/active", name); }
};

TEST_F(AutoClients, BoxesDialTheSecrets) {
    set("auto-pppoe-clients", "true");
    // All log reads in this test go back to this one mark. Another mark further down would hide
    // the connection lines that the loop over the clients looks for.
    mark();
    auto failed = [&] {
        const auto lines = newLog();
        return std::find(lines.begin(), lines.end(),
                         "pppoe,ppp,info <pppoe-client3>: user client3 authentication failed") !=
               lines.end();
    };
    // Ends as soon as both sessions are up and the third box has been refused, and gives up after
    // 30 steps. The checks below then tell which part is missing.
    for (int i = 0; i < 30 && !(active("client1") && active("client2") && failed()); i++) step();
    EXPECT_TRUE(failed());  // the disabled secret's box
    ASSERT_TRUE(active("client1") && active("client2"));
    std::set<std::string> names;
    for (const ItemP& c : made("pppoe")) names.insert(c->get("name"));
    EXPECT_EQ(names, (std::set<std::string>{"CPE-client1", "CPE-client2", "CPE-client3"}));

    // Compared as a set, because either client may dial first and get the lower number.
    const std::set<std::string> ids = {active("client1")->get("session-id"),
                                       active("client2")->get("session-id")};
    EXPECT_EQ(ids, (std::set<std::string>{"0x81000001", "0x81000002"}));
    for (const auto& [name, rate] : std::vector<std::pair<std::string, std::string>>{
             {"client1", "10M/10M"}, {"client2", "20M/20M"}}) {
        const std::string in = "<pppoe-" + name + ">";
        ItemP s = active(name);
        ItemP i = iface(in);
        ASSERT_TRUE(i);
        EXPECT_EQ(i->get("type"), "pppoe-in");
        EXPECT_EQ(i->get("running"), "true");
        EXPECT_EQ(i->get("remote-address"), s->get("address"));
        ItemP q = r.byName("/queue/simple", in);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->get("max-limit"), rate);
        EXPECT_EQ(q->get("target"), in);
        bool local = false;
        // The local end of the link is a /32 address whose network is the client's own address.
        // Any one matching row is enough.
        for (const ItemP& a : list("/ip/address"))
            local |= a->get("interface") == in && a->get("address") == "10.10.10.1/32" &&
                     a->get("network") == s->get("address");
        EXPECT_TRUE(local) << name;
        const std::string mac = r.byName("/ppp/secret", name)->get("last-caller-id");
        EXPECT_EQ(mac, s->get("caller-id"));
        const std::vector<std::string> lines = newLog();
        auto at = std::find(lines.begin(), lines.end(),
                            "pppoe,ppp,info " + in + ": waiting for packets...");
        // The four lines of a dial must follow one another with nothing in between, so they are
        // read by position from the first. The bound keeps those reads inside the log.
        ASSERT_LE(at + 4, lines.end()) << name;
        EXPECT_EQ(at[1], "pppoe,ppp,info,account " + name + " logged in, " + s->get("address") +
                             " from " + mac);
        EXPECT_EQ(at[2], "pppoe,ppp,info " + in + ": authenticated");
        EXPECT_EQ(at[3], "pppoe,ppp,info " + in + ": connected");
    }

    // An administrator's reset; the box dials again with the next number.
    ASSERT_TRUE(call("/ppp/active/remove", {{"numbers", active("client1")->get(".id")}}).ok());
    EXPECT_EQ(r.byName("/ppp/secret", "client1")->get("last-disconnect-reason"), "admin-reset");
    // Nobody dials here; the box has to notice the lost session and come back by itself within 16
    // steps.
    for (int i = 0; i < 16 && !active("client1"); i++) step();
    ASSERT_TRUE(active("client1"));
    // Session numbers are not reused: 1 and 2 were given out above, so the new session gets 3.
    EXPECT_EQ(active("client1")->get("session-id"), "0x81000003");

    // A removed secret takes its box away in the next second; switching off takes them all.
    ASSERT_TRUE(call("/ppp/secret/remove", {{"numbers", "client2"}}).ok());
    step();
    EXPECT_FALSE(r.byName("/sim/client", "CPE-client2"));
    set("auto-pppoe-clients", "false");
    step();
    EXPECT_TRUE(made("pppoe").empty());
    EXPECT_TRUE(list("/ppp/active").empty());
}

TEST_F(AutoClients, DialRefusals) {
    put("/ppp/secret", {{"name", "l2"}, {"service", "l2tp"}});
    put("/ppp/secret", {{"name", "tied"}, {"service", "any"}, {"caller-id", "aa:bb:cc:00:00:01"}});
    // Both secrets draw from a pool of a single address, so the second dial finds it empty.
    put("/ppp/secret", {{"name", "full"}, {"service", "pppoe"}, {"remote-address", "tiny"}});
    put("/ppp/secret", {{"name", "full2"}, {"service", "pppoe"}, {"remote-address", "tiny"}});
    put("/ip/pool", {{"name", "tiny"}, {"ranges", "10.99.0.1-10.99.0.1"}});
    put("/ppp/profile", {{"name", "scripted"}, {"on-up", ":log info up"}});
    put("/ppp/secret", {{"name", "s1"}, {"service", "any"}, {"profile", "scripted"}});

    mark();
    // Without a server on the interface the dial ends before any authentication. It leaves no log
    // line, and the exact comparison of the log below relies on that.
    EXPECT_EQ(dial(box("client1", "ether1")), "no PPPoE server on ether1");
    EXPECT_EQ(dial(box("l2")), "authentication failed");
    ItemP tied = box("tied");
    // The address is changed after the box is connected and before it dials, so the dial meets a
    // caller-id that differs from the secret's.
    tied->put("mac-address", "02:00:00:00:00:09");
    EXPECT_EQ(dial(tied), "authentication failed");
    EXPECT_EQ(newLog(), (std::vector<std::string>{
                            "pppoe,ppp,info <pppoe-l2>: user l2 authentication failed",
                            "pppoe,ppp,info <pppoe-tied>: user tied authentication failed "
                            "(caller-id mismatch)"}));
    tied->put("mac-address", "AA:BB:CC:00:00:01");  // the secret's in lower case
    EXPECT_EQ(dial(tied), "");
    // The twin matches the secret in every way, and the first session is still up, so only the
    // rule of one session per secret can refuse it.
    ItemP twin = box("tied");
    twin->put("mac-address", "AA:BB:CC:00:00:01");
    EXPECT_EQ(dial(twin), "already connected");

    EXPECT_EQ(dial(box("full")), "");
    EXPECT_EQ(active("full")->get("address"), "10.99.0.1");
    // An exhausted pool does not refuse the dial: the session comes up with an empty address, and
    // its interface has no remote address either.
    EXPECT_EQ(dial(box("full2")), "");
    EXPECT_EQ(active("full2")->get("address"), "");  // the pool had one address
    EXPECT_EQ(iface("<pppoe-full2>")->get("remote-address"), "");

    EXPECT_EQ(dial(box("s1")), "");
    EXPECT_FALSE(r.byName("/queue/simple", "<pppoe-s1>"));  // no rate limit, no queue
    // The dial only queues the profile's script. It is still waiting in pending, with its source
    // text, when the dial returns.
    ASSERT_FALSE(sim().pending.empty());
    EXPECT_EQ(sim().pending.back().name, "ppp on-up");
    EXPECT_EQ(sim().pending.back().src, ":log info up");
}

TEST_F(AutoClients, LANDevicesComeAndGo) {
    set("lan-devices", "2");
    // Waits up to 60 steps for both devices to appear. The ten further steps give them time to
    // connect and would also show a third one arriving.
    for (int i = 0; i < 60 && made("lan").size() < 2; i++) step();
    step(10);
    auto lan = made("lan");
    ASSERT_EQ(lan.size(), 2u);
    for (const ItemP& c : lan) {
        EXPECT_EQ(c->get("interface"), "bridge-lan");
        EXPECT_EQ(c->get("status"), "connected");
        EXPECT_EQ(c->get("dynamic"), "true");
    }
    set("lan-devices", "0");
    // Surplus devices leave one per step, so the count goes from 2 to 1 to 0.
    step();
    EXPECT_EQ(made("lan").size(), 1u);
    step();
    EXPECT_TRUE(made("lan").empty());
}

TEST_F(AutoClients, StrandedClientsRetry) {
    ItemP c = client("late", "laptop", "bridge-lan");
    // With both cables out the bridge has no link, so the first attempt to connect ends in
    // link-down. Plugging one cable back in is enough.
    port("ether2")->put("cable", "false");
    port("ether3")->put("cable", "false");
    step();
    {
        std::lock_guard<std::mutex> l(r.mu);
        sim().clientConnect(c);
    }
    EXPECT_EQ(c->get("status"), "link-down");
    port("ether2")->put("cable", "true");
    // The test does not call clientConnect again, so the connection must come from the
    // simulation's own retry within seven steps.
    for (int i = 0; i < 7 && c->get("status") != "connected"; i++) step();
    EXPECT_EQ(c->get("status"), "connected");
}

TEST_F(AutoClients, GuestsTakeFreeVouchers) {
    ASSERT_TRUE(call("/sim/generate-vouchers", {{"count", "3"}}).ok());
    put("/ip/hotspot/user", {{"name", "used"}, {"password", "x"}, {"uptime", "5s"}});
    put("/ip/hotspot/user", {{"name", "off"}, {"password", "x"}, {"disabled", "true"}});
    std::set<std::string> free;
    {
        std::lock_guard<std::mutex> l(r.mu);
        // freeVoucher picks at random and sets nothing aside, so a name can come up again. 200
        // draws among four vouchers leave practically no chance of missing one.
        for (int i = 0; i < 200; i++) free.insert(sim().freeVoucher());
    }
    // The generated three and the sample voucher; never the trial user, a used or a
    // disabled voucher.
    EXPECT_EQ(free.size(), 4u);
    EXPECT_FALSE(free.count("default-trial") || free.count("used") || free.count("off"));

    set("auto-hotspot-clients", "true");
    set("max-hotspot-clients", "2");
    // Keeps the highest number of guests seen after any step. Requiring exactly 2 shows both that
    // the limit is reached and that it is not exceeded.
    size_t most = 0;
    std::set<std::string> users;
    for (int i = 0; i < 150; i++) {
        step();
        most = std::max(most, made("hotspot").size());
        for (const ItemP& s : list("/ip/hotspot/active")) {
            EXPECT_EQ(s->get("login-by"), "http-chap");
            users.insert(s->get("user"));
        }
    }
    EXPECT_EQ(most, 2u);
    EXPECT_FALSE(users.empty());
    for (const std::string& u : users) EXPECT_TRUE(free.count(u)) << u;

    // A guest that leaves is remembered, and the list keeps the twenty newest.
    {
        // The block changes the simulation's state directly, so it holds the lock from start to
        // end and lets go before the next step.
        std::lock_guard<std::mutex> l(r.mu);
        ItemP g = made("hotspot").front();
        // A guest that has not logged in yet has no user to remember, so it is logged in here with
        // a voucher seen in use before.
        if (g->get("hotspot-user").empty())
            sim().hotspotLoginAuth(g, *users.begin(),
                                   r.byName("/ip/hotspot/user", *users.begin())->get("password"),
                                   "http-chap", false);
        // Fills the list to its limit with entries named x. The guest whose life is set to zero
        // then leaves in the next step, and remembering it must push out an old entry.
        sim().returning.assign(20, returning{"x", "", "", "", ""});
        sim().crt(*g).life = 0;
        sim().crt(*g).triedAuth = true;
    }
    step();
    ASSERT_EQ(sim().returning.size(), 20u);
    // The newest entry is at the back and the oldest is dropped from the front, so the guest is
    // last and an x is still first.
    EXPECT_NE(sim().returning.back().user, "x");
    EXPECT_EQ(sim().returning.front().user, "x");

    set("auto-hotspot-clients", "false");
    // Switching off takes the guests and their sessions away in a single step, unlike the LAN
    // devices, which go one by one.
    step();
    EXPECT_TRUE(made("hotspot").empty());
    EXPECT_TRUE(list("/ip/hotspot/active").empty());
}

}  // namespace
}  // namespace nelvar

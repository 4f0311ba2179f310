// The commands that drive the simulated network, through Exec as every management path
// reaches them.
#include <gtest/gtest.h>

#include <regex>

#include "core/embedded.h"
#include "sim/sim_fixture.h"

namespace nelvar {
namespace {

class SimCommands : public SimRouter {
  protected:
    // Lets the simulation take one step before each test body runs.
    SimCommands() { step(); }
    // Port rows carry no name: tools find them by their interface and use the .id.
    std::string ports(std::initializer_list<const char*> names) {
        // Joins the ids with commas, the form in which "numbers" takes several targets.
        std::string ids;
        for (const char* n : names) ids += (ids.empty() ? "" : ",") + port(n)->get(".id");
        return ids;
    }
};

TEST_F(SimCommands, CablesOfTheLabAreRefusedUnlessInternal) {
    // Marks the port as cabled in the lab, which is what the command looks for.
    port("ether6")->put("_labcable", "1");
    // ether2 comes first in the list and is free to unplug, yet it keeps its cable: one refused
    // port must leave the whole list untouched.
    EXPECT_EQ(msg(call("/sim/port/unplug", {{"numbers", ports({"ether2", "ether6"})}}).err),
              "ether6 is cabled in the Network Lab: change that cable on the lab canvas");
    EXPECT_EQ(port("ether2")->get("cable"), "true");
    EXPECT_EQ(iface("ether2")->get("running"), "true");
    // Port rows have no name, so an interface name finds nothing where an id is needed.
    EXPECT_EQ(msg(call("/sim/port/unplug", {{"numbers", "ether2"}}).err), "no such item");

    // Cleared first, so that the check below shows this call marked the configuration as changed.
    r.dirty = false;
    // The last argument makes the call an internal one, which may also change lab cables.
    ASSERT_FALSE(call("/sim/port/unplug", {{"numbers", ports({"ether2", "ether6"})}}, true).err);
    EXPECT_EQ(port("ether6")->get("cable"), "false");
    EXPECT_EQ(iface("ether2")->get("running"), "false");
    EXPECT_TRUE(r.dirty);
}

TEST_F(SimCommands, ConnectStopsAtTheFirstFailure) {
    ItemP a = client("a", "desktop", "bridge-lan");
    ItemP wan = client("wan", "desktop", "ether1");
    ItemP b = client("b", "desktop", "bridge-lan");
    // The targets are taken in order: a is connected before wan fails, and b is never tried. What
    // was done before the failure is not undone.
    EXPECT_EQ(msg(call("/sim/client/connect", {{"numbers", "a,wan,b"}}).err),
              "no DHCP server on ether1");
    EXPECT_EQ(a->get("status"), "connected");
    EXPECT_EQ(b->get("status"), "disconnected");

    // The target may also be given as .id instead of numbers.
    ASSERT_FALSE(call("/sim/client/disconnect", {{".id", a->get(".id")}}).err);
    EXPECT_EQ(a->get("status"), "disconnected");
    EXPECT_EQ(wan->get("status"), "no-dhcp");
}

TEST_F(SimCommands, MakeStaticKeepsTheLeaseAndFreesThePool) {
    ItemP a = client("a", "desktop", "bridge-lan");
    ASSERT_FALSE(call("/sim/client/connect", {{"numbers", "a"}}).err);
    // The test holds on to this row and reads it again after each command, so the commands must
    // change the lease in place rather than replace it.
    ItemP lease = list("/ip/dhcp-server/lease")[0];
    r.dirty = false;
    ASSERT_FALSE(call("/ip/dhcp-server/lease/make-static", {{"numbers", lease->get(".id")}}).err);
    EXPECT_EQ(lease->get("dynamic"), "false");
    // A static lease no longer takes an address out of the pool.
    EXPECT_TRUE(list("/ip/pool/used").empty());
    EXPECT_TRUE(r.dirty);

    ASSERT_FALSE(call("/sim/client/disconnect", {{"numbers", "a"}}).err);
    // The lease must outlive the disconnect: it waits with its address until the client returns.
    ASSERT_EQ(list("/ip/dhcp-server/lease").size(), 1u);
    EXPECT_EQ(lease->get("status"), "waiting");
    EXPECT_EQ(lease->get("address"), "192.168.88.10");
    // The static lease keeps its address for this client.
    ASSERT_FALSE(call("/sim/client/connect", {{"numbers", "a"}}).err);
    EXPECT_EQ(a->get("address"), "192.168.88.10");
    EXPECT_TRUE(list("/ip/pool/used").empty());
}

TEST_F(SimCommands, ResetHTMLRestoresTheDefaultPages) {
    const auto pages = defaultHotspotPages();
    // The order matters as well as the count, because the test takes the login page by its index,
    // 3, further down.
    ASSERT_EQ(pages.size(), 10u);
    EXPECT_EQ(pages.front().first, "alogin.html");
    EXPECT_EQ(pages.back().first, "style.css");

    ItemP login = r.byName("/file", "hotspot/login.html");
    ASSERT_TRUE(login);
    login->put("contents", "mine");
    // With an empty directory name the pages go to "hotspot", as the log line below shows.
    r.byName("/ip/hotspot/profile", r.byName("/ip/hotspot", "hotspot1")->get("profile"))
        ->put("html-directory", "");
    mark();
    ASSERT_FALSE(call("/ip/hotspot/reset-html", {{"numbers", "hotspot1"}}).err);
    EXPECT_EQ(r.byName("/file", "hotspot/login.html")->get("contents"),
              std::string(pages[3].second));
    EXPECT_EQ(newLog(), std::vector<std::string>{
                            "hotspot,info hotspot1: html directory hotspot reset to defaults"});

    // The directory is two levels deep and its files do not exist yet, so the command has to
    // create the pages and the "brand" directory above them.
    put("/ip/hotspot/profile", {{"name", "custom"}, {"html-directory", "brand/pages"}});
    r.byName("/ip/hotspot", "hotspot1")->put("profile", "custom");
    ASSERT_FALSE(call("/ip/hotspot/reset-html", {{"numbers", "hotspot1"}}).err);
    for (const auto& [name, bytes] : pages)
        EXPECT_TRUE(r.byName("/file", "brand/pages/" + std::string(name))) << name;
    EXPECT_EQ(r.byName("/file", "brand")->get("type"), "directory");
}

TEST_F(SimCommands, Vouchers) {
    // Zero and 5001 are out of range at either end. Words, negative numbers and fractions get the
    // same error.
    for (const char* bad : {"0", "5001", "ten", "-1", "1.5"})
        EXPECT_EQ(msg(call("/sim/generate-vouchers", {{"count", bad}}).err),
                  "invalid value for argument count")
            << bad;
    EXPECT_EQ(msg(call("/sim/generate-vouchers", {{"profile", "gold"}}).err),
              "input does not match any value of profile");
    // Remembered for the sum further down.
    const size_t before = list("/ip/hotspot/user").size();

    mark();
    // The asked length of 2 is not used: the names come out with six characters.
    Out out = call("/sim/generate-vouchers", {{"count", "5"}, {"length", "2"}});
    ASSERT_FALSE(out.err) << out.err->Msg;
    EXPECT_EQ(out.text, "5");
    ASSERT_EQ(rows.size(), 5u);
    // The letters i, l and o and the digits 0 and 1 do not occur in these codes.
    const std::regex code("[a-hj-km-np-z2-9]{6}");
    for (const Item& v : rows) {
        EXPECT_TRUE(std::regex_match(v.get("name"), code)) << v.get("name");
        // Unless asked otherwise, the password equals the name.
        EXPECT_EQ(v.get("password"), v.get("name"));
        ItemP u = r.byName("/ip/hotspot/user", v.get("name"));
        ASSERT_TRUE(u);
        EXPECT_EQ(u->get("profile"), "default");
        EXPECT_EQ(u->get("server"), "all");
        EXPECT_TRUE(std::regex_match(u->get("comment"), std::regex(R"(vc-\d\d\.\d\d\.\d\d)")))
            << u->get("comment");
    }
    EXPECT_EQ(newLog(),
              std::vector<std::string>{"system,info 5 hotspot vouchers generated by admin"});

    // The length of 4 covers the random part only, so the prefix comes on top: "VIP-" and four
    // digits. A random password is made apart from the name, as six hexadecimal digits.
    ASSERT_FALSE(call("/sim/generate-vouchers", {{"count", "3"},
                                                 {"length", "4"},
                                                 {"charset", "numbers"},
                                                 {"prefix", "VIP-"},
                                                 {"password", "random"},
                                                 {"limit-uptime", "1h"}})
                     .err);
    for (const Item& v : rows) {
        EXPECT_TRUE(std::regex_match(v.get("name"), std::regex("VIP-\\d{4}"))) << v.get("name");
        EXPECT_TRUE(std::regex_match(v.get("password"), std::regex("[0-9A-F]{6}")));
        EXPECT_EQ(r.byName("/ip/hotspot/user", v.get("name"))->get("limit-uptime"), "1h");
    }

    // Three digits give a thousand names; one is taken, so a thousand more cannot be made.
    put("/ip/hotspot/user", {{"name", "123"}, {"password", "x"}});
    const size_t now = list("/ip/hotspot/user").size();
    // Five and three vouchers and the user "123" make nine. None of the vouchers has a three-digit
    // name, so exactly 999 such names are still free.
    EXPECT_EQ(now, before + 9);
    EXPECT_EQ(msg(call("/sim/generate-vouchers",
                       {{"count", "1000"}, {"length", "3"}, {"charset", "numbers"}})
                      .err),
              "invalid value for argument count");
    // The refused call must not leave a part of its vouchers behind.
    EXPECT_EQ(list("/ip/hotspot/user").size(), now);
    // Asking for exactly the free names has to succeed, so the generator must find even the last
    // one.
    Out all =
        call("/sim/generate-vouchers", {{"count", "999"}, {"length", "3"}, {"charset", "numbers"}});
    ASSERT_FALSE(all.err);
    EXPECT_EQ(list("/ip/hotspot/user").size(), now + 999);
}

TEST_F(SimCommands, HotspotLoginByNameAndPassword) {
    put("/ip/hotspot/user", {{"name", "alice"}, {"password", "pw"}, {"profile", "1-week"}});
    // A login needs a user and either an ip or a mac-address, and an address in the wrong form is
    // refused with the name of its argument.
    const struct {
        Args args;
        const char* message;
    } refused[] = {
        {{{"password", "pw"}, {"ip", "10.5.50.2"}}, "missing value(s) of argument(s) user"},
        {{{"user", "alice"}, {"password", "pw"}}, "missing value(s) of argument(s) ip"},
        {{{"user", "alice"}, {"mac-address", "02:00:5E"}},
         "invalid value for argument mac-address"},
        {{{"user", "alice"}, {"ip", "10.5.50.300"}}, "invalid value for argument ip"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(msg(call("/ip/hotspot/active/login", c.args)), c.message) << c.message;

    // A device the simulation does not know yet joins the hotspot.
    Out o = call("/ip/hotspot/active/login",
                 {{"user", "alice"}, {"password", "pw"}, {"mac-address", "02-00-5e-10-20-3f"}});
    ASSERT_TRUE(o.ok()) << msg(o);
    // The call returns a reference to the new session as its text.
    ItemP s = r.findRef(*menuAt("/ip/hotspot/active"), o.text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get("login-by"), "api");
    // The address was given in small letters with dashes but is stored in capitals with colons.
    // The last three bytes, 10:20:3F, give the client its name, api-10203F.
    ItemP c = sim().clientByMAC("02:00:5E:10:20:3F");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get("name"), "api-10203F");
    EXPECT_EQ(c->get("dynamic"), "true");
    EXPECT_EQ(c->get("interface"), "bridge-hotspot");
    EXPECT_EQ(c->get("status"), "connected");

    // By address: the client that has it, whoever asks.
    const std::string ip = c->get("address");
    // This client already has a session, so its reference comes back and no second one is made.
    EXPECT_EQ(call("/ip/hotspot/active/login", {{"user", "x"}, {"ip", ip}}).text, o.text);

    // /sim/client login takes the first target and connects it first.
    ItemP a = client("a", "phone", "bridge-hotspot");
    ItemP b = client("b", "phone", "bridge-hotspot");
    o = call("/sim/client/login", {{"numbers", "a,b"}, {"user", "alice"}, {"password", "pw"}});
    ASSERT_TRUE(o.ok()) << msg(o);
    EXPECT_EQ(a->get("status"), "connected");
    EXPECT_EQ(b->get("status"), "disconnected");
    // A login from the simulated client is recorded as http-chap, the one through the hotspot
    // command above as api.
    EXPECT_EQ(r.findRef(*menuAt("/ip/hotspot/active"), o.text)->get("login-by"), "http-chap");
    // A lone comma holds no target, which is an error rather than a call that does nothing.
    EXPECT_EQ(msg(call("/sim/client/login", {{"numbers", ","}, {"user", "alice"}})),
              "no such item");
    EXPECT_EQ(
        msg(call("/sim/client/login", {{"numbers", "b"}, {"user", "alice"}, {"password", "no"}})),
        "invalid username or password");

    ASSERT_TRUE(call("/sim/client/logout", {{"numbers", "a"}}).ok());
    // The session left is the one made through the api; the failed login of b added none.
    EXPECT_EQ(list("/ip/hotspot/active").size(), 1u);

    // Each server is disabled first, so the login finds none to take it, although the user and the
    // address are well formed.
    for (const ItemP& hs : list("/ip/hotspot")) hs->put("disabled", "true");
    EXPECT_EQ(msg(call("/ip/hotspot/active/login", {{"user", "alice"}, {"ip", "10.5.50.99"}})),
              "no hotspot server");
}

}  // namespace
}  // namespace nelvar

/*
 * Drives the item tables of a Router: adding, changing, removing, finding and printing rows, and
 * compares the exact refusal texts. Helpers in the fixture turn a menu path into a Menu, call the
 * router and flatten its Err into a string that a test can compare. Expected ids such as *1 or *A
 * follow from how many rows the same test has put into that table before, so an extra add early in
 * a test shifts the ones after it. Hooks are registered outside the router, through HookGuard
 * objects local to a test. Watcher queues and the dirty flag show which changes are announced and
 * which count as configuration.
 */
#include <gtest/gtest.h>

#include "core/hook_guard.h"
#include "core/hooks.h"
#include "core/router.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

// gtest builds a new fixture for each TEST_F, so no row, id count, watcher or dirty flag carries
// over from one test to the next.
class Store : public ::testing::Test {
  protected:
    // The path must be one menuAt knows, since a reference can not stand for a missing menu.
    static const Menu& menu(const std::string& path) {
        const Menu* m = menuAt(path);
        EXPECT_NE(m, nullptr) << path;
        return *m;
    }
    // For adds that should succeed: a refusal fails the test with its path and message. With
    // internal set, the row is added as the program itself would do it, not as a user.
    ItemP add(const std::string& path, const Args& args, bool internal = false) {
        auto [it, err] = r.addItem(menu(path), args, internal);
        EXPECT_FALSE(err) << path << ": " << (err ? err->Msg : "");
        return it;
    }
    // An add that goes through gives "(no error)" and not an empty string, so it can not be
    // mistaken for a refusal with an empty message. A refusal must also come without an item.
    std::string addErr(const std::string& path, const Args& args) {
        auto [it, err] = r.addItem(menu(path), args, false);
        EXPECT_EQ(it, nullptr);
        return err ? err->Msg : "(no error)";
    }
    // Gives an empty string on success. It changes the item as a user; tests of the program's own
    // changes call r.setItem directly.
    std::string setErr(const std::string& path, const ItemP& it, const Args& args) {
        Err e = r.setItem(menu(path), it, args, false);
        return e ? e->Msg : "";
    }
    // Gives an empty string on success. Only the message survives here, so a test that has to tell
    // a handled removal from a refusal calls r.removeItem itself.
    std::string removeErr(const std::string& path, const ItemP& it, bool internal = false) {
        Err e = r.removeItem(menu(path), it, internal);
        return e ? e->Msg : "";
    }
    // Factory Ethernet ports, as the program itself makes them.
    void ports(int n) {
        // Counting from 1 in a fresh router gives ether1 the id *1, ether2 *2 and ether10 *A,
        // which later tests rely on. The default-name keeps a port findable after its name
        // changes.
        for (int i = 1; i <= n; i++) {
            std::string name = "ether" + std::to_string(i);
            add("/interface/ethernet", {{"name", name}, {"default-name", name}}, true);
        }
    }
    // Puts a queue straight into the router's watcher list under the next free number. The test
    // and the router share the queue, which holds at most 256 changes.
    std::shared_ptr<BoundedQueue<Item>> watch(const std::string& store) {
        auto q = std::make_shared<BoundedQueue<Item>>(256);
        r.watchers[r.nextW++] = watcher{store, q};
        return q;
    }

    Router r;
};

// Ten adds run from *1 to *9 and then *A. Removing the row with *A does not give that id back, so
// the next add gets *B.
TEST_F(Store, IdsCountInHexAndAreNeverReused) {
    ItemP first;
    for (int i = 0; i < 10; i++) {
        ItemP it = add("/ip/route", {{"gateway", "10.0.0.1"}});
        if (!first) first = it;
    }
    EXPECT_EQ(first->get(".id"), "*1");
    EXPECT_EQ(r.T["/ip/route"].Items.back()->get(".id"), "*A");
    ASSERT_EQ(removeErr("/ip/route", r.T["/ip/route"].Items.back()), "");
    EXPECT_EQ(add("/ip/route", {})->get(".id"), "*B");
    // Defaults fill the item; an empty argument clears one.
    ItemP it = add("/ip/route", {{"distance", ""}});
    EXPECT_EQ(it->get("dst-address"), "0.0.0.0/0");
    // An argument given as empty overrides the default, and the key is then absent from the item
    // instead of holding an empty string.
    EXPECT_FALSE(it->has("distance"));
}

// The first call to single makes the row and the second returns the same pointer. Making it is not
// a change: nothing is marked dirty and the watcher hears nothing. The comparison of the whole
// item also shows that such a row has no .id.
TEST_F(Store, SingleItemComesFromDefaultsQuietly) {
    auto q = watch("/system/identity");
    ItemP id = r.single("/system/identity");
    EXPECT_EQ(*id, (Item{{"name", "MikroTik"}}));
    EXPECT_EQ(r.single("/system/identity"), id);
    EXPECT_FALSE(r.dirty);
    EXPECT_EQ(q->size(), 0u);
}

// All interfaces share one set of names, whichever view they were added through, while each typed
// view finds only its own rows.
TEST_F(Store, VlanNamesAreAutomaticAndUniqueAcrossInterfaceViews) {
    ports(1);
    Args vlan = {{"vlan-id", "10"}, {"interface", "ether1"}};
    ItemP v1 = add("/interface/vlan", vlan);
    EXPECT_EQ(v1->get("name"), "vlan1");
    EXPECT_EQ(v1->get("type"), "vlan");
    EXPECT_EQ(v1->get("l2mtu"), "1576");
    // With the name left out the VLAN is called vlan1 even when that is taken, so repeating the
    // same add is refused.
    EXPECT_EQ(addErr("/interface/vlan", vlan), "failure: already have interface with such name");

    // A name that is given but empty is treated differently from one left out: with vlan1 taken,
    // the row becomes vlan2.
    Args unnamed = vlan;
    unnamed["name"] = "";
    EXPECT_EQ(add("/interface/vlan", unnamed)->get("name"), "vlan2");

    Args clash = vlan;
    clash["name"] = "ether1";
    EXPECT_EQ(addErr("/interface/vlan", clash), "failure: already have interface with such name");
    // A port can not take a VLAN's name either, through its own view.
    ItemP e1 = r.byName("/interface/ethernet", "ether1");
    EXPECT_EQ(setErr("/interface/ethernet", e1, {{"name", "vlan2"}}),
              "failure: already have interface with such name");
    // byName looks only at the view's own type.
    EXPECT_EQ(r.byName("/interface/ethernet", "vlan1"), nullptr);
    EXPECT_EQ(r.byName("/interface", "vlan1"), v1);
}

// A user's .id and underscore keys are dropped without an error, so the second pool gets *2 and
// not *99. The same _default key stays when the program itself adds the row.
TEST_F(Store, UserAddDropsIdAndInternalKeys) {
    add("/ip/pool", {{"name", "a"}, {"ranges", "10.0.0.2-10.0.0.9"}});
    ItemP it =
        add("/ip/pool",
            {{"name", "b"}, {"ranges", "10.1.0.2-10.1.0.9"}, {".id", "*99"}, {"_default", "true"}});
    EXPECT_EQ(it->get(".id"), "*2");
    EXPECT_FALSE(it->has("_default"));

    ItemP own = add("/ip/pool", {{"name", "c"}, {"ranges", "x"}, {"_default", "true"}}, true);
    EXPECT_EQ(own->get("_default"), "true");
}

TEST_F(Store, RefusalsCarryTheRoutersWords) {
    ports(2);
    ItemP addr = add("/ip/address", {{"address", "10.0.0.1/24"}, {"interface", "ether1"}});
    ItemP secret = add("/ppp/secret", {{"name", "s"}});
    ItemP e2 = r.byName("/interface", "ether2");

    // A command that a menu does not offer is refused as such, before any talk of its arguments.
    EXPECT_EQ(addErr("/interface", {{"name", "x"}}), "no such command");
    EXPECT_EQ(setErr("/system/resource", r.single("/system/resource"), {{"uptime", "1s"}}),
              "no such command");
    EXPECT_EQ(addErr("/ip/address", {{"address", "10.0.0.2"}, {"interface", "ether1"}, {"x", "1"}}),
              "unknown parameter x");
    // A read-only field is reported as unknown when adding, but as read-only when setting, as the
    // set of the same field further down shows.
    EXPECT_EQ(addErr("/ip/address", {{"address", "10.0.0.2"},
                                     {"interface", "ether1"},
                                     {"network", "10.0.0.0"},
                                     {"actual-interface", "ether1"}}),
              "unknown parameter actual-interface");
    // Missing fields are gathered into one message instead of stopping at the first.
    EXPECT_EQ(addErr("/ip/address", {}), "missing value(s) of argument(s) address, interface");
    EXPECT_EQ(addErr("/ip/address", {{"address", "10.0.0.2"}, {"interface", "nosuch"}}),
              "input does not match any value of interface");
    EXPECT_EQ(addErr("/ppp/secret", {{"name", "t"}, {"service", "PPPoE"}}),
              "input does not match any value of service");
    EXPECT_EQ(addErr("/ppp/secret", {{"name", "t"}, {"limit-bytes-in", "lots"}}),
              "invalid value for argument limit-bytes-in");

    EXPECT_EQ(setErr("/ip/address", addr, {{"actual-interface", "ether2"}}),
              "failure: can not set read-only property actual-interface");
    EXPECT_EQ(setErr("/ip/address", addr, {{"colour", "red"}}), "unknown parameter colour");
    // Clearing a required field is refused as a bad value, and the old name stays in place.
    EXPECT_EQ(setErr("/ppp/secret", secret, {{"name", ""}}), "invalid value for argument name");
    EXPECT_EQ(secret->get("name"), "s");

    // The wording depends on the view for one and the same port: its own view refuses removal in
    // general, /interface names the type. The program itself may still remove it.
    EXPECT_EQ(removeErr("/interface/ethernet", e2), "failure: can not remove this item");
    EXPECT_EQ(removeErr("/interface", e2), "failure: can not remove ether interface");
    EXPECT_EQ(removeErr("/interface", e2, true), "");

    // A refused change leaves the item as it was, even when an earlier argument was good.
    Item before = *addr;
    EXPECT_NE(setErr("/ip/address", addr, {{"comment", "x"}, {"interface", "nosuch"}}), "");
    EXPECT_EQ(*addr, before);
}

// Each case adds the same arguments twice. The first add must pass and the second must be refused
// in the words of that menu.
TEST_F(Store, UniqueNamesUseEachMenusMessage) {
    struct Case {
        const char* path;
        Args args;
        const char* msg;
    };
    const Case cases[] = {
        {"/ppp/secret", {{"name", "n"}}, "failure: secret with the same name already exists"},
        {"/user",
         {{"name", "n"}, {"group", "full"}},
         "failure: user with the same name already exists"},
        {"/ip/hotspot/user",
         {{"name", "n"}},
         "failure: already have user with this name for this server"},
        {"/ip/pool", {{"name", "n"}, {"ranges", "x"}}, "failure: already have such name"},
    };
    // The /user case refers to the group full, so the group is there before the cases run.
    add("/user/group", {{"name", "full"}}, true);
    for (const auto& c : cases) {
        add(c.path, c.args);
        EXPECT_EQ(addErr(c.path, c.args), c.msg) << c.path;
    }
    // Case matters.
    add("/ip/pool", {{"name", "N"}, {"ranges", "x"}});
}

// A hotspot user is unique by name and server together, and "all" overlaps every server. So u may
// exist on hs1 and on hs2 side by side, but u on "all" clashes with them.
TEST_F(Store, HotspotUsersAreUniquePerServer) {
    ports(1);
    // A user's server has to match an existing hotspot, so hs1 and hs2 are made first.
    for (const char* hs : {"hs1", "hs2"})
        add("/ip/hotspot", {{"name", hs}, {"interface", "ether1"}}, true);
    add("/ip/hotspot/user", {{"name", "u"}, {"server", "hs1"}});
    ItemP u2 = add("/ip/hotspot/user", {{"name", "u"}, {"server", "hs2"}});
    const char* msg = "failure: already have user with this name for this server";
    EXPECT_EQ(addErr("/ip/hotspot/user", {{"name", "u"}, {"server", "all"}}), msg);
    EXPECT_EQ(addErr("/ip/hotspot/user", {{"name", "u"}}), msg);  // "all" by default
    EXPECT_EQ(addErr("/ip/hotspot/user", {{"name", "u"}, {"server", "hs1"}}), msg);
    // Moving a user onto a server that already has its name clashes too.
    EXPECT_EQ(setErr("/ip/hotspot/user", u2, {{"server", "hs1"}}), msg);
    EXPECT_EQ(u2->get("server"), "hs2");
    // Uniqueness is judged on the item as it would be after the whole change. Moving u to hs1 was
    // refused just above, but renaming it to v in the same call makes a free pair.
    EXPECT_EQ(setErr("/ip/hotspot/user", u2, {{"name", "v"}, {"server", "hs1"}}), "");
}

// Calls norm alone, one field at a time, so uniqueness and missing fields play no part in these
// results.
TEST_F(Store, NormalisationByKind) {
    // The reference cases lean on these rows. "*2" is the id of ether2 and is stored as the name,
    // and " ether3 " is trimmed before the look-up. An empty reference is refused for an address's
    // interface but accepted for a hotspot user's server.
    ports(3);
    add("/ip/hotspot", {{"name", "hs1"}, {"interface", "ether1"}}, true);
    struct Case {
        const char* path;
        const char* field;
        const char* in;
        const char* want;  // null: refused with the message below
        const char* msg;
    };
    // Byte counts follow C prefixes (0x1F is 31, 010 is octal 8) and binary suffixes: 1.5M is 1.5
    // * 1048576 = 1572864. A fraction left over is cut, so 1.5 gives 1. In durations 1:30 means
    // hours and minutes, while a bare 90 means seconds; 1500ms loses its half second and a
    // negative value becomes 0s. A bare address gets a full-length prefix, /32 or /128, and an
    // IPv4-mapped one gets /32. Booleans ignore case, but the word none and the service names do
    // not.
    const Case cases[] = {
        {"/ppp/secret", "limit-bytes-in", "0x1F", "31", nullptr},
        {"/ppp/secret", "limit-bytes-in", "010", "8", nullptr},
        {"/ppp/secret", "limit-bytes-in", "-5", "-5", nullptr},
        {"/ppp/secret", "limit-bytes-in", "1K", "1024", nullptr},
        {"/ppp/secret", "limit-bytes-in", "1.5M", "1572864", nullptr},
        {"/ppp/secret", "limit-bytes-in", "1.5", "1", nullptr},
        {"/ppp/secret", "limit-bytes-in", "", "", nullptr},
        {"/ppp/secret", "limit-bytes-in", "abc", nullptr,
         "invalid value for argument limit-bytes-in"},
        {"/user", "inactivity-timeout", "1:30", "1h30m", nullptr},
        {"/user", "inactivity-timeout", "90", "1m30s", nullptr},
        {"/user", "inactivity-timeout", "1500ms", "1s", nullptr},
        {"/user", "inactivity-timeout", "-5", "0s", nullptr},
        {"/user", "inactivity-timeout", "none", "none", nullptr},
        {"/user", "inactivity-timeout", "NONE", nullptr,
         "invalid value for argument inactivity-timeout"},
        {"/user", "inactivity-timeout", "1h 30m", nullptr,
         "invalid value for argument inactivity-timeout"},
        {"/user", "disabled", "", "false", nullptr},
        {"/user", "disabled", "YES", "true", nullptr},
        {"/user", "disabled", "maybe", nullptr, "invalid value for argument disabled"},
        {"/ip/address", "address", "10.0.0.1", "10.0.0.1/32", nullptr},
        {"/ip/address", "address", "fe80::1", "fe80::1/128", nullptr},
        {"/ip/address", "address", "::ffff:10.0.0.1", "::ffff:10.0.0.1/32", nullptr},
        {"/ip/address", "address", "10.0.0.1/24", "10.0.0.1/24", nullptr},
        {"/ip/address", "address", "10.0.0.1/33", nullptr, "invalid value for argument address"},
        {"/ip/address", "address", "10.0.0/24", nullptr, "invalid value for argument address"},
        {"/ip/address", "address", "fe80::1%eth0", nullptr, "invalid value for argument address"},
        {"/ip/arp", "address", "192.168.88.1", "192.168.88.1", nullptr},
        {"/ip/arp", "address", "192.168.88.256", nullptr, "invalid value for argument address"},
        {"/ppp/secret", "service", "pppoe", "pppoe", nullptr},
        {"/ppp/secret", "service", "PPPOE", nullptr, "input does not match any value of service"},
        {"/ip/address", "interface", "*2", "ether2", nullptr},
        {"/ip/address", "interface", " ether3 ", "ether3", nullptr},
        {"/ip/address", "interface", "", nullptr, "input does not match any value of interface"},
        {"/ip/address", "interface", "nosuch", nullptr,
         "input does not match any value of interface"},
        {"/ip/hotspot/user", "server", "all", "all", nullptr},
        {"/ip/hotspot/user", "server", "hs1", "hs1", nullptr},
        {"/ip/hotspot/user", "server", "", "", nullptr},
        {"/ip/hotspot/user", "server", "hs9", nullptr, "input does not match any value of server"},
        {"/system/identity", "name", " any text ", " any text ", nullptr},
    };
    for (const auto& c : cases) {
        const Menu& m = menu(c.path);
        const Field* f = m.field(c.field);
        // A misspelt field in the table has to stop the test here, because f is dereferenced
        // below.
        ASSERT_NE(f, nullptr) << c.path << " " << c.field;
        // The marker value exposes a norm that reports success without writing its result; an
        // empty start would hide that in the cases that expect an empty string.
        std::string out = "unset";
        Err e = r.norm(m, *f, c.in, out);
        if (c.want) {
            EXPECT_FALSE(e) << c.field << " '" << c.in << "': " << (e ? e->Msg : "");
            EXPECT_EQ(out, c.want) << c.field << " '" << c.in << "'";
        } else {
            ASSERT_TRUE(e) << c.field << " '" << c.in << "' gave " << out;
            EXPECT_EQ(e->Msg, c.msg);
        }
    }
}

// Values from the program itself are stored as given: 1K stays 1K here, while a user's 1K becomes
// 1024. Undeclared keys such as extra are kept as well. Booleans are still brought to true or
// false, so code that compares them needs to know only those two forms.
TEST_F(Store, InternalChangesNormaliseOnlyBooleans) {
    ItemP s = add("/ppp/secret",
                  {{"name", "s"},
                   {"limit-bytes-in", "0x10"},
                   {"disabled", "yes"},
                   {"last-logged-out", "never"},
                   {"extra", "kept"}},
                  true);
    EXPECT_EQ(s->get("limit-bytes-in"), "0x10");
    EXPECT_EQ(s->get("disabled"), "true");
    EXPECT_EQ(s->get("last-logged-out"), "never");
    EXPECT_EQ(s->get("extra"), "kept");
    ASSERT_FALSE(
        r.setItem(menu("/ppp/secret"), s, {{"limit-bytes-out", "1K"}, {"disabled", "off"}}, true));
    EXPECT_EQ(s->get("limit-bytes-out"), "1K");
    EXPECT_EQ(s->get("disabled"), "false");
    // Required fields still hold for the program's own adds.
    auto [it, err] = r.addItem(menu("/ppp/secret"), {{"password", "x"}}, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Msg, "missing value(s) of argument(s) name");
}

// findRef accepts an id, a name or a port's default name, and looks only among the rows of the
// given view.
TEST_F(Store, FindRefAndTargets) {
    ports(10);
    ItemP e1 = r.byName("/interface", "ether1");
    ItemP e10 = r.byName("/interface", "ether10");
    const Menu& ifs = menu("/interface");
    // The tenth port has the id *A. Ids are matched in either letter case, names only exactly, and
    // spaces around a name are ignored. An empty reference finds nothing.
    EXPECT_EQ(e10->get(".id"), "*A");
    EXPECT_EQ(r.findRef(ifs, "*a"), e10);
    EXPECT_EQ(r.findRef(ifs, "*B"), nullptr);
    EXPECT_EQ(r.findRef(ifs, " ether1 "), e1);
    EXPECT_EQ(r.findRef(ifs, "ETHER1"), nullptr);
    EXPECT_EQ(r.findRef(ifs, ""), nullptr);
    // An id resolves only within the view's own type.
    EXPECT_EQ(r.findRef(menu("/interface/vlan"), "*1"), nullptr);

    // A rename leaves default-name alone, so "ether1" still leads to the port now called lan until
    // another port takes that name.
    ASSERT_FALSE(r.setItem(menu("/interface/ethernet"), e1, {{"name", "lan"}}, false));
    EXPECT_EQ(r.findRef(ifs, "ether1"), e1);
    EXPECT_EQ(r.findRef(menu("/interface/ethernet"), "lan"), e1);
    // A name wins over another port's default name.
    ItemP e2 = r.byName("/interface", "ether2");
    ASSERT_FALSE(r.setItem(menu("/interface/ethernet"), e2, {{"name", "ether1"}}, false));
    EXPECT_EQ(r.findRef(ifs, "ether1"), e2);

    struct Case {
        const char* refs;
        size_t count;
        bool ok;
    };
    // Commas and semicolons both separate. Empty parts are skipped, so "lan,,ether3" gives two
    // items and ";" gives none without an error, while a wholly empty string is refused. An item
    // named twice is listed twice, and one unknown name fails the whole list.
    const Case cases[] = {
        {"lan,,ether3", 2, true}, {";", 0, true},     {"", 0, false},
        {"lan,nosuch", 0, false}, {"*3;*3", 2, true}, {"ether4, ether5", 2, true},
    };
    for (const auto& c : cases) {
        // The list starts with an item in it, so the counts also prove that targets empties it
        // first, even when it then fails.
        std::vector<ItemP> out = {e1};
        Err e = r.targets(ifs, c.refs, out);
        EXPECT_EQ(!e, c.ok) << "'" << c.refs << "'";
        if (e) {
            EXPECT_EQ(e->Msg, "no such item");
        }
        EXPECT_EQ(out.size(), c.count) << "'" << c.refs << "'";
    }
}

// Renaming an interface rewrites the fields in other tables that refer to it and moves its
// simulated rates to the new key. Without that, addresses, VLANs and rules would point at a name
// that no longer exists.
TEST_F(Store, RenameFollowsReferencesAndRates) {
    ports(3);
    r.sim = std::make_shared<Sim>();
    r.sim->rates["ether2"] = Rate{1000, 2000, 3, 4};
    ItemP addr = add("/ip/address", {{"address", "10.0.0.1/24"}, {"interface", "ether2"}});
    ItemP vlan = add("/interface/vlan", {{"vlan-id", "7"}, {"interface", "ether2"}});
    ItemP rule =
        add("/ip/firewall/filter",
            {{"chain", "forward"}, {"in-interface", "ether2"}, {"out-interface", "ether2,ether3"}});
    ItemP other = add("/ip/firewall/filter", {{"chain", "forward"}, {"in-interface", "ether3"}});
    // The adds above have already set the flag; clearing it makes the later check speak for the
    // rename alone.
    r.dirty = false;

    ItemP e2 = r.byName("/interface", "ether2");
    ASSERT_FALSE(r.setItem(menu("/interface/ethernet"), e2, {{"name", "wan"}}, false));
    EXPECT_EQ(addr->get("interface"), "wan");
    EXPECT_EQ(vlan->get("interface"), "wan");
    EXPECT_EQ(rule->get("in-interface"), "wan");
    // Only a field whose whole value is the old name is rewritten. This one holds a list, so it
    // keeps ether2.
    EXPECT_EQ(rule->get("out-interface"), "ether2,ether3");
    EXPECT_EQ(other->get("in-interface"), "ether3");
    EXPECT_TRUE(r.dirty);
    ASSERT_EQ(r.sim->rates.count("wan"), 1u);
    EXPECT_EQ(r.sim->rates["wan"].TxBps, 2000);
    EXPECT_EQ(r.sim->rates.count("ether2"), 0u);

    // A profile rename reaches the secrets that use it, and leaves interface rates alone.
    add("/ppp/profile", {{"name", "ether3"}});
    ItemP s = add("/ppp/secret", {{"name", "s"}, {"profile", "ether3"}});
    // The profile has the same name as a port with rates. If a rename in any menu moved rates,
    // renaming this profile would take the entry of ether3 away.
    r.sim->rates["ether3"] = Rate{5, 5, 5, 5};
    ASSERT_FALSE(r.setItem(menu("/ppp/profile"), r.byName("/ppp/profile", "ether3"),
                           {{"name", "fast"}}, false));
    EXPECT_EQ(s->get("profile"), "fast");
    EXPECT_EQ(r.sim->rates.count("ether3"), 1u);
}

// Rows marked dynamic are announced to watchers like others, but adding, changing or removing them
// leaves the dirty flag alone.
TEST_F(Store, DynamicItemsDoNotMarkTheConfigurationChanged) {
    ports(1);
    r.dirty = false;
    auto q = watch("/ip/address");
    ItemP a = add("/ip/address",
                  {{"address", "10.0.0.1/24"}, {"interface", "ether1"}, {"dynamic", "true"}}, true);
    // This is a user's change and its arguments say nothing of dynamic: the flag on the row itself
    // decides.
    ASSERT_FALSE(r.setItem(menu("/ip/address"), a, {{"comment", "x"}}, false));
    ASSERT_EQ(removeErr("/ip/address", a), "");
    EXPECT_FALSE(r.dirty);
    // One entry each for the add, the set and the removal, in that order. The removal carries only
    // the id and .dead, not the fields the row had.
    ASSERT_EQ(q->size(), 3u);
    q->pop(std::chrono::milliseconds(0));
    EXPECT_EQ(q->pop(std::chrono::milliseconds(0))->get("comment"), "x");
    EXPECT_EQ(*q->pop(std::chrono::milliseconds(0)), (Item{{".id", "*1"}, {".dead", "true"}}));

    // Host rows are dynamic by their default.
    add("/ip/hotspot/host", {{"mac-address", "AA:BB:CC:DD:EE:FF"}}, true);
    EXPECT_FALSE(r.dirty);
    // The counterpart: an ordinary address in the same menu does set the flag, so the checks above
    // do not pass merely because the flag is stuck.
    add("/ip/address", {{"address", "10.0.0.2/24"}, {"interface", "ether1"}});
    EXPECT_TRUE(r.dirty);
}

// Nobody reads the queue while 300 rows are added. The first 256 changes stay and the other 44 are
// dropped for this watcher, but all rows reach the table and no add waits. A watcher of another
// table hears nothing.
TEST_F(Store, SlowWatcherKeepsTheFirstChangesAndNeverBlocks) {
    auto q = watch("/ip/route");
    auto other = watch("/ip/address");
    for (int i = 0; i < 300; i++) add("/ip/route", {{"gateway", "10.0.0.1"}, {"_keep", "x"}}, true);
    EXPECT_EQ(r.T["/ip/route"].Items.size(), 300u);
    EXPECT_EQ(q->size(), 256u);
    EXPECT_EQ(other->size(), 0u);
    auto first = q->pop(std::chrono::milliseconds(0));
    EXPECT_EQ(first->get(".id"), "*1");
    EXPECT_EQ(first->get("_keep"), "x");  // copies are whole; the reader filters
    // The pop left 255 entries, so this add finds room and brings the queue back to 256: a watcher
    // that overflowed still gets later changes.
    add("/ip/route", {});
    EXPECT_EQ(q->size(), 256u);
}

TEST_F(Store, DefaultItemsAreProtectedFromUsersOnly) {
    int dels = 0, afterDels = 0;
    // A user's removal of a default item is refused before the hooks run, so this one sees only
    // the program's own removal and the count stays 0 after the refusal.
    HookGuard g1(delHooks, "/system/logging", [&](Router&, Item&, bool internal) -> Err {
        EXPECT_TRUE(internal);
        dels++;
        return std::nullopt;
    });
    HookGuard g2(afterDelHooks, "/system/logging", [&](Router&, Item&) { afterDels++; });
    ItemP rule = add("/system/logging", {{"topics", "info"}, {"_default", "true"}}, true);
    EXPECT_EQ(removeErr("/system/logging", rule), "failure: default item can not be removed");
    EXPECT_EQ(dels, 0);
    EXPECT_EQ(removeErr("/system/logging", rule, true), "");
    EXPECT_EQ(dels, 1);
    EXPECT_EQ(afterDels, 1);
    EXPECT_TRUE(r.T["/system/logging"].Items.empty());
}

// Follows one VLAN through each kind of hook. The calls list records the order, and hooks that did
// not run show up as gaps in it.
TEST_F(Store, HooksRunInOrderAndMayRefuse) {
    ports(1);
    std::vector<std::string> calls;
    // Hooks are registered for the table /interface, while the menu passed in is the view that was
    // used, hence "add /interface/vlan" in the list. What the hook writes into the item is stored
    // with it.
    HookGuard a(addHooks, "/interface", [&](Router&, const Menu& m, Item& it) -> Err {
        calls.push_back("add " + m.Path);
        if (it.get("vlan-id") == "13") return trap("failure: unlucky");
        it["mac-address"] = "02:00:00:00:00:01";
        return std::nullopt;
    });
    HookGuard aa(afterAddHooks, "/interface", [&](Router& rr, Item& it) {
        calls.push_back("after-add " + it.get(".id"));
        // By now the row is in the table, and the hook gets that very row, not a copy.
        EXPECT_EQ(rr.T["/interface"].Items.back().get(), &it);
    });
    // Runs before anything is applied: it sees the row with its old values and may alter the
    // pending arguments. The arp added here ends up in the item although the caller never sent it.
    HookGuard s(setHooks, "/interface", [&](Router&, const Menu&, Item& before, Args& ch) -> Err {
        calls.push_back("set " + before.get("mtu"));
        if (ch.count("mtu") && ch["mtu"] == "9000") return trap("failure: too big");
        ch["arp"] = "proxy-arp";
        return std::nullopt;
    });
    HookGuard as(afterSetHooks, "/interface", [&](Router&, Item& it, const Item& old) {
        calls.push_back("after-set " + old.get("mtu") + "->" + it.get("mtu"));
    });
    // Three ways out: trap refuses with a message, handled() ends the removal without the router
    // taking the row out, and nullopt lets it go on.
    HookGuard d(delHooks, "/interface", [&](Router&, Item& it, bool) -> Err {
        calls.push_back("del");
        if (it.get("comment") == "keep") return trap("failure: in use");
        if (it.get("comment") == "gone") return handled();
        return std::nullopt;
    });

    Args vlan = {{"vlan-id", "13"}, {"interface", "ether1"}};
    EXPECT_EQ(addErr("/interface/vlan", vlan), "failure: unlucky");
    // Only ether1 is left, so a refused add leaves no half-made row behind.
    EXPECT_EQ(r.T["/interface"].Items.size(), 1u);
    vlan["vlan-id"] = "14";
    ItemP v = add("/interface/vlan", vlan);
    EXPECT_EQ(v->get(".id"), "*3");  // the refused add used up *2
    EXPECT_EQ(v->get("mac-address"), "02:00:00:00:00:01");

    EXPECT_EQ(setErr("/interface/vlan", v, {{"mtu", "9000"}}), "failure: too big");
    EXPECT_EQ(v->get("mtu"), "1500");
    EXPECT_EQ(setErr("/interface/vlan", v, {{"mtu", "1400"}}), "");
    EXPECT_EQ(v->get("arp"), "proxy-arp");
    // The program's own changes pass the set hook by.
    ASSERT_FALSE(r.setItem(menu("/interface/vlan"), v, {{"mtu", "1300"}, {"arp", ""}}, true));
    // Had the set hook run, it would have put proxy-arp back. The after-set hook does run for the
    // program's own changes, as the last after-set entry in the list shows.
    EXPECT_FALSE(v->has("arp"));

    // put writes into the row directly, past setItem, so these two changes add nothing to the list
    // of calls.
    v->put("comment", "keep");
    EXPECT_EQ(removeErr("/interface/vlan", v), "failure: in use");
    v->put("comment", "gone");
    Err e = r.removeItem(menu("/interface/vlan"), v, false);
    EXPECT_TRUE(isHandled(e));
    EXPECT_EQ(r.T["/interface"].Items.size(), 2u);

    // The refused add has no after-add, the refused mtu 9000 has no after-set, and the change to
    // 1300 has no set before it. The port is absent because it was added before the hooks were in
    // place.
    const std::vector<std::string> want = {
        "add /interface/vlan",  "add /interface/vlan",  "after-add *3", "set 1500", "set 1500",
        "after-set 1500->1400", "after-set 1400->1300", "del",          "del"};
    EXPECT_EQ(calls, want);
}

// A folder's delete hook removes what lies under it, the way the file store does.
// Look-ups by name go through an index: it has to follow adds, renames (also of rows a hook
// moves), removals and uniqueness refusals, in a table large enough that a scan would show.
TEST_F(Store, NameLookupsFollowEveryChange) {
    for (int i = 0; i < 2000; i++) add("/ppp/secret", {{"name", "u" + std::to_string(i)}});
    EXPECT_EQ(addErr("/ppp/secret", {{"name", "u1999"}}).empty(), false);
    ItemP u7 = r.byName("/ppp/secret", "u7");
    ASSERT_NE(u7, nullptr);
    ASSERT_EQ(setErr("/ppp/secret", u7, {{"name", "seven"}}), "");
    EXPECT_EQ(r.byName("/ppp/secret", "u7"), nullptr);
    EXPECT_EQ(r.findRef(menu("/ppp/secret"), "seven"), u7);
    // The name freed by the rename can be used again, and the look-up must then give the new row,
    // not the one that used to hold it.
    add("/ppp/secret", {{"name", "u7"}});
    EXPECT_NE(r.byName("/ppp/secret", "u7"), u7);
    // Refused while another row is called u8. Once that row is removed the same rename must pass,
    // which fails if the index still remembers the removed row.
    EXPECT_NE(setErr("/ppp/secret", u7, {{"name", "u8"}}), "");
    ASSERT_EQ(removeErr("/ppp/secret", r.byName("/ppp/secret", "u8")), "");
    EXPECT_EQ(r.byName("/ppp/secret", "u8"), nullptr);
    ASSERT_EQ(setErr("/ppp/secret", u7, {{"name", "u8"}}), "");
    EXPECT_EQ(r.byName("/ppp/secret", "u8"), u7);
    ASSERT_EQ(removeErr("/ppp/secret", r.byName("/ppp/secret", "u1999")), "");
    EXPECT_EQ(r.byName("/ppp/secret", "u1999"), nullptr);

    // A folder that moves takes its files along; they are found under their new names.
    HookGuard moved(afterSetHooks, "/file", [](Router& rr, Item& row, const Item& old) {
        // The folder already has its new name here, but the rows below it still start with the old
        // one, so the search uses old. The folder's own row is left out of the renaming. Names are
        // written straight into the rows, without setItem, and the look-ups must cope with that.
        for (const auto& f : rr.filesUnder(old.get("name")))
            if (f.get() != &row) (*f)["name"] = row.get("name") + "/a.txt";
    });
    add("/file", {{"name", "dir"}, {"type", "directory"}}, true);
    add("/file", {{"name", "dir/a.txt"}, {"type", ".txt file"}}, true);
    ASSERT_EQ(r.byName("/file", "dir/a.txt") != nullptr, true);
    ASSERT_FALSE(r.setItem(menu("/file"), r.byName("/file", "dir"), {{"name", "box"}}, true));
    EXPECT_EQ(r.byName("/file", "dir/a.txt"), nullptr);
    EXPECT_NE(r.byName("/file", "box/a.txt"), nullptr);

    // A row named in place, without the table being told, is still found by its new name.
    ItemP quiet = r.byName("/ppp/secret", "u100");
    ASSERT_NE(quiet, nullptr);
    (*quiet)["name"] = "renamed-quietly";
    EXPECT_EQ(r.byName("/ppp/secret", "renamed-quietly"), quiet);
    // The old name must stop working too, so a hit in the index counts only if the row still has
    // that name.
    EXPECT_EQ(r.byName("/ppp/secret", "u100"), nullptr);
}

// Deleting nests here: the hook for flash removes the rows below it, and flash/sub does the same
// for its own file. A row may thus be gone before an outer removal reaches it, and must still be
// counted once.
TEST_F(Store, RemovingAFolderRemovesEachRowOnce) {
    std::map<std::string, int> dels, afterDels;
    HookGuard d(delHooks, "/file", [&](Router& rr, Item& it, bool) -> Err {
        dels[it.get("name")]++;
        if (it.get("type") == "directory") {
            // The slash at the end makes the prefix "flash/", which keeps flashy.txt out of the
            // removal of flash.
            std::string prefix = it.get("name") + "/";
            rr.removeWhere("/file", [&](const Item& f) {
                return f.get("name").compare(0, prefix.size(), prefix) == 0;
            });
        }
        return std::nullopt;
    });
    HookGuard ad(afterDelHooks, "/file", [&](Router&, Item& it) { afterDels[it.get("name")]++; });
    const std::pair<const char*, const char*> rows[] = {{"flash", "directory"},
                                                        {"flash/sub", "directory"},
                                                        {"flash/sub/a.txt", ".txt file"},
                                                        {"flash/b.txt", ".txt file"},
                                                        {"flashy.txt", ".txt file"}};
    for (auto [name, type] : rows) add("/file", {{"name", name}, {"type", type}}, true);
    // Watching starts after the rows are in, so the four entries counted below are the four
    // removals alone.
    auto q = watch("/file");

    ASSERT_EQ(removeErr("/file", r.byName("/file", "flash")), "");
    ASSERT_EQ(r.T["/file"].Items.size(), 1u);
    EXPECT_EQ(r.T["/file"].Items[0]->get("name"), "flashy.txt");
    const std::map<std::string, int> once = {
        {"flash", 1}, {"flash/sub", 1}, {"flash/sub/a.txt", 1}, {"flash/b.txt", 1}};
    EXPECT_EQ(dels, once);
    EXPECT_EQ(afterDels, once);
    EXPECT_EQ(q->size(), 4u);

    // Removing a row that is already gone does nothing at all.
    ItemP gone = std::make_shared<Item>(Item{{".id", "*1"}, {"name", "flash"}});
    r.dirty = false;
    // A missing row counts as success, so code may remove something that a nested removal has
    // already taken.
    EXPECT_EQ(removeErr("/file", gone), "");
    EXPECT_FALSE(r.dirty);
    EXPECT_EQ(dels["flash"], 1);
    EXPECT_EQ(q->size(), 4u);
}

// out shows a field only if the menu declares it and lets it be seen: password is held back, and
// so are keys the menu does not know.
TEST_F(Store, OutShowsOnlyDeclaredVisibleValues) {
    add("/user/group", {{"name", "full"}}, true);
    ItemP u = add("/user", {{"name", "bob"}, {"password", "secret"}, {"group", "full"}});
    // Both keys are written directly, because a user's add would drop the first and refuse the
    // second as unknown.
    u->put("_client", "1");
    u->put("stray", "1");
    Item o = r.out(menu("/user"), *u);
    EXPECT_EQ(o.get(".id"), "*1");
    EXPECT_EQ(o.get("name"), "bob");
    EXPECT_EQ(o.get("disabled"), "false");
    for (const char* hidden : {"password", "_client", "stray"}) EXPECT_FALSE(o.has(hidden));

    Item id = r.out(menu("/system/identity"), *r.single("/system/identity"));
    EXPECT_EQ(id, (Item{{"name", "MikroTik"}}));

    ports(1);
    // The same port is printed through two views: type is left out of its own view and shown in
    // /interface, where rows of different types meet.
    Item port = r.out(menu("/interface/ethernet"), *r.byName("/interface", "ether1"));
    EXPECT_FALSE(port.has("type"));
    EXPECT_EQ(r.out(menu("/interface"), *r.byName("/interface", "ether1")).get("type"), "ether");
}

}  // namespace
}  // namespace nelvar

/*
 * Drives the router's command verbs and checks the replies, the rows handed back and what is left
 * in the store. A typical test seeds tables with put, sends a command path through run, then
 * compares the reply's text or error, the rows of the latest print, or a column of the stored
 * table. Others call Exec with their own context and callback, or edit stored rows directly to set
 * up values a command would refuse. Where a listener runs in a second thread, the store is reached
 * under r.mu, and the context's done is closed before the thread is joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine.h"
#include "core/hooks.h"
#include "router_fixture.h"

namespace nelvar {
namespace {

using Verbs = RouterTest;

// Gives an empty string when the command succeeded, so a test that expects an error fails as a
// plain mismatch instead of dereferencing an error that is not there.
std::string errOf(const Out& o) { return o.err ? o.err->Msg : ""; }

// Keeps the order of the rows, so comparing the result checks the order of a print as well as its
// members.
std::vector<std::string> ids(const std::vector<Item>& rows) {
    std::vector<std::string> out;
    for (const auto& it : rows) out.push_back(it.get(".id"));
    return out;
}

class Printing : public RouterTest {
  protected:
    Printing() {
        for (const char* n : {"a", "b", "c", "d"})
            put("/ip/pool",
                {{"name", n}, {"ranges", std::string("10.0.0.") + (n[0] == 'a' ? "1" : "2")}});
    }
};

TEST_F(Printing, FromCountOnlyAndPropertyLists) {
    // Names and ids may be mixed in one from list: c is row *3 and *1 is a.
    EXPECT_TRUE(run("/ip/pool/print", {{"from", "c,*1"}}).ok());
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"*1", "*3"}));  // stored order
    // References that match nothing are skipped, not refused: two unknown ones print no rows, and
    // an unknown one beside b still prints *2.
    run("/ip/pool/print", {{"from", "nosuch,*77"}});
    EXPECT_TRUE(rows.empty());
    run("/ip/pool/print", {{"from", "nosuch,b"}});
    EXPECT_EQ(ids(rows), std::vector<std::string>{"*2"});

    Out o = run("/ip/pool/print", {{"count-only", ""}}, {"?ranges=10.0.0.2"});
    EXPECT_EQ(o.text, "3");
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(run("/ip/pool/getall", {{"count-only", "no"}}).text, "4");  // presence counts

    // Blanks around the property names are ignored. Pool a has no comment, so that property is
    // missing from the row instead of being sent empty.
    run("/ip/pool/print", {{".proplist", " .id , name,comment"}}, {"?name=a"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Item{{".id", "*1"}, {"name", "a"}}));
}

// Consecutive rows that show more, fewer or other keys than the one before.
TEST_F(Printing, RowsOfEveryShapeComeOutWhole) {
    // The rows are edited in the store, past the checks of the commands. Print must drop the empty
    // comment and the key that starts with an underscore, and must show next-pool as none although
    // no put named it.
    auto& items = r.T["/ip/pool"].Items;
    items[1]->put("comment", "x");
    items[2]->erase("ranges");
    (*items[3])["comment"] = "";
    (*items[3])["_mark"] = "1";
    run("/ip/pool/print");
    ASSERT_EQ(rows.size(), 4u);
    const std::string none = "none";
    EXPECT_EQ(rows[0],
              (Item{{".id", "*1"}, {"name", "a"}, {"next-pool", none}, {"ranges", "10.0.0.1"}}));
    EXPECT_EQ(rows[1], (Item{{".id", "*2"},
                             {"comment", "x"},
                             {"name", "b"},
                             {"next-pool", none},
                             {"ranges", "10.0.0.2"}}));
    EXPECT_EQ(rows[2], (Item{{".id", "*3"}, {"name", "c"}, {"next-pool", none}}));
    EXPECT_EQ(rows[3],
              (Item{{".id", "*4"}, {"name", "d"}, {"next-pool", none}, {"ranges", "10.0.0.2"}}));
}

TEST_F(Verbs, PrintShowsTheVisibleFormOnly) {
    put("/user/group", {{"name", "full"}});
    put("/user", {{"name", "admin"}, {"password", "secret"}, {"group", "full"}, {"_x", "1"}});
    // A query is matched against the row as print shows it, not as it is stored. Even the right
    // password finds nothing, while the query for rows without a password matches, so queries
    // cannot be used to probe a hidden value.
    run("/user/print", {}, {"?password"});
    EXPECT_TRUE(rows.empty());
    run("/user/print", {}, {"?password=secret"});
    EXPECT_TRUE(rows.empty());
    run("/user/print", {}, {"?-password"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].has("password"));
    EXPECT_FALSE(rows[0].has("_x"));

    // Both rows live in the /interface table. The bridge menu is a view of it that lists its own
    // kind and leaves type out; the parent menu lists both rows and shows their type.
    put("/interface/ethernet", {{"name", "ether1"}});
    put("/interface/bridge", {{"name", "bridge1"}});
    run("/interface/bridge/print");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("name"), "bridge1");
    EXPECT_FALSE(rows[0].has("type"));
    run("/interface/print");
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get("type"), "ether");
}

TEST_F(Verbs, PrintOfASingleMenuRunsItsGetHookFirst) {
    // The hook writes into the item before it is shown, and get passes through the hook as well.
    // The row is compared whole, which also proves that a single menu prints no .id.
    HookGuard hook(getHooks, "/system/identity", [](Router&, Item& it) { it["name"] = "live"; });
    run("/system/identity/print");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Item{{"name", "live"}}));
    EXPECT_EQ(run("/system/identity/get", {{"value-name", "name"}}).text, "live");
}

TEST_F(Verbs, GetFindAndUnset) {
    put("/interface/ethernet", {{"name", "ether1"}, {"comment", "up"}});
    put("/interface/ethernet", {{"name", "ether2"}, {"disabled", "true"}});
    // Type can be read by name here, although rows streamed from this menu leave it out.
    EXPECT_EQ(run("/interface/ethernet/get", {{"numbers", "ether1"}, {"value-name", "type"}}).text,
              "ether");
    EXPECT_EQ(run("/interface/ethernet/get", {{".id", "*2"}, {"value-name", ".id"}}).text, "*2");
    // A single menu's item has no id, and asking for it gives empty text, not an error.
    EXPECT_EQ(run("/system/identity/get", {{"value-name", ".id"}}).text, "");
    // A missing value-name is reported by its own message, whereas an unknown property and an
    // unknown item share "no such item".
    EXPECT_EQ(errOf(run("/interface/ethernet/get", {{"numbers", "ether1"}})),
              "missing value(s) of argument(s) value-name");
    EXPECT_EQ(errOf(run("/interface/ethernet/get", {{"numbers", "ether1"}, {"value-name", "zz"}})),
              "no such item");
    EXPECT_EQ(errOf(run("/interface/ethernet/get", {{"numbers", "nosuch"}, {"value-name", "mtu"}})),
              "no such item");

    EXPECT_EQ(run("/interface/ethernet/find").text, "*1;*2");
    // The row was put with disabled set to true and is found with yes, so both spellings mean the
    // same to find. In the next call the where argument does not narrow the search: the comment
    // alone decides.
    EXPECT_EQ(run("/interface/ethernet/find", {{"disabled", "yes"}}).text, "*2");
    EXPECT_EQ(run("/interface/ethernet/find", {{"comment", "up"}, {"where", "x"}}).text, "*1");
    EXPECT_EQ(run("/interface/bridge/find").text, "");
    EXPECT_EQ(run("/ip/pool/find").text, "");

    // The mtu is moved away from its default first, so that the unset has something to undo. It
    // must go back to 1500 and not to empty text, while comment, whose default is empty, ends up
    // empty.
    EXPECT_TRUE(run("/interface/ethernet/set", {{"numbers", "ether1"}, {"mtu", "9000"}}).ok());
    EXPECT_TRUE(
        run("/interface/ethernet/unset", {{"numbers", "ether1"}, {"value-name", "mtu"}}).ok());
    EXPECT_TRUE(
        run("/interface/ethernet/unset", {{"numbers", "ether1"}, {"value-name", "comment"}}).ok());
    EXPECT_EQ(column("/interface/ethernet", "mtu"), (std::vector<std::string>{"1500", "1500"}));
    EXPECT_EQ(column("/interface/ethernet", "comment"), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(
        errOf(run("/interface/ethernet/unset", {{"numbers", "ether1"}, {"value-name", "zz"}})),
        "unknown parameter zz");
}

// An unset is the set of a field to its default, held to every rule of set: what set refuses
// is refused with set's words and leaves the rows as they were.
TEST_F(Verbs, UnsetKeepsTheRulesOfSet) {
    // Rows that others name are put before them: the scheduler refers to script s, and the DHCP
    // server to interface ether10 and pool p.
    put("/interface/ethernet", {{"name", "ether10"}, {"comment", "lan"}});
    put("/system/script", {{"name", "s"}, {"source", ":log info s"}});
    put("/system/scheduler", {{"name", "n"}, {"on-event", "s"}});
    // Commands refuse to write run-count, so it is stored directly. With 5 in place, an unset that
    // slipped through would show up when the rows are compared.
    r.T["/system/scheduler"].Items[0]->put("run-count", "5");
    put("/ip/pool", {{"name", "p"}, {"ranges", "10.0.0.2"}});
    put("/ip/dhcp-server", {{"name", "d"}, {"interface", "ether10"}, {"address-pool", "p"}});
    // Every case names a field and the error that both verbs must give for it: two read-only
    // properties, a name that may not become empty, and a reference that has to match an
    // interface.
    struct Case {
        std::string menu, ref, field, err;
    } cases[] = {
        {"/system/scheduler", "n", "run-count",
         "failure: can not set read-only property run-count"},
        {"/interface/ethernet", "ether10", "type", "failure: can not set read-only property type"},
        {"/system/script", "s", "name", "invalid value for argument name"},
        {"/ip/dhcp-server", "d", "interface", "input does not match any value of interface"},
    };
    for (const auto& c : cases) {
        // Copies the row itself. Keeping the pointer from findRef instead could end in comparing a
        // changed row with itself.
        const Item before = *r.findRef(*menuAt(c.menu), c.ref);
        EXPECT_EQ(errOf(run(c.menu + "/set", {{"numbers", c.ref}, {c.field, ""}})), c.err)
            << c.menu << " " << c.field;
        EXPECT_EQ(errOf(run(c.menu + "/unset", {{"numbers", c.ref}, {"value-name", c.field}})),
                  c.err)
            << c.menu << " " << c.field;
        // Looked up afresh by the old reference, which also proves that the refused change of name
        // left the row findable.
        ItemP after = r.findRef(*menuAt(c.menu), c.ref);
        ASSERT_TRUE(after) << c.menu << " " << c.field;
        EXPECT_EQ(*after, before) << c.menu << " " << c.field;
    }
    EXPECT_EQ(column("/interface/ethernet", "name"), std::vector<std::string>{"ether10"});
    EXPECT_TRUE(
        run("/interface/ethernet/unset", {{"numbers", "ether10"}, {"value-name", "comment"}}).ok());
    EXPECT_EQ(column("/interface/ethernet", "comment"), std::vector<std::string>{""});
}

TEST_F(Verbs, EnableDisableCommentAndRemove) {
    put("/ip/firewall/filter", {{"chain", "input"}});
    put("/ip/firewall/filter", {{"chain", "forward"}});
    // Disabling both rows and then enabling *2 shows that enable touches the named row and leaves
    // *1 as it was.
    EXPECT_TRUE(run("/ip/firewall/filter/disable", {{"numbers", "*1,*2"}}).ok());
    EXPECT_EQ(column("/ip/firewall/filter", "disabled"),
              (std::vector<std::string>{"true", "true"}));
    EXPECT_TRUE(run("/ip/firewall/filter/enable", {{"numbers", "*2"}}).ok());
    EXPECT_EQ(column("/ip/firewall/filter", "disabled"),
              (std::vector<std::string>{"true", "false"}));
    EXPECT_TRUE(run("/ip/firewall/filter/comment", {{"numbers", "*1"}, {"comment", "hi"}}).ok());
    EXPECT_EQ(column("/ip/firewall/filter", "comment")[0], "hi");
    // Without a comment argument the verb clears the comment it set before.
    EXPECT_TRUE(run("/ip/firewall/filter/comment", {{"numbers", "*1"}}).ok());
    EXPECT_EQ(column("/ip/firewall/filter", "comment")[0], "");
    put("/ip/pool", {{"name", "p"}, {"ranges", "1"}});
    EXPECT_EQ(errOf(run("/ip/pool/disable", {{"numbers", "p"}})), "no such command");
    EXPECT_EQ(errOf(run("/ip/firewall/filter/remove", {{"numbers", ""}})), "no such item");
    // The whole list is resolved before a row is removed. Row *1 exists, but the unknown *9
    // refuses the command, so *1 must survive too.
    EXPECT_EQ(errOf(run("/ip/firewall/filter/remove", {{"numbers", "*1,*9"}})), "no such item");
    EXPECT_EQ(column("/ip/firewall/filter", "chain").size(), 2u);  // nothing removed
}

TEST_F(Verbs, RemoveCountsAHandledRemovalAsSuccess) {
    for (const char* n : {"a", "b", "c"}) put("/ip/pool", {{"name", n}, {"ranges", "1"}});
    // The hook gives the three possible answers: handled() says the hook has dealt with the row
    // itself, a trap refuses the removal, and std::nullopt lets it go ahead.
    HookGuard hook(delHooks, "/ip/pool", [](Router&, Item& it, bool) -> Err {
        if (it.get("name") == "a") return handled();
        if (it.get("name") == "c") return trap("refused c");
        return std::nullopt;
    });
    // The rows are taken in order: a is handled and stays stored, b is removed, and c is refused,
    // which becomes the reply. The removal of b is not rolled back, and a command that ends in an
    // error writes no history.
    EXPECT_EQ(errOf(run("/ip/pool/remove", {{"numbers", "a,b,c"}})), "refused c");
    EXPECT_EQ(column("/ip/pool", "name"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(column("/system/history", "action").empty());
    // With a alone the command succeeds and is recorded, although the verb itself took no row out.
    EXPECT_TRUE(run("/ip/pool/remove", {{"numbers", "a"}}).ok());
    EXPECT_EQ(column("/system/history", "action"), std::vector<std::string>{"remove Pools"});
}

TEST_F(Verbs, MoveReordersTheStore) {
    // The moved rows are lifted out and set down before the destination in the order of numbers:
    // *3,*1 before *2 turns 1,2,3,4 into 3,1,2,4. If the destination is empty, unknown or itself
    // among the moved rows, they go to the end. An id given twice counts once, so *4,*4,*1 before
    // *2 gives 4,1,2,3.
    struct Case {
        std::string numbers, destination;
        std::vector<std::string> want;
    } cases[] = {
        {"*3,*1", "*2", {"3", "1", "2", "4"}},    {"*3,*1", "", {"2", "4", "3", "1"}},
        {"*3,*1", "*1", {"2", "4", "3", "1"}},    {"*3,*1", "nosuch", {"2", "4", "3", "1"}},
        {"*4,*4,*1", "*2", {"4", "1", "2", "3"}},
    };
    for (const auto& c : cases) {
        // A new router for each case makes the order start at 1,2,3,4 with ids *1 to *4, untouched
        // by earlier moves.
        Router fresh;
        fresh.state = "running";
        for (const char* n : {"1", "2", "3", "4"})
            fresh.addItem(*menuAt("/ip/firewall/filter"), {{"chain", n}}, true);
        // Cleared after the seeding, so that the check below can be met by the move alone.
        fresh.dirty = false;
        Out o = fresh.Exec("/ip/firewall/filter/move",
                           {{"numbers", c.numbers}, {"destination", c.destination}}, {}, ctx);
        EXPECT_TRUE(o.ok()) << errOf(o);
        std::vector<std::string> got;
        for (const auto& it : fresh.T["/ip/firewall/filter"].Items) got.push_back(it->get("chain"));
        EXPECT_EQ(got, c.want) << c.numbers << " before " << c.destination;
        EXPECT_TRUE(fresh.dirty);
    }
}

TEST_F(Verbs, MoveInAViewKeepsOtherTypesAround) {
    put("/interface/ethernet", {{"name", "e1"}});
    put("/interface/vlan", {{"name", "v1"}, {"vlan-id", "1"}, {"interface", "e1"}});
    put("/interface/ethernet", {{"name", "e2"}});
    // The shared table holds e1, v1, e2 at this point. Moving e2 before e1 through the ethernet
    // view reorders that table, and the vlan must stay in it behind e1.
    r.move(*menuAt("/interface/ethernet"), {r.byName("/interface/ethernet", "e2")}, "e1");
    std::vector<std::string> got;
    for (const auto& it : r.T["/interface"].Items) got.push_back(it->get("name"));
    EXPECT_EQ(got, (std::vector<std::string>{"e2", "e1", "v1"}));
}

TEST_F(Verbs, HistoryRecordsChangesOfRealUsers) {
    put("/ip/pool", {{"name", "a"}, {"ranges", "1"}});
    EXPECT_TRUE(run("/system/identity/set", {{"name", "x"}}).ok());
    EXPECT_TRUE(column("/system/history", "action").empty());  // single menus write none
    EXPECT_TRUE(run("/ip/pool/set", {{"numbers", "a"}, {"comment", "c"}}).ok());
    auto hist = r.itemsOf(*menuAt("/system/history"));
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0]->get("action"), "set Pools");
    EXPECT_EQ(hist[0]->get("by"), "admin");
    EXPECT_EQ(hist[0]->get("policy"), "write");
    EXPECT_EQ(hist[0]->get("undoable"), "true");
    // The value depends on the clock, so its length is checked instead of its text.
    EXPECT_EQ(hist[0]->get("time").size(), 19u);
    EXPECT_EQ(hist[0]->get(".id"), "*1");

    r.dirty = false;
    const Menu& pools = *menuAt("/ip/pool");
    // Changes made by system or under an empty user name are not recorded, so the count stays at
    // one.
    r.history("add", pools, "system");
    r.history("add", pools, "");
    EXPECT_EQ(r.itemsOf(*menuAt("/system/history")).size(), 1u);
    // One row plus a hundred makes 101, and the table keeps 100, so *1 drops out and *2 leads. Ids
    // are hexadecimal: the 101st is *65, as 6 * 16 + 5 = 101. None of these writes may mark the
    // router dirty.
    for (int i = 0; i < 100; i++) r.history("remove", pools, "admin");
    hist = r.itemsOf(*menuAt("/system/history"));
    ASSERT_EQ(hist.size(), 100u);
    EXPECT_EQ(hist.front()->get(".id"), "*2");
    EXPECT_EQ(hist.back()->get(".id"), "*65");
    EXPECT_FALSE(r.dirty);
}

// A full history turns its oldest row into the newest; a row a reader still holds must not
// change under it.
TEST_F(Verbs, FullHistoryKeepsHeldRowsAndWritesNewRowsWhole) {
    const Menu& pools = *menuAt("/ip/pool");
    for (int i = 0; i < 100; i++) r.history("add", pools, "admin");
    // ItemP points at the stored row and does not copy it, so this is the reader that must not see
    // the row change.
    ItemP held = r.itemsOf(*menuAt("/system/history")).front();
    // Two more rows push out *1 and *2, which leaves *3 in front and gives the 102nd row the id
    // *66. The held row must still read as the first add.
    r.history("remove", pools, "bob");
    r.history("set", pools, "carol");
    auto hist = r.itemsOf(*menuAt("/system/history"));
    ASSERT_EQ(hist.size(), 100u);
    EXPECT_EQ(held->get(".id"), "*1");
    EXPECT_EQ(held->get("action"), "add Pools");
    EXPECT_EQ(hist.front()->get(".id"), "*3");
    const Item& last = *hist.back();
    EXPECT_EQ(last.get(".id"), "*66");
    EXPECT_EQ(last.get("action"), "set Pools");
    EXPECT_EQ(last.get("by"), "carol");
    EXPECT_EQ(last.get("policy"), "write");
    EXPECT_EQ(last.get("undoable"), "true");
    // The six keys are .id, action, by, policy, undoable and time. A key left over from a reused
    // row would raise the count.
    EXPECT_EQ(last.size(), 6u);
}

TEST_F(Verbs, ResetCountersClearsReadOnlyCounters) {
    put("/queue/simple", {{"name", "q"},
                          {"target", "10.0.0.1"},
                          {"bytes", "5/6"},
                          {"total-bytes", "11"},
                          {"rate", "1/1"}});
    put("/interface/ethernet", {{"name", "ether1"}});
    // The counter is written into the stored row directly instead of through a command.
    r.T["/interface"].Items[0]->insert_or_assign("rx-byte", "77");
    put("/ip/hotspot/user",
        {{"name", "u"}, {"uptime", "1h"}, {"bytes-in", "9"}, {"limit-bytes-in", "100"}});
    // Takes the counter away so that the reset has to create it, not just overwrite it.
    r.T["/ip/hotspot/user"].Items[0]->erase("bytes-out");
    // Cleared after the seeding: the resets that follow must leave it false, since clearing
    // counters does not count as a change to be saved.
    r.dirty = false;

    EXPECT_TRUE(run("/queue/simple/reset-counters", {{"numbers", "q"}}).ok());
    const Item& q = *r.T["/queue/simple"].Items[0];
    // Zero takes the shape of the field: 0/0 for a pair, 0 for a plain number and, further down,
    // 0s for a time. A limit such as limit-bytes-in is no counter and keeps its value.
    EXPECT_EQ(q.get("bytes"), "0/0");
    EXPECT_EQ(q.get("total-bytes"), "0");
    EXPECT_EQ(q.get("rate"), "1/1");  // not a counter

    EXPECT_TRUE(run("/interface/reset-counters", {{"numbers", "ether1"}}).ok());
    EXPECT_EQ(r.T["/interface"].Items[0]->get("rx-byte"), "0");

    EXPECT_TRUE(run("/ip/hotspot/user/reset-counters", {{"numbers", "u"}}).ok());
    const Item& u = *r.T["/ip/hotspot/user"].Items[0];
    EXPECT_EQ(u.get("uptime"), "0s");
    EXPECT_EQ(u.get("bytes-in"), "0");
    EXPECT_EQ(u.get("bytes-out"), "0");  // a missing counter is written
    EXPECT_EQ(u.get("limit-bytes-in"), "100");
    EXPECT_FALSE(r.dirty);

    put("/queue/simple", {{"name", "q2"}, {"target", "10.0.0.2"}, {"bytes", "1/1"}});
    // The -all form needs no numbers. The plain verb without numbers is refused and does not fall
    // back to every row.
    EXPECT_TRUE(run("/queue/simple/reset-counters-all").ok());
    EXPECT_EQ(r.T["/queue/simple"].Items[1]->get("bytes"), "0/0");
    EXPECT_EQ(errOf(run("/queue/simple/reset-counters")), "no such item");
}

// orderedEntries hands out pointers to entries, so the keys are copied here and the result stays
// valid when the row changes later.
std::vector<std::string> orderedKeys(const Menu* m, const Item& it) {
    std::vector<std::string> keys;
    for (const auto* kv : orderedEntries(m, it)) keys.push_back(kv->first);
    return keys;
}

// After .id come the menu's fields in their declared order, name before alpha, and then the keys
// the menu does not know, sorted. A field with an empty value keeps its place. Without a menu
// everything behind .id is sorted.
TEST(OrderedKeys, IdThenFieldsThenTheRestSorted) {
    Menu m;
    m.Fields = {parseField("name"), parseField("alpha")};
    m.index();
    Item it{{"name", "x"}, {".id", "*1"}, {"zeta", "1"}, {"alpha", ""}, {"beta", "2"}};
    EXPECT_EQ(orderedKeys(&m, it),
              (std::vector<std::string>{".id", "name", "alpha", "beta", "zeta"}));
    EXPECT_EQ(orderedKeys(nullptr, it),
              (std::vector<std::string>{".id", "alpha", "beta", "name", "zeta"}));
    // A wide row is sorted the other way; the order is the same.
    for (int i = 0; i < 40; ++i) it["k" + std::to_string(100 + i)] = "v";
    // Five keys plus forty make 45. The first four places are unchanged, so k100 to k139 fill
    // places 4 to 43 and zeta comes last at 44.
    auto keys = orderedKeys(&m, it);
    ASSERT_EQ(keys.size(), 45u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{".id", "name", "alpha", "beta"}));
    EXPECT_EQ(keys[4], "k100");
    EXPECT_EQ(keys[43], "k139");
    EXPECT_EQ(keys[44], "zeta");
}

TEST_F(Verbs, ListenStreamsChangesUntilDone) {
    put("/interface/ethernet", {{"name", "ether1"}});
    // listen does not return until this is closed, so it runs in a thread of its own. The thread
    // copies ctx, but the copy points to the same Done, so closing it here reaches the listener.
    ctx.done = std::make_shared<Done>();
    std::vector<Item> got;
    std::mutex gm;
    Out result;
    std::thread t([&] {
        Ctx c = ctx;
        result = r.Exec("/interface/ethernet/listen", {}, {}, c, [&](const Item& it) {
            std::lock_guard<std::mutex> l(gm);
            got.push_back(it);
        });
    });
    // Changes made before the watcher is registered are not seen; wait for it.
    for (int i = 0; i < 6000; i++) {
        {
            // The watchers are guarded by r.mu. The loop gives up after 6000 rounds of 5 ms, about
            // thirty seconds, so a listener that never registers cannot keep it waiting forever.
            std::lock_guard<std::mutex> l(r.mu);
            if (!r.watchers.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Ctx admin = ctx;
    admin.done = nullptr;
    EXPECT_TRUE(
        r.Exec("/interface/ethernet/set", {{"numbers", "ether1"}, {"mtu", "1400"}}, {}, admin)
            .ok());
    {
        std::lock_guard<std::mutex> l(r.mu);
        // addItem and removeItem are called with r.mu held, unlike Exec. The ethernet listener
        // hears nothing of the new vlan, but its removal arrives as a .dead row with id *2, so two
        // rows come in and not three.
        r.addItem(*menuAt("/interface/vlan"),
                  {{"name", "v1"}, {"vlan-id", "2"}, {"interface", "ether1"}}, true);
        r.removeItem(*menuAt("/interface/vlan"), r.byName("/interface/vlan", "v1"), true);
    }
    for (int i = 0; i < 6000; i++) {
        {
            std::lock_guard<std::mutex> l(gm);
            if (got.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.done->close();
    // Once the thread is joined, got and result belong to this thread alone and are read without a
    // lock.
    t.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].get("mtu"), "1400");
    EXPECT_FALSE(got[0].has("type"));
    EXPECT_EQ(got[1], (Item{{".id", "*2"}, {".dead", "true"}}));
    ASSERT_TRUE(result.err);
    EXPECT_EQ(*result.err, (Trap{"interrupted", 2}));
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_TRUE(r.watchers.empty());
}

TEST_F(Verbs, AStalledListenerHoldsABoundedQueue) {
    const Ctx own = Ctx::program("test");
    // The files exist before the listener starts, so the large writes further down change known
    // rows and add none.
    for (int i = 0; i < 20; i++) {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(own, "f" + std::to_string(i) + ".txt", "");
    }
    ctx.done = std::make_shared<Done>();
    // The callback waits on this while r.mu is free; otherwise the writes below could not take the
    // lock and the test would hang.
    Done release;
    std::vector<Item> heard;
    std::atomic<bool> stalled{false};
    std::thread t([&] {
        Ctx c = ctx;
        // The first change stalls the listener until the test lets it go.
        r.Exec("/file/listen", {}, {}, c, [&](const Item& it) {
            stalled = true;
            release.wait();
            heard.push_back(it);
        });
    });
    // Sharing ownership of the watcher's queue lets the test look at its size without holding
    // r.mu.
    std::shared_ptr<BoundedQueue<Item>> queue;
    for (int i = 0; i < 6000 && !queue; i++) {
        {
            std::lock_guard<std::mutex> l(r.mu);
            if (!r.watchers.empty()) queue = r.watchers.begin()->second.ch;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(queue);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(own, "first.txt", "x");
    }
    // The wait ends as soon as the listener holds its first change and stalls.
    for (int i = 0; i < 6000 && !stalled; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stalled);
    const std::string mib(1 << 20, 'a');
    // Twenty rows of 1 MiB are offered while the listener is stuck. The loop still runs to its
    // end, so a full queue makes no writer wait; what does not fit is dropped.
    for (int i = 0; i < 20; i++) {
        std::lock_guard<std::mutex> l(r.mu);
        r.putFile(own, "f" + std::to_string(i) + ".txt", mib);
    }
    // Behind the small change of first.txt, 8 MiB hold seven rows of 1 MiB and what they cost
    // besides.
    EXPECT_EQ(queue->size(), 8u);
    release.close();
    // The wait ends as soon as the listener has taken every row; a loaded machine may need long.
    for (int i = 0; i < 6000 && queue->size() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Closed after the queue has drained, so that the interrupt cannot cut off rows still waiting.
    ctx.done->close();
    t.join();
    // The rows queued share their contents with the store, and are heard whole.
    size_t large = 0;
    for (const Item& it : heard)
        if (it.get("name") != "first.txt") {
            EXPECT_EQ(it.get("contents"), mib) << it.get("name");
            large++;
        }
    // Seven of the twenty large rows were queued; the other thirteen are not delivered later.
    EXPECT_EQ(large, 7u);
}

TEST(BoundedQueue, CountAndBytesBoundItAndAFullQueueCopiesNothing) {
    // Counts copies and leaves moves uncounted, which shows whether a refused offer has copied its
    // argument.
    struct Counted {
        std::string s;
        int* copies;
        Counted(std::string v, int* c) : s(std::move(v)), copies(c) {}
        Counted(const Counted& o) : s(o.s), copies(o.copies) { ++*copies; }
        Counted(Counted&&) = default;
        Counted& operator=(Counted&&) = default;
    };
    int copies = 0;
    // Room for three entries and ten bytes, where the function given last tells the bytes of an
    // entry.
    BoundedQueue<Counted> q(3, 10, [](const Counted& c) { return c.s.size(); });
    EXPECT_TRUE(q.offer(Counted("aaaa", &copies)));
    EXPECT_TRUE(q.offer(Counted("bbbb", &copies)));
    EXPECT_EQ(copies, 2);
    const Counted big("ccc", &copies);
    EXPECT_FALSE(q.offer(big));  // 11 bytes would pass the budget
    EXPECT_EQ(copies, 2);
    // 8 + 2 makes exactly 10 bytes, which the budget still allows.
    EXPECT_TRUE(q.offer(Counted("cc", &copies)));
    EXPECT_FALSE(q.offer(Counted("", &copies)));  // the count is full
    // Taking out aaaa leaves bbbb and cc, two entries with 6 bytes. Adding ccc makes three entries
    // and 9 bytes, so the offer refused before now fits.
    EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->s, "aaaa");
    EXPECT_TRUE(q.offer(big));  // room again for both
}

TEST_F(Verbs, ExportGoesToTheRegisteredExport) {
    // menuExport is a global, so it is put back at the end for the tests that follow. The checks
    // use EXPECT, which carries on after a failure; an ASSERT would return before the restore.
    MenuExport saved = std::exchange(menuExport, nullptr);
    EXPECT_EQ(errOf(run("/ip/pool/export")), "no such command");
    menuExport = [](Router&, const std::string& prefix, bool sensitive) {
        return prefix + (sensitive ? " sensitive" : "");
    };
    // An empty value switches show-sensitive on and "no" switches it off, unlike count-only, where
    // being present is enough.
    EXPECT_EQ(run("/ip/pool/export", {{"show-sensitive", ""}}).text, "/ip/pool sensitive");
    EXPECT_EQ(run("/ip/pool/export", {{"show-sensitive", "no"}}).text, "/ip/pool");
    menuExport = saved;
}

}  // namespace
}  // namespace nelvar

/*
 * Sends commands through one router and checks what comes back: rows, a result text or an exact
 * error message. A path is split into menu and verb, then tested against the menus and the
 * router's state before its arguments count. Within a test the router and ctx are shared, so a
 * state, flag or row set early shapes the later calls. The Query tests instead call the API's
 * filter and its value comparison directly on plain data.
 */
#include "core/engine.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/hooks.h"
#include "router_fixture.h"

namespace nelvar {
namespace {

using Engine = RouterTest;

// Empty means success, so one comparison serves both outcomes.
std::string errOf(const Out& o) { return o.err ? o.err->Msg : ""; }

// Two refusals are told apart. /ip and /ip/address stop at a menu without a verb, so a command is
// missing; /nosuch and /ip/nosuch/print hold a word that names no menu, so the prefix is wrong.
TEST_F(Engine, ResolvesPathsAndRefusesUnknownOnes) {
    put("/interface/ethernet", {{"name", "ether1"}});
    put("/ip/address", {{"address", "10.0.0.1/24"}, {"interface", "ether1"}});
    struct Case {
        std::string path, err;
    } cases[] = {
        {"ip address print", ""},
        {"/ip/address/print/", ""},
        {"/ip", "no such command"},
        {"/ip/address", "no such command"},
        {"/routing", "no such command"},
        {"/ip/nosuch/print", "no such command prefix"},
        {"/nosuch", "no such command prefix"},
        {"/ip/address/nosuch", "no such command"},
        {"/system/identity/add", "no such command"},
        {"/system/identity/remove", "no such command"},
        {"/ip/address/move", "no such command"},  // not an ordered menu
    };
    for (const auto& c : cases) {
        Out o = run(c.path);
        EXPECT_EQ(errOf(o), c.err) << c.path;
        if (c.err.empty()) {
            EXPECT_EQ(rows.size(), 1u) << c.path;
        }
    }
}

TEST_F(Engine, StateGatesMenuWorkButNotSimOrInternal) {
    r.state = "booting";
    EXPECT_EQ(errOf(run("/ip/address/print")), "router is not running");
    EXPECT_EQ(errOf(run("/sim/settings/print")), "");
    EXPECT_EQ(rows.size(), 1u);
    // Cleared again two lines on, because ctx is shared and the later calls have to meet the state
    // check.
    ctx.Internal = true;
    EXPECT_EQ(errOf(run("/ip/address/print")), "");
    ctx.Internal = false;
    // A verb the menu refuses is refused before the state matters.
    EXPECT_EQ(errOf(run("/system/resource/set")), "no such command");
    // This test adds no interface x, yet the answer is about the state, so the arguments are not
    // what decides.
    EXPECT_EQ(errOf(run("/ip/address/add", {{"address", "1.1.1.1"}, {"interface", "x"}})),
              "router is not running");
}

TEST_F(Engine, SpecialCommandsRunUnlockedInAnyStateAndMenuCommandsWin) {
    r.state = "off";
    // Starts false, so the test also fails if the handler never runs. Declared before the guard
    // because the handler writes to it by reference.
    bool lockFree = false;
    HookGuard s(specialCommands, "/sim/test-special",
                [&](Router& rr, Ctx& c, Args& a, const Emit& emit) -> Out {
                    // This succeeds when nobody holds the mutex. It is given back at once, since a
                    // mutex left locked would block whoever locks it next.
                    lockFree = rr.mu.try_lock();
                    if (lockFree) rr.mu.unlock();
                    emit(Item{{"k", a["k"]}});
                    return c.Who.User;
                });
    Out o = run("sim test-special", {{"k", "v"}});
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(o.text, "admin");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get("k"), "v");

    r.state = "running";
    HookGuard m(
        menuCommands, "/ip/address/print",
        [](Router&, Ctx&, const Menu& menu, Args&, const Emit&) -> Out { return menu.Path; });
    EXPECT_EQ(run("/ip/address/print").text, "/ip/address");

    // A word the menu lists but nothing serves.
    HookGuard none(menuCommands, "/ip/dns/flush-cache", nullptr);
    // A null handler is treated as no handler and is not called.
    EXPECT_EQ(errOf(run("/ip/dns/flush-cache")), "no such command");
}

// Exec gives the caller's ctx a done signal when it has none, and the signal is still open after
// the command ends.
TEST_F(Engine, FillsInADoneSignalAndTakesNoCallback) {
    ASSERT_FALSE(ctx.done);
    Out o = r.Exec("/system/identity/print", {}, {}, ctx);
    EXPECT_TRUE(o.ok());
    ASSERT_TRUE(ctx.done);
    EXPECT_FALSE(ctx.done->closed());
}

TEST_F(Engine, SplitsPathsAndPicksTheFirstNonEmpty) {
    EXPECT_EQ(splitCmd("/print"), std::make_pair(std::string(), std::string("print")));
    EXPECT_EQ(splitCmd("/ip/address/print"),
              std::make_pair(std::string("/ip/address"), std::string("print")));
    EXPECT_EQ(splitCmd("ip address print/"),
              std::make_pair(std::string("/ip/address"), std::string("print")));
    // Spaces count as slashes and just the ends are trimmed, so the two inner spaces stay as two
    // slashes and the result gets one leading slash.
    EXPECT_EQ(normPath("//ip  address//"), "/ip//address");
    EXPECT_EQ(normPath("ip"), "/ip");
    EXPECT_EQ(normPath(" / "), "/");
    EXPECT_EQ(normPath(""), "/");
    EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
    EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

// Tests push truth values on a stack, ?# words work on it, and what is left must be all true:
// ?type=ether, ?type=vlan, ?#5 leaves true and false, so it fails. ?name asks for presence, so an
// empty value passes. ?<timeout=1m compares 30 with 60 seconds, where bytes would put 30s above
// 1m.
TEST(Query, WordsOfTheApi) {
    Item it{{".id", "*1"},     {"name", ""},       {"mtu", "1500"},
            {"type", "ether"}, {"timeout", "30s"}, {"disabled", "true"}};
    struct Case {
        std::vector<std::string> words;
        bool want;
    } cases[] = {
        {{}, true},
        {{"?name"}, true},
        {{"?comment"}, false},
        {{"?-comment"}, true},
        {{"?-name"}, false},
        {{"?>mtu=1000"}, true},
        {{"?<mtu=1000"}, false},
        {{"?>mtu"}, false},  // no value part
        {{"?<timeout=1m"}, true},
        {{"?>timeout=1m"}, false},
        {{"?=type=ether"}, true},
        {{"?type=vlan"}, false},
        {{"?type=vlan", "?type=ether", "?#|"}, true},
        {{"?type=vlan", "?type=bridge", "?#|"}, false},
        {{"?disabled=yes"}, true},
        {{"?disabled=no"}, false},
        {{"?#!"}, true},  // empty stack: nothing changes
        {{"?type=vlan", "?#!"}, true},
        {{"?type=vlan", "?#0!"}, false},  // copy of the false value, turned: false remains
        {{"?type=ether", "?type=vlan", "?#5"}, false},  // skipped
        {{"?type=ether", "?#0&"}, true},
        {{"?type=vlan", "?type=ether", "?#&"}, false},
        {{"?type=ether", "?#x"}, true},  // unknown operator skipped
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& w : c.words) text += w + " ";
        EXPECT_EQ(evalQuery(c.words, it), c.want) << text;
    }
}

// Both sides must fit a kind for it to be used. 9 and 10 give -1 as numbers where bytes would give
// 1; 1h and 59m give 1 as 3600 and 3540 seconds where bytes would give -1.
TEST(Query, ComparesAsNumbersThenDurationsThenBytes) {
    struct Case {
        std::string a, b;
        int want;
    } cases[] = {
        {"1500", "1000", 1}, {"9", "10", -1},  {"1e3", "1000", 0}, {"-1.5", "1", -1},
        {"30s", "1m", -1},   {"1h", "59m", 1}, {"1d", "24h", 0},   {"abc", "abd", -1},
        {"b", "a", 1},       {"x", "x", 0},    {"10", "9a", -1},  // bytes: "1" < "9"
        {"ms", "1s", 1},                                          // "ms" is no duration: bytes
    };
    for (const auto& c : cases) EXPECT_EQ(cmpVals(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

class Lenient : public RouterTest {
  protected:
    Lenient() {
        ctx.Lenient = true;
        put("/interface/ethernet", {{"name", "ether1"}});
    }
};

TEST_F(Lenient, DropsUnsupportedParametersWithAWarning) {
    Out o = run("/ip/pool/add", {{"name", "p1"}, {"ranges", "10.0.0.2-10.0.0.9"}, {"foo", "1"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(o.text, "*1");
    EXPECT_EQ(ctx.Warnings, std::vector<std::string>{"ignored unsupported parameter foo"});
}

// An add that meets a row of the same name turns into an update and returns that row's id, *1.
TEST_F(Lenient, UpdatesTheExistingItemInsteadOfAddingIt) {
    put("/ip/pool", {{"name", "p1"}, {"ranges", "10.0.0.2-10.0.0.9"}});
    Out o = run("/ip/pool/add", {{"name", "p1"}, {"ranges", "10.1.0.2-10.1.0.9"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(o.text, "*1");
    EXPECT_EQ(column("/ip/pool", "ranges"), std::vector<std::string>{"10.1.0.2-10.1.0.9"});
    EXPECT_EQ(ctx.Warnings, std::vector<std::string>{"updated the existing name=p1"});
    // A real add leaves a history entry, as the DHCP server test below shows; this update must
    // leave none.
    EXPECT_TRUE(column("/system/history", "action").empty());

    // A value the update refuses is dropped, and the update goes on without it.
    put("/ip/dhcp-server", {{"name", "d1"}, {"interface", "ether1"}});
    ctx.Warnings.clear();
    o = run("/ip/dhcp-server/add",
            {{"name", "d1"}, {"interface", "ether1"}, {"lease-time", "soon"}, {"comment", "c"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(ctx.Warnings, (std::vector<std::string>{
                                "ignored lease-time=soon (invalid value for argument lease-time)",
                                "updated the existing name=d1"}));
    EXPECT_EQ(column("/ip/dhcp-server", "comment"), std::vector<std::string>{"c"});
}

// A value is dropped where the row can do without it: lease-time falls back to 30m. The interface
// is required, so a bad one still fails the add, and then no warning is left.
TEST_F(Lenient, DropsRejectedValuesButKeepsRequiredOnes) {
    Out o = run("/ip/dhcp-server/add",
                {{"name", "d1"}, {"interface", "ether1"}, {"lease-time", "soon"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(ctx.Warnings, std::vector<std::string>{
                                "ignored lease-time=soon (invalid value for argument lease-time)"});
    EXPECT_EQ(column("/ip/dhcp-server", "lease-time"), std::vector<std::string>{"30m"});
    EXPECT_EQ(column("/system/history", "action"), std::vector<std::string>{"add DHCP Server"});

    ctx.Warnings.clear();
    o = run("/ip/dhcp-server/add", {{"name", "d2"}, {"interface", "nosuch"}});
    EXPECT_EQ(errOf(o), "input does not match any value of interface");
    EXPECT_TRUE(ctx.Warnings.empty());
}

// The name clash is found across interface kinds, while the row to update is sought among bridges.
// With none found, the command succeeds, returns no id and passes the refusal on as a warning.
TEST_F(Lenient, DuplicateWithoutAFindableItemIsLeftUnchanged) {
    put("/interface/vlan", {{"name", "v1"}, {"vlan-id", "5"}, {"interface", "ether1"}});
    // The unique name belongs to an interface of another kind, which a bridge add cannot find.
    Out o = run("/interface/bridge/add", {{"name", "v1"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(ctx.Warnings,
              std::vector<std::string>{"already present, left unchanged (failure: already have "
                                       "interface with such name)"});
}

// For www both arguments are dropped with a warning each, and the command still succeeds. telnet
// can be disabled, so that protection does not cover the whole menu.
TEST_F(Lenient, KeepsTheSimulatorsOwnServiceSettings) {
    const Menu& svc = *menuAt("/ip/service");
    for (const char* n : {"www", "telnet"}) r.addItem(svc, {{"name", n}, {"port", "80"}}, true);
    Out o = run("/ip/service/set", {{"numbers", "www"}, {"disabled", "yes"}, {"port", "8080"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(column("/ip/service", "disabled"), (std::vector<std::string>{"false", "false"}));
    EXPECT_EQ(column("/ip/service", "port"), (std::vector<std::string>{"80", "80"}));
    EXPECT_EQ(ctx.Warnings, (std::vector<std::string>{
                                "kept the simulator's own port for this service",
                                "did not disable www so the Nelvar console stays reachable"}));
    ctx.Warnings.clear();
    EXPECT_TRUE(run("/ip/service/set", {{"numbers", "telnet"}, {"disabled", "yes"}}).ok());
    EXPECT_EQ(column("/ip/service", "disabled"), (std::vector<std::string>{"false", "true"}));
}

// The bad argument is dropped once for the whole command, so one warning stands for both rows and
// both still get the comment.
TEST_F(Lenient, RetriedSetDropsTheArgumentForEveryTarget) {
    put("/ip/dhcp-server", {{"name", "a"}, {"interface", "ether1"}});
    put("/ip/dhcp-server", {{"name", "b"}, {"interface", "ether1"}});
    Out o =
        run("/ip/dhcp-server/set", {{"numbers", "a,b"}, {"lease-time", "soon"}, {"comment", "x"}});
    ASSERT_TRUE(o.ok()) << errOf(o);
    EXPECT_EQ(column("/ip/dhcp-server", "comment"), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(ctx.Warnings.size(), 1u);
}

TEST_F(Engine, PlaceBeforeNeedsAnOrderedMenu) {
    EXPECT_EQ(errOf(run("/ip/pool/add", {{"name", "p"}, {"ranges", "1"}, {"place-before", "*1"}})),
              "unknown parameter place-before");
    // Lenient mode drops an unknown foo with a warning, but a position that cannot be honoured
    // stays an error.
    ctx.Lenient = true;
    EXPECT_EQ(errOf(run("/ip/pool/add", {{"name", "p"}, {"ranges", "1"}, {"place-before", "*1"}})),
              "unknown parameter place-before");
    ctx.Lenient = false;
    for (const char* c : {"a", "b"}) put("/ip/firewall/filter", {{"chain", c}});
    // a is *1 and b is *2. The first id listed decides, so c lands directly before b.
    EXPECT_EQ(run("/ip/firewall/filter/add", {{"chain", "c"}, {"place-before", "*2,*1"}}).text,
              "*3");
    // An id that matches no row is no error here; d goes to the end.
    EXPECT_EQ(run("/ip/firewall/filter/add", {{"chain", "d"}, {"place-before", "nosuch"}}).text,
              "*4");
    EXPECT_EQ(column("/ip/firewall/filter", "chain"),
              (std::vector<std::string>{"a", "c", "b", "d"}));
}

#ifdef NELVAR_LOCK_CHECK
TEST_F(Engine, ReenteringExecFromAPrintCallbackStopsTheProgram) {
    // The threadsafe style starts the test binary anew for the dying child, so threads of this
    // process cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The print needs a row, or the callback holding the inner Exec would not be called.
    put("/ip/pool", {{"name", "p"}, {"ranges", "1"}});
    EXPECT_DEATH(r.Exec("/ip/pool/print", {}, {}, ctx,
                        [&](const Item&) { r.Exec("/ip/pool/print", {}, {}, ctx); }),
                 "Exec re-entered");
}
#endif

}  // namespace
}  // namespace nelvar

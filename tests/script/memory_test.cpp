// Arrays shared between variables and jobs, and the limit on what a router's script variables
// may hold.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "script/interp_fixture.h"
#include "script/ros_jobs.h"

namespace nelvar {
namespace {

class ScriptMemoryTest : public InterpTest {
  protected:
    int64_t used() const { return r.scriptMem->used.load(); }
    void dropGlobals() {
        std::lock_guard<std::mutex> g(r.gmu);
        r.globals.clear();
    }
};

TEST_F(ScriptMemoryTest, StoredArraysAreSharedYetNoHolderSeesAnotherOnesChange) {
    struct Case {
        const char* script;
        const char* want;
    };
    const Case cases[] = {
        // A local copy of a global is the script's own, at every depth.
        {":global g {1;{2;3}}; :local l $g; :set ($l->1->0) 9; :put $g; :put $l", "1;2;3\n1;9;3\n"},
        {":global g {1;{2;3}}; :local l ($g->1); :set ($l->0) 9; :put $g", "1;2;3\n"},
        // A global changed later leaves what was read from it before as it was.
        {":global g {1;{2;3}}; :local l $g; :set ($g->1->1) 7; :put $l; :put $g", "1;2;3\n1;2;7\n"},
        // One array stored under two globals: a change through one is not seen by the other.
        {":global a {1;2}; :global b $a; :set ($b->0) 5; :put $a; :put $b", "1;2\n5;2\n"},
        {":global a {x={1}}; :global h; :set ($h->0) $a; :set ($a->\"x\"->0) 2; :put ($h->0)",
         "x=1\n"},
        // Locals that were never global keep sharing one array.
        {":local a {{1}}; :local b ($a->0); :set ($b->0) 2; :put ($a->0->0)", "2\n"},
        // A global storing itself holds what it was, not itself.
        {":global s {1}; :set ($s->1) $s; :put [:serialize $s]", "[1,[1]]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.script), c.want) << c.script;
        dropGlobals();
    }
}

TEST_F(ScriptMemoryTest, ALargeArrayStoredManyTimesCostsOneArray) {
    // Each store of a copied array used to copy it whole; a hundred of them would not fit.
    EXPECT_EQ(run(":global rbig; :set ($rbig->1048570) 1; :global rh; "
                  ":for i from=0 to=100 do={:set ($rh->$i) $rbig}; :put [:len $rh]"),
              "101\n");
    const int64_t one = static_cast<int64_t>(1048571 * sizeof(Value));
    EXPECT_GT(used(), one);
    EXPECT_LT(used(), one + (int64_t(4) << 20));
    dropGlobals();
    EXPECT_EQ(used(), 0) << "every byte counted is given back";
}

TEST_F(ScriptMemoryTest, StoresPastTheLimitFailAndGiveEverythingBack) {
    const std::string refused = std::string("ERR ") + kNoScriptMemory;
    const char* cases[] = {
        // many large arrays, globally and locally
        ":global m; :for i from=0 to=20 do={:local a; :set ($a->1048570) 1; :set ($m->$i) $a}",
        ":local m; :for i from=0 to=20 do={:local a; :set ($a->1048570) 1; :set ($m->$i) $a}",
        // large texts kept in an array, in globals made by name, or down a recursion
        ":local s \"x\"; :for i from=1 to=23 do={:set s ($s.$s)}; :global t; "
        ":for i from=0 to=100 do={:set ($t->$i) ($s.$i)}",
        ":global s \"x\"; :for i from=1 to=23 do={:set s ($s.$s)}; "
        ":for i from=0 to=100 do={:local c [:parse \":global g$i (\\$s.$i)\"]; $c}",
        ":global s \"x\"; :for i from=1 to=23 do={:set s ($s.$s)}; "
        ":global f do={:local k ($s.$1); $f ($1+1)}; $f 0",
        // named elements
        ":local s \"x\"; :for i from=1 to=23 do={:set s ($s.$s)}; :local a; "
        ":for i from=0 to=100 do={:set ($a->\"k$i\") ($s.$i)}",
    };
    for (const char* c : cases) {
        const std::string got = run(c);
        EXPECT_EQ(got.rfind(refused, 0), 0u) << c << ": " << got.substr(0, 200);
        EXPECT_LE(used(), kMaxScriptMemory);
        dropGlobals();
        EXPECT_EQ(used(), 0) << c;
    }
    // Below the limit again, the same router stores as before.
    EXPECT_EQ(run(":global ok {1;2}; :put $ok"), "1;2\n");
}

TEST_F(ScriptMemoryTest, JobsShareTheLimitOfTheirRouter) {
    // Two jobs that each keep a large array: the second finds the memory taken. The first keeps
    // it long enough for a busy machine to start the second meanwhile.
    const char* first = ":local a; :set ($a->1048570) 1; :put ready; :delay 5s; :put [:len $a]";
    std::mutex mu;
    std::string out1;
    std::atomic<bool> ready{false};
    std::thread one([&] {
        (void)r.runJob(
            first, Identity{"admin"}, "",
            [&](std::string_view s) {
                std::lock_guard<std::mutex> l(mu);
                out1 += s;
                if (s.find("ready") != std::string_view::npos) ready = true;
            },
            0);
    });
    for (int i = 0; i < 3000 && !ready; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Err second = r.runJob(":local a; :set ($a->1048570) 1", {"admin"}, "", nullptr, 0);
    one.join();
    EXPECT_EQ(out1, "ready\n1048571\n");
    ASSERT_TRUE(second);
    EXPECT_NE(second->Msg.find(kNoScriptMemory), std::string::npos) << second->Msg;
    EXPECT_EQ(used(), 0);
}

}  // namespace
}  // namespace nelvar

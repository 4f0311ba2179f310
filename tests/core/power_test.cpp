/*
 * Drives a simulated router through reboot, shutdown, power-on, factory reset and model change,
 * and checks what each one drops, keeps or refuses. The state goes from running to booting and
 * back, or to off until a power-on. Calling powerCycle changes the state before it returns, while
 * the reboot command answers first and acts later, so those tests wait for a state. Tables are
 * read and changed under r.mu, which is released again before powerCycle or a command runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/access.h"
#include "core/job.h"
#include "core/models.h"
#include "core/router.h"
#include "core/running_router.h"
#include "sim/sim.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PowerCycle : public RunningRouter {};

TEST_F(PowerCycle, BootTimeInWholeSeconds) {
    // Parts of a second are cut off, not rounded: 1500ms gives 1 and 500ms gives 0. Text that is
    // no time at all also gives 0.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"6s", 6}, {"0s", 0}, {"500ms", 0}, {"2m", 120}, {"1500ms", 1}, {"junk", 0}};
    std::lock_guard<std::mutex> l(r.mu);
    for (const auto& [text, secs] : cases) {
        r.single("/sim/settings")->put("boot-time", text);
        EXPECT_EQ(r.bootSeconds(), secs) << text;
    }
}

TEST_F(PowerCycle, RebootDropsJobsGlobalsAndSessionsThenBootsAgain) {
    // The test keeps its own reference, so the cancel flag can still be read whatever the reboot
    // does with r.jobs.
    auto job = std::make_shared<Job>();
    // Shared with the callback, which stays registered until the router stops after the test.
    auto kicked = std::make_shared<int>(0);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.jobs["*1"] = job;
        r.T["/system/script/job"].add(std::make_shared<Item>(Item{{".id", "*1"}}));
        r.globals["counter"] = nullptr;
    }
    r.onKick([kicked] { ++*kicked; });
    r.powerCycle("reboot");
    EXPECT_EQ(state(), "booting");
    EXPECT_TRUE(job->cancel.load());
    EXPECT_EQ(*kicked, 1);
    EXPECT_TRUE(fs::exists(dir / "config.json"));
    {
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_TRUE(r.T["/system/script/job"].Items.empty());
        EXPECT_TRUE(r.globals.empty());
        EXPECT_EQ(r.epoch, 1);
    }
    r.powerCycle("reboot");  // ignored while booting
    EXPECT_EQ(*kicked, 1);

    ASSERT_TRUE(becomes("running", 30s));
    // The boot's own step follows with what the network does (the WAN lease and such).
    auto log = logMessages();
    // Takes at most the first three messages. A plain resize(3) would pad a shorter log with empty
    // strings; with min a log of two stays at two and the comparison shows what is there.
    log.resize(std::min<size_t>(log.size(), 3));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "router rebooted",
                       "Nelvar 1.4.1 simulating RouterOS 7.18.2 (stable) on RB4011iGS+",
                       "all interfaces initialised"}));
}

TEST_F(PowerCycle, ShutdownStaysOffUntilPowerOn) {
    EXPECT_EQ(command("/sim/power-on").err, Err(trap("router is already powered on")));
    r.powerCycle("shutdown");
    EXPECT_EQ(state(), "off");
    // Gives a boot timer time to fire, had the shutdown started one; checking only at once would
    // miss it.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(state(), "off");

    EXPECT_TRUE(command("/system/reboot").ok());  // answered, but the router is off
    // The reboot acts some time after its answer, so without this wait the check would pass before
    // the delayed step had its chance to start the router.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state(), "off");

    EXPECT_TRUE(command("/sim/power-on").ok());
    EXPECT_EQ(state(), "booting");
    // A booting router already counts as powered on, so the second power-on gets the same refusal
    // as a running one.
    EXPECT_EQ(command("/sim/power-on").err, Err(trap("router is already powered on")));
    EXPECT_TRUE(becomes("running", 30s));
}

TEST_F(PowerCycle, RebootCommandAnswersAtOnceAndActsLater) {
    EXPECT_TRUE(command("/system/reboot").ok());
    // Read straight after the answer: a reboot ends the sessions, so one that acted at once could
    // cut off the caller before the reply arrives.
    EXPECT_EQ(state(), "running");
    // The limits only stop a hang: on a loaded machine the delayed reboot and the boot stretch.
    EXPECT_TRUE(becomes("booting", 30s));
    EXPECT_TRUE(becomes("running", 30s));
}

TEST_F(PowerCycle, PowerActionsNeedTheRebootRight) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        // The group has write but not reboot, so the refusals below show that write alone is not
        // enough.
        r.add("/user/group", {"name", "noreboot", "policy", "read,write,api"});
        r.add("/user", {"name", "ops", "group", "noreboot"});
    }
    for (const char* path : {"/system/reboot", "/system/shutdown", "/system/reset-configuration"})
        EXPECT_EQ(command(path, "ops").err, Err(trap("not enough permissions (9)"))) << path;
    // Waits because a power action acts late: a refused command must not have left one pending
    // either.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(state(), "running");
}

TEST_F(PowerCycle, ResetRebuildsTheFactoryConfigurationButKeepsTheServicePorts) {
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.byName("/ip/service", "api")->put("port", "9000");
        r.single("/system/identity")->put("name", "changed");
        r.add("/user", {"name", "bob", "group", "full"});
    }
    r.powerCycle("reset");
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.byName("/ip/service", "api")->get("port"), "9000");
    EXPECT_EQ(r.single("/system/identity")->get("name"), "MikroTik");
    EXPECT_FALSE(r.byName("/user", "bob"));
    EXPECT_EQ(r.byName("/user", "admin")->get("password"), "pw");
}

TEST_F(PowerCycle, ModelChangeKeepsUsersOnlyWhenAsked) {
    for (bool keep : {true, false}) {
        {
            std::lock_guard<std::mutex> l(r.mu);
            // The first pass leaves the router booting, and powerCycle is ignored in that state,
            // so the second pass would do nothing without this.
            r.state = "running";
            r.add("/user", {"name", "bob", "group", "full"});
            r.pendingModel = "hap-ac2";
            r.pendingKeep = keep;
        }
        r.powerCycle("reset");
        std::lock_guard<std::mutex> l(r.mu);
        EXPECT_EQ(r.model.Key, "hap-ac2");
        EXPECT_EQ(r.model.Serial, "HD123440");
        EXPECT_TRUE(r.pendingModel.empty());
        EXPECT_EQ(r.byName("/user", "bob") != nullptr, keep);
        EXPECT_TRUE(r.byName("/interface", "wlan1")) << "the new model's ports";
        EXPECT_FALSE(r.byName("/interface", "ether10"));
        // Puts back only the model, for the next pass to change again; the tables are rebuilt by
        // that pass's reset. The assignment replaces the serial too, so it is set again for the
        // check above.
        r.model = *lookupModel("rb4011");
        r.model.Serial = "HD123440";
    }
}

// What a booting router still takes (/sim, the program's own commands, file writes, power-on)
// a stopping one refuses, or a write could be answered after the last save.
TEST_F(PowerCycle, AStoppingRouterTakesNoWorkAtAll) {
    auto job = std::make_shared<Job>();
    auto kicked = std::make_shared<int>(0);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.jobs["*1"] = job;
    }
    r.onKick([kicked] { ++*kicked; });
    Ctx admin = Ctx::forUser("admin", "ftp");
    {
        std::lock_guard<std::mutex> l(r.mu);
        // Stored while the router still takes work, so that the remove and move checks at the end
        // have a real file to refuse.
        ASSERT_FALSE(r.putFile(admin, "kept.txt", "x").err);
    }
    r.stopTakingWork();
    EXPECT_EQ(state(), "off");
    // A boot timer that was still waiting does not bring it back.
    r.finishBoot();
    EXPECT_EQ(state(), "off");
    EXPECT_TRUE(job->cancel.load());
    EXPECT_EQ(*kicked, 1);

    // With internal set the command runs as the program itself instead of as admin. Setting the
    // identity and powering on are tried both ways, since being internal must not get a command
    // past the stop.
    struct Case {
        const char* path;
        Args args;
        bool internal;
    } cases[] = {
        {"/system/identity/set", {{"name", "late"}}, false},
        {"/system/identity/set", {{"name", "late"}}, true},
        {"/sim/settings/set", {{"boot-time", "9s"}}, false},
        {"/sim/power-on", {}, false},
        {"/sim/power-on", {}, true},
        {"/password", {{"old-password", "pw"}, {"new-password", "x"}}, false},
        {"/system/backup/save", {{"name", "late"}}, false},
        {"/export", {{"file", "late"}}, false},
    };
    for (const Case& c : cases) {
        Ctx ctx = c.internal ? Ctx::program("test") : Ctx::forUser("admin", "api");
        ctx.Internal = c.internal;
        EXPECT_EQ(r.Exec(c.path, c.args, {}, ctx).err, Err(trap("router is not running")))
            << c.path << (c.internal ? " (internal)" : "");
    }
    // Taken only now: Exec above is called with r.mu free, the file functions below with it held.
    // The mutex is not recursive, so a lock around the loop as well could not be taken again here.
    std::lock_guard<std::mutex> l(r.mu);
    EXPECT_EQ(r.putFile(admin, "late.txt", "x").err, Err(trap("router is not running")));
    EXPECT_EQ(r.putFile(admin, "late.backup", "x", true).err, Err(trap("router is not running")));
    EXPECT_EQ(r.ensureDir(admin, "late"), Err(trap("router is not running")));
    ItemP kept = r.byName("/file", "kept.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(checkFileRemove(r, admin, *kept), Err(trap("router is not running")));
    EXPECT_EQ(checkFileMove(r, admin, *kept, "moved.txt"), Err(trap("router is not running")));
    // An error alone would not prove that nothing was written, so the values are read back:
    // neither the name late nor the boot time 9s may have arrived.
    EXPECT_EQ(r.single("/system/identity")->get("name"), "MikroTik");
    EXPECT_EQ(r.single("/sim/settings")->get("boot-time"), "0s");
    EXPECT_FALSE(r.byName("/file", "late.txt"));
}

TEST_F(PowerCycle, ClearDynamicKeepsStaticRowsAndTheLogCounter) {
    std::lock_guard<std::mutex> l(r.mu);
    r.log("system,info", "before");
    // The log is emptied but its counter goes on, so numbers used before the clear do not come
    // round again.
    int64_t next = r.T["/log"].Next;
    Table& arp = r.T["/ip/arp"];
    arp.add(std::make_shared<Item>(Item{{".id", "*a"}, {"address", "10.0.0.9"}}));
    arp.add(
        std::make_shared<Item>(Item{{".id", "*b"}, {"address", "10.0.0.8"}, {"dynamic", "true"}}));
    // This row has no dynamic mark and still goes, because active users are dropped as a whole
    // table. The DHCP client below is configuration: its row stays and only its status falls from
    // bound to stopped.
    r.T["/user/active"].add(std::make_shared<Item>(Item{{".id", "*1"}}));
    r.T["/ip/dhcp-client"].add(std::make_shared<Item>(Item{{".id", "*1"}, {"status", "bound"}}));
    r.clearDynamic();
    EXPECT_TRUE(r.T["/log"].Items.empty());
    EXPECT_EQ(r.T["/log"].Next, next);
    ASSERT_EQ(r.T["/ip/arp"].Items.size(), 1u);
    EXPECT_EQ(r.T["/ip/arp"].Items[0]->get("address"), "10.0.0.9");
    EXPECT_TRUE(r.T["/user/active"].Items.empty());
    EXPECT_EQ(r.T["/ip/dhcp-client"].Items[0]->get("status"), "stopped");
}

}  // namespace
}  // namespace nelvar

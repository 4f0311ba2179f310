/*
 * Steps a HostWifi controller by hand and checks how it turns a router's pc-wifi settings into a
 * broadcast from this PC. A test changes a setting, calls step, and then looks at the state and
 * its detail, the starts and stops recorded by the access point, the log and the phones table. A
 * setting has no effect until a step has run. Controllers of different routers share one claim on
 * the PC, seen through pcWifiHolder, so a second router has to wait until the first lets go. The
 * last tests go through the controller's periodic job.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hostwifi/hostwifi_fixture.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

HostClient device(const std::string& mac, const std::string& ip, const std::string& name = "") {
    HostClient c;
    c.MAC = mac;
    c.IP = ip;
    c.Name = name;
    return c;
}

bool logged(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST_F(HostWifiTest, SwitchingOnAndOff) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    hw->step();
    EXPECT_EQ(state(*hw), "off");
    EXPECT_EQ(detail(*hw), "switched off");
    EXPECT_TRUE(ap->starts.empty());

    // Storing the setting starts nothing by itself; the next step acts on it.
    setting(r, "pc-wifi", "true");
    hw->step();
    EXPECT_EQ(state(*hw), "on");
    ASSERT_EQ(ap->starts.size(), 1u);
    EXPECT_EQ(ap->starts[0].SSID, "Nelvar-Hotspot");
    EXPECT_EQ(ap->starts[0].Pass, "");  // an open radio on a backend that can run one
    EXPECT_EQ(ap->starts[0].Band, "2.4");
    EXPECT_EQ(pcWifiHolder(), hw.get());
    {
        // The controller's fields are read under hw->mu, in a block of its own so that the lock is
        // released before the next step.
        std::lock_guard<std::mutex> l(hw->mu);
        EXPECT_EQ(hw->PCIP, "192.168.137.1");
        EXPECT_EQ(hw->Radio, "wlan1");
        EXPECT_TRUE(hw->Open);
        EXPECT_FALSE(hw->PCPass);
    }
    EXPECT_TRUE(logged(logMessages(), "this PC is broadcasting \"Nelvar-Hotspot\" for wlan1"));

    // Steps with nothing new start nothing.
    hw->step();
    EXPECT_EQ(ap->starts.size(), 1u);

    setting(r, "pc-wifi", "false");
    hw->step();
    EXPECT_EQ(state(*hw), "off");
    EXPECT_EQ(detail(*hw), "switched off");
    // One stop for one start. Switching off also gives up the claim and clears the address of the
    // PC.
    EXPECT_EQ(ap->stops, 1);
    EXPECT_EQ(pcWifiHolder(), nullptr);
    std::lock_guard<std::mutex> l(hw->mu);
    EXPECT_EQ(hw->PCIP, "");
}

TEST_F(HostWifiTest, OnlyOneRouterHoldsThePC) {
    // Declared before the controllers, so it is destroyed after the one that works on it.
    Router other;
    other.dataDir = dir.string() + "/other";
    other.model = *lookupModel("hap-ac2");
    other.sim = newSim(other);
    {
        std::lock_guard<std::mutex> l(other.mu);
        other.factoryDefaultsMode("pw", true);
        other.clearDynamic();
        other.state = "running";
        // A different SSID shows later whose broadcast was started.
        other.byName("/interface/wireless", "wlan1")->put("ssid", "Second");
    }
    RecordingAP *a, *b;
    auto first = controller(r, a);
    auto second = controller(other, b);
    setting(r, "pc-wifi", "true");
    setting(other, "pc-wifi", "true");

    // The order decides who gets the PC: first claims it in its step, so second finds it taken.
    // The refusal leaves second in state off, not failed, and names the SSID that is on the air.
    first->step();
    second->step();
    EXPECT_EQ(state(*first), "on");
    EXPECT_EQ(state(*second), "off");
    EXPECT_EQ(detail(*second),
              "this PC is already broadcasting \"Nelvar-Hotspot\" for another router in the "
              "network lab: switch it off there first");
    EXPECT_TRUE(b->starts.empty());

    setting(r, "pc-wifi", "false");
    // The first controller must step before the second, because the claim is given up in that step
    // and not when the setting changes.
    first->step();
    second->step();
    EXPECT_EQ(state(*second), "on");
    ASSERT_EQ(b->starts.size(), 1u);
    EXPECT_EQ(b->starts[0].SSID, "Second");
    EXPECT_EQ(pcWifiHolder(), second.get());
    setting(other, "pc-wifi", "false");
    second->step();
    other.stop();
}

TEST_F(HostWifiTest, FailedStartIsRetriedAfterAMinute) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    ap->startErr = "Wi-Fi is switched off on this PC. Turn it on and try again.";
    setting(r, "pc-wifi", "true");
    hw->step();
    EXPECT_EQ(state(*hw), "failed");
    EXPECT_EQ(detail(*hw), ap->startErr);
    EXPECT_EQ(pcWifiHolder(), nullptr);  // a failed start lets another router try
    EXPECT_TRUE(logged(logMessages(),
                       "this PC could not broadcast \"Nelvar-Hotspot\": Wi-Fi is switched off on "
                       "this PC. Turn it on and try again."));

    // The test moves the clock itself. After 59 seconds the step must not try again; one more
    // second completes the minute and the second start goes out.
    clock += 59s;
    hw->step();
    EXPECT_EQ(ap->starts.size(), 1u);
    ap->startErr.clear();
    clock += 1s;
    hw->step();
    EXPECT_EQ(ap->starts.size(), 2u);
    EXPECT_EQ(state(*hw), "on");
}

TEST_F(HostWifiTest, UnsupportedPCKeepsTheClaimUntilSwitchedOff) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    // The probe rules the PC out before a start is tried, so starts stays empty. Unlike a failed
    // start, this keeps the claim until the setting is switched off.
    ap->supported = false;
    ap->reason = "This PC's Wi-Fi adapter cannot run Mobile Hotspot.";
    setting(r, "pc-wifi", "true");
    hw->step();
    EXPECT_EQ(state(*hw), "failed");
    EXPECT_EQ(detail(*hw), ap->reason);
    EXPECT_TRUE(ap->starts.empty());
    EXPECT_EQ(pcWifiHolder(), hw.get());
    setting(r, "pc-wifi", "false");
    hw->step();
    EXPECT_EQ(state(*hw), "off");
    EXPECT_EQ(pcWifiHolder(), nullptr);
}

TEST_F(HostWifiTest, WhatRestartsTheBroadcast) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    setting(r, "pc-wifi", "true");
    hw->step();
    ASSERT_EQ(ap->starts.size(), 1u);

    // Captive mode and the PC password take effect at the next start, never by themselves.
    setting(r, "pc-wifi-captive", "false");
    setting(r, "pc-wifi-password", "another-secret");
    hw->step();
    EXPECT_EQ(ap->starts.size(), 1u);

    // A new SSID reconfigures the running access point without switching it off first.
    wireless(r, "wlan1", "ssid", "Cafe");
    hw->step();
    ASSERT_EQ(ap->starts.size(), 2u);
    EXPECT_EQ(ap->starts[1].SSID, "Cafe");
    // No stop is recorded: the second start replaces the settings of the running access point, so
    // the broadcast is not taken down in between.
    EXPECT_EQ(ap->stops, 0);
    EXPECT_EQ(state(*hw), "on");
    setting(r, "pc-wifi", "false");
    hw->step();
}

TEST_F(HostWifiTest, OpenRadioOnWindowsGetsThePCPassword) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    // On this backend an open radio cannot be broadcast without a password, so the stored
    // pc-wifi-password is used. PCPass records that the password came from the PC's settings and
    // not from the radio.
    ap->windows = true;
    setting(r, "pc-wifi", "true");
    hw->step();
    ASSERT_EQ(ap->starts.size(), 1u);
    std::string stored;
    {
        // Read in a block of its own, so r.mu is released before hw->mu is taken below.
        std::lock_guard<std::mutex> l(r.mu);
        stored = r.single("/sim/settings")->get("pc-wifi-password");
    }
    EXPECT_EQ(ap->starts[0].Pass, stored);
    EXPECT_EQ(stored.size(), 16u);
    std::lock_guard<std::mutex> l(hw->mu);
    EXPECT_TRUE(hw->PCPass);
    EXPECT_EQ(hw->Pass, stored);
}

TEST_F(HostWifiTest, PhonesJoinAndLeave) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    setting(r, "pc-wifi", "true");
    // Four devices for four cases: no name, a name, the same name again, and an address that is
    // not a MAC. The first is named after the last three bytes of its MAC, Phone-DDEEFF, the third
    // becomes Pixel-7-2, and the last gets no row.
    ap->devices = {device("aa:bb:cc:dd:ee:ff", "192.168.137.23"),
                   device("11:22:33:44:55:66", "192.168.137.24", "Pixel-7"),
                   device("11:22:33:44:55:77", "192.168.137.25", "Pixel-7"),
                   device("not-a-mac", "192.168.137.26")};
    hw->step();
    std::vector<Item> rows = phones();
    ASSERT_EQ(rows.size(), 3u);
    // Keyed by name, so the checks do not depend on the order of the rows.
    std::map<std::string, Item> byName;
    for (const Item& it : rows) byName[it.get("name")] = it;
    ASSERT_TRUE(byName.count("Phone-DDEEFF"));
    ASSERT_TRUE(byName.count("Pixel-7"));
    ASSERT_TRUE(byName.count("Pixel-7-2"));
    const Item& p = byName["Phone-DDEEFF"];
    EXPECT_EQ(p.get("kind"), "phone");
    EXPECT_EQ(p.get("mac-address"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(p.get("interface"), "bridge-hotspot");
    EXPECT_EQ(p.get("port"), "wlan1");
    EXPECT_EQ(p.get("pc-address"), "192.168.137.23");
    EXPECT_EQ(p.get("usage"), "browsing");
    EXPECT_EQ(p.get("status"), "connected");
    // The phone has two addresses: pc-address is the one on the PC's own network, and address is
    // the one given inside the router's hotspot network.
    EXPECT_EQ(p.get("address").rfind("10.5.50.", 0), 0u) << p.get("address");
    EXPECT_TRUE(logged(logMessages(),
                       "Phone-DDEEFF (AA:BB:CC:DD:EE:FF) joined \"Nelvar-Hotspot\" on this PC"));
    {
        std::lock_guard<std::mutex> l(hw->mu);
        // The client list keeps the device without a valid MAC, so it has four entries against
        // three rows. It is not in the order the devices were given: the first device stands at
        // index 1.
        ASSERT_EQ(hw->Clients.size(), 4u);
        EXPECT_EQ(hw->Clients[1].Name, "Phone-DDEEFF");
        EXPECT_EQ(hw->Clients[1].SimAddr, p.get("address"));
        EXPECT_EQ(hw->macByIP["192.168.137.23"], "AA:BB:CC:DD:EE:FF");
    }
    EXPECT_EQ(hw->MACForIP("192.168.137.23"), "AA:BB:CC:DD:EE:FF");
    EXPECT_TRUE(hw->FromHotspot("192.168.137.23"));
    EXPECT_FALSE(hw->FromHotspot("192.168.137.1"));
    EXPECT_FALSE(hw->FromHotspot("192.168.138.23"));

    // Two leave in the same step.
    ap->devices.resize(1);
    size_t before = logMessages().size();
    hw->step();
    EXPECT_EQ(phones().size(), 1u);
    std::vector<std::string> log = logMessages();
    EXPECT_TRUE(logged(log, "Pixel-7 (11:22:33:44:55:66) left the PC's Wi-Fi"));
    EXPECT_TRUE(logged(log, "Pixel-7-2 (11:22:33:44:55:77) left the PC's Wi-Fi"));

    // Switching off removes the rest without a word.
    before = logMessages().size();
    setting(r, "pc-wifi", "false");
    hw->step();
    EXPECT_TRUE(phones().empty());
    log = logMessages();
    for (size_t i = before; i < log.size(); i++)
        EXPECT_EQ(log[i].find("PC's Wi-Fi"), std::string::npos) << log[i];
    std::lock_guard<std::mutex> l(hw->mu);
    EXPECT_TRUE(hw->Clients.empty());
}

// Runs the controller's job as a router's timer would, until stop closes.
void runJob(HostWifi& hw, Done& stop) {
    // Declared outside runPeriodic, which is given a reference to it and uses it to run each due
    // job.
    Tasks runs;
    runPeriodic(stop, {hw.job()},
                [&](std::function<void()> fn) { return runs.spawn(std::move(fn)); });
}

TEST_F(HostWifiTest, AStoppedRouterStopsBroadcasting) {
    RecordingAP* ap;
    auto hw = controller(r, ap);
    setting(r, "pc-wifi", "true");
    hw->step();
    ASSERT_EQ(state(*hw), "on");
    // What the lab does to a lab router it stops.
    setting(r, "pc-wifi", "false");
    auto stop = std::make_shared<Done>();
    // Closed before the job has run at all. The broadcast must still be stopped once, so the job
    // has to clean up even when it gets no regular turn.
    stop->close();
    runJob(*hw, *stop);
    EXPECT_EQ(ap->stops, 1);
    EXPECT_EQ(state(*hw), "off");
    EXPECT_EQ(pcWifiHolder(), nullptr);
}

TEST_F(HostWifiTest, AFailingStepIsCaughtByTheJob) {
    struct ThrowingAP : RecordingAP {
        // Throws from inside a step. An exception that left the job would end the thread's
        // function and with it the whole process through std::terminate.
        HostWifiCaps probe() override { throw std::runtime_error("probe broke"); }
    };
    auto be = std::make_unique<ThrowingAP>();
    auto hw = std::make_shared<HostWifi>(r, std::move(be));
    setting(r, "pc-wifi", "true");
    auto stop = std::make_shared<Done>();
    std::thread t([&] { runJob(*hw, *stop); });
    // Gives the job time to run into the exception before it is told to stop.
    std::this_thread::sleep_for(100ms);
    stop->close();
    t.join();
    // Still usable: the job neither died nor left a lock taken.
    std::lock_guard<std::mutex> l(hw->stepMu);
}

}  // namespace
}  // namespace nelvar

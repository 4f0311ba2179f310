// A running hAP ac² (two radios, a hotspot on bridge-hotspot) with a PC Wi-Fi controller on
// a backend that records what it is asked and answers as told, on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/running_router.h"
#include "hostwifi/hostwifi.h"

namespace nelvar {

struct RecordingAP : apBackend {
    // What the test makes it answer.
    bool supported = true;
    std::string reason;
    std::string startErr;
    std::string ip = "192.168.137.1";
    bool windows = false;
    std::vector<HostClient> devices;
    // What it was asked.
    std::vector<apConfig> starts;
    int stops = 0;

    bool clients(std::vector<HostClient>& out, std::string&) override {
        out = devices;
        return true;
    }
    std::string device() override { return "test0"; }
    HostWifiCaps probe() override {
        HostWifiCaps c;
        c.Supported = supported;
        c.Reason = reason;
        c.Method = "recording";
        return c;
    }
    std::string restoreHint() override { return ""; }
    std::string start(const apConfig& cfg, std::string& got) override {
        starts.push_back(cfg);
        if (startErr.empty()) got = ip;
        return startErr;
    }
    std::string stop() override {
        stops++;
        return "";
    }
    bool needsPassword() const override { return windows; }
};

class HostWifiTest : public RunningRouter {
  protected:
    void SetUp() override {
        RunningRouter::SetUp();
        std::lock_guard<std::mutex> l(r.mu);
        r.model = *lookupModel("hap-ac2");
        r.factoryDefaultsMode("pw", true);
        r.single("/sim/settings")->put("boot-time", "0s");
        r.clearDynamic();
        r.sim->updateLinks();
    }

    // A controller of router rt on a recording backend and the test's clock.
    std::shared_ptr<HostWifi> controller(Router& rt, RecordingAP*& ap) {
        auto be = std::make_unique<RecordingAP>();
        ap = be.get();
        return std::make_shared<HostWifi>(rt, std::move(be), [this] { return clock; });
    }

    void setting(Router& rt, const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> l(rt.mu);
        rt.single("/sim/settings")->put(key, value);
    }
    void wireless(Router& rt, const std::string& name, const std::string& key,
                  const std::string& value) {
        std::lock_guard<std::mutex> l(rt.mu);
        rt.byName("/interface/wireless", name)->put(key, value);
    }
    std::string state(HostWifi& hw) {
        std::lock_guard<std::mutex> l(hw.mu);
        return hw.State;
    }
    std::string detail(HostWifi& hw) {
        std::lock_guard<std::mutex> l(hw.mu);
        return hw.Detail;
    }
    // The rows of /sim/client that belong to the PC's hotspot.
    std::vector<Item> phones() {
        std::lock_guard<std::mutex> l(r.mu);
        std::vector<Item> out;
        for (const ItemP& c : r.T["/sim/client"].Items)
            if (c->B("pc-wifi")) out.push_back(*c);
        return out;
    }

    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

}  // namespace nelvar

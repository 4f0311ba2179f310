// A running router made as start-up makes one, with a short boot time, driven as an API
// client drives it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/models.h"
#include "core/router.h"
#include "core/scratch_dir.h"
#include "sim/sim.h"

namespace nelvar {

class RunningRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        r.dataDir = dir.string();
        r.model = *lookupModel("rb4011");
        r.model.Serial = "HD123440";
        r.Ver = "7.18.2 (stable)";
        r.Opt.Password = "pw";
        r.sim = newSim(r);
        std::lock_guard<std::mutex> l(r.mu);
        r.factoryDefaultsMode("pw", true);
        r.single("/sim/settings")->put("boot-time", "0s");
        r.clearDynamic();
        r.state = "running";
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        // Ends boot timers that are still waiting, so that none outlives the router.
        r.stop();
    }
    std::string state() {
        std::lock_guard<std::mutex> l(r.mu);
        return r.state;
    }
    // Waits until pred holds, up to a limit that only stops a hang: a busy machine may take
    // seconds for what takes a moment alone.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        using namespace std::chrono_literals;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool becomes(const std::string& want, std::chrono::milliseconds limit) {
        return eventually([&] { return state() == want; }, limit);
    }
    std::vector<std::string> logMessages() {
        std::lock_guard<std::mutex> l(r.mu);
        std::vector<std::string> out;
        for (const ItemP& it : r.T["/log"].Items) out.push_back(it->get("message"));
        return out;
    }
    // A command over the API, as a client gives it.
    Out command(const std::string& path, const std::string& user = "admin") {
        Ctx ctx = Ctx::forUser(user, "api");
        return r.Exec(path, {}, {}, ctx);
    }
    Out call(const std::string& path, Args args, const Emit& emit = {},
             const std::string& user = "admin") {
        Ctx ctx = Ctx::forUser(user, "api");
        return r.Exec(path, std::move(args), {}, ctx, emit);
    }

    testing::ScratchDir scratch;
    const std::filesystem::path& dir = scratch.path();
    Router r;
};

}  // namespace nelvar

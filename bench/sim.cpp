// Times the simulation of a router with the default configuration: 500 client connects
// through Exec, and one simulation step with those 500 clients connected and making
// traffic, beside a step of the same router without clients; then the same with 500 hotspot
// guests logged in, each with its session, host, user and queue to count. Steps are timed in
// wall-clock and in the CPU time of the stepping thread.
#include "sim/sim.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/models.h"
#include "core/router.h"
#include "sim_router.h"
#include "timing.h"

using namespace nelvar;

namespace {

double threadCPUms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
    initProcess();
    Router r;
    startSimRouter(r, SimStart::still);
    Ctx ctx = Ctx::forUser("admin", "api");
    const int n = 500;
    double cpuMs = 0;  // of the last stepMs call, per step
    auto stepMs = [&](int times) {
        const double cpu0 = threadCPUms();
        const double wall = millis([&] {
                                for (int i = 0; i < times; i++) {
                                    std::lock_guard<std::mutex> l(r.mu);
                                    r.sim->step();
                                }
                            }) /
                            times;
        cpuMs = (threadCPUms() - cpu0) / times;
        return wall;
    };

    stepMs(5);  // past the boot's first steps
    double empty = stepMs(20);

    r.Exec("/ip/pool/set", {{"numbers", "dhcp_pool0"}, {"ranges", "10.20.0.1-10.20.3.254"}}, {},
           ctx);
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++)
        ids.push_back(r.Exec("/sim/client/add",
                             {{"name", "c" + std::to_string(i)},
                              {"kind", "desktop"},
                              {"interface", "bridge-lan"}},
                             {}, ctx)
                          .text);
    int failed = 0;
    double connect = millis([&] {
        for (const std::string& id : ids)
            failed += !r.Exec("/sim/client/connect", {{".id", id}}, {}, ctx).ok();
    });
    double full = stepMs(20);
    const double fullCPU = cpuMs;
    double down = 0;
    {
        std::lock_guard<std::mutex> l(r.mu);
        for (const auto& [id, st] : r.sim->rt) down += st.down;
    }

    // 500 guests on the hotspot, each logged in with a user of its own.
    r.Exec("/ip/pool/set", {{"numbers", "hs-pool-1"}, {"ranges", "10.5.48.1-10.5.51.254"}}, {},
           ctx);
    r.Exec("/ip/hotspot/user/profile/set", {{"numbers", "default"}, {"rate-limit", "2M/4M"}}, {},
           ctx);
    int loginsFailed = 0;
    for (int i = 0; i < n; i++) {
        const std::string name = "g" + std::to_string(i);
        r.Exec("/ip/hotspot/user/add", {{"name", name}, {"password", "p"}}, {}, ctx);
        const std::string id =
            r.Exec("/sim/client/add",
                   {{"name", name}, {"kind", "phone"}, {"interface", "bridge-hotspot"}}, {}, ctx)
                .text;
        r.Exec("/sim/client/connect", {{".id", id}}, {}, ctx);
        loginsFailed +=
            !r.Exec("/sim/client/login", {{".id", id}, {"user", name}, {"password", "p"}}, {}, ctx)
                 .ok();
    }
    double hotspot = stepMs(20);

    std::printf("500 connects through Exec: %.1f ms (%.1f us each, %d failed)\n", connect,
                connect * 1000 / n, failed);
    std::printf(
        "one step with 500 connected clients making traffic: %.2f ms, %.2f ms CPU (without "
        "clients: %.2f ms); %.0f Mbit/s downloaded\n",
        full, fullCPU, empty, down / 1e6);
    std::printf(
        "one step with those and 500 hotspot guests logged in: %.2f ms, %.2f ms CPU (%d logins "
        "failed)\n",
        hotspot, cpuMs, loginsFailed);
    return failed || loginsFailed ? 1 : 0;
}

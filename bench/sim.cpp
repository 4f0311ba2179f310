// Times the simulation of a router with the default configuration: 500 client connects
// through Exec, and one simulation step with those 500 clients connected, beside a step of
// the same router without clients.
#include "sim/sim.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/models.h"
#include "core/router.h"
#include "timing.h"

using namespace nelvar;

int main() {
    initProcess();
    Router r;
    r.model = *lookupModel("rb4011");
    r.Ver = "7.18.2 (stable)";
    r.sim = newSim(r);
    {
        std::lock_guard<std::mutex> l(r.mu);
        r.factoryDefaultsMode("", true);
        r.clearDynamic();
        r.state = "running";
    }
    Ctx ctx = Ctx::forUser("admin", "api");
    const int n = 500;
    auto stepMs = [&](int times) {
        return millis([&] {
                   for (int i = 0; i < times; i++) {
                       std::lock_guard<std::mutex> l(r.mu);
                       r.sim->step();
                   }
               }) /
               times;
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

    std::printf("500 connects through Exec: %.1f ms (%.1f us each, %d failed)\n", connect,
                connect * 1000 / n, failed);
    std::printf("one step with 500 connected clients: %.2f ms (without clients: %.2f ms)\n", full,
                empty);
    return failed ? 1 : 0;
}

// What a router costs the process: resident memory and threads with 1, 10 and 100 idle routers
// booted as the lab boots them, and the memory of one router after 30 reboots. Run it inside
// ./scripts/netns-run: the routers listen on loopback ports by their instance numbers.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/core/lab_boot.h"
#include "../tests/core/net_fixture.h"
#include "app/init.h"
#include "core/boot.h"
#include "core/models.h"
#include "core/router.h"
#include "core/services.h"
#include "proto/api_client.h"

using namespace nelvar;
using namespace std::chrono_literals;
using testing::connectLocal;
using testing::labRouter;
using testing::portOf;

namespace {

// A field of /proc/self/status in its own unit (kB for VmRSS).
long statusField(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

double rssMB() { return statusField("VmRSS") / 1024.0; }
long threads() { return statusField("Threads"); }

std::string state(Router& r) {
    std::lock_guard<std::mutex> l(r.mu);
    return r.state;
}

}  // namespace

int main() {
    initProcess();
    char tmpl[] = "/tmp/nelvar-bench-lifecycle-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;

    const double rss0 = rssMB();
    const long threads0 = threads();
    std::printf("process before any router: RSS %.1f MB, %ld threads\n", rss0, threads0);

    std::vector<std::shared_ptr<Router>> routers;
    double rss1 = 0;
    long threads1 = 0;
    for (int n : {1, 10, 100}) {
        while (static_cast<int>(routers.size()) < n) {
            int i = static_cast<int>(routers.size()) + 1;
            std::string err;
            auto r = boot(labRouter(root + "/r" + std::to_string(i), i), &err);
            if (!r) {
                std::printf("boot of router %d failed: %s\n", i, err.c_str());
                return 1;
            }
            routers.push_back(std::move(r));
        }
        // Let the first ticks and the first save settle.
        std::this_thread::sleep_for(4s);
        double rss = rssMB();
        long th = threads();
        if (n == 1) {
            rss1 = rss;
            threads1 = th;
            std::printf("%3d idle routers: RSS %.1f MB, %ld threads\n", n, rss, th);
        } else {
            std::printf(
                "%3d idle routers: RSS %.1f MB, %ld threads; per further router %.2f MB and "
                "%.1f threads (goal <= 2 MB, <= 16)\n",
                n, rss, th, (rss - rss1) / (n - 1), static_cast<double>(th - threads1) / (n - 1));
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto& r : routers) r->stop();
    std::printf(
        "stop of 100 routers: %.0f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    routers.clear();
    std::printf("after all stopped and freed: RSS %.1f MB, %ld threads\n", rssMB(), threads());

    // One router rebooted 30 times with a boot time of one second.
    std::string err;
    auto r = boot(labRouter(root + "/reboots", 200), &err);
    if (!r) return 1;
    {
        Ctx ctx = Ctx::program("bench");
        r->Exec("/sim/settings/set", {{"boot-time", "1s"}}, {}, ctx);
    }
    std::this_thread::sleep_for(4s);
    const double first = rssMB();
    // Each power cycle meets a logged-in API session and open SSH and Telnet connections; the
    // router must answer a new API session after each.
    int answered = 0;
    for (int i = 0; i < 40; i++) {
        const char* action = i < 30 ? "reboot" : "reset";
        auto api = dialAPI("127.0.0.1:" + std::to_string(portOf(*r, "api")), "admin", "", false);
        std::vector<int> socks;
        for (const char* svc : {"ssh", "telnet"}) socks.push_back(connectLocal(portOf(*r, svc)));
        if (!api || !api->Exec("/system/identity/print").ok()) {
            std::printf("%s %d: no API session before it\n", action, i + 1);
            return 1;
        }
        r->powerCycle(action);
        auto until = std::chrono::steady_clock::now() + 20s;
        while (state(*r) != "running" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        for (int fd : socks)
            if (fd >= 0) ::close(fd);
        auto again = dialAPI("127.0.0.1:" + std::to_string(portOf(*r, "api")), "admin", "", false);
        if (state(*r) == "running" && again && again->Exec("/system/identity/print").ok())
            answered++;
        else
            std::printf("%s %d: the router did not answer after it\n", action, i + 1);
        if (i >= 30) {
            // A reset brings the factory boot time back.
            Ctx ctx = Ctx::program("bench");
            r->Exec("/sim/settings/set", {{"boot-time", "1s"}}, {}, ctx);
        }
    }
    std::printf(
        "30 reboots and 10 resets with API, SSH and Telnet sessions open: the router "
        "answered after %d of 40\n",
        answered);
    std::this_thread::sleep_for(4s);
    const double after = rssMB();
    std::printf(
        "RSS after first boot %.1f MB, after 30 reboots and 10 resets %.1f MB: %+.1f MB (goal "
        "within 5)\n",
        first, after, after - first);
    r->stop();
    r.reset();
    std::filesystem::remove_all(root);
    return 0;
}

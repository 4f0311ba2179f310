// What the lab costs: routers added one by one (each with a fresh host key), the memory per
// lab router and the time of one tick with 10 and 100 lab routers hung off switches on the
// primary, and the process's CPU over 10 s of ticking. Run it inside ./scripts/netns-run.
#include "lab/lab.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/init.h"
#include "core/boot.h"
#include "core/models.h"
#include "core/router.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

long rssKB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double tickMedian(Lab& lab) {
    std::vector<double> t;
    for (int i = 0; i < 15; i++) {
        auto a = std::chrono::steady_clock::now();
        lab.tick();
        t.push_back(ms(std::chrono::steady_clock::now() - a));
    }
    return median(t);
}

// The extra tick that a lab call starts, as /lab/unlink of a missing id does, timed until the
// view it stores replaces the last one.
double extraTickMedian(Lab& lab) {
    std::vector<double> t;
    for (int i = 0; i < 15; i++) {
        std::shared_ptr<const std::string> before;
        {
            std::lock_guard<std::mutex> l(lab.vmu);
            before = lab.view;
        }
        auto a = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> l(lab.mu);
            (void)std::find_if(lab.Links.begin(), lab.Links.end(),
                               [](const LabLink& k) { return k.ID == "l-missing"; });
        }
        lab.tickSoon();
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lab.vmu);
                if (lab.view != before) break;
            }
            std::this_thread::sleep_for(100us);
        }
        t.push_back(ms(std::chrono::steady_clock::now() - a));
    }
    return median(t);
}

// Adds n routers, each cabled to a port of a switch; a new switch on r1 every 40 routers.
void grow(Lab& lab, int n, int& sw, int& used) {
    std::string swID;
    for (int i = 0; i < n; i++) {
        if (sw == 0 || used == 40) {
            auto s = lab.add("switch", "", "", false, 48, 0, 0);
            swID = s["id"];
            lab.link(swID, "p48", "r1", "ether" + std::to_string(2 + sw), "");
            sw++;
            used = 0;
        } else {
            std::lock_guard<std::mutex> l(lab.mu);
            for (const LabDeviceP& d : lab.Devices)
                if (d->Kind == "switch") swID = d->ID;
        }
        auto r = lab.add("router", "hap-ac2", "", true, 0, 0, 0);
        if (!r.contains("id")) {
            std::printf("add failed: %s\n", r.dump().c_str());
            return;
        }
        used++;
        lab.link(r["id"], "ether1", swID, "p" + std::to_string(used), "");
    }
}

}  // namespace

int main() {
    initProcess();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "nelvar-bench-lab";
    std::filesystem::remove_all(dir);
    BootOptions bo;
    bo.opt.Data = dir.string();
    bo.opt.Instance = 0;
    bo.opt.Bind = "127.0.0.1";
    bo.opt.NoMNDP = true;
    bo.model = lookupModel("rb4011");
    bo.quiet = true;
    auto primary = boot(bo);
    if (!primary) return 1;
    auto lab = newLab(*primary, bo.opt);
    lab->start();

    // Adding one router at a time, as the page does.
    std::vector<double> adds;
    for (int i = 0; i < 20; i++) {
        auto a = std::chrono::steady_clock::now();
        auto r = lab->add("router", "hap-ac2", "", true, 0, 0, 0);
        adds.push_back(ms(std::chrono::steady_clock::now() - a));
        lab->remove(r["id"], true);
    }
    std::printf("add router: median %.0f ms, max %.0f ms (goal: median <= 400, none over 1000)\n",
                median(adds), *std::max_element(adds.begin(), adds.end()));

    int sw = 0, used = 0;
    grow(*lab, 10, sw, used);
    std::this_thread::sleep_for(3s);
    double t10 = tickMedian(*lab);
    double x10 = extraTickMedian(*lab);
    long rss10 = rssKB();
    grow(*lab, 90, sw, used);
    std::this_thread::sleep_for(5s);
    long rss100 = rssKB();
    double t100 = tickMedian(*lab);
    double x100 = extraTickMedian(*lab);
    std::printf(
        "extra tick (unlink of a missing id until the view changes): %.1f ms with 10 routers, "
        "%.1f ms with 100 (%.1fx; goal <= 100 ms, <= 12x)\n",
        x10, x100, x10 > 0 ? x100 / x10 : 0);
    std::printf("bare tick, back to back: %.1f ms with 10 routers, %.1f ms with 100 (%.1fx)\n", t10,
                t100, t10 > 0 ? t100 / t10 : 0);
    std::printf("memory: %.2f MB per lab router from 10 to 100 routers (goal <= 2 MB)\n",
                (rss100 - rss10) / 1024.0 / 90);
    double c0 = cpuSeconds();
    std::this_thread::sleep_for(10s);
    std::printf("CPU with 100 lab routers idle: %.0f%% of one core over 10 s (goal <= 40%%)\n",
                (cpuSeconds() - c0) * 10);
    lab->stop();
    primary->stop();
    std::filesystem::remove_all(dir);
    return 0;
}

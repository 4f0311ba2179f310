// Times the command engine on a large table: 10,000 firewall filter rules added through
// Exec, printed whole, printed with a query that selects one rule in a hundred, and the
// configuration with them saved to config.json (with the share that holds the router lock)
// and loaded again.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/init.h"
#include "core/router.h"
#include "timing.h"

using namespace nelvar;

int main() {
    initProcess();
    const auto dir = std::filesystem::temp_directory_path() / "nelvar-bench-engine";
    std::filesystem::create_directories(dir);
    Router r;
    r.state = "running";
    r.dataDir = dir.string();
    // A bare router has no users to hold rights; the program's own context measures the same
    // path.
    Ctx ctx = Ctx::program("api");
    const int n = 10000;

    int failed = 0;
    double add = millis([&] {
        for (int i = 0; i < n; i++) {
            Out o = r.Exec("/ip/firewall/filter/add",
                           {{"chain", "forward"},
                            {"action", "accept"},
                            {"src-address", "10." + std::to_string(i / 256) + "." +
                                                std::to_string(i % 256) + ".0/24"},
                            {"dst-port", std::to_string(1000 + i % 100)},
                            {"protocol", "tcp"},
                            {"comment", "rule " + std::to_string(i)}},
                           {}, ctx);
            failed += !o.ok();
        }
    });
    size_t rows = 0;
    double all = millis(
        [&] { r.Exec("/ip/firewall/filter/print", {}, {}, ctx, [&](const Item&) { rows++; }); });
    size_t picked = 0;
    double some = millis([&] {
        r.Exec("/ip/firewall/filter/print", {}, {"?dst-port=1042"}, ctx,
               [&](const Item&) { picked++; });
    });
    // The part of a save that holds the router lock: every command waits for it.
    double snap = millis([&] {
        std::lock_guard<std::mutex> l(r.mu);
        (void)r.snapshot();
    });
    r.markDirty();
    double save = millis([&] { r.save(); });
    Router back;
    back.dataDir = dir.string();
    bool loaded = false;
    double load = millis([&] { loaded = back.load(); });
    size_t reloaded = back.T["/ip/firewall/filter"].Items.size();
    std::filesystem::remove_all(dir);

    std::printf("add %d rules through Exec: %.1f ms (%.1f us each, %d failed)\n", n, add,
                add * 1000 / n, failed);
    std::printf("print all (%zu rows): %.1f ms\n", rows, all);
    std::printf("print with a query (%zu rows): %.1f ms\n", picked, some);
    std::printf("save config.json: %.1f ms (text under the router lock: %.1f ms)\n", save, snap);
    std::printf("load config.json (%zu rules%s): %.1f ms\n", reloaded, loaded ? "" : ", failed",
                load);
    return failed || !loaded ? 1 : 0;
}

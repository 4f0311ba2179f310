// What one save costs a router whose configuration changed by a single counter (a hotspot
// user's bytes, as a logged-in guest moves them every second): the bytes the process wrote
// and the time of the save, for the default configuration with no files and with 100 MB of
// files in its store. Also the first save of those files and the load of them at a start.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/files.h"
#include "core/router.h"
#include "sim_router.h"
#include "timing.h"

using namespace nelvar;

namespace {

constexpr int kFiles = 4;
constexpr size_t kFileSize = 25u << 20;
constexpr int kSaves = 10;

// What this process wrote so far: to the storage layer, and through write calls at all.
struct Written {
    int64_t storage = 0, calls = 0;
};

Written written() {
    Written w;
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        int64_t v = 0;
        io >> v;
        if (key == "write_bytes:") w.storage = v;
        if (key == "wchar:") w.calls = v;
    }
    return w;
}

struct Cost {
    double mb = 0, storageMB = 0, ms = 0;
};

Cost measureSave(Router& r) {
    const Written before = written();
    Cost c;
    c.ms = millis([&] { r.save(); });
    const Written after = written();
    c.mb = static_cast<double>(after.calls - before.calls) / 1e6;
    c.storageMB = static_cast<double>(after.storage - before.storage) / 1e6;
    return c;
}

// The median of kSaves saves, each after one counter changed.
Cost counterSaves(Router& r) {
    std::vector<Cost> costs;
    for (int i = 0; i < kSaves; i++) {
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.T["/ip/hotspot/user"].Items.back()->put("bytes-in", std::to_string(1000 * (i + 1)));
            r.markDirty();
        }
        costs.push_back(measureSave(r));
    }
    std::sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.ms < b.ms; });
    return costs[costs.size() / 2];
}

}  // namespace

int main() {
    initProcess();
    char tmpl[] = "/tmp/nelvar-bench-save-cost-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    Ctx ctx = Ctx::program("bench");
    std::mt19937_64 rng(11);
    int failed = 0;

    for (int files : {0, kFiles}) {
        const std::string label = files ? "100 MB of files" : "no files";
        Router r;
        startSimRouter(r, SimStart::still);
        r.dataDir = root + "/" + std::to_string(files);
        std::filesystem::create_directories(r.dataDir);
        failed +=
            !r.Exec("/ip/hotspot/user/add", {{"name", "guest"}, {"password", "x"}}, {}, ctx).ok();
        std::string bytes(kFileSize, '\0');
        for (int i = 0; i < files; i++) {
            for (size_t k = 0; k < bytes.size(); k += 8) {
                uint64_t v = rng();
                std::memcpy(bytes.data() + k, &v, 8);
            }
            FileContent fc = prepareFile("fw" + std::to_string(i) + ".npk", bytes);
            std::lock_guard<std::mutex> l(r.mu);
            failed += !r.putFile(ctx, fc, true).item;
        }
        r.markDirty();
        const Cost first = measureSave(r);
        const Cost counter = counterSaves(r);
        std::printf("%s, first save: %.2f MB written (%.2f MB to storage) in %.1f ms\n",
                    label.c_str(), first.mb, first.storageMB, first.ms);
        std::printf(
            "%s, save after a counter changed (median of %d): %.3f MB written "
            "(%.3f MB to storage) in %.2f ms\n",
            label.c_str(), kSaves, counter.mb, counter.storageMB, counter.ms);
        std::printf(
            "%s, config.json: %.3f MB\n", label.c_str(),
            static_cast<double>(std::filesystem::file_size(r.dataDir + "/config.json")) / 1e6);
        Router back;
        back.dataDir = r.dataDir;
        bool loaded = false;
        const double load = millis([&] { loaded = back.load(); });
        failed += !loaded;
        std::printf("%s, load at a start: %.1f ms\n", label.c_str(), load);
    }
    std::filesystem::remove_all(root);
    if (failed) std::printf("%d steps failed\n", failed);
    return failed ? 1 : 0;
}

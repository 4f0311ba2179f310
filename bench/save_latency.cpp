// What a save of a large file store costs the commands around it: 24 files of 8 MiB added to
// /file over the API, a change and a save each second, and 2,000 /system/identity/print round
// trips over the API spread across those 10 s. The same round trips without saves are the peer in
// the same run. Run it inside ./scripts/netns-run: the router listens on loopback ports by its
// instance.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/core/lab_boot.h"
#include "app/init.h"
#include "core/boot.h"
#include "core/files.h"
#include "core/models.h"
#include "core/router.h"
#include "core/services.h"
#include "proto/api_client.h"

using namespace nelvar;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 24;
constexpr size_t kFileSize = 8u << 20;
constexpr int kTrips = 2000;
constexpr auto kSpan = 10s;

struct Figures {
    double slowest = 0, p99 = 0, median = 0;
    int failed = 0;
    int saves = 0;
    double slowestSave = 0;
    double slowestChange = 0;  // the change itself, which holds the router lock
    double lockWait = 0;       // the longest wait of a probe for the router lock
};

// kTrips round trips spread over kSpan; change, when set, runs once a second beside them.
Figures measure(Router& r, APIClient& api, const std::function<void(int)>& change) {
    Figures f;
    std::atomic<bool> done{false};
    std::thread saver;
    if (change)
        saver = std::thread([&] {
            for (int i = 0; !done; i++) {
                auto t0 = std::chrono::steady_clock::now();
                change(i);
                f.slowestChange = std::max(
                    f.slowestChange,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
                r.save();
                double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                f.slowestSave = std::max(f.slowestSave, ms);
                f.saves++;
                auto until = t0 + 1s;
                while (!done && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(10ms);
            }
        });
    // Tells a wait for the router lock apart from a stall of the whole process.
    std::thread probe([&] {
        while (!done) {
            auto t0 = std::chrono::steady_clock::now();
            { std::lock_guard<std::mutex> l(r.mu); }
            f.lockWait = std::max(f.lockWait, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - t0)
                                                  .count());
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<double> trips;
    trips.reserve(kTrips);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; i++) {
        std::this_thread::sleep_until(start + kSpan * i / kTrips);
        auto t0 = std::chrono::steady_clock::now();
        if (!api.Exec("/system/identity/print").ok()) f.failed++;
        trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    done = true;
    probe.join();
    if (saver.joinable()) saver.join();
    std::sort(trips.begin(), trips.end());
    f.slowest = trips.back();
    f.p99 = trips[trips.size() * 99 / 100];
    f.median = trips[trips.size() / 2];
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf(
        "%s: slowest %.2f ms, 99th %.2f ms, median %.3f ms; longest wait for the lock %.1f ms",
        what, f.slowest, f.p99, f.median, f.lockWait);
    if (f.saves)
        std::printf("; %d saves, slowest %.0f ms; slowest change %.1f ms", f.saves, f.slowestSave,
                    f.slowestChange);
    if (f.failed) std::printf("; %d failed", f.failed);
    std::printf("\n");
}

}  // namespace

int main() {
    initProcess();
    char tmpl[] = "/tmp/nelvar-bench-save-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;

    // The default model, whose disk holds the 24 files.
    BootOptions bo = testing::labRouter(root, 61);
    bo.model = lookupModel("rb4011");
    bo.fresh = true;
    std::string err;
    auto r = boot(bo, &err);
    if (!r) {
        std::printf("boot failed: %s\n", err.c_str());
        return 1;
    }

    const int port = r->svc->states()["api"].port;
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto api = dialAPI(addr, "admin", "", false);
    auto writer = dialAPI(addr, "admin", "", false);
    if (!api || !writer) {
        std::printf("no API session\n");
        return 1;
    }

    // The files come in as users add them: /file add over the API, with text contents.
    std::mt19937_64 rng(7);
    std::string text(kFileSize, 'a');
    for (int i = 0; i < kFiles; i++) {
        for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
        Args add{{"name", "big/f" + std::to_string(i) + ".txt"}, {"contents", text}};
        if (auto res = writer->Exec("/file/add", &add); !res.ok()) {
            std::printf("/file add over the API failed: %s\n", res.message().c_str());
            return 1;
        }
    }
    r->save();
    const Ctx ctx = Ctx::program("bench");
    double contents = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/files", ec))
        contents += static_cast<double>(e.file_size());
    std::printf("%d files of 8 MiB added over the API: config.json %.2f MB, files/ %.0f MB\n",
                kFiles, std::filesystem::file_size(root + "/config.json") / 1e6, contents / 1e6);

    print("identity print, no saves", measure(*r, *api, nullptr));
    print("identity print, a small file changed and saved each second (goal slowest < 20 ms)",
          measure(*r, *api, [&](int i) {
              std::lock_guard<std::mutex> l(r->mu);
              r->putFile(ctx, "note.txt", "change " + std::to_string(i), true);
          }));
    int setFailed = 0;
    print(
        "identity print, one 8 MiB file set over the API and saved each second (goal slowest "
        "< 20 ms)",
        measure(*r, *api, [&](int i) {
            text[static_cast<size_t>(i)] = text[static_cast<size_t>(i)] == 'a' ? 'b' : 'a';
            Args set{{"numbers", "big/f" + std::to_string(i % kFiles) + ".txt"},
                     {"contents", text}};
            if (!writer->Exec("/file/set", &set).ok()) setFailed++;
        }));
    if (setFailed) std::printf("  %d of the /file set commands failed\n", setFailed);

    // Random bytes below: kept and saved in their base64 form, the larger one.
    std::string bytes(kFileSize, '\0');
    for (size_t k = 0; k < bytes.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(bytes.data() + k, &v, 8);
    }
    // The peer of the next figure: the same rewrite encoded while the router lock is held.
    print("identity print, one 8 MiB file rewritten under the lock and saved each second",
          measure(*r, *api, [&](int i) {
              bytes[static_cast<size_t>(i)] ^= 1;
              std::lock_guard<std::mutex> l(r->mu);
              r->putFile(ctx, "big/f" + std::to_string(i % kFiles) + ".bin", bytes, true);
          }));
    // As an upload stores a file: encoded before the router lock is taken.
    print("identity print, one 8 MiB file rewritten and saved each second (goal slowest < 20 ms)",
          measure(*r, *api, [&](int i) {
              bytes[static_cast<size_t>(i)] ^= 1;
              FileContent fc = prepareFile("big/f" + std::to_string(i % kFiles) + ".bin", bytes);
              std::lock_guard<std::mutex> l(r->mu);
              r->putFile(ctx, fc, true);
          }));

    api.reset();
    writer.reset();
    r->stop();
    r.reset();
    std::filesystem::remove_all(root);
    return 0;
}

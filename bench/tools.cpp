// Times a one-probe ping of 127.0.0.1 through Exec beside the lightest print there is,
// /system/identity/print, in the same run: the price of the probe over the engine's own.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/init.h"
#include "core/router.h"
#include "script/ros_resolve.h"
#include "sim/sim.h"
#include "sim_router.h"
#include "timing.h"

using namespace nelvar;

namespace {

struct Figures {
    double median = 0, mean = 0;
};

// Times each call on its own, in microseconds, since a median needs the single values. n must be
// at least 1, as the result reads an element and divides by n. For an even n the median is the
// upper of the two middle values: with 5000 calls, index 2500 after sorting.
template <class F>
Figures measure(int n, F&& f) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) us.push_back(millis(f) * 1000);
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    return {us[us.size() / 2], sum / n};
}

}  // namespace

int main() {
    initProcess();
    allowRealNetwork = false;
    Router r;
    startSimRouter(r, SimStart::step);
    Ctx ctx = Ctx::forUser("admin", "api");
    const int n = 5000;

    int failed = 0, rows = 0;
    auto identity = [&] {
        failed += !r.Exec("/system/identity/print", {}, {}, ctx, [&](const Item&) { rows++; }).ok();
    };
    // A reply counts as a row only if its time is exactly 50us, so any other answer shows up in
    // the final row check.
    auto ping = [&] {
        failed += !r.Exec("/ping", {{"address", "127.0.0.1"}, {"count", "1"}}, {}, ctx,
                          [&](const Item& it) { rows += it.get("time") == "50us"; })
                       .ok();
    };
    for (int i = 0; i < 200; i++) {
        identity();
        ping();
    }
    // Only the rows of the warm-up are dropped; its failures stay counted.
    rows = 0;
    Figures id = measure(n, identity), pg = measure(n, ping);

    std::printf("/system/identity/print through Exec: median %.2f us, mean %.2f us\n", id.median,
                id.mean);
    std::printf("/ping 127.0.0.1 count=1 through Exec: median %.2f us, mean %.2f us (%.1fx)\n",
                pg.median, pg.mean, pg.median / id.median);
    std::printf("%d calls each, %d rows, %d failed\n", n, rows, failed);
    // One row per call is expected from both commands, 10000 together; fewer or more fail the run.
    return failed || rows != 2 * n ? 1 : 0;
}

#include "cli/probe.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <thread>

namespace nelvar {

std::string fmtRTT(double ms) {
    // Rounded to whole nanoseconds before the cut to microseconds, so that a time such as
    // 12.005 ms, which a double holds as 12.00499..., still reads 12ms5us.
    const int64_t us = std::llround(ms * 1e6) / 1000;
    if (us < 1000) return fmt::format("{}us", us);
    return fmt::format("{}ms{}us", us / 1000, us % 1000);
}

bool sleepOrDone(const Ctx& ctx, std::chrono::milliseconds d) {
    if (!ctx.done) {
        std::this_thread::sleep_for(d);
        return true;
    }
    return !ctx.done->waitFor(d);
}

}  // namespace nelvar

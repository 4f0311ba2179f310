#include "core/timing.h"

#include <fmt/format.h>

#include <cstdint>
#include <thread>

namespace nelvar {

std::string fmtRTT(double ms) {
    // Decimal fractions such as 12.005 sit just below their value in binary; the nudge keeps
    // them from losing a microsecond to the cut.
    const double us = ms * 1000.0 + 1e-6;
    const int64_t whole = us > 0 ? static_cast<int64_t>(us) : 0;
    if (whole < 1000) return fmt::format("{}us", whole);
    return fmt::format("{}ms{}us", whole / 1000, whole % 1000);
}

bool sleepOrDone(const Ctx& ctx, std::chrono::milliseconds d) {
    if (ctx.done) return !ctx.done->waitFor(d);
    std::this_thread::sleep_for(d);
    return true;
}

}  // namespace nelvar

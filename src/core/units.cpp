/*
 * Tests the steps from the largest down and prints one decimal, so 1536 bytes give "1.5KiB";
 * values under the first step, negative ones included, print as whole numbers.
 */
#include "core/units.h"

#include <fmt/format.h>

namespace nelvar {

std::string humanBytes(double x) {
    if (x >= 1073741824.0) return fmt::format("{:.1f}GiB", x / 1073741824.0);
    if (x >= 1048576.0) return fmt::format("{:.1f}MiB", x / 1048576.0);
    if (x >= 1024.0) return fmt::format("{:.1f}KiB", x / 1024.0);
    return fmt::format("{:.0f}B", x);
}

std::string humanBps(double x) {
    if (x >= 1e9) return fmt::format("{:.1f}Gbps", x / 1e9);
    if (x >= 1e6) return fmt::format("{:.1f}Mbps", x / 1e6);
    if (x >= 1000) return fmt::format("{:.1f}kbps", x / 1000);
    return fmt::format("{:.0f}bps", x);
}

}  // namespace nelvar

// Byte counts and bit rates in the human units the console shows.
#pragma once

#include <string>

namespace nelvar {

// Steps of 1024: "1023B", "1.0KiB", "1.5MiB", "2.0GiB".
std::string humanBytes(double bytes);
// Decimal steps: "999bps", "1.0kbps", "1.5Mbps", "1.0Gbps".
std::string humanBps(double bps);

}  // namespace nelvar

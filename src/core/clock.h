// Time texts of the router: the router clock in the host's local zone.
#pragma once

#include <chrono>
#include <string>

namespace nelvar {

using Clock = std::chrono::system_clock;

// "2024-01-31 13:05:09": the form of log times, logins and file times.
std::string fmtStamp(Clock::time_point t);
// "2024-01-31T13:05:09+01:00", or with "Z" when the local zone is UTC; whole seconds.
std::string fmtRFC3339(Clock::time_point t);
// The same with the fraction of the second, trailing zeros left out
// ("2024-01-31T13:05:09.25+01:00"); no fraction when it is zero.
std::string fmtRFC3339Frac(Clock::time_point t);
// The local zone's offset from UTC at t, in seconds.
long zoneOffset(Clock::time_point t);

}  // namespace nelvar

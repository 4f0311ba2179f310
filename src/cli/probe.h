// Small pieces shared by the long-running tool commands (ping, traceroute, the monitors, the
// bandwidth test, the RADIUS monitor): response-time text and a wait that a stop cuts short.
#pragma once

#include <chrono>
#include <string>

#include "core/types.h"

namespace nelvar {

// A response time in milliseconds as the router writes it: whole microseconds, "50us" below
// a millisecond, else "12ms5us".
std::string fmtRTT(double ms);

// Waits d, or less when the command's done signal closes first; true when the whole time
// passed. A context without a done signal always waits the whole time.
bool sleepOrDone(const Ctx& ctx, std::chrono::milliseconds d);

// A real response time of the address from this PC, in milliseconds: how long a TCP
// connection to its port 443, else 80, takes to open or be refused, each tried for at most
// 700 ms. 0 when neither answered, the text is no address, or the program may not reach the
// real network.
double realRTT(const std::string& host);

}  // namespace nelvar

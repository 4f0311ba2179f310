// The small shared pieces of long-running commands: response times as the router writes
// them, and waiting that a stopped command cuts short.
#pragma once

#include <chrono>
#include <string>

#include "core/types.h"

namespace nelvar {

// Milliseconds as whole microseconds: "50us", "999us", "1ms0us", "12ms5us".
std::string fmtRTT(double ms);

// Waits d or until the context's done signal closes; true when the whole time passed. A
// context without a done signal always waits the whole time.
bool sleepOrDone(const Ctx& ctx, std::chrono::milliseconds d);

}  // namespace nelvar

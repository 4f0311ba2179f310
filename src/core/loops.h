// The background tasks of a router: the simulation tick, the save tick and the WireGuard loop.
#pragma once

#include <chrono>
#include <functional>

namespace nelvar {

struct Router;
class Done;

// Runs body every period until stop closes, the first time one period after the start. A
// run that falls due while the previous one still runs is dropped, not queued.
void everyPeriod(Done& stop, std::chrono::milliseconds period, const std::function<void()>& body);

// One simulation step inside a guard that reports an unexpected failure on the console and
// goes on; the caller holds the router lock.
void guardedStep(Router& r);

// One simulation tick: a step while the router runs, inside a guard that reports a failure
// and goes on; then the script jobs that the step queued, each started in a task of its own.
void simTick(Router& r);

}  // namespace nelvar

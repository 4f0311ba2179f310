// The periodic work of a router: the simulation tick and what it starts.
#pragma once

namespace nelvar {

struct Router;

// One simulation step inside a guard that reports an unexpected failure on the console and
// goes on; the caller holds the router lock.
void guardedStep(Router& r);

// One simulation tick: a step while the router runs, inside a guard that reports a failure
// and goes on; then the script jobs that the step queued, each started in a task of its own.
void simTick(Router& r);

}  // namespace nelvar

// The periodic jobs of a router (the simulation tick, the save, the WireGuard and Wi-Fi
// follow-ups, the web sweep), served by one task: a thread per job would sit idle nearly all
// the time, and a lab pays every thread of a router once per router.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/tasks.h"

namespace nelvar {

class Done;

struct PeriodicJob {
    std::string name;  // in the line that reports a failure
    std::chrono::milliseconds period{1000};
    // The first run's delay after the start; one period when negative.
    std::chrono::milliseconds first{-1};
    std::function<void()> run;  // a job without one is left out
    // Asked on the timer's task before each run, so it must answer at once: true when this
    // run may wait on something outside the process (the disk, a resolver, another program).
    // Such a run gets a task of its own, and the other jobs keep their times meanwhile.
    std::function<bool()> apart;
    // Once, after stop closed and the job's last run ended.
    std::function<void()> atStop;
};

// Runs every job at its period until stop closes, then each atStop in order; returns once
// every run it started has ended. A run that falls due while the job's previous run still
// goes is dropped, not queued; so are runs missed while another job ran, the job then keeps
// its own rhythm. spawn starts the runs that go apart; one that gets no task is dropped too.
// A failure of one run is reported and costs that run only.
void runPeriodic(Done& stop, std::vector<PeriodicJob> jobs, const SpawnF& spawn);

}  // namespace nelvar

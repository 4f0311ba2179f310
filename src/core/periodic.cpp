/*
 * Serves a list of timed jobs from one loop: it picks the job due soonest, sleeps on the stop
 * signal until then, and runs it in place or in a spawned task. A flag per job, shared with those
 * tasks, keeps a job from overlapping itself and lets the closing wait for its last run.
 */
#include "core/periodic.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/console.h"
#include "core/platform.h"
#include "core/types.h"

namespace nelvar {

namespace {

using SteadyClock = std::chrono::steady_clock;

void guarded(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        conWrite(fmt::format("  ! {} error: {}\n", name, e.what()));
    } catch (...) {
        conWrite(fmt::format("  ! {} error: unknown failure\n", name));
    }
}

// Which jobs have a run going in a task of its own; the timer waits on it before a job's
// atStop, so that the last run and the closing never overlap.
struct Busy {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> running;

    bool test(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return running[i];
    }
    void set(size_t i, bool on) {
        {
            std::lock_guard<std::mutex> l(m);
            running[i] = on;
        }
        if (!on) cv.notify_all();
    }
    void waitIdle(size_t i) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !running[i]; });
    }
};

}  // namespace

void runPeriodic(Done& stop, std::vector<PeriodicJob> jobs, const SpawnF& spawn) {
    // Dropped before anything is sized, since one index serves jobs, next and running alike.
    std::erase_if(jobs, [](const PeriodicJob& j) { return !j.run; });
    auto busy = std::make_shared<Busy>();
    busy->running.assign(jobs.size(), false);
    std::vector<SteadyClock::time_point> next;
    const auto start = SteadyClock::now();
    for (const PeriodicJob& j : jobs)
        next.push_back(start + (j.first.count() >= 0 ? j.first : j.period));
    while (!jobs.empty()) {
        const size_t i = std::min_element(next.begin(), next.end()) - next.begin();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next[i] -
                                                                          SteadyClock::now());
        if (stop.waitFor(std::max(wait, std::chrono::milliseconds(0)))) break;
        PeriodicJob& j = jobs[i];
        if (!busy->test(i)) {
            bool apart = false;
            // If the question itself throws, apart stays false and the run goes ahead on this
            // task.
            guarded(j.name, [&] { apart = j.apart && j.apart(); });
            if (!apart) {
                guarded(j.name, j.run);
            } else {
                // Set before the spawn: a quick task could clear the flag first, and setting it
                // afterwards would leave waitIdle waiting forever.
                busy->set(i, true);
                // stop may be held by reference because the waits below outlast the run; busy is
                // shared because its last notify can come after this function returned.
                bool started = spawn([busy, i, &stop, name = j.name, run = j.run] {
                    nameTask(name.c_str());
                    // The stop may have come between the start of the task and now.
                    if (!stop.closed()) guarded(name, run);
                    busy->set(i, false);
                });
                if (!started) busy->set(i, false);
            }
        }
        // Counted from the due time, not from now: with a period of 1000 ms, a run due at 5000
        // that ends at 7300 is next due at 8000. The period must be above zero, or the loop below
        // never ends.
        next[i] += j.period;
        const auto now = SteadyClock::now();
        while (next[i] <= now) next[i] += j.period;
    }
    for (size_t i = 0; i < jobs.size(); i++) {
        busy->waitIdle(i);
        if (jobs[i].atStop) guarded(jobs[i].name, jobs[i].atStop);
    }
}

}  // namespace nelvar

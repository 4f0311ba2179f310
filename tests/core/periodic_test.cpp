/*
 * Runs the periodic timer in a thread of its own, counts what its jobs do in atomics, and ends it
 * by closing a Done. A job whose fifth member answers true has its runs handed to a spawn
 * function, which the tests use to hold a run open or to delay its start. Conditions are polled
 * with a 30-second limit, so a slow machine only lengthens a test.
 */
#include "core/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/types.h"

namespace nelvar {
namespace {

using namespace std::chrono_literals;

// The returned function refers to tasks, which must outlive the timer; the tests join the timer
// before tasks goes out of scope.
SpawnF spawnIn(Tasks& tasks) {
    return [&tasks](std::function<void()> fn) { return tasks.spawn(std::move(fn)); };
}

TEST(Periodic, ASlowRunApartHoldsUpNeitherTheOtherJobsNorItsOwnClosing) {
    std::atomic<int> quick{0}, slowStarts{0};
    std::atomic<bool> slowEnded{false}, closedAfterEnd{false};
    Done release, stop;
    PeriodicJob fast{"fast", 10ms, 0ms, [&] { quick++; }, nullptr, nullptr};
    PeriodicJob slow{"slow", 10ms, 0ms,
                     [&] {
                         slowStarts++;
                         release.wait();
                         // Set last in the run, so the closing reads true only if it comes after
                         // the run's end.
                         slowEnded = true;
                     },
                     [] { return true; }, [&] { closedAfterEnd = slowEnded.load(); }};
    Tasks tasks;
    std::atomic<bool> returned{false};
    std::thread timer([&] {
        runPeriodic(stop, {fast, slow}, spawnIn(tasks));
        returned = true;
    });
    // The slow run starts in a task of its own, which a busy machine may start late.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (quick.load() < 3 || slowStarts.load() < 1) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(quick.load(), 3);
    // Runs that fell due while the first still went were dropped, not queued.
    EXPECT_EQ(slowStarts.load(), 1);
    // The 50 ms give a timer that failed to wait for its slow run time to return and be caught.
    stop.close();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "the timer ended while a run of its own still went";
    const int quickAtStop = quick.load();
    // Must come before the join: the timer waits for the slow run, which waits for this.
    release.close();
    timer.join();
    EXPECT_TRUE(closedAfterEnd.load());
    EXPECT_LE(quick.load(), quickAtStop);
    EXPECT_EQ(slowStarts.load(), 1);
}

TEST(Periodic, AFailingRunCostsThatRunOnly) {
    std::atomic<int> failing{0}, other{0};
    Done stop;
    PeriodicJob bad{"bad", 10ms, 0ms,
                    [&] {
                        failing++;
                        throw std::runtime_error("broke");
                    },
                    nullptr, nullptr};
    PeriodicJob good{"good", 10ms, 0ms, [&] { other++; }, nullptr, nullptr};
    // The copied function refers to the same counter, so both jobs count in failing. Had each
    // stopped after its first throw, the count would stay at 2, short of the 6 awaited.
    PeriodicJob badApart = bad;
    badApart.apart = [] { return true; };
    Tasks tasks;
    std::thread timer([&] { runPeriodic(stop, {bad, good, badApart}, spawnIn(tasks)); });
    // Runs go on after failures: waited for as counts, not as a time, which a busy machine
    // (or the thread sanitizer) stretches.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (failing.load() < 6 || other.load() < 3) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    stop.close();
    timer.join();
    EXPECT_GE(failing.load(), 6);
    EXPECT_GE(other.load(), 3);
}

TEST(Periodic, ARunWhoseTaskStartsAfterTheStopNeverRuns) {
    std::atomic<int> runs{0}, closings{0};
    Done stop;
    std::mutex m;
    std::vector<std::function<void()>> held;
    // A task that only gets going once the router has been told to stop.
    SpawnF late = [&](std::function<void()> fn) {
        std::lock_guard<std::mutex> l(m);
        held.push_back(std::move(fn));
        return true;
    };
    // With an hour between runs only one falls due, hence the single held task.
    PeriodicJob job{"late", 1h, 0ms, [&] { runs++; }, [] { return true; }, [&] { closings++; }};
    std::thread timer([&] { runPeriodic(stop, {job}, late); });
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard<std::mutex> l(m);
        if (!held.empty()) break;
    }
    stop.close();
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(held.size(), 1u);
        // Called after the stop but before the join, since the timer waits for the task it handed
        // out. The run is skipped, yet the closing still happens once.
        held[0]();
    }
    timer.join();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(closings.load(), 1);
}

}  // namespace
}  // namespace nelvar

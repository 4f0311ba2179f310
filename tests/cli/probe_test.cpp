/*
 * Checks the text form of a response time and the wait that a stop signal can cut short. The wait
 * returns true when its time has passed and false when the signal was closed first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/timing.h"

namespace nelvar {
namespace {

// Fractions of a microsecond are cut, not rounded: 0.9999 ms gives 999us. From 1 ms both parts are
// shown, even a zero one.
TEST(Probe, ResponseTimeText) {
    struct Case {
        double ms;
        const char* want;
    } cases[] = {
        {0, "0us"},
        {0.05, "50us"},
        {0.08, "80us"},
        {0.0009, "0us"},
        {0.9999, "999us"},
        {1, "1ms0us"},
        {12.005, "12ms5us"},
        {12.5, "12ms500us"},
        {98.123456, "98ms123us"},
        {1234.5678, "1234ms567us"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmtRTT(c.ms), c.want) << c.ms;
}

TEST(Probe, SleepOrDone) {
    using namespace std::chrono;
    // Without a done signal the wait runs its full time.
    Ctx none = Ctx::program("test");
    auto t0 = steady_clock::now();
    EXPECT_TRUE(sleepOrDone(none, milliseconds(30)));
    EXPECT_GE(steady_clock::now() - t0, milliseconds(30));

    Ctx open = Ctx::program("test");
    open.done = std::make_shared<Done>();
    EXPECT_TRUE(sleepOrDone(open, milliseconds(10)));

    // A stop during the wait ends it at once; an already closed signal waits not at all.
    std::thread stopper([d = open.done] {
        std::this_thread::sleep_for(milliseconds(20));
        d->close();
    });
    t0 = steady_clock::now();
    EXPECT_FALSE(sleepOrDone(open, seconds(10)));
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    stopper.join();
    EXPECT_FALSE(sleepOrDone(open, seconds(10)));
}

}  // namespace
}  // namespace nelvar

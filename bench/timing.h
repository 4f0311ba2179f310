// Wall-clock timing for the benchmark programs.
#pragma once

#include <chrono>

// Milliseconds that f takes.
template <class F>
double millis(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

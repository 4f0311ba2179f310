// Feeds the script parser and expression evaluator, then the whole interpreter, random input
// for a while each (seconds as the first argument, 20 by default) and prints how much it got
// through.
#include "../tests/script/script_fuzz.h"

#include <cstdio>
#include <cstdlib>

#include "../tests/script/interp_fuzz.h"
#include "app/init.h"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    nelvar::testing::ScriptFuzzer fz(seed);
    auto res = fz.run(std::chrono::milliseconds(int64_t(seconds * 1000)), SIZE_MAX);
    std::printf("script fuzz: %zu inputs, %zu parsed, %zu expressions evaluated in %.0f s\n",
                res.inputs, res.parsed, res.evaluated, seconds);
    nelvar::initProcess();
    nelvar::testing::InterpFuzzer ifz(seed);
    auto ires = ifz.run(std::chrono::milliseconds(int64_t(seconds * 1000)), SIZE_MAX);
    std::printf("interpreter fuzz: %zu scripts, %zu ran without failure in %.0f s\n", ires.inputs,
                ires.parsed, seconds);
    if (!ires.failure.empty()) {
        res.failure = ires.failure;
        res.input = ires.input;
    }
    if (!res.failure.empty()) {
        std::printf("FAILED: %s\ninput: %s\n", res.failure.c_str(),
                    nelvar::testing::quoted(res.input).c_str());
        return 1;
    }
    return 0;
}

// Feeds the script parser and expression evaluator random input for a while (seconds as the
// first argument, 20 by default) and prints how much it got through.
#include "../tests/script/script_fuzz.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    nelvar::testing::ScriptFuzzer fz(seed);
    auto res = fz.run(std::chrono::milliseconds(int64_t(seconds * 1000)), SIZE_MAX);
    std::printf("script fuzz: %zu inputs, %zu parsed, %zu expressions evaluated in %.0f s\n",
                res.inputs, res.parsed, res.evaluated, seconds);
    if (!res.failure.empty()) {
        std::printf("FAILED: %s\ninput: %s\n", res.failure.c_str(),
                    nelvar::testing::quoted(res.input).c_str());
        return 1;
    }
    return 0;
}

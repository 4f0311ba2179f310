#include <gtest/gtest.h>

#include "interp_fuzz.h"
#include "script_fuzz.h"

namespace nelvar {
namespace {

// A short run; bench_script_fuzz runs the same driver for as long as asked.
TEST(ScriptFuzz, ParserAndEvaluatorSurviveRandomInput) {
    testing::ScriptFuzzer fz(20240601);
    auto res = fz.run(std::chrono::milliseconds(1500), 200000);
    EXPECT_TRUE(res.failure.empty()) << res.failure << "\ninput: " << testing::quoted(res.input);
    EXPECT_GT(res.inputs, 1000u);
    EXPECT_GT(res.parsed, 0u);
    EXPECT_GT(res.evaluated, 0u);
}

// Whole scripts, commands and jobs included, each stopped after a short time.
TEST(ScriptFuzz, InterpreterSurvivesRandomScripts) {
    testing::InterpFuzzer fz(20240602);
    auto res = fz.run(std::chrono::milliseconds(2000), 100000);
    EXPECT_TRUE(res.failure.empty()) << res.failure << "\ninput: " << testing::quoted(res.input);
    EXPECT_GT(res.inputs, 100u);
    EXPECT_GT(res.parsed, 0u);
}

}  // namespace
}  // namespace nelvar

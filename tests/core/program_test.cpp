#include "core/program.h"

#include <gtest/gtest.h>

using namespace nelvar;
using namespace std::chrono_literals;

TEST(Program, OutputStatusAndMissingProgram) {
    auto r = runProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.output, "out\nerr\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.error, "exit status 3");

    EXPECT_TRUE(runProgram({"true"}, 5s).ok());

    auto missing = runProgram({"nelvar-no-such-program"}, 5s);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error,
              "exec: \"nelvar-no-such-program\": executable file not found in $PATH");
}

TEST(Program, LimitKillsTheProgramAndWhatItStarted) {
    auto t0 = std::chrono::steady_clock::now();
    // The inner sleep keeps the output pipe open: killing only the shell would leave the read
    // waiting for it.
    auto r = runProgram({"sh", "-c", "echo started; sleep 30 & sleep 30"}, 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_EQ(r.error, "signal: killed");
    EXPECT_LT(took, 5s);
}

TEST(Program, OutputPastTheBoundIsDropped) {
    auto r = runProgram({"sh", "-c", "head -c 100000 /dev/zero"}, 5s, 1000);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output.size(), 1000u);
}

TEST(Program, InputReachesTheProgram) {
    std::string script = "Write-Output 'caf\xC3\xA9'\n" + std::string(200000, '#') + "\n";
    auto r = runProgramInput({"sh", "-c", "wc -c"}, script, 5s);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.output, std::to_string(script.size()) + "\n");
    // A program that reads none of a large input neither hangs nor hangs the caller.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(runProgramInput({"true"}, script, 5s).ok());
    // One that never ends and never reads is killed at the limit as usual.
    auto hung = runProgramInput({"sleep", "30"}, script, 300ms);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

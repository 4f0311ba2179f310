// Running another program of the PC and taking what it prints.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nelvar {

struct ProgramResult {
    // Standard output and standard error together, in the order the program wrote them.
    std::string output;
    // Empty when the program ran and exited with status 0; otherwise why not, in words
    // ("exec: \"arp\": executable file not found in $PATH", "exit status 1", "signal: killed").
    std::string error;
    bool started = false;
    // The limit passed and the program (with everything it started) was killed.
    bool timedOut = false;
    int exitCode = -1;

    bool ok() const { return error.empty(); }
};

// Runs argv[0] (looked up on the search path unless it holds a "/") with the rest as its
// arguments, standard input empty, and waits at most `limit`; at the limit the program's whole
// process group is killed. Output past `maxOutput` bytes is read and dropped, so a chatty
// program can't fill the memory. Safe from any task; holds no lock.
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         size_t maxOutput = 1 << 20);

// The same with input on the program's standard input, closed after the last byte.
ProgramResult runProgramInput(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds limit, size_t maxOutput = 1 << 20);

}  // namespace nelvar

// The command line of the process: options, usage text, and what it settles before any
// router exists.
#pragma once

#include <string>
#include <vector>

#include "core/options.h"

namespace nelvar {

struct Model;

// Result of reading the command line.
struct ParseResult {
    int exitCode = -1;   // -1: go on; otherwise end the process with this status
    std::string output;  // what to print before ending (usage, problem)
    bool toStderr = false;
};

// Reads the options that follow the program name into o.
ParseResult parseOptions(const std::vector<std::string>& argv, Options& o);
std::string usageText();

// What the command line settles before anything is created: the options, the model
// listing and the model lookup.
struct CommandLine {
    int exitCode = -1;  // -1: go on and start the router
    std::string out;    // for standard output
    std::string err;    // for standard error, printed before out
    Options opt;
    const Model* model = nullptr;  // the catalogue's record of the chosen model
};

CommandLine readCommandLine(const std::vector<std::string>& argv);

}  // namespace nelvar
